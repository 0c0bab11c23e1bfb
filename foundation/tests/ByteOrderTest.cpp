/*
 * Checks the byte order readers and writers and the WAV header writer against fixed bytes, round
 * trips and Python's wave module. Fields are placed at odd addresses, and in the writer and header
 * tests the bytes around them are filled with 0xAA, so a write outside the field is noticed.
 * Results are mostly compared as lower case hex text.
 */
#include "foundation/ByteOrder.h"
#include "foundation/TextEncodings.h"
#include "foundation/tests/OracleProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace
{
std::string HexOf(const uint8_t* p, size_t n)
{
    std::string s;
    BytesToHexString(p, int32_t(n), 0, s);
    return s;
}

TEST(ByteOrder, ReadersAtUnalignedAddresses)
{
    alignas(8) const uint8_t bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xFF};
    const uint8_t* p = bytes + 1;   // odd address
    EXPECT_EQ(ReadUInt32BE(p), 0x01020304u);
    EXPECT_EQ(ReadUInt32LE(p), 0x04030201u);
    EXPECT_EQ(ReadUInt16BE(p), 0x0102u);
    EXPECT_EQ(ReadUInt16LE(p), 0x0201u);
    EXPECT_EQ(ReadUInt64BE(p), 0x0102030405060788ull);
    EXPECT_EQ(ReadUInt64LE(p), 0x8807060504030201ull);
    EXPECT_EQ(ReadUInt16BE(bytes + 8), 0x88FFu);   // zero-extended, never sign-extended
    // Bytes 6 to 9 are 06 07 88 FF, and the last one becomes the highest. The read ends exactly at
    // the end of the array.
    EXPECT_EQ(ReadUInt32LE(bytes + 6), 0xFF880706u);
}

TEST(ByteOrder, WritersWriteExactlyTheField)
{
    uint8_t buffer[12];
    // The 24-bit cases show that WriteInt24BE does not clamp. It keeps the low 23 bits and takes
    // the top bit from the sign, so 0x00800000 gives 000000, where clamping would give 7fffff.
    struct SCase
    {
        void (*pfnWrite)(uint8_t*);
        size_t uiBytes;
        const char* szHex;
    } cases[] = {
        {[](uint8_t* p) { WriteUInt16BE(0x12345, p); }, 2, "2345"},   // cut to 16 bits
        {[](uint8_t* p) { WriteUInt16LE(0x12345, p); }, 2, "4523"},
        {[](uint8_t* p) { WriteUInt32BE(0x01020304, p); }, 4, "01020304"},
        {[](uint8_t* p) { WriteUInt32LE(0x01020304, p); }, 4, "04030201"},
        {[](uint8_t* p) { WriteUInt64BE(0x0102030405060708ull, p); }, 8, "0102030405060708"},
        {[](uint8_t* p) { WriteUInt64LE(0x0102030405060708ull, p); }, 8, "0807060504030201"},
        {[](uint8_t* p) { WriteInt24BE(-1, p); }, 3, "ffffff"},
        {[](uint8_t* p) { WriteInt24BE(0x123456, p); }, 3, "123456"},
        {[](uint8_t* p) { WriteInt24BE(2147483647, p); }, 3, "7fffff"},
        {[](uint8_t* p) { WriteInt24BE(-2147483647 - 1, p); }, 3, "800000"},
        {[](uint8_t* p) { WriteInt24BE(-8388608, p); }, 3, "800000"},
        {[](uint8_t* p) { WriteInt24BE(8388607, p); }, 3, "7fffff"},
        {[](uint8_t* p) { WriteInt24BE(0x00800000, p); }, 3, "000000"},   // bit 23 dropped, sign kept
        {[](uint8_t* p) { WriteInt24BE(0, p); }, 3, "000000"},
    };
    for (const SCase& c : cases)
    {
        std::memset(buffer, 0xAA, sizeof(buffer));
        // Writing at buffer + 1 leaves a marker byte on both sides and makes the address odd.
        c.pfnWrite(buffer + 1);
        EXPECT_EQ(buffer[0], 0xAA);
        EXPECT_EQ(HexOf(buffer + 1, c.uiBytes), c.szHex);
        EXPECT_EQ(buffer[1 + c.uiBytes], 0xAA) << "wrote past the field";
    }
}

TEST(ByteOrder, WriteThenReadRoundTrips)
{
    // The fixed seed gives the same 1000 values in each run, so a failure can be repeated.
    std::mt19937_64 random(11);
    uint8_t buffer[9] = {};
    for (int i = 0; i < 1000; ++i)
    {
        const uint64_t v = random();
        WriteUInt64BE(v, buffer + 1);
        EXPECT_EQ(ReadUInt64BE(buffer + 1), v);
        WriteUInt64LE(v, buffer + 1);
        EXPECT_EQ(ReadUInt64LE(buffer + 1), v);
        WriteUInt32BE(uint32_t(v), buffer + 1);
        EXPECT_EQ(ReadUInt32BE(buffer + 1), uint32_t(v));
        WriteUInt32LE(uint32_t(v), buffer + 1);
        EXPECT_EQ(ReadUInt32LE(buffer + 1), uint32_t(v));
        WriteUInt16BE(uint32_t(v), buffer + 1);
        EXPECT_EQ(ReadUInt16BE(buffer + 1), uint32_t(v & 0xFFFF));
        WriteUInt16LE(uint32_t(v), buffer + 1);
        EXPECT_EQ(ReadUInt16LE(buffer + 1), uint32_t(v & 0xFFFF));
        // v % 16777216 lies in 0 to 16777215, and taking off 8388608 gives the full signed 24-bit
        // range, -8388608 to 8388607.
        const int32_t i24 = int32_t(v % 16777216) - 8388608;
        WriteInt24BE(i24, buffer + 1);
        // Reads from buffer[0], one byte before the field, and the left shift pushes that byte
        // out. For -1 the word 00ffffff becomes ffffff00, and the signed right shift turns it into
        // -1.
        const int32_t iBack = int32_t(ReadUInt32BE(buffer) << 8) >> 8;   // sign-extend the three bytes
        EXPECT_EQ(iBack, i24);
    }
}

TEST(ByteOrder, WavHeaderFields)
{
    uint8_t header[WAV_HEADER_SIZE + 2];
    std::memset(header, 0xAA, sizeof(header));
    WriteWavHeader(header, 2, 2, 8000, 1000);
    EXPECT_EQ(std::memcmp(header, "RIFF", 4), 0);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 + 1000 = 1036.
    EXPECT_EQ(ReadUInt32LE(header + 4), 1036u);
    EXPECT_EQ(std::memcmp(header + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(ReadUInt32LE(header + 16), 16u);
    EXPECT_EQ(ReadUInt16LE(header + 20), 1u);
    EXPECT_EQ(ReadUInt16LE(header + 22), 2u);
    EXPECT_EQ(ReadUInt32LE(header + 24), 8000u);
    // Bytes per second: 8000 frames of 2 channels with 2 bytes each make 32000. The next field is
    // the size of one frame, 4 bytes.
    EXPECT_EQ(ReadUInt32LE(header + 28), 32000u);
    EXPECT_EQ(ReadUInt16LE(header + 32), 4u);
    EXPECT_EQ(ReadUInt16LE(header + 34), 16u);
    EXPECT_EQ(std::memcmp(header + 36, "data", 4), 0);
    EXPECT_EQ(ReadUInt32LE(header + 40), 1000u);
    EXPECT_EQ(header[44], 0xAA);

    // Values above 255 keep only their low byte, then a zero byte.
    WriteWavHeader(header, 257, 2, 8000, 0);
    EXPECT_EQ(header[22], 1);
    EXPECT_EQ(header[23], 0);
    // 257 channels of 2 bytes make 514, or 0x0202, of which the low byte 2 is kept.
    EXPECT_EQ(header[32], uint8_t(514));
    EXPECT_EQ(header[33], 0);
}

// python3's wave module writes the same header for PCM.
TEST(ByteOrder, WavHeaderAgreesWithPython)
{
    const std::string strOracle = RunOracle(
        "python3",
        "import io, wave\n"
        "for ch, width, rate, frames in [(1, 2, 8000, 500), (2, 2, 44100, 250), (1, 1, 11025, 7), (2, 3, 48000, 10)]:\n"
        "    f = io.BytesIO()\n"
        "    w = wave.open(f, 'wb')\n"
        "    w.setnchannels(ch); w.setsampwidth(width); w.setframerate(rate)\n"
        "    w.writeframes(bytes(ch * width * frames))\n"
        "    w.close()\n"
        "    print(f.getvalue()[:44].hex())\n",
        "");
    // Without output from Python there is nothing to compare, and substr below would throw once
    // its start lies past the end.
    ASSERT_FALSE(strOracle.empty());
    const int32_t cases[][4] = {{1, 2, 8000, 500}, {2, 2, 44100, 250}, {1, 1, 11025, 7}, {2, 3, 48000, 10}};
    size_t uiLine = 0;
    for (const auto& c : cases)
    {
        uint8_t header[WAV_HEADER_SIZE];
        // The last argument is the size of the data in bytes: 2 channels of 3 bytes and 10 frames
        // make 60.
        WriteWavHeader(header, c[0], c[1], c[2], uint32_t(c[0] * c[1] * c[3]));
        EXPECT_EQ(HexOf(header, sizeof(header)), strOracle.substr(uiLine, 88));
        // 44 header bytes print as 88 hex digits, and the line break makes 89.
        uiLine += 89;
    }
}
}
