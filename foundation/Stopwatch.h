#pragma once
// The monotonic time base: schedulers compute due times with it, connections
// measure inactivity and retransmission intervals. A stopwatch accumulates
// only forward movement of the counter, so an interval never runs backwards.
//
// Ticks are counts of the high-resolution counter (10 per microsecond here)
// or, when there is none, milliseconds of the tick count.

#include <cstdint>

int64_t GetRawTicks();
int64_t MicrosecondsToTicks(int64_t llMicroseconds);
int64_t TicksToMicroseconds(int64_t llTicks);
// Units of 2^-32 seconds (differences of 32.32 fixed-point time stamps).
int64_t FixedPoint32ToMicroseconds(int64_t llValue);

class CStopwatch
{
public:
    CStopwatch();

    void Start();             // also restarts a running stopwatch from 0
    int64_t Update();         // returns the raw reading
    void Stop();
    bool IsRunning() const { return m_bRunning; }

    int64_t GetElapsedTicks();
    int64_t GetElapsedMicroseconds();
    int64_t GetDueTicks(int64_t llMicrosecondsFromNow);
    bool IsShorterThan(int64_t llMicroseconds);

private:
    bool m_bRunning;
    int64_t m_llLastReading;
    int64_t m_llAccumulated;
};

// Test hooks. The first makes the stopwatch work as it does without a
// high-resolution counter (millisecond ticks); the second replaces the raw
// reading (null restores the counter).
void SetStopwatchMillisecondFallback(bool bFallback);
using PFN_RAW_TICKS = int64_t (*)();
void SetStopwatchRawTicksSource(PFN_RAW_TICKS pfnSource);
