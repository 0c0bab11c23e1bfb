#pragma once
// The hub's register of connected (remote) devices by id: a device enters
// with its first configuration message (or at start-up when push messages
// reach it), its status, rules and status extension are accepted only from
// its own links, and it leaves when its last link ends (unless push messages
// still reach it). Work that calls out to the hub after a change runs after
// the map's lock is released, on a snapshot holding references.

#include "devices/CaptureDeviceChannel.h"
#include "foundation/IntegerKeyTable.h"
#include "foundation/MutualExclusion.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

class CAccessPermissionTables;
struct SDevicesSummaryMessage;
class CXMLElement;
class IHasLastDeviceStatus;
class IMessagingHub;
class IXMLLogger;
struct SDeviceListEntry;
struct SMonitorMessage;

// What the device channels (and the monitor channels map) ask of the hub.
// Every operation has its nothing-to-do answer, so the hub overrides only
// what it has.
class ICaptureDeviceChannelsHub
{
public:
    // The device is in the push devices map.
    virtual bool IsFCMDevice(int32_t) { return false; }
    // The device's default link changed: the media streams map takes the
    // channel's status and asks for the streams again (request = true).
    virtual void RequestDeviceStreams(CCaptureDeviceChannel*) {}
    // Once a second per device: the streams' resend counters roll
    // (GetVideoStreamStatus with the adapt flag; the figures are not used).
    virtual void HandleDeviceSecond(CCaptureDeviceChannel*) {}
    virtual void DistributeMonitorMessage(SMonitorMessage&, bool) {}
    // Whether the device's configuration is to be sent to that link.
    virtual bool BuildDeviceConfigMessageForMonitor(IHasCaptureDeviceInformation*, CMessagingConnectionContext*)
    {
        return false;
    }
    // The link's access level for the device, 0..8.
    virtual int32_t GetDeviceAccessLevel(int32_t, CMessagingConnectionContext*) { return 0; }
    // Maintenance message 17 to each of the two links with the other's
    // address.
    virtual void ConnectPeers(CMessagingConnectionContext*, CMessagingConnectionContext*) {}
    // A command on behalf of a monitor (its access checks apply).
    virtual bool SendCommandToDeviceFromMonitor(SCaptureDeviceCommand&) { return false; }
    // Sets the server clock to a local time (seconds since 1970, local time
    // counted as if UTC; the hub's SetTime).
    virtual void SetServerLocalTime(int64_t) {}

protected:
    ~ICaptureDeviceChannelsHub() = default;
};

// Channels with a reference each, taken under the map lock and walked
// without it. ReleaseAll (also the destructor) drops them.
class CCaptureDeviceChannelsVector
{
public:
    explicit CCaptureDeviceChannelsVector(ICaptureDeviceChannelsHub* pHub = nullptr) : m_pHub(pHub) {}
    ~CCaptureDeviceChannelsVector() { ReleaseAll(); }
    CCaptureDeviceChannelsVector(const CCaptureDeviceChannelsVector&) = delete;
    CCaptureDeviceChannelsVector& operator=(const CCaptureDeviceChannelsVector&) = delete;

    void Add(CCaptureDeviceChannel* pChannel);
    void Reserve(size_t uiCount) { m_Channels.reserve(uiCount); }
    void ReleaseAll();
    size_t GetCount() const { return m_Channels.size(); }
    CCaptureDeviceChannel* Get(size_t uiIndex) const { return m_Channels[uiIndex]; }
    // Per channel: the hub's second step, then a type-32 route statistics
    // message distributed when a server-side link gave an entry.
    void HandleOneSecondPeriod();
    void RequestStreams();

private:
    std::vector<CCaptureDeviceChannel*> m_Channels; // counted
    ICaptureDeviceChannelsHub* m_pHub;
};

class CCaptureDeviceChannelsMap
{
public:
    // The hub pointer is kept for the hub's own code; the device side calls
    // back through SetChannelsHub's interface.
    explicit CCaptureDeviceChannelsMap(IMessagingHub* pHub = nullptr) : m_pMessagingHub(pHub) {}
    ~CCaptureDeviceChannelsMap();
    CCaptureDeviceChannelsMap(const CCaptureDeviceChannelsMap&) = delete;
    CCaptureDeviceChannelsMap& operator=(const CCaptureDeviceChannelsMap&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetChannelsHub(ICaptureDeviceChannelsHub* pHub) { m_pHub = pHub; }
    ICaptureDeviceChannelsHub* GetChannelsHub() const { return m_pHub; }

    // The channel; *ppHolder takes a reference on it (releasing what it
    // held). Absent: null, holder untouched.
    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CCaptureDeviceChannel** ppHolder);
    bool ContainsDevice(int32_t iDeviceID);
    // True when the device is here and the link is one of its own. Asked for
    // each packet a device sends: a yes is remembered on the link until any
    // device's links change; otherwise the channel is read under the map's
    // lock and takes no reference. The remembered answer is checked inline,
    // without a call.
    bool IsDeviceConnection(int32_t iDeviceID, CMessagingConnectionContext* pContext)
    {
        if (!pContext || m_iCount.load(std::memory_order_acquire) == 0)
            return false;
        // The link remembers the device it was last found on, with the change
        // count of that moment: while no link or device has changed since, the
        // answer stands without the map's lock and lookups. The count is read
        // before the lookup, so a change during it leaves a stale remembrance.
        const uint32_t uiChanges = CConnectionContextsList::GetLinksChangeCount();
        const uint64_t ullFound = (static_cast<uint64_t>(uiChanges) << 32) | static_cast<uint32_t>(iDeviceID);
        if (pContext->m_ullFoundDeviceLink.load(std::memory_order_acquire) == ullFound &&
            pContext->m_pFoundDeviceMap.load(std::memory_order_relaxed) == this)
            return true;
        return LookUpDeviceConnection(iDeviceID, pContext, ullFound);
    }
    int32_t GetCount();

    // A new channel built from a configuration message, with the sending
    // link added, is kept (absent device: marked up, inserted, true) or
    // merged into the existing channel (previous state 1 online, 2 semi-
    // online): that one takes the configuration and the link (joined false
    // when the link was already one of its own; false without a link). The
    // caller releases its own reference on the new channel in every case.
    bool AddNewCaptureDeviceChannel(CCaptureDeviceChannel* pNewChannel, CMessagingConnectionContext* pContext,
                                    bool* pbJoined, int32_t* piPreviousState);
    // Each reads "kzt:DeviceID" of the element and acts only for a known
    // device on one of its own links; false otherwise (nothing changed).
    // *ppChannel holds the device's channel afterwards (a reference).
    // Status: the sender becomes the default link; *ppPreviousDefault holds
    // the former default (null when the sender already was it).
    bool AcceptCaptureDeviceStatus(CMessagingConnectionContext* pContext, CXMLElement element,
                                   CCaptureDeviceChannel** ppChannel, CCaptureDeviceStatus& status,
                                   CMessagingConnectionContext** ppPreviousDefault);
    bool AcceptCaptureDeviceRules(CMessagingConnectionContext* pContext, CXMLElement element,
                                  CCaptureDeviceChannel** ppChannel, CCaptureDeviceRules& rules);
    // The same for the child of a received message being handled, read from
    // the message's index where the record can.
    bool AcceptCaptureDeviceStatus(CMessagingConnectionContext* pContext, SReceivedMessageRecord& received,
                                   CCaptureDeviceChannel** ppChannel, CCaptureDeviceStatus& status,
                                   CMessagingConnectionContext** ppPreviousDefault);
    bool AcceptCaptureDeviceRules(CMessagingConnectionContext* pContext, SReceivedMessageRecord& received,
                                  CCaptureDeviceChannel** ppChannel, CCaptureDeviceRules& rules);
    bool AcceptCaptureDeviceStatusExtension(CMessagingConnectionContext* pContext, CXMLElement element,
                                            CCaptureDeviceChannel** ppChannel,
                                            CCaptureDeviceStatusExtension& extension);

    // A link ended. leftDevices: ids that left the map (the hub drops their
    // streams, distributes monitor message 2, logs event 26, tells the
    // connections set); semiOnline: ids kept for push messages (event 28).
    // Devices whose default link it was and that keep other links get their
    // streams requested again.
    void LeaveByContextDisconnection(CMessagingConnectionContext* pContext, int64_t llLastSeenSeconds,
                                     std::vector<int32_t>& leftDevices, std::vector<int32_t>& semiOnline);
    // A peer reported that the device left: true when it left the map.
    bool LeaveDeviceFromContext(CMessagingConnectionContext* pContext, int32_t iDeviceID);
    // Removed from push messaging: a channel without links leaves (true).
    bool HandleFCMDeviceRemoved(int32_t iDeviceID);
    void HandleOneSecondPeriod();
    void HandleRecordingConfigurationChange();
    // Start-up, before any link: channels for the push-reachable devices
    // with a stored configuration and status. Answers how many.
    int32_t RestoreFCMDevices(const std::set<int32_t>& deviceIDs, IHasLastDeviceStatus* pSource);

    // A new monitor or peer: queue every device it may be told about.
    void SendDevicesToContext(CMessagingConnectionContext* pContext);
    // Maintenance message 25: searchable (level exactly 2) devices whose
    // name is similar enough to the text are queued to the link.
    void SearchDevicesForContext(CMessagingConnectionContext* pContext, const WideString& wsText);
    // Maintenance message 4 from a peer server.
    void ConnectPeerWithDevices(CMessagingConnectionContext* pContext);
    void AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnectionContext* pContext,
                           const CAccessPermissionTables* pTables);
    // Null array or 0 capacity: the number of channels.
    int32_t GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity);
    // Capacity 0: no limit.
    int32_t SearchDevices(const std::set<int32_t>& ids, SDeviceListEntry* pEntries, int32_t iCapacity);
    // The channels with a reference each (ascending id).
    void CopyChannels(CCaptureDeviceChannelsVector& snapshot);
    void ReleaseAll();
    // Kept for the hub's date change; the histories roll by themselves.
    void HandleDateChange() {}

private:
    using ChannelsMap = std::map<int32_t, CCaptureDeviceChannel*>;
    // Lock held: the entry leaves the map; its channel, with the map's
    // reference, goes to the list that MarkDown handles once the lock is
    // released (marking a channel down writes its events history).
    void LeaveDeviceEntry(ChannelsMap::iterator it, std::vector<CCaptureDeviceChannel*>& leaving);
    static void MarkDown(std::vector<CCaptureDeviceChannel*>& leaving);
    // IsDeviceConnection without a remembered answer: the channel is read
    // under the lock, and a yes is remembered on the link with ullFound.
    bool LookUpDeviceConnection(int32_t iDeviceID, CMessagingConnectionContext* pContext, uint64_t ullFound);
    // Lock held: the link is now one of the device's links, or no longer.
    void NoteLinkJoined(CMessagingConnectionContext* pContext, int32_t iDeviceID);
    void NoteLinkLeft(CMessagingConnectionContext* pContext, int32_t iDeviceID);

    ChannelsMap m_Channels; // counted
    // The same channels by id, for the lookups made per packet and message.
    CIntegerKeyTable<CCaptureDeviceChannel*> m_Index;
    std::atomic<int32_t> m_iCount{0};
    // The devices each link is one of the links of (links join channels only
    // through AddNewCaptureDeviceChannel): a link's end visits its own
    // channels instead of every channel, which made 10,000 links ending one
    // after another take minutes. A channel holds a reference on each of its
    // links, so no key is reused while it is here.
    std::unordered_map<CMessagingConnectionContext*, std::vector<int32_t>> m_DevicesOfLink;
    CMutualExclusion m_Mutex;
    IXMLLogger* m_pLogger = nullptr;            // not counted: the hub's
    ICaptureDeviceChannelsHub* m_pHub = nullptr; // not counted
    [[maybe_unused]] IMessagingHub* m_pMessagingHub;
};
