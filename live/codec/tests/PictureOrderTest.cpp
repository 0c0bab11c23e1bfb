/*
 * Checks two steps against each other and against ffmpeg: reading a picture's order count from
 * H.264 or HEVC units, and turning a run of such counts into composition offsets. The fixture
 * tests encode short clips, take the true presentation times from ffprobe and feed the units to a
 * CPictureOrderCounter in decoding order. The other tests use counts and bytes written by hand and
 * need no tools. A counter carries what it learnt from one picture to the next, so a stream has to
 * go through one counter from its first unit on, and a second reading needs a fresh counter.
 */
#include "live/codec/PictureOrder.h"
#include "live/codec/tests/MediaFixtures.h"

#include "records/CompressionAlgorithms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using media_fixtures::Bytes;
using media_fixtures::CScopedTempDir;

namespace
{
// A stream ffmpeg encoded into MP4, where its muxer wrote each picture's
// presentation time: the pictures in decoding order as Annex B units, and
// those times (the truth the counts are held against).
struct SEncoded
{
    // Holds parameter sets and other leading units together with the slices they precede. Index i
    // here and in presentation means the same picture.
    std::vector<std::vector<Bytes>> pictures; // the units of each picture
    std::vector<int64_t> presentation;        // per picture, in the MP4's time base
};

// Reads the unit type from the first byte, so the unit must not be empty. H.264 keeps it in the
// low five bits, where 1 and 5 are slices: 0x65 & 0x1F is 5. HEVC keeps it in the six bits below
// the top one, where types under 32 carry picture data: (0x26 >> 1) & 0x3F is 19.
bool IsPictureUnit(const Bytes& unit, int32_t iCodec)
{
    return iCodec == caH264 ? ((unit[0] & 0x1F) == 1 || (unit[0] & 0x1F) == 5) : ((unit[0] >> 1) & 0x3F) < 32;
}

// Tells the first slice of a picture from its later ones by one bit. In H.264 the byte after the
// header begins with the number of the slice's first macroblock, and 0 is coded as a single 1 bit,
// so 0x88 starts a picture. HEVC has a two-byte header followed directly by its first-slice flag.
// The answer means something for picture units alone.
bool StartsPicture(const Bytes& unit, int32_t iCodec)
{
    return iCodec == caH264 ? unit.size() > 1 && (unit[1] & 0x80) : unit.size() > 2 && (unit[2] & 0x80);
}

// Makes the MP4, unpacks the same file into Annex B units and pairs them with its packet times.
// When the encoding or ffprobe fails, the pictures stay empty, which the callers' size checks turn
// into a test failure.
SEncoded Encode(const CScopedTempDir& folder, int32_t iCodec, const std::string& sEncoder, const std::string& sName)
{
    SEncoded encoded;
    const std::string sMP4 = sName + ".mp4";
    // Three seconds at 10 pictures a second give 30 pictures, enough to span several groups of 10
    // or 12.
    if (media_fixtures::MakeMedia(folder, "-f lavfi -i testsrc=size=160x120:rate=10 -t 3 -pix_fmt yuv420p " + sEncoder,
                                  sMP4)
            .empty())
        return encoded;
    // Copies the coded pictures without encoding them again, so they stay the ones whose times are
    // read below. The bitstream filter replaces length prefixes by start codes and puts the
    // parameter sets from the MP4 header into the stream, where the counter can find them.
    const Bytes stream = media_fixtures::MakeMedia(
        folder, "-i '" + folder.File(sMP4) + "' -c copy -bsf:v " + (iCodec == caH264 ? "h264" : "hevc") +
                    "_mp4toannexb -f " + (iCodec == caH264 ? "h264" : "hevc"),
        sName + ".es");
    std::string sOutput;
    // Packets are listed in decoding order, one bare number a line, so line i is the time of
    // picture i.
    if (doctest_tools::RunShell("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" +
                                    folder.File(sMP4) + "' 2>&1",
                                &sOutput) != 0)
        return encoded;
    std::istringstream lines(sOutput);
    std::string sLine;
    while (std::getline(lines, sLine))
        if (!sLine.empty())
            encoded.presentation.push_back(std::stoll(sLine));
    // True once the current picture holds a slice. Until then, units that are not slices gather in
    // front of it.
    bool bPicture = false;
    for (const Bytes& unit : media_fixtures::SplitAnnexB(stream))
    {
        const bool bSlice = IsPictureUnit(unit, iCodec);
        // Type 40 is the HEVC suffix SEI, which belongs to the picture before it and so must not
        // open a new one.
        const bool bSuffix = iCodec == caHEVC && ((unit[0] >> 1) & 0x3F) == 40;
        // A picture ends when, after its slices, either the first slice of another one or a
        // leading unit such as a parameter set arrives. For SPS, PPS, slice, slice, SPS the second
        // SPS opens picture two, while the second slice stays in picture one unless its
        // first-slice bit is set.
        if (encoded.pictures.empty() || (bPicture && ((bSlice && StartsPicture(unit, iCodec)) || (!bSlice && !bSuffix))))
        {
            encoded.pictures.emplace_back();
            bPicture = false;
        }
        encoded.pictures.back().push_back(unit);
        bPicture = bPicture || bSlice;
    }
    return encoded;
}

// Gives one order for each picture, in decoding order. Feeding stops at the first unit the counter
// answers with true, so further slices of that picture are not counted again. A picture without
// such a unit still adds a default order, which keeps the indexes aligned. The counter belongs to
// the caller, who can ask it for the reorder depth afterwards.
std::vector<SPictureOrder> Count(CPictureOrderCounter& counter, const SEncoded& encoded)
{
    std::vector<SPictureOrder> orders;
    for (const std::vector<Bytes>& picture : encoded.pictures)
    {
        SPictureOrder order;
        for (const Bytes& unit : picture)
            if (counter.TakeUnit(unit.data(), static_cast<int32_t>(unit.size()), &order))
                break;
        orders.push_back(order);
    }
    return orders;
}

struct SCase
{
    const char* szName;
    int32_t iCodec;
    const char* szEncoder;
    // Whether some picture is expected to be shown before one that was decoded earlier.
    bool bReordered;
};

// Covers streams with and without B-frames, and closed as well as open groups, where pictures
// decoded after a key frame may be shown before it. The baseline profile has no B-frames, so its
// row stays in order without asking for that.
const SCase CASES[] = {
    {"x264 -bf 2", caH264, "-c:v libx264 -g 10 -bf 2", true},
    {"x264 -bf 3 without pyramid", caH264, "-c:v libx264 -g 12 -bf 3 -x264-params b-pyramid=none", true},
    {"x264 -bf 2 open groups", caH264, "-c:v libx264 -g 10 -bf 2 -x264-params open-gop=1:keyint-min=10", true},
    {"x264 -bf 0", caH264, "-c:v libx264 -g 10 -bf 0", false},
    {"x264 -bf 0 baseline", caH264, "-c:v libx264 -g 10 -profile:v baseline", false},
    {"x265 bframes 3 closed groups", caHEVC,
     "-c:v libx265 -x265-params log-level=error:keyint=10:min-keyint=10:bframes=3:open-gop=0", true},
    {"x265 bframes 4 open groups", caHEVC, "-c:v libx265 -x265-params log-level=error:keyint=10:bframes=4", true},
    {"x265 bframes 0", caHEVC, "-c:v libx265 -x265-params log-level=error:keyint=10:bframes=0", false},
};

// Presentation times that a run of offsets gives pictures decoded every
// 100 ms: in the pictures' true order, each one 100 ms after the one before.
void ExpectEvenlyShownInTrueOrder(const std::vector<int64_t>& offsets, const SEncoded& encoded)
{
    const size_t uiCount = encoded.pictures.size();
    // An ASSERT leaves just this function, not the test that called it. It comes first because the
    // loops index offsets and presentation by picture.
    ASSERT_EQ(offsets.size(), uiCount);
    std::vector<std::pair<int64_t, int64_t>> shown; // (presentation time, true presentation time)
    for (size_t i = 0; i < uiCount; ++i)
    {
        // A negative offset would show a picture before it is decoded.
        EXPECT_GE(offsets[i], 0) << i;
        shown.emplace_back(int64_t(i) * 100000 + offsets[i], encoded.presentation[i]);
    }
    // Sorting by the computed time must also sort the true times. Offsets of 100000, 200000 and 0
    // for an I, P and B picture give 100000, 300000 and 200000; sorted, they are 100000 apart and
    // run I, B, P.
    std::sort(shown.begin(), shown.end());
    for (size_t k = 1; k < uiCount; ++k)
    {
        EXPECT_EQ(shown[k].first - shown[k - 1].first, 100000) << k;
        EXPECT_LT(shown[k - 1].second, shown[k].second) << k;
    }
}
} // namespace

class PictureOrder : public ::testing::Test
{
protected:
    // Skipping in SetUp keeps the test body from running at all, so the tests need no check of
    // their own.
    void SetUp() override
    {
        if (!media_fixtures::HaveMediaTools())
            GTEST_SKIP() << "ffmpeg is not installed";
    }
    CScopedTempDir m_Folder;
};

// Compares each pair of pictures within a group instead of neighbours alone, so one wrong count
// shows up against all the others of its group.
TEST_F(PictureOrder, CountsOrderPicturesAsTheEncoderShowsThem)
{
    for (const SCase& test : CASES)
    {
        SCOPED_TRACE(test.szName);
        // The difference of addresses is the row's index. It works because the loop binds a
        // reference to the array's own element; a copy would have an unrelated address. The index
        // gives each row its own file name in the shared folder.
        const SEncoded encoded = Encode(m_Folder, test.iCodec, test.szEncoder, "s" + std::to_string(&test - CASES));
        ASSERT_GT(encoded.pictures.size(), 20u);
        // Proves that the units were split into as many pictures as the MP4 has packets. Without
        // it, the comparisons by index could pair a picture with another one's time.
        ASSERT_EQ(encoded.pictures.size(), encoded.presentation.size());
        CPictureOrderCounter counter(test.iCodec);
        const std::vector<SPictureOrder> orders = Count(counter, encoded);
        bool bReordered = false;
        size_t uiGroup = 0;
        for (size_t j = 0; j < orders.size(); ++j)
        {
            ASSERT_TRUE(orders[j].m_bKnown) << j;
            // Counts start over at a reset, so those from before it cannot be compared with later
            // ones. Moving the start to j also leaves the inner loop empty for the resetting
            // picture itself.
            if (orders[j].m_bResets)
                uiGroup = j;
            // Within a group the counts order the pictures as their times do.
            for (size_t i = uiGroup; i < j; ++i)
            {
                EXPECT_EQ(orders[i].m_iCount < orders[j].m_iCount,
                          encoded.presentation[i] < encoded.presentation[j])
                    << i << " " << j;
                // A picture decoded earlier but shown later is what reordering means; one such
                // pair in the whole stream is enough.
                bReordered = bReordered || encoded.presentation[i] > encoded.presentation[j];
            }
        }
        EXPECT_TRUE(orders.front().m_bResets);
        EXPECT_EQ(bReordered, test.bReordered);
        if (test.bReordered)
        {
            // Asked after the last picture, when the counter has seen the entire stream.
            EXPECT_GT(counter.GetReorderDepth(), 0);
        }
        else
        {
            EXPECT_EQ(counter.GetReorderDepth(), 0);
        }
    }
}

// Checks both ways to get offsets on the same pictures: from the complete list, and one picture at
// a time as a live stream needs it.
TEST_F(PictureOrder, OffsetsShowEveryPictureOneFrameAfterTheOneBefore)
{
    for (const SCase& test : CASES)
    {
        SCOPED_TRACE(test.szName);
        const SEncoded encoded = Encode(m_Folder, test.iCodec, test.szEncoder, "o" + std::to_string(&test - CASES));
        ASSERT_GT(encoded.pictures.size(), 20u);
        CPictureOrderCounter counter(test.iCodec);
        const std::vector<SPictureOrder> orders = Count(counter, encoded);
        std::vector<int64_t> times;
        for (size_t i = 0; i < orders.size(); ++i)
            times.push_back(int64_t(i) * 100000);

        const std::vector<int64_t> whole = BuildCompositionOffsets(times, orders);
        ExpectEvenlyShownInTrueOrder(whole, encoded);
        // A stream without B-frames must get no delay at all, while a reordered one needs at least
        // one offset above zero.
        EXPECT_EQ(std::any_of(whole.begin(), whole.end(), [](int64_t v) { return v != 0; }), test.bReordered);

        // Given as the pictures come: the same spacing, from the first.
        CPictureOrderCounter running(test.iCodec);
        // The second counter knows just the pictures given so far. The first one has already seen
        // the whole stream, and its depth could hide an offset that was wrong at the start.
        CRunningCompositionOffsets offsets;
        std::vector<int64_t> given;
        for (size_t i = 0; i < encoded.pictures.size(); ++i)
        {
            SPictureOrder order;
            for (const Bytes& unit : encoded.pictures[i])
                if (running.TakeUnit(unit.data(), static_cast<int32_t>(unit.size()), &order))
                    break;
            // The step and the depth are read after this picture's units were taken, so parameter
            // sets that came with it already count. The last argument equals the spacing of the
            // times.
            given.push_back(offsets.Next(times[i], order, running.GetCountStep(), running.GetReorderDepth(), 100000));
        }
        ExpectEvenlyShownInTrueOrder(given, encoded);
        if (!test.bReordered)
        {
            EXPECT_EQ(given, std::vector<int64_t>(given.size(), 0));
        }
    }
}

// Holds a counter that knows the parameter sets from the MP4's configuration record against one
// that read them in the stream. Counts and resets must agree for each picture.
TEST_F(PictureOrder, ParameterSetsComeFromTheDecoderConfiguration)
{
    for (const SCase& test : CASES)
    {
        SCOPED_TRACE(test.szName);
        const std::string sName = "c" + std::to_string(&test - CASES);
        const SEncoded encoded = Encode(m_Folder, test.iCodec, test.szEncoder, sName);
        const Bytes configuration = media_fixtures::ExtradataInMP4(m_Folder, sName + ".mp4");
        ASSERT_FALSE(configuration.empty());
        CPictureOrderCounter fromUnits(test.iCodec);
        const std::vector<SPictureOrder> expected = Count(fromUnits, encoded);
        // The pictures in length-prefixed form without their parameter
        // sets, as containers keep them, read a few bytes at a time.
        CPictureOrderCounter fromRecord(test.iCodec);
        // Has to come before the first picture: the loop below drops the parameter sets, so this
        // record is their one source.
        fromRecord.TakeConfiguration(configuration.data(), static_cast<int32_t>(configuration.size()));
        for (size_t i = 0; i < encoded.pictures.size(); ++i)
        {
            Bytes sample;
            for (const Bytes& unit : encoded.pictures[i])
            {
                const uint32_t uiType = test.iCodec == caH264 ? unit[0] & 0x1F : (unit[0] >> 1) & 0x3F;
                // Types 7 and 8 are the H.264 SPS and PPS; 32 to 34 are the HEVC VPS, SPS and PPS.
                if (test.iCodec == caH264 ? (uiType == 7 || uiType == 8) : (uiType >= 32 && uiType <= 34))
                    continue;
                const uint32_t uiLength = static_cast<uint32_t>(unit.size());
                // The length is written as four bytes, highest first: a unit of 300 bytes gets 00
                // 00 01 2C. It does not count the prefix itself.
                sample.insert(sample.end(), {uint8_t(uiLength >> 24), uint8_t(uiLength >> 16), uint8_t(uiLength >> 8),
                                             uint8_t(uiLength)});
                sample.insert(sample.end(), unit.begin(), unit.end());
            }
            const SPictureOrder order =
                ReadLengthPrefixedOrder(fromRecord, sample.size(), [&](uint64_t ullAt, uint8_t* pBuffer, int32_t iLength) {
                    // Near the end of the sample fewer bytes are left than asked for. The callback
                    // then copies what there is and returns that number, for positions up to the
                    // sample's size.
                    const int32_t iRead = static_cast<int32_t>(std::min<uint64_t>(uint64_t(iLength), sample.size() - ullAt));
                    std::copy_n(sample.begin() + std::ptrdiff_t(ullAt), iRead, pBuffer);
                    return iRead;
                });
            EXPECT_TRUE(order.m_bKnown) << i;
            EXPECT_EQ(order.m_iCount, expected[i].m_iCount) << i;
            EXPECT_EQ(order.m_bResets, expected[i].m_bResets) << i;
        }
    }
}

// Spells out the offsets for small runs of counts, with pictures decoded 40 apart.
TEST(CompositionOffsets, TableOfOrders)
{
    struct SOrderCase
    {
        const char* szName;
        std::vector<int32_t> counts; // -1: unknown order; 0 starts a group
        std::vector<int64_t> offsets;
    };
    // For counts 0, 4, 2, 8, 6 the decoding times are 0, 40, 80, 120, 160. Adding 40, 80, 0, 80, 0
    // shows them at 40, 120, 80, 200, 160, which is the order of the counts in steps of 40. The
    // first picture waits 40 so that the B-frame, decoded at 80, can follow it in time. A picture
    // of unknown order keeps its place in the sequence but shares that delay: decoded at 120, it
    // is shown at 160.
    const SOrderCase cases[] = {
        {"in order", {0, 2, 4, 6, 0, 2}, {0, 0, 0, 0, 0, 0}},
        {"one B-frame", {0, 4, 2, 8, 6}, {40, 80, 0, 80, 0}},
        {"two B-frames", {0, 6, 2, 4, 12, 8, 10}, {40, 120, 0, 0, 120, 0, 0}},
        {"a new group", {0, 4, 2, 0, 4, 2}, {40, 80, 0, 40, 80, 0}},
        // A picture whose order is unknown stays where it was decoded.
        {"unknown order", {0, 4, 2, -1, 0, 2}, {40, 80, 0, 40, 40, 40}},
        {"every order unknown", {-1, -1, -1}, {0, 0, 0}},
    };
    for (const SOrderCase& test : cases)
    {
        SCOPED_TRACE(test.szName);
        std::vector<int64_t> times;
        std::vector<SPictureOrder> orders;
        for (size_t i = 0; i < test.counts.size(); ++i)
        {
            times.push_back(int64_t(i) * 40);
            SPictureOrder order;
            order.m_bKnown = test.counts[i] >= 0;
            order.m_bResets = test.counts[i] == 0;
            // Turns the -1 of an unknown order into 0; m_bResets was set from the raw value, so
            // this 0 starts no group.
            order.m_iCount = std::max(test.counts[i], 0);
            orders.push_back(order);
        }
        EXPECT_EQ(BuildCompositionOffsets(times, orders), test.offsets);
    }
}

TEST(CompositionOffsets, UnbelievableOrdersGiveNoOffsets)
{
    // A count that puts a picture 40 places away from where it was decoded.
    std::vector<int64_t> times;
    std::vector<SPictureOrder> orders;
    for (int32_t i = 0; i < 50; ++i)
    {
        times.push_back(i * 40);
        SPictureOrder order;
        order.m_bKnown = true;
        order.m_bResets = i == 0;
        // The other counts end at 98, so 1000 would move the second picture behind all the rest.
        // The expected result drops the offsets of all 50 pictures, not just of this one.
        order.m_iCount = i == 1 ? 1000 : 2 * i;
        orders.push_back(order);
    }
    EXPECT_EQ(BuildCompositionOffsets(times, orders), std::vector<int64_t>(50, 0));
}

TEST(CompositionOffsets, DecodingTimesThatWanderStillShowInOrder)
{
    // Times stamped on arrival: uneven, the shown ones keep their order.
    const std::vector<int64_t> times = {0, 35, 90, 118, 166, 200, 251};
    // The counts of a run with two B-frames between the others, as in the table above, now with
    // uneven times.
    const std::vector<int32_t> counts = {0, 6, 2, 4, 12, 8, 10};
    std::vector<SPictureOrder> orders;
    for (int32_t count : counts)
    {
        SPictureOrder order;
        order.m_bKnown = true;
        order.m_bResets = count == 0;
        order.m_iCount = count;
        orders.push_back(order);
    }
    const std::vector<int64_t> offsets = BuildCompositionOffsets(times, orders);
    std::vector<std::pair<int32_t, int64_t>> shown;
    for (size_t i = 0; i < times.size(); ++i)
    {
        EXPECT_GE(offsets[i], 0);
        // Pairs each count with its shown time. The counts differ from one another, so the sort
        // goes by count alone, and the times must then rise strictly. Even spacing is not asked
        // for, as the decoding times have none.
        shown.emplace_back(counts[i], times[i] + offsets[i]);
    }
    std::sort(shown.begin(), shown.end());
    for (size_t k = 1; k < shown.size(); ++k)
        EXPECT_LT(shown[k - 1].second, shown[k].second) << k;
}

// Separates two answers of the counter: the return value says that the unit was a picture's slice,
// m_bKnown whether its order could be read.
TEST(PictureOrderCounter, BrokenUnitsGiveNoOrder)
{
    CPictureOrderCounter counter(caH264);
    SPictureOrder order;
    // A slice whose picture parameter set never came.
    const uint8_t abySlice[] = {0x65, 0x88, 0x84, 0x00, 0x33};
    EXPECT_TRUE(counter.TakeUnit(abySlice, sizeof(abySlice), &order));
    EXPECT_FALSE(order.m_bKnown);
    // The header byte 0x65 alone names an IDR slice, so the reset is known even where the count is
    // not.
    EXPECT_TRUE(order.m_bResets);
    // Parameter sets cut short, empty or of another codec are left out.
    const uint8_t abyShortSPS[] = {0x67, 0x64};
    EXPECT_FALSE(counter.TakeUnit(abyShortSPS, sizeof(abyShortSPS), &order));
    EXPECT_FALSE(counter.TakeUnit(nullptr, 0, &order));
    // The same bytes mean nothing to a counter for a codec without such units.
    CPictureOrderCounter none(caJPEG);
    EXPECT_FALSE(none.TakeUnit(abySlice, sizeof(abySlice), &order));
    // Records of the wrong length end where they do.
    const uint8_t abyRecord[] = {1, 0x64, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x40, 0x67};
    // The record announces one SPS of 0x0040, that is 64 bytes, but a single byte follows. The
    // slice after it therefore still finds no parameter sets.
    counter.TakeConfiguration(abyRecord, sizeof(abyRecord));
    EXPECT_TRUE(counter.TakeUnit(abySlice, sizeof(abySlice), &order));
    EXPECT_FALSE(order.m_bKnown);
}
