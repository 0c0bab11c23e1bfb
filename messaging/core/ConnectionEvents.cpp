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
#include "messaging/core/ViewerSupport.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"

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

bool CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext*, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::CnPrs");
    return false;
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
