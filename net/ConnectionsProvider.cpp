/*
 * Creates the process's socket objects, passes their registrations to the readiness loop and
 * answers lookups of local IPv4 addresses and name servers. A TCP server or datagram listener is
 * opened first and registered with the loop afterwards; reliable connections and datagram senders
 * are handed out without being registered here. The loop pointer is atomic and has to be set
 * before objects register, since a registration made without it is dropped, not kept for later.
 * The address list stays empty until FillLocalIPAddresses runs, and the lookups read it under the
 * same lock.
 */
#include "net/ConnectionsProvider.h"

#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsServer.h"
#include "net/DatagramSender.h"
#include "net/DatagramsListener.h"
#include "net/ReliableConnection.h"
#include "platform/NetworkAdapters.h"

#include <cstdio>
#include <cstring>

void SetNonBlocking(SOCKET socket)
{
    if (!SetSocketNonBlocking(socket, true) && IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Failed to set a non-blocking socket. Socket=%d Error=%d",
                     socket, ::GetLastSocketError());
}

CSocketConnectionsProvider* CSocketConnectionsProvider::GetInstance()
{
    // Initialisation of a local static runs once even when threads race to the first call. The
    // destructor is private, so callers cannot delete what they get.
    static CSocketConnectionsProvider s_Provider;
    return &s_Provider;
}

// The interfaces member receives this while the atomics declared after it are not yet constructed,
// so its constructor must not call back into the provider.
CSocketConnectionsProvider::CSocketConnectionsProvider() : m_NetworkInterfaces(this)
{
    // Every connection is a file descriptor, and a peer that goes away must
    // not end the process through SIGPIPE.
    PrepareProcessForSockets();
}

void CSocketConnectionsProvider::SetSocketTrafficListener(CSocketTrafficListener* pListener)
{
    // The release store pairs with the acquire loads below: a thread that sees the pointer also
    // sees the listener as it was set up before this call.
    m_pTrafficListener.store(pListener, std::memory_order_release);
}

CSocketTrafficListener* CSocketConnectionsProvider::GetSocketTrafficListener()
{
    return m_pTrafficListener.load(std::memory_order_acquire);
}

void CSocketConnectionsProvider::AddHandler(ISocketTrafficHandler* pHandler)
{
    CSocketTrafficListener* pListener = m_pTrafficListener.load(std::memory_order_acquire);
    if (pListener)
        pListener->GetManager()->AddHandler(pHandler);
}

void CSocketConnectionsProvider::RemoveHandler(ISocketTrafficHandler* pHandler)
{
    // CConnectionsServer::Disconnect gets here with its own lock held, so the manager's removal
    // runs under that lock.
    CSocketTrafficListener* pListener = m_pTrafficListener.load(std::memory_order_acquire);
    if (pListener)
        pListener->GetManager()->RemoveHandler(pHandler);
}

void CSocketConnectionsProvider::NoticeWantedEvents(ISocketTrafficHandler* pHandler, bool bLookAgain)
{
    CSocketTrafficListener* pListener = m_pTrafficListener.load(std::memory_order_acquire);
    if (pListener)
        pListener->GetManager()->NoticeWantedEvents(pHandler, bLookAgain);
}

IInternetConnection* CSocketConnectionsProvider::CreateReliableConnection()
{
    TRACE_FRAME("CSP::CRC");
    CReliableConnection* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    pConnection->SetProvider(this);
    return pConnection;
}

IConnectionsListener* CSocketConnectionsProvider::CreateConnectionsServer(const char* szAddress, int* piPort,
                                                                         IConnectionProtocolManagement* pManager)
{
    TRACE_FRAME("CSP::CCS");
    // Handed out without a reference of the provider's own; nobody else
    // knows a server that failed, so it is deleted at once.
    auto* pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
    // The provider has to be set before Listen, which reads the backlog from it and otherwise
    // falls back to the default.
    pServer->SetProvider(this);
    pServer->SetProtocolManager(pManager);
    if (!pServer->Listen(szAddress, piPort))
    {
        // A Listen that failed after creating its socket leaves the handle stored in the server;
        // Disconnect closes it, and returns at once if there was none.
        pServer->Disconnect();
        delete pServer;
        return nullptr;
    }
    // Registration comes last because polling threads may call the server from here on, so its
    // socket and port must already be in place.
    AddHandler(pServer);
    return pServer;
}

IPacketsReceiver* CSocketConnectionsProvider::CreateDatagramsListener(const char16_t* wszInterfaceName,
                                                                     const char* szAddress, int* piPort,
                                                                     bool bMulticast, IPacketParser* pParser)
{
    TRACE_FRAME("CSP::AP");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    auto* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
    pListener->SetProvider(this);
    pListener->SetParser(pParser);
    szStage = "listen";
    const int iPort = piPort ? *piPort : 0;
    if (!pListener->StartListening(wszInterfaceName, szAddress, iPort, bMulticast))
    {
        szStage = "failure";
        delete pListener; // nobody else knows it; its destruction closes what was opened
        return nullptr;
    }
    // The port is written back only if the caller passed 0 and so left the choice to the system; a
    // request for 5000 leaves *piPort untouched. A null piPort also counts as 0, but there is
    // nowhere to store the result.
    if (iPort == 0 && piPort)
    {
        szStage = "get-port";
        *piPort = pListener->GetPort();
    }
    szStage = "register";
    AddHandler(pListener);
    szStage = "final";
    return pListener;
}

IPacketsSender* CSocketConnectionsProvider::CreateDatagramSender()
{
    TRACE_FRAME("CSP::CDS");
    CDatagramSender* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>();
    pSender->SetProvider(this);
    pSender->Open();
    return pSender;
}

int CSocketConnectionsProvider::FillLocalIPAddresses(bool bPrint)
{
    TRACE_FRAME("CSP::FLIPA");
    CMutualExclusionLock lock(m_Lock);
    // The list is cleared and refilled under one lock, so a lookup on another thread never meets a
    // half-built list.
    m_LocalAddresses.clear();
    const int iCount = m_NetworkInterfaces.GetCount();
    for (int i = 0; i < iCount; ++i)
    {
        const char* szAddress = m_NetworkInterfaces.GetAddress(i);
        if (!szAddress || !*szAddress)
            continue;
        m_LocalAddresses.emplace_back(szAddress);
        if (bPrint)
        {
            const char16_t* wszName = m_NetworkInterfaces.GetName(i);
            const std::string strName = ToUtf8(wszName ? WideStringView(wszName) : WideStringView());
            printf("Found local IP address=%s interface=%s\r\n", szAddress, strName.c_str());
        }
    }
    return static_cast<int>(m_LocalAddresses.size());
}

bool CSocketConnectionsProvider::IsLocalIPAddress(const char* szAddress)
{
    if (!szAddress)
        return false;
    CMutualExclusionLock lock(m_Lock);
    for (const std::string& strAddress : m_LocalAddresses)
        if (strAddress == szAddress)
            return true;
    return false;
}

bool CSocketConnectionsProvider::GetLocalIPAddress(int iIndex, char* szBuffer)
{
    CMutualExclusionLock lock(m_Lock);
    // The index is checked under the lock because a rebuild may have shortened the list since the
    // caller last looked. The text is copied out for the same reason: a pointer into the list
    // would not outlive the next rebuild.
    if (iIndex < 0 || iIndex >= static_cast<int>(m_LocalAddresses.size()) || !szBuffer)
        return false;
    const std::string& strAddress = m_LocalAddresses[static_cast<size_t>(iIndex)];
    // Dotted addresses fit the 16 bytes the caller gives.
    const size_t iLength = strAddress.size() < 15 ? strAddress.size() : 15;
    memcpy(szBuffer, strAddress.data(), iLength);
    szBuffer[iLength] = 0;
    return true;
}

// Finds the first adapter that matches both filters and yields name servers, and returns how many
// there were. A null or empty filter matches anything. Servers are appended to pServers without
// clearing it; a null pServers just counts them.
int CSocketConnectionsProvider::GetDNSServers(const char16_t* wszAdapterName, const char* szLocalAddress,
                                              std::vector<std::string>* pServers)
{
    TRACE_FRAME("HAR::GWDNSA");
    bool bFoundLocalAddress = false;
    int iNumDNSAddresses = 0;
    TRACE_WATCH(bFoundLocalAddress);
    TRACE_WATCH(iNumDNSAddresses);
    const std::string strAdapterName = ToUtf8(wszAdapterName ? WideStringView(wszAdapterName) : WideStringView());
    const std::string strLocalAddress = szLocalAddress ? szLocalAddress : "";
    CMutualExclusionLock lock(m_Lock);
    std::vector<SPlatformAdapter> adapters;
    if (!GetPlatformAdapters(adapters))
        return 0;
    for (const SPlatformAdapter& adapter : adapters)
    {
        if (!strAdapterName.empty() && adapter.m_strName != strAdapterName)
            continue;
        bFoundLocalAddress = false;
        for (uint32_t uiAddress : adapter.m_UnicastAddresses)
        {
            // The all-zeros and all-ones addresses name no host, so an adapter with nothing else
            // is passed over even when no local address was asked for.
            if (uiAddress == 0 || uiAddress == 0xFFFFFFFFu)
                continue;
            if (strLocalAddress.empty() || DottedIPv4(uiAddress) == strLocalAddress)
            {
                bFoundLocalAddress = true;
                break;
            }
        }
        if (!bFoundLocalAddress)
            continue;
        // Linux keeps one list of name servers for every adapter.
        std::vector<std::string> servers;
        GetResolverNameServers(servers);
        for (const std::string& strServer : servers)
        {
            uint32_t uiServer = 0;
            if (!ParseDottedIPv4(strServer.c_str(), &uiServer) || uiServer == 0 || uiServer == 0xFFFFFFFFu)
                continue;
            if (pServers)
                pServers->push_back(strServer);
            ++iNumDNSAddresses;
        }
        // As the server list is the same for each adapter, going on would add it again: two
        // matching adapters and two servers would give four entries.
        if (iNumDNSAddresses > 0)
            break;
    }
    return iNumDNSAddresses;
}
