// Maintenance messages between the server and its peers: how a link is
// identified, made ready, told its tokens and features, and what a peer may
// ask of the server on it.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorHandlersVector.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/RequestsForwardingMap.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "records/MaintenanceMessage.h"

#include <vector>

namespace
{
// Pool allocation code of a binary packet carried inside a message.
constexpr int32_t ALLOCATION_EMBEDDED_PACKET = 60;
// "Find Devices" names longer than this find nothing.
constexpr size_t FIND_DEVICES_MAX_NAME = 256;
} // namespace

// True means that the element could be read as a maintenance message, not that its type was known:
// the handler's own result is dropped.
bool CMessagingProtocolManagement::HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext,
                                                                   CXMLElement* pElement)
{
    TRACE_FRAME("MPM::HMME");
    if (!pContext || !pElement)
        return false;
    SMaintenanceMessage message;
    // Holds the binary part of the message and has to outlive the handler call, since message.Data
    // is only a pointer.
    std::vector<uint8_t> data;
    if (!ReadMessageWithData(pContext, *pElement, message, data))
        return false;
    HandleMaintenanceMessage(pContext, message);
    return true;
}

// Acts on one message from a peer. A known type answers true even when its checks turn the request
// down; false is left for unknown types, a missing context and a server that is shutting down.
bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnectionContext* pContext,
                                                            SMaintenanceMessage& message)
{
    TRACE_FRAME("MPM::HMM");
    const int32_t emtMessageType = message.Type;
    TRACE_WATCH(emtMessageType);
    if (!pContext || IsReleasingResources())
        return false;
    switch (emtMessageType)
    {
    case mntTestMessage:
    {
        // The answer's type falls into the default case when it is received, so two peers cannot
        // keep answering each other.
        SMaintenanceMessage answer;
        answer.Type = mntTestMessageReceived;
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        answer.Write(root);
        pContext->SendXMLMessage(document, 0);
        return true;
    }
    case mntSetUDPPortNumber:
        // The message brings only a port, so the address is taken from the link's reliable side.
        pContext->CopyReliableAddressToPacket();
        pContext->m_iPacketPort = message.PortNumber;
        return true;
    case mntReady:
    {
        // A repeated message changes nothing: the storage flags stay as first reported and the
        // monitor handlers are notified once.
        if (pContext->m_bReadyReceived)
            return true;
        pContext->m_bPeerHasRecordableStorage = message.HasRecordableStorage;
        pContext->m_bPeerHasDownloadsFolder = message.HasDownloadsFolder;
        SendNodeConnectionNotificationToMonitorHandlers(pContext, true);
        pContext->m_bReadyReceived = true;
        CMonitorChannel* pMonitor = TakeMonitorChannel(pContext);
        // Only a link with a monitor channel gets the starting data, and the flag is set before
        // sending so that it goes out once per link. Recorder status is sent first, then the
        // devices, then the device information that was waiting.
        if (pMonitor && !pContext->m_bDataDeliveryEnabled)
        {
            pContext->m_bDataDeliveryEnabled = true;
            SendRecorderStatusToContext(pContext);
            SendDevicesToContext(pContext);
            pContext->SendPendingDeviceInformation();
        }
        ReleaseSticky(&pMonitor);
        return true;
    }
    case mntNodeAttributes:
        pContext->m_wszApplicationName = message.ApplicationName;
        pContext->m_wszVersion = message.Version;
        // m_bServerSide is false on links this server opened itself. Here and below, the transport
        // kind is recorded and the client message sent only for links a peer opened.
        if (pContext->m_bServerSide)
            pContext->AddTransportKind(message.TransportProtocol);
        pContext->SetPeerAttributes(message.ApplicationType, message.Platform,
                                    static_cast<uint32_t>(message.VersionNumber), message.CanUpgradeSoftware,
                                    message.UsesLocalAddresses, message.SplitMessagePackets);
        pContext->ReportConnectionStatus(true);
        pContext->RaiseDisconnectionTime(message.DisconnectionTime);
        if (pContext->m_bServerSide)
            pContext->SendClientMessage();
        // Runs the software upgrade step at most once per link, even if the attributes arrive
        // again, and leaves out links whose protocol is CONNECTION_PROTOCOL_TCP_ANY.
        if (pContext->m_iProtocol != CONNECTION_PROTOCOL_TCP_ANY && !pContext->m_bTokenExchanged)
        {
            pContext->m_bTokenExchanged = true;
            ProcessClientSoftwareUpgrade(pContext);
        }
        return true;
    case mntSetConnectionToken:
        pContext->m_uiRemoteToken = static_cast<uint32_t>(message.ConnectionToken);
        // Only the side that opened the link answers with the token packet, and only if it has
        // m_pdsSender. The remote token is stored first in either case.
        if (!pContext->m_bServerSide && pContext->m_pdsSender)
            pContext->SendConnectionTokenPacket();
        return true;
    case mntUpgradeSoftware:
    case mntSoftwareUpgradeAvailable:
        return true;
    case mntSendFeatures:
        // The ready messages need both the peer's request and a finished upgrade check. If the
        // check is still open, the request is remembered in this flag.
        pContext->m_bFeaturesRequested = true;
        if (pContext->m_bUpgradeChecked)
            SendReadyMessages(pContext);
        return true;
    case mntRequestFileContent:
        HandleFileContentRequest(pContext, message);
        return true;
    case mntFileRequestError:
        return true;
    case mntSetDeviceAccessLevel:
        // A peer may set the access level only for a device its link is validated for; other
        // requests are dropped without an answer.
        if (ValidateContextForDevice(message.DeviceID, pContext))
        {
            CCaptureDeviceChannel* pChannel = nullptr;
            if (m_pDeviceChannels->FindDevice(message.DeviceID, &pChannel))
            {
                pChannel->SetAccessLevel(message.DeviceAccessLevel);
                pChannel->Release();
            }
        }
        return true;
    case mntChangeServerAddress:
        ChangeServerAddress(pContext, message);
        return true;
    case mntDisconnect:
        // Only links this server opened obey the request. A peer that connected by itself can
        // close its own end.
        if (pContext->m_bServerSide)
            return true;
        // The hub's termination handling runs while the link is still up, and the link is closed
        // after it.
        HandleContextTermination(pContext);
        pContext->Disconnect();
        return true;
    case mntNodeLocalAddresses:
        for (const SNetworkAddressPort& address : message.NetworkAppAddresses)
            pContext->AddNetworkAppAddress(address.Address, address.PortNumber);
        return true;
    case mntStartNewConnections:
        StartNewConnections(pContext, message);
        return true;
    case mntEnableMediaMessages:
        pContext->m_bMediaMessagesEnabled = message.Enable;
        return true;
    case mntDeviceAllowedFeatures:
        // Only the device's own link (or a link the server opened) says what
        // the device may do.
        if ((!pContext->m_bServerSide || ValidateContextForDevice(message.DeviceID, pContext)) && m_pDeviceChannels)
        {
            CCaptureDeviceChannel* pChannel = nullptr;
            if (m_pDeviceChannels->FindDevice(message.DeviceID, &pChannel))
            {
                // Features are added to those the channel already has; a shorter list in a later
                // message takes none away.
                for (int32_t iFeature : message.DeviceFeatures)
                    pChannel->AddDeviceFeature(iFeature);
                pChannel->Release();
            }
        }
        return true;
    case mntBinaryPacket:
    {
        SBinaryPacketFields* pPacket = AllocateBinaryPacket(ALLOCATION_EMBEDDED_PACKET);
        if (!pPacket)
            return true;
        // The packet goes back to its pool below unless ProcessContextPacket clears this flag to
        // keep it.
        bool bRelease = true;
        // A message without data skips parsing and counts as error 1. Parsed bytes still belong to
        // the message, so the packet needs its own copy before processing, which may keep it
        // longer. If only that copy fails, the warning shows error 0.
        const int iResult = message.Data && message.DataSize > 0 ? pPacket->ParsePacket(message.Data, message.DataSize) : 1;
        if (iResult == 0 && pPacket->MakeBufferOwned())
            ProcessContextPacket(pContext, pPacket, &bRelease);
        else
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Invalid binary packet in message",
                            {{u"Type", pPacket->m_bptPacketType}, {u"Size", message.DataSize}, {u"Error", iResult}},
                            pContext);
        if (bRelease)
            pPacket->Return();
        return true;
    }
    case mntMediaRecordingStatus:
        pContext->SetEntryList(message.MediaRecorderStatus.Recordings);
        return true;
    case mntPublishFile:
        PublishFile(pContext, message);
        return true;
    case mntFilePublished:
        // Pairs the reply with the forwarded request that is waiting for it.
        if (m_pForwardingMap)
            m_pForwardingMap->CompleteRequest(message);
        return true;
    case mntError:
        LogViewerRecord(m_pLogger, LOG_LEVEL_ERROR, u"Error message received", {{u"Error", message.Error}}, pContext);
        if (m_pMonitorHandlers)
            m_pMonitorHandlers->BroadcastErrorMessage(message.Error);
        return true;
    case mntFindDevices:
        // A name of 256 characters is still searched for; one of 257, or an empty one, is ignored
        // without a reply.
        if (m_pDeviceChannels && !message.Name.empty() && message.Name.size() <= FIND_DEVICES_MAX_NAME)
            m_pDeviceChannels->SearchDevicesForContext(pContext, message.Name);
        return true;
    case mntDeviceUser:
    {
        if (ValidateContextForDevice(message.DeviceID, pContext))
        {
            CCaptureDeviceChannel* pChannel = nullptr;
            if (m_pDeviceChannels->FindDevice(message.DeviceID, &pChannel))
            {
                pChannel->SetUserName(message.Name);
                pChannel->Release();
            }
            return true;
        }
        // The lookup serves only the warning: it separates a device that is online but does not
        // belong to this link from one that is not online at all. The user name is not stored in
        // either case.
        const bool bOnline = m_pDeviceChannels && m_pDeviceChannels->ContainsDevice(message.DeviceID);
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING,
                        bOnline ? u"Invalid context for device user message" : u"No on-line device for device user message",
                        {{u"Device ID", message.DeviceID}, {u"User name", message.Name}});
        return true;
    }
    case mntDeviceImageAddress:
        SetDeviceInterface(message, pContext);
        return true;
    default:
        // 2 "Test Message Received", 7 "Alive" and unknown types.
        return false;
    }
}

// Sends prepared texts as one batch; an empty list or a missing context sends nothing.
void CMessagingProtocolManagement::SendMaintenanceMessage(std::vector<std::string>& messages,
                                                          CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SMM");
    if (pContext && !messages.empty())
        pContext->SendXMLTextMessages(messages, 4);
}
