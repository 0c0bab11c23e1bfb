/*
 * Checks ZlibCompressBuffer and ZlibUncompressBuffer against outside implementations and at their
 * limits. Compressed output is inflated by Python and streams made with compress2 are
 * decompressed, so a mistake shared by both functions cannot hide behind a round trip. The other
 * tests take streams from Compress, then cut, alter or cap them to pin the result codes, the
 * reported length and the size of the block. Generated inputs use fixed seeds.
 */
#include "documents/GZFile.h"

#include "DocumentsTestTools.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using namespace doctest_tools;

namespace
{

// Random bytes give deflate nothing to shorten, so the output is slightly longer than the input.
std::string RandomBytes(size_t uiLength, uint64_t ullSeed)
{
    CTestRandom random(ullSeed);
    std::string s(uiLength, '\0');
    for (char& c : s)
        c = static_cast<char>(random.Next());
    return s;
}

std::string Compress(const std::string& sInput)
{
    // compressBound is zlib's worst case, so a failure in here is not for want of room.
    std::vector<char> output(compressBound(sInput.size()) + 16);
    // The length is passed both ways: capacity going in, bytes written coming out.
    int32_t iLength = static_cast<int32_t>(output.size());
    EXPECT_EQ(ZlibCompressBuffer(output.data(), iLength, sInput.data(), static_cast<int32_t>(sInput.size())), 0);
    return std::string(output.data(), static_cast<size_t>(iLength));
}

// python3's zlib as the oracle for what we write.
std::string PythonInflate(const std::string& sCompressed)
{
    CScopedTempDir dir;
    WriteFileBytes(dir.File("in"), sCompressed);
    std::string sOutput;
    // The path travels as an argument, which keeps it out of the Python source. zlib.decompress
    // raises on a damaged or incomplete stream, and that gives the non-zero status tested below.
    int iStatus = RunShell("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read()))' " +
                               ShellQuote(dir.File("in")),
                           &sOutput);
    EXPECT_EQ(iStatus, 0);
    return sOutput;
}

} // namespace

TEST(ZlibBuffers, CompressGivesLevelOneZlibStream)
{
    // The 70000 random bytes exceed 65535, the most one stored deflate block can hold, so that
    // stream needs several blocks.
    for (const std::string& sInput : {std::string(), std::string("abc"), TextLike(100000, 1, 0), RandomBytes(70000, 2)})
    {
        std::string sCompressed = Compress(sInput);
        ASSERT_GE(sCompressed.size(), 2u);
        // 0x78 means deflate with a 32 KB window. The 0x01 carries the fastest-level mark and
        // makes the header, 0x7801 = 30721 = 31 * 991, divisible by 31 as zlib requires.
        EXPECT_EQ(static_cast<uint8_t>(sCompressed[0]), 0x78);
        EXPECT_EQ(static_cast<uint8_t>(sCompressed[1]), 0x01);
        EXPECT_EQ(PythonInflate(sCompressed), sInput);
    }
}

TEST(ZlibBuffers, CompressIntoTooSmallBuffer)
{
    std::string sInput = TextLike(1000, 3, 0);
    // Four bytes cannot hold even the 2-byte header and 4-byte checksum. Lack of room is reported
    // as 1, not as zlib's negative Z_BUF_ERROR.
    char output[4];
    int32_t iLength = sizeof(output);
    EXPECT_EQ(ZlibCompressBuffer(output, iLength, sInput.data(), static_cast<int32_t>(sInput.size())), 1);
    // Incompressible input one byte short of what it needs.
    std::string sRandom = RandomBytes(5000, 4);
    // The successful run measures the exact size, so the second one lacks room only for the last
    // checksum byte.
    size_t uiNeeded = Compress(sRandom).size();
    std::vector<char> buffer(uiNeeded - 1);
    iLength = static_cast<int32_t>(buffer.size());
    EXPECT_EQ(ZlibCompressBuffer(buffer.data(), iLength, sRandom.data(), static_cast<int32_t>(sRandom.size())), 1);
    // As an unsigned size, -1 would become 4294967295 and pass for ample room.
    int32_t iNegative = -1;
    EXPECT_NE(ZlibCompressBuffer(output, iNegative, sInput.data(), 3), 0);
}

TEST(ZlibBuffers, UncompressGrowsByDoublings)
{
    // The long run forces repeated growth, while the differing text at both ends shows that
    // earlier output survives it and later output lands in the right place.
    std::string sContent = TextLike(1000, 5, 0) + std::string(1000000, 'z') + TextLike(1000, 6, 0);
    std::string sCompressed = Compress(sContent);
    // Over 100 times the input length takes at least 7 doublings, as 2^6 is only 64.
    ASSERT_LT(sCompressed.size() * 100, sContent.size());
    CMemBlockPtr block;
    // A senseless start value shows that the length is purely an output here.
    int32_t iLength = -7;
    ASSERT_EQ(ZlibUncompressBuffer(sCompressed.data(), static_cast<int32_t>(sCompressed.size()), block, iLength,
                                   1 << 30),
              0);
    ASSERT_EQ(iLength, static_cast<int32_t>(sContent.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.GetData()), static_cast<size_t>(iLength)), sContent);
    EXPECT_GE(block.GetSize(), sContent.size());
    // Doublings from the input length: at most twice what was needed.
    EXPECT_LT(block.GetSize(), 2 * sContent.size());
    // The block's content length is not set.
    EXPECT_EQ(block.GetPosition(), 0u);
}

TEST(ZlibBuffers, UncompressReadsWhatOthersWrite)
{
    std::string sContent = TextLike(50000, 6, 0);
    // Level 0 only stores, the others compress with increasing effort.
    for (int iLevel : {0, 1, 6, 9})
    {
        std::vector<Bytef> output(compressBound(sContent.size()));
        uLongf ulLength = output.size();
        ASSERT_EQ(compress2(output.data(), &ulLength, reinterpret_cast<const Bytef*>(sContent.data()), sContent.size(),
                            iLevel),
                  Z_OK);
        CMemBlockPtr block;
        int32_t iLength = 0;
        ASSERT_EQ(ZlibUncompressBuffer(output.data(), static_cast<int32_t>(ulLength), block, iLength, 1 << 20), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block.GetData()), static_cast<size_t>(iLength)), sContent);
    }
}

TEST(ZlibBuffers, UncompressIntoLargerBlockKeepsIt)
{
    std::string sContent = "short content";
    std::string sCompressed = Compress(sContent);
    // The block starts larger than the 13 bytes of content and also than the maximum of 1000: the
    // maximum limits the content, not a block that is already there.
    CMemBlockPtr block(static_cast<uint64_t>(4096));
    int32_t iLength = 0;
    ASSERT_EQ(ZlibUncompressBuffer(sCompressed.data(), static_cast<int32_t>(sCompressed.size()), block, iLength, 1000),
              0);
    EXPECT_EQ(block.GetSize(), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.GetData()), static_cast<size_t>(iLength)), sContent);
}

// A peer's message must not expand until memory runs out.
TEST(ZlibBuffers, UncompressStopsAtTheMaximum)
{
    std::string sContent(10 * 1000 * 1000, 'a');
    std::string sCompressed = Compress(sContent);
    CMemBlockPtr block;
    int32_t iLength = 0;
    EXPECT_EQ(ZlibUncompressBuffer(sCompressed.data(), static_cast<int32_t>(sCompressed.size()), block, iLength,
                                   1000000),
              Z_BUF_ERROR);
    // Growth by doubling has to be clipped at the maximum, and the output that fitted is still
    // counted.
    EXPECT_LE(block.GetSize(), 1000000u);
    EXPECT_EQ(iLength, 1000000);
    // Exactly the maximum is allowed.
    iLength = 0;
    // The block still holds the failed attempt's output, so decoding must begin again at its
    // start.
    EXPECT_EQ(ZlibUncompressBuffer(sCompressed.data(), static_cast<int32_t>(sCompressed.size()), block, iLength,
                                   static_cast<int32_t>(sContent.size())),
              0);
    EXPECT_EQ(iLength, static_cast<int32_t>(sContent.size()));
}

// At the maximum only the end marker may follow: an empty content fits a
// maximum of 0, one byte does not, and a cut stream is still damage.
TEST(ZlibBuffers, UncompressToAMaximumOfZero)
{
    const std::string sEmpty = Compress(std::string());
    const std::string sOneByte = Compress("x");
    struct SCase
    {
        std::string sStream;
        int32_t iResult;
    } cases[] = {
        {sEmpty, 0},
        {sOneByte, Z_BUF_ERROR},
        {sEmpty.substr(0, sEmpty.size() - 1), Z_DATA_ERROR},
    };
    for (const SCase& test : cases)
    {
        CMemBlockPtr block;
        int32_t iLength = -1;
        EXPECT_EQ(ZlibUncompressBuffer(test.sStream.data(), static_cast<int32_t>(test.sStream.size()), block, iLength, 0),
                  test.iResult)
            << test.sStream.size();
        EXPECT_EQ(iLength, 0);
    }
}

// A stream cut before its end marker is an error, with what could be decoded.
TEST(ZlibBuffers, UncompressOfCutStreamFails)
{
    std::string sContent = TextLike(200000, 7, 0);
    std::string sCompressed = Compress(sContent);
    // The first two cuts fall in the 4-byte checksum, after all content, the third inside the
    // compressed data, and 3 leaves one byte after the header.
    for (size_t uiCut : {sCompressed.size() - 1, sCompressed.size() - 4, sCompressed.size() / 2, size_t(3), size_t(0)})
    {
        CMemBlockPtr block;
        int32_t iLength = -1;
        EXPECT_EQ(ZlibUncompressBuffer(sCompressed.data(), static_cast<int32_t>(uiCut), block, iLength, 1 << 24),
                  Z_DATA_ERROR)
            << uiCut;
        ASSERT_GE(iLength, 0);
        ASSERT_LE(static_cast<size_t>(iLength), sContent.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block.GetData()), static_cast<size_t>(iLength)),
                  sContent.substr(0, static_cast<size_t>(iLength)));
    }
}

TEST(ZlibBuffers, UncompressOfDamagedOrForeignData)
{
    std::string sContent = TextLike(3000, 8, 0);
    std::string sCompressed = Compress(sContent);
    std::string sBadHeader = sCompressed;
    // 0x79 names a method other than deflate in its low four bits, and 0x7901 is not divisible by
    // 31.
    sBadHeader[0] = 0x79;
    std::string sBadChecksum = sCompressed;
    // The content still decodes in full; only the checksum gives the damage away.
    sBadChecksum.back() = static_cast<char>(sBadChecksum.back() ^ 0x55);
    for (const std::string& sInput : {sBadHeader, sBadChecksum, std::string("plain text, not zlib")})
    {
        CMemBlockPtr block;
        int32_t iLength = 0;
        EXPECT_EQ(ZlibUncompressBuffer(sInput.data(), static_cast<int32_t>(sInput.size()), block, iLength, 1 << 20),
                  Z_DATA_ERROR);
    }
    CTestRandom random(9);
    // A mutated stream may still decode, so no result code is expected, only that the length stays
    // within the block and the maximum.
    for (int i = 0; i < 3000; ++i)
    {
        std::string sInput = random.Mutate(sCompressed);
        CMemBlockPtr block;
        int32_t iLength = 0;
        int32_t iResult = ZlibUncompressBuffer(sInput.data(), static_cast<int32_t>(sInput.size()), block, iLength, 1 << 16);
        // A negative length would turn into a huge unsigned value and fail here too.
        ASSERT_LE(static_cast<uint64_t>(iLength), block.GetSize());
        ASSERT_LE(iLength, 1 << 16);
        if (iResult == 0)
        {
            ASSERT_GE(iLength, 0);
        }
    }
}
