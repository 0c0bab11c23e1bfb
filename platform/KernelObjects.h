#pragma once
// Kernel objects the runtime is written against: thread ids, a recursive mutex
// that knows its owner, a manual-reset event, and detached threads whose exit
// code can be read once they end. Timeouts are milliseconds; WAIT_INFINITE
// waits without limit. Every wait measures time on the monotonic clock, so a
// change of the wall clock neither shortens nor stretches it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr uint32_t WAIT_INFINITE = 0xFFFFFFFFu;

// Results of the waits.
constexpr uint32_t WAIT_RESULT_SIGNALLED = 0;
constexpr uint32_t WAIT_RESULT_TIMEOUT = 258;

// The owner of a free mutex, the waiter of an idle event.
constexpr uint32_t NO_THREAD_ID = 0xFFFFFFFFu;

// The calling thread's kernel id, cached per thread (0 until first asked).
inline thread_local uint32_t t_dwCurrentThreadID = 0;
uint32_t FetchCurrentThreadID() noexcept;

// The kernel's id of the calling thread; never 0 and never NO_THREAD_ID.
inline uint32_t GetCurrentThreadID() noexcept
{
    uint32_t dwThreadID = t_dwCurrentThreadID;
    if (__builtin_expect(dwThreadID == 0, 0))
        dwThreadID = FetchCurrentThreadID();
    return dwThreadID;
}

// Recursive mutex. The owner may take it again; each Wait that succeeded is
// matched by one Release. Only the owner can release it. Taking a free mutex
// is one compare-and-swap; threads that find it held spin briefly and then
// sleep in the kernel.
class CKernelMutex
{
public:
    CKernelMutex() noexcept = default;
    CKernelMutex(const CKernelMutex&) = delete;
    CKernelMutex& operator=(const CKernelMutex&) = delete;

    // WAIT_RESULT_SIGNALLED when the caller now holds the mutex,
    // WAIT_RESULT_TIMEOUT when it did not get it in time. A timeout of 0 only
    // tries.
    uint32_t Wait(uint32_t dwTimeoutMs) noexcept
    {
        const uint32_t dwSelf = GetCurrentThreadID();
        // Only this thread can have stored its own id here.
        if (m_dwOwner.load(std::memory_order_relaxed) == dwSelf)
        {
            ++m_uiRecursion;
            return WAIT_RESULT_SIGNALLED;
        }
        uint32_t uiExpected = 0;
        if (!m_uiState.compare_exchange_strong(uiExpected, 1, std::memory_order_acquire, std::memory_order_relaxed) &&
            !WaitContended(dwTimeoutMs))
            return WAIT_RESULT_TIMEOUT;
        m_dwOwner.store(dwSelf, std::memory_order_relaxed);
        m_uiRecursion = 1;
        return WAIT_RESULT_SIGNALLED;
    }

    // Gives up one level; false (and nothing changes) when the caller is not
    // the owner.
    bool Release() noexcept
    {
        if (m_dwOwner.load(std::memory_order_relaxed) != GetCurrentThreadID())
            return false;
        if (--m_uiRecursion > 0)
            return true;
        m_dwOwner.store(NO_THREAD_ID, std::memory_order_relaxed);
        if (m_uiState.exchange(0, std::memory_order_release) == 2)
            WakeOneWaiter();
        return true;
    }

    // The owner's id, NO_THREAD_ID when free; exact only for the caller's own id.
    uint32_t GetOwner() const noexcept { return m_dwOwner.load(std::memory_order_relaxed); }

private:
    bool WaitContended(uint32_t dwTimeoutMs) noexcept;
    void WakeOneWaiter() noexcept;

    std::atomic<uint32_t> m_uiState{0};   // 0 free, 1 held, 2 held and maybe sleepers
    std::atomic<uint32_t> m_dwOwner{NO_THREAD_ID};
    uint32_t m_uiRecursion = 0;           // touched by the owner only
};

// Manual-reset event, created not signalled. A Set releases every thread
// waiting at that moment, even when a Reset follows at once, and every later
// waiter until the next Reset.
class CKernelEvent
{
public:
    CKernelEvent() noexcept = default;
    CKernelEvent(const CKernelEvent&) = delete;
    CKernelEvent& operator=(const CKernelEvent&) = delete;

    bool Set() noexcept;
    bool Reset() noexcept;
    // WAIT_RESULT_SIGNALLED or WAIT_RESULT_TIMEOUT; a timeout of 0 only looks.
    uint32_t Wait(uint32_t dwTimeoutMs) noexcept;
    // The same with a timeout in microseconds, for waits shorter than a
    // millisecond or not a whole number of them.
    uint32_t WaitMicroseconds(uint64_t ullTimeoutMicroseconds) noexcept;

    bool IsSet() const noexcept { return m_bSignalled.load(std::memory_order_acquire); }
    // Threads asleep in Wait now (for tests that must know a waiter is there).
    uint32_t GetWaiterCount() noexcept;

private:
    // Null: no limit.
    uint32_t WaitFor(const std::chrono::microseconds* pTimeout) noexcept;

    std::atomic<bool> m_bSignalled{false};
    // Threads between registering in Wait and leaving it. Set looks at it
    // after setting the flag, and a waiter at the flag after registering, so
    // one of the two always sees the other; a Set without waiters makes no
    // system call.
    std::atomic<uint32_t> m_uiWaiters{0};
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    uint64_t m_ullGeneration = 0;  // counts Sets that found waiters; under m_Mutex
};

// A started thread: its id and, once it ended, its exit code. Shared by the
// handle and the running thread; the last of the two frees it.
struct SKernelThread;

using PFN_KERNEL_THREAD_ROUTINE = uint32_t (*)(void* pArgument);

// Starts a detached thread that runs pfnRoutine(pArgument) and keeps its
// result as the exit code. The stack request is honoured as the committed
// size of the system the server was written for: the thread gets at least the
// usual reservation of 1 MiB, more when the request is larger. The new
// thread's id is written to *pdwThreadID (when given) by the thread itself
// before the call returns. On failure: null, *piError = the system error.
SKernelThread* CreateKernelThread(size_t stStackSize, PFN_KERNEL_THREAD_ROUTINE pfnRoutine, void* pArgument,
                                  uint32_t* pdwThreadID, int* piError) noexcept;
// Drops the handle; the thread runs on.
void CloseKernelThread(SKernelThread* pThread) noexcept;
// WAIT_RESULT_SIGNALLED once the thread's routine has returned.
uint32_t WaitForKernelThread(SKernelThread* pThread, uint32_t dwTimeoutMs) noexcept;
// False while the thread runs; its exit code once it ended.
bool GetKernelThreadExitCode(SKernelThread* pThread, uint32_t* pdwExitCode) noexcept;
uint32_t GetKernelThreadID(SKernelThread* pThread) noexcept;

// Gives the calling thread a name the system shows (cut to what fits).
void SetCurrentThreadName(const char* szName) noexcept;

// Lets the calling thread's timed waits end as close to their time as the
// system can: by default they may end up to 50 us late, which is most of a
// short timer on a fast link.
void UseExactTimeoutsOnCurrentThread() noexcept;

// Lets the calling thread give way to the others of the process when the
// processors are all busy (a nice value of 10): for long work that nobody
// waits on closely.
void LowerCurrentThreadPriority() noexcept;

// Test hook: while iError is not 0, CreateKernelThread fails with it.
void SetKernelThreadCreationFault(int iError) noexcept;
