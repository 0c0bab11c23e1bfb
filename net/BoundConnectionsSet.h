#pragma once
// What the local addresses need of the set of messaging connections: when an
// address goes away, the connections bound to it are of no further use. The
// set itself lives above this library and implements this interface.

class INetworkConnectionsProvider;

class IBoundConnectionsSet
{
public:
    // Disconnects every connection whose provider is pProvider and whose local
    // address text equals szLocalAddress; returns how many were disconnected.
    // Called from a rebuild of the local addresses, which runs one at a time
    // but holds no lock that other operations on the addresses take.
    virtual int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress) = 0;

protected:
    virtual ~IBoundConnectionsSet() = default;
};
