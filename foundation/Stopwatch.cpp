/*
 * Measures elapsed time in raw ticks and converts between ticks and microseconds. A process-wide
 * time base, set up on first use, selects the performance counter or a millisecond tick count, and
 * readings and conversions both follow it. A CStopwatch adds up the forward steps between
 * readings, and its queries take a fresh reading first while it runs. Sums and products that would
 * overflow stop at the 64-bit limits.
 */
#include "foundation/Stopwatch.h"

#include "foundation/TraceFrame.h"
#include "platform/Clock.h"

#include <atomic>
#include <limits>

namespace
{
// Process-wide values, written by the first stopwatch (or the test hook) and
// only read afterwards. Atomics so that a late first use on another thread is
// still well defined.
std::atomic<bool> g_bInitialised{false};
std::atomic<int32_t> g_iTicksPerMicrosecond{0};  // 0: millisecond fallback
std::atomic<int64_t> g_llFrequency{0};
std::atomic<PFN_RAW_TICKS> g_pfnRawTicksSource{nullptr};

void InitialiseTimeBase()
{
    TRACE_FRAME("SW::Init");
    int64_t llFrequency = GetPerformanceCounterFrequency();
    TRACE_WATCH(llFrequency);
    // The integer part, as the conversions use it: a 3.58 MHz counter counts
    // as 3 per microsecond; anything slower than 1 MHz is not used.
    int64_t llPerMicrosecond = llFrequency > 0 ? llFrequency / 1000000 : 0;
    // Too large for the 32-bit field, so the millisecond fallback is used.
    if (llPerMicrosecond > std::numeric_limits<int32_t>::max())
        llPerMicrosecond = 0;
    g_llFrequency.store(llFrequency, std::memory_order_relaxed);
    g_iTicksPerMicrosecond.store(static_cast<int32_t>(llPerMicrosecond), std::memory_order_relaxed);
    // Stored last with release order: a thread that sees the flag set through the acquire load
    // below also sees the values stored before it.
    g_bInitialised.store(true, std::memory_order_release);
}

inline int32_t TicksPerMicrosecond()
{
    if (!g_bInitialised.load(std::memory_order_acquire))
        InitialiseTimeBase();
    return g_iTicksPerMicrosecond.load(std::memory_order_relaxed);
}

// Products that saturate instead of overflowing: callers pass "never" as a
// huge number of microseconds.
inline int64_t SaturatingMultiply(int64_t llValue, int64_t llFactor)
{
    // Only the signs are needed to pick the limit, as a product that overflows has two non-zero
    // factors.
    int64_t llResult;
    if (__builtin_mul_overflow(llValue, llFactor, &llResult))
        return (llValue < 0) != (llFactor < 0) ? std::numeric_limits<int64_t>::min()
                                               : std::numeric_limits<int64_t>::max();
    return llResult;
}

inline int64_t SaturatingAdd(int64_t llA, int64_t llB)
{
    // A sum overflows only when both operands have the same sign, so the sign of llB alone tells
    // which limit was passed.
    int64_t llResult;
    if (__builtin_add_overflow(llA, llB, &llResult))
        return llB < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return llResult;
}
}

int64_t GetRawTicks()
{
    // An installed source replaces the reading only; conversions still use the current ticks per
    // microsecond.
    if (PFN_RAW_TICKS pfnSource = g_pfnRawTicksSource.load(std::memory_order_acquire))
        return pfnSource();
    if (TicksPerMicrosecond() != 0)
        return GetPerformanceCounter();
    return static_cast<int64_t>(GetTickCount32());
}

int64_t MicrosecondsToTicks(int64_t llMicroseconds)
{
    int32_t iPerMicrosecond = TicksPerMicrosecond();
    if (iPerMicrosecond != 0)
        return SaturatingMultiply(llMicroseconds, iPerMicrosecond);
    // One tick is a millisecond here, and the division truncates: 1999 microseconds give 1 tick,
    // 999 give 0.
    return llMicroseconds / 1000;
}

int64_t TicksToMicroseconds(int64_t llTicks)
{
    int32_t iPerMicrosecond = TicksPerMicrosecond();
    // Truncates as well: at 3 ticks per microsecond, 10 ticks give 3.
    if (iPerMicrosecond != 0)
        return llTicks / iPerMicrosecond;
    return SaturatingMultiply(llTicks, 1000);
}

int64_t FixedPoint32ToMicroseconds(int64_t llValue)
{
    // The low 32 bits are the fraction of a second: 2147483648 is half of 4294967296 and gives
    // 500000. Values beyond 53 significant bits lose their lowest bits in the double.
    double dMicroseconds = static_cast<double>(llValue) * 1000000.0 / 4294967296.0;
    return static_cast<int64_t>(dMicroseconds);  // truncates toward zero
}

CStopwatch::CStopwatch() : m_bRunning(false), m_llLastReading(0), m_llAccumulated(0)
{
    // Sets up the time base now, if nothing has yet, rather than in the first measurement.
    TicksPerMicrosecond();
}

// Starting again discards the time counted so far; it does not resume a stopped watch.
void CStopwatch::Start()
{
    m_llLastReading = GetRawTicks();
    m_llAccumulated = 0;
    m_bRunning = true;
}

// Does not look at m_bRunning, so the callers below do: on a stopped watch it would count the time
// since the last reading.
int64_t CStopwatch::Update()
{
    int64_t llReading = GetRawTicks();
    // Only forward steps count: a wrapped tick count or a counter that steps
    // back adds nothing, and counting resumes from the new reading.
    if (llReading > m_llLastReading)
    {
        // Subtracted as unsigned because the distance from a very negative to a very positive
        // reading may not fit a signed 64-bit value; it is then capped.
        uint64_t ullDifference = static_cast<uint64_t>(llReading) - static_cast<uint64_t>(m_llLastReading);
        int64_t llDifference = ullDifference > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                   ? std::numeric_limits<int64_t>::max()
                                   : static_cast<int64_t>(ullDifference);
        m_llAccumulated = SaturatingAdd(m_llAccumulated, llDifference);
    }
    m_llLastReading = llReading;
    return llReading;
}

void CStopwatch::Stop()
{
    if (m_bRunning)
        Update();
    m_bRunning = false;
}

int64_t CStopwatch::GetElapsedTicks()
{
    if (m_bRunning)
        Update();
    return m_llAccumulated;
}

int64_t CStopwatch::GetElapsedMicroseconds()
{
    if (m_bRunning)
        Update();
    return TicksToMicroseconds(m_llAccumulated);
}

// The result is on the scale of GetElapsedTicks, not of the raw clock: at 3 ticks per microsecond
// with 600 accumulated, 100 microseconds from now is 900.
int64_t CStopwatch::GetDueTicks(int64_t llMicrosecondsFromNow)
{
    if (m_bRunning)
        Update();
    return SaturatingAdd(MicrosecondsToTicks(llMicrosecondsFromNow), m_llAccumulated);
}

// True when the given span is shorter than the elapsed time, not the reverse; spans below 1 give
// true even if nothing has elapsed.
bool CStopwatch::IsShorterThan(int64_t llMicroseconds)
{
    if (llMicroseconds < 1)
        return true;
    if (m_bRunning)
        Update();
    int32_t iPerMicrosecond = TicksPerMicrosecond();
    // Compared in ticks, as converting to microseconds would lose the remainder: at 3 per
    // microsecond, a span of 10 gives false at 30 ticks and true at 31.
    if (iPerMicrosecond != 0)
        return SaturatingMultiply(llMicroseconds, iPerMicrosecond) < m_llAccumulated;
    return SaturatingMultiply(m_llAccumulated, 1000) > llMicroseconds;
}

void SetStopwatchMillisecondFallback(bool bFallback)
{
    TRACE_FRAME("SW::SMF");
    TRACE_WATCH(bFallback);
    if (bFallback)
    {
        g_iTicksPerMicrosecond.store(0, std::memory_order_relaxed);
        // Marks the base as set, so that a later first use does not replace the fallback.
        g_bInitialised.store(true, std::memory_order_release);
    }
    else
    {
        InitialiseTimeBase();
    }
}

void SetStopwatchRawTicksSource(PFN_RAW_TICKS pfnSource)
{
    g_pfnRawTicksSource.store(pfnSource, std::memory_order_release);
}
