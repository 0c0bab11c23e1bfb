/*
 * Keeps one counted stream per device channel in an ordered map, from the first target that
 * connects until the last one leaves, the device is disconnected or the channel is reported off.
 * Connecting builds a stream on demand and adds the target; the disconnect calls take targets away
 * and drop a stream once none remain. Device events and status reports also drop streams, and a
 * status report can make the device start sending again for the channels still wanted. One mutex
 * guards the map and is taken before a stream's own lock.
 */
#include "live/MediaStreamsMap.h"

#include "devices/CaptureDeviceChannelsMap.h"
#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/RecordConventions.h"

namespace
{
// Device events that switch a channel on or off.
constexpr int32_t EVENT_VIDEO_CHANNEL_ENABLED = 66;
constexpr int32_t EVENT_AUDIO_CHANNEL_ENABLED = 3;
constexpr int32_t EVENT_SERIAL_PORT_ENABLE = 52;

// Wraps the command in a fresh document under a message root. False means the root could not be
// made; otherwise the result is the link's own.
bool SendCommandToLink(CMessagingConnectionContext* pLink, SCaptureDeviceCommand& command)
{
    TRACE_FRAME("MSM::SCTL");
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    if (!root.IsValid())
        return false;
    command.Write(root);
    return pLink->SendXMLMessage(document, 0);
}
} // namespace

const char16_t* GetChannelTypeName(int32_t iChannelType)
{
    return FindEnumName(MEDIA_TYPE_NAMES, iChannelType);
}

CMediaStreamsMap::CMediaStreamsMap(IMediaStreamHub* pHub) : m_pHub(pHub)
{
    TRACE_FRAME("MSM::MSM");
}

CMediaStreamsMap::~CMediaStreamsMap()
{
    TRACE_FRAME("MSM::~MSM");
    ReleaseAllStreams();
}

// The caller holds the map lock. Erasing makes the iterator invalid, so the stream pointer is read
// first, and a caller walking the map must take the next iterator before calling. Release gives up
// the reference that Connect took for the map.
void CMediaStreamsMap::DropStream(std::map<SMediaStreamKey, CMediaStream*>::iterator it)
{
    TRACE_FRAME("MSM::DS");
    CMediaStream* pStream = it->second;
    m_Streams.erase(it);
    pStream->ReleaseResources();
    pStream->Release();
}

// Takes the target off one stream and drops the stream if that was its last target. Only dropped
// streams are added to keys: one that still serves another target stays in the map and is not
// reported. May erase the iterator, under the map lock the caller holds.
void CMediaStreamsMap::DisconnectTargetAt(std::map<SMediaStreamKey, CMediaStream*>::iterator it,
                                          const SMediaStreamTarget& target, std::vector<SMediaStreamKey>& keys)
{
    TRACE_FRAME("MSM::DTA");
    bool bSetEmpty = false;
    if (it->second->RemoveTarget(target, &bSetEmpty) > 0 && it->second->HasNoTargets())
    {
        // The key is copied before the drop, because it lives in the map node that the drop
        // erases.
        keys.push_back(it->first);
        DropStream(it);
    }
}

// Null for an unknown key, and the holder is then assigned null too. The plain return value
// carries no reference of its own, so it is the holder, filled while the map lock still keeps the
// stream in place, that serves a caller who goes on using the stream.
CMediaStream* CMediaStreamsMap::GetMediaStream(const SMediaStreamKey& key, CMediaStream** ppHolder)
{
    TRACE_FRAME("MSM::GMS");
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Streams.find(key);
    CMediaStream* pStream = it == m_Streams.end() ? nullptr : it->second;
    if (ppHolder)
        AssignSticky(ppHolder, pStream);
    return pStream;
}

// Finds or builds the stream and adds the target, all under one hold of the map lock, so two
// callers with the same key cannot build two streams and none can find one half set up.
CMediaStream* CMediaStreamsMap::Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                                        bool* pbCreated, bool* pbFirstInSet, IXMLLogger* pLogger,
                                        uint64_t ullLongDelayLimit, CMediaStream** ppHolder)
{
    TRACE_FRAME("MSM::C");
    bool bCreated = false;
    CMutualExclusionLock lock(m_Mutex);
    CMediaStream* pStream = nullptr;
    auto it = m_Streams.find(key);
    if (it == m_Streams.end())
    {
        pStream = new AutoDeleteThreadObjectImpl<CMediaStream>();
        // This is the map's own reference, released when the stream leaves the map.
        pStream->AddRef();
        pStream->SetProtocolManagement(m_pHub);
        pStream->SetLogger(pLogger);
        pStream->SetLongDelayLimit(ullLongDelayLimit);
        if (m_pHub)
            pStream->SetMaxAssembledFrameSize(m_pHub->GetMaxAssembledFrameSize());
        // The key has to be set before the codecs are refreshed, as the hub looks up codecs and
        // packet rate by key.
        pStream->SetStreamKey(key);
        pStream->RefreshCodecs();
        pStream->UpdatePacketsMap();
        pStream->SetScheduler(m_pHub ? m_pHub->GetSendingScheduler() : nullptr);
        m_Streams.emplace(key, pStream);
        bCreated = true;
    }
    else
    {
        pStream = it->second;
        // A stream already in the map but without targets counts as created too, so the flag
        // really tells that this target is the first of either set. The other flag covers only the
        // target's own set: a guest joining a stream that has just a recorder gets false here and
        // true there.
        bCreated = pStream->HasNoTargets();
    }
    bool bFirstInSet = false;
    pStream->AddTarget(target, &bFirstInSet);
    if (pbCreated)
        *pbCreated = bCreated;
    if (pbFirstInSet)
        *pbFirstInSet = bFirstInSet;
    if (ppHolder)
        AssignSticky(ppHolder, pStream);
    return pStream;
}

// Both results start as true, which is what an unknown key reports. If the stream exists but does
// not have this target, nothing is dropped and pbNoTargetsLeft is false.
void CMediaStreamsMap::Disconnect(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                                  bool* pbNoTargetsLeft, bool* pbSetEmpty)
{
    TRACE_FRAME("MSM::D");
    bool bNoTargetsLeft = true;
    bool bSetEmpty = true;
    CMediaStream* pDropped = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Streams.find(key);
        if (it != m_Streams.end())
        {
            CMediaStream* pStream = it->second;
            if (pStream->RemoveTarget(target, &bSetEmpty) == 0)
                bNoTargetsLeft = false;
            else
            {
                bNoTargetsLeft = pStream->HasNoTargets();
                if (bNoTargetsLeft)
                {
                    // Erased under the same lock as the check for remaining targets, so no Connect
                    // can find the stream and add a target to it in between.
                    m_Streams.erase(it);
                    pDropped = pStream;
                }
            }
        }
    }
    // After the map lock: the kept packets go back at once.
    if (pDropped)
    {
        pDropped->ReleaseResources();
        pDropped->Release();
    }
    if (pbNoTargetsLeft)
        *pbNoTargetsLeft = bNoTargetsLeft;
    if (pbSetEmpty)
        *pbSetEmpty = bSetEmpty;
}

void CMediaStreamsMap::DisconnectTarget(const SMediaStreamTarget& target, std::vector<SMediaStreamKey>& keys)
{
    TRACE_FRAME("MSM::DT");
    keys.clear();
    CMutualExclusionLock lock(m_Mutex);
    for (auto it = m_Streams.begin(); it != m_Streams.end();)
    {
        // Taken first because the call may erase the current entry; erasing from a std::map leaves
        // other iterators valid.
        auto next = std::next(it);
        DisconnectTargetAt(it, target, keys);
        it = next;
    }
}

void CMediaStreamsMap::DisconnectTargetDevice(const SMediaStreamTarget& target, int32_t iDeviceID,
                                              std::vector<SMediaStreamKey>& keys)
{
    TRACE_FRAME("MSM::DTD");
    keys.clear();
    CMutualExclusionLock lock(m_Mutex);
    // Keys sort by device id first and are signed, so the lowest type and index give the place
    // where the device's entries begin. With keys (6,1,0), (7,0,0), (7,1,2) and (8,0,0), device 7
    // starts at the second and the loop ends at the fourth.
    auto it = m_Streams.lower_bound(SMediaStreamKey{iDeviceID, INT32_MIN, INT32_MIN});
    while (it != m_Streams.end() && it->first.m_iDeviceID == iDeviceID)
    {
        auto next = std::next(it);
        DisconnectTargetAt(it, target, keys);
        it = next;
    }
}

// Drops the device's streams whatever targets they still have, and reports no keys. A later
// Disconnect for one of those targets finds no stream and answers true for both flags.
void CMediaStreamsMap::DisconnectDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MSM::DD");
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Streams.lower_bound(SMediaStreamKey{iDeviceID, INT32_MIN, INT32_MIN});
    while (it != m_Streams.end() && it->first.m_iDeviceID == iDeviceID)
    {
        auto next = std::next(it);
        DropStream(it);
        it = next;
    }
}

void CMediaStreamsMap::ReleaseAllStreams()
{
    TRACE_FRAME("MSM::RAS");
    std::map<SMediaStreamKey, CMediaStream*> streams;
    {
        CMutualExclusionLock lock(m_Mutex);
        // Emptying the map by a swap lets the streams be released without the map lock. A second
        // call finds an empty map and does nothing, so an explicit call before the destructor's is
        // harmless.
        streams.swap(m_Streams);
    }
    for (auto& entry : streams)
    {
        entry.second->ReleaseResources();
        entry.second->Release();
    }
}

void CMediaStreamsMap::AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("MSM::ACDE");
    CMutualExclusionLock lock(m_Mutex);
    // Only a value of 0, the channel going off, matters here; switching on creates no stream. For
    // example, type 66 with value 0, device 7 and index 2 drops the video stream (7, mtVideo, 2).
    if (m_Streams.empty() || event.Value != 0)
        return;
    int32_t iChannelType = 0;
    switch (event.Type)
    {
    case EVENT_VIDEO_CHANNEL_ENABLED: iChannelType = mtVideo; break;
    case EVENT_AUDIO_CHANNEL_ENABLED: iChannelType = mtAudio; break;
    case EVENT_SERIAL_PORT_ENABLE: iChannelType = mtSerialPort; break;
    default: return;
    }
    auto it = m_Streams.find(SMediaStreamKey{event.DeviceID, iChannelType, event.Index});
    if (it != m_Streams.end())
        DropStream(it);
}

// Fills commands[0] for video and commands[1] for audio, and drops streams whose channel the
// status shows as disabled. With four video channels, streams on 0 and 2, and channel 2 disabled,
// stream 2 is dropped and the video command lists index 0. Without bRequestStreams the drops still
// happen, but the result is false. Streams with an index past the status's channel lists are left
// alone.
bool CMediaStreamsMap::CollectStreamRequests(const CCaptureDeviceStatus& status, bool bRequestStreams,
                                             SCaptureDeviceCommand (&commands)[2])
{
    TRACE_FRAME("MSM::CSR");
    const int32_t iDeviceID = status.DeviceID;
    const int32_t aiTypes[2] = {mtVideo, mtAudio};
    const size_t auiCounts[2] = {status.VideoChannels.size(), status.AudioChannels.size()};
    for (int32_t k = 0; k < 2; ++k)
    {
        commands[k].Type = COMMAND_START_STREAMING_MULTIPLE;
        commands[k].DeviceID = iDeviceID;
        commands[k].MediaType = aiTypes[k];
        commands[k].Indices.clear();
    }
    CMutualExclusionLock lock(m_Mutex);
    if (m_Streams.empty())
        return false;
    for (int32_t k = 0; k < 2; ++k)
    {
        for (size_t i = 0; i < auiCounts[k]; ++i)
        {
            const int32_t iIndex = static_cast<int32_t>(i);
            auto it = m_Streams.find(SMediaStreamKey{iDeviceID, aiTypes[k], iIndex});
            if (it == m_Streams.end())
                continue;
            const bool bEnabled =
                k == 0 ? status.IsVideoChannelEnabled(iIndex) : status.IsAudioChannelEnabled(iIndex);
            if (!bEnabled)
                DropStream(it);
            else if (bRequestStreams)
                commands[k].Indices.push_back(iIndex);
        }
    }
    return !commands[0].Indices.empty() || !commands[1].Indices.empty();
}

void CMediaStreamsMap::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status,
                                                 CCaptureDeviceChannelsMap* pChannels, bool bRequestStreams)
{
    TRACE_FRAME("MSM::ACDS");
    SCaptureDeviceCommand commands[2];
    if (!CollectStreamRequests(status, bRequestStreams, commands))
        return;
    // Sent after the map lock: the device's link takes its own locks.
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!pChannels || !pChannels->FindDevice(status.DeviceID, &pChannel) || !pChannel)
        return;
    CMessagingConnectionContext* pLink = nullptr;
    pChannel->GetDefaultConnection(&pLink);
    // The link has its own reference, released at the end, so the channel can be let go before
    // sending.
    pChannel->Release();
    if (!pLink)
        return;
    for (SCaptureDeviceCommand& command : commands)
        if (!command.Indices.empty())
            SendCommandToLink(pLink, command);
    pLink->Release();
}

int32_t CMediaStreamsMap::GetDeviceStreamsStatus(int32_t iDeviceID, std::vector<SMediaStreamKey>& keys)
{
    TRACE_FRAME("MSM::GDSS");
    keys.clear();
    CMutualExclusionLock lock(m_Mutex);
    for (auto it = m_Streams.lower_bound(SMediaStreamKey{iDeviceID, INT32_MIN, INT32_MIN});
         it != m_Streams.end() && it->first.m_iDeviceID == iDeviceID; ++it)
        keys.push_back(it->first);
    return static_cast<int32_t>(keys.size());
}

void CMediaStreamsMap::HandlePerSecondCounters()
{
    TRACE_FRAME("MSM::HPSC");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& entry : m_Streams)
        entry.second->RollSecondCounter();
}

uint32_t CMediaStreamsMap::GetDeviceLastFullSecondCountSum(int32_t iDeviceID)
{
    TRACE_FRAME("MSM::GDLFSCS");
    CMutualExclusionLock lock(m_Mutex);
    uint32_t uiSum = 0;
    for (auto it = m_Streams.lower_bound(SMediaStreamKey{iDeviceID, INT32_MIN, INT32_MIN});
         it != m_Streams.end() && it->first.m_iDeviceID == iDeviceID; ++it)
        uiSum += it->second->GetLastSecondFrameCount();
    return uiSum;
}

// Returns the characters written without the final NUL. The output ends early when the buffer
// fills, so later streams may be absent.
int32_t CMediaStreamsMap::ReportStatus(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("MSM::RS");
    if (!szBuffer || iSize <= 0)
        return 0;
    szBuffer[0] = 0;
    int32_t iUsed = 0;
    CMutualExclusionLock lock(m_Mutex);
    for (auto& entry : m_Streams)
    {
        const SMediaStreamKey& key = entry.first;
        const int32_t iLeft = iSize - iUsed;
        const int32_t iWritten = FormatText(szBuffer + iUsed, iLeft, "Stm dev=%d cht=%d ch=%d ", key.m_iDeviceID,
                                            key.m_iChannelType, key.m_iChannelIndex);
        // iUsed is not advanced for a header that does not fit, so the NUL written after the loop
        // cuts off its partial text.
        if (iWritten < 0 || iWritten >= iLeft)
            break;
        iUsed += iWritten;
        iUsed += entry.second->ReportStatus(szBuffer + iUsed, iSize - iUsed);
        // Room is needed for CR, LF and the NUL. With a size of 100 and 97 used, they land at 97,
        // 98 and 99.
        if (iSize - iUsed < 3)
            break;
        szBuffer[iUsed++] = '\r';
        szBuffer[iUsed++] = '\n';
        szBuffer[iUsed] = 0;
    }
    if (iUsed < iSize)
        szBuffer[iUsed] = 0;
    return iUsed;
}

int32_t CMediaStreamsMap::CopyDecoderConfiguration(const SMediaStreamKey& key, int32_t iEncoder,
                                                   std::vector<uint8_t>& buffer)
{
    TRACE_FRAME("MSM::CDC");
    // Cleared first, so an unknown stream yields 0 with an empty buffer, not a previous record.
    buffer.clear();
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Streams.find(key);
    return it == m_Streams.end() ? 0 : it->second->CopyDecoderConfiguration(iEncoder, buffer);
}

int32_t CMediaStreamsMap::GetCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Streams.size());
}
