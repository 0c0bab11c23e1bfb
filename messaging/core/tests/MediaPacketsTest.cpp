// A device's media packets through the hub to the streams of its channels,
// and the streaming commands of viewers, on links without a transport: who
// may feed a stream, how often a shared packet completes, which commands the
// server keeps to itself and which go on to the device, and what a viewer
// that leaves or logs out takes with it.

#include "live/MonitorChannels.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/tests/HubTestTools.h"
#include "net/ReliableConnection.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorsChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr int32_t DEVICE = 1001;
constexpr int32_t OTHER_DEVICE = 1002;

const char* const DEVICE_STATUS =
    "<kzt:CaptureDeviceStatus kzt:DeviceID=\"%d\"><kzt:Name>Truck</kzt:Name><kzt:VideoChannels>"
    "<kzt:VideoChannel><kzt:Enable>True</kzt:Enable><kzt:FrameRate>25</kzt:FrameRate>"
    "<kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm></kzt:VideoChannel>"
    "<kzt:VideoChannel><kzt:Enable>False</kzt:Enable></kzt:VideoChannel></kzt:VideoChannels>"
    "</kzt:CaptureDeviceStatus>";

// A server-side device with one video channel that counts the commands the
// hub hands it.
class CCountingDevice : public ICaptureDeviceHandler
{
public:
    explicit CCountingDevice(int32_t iDeviceID) : m_iDeviceID(iDeviceID)
    {
        m_Status.DeviceID = iDeviceID;
        m_Status.VideoChannels.resize(1);
    }
    int32_t GetDeviceID() override { return m_iDeviceID; }
    bool HandleCommand(CMessagingConnectionContext*, SCaptureDeviceCommand& command) override
    {
        std::lock_guard lock(m_Mutex);
        m_Types.push_back(command.Type);
        return true;
    }
    void HandleLocalRecordingStateChange(bool) override {}
    void HandleStorageFunctionalState(int32_t) override {}
    void Terminate() override {}
    void HandleStreamDemand(int32_t iChannelType, int32_t iChannelIndex, int32_t iMediaStream, bool bStarted) override
    {
        std::lock_guard lock(m_Mutex);
        m_Demands.push_back(std::to_string(iChannelType) + "/" + std::to_string(iChannelIndex) + "/" +
                            std::to_string(iMediaStream) + (bStarted ? " started" : " stopped"));
    }
    std::vector<std::string> Demands()
    {
        std::lock_guard lock(m_Mutex);
        return m_Demands;
    }
    CCaptureDeviceStatus* GetCaptureDeviceStatus() override { return &m_Status; }
    int32_t Count(int32_t iType)
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int32_t>(std::count(m_Types.begin(), m_Types.end(), iType));
    }

private:
    int32_t m_iDeviceID;
    CCaptureDeviceStatus m_Status;
    std::mutex m_Mutex;
    std::vector<int32_t> m_Types;
    std::vector<std::string> m_Demands;
};

// Counts the media descriptors the hub gives its monitor handlers.
class CMediaWatcher : public CMonitorBehaviorBase
{
public:
    void HandleMediaPacket(const SMediaPacketInfo& info) override
    {
        m_iLastSequence = static_cast<int32_t>(info.m_uiSequence);
        ++m_iPackets;
    }
    std::atomic<int> m_iPackets{0};
    std::atomic<int32_t> m_iLastSequence{-1};
};

class MediaPackets : public CLoggedHubTest
{
protected:
    void SetUp() override
    {
        CLoggedHubTest::SetUp();
        CAccessPermissionTables* pTables = m_pHub->GetAccessPermissionTables();
        pTables->AddDevicePasswordIfMissing(DEVICE, u"device-secret");
        pTables->AddDevicePasswordIfMissing(OTHER_DEVICE, u"other-secret");
        pTables->AddUserPasswordIfMissing(u"demo", u"demo-pw");
        pTables->AddUserPasswordIfMissing(u"second", u"second-pw");
        pTables->RaiseUserDeviceAccess(u"demo", DEVICE, 6);
        pTables->RaiseUserDeviceAccess(u"second", DEVICE, 5);
        m_iPoolStart = m_pHub->GetBinaryPacketsPoolUsed();
        m_pDevice = MakeLink();
        m_pOtherDevice = MakeLink();
        ConnectDevice(m_pDevice, DEVICE, "device-secret");
        ConnectDevice(m_pOtherDevice, OTHER_DEVICE, "other-secret");
        m_pDemo = Viewer(u"demo", u"demo-pw", &m_iDemoID);
        m_pSecond = Viewer(u"second", u"second-pw", &m_iSecondID);
    }
    void TearDown() override
    {
        for (CMessagingConnectionContext* pLink : m_Links)
        {
            m_pHub->HandleContextTermination(pLink);
            pLink->ReleaseResources();
            pLink->Release();
        }
        // Every packet kept by a stream went back with the stream.
        EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolStart);
        CLoggedHubTest::TearDown();
    }
    CMessagingConnectionContext* MakeLink()
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartUDPConnectionProtocol(m_pHub, true, "192.0.2.1", "192.0.2.1", 40000, nullptr, nullptr,
                                             cfKztXml);
        pContext->m_szReliableAddress = "192.0.2.1";
        m_Links.push_back(pContext);
        return pContext;
    }
    void Send(CMessagingConnectionContext* pContext, const std::string& records)
    {
        SReceivedMessageRecord record;
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
        pContext->HandleXMLMessage(record);
    }
    void ConnectDevice(CMessagingConnectionContext* pLink, int32_t iDeviceID, const char* szPassword)
    {
        Send(pLink, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"" + std::to_string(iDeviceID) + "\" kzt:Password=\"" +
                        szPassword + "\"/>");
        char szStatus[1024];
        snprintf(szStatus, sizeof szStatus, DEVICE_STATUS, iDeviceID);
        Send(pLink, szStatus);
        ASSERT_TRUE(CHubTestAccess::GetDeviceChannels(m_pHub)->ContainsDevice(iDeviceID));
    }
    CMessagingConnectionContext* Viewer(const char16_t* wszUser, const char16_t* wszPassword, int32_t* piID)
    {
        CMessagingConnectionContext* pLink = MakeLink();
        CMonitorIdentification identification;
        identification.UserName = wszUser;
        identification.Password = wszPassword;
        EXPECT_TRUE(m_pHub->HandleMonitorIdentification(pLink, identification, true));
        CMonitorChannel* pChannel = TakeMonitorChannel(pLink);
        EXPECT_NE(pChannel, nullptr);
        *piID = pChannel ? pChannel->GetMonitorId() : 0;
        if (pChannel)
            pChannel->Release();
        return pLink;
    }
    // Whether the server kept the command to itself, as the routing asks.
    bool Filter(int32_t iType, CMessagingConnectionContext* pLink, int32_t iMonitorID, int32_t iIndex = 0,
                int32_t iDeviceID = DEVICE)
    {
        SCaptureDeviceCommand command;
        command.Type = iType;
        command.DeviceID = iDeviceID;
        command.MediaType = 1;
        command.Index = iIndex;
        if (iMonitorID > 0)
            command.PushMonitorToChain(iMonitorID);
        return m_pHub->FilterCaptureDeviceStreamingMessage(command, pLink);
    }
    int32_t StreamTargets(int32_t iIndex = 0)
    {
        return m_pHub->CountMediaStreamTargets(DEVICE, 1, iIndex, nullptr, nullptr);
    }
    // A video packet of the device through the link's dispatch; the packet,
    // or null when the dispatcher gave it back.
    SBinaryPacketFields* SendVideo(CMessagingConnectionContext* pLink, uint32_t uiSequence, int32_t iDeviceID = DEVICE,
                                   int32_t iIndex = 0)
    {
        SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(pacTcpFramePacket);
        EXPECT_NE(pPacket, nullptr);
        if (!pPacket)
            return nullptr;
        static const uint8_t abyPayload[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
        SMediaPacketInfo info;
        info.m_iDeviceID = iDeviceID;
        info.m_iChannelType = 1;
        info.m_iChannelIndex = iIndex;
        info.m_uiSequence = uiSequence;
        info.m_uiFlags = 0x0B;
        info.m_ullTime = 1'000'000ull * (100 + uiSequence);
        info.m_pPayload = abyPayload;
        info.m_iPayloadLength = sizeof abyPayload;
        EXPECT_TRUE(pPacket->SetFromMediaPacketInfo(info));
        bool bRelease = true;
        EXPECT_TRUE(m_pHub->ProcessContextPacket(pLink, pPacket, &bRelease));
        if (bRelease)
        {
            pPacket->Return();
            return nullptr;
        }
        return pPacket;
    }

    std::vector<CMessagingConnectionContext*> m_Links;
    CMessagingConnectionContext* m_pDevice = nullptr;
    CMessagingConnectionContext* m_pOtherDevice = nullptr;
    CMessagingConnectionContext* m_pDemo = nullptr;
    CMessagingConnectionContext* m_pSecond = nullptr;
    int32_t m_iDemoID = 0;
    int32_t m_iSecondID = 0;
    int32_t m_iPoolStart = 0;
};
} // namespace

namespace
{
std::atomic<int64_t> g_llTestTicks{0};
int64_t TestTicks()
{
    return g_llTestTicks.load();
}
} // namespace

// Packets for a stream nobody started are logged once per link and 10 s,
// the next line with the number left unlogged before it.
TEST_F(MediaPackets, PacketsWithoutAStreamAreLoggedOncePerLinkEvery10Seconds)
{
    g_llTestTicks = GetRawTicks();
    SetStopwatchRawTicksSource(&TestTicks);
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(SendVideo(m_pDevice, i), nullptr);
    EXPECT_EQ(SendVideo(m_pOtherDevice, 1, OTHER_DEVICE), nullptr);
    // One line for each link.
    EXPECT_EQ(m_Captured.CountOf("No media stream for packet"), 2);
    g_llTestTicks += MicrosecondsToTicks(9000000);
    EXPECT_EQ(SendVideo(m_pDevice, 4), nullptr);
    EXPECT_EQ(m_Captured.CountOf("No media stream for packet"), 2);
    g_llTestTicks += MicrosecondsToTicks(1000000);
    EXPECT_EQ(SendVideo(m_pDevice, 5), nullptr);
    SetStopwatchRawTicksSource(nullptr);
    const std::vector<std::string> texts = m_Captured.TextsOf("No media stream for packet");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[2].find("Earlier Packets\" kzt:Value=\"3\""), std::string::npos) << texts[2];
    EXPECT_NE(texts[0].find("Earlier Packets\" kzt:Value=\"0\""), std::string::npos) << texts[0];
}

TEST_F(MediaPackets, OnlyTheDevicesOwnLinkFeedsAStreamThatExists)
{
    // Without a stream the packet goes back to its dispatcher.
    EXPECT_EQ(SendVideo(m_pDevice, 1), nullptr);
    EXPECT_EQ(m_Captured.CountOf("No media stream for packet"), 1);

    EXPECT_FALSE(Filter(1, m_pDemo, m_iDemoID));
    ASSERT_EQ(StreamTargets(), 1);
    struct SCase
    {
        const char* m_szName;
        CMessagingConnectionContext* m_pLink;
        int32_t m_iDeviceID;
        bool m_bTaken;
        const char* m_szLog;
    };
    const SCase cases[] = {
        {"another device's link", m_pOtherDevice, DEVICE, false, "Invalid channel for media packet"},
        {"a viewer's link", m_pDemo, DEVICE, false, "Invalid channel for media packet"},
        {"an unknown device", m_pDevice, 4444, false, "Invalid channel for media packet"},
        {"the device itself", m_pDevice, DEVICE, true, nullptr},
    };
    uint32_t uiSequence = 10;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        const int iLogged = c.m_szLog ? m_Captured.CountOf(c.m_szLog) : 0;
        SBinaryPacketFields* pPacket = SendVideo(c.m_pLink, uiSequence++, c.m_iDeviceID);
        EXPECT_EQ(pPacket != nullptr, c.m_bTaken);
        if (c.m_szLog)
        {
            EXPECT_EQ(m_Captured.CountOf(c.m_szLog), iLogged + 1);
        }
        if (pPacket)
        {
            // The one viewer's send completed it (its link has no transport);
            // the stream keeps it for resends.
            EXPECT_EQ(pPacket->m_iPendingTransports.load(), 0);
            EXPECT_FALSE(pPacket->m_bSending.load());
            EXPECT_EQ(pPacket->m_uiPoolStatus.load(), static_cast<uint32_t>(bpsReserved));
        }
    }
}

TEST_F(MediaPackets, APacketCompletesOncePerViewerAlsoForAViewerThatVanished)
{
    EXPECT_FALSE(Filter(1, m_pDemo, m_iDemoID));
    EXPECT_TRUE(Filter(1, m_pSecond, m_iSecondID));
    ASSERT_EQ(StreamTargets(), 2);
    // The second viewer's channel leaves the map without its stream knowing.
    CMonitorChannel* pChannel = TakeMonitorChannel(m_pSecond);
    ASSERT_NE(pChannel, nullptr);
    m_pHub->LeaveMonitorSide(m_pSecond);
    pChannel->Release();
    ASSERT_EQ(StreamTargets(), 2);

    for (uint32_t uiSequence = 1; uiSequence <= 3; ++uiSequence)
    {
        SBinaryPacketFields* pPacket = SendVideo(m_pDevice, uiSequence);
        ASSERT_NE(pPacket, nullptr);
        EXPECT_EQ(pPacket->m_iPendingTransports.load(), 0);
        EXPECT_EQ(pPacket->m_uiPoolStatus.load(), static_cast<uint32_t>(bpsReserved));
    }
    EXPECT_EQ(m_Captured.CountOf("Missing monitor channel"), 3);
    // The remaining viewer never said "Ready": no data for it, each packet
    // counted as a failed send of its channel.
    CMonitorChannel* pDemo = TakeMonitorChannel(m_pDemo);
    ASSERT_NE(pDemo, nullptr);
    EXPECT_EQ(pDemo->GetFailedDataSends(), 3);
    pDemo->Release();
}

// The packets of one read of the device's link share one lookup of the
// viewers: each packet still reaches each viewer once, a viewer that starts
// the stream within the read gets the packets after it, and the references
// the read took on the viewers' channels and links are given back when its
// gathered sends end.
TEST_F(MediaPackets, PacketsOfOneReadShareTheViewersLookupUntilTheReadEnds)
{
    EXPECT_FALSE(Filter(1, m_pDemo, m_iDemoID));
    ASSERT_EQ(StreamTargets(), 1);
    CMonitorChannel* pDemo = TakeMonitorChannel(m_pDemo);
    CMonitorChannel* pSecond = TakeMonitorChannel(m_pSecond);
    ASSERT_NE(pDemo, nullptr);
    ASSERT_NE(pSecond, nullptr);
    // References now held, this test's own included.
    auto References = [](auto* pObject) {
        const int iCount = pObject->AddRef();
        pObject->Release();
        return iCount - 1;
    };
    const int iDemoBefore = References(pDemo);
    const int iSecondBefore = References(pSecond);
    const int iDemoLinkBefore = References(m_pDemo);
    {
        CGatheredSends read;
        for (uint32_t uiSequence = 1; uiSequence <= 6; ++uiSequence)
        {
            // The second viewer starts the stream halfway through the read.
            if (uiSequence == 4)
            {
                EXPECT_TRUE(Filter(1, m_pSecond, m_iSecondID));
                ASSERT_EQ(StreamTargets(), 2);
            }
            SBinaryPacketFields* pPacket = SendVideo(m_pDevice, uiSequence);
            ASSERT_NE(pPacket, nullptr);
            EXPECT_EQ(pPacket->m_iPendingTransports.load(), 0) << uiSequence;
        }
        // Held while the read lasts.
        EXPECT_GT(References(pDemo), iDemoBefore);
        EXPECT_GT(References(pSecond), iSecondBefore);
        EXPECT_GT(References(m_pDemo), iDemoLinkBefore);
    }
    EXPECT_EQ(References(pDemo), iDemoBefore);
    EXPECT_EQ(References(pSecond), iSecondBefore);
    EXPECT_EQ(References(m_pDemo), iDemoLinkBefore);
    // Neither viewer said "Ready": every packet it was handed counts as one
    // failed send of its channel, six and three.
    EXPECT_EQ(pDemo->GetFailedDataSends(), 6);
    EXPECT_EQ(pSecond->GetFailedDataSends(), 3);
    EXPECT_EQ(m_Captured.CountOf("Missing monitor channel"), 0);
    // A packet outside any read is sent as before.
    ASSERT_NE(SendVideo(m_pDevice, 7), nullptr);
    EXPECT_EQ(pDemo->GetFailedDataSends(), 7);
    EXPECT_EQ(References(pDemo), iDemoBefore);
    pDemo->Release();
    pSecond->Release();
}

TEST_F(MediaPackets, StreamingCommandsKeepTheBooksAndSendOnlyWhatTheDeviceMustDo)
{
    struct SStep
    {
        const char* m_szName;
        int32_t m_iType;
        bool m_bDemo;
        int32_t m_iIndex;
        bool m_bHandled;
        int32_t m_iTargetsAfter;
    };
    const SStep steps[] = {
        {"the first viewer starts: the device must start", 1, true, 0,
         false, 1},
        {"the second joins: kept here", 1, false, 0, true, 2},
        {"a disabled channel: refused here", 1, false, 1, true, 2},
        {"the first stops: kept here", 2, true, 0, true, 1},
        {"the last stops: the device must stop", 2, false, 0, false, 0},
        {"a stop without a stream goes on", 2, false, 0, false, 0},
        {"several channels, one new stream: the device must start", 46, true, 0, false, 1},
        {"headers of a remote device go on", 58, true, 0, false, 1},
        {"every stream of the device: kept here", 114, true, 0, true, 0},
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_szName);
        CMessagingConnectionContext* pLink = step.m_bDemo ? m_pDemo : m_pSecond;
        const int32_t iID = step.m_bDemo ? m_iDemoID : m_iSecondID;
        if (step.m_iType == 46)
        {
            SCaptureDeviceCommand command;
            command.Type = 46;
            command.DeviceID = DEVICE;
            command.MediaType = 1;
            command.Indices = {0, 1};
            command.PushMonitorToChain(iID);
            EXPECT_EQ(m_pHub->FilterCaptureDeviceStreamingMessage(command, pLink), step.m_bHandled);
        }
        else
            EXPECT_EQ(Filter(step.m_iType, pLink, iID, step.m_iIndex),
                      step.m_bHandled);
        EXPECT_EQ(StreamTargets(), step.m_iTargetsAfter);
        EXPECT_EQ(StreamTargets(1), 0);
    }
    EXPECT_EQ(m_Captured.CountOf("Channel disabled during start streaming command."), 1);
    // An unknown device: nothing to start, and nothing goes on.
    EXPECT_TRUE(Filter(1, m_pDemo, m_iDemoID, 0, 4444));
    EXPECT_EQ(m_Captured.CountOf("Missing device during start streaming command."), 1);
}

TEST_F(MediaPackets, AViewerThatLogsOutOrLeavesLeavesItsStreams)
{
    EXPECT_FALSE(Filter(1, m_pDemo, m_iDemoID));
    EXPECT_TRUE(Filter(1, m_pSecond, m_iSecondID));
    ASSERT_NE(SendVideo(m_pDevice, 1), nullptr);
    ASSERT_EQ(StreamTargets(), 2);

    CMonitorIdentification logout;
    logout.UserName = u"logout";
    logout.Password = MONITOR_LOGOUT_WORD;
    EXPECT_TRUE(m_pHub->HandleMonitorIdentification(m_pSecond, logout, true));
    EXPECT_EQ(StreamTargets(), 1);

    // The last viewer's link ends: the stream goes, its packets with it.
    m_pHub->HandleContextTermination(m_pDemo);
    EXPECT_EQ(StreamTargets(), 0);
    EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolStart);
}

TEST_F(MediaPackets, ResendsAndQueueSaturationWithoutViewers)
{
    EXPECT_EQ(m_pHub->GetDeviceWaitingRequestsQueueSize(DEVICE), -1.0);
    SResendRequest request;
    request.m_iDeviceID = DEVICE;
    request.m_iChannelType = 1;
    request.m_uiFirstSequence = 1;
    request.m_uiCount = 5;
    // No stream: nothing, and nothing logged.
    EXPECT_EQ(m_pHub->ResendMissingStreamPackets(m_pDemo, request), 0);

    EXPECT_FALSE(Filter(1, m_pDemo, m_iDemoID));
    for (uint32_t uiSequence = 1; uiSequence <= 4; ++uiSequence)
        ASSERT_NE(SendVideo(m_pDevice, uiSequence), nullptr);
    // The viewer's link has no transport to measure.
    EXPECT_EQ(m_pHub->GetDeviceWaitingRequestsQueueSize(DEVICE), -1.0);
    EXPECT_EQ(m_pHub->GetDeviceWaitingRequestsQueueSize(OTHER_DEVICE), -1.0);
    struct SCase
    {
        uint32_t m_uiFirst;
        uint32_t m_uiCount;
    };
    // Count 0, a range wholly after what is kept, and one far before it
    // serve nothing; resends travel on the viewer's link, which has no
    // transport here, so none of these can count as sent.
    const SCase cases[] = {{1, 0}, {100, 10}, {0xFFFFFFF0u, 0x20}};
    for (const SCase& c : cases)
    {
        request.m_uiFirstSequence = c.m_uiFirst;
        request.m_uiCount = c.m_uiCount;
        EXPECT_EQ(m_pHub->ResendMissingStreamPackets(m_pDemo, request), 0);
    }
    EXPECT_EQ(m_Captured.CountOf("Resending missing packets"), 0);
}

TEST_F(MediaPackets, TheAssembledFrameLimitComesFromTheLinkLimits)
{
    EXPECT_EQ(m_pHub->GetMaxAssembledFrameSize(), 8 * 1024 * 1024);
    SHubLinkLimits limits;
    limits.m_iMaxAssembledFrameSize = 64 * 1024;
    m_pHub->SetLinkLimits(limits);
    EXPECT_EQ(m_pHub->GetMaxAssembledFrameSize(), 64 * 1024);
    // 0 keeps what is set.
    limits.m_iMaxAssembledFrameSize = 0;
    m_pHub->SetLinkLimits(limits);
    EXPECT_EQ(m_pHub->GetMaxAssembledFrameSize(), 64 * 1024);
}

TEST_F(MediaPackets, TheRecordingLimitsComeFromTheLinkLimits)
{
    auto* pRecorders = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
    pRecorders->AddRef();
    CHubTestAccess::SetRecorders(m_pHub, pRecorders);
    EXPECT_EQ(pRecorders->GetMaxRecorders(), DEFAULT_MAX_RECORDERS);
    SHubLinkLimits limits;
    limits.m_iMaxRecorders = 7;
    m_pHub->SetLinkLimits(limits);
    EXPECT_EQ(pRecorders->GetMaxRecorders(), 7);
    // 0 keeps what is set.
    limits.m_iMaxRecorders = 0;
    m_pHub->SetLinkLimits(limits);
    EXPECT_EQ(pRecorders->GetMaxRecorders(), 7);
    pRecorders->Release();
}

TEST_F(MediaPackets, TheRecordingJournalLivesInTheDataRoot)
{
    auto* pRecorders = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
    pRecorders->AddRef();
    CHubTestAccess::SetRecorders(m_pHub, pRecorders);
    m_pHub->SetRecordingJournalFolder(u"/srv/velvane/");
    EXPECT_EQ(pRecorders->GetRecordingJournal()->GetPath(), MakeRecordingJournalPath(u"/srv/velvane/"));
    // Nothing was journalled: the start finds nothing to finish.
    EXPECT_EQ(pRecorders->RecoverOpenRecordings(), 0);
    pRecorders->Release();
}

TEST_F(MediaPackets, ALaterViewerAsksForAKeyFrameWhileItsGroupIsSmall)
{
    constexpr int32_t LOCAL_DEVICE = 3003;
    auto* pDevice = new AutoDeleteThreadObjectImpl<CCountingDevice>(LOCAL_DEVICE);
    pDevice->AddRef();
    ASSERT_TRUE(m_pHub->RegisterCaptureDeviceHandler(pDevice));
    // Seven viewers of the same channel: the first starts the stream; the
    // second to fifth find at most five viewers and ask for a key frame; the
    // sixth and seventh do not.
    for (int32_t iViewer = 1; iViewer <= 7; ++iViewer)
    {
        SCOPED_TRACE(iViewer);
        EXPECT_EQ(Filter(1, m_pDemo, 100 + iViewer, 0, LOCAL_DEVICE), iViewer > 1);
        EXPECT_EQ(m_pHub->CountMediaStreamTargets(LOCAL_DEVICE, 1, 0, nullptr, nullptr), iViewer);
    }
    EXPECT_EQ(pDevice->Count(20), 4);
    EXPECT_EQ(pDevice->Count(1), 0);
    // Headers of a local device are the server's to send.
    EXPECT_TRUE(Filter(58, m_pDemo, 101, 0, LOCAL_DEVICE));
    // "Stop all streams" of one viewer leaves the others; the last one's
    // stop reaches the device's handler.
    EXPECT_TRUE(Filter(114, m_pDemo, 101, 0, LOCAL_DEVICE));
    EXPECT_EQ(m_pHub->CountMediaStreamTargets(LOCAL_DEVICE, 1, 0, nullptr, nullptr), 6);
    for (int32_t iViewer = 2; iViewer <= 7; ++iViewer)
        EXPECT_TRUE(Filter(114, m_pDemo, 100 + iViewer, 0, LOCAL_DEVICE));
    EXPECT_EQ(m_pHub->CountMediaStreamTargets(LOCAL_DEVICE, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(pDevice->Count(2), 1);
    m_pHub->UnregisterCaptureDeviceHandler(pDevice);
    pDevice->Release();
}

TEST_F(MediaPackets, TheStopLetsGoOfStreamsNoLinkEndRemoved)
{
    // A target inside the server (no link) keeps its stream past every
    // link's end; the stop drops it, its kept packets and its hold on the hub.
    EXPECT_FALSE(Filter(1, nullptr, 55));
    ASSERT_NE(SendVideo(m_pDevice, 1), nullptr);
    ASSERT_NE(SendVideo(m_pDevice, 2), nullptr);
    EXPECT_GT(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolStart);
    m_pHub->ReleaseAllResources();
    EXPECT_EQ(StreamTargets(), 0);
    EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolStart);
}

TEST_F(MediaPackets, AServerSideDevicesMediaReachItsViewersAndTheHandlers)
{
    constexpr int32_t LOCAL_DEVICE = 3003;
    auto* pDevice = new AutoDeleteThreadObjectImpl<CCountingDevice>(LOCAL_DEVICE);
    pDevice->AddRef();
    ASSERT_TRUE(m_pHub->RegisterCaptureDeviceHandler(pDevice));
    auto* pWatcher = new AutoDeleteThreadObjectImpl<CMediaWatcher>();
    pWatcher->AddRef();
    m_pHub->RegisterMonitorHandler(pWatcher);

    static const uint8_t abyPayload[] = {0, 0, 0, 1, 0x65, 0x88};
    SMediaPacketInfo info;
    info.m_iDeviceID = LOCAL_DEVICE;
    info.m_iChannelType = 1;
    info.m_uiSequence = 7;
    info.m_uiFlags = 0x0B;
    info.m_ullTime = 5'000'000;
    info.m_pPayload = abyPayload;
    info.m_iPayloadLength = sizeof abyPayload;
    // Without a stream neither entry does anything.
    SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(pacVirtualDeviceBroadcast);
    ASSERT_NE(pPacket, nullptr);
    EXPECT_FALSE(m_pHub->DistributeReceivedDeviceMedia(info, pPacket));
    EXPECT_FALSE(m_pHub->DeliverLocalDeviceMedia(info));
    EXPECT_EQ(pWatcher->m_iPackets.load(), 0);

    // One viewer: the packet is built from the descriptor, kept for resends
    // and handed to the viewer once (who never said "Ready": a failed send).
    EXPECT_FALSE(Filter(1, m_pDemo, m_iDemoID, 0, LOCAL_DEVICE));
    ASSERT_EQ(m_pHub->CountMediaStreamTargets(LOCAL_DEVICE, 1, 0, nullptr, nullptr), 1);
    EXPECT_TRUE(m_pHub->DistributeReceivedDeviceMedia(info, pPacket));
    EXPECT_TRUE(pPacket->m_bComplete);
    EXPECT_EQ(pPacket->m_iPendingTransports.load(), 0);
    EXPECT_EQ(pPacket->m_uiPoolStatus.load(), static_cast<uint32_t>(bpsReserved));
    CMonitorChannel* pChannel = TakeMonitorChannel(m_pDemo);
    ASSERT_NE(pChannel, nullptr);
    EXPECT_EQ(pChannel->GetFailedDataSends(), 1);
    pChannel->Release();
    // That entry leaves the monitor handlers alone; the local one serves them.
    EXPECT_EQ(pWatcher->m_iPackets.load(), 0);
    EXPECT_TRUE(m_pHub->DeliverLocalDeviceMedia(info));
    EXPECT_EQ(pWatcher->m_iPackets.load(), 1);
    EXPECT_EQ(pWatcher->m_iLastSequence.load(), 7);

    EXPECT_FALSE(Filter(2, m_pDemo, m_iDemoID, 0, LOCAL_DEVICE));
    EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolStart);
    m_pHub->UnregisterCaptureDeviceHandler(pDevice);
    pDevice->Release();
    pWatcher->Release();
}

TEST_F(MediaPackets, AServerSideDeviceHearsWhenAnEncoderGainsOrLosesItsGroup)
{
    constexpr int32_t LOCAL_DEVICE = 3003;
    auto* pDevice = new AutoDeleteThreadObjectImpl<CCountingDevice>(LOCAL_DEVICE);
    pDevice->AddRef();
    ASSERT_TRUE(m_pHub->RegisterCaptureDeviceHandler(pDevice));
    // A recorder inside the server opens the stream (the device starts it);
    // the first viewer is the first of the live encoder's group.
    EXPECT_FALSE(Filter(1, nullptr, 1, 0, LOCAL_DEVICE));
    EXPECT_TRUE(Filter(1, m_pDemo, m_iDemoID, 0, LOCAL_DEVICE));
    EXPECT_TRUE(Filter(1, m_pSecond, m_iSecondID, 0, LOCAL_DEVICE));
    EXPECT_EQ(pDevice->Demands(), std::vector<std::string>({"1/0/0 started"}));
    EXPECT_TRUE(Filter(2, m_pSecond, m_iSecondID, 0, LOCAL_DEVICE));
    EXPECT_TRUE(Filter(2, m_pDemo, m_iDemoID, 0, LOCAL_DEVICE));
    EXPECT_EQ(pDevice->Demands(), std::vector<std::string>({"1/0/0 started", "1/0/0 stopped"}));
    // The recorder's stop is the stream's last: it goes to the device.
    EXPECT_FALSE(Filter(2, nullptr, 1, 0, LOCAL_DEVICE));
    EXPECT_EQ(pDevice->Demands().size(), 2u);
    m_pHub->UnregisterCaptureDeviceHandler(pDevice);
    pDevice->Release();
}
