#pragma once
// Clocks: the monotonic counter behind the stopwatch, the millisecond tick
// count and the wall clock, with the local-time conversions of wall-clock
// values. Wall-clock values are FILETIME units: 100 ns since 1601-01-01 UTC.

#include <cstdint>

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t FILETIME_UNIX_EPOCH_SECONDS = 11644473600LL;
constexpr uint64_t FILETIME_UNITS_PER_SECOND = 10000000ULL;

// The high-resolution counter: counts per second, 0 when there is none.
int64_t GetPerformanceCounterFrequency();
// Monotonic count in units of 1 / GetPerformanceCounterFrequency() seconds.
int64_t GetPerformanceCounter();
// Milliseconds of the monotonic clock, wrapping after 2^32 ms.
uint32_t GetTickCount32();

// Now (UTC) as FILETIME units, from the real-time clock unless a test has
// replaced it.
uint64_t GetSystemTimeFileTime();
// The same wall clock as the kernel last stepped it (every few milliseconds,
// see GetCoarseSystemTimeResolution): a fraction of the precise read's cost,
// for stamps taken on every message where milliseconds are precision enough.
// A test's replacement clock is honoured here too.
uint64_t GetCoarseSystemTimeFileTime();
// The step of the coarse clock in FILETIME units (at least 1).
uint64_t GetCoarseSystemTimeResolution();

// Test hook: replaces the wall clock by pfnClock (null restores the real one).
using PFN_WALL_CLOCK = uint64_t (*)();
void SetWallClockOverride(PFN_WALL_CLOCK pfnClock);

// Wall-clock values between UTC and the local time zone (the TZ rules of the
// process). The fraction of a second is kept. False when the value is out of
// the range the system can convert.
bool UtcFileTimeToLocalFileTime(uint64_t ullUtc, uint64_t* pullLocal);
bool LocalFileTimeToUtcFileTime(uint64_t ullLocal, uint64_t* pullUtc);
