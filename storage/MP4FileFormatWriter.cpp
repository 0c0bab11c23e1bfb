/*
 * Writes recordings as MP4 files and repairs those left without their movie box. The box functions
 * build in memory from a description and sample lists, so writer and recovery share them. While
 * recording, samples are appended to an open "mdat" box and noted in an index; Close ends the
 * index, patches the box size, reads the index back and puts "moov" after the media data.
 * RecoverMP4File gets the index records from its caller, cuts the file after the last usable unit
 * and builds the same movie box. Sample positions are absolute file offsets throughout.
 */
#include "storage/MP4FileFormatWriter.h"

#include "foundation/ByteOrder.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "live/codec/PictureOrder.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "records/CompressionAlgorithms.h"
#include "messaging/context/BinaryPacketFields.h"
#include "storage/MediaRecovery.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{
constexpr uint32_t TRACK_VIDEO = 1;
constexpr uint32_t TRACK_AUDIO = 2;
// From 2^31 on, a duration and the times beside it are written 64 bits wide. Each box tests its
// own units: in milliseconds the limit is about 24.8 days, in a video track's microseconds about
// 35 minutes 47 seconds, so the media header can be version 1 while the movie header is still
// version 0.
constexpr uint64_t VERSION_1_THRESHOLD = 0x80000000ull;
constexpr uint32_t MATRIX[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Boxes built in memory: each box's size is patched when it is closed.
class CBoxBuffer
{
public:
    explicit CBoxBuffer(std::vector<uint8_t>& out) : m_Out(out), m_uiBase(out.size()) {}

    // Opens a box inside whichever box is open now. The size is written as 0 and its place kept as
    // an index, not a pointer, because the vector may move while the contents grow. Each Begin
    // needs its own End, innermost first.
    void Begin(const char* szType)
    {
        m_Open.push_back(m_Out.size());
        U32(0);
        Bytes(szType, 4);
    }
    // Closes the innermost box, so one must be open. The size counts the 8 header bytes too: a box
    // begun at 100 and closed when the output is 124 bytes long gets 24.
    void End()
    {
        const size_t uiStart = m_Open.back();
        m_Open.pop_back();
        WriteUInt32BE(static_cast<uint32_t>(m_Out.size() - uiStart), m_Out.data() + uiStart);
    }
    void U8(uint32_t uiValue) { m_Out.push_back(static_cast<uint8_t>(uiValue)); }
    void U16(uint32_t uiValue)
    {
        uint8_t ab[2];
        WriteUInt16BE(uiValue, ab);
        Bytes(ab, 2);
    }
    void U24(uint32_t uiValue)
    {
        U8(uiValue >> 16);
        U16(uiValue & 0xFFFF);
    }
    void U32(uint32_t uiValue)
    {
        uint8_t ab[4];
        WriteUInt32BE(uiValue, ab);
        Bytes(ab, 4);
    }
    void U64(uint64_t ullValue)
    {
        uint8_t ab[8];
        WriteUInt64BE(ullValue, ab);
        Bytes(ab, 8);
    }
    void Zeros(size_t uiCount) { m_Out.insert(m_Out.end(), uiCount, 0); }
    void Bytes(const void* pData, size_t uiCount)
    {
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        m_Out.insert(m_Out.end(), p, p + uiCount);
    }
    void Reserve(size_t uiMore) { m_Out.reserve(m_Out.size() + uiMore); }
    // Bytes written since this buffer began.
    size_t Offset() const { return m_Out.size() - m_uiBase; }

private:
    std::vector<uint8_t>& m_Out;
    size_t m_uiBase;
    std::vector<size_t> m_Open;
};

// What the box functions share during one build. The description and both sample lists are held by
// reference and must outlive it. Track IDs count from 1 in the order the tracks are added; 0 means
// that the movie has no such track.
struct SMovieContext
{
    const SMP4MovieDescription& m_Description;
    const std::vector<SMP4Sample>& m_Video;
    const std::vector<SMP4Sample>& m_Audio;
    uint64_t m_ullMoviePosition;
    uint64_t m_ullDurationMs;
    uint32_t m_uiVideoTrackID = 0;
    uint32_t m_uiAudioTrackID = 0;
    uint32_t m_uiTrackCount = 0;

    const std::vector<SMP4Sample>& Samples(uint32_t uiTrack) const { return uiTrack == TRACK_VIDEO ? m_Video : m_Audio; }
    uint32_t TrackID(uint32_t uiTrack) const { return uiTrack == TRACK_VIDEO ? m_uiVideoTrackID : m_uiAudioTrackID; }
};

// Times and a duration, 32-bit in version 0 and 64-bit in version 1.
void WriteTimes(CBoxBuffer& box, bool bVersion1, uint64_t ullCreation)
{
    if (bVersion1)
    {
        box.U64(ullCreation);
        box.U64(ullCreation);
    }
    else
    {
        box.U32(static_cast<uint32_t>(ullCreation));
        box.U32(static_cast<uint32_t>(ullCreation));
    }
}

void WriteMatrix(CBoxBuffer& box)
{
    for (uint32_t uiValue : MATRIX)
        box.U32(uiValue);
}

// The number of 7-bit groups a descriptor length takes.
uint32_t LengthGroups(uint32_t uiLength)
{
    uint32_t uiGroups = 1;
    while (uiLength >>= 7)
        ++uiGroups;
    return uiGroups;
}

// Writes the length seven bits at a time, highest group first, with the top bit set on every byte
// but the last. A length of 300 takes two groups: 300 >> 7 is 2, written as 0x82, then 300 & 0x7F
// is 44, written as 0x2C.
void WriteDescriptorLength(CBoxBuffer& box, uint32_t uiLength)
{
    const uint32_t uiGroups = LengthGroups(uiLength);
    for (uint32_t i = uiGroups; i-- > 0;)
        box.U8(((uiLength >> (7 * i)) & 0x7F) | (i ? 0x80 : 0));
}

// The movie's timescale is 1000, so the duration is in milliseconds. The version decides the width
// of the times and the duration together; mixing widths would shift every later field.
void WriteMovieHeader(CBoxBuffer& box, SMovieContext& movie)
{
    TRACE_FRAME("MP4FFW::WMVHD");
    const bool bVersion1 = movie.m_ullDurationMs >= VERSION_1_THRESHOLD;
    box.Begin("mvhd");
    box.U8(bVersion1 ? 1 : 0);
    box.U24(0);
    WriteTimes(box, bVersion1, movie.m_Description.m_ullCreationTime);
    box.U32(1000);
    if (bVersion1)
        box.U64(movie.m_ullDurationMs);
    else
        box.U32(static_cast<uint32_t>(movie.m_ullDurationMs));
    box.U32(0x00010000);
    box.U16(0x0100);
    box.U16(0);
    box.U32(0);
    box.U32(0);
    WriteMatrix(box);
    box.Zeros(24);
    // The next free track ID: those in use run from 1 to the track count, so with video and audio
    // this is 3.
    box.U32(movie.m_uiTrackCount + 1);
    box.End();
}

void WriteTrackHeader(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WTKHD");
    const bool bVersion1 = movie.m_ullDurationMs >= VERSION_1_THRESHOLD;
    box.Begin("tkhd");
    box.U8(bVersion1 ? 1 : 0);
    box.U24(0x00000F);
    WriteTimes(box, bVersion1, movie.m_Description.m_ullCreationTime);
    box.U32(movie.TrackID(uiTrack));
    box.U32(0);
    if (bVersion1)
        box.U64(movie.m_ullDurationMs);
    else
        box.U32(static_cast<uint32_t>(movie.m_ullDurationMs));
    box.Zeros(12);
    box.U16(uiTrack == TRACK_AUDIO ? 0x0100 : 0);
    box.U16(0);
    WriteMatrix(box);
    uint32_t uiWidth = 0;
    uint32_t uiHeight = 0;
    if (uiTrack == TRACK_VIDEO)
        AdjustMP4TrackDimensions(movie.m_Description.m_iWidth, movie.m_Description.m_iHeight, &uiWidth, &uiHeight);
    box.U32(uiWidth << 16);
    box.U32(uiHeight << 16);
    box.End();
}

// The track's timescale: microseconds for video, the sample rate for audio
// (microseconds when the rate is unknown).
uint32_t TrackTimescale(const SMovieContext& movie, uint32_t uiTrack)
{
    // WriteMediaHeader and SampleDeltas make the same test on the sample rate, because durations
    // counted in samples are only right with this timescale. The three must change together.
    if (uiTrack == TRACK_AUDIO && movie.m_Description.m_iAudioSampleRate > 0)
        return static_cast<uint32_t>(movie.m_Description.m_iAudioSampleRate);
    return 1000000;
}

void WriteMediaHeader(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WMDHD");
    const uint32_t uiTimescale = TrackTimescale(movie, uiTrack);
    uint64_t ullDuration = movie.m_Description.m_ullDuration;
    // Converts microseconds to samples: at 8000 Hz a sample lasts 125 microseconds, so 2000000
    // becomes 16000.
    if (uiTrack == TRACK_AUDIO && movie.m_Description.m_iAudioSampleRate > 0)
        ullDuration = static_cast<uint64_t>(static_cast<double>(ullDuration) /
                                            (1000000.0 / movie.m_Description.m_iAudioSampleRate));
    const bool bVersion1 = ullDuration >= VERSION_1_THRESHOLD;
    box.Begin("mdhd");
    box.U8(bVersion1 ? 1 : 0);
    box.U24(0);
    WriteTimes(box, bVersion1, movie.m_Description.m_ullCreationTime);
    box.U32(uiTimescale);
    if (bVersion1)
        box.U64(ullDuration);
    else
        box.U32(static_cast<uint32_t>(ullDuration));
    box.U16(0x55C4);
    box.U16(0);
    box.End();
}

void WriteHandler(CBoxBuffer& box, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WHDLR");
    box.Begin("hdlr");
    box.U32(0);
    box.Bytes("mhlr", 4);
    box.Bytes(uiTrack == TRACK_VIDEO ? "vide" : "soun", 4);
    box.Zeros(12);
    const char* szName = uiTrack == TRACK_VIDEO ? "VideoHandler" : "SoundHandler";
    box.Bytes(szName, std::strlen(szName) + 1);
    box.End();
}

// Each descriptor carries its length ahead of its contents, so the lengths are worked out from the
// inside out before anything is written. With a 2-byte audio configuration the innermost part
// takes 1 + 1 + 2 = 4 bytes, the middle length is 13 + 4 = 17 and the outer one 17 + 1 + 7 = 25. A
// field added below must be added to these sums.
void WriteElementaryStreamDescriptor(CBoxBuffer& box, SMovieContext& movie)
{
    TRACE_FRAME("MP4FFW::WESDS");
    const std::vector<uint8_t>& header = movie.m_Description.m_AudioHeader;
    const uint32_t uiA = static_cast<uint32_t>(header.size());
    const uint32_t uiS5 = uiA > 0 ? 1 + LengthGroups(uiA) + uiA : 0;
    const uint32_t uiL4 = 13 + uiS5;
    const uint32_t uiL3 = uiL4 + LengthGroups(uiL4) + 7;
    const uint32_t uiBitRate = static_cast<uint32_t>(movie.m_Description.m_iAudioBitRate);
    box.Begin("esds");
    box.U32(0);
    box.U8(0x03);
    WriteDescriptorLength(box, uiL3);
    box.U16(movie.m_uiAudioTrackID);
    box.U8(0);
    box.U8(0x04);
    WriteDescriptorLength(box, uiL4);
    box.U8(0x40);
    box.U8(0x15);
    box.U24((uiBitRate / 8) & 0xFFFFFF);
    box.U32(uiBitRate);
    box.U32(0);
    if (uiA > 0)
    {
        box.U8(0x05);
        WriteDescriptorLength(box, uiA);
        box.Bytes(header.data(), uiA);
    }
    box.U8(0x06);
    box.U8(0x01);
    box.U8(0x02);
    box.End();
}

// Any codec other than H.264 and HEVC is labelled "mp4v" and gets no configuration box. For those
// two the configuration record goes in unchanged; the samples are stored without parameter sets,
// so this is where a player finds them.
void WriteVideoDescription(CBoxBuffer& box, SMovieContext& movie)
{
    TRACE_FRAME("MP4FFW::WVD");
    const SMP4MovieDescription& description = movie.m_Description;
    const char* szType = description.m_iVideoCodec == caH264   ? "avc1"
                         : description.m_iVideoCodec == caHEVC ? "hvc1"
                                                               : "mp4v";
    box.Begin(szType);
    box.Zeros(6);
    box.U16(1);
    box.U16(0);
    box.U16(0);
    box.Zeros(12);
    box.U16(static_cast<uint32_t>(description.m_iWidth) & 0xFFFF);
    box.U16(static_cast<uint32_t>(description.m_iHeight) & 0xFFFF);
    box.U32(0x00480000);
    box.U32(0x00480000);
    box.U32(0);
    box.U16(1);
    box.Zeros(32);
    box.U16(0x0018);
    box.U16(0xFFFF);
    if (description.m_iVideoCodec == caH264 || description.m_iVideoCodec == caHEVC)
    {
        box.Begin(description.m_iVideoCodec == caH264 ? "avcC" : "hvcC");
        box.Bytes(description.m_VideoHeader.data(), description.m_VideoHeader.size());
        box.End();
    }
    box.End();
}

void WriteAudioDescription(CBoxBuffer& box, SMovieContext& movie)
{
    TRACE_FRAME("MP4FFW::WAD");
    box.Begin("mp4a");
    box.Zeros(6);
    box.U16(1);
    box.U16(0);
    box.U16(0);
    box.U32(0);
    box.U16(2);
    box.U16(16);
    box.U16(0);
    box.U16(0);
    box.U16(static_cast<uint32_t>(movie.m_Description.m_iAudioSampleRate) & 0xFFFF);
    box.U16(0);
    WriteElementaryStreamDescriptor(box, movie);
    box.End();
}

// One entry per track, which is why WriteSampleToChunk can name description 1 for every sample.
void WriteSampleDescription(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WSTSD");
    box.Begin("stsd");
    box.U32(0);
    box.U32(1);
    if (uiTrack == TRACK_VIDEO)
        WriteVideoDescription(box, movie);
    else
        WriteAudioDescription(box, movie);
    box.End();
}

// Each sample's duration in the track's timescale. AAC frames are 1024
// samples whatever their time stamps say; other deltas come from the time
// stamps, a step back counting 0. The last sample lasts one frame (or as
// long as the one before it when the frame duration is unknown), so the
// table covers every sample.
std::vector<uint32_t> SampleDeltas(const SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::SD");
    const std::vector<SMP4Sample>& samples = movie.Samples(uiTrack);
    std::vector<uint32_t> deltas(samples.size(), 0);
    if (samples.empty())
        return deltas;
    if (uiTrack == TRACK_AUDIO && movie.m_Description.m_iAudioSampleRate > 0)
    {
        deltas.assign(samples.size(), AAC_SAMPLES_PER_FRAME);
        return deltas;
    }
    // Each delta is the distance to the next sample: times 0, 40000, 40000 and 80000 give 40000, 0
    // and 40000 for the first three. The times are unsigned, so they are compared before
    // subtracting, and a gap too long for 32 bits is held at the largest value.
    for (size_t i = 0; i + 1 < samples.size(); ++i)
    {
        const uint64_t ullDelta =
            samples[i + 1].m_ullTime > samples[i].m_ullTime ? samples[i + 1].m_ullTime - samples[i].m_ullTime : 0;
        deltas[i] = ullDelta > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ullDelta);
    }
    uint32_t uiLast = 0;
    if (uiTrack == TRACK_VIDEO && movie.m_Description.m_iVideoFrameDuration > 0)
        uiLast = static_cast<uint32_t>(movie.m_Description.m_iVideoFrameDuration);
    else if (samples.size() >= 2)
        uiLast = deltas[samples.size() - 2];
    deltas.back() = uiLast;
    return deltas;
}

// Runs of equal deltas become one entry: 40000, 40000, 33000 give (2, 40000) and (1, 33000). Audio
// with a known sample rate therefore shrinks to a single entry however long the recording is.
void WriteTimeToSample(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WSTTS");
    const std::vector<uint32_t> deltas = SampleDeltas(movie, uiTrack);
    std::vector<std::pair<uint32_t, uint32_t>> entries; // count, delta
    for (uint32_t uiDelta : deltas)
    {
        if (!entries.empty() && entries.back().second == uiDelta)
            ++entries.back().first;
        else
            entries.emplace_back(1, uiDelta);
    }
    box.Begin("stts");
    box.U32(0);
    box.U32(static_cast<uint32_t>(entries.size()));
    box.Reserve(entries.size() * 8);
    for (const auto& entry : entries)
    {
        box.U32(entry.first);
        box.U32(entry.second);
    }
    box.End();
}

// Lists the key frames by sample number, which counts from 1: key frames at indexes 0 and 50 are
// written as 1 and 51. The count comes before the list, so the samples are walked twice.
void WriteSyncSamples(CBoxBuffer& box, SMovieContext& movie)
{
    TRACE_FRAME("MP4FFW::WSTSS");
    const std::vector<SMP4Sample>& samples = movie.m_Video;
    uint32_t uiCount = 0;
    for (const SMP4Sample& sample : samples)
        uiCount += sample.m_bKeyFrame ? 1 : 0;
    box.Begin("stss");
    box.U32(0);
    box.U32(uiCount);
    box.Reserve(size_t(uiCount) * 4);
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].m_bKeyFrame)
            box.U32(static_cast<uint32_t>(i + 1));
    box.End();
}

// Run-length table of how much later than its decoding time each picture is shown. Offsets 0,
// 80000, 80000, 0 make (1, 0), (2, 80000), (1, 0). The first loop counts the runs for the field
// ahead of them, and the last one must split them by the same rule.
void WriteCompositionOffsets(CBoxBuffer& box, SMovieContext& movie)
{
    TRACE_FRAME("MP4FFW::WCTTS");
    const std::vector<SMP4Sample>& samples = movie.m_Video;
    box.Begin("ctts");
    box.U32(0);
    // Pictures shown in the order decoded: one entry of offset 0.
    uint32_t uiEntries = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        if (i == 0 || samples[i].m_uiCompositionOffset != samples[i - 1].m_uiCompositionOffset)
            ++uiEntries;
    if (uiEntries <= 1)
    {
        box.U32(1);
        box.U32(static_cast<uint32_t>(samples.size()));
        box.U32(samples.empty() ? 0 : samples[0].m_uiCompositionOffset);
        box.End();
        return;
    }
    box.U32(uiEntries);
    box.Reserve(size_t(uiEntries) * 8);
    for (size_t i = 0; i < samples.size();)
    {
        size_t uiRun = i + 1;
        while (uiRun < samples.size() && samples[uiRun].m_uiCompositionOffset == samples[i].m_uiCompositionOffset)
            ++uiRun;
        box.U32(static_cast<uint32_t>(uiRun - i));
        box.U32(samples[i].m_uiCompositionOffset);
        i = uiRun;
    }
    box.End();
}

// Puts every sample in a chunk of its own: from chunk 1 on, one sample per chunk. Audio and video
// lie mixed in the media data, and this way WriteChunkOffsets can simply give each sample's
// position.
void WriteSampleToChunk(CBoxBuffer& box)
{
    TRACE_FRAME("MP4FFW::WSTSC");
    box.Begin("stsc");
    box.U32(0);
    box.U32(1);
    box.U32(1);
    box.U32(1);
    box.U32(1);
    box.End();
}

void WriteSampleSizes(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WSTSZ");
    const std::vector<SMP4Sample>& samples = movie.Samples(uiTrack);
    box.Begin("stsz");
    box.U32(0);
    box.U32(0);
    box.U32(static_cast<uint32_t>(samples.size()));
    box.Reserve(samples.size() * 4);
    for (const SMP4Sample& sample : samples)
        box.U32(sample.m_uiSize);
    box.End();
}

// The samples lie before the movie box, since AddSample drops units reaching past the data end, so
// this box's own position bounds every offset. Box type and entry width hang on the one flag and
// must agree, or a reader would take the table apart wrongly.
void WriteChunkOffsets(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WSTCO");
    const std::vector<SMP4Sample>& samples = movie.Samples(uiTrack);
    // Offsets beyond 32 bits exist only when the box itself begins past
    // 4 GiB.
    const bool bWide = movie.m_ullMoviePosition + box.Offset() > 4294967296ull;
    box.Begin(bWide ? "co64" : "stco");
    box.U32(0);
    box.U32(static_cast<uint32_t>(samples.size()));
    box.Reserve(samples.size() * (bWide ? 8 : 4));
    for (const SMP4Sample& sample : samples)
    {
        if (bWide)
            box.U64(sample.m_ullPosition);
        else
            box.U32(static_cast<uint32_t>(sample.m_ullPosition));
    }
    box.End();
}

// The tables match up by sample number, so all of them must come from the same list in the same
// order. A track without a key frame table, as audio is here, counts as having only key frames.
void WriteSampleTable(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WSTBL");
    box.Begin("stbl");
    WriteSampleDescription(box, movie, uiTrack);
    WriteTimeToSample(box, movie, uiTrack);
    if (uiTrack == TRACK_VIDEO)
    {
        WriteSyncSamples(box, movie);
        WriteCompositionOffsets(box, movie);
    }
    WriteSampleToChunk(box);
    WriteSampleSizes(box, movie, uiTrack);
    WriteChunkOffsets(box, movie, uiTrack);
    box.End();
}

void WriteMediaInformation(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WMINF");
    box.Begin("minf");
    if (uiTrack == TRACK_VIDEO)
    {
        box.Begin("vmhd");
        box.U32(1);
        box.Zeros(8);
        box.End();
    }
    else
    {
        box.Begin("smhd");
        box.U32(0);
        box.U16(0);
        box.U16(0);
        box.End();
    }
    // Says that the media is in this same file: one reference, whose flag of 1 means
    // self-contained. It is written by hand with its size of 12, which is 4 bytes each for size,
    // type and flags.
    box.Begin("dinf");
    box.Begin("dref");
    box.U32(0);
    box.U32(1);
    box.U32(12);
    box.Bytes("url ", 4);
    box.U32(1);
    box.End();
    box.End();
    WriteSampleTable(box, movie, uiTrack);
    box.End();
}

void WriteMedia(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WMDIA");
    box.Begin("mdia");
    WriteMediaHeader(box, movie, uiTrack);
    WriteHandler(box, uiTrack);
    WriteMediaInformation(box, movie, uiTrack);
    box.End();
}

void WriteTrack(CBoxBuffer& box, SMovieContext& movie, uint32_t uiTrack)
{
    TRACE_FRAME("MP4FFW::WTRAK");
    box.Begin("trak");
    WriteTrackHeader(box, movie, uiTrack);
    WriteMedia(box, movie, uiTrack);
    box.End();
}
} // namespace

// Doubles the shorter side while one side is more than twice the other. 704 x 240 becomes 704 x
// 480; 1920 x 480 has a ratio of 4 and becomes 1920 x 960, where the ratio is exactly 2 and the
// loop stops. A side is doubled only below 0x8000, so to 65534 at most.
void AdjustMP4TrackDimensions(int32_t iWidth, int32_t iHeight, uint32_t* puiWidth, uint32_t* puiHeight)
{
    TRACE_FRAME("MP4FFW::ATD");
    // Without both sides there is no ratio, and a height of 0 would be a division by zero.
    if (iWidth <= 0 || iHeight <= 0)
    {
        *puiWidth = iWidth > 0 ? static_cast<uint32_t>(iWidth) : 0;
        *puiHeight = iHeight > 0 ? static_cast<uint32_t>(iHeight) : 0;
        return;
    }
    // The fields are 16.16: a side stays below 65536.
    uint64_t ullWidth = static_cast<uint64_t>(iWidth);
    uint64_t ullHeight = static_cast<uint64_t>(iHeight);
    double dRatio = static_cast<double>(ullWidth) / static_cast<double>(ullHeight);
    while (dRatio > 2.0 && ullHeight < 0x8000)
    {
        ullHeight *= 2;
        dRatio /= 2;
    }
    while (dRatio < 0.5 && ullWidth < 0x8000)
    {
        ullWidth *= 2;
        dRatio *= 2;
    }
    *puiWidth = static_cast<uint32_t>(ullWidth & 0xFFFF);
    *puiHeight = static_cast<uint32_t>(ullHeight & 0xFFFF);
}

// The box is 24 bytes, or 28 with the extra brand of H.264: 8 for the header and 4 for each field.
// FindMediaData accepts just these two sizes, so a brand added here must be known there too or
// recovery rejects the file.
void BuildMP4FileTypeBox(bool bHasVideo, int32_t iVideoCodec, std::vector<uint8_t>& out)
{
    TRACE_FRAME("MP4FFW::BFTB");
    CBoxBuffer box(out);
    box.Begin("ftyp");
    box.Bytes(bHasVideo ? "m4v " : "m4a ", 4);
    box.U32(512);
    box.Bytes("isom", 4);
    box.Bytes("iso2", 4);
    if (bHasVideo && iVideoCodec == caH264)
        box.Bytes("avc1", 4);
    box.End();
}

// Appends a complete movie box to out. ullMoviePosition is where in the file the box will be
// written, which decides the width of the chunk offsets. With both tracks, video is track 1 and
// audio track 2; audio alone is track 1.
void BuildMP4MovieBox(const SMP4MovieDescription& description, const std::vector<SMP4Sample>& video,
                      const std::vector<SMP4Sample>& audio, uint64_t ullMoviePosition, std::vector<uint8_t>& out)
{
    TRACE_FRAME("MP4FFW::WMOOV");
    SMovieContext movie{description, video, audio, ullMoviePosition, description.m_ullDuration / 1000};
    if (description.m_bHasVideo)
        movie.m_uiVideoTrackID = ++movie.m_uiTrackCount;
    if (description.m_bHasAudio)
        movie.m_uiAudioTrackID = ++movie.m_uiTrackCount;
    CBoxBuffer box(out);
    box.Reserve(1024 + (video.size() + audio.size()) * 16);
    box.Begin("moov");
    WriteMovieHeader(box, movie);
    if (description.m_bHasVideo)
        WriteTrack(box, movie, TRACK_VIDEO);
    if (description.m_bHasAudio)
        WriteTrack(box, movie, TRACK_AUDIO);
    box.End();
}

// ---- The writer ----

namespace
{
// File times count from 1601 and MP4 times from 1904; this is the gap, taken by way of 1970.
constexpr uint64_t SECONDS_FROM_1601_TO_1904 = uint64_t(FILETIME_UNIX_EPOCH_SECONDS) - SECONDS_FROM_1904_TO_1970;
// Audio frames kept while the first key frame is awaited (seconds of
// audio at any AAC rate).
constexpr size_t MAX_HELD_AUDIO_FRAMES = 256;
// The movie box goes to the file in pieces of this size.
constexpr size_t MOVIE_WRITE_PIECE = 1 << 20;

// One index record as a sample of its track; the end record, other kinds
// and units not within the media data are left out. Key frames from flag
// bit 0.
void AddSample(const SMediaIndexRecord& record, uint64_t ullDataEnd, std::vector<SMP4Sample>& video,
               std::vector<SMP4Sample>& audio)
{
    if (record.m_iKind != MEDIA_CHANNEL_VIDEO && record.m_iKind != MEDIA_CHANNEL_AUDIO)
        return;
    // Compared by subtraction, because position plus size could wrap around. With the data ending
    // at 1000, a unit of 200 bytes at 900 is dropped, since only 100 remain.
    if (record.m_ullPosition > ullDataEnd || record.m_uiSize > ullDataEnd - record.m_ullPosition)
        return;
    SMP4Sample sample;
    sample.m_ullTime = record.m_ullTime;
    sample.m_ullPosition = record.m_ullPosition;
    sample.m_uiSize = record.m_uiSize;
    sample.m_bKeyFrame = (record.m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME) != 0;
    (record.m_iKind == MEDIA_CHANNEL_VIDEO ? video : audio).push_back(sample);
}

void SplitSamples(const std::vector<SMediaIndexRecord>& records, uint64_t ullDataEnd, std::vector<SMP4Sample>& video,
                  std::vector<SMP4Sample>& audio)
{
    TRACE_FRAME("MP4FFW::SS");
    for (const SMediaIndexRecord& record : records)
        AddSample(record, ullDataEnd, video, audio);
}

} // namespace

// Fills in how much later than its time stamp each picture is shown. One counter goes through all
// samples, and picture order in both codecs depends on earlier pictures, so the samples must come
// in decoding order with none left out. The callback takes absolute file positions. Other codecs
// keep the offsets they came with.
void AddMP4CompositionOffsets(int32_t iVideoCodec, const std::vector<uint8_t>& configuration,
                              const std::function<int32_t(uint64_t, uint8_t*, int32_t)>& read,
                              std::vector<SMP4Sample>& video)
{
    TRACE_FRAME("MP4FFW::AMCO");
    if (iVideoCodec != caH264 && iVideoCodec != caHEVC)
        return;
    CPictureOrderCounter counter(iVideoCodec);
    counter.TakeConfiguration(configuration.data(), static_cast<int32_t>(configuration.size()));
    std::vector<int64_t> times;
    std::vector<SPictureOrder> orders;
    times.reserve(video.size());
    orders.reserve(video.size());
    for (const SMP4Sample& sample : video)
    {
        times.push_back(static_cast<int64_t>(sample.m_ullTime));
        orders.push_back(ReadLengthPrefixedOrder(counter, sample.m_uiSize,
                                                 [&](uint64_t ullAt, uint8_t* pBuffer, int32_t iLength) {
                                                     return read(sample.m_ullPosition + ullAt, pBuffer, iLength);
                                                 }));
    }
    const std::vector<int64_t> offsets = BuildCompositionOffsets(times, orders);
    // The table holds unsigned 32-bit values, so a negative or larger offset becomes 0 and the
    // picture is shown at its decoding time.
    for (size_t i = 0; i < video.size(); ++i)
        video[i].m_uiCompositionOffset =
            offsets[i] > 0 && offsets[i] <= 0xFFFFFFFFll ? static_cast<uint32_t>(offsets[i]) : 0;
}

namespace
{
// The samples of a file's own index (version 2), read in one piece: an
// hour of recording is a quarter of a million records, and the close must
// stay quick.
void ReadIndexSamples(WideStringView wsvIndexPath, uint64_t ullDataEnd, std::vector<SMP4Sample>& video,
                      std::vector<SMP4Sample>& audio)
{
    TRACE_FRAME("MP4FFW::RIS");
    CMemBlockPtr block;
    const int64_t llSize = CFileAccess::ReadWholeFile(wsvIndexPath, block);
    const int32_t iRecordSize = SMediaIndexRecord::GetRecordSize(SMediaIndexRecord::CURRENT_VERSION);
    // An index too short for its header or of another version leaves both lists empty; the movie
    // box is then still written, with tables of no samples.
    if (llSize < SMediaIndexRecord::VERSION_HEADER_SIZE ||
        ReadUInt32LE(block.GetData()) != static_cast<uint32_t>(SMediaIndexRecord::CURRENT_VERSION))
        return;
    const uint8_t* pRecords = block.GetData() + SMediaIndexRecord::VERSION_HEADER_SIZE;
    const uint64_t ullCount = SMediaIndexRecord::GetRecordCount(SMediaIndexRecord::CURRENT_VERSION, uint64_t(llSize));
    size_t uiVideo = 0;
    // The last byte of a record is its kind, so video records can be counted without decoding. The
    // counts only size the vectors: the audio share takes in everything that is not video, the end
    // record too, and may be a little high.
    for (uint64_t i = 0; i < ullCount; ++i)
        uiVideo += pRecords[i * iRecordSize + iRecordSize - 1] == MEDIA_CHANNEL_VIDEO ? 1 : 0;
    video.reserve(uiVideo);
    audio.reserve(static_cast<size_t>(ullCount) - uiVideo);
    SMediaIndexRecord record;
    record.m_iVersion = SMediaIndexRecord::CURRENT_VERSION;
    for (uint64_t i = 0; i < ullCount; ++i)
        if (record.Decode(pRecords + i * iRecordSize, iRecordSize))
            AddSample(record, ullDataEnd, video, audio);
}

// The codec configuration record built from parameter sets, empty when they
// are not all there.
std::vector<uint8_t> BuildConfigurationFromParameterSets(SStreamCodecState& state, int32_t iCodec)
{
    TRACE_FRAME("MP4FFW::BCFPS");
    const bool bBuilt = iCodec == caH264   ? state.BuildAVCConfiguration()
                        : iCodec == caHEVC ? state.BuildHEVCConfiguration()
                                           : false;
    if (!bBuilt || !state.m_pConfigurationData || state.m_iConfigurationLength <= 0)
        return {};
    return std::vector<uint8_t>(state.m_pConfigurationData, state.m_pConfigurationData + state.m_iConfigurationLength);
}

// Frame duration of a frame rate, 0 when unknown.
int32_t VideoFrameDuration(int32_t iFrameRate)
{
    // In microseconds, rounded down: 25 gives 40000 and 30 gives 33333.
    return iFrameRate > 0 ? 1000000 / iFrameRate : 0;
}

int32_t AudioFrameDuration(int32_t iSampleRate)
{
    // The 1024 samples of one AAC frame in microseconds, rounded down: 48000 Hz gives 21333 and
    // 8000 Hz gives 128000.
    return iSampleRate > 0 ? static_cast<int32_t>(1024000000LL / iSampleRate) : 0;
}
} // namespace

CMP4FileFormatWriter::CMP4FileFormatWriter() = default;

CMP4FileFormatWriter::~CMP4FileFormatWriter() = default;

int CMP4FileFormatWriter::Write(const void* pData, int iLength)
{
    TRACE_FRAME("MP4FFW::W");
    SplitAndDelayPacket(pData, iLength);
    return iLength;
}

void CMP4FileFormatWriter::WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType,
                                            int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("MP4FFW::WMP");
    WriteDataPacket(pData, iLength, iChannelType, llTime, uiFlags);
}

void CMP4FileFormatWriter::ResetOwnFields()
{
    TRACE_FRAME("MP4FFW::ROF");
    m_BoxStack.clear();
    m_bStarted = false;
    m_bNeedCodecHeaders = true;
    m_bWaitingForKeyFrame = true;
    m_ullCreationTime = 0;
    m_llEndTime = 0;
    m_HeldAudio.clear();
}

// Starts a box directly in the file, its size left at 0 until PopAtom. The 8-byte "free" box in
// front is room for a larger header, without which the box could not end past 4 GiB. The stack
// gets the position of the box's own header, not of the placeholder.
bool CMP4FileFormatWriter::PushAtom(const char* szType, bool bWithPlaceholder)
{
    TRACE_FRAME("MP4FFW::PuA");
    uint8_t abyHeader[8];
    if (bWithPlaceholder)
    {
        WriteUInt32BE(8, abyHeader);
        std::memcpy(abyHeader + 4, "free", 4);
        if (WriteMediaFile(abyHeader, 8) < 8)
            return false;
    }
    const uint64_t ullStart = GetPosition();
    WriteUInt32BE(0, abyHeader);
    std::memcpy(abyHeader + 4, szType, 4);
    if (WriteMediaFile(abyHeader, 8) < 8)
        return false;
    m_BoxStack.push_back(ullStart);
    return true;
}

bool CMP4FileFormatWriter::PopAtom()
{
    TRACE_FRAME("MP4FFW::PoA");
    if (m_BoxStack.empty())
        return false;
    const uint64_t ullEnd = GetPosition();
    const uint64_t ullStart = m_BoxStack.back();
    m_BoxStack.pop_back();
    const uint64_t ullSize = ullEnd - ullStart;
    if (ullSize <= 0xFFFFFFFFull)
    {
        uint8_t abySize[4];
        WriteUInt32BE(static_cast<uint32_t>(ullSize), abySize);
        if (!Seek(ullStart))
            return false;
        WriteMediaFile(abySize, 4);
        return Seek(ullEnd);
    }
    // Past 4 GiB: the "free" box before the header and the header become
    // one 16-byte header with a 64-bit size.
    if (ullStart < 8)
        return false;
    // Behind a 24-byte "ftyp", "free" is at 24, "mdat" at 32 and the data at 40. The new header
    // covers 24 to 39, so the data stays at 40 and the positions in the index remain right. The
    // type is read back because only the position was kept, and the box now begins 8 bytes
    // earlier, hence size plus 8.
    uint8_t abyHeader[16];
    if (!Seek(ullStart + 4) || ReadMediaFile(abyHeader + 4, 4) != 4)
    {
        Seek(ullEnd);
        return false;
    }
    WriteUInt32BE(1, abyHeader);
    WriteUInt64BE(ullSize + 8, abyHeader + 8);
    if (!Seek(ullStart - 8))
        return false;
    WriteMediaFile(abyHeader, 16);
    return Seek(ullEnd);
}

// The media box opened here stays open for the whole recording and is ended in Close.
// FindMediaData looks for exactly this sequence of boxes, so a change here needs one there.
bool CMP4FileFormatWriter::WriteFileHeader()
{
    TRACE_FRAME("MP4FFW::WFH");
    std::vector<uint8_t> fileType;
    BuildMP4FileTypeBox(m_bHasVideo, m_VideoParameters.CompressionAlgorithm, fileType);
    if (WriteMediaFile(fileType.data(), static_cast<int32_t>(fileType.size())) !=
        static_cast<int32_t>(fileType.size()))
        return false;
    return PushAtom("mdat", true);
}

// Turns one packet into one sample: video is rewritten to length-prefixed units, audio loses its
// ADTS header, then the index record and the bytes are written. Where there is video, nothing is
// stored before its first key frame, so the file begins with a picture that does not depend on
// earlier ones.
void CMP4FileFormatWriter::WriteDataPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType,
                                           int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("MP4FFW::WDP");
    if (!IsOpen() || !pData || iLength <= 0)
        return;
    if (m_bNeedCodecHeaders)
        m_bNeedCodecHeaders = !VerifyMP4HeadersAvailable();
    const uint8_t* pSample = pData;
    int64_t llSampleSize = 0;
    bool bKeyFrame = false;
    int64_t llFrameDuration = 0;
    if (iChannelType == MEDIA_CHANNEL_VIDEO)
    {
        SVideoAccessUnit unit;
        ParseVideoUnit(pData, iLength, unit);
        bKeyFrame = unit.m_bKeyFrame || (uiFlags & WRITER_FLAG_KEY_FRAME) != 0;
        // Parameter sets go to the sample description, not the samples.
        llSampleSize = unit.GetLengthPrefixedSize(false);
        // The upper limit is that of the signed 32-bit length WriteMediaFile is given.
        if (llSampleSize <= 0 || llSampleSize > 0x7FFFFFFF)
            return;
        if (m_bWaitingForKeyFrame)
        {
            if (!bKeyFrame)
                return;
            m_bWaitingForKeyFrame = false;
        }
        AdoptSeenConfiguration(iChannelType, pData, iLength);
        m_Sample.resize(static_cast<size_t>(llSampleSize));
        unit.CopyLengthPrefixed(m_Sample.data(), false);
        pSample = m_Sample.data();
        llFrameDuration = m_iVideoFrameDuration;
    }
    else if (iChannelType == MEDIA_CHANNEL_AUDIO)
    {
        // Sound arriving before the first key frame is copied and waits with its time and flags;
        // at the limit the oldest frame gives way. At 48000 Hz, 256 AAC frames are about 5.5
        // seconds.
        if (m_bWaitingForKeyFrame && m_bHasVideo)
        {
            if (m_HeldAudio.size() >= MAX_HELD_AUDIO_FRAMES)
                m_HeldAudio.pop_front();
            m_HeldAudio.push_back({llTime, uiFlags, std::vector<uint8_t>(pData, pData + iLength)});
            return;
        }
        // AdoptSeenConfiguration gets the packet with its header, since the configuration is made
        // from that header. A packet that is nothing but a header is dropped.
        const int32_t iHeader = GetADTSHeaderLength(pData, iLength);
        if (iHeader > 0)
            AdoptSeenConfiguration(iChannelType, pData, iLength);
        pSample = pData + iHeader;
        llSampleSize = iLength - iHeader;
        if (llSampleSize <= 0)
            return;
        bKeyFrame = (uiFlags & WRITER_FLAG_KEY_FRAME) != 0;
        llFrameDuration = m_iAudioFrameDuration;
    }
    else
        return;
    // The first unit actually stored sets the start of the file's time line; packets dropped above
    // have no part in it.
    if (!m_bStarted)
    {
        m_llStartTime = llTime;
        m_ullCreationTime =
            GetSystemTimeFileTime() / FILETIME_UNITS_PER_SECOND - SECONDS_FROM_1601_TO_1904;
        m_bStarted = true;
    }
    // A unit older than the file's first one counts from the start: index
    // times are never negative.
    if (llTime < m_llStartTime)
        llTime = m_llStartTime;
    // The tracks overlap, so the latest end counts: video at 1000000 lasting 40000 ends at
    // 1040000, and audio at 1010000 lasting 21333 does not pull that back to 1031333.
    m_llEndTime = std::max(m_llEndTime, llTime + llFrameDuration);
    // Parameter sets are not in the samples: only the key flag goes on.
    const uint32_t uiRecordFlags = bKeyFrame ? WRITER_FLAG_KEY_FRAME : 0;
    // The record goes out ahead of the bytes, so after a crash the index can name a unit that is
    // not whole in the file; RecoverMP4File therefore tests each record against the file size.
    WriteIndexRecord(iChannelType, uiRecordFlags, 0, llTime, static_cast<uint32_t>(llSampleSize));
    WriteMediaFile(pSample, static_cast<int32_t>(llSampleSize));
    m_llLastWrittenTime = llTime;
    ++m_iPacketsWritten;
    // The first stored picture lets the waiting sound through in its order of arrival; frames
    // older than that picture are dropped. The queue is moved to a local one first, so the member
    // is already empty while WriteDataPacket calls itself. Those calls do not hold the frames
    // again, because the wait for a key frame has ended.
    if (iChannelType == MEDIA_CHANNEL_VIDEO && !m_HeldAudio.empty())
    {
        std::deque<SHeldAudio> held;
        held.swap(m_HeldAudio);
        for (const SHeldAudio& frame : held)
            if (frame.m_llTime >= llTime)
                WriteDataPacket(frame.m_Frame.data(), static_cast<int32_t>(frame.m_Frame.size()), MEDIA_CHANNEL_AUDIO,
                                frame.m_llTime, frame.m_uiFlags);
    }
}

// Takes the decoder configuration from the stream when none is held yet; the first one found stays
// for the whole file. It is journalled because a recovery works from the journal entry and the
// index, not from packets, and still has to fill the sample description.
void CMP4FileFormatWriter::AdoptSeenConfiguration(int32_t iChannelType, const uint8_t* pData, int32_t iLength)
{
    TRACE_FRAME("MP4FFW::ASC");
    if (iChannelType == MEDIA_CHANNEL_VIDEO)
    {
        if (!m_VideoCodecHeader.empty())
            return;
        m_VideoCodecHeader =
            BuildConfigurationFromParameterSets(GetSeenVideoParameterSets(), m_VideoParameters.CompressionAlgorithm);
        m_iVideoHeaderSize = static_cast<int32_t>(m_VideoCodecHeader.size());
    }
    else
    {
        if (!m_AudioCodecHeader.empty() || m_AudioParameters.CompressionAlgorithm != caAAC)
            return;
        SMediaPacketInfo info;
        info.m_pPayload = pData;
        info.m_iPayloadLength = iLength;
        SStreamCodecState seen;
        seen.m_iCodec = caAAC;
        const uint8_t* pConfiguration = nullptr;
        int32_t iConfiguration = 0;
        if (!seen.ExtractAACHeader(info) || !seen.GetConfiguration(&pConfiguration, &iConfiguration))
            return;
        m_AudioCodecHeader.assign(pConfiguration, pConfiguration + iConfiguration);
        m_iAudioHeaderSize = iConfiguration;
    }
    if (!m_AudioCodecHeader.empty() || !m_VideoCodecHeader.empty())
        JournalCodecConfiguration();
}

// A header already held is preferred; the parameter sets seen in the stream are the fallback.
void CMP4FileFormatWriter::GetVideoConfiguration(std::vector<uint8_t>& header)
{
    TRACE_FRAME("MP4FFW::GVC");
    header = GetVideoCodecHeader();
    if (header.empty())
        header = BuildConfigurationFromParameterSets(GetSeenVideoParameterSets(), m_VideoParameters.CompressionAlgorithm);
}

// Relies on what Close did before: the index file is complete and the file position is at the end
// of the media data. That position is both the limit for valid samples and the place of the movie
// box.
bool CMP4FileFormatWriter::WriteMovieBox()
{
    TRACE_FRAME("MP4FFW::WMB");
    const uint64_t ullDataEnd = GetPosition();
    // The index was just closed with its end record; it is this file's own.
    std::vector<SMP4Sample> video;
    std::vector<SMP4Sample> audio;
    ReadIndexSamples(m_wsIndexPath, ullDataEnd, video, audio);

    SMP4MovieDescription description;
    description.m_bHasVideo = m_bHasVideo;
    description.m_bHasAudio = m_bHasAudio;
    description.m_iVideoCodec = m_VideoParameters.CompressionAlgorithm;
    description.m_iWidth = m_VideoParameters.Width;
    description.m_iHeight = m_VideoParameters.Height;
    description.m_iVideoFrameDuration = m_iVideoFrameDuration;
    description.m_iAudioSampleRate = m_AudioParameters.SampleRate;
    description.m_iAudioBitRate = m_AudioParameters.Bitrate;
    if (m_bHasVideo)
        GetVideoConfiguration(description.m_VideoHeader);
    description.m_AudioHeader = GetAudioCodecHeader();
    description.m_ullCreationTime = m_ullCreationTime;
    // Zero when nothing was stored, as the start and end times then mean nothing.
    description.m_ullDuration = m_bStarted && m_llEndTime > m_llStartTime ? uint64_t(m_llEndTime - m_llStartTime) : 0;

    // The samples' first bytes read back for their pictures' order; the
    // movie box then goes on after the media data.
    AddMP4CompositionOffsets(description.m_iVideoCodec, description.m_VideoHeader,
                             [this](uint64_t ullAt, uint8_t* pBuffer, int32_t iLength) {
                                 return Seek(ullAt) ? ReadMediaFile(pBuffer, iLength) : 0;
                             },
                             video);
    // The reads moved the file position; without going back, the movie box would overwrite
    // samples. With no video nothing was read and the position still stands.
    if (!video.empty() && !Seek(ullDataEnd))
        return false;
    std::vector<uint8_t> movie;
    BuildMP4MovieBox(description, video, audio, ullDataEnd, movie);
    for (size_t uiAt = 0; uiAt < movie.size(); uiAt += MOVIE_WRITE_PIECE)
    {
        const int32_t iPiece = static_cast<int32_t>(std::min(MOVIE_WRITE_PIECE, movie.size() - uiAt));
        if (WriteMediaFile(movie.data() + uiAt, iPiece) != iPiece)
            return false;
    }
    return true;
}

// The order matters: delayed packets still need the open media box and index, the index must be
// closed before WriteMovieBox reads it, and PopAtom must fix the size before the movie box
// follows. The fields are reset last, since the movie box uses the start, end and creation times.
void CMP4FileFormatWriter::Close()
{
    TRACE_FRAME("MP4FFW::Cl");
    if (IsOpen())
    {
        FlushDelayedPackets();
        CloseIndexFile();
        // After a failed write the set is left to the recovery, which keeps
        // only the units whose bytes reached the file.
        if (m_iWriteErrors == 0 && PopAtom())
            WriteMovieBox();
    }
    CFileFormatStreamWriter::Close();
    ResetOwnFields();
}

// ---- Recovery ----

namespace
{
// Where the media data of a file this writer began starts: after "ftyp"
// (24 or 28 bytes), either the "free" placeholder and an 8-byte "mdat"
// header or, once the box passed 4 GiB, a 16-byte "mdat" header in their
// place. Also the position of the header to patch. False for anything else.
bool FindMediaData(CRecoveryMediaFile& file, uint64_t* pullHeader, uint64_t* pullData)
{
    TRACE_FRAME("MP4FFW::FMD");
    uint8_t aby[16];
    if (file.ReadAt(0, aby, 8) != 8 || std::memcmp(aby + 4, "ftyp", 4) != 0)
        return false;
    const uint32_t uiFileType = ReadUInt32BE(aby);
    if (uiFileType != 24 && uiFileType != 28)
        return false;
    if (file.ReadAt(uiFileType, aby, 16) != 16)
        return false;
    // For a 24-byte file type box this gives the header at 32 and the data at 40; the large form
    // below gives 24 and again 40. The size in this "mdat" header is not tested, so a box never
    // ended and one already patched are both accepted.
    if (std::memcmp(aby + 4, "free", 4) == 0 && ReadUInt32BE(aby) == 8 && std::memcmp(aby + 12, "mdat", 4) == 0)
    {
        *pullHeader = uiFileType + 8;
        *pullData = uiFileType + 16;
        return true;
    }
    if (std::memcmp(aby + 4, "mdat", 4) == 0 && ReadUInt32BE(aby) == 1)
    {
        *pullHeader = uiFileType;
        *pullData = uiFileType + 16;
        return true;
    }
    return false;
}

// Seconds since 1904 of the media file's kept creation time; now when it
// cannot be read.
uint64_t RecoveredCreationTime(const SRecordingJournalEntry& entry)
{
    TRACE_FRAME("MP4FFW::RCT");
    std::string strPath;
    Utf16ToUtf8String(WideString(entry.m_wsBasePath) + entry.m_wsMediaExtension, strPath);
    SPlatformFileTimes times{};
    bool bOpened = false;
    int iError = 0;
    uint64_t ullFileTime = GetSystemTimeFileTime();
    if (PlatformGetFileTimes(strPath.c_str(), &times, &bOpened, &iError) && times.m_ullCreation > 0)
        ullFileTime = times.m_ullCreation;
    const uint64_t ullSeconds = ullFileTime / FILETIME_UNITS_PER_SECOND;
    // The times are unsigned, so one before 1904 is given as 0 instead of wrapping to a huge
    // value.
    return ullSeconds > SECONDS_FROM_1601_TO_1904 ? ullSeconds - SECONDS_FROM_1601_TO_1904 : 0;
}
} // namespace

// Keeps the usable records, cuts the file behind them, patches the "mdat" header and writes a new
// movie box. Whatever followed the last whole unit, such as part of an earlier movie box, goes
// with the cut. The output's end position and time are set only on success.
bool RecoverMP4File(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output)
{
    TRACE_FRAME("MP4FFW::Rec");
    if (!input.m_pEntry || !input.m_pMediaFile)
        return false;
    const SRecordingJournalEntry& entry = *input.m_pEntry;
    CRecoveryMediaFile& file = *input.m_pMediaFile;
    uint64_t ullHeader = 0;
    uint64_t ullData = 0;
    if (!FindMediaData(file, &ullHeader, &ullData))
        return false;
    const uint64_t ullFileSize = file.GetSize();

    // Units whose bytes lie inside the media data, in the order written.
    output.m_Records.clear();
    uint64_t ullDataEnd = ullData;
    int64_t llVideoFrame = VideoFrameDuration(entry.m_Video.FrameRate);
    int64_t llAudioFrame = AudioFrameDuration(entry.m_Audio.SampleRate);
    uint64_t ullEndTime = 0;
    for (const SMediaIndexRecord& record : input.m_Records)
    {
        if ((record.m_iKind != MEDIA_CHANNEL_VIDEO || entry.m_iVideoChannelIndex < 0) &&
            (record.m_iKind != MEDIA_CHANNEL_AUDIO || entry.m_iAudioChannelIndex < 0))
            continue;
        // Keeps units lying wholly between the data start and the end of the file, again by
        // subtraction against wrapping: in a file of 5000 bytes, a unit of 300 bytes at 4900 was
        // cut short and is dropped.
        if (record.m_ullPosition < ullData || record.m_ullPosition > ullFileSize ||
            record.m_uiSize > ullFileSize - record.m_ullPosition || record.m_uiSize == 0)
            continue;
        output.m_Records.push_back(record);
        ullDataEnd = std::max(ullDataEnd, record.m_ullPosition + record.m_uiSize);
        ullEndTime = record.m_ullTime + uint64_t(record.m_iKind == MEDIA_CHANNEL_VIDEO ? llVideoFrame : llAudioFrame);
    }

    // The media data box ends after the last whole unit; nothing follows.
    if (!file.Truncate(ullDataEnd))
        return false;
    const uint64_t ullBoxSize = ullDataEnd - ullHeader;
    uint8_t abyHeader[16];
    // Four bytes are enough while the size fits and the "free" box is still there. A file that
    // already has the 16-byte header keeps that form even when the cut brings it under 4 GiB.
    if (ullBoxSize <= 0xFFFFFFFFull && ullHeader == ullData - 8)
    {
        WriteUInt32BE(static_cast<uint32_t>(ullBoxSize), abyHeader);
        if (!file.WriteAt(ullHeader, abyHeader, 4))
            return false;
    }
    else
    {
        // The 16-byte form over the "free" box and the old header.
        const uint64_t ullLargeHeader = ullData - 16;
        // The data start less 16 suits both layouts: "free" begins there in one and the large
        // header in the other. With data at 40 that is 24, and the size counts from there.
        WriteUInt32BE(1, abyHeader);
        std::memcpy(abyHeader + 4, "mdat", 4);
        WriteUInt64BE(ullDataEnd - ullLargeHeader, abyHeader + 8);
        if (!file.WriteAt(ullLargeHeader, abyHeader, 16))
            return false;
    }

    SMP4MovieDescription description;
    description.m_bHasVideo = entry.m_iVideoChannelIndex >= 0;
    description.m_bHasAudio = entry.m_iAudioChannelIndex >= 0;
    description.m_iVideoCodec = entry.m_Video.CompressionAlgorithm;
    description.m_iWidth = entry.m_Video.Width;
    description.m_iHeight = entry.m_Video.Height;
    description.m_iVideoFrameDuration = static_cast<int32_t>(llVideoFrame);
    description.m_iAudioSampleRate = entry.m_Audio.SampleRate;
    description.m_iAudioBitRate = entry.m_Audio.Bitrate;
    description.m_VideoHeader = entry.m_VideoCodecHeader;
    description.m_AudioHeader = entry.m_AudioCodecHeader;
    description.m_ullCreationTime = RecoveredCreationTime(entry);
    // Index times count from the file's start, so the end time is also the duration.
    description.m_ullDuration = ullEndTime;

    std::vector<SMP4Sample> video;
    std::vector<SMP4Sample> audio;
    SplitSamples(output.m_Records, ullDataEnd, video, audio);
    AddMP4CompositionOffsets(description.m_iVideoCodec, description.m_VideoHeader,
                             [&file](uint64_t ullAt, uint8_t* pBuffer, int32_t iLength) {
                                 // Each read names its position, so unlike in WriteMovieBox there
                                 // is nothing to seek back to.
                                 return file.ReadAt(ullAt, pBuffer, iLength);
                             },
                             video);
    std::vector<uint8_t> movie;
    BuildMP4MovieBox(description, video, audio, ullDataEnd, movie);
    for (size_t uiAt = 0; uiAt < movie.size(); uiAt += MOVIE_WRITE_PIECE)
    {
        const int32_t iPiece = static_cast<int32_t>(std::min(MOVIE_WRITE_PIECE, movie.size() - uiAt));
        if (!file.WriteAt(ullDataEnd + uiAt, movie.data() + uiAt, iPiece))
            return false;
    }
    // The end of the media data, not of the file: the movie box lies behind it.
    output.m_ullEndPosition = ullDataEnd;
    output.m_ullEndTime = ullEndTime;
    return true;
}
