#pragma once
// The one recursive mutex of the program, its scoped guard, and the
// manual-reset event that threads sleep on until work arrives.
//
// The mutex keeps its owner and its recursion count itself, so that a relock
// by the owner can be reported with the owner's call chain, and an unlock by
// another thread or the destruction of a held mutex can be reported as fatal
// program errors. Timeouts are milliseconds; WAIT_INFINITE (-1) waits without
// limit.

#include "platform/KernelObjects.h"

#include <atomic>
#include <cstdint>

struct STraceFrame;

class CMutualExclusion
{
public:
    CMutualExclusion() noexcept = default;
    ~CMutualExclusion();
    CMutualExclusion(const CMutualExclusion&) = delete;
    CMutualExclusion& operator=(const CMutualExclusion&) = delete;

    // True when the caller now holds one more level of the mutex. The owner may
    // lock again; that is allowed, and reported at level 3 with its call chain.
    // A free mutex is taken inline, without a trace frame: nothing can hang or
    // be reported there. Everything else (a relock, a wait) goes the long way,
    // which opens the frame a crash report or a relock report shows.
    bool Lock(uint32_t dwTimeoutMs = WAIT_INFINITE)
    {
        const uint32_t dwSelf = GetCurrentThreadID();
        if (__builtin_expect(m_dwLockingThreadID.load(std::memory_order_relaxed) != dwSelf, 1) &&
            __builtin_expect(m_hMutex.Wait(0) == WAIT_RESULT_SIGNALLED, 1))
        {
            TakeLevel(dwSelf);
            return true;
        }
        return LockWaiting(dwTimeoutMs);
    }
    // Gives up one level. Refused, and reported, when the caller is not the owner.
    bool Unlock()
    {
        if (__builtin_expect(m_dwLockingThreadID.load(std::memory_order_relaxed) != GetCurrentThreadID(), 0))
            return RefuseUnlock();
        const int32_t iCount = m_iLockCount.load(std::memory_order_relaxed) - 1;
        m_iLockCount.store(iCount, std::memory_order_relaxed);
        if (iCount == 0)
            m_dwLockingThreadID.store(NO_THREAD_ID, std::memory_order_relaxed);
        return m_hMutex.Release();
    }

    // Read without synchronisation: exact only for the calling thread's own hold.
    bool IsLocked() const noexcept { return m_iLockCount.load(std::memory_order_relaxed) > 0; }
    bool IsLockedByCurrentThread() const noexcept
    {
        return m_dwLockingThreadID.load(std::memory_order_relaxed) == GetCurrentThreadID();
    }
    int GetLockCount() const noexcept { return m_iLockCount.load(std::memory_order_relaxed); }
    uint32_t GetLockingThreadID() const noexcept { return m_dwLockingThreadID.load(std::memory_order_relaxed); }

private:
    // The mutex is the caller's now.
    void TakeLevel(uint32_t dwSelf) noexcept
    {
        m_iLockCount.store(m_iLockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        m_dwLockingThreadID.store(dwSelf, std::memory_order_relaxed);
    }
    bool LockWaiting(uint32_t dwTimeoutMs);
    bool RefuseUnlock();
    void ReportRelock(STraceFrame* pFrame);

    CKernelMutex m_hMutex;
    // Written only by the owner while it holds the mutex; read by anyone.
    std::atomic<int32_t> m_iLockCount{0};
    std::atomic<uint32_t> m_dwLockingThreadID{NO_THREAD_ID};
};

// Scoped guard: holds one level of a mutex from a successful construction or
// TryAgain until Unlock or destruction. Unlock followed by TryAgain lets code
// call out without holding its lock and take it back afterwards.
class CMutualExclusionLock
{
public:
    explicit CMutualExclusionLock(CMutualExclusion* pMutex, uint32_t dwTimeoutMs = WAIT_INFINITE)
        : m_pMutex(pMutex), m_bLocked(pMutex->Lock(dwTimeoutMs))
    {
    }
    explicit CMutualExclusionLock(CMutualExclusion& mutex, uint32_t dwTimeoutMs = WAIT_INFINITE)
        : CMutualExclusionLock(&mutex, dwTimeoutMs)
    {
    }
    ~CMutualExclusionLock() { Unlock(); }
    CMutualExclusionLock(const CMutualExclusionLock&) = delete;
    CMutualExclusionLock& operator=(const CMutualExclusionLock&) = delete;

    bool IsLocked() const noexcept { return m_bLocked; }

    // True at once when the guard holds the mutex; otherwise locks again.
    bool TryAgain(uint32_t dwTimeoutMs = WAIT_INFINITE)
    {
        if (!m_bLocked)
            m_bLocked = m_pMutex->Lock(dwTimeoutMs);
        return m_bLocked;
    }

    void Unlock()
    {
        if (m_bLocked)
        {
            m_pMutex->Unlock();
            m_bLocked = false;
        }
    }

private:
    CMutualExclusion* m_pMutex;
    bool m_bLocked;
};

// Manual-reset event, created not signalled. A Set releases every present and
// future waiter until the next Reset.
class CWaitableEvent
{
public:
    CWaitableEvent() noexcept = default;
    CWaitableEvent(const CWaitableEvent&) = delete;
    CWaitableEvent& operator=(const CWaitableEvent&) = delete;

    // True only when the event was signalled within the timeout. The waiting
    // thread's id stays recorded when the wait times out.
    bool Wait(uint32_t dwTimeoutMs);
    // The same with a timeout in microseconds.
    bool WaitMicroseconds(uint64_t ullTimeoutMicroseconds);
    bool Set();
    bool Reset();
    // The owner calls it from its own destructor; later calls fail.
    void Close() noexcept { m_bClosed.store(true, std::memory_order_release); }

    bool IsSignalled() const noexcept { return m_iSignalled.load(std::memory_order_acquire) != 0; }
    uint32_t GetWaitingThreadID() const noexcept { return m_dwWaitingThreadID.load(std::memory_order_relaxed); }
    // Threads asleep in Wait now (tests use it to know a waiter is there).
    uint32_t GetSleeperCount() noexcept { return m_hEvent.GetWaiterCount(); }

private:
    CKernelEvent m_hEvent;
    std::atomic<int32_t> m_iSignalled{0};
    std::atomic<uint32_t> m_dwWaitingThreadID{NO_THREAD_ID};
    std::atomic<bool> m_bClosed{false};
};
