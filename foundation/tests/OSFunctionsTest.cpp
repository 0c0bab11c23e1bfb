/*
 * Exercises the operating system layer: time conversion, system facts, random numbers, and file
 * and folder calls. Time tests replace the wall clock or the TZ variable for a scope, and both
 * helpers put the process-wide state back in their destructors. File tests run in the fixture's
 * folder and compare results together with the log lines taken after each group of calls. A
 * recurring rule is that a refused call leaves its output arguments untouched, which is why many
 * of them start with marker values.
 */
#include "foundation/OSFunctions.h"

#include "foundation/Format.h"
#include "platform/Clock.h"
#include "FilesTestTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace
{
// The moment 1970-01-01 in units of 100 ns since 1601: 11644473600 seconds times 10000000.
constexpr uint64_t kullEpoch1970 = 116444736000000000ULL;
// The override is a plain function pointer that can carry no state, so the fixed time reaches
// FixedClock through this global.
std::atomic<uint64_t> g_ullFixedNow{0};
uint64_t FixedClock()
{
    return g_ullFixedNow.load();
}

// Replaces the wall clock for a scope.
class CFixedWallClock
{
public:
    explicit CFixedWallClock(uint64_t ullNow)
    {
        // Set before the function is installed, so nobody can read an earlier value through it.
        g_ullFixedNow = ullNow;
        SetWallClockOverride(&FixedClock);
    }
    // Null takes the override away altogether and does not bring back a previous one, so two such
    // scopes must not overlap.
    ~CFixedWallClock() { SetWallClockOverride(nullptr); }
};

// Sets TZ for a scope.
class CTimeZone
{
public:
    explicit CTimeZone(const char* szZone)
    {
        const char* szOld = getenv("TZ");
        // An unset TZ and an empty one mean different things to the C library, so the flag records
        // which it was.
        m_bHadOld = szOld != nullptr;
        if (szOld)
            m_strOld = szOld;
        setenv("TZ", szZone, 1);
        // The C library reads TZ again here; changing the variable alone need not affect later
        // conversions.
        tzset();
    }
    ~CTimeZone()
    {
        if (m_bHadOld)
            setenv("TZ", m_strOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_bHadOld = false;
    std::string m_strOld;
};

// Turns the names into UTF-8 so that they can be compared with plain literals and printed when a
// test fails.
std::vector<std::string> Narrow(const std::vector<WideString>& names)
{
    std::vector<std::string> result;
    for (const WideString& wstrName : names)
        result.push_back(ToUtf8(wstrName));
    return result;
}
}

// ---- Time -------------------------------------------------------------------------

TEST(OSTime, NowInTheThreeForms)
{
    {
        CFixedWallClock clock(kullEpoch1970);
        EXPECT_EQ(GetUtcSecondsSince1970(), 0);
        EXPECT_EQ(GetUtcMicrosecondsSince1601(), 11644473600000000LL);
        EXPECT_EQ(GetSystemTimeAsFileTime100ns(), kullEpoch1970);
    }
    {
        // One 100-ns unit before a second boundary stays in the earlier second.
        CFixedWallClock clock(kullEpoch1970 + 10000000ULL * 1700000000 - 1);
        // Both conversions round down: the seconds stay at 1699999999, and the microseconds lose
        // the last decimal digit of the 100-ns count.
        EXPECT_EQ(GetUtcSecondsSince1970(), 1699999999);
        EXPECT_EQ(GetUtcMicrosecondsSince1601(), static_cast<int64_t>((kullEpoch1970 + 10000000ULL * 1700000000 - 1) / 10));
    }
    // The fixed clocks have gone out of scope, so this reads real time; two seconds of tolerance
    // cover the gap between the two calls.
    int64_t llNow = GetUtcSecondsSince1970();
    EXPECT_NEAR(static_cast<double>(llNow), static_cast<double>(time(nullptr)), 2.0);
    EXPECT_EQ(MicrosecondsToFileTimeUnits(123), 1230u);
    // A negative time becomes 0 and does not wrap to a huge unsigned number.
    EXPECT_EQ(MicrosecondsToFileTimeUnits(-5), 0u);
    // The odd 9 units are less than a microsecond and are cut off: 1239 / 10 = 123.
    EXPECT_EQ(FileTimeUnitsToMicroseconds(1239), 123);
}

TEST(OSTime, DateTimeRoundTrip)
{
    // The dates sit around leap year rules: 2000 has a 29 February because it divides by 400,
    // while 2100 goes from 28 February straight to 1 March.
    SDateTime cases[] = {
        SDateTime{1970, 1, 1, 0, 0, 0},    SDateTime{2000, 2, 29, 12, 30, 45}, SDateTime{2024, 3, 7, 5, 9, 0},
        SDateTime{2100, 2, 28, 23, 59, 59}, SDateTime{2100, 3, 1, 0, 0, 0},    SDateTime{2112, 12, 31, 23, 59, 59},
    };
    for (const SDateTime& dateTime : cases)
    {
        uint64_t ullFileTime = 0;
        ASSERT_TRUE(DateTimeToFileTime(ullFileTime, dateTime)) << dateTime.m_iYear;
        EXPECT_EQ(ullFileTime % 10000000ULL, 0u);
        SDateTime back;
        // Adds one unit less than a full second; the date must stay the same because fractions are
        // cut off.
        ASSERT_TRUE(FileTimeToDateTime(ullFileTime + 9999999, back));
        EXPECT_TRUE(back.IsEqual(dateTime)) << dateTime.m_iYear << "-" << dateTime.m_iMonth;
    }
    uint64_t ullFileTime = 0;
    ASSERT_TRUE(DateTimeToFileTime(ullFileTime, SDateTime{2000, 3, 1, 0, 0, 0}));
    // A fixed number of seconds anchors the result. The round trip above would miss an error made
    // alike in both directions.
    EXPECT_EQ(ullFileTime, kullEpoch1970 + 951868800ULL * 10000000ULL);
}

TEST(OSTime, ConversionsRefuseWhatIsNoMoment)
{
    // Fields are refused and not carried over: 29 February 2023 does not turn into 1 March, and
    // neither hour 24 nor second 60 counts as valid. Years before 1970 are refused too, as is a
    // default-built value.
    SDateTime cases[] = {
        SDateTime{2023, 2, 29, 0, 0, 0},  SDateTime{2024, 4, 31, 0, 0, 0}, SDateTime{2024, 13, 1, 0, 0, 0},
        SDateTime{2024, 0, 1, 0, 0, 0},   SDateTime{2024, 1, 0, 0, 0, 0},  SDateTime{2024, 1, 1, 24, 0, 0},
        SDateTime{2024, 1, 1, 0, 60, 0},  SDateTime{2024, 1, 1, 0, 0, 60}, SDateTime{2024, 1, 1, -1, 0, 0},
        SDateTime{1969, 12, 31, 0, 0, 0}, SDateTime{30828, 1, 1, 0, 0, 0}, SDateTime(),
    };
    for (const SDateTime& dateTime : cases)
    {
        // The marker 42 must survive both calls, since a refusal may not write to the output.
        uint64_t ullFileTime = 42;
        EXPECT_FALSE(DateTimeToFileTime(ullFileTime, dateTime)) << dateTime.m_iYear << "-" << dateTime.m_iMonth;
        EXPECT_FALSE(LocalDateTimeToFileTime(ullFileTime, dateTime));
        EXPECT_EQ(ullFileTime, 42u);
    }
    SDateTime unchanged = SDateTime{2024, 1, 1, 0, 0, 0};
    // File time 0 lies in 1601, before the earliest moment the conversion accepts.
    EXPECT_FALSE(FileTimeToDateTime(0, unchanged));
    EXPECT_EQ(unchanged.m_iYear, 2024);
}

TEST(OSTime, LocalTimeInBerlin)
{
    CTimeZone zone("Europe/Berlin");
    // Rows three and four are one second apart in UTC, but the local clock jumps from 1:59:59 to
    // 3:00:00. The repeated hour in autumn is not among the rows; its local times have two UTC
    // answers, so the way back would not be unique.
    struct SCase
    {
        SDateTime utc;
        SDateTime local;
    } cases[] = {
        {SDateTime{2024, 1, 15, 12, 0, 0}, SDateTime{2024, 1, 15, 13, 0, 0}},   // CET
        {SDateTime{2024, 7, 15, 12, 0, 0}, SDateTime{2024, 7, 15, 14, 0, 0}},   // CEST
        {SDateTime{2024, 3, 31, 0, 59, 59}, SDateTime{2024, 3, 31, 1, 59, 59}}, // before the switch
        {SDateTime{2024, 3, 31, 1, 0, 0}, SDateTime{2024, 3, 31, 3, 0, 0}},     // after it
        {SDateTime{2024, 12, 31, 23, 30, 0}, SDateTime{2025, 1, 1, 0, 30, 0}},
    };
    for (const SCase& c : cases)
    {
        uint64_t ullUtc = 0;
        ASSERT_TRUE(DateTimeToFileTime(ullUtc, c.utc));
        SDateTime local;
        ASSERT_TRUE(FileTimeToLocalDateTime(ullUtc, local));
        EXPECT_TRUE(local.IsEqual(c.local)) << c.utc.m_iMonth << "/" << c.utc.m_iDay << " " << c.utc.m_iHour;
        uint64_t ullBack = 0;
        ASSERT_TRUE(LocalDateTimeToFileTime(ullBack, c.local));
        // Holds for local times on both sides of the switch, so the offset must be chosen by date
        // and not taken from the present day.
        EXPECT_EQ(ullBack, ullUtc);
    }
    CFixedWallClock clock(kullEpoch1970 + 1721044800ULL * 10000000ULL); // 2024-07-15 12:00:00 UTC
    SDateTime now;
    ASSERT_TRUE(GetLocalDateTime(now));
    EXPECT_TRUE(now.IsEqual(SDateTime{2024, 7, 15, 14, 0, 0}));
}

// ---- System -------------------------------------------------------------------------

TEST(OSSystem, ErrorTextsAndFacts)
{
    EXPECT_EQ(GetSystemErrorText(2), u"No such file or directory");
    // An unknown error number gives an empty text and no substitute phrase.
    EXPECT_EQ(GetSystemErrorText(999999), u"");
    EXPECT_GE(GetProcessorCount(), 1);
    EXPECT_GT(GetTotalPhysicalMemory(), 0u);
    EXPECT_TRUE(YieldThread());
    EXPECT_EQ(StartWinSock(), 0);
}

TEST(OSSystem, VersionText)
{
    char szText[256];
    int iLength = GetOSVersionText(szText, sizeof(szText));
    ASSERT_GT(iLength, 0);
    // The return value counts the characters without the terminating zero.
    EXPECT_EQ(static_cast<size_t>(iLength), strlen(szText));
    EXPECT_EQ(std::string(szText).rfind("Linux ", 0), 0u);
    EXPECT_NE(szText[iLength - 1], ' ');
    char szSmall[4];
    // A buffer that is too small gives -1, so a cut text is not passed off as a whole one.
    EXPECT_EQ(GetOSVersionText(szSmall, sizeof(szSmall)), -1);
}

TEST(OSSystem, SleepWaitsAndRefusesNothing)
{
    // Measured with the steady clock, which does not jump when the system time is changed.
    auto start = std::chrono::steady_clock::now();
    SleepMilliseconds(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    SleepMilliseconds(-1); // returns at once rather than sleeping for ever
    SleepMilliseconds(0);
}

// ---- Random numbers -------------------------------------------------------------

TEST(Randomizer, KeepsTheGeneratorContract)
{
    CRandomizer* pRandomizer = CRandomizer::GetInstance();
    EXPECT_EQ(pRandomizer, CRandomizer::GetInstance());
    EXPECT_EQ(pRandomizer->GetRandomizer(), static_cast<IRandomizer*>(pRandomizer));
    pRandomizer->SeedWith(1);
    // These are the numbers that rand() of the Windows C runtime gives after srand(1), so code
    // relying on that series keeps its results.
    const int kExpected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int iExpected : kExpected)
        EXPECT_EQ(pRandomizer->GetRandomNumber(), iExpected);
    EXPECT_EQ(pRandomizer->MapValue(0xDEADBEEF), 0xDEADBEEFu);
    CFixedWallClock clock(kullEpoch1970 + 10000000ULL * 86400);
    // The generator takes its time from the replaceable wall clock, in whole seconds since 1970:
    // one day is 86400.
    EXPECT_EQ(pRandomizer->GetCurrentTime(), 86400);
}

TEST(Randomizer, ThreadsDrawTheirOwnSequences)
{
    // Threads seed themselves from the kernel on their first draw.
    std::vector<int> first(8), second(8);
    // Both threads are new and call no SeedWith, so what they draw depends on their own first
    // seeding. Equal sequences of eight could come up only by rare chance.
    std::thread a([&] {
        for (int& i : first)
            i = CRandomizer::GetInstance()->GetRandomNumber();
    });
    std::thread b([&] {
        for (int& i : second)
            i = CRandomizer::GetInstance()->GetRandomNumber();
    });
    a.join();
    b.join();
    EXPECT_NE(first, second);
    for (int i : first)
    {
        EXPECT_GE(i, 0);
        // The numbers have 15 bits, from 0 to 32767.
        EXPECT_LE(i, 32767);
    }
    // A seed on one thread does not touch another's sequence.
    CRandomizer::GetInstance()->SeedWith(1);
    int iOther = -1;
    std::thread c([&] {
        CRandomizer::GetInstance()->SeedWith(2);
        iOther = CRandomizer::GetInstance()->GetRandomNumber();
    });
    c.join();
    // 41 is the first number after seed 1. Had the other thread's SeedWith(2) reached this
    // sequence, 45 would come out here instead.
    EXPECT_EQ(CRandomizer::GetInstance()->GetRandomNumber(), 41);
    EXPECT_EQ(iOther, 45);
}

TEST(Randomizer, SecureBytes)
{
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i)
    {
        char bytes[16];
        ASSERT_TRUE(GetSecureRandomBytes(bytes, sizeof(bytes)));
        // The length is given because random bytes may include zeros, which would end a C string
        // early.
        seen.insert(std::string(bytes, sizeof(bytes)));
    }
    EXPECT_EQ(seen.size(), 16u);
    // Null is accepted only together with a size of 0, where nothing is written.
    EXPECT_TRUE(GetSecureRandomBytes(nullptr, 0));
    EXPECT_FALSE(GetSecureRandomBytes(nullptr, 4));
    std::string strLarge(1 << 20, '\0');
    ASSERT_TRUE(GetSecureRandomBytes(strLarge.data(), strLarge.size()));
    // Looks at the last 64 bytes of the 1 MiB buffer: it was zeroed beforehand, so a request
    // filled only in part would leave zeros there.
    EXPECT_NE(strLarge.find_first_not_of('\0', strLarge.size() - 64), std::string::npos);
}

// ---- Files and folders ----------------------------------------------------------

class OSFiles : public FilesTest
{
};

TEST_F(OSFiles, FileExistsAndSize)
{
    WriteBytes("f", "12345");
    EXPECT_TRUE(FileExists(WidePathOf("f")));
    // A backslash works as a separator as well, so paths in the Windows manner reach the same
    // file.
    EXPECT_TRUE(FileExists(ToUtf16(m_strRoot + "\\f")));
    EXPECT_FALSE(FileExists(WidePathOf("missing")));
    EXPECT_FALSE(FileExists(ToUtf16(m_strRoot))); // a folder is no file
    // A C call would stop at the embedded zero and find the existing file "f", so such a name has
    // to be refused before it gets that far.
    EXPECT_FALSE(FileExists(WideString(WidePathOf("f") + WideString(u"\0x", 2))));
    EXPECT_TRUE(TakeLog().empty());
    EXPECT_EQ(GetFileSizeByPath(WidePathOf("f")), 5u);
    // The size 0 also stands for an empty file; only the log line tells that this one could not be
    // opened.
    EXPECT_EQ(GetFileSizeByPath(WidePathOf("missing")), 0u);
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, "Error opening file " + PathOf("missing") + ": (2) No such file or directory");
}

TEST_F(OSFiles, DiskSpace)
{
    // Two different markers, so that the failing call further down can be seen to write neither
    // value.
    uint64_t ullTotal = 1, ullFree = 2;
    ASSERT_TRUE(GetDiskFreeSpace(ToUtf16(m_strRoot), ullTotal, ullFree));
    EXPECT_GT(ullTotal, 0u);
    EXPECT_LE(ullFree, ullTotal);
    uint64_t ullTotal2 = 1, ullFree2 = 2;
    EXPECT_FALSE(GetDiskFreeSpace(WidePathOf("missing"), ullTotal2, ullFree2));
    EXPECT_EQ(ullTotal2, 1u);
    EXPECT_EQ(ullFree2, 2u);
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, "Error getting available disk space: (2) No such file or directory");
}

TEST_F(OSFiles, DeleteAndRemove)
{
    WriteBytes("f", "x");
    ASSERT_TRUE(CreateDirectoryLogged(WidePathOf("d")));
    WriteBytes("d/inner", "y");
    EXPECT_TRUE(DeleteFileLogged(WidePathOf("f")));
    EXPECT_FALSE(Exists("f"));
    EXPECT_FALSE(DeleteFileLogged(WidePathOf("f")));
    EXPECT_FALSE(DeleteFileLogged(WidePathOf("d"))); // folders are not deleted as files
    // Removing a folder is not recursive: with a file inside it fails, and the content stays.
    EXPECT_FALSE(RemoveDirectoryLogged(WidePathOf("d")));
    EXPECT_TRUE(Exists("d/inner"));
    auto log = TakeLog();
    // One line for each failed call: the second delete of the file, the folder deleted as a file,
    // and the folder that was not empty.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].second, "Error deleting file " + PathOf("f") + ": (2) No such file or directory");
    EXPECT_EQ(log[0].first, LOG_LEVEL_ERROR);
    EXPECT_EQ(log[2].second, "Error deleting directory " + PathOf("d") + ": (39) Directory not empty");
    EXPECT_TRUE(DeleteFileLogged(WidePathOf("d/inner")));
    EXPECT_TRUE(RemoveDirectoryLogged(WidePathOf("d")));
    EXPECT_FALSE(Exists("d"));
}

TEST_F(OSFiles, MoveNeverReplaces)
{
    WriteBytes("a", "A");
    WriteBytes("b", "B");
    // A plain rename() on Linux would silently replace the target, so the move needs a way that
    // fails with error 17 when the name is taken.
    EXPECT_FALSE(MoveFileLogged(WidePathOf("a"), WidePathOf("b")));
    EXPECT_EQ(ReadBytes("b"), "B");
    EXPECT_EQ(ReadBytes("a"), "A");
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, "Error moving file from " + PathOf("a") + " to " + PathOf("b") + ": (17) File exists");
    EXPECT_TRUE(MoveFileLogged(WidePathOf("a"), WidePathOf("c")));
    EXPECT_EQ(ReadBytes("c"), "A");
    EXPECT_FALSE(Exists("a"));
    ASSERT_TRUE(CreateDirectoryLogged(WidePathOf("d")));
    EXPECT_TRUE(MoveFileLogged(WidePathOf("d"), WidePathOf("e"))); // folders move too
}

TEST_F(OSFiles, CreateDirectoryAcceptsOnlyAnExistingFolder)
{
    EXPECT_TRUE(CreateDirectoryLogged(WidePathOf("d")));
    // A folder that is already there counts as success and logs nothing, so callers need not check
    // first.
    EXPECT_TRUE(CreateDirectoryLogged(WidePathOf("d")));
    EXPECT_TRUE(TakeLog().empty());
    WriteBytes("file", "x");
    EXPECT_FALSE(CreateDirectoryLogged(WidePathOf("file")));
    // Missing parents are not created along the way; each level has to be made on its own.
    EXPECT_FALSE(CreateDirectoryLogged(WidePathOf("missing/d")));
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].second, "Error creating directory " + PathOf("file") + ": (17) File exists");
}

TEST_F(OSFiles, FileTimesKeepTheCreationTime)
{
    WriteBytes("rec.mp4", "data");
    const uint64_t ullCreation = kullEpoch1970 + 1709787000ULL * 10000000ULL;
    // Ten minutes later plus 5 units of 100 ns, so the write time must survive with its full
    // resolution and not just to the microsecond.
    const uint64_t ullLastWrite = ullCreation + 600ULL * 10000000ULL + 5;
    // Null leaves the access time out of the change.
    ASSERT_TRUE(SetFileTimes(WidePathOf("rec.mp4"), &ullCreation, nullptr, &ullLastWrite));
    uint64_t ullGotCreation = 0, ullGotAccess = 0, ullGotWrite = 0;
    ASSERT_TRUE(GetFileTimes(WidePathOf("rec.mp4"), &ullGotCreation, &ullGotAccess, &ullGotWrite));
    // Linux has no call that sets a file's birth time, so a creation time given here must be kept
    // by other means in order to come back.
    EXPECT_EQ(ullGotCreation, ullCreation);
    EXPECT_EQ(ullGotWrite, ullLastWrite);
    EXPECT_GT(ullGotAccess, 0u);
    // Any output may be left out.
    ullGotCreation = 0;
    ASSERT_TRUE(GetFileTimes(WidePathOf("rec.mp4"), &ullGotCreation, nullptr, nullptr));
    EXPECT_EQ(ullGotCreation, ullCreation);
    // Folders have times.
    EXPECT_TRUE(GetFileTimes(ToUtf16(m_strRoot), nullptr, nullptr, &ullGotWrite));
    EXPECT_TRUE(TakeLog().empty());

    // One marker serves as all three outputs, so a write to any of them would show.
    uint64_t ullUntouched = 7;
    EXPECT_FALSE(GetFileTimes(WidePathOf("missing"), &ullUntouched, &ullUntouched, &ullUntouched));
    EXPECT_EQ(ullUntouched, 7u);
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, "Error opening file for time of " + PathOf("missing") + ": (2) No such file or directory");
    // A file that cannot be had: false without a message.
    EXPECT_FALSE(SetFileTimes(WidePathOf("missing"), &ullCreation, nullptr, nullptr));
    // Unlike GetFileTimes, a failing SetFileTimes reports through its return value alone.
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(OSFiles, CopyReplacesAndCarriesTheTimes)
{
    WriteBytes("src", std::string(5000, 's'));
    WriteBytes("dst", "old");
    const uint64_t ullCreation = kullEpoch1970 + 1600000000ULL * 10000000ULL;
    // The three times differ, access by two seconds and last write by one, so a mix-up between
    // them would be noticed.
    const uint64_t ullAccess = ullCreation + 20000000;
    const uint64_t ullWrite = ullCreation + 10000000;
    ASSERT_TRUE(SetFileTimes(WidePathOf("src"), &ullCreation, &ullAccess, &ullWrite));
    ASSERT_TRUE(CopyFileLogged(WidePathOf("src"), WidePathOf("dst")));
    // Times first: reading the files moves their access times.
    uint64_t c = 0, a = 0, w = 0, ullSourceAccess = 0;
    ASSERT_TRUE(GetFileTimes(WidePathOf("dst"), &c, &a, &w));
    EXPECT_EQ(c, ullCreation);
    EXPECT_EQ(w, ullWrite);
    // The copy itself may have touched the source's access time.
    ASSERT_TRUE(GetFileTimes(WidePathOf("src"), nullptr, &ullSourceAccess, nullptr));
    EXPECT_EQ(a, ullSourceAccess);
    EXPECT_EQ(ReadBytes("dst"), std::string(5000, 's'));
    EXPECT_TRUE(TakeLog().empty());

    EXPECT_FALSE(CopyFileLogged(WidePathOf("missing"), WidePathOf("x")));
    // Copying a file onto itself must be refused before the target is emptied, or its content
    // would be lost; the next line checks that all 5000 bytes remain.
    EXPECT_FALSE(CopyFileLogged(WidePathOf("src"), WidePathOf("src")));
    EXPECT_EQ(ReadBytes("src"), std::string(5000, 's'));
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].second,
              "Error copying file " + PathOf("missing") + " to " + PathOf("x") + ": (2) No such file or directory");
}

TEST_F(OSFiles, ListFiles)
{
    for (const char* szName : {"b.mp4", "a.mp4", "C.MP4", "x.mp4.partial", "notes.txt", "noext", ".hidden.mp4"})
        WriteBytes(szName, "x");
    // The folder and the pipe below have fitting names but may not be listed, since only regular
    // files count.
    ASSERT_TRUE(CreateDirectoryLogged(WidePathOf("folder.mp4")));
    ASSERT_EQ(mkfifo(PathOf("pipe.mp4").c_str(), 0600), 0);
    WriteBytes("bad\xC0\xAF.mp4", "x"); // not UTF-8: the program could not name it
    // The suffix is matched at the end of the name without regard to case, and may contain
    // wildcards: ".mp*" also finds "x.mp4.partial" because the star covers "4.partial". As on
    // Windows, ".*" takes in names without a dot, like "noext". Results come in code unit order,
    // with capitals before small letters.
    struct SCase
    {
        WideString wstrSuffix;
        std::vector<std::string> expected;
    } cases[] = {
        {u".mp4", {".hidden.mp4", "C.MP4", "a.mp4", "b.mp4"}},
        {u".txt", {"notes.txt"}},
        {u".*", {".hidden.mp4", "C.MP4", "a.mp4", "b.mp4", "noext", "notes.txt", "x.mp4.partial"}},
        {u"", {".hidden.mp4", "C.MP4", "a.mp4", "b.mp4", "noext", "notes.txt", "x.mp4.partial"}},
        {u"?.mp4", {".hidden.mp4", "C.MP4", "a.mp4", "b.mp4"}},
        {u"t", {"noext", "notes.txt"}},
        {u".mp*", {".hidden.mp4", "C.MP4", "a.mp4", "b.mp4", "x.mp4.partial"}},
    };
    for (const SCase& c : cases)
    {
        // The entry present beforehand must stay in front: names are appended, and the return
        // value counts only the new ones.
        std::vector<WideString> names = {u"kept"};
        int iCount = ListFiles(ToUtf16(m_strRoot), c.wstrSuffix, names);
        EXPECT_EQ(iCount, static_cast<int>(c.expected.size())) << ToUtf8(c.wstrSuffix);
        std::vector<std::string> expected = c.expected;
        expected.insert(expected.begin(), "kept");
        EXPECT_EQ(Narrow(names), expected) << ToUtf8(c.wstrSuffix);
    }
    std::vector<WideString> names;
    // Finding no match gives -1 and not 0, the same as a missing folder, so callers cannot tell
    // the two apart by the result.
    EXPECT_EQ(ListFiles(WidePathOf(""), u".mov", names), -1);
    EXPECT_EQ(ListFiles(WidePathOf("missing"), u".mp4", names), -1);
    // A pattern with a path separator is refused, as is one with an embedded zero, so the search
    // stays within the given folder.
    EXPECT_EQ(ListFiles(ToUtf16(m_strRoot), u"/../*", names), -1);
    EXPECT_EQ(ListFiles(ToUtf16(m_strRoot), WideString(u".mp4\0", 5), names), -1);
    EXPECT_TRUE(names.empty());
    // A long hostile pattern is matched in bounded time.
    WriteBytes(std::string(200, 'a'), "x");
    // A hundred "*a" groups followed by "b" cannot match a name made of 200 letters "a". A matcher
    // that tries every way of sharing out the letters would take exponential time to find that
    // out.
    WideString wstrPattern;
    for (int i = 0; i < 100; ++i)
        wstrPattern += u"*a";
    wstrPattern += u"b";
    EXPECT_EQ(ListFiles(ToUtf16(m_strRoot), wstrPattern, names), -1);
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(OSFiles, ListSubfolders)
{
    for (const char* szName : {"b", "a", ".cache", "x.mp4"})
        ASSERT_TRUE(CreateDirectoryLogged(WidePathOf(szName)));
    WriteBytes("file", "x");
    // A link that points to a folder is listed as a folder.
    std::filesystem::create_directory_symlink(PathOf("a"), PathOf("link"));
    std::vector<WideString> names;
    EXPECT_EQ(ListSubfolders(ToUtf16(m_strRoot + "\\"), names), 4);
    // ".cache" is left out, although ListFiles does return hidden files. The trailing backslash on
    // the folder path makes no difference.
    EXPECT_EQ(Narrow(names), (std::vector<std::string>{"a", "b", "link", "x.mp4"}));
    std::vector<WideString> empty;
    // An empty folder gives 0 here, while -1 is kept for a path that is missing or no folder;
    // ListFiles differs and returns -1 for an empty result.
    EXPECT_EQ(ListSubfolders(WidePathOf("a"), empty), 0);
    EXPECT_EQ(ListSubfolders(WidePathOf("missing"), empty), -1);
    EXPECT_EQ(ListSubfolders(WidePathOf("file"), empty), -1);
    EXPECT_TRUE(empty.empty());
}
