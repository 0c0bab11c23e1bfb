/*
 * Checks packet records with hand-picked cases and with seeded random input, comparing lengths and
 * bytes with literal values. The builder tests let a record compose itself, and several hand its
 * buffer to ParsePacket on a second record and read the values back through an extractor. A parsed
 * record points into the bytes it was given, so those have to stay alive until it is dropped or
 * made to own them; the copy tests cover that border. Completion is driven by calling HandleData
 * directly with a counting handler and a recording pool. The unit parser is separate: Init, then
 * GetNextUnit until it returns false.
 */
#include "messaging/context/BinaryPacketFields.h"
#include "records/CompressionAlgorithms.h"
#include "records/RecordConventions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
// Copies the packet out, so the result stays valid when the record is composed again. The record
// has to hold a packet: with a null buffer and a length above 0 this would read through null.
std::vector<uint8_t> Bytes(const SBinaryPacketFields& record)
{
    return std::vector<uint8_t>(record.m_pPacketBuffer, record.m_pPacketBuffer + record.m_iPacketLength);
}

// Reads the four bytes as unsigned and then takes them as two's complement, so 0x80000001 gives
// -2147483647. The offset counts from the start of the packet, header included.
int32_t WireInt32(const SBinaryPacketFields& record, int iOffset)
{
    return static_cast<int32_t>(ReadUInt32LE(record.m_pPacketBuffer + iOffset));
}

// The five bytes in front of the layouts used here: three fixed letters, the type and version 2.
// The body therefore starts at offset 5, and its length is not checked against the type, so a test
// can also build packets that are too short.
std::vector<uint8_t> Header(uint8_t byType, std::initializer_list<uint8_t> body = {})
{
    std::vector<uint8_t> packet = {'K', 'Z', 'T', byType, 2};
    for (uint8_t byValue : body)
        packet.push_back(byValue);
    return packet;
}
} // namespace

// Latitude is scaled by 2147483647 / 90, longitude by 2147483647 / 180 and altitude by 10. 45
// degrees gives 1073741823.5 and is cut to 1073741823; 12.34 gives 123.4 and becomes 123, and
// -12.34 becomes -123. The lower limit is -2147483647, not the smallest int32_t, so both ends are
// equally far from 0.
TEST(PacketRecord, CoordinatesTruncateTowardZeroAndSaturate)
{
    const struct
    {
        double m_dLatitude;
        double m_dLongitude;
        double m_dAltitude;
        int32_t m_iLatitude;
        int32_t m_iLongitude;
        int32_t m_iAltitude;
    } cases[] = {
        {45.0, 90.0, 12.34, 1073741823, 1073741823, 123},
        {90.0, 180.0, -12.34, 2147483647, 2147483647, -123},
        {-90.0, -180.0, 0.0, -2147483647, -2147483647, 0},
        // Out of range and NaN: the ends of the range, and 0.
        {91.0, 1e300, 1e12, 2147483647, 2147483647, 2147483647},
        {-1e9, -181.0, -1e12, -2147483647, -2147483647, -2147483647},
        {std::nan(""), -std::numeric_limits<double>::infinity(), std::nan(""), 0, -2147483647, 0},
        {std::numeric_limits<double>::infinity(), std::nan(""), std::numeric_limits<double>::infinity(), 2147483647,
         0, 2147483647},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_dLatitude);
        SBinaryPacketFields record;
        SLocationFix fix;
        fix.m_iDeviceID = 7;
        fix.m_dLatitude = c.m_dLatitude;
        fix.m_dLongitude = c.m_dLongitude;
        fix.m_dAltitude = c.m_dAltitude;
        ASSERT_TRUE(record.SetFromLocationFix(fix));
        EXPECT_EQ(record.m_bptPacketType, bptLocation);
        // The three coordinates at offsets 13, 17 and 21 are the last twelve bytes, so the packet
        // ends with the altitude and has no payload.
        ASSERT_EQ(record.m_iPacketLength, 25);
        EXPECT_EQ(WireInt32(record, 13), c.m_iLatitude);
        EXPECT_EQ(WireInt32(record, 17), c.m_iLongitude);
        EXPECT_EQ(WireInt32(record, 21), c.m_iAltitude);
    }
}

// These two are unsigned on the wire, the first in hundredths and the second in ten-thousandths:
// 37.5 becomes 3750 and 0.5 becomes 5000. Negative values and NaN end as 0. 42949672.95 sits on
// the upper limit, and 0.00019 is 1.9 units, cut to 1.
TEST(PacketRecord, ScaledStatusValuesSaturate)
{
    const struct
    {
        double m_dValue1;
        double m_dValue2;
        uint32_t m_uiWire1;
        uint32_t m_uiWire2;
    } cases[] = {
        {37.5, 0.5, 3750, 5000},
        {-1.0, std::nan(""), 0, 0},
        {1e10, 1e10, 4294967295u, 4294967295u},
        {42949672.95, 0.00019, 4294967295u, 1},
    };
    for (const auto& c : cases)
    {
        SBinaryPacketFields record;
        SDeviceStatusValue value;
        value.m_iDeviceID = 3;
        value.m_dValue1 = c.m_dValue1;
        value.m_dValue2 = c.m_dValue2;
        ASSERT_TRUE(record.SetFromDeviceStatusValue(value));
        ASSERT_EQ(record.m_iPacketLength, 25);
        EXPECT_EQ(ReadUInt32LE(record.m_pPacketBuffer + 13), c.m_uiWire1) << c.m_dValue1;
        EXPECT_EQ(ReadUInt32LE(record.m_pPacketBuffer + 17), c.m_uiWire2) << c.m_dValue2;
    }
}

// Bit 0x10 decides first and gives type 35, even with 0x02 and 0x04 set, as in 0x16. Without it,
// 0x02 or 0x04 gives type 29, and 0x01 alone stays at 19. The lengths follow the contents: 37 is
// the plain 25 plus 12 for value and time, and 41 adds 4 for the first value.
TEST(PacketRecord, LocationTypeFollowsTheFixFlags)
{
    const struct
    {
        uint32_t m_uiFlags;
        uint32_t m_uiType;
        int32_t m_iLength;
    } cases[] = {{0, 19, 25}, {0x01, 19, 25}, {0x02, 29, 37}, {0x04, 29, 37}, {0x16, 35, 41}, {0x10, 35, 41}};
    for (const auto& c : cases)
    {
        SBinaryPacketFields record;
        SLocationFix fix;
        fix.m_uiFlags = c.m_uiFlags;
        fix.m_uiValue = 11;
        fix.m_uiFirstValue = 12;
        fix.m_ullTime = 13;
        ASSERT_TRUE(record.SetFromLocationFix(fix));
        EXPECT_EQ(record.m_bptPacketType, c.m_uiType);
        EXPECT_EQ(record.m_iPacketLength, c.m_iLength);
        SBinaryPacketFields parsed;
        ASSERT_EQ(parsed.ParsePacket(record.m_pPacketBuffer, record.m_iPacketLength), 0);
        SLocationFix back;
        parsed.GetLocationFix(back);
        EXPECT_EQ(back.m_iIndex, -1);
        if (c.m_uiType != 19)
        {
            EXPECT_EQ(back.m_uiValue, 11u);
            EXPECT_EQ(back.m_ullTime, 13u);
            EXPECT_EQ(back.m_uiFlags, c.m_uiFlags);
        }
        else
        {
            EXPECT_EQ(back.m_uiFlags, c.m_uiFlags | LOCATION_FLAG_PLAIN_LOCATION);
        }
        // Type 29 does not carry the first value: the 12 put into the fix comes back as 0 there,
        // and as 12 for type 35.
        EXPECT_EQ(back.m_uiFirstValue, c.m_uiType == 35 ? 12u : 0u);
    }
}

// Channel types without a live media packet map to 0, and the builder then returns false and
// leaves the record incomplete. The playback types are among them, since they go through
// SetFromPlaybackPacketInfo. The number 99 stands for a channel type outside the named ones.
TEST(PacketRecord, MediaBuilderMapsChannelTypes)
{
    const struct
    {
        int32_t m_iChannelType;
        uint32_t m_uiType;
    } cases[] = {{mtVideo, 1},         {mtAudio, 2},          {mtVideoOut, 50},      {mtAudioOut, 21},
                 {mtECGStream, 39},    {mtDiagnosticStream, 42}, {mtTemperature, 52}, {mtSerialPort, 63},
                 {mtSerialPortOut, 64}, {mtEthernet, 68},     {mtMixed, 0},          {mtGeneral, 0},
                 {mtPlaybackVideo, 0}, {mtPlaybackAudio, 0},  {mtEndOfStream, 0},    {99, 0}};
    const uint8_t abyPayload[] = {9, 8, 7};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_iChannelType);
        SBinaryPacketFields record;
        SMediaPacketInfo info;
        info.m_iChannelType = c.m_iChannelType;
        info.m_iDeviceID = 5;
        info.m_pPayload = abyPayload;
        info.m_iPayloadLength = 3;
        EXPECT_EQ(record.SetFromMediaPacketInfo(info), c.m_uiType != 0);
        EXPECT_EQ(record.m_bptPacketType, c.m_uiType);
        if (c.m_uiType == 0)
        {
            EXPECT_FALSE(record.m_bComplete);
            continue;
        }
        // 33 bytes of header and 3 of payload. The length is the same for each of the mapped types
        // in the table.
        EXPECT_EQ(record.m_iPacketLength, 36);
        SMediaPacketInfo back;
        ASSERT_TRUE(record.GetMediaPacketInfo(back));
        EXPECT_EQ(back.m_iChannelType, c.m_iChannelType);
        EXPECT_EQ(back.m_iDeviceID, 5);
        ASSERT_EQ(back.m_iPayloadLength, 3);
        EXPECT_EQ(std::memcmp(back.m_pPayload, abyPayload, 3), 0);
        SPlaybackPacketInfo playback;
        // Set to a wrong value first, to show that a refused extraction still clears the output
        // and does not leave old contents in it.
        playback.m_iChannelType = 77;
        EXPECT_FALSE(record.GetPlaybackPacketInfo(playback));
        EXPECT_EQ(playback.m_iChannelType, 0);
    }
}

TEST(PacketRecord, PlaybackBuilderAndExtractor)
{
    const uint32_t auiRoute[] = {4, 5};
    const uint8_t abyPayload[] = {1, 2, 3, 4};
    // The first pair is spelled out because it fixes the element type of the list; the braces
    // after it have no type of their own to deduce from.
    for (auto [iChannelType, uiType] : {std::pair{mtPlaybackVideo, 6u}, {mtPlaybackAudio, 7u}, {mtEndOfStream, 38u}})
    {
        SPlaybackPacketInfo info;
        info.m_iChannelType = iChannelType;
        info.m_iDeviceID = 8;
        info.m_iRouteCount = 2;
        info.m_puiRoute = auiRoute;
        info.m_uiPlaybackWord1 = 101;
        info.m_uiPlaybackWord2 = 102;
        info.m_uiPlaybackWord3 = 103;
        info.m_uiPlaybackWord4 = 104;
        info.m_pPayload = abyPayload;
        info.m_iPayloadLength = 4;
        SBinaryPacketFields record;
        ASSERT_TRUE(record.SetFromPlaybackPacketInfo(info));
        EXPECT_EQ(record.m_bptPacketType, uiType);
        // 53 fixed bytes, two hops of 4 and four bytes of payload make 65. With this route the
        // four words lie at offsets 17, 21, 25 and 29, and they move by 4 for each hop.
        EXPECT_EQ(record.m_iPacketLength, 53 + 8 + 4);
        // Words on the wire in the order 1, 2, 3, 4 after the route.
        EXPECT_EQ(ReadUInt32LE(record.m_pPacketBuffer + 17), 101u);
        EXPECT_EQ(ReadUInt32LE(record.m_pPacketBuffer + 29), 104u);
        SBinaryPacketFields parsed;
        ASSERT_EQ(parsed.ParsePacket(record.m_pPacketBuffer, record.m_iPacketLength), 0);
        SPlaybackPacketInfo back;
        // A leftover that the extractor has to overwrite; the 0 expected below comes from the
        // packet, whose source was not set.
        back.m_bySource = 9;
        ASSERT_TRUE(parsed.GetPlaybackPacketInfo(back));
        EXPECT_EQ(back.m_iChannelType, iChannelType);
        ASSERT_EQ(back.m_iRouteCount, 2);
        EXPECT_EQ(back.m_puiRoute[1], 5u);
        EXPECT_EQ(back.m_uiPlaybackWord1, 101u);
        EXPECT_EQ(back.m_uiPlaybackWord2, 102u);
        EXPECT_EQ(back.m_uiPlaybackWord3, 103u);
        EXPECT_EQ(back.m_uiPlaybackWord4, 104u);
        EXPECT_EQ(back.m_bySource, 0);
        SMediaPacketInfo media;
        // The media extractor accepts a playback packet as well. The reverse does not hold:
        // MediaBuilderMapsChannelTypes expects GetPlaybackPacketInfo to refuse media packets.
        EXPECT_TRUE(parsed.GetMediaPacketInfo(media));
        EXPECT_EQ(media.m_iChannelType, iChannelType);
    }
    SPlaybackPacketInfo bad;
    bad.m_iChannelType = mtVideo;
    SBinaryPacketFields record;
    EXPECT_FALSE(record.SetFromPlaybackPacketInfo(bad));
    EXPECT_EQ(record.m_bptPacketType, 0u);
    bad.m_iChannelType = mtPlaybackVideo;
    // 51 hops are more than the builder takes. The route has real storage for all of them, so the
    // refusal comes from the count and not from a bad pointer.
    bad.m_iRouteCount = 51;
    std::vector<uint32_t> route(51, 1);
    bad.m_puiRoute = route.data();
    EXPECT_FALSE(record.SetFromPlaybackPacketInfo(bad));
}

// One record serves for the builders in turn, so each call also has to replace the type, length
// and payload that the call before it left behind. The byte lists pin the little-endian order:
// 0x01020304 goes out as 4, 3, 2, 1.
TEST(PacketRecord, SmallBuildersAndExtractors)
{
    SBinaryPacketFields record;
    ASSERT_TRUE(record.SetDeviceByteValue(77, 200));
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 20, 2, 77, 0, 0, 0, 200}));
    ASSERT_TRUE(record.SetDeviceValue(1, 0x01020304));
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 27, 2, 1, 0, 0, 0, 4, 3, 2, 1}));
    ASSERT_TRUE(record.SetSecondDeviceValue(2, 5));
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 31, 2, 2, 0, 0, 0, 5, 0, 0, 0}));
    ASSERT_TRUE(record.SetConnectionToken(0xAABBCCDD));
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 10, 2, 0xDD, 0xCC, 0xBB, 0xAA}));
    ASSERT_TRUE(record.SetMessagePacket("ab", 2));
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 13, 2, 2, 0, 'a', 'b'}));
    ASSERT_TRUE(record.SetDatagramMessage("x", 1, 4, 9, 8));
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 18, 2, 4, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0, 1, 0, 'x'}));
    // A payload the 16-bit length cannot say is refused.
    std::vector<char> big(70000, 'a');
    EXPECT_FALSE(record.SetMessagePacket(big.data(), static_cast<int>(big.size())));
    // The record held a complete packet before this call. A refused builder has to take the flag
    // back, or a caller could send the old packet as if it were the new one.
    EXPECT_FALSE(record.m_bComplete);

    SResendRequest request;
    request.m_iDeviceID = 3;
    request.m_iChannelType = 200;
    request.m_iChannelIndex = -1;
    request.m_uiFirstSequence = 10;
    request.m_uiCount = 4;
    ASSERT_TRUE(record.SetFromResendRequest(request));
    // Five bytes of header, four of device, one each for channel type and channel index, four of
    // sequence and four of count.
    EXPECT_EQ(record.m_iPacketLength, 19);
    SBinaryPacketFields parsed;
    ASSERT_EQ(parsed.ParsePacket(record.m_pPacketBuffer, record.m_iPacketLength), 0);
    SResendRequest back;
    ASSERT_TRUE(parsed.GetResendRequest(back));
    // Single bytes read back signed: 200 is -56.
    EXPECT_EQ(back.m_iChannelType, -56);
    EXPECT_EQ(back.m_iChannelIndex, -1);
    EXPECT_EQ(back.m_uiFirstSequence, 10u);
    EXPECT_EQ(back.m_uiCount, 4u);
    SDeviceStatusValue wrong;
    // The record holds a resend request, so an extractor for another type has to return false.
    EXPECT_FALSE(parsed.GetDeviceStatusValue(wrong));

    SPlaybackListInfo list;
    const uint32_t auiRoute[] = {1, 2, 3};
    list.m_iRouteCount = 3;
    list.m_puiRoute = auiRoute;
    list.m_iDeviceID = 4;
    list.m_dLatitude = -45.0;
    list.m_iChannelIndex = 2;
    list.m_uiListWord = 0x1234;
    list.m_cSource = 2;
    ASSERT_TRUE(record.SetFromPlaybackListInfo(list));
    // 46 fixed bytes and three hops of 4.
    EXPECT_EQ(record.m_iPacketLength, 46 + 12);
    ASSERT_EQ(parsed.ParsePacket(record.m_pPacketBuffer, record.m_iPacketLength), 0);
    SPlaybackListInfo listBack;
    ASSERT_TRUE(parsed.GetPlaybackListInfo(listBack));
    EXPECT_EQ(listBack.m_iRouteCount, 3);
    EXPECT_EQ(listBack.m_iChannelIndex, 2);
    EXPECT_EQ(listBack.m_uiListWord, 0x1234u);
    EXPECT_EQ(listBack.m_cSource, 2);
    // One wire step of latitude is 90 / 2147483647, about 4.2e-8 degrees, so the tolerance leaves
    // room for a little more than two steps.
    EXPECT_NEAR(listBack.m_dLatitude, -45.0, 1e-7);
    EXPECT_EQ(listBack.m_iIndex, -1);

    // After the header come three 4-byte numbers, four single bytes, a one-byte length and the
    // text. The payload therefore starts at 5 + 12 + 4 + 1 = 22, and the extractor returns a
    // pointer into deviceRecord itself.
    const std::vector<uint8_t> deviceRecord =
        Header(36, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 11, 22, 33, 44, 2, 'h', 'i'});
    ASSERT_EQ(parsed.ParsePacket(deviceRecord.data(), static_cast<int>(deviceRecord.size())), 0);
    SDeviceRecordInfo info;
    ASSERT_TRUE(parsed.GetDeviceRecordInfo(info));
    // Wire bytes 1, 3, 2, 4.
    EXPECT_EQ((std::vector<uint8_t>(info.m_abyBytes, info.m_abyBytes + 4)), (std::vector<uint8_t>{11, 33, 22, 44}));
    EXPECT_EQ(info.m_iPayloadLength, 2);
    EXPECT_EQ(info.m_pPayload, deviceRecord.data() + 22);

    const std::vector<uint8_t> pair = Header(51, {9, 0, 0, 0, 0xFF, 0xFF, 7, 0});
    ASSERT_EQ(parsed.ParsePacket(pair.data(), static_cast<int>(pair.size())), 0);
    SDeviceChannelPair pairInfo;
    // Cleared first, so the 1 expected below has to come from the extractor. The channel bytes
    // 0xFF 0xFF read as 65535 and not as -1, since this layout holds the channel as an unsigned
    // 16-bit number.
    pairInfo.m_uiWord = 0;
    ASSERT_TRUE(parsed.GetDeviceChannelPair(pairInfo));
    EXPECT_EQ(pairInfo.m_iChannelIndex, 65535);
    EXPECT_EQ(pairInfo.m_uiSecondValue, 7u);
    EXPECT_EQ(pairInfo.m_uiWord, 1u);
}

// A type without a layout composes to the common 5-byte header alone and is not an error.
TEST(PacketRecord, HeaderSizesAndUndefinedTypes)
{
    SBinaryPacketFields record;
    for (uint32_t uiType : {0u, 3u, 12u, 30u, 56u, 61u, 67u, 69u, 255u})
    {
        record.m_bptPacketType = uiType;
        EXPECT_EQ(record.GetHeaderSize(), 5);
        record.m_iPayloadLength = 0;
        ASSERT_TRUE(record.CreatePacketFromInfo()) << uiType;
        EXPECT_EQ(record.m_iPacketLength, 5);
    }
    record.Reset();
    record.m_bptPacketType = bptPlaybackVideo;
    ASSERT_TRUE(record.CreatePacketFromInfo());
    EXPECT_EQ(record.m_iPacketLength, 53);
    record.m_bptPacketType = bptStreamMultiAcknowledgement;
    record.m_uiCount = 2;
    // The entries count as header, not as payload: 5 bytes, one for the session, two for the count
    // and two serials of 4. For the file block type the sum is 19 fixed bytes, one hop of 4 and
    // two entries of 8. GetHeaderSize needs the count alone, so it works before the entries are
    // attached.
    EXPECT_EQ(record.GetHeaderSize(), 16);
    record.m_bptPacketType = bptFileBlockMultiAcknowledgement;
    ASSERT_TRUE(record.m_Route.Push(1));
    EXPECT_EQ(record.GetHeaderSize(), 19 + 4 + 16);
    // A count the 16-bit field cannot say, or entries that are not there.
    record.m_uiCount = 70000;
    EXPECT_FALSE(record.CreatePacketFromInfo());
    record.m_uiCount = 1;
    record.m_pCountedEntries = nullptr;
    EXPECT_FALSE(record.CreatePacketFromInfo());
}

TEST(PacketRecord, WritePacketNeverWritesPastTheLength)
{
    uint8_t abyBuffer[64];
    // A fill value that shows which bytes were written. Byte 0 must be unchanged after the refused
    // call, so the length is checked before the first write, and byte 13 is the first one past the
    // packet.
    std::memset(abyBuffer, 0xEE, sizeof(abyBuffer));
    SBinaryPacketFields record;
    record.m_bptPacketType = bptDeviceValue;
    record.m_pPacketBuffer = abyBuffer;
    record.m_iPacketLength = 10;  // the layout needs 13
    EXPECT_FALSE(record.WritePacket(true));
    EXPECT_EQ(abyBuffer[0], 0xEE);
    // Derives the length from the type and payload again; WritePacket checks against
    // m_iPacketLength but does not correct it.
    record.ComputePacketLength();
    EXPECT_EQ(record.m_iPacketLength, 13);
    EXPECT_TRUE(record.WritePacket(true));
    EXPECT_EQ(abyBuffer[13], 0xEE);
}

TEST(PacketRecord, PayloadOutsideThePacketIsATrailingBuffer)
{
    std::vector<uint8_t> payload(5000, 0x5A);
    SBinaryPacketFields record;
    // Has to be set before the builder runs, because the builder composes at once and decides
    // there whether the payload is copied in.
    record.m_bPayloadInPacket = false;
    SMediaPacketInfo info;
    info.m_iChannelType = mtVideo;
    info.m_pPayload = payload.data();
    info.m_iPayloadLength = 5000;
    ASSERT_TRUE(record.SetFromMediaPacketInfo(info));
    EXPECT_EQ(record.m_iPacketLength, 33);
    // The length field still names the 5000 bytes, although the packet itself ends after 33. The
    // receiver sees one packet when the trailing buffer is sent right behind it.
    EXPECT_EQ(ReadUInt32LE(record.m_pPacketBuffer + 21), 5000u);
    const void* pData = nullptr;
    int iLength = 0;
    // Index 0 gives nothing; the payload outside the packet is number 1. The flag is read at the
    // time of the call, so setting it back to true below takes the buffer away again.
    EXPECT_FALSE(record.GetTrailingBuffer(0, &pData, &iLength));
    ASSERT_TRUE(record.GetTrailingBuffer(1, &pData, &iLength));
    EXPECT_EQ(pData, payload.data());
    EXPECT_EQ(iLength, 5000);
    EXPECT_FALSE(record.GetTrailingBuffer(2, &pData, &iLength));
    record.m_bPayloadInPacket = true;
    EXPECT_FALSE(record.GetTrailingBuffer(1, &pData, &iLength));
}

TEST(PacketRecord, PayloadInOwnBufferIsNotCopiedAgain)
{
    SBinaryPacketFields record;
    ASSERT_TRUE(record.SetMessagePacket("hello", 5));
    uint8_t* pPayload = record.m_pPayloadPtr;
    // After composing, the payload pointer leads to the copy behind the 7-byte header and no
    // longer to the caller's text. Later changes can therefore be made through it.
    EXPECT_EQ(pPayload, record.m_pPacketBuffer + 7);
    // The payload grows in place: the header is rewritten, the bytes stay.
    std::memcpy(pPayload, "HELLO", 5);
    record.m_iPayloadLength = 3;
    // The order matters: first the new payload length, then the packet length derived from it,
    // then the header. WritePacket finds the payload already at its place, so the result keeps
    // "HEL".
    record.ComputePacketLength();
    ASSERT_TRUE(record.WritePacket(true));
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 13, 2, 3, 0, 'H', 'E', 'L'}));
}

TEST(PacketRecord, MakeBufferOwnedAndCopies)
{
    std::vector<uint8_t> packet = Header(53, {4, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0});
    SBinaryPacketFields record;
    ASSERT_EQ(record.ParsePacket(packet.data(), static_cast<int>(packet.size())), 0);
    // A copy of a parsed record still points into the receive buffer.
    SBinaryPacketFields shallow(record);
    EXPECT_EQ(shallow.m_pPacketBuffer, packet.data());
    ASSERT_TRUE(record.MakeBufferOwned());
    EXPECT_TRUE(record.MakeBufferOwned());
    // Wipes the receive buffer. What record returns after this can come only from its own copy.
    std::fill(packet.begin(), packet.end(), 0);
    EXPECT_NE(record.m_pPacketBuffer, packet.data());
    EXPECT_EQ(record.GetCountedSerial(0), 1u);
    EXPECT_EQ(record.GetCountedSerial(1), 2u);
    // The pointers are moved with the bytes. The payload is empty, so its pointer stands at the
    // end of the packet: 8 bytes up to the entries and two serials of 4 make 16.
    EXPECT_EQ(record.m_pPayloadPtr, record.m_pPacketBuffer + 16);

    // A copy of an owned packet owns its own bytes.
    SBinaryPacketFields copy(record);
    EXPECT_NE(copy.m_pPacketBuffer, record.m_pPacketBuffer);
    EXPECT_EQ(Bytes(copy), Bytes(record));
    EXPECT_EQ(copy.GetCountedSerial(1), 2u);
    // The copy's entry pointer leads into the copy's buffer. Had it been copied as it stood, it
    // would dangle once the source record is gone.
    EXPECT_EQ(copy.m_pCountedEntries, copy.m_pPacketBuffer + 8);
    SBinaryPacketFields assigned;
    // Gives the target a packet of its own first, so the assignment has to replace an existing
    // buffer and not just fill an empty record.
    ASSERT_TRUE(assigned.SetDeviceValue(1, 2));
    assigned = record;
    EXPECT_EQ(Bytes(assigned), Bytes(record));
    EXPECT_NE(assigned.m_pPacketBuffer, record.m_pPacketBuffer);
    EXPECT_TRUE(assigned.m_bComplete);
}

// Two depths of clearing. ResetState drops the payload and the send flags but keeps the type;
// Reset also empties the route, releases the buffer and puts the version back to 2.
TEST(PacketRecord, ResetAndResetState)
{
    SBinaryPacketFields record;
    ASSERT_TRUE(record.SetMessagePacket("abc", 3));
    record.m_bCompletionAfterTransport = true;
    record.m_bPayloadInPacket = false;
    record.ResetState();
    EXPECT_FALSE(record.m_bComplete);
    EXPECT_FALSE(record.m_bCompletionAfterTransport);
    EXPECT_TRUE(record.m_bPayloadInPacket);
    EXPECT_EQ(record.m_iPayloadLength, 0);
    EXPECT_EQ(record.m_bptPacketType, bptMessagePacket);
    ASSERT_TRUE(record.m_Route.Push(3));
    record.Reset();
    EXPECT_EQ(record.m_bptPacketType, 0u);
    EXPECT_EQ(record.m_byVersion, 2);
    EXPECT_EQ(record.m_Route.GetCount(), 0);
    EXPECT_EQ(record.m_OwnBuffer.GetSize(), 0u);
    EXPECT_EQ(record.m_pPacketBuffer, nullptr);
}

namespace
{
// Notes the number of calls and the arguments of the last one. It keeps the pointer without
// reading from it.
class CCountingHandler : public IDataTransportHandler
{
public:
    bool HandleData(const void* pData, int iLength, int iCode) override
    {
        ++m_iCalls;
        m_pData = pData;
        m_iLength = iLength;
        m_iCode = iCode;
        return true;
    }
    int m_iCalls = 0;
    const void* m_pData = nullptr;
    int m_iLength = 0;
    int m_iCode = 0;
};

// Keeps the pointer and does nothing to the record, so the test can still look at its state after
// the return.
class CRecordingPool : public IBinaryPacketsPool
{
public:
    void ReturnPacket(SBinaryPacketFields* pPacket) override { m_Returned.push_back(pPacket); }
    std::vector<SBinaryPacketFields*> m_Returned;
};
} // namespace

TEST(PacketRecord, TransportDoneRunsOnceForTheLastTransport)
{
    // Handler and pool are declared before the record that points to them, so they are destroyed
    // after it.
    CCountingHandler handler;
    CRecordingPool pool;
    SBinaryPacketFields record;
    record.m_pOwningPool = &pool;
    record.m_pCompletionHandler = &handler;
    record.m_uiPoolStatus = bpsSendOnce;
    // Three sends share this record. Each HandleData call takes one off, and the call that brings
    // the count to 0 returns true, runs the handler, clears m_bSending and gives the record back.
    // The handler sees the arguments of that last call, so -793 arrives and the earlier -785 does
    // not.
    record.m_iPendingTransports = 3;
    record.m_bSending = true;
    int iDummy = 0;
    EXPECT_FALSE(record.HandleData(&iDummy, 1, 0));
    EXPECT_FALSE(record.HandleData(&iDummy, 1, -785));
    EXPECT_EQ(handler.m_iCalls, 0);
    EXPECT_TRUE(record.m_bSending.load());
    EXPECT_TRUE(record.HandleData(&iDummy, 4, -793));
    EXPECT_EQ(handler.m_iCalls, 1);
    EXPECT_EQ(handler.m_iCode, -793);
    EXPECT_EQ(handler.m_iLength, 4);
    EXPECT_EQ(record.m_iLastTransportResult.load(), -793);
    EXPECT_FALSE(record.m_bSending.load());
    ASSERT_EQ(pool.m_Returned.size(), 1u);
    EXPECT_EQ(pool.m_Returned[0], &record);

    // Kept for resends: reserved, not returned.
    record.m_uiPoolStatus = bpsSendResend;
    // The count was used up above and has to be set again, or the next call would not be the last
    // transport.
    record.m_iPendingTransports = 1;
    EXPECT_TRUE(record.HandleData(&iDummy, 1, 0));
    EXPECT_EQ(record.m_uiPoolStatus.load(), uint32_t(bpsReserved));
    EXPECT_EQ(pool.m_Returned.size(), 1u);

    // A free-standing record ignores the return.
    SBinaryPacketFields loose;
    loose.m_uiPoolStatus = bpsSendOnce;
    loose.m_iPendingTransports = 1;
    EXPECT_TRUE(loose.HandleData(&iDummy, 1, 0));
}

// A unit runs from its 4-byte start code up to the next one, start code included. The 24 bytes are
// cut at 0, 7 and 13, which gives lengths 7, 6 and 11; the last holds the three-byte code as
// ordinary content.
TEST(NalUnitParser, CutsAccessUnits)
{
    // SPS, PPS, IDR slice of H.264 with 4-byte start codes.
    const std::vector<uint8_t> unit = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0, 0, 1, 6};
    SNalUnitParser parser;
    parser.Init(unit.data(), static_cast<int>(unit.size()));
    std::vector<std::pair<int, int>> found;
    while (parser.GetNextUnit())
        found.push_back({static_cast<int>(parser.m_pUnit - unit.data()), parser.m_iUnitLength});
    // A three-byte start code is no unit boundary.
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{0, 7}, {7, 6}, {13, 11}}));
    EXPECT_FALSE(parser.GetNextUnit());

    // H.264 keeps the type in the low five bits, so 0x65 is 5. HEVC keeps it in the six bits above
    // the lowest one, hence the shift, and the set low bit in (34 << 1) | 1 must not change the
    // result. Kinds 1 to 4 are VPS, SPS, PPS and IDR slice; others give 0, as does an algorithm
    // that is neither.
    const struct
    {
        int m_iAlgorithm;
        uint8_t m_byHeader;
        int m_iKind;
    } kinds[] = {
        {caH264, 0x65, 4}, {caH264, 0x67, 2}, {caH264, 0x68, 3}, {caH264, 0x41, 0}, {caH264, 0x06, 0},
        {caHEVC, 19 << 1, 4}, {caHEVC, 20 << 1, 4}, {caHEVC, 32 << 1, 1}, {caHEVC, 33 << 1, 2},
        {caHEVC, (34 << 1) | 1, 3}, {caHEVC, 1 << 1, 0}, {caAAC, 0x65, 0},
    };
    for (const auto& k : kinds)
    {
        const uint8_t abyUnit[] = {0, 0, 0, 1, k.m_byHeader, 0x80};
        parser.Init(abyUnit, sizeof(abyUnit));
        ASSERT_TRUE(parser.GetNextUnit());
        EXPECT_EQ(parser.GetUnitKind(k.m_iAlgorithm), k.m_iKind) << k.m_iAlgorithm << "/" << int(k.m_byHeader);
        EXPECT_EQ(parser.m_iUnitLength, 6);
        EXPECT_FALSE(parser.GetNextUnit());
    }
}

TEST(NalUnitParser, ShortTailsGiveKindZeroAndStop)
{
    // A unit followed by a bare start code: the start code is a last unit of
    // its own, without a header byte.
    const std::vector<uint8_t> trailing = {0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1};
    SNalUnitParser parser;
    parser.Init(trailing.data(), static_cast<int>(trailing.size()));
    ASSERT_TRUE(parser.GetNextUnit());
    EXPECT_EQ(parser.m_iUnitLength, 6);
    EXPECT_EQ(parser.GetUnitKind(caH264), 4);
    ASSERT_TRUE(parser.GetNextUnit());
    EXPECT_EQ(parser.m_iUnitLength, 4);
    EXPECT_EQ(parser.GetUnitKind(caH264), 0);
    // Already set together with the last unit, before GetNextUnit returns false for the first
    // time.
    EXPECT_TRUE(parser.m_bDone);
    EXPECT_FALSE(parser.GetNextUnit());
    // Buffers of 1 to 4 bytes, each in a block of its exact size.
    for (int iLength = 1; iLength <= 4; ++iLength)
    {
        // The bytes hold no start code, yet the buffer is handed out as one unit. The header byte
        // would be at index 4, past the end for these lengths, so the kind has to be 0 without a
        // read.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(iLength)]);
        std::memset(exact.get(), 0x65, static_cast<size_t>(iLength));
        parser.Init(exact.get(), iLength);
        ASSERT_TRUE(parser.GetNextUnit());
        EXPECT_EQ(parser.m_iUnitLength, iLength);
        EXPECT_EQ(parser.GetUnitKind(caH264), 0);
        EXPECT_EQ(parser.GetUnitKind(caHEVC), 0);
        EXPECT_FALSE(parser.GetNextUnit());
    }
    // A null buffer gives no unit even with a positive length, and neither does a length of 0.
    parser.Init(nullptr, 10);
    EXPECT_FALSE(parser.GetNextUnit());
    parser.Init(trailing.data(), 0);
    EXPECT_FALSE(parser.GetNextUnit());
}

TEST(NalUnitParser, NoFurtherStartCodeRunsToTheEnd)
{
    std::vector<uint8_t> buffer = {0, 0, 0, 1, 0x41};
    // The filler contains no zero, so no part of it can look like a start code and the search runs
    // to the last byte.
    buffer.resize(500, 0x11);
    SNalUnitParser parser;
    parser.Init(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_TRUE(parser.GetNextUnit());
    EXPECT_EQ(parser.m_iUnitLength, 500);
    EXPECT_FALSE(parser.GetNextUnit());
}

namespace
{
// The same numbers as in PacketFixturesTest.cpp. RandomPacket draws from this list, so a type
// missing here is not built by the fuzz test.
const uint32_t DEFINED_TYPES[] = {1,  2,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                  23, 24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
                                  44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 62, 63, 64, 65, 66, 68};

// A well-formed packet of a random defined type with random field values.
std::vector<uint8_t> RandomPacket(std::mt19937& random)
{
    SBinaryPacketFields record;
    record.m_bptPacketType = DEFINED_TYPES[random() % std::size(DEFINED_TYPES)];
    const int iHops = static_cast<int>(random() % 6);
    for (int i = 0; i < iHops; ++i)
        record.m_Route.Push(random());
    record.m_iDeviceID = static_cast<int32_t>(random());
    record.m_uiSequence = random();
    record.m_uiFlags = random();
    record.m_uiToken = random();
    record.m_uiValue = random();
    record.m_ullTime = (uint64_t(random()) << 32) | random();
    record.m_bySession = static_cast<uint8_t>(random());
    // Room for the largest case: up to four entries of 8 bytes are 32.
    std::vector<uint8_t> entries(40);
    for (uint8_t& byValue : entries)
        byValue = static_cast<uint8_t>(random());
    record.m_uiCount = random() % 5;
    record.m_pCountedEntries = entries.data();
    std::vector<uint8_t> payload(random() % 200);
    for (uint8_t& byValue : payload)
        byValue = static_cast<uint8_t>(random());
    record.m_pPayloadPtr = payload.data();
    record.m_iPayloadLength = static_cast<int32_t>(payload.size());
    if (!record.CreatePacketFromInfo())
        return {};
    return Bytes(record);
}
} // namespace

// Random bytes and mutated well-formed packets: every parse stays inside its
// buffer (each buffer is an exact-size heap block, so the address sanitizer
// sees a read past it), and whatever parses completely composes back to the
// same bytes.
TEST(PacketRecordFuzz, ParseStaysInsideItsLength)
{
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 random(20261217);
    // Reused for all rounds on purpose. A value left from an earlier packet would show when the
    // next one is composed and compared.
    SBinaryPacketFields record;
    int iComplete = 0;
    int aiResults[9] = {};
    for (int iRound = 0; iRound < 200000; ++iRound)
    {
        std::vector<uint8_t> bytes;
        // 0 gives random bytes, 1 a cut packet, 2 one byte too many, 3 a changed byte anywhere, 4
        // a changed byte at offsets 5 to 8, right behind the header. 5 to 7 leave the packet as it
        // was built.
        const uint32_t uiShape = random() % 8;
        if (uiShape == 0)
        {
            bytes.resize(random() % 80);
            for (uint8_t& byValue : bytes)
                byValue = static_cast<uint8_t>(random());
            // Half of the random buffers get a valid start, or nearly all of them would be turned
            // away at the first three bytes. The types 0 to 69 include undefined ones.
            if (bytes.size() >= 5 && random() % 2)
            {
                std::memcpy(bytes.data(), "KZT", 3);
                bytes[3] = static_cast<uint8_t>(random() % 70);
                bytes[4] = 2;
            }
        }
        else
        {
            bytes = RandomPacket(random);
            ASSERT_FALSE(bytes.empty());
            if (uiShape == 1)
                bytes.resize(random() % bytes.size());
            else if (uiShape == 2)
                bytes.push_back(static_cast<uint8_t>(random()));
            else if (uiShape == 3)
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            else if (uiShape == 4 && bytes.size() > 9)
                bytes[5 + random() % 4] = static_cast<uint8_t>(random());
        }
        const int iLength = static_cast<int>(bytes.size());
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        // An empty vector may return null from data(), which std::memcpy must not be given even
        // for 0 bytes.
        if (iLength)
            std::memcpy(exact.get(), bytes.data(), bytes.size());
        const int iResult = record.ParsePacket(exact.get(), iLength);
        // These two also guard the index into aiResults, which has a place for each of the results
        // 0 to 8.
        ASSERT_GE(iResult, 0);
        ASSERT_LE(iResult, 8);
        ++aiResults[iResult];
        if (iResult != 0)
            continue;
        ++iComplete;
        ASSERT_GE(record.m_iPayloadLength, 0);
        ASSERT_EQ(record.m_pPayloadPtr + record.m_iPayloadLength, exact.get() + iLength);
        const uint32_t uiType = record.m_bptPacketType;
        // Types with scaled numbers are left out, since truncating a second time can change the
        // last unit. The plain location would also gain its flag.
        if (uiType == bptLocation || uiType == bptTimedLocation || uiType == bptTimedLocationWithValue ||
            uiType == bptPlaybackList || uiType == bptDeviceStatusValue)
            continue;
        SBinaryPacketFields copy;
        // The source still points into exact, so the copy does too, and composing reads entries
        // and payload from there while writing to a buffer of its own.
        copy = record;
        ASSERT_TRUE(copy.CreatePacketFromInfo());
        ASSERT_EQ(Bytes(copy), bytes) << "type " << uiType;
    }
    // Every result is reached, complete packets of many types among them.
    for (int iResult = 0; iResult <= 8; ++iResult)
        EXPECT_GT(aiResults[iResult], 50) << iResult;
    // Three of the eight shapes are unchanged packets, about 75000 of the 200000 rounds, so the
    // limit leaves a wide margin.
    EXPECT_GT(iComplete, 50000);
}

// The reliable stream's packets, by the sizes and bytes its peers expect.
TEST(StreamPackets, DataAckAndStartLayouts)
{
    SBinaryPacketFields record;
    record.m_bptPacketType = bptStreamData;
    record.m_bySession = 4;
    record.m_uiSequence = 7;
    // m_pPayloadPtr is not const, but the literal must not be written to. Composing copies the
    // bytes into the record's buffer.
    record.m_pPayloadPtr = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("abc"));
    record.m_iPayloadLength = 3;
    ASSERT_TRUE(record.CreatePacketFromInfo());
    // One byte of session, four of sequence and two of length follow the common header, so the
    // payload starts at offset 12.
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 44, 2, 4, 7, 0, 0, 0, 3, 0, 'a', 'b', 'c'}));

    const struct
    {
        uint32_t m_uiType;
        int m_iSize;
    } sizes[] = {{45, 10}, {46, 6}, {47, 10}, {48, 10}, {49, 6}, {54, 10}, {62, 6}};
    for (const auto& c : sizes)
    {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = c.m_uiType;
        ASSERT_TRUE(packet.CreatePacketFromInfo());
        EXPECT_EQ(packet.m_iPacketLength, c.m_iSize) << c.m_uiType;
        std::vector<uint8_t> bytes = Bytes(packet);
        SBinaryPacketFields parsed;
        EXPECT_EQ(parsed.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), 0) << c.m_uiType;
        // One byte more or less is refused.
        bytes.push_back(0);
        EXPECT_EQ(parsed.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), 7) << c.m_uiType;
        // One byte was added above, so taking two away leaves the packet one byte short. Too long
        // is result 7, too short is 4.
        bytes.resize(bytes.size() - 2);
        EXPECT_EQ(parsed.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), 4) << c.m_uiType;
    }
    // A start with window 0 and frame size 0 is taken as it came.
    const std::vector<uint8_t> start = Header(47, {9, 0, 0, 0, 0});
    SBinaryPacketFields parsed;
    ASSERT_EQ(parsed.ParsePacket(start.data(), static_cast<int>(start.size())), 0);
    EXPECT_EQ(parsed.m_bySession, 9);
    EXPECT_EQ(parsed.m_usFrames, 0);
    EXPECT_EQ(parsed.m_usFrameSize, 0);
}

// Bytes appended to a queued Data packet: the header is written again in
// place and the payload is not copied.
TEST(StreamPackets, AppendingToAQueuedDataPacket)
{
    SBinaryPacketFields record;
    uint8_t abySlice[1600];
    // Lends the record outside storage, so composing writes into abySlice. The room left behind
    // the packet is what allows appending without a move.
    record.m_OwnBuffer.Attach(abySlice, sizeof(abySlice));
    record.m_bptPacketType = bptStreamData;
    record.m_uiSequence = 1;
    record.m_pPayloadPtr = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("xy"));
    record.m_iPayloadLength = 2;
    ASSERT_TRUE(record.CreatePacketFromInfo());
    ASSERT_EQ(record.m_pPacketBuffer, abySlice);
    uint8_t* pPayload = record.m_pPayloadPtr;
    ASSERT_EQ(pPayload, abySlice + 12);
    // The new bytes go directly behind the first two, at offset 14. They count only after the
    // payload length is raised, the packet length recomputed and the header written, in that
    // order.
    std::memcpy(pPayload + 2, "zw", 2);
    record.m_iPayloadLength = 4;
    record.ComputePacketLength();
    ASSERT_TRUE(record.WritePacket(true));
    EXPECT_EQ(record.m_pPayloadPtr, pPayload);
    EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{'K', 'Z', 'T', 44, 2, 0, 1, 0, 0, 0, 4, 0, 'x', 'y', 'z', 'w'}));
}
