// The MP4 writer on media ffmpeg makes, fed as the recorder feeds it (whole
// frames with their flags and time stamps), checked by ffprobe and ffmpeg:
// every frame fed is in the file and decodes to what the source decodes to.
// The box walker checks the layout; the recovery finishes files whose writer
// never closed.

#include "storage/MP4FileFormatWriter.h"

#include "foundation/FileAccess.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "platform/Clock.h"
#include "live/codec/tests/MediaFixtures.h"
#include "records/CompressionAlgorithms.h"
#include "storage/MediaRecovery.h"
#include "storage/tests/MP4BoxWalker.h"
#include "storage/tests/WriterTestFeeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace media_fixtures;
using namespace mp4_walker;
using namespace writer_feeds;

namespace
{
using writer_feeds::CHeld;
using writer_feeds::SFeed;
using writer_feeds::START;
using writer_feeds::Wide;

constexpr int32_t DEVICE = 1001;

// What a test case records. OpenFile turns it into the writer's setup and MakeSources into the
// feed, so both see the same tracks; a track whose field is 0 is neither announced to the writer
// nor fed.
struct SRecording
{
    int32_t m_iVideoCodec = 0; // 0: no video
    int32_t m_iSampleRate = 0; // 0: no audio
};

using CWriterHolder = CHeld<CMP4FileFormatWriter>;

// Opens a file of the recording as the recorder does; false when the writer
// would not. Without a hub the writer takes the configuration from the
// file's own data.
bool OpenFile(CMP4FileFormatWriter* pWriter, const std::string& sBasePath, const SRecording& recording,
              IMessagingHub* pHub = nullptr, CRecordingJournal* pJournal = nullptr)
{
    // Audio has no codec field of its own: a sample rate of 44100 asks for caAAC at 44100, and 0
    // asks for no audio codec at all.
    writer_feeds::SWriterSetup setup;
    setup.m_iVideoCodec = recording.m_iVideoCodec;
    setup.m_iAudioCodec = recording.m_iSampleRate ? caAAC : 0;
    setup.m_iSampleRate = recording.m_iSampleRate;
    return writer_feeds::OpenWriterFile(pWriter, pHub, sBasePath, u".mp4", FILE_FORMAT_MP4, setup, pJournal);
}

std::vector<uint8_t> FileBytes(const std::string& sPath)
{
    return ReadBytes(sPath);
}

// Holds the source media of one case next to the files written from it. MakeSources fills the
// folder and the members, the test feeds the writer, and the output is then decoded and compared
// with the source named by m_sVideoName.
class MP4Writer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so the bodies may call the
        // media tools without asking again.
        if (!HaveMediaTools())
            GTEST_SKIP() << "ffmpeg is not installed";
    }
    // The source streams of a recording and what the device sends of them.
    bool MakeSources(const SRecording& recording, std::vector<SFeed>& feed, size_t* puiVideo, size_t* puiAudio,
                     const std::string& sX264 = "", int32_t iBFrames = 0)
    {
        // The number goes to the encoder even when it is 0. Left unsaid, the encoder would pick
        // its own default and reorder pictures in tests that count on decoding order being display
        // order.
        const std::string sBFrames = std::to_string(iBFrames);
        std::vector<SFeed> video;
        std::vector<SFeed> audio;
        if (recording.m_iVideoCodec == caH264)
        {
            // Two seconds at 10 frames a second give 20 pictures, and -g 5 lets no more than five
            // pictures pass from one key frame to the next. sX264 comes after -bf, so a case can
            // add encoder options of its own.
            m_Video = MakeMedia(m_Folder,
                                "-f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p -c:v libx264 -g 5 "
                                "-bf " + sBFrames + " " + sX264 + " -f h264",
                                "video.h264");
            m_sVideoName = "video.h264";
        }
        else if (recording.m_iVideoCodec == caHEVC)
        {
            m_Video = MakeMedia(m_Folder,
                                "-f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p -c:v libx265 "
                                "-x265-params log-level=error:keyint=5:bframes=" + sBFrames + " -f hevc",
                                "video.hevc");
            m_sVideoName = "video.hevc";
        }
        // An empty m_Video means ffmpeg produced nothing. The false returned here reaches the
        // caller's ASSERT_TRUE, which ends the test before an empty feed could pass for a valid
        // one.
        if (recording.m_iVideoCodec)
        {
            if (m_Video.empty())
                return false;
            video = VideoFeed(m_Video, recording.m_iVideoCodec, 100000); // 10 frames a second
        }
        if (recording.m_iSampleRate)
        {
            m_Audio = MakeMedia(m_Folder,
                                "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(recording.m_iSampleRate) +
                                    " -t 2 -ac 1 -c:a aac -b:a 64k -f adts",
                                "audio.aac");
            if (m_Audio.empty())
                return false;
            // The audio count handed back is the number of ADTS frames in m_Audio, not the number
            // of packets in this feed, because FrameCounts is later compared with frames.
            audio = AudioFeed(m_Audio, recording.m_iSampleRate, 3);
        }
        *puiVideo = video.size();
        *puiAudio = SplitADTS(m_Audio).size();
        feed = Merge(video, audio);
        return true;
    }

    // Sources and written files share this folder. MakeSources uses the same source names on each
    // call, so the output of one case has to be compared with its source before the next case asks
    // for new media.
    CScopedTempDir m_Folder;
    Bytes m_Video;
    Bytes m_Audio;
    // Depends on the codec, so the decoding checks can open the right source without testing the
    // codec again. An audio-only recording does not set it.
    std::string m_sVideoName;
};

// Each case writes one file from freshly made sources, then compares frame counts, durations and
// decoded hashes with those sources. A frame lost, doubled or damaged on the way shows up in at
// least one of the three.
TEST_F(MP4Writer, RecordingsPlayAndHoldEveryFrameFed)
{
    struct SCase
    {
        const char* szName;
        SRecording recording;
        const char* szX264;
    };
    // The slices case splits a picture into four units that must still end up as one sample. The
    // repeated headers case puts parameter sets and access unit delimiters among the picture data,
    // and these must not count as frames either.
    const SCase cases[] = {
        {"h264", {caH264, 0}, ""},
        {"h264 slices", {caH264, 0}, "-x264-params slices=4"},
        {"h264 repeated headers and delimiters", {caH264, 0}, "-x264-params repeat-headers=1:aud=1"},
        {"hevc", {caHEVC, 0}, ""},
        {"aac 16k", {0, 16000}, ""},
        {"h264 aac 44.1k", {caH264, 44100}, ""},
        {"hevc aac 48k", {caHEVC, 48000}, ""},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        std::vector<SFeed> feed;
        size_t uiVideo = 0;
        size_t uiAudio = 0;
        ASSERT_TRUE(MakeSources(test.recording, feed, &uiVideo, &uiAudio, test.szX264));
        // The reference points into the array, so the subtraction gives the index of the case:
        // rec-0 for the first one, rec-6 for the last. Each case thus writes a file of its own.
        const std::string sBase = m_Folder.File(std::string("rec-") + std::to_string(&test - cases));
        CWriterHolder writer;
        ASSERT_TRUE(OpenFile(writer.Get(), sBase, test.recording));
        Feed(writer.Get(), feed);
        // The checks have to wait for this call: the moov box, without which no player can find
        // the samples, comes after the media data and is written when the file is closed.
        writer->Close();
        const std::string sFile = sBase + ".mp4";
        EXPECT_EQ(Errors(sFile), "");
        if (test.recording.m_iVideoCodec)
        {
            EXPECT_EQ(FrameCounts(sFile, "v:0"), std::make_pair(int64_t(uiVideo), int64_t(uiVideo)));
            // 20 frames of 0.1 s make 2.0 s; the tolerance is the length of one frame.
            EXPECT_NEAR(StreamDuration(sFile, "v:0"), uiVideo * 0.1, 0.1);
            const std::vector<std::string> hashes = DecodedHashes(sFile, "v");
            // The size is checked on its own because two empty lists would compare as equal, and a
            // file that decodes to nothing would then pass the next check.
            EXPECT_EQ(hashes.size(), uiVideo);
            EXPECT_EQ(hashes, DecodedHashes(m_Folder.File(m_sVideoName), "v"));
        }
        if (test.recording.m_iSampleRate)
        {
            EXPECT_EQ(FrameCounts(sFile, "a:0"), std::make_pair(int64_t(uiAudio), int64_t(uiAudio)));
            // An AAC frame holds 1024 samples, which is 0.064 s at 16000 Hz. The duration may be
            // off by one such frame.
            const double dFrame = 1024.0 / test.recording.m_iSampleRate;
            EXPECT_NEAR(StreamDuration(sFile, "a:0"), uiAudio * dFrame, dFrame);
            EXPECT_EQ(DecodedHashes(sFile, "a"), DecodedHashes(m_Folder.File("audio.aac"), "a"));
        }
    }
}

// The video track's composition offsets box of a file: (count, offset)
// entries.
std::vector<std::pair<uint32_t, uint32_t>> CompositionOffsets(const std::string& sFile)
{
    // Stays empty when the file can't be walked, the box is missing or its version isn't 0, so
    // callers see a failure as a wrong number of entries and not as a crash.
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    SBox root;
    if (!WalkFile(FileBytes(sFile), root))
        return entries;
    // The path names no track and takes the first trak found, which is the video track in the
    // files these tests write.
    const SBox* pOffsets = root.Find("moov/trak/mdia/minf/stbl/ctts");
    // The content starts with a word of version and flags, then the entry count. Only a zero first
    // word is read on: version 1 would make the offsets signed, and the unsigned pairs here would
    // misstate them.
    if (!pOffsets || pOffsets->m_Content.size() < 8 || pOffsets->U32(0) != 0)
        return entries;
    const uint32_t uiCount = pOffsets->U32(4);
    // Entry i takes the bytes from 8 + 8i up to 16 + 8i, so the first one needs a box of at least
    // 16 bytes. The bound ends the loop inside the box even if the count claims more, and the
    // size_t cast keeps the product from wrapping at 32 bits.
    for (uint32_t i = 0; i < uiCount && 16 + size_t(i) * 8 <= pOffsets->m_Content.size(); ++i)
        entries.emplace_back(pOffsets->U32(8 + i * 8), pOffsets->U32(12 + i * 8));
    return entries;
}

// Pictures decoded in one order and shown in another: each sample gets the
// offset that shows it in its place, one frame after the one before, and
// streams without B-frames keep the single offset of 0.
TEST_F(MP4Writer, BFramesAreShownInTheOrderEncoded)
{
    struct SCase
    {
        const char* szName;
        SRecording recording;
        const char* szX264;
        int32_t iBFrames;
    };
    // The iBFrames value reaches both encoders, while szX264 is only used for H.264. The last two
    // cases are the counterpart without reordering, one for each codec.
    const SCase cases[] = {
        {"h264 -bf 2", {caH264, 0}, "", 2},
        {"h264 -bf 3 without pyramid", {caH264, 0}, "-x264-params b-pyramid=none", 3},
        {"h264 -bf 2 aac 44.1k", {caH264, 44100}, "", 2},
        {"hevc bframes 3", {caHEVC, 0}, "", 3},
        {"h264 -bf 0", {caH264, 0}, "", 0},
        {"hevc bframes 0 aac 16k", {caHEVC, 16000}, "", 0},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        std::vector<SFeed> feed;
        size_t uiVideo = 0;
        size_t uiAudio = 0;
        ASSERT_TRUE(MakeSources(test.recording, feed, &uiVideo, &uiAudio, test.szX264, test.iBFrames));
        const std::string sBase = m_Folder.File(std::string("bf-") + std::to_string(&test - cases));
        CWriterHolder writer;
        ASSERT_TRUE(OpenFile(writer.Get(), sBase, test.recording));
        Feed(writer.Get(), feed);
        writer->Close();
        const std::string sFile = sBase + ".mp4";
        EXPECT_EQ(Errors(sFile), "");
        EXPECT_EQ(FrameCounts(sFile, "v:0"), std::make_pair(int64_t(uiVideo), int64_t(uiVideo)));
        EXPECT_EQ(DecodedHashes(sFile, "v"), DecodedHashes(m_Folder.File(m_sVideoName), "v"));
        // 20 pictures have 19 steps between them, each as long as the 100000 the feed puts between
        // frames. A wrong offset on a single sample would make one step too long and another too
        // short.
        EXPECT_EQ(ShownSteps(sFile, "v:0"), std::vector<int64_t>(uiVideo - 1, 100000));
        const std::vector<std::pair<uint32_t, uint32_t>> offsets = CompositionOffsets(sFile);
        // Each entry stands for a run of samples with the same offset, so the counts, not the
        // number of entries, must add up to the samples of the track.
        uint32_t uiSamples = 0;
        for (const auto& entry : offsets)
            uiSamples += entry.first;
        EXPECT_EQ(uiSamples, uiVideo);
        // Reordered pictures need differing offsets and therefore more than one run. Without
        // reordering all samples share one run, for 20 pictures the entry (20, 0).
        if (test.iBFrames > 0)
            EXPECT_GT(offsets.size(), 1u);
        else
            EXPECT_EQ(offsets, (std::vector<std::pair<uint32_t, uint32_t>>{{uint32_t(uiVideo), 0}}));
    }
}

// Reads one closed file in three ways that must agree: the box layout, the sample tables checked
// against the bytes of the media data, and the index file beside it.
TEST_F(MP4Writer, LayoutAndSampleTablesMatchTheMediaData)
{
    const SRecording recording{caH264, 16000};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    const std::string sBase = m_Folder.File("layout");
    CWriterHolder writer;
    ASSERT_TRUE(OpenFile(writer.Get(), sBase, recording));
    Feed(writer.Get(), feed);
    writer->Close();

    const std::vector<uint8_t> file = FileBytes(sBase + ".mp4");
    SBox root;
    ASSERT_TRUE(WalkFile(file, root));
    std::vector<std::string> order;
    for (const SBox& box : root.m_Children)
        order.push_back(box.m_Type);
    // Asserted, not just expected, because the lines below pick the children by number.
    ASSERT_EQ(order, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    EXPECT_EQ(root.m_Children[0].m_ullSize, 28u);
    EXPECT_EQ(root.m_Children[1].m_ullOffset, 28u);
    // These 8 bytes are spare room. A media data box past 32 bits needs a header of 16 bytes
    // instead of 8, and with the free box at 28 and mdat at 36 the larger header fits over both
    // without moving a sample.
    EXPECT_EQ(root.m_Children[1].m_ullSize, 8u);
    const SBox& mdat = root.m_Children[2];
    EXPECT_EQ(mdat.m_ullOffset, 36u);
    const SBox& moov = root.m_Children[3];
    // In a version 0 mvhd the word at content offset 96 is the next track id. Video and audio take
    // the ids 1 and 2, which leaves 3.
    EXPECT_EQ(moov.Find("mvhd")->U32(96), 3u);

    // Every sample lies in the media data, one after another, in the
    // track's order; together they fill it.
    uint64_t ullTotal = 0;
    std::vector<std::pair<uint32_t, uint32_t>> spans; // offset, size
    for (const SBox* pTrack : moov.All("trak"))
    {
        const SBox* pTable = pTrack->Find("mdia/minf/stbl");
        ASSERT_TRUE(pTable);
        const std::vector<uint32_t> offsets = Table32(*pTable->Find("stco"));
        // The stsz box has a common sample size in front of its count, so its count sits at offset
        // 8 of the content and not at 4 as in stco.
        const std::vector<uint32_t> sizes = Table32(*pTable->Find("stsz"), 8);
        // As many chunk offsets as sample sizes means one sample per chunk. The rest of the test
        // depends on it, since it reads offsets[i] as the place of sample i.
        ASSERT_EQ(offsets.size(), sizes.size());
        uint64_t ullCount = 0;
        for (const auto& entry : TimeToSample(*pTable->Find("stts")))
            ullCount += entry.first;
        EXPECT_EQ(ullCount, sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            spans.emplace_back(offsets[i], sizes[i]);
            ullTotal += sizes[i];
        }
    }
    // The 8 bytes taken off are the header of the mdat box.
    EXPECT_EQ(ullTotal, mdat.m_ullSize - 8);
    // The tracks are interleaved in the file, so their spans were collected out of file order.
    // Once sorted by offset, each must begin where the one before ended, starting at 36 + 8 = 44;
    // a gap or an overlap breaks the chain.
    std::sort(spans.begin(), spans.end());
    uint64_t ullAt = mdat.m_ullOffset + 8;
    for (const auto& span : spans)
    {
        EXPECT_EQ(span.first, ullAt);
        ullAt = span.first + uint64_t(span.second);
    }
    EXPECT_EQ(ullAt, mdat.m_ullOffset + mdat.m_ullSize);

    // Video samples are 4-byte lengths and units without parameter sets;
    // the key frames are the IDR pictures fed.
    const SBox* pVideo = moov.All("trak")[0]->Find("mdia/minf/stbl");
    const std::vector<uint32_t> offsets = Table32(*pVideo->Find("stco"));
    const std::vector<uint32_t> sizes = Table32(*pVideo->Find("stsz"), 8);
    for (size_t i = 0; i < offsets.size(); ++i)
    {
        // Steps through the units of one sample by their length fields. Landing exactly on the
        // sample's end shows that the lengths and the size in the table agree.
        uint64_t ullUnit = offsets[i];
        const uint64_t ullEnd = ullUnit + sizes[i];
        while (ullUnit < ullEnd)
        {
            const uint32_t uiLength = ReadUInt32BE(&file[ullUnit]);
            // The low five bits of the first byte after the length give the H.264 unit type: 0x65
            // gives 5, an IDR picture. Types 7 and 8 are the sequence and picture parameter sets,
            // which belong in avcC.
            const uint8_t uiType = file[ullUnit + 4] & 0x1F;
            EXPECT_NE(uiType, 7);
            EXPECT_NE(uiType, 8);
            ullUnit += 4 + uiLength;
        }
        EXPECT_EQ(ullUnit, ullEnd);
    }
    size_t uiKeys = 0;
    // The conditional applies to the whole && expression, so a packet adds 1 only if it is on
    // channel type 1, video, and carries the key frame bit 0x08.
    for (const SFeed& packet : feed)
        uiKeys += packet.m_iChannelType == 1 && (packet.m_uiFlags & 0x08) ? 1 : 0;
    EXPECT_EQ(Table32(*pVideo->Find("stss")).size(), uiKeys);
    // The writer had no hub here, so it had to build this configuration from the parameter sets in
    // the stream. It is compared with the extradata obtained from the same source file.
    SBox entry;
    ASSERT_TRUE(WalkSampleEntry(*pVideo->Find("stsd"), entry));
    ASSERT_EQ(entry.m_Children.size(), 1u);
    EXPECT_EQ(entry.m_Children[0].m_Type, "avcC");
    EXPECT_EQ(entry.m_Children[0].m_Content, ExtradataInMP4(m_Folder, "video.h264"));

    // The index names every sample where the tables put it, key frames
    // flagged, times from the first one; the end record closes the data.
    CFileAccess index;
    int32_t iVersion = 0;
    ASSERT_TRUE(OpenMediaIndexFile(Wide(sBase), index, iVersion));
    EXPECT_EQ(iVersion, 2);
    std::vector<SMediaIndexRecord> records;
    ReadMediaIndexRecords(&index, iVersion, records, 0);
    ASSERT_FALSE(records.empty());
    // Kind 8 marks the end record. It names no sample: its position is the first byte after the
    // media data and its size is 0, and the loop below leaves it out for that reason.
    EXPECT_EQ(records.back().m_iKind, 8);
    EXPECT_EQ(records.back().m_ullPosition, mdat.m_ullOffset + mdat.m_ullSize);
    EXPECT_EQ(records.back().m_uiSize, 0u);
    EXPECT_EQ(records.front().m_ullTime, 0u);
    std::vector<std::pair<uint32_t, uint32_t>> indexed;
    size_t uiIndexedKeys = 0;
    for (const SMediaIndexRecord& record : records)
    {
        if (record.m_iKind == 8)
            continue;
        indexed.emplace_back(static_cast<uint32_t>(record.m_ullPosition), record.m_uiSize);
        EXPECT_EQ(record.m_uiFlags & SMediaIndexRecord::FLAG_CONFIGURATION, 0u);
        uiIndexedKeys += record.m_iKind == 1 && (record.m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME) ? 1 : 0;
    }
    std::sort(indexed.begin(), indexed.end());
    // Both lists are sorted by offset, so the comparison doesn't depend on the order in which the
    // index lists the two tracks. The file is small enough for its positions to fit the 32 bits of
    // the tables.
    EXPECT_EQ(indexed, spans);
    EXPECT_EQ(uiIndexedKeys, uiKeys);
}

// One writer records two files in a row with the hub answering. The configuration must come from
// the hub each time, in the same bytes, and not be kept from the first file.
TEST_F(MP4Writer, TheHubsConfigurationIsAskedForOncePerFile)
{
    const SRecording recording{caH264, 44100};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    CHeld<CCodecHeaderHub> hub;
    hub->m_Video = ExtradataInMP4(m_Folder, "video.h264");
    hub->m_Audio = ExtradataInMP4(m_Folder, "audio.aac");
    // An empty configuration would make the byte comparisons below pass without showing anything.
    ASSERT_FALSE(hub->m_Video.empty());
    ASSERT_FALSE(hub->m_Audio.empty());
    CWriterHolder writer;
    for (int i = 0; i < 2; ++i)
    {
        const std::string sBase = m_Folder.File("hub-" + std::to_string(i));
        ASSERT_TRUE(OpenFile(writer.Get(), sBase, recording, hub.Get()));
        Feed(writer.Get(), feed);
        writer->Close();
        // One request for video and one for audio per file: 2 after the first file, 4 after the
        // second. A writer that asked again with each key frame would go past that.
        EXPECT_EQ(hub->m_iRequests, 2 * (i + 1));
        const std::string sFile = sBase + ".mp4";
        EXPECT_EQ(Errors(sFile), "");
        EXPECT_EQ(DecodedHashes(sFile, "v"), DecodedHashes(m_Folder.File(m_sVideoName), "v"));
        EXPECT_EQ(DecodedHashes(sFile, "a"), DecodedHashes(m_Folder.File("audio.aac"), "a"));
        SBox root;
        ASSERT_TRUE(WalkFile(FileBytes(sFile), root));
        // moov is the last box in the file, hence back(); the video track comes before the audio
        // track in it.
        const std::vector<const SBox*> tracks = root.m_Children.back().All("trak");
        ASSERT_EQ(tracks.size(), 2u);
        SBox video;
        ASSERT_TRUE(WalkSampleEntry(*tracks[0]->Find("mdia/minf/stbl/stsd"), video));
        ASSERT_EQ(video.m_Children.size(), 1u);
        EXPECT_EQ(video.m_Children[0].m_Content, hub->m_Video);
        SBox audio;
        ASSERT_TRUE(WalkSampleEntry(*tracks[1]->Find("mdia/minf/stbl/stsd"), audio));
        ASSERT_EQ(audio.m_Children.size(), 1u);
        const std::vector<uint8_t>& esds = audio.m_Children[0].m_Content;
        // The decoder specific information closes the configuration
        // descriptor: tag 5, its length, the hub's bytes, then 06 01 02.
        ASSERT_GT(esds.size(), hub->m_Audio.size() + 5);
        // Counts back from the end, past the three closing bytes. With 30 bytes of content and a
        // configuration of 2, the range is bytes 25 and 26. The size check above leaves room for
        // those three bytes, the tag and the length, so the range can't start before the content
        // does.
        EXPECT_EQ(std::vector<uint8_t>(esds.end() - 3 - static_cast<std::ptrdiff_t>(hub->m_Audio.size()), esds.end() - 3),
                  hub->m_Audio);
    }
}

// Feeds two recordings of different picture size as one stream. The writer has to close the first
// file when the picture size changes, and each file must then decode to its own source alone.
TEST_F(MP4Writer, ANewSequenceParameterSetStartsTheNextFile)
{
    const SRecording recording{caH264, 16000};
    std::vector<SFeed> first;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, first, &uiVideo, &uiAudio));
    // Two seconds more at another picture size: a new SPS.
    const Bytes larger = MakeMedia(m_Folder,
                                   "-f lavfi -i testsrc=size=320x240:rate=10 -t 2 -pix_fmt yuv420p -c:v libx264 -g 5 "
                                   "-bf 0 -f h264",
                                   "larger.h264");
    ASSERT_FALSE(larger.empty());
    std::vector<SFeed> second = VideoFeed(larger, caH264, 100000);
    const std::vector<SFeed> audio = AudioFeed(m_Audio, 16000, 3);
    std::vector<SFeed> feed = first;
    // VideoFeed starts its times over for the larger pictures, so they are moved on by two
    // seconds, the length of the first part. The audio of the first part is used a second time
    // with the same shift.
    for (SFeed packet : second)
    {
        packet.m_llTime += 2'000'000;
        feed.push_back(packet);
    }
    for (SFeed packet : audio)
    {
        packet.m_llTime += 2'000'000;
        feed.push_back(packet);
    }
    // Only the appended part is sorted, the first part being in order already. The sort is stable,
    // so where times are equal, video stays ahead of audio as it was appended.
    std::stable_sort(feed.begin() + static_cast<std::ptrdiff_t>(first.size()), feed.end(),
                     [](const SFeed& a, const SFeed& b) { return a.m_llTime < b.m_llTime; });
    // As the recorder does: each video frame is checked first; a closed
    // file is followed by the next, which the same frame starts.
    CWriterHolder writer;
    int iFile = 0;
    ASSERT_TRUE(OpenFile(writer.Get(), m_Folder.File("sps-0"), recording));
    for (const SFeed& packet : feed)
    {
        // Write takes no more than bytes and a length; channel type, time and flags come from this
        // call, so it has to precede each Write. After a change of files it is made again, so that
        // the new file gets its first frame with the right values.
        writer->SetCurrentPacket(packet.m_iChannelType, packet.m_llTime, packet.m_uiFlags);
        // Audio never reaches the check, because && stops at the channel type. True means that the
        // writer has closed its file, and the loop must open another before it writes.
        if (packet.m_iChannelType == 1 &&
            writer->CheckVideoConfigurationChange(packet.m_Payload.data(), static_cast<int32_t>(packet.m_Payload.size())))
        {
            ++iFile;
            ASSERT_TRUE(OpenFile(writer.Get(), m_Folder.File("sps-" + std::to_string(iFile)), recording));
            writer->SetCurrentPacket(packet.m_iChannelType, packet.m_llTime, packet.m_uiFlags);
        }
        writer->Write(packet.m_Payload.data(), static_cast<int>(packet.m_Payload.size()));
    }
    writer->Close();
    // The answer must have been yes exactly once over the whole feed. A second yes would have
    // opened a third file, and the pairs of file and source below would no longer match.
    ASSERT_EQ(iFile, 1);
    const std::string asSources[] = {m_sVideoName, "larger.h264"};
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        const std::string sFile = m_Folder.File("sps-" + std::to_string(i) + ".mp4");
        EXPECT_EQ(Errors(sFile), "");
        EXPECT_EQ(DecodedHashes(sFile, "v"), DecodedHashes(m_Folder.File(asSources[i]), "v"));
        SBox root;
        ASSERT_TRUE(WalkFile(FileBytes(sFile), root));
        ASSERT_EQ(root.m_Children.size(), 4u);
        EXPECT_EQ(root.m_Children[3].m_Type, "moov");
    }
}

TEST_F(MP4Writer, NothingBeforeTheFirstKeyFrame)
{
    const SRecording recording{caH264, 16000};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    // The recording joins after the first picture: audio and the pictures
    // up to the next key frame (every fifth) are left out.
    std::vector<SFeed> late;
    bool bFirstSeen = false;
    for (const SFeed& packet : feed)
    {
        // Only the first video packet is taken out. Audio ahead of it stays in the feed, so the
        // test also shows that the writer holds audio back until a key frame arrives.
        if (packet.m_iChannelType == 1 && !bFirstSeen)
        {
            bFirstSeen = true;
            continue;
        }
        late.push_back(packet);
    }
    const std::string sBase = m_Folder.File("late");
    CWriterHolder writer;
    ASSERT_TRUE(OpenFile(writer.Get(), sBase, recording));
    Feed(writer.Get(), late);
    writer->Close();
    const std::string sFile = sBase + ".mp4";
    EXPECT_EQ(Errors(sFile), "");
    // The picture taken out and the four that depend on it are missing: 20 - 5 = 15 pictures
    // remain.
    EXPECT_EQ(FrameCounts(sFile, "v:0").first, int64_t(uiVideo - 5));
    // Audio starts with the key frame at 0.5 s.
    const int64_t llAudio = FrameCounts(sFile, "a:0").first;
    // Half a second at 16000 Hz is 8000 samples, or about 7.8 frames of 1024, that should be
    // missing. Audio frames don't line up with the key frame, so the count may differ by up to
    // four.
    EXPECT_NEAR(double(llAudio), double(uiAudio) - 0.5 * 16000 / 1024, 4);
}

TEST_F(MP4Writer, ShortAndForeignPacketsAreDropped)
{
    const SRecording recording{0, 16000};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    const std::string sBase = m_Folder.File("short");
    CWriterHolder writer;
    ASSERT_TRUE(OpenFile(writer.Get(), sBase, recording));
    // Packets of other channel types and an empty one write nothing.
    writer->WriteDataPacket(feed[0].m_Payload.data(), 7, 2, START, 0); // a bare ADTS header
    // Twenty bytes are more than a bare header, so here it is the channel type 5 and not the
    // length that must get the packet dropped.
    writer->WriteDataPacket(feed[0].m_Payload.data(), 20, 5, START, 0);
    // Checked before the real feed goes in. The same writer then takes the whole feed, and the
    // exact frame count at the end shows that the dropped packets left nothing behind.
    EXPECT_EQ(writer->GetPacketsWritten(), 0);
    Feed(writer.Get(), feed);
    writer->Close();
    EXPECT_EQ(Errors(sBase + ".mp4"), "");
    EXPECT_EQ(FrameCounts(sBase + ".mp4", "a:0").first, int64_t(uiAudio));
}

TEST_F(MP4Writer, TheWriterServesConsecutiveFiles)
{
    const SRecording recording{caH264, 44100};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    CWriterHolder writer;
    // Runs the same feed twice through one writer. Sample tables or times left over from the first
    // file would change the frame count or the size of the second.
    for (int i = 0; i < 2; ++i)
    {
        const std::string sBase = m_Folder.File("next-" + std::to_string(i));
        ASSERT_TRUE(OpenFile(writer.Get(), sBase, recording));
        Feed(writer.Get(), feed);
        writer->Close();
        EXPECT_EQ(Errors(sBase + ".mp4"), "");
        EXPECT_EQ(FrameCounts(sBase + ".mp4", "v:0").first, int64_t(uiVideo));
    }
    // The two files differ at most in their creation times.
    EXPECT_EQ(FileBytes(m_Folder.File("next-0.mp4")).size(), FileBytes(m_Folder.File("next-1.mp4")).size());
}

TEST_F(MP4Writer, BFramesStayInOrderAcrossConsecutiveFiles)
{
    const SRecording recording{caH264, 0};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio, "", 2));
    // The second file has to begin with a key frame, or the writer would leave out its first
    // pictures and the number of steps would be too small.
    const auto halves = SplitAtKeyFrame(feed);
    ASSERT_FALSE(halves.second.empty());
    const std::vector<SFeed> parts[2] = {halves.first, halves.second};
    CWriterHolder writer;
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        const std::string sBase = m_Folder.File("split-" + std::to_string(i));
        ASSERT_TRUE(OpenFile(writer.Get(), sBase, recording));
        Feed(writer.Get(), parts[i]);
        writer->Close();
        EXPECT_EQ(Errors(sBase + ".mp4"), "");
        // The feed has video only, one packet per picture, so a part of n packets must show n - 1
        // equal steps. Offsets worked out with pictures of the other part would upset the steps at
        // the start or end.
        EXPECT_EQ(ShownSteps(sBase + ".mp4", "v:0"), std::vector<int64_t>(parts[i].size() - 1, 100000));
        EXPECT_GT(CompositionOffsets(sBase + ".mp4").size(), 1u);
    }
}

uint64_t FixedClock()
{
    return 133'000'000'000'000'000ull; // a fixed wall clock (FILETIME units)
}

// Writes the same feed twice, once with a key, and undoes the scrambling by hand. The result must
// match the plain file byte for byte, headers and tables included.
TEST_F(MP4Writer, ScrambledFilesAreThePlainFileUnderTheKey)
{
    const SRecording recording{caH264, 16000};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    // The files are written one after the other and carry their creation time. With a running
    // clock those bytes could differ, and the comparison would fail for a reason unrelated to the
    // key.
    SetWallClockOverride(&FixedClock);
    const std::string sKey = "k3y!";
    for (const bool bScramble : {false, true})
    {
        CWriterHolder writer;
        const std::string sBase = m_Folder.File(bScramble ? "scrambled" : "plain");
        writer_feeds::SWriterSetup setup;
        setup.m_iVideoCodec = caH264;
        setup.m_iAudioCodec = caAAC;
        setup.m_wsScrambleKey = bScramble ? Wide(sKey) : WideString();
        ASSERT_TRUE(OpenWriterFile(writer.Get(), nullptr, sBase, u".mp4", FILE_FORMAT_MP4, setup));
        Feed(writer.Get(), feed);
        writer->Close();
    }
    SetWallClockOverride(nullptr);
    const std::vector<uint8_t> plain = FileBytes(m_Folder.File("plain.mp4"));
    std::vector<uint8_t> scrambled = FileBytes(m_Folder.File("scrambled.mp4"));
    ASSERT_EQ(plain.size(), scrambled.size());
    EXPECT_NE(plain, scrambled);
    // The key repeats every four bytes, counted from the start of the file: bytes 0 and 28 both
    // take its first byte. This holds only if the writer picks the key byte by file position, also
    // for a header it goes back to fill in.
    for (size_t i = 0; i < scrambled.size(); ++i)
        scrambled[i] ^= static_cast<uint8_t>(sKey[i % sKey.size()]);
    EXPECT_EQ(plain, scrambled);
    EXPECT_EQ(Errors(m_Folder.File("plain.mp4")), "");
}

TEST_F(MP4Writer, MediaDataPastFourGigabytesTakesTheLargeHeader)
{
    const SRecording recording{caH264, 0};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    const std::string sBase = m_Folder.File("large");
    CWriterHolder writer;
    // The writer is moved forward before the first frame, so every sample lands beyond what 32
    // bits can address: 5 << 30 is 5,368,709,120, while the limit is 4,294,967,296.
    ASSERT_TRUE(OpenFile(writer.Get(), sBase, recording));
    // The first five gigabytes of media data stay a hole in the file.
    const uint64_t ullFar = 5ull << 30;
    ASSERT_TRUE(writer->Seek(ullFar));
    Feed(writer.Get(), feed);
    writer->Close();
    const std::string sFile = sBase + ".mp4";
    const uint64_t ullSize = std::filesystem::file_size(sFile);
    ASSERT_GT(ullSize, ullFar);
    std::ifstream file(sFile, std::ios::binary);
    uint8_t abyHeader[16];
    // Offset 28 is where a small file has its free box. Here the large header has taken that
    // place: a size of 1 says that the true size follows the type as 64 bits.
    file.seekg(28);
    file.read(reinterpret_cast<char*>(abyHeader), 16);
    EXPECT_EQ(ReadUInt32BE(abyHeader), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abyHeader) + 4, 4), "mdat");
    // The large size counts its own 16-byte header, so adding it to the start of the box gives the
    // first byte of moov.
    const uint64_t ullMovie = 28 + ReadUInt64BE(abyHeader + 8);
    ASSERT_LT(ullMovie, ullSize);
    // Only the tail is read into memory, since the whole file is over five gigabytes. The walk
    // therefore starts at moov, and the paths below begin with trak.
    std::vector<uint8_t> movie(static_cast<size_t>(ullSize - ullMovie));
    file.seekg(static_cast<std::streamoff>(ullMovie));
    file.read(reinterpret_cast<char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
    SBox root;
    ASSERT_TRUE(WalkFile(movie, root));
    ASSERT_EQ(root.m_Children.size(), 1u);
    const SBox* pTable = root.m_Children[0].Find("trak/mdia/minf/stbl");
    ASSERT_TRUE(pTable);
    EXPECT_FALSE(pTable->Find("stco"));
    const SBox* pOffsets = pTable->Find("co64");
    ASSERT_TRUE(pOffsets);
    ASSERT_EQ(pOffsets->U32(4), uiVideo);
    // The first entry follows the version word and the count, at offset 8. It must hold the real
    // position beyond the hole and not a value cut to 32 bits.
    EXPECT_GE(pOffsets->U64(8), ullFar);
    EXPECT_EQ(Errors(sFile), "");
    EXPECT_EQ(FrameCounts(sFile, "v:0"), std::make_pair(int64_t(uiVideo), int64_t(uiVideo)));
    // Removed as soon as it is checked, because of its size.
    std::filesystem::remove(sFile);
}

// A writer that never closed: the files as a crash leaves them, then cut
// at a point inside the media data.
class MP4Recovery : public MP4Writer
{
protected:
    // Records the feed and drops the writer without closing, as a crash
    // leaves a set; the journal's entry for it, which holds the codec
    // configuration the writer took from the file's own data.
    SRecordingJournalEntry Crash(const std::string& sBase, const SRecording& recording, const std::vector<SFeed>& feed)
    {
        CRecordingJournal journal;
        // These helpers use EXPECT where the tests use ASSERT: a failed ASSERT returns without a
        // value, which a function with a result can't do. Hence also the plain test for empty
        // entries further down.
        EXPECT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(m_Folder.Path().string()))));
        {
            // The inner block ends the writer's life before the journal is read. Close is never
            // called, so the set is still listed in the journal.
            CWriterHolder writer;
            EXPECT_TRUE(OpenFile(writer.Get(), sBase, recording, nullptr, &journal));
            Feed(writer.Get(), feed);
        }
        std::vector<SRecordingJournalEntry> entries;
        EXPECT_TRUE(CRecordingJournal::ReadFile(journal.GetPath(), entries, 10));
        EXPECT_EQ(entries.size(), 1u);
        if (entries.empty())
            return {};
        EXPECT_EQ(entries[0].m_wsBasePath, Wide(sBase));
        // Comparing the two conditions checks both directions: a recorded track must have left its
        // configuration in the journal, and a track not recorded must have left none.
        EXPECT_EQ(entries[0].m_VideoCodecHeader.empty(), recording.m_iVideoCodec == 0);
        EXPECT_EQ(entries[0].m_AudioCodecHeader.empty(), recording.m_iSampleRate == 0);
        // Each call uses the same journal path in the folder. The set is taken out so that the
        // next crash of the test finds one entry again and not two.
        journal.RemoveSet(entries[0].m_wsBasePath);
        return entries[0];
    }
    // The recovery driver on the set; the units the rewritten index keeps.
    EMediaRecoveryResult Recover(const SRecordingJournalEntry& entry, std::vector<SMediaIndexRecord>& kept)
    {
        const EMediaRecoveryResult eResult = RecoverMediaFileSet(entry, "", nullptr);
        // Stays empty if no index can be opened, for example after the recovery deleted the set.
        // The end record is erased below, so what remains counts media units only.
        kept.clear();
        CFileAccess index;
        int32_t iVersion = 0;
        if (OpenMediaIndexFile(entry.m_wsBasePath, index, iVersion))
            ReadMediaIndexRecords(&index, iVersion, kept, 0);
        std::erase_if(kept, [](const SMediaIndexRecord& record) { return record.m_iKind == 8; });
        return eResult;
    }

    // A set written and left open, its media file cut to dCut of its
    // length, then recovered: the recovered file plays without a word and
    // holds as many video frames as the index kept, which it returns.
    size_t CrashCutAndRecover(const std::string& sBase, const SRecording& recording,
                              const std::vector<SFeed>& feed, double dCut)
    {
        const SRecordingJournalEntry entry = Crash(sBase, recording, feed);
        const std::string sFile = sBase + ".mp4";
        // Only the media file is cut. The index still lists units beyond the new end, and the
        // recovery has to drop these, including one that the cut runs through. A factor of 1.0
        // leaves the length as it is and tests the missing close alone.
        std::filesystem::resize_file(sFile, uint64_t(double(std::filesystem::file_size(sFile)) * dCut));
        std::vector<SMediaIndexRecord> kept;
        EXPECT_EQ(Recover(entry, kept), mrrRecovered);
        EXPECT_EQ(Errors(sFile), "");
        size_t uiKeptVideo = 0;
        for (const SMediaIndexRecord& record : kept)
            uiKeptVideo += record.m_iKind == 1 ? 1 : 0;
        EXPECT_EQ(FrameCounts(sFile, "v:0"), std::make_pair(int64_t(uiKeptVideo), int64_t(uiKeptVideo)));
        return uiKeptVideo;
    }
};

TEST_F(MP4Recovery, CutFilesPlayWithTheWholeUnitsTheyHold)
{
    const SRecording recording{caH264, 48000};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio));
    // Cut nowhere, then inside the media data at a few points.
    const double adCuts[] = {1.0, 0.8, 0.5, 0.33};
    for (double dCut : adCuts)
    {
        SCOPED_TRACE(dCut);
        const std::string sBase = m_Folder.File("crash-" + std::to_string(int(dCut * 100)));
        const std::string sFile = sBase + ".mp4";
        const size_t uiKeptVideo = CrashCutAndRecover(sBase, recording, feed, dCut);
        // With no frame kept, the source list would be cut to nothing as well, and two empty lists
        // would compare as equal.
        EXPECT_GT(uiKeptVideo, 0u);
        // The frames kept decode as the source's first ones.
        std::vector<std::string> source = DecodedHashes(m_Folder.File(m_sVideoName), "v");
        // This source has no B-frames, so the pictures kept in the file are also the first ones
        // shown, and shortening the source's list to their number gives the expected hashes.
        source.resize(uiKeptVideo);
        EXPECT_EQ(DecodedHashes(sFile, "v"), source);
        const std::vector<uint8_t> file = FileBytes(sFile);
        SBox root;
        ASSERT_TRUE(WalkFile(file, root));
        ASSERT_EQ(root.m_Children.size(), 4u);
        EXPECT_EQ(root.m_Children[3].m_Type, "moov");
    }
}

// A set with B-frames finished by the recovery shows its pictures in
// their order too, also when the cut leaves a group without its last
// pictures.
TEST_F(MP4Recovery, BFramesKeepTheirOrderInARecoveredFile)
{
    const SRecording recording{caH264, 16000};
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(recording, feed, &uiVideo, &uiAudio, "", 2));
    const double adCuts[] = {1.0, 0.61};
    for (double dCut : adCuts)
    {
        SCOPED_TRACE(dCut);
        const std::string sBase = m_Folder.File("bf-crash-" + std::to_string(int(dCut * 100)));
        const std::string sFile = sBase + ".mp4";
        const size_t uiKeptVideo = CrashCutAndRecover(sBase, recording, feed, dCut);
        // Three pictures are the least in which one can be shown out of decoding order. The check
        // also keeps uiKeptVideo - 1 from wrapping around at zero.
        ASSERT_GT(uiKeptVideo, 2u);
        // Pictures lost to the cut must not leave a gap: those that remain are shown at even
        // steps, as in an uncut file.
        EXPECT_EQ(ShownSteps(sFile, "v:0"), std::vector<int64_t>(uiKeptVideo - 1, 100000));
        EXPECT_GT(CompositionOffsets(sFile).size(), 1u);
    }
}

// Builds media and index files by hand and checks when the recovery refuses, deletes or finishes a
// set. The journal entry and the index agree in every case; only the media bytes differ.
TEST_F(MP4Recovery, FilesThisWriterDidNotBeginAreLeftAlone)
{
    // An index of one video unit at offset 44, 8 bytes long.
    SMediaIndexRecord record;
    record.m_iVersion = 2;
    record.m_iKind = 1;
    record.m_ullPosition = 44;
    record.m_uiSize = 8;
    record.m_uiFlags = SMediaIndexRecord::FLAG_KEY_FRAME;
    uint8_t abyRecord[SMediaIndexRecord::MAX_RECORD_SIZE];
    // Encode returns how many bytes it wrote, and only that part of the buffer belongs in the
    // file.
    const std::string sRecord(reinterpret_cast<const char*>(abyRecord), record.Encode(abyRecord));
    const std::string sHeader("\x02\0\0\0", 4);
    std::vector<uint8_t> fileType;
    BuildMP4FileTypeBox(true, caH264, fileType);
    const std::string sFileType(fileType.begin(), fileType.end());
    // The start of a file still open: an empty free box, then an mdat with its size still 0. The
    // length 16 is given because a string made from the pointer alone would end at the first zero
    // byte. The literal is split after \x08 because the f of free would otherwise be read as a
    // further hex digit.
    const std::string sPlaceholder("\0\0\0\x08" "free" "\0\0\0\0" "mdat", 16);
    // A length of 4 and a unit of four bytes, whose first byte 0x65 marks an IDR picture. With 28
    // bytes of ftyp and 16 of placeholder before it, the unit starts at 44, where the index record
    // points.
    const std::string sUnit("\0\0\0\x04\x65\x88\x84\x00", 8);
    struct SCase
    {
        const char* szName;
        std::string sMedia;
        std::string sIndex;
        EMediaRecoveryResult eExpected;
    };
    // Both refused files are 52 bytes long, like the complete one (28 + 16 + 8), so the length
    // can't be what gives them away. The third file ends after 5 of the unit's 8 bytes, which
    // leaves nothing to keep.
    const SCase cases[] = {
        {"not an MP4 file", std::string(52, 'x'), sHeader + sRecord, mrrFailed},
        {"a foreign box after ftyp", sFileType + std::string("\0\0\0\x10junkjunkjunk", 16) + sUnit,
         sHeader + sRecord, mrrFailed},
        {"no whole unit", sFileType + sPlaceholder + sUnit.substr(0, 5), sHeader + sRecord, mrrDeleted},
        {"one whole unit", sFileType + sPlaceholder + sUnit, sHeader + sRecord, mrrRecovered},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        // The cases share one base name; each writes both files anew before its recovery runs.
        const std::string sBase = m_Folder.File("foreign");
        ASSERT_TRUE(doctest_tools::WriteFileBytes(sBase + ".mp4", test.sMedia));
        ASSERT_TRUE(doctest_tools::WriteFileBytes(sBase + ".mif", test.sIndex));
        SRecordingJournalEntry entry;
        entry.m_wsBasePath = Wide(sBase);
        entry.m_wsMediaExtension = u".mp4";
        entry.m_iFormatType = FILE_FORMAT_MP4;
        entry.m_iVideoChannelIndex = 0;
        entry.m_Video.CompressionAlgorithm = caH264;
        std::vector<SMediaIndexRecord> kept;
        EXPECT_EQ(Recover(entry, kept), test.eExpected);
        // A refusal has to leave the media file as it was, byte for byte, since it may belong to
        // something else.
        if (test.eExpected == mrrFailed)
        {
            EXPECT_EQ(doctest_tools::ReadFileBytes(sBase + ".mp4"), test.sMedia);
        }
        if (test.eExpected == mrrDeleted)
        {
            EXPECT_FALSE(std::filesystem::exists(sBase + ".mp4"));
        }
        if (test.eExpected != mrrRecovered)
            continue;
        SBox root;
        ASSERT_TRUE(WalkFile(FileBytes(sBase + ".mp4"), root));
        ASSERT_EQ(root.m_Children.size(), 4u);
        // The open size of 0 has been filled in: 8 bytes of header and the 8 of the unit. The
        // sample itself hasn't moved, so its offset in the table is still 44.
        EXPECT_EQ(root.m_Children[2].m_ullSize, 16u);
        const SBox* pOffsets = root.m_Children[3].Find("trak/mdia/minf/stbl/stco");
        ASSERT_TRUE(pOffsets);
        EXPECT_EQ(Table32(*pOffsets), std::vector<uint32_t>{44});
        ASSERT_EQ(kept.size(), 1u);
    }
}
} // namespace
