/*
 * Tests the file functions and the system facts against the real operating system. Each
 * PlatformFiles test works in a fresh temporary folder, which SetUp creates and TearDown removes
 * with all its content, so tests cannot see each other's files. Content is prepared and checked
 * with standard streams and direct system calls, which keeps the functions under test from
 * vouching for themselves. The failure cases check the errno value or the untouched content as
 * well as the result.
 */
#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class PlatformFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char szTemplate[] = "/tmp/velvane-platform-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strRoot = szTemplate;
    }
    void TearDown() override { std::system(("rm -rf '" + m_strRoot + "'").c_str()); }

    std::string PathOf(const std::string& strName) const { return m_strRoot + "/" + strName; }
    void WriteText(const std::string& strName, const std::string& strText) const
    {
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before the next call looks at it.
        std::ofstream(PathOf(strName), std::ios::binary) << strText;
    }
    std::string ReadText(const std::string& strName) const
    {
        // A file that cannot be opened reads as empty text, without an error of its own.
        std::ifstream in(PathOf(strName), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string m_strRoot;
};
}

TEST_F(PlatformFiles, OpenModes)
{
    int iError = 0;
    EXPECT_EQ(PlatformOpenFile(PathOf("missing").c_str(), PLATFORM_OPEN_READ, true, &iError), -1);
    EXPECT_EQ(iError, ENOENT);
    // Unlike the "always" modes, this one must not create the missing file.
    EXPECT_EQ(PlatformOpenFile(PathOf("missing").c_str(), PLATFORM_OPEN_EXISTING, true, &iError), -1);
    // The file does not exist either, yet EINVAL is expected and not ENOENT: an unknown mode is
    // reported ahead of a missing file.
    EXPECT_EQ(PlatformOpenFile(PathOf("x").c_str(), 5, true, &iError), -1);
    EXPECT_EQ(iError, EINVAL);

    WriteText("a", "content");
    // Opening an existing file in this mode keeps its content, so the size is the 7 bytes of
    // "content".
    int iFile = PlatformOpenFile(PathOf("a").c_str(), PLATFORM_OPEN_ALWAYS, true, &iError);
    ASSERT_GE(iFile, 0);
    uint64_t ullSize = 0;
    EXPECT_TRUE(PlatformGetFileSize(iFile, &ullSize, &iError));
    EXPECT_EQ(ullSize, 7u);
    PlatformCloseFile(iFile);
    // The same file opened with CREATE_ALWAYS is emptied, and its size drops from 7 to 0.
    iFile = PlatformOpenFile(PathOf("a").c_str(), PLATFORM_OPEN_CREATE_ALWAYS, true, &iError);
    ASSERT_GE(iFile, 0);
    EXPECT_TRUE(PlatformGetFileSize(iFile, &ullSize, &iError));
    EXPECT_EQ(ullSize, 0u);
    PlatformCloseFile(iFile);
}

TEST_F(PlatformFiles, RefusesFoldersAndPipesWithoutBlocking)
{
    int iError = 0;
    EXPECT_EQ(PlatformOpenFile(m_strRoot.c_str(), PLATFORM_OPEN_READ, true, &iError), -1);
    EXPECT_EQ(iError, EISDIR);
    // A plain open of a pipe for reading waits until a writer appears. None ever does here, so a
    // blocking open would hang the test.
    ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0600), 0);
    EXPECT_EQ(PlatformOpenFile(PathOf("pipe").c_str(), PLATFORM_OPEN_READ, true, &iError), -1);
    EXPECT_EQ(iError, EINVAL);
    EXPECT_EQ(PlatformOpenFile(PathOf("pipe").c_str(), PLATFORM_OPEN_ALWAYS, true, &iError), -1);
}

TEST_F(PlatformFiles, ShareModes)
{
    WriteText("f", "keep me");
    int iError = 0;
    // The third argument is the share flag: true lets other sharing opens in, false asks for the
    // file alone.
    int iShared = PlatformOpenFile(PathOf("f").c_str(), PLATFORM_OPEN_READ, true, &iError);
    ASSERT_GE(iShared, 0);
    int iSecond = PlatformOpenFile(PathOf("f").c_str(), PLATFORM_OPEN_EXISTING, true, &iError);
    EXPECT_GE(iSecond, 0);
    PlatformCloseFile(iSecond);
    // An exclusive open while a shared one exists fails, and does not truncate.
    EXPECT_EQ(PlatformOpenFile(PathOf("f").c_str(), PLATFORM_OPEN_CREATE_ALWAYS, false, &iError), -1);
    EXPECT_EQ(iError, EBUSY);
    EXPECT_EQ(ReadText("f"), "keep me");
    PlatformCloseFile(iShared);

    int iExclusive = PlatformOpenFile(PathOf("f").c_str(), PLATFORM_OPEN_EXISTING, false, &iError);
    ASSERT_GE(iExclusive, 0);
    // The exclusion works in both directions: an exclusive holder also keeps out an open that is
    // willing to share.
    EXPECT_EQ(PlatformOpenFile(PathOf("f").c_str(), PLATFORM_OPEN_READ, true, &iError), -1);
    EXPECT_EQ(iError, EBUSY);
    PlatformCloseFile(iExclusive);
    // Closing the exclusive descriptor ends its claim, so the same open that was just refused now
    // succeeds.
    iShared = PlatformOpenFile(PathOf("f").c_str(), PLATFORM_OPEN_READ, true, &iError);
    EXPECT_GE(iShared, 0);
    PlatformCloseFile(iShared);
}

TEST_F(PlatformFiles, MoveNeverReplaces)
{
    WriteText("a", "A");
    WriteText("b", "B");
    int iError = 0;
    EXPECT_FALSE(PlatformMoveNoReplace(PathOf("a").c_str(), PathOf("b").c_str(), &iError));
    EXPECT_EQ(iError, EEXIST);
    EXPECT_EQ(ReadText("b"), "B");
    // This also shows that the refused move left the source in place, since "a" can still be moved
    // to a free name.
    EXPECT_TRUE(PlatformMoveNoReplace(PathOf("a").c_str(), PathOf("c").c_str(), &iError));
    EXPECT_EQ(ReadText("c"), "A");
}

TEST_F(PlatformFiles, CopyReplacesButNeverOntoItself)
{
    std::string strBig(200000, 'x');
    // The single different byte gives the content a position: in a run of equal bytes, blocks
    // written in the wrong order would go unnoticed.
    strBig[123457] = 'y';
    WriteText("src", strBig);
    WriteText("dst", "old content that is longer");
    int iError = 0;
    EXPECT_TRUE(PlatformCopyFile(PathOf("src").c_str(), PathOf("dst").c_str(), &iError));
    EXPECT_EQ(ReadText("dst"), strBig);
    // Cleared first, so that a value other than 0 afterwards must come from the refused copy.
    iError = 0;
    EXPECT_FALSE(PlatformCopyFile(PathOf("src").c_str(), PathOf("src").c_str(), &iError));
    EXPECT_NE(iError, 0);
    // A copy that emptied its target before noticing that both are the same file would have
    // destroyed the source.
    EXPECT_EQ(ReadText("src"), strBig);
    // The link reaches the same file under another name, so comparing the two path texts would not
    // be enough to detect it.
    ASSERT_EQ(symlink(PathOf("src").c_str(), PathOf("link").c_str()), 0);
    EXPECT_FALSE(PlatformCopyFile(PathOf("link").c_str(), PathOf("src").c_str(), &iError));
    EXPECT_EQ(ReadText("src"), strBig);
    EXPECT_FALSE(PlatformCopyFile(PathOf("missing").c_str(), PathOf("x").c_str(), &iError));
    EXPECT_EQ(iError, ENOENT);
}

TEST_F(PlatformFiles, CreationTimeIsKept)
{
    WriteText("t", "t");
    const uint64_t ullCreation = 133500000000000000ULL; // 2024
    // The times are in units of 100 ns, so this is one minute after creation. The write time below
    // is an hour and 1234500 units (0.12345 s) after it, which shows whether fractions of a second
    // survive. Three different values also reveal any mix-up between the fields.
    const uint64_t ullAccess = ullCreation + 10000000ULL * 60;
    const uint64_t ullWrite = ullCreation + 10000000ULL * 3600 + 1234500;
    bool bOpened = false;
    int iError = 0;
    ASSERT_TRUE(PlatformSetFileTimes(PathOf("t").c_str(), &ullCreation, &ullAccess, &ullWrite, &bOpened, &iError))
        << iError;
    SPlatformFileTimes times{};
    ASSERT_TRUE(PlatformGetFileTimes(PathOf("t").c_str(), &times, &bOpened, &iError));
    EXPECT_EQ(times.m_ullCreation, ullCreation);
    EXPECT_EQ(times.m_ullLastAccess, ullAccess);
    EXPECT_EQ(times.m_ullLastWrite, ullWrite);

    // Only the creation time: the others stay.
    const uint64_t ullOther = ullCreation + 5;
    ASSERT_TRUE(PlatformSetFileTimes(PathOf("t").c_str(), &ullOther, nullptr, nullptr, &bOpened, &iError));
    ASSERT_TRUE(PlatformGetFileTimes(PathOf("t").c_str(), &times, &bOpened, &iError));
    EXPECT_EQ(times.m_ullCreation, ullOther);
    EXPECT_EQ(times.m_ullLastWrite, ullWrite);
}

TEST_F(PlatformFiles, CreationTimeWithoutAttributeComesFromTheFileSystem)
{
    WriteText("n", "n");
    SPlatformFileTimes times{};
    bool bOpened = false;
    int iError = 0;
    ASSERT_TRUE(PlatformGetFileTimes(PathOf("n").c_str(), &times, &bOpened, &iError));
    EXPECT_GT(times.m_ullCreation, 0u);
    // The file was just written and no time was set on it, so its creation cannot lie after its
    // last write.
    EXPECT_LE(times.m_ullCreation, times.m_ullLastWrite);
    // Folders have times too.
    EXPECT_TRUE(PlatformGetFileTimes(m_strRoot.c_str(), &times, &bOpened, &iError));
    EXPECT_FALSE(PlatformGetFileTimes(PathOf("missing").c_str(), &times, &bOpened, &iError));
    // On a missing path the flag tells the caller that the failure came from opening.
    EXPECT_FALSE(bOpened);
}

TEST_F(PlatformFiles, SetTimesNeedsTheFileToItself)
{
    WriteText("busy", "b");
    int iError = 0;
    int iFile = PlatformOpenFile(PathOf("busy").c_str(), PLATFORM_OPEN_READ, true, &iError);
    ASSERT_GE(iFile, 0);
    const uint64_t ullTime = 133500000000000000ULL;
    // Starts as true, so the check below proves that the call itself clears it.
    bool bOpened = true;
    // The descriptor held above only reads and shares, and even that is enough to make setting the
    // times fail.
    EXPECT_FALSE(PlatformSetFileTimes(PathOf("busy").c_str(), &ullTime, nullptr, nullptr, &bOpened, &iError));
    EXPECT_FALSE(bOpened);
    PlatformCloseFile(iFile);
}

TEST_F(PlatformFiles, ListingGivesKinds)
{
    WriteText("file", "f");
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(PathOf("folder").c_str(), PathOf("folderlink").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("nowhere").c_str(), PathOf("dangling").c_str()), 0);
    // Each kind of entry appears here, including links with and without a target. The pipe stands
    // for what is neither file nor folder.
    ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0600), 0);
    std::vector<SPlatformDirectoryEntry> entries;
    int iError = 0;
    ASSERT_TRUE(PlatformListDirectory(m_strRoot.c_str(), entries, &iError));
    // The system returns directory entries in no fixed order. Sorted by name they are dangling,
    // file, folder, folderlink, pipe, which the indexes below rely on.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.m_strName < b.m_strName; });
    // Five entries are exactly those created above, so "." and ".." must not be listed.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].m_strName, "dangling");
    EXPECT_EQ(entries[0].m_eKind, pekOther);
    EXPECT_EQ(entries[1].m_eKind, pekFile);
    EXPECT_EQ(entries[2].m_eKind, pekFolder);
    // A link to a folder counts as a folder, so the kind is that of the target. The dangling link
    // has no target and is therefore "other".
    EXPECT_EQ(entries[3].m_eKind, pekFolder);
    EXPECT_EQ(entries[4].m_eKind, pekOther);
    entries.clear();
    EXPECT_FALSE(PlatformListDirectory(PathOf("file").c_str(), entries, &iError));
    EXPECT_EQ(iError, ENOTDIR);
}

TEST_F(PlatformFiles, SymbolicLinksAreToldWithoutFollowing)
{
    WriteText("file", "f");
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(PathOf("file").c_str(), PathOf("filelink").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("folder").c_str(), PathOf("folderlink").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("nowhere").c_str(), PathOf("dangling").c_str()), 0);
    EXPECT_TRUE(PlatformIsSymbolicLink(PathOf("filelink").c_str()));
    EXPECT_TRUE(PlatformIsSymbolicLink(PathOf("folderlink").c_str()));
    // The link's own entry decides, so it does not matter that its target does not exist.
    EXPECT_TRUE(PlatformIsSymbolicLink(PathOf("dangling").c_str()));
    EXPECT_FALSE(PlatformIsSymbolicLink(PathOf("file").c_str()));
    EXPECT_FALSE(PlatformIsSymbolicLink(PathOf("folder").c_str()));
    // A missing path simply answers false, as the function has no way to report an error.
    EXPECT_FALSE(PlatformIsSymbolicLink(PathOf("missing").c_str()));
    // With a separator at the end the system follows the link: callers test
    // the entry's own name.
    EXPECT_FALSE(PlatformIsSymbolicLink((PathOf("folderlink") + "/").c_str()));
}

TEST_F(PlatformFiles, DiskSpace)
{
    uint64_t ullTotal = 0, ullFree = 0;
    int iError = 0;
    ASSERT_TRUE(PlatformGetDiskSpace(m_strRoot.c_str(), &ullTotal, &ullFree, &iError));
    EXPECT_GT(ullTotal, 0u);
    // Free space is compared only with the total, because other programs may change it at any
    // moment.
    EXPECT_LE(ullFree, ullTotal);
    EXPECT_FALSE(PlatformGetDiskSpace(PathOf("missing").c_str(), &ullTotal, &ullFree, &iError));
}

TEST(PlatformSystem, ErrorTextsAndFacts)
{
    ASSERT_NE(PlatformGetErrorDescription(ENOENT), nullptr);
    EXPECT_STREQ(PlatformGetErrorDescription(ENOENT), "No such file or directory");
    // No errno has this number, so null is expected and not a made-up "unknown error" text.
    EXPECT_EQ(PlatformGetErrorDescription(999999), nullptr);
    EXPECT_EQ(PlatformGetErrorDescription(0), nullptr);
    EXPECT_GE(PlatformGetProcessorCount(), 1);
    EXPECT_GT(PlatformGetTotalPhysicalMemory(), 0u);
    SPlatformOSVersion version;
    ASSERT_TRUE(PlatformGetOSVersion(&version));
    EXPECT_EQ(version.m_strName, "Linux");
    EXPECT_FALSE(version.m_strRelease.empty());
}

TEST(PlatformSystem, RandomBytesDiffer)
{
    // Both arrays start out equal, so calls that reported success without writing anything would
    // fail the comparison below.
    uint8_t a[32] = {}, b[32] = {};
    int iError = 0;
    ASSERT_TRUE(PlatformGetRandomBytes(a, sizeof(a), &iError));
    ASSERT_TRUE(PlatformGetRandomBytes(b, sizeof(b), &iError));
    // The strings are built with an explicit length, because a random byte may be 0 and would
    // otherwise end the text early. Two equal results of 32 random bytes are too unlikely to
    // matter.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
    // Asking for no bytes is a success: the loop is not entered and the kernel is not called.
    EXPECT_TRUE(PlatformGetRandomBytes(a, 0, &iError));
}
