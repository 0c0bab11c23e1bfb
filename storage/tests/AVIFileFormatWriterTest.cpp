// The AVI writer: its lists, chunks, index and patched header on hand-made
// packets, read back by an independent RIFF walker; recordings of
// ffmpeg-made media checked by ffprobe and ffmpeg; sets left open finished
// by the recovery.

#include "storage/AVIFileFormatWriter.h"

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
// An AudioSpecificConfig: the bits 00010 1000 0001 give object type 2 (AAC LC), frequency index 8
// (16,000 Hz) and one channel. The layout test's expected rate of 16000 agrees with it.
const Bytes AAC_CONFIG = {0x14, 0x08};
// An avcC record with one 4-byte SPS and one 3-byte PPS (odd in Annex B).
const Bytes AVC_CONFIG = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 3, 0x68, 0xCE, 0x38};
// The same SPS and PPS with each length field replaced by a 4-byte start code: 4 + 4 + 4 + 3 = 15
// bytes, an odd length that exercises padding.
const Bytes AVC_ANNEX_B = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38};

// The media chunks of "movi" with the file's bytes.
struct SAVIFile
{
    Bytes bytes;
    SRiffFile riff;
    // These pointers lead into the tree held by riff, so they are good only as long as that tree
    // lives; a copy of the struct would still point into the source's tree. They stay null when
    // the walk fails.
    const SRiffChunk* hdrl = nullptr;
    const SRiffChunk* movi = nullptr;
    const SRiffChunk* idx1 = nullptr;
    std::vector<const SRiffChunk*> streams; // the "strl" lists

    // Reads a 4-byte little-endian field of the main header. The offsets used below are 0 for
    // microseconds per frame, 16 for total frames, 24 for streams, 32 for width and 36 for height.
    // hdrl must be set, so check riff.error first.
    uint32_t Avih(size_t uiOffset) const { return LE(bytes, hdrl->Find("avih")->DataOffset() + uiOffset, 4); }
    // Reads a 4-byte field of a stream header: 20 is the scale, 24 the rate, 32 the length and 44
    // the sample size. Rate divided by scale gives length units per second.
    uint32_t Strh(size_t uiStream, size_t uiOffset) const
    {
        return LE(bytes, streams[uiStream]->Find("strh")->DataOffset() + uiOffset, 4);
    }
    std::string StrhType(size_t uiStream) const
    {
        const size_t uiAt = streams[uiStream]->Find("strh")->DataOffset();
        return std::string(bytes.begin() + std::ptrdiff_t(uiAt), bytes.begin() + std::ptrdiff_t(uiAt + 4));
    }
    Bytes Strf(size_t uiStream) const { return ChunkData(bytes, *streams[uiStream]->Find("strf")); }
};

// Reads and walks a whole file. An empty riff.error in the result means that the form type is
// right and that hdrl, movi and idx1 are all set; it does not promise any streams, so tests check
// their number where it matters.
SAVIFile WalkAVI(const std::string& sPath)
{
    SAVIFile file;
    file.bytes = media_fixtures::ReadBytes(sPath);
    file.riff = WalkRiff(file.bytes);
    // A broken walk keeps its own error text, which would otherwise be replaced by the vaguer one
    // below.
    if (!file.riff.error.empty())
        return file;
    file.hdrl = file.riff.root.Find("hdrl");
    file.movi = file.riff.root.Find("movi");
    file.idx1 = file.riff.root.Find("idx1");
    if (file.hdrl)
        file.streams = file.hdrl->FindAll("strl");
    if (file.riff.root.listType != "AVI " || !file.hdrl || !file.movi || !file.idx1)
        file.riff.error = "missing top-level list";
    return file;
}

// The base gets the extension, the format and the two codec configurations that the writer is to
// find. Expected "strf", "strd" and parameter set bytes come from these same constants.
class AVIWriterLayout : public CWriterLayoutTest<CAVIFileFormatWriter>
{
protected:
    AVIWriterLayout() : CWriterLayoutTest(u".avi", FILE_FORMAT_AVI, AAC_CONFIG, AVC_CONFIG) {}
    // Parses the file as it is on disk now, so it belongs after Close(), when the index and the
    // patched header are in place.
    SAVIFile Walk() const { return WalkAVI(m_sBase + ".avi"); }
};

TEST_F(AVIWriterLayout, AudioOnlyAACIsStreamZeroCountedInFrames)
{
    SWriterSetup setup;
    setup.m_iAudioCodec = caAAC;
    ASSERT_TRUE(Open("aac", setup));
    const Bytes first = MakeADTSFrame(200, 0x11);
    const Bytes second = MakeADTSFrame(181, 0x22);
    // Both frames go in as one packet, yet two chunks are expected: the writer has to split audio
    // at the ADTS headers.
    Put(2, START, 0, Join({first, second}));
    m_Writer->Close();

    const SAVIFile file = Walk();
    ASSERT_EQ(file.riff.error, "");
    EXPECT_EQ(file.Avih(24), 1u); // streams
    EXPECT_EQ(file.Avih(32), 0u); // width
    EXPECT_EQ(file.Avih(36), 0u); // height
    ASSERT_EQ(file.streams.size(), 1u);
    EXPECT_EQ(file.StrhType(0), "auds");
    // Scale 1024 over rate 16000 makes one length unit 1024 samples, or 64 ms, so the two frames
    // below stand for 128 ms.
    EXPECT_EQ(file.Strh(0, 20), 1024u);  // scale
    EXPECT_EQ(file.Strh(0, 24), 16000u); // rate
    EXPECT_EQ(file.Strh(0, 32), 2u);     // length: frames
    const Bytes strf = file.Strf(0);
    // A WAVEFORMATEX: the tag 0xFF at 0 is raw AAC, the 2 at offset 16 is the number of extra
    // bytes, and those bytes, the codec configuration, start at 18.
    EXPECT_EQ(ReadUInt16LE(&strf[0]), 0xFFu);
    EXPECT_EQ(ReadUInt16LE(&strf[16]), 2u);
    EXPECT_EQ(Bytes(strf.begin() + 18, strf.end()), AAC_CONFIG);
    // Each frame a chunk of its own, ADTS header kept.
    ASSERT_EQ(file.movi->children.size(), 2u);
    EXPECT_EQ(file.movi->children[0].id, "00wb");
    EXPECT_EQ(ChunkData(file.bytes, file.movi->children[0]), first);
    EXPECT_EQ(ChunkData(file.bytes, file.movi->children[1]), second);
}

TEST_F(AVIWriterLayout, ChunksIndexAndRecordsAgree)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    setup.m_iAudioCodec = caAAC;
    setup.m_iFrameRate = 25;
    ASSERT_TRUE(Open("both", setup));
    // A key picture of 1,001 bytes with its parameter sets, then one of
    // 500.
    const Bytes key = Join({MakeNalFrame(0x67, 8, 0x42), MakeNalFrame(0x68, 6, 0xCE), MakeNalFrame(0x65, 987, 0x77)});
    // The helper's second argument is the full length of what it returns: 8 + 6 + 987 = 1001. The
    // test needs an odd total so that the chunk takes a pad byte.
    ASSERT_EQ(key.size(), 1001u);
    // Kind 1 is video and kind 2 audio. 0x18 marks a key picture that carries its configuration,
    // as the flags of its index record confirm; plain key pictures elsewhere use 0x08.
    Put(1, START, 0x18, key);
    Put(2, START + 20000, 0, MakeADTSFrame(100, 1));
    Put(1, START + 40000, 0, MakeNalFrame(0x41, 500, 0x55));
    Put(2, START + 84000, 0, MakeADTSFrame(100, 2));
    m_Writer->Close();

    const SAVIFile file = Walk();
    ASSERT_EQ(file.riff.error, "");
    EXPECT_EQ(file.Avih(24), 2u);
    EXPECT_EQ(file.Avih(32), 160u);
    ASSERT_EQ(file.streams.size(), 2u);
    // With audio present it takes stream 0 and video stream 1, hence the ids "00wb" and "01dc".
    // Without audio the video is stream 0, as other tests here rely on.
    EXPECT_EQ(file.StrhType(0), "auds");
    EXPECT_EQ(file.StrhType(1), "vids");
    EXPECT_EQ(file.Strh(1, 24), 25u);
    EXPECT_EQ(file.Strh(1, 32), 2u);
    // The parameter sets in Annex B form, the odd length padded inside.
    const SRiffChunk* pStrd = file.streams[1]->Find("strd");
    ASSERT_TRUE(pStrd);
    // Here the pad byte is part of the stated size, 15 + 1 = 16, unlike the media chunks, whose
    // size leaves the pad out.
    EXPECT_EQ(pStrd->size, AVC_ANNEX_B.size() + 1);
    EXPECT_EQ(ChunkData(file.bytes, *pStrd), Join({AVC_ANNEX_B, {0}}));

    std::vector<std::string> ids;
    for (const SRiffChunk& chunk : file.movi->children)
        ids.push_back(chunk.id);
    // Chunks must follow the order of feeding, even though a picture may still be waiting for its
    // end when the next audio packet arrives.
    EXPECT_EQ(ids, (std::vector<std::string>{"01dc", "00wb", "01dc", "00wb"}));
    const SRiffChunk& first = file.movi->children[0];
    EXPECT_EQ(first.size, 1001u);
    EXPECT_EQ(ChunkData(file.bytes, first), key);
    // 8 bytes of chunk header, 1,001 of data and 1 pad byte put the next chunk 1,010 further on.
    EXPECT_EQ(file.movi->children[1].offset, first.offset + 1010);

    // One record per chunk: position of its id, size with header and pad.
    const std::vector<SMediaIndexRecord> records = ReadIndex(m_sBase);
    // Four chunks and one closing record of kind 8, which has no chunk of its own.
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(records[i].m_ullPosition, file.movi->children[i].offset) << i;
    EXPECT_EQ(records[0].m_uiSize, 1010u);
    EXPECT_EQ(records[0].m_uiFlags, SMediaIndexRecord::FLAG_KEY_FRAME | SMediaIndexRecord::FLAG_CONFIGURATION);
    EXPECT_EQ(records[4].m_iKind, 8);

    // "idx1": offsets from the "movi" type, lengths without the pad byte.
    ASSERT_EQ(file.idx1->size, 4u * 16);
    // For a list the data begins at its type, so the first chunk lies 4 bytes after this point.
    const size_t uiMoviType = file.movi->DataOffset();
    for (size_t i = 0; i < 4; ++i)
    {
        const size_t uiEntry = file.idx1->DataOffset() + i * 16;
        EXPECT_EQ(std::string(file.bytes.begin() + std::ptrdiff_t(uiEntry), file.bytes.begin() + std::ptrdiff_t(uiEntry + 4)),
                  ids[i]);
        // 0x10 is the key frame flag of "idx1". Only the first picture carries it; the audio
        // entries have no flags.
        EXPECT_EQ(LE(file.bytes, uiEntry + 4, 4), i == 0 ? 0x10u : 0u);
        EXPECT_EQ(LE(file.bytes, uiEntry + 8, 4), file.movi->children[i].offset - uiMoviType);
        EXPECT_EQ(LE(file.bytes, uiEntry + 12, 4), file.movi->children[i].size);
    }
    // Pins the first offset to a literal, so that a wrong base in both the walker and the loop
    // above could not pass unnoticed.
    EXPECT_EQ(LE(file.bytes, file.idx1->DataOffset() + 8, 4), 4u);

    // Frame count and time from the video chunks alone.
    EXPECT_EQ(file.Avih(16), 2u);
    EXPECT_EQ(file.Avih(0), 40000u);
}

TEST_F(AVIWriterLayout, FrameTimeComesFromTheVideoAndAMissingRateIsPatched)
{
    struct SCase
    {
        int32_t iFrameRate;
        uint32_t uiScale;
        uint32_t uiRate;
    };
    // With a rate of 30 the header holds 1/30. With 0 the rate must come from the timestamps: 300
    // pictures 33,333 microseconds apart give 33333/1000000.
    const SCase cases[] = {{30, 1, 30}, {0, 33333, 1000000}};
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.iFrameRate);
        SWriterSetup setup;
        setup.m_iVideoCodec = caH264;
        setup.m_iFrameRate = test.iFrameRate;
        ASSERT_TRUE(Open("rate-" + std::to_string(test.iFrameRate), setup));
        for (int i = 0; i < 300; ++i)
            Put(1, START + i * 33333, i % 30 == 0 ? 0x08 : 0, MakeNalFrame(i % 30 == 0 ? 0x65 : 0x41, 40, 9));
        m_Writer->Close();
        const SAVIFile file = Walk();
        ASSERT_EQ(file.riff.error, "");
        // Both cases agree here: 1,000,000 / 30 cut to a whole number is 33,333, which is also the
        // step between the fed pictures.
        EXPECT_EQ(file.Avih(0), 33333u);
        EXPECT_EQ(file.Avih(16), 300u);
        EXPECT_EQ(file.Strh(0, 20), test.uiScale);
        EXPECT_EQ(file.Strh(0, 24), test.uiRate);
        EXPECT_EQ(file.Strh(0, 32), 300u);
    }
}

TEST_F(AVIWriterLayout, SampleAudioIsCountedInBlocksOfBytes)
{
    struct SCase
    {
        int32_t iCodec;
        int32_t iSampleBytes;
        int32_t iChannels;
        uint16_t usTag;
        uint16_t usBlock;
        uint16_t usBits;
    };
    // The block is sample bytes times channels, so 16-bit stereo gives 2 * 2 = 4. The tags 1, 6
    // and 7 are PCM, A-law and mu-law.
    const SCase cases[] = {
        {caPCM, 2, 1, 1, 2, 16}, {caPCM, 2, 2, 1, 4, 16}, {caPCMA, 1, 1, 6, 1, 8}, {caPCMU, 1, 1, 7, 1, 8},
    };
    for (const SCase& test : cases)
    {
        // The channel count is mixed in because two of the cases share the PCM codec.
        SCOPED_TRACE(test.iCodec * 10 + test.iChannels);
        SWriterSetup setup;
        setup.m_iVideoCodec = caH264;
        setup.m_iAudioCodec = test.iCodec;
        setup.m_iSampleRate = 8000;
        setup.m_iSampleBytes = test.iSampleBytes;
        setup.m_iChannels = test.iChannels;
        ASSERT_TRUE(Open("pcm-" + std::to_string(&test - cases), setup));
        Put(1, START, 0x08, MakeNalFrame(0x65, 40, 9));
        for (int i = 0; i < 10; ++i)
            Put(2, START + i * 20000, 0, Bytes(320, 0xFF)); // FF bytes are no ADTS sync here
        Put(1, START + 400000, 0, MakeNalFrame(0x41, 40, 9));
        m_Writer->Close();
        const SAVIFile file = Walk();
        ASSERT_EQ(file.riff.error, "");
        const Bytes strf = file.Strf(0);
        // 16 bytes of format fields and a 2-byte extra size; these codecs need no extra bytes
        // after it.
        EXPECT_EQ(strf.size(), 18u);
        EXPECT_EQ(ReadUInt16LE(&strf[0]), test.usTag);
        EXPECT_EQ(ReadUInt16LE(&strf[2]), uint32_t(test.iChannels));
        EXPECT_EQ(ReadUInt32LE(&strf[4]), 8000u);
        EXPECT_EQ(ReadUInt32LE(&strf[8]), 8000u * test.usBlock);
        EXPECT_EQ(ReadUInt16LE(&strf[12]), test.usBlock);
        EXPECT_EQ(ReadUInt16LE(&strf[14]), test.usBits);
        // Scale and rate both carry the block size, so a length unit lasts 1/8000 s. For stereo
        // that is 4 over 32000, and the 10 packets of 320 bytes make 3200 / 4 = 800 units.
        EXPECT_EQ(file.Strh(0, 20), test.usBlock);        // scale
        EXPECT_EQ(file.Strh(0, 24), 8000u * test.usBlock); // rate: bytes per second
        EXPECT_EQ(file.Strh(0, 32), 3200u / test.usBlock); // length in blocks
        EXPECT_EQ(file.Strh(0, 44), test.usBlock);        // sample size
        size_t uiAudio = 0;
        for (const SRiffChunk& chunk : file.movi->children)
            uiAudio += chunk.id == "00wb" ? 1 : 0;
        // Sample audio has no frames to split at, so each fed packet stays one chunk.
        EXPECT_EQ(uiAudio, 10u);
    }
}

TEST_F(AVIWriterLayout, NamesAreTerminatedAndPadded)
{
    struct SCase
    {
        const char16_t* wszName;
        uint32_t uiSize;
        size_t uiSpan; // bytes the chunk takes
    };
    // The size counts the closing zero but not the pad: "abc" takes 8 + 4 = 12 bytes, "abcd" takes
    // 8 + 5 + 1 = 14.
    const SCase cases[] = {{u"abc", 4, 12}, {u"abcd", 5, 14}};
    for (const SCase& test : cases)
    {
        SWriterSetup setup;
        setup.m_iVideoCodec = caH264;
        setup.m_wsVideoName = test.wszName;
        ASSERT_TRUE(Open("name-" + std::to_string(test.uiSize), setup));
        Put(1, START, 0x08, MakeNalFrame(0x65, 40, 9));
        m_Writer->Close();
        const SAVIFile file = Walk();
        ASSERT_EQ(file.riff.error, "");
        const SRiffChunk* pName = file.streams[0]->Find("strn");
        ASSERT_TRUE(pName);
        EXPECT_EQ(pName->size, test.uiSize);
        const Bytes data = ChunkData(file.bytes, *pName);
        EXPECT_EQ(data.back(), 0);
        // The name is the last chunk of the stream list, so the list must end where the name's
        // span ends. This fails if the list's size forgets the pad byte.
        EXPECT_EQ(file.streams[0]->offset + 8 + file.streams[0]->size, pName->offset + test.uiSpan);
    }
}

TEST_F(AVIWriterLayout, TheFirstPictureGetsParameterSetsItLacks)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    ASSERT_TRUE(Open("lacking", setup));
    // A key picture without SPS or PPS; a decoder starting at this chunk would have nothing to set
    // itself up with.
    const Bytes idr = MakeNalFrame(0x65, 40, 9);
    const Bytes next = MakeNalFrame(0x41, 30, 8);
    Put(1, START - 100000, 0, MakeNalFrame(0x41, 30, 7)); // before any key frame: left out
    Put(1, START, 0x08, idr);
    Put(1, START + 100000, 0, next);
    m_Writer->Close();
    const SAVIFile file = Walk();
    ASSERT_EQ(file.riff.error, "");
    ASSERT_EQ(file.movi->children.size(), 2u);
    // The sets come from the codec configuration and go in front without the pad byte that "strd"
    // holds. The next picture stays as fed.
    EXPECT_EQ(ChunkData(file.bytes, file.movi->children[0]), Join({AVC_ANNEX_B, idr}));
    EXPECT_EQ(ChunkData(file.bytes, file.movi->children[1]), next);
}

TEST_F(AVIWriterLayout, ScrambledFilesReadBackWithTheKey)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    setup.m_iAudioCodec = caAAC;
    setup.m_wsScrambleKey = u"k3y";
    ASSERT_TRUE(Open("scrambled", setup));
    for (int i = 0; i < 20; ++i)
    {
        Put(1, START + i * 40000, i % 10 == 0 ? 0x08 : 0, MakeNalFrame(i % 10 == 0 ? 0x65 : 0x41, 33 + i, 9));
        Put(2, START + i * 40000 + 10000, 0, MakeADTSFrame(51 + i, 3));
    }
    m_Writer->Close();
    Bytes bytes = media_fixtures::ReadBytes(m_sBase + ".avi");
    // The scrambling covers the RIFF structure too, so without the key the walk must fail.
    EXPECT_NE(WalkRiff(bytes).error, "");
    const std::string strKey = "k3y";
    // Each byte is XORed with the key byte chosen by its absolute position in the file. Header
    // fields patched at the end must therefore be scrambled by their own offsets, not from the
    // start of the key.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] ^= static_cast<uint8_t>(strKey[i % strKey.size()]);
    const SRiffFile riff = WalkRiff(bytes);
    EXPECT_EQ(riff.error, "");
    ASSERT_TRUE(riff.root.Find("movi"));
    // 20 pictures and 20 audio frames, one chunk each.
    EXPECT_EQ(riff.root.Find("movi")->children.size(), 40u);
}

TEST_F(AVIWriterLayout, FilesEndBeforeOneGibibyteWithTheirIndex)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    ASSERT_TRUE(Open("limit", setup));
    const uint64_t ullEmpty = m_Writer->GetMaxMediaFileSize();
    // The limit leaves room for the index as well as the closing reserve: 8 is the size of a chunk
    // header and 16 that of one "idx1" entry.
    EXPECT_EQ(ullEmpty, AVI_MAX_FILE_SIZE - AVI_CLOSING_RESERVE - 8 - 16);
    // Each unit handed on needs another 16-byte index entry, so the media limit shrinks as the
    // file fills: ten units cost 160 bytes.
    for (int i = 0; i < 11; ++i)
        Put(1, START + i * 40000, 0x08, MakeNalFrame(0x65, 40, 9));
    // Ten units handed on so far (the eleventh is still being joined).
    EXPECT_EQ(m_Writer->GetMaxMediaFileSize(), ullEmpty - 10 * 16);
    m_Writer->Close();
}

// Recordings of ffmpeg-made media through the writer, checked as a player
// sees them.
class AVIWriterMedia : public CWriterMediaTest
{
};

TEST_F(AVIWriterMedia, RecordingsPlayAndHoldEveryFrameFed)
{
    struct SCase
    {
        const char* szName;
        int32_t iVideo;
        int32_t iAudio;
        int32_t iRate;
        const char* szEncoder;
    };
    const SCase cases[] = {
        {"h264 aac 16k", caH264, caAAC, 16000, ""},
        {"h264 slices aac 48k", caH264, caAAC, 48000, "-x264-params slices=4"},
        {"h264 repeated headers and delimiters", caH264, 0, 0, "-x264-params repeat-headers=1:aud=1"},
        {"hevc aac 44.1k", caHEVC, caAAC, 44100, ""},
        {"hevc", caHEVC, 0, 0, ""},
        {"h264 pcm 8k", caH264, caPCM, 8000, ""},
        {"h264 a-law", caH264, caPCMA, 8000, ""},
        {"h264 mu-law", caH264, caPCMU, 8000, ""},
        {"h264 g.726 32k", caH264, caG726, 8000, ""},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        SWriterSetup setup;
        setup.m_iVideoCodec = test.iVideo;
        setup.m_iAudioCodec = test.iAudio;
        setup.m_iSampleRate = test.iRate;
        setup.m_iSampleBytes = test.iAudio == caPCM ? 2 : 1;
        // G.726 at 32,000 bits per second is 4,000 bytes per second, the figure used for its
        // expected duration below.
        setup.m_iAudioBitrate = test.iAudio == caG726 ? 32000 : 64000;
        std::vector<SFeed> feed;
        size_t uiVideo = 0;
        size_t uiAudio = 0;
        // Makes the sources and the packets to feed, and counts the pictures and audio packets
        // that the finished file must hold.
        ASSERT_TRUE(MakeSources(setup, test.szEncoder, feed, &uiVideo, &uiAudio));
        const std::string sBase = m_Folder.File("rec-" + std::to_string(&test - cases));
        CHeld<CAVIFileFormatWriter> writer;
        ASSERT_TRUE(OpenWriterFile(writer.Get(), m_Hub.Get(), sBase, u".avi", FILE_FORMAT_AVI, setup));
        Feed(writer.Get(), feed);
        writer->Close();
        const std::string sFile = sBase + ".avi";
        EXPECT_EQ(Errors(sFile), "");
        EXPECT_EQ(WalkAVI(sFile).riff.error, "");
        if (test.iVideo)
        {
            EXPECT_EQ(FrameCounts(sFile, "v:0"), std::make_pair(int64_t(uiVideo), int64_t(uiVideo)));
            // The source runs at ten pictures a second; the tolerance is one picture, with a
            // little added for rounding.
            EXPECT_NEAR(StreamDuration(sFile, "v:0"), uiVideo * 0.1, 0.1 + 1e-6);
            const std::vector<std::string> hashes = DecodedHashes(sFile, "v");
            EXPECT_EQ(hashes.size(), uiVideo);
            // Comparing every decoded picture with the source catches lost, repeated, reordered or
            // damaged pictures that a count alone would miss.
            EXPECT_EQ(hashes, DecodedHashes(m_Folder.File(m_sVideoSource), "v"));
        }
        if (test.iAudio)
        {
            EXPECT_EQ(PacketCount(sFile, "a:0"), int64_t(uiAudio));
            const double dBytesPerSecond = test.iAudio == caG726 ? 4000.0 : double(test.iRate * setup.m_iSampleBytes);
            // AAC time is counted in frames of 1,024 samples, the other codecs' in bytes: 16-bit
            // PCM at 8,000 Hz runs at 16,000 bytes per second.
            const double dSeconds =
                test.iAudio == caAAC ? uiAudio * 1024.0 / test.iRate : double(m_Audio.size()) / dBytesPerSecond;
            // One audio frame of tolerance: 1024 / 16000 = 64 ms for AAC at 16 kHz, 20 ms for the
            // other codecs.
            const double dFrame = test.iAudio == caAAC ? 1024.0 / test.iRate : 0.02;
            EXPECT_NEAR(StreamDuration(sFile, "a:0"), dSeconds, dFrame + 1e-6);
            EXPECT_EQ(DecodedStreamHash(sFile, "a"), DecodedStreamHash(m_sAudioSource, "a", m_sAudioInput));
        }
    }
}

TEST_F(AVIWriterMedia, RecoveredFilesPlayWithTheWholeChunksTheyHold)
{
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    setup.m_iAudioCodec = caAAC;
    setup.m_iSampleRate = 16000;
    std::vector<SFeed> feed;
    size_t uiVideo = 0;
    size_t uiAudio = 0;
    ASSERT_TRUE(MakeSources(setup, "", feed, &uiVideo, &uiAudio));
    const std::vector<std::string> source = DecodedHashes(m_Folder.File(m_sVideoSource), "v");
    // The share of the media file kept. 1.0 tests an unclosed but uncut file; the smaller ones
    // also lose chunks that the index still lists.
    const double adCuts[] = {1.0, 0.77, 0.5, 0.31};
    for (double dCut : adCuts)
    {
        SCOPED_TRACE(dCut);
        CRecordingJournal journal;
        ASSERT_TRUE(journal.SetPath(Wide(m_Folder.File("journal-" + std::to_string(int(dCut * 100)) + ".xml"))));
        const std::string sBase = m_Folder.File("crash-" + std::to_string(int(dCut * 100)));
        {
            // The inner scope lets the writer go before the file is cut and recovered. Since
            // Close() is not called, the journal keeps its entry, and recovery works from that.
            CHeld<CAVIFileFormatWriter> writer;
            ASSERT_TRUE(OpenWriterFile(writer.Get(), m_Hub.Get(), sBase, u".avi", FILE_FORMAT_AVI, setup, &journal));
            Feed(writer.Get(), feed);
            // Dropped without closing, as a killed process leaves it.
        }
        const std::string sFile = sBase + ".avi";
        std::filesystem::resize_file(sFile, uint64_t(double(std::filesystem::file_size(sFile)) * dCut));
        EXPECT_EQ(RecoverJournalledRecordings(journal, "", nullptr), 1);
        EXPECT_TRUE(journal.GetEntries().empty());

        EXPECT_EQ(Errors(sFile), "");
        const SAVIFile file = WalkAVI(sFile);
        ASSERT_EQ(file.riff.error, "");
        const std::vector<SMediaIndexRecord> records = ReadIndex(sBase);
        // Only the media file was cut, so recovery must also drop the records of lost chunks and
        // then add the closing record.
        ASSERT_EQ(records.size(), file.movi->children.size() + 1);
        EXPECT_EQ(records.back().m_iKind, 8);
        size_t uiKeptVideo = 0;
        for (size_t i = 0; i + 1 < records.size(); ++i)
        {
            EXPECT_EQ(records[i].m_ullPosition, file.movi->children[i].offset);
            uiKeptVideo += records[i].m_iKind == 1 ? 1 : 0;
        }
        EXPECT_EQ(file.idx1->size, 16 * (records.size() - 1));
        // The header's frame count has to be patched to what was kept, not to what was fed.
        EXPECT_EQ(file.Avih(16), uiKeptVideo);
        EXPECT_EQ(FrameCounts(sFile, "v:0"), std::make_pair(int64_t(uiKeptVideo), int64_t(uiKeptVideo)));
        // Recovery keeps the front of the recording, so the expected pictures are the first
        // uiKeptVideo of the source.
        std::vector<std::string> expected = source;
        expected.resize(uiKeptVideo);
        EXPECT_EQ(DecodedHashes(sFile, "v"), expected);
        // Even an uncut file may lack up to two pictures, since the writer can still be holding
        // the latest ones when it is dropped. Adding 2 on the left avoids an unsigned subtraction.
        if (dCut == 1.0)
        {
            EXPECT_GE(uiKeptVideo + 2, uiVideo);
        }
    }
}

TEST(AVIRecovery, RandomCutsLeaveWholeChunksOrNothing)
{
    CScopedTempDir folder;
    CHeld<CCodecHeaderHub> hub;
    hub->m_Audio = AAC_CONFIG;
    hub->m_Video = AVC_CONFIG;
    SWriterSetup setup;
    setup.m_iVideoCodec = caH264;
    setup.m_iAudioCodec = caAAC;
    setup.m_wsVideoName = u"cam";
    // The fixed seed gives the same sizes and cuts on every run, so a failing round can be
    // repeated. Adding or removing a draw changes all the later rounds.
    std::mt19937 random(29);
    // Guards against an empty success: if recovery deleted every set, the checks in the loop would
    // be skipped and only this count would show it.
    int iRecoveredSets = 0;
    for (int iRound = 0; iRound < 40; ++iRound)
    {
        SCOPED_TRACE(iRound);
        CRecordingJournal journal;
        ASSERT_TRUE(journal.SetPath(Wide(folder.File("journal-" + std::to_string(iRound) + ".xml"))));
        const std::string sBase = folder.File("cut-" + std::to_string(iRound));
        // Rounds 1, 5, 9 and so on, ten of the forty, are scrambled.
        const bool bScrambled = iRound % 4 == 1;
        setup.m_wsScrambleKey = bScrambled ? u"secret" : u"";
        {
            CHeld<CAVIFileFormatWriter> writer;
            ASSERT_TRUE(OpenWriterFile(writer.Get(), hub.Get(), sBase, u".avi", FILE_FORMAT_AVI, setup, &journal));
            for (int i = 0; i < 30; ++i)
            {
                writer->SetCurrentPacket(1, START + i * 40000, i % 10 == 0 ? 0x08 : 0);
                const Bytes frame = MakeNalFrame(i % 10 == 0 ? 0x65 : 0x41, 50 + random() % 900, uint8_t(i + 1));
                writer->Write(frame.data(), int(frame.size()));
                writer->SetCurrentPacket(2, START + i * 40000 + 20000, 0);
                const Bytes audio = MakeADTSFrame(20 + random() % 300, 0x5A);
                writer->Write(audio.data(), int(audio.size()));
            }
        }
        const std::vector<SRecordingJournalEntry> entries = journal.GetEntries();
        ASSERT_EQ(entries.size(), 1u);
        // The journal entry tells that a set is scrambled; the key itself is handed to the
        // recovery by the caller.
        EXPECT_EQ(entries[0].m_bScrambled, bScrambled);
        const std::string sFile = sBase + ".avi";
        const uint64_t ullSize = std::filesystem::file_size(sFile);
        // The remainder runs from 0 to ullSize inclusive, so an empty file and an uncut one are
        // both possible.
        std::filesystem::resize_file(sFile, random() % (ullSize + 1));
        // In about a third of the rounds the index is cut independently, so it may cover less of
        // the recording than the media file does.
        if (random() % 3 == 0)
        {
            const uint64_t ullIndex = std::filesystem::file_size(sBase + ".mif");
            std::filesystem::resize_file(sBase + ".mif", random() % (ullIndex + 1));
        }
        const EMediaRecoveryResult eResult = RecoverMediaFileSet(entries[0], bScrambled ? "secret" : "", nullptr);
        // Deletion is a valid outcome for a cut that leaves nothing worth keeping, but then the
        // media file must really be gone. Any result other than this or mrrRecovered fails the
        // test.
        if (eResult == mrrDeleted)
        {
            EXPECT_FALSE(std::filesystem::exists(sFile));
            continue;
        }
        ASSERT_EQ(eResult, mrrRecovered);
        ++iRecoveredSets;
        Bytes bytes = media_fixtures::ReadBytes(sFile);
        // Recovery leaves the file scrambled, including the index and header fields it writes, so
        // the key is taken off before the walk. The remainder by 6 keeps to the letters and skips
        // the literal's closing zero.
        if (bScrambled)
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] ^= static_cast<uint8_t>("secret"[i % 6]);
        const SRiffFile riff = WalkRiff(bytes);
        ASSERT_EQ(riff.error, "");
        const SRiffChunk* pMovi = riff.root.Find("movi");
        const SRiffChunk* pIndex = riff.root.Find("idx1");
        ASSERT_TRUE(pMovi && pIndex);
        const std::vector<SMediaIndexRecord> records = ReadIndex(sBase);
        // Whichever of the two files was cut shorter, they must agree afterwards: one record per
        // chunk and the closing one.
        ASSERT_EQ(records.size(), pMovi->children.size() + 1);
        EXPECT_EQ(pIndex->size, 16 * pMovi->children.size());
        for (size_t i = 0; i < pMovi->children.size(); ++i)
            EXPECT_EQ(records[i].m_ullPosition, pMovi->children[i].offset);
    }
    // Most cuts leave whole units to keep.
    EXPECT_GT(iRecoveredSets, 20);
}
} // namespace
