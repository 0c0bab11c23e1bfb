/*
 * Turns the system's clocks into 100-ns counts and shifts wall-clock values between UTC and local
 * time. Both wall-clock reads first consult a shared atomic override and, when it is set, return
 * its value untouched; the monotonic reads ignore it. The conversions split a value into whole
 * seconds and a rest, let the C library apply the zone rules to the seconds, then join the two
 * again with a range check.
 */
#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace
{
std::atomic<PFN_WALL_CLOCK> g_pfnWallClockOverride{nullptr};

uint64_t ReadClock100ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * FILETIME_UNITS_PER_SECOND + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Splits a FILETIME value into seconds since 1970 (floor) and the 100-ns rest.
void SplitFileTime(uint64_t ullValue, int64_t* pllSeconds, uint64_t* pullRest)
{
    *pllSeconds = static_cast<int64_t>(ullValue / FILETIME_UNITS_PER_SECOND) - FILETIME_UNIX_EPOCH_SECONDS;
    *pullRest = ullValue % FILETIME_UNITS_PER_SECOND;
}

// Inverse of SplitFileTime. Seconds before 1601 are refused, and the limit is found by division
// because multiplying first could already overflow. On false *pullValue stays unwritten.
bool JoinFileTime(int64_t llSeconds, uint64_t ullRest, uint64_t* pullValue)
{
    int64_t llSince1601 = llSeconds + FILETIME_UNIX_EPOCH_SECONDS;
    if (llSince1601 < 0 || static_cast<uint64_t>(llSince1601) > (UINT64_MAX - ullRest) / FILETIME_UNITS_PER_SECOND)
        return false;
    *pullValue = static_cast<uint64_t>(llSince1601) * FILETIME_UNITS_PER_SECOND + ullRest;
    return true;
}
}

int64_t GetPerformanceCounterFrequency()
{
    return static_cast<int64_t>(FILETIME_UNITS_PER_SECOND);
}

int64_t GetPerformanceCounter()
{
    return static_cast<int64_t>(ReadClock100ns(CLOCK_MONOTONIC));
}

uint32_t GetTickCount32()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250. The cast drops the high bits, so 4294968 s gives 704.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

uint64_t GetSystemTimeFileTime()
{
    if (PFN_WALL_CLOCK pfnOverride = g_pfnWallClockOverride.load(std::memory_order_acquire))
        return pfnOverride();
    return ReadClock100ns(CLOCK_REALTIME) + static_cast<uint64_t>(FILETIME_UNIX_EPOCH_SECONDS) * FILETIME_UNITS_PER_SECOND;
}

uint64_t GetCoarseSystemTimeFileTime()
{
    if (PFN_WALL_CLOCK pfnOverride = g_pfnWallClockOverride.load(std::memory_order_acquire))
        return pfnOverride();
    return ReadClock100ns(CLOCK_REALTIME_COARSE) +
           static_cast<uint64_t>(FILETIME_UNIX_EPOCH_SECONDS) * FILETIME_UNITS_PER_SECOND;
}

uint64_t GetCoarseSystemTimeResolution()
{
    timespec ts{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &ts) != 0)
        return FILETIME_UNITS_PER_SECOND;
    const uint64_t ullUnits = static_cast<uint64_t>(ts.tv_sec) * FILETIME_UNITS_PER_SECOND + static_cast<uint64_t>(ts.tv_nsec) / 100;
    // A step below 100 ns would divide down to 0, hence the minimum of 1; a 4 ms step gives 40000.
    return ullUnits ? ullUnits : 1;
}

void SetWallClockOverride(PFN_WALL_CLOCK pfnClock)
{
    g_pfnWallClockOverride.store(pfnClock, std::memory_order_release);
}

bool UtcFileTimeToLocalFileTime(uint64_t ullUtc, uint64_t* pullLocal)
{
    int64_t llSeconds;
    uint64_t ullRest;
    SplitFileTime(ullUtc, &llSeconds, &ullRest);
    time_t tUtc = static_cast<time_t>(llSeconds);
    tm tmLocal{};
    if (!localtime_r(&tUtc, &tmLocal))
        return false;
    // tm_gmtoff is the zone's offset east of UTC in force at that instant.
    return JoinFileTime(llSeconds + tmLocal.tm_gmtoff, ullRest, pullLocal);
}

// Reads the local value's calendar fields as if they were UTC, then has mktime interpret the same
// fields in the local zone. In a zone two hours east, 12:00 goes in and 10:00 comes out.
bool LocalFileTimeToUtcFileTime(uint64_t ullLocal, uint64_t* pullUtc)
{
    int64_t llSeconds;
    uint64_t ullRest;
    SplitFileTime(ullLocal, &llSeconds, &ullRest);
    time_t tLocal = static_cast<time_t>(llSeconds);
    tm tmFields{};
    if (!gmtime_r(&tLocal, &tmFields))
        return false;
    tmFields.tm_isdst = -1;  // let the zone rules decide
    // -1 is also a valid result, one second before 1970, so errno must be cleared first to tell it
    // from a failure.
    errno = 0;
    time_t tUtc = mktime(&tmFields);
    if (tUtc == static_cast<time_t>(-1) && errno != 0)
        return false;
    return JoinFileTime(static_cast<int64_t>(tUtc), ullRest, pullUtc);
}
