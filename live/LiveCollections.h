#pragma once
// The hub's live-media collections: identified monitors (viewer links), guest
// viewers (RTSP, RTMP, HTTP-FLV) and the live streams by device channel. The
// streams and channels themselves come with their own change; until then the
// collections are empty and answer what an empty collection answers.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"
#include "live/MonitorChannelsMap.h"

#include <atomic>
#include <cstdint>

class IMessagingHub;
class CAccessPermissionTables;
struct SConnectedUserEntry;
struct SUserDeviceCall;

// Who a stream's packets go to: 0 a local monitor handler, 1 a monitor
// channel, 2 a guest monitor channel; with its id.
struct SMediaStreamTarget
{
    int32_t iKind = 0;
    int32_t iID = 0;
};

// One live stream of a device channel; made as
// AutoDeleteThreadObjectImpl<CMediaStream>. The targets and the kept packets
// come with the streams' own change.
class CMediaStream : public virtual ISticky
{
public:
    CMediaStream(int32_t iDeviceID, int32_t iChannelType, int32_t iChannelIndex)
        : m_iDeviceID(iDeviceID), m_iChannelType(iChannelType), m_iChannelIndex(iChannelIndex)
    {
    }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    int32_t GetChannelType() const { return m_iChannelType; }
    int32_t GetChannelIndex() const { return m_iChannelIndex; }
    // 0: the local handler targets; 1: monitors and guests; other: 0.
    int32_t GetNumberOfExistingTargets(int32_t iSelector);
    // Negative when the stream is not recorded.
    int32_t GetTrafficRecordingID() const { return m_iTrafficRecordingID; }

private:
    CMutualExclusion m_Mutex;
    int32_t m_iDeviceID;
    int32_t m_iChannelType;
    int32_t m_iChannelIndex;
    int32_t m_iTrafficRecordingID = -1;
};

// One RTSP, RTMP or HTTP-FLV viewer; made as
// AutoDeleteThreadObjectImpl<CGuestMonitorChannel>.
class CGuestMonitorChannel : public virtual ISticky
{
public:
    CGuestMonitorChannel() = default;
    void FlushSendBuffer();
    int32_t GetConnectionsCount() const { return m_iConnections.load(); }
    int32_t GetViewersCount() const { return m_iViewers.load(); }

private:
    std::atomic<int32_t> m_iConnections{0};
    std::atomic<int32_t> m_iViewers{0};
};

class CGuestMonitorChannelsMap
{
public:
    CGuestMonitorChannelsMap() = default;
    CGuestMonitorChannelsMap(const CGuestMonitorChannelsMap&) = delete;
    CGuestMonitorChannelsMap& operator=(const CGuestMonitorChannelsMap&) = delete;

    bool RemoveChannel(int32_t iChannelID);
    void ReleaseAllChannels();

private:
    CMutualExclusion m_Mutex;
};

class CMediaStreamsMap
{
public:
    explicit CMediaStreamsMap(IMessagingHub* pHub) : m_pHub(pHub) {}
    CMediaStreamsMap(const CMediaStreamsMap&) = delete;
    CMediaStreamsMap& operator=(const CMediaStreamsMap&) = delete;

    void HandlePerSecondCounters();
    void DisconnectDevice(int32_t iDeviceID);
    int32_t GetDeviceLastFullSecondCountSum(int32_t iDeviceID);

private:
    [[maybe_unused]] IMessagingHub* m_pHub;
    CMutualExclusion m_Mutex;
};
