/*
 * Turns what the hub passes to an in-process handler into calls of narrower virtual operations, so
 * a derived handler overrides only those it wants. A monitor message is routed by its type, a
 * packet by its packet type, and a bare text becomes a text message. In the other direction, a
 * device command goes out through the hub reference the handler holds, stamped with the handler's
 * id. Both the hub and the id must therefore be set before commands are sent.
 */
#include "messaging/handlers/MonitorHandler.h"

#include "documents/XMLDocument.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"

#include <string>

namespace
{
// Packet types the routed-record operation tells apart.
constexpr uint32_t PACKET_TYPE_DEVICE_CHANNEL_VALUES = 34;
constexpr uint32_t PACKET_TYPE_ROUTED_DEVICE_PACKET = 66;

// The fence list a "Device Geo-fences" message carries as attached XML text.
void ReadAttachedFences(const SMonitorMessage& message, FencesList& fences)
{
    TRACE_FRAME("::RAF");
    // On this and the next early return the list stays as the caller passed it, which is empty
    // when the dispatcher calls.
    if (!message.Data || message.DataSize <= 0)
        return;
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(reinterpret_cast<const char*>(message.Data), message.DataSize);
    WideString wsName;
    // The name is read only from a valid root and compared whole, prefix included, so a root named
    // plain "Fences" is turned away.
    if (!root.IsValid() || !root.GetName(wsName) || wsName != u"kzt:Fences")
        return;
    SyncFencesList(fences, root, false);
}
} // namespace

CMonitorBehaviorBase::~CMonitorBehaviorBase()
{
    // Derived members are already gone here, so a handler whose own teardown needs the hub must
    // use it in its own destructor.
    ReleaseProtocolManagement();
}

void CMonitorBehaviorBase::SetProtocolManagement(IMessagingHub* pHub)
{
    TRACE_FRAME("MBB::SPM");
    AssignSticky(&m_pProtocolManagement, pHub);
}

void CMonitorBehaviorBase::ReleaseProtocolManagement()
{
    TRACE_FRAME("MBB::RPM");
    AssignSticky(&m_pProtocolManagement, nullptr);
}

bool CMonitorBehaviorBase::SendDeviceCommand(SCaptureDeviceCommand& command, bool bSendWithFlags4)
{
    TRACE_FRAME("MBB::SDC");
    // Clearing first drops ids left by an earlier use: a chain of 7, 3 sent by handler 5 becomes
    // just 5. The caller's command is changed even when the result is false.
    command.MonitorsChain.clear();
    command.PushMonitorToChain(m_iHandlerID);
    IMessagingHub* pHub = m_pProtocolManagement;
    return pHub && pHub->SendCommandToDeviceAsMonitor(command, bSendWithFlags4);
}

void CMonitorBehaviorBase::ForwardWithoutContext(const WideString& wsText)
{
    TRACE_FRAME("MBB::FWC");
    // Goes through the virtual operation, so one override receives these texts too, with device id
    // 0.
    HandleTextMessage(0, wsText);
}

void CMonitorBehaviorBase::HandleRecordByKind(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2)
{
    TRACE_FRAME("MBB::HRBK");
    if (packet.m_bptPacketType == PACKET_TYPE_DEVICE_CHANNEL_VALUES)
        HandleDeviceChannelValues(packet, iValue1, iValue2);
    else if (packet.m_bptPacketType == PACKET_TYPE_ROUTED_DEVICE_PACKET)
        HandleRoutedDevicePacket(packet, iValue1, iValue2);
}

void CMonitorBehaviorBase::DispatchMonitorMessage(SMonitorMessage& message)
{
    TRACE_FRAME("MBB::DMM");
    TRACE_WATCH(message.Type);
    switch (message.Type)
    {
    case mmtDeviceDisconnection:
        HandleDeviceDisconnected(message.DeviceID);
        break;
    case mmtDeviceTextMessage:
    case mmtMonitorTextMessage:
        HandleTextMessage(message.DeviceID, message.Text);
        break;
    case mmtMediaFilesList:
        HandleMediaFilesList(message);
        break;
    case mmtPlaybackInitialization:
        HandlePlaybackInitialization(message);
        break;
    case mmtNodeConnection:
        HandleNodeConnected(message);
        break;
    case mmtNodeDisconnection:
        HandleNodeDisconnected(message);
        break;
    case mmtDiagnosticInformation:
        HandleDiagnosticInformation(message.DeviceID, message.Value, message.Data, message.DataSize);
        break;
    case mmtWebContent:
        // The pointer decides, not the size: attached data of size 0 still goes out as bytes, and
        // the text is ignored.
        if (message.Data)
        {
            HandleWebContent(message.ReceiveToken, message.Data, message.DataSize);
        }
        else
        {
            // No bytes attached: the content travelled as the message's text.
            std::string content;
            // The converted bytes live only until the end of this block, so a handler that needs
            // them after its call returns must copy them.
            Utf16ToUtf8String(message.Text, content);
            HandleWebContent(message.ReceiveToken, reinterpret_cast<const uint8_t*>(content.data()),
                             static_cast<int32_t>(content.size()));
        }
        break;
    case mmtDynamicInputPortDefinition:
        HandleDynamicInputPortDefinition(message.DeviceID, message.Name, message.Value, message.DefaultValue);
        break;
    case mmtDynamicInputPortRemoved:
        HandleDynamicInputPortRemoved(message.DeviceID, message.Name);
        break;
    case mmtCallResponse:
        HandleCallResponse(message.DeviceID, message.Enable);
        break;
    case mmtNewMediaSection:
        HandleNewMediaSection(message);
        break;
    case mmtMediaSectionNotFound:
        HandleMediaSectionNotFound(message);
        break;
    case mmtAbstractPlaybackNotFound:
        HandleAbstractPlaybackNotFound(message);
        break;
    case mmtDeviceGeofences:
    {
        FencesList fences;
        ReadAttachedFences(message, fences);
        // Called even when nothing could be read, so an empty list may mean either no fences or an
        // unreadable attachment.
        HandleDeviceGeofences(message.DeviceID, fences);
        break;
    }
    case mmtDeviceStorageConditions:
        HandleDeviceStorageConditions(message);
        break;
    case mmtDeviceRoutingStatistics:
        HandleDeviceRoutingStatistics(message);
        break;
    case mmtClientConnected:
    case mmtClientDisconnected:
    case mmtClientData:
        // Three types share this operation; the handler tells them apart by the message's own
        // type.
        HandleClientMessage(message);
        break;
    case mmtControlConnected:
    case mmtControlDisconnected:
    case mmtControlData:
        HandleControlMessage(message);
        break;
    case mmtSelfImageUpdate:
        HandleSelfImageUpdate(message);
        break;
    // Other types are dropped silently; a new message type reaches handlers only once it has a
    // case here.
    default:
        break;
    }
}
