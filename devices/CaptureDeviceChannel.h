#pragma once
// A connected (remote) device as the server sees it: the records it sent,
// the links it is reached through, the offset between its media clock and
// the server clock, and its own event and location histories. Made as
// AutoDeleteThreadObjectImpl<CCaptureDeviceChannel> and kept by the channels
// map while the device is known.
//
// Records are replaced by the thread that reads the device's link while the
// every-second job, pages and viewers read them: every record is copied in
// and out under the channel's records lock (the Read*/Modify* forms run a
// function under it instead of copying). The time offset is two atomics.
// Lock order: channels map, then a channel's connection list or its records
// lock; neither of those two is held while the other is taken.

#include "devices/DeviceInformation.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"
#include "net/TrafficCounters.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Geofences.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class CDeviceEventsHistory;
class CDeviceLocationsHistory;
class CMessagingConnectionContext;
class CXMLElement;
class IXMLLogger;
struct SDeviceListEntry;
struct SMonitorMessage;
struct SReceivedMessageRecord;

// The server's network time as a device's timestamp sync needs it.
class IEarthTimeSource : public virtual ISticky
{
public:
    // False until the server clock is synchronised. Otherwise the NTP time
    // of the last synchronisation (32.32 fixed point) and the server clock
    // at that moment (UTC microseconds since 1601).
    virtual bool GetLastSynchronisation(uint64_t& ullNTPTime, uint64_t& ullServerTimeUs) = 0;
};

// The links of one device in order; the first is the default link (the one
// that most recently sent the device's status). Each entry holds one
// reference. Every operation takes the list's lock for its whole length.
class CConnectionContextsList
{
public:
    CConnectionContextsList() = default;
    ~CConnectionContextsList();
    CConnectionContextsList(const CConnectionContextsList&) = delete;
    CConnectionContextsList& operator=(const CConnectionContextsList&) = delete;

    // Appends with a reference; callers check FindConnection first.
    void AddConnection(CMessagingConnectionContext* pContext);
    // Removes the first entry of the link; true only when it was the default.
    bool RemoveConnection(CMessagingConnectionContext* pContext);
    bool FindConnection(CMessagingConnectionContext* pContext);
    // The default link; *ppHolder takes a reference on it (and releases what
    // it held). Empty list: null, holder untouched.
    CMessagingConnectionContext* GetDefaultConnection(CMessagingConnectionContext** ppHolder);
    // The link with the shortest write queue (the earlier on equal lengths),
    // held as above; an empty list sets the holder to null.
    CMessagingConnectionContext* GetMostAvailableConnection(CMessagingConnectionContext** ppHolder);
    // Makes the link (which must be in the list) the default. Answers the
    // previous default, held by *ppHolder; null and holder untouched when the
    // list is empty or the link already is the default.
    CMessagingConnectionContext* ReplaceDefaultConnection(CMessagingConnectionContext* pContext,
                                                         CMessagingConnectionContext** ppHolder);
    // The device's name as every link's remote identity (empty: ignored).
    void SetRemoteIdentity(const WideString& wsName);
    // The recording of the device on a peer server that records it: -1 when
    // no link reports one.
    int32_t FindRecordingIdentifier(int32_t iDeviceID, int32_t iChannelKind, int32_t iChannelIndex, bool bFilter);
    // One "kzt:RouteStatistics" entry per server-side link with an address.
    int32_t FillRouteStatistics(SMonitorMessage& message);
    // The links' received and sent counters, each summed over the list.
    void SumTrafficCounters(STrafficCounters& received, STrafficCounters& sent);
    // The links with a reference each; the caller releases them.
    std::vector<CMessagingConnectionContext*> CopyConnections();
    int32_t GetCount() const { return m_iCount.load(std::memory_order_acquire); }
    void ReleaseAll();

    // Counts every change of any device's links or of any map of devices, in
    // the whole process: a link check answered yes holds while the count has
    // not moved. Never 0.
    static uint32_t GetLinksChangeCount() { return s_uiLinksChanges.load(std::memory_order_acquire); }
    // After the change is made, before its lock is let go.
    static void CountLinksChange()
    {
        if (s_uiLinksChanges.fetch_add(1, std::memory_order_acq_rel) + 1 == 0)
            s_uiLinksChanges.fetch_add(1, std::memory_order_acq_rel);
    }

private:
    static inline std::atomic<uint32_t> s_uiLinksChanges{1};
    // A device has one or two links: FindConnection, asked for each packet,
    // reads them without the lock.
    static constexpr size_t QUICK_CONNECTIONS = 2;
    // Lock held: the first entries are published after every change.
    void PublishFirstLocked();

    std::vector<CMessagingConnectionContext*> m_Connections; // counted
    std::atomic<CMessagingConnectionContext*> m_apFirst[QUICK_CONNECTIONS] = {};
    std::atomic<int32_t> m_iCount{0};
    CMutualExclusion m_Mutex;
};

class CCaptureDeviceChannel : public IHasCaptureDeviceInformation
{
public:
    CCaptureDeviceChannel();
    ~CCaptureDeviceChannel() override;
    CCaptureDeviceChannel(const CCaptureDeviceChannel&) = delete;
    CCaptureDeviceChannel& operator=(const CCaptureDeviceChannel&) = delete;

    // ---- Records (copies under the records lock) ----
    // Reads the configuration from a received element; the device id
    // follows it.
    void SetConfigurationFromXML(CXMLElement element);
    void SetConfiguration(const CCaptureDeviceConfiguration& configuration);
    // Reads the status, then gives every link the device's name as its
    // remote identity.
    void AcceptStatus(CXMLElement element);
    void AcceptRules(CXMLElement element);
    // The same from the child of a received message being handled.
    void AcceptStatus(SReceivedMessageRecord& received);
    void AcceptRules(SReceivedMessageRecord& received);
    // Reads the status extension, then derives the time offset from its
    // timestamp sync when the earth time is synchronised.
    void AcceptStatusExtension(CXMLElement element);
    void SetStatus(const CCaptureDeviceStatus& status);
    void SetRules(const CCaptureDeviceRules& rules);
    void SetStatusExtension(const CCaptureDeviceStatusExtension& extension);
    void SetFences(const FencesList& fences);
    bool GetConfiguration(CCaptureDeviceConfiguration& configuration) override;
    bool GetStatus(CCaptureDeviceStatus& status) override;
    bool GetRules(CCaptureDeviceRules& rules) override;
    bool GetStatusExtension(CCaptureDeviceStatusExtension& extension) override;
    bool GetFences(FencesList& fences) override;
    int32_t GetInformationDeviceID() override { return GetDeviceID(); }
    WideString GetDeviceName();
    // Run f(const record&) or f(record&) under the records lock; f must not
    // take a map or list lock nor call back into the channel's links.
    template <typename F> decltype(auto) ReadConfiguration(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(static_cast<const CCaptureDeviceConfiguration&>(m_Configuration)); }
    template <typename F> decltype(auto) ReadStatus(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(static_cast<const CCaptureDeviceStatus&>(m_Status)); }
    template <typename F> decltype(auto) ReadRules(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(static_cast<const CCaptureDeviceRules&>(m_Rules)); }
    template <typename F> decltype(auto) ReadStatusExtension(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(static_cast<const CCaptureDeviceStatusExtension&>(m_StatusExtension)); }
    template <typename F> decltype(auto) ModifyStatus(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(m_Status); }
    template <typename F> decltype(auto) ModifyRules(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(m_Rules); }
    template <typename F> decltype(auto) ModifyStatusExtension(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(m_StatusExtension); }
    template <typename F> decltype(auto) ModifyFences(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(m_Fences); }
    // f(status, rules, status extension, fences): one change of several
    // records under one hold of the lock.
    template <typename F> decltype(auto) ModifyRecords(F&& f) { CMutualExclusionLock l(m_mxRecords); return f(m_Status, m_Rules, m_StatusExtension, m_Fences); }

    int32_t GetDeviceID() const { return m_iDeviceID.load(std::memory_order_acquire); }
    // Level reported for the device by maintenance message 13 (8 at first).
    int32_t GetAccessLevel() const { return m_iAccessLevel.load(std::memory_order_relaxed); }
    void SetAccessLevel(int32_t iLevel) { m_iAccessLevel.store(iLevel, std::memory_order_relaxed); }
    // Maintenance messages 26 (device user) and 27 (web interface).
    void SetUserName(const WideString& wsName);
    WideString GetUserName();
    void SetWebInterfaceAddress(const WideString& wsAddress);
    WideString GetWebInterfaceAddress();
    // Features the device announced (maintenance message 19).
    void AddDeviceFeature(int32_t iFeature);
    bool HasDeviceFeature(int32_t iFeature);

    // The hub's logger (not counted) and earth time (counted; null drops).
    void SetLogger(IXMLLogger* pLogger) { m_pLogger.store(pLogger, std::memory_order_release); }
    IXMLLogger* GetLogger() const { return m_pLogger.load(std::memory_order_acquire); }
    void SetEarthTime(IEarthTimeSource* pEarthTime);

    // Up: counted as present. Going down logs event 26 "Device
    // Disconnected" in the channel's own events history when it has one.
    void SetUp(bool bUp);
    bool IsUp() const { return m_bUp.load(std::memory_order_acquire); }

    // ---- Links (forwarded to the list) ----
    bool HasConnections() const { return m_Connections.GetCount() > 0; }
    void AddConnection(CMessagingConnectionContext* pContext) { m_Connections.AddConnection(pContext); }
    bool RemoveConnection(CMessagingConnectionContext* pContext) { return m_Connections.RemoveConnection(pContext); }
    bool FindConnection(CMessagingConnectionContext* pContext) { return m_Connections.FindConnection(pContext); }
    // Starts fetching what a device's message reads of its channel (the
    // links, the records' lock and fences, the id): a channel is mostly out
    // of the caches when its device speaks, and the locks on the way would
    // make each of those reads wait for the one before.
    void PrefetchForMessage() const
    {
        __builtin_prefetch(&m_Connections);
        __builtin_prefetch(&m_mxRecords, 1);
        __builtin_prefetch(&m_Fences);
        __builtin_prefetch(&m_iDeviceID);
    }
    CMessagingConnectionContext* GetDefaultConnection(CMessagingConnectionContext** ppHolder)
    {
        return m_Connections.GetDefaultConnection(ppHolder);
    }
    CMessagingConnectionContext* GetMostAvailableConnection(CMessagingConnectionContext** ppHolder)
    {
        return m_Connections.GetMostAvailableConnection(ppHolder);
    }
    CMessagingConnectionContext* ReplaceDefaultConnection(CMessagingConnectionContext* pContext,
                                                         CMessagingConnectionContext** ppHolder)
    {
        return m_Connections.ReplaceDefaultConnection(pContext, ppHolder);
    }
    CConnectionContextsList& GetConnections() { return m_Connections; }

    // ---- Histories ----
    // Made on first call (*pbCreated true then: the hub gives a new history
    // its device id, configuration, information source and roll-by-date).
    // The channel owns them; the pointers stay valid while the caller holds
    // a reference on the channel.
    CDeviceEventsHistory* GetEventsHistory(bool* pbCreated);
    CDeviceLocationsHistory* GetLocationsHistory(bool* pbCreated);
    // Whether a history was made (without making one).
    bool HasEventsHistory();
    bool HasLocationsHistory();
    // The recording configuration changed: both histories close their files.
    void HandleRecordingConfigurationChange();

    // ---- Device clock ----
    // Device media timestamp (us) to server time (us); unchanged without an
    // offset.
    uint64_t ToServerTime(uint64_t ullTimestamp) const;
    // The sanity rule for every media packet of the device, against the
    // server's UTC microseconds since 1601 (the second form for tests).
    void CheckDeviceTimestamp(uint64_t ullTimestamp);
    void CheckDeviceTimestampAt(uint64_t ullTimestamp, uint64_t ullNow);
    int64_t GetTimeOffset() const { return m_llTimeOffset.load(std::memory_order_acquire); }
    // 0 none, 1 from a timestamp sync, 2 estimated from a packet.
    int32_t GetOffsetState() const { return m_iOffsetState.load(std::memory_order_acquire); }

    // ---- Lists and statistics ----
    void FillDeviceEntry(SDeviceListEntry& entry);
    // Type 32 and the device id, then one route entry per server-side link.
    int32_t FillRouteStatistics(SMonitorMessage& message);
    int32_t FindRecordingIdentifier(int32_t iChannelKind, int32_t iChannelIndex, bool bFilter);

private:
    // AcceptStatus with the status read by fnRead(CCaptureDeviceStatus&)
    // under the records lock.
    template <typename FRead>
    void AcceptStatusWith(FRead fnRead);
    void DeriveTimeOffset(IEarthTimeSource* pEarthTime, int64_t llDeviceTimestamp, int64_t llDeviceNTP);
    void LogTimestampWarning(const char16_t* wszText, uint64_t ullSeconds);

    CConnectionContextsList m_Connections;
    CMutualExclusion m_mxRecords;
    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceStatusExtension m_StatusExtension;
    CCaptureDeviceRules m_Rules;
    FencesList m_Fences;
    WideString m_wsUserName;
    WideString m_wsWebInterfaceAddress;
    std::unique_ptr<std::set<int32_t>> m_pFeatures;
    std::atomic<IXMLLogger*> m_pLogger{nullptr}; // not counted: the hub's
    IEarthTimeSource* m_pEarthTime = nullptr;    // counted; records lock
    CMutualExclusion m_mxEventsHistory;
    CMutualExclusion m_mxLocationsHistory;
    std::unique_ptr<CDeviceEventsHistory> m_pEventsHistory;
    std::unique_ptr<CDeviceLocationsHistory> m_pLocationsHistory;
    std::atomic<int32_t> m_iAccessLevel{8};
    std::atomic<int32_t> m_iDeviceID{0};
    std::atomic<bool> m_bUp{false};
    // The state is stored after the offset and read before it.
    std::atomic<int64_t> m_llTimeOffset{0};
    std::atomic<int32_t> m_iOffsetState{0};
};
