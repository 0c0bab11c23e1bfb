/*
 * Checks CGZFile from both sides: data compressed through it must be readable by gzip, Python and
 * itself, and files made by those tools must read back unchanged. GzipToMemory makes the input for
 * many of the reading tests, and ReadAll drains a source and keeps the bytes together with the
 * last Read result and the stream error. Those two values are read as a pair: 0 with GZ_ERROR_END
 * is a verified end, 0 without it is plain data passed through, and -1 is a failure, even when
 * every byte had already arrived.
 */
#include "documents/GZFile.h"

#include "DocumentsTestTools.h"

#include "foundation/FileAccess.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using namespace doctest_tools;

namespace
{

std::string Bytes(CMemBlockPtr& block)
{
    // The length is the block's position, which is how far writing got; GetSize is the room the
    // block has and may be larger. The string is a copy, so it stays valid after the block is
    // gone.
    return std::string(reinterpret_cast<const char*>(block.GetData()), block.GetPosition());
}

// Writes the data through a CGZFile into a memory block, in pieces.
std::string GzipToMemory(const std::string& sData, size_t uiPiece = 7000)
{
    // Declared before the file, so it is destroyed after it: the file works on this block's
    // address.
    CMemBlockPtr block;
    CGZFile file;
    EXPECT_TRUE(file.InitWriteStream(&block));
    // With the default piece, 20000 bytes go in as 7000, 7000 and 6000. Empty data makes no Write
    // at all.
    for (size_t uiPos = 0; uiPos < sData.size(); uiPos += uiPiece)
    {
        int iCount = static_cast<int>(std::min(uiPiece, sData.size() - uiPos));
        EXPECT_EQ(file.Write(sData.data() + uiPos, iCount), iCount);
    }
    // Close must come before the bytes are taken: the end of the compressed data and the trailer
    // can only be written once no more input follows.
    EXPECT_TRUE(file.Close());
    return Bytes(block);
}

struct SReadResult
{
    std::string sData;
    int iLastResult = 0;
    int32_t iStreamError = 0;
};

// Reads a stream to its end in pieces of the given size.
SReadResult ReadAll(IFileReader* pSource, int iPiece = 5000)
{
    CGZFile file;
    SReadResult result;
    if (!file.InitReadStream(pSource))
    {
        // A value that Read is not expected to give in these tests, so a refused InitReadStream
        // cannot pass for the -1 of a damaged stream.
        result.iLastResult = -99;
        return result;
    }
    std::vector<char> buffer(static_cast<size_t>(iPiece));
    // The bound turns a reader that never reports an end into a finished test instead of a hang.
    // It lies far above what is needed: with a piece of 1, the longest input read this way takes
    // about 250000 passes.
    for (int i = 0; i < 100000000; ++i)
    {
        int iRead = file.Read(buffer.data(), iPiece);
        result.iLastResult = iRead;
        if (iRead <= 0)
            break;
        EXPECT_LE(iRead, iPiece);
        result.sData.append(buffer.data(), static_cast<size_t>(iRead));
    }
    // Once over, it stays over.
    EXPECT_EQ(file.Read(buffer.data(), iPiece), result.iLastResult);
    // Taken after the repeated Read above, so that extra call must not disturb the reported error
    // either.
    result.iStreamError = file.GetStreamError();
    return result;
}

SReadResult ReadAllFromBytes(const std::string& sBytes, int iPiece = 5000)
{
    CMemBlockPtr block;
    // Attach wants a non-const pointer, hence the cast; the block is only read from here. The
    // caller's string outlives the block, so the attached memory stays valid throughout.
    block.Attach(const_cast<char*>(sBytes.data()), sBytes.size());
    return ReadAll(&block, iPiece);
}

// A writer that takes a given number of bytes, then refuses.
class CLimitedWriter : public IFileWriter
{
public:
    explicit CLimitedWriter(int64_t llLimit) : m_llLeft(llLimit) {}
    int Write(const void*, int iCount) override
    {
        // Takes what still fits and reports it: with 5 bytes left, a Write of 10 returns 5 and the
        // next one 0. A short count is thus the only sign of refusal, as on a full disk.
        int iTaken = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(iCount, m_llLeft)));
        m_llLeft -= iTaken;
        return iTaken;
    }
    bool SetPosition(uint64_t) override { return false; }
    bool Flush() override { return true; }

private:
    int64_t m_llLeft;
};

// Runs the script from a file, so its text needs no shell quoting. The folder is deleted on
// return, by which time the output is already in the string; a nonzero exit status fails the test
// and prints the script.
std::string Python(const std::string& sScript, const std::string& sArgument)
{
    CScopedTempDir dir;
    WriteFileBytes(dir.File("script.py"), sScript);
    std::string sOutput;
    EXPECT_EQ(RunShell("python3 " + ShellQuote(dir.File("script.py")) + " " + ShellQuote(sArgument), &sOutput), 0)
        << sScript;
    return sOutput;
}

} // namespace

TEST(GZFile, ThreeBytesGiveTheStandardFile)
{
    std::string sFile = GzipToMemory("abc");
    // 10 header bytes and 8 trailer bytes are the least a member can have. It is an ASSERT because
    // the substr calls below would throw on a shorter string.
    ASSERT_GE(sFile.size(), 18u);
    // The length is passed explicitly because the literal holds zero bytes, at which a string
    // built without it would stop.
    EXPECT_EQ(sFile.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x0B", 10));
    // CRC first, then the length, both low byte first: the last four bytes 03 00 00 00 are the 3
    // of "abc".
    EXPECT_EQ(sFile.substr(sFile.size() - 8), std::string("\xC2\x41\x24\x35\x03\x00\x00\x00", 8));
    CScopedTempDir dir;
    WriteFileBytes(dir.File("abc.gz"), sFile);
    std::string sOutput;
    EXPECT_EQ(RunShell("gzip -dc " + ShellQuote(dir.File("abc.gz")), &sOutput), 0);
    EXPECT_EQ(sOutput, "abc");
}

TEST(GZFile, GzipAndPythonReadWhatWeWrite)
{
    CScopedTempDir dir;
    // 3112345 bytes in all, so the loop below makes 47 full writes of 65536 and a last one of
    // 32153.
    std::string sData = TextLike(3 * 1000 * 1000, 1) + std::string(100000, '\0') + TextLike(12345, 2);
    WideString wsPath = ToUtf16(dir.File("data.gz"));
    {
        CGZFile file;
        ASSERT_TRUE(file.Open(wsPath, FILE_MODE_CREATE, true));
        for (size_t uiPos = 0; uiPos < sData.size(); uiPos += 65536)
        {
            int iCount = static_cast<int>(std::min<size_t>(65536, sData.size() - uiPos));
            ASSERT_EQ(file.Write(sData.data() + uiPos, iCount), iCount);
        }
        // The position counts the bytes given to Write, not the smaller number that reached the
        // file.
        EXPECT_EQ(file.GetPosition(), sData.size());
        EXPECT_TRUE(file.Close());
    }
    EXPECT_EQ(RunShell("gzip -t " + ShellQuote(dir.File("data.gz"))), 0);
    std::string sOutput;
    ASSERT_EQ(RunShell("gzip -dc " + ShellQuote(dir.File("data.gz")), &sOutput), 0);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes.
    EXPECT_TRUE(sOutput == sData);
    std::string sPython = Python("import gzip, sys\nsys.stdout.buffer.write(gzip.open(sys.argv[1]).read())\n",
                                 dir.File("data.gz"));
    EXPECT_TRUE(sPython == sData);

    // And back through the file-opening path.
    CGZFile reader;
    ASSERT_TRUE(reader.Open(wsPath, FILE_MODE_READ, true));
    // Ten bytes more than the data, so a reader that delivers anything past the end is noticed;
    // with an exact size the surplus would stay hidden.
    std::string sBack(sData.size() + 10, '\0');
    int iRead = reader.Read(sBack.data(), static_cast<int>(sBack.size()));
    ASSERT_EQ(iRead, static_cast<int>(sData.size()));
    sBack.resize(static_cast<size_t>(iRead));
    EXPECT_TRUE(sBack == sData);
    EXPECT_EQ(reader.Read(sBack.data(), 10), 0);
    EXPECT_EQ(reader.GetStreamError(), GZ_ERROR_END);
}

TEST(GZFile, OpeningAnExistingLongerFileReplacesItsContent)
{
    CScopedTempDir dir;
    WriteFileBytes(dir.File("old.gz"), GzipToMemory(TextLike(200000, 3)));
    {
        CGZFile file;
        // This mode accepts an existing file, so the old content has to go explicitly. If it
        // stayed, its bytes would follow the new trailer and gzip would end with a nonzero status.
        ASSERT_TRUE(file.Open(ToUtf16(dir.File("old.gz")), FILE_MODE_OPEN_ALWAYS, true));
        ASSERT_EQ(file.Write("short", 5), 5);
        EXPECT_TRUE(file.Close());
    }
    std::string sOutput;
    ASSERT_EQ(RunShell("gzip -dc " + ShellQuote(dir.File("old.gz")), &sOutput), 0);
    EXPECT_EQ(sOutput, "short");
}

TEST(GZFile, WeReadWhatOthersWrite)
{
    CScopedTempDir dir;
    std::string sFirst = TextLike(200000, 3);
    std::string sSecond = TextLike(50000, 4);
    WriteFileBytes(dir.File("first"), sFirst);
    WriteFileBytes(dir.File("second"), sSecond);
    ASSERT_EQ(RunShell("cd " + ShellQuote(dir.Path().string()) +
                       " && gzip -9 -c first > first.gz && gzip -1 -n -c second > second.gz"
                       " && cat first.gz second.gz > both.gz"),
              0);
    // python's own headers: a name, a comment, an extra field and a header
    // CRC, then zero padding after the member.
    ASSERT_EQ(RunShell("python3 -c '\n"
                       "import sys, zlib, struct\n"
                       "data = open(sys.argv[1], \"rb\").read()\n"
                       "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
                       "body = c.compress(data) + c.flush()\n"
                       "header = b\"\\x1f\\x8b\\x08\\x1e\" + struct.pack(\"<I\", 1700000000) + b\"\\x00\\x03\"\n"
                       "header += struct.pack(\"<H\", 5) + b\"extra\" + b\"name.txt\\x00\" + b\"a comment\\x00\"\n"
                       "header += struct.pack(\"<H\", zlib.crc32(header) & 0xffff)\n"
                       "trailer = struct.pack(\"<II\", zlib.crc32(data), len(data) & 0xffffffff)\n"
                       "open(sys.argv[2], \"wb\").write(header + body + trailer + b\"\\x00\" * 700)\n"
                       "' " +
                           ShellQuote(dir.File("second")) + " " + ShellQuote(dir.File("flags.gz"))),
              0);
    struct SCase
    {
        const char* szFile;
        std::string sExpected;
    };
    // Members put one after the other count as one stream, so both.gz must give the two texts
    // joined, with no end reported between them.
    const SCase cases[] = {{"first.gz", sFirst}, {"second.gz", sSecond}, {"both.gz", sFirst + sSecond}, {"flags.gz", sSecond}};
    for (const SCase& c : cases)
    {
        CFileAccess file;
        ASSERT_TRUE(file.Open(ToUtf16(dir.File(c.szFile)), FILE_MODE_READ, true));
        // A piece of 1 makes the reader stop and resume at every byte, also around the border
        // between members; 1 << 20 has room for the longest case, 250000 bytes, at once.
        for (int iPiece : {1, 777, 16384, 1 << 20})
        {
            // The four passes share one open file, and each leaves it where its reading stopped.
            // Without going back, the second pass would start behind the data.
            ASSERT_TRUE(file.SetPosition(0));
            SReadResult result = ReadAll(&file, iPiece);
            EXPECT_TRUE(result.sData == c.sExpected) << c.szFile << " " << iPiece;
            EXPECT_EQ(result.iLastResult, 0) << c.szFile;
            EXPECT_EQ(result.iStreamError, GZ_ERROR_END) << c.szFile;
        }
    }
}

TEST(GZFile, PlainDataIsReadUnchanged)
{
    // The short cases sit at the edge of recognition: "x" is shorter than the two-byte magic, 1F
    // is only its first half, and 8B 1F has it reversed. Bytes looked at to decide must still come
    // out as data.
    for (const std::string& sData : {std::string("plain text, no gzip magic"), std::string("x"), std::string("\x1F", 1),
                                     std::string("\x8B\x1F")})
    {
        SReadResult result = ReadAllFromBytes(sData, 4);
        EXPECT_EQ(result.sData, sData);
        EXPECT_EQ(result.iLastResult, 0);
    }
    // An empty source is neither gzip nor data.
    SReadResult empty = ReadAllFromBytes(std::string());
    EXPECT_EQ(empty.sData, "");
    // -1 and not ReadAll's -99: InitReadStream accepts an empty source, and only the first Read
    // reports it.
    EXPECT_EQ(empty.iLastResult, -1);
}

TEST(GZFile, DamageIsToldFromTheEnd)
{
    std::string sData = TextLike(100000, 5);
    std::string sFile = GzipToMemory(sData);

    // A wrong CRC: the data up to the member's end, then -1.
    std::string sBadCrc = sFile;
    // The CRC takes the trailer's first four bytes, the length its last four. Flipping a bit,
    // unlike storing a fixed value, is certain to change the byte.
    sBadCrc[sBadCrc.size() - 8] = static_cast<char>(sBadCrc[sBadCrc.size() - 8] ^ 1);
    SReadResult badCrc = ReadAllFromBytes(sBadCrc);
    // The CRC can be checked only after the last byte is out, so a caller receives all the data
    // before learning that it is bad. Only the final result tells.
    EXPECT_TRUE(badCrc.sData == sData);
    EXPECT_EQ(badCrc.iLastResult, -1);
    EXPECT_EQ(badCrc.iStreamError, GZ_ERROR_DAMAGED);

    // A wrong length in the trailer.
    std::string sBadLength = sFile;
    sBadLength[sBadLength.size() - 4] = static_cast<char>(sBadLength[sBadLength.size() - 4] ^ 1);
    EXPECT_EQ(ReadAllFromBytes(sBadLength).iStreamError, GZ_ERROR_DAMAGED);

    // Garbage after the member: only a gzip header starts another member.
    for (const std::string& sTail : {std::string("garbage"), std::string("\x1F\x8B\x09", 3), std::string("\x1F", 1),
                                     std::string("\0\0\0x", 4)})
    {
        // The tails come close to being acceptable: the magic with a method other than 08, half a
        // magic, and zero padding that ends in another byte. The member's own data must still
        // arrive whole before the error.
        SReadResult result = ReadAllFromBytes(sFile + sTail);
        EXPECT_TRUE(result.sData == sData);
        EXPECT_EQ(result.iLastResult, -1);
        EXPECT_EQ(result.iStreamError, GZ_ERROR_DAMAGED);
    }
    // Zero padding after the member is not data and not damage.
    SReadResult padded = ReadAllFromBytes(sFile + std::string(1000, '\0'));
    EXPECT_TRUE(padded.sData == sData);
    EXPECT_EQ(padded.iLastResult, 0);
}

TEST(GZFile, CutFilesAreDamageNeverAnEnd)
{
    std::string sData = TextLike(60000, 6);
    std::string sFile = GzipToMemory(sData);
    // Starts at 2 because a single 1F would count as plain data. Every length up to 40 is tried,
    // to cut inside the header, then steps of 997 follow: 1037, 2034 and so on.
    for (size_t uiCut = 2; uiCut < sFile.size(); uiCut += (uiCut < 40 || uiCut > sFile.size() - 20) ? 1 : 997)
    {
        SReadResult result = ReadAllFromBytes(sFile.substr(0, uiCut), 3000);
        EXPECT_EQ(result.iLastResult, -1) << uiCut;
        EXPECT_NE(result.iStreamError, GZ_ERROR_END) << uiCut;
        ASSERT_LE(result.sData.size(), sData.size());
        // What was delivered before the cut was noticed must be a true beginning of the data,
        // never invented bytes.
        EXPECT_TRUE(result.sData == sData.substr(0, result.sData.size())) << uiCut;
    }
}

TEST(GZFile, PositionsWhileWriting)
{
    CMemBlockPtr block;
    CGZFile file;
    ASSERT_TRUE(file.InitWriteStream(&block));
    std::string sData = TextLike(100000, 7);
    ASSERT_EQ(file.Write(sData.data(), static_cast<int>(sData.size())), 100000);
    EXPECT_EQ(file.GetPosition(), 100000u);
    // Moving forward while writing fills the gap with zeros, here 50000 of them, as the final
    // comparison shows.
    EXPECT_TRUE(file.SetPosition(150000));
    EXPECT_EQ(file.GetPosition(), 150000u);
    EXPECT_EQ(file.Seek(149999), -1);
    // Compressed output cannot be taken back, so even one byte backwards is refused. The refusal
    // does no harm to the stream: "end" still lands at 150000.
    EXPECT_FALSE(file.SetPosition(10));
    ASSERT_EQ(file.Write("end", 3), 3);
    ASSERT_TRUE(file.Close());
    SReadResult result = ReadAllFromBytes(Bytes(block));
    EXPECT_TRUE(result.sData == sData + std::string(50000, '\0') + "end");
}

TEST(GZFile, PositionsWhileReading)
{
    std::string sData = TextLike(80000, 8);
    std::string sFile = GzipToMemory(sData);
    CMemBlockPtr block;
    block.Attach(sFile.data(), sFile.size());
    CGZFile file;
    ASSERT_TRUE(file.InitReadStream(&block));
    char buffer[5];
    ASSERT_TRUE(file.SetPosition(10));
    ASSERT_EQ(file.Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), sData.substr(10, 5));
    EXPECT_EQ(file.GetPosition(), 15u);
    // Backwards from 15 to 2, although deflate data can only be decoded forwards: the reader has
    // to produce bytes again that it has already handed out.
    ASSERT_TRUE(file.SetPosition(2));
    ASSERT_EQ(file.Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), sData.substr(2, 5));
    ASSERT_TRUE(file.SetPosition(70000));
    ASSERT_EQ(file.Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), sData.substr(70000, 5));
    // Unlike writing, reading cannot extend the data: one byte past the end is refused.
    EXPECT_FALSE(file.SetPosition(sData.size() + 1));

    // Plain data seeks directly.
    std::string sPlain = "0123456789plain";
    CMemBlockPtr plain;
    plain.Attach(sPlain.data(), sPlain.size());
    CGZFile plainFile;
    ASSERT_TRUE(plainFile.InitReadStream(&plain));
    ASSERT_TRUE(plainFile.SetPosition(10));
    ASSERT_EQ(plainFile.Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "plain");
    // The read before this one ended at 15, the end of the source, so this also shows that
    // reaching the end does not block a move back.
    ASSERT_TRUE(plainFile.SetPosition(3));
    ASSERT_EQ(plainFile.Read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "34");
}

// Exports pass 2 GiB: positions and the trailer's length are not 32-bit.
TEST(GZFile, StreamsBeyondTwoGigabytes)
{
    // 2147484648, just above the largest signed 32-bit value, 2147483647.
    const uint64_t ullSize = (uint64_t(1) << 31) + 1000;
    CMemBlockPtr block;
    CGZFile writer;
    ASSERT_TRUE(writer.InitWriteStream(&block));
    // The jump makes the writer produce the zeros itself, so the test needs no 2 GiB buffer, and
    // the zeros shrink to very little in the block.
    ASSERT_TRUE(writer.SetPosition(ullSize - 4));
    ASSERT_EQ(writer.Write("tail", 4), 4);
    EXPECT_EQ(writer.GetPosition(), ullSize);
    ASSERT_TRUE(writer.Close());
    std::string sFile = Bytes(block);
    // Each byte goes through uint8_t because char may be signed. The length is 0x800003E8, so its
    // first byte, E8, would otherwise be extended to a negative number and spoil the upper bits.
    uint32_t uiLength = static_cast<uint8_t>(sFile[sFile.size() - 4]) |
                        static_cast<uint32_t>(static_cast<uint8_t>(sFile[sFile.size() - 3])) << 8 |
                        static_cast<uint32_t>(static_cast<uint8_t>(sFile[sFile.size() - 2])) << 16 |
                        static_cast<uint32_t>(static_cast<uint8_t>(sFile[sFile.size() - 1])) << 24;
    EXPECT_EQ(uiLength, static_cast<uint32_t>(ullSize));

    CMemBlockPtr source;
    source.Attach(sFile.data(), sFile.size());
    CGZFile reader;
    ASSERT_TRUE(reader.InitReadStream(&source));
    ASSERT_TRUE(reader.SetPosition(ullSize - 6));
    char buffer[16];
    // Asks for 16 with 6 left: two of the filled-in zeros and "tail".
    ASSERT_EQ(reader.Read(buffer, sizeof(buffer)), 6);
    EXPECT_EQ(std::string(buffer, 6), std::string("\0\0tail", 6));
    EXPECT_EQ(reader.GetPosition(), ullSize);
    EXPECT_EQ(reader.Read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(reader.GetStreamError(), GZ_ERROR_END);
}

TEST(GZFile, FlushMakesWrittenDataDecodable)
{
    CMemBlockPtr block;
    CGZFile file;
    ASSERT_TRUE(file.InitWriteStream(&block));
    std::string sData = TextLike(30000, 9);
    ASSERT_EQ(file.Write(sData.data(), static_cast<int>(sData.size())), static_cast<int>(sData.size()));
    ASSERT_TRUE(file.Flush());
    CScopedTempDir dir;
    WriteFileBytes(dir.File("partial.gz"), Bytes(block));
    // The file has no trailer yet, which a gzip reader would reject. The script therefore drops
    // the 10 header bytes and decodes the bare deflate data, which gives whatever can be decoded
    // so far.
    std::string sDecoded = Python("import sys, zlib\n"
                                  "d = open(sys.argv[1], 'rb').read()[10:]\n"
                                  "sys.stdout.buffer.write(zlib.decompressobj(-15).decompress(d))\n",
                                  dir.File("partial.gz"));
    EXPECT_TRUE(sDecoded == sData);
    ASSERT_TRUE(file.Close());
}

TEST(GZFile, WrongModesAndFailingTargets)
{
    CGZFile closed;
    char buffer[4];
    // -2 marks a call that the file's mode does not allow, as opposed to -1 for a failure of the
    // stream itself.
    EXPECT_EQ(closed.Read(buffer, 4), -2);
    EXPECT_EQ(closed.Write("x", 1), -2);
    EXPECT_FALSE(closed.Flush());
    EXPECT_TRUE(closed.Close());
    EXPECT_FALSE(closed.Open(u"/nonexistent/x.gz", FILE_MODE_OPEN_EXISTING, true));
    EXPECT_FALSE(closed.Open(u"/nonexistent/x.gz", FILE_MODE_READ, true));

    CMemBlockPtr block;
    CGZFile writer;
    ASSERT_TRUE(writer.InitWriteStream(&block));
    EXPECT_EQ(writer.Read(buffer, 4), -2);
    std::string sFile = GzipToMemory("abc");
    CMemBlockPtr source;
    source.Attach(sFile.data(), sFile.size());
    CGZFile reader;
    ASSERT_TRUE(reader.InitReadStream(&source));
    EXPECT_EQ(reader.Write("x", 1), -2);

    // A target that refuses the header fails at once.
    CLimitedWriter refusing(5);
    CGZFile noHeader;
    EXPECT_FALSE(noHeader.InitWriteStream(&refusing));
    // A target that fails later: the write reports it and Close tells the
    // file is not whole.
    std::string sRandom;
    // Random bytes do not compress, so 200000 of them surely pass the 50000-byte limit set below.
    CTestRandom random(10);
    for (int i = 0; i < 200000; ++i)
        sRandom += static_cast<char>(random.Next());
    CLimitedWriter shortTarget(50000);
    CGZFile failing;
    ASSERT_TRUE(failing.InitWriteStream(&shortTarget));
    int iTaken = failing.Write(sRandom.data(), static_cast<int>(sRandom.size()));
    EXPECT_LT(iTaken, static_cast<int>(sRandom.size()));
    EXPECT_EQ(failing.GetStreamError(), GZ_ERROR_IO);
    // The failure stays: even a single byte is refused afterwards, and Close reports it once more.
    EXPECT_EQ(failing.Write("x", 1), -1);
    EXPECT_FALSE(failing.Close());
}

// Random mutations of gzip files: never a crash; a verified end is claimed
// only where python's gzip agrees on every byte.
TEST(GZFile, MutatedFiles)
{
    std::string sData = TextLike(20000, 11);
    std::string sFile = GzipToMemory(sData) + GzipToMemory("second member");
    // Fixed seeds give the same 4000 mutations on every run, so a failure can be repeated.
    CTestRandom random(12);
    std::vector<std::pair<std::string, std::string>> verified;
    for (int i = 0; i < 4000; ++i)
    {
        std::string sMutated = random.Mutate(sFile);
        SReadResult result = ReadAllFromBytes(sMutated, 1 + static_cast<int>(random.Below(9000)));
        if (result.iStreamError == GZ_ERROR_END)
        {
            verified.emplace_back(sMutated, result.sData);
        }
        else if (result.iLastResult == 0)
        {
            EXPECT_TRUE(result.sData == sMutated);  // read as plain data
        }
    }
    // With an empty list Python would compare nothing and print 0, and the test would pass without
    // having checked anything.
    ASSERT_FALSE(verified.empty());
    CScopedTempDir dir;
    for (size_t i = 0; i < verified.size(); ++i)
    {
        WriteFileBytes(dir.File("in" + std::to_string(i)), verified[i].first);
        WriteFileBytes(dir.File("out" + std::to_string(i)), verified[i].second);
    }
    // One Python process judges all the pairs, since starting one for each would be slow. A file
    // that Python rejects with an exception counts as a disagreement, so claiming a verified end
    // for it fails the test.
    std::string sOutput = Python("import gzip, sys, os\n"
                                 "d, bad = sys.argv[1], 0\n"
                                 "for i in range(" + std::to_string(verified.size()) + "):\n"
                                 "    try:\n"
                                 "        ok = gzip.decompress(open(os.path.join(d, 'in%d' % i), 'rb').read()) == "
                                 "open(os.path.join(d, 'out%d' % i), 'rb').read()\n"
                                 "    except Exception:\n"
                                 "        ok = False\n"
                                 "    bad += not ok\n"
                                 "print(bad)\n",
                                 dir.Path().string());
    EXPECT_EQ(sOutput, "0\n");
}
