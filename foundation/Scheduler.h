#pragma once
// Schedulers: all timed work of the program is a named task placed on an
// IScheduler with a delay in microseconds. A task is an IScheduledTask object,
// a plain execute function with an optional abort function, or both, with an
// untyped parameter and a 32-bit value handed back on every call. A task may
// ask to be re-armed with its original delay; a task that will not run (removed,
// or its scheduler torn down) is told so through its abort operation.
//
// CScheduler keeps the tasks in a binary min-heap on their due time under one
// mutex and runs due tasks with that mutex released, so a task may schedule or
// remove tasks of its own scheduler.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"

#include <cstdint>
#include <memory>

class IScheduler;

// Plain task forms. Setting *pbRearm asks for the task to run again one delay
// after this run.
using PFN_SCHEDULED_TASK = void (*)(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
using PFN_SCHEDULED_TASK_ABORT = void (*)(IScheduler* pScheduler, void* pParameter, int32_t iValue);

class IScheduledTask
{
public:
    virtual void Execute(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm) = 0;
    // The task will not run.
    virtual void OnAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue) = 0;

protected:
    ~IScheduledTask() = default;
};

// Binds a task to member functions of a T object (the abort member may be
// null). Counts no reference on the object: its owner removes the task first.
template <typename T>
class CScheduledTaskMethod final : public IScheduledTask
{
public:
    using PFN_EXECUTE = void (T::*)(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    using PFN_ABORT = void (T::*)(IScheduler* pScheduler, void* pParameter, int32_t iValue);

    CScheduledTaskMethod() noexcept = default;
    CScheduledTaskMethod(T* pObject, PFN_EXECUTE pfnExecute, PFN_ABORT pfnAbort = nullptr) noexcept
        : m_pObject(pObject), m_pfnExecute(pfnExecute), m_pfnAbort(pfnAbort)
    {
    }

    void Bind(T* pObject, PFN_EXECUTE pfnExecute, PFN_ABORT pfnAbort = nullptr) noexcept
    {
        m_pObject = pObject;
        m_pfnExecute = pfnExecute;
        m_pfnAbort = pfnAbort;
    }

    void Execute(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm) override
    {
        (m_pObject->*m_pfnExecute)(pScheduler, pParameter, iValue, pbRearm);
    }

    void OnAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue) override
    {
        if (m_pfnAbort)
            (m_pObject->*m_pfnAbort)(pScheduler, pParameter, iValue);
    }

private:
    T* m_pObject = nullptr;
    PFN_EXECUTE m_pfnExecute = nullptr;
    PFN_ABORT m_pfnAbort = nullptr;
};

class IScheduler : public virtual ISticky
{
public:
    // Always true. szName is not copied: it must outlive the entry (pass
    // constant texts).
    virtual bool Schedule(int64_t llDelayMicroseconds, const char* szName, IScheduledTask* pTask,
                          PFN_SCHEDULED_TASK pfnExecute, PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter,
                          int32_t iValue) = 0;
    // Removes the first entry of the task or function with that parameter and
    // value; true when one was found.
    virtual bool RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter,
                             int32_t iValue) = 0;
    // Removes every entry of the task or function; returns how many.
    virtual int RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) = 0;
    // Aborts every entry; returns how many valid ones there were.
    virtual int AbortAll() = 0;
    virtual bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) = 0;
    virtual bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter,
                          int32_t iValue) = 0;
    // Runs the due tasks unless another thread holds the scheduler:
    // SCHEDULER_POLL_IDLE or SCHEDULER_POLL_WORKED.
    virtual int Poll() = 0;
    // Runs every due task, then gives the microseconds to the next one; false
    // when no task is left.
    virtual bool GetTimeToNextTask(int64_t* pllMicroseconds) = 0;
    virtual int CountDueTasks() = 0;
    // A text listing of the queue; returns the bytes written.
    virtual int DumpQueue(char* szBuffer, int iSize) = 0;
    // Runs due tasks, then sleeps on pEvent until the next task is due, an
    // earlier task is scheduled, the event is set or the timeout passes.
    // True when the event was signalled.
    virtual bool Wait(CWaitableEvent* pEvent, uint32_t dwTimeoutMs) = 0;
    // Entries in the heap, removed ones included.
    virtual int GetQueueLength() = 0;
};

// The wait, in whole milliseconds and at most dwLimitMs, until a task due in
// llMicroseconds. Rounded up: a task due in under a millisecond would
// otherwise make its thread spin on zero-length waits until it is due.
inline uint32_t WaitMillisecondsUntil(int64_t llMicroseconds, uint32_t dwLimitMs)
{
    if (llMicroseconds <= 0)
        return 0;
    const int64_t llMilliseconds = (llMicroseconds + 999) / 1000;
    return llMilliseconds < static_cast<int64_t>(dwLimitMs) ? static_cast<uint32_t>(llMilliseconds) : dwLimitMs;
}

// The sleep, in microseconds, of a thread waiting for a task due in
// llMicroseconds with a limit of dwLimitMs (WAIT_INFINITE: none): at least
// one microsecond, so that a task a fraction of one away is not spun for.
inline uint64_t WaitMicrosecondsUntil(int64_t llMicroseconds, uint32_t dwLimitMs)
{
    const uint64_t ullNext = llMicroseconds < 1 ? 1 : static_cast<uint64_t>(llMicroseconds);
    if (dwLimitMs == WAIT_INFINITE)
        return ullNext;
    const uint64_t ullLimit = static_cast<uint64_t>(dwLimitMs) * 1000;
    return ullNext < ullLimit ? ullNext : ullLimit;
}

// Results of Poll.
constexpr int SCHEDULER_POLL_IDLE = 1;    // nothing was done (or the scheduler was busy)
constexpr int SCHEDULER_POLL_WORKED = 2;  // at least one entry was run or discarded

// States of a job entry.
constexpr int32_t JOB_ENTRY_VALID = 1;
constexpr int32_t JOB_ENTRY_REMOVED = 2;

struct SJobEntry
{
    int64_t m_llDelay;       // microseconds, as given to Schedule; reused on re-arm
    int64_t m_llDueTicks;    // in the scheduler stopwatch's raw ticks
    const char* m_szName;    // not copied
    IScheduledTask* m_pTask; // not counted
    PFN_SCHEDULED_TASK m_pfnExecute;
    PFN_SCHEDULED_TASK_ABORT m_pfnAbort;
    void* m_pParameter;
    int32_t m_iValue;
    int32_t m_iSerial;       // from 1 upwards per scheduler
    int32_t m_iState;        // JOB_ENTRY_VALID or JOB_ENTRY_REMOVED
};

// Growable array kept as a binary min-heap on the due time, root earliest.
// Due times are compared by their signed difference, so values that wrapped
// still order correctly. Entries with equal due times run in no set order.
class CJobEntriesHeap
{
public:
    static constexpr int INITIAL_CAPACITY = 50;

    explicit CJobEntriesHeap(int iCapacity = INITIAL_CAPACITY);
    CJobEntriesHeap(const CJobEntriesHeap&) = delete;
    CJobEntriesHeap& operator=(const CJobEntriesHeap&) = delete;

    int GetCount() const noexcept { return m_iCount; }
    int GetCapacity() const noexcept { return m_iCapacity; }
    bool IsEmpty() const noexcept { return m_iCount == 0; }
    // The root; the heap must not be empty.
    SJobEntry& Top() noexcept { return m_pEntries[0]; }
    // Entries in heap-array order.
    SJobEntry& At(int iIndex) noexcept { return m_pEntries[iIndex]; }

    void Push(const SJobEntry& entry);
    // Removes the root; the heap must not be empty.
    void Pop() noexcept;

    // Moves every due time back by llDifference ticks, so that a clock that
    // stepped back by that much leaves each entry's remaining wait as it was.
    void ShiftDueTimes(int64_t llDifference) noexcept;
    // Valid entries due at or before llNowTicks.
    int CountDue(int64_t llNowTicks) const noexcept;
    // Pops every entry in due order and pushes the valid ones into pTarget.
    void MoveValidEntriesTo(CJobEntriesHeap* pTarget);

    // llA is after llB; by signed difference, computed without overflow.
    static bool IsLater(int64_t llA, int64_t llB) noexcept
    {
        return static_cast<int64_t>(static_cast<uint64_t>(llA) - static_cast<uint64_t>(llB)) > 0;
    }

private:
    void Grow(int iNeeded);
    void SiftUp(int iHole, const SJobEntry& entry) noexcept;

    std::unique_ptr<SJobEntry[]> m_pEntries;
    int m_iCount = 0;
    int m_iCapacity = 0;
};

// Always created as AutoDeleteThreadObjectImpl<CScheduler>.
class CScheduler : public IScheduler
{
public:
    CScheduler();
    ~CScheduler() override;

    bool Schedule(int64_t llDelayMicroseconds, const char* szName, IScheduledTask* pTask,
                  PFN_SCHEDULED_TASK pfnExecute, PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter,
                  int32_t iValue) override;
    bool RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override;
    int RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) override;
    int AbortAll() override;
    bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) override;
    bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override;
    int Poll() override;
    bool GetTimeToNextTask(int64_t* pllMicroseconds) override;
    int CountDueTasks() override;
    int DumpQueue(char* szBuffer, int iSize) override;
    bool Wait(CWaitableEvent* pEvent, uint32_t dwTimeoutMs) override;
    int GetQueueLength() override;

    // The messaging core turns burst logging on for its main scheduler: long
    // runs of tasks within one Poll are logged at 32, 64, 128, ... tasks.
    void SetLogBursts(bool bLogBursts) noexcept { m_bLogBursts.store(bLogBursts, std::memory_order_relaxed); }

    // Removed entries still in the heap.
    int GetInvalidItemsCount();

protected:
    CMutualExclusion m_Mutex;

private:
    // State of one run over the due entries, watched in the caller's frame.
    struct SRunState
    {
        const char* m_szTaskName = "undefined";
        int m_iNumTasksExecuted = 0;
        bool m_bIsLocked = true;
        bool m_bBurstLogged = false;
        bool m_bHasNext = false;
        int64_t m_llNextMicroseconds = 0;
    };

    int64_t ReadClock();
    int RunDueTasks(bool bPollMode, CMutualExclusionLock& lock, SRunState& run);
    void AbortEntry(int iIndex, CMutualExclusionLock& lock, bool bCheckCompaction);
    void TellAborted(const SJobEntry& entry, CMutualExclusionLock& lock);
    void CheckCompaction();
    int FindMatch(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, bool bMatchArguments, void* pParameter,
                  int32_t iValue);

    CStopwatch m_Stopwatch;
    std::unique_ptr<CJobEntriesHeap> m_pHeap;
    CWaitableEvent* m_pWaitingEvent = nullptr;
    int32_t m_iSerialCounter = 0;
    int32_t m_iNumInvalidItems = 0;
    int64_t m_llLastReading = 0;
    std::atomic<bool> m_bLogBursts{false};
};
