#pragma once
// What a command handler that runs for a link may ask of it: the connections
// provider (local network side) through which the link was made, so that
// follow-up connections leave through the same side.

class INetworkConnectionsProvider;

class INetworkCommandContext
{
public:
    virtual INetworkConnectionsProvider* GetConnectionsProvider() = 0;

protected:
    virtual ~INetworkCommandContext() = default;
};
