/*
 * Drives CFileAccess through real files in the fixture's folder and checks results, stored system
 * errors and log lines together. The expected error numbers are Linux errno values. TakeLog hands
 * over the lines collected since its last call, so a check of the log also clears it for the next
 * one. The copy test reads from CScriptedReader, an in-memory source, to see the size of each
 * step, while Python produces the encoded text files.
 */
#include "foundation/FileAccess.h"

#include "FilesTestTools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// A reader that hands out a fixed text and records its read sizes.
class CScriptedReader : public IFileReader
{
public:
    explicit CScriptedReader(std::string strData) : m_strData(std::move(strData)) {}
    int Read(void* pBuffer, int iCount) override
    {
        size_t uiLeft = m_strData.size() - m_uiPosition;
        // The count is cut to what is left, so the last read is short and a read at the end
        // returns 0.
        size_t uiCopied = std::min(uiLeft, static_cast<size_t>(iCount));
        std::memcpy(pBuffer, m_strData.data() + m_uiPosition, uiCopied);
        m_uiPosition += uiCopied;
        // Records the bytes handed out, not the bytes asked for. A read at the end therefore shows
        // up as 0, which the copy test relies on.
        m_Reads.push_back(static_cast<int>(uiCopied));
        return static_cast<int>(uiCopied);
    }
    bool SetPosition(uint64_t ullPosition) override
    {
        m_uiPosition = static_cast<size_t>(ullPosition);
        return true;
    }
    uint64_t GetPosition() override { return m_uiPosition; }

    std::vector<int> m_Reads;

private:
    std::string m_strData;
    size_t m_uiPosition = 0;
};

// Builds strings that contain zero bytes. A plain literal converted to std::string would end at
// the first zero, which would spoil the UTF-16 samples.
std::string Bytes(std::initializer_list<int> values)
{
    std::string str;
    for (int i : values)
        str.push_back(static_cast<char>(i));
    return str;
}
}

class FileAccess : public FilesTest
{
};

TEST_F(FileAccess, OpenModes)
{
    CFileAccess file;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetLastError(), 0);
    // An unknown mode fails quietly, without touching the system.
    EXPECT_FALSE(file.Open(WidePathOf("new"), 5, true));
    // Mode 0 is as unknown as mode 5; both are turned down before a file is created or a line is
    // logged.
    EXPECT_FALSE(file.Open(WidePathOf("new"), 0, true));
    EXPECT_FALSE(Exists("new"));
    EXPECT_TRUE(TakeLog().empty());

    // Neither of these modes creates a missing file, so each attempt fails with error 2 and logs
    // one line.
    EXPECT_FALSE(file.Open(WidePathOf("new"), FILE_MODE_READ, true));
    EXPECT_EQ(file.GetLastError(), 2);
    EXPECT_FALSE(file.Open(WidePathOf("new"), FILE_MODE_OPEN_EXISTING, true));
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, LOG_LEVEL_ERROR);
    EXPECT_EQ(log[0].second, "Error opening file " + PathOf("new") + ": (2) No such file or directory");
    char szText[64];
    EXPECT_STREQ(file.GetLastErrorText(szText, sizeof(szText)), "No such file or directory");
    // Three bytes hold two characters and the terminator, so the message is cut to fit instead of
    // being refused.
    char szShort[3];
    EXPECT_STREQ(file.GetLastErrorText(szShort, sizeof(szShort)), "No");

    WriteBytes("old", "previous content");
    // On an existing file this mode keeps the 16 bytes and starts at position 0; further down it
    // creates the missing file "made".
    ASSERT_TRUE(file.Open(WidePathOf("old"), FILE_MODE_OPEN_ALWAYS, true));
    EXPECT_EQ(file.GetSize(), 16u);
    EXPECT_EQ(file.GetPosition(), 0u);
    ASSERT_TRUE(file.Open(WidePathOf("old"), FILE_MODE_CREATE, true)); // closes the first
    EXPECT_EQ(file.GetSize(), 0u);
    file.Close();
    EXPECT_EQ(ReadBytes("old"), "");
    ASSERT_TRUE(file.Open(WidePathOf("made"), FILE_MODE_OPEN_ALWAYS, false));
    EXPECT_TRUE(Exists("made"));
    file.Close();
    // A second Close on the same object must be harmless.
    file.Close();
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(FileAccess, HostilePathsAreRefused)
{
    CFileAccess file;
    WideString wstrNul = WidePathOf("a");
    // The explicit length of 18 keeps the leading zero character and the 17 after it. Used as a C
    // string, the path would end at that zero and name the file "a", so the test also checks that
    // "a" was not created.
    wstrNul += WideString(u"\0/../../etc/passwd", 18);
    EXPECT_FALSE(file.Open(wstrNul, FILE_MODE_CREATE, true));
    EXPECT_EQ(file.GetLastError(), 22);
    EXPECT_FALSE(Exists("a"));
    // Linux lets a folder be opened for reading, so error 21 (is a directory) cannot be left to a
    // plain read-only open call.
    EXPECT_FALSE(file.Open(ToUtf16(m_strRoot), FILE_MODE_READ, true)); // a folder
    EXPECT_EQ(file.GetLastError(), 21);
    EXPECT_FALSE(file.Open(u"", FILE_MODE_READ, true));
    // One line for each of the three refusals.
    EXPECT_EQ(TakeLog().size(), 3u);
}

TEST_F(FileAccess, ExclusiveOpens)
{
    WriteBytes("f", "content");
    // The last argument of Open selects sharing: true admits other shared users, false demands the
    // file alone.
    CFileAccess shared, exclusive;
    ASSERT_TRUE(shared.Open(WidePathOf("f"), FILE_MODE_READ, true));
    // Create mode empties the file, but only once exclusive use is granted. Emptying it first
    // would destroy the content that the shared user still has open.
    EXPECT_FALSE(exclusive.Open(WidePathOf("f"), FILE_MODE_CREATE, false));
    EXPECT_EQ(ReadBytes("f"), "content");
    shared.Close();
    ASSERT_TRUE(exclusive.Open(WidePathOf("f"), FILE_MODE_OPEN_EXISTING, false));
    // The exclusion works in the other direction too: while the exclusive user has the file, a
    // shared open is refused.
    EXPECT_FALSE(shared.Open(WidePathOf("f"), FILE_MODE_READ, true));
}

TEST_F(FileAccess, ReadWriteAndPositions)
{
    CFileAccess file;
    ASSERT_TRUE(file.Open(WidePathOf("rw"), FILE_MODE_CREATE, true));
    EXPECT_EQ(file.Write("hello world", 11), 11);
    EXPECT_EQ(file.GetPosition(), 11u);
    EXPECT_TRUE(file.Flush());
    // WriteAt replaces bytes 6 to 10 and leaves the current position at 11, where the previous
    // write ended.
    EXPECT_TRUE(file.WriteAt(6, 5, "WORLD"));
    EXPECT_EQ(file.GetPosition(), 11u);
    EXPECT_TRUE(file.SetPosition(0));
    char buffer[32] = {};
    EXPECT_EQ(file.Read(buffer, 5), 5);
    // Asking for 100 bytes with 6 left gives 6; a short read is not an error. The zeroed buffer
    // supplies the terminator for the comparison below.
    EXPECT_EQ(file.Read(buffer + 5, 100), 6);
    EXPECT_STREQ(buffer, "hello WORLD");
    EXPECT_EQ(file.Read(buffer, 10), 0); // at the end
    // Negative counts transfer nothing and log nothing, as the empty log further down confirms.
    EXPECT_EQ(file.Read(buffer, -1), 0);
    EXPECT_EQ(file.Write(buffer, -1), 0);
    EXPECT_EQ(file.Write(nullptr, 0), 0);
    EXPECT_FALSE(file.WriteAt(0, -1, "x"));
    // Beyond the end: allowed, the gap reads as zeros.
    EXPECT_TRUE(file.WriteAt(20, 1, "!"));
    EXPECT_EQ(file.GetSize(), 21u);
    EXPECT_TRUE(TakeLog().empty());
    EXPECT_FALSE(file.SetPosition(UINT64_MAX));
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    // The position is logged as a signed number, so UINT64_MAX appears as -1.
    EXPECT_EQ(log[0].second, "Error setting file position to -1: (22) Invalid argument");
    file.Close();
    EXPECT_EQ(ReadBytes("rw"), std::string("hello WORLD") + std::string(9, '\0') + "!");

    // A read-only file refuses writes; a closed one refuses everything.
    ASSERT_TRUE(file.Open(WidePathOf("rw"), FILE_MODE_READ, true));
    EXPECT_EQ(file.Write("x", 1), 0);
    // Error 9 (bad file descriptor) is what the system reports for a write through a read-only
    // descriptor, and the closed file below reports the same number.
    EXPECT_EQ(file.GetLastError(), 9);
    file.Close();
    EXPECT_EQ(file.Read(buffer, 4), 0);
    EXPECT_EQ(file.GetPosition(), 0u);
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_FALSE(file.Flush());
    log = TakeLog();
    // Three lines for five refused calls: GetSize and Flush on a closed file fail without logging.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].second, "Error writing to file: (9) Bad file descriptor");
    EXPECT_EQ(log[1].second, "Error reading from file: (9) Bad file descriptor");
    EXPECT_EQ(log[2].second, "Error getting file position: (9) Bad file descriptor");
}

TEST_F(FileAccess, Utf8Mark)
{
    CFileAccess file;
    ASSERT_TRUE(file.Open(WidePathOf("t"), FILE_MODE_CREATE, true));
    EXPECT_TRUE(file.WriteUtf8Bom());
    file.Close();
    EXPECT_EQ(ReadBytes("t"), "\xEF\xBB\xBF");
}

TEST_F(FileAccess, CopyGoesIn512ByteSteps)
{
    std::string strSource(1300, 'c');
    strSource[1299] = 'z';
    CScriptedReader reader(strSource);
    CFileAccess file;
    ASSERT_TRUE(file.Open(WidePathOf("copy"), FILE_MODE_CREATE, true));
    EXPECT_EQ(file.Copy(&reader), 1300);
    // 1300 is 512 + 512 + 276. The short third read marks the end, so no further read follows.
    EXPECT_EQ(reader.m_Reads, (std::vector<int>{512, 512, 276}));
    CScriptedReader exact(std::string(1024, 'e'));
    EXPECT_EQ(file.Copy(&exact), 1024);
    // With an exact multiple of 512 no read comes up short, and it takes an extra read of 0 bytes
    // to find the end.
    EXPECT_EQ(exact.m_Reads, (std::vector<int>{512, 512, 0}));
    EXPECT_EQ(file.Copy(nullptr), 0);
    file.Close();
    // The second copy continues at the current position, so the file holds 1300 + 1024 = 2324
    // bytes.
    EXPECT_EQ(ReadBytes("copy"), strSource + std::string(1024, 'e'));
    // From another file.
    CFileAccess source, target;
    ASSERT_TRUE(source.Open(WidePathOf("copy"), FILE_MODE_READ, true));
    // Copying starts at the source's current position: 2324 - 1000 leaves 1324 bytes.
    ASSERT_TRUE(source.SetPosition(1000));
    ASSERT_TRUE(target.Open(WidePathOf("copy2"), FILE_MODE_CREATE, true));
    EXPECT_EQ(target.Copy(&source), 1324);
}

TEST_F(FileAccess, DetectTextEncoding)
{
    // A byte order mark decides first, and iMark is its length in bytes. Without one, the zero
    // among the first two bytes tells the order: '<' 0 is little endian, 0 '<' is big endian, and
    // two non-zero bytes count as UTF-8. An incomplete mark such as EF BB gives UTF-8 with length
    // 0. Two zeros or fewer than two bytes remain undetected.
    struct SCase
    {
        std::string strBytes;
        bool bDetected;
        int iEncoding;
        int iMark;
    } cases[] = {
        {"\xEF\xBB\xBF<a/>", true, TEXT_ENCODING_UTF8, 3},
        {"\xEF\xBB\xBF", true, TEXT_ENCODING_UTF8, 3},
        {"\xEF\xBB", true, TEXT_ENCODING_UTF8, 0},
        {"\xEF\xBBx", true, TEXT_ENCODING_UTF8, 0},
        {Bytes({0xFF, 0xFE, '<', 0}), true, TEXT_ENCODING_UTF16LE, 2},
        {Bytes({0xFE, 0xFF, 0, '<'}), true, TEXT_ENCODING_UTF16BE, 2},
        {Bytes({'<', 0, 'a', 0}), true, TEXT_ENCODING_UTF16LE, 0},
        {Bytes({0, '<', 0, 'a'}), true, TEXT_ENCODING_UTF16BE, 0},
        {"ab", true, TEXT_ENCODING_UTF8, 0},
        {Bytes({0, 0, 'a'}), false, 0, 0},
        {"a", false, 0, 0},
        {"", false, 0, 0},
    };
    int iIndex = 0;
    for (const SCase& c : cases)
    {
        std::string strName = "enc" + std::to_string(iIndex++);
        WriteBytes(strName, c.strBytes);
        CFileAccess file;
        ASSERT_TRUE(file.Open(WidePathOf(strName), FILE_MODE_READ, true));
        int iEncoding = -1, iMark = -1;
        EXPECT_EQ(file.DetectTextEncoding(iEncoding, iMark), c.bDetected) << strName;
        if (c.bDetected)
        {
            EXPECT_EQ(iEncoding, c.iEncoding) << strName;
            EXPECT_EQ(iMark, c.iMark) << strName;
        }
    }
}

TEST_F(FileAccess, TextFilesOfEachEncoding)
{
    // Encoded by Python, the reference for the three forms.
    const std::string strText = "K\xC3\xA4se <kzt:Name v='\xE2\x82\xAC'/> \xF0\x9F\x8E\xA5 end";
    // The last symbol lies beyond U+FFFF: four bytes in UTF-8 and the surrogate pair D83C DFA5 in
    // UTF-16. The text begins with an ASCII letter, which the detection needs in the UTF-16 files
    // without a mark.
    const WideString wstrExpected = u"K\u00E4se <kzt:Name v='\u20AC'/> \U0001F3A5 end";
    // Doubled backslashes leave the escapes to Python. Its plain utf-16 codec writes a mark and
    // uses the machine's byte order, so "le" is little endian on a little endian machine. The
    // extra x in "beplain" makes an odd byte count, and that half character must be dropped.
    std::string strScript = "import sys\nt = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
                            "open(sys.argv[2] + '/u8', 'wb').write(b'\\xef\\xbb\\xbf' + t.encode('utf-8'))\n"
                            "open(sys.argv[2] + '/u8plain', 'wb').write(t.encode('utf-8'))\n"
                            "open(sys.argv[2] + '/le', 'wb').write(t.encode('utf-16'))\n"
                            "open(sys.argv[2] + '/be', 'wb').write(b'\\xfe\\xff' + t.encode('utf-16-be'))\n"
                            "open(sys.argv[2] + '/leplain', 'wb').write(t.encode('utf-16-le'))\n"
                            "open(sys.argv[2] + '/beplain', 'wb').write(t.encode('utf-16-be') + b'x')\n";
    WriteBytes("encode.py", strScript);
    WriteBytes("source", strText);
    ASSERT_EQ(std::system(("python3 " + PathOf("encode.py") + " " + PathOf("source") + " " + m_strRoot).c_str()), 0);
    for (const char* szName : {"u8", "u8plain", "le", "be", "leplain", "beplain"})
    {
        // The earlier content must be replaced, not extended.
        WideString wstrText = u"previous";
        EXPECT_TRUE(CFileAccess::TextFileToString(WidePathOf(szName), wstrText)) << szName;
        EXPECT_EQ(wstrText, wstrExpected) << szName;
    }
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(FileAccess, TextFileRefusals)
{
    WriteBytes("empty", "");
    WriteBytes("one", "x");
    // The literal is split because a hex escape takes in all hex digits that follow, and both a
    // and b are hex digits. C0 AF is an overlong form of the slash, which UTF-8 forbids. The
    // reported byte 4 counts from zero and includes the three bytes of the mark.
    WriteBytes("overlong", "\xEF\xBB\xBF" "a\xC0\xAF" "b");
    WriteBytes("zeros", std::string(4, '\0'));
    struct SCase
    {
        const char* szName;
        std::string strWarning;
    } cases[] = {
        {"empty", "No detection of text encoding for file: " + PathOf("empty")},
        {"one", "No detection of text encoding for file: " + PathOf("one")},
        {"zeros", "No detection of text encoding for file: " + PathOf("zeros")},
        {"overlong", "Invalid UTF-8 text at byte 4 of file: " + PathOf("overlong")},
    };
    for (const SCase& c : cases)
    {
        WideString wstrText = u"unchanged";
        EXPECT_FALSE(CFileAccess::TextFileToString(WidePathOf(c.szName), wstrText)) << c.szName;
        EXPECT_EQ(wstrText, u"unchanged");
        auto log = TakeLog();
        ASSERT_EQ(log.size(), 1u) << c.szName;
        EXPECT_EQ(log[0].first, LOG_LEVEL_WARNING);
        EXPECT_EQ(log[0].second, c.strWarning);
    }
    WideString wstrText;
    EXPECT_FALSE(CFileAccess::TextFileToString(WidePathOf("missing"), wstrText));
    auto log = TakeLog();
    // A missing file gives just the error from opening it, with no warning about the encoding on
    // top.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, LOG_LEVEL_ERROR);
}

TEST_F(FileAccess, WholeFiles)
{
    std::string strData(100000, 'w');
    // A zero inside the data shows that the given size counts, not a terminator.
    strData[5] = '\0';
    EXPECT_EQ(CFileAccess::WriteWholeFile(WidePathOf("whole"), strData.data(), strData.size()), 100000);
    EXPECT_EQ(ReadBytes("whole"), strData);
    EXPECT_EQ(CFileAccess::WriteWholeFile(WidePathOf("whole"), "ab", 2), 2); // replaces
    EXPECT_EQ(ReadBytes("whole"), "ab");

    CMemBlockPtr block;
    // An empty block is sized to the file.
    EXPECT_EQ(CFileAccess::ReadWholeFile(WidePathOf("whole"), block), 2);
    EXPECT_EQ(block.GetSize(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.GetData()), 2), "ab");
    CMemBlockPtr large(uint64_t(64));
    EXPECT_EQ(CFileAccess::ReadWholeFile(WidePathOf("whole"), large), 2);
    // A block that is already large enough keeps its size, so only the returned count tells how
    // many bytes came from the file.
    EXPECT_EQ(large.GetSize(), 64u);
    EXPECT_EQ(large.GetData()[1], 'b');

    WriteBytes("empty", "");
    EXPECT_EQ(CFileAccess::ReadWholeFile(WidePathOf("empty"), block), 0);
    EXPECT_TRUE(TakeLog().empty());
    EXPECT_EQ(CFileAccess::ReadWholeFile(WidePathOf("missing"), block), -1);
    EXPECT_EQ(CFileAccess::WriteWholeFile(WidePathOf("missing/x"), "ab", 2), -1);
    EXPECT_EQ(TakeLog().size(), 2u);
    // Unusable arguments are refused before the file is opened, so nothing is created. A null
    // pointer with size 0 is valid and makes an empty file.
    EXPECT_EQ(CFileAccess::WriteWholeFile(WidePathOf("neg"), "ab", -1), -1);
    EXPECT_EQ(CFileAccess::WriteWholeFile(WidePathOf("neg"), nullptr, 3), -1);
    EXPECT_FALSE(Exists("neg"));
    EXPECT_EQ(CFileAccess::WriteWholeFile(WidePathOf("zero"), nullptr, 0), 0);
    EXPECT_EQ(ReadBytes("zero"), "");
}

TEST_F(FileAccess, NoLogWhenTheLoggerIsAbsent)
{
    g_pServiceTextLogger = nullptr;
    CFileAccess file;
    EXPECT_FALSE(file.Open(WidePathOf("missing"), FILE_MODE_READ, true));
    EXPECT_EQ(file.GetLastError(), 2);
    // The logger is put back before TakeLog, so the empty log proves that nothing was held back
    // and delivered late.
    g_pServiceTextLogger = &m_Logger;
    EXPECT_TRUE(TakeLog().empty());
}
