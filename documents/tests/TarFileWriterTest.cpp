/*
 * Builds tar archives from files in a temporary folder and checks them byte by byte and with the
 * system's tar and python3, then reads archives back with the same class. For writing, a target is
 * set with SetWriter, Add walks a file or folder, and Close appends the end blocks. For reading,
 * SetReader names the source, FindEntry moves to the content of a named entry, and Read takes
 * bytes from there. The target can be a file, a gzip stream or a recorder in memory that stops
 * taking data at a limit. Later tests use archives made by tar in its gnu, ustar and pax formats,
 * some of them damaged on purpose.
 */
#include "documents/TarFileWriter.h"

#include "documents/GZFile.h"

#include "DocumentsTestTools.h"

#include "foundation/FileAccess.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

using namespace doctest_tools;

namespace
{

constexpr int64_t g_ll20200101 = 1577836800;

// Gives each test its own temporary folder, and the names passed to the helpers are relative to
// it. Archive does a whole run of open, add and close, so tests that need a special writer set up
// CTarFileWriter themselves.
class TarFileWriter : public ::testing::Test
{
protected:
    std::string PathOf(const std::string& sName) const { return m_Dir.File(sName); }

    void MakeFile(const std::string& sName, const std::string& sContent, int64_t llModified = g_ll20200101) const
    {
        ASSERT_TRUE(WriteFileBytes(PathOf(sName), sContent));
        // Sets access and modification time to a known value, since the modification time goes
        // into the tar header and is compared there.
        struct utimbuf times{static_cast<time_t>(llModified), static_cast<time_t>(llModified)};
        ASSERT_EQ(utime(PathOf(sName).c_str(), &times), 0);
    }
    void MakeFolder(const std::string& sName) const { ASSERT_EQ(mkdir(PathOf(sName).c_str(), 0700), 0); }
    bool Exists(const std::string& sName) const
    {
        struct stat st{};
        // Uses lstat so that a symbolic link is looked at itself and not its target; the link test
        // below relies on that.
        return lstat(PathOf(sName).c_str(), &st) == 0;
    }

    // Archives root/<name> (or the root's contents) into a .tar file.
    bool Archive(const std::string& sRoot, const std::string& sName, bool bDirectory, bool bDelete,
                 const std::string& sTar = "out.tar")
    {
        CFileAccess target;
        if (!target.Open(ToUtf16(PathOf(sTar)), FILE_MODE_CREATE, false))
            return false;
        CTarFileWriter tar;
        tar.SetWriter(&target);
        bool bAdded = tar.Add(ToUtf16(PathOf(sRoot)), ToUtf16(sName), bDirectory, bDelete);
        // Closes the archive even when Add has failed, so the target still gets its end blocks,
        // and does so while the file is open.
        tar.Close();
        return bAdded;
    }

    std::string TarListing(const std::string& sTar = "out.tar")
    {
        std::string sOutput;
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(RunShell("tar -tf " + ShellQuote(PathOf(sTar)), &sOutput), 0);
        return sOutput;
    }

    CScopedTempDir m_Dir;
};

// Records what reaches it.
class CRecordingWriter : public IFileWriter
{
public:
    explicit CRecordingWriter(int64_t llLimit = INT64_MAX) : m_llLeft(llLimit) {}
    int Write(const void* pData, int iCount) override
    {
        // Takes at most what is left of the limit, so one write may come out short and later ones
        // return 0. The outer max keeps a negative count from reaching append as a huge size.
        int iTaken = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(iCount, m_llLeft)));
        m_llLeft -= iTaken;
        m_sBytes.append(static_cast<const char*>(pData), static_cast<size_t>(iTaken));
        return iTaken;
    }
    bool SetPosition(uint64_t) override { return false; }
    bool Flush() override
    {
        ++m_iFlushes;
        return true;
    }
    std::string m_sBytes;
    int m_iFlushes = 0;

private:
    int64_t m_llLeft;
};

// Adds the 512 header bytes as signed values and counts the checksum field, bytes 148 to 155, as
// spaces, because the sum is taken before the field is filled in. A byte of 0x80 or more lowers
// the sum, which matters for names that are not ASCII.
int SignedHeaderSum(const std::string& sHeader)
{
    int iSum = 0;
    for (size_t i = 0; i < 512; ++i)
        iSum += (i >= 148 && i < 156) ? ' ' : static_cast<int8_t>(sHeader[i]);
    return iSum;
}

} // namespace

TEST_F(TarFileWriter, HeaderOfOneFile)
{
    MakeFolder("root");
    MakeFile("root/a.txt", "hello");
    ASSERT_TRUE(Archive("root", "a.txt", false, false));
    std::string sTar = ReadFileBytes(PathOf("out.tar"));
    // One header block, the 5 content bytes padded to a block, and two zero blocks as the end
    // mark.
    ASSERT_EQ(sTar.size(), 512u + 512u + 1024u);
    std::string sHeader = sTar.substr(0, 512);
    EXPECT_EQ(sHeader.substr(0, 6), std::string("a.txt\0", 6));
    // The mode is 0777 and the owner and group below are 0 for this entry, whatever the file on
    // disk has.
    EXPECT_EQ(sHeader.substr(100, 8), std::string("0000777\0", 8));
    EXPECT_EQ(sHeader.substr(108, 8), std::string("0000000\0", 8));
    EXPECT_EQ(sHeader.substr(116, 8), std::string("0000000\0", 8));
    EXPECT_EQ(sHeader.substr(124, 12), std::string("00000000005\0", 12));
    // Octal seconds since 1970: 13602760400 is 1577836800, the time MakeFile has set.
    EXPECT_EQ(sHeader.substr(136, 12), std::string("13602760400\0", 12));
    char szChecksum[8];
    snprintf(szChecksum, sizeof(szChecksum), "%06o", SignedHeaderSum(sHeader));
    // The checksum is six octal digits, a NUL and a space, unlike the other number fields, which
    // end in a NUL alone.
    EXPECT_EQ(sHeader.substr(148, 8), std::string(szChecksum, 6) + std::string("\0 ", 2));
    EXPECT_EQ(sHeader[156], '0');
    // Nothing follows the type byte, not even the "ustar" mark: 512 - 157 = 355 zero bytes.
    EXPECT_EQ(sHeader.substr(157), std::string(355, '\0'));
    EXPECT_EQ(sTar.substr(512, 5), "hello");
    EXPECT_EQ(sTar.substr(517), std::string(507 + 1024, '\0'));

    std::string sVerbose;
    // The time zone is fixed because tar prints local time, and the expected text would otherwise
    // depend on the machine.
    ASSERT_EQ(RunShell("TZ=UTC tar -tvf " + ShellQuote(PathOf("out.tar")), &sVerbose), 0);
    EXPECT_NE(sVerbose.find("5 2020-01-01 00:00 a.txt"), std::string::npos) << sVerbose;
}

TEST_F(TarFileWriter, FolderTreeWithoutRootEntry)
{
    MakeFolder("root");
    MakeFile("root/f1", "first");
    MakeFolder("root/sub");
    // 1300 bytes fill two blocks and 276 bytes of a third, so a wrong padding would put the next
    // header in the wrong place.
    MakeFile("root/sub/f2", std::string(1300, 'x'));
    MakeFile("root/noextension", "");
    MakeFolder("root/.hidden");
    MakeFile("root/.hidden/h", "h");
    ASSERT_TRUE(Archive("root", "", true, false));
    // Files in name order, then each sub-folder depth first; dot folders are
    // left out.
    EXPECT_EQ(TarListing(), "f1\nnoextension\nsub/\nsub/f2\n");
    MakeFolder("x");
    ASSERT_EQ(RunShell("tar -xf " + ShellQuote(PathOf("out.tar")) + " -C " + ShellQuote(PathOf("x"))), 0);
    EXPECT_EQ(ReadFileBytes(PathOf("x/f1")), "first");
    EXPECT_EQ(ReadFileBytes(PathOf("x/sub/f2")), std::string(1300, 'x'));
    std::string sPython;
    // For folders the script prints True in place of the time, as MakeFolder does not set one and
    // the value changes from run to run.
    ASSERT_EQ(RunShell("python3 -c 'import tarfile, sys\n"
                       "for m in tarfile.open(sys.argv[1]): print(m.name, m.size, m.isdir(), m.isdir() or m.mtime)' " +
                           ShellQuote(PathOf("out.tar")),
                       &sPython),
              0);
    EXPECT_EQ(sPython, "f1 5 False 1577836800\nnoextension 0 False 1577836800\nsub 0 True True\nsub/f2 1300 False "
                       "1577836800\n");
}

TEST_F(TarFileWriter, NamedFolderGetsItsEntry)
{
    MakeFolder("root");
    MakeFolder("root/export");
    MakeFile("root/export/a.mp4", "video");
    // With a name given, the folder itself becomes the entry "export/" and the names below it
    // start with it. With an empty name, as in the test before, only the contents are added.
    ASSERT_TRUE(Archive("root/", "export", true, false));
    EXPECT_EQ(TarListing(), "export/\nexport/a.mp4\n");
}

TEST_F(TarFileWriter, LongAndNonAsciiNames)
{
    // The name field of a tar header holds 100 bytes: 120 is too long for it and 100 just fits.
    // The accented name has 60 characters but 120 bytes in UTF-8, so it shows that bytes are
    // counted.
    const std::string sLong(120, 'n');
    const std::string sExact(100, 'e');
    std::string sAccented;
    for (int i = 0; i < 60; ++i)
        sAccented += "\xC3\xA9";
    MakeFolder("root");
    MakeFolder("root/" + sLong);
    MakeFile("root/" + sLong + "/" + sLong + ".txt", "deep");
    MakeFile("root/" + sExact, "exact");
    MakeFile("root/" + sAccented, "accented");
    ASSERT_TRUE(Archive("root", "", true, false));
    EXPECT_EQ(TarListing(), sExact + "\n" + sAccented + "\n" + sLong + "/\n" + sLong + "/" + sLong + ".txt\n");
    MakeFolder("x");
    ASSERT_EQ(RunShell("tar -xf " + ShellQuote(PathOf("out.tar")) + " -C " + ShellQuote(PathOf("x"))), 0);
    EXPECT_EQ(ReadFileBytes(PathOf("x/" + sLong + "/" + sLong + ".txt")), "deep");
    EXPECT_EQ(ReadFileBytes(PathOf("x/" + sAccented)), "accented");
    std::string sPython;
    // Prints the length of the names in bytes. The deepest one has 120 + 1 + 124 = 245.
    ASSERT_EQ(RunShell("python3 -c 'import tarfile, sys\n"
                       "for m in tarfile.open(sys.argv[1]): print(len(m.name.encode()), m.size)' " +
                           ShellQuote(PathOf("out.tar")),
                       &sPython),
              0);
    // python gives folder names without their final slash.
    EXPECT_EQ(sPython, "100 5\n120 8\n120 0\n245 4\n");

    // The name field alone holds the first 100 bytes, without a NUL.
    std::string sTar = ReadFileBytes(PathOf("out.tar"));
    size_t uiExact = sTar.find(sExact);
    ASSERT_NE(uiExact, std::string::npos);
    // The name field opens the header, so the name must start on a block boundary. Byte 100 is
    // already the first digit of the mode.
    EXPECT_EQ(uiExact % 512, 0u);
    EXPECT_EQ(sTar[uiExact + 100], '0');
}

TEST_F(TarFileWriter, HugeSizesUseBase256)
{
    CRecordingWriter writer;
    CTarFileWriter tar;
    tar.SetWriter(&writer);
    // Eleven octal digits reach up to 8 GiB - 1, so 9 GiB cannot be written that way, while the
    // size of small.bin further down is the largest that can.
    const uint64_t ullNineGiB = 9ULL << 30;
    // WriteHeader takes the time in steps of 100 ns since 1601. 11644473600 is the number of
    // seconds from then to 1970, and ten million steps make a second.
    const uint64_t ullFileTime = (static_cast<uint64_t>(g_ll20200101) + 11644473600ULL) * 10000000ULL;
    ASSERT_TRUE(tar.WriteHeader("big.bin", ullNineGiB, CTarFileWriter::TAR_TYPE_FILE, ullFileTime));
    ASSERT_TRUE(tar.WriteHeader("small.bin", (8ULL << 30) - 1, CTarFileWriter::TAR_TYPE_FILE, ullFileTime));
    ASSERT_EQ(writer.m_sBytes.size(), 1024u);
    std::string sHeader = writer.m_sBytes.substr(0, 512);
    // The byte 0x80 marks a binary size, with the value big-endian in the bytes behind it. 9 GiB
    // is 0x240000000, hence 02 40 00 00 00 at the end of the field.
    EXPECT_EQ(static_cast<uint8_t>(sHeader[124]), 0x80);
    EXPECT_EQ(sHeader.substr(125, 3), std::string(3, '\0'));
    EXPECT_EQ(sHeader.substr(128, 8), std::string("\0\0\0\x02\x40\0\0\0", 8));
    EXPECT_EQ(writer.m_sBytes.substr(512 + 124, 12), "77777777777" + std::string(1, '\0'));
    EXPECT_EQ(sHeader.substr(136, 12), std::string("13602760400\0", 12));

    // FindEntry reads both size forms back.
    CMemBlockPtr archive;
    archive.Write(writer.m_sBytes.data(), 512);
    std::string sPadding(512, '\0');
    archive.Write(writer.m_sBytes.data() + 512, 512);
    archive.Write(sPadding.data(), 512);
    // Writing has left the position at the end, so the block must be rewound before it can serve
    // as a source.
    archive.SetPosition(0);
    CTarFileWriter reader;
    reader.SetReader(&archive);
    uint64_t ullSize = 0;
    ASSERT_TRUE(reader.FindEntry("big.bin", ullSize));
    EXPECT_EQ(ullSize, ullNineGiB);
}

TEST_F(TarFileWriter, CloseEndsTheArchive)
{
    CRecordingWriter writer;
    {
        CTarFileWriter tar;
        // Closing without a writer is allowed and has no effect on the one set afterwards.
        tar.Close();
        tar.SetWriter(&writer);
        EXPECT_EQ(writer.m_sBytes.size(), 0u);
        tar.Close();
        EXPECT_EQ(writer.m_sBytes, std::string(1024, '\0'));
        EXPECT_EQ(writer.m_iFlushes, 1);
        tar.Close();
        // Close lets go of the writer, so a second call adds no further end blocks, and the Add
        // below it fails.
        EXPECT_EQ(writer.m_sBytes.size(), 1024u);
        EXPECT_FALSE(tar.Add(u"/tmp", u"x", false, false));
    }
    // A new writer ends the archive being written.
    CRecordingWriter first;
    CRecordingWriter second;
    // Declared behind both recorders, so it is destroyed first and they are still alive at that
    // moment.
    CTarFileWriter tar;
    tar.SetWriter(&first);
    tar.SetWriter(&second);
    EXPECT_EQ(first.m_sBytes, std::string(1024, '\0'));
    EXPECT_EQ(second.m_sBytes, "");
}

TEST_F(TarFileWriter, DeleteAfterAdding)
{
    MakeFolder("root");
    MakeFolder("root/export");
    MakeFile("root/export/a", "aaa");
    MakeFolder("root/export/sub");
    MakeFile("root/export/sub/b", "bbb");
    // Deleting takes the named folder itself along with its contents, but not the root it was
    // found in. The listing shows that the entries were archived before they went.
    ASSERT_TRUE(Archive("root/", "export", true, true));
    EXPECT_EQ(TarListing(), "export/\nexport/a\nexport/sub/\nexport/sub/b\n");
    EXPECT_FALSE(Exists("root/export"));
    EXPECT_TRUE(Exists("root"));
}

TEST_F(TarFileWriter, FileNotWrittenWholeStays)
{
    MakeFolder("root");
    MakeFile("root/a", std::string(5000, 'a'));
    MakeFile("root/b", "b");
    // Has to exist before Add runs, as the message looked for below is logged during that call.
    CScopedServiceLogger logger;
    // Room for one header and 2000 of the 5000 bytes of "a", so the writer gives out in the middle
    // of its content.
    CRecordingWriter writer(512 + 2000);
    CTarFileWriter tar;
    tar.SetWriter(&writer);
    // Add still returns true here: the shortfall shows in the log line and in the source file
    // being kept, not in the result.
    EXPECT_TRUE(tar.Add(ToUtf16(PathOf("root")), u"", true, true));
    EXPECT_TRUE(Exists("root/a"));
    EXPECT_TRUE(Exists("root"));
    bool bReported = false;
    for (const std::string& sLine : logger.Logger().Texts())
        bReported = bReported || sLine == "Failed to write 5000 bytes from a: wrote 2000 bytes instead.";
    EXPECT_TRUE(bReported);
}

TEST_F(TarFileWriter, SymbolicLinksAreNeitherFollowedNorDeleted)
{
    MakeFolder("outside");
    MakeFile("outside/secret", "keep me");
    MakeFolder("root");
    MakeFolder("root/export");
    MakeFile("root/export/real", "real");
    // One link leads to a folder and one to a file, both outside the archived tree. Following
    // either would put foreign content into the archive or delete it.
    ASSERT_EQ(symlink(PathOf("outside").c_str(), PathOf("root/export/folderlink").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("outside/secret").c_str(), PathOf("root/export/filelink").c_str()), 0);
    ASSERT_TRUE(Archive("root/", "export", true, true));
    EXPECT_EQ(TarListing(), "export/\nexport/real\n");
    EXPECT_EQ(ReadFileBytes(PathOf("outside/secret")), "keep me");
    // The links stay, and with them the folder that holds them, while the real file beside them
    // has been archived and deleted.
    EXPECT_TRUE(Exists("root/export/folderlink"));
    EXPECT_TRUE(Exists("root/export/filelink"));
    EXPECT_FALSE(Exists("root/export/real"));
    // A link named directly is refused too.
    EXPECT_FALSE(Archive("root/export/", "folderlink", true, true, "link.tar"));
    EXPECT_EQ(ReadFileBytes(PathOf("outside/secret")), "keep me");
}

TEST_F(TarFileWriter, MissingEntriesAreFailures)
{
    MakeFolder("root");
    // The same missing name is tried as a file and as a folder, as the flag passed to Add tells it
    // which one to expect.
    EXPECT_FALSE(Archive("root/", "missing", false, false));
    EXPECT_FALSE(Archive("root/", "missing", true, false));
    // A root that is itself a single file has no entry name.
    MakeFile("root/f", "f");
    EXPECT_FALSE(Archive("root/f", "", false, false));
}

TEST_F(TarFileWriter, FindEntryInTarAndTarGz)
{
    MakeFolder("root");
    MakeFile("root/partitions.txt", "p1\np2\n");
    MakeFile("root/big", std::string(70000, 'b'));
    MakeFolder("root/sub");
    const std::string sLong(150, 'l');
    MakeFile("root/sub/" + sLong, "long content");
    {
        CFileAccess file;
        ASSERT_TRUE(file.Open(ToUtf16(PathOf("out.tar.gz")), FILE_MODE_CREATE, false));
        CGZFile gz;
        ASSERT_TRUE(gz.InitWriteStream(&file));
        CTarFileWriter tar;
        // The bytes go from tar through gz into the file. So tar is closed first, which sends its
        // end blocks into the stream, and gz second to finish it; the other way round the end
        // blocks would come too late.
        tar.SetWriter(&gz);
        ASSERT_TRUE(tar.Add(ToUtf16(PathOf("root")), u"", true, false));
        tar.Close();
        ASSERT_TRUE(gz.Close());
    }
    std::string sListing;
    ASSERT_EQ(RunShell("tar -tzf " + ShellQuote(PathOf("out.tar.gz")), &sListing), 0);
    EXPECT_EQ(sListing, "big\npartitions.txt\nsub/\nsub/" + sLong + "\n");

    CGZFile gz;
    ASSERT_TRUE(gz.Open(ToUtf16(PathOf("out.tar.gz")), FILE_MODE_READ, true));
    CTarFileWriter tar;
    tar.SetReader(&gz);
    uint64_t ullSize = 0;
    // FindEntry leaves the source at the start of the entry's content, so the Read that follows
    // returns just that, and the size tells how much to ask for.
    ASSERT_TRUE(tar.FindEntry("partitions.txt", ullSize));
    ASSERT_EQ(ullSize, 6u);
    char buffer[16];
    ASSERT_EQ(tar.Read(buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), "p1\np2\n");
    // 154 characters do not fit the name field, so this also reads back the long form in which the
    // writer stores such names.
    ASSERT_TRUE(tar.FindEntry(("sub/" + sLong).c_str(), ullSize));
    ASSERT_EQ(ullSize, 12u);
    ASSERT_EQ(tar.Read(buffer, 12), 12);
    EXPECT_EQ(std::string(buffer, 12), "long content");
    // "big" lies ahead of the entries read before it, so a look-up must start again from the
    // beginning of the archive, here even in a compressed stream.
    ASSERT_TRUE(tar.FindEntry("big", ullSize));
    EXPECT_EQ(ullSize, 70000u);
    EXPECT_FALSE(tar.FindEntry("absent", ullSize));
    EXPECT_FALSE(tar.FindEntry("", ullSize));
    CTarFileWriter noReader;
    EXPECT_FALSE(noReader.FindEntry("big", ullSize));
    // Without a reader Read returns -1, which sets it apart from the 0 of an ordinary end of data.
    EXPECT_EQ(noReader.Read(buffer, 1), -1);
}

// Archives of random damage: FindEntry never crashes, hangs or reports a
// size it did not read.
TEST_F(TarFileWriter, FindEntryInDamagedArchives)
{
    MakeFolder("root");
    MakeFile("root/a", "aaaa");
    // A name over 100 characters, so that the damage can also hit the extra blocks that carry it.
    MakeFile("root/" + std::string(130, 'n'), "nnnn");
    // Comes last in the archive, so looking it up has to pass all the headers and sizes before it.
    MakeFile("root/z", std::string(3000, 'z'));
    ASSERT_TRUE(Archive("root", "", true, false));
    std::string sTar = ReadFileBytes(PathOf("out.tar"));
    CTestRandom random(41);
    for (int i = 0; i < 3000; ++i)
    {
        // The characters offered are ones that matter in number fields: digits, the space, and
        // bytes with the high bit set as in binary sizes. The length of 13 is given because a
        // std::string is wanted with exactly these bytes.
        std::string sDamaged = random.Mutate(sTar, std::string("0123456789 \x80\xff", 13));
        CMemBlockPtr block;
        block.Attach(sDamaged.data(), sDamaged.size());
        CTarFileWriter tar;
        tar.SetReader(&block);
        uint64_t ullSize = 0;
        if (tar.FindEntry("z", ullSize))
        {
            // Even when the entry is found, the position must not have run past the end of the
            // damaged data.
            EXPECT_LE(block.GetPosition(), sDamaged.size());
        }
    }
}

namespace
{
// Names for GNU tar's three formats: every one fits ustar's split into a
// prefix of at most 155 bytes and a name of at most 100 at a '/'.
std::vector<std::string> LongNameCases()
{
    const auto Name = [](size_t uiFolder, char cFolder, size_t uiFile, char cFile) {
        return std::string(uiFolder, cFolder) + "/" + std::string(uiFile, cFile);
    };
    // The last two names are equal up to this length and differ in character 151 only, so a
    // look-up that compares shortened names would mix them up.
    const std::string sShared = std::string(120, 'p') + "/" + std::string(29, 'q');  // 150 characters
    return {
        std::string(99, 'a'),
        std::string(100, 'b'),
        Name(50, 'c', 50, 'd'),                       // 101
        Name(80, 'e', 74, 'f'),                       // 155
        Name(120, 'g', 79, 'h'),                      // 200
        sShared + "1" + std::string(29, 'r'),         // a pair sharing 150 characters
        sShared + "2" + std::string(29, 'r'),
    };
}

// Opens the archive file at the path and looks each name up; the names whose
// content is not their own.
std::vector<std::string> MisreadNames(const std::string& sTar, const std::vector<std::string>& names)
{
    CFileAccess file;
    if (!file.Open(ToUtf16(sTar), FILE_MODE_READ, true))
        return names;
    CTarFileWriter tar;
    tar.SetReader(&file);
    std::vector<std::string> wrong;
    for (const std::string& sName : names)
    {
        uint64_t ullSize = 0;
        std::string sContent;
        // The limit keeps a wrong size from a damaged archive from asking for a huge buffer. The
        // test files are far smaller.
        if (tar.FindEntry(sName.c_str(), ullSize) && ullSize < 4096)
        {
            sContent.resize(static_cast<size_t>(ullSize));
            if (tar.Read(sContent.data(), static_cast<int>(ullSize)) != static_cast<int>(ullSize))
                sContent.clear();
        }
        // A name that was not found or was read short leaves the content empty, which never equals
        // the expected text, so it lands in the list as well.
        if (sContent != "content of " + sName)
            wrong.push_back(sName);
    }
    return wrong;
}
} // namespace

TEST_F(TarFileWriter, FindEntryReadsLongNamesOfEveryGnuTarFormat)
{
    MakeFolder("src");
    const std::vector<std::string> names = LongNameCases();
    for (const std::string& sName : names)
    {
        const size_t uiSlash = sName.find('/');
        // The last two names share a folder, and MakeFolder fails on one that exists, so it is
        // made once.
        if (uiSlash != std::string::npos && !Exists("src/" + sName.substr(0, uiSlash)))
            MakeFolder("src/" + sName.substr(0, uiSlash));
        MakeFile("src/" + sName, "content of " + sName);
    }
    std::string sList;
    for (const std::string& sName : names)
        sList += " " + ShellQuote(sName);
    for (const char* szFormat : {"gnu", "ustar", "pax"})
    {
        SCOPED_TRACE(szFormat);
        const std::string sTar = PathOf(std::string(szFormat) + ".tar");
        std::string sOutput;
        ASSERT_EQ(RunShell("tar --format=" + std::string(szFormat) + " -cf " + ShellQuote(sTar) + " -C " +
                               ShellQuote(PathOf("src")) + sList + " 2>&1",
                           &sOutput),
                  0)
            << sOutput;
        EXPECT_EQ(MisreadNames(sTar, names), std::vector<std::string>());
        // A name that is only the start of one in the archive is not found.
        CFileAccess file;
        ASSERT_TRUE(file.Open(ToUtf16(sTar), FILE_MODE_READ, true));
        CTarFileWriter tar;
        tar.SetReader(&file);
        uint64_t ullSize = 0;
        // 100 characters is just what the name field can hold, so a header may carry exactly this
        // shortened text while the full name is stored elsewhere. A match on the field alone would
        // be wrong.
        EXPECT_FALSE(tar.FindEntry(names[5].substr(0, 100).c_str(), ullSize));
        EXPECT_FALSE(tar.FindEntry(names[4].substr(0, 150).c_str(), ullSize));
    }
}

TEST_F(TarFileWriter, FindEntryTakesPaxPathsGlobalAndPerEntryAndRefusesMalformedOnes)
{
    MakeFolder("src");
    const std::string sLong = std::string(60, 'x') + "/" + std::string(60, 'y');
    MakeFolder("src/" + std::string(60, 'x'));
    MakeFile("src/" + sLong, "content of " + sLong);
    MakeFile("src/short", "content of short");
    // The content names "renamed" because the archive entry gets that name from the global path,
    // and MisreadNames compares the content with the name looked up.
    MakeFile("src/g", "content of renamed");
    // A global path names every entry without a name of its own: here the
    // short one; the long one's own path wins.
    std::string sOutput;
    const std::string sTar = PathOf("global.tar");
    ASSERT_EQ(RunShell("tar --format=pax --pax-option=path=renamed -cf " + ShellQuote(sTar) + " -C " +
                           ShellQuote(PathOf("src")) + " g " + ShellQuote(sLong) + " 2>&1",
                       &sOutput),
              0)
        << sOutput;
    EXPECT_EQ(MisreadNames(sTar, {"renamed", sLong}), std::vector<std::string>());

    // Damage to the long entry's own pax header fails the look-up of any
    // name behind it.
    const std::string sGood = PathOf("good.tar");
    ASSERT_EQ(RunShell("tar --format=pax -cf " + ShellQuote(sGood) + " -C " + ShellQuote(PathOf("src")) + " " +
                       ShellQuote(sLong) + " short"),
              0);
    EXPECT_EQ(MisreadNames(sGood, {sLong, "short"}), std::vector<std::string>());
    const std::string sArchive = ReadFileBytes(sGood);
    // Three digits, a space, "path=", the name and a newline.
    const std::string sRecord = std::to_string(sLong.size() + 10) + " path=" + sLong + "\n";
    const size_t uiRecord = sArchive.find(sRecord);
    ASSERT_NE(uiRecord, std::string::npos);
    struct SDamage
    {
        const char* m_szName;
        std::string m_sRecord;
    };
    // The replacements are as long as the real record, so block positions and header checksums
    // stay valid and the record is the one thing wrong.
    const SDamage damages[] = {
        {"length one short", std::to_string(sLong.size() + 9) + " path=" + sLong + "\n"},
        {"length one long", std::to_string(sLong.size() + 11) + " path=" + sLong + "\n"},
        {"no newline", std::to_string(sLong.size() + 10) + " path=" + sLong + " "},
        {"no equals sign", std::to_string(sLong.size() + 10) + " path " + sLong + "\n"},
        {"no length", "    path=" + sLong + "\n"},
    };
    for (const SDamage& damage : damages)
    {
        SCOPED_TRACE(damage.m_szName);
        ASSERT_EQ(damage.m_sRecord.size(), sRecord.size());
        std::string sDamaged = sArchive;
        sDamaged.replace(uiRecord, sRecord.size(), damage.m_sRecord);
        ASSERT_TRUE(WriteFileBytes(PathOf("damaged.tar"), sDamaged));
        // "short" is intact itself but lies behind the damaged header, so it must not be found
        // either.
        EXPECT_EQ(MisreadNames(PathOf("damaged.tar"), {sLong, "short"}), std::vector<std::string>({sLong, "short"}));
    }
    // A pax header over 64 KiB is not read.
    const std::string sHuge = PathOf("huge.tar");
    // With ":=" tar writes the comment into the pax header of the entry itself; the single "="
    // used above makes a global one.
    ASSERT_EQ(RunShell("tar --format=pax --pax-option=comment:=" + std::string(70000, 'c') + " -cf " +
                       ShellQuote(sHuge) + " -C " + ShellQuote(PathOf("src")) + " short"),
              0);
    EXPECT_EQ(MisreadNames(sHuge, {"short"}), std::vector<std::string>({"short"}));
    const std::string sLarge = PathOf("large.tar");
    // 60000 bytes stay below the limit of 65536, so here the header is read and the entry behind
    // it is found.
    ASSERT_EQ(RunShell("tar --format=pax --pax-option=comment:=" + std::string(60000, 'c') + " -cf " +
                       ShellQuote(sLarge) + " -C " + ShellQuote(PathOf("src")) + " short"),
              0);
    EXPECT_EQ(MisreadNames(sLarge, {"short"}), std::vector<std::string>());
}
