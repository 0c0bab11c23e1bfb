#include "net/HostAddressResolution.h"

#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/DatagramsListener.h"
#include "net/HostsFile.h"
#include "platform/NetworkAdapters.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <cstring>

CHostAddressResolution::CHostAddressResolution()
{
    memset(m_abQuery, 0, sizeof(m_abQuery));
}

CHostAddressResolution::~CHostAddressResolution()
{
    // Owners call Disconnect first, which waits for datagrams on their way
    // here; whatever is left is only closed.
    DisconnectListener();
    for (IPacketsReceiver* pListener : m_ClosedListeners)
        pListener->Release();
}

namespace
{
// Closes a listener of this resolver and waits until no datagram of it is
// on its way to the resolver any more; then lets go of it.
void CloseAndDetachListener(IPacketsReceiver* pListener)
{
    pListener->Disconnect();
    if (auto* pDatagramsListener = dynamic_cast<CDatagramsListener*>(pListener))
        pDatagramsListener->DetachParser();
    pListener->Release();
}
} // namespace

CHostAddressResolution* CHostAddressResolution::Create(INetworkConnectionsProvider* pProvider,
                                                       const char* szLocalAddress, const char16_t* wszInterfaceName)
{
    TRACE_FRAME("HAR::Cr");
    auto* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    pResolver->AddRef();
    pResolver->SetRequestKind(2);
    pResolver->SetProvider(pProvider);
    pResolver->SetLocalAddress(szLocalAddress);
    pResolver->SetLocalInterfaceName(wszInterfaceName);
    return pResolver;
}

void CHostAddressResolution::SetProvider(INetworkConnectionsProvider* pProvider)
{
    CMutualExclusionLock lock(m_Lock);
    m_pProvider = pProvider;
}

void CHostAddressResolution::SetLocalAddress(const char* szAddress)
{
    CMutualExclusionLock lock(m_Lock);
    m_strLocalAddress = szAddress ? szAddress : "";
}

void CHostAddressResolution::SetLocalInterfaceName(const char16_t* wszName)
{
    CMutualExclusionLock lock(m_Lock);
    m_wstrLocalInterfaceName = wszName ? wszName : u"";
}

int CHostAddressResolution::GetStatus()
{
    CMutualExclusionLock lock(m_Lock);
    return m_iStatus;
}

std::string CHostAddressResolution::GetResultAddressText()
{
    CMutualExclusionLock lock(m_Lock);
    return m_strResultAddress;
}

bool CHostAddressResolution::Resolve(const char* szHost, int iPort, uint32_t* puiAddress,
                                     IAddressResolutionHandler* pHandler)
{
    TRACE_FRAME("HAR::Resolve");
    TRACE_WATCH(szHost);
    TRACE_WATCH(iPort);
    if (!szHost)
        return false;
    uint32_t uiAddress = 0;
    CMutualExclusionLock lock(m_Lock);
    if (ParseDottedIPv4(szHost, &uiAddress))
    {
        if (puiAddress)
            *puiAddress = uiAddress;
        m_strResultAddress = szHost;
        return true;
    }
    m_pHandler = pHandler;
    return ResolveLowLevel(szHost, puiAddress) == RESOLUTION_RESOLVED;
}

int CHostAddressResolution::ResolveLowLevel(const char* szHost, uint32_t* puiAddress)
{
    TRACE_FRAME("HAR::ResLL2");
    if (m_strHostName == szHost)
    {
        if (m_iStatus == RESOLUTION_RESOLVED)
        {
            if (puiAddress)
                *puiAddress = m_uiResolvedAddress;
            // A hosts file answer since then may have changed the text.
            m_strResultAddress = DottedIPv4(m_uiResolvedAddress);
            return RESOLUTION_RESOLVED;
        }
        if (!m_LookupStopwatch.IsShorterThan(RESOLUTION_RETRY_MICROSECONDS))
            return m_iStatus;
    }

    std::string strHostsAddress;
    uint32_t uiAddress = 0;
    if (FindHostInHostsFile(GetHostsFilePath(), szHost, &strHostsAddress) &&
        ParseDottedIPv4(strHostsAddress.c_str(), &uiAddress))
    {
        // The kept address stays that of the kept name: it answers only for
        // that name.
        m_strResultAddress = strHostsAddress;
        if (puiAddress)
            *puiAddress = uiAddress;
        return RESOLUTION_RESOLVED;
    }

    m_strHostName = szHost;
    // The last answer was for another name: a lookup of this one that
    // cannot start must not find it as its own.
    if (m_iStatus == RESOLUTION_RESOLVED)
        m_iStatus = RESOLUTION_NOT_ASKED;
    m_LookupStopwatch.Start();
    GetSecureRandomBytes(&m_usTransactionID, sizeof(m_usTransactionID));
    m_ServersAsked.clear();
    m_bNetBiosLookup = strchr(szHost, '.') == nullptr;
    return m_bNetBiosLookup ? ResolveByNetBios() : ResolveByDns();
}

int CHostAddressResolution::ResolveByDns()
{
    TRACE_FRAME("HAR::RLLDNS");
    if (!m_pProvider)
        return RESOLUTION_NO_PROVIDER;
    std::vector<std::string> servers;
    const int iCount = m_pProvider->GetDNSServers(m_wstrLocalInterfaceName.c_str(), m_strLocalAddress.c_str(), &servers);
    TRACE_WATCH(iCount);
    if (servers.empty())
        return RESOLUTION_NO_NAME_SERVER;
    int iResult = RESOLUTION_NO_NAME_SERVER;
    for (const std::string& strServer : servers)
    {
        iResult = SendQuery(strServer.c_str(), DNS_SERVER_PORT);
        if (iResult == RESOLUTION_RESOLVED || iResult == RESOLUTION_NAME_REFUSED)
            break;
    }
    return iResult;
}

int CHostAddressResolution::ResolveByNetBios()
{
    TRACE_FRAME("HAR::RLLSMB");
    if (!m_pProvider)
        return RESOLUTION_NO_PROVIDER;
    INetworkInterfaces* pInterfaces = m_pProvider->GetNetworkInterfaces();
    if (pInterfaces)
    {
        const int iCount = pInterfaces->GetCount();
        for (int i = 0; i < iCount; ++i)
        {
            // Copy the texts at once: an update may move them.
            const char16_t* wszName = pInterfaces->GetName(i);
            const char* szAddress = pInterfaces->GetAddress(i);
            const char* szAnycast = pInterfaces->GetAnycastAddress(i);
            const WideString wstrName = wszName ? wszName : u"";
            const std::string strAddress = szAddress ? szAddress : "";
            const std::string strAnycast = szAnycast ? szAnycast : "";
            if (!m_wstrLocalInterfaceName.empty() && wstrName != m_wstrLocalInterfaceName)
                continue;
            if (!m_strLocalAddress.empty() && strAddress != m_strLocalAddress)
                continue;
            if (strAnycast.empty())
                continue;
            if (SendQuery(strAnycast.c_str(), NETBIOS_NAME_PORT) == RESOLUTION_RESOLVED)
                return RESOLUTION_RESOLVED;
        }
    }
    return SendQuery("255.255.255.255", NETBIOS_NAME_PORT);
}

int CHostAddressResolution::SendQuery(const char* szServer, int iPort)
{
    TRACE_FRAME("HAR::ResLL4");
    TRACE_WATCH(szServer);
    const bool bNetBios = iPort == NETBIOS_NAME_PORT;
    uint32_t uiServer = 0;
    if (!bNetBios && !ParseDottedIPv4(szServer, &uiServer))
        return RESOLUTION_BAD_SERVER;
    if (!m_pProvider)
        return RESOLUTION_NO_PROVIDER;

    // Build the question first: a name that cannot be asked sends nothing.
    const int iLength = bNetBios
                            ? BuildNetBiosQuery(m_abQuery, sizeof(m_abQuery), m_strHostName.c_str(), m_usTransactionID)
                            : BuildDnsQuery(m_abQuery, sizeof(m_abQuery), m_strHostName.c_str(), m_usTransactionID);
    if (iLength == 0)
        return RESOLUTION_NAME_REFUSED;

    if (!m_pListener)
    {
        int iListenPort = 0;
        m_pListener = m_pProvider->CreateDatagramsListener(m_wstrLocalInterfaceName.c_str(), m_strLocalAddress.c_str(),
                                                           &iListenPort, false, this);
        if (!m_pListener)
            return RESOLUTION_NO_LISTENER;
        m_pListener->AddRef();
    }
    IPacketsSender* pSender = m_pListener->CreateSender();
    if (!pSender)
        return RESOLUTION_NO_SENDER;
    pSender->AddRef();
    pSender->SetDestination(szServer, false, bNetBios, iPort);
    if (!bNetBios && std::find(m_ServersAsked.begin(), m_ServersAsked.end(), uiServer) == m_ServersAsked.end())
        m_ServersAsked.push_back(uiServer);
    m_iStatus = RESOLUTION_QUERY_SENT;
    if (pSender->Send(m_abQuery, iLength, nullptr) < iLength)
        m_iStatus = RESOLUTION_SHORT_SEND;
    pSender->Release();
    return m_iStatus;
}

void CHostAddressResolution::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szSenderAddress,
                                           int iSenderPort, const void* pData, int iLength,
                                           IReturnablePacket* pPacket)
{
    TRACE_FRAME("HAR::PP");
    TRACE_WATCH(szSenderAddress);
    TRACE_WATCH(iSenderPort);
    TRACE_WATCH(iLength);
    if (pPacket)
        pPacket->Return();
    // The handler may let go of this object's last reference (its owner
    // closing at the answer): it lives until the answer is handled and its
    // lock is left.
    AddRef();
    ProcessAnswer(szSenderAddress, iSenderPort, pData, iLength);
    Release();
}

void CHostAddressResolution::ProcessAnswer(const char* szSenderAddress, int iSenderPort, const void* pData,
                                           int iLength)
{
    CMutualExclusionLock lock(m_Lock);
    if (m_iStatus == RESOLUTION_RESOLVED || !m_pListener)
        return;
    const bool bNetBios = iSenderPort == NETBIOS_NAME_PORT;
    const int iPrevious = m_iStatus;
    m_iStatus = RESOLUTION_READING;
    uint32_t uiAddress = 0;
    ENameAnswerResult result =
        ParseNameAnswer(static_cast<const unsigned char*>(pData), iLength, bNetBios, m_usTransactionID, &uiAddress);
    if (result != narEmpty && result != narTooShort)
    {
        // A NetBIOS answer counts only for a NetBIOS lookup (anyone on the
        // link may answer a broadcast); a DNS answer only from port 53 of a
        // server that was asked.
        uint32_t uiSender = 0;
        if (bNetBios != m_bNetBiosLookup)
            result = narForeign;
        else if (!bNetBios &&
                 (iSenderPort != DNS_SERVER_PORT || !ParseDottedIPv4(szSenderAddress, &uiSender) ||
                  std::find(m_ServersAsked.begin(), m_ServersAsked.end(), uiSender) == m_ServersAsked.end()))
            result = narForeign;
    }
    if (result == narForeign)
    {
        m_iStatus = iPrevious;
        return;
    }
    if (result != narResolved)
    {
        // The lookup stays open: another server's answer may still resolve it.
        m_iStatus = result;
        return;
    }
    HandleResult(uiAddress);
}

void CHostAddressResolution::HandleResult(uint32_t uiAddress)
{
    TRACE_FRAME("HAR::HRes");
    m_strResultAddress = DottedIPv4(uiAddress);
    m_uiResolvedAddress = uiAddress;
    DisconnectListener();
    m_iStatus = RESOLUTION_RESOLVED;
    IAddressResolutionHandler* pHandler = m_pHandler;
    m_pHandler = nullptr;
    // Called under the lock, so that Disconnect on the owner's thread returns
    // only when no call is in progress any more.
    if (pHandler)
        pHandler->HandleAddressResolution(m_strResultAddress.c_str(), &m_uiResolvedAddress);
}

IReturnablePacket* CHostAddressResolution::AllocatePacketBuffer(void**, int*)
{
    return nullptr;
}

void CHostAddressResolution::DisconnectListener()
{
    if (m_pListener)
    {
        // Closed at once; kept until Disconnect can wait for a datagram that
        // another polling thread is still bringing here.
        IPacketsReceiver* pListener = m_pListener;
        m_pListener = nullptr;
        pListener->Disconnect();
        m_ClosedListeners.push_back(pListener);
    }
}

void CHostAddressResolution::Disconnect()
{
    TRACE_FRAME("HAR::Disc");
    // From inside this resolver's own answer (its handler's owner closing),
    // the wait would stand on the lock this thread holds: the listeners are
    // only closed then, and a later Disconnect lets go of them.
    const bool bInsideAnswer = m_Lock.IsLockedByCurrentThread();
    std::vector<IPacketsReceiver*> listeners;
    {
        CMutualExclusionLock lock(m_Lock);
        m_pHandler = nullptr;
        DisconnectListener();
        if (!bInsideAnswer)
            listeners.swap(m_ClosedListeners);
    }
    for (IPacketsReceiver* pListener : listeners)
        CloseAndDetachListener(pListener);
}
