/*
 * Represents a remote device on the server: the list of links it is reached over, its records, its
 * histories and the offset between its clock and the server's. The list counts a reference on each
 * link and mirrors the first few in atomics, so that a lookup can often skip the mutex. Records,
 * events history and locations history each have a mutex of their own, and calls into the link
 * list are made without the records lock. The time offset is derived from NTP data in the status
 * extension or estimated from an arriving timestamp, and is read without a lock.
 */
#include "devices/CaptureDeviceChannel.h"

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MediaRecorderStatus.h"
#include "records/MonitorMessage.h"
#include "storage/DeviceEventsHistory.h"
#include "storage/DeviceLocationsHistory.h"

#include <algorithm>

namespace
{
constexpr int32_t EVENT_DEVICE_DISCONNECTED = 26;
// A device clock may drift this far from the server's before the offset is
// estimated again.
constexpr uint64_t TIMESTAMP_WINDOW_US = 60000000;
// Allowed for the packet's way from the device.
constexpr uint64_t TRANSIT_ALLOWANCE_US = 500000;
// NTP times in 64 bits count units of 1/2^32 second, so a difference divided by this gives
// seconds.
constexpr double NTP_FRACTION_PER_SECOND = 4294967296.0;
constexpr int32_t CHANNEL_KIND_VIDEO = 1;
constexpr int32_t CHANNEL_KIND_AUDIO = 2;
} // namespace

// ---- CConnectionContextsList ----

CConnectionContextsList::~CConnectionContextsList()
{
    TRACE_FRAME("CCL::~CCL");
    ReleaseAll();
}

// The list takes its own reference and the caller keeps its own. Duplicates are not filtered: a
// link added twice is held twice and needs two removals. The first link in the list is the default
// one.
void CConnectionContextsList::AddConnection(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CCL::AC");
    if (!pContext)
        return;
    CMutualExclusionLock lock(m_Mutex);
    pContext->AddRef();
    m_Connections.push_back(pContext);
    m_iCount.store(static_cast<int32_t>(m_Connections.size()), std::memory_order_release);
    PublishFirstLocked();
}

// True means that the removed link was the default, so the next one, if there is one, has taken
// its place. False means either that another link was removed or that nothing was.
bool CConnectionContextsList::RemoveConnection(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CCL::RC");
    CMutualExclusionLock lock(m_Mutex);
    auto it = std::find(m_Connections.begin(), m_Connections.end(), pContext);
    if (it == m_Connections.end() || !pContext)
        return false;
    // Has to be worked out before the erase, which invalidates the iterator.
    const bool bWasDefault = it == m_Connections.begin();
    m_Connections.erase(it);
    m_iCount.store(static_cast<int32_t>(m_Connections.size()), std::memory_order_release);
    // The link leaves the published entries before the list's reference goes.
    PublishFirstLocked();
    pContext->Release();
    return bWasDefault;
}

// The caller holds m_Mutex. Has to follow every change of membership or order, as FindConnection
// trusts these entries without locking. Slots past the end are set to null: with one link left,
// slot 0 holds it and the others are emptied, so no removed link stays visible.
void CConnectionContextsList::PublishFirstLocked()
{
    TRACE_FRAME("CCL::PFL");
    for (size_t i = 0; i < QUICK_CONNECTIONS; ++i)
        m_apFirst[i].store(i < m_Connections.size() ? m_Connections[i] : nullptr, std::memory_order_release);
    CountLinksChange();
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool CConnectionContextsList::FindConnection(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CCL::FC");
    // Unused published slots hold null, so a null argument would match one of them and be reported
    // as a member.
    if (!pContext)
        return false;
    // A published entry is a member at the moment it is read; a link not seen
    // there (more links, or a change under way) is looked for under the lock.
    for (const std::atomic<CMessagingConnectionContext*>& first : m_apFirst)
        if (first.load(std::memory_order_acquire) == pContext)
            return true;
    CMutualExclusionLock lock(m_Mutex);
    return std::find(m_Connections.begin(), m_Connections.end(), pContext) != m_Connections.end();
}

// With a holder, the reference is taken while the list is locked, so the link can't go away
// between the lookup and its use; the caller releases it later. Without a holder the returned
// pointer is not counted. An empty list leaves the holder untouched, so it should start as null.
CMessagingConnectionContext* CConnectionContextsList::GetDefaultConnection(CMessagingConnectionContext** ppHolder)
{
    TRACE_FRAME("CCL::GDC");
    CMutualExclusionLock lock(m_Mutex);
    if (m_Connections.empty())
        return nullptr;
    CMessagingConnectionContext* pDefault = m_Connections.front();
    if (ppHolder)
        AssignSticky(ppHolder, pDefault);
    return pDefault;
}

// Picks the link with the shortest write queue. The comparison is strict, so the earliest link
// wins a tie: lengths 5, 2, 2 give the second. On an empty list it returns null and, unlike
// GetDefaultConnection, also assigns null to the holder.
CMessagingConnectionContext* CConnectionContextsList::GetMostAvailableConnection(
    CMessagingConnectionContext** ppHolder)
{
    TRACE_FRAME("CCL::GMAC");
    CMutualExclusionLock lock(m_Mutex);
    CMessagingConnectionContext* pBest = nullptr;
    int iBestLength = 0;
    for (CMessagingConnectionContext* pContext : m_Connections)
    {
        const int iLength = pContext->GetCurrentWriteQueueLength();
        if (!pBest || iLength < iBestLength)
        {
            pBest = pContext;
            iBestLength = iLength;
        }
    }
    if (ppHolder)
        AssignSticky(ppHolder, pBest);
    return pBest;
}

// Makes a link that is already in the list the default and returns the one it displaced. Null
// means that nothing changed: the list is empty, the link is already first, or it is not a member.
CMessagingConnectionContext* CConnectionContextsList::ReplaceDefaultConnection(
    CMessagingConnectionContext* pContext, CMessagingConnectionContext** ppHolder)
{
    TRACE_FRAME("CCL::RDC");
    CMutualExclusionLock lock(m_Mutex);
    if (m_Connections.empty() || m_Connections.front() == pContext)
        return nullptr;
    auto it = std::find(m_Connections.begin(), m_Connections.end(), pContext);
    if (it == m_Connections.end())
        return nullptr;
    // Read before the rotation moves it. Only the chosen link changes its relative place: A, B, C
    // with C chosen becomes C, A, B, and A is returned.
    CMessagingConnectionContext* pPrevious = m_Connections.front();
    if (ppHolder)
        AssignSticky(ppHolder, pPrevious);
    // The link keeps the list's reference; it only moves to the front.
    std::rotate(m_Connections.begin(), it, it + 1);
    PublishFirstLocked();
    return pPrevious;
}

void CConnectionContextsList::SetRemoteIdentity(const WideString& wsName)
{
    TRACE_FRAME("CCL::SRI");
    CMutualExclusionLock lock(m_Mutex);
    for (CMessagingConnectionContext* pContext : m_Connections)
        pContext->SetRemoteID(wsName);
}

// Returns the identifier of the first matching entry in link order, or -1 if there is none. With
// bFilter set, only entries marked Manual count.
int32_t CConnectionContextsList::FindRecordingIdentifier(int32_t iDeviceID, int32_t iChannelKind,
                                                         int32_t iChannelIndex, bool bFilter)
{
    TRACE_FRAME("CCL::FRI");
    CMutualExclusionLock lock(m_Mutex);
    for (CMessagingConnectionContext* pContext : m_Connections)
    {
        // Only a peer server this server linked to reports its recordings.
        if (pContext->m_bServerSide)
            continue;
        for (const SChannelIdentifier& entry : pContext->GetEntryList())
        {
            if (entry.DeviceID != iDeviceID || (bFilter && !entry.Manual))
                continue;
            // A kind other than video or audio yields -1, and the test for a non-negative index
            // below then refuses the entry, even if the caller asks for index -1.
            const int32_t iEntryIndex = iChannelKind == CHANNEL_KIND_VIDEO   ? entry.VideoChannel
                                        : iChannelKind == CHANNEL_KIND_AUDIO ? entry.AudioChannel
                                                                             : -1;
            if (iEntryIndex >= 0 && iEntryIndex == iChannelIndex && entry.Identifier >= 0)
                return entry.Identifier;
        }
    }
    return -1;
}

// Appends one entry for each server-side link whose address can be had and returns how many were
// added; entries already in the message stay.
int32_t CConnectionContextsList::FillRouteStatistics(SMonitorMessage& message)
{
    TRACE_FRAME("CCL::FRS");
    CMutualExclusionLock lock(m_Mutex);
    int32_t iAdded = 0;
    for (CMessagingConnectionContext* pContext : m_Connections)
    {
        if (!pContext->m_bServerSide)
            continue;
        SRouteStatisticsEntry entry;
        if (!pContext->GetRemoteAddressText(entry.Address))
            continue;
        const STrafficCounters sent = pContext->GetTrafficCounters();
        // Added as unsigned because a signed sum could overflow, which is undefined. 2000000000 +
        // 1000000000 is stored as -1294967296, and a reader gets 3000000000 back by casting to
        // uint32_t.
        entry.Size = static_cast<int32_t>(static_cast<uint32_t>(pContext->m_tcReceived.m_iLastBytes) +
                                          static_cast<uint32_t>(sent.m_iLastBytes));
        message.RouteStatistics.push_back(std::move(entry));
        ++iAdded;
    }
    return iAdded;
}

// Adds to what the caller passes in and doesn't reset it, so the totals need to start from fresh
// counters, as in FillDeviceEntry.
void CConnectionContextsList::SumTrafficCounters(STrafficCounters& received, STrafficCounters& sent)
{
    TRACE_FRAME("CCL::STC");
    CMutualExclusionLock lock(m_Mutex);
    for (CMessagingConnectionContext* pContext : m_Connections)
    {
        received.Accumulate(pContext->m_tcReceived);
        sent.Accumulate(pContext->GetTrafficCounters());
    }
}

// The caller owns one reference for each returned link and has to release them all. They are taken
// under the lock, so the links outlive a removal from the list while the caller works through the
// copy unlocked.
std::vector<CMessagingConnectionContext*> CConnectionContextsList::CopyConnections()
{
    TRACE_FRAME("CCL::CC");
    CMutualExclusionLock lock(m_Mutex);
    for (CMessagingConnectionContext* pContext : m_Connections)
        pContext->AddRef();
    return m_Connections;
}

void CConnectionContextsList::ReleaseAll()
{
    TRACE_FRAME("CCL::RA");
    // The links are moved out under the lock and released after it, so whatever a last Release
    // sets off doesn't run with the list locked. A second call finds nothing to release, which
    // matters because the channel's destructor calls this before the list's own destructor does.
    std::vector<CMessagingConnectionContext*> connections;
    {
        CMutualExclusionLock lock(m_Mutex);
        connections.swap(m_Connections);
        m_iCount.store(0, std::memory_order_release);
        PublishFirstLocked();
    }
    for (CMessagingConnectionContext* pContext : connections)
        pContext->Release();
}

// ---- CCaptureDeviceChannel ----

CCaptureDeviceChannel::CCaptureDeviceChannel() = default;

CCaptureDeviceChannel::~CCaptureDeviceChannel()
{
    TRACE_FRAME("CDC::~CDC");
    m_Connections.ReleaseAll();
    AssignSticky(&m_pEarthTime, nullptr);
    m_pEventsHistory.reset();
    m_pLocationsHistory.reset();
}

void CCaptureDeviceChannel::SetConfigurationFromXML(CXMLElement element)
{
    TRACE_FRAME("CDC::SCFX");
    CMutualExclusionLock lock(m_mxRecords);
    m_Configuration.Read(element);
    // The id is also kept in an atomic so that it can be read without the records lock; each
    // change of the configuration has to store it again.
    m_iDeviceID.store(m_Configuration.DeviceID, std::memory_order_release);
}

void CCaptureDeviceChannel::SetConfiguration(const CCaptureDeviceConfiguration& configuration)
{
    TRACE_FRAME("CDC::SC");
    CMutualExclusionLock lock(m_mxRecords);
    m_Configuration = configuration;
    m_iDeviceID.store(m_Configuration.DeviceID, std::memory_order_release);
}

// Shared by both AcceptStatus forms: fnRead fills m_Status in place under the records lock, then
// the name is given to each link. The name is copied because m_Status may change once the lock is
// gone.
template <typename FRead>
void CCaptureDeviceChannel::AcceptStatusWith(FRead fnRead)
{
    WideString wsName;
    {
        CMutualExclusionLock lock(m_mxRecords);
        fnRead(m_Status);
        wsName = m_Status.Name;
    }
    // Outside the records lock: the list takes its own.
    m_Connections.SetRemoteIdentity(wsName);
}

void CCaptureDeviceChannel::AcceptStatus(CXMLElement element)
{
    TRACE_FRAME("CDC::AS");
    AcceptStatusWith([element](CCaptureDeviceStatus& status) { status.Read(element); });
}

void CCaptureDeviceChannel::AcceptRules(CXMLElement element)
{
    TRACE_FRAME("CDC::AR");
    CMutualExclusionLock lock(m_mxRecords);
    m_Rules.Read(element);
}

void CCaptureDeviceChannel::AcceptStatus(SReceivedMessageRecord& received)
{
    TRACE_FRAME("CDC::ASR");
    AcceptStatusWith([&received](CCaptureDeviceStatus& status) { received.ReadCurrentElement(status); });
}

void CCaptureDeviceChannel::AcceptRules(SReceivedMessageRecord& received)
{
    TRACE_FRAME("CDC::ARR");
    CMutualExclusionLock lock(m_mxRecords);
    received.ReadCurrentElement(m_Rules);
}

// Stores the extension and, if it carries a pair of device timestamp and NTP time, renews the time
// offset from it. Without such a pair or without a time source the current offset stays.
void CCaptureDeviceChannel::AcceptStatusExtension(CXMLElement element)
{
    TRACE_FRAME("CDC::ASE");
    int64_t llDeviceTimestamp = 0;
    int64_t llDeviceNTP = 0;
    IEarthTimeSource* pEarthTime = nullptr;
    {
        CMutualExclusionLock lock(m_mxRecords);
        m_StatusExtension.Read(element);
        if (!m_StatusExtension.GetTimestampSync(llDeviceTimestamp, llDeviceNTP))
            return;
        // Takes a counted reference under the lock, so that SetEarthTime can replace the source
        // while this call still uses it. It is released at the end.
        AssignSticky(&pEarthTime, m_pEarthTime);
    }
    // The time source is asked without the records lock.
    if (!pEarthTime)
        return;
    DeriveTimeOffset(pEarthTime, llDeviceTimestamp, llDeviceNTP);
    pEarthTime->Release();
}

// The offset is the NTP difference in microseconds plus the server clock minus the device
// timestamp. Example: the device's NTP time is 2 s past the server's last synchronisation, which
// gives 2000000; with a server clock of 50000000 and a device timestamp of 10000000 the offset is
// 42000000. ToServerTime then maps 10000000 to 52000000, the server clock 2 s after its
// synchronisation.
void CCaptureDeviceChannel::DeriveTimeOffset(IEarthTimeSource* pEarthTime, int64_t llDeviceTimestamp,
                                             int64_t llDeviceNTP)
{
    TRACE_FRAME("CDC::DTO");
    uint64_t ullServerNTP = 0;
    uint64_t ullServerClock = 0;
    // The server has no synchronisation to compare with, so offset and state stay as they were.
    if (!pEarthTime->GetLastSynchronisation(ullServerNTP, ullServerClock))
        return;
    // The NTP difference exactly in 64 bits, then scaled in double precision.
    const int64_t llNTPDifference = static_cast<int64_t>(static_cast<uint64_t>(llDeviceNTP) - ullServerNTP);
    const int64_t llScaled =
        static_cast<int64_t>(static_cast<double>(llNTPDifference) * 1000000.0 / NTP_FRACTION_PER_SECOND);
    const int64_t llOffset = llScaled + static_cast<int64_t>(ullServerClock - static_cast<uint64_t>(llDeviceTimestamp));
    // The offset is stored before the state. A reader that acquires a non-zero state therefore
    // finds an offset already in place.
    m_llTimeOffset.store(llOffset, std::memory_order_release);
    // State 0 means no usable offset, 1 one derived from NTP, and 2 one estimated by
    // CheckDeviceTimestampAt. The readers here only tell zero from non-zero.
    m_iOffsetState.store(1, std::memory_order_release);
}

// Replaces the record only; unlike AcceptStatus, it doesn't pass the name on to the links.
void CCaptureDeviceChannel::SetStatus(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("CDC::SS");
    CMutualExclusionLock lock(m_mxRecords);
    m_Status = status;
}

void CCaptureDeviceChannel::SetRules(const CCaptureDeviceRules& rules)
{
    TRACE_FRAME("CDC::SR");
    CMutualExclusionLock lock(m_mxRecords);
    m_Rules = rules;
}

// Unlike AcceptStatusExtension, this leaves the time offset alone.
void CCaptureDeviceChannel::SetStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("CDC::SSE");
    CMutualExclusionLock lock(m_mxRecords);
    m_StatusExtension = extension;
}

void CCaptureDeviceChannel::SetFences(const FencesList& fences)
{
    TRACE_FRAME("CDC::SF");
    CMutualExclusionLock lock(m_mxRecords);
    m_Fences = fences;
}

// Like the getters after it, copies the record under the lock, so the caller gets a consistent
// state that later updates don't touch. The result is true in every case.
bool CCaptureDeviceChannel::GetConfiguration(CCaptureDeviceConfiguration& configuration)
{
    TRACE_FRAME("CDC::GC");
    CMutualExclusionLock lock(m_mxRecords);
    configuration = m_Configuration;
    return true;
}

bool CCaptureDeviceChannel::GetStatus(CCaptureDeviceStatus& status)
{
    TRACE_FRAME("CDC::GS");
    CMutualExclusionLock lock(m_mxRecords);
    status = m_Status;
    return true;
}

bool CCaptureDeviceChannel::GetRules(CCaptureDeviceRules& rules)
{
    TRACE_FRAME("CDC::GR");
    CMutualExclusionLock lock(m_mxRecords);
    rules = m_Rules;
    return true;
}

bool CCaptureDeviceChannel::GetStatusExtension(CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("CDC::GSE");
    CMutualExclusionLock lock(m_mxRecords);
    extension = m_StatusExtension;
    return true;
}

bool CCaptureDeviceChannel::GetFences(FencesList& fences)
{
    TRACE_FRAME("CDC::GF");
    CMutualExclusionLock lock(m_mxRecords);
    fences = m_Fences;
    return true;
}

WideString CCaptureDeviceChannel::GetDeviceName()
{
    TRACE_FRAME("CDC::GDN");
    CMutualExclusionLock lock(m_mxRecords);
    return m_Status.Name;
}

void CCaptureDeviceChannel::SetUserName(const WideString& wsName)
{
    TRACE_FRAME("CDC::SUN");
    CMutualExclusionLock lock(m_mxRecords);
    m_wsUserName = wsName;
}

WideString CCaptureDeviceChannel::GetUserName()
{
    TRACE_FRAME("CDC::GUN");
    CMutualExclusionLock lock(m_mxRecords);
    return m_wsUserName;
}

void CCaptureDeviceChannel::SetWebInterfaceAddress(const WideString& wsAddress)
{
    TRACE_FRAME("CDC::SWIA");
    CMutualExclusionLock lock(m_mxRecords);
    m_wsWebInterfaceAddress = wsAddress;
}

WideString CCaptureDeviceChannel::GetWebInterfaceAddress()
{
    TRACE_FRAME("CDC::GWIA");
    CMutualExclusionLock lock(m_mxRecords);
    return m_wsWebInterfaceAddress;
}

void CCaptureDeviceChannel::AddDeviceFeature(int32_t iFeature)
{
    TRACE_FRAME("CDC::ADF");
    CMutualExclusionLock lock(m_mxRecords);
    // The set is made with the first feature, so a channel without features carries only a null
    // pointer, which HasDeviceFeature reads as no features.
    if (!m_pFeatures)
        m_pFeatures = std::make_unique<std::set<int32_t>>();
    m_pFeatures->insert(iFeature);
}

bool CCaptureDeviceChannel::HasDeviceFeature(int32_t iFeature)
{
    TRACE_FRAME("CDC::HDF");
    CMutualExclusionLock lock(m_mxRecords);
    return m_pFeatures && m_pFeatures->count(iFeature) != 0;
}

void CCaptureDeviceChannel::SetEarthTime(IEarthTimeSource* pEarthTime)
{
    TRACE_FRAME("CDC::SET");
    CMutualExclusionLock lock(m_mxRecords);
    AssignSticky(&m_pEarthTime, pEarthTime);
}

void CCaptureDeviceChannel::SetUp(bool bUp)
{
    TRACE_FRAME("CDC::SU");
    // The exchange sets the new state and fetches the old one in one step, so of several calls
    // reporting the device down only one sees the change and logs it.
    const bool bWasUp = m_bUp.exchange(bUp, std::memory_order_acq_rel);
    if (!bWasUp || bUp)
        return;
    // The disconnection goes into a history that already exists; none is created for it.
    CMutualExclusionLock lock(m_mxEventsHistory);
    if (!m_pEventsHistory)
        return;
    SCaptureDeviceEvent event;
    event.Type = EVENT_DEVICE_DISCONNECTED;
    event.DeviceID = GetDeviceID();
    m_pEventsHistory->LogEvent(event, true);
}

// Creates the history on the first call and tells the caller so through pbCreated, which may be
// null. The channel keeps ownership: the pointer stays valid until the channel is destroyed and
// must not be deleted.
CDeviceEventsHistory* CCaptureDeviceChannel::GetEventsHistory(bool* pbCreated)
{
    TRACE_FRAME("CDC::GEH");
    CMutualExclusionLock lock(m_mxEventsHistory);
    const bool bCreate = !m_pEventsHistory;
    if (bCreate)
        m_pEventsHistory = std::make_unique<CDeviceEventsHistory>();
    if (pbCreated)
        *pbCreated = bCreate;
    return m_pEventsHistory.get();
}

// Works as GetEventsHistory does, but under a mutex of its own, so the two histories don't block
// each other.
CDeviceLocationsHistory* CCaptureDeviceChannel::GetLocationsHistory(bool* pbCreated)
{
    TRACE_FRAME("CDC::GLH");
    CMutualExclusionLock lock(m_mxLocationsHistory);
    const bool bCreate = !m_pLocationsHistory;
    if (bCreate)
        m_pLocationsHistory = std::make_unique<CDeviceLocationsHistory>();
    if (pbCreated)
        *pbCreated = bCreate;
    return m_pLocationsHistory.get();
}

// Asks without creating, which GetEventsHistory would do.
bool CCaptureDeviceChannel::HasEventsHistory()
{
    TRACE_FRAME("CDC::HEH");
    CMutualExclusionLock lock(m_mxEventsHistory);
    return m_pEventsHistory != nullptr;
}

bool CCaptureDeviceChannel::HasLocationsHistory()
{
    TRACE_FRAME("CDC::HLH");
    CMutualExclusionLock lock(m_mxLocationsHistory);
    return m_pLocationsHistory != nullptr;
}

void CCaptureDeviceChannel::HandleRecordingConfigurationChange()
{
    TRACE_FRAME("CDC::HRCC");
    {
        // The inner block ends this lock before the next is taken, so the two history locks are
        // not nested and can't deadlock over their order.
        CMutualExclusionLock lock(m_mxEventsHistory);
        if (m_pEventsHistory)
            m_pEventsHistory->HandleConfigurationChange();
    }
    CMutualExclusionLock lock(m_mxLocationsHistory);
    if (m_pLocationsHistory)
        m_pLocationsHistory->HandleConfigurationChange();
}

uint64_t CCaptureDeviceChannel::ToServerTime(uint64_t ullTimestamp) const
{
    TRACE_FRAME("CDC::TST");
    if (m_iOffsetState.load(std::memory_order_acquire) == 0)
        return ullTimestamp;
    // A negative offset works through unsigned wrap-around: an offset of -5 added to a timestamp
    // of 100 gives 95.
    return ullTimestamp + static_cast<uint64_t>(m_llTimeOffset.load(std::memory_order_acquire));
}

void CCaptureDeviceChannel::CheckDeviceTimestamp(uint64_t ullTimestamp)
{
    TRACE_FRAME("CDC::CDT");
    CheckDeviceTimestampAt(ullTimestamp, static_cast<uint64_t>(GetUtcMicrosecondsSince1601()));
}

// Drops an offset that puts the device more than 60 s away from ullNow, then estimates a new one.
// Example in seconds: timestamp 10 with offset 100 gives 110; at 180 that is 70 too early, so a
// warning is logged and the offset becomes 180 - 10 - 0.5 = 169.5. The timestamp now maps to
// 179.5.
void CCaptureDeviceChannel::CheckDeviceTimestampAt(uint64_t ullTimestamp, uint64_t ullNow)
{
    TRACE_FRAME("CDC::CDTA");
    if (m_iOffsetState.load(std::memory_order_acquire) != 0)
    {
        const uint64_t ullAdjusted = ullTimestamp + static_cast<uint64_t>(m_llTimeOffset.load(std::memory_order_acquire));
        // The window is added to the smaller side instead of subtracting the times, since an
        // unsigned difference would wrap when the device is ahead. A gap of exactly 60 s is still
        // accepted.
        if (ullAdjusted + TIMESTAMP_WINDOW_US < ullNow)
        {
            LogTimestampWarning(u"Device timestamp much earlier than my timestamp", (ullNow - ullAdjusted) / 1000000);
            m_iOffsetState.store(0, std::memory_order_release);
        }
        else if (ullNow + TIMESTAMP_WINDOW_US < ullAdjusted)
        {
            LogTimestampWarning(u"Device timestamp much later than my timestamp", (ullAdjusted - ullNow) / 1000000);
            m_iOffsetState.store(0, std::memory_order_release);
        }
    }
    // Read again because the checks above may have just reset it; the first timestamp of a device
    // without an offset also arrives here.
    if (m_iOffsetState.load(std::memory_order_acquire) == 0)
    {
        // If the device clock is ahead, the unsigned result wraps and the cast makes it negative:
        // now 5 s and timestamp 8 s give -3.5 s.
        m_llTimeOffset.store(static_cast<int64_t>(ullNow - ullTimestamp - TRANSIT_ALLOWANCE_US), std::memory_order_release);
        m_iOffsetState.store(2, std::memory_order_release);
    }
}

void CCaptureDeviceChannel::LogTimestampWarning(const char16_t* wszText, uint64_t ullSeconds)
{
    TRACE_FRAME("CDC::LTW");
    IXMLLogger* pLogger = GetLogger();
    // Checked first, so that no duration is formatted and no document built for a message that
    // would not be written.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    char szDuration[100];
    FormatSecondsDuration(static_cast<int64_t>(ullSeconds), szDuration, sizeof(szDuration));
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementText(message, u"Difference", szDuration);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

void CCaptureDeviceChannel::FillDeviceEntry(SDeviceListEntry& entry)
{
    TRACE_FRAME("CDC::FDE");
    entry.DeviceID = GetDeviceID();
    {
        // Held only for the copy and given up before the link list is asked, which takes its own
        // lock.
        CMutualExclusionLock lock(m_mxRecords);
        entry.Name = m_Status.Name;
        entry.CanSleep = m_Status.CanSleep;
        entry.VPN = m_Status.VPN;
    }
    // Starts as null because the holder is assigned as a counted reference; the Release below
    // gives it back.
    CMessagingConnectionContext* pDefault = nullptr;
    if (m_Connections.GetDefaultConnection(&pDefault))
    {
        entry.RemoteAddress.clear();
        pDefault->GetRemoteAddressText(entry.RemoteAddress);
        // The traffic is summed over all links, while the address and version come from the
        // default link only.
        STrafficCounters received;
        STrafficCounters sent;
        m_Connections.SumTrafficCounters(received, sent);
        entry.ReceivedBytes = static_cast<uint32_t>(received.m_iLastBytes);
        entry.SentBytes = static_cast<uint32_t>(sent.m_iLastBytes);
        entry.ReceivedPackets = received.m_iLastPackets;
        entry.SentPackets = sent.m_iLastPackets;
        entry.ClientVersion = pDefault->m_uiPeerVersionNumber;
        pDefault->Release();
    }
    else
    {
        // Without a link the fields are reset one by one, so an entry that the caller reuses
        // doesn't show the values of another device.
        entry.RemoteAddress.clear();
        entry.ReceivedBytes = 0;
        entry.SentBytes = 0;
        entry.ReceivedPackets = 0;
        entry.SentPackets = 0;
        entry.ClientVersion = 0;
    }
}

// Type and device id are set even if no link adds an entry; the result is the number of entries
// added.
int32_t CCaptureDeviceChannel::FillRouteStatistics(SMonitorMessage& message)
{
    TRACE_FRAME("CDC::FRS");
    message.Type = mmtDeviceRoutingStatistics;
    message.DeviceID = GetDeviceID();
    return m_Connections.FillRouteStatistics(message);
}

// Narrows the search to this device's id; -1 means that no link reports a matching recording.
int32_t CCaptureDeviceChannel::FindRecordingIdentifier(int32_t iChannelKind, int32_t iChannelIndex, bool bFilter)
{
    TRACE_FRAME("CDC::FRI");
    return m_Connections.FindRecordingIdentifier(GetDeviceID(), iChannelKind, iChannelIndex, bFilter);
}
