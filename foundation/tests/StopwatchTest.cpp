/*
 * Tests CStopwatch and its unit conversions, partly on the real clock and partly on a counter that
 * the test moves by hand. The raw tick source and the millisecond mode are set through free
 * functions and outlast a single stopwatch, so the fixture installs the fake source before each of
 * its tests and resets both afterwards. A tick is 100 ns normally and 1 ms in millisecond mode,
 * which is why expected values differ between the tests.
 */
#include "foundation/Stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace
{
std::atomic<int64_t> g_llFakeTicks{0};
int64_t FakeTicks() { return g_llFakeTicks.load(); }

// Runs a test body on fake raw readings, optionally in millisecond mode, and
// puts the real time base back afterwards.
class StopwatchFake : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Reset for each test, since some set absolute readings: 1500 means 500 elapsed ticks only
        // when the start was 1000.
        g_llFakeTicks = 1000;
        SetStopwatchRawTicksSource(&FakeTicks);
    }
    void TearDown() override
    {
        SetStopwatchRawTicksSource(nullptr);
        SetStopwatchMillisecondFallback(false);
    }
};
}

TEST(Stopwatch, HighResolutionCounterGivesTenTicksPerMicrosecond)
{
    EXPECT_EQ(MicrosecondsToTicks(1999), 19990);
    EXPECT_EQ(TicksToMicroseconds(19999), 1999);
    EXPECT_EQ(TicksToMicroseconds(-19), -1);  // truncates toward zero
}

TEST(Stopwatch, NeverStartedReportsZero)
{
    CStopwatch stopwatch;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(stopwatch.GetElapsedTicks(), 0);
    EXPECT_EQ(stopwatch.GetElapsedMicroseconds(), 0);
    EXPECT_FALSE(stopwatch.IsRunning());
}

TEST(Stopwatch, MeasuresRealTimeMonotonically)
{
    CStopwatch stopwatch;
    stopwatch.Start();
    int64_t llPrevious = 0;
    for (int i = 0; i < 1000; ++i)
    {
        int64_t llNow = stopwatch.GetElapsedTicks();
        ASSERT_GE(llNow, llPrevious);
        llPrevious = llNow;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // sleep_for waits at least the time asked, so 5 ms gives a firm lower bound of 5000 us.
    EXPECT_GE(stopwatch.GetElapsedMicroseconds(), 5000);
    // The argument is a delay in microseconds, and the result is true when that delay is shorter
    // than the elapsed time, not the other way round.
    EXPECT_FALSE(stopwatch.IsShorterThan(1000000000));
    EXPECT_TRUE(stopwatch.IsShorterThan(4000));
}

TEST_F(StopwatchFake, MillisecondFallbackConversions)
{
    SetStopwatchMillisecondFallback(true);
    // Ticks are whole milliseconds here, so 1999 us is cut to 1 and -1999 us to -1, both toward
    // zero.
    EXPECT_EQ(MicrosecondsToTicks(1999), 1);
    EXPECT_EQ(MicrosecondsToTicks(-1999), -1);
    EXPECT_EQ(TicksToMicroseconds(2), 2000);

    CStopwatch stopwatch;
    stopwatch.Start();
    g_llFakeTicks += 3;  // 3 ms
    EXPECT_EQ(stopwatch.GetElapsedMicroseconds(), 3000);
    EXPECT_TRUE(stopwatch.IsShorterThan(2999));   // 3 ms x 1000 > 2999
    EXPECT_FALSE(stopwatch.IsShorterThan(3000));
}

TEST_F(StopwatchFake, MillisecondFallbackReadsTheTickCount)
{
    // Removes the fake source that SetUp installed, so that the fallback reads the real
    // millisecond count.
    SetStopwatchRawTicksSource(nullptr);
    SetStopwatchMillisecondFallback(true);
    CStopwatch stopwatch;
    stopwatch.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t llTicks = stopwatch.GetElapsedTicks();
    // Leaves one tick of slack below the 20 ms sleep. In 100-ns units the same sleep would give at
    // least 200000, far above the upper limit.
    EXPECT_GE(llTicks, 19);
    EXPECT_LT(llTicks, 10000);  // milliseconds, not 100-ns units
}

TEST_F(StopwatchFake, BackwardReadingsAddNothing)
{
    CStopwatch stopwatch;
    stopwatch.Start();
    g_llFakeTicks = 1500;
    EXPECT_EQ(stopwatch.GetElapsedTicks(), 500);
    g_llFakeTicks = 200;  // a wrap or a step back
    // This query is needed for the next step: it makes 200 the new reference reading, so 260 adds
    // 60 to the 500 already counted. Without it, 260 would be compared with 1500 and add nothing.
    EXPECT_EQ(stopwatch.GetElapsedTicks(), 500);
    g_llFakeTicks = 260;  // counts on from the smaller reading
    EXPECT_EQ(stopwatch.GetElapsedTicks(), 560);
}

TEST_F(StopwatchFake, StopFreezesAndStartRestarts)
{
    CStopwatch stopwatch;
    stopwatch.Start();
    g_llFakeTicks += 70;
    stopwatch.Stop();
    g_llFakeTicks += 1000;
    // Only the 70 ticks before Stop count; the 1000 after it are ignored. At ten ticks per
    // microsecond that is 7 us.
    EXPECT_EQ(stopwatch.GetElapsedTicks(), 70);
    EXPECT_EQ(stopwatch.GetElapsedMicroseconds(), 7);
    stopwatch.Start();
    EXPECT_EQ(stopwatch.GetElapsedTicks(), 0);
    g_llFakeTicks += 10;
    stopwatch.Start();  // restart while running
    EXPECT_EQ(stopwatch.GetElapsedTicks(), 0);
}

TEST_F(StopwatchFake, DueTicksAndShorterThan)
{
    CStopwatch stopwatch;
    stopwatch.Start();
    g_llFakeTicks += 1234;
    EXPECT_EQ(stopwatch.GetDueTicks(0), stopwatch.GetElapsedTicks());
    // The due time is the elapsed ticks plus the delay converted to ticks: 100 us is 1000 ticks,
    // giving 2234.
    EXPECT_EQ(stopwatch.GetDueTicks(100), 1234 + 1000);
    EXPECT_TRUE(stopwatch.IsShorterThan(0));
    EXPECT_TRUE(stopwatch.IsShorterThan(-5));
    EXPECT_TRUE(stopwatch.IsShorterThan(123));    // 1230 < 1234
    EXPECT_FALSE(stopwatch.IsShorterThan(124));
    // A "never" delay saturates instead of overflowing.
    EXPECT_EQ(stopwatch.GetDueTicks(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
    // Ten times this delay doesn't fit in 64 bits. A wrapped product could look small or negative
    // and make an endless delay seem already over.
    EXPECT_FALSE(stopwatch.IsShorterThan(std::numeric_limits<int64_t>::max()));

    CStopwatch idle;
    // A delay of zero counts as shorter even when nothing has elapsed, so it is due at once on a
    // stopwatch that never started.
    EXPECT_TRUE(idle.IsShorterThan(0));
    EXPECT_FALSE(idle.IsShorterThan(1));
}

TEST(Stopwatch, FixedPoint32ToMicroseconds)
{
    // Values are seconds scaled by 2^32. The last row is 3 + 1/4 seconds, hence 3250000 us, and
    // 4295 is just over one microsecond, so it gives 1.
    struct
    {
        int64_t llValue;
        int64_t llMicroseconds;
    } const cases[] = {
        {INT64_C(1) << 32, 1000000},
        {INT64_C(1) << 31, 500000},
        {-(INT64_C(1) << 31), -500000},
        {0, 0},
        {1, 0},                      // 0.00023 us truncates to 0
        {-4294, 0},                  // -0.9999 us truncates toward zero
        {4295, 1},
        {(INT64_C(3) << 32) + (INT64_C(1) << 30), 3250000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FixedPoint32ToMicroseconds(c.llValue), c.llMicroseconds) << c.llValue;
}
