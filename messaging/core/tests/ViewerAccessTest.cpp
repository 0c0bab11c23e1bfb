// Viewers on links without a transport: access levels by link and user,
// the command check by type and storage source, logins with their lockout
// and logout, user grants, the chain caps, and the packet rate estimate.

#include "live/MonitorChannels.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/ViewerSupport.h"
#include "messaging/core/tests/HubTestTools.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The message texts in the tests below spell this number out as 1001, so the two must be changed
// together.
constexpr int32_t DEVICE = 1001;

// The links have no sockets behind them; the tests hand logins, commands and message texts to the
// hub or the link by direct call and check the outcome right after. Three users cover the levels:
// demo with 6, guest with 2, and admin, who gets the default.
class ViewerAccess : public CLoggedHubTest
{
protected:
    void SetUp() override
    {
        CLoggedHubTest::SetUp();
        CAccessPermissionTables* pTables = m_pHub->GetAccessPermissionTables();
        // The last character lies outside the Basic Multilingual Plane and takes two UTF-16 units.
        // The lockout test relies on this when it checks the stored digest.
        pTables->AddUserPasswordIfMissing(u"demo", u"demo-\U0001F600");
        pTables->AddUserPasswordIfMissing(u"guest", u"guest-pw");
        pTables->AddUserPasswordIfMissing(u"admin", u"admin-pw");
        pTables->RaiseUserDeviceAccess(u"demo", DEVICE, 6);
        pTables->RaiseUserDeviceAccess(u"guest", DEVICE, 2);
        // admin has no entry: the default device level (8) applies.
    }
    void TearDown() override
    {
        // As when links end: the monitor side leaves (a channel and its link
        // hold each other until then).
        for (CMessagingConnectionContext* pLink : m_Links)
        {
            m_pHub->HandleContextTermination(pLink);
            pLink->Release();
        }
        CLoggedHubTest::TearDown();
    }
    // With bServerSide true the link counts as one a peer opened, and its users are checked; with
    // false it is one the server opened, which has level 8 without a login. The reference taken
    // here belongs to m_Links and is released in TearDown.
    CMessagingConnectionContext* MakeLink(bool bServerSide, const char* szAddress = "192.0.2.1")
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartUDPConnectionProtocol(m_pHub, bServerSide, szAddress, szAddress, 40000, nullptr, nullptr,
                                             cfKztXml);
        pContext->m_szReliableAddress = std::string(szAddress);
        m_Links.push_back(pContext);
        return pContext;
    }
    // The result is the hub's verdict on the identification. Logging out takes the same path, with
    // the user name "logout", so the tests use this helper for that too.
    bool Login(CMessagingConnectionContext* pLink, const char16_t* wszUser, const char16_t* wszPassword)
    {
        CMonitorIdentification identification;
        identification.UserName = wszUser;
        identification.Password = wszPassword;
        return m_pHub->HandleMonitorIdentification(pLink, identification, true);
    }
    // A refused login is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The link comes back either way, and it has the default address.
    CMessagingConnectionContext* LoggedIn(const char16_t* wszUser, const char16_t* wszPassword)
    {
        CMessagingConnectionContext* pLink = MakeLink(true);
        EXPECT_TRUE(Login(pLink, wszUser, wszPassword));
        return pLink;
    }

    std::vector<CMessagingConnectionContext*> m_Links;
};

TEST_F(ViewerAccess, LevelsByLinkAndUser)
{
    CAccessPermissionTables* pTables = m_pHub->GetAccessPermissionTables();
    CMessagingConnectionContext* pDemo = LoggedIn(u"demo", u"demo-\U0001F600");
    CMessagingConnectionContext* pGuest = LoggedIn(u"guest", u"guest-pw");
    CMessagingConnectionContext* pAnonymous = MakeLink(true);
    CMessagingConnectionContext* pOutgoing = MakeLink(false);
    struct SCase
    {
        const char* m_szName;
        CMessagingConnectionContext* m_pLink;
        bool m_bUnlistedUsers;
        int32_t m_iLevel;
    };
    // The third and fourth rows use the same link, and only the flag differs: without a login its
    // level goes from 1 to 8 once unlisted users are allowed.
    const SCase cases[] = {
        {"the server itself", nullptr, false, 8},
        {"a link the server opened", pOutgoing, false, 8},
        {"nobody logged in, unlisted users refused", pAnonymous, false, 1},
        {"nobody logged in, unlisted users allowed", pAnonymous, true, 8},
        {"demo", pDemo, false, 6},
        {"guest", pGuest, false, 2},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // The flag belongs to the tables, not to a link, so each row sets it before asking for a
        // level.
        pTables->AllowUnlistedUsers = c.m_bUnlistedUsers;
        EXPECT_EQ(m_pHub->GetDeviceAccessLevel(DEVICE, c.m_pLink), c.m_iLevel);
        // The hub and the link must give the same answer. For the null link there is no object to
        // ask, so the expected 8 is compared with itself.
        EXPECT_EQ(c.m_pLink ? c.m_pLink->GetDeviceAccessLevel(DEVICE) : 8, c.m_iLevel);
    }
    pTables->AllowUnlistedUsers = false;
    EXPECT_TRUE(pDemo->HasMonitorIdentification());
    EXPECT_FALSE(pAnonymous->HasMonitorIdentification());
}

TEST_F(ViewerAccess, CommandsByTypeLevelAndStorageSource)
{
    CMessagingConnectionContext* pDemo = LoggedIn(u"demo", u"demo-\U0001F600");
    CMessagingConnectionContext* pGuest = LoggedIn(u"guest", u"guest-pw");
    CMessagingConnectionContext* pAdmin = LoggedIn(u"admin", u"admin-pw");
    struct SCase
    {
        const char* m_szName;
        CMessagingConnectionContext* m_pLink;
        int32_t m_iType;
        int32_t m_iStorageSource;
        bool m_bPasses;
    };
    // Storage source 2 changes the rule by type. Type 59 passes even for the guest at level 2, and
    // type 17 needs level 8, so demo at 6 fails and admin passes. Type 13 is still checked by
    // level: the guest is refused, while demo may send it with source 1.
    const SCase cases[] = {
        {"level 6 sets a port", pDemo, 12, 1, true},
        {"level 6 starts recording", pDemo, 13, 1, true},
        {"level 6 may not set the frame rate", pDemo, 4, 1, false},
        {"level 2 grants", pGuest, 97, 1, true},
        {"level 2 may not ask its level (3)", pGuest, 53, 1, false},
        {"media headers need 8", pDemo, 58, 1, false},
        {"administrator restarts", pAdmin, 17, 1, true},
        {"restart as a software updates command needs the default level 8", pDemo, 17, 2, false},
        {"the same for a guest", pGuest, 17, 2, false},
        {"the administrator's default level is 8", pAdmin, 17, 2, true},
        {"a file request of the updates root passes unchecked", pGuest, 59, 2, true},
        {"recording with storage source 2 is checked by level", pGuest, 13, 2, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // The check takes the command by reference and may change it, so each row starts with a
        // fresh one.
        SCaptureDeviceCommand command;
        command.Type = c.m_iType;
        command.DeviceID = DEVICE;
        command.StorageSource = c.m_iStorageSource;
        EXPECT_EQ(m_pHub->AccessCheckCommandPermission(command, c.m_pLink), c.m_bPasses);
    }
    EXPECT_GT(m_Captured.CountOf("Command Rejection (internal permissions)"), 0);
}

TEST_F(ViewerAccess, ChannelAttributesStayBelowTheAdministrator)
{
    // A level-7 user's "Set Channel Attributes" keeps the name and enable
    // flag the device has (the device is unknown here: nothing to copy, the
    // command passes unchanged).
    m_pHub->GetAccessPermissionTables()->RaiseUserDeviceAccess(u"demo", DEVICE, 7);
    CMessagingConnectionContext* pDemo = LoggedIn(u"demo", u"demo-\U0001F600");
    SCaptureDeviceCommand command;
    command.Type = 11;
    command.DeviceID = DEVICE;
    command.Name = u"renamed";
    EXPECT_TRUE(m_pHub->AccessCheckCommandPermission(command, pDemo));
    // The name is compared because the check could have rewritten it in place; the true result
    // alone would not show that.
    EXPECT_EQ(command.Name, u"renamed");
}

TEST_F(ViewerAccess, WrongPasswordsLockTheAddressOutAndLogoutTogglesTrueFalse)
{
    // The third limit is the number of failures that locks an address out. "wrong" is the first,
    // the unknown user the second, the empty identification does not count, and "also wrong" is
    // the third.
    m_pHub->SetViewerLimits(0, 0, 3, 60);
    CMessagingConnectionContext* pLink = MakeLink(true, "198.51.100.4");
    EXPECT_FALSE(Login(pLink, u"demo", u"wrong"));
    EXPECT_FALSE(Login(pLink, u"nobody", u"x"));
    // An empty identification is refused but not counted.
    EXPECT_FALSE(Login(pLink, u"", u""));
    EXPECT_FALSE(Login(pLink, u"demo", u"also wrong"));
    // The password is the right one this time, so only the lockout can explain the refusal.
    EXPECT_FALSE(Login(pLink, u"demo", u"demo-\U0001F600"));
    EXPECT_GT(m_Captured.CountOf("Login lockout"), 0);
    // The beginning of the real password must not appear in the log, neither from the refused
    // logins nor from the lockout record.
    EXPECT_EQ(m_Captured.CountOf("demo-"), 0);
    // Another address is not locked out.
    CMessagingConnectionContext* pOther = MakeLink(true, "198.51.100.5");
    EXPECT_TRUE(Login(pOther, u"demo", u"demo-\U0001F600"));
    // The stored digest of a password beyond the Basic Multilingual Plane
    // is the per-unit one that peers compute.
    const auto users = m_pHub->GetAccessPermissionTables()->CopyUserPasswordTable();
    ASSERT_FALSE(users.empty());
    // The fixture adds demo before the other users, and this test relies on finding it first in
    // the copied table.
    EXPECT_EQ(users[0].UserName, u"demo");
    // MD5 of "demo-" ED A0 BD ED B8 80 (the pair as two 3-byte sequences).
    EXPECT_EQ(users[0].PasswordHash, u"ED94012C59738C18DCDACADB19A195AB");

    EXPECT_TRUE(Login(pOther, u"logout", u"signsoff"));
    // After the logout the link is back at level 1, the same as a link on which nobody has logged
    // in.
    EXPECT_EQ(m_pHub->GetDeviceAccessLevel(DEVICE, pOther), 1);
    // Repeated logouts on one link answer true, false, true, so false here does not mean that the
    // link is still logged in.
    EXPECT_FALSE(Login(pOther, u"logout", u"signsoff"));
    EXPECT_TRUE(Login(pOther, u"logout", u"signsoff"));
    // Without a channel there is nothing to log out.
    EXPECT_FALSE(Login(MakeLink(true, "198.51.100.7"), u"logout", u"signsoff"));
}

TEST_F(ViewerAccess, MonitorIdsRiseAndAnOutgoingLinkIsNotChecked)
{
    CMessagingConnectionContext* pFirst = LoggedIn(u"demo", u"demo-\U0001F600");
    CMessagingConnectionContext* pSecond = LoggedIn(u"guest", u"guest-pw");
    // The channel numbers follow the order of the logins on the hub made for this test, so the
    // first login gets 1 and the second 2.
    EXPECT_EQ(pFirst->m_iMonitorChannelID, 1);
    EXPECT_EQ(pSecond->m_iMonitorChannelID, 2);
    // A second login on the same link adds a user to the same channel.
    EXPECT_TRUE(Login(pFirst, u"guest", u"guest-pw"));
    EXPECT_EQ(pFirst->m_iMonitorChannelID, 1);
    // On a link the server opened, the peer's identification is taken as is.
    CMessagingConnectionContext* pOutgoing = MakeLink(false);
    // No table holds the user "peer", so this login would fail on a link that is checked.
    EXPECT_TRUE(Login(pOutgoing, u"peer", u"whatever"));
    EXPECT_EQ(m_Captured.CountOf("User Rejection"), 0);
}

TEST_F(ViewerAccess, AGrantNamingAnotherUserChangesNothing)
{
    CMessagingConnectionContext* pGuest = LoggedIn(u"guest", u"guest-pw");
    SCaptureDeviceCommand command;
    command.Type = 97;
    command.DeviceID = 1002;
    // The guest sends a grant for demo's device in demo's name. The mismatch between the sender
    // and the named user is what the hub has to notice.
    command.SourceDeviceID = DEVICE;
    command.Name = u"demo";
    command.Enable = true;
    const auto before = m_pHub->GetAccessPermissionTables()->CopyUserDeviceAccessPermissionsTable().size();
    // True means that the server dealt with the request itself, not that access was granted; the
    // log and the tables show what came of it.
    EXPECT_TRUE(m_pHub->FindAndUpdateDeviceAccessRequest(command, pGuest));
    EXPECT_EQ(m_Captured.CountOf("Source user identification could not be verified"), 1);
    command.Enable = false;
    EXPECT_TRUE(m_pHub->FindAndUpdateDeviceAccessRequest(command, pGuest));
    EXPECT_EQ(m_pHub->GetAccessPermissionTables()->CopyUserDeviceAccessPermissionsTable().size(), before);
    // The unchanged table size would not reveal a changed level in an existing entry, so demo's
    // level is checked as well.
    EXPECT_EQ(m_pHub->GetAccessPermissionTables()->GetUserDeviceAccessLevel(u"demo", DEVICE), 6);
    // Without a sender the server does not handle it.
    EXPECT_FALSE(m_pHub->FindAndUpdateDeviceAccessRequest(command, nullptr));
    // The user it names, but the source device is not connected.
    command.Name = u"guest";
    EXPECT_TRUE(m_pHub->FindAndUpdateDeviceAccessRequest(command, pGuest));
    // A count of one shows that the two earlier requests ended at the user check and did not get
    // as far as looking for the source device.
    EXPECT_EQ(m_Captured.CountOf("Source device not found for access"), 1);
}

TEST_F(ViewerAccess, CommandsWithBadChainsOrBigDataAreRefused)
{
    CMessagingConnectionContext* pDemo = LoggedIn(u"demo", u"demo-\U0001F600");
    m_pHub->SetViewerLimits(3, 1024, 0, 0);
    struct SCase
    {
        const char* m_szRecord;
        const char* m_szLog;
    };
    // The first two chains are refused as invalid under the limits set above. The chain "4" passes
    // that check and fails a step later, because there is no channel for it.
    const SCase cases[] = {
        {"<kzt:CaptureDeviceCommand kzt:DeviceID=\"1001\" kzt:MonitorsChain=\"1,2,3\" kzt:Type=\"Set Port Value\"/>",
         "Command Rejection (invalid monitors chain)"},
        {"<kzt:CaptureDeviceCommand kzt:DeviceID=\"1001\" kzt:MonitorsChain=\"0\" kzt:Type=\"Set Port Value\"/>",
         "Command Rejection (invalid monitors chain)"},
        {"<kzt:CaptureDeviceCommand kzt:DeviceID=\"1001\" kzt:MonitorsChain=\"4\" kzt:Type=\"Set Port Value\"/>",
         "Failed to find channel for device command"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szRecord);
        // Two rows expect the same log text, so each compares with the count from before its own
        // message and not with a fixed number.
        const int iBefore = m_Captured.CountOf(c.m_szLog);
        SReceivedMessageRecord record;
        record.m_strText = std::string("<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">") + c.m_szRecord + "</kzt:Message>";
        pDemo->HandleXMLMessage(record);
        EXPECT_EQ(m_Captured.CountOf(c.m_szLog), iBefore + 1);
    }
}

// A "Call Response" makes the answering device visible to the caller only
// when the device's own link sends it; from anyone else it travels on and
// changes nothing.
TEST_F(ViewerAccess, CallResponsesAddTheDeviceOnlyFromItsOwnLink)
{
    m_pHub->GetAccessPermissionTables()->AddDevicePasswordIfMissing(DEVICE, u"device-pw");
    CMessagingConnectionContext* pDevice = MakeLink(true, "203.0.113.9");
    auto send = [](CMessagingConnectionContext* pLink, const std::string& records) {
        SReceivedMessageRecord record;
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
        pLink->HandleXMLMessage(record);
    };
    // The device's configuration with the stored password is what ties device 1001 to this link;
    // the link counts as the device's own from here on.
    send(pDevice, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"device-pw\"/>");
    ASSERT_TRUE(m_pHub->IsKnownDevice(DEVICE));
    CMessagingConnectionContext* pDemo = LoggedIn(u"demo", u"demo-\U0001F600");
    CMessagingConnectionContext* pGuest = LoggedIn(u"guest", u"guest-pw");
    // The chain begins with the number of demo's channel, so demo is the caller that the response
    // is meant for.
    const std::string response = "<kzt:MonitorCommand kzt:Type=\"Call Response\"><kzt:DeviceID>1001</kzt:DeviceID>"
                                 "<kzt:MonitorsChain>" + std::to_string(pDemo->m_iMonitorChannelID) +
                                 ",5</kzt:MonitorsChain><kzt:Enable>true</kzt:Enable></kzt:MonitorCommand>";
    // The channel comes with a reference, which the Release at the end of the test gives back.
    CMonitorChannel* pChannel = TakeMonitorChannel(pDemo);
    ASSERT_NE(pChannel, nullptr);
    // The foreign response has to go first: once the device's own link has added the device, a
    // wrong addition by the guest could no longer be seen.
    send(pGuest, response);
    EXPECT_FALSE(pChannel->HasDevice(DEVICE));
    send(pDevice, response);
    EXPECT_TRUE(pChannel->HasDevice(DEVICE));
    pChannel->Release();
}

TEST(ViewerPacketRate, EstimateByChannelType)
{
    CCaptureDeviceStatus status;
    status.VideoChannels.resize(1);
    status.VideoChannels[0].Encoders[0].FrameRate = 25;
    status.VideoChannels[0].Encoders[0].Bitrate = 819200;
    status.AudioChannels.resize(1);
    status.AudioChannels[0].SampleRate = 8000;
    status.SerialPorts.resize(1);
    status.SerialPorts[0].BaudRate = 9600;
    struct SCase
    {
        int32_t m_iType;
        int32_t m_iIndex;
        int32_t m_iMaxPacket;
        int32_t m_iRate;
    };
    // For type 13, 9600 baud are 1200 bytes a second at eight bits a byte, or 120 packets of 10
    // bytes. With 1000-byte packets that would be about one, yet 10 is expected, as for packet
    // size zero. Index 1 and index -1 lie outside the single video channel and give 0, as does
    // type 5.
    const SCase cases[] = {
        {1, 0, 1000, 125}, {2, 0, 1000, 7}, {13, 0, 0, 10}, {13, 0, 1000, 10},
        {13, 0, 10, 120},  {1, 1, 1000, 0}, {5, 0, 1000, 0}, {1, -1, 1000, 0},
    };
    for (const SCase& c : cases)
    {
        // The packet size is part of the shared status, so each row has to set it again, or it
        // would inherit the one before.
        status.MaxPacketSize = c.m_iMaxPacket;
        EXPECT_EQ(CMessagingProtocolManagement::EstimateStatusPacketRate(status, c.m_iType, c.m_iIndex), c.m_iRate)
            << c.m_iType << "/" << c.m_iIndex << "/" << c.m_iMaxPacket;
    }
}
}  // namespace
