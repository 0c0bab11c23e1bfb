#pragma once
// The host's network adapters, their IPv4 addresses and hardware addresses,
// the resolver's name servers and the hosts file, as the transport asks for
// them. Each source can be replaced for tests, so that no test depends on the
// machine's own network or name servers.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SPlatformAdapter
{
    std::string m_strName;                 // interface name, alias suffix (":1") dropped
    bool m_bUp = false;                    // up and running
    std::vector<uint32_t> m_UnicastAddresses; // IPv4, network order, system order
    std::vector<uint32_t> m_AnycastAddresses; // IPv4, network order; none on Linux
    unsigned char m_HardwareAddress[8] = {};
    int m_iHardwareAddressLength = 0;
};

// The adapters in the system's order; false when the system cannot list them.
bool GetPlatformAdapters(std::vector<SPlatformAdapter>& adapters);

// Replaces the adapter source (null restores the system's).
using PlatformAdaptersSource = std::function<bool(std::vector<SPlatformAdapter>&)>;
void SetPlatformAdaptersSource(PlatformAdaptersSource source);

// The IPv4 "nameserver" lines of the resolver configuration, read anew at
// every call (dotted texts, file order).
bool GetResolverNameServers(std::vector<std::string>& servers);
void SetResolverConfigPath(const std::string& strPath); // empty restores the system's

// The hosts file the resolver reads first.
std::string GetHostsFilePath();
void SetHostsFilePath(const std::string& strPath); // empty restores the system's
