// Device packets relayed between devices, monitors and local handlers: to
// the registered monitor handlers, to the viewers related to the device, along
// a route of monitor ids, and to a device's handler or link. A packet handed
// on carries one pending transport per send and returns to the pool when the
// last one completes.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannelsMap.h"
#include "live/MonitorHandlersVector.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubCollections.h"

namespace
{
// Charging states of the status extension.
constexpr int32_t CHARGING_NOT = 1;
constexpr int32_t CHARGING_YES = 2;
constexpr int32_t CHARGING_FULL = 3;
// These bits are tested one by one against m_uiFlags in HandleDeviceStatusValue, so they can be
// combined: 0x0C carries a partial power value and also means charging.
constexpr uint32_t STATUS_FLAG_PARTIAL_POWER = 0x04;
constexpr uint32_t STATUS_FLAG_CHARGING = 0x08;
constexpr uint32_t STATUS_FLAG_CHARGED = 0x10;
// The completion code of a device-addressed packet that found no way there.
constexpr int DEVICE_UNREACHABLE = -1;

// Completes the packet iCount times, as if that many sends had ended.
void CompleteTimes(SBinaryPacketFields* pPacket, int32_t iCount)
{
    // A count of zero or less completes nothing. Together with the sends that really started,
    // iCount must not exceed the pending transports, because the packet may return to the pool on
    // the last completion and must not be touched after it.
    for (int32_t i = 0; i < iCount; ++i)
        pPacket->HandleData(pPacket->m_pPacketBuffer, 0, 0);
}

// The hops after the first, copied out: the route values live in the packet
// that is rebuilt for the next hop. Returns how many there are.
int32_t CopyRouteAfterFirstHop(const uint32_t* puiRoute, int32_t iCount, uint32_t (&auiRest)[MAX_PACKET_ROUTE_HOPS])
{
    TRACE_FRAME("MPM::CRAFH");
    // The bound keeps the copy inside auiRest. A route of four hops gives iRest = 3 and copies the
    // entries 1 to 3. Callers deal with a single hop before they get here, so there is at least
    // one hop to copy.
    const int32_t iRest = std::min(iCount - 1, MAX_PACKET_ROUTE_HOPS);
    for (int32_t i = 0; i < iRest; ++i)
        auiRest[i] = puiRoute[i + 1];
    return iRest;
}
} // namespace

// Gives one packet to all monitor channels by counting one pending transport for each channel and
// then completing the uses that started no send. Each path returns true, even for a null packet or
// when no channel exists, so the result does not tell whether a monitor was reached.
bool CMessagingProtocolManagement::DistributeDevicePacketToRelatedMonitors(int32_t iDeviceID,
                                                                           SBinaryPacketFields* pPacket,
                                                                           int32_t iPermissionKind, bool bCopy)
{
    TRACE_FRAME("MPM::DDPTRM");
    if (!pPacket)
        return true;
    const int32_t iChannels = m_pMonitorChannels ? m_pMonitorChannels->GetCount() : 0;
    if (iChannels <= 0)
    {
        // With no channel to send to, the packet still goes through one normal completion, so it
        // ends the same way as a packet that was sent.
        pPacket->m_iPendingTransports.store(1, std::memory_order_release);
        CompleteTimes(pPacket, 1);
        return true;
    }
    // The pointer stays null when the device is unknown. The packet is still offered to the
    // channels then, with a null device.
    CCaptureDeviceChannel* pDevice = nullptr;
    if (m_pDeviceChannels)
        m_pDeviceChannels->FindDevice(iDeviceID, &pDevice);
    // This has to come before the sends start, because they use the packet's buffer and can end
    // after this method has returned.
    if (bCopy)
        pPacket->MakeBufferOwned();
    // Every use is counted before the first send starts, so an early
    // completion cannot return the packet while sends are still starting.
    pPacket->m_iPendingTransports.store(iChannels, std::memory_order_release);
    pPacket->m_bSending.store(true, std::memory_order_release);
    int32_t iStarted = 0;
    // Without a packet buffer nothing is sent and iStarted stays 0, so all counted uses are given
    // back below.
    if (pPacket->m_pPacketBuffer)
        iStarted = m_pMonitorChannels->SendDataPacketToMonitors(pPacket, pDevice, iPermissionKind);
    if (pDevice)
        pDevice->Release();
    // With five channels and three started sends, the count starts at 5, two completions are made
    // here and the other three come from the sends. This is the last access to the packet, since
    // it may be back in the pool afterwards.
    CompleteTimes(pPacket, iChannels - iStarted);
    return true;
}

// The local handlers are served from the plain values before the packet is distributed, so they
// get the value even when pPacket is null. Distribution comes last because the packet may be gone
// once it returns.
bool CMessagingProtocolManagement::HandleDeviceValue(int32_t iDeviceID, int32_t iValue, SBinaryPacketFields* pPacket,
                                                     bool bCopy)
{
    TRACE_FRAME("MPM::HDV");
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastPacketType23(iDeviceID, iValue);
    return DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, 23, bCopy);
}

bool CMessagingProtocolManagement::HandleDeviceNotice(int32_t iDeviceID, SBinaryPacketFields* pPacket, bool bCopy)
{
    TRACE_FRAME("MPM::HDN");
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastPacketType43(iDeviceID);
    return DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, 23, bCopy);
}

// A null packet is refused here, because the device id and the value for the local handlers are
// read from the packet itself. Both are read before distribution can complete the packet.
bool CMessagingProtocolManagement::HandleDeviceByteValue(SBinaryPacketFields* pPacket, bool bCopy)
{
    TRACE_FRAME("MPM::HDBV");
    if (!pPacket)
        return false;
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastPacketType24(pPacket->m_iDeviceID, pPacket->m_byValue);
    return DistributeDevicePacketToRelatedMonitors(pPacket->m_iDeviceID, pPacket, 24, bCopy);
}

// Works in three steps: the local handlers get the value, the device's stored status extension is
// updated if the device is known, and the packet goes to the monitors. An unknown device skips
// only the middle step.
bool CMessagingProtocolManagement::HandleDeviceStatusValue(const SDeviceStatusValue& value,
                                                           SBinaryPacketFields* pPacket, bool bCopy)
{
    TRACE_FRAME("MPM::HDSV");
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastDeviceStatusValue(value);
    CCaptureDeviceChannel* pChannel = nullptr;
    // A successful lookup hands back a reference, which is released once the extension has been
    // changed.
    if (m_pDeviceChannels && m_pDeviceChannels->FindDevice(value.m_iDeviceID, &pChannel))
    {
        pChannel->ModifyStatusExtension(
            [&](CCaptureDeviceStatusExtension& extension)
            {
                // Without the flag, the partial power stored earlier stays as it is. The charging
                // state below is rewritten by each report.
                if (value.m_uiFlags & STATUS_FLAG_PARTIAL_POWER)
                    extension.SetPartialPower(value.m_dValue2);
                // The charged bit is tested first and wins over the charging bit: flags 0x18 give
                // CHARGING_FULL, 0x08 gives CHARGING_YES and 0x04 gives CHARGING_NOT.
                extension.SetChargingState((value.m_uiFlags & STATUS_FLAG_CHARGED)    ? CHARGING_FULL
                                           : (value.m_uiFlags & STATUS_FLAG_CHARGING) ? CHARGING_YES
                                                                                      : CHARGING_NOT);
            });
        pChannel->Release();
    }
    return DistributeDevicePacketToRelatedMonitors(value.m_iDeviceID, pPacket, 26, bCopy);
}

// A failed send is also reported to the device handlers, so callers that ignore the result do not
// lose the failure. Null arguments return false without that report.
bool CMessagingProtocolManagement::SendPacketToMonitorChannel(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::SPTMC");
    if (!pChannel || !pPacket)
        return false;
    const bool bSent = pChannel->SendDataPacketToMonitor(pPacket);
    if (!bSent && m_pDeviceHandlers)
        m_pDeviceHandlers->HandlePacketSendFailure();
    return bSent;
}

// Takes the first hop off the packet's route and passes the packet on with the rest. For the route
// 7, 12, 3 it looks up monitor channel 7 and sends the packet with 12, 3; a packet arriving with
// only 3 goes to the local handler at position 3. The caller must set *pbRelease beforehand, since
// it is changed only when the packet is handed to a send.
bool CMessagingProtocolManagement::SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, bool* pbRelease)
{
    TRACE_FRAME("MPM::SDPTM");
    if (!pPacket)
        return false;
    if (pPacket->m_Route.GetCount() <= 0)
    {
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Empty monitors list for device binary packet.");
        return false;
    }
    const int32_t iFirst = static_cast<int32_t>(pPacket->m_Route[0]);
    SPacketRoute rest;
    // The remaining hops are gathered in a separate object because the source values belong to the
    // very route that is replaced next. A route of one hop gives an empty rest.
    rest.Assign(pPacket->m_Route.GetValues() + 1, pPacket->m_Route.GetCount() - 1);
    // From here on the packet carries the shortened route, also when a later step returns false.
    pPacket->m_Route = rest;
    if (rest.GetCount() == 0)
    {
        // The last hop names a local monitor handler by its position.
        if (m_pMonitorHandlers)
            m_pMonitorHandlers->SendBinaryPacketToHandler(*pPacket, 0, 0, iFirst);
        return true;
    }
    CMonitorChannel* pChannel = nullptr;
    if (!m_pMonitorChannels || !m_pMonitorChannels->FindMonitorChannel(iFirst, &pChannel))
    {
        if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Failed to find monitor channel for device binary packet to monitor.");
            AppendParameterElementInt(message, u"Type", static_cast<int32_t>(pPacket->m_bptPacketType));
            AppendParameterElementInt(message, u"Monitor-ID", iFirst);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    bool bSent = false;
    // The packet is built after the route was shortened, so that it is made from the hops still
    // ahead and not from the one being used now.
    if (!pPacket->CreatePacketFromInfo())
    {
        if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Failed to create device packet for monitor.");
            AppendParameterElementInt(message, u"Type", static_cast<int32_t>(pPacket->m_bptPacketType));
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
    }
    else
    {
        // The sending state, the pending count and *pbRelease are all set before the send, because
        // the transport may complete the packet before the call returns.
        pPacket->m_bSending.store(true, std::memory_order_release);
        pPacket->m_iPendingTransports.store(1, std::memory_order_release);
        pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
        if (pbRelease)
            *pbRelease = false;
        // A failure here returns false with *pbRelease already cleared. The caller must therefore
        // go by that flag, not by the result, when deciding whether to release the packet.
        bSent = SendPacketToMonitorChannel(pChannel, pPacket);
    }
    pChannel->Release();
    return bSent;
}

// Ends the packet at a server-side device or sends it over the device's link, with one pending
// transport in both cases. True means that the packet was taken over, not that it arrived: an
// unreachable device shows up only as the code given to the packet's completion.
bool CMessagingProtocolManagement::SendPacketToDevice(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::SPTD");
    if (!pPacket)
        return false;
    pPacket->m_iPendingTransports.store(1, std::memory_order_release);
    pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
    const int32_t iDeviceID = pPacket->m_iDeviceID;
    // Server-side devices take packets through their command handler with
    // their own change; this build has no binary packet operation for them,
    // so the packet ends there.
    if (m_pDeviceHandlers && m_pDeviceHandlers->ContainsDevice(iDeviceID))
    {
        // This uses up the one pending transport, with the payload and code 0, so the packet ends
        // as a successful send would.
        pPacket->HandleData(pPacket->m_pPayloadPtr, pPacket->m_iPayloadLength, 0);
        return true;
    }
    // A packet already marked complete is not built again. When building fails, no completion has
    // run and the caller still has the packet to deal with.
    if (!pPacket->m_bComplete && !pPacket->CreatePacketFromInfo())
        return false;
    SendPacketOnDeviceLink(iDeviceID, pPacket);
    return true;
}

// Sends the packet over the connection the device channel picks, or completes it with
// DEVICE_UNREACHABLE when the device or a connection is missing. Callers must have set the pending
// count to one, and must leave the packet alone afterwards.
void CMessagingProtocolManagement::SendPacketOnDeviceLink(int32_t iDeviceID, SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::SPODL");
    CCaptureDeviceChannel* pChannel = nullptr;
    CMessagingConnectionContext* pLink = nullptr;
    if (m_pDeviceChannels && m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
        pChannel->GetMostAvailableConnection(&pLink);
    bool bHanded = false;
    // The packet is passed twice, as the data to send and as the handler that is told when the
    // send ends.
    if (pLink)
        bHanded = pLink->SendPacketWithHandler(pPacket, pPacket, true);
    else
        pPacket->HandleData(pPacket->m_pPacketBuffer, 0, DEVICE_UNREACHABLE);
    // A failed send already completed the packet through its handler.
    (void)bHanded;
    // Either pointer can still be null here, when no device or no connection was found.
    ReleaseSticky(&pLink);
    ReleaseSticky(&pChannel);
}

// Differs from SendPacketToDevice in that the packet buffer must already exist, as nothing is
// built here, and in that the device id comes from info and not from the packet.
bool CMessagingProtocolManagement::RouteDevicePortPacket(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::RDPP");
    if (!pPacket)
        return false;
    pPacket->m_iPendingTransports.store(1, std::memory_order_release);
    pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
    if (!pPacket->m_pPacketBuffer)
        return false;
    if (m_pDeviceHandlers && m_pDeviceHandlers->ContainsDevice(info.m_iDeviceID))
    {
        // Server-side devices take output media with their own change.
        pPacket->HandleData(pPacket->m_pPacketBuffer, pPacket->m_iPacketLength, 0);
        return true;
    }
    SendPacketOnDeviceLink(info.m_iDeviceID, pPacket);
    return true;
}

// Relays a playback record one hop along its route. With one hop left, the record goes straight
// from info to the local handler and the packet is not used; otherwise the packet is filled with
// the shortened route and sent to the next monitor. *pbNotConsumed starts as true and turns false
// only when the packet is handed to a send, so it tells the caller who has the packet.
bool CMessagingProtocolManagement::SendPlaybackPacket(const SPlaybackPacketInfo& info, SBinaryPacketFields* pPacket,
                                                      bool* pbNotConsumed)
{
    TRACE_FRAME("MPM::SPP");
    if (pbNotConsumed)
        *pbNotConsumed = true;
    if (info.m_iRouteCount <= 0 || !info.m_puiRoute || !pPacket)
        return false;
    const int32_t iFirst = static_cast<int32_t>(info.m_puiRoute[0]);
    if (info.m_iRouteCount == 1)
        return m_pMonitorHandlers && m_pMonitorHandlers->SendRoutedRecordToHandler(info, iFirst);
    CMonitorChannel* pChannel = nullptr;
    if (!m_pMonitorChannels || !m_pMonitorChannels->FindMonitorChannel(iFirst, &pChannel))
        return false;
    CMessagingConnectionContext* pLink = nullptr;
    // The connection is needed only to choose the payload layout below; the send itself goes
    // through the channel.
    if (!pChannel->GetConnection(&pLink))
    {
        pChannel->Release();
        return false;
    }
    // The caller's info is constant, so a copy gets the new route. Its route pointer refers to a
    // local array and is valid only until this method returns.
    SPlaybackPacketInfo next = info;
    uint32_t auiRoute[MAX_PACKET_ROUTE_HOPS];
    next.m_iRouteCount = CopyRouteAfterFirstHop(info.m_puiRoute, info.m_iRouteCount, auiRoute);
    next.m_puiRoute = auiRoute;
    // The layout depends on the link, so it is set before the packet is filled from the info.
    pPacket->m_bPayloadInPacket = pLink->IsProviderBit4Clear();
    bool bSent = false;
    if (pPacket->SetFromPlaybackPacketInfo(next))
    {
        pPacket->m_iPendingTransports.store(1, std::memory_order_release);
        pPacket->m_bSending.store(true, std::memory_order_release);
        pPacket->m_bCompletionAfterTransport = true;
        pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
        if (pbNotConsumed)
            *pbNotConsumed = false;
        // The result is not used: the packet now belongs to the send, and
        // SendPacketToMonitorChannel reports a failure itself. True from this method means handed
        // over, not delivered.
        SendPacketToMonitorChannel(pChannel, pPacket);
        bSent = true;
    }
    pLink->Release();
    pChannel->Release();
    return bSent;
}

// Follows the same hop and ownership rules as SendPlaybackPacket, but needs no connection lookup,
// because no payload layout is chosen for a list.
bool CMessagingProtocolManagement::SendPlaybackList(const SPlaybackListInfo& info, SBinaryPacketFields* pPacket,
                                                    bool* pbNotConsumed)
{
    TRACE_FRAME("MPM::SPL");
    if (pbNotConsumed)
        *pbNotConsumed = true;
    if (info.m_iRouteCount <= 0 || !info.m_puiRoute || !pPacket)
        return false;
    const int32_t iFirst = static_cast<int32_t>(info.m_puiRoute[0]);
    if (info.m_iRouteCount == 1)
        return m_pMonitorHandlers && m_pMonitorHandlers->SendRoutedPacketType32ToHandler(info, iFirst);
    CMonitorChannel* pChannel = nullptr;
    if (!m_pMonitorChannels || !m_pMonitorChannels->FindMonitorChannel(iFirst, &pChannel))
        return false;
    SPlaybackListInfo next = info;
    uint32_t auiRoute[MAX_PACKET_ROUTE_HOPS];
    next.m_iRouteCount = CopyRouteAfterFirstHop(info.m_puiRoute, info.m_iRouteCount, auiRoute);
    next.m_puiRoute = auiRoute;
    bool bSent = false;
    // If the packet cannot be filled, no state has been changed for sending and *pbNotConsumed is
    // still true, so the packet stays with the caller.
    if (pPacket->SetFromPlaybackListInfo(next))
    {
        pPacket->m_iPendingTransports.store(1, std::memory_order_release);
        pPacket->m_bSending.store(true, std::memory_order_release);
        pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
        if (pbNotConsumed)
            *pbNotConsumed = false;
        SendPacketToMonitorChannel(pChannel, pPacket);
        bSent = true;
    }
    pChannel->Release();
    return bSent;
}

// Looks only at the first hop and says nothing about the monitors behind it. A route of one entry
// names a local handler, as in SendPlaybackPacket, so there is no channel that could be busy and
// the answer is true.
bool CMessagingProtocolManagement::IsMonitorAvailableForPlayback(const int32_t* piRoute, int32_t iCount)
{
    TRACE_FRAME("MPM::IMAFP");
    if (iCount <= 0 || !piRoute)
        return false;
    if (iCount == 1)
        return true;
    CMonitorChannel* pChannel = nullptr;
    if (!m_pMonitorChannels || !m_pMonitorChannels->FindMonitorChannel(piRoute[0], &pChannel))
        return false;
    const bool bReady = pChannel->IsReadyForFurtherData();
    pChannel->Release();
    return bReady;
}
