#pragma once
// The hub's registry of logged-in viewers: one monitor channel per viewer
// link, keyed by the monitor id the map hands out (1, 2, 3, ... never
// reused). It chooses which viewers receive what a device produces and
// sends to them outside its lock, from a snapshot of channel references.

#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"
#include "live/MonitorChannels.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class CAccessPermissionTables;
class CCaptureDeviceChannel;
class CMessagingConnectionContext;
class ICaptureDeviceChannelsHub;
struct SBinaryPacketFields;
struct SConnectedUserEntry;
struct SUserDeviceCall;

// Channels with a reference each; up to 5 without heap storage.
class CMonitorChannelsVector
{
public:
    CMonitorChannelsVector() = default;
    ~CMonitorChannelsVector() { ReleaseAll(); }
    CMonitorChannelsVector(const CMonitorChannelsVector&) = delete;
    CMonitorChannelsVector& operator=(const CMonitorChannelsVector&) = delete;

    void Insert(CMonitorChannel* pChannel);
    void ReleaseAll();
    // Sends to every channel once, each walk of a thread starting at another
    // one (a thread's messages still reach each channel in their order): the
    // number of successful XML sends, and for a packet the number of
    // channels (each took one use).
    int32_t SendMessageToMonitors(const char* szMessage, int iLength, int32_t iSendFlags);
    int32_t SendDataPacketToMonitors(SBinaryPacketFields* pPacket);
    size_t GetCount() const { return m_uiCount; }
    CMonitorChannel* Get(size_t uiIndex) const
    {
        return uiIndex < m_Inline.size() ? m_Inline[uiIndex] : m_Heap[uiIndex - m_Inline.size()];
    }

private:
    std::array<CMonitorChannel*, 5> m_Inline{};
    std::vector<CMonitorChannel*> m_Heap;
    size_t m_uiCount = 0;
};

class CMonitorChannelsMap
{
public:
    CMonitorChannelsMap() = default;
    ~CMonitorChannelsMap();
    CMonitorChannelsMap(const CMonitorChannelsMap&) = delete;
    CMonitorChannelsMap& operator=(const CMonitorChannelsMap&) = delete;

    // The tables every access decision asks; not owned.
    void SetAccessTables(const CAccessPermissionTables* pTables) { m_pAccessTables = pTables; }
    const CAccessPermissionTables* GetAccessTables() const { return m_pAccessTables; }

    // Gives the channel the next id, keeps a reference; answers the id.
    int32_t AddChannel(CMonitorChannel* pChannel);
    // *ppHolder takes a reference on the channel (releasing what it held);
    // absent: null, holder untouched.
    CMonitorChannel* FindMonitorChannel(int32_t iMonitorID, CMonitorChannel** ppHolder);
    // The channels of iCount ids under one hold of the map's lock, each with
    // a reference the caller drops; null for an id that has none. Clears the
    // list first; the number found.
    int32_t FindMonitorChannels(const int32_t* piMonitorIDs, int32_t iCount, std::vector<CMonitorChannel*>& channels);
    // The viewer's link ended: its calls end, it leaves the map, its link
    // reference is dropped. False for an unknown id.
    bool LeaveMonitorChannel(ICaptureDeviceChannelsHub* pHub, int32_t iMonitorID);
    void LeaveAllMonitors();
    int32_t GetCount();
    void CopyChannels(CMonitorChannelsVector& snapshot);

    // Administration pages. A null array (or count 0) counts.
    int32_t GetConnectedUsers(SConnectedUserEntry* pEntries, int32_t iCount);
    int32_t SearchConnectedUsers(const WideString& wsText, SConnectedUserEntry* pEntries, int32_t iCount);
    int32_t GetUserDeviceConnections(SUserDeviceCall* pEntries, int32_t iCount);

    // XML about a device (or about none: null / 0) to the viewers that may
    // see it; answers the number of successful sends. A viewer not yet told
    // about the device gets the device's connection messages queued instead.
    int32_t SendMessageToMonitors(const char* szMessage, int iLength, CCaptureDeviceChannel* pDevice,
                                  int32_t iSendFlags);
    // As above by device id; links this server opened take it unchecked.
    int32_t SendMessageToMonitors2(const char* szMessage, int iLength, int32_t iDeviceID, int32_t iSendFlags);
    // A device packet: each chosen viewer takes one of the packet's uses
    // (the caller gave one per channel of the map and returns the rest);
    // iOperation picks the level from the server-file operations table.
    // Answers the number of viewers that took a use.
    int32_t SendDataPacketToMonitors(SBinaryPacketFields* pPacket, CCaptureDeviceChannel* pDevice,
                                     int32_t iOperation);
    // A tracker device: queue its connection messages to every viewer that
    // may see it; answers how many.
    int32_t SendCaptureDeviceToMonitors(CCaptureDeviceChannel* pDevice);
    // Direct-link viewers and the device's default link are paired.
    void ConnectMonitorsPeersWithDevice(ICaptureDeviceChannelsHub* pHub, CCaptureDeviceChannel* pDevice);

private:
    // 0 message by device, 1 message by id, 2 packet.
    void ChooseReceivers(int32_t iKind, CCaptureDeviceChannel* pDevice, int32_t iDeviceID, int32_t iLevel,
                         CMonitorChannelsVector& snapshot);

    // The channels in id order, each counted, as the walks that choose
    // receivers see them: every device message walks all viewers, and under
    // the map's lock those walks kept each other and every lookup of one
    // viewer (a command's answer) waiting.
    struct SWalkList
    {
        std::vector<CMonitorChannel*> m_Channels;
        SWalkList() = default;
        SWalkList(const SWalkList&) = delete;
        SWalkList& operator=(const SWalkList&) = delete;
        ~SWalkList();
    };
    // The present list, made from the map when a change dropped it.
    std::shared_ptr<const SWalkList> GetWalkList();
    // After a change of the map, under its lock: the next walk makes a new
    // list; walks under way keep theirs. Hands the old one out so that its
    // references are dropped outside the lock.
    std::shared_ptr<const SWalkList> DropWalkList();

    std::map<int32_t, CMonitorChannel*> m_Channels; // counted
    std::atomic<int32_t> m_iCount{0};
    int32_t m_iLastID = 0;
    CMutualExclusion m_Mutex;
    // Held only to copy or replace the list pointer; taken after m_Mutex.
    CMutualExclusion m_mxWalkList;
    std::shared_ptr<const SWalkList> m_pWalkList;
    const CAccessPermissionTables* m_pAccessTables = nullptr;
};
