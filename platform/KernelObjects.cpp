#include "platform/KernelObjects.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

uint32_t FetchCurrentThreadID() noexcept
{
    t_dwCurrentThreadID = static_cast<uint32_t>(gettid());
    return t_dwCurrentThreadID;
}

// ---------------------------------------------------------------------------
// Mutex

namespace
{
// Sleeps while *pWord == uiExpected, until woken or until the absolute
// monotonic deadline (null: no limit). False only on timeout.
bool FutexWait(std::atomic<uint32_t>* pWord, uint32_t uiExpected, const timespec* pDeadline) noexcept
{
    long lResult = syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                           uiExpected, pDeadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(lResult == -1 && errno == ETIMEDOUT);
}

void FutexWakeOne(std::atomic<uint32_t>* pWord) noexcept
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

timespec MonotonicDeadline(uint32_t dwTimeoutMs) noexcept
{
    timespec tsNow;
    clock_gettime(CLOCK_MONOTONIC, &tsNow);
    timespec tsDeadline;
    tsDeadline.tv_sec = tsNow.tv_sec + dwTimeoutMs / 1000;
    tsDeadline.tv_nsec = tsNow.tv_nsec + static_cast<long>(dwTimeoutMs % 1000) * 1000000L;
    if (tsDeadline.tv_nsec >= 1000000000L)
    {
        tsDeadline.tv_sec += 1;
        tsDeadline.tv_nsec -= 1000000000L;
    }
    return tsDeadline;
}

inline void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}

bool CKernelMutex::WaitContended(uint32_t dwTimeoutMs) noexcept
{
    if (dwTimeoutMs == 0)
        return false;
    // Holders keep the mutex for a few hundred cycles at most; a short spin
    // saves the two system calls of a sleep and a wake.
    for (int i = 0; i < 128; ++i)
    {
        CpuRelax();
        if (m_uiState.load(std::memory_order_relaxed) == 0)
        {
            uint32_t uiExpected = 0;
            if (m_uiState.compare_exchange_weak(uiExpected, 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
    }
    timespec tsDeadline{};
    const bool bInfinite = dwTimeoutMs == WAIT_INFINITE;
    if (!bInfinite)
        tsDeadline = MonotonicDeadline(dwTimeoutMs);
    // State 2 tells the holder to wake a sleeper when it lets go.
    uint32_t uiState = m_uiState.exchange(2, std::memory_order_acquire);
    while (uiState != 0)
    {
        if (!FutexWait(&m_uiState, 2, bInfinite ? nullptr : &tsDeadline))
            return m_uiState.exchange(2, std::memory_order_acquire) == 0;
        uiState = m_uiState.exchange(2, std::memory_order_acquire);
    }
    return true;
}

void CKernelMutex::WakeOneWaiter() noexcept
{
    FutexWakeOne(&m_uiState);
}

// ---------------------------------------------------------------------------
// Event

namespace
{
// Waits that would sleep first watch the flag this many rounds: a producer
// usually sets it within microseconds, and then neither side makes a system
// call.
constexpr int EVENT_SPIN_ROUNDS = 400;
}

bool CKernelEvent::Set() noexcept
{
    // Already set: the Set that set it released the waiters. The exchange
    // still orders this caller's writes before a waiter that sees the flag.
    if (m_bSignalled.exchange(true, std::memory_order_seq_cst))
        return true;
    if (m_uiWaiters.load(std::memory_order_seq_cst) == 0)
        return true;
    std::lock_guard lock(m_Mutex);
    ++m_ullGeneration;
    m_Condition.notify_all();
    return true;
}

bool CKernelEvent::Reset() noexcept
{
    m_bSignalled.store(false, std::memory_order_release);
    return true;
}

uint32_t CKernelEvent::Wait(uint32_t dwTimeoutMs) noexcept
{
    if (dwTimeoutMs == WAIT_INFINITE)
        return WaitFor(nullptr);
    const std::chrono::microseconds timeout(static_cast<int64_t>(dwTimeoutMs) * 1000);
    return WaitFor(&timeout);
}

uint32_t CKernelEvent::WaitMicroseconds(uint64_t ullTimeoutMicroseconds) noexcept
{
    // Beyond any real wait; keeps the deadline arithmetic from overflowing.
    constexpr uint64_t ullLongest = uint64_t{1} << 52;
    const std::chrono::microseconds timeout(static_cast<int64_t>(std::min(ullTimeoutMicroseconds, ullLongest)));
    return WaitFor(&timeout);
}

uint32_t CKernelEvent::WaitFor(const std::chrono::microseconds* pTimeout) noexcept
{
    if (m_bSignalled.load(std::memory_order_acquire))
        return WAIT_RESULT_SIGNALLED;
    if (pTimeout && pTimeout->count() == 0)
        return WAIT_RESULT_TIMEOUT;
    for (int i = 0; i < EVENT_SPIN_ROUNDS; ++i)
    {
        CpuRelax();
        if (m_bSignalled.load(std::memory_order_acquire))
            return WAIT_RESULT_SIGNALLED;
    }
    std::unique_lock lock(m_Mutex);
    const uint64_t ullGeneration = m_ullGeneration;
    m_uiWaiters.fetch_add(1, std::memory_order_seq_cst);
    // Released by the flag, or by a Set that came while this thread waited
    // even if a Reset has cleared the flag again since.
    auto released = [&] { return m_bSignalled.load(std::memory_order_seq_cst) || m_ullGeneration != ullGeneration; };
    bool bReleased = true;
    if (!pTimeout)
        m_Condition.wait(lock, released);
    else
        bReleased = m_Condition.wait_for(lock, *pTimeout, released);
    m_uiWaiters.fetch_sub(1, std::memory_order_relaxed);
    return bReleased ? WAIT_RESULT_SIGNALLED : WAIT_RESULT_TIMEOUT;
}

uint32_t CKernelEvent::GetWaiterCount() noexcept
{
    std::lock_guard lock(m_Mutex);
    return m_uiWaiters.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Threads

struct SKernelThread
{
    std::atomic<int> m_iReferences{2};  // the handle and the running thread
    PFN_KERNEL_THREAD_ROUTINE m_pfnRoutine = nullptr;
    void* m_pArgument = nullptr;
    uint32_t* m_pdwThreadIDOut = nullptr;

    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    uint32_t m_dwThreadID = 0;
    bool m_bStarted = false;
    bool m_bEnded = false;
    uint32_t m_dwExitCode = 0;
};

namespace
{
std::atomic<int> g_iThreadCreationFault{0};

constexpr size_t USUAL_STACK_RESERVATION = 1024 * 1024;

void ReleaseKernelThread(SKernelThread* pThread) noexcept
{
    if (pThread->m_iReferences.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete pThread;
}

void* KernelThreadStart(void* pArgument)
{
    auto* pThread = static_cast<SKernelThread*>(pArgument);
    {
        std::lock_guard lock(pThread->m_Mutex);
        pThread->m_dwThreadID = GetCurrentThreadID();
        if (pThread->m_pdwThreadIDOut)
            *pThread->m_pdwThreadIDOut = pThread->m_dwThreadID;
        pThread->m_pdwThreadIDOut = nullptr;
        pThread->m_bStarted = true;
    }
    pThread->m_Condition.notify_all();
    const uint32_t dwExitCode = pThread->m_pfnRoutine(pThread->m_pArgument);
    {
        std::lock_guard lock(pThread->m_Mutex);
        pThread->m_dwExitCode = dwExitCode;
        pThread->m_bEnded = true;
    }
    pThread->m_Condition.notify_all();
    ReleaseKernelThread(pThread);
    return nullptr;
}
}

SKernelThread* CreateKernelThread(size_t stStackSize, PFN_KERNEL_THREAD_ROUTINE pfnRoutine, void* pArgument,
                                  uint32_t* pdwThreadID, int* piError) noexcept
{
    if (int iFault = g_iThreadCreationFault.load(std::memory_order_relaxed))
    {
        if (piError)
            *piError = iFault;
        return nullptr;
    }
    auto* pThread = new (std::nothrow) SKernelThread;
    if (!pThread)
    {
        if (piError)
            *piError = ENOMEM;
        return nullptr;
    }
    pThread->m_pfnRoutine = pfnRoutine;
    pThread->m_pArgument = pArgument;
    pThread->m_pdwThreadIDOut = pdwThreadID;

    const long lPage = sysconf(_SC_PAGESIZE);
    size_t stSize = std::max(stStackSize, USUAL_STACK_RESERVATION);
    stSize = (stSize + lPage - 1) / lPage * lPage;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int iError = pthread_attr_setstacksize(&attr, stSize);
    pthread_t thread;
    if (iError == 0)
        iError = pthread_create(&thread, &attr, KernelThreadStart, pThread);
    pthread_attr_destroy(&attr);
    if (iError != 0)
    {
        delete pThread;
        if (piError)
            *piError = iError;
        return nullptr;
    }
    // The id is known only once the thread runs; it reports it first thing.
    std::unique_lock lock(pThread->m_Mutex);
    pThread->m_Condition.wait(lock, [&] { return pThread->m_bStarted; });
    return pThread;
}

void CloseKernelThread(SKernelThread* pThread) noexcept
{
    if (pThread)
        ReleaseKernelThread(pThread);
}

uint32_t WaitForKernelThread(SKernelThread* pThread, uint32_t dwTimeoutMs) noexcept
{
    std::unique_lock lock(pThread->m_Mutex);
    auto ended = [&] { return pThread->m_bEnded; };
    if (dwTimeoutMs == WAIT_INFINITE)
    {
        pThread->m_Condition.wait(lock, ended);
        return WAIT_RESULT_SIGNALLED;
    }
    return pThread->m_Condition.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), ended) ? WAIT_RESULT_SIGNALLED
                                                                                               : WAIT_RESULT_TIMEOUT;
}

bool GetKernelThreadExitCode(SKernelThread* pThread, uint32_t* pdwExitCode) noexcept
{
    std::lock_guard lock(pThread->m_Mutex);
    if (!pThread->m_bEnded)
        return false;
    *pdwExitCode = pThread->m_dwExitCode;
    return true;
}

uint32_t GetKernelThreadID(SKernelThread* pThread) noexcept
{
    std::lock_guard lock(pThread->m_Mutex);
    return pThread->m_dwThreadID;
}

void SetCurrentThreadName(const char* szName) noexcept
{
    char szShort[16];
    std::strncpy(szShort, szName ? szName : "", sizeof(szShort) - 1);
    szShort[sizeof(szShort) - 1] = '\0';
    pthread_setname_np(pthread_self(), szShort);
}

void UseExactTimeoutsOnCurrentThread() noexcept
{
    // One nanosecond of slack: the timer fires when due, not when the
    // kernel would rather batch it with others.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void LowerCurrentThreadPriority() noexcept
{
    // Linux keeps a nice value per thread: the thread's own id is its target.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

void SetKernelThreadCreationFault(int iError) noexcept
{
    g_iThreadCreationFault.store(iError, std::memory_order_relaxed);
}
