/*
 * Builds the header boxes of an MP4 file in memory and compares them field by field, without
 * writing a file. A test starts from VideoAndAudio, changes the fields it is about, lists its
 * samples and passes both to Movie, which runs the writer and parses the bytes back into a tree of
 * SBox. The checks then look up a box by its path and read fields at offsets counted from the
 * start of its content, after size and type. Durations and time stamps go in as microseconds, so
 * an expected value in another time scale has to be converted.
 */
#include "storage/MP4FileFormatWriter.h"

#include "records/CompressionAlgorithms.h"
#include "storage/tests/MP4BoxWalker.h"

#include <gtest/gtest.h>

using namespace mp4_walker;

namespace
{
// Lays the samples end to end from ullFirst: with the defaults, three samples get the positions
// 40, 140 and 240. The first alone is a key frame, so a test that wants another has to set the
// flag itself. An empty list gives an empty track.
std::vector<SMP4Sample> Samples(std::initializer_list<uint64_t> times, uint32_t uiSize = 100, uint64_t ullFirst = 40)
{
    std::vector<SMP4Sample> samples;
    uint64_t ullPosition = ullFirst;
    for (uint64_t ullTime : times)
    {
        SMP4Sample sample;
        sample.m_ullTime = ullTime;
        sample.m_ullPosition = ullPosition;
        sample.m_uiSize = uiSize;
        sample.m_bKeyFrame = samples.empty();
        samples.push_back(sample);
        ullPosition += uiSize;
    }
    return samples;
}

// Several tests depend on these figures together: 120000 microseconds become 120 in the movie
// header and 1920 units at 16000 Hz. A change here moves those values and the expected descriptor
// bytes, which contain m_AudioHeader.
SMP4MovieDescription VideoAndAudio()
{
    SMP4MovieDescription description;
    description.m_bHasVideo = true;
    description.m_bHasAudio = true;
    description.m_iVideoCodec = caH264;
    description.m_iWidth = 1920;
    description.m_iHeight = 1080;
    description.m_iVideoFrameDuration = 40000;
    description.m_iAudioSampleRate = 16000;
    description.m_iAudioBitRate = 64000;
    description.m_VideoHeader = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00};
    description.m_AudioHeader = {0x14, 0x08};
    // Too large for a signed 32-bit integer but below 4294967296, so a version 0 header has to
    // store it unsigned to give it back whole.
    description.m_ullCreationTime = 3800000000ull;
    description.m_ullDuration = 120000;
    return description;
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. If the walk
// yields no box, the caller gets a default SBox instead of an access past the end. The result is a
// copy, so a test keeps it in a local while it uses pointers into it.
SBox Movie(const SMP4MovieDescription& description, const std::vector<SMP4Sample>& video,
           const std::vector<SMP4Sample>& audio, uint64_t ullPosition = 1000)
{
    std::vector<uint8_t> bytes;
    BuildMP4MovieBox(description, video, audio, ullPosition, bytes);
    SBox root;
    EXPECT_TRUE(WalkFile(bytes, root));
    EXPECT_EQ(root.m_Children.size(), 1u);
    return root.m_Children.empty() ? SBox() : root.m_Children[0];
}

TEST(MP4MovieBox, FileTypeBrandsFollowTheChannels)
{
    struct SCase
    {
        bool bVideo;
        int32_t iCodec;
        // Brand codes are four bytes each, so the space in "m4a " and "m4v " belongs to the code.
        const char* szExpected; // major brand then compatible brands
    };
    const SCase cases[] = {
        {false, 0, "m4a isomiso2"},
        {true, caH264, "m4v isomiso2avc1"},
        {true, caHEVC, "m4v isomiso2"},
    };
    for (const SCase& test : cases)
    {
        std::vector<uint8_t> bytes;
        BuildMP4FileTypeBox(test.bVideo, test.iCodec, bytes);
        SBox root;
        ASSERT_TRUE(WalkFile(bytes, root));
        ASSERT_EQ(root.m_Children.size(), 1u);
        const SBox& ftyp = root.m_Children[0];
        EXPECT_EQ(ftyp.m_Type, "ftyp");
        const std::string sExpected = test.szExpected;
        // Eight bytes of size and type, four of minor version, then the brands: 24 bytes for the
        // twelve characters of the audio case, 28 once avc1 is added.
        EXPECT_EQ(ftyp.m_ullSize, 8 + 4 + sExpected.size());
        // The minor version lies between the major brand and the compatible ones, so the text is
        // joined around bytes 4 to 7, which the next check reads.
        EXPECT_EQ(ftyp.Text(0, 4) + ftyp.Text(8, ftyp.m_Content.size() - 8), sExpected);
        EXPECT_EQ(ftyp.U32(4), 512u);
    }
}

// Codec, size and header of the video stay filled in. With the flag cleared they must not lead to
// a track, and the audio takes number 1.
TEST(MP4MovieBox, AudioOnlyHasOneTrackNumberedOne)
{
    SMP4MovieDescription description = VideoAndAudio();
    description.m_bHasVideo = false;
    const SBox moov = Movie(description, {}, Samples({0, 64000, 128000}));
    ASSERT_EQ(moov.m_Type, "moov");
    ASSERT_EQ(moov.All("trak").size(), 1u);
    const SBox* pMovieHeader = moov.Find("mvhd");
    ASSERT_TRUE(pMovieHeader);
    // One more than the highest track number in use: 2 here, 3 when both tracks exist.
    EXPECT_EQ(pMovieHeader->U32(96), 2u); // next track id
    const SBox* pTrackHeader = moov.Find("trak/tkhd");
    ASSERT_TRUE(pTrackHeader);
    EXPECT_EQ(pTrackHeader->U32(12), 1u);
    // An 8.8 fixed point number, so 0x0100 is 1.0. A video track has 0 here.
    EXPECT_EQ(pTrackHeader->U16(36), 0x0100u); // audio volume
    const SBox* pHandler = moov.Find("trak/mdia/hdlr");
    ASSERT_TRUE(pHandler);
    EXPECT_EQ(pHandler->Text(8, 4), "soun");
    // The explicit length of 13 keeps the terminating zero in the comparison; without it the
    // string would end after 12 characters.
    EXPECT_EQ(pHandler->Text(24, 13), std::string("SoundHandler\0", 13));
    ASSERT_TRUE(moov.Find("trak/mdia/minf/smhd"));
    // In MP4 a missing "stss" means that each sample is a sync sample, which suits audio. An empty
    // table would say that none is.
    EXPECT_FALSE(moov.Find("trak/mdia/minf/stbl/stss"));
}

TEST(MP4MovieBox, VideoIsTrackOneAudioTrackTwo)
{
    const SMP4MovieDescription description = VideoAndAudio();
    const SBox moov = Movie(description, Samples({0, 40000, 80000}), Samples({20000, 84000}));
    const std::vector<const SBox*> tracks = moov.All("trak");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]->Find("tkhd")->U32(12), 1u);
    EXPECT_EQ(tracks[0]->Find("mdia/hdlr")->Text(8, 4), "vide");
    EXPECT_EQ(tracks[1]->Find("tkhd")->U32(12), 2u);
    EXPECT_EQ(tracks[1]->Find("mdia/hdlr")->Text(8, 4), "soun");
    const SBox* pMovieHeader = moov.Find("mvhd");
    EXPECT_EQ(pMovieHeader->U8(0), 0u);
    EXPECT_EQ(pMovieHeader->U32(4), 3800000000u);
    EXPECT_EQ(pMovieHeader->U32(12), 1000u);
    EXPECT_EQ(pMovieHeader->U32(16), 120u); // milliseconds
    EXPECT_EQ(pMovieHeader->U32(96), 3u);
    // The elementary stream descriptor names the audio track.
    SBox entry;
    // A sample entry has fixed fields in front of its child boxes, so it needs its own walk to
    // reach "esds".
    ASSERT_TRUE(WalkSampleEntry(*tracks[1]->Find("mdia/minf/stbl/stsd"), entry));
    EXPECT_EQ(entry.m_Type, "mp4a");
    ASSERT_EQ(entry.m_Children.size(), 1u);
    const SBox& esds = entry.m_Children[0];
    EXPECT_EQ(esds.m_Type, "esds");
    // version/flags, 03 len(3 + 15 + 4 + 3 = 25: L4 = 13 + 1 + 1 + 2 = 17) ...
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0x03, 25, 0, 2, 0,    0x04, 17, 0x40, 0x15, 0,    0x1F,
                                           0x40, 0,  0, 0xFA, 0, 0, 0, 0, 0,    0x05, 2,    0x14, 0x08, 0x06,
                                           0x01, 0x02};
    // The bytes 0 and 2 after length 25 are the track number. The bytes 0x14 and 0x08 are
    // m_AudioHeader behind its own length of 2, so a header of another size changes all three
    // nested lengths.
    EXPECT_EQ(esds.m_Content, expected);
    // Channel count 2, sample size 16, rate as 16.16.
    EXPECT_EQ(entry.U16(16), 2u);
    EXPECT_EQ(entry.U16(18), 16u);
    EXPECT_EQ(entry.U32(24), 16000u << 16);
}

// Each sample is a chunk of its own. One "stsc" entry therefore serves a whole track, and the
// chunk offsets are simply the sample positions.
TEST(MP4MovieBox, SampleTablesCoverEverySample)
{
    const SMP4MovieDescription description = VideoAndAudio();
    std::vector<SMP4Sample> video = Samples({0, 40000, 80000});
    // A second key frame gives "stss" more than the first sample to list: 1 and 3, since sample
    // numbers count from 1.
    video[2].m_bKeyFrame = true;
    // Audio time stamps with jitter: AAC frames still last 1024 samples.
    const SBox moov = Movie(description, video, Samples({0, 64000, 127990, 192010}, 50, 400));
    const std::vector<const SBox*> tracks = moov.All("trak");
    ASSERT_EQ(tracks.size(), 2u);
    const SBox* pVideo = tracks[0]->Find("mdia/minf/stbl");
    ASSERT_TRUE(pVideo);
    std::vector<std::string> order;
    for (const SBox& child : pVideo->m_Children)
        order.push_back(child.m_Type);
    // Comparing the whole list makes an additional, missing or moved box fail, not just a wrong
    // one.
    EXPECT_EQ(order, (std::vector<std::string>{"stsd", "stts", "stss", "ctts", "stsc", "stsz", "stco"}));
    using Entries = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(TimeToSample(*pVideo->Find("stts")), (Entries{{3, 40000}}));
    EXPECT_EQ(Table32(*pVideo->Find("stss")), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(pVideo->Find("ctts")->U32(8), 3u);
    // In "stsz" a common sample size stands before the entry count, so the count is at offset 8
    // rather than 4.
    EXPECT_EQ(Table32(*pVideo->Find("stsz"), 8), (std::vector<uint32_t>{100, 100, 100}));
    EXPECT_EQ(Table32(*pVideo->Find("stco")), (std::vector<uint32_t>{40, 140, 240}));
    const SBox* pSampleToChunk = pVideo->Find("stsc");
    EXPECT_EQ(pSampleToChunk->U32(4), 1u);
    EXPECT_EQ(pSampleToChunk->U32(8), 1u);
    EXPECT_EQ(pSampleToChunk->U32(12), 1u);
    EXPECT_EQ(pSampleToChunk->U32(16), 1u);

    const SBox* pAudio = tracks[1]->Find("mdia/minf/stbl");
    ASSERT_TRUE(pAudio);
    // 1024 samples at 16000 Hz last 64000 microseconds, while the stamps lie 64000, 63990 and
    // 64020 apart. A single run shows that the frame length decides, not the stamps.
    EXPECT_EQ(TimeToSample(*pAudio->Find("stts")), (Entries{{4, 1024}}));
    EXPECT_EQ(Table32(*pAudio->Find("stco")), (std::vector<uint32_t>{400, 450, 500, 550}));
    const SBox* pMediaHeader = tracks[1]->Find("mdia/mdhd");
    EXPECT_EQ(pMediaHeader->U32(12), 16000u);
    // Follows the description's duration, not the time table, where four frames of 1024 add up to
    // 4096 units.
    EXPECT_EQ(pMediaHeader->U32(16), 1920u); // 120 ms at 16 kHz
    EXPECT_EQ(pMediaHeader->U16(20), 0x55C4u);
    EXPECT_EQ(tracks[0]->Find("mdia/mdhd")->U32(12), 1000000u);
    EXPECT_EQ(tracks[0]->Find("mdia/mdhd")->U32(16), 120000u);
}

// Neighbouring samples with the same offset share one pair of count and offset. In the B-frame
// case only the last two zeros are neighbours, so six samples give five pairs. 40000 is stored as
// 0x9C40 and 80000 as 0x13880. Without samples, one pair with count 0 is expected, not an empty
// table.
TEST(MP4MovieBox, CompositionOffsetsRunLengthCoded)
{
    struct SCase
    {
        const char* szName;
        std::vector<uint32_t> offsets;
        std::vector<uint8_t> content; // of "ctts", after its header
    };
    const SCase cases[] = {
        // Shown as decoded: one entry for every sample, as always.
        {"none", {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0}},
        {"one B-frame",
         {40000, 80000, 0, 80000, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0x9C, 0x40, 0, 0, 0, 1, 0, 1, 0x38, 0x80, 0, 0, 0, 1, 0, 0, 0, 0,
          0, 0, 0, 1, 0, 1, 0x38, 0x80, 0, 0, 0, 2, 0, 0, 0, 0}},
        // The same offset throughout (a stream shifted as a whole).
        {"constant", {80000, 80000}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0x38, 0x80}},
        {"no samples", {}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        std::vector<SMP4Sample> video;
        for (size_t i = 0; i < test.offsets.size(); ++i)
        {
            SMP4Sample sample;
            sample.m_ullTime = i * 40000;
            sample.m_ullPosition = 40 + i * 100;
            sample.m_uiSize = 100;
            sample.m_bKeyFrame = i == 0;
            sample.m_uiCompositionOffset = test.offsets[i];
            video.push_back(sample);
        }
        SMP4MovieDescription description = VideoAndAudio();
        description.m_bHasAudio = false;
        const SBox moov = Movie(description, video, {});
        const SBox* pOffsets = moov.Find("trak/mdia/minf/stbl/ctts");
        ASSERT_TRUE(pOffsets);
        EXPECT_EQ(pOffsets->m_Content, test.content);
    }
}

// A sample lasts until the next stamp, so the last one needs its duration from elsewhere. With no
// frame rate, the differences 33000, 33000 and 34000 are followed by 34000 again. After the step
// back from 40000 to 30000, the next difference is measured from 30000 and gives 40000.
TEST(MP4MovieBox, VideoDeltasFromTimeStamps)
{
    struct SCase
    {
        std::vector<uint64_t> times;
        int32_t iFrameDuration;
        std::vector<std::pair<uint32_t, uint32_t>> expected;
    };
    const SCase cases[] = {
        // Steady: one entry for all, the last lasting one frame.
        {{0, 40000, 80000}, 40000, {{3, 40000}}},
        // Unknown frame rate: the last lasts as long as the one before.
        {{0, 33000, 66000, 100000}, 0, {{2, 33000}, {2, 34000}}},
        // A step back counts 0.
        {{0, 40000, 30000, 70000}, 40000, {{1, 40000}, {1, 0}, {2, 40000}}},
        // One sample: its frame duration.
        {{0}, 40000, {{1, 40000}}},
    };
    for (const SCase& test : cases)
    {
        SMP4MovieDescription description = VideoAndAudio();
        description.m_bHasAudio = false;
        description.m_iVideoFrameDuration = test.iFrameDuration;
        std::vector<SMP4Sample> video;
        // The brace list fills SMP4Sample by position with time, file position, size and key
        // frame, so it depends on the order of those members.
        for (uint64_t ullTime : test.times)
            video.push_back({ullTime, 100 + video.size(), 1, true});
        const SBox moov = Movie(description, video, {});
        const SBox* pTimes = moov.Find("trak/mdia/minf/stbl/stts");
        ASSERT_TRUE(pTimes);
        EXPECT_EQ(TimeToSample(*pTimes), test.expected);
        uint64_t ullCount = 0;
        for (const auto& entry : TimeToSample(*pTimes))
            ullCount += entry.first;
        EXPECT_EQ(ullCount, test.times.size());
    }
}

// Thirty days are 2592000000 ms, which would still fit 32 unsigned bits, but the same length in
// the video track's microseconds does not. An hour is 3600000000 microseconds, below 4294967296,
// and keeps the short form.
TEST(MP4MovieBox, LongMoviesUseVersionOne)
{
    SMP4MovieDescription description = VideoAndAudio();
    description.m_ullDuration = 2592000000ull * 1000; // 30 days
    const SBox moov = Movie(description, Samples({0}), Samples({0}));
    const SBox* pMovieHeader = moov.Find("mvhd");
    EXPECT_EQ(pMovieHeader->U8(0), 1u);
    EXPECT_EQ(pMovieHeader->U64(4), 3800000000ull);
    EXPECT_EQ(pMovieHeader->U32(20), 1000u);
    EXPECT_EQ(pMovieHeader->U64(24), 2592000000ull);
    // Creation time, modification time and duration grow from four to eight bytes each, which adds
    // 12 to the 100 bytes of version 0.
    EXPECT_EQ(pMovieHeader->m_Content.size(), 112u);
    const SBox* pTrackHeader = moov.Find("trak/tkhd");
    EXPECT_EQ(pTrackHeader->U8(0), 1u);
    EXPECT_EQ(pTrackHeader->U32(0) & 0xFFFFFF, 0x0Fu);
    EXPECT_EQ(pTrackHeader->U64(28), 2592000000ull);
    EXPECT_EQ(moov.Find("trak/mdia/mdhd")->U8(0), 1u);
    // An hour stays in version 0.
    description.m_ullDuration = 3600ull * 1000000;
    EXPECT_EQ(Movie(description, Samples({0}), Samples({0})).Find("mvhd")->U8(0), 0u);
}

TEST(MP4MovieBox, OffsetsPastFourGigabytesAreSixtyFourBit)
{
    const uint64_t ullFar = 5ull << 30;
    SMP4MovieDescription description = VideoAndAudio();
    description.m_bHasAudio = false;
    // The two samples of 100 bytes end exactly at ullFar, 5368709120, the position handed to the
    // writer. Both offsets are beyond 32 bits.
    const SBox moov = Movie(description, Samples({0, 40000}, 100, ullFar - 200), {}, ullFar);
    const SBox* pTable = moov.Find("trak/mdia/minf/stbl");
    ASSERT_TRUE(pTable);
    EXPECT_FALSE(pTable->Find("stco"));
    const SBox* pOffsets = pTable->Find("co64");
    ASSERT_TRUE(pOffsets);
    EXPECT_EQ(pOffsets->U32(4), 2u);
    EXPECT_EQ(pOffsets->U64(8), ullFar - 200);
    EXPECT_EQ(pOffsets->U64(16), ullFar - 100);
}

// The smaller side is doubled until the larger is at most twice as big. 100x401 becomes 200, still
// too small, then 400; a height of 1 against 60000 takes 15 doublings to 32768. Zero cannot grow
// by doubling and stays, and a negative side becomes 0.
TEST(MP4MovieBox, TrackDimensionsKeepTheRatioWithinTwo)
{
    struct SCase
    {
        int32_t iWidth, iHeight;
        uint32_t uiWidth, uiHeight;
    };
    const SCase cases[] = {
        {1920, 1080, 1920, 1080}, {1920, 480, 1920, 960}, {100, 400, 200, 400}, {100, 401, 400, 401},
        {0, 480, 0, 480},         {640, -1, 640, 0},      {-5, -5, 0, 0},       {60000, 1, 60000, 32768},
    };
    for (const SCase& test : cases)
    {
        uint32_t uiWidth = 0;
        uint32_t uiHeight = 0;
        AdjustMP4TrackDimensions(test.iWidth, test.iHeight, &uiWidth, &uiHeight);
        EXPECT_EQ(uiWidth, test.uiWidth) << test.iWidth << "x" << test.iHeight;
        EXPECT_EQ(uiHeight, test.uiHeight) << test.iWidth << "x" << test.iHeight;
    }
    SMP4MovieDescription description = VideoAndAudio();
    description.m_iHeight = 480;
    const SBox moov = Movie(description, Samples({0}), {});
    const SBox* pTrackHeader = moov.Find("trak/tkhd");
    ASSERT_TRUE(pTrackHeader);
    // The track header holds the adjusted size as 16.16 fixed point, so a height of 480 shows up
    // as 960.
    EXPECT_EQ(pTrackHeader->U32(76), 1920u << 16);
    EXPECT_EQ(pTrackHeader->U32(80), 960u << 16);
    EXPECT_EQ(pTrackHeader->U16(36), 0u);
}

// The same header bytes go in for each codec and must come out unchanged in the child box, so they
// are copied, not interpreted. The third codec gets an entry without a child, although a header
// was supplied.
TEST(MP4MovieBox, VideoSampleEntryCarriesTheConfiguration)
{
    struct SCase
    {
        int32_t iCodec;
        const char* szEntry;
        const char* szChild; // null: none
    };
    const SCase cases[] = {{caH264, "avc1", "avcC"}, {caHEVC, "hvc1", "hvcC"}, {caVP8, "mp4v", nullptr}};
    for (const SCase& test : cases)
    {
        SMP4MovieDescription description = VideoAndAudio();
        description.m_iVideoCodec = test.iCodec;
        const SBox moov = Movie(description, Samples({0}), {});
        SBox entry;
        ASSERT_TRUE(WalkSampleEntry(*moov.Find("trak/mdia/minf/stbl/stsd"), entry));
        EXPECT_EQ(entry.m_Type, test.szEntry);
        EXPECT_EQ(entry.U16(24), 1920u);
        EXPECT_EQ(entry.U16(26), 1080u);
        EXPECT_EQ(entry.U16(74), 0x18u);
        if (!test.szChild)
        {
            EXPECT_TRUE(entry.m_Children.empty());
            continue;
        }
        ASSERT_EQ(entry.m_Children.size(), 1u);
        EXPECT_EQ(entry.m_Children[0].m_Type, test.szChild);
        EXPECT_EQ(entry.m_Children[0].m_Content, description.m_VideoHeader);
    }
}

// Without the header, the inner descriptor loses tag, length and two data bytes: its length falls
// from 17 to 13 and the outer one from 25 to 21. The track number is 1 because there is no video,
// and the rate fields are 0.
TEST(MP4MovieBox, MissingAudioConfigurationLeavesOutDecoderInformation)
{
    SMP4MovieDescription description = VideoAndAudio();
    description.m_bHasVideo = false;
    description.m_AudioHeader.clear();
    description.m_iAudioBitRate = 0;
    const SBox moov = Movie(description, {}, Samples({0}));
    SBox entry;
    ASSERT_TRUE(WalkSampleEntry(*moov.Find("trak/mdia/minf/stbl/stsd"), entry));
    ASSERT_EQ(entry.m_Children.size(), 1u);
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0x03, 21, 0, 1, 0, 0x04, 13, 0x40, 0x15,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06, 0x01, 0x02};
    EXPECT_EQ(entry.m_Children[0].m_Content, expected);
}
} // namespace
