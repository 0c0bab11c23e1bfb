// The threads that run the slow password hashes off the polling threads.

#include "security/PasswordCheckPool.h"

#include "foundation/TraceFrame.h"
#include "platform/KernelObjects.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

namespace
{
// At least 1, since with 0 no queued check could ever start. A setting of 0 becomes 1 and 100
// becomes 64.
int32_t ClampInFlight(int32_t iValue)
{
    return std::clamp(iValue, 1, PASSWORD_CHECK_THREADS_LIMIT);
}
} // namespace

// One pool thread. It holds a plain pointer to the pool, which stays valid because the pool's
// destructor calls Stop, and Stop waits for the threads.
class CPasswordCheckPool::CWorker final : public CSimpleThread
{
public:
    explicit CWorker(CPasswordCheckPool* pPool) : m_pPool(pPool) {}
    uint32_t Run(void*) override
    {
        // A busy machine serves the links first; a login waits a little.
        LowerCurrentThreadPriority();
        m_pPool->RunWorker();
        // The hash leaves libcrypto's per-thread state behind; freed here it
        // is gone before a waiting Stop returns, not while the thread ends.
        OPENSSL_thread_stop();
        return 0;
    }

private:
    CPasswordCheckPool* m_pPool;
};

CPasswordCheckPool::CPasswordCheckPool(int32_t iMaxInFlight, int32_t iMaxWaiting)
    : m_iMaxInFlight(ClampInFlight(iMaxInFlight)), m_iMaxWaiting(std::max(iMaxWaiting, 0))
{
}

CPasswordCheckPool::~CPasswordCheckPool()
{
    Stop();
}

void CPasswordCheckPool::SetLimits(int32_t iMaxInFlight, int32_t iMaxWaiting)
{
    TRACE_FRAME("PCP::SL");
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Lowering the bound ends no thread and interrupts no check; surplus threads simply sleep in
    // RunWorker until fewer checks run than the new bound allows.
    if (iMaxInFlight >= 1)
        m_iMaxInFlight = ClampInFlight(iMaxInFlight);
    if (iMaxWaiting >= 0)
        m_iMaxWaiting = iMaxWaiting;
    // A higher bound lets waiting checks start now.
    m_WorkReady.notify_all();
    if (!m_bStopping)
        StartWorkersLocked();
}

// The caller must hold m_Mutex. Threads stay until Stop, so their number only grows up to then.
void CPasswordCheckPool::StartWorkersLocked()
{
    TRACE_FRAME("PCP::SWL");
    // One thread for each check running or waiting, up to the bound: with a bound of 4, one
    // running and two waiting, 3 are wanted.
    const int32_t iWanted = std::min(m_iMaxInFlight, m_iRunning + static_cast<int32_t>(m_Waiting.size()));
    while (static_cast<int32_t>(m_Workers.size()) < iWanted)
    {
        auto pWorker = std::make_unique<CWorker>(this);
        if (!pWorker->Start("password checks", nullptr))
            return;
        m_Workers.push_back(std::move(pWorker));
    }
}

bool CPasswordCheckPool::Submit(std::unique_ptr<IPasswordCheck>& pCheck)
{
    TRACE_FRAME("PCP::S");
    if (!pCheck)
        return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bStopping)
        return false;
    // A place to run, else one in the queue.
    if (m_iRunning + static_cast<int32_t>(m_Waiting.size()) >= m_iMaxInFlight + m_iMaxWaiting)
        return false;
    m_Waiting.push_back(std::move(pCheck));
    m_WorkReady.notify_one();
    StartWorkersLocked();
    // Without a new thread a running one takes the check later; with no
    // thread at all it is refused.
    if (!m_Workers.empty())
        return true;
    // The mutex has been held since the push and there is no worker, so the last element is still
    // this check and can be handed back.
    pCheck = std::move(m_Waiting.back());
    m_Waiting.pop_back();
    return false;
}

void CPasswordCheckPool::RunWorker()
{
    TRACE_FRAME("PCP::RW");
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (true)
    {
        // The condition is tested again after each wake-up, as another worker may have taken the
        // check or the bound may have dropped. Stopping wins over waiting work.
        while (!m_bStopping && (m_Waiting.empty() || m_iRunning >= m_iMaxInFlight))
            m_WorkReady.wait(lock);
        if (m_bStopping)
            return;
        std::unique_ptr<IPasswordCheck> pCheck = std::move(m_Waiting.front());
        m_Waiting.pop_front();
        ++m_iRunning;
        m_iLargestRunning = std::max(m_iLargestRunning, m_iRunning);
        // The check runs and is destroyed without the mutex, so other workers and Submit are not
        // held up by a slow hash. It still counts as running until it is destroyed, so an idle
        // pool holds no check objects.
        lock.unlock();
        pCheck->Run();
        pCheck.reset();
        lock.lock();
        // No wake-up is needed for the freed place, because this thread goes round and looks at
        // the queue itself.
        --m_iRunning;
        if (m_iRunning == 0 && m_Waiting.empty())
            m_Idle.notify_all();
    }
}

// Must not be called from a check, as its thread would then wait for itself. A later call finds
// both lists empty and waits for nothing.
void CPasswordCheckPool::Stop()
{
    TRACE_FRAME("PCP::St");
    std::deque<std::unique_ptr<IPasswordCheck>> dropped;
    std::vector<std::unique_ptr<CWorker>> workers;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bStopping = true;
        // Both lists are taken out under the mutex, so Drop and the waiting below run without it
        // and the workers can lock it to finish.
        dropped.swap(m_Waiting);
        workers.swap(m_Workers);
        m_WorkReady.notify_all();
    }
    for (std::unique_ptr<IPasswordCheck>& pCheck : dropped)
        pCheck->Drop();
    dropped.clear();
    // The worker objects outlive their threads.
    for (std::unique_ptr<CWorker>& pWorker : workers)
    {
        if (SKernelThread* pThread = pWorker->GetThreadHandle())
            WaitForKernelThread(pThread, WAIT_INFINITE);
    }
    // If no check was running, no worker announces the emptied queue, so those in WaitUntilIdle
    // are woken here.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Idle.notify_all();
}

int32_t CPasswordCheckPool::GetRunningCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_iRunning;
}

int32_t CPasswordCheckPool::GetWaitingCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<int32_t>(m_Waiting.size());
}

int32_t CPasswordCheckPool::GetThreadCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<int32_t>(m_Workers.size());
}

int32_t CPasswordCheckPool::GetLargestRunningCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_iLargestRunning;
}

bool CPasswordCheckPool::WaitUntilIdle(uint32_t dwTimeoutMs) const
{
    TRACE_FRAME("PCP::WUI");
    std::unique_lock<std::mutex> lock(m_Mutex);
    // True when the pool is idle, false when the time ran out first; a timeout of 0 only asks for
    // the present state.
    return m_Idle.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                           [this] { return m_iRunning == 0 && m_Waiting.empty(); });
}
