/*
 * Checks how a collection of playback agents answers viewers' commands, using recordings on disk
 * and a clock that moves only when told to. The fixture writes two 20-second sets and gives the
 * collection a hub and a logger; the tests then send command records, for the most part through
 * HandlePlaybackCommand. Results are read back from the messages and packets the hub kept, from
 * the log and from the agents. Whatever the agents schedule waits until m_Time is moved.
 */
#include "transfer/PlaybackAgentsCollection.h"

#include "foundation/OSFunctions.h"
#include "messaging/context/tests/ContextTestSupport.h"
#include "records/CaptureDeviceCommand.h"
#include "transfer/PlaybackAgent.h"
#include "transfer/tests/PlaybackTestSupport.h"

#include <gtest/gtest.h>

using namespace PlaybackTest;

class PlaybackAgentsCollectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With an empty root, Path would give names straight under "/", so SetUp must stop before
        // the first Write.
        ASSERT_FALSE(m_Root.m_strRoot.empty());
        m_Hub.m_Configuration.m_wsRootDirectory = ToUtf16(m_Root.m_strRoot);
        m_Agents.SetProtocolManagement(&m_Hub);
        m_Agents.SetLogger(&m_Logger);
        std::string media;
        std::vector<SFixtureRecord> records;
        // 20 s of frames, 2 a second.
        MakeFrames(std::vector<uint32_t>(40, 50), 500000, media, records);
        // The description has to agree with the frames: a rate of 2 fits the 500000 µs interval.
        // The audio bitrate of 0 leaves the audio channel out.
        m_Root.Write("2026/03 March/01/rec.mfd", Description(12, "2026/03/01 10:00:00", 8000, 2, 0));
        m_Root.Write("2026/03 March/01/rec.mif", IndexV2(records));
        m_Root.Write("2026/03 March/01/rec.bin", media);
        m_Root.Write("2026/03 March/01/other.mfd", Description(13, "2026/03/01 11:00:00", 8000, 2, 0));
        m_Root.Write("2026/03 March/01/other.mif", IndexV2(records));
        m_Root.Write("2026/03 March/01/other.bin", media);
        // The index's times give the summary's duration.
        uint64_t ullStart = 0;
        SDateTime start{2026, 3, 1, 10, 0, 0};
        LocalDateTimeToFileTime(ullStart, start);
        // File times count units of 100 ns, so 20 s is 200000000 of them.
        const uint64_t ullEnd = ullStart + 20ull * 10000000;
        // Must follow the Write of rec.mif, which would otherwise replace the last write time with
        // the real present.
        SetFileTimes(ToUtf16(m_Root.Path("2026/03 March/01/rec.mif")), &ullStart, nullptr, &ullEnd);
    }
    void TearDown() override { m_Agents.ReleaseAll(); }

    // Aims at rec of device 12 unless a test changes the fields. For commands to an existing
    // agent, Index carries the playback id.
    SCaptureDeviceCommand Command(int32_t iType, int32_t iIndex = 0)
    {
        SCaptureDeviceCommand command;
        command.Type = iType;
        command.DeviceID = 12;
        command.MonitorsChain = u"7,9";
        command.MachineRole = 2;
        command.Directory = u"2026/03 March/01";
        command.Name = u"rec";
        command.Index = iIndex;
        return command;
    }
    // The playback id of the last "Playback Initialization".
    int32_t LastPlaybackID()
    {
        // Searching backwards finds the newest one. Ids start at 1, so 0 is free to mean that
        // there was none.
        for (auto it = m_Hub.m_Messages.rbegin(); it != m_Hub.m_Messages.rend(); ++it)
            if (it->Type == mmtPlaybackInitialization)
                return it->Index;
        return 0;
    }

    CTempRoot m_Root;
    CPlaybackHub m_Hub;
    // Holds references into m_Hub and so must be declared after it. Members are destroyed in
    // reverse order, which also ends m_Agents before the logger and the hub it was given.
    CVirtualTime m_Time{m_Hub.m_StorageScheduler, m_Hub.m_SendingScheduler};
    CTextsLogger m_Logger;
    CPlaybackAgentsCollection m_Agents;
    int m_iViewerA = 0;
    int m_iViewerB = 0;
    SPlaybackRequester m_A{&m_iViewerA, u"demo", nullptr};
    SPlaybackRequester m_B{&m_iViewerB, u"guest", nullptr};
};

TEST_F(PlaybackAgentsCollectionTest, IdsGrowAndAnAgentLivesSixtySecondsAfterItsLastCommand)
{
    SCaptureDeviceCommand initialize = Command(36);
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(initialize, m_A));
    const int32_t iFirst = LastPlaybackID();
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(initialize, m_B));
    const int32_t iSecond = LastPlaybackID();
    EXPECT_EQ(iFirst, 1);
    EXPECT_EQ(iSecond, 2);
    // The 40 frames plus the end record that MakeFrames adds.
    EXPECT_EQ(m_Hub.m_Messages.back().Size, 41);
    EXPECT_EQ(m_Hub.m_Messages.back().NumberOfSeconds, 20);
    EXPECT_EQ(m_Hub.m_Messages.back().MonitorsChain, u"7,9");
    // A keep-alive every 20 s keeps the first; the second goes at 60 s.
    for (int i = 0; i < 5; ++i)
    {
        // Commands reach the first agent at 20, 40, 60, 80 and 100 s, so it is never idle for more
        // than 20 s. The second has had none for 100 s by the end of the loop.
        m_Time.RunFor(20000000);
        SCaptureDeviceCommand alive = Command(42, iFirst);
        EXPECT_TRUE(m_Agents.HandlePlaybackCommand(alive, m_A));
    }
    EXPECT_EQ(m_Agents.GetAgentsCount(), 1);
    CPlaybackAgent* pAgent = m_Agents.GetAgent(iFirst);
    ASSERT_NE(pAgent, nullptr);
    // Each agent obtained from GetAgent is paired with a Release.
    pAgent->Release();
    EXPECT_EQ(m_Agents.GetAgent(iSecond), nullptr);
    // Close: gone at once; ids are not reused.
    SCaptureDeviceCommand close = Command(37, iFirst);
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(close, m_A));
    EXPECT_EQ(m_Agents.GetAgentsCount(), 0);
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(initialize, m_A));
    EXPECT_EQ(LastPlaybackID(), 3);
    SCaptureDeviceCommand other = Command(55);
    // False means that the type is not one the collection handles. A handled command without
    // effect still returns true, as at the cap below.
    EXPECT_FALSE(m_Agents.HandlePlaybackCommand(other, m_A));
    // At the cap a new playback gets nothing.
    m_Agents.SetMaxAgents(1);
    // The agent with id 3 is still alive and already fills the cap of 1.
    const size_t uiMessages = m_Hub.m_Messages.size();
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(initialize, m_A));
    EXPECT_EQ(m_Hub.m_Messages.size(), uiMessages);
    EXPECT_EQ(m_Logger.Count("Playback agents limit reached"), 1);
}

TEST_F(PlaybackAgentsCollectionTest, OnlyTheCreatorSteersAndTheRecordingsDeviceDecidesAccess)
{
    SCaptureDeviceCommand initialize = Command(36);
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(initialize, m_A));
    const int32_t iID = LastPlaybackID();
    // Another viewer's commands find nothing.
    SCaptureDeviceCommand start = Command(38, iID);
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(start, m_B));
    CPlaybackAgent* pAgent = m_Agents.GetAgent(iID);
    ASSERT_NE(pAgent, nullptr);
    EXPECT_EQ(pAgent->GetState(), pasStopped);
    SCaptureDeviceCommand close = Command(37, iID);
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(close, m_B));
    EXPECT_EQ(m_Agents.GetAgentsCount(), 1);
    // The creator's link, or the same user on another link, or the server.
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(start, m_A));
    EXPECT_EQ(pAgent->GetState(), pasPlaying);
    SCaptureDeviceCommand pause = Command(41, iID);
    int iOtherLink = 0;
    // Shares only the user name with m_A; the link address differs.
    SPlaybackRequester sameUser{&iOtherLink, u"demo", nullptr};
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(pause, sameUser));
    EXPECT_EQ(pAgent->GetState(), pasStopped);
    SCaptureDeviceCommand speed = Command(72, iID);
    speed.PlaybackSpeed = 4.0;
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(speed, SPlaybackRequester{}));
    EXPECT_EQ(pAgent->GetSpeed(), 4.0);
    pAgent->Release();

    // A viewer refused device 12's recordings gets no agent, and the log
    // says why; device 13's recording it may play.
    SPlaybackRequester limited{&iOtherLink, u"limited", [](int32_t iDeviceID) { return iDeviceID == 13; }};
    const size_t uiMessages = m_Hub.m_Messages.size();
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(initialize, limited));
    EXPECT_EQ(m_Hub.m_Messages.size(), uiMessages);
    EXPECT_EQ(m_Logger.Count("Server file access denied by device feature"), 1);
    SCaptureDeviceCommand other = Command(36);
    // DeviceID in this command is still 12, yet the request passes: the recording's own
    // description says 13, and that decides.
    other.Name = u"other";
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(other, limited));
    EXPECT_EQ(m_Hub.m_Messages.size(), uiMessages + 1);
    // Paths out of the storage are refused before anything is opened.
    for (const char16_t* wszDirectory : {u"..", u"2026/../..", u"/tmp", u"a//b"})
    {
        SCaptureDeviceCommand bad = Command(36);
        bad.Directory = wszDirectory;
        // CreateNewAgent is called directly because its null shows the refusal, while
        // HandlePlaybackCommand returns true for a refused playback.
        EXPECT_EQ(m_Agents.CreateNewAgent(bad, m_A), nullptr) << ToUtf8(wszDirectory);
    }
    SCaptureDeviceCommand badName = Command(36);
    badName.Name = u"../rec";
    EXPECT_EQ(m_Agents.CreateNewAgent(badName, m_A), nullptr);
    // An index of a version no writer makes: nothing, and a log line.
    m_Root.Write("2026/03 March/01/rec.mif", std::string("\x07\0\0\0", 4));
    EXPECT_EQ(m_Agents.CreateNewAgent(initialize, m_A), nullptr);
    EXPECT_EQ(m_Logger.Count("Playback recording could not be opened"), 1);
}

TEST_F(PlaybackAgentsCollectionTest, PositionsPastTheEndStartAtFrameZeroAndSetTimeSeeks)
{
    SCaptureDeviceCommand initialize = Command(36);
    // Here the position counts seconds: 30 is past the 20 s of the recording and gives frame 0,
    // although a frame 30 exists.
    initialize.Position = 30;
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(initialize, m_A));
    const int32_t iID = LastPlaybackID();
    CPlaybackAgent* pAgent = m_Agents.GetAgent(iID);
    ASSERT_NE(pAgent, nullptr);
    EXPECT_EQ(pAgent->GetFrameNumber(), 0);
    SCaptureDeviceCommand setTime = Command(96, iID);
    // 7 s at 2 frames a second is frame 14.
    setTime.Time = 7;
    setTime.CommandIndex = 5;
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(setTime, m_A));
    EXPECT_EQ(pAgent->GetFrameNumber(), 14);
    SCaptureDeviceCommand start = Command(38, iID);
    start.CommandIndex = 6;
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(start, m_A));
    m_Time.RunFor(100000);
    const std::vector<SSentPiece> pieces = m_Hub.TakePieces();
    ASSERT_FALSE(pieces.empty());
    // Playback goes on from the sought frame, and its packets carry the index of the start
    // command, 6, not the 5 of the seek.
    EXPECT_EQ(pieces[0].m_uiFrame, 14u);
    EXPECT_EQ(pieces[0].m_uiCommandIndex, 6u);
    SCaptureDeviceCommand position = Command(40, iID);
    // In this command the position is a frame number, so the same 30 is now within the 40 frames.
    position.Position = 30;
    EXPECT_TRUE(m_Agents.HandlePlaybackCommand(position, m_A));
    EXPECT_EQ(pAgent->GetFrameNumber(), 30);
    pAgent->Release();
}

TEST_F(PlaybackAgentsCollectionTest, AbstractPlaybackFindsTheRecordingCoveringTheMomentOrSaysNotFound)
{
    SCaptureDeviceCommand abstract = Command(103, 4);
    abstract.SourceDeviceID = 12;
    abstract.StorageSource = 0;
    // 5 s after the start, at 2 frames a second, is frame 10.
    abstract.TimeText = u"2026/03/01 10:00:05";
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(abstract, m_A));
    ASSERT_FALSE(m_Hub.m_Messages.empty());
    EXPECT_EQ(m_Hub.m_Messages.back().Type, mmtPlaybackInitialization);
    EXPECT_EQ(m_Hub.m_Messages.back().Name, u"rec");
    CPlaybackAgent* pAgent = m_Agents.GetAgent(LastPlaybackID());
    ASSERT_NE(pAgent, nullptr);
    EXPECT_EQ(pAgent->GetFrameNumber(), 10);
    pAgent->Release();
    // The starting moment itself, and one past the end, are not covered.
    for (const char16_t* wszTime : {u"2026/03/01 10:00:00", u"2026/03/01 10:00:21", u"2026/03/02 10:00:05"})
    {
        // The second text lies 1 s after the end, and the third names a day for which the fixture
        // has no folder.
        abstract.TimeText = wszTime;
        ASSERT_TRUE(m_Agents.HandlePlaybackCommand(abstract, m_A));
        ASSERT_EQ(m_Hub.m_Messages.back().Type, mmtAbstractPlaybackNotFound) << ToUtf8(wszTime);
        // The reply repeats the requested time, device and index, which lets the asker match it to
        // the request.
        EXPECT_EQ(m_Hub.m_Messages.back().StartingTime, wszTime);
        EXPECT_EQ(m_Hub.m_Messages.back().SourceDeviceID, 12);
        EXPECT_EQ(m_Hub.m_Messages.back().Index, 4);
    }
    // No time and no seconds: nothing at all.
    const size_t uiMessages = m_Hub.m_Messages.size();
    // With no moment to look for, not even the not-found message goes out.
    abstract.TimeText = u"soon";
    abstract.Time = 0;
    ASSERT_TRUE(m_Agents.HandlePlaybackCommand(abstract, m_A));
    EXPECT_EQ(m_Hub.m_Messages.size(), uiMessages);
}
