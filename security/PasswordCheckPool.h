#pragma once
// A few threads of their own for the slow password hashes, so that a link's
// polling thread never spends a tenth of a second (and 32 MiB) on one: the
// polling thread hands the check over and goes back to its other links; the
// check answers its link itself when it is done.
//
// At most "in flight" checks run at once (one thread each; threads are
// started as they are first needed). Checks beyond that wait in a bounded
// queue, first come first served, holding no thread; past the queue a check
// is refused at once and the caller answers "busy". Both bounds can change
// while the pool runs. Thread-safe.

#include "foundation/SimpleThread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// The largest number of checks run at once, whatever the settings say.
constexpr int32_t PASSWORD_CHECK_THREADS_LIMIT = 64;

// One check handed to the pool. Exactly one of the two is called, once.
class IPasswordCheck
{
public:
    virtual ~IPasswordCheck() = default;
    // On one of the pool's threads: the hash and the answer to the link.
    virtual void Run() = 0;
    // The pool stopped before the check ran: let go of the link without
    // answering (it is closing anyway).
    virtual void Drop() = 0;
};

class CPasswordCheckPool
{
public:
    CPasswordCheckPool(int32_t iMaxInFlight, int32_t iMaxWaiting);
    // Stops the pool (see Stop).
    ~CPasswordCheckPool();
    CPasswordCheckPool(const CPasswordCheckPool&) = delete;
    CPasswordCheckPool& operator=(const CPasswordCheckPool&) = delete;

    // Values below 1 (in flight) or below 0 (waiting) keep the current ones;
    // more than PASSWORD_CHECK_THREADS_LIMIT in flight is taken as the limit.
    void SetLimits(int32_t iMaxInFlight, int32_t iMaxWaiting);

    // Takes the check (pCheck becomes null) and runs it as soon as a place is
    // free. False, with pCheck left to the caller, when the queue is full,
    // the pool has stopped, or no thread could be started for it.
    bool Submit(std::unique_ptr<IPasswordCheck>& pCheck);

    // Lets the running checks end, drops the waiting ones and waits for the
    // threads. Later submits are refused.
    void Stop();

    int32_t GetRunningCount() const;
    int32_t GetWaitingCount() const;
    int32_t GetThreadCount() const;
    // The most checks that ran at once since the pool was made.
    int32_t GetLargestRunningCount() const;
    // Waits until no check runs or waits, at most the given milliseconds.
    bool WaitUntilIdle(uint32_t dwTimeoutMs) const;

private:
    class CWorker;
    void RunWorker();
    // Threads for the checks that could run now, up to the bound.
    void StartWorkersLocked();

    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_WorkReady;
    mutable std::condition_variable m_Idle;
    std::deque<std::unique_ptr<IPasswordCheck>> m_Waiting;
    std::vector<std::unique_ptr<CWorker>> m_Workers;
    int32_t m_iMaxInFlight;
    int32_t m_iMaxWaiting;
    int32_t m_iRunning = 0;
    int32_t m_iLargestRunning = 0;
    bool m_bStopping = false;
};
