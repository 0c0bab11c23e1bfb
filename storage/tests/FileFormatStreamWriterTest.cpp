/*
 * Feeds hand-made packets to the stage all file writers share and checks what comes out. A
 * collecting writer keeps the finished units in memory, which shows how packets are joined, split
 * and put in time order. Raw and WAV writers show the effects on disk: scrambling, signing, the
 * journal and the index. Tests that write packets to disk create the file first, then give
 * channels and settings, call Prepare, and set the current packet before each Write. The writers
 * are released by hand at the end of each test.
 */
#include "storage/FileFormatStreamWriter.h"

#include "foundation/Logging.h"
#include "security/Hash.h"
#include "security/RecordingSignature.h"
#include "storage/RawFileFormatWriter.h"
#include "storage/RecordingJournal.h"
#include "storage/WAVFileFormatWriter.h"
#include "storage/tests/WriterTestTools.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>

using namespace writer_test;

namespace
{
// A writer for the given channels and codecs, not writing any file.
CCollectingWriter* MakeCollector(int32_t iAudio, int32_t iVideo, int32_t iVideoCodec = caJPEG,
                                 int32_t iAudioCodec = caAAC, int32_t iSampleRate = 16000)
{
    // The caller owns the result and gives it back with Release.
    CCollectingWriter* pWriter = MakeWriter<CCollectingWriter>();
    // A channel index of -1 means the writer has no such channel, which turns interleaving off for
    // the other one.
    pWriter->SetChannels(42, iAudio, iVideo);
    pWriter->m_VideoParameters.CompressionAlgorithm = iVideoCodec;
    pWriter->m_VideoParameters.FrameRate = 25;
    pWriter->m_AudioParameters.CompressionAlgorithm = iAudioCodec;
    pWriter->m_AudioParameters.SampleRate = iSampleRate;
    pWriter->Prepare();
    return pWriter;
}

// Writes the units as text for one comparison: V or A and the time in milliseconds, each followed
// by a space. A video unit at 40000 becomes "V40 ", so expected strings end in a space.
std::string Order(const std::vector<SWrittenUnit>& units)
{
    std::string sOrder;
    for (const SWrittenUnit& unit : units)
        sOrder += (unit.m_iChannelType == MEDIA_CHANNEL_VIDEO ? "V" : "A") + std::to_string(unit.m_llTime / 1000) + " ";
    return sOrder;
}
} // namespace

TEST(FileFormatStreamWriter, InterleavesBothChannelsByTime)
{
    CCollectingWriter* pWriter = MakeCollector(0, 0);
    // Arrival order V0 V40 A20 V80 A60.
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, Bytes(20, 1));
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 40000, Bytes(20, 2));
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 20000, Bytes(10, 3));
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 80000, Bytes(20, 4));
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 60000, Bytes(10, 5));
    // The newest video waits for audio that may still come.
    EXPECT_EQ(Order(pWriter->m_Units), "V0 A20 V40 ");
    // Two units are still held, A60 and V80. Flushing writes them in time order and not in the
    // order they arrived, which was V80 first.
    pWriter->FlushDelayedPackets();
    EXPECT_EQ(Order(pWriter->m_Units), "V0 A20 V40 A60 V80 ");
    EXPECT_EQ(pWriter->m_Units[4].m_Data, Bytes(20, 4));
    pWriter->Release();
}

TEST(FileFormatStreamWriter, VideoLeadsAudioOfTheSameInstant)
{
    CCollectingWriter* pWriter = MakeCollector(0, 0);
    // Audio is fed first at both instants, so the order expected below cannot come from arrival:
    // at equal times the video must win.
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 0, Bytes(10, 1));
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, Bytes(20, 2));
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 40000, Bytes(10, 3));
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 40000, Bytes(20, 4));
    pWriter->FlushDelayedPackets();
    EXPECT_EQ(Order(pWriter->m_Units), "V0 A0 V40 A40 ");
    pWriter->Release();
}

TEST(FileFormatStreamWriter, OneChannelIsWrittenInArrivalOrder)
{
    for (bool bAudio : {false, true})
    {
        // The absent channel gets -1. A single channel has nothing to wait for, so its units go
        // through unsorted.
        CCollectingWriter* pWriter = bAudio ? MakeCollector(0, -1, caJPEG, caPCM) : MakeCollector(-1, 0);
        int32_t iType = bAudio ? MEDIA_CHANNEL_AUDIO : MEDIA_CHANNEL_VIDEO;
        // The times run backwards, 50 ms and then 10 ms. A writer that sorted a single channel
        // would swap them.
        pWriter->Feed(iType, 50000, Bytes(8, 1));
        pWriter->Feed(iType, 10000, Bytes(8, 2));
        pWriter->FlushDelayedPackets();
        ASSERT_EQ(pWriter->m_Units.size(), 2u);
        EXPECT_EQ(pWriter->m_Units[0].m_llTime, 50000);
        EXPECT_EQ(pWriter->m_Units[1].m_llTime, 10000);
        pWriter->Release();
    }
}

TEST(FileFormatStreamWriter, SilentChannelHoldsTheOtherAtMostTheLimit)
{
    CCollectingWriter* pWriter = MakeCollector(0, 0);
    // A muted microphone: video only for 5 s, audio announced but silent.
    for (int i = 0; i <= 125; ++i)
    {
        // Each frame is filled with its own number, but the checks below go by the times alone.
        pWriter->Feed(MEDIA_CHANNEL_VIDEO, i * 40000LL, Bytes(100, static_cast<uint8_t>(i)));
        if (!pWriter->m_Units.empty())
        {
            // Nothing waits more than 2 s behind the newest frame offered.
            int64_t llNewestOffered = (i - 1) * 40000LL;
            int64_t llOldestWaiting = pWriter->m_Units.back().m_llTime + 40000;
            // The frame just fed is not counted as offered, hence i - 1 above. The oldest one
            // waiting is the successor of the last unit written, 40 ms later.
            EXPECT_LE(llNewestOffered - llOldestWaiting, DEFAULT_INTERLEAVE_LIMIT);
        }
    }
    // After the last round the newest frame offered is at 4,960 ms, so with a 2 s limit frames
    // before 2,960 ms must be out: 74 frames, with 70 asked for as a margin.
    EXPECT_GE(pWriter->m_Units.size(), 70u);
    // The units must be the first frames without a gap: giving up the wait may not skip or reorder
    // anything.
    for (size_t i = 0; i < pWriter->m_Units.size(); ++i)
        EXPECT_EQ(pWriter->m_Units[i].m_llTime, static_cast<int64_t>(i) * 40000);

    // A shorter limit from the settings.
    CCollectingWriter* pShort = MakeCollector(0, 0);
    pShort->SetInterleaveLimit(200000);
    for (int i = 0; i <= 25; ++i)
        pShort->Feed(MEDIA_CHANNEL_VIDEO, i * 40000LL, Bytes(100, 1));
    // The same sum with 200 ms: 960 - 200 = 760, so the 19 frames before 760 ms must be out, and
    // 18 are asked for.
    EXPECT_GE(pShort->m_Units.size(), 18u);
    pShort->Release();
    pWriter->Release();
}

TEST(FileFormatStreamWriter, PendingBufferStaysBelowHalfAndDropsNothing)
{
    CLinesLogger logger;
    CCollectingWriter* pWriter = MakeCollector(0, 0);
    // The logger is needed for the last check: a buffer that could not grow would be reported
    // there.
    pWriter->SetLogger(&logger);
    // 200 KB frames 1 ms apart: the time limit never bites, the size does.
    for (int i = 0; i < 40; ++i)
        pWriter->Feed(MEDIA_CHANNEL_VIDEO, i * 1000LL, Bytes(200000, static_cast<uint8_t>(i)));
    pWriter->FlushDelayedPackets();
    // 40 frames of 200,000 bytes are 8,000,000 bytes within 39 ms. Every one must come out, the
    // last with its content intact.
    ASSERT_EQ(pWriter->m_Units.size(), 40u);
    EXPECT_EQ(pWriter->m_Units[39].m_Data, Bytes(200000, 39));
    EXPECT_EQ(logger.Count("failed to allocate"), 0);
    pWriter->Release();
}

TEST(FileFormatStreamWriter, FramesOfOneTimeStampAreOneAccessUnit)
{
    // H.264 is needed here: the join depends on the NAL units found in the data.
    CCollectingWriter* pWriter = MakeCollector(-1, 0, caH264);
    // Parameter sets in their own packet, then two slices of one IDR picture
    // (one behind a 3-byte start code), then a P picture.
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, Join({SPS(), PPS()}), WRITER_FLAG_CONFIGURATION);
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, IDR(40));
    // The last argument selects the 3-byte start code. The parser must accept both forms within
    // one access unit.
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, H264Unit(0x65, 30, 0x70, true));
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 40000, PSlice());
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 80000, PSlice(20), WRITER_FLAG_KEY_FRAME);
    pWriter->FlushDelayedPackets();
    // Five packets become three units: the three at time 0 are joined, and the pictures at 40 and
    // 80 ms stay apart.
    ASSERT_EQ(pWriter->m_Units.size(), 3u);
    const SWrittenUnit& first = pWriter->m_Units[0];
    EXPECT_EQ(first.m_llTime, 0);
    // A joined unit carries the flags of all its parts: configuration from the parameter sets and
    // key frame from the IDR picture.
    EXPECT_EQ(first.m_uiFlags, WRITER_FLAG_CONFIGURATION | WRITER_FLAG_KEY_FRAME);
    SVideoAccessUnit unit;
    // The spans in unit refer to the buffer passed in, so first must stay alive and unchanged
    // while unit is in use.
    pWriter->ParseVideoUnit(first.m_Data.data(), static_cast<int32_t>(first.m_Data.size()), unit);
    ASSERT_EQ(unit.m_Nals.size(), 4u);
    EXPECT_EQ(unit.m_Nals[0].m_iKind, SNalUnitSpan::KIND_SPS);
    EXPECT_EQ(unit.m_Nals[1].m_iKind, SNalUnitSpan::KIND_PPS);
    EXPECT_EQ(unit.m_Nals[2].m_iKind, SNalUnitSpan::KIND_KEY_FRAME);
    // A span's length covers the NAL header byte and the payload but no start code: 1 + 30 = 31.
    EXPECT_EQ(unit.m_Nals[3].m_iLength, 31);
    EXPECT_TRUE(unit.m_bKeyFrame);
    // The sample form: two slices with 4-byte lengths, no parameter sets.
    Bytes sample;
    unit.AppendLengthPrefixed(sample, false);
    // Each unit is written as a 4-byte length and its bytes: 4 + 41 + 4 + 31 = 80.
    ASSERT_EQ(sample.size(), static_cast<size_t>(4 + 41 + 4 + 31));
    EXPECT_EQ(ReadUInt32BE(sample.data()), 41u);
    EXPECT_EQ(sample[4], 0x65);
    // The second length field follows the first unit: 4 + 41 = 45.
    EXPECT_EQ(ReadUInt32BE(sample.data() + 45), 31u);
    // With the parameter sets included, the 13-byte SPS and the 5-byte PPS come on top, each with
    // its own length: 80 + 17 + 9 = 106.
    EXPECT_EQ(unit.GetLengthPrefixedSize(true), static_cast<int64_t>(sample.size()) + 4 + 13 + 4 + 5);
    // A key flag on a P picture does not make it a key frame.
    EXPECT_EQ(pWriter->m_Units[2].m_uiFlags & WRITER_FLAG_KEY_FRAME, 0u);
    // The parameter sets seen give a decoder configuration record.
    EXPECT_TRUE(pWriter->GetSeenVideoParameterSets().m_bReady);
    pWriter->Release();
}

TEST(FileFormatStreamWriter, ParameterSetsAloneGoWithTheNextPictureAndFilesStartAtAKeyFrame)
{
    CCollectingWriter* pWriter = MakeCollector(-1, 0, caH264);
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, PSlice());              // before any key frame
    // Parameter sets do not make a picture decodable from nothing: this P slice still comes before
    // the first key frame and is dropped.
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 40000, Join({SPS(), PPS(), PSlice()}));
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 70000, Join({SPS(), PPS()})); // a time of its own
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 80000, IDR());
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 120000, Bytes{0, 0, 1, 0x41}); // 4 bytes: dropped
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 160000, PSlice());
    pWriter->FlushDelayedPackets();
    // Of six packets two units remain: the key frame at 80 ms and the P picture at 160 ms.
    ASSERT_EQ(pWriter->m_Units.size(), 2u);
    EXPECT_EQ(pWriter->m_Units[0].m_llTime, 80000);
    SVideoAccessUnit unit;
    pWriter->ParseVideoUnit(pWriter->m_Units[0].m_Data.data(), static_cast<int32_t>(pWriter->m_Units[0].m_Data.size()),
                            unit);
    // The key frame's unit holds one SPS, one PPS and the picture. The sets sent on their own at
    // 70 ms joined it, and those of the dropped picture at 40 ms did not pile up in front.
    ASSERT_EQ(unit.m_Nals.size(), 3u);
    EXPECT_EQ(unit.m_Nals[0].m_iKind, SNalUnitSpan::KIND_SPS);
    EXPECT_EQ(unit.m_Nals[2].m_iKind, SNalUnitSpan::KIND_KEY_FRAME);
    EXPECT_EQ(pWriter->m_Units[1].m_llTime, 160000);
    pWriter->Release();
}

TEST(FileFormatStreamWriter, ADTSRulesTable)
{
    // 7 header bytes and 20 of payload make 27. The length stored in an ADTS header counts the
    // header too, so the case with the longer header still expects 27.
    Bytes good = ADTSFrame(20);
    Bytes crc = ADTSFrame(20);
    crc[1] = 0xF0; // protection present: 9-byte header
    struct SCase
    {
        const char* szName;
        Bytes data;
        int32_t iFrame;
        int32_t iHeader;
    };
    const SCase cases[] = {
        {"whole", good, 27, 7},
        {"with CRC", crc, 27, 9},
        {"6 bytes", Bytes(good.begin(), good.begin() + 6), 0, 0},
        {"no sync", Bytes(27, 0x12), 0, 0},
        {"longer than the packet", Bytes(good.begin(), good.begin() + 26), 0, 7},
        {"length within the header", [] {
             Bytes b = ADTSFrame(0);
             // The frame length is spread over bytes 3 to 5, and its lowest three bits are the top
             // bits of byte 5. With byte 4 cleared, 0xFF there gives 7.
             b[4] = 0;
             b[5] = 0xE0 | 0x1F; // length 7, header only
             return b;
         }(),
         0, 7},
    };
    for (const SCase& c : cases)
    {
        // The two functions answer different questions. A frame length of 0 means no whole frame
        // with payload lies at this place, while the header length can still be 7 for a recognised
        // header whose frame is cut short or empty.
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(GetADTSFrameLength(c.data.data(), static_cast<int32_t>(c.data.size())), c.iFrame);
        EXPECT_EQ(GetADTSHeaderLength(c.data.data(), static_cast<int32_t>(c.data.size())), c.iHeader);
    }
}

TEST(FileFormatStreamWriter, AACPacketsSplitIntoFramesTimedApart)
{
    CLinesLogger logger;
    CCollectingWriter* pWriter = MakeCollector(0, -1, caJPEG, caAAC, 16000);
    pWriter->SetLogger(&logger);
    // Three frames of 17, 27 and 37 bytes in one packet; the split must follow the length in each
    // header.
    Bytes packet = Join({ADTSFrame(10, 1), ADTSFrame(20, 2), ADTSFrame(30, 3)});
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 1000000, packet);
    ASSERT_EQ(pWriter->m_Units.size(), 3u);
    // An AAC frame holds 1,024 samples, which at 16 kHz last 64 ms. The frames therefore start at
    // 1,000, 1,064 and 1,128 ms.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pWriter->m_Units[i].m_llTime, 1000000 + i * 64000);
    EXPECT_EQ(pWriter->m_Units[2].m_Data, ADTSFrame(30, 3));

    // A broken rest is dropped and told once per file.
    Bytes broken = Join({ADTSFrame(10), Bytes{0xFF, 0xF1, 0x50, 0x80}});
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 2000000, broken);
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 3000000, broken);
    // Each broken packet still yields its one whole frame: 3 + 1 + 1 = 5 units.
    EXPECT_EQ(pWriter->m_Units.size(), 5u);
    // Two packets had a broken rest, but the message may appear just once, so a bad source cannot
    // flood the log.
    EXPECT_EQ(logger.Count("not whole ADTS frames"), 1);

    // AAC without ADTS is one frame.
    pWriter->Feed(MEDIA_CHANNEL_AUDIO, 4000000, Bytes{0x21, 0x10, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(pWriter->m_Units.size(), 6u);
    EXPECT_EQ(pWriter->m_Units.back().m_Data.size(), 8u);
    pWriter->Release();

    // PCM that looks like a sync word passes whole.
    CCollectingWriter* pPCM = MakeCollector(0, -1, caJPEG, caPCM, 8000);
    // The very packet that was split into three above. What decides is the codec setting and not
    // the look of the data.
    pPCM->Feed(MEDIA_CHANNEL_AUDIO, 0, packet);
    ASSERT_EQ(pPCM->m_Units.size(), 1u);
    EXPECT_EQ(pPCM->m_Units[0].m_Data, packet);
    pPCM->Release();
}

TEST(FileFormatStreamWriter, ScramblesEveryMediaByteByItsOffset)
{
    CScopedTempDir folder;
    std::string sBase = folder.File("scrambled");
    CRawFileFormatWriter* pWriter = MakeWriter<CRawFileFormatWriter>();
    ASSERT_TRUE(pWriter->Create(Wide(sBase), u".H264", u".mif"));
    pWriter->SetChannels(42, -1, 0);
    pWriter->SetEncryption(true, u"abc");
    pWriter->Prepare();
    Bytes plain(10);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(0x30 + i);
    // The channel, time and flags of a packet are set apart from its bytes and apply to the Write
    // that follows.
    pWriter->SetCurrentPacket(MEDIA_CHANNEL_VIDEO, 0, 0);
    ASSERT_EQ(pWriter->Write(plain.data(), 10), 10);
    // After a seek the key follows the offset: byte 4 takes key byte 1.
    ASSERT_TRUE(pWriter->Seek(4));
    uint8_t byPatch = 0x99;
    // Patches one byte in place. Had the key gone on from the tenth byte written instead of
    // starting at the offset, this byte would get the wrong key letter.
    ASSERT_EQ(pWriter->WriteMediaFile(&byPatch, 1), 1);
    ASSERT_TRUE(pWriter->Seek(2));
    uint8_t readBack[4];
    // Reading removes the scrambling, so the plain values come back, with the patched byte third.
    ASSERT_EQ(pWriter->ReadMediaFile(readBack, 4), 4);
    EXPECT_EQ(Bytes(readBack, readBack + 4), (Bytes{0x32, 0x33, 0x99, 0x35}));
    // The read left the position at 6. It goes back to the end of the ten bytes before the file is
    // closed.
    ASSERT_TRUE(pWriter->Seek(10));
    pWriter->Close();
    Bytes stored = ReadBytes(sBase + ".H264");
    ASSERT_EQ(stored.size(), 10u);
    plain[4] = 0x99;
    const char* szKey = "abc";
    // Offset 4 takes key letter 4 % 3 = 1, which is 'b' or 0x62, so the stored byte is 0x99 ^ 0x62
    // = 0xFB.
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i], plain[i] ^ static_cast<uint8_t>(szKey[i % 3])) << i;

    // Enabled with an empty key: nothing is scrambled.
    ASSERT_TRUE(pWriter->Create(Wide(sBase), u".H264", u".mif"));
    pWriter->SetEncryption(true, u"");
    pWriter->Prepare();
    pWriter->SetCurrentPacket(MEDIA_CHANNEL_VIDEO, 0, 0);
    pWriter->Write(plain.data(), 10);
    pWriter->Close();
    EXPECT_EQ(ReadBytes(sBase + ".H264"), plain);
    pWriter->Release();
}

TEST(FileFormatStreamWriter, SignatureCoversTheFinalBytesAfterHeaderPatches)
{
    CScopedTempDir folder;
    const std::string sKey = "5b7a0c2e9f41d3";
    SCurvePoint publicKey;
    // The check at the end works with the public point alone, as a verifier would.
    ASSERT_TRUE(ComputeSignaturePublicKey(sKey, publicKey));
    // The raw format has no header. The WAV header holds sizes that are known at the end, so a
    // digest taken while writing would not match the finished file.
    for (int iFormat : {FILE_FORMAT_RAW, FILE_FORMAT_WAV})
    {
        SCOPED_TRACE(iFormat);
        std::string sBase = folder.File("signed" + std::to_string(iFormat));
        CFileFormatStreamWriter* pWriter = CreateFileFormatStreamWriter(iFormat);
        ASSERT_NE(pWriter, nullptr);
        const char16_t* wszExtension = iFormat == FILE_FORMAT_WAV ? u".WAV" : u".PCM";
        ASSERT_TRUE(pWriter->Create(Wide(sBase), wszExtension, u".mif"));
        pWriter->SetChannels(42, 0, -1);
        pWriter->SetSign(true);
        pWriter->SetSigningKey(sKey);
        pWriter->SetEncryption(true, u"k3y");
        pWriter->m_AudioParameters.CompressionAlgorithm = caPCM;
        pWriter->m_AudioParameters.SampleRate = 8000;
        pWriter->m_AudioParameters.NumberOfChannels = 1;
        pWriter->m_AudioParameters.ChannelSampleSize = 2;
        pWriter->Prepare();
        ASSERT_TRUE(pWriter->WriteFileHeader());
        for (int i = 0; i < 5; ++i)
        {
            // 320 bytes are 160 samples of 2 bytes, which is 20 ms at 8 kHz mono and matches the
            // packet times.
            Bytes samples(320, static_cast<uint8_t>(i));
            pWriter->SetCurrentPacket(MEDIA_CHANNEL_AUDIO, i * 20000LL, 0);
            pWriter->Write(samples.data(), 320);
        }
        // The signature is read after this point: it can cover the final bytes only once the
        // header has its last values.
        pWriter->Close();
        pWriter->Release();

        // The digest of the plain bytes now in the file.
        Bytes stored = ReadBytes(sBase + (iFormat == FILE_FORMAT_WAV ? ".WAV" : ".PCM"));
        // The key repeats from offset 0 of the file, the WAV header included, so one loop over all
        // bytes restores the plain content.
        for (size_t i = 0; i < stored.size(); ++i)
            stored[i] ^= static_cast<uint8_t>("k3y"[i % 3]);
        SSha1Context context;
        Sha1Init(&context);
        Sha1Update(&context, static_cast<uint32_t>(stored.size()), stored.data());
        uint8_t digest[20];
        // A SHA-1 digest is 20 bytes long, which fixes the size of the buffer.
        Sha1Final(&context, 20, digest);
        std::string sSignature = doctest_tools::ReadFileBytes(sBase + ".sig");
        ASSERT_FALSE(sSignature.empty());
        EXPECT_TRUE(CheckRecordingSignature(digest, sSignature, publicKey));
    }
}

TEST(FileFormatStreamWriter, SPSChangeClosesFLVAndMP4FilesOnly)
{
    CScopedTempDir folder;
    CLinesLogger logger;
    for (int iFormat : {FILE_FORMAT_MP4, FILE_FORMAT_FLV, FILE_FORMAT_AVI})
    {
        SCOPED_TRACE(iFormat);
        CCollectingWriter* pWriter = MakeWriter<CCollectingWriter>();
        // The collecting writer takes on the format number under test, because the decision to
        // close depends on it.
        pWriter->SetFormatType(iFormat);
        pWriter->SetLogger(&logger);
        ASSERT_TRUE(pWriter->Create(Wide(folder.File("sps" + std::to_string(iFormat))), u".x", u".mif"));
        pWriter->SetChannels(42, -1, 0);
        pWriter->m_VideoParameters.CompressionAlgorithm = caH264;
        pWriter->Prepare();
        // The two frames differ in one byte of the SPS and are otherwise alike, so the SPS must be
        // what triggers the close.
        Bytes first = Join({SPS(0x20), PPS(), IDR()});
        Bytes changed = Join({SPS(0x21), PPS(), IDR()});
        // The first SPS a writer meets has nothing to differ from and is no change.
        EXPECT_FALSE(pWriter->CheckVideoConfigurationChange(first.data(), static_cast<int32_t>(first.size())));
        pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, first);
        EXPECT_FALSE(pWriter->CheckVideoConfigurationChange(first.data(), static_cast<int32_t>(first.size())));
        // A frame without an SPS says nothing about the configuration and must not count as a
        // change. The temporary lives until the call has returned, so the pointer holds.
        EXPECT_FALSE(pWriter->CheckVideoConfigurationChange(PSlice().data(), 35));
        bool bClosed = pWriter->CheckVideoConfigurationChange(changed.data(), static_cast<int32_t>(changed.size()));
        // MP4 and FLV keep the decoder configuration once in a header, so a new SPS needs a new
        // file. The AVI file stays open and goes on.
        EXPECT_EQ(bClosed, iFormat != FILE_FORMAT_AVI);
        EXPECT_EQ(pWriter->IsOpen(), iFormat == FILE_FORMAT_AVI);
        // The new set is remembered: the same frame opens the next file.
        EXPECT_FALSE(pWriter->CheckVideoConfigurationChange(changed.data(), static_cast<int32_t>(changed.size())));
        pWriter->Close();
        pWriter->Release();
    }
    // One logger serves all three rounds: MP4 and FLV report once each and AVI does not.
    EXPECT_EQ(logger.Count("H.264 video SPS changed. Closing file"), 2);
}

TEST(FileFormatStreamWriter, FailedCreateLeavesNothingAndCloseWritesNothing)
{
    CScopedTempDir folder;
    CRawFileFormatWriter* pWriter = MakeWriter<CRawFileFormatWriter>();
    // The parent folder does not exist, so the media file itself cannot be made.
    std::string sBase = folder.File("missing/folder/base");
    EXPECT_FALSE(pWriter->Create(Wide(sBase), u".H264", u".mif"));
    // Close after a failed Create must do nothing; an index or signature without media would look
    // like a recording.
    pWriter->Close();
    EXPECT_FALSE(std::filesystem::exists(sBase + ".mif"));
    EXPECT_FALSE(std::filesystem::exists(sBase + ".sig"));

    // An index that cannot be made: the media file goes again.
    std::string sBlocked = folder.File("blocked");
    // A directory that already bears the index file's name makes that second step fail after the
    // media file could be created.
    std::filesystem::create_directory(sBlocked + ".mif");
    EXPECT_FALSE(pWriter->Create(Wide(sBlocked), u".H264", u".mif"));
    EXPECT_FALSE(std::filesystem::exists(sBlocked + ".H264"));
    pWriter->Release();
}

TEST(FileFormatStreamWriter, JournalHoldsTheSetWhileOpen)
{
    CScopedTempDir folder;
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(folder.Path().string()))));
    CRawFileFormatWriter* pWriter = MakeWriter<CRawFileFormatWriter>();
    // The journal is set before Create and stays with the writer for both sets below.
    pWriter->SetJournal(&journal);
    std::string sBase = folder.File("journalled");
    ASSERT_TRUE(pWriter->Create(Wide(sBase), u".H264", u".mif"));
    pWriter->SetChannels(42, -1, 3);
    pWriter->m_VideoParameters.CompressionAlgorithm = caH264;
    pWriter->Prepare();
    // The entry exists while the set is open, which is what lets a recovery find the files after a
    // crash.
    std::vector<SRecordingJournalEntry> entries = journal.GetEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_wsBasePath, Wide(sBase));
    EXPECT_EQ(entries[0].m_wsMediaExtension, u".H264");
    EXPECT_EQ(entries[0].m_iVideoChannelIndex, 3);
    EXPECT_TRUE(std::filesystem::exists(folder.File("OpenRecordings.journal")));
    pWriter->Close();
    // Closing removes the entry, and with the last entry the journal file itself goes.
    EXPECT_TRUE(journal.GetEntries().empty());
    EXPECT_FALSE(std::filesystem::exists(folder.File("OpenRecordings.journal")));

    // A set given up is deleted with its entry.
    ASSERT_TRUE(pWriter->Create(Wide(sBase), u".H264", u".mif"));
    pWriter->Prepare();
    // Takes the place of Close. The journal entry has to go as well, or a later recovery would
    // look for files that were deleted.
    pWriter->DiscardFiles();
    EXPECT_TRUE(journal.GetEntries().empty());
    EXPECT_FALSE(std::filesystem::exists(sBase + ".H264"));
    EXPECT_FALSE(std::filesystem::exists(sBase + ".mif"));
    pWriter->Release();
}

TEST(FileFormatStreamWriter, FormatDebugStateNamesItsCounters)
{
    // Audio channel 1 and video channel 0 differ, so swapped fields in the text would be noticed.
    CCollectingWriter* pWriter = MakeCollector(1, 0);
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 0, Bytes(20, 1));
    pWriter->Feed(MEDIA_CHANNEL_VIDEO, 40000, Bytes(20, 1));
    char szText[1024];
    int32_t iLength = pWriter->FormatDebugState(szText, sizeof(szText));
    ASSERT_GT(iLength, 0);
    // Built from the returned length, so the comparison covers what the function claims to have
    // written.
    std::string sText(szText, static_cast<size_t>(iLength));
    EXPECT_NE(sText.find("FFSW dev=42 vid=0 aud=1 wrterrs=0"), std::string::npos) << sText;
    EXPECT_NE(sText.find("invid=2 inaud=0"), std::string::npos) << sText;
    EXPECT_NE(sText.find("pendingch=1"), std::string::npos) << sText;
    EXPECT_NE(sText.find("Pending"), std::string::npos) << sText;
    // A buffer too small for the text gives 0 and no partial length.
    EXPECT_EQ(pWriter->FormatDebugState(szText, 10), 0);
    pWriter->Release();
}

TEST(FileFormatStreamWriter, FactoryMakesTheFiveWriters)
{
    // Runs one step past both ends of the valid range 1 to 5, where the factory must return null.
    for (int32_t iType = 0; iType <= 6; ++iType)
    {
        CFileFormatStreamWriter* pWriter = CreateFileFormatStreamWriter(iType);
        if (iType < 1 || iType > 5)
        {
            EXPECT_EQ(pWriter, nullptr);
            continue;
        }
        ASSERT_NE(pWriter, nullptr);
        EXPECT_EQ(pWriter->GetFormatType(), iType);
        EXPECT_FALSE(pWriter->IsOpen());
        pWriter->Release();
    }
}

TEST(FileFormatStreamWriter, IndexAndMediaOnDiskLagAQuarterSecondAtMost)
{
    CScopedTempDir folder;
    std::string sBase = folder.File("lag");
    CRawFileFormatWriter* pWriter = MakeWriter<CRawFileFormatWriter>();
    ASSERT_TRUE(pWriter->Create(Wide(sBase), u".PCMA", u".mif"));
    pWriter->SetChannels(42, 0, -1);
    pWriter->Prepare();
    // 160 bytes for every 20 ms, so counts of records and of media bytes both convert directly to
    // time.
    Bytes payload(160, 1);
    for (int i = 0; i < 100; ++i)
    {
        pWriter->SetCurrentPacket(MEDIA_CHANNEL_AUDIO, i * 20000LL, 0);
        pWriter->Write(payload.data(), 160);
        // What a killed process would leave: every unit older than 250 ms
        // has its record on disk.
        uint64_t ullRecords = (std::filesystem::file_size(sBase + ".mif") - 4) / 25;
        // At i = 50 the packet is at 1,000 ms, so records must reach 750 ms: 750 / 20 = 37.5,
        // hence at least 38. For the first packets the right side is negative, which is why the
        // count is cast to a signed type.
        EXPECT_GE(static_cast<int64_t>(ullRecords) * 20000, i * 20000LL - 250000) << i;
        // The same for the media, and every record points at bytes on disk.
        uint64_t ullMedia = std::filesystem::file_size(sBase + ".PCMA");
        EXPECT_GE(static_cast<int64_t>(ullMedia / 160) * 20000, i * 20000LL - 250000) << i;
        // The media must be at least as far on disk as the index. Otherwise a process killed here
        // would leave records that point past the end of the media file.
        EXPECT_GE(ullMedia, ullRecords * 160) << i;
    }
    pWriter->FlushDelayedPackets();
    // After the flush no lag may remain: the 4-byte header and 100 records of 25 bytes are 2,504
    // bytes, next to 16,000 bytes of media. This is checked before Close, so the flush alone must
    // achieve it.
    EXPECT_EQ(std::filesystem::file_size(sBase + ".mif"), 4u + 100 * 25);
    EXPECT_EQ(std::filesystem::file_size(sBase + ".PCMA"), 100u * 160);
    pWriter->Close();
    pWriter->Release();
}
