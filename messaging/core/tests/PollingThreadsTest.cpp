#include "messaging/core/MessagingProtocolManagement.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/PollingThreads.h"
#include "net/tests/NetTestSupport.h"

#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
using nettest::WaitUntil;

// A readiness loop that has nothing to wait on and records the timeouts.
class CRecordingLoop : public ISocketTrafficListener
{
public:
    int Wait(unsigned uiTimeoutMs) override
    {
        std::lock_guard lock(m_Mutex);
        m_Timeouts.push_back(uiTimeoutMs);
        return m_iResult;
    }
    int64_t TakeWaitTime() override { return 0; }
    std::vector<unsigned> Timeouts()
    {
        std::lock_guard lock(m_Mutex);
        return m_Timeouts;
    }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        m_Timeouts.clear();
    }
    std::atomic<int> m_iResult{SOCKET_WAIT_NOTHING_TO_WAIT};

private:
    std::mutex m_Mutex;
    std::vector<unsigned> m_Timeouts;
};

void Count(IScheduler*, void* pParameter, int32_t, bool*)
{
    static_cast<std::atomic<int>*>(pParameter)->fetch_add(1);
}

// A clock that stands still until the test moves it: the time to a task then
// is what it was when the task was scheduled, however late a thread looks.
std::atomic<int64_t> g_llStillTicks{0};
int64_t StillTicks()
{
    return g_llStillTicks.load();
}
class CStillClock
{
public:
    CStillClock()
    {
        g_llStillTicks = GetRawTicks();
        SetStopwatchRawTicksSource(&StillTicks);
    }
    ~CStillClock() { SetStopwatchRawTicksSource(nullptr); }
    void Advance(int64_t llMicroseconds) { g_llStillTicks += MicrosecondsToTicks(llMicroseconds); }
};

// Longer than any run of these tests; it only bounds a failure.
constexpr uint32_t THREADS_DEADLINE_MS = 30000;

class PollingThreadsTest : public testing::Test
{
protected:
    PollingThreadsTest()
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pScheduler->AddRef();
        CHubTestAccess::SetMainScheduler(m_pHub, m_pScheduler);
        m_pThreads = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
        m_pThreads->AddRef();
        m_pThreads->SetOwner(m_pHub);
    }
    ~PollingThreadsTest() override
    {
        // Also a thread that has not begun to run yet is waited for: it uses
        // the object and the loop once it does.
        m_pThreads->RequestStop();
        EXPECT_TRUE(m_pThreads->WaitForThreads(THREADS_DEADLINE_MS));
        m_pThreads->Release();
        m_pScheduler->AbortAll();
        m_pScheduler->Release();
        m_pHub->Release();
    }

    CRecordingLoop m_Loop; // outlives the threads: the destructor stops them first
    CMessagingProtocolManagement* m_pHub;
    CScheduler* m_pScheduler;
    CManagementPollingThread* m_pThreads;
};
} // namespace

TEST_F(PollingThreadsTest, IdleThreadSleepsACycleAtATimeAndCountsIt)
{
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_pThreads->StartThread("KZT Polling"));
    // Two cycles' sleep and more add up; what was slept never exceeds the
    // time that passed.
    int64_t llIdle = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            llIdle += TicksToMicroseconds(m_pThreads->GetAndResetIdleTicks());
            return llIdle > 200000;
        },
        std::chrono::milliseconds(THREADS_DEADLINE_MS)));
    const auto passed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LE(llIdle, passed.count() + 1000);
}

TEST_F(PollingThreadsTest, TheNextTaskShortensTheWait)
{
    CStillClock clock;
    m_pThreads->SetSocketTrafficListener(&m_Loop);
    std::atomic<int> iRuns{0};
    // Due in 500 ms: still a 100 ms cycle.
    m_pScheduler->Schedule(500000, "later", nullptr, &Count, nullptr, &iRuns, 0);
    ASSERT_TRUE(m_pThreads->StartThread("KZT Polling"));
    ASSERT_TRUE(WaitUntil([&] { return m_Loop.Timeouts().size() >= 1; }));
    EXPECT_EQ(m_Loop.Timeouts()[0], 100u);
    m_pScheduler->AbortAll();

    // Due in 30 ms: the waits are 30 ms until it is due, and then it runs.
    // (The first wait after the clear may have been worked out before the
    // task was there.)
    m_pScheduler->Schedule(30000, "soon", nullptr, &Count, nullptr, &iRuns, 0);
    m_Loop.Clear();
    ASSERT_TRUE(WaitUntil([&] { return m_Loop.Timeouts().size() >= 3; }));
    EXPECT_EQ(m_Loop.Timeouts().back(), 30u);
    EXPECT_EQ(iRuns.load(), 0);
    clock.Advance(30000);
    EXPECT_TRUE(WaitUntil([&] { return iRuns.load() == 1; }));
    // The threads are stopped once the clock runs again: the stop's
    // deadline is read from it.
}

TEST_F(PollingThreadsTest, SocketEventsStartTheNextCycleAtOnce)
{
    m_Loop.m_iResult = SOCKET_WAIT_NO_EVENTS;
    m_pThreads->SetSocketTrafficListener(&m_Loop);
    ASSERT_TRUE(m_pThreads->StartThread("KZT Polling"));
    // No sleep on the wake event between waits that ended without events.
    ASSERT_TRUE(WaitUntil([&] { return m_Loop.Timeouts().size() > 50u; }));
    EXPECT_EQ(TicksToMicroseconds(m_pThreads->GetAndResetIdleTicks()), 0);
}

TEST_F(PollingThreadsTest, StopEndsEveryThreadAndALateThreadDoesNotUndoIt)
{
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(m_pThreads->StartThread("KZT Polling"));
    ASSERT_TRUE(WaitUntil([&] { return m_pThreads->GetRunningThreads() == 4; }));
    const auto stopped = std::chrono::steady_clock::now();
    m_pThreads->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return m_pThreads->GetRunningThreads() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2000ms);
    // A thread started after the stop leaves at once and leaves the stop in
    // force: waiting for it ends (it would run on if it had undone the stop).
    ASSERT_TRUE(m_pThreads->StartThread("KZT Polling"));
    EXPECT_TRUE(m_pThreads->WaitForThreads(THREADS_DEADLINE_MS));
    EXPECT_EQ(m_pThreads->GetRunningThreads(), 0);
}

TEST_F(PollingThreadsTest, ThreadWithoutOwnerReturnsAtOnce)
{
    CManagementPollingThread* pOrphan = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
    pOrphan->AddRef();
    ASSERT_TRUE(pOrphan->Start("KZT Polling", nullptr));
    ASSERT_NE(pOrphan->GetThreadHandle(), nullptr);
    EXPECT_EQ(WaitForKernelThread(pOrphan->GetThreadHandle(), THREADS_DEADLINE_MS), 0u);
    EXPECT_EQ(pOrphan->GetRunningThreads(), 0);
    pOrphan->Release();
}

TEST(SchedulerPollingThread, StartRules)
{
    CSchedulerPollingThread* pThread = new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>();
    pThread->AddRef();
    EXPECT_FALSE(pThread->Start("storage", nullptr));
    CScheduler* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    ASSERT_TRUE(pThread->Start("storage", pScheduler));
    SKernelThread* pFirst = pThread->GetThreadHandle();
    EXPECT_TRUE(pThread->Start("storage", pScheduler)); // already running: no second thread
    EXPECT_EQ(pThread->GetThreadHandle(), pFirst);
    // A task scheduled while the thread sleeps without a time limit runs when due.
    std::this_thread::sleep_for(30ms);
    std::atomic<int> iRuns{0};
    const auto scheduled = std::chrono::steady_clock::now();
    pScheduler->Schedule(50000, "file media packet", nullptr, &Count, nullptr, &iRuns, 0);
    ASSERT_TRUE(WaitUntil([&] { return iRuns.load() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - scheduled, 45ms);
    pThread->RequestStop();
    EXPECT_EQ(WaitForKernelThread(pFirst, THREADS_DEADLINE_MS), 0u);
    EXPECT_FALSE(pThread->IsRunning());
    pThread->Release();
    pScheduler->Release();
}

TEST(SendingContextThread, OwnSchedulerAndEarlyStop)
{
    CSendingContextThread* pThread = new AutoDeleteThreadObjectImpl<CSendingContextThread>();
    pThread->AddRef();
    int iIndex = 7;
    IScheduler* pScheduler = pThread->GetSendingScheduler(&iIndex);
    EXPECT_EQ(iIndex, 0);
    ASSERT_NE(pScheduler, nullptr);

    CMessagingProtocolManagement* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    pHub->AddRef();
    EXPECT_EQ(pHub->GetSendingScheduler(), nullptr);
    EXPECT_EQ(pHub->PollMainScheduler(), 1);
    CScheduler* pMain = new AutoDeleteThreadObjectImpl<CScheduler>();
    pMain->AddRef();
    CHubTestAccess::SetMainScheduler(pHub, pMain);
    EXPECT_EQ(pHub->GetSendingScheduler(), pMain);
    EXPECT_EQ(pHub->GetMainScheduler(), pMain);
    CHubTestAccess::SetSendingProvider(pHub, pThread);
    EXPECT_EQ(pHub->GetSendingScheduler(), pScheduler);

    ASSERT_TRUE(pThread->Start("Sending Thread", nullptr));
    std::atomic<int> iRuns{0};
    pScheduler->Schedule(1000, "send", nullptr, &Count, nullptr, &iRuns, 0);
    EXPECT_TRUE(WaitUntil([&] { return iRuns.load() == 1; }));
    pThread->RequestStop();
    EXPECT_EQ(WaitForKernelThread(pThread->GetThreadHandle(), THREADS_DEADLINE_MS), 0u);

    // Stopped before it ever started: its Run returns at once.
    CSendingContextThread* pEarly = new AutoDeleteThreadObjectImpl<CSendingContextThread>();
    pEarly->AddRef();
    pEarly->RequestStop();
    ASSERT_TRUE(pEarly->Start("Sending Thread", nullptr));
    EXPECT_EQ(WaitForKernelThread(pEarly->GetThreadHandle(), THREADS_DEADLINE_MS), 0u);
    pEarly->Release();

    CHubTestAccess::SetSendingProvider(pHub, nullptr);
    pHub->Release();
    pMain->Release();
    pThread->Release();
}
