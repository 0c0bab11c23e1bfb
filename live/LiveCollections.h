#pragma once
// The hub's live-media collections: identified monitors (viewer links), guest
// viewers (RTSP, RTMP, HTTP-FLV) and the live streams by device channel. The
// guest channels come with their own change; until then their map is empty
// and answers what an empty map answers.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"
#include "live/MediaStream.h"
#include "live/MediaStreamsMap.h"
#include "live/MonitorChannelsMap.h"

#include <atomic>
#include <cstdint>

class IMessagingHub;
class CAccessPermissionTables;
struct SConnectedUserEntry;
struct SUserDeviceCall;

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
