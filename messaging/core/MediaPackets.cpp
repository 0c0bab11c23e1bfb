// Media packets of devices to their streams and viewers, and resends of
// missing packets.
//
// One pooled packet serves every viewer of its stream: its pending count is
// the number of viewers it is handed to, and each viewer's transport (or the
// drop of a viewer that cannot take it) completes it once. The fan-out runs
// on the polling thread that read the packet; the stream's lock is not held
// while viewers are sent to.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannelsMap.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "net/ReliableConnection.h"

#include <vector>

namespace
{
// Where this thread's next fan-out starts, so that threads fanning out
// packets of different devices to the same viewers at once do not queue
// behind each other on link after link.
thread_local size_t t_uiFanOutStart = 0;

// Completes the packet iCount times, as if that many sends had ended.
void CompletePacketTimes(SBinaryPacketFields* pPacket, int32_t iCount)
{
    for (int32_t i = 0; i < iCount; ++i)
        pPacket->HandleData(pPacket->m_pPacketBuffer, pPacket->m_iPacketLength, 0);
}

// The viewers this thread fanned out to last in its current step (one read
// of a device's link), each channel and its link with a reference: the
// step's further packets to the same viewers skip the map and the channels'
// locks. Kept only while the step's gathered sends are open, and released
// when they end, so a viewer that leaves is never held longer than a step.
struct SFanOutViewers
{
    bool m_bKept = false;  // released by the step's end
    bool m_bInUse = false; // a fan-out walks it; a nested one looks up its own
    std::vector<int32_t> m_IDs;
    std::vector<CMonitorChannel*> m_Channels;
    std::vector<CMessagingConnectionContext*> m_Links;

    void Clear()
    {
        for (CMonitorChannel* pChannel : m_Channels)
            if (pChannel)
                pChannel->Release();
        for (CMessagingConnectionContext* pLink : m_Links)
            if (pLink)
                pLink->Release();
        m_IDs.clear();
        m_Channels.clear();
        m_Links.clear();
    }
    // The channels of these viewers, all under one hold of the map's lock,
    // and each one's link.
    void LookUp(CMonitorChannelsMap* pMap, std::vector<int32_t>&& ids)
    {
        Clear();
        m_IDs = std::move(ids);
        if (pMap)
            pMap->FindMonitorChannels(m_IDs.data(), static_cast<int32_t>(m_IDs.size()), m_Channels);
        else
            m_Channels.assign(m_IDs.size(), nullptr);
        m_Links.assign(m_Channels.size(), nullptr);
        for (size_t i = 0; i < m_Channels.size(); ++i)
            if (m_Channels[i])
                m_Channels[i]->GetConnection(&m_Links[i]);
    }
    static void EndStep(void* pParameter)
    {
        auto* pViewers = static_cast<SFanOutViewers*>(pParameter);
        pViewers->Clear();
        pViewers->m_bKept = false;
    }
};
thread_local SFanOutViewers t_FanOutViewers;
} // namespace

bool CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnectionContext* pContext,
                                                           SBinaryPacketFields* pPacket, bool* pbRelease)
{
    TRACE_FRAME("MPM::HBMP");
    if (!pContext || !pPacket || !pbRelease || IsReleasingResources())
        return false;
    const int32_t iDeviceID = static_cast<int32_t>(pPacket->m_iDeviceID);
    TRACE_WATCH(iDeviceID);

    // Only a link of the device itself may feed its streams; server-side
    // devices feed theirs through their own entries.
    CCaptureDeviceChannel* pChannel = nullptr;
    bool bOwnLink = false;
    if (!(m_pDeviceHandlers && m_pDeviceHandlers->ContainsDevice(iDeviceID)) && m_pDeviceChannels &&
        m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
        bOwnLink = pChannel->FindConnection(pContext);
    if (!bOwnLink)
    {
        if (pChannel)
            pChannel->Release();
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Invalid channel for media packet",
                        {{u"Device ID", iDeviceID}}, pContext);
        return false;
    }
    SMediaPacketInfo info;
    if (!pPacket->GetMediaPacketInfo(info))
    {
        pChannel->Release();
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Invalid media packet",
                        {{u"Device ID", iDeviceID}, {u"Packet-Type", static_cast<int64_t>(pPacket->m_bptPacketType)}});
        return false;
    }
    pChannel->CheckDeviceTimestamp(info.m_ullTime);
    pChannel->Release();

    CMediaStream* pStream = nullptr;
    if (!m_pMediaStreams ||
        !m_pMediaStreams->GetMediaStream(MediaStreamKeyOf(info.m_iDeviceID, info.m_iChannelType, info.m_iChannelIndex),
                                         &pStream))
    {
        // A device streaming a channel nobody started sends packet after
        // packet of it: one line per link every 10 s, with the count.
        int32_t iUnlogged = 0;
        if (pContext->NoteMissingMediaStream(&iUnlogged))
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"No media stream for packet",
                            {{u"Device ID", iDeviceID}, {u"Earlier Packets", iUnlogged}}, pContext);
        return false;
    }

    // The hub keeps the packet from here on. It is marked as being sent and
    // kept before the stream may put it in the reserved map, so that the
    // pool cannot reclaim it while its viewers are still being served.
    *pbRelease = false;
    pPacket->MakeBufferOwned();
    pPacket->GetMediaPacketInfo(info);
    pPacket->m_bSending.store(true, std::memory_order_release);
    pPacket->m_uiPoolStatus.store(bpsSendResend, std::memory_order_release);
    const bool bKept = pStream->Update(info, pPacket, pContext);
    if (!bKept)
    {
        CMutualExclusionLock lock(pPacket->m_mxRecord);
        pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_release);
    }

    std::vector<SMediaStreamTarget> targets;
    pStream->GetStreamTargets(targets);
    pStream->Release();
    int32_t iLocal = 0;
    int32_t iMonitors = 0;
    int32_t iGuests = 0;
    CMediaStream::CountTargetKinds(targets, &iLocal, &iMonitors, &iGuests);
    if (iMonitors > 0)
        DistributeMediaToMonitorChannels(info, pPacket, targets.data(), iMonitors);
    else
    {
        pPacket->m_iPendingTransports.store(1, std::memory_order_release);
        CompletePacketTimes(pPacket, 1);
    }
    return true;
}

bool CMessagingProtocolManagement::DistributeMediaToMonitorChannels(const SMediaPacketInfo& info,
                                                                    SBinaryPacketFields* pPacket,
                                                                    const SMediaStreamTarget* pTargets,
                                                                    int32_t iCount)
{
    TRACE_FRAME("MPM::DMTMC");
    TRACE_WATCH(iCount);
    if (IsReleasingResources() || !pPacket)
        return false;
    // A server-side device's packet has no wire form yet.
    if (!pPacket->m_bComplete)
        pPacket->SetFromMediaPacketInfo(info);
    pPacket->m_iPendingTransports.store(iCount, std::memory_order_release);
    pPacket->m_bSending.store(true, std::memory_order_release);
    if (!pPacket->m_pPacketBuffer || pPacket->m_iPacketLength <= 0)
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Missing packet data", {{u"Device ID", info.m_iDeviceID}});
        CompletePacketTimes(pPacket, iCount);
        return false;
    }
    // The targets list holds the other kinds too; only monitor channels are
    // sent to here, at most iCount of them, all looked up under one hold of
    // the map's lock.
    std::vector<int32_t> ids;
    ids.reserve(static_cast<size_t>(iCount));
    for (int32_t i = 0; pTargets && static_cast<int32_t>(ids.size()) < iCount; ++i)
    {
        // Sorted by kind: past the monitors nothing more is theirs.
        if (pTargets[i].m_iKind > MEDIA_TARGET_MONITOR)
            break;
        if (pTargets[i].m_iKind == MEDIA_TARGET_MONITOR)
            ids.push_back(pTargets[i].m_iID);
    }
    const int32_t iHanded = static_cast<int32_t>(ids.size());
    // Within one step (a gathered-sends scope) the same viewers are looked up
    // once and kept to its end; outside one, or while a fan-out walks the
    // kept ones, they are looked up for this packet alone.
    SFanOutViewers& kept = t_FanOutViewers;
    const bool bKeep = !kept.m_bInUse && (kept.m_bKept || CGatheredSends::CallAtEnd(&SFanOutViewers::EndStep, &kept));
    SFanOutViewers once;
    SFanOutViewers& viewers = bKeep ? kept : once;
    if (bKeep)
        kept.m_bKept = true;
    if (!bKeep || kept.m_IDs != ids)
        viewers.LookUp(m_pMonitorChannels, std::move(ids));
    viewers.m_bInUse = true;
    FanOutToKeptViewers(info, pPacket, viewers.m_IDs.data(), viewers.m_Channels.data(), viewers.m_Links.data(),
                        iHanded);
    viewers.m_bInUse = false;
    once.Clear();
    // Fewer monitor targets than counted: the rest completes now, so the
    // pending count reaches 0 exactly when the real sends are done.
    if (iHanded < iCount)
        CompletePacketTimes(pPacket, iCount - iHanded);
    return true;
}

void CMessagingProtocolManagement::FanOutToKeptViewers(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                                                       const int32_t* piIDs, CMonitorChannel* const* ppChannels,
                                                       CMessagingConnectionContext* const* ppLinks, int32_t iCount)
{
    TRACE_FRAME("MPM::FOTKV");
    const size_t uiStart = iCount > 0 ? t_uiFanOutStart++ % static_cast<size_t>(iCount) : 0;
    for (int32_t i = 0; i < iCount; ++i)
    {
        const size_t uiAt = (uiStart + static_cast<size_t>(i)) % static_cast<size_t>(iCount);
        if (CMonitorChannel* pChannel = ppChannels[uiAt])
        {
            if (!pChannel->SendDataPacketOnLink(ppLinks[uiAt], pPacket) && m_pDeviceHandlers)
                m_pDeviceHandlers->HandlePacketSendFailure();
        }
        else
        {
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Missing monitor channel",
                            {{u"Monitor-ID", piIDs[uiAt]}, {u"Device ID", info.m_iDeviceID}});
            CompletePacketTimes(pPacket, 1);
        }
    }
}

bool CMessagingProtocolManagement::DistributeReceivedDeviceMedia(const SMediaPacketInfo& info,
                                                                 SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::DRDM");
    if (IsReleasingResources() || !pPacket || !m_pMediaStreams)
        return false;
    CMediaStream* pStream = nullptr;
    if (!m_pMediaStreams->GetMediaStream(MediaStreamKeyOf(info.m_iDeviceID, info.m_iChannelType, info.m_iChannelIndex),
                                         &pStream))
        return false;
    pPacket->m_bPayloadInPacket = true;
    // The stream keeps packets by their wire fields: a server-side device's
    // packet gets them before the stream sees it.
    if (!pPacket->m_bComplete && !pPacket->SetFromMediaPacketInfo(info))
    {
        pStream->Release();
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Missing packet data", {{u"Device ID", info.m_iDeviceID}});
        return false;
    }
    std::vector<SMediaStreamTarget> targets;
    pStream->GetStreamTargets(targets);
    int32_t iLocal = 0;
    int32_t iMonitors = 0;
    int32_t iGuests = 0;
    CMediaStream::CountTargetKinds(targets, &iLocal, &iMonitors, &iGuests);
    bool bKept = false;
    if (iMonitors > 0 || iGuests > 0)
    {
        pPacket->m_bSending.store(true, std::memory_order_release);
        pPacket->m_uiPoolStatus.store(bpsSendResend, std::memory_order_release);
        bKept = pStream->Update(info, pPacket, nullptr);
    }
    if (!bKept)
    {
        CMutualExclusionLock lock(pPacket->m_mxRecord);
        pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_release);
    }
    if (iGuests > 0)
        DistributeGuestDataMessage(info, pStream, targets);
    pStream->Release();
    if (iMonitors > 0)
        return DistributeMediaToMonitorChannels(info, pPacket, targets.data(), iMonitors);
    pPacket->m_iPendingTransports.store(1, std::memory_order_release);
    CompletePacketTimes(pPacket, 1);
    return true;
}

void CMessagingProtocolManagement::DistributeStreamReceivedDeviceMedia(CMediaStream* pStream,
                                                                       const SMediaPacketInfo& info,
                                                                       const std::vector<SMediaStreamTarget>& targets)
{
    TRACE_FRAME("MPM::DSRDM");
    if (IsReleasingResources())
        return;
    int32_t iLocal = 0;
    int32_t iMonitors = 0;
    int32_t iGuests = 0;
    CMediaStream::CountTargetKinds(targets, &iLocal, &iMonitors, &iGuests);
    if (iLocal > 0 && m_pMonitorHandlers)
    {
        // Recordings written inside this hand-over read the stream's codec
        // configuration from the copy, not from the locked stream.
        RememberStreamCodecHeaders(pStream, true);
        m_pMonitorHandlers->BroadcastMediaPacket(info);
    }
    if (iGuests > 0)
        DistributeGuestDataMessage(info, pStream, targets);
}

void CMessagingProtocolManagement::DistributeGuestDataMessage(const SMediaPacketInfo&, CMediaStream*,
                                                              const std::vector<SMediaStreamTarget>&)
{
    TRACE_FRAME("MPM::DGDM");
    // Guest viewers (RTSP, RTMP, HTTP-FLV) are served by their own change.
}

bool CMessagingProtocolManagement::DeliverLocalDeviceMedia(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MPM::DLDM");
    if (IsReleasingResources() || !m_pMediaStreams)
        return false;
    CMediaStream* pStream = nullptr;
    if (!m_pMediaStreams->GetMediaStream(MediaStreamKeyOf(info.m_iDeviceID, info.m_iChannelType, info.m_iChannelIndex),
                                         &pStream))
        return false;
    pStream->ExtractLocalStreamHeader(info);
    RememberStreamCodecHeaders(pStream, false);
    pStream->Release();
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastMediaPacket(info);
    return true;
}

void CMessagingProtocolManagement::TaskResendMissingPackets(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    TRACE_FRAME("MPM::TRMP");
    auto* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    if (!pPacket)
        return;
    if (!IsReleasingResources())
    {
        CMessagingConnectionContext* pContext = nullptr;
        if (!m_pConnectionsSet || !m_pConnectionsSet->FindContextByID(iValue, &pContext))
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Context not found for packets resending",
                            {{u"index", iValue}});
        else
        {
            CMessagingConnectionContext* pSender = pContext->ResolveSendingContext(nullptr);
            SResendRequest request;
            if (pSender && pPacket->GetResendRequest(request))
                ResendMissingStreamPackets(pSender, request);
            pContext->Release();
        }
    }
    pPacket->Return();
}

int32_t CMessagingProtocolManagement::ResendMissingStreamPackets(CMessagingConnectionContext* pContext,
                                                                 const SResendRequest& request)
{
    TRACE_FRAME("MPM::RMSP");
    if (!pContext || !m_pMediaStreams || request.m_uiCount == 0)
        return 0;
    CMediaStream* pStream = nullptr;
    if (!m_pMediaStreams->GetMediaStream(
            MediaStreamKeyOf(request.m_iDeviceID, request.m_iChannelType, request.m_iChannelIndex), &pStream))
        return 0;
    const int32_t iSent = pStream->ResendPackets(request.m_uiFirstSequence, request.m_uiCount, pContext);
    pStream->Release();
    if (iSent > 0)
        LogViewerRecord(m_pLogger, LOG_LEVEL_STATUS, u"Resending missing packets",
                        {{u"Device ID", request.m_iDeviceID},
                         {u"ChType", request.m_iChannelType},
                         {u"ChIndex", request.m_iChannelIndex},
                         {u"Start", static_cast<int64_t>(request.m_uiFirstSequence)},
                         {u"Items", static_cast<int64_t>(request.m_uiCount)},
                         {u"Sent", iSent}});
    return iSent;
}

double CMessagingProtocolManagement::GetDeviceWaitingRequestsQueueSize(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::GDWRQS");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    double dResult = -1.0;
    if (!m_pMediaStreams)
        return dResult;
    szStage = "get sources";
    std::vector<SMediaStreamKey> keys;
    if (m_pMediaStreams->GetDeviceStreamsStatus(iDeviceID, keys) <= 0)
        return dResult;
    szStage = "check sources queues";
    std::vector<SMediaStreamTarget> targets;
    for (const SMediaStreamKey& key : keys)
    {
        CMediaStream* pStream = nullptr;
        if (!m_pMediaStreams->GetMediaStream(key, &pStream))
            continue;
        targets.clear();
        pStream->GetStreamTargets(targets);
        pStream->Release();
        for (const SMediaStreamTarget& target : targets)
        {
            if (target.m_iKind != 1 || !m_pMonitorChannels)
                continue;
            CMonitorChannel* pChannel = nullptr;
            if (!m_pMonitorChannels->FindMonitorChannel(target.m_iID, &pChannel))
                continue;
            CMessagingConnectionContext* pConnection = nullptr;
            pChannel->GetConnection(&pConnection);
            pChannel->Release();
            if (!pConnection)
                continue;
            const double dSaturation = pConnection->GetQueueSaturation();
            pConnection->Release();
            if (dSaturation > dResult)
                dResult = dSaturation;
        }
    }
    return dResult;
}
