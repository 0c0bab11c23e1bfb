// The media recorder: container and name choice, file sets opened, split and
// closed as packets arrive, failed opens and status changes.

#include "storage/MediaRecorder.h"

#include "foundation/TextEncodings.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/tests/RecorderTestTools.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace recorder_test;

namespace
{
// Gives each test a temporary recordings root, a test hub and a logger, and builds recorders on
// top of them. Tests change m_Configuration before they call MakeRecorder, which passes its
// address. TearDown runs before the members are destroyed, so the recorders are released while the
// folder, configuration and logger still exist.
class MediaRecorderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CTestHub>();
        m_pHub->AddRef();
        m_Configuration.m_wsRootDirectory = ToUtf16(m_Folder.Path().string());
        m_Configuration.m_iVideoFileFormat = mffRaw;
        m_Configuration.m_iAudioFileFormat = mffRaw;
    }
    void TearDown() override
    {
        // The recorders go before the hub, since each was handed the hub's pointer.
        for (CMediaRecorder* pRecorder : m_Recorders)
            pRecorder->Release();
        m_pHub->Release();
    }

    // An index of -1 leaves that kind of track out. The recorder is set up here before it sees a
    // packet, and the reference taken here is the one TearDown gives back, so tests must not
    // release it themselves.
    CMediaRecorder* MakeRecorder(int32_t iVideo, int32_t iAudio)
    {
        auto* pRecorder = new AutoDeleteThreadObjectImpl<CMediaRecorder>();
        pRecorder->AddRef();
        pRecorder->SetDeviceID(TEST_DEVICE);
        pRecorder->SetConfiguration(&m_Configuration);
        pRecorder->SetHub(m_pHub);
        pRecorder->SetRecorderID(1);
        pRecorder->SetLogger(&m_Logger);
        pRecorder->SetOnline(true);
        pRecorder->SetVideoChannel(iVideo);
        pRecorder->SetAudioChannel(iAudio);
        m_Recorders.push_back(pRecorder);
        return pRecorder;
    }

    doctest_tools::CScopedTempDir m_Folder;
    CTestHub* m_pHub = nullptr;
    CMediaRecorderConfiguration m_Configuration;
    CStaticStickyImpl<CKeepingLogger> m_Logger;
    std::vector<CMediaRecorder*> m_Recorders;
};

// One row for ChooseFileFormat. m_iConfigured is one of the configuration's mff values and
// m_iFormat one of the FILE_FORMAT values, so the two columns must not be compared with each
// other.
struct SFormatCase
{
    const char* m_szName;
    int32_t m_iVideoCodec;
    int32_t m_iAudioCodec;
    int32_t m_iSampleRate;
    int32_t m_iVideo;
    int32_t m_iAudio;
    int32_t m_iConfigured; // the configuration's format for that kind of recording
    int32_t m_iFormat;
    const char16_t* m_wszExtension;
};

// The rows show two effects. The configured value depends on the kind of recording: with both
// tracks, any and raw become FLV and WAV becomes AVI, while video alone as WAV becomes raw. Codecs
// the container cannot carry then cause a fallback: to AVI for two tracks, to WAV for PCM alone,
// to raw otherwise. PCM audio configured as raw also ends as WAV.
const SFormatCase kFormatCases[] = {
    {"PCM audio as raw is WAV", caH264, caPCM, 16000, -1, 0, mffRaw, FILE_FORMAT_WAV, u".WAV"},
    {"PCM audio as WAV", caH264, caPCM, 16000, -1, 0, mffWAV, FILE_FORMAT_WAV, u".WAV"},
    {"AAC audio as raw", caH264, caAAC, 16000, -1, 0, mffRaw, FILE_FORMAT_RAW, u".AAC"},
    {"A-law audio as any", caH264, caPCMA, 8000, -1, 0, mffAny, FILE_FORMAT_RAW, u".PCMA"},
    {"AAC audio as MP4", caH264, caAAC, 16000, -1, 0, mffMP4, FILE_FORMAT_MP4, u".mp4"},
    {"mu-law audio as MP4 falls back", caH264, caPCMU, 8000, -1, 0, mffMP4, FILE_FORMAT_RAW, u".PCMU"},
    {"PCM audio as FLV at 44.1 kHz", caH264, caPCM, 44100, -1, 0, mffFLV, FILE_FORMAT_FLV, u".flv"},
    {"PCM audio as FLV at 16 kHz falls back", caH264, caPCM, 16000, -1, 0, mffFLV, FILE_FORMAT_WAV, u".WAV"},
    {"H.264 video as raw", caH264, caAAC, 16000, 0, -1, mffRaw, FILE_FORMAT_RAW, u".H264"},
    {"HEVC video as MP4", caHEVC, caAAC, 16000, 0, -1, mffMP4, FILE_FORMAT_MP4, u".mp4"},
    {"HEVC video as FLV falls back", caHEVC, caAAC, 16000, 0, -1, mffFLV, FILE_FORMAT_RAW, u".HEVC"},
    {"video as WAV is raw", caH264, caAAC, 16000, 0, -1, mffWAV, FILE_FORMAT_RAW, u".H264"},
    {"both as any is FLV", caH264, caAAC, 16000, 0, 0, mffAny, FILE_FORMAT_FLV, u".flv"},
    {"both as raw is FLV", caH264, caAAC, 16000, 0, 0, mffRaw, FILE_FORMAT_FLV, u".flv"},
    {"both as WAV is AVI", caH264, caAAC, 16000, 0, 0, mffWAV, FILE_FORMAT_AVI, u".avi"},
    {"both as MP4", caH264, caAAC, 48000, 0, 0, mffMP4, FILE_FORMAT_MP4, u".mp4"},
    {"HEVC and AAC as FLV fall back to AVI", caHEVC, caAAC, 16000, 0, 0, mffFLV, FILE_FORMAT_AVI, u".avi"},
    {"H.264 and A-law as MP4 fall back to AVI", caH264, caPCMA, 8000, 0, 0, mffMP4, FILE_FORMAT_AVI, u".avi"},
    {"H.264 and PCM 16 kHz as FLV fall back to AVI", caH264, caPCM, 16000, 0, 0, mffFLV, FILE_FORMAT_AVI, u".avi"},
};
} // namespace

TEST(MediaRecorderFormat, ContainerFollowsTheConfigurationAndTheCodecs)
{
    for (const SFormatCase& row : kFormatCases)
    {
        CMediaRecorderConfiguration configuration;
        // All three fields get the same value, so a row holds whichever of them the kind of
        // recording uses.
        configuration.m_iAudioFileFormat = configuration.m_iVideoFileFormat = configuration.m_iAudioVideoFileFormat =
            row.m_iConfigured;
        const CCaptureDeviceStatus status = MakeStatus(row.m_iVideoCodec, row.m_iAudioCodec, row.m_iSampleRate);
        int32_t iFormat = 0;
        WideString wsExtension;
        CMediaRecorder::ChooseFileFormat(configuration, status, row.m_iVideo, row.m_iAudio, false, &iFormat,
                                         wsExtension);
        EXPECT_EQ(iFormat, row.m_iFormat) << row.m_szName;
        EXPECT_EQ(ToUtf8(wsExtension), ToUtf8(row.m_wszExtension)) << row.m_szName;
    }
}

TEST(MediaRecorderFormat, BaseNameTakesNamesOnlyWhenAsked)
{
    CMediaRecorderConfiguration configuration;
    const CCaptureDeviceStatus status = MakeStatus();
    SDateTime time;
    time.m_iYear = 2024;
    time.m_iMonth = 3;
    time.m_iDay = 5;
    time.m_iHour = 9;
    time.m_iMinute = 5;
    time.m_iSecond = 3;
    // The channel number comes from the index that is not -1, counted from one: video 0 gives
    // "_1", audio 1 gives "_2".
    EXPECT_EQ(ToUtf8(CMediaRecorder::MakeBaseName(configuration, status, time, 42, 0, -1)), "09_05_03_0042_1");
    EXPECT_EQ(ToUtf8(CMediaRecorder::MakeBaseName(configuration, status, time, 123456, -1, 1)), "09_05_03_123456_2");
    configuration.m_bUseNamesInFiles = true;
    EXPECT_EQ(ToUtf8(CMediaRecorder::MakeBaseName(configuration, status, time, 42, 0, -1)), "09_05_03_Car_7_A_Front");
}

TEST_F(MediaRecorderTest, RawVideoRecordingHoldsThePayloadsAndItsSetMembers)
{
    CMediaRecorder* pRecorder = MakeRecorder(0, -1);
    Bytes expected;
    int64_t llGrown = 0;
    for (uint32_t i = 0; i < 10; ++i)
    {
        // The packet flags in these tests are bits: 0x01 starts a frame, 0x02 ends it, 0x08 marks
        // a key frame and 0x10 a configuration packet. So 0x03 is a whole frame in one packet, and
        // frames 0 and 5 are key frames. Times are in microseconds, 40 ms apart here.
        const Bytes frame = MakeVideoFrame(i % 5 == 0 ? 0x65 : 0x41, 200 + i, static_cast<uint8_t>(i));
        const int32_t iGrowth = pRecorder->HandleMediaPacket(
            MakePacket(1, i, 0x03 | (i % 5 == 0 ? 0x08 : 0), 1000000 + i * 40000ull, frame));
        EXPECT_GT(iGrowth, 0) << i;
        llGrown += iGrowth;
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // Another channel of the device, and another device: not this recorder's.
    const Bytes other = MakeVideoFrame(0x65, 100, 9);
    // The three packets differ in channel, device number and kind, where 1 is video and 2 is
    // audio. Packets that are not wanted return 0, which is not the -1 of a failed open.
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(1, 20, 0x1B, 2000000, other, 1)), 0);
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(1, 20, 0x1B, 2000000, other, 0, 7)), 0);
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(2, 21, 0x03, 2000000, other, 0)), 0);
    EXPECT_TRUE(pRecorder->HasRecorded());
    // The base path has no extension; the members of the set are found by adding one. It is taken
    // while the set is still open.
    const WideString wsBase = pRecorder->GetBasePath();
    ASSERT_FALSE(wsBase.empty());
    const std::string strBase = ToUtf8(wsBase);
    // Linux deletes open files: the catalogue and the remover ask first.
    const std::filesystem::path basePath(strBase);
    const std::string strDirectory =
        std::filesystem::relative(basePath.parent_path(), m_Folder.Path()).string();
    // The directory is passed relative to the recordings root and apart from the file name. The
    // media file and the index count as being written, the description does not, and after Close
    // the media file no longer does either.
    EXPECT_TRUE(pRecorder->IsWritingFile(ToUtf16(strDirectory), ToUtf16(basePath.filename().string() + ".H264")));
    EXPECT_TRUE(pRecorder->IsWritingFile(ToUtf16(strDirectory), ToUtf16(basePath.filename().string() + ".mif")));
    EXPECT_FALSE(pRecorder->IsWritingFile(ToUtf16(strDirectory), ToUtf16(basePath.filename().string() + ".mfd")));
    pRecorder->Close();
    EXPECT_FALSE(pRecorder->IsWritingFile(ToUtf16(strDirectory), ToUtf16(basePath.filename().string() + ".H264")));

    EXPECT_EQ(ReadAll(strBase + ".H264"), expected);
    // For raw video the returned growth adds up to the payload size alone; the bytes of the index
    // are not counted.
    EXPECT_EQ(llGrown, static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(std::filesystem::exists(strBase + ".mfd"));
    const std::vector<SMediaIndexRecord> records = ReadIndex(strBase + ".mif");
    // Ten frames plus the end-of-stream record.
    ASSERT_EQ(records.size(), 11u);
    EXPECT_EQ(records[0].m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME, SMediaIndexRecord::FLAG_KEY_FRAME);
    EXPECT_EQ(records[1].m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME, 0u);
    EXPECT_EQ(records[10].m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);
}

TEST_F(MediaRecorderTest, FragmentsJoinIntoOneFrameWithTheFirstTimeAndAllFlags)
{
    CMediaRecorder* pRecorder = MakeRecorder(0, -1);
    const Bytes frame = MakeVideoFrame(0x65, 3000, 7);
    const Bytes first(frame.begin(), frame.begin() + 1000);
    const Bytes middle(frame.begin() + 1000, frame.begin() + 2000);
    const Bytes last(frame.begin() + 2000, frame.end());
    // The key flag comes on the last fragment only.
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(1, 1, 0x01, 1000000, first)), 0);
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(1, 2, 0x00, 1010000, middle)), 0);
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(1, 3, 0x0A, 1020000, last)), 3000);
    const Bytes next = MakeVideoFrame(0x41, 500, 8);
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(1, 4, 0x03, 1040000, next)), 500);
    const std::string strBase = ToUtf8(pRecorder->GetBasePath());
    pRecorder->Close();
    const std::vector<SMediaIndexRecord> records = ReadIndex(strBase + ".mif");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].m_uiSize, 3000u);
    // Times in the index count from the start of the set. The frame takes the time of its first
    // fragment, 1000000, so it stands at 0 and the next frame at 1040000 - 1000000 = 40000. Had
    // the last fragment's time been used, the second value would be 20000.
    EXPECT_EQ(records[0].m_ullTime, 0u);
    EXPECT_EQ(records[0].m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME, SMediaIndexRecord::FLAG_KEY_FRAME);
    EXPECT_EQ(records[1].m_ullTime, 40000u);
}

namespace
{
// A stream of video frames with the flags of each, and audio in between.
struct SSplitCase
{
    const char* m_szName;
    bool m_bConfigurationPackets; // the key frames come after a packet flagged 0x10
    bool m_bKeyFlags;
    int m_iExpectedSets;
};
} // namespace

TEST_F(MediaRecorderTest, SizeSplitsWaitForTheStreamsOwnSplitPoints)
{
    // 40 frames of 1000 bytes, a key frame every 10; the threshold is passed
    // after about 3 frames of each set.
    const SSplitCase cases[] = {
        {"no flags: every due split happens at once", false, false, 20},
        {"key frames: each set starts with one", false, true, 4},
        {"configuration packets: each set starts with one", true, true, 4},
    };
    for (const SSplitCase& row : cases)
    {
        // Each row gets its own folder, so the files of earlier rows are not counted. The folder
        // goes out of scope with the row while the recorder lives until TearDown, hence the Close
        // before the files are read.
        doctest_tools::CScopedTempDir folder;
        m_Configuration.m_wsRootDirectory = ToUtf16(folder.Path().string());
        m_Configuration.m_llFileSizeSplitThreshold = 2500;
        CMediaRecorder* pRecorder = MakeRecorder(0, -1);
        uint32_t uiSequence = 0;
        uint64_t ullTime = 1000000;
        for (int i = 0; i < 40; ++i, ullTime += 40000)
        {
            const bool bKey = i % 10 == 0;
            if (bKey && row.m_bConfigurationPackets)
                pRecorder->HandleMediaPacket(MakePacket(1, uiSequence++, 0x13, ullTime, MakeVideoFrame(0x67, 20, 1)));
            const uint32_t uiFlags = 0x03 | (bKey && row.m_bKeyFlags ? 0x08 : 0);
            pRecorder->HandleMediaPacket(
                MakePacket(1, uiSequence++, uiFlags, ullTime, MakeVideoFrame(bKey ? 0x65 : 0x41, 1000, 2)));
        }
        pRecorder->Close();
        const std::vector<std::string> sets = FindFiles(folder.Path(), ".mif");
        EXPECT_EQ(static_cast<int>(sets.size()), row.m_iExpectedSets) << row.m_szName;
        if (row.m_bKeyFlags)
            for (const std::string& strIndex : sets)
            {
                const std::vector<SMediaIndexRecord> records = ReadIndex(strIndex);
                ASSERT_FALSE(records.empty()) << row.m_szName;
                // Which flag must open a set depends on the row: a stream with configuration
                // packets splits there, one without them splits at the key frame.
                const uint32_t uiWanted = row.m_bConfigurationPackets ? SMediaIndexRecord::FLAG_CONFIGURATION
                                                                      : SMediaIndexRecord::FLAG_KEY_FRAME;
                EXPECT_EQ(records[0].m_uiFlags & uiWanted, uiWanted) << row.m_szName << " " << strIndex;
            }
    }
}

TEST_F(MediaRecorderTest, NoSplitForTheFirstPacketOrWithoutThresholds)
{
    m_Configuration.m_llFileSizeSplitThreshold = 100;
    CMediaRecorder* pRecorder = MakeRecorder(-1, 0);
    // A packet far above the threshold still goes into a new, empty set.
    EXPECT_GT(pRecorder->HandleMediaPacket(MakePacket(2, 1, 0x03, 1000000, Bytes(500, 1))), 0);
    const WideString wsFirst = pRecorder->GetBasePath();
    // The first 500 bytes are already above 100, and this stream carries no key flags to wait for.
    EXPECT_GT(pRecorder->HandleMediaPacket(MakePacket(2, 2, 0x03, 1064000, Bytes(500, 2))), 0);
    // The second is due at once; a set opened in the same second as the one
    // before gets the next second's name instead of replacing it.
    EXPECT_NE(pRecorder->GetBasePath(), wsFirst);
    pRecorder->Close();
    EXPECT_EQ(FindFiles(m_Folder.Path(), ".mif").size(), 2u);
    for (const std::string& strMedia : FindFiles(m_Folder.Path(), ".AAC"))
        EXPECT_EQ(std::filesystem::file_size(strMedia), 500u);

    // Zero turns a threshold off: 48 more packets, the last one 49 seconds after the first, stay
    // in one set.
    m_Configuration.m_llFileSizeSplitThreshold = 0;
    m_Configuration.m_iFileTimeSplitThreshold = 0;
    CMediaRecorder* pSteady = MakeRecorder(-1, 0);
    pSteady->HandleMediaPacket(MakePacket(2, 1, 0x03, 1000000, Bytes(500, 1)));
    const WideString wsSteady = pSteady->GetBasePath();
    for (uint32_t i = 2; i < 50; ++i)
        pSteady->HandleMediaPacket(MakePacket(2, i, 0x03, 1000000 + i * 1000000ull, Bytes(500, 1)));
    EXPECT_EQ(pSteady->GetBasePath(), wsSteady);
}

TEST_F(MediaRecorderTest, TimeSplitAfterTheThresholdInWholeSeconds)
{
    m_Configuration.m_iFileTimeSplitThreshold = 2;
    CMediaRecorder* pRecorder = MakeRecorder(-1, 0);
    pRecorder->HandleMediaPacket(MakePacket(2, 1, 0x03, 5000000, Bytes(100, 1)));
    const WideString wsFirst = pRecorder->GetBasePath();
    // 2.9 s later: (2.9 s as whole seconds) = 2 is not above 2.
    pRecorder->HandleMediaPacket(MakePacket(2, 2, 0x03, 7900000, Bytes(100, 1)));
    EXPECT_EQ(pRecorder->GetBasePath(), wsFirst);
    // An earlier time never splits.
    pRecorder->HandleMediaPacket(MakePacket(2, 3, 0x03, 1000000, Bytes(100, 1)));
    EXPECT_EQ(pRecorder->GetBasePath(), wsFirst);
    // 8100000 - 5000000 is 3.1 s, as whole seconds 3, which is above 2.
    pRecorder->HandleMediaPacket(MakePacket(2, 4, 0x03, 8100000, Bytes(100, 1)));
    pRecorder->Close();
    EXPECT_EQ(FindFiles(m_Folder.Path(), ".mif").size(), 2u);
}

TEST_F(MediaRecorderTest, ImageSizeChangeStartsANewSetAtTheNextSplitPoint)
{
    CMediaRecorder* pRecorder = MakeRecorder(0, -1);
    pRecorder->HandleMediaPacket(MakePacket(1, 1, 0x0B, 1000000, MakeVideoFrame(0x65, 300, 1)));
    pRecorder->HandleMediaPacket(MakePacket(1, 2, 0x03, 1040000, MakeVideoFrame(0x41, 300, 1)));
    CCaptureDeviceStatus status = MakeStatus();
    // Every encoder changes, so it does not matter which one the recorder takes.
    for (SVideoEncoderStatus& encoder : status.VideoChannels[0].Encoders)
        encoder.Width = 320;
    // The hub is given the same status because opening a set asks the hub about the device.
    m_pHub->SetStatus(status);
    pRecorder->HandleDeviceStatusUpdate(status);
    EXPECT_TRUE(pRecorder->IsClosePending());
    // The size goes back before the next key frame: the split still happens.
    pRecorder->HandleDeviceStatusUpdate(MakeStatus());
    pRecorder->HandleMediaPacket(MakePacket(1, 3, 0x03, 1080000, MakeVideoFrame(0x41, 300, 1)));
    EXPECT_EQ(FindFiles(m_Folder.Path(), ".mif").size(), 1u) << "no split before the key frame";
    pRecorder->HandleMediaPacket(MakePacket(1, 4, 0x0B, 1120000, MakeVideoFrame(0x65, 300, 1)));
    // The split uses up the request, so one change of size makes one new set.
    EXPECT_FALSE(pRecorder->IsClosePending());
    pRecorder->Close();
    EXPECT_EQ(FindFiles(m_Folder.Path(), ".mif").size(), 2u);
}

TEST_F(MediaRecorderTest, FailedOpenLeavesNoFilesAndWaitsBeforeTheNextTry)
{
    // The recordings root is a file: no day folder can be made.
    const std::string strBlocker = m_Folder.File("blocker");
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // recorder runs.
    std::ofstream(strBlocker) << "x";
    m_Configuration.m_wsRootDirectory = ToUtf16(strBlocker);
    CMediaRecorder* pRecorder = MakeRecorder(-1, 0);
    // The packet that tried to open returns -1; those dropped during the wait return 0, just like
    // packets of no interest, so IsCreateFailed is the way to tell the two apart.
    EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(2, 1, 0x03, 1000000, Bytes(100, 1))), -1);
    EXPECT_TRUE(pRecorder->IsCreateFailed());
    // Within the wait the packets are ignored and nothing more is logged.
    for (uint32_t i = 2; i < 20; ++i)
        EXPECT_EQ(pRecorder->HandleMediaPacket(MakePacket(2, i, 0x03, 1000000 + i * 64000ull, Bytes(100, 1))), 0);
    EXPECT_EQ(m_Logger.CountContaining("Cannot open recording files"), 1);
    EXPECT_TRUE(FindFiles(m_Folder.Path(), ".mif").empty());

    // A device the hub does not know fails the open before anything is made.
    m_Configuration.m_wsRootDirectory = ToUtf16(m_Folder.Path().string());
    m_pHub->m_bKnown = false;
    // A second recorder is used because the first one is still waiting after its failure.
    CMediaRecorder* pUnknown = MakeRecorder(-1, 0);
    EXPECT_EQ(pUnknown->HandleMediaPacket(MakePacket(2, 1, 0x03, 1000000, Bytes(100, 1))), -1);
    EXPECT_TRUE(FindFiles(m_Folder.Path(), ".mif").empty());
    EXPECT_TRUE(FindFiles(m_Folder.Path(), ".mfd").empty());

    // A configuration change ends the wait.
    m_pHub->m_bKnown = true;
    // Without this call the next packet would still fall into the wait and return 0.
    pUnknown->HandleConfigurationChange();
    EXPECT_GT(pUnknown->HandleMediaPacket(MakePacket(2, 30, 0x03, 3000000, Bytes(100, 1))), 0);
    EXPECT_FALSE(pUnknown->IsCreateFailed());
}

TEST_F(MediaRecorderTest, StateTextNamesTheRecorderAndItsWriter)
{
    CMediaRecorder* pRecorder = MakeRecorder(0, -1);
    char szText[1024];
    int32_t iLength = pRecorder->WriteStateText(szText, sizeof(szText));
    // The string is built from the returned length, so no terminating zero is relied on.
    EXPECT_EQ(std::string(szText, static_cast<size_t>(iLength)),
              "Recorder dev=42 vid=0 aud=-1 online=1 create-failed=0 rec1=0 closef=0\r\n");
    pRecorder->HandleMediaPacket(MakePacket(1, 1, 0x0B, 1000000, MakeVideoFrame(0x65, 300, 1)));
    iLength = pRecorder->WriteStateText(szText, sizeof(szText));
    // rec1 turns to 1 once a set is open, and the writer's own state joins the text.
    EXPECT_NE(std::string(szText, static_cast<size_t>(iLength)).find("rec1=1"), std::string::npos);
    EXPECT_NE(std::string(szText, static_cast<size_t>(iLength)).find("FFSW dev=42"), std::string::npos);
    // A buffer too small for the line writes nothing.
    EXPECT_EQ(pRecorder->WriteStateText(szText, 20), 0);
}

TEST_F(MediaRecorderTest, ReasonsChangeOnlyWhenBitsDo)
{
    CMediaRecorder* pRecorder = MakeRecorder(0, -1);
    // The reasons are bits: adding 1 gives 1, adding 6 gives 7, and removing 2 leaves 5. The
    // result tells whether a bit changed, so adding 1 again or removing 16, which was not set,
    // returns false.
    EXPECT_TRUE(pRecorder->AddReasons(1));
    EXPECT_FALSE(pRecorder->AddReasons(1));
    EXPECT_TRUE(pRecorder->AddReasons(6));
    EXPECT_TRUE(pRecorder->RemoveReasons(2));
    EXPECT_FALSE(pRecorder->RemoveReasons(16));
    EXPECT_EQ(pRecorder->GetReasons(), 5u);
}
