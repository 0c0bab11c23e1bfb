/*
 * Feeds media payloads to an SStreamCodecState and checks the decoder configuration record it
 * builds from them: from parameter sets for H.264 and HEVC, from the ADTS header for AAC. Feed
 * wraps a payload into a packet and reports what the extraction returned and marked, and Record
 * reads the result back. Some tests compare with bytes written by hand, others with the record
 * ffmpeg stores in an MP4 of the same stream. The state remembers earlier parameter sets, so
 * within a test the order of the payloads decides the outcome.
 */
#include "live/codec/StreamCodecState.h"
#include "live/codec/tests/MediaFixtures.h"

#include "documents/XMLDocument.h"
#include "foundation/Logging.h"
#include "messaging/context/BinaryPacketFields.h"
#include "records/CompressionAlgorithms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using media_fixtures::Bytes;

namespace
{
// Keeps the texts of the records it is given.
class CRecordsLogger : public IXMLLogger
{
public:
    // References are not counted: the logger lives on the test's stack and goes with it.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_STATUS; }
    void LogXML(int, const CXMLDocument* pRecord) override
    {
        // Turns the record into text during the call, so no pointer to it is kept.
        std::string sText;
        pRecord->SaveToUtf8Text(sText);
        m_Records.push_back(sText);
    }
    std::vector<std::string> m_Records;
};

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// The 4-byte start code. Tests that need the 3-byte form write it out.
const Bytes START = {0, 0, 0, 1};

// Feeds one payload; the packet record that the extraction may mark.
struct SFed
{
    // What ExtractHeader returned: true when this payload led to a new record, false when it
    // changed nothing.
    bool bBuilt = false;
    // The packet's flags after the call, to be compared with those it went in with.
    uint32_t uiPacketFlags = 0;
};

// The flags go into both the media info and the packet record, and a bit added to the latter is
// the extraction's mark. In uiFlags, 0x01 stands for the first fragment of a frame. The index
// defaults to 1 because 0 means a new start, which makes AAC read its header again.
SFed Feed(SStreamCodecState& state, const Bytes& payload, uint32_t uiFlags, uint32_t uiIndex = 1,
          IXMLLogger* pLogger = nullptr)
{
    SMediaPacketInfo info;
    info.m_iDeviceID = 1001;
    info.m_iChannelType = 1;
    info.m_uiSequence = uiIndex;
    info.m_uiFlags = uiFlags;
    info.m_pPayload = payload.data();
    info.m_iPayloadLength = static_cast<int32_t>(payload.size());
    SBinaryPacketFields packet;
    packet.m_uiFlags = uiFlags;
    SFed fed;
    fed.bBuilt = state.ExtractHeader(info, &packet, pLogger);
    fed.uiPacketFlags = packet.m_uiFlags;
    return fed;
}

// Copies the record out of the state. An empty result means that the state has none to give, so
// tests can compare with an empty list.
Bytes Record(const SStreamCodecState& state)
{
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (!state.GetConfiguration(&pData, &iLength))
        return {};
    return Bytes(pData, pData + iLength);
}

// Baseline SPS (profile 66): no sample format follows in the record.
const Bytes SPS_A = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84};
// Differs from SPS_A in its level byte, 0x28 against 0x1E, and in the bytes after it, so a change
// from one to the other must alter the record.
const Bytes SPS_B = {0x67, 0x42, 0xC0, 0x28, 0xDA, 0x01, 0xE0, 0x08, 0x9F, 0x96};
const Bytes PPS_A = {0x68, 0xCE, 0x3C, 0x80};
const Bytes PPS_B = {0x68, 0xCE, 0x06, 0xE2};
const Bytes SLICE = {0x65, 0x88, 0x84, 0x00, 0x33};

// Builds the expected avcC record: version 1, then profile, compatibility and level taken from SPS
// bytes 1 to 3. In 0xFF the low two bits hold 3, for 4-byte unit lengths; in 0xE1 the low five
// bits hold 1, for one SPS. Each set follows behind a 16-bit length, highest byte first. SPS_A
// with 10 bytes and PPS_A with 4 give 8 + 10 + 3 + 4 = 25 bytes. High profiles would need further
// fields at the end.
Bytes AVCRecord(const Bytes& sps, const Bytes& pps)
{
    Bytes record = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    record.push_back(uint8_t(pps.size() >> 8));
    record.push_back(uint8_t(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}
} // namespace

// Walks one state through a sequence of payloads, where each step starts from the sets the step
// before left behind.
TEST(StreamCodecState, H264ParameterSetsBuildTheRecordOnlyWhenTheyChange)
{
    struct SStep
    {
        const char* szWhat;
        Bytes payload;
        uint32_t uiFlags;
        // Sets that repeat the stored ones leave this false, although the state is ready.
        bool bBuilt;
        bool bReady;
        // Set for a payload with parameter sets in a first fragment, even when they are repeated
        // or not yet complete.
        bool bMarked; // the packet got the codec configuration flag
        Bytes record; // expected while ready
    };
    // The middle steps belong together. SPS_B replaces SPS_A and empties the PPS, since a PPS
    // refers to its SPS, and the state is no longer ready. PPS_B with flags 0x02 lacks the
    // first-fragment bit and is passed over; the same bytes with 0x03 complete the pair and build
    // the record.
    const std::vector<SStep> steps = {
        {"slice before any set", Join({START, SLICE}), 0x03, false, false, false, {}},
        {"SPS, PPS and a slice", Join({START, SPS_A, START, PPS_A, START, SLICE}), 0x0B, true, true, true,
         AVCRecord(SPS_A, PPS_A)},
        {"the same sets again", Join({START, SPS_A, START, PPS_A, START, SLICE}), 0x0B, false, true, true,
         AVCRecord(SPS_A, PPS_A)},
        {"a new SPS alone empties the PPS", Join({START, SPS_B, START, SLICE}), 0x03, false, false, true, {}},
        {"a PPS not in a first fragment", Join({START, PPS_B}), 0x02, false, false, false, {}},
        {"the PPS in a first fragment", Join({START, PPS_B}), 0x03, true, true, true, AVCRecord(SPS_B, PPS_B)},
        {"a new PPS alone", Join({START, PPS_A}), 0x03, true, true, true, AVCRecord(SPS_B, PPS_A)},
        // Units behind 3-byte start codes are units of their own: the PPS does
        // not swallow the slice after it.
        {"3-byte start codes", Join({START, SPS_A, {0, 0, 1}, PPS_B, {0, 0, 1}, SLICE}), 0x01, true, true, true,
         AVCRecord(SPS_A, PPS_B)},
        // A payload without a leading start code opens with a unit.
        {"no leading start code", Join({SPS_B, START, PPS_A}), 0x01, true, true, true, AVCRecord(SPS_B, PPS_A)},
    };
    SStreamCodecState state;
    state.m_iCodec = caH264;
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.szWhat);
        const SFed fed = Feed(state, step.payload, step.uiFlags);
        EXPECT_EQ(fed.bBuilt, step.bBuilt);
        EXPECT_EQ(state.m_bReady, step.bReady);
        EXPECT_EQ((fed.uiPacketFlags & MEDIA_FLAG_CODEC_CONFIGURATION) != 0, step.bMarked);
        // While the state is not ready there is no record to compare.
        if (step.bReady)
        {
            EXPECT_EQ(Record(state), step.record);
            EXPECT_EQ(state.m_iConfigurationLength, static_cast<int32_t>(step.record.size()));
        }
        EXPECT_EQ(state.m_iRawHeaderLength, 0);
    }
}

// Shows that clearing the flag does not forget the sets: sending them again makes the state ready
// without building anything.
TEST(StreamCodecState, AClearedReadyFlagWaitsForParameterSetsSentAnew)
{
    SStreamCodecState state;
    state.m_iCodec = caH264;
    EXPECT_TRUE(Feed(state, Join({START, SPS_A, START, PPS_A}), 0x03).bBuilt);
    state.ClearReady();
    CMemBlockPtr copy;
    // A length of 0 says that nothing was copied, as the state is not ready.
    EXPECT_EQ(state.CopyConfiguration(copy), 0);
    // Frames without parameter sets do not make it ready again.
    Feed(state, Join({START, SLICE}), 0x03);
    EXPECT_FALSE(state.m_bReady);
    // The device sends the same sets anew: ready, and the record is theirs.
    EXPECT_FALSE(Feed(state, Join({START, SPS_A, START, PPS_A, START, SLICE}), 0x0B).bBuilt);
    EXPECT_TRUE(state.m_bReady);
    ASSERT_EQ(state.CopyConfiguration(copy), static_cast<int32_t>(AVCRecord(SPS_A, PPS_A).size()));
    EXPECT_EQ(Bytes(copy.GetData(), copy.GetData() + copy.GetSize()), AVCRecord(SPS_A, PPS_A));
}

// Tries sets just outside what a record can hold. Each payload is sent three times but may be
// logged once, so a device that repeats a bad set does not fill the log.
TEST(StreamCodecState, ParameterSetsTheRecordsCannotCarryAreIgnoredWithOneRecord)
{
    // The avcC record copies SPS bytes 1 to 3, and this one ends at byte 2.
    const Bytes shortSPS = {0x67, 0x42, 0xC0};
    // One byte more than the record's 16-bit length field can express.
    Bytes longPPS(65536, 0x11);
    longPPS[0] = 0x68;
    // The hvcC record takes its 12 bytes of profile and level from behind 6 bytes of headers,
    // which makes 18 once the escape bytes are removed. The three 00 00 03 runs here bring 19 down
    // to 16.
    const Bytes shortVPS = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                            0x00, 0x03, 0x00, 0x00, 0x03}; // 19 bytes, 16 once unescaped
    struct SCase
    {
        const char* szWhat;
        int32_t iCodec;
        Bytes payload;
    };
    const std::vector<SCase> cases = {
        {"SPS under 4 bytes", caH264, Join({START, shortSPS, START, PPS_A})},
        {"PPS over 65,535 bytes", caH264, Join({START, SPS_A, START, longPPS})},
        {"VPS under 18 bytes unescaped", caHEVC, Join({START, shortVPS})},
    };
    for (const SCase& row : cases)
    {
        SCOPED_TRACE(row.szWhat);
        // State and logger are new for each row, so a record from one case cannot count for the
        // next.
        SStreamCodecState state;
        state.m_iCodec = row.iCodec;
        CRecordsLogger logger;
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_FALSE(Feed(state, row.payload, 0x03, i + 1, &logger).bBuilt);
        EXPECT_FALSE(state.m_bReady);
        ASSERT_EQ(logger.m_Records.size(), 1u);
        EXPECT_NE(logger.m_Records[0].find("Codec parameter set ignored"), std::string::npos);
        // The device ID that Feed puts into each packet.
        EXPECT_NE(logger.m_Records[0].find("1001"), std::string::npos);
    }
}

// Checks how ADTS fields become the two-byte AAC configuration, and when the header is read again.
TEST(StreamCodecState, AACConfigurationComesFromTheADTSHeader)
{
    struct SCase
    {
        Bytes payload;
        uint32_t uiIndex;
        bool bTaken;
        Bytes config;
    };
    // In 0x50 0x80 the profile is 1, the frequency index 4 and the channel count 2. The
    // configuration stores profile plus one in five bits, then the index and the channels in four
    // bits each: 00010 0100 0010 000, which is 0x12 0x10. The channel bits reach into the fourth
    // byte, so three bytes are too few.
    const std::vector<SCase> cases = {
        {{0xFF, 0xF1, 0x50, 0x80, 0x2E}, 7, true, {0x12, 0x10}}, // profile 1, 44.1 kHz, two channels
        {{0xFF, 0xF1, 0x61, 0x80, 0x2E}, 7, true, {0x14, 0x30}}, // 24 kHz, six channels
        {{0xFF, 0xF9, 0x4C, 0x40, 0x2E}, 7, true, {0x11, 0x88}}, // MPEG-2 sync, 48 kHz, one channel
        {{0xFF, 0xF1, 0x50}, 7, false, {}},                      // 3 bytes: not a header
        {{0xFF, 0xE1, 0x50, 0x80, 0x2E}, 7, false, {}},          // no sync word
        {{0x00, 0x00, 0x00, 0x01, 0x67}, 7, false, {}},
        {{0xFF, 0xF1, 0x7C, 0x80, 0x2E}, 7, false, {}}, // frequency index 15
        {{0xFF, 0xF1, 0x74, 0x80, 0x2E}, 7, false, {}}, // reserved index 13
    };
    for (const SCase& row : cases)
    {
        SStreamCodecState state;
        state.m_iCodec = caAAC;
        EXPECT_EQ(Feed(state, row.payload, 0x03, row.uiIndex).bBuilt, row.bTaken);
        EXPECT_EQ(state.m_bReady, row.bTaken);
        EXPECT_EQ(Record(state), row.config);
    }
    // Once ready, only index 0 (a new start) reads the header again.
    SStreamCodecState state;
    state.m_iCodec = caAAC;
    EXPECT_TRUE(Feed(state, {0xFF, 0xF1, 0x50, 0x80, 0x2E}, 0x03, 5).bBuilt);
    // The header differs from the stored one, yet it is passed over because the state is ready and
    // the index is not 0.
    EXPECT_FALSE(Feed(state, {0xFF, 0xF1, 0x61, 0x80, 0x2E}, 0x03, 6).bBuilt);
    EXPECT_EQ(Record(state), (Bytes{0x12, 0x10}));
    EXPECT_TRUE(Feed(state, {0xFF, 0xF1, 0x61, 0x80, 0x2E}, 0x03, 0).bBuilt);
    EXPECT_EQ(Record(state), (Bytes{0x14, 0x30}));
    // A cleared flag has the same effect as index 0: the next header counts, here at index 9.
    state.ClearReady();
    EXPECT_TRUE(Feed(state, {0xFF, 0xF1, 0x50, 0x80, 0x2E}, 0x03, 9).bBuilt);
    EXPECT_EQ(Record(state), (Bytes{0x12, 0x10}));
}

// Gives each of these codecs both H.264 parameter sets and an ADTS header, to show that the codec
// decides and not the look of the bytes.
TEST(StreamCodecState, OtherCodecsKeepNoHeader)
{
    for (int32_t iCodec : {0, int32_t(caPCM), int32_t(caJPEG), int32_t(caVP8)})
    {
        SStreamCodecState state;
        state.m_iCodec = iCodec;
        EXPECT_FALSE(Feed(state, Join({START, SPS_A, START, PPS_A}), 0x03).bBuilt);
        EXPECT_FALSE(Feed(state, {0xFF, 0xF1, 0x50, 0x80, 0x2E}, 0x03).bBuilt);
        EXPECT_FALSE(state.m_bReady);
        EXPECT_EQ(state.m_iConfigurationLength, 0);
    }
}

namespace
{
struct SArray
{
    int iType;
    std::vector<Bytes> units;
    // Compares the type and the units with their order, which lets a whole list of arrays be
    // checked at once.
    bool operator==(const SArray&) const = default;
};

// The parameter set arrays of an hvcC record (completeness bit left out).
std::vector<SArray> HEVCArrays(const Bytes& record)
{
    // The fixed part of the record is 23 bytes long and ends with the number of arrays. Each array
    // has a type byte and a 16-bit unit count, then the units behind 16-bit lengths.
    std::vector<SArray> arrays;
    if (record.size() < 23)
        return arrays;
    size_t p = 23;
    for (int a = 0; a < record[22] && p + 3 <= record.size(); ++a)
    {
        SArray array;
        // The mask drops the top bit, the completeness mark, so records that differ just there
        // compare equal.
        array.iType = record[p] & 0x3F;
        const int iCount = (record[p + 1] << 8) | record[p + 2];
        p += 3;
        for (int u = 0; u < iCount && p + 2 <= record.size(); ++u)
        {
            const size_t uiLength = (size_t(record[p]) << 8) | record[p + 1];
            p += 2;
            // A unit reaching past the end voids the whole result, while a record that stops
            // between units yields what was read up to there.
            if (p + uiLength > record.size())
                return {};
            array.units.emplace_back(record.begin() + static_cast<std::ptrdiff_t>(p),
                                     record.begin() + static_cast<std::ptrdiff_t>(p + uiLength));
            p += uiLength;
        }
        arrays.push_back(std::move(array));
    }
    return arrays;
}
} // namespace

// Records built from streams as devices send them (each NAL unit its own
// frame of pieces behind a 4-byte start code), against what ffmpeg writes
// into an MP4 of the same file.
TEST(StreamCodecState, RecordsMatchWhatFfmpegWritesForTheSameStream)
{
    if (!media_fixtures::HaveMediaTools())
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_fixtures::CScopedTempDir folder;
    ASSERT_FALSE(folder.Path().empty());
    struct SCase
    {
        const char* szName;
        int32_t iCodec;
        std::string sProfile;
        std::string sPixelFormat;
        int iSampleRate;
        int iChannels;
    };
    // The high444 and high422 rows need the chroma and bit depth fields at the end of the avcC
    // record, and main10 and rext444 exercise the same kind of fields in hvcC. Sample rate and
    // channels serve the AAC rows, profile and pixel format the video ones.
    const std::vector<SCase> cases = {
        {"baseline.h264", caH264, "baseline", "yuv420p", 0, 0},
        {"main.h264", caH264, "main", "yuv420p", 0, 0},
        {"high.h264", caH264, "high", "yuv420p", 0, 0},
        {"high444.h264", caH264, "high444", "yuv444p", 0, 0},
        {"high422.h264", caH264, "high422", "yuv422p10le", 0, 0},
        {"main.hevc", caHEVC, "", "yuv420p", 0, 0},
        {"main10.hevc", caHEVC, "", "yuv420p10le", 0, 0},
        {"rext444.hevc", caHEVC, "", "yuv444p", 0, 0},
        {"stereo.aac", caAAC, "", "", 44100, 2},
        {"mono.aac", caAAC, "", "", 8000, 1},
        {"surround.aac", caAAC, "", "", 48000, 6},
    };
    for (const SCase& row : cases)
    {
        SCOPED_TRACE(row.szName);
        Bytes stream;
        if (row.iCodec == caH264)
            stream = media_fixtures::MakeH264(folder, row.sProfile, row.sPixelFormat, row.szName);
        else if (row.iCodec == caHEVC)
            stream = media_fixtures::MakeHEVC(folder, row.sPixelFormat, row.szName);
        else
            stream = media_fixtures::MakeAAC(folder, row.iSampleRate, row.iChannels, row.szName);
        ASSERT_FALSE(stream.empty());
        const Bytes expected = media_fixtures::ExtradataInMP4(folder, row.szName);
        ASSERT_FALSE(expected.empty());

        SStreamCodecState state;
        state.m_iCodec = row.iCodec;
        // Starts at 0 for each row and rises with every piece, so the AAC header is read at the
        // first frame and then left alone.
        uint32_t uiIndex = 0;
        int iBuilt = 0;
        auto feed = [&](const Bytes& payload, uint32_t uiFlags, bool bParameterSet) {
            const SFed fed = Feed(state, payload, uiFlags, uiIndex++);
            iBuilt += fed.bBuilt ? 1 : 0;
            // The mark is expected on the piece that opens a unit; later pieces are not checked
            // for it.
            if (uiFlags & 0x01)
            {
                EXPECT_EQ((fed.uiPacketFlags & MEDIA_FLAG_CODEC_CONFIGURATION) != 0, bParameterSet);
            }
        };
        if (row.iCodec == caAAC)
        {
            for (const Bytes& frame : media_fixtures::SplitADTS(stream))
                feed(frame, 0x03, false);
            EXPECT_EQ(Record(state), expected);
            continue;
        }
        for (const Bytes& unit : media_fixtures::SplitAnnexB(stream))
        {
            const int iType = row.iCodec == caH264 ? (unit[0] & 0x1F) : ((unit[0] >> 1) & 0x3F);
            const bool bParameterSet = row.iCodec == caH264 ? (iType == 7 || iType == 8) : (iType >= 32 && iType <= 34);
            // Cuts long units into pieces of a packet's size, so slices arrive in fragments, as
            // from a device.
            for (const media_fixtures::SDevicePiece& piece : media_fixtures::CutUnit(unit, 1400))
                feed(piece.payload, piece.uiFlags, bParameterSet);
        }
        EXPECT_EQ(iBuilt, 1); // the same sets at every key frame build nothing more
        const Bytes record = Record(state);
        // The H.264 record must match byte for byte. The HEVC one is compared in parts, because
        // its completeness bits may differ.
        if (row.iCodec == caH264)
        {
            EXPECT_EQ(record, expected);
            continue;
        }
        // The lines below take ranges and single bytes from both records, so the fixed part must
        // be there.
        ASSERT_GE(record.size(), 23u);
        ASSERT_GE(expected.size(), 23u);
        // Profile, tier, compatibility, constraints and level; the sample
        // format and the fields around it; the arrays.
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 22), Bytes(expected.begin(), expected.begin() + 22));
        EXPECT_EQ(record[21] & 3, 3); // 4-byte lengths
        EXPECT_EQ(HEVCArrays(record), HEVCArrays(expected));
        // The 38 are the 23 fixed bytes plus, for each of three arrays, 3 bytes of array header
        // and 2 of unit length: 23 + 3 * 5.
        EXPECT_EQ(state.m_iConfigurationLength,
                  static_cast<int32_t>(38 + state.m_VPS.GetSize() + state.m_SPS.GetSize() + state.m_PPS.GetSize()));
    }
}

// The whole H.264 file as one payload: its units behind 3- and 4-byte start
// codes are told apart as a decoder does.
TEST(StreamCodecState, AWholeAnnexBStreamInOnePayloadGivesTheSameRecord)
{
    if (!media_fixtures::HaveMediaTools())
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_fixtures::CScopedTempDir folder;
    const Bytes stream = media_fixtures::MakeH264(folder, "high", "yuv420p", "whole.h264");
    ASSERT_FALSE(stream.empty());
    const Bytes expected = media_fixtures::ExtradataInMP4(folder, "whole.h264");
    SStreamCodecState state;
    state.m_iCodec = caH264;
    // A single call sees all parameter sets and slices of the file and must still end with the
    // record that the piecewise feeding gives.
    EXPECT_TRUE(Feed(state, stream, 0x0B).bBuilt);
    EXPECT_EQ(Record(state), expected);
}

TEST(StreamCodecState, HEVCRecordFallsBackToFixedFieldsWhenTheSPSCannotBeRead)
{
    // VPS with escaped profile bytes, an SPS cut after its profile fields.
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0x95, 0x98, 0x09};
    const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90};
    const Bytes pps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
    SStreamCodecState state;
    state.m_iCodec = caHEVC;
    // VPS and SPS alone are not enough; the record waits for the PPS, which here comes in a
    // payload of its own.
    EXPECT_FALSE(Feed(state, Join({START, vps, START, sps}), 0x03).bBuilt);
    EXPECT_FALSE(state.m_bReady);
    EXPECT_TRUE(Feed(state, Join({START, pps}), 0x03).bBuilt);
    const Bytes record = Record(state);
    ASSERT_EQ(record.size(), 38 + vps.size() + sps.size() + pps.size());
    // After version 1 come 12 profile and level bytes without their escapes: 60 00 00 03 00 90 has
    // become 60 00 00 00 90. The level 0x5D can stem from the VPS alone, as the SPS ends before
    // it. The run of 0xFF fills the fields a readable SPS would give, and its last byte still says
    // 4-byte lengths. Then follow three arrays, the first being 0xA0, type 32 with the
    // completeness bit, with one unit.
    const Bytes head = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0xA0, 0x00, 0x01};
    EXPECT_EQ(Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // Inside the arrays the units keep their escape bytes exactly as they were sent.
    EXPECT_EQ(HEVCArrays(record), (std::vector<SArray>{{32, {vps}}, {33, {sps}}, {34, {pps}}}));
    // A new VPS empties SPS and PPS.
    Bytes vps2 = vps;
    // Byte 20 is the level, so 0x5D becoming 0x5A makes this a different VPS of the same length.
    vps2[20] = 0x5A;
    EXPECT_FALSE(Feed(state, Join({START, vps2}), 0x03).bBuilt);
    EXPECT_FALSE(state.m_bReady);
    // SPS and PPS refer to the VPS before them, so the old ones must not be combined with the new
    // one.
    EXPECT_EQ(state.m_SPS.GetSize(), 0u);
    EXPECT_EQ(state.m_PPS.GetSize(), 0u);
}
