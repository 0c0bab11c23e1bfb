/*
 * Checks reading and appending of CR LF text logs against real files in a temporary folder. The
 * reading test writes generated bytes, loads them through ReadLines and compares the result with
 * SplitLine run over the same bytes in memory, so the two paths must agree. The appending test
 * compares the whole file, byte for byte, after two appends.
 */
#include "storage/HistoryLogFile.h"

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{
// The lines the whole-buffer splitter finds: what a load must find however
// the file's reads fall.
std::vector<std::string> ReferenceLines(const std::string& strBytes)
{
    std::vector<std::string> lines;
    std::string_view svRest(strBytes);
    std::string_view svLine;
    // Each successful call must move svRest past the line it found, or this loop would not end.
    while (CHistoryLogFile::SplitLine(svRest, svLine))
        lines.emplace_back(svLine);
    return lines;
}

TEST(HistoryLogFile, LoadsFindTheSameLinesWhereverTheReadsEnd)
{
    doctest_tools::CScopedTempDir folder;
    // The fixed seed gives the same files on each run, so a failing round number can be
    // reproduced.
    std::mt19937 random(19);
    // Line lengths around the limit and around the read buffer's size, and
    // unended tails, so that line ends, CR LF pairs and long lines fall on
    // every side of a read boundary.
    const size_t auiLengths[] = {0, 1, 997, 998, 999, 1000, 5000, 131070, 131071, 131072, 300000};
    for (int iRound = 0; iRound < 40; ++iRound)
    {
        std::string strBytes;
        while (strBytes.size() < 400000)
        {
            // About one draw in three takes a listed length; the short lines between them shift
            // where the long ones start.
            const size_t uiLength = random() % 3 == 0 ? auiLengths[random() % std::size(auiLengths)]
                                                       : static_cast<size_t>(random() % 200);
            strBytes.append(uiLength, static_cast<char>('a' + random() % 26));
            if (random() % 7 == 0)
                strBytes += '\r'; // a lone CR inside a line
            strBytes += "\r\n";
        }
        if (iRound % 2)
            strBytes += "unended tail";
        const std::string strPath = folder.File("lines" + std::to_string(iRound));
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before the file is opened for reading.
        std::ofstream(strPath, std::ios::binary) << strBytes;

        CHistoryLogFile file;
        ASSERT_TRUE(file.OpenForReading(ToUtf16(strPath)));
        std::vector<std::string> lines;
        file.ReadLines([&](std::string_view svLine) { lines.emplace_back(svLine); });
        const std::vector<std::string> expected = ReferenceLines(strBytes);
        ASSERT_EQ(lines.size(), expected.size()) << iRound;
        // Compared as a bool, so a mismatch prints the round and not hundreds of kilobytes of
        // text.
        EXPECT_TRUE(lines == expected) << iRound;
        // The 2 added to each length is the CR LF: the limit counts the line end too.
        for (const std::string& strLine : lines)
            EXPECT_LE(strLine.size() + 2, static_cast<size_t>(HISTORY_MAX_LINE_BYTES));
    }
}

TEST(HistoryLogFile, AppendsEndABrokenLastLineOnce)
{
    doctest_tools::CScopedTempDir folder;
    struct SCase
    {
        const char* szBefore;
        const char* szAfter;
    };
    // A CR alone is no line end: "old\r" gets a full CR LF, giving "old\r\r\n". An empty file gets
    // none in front.
    const SCase cases[] = {
        {"", "new\r\nnext\r\n"},
        {"old\r\n", "old\r\nnew\r\nnext\r\n"},
        {"old", "old\r\nnew\r\nnext\r\n"},
        {"old\r", "old\r\r\nnew\r\nnext\r\n"},
        {"x", "x\r\nnew\r\nnext\r\n"},
    };
    int i = 0;
    for (const SCase& test : cases)
    {
        const std::string strPath = folder.File("append" + std::to_string(i++));
        std::ofstream(strPath, std::ios::binary) << test.szBefore;
        CHistoryLogFile file;
        ASSERT_TRUE(file.OpenForAppend(ToUtf16(strPath)));
        ASSERT_TRUE(file.AppendLine("new\r\n"));
        ASSERT_TRUE(file.AppendLine("next\r\n"));
        // Closed before reading back, so the check doesn't depend on when appended bytes reach the
        // file.
        file.Close();
        std::ifstream in(strPath, std::ios::binary);
        const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(strText, test.szAfter) << test.szBefore;
    }
}
} // namespace
