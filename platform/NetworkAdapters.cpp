/*
 * Builds one record per network adapter from the kernel's list of interface addresses, and reads
 * the IPv4 name servers out of the resolver configuration. The adapter source and the two file
 * paths can be replaced at run time, and one mutex guards all three. Readers copy the setting out
 * under the lock and do the listing or file reading after releasing it. A replacement therefore
 * counts from the next call on, while a call already under way finishes with the old one.
 */
#include "platform/NetworkAdapters.h"

#include "platform/Sockets.h"

#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>

namespace
{
std::mutex g_SourcesMutex;
PlatformAdaptersSource g_AdaptersSource;
// An empty path stands for the default below, so the default is chosen at each use and not stored
// here.
std::string g_strResolverConfigPath;
std::string g_strHostsFilePath;

const char* const DEFAULT_RESOLVER_CONFIG = "/etc/resolv.conf";
const char* const DEFAULT_HOSTS_FILE = "/etc/hosts";

std::string BaseName(const char* szName)
{
    // A null name becomes an empty one. For "eth0:1" the colon is at index 4, so "eth0" remains
    // and the alias's addresses join the record of its adapter.
    std::string strName(szName ? szName : "");
    size_t iColon = strName.find(':');
    if (iColon != std::string::npos)
        strName.resize(iColon);
    return strName;
}

// New records go to the end, which keeps the order of first appearance. The reference is good only
// until the next addition, since the vector may then move its elements.
SPlatformAdapter& FindOrAddAdapter(std::vector<SPlatformAdapter>& adapters, const std::string& strName)
{
    for (SPlatformAdapter& adapter : adapters)
        if (adapter.m_strName == strName)
            return adapter;
    adapters.emplace_back();
    adapters.back().m_strName = strName;
    return adapters.back();
}

bool ReadSystemAdapters(std::vector<SPlatformAdapter>& adapters)
{
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return false;
    for (ifaddrs* pEntry = pList; pEntry; pEntry = pEntry->ifa_next)
    {
        std::string strName = BaseName(pEntry->ifa_name);
        SPlatformAdapter& adapter = FindOrAddAdapter(adapters, strName);
        const bool bUp = (pEntry->ifa_flags & IFF_UP) && (pEntry->ifa_flags & IFF_RUNNING);
        // An entry may carry no address. Its adapter has been added by now, so it is still listed.
        if (!pEntry->ifa_addr)
            continue;
        if (pEntry->ifa_addr->sa_family == AF_INET)
        {
            // One running entry is enough: the OR keeps a later entry that is down from clearing
            // the flag.
            adapter.m_bUp = adapter.m_bUp || bUp;
            if (bUp)
                adapter.m_UnicastAddresses.push_back(reinterpret_cast<sockaddr_in*>(pEntry->ifa_addr)->sin_addr.s_addr);
        }
        else if (pEntry->ifa_addr->sa_family == AF_PACKET && !(pEntry->ifa_flags & IFF_LOOPBACK))
        {
            const auto* pLink = reinterpret_cast<const sockaddr_ll*>(pEntry->ifa_addr);
            int iLength = pLink->sll_halen;
            // The length comes from the system and the field holds 8 bytes, so a reported 20 would
            // be copied as 8.
            if (iLength > static_cast<int>(sizeof(adapter.m_HardwareAddress)))
                iLength = sizeof(adapter.m_HardwareAddress);
            memcpy(adapter.m_HardwareAddress, pLink->sll_addr, static_cast<size_t>(iLength));
            adapter.m_iHardwareAddressLength = iLength;
        }
    }
    freeifaddrs(pList);
    return true;
}
} // namespace

bool GetPlatformAdapters(std::vector<SPlatformAdapter>& adapters)
{
    adapters.clear();
    PlatformAdaptersSource source;
    {
        std::lock_guard lock(g_SourcesMutex);
        // Copied so that the source runs without the lock; a source that called
        // SetPlatformAdaptersSource would otherwise block on its own mutex.
        source = g_AdaptersSource;
    }
    return source ? source(adapters) : ReadSystemAdapters(adapters);
}

void SetPlatformAdaptersSource(PlatformAdaptersSource source)
{
    std::lock_guard lock(g_SourcesMutex);
    g_AdaptersSource = std::move(source);
}

// Appends to the list without clearing it. False only when the file cannot be opened; a file that
// names no server gives true.
bool GetResolverNameServers(std::vector<std::string>& servers)
{
    std::string strPath;
    {
        std::lock_guard lock(g_SourcesMutex);
        strPath = g_strResolverConfigPath.empty() ? DEFAULT_RESOLVER_CONFIG : g_strResolverConfigPath;
    }
    std::ifstream file(strPath);
    if (!file)
        return false;
    std::string strLine;
    while (std::getline(file, strLine))
    {
        size_t iComment = strLine.find_first_of("#;");
        if (iComment != std::string::npos)
            strLine.resize(iComment);
        std::istringstream words(strLine);
        std::string strKey, strValue;
        if (!(words >> strKey >> strValue) || strKey != "nameserver")
            continue;
        // Drops IPv6 servers, which this IPv4 parser refuses; only the check is wanted, hence no
        // place for the address.
        if (ParseDottedIPv4(strValue.c_str(), nullptr))
            servers.push_back(strValue);
    }
    return true;
}

void SetResolverConfigPath(const std::string& strPath)
{
    std::lock_guard lock(g_SourcesMutex);
    g_strResolverConfigPath = strPath;
}

std::string GetHostsFilePath()
{
    std::lock_guard lock(g_SourcesMutex);
    return g_strHostsFilePath.empty() ? DEFAULT_HOSTS_FILE : g_strHostsFilePath;
}

void SetHostsFilePath(const std::string& strPath)
{
    std::lock_guard lock(g_SourcesMutex);
    g_strHostsFilePath = strPath;
}
