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
        m_pThreads->RequestStop();
        WaitUntil([&] { return m_pThreads->GetRunningThreads() == 0; });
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
    ASSERT_TRUE(m_pThreads->Start("KZT Polling", nullptr));
    std::this_thread::sleep_for(350ms);
    const int64_t llIdle = TicksToMicroseconds(m_pThreads->GetAndResetIdleTicks());
    EXPECT_GT(llIdle, 200000);
    EXPECT_LT(llIdle, 2000000);
}

TEST_F(PollingThreadsTest, TheNextTaskShortensTheWait)
{
    m_pThreads->SetSocketTrafficListener(&m_Loop);
    std::atomic<int> iRuns{0};
    // Due in 500 ms: still a 100 ms cycle.
    m_pScheduler->Schedule(500000, "later", nullptr, &Count, nullptr, &iRuns, 0);
    ASSERT_TRUE(m_pThreads->Start("KZT Polling", nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_Loop.Timeouts().size() >= 1; }));
    EXPECT_EQ(m_Loop.Timeouts()[0], 100u);
    m_pThreads->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return m_pThreads->GetRunningThreads() == 0; }));
    m_pScheduler->AbortAll();

    // Due in 30 ms: the next wait is 30 ms at most, and the task runs on time.
    CManagementPollingThread* pThreads = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
    pThreads->AddRef();
    pThreads->SetOwner(m_pHub);
    pThreads->SetSocketTrafficListener(&m_Loop);
    m_Loop.Clear();
    m_pScheduler->Schedule(30000, "soon", nullptr, &Count, nullptr, &iRuns, 0);
    ASSERT_TRUE(pThreads->Start("KZT Polling", nullptr));
    ASSERT_TRUE(WaitUntil([&] { return iRuns.load() >= 1; }));
    ASSERT_FALSE(m_Loop.Timeouts().empty());
    EXPECT_LE(m_Loop.Timeouts()[0], 30u);
    pThreads->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return pThreads->GetRunningThreads() == 0; }));
    pThreads->Release();
}

TEST_F(PollingThreadsTest, SocketEventsStartTheNextCycleAtOnce)
{
    m_Loop.m_iResult = SOCKET_WAIT_NO_EVENTS;
    m_pThreads->SetSocketTrafficListener(&m_Loop);
    ASSERT_TRUE(m_pThreads->Start("KZT Polling", nullptr));
    std::this_thread::sleep_for(100ms);
    // No sleep on the wake event between waits that ended without events.
    EXPECT_GT(m_Loop.Timeouts().size(), 50u);
    EXPECT_EQ(TicksToMicroseconds(m_pThreads->GetAndResetIdleTicks()), 0);
}

TEST_F(PollingThreadsTest, StopEndsEveryThreadAndALateThreadDoesNotUndoIt)
{
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(m_pThreads->Start("KZT Polling", nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_pThreads->GetRunningThreads() == 4; }));
    const auto stopped = std::chrono::steady_clock::now();
    m_pThreads->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return m_pThreads->GetRunningThreads() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2000ms);
    // A thread started after the stop leaves at once and leaves the stop in force.
    ASSERT_TRUE(m_pThreads->Start("KZT Polling", nullptr));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_pThreads->GetRunningThreads(), 0);
}

TEST_F(PollingThreadsTest, ThreadWithoutOwnerReturnsAtOnce)
{
    CManagementPollingThread* pOrphan = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
    pOrphan->AddRef();
    ASSERT_TRUE(pOrphan->Start("KZT Polling", nullptr));
    ASSERT_NE(pOrphan->GetThreadHandle(), nullptr);
    EXPECT_EQ(WaitForKernelThread(pOrphan->GetThreadHandle(), 2000), 0u);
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
    EXPECT_EQ(WaitForKernelThread(pFirst, 2000), 0u);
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
    EXPECT_EQ(WaitForKernelThread(pThread->GetThreadHandle(), 2000), 0u);

    // Stopped before it ever started: its Run returns at once.
    CSendingContextThread* pEarly = new AutoDeleteThreadObjectImpl<CSendingContextThread>();
    pEarly->AddRef();
    pEarly->RequestStop();
    ASSERT_TRUE(pEarly->Start("Sending Thread", nullptr));
    EXPECT_EQ(WaitForKernelThread(pEarly->GetThreadHandle(), 2000), 0u);
    pEarly->Release();

    CHubTestAccess::SetSendingProvider(pHub, nullptr);
    pHub->Release();
    pMain->Release();
    pThread->Release();
}
