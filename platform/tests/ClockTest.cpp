#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{
constexpr uint64_t FileTimeOf(int64_t llUnixSeconds)
{
    return static_cast<uint64_t>(llUnixSeconds + FILETIME_UNIX_EPOCH_SECONDS) * FILETIME_UNITS_PER_SECOND;
}

// The local wall-clock text of an instant, as the system's date command gives it.
std::string DateOracle(const char* szZone, int64_t llUnixSeconds)
{
    std::string command = std::string("TZ=") + szZone + " date -d @" + std::to_string(llUnixSeconds) + " '+%s %z'";
    FILE* pPipe = popen(command.c_str(), "r");
    if (!pPipe)
        return {};
    char szLine[128] = {};
    if (!fgets(szLine, sizeof(szLine), pPipe))
        szLine[0] = 0;
    pclose(pPipe);
    return szLine;
}

// "+0130" -> 5400
int64_t OffsetSeconds(const std::string& offset)
{
    int iValue = std::atoi(offset.c_str() + 1);
    int64_t llSeconds = (iValue / 100) * 3600 + (iValue % 100) * 60;
    return offset[0] == '-' ? -llSeconds : llSeconds;
}

uint64_t FixedNow() { return FileTimeOf(0) + 42; }

class ClockZone : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* szOld = getenv("TZ");
        m_bHadZone = szOld != nullptr;
        if (szOld)
            m_OldZone = szOld;
    }
    void TearDown() override
    {
        if (m_bHadZone)
            setenv("TZ", m_OldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void UseZone(const char* szZone)
    {
        setenv("TZ", szZone, 1);
        tzset();
    }

private:
    bool m_bHadZone = false;
    std::string m_OldZone;
};
}

TEST(Clock, WallClockIsFileTimeUnitsSince1601)
{
    // time() reads the coarse clock, which can lag a precise reading across a
    // second boundary; compare against the precise clock on both sides.
    timespec tsBefore{}, tsAfter{};
    clock_gettime(CLOCK_REALTIME, &tsBefore);
    uint64_t ullNow = GetSystemTimeFileTime();
    clock_gettime(CLOCK_REALTIME, &tsAfter);
    int64_t llBefore = tsBefore.tv_sec;
    int64_t llAfter = tsAfter.tv_sec;
    int64_t llSeconds = static_cast<int64_t>(ullNow / FILETIME_UNITS_PER_SECOND) - FILETIME_UNIX_EPOCH_SECONDS;
    EXPECT_GE(llSeconds, llBefore);
    EXPECT_LE(llSeconds, llAfter);
}

TEST(Clock, CoarseWallClockIsThePreciseOneAtALowerResolution)
{
    const uint64_t ullStep = GetCoarseSystemTimeResolution();
    ASSERT_GE(ullStep, 1u);
    EXPECT_LT(ullStep, FILETIME_UNITS_PER_SECOND);
    // It lags by about one step; a late kernel tick on a loaded machine can
    // add to that, so only the base and the direction are held here.
    const uint64_t ullBefore = GetSystemTimeFileTime();
    const uint64_t ullCoarse = GetCoarseSystemTimeFileTime();
    const uint64_t ullAfter = GetSystemTimeFileTime();
    EXPECT_GE(ullCoarse + FILETIME_UNITS_PER_SECOND, ullBefore);
    EXPECT_LE(ullCoarse, ullAfter);
}

TEST(Clock, WallClockOverride)
{
    SetWallClockOverride(&FixedNow);
    EXPECT_EQ(GetSystemTimeFileTime(), 116444736000000042ULL);
    EXPECT_EQ(GetCoarseSystemTimeFileTime(), 116444736000000042ULL);
    SetWallClockOverride(nullptr);
    EXPECT_GT(GetSystemTimeFileTime(), FileTimeOf(1700000000));
}

TEST(Clock, MonotonicCounters)
{
    EXPECT_EQ(GetPerformanceCounterFrequency(), 10000000);
    int64_t llFirst = GetPerformanceCounter();
    int64_t llSecond = GetPerformanceCounter();
    EXPECT_LE(llFirst, llSecond);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t uiExpected = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    EXPECT_LE(GetTickCount32() - uiExpected, 100u);
}

TEST_F(ClockZone, UtcToLocalMatchesTheSystemZoneRules)
{
    struct
    {
        const char* szZone;
        int64_t llUnixSeconds;
    } const cases[] = {
        {"Europe/Berlin", 1711846799},     // 2024-03-31 00:59:59 UTC, last second of winter time
        {"Europe/Berlin", 1711846800},     // first second of summer time
        {"Europe/Berlin", 1729990800},     // back to winter time
        {"Europe/Berlin", 0},
        {"America/New_York", 1710054000},  // 2024-03-10 07:00 UTC, summer time begins
        {"Australia/Lord_Howe", 1712415600},  // half-hour daylight shift
        {"Asia/Kathmandu", 1700000000},    // +0545
        {"UTC", 4107542400},               // 2100-03-01
    };
    for (const auto& c : cases)
    {
        std::string oracle = DateOracle(c.szZone, c.llUnixSeconds);
        ASSERT_FALSE(oracle.empty()) << c.szZone;
        int64_t llOffset = OffsetSeconds(oracle.substr(oracle.find(' ') + 1));
        UseZone(c.szZone);
        uint64_t ullLocal = 0;
        ASSERT_TRUE(UtcFileTimeToLocalFileTime(FileTimeOf(c.llUnixSeconds) + 1234567, &ullLocal));
        EXPECT_EQ(ullLocal, FileTimeOf(c.llUnixSeconds + llOffset) + 1234567) << c.szZone << " " << c.llUnixSeconds;
        uint64_t ullBack = 0;
        ASSERT_TRUE(LocalFileTimeToUtcFileTime(ullLocal, &ullBack));
        // The hour that repeats when summer time ends may map to either instant.
        if (c.llUnixSeconds != 1729990800)
        {
            EXPECT_EQ(ullBack, FileTimeOf(c.llUnixSeconds) + 1234567) << c.szZone << " " << c.llUnixSeconds;
        }
    }
}

TEST_F(ClockZone, OutOfRangeValuesAreRefused)
{
    UseZone("JST-9");  // fixed offset: zone files use local mean time that far back
    uint64_t ullOut = 7;
    EXPECT_FALSE(LocalFileTimeToUtcFileTime(5, &ullOut));  // 1601 local is before 1601 UTC here
    EXPECT_TRUE(UtcFileTimeToLocalFileTime(5, &ullOut));
    EXPECT_EQ(ullOut, 5 + 9ULL * 3600 * FILETIME_UNITS_PER_SECOND);
    UseZone("CST6");
    EXPECT_FALSE(UtcFileTimeToLocalFileTime(5, &ullOut));  // would fall before 1601
    EXPECT_FALSE(LocalFileTimeToUtcFileTime(UINT64_MAX, &ullOut));
}
