/*
 * Runs a playback agent against recordings written to a temporary folder, with a test hub that
 * collects what the agent sends and virtual time in place of real waiting. A test writes the
 * description, index and media of a set, makes the agent, gives it commands and advances the
 * clock. It then takes the pieces from the hub and compares them with the media by bytes, flags,
 * order and arrival time. The clock is built on the hub's two schedulers, so the agent's work
 * advances with RunFor. Options such as encryption must be set in the fixture before the agent is
 * made.
 */
#include "transfer/PlaybackAgent.h"

#include "foundation/RefCounted.h"
#include "records/CaptureDeviceCommand.h"
#include "transfer/PlaybackAgentsCollection.h"
#include "transfer/tests/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace PlaybackTest;

// Items are judged one by one, so a bad item does not spoil its neighbours. A leading space or
// plus sign is accepted and "8x" yields 8, while zero, negative and non-numeric items are dropped.
// The largest id kept is 2147483647; 2147483648 is left out rather than wrapped.
TEST(ParseIntegerListTest, KeepsPositiveIdsOfEachCommaItem)
{
    struct SCase
    {
        const char16_t* m_wszText;
        std::vector<uint32_t> m_Expected;
    };
    const SCase aCases[] = {
        {u"12,0,x,7", {12, 7}},
        {u"", {}},
        {u"0,abc", {}},
        {u" 5, +6,-7,8x,9", {5, 6, 8, 9}},
        {u"2147483647,2147483648,99999999999999999999,3", {2147483647u, 3}},
        {u"1,,2,", {1, 2}},
        {u"abc", {}},
    };
    for (const SCase& c : aCases)
    {
        // The list starts with a stale 77, so a parser that appended to the caller's vector
        // instead of replacing its content would fail the comparison, also in the cases that
        // expect an empty list.
        std::vector<uint32_t> ids{77};
        EXPECT_EQ(ParseIntegerList(c.m_wszText, ids), static_cast<int32_t>(c.m_Expected.size()))
            << ToUtf8(c.m_wszText);
        EXPECT_EQ(ids, c.m_Expected) << ToUtf8(c.m_wszText);
    }
}

// Owns the agent through one counted reference held in a raw pointer. A test that drops its agent
// early must set the pointer to null, or TearDown would close and release it a second time.
class PlaybackAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, so no test goes on to
        // write its files under an empty root path.
        ASSERT_FALSE(m_Root.m_strRoot.empty());
        m_Hub.m_Configuration.m_wsRootDirectory = ToUtf16(m_Root.m_strRoot);
    }
    void TearDown() override
    {
        if (m_pAgent)
        {
            // Closing comes before the final release, while the fixture's own reference still
            // keeps the object alive for the completion that follows.
            m_pAgent->Close();
            // A packet still in flight holds a reference until the link
            // reports it sent.
            m_Hub.CompleteInFlight();
            m_pAgent->Release();
        }
    }

    // Writes the set "rec" in folder "d" and makes an agent for it.
    void WriteSet(const std::string& strDescription, const std::string& strIndex, const std::string& strMedia,
                  bool bVersion0 = false, const std::string& strName = "rec")
    {
        m_Root.Write("d/" + strName + ".mfd", strDescription);
        // The flag changes the file extension only; the caller has to pass index text of the
        // matching version. An index written earlier with the other extension stays in the folder.
        m_Root.Write("d/" + strName + (bVersion0 ? ".index" : ".mif"), strIndex);
        m_Root.Write("d/" + strName + ".bin", strMedia);
    }
    // Returns what Initialize returned. The agent exists and is referenced even when that is
    // false, so a test calling this again must first release the old one and clear the pointer,
    // which is overwritten here.
    bool MakeAgent(const WideString& wsChain = u"7,9")
    {
        m_pAgent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>();
        m_pAgent->AddRef();
        m_pAgent->SetPlaybackID(5);
        m_pAgent->SetMaximumPacketDataSize(1000);
        m_pAgent->SetDeviceID(12);
        m_pAgent->SetMonitorsChain(wsChain);
        m_pAgent->SetStorageHostType(2);
        // Encryption, key and location sending are copied from the fixture at this point; changing
        // those fields later does not reach an agent already made.
        m_pAgent->SetEncryption(m_bEncryption, m_wsKey);
        m_pAgent->SetSendLocations(m_bSendLocations);
        m_pAgent->SetHub(&m_Hub);
        return m_pAgent->Initialize(u"d", ToUtf16(m_Root.Path("d/")), u"rec");
    }
    // The frames the pieces make up, checked for order and flags.
    std::vector<std::string> Reassemble(const std::vector<SSentPiece>& pieces)
    {
        std::vector<std::string> frames;
        bool bOpen = false;
        for (const SSentPiece& piece : pieces)
        {
            // The end record arrives with flags 3 and no data, so without this skip it would be
            // counted as one more, empty frame.
            if (piece.m_iType == PLAYBACK_MEDIA_END_OF_STREAM)
                continue;
            // Flag 1 opens a frame and flag 2 closes it. A frame of 2500 bytes arrives as flags 1,
            // 0, 2, and one that fits a single piece as 3.
            if (piece.m_uiFlags & 1)
            {
                EXPECT_FALSE(bOpen);
                frames.emplace_back();
                bOpen = true;
            }
            EXPECT_TRUE(bOpen);
            // The expectation above does not stop the helper, so this check keeps back() from
            // being called on an empty vector when the first piece lacks the opening flag.
            if (!frames.empty())
                frames.back() += piece.m_Data;
            if (piece.m_uiFlags & 2)
                bOpen = false;
        }
        // A frame whose closing piece has not arrived is returned as well, so the last entry can
        // be incomplete.
        return frames;
    }

    // Declaration order matters: the clock is constructed from the hub's schedulers, so the hub
    // must come before it and is destroyed after it.
    CTempRoot m_Root;
    CPlaybackHub m_Hub;
    CVirtualTime m_Time{m_Hub.m_StorageScheduler, m_Hub.m_SendingScheduler};
    CPlaybackAgent* m_pAgent = nullptr;
    bool m_bEncryption = false;
    bool m_bSendLocations = false;
    WideString m_wsKey;
};

TEST_F(PlaybackAgentTest, FramesGoOutInPiecesByteEqualToTheMediaAndTheEndRecordStops)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    // The sizes surround the 1000-byte piece limit: 2500 needs three pieces, 1000 exactly fills
    // one, and 700 and 1 fit in one. The 64 bytes in front of the first frame are what is later
    // expected as the header.
    MakeFrames({2500, 700, 1000, 1}, 40000, media, records, 64);
    WriteSet(Description(12, "2026/03/01 10:00:00", 800000, 25, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    // Header: the bytes before the first frame when there is no header file.
    m_pAgent->SendPlaybackInitialization();
    ASSERT_EQ(m_Hub.m_Messages.size(), 1u);
    EXPECT_EQ(m_Hub.m_Messages[0].Type, mmtPlaybackInitialization);
    // The size counts index records, the end record included: 4 frames + 1 = 5. The pieces report
    // the same number as their frame count.
    EXPECT_EQ(m_Hub.m_Messages[0].Size, 5);
    EXPECT_EQ(m_Hub.m_Messages[0].Index, 5);
    EXPECT_EQ(m_Hub.m_Messages[0].StartingTime, u"2026/03/01 10:00:00");
    EXPECT_EQ(m_Hub.m_Messages[0].NumberOfSeconds, 0);
    EXPECT_EQ(m_Hub.m_MessageData[0], std::string(64, 'H'));
    EXPECT_EQ(m_pAgent->GetState(), pasStopped);

    m_pAgent->Start(3, true);
    m_Time.RunFor(2000000);
    const std::vector<SSentPiece> pieces = m_Hub.TakePieces();
    // Three pieces for the 2500-byte frame, one for each of the other three frames and one for the
    // end record make 7.
    ASSERT_EQ(pieces.size(), 3u + 1 + 1 + 1 + 1);
    const uint32_t auiFlags[] = {1, 0, 2, 3, 3, 3, 3};
    const size_t auiLengths[] = {1000, 1000, 500, 700, 1000, 1, 0};
    for (size_t i = 0; i < pieces.size(); ++i)
    {
        EXPECT_EQ(pieces[i].m_uiFlags, auiFlags[i]) << i;
        EXPECT_EQ(pieces[i].m_Data.size(), auiLengths[i]) << i;
        EXPECT_EQ(pieces[i].m_uiCounter, i) << i;
        EXPECT_EQ(pieces[i].m_uiCommandIndex, 3u);
        EXPECT_EQ(pieces[i].m_iPlaybackID, 5);
        EXPECT_EQ(pieces[i].m_iDeviceID, 12);
        EXPECT_EQ(pieces[i].m_uiFrames, 5u);
        EXPECT_EQ(pieces[i].m_Route, (std::vector<uint32_t>{7, 9}));
    }
    EXPECT_EQ(pieces[0].m_iType, PLAYBACK_MEDIA_PLAYBACK_VIDEO);
    EXPECT_EQ(pieces.back().m_iType, PLAYBACK_MEDIA_END_OF_STREAM);
    const std::vector<std::string> frames = Reassemble(pieces);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i)
    {
        EXPECT_EQ(frames[i], media.substr(records[i].m_ullPosition, records[i].m_uiSize)) << i;
        // Frame 0 takes pieces 0 to 2, so a later frame i starts at piece i + 2; frame 1, for
        // example, is piece 3.
        EXPECT_EQ(pieces[i == 0 ? 0 : i + 2].m_ullTime, records[i].m_ullTime);
        EXPECT_EQ(pieces[i == 0 ? 0 : i + 2].m_uiFrame, i);
    }
    EXPECT_EQ(m_pAgent->GetState(), pasStopped);

    // Start without moving: nothing more, the read retries every second.
    m_pAgent->Start(4, false);
    m_Time.RunFor(3500000);
    EXPECT_TRUE(m_Hub.TakePieces().empty());
    EXPECT_TRUE(m_Hub.m_StorageScheduler.Has("re-read next frame (1)"));
    // A move of the position plays again from there.
    ASSERT_TRUE(m_pAgent->SetPosition(6, 2, true));
    m_Time.RunFor(2000000);
    const std::vector<SSentPiece> again = m_Hub.TakePieces();
    // Frame 2 with 1000 bytes, frame 3 with 1 byte and the end record give three pieces, and the
    // piece counter starts again at 0.
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].m_Data, media.substr(records[2].m_ullPosition, 1000));
    EXPECT_EQ(again[0].m_uiCounter, 0u);
}

TEST_F(PlaybackAgentTest, LinkModeWaitsForEachPieceToLeaveAndPacingFollowsTheIndexTimesAndSpeed)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    // Each 1200-byte frame needs two pieces, 1000 and 200 bytes. At 25 frames a second that is
    // 1200 × 8 × 25 = 240000 bits per second, so the bitrate in the description agrees with the
    // index times.
    MakeFrames(std::vector<uint32_t>(400, 1200), 40000, media, records);
    // 5 s gap between frames 300 and 301.
    for (size_t i = 301; i < records.size(); ++i)
        records[i].m_ullTime += 5000000;
    WriteSet(Description(12, "2026/03/01 10:00:00", 240000, 25, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    m_Hub.m_bLinkMode = true;
    m_pAgent->Start(1, true);
    // Nothing more goes while the first piece is in flight.
    m_Time.RunFor(500000);
    std::vector<SSentPiece> pieces = m_Hub.TakePieces();
    EXPECT_EQ(pieces.size(), 1u);
    // Looks for the piece that opens the frame and yields -1 while it has not been collected. The
    // pieces are captured by reference, so later calls see what the pump has added since.
    auto arrivalOf = [&](uint32_t uiFrame) -> int64_t {
        for (const SSentPiece& piece : pieces)
            if (piece.m_uiFrame == uiFrame && (piece.m_uiFlags & 1))
                return piece.m_llArrival;
        return -1;
    };
    // Each piece leaves the link 1 ms after it was handed over.
    auto pumpUntil = [&](uint32_t uiFrame) {
        // The step limit allows 100000 × 1 ms = 100 s of virtual time, so a frame that does not
        // arrive ends in a failed expectation and not in an endless loop.
        for (int i = 0; i < 100000 && arrivalOf(uiFrame) < 0; ++i)
        {
            m_Hub.CompleteInFlight();
            m_Time.RunFor(1000);
            for (SSentPiece& piece : m_Hub.TakePieces())
                pieces.push_back(piece);
        }
    };
    // Past the first second sent ahead, frames follow at 40 ms.
    pumpUntil(150);
    // Measuring starts at frame 100 to leave the opening burst out. The 50 frames up to 150 should
    // then span 50 × 40 ms = 2 s.
    const int64_t llAt100 = arrivalOf(100);
    const int64_t llAt150 = arrivalOf(150);
    ASSERT_GT(llAt100, 0);
    ASSERT_GT(llAt150, 0);
    EXPECT_NEAR(double(llAt150 - llAt100) / 50, 40000, 1500);
    // The agent keeps about a second of media ahead of real time.
    EXPECT_NEAR(double(llAt150 - llAt100), 2000000, 60000);

    // Double speed: 20 ms a frame.
    ASSERT_TRUE(m_pAgent->SetSpeed(2.0));
    pumpUntil(250);
    // Frame 200 leaves some 50 frames after the speed change for the new pace to settle before it
    // is measured.
    const int64_t ll200 = arrivalOf(200);
    const int64_t ll250 = arrivalOf(250);
    ASSERT_GT(ll200, 0);
    EXPECT_NEAR(double(ll250 - ll200) / 50, 20000, 1500);

    // The 5 s gap counts as 1 s of media whatever the speed: the agent
    // waits far longer than for a frame, but less than the gap.
    EXPECT_EQ(m_pAgent->GetFrameDuration(PLAYBACK_MEDIA_VIDEO, 0, 5000000), 1000000u);
    pumpUntil(301);
    const int64_t ll300 = arrivalOf(300);
    const int64_t ll301 = arrivalOf(301);
    ASSERT_GT(ll300, 0);
    // The lower bound is five frame times at double speed, 100 ms. The upper one, 1.1 s, is well
    // below the 2.5 s that a 5 s gap would last at this speed if it were not limited.
    EXPECT_GT(ll301 - ll300, 5 * 20000);
    EXPECT_LT(ll301 - ll300, 1100000);
    // The pieces were byte-equal and in order throughout.
    const std::vector<std::string> frames = Reassemble(pieces);
    ASSERT_GE(frames.size(), 290u);
    // Frames are matched with index records by counting on from the first piece's frame number, so
    // one lost or repeated frame would shift the comparisons after it.
    const uint32_t uiFirst = pieces.front().m_uiFrame;
    // (The last one is still being sent.)
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        ASSERT_TRUE(frames[i] == media.substr(records[uiFirst + i].m_ullPosition, 1200)) << i;
}

TEST_F(PlaybackAgentTest, PauseThenResumeCatchesUpUnlessReset)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    // 2000 frames of 40 ms are 80 s of media, enough for both 30 s pauses without reaching the end
    // record.
    MakeFrames(std::vector<uint32_t>(2000, 100), 40000, media, records);
    WriteSet(Description(12, "2026/03/01 10:00:00", 20000, 25, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    m_pAgent->Start(1, true);
    m_Time.RunFor(2000000);
    m_pAgent->Pause(2);
    const int32_t iPausedAt = m_pAgent->GetFrameNumber();
    // Empties the hub of what went out before the pause, so that the check after 30 s sees only
    // pieces sent while paused.
    m_Hub.TakePieces();
    m_Time.RunFor(30000000);
    EXPECT_TRUE(m_Hub.TakePieces().empty());
    // Without reset the 30 s paused count as elapsed: frames follow at the
    // minimum delay until the media time has caught up.
    m_pAgent->Start(3, false);
    m_Time.RunFor(1000000);
    const int32_t iCaughtUp = m_pAgent->GetFrameNumber() - iPausedAt;
    // Normal pace gives about 25 frames in a second. The 30 s pause leaves some 750 frames
    // overdue, so more than 500 in one second shows that the agent is catching up.
    EXPECT_GT(iCaughtUp, 500);
    m_pAgent->Pause(4);
    const int32_t iSecondPause = m_pAgent->GetFrameNumber();
    m_Time.RunFor(30000000);
    m_pAgent->Start(5, true);
    m_Time.RunFor(1000000);
    const int32_t iNormal = m_pAgent->GetFrameNumber() - iSecondPause;
    // With the clock reset, one second of pacing gives 25 frames and the second sent ahead about
    // 25 more. The range allows for both but excludes catching up.
    EXPECT_GE(iNormal, 20);
    EXPECT_LE(iNormal, 60);
}

TEST_F(PlaybackAgentTest, FindTimeLandsOnAFrameOfTheSecondAndFailsPastTheEnd)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    // Irregular spacing: 10 fps for 10 s, then 50 fps for 10 s.
    std::vector<uint32_t> sizes(600, 10);
    MakeFrames(sizes, 0, media, records);
    // Frame 99 lies at 9.9 s, frame 100 at exactly 10 s and frame 599 at 19.98 s. A search that
    // assumed even spacing would miss the wanted second.
    for (size_t i = 0; i < 600; ++i)
        records[i].m_ullTime = i < 100 ? i * 100000 : 10000000 + (i - 100) * 20000;
    // Record 600 is the end record. It alone lies in second 20, so finding that second lands on
    // it, while 21 is past the end and fails.
    records[600].m_ullTime = 20000000;
    WriteSet(Description(12, "2026/03/01 10:00:00", 20000, 25, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    for (int32_t iSecond : {0, 1, 5, 9, 10, 11, 15, 19, 20})
    {
        ASSERT_TRUE(m_pAgent->FindTime(iSecond)) << iSecond;
        const int32_t iFrame = m_pAgent->GetFrameNumber();
        EXPECT_EQ(records[size_t(iFrame)].m_ullTime / 1000000, uint64_t(iSecond)) << iSecond;
    }
    EXPECT_FALSE(m_pAgent->FindTime(21));
    EXPECT_FALSE(m_pAgent->FindTime(-1));
    // Played from there, the first frame is the one found.
    ASSERT_TRUE(m_pAgent->FindTime(15));
    const int32_t iFrame = m_pAgent->GetFrameNumber();
    m_pAgent->Start(1, true);
    m_Time.RunFor(100000);
    const std::vector<SSentPiece> pieces = m_Hub.TakePieces();
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces[0].m_uiFrame, uint32_t(iFrame));
    EXPECT_EQ(pieces[0].m_ullTime / 1000000, 15u);
}

TEST_F(PlaybackAgentTest, UntimedIndexPacesByFrameRateOrBitrateAndCannotSeekByTime)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    MakeFrames({1000, 1000, 1000}, 0, media, records);
    WriteSet(Description(12, "2026/03/01 10:00:00", 800000, 0, 0), IndexV0(records), media, true);
    ASSERT_TRUE(MakeAgent());
    EXPECT_FALSE(m_pAgent->FindTime(1));
    // Frame rate 0 and 800 kbit/s: a 1000-byte frame lasts 10 ms.
    m_pAgent->Start(1, true);
    m_Time.RunFor(5000);
    EXPECT_EQ(m_pAgent->GetFrameDuration(PLAYBACK_MEDIA_VIDEO, 0, 0), 10000u);
    EXPECT_TRUE(m_pAgent->SetFrameRate(25));
    // Once a frame rate is set it takes precedence over the bitrate: 1 s / 25 = 40 ms instead of
    // 10 ms.
    EXPECT_EQ(m_pAgent->GetFrameDuration(PLAYBACK_MEDIA_VIDEO, 0, 0), 40000u);
    // With 11 in place of the video type, the result is one second even though a frame rate is now
    // set.
    EXPECT_EQ(m_pAgent->GetFrameDuration(11, 0, 0), 1000000u);
    m_Time.RunFor(1000000);
    const std::vector<std::string> frames = Reassemble(m_Hub.TakePieces());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], media.substr(2000, 1000));
}

TEST_F(PlaybackAgentTest, SpeedIsRefusedUnlessANumberAboveZero)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    MakeFrames({10}, 40000, media, records);
    WriteSet(Description(12, "2026/03/01 10:00:00", 8000, 25, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    // NaN and infinity need their own cases: NaN makes every ordered comparison false, so a test
    // for "zero or less" would let it through, and infinity is greater than zero.
    for (double d : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(m_pAgent->SetSpeed(d)) << d;
    // The refused values leave the speed at its previous setting, 1.0.
    EXPECT_EQ(m_pAgent->GetSpeed(), 1.0);
    EXPECT_TRUE(m_pAgent->SetSpeed(0.5));
    EXPECT_EQ(m_pAgent->GetSpeed(), 0.5);
    // Half speed doubles the 40 ms between the two times to 80 ms.
    EXPECT_EQ(m_pAgent->GetFrameDuration(PLAYBACK_MEDIA_VIDEO, 0, 40000), 80000u);
    // A next time earlier than the current one gives 0; a plain unsigned subtraction would wrap to
    // an enormous wait.
    EXPECT_EQ(m_pAgent->GetFrameDuration(PLAYBACK_MEDIA_VIDEO, 40000, 0), 0u);
}

TEST_F(PlaybackAgentTest, EncryptedRecordingIsDecryptedWithTheKeyPositionFollowingTheMedia)
{
    std::string plain;
    std::vector<SFixtureRecord> records;
    MakeFrames({5, 7, 11}, 40000, plain, records);
    const std::string key = "k3y!";
    std::string media = plain;
    // The key byte follows the position in the whole media file. Frame 1 starts at byte 5 and
    // therefore with key byte 5 % 4 = 1, so decryption that restarted the key at each frame would
    // give wrong bytes.
    for (size_t i = 0; i < media.size(); ++i)
        media[i] = static_cast<char>(media[i] ^ key[i % key.size()]);
    const std::string extra = "<kzt:Encryption kzt:Enable=\"true\"/>";
    WriteSet(Description(12, "2026/03/01 10:00:00", 8000, 25, 0, ".bin", extra), IndexV2(records), media);
    // Without the key on the server the recording does not open.
    EXPECT_FALSE(MakeAgent());
    m_pAgent->Release();
    m_pAgent = nullptr;
    m_bEncryption = true;
    m_wsKey = u"k3y!";
    ASSERT_TRUE(MakeAgent());
    // Starting at frame 1 makes the first read begin inside the key's cycle. The two frames left
    // lie at 5 with 7 bytes and at 12 with 11 bytes.
    ASSERT_TRUE(m_pAgent->SetPosition(1, 1, true));
    m_pAgent->Start(1, true);
    m_Time.RunFor(1000000);
    const std::vector<std::string> frames = Reassemble(m_Hub.TakePieces());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], plain.substr(5, 7));
    EXPECT_EQ(frames[1], plain.substr(12, 11));
}

TEST_F(PlaybackAgentTest, BadSetsAreRefusedAndHugeFramesAreNeverAllocated)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    MakeFrames({100, 100}, 40000, media, records);
    // No route: no agent.
    WriteSet(Description(12, "2026/03/01 10:00:00", 8000, 25, 0), IndexV2(records), media);
    // Neither item of this chain yields an id, so the parsed route is empty.
    EXPECT_FALSE(MakeAgent(u"0,abc"));
    m_pAgent->Release();
    m_pAgent = nullptr;
    // No start time, an extension naming another folder, no bitrate for an
    // index without times.
    for (const std::string& strDescription :
         {Description(12, "yesterday", 8000, 25, 0), Description(12, "2026/03/01 10:00:00", 8000, 25, 0, "/../x")})
    {
        WriteSet(strDescription, IndexV2(records), media);
        EXPECT_FALSE(MakeAgent()) << strDescription;
        m_pAgent->Release();
        m_pAgent = nullptr;
    }
    WriteSet(Description(12, "2026/03/01 10:00:00", 0, 0, 0), IndexV0(records), media, true);
    // The earlier sets left a .mif index beside the new .index one. It has to go so that this
    // agent can find only the index without times; the .index file is removed in turn before the
    // timed set below.
    std::filesystem::remove(m_Root.Path("d/rec.mif"));
    EXPECT_FALSE(MakeAgent());
    m_pAgent->Release();
    m_pAgent = nullptr;
    // A timed index without a bitrate plays with the largest budget.
    std::filesystem::remove(m_Root.Path("d/rec.index"));
    WriteSet(Description(12, "2026/03/01 10:00:00", 0, 0, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    EXPECT_EQ(m_pAgent->GetSendAheadBudget(), 1000000);
    m_pAgent->Release();
    m_pAgent = nullptr;
    // A record claiming a frame of 3 GiB: read failure, retried, nothing sent.
    records[1].m_ullPosition = 3ull << 30;
    // Only the position of record 1 was moved, to 3 GiB; the stored sizes are still 100 bytes.
    // Even so, frame 0 is not sent either.
    WriteSet(Description(12, "2026/03/01 10:00:00", 8000, 25, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    m_pAgent->Start(1, true);
    m_Time.RunFor(3500000);
    EXPECT_TRUE(m_Hub.TakePieces().empty());
    EXPECT_TRUE(m_Hub.m_StorageScheduler.Has("re-read next frame (3)"));
}

TEST_F(PlaybackAgentTest, AGrowingRecordingKeepsPlayingAndAnnouncesItsNewSize)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    MakeFrames(std::vector<uint32_t>(50, 100), 40000, media, records);
    records.pop_back(); // still being written: no end record
    WriteSet(Description(12, "2026/03/01 10:00:00", 20000, 25, 0), IndexV2(records), media);
    ASSERT_TRUE(MakeAgent());
    m_pAgent->Start(1, true);
    m_Time.RunFor(4000000);
    // Discards the first 50 frames, so the later count covers only what is sent after the
    // recording has grown.
    m_Hub.TakePieces();
    // 100 more frames appear.
    std::string more;
    std::vector<SFixtureRecord> moreRecords;
    MakeFrames(std::vector<uint32_t>(150, 100), 40000, more, moreRecords);
    moreRecords.pop_back();
    WriteSet(Description(12, "2026/03/01 10:00:00", 20000, 25, 0), IndexV2(moreRecords), more);
    // Cleared so that the announcement checked at the end can only be one sent after the growth.
    m_Hub.m_Messages.clear();
    m_Time.RunFor(12000000);
    const std::vector<std::string> frames = Reassemble(m_Hub.TakePieces());
    // The bound is one less than the 100 added frames, which lets the newest frame of an index
    // without an end record be held back.
    EXPECT_GE(frames.size(), 99u);
    ASSERT_FALSE(m_Hub.m_Messages.empty());
    EXPECT_EQ(m_Hub.m_Messages.back().Type, mmtPlaybackInitialization);
    EXPECT_EQ(m_Hub.m_Messages.back().Size, 150);
    // The last of the 150 records lies at 149 × 40 ms = 5.96 s, hence at least 5 whole seconds.
    EXPECT_GE(m_Hub.m_Messages.back().NumberOfSeconds, 5);
}

TEST_F(PlaybackAgentTest, NextMediaFileTakesTheEarliestLaterRecordingOfTheSameDeviceAndChannels)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    MakeFrames({10, 10}, 40000, media, records);
    WriteSet(Description(12, "2026/03/01 10:00:00", 8000, 25, 0), IndexV2(records), media);
    // Written before "next" and also sorting before it by name, so neither creation order nor name
    // order gives the right answer; the start time has to decide.
    WriteSet(Description(12, "2026/03/01 10:20:00", 8000, 25, 0), IndexV2(records), media, false, "later");
    WriteSet(Description(12, "2026/03/01 10:10:00", 8000, 25, 0), IndexV2(records), media, false, "next");
    // This set and the following one start at 10:05, ahead of "next" at 10:10. They would be
    // chosen if the device or the channel were not compared.
    WriteSet(Description(13, "2026/03/01 10:05:00", 8000, 25, 0), IndexV2(records), media, false, "other");
    WriteSet(Description(12, "2026/03/01 10:05:00", 8000, 25, 0, ".bin", "", 1), IndexV2(records), media, false,
             "otherchannel");
    WriteSet(Description(12, "2026/03/01 09:05:00", 8000, 25, 0), IndexV2(records), media, false, "earlier");
    ASSERT_TRUE(MakeAgent());
    ASSERT_TRUE(m_pAgent->SelectNextMediaFile(4));
    EXPECT_EQ(m_pAgent->GetName(), u"next");
    // Selecting the file also starts playing; the test has not called Start.
    EXPECT_EQ(m_pAgent->GetState(), pasPlaying);
    ASSERT_FALSE(m_Hub.m_Messages.empty());
    EXPECT_EQ(m_Hub.m_Messages.back().Name, u"next");
    ASSERT_TRUE(m_pAgent->SelectNextMediaFile(5));
    EXPECT_EQ(m_pAgent->GetName(), u"later");
    // With no later recording left the call fails and the agent keeps its current file, as the
    // name check shows.
    EXPECT_FALSE(m_pAgent->SelectNextMediaFile(6));
    EXPECT_EQ(m_pAgent->GetName(), u"later");
}

TEST_F(PlaybackAgentTest, ASparseSetBeyondFourGiBPlaysAtItsHighOffsets)
{
    // Frames past 4 GiB in a sparse media file.
    const uint64_t ullBase = (4ull << 30) + 12345;
    std::vector<SFixtureRecord> records;
    std::string frames;
    for (uint32_t i = 0; i < 5; ++i)
    {
        // The position is taken before the frame's bytes are appended, so each record points at
        // the start of its own data.
        records.push_back({i * 40000ull, ullBase + frames.size(), 1500, 1});
        frames += std::string(1500, static_cast<char>('a' + i));
    }
    records.push_back({200000, ullBase + frames.size(), 0, 8});
    m_Root.Write("d/rec.mfd", Description(12, "2026/03/01 10:00:00", 8000, 25, 0));
    m_Root.Write("d/rec.mif", IndexV2(records));
    {
        std::ofstream media(m_Root.Path("d/rec.bin"), std::ios::binary);
        // Seeking past the end and then writing leaves a hole, so the file is over 4 GiB long
        // while the test writes just 7500 bytes. The stream closes with this block, before the
        // agent opens the file.
        media.seekp(static_cast<std::streamoff>(ullBase));
        media << frames;
    }
    ASSERT_TRUE(MakeAgent());
    // Nothing before the first frame is taken as a header that large.
    m_pAgent->SendPlaybackInitialization();
    EXPECT_TRUE(m_Hub.m_MessageData.back().empty());
    ASSERT_TRUE(m_pAgent->FindTime(0));
    m_pAgent->Start(1, true);
    m_Time.RunFor(1000000);
    const std::vector<std::string> got = Reassemble(m_Hub.TakePieces());
    ASSERT_EQ(got.size(), 5u);
    // An offset cut to 32 bits would be 12345, inside the hole, and would read zeros instead of
    // the frame's letter.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == std::string(1500, static_cast<char>('a' + i))) << i;
}

TEST_F(PlaybackAgentTest, LocationsGoBeforeTheFramesTheyBelongTo)
{
    std::string media;
    std::vector<SFixtureRecord> records;
    // Frames 500 ms apart give two per second, so 8 frames cover seconds 0 to 3 and the four
    // positions written below.
    MakeFrames(std::vector<uint32_t>(8, 100), 500000, media, records);
    WriteSet(Description(12, "2026/03/01 10:00:00", 8000, 2, 0), IndexV2(records), media);
    std::string lines;
    for (int i = 0; i < 4; ++i)
        lines += "2026/03/01 10:00:0" + std::to_string(i) + " kzt:DeviceID=12 kzt:Latitude=" + std::to_string(i + 1) +
                 ".000000 kzt:Longitude=10.000000\r\n";
    // Another device's position at a time outside the recording; the count of 4 below would fail
    // if it were sent.
    lines += "2026/03/01 23:00:00 kzt:DeviceID=99 kzt:Latitude=0.000000 kzt:Longitude=10.000000\r\n";
    m_Root.Write("d/DeviceLocations_12.txt", lines);
    m_bSendLocations = true;
    ASSERT_TRUE(MakeAgent());
    m_pAgent->Start(2, true);
    m_Time.RunFor(6000000);
    const std::vector<std::string> frames = Reassemble(m_Hub.TakePieces());
    EXPECT_EQ(frames.size(), 8u);
    // A new position at each second's first frame, none repeated.
    ASSERT_EQ(m_Hub.m_Locations.size(), 4u);
    for (size_t i = 0; i < m_Hub.m_Locations.size(); ++i)
    {
        const SPlaybackListInfo& location = m_Hub.m_Locations[i];
        EXPECT_NEAR(location.m_dLatitude, double(i + 1), 1e-4) << i;
        EXPECT_EQ(location.m_iDeviceID, 12);
        // This 5 equals the playback ID set in MakeAgent, and the 2 checked next equals the
        // command index passed to Start.
        EXPECT_EQ(location.m_iChannelIndex, 5);
        EXPECT_EQ(location.m_uiListWord, 2u);
        ASSERT_EQ(location.m_iRouteCount, 2);
        EXPECT_EQ(location.m_puiRoute[0], 7u);
    }
}
