#pragma once
// The live stream of one device channel. It keeps the packets of the last
// seconds for resends, hands them on in index order once gaps are filled or
// given up (to the in-process consumers and the guests: monitors on the
// messaging protocol get each packet from the hub as it arrives), asks
// datagram devices for missing packets and keeps the codec headers of the
// channel's two encoders.
//
// Lock order: the streams map, then a stream, then the hub's packet pool and
// reserved-packets map.

#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/Sticky.h"
#include "live/codec/MediaFrameAssembler.h"
#include "live/codec/StreamCodecState.h"

#include <compare>
#include <cstdint>
#include <set>
#include <vector>

class CMessagingConnectionContext;
class CMediaStream;
class CStreamRecentPacketsMap;
class IXMLLogger;
struct SBinaryPacketFields;
struct SMediaPacketInfo;

// (device id, channel type, channel index), ordered in that order, signed.
struct SMediaStreamKey
{
    int32_t m_iDeviceID = 0;
    int32_t m_iChannelType = 0;
    int32_t m_iChannelIndex = 0;

    auto operator<=>(const SMediaStreamKey&) const = default;
};

// The key of a device's channel, from the fields a packet or command carries.
inline SMediaStreamKey MediaStreamKeyOf(int32_t iDeviceID, int32_t iChannelType, int32_t iChannelIndex)
{
    SMediaStreamKey key;
    key.m_iDeviceID = iDeviceID;
    key.m_iChannelType = iChannelType;
    key.m_iChannelIndex = iChannelIndex;
    return key;
}

// Who a stream's packets go to, with the first monitor id of the request's
// monitors chain.
constexpr int32_t MEDIA_TARGET_LOCAL = 0;   // an in-process monitor handler (recorder)
constexpr int32_t MEDIA_TARGET_MONITOR = 1; // a viewer on the messaging protocol
constexpr int32_t MEDIA_TARGET_GUEST = 2;   // an RTSP, RTMP or HTTP-FLV viewer

struct SMediaStreamTarget
{
    int32_t m_iKind = 0;
    int32_t m_iID = 0;

    auto operator<=>(const SMediaStreamTarget&) const = default;
};

// Kind, then id.
bool CompareMediaStreamTargets(const SMediaStreamTarget& left, const SMediaStreamTarget& right);

// What a stream needs of the hub: its packet pool and reserved-packets map,
// the ordered distribution to handlers and guests, and the channel's rate and
// codecs. The hub implements it; tests give a fake one.
class IMediaStreamHub : public virtual ISticky
{
public:
    // Hands one packet, in index order, to the monitor handlers (kind 0
    // targets) and the guests (kind 2). Called under the stream lock.
    virtual void DistributeStreamReceivedDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                                     const std::vector<SMediaStreamTarget>& targets) = 0;
    // True when the hub now keeps the packet: the sender must not return it
    // to the pool after sending.
    virtual bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) = 0;
    // The kept packet described goes back to the pool.
    virtual void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info) = 0;
    virtual void AddTrafficCounts(int32_t iLostPackets, int32_t iLongDelay, int32_t iLongQueue,
                                  int32_t iTooManyPackets) = 0;
    // Expected packets per second of the channel.
    virtual int32_t EstimatePacketRate(const SMediaStreamKey& key) = 0;
    // The live and the recording encoder's compression algorithm; channel
    // types without codecs leave both untouched.
    virtual bool GetCodec(const SMediaStreamKey& key, int32_t* piCodec, int32_t* piSecondCodec) = 0;
    virtual SBinaryPacketFields* AllocateBinaryPacket(int32_t iType) = 0;
    // Without a reference.
    virtual IScheduler* GetSendingScheduler() = 0;
    // The largest frame a stream's assembler joins for the guests.
    virtual int32_t GetMaxAssembledFrameSize() { return DEFAULT_MAX_ASSEMBLED_FRAME_SIZE; }
};

// The six counters of the recent-packets map, as read by the statistics.
struct SStreamResendCounters
{
    uint32_t m_uiReceived = 0;
    uint32_t m_uiResent = 0;
    uint32_t m_uiNotKept = 0;
    uint32_t m_uiMaximumLag = 0; // microseconds
    uint32_t m_uiLate = 0;
    uint32_t m_uiTooOld = 0;
};

// Window bounds of the kept packets, in packets.
constexpr int32_t MEDIA_STREAM_MIN_CAPACITY = 32;
constexpr int32_t MEDIA_STREAM_MAX_CAPACITY = 500;
// The window in time the capacity is sized for.
constexpr uint64_t MEDIA_STREAM_WINDOW_US = 3000000;
constexpr uint64_t MEDIA_STREAM_DEFAULT_LONG_DELAY_US = 3000000;
constexpr uint64_t MEDIA_STREAM_DEFAULT_BUFFER_US = 1000000;
// A datagram device is asked for a gap this long after it was seen.
constexpr int64_t MEDIA_STREAM_REQUEST_DELAY_US = 100000;
// A gap wider than this is logged when requested.
constexpr uint32_t MEDIA_STREAM_MANY_MISSING = 50;

// The encoders: 0 the live one (serves monitors and guests), 1 the
// recording one (serves the local targets).
constexpr int32_t MEDIA_ENCODER_BROADCAST = 0;
constexpr int32_t MEDIA_ENCODER_RECORDING = 1;

// Made as AutoDeleteThreadObjectImpl<CMediaStream>.
class CMediaStream : public virtual ISticky
{
public:
    CMediaStream();
    virtual ~CMediaStream();
    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    // ---- Set-up by the streams map, in this order ----
    void SetProtocolManagement(IMediaStreamHub* pHub);
    void SetLogger(IXMLLogger* pLogger);
    void SetLongDelayLimit(uint64_t ullMicroseconds);
    void SetMaxAssembledFrameSize(int32_t iBytes);
    void SetStreamKey(const SMediaStreamKey& key);
    void RefreshCodecs();
    void UpdatePacketsMap();
    void SetScheduler(IScheduler* pScheduler);
    // Ends the active life: kept packets back to the hub, pending requests
    // aborted, hub, scheduler and logger released.
    void ReleaseResources();

    SMediaStreamKey GetStreamKey() const { return m_Key; }
    int32_t GetDeviceID() const { return m_Key.m_iDeviceID; }
    int32_t GetChannelType() const { return m_Key.m_iChannelType; }
    int32_t GetChannelIndex() const { return m_Key.m_iChannelIndex; }

    // ---- Packets ----
    // Accepts one media packet. pConnection is the device's link, null for a
    // local device's packet. True when the hub keeps the packet (the sender
    // must not return it to the pool after sending).
    bool Update(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket, CMessagingConnectionContext* pConnection);
    // The pool took back the kept packet of this index; what waited on it
    // is delivered first.
    void RemovePacketFromMap(uint32_t uiIndex);
    // Resends kept packets to a monitor's link (at most 50); the number sent.
    int32_t ResendPackets(uint32_t uiFirst, uint32_t uiCount, CMessagingConnectionContext* pConnection);
    // The task "request missing packets" and its abort.
    void RequestMissingPackets(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void OnRequestTaskAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);

    // ---- Targets ----
    // pbWasEmpty: the target's set was empty before. False for an unknown
    // kind or a target already there.
    bool AddTarget(const SMediaStreamTarget& target, bool* pbWasEmpty);
    // The number erased (0 or 1); pbNowEmpty: the target's set is empty.
    int32_t RemoveTarget(const SMediaStreamTarget& target, bool* pbNowEmpty);
    // Appends every target, local ones first.
    void GetStreamTargets(std::vector<SMediaStreamTarget>& targets);
    void GetStreamTargetsUnlocked(std::vector<SMediaStreamTarget>& targets) const;
    static void CountTargetKinds(const std::vector<SMediaStreamTarget>& targets, int32_t* piLocal,
                                 int32_t* piMonitors, int32_t* piGuests);
    void CountTargets(int32_t* piLocal, int32_t* piMonitors, int32_t* piGuests);
    // 0: the local targets, 1: monitors and guests, other: 0.
    int32_t GetNumberOfExistingTargets(int32_t iSelector);
    int32_t GetTargetCount() const;
    bool HasNoTargets() const;

    // ---- Statistics and status ----
    // Copies received, resent and not-kept; with bReset clears the counters
    // and adapts the buffer estimate. False without kept-packets map.
    bool GetResendStatistics(uint32_t* puiReceived, uint32_t* puiResent, uint32_t* puiNotKept, bool bReset);
    // The status text, never past iSize characters with its NUL; the
    // characters written.
    int32_t ReportStatus(char* szBuffer, int32_t iSize);
    // All six counters of the kept-packets map; zeros without one.
    SStreamResendCounters GetResendCounters();
    void RollSecondCounter();
    uint32_t GetLastSecondFrameCount() const { return m_uiLastSecondFrameCount; }
    uint64_t GetBufferEstimate();
    int32_t GetCapacity();
    // Packets the stream keeps now.
    int32_t GetKeptPacketsCount();

    // ---- Codec headers ----
    int32_t GetEncoderCodec(int32_t iEncoder);
    // Under the stream lock the caller holds (Lock/Unlock), the record.
    bool GetDecoderConfiguration(int32_t iEncoder, const uint8_t** ppData, int32_t* piLength);
    // A copy of the encoder's decoder configuration record; its length, 0
    // when the encoder is not ready.
    int32_t CopyDecoderConfiguration(int32_t iEncoder, std::vector<uint8_t>& buffer);
    // A local device's packet: encoder 1 follows it when the stream has local
    // targets. No stream lock.
    void ExtractLocalStreamHeader(const SMediaPacketInfo& info);
    bool IsEncoderReady(int32_t iEncoder);

    // ---- Guest delivery support (no lock: the delivery serialises) ----
    bool GetPreviousFrameTime(uint64_t* pullTime) const;
    void SetPreviousFrameTime(uint64_t ullTime);
    bool GetLastIndex(uint32_t* puiIndex) const;
    bool AssembleFragment(const SMediaPacketInfo& info, std::vector<uint8_t>& buffer);
    const uint8_t* GetAssembledData(int32_t* piLength) const;
    void AddGuestFrame() { ++m_uiGuestFrameCounter; }
    uint32_t GetGuestFrameCounter() const { return m_uiGuestFrameCounter; }
    bool IsConfigured() const { return m_bConfigured; }
    void SetConfigured(bool bConfigured) { m_bConfigured = bConfigured; }

    // ---- The stream's linked recording (reason 8); negative when none ----
    int32_t GetTrafficRecordingID() const { return m_iTrafficRecordingID; }
    void SetTrafficRecordingID(int32_t iID) { m_iTrafficRecordingID = iID; }

    // The stream lock, for readers of the codec records.
    void Lock() { m_Mutex.Lock(WAIT_INFINITE); }
    void Unlock() { m_Mutex.Unlock(); }

private:
    void ExtractStreamHeader(const SMediaPacketInfo& info, int32_t iEncoder, SBinaryPacketFields* pPacket);
    // The same as the public calls, for a caller that holds the lock.
    void RefreshCodecsLocked();
    void UpdatePacketsMapLocked();
    void DestroyPacketsMap(bool bReturnPackets);
    void RebuildTargetsList();

    std::set<SMediaStreamTarget> m_setLocalTargets;
    std::set<SMediaStreamTarget> m_setRemoteTargets;
    // Both sets in GetStreamTargets order, kept in step with them so that
    // the packet path hands the list on without building it per packet.
    std::vector<SMediaStreamTarget> m_vecTargets;
    CStreamRecentPacketsMap* m_pRecentPackets = nullptr; // owned
    IMediaStreamHub* m_pHub = nullptr;                   // counted
    IXMLLogger* m_pLogger = nullptr;                     // counted
    CScheduledTaskMethod<CMediaStream> m_RequestTask;
    IScheduler* m_pScheduler = nullptr;                  // counted
    SMediaStreamKey m_Key;
    SStreamCodecState m_aEncoders[2];
    uint64_t m_ullLastTime = 0;
    uint64_t m_ullPreviousFrameTime = 0;
    bool m_bPreviousFrameTimeValid = false;
    uint64_t m_ullBufferEstimate = MEDIA_STREAM_DEFAULT_BUFFER_US;
    uint64_t m_ullLongDelayLimit = MEDIA_STREAM_DEFAULT_LONG_DELAY_US;
    uint32_t m_uiLastIndex = 0;
    uint32_t m_uiFrameCount = 0;
    uint32_t m_uiLastSecondFrameCount = 0;
    uint32_t m_uiGuestFrameCounter = 0;
    bool m_bConfigured = false;
    uint32_t m_uiLastDelivered = 0;
    bool m_bHaveLast = false;
    bool m_bHaveDelivered = false;
    bool m_bConnectedSource = false;
    int32_t m_iTrafficRecordingID = -1;
    mutable CMutualExclusion m_Mutex;
    CMediaFrameAssembler m_FrameAssembler;
};
