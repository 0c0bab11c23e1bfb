/*
 * Checks which viewers a monitor channel or a map of them lets through, and what happens to
 * messages and packets on the way. FillTables sets the access levels, NewLink and NewChannel make
 * a viewer, and sends are judged by the link's send count and the packet's pending transports. The
 * factories return objects with one reference that belongs to the test. A final Release that
 * returns 0 therefore proves that channel, map or holder has let go, and it has to come after the
 * viewers have left.
 */
#include "live/MonitorChannels.h"
#include "live/MonitorChannelsMap.h"

#include "devices/CaptureDeviceChannel.h"
#include "devices/CaptureDeviceChannelsMap.h"
#include "foundation/RefCounted.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "records/AccessPermissionTables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Levels: ann 6 on device 10, bob 2 on device 10 and 5 by default, device 20
// has default level 4, everything else DefaultDeviceAccessLevel 3.
void FillTables(CAccessPermissionTables& tables, bool bUnlisted)
{
    tables.AllowUnlistedUsers = bUnlisted;
    tables.DefaultDeviceAccessLevel = 3;
    // Room is made first: the entries are then set by position, 0 and 1 here.
    tables.ResizeUserDeviceAccessEntries(2);
    tables.SetUserDeviceAccessEntry(0, u"ann", 10, 6);
    tables.SetUserDeviceAccessEntry(1, u"bob", 10, 2);
    tables.ResizeDefaultDeviceAccessEntries(1);
    tables.SetDefaultDeviceAccessEntry(0, 20, 4);
    tables.ResizeDefaultUserAccessEntries(1);
    tables.SetDefaultUserAccessEntry(0, u"bob", 5);
}

CMonitorIdentification User(const char16_t* wszName, const char16_t* wszPassword = u"pw")
{
    CMonitorIdentification identification;
    identification.UserName = wszName;
    identification.Password = wszPassword;
    return identification;
}

CMessagingConnectionContext* NewLink(bool bServerSide = true)
{
    auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pLink->AddRef();
    // False makes it a link that this server opened itself, which passes the access filter without
    // a user.
    pLink->m_bServerSide = bServerSide;
    pLink->m_bDataDeliveryEnabled = true;
    pLink->m_cfConnectionFormat = cfKztXml;
    return pLink;
}

CMonitorChannel* NewChannel(CMessagingConnectionContext* pLink = nullptr)
{
    auto* pChannel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
    // The reference for the caller. A link set on the channel gets one more from the channel, so
    // the caller still has to release its own.
    pChannel->AddRef();
    if (pLink)
        pChannel->SetConnection(pLink);
    return pChannel;
}

class CCallsHub : public ICaptureDeviceChannelsHub
{
public:
    bool SendCommandToDeviceFromMonitor(SCaptureDeviceCommand& command) override
    {
        // The only command expected here is the one that ends a call, with Enable off; the device
        // ids are kept in the order of arrival.
        EXPECT_EQ(command.Type, 98);
        EXPECT_FALSE(command.Enable);
        m_Devices.push_back(command.DeviceID);
        return true;
    }
    std::vector<int32_t> m_Devices;
};
} // namespace

TEST(MonitorChannel, AccessFilterAndLevelsFollowTheUsersAndTheUnlistedRule)
{
    struct SCase
    {
        const char* szName;
        std::vector<const char16_t*> users;
        bool bUnlisted;
        bool bOpenedByServer;
        int32_t iDevice;
        int32_t iLevel;       // GetDeviceAccessLevel
        bool bAware;          // filter at level 3
        bool bActive;         // filter at level 6
        int32_t iDefaultLevel; // GetDefaultAccessLevel
    };
    // An entry for user and device wins over the user's default: bob has 2 on device 10 despite
    // his 5. With several users the highest counts, so bob and ann get 6 from 2 and 6, and a
    // default of 5 from 5 and 3. Without a user the device's default applies only if unlisted
    // users are allowed: 4 for device 20, 3 for device 30. A link opened by this server passes the
    // filter although its level reads 1.
    const SCase cases[] = {
        {"no users, unlisted off", {}, false, false, 10, 1, false, false, 1},
        {"no users, unlisted on", {}, true, false, 20, 4, true, false, 1},
        {"no users, unlisted on, unlisted device", {}, true, false, 30, 3, true, false, 1},
        {"ann", {u"ann"}, false, false, 10, 6, true, true, 3},
        {"bob", {u"bob"}, false, false, 10, 2, false, false, 5},
        {"bob on another device: his default", {u"bob"}, false, false, 30, 5, true, false, 5},
        {"bob and ann: the higher", {u"bob", u"ann"}, false, false, 10, 6, true, true, 5},
        {"link this server opened", {}, false, true, 10, 1, true, true, 1},
    };
    for (const SCase& row : cases)
    {
        CAccessPermissionTables tables;
        FillTables(tables, row.bUnlisted);
        CMessagingConnectionContext* pLink = NewLink(!row.bOpenedByServer);
        CMonitorChannel* pChannel = NewChannel(pLink);
        for (const char16_t* wszUser : row.users)
            pChannel->AddIdentification(User(wszUser));
        EXPECT_EQ(pChannel->GetDeviceAccessLevel(row.iDevice, &tables), row.iLevel) << row.szName;
        EXPECT_EQ(pChannel->IsDeviceAccessLevelSufficient(row.iDevice, &tables, 3), row.bAware) << row.szName;
        EXPECT_EQ(pChannel->IsDeviceAccessLevelSufficient(row.iDevice, &tables, 6), row.bActive) << row.szName;
        EXPECT_EQ(pChannel->GetDefaultAccessLevel(&tables), row.iDefaultLevel) << row.szName;
        pChannel->Release();
        // Zero means that the channel dropped its reference to the link when it went.
        EXPECT_EQ(pLink->Release(), 0) << row.szName;
    }
    // Without tables nothing is granted to a viewer this server accepted.
    CMonitorChannel* pChannel = NewChannel();
    // Even a required level of 0 is refused without tables, while the level itself still reads 1.
    EXPECT_FALSE(pChannel->IsDeviceAccessLevelSufficient(10, nullptr, 0));
    EXPECT_EQ(pChannel->GetDeviceAccessLevel(10, nullptr), 1);
    pChannel->Release();
}

TEST(MonitorChannel, IdentificationsLoginTextAndLogout)
{
    CMonitorChannel* pChannel = NewChannel();
    std::string strText;
    // The result is the number of names in the text; with none there is still a text to show.
    EXPECT_EQ(pChannel->GetUserLoginText(strText), 0);
    EXPECT_EQ(strText, "You are not logged in.");
    WideString wsName = u"untouched";
    EXPECT_FALSE(pChannel->GetAuthenticatedUserName(wsName));
    // On failure the caller's string is left as it was.
    EXPECT_EQ(wsName, u"untouched");

    // Logging out sets the flag even if nobody was signed in.
    pChannel->LogOut();
    EXPECT_TRUE(pChannel->IsLoggedOut());
    pChannel->AddIdentification(User(u""));
    pChannel->AddIdentification(User(u"ann"));
    pChannel->AddIdentification(User(u"ann"));        // the same: kept once
    pChannel->AddIdentification(User(u"ann", u"x"));  // another password: a second entry
    pChannel->AddIdentification(User(u"Zoë"));
    // Adding an identification clears the logged-out flag.
    EXPECT_FALSE(pChannel->IsLoggedOut());
    // Four are kept: the empty name, ann with each of her two passwords, and Zoë.
    EXPECT_EQ(pChannel->GetIdentificationsCount(), 4);
    EXPECT_TRUE(pChannel->FindUserByName(u"ann"));
    // Names are compared with their case.
    EXPECT_FALSE(pChannel->FindUserByName(u"Ann"));
    strText.clear();
    // Three of the four: the empty name is left out, while ann appears once for each password. The
    // last name comes out as UTF-8.
    EXPECT_EQ(pChannel->GetUserLoginText(strText), 3);
    EXPECT_EQ(strText, "You are logged in as ann, ann, Zo\xC3\xAB.");
    EXPECT_TRUE(pChannel->GetAuthenticatedUserName(wsName));
    EXPECT_EQ(wsName, u"ann");
    CMonitorIdentification signedIn;
    // The first entry with a name is the one reported, so the password is "pw" and not the later
    // "x".
    EXPECT_TRUE(pChannel->GetSignedInMonitorIdentification(signedIn));
    EXPECT_EQ(signedIn.Password, u"pw");

    pChannel->LogOut();
    EXPECT_TRUE(pChannel->IsLoggedOut());
    EXPECT_EQ(pChannel->GetIdentificationsCount(), 0);
    // Takes back the flag without signing anyone in.
    pChannel->ClearLoggedOut();
    EXPECT_FALSE(pChannel->IsLoggedOut());
    pChannel->Release();
}

TEST(MonitorIdentification, FormTextEncodesNameAndPassword)
{
    struct SCase
    {
        const char16_t* wszUser;
        const char16_t* wszPassword;
        bool bPassword;
        bool bResult;
        const char* szText;
    };
    // Spaces, ampersands and plus signs are escaped, and ë becomes its two UTF-8 bytes; slash,
    // underscore, hyphen and dot stay as they are. An empty password, or one not asked for, is
    // left out altogether. Without a user name the call fails.
    const SCase cases[] = {
        {u"ann smith", u"p&w d", true, true, "username=ann%20smith&password=p%26w%20d"},
        {u"a/b_c-d.e", u"secret", false, true, "username=a/b_c-d.e"},
        {u"ann", u"", true, true, "username=ann"},
        {u"Zoë+1", u"x", true, true, "username=Zo%C3%AB%2B1&password=x"},
        {u"", u"pw", true, false, "untouched"},
    };
    for (const SCase& row : cases)
    {
        CMonitorIdentification identification = User(row.wszUser, row.wszPassword);
        // The last row expects this value again: a failed call must not touch the text.
        std::string strText = "untouched";
        EXPECT_EQ(identification.ToFormText(strText, row.bPassword), row.bResult) << row.szText;
        EXPECT_EQ(strText, row.szText);
    }
}

TEST(MonitorChannel, PacketsWithoutALinkAreCompletedAtOnce)
{
    SBinaryPacketFields packet;
    // Two uses, one for each of the refused sends below.
    packet.m_iPendingTransports.store(2);
    CMonitorChannel* pChannel = NewChannel();
    EXPECT_FALSE(pChannel->SendDataPacketToMonitor(&packet));
    EXPECT_EQ(pChannel->GetFailedDataSends(), 1);
    // A refused packet still gives back its use, here from 2 to 1; otherwise it would look as if a
    // transport were still busy with it.
    EXPECT_EQ(packet.m_iPendingTransports.load(), 1);
    EXPECT_EQ(packet.m_iLastTransportResult.load(), PACKET_NOT_HANDED_TO_VIEWER);
    EXPECT_FALSE(pChannel->SendMessageToMonitor("<x/>", 4, 0));

    // A link that cannot take more data: the same.
    CMessagingConnectionContext* pLink = NewLink();
    pLink->m_bDataDeliveryEnabled = false;
    pChannel->SetConnection(pLink);
    EXPECT_FALSE(pChannel->IsReadyForFurtherData());
    EXPECT_FALSE(pChannel->SendDataPacketToMonitor(&packet));
    EXPECT_EQ(pChannel->GetFailedDataSends(), 2);
    // The second refusal takes the last use, from 1 to 0.
    EXPECT_EQ(packet.m_iPendingTransports.load(), 0);

    CMessagingConnectionContext* pHolder = nullptr;
    // The holder now has a reference of its own, besides those of the channel and the test.
    EXPECT_EQ(pChannel->GetConnection(&pHolder), pLink);
    pChannel->SetConnection(nullptr);
    EXPECT_EQ(pChannel->GetConnection(&pHolder), nullptr);
    EXPECT_EQ(pHolder, nullptr); // emptied, its reference dropped
    pChannel->Release();
    // Zero only because both the channel and the holder gave the link back.
    EXPECT_EQ(pLink->Release(), 0);
}

TEST(MonitorChannelsMap, IdsGrowLeavingEndsCallsAndDropsTheLink)
{
    CMonitorChannelsMap map;
    CCallsHub hub;
    CMessagingConnectionContext* pLink = NewLink();
    CMonitorChannel* first = NewChannel(pLink);
    CMonitorChannel* second = NewChannel();
    // The map hands out ids from 1 and also tells the channel its own.
    EXPECT_EQ(map.AddChannel(first), 1);
    EXPECT_EQ(map.AddChannel(second), 2);
    EXPECT_EQ(first->GetMonitorId(), 1);
    // Device 30 is added twice but kept once, and the devices come out in rising order, 10 before
    // 30.
    first->AddCallDevice(30);
    first->AddCallDevice(10);
    first->AddCallDevice(30);
    first->AddIdentification(User(u"ann"));

    SUserDeviceCall calls[1];
    // A null array asks for the number of calls.
    EXPECT_EQ(map.GetUserDeviceConnections(nullptr, 0), 2);
    EXPECT_EQ(map.GetUserDeviceConnections(calls, 1), 1); // stops when full
    EXPECT_EQ(calls[0].DeviceID, 10);
    EXPECT_EQ(calls[0].UserName, u"ann");
    // A real array with no room is not that question: nothing is written and the result is 0.
    EXPECT_EQ(map.GetUserDeviceConnections(calls, 0), 0);

    CMonitorChannel* pHolder = nullptr;
    EXPECT_EQ(map.FindMonitorChannel(2, &pHolder), second);
    EXPECT_EQ(map.FindMonitorChannel(3, &pHolder), nullptr);
    // A search that fails leaves the holder alone, so the reference to the second channel is still
    // there to be released.
    EXPECT_EQ(pHolder, second);
    pHolder->Release();

    // Leaving sends one command for each call device and then drops the link. The second call
    // finds no such viewer and sends nothing, as the two recorded devices show.
    EXPECT_TRUE(map.LeaveMonitorChannel(&hub, 1));
    EXPECT_FALSE(map.LeaveMonitorChannel(&hub, 1));
    EXPECT_EQ(hub.m_Devices, (std::vector<int32_t>{10, 30}));
    EXPECT_FALSE(first->HasConnection());
    EXPECT_TRUE(first->HasCallDevice(30)); // the set stays
    EXPECT_EQ(pLink->Release(), 0);          // the channel let go of it
    CMonitorChannel* third = NewChannel();
    EXPECT_EQ(map.AddChannel(third), 3);     // never reused
    EXPECT_EQ(map.GetCount(), 2);
    map.LeaveAllMonitors();
    EXPECT_EQ(map.GetCount(), 0);
    // Only the test's references are left, for the viewer that left alone as for those that left
    // together.
    for (CMonitorChannel* p : {first, second, third})
        EXPECT_EQ(p->Release(), 0);
}

TEST(MonitorChannelsMap, ConnectedUsersAndSearch)
{
    CMonitorChannelsMap map;
    CMessagingConnectionContext* pLink = NewLink();
    pLink->m_szReliableAddress = "192.0.2.7";
    // The entries report eight times the last count: 100 becomes 800 and 10 becomes 80.
    pLink->m_tcReceived.m_iLastBytes = 100;
    pLink->m_tcSent.m_iLastBytes = 10;
    CMonitorChannel* linked = NewChannel(pLink);
    linked->AddIdentification(User(u"Night Shift"));
    CMonitorChannel* unlinked = NewChannel();
    unlinked->AddIdentification(User(u"night"));
    map.AddChannel(linked);
    map.AddChannel(unlinked);
    // The count includes the viewer without a link, who is then listed with an empty address and
    // zero traffic.
    EXPECT_EQ(map.GetConnectedUsers(nullptr, 0), 2);
    SConnectedUserEntry entries[2];
    EXPECT_EQ(map.GetConnectedUsers(entries, 2), 2);
    EXPECT_EQ(entries[0].UserName, u"Night Shift");
    EXPECT_EQ(entries[0].RemoteAddress, "192.0.2.7");
    EXPECT_EQ(entries[0].ReceivedBytes, 800u);
    EXPECT_EQ(entries[0].SentBytes, 80u);
    EXPECT_EQ(entries[1].RemoteAddress, "");
    EXPECT_EQ(entries[1].ReceivedBytes, 0u);
    // Whole words, any case; channels without a link are never found.
    EXPECT_EQ(map.SearchConnectedUsers(u"NIGHT", nullptr, 0), 1);
    // The start of a word is not enough. The viewer named just "night" has no link and so does not
    // count in the search above either.
    EXPECT_EQ(map.SearchConnectedUsers(u"nigh", nullptr, 0), 0);
    map.LeaveAllMonitors();
    linked->Release();
    unlinked->Release();
    EXPECT_EQ(pLink->Release(), 0);
}

namespace
{
// A device with one link, as a connected device's channel.
CCaptureDeviceChannel* NewDevice(int32_t iDeviceID, CMessagingConnectionContext* pLink)
{
    // The device channel takes a reference to the link for itself; the caller keeps its own and
    // releases both.
    auto* pDevice = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    pDevice->AddRef();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = iDeviceID;
    pDevice->SetConfiguration(configuration);
    pDevice->AddConnection(pLink);
    return pDevice;
}
} // namespace

TEST(MonitorChannelsMap, ReceiversOfDeviceMessagesAndPackets)
{
    // Viewers: 0 the device's own link (logged in as ann), 1 ann (told about
    // the device), 2 ann (not yet told), 3 bob (level 2), 4 a link this
    // server opened (no user), 5 ann not wanting device messages, 6 no link.
    CAccessPermissionTables tables;
    FillTables(tables, false);
    CMonitorChannelsMap map;
    map.SetAccessTables(&tables);
    std::vector<CMessagingConnectionContext*> links;
    std::vector<CMonitorChannel*> channels;
    for (int i = 0; i < 7; ++i)
    {
        // Viewer 6 has no link and leaves a null in the list, which is why the counts below cover
        // only the first six.
        CMessagingConnectionContext* pLink = i == 6 ? nullptr : NewLink(i != 4);
        links.push_back(pLink);
        CMonitorChannel* pChannel = NewChannel(pLink);
        if (i == 0 || i == 1 || i == 2 || i == 5)
            pChannel->AddIdentification(User(u"ann"));
        if (i == 3)
            pChannel->AddIdentification(User(u"bob"));
        channels.push_back(pChannel);
        map.AddChannel(pChannel);
    }
    // Viewer 5 has ann's level, so this switch is what keeps the messages below from him.
    links[5]->m_bMediaMessagesEnabled = false;
    // These links count as already told about device 10. Viewer 2 is left out and has to be told
    // first.
    for (int i : {0, 1, 3, 4})
        links[i]->m_setSentDevices.insert(10);
    CCaptureDeviceChannel* pDevice = NewDevice(10, links[0]);

    // The counts add up over the test, so each list below contains the sends of the steps before
    // it.
    auto Sends = [&] {
        std::vector<int> counts;
        for (int i = 0; i < 6; ++i)
            counts.push_back(links[i]->m_iSendCount);
        return counts;
    };
    const std::string strMessage = "<kzt:Message/>";
    const int iLength = static_cast<int>(strMessage.size());

    // About the device: ann's told viewer only; the untold one is told first.
    map.SendMessageToMonitors(strMessage.c_str(), iLength, pDevice, 0);
    // Viewer 1 alone: 0 is the device's own link, 2 is not yet told, 3 has only level 2, and 4
    // gets nothing by this route.
    EXPECT_EQ(Sends(), (std::vector<int>{0, 1, 0, 0, 0, 0}));
    // In place of the message the device is queued for this viewer, which also makes the link not
    // ready for the packet further down.
    EXPECT_EQ(links[2]->m_setPendingDevices, std::set<int32_t>{10});
    // By id: the same, and the link this server opened takes it unchecked.
    map.SendMessageToMonitors2(strMessage.c_str(), iLength, 10, 0);
    // With only an id there is no device link to skip, so viewer 0 gets this one; viewers 1 and 4
    // get theirs too.
    EXPECT_EQ(Sends(), (std::vector<int>{1, 2, 0, 0, 1, 0}));
    // About no device: every viewer that wants device messages.
    map.SendMessageToMonitors(strMessage.c_str(), iLength, nullptr, 0);
    // One more for each of the viewers 0 to 4, whatever their level or the devices they know.
    EXPECT_EQ(Sends(), (std::vector<int>{2, 3, 1, 1, 2, 0}));

    // A packet at feature code 17 (level 5): ann's viewers that are ready;
    // the untold one has a device queued and is not ready; the device's own
    // link is skipped; the opened link passes the filter.
    SBinaryPacketFields packet;
    // One use for each of the seven viewers, the one without a link included.
    packet.m_iPendingTransports.store(map.GetCount());
    const int32_t iTaken = map.SendDataPacketToMonitors(&packet, pDevice, 17);
    EXPECT_EQ(iTaken, 2);
    // Only the two takers used up theirs, so 7 - 2 = 5 are left; the return value tells the caller
    // how many were taken.
    EXPECT_EQ(packet.m_iPendingTransports.load(), map.GetCount() - iTaken);
    // Tracker announcement: the same filter at level 3, queued, counted.
    links[1]->m_setSentDevices.clear();
    EXPECT_EQ(map.SendCaptureDeviceToMonitors(pDevice), 2);
    EXPECT_EQ(links[1]->m_setPendingDevices, std::set<int32_t>{10});

    map.LeaveAllMonitors();
    pDevice->Release();
    for (CMonitorChannel* p : channels)
        EXPECT_EQ(p->Release(), 0);
    for (CMessagingConnectionContext* p : links)
    {
        // The entry of viewer 6 is null.
        if (p)
        {
            EXPECT_EQ(p->Release(), 0);
        }
    }
}

TEST(MonitorChannelsMap, EachMessageReachesTheViewersOfTheMapAsItIsThen)
{
    // The walks share one list of the viewers: every arrival and departure
    // must be seen by the next message, and a departed viewer's channel must
    // be let go once no walk holds the list.
    CAccessPermissionTables tables;
    FillTables(tables, true);
    CMonitorChannelsMap map;
    map.SetAccessTables(&tables);
    CCallsHub hub;
    const std::string strMessage = "<kzt:Message/>";
    std::vector<CMessagingConnectionContext*> links;
    auto SendAndCount = [&] {
        // Device id 0 ties the message to no device: it reaches these viewers although they were
        // not told about any.
        map.SendMessageToMonitors2(strMessage.c_str(), static_cast<int>(strMessage.size()), 0, 0);
        std::vector<int> counts;
        for (CMessagingConnectionContext* pLink : links)
            counts.push_back(pLink->m_iSendCount);
        return counts;
    };
    std::vector<CMonitorChannel*> channels;
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i)
    {
        links.push_back(NewLink());
        channels.push_back(NewChannel(links.back()));
        ids.push_back(map.AddChannel(channels.back()));
        // A send after each arrival, so that the list is already in use when the next viewer
        // comes. The counts go from 1 to 2, 1 and then 3, 2, 1; the send in the check below makes
        // them 4, 3, 2.
        SendAndCount();
    }
    EXPECT_EQ(SendAndCount(), (std::vector<int>{4, 3, 2}));

    ASSERT_TRUE(map.LeaveMonitorChannel(&hub, ids[1]));
    // The middle viewer stays at 3 while the others each gain one.
    EXPECT_EQ(SendAndCount(), (std::vector<int>{5, 3, 3}));
    // Only the test's own reference is left on the departed channel.
    EXPECT_EQ(channels[1]->Release(), 0);

    map.LeaveAllMonitors();
    // Nobody is left to send to, so the counts stand still. The test still owns the links and can
    // read them.
    EXPECT_EQ(SendAndCount(), (std::vector<int>{5, 3, 3}));
    // Channel 1 was released above and must not be released again.
    for (size_t i : {size_t{0}, size_t{2}})
        EXPECT_EQ(channels[i]->Release(), 0);
    for (CMessagingConnectionContext* p : links)
        EXPECT_EQ(p->Release(), 0);
}

TEST(MonitorChannelsMap, ViewersComeAndGoWhileDevicesSend)
{
    CAccessPermissionTables tables;
    FillTables(tables, true);
    CMonitorChannelsMap map;
    map.SetAccessTables(&tables);
    CCallsHub hub;
    std::atomic<bool> bStop{false};
    std::thread sender([&] {
        const std::string strMessage = "<kzt:Message/>";
        while (!bStop)
        {
            map.SendMessageToMonitors2(strMessage.c_str(), static_cast<int>(strMessage.size()), 0, 0);
            SBinaryPacketFields packet;
            // More than the 300 viewers that are ever made, so the count cannot reach zero during
            // a walk.
            packet.m_iPendingTransports.store(1000);
            map.SendDataPacketToMonitors(&packet, nullptr, 0);
            SConnectedUserEntry entries[4];
            map.GetConnectedUsers(entries, 4);
        }
    });
    std::thread login([&] {
        for (int i = 0; i < 300; ++i)
        {
            CMonitorChannel* pHolder = nullptr;
            // Looks up the ids 1 to 50 over and over. Many of them are not there yet or have left
            // again, which leaves the holder null; a hit brings a reference that keeps the channel
            // alive even if it leaves the map meanwhile.
            if (map.FindMonitorChannel(1 + i % 50, &pHolder))
            {
                pHolder->AddIdentification(User(u"ann"));
                pHolder->LogOut();
                pHolder->Release();
            }
        }
    });
    for (int i = 0; i < 300; ++i)
    {
        CMessagingConnectionContext* pLink = NewLink();
        CMonitorChannel* pChannel = NewChannel(pLink);
        const int32_t iID = map.AddChannel(pChannel);
        pChannel->AddCallDevice(i);
        // Only this thread makes viewers leave, so the hub's list of devices needs no lock.
        if (i % 3)
            map.LeaveMonitorChannel(&hub, iID);
        // Both references of the test go at once; viewers that stay live on through the map alone.
        pChannel->Release();
        pLink->Release();
    }
    // The login thread ends by itself, but the sender runs until the flag is set, so the flag has
    // to come before its join.
    login.join();
    bStop = true;
    sender.join();
    // Of the numbers 0 to 299, the 100 multiples of 3 do not leave.
    EXPECT_EQ(map.GetCount(), 100);
    map.LeaveAllMonitors();
}

namespace
{
class CPeersHub : public ICaptureDeviceChannelsHub
{
public:
    void ConnectPeers(CMessagingConnectionContext* pFirst, CMessagingConnectionContext* pSecond) override
    {
        m_Pairs.emplace_back(pFirst, pSecond);
    }
    // Plain pointers without references, valid as long as the test holds the links.
    std::vector<std::pair<CMessagingConnectionContext*, CMessagingConnectionContext*>> m_Pairs;
};
} // namespace

TEST(MonitorChannelsMap, DirectLinkViewersGetNoRelayedDataAndArePairedWithTheDevice)
{
    CAccessPermissionTables tables;
    // Unlisted users are allowed, so these viewers without a name get the default level 3 on
    // device 10.
    FillTables(tables, true);
    CMonitorChannelsMap map;
    map.SetAccessTables(&tables);
    CMessagingConnectionContext* direct = NewLink();
    direct->m_bDirectLink = true;
    CMessagingConnectionContext* relayed = NewLink();
    // Both know the device already, so the direct link is the only difference between them.
    for (CMessagingConnectionContext* p : {direct, relayed})
        p->m_setSentDevices.insert(10);
    CMonitorChannel* pDirect = NewChannel(direct);
    CMonitorChannel* pRelayed = NewChannel(relayed);
    map.AddChannel(pDirect);
    map.AddChannel(pRelayed);
    CMessagingConnectionContext* deviceLink = NewLink();
    CCaptureDeviceChannel* pDevice = NewDevice(10, deviceLink);

    const std::string strMessage = "<kzt:Message/>";
    EXPECT_EQ(map.SendMessageToMonitors(strMessage.c_str(), static_cast<int>(strMessage.size()), pDevice, 0), 0);
    // The message was tried on this link, yet the call above returned 0: the link has no
    // transport, and only messages that are taken count.
    EXPECT_EQ(relayed->m_iSendCount, 1);
    EXPECT_EQ(direct->m_iSendCount, 0);
    SBinaryPacketFields packet;
    packet.m_iPendingTransports.store(2);
    // One of the two uses is taken, by the relayed viewer.
    EXPECT_EQ(map.SendDataPacketToMonitors(&packet, pDevice, 0), 1);
    // Forgotten on both links, so that the announcement would have to queue the device again for
    // either of them.
    relayed->m_setSentDevices.clear();
    direct->m_setSentDevices.clear();
    EXPECT_EQ(map.SendCaptureDeviceToMonitors(pDevice), 1);
    EXPECT_TRUE(direct->m_setPendingDevices.empty());

    CPeersHub hub;
    map.ConnectMonitorsPeersWithDevice(&hub, pDevice);
    // Only the direct viewer is paired, his link first and the device's link second.
    ASSERT_EQ(hub.m_Pairs.size(), 1u);
    EXPECT_EQ(hub.m_Pairs[0].first, direct);
    EXPECT_EQ(hub.m_Pairs[0].second, deviceLink);

    map.LeaveAllMonitors();
    pDevice->Release();
    for (CMonitorChannel* p : {pDirect, pRelayed})
        EXPECT_EQ(p->Release(), 0);
    for (CMessagingConnectionContext* p : {direct, relayed, deviceLink})
        EXPECT_EQ(p->Release(), 0);
}

TEST(MonitorChannel, ALoggedOutViewerStillTakesPacketsButTheFilterAppliesTheUnlistedRule)
{
    CAccessPermissionTables tables;
    FillTables(tables, false);
    CMessagingConnectionContext* pLink = NewLink();
    CMonitorChannel* pChannel = NewChannel(pLink);
    pChannel->AddIdentification(User(u"ann"));
    EXPECT_TRUE(pChannel->IsDeviceAccessLevelSufficient(10, &tables, 6));
    // Removes ann, so from here on the viewer counts as unlisted.
    pChannel->LogOut();
    // Sending does not look at identifications: the packet is handed to
    // the link (not counted as a failed send).
    SBinaryPacketFields packet;
    packet.m_iPendingTransports.store(1);
    pChannel->SendDataPacketToMonitor(&packet);
    EXPECT_EQ(pChannel->GetFailedDataSends(), 0);
    EXPECT_EQ(packet.m_iPendingTransports.load(), 0);
    // Even level 1 is refused while unlisted users are not allowed, although the level reported
    // for the viewer is 1.
    EXPECT_FALSE(pChannel->IsDeviceAccessLevelSufficient(10, &tables, 1));
    EXPECT_EQ(pChannel->GetDeviceAccessLevel(10, &tables), 1);
    // Changed on the same tables and without touching the channel: the next check already follows
    // it. Device 20 has the default level 4, so 4 passes and 5 does not.
    tables.AllowUnlistedUsers = true;
    EXPECT_TRUE(pChannel->IsDeviceAccessLevelSufficient(20, &tables, 4));
    EXPECT_FALSE(pChannel->IsDeviceAccessLevelSufficient(20, &tables, 5));
    pChannel->Release();
    EXPECT_EQ(pLink->Release(), 0);
}

// Walks over a set of channels start at another channel each time, inline and
// heap-held alike: every channel still gets every message and packet once.
TEST(MonitorChannelsVector, EveryWalkReachesEachChannelOnce)
{
    for (size_t uiChannels : {1u, 5u, 6u, 9u})
    {
        SCOPED_TRACE(uiChannels);
        std::vector<CMessagingConnectionContext*> links;
        CMonitorChannelsVector channels;
        for (size_t i = 0; i < uiChannels; ++i)
        {
            links.push_back(NewLink());
            CMonitorChannel* pChannel = NewChannel(links.back());
            channels.Insert(pChannel);
            // The vector holds its own reference, so it is now the only owner of the channel.
            pChannel->Release();
        }
        const std::string strMessage = "<kzt:Message/>";
        // More walks than the largest set has channels, so starting places must repeat at each of
        // the sizes.
        constexpr int WALKS = 11;
        for (int w = 0; w < WALKS; ++w)
        {
            // These links have no transport: the message is tried on each
            // (counted below) and taken by none.
            EXPECT_EQ(channels.SendMessageToMonitors(strMessage.c_str(), static_cast<int>(strMessage.size()), 0), 0);
            SBinaryPacketFields packet;
            // One use more than there are channels, so that mistakes show in both directions: with
            // 5 channels the count starts at 6, and would end at 2 if one were skipped or at 0 if
            // one were served twice.
            packet.m_iPendingTransports.store(static_cast<int32_t>(uiChannels) + 1);
            EXPECT_EQ(channels.SendDataPacketToMonitors(&packet), static_cast<int32_t>(uiChannels));
            // Each channel took its one use of the packet.
            EXPECT_EQ(packet.m_iPendingTransports.load(), 1);
        }
        // One try for each walk; a channel missed in one walk and served twice in another is
        // caught by the packet count above.
        for (CMessagingConnectionContext* pLink : links)
            EXPECT_EQ(pLink->m_iSendCount, WALKS);
        // Ends the channels, which give back their links, so the test's references are the last
        // ones.
        channels.ReleaseAll();
        for (CMessagingConnectionContext* pLink : links)
            EXPECT_EQ(pLink->Release(), 0);
    }
}
