/*
 * Exercises the mutex, event and thread wrappers by running real threads against them and
 * comparing wait results, owners, exit codes and elapsed time. The threads share the object under
 * test through reference captures or a routine argument, so a test joins them or waits for their
 * end before its locals go away. The exception is the closed-handle test, which works on events
 * that outlive it. Where a test depends on another thread having got somewhere, it polls a flag or
 * the event's waiter count through WaitUntil instead of sleeping for a guessed time.
 */
#include "platform/KernelObjects.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point tpStart)
{
    // The cast cuts off fractions, so 59.9 ms counts as 59. Lower bounds in the tests therefore
    // sit a little under the timeout they check.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tpStart).count();
}

// Waits until pCondition() holds, giving up after 10 s so that a broken build
// fails instead of hanging.
template <typename F>
bool WaitUntil(F pCondition)
{
    const auto tpLimit = Clock::now() + std::chrono::seconds(10);
    // The condition is looked at before the clock, so one that already holds succeeds without any
    // waiting.
    while (!pCondition())
    {
        if (Clock::now() > tpLimit)
            return false;
        // Yielding gives the thread being waited for a chance to run, even on a single core.
        std::this_thread::yield();
    }
    return true;
}
}

TEST(KernelObjects, ThreadIdIsStableAndDiffersBetweenThreads)
{
    const uint32_t dwMain = GetCurrentThreadID();
    EXPECT_NE(dwMain, 0u);
    EXPECT_NE(dwMain, NO_THREAD_ID);
    EXPECT_EQ(GetCurrentThreadID(), dwMain);
    uint32_t dwOther = 0;
    // Joining the temporary thread at once orders its write to dwOther before the reads below, so
    // a plain integer is enough.
    std::thread([&] { dwOther = GetCurrentThreadID(); }).join();
    EXPECT_NE(dwOther, 0u);
    EXPECT_NE(dwOther, dwMain);
}

// Walks the recursion count up to two and down again: the owner stays set after the first Release
// and is cleared by the second.
TEST(KernelMutex, OwnerMayTakeItAgainAndReleasesEachLevel)
{
    CKernelMutex mutex;
    EXPECT_EQ(mutex.GetOwner(), NO_THREAD_ID);
    ASSERT_EQ(mutex.Wait(WAIT_INFINITE), WAIT_RESULT_SIGNALLED);
    ASSERT_EQ(mutex.Wait(0), WAIT_RESULT_SIGNALLED);
    EXPECT_EQ(mutex.GetOwner(), GetCurrentThreadID());
    EXPECT_TRUE(mutex.Release());
    EXPECT_EQ(mutex.GetOwner(), GetCurrentThreadID());
    EXPECT_TRUE(mutex.Release());
    EXPECT_EQ(mutex.GetOwner(), NO_THREAD_ID);
    // Both takes have been undone, so a third Release finds no owner and must report failure.
    EXPECT_FALSE(mutex.Release());
}

TEST(KernelMutex, HeldElsewhereTryFailsAtOnceAndTimedWaitTimesOut)
{
    CKernelMutex mutex;
    ASSERT_EQ(mutex.Wait(WAIT_INFINITE), WAIT_RESULT_SIGNALLED);
    uint32_t dwTry = 99, dwTimed = 99;
    bool bForeignRelease = true;
    long long llTimedMs = 0;
    // The tries have to come from a second thread, because the owner itself would simply be let in
    // again.
    std::thread([&] {
        dwTry = mutex.Wait(0);
        auto tpStart = Clock::now();
        dwTimed = mutex.Wait(60);
        llTimedMs = MillisecondsSince(tpStart);
        // This thread never got the mutex, so its Release must fail and leave the main thread's
        // ownership as it was.
        bForeignRelease = mutex.Release();
    }).join();
    EXPECT_EQ(dwTry, WAIT_RESULT_TIMEOUT);
    EXPECT_EQ(dwTimed, WAIT_RESULT_TIMEOUT);
    // Allows 5 ms less than the 60 ms asked for, to cover rounding.
    EXPECT_GE(llTimedMs, 55);
    EXPECT_FALSE(bForeignRelease);
    EXPECT_EQ(mutex.GetOwner(), GetCurrentThreadID());
    EXPECT_TRUE(mutex.Release());
}

TEST(KernelMutex, SleeperGetsTheMutexWhenTheHolderLetsGo)
{
    CKernelMutex mutex;
    ASSERT_EQ(mutex.Wait(WAIT_INFINITE), WAIT_RESULT_SIGNALLED);
    // The flag proves only that the thread runs, not that it already sleeps in Wait. The Release
    // below may come before or after the sleep begins, and the waiter must get the mutex either
    // way.
    std::atomic<bool> bStarted{false};
    std::atomic<uint32_t> dwResult{99};
    std::thread waiter([&] {
        bStarted = true;
        dwResult = mutex.Wait(WAIT_INFINITE);
        // The waiter now owns the mutex and has to give it back itself, or the final owner check
        // would still see its ID.
        mutex.Release();
    });
    ASSERT_TRUE(WaitUntil([&] { return bStarted.load(); }));
    EXPECT_TRUE(mutex.Release());
    waiter.join();
    EXPECT_EQ(dwResult.load(), WAIT_RESULT_SIGNALLED);
    EXPECT_EQ(mutex.GetOwner(), NO_THREAD_ID);
}

// The counter is a plain integer, so two threads inside the mutex at once could lose an increment
// and leave the total below 8 * 20000 = 160000.
TEST(KernelMutex, ExcludesUnderContention)
{
    CKernelMutex mutex;
    long long llCounter = 0;  // guarded by the mutex only
    constexpr int THREADS = 8, ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i)
            {
                // Mix infinite, timed and recursive takes.
                uint32_t dwTimeout = (i % 3 == 0) ? WAIT_INFINITE : 1000;
                ASSERT_EQ(mutex.Wait(dwTimeout), WAIT_RESULT_SIGNALLED);
                // Adding t shifts the recursive rounds from thread to thread: thread 0 nests at i
                // = 0, 5, 10 and thread 1 at i = 4, 9, 14. Nested and simple takes thus meet under
                // contention.
                if ((i + t) % 5 == 0)
                {
                    ASSERT_EQ(mutex.Wait(0), WAIT_RESULT_SIGNALLED);
                    ++llCounter;
                    // Undoes the inner take only; the mutex stays held until the Release at the
                    // end of the round.
                    mutex.Release();
                }
                else
                    ++llCounter;
                mutex.Release();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(llCounter, static_cast<long long>(THREADS) * ROUNDS);
}

TEST(KernelEvent, WaitZeroLooksAndSetReleasesEveryWaiterUntilReset)
{
    CKernelEvent event;
    EXPECT_EQ(event.Wait(0), WAIT_RESULT_TIMEOUT);
    auto tpStart = Clock::now();
    EXPECT_EQ(event.Wait(30), WAIT_RESULT_TIMEOUT);
    EXPECT_GE(MillisecondsSince(tpStart), 25);
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.IsSet());
    EXPECT_EQ(event.Wait(0), WAIT_RESULT_SIGNALLED);
    // Neither wait uses up the signal: the look before this one left the event set, otherwise this
    // call would hang.
    EXPECT_EQ(event.Wait(WAIT_INFINITE), WAIT_RESULT_SIGNALLED);
    // Setting an event that is already set succeeds and is not counted, since a single Reset
    // afterwards is enough to clear it.
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Reset());
    EXPECT_EQ(event.Wait(0), WAIT_RESULT_TIMEOUT);
}

TEST(KernelEvent, SetReleasesPresentWaitersEvenWhenResetFollowsAtOnce)
{
    CKernelEvent event;
    constexpr int WAITERS = 4;
    std::atomic<int> iReleased{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i)
        threads.emplace_back([&] {
            if (event.Wait(WAIT_INFINITE) == WAIT_RESULT_SIGNALLED)
                ++iReleased;
        });
    // All four threads must be counted as waiting before Set. One arriving after the Reset would
    // find the event clear and wait forever, and the join would hang.
    ASSERT_TRUE(WaitUntil([&] { return event.GetWaiterCount() == WAITERS; }));
    event.Set();
    // Clears the event possibly before any woken thread has run, so a waiter that merely looked at
    // the state again would go back to sleep.
    event.Reset();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(iReleased.load(), WAITERS);
    EXPECT_EQ(event.Wait(0), WAIT_RESULT_TIMEOUT);
}

TEST(KernelEvent, TimedWaiterIsWokenBySet)
{
    CKernelEvent event;
    std::atomic<uint32_t> dwResult{99};
    std::thread waiter([&] { dwResult = event.Wait(10000); });
    ASSERT_TRUE(WaitUntil([&] { return event.GetWaiterCount() == 1; }));
    auto tpStart = Clock::now();
    event.Set();
    waiter.join();
    EXPECT_EQ(dwResult.load(), WAIT_RESULT_SIGNALLED);
    // Half of the waiter's 10 s timeout, which separates a wake-up by Set from a wait that ran to
    // its end.
    EXPECT_LT(MillisecondsSince(tpStart), 5000);
}

TEST(KernelEvent, MicrosecondWaitsLastTheirTimeAndEndOnSet)
{
    CKernelEvent event;
    EXPECT_EQ(event.WaitMicroseconds(0), WAIT_RESULT_TIMEOUT);
    auto tpStart = Clock::now();
    EXPECT_EQ(event.WaitMicroseconds(1500), WAIT_RESULT_TIMEOUT);
    // The bound is exact here: a wait cut down to whole milliseconds would last 1 ms and fall
    // short of 1500 microseconds.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tpStart).count(), 1500);
    std::atomic<uint32_t> dwResult{99};
    // A timeout beyond any clock's range is no limit.
    std::thread waiter([&] { dwResult = event.WaitMicroseconds(UINT64_MAX); });
    ASSERT_TRUE(WaitUntil([&] { return event.GetWaiterCount() == 1; }));
    event.Set();
    waiter.join();
    EXPECT_EQ(dwResult.load(), WAIT_RESULT_SIGNALLED);
    // The event was never reset after the Set above, so even a short wait reports the signal.
    EXPECT_EQ(event.WaitMicroseconds(10), WAIT_RESULT_SIGNALLED);
}

TEST(KernelThread, ExactTimeoutsAreTheCallingThreadsOwn)
{
    unsigned long ulBefore = 0, ulAfter = 0, ulOther = 0;
    // Timer slack belongs to a thread on Linux, so the change is made on a short-lived thread and
    // the test runner's own value stays as it was.
    std::thread([&] {
        ulBefore = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
        UseExactTimeoutsOnCurrentThread();
        ulAfter = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
    }).join();
    // A new thread takes its slack from the thread that creates it. Both probes start from the
    // main thread, so a change leaking out of the first would show here.
    std::thread([&] { ulOther = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)); }).join();
    // The value must start above 1 ns, or the drop to 1 would prove nothing.
    EXPECT_GT(ulBefore, 1u);
    EXPECT_EQ(ulAfter, 1u);
    EXPECT_EQ(ulOther, ulBefore);
}

namespace
{
// Carries what the new thread saw back to the test. It lives on the test's stack, so the thread
// must have ended before the test returns; the fields are read after that wait, which also orders
// them after the writes.
struct SThreadProbe
{
    uint32_t m_dwSeenID = 0;
    void* m_pSeenArgument = nullptr;
    CKernelEvent m_Go;
};

uint32_t ProbeRoutine(void* pArgument)
{
    auto* pProbe = static_cast<SThreadProbe*>(pArgument);
    pProbe->m_dwSeenID = GetCurrentThreadID();
    pProbe->m_pSeenArgument = pArgument;
    // Holds the thread alive until the test has checked how a running thread looks from outside.
    pProbe->m_Go.Wait(WAIT_INFINITE);
    return 7;
}
}

TEST(KernelThread, RunsTheRoutineAndKeepsItsExitCode)
{
    SThreadProbe probe;
    uint32_t dwThreadID = 0;
    int iError = 0;
    SKernelThread* pThread = CreateKernelThread(100000, ProbeRoutine, &probe, &dwThreadID, &iError);
    ASSERT_NE(pThread, nullptr);
    EXPECT_NE(dwThreadID, 0u);
    EXPECT_NE(dwThreadID, GetCurrentThreadID());
    EXPECT_EQ(GetKernelThreadID(pThread), dwThreadID);
    uint32_t dwExitCode = 0;
    // The routine is still held in m_Go, so there is no exit code yet and a zero wait must time
    // out.
    EXPECT_FALSE(GetKernelThreadExitCode(pThread, &dwExitCode));
    EXPECT_EQ(WaitForKernelThread(pThread, 0), WAIT_RESULT_TIMEOUT);
    probe.m_Go.Set();
    EXPECT_EQ(WaitForKernelThread(pThread, WAIT_INFINITE), WAIT_RESULT_SIGNALLED);
    ASSERT_TRUE(GetKernelThreadExitCode(pThread, &dwExitCode));
    EXPECT_EQ(dwExitCode, 7u);
    EXPECT_EQ(probe.m_dwSeenID, dwThreadID);
    EXPECT_EQ(probe.m_pSeenArgument, &probe);
    CloseKernelThread(pThread);
}

namespace
{
// Never destroyed: the closed thread cannot be waited for, so it may still be
// leaving Set while the process runs its exit-time destructors.
CKernelEvent& g_ClosedHandleThreadGo = *new CKernelEvent;
CKernelEvent& g_ClosedHandleThreadDone = *new CKernelEvent;

uint32_t SignalDoneRoutine(void*)
{
    g_ClosedHandleThreadGo.Wait(WAIT_INFINITE);
    g_ClosedHandleThreadDone.Set();
    return 0;
}
}

TEST(KernelThread, ClosingTheHandleLeavesTheThreadRunning)
{
    SKernelThread* pThread = CreateKernelThread(100000, SignalDoneRoutine, nullptr, nullptr, nullptr);
    ASSERT_NE(pThread, nullptr);
    // Closed while the routine is still blocked on the Go event, so the thread is certain to
    // outlive its handle.
    CloseKernelThread(pThread);
    g_ClosedHandleThreadGo.Set();
    EXPECT_EQ(g_ClosedHandleThreadDone.Wait(10000), WAIT_RESULT_SIGNALLED);
}

// Makes creation fail on purpose. The routine must not run at all, since it would use its null
// argument as a probe.
TEST(KernelThread, CreationFaultReportsTheError)
{
    SetKernelThreadCreationFault(EAGAIN);
    int iError = 0;
    uint32_t dwThreadID = 5;
    SKernelThread* pThread = CreateKernelThread(100000, ProbeRoutine, nullptr, &dwThreadID, &iError);
    // Takes the fault away before the checks, so that later thread creation in the same process
    // works again.
    SetKernelThreadCreationFault(0);
    EXPECT_EQ(pThread, nullptr);
    EXPECT_EQ(iError, EAGAIN);
    // The preset 5 is still there: a failed creation does not write the thread ID.
    EXPECT_EQ(dwThreadID, 5u);
}
