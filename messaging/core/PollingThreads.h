#pragma once
// The threads that run the schedulers. CManagementPollingThread is the
// server's worker pool: N "KZT Polling" threads on one object, each
// alternately running the main scheduler's due tasks and waiting on the
// socket readiness loop, so socket events and timed work share the threads.
// CSchedulerPollingThread runs one scheduler on one thread (the storage
// scheduler); CSendingContextThread owns its scheduler and runs it on the
// "Sending Thread".

#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/SimpleThread.h"
#include "foundation/Sticky.h"
#include "net/SocketTrafficListener.h"

#include <atomic>
#include <cstdint>

class CMessagingProtocolManagement;

// A cycle never waits longer than this.
constexpr uint32_t POLLING_CYCLE_MS = 100;

class ISendingContextProvider
{
public:
    virtual IScheduler* GetSendingScheduler(int* piIndex) = 0;

protected:
    virtual ~ISendingContextProvider() = default;
};

// Made as AutoDeleteThreadObjectImpl<CManagementPollingThread>.
class CManagementPollingThread : public CSimpleThread, public virtual ISticky
{
public:
    CManagementPollingThread();
    ~CManagementPollingThread() override;

    void SetOwner(CMessagingProtocolManagement* pOwner);
    void SetSocketTrafficListener(ISocketTrafficListener* pListener) { m_pSocketLoop = pListener; }

    uint32_t Run(void* pParameter) override;
    // Every thread on the object leaves its loop within one cycle.
    void RequestStop();
    // Raw ticks the threads slept on the wake event plus the loop's wait time
    // since the previous call.
    int64_t GetAndResetIdleTicks();

    // Running threads on the object (for the owner's stop and for tests).
    int GetRunningThreads() const { return m_iRunningThreads.load(std::memory_order_acquire); }
    // True when no thread runs on the object: a stop request left by an
    // earlier run is cleared so that new threads run.
    bool PrepareStart();
    // Starts one more thread that WaitForThreads waits for even before it
    // has begun to run.
    bool StartThread(const char* szName);
    // Waits until every thread has left its loop; false after the timeout.
    bool WaitForThreads(uint32_t dwTimeoutMs);

private:
    CMessagingProtocolManagement* m_pOwner = nullptr; // counted
    ISocketTrafficListener* m_pSocketLoop = nullptr;  // not counted
    std::atomic<int64_t> m_llIdleTicks{0};
    // Set by the starter's first thread only: a thread that starts after a
    // stop request must not cancel it.
    std::atomic<int> m_iRunningState{0};
    std::atomic<int> m_iRunningThreads{0};
    // Threads started by StartThread that have not entered Run yet.
    std::atomic<int> m_iPendingStarts{0};
    CWaitableEvent m_WakeEvent;
};

// Made as AutoDeleteThreadObjectImpl<CSchedulerPollingThread>.
class CSchedulerPollingThread : public CSimpleThread, public virtual ISticky
{
public:
    CSchedulerPollingThread() = default;
    ~CSchedulerPollingThread() override;

    bool Start(const char* szName, IScheduler* pScheduler);
    uint32_t Run(void* pParameter) override;
    void RequestStop();
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }
    // Waits until the thread's routine has returned; false after the timeout.
    bool WaitForThread(uint32_t dwTimeoutMs);

private:
    CWaitableEvent m_WakeEvent;
    std::atomic<bool> m_bRunning{false};
    IScheduler* m_pScheduler = nullptr; // counted
};

// Made as AutoDeleteThreadObjectImpl<CSendingContextThread>.
class CSendingContextThread : public ISendingContextProvider, public CSimpleThread, public virtual ISticky
{
public:
    CSendingContextThread();
    ~CSendingContextThread() override;

    // The scheduler without a reference; *piIndex becomes 0.
    IScheduler* GetSendingScheduler(int* piIndex) override;
    uint32_t Run(void* pParameter) override;
    void RequestStop();
    // Waits until the thread's routine has returned; false after the timeout.
    bool WaitForThread(uint32_t dwTimeoutMs);

private:
    std::atomic<bool> m_bRunning{true};
    CWaitableEvent m_WakeEvent;
    IScheduler* m_pScheduler = nullptr; // counted
};
