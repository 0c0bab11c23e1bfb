/*
 * Tests a recursive mutex, its scoped guard and a waitable event, partly from one thread and
 * partly against others. A helper thread holds the mutex where a foreign owner is needed, and its
 * own two events make the order of steps certain. Reports about relocking, foreign unlocking and
 * destroying a held mutex are caught by a recording logger or a capture object, which must exist
 * before the mutex is misused. The remaining checks follow lock count and owner ID, which have to
 * return to 0 and NO_THREAD_ID.
 */
#include "foundation/MutualExclusion.h"

#include "ConcurrencyTestTools.h"
#include "foundation/TraceFrame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <thread>
#include <vector>

using namespace ConcurrencyTest;

namespace
{
// Holds a mutex on a thread of its own until told to let go.
class CForeignHolder
{
public:
    explicit CForeignHolder(CMutualExclusion& mutex)
        : m_Thread([this, &mutex] {
              // Lock and Unlock must run on this same thread, since the mutex refuses an Unlock
              // from any other.
              m_bLocked = mutex.Lock(WAIT_INFINITE);
              m_dwThreadID = GetCurrentThreadID();
              // The two fields are written before this signal and the constructor waits for it, so
              // a test may read them as soon as the holder is built.
              m_Locked.Set();
              m_Release.Wait(WAIT_INFINITE);
              mutex.Unlock();
          })
    {
        m_Locked.Wait(WAIT_INFINITE);
    }
    ~CForeignHolder()
    {
        // The signal must come before the join: the thread sleeps on this event and would
        // otherwise never end.
        m_Release.Set();
        m_Thread.join();
    }
    bool m_bLocked = false;
    uint32_t m_dwThreadID = 0;

private:
    CWaitableEvent m_Locked;
    CWaitableEvent m_Release;
    // Declared last because members are built in this order: the thread uses both events and the
    // public fields at once, so they must exist before it starts.
    std::thread m_Thread;
};
}

TEST(MutualExclusion, LockZeroHeldElsewhereFailsAtOnce)
{
    CMutualExclusion mutex;
    CForeignHolder holder(mutex);
    ASSERT_TRUE(holder.m_bLocked);
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_FALSE(mutex.IsLockedByCurrentThread());
    EXPECT_EQ(mutex.GetLockingThreadID(), holder.m_dwThreadID);
    const auto tpStart = std::chrono::steady_clock::now();
    // A timeout of 0 only tries. The limit of one second is generous and merely tells a try from a
    // real wait.
    EXPECT_FALSE(mutex.Lock(0));
    EXPECT_LT(std::chrono::steady_clock::now() - tpStart, std::chrono::seconds(1));
    EXPECT_FALSE(mutex.Lock(20));
    // The failed attempts have left the holder's single level untouched.
    EXPECT_EQ(mutex.GetLockCount(), 1);
}

TEST(MutualExclusion, RelockByTheOwnerIsAllowedAndReportedOnceWithTheChain)
{
    CRecordingTextLogger logger(LOG_LEVEL_ERROR);
    CServiceLoggerScope scope(&logger);
    CMutualExclusion mutex;
    ASSERT_TRUE(mutex.Lock(WAIT_INFINITE));
    EXPECT_TRUE(logger.GetLines().empty());
    {
        // Gives the caller a named frame, which must then show up in the report below.
        TRACE_FRAME("MET::Relock");
        ASSERT_TRUE(mutex.Lock(WAIT_INFINITE));
    }
    EXPECT_EQ(mutex.GetLockCount(), 2);
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());

    const auto lines = logger.GetLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_ERROR);
    const std::string& strText = lines[0].second;
    // The count before the relock, then the chain rendered from the Lock frame
    // outwards: "ME::Lock m_dwLockingThreadID=<owner>" and the caller's frame.
    const std::string strHeader = "Thread Relocking Error [count=1]\r\nME::Lock m_dwLockingThreadID=";
    ASSERT_EQ(strText.compare(0, strHeader.size(), strHeader), 0) << strText;
    EXPECT_NE(strText.find("\r\nMET::Relock\r\n"), std::string::npos) << strText;
    EXPECT_EQ(strText.substr(strText.size() - 4), "\r\n\r\n");

    // Every Lock needs its own Unlock. The first one takes the count from 2 to 1 and keeps the
    // owner; the owner ID is cleared only at 0.
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_EQ(mutex.GetLockCount(), 0);
    EXPECT_EQ(mutex.GetLockingThreadID(), NO_THREAD_ID);
    EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutualExclusion, RelockIsNotReportedBelowLevelThree)
{
    // A threshold one above ERROR drops the report, yet the relock itself still succeeds.
    CRecordingTextLogger logger(LOG_LEVEL_ERROR + 1);
    CServiceLoggerScope scope(&logger);
    CMutualExclusion mutex;
    ASSERT_TRUE(mutex.Lock(WAIT_INFINITE));
    ASSERT_TRUE(mutex.Lock(0));
    EXPECT_TRUE(logger.GetLines().empty());
    mutex.Unlock();
    mutex.Unlock();
}

TEST(MutualExclusion, UnlockFromAForeignThreadIsRefusedAndReported)
{
    CFatalReportCapture capture;
    CMutualExclusion mutex;
    ASSERT_TRUE(mutex.Lock(WAIT_INFINITE));
    // Starts as true, so the false checked below must come from the refused Unlock. The join makes
    // the value ready to read.
    bool bResult = true;
    std::thread([&] { bResult = mutex.Unlock(); }).join();
    EXPECT_FALSE(bResult);
    EXPECT_TRUE(capture.AnyContains("m_dwLockingThreadID == ::GetCurrentThreadId()"));
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_EQ(mutex.GetLockingThreadID(), GetCurrentThreadID());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutualExclusion, DestroyingAHeldMutexIsReported)
{
    CFatalReportCapture capture;
    // Raw storage lets the destructor be called by hand while the capture is listening. Nothing
    // destroys the object a second time when the scope ends.
    alignas(CMutualExclusion) unsigned char storage[sizeof(CMutualExclusion)];
    auto* pMutex = new (storage) CMutualExclusion;
    ASSERT_TRUE(pMutex->Lock(WAIT_INFINITE));
    pMutex->~CMutualExclusion();
    char szExpected[100];
    FormatText(szExpected, sizeof(szExpected), "Mutex is locked (1) by thread %ld",
               static_cast<int32_t>(GetCurrentThreadID()));
    EXPECT_TRUE(capture.AnyContains(szExpected));

    // A free mutex goes quietly.
    const size_t stBefore = capture.GetReports().size();
    {
        CMutualExclusion quiet;
        quiet.Lock(WAIT_INFINITE);
        quiet.Unlock();
    }
    EXPECT_EQ(capture.GetReports().size(), stBefore);
}

TEST(MutualExclusion, GuardThatTimedOutTakesTheMutexWithTryAgainAndUnlocksOnce)
{
    CMutualExclusion mutex;
    {
        // Kept by pointer so that the foreign thread can be made to let go in the middle of the
        // scope.
        auto pHolder = std::make_unique<CForeignHolder>(mutex);
        CMutualExclusionLock lock(mutex, 0);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(lock.TryAgain(0));
        pHolder.reset();  // the other thread lets go
        EXPECT_TRUE(lock.TryAgain(WAIT_INFINITE));
        EXPECT_TRUE(lock.IsLocked());
        // Unlike Lock on the mutex, TryAgain on a guard that already holds it adds no level, so
        // one Unlock is enough to free it.
        EXPECT_TRUE(lock.TryAgain(0));  // held already: no second level
        EXPECT_EQ(mutex.GetLockCount(), 1);
        // The pattern for calling out without the lock.
        lock.Unlock();
        EXPECT_FALSE(mutex.IsLocked());
        EXPECT_TRUE(lock.TryAgain());
        EXPECT_EQ(mutex.GetLockCount(), 1);
    }
    // The guard's destructor has given back the one level taken by the last TryAgain.
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(mutex.GetLockingThreadID(), NO_THREAD_ID);
}

TEST(MutualExclusion, ExcludesAcrossThreads)
{
    CMutualExclusion mutex;
    // A plain integer on purpose: without exclusion, increments would get lost and the sum would
    // miss 6 * 5000 = 30000.
    long long llCounter = 0;
    constexpr int THREADS = 6, ROUNDS = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i)
            {
                // The guard lives for one round, so the threads compete for the mutex again each
                // time.
                CMutualExclusionLock lock(mutex);
                ASSERT_TRUE(lock.IsLocked());
                EXPECT_TRUE(mutex.IsLockedByCurrentThread());
                ++llCounter;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(llCounter, static_cast<long long>(THREADS) * ROUNDS);
    EXPECT_FALSE(mutex.IsLocked());
}

TEST(WaitableEvent, WaitZeroOnAResetEventFailsAndKeepsTheWaiter)
{
    CWaitableEvent event;
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_EQ(event.GetWaitingThreadID(), NO_THREAD_ID);
    EXPECT_FALSE(event.Wait(0));
    // A wait that timed out leaves its thread recorded as the waiter; a successful wait clears the
    // entry.
    EXPECT_EQ(event.GetWaitingThreadID(), GetCurrentThreadID());
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.IsSignalled());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_EQ(event.GetWaitingThreadID(), NO_THREAD_ID);
    // The event stays set after a wait, so further waits succeed until Reset is called.
    EXPECT_TRUE(event.Wait(WAIT_INFINITE));
    EXPECT_TRUE(event.Wait(10));
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_FALSE(event.Wait(0));
    // A closed event refuses both Set and Wait instead of blocking.
    event.Close();
    EXPECT_FALSE(event.Set());
    EXPECT_FALSE(event.Wait(0));
}

TEST(WaitableEvent, SetReleasesEveryWaiterAcrossThreads)
{
    CWaitableEvent event;
    constexpr int WAITERS = 4;
    std::vector<std::thread> threads;
    std::atomic<int> iReleased{0};
    for (int i = 0; i < WAITERS; ++i)
        threads.emplace_back([&] {
            if (event.Wait(WAIT_INFINITE))
                ++iReleased;
        });
    // Set must meet four threads that are really asleep. Without this step, late ones would find
    // the event already set and prove nothing about waking.
    ASSERT_TRUE(WaitUntil([&] { return event.GetSleeperCount() == WAITERS; }));
    event.Set();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(iReleased.load(), WAITERS);
    EXPECT_TRUE(event.Wait(0));  // still set for later waiters
}
