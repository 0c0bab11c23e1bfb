// Connection events into the hub: each TCP connection of the messaging port
// becomes a connection context in the connections set and is stepped on each
// event; the clean-up when a link ends. Collections that are not part of
// this build yet (device channels, monitor channels, media streams, address
// information) have nothing to undo for a link.

#include "messaging/core/MessagingProtocolManagement.h"
#include "web/core/WebServerExtensions.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/WideText.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/context/RequestsForwardingMap.h"
#include "messaging/core/HubCollections.h"
#include "net/ConnectionsProvider.h"
#include "net/EarthTime.h"
#include "messaging/core/ViewerSupport.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"

#include <cctype>

#include <new>

namespace
{
void LogConnectionFailure(IXMLLogger* pLogger, const char16_t* wszText, IInternetConnection* pConnection)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    char szConnection[32];
    FormatText(szConnection, sizeof(szConnection), "%p", static_cast<void*>(pConnection));
    AppendParameterElementText(message, u"Connection", szConnection);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

void LogLinkText(IXMLLogger* pLogger, const char16_t* wszText, const char* szAddress, int iPort)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_STATUS))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementText(message, u"Remote Address", szAddress ? szAddress : "");
    AppendParameterElementInt(message, u"Remote Port", iPort);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_STATUS);
}

// Bytes a peer still sends to a link the server ended are read and dropped:
// left unread, the readiness loop would report them again and again. A
// flood is read in bounded slices, one per event.
void DiscardInputOfEndedLink(IInternetConnection* pConnection)
{
    TRACE_FRAME("MPM::DIOEL");
    constexpr int DISCARD_SLICE_BYTES = 4096;
    constexpr int DISCARD_SLICES_PER_EVENT = 16;
    char abyDiscarded[DISCARD_SLICE_BYTES];
    for (int i = 0; i < DISCARD_SLICES_PER_EVENT; ++i)
        if (pConnection->Receive(abyDiscarded, DISCARD_SLICE_BYTES) < DISCARD_SLICE_BYTES)
            break;
}
} // namespace

void CMessagingProtocolManagement::ManageConnectionProtocol(bool bServerSide, const char* szRemoteHost,
                                                            const char* szRemoteAddress, int iRemotePort,
                                                            const char* szLocalAddress, int iLocalPort,
                                                            IInternetConnection* pConnection,
                                                            EConnectionEvent ceExtent,
                                                            INetworkConnectionsProvider* pProvider)
{
    TRACE_FRAME("MPM::ManConProt");
    const int32_t iExtent = ceExtent;
    TRACE_WATCH(iExtent);
    if (!pConnection || IsReleasingResources() || !m_pConnectionsSet)
        return;
    if (iExtent < ceNewLink || iExtent > ceAccepted)
        return;
    pConnection->AddRef();
    CMessagingConnectionContext* pmccContext = nullptr;
    TRACE_WATCH(pmccContext);
    m_pConnectionsSet->FindContextByConnection(pConnection, &pmccContext);
    // A connection whose link the server ended lingers only to send its last
    // words: its events start no link.
    if (!pmccContext && bServerSide && m_pConnectionsSet->IsEndedConnection(pConnection))
    {
        if (ceExtent == ceReadable)
            DiscardInputOfEndedLink(pConnection);
        pConnection->Release();
        return;
    }
    bool bCreated = false;
    // The transport registers an accepted connection with the readiness loop
    // before it reports it: its first readable or writable event can reach
    // another polling thread first. Such a link gets its context there.
    const bool bEarlyEvent = (ceExtent == ceReadable || ceExtent == ceWritable) && bServerSide &&
                             pConnection->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED;
    if (!pmccContext && (ceExtent == ceNewLink || ceExtent == ceConnected || ceExtent == ceAccepted || bEarlyEvent))
    {
        pmccContext = CreateContext(bServerSide, szRemoteHost, szRemoteAddress, iRemotePort, szLocalAddress,
                                    iLocalPort, pConnection, ceExtent, pProvider, &bCreated);
        if (!pmccContext)
        {
            pConnection->Release();
            return;
        }
    }
    switch (ceExtent)
    {
    case ceNewLink:
        if (!bCreated)
        {
            CMutualExclusionLock stepLock(pmccContext->m_mxStep);
            const bool bSecure = pmccContext->m_psicLegacySecure || pmccContext->m_psssTLS;
            pmccContext->StartTCPConnectionProtocol(this, pConnection, bServerSide, szRemoteHost, szRemoteAddress,
                                                    iRemotePort, false, m_pLogger, pProvider,
                                                    bServerSide ? cfUnknown : m_iOutgoingLinkFormat, bSecure);
        }
        else if (bServerSide)
            StepContext(pmccContext, ceReadable);
        break;
    case ceConnected:
        // A server-side link is connected once: an existing context was made
        // by an earlier event of the same connection and is already set up.
        if (!bCreated && !bServerSide)
        {
            CMutualExclusionLock stepLock(pmccContext->m_mxStep);
            pmccContext->ResetSecureConnections();
            pmccContext->ResetConnectionState();
            pmccContext->m_szReliableAddress = szRemoteAddress ? szRemoteAddress : "";
            pmccContext->SetLocalAddress(szLocalAddress, iLocalPort);
        }
        if (bCreated || !bServerSide)
        {
            LogLinkText(m_pLogger, u"Reliable Connection Beginning", szRemoteAddress, iRemotePort);
            if (pmccContext->m_bOutgoing && !pmccContext->StartMessagingClientConversation())
            {
                m_pConnectionsSet->Disconnect(pmccContext);
                break;
            }
        }
        // Bytes that came with the connection are read now.
        StepContext(pmccContext, ceReadable);
        break;
    case ceReadable:
    case ceWritable:
        if (!pmccContext)
        {
            LogConnectionFailure(m_pLogger,
                                 ceExtent == ceReadable ? u"Failed to find connection context to read"
                                                        : u"Failed to find connection context to write",
                                 pConnection);
            pConnection->Disconnect();
            break;
        }
        if (bCreated)
            LogLinkText(m_pLogger, u"Reliable Connection Beginning", szRemoteAddress, iRemotePort);
        StepContext(pmccContext, ceExtent);
        break;
    case ceClosed:
        if (pmccContext)
        {
            LogLinkText(m_pLogger, u"Reliable Connection Ending", szRemoteAddress, iRemotePort);
            // The context tells the hub once, from its own release; a link the
            // server opened reconnects.
            if (!pmccContext->m_bOutgoing)
                m_pConnectionsSet->Disconnect(pmccContext);
            else
                pConnection->Reconnect();
        }
        break;
    case ceAccepted:
        if (bCreated)
        {
            LogLinkText(m_pLogger, u"Reliable Connection Beginning", szRemoteAddress, iRemotePort);
            // With blocking reads this serves the whole conversation; the link
            // then leaves the set unless the hub stops meanwhile.
            bool bGoesOn;
            {
                CMutualExclusionLock stepLock(pmccContext->m_mxStep);
                bGoesOn = pmccContext->Conversation();
            }
            if (!bGoesOn || !IsReleasingResources())
                m_pConnectionsSet->Disconnect(pmccContext);
        }
        break;
    }
    ReleaseSticky(&pmccContext);
    pConnection->Release();
}

SConnectionContextLimits CMessagingProtocolManagement::ContextLimitsOf(const SHubLinkLimits& limits)
{
    TRACE_FRAME("MPM::CtxLim");
    SConnectionContextLimits contextLimits;
    contextLimits.m_uiMaxFrameBody = static_cast<uint32_t>(limits.m_iFrameBodyBytes);
    contextLimits.m_uiMaxInflatedMessage = static_cast<uint32_t>(limits.m_iInflatedXMLBytes);
    contextLimits.m_uiMaxXMLText = static_cast<uint32_t>(limits.m_iXMLTextMessageBytes);
    contextLimits.m_uiMinTrickleBytes = static_cast<uint32_t>(limits.m_iMinTrickleBytes);
    return contextLimits;
}

CMessagingConnectionContext* CMessagingProtocolManagement::CreateContext(
    bool bServerSide, const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort,
    const char* szLocalAddress, int iLocalPort, IInternetConnection* pConnection, EConnectionEvent ceExtent,
    INetworkConnectionsProvider* pProvider, bool* pbCreated)
{
    TRACE_FRAME("MPM::CrCtx");
    *pbCreated = false;
    // Two events of one connection on two threads make one context.
    CMutualExclusionLock creationLock(m_ContextCreationLock);
    CMessagingConnectionContext* pContext = nullptr;
    if (m_pConnectionsSet->FindContextByConnection(pConnection, &pContext))
        return pContext;
    // A connection another event refused meanwhile (that disconnection runs
    // under this lock too) makes no link. Its connected event can come after
    // the refusal began, no longer server side and without an address: it
    // would make a link the server never opened, which no round ends.
    if (ceExtent != ceNewLink && pConnection->GetConnectionStatus() != CONNECTION_STATUS_CONNECTED)
        return nullptr;
    // Its link may have ended since the event looked: the connection is not
    // a new one then.
    if (bServerSide && m_pConnectionsSet->IsEndedConnection(pConnection))
        return nullptr;
    const SHubLinkLimits limits = GetLinkLimits();
    // Links that never complete a unit are refused per address, so that one
    // peer cannot hold every slot; established links are not limited.
    if (bServerSide &&
        !m_pConnectionsSet->AdmitAcceptedLink(szRemoteAddress, limits.m_iUnfinishedLinksPerAddress, m_pLogger))
    {
        pConnection->Disconnect();
        return nullptr;
    }
    pContext = new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    if (!pContext)
    {
        // The link is refused rather than left without a context.
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_ERROR, u"Context Allocation Failure");
        pConnection->Disconnect();
        return nullptr;
    }
    pContext->AddRef();
    pContext->SetLimits(ContextLimitsOf(limits));
    if (ceExtent != ceAccepted)
        pContext->m_bOutgoing = !bServerSide;
    pContext->StartTCPConnectionProtocol(this, pConnection, bServerSide, szRemoteHost, szRemoteAddress, iRemotePort,
                                         ceExtent == ceAccepted, m_pLogger, pProvider,
                                         bServerSide ? cfUnknown : m_iOutgoingLinkFormat, false);
    if (ceExtent != ceNewLink)
        pContext->SetLocalAddress(szLocalAddress, iLocalPort);
    pContext->SetDisconnectionTime(m_iDisconnectionTime.load(), bServerSide);
    m_pConnectionsSet->AddContext(pContext);
    *pbCreated = true;
    return pContext;
}

void CMessagingProtocolManagement::StepContext(CMessagingConnectionContext* pContext, EConnectionEvent ceExtent)
{
    TRACE_FRAME("MPM::SC");
    bool bGoesOn = true;
    {
        CMutualExclusionLock stepLock(pContext->m_mxStep);
        if (ceExtent == ceReadable)
            bGoesOn = pContext->Conversation();
        else
        {
            // The web extension that serves the link continues a long reply.
            if (m_pWebExtensions)
                m_pWebExtensions->PollConnection(pContext);
            pContext->OnConnectionWritable();
        }
    }
    // Never under the step lock: the set's disconnection takes the set lock.
    if (!bGoesOn)
        m_pConnectionsSet->Disconnect(pContext);
}

bool CMessagingProtocolManagement::HandleContextTermination(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::HCT");
    CMessagingConnectionContext* pmccContext = pContext;
    TRACE_WATCH(pmccContext);
    if (!pContext || IsReleasingResources())
        return false;
    HandleMonitorsContextTermination(pContext);
    HandleDevicesContextTermination(pContext);
    if (m_pUploadAgents)
        m_pUploadAgents->HandleConnectionTerminated(pContext);
    if (m_pDownloadAgents)
        m_pDownloadAgents->HandleConnectionTerminated(pContext);
    if (m_pForwardingMap)
        m_pForwardingMap->HandleContextDisconnection(pContext);
    SendNodeConnectionNotificationToMonitorHandlers(pContext, false);
    if (m_pFCMDevices)
        m_pFCMDevices->HandleContextTermination(pContext);
    // A later "Ready" from the peer is handled again.
    pContext->m_bReadyReceived = false;
    return !IsReleasingResources();
}

void CMessagingProtocolManagement::HandleMonitorsContextTermination(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::HMsCT");
    int32_t iMonitorID = 0;
    if (CMonitorChannel* pChannel = TakeMonitorChannel(pContext))
    {
        iMonitorID = pChannel->GetMonitorId();
        pChannel->Release();
    }
    LeaveMonitorSide(pContext);
    // The viewer's streams lose it; those left without viewers stop.
    if (iMonitorID > 0)
        DisconnectStreamTarget(SMediaStreamTarget{MEDIA_TARGET_MONITOR, iMonitorID});
}

void CMessagingProtocolManagement::HandleDevicesContextTermination(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::HDsCT");
    if (!pContext || !m_pDeviceChannels)
        return;
    constexpr int32_t EVENT_DEVICE_DISCONNECTED = 26;
    constexpr int32_t EVENT_LIMITED_AVAILABILITY = 28;
    const int64_t llLastInput = GetUtcSecondsSince1970() - pContext->GetSecondsSinceInput();
    std::vector<int32_t> offline;
    std::vector<int32_t> pushOnly;
    m_pDeviceChannels->LeaveByContextDisconnection(pContext, llLastInput, offline, pushOnly);
    for (int32_t iDeviceID : offline)
    {
        if (m_pMediaStreams)
            m_pMediaStreams->DisconnectDevice(iDeviceID);
        RemoveDeviceMediaPacketsFromReservedMap(iDeviceID);
        SMonitorMessage gone;
        gone.Type = mmtDeviceDisconnection;
        gone.DeviceID = iDeviceID;
        DistributeMonitorMessage(gone, 4);
        SCaptureDeviceEvent event;
        event.Type = EVENT_DEVICE_DISCONNECTED;
        event.DeviceID = iDeviceID;
        AddCaptureDeviceEvent(event);
        SendDeviceEventToMonitors(event);
        if (m_pConnectionsSet)
            m_pConnectionsSet->HandleDeviceDisconnection(iDeviceID);
    }
    for (int32_t iDeviceID : pushOnly)
    {
        if (m_pMediaStreams)
            m_pMediaStreams->DisconnectDevice(iDeviceID);
        RemoveDeviceMediaPacketsFromReservedMap(iDeviceID);
        SCaptureDeviceEvent event;
        event.Type = EVENT_LIMITED_AVAILABILITY;
        event.DeviceID = iDeviceID;
        event.Value = llLastInput;
        DistributeDeviceEvent(event);
    }
}

void CMessagingProtocolManagement::SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnectionContext* pContext,
                                                                                 bool bConnected)
{
    TRACE_FRAME("MPM::SNCNTMH");
    if (!pContext || !m_pMonitorHandlers)
        return;
    SMonitorMessage message;
    message.Type = bConnected ? mmtNodeConnection : mmtNodeDisconnection;
    SNodeConnectionInfo& info = message.NodeConnection;
    info.SetID = pContext->m_iSetID;
    info.PeerHasRecordableStorage = pContext->m_bPeerHasRecordableStorage;
    info.PeerHasDownloadsFolder = pContext->m_bPeerHasDownloadsFolder;
    if (!pContext->m_szReliableName.empty())
    {
        Utf8ToUtf16String(pContext->m_szReliableName, info.NodeName);
        info.ReliablePort = pContext->m_iReliablePort;
        info.PacketPort = pContext->m_iPacketPort;
    }
    else if (!pContext->m_szPacketName.empty())
    {
        Utf8ToUtf16String(pContext->m_szPacketName, info.NodeName);
        info.PacketPort = pContext->m_iPacketPort;
    }
    else
        return;
    info.ApplicationName = pContext->m_wszApplicationName;
    info.Version = pContext->m_wszVersion;
    std::string strName;
    pContext->GetFormatName(strName);
    Utf8ToUtf16String(strName, info.FormatName);
    strName.clear();
    pContext->GetSecurityName(strName);
    Utf8ToUtf16String(strName, info.SecurityName);
    info.SecureLayer = pContext->m_psicLegacySecure || pContext->m_psssTLS;
    info.LocalAddress = pContext->m_szLocalAddress;
    m_pMonitorHandlers->SendMonitorMessage(0, message);
}

namespace
{
// Where another server listens when its address names no port.
constexpr int32_t STANDARD_SERVER_TCP_PORT = 12654;
constexpr int32_t STANDARD_SERVER_UDP_PORT = 12655;

// The message that tells one link the other's addresses.
bool SendStartNewConnections(CMessagingConnectionContext* pTarget, const CMessagingConnectionContext* pOther,
                             int32_t iIndex)
{
    TRACE_FRAME("MPM::SSNC");
    SMaintenanceMessage message;
    message.Type = mntStartNewConnections;
    message.Index = iIndex;
    for (const auto& [wsAddress, llPort] : pOther->m_mapNetworkAppAddresses)
        message.NetworkAppAddresses.push_back({wsAddress, static_cast<int32_t>(llPort)});
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    message.Write(root);
    return pTarget->SendXMLMessage(document, 4);
}

// "host" or "host:port" of a server address (read as the time server
// setting is); a port given is the target of both transports. False for an
// empty or unusable host or a bad port.
bool SplitServerAddress(const WideString& wsAddress, std::string& strHost, int32_t& iTCPPort, int32_t& iUDPPort)
{
    TRACE_FRAME("MPM::SSA");
    constexpr size_t MAX_HOST_NAME = 253;
    const std::string strAddress = ToUtf8(wsAddress);
    std::string strText;
    int iPort = 0;
    if (!ParseTimeServerSetting(strAddress, &strText, &iPort))
        return false;
    if (strText.empty() || strText.size() > MAX_HOST_NAME)
        return false;
    for (char c : strText)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return false;
    // Without a port the setting's default comes back: the standard ports stay.
    if (strAddress.rfind(':') != std::string::npos)
        iTCPPort = iUDPPort = iPort;
    strHost = std::move(strText);
    return true;
}
} // namespace

bool CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext* pFirst,
                                                CMessagingConnectionContext* pSecond)
{
    TRACE_FRAME("MPM::CnPrs");
    if (!pFirst || !pSecond || IsReleasingResources())
        return false;
    const bool bFirst = SendStartNewConnections(pFirst, pSecond, 1);
    const bool bSecond = SendStartNewConnections(pSecond, pFirst, 2);
    return bFirst && bSecond;
}

bool CMessagingProtocolManagement::ChangeServerAddress(CMessagingConnectionContext* pContext,
                                                       const SMaintenanceMessage& message)
{
    TRACE_FRAME("MPM::CSA");
    if (!pContext || pContext->m_bServerSide || IsReleasingResources())
        return false;
    LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Switching server", {{u"Address", message.Address}});
    std::string strHost;
    int32_t iTCPPort = STANDARD_SERVER_TCP_PORT;
    int32_t iUDPPort = STANDARD_SERVER_UDP_PORT;
    if (!SplitServerAddress(message.Address, strHost, iTCPPort, iUDPPort))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Invalid server address", {{u"Address", message.Address}},
                        pContext);
        return false;
    }
    INetworkConnectionsProvider* pProvider = pContext->m_pncpProvider;
    const std::string strLocalAddress = pContext->m_szLocalAddress;
    const WideString wsInterface = pContext->m_wszLocalInterface;
    CMessagingConnectionContext* pExisting = nullptr;
    if (m_pConnectionsSet)
        m_pConnectionsSet->FindContextByTarget(pProvider, wsInterface.c_str(), strLocalAddress.c_str(),
                                               strHost.c_str(), iTCPPort, iUDPPort, &pExisting);
    HandleContextTermination(pContext);
    if (pExisting)
    {
        // The peer is reached already: this link is not needed any more.
        pExisting->Release();
        pContext->Disconnect();
        return true;
    }
    const int32_t iFormerKind = pContext->m_iTransportKind;
    if (iFormerKind == TRANSPORT_KIND_UDP)
    {
        // A datagram link stays one.
        pContext->DisconnectRemoteConnection();
        pContext->StartUDPConnectionProtocol(this, false, strHost.c_str(), "", iUDPPort, m_pLogger, pProvider,
                                             cfKztBinary);
        pContext->SetLocalAddressText(strLocalAddress.c_str());
        pContext->m_wszLocalInterface = wsInterface;
        if (!pContext->InitializeNewPacketSender(CreatePacketsSender(pProvider, strLocalAddress.c_str())))
            return false;
        return pContext->StartMessagingClientConversation();
    }
    // A TCP link: its connection object is pointed at the new server; the
    // connected event starts the conversation again.
    const bool bSecure = pContext->m_psicLegacySecure || pContext->m_psssTLS;
    IInternetConnection* pConnection = pContext->GetRawConnection();
    if (pConnection)
        pConnection->Disconnect();
    else if (pProvider && (pConnection = pProvider->CreateReliableConnection()) != nullptr)
    {
        pConnection->AddRef();
        pConnection->SetLocalAddress(strLocalAddress.c_str());
        pConnection->SetLocalInterfaceName(wsInterface.c_str());
    }
    if (!pConnection)
        return false;
    pContext->StartTCPConnectionProtocol(this, pConnection, false, strHost.c_str(), "", iTCPPort,
                                         pContext->m_bBlockingRead, m_pLogger, pProvider, m_iOutgoingLinkFormat,
                                         bSecure);
    pContext->AddTransportKind(iFormerKind);
    const bool bStarted = pConnection->Connect(strHost.c_str(), true, iTCPPort, this);
    pConnection->Release();
    return bStarted;
}

int32_t CMessagingProtocolManagement::StartNewConnections(CMessagingConnectionContext* pContext,
                                                          const SMaintenanceMessage& message)
{
    TRACE_FRAME("MPM::SNC");
    if (!pContext || !pContext->m_bOutgoing || IsReleasingResources() || !m_pConnectionsSet)
        return 0;
    INetworkConnectionsProvider* pProvider = pContext->m_pncpProvider;
    int32_t iStarted = 0;
    for (const SNetworkAddressPort& address : message.NetworkAppAddresses)
    {
        std::string strHost;
        int32_t iTCPPort = 0;
        int32_t iUDPPort = 0;
        if (!SplitServerAddress(address.Address, strHost, iTCPPort, iUDPPort) || iTCPPort != 0 ||
            address.PortNumber < 1 || address.PortNumber > 65535)
        {
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Invalid address for new connection",
                            {{u"Address", address.Address}, {u"Port", address.PortNumber}}, pContext);
            continue;
        }
        CMessagingConnectionContext* pExisting = nullptr;
        m_pConnectionsSet->FindContextByTarget(pProvider, pContext->m_wszLocalInterface.c_str(),
                                               pContext->m_szLocalAddress.c_str(), strHost.c_str(), 0,
                                               address.PortNumber, &pExisting);
        if (pExisting)
        {
            pExisting->Release();
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"New connection already open",
                            {{u"Address", address.Address}, {u"Port", address.PortNumber}});
            continue;
        }
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Starting new connection",
                        {{u"Address", address.Address}, {u"Port", address.PortNumber}});
        CMessagingConnectionContext* pNew = new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        if (!pNew)
            continue;
        pNew->AddRef();
        pNew->SetLimits(pContext->GetLimits());
        pNew->StartUDPConnectionProtocol(this, false, strHost.c_str(), "", address.PortNumber, m_pLogger, pProvider,
                                         cfKztBinary);
        pNew->SetLocalPacketAddress(pContext->m_szLocalAddress.c_str(), pContext->m_iLocalPacketPort);
        pNew->m_wszLocalInterface = pContext->m_wszLocalInterface;
        if (pNew->InitializeNewPacketSender(CreatePacketsSender(pProvider, pContext->m_szLocalAddress.c_str())))
        {
            pNew->m_bOutgoing = true;
            pNew->m_iConnectionIndex = message.Index;
            pNew->SetDisconnectionTime(m_iDisconnectionTime.load(), false);
            pNew->SetMonitorIdentification(pContext->GetMonitorIdentification());
            m_pConnectionsSet->AddContext(pNew);
            if (pNew->StartMessagingClientConversation())
                ++iStarted;
        }
        pNew->Release();
    }
    return iStarted;
}

bool CMessagingProtocolManagement::SendDisconnectCommandToDevice(const SMediaStreamKey& key)
{
    TRACE_FRAME("MPM::SDCTD");
    SCaptureDeviceCommand stop;
    stop.Type = 2;
    stop.DeviceID = key.m_iDeviceID;
    stop.MediaType = key.m_iChannelType;
    stop.Index = key.m_iChannelIndex;
    return SendCommandToDevice(stop, nullptr, true);
}
