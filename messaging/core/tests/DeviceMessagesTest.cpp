// Device configuration, status values and channel rates through the hub, on
// links without a transport: what becomes known, what is refused, and what
// a device's packets change in its records.

#include "documents/XMLRecords.h"
#include "live/MonitorChannels.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/tests/HubTestTools.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
class DeviceMessages : public CLoggedHubTest
{
protected:
    void SetUp() override
    {
        CLoggedHubTest::SetUp();
        m_pHub->GetAccessPermissionTables()->AddDevicePasswordIfMissing(1001, u"right-secret");
        m_pDevice = MakeLink(true);
        m_pOther = MakeLink(true);
    }
    void TearDown() override
    {
        // The links end as when their peers leave: the hub lets go of them
        // and they of the hub.
        m_pDevice->ReleaseResources();
        m_pOther->ReleaseResources();
        m_pDevice->Release();
        m_pOther->Release();
        EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), 0);
        CLoggedHubTest::TearDown();
    }
    CMessagingConnectionContext* MakeLink(bool bServerSide)
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartUDPConnectionProtocol(m_pHub, bServerSide, "192.0.2.1", "192.0.2.1", 40000, nullptr, nullptr,
                                             cfKztXml);
        return pContext;
    }
    void Send(CMessagingConnectionContext* pContext, const std::string& records)
    {
        SReceivedMessageRecord record;
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
        pContext->HandleXMLMessage(record);
    }
    // A type 28 packet of the device through the link's dispatch.
    void SendStatusValue(CMessagingConnectionContext* pContext, uint32_t uiFlags, double dValue2)
    {
        SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(pacTcpFramePacket);
        ASSERT_NE(pPacket, nullptr);
        SDeviceStatusValue value;
        value.m_iDeviceID = 1001;
        value.m_uiFlags = uiFlags;
        value.m_dValue2 = dValue2;
        ASSERT_TRUE(pPacket->SetFromDeviceStatusValue(value));
        bool bRelease = true;
        EXPECT_TRUE(m_pHub->ProcessContextPacket(pContext, pPacket, &bRelease));
        if (bRelease)
            pPacket->Return();
    }

    CMessagingConnectionContext* m_pDevice = nullptr;
    CMessagingConnectionContext* m_pOther = nullptr;

    // The device's records as the hub keeps them.
    bool GetConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& config)
    {
        CCaptureDeviceChannel* pChannel = nullptr;
        if (!CHubTestAccess::GetDeviceChannels(m_pHub)->FindDevice(iDeviceID, &pChannel))
            return false;
        const bool bHas = pChannel->GetConfiguration(config);
        pChannel->Release();
        return bHas;
    }
    bool GetExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension)
    {
        CCaptureDeviceChannel* pChannel = nullptr;
        if (!CHubTestAccess::GetDeviceChannels(m_pHub)->FindDevice(iDeviceID, &pChannel))
            return false;
        const bool bHas = pChannel->GetStatusExtension(extension);
        pChannel->Release();
        return bHas;
    }
};
} // namespace

TEST_F(DeviceMessages, ConfigurationsAreCheckedAndKeptWithoutSecrets)
{
    struct SCase
    {
        const char* m_szRecord;
        const char* m_szLog;
        bool m_bKnown;
    };
    const SCase cases[] = {
        {"<kzt:CaptureDeviceConfig kzt:DeviceID=\"0\"/>", "Invalid device identifier", false},
        {"<kzt:CaptureDeviceConfig/>", "Invalid device identifier", false},
        {"<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"wrong\"/>",
         "Device Rejection (internal permissions)", false},
        {"<kzt:CaptureDeviceConfig kzt:DeviceID=\"2002\" kzt:Password=\"right-secret\"/>",
         "Device Rejection (internal permissions)", false},
        {"<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"right-secret\" "
         "kzt:SMSCommandAuthCode=\"4711\" kzt:ConfigPassword=\"cfg\"/>",
         "Found Capture Device", true},
    };
    for (const SCase& c : cases)
    {
        Send(m_pDevice, c.m_szRecord);
        EXPECT_NE(m_Captured.LevelOf(c.m_szLog), -1) << c.m_szRecord;
    }
    CCaptureDeviceConfiguration config;
    ASSERT_TRUE(GetConfiguration(1001, config));
    EXPECT_TRUE(config.Password.empty());
    EXPECT_TRUE(config.SMSCommandAuthCode.empty());
    EXPECT_TRUE(config.ConfigPassword.empty());
    EXPECT_FALSE(GetConfiguration(2002, config));
    EXPECT_TRUE(m_pHub->ValidateContextForDevice(1001, m_pDevice));
    EXPECT_FALSE(m_pHub->ValidateContextForDevice(1001, m_pOther));
    // A second link with the password joins the known device.
    Send(m_pOther, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"right-secret\"/>");
    EXPECT_NE(m_Captured.LevelOf("kzt:Name=\"Prev-State\" kzt:Value=\"1\""), -1);
    EXPECT_TRUE(m_pHub->ValidateContextForDevice(1001, m_pOther));
}

TEST_F(DeviceMessages, StatusValuesSetPowerAndChargingOnlyFromTheDevicesLinks)
{
    Send(m_pDevice, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"right-secret\"/>");
    struct SCase
    {
        uint32_t m_uiFlags;
        double m_dValue2;
        double m_dPower;
        int32_t m_iCharging;
    };
    const SCase cases[] = {
        {0x04 | 0x08, 0.5, 0.5, 2},
        {0x10, 0.9, 0.5, 3},  // no power bit: the power stays
        {0x04, 0.25, 0.25, 1},
        {0x04 | 0x08 | 0x10, 1.0, 1.0, 3},
    };
    for (const SCase& c : cases)
    {
        SendStatusValue(m_pDevice, c.m_uiFlags, c.m_dValue2);
        CCaptureDeviceStatusExtension extension;
        ASSERT_TRUE(GetExtension(1001, extension));
        EXPECT_DOUBLE_EQ(extension.GetPartialPower(), c.m_dPower) << c.m_uiFlags;
        EXPECT_EQ(extension.GetChargingState(), c.m_iCharging) << c.m_uiFlags;
    }
    // Another link may not speak for the device.
    SendStatusValue(m_pOther, 0x04 | 0x08, 0.1);
    CCaptureDeviceStatusExtension extension;
    ASSERT_TRUE(GetExtension(1001, extension));
    EXPECT_DOUBLE_EQ(extension.GetPartialPower(), 1.0);
}

TEST_F(DeviceMessages, EventsAreCheckedByTypeDeviceAndLink)
{
    Send(m_pDevice, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"right-secret\"/>");
    struct SCase
    {
        CMessagingConnectionContext* m_pLink;
        const char* m_szRecord;
        const char* m_szLog;
    };
    const SCase cases[] = {
        {m_pDevice, "<kzt:CaptureDeviceEvent kzt:Type=\"No Such Event\" kzt:DeviceID=\"1001\"/>",
         "Event rejected because event type is unknown."},
        {m_pDevice, "<kzt:CaptureDeviceEvent kzt:Type=\"User Event\" kzt:DeviceID=\"0\"/>",
         "Event rejected because device is unspecified."},
        {m_pDevice, "<kzt:CaptureDeviceEvent kzt:Type=\"User Event\" kzt:DeviceID=\"3003\"/>",
         "Event rejected because device is offline"},
        {m_pOther, "<kzt:CaptureDeviceEvent kzt:Type=\"User Event\" kzt:DeviceID=\"1001\"/>",
         "Event rejected because of invalid device context"},
    };
    for (const SCase& c : cases)
    {
        Send(c.m_pLink, c.m_szRecord);
        EXPECT_EQ(m_Captured.LevelOf(c.m_szLog), LOG_LEVEL_WARNING) << c.m_szRecord;
    }
    // An overslept device is heard before its configuration.
    Send(m_pOther, "<kzt:CaptureDeviceEvent kzt:Type=\"Device Oversleep\" kzt:DeviceID=\"3003\"/>");
    EXPECT_EQ(m_Captured.CountOf("Event rejected"), 4);
}

namespace
{
// Line ends in every file below the folder.
int64_t CountLines(const std::string& strFolder)
{
    int64_t llLines = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(strFolder, error))
    {
        if (!entry.is_regular_file(error))
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string strBytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        llLines += std::count(strBytes.begin(), strBytes.end(), '\n');
    }
    return llLines;
}
} // namespace

// The shared history (false) or the devices' own ones (true). The folders'
// choice is made before the storage thread starts, which reads it.
class DeviceMessagesHistories : public DeviceMessages, public testing::WithParamInterface<bool>
{
};

TEST_P(DeviceMessagesHistories, EventsReachTheirHistoryFileThroughTheStorageThreadBurstAfterBurst)
{
    // The shared history and a device's own one wait for their flush task in
    // different ways: after a flush, the next burst must queue a task again.
    const bool bSeparateFolders = GetParam();
    CMediaRecorderConfiguration* pConfiguration = m_pHub->GetRecorderConfiguration();
    ASSERT_NE(pConfiguration, nullptr);
    char szTemplate[] = "/tmp/velvane-events-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string strRoot = szTemplate;
    pConfiguration->m_wsRootDirectory = ToUtf16(strRoot);
    pConfiguration->m_bSeparateDeviceFolders = bSeparateFolders;
    // Only the bursts are counted: the connection's event is not recorded.
    pConfiguration->m_bRecordEvents = false;
    ASSERT_TRUE(m_pHub->StartStorageScheduler());
    Send(m_pDevice, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"right-secret\"/>");
    pConfiguration->m_bRecordEvents = true;
    int iEvent = 0;
    for (int iBurst = 1; iBurst <= 3; ++iBurst)
    {
        for (int i = 0; i < 40; ++i)
            Send(m_pDevice, "<kzt:CaptureDeviceEvent kzt:Type=\"User Event\" kzt:DeviceID=\"1001\" kzt:Name=\"e" +
                                std::to_string(++iEvent) + "\"/>");
        EXPECT_TRUE(WaitUntil([&] { return CountLines(strRoot) == 40 * iBurst; }))
            << (bSeparateFolders ? "device history" : "shared history") << ", burst " << iBurst << ": "
            << CountLines(strRoot) << " lines";
    }
    // Nothing more is written there: the disconnection at the end is not.
    pConfiguration->m_bRecordEvents = false;
    m_pHub->FlushAllHistories();
    std::error_code error;
    std::filesystem::remove_all(strRoot, error);
}

INSTANTIATE_TEST_SUITE_P(SharedOrOwn, DeviceMessagesHistories, testing::Bool());

// Status, rules and commands are read from the message's index; a record
// that meets what only the tree holds (a text split around a child element)
// is read from the tree, which is parsed only then. Either way the hub keeps
// and forwards the same; the other kinds are handed the tree.
TEST_F(DeviceMessages, IndexedAndTreeReadsEndAlike)
{
    SReceivedMessageRecord record;
    // Whether handling the records parsed the message's tree.
    auto handle = [&record](CMessagingConnectionContext* pContext, const std::string& records)
    {
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
        pContext->HandleXMLMessage(record);
        return record.m_bTreeParsed;
    };
    auto storedText = [this](auto fnGet)
    {
        CCaptureDeviceChannel* pChannel = nullptr;
        std::string text;
        if (CHubTestAccess::GetDeviceChannels(m_pHub)->FindDevice(1001, &pChannel))
        {
            text = fnGet(pChannel);
            pChannel->Release();
        }
        return text;
    };
    auto statusText = [&]
    {
        return storedText([](CCaptureDeviceChannel* pChannel) {
            CCaptureDeviceStatus status;
            std::string text;
            pChannel->GetStatus(status);
            WriteXMLMessageText(status, text);
            return text;
        });
    };

    EXPECT_TRUE(handle(m_pDevice, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"right-secret\"/>"));
    ASSERT_TRUE(m_pHub->IsKnownDevice(1001));

    const std::string status = "<kzt:CaptureDeviceStatus kzt:DeviceID=\"1001\"><kzt:Name>YardCamera</kzt:Name>"
                               "<kzt:RestartPeriod>30</kzt:RestartPeriod></kzt:CaptureDeviceStatus>";
    EXPECT_FALSE(handle(m_pDevice, status));
    const std::string indexed = statusText();
    EXPECT_NE(indexed.find("YardCamera"), std::string::npos);
    EXPECT_FALSE(handle(m_pDevice, "<kzt:CaptureDeviceStatus kzt:DeviceID=\"1001\"><kzt:Name>Other</kzt:Name>"
                                   "<kzt:RestartPeriod>5</kzt:RestartPeriod></kzt:CaptureDeviceStatus>"));
    EXPECT_TRUE(handle(m_pDevice, "<kzt:CaptureDeviceStatus kzt:DeviceID=\"1001\"><kzt:Name>Yard<kzt:Note/>Camera"
                                  "</kzt:Name><kzt:RestartPeriod>30</kzt:RestartPeriod></kzt:CaptureDeviceStatus>"));
    EXPECT_EQ(statusText(), indexed);
    // A status from a link that is not the device's changes nothing.
    EXPECT_FALSE(handle(m_pOther, "<kzt:CaptureDeviceStatus kzt:DeviceID=\"1001\"><kzt:Name>Stranger</kzt:Name>"
                                  "</kzt:CaptureDeviceStatus>"));
    EXPECT_EQ(statusText(), indexed);

    // Rules: what the hub keeps is what the tree's read of the same text gives.
    const std::string rules = "<kzt:CaptureDeviceRules kzt:DeviceID=\"1001\"><kzt:LocalControl kzt:Enable=\"true\"/>"
                              "<kzt:Time><kzt:Zone kzt:Minutes=\"60\" kzt:Name=\"Zone &amp; Co\"/></kzt:Time>"
                              "</kzt:CaptureDeviceRules>";
    EXPECT_FALSE(handle(m_pDevice, rules));
    CCaptureDeviceRules expected;
    CXMLDocument document;
    const std::string rulesMessage = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + rules + "</kzt:Message>";
    ASSERT_TRUE(expected.Read(
        document.LoadFromUtf8Text(rulesMessage.data(), static_cast<int32_t>(rulesMessage.size())).GetFirstChild()));
    std::string expectedText;
    WriteXMLMessageText(expected, expectedText);
    EXPECT_EQ(storedText([](CCaptureDeviceChannel* pChannel) {
                  CCaptureDeviceRules stored;
                  std::string text;
                  pChannel->GetRules(stored);
                  WriteXMLMessageText(stored, text);
                  return text;
              }),
              expectedText);
    EXPECT_NE(expectedText.find("Zone &amp; Co"), std::string::npos);

    // Commands: a viewer's command reaches the device's link as the same
    // text. The viewer's link logs what it receives.
    auto* pViewer = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pViewer->AddRef();
    pViewer->StartUDPConnectionProtocol(m_pHub, true, "192.0.2.7", "192.0.2.7", 40007, m_pLogger, nullptr, cfKztXml);
    CAccessPermissionTables* pTables = m_pHub->GetAccessPermissionTables();
    pTables->AddUserPasswordIfMissing(u"demo", u"demo-pw");
    pTables->RaiseUserDeviceAccess(u"demo", 1001, 8);
    CMonitorIdentification identification;
    identification.UserName = u"demo";
    identification.Password = u"demo-pw";
    ASSERT_TRUE(m_pHub->HandleMonitorIdentification(pViewer, identification, true));
    auto lastSentToDevice = [this]
    {
        const int32_t iLast = (m_pDevice->m_iSendIndex + SReceivedMessageRecord::LAST_MESSAGES - 1) %
                              SReceivedMessageRecord::LAST_MESSAGES;
        return m_pDevice->m_arrLastSent[iLast] ? *m_pDevice->m_arrLastSent[iLast] : std::string();
    };
    EXPECT_FALSE(handle(pViewer, "<kzt:CaptureDeviceCommand kzt:DeviceID=\"1001\" kzt:Type=\"Set Port Value\">"
                                 "<kzt:Index>2</kzt:Index><kzt:Value>17</kzt:Value></kzt:CaptureDeviceCommand>"));
    const std::string forwarded = lastSentToDevice();
    EXPECT_NE(forwarded.find("<kzt:Value>17</kzt:Value>"), std::string::npos) << forwarded;
    EXPECT_TRUE(handle(pViewer, "<kzt:CaptureDeviceCommand kzt:DeviceID=\"1001\" kzt:Type=\"Set Port Value\">"
                                "<kzt:Index>2</kzt:Index><kzt:Value>1<kzt:Note/>7</kzt:Value>"
                                "</kzt:CaptureDeviceCommand>"));
    EXPECT_EQ(m_pDevice->m_iSendCount, 2);
    EXPECT_EQ(lastSentToDevice(), forwarded);
    // The received line names the command's type, read from the index.
    const std::vector<std::string> received = m_Captured.TextsOf("Received: kzt:CaptureDeviceCommand");
    ASSERT_EQ(received.size(), 2u);
    for (const std::string& text : received)
        EXPECT_NE(text.find("kzt:Value=\"Set Port Value\""), std::string::npos) << text;
    // An unknown type is logged by its text, also read from the index.
    EXPECT_FALSE(handle(pViewer, "<kzt:CaptureDeviceCommand kzt:DeviceID=\"1001\" kzt:Type=\"No &amp; Such\"/>"));
    const std::vector<std::string> undefined = m_Captured.TextsOf("Undefined capture device command");
    ASSERT_EQ(undefined.size(), 1u);
    EXPECT_NE(undefined[0].find("kzt:Value=\"No &amp; Such\""), std::string::npos) << undefined[0];
    EXPECT_EQ(m_pDevice->m_iSendCount, 2);

    // A kind handled through the tree finds its element after others read
    // from the index: the second child here joins the device again.
    const int iFound = m_Captured.CountOf("Found Capture Device");
    EXPECT_TRUE(handle(m_pDevice, status + "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" "
                                           "kzt:Password=\"right-secret\"/>"));
    EXPECT_EQ(m_Captured.CountOf("Found Capture Device"), iFound + 1);
    EXPECT_EQ(statusText(), indexed);
    m_pHub->HandleContextTermination(pViewer);
    pViewer->ReleaseResources();
    pViewer->Release();
}
