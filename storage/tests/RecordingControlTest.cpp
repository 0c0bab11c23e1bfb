// Recording control and the automatic triggers through a real collection
// and real recorders, with a hub that answers from tables and records the
// streaming commands and announcements. No packet is recorded here, so no
// file is written.

#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Geofences.h"
#include "records/MediaRecorderStatus.h"
#include "storage/RecordingStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int32_t DEVICE = 7;
constexpr int32_t OTHER_DEVICE = 8;

struct SSentCommand
{
    int32_t m_iType;
    int32_t m_iDeviceID;
    int32_t m_iMediaType;
    int32_t m_iIndex;
    std::vector<int32_t> m_Indices;
    bool operator==(const SSentCommand&) const = default;
};

class CRecordingHub : public CNullMessagingHub
{
public:
    CRecordingHub()
    {
        m_pStorage = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pStorage->AddRef();
        m_pSending = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pSending->AddRef();
    }
    ~CRecordingHub() override
    {
        m_pStorage->AbortAll();
        m_pSending->AbortAll();
        m_pStorage->Release();
        m_pSending->Release();
    }

    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    IScheduler* GetMainScheduler() const override { return m_pSending; }
    IScheduler* GetStorageScheduler() override { return m_pStorage; }
    IScheduler* GetSendingScheduler() override { return m_pSending; }
    bool SendCommandToDeviceAsMonitor(SCaptureDeviceCommand& command, bool) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Commands.push_back({command.Type, command.DeviceID, command.MediaType, command.Index, command.Indices});
        return true;
    }
    bool HasDeviceHandler(int32_t iDeviceID) override { return m_LocalDevices.count(iDeviceID) != 0; }
    bool IsKnownDevice(int32_t iDeviceID) override
    {
        return HasDeviceHandler(iDeviceID) || m_Statuses.count(iDeviceID) != 0;
    }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        auto it = m_Statuses.find(iDeviceID);
        if (it == m_Statuses.end())
            return false;
        status = it->second;
        return true;
    }
    bool GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config) override
    {
        auto it = m_Configs.find(iDeviceID);
        if (it == m_Configs.end())
            return false;
        config = it->second;
        return true;
    }
    bool GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences) override
    {
        auto it = m_Fences.find(iDeviceID);
        if (it == m_Fences.end())
            return false;
        fences = it->second;
        return true;
    }
    bool GetDeviceInfoPart3(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension) override
    {
        auto it = m_Extensions.find(iDeviceID);
        if (it == m_Extensions.end())
            return false;
        extension = it->second;
        return true;
    }
    bool GetDeviceLastLocation(int32_t iDeviceID, SLocationFix& location) override
    {
        location.m_iDeviceID = iDeviceID;
        return m_Located.count(iDeviceID) != 0;
    }
    void DistributeMediaRecorderStatus() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_iStatusDistributions;
    }
    void HandleLocalRecordingStateChange(bool bManual) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_LocalNotices.push_back(bManual);
    }

    std::atomic<int> m_iRefs{1};
    std::mutex m_Mutex;
    IScheduler* m_pStorage;
    IScheduler* m_pSending;
    std::vector<SSentCommand> m_Commands;
    std::set<int32_t> m_LocalDevices;
    std::map<int32_t, CCaptureDeviceStatus> m_Statuses;
    std::map<int32_t, CCaptureDeviceConfiguration> m_Configs;
    std::map<int32_t, FencesList> m_Fences;
    std::map<int32_t, CCaptureDeviceStatusExtension> m_Extensions;
    std::set<int32_t> m_Located;
    int m_iStatusDistributions = 0;
    std::vector<bool> m_LocalNotices;
};

// A device with video channels 0..n-1 and audio channels 0..m-1, all
// enabled; video channel v has audio channel attached[v] (-1: none).
CCaptureDeviceStatus MakeStatus(int32_t iDeviceID, int32_t iVideo, int32_t iAudio, std::vector<int32_t> attached = {})
{
    CCaptureDeviceStatus status;
    status.DeviceID = iDeviceID;
    status.VideoChannels.resize(static_cast<size_t>(iVideo));
    status.AudioChannels.resize(static_cast<size_t>(iAudio));
    for (size_t i = 0; i < attached.size() && i < status.VideoChannels.size(); ++i)
        status.VideoChannels[i].AudioChannel = attached[i];
    return status;
}

SCaptureDeviceCommand Request(int32_t iDeviceID, int32_t iVideo, int32_t iAudio)
{
    SCaptureDeviceCommand request;
    request.Type = 13;
    request.DeviceID = iDeviceID;
    request.VideoChannel = iVideo;
    request.AudioChannel = iAudio;
    return request;
}

SSentCommand Streaming(int32_t iType, int32_t iMediaType, int32_t iIndex, int32_t iDeviceID = DEVICE)
{
    return {iType, iDeviceID, iMediaType, iIndex, {}};
}

// Keeps the formats of the service's text records: a lock taken again by
// the thread that holds it is reported there.
class CFormatsLogger : public ITextLogger
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogText(int, const char* szText) override { Keep(szText); }
    void LogFormatted(int, const char* szFormat, ...) override { Keep(szFormat); }
    void LogFormattedV(int, const char* szFormat, va_list) override { Keep(szFormat); }
    int CountOf(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int iCount = 0;
        for (const std::string& text : m_Texts)
            iCount += text.find(part) != std::string::npos ? 1 : 0;
        return iCount;
    }

private:
    void Keep(const char* szText)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Texts.emplace_back(szText ? szText : "");
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

class RecordingControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pPreviousLogger = g_pServiceTextLogger;
        g_pServiceTextLogger = &m_Formats;
        m_pCollection = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
        m_pCollection->AddRef();
        m_pCollection->SetProtocolManagement(&m_Hub);
        m_pCollection->SetHandlerId(1);
        m_pCollection->SetRecordFromRemoteDevices(true);
    }
    void TearDown() override
    {
        m_pCollection->ReleaseAllResources();
        m_pCollection->Release();
        EXPECT_EQ(m_Hub.m_iRefs, 1);
        EXPECT_EQ(m_Formats.CountOf("Relocking"), 0);
        g_pServiceTextLogger = m_pPreviousLogger;
    }

    CMediaRecorderConfiguration& Config() { return *m_pCollection->GetConfiguration(); }

    // The recorder with that id: (device, video, audio, reasons, online).
    struct SRecorderFacts
    {
        int32_t m_iDevice, m_iVideo, m_iAudio;
        uint32_t m_uiReasons;
        bool m_bOnline;
        bool operator==(const SRecorderFacts&) const = default;
    };
    std::map<int32_t, SRecorderFacts> Recorders()
    {
        MediaRecordersList recorders;
        m_pCollection->CollectAllRecorders(recorders);
        std::map<int32_t, SRecorderFacts> facts;
        for (CMediaRecorder* p : recorders)
            facts[p->GetRecorderID()] = {p->GetDeviceID(), p->GetVideoChannel(), p->GetAudioChannel(), p->GetReasons(),
                                         p->IsOnline()};
        ReleaseMediaRecorders(recorders);
        return facts;
    }
    bool HasPendingStop(int32_t iRecorderID, uint32_t uiReason)
    {
        return m_Hub.m_pStorage->FindTask(nullptr, &CMediaRecordersCollection::StopRecordingTask,
                                          m_pCollection->GetStopReason(uiReason), iRecorderID);
    }
    void RunStatusTask(int32_t iDeviceID)
    {
        m_pCollection->AddRef();
        m_pCollection->TaskToHandleNewDeviceStatus(nullptr, nullptr, iDeviceID, nullptr);
    }
    void RunEventTask(int32_t iType, int32_t iDeviceID, int32_t iIndex, int64_t llValue)
    {
        auto* pEvent = new SCaptureDeviceEvent();
        pEvent->Type = iType;
        pEvent->DeviceID = iDeviceID;
        pEvent->Index = iIndex;
        pEvent->Value = llValue;
        m_pCollection->AddRef();
        m_pCollection->TaskToHandleDeviceEvent(nullptr, pEvent, 0, nullptr);
    }
    void RunDisconnectionTask(int32_t iDeviceID)
    {
        m_pCollection->AddRef();
        m_pCollection->TaskToHandleDeviceDisconnection(nullptr, nullptr, iDeviceID, nullptr);
    }

    CFormatsLogger m_Formats;
    ITextLogger* m_pPreviousLogger = nullptr;
    CRecordingHub m_Hub;
    CMediaRecordersCollection* m_pCollection = nullptr;
};

TEST_F(RecordingControlTest, SetRecordingChecksChannelsAgainstTheStatus)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bStatusKnown;
        int32_t m_iVideo, m_iAudio;
        bool m_bVideoEnabled, m_bAudioEnabled;
        bool m_bCreated;
        int32_t m_iRecordedVideo, m_iRecordedAudio;
    };
    const SCase cases[] = {
        {"disabled video, no audio asked", true, 0, -1, false, true, false, 0, 0},
        {"disabled video, audio asked", true, 0, 1, false, true, true, -1, 1},
        {"video with attached audio", true, 0, -1, true, true, true, 0, 1},
        {"attached audio disabled", true, 0, -1, true, false, true, 0, -1},
        {"disabled audio only", true, -1, 1, true, false, false, 0, 0},
        {"no status: as asked", false, 3, 4, false, false, true, 3, 4},
        {"no channels at all", true, -1, -1, true, true, true, -1, -1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_Hub.m_Statuses.clear();
        m_Hub.m_Commands.clear();
        if (c.m_bStatusKnown)
        {
            CCaptureDeviceStatus status = MakeStatus(DEVICE, 1, 2, {1});
            status.VideoChannels[0].Enable = c.m_bVideoEnabled;
            status.AudioChannels[1].Enable = c.m_bAudioEnabled;
            m_Hub.m_Statuses[DEVICE] = status;
        }
        SCaptureDeviceCommand request = Request(DEVICE, c.m_iVideo, c.m_iAudio);
        const int32_t iID = m_pCollection->SetRecording(request, RECORDING_REASON_MANUAL);
        if (!c.m_bCreated)
        {
            EXPECT_EQ(iID, -1);
            EXPECT_TRUE(m_Hub.m_Commands.empty());
            continue;
        }
        ASSERT_GT(iID, 0);
        const SRecorderFacts facts = Recorders().at(iID);
        // Without a status the device would refuse the channels: the
        // recorder waits offline, and the status opens them.
        EXPECT_EQ(facts, (SRecorderFacts{DEVICE, c.m_iRecordedVideo, c.m_iRecordedAudio, RECORDING_REASON_MANUAL,
                                         c.m_bStatusKnown}));
        std::vector<SSentCommand> expected;
        if (c.m_bStatusKnown)
        {
            if (c.m_iRecordedVideo >= 0)
                expected.push_back(Streaming(1, 1, c.m_iRecordedVideo));
            if (c.m_iRecordedAudio >= 0)
                expected.push_back(Streaming(1, 2, c.m_iRecordedAudio));
        }
        EXPECT_EQ(m_Hub.m_Commands, expected);
        if (!c.m_bStatusKnown)
        {
            m_Hub.m_Statuses[DEVICE] = MakeStatus(DEVICE, 4, 5);
            RunStatusTask(DEVICE);
            EXPECT_TRUE(Recorders().at(iID).m_bOnline);
            EXPECT_EQ(m_Hub.m_Commands, (std::vector<SSentCommand>{{46, DEVICE, 1, 0, {c.m_iRecordedVideo}},
                                                                   {46, DEVICE, 2, 0, {c.m_iRecordedAudio}}}));
        }
        EXPECT_TRUE(m_pCollection->StopRecording(iID, true, RECORDING_REASON_ALL));
    }
}

TEST_F(RecordingControlTest, RepeatedRequestReusesTheRecorderAndAnnouncesOnlyChanges)
{
    m_Hub.m_Statuses[DEVICE] = MakeStatus(DEVICE, 2, 2, {1, -1});
    SCaptureDeviceCommand request = Request(DEVICE, 0, -1);
    const int32_t iFirst = m_pCollection->SetRecording(request, RECORDING_REASON_MOTION);
    EXPECT_EQ(m_Hub.m_Commands.size(), 2u);
    EXPECT_EQ(m_Hub.m_LocalNotices, std::vector<bool>{false});

    const int32_t iSecond = m_pCollection->SetRecording(request, RECORDING_REASON_MANUAL);
    EXPECT_EQ(iSecond, iFirst);
    EXPECT_EQ(m_Hub.m_Commands.size(), 2u) << "no second Start Streaming";
    EXPECT_EQ(m_Hub.m_LocalNotices, (std::vector<bool>{false, true})) << "manual newly set";

    EXPECT_EQ(m_pCollection->SetRecording(request, RECORDING_REASON_MANUAL), iFirst);
    EXPECT_EQ(m_Hub.m_LocalNotices.size(), 2u) << "nothing changed, nothing announced";
    EXPECT_EQ(Recorders().at(iFirst).m_uiReasons, RECORDING_REASON_MANUAL | RECORDING_REASON_MOTION);

    // Ids grow and are never reused.
    EXPECT_TRUE(m_pCollection->StopRecording(iFirst, false, RECORDING_REASON_ALL));
    EXPECT_EQ(m_pCollection->SetRecording(request, RECORDING_REASON_MANUAL), iFirst + 1);
}

TEST_F(RecordingControlTest, StopKeepsStreamsOtherRecordersStillUse)
{
    m_Hub.m_Statuses[DEVICE] = MakeStatus(DEVICE, 2, 2);
    SCaptureDeviceCommand videoOnly = Request(DEVICE, 0, -1);
    SCaptureDeviceCommand videoAndAudio = Request(DEVICE, 0, 1);
    const int32_t iA = m_pCollection->SetRecording(videoOnly, RECORDING_REASON_MANUAL);
    const int32_t iB = m_pCollection->SetRecording(videoAndAudio, RECORDING_REASON_MANUAL);
    ASSERT_NE(iA, iB);
    m_Hub.m_Commands.clear();

    // A mask without the recorder's reasons removes nothing.
    EXPECT_FALSE(m_pCollection->StopRecording(iB, true, RECORDING_REASON_MOTION));
    EXPECT_EQ(Recorders().count(iB), 1u);

    EXPECT_TRUE(m_pCollection->StopRecording(iB, true, RECORDING_REASON_MANUAL));
    EXPECT_EQ(m_Hub.m_Commands, std::vector<SSentCommand>{Streaming(2, 2, 1)}) << "video 0 is still recorded by A";
    EXPECT_FALSE(m_pCollection->StopRecording(iB, true, RECORDING_REASON_ALL)) << "gone already";

    m_Hub.m_Commands.clear();
    EXPECT_TRUE(m_pCollection->StopRecording(iA, true, RECORDING_REASON_ALL));
    EXPECT_EQ(m_Hub.m_Commands, std::vector<SSentCommand>{Streaming(2, 1, 0)});
    EXPECT_TRUE(Recorders().empty());
}

TEST_F(RecordingControlTest, StatusListsRecordersInIdOrder)
{
    SCaptureDeviceCommand first = Request(DEVICE, 0, -1);
    SCaptureDeviceCommand second = Request(OTHER_DEVICE, -1, 2);
    const int32_t iFirst = m_pCollection->SetRecording(first, RECORDING_REASON_MOTION);
    const int32_t iSecond = m_pCollection->SetRecording(second, RECORDING_REASON_MANUAL);
    SMediaRecorderStatus status;
    status.Recordings.push_back({99, 99, 9, 9, true});
    ASSERT_TRUE(m_pCollection->GetStatus(status));
    const std::vector<SChannelIdentifier> expected = {{iFirst, DEVICE, 0, -1, false},
                                                      {iSecond, OTHER_DEVICE, -1, 2, true}};
    EXPECT_EQ(status.Recordings, expected);
}

TEST_F(RecordingControlTest, TimedStopIsOnePerReasonAndAReturningAlarmCancelsIt)
{
    Config().m_iRecordingEventTime = 60;
    CCaptureDeviceStatus status = MakeStatus(DEVICE, 1, 1, {0});
    status.VideoChannels[0].DetectMotion = true;
    status.VideoChannels[0].MotionDetected = true;
    m_Hub.m_Statuses[DEVICE] = status;
    RunStatusTask(DEVICE);
    auto recorders = Recorders();
    ASSERT_EQ(recorders.size(), 1u);
    const int32_t iID = recorders.begin()->first;
    EXPECT_EQ(recorders.begin()->second, (SRecorderFacts{DEVICE, 0, 0, RECORDING_REASON_MOTION, true}));

    // Two statuses without motion queue one stop, not two.
    m_Hub.m_Statuses[DEVICE].VideoChannels[0].MotionDetected = false;
    const int iQueued = m_Hub.m_pStorage->GetQueueLength();
    RunStatusTask(DEVICE);
    RunStatusTask(DEVICE);
    EXPECT_TRUE(HasPendingStop(iID, RECORDING_REASON_MOTION));
    EXPECT_EQ(m_Hub.m_pStorage->GetQueueLength(), iQueued + 1);

    // Motion again: the stop is cancelled and the recording goes on.
    m_Hub.m_Statuses[DEVICE].VideoChannels[0].MotionDetected = true;
    RunStatusTask(DEVICE);
    EXPECT_FALSE(HasPendingStop(iID, RECORDING_REASON_MOTION));
    EXPECT_EQ(Recorders().count(iID), 1u);

    // The event path shares the pending stop.
    RunEventTask(75, DEVICE, 0, 0);
    EXPECT_TRUE(HasPendingStop(iID, RECORDING_REASON_MOTION));
    RunEventTask(75, DEVICE, 0, 1);
    EXPECT_FALSE(HasPendingStop(iID, RECORDING_REASON_MOTION));
}

TEST_F(RecordingControlTest, TimedStopEndsTheRecordingWhenDue)
{
    Config().m_iRecordingEventTime = 1;
    SCaptureDeviceCommand request = Request(DEVICE, 0, -1);
    const int32_t iID = m_pCollection->SetRecording(request, RECORDING_REASON_MOTION);
    RunEventTask(75, DEVICE, 0, 0);
    ASSERT_TRUE(HasPendingStop(iID, RECORDING_REASON_MOTION));
    m_Hub.m_pStorage->Poll();
    EXPECT_EQ(Recorders().count(iID), 1u) << "not due yet";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    m_Hub.m_pStorage->Poll();
    EXPECT_TRUE(Recorders().empty());
    EXPECT_EQ(m_Hub.m_Commands.back(), Streaming(2, 1, 0));
}

TEST_F(RecordingControlTest, WithoutEventTimeAnAlarmRecordingTurnsManual)
{
    Config().m_iRecordingEventTime = 0;
    SCaptureDeviceCommand request = Request(DEVICE, 0, -1);
    const int32_t iID = m_pCollection->SetRecording(request, RECORDING_REASON_MOTION);
    m_Hub.m_LocalNotices.clear();
    RunEventTask(75, DEVICE, 0, 0);
    EXPECT_FALSE(HasPendingStop(iID, RECORDING_REASON_MOTION));
    EXPECT_EQ(Recorders().at(iID).m_uiReasons, RECORDING_REASON_MANUAL);
    EXPECT_EQ(m_Hub.m_LocalNotices, std::vector<bool>{true});
}

TEST_F(RecordingControlTest, SavedRecordingsRestart)
{
    m_Hub.m_LocalDevices = {DEVICE};
    m_Hub.m_Statuses[DEVICE] = MakeStatus(DEVICE, 2, 2);
    m_pCollection->SetRecordFromRemoteDevices(false);
    SMediaRecorderStatus saved;
    saved.Recordings = {
        {1, DEVICE, 0, 1, true},        // restarted: video and audio, streams started
        {2, DEVICE, 1, -1, false},      // not manual
        {3, OTHER_DEVICE, 0, -1, true}, // remote device, remote recording off
        {4, DEVICE, -1, -1, true},      // no channel
        {5, DEVICE, 0, -1, true},       // video 0 already recorded: reason added
    };
    EXPECT_EQ(m_pCollection->StartRecordingsFromSavedStatus(saved), 1);
    auto recorders = Recorders();
    ASSERT_EQ(recorders.size(), 1u);
    EXPECT_EQ(recorders.begin()->second, (SRecorderFacts{DEVICE, 0, 1, RECORDING_REASON_MANUAL, true}));
    EXPECT_EQ(m_Hub.m_Commands, (std::vector<SSentCommand>{Streaming(1, 1, 0), Streaming(1, 2, 1)}));
    EXPECT_EQ(m_Hub.m_iStatusDistributions, 0) << "the caller announces nothing";

    // A device the hub does not know: an offline recorder, no command; it
    // comes online with the device's next status.
    m_Hub.m_Commands.clear();
    m_pCollection->SetRecordFromRemoteDevices(true);
    SMediaRecorderStatus offline;
    offline.Recordings = {{6, OTHER_DEVICE, -1, 3, true}};
    EXPECT_EQ(m_pCollection->StartRecordingsFromSavedStatus(offline), 1);
    EXPECT_TRUE(m_Hub.m_Commands.empty());
    recorders = Recorders();
    ASSERT_EQ(recorders.size(), 2u);
    EXPECT_EQ(recorders.rbegin()->second, (SRecorderFacts{OTHER_DEVICE, -1, 3, RECORDING_REASON_MANUAL, false}));

    m_Hub.m_Statuses[OTHER_DEVICE] = MakeStatus(OTHER_DEVICE, 0, 4);
    RunStatusTask(OTHER_DEVICE);
    EXPECT_TRUE(Recorders().rbegin()->second.m_bOnline);
    EXPECT_EQ(m_Hub.m_Commands, (std::vector<SSentCommand>{{46, OTHER_DEVICE, 2, 0, {3}}}));
}

TEST_F(RecordingControlTest, DisconnectionDropsAutomaticRecordersAndKeepsManualOnesOffline)
{
    Config().m_bRecordIfMotionDetected = false;
    m_Hub.m_Statuses[DEVICE] = MakeStatus(DEVICE, 3, 3);
    m_Hub.m_Statuses[OTHER_DEVICE] = MakeStatus(OTHER_DEVICE, 1, 0);
    SCaptureDeviceCommand manual = Request(DEVICE, 0, 1);
    SCaptureDeviceCommand manualVideo = Request(DEVICE, 2, -1);
    SCaptureDeviceCommand motion = Request(DEVICE, 1, -1);
    SCaptureDeviceCommand other = Request(OTHER_DEVICE, 0, -1);
    const int32_t iManual = m_pCollection->SetRecording(manual, RECORDING_REASON_MANUAL);
    const int32_t iManualVideo = m_pCollection->SetRecording(manualVideo, RECORDING_REASON_MANUAL);
    const int32_t iMotion = m_pCollection->SetRecording(motion, RECORDING_REASON_MOTION);
    const int32_t iOther = m_pCollection->SetRecording(other, RECORDING_REASON_MOTION);
    m_Hub.m_Commands.clear();
    m_Hub.m_LocalNotices.clear();

    RunDisconnectionTask(DEVICE);
    auto recorders = Recorders();
    EXPECT_EQ(recorders.count(iMotion), 0u);
    EXPECT_FALSE(recorders.at(iManual).m_bOnline);
    EXPECT_FALSE(recorders.at(iManualVideo).m_bOnline);
    EXPECT_TRUE(recorders.at(iOther).m_bOnline);
    EXPECT_TRUE(m_Hub.m_Commands.empty()) << "no Stop Streaming";
    EXPECT_EQ(m_Hub.m_LocalNotices, std::vector<bool>{false});

    // The next status: one "Start Streaming Multiple Channels" per media type.
    RunStatusTask(DEVICE);
    EXPECT_EQ(m_Hub.m_Commands,
              (std::vector<SSentCommand>{{46, DEVICE, 1, 0, {0, 2}}, {46, DEVICE, 2, 0, {1}}}));
    EXPECT_TRUE(Recorders().at(iManual).m_bOnline);
    m_Hub.m_Commands.clear();
    RunStatusTask(DEVICE);
    EXPECT_TRUE(m_Hub.m_Commands.empty()) << "recorders already online get only the status";
}

TEST_F(RecordingControlTest, ChannelSwitchOffStopsRecordersAtOnce)
{
    m_Hub.m_Statuses[DEVICE] = MakeStatus(DEVICE, 3, 2);
    SCaptureDeviceCommand a = Request(DEVICE, 0, 1);
    SCaptureDeviceCommand b = Request(DEVICE, 2, 1);
    SCaptureDeviceCommand c = Request(DEVICE, 0, -1);
    const int32_t iA = m_pCollection->SetRecording(a, RECORDING_REASON_MANUAL);
    const int32_t iB = m_pCollection->SetRecording(b, RECORDING_REASON_MANUAL);
    const int32_t iC = m_pCollection->SetRecording(c, RECORDING_REASON_MANUAL);

    RunEventTask(66, DEVICE, 0, 0); // video 0 off: only the lowest id of it
    EXPECT_TRUE(HasPendingStop(iA, RECORDING_REASON_ALL));
    EXPECT_FALSE(HasPendingStop(iC, RECORDING_REASON_ALL));
    m_Hub.m_pStorage->Poll();
    EXPECT_EQ(Recorders().count(iA), 0u);
    EXPECT_EQ(Recorders().count(iC), 1u);

    RunEventTask(3, DEVICE, 1, 1); // audio 1 on: nothing
    RunEventTask(3, DEVICE, 1, 0); // audio 1 off: every recorder of it
    m_Hub.m_pStorage->Poll();
    EXPECT_EQ(Recorders().count(iB), 0u);
    EXPECT_EQ(Recorders().count(iC), 1u);
}

TEST_F(RecordingControlTest, RemoteDeviceGateAppliesToMotionAndEventsOnly)
{
    m_pCollection->SetRecordFromRemoteDevices(false);
    Config().m_bRecordVideoOnAlarm = true;
    CCaptureDeviceStatus status = MakeStatus(DEVICE, 2, 1, {-1, 0});
    status.VideoChannels[0].DetectMotion = true;
    status.VideoChannels[0].MotionDetected = true;
    status.InputPorts.push_back({1, u"door"});
    m_Hub.m_Statuses[DEVICE] = status;
    CCaptureDeviceConfiguration configuration;
    SInputPortDescription port;
    port.DefaultValue = 0;
    port.VideoChannels = {1};
    configuration.InputPorts.push_back(port);
    m_Hub.m_Configs[DEVICE] = configuration;

    RunStatusTask(DEVICE);
    RunEventTask(75, DEVICE, 0, 1);
    auto recorders = Recorders();
    ASSERT_EQ(recorders.size(), 1u) << "no motion recording of a remote device";
    const int32_t iPort = recorders.begin()->first;
    EXPECT_EQ(recorders.begin()->second, (SRecorderFacts{DEVICE, 1, 0, RECORDING_REASON_INPUT_PORT, true}));

    // Back to the default value: the input-port recording's stop is queued.
    m_Hub.m_Statuses[DEVICE].InputPorts[0].Value = 0;
    RunStatusTask(DEVICE);
    EXPECT_TRUE(HasPendingStop(iPort, RECORDING_REASON_INPUT_PORT));
}

TEST_F(RecordingControlTest, ZoneAlarmsRecordTheDefaultChannel)
{
    Config().m_bRecordVideoOnAlarm = true;
    CCaptureDeviceStatus status = MakeStatus(DEVICE, 2, 2, {-1, 1});
    status.DefaultChannel = 1;
    m_Hub.m_Statuses[DEVICE] = status;
    SFence fence;
    fence.Inside = true;
    fence.Entry.Alarm = true;
    m_Hub.m_Fences[DEVICE] = {fence};

    // A zone event needs a known location; the first location does not.
    RunEventTask(83, DEVICE, 0, 0);
    EXPECT_TRUE(Recorders().empty());
    SLocationFix location;
    location.m_iDeviceID = DEVICE;
    m_pCollection->HandleDeviceLocation(location);
    EXPECT_TRUE(Recorders().empty()) << "not the first location since the start";
    location.m_uiFlags = 0x100;
    m_pCollection->HandleDeviceLocation(location);
    auto recorders = Recorders();
    ASSERT_EQ(recorders.size(), 1u);
    const int32_t iID = recorders.begin()->first;
    EXPECT_EQ(recorders.begin()->second, (SRecorderFacts{DEVICE, 1, 1, RECORDING_REASON_ZONE, true}));

    // Leaving the fence through the fences message schedules the stop.
    m_Hub.m_Located.insert(DEVICE);
    fence.Inside = false;
    m_pCollection->HandleDeviceGeofences(DEVICE, {fence});
    EXPECT_TRUE(HasPendingStop(iID, RECORDING_REASON_ZONE));
}

TEST_F(RecordingControlTest, ConfigurationChangeStopsRecordingsItNoLongerAllows)
{
    m_Hub.m_Statuses[DEVICE] = MakeStatus(DEVICE, 3, 1);
    SCaptureDeviceCommand motion = Request(DEVICE, 0, -1);
    SCaptureDeviceCommand both = Request(DEVICE, 1, -1);
    SCaptureDeviceCommand alarm = Request(DEVICE, 2, -1);
    const int32_t iMotion = m_pCollection->SetRecording(motion, RECORDING_REASON_MOTION);
    const int32_t iBoth = m_pCollection->SetRecording(both, RECORDING_REASON_MOTION | RECORDING_REASON_MANUAL);
    const int32_t iAlarm = m_pCollection->SetRecording(alarm, RECORDING_REASON_INPUT_PORT);
    m_Hub.m_iStatusDistributions = 0;
    m_Hub.m_LocalNotices.clear();

    Config().m_bRecordIfMotionDetected = false;
    Config().m_bRecordVideoOnAlarm = false;
    Config().m_bDeleteOldFiles = false;
    m_pCollection->HandleConfigurationChange();
    auto recorders = Recorders();
    EXPECT_EQ(recorders.count(iMotion), 0u);
    EXPECT_EQ(recorders.count(iAlarm), 0u);
    ASSERT_EQ(recorders.count(iBoth), 1u);
    EXPECT_EQ(recorders.at(iBoth).m_uiReasons, RECORDING_REASON_MANUAL);
    EXPECT_EQ(m_Hub.m_iStatusDistributions, 1) << "one announcement at the end";
    EXPECT_EQ(m_Hub.m_LocalNotices, std::vector<bool>{false});
}

TEST_F(RecordingControlTest, ConcurrentRequestsForOneChannelMakeOneRecorder)
{
    std::vector<std::thread> threads;
    std::vector<int32_t> ids(8, 0);
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            SCaptureDeviceCommand request = Request(DEVICE, 0, 1);
            ids[i] = m_pCollection->SetRecording(request, RECORDING_REASON_MANUAL);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(Recorders().size(), 1u);
    for (int32_t iID : ids)
        EXPECT_EQ(iID, ids[0]);
}
} // namespace

TEST_F(RecordingControlTest, OnlyEventsARecordingCanFollowAreQueued)
{
    struct SCase
    {
        int32_t m_iType;
        int64_t m_llValue;
        bool m_bQueued;
    };
    const SCase cases[] = {
        {3, 0, true},   {3, 1, false},  {66, 0, true},  {66, 1, false}, {76, 0, true},  {76, 1, false},
        {36, 0, true},  {36, 1, true},  {75, 0, true},  {75, 1, true},  {83, 0, true},  {84, 1, true},
        {0, 0, false},  {1, 0, false},  {37, 0, false}, {74, 1, false}, {77, 0, false}, {85, 0, false},
        {-1, 0, false}, {999, 1, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.m_iType << " value " << c.m_llValue);
        SCaptureDeviceEvent event;
        event.Type = c.m_iType;
        event.DeviceID = DEVICE;
        event.Value = c.m_llValue;
        const int iQueued = m_Hub.m_pSending->GetQueueLength();
        m_pCollection->HandleDeviceEvent(event);
        EXPECT_EQ(m_Hub.m_pSending->GetQueueLength(), iQueued + (c.m_bQueued ? 1 : 0));
    }
}
