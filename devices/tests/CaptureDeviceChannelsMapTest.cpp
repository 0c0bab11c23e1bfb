/*
 * Exercises the map that holds the device channels by id: how devices join it, through which links
 * their records are accepted, and what happens when a link ends. A fake hub records the calls the
 * map makes to it, and the tests compare those records, the output lists and the map's own
 * answers. Devices mostly enter through AddDevice, which builds a channel and gives it to the map.
 * Once the devices have left or ReleaseAll has run, the map must hold no more references, which
 * the last Release of the links shows. Two tests use a second thread for lookups.
 */
#include "devices/CaptureDeviceChannelsMap.h"

#include "documents/XMLDocument.h"
#include "foundation/RefCounted.h"
#include "foundation/tests/ConcurrencyTestTools.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/MonitorMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Answers the map's questions from plain containers and records what it is told, without a lock of
// its own. With m_pMap set, two of the questions look up a device in the map before they answer,
// so a walk over the map that asks them is entered again from within.
class CFakeHub : public ICaptureDeviceChannelsHub
{
public:
    bool IsFCMDevice(int32_t iDeviceID) override { return m_PushDevices.count(iDeviceID) != 0; }
    void RequestDeviceStreams(CCaptureDeviceChannel* pChannel) override
    {
        m_Requested.push_back(pChannel->GetDeviceID());
    }
    void HandleDeviceSecond(CCaptureDeviceChannel*) override { ++m_iSeconds; }
    // Keeps a copy, so the message can be examined after the map's call has ended.
    void DistributeMonitorMessage(SMonitorMessage& message, bool) override { m_Distributed.push_back(message); }
    bool BuildDeviceConfigMessageForMonitor(IHasCaptureDeviceInformation* pInformation,
                                            CMessagingConnectionContext*) override
    {
        // The real hub looks the device up in the map while it builds.
        if (m_pMap)
            m_pMap->ContainsDevice(pInformation->GetInformationDeviceID());
        return pInformation->GetInformationDeviceID() != m_iHiddenDevice;
    }
    int32_t GetDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext*) override
    {
        if (m_pMap)
            m_pMap->ContainsDevice(iDeviceID);
        // A device missing from m_Levels has level 8, which a search, wanting exactly 2, does not
        // match.
        auto it = m_Levels.find(iDeviceID);
        return it == m_Levels.end() ? 8 : it->second;
    }

    std::set<int32_t> m_PushDevices;
    std::vector<int32_t> m_Requested;
    std::vector<SMonitorMessage> m_Distributed;
    std::map<int32_t, int32_t> m_Levels;
    // The tests use no device with the id -1, so by default nothing is hidden.
    int32_t m_iHiddenDevice = -1;
    int m_iSeconds = 0;
    CCaptureDeviceChannelsMap* m_pMap = nullptr;
};

CMessagingConnectionContext* NewLink(const char* szAddress = nullptr)
{
    auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pLink->AddRef();
    pLink->m_bServerSide = true;
    if (szAddress)
        pLink->m_szReliableAddress = szAddress;
    return pLink;
}

// A channel as the hub builds it from a configuration message: the sender
// added, then handed to the map; the builder's reference is dropped.
bool AddDevice(CCaptureDeviceChannelsMap& map, int32_t iDeviceID, CMessagingConnectionContext* pLink,
               bool* pbJoined = nullptr, int32_t* piPrevious = nullptr, const char16_t* wszName = nullptr)
{
    auto* pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    pChannel->AddRef();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = iDeviceID;
    pChannel->SetConfiguration(configuration);
    CCaptureDeviceStatus status;
    status.DeviceID = iDeviceID;
    if (wszName)
        status.Name = wszName;
    pChannel->SetStatus(status);
    if (pLink)
        pChannel->AddConnection(pLink);
    bool bJoined = false;
    int32_t iPrevious = -1;
    const bool bResult = map.AddNewCaptureDeviceChannel(pChannel, pLink, &bJoined, &iPrevious);
    // The map now holds the channel itself or, when the device was known, has moved just the link
    // into the channel it already had. In that second case this Release ends the temporary
    // channel.
    pChannel->Release();
    if (pbJoined)
        *pbJoined = bJoined;
    if (piPrevious)
        *piPrevious = iPrevious;
    return bResult;
}

std::string StatusText(int32_t iDeviceID, const char* szName)
{
    return "<kzt:CaptureDeviceStatus xmlns:kzt=\"urn:velvane:kzt\" kzt:DeviceID=\"" + std::to_string(iDeviceID) +
           "\"><kzt:Name>" + szName + "</kzt:Name></kzt:CaptureDeviceStatus>";
}

// Returns null both for an unknown device and for one without links. The link comes back without a
// reference of its own, so the result serves for comparison while the channel still holds the
// link.
CMessagingConnectionContext* DefaultOf(CCaptureDeviceChannelsMap& map, int32_t iDeviceID)
{
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!map.FindDevice(iDeviceID, &pChannel))
        return nullptr;
    CMessagingConnectionContext* pDefault = nullptr;
    pChannel->GetDefaultConnection(&pDefault);
    pChannel->Release();
    if (pDefault)
        pDefault->Release(); // the channel still holds one
    return pDefault;
}

// Gives back the reference to the former default that ReplaceDefaultConnection puts in pPrevious;
// keeping it would stop that link's last Release from answering 0. The function returns void
// because ASSERT_TRUE leaves it with a plain return.
void MakeDefault(CCaptureDeviceChannelsMap& map, int32_t iDeviceID, CMessagingConnectionContext* pLink)
{
    CCaptureDeviceChannel* pChannel = nullptr;
    ASSERT_TRUE(map.FindDevice(iDeviceID, &pChannel));
    CMessagingConnectionContext* pPrevious = nullptr;
    pChannel->ReplaceDefaultConnection(pLink, &pPrevious);
    if (pPrevious)
        pPrevious->Release();
    pChannel->Release();
}
} // namespace

TEST(CaptureDeviceChannelsMap, AddingAndJoiningChannels)
{
    CFakeHub hub;
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    CMessagingConnectionContext* a = NewLink();
    CMessagingConnectionContext* b = NewLink();
    bool bJoined = false;
    int32_t iPrevious = -1;
    EXPECT_TRUE(AddDevice(map, 1001, a, &bJoined, &iPrevious));
    EXPECT_TRUE(bJoined);
    // The previous state is 0 for a device the map did not hold, 1 for one with a link and, in a
    // later test, 2 for a semi-online one.
    EXPECT_EQ(iPrevious, 0);
    CCaptureDeviceChannel* pChannel = nullptr;
    // Both arguments reach the comparison by reference, so pChannel is compared after FindDevice
    // has filled it.
    ASSERT_EQ(map.FindDevice(1001, &pChannel), pChannel);
    EXPECT_TRUE(pChannel->IsUp());

    // The same link again: known, not joined, previous state online.
    EXPECT_TRUE(AddDevice(map, 1001, a, &bJoined, &iPrevious));
    EXPECT_FALSE(bJoined);
    EXPECT_EQ(iPrevious, 1);
    // A new link joins.
    EXPECT_TRUE(AddDevice(map, 1001, b, &bJoined, &iPrevious));
    EXPECT_TRUE(bJoined);
    EXPECT_EQ(iPrevious, 1);
    // The link went into the channel fetched earlier, not into the second one that AddDevice
    // built: the known channel stays in the map.
    EXPECT_TRUE(pChannel->FindConnection(b));
    // No link for an existing device: refused.
    EXPECT_FALSE(AddDevice(map, 1001, nullptr, &bJoined, &iPrevious));
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_EQ(map.FindDevice(1002, &pChannel), nullptr);
    EXPECT_EQ(pChannel->GetDeviceID(), 1001); // holder untouched when absent
    pChannel->Release();
    map.ReleaseAll();
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

TEST(CaptureDeviceChannelsMap, RecordsAreTakenOnlyFromTheDevicesOwnLinks)
{
    CCaptureDeviceChannelsMap map;
    CMessagingConnectionContext* a = NewLink();
    CMessagingConnectionContext* b = NewLink();
    CMessagingConnectionContext* stranger = NewLink();
    AddDevice(map, 7, a);
    AddDevice(map, 7, b);
    CXMLDocument document;
    const std::string strStatus = StatusText(7, "Van");
    CXMLElement status = document.LoadFromUtf8Text(strStatus.c_str(), static_cast<int32_t>(strStatus.size()));
    CCaptureDeviceChannel* pChannel = nullptr;
    CCaptureDeviceStatus copy;
    CMessagingConnectionContext* pPrevious = nullptr;
    // Not one of the device's links, unknown device, no id: refused.
    EXPECT_FALSE(map.AcceptCaptureDeviceStatus(stranger, status, &pChannel, copy, &pPrevious));
    CXMLDocument other;
    const std::string strOther = StatusText(8, "Other");
    EXPECT_FALSE(map.AcceptCaptureDeviceStatus(
        a, other.LoadFromUtf8Text(strOther.c_str(), static_cast<int32_t>(strOther.size())), &pChannel, copy,
        &pPrevious));
    CXMLDocument noID;
    const std::string strNoID = "<kzt:CaptureDeviceStatus xmlns:kzt=\"urn:velvane:kzt\"/>";
    EXPECT_FALSE(map.AcceptCaptureDeviceStatus(
        a, noID.LoadFromUtf8Text(strNoID.c_str(), static_cast<int32_t>(strNoID.size())), &pChannel, copy,
        &pPrevious));
    // The refused calls left the caller's copy and the default link as they were.
    EXPECT_EQ(copy.Name, u"");
    EXPECT_EQ(DefaultOf(map, 7), a);

    // From the default link: no previous default.
    EXPECT_TRUE(map.AcceptCaptureDeviceStatus(a, status, &pChannel, copy, &pPrevious));
    EXPECT_EQ(copy.Name, u"Van");
    EXPECT_EQ(pPrevious, nullptr);
    // From the other link: it becomes the default and the former one is told.
    EXPECT_TRUE(map.AcceptCaptureDeviceStatus(b, status, &pChannel, copy, &pPrevious));
    EXPECT_EQ(pPrevious, a);
    EXPECT_EQ(DefaultOf(map, 7), b);
    EXPECT_EQ(b->m_wszTitle, u"Van");

    CCaptureDeviceRules rules;
    CCaptureDeviceStatusExtension extension;
    const std::string strRules = "<kzt:CaptureDeviceRules xmlns:kzt=\"urn:velvane:kzt\" kzt:DeviceID=\"7\"/>";
    CXMLDocument rulesDocument;
    CXMLElement rulesElement = rulesDocument.LoadFromUtf8Text(strRules.c_str(), static_cast<int32_t>(strRules.size()));
    EXPECT_FALSE(map.AcceptCaptureDeviceRules(stranger, rulesElement, &pChannel, rules));
    // A link need not be the default to deliver rules: a lost that place to b above and is still
    // accepted.
    EXPECT_TRUE(map.AcceptCaptureDeviceRules(a, rulesElement, &pChannel, rules));
    const std::string strExtension =
        "<kzt:CaptureDeviceStatusExtension xmlns:kzt=\"urn:velvane:kzt\" kzt:DeviceID=\"7\"/>";
    CXMLDocument extensionDocument;
    CXMLElement extensionElement =
        extensionDocument.LoadFromUtf8Text(strExtension.c_str(), static_cast<int32_t>(strExtension.size()));
    EXPECT_FALSE(map.AcceptCaptureDeviceStatusExtension(stranger, extensionElement, &pChannel, extension));
    EXPECT_TRUE(map.AcceptCaptureDeviceStatusExtension(b, extensionElement, &pChannel, extension));
    EXPECT_EQ(pChannel->GetDeviceID(), 7);
    pChannel->Release();
    // The accepted status from b left a reference to a, the former default, in this holder.
    pPrevious->Release();
    map.ReleaseAll();
    for (CMessagingConnectionContext* p : {a, b, stranger})
        EXPECT_EQ(p->Release(), 0);
}

TEST(CaptureDeviceChannelsMap, LeaveByContextDisconnection)
{
    // Each case: a device's links (by name, the first is the default), whether
    // push messages reach it, which link ends; then what the map reports.
    struct SCase
    {
        const char* szName;
        std::vector<int> links; // indexes into the links below; first = default
        bool bPush;
        int iEnded;
        bool bLeft;
        bool bSemiOnline;
        bool bStreamsRequested;
        int iDefaultAfter; // -1: no link
    };
    // The outcome depends on what remains. Another link keeps the device, and if the default was
    // lost, the map also has the hub request the streams again, now that the next link is the
    // default. With no link left, push reach decides between semi-online and gone.
    const SCase cases[] = {
        {"a non-default link ends", {0, 1}, false, 1, false, false, false, 0},
        {"the default link ends, another remains", {0, 1}, false, 0, false, false, true, 1},
        {"the last link ends", {0}, false, 0, true, false, false, -1},
        {"the last link of a push device ends", {0}, true, 0, false, true, false, -1},
        {"a link of another device ends", {0}, false, 2, false, false, false, 0},
    };
    for (const SCase& row : cases)
    {
        CFakeHub hub;
        CCaptureDeviceChannelsMap map;
        map.SetChannelsHub(&hub);
        CMessagingConnectionContext* links[] = {NewLink(), NewLink(), NewLink()};
        for (int i : row.links)
            AddDevice(map, 42, links[i]);
        AddDevice(map, 50, links[2]); // a bystander on the third link
        if (row.bPush)
            hub.m_PushDevices.insert(42);
        // The 99 is there to be cleared: the call replaces what the lists held instead of adding
        // to it.
        std::vector<int32_t> left{99}, semiOnline{99};
        map.LeaveByContextDisconnection(links[row.iEnded], 1'700'000'000, left, semiOnline);
        // In the other rows device 50 must not show up in the list; in this one it is the device
        // that leaves, and 42 is not touched.
        if (row.iEnded == 2)
        {
            EXPECT_EQ(left, std::vector<int32_t>{50}) << row.szName;
        }
        else
        {
            EXPECT_EQ(left, row.bLeft ? std::vector<int32_t>{42} : std::vector<int32_t>{}) << row.szName;
        }
        EXPECT_EQ(semiOnline, row.bSemiOnline ? std::vector<int32_t>{42} : std::vector<int32_t>{}) << row.szName;
        EXPECT_EQ(hub.m_Requested, row.bStreamsRequested ? std::vector<int32_t>{42} : std::vector<int32_t>{})
            << row.szName;
        EXPECT_EQ(map.ContainsDevice(42), !row.bLeft) << row.szName;
        if (!row.bLeft)
        {
            EXPECT_EQ(DefaultOf(map, 42), row.iDefaultAfter < 0 ? nullptr : links[row.iDefaultAfter]) << row.szName;
            CCaptureDeviceChannel* pChannel = nullptr;
            map.FindDevice(42, &pChannel);
            CCaptureDeviceStatusExtension extension;
            pChannel->GetStatusExtension(extension);
            // The time passed to the call is stored as the online value when the device turns
            // semi-online and stays 0 while it has a link. In both states the channel counts as
            // up.
            EXPECT_EQ(extension.GetOnline(), row.bSemiOnline ? 1'700'000'000 : 0) << row.szName;
            EXPECT_TRUE(pChannel->IsUp()) << row.szName;
            pChannel->Release();
        }
        map.ReleaseAll();
        for (CMessagingConnectionContext* p : links)
            EXPECT_EQ(p->Release(), 0) << row.szName;
    }
}

TEST(CaptureDeviceChannelsMap, ARelayLinksEndReachesEachOfItsDevicesOnce)
{
    // One link carries several devices, joined in any order, some of them
    // also on links of their own; devices it left earlier, or rejoined, are
    // counted as they stand when it ends.
    CFakeHub hub;
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    CMessagingConnectionContext* relay = NewLink();
    CMessagingConnectionContext* own = NewLink();
    // The ids join out of order, yet the list of devices that left is expected in ascending order.
    for (int32_t iDeviceID : {30, 10, 20, 25})
        AddDevice(map, iDeviceID, relay);
    AddDevice(map, 40, own);
    AddDevice(map, 40, relay); // a second link, not the default
    AddDevice(map, 15, relay);
    AddDevice(map, 15, own);
    // Here relay is the one link of 20 and of 25, so both devices leave the map at once; 25 then
    // joins again as a new device.
    EXPECT_TRUE(map.LeaveDeviceFromContext(relay, 20));
    EXPECT_TRUE(map.LeaveDeviceFromContext(relay, 25));
    AddDevice(map, 25, relay);
    AddDevice(map, 25, relay); // already one of its links
    std::vector<int32_t> left, semiOnline;
    map.LeaveByContextDisconnection(relay, 0, left, semiOnline);
    // 20 is absent because it left before, and 25 appears once although it was added twice more.
    // 15 and 40 stay, as own still reaches them.
    EXPECT_EQ(left, (std::vector<int32_t>{10, 25, 30}));
    EXPECT_EQ(hub.m_Requested, std::vector<int32_t>{15}); // its default link ended
    EXPECT_EQ(DefaultOf(map, 15), own);
    EXPECT_EQ(DefaultOf(map, 40), own);
    // A second end of the same link finds nothing to do and empties the list filled by the first.
    map.LeaveByContextDisconnection(relay, 0, left, semiOnline);
    EXPECT_TRUE(left.empty());
    map.LeaveByContextDisconnection(own, 0, left, semiOnline);
    EXPECT_EQ(left, (std::vector<int32_t>{15, 40}));
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(relay->Release(), 0);
    EXPECT_EQ(own->Release(), 0);
}

TEST(CaptureDeviceChannelsMap, SemiOnlineDevicesComeBackAndLeaveWhenPushEnds)
{
    CFakeHub hub;
    hub.m_PushDevices.insert(5);
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    CMessagingConnectionContext* a = NewLink();
    CMessagingConnectionContext* b = NewLink();
    AddDevice(map, 5, a);
    std::vector<int32_t> left, semiOnline;
    // Push reaches 5, so the device stays in the map without a link.
    map.LeaveByContextDisconnection(a, 100, left, semiOnline);
    EXPECT_EQ(semiOnline, std::vector<int32_t>{5});
    // 6 is not in the map, hence false. The answer for 5 below is false too, because it has a link
    // again: the end of push removes a semi-online device, not an online one.
    EXPECT_FALSE(map.HandleFCMDeviceRemoved(6));
    bool bJoined = false;
    int32_t iPrevious = 0;
    EXPECT_TRUE(AddDevice(map, 5, b, &bJoined, &iPrevious));
    EXPECT_EQ(iPrevious, 2);
    EXPECT_FALSE(map.HandleFCMDeviceRemoved(5)); // online again
    EXPECT_FALSE(map.LeaveDeviceFromContext(a, 5)); // not one of its links
    // Leaving this way drops the device with its last link although push still reaches 5; unlike
    // after the disconnection above, it does not turn semi-online.
    EXPECT_TRUE(map.LeaveDeviceFromContext(b, 5)); // the last (default) link
    EXPECT_FALSE(map.ContainsDevice(5));

    AddDevice(map, 6, a);
    map.LeaveByContextDisconnection(a, 100, left, semiOnline);
    EXPECT_EQ(left, std::vector<int32_t>{6}); // not push-reachable
    EXPECT_TRUE(semiOnline.empty());
    EXPECT_FALSE(map.ContainsDevice(6));
    hub.m_PushDevices.insert(7);
    AddDevice(map, 7, a);
    map.LeaveByContextDisconnection(a, 100, left, semiOnline);
    // 7 is semi-online, so the end of push takes it out. The fake hub still lists 7 at this point:
    // the map goes by the call and does not need the hub to have forgotten the device.
    EXPECT_TRUE(map.HandleFCMDeviceRemoved(7));
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

namespace
{
// Stored records with gaps: 3 has no configuration, 4 has no status, and 2 is the one device with
// fences.
class CStoredDevices : public IHasLastDeviceStatus
{
public:
    bool GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config) override
    {
        if (iDeviceID == 3)
            return false; // no stored configuration
        config.DeviceID = iDeviceID;
        return true;
    }
    bool GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences) override
    {
        if (iDeviceID != 2)
            return false;
        fences.resize(2);
        return true;
    }
    bool GetLastDeviceName(int32_t, WideString&) override { return false; }
    bool GetLastDeviceSelfImage(int32_t, std::string&, WideString&, WideString&) override { return false; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        if (iDeviceID == 4)
            return false;
        status.DeviceID = iDeviceID;
        status.Name = u"Stored";
        return true;
    }
    bool GetDeviceFenceName(int32_t, int32_t, WideString&) override { return false; }
};
} // namespace

TEST(CaptureDeviceChannelsMap, RestoredPushDevicesAreSemiOnlineWithTheirStoredRecords)
{
    CFakeHub hub;
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    CMessagingConnectionContext* a = NewLink();
    AddDevice(map, 1, a); // already known: skipped
    CStoredDevices source;
    // 1 is in the map already, and 3 and 4 lack a record that a restored device needs, so 2 and 5
    // are restored: the answer is 2 and the map then counts 3. The missing fences do not stop 5.
    EXPECT_EQ(map.RestoreFCMDevices({1, 2, 3, 4, 5}, &source), 2);
    EXPECT_EQ(map.GetCount(), 3);
    EXPECT_FALSE(map.ContainsDevice(3));
    EXPECT_FALSE(map.ContainsDevice(4));
    CCaptureDeviceChannel* pChannel = nullptr;
    ASSERT_TRUE(map.FindDevice(2, &pChannel));
    // Without a link and yet up: this is how a semi-online device looks from its channel.
    EXPECT_FALSE(pChannel->HasConnections());
    EXPECT_TRUE(pChannel->IsUp());
    EXPECT_EQ(pChannel->GetDeviceName(), u"Stored");
    FencesList fences;
    pChannel->GetFences(fences);
    EXPECT_EQ(fences.size(), 2u);
    pChannel->Release();
    map.ReleaseAll();
    EXPECT_EQ(a->Release(), 0);
}

TEST(CaptureDeviceChannelsMap, ListsSearchesAndAnnouncements)
{
    CFakeHub hub;
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    CMessagingConnectionContext* device = NewLink("10.1.1.1");
    CMessagingConnectionContext* viewer = NewLink();
    AddDevice(map, 30, device, nullptr, nullptr, u"Red Truck");
    AddDevice(map, 10, device, nullptr, nullptr, u"Blue Truck");
    AddDevice(map, 20, viewer, nullptr, nullptr, u"Viewer Phone"); // the viewer's own device
    // Without an output array the call answers how many devices there are; the size passed with it
    // plays no part.
    EXPECT_EQ(map.GetDevices(nullptr, 5), 3);
    SDeviceListEntry entries[2];
    EXPECT_EQ(map.GetDevices(entries, 2), 2);
    EXPECT_EQ(entries[0].DeviceID, 10); // lowest ids first
    EXPECT_EQ(entries[1].DeviceID, 20);
    EXPECT_EQ(map.SearchDevices({30, 20, 99}, nullptr, 0), 2);
    // The size of the array caps the answer, and the lowest known id is taken first, not the one
    // asked for first. The call before shows that an unknown id such as 99 is not counted.
    EXPECT_EQ(map.SearchDevices({30, 20}, entries, 1), 1);
    EXPECT_EQ(entries[0].DeviceID, 20);
    EXPECT_EQ(map.SearchDevices({}, entries, 2), 0);

    // New viewer: every device but its own and the hidden one is queued.
    // The hub's lookups during the walk must not relock the map.
    ConcurrencyTest::CRecordingTextLogger logger(LOG_LEVEL_ERROR);
    // Collects the errors logged during the walks below; the list must still be empty after them.
    ConcurrencyTest::CServiceLoggerScope scope(&logger);
    hub.m_pMap = &map;
    hub.m_iHiddenDevice = 30;
    // 20 is on the viewer's own link and 30 is hidden by the hub, so 10 is what remains.
    map.SendDevicesToContext(viewer);
    EXPECT_EQ(viewer->m_setPendingDevices, (std::set<int32_t>{10}));

    // Search: only devices at exactly level 2 with a similar name.
    hub.m_Levels = {{10, 2}, {30, 3}};
    CMessagingConnectionContext* searcher = NewLink();
    // 10 has level 2 and a name similar to the text. 30 has such a name too but level 3, and 20
    // has the default level 8.
    map.SearchDevicesForContext(searcher, u"truck");
    EXPECT_EQ(searcher->m_setPendingDevices, (std::set<int32_t>{10}));
    CMessagingConnectionContext* other = NewLink();
    map.SearchDevicesForContext(other, u"bicycle");
    EXPECT_TRUE(other->m_setPendingDevices.empty());
    EXPECT_TRUE(logger.GetLines().empty());
    hub.m_pMap = nullptr;

    // Once a second: one route statistics message per device with a
    // server-side link that has an address.
    map.HandleOneSecondPeriod();
    EXPECT_EQ(hub.m_iSeconds, 3);
    // Three devices but two messages: 10 and 30 share the link that has an address, while the
    // viewer's link has none.
    ASSERT_EQ(hub.m_Distributed.size(), 2u);
    EXPECT_EQ(hub.m_Distributed[0].DeviceID, 10);
    EXPECT_EQ(hub.m_Distributed[0].RouteStatistics[0].Address, "10.1.1.1");
    map.ReleaseAll();
    for (CMessagingConnectionContext* p : {device, viewer, searcher, other})
        EXPECT_EQ(p->Release(), 0);
}

TEST(CaptureDeviceChannelsMap, LinksComeAndGoWhileOthersLookDevicesUp)
{
    CFakeHub hub;
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    std::atomic<bool> bStop{false};
    std::thread reader([&] {
        // The one holder keeps the channel of the last successful lookup alive, even after the
        // main thread has taken the device out of the map. It is given up after the loop.
        CCaptureDeviceChannel* pHolder = nullptr;
        while (!bStop)
        {
            for (int32_t iDeviceID = 1; iDeviceID <= 4; ++iDeviceID)
                if (map.FindDevice(iDeviceID, &pHolder))
                {
                    CCaptureDeviceStatus status;
                    pHolder->GetStatus(status);
                    SDeviceListEntry entry;
                    pHolder->FillDeviceEntry(entry);
                }
            // The hub's counters have no lock; in this test they are changed by these
            // once-a-second calls, which come from this thread alone.
            map.HandleOneSecondPeriod();
        }
        if (pHolder)
            pHolder->Release();
    });
    for (int i = 0; i < 300; ++i)
    {
        CMessagingConnectionContext* a = NewLink();
        CMessagingConnectionContext* b = NewLink();
        // Cycles through 1 to 4, the ids the reader asks for.
        const int32_t iDeviceID = 1 + i % 4;
        AddDevice(map, iDeviceID, a);
        AddDevice(map, iDeviceID, b);
        std::vector<int32_t> left, semiOnline;
        // The default link a ends first and b takes over. The end of b then leaves the device
        // without a link, so it goes, and the list names it once.
        map.LeaveByContextDisconnection(a, 0, left, semiOnline);
        map.LeaveByContextDisconnection(b, 0, left, semiOnline);
        EXPECT_EQ(left, std::vector<int32_t>{iDeviceID});
        a->Release();
        b->Release();
    }
    bStop = true;
    reader.join();
    EXPECT_EQ(map.GetCount(), 0);
}

TEST(CaptureDeviceChannelsMap, SearchTakesASimilarityOfExactlyTheThreshold)
{
    CFakeHub hub;
    // Just 40 meets both conditions: the text a against abcde is 1/5 = 0.2, exactly the threshold,
    // and its level is 2. 41 falls short with 1/6, about 0.167, and 42 and 43 have a fitting name
    // but levels 3 and 1.
    hub.m_Levels = {{40, 2}, {41, 2}, {42, 3}, {43, 1}};
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    CMessagingConnectionContext* device = NewLink();
    AddDevice(map, 40, device, nullptr, nullptr, u"abcde");  // 1/5 = 0.2
    AddDevice(map, 41, device, nullptr, nullptr, u"abcdef"); // 1/6
    AddDevice(map, 42, device, nullptr, nullptr, u"abcde");  // Aware: not searchable
    AddDevice(map, 43, device, nullptr, nullptr, u"abcde");  // Forbidden
    CMessagingConnectionContext* searcher = NewLink();
    map.SearchDevicesForContext(searcher, u"a");
    EXPECT_EQ(searcher->m_setPendingDevices, std::set<int32_t>{40});
    // The device's own link finds nothing of its own.
    map.SearchDevicesForContext(device, u"a");
    EXPECT_TRUE(device->m_setPendingDevices.empty());
    map.ReleaseAll();
    EXPECT_EQ(device->Release(), 0);
    EXPECT_EQ(searcher->Release(), 0);
}

TEST(CaptureDeviceChannelsMap, ALinkCheckFollowsEveryChangeOfLinksAndDevices)
{
    // A yes is remembered on the link: each step asks first (so the answer is
    // remembered), changes something, then asks again.
    CFakeHub hub;
    CCaptureDeviceChannelsMap map;
    CCaptureDeviceChannelsMap otherMap;
    map.SetChannelsHub(&hub);
    otherMap.SetChannelsHub(&hub);
    CMessagingConnectionContext* a = NewLink();
    CMessagingConnectionContext* b = NewLink();
    std::vector<int32_t> left, semiOnline;
    struct SStep
    {
        // The three flags are the answers expected after the change: for device 7 and a, for
        // device 7 and b, and for device 8 and a.
        const char* m_szName;
        std::function<void()> m_Change;
        bool m_bA7, m_bB7, m_bA8;
    };
    // The steps build on one another, so their order matters: the end of b takes device 7 away in
    // the sixth step because a left it in the fourth and b was its last link.
    const SStep steps[] = {
        {"a is device 7's link", [&] { AddDevice(map, 7, a); }, true, false, false},
        {"b joins device 7", [&] { AddDevice(map, 7, b); }, true, true, false},
        {"b becomes the default", [&] { MakeDefault(map, 7, b); }, true, true, false},
        {"a leaves device 7", [&] { map.LeaveDeviceFromContext(a, 7); }, false, true, false},
        {"a is device 8's link", [&] { AddDevice(map, 8, a); }, false, true, true},
        {"b ends: device 7 leaves", [&] { map.LeaveByContextDisconnection(b, 0, left, semiOnline); }, false, false,
         true},
        {"a is device 7's link again", [&] { AddDevice(map, 7, a); }, true, false, true},
        {"the map is emptied", [&] { map.ReleaseAll(); }, false, false, false},
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_szName);
        // These answers are not checked; the calls are made so that the links remember the state
        // from before the change.
        map.IsDeviceConnection(7, a);
        map.IsDeviceConnection(7, b);
        map.IsDeviceConnection(8, a);
        step.m_Change();
        // Asked twice, since the first answer after a change may be remembered and then serve the
        // second.
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ(map.IsDeviceConnection(7, a), step.m_bA7);
            EXPECT_EQ(map.IsDeviceConnection(7, b), step.m_bB7);
            EXPECT_EQ(map.IsDeviceConnection(8, a), step.m_bA8);
            // Another map holding no device 7 is not answered from the link.
            EXPECT_FALSE(otherMap.IsDeviceConnection(7, a));
        }
    }
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

TEST(CaptureDeviceChannelsMap, ALinkCheckAfterAChangeSeesItOnEveryThread)
{
    // The checker answers each change once it has been announced, and the
    // next change waits for that: its answer of the previous state is what
    // the link remembers when the next change comes.
    CFakeHub hub;
    CCaptureDeviceChannelsMap map;
    map.SetChannelsHub(&hub);
    CMessagingConnectionContext* a = NewLink();
    // The two threads take turns through these numbers: the main thread stores the number of a
    // finished change in iPhase, and the checker stores it in iSeen once it has asked. 0 means no
    // change yet, and a negative phase ends the checker.
    std::atomic<int> iPhase{0};
    std::atomic<int> iSeen{0};
    std::atomic<int> iWrong{0};
    std::thread checker([&] {
        int iLast = 0;
        for (;;)
        {
            const int iNow = iPhase.load();
            if (iNow < 0)
                break;
            // No change has been announced since the last answer, so the checker waits. iLast
            // starts at 0 like iPhase, which keeps it from asking before the first change.
            if (iNow == iLast)
            {
                std::this_thread::yield();
                continue;
            }
            // Odd phases: a is device 5's link; even ones: it is not.
            for (int i = 0; i < 2; ++i)
                if (map.IsDeviceConnection(5, a) != (iNow % 2 == 1))
                    ++iWrong;
            iLast = iNow;
            iSeen.store(iNow);
        }
    });
    for (int i = 1; i <= 400; ++i)
    {
        // Odd rounds add the device with a as its one link; even rounds take that link away and
        // the device with it. Round 400 is even, so the map ends empty.
        if (i % 2 == 1)
            AddDevice(map, 5, a);
        else
            map.LeaveDeviceFromContext(a, 5);
        // Stored after the change is complete, so a checker that reads this number must see the
        // effect: a yes after round 3, a no after round 4.
        iPhase.store(i);
        // Without this wait the next change could come while the checker still asks about this
        // one, and a correct answer would be counted as wrong.
        while (iSeen.load() != i)
            std::this_thread::yield();
    }
    iPhase.store(-1);
    checker.join();
    EXPECT_EQ(iWrong.load(), 0);
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(a->Release(), 0);
}
