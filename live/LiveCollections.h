#pragma once
// The hub's live-media collections: identified monitors (viewer links), guest
// viewers (RTSP, RTMP, HTTP-FLV) and the live streams by device channel. The
// streams and channels themselves come with their own change; until then the
// collections are empty and answer what an empty collection answers.

#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"

#include <cstdint>

class IMessagingHub;
class CAccessPermissionTables;
struct SConnectedUserEntry;
struct SUserDeviceCall;

class CMonitorChannelsMap
{
public:
    CMonitorChannelsMap() = default;
    CMonitorChannelsMap(const CMonitorChannelsMap&) = delete;
    CMonitorChannelsMap& operator=(const CMonitorChannelsMap&) = delete;

    // The tables every access check of a viewer asks; not owned.
    void SetAccessTables(CAccessPermissionTables* pTables) { m_pAccessTables = pTables; }
    CAccessPermissionTables* GetAccessTables() const { return m_pAccessTables; }
    int32_t GetCount();
    int32_t GetConnectedUsers(SConnectedUserEntry* pEntries, int32_t iCapacity);
    int32_t SearchConnectedUsers(const WideString& wsText, SConnectedUserEntry* pEntries, int32_t iCapacity);
    int32_t GetUserDeviceConnections(SUserDeviceCall* pEntries, int32_t iCapacity);

private:
    CAccessPermissionTables* m_pAccessTables = nullptr;
    CMutualExclusion m_Mutex;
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
    IMessagingHub* m_pHub;
    CMutualExclusion m_Mutex;
};
