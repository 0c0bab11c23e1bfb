/*
 * Keeps viewers' channels in a map by id and sends device messages and packets to those that may
 * have them. A send tests the atomic count, then ChooseReceivers walks a shared list of counted
 * channels and puts the chosen ones in a CMonitorChannelsVector, which sends with the map's lock
 * free. Changes to the map happen under m_Mutex and drop the shared list, so the next walk builds
 * a new one. The administration queries and device announcements walk the map itself under
 * m_Mutex. Where both locks are needed, m_Mutex is taken before m_mxWalkList.
 */
#include "live/MonitorChannelsMap.h"

#include "devices/CaptureDeviceChannel.h"
#include "devices/CaptureDeviceChannelsMap.h"
#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"
#include "live/MonitorLinkFlags.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "records/AccessPermissionTables.h"
#include "transfer/FileOperationAccess.h"

namespace
{
// The level asked for messages and for announcing a device; packets take theirs from
// GetFileOperationAccessLevel instead.
constexpr int32_t ACCESS_AWARE = 3;

// Decides which tests ChooseReceivers applies. Only packets need a link that is ready for more
// data; only messages need the messaging permission and can be held back by QueueDeviceToSend.
enum EReceiverKind
{
    rkMessageByDevice = 0,
    rkMessageByID = 1,
    rkPacket = 2,
};

// Where this thread's next walk over a set of channels starts: threads that
// fan out at the same moment then meet each link's lock at different times
// instead of queueing behind each other link after link.
thread_local size_t t_uiWalkStart = 0;

// Bits per second of a link's last counter period.
int32_t BitRate(int32_t iLastBytes)
{
    // Multiplied as unsigned because a signed overflow would be undefined. 300,000,000 bytes give
    // 2,400,000,000, which is negative as int32_t, but FillUserEntry casts it back to uint32_t and
    // gets the full value. From 536,870,912 bytes on the product wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(iLastBytes) * 8u);
}
} // namespace

// ---- CMonitorChannelsVector ----

void CMonitorChannelsVector::Insert(CMonitorChannel* pChannel)
{
    TRACE_FRAME("MVC::Ins");
    // Null is never stored, so the walks below call through Get without a test.
    if (!pChannel)
        return;
    pChannel->AddRef();
    // The first five go inline and the sixth becomes m_Heap[0], which is where Get(5) looks: 5 - 5
    // = 0.
    if (m_uiCount < m_Inline.size())
        m_Inline[m_uiCount] = pChannel;
    else
        m_Heap.push_back(pChannel);
    ++m_uiCount;
}

// Gives back the one reference Insert took per entry. The count is reset last because it bounds
// the release loop; afterwards the vector is empty and can be filled again.
void CMonitorChannelsVector::ReleaseAll()
{
    TRACE_FRAME("MCV::RelAl");
    for (size_t i = 0; i < m_uiCount; ++i)
        Get(i)->Release();
    m_Inline.fill(nullptr);
    m_Heap.clear();
    m_uiCount = 0;
}

int32_t CMonitorChannelsVector::SendMessageToMonitors(const char* szMessage, int iLength, int32_t iSendFlags)
{
    TRACE_FRAME("MCV::SMTM");
    int32_t iSent = 0;
    // With 4 channels and the counter at 6 the walk starts at 6 % 4 = 2 and visits 2, 3, 0, 1. The
    // test for an empty vector keeps the modulo from dividing by zero.
    const size_t uiStart = m_uiCount > 0 ? t_uiWalkStart++ % m_uiCount : 0;
    for (size_t i = 0; i < m_uiCount; ++i)
        if (Get((uiStart + i) % m_uiCount)->SendMessageToMonitor(szMessage, iLength, iSendFlags))
            ++iSent;
    return iSent;
}

int32_t CMonitorChannelsVector::SendDataPacketToMonitors(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MCV::SDPTM");
    const size_t uiStart = m_uiCount > 0 ? t_uiWalkStart++ % m_uiCount : 0;
    for (size_t i = 0; i < m_uiCount; ++i)
        Get((uiStart + i) % m_uiCount)->SendDataPacketToMonitor(pPacket);
    // The answer is the number of channels walked, not a count of successes, since the caller
    // works out the packet's unused uses from it.
    return static_cast<int32_t>(m_uiCount);
}

// ---- CMonitorChannelsMap ----

CMonitorChannelsMap::~CMonitorChannelsMap()
{
    TRACE_FRAME("MCM::~MCM");
    LeaveAllMonitors();
}

// Runs when the last holder lets go, be it the map or a walk still under way, and gives back the
// references GetWalkList took.
CMonitorChannelsMap::SWalkList::~SWalkList()
{
    for (CMonitorChannel* pChannel : m_Channels)
        pChannel->Release();
}

std::shared_ptr<const CMonitorChannelsMap::SWalkList> CMonitorChannelsMap::GetWalkList()
{
    {
        // The usual path: a short lock to copy the pointer. It is released before m_Mutex is taken
        // below, which keeps the lock order.
        CMutualExclusionLock walkLock(m_mxWalkList);
        if (m_pWalkList)
            return m_pWalkList;
    }
    CMutualExclusionLock lock(m_Mutex);
    CMutualExclusionLock walkLock(m_mxWalkList);
    // Made meanwhile by another walk: changes drop it under m_Mutex only.
    if (m_pWalkList)
        return m_pWalkList;
    auto pList = std::make_shared<SWalkList>();
    pList->m_Channels.reserve(m_Channels.size());
    for (auto& [iID, pChannel] : m_Channels)
    {
        // The list's own reference keeps a channel alive for a walk even after the channel has
        // left the map.
        pChannel->AddRef();
        pList->m_Channels.push_back(pChannel);
    }
    m_pWalkList = std::move(pList);
    return m_pWalkList;
}

std::shared_ptr<const CMonitorChannelsMap::SWalkList> CMonitorChannelsMap::DropWalkList()
{
    CMutualExclusionLock walkLock(m_mxWalkList);
    // The move leaves m_pWalkList null, which is what tells GetWalkList to build a new list.
    return std::move(m_pWalkList);
}

int32_t CMonitorChannelsMap::AddChannel(CMonitorChannel* pChannel)
{
    TRACE_FRAME("MCM::AC");
    if (!pChannel)
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    const int32_t iID = ++m_iLastID;
    // Set before the channel goes into the map, so whoever finds it there sees its id.
    pChannel->SetMonitorId(iID);
    pChannel->AddRef();
    m_Channels.emplace(iID, pChannel);
    // Mirrors the map's size so that the senders and queries can leave early on an empty map
    // without taking m_Mutex. Each change of the map must store it again.
    m_iCount.store(static_cast<int32_t>(m_Channels.size()), std::memory_order_release);
    const std::shared_ptr<const SWalkList> pOld = DropWalkList();
    // Unlocked by hand because pOld is declared after the lock and would otherwise be destroyed
    // first, releasing channels while m_Mutex is still held.
    lock.Unlock();
    return iID;
}

CMonitorChannel* CMonitorChannelsMap::FindMonitorChannel(int32_t iMonitorID, CMonitorChannel** ppHolder)
{
    TRACE_FRAME("MCM::FMC");
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return nullptr;
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Channels.find(iMonitorID);
    if (it == m_Channels.end())
        return nullptr;
    // The holder takes its reference under the lock; after the lock is gone, LeaveMonitorChannel
    // could release the channel before the caller had secured it.
    if (ppHolder)
        AssignSticky(ppHolder, it->second);
    return it->second;
}

int32_t CMonitorChannelsMap::FindMonitorChannels(const int32_t* piMonitorIDs, int32_t iCount,
                                                 std::vector<CMonitorChannel*>& channels)
{
    TRACE_FRAME("MCM::FMCs");
    channels.clear();
    if (!piMonitorIDs || iCount <= 0)
        return 0;
    channels.reserve(static_cast<size_t>(iCount));
    int32_t iFound = 0;
    CMutualExclusionLock lock(m_Mutex);
    // The result keeps the positions of the ids. For 4, 9, 4 with 9 unknown it holds channel 4,
    // null, channel 4 and the answer is 2; channel 4 then carries two references, one to drop per
    // entry.
    for (int32_t i = 0; i < iCount; ++i)
    {
        auto it = m_Channels.find(piMonitorIDs[i]);
        CMonitorChannel* pChannel = it != m_Channels.end() ? it->second : nullptr;
        if (pChannel)
        {
            pChannel->AddRef();
            ++iFound;
        }
        channels.push_back(pChannel);
    }
    return iFound;
}

bool CMonitorChannelsMap::LeaveMonitorChannel(ICaptureDeviceChannelsHub* pHub, int32_t iMonitorID)
{
    TRACE_FRAME("MCM::LMC");
    TRACE_WATCH(iMonitorID);
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Channels.find(iMonitorID);
    if (it == m_Channels.end())
        return false;
    CMonitorChannel* pChannel = it->second;
    // Calls are ended first, while the channel is still in the map and still has its connection.
    // This runs with m_Mutex held.
    pChannel->EndAllDeviceCalls(pHub);
    m_Channels.erase(it);
    m_iCount.store(static_cast<int32_t>(m_Channels.size()), std::memory_order_release);
    const std::shared_ptr<const SWalkList> pOld = DropWalkList();
    // A walk that still holds an older list now gets no connection from this channel and passes it
    // over.
    pChannel->SetConnection(nullptr);
    // Drops only the map's reference; the old walk list may hold another, which goes after the
    // unlock.
    pChannel->Release();
    lock.Unlock();
    return true;
}

void CMonitorChannelsMap::LeaveAllMonitors()
{
    TRACE_FRAME("MCM::LAM");
    CMutualExclusionLock lock(m_Mutex);
    // Only references are dropped here; unlike LeaveMonitorChannel, this neither ends device calls
    // nor clears the channels' connections.
    for (auto& [iID, pChannel] : m_Channels)
        pChannel->Release();
    m_Channels.clear();
    m_iCount.store(0, std::memory_order_release);
    const std::shared_ptr<const SWalkList> pOld = DropWalkList();
    lock.Unlock();
}

int32_t CMonitorChannelsMap::GetCount()
{
    TRACE_FRAME("MCM::GC");
    return m_iCount.load(std::memory_order_acquire);
}

void CMonitorChannelsMap::CopyChannels(CMonitorChannelsVector& snapshot)
{
    TRACE_FRAME("MCM::CC");
    CMutualExclusionLock lock(m_Mutex);
    // Adds to what the snapshot already holds, in ascending id order, with a reference for each
    // channel.
    for (auto& [iID, pChannel] : m_Channels)
        snapshot.Insert(pChannel);
}

namespace
{
// Resets the fields before asking for the connection, so a channel without one yields an empty
// address and zero rates rather than what the caller's array held before.
void FillUserEntry(CMonitorChannel* pChannel, SConnectedUserEntry& entry)
{
    entry.UserName.clear();
    pChannel->GetAuthenticatedUserName(entry.UserName);
    entry.RemoteAddress.clear();
    entry.ReceivedBytes = 0;
    entry.SentBytes = 0;
    CMessagingConnectionContext* pConnection = nullptr;
    if (!pChannel->GetConnection(&pConnection))
        return;
    pConnection->GetRemoteAddressText(entry.RemoteAddress);
    // Both traffic fields receive bits per second of the last counter period, not byte totals.
    entry.ReceivedBytes = static_cast<uint32_t>(BitRate(pConnection->m_tcReceived.m_iLastBytes));
    entry.SentBytes = static_cast<uint32_t>(BitRate(pConnection->GetTrafficCounters().m_iLastBytes));
    pConnection->Release();
}
} // namespace

int32_t CMonitorChannelsMap::GetConnectedUsers(SConnectedUserEntry* pEntries, int32_t iCount)
{
    TRACE_FRAME("MCM::GCU");
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    // The count taken here includes channels without a connection, as does the filling below, so
    // it is a fitting size for the array.
    if (!pEntries || iCount <= 0)
        return static_cast<int32_t>(m_Channels.size());
    int32_t iFilled = 0;
    for (auto& [iID, pChannel] : m_Channels)
    {
        if (iFilled >= iCount)
            break;
        FillUserEntry(pChannel, pEntries[iFilled++]);
    }
    return iFilled;
}

int32_t CMonitorChannelsMap::SearchConnectedUsers(const WideString& wsText, SConnectedUserEntry* pEntries,
                                                  int32_t iCount)
{
    TRACE_FRAME("MCM::SCU");
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    int32_t iFound = 0;
    for (auto& [iID, pChannel] : m_Channels)
    {
        // A positive iCount also caps a pure count: with pEntries null and iCount 10 the answer is
        // at most 10. With iCount 0 the walk goes through the whole map.
        if (iCount > 0 && iFound >= iCount)
            break;
        WideString wsUserName;
        pChannel->GetAuthenticatedUserName(wsUserName);
        // A channel without a connection is no match here, although GetConnectedUsers does list
        // it.
        if (!ContainsWholeWordNoCase(wsUserName, wsText) || !pChannel->HasConnection())
            continue;
        if (pEntries)
            FillUserEntry(pChannel, pEntries[iFound]);
        ++iFound;
    }
    return iFound;
}

// Makes one entry per user and device. With users in calls to 3 and 2 devices, a null array
// answers 5; an array of 4 gets three entries for the first user and one for the second.
int32_t CMonitorChannelsMap::GetUserDeviceConnections(SUserDeviceCall* pEntries, int32_t iCount)
{
    TRACE_FRAME("MCM::GUDC");
    if (m_iCount.load(std::memory_order_acquire) == 0 || (pEntries && iCount < 1))
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    int32_t iResult = 0;
    for (auto& [iID, pChannel] : m_Channels)
    {
        const std::set<int32_t> devices = pChannel->CopyCallDevices();
        WideString wsUserName;
        // Applied before the split between counting and filling, so both leave out the same
        // channels.
        if (devices.empty() || !pChannel->GetAuthenticatedUserName(wsUserName))
            continue;
        if (!pEntries)
        {
            iResult += static_cast<int32_t>(devices.size());
            continue;
        }
        for (int32_t iDeviceID : devices)
        {
            if (iResult >= iCount)
                return iResult;
            pEntries[iResult].UserName = wsUserName;
            pEntries[iResult].DeviceID = iDeviceID;
            ++iResult;
        }
    }
    return iResult;
}

// Puts into the snapshot the channels that pass the tests for iKind. The do-while(false) runs
// once; each break leads to the single Release of the connection, and a channel is taken only if
// bTake was set on the way.
void CMonitorChannelsMap::ChooseReceivers(int32_t iKind, CCaptureDeviceChannel* pDevice, int32_t iDeviceID,
                                          int32_t iLevel, CMonitorChannelsVector& snapshot)
{
    TRACE_FRAME("MCM::CR");
    // Outside the map's lock: a viewer that leaves meanwhile has no
    // connection any more and is passed over, one that arrives meanwhile
    // is reached from the next message on.
    const std::shared_ptr<const SWalkList> pList = GetWalkList();
    for (CMonitorChannel* pChannel : pList->m_Channels)
    {
        CMessagingConnectionContext* pConnection = nullptr;
        if (!pChannel->GetConnection(&pConnection))
            continue;
        bool bTake = false;
        do
        {
            // The device's own link is not sent the device's own data.
            if (pDevice && pDevice->FindConnection(pConnection))
                break;
            if (!WantsDeviceMessages(pConnection))
                break;
            if (iKind == rkPacket && !pConnection->IsReadyForFurtherData())
                break;
            // A message about no device skips the permission and access tests that follow. A
            // packet with device id 0 still goes through them.
            if (iDeviceID == 0 && iKind != rkPacket)
            {
                bTake = true;
                break;
            }
            // For messages by id, links with m_bServerSide false are taken here, ahead of the
            // messaging, direct-link and access tests and without queueing the device.
            if (iKind == rkMessageByID && !pConnection->m_bServerSide)
            {
                bTake = true;
                break;
            }
            if (iKind != rkPacket && !pConnection->IsMonitorMessagingAllowed())
                break;
            if (IsDirectLinkViewer(pConnection))
                break;
            if (!pChannel->IsDeviceAccessLevelSufficient(iDeviceID, m_pAccessTables, iLevel))
                break;
            // A viewer not yet told about the device is told first; the
            // message itself waits for the next one.
            if (iKind != rkPacket && pConnection->QueueDeviceToSend(iDeviceID) != 0)
                break;
            bTake = true;
        } while (false);
        // The snapshot keeps the channel, not this connection, so the connection's reference is
        // given back in either case.
        pConnection->Release();
        if (bTake)
            snapshot.Insert(pChannel);
    }
}

int32_t CMonitorChannelsMap::SendMessageToMonitors(const char* szMessage, int iLength, CCaptureDeviceChannel* pDevice,
                                                   int32_t iSendFlags)
{
    TRACE_FRAME("MCM::SMTM1");
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return 0;
    CMonitorChannelsVector snapshot;
    // A null device becomes id 0, which ChooseReceivers treats as a message about no device.
    ChooseReceivers(rkMessageByDevice, pDevice, pDevice ? pDevice->GetDeviceID() : 0, ACCESS_AWARE, snapshot);
    return snapshot.SendMessageToMonitors(szMessage, iLength, iSendFlags);
}

int32_t CMonitorChannelsMap::SendMessageToMonitors2(const char* szMessage, int iLength, int32_t iDeviceID,
                                                    int32_t iSendFlags)
{
    TRACE_FRAME("MCM::SMTM2");
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return 0;
    CMonitorChannelsVector snapshot;
    // With no device object the test for the device's own link does not apply.
    ChooseReceivers(rkMessageByID, nullptr, iDeviceID, ACCESS_AWARE, snapshot);
    return snapshot.SendMessageToMonitors(szMessage, iLength, iSendFlags);
}

int32_t CMonitorChannelsMap::SendDataPacketToMonitors(SBinaryPacketFields* pPacket, CCaptureDeviceChannel* pDevice,
                                                      int32_t iOperation)
{
    TRACE_FRAME("MCM::SDPTM");
    if (m_iCount.load(std::memory_order_acquire) == 0 || !pPacket)
        return 0;
    CMonitorChannelsVector snapshot;
    ChooseReceivers(rkPacket, pDevice, pDevice ? pDevice->GetDeviceID() : 0, GetFileOperationAccessLevel(iOperation),
                    snapshot);
    return snapshot.SendDataPacketToMonitors(pPacket);
}

int32_t CMonitorChannelsMap::SendCaptureDeviceToMonitors(CCaptureDeviceChannel* pDevice)
{
    TRACE_FRAME("MCM::SCDTM");
    if (!pDevice || m_iCount.load(std::memory_order_acquire) == 0)
        return 0;
    const int32_t iDeviceID = pDevice->GetDeviceID();
    int32_t iTold = 0;
    // Held for the whole walk, as this works on the map directly and only queues the device
    // instead of sending from a snapshot.
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iID, pChannel] : m_Channels)
    {
        CMessagingConnectionContext* pConnection = nullptr;
        if (!pChannel->GetConnection(&pConnection))
            continue;
        // Close to the tests in ChooseReceivers, but readiness is required here and the messaging
        // permission is not asked.
        if (!pDevice->FindConnection(pConnection) && WantsDeviceMessages(pConnection) &&
            pConnection->IsReadyForFurtherData() && !IsDirectLinkViewer(pConnection) &&
            pChannel->IsDeviceAccessLevelSufficient(iDeviceID, m_pAccessTables, ACCESS_AWARE))
        {
            // The viewer is counted whatever the queueing answers.
            pConnection->QueueDeviceToSend(iDeviceID);
            ++iTold;
        }
        pConnection->Release();
    }
    return iTold;
}

void CMonitorChannelsMap::ConnectMonitorsPeersWithDevice(ICaptureDeviceChannelsHub* pHub,
                                                         CCaptureDeviceChannel* pDevice)
{
    TRACE_FRAME("MCM::CMPWD");
    if (!pHub || !pDevice || m_iCount.load(std::memory_order_acquire) == 0)
        return;
    // Fetched once before the lock; a device without a default connection has nothing to pair. The
    // reference lasts through the loop and is released after m_Mutex.
    CMessagingConnectionContext* pDefault = nullptr;
    if (!pDevice->GetDefaultConnection(&pDefault))
        return;
    {
        CMutualExclusionLock lock(m_Mutex);
        for (auto& [iID, pChannel] : m_Channels)
        {
            CMessagingConnectionContext* pConnection = nullptr;
            if (!pChannel->GetConnection(&pConnection))
                continue;
            // ConnectPeers is called with m_Mutex held, so its work delays other users of the map.
            if (IsDirectLinkViewer(pConnection))
                pHub->ConnectPeers(pConnection, pDefault);
            pConnection->Release();
        }
    }
    pDefault->Release();
}
