/*
 * Pins down how path strings are split, extended, compared and judged, then how folders are made
 * and files renamed on a real disk. The string tests run tables of cases and print the failing
 * input as UTF-8 through Narrow. The PathFolders tests work below the fixture's root, addressed by
 * PathOf and WidePathOf. They read logged messages through TakeLog, which also empties the log, so
 * a test drains older entries before it checks what one call wrote.
 */
#include "foundation/Paths.h"

#include "foundation/OSFunctions.h"
#include "FilesTestTools.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{
// Both separator forms of a path written with '/'.
WideString Backslashed(WideString wstrPath)
{
    // The parameter is a copy, so the table entry of the caller keeps its '/' form.
    for (char16_t& wc : wstrPath)
    {
        if (wc == u'/')
            wc = u'\\';
    }
    return wstrPath;
}

std::string Narrow(WideStringView wsvText)
{
    return ToUtf8(wsvText);
}
}

// A separator of either kind at the end satisfies the append, so "a\" stays as it is. Removal
// takes off one separator only: "a//" becomes "a/", and "/" becomes empty.
TEST(Paths, AppendAndRemoveSeparator)
{
    struct SCase
    {
        WideString wstrIn;
        WideString wstrAppended;
        WideString wstrRemoved;
    } cases[] = {
        {u"", u"", u""},
        {u"C:/data/", u"C:/data/", u"C:/data"},
        {u"C:/data", u"C:/data/", u"C:/data"},
        {u"a\\", u"a\\", u"a"},
        {u"a//", u"a//", u"a/"},
        {u"/", u"/", u""},
    };
    for (const SCase& c : cases)
    {
        WideString wstr = c.wstrIn;
        AppendPathSeparator(wstr);
        EXPECT_EQ(wstr, c.wstrAppended) << Narrow(c.wstrIn);
        // Removal starts again from the original input, not from the result of the append.
        wstr = c.wstrIn;
        RemoveTrailingPathSeparator(wstr);
        EXPECT_EQ(wstr, c.wstrRemoved) << Narrow(c.wstrIn);
    }
    EXPECT_EQ(GetPathSeparator(), u'/');
}

// The path is an in-out argument: it goes in whole and comes back as the folder, with its
// separator kept. The last separator of either kind decides, so "a\b/c" gives "a\b/" and "c".
TEST(Paths, SplitFileName)
{
    struct SCase
    {
        WideString wstrPath;
        WideString wstrFolder;
        WideString wstrName;
    } cases[] = {
        {u"C:/a/b.txt", u"C:/a/", u"b.txt"},
        {u"C:\\a\\b.txt", u"C:\\a\\", u"b.txt"},
        {u"a\\b/c", u"a\\b/", u"c"},
        {u"b.txt", u"", u"b.txt"},
        {u"dir/", u"dir/", u""},
        {u"", u"", u""},
    };
    for (const SCase& c : cases)
    {
        // The name starts as "old" to show that it is overwritten even when the path has no name
        // part, as in "dir/".
        WideString wstrPath = c.wstrPath, wstrName = u"old";
        SplitFileNameFromPath(wstrPath, wstrName);
        EXPECT_EQ(wstrPath, c.wstrFolder) << Narrow(c.wstrPath);
        EXPECT_EQ(wstrName, c.wstrName) << Narrow(c.wstrPath);
    }
}

// The last dot counts, and only if it comes after the last separator: "x.tar.gz" gives ".gz",
// while "C:/a.dir/file" gives nothing. A closing dot is an extension by itself, and ".hidden" is
// extension as a whole.
TEST(Paths, FileExtension)
{
    struct SCase
    {
        WideString wstrPath;
        WideString wstrExtension;
    } cases[] = {
        {u"C:/a.dir/file", u""}, {u"C:\\a.dir\\file", u""}, {u"x.tar.gz", u".gz"}, {u"name.", u"."},
        {u"a/b.mp4", u".mp4"},   {u"noext", u""},           {u"", u""},            {u".hidden", u".hidden"},
    };
    for (const SCase& c : cases)
    {
        WideString wstrExtension = u"old";
        GetFileExtension(c.wstrPath, wstrExtension);
        EXPECT_EQ(wstrExtension, c.wstrExtension) << Narrow(c.wstrPath);
    }
}

// A path passes if no component is empty, "." or ".." and no unit is a control character, 0x7F
// included. One trailing separator and the empty path are allowed, and dots inside a longer name,
// as in "a..b", do no harm.
TEST(Paths, SafeRelativePath)
{
    struct SCase
    {
        // Cases with a NUL state their length, because a string built from the bare literal would
        // end at the NUL.
        WideString wstrPath;
        bool bSafe;
    } cases[] = {
        {u"", true},
        {u"a/b.mp4", true},
        {u"a/b/", true},
        {u"a", true},
        {u"2024/03/07/rec.mp4", true},
        {u"...", true},
        {u"a..b/c", true},
        {u"..a", true},
        {u"/a", false},
        {u"/", false},
        {u"a//b", false},
        {u"a/b//", false},
        {u"../x", false},
        {u"a/../b", false},
        {u"a/..", false},
        {u"a/../", false},
        {u"..", false},
        {u"../", false},
        {u".", false},
        {u"./a", false},
        {u"a/./b", false},
        {u"a/.", false},
        {WideString(u"a\0b", 3), false},
        {WideString(u"a/\0", 3), false},
        {u"a\tb", false},
        {u"a/b\nc", false},
        {u"a\x7F", false},
        {u"a\x1F/b", false},
        {u"caf\u00E9/\u4E2D\u6587", true},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(IsSafeRelativePath(c.wstrPath), c.bSafe) << Narrow(c.wstrPath);
        EXPECT_EQ(IsSafeRelativePath(Backslashed(c.wstrPath)), c.bSafe) << Narrow(Backslashed(c.wstrPath));
    }
    // Separators of both kinds mixed.
    EXPECT_FALSE(IsSafeRelativePath(u"a\\/b"));
    // The two separators enclose an empty component, and ".." follows it.
    EXPECT_FALSE(IsSafeRelativePath(u"a/\\.."));
}

// Stricter than a relative path: the text must be one non-empty component, so even the trailing
// separator of "name/" is refused.
TEST(Paths, PlainFileName)
{
    struct SCase
    {
        WideString wstrName;
        bool bPlain;
    } cases[] = {
        {u"file.mp4", true}, {u"...", true},       {u"a b", true},        {u"", false},
        {u".", false},       {u"..", false},       {u"a/b", false},       {u"a\\b", false},
        {u"/", false},       {u"name/", false},    {u"a\rb", false},      {WideString(u"a\0", 2), false},
        {u"\x7F", false},    {u"\u00E9t\u00E9", true},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(IsPlainFileName(c.wstrName), c.bPlain) << Narrow(c.wstrName);
}

// The result is the one-based position of the first difference, signed by the order. "abc" and
// "ABD" differ at the third character, giving -3; "abc" against "ab" gives 3. A null pointer
// compares like an empty string.
TEST(Paths, ComparePathsNoCase)
{
    EXPECT_EQ(ComparePathsNoCase(u"C:/Data/x", u"c:/data/X"), 0);
    EXPECT_EQ(ComparePathsNoCase(u"C:\\Data\\x", u"c:/data/X"), 0);
    EXPECT_EQ(ComparePathsNoCase(u"C:/Data/x", u"c:\\data\\X"), 0);
    EXPECT_EQ(ComparePathsNoCase(u"abc", u"ABD"), -3);
    EXPECT_EQ(ComparePathsNoCase(u"abc", u"ab"), 3);
    EXPECT_EQ(ComparePathsNoCase(u"ab", u"abc"), -3);
    EXPECT_EQ(ComparePathsNoCase(nullptr, u""), 0);
    EXPECT_EQ(ComparePathsNoCase(u"a", nullptr), 1);
    // Only ASCII letters fold.
    EXPECT_NE(ComparePathsNoCase(u"\u00E9", u"\u00C9"), 0);
    // '/' and '\' both sort as '/'.
    EXPECT_LT(ComparePathsNoCase(u"a\\", u"a0"), 0);
}

TEST(Paths, SystemPath)
{
    std::string strPath;
    ASSERT_TRUE(ToSystemPath(u"C:\\data/x\u00E9", strPath));
    EXPECT_EQ(strPath, "C:/data/x\xC3\xA9");
    // The explicit length keeps the NUL inside the string. A system call would stop there and act
    // on "/tmp/a", so the conversion has to fail.
    EXPECT_FALSE(ToSystemPath(WideString(u"/tmp/a\0/etc/passwd", 17), strPath));
    ASSERT_TRUE(ToSystemPath(u"", strPath));
    EXPECT_EQ(strPath, "");
}

class PathFolders : public FilesTest
{
};

TEST_F(PathFolders, CreateDirectoryPathMakesEveryMissingFolderInOrder)
{
    ASSERT_TRUE(CreateDirectoryLogged(WidePathOf("r")));
    EXPECT_TRUE(CreateDirectoryPath(WidePathOf("r/2024/03/07/")));
    EXPECT_TRUE(std::filesystem::is_directory(PathOf("r/2024/03/07")));
    // The walk logs each ancestor it failed to make before it found one.
    auto log = TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().second.find("Error creating directory "), std::string::npos);
    // Backslashes separate as well.
    EXPECT_TRUE(CreateDirectoryPath(WidePathOf("r\\b1\\b2")));
    EXPECT_TRUE(std::filesystem::is_directory(PathOf("r/b1/b2")));
    // Existing: true without a word.
    TakeLog();
    EXPECT_TRUE(CreateDirectoryPath(WidePathOf("r/2024")));
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(PathFolders, CreateDirectoryPathRefusals)
{
    EXPECT_FALSE(CreateDirectoryPath(u""));
    // 300 units and more are refused (once the direct attempt failed).
    WideString wstrLong = WidePathOf("");
    // Each step adds two units, so the loop ends at 300 or 301, right at the limit.
    while (wstrLong.size() < 300)
        wstrLong += u"d/";
    EXPECT_FALSE(CreateDirectoryPath(wstrLong));
    // The refusal comes before any part is made: not even the first "d" exists.
    EXPECT_FALSE(std::filesystem::exists(PathOf("d")));
    // A file in the way.
    WriteBytes("file", "x");
    EXPECT_FALSE(CreateDirectoryPath(WidePathOf("file/sub/deeper")));
    EXPECT_FALSE(CreateDirectoryPath(WidePathOf("file")));
    // A NUL cannot cut the path short.
    WideString wstrNul = WidePathOf("n");
    // The four units are NUL, 'x', '/' and 'y'. Cut at the NUL, the path would name "n", which the
    // last check proves was not created.
    wstrNul += WideString(u"\0x/y", 4);
    EXPECT_FALSE(CreateDirectoryPath(wstrNul));
    EXPECT_FALSE(std::filesystem::exists(PathOf("n")));
}

TEST_F(PathFolders, RenameFileInFolder)
{
    WriteBytes("a.mp4", "A");
    WriteBytes("b.mp4", "B");
    EXPECT_TRUE(RenameFileInFolder(WideString(ToUtf16(m_strRoot)), u"a.mp4", u"c.mp4"));
    EXPECT_EQ(ReadBytes("c.mp4"), "A");
    EXPECT_TRUE(RenameFileInFolder(WidePathOf(""), u"c.mp4", u"d.mp4"));
    TakeLog();
    // An existing target stays.
    EXPECT_FALSE(RenameFileInFolder(ToUtf16(m_strRoot), u"d.mp4", u"b.mp4"));
    EXPECT_EQ(ReadBytes("b.mp4"), "B");
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, LOG_LEVEL_ERROR);
    EXPECT_NE(log[0].second.find("Error moving file from "), std::string::npos);
    EXPECT_NE(log[0].second.find(": (17) File exists"), std::string::npos);
    // Names that leave the folder are refused.
    ASSERT_TRUE(CreateDirectoryLogged(WidePathOf("sub")));
    WriteBytes("sub/inner", "I");
    // Each bad name is tried as the new name and as the old one.
    for (const char16_t* pwszName : {u"../escaped", u"sub/x", u"..", u".", u""})
    {
        EXPECT_FALSE(RenameFileInFolder(WidePathOf("sub"), u"inner", pwszName));
        EXPECT_FALSE(RenameFileInFolder(ToUtf16(m_strRoot), pwszName, u"new"));
    }
    EXPECT_EQ(ReadBytes("sub/inner"), "I");
    EXPECT_FALSE(Exists("escaped"));
}
