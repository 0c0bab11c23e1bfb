// The FLV writer: its tag layout and index records on hand-made packets,
// read back by an independent tag walker; recordings of ffmpeg-made media
// checked by ffprobe and ffmpeg; sets left open finished by the recovery.

#include "storage/FLVFileFormatWriter.h"

#include "foundation/ByteOrder.h"
#include "storage/MediaRecovery.h"
#include "storage/RecordingJournal.h"
#include "storage/tests/TagChunkWalkers.h"
#include "storage/tests/WriterTestFeeds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace writer_feeds;
using namespace tag_chunk_walkers;
using media_fixtures::CScopedTempDir;

namespace
{
// Handed to the writer as the AAC codec header. The tests expect these two bytes unchanged behind
// the 0xAF 0x00 prefix of the first audio tag.
const Bytes AAC_CONFIG = {0x14, 0x08};
// An avcC record with one 4-byte SPS and one 2-byte PPS.
const Bytes AVC_CONFIG = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE};

// Couples the shared layout fixture with the FLV writer and both codec headers, so a test sets
// codecs, opens, puts packets and closes. Walk() then parses the file from disk without help from
// the writer, so a mistake in the writer's own arithmetic cannot hide itself.
class FLVWriterLayout : public CWriterLayoutTest<CFLVFileFormatWriter>
{
protected:
    FLVWriterLayout() : CWriterLayoutTest(u".flv", FILE_FORMAT_FLV, AAC_CONFIG, AVC_CONFIG) {}
    SFLVFile Walk() const { return WalkFLV(media_fixtures::ReadBytes(m_sBase + ".flv")); }
};

TEST_F(FLVWriterLayout, AudioOnlyAACHasOneSequenceHeaderThenATagPerADTSFrame)
{
    SWriterSetup setup;
    setup.m_iAudioCodec = caAAC;
    ASSERT_TRUE(Open("aac", setup));
    const Bytes first = MakeADTSFrame(200, 0x11);
    const Bytes second = MakeADTSFrame(180, 0x22);
    // Both frames travel in one packet with one time stamp. The writer has to cut them apart by
    // their ADTS lengths and work out the second time itself.
    Put(2, START, 0, Join({first, second}));
    m_Writer->Close();

    const SFLVFile file = Walk();
    ASSERT_EQ(file.error, "");
    // The header flags use bit 2 for audio and bit 0 for video: 4 here, 1 for video alone, 5 for
    // both.
    EXPECT_EQ(file.flags, 4);
    ASSERT_EQ(file.tags.size(), 3u);
    EXPECT_EQ(file.tags[0].type, 8);
    EXPECT_EQ(file.tags[0].content, Join({{0xAF, 0x00}, AAC_CONFIG}));
    EXPECT_EQ(file.tags[0].timestamp, 0u);
    // The frames without their 7-byte headers, one frame duration apart.
    EXPECT_EQ(file.tags[1].dataSize, 195u);
    // The tag body is two prefix bytes and the bare AAC data: 200 - 7 + 2 = 195 for the first
    // frame, 180 - 7 + 2 = 175 for the second.
    EXPECT_EQ(file.tags[1].content, Join({{0xAF, 0x01}, Bytes(first.begin() + 7, first.end())}));
    EXPECT_EQ(file.tags[1].timestamp, 0u);
    EXPECT_EQ(file.tags[2].dataSize, 175u);
    // 64 ms is the length of 1,024 samples at 16 kHz, the span of one AAC frame.
    EXPECT_EQ(file.tags[2].timestamp, 64u);

    // One record per media tag, then the end record at the end of the file.
    const std::vector<SMediaIndexRecord> records = ReadIndex(m_sBase);
    // Three tags but two media records: the sequence header gets no record of its own, and the
    // third record here is the end mark.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].m_iKind, 2);
    EXPECT_EQ(records[0].m_ullPosition, file.tags[1].offset);
    // A record's size spans the whole tag: 11 header bytes, 195 data bytes and the 4-byte size
    // field behind them make 210. The second tag gives 175 + 15 = 190.
    EXPECT_EQ(records[0].m_uiSize, 210u);
    EXPECT_EQ(records[0].m_ullTime, 0u);
    EXPECT_EQ(records[1].m_ullPosition, file.tags[2].offset);
    EXPECT_EQ(records[1].m_uiSize, 190u);
    // Index times are in microseconds while tag times are in milliseconds, so the tag at 64 has
    // its record at 64000.
    EXPECT_EQ(records[1].m_ullTime, 64000u);
    EXPECT_EQ(records[2].m_iKind, 8);
    EXPECT_EQ(records[2].m_ullPosition, std::filesystem::file_size(m_sBase + ".flv"));
}

TEST_F(FLVWriterLayout, VideoTagsCarryLengthPrefixedUnitsWithoutParameterSets)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    ASSERT_TRUE(Open("video", setup));
    // Before the first key frame nothing can be decoded: left out.
    Put(1, START - 40000, 0, MakeNalFrame(0x41, 300, 0x33));
    // SPS, PPS and a 4,996-byte IDR in one frame.
    const Bytes idr = MakeNalFrame(0x65, 5000, 0xAB);
    // The flags 0x18 come back from the index as key frame plus configuration. The parameter sets
    // themselves must not reach the tag, since the sequence header already carries them.
    Put(1, START, 0x18, Join({MakeNalFrame(0x67, 8, 0x42), MakeNalFrame(0x68, 6, 0xCE), idr}));
    // Two slices of one picture in two frames of one time stamp: one tag.
    Put(1, START + 100000, 0x01, MakeNalFrame(0x41, 100, 0x55));
    Put(1, START + 100000, 0x02, MakeNalFrame(0x41, 50, 0x66));
    // Earlier than the file's start once something was written: dropped.
    Put(1, START - 1000, 0x08, idr);
    m_Writer->Close();

    const SFLVFile file = Walk();
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.flags, 1);
    // Six packets give one sequence header and two picture tags: the early slice and the late key
    // frame are left out, and the two slices at 100 ms share a tag.
    ASSERT_EQ(file.tags.size(), 3u);
    // 0x17 is a key frame in AVC. The zero after it marks a sequence header, three more zeros are
    // the composition time, and the avcC record follows unchanged.
    EXPECT_EQ(file.tags[0].content, Join({{0x17, 0, 0, 0, 0}, AVC_CONFIG}));
    const SFLVTag& key = file.tags[1];
    // 5 prefix bytes, a 4-byte length and the unit without its 4-byte start code: 5 + 4 + 4996 =
    // 5005. The length 4996 is 0x1384, the last two of the nine bytes compared next.
    EXPECT_EQ(key.dataSize, 5005u);
    EXPECT_EQ(Bytes(key.content.begin(), key.content.begin() + 9), (Bytes{0x17, 1, 0, 0, 0, 0, 0, 0x13, 0x84}));
    EXPECT_EQ(Bytes(key.content.begin() + 9, key.content.end()), Bytes(idr.begin() + 4, idr.end()));
    const SFLVTag& inter = file.tags[2];
    // Time counts from the first picture written, at START. Had the slice left out at START -
    // 40000 set the origin, this would be 140.
    EXPECT_EQ(inter.timestamp, 100u);
    // The high half is the frame type, 2 for an inter frame; the low half stays 7 for AVC.
    EXPECT_EQ(inter.content[0], 0x27);
    std::vector<Bytes> units;
    // Offset 5 skips the frame type, packet type and composition time. Each slice then has its own
    // length, and the start codes are gone: 100 - 4 = 96 and 50 - 4 = 46.
    ASSERT_TRUE(SplitLengthPrefixed(inter.content, 5, units));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].size(), 96u);
    EXPECT_EQ(units[1].size(), 46u);

    const std::vector<SMediaIndexRecord> records = ReadIndex(m_sBase);
    ASSERT_EQ(records.size(), 3u);
    // 5005 data bytes plus 15 bytes of tag framing. The configuration flag survives in the record
    // although the parameter sets were taken out of the tag.
    EXPECT_EQ(records[0].m_uiSize, 5020u);
    EXPECT_EQ(records[0].m_uiFlags, SMediaIndexRecord::FLAG_KEY_FRAME | SMediaIndexRecord::FLAG_CONFIGURATION);
    EXPECT_EQ(records[1].m_uiFlags, 0u);
    EXPECT_EQ(records[1].m_ullTime, 100000u);
}

TEST_F(FLVWriterLayout, AudioAndVideoTagsLieInTimeOrder)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    setup.m_iAudioCodec = caPCM;
    setup.m_iSampleRate = 44100;
    setup.m_iChannels = 2;
    ASSERT_TRUE(Open("both", setup));
    const Bytes pcm(400, 0xF1); // begins like an ADTS sync word: stays whole
    // The feed arrives as V0 V40 A20 V80 A60, so each audio packet comes after a video packet with
    // a later time. Tags written on arrival would run backwards.
    Put(1, START, 0x08, MakeNalFrame(0x65, 100, 1));
    Put(1, START + 40000, 0, MakeNalFrame(0x41, 100, 2));
    Put(2, START + 20000, 0, pcm);
    Put(1, START + 80000, 0, MakeNalFrame(0x41, 100, 3));
    Put(2, START + 60000, 0, pcm);
    // Close has to write what the interleaving still holds, or the last tags of the expected order
    // would be absent.
    m_Writer->Close();

    const SFLVFile file = Walk();
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.flags, 5);
    std::vector<std::pair<int, uint32_t>> order;
    for (const SFLVTag& tag : file.tags)
        order.emplace_back(tag.type, tag.timestamp);
    // The video sequence header first; PCM needs none.
    EXPECT_EQ(order, (std::vector<std::pair<int, uint32_t>>{{9, 0}, {9, 0}, {8, 20}, {9, 40}, {8, 60}, {9, 80}}));
    // PCM has a single prefix byte before the samples, 1 + 400 = 401, where AAC has two. 0x3F
    // stands for linear PCM, 44.1 kHz, 16 bits, stereo.
    EXPECT_EQ(file.tags[2].dataSize, 401u);
    EXPECT_EQ(file.tags[2].content[0], 0x3F);
}

TEST_F(FLVWriterLayout, NothingIsWrittenWhileACodecHeaderIsMissing)
{
    // Empties the video header that the fixture had set, so the file opens before the decoder
    // configuration is known.
    m_Hub->m_Video.clear();
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    ASSERT_TRUE(Open("late-header", setup));
    // A unit goes on when the next one begins: the first one finds no
    // header and is lost, the second one finds it.
    Put(1, START, 0x08, MakeNalFrame(0x65, 100, 1));
    // The arrival of this unit pushes the first one out while the hub is still empty. The writer
    // must have asked the hub for a header by then.
    Put(1, START + 100000, 0x08, MakeNalFrame(0x65, 100, 2));
    EXPECT_GE(m_Hub->m_iRequests, 1);
    m_Hub->m_Video = AVC_CONFIG;
    Put(1, START + 200000, 0x08, MakeNalFrame(0x65, 100, 3));
    // The third unit has no successor to push it out, so Close must write it.
    m_Writer->Close();
    const SFLVFile file = Walk();
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.tags.size(), 3u);
    EXPECT_EQ(file.tags[1].content.back(), 2);
    // The lost unit does not count towards the timeline. The second unit, fed at START + 100000,
    // becomes time 0 and the third comes 100 ms later. The last content byte tells which unit a
    // tag holds.
    EXPECT_EQ(file.tags[1].timestamp, 0u);
    EXPECT_EQ(file.tags[2].content.back(), 3);
    EXPECT_EQ(file.tags[2].timestamp, 100u);
}

TEST(FLVFields, SizesAndTimesAreUnsigned24BitFields)
{
    struct SCase
    {
        uint32_t uiSize;
        uint32_t uiMilliseconds;
        Bytes expected;
    };
    // Byte order of the 11-byte header: type, three size bytes, the low 24 bits of the time, its
    // top byte, three stream id bytes. The time 0x12345678 is therefore stored as 34 56 78 12, and
    // a size of 0x800000 checks that the top bit is not taken for a sign.
    const SCase cases[] = {
        {5, 0, {9, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
        {0x800000, 0x00800000, {9, 0x80, 0, 0, 0x80, 0, 0, 0, 0, 0, 0}},
        {0xFFFFFF, 0x00FFFFFF, {9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        // Past 24 bits the time goes on in the extension byte.
        {1, 0x12345678, {9, 0, 0, 1, 0x34, 0x56, 0x78, 0x12, 0, 0, 0}},
    };
    for (const SCase& test : cases)
    {
        // Filled with 0xEE so that a byte the builder leaves unset shows up, the zero stream id
        // included.
        Bytes header(11, 0xEE);
        BuildFLVTagHeader(header.data(), 9, test.uiSize, test.uiMilliseconds);
        EXPECT_EQ(header, test.expected) << test.uiSize;
    }
}

TEST(FLVFields, CompositionTimeIsASigned24BitField)
{
    // Negative offsets are stored in two's complement over 24 bits: -40 is 0x1000000 - 40 =
    // 0xFFFFD8. The case 200 has the top bit set in its low byte alone, which must not spread into
    // the bytes above.
    const struct
    {
        int32_t iMilliseconds;
        uint8_t abyField[3];
    } cases[] = {
        {0, {0, 0, 0}},           {40, {0, 0, 0x28}},        {200, {0, 0, 0xC8}},
        {0x123456, {0x12, 0x34, 0x56}}, {-40, {0xFF, 0xFF, 0xD8}}, {0x7FFFFF, {0x7F, 0xFF, 0xFF}},
    };
    for (const auto& test : cases)
    {
        // The 0xAA bytes on both sides are guards: the function may touch the three bytes between
        // them and nothing else.
        uint8_t abyField[5] = {0xAA, 0, 0, 0, 0xAA};
        PutFLVCompositionTime(abyField + 1, test.iMilliseconds);
        EXPECT_EQ(abyField[0], 0xAA);
        EXPECT_EQ(abyField[1], test.abyField[0]) << test.iMilliseconds;
        EXPECT_EQ(abyField[2], test.abyField[1]) << test.iMilliseconds;
        EXPECT_EQ(abyField[3], test.abyField[2]) << test.iMilliseconds;
        EXPECT_EQ(abyField[4], 0xAA);
    }
}

TEST(FLVFields, PCMPrefixNamesLinearPCMAtTheFourFLVRates)
{
    struct SCase
    {
        int32_t iRate;
        int32_t iBytes;
        int32_t iChannels;
        uint8_t uchPrefix;
    };
    // The prefix is 3 << 4 for linear PCM, the rate index << 2 (5512 is 0, 11025 is 1, 22050 is 2,
    // 44100 is 3), 2 for 16-bit samples and 1 for stereo. For 22050 Hz, 16-bit, mono that is 0x30
    // + 8 + 2 = 0x3A.
    const SCase cases[] = {
        {44100, 2, 2, 0x3F}, {44100, 2, 1, 0x3E}, {22050, 2, 1, 0x3A},
        {11025, 1, 1, 0x34}, {5512, 2, 1, 0x32}, {11025, 2, 2, 0x37},
    };
    for (const SCase& test : cases)
        EXPECT_EQ(GetFLVPCMAudioPrefix(test.iRate, test.iBytes, test.iChannels), test.uchPrefix) << test.iRate;
}

// Recordings of ffmpeg-made media through the writer, checked as a player
// sees them; sample audio goes in pieces of 441 samples.
class FLVWriterMedia : public CWriterMediaTest
{
protected:
    // 441 samples last 10 ms at 44.1 kHz and 20 ms at 22.05 kHz, so the piece times fall on whole
    // milliseconds, the unit of FLV time stamps.
    FLVWriterMedia() { m_uiSamplesPerPiece = 441; }

    // The setup's sources recorded whole into the file of the name; false
    // when they could not be made or the file not opened.
    bool Record(const SWriterSetup& setup, const std::string& sEncoder, const std::string& sName, std::string* psFile,
                size_t* puiVideo, size_t* puiAudio)
    {
        // The sources are made before the file is opened, so a failed encode leaves no output
        // behind. On false *psFile keeps its old value.
        std::vector<SFeed> feed;
        const std::string sBase = m_Folder.File(sName);
        CHeld<CFLVFileFormatWriter> writer;
        if (!MakeSources(setup, sEncoder, feed, puiVideo, puiAudio) ||
            !OpenWriterFile(writer.Get(), m_Hub.Get(), sBase, u".flv", FILE_FORMAT_FLV, setup))
            return false;
        Feed(writer.Get(), feed);
        // The file must be closed before its name is handed out, because the callers pass it
        // straight to ffprobe and the tag walker.
        writer->Close();
        *psFile = sBase + ".flv";
        return true;
    }
};

TEST_F(FLVWriterMedia, RecordingsPlayAndHoldEveryFrameFed)
{
    struct SCase
    {
        const char* szName;
        int32_t iVideo;
        int32_t iAudio;
        int32_t iRate;
        const char* szX264;
    };
    // The x264 options vary how a picture is cut into NAL units: four slices, or delimiters and
    // parameter sets repeated in the stream. In each case one picture must still end up as one
    // tag.
    const SCase cases[] = {
        {"h264", caH264, 0, 0, ""},
        {"h264 slices", caH264, 0, 0, "-x264-params slices=4"},
        {"h264 repeated headers and delimiters", caH264, 0, 0, "-x264-params repeat-headers=1:aud=1"},
        {"aac 16k", 0, caAAC, 16000, ""},
        {"h264 aac 44.1k", caH264, caAAC, 44100, ""},
        {"h264 aac 48k", caH264, caAAC, 48000, ""},
        {"h264 pcm 22.05k", caH264, caPCM, 22050, ""},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        SWriterSetup setup;
        setup.m_iVideoCodec = test.iVideo;
        setup.m_iAudioCodec = test.iAudio;
        setup.m_iSampleRate = test.iRate;
        size_t uiVideo = 0;
        size_t uiAudio = 0;
        std::string sFile;
        // The loop variable is a reference, so &test - cases is the index of the case and gives
        // every recording a file name of its own.
        ASSERT_TRUE(Record(setup, test.szX264, "rec-" + std::to_string(&test - cases), &sFile, &uiVideo, &uiAudio));
        EXPECT_EQ(Errors(sFile), "");
        EXPECT_EQ(WalkFLV(media_fixtures::ReadBytes(sFile)).error, "");
        if (test.iVideo)
        {
            // One packet for each picture fed. With four slices a picture, a writer that failed to
            // join them would show up to four times as many.
            EXPECT_EQ(PacketCount(sFile, "v:0"), int64_t(uiVideo));
            EXPECT_EQ(FrameCounts(sFile, "v:0").second, int64_t(uiVideo));
            // FLV gives the last tag's time: one frame short at most.
            EXPECT_NEAR(StreamDuration(sFile, "v:0"), uiVideo * 0.1, 0.1 + 1e-6);
            const std::vector<std::string> hashes = DecodedHashes(sFile, "v");
            EXPECT_EQ(hashes.size(), uiVideo);
            // Decoding the recording must give the same pictures as decoding the source stream, so
            // nothing was lost, doubled or damaged on the way into the tags.
            EXPECT_EQ(hashes, DecodedHashes(m_Folder.File("video.h264"), "v"));
        }
        if (test.iAudio)
        {
            EXPECT_EQ(PacketCount(sFile, "a:0"), int64_t(uiAudio));
            EXPECT_EQ(DecodedStreamHash(sFile, "a"), DecodedStreamHash(m_sAudioSource, "a", m_sAudioInput));
        }
    }
}

// Pictures decoded in one order and shown in another: each video tag's
// composition time shows it in its place, one frame after the one before;
// without B-frames every composition time stays 0.
TEST_F(FLVWriterMedia, BFramesCarryTheirCompositionTimes)
{
    struct SCase
    {
        const char* szName;
        int32_t iAudio;
        int32_t iRate;
        int32_t iBFrames;
        const char* szX264;
    };
    // The cases with -bf 0 are the control group: they prove that the shifts found in the others
    // come from reordering and not from the writer's own timing.
    const SCase cases[] = {
        {"h264 -bf 2", 0, 0, 2, ""},
        {"h264 -bf 3 without pyramid, aac 44.1k", caAAC, 44100, 3, "-x264-params b-pyramid=none"},
        {"h264 -bf 2 repeated headers", 0, 0, 2, "-x264-params repeat-headers=1"},
        {"h264 -bf 0", 0, 0, 0, ""},
        {"h264 -bf 0 aac 16k", caAAC, 16000, 0, ""},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        SWriterSetup setup;
        setup.m_iVideoCodec = caH264;
        setup.m_iAudioCodec = test.iAudio;
        setup.m_iSampleRate = test.iRate;
        // MakeSources works from this fixture member, so it is set before Record and again in each
        // round; otherwise the count of the previous case would stay in force.
        m_iBFrames = test.iBFrames;
        size_t uiVideo = 0;
        size_t uiAudio = 0;
        std::string sFile;
        ASSERT_TRUE(Record(setup, test.szX264, "bf-" + std::to_string(&test - cases), &sFile, &uiVideo, &uiAudio));
        EXPECT_EQ(Errors(sFile), "");
        EXPECT_EQ(DecodedHashes(sFile, "v"), DecodedHashes(m_Folder.File("video.h264"), "v"));
        // At ten pictures a second the shown times lie 100,000 microseconds apart. N pictures have
        // N - 1 steps, and a misplaced picture would break two or more of them.
        EXPECT_EQ(ShownSteps(sFile, "v:0"), std::vector<int64_t>(uiVideo - 1, 100000));
        const SFLVFile file = WalkFLV(media_fixtures::ReadBytes(sFile));
        EXPECT_EQ(file.error, "");
        size_t uiPictures = 0;
        size_t uiShifted = 0;
        // Counts picture tags alone: type 9 is video, and packet type 1 leaves out the sequence
        // header, which has 0 there. The size test comes before the reads of bytes 1 to 4.
        for (const SFLVTag& tag : file.tags)
            if (tag.type == 9 && tag.content.size() > 5 && tag.content[1] == 1)
            {
                ++uiPictures;
                // Any non-zero byte of the 24-bit composition time counts as a shift, so negative
                // values are counted as well.
                uiShifted += (tag.content[2] | tag.content[3] | tag.content[4]) != 0 ? 1 : 0;
            }
        EXPECT_EQ(uiPictures, uiVideo);
        if (test.iBFrames > 0)
            EXPECT_GT(uiShifted, 0u);
        else
            EXPECT_EQ(uiShifted, 0u);
    }
}

// A recording split at a key frame: each file counts its pictures from
// its own first one.
TEST_F(FLVWriterMedia, BFramesStayInOrderAcrossConsecutiveFiles)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    m_iBFrames = 2;
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(setup, "", feed, &uiVideo, &uiAudio));
    const auto halves = SplitAtKeyFrame(feed);
    // An empty second half would make the split check pass without testing anything.
    ASSERT_FALSE(halves.second.empty());
    const std::vector<SFeed> parts[2] = {halves.first, halves.second};
    // One writer object records both files. Picture order or start time carried over from the
    // first would show up as uneven steps in the second.
    CHeld<CFLVFileFormatWriter> writer;
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        const std::string sBase = m_Folder.File("split-" + std::to_string(i));
        ASSERT_TRUE(OpenWriterFile(writer.Get(), m_Hub.Get(), sBase, u".flv", FILE_FORMAT_FLV, setup));
        Feed(writer.Get(), parts[i]);
        writer->Close();
        EXPECT_EQ(Errors(sBase + ".flv"), "");
        // With video alone each feed entry is one picture, so the number of entries less one is
        // the number of steps.
        EXPECT_EQ(ShownSteps(sBase + ".flv", "v:0"), std::vector<int64_t>(parts[i].size() - 1, 100000));
    }
}

// Sets whose writer never closed, finished by the recovery through the
// journal.
TEST_F(FLVWriterMedia, RecoveredFilesPlayWithTheWholeTagsTheyHold)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    setup.m_iAudioCodec = caAAC;
    setup.m_iSampleRate = 16000;
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(setup, "", feed, &uiVideo, &uiAudio));
    const std::vector<std::string> source = DecodedHashes(m_Folder.File("video.h264"), "v");
    // Shares of the media file that are kept. At 1.0 all written bytes survive and the end of the
    // set is all that is absent; the others will mostly cut through a tag.
    const double adCuts[] = {1.0, 0.77, 0.5, 0.31};
    for (double dCut : adCuts)
    {
        SCOPED_TRACE(dCut);
        CRecordingJournal journal;
        ASSERT_TRUE(journal.SetPath(Wide(m_Folder.File("journal-" + std::to_string(int(dCut * 100)) + ".xml"))));
        const std::string sBase = m_Folder.File("crash-" + std::to_string(int(dCut * 100)));
        {
            // The inner scope ends the writer's life before the file is cut, and without Close the
            // set's journal entry remains.
            CHeld<CFLVFileFormatWriter> writer;
            ASSERT_TRUE(OpenWriterFile(writer.Get(), m_Hub.Get(), sBase, u".flv", FILE_FORMAT_FLV, setup, &journal));
            Feed(writer.Get(), feed);
            // Dropped without closing, as a killed process leaves it.
        }
        const std::string sFile = sBase + ".flv";
        // The media file alone is shortened. The index stays as it was and may name tags beyond
        // the new end, which the recovery has to drop.
        std::filesystem::resize_file(sFile, uint64_t(double(std::filesystem::file_size(sFile)) * dCut));
        ASSERT_EQ(journal.GetEntries().size(), 1u);
        EXPECT_EQ(RecoverJournalledRecordings(journal, "", nullptr), 1);
        EXPECT_TRUE(journal.GetEntries().empty());

        EXPECT_EQ(Errors(sFile), "");
        const SFLVFile file = WalkFLV(media_fixtures::ReadBytes(sFile));
        EXPECT_EQ(file.error, "");
        const std::vector<SMediaIndexRecord> records = ReadIndex(sBase);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().m_iKind, 8);
        EXPECT_EQ(records.back().m_ullPosition, std::filesystem::file_size(sFile));
        // Every record names a tag of the file.
        size_t uiTag = 0;
        size_t uiKeptVideo = 0;
        // The end record is left out: it names the end of the file, not a tag. Tags and records
        // both ascend, so one forward pass pairs them.
        for (size_t i = 0; i + 1 < records.size(); ++i)
        {
            // Steps over tags that have no record, such as the two sequence headers.
            while (uiTag < file.tags.size() && file.tags[uiTag].offset < records[i].m_ullPosition)
                ++uiTag;
            ASSERT_LT(uiTag, file.tags.size());
            EXPECT_EQ(file.tags[uiTag].offset, records[i].m_ullPosition);
            EXPECT_EQ(file.tags[uiTag].dataSize + 15, records[i].m_uiSize);
            uiKeptVideo += records[i].m_iKind == 1 ? 1 : 0;
        }
        EXPECT_GT(uiKeptVideo, 0u);
        std::vector<std::string> expected = source;
        // The pictures kept must be the first ones of the source without a gap, so the expected
        // list is simply cut to their number.
        expected.resize(uiKeptVideo);
        EXPECT_EQ(DecodedHashes(sFile, "v"), expected);
        if (dCut == 1.0)
        {
            EXPECT_GE(uiKeptVideo + 2, uiVideo); // at most the units still joined or pending
        }
    }
}

TEST(FLVRecovery, RandomCutsLeaveWholeTagsOrNothing)
{
    // Random sizes and cut points reach places the chosen shares above do not, such as the middle
    // of a tag header or an empty file.
    CScopedTempDir folder;
    CHeld<CCodecHeaderHub> hub;
    hub->m_Audio = AAC_CONFIG;
    hub->m_Video = AVC_CONFIG;
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    setup.m_iAudioCodec = caAAC;
    // The fixed seed gives the same sizes and cuts on every run, so a failing round can be
    // repeated by its number.
    std::mt19937 random(23);
    int iRecoveredSets = 0;
    for (int iRound = 0; iRound < 40; ++iRound)
    {
        SCOPED_TRACE(iRound);
        CRecordingJournal journal;
        ASSERT_TRUE(journal.SetPath(Wide(folder.File("journal.xml"))));
        const std::string sBase = folder.File("cut-" + std::to_string(iRound));
        {
            CHeld<CFLVFileFormatWriter> writer;
            ASSERT_TRUE(OpenWriterFile(writer.Get(), hub.Get(), sBase, u".flv", FILE_FORMAT_FLV, setup, &journal));
            for (int i = 0; i < 30; ++i)
            {
                // A key frame every tenth picture, 400 ms apart, with audio set 20 ms after each
                // picture so the tags alternate.
                writer->SetCurrentPacket(1, START + i * 40000, i % 10 == 0 ? 0x08 : 0);
                // The filler starts at 1 and stays non-zero, so the payload cannot look like a
                // start code.
                const Bytes frame = MakeNalFrame(i % 10 == 0 ? 0x65 : 0x41, 50 + random() % 900, uint8_t(i + 1));
                writer->Write(frame.data(), int(frame.size()));
                writer->SetCurrentPacket(2, START + i * 40000 + 20000, 0);
                const Bytes audio = MakeADTSFrame(20 + random() % 300, 0x5A);
                writer->Write(audio.data(), int(audio.size()));
            }
        }
        const std::string sFile = sBase + ".flv";
        const uint64_t ullSize = std::filesystem::file_size(sFile);
        // The modulus is size + 1, so both extremes can occur: an empty file and one that is not
        // cut at all.
        std::filesystem::resize_file(sFile, random() % (ullSize + 1));
        // In about a third of the rounds the index is cut too, on its own, so it may end before
        // the media does or lose even its first record.
        if (random() % 3 == 0)
        {
            const uint64_t ullIndex = std::filesystem::file_size(sBase + ".mif");
            std::filesystem::resize_file(sBase + ".mif", random() % (ullIndex + 1));
        }
        const int32_t iRecovered = RecoverJournalledRecordings(journal, "", nullptr);
        if (iRecovered == 0)
        {
            // Nothing whole was left: the set is gone.
            EXPECT_FALSE(std::filesystem::exists(sFile));
            continue;
        }
        const SFLVFile file = WalkFLV(media_fixtures::ReadBytes(sFile));
        ++iRecoveredSets;
        EXPECT_EQ(file.error, "");
        const std::vector<SMediaIndexRecord> records = ReadIndex(sBase);
        // A recovered set holds at least one unit and the end record; a set without a unit must
        // have been removed instead.
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back().m_ullPosition, std::filesystem::file_size(sFile));
        // The last unit must end exactly where the file ends: no torn bytes may remain behind it,
        // and no record may reach past the end.
        EXPECT_EQ(records[records.size() - 2].m_ullPosition + records[records.size() - 2].m_uiSize,
                  std::filesystem::file_size(sFile));
    }
    // Most cuts leave whole units to keep.
    EXPECT_GT(iRecoveredSets, 20);
}
} // namespace
