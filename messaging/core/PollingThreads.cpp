/*
 * Runs the threads that keep schedulers working. CManagementPollingThread polls its owner's main
 * scheduler and sleeps between rounds in a socket loop or on an event, while the other two classes
 * block inside their scheduler's own wait. A stop is a request: the state changes first, then the
 * wake event is set, and the caller waits separately for the threads to end. The polling class can
 * have several threads on one object and therefore counts them, where the others wait on a single
 * thread handle. Each Run holds a reference to its object until it leaves.
 */
#include "messaging/core/PollingThreads.h"

#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "messaging/core/MessagingProtocolManagement.h"

namespace
{
// The state moves from not started to running to stop requested, and only PrepareStart takes it
// back to the beginning.
constexpr int RUNNING_NOT_STARTED = 0;
constexpr int RUNNING = 1;
constexpr int RUNNING_STOP_REQUESTED = 2;
} // namespace

CManagementPollingThread::CManagementPollingThread() = default;

CManagementPollingThread::~CManagementPollingThread()
{
    ReleaseSticky(&m_pOwner);
    m_WakeEvent.Close();
}

void CManagementPollingThread::SetOwner(CMessagingProtocolManagement* pOwner)
{
    AssignSticky(&m_pOwner, pOwner);
}

void CManagementPollingThread::RequestStop()
{
    TRACE_FRAME("MPT::RS");
    // The state is stored before the event is set, so that a thread woken by the event already
    // sees the request and does not go back to sleep.
    m_iRunningState.store(RUNNING_STOP_REQUESTED, std::memory_order_release);
    m_WakeEvent.Set();
}

bool CManagementPollingThread::PrepareStart()
{
    TRACE_FRAME("MPT::PS");
    // Resetting the state while a thread is still running or about to start would wipe out the
    // stop request that thread has yet to see.
    if (m_iRunningThreads.load(std::memory_order_acquire) != 0 ||
        m_iPendingStarts.load(std::memory_order_acquire) != 0)
        return false;
    m_iRunningState.store(RUNNING_NOT_STARTED, std::memory_order_release);
    return true;
}

bool CManagementPollingThread::StartThread(const char* szName)
{
    TRACE_FRAME("MPT::ST");
    // Counted before the thread exists, so that a stop right after the
    // start still waits for it before the object may go.
    m_iPendingStarts.fetch_add(1, std::memory_order_acq_rel);
    // The address of the counter doubles as a mark: Run compares its parameter with it to learn
    // that this start was counted. If no thread comes up, nobody else would lower the count, so it
    // is taken back below.
    if (Start(szName, &m_iPendingStarts))
        return true;
    m_iPendingStarts.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

bool CManagementPollingThread::WaitForThreads(uint32_t dwTimeoutMs)
{
    TRACE_FRAME("MPT::WFT");
    // The timeout goes from milliseconds to microseconds to ticks, so 200 ms becomes 200000
    // microseconds. The 64-bit cast comes before the multiplication, which could overflow 32 bits.
    const int64_t llDeadline = GetRawTicks() + MicrosecondsToTicks(int64_t(dwTimeoutMs) * 1000);
    while (m_iRunningThreads.load(std::memory_order_acquire) != 0 ||
           m_iPendingStarts.load(std::memory_order_acquire) != 0)
    {
        if (GetRawTicks() - llDeadline > 0)
            return false;
        // The event is set again on each round, because a thread just entering Run resets it and
        // could take away the wake meant for another one. This method does not request the stop
        // itself.
        m_WakeEvent.Set();
        SleepMilliseconds(1);
    }
    return true;
}

int64_t CManagementPollingThread::GetAndResetIdleTicks()
{
    // Reading and clearing in one atomic step keeps ticks that a polling thread adds at the same
    // moment.
    int64_t llTicks = m_llIdleTicks.exchange(0, std::memory_order_relaxed);
    if (m_pSocketLoop)
        llTicks += m_pSocketLoop->TakeWaitTime();
    return llTicks;
}

uint32_t CManagementPollingThread::Run(void* pParameter)
{
    TRACE_FRAME("MPT::Run");
    AddRef();
    m_iRunningThreads.fetch_add(1, std::memory_order_acq_rel);
    // A thread of StartThread is now counted as running instead.
    if (pParameter == &m_iPendingStarts)
        m_iPendingStarts.fetch_sub(1, std::memory_order_acq_rel);
    // Only the first thread turns the flag on; one that starts after a stop
    // request leaves at once instead of cancelling it.
    int iExpected = RUNNING_NOT_STARTED;
    // The exchange succeeds only from the not started state. After a stop request the state stays
    // 2, no scheduler is fetched and the thread leaves; a second thread finds 1 and simply joins
    // in.
    m_iRunningState.compare_exchange_strong(iExpected, RUNNING, std::memory_order_acq_rel);
    auto isRunning = [this] { return m_iRunningState.load(std::memory_order_acquire) == RUNNING; };
    IScheduler* pScheduler = m_pOwner && isRunning() ? m_pOwner->GetMainScheduler() : nullptr;
    if (!pScheduler)
    {
        m_iRunningThreads.fetch_sub(1, std::memory_order_acq_rel);
        Release();
        return 0;
    }
    pScheduler->AddRef();
    // An old wake is cleared before the state is tested again, so a stop requested before the
    // reset is still noticed by the loop condition.
    m_WakeEvent.Reset();
    while (isRunning())
    {
        // A task run by this poll may itself request the stop, hence the second check before going
        // to sleep.
        m_pOwner->PollMainScheduler();
        if (!isRunning())
            break;
        uint32_t dwTimeout = POLLING_CYCLE_MS;
        int64_t llMicroseconds = 0;
        if (pScheduler->GetTimeToNextTask(&llMicroseconds))
            dwTimeout = WaitMillisecondsUntil(llMicroseconds, dwTimeout);
        if (m_pSocketLoop)
        {
            const int iResult = m_pSocketLoop->Wait(dwTimeout);
            // Both results mean that the socket loop did its wait, so the next round can start.
            // Any other result falls through to the event, which keeps a failing loop from
            // spinning without a pause.
            if (iResult == SOCKET_WAIT_DISPATCHED || iResult == SOCKET_WAIT_NO_EVENTS)
                continue;
        }
        // Only the sleep on the event is measured here; time spent in the socket loop is fetched
        // from it by GetAndResetIdleTicks.
        const int64_t llStart = GetRawTicks();
        m_WakeEvent.Wait(dwTimeout);
        const int64_t llSlept = GetRawTicks() - llStart;
        if (llSlept > 0)
            m_llIdleTicks.fetch_add(llSlept, std::memory_order_relaxed);
    }
    pScheduler->Release();
    // The count is lowered before the reference is dropped, since Release may delete the object.
    m_iRunningThreads.fetch_sub(1, std::memory_order_acq_rel);
    Release();
    return 0;
}

CSchedulerPollingThread::~CSchedulerPollingThread()
{
    ReleaseSticky(&m_pScheduler);
    m_WakeEvent.Close();
}

bool CSchedulerPollingThread::Start(const char* szName, IScheduler* pScheduler)
{
    TRACE_FRAME("SPT::Start");
    if (!pScheduler)
        return false;
    // A second start while running succeeds without effect, and a different scheduler passed with
    // it is ignored.
    if (m_bRunning.load(std::memory_order_acquire))
        return true;
    if (pScheduler != m_pScheduler)
        AssignSticky(&m_pScheduler, pScheduler);
    m_WakeEvent.Reset();
    // The flag must be up before the thread exists, or Run could find it false and leave at once.
    m_bRunning.store(true, std::memory_order_release);
    if (!CSimpleThread::Start(szName, nullptr))
    {
        m_bRunning.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

uint32_t CSchedulerPollingThread::Run(void*)
{
    TRACE_FRAME("SPT::Run");
    AddRef();
    // The wait has no timeout, so a stop is noticed only because RequestStop also sets the wake
    // event.
    while (m_bRunning.load(std::memory_order_acquire))
        m_pScheduler->Wait(&m_WakeEvent, WAIT_INFINITE);
    Release();
    return 0;
}

bool CSchedulerPollingThread::WaitForThread(uint32_t dwTimeoutMs)
{
    TRACE_FRAME("SPT::WFT");
    SKernelThread* pThread = GetThreadHandle();
    // Without a thread handle there is nothing to wait for, which counts as finished.
    return !pThread || WaitForKernelThread(pThread, dwTimeoutMs) == WAIT_RESULT_SIGNALLED;
}

void CSchedulerPollingThread::RequestStop()
{
    m_bRunning.store(false, std::memory_order_release);
    m_WakeEvent.Set();
}

CSendingContextThread::CSendingContextThread()
{
    m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    // This reference is held until the destructor, so the scheduler exists before the thread
    // starts and outlasts its Run.
    m_pScheduler->AddRef();
}

CSendingContextThread::~CSendingContextThread()
{
    ReleaseSticky(&m_pScheduler);
    m_WakeEvent.Close();
}

// There is one scheduler, so the index is 0 for each caller. The pointer comes without an added
// reference and is good only as long as this object lives.
IScheduler* CSendingContextThread::GetSendingScheduler(int* piIndex)
{
    if (piIndex)
        *piIndex = 0;
    return m_pScheduler;
}

uint32_t CSendingContextThread::Run(void*)
{
    TRACE_FRAME("SCT::Run");
    AddRef();
    // Run does not raise the flag itself, so it must be true before the thread gets here.
    while (m_bRunning.load(std::memory_order_acquire))
        m_pScheduler->Wait(&m_WakeEvent, WAIT_INFINITE);
    Release();
    return 0;
}

bool CSendingContextThread::WaitForThread(uint32_t dwTimeoutMs)
{
    TRACE_FRAME("SCT::WFT");
    SKernelThread* pThread = GetThreadHandle();
    return !pThread || WaitForKernelThread(pThread, dwTimeoutMs) == WAIT_RESULT_SIGNALLED;
}

void CSendingContextThread::RequestStop()
{
    // With the opposite order, a woken thread could still read true and enter its endless wait
    // again.
    m_bRunning.store(false, std::memory_order_release);
    m_WakeEvent.Set();
}
