#include "foundation/Scheduler.h"

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <climits>
#include <cstring>

// ---------------------------------------------------------------------------
// CJobEntriesHeap

CJobEntriesHeap::CJobEntriesHeap(int iCapacity)
    : m_pEntries(new SJobEntry[std::max(iCapacity, 1)]), m_iCapacity(std::max(iCapacity, 1))
{
}

void CJobEntriesHeap::Grow(int iNeeded)
{
    int iCapacity = m_iCapacity + m_iCapacity / 2;
    if (iCapacity < iNeeded)
        iCapacity = iNeeded;
    std::unique_ptr<SJobEntry[]> pEntries(new SJobEntry[iCapacity]);
    std::memcpy(pEntries.get(), m_pEntries.get(), sizeof(SJobEntry) * m_iCount);
    m_pEntries = std::move(pEntries);
    m_iCapacity = iCapacity;
}

// Puts the entry into the hole, moving it up while its parent is due
// strictly later.
void CJobEntriesHeap::SiftUp(int iHole, const SJobEntry& entry) noexcept
{
    SJobEntry* pEntries = m_pEntries.get();
    while (iHole > 0)
    {
        int iParent = (iHole - 1) / 2;
        if (!IsLater(pEntries[iParent].m_llDueTicks, entry.m_llDueTicks))
            break;
        pEntries[iHole] = pEntries[iParent];
        iHole = iParent;
    }
    pEntries[iHole] = entry;
}

void CJobEntriesHeap::Push(const SJobEntry& entry)
{
    if (m_iCount == m_iCapacity)
        Grow(m_iCount + 1);
    SiftUp(m_iCount++, entry);
}

void CJobEntriesHeap::Pop() noexcept
{
    SJobEntry* pEntries = m_pEntries.get();
    const int iLast = --m_iCount;
    if (iLast == 0)
        return;
    // Move the hole from the root down to a leaf, always towards the child due
    // sooner (the right one when both are due together)...
    int iHole = 0;
    int iChild = 2;
    while (iChild < iLast)
    {
        if (IsLater(pEntries[iChild].m_llDueTicks, pEntries[iChild - 1].m_llDueTicks))
            --iChild;
        pEntries[iHole] = pEntries[iChild];
        iHole = iChild;
        iChild = 2 * iChild + 2;
    }
    if (iChild == iLast)
    {
        pEntries[iHole] = pEntries[iChild - 1];
        iHole = iChild - 1;
    }
    // ...then put the last entry there and let it rise to its place.
    const SJobEntry last = pEntries[iLast];
    SiftUp(iHole, last);
}

void CJobEntriesHeap::ShiftDueTimes(int64_t llDifference) noexcept
{
    TRACE_FRAME("JEH::SRT");
    CWatchedVariable watchDifference(traceFrame_, "iDifference", &llDifference, tvtInt64);
    for (int i = 0; i < m_iCount; ++i)
        m_pEntries[i].m_llDueTicks = static_cast<int64_t>(static_cast<uint64_t>(m_pEntries[i].m_llDueTicks) -
                                                          static_cast<uint64_t>(llDifference));
}

int CJobEntriesHeap::CountDue(int64_t llNowTicks) const noexcept
{
    TRACE_FRAME("JEH::CPPT");
    int iCount = 0;
    for (int i = 0; i < m_iCount; ++i)
        if (m_pEntries[i].m_iState == JOB_ENTRY_VALID && !IsLater(m_pEntries[i].m_llDueTicks, llNowTicks))
            ++iCount;
    return iCount;
}

void CJobEntriesHeap::MoveValidEntriesTo(CJobEntriesHeap* pTarget)
{
    TRACE_FRAME("JEH::MVIF");
    while (!IsEmpty())
    {
        if (Top().m_iState == JOB_ENTRY_VALID)
            pTarget->Push(Top());
        Pop();
    }
}

// ---------------------------------------------------------------------------
// CScheduler

namespace
{
bool IsBurstCount(int iCount)
{
    return iCount >= 32 && IsPowerOfTwo(static_cast<uint64_t>(iCount));
}
}

CScheduler::CScheduler() : m_pHeap(std::make_unique<CJobEntriesHeap>(CJobEntriesHeap::INITIAL_CAPACITY))
{
    TRACE_FRAME("SCH::SCH");
    m_Stopwatch.Start();
    m_llLastReading = m_Stopwatch.GetElapsedTicks();
}

CScheduler::~CScheduler()
{
    TRACE_FRAME("SCH::~SCH");
    AbortAll();
}

// The clock reading behind every due-time decision; under the mutex.
int64_t CScheduler::ReadClock()
{
    const int64_t llReading = m_Stopwatch.GetElapsedTicks();
    if (CJobEntriesHeap::IsLater(m_llLastReading, llReading))
        m_pHeap->ShiftDueTimes(
            static_cast<int64_t>(static_cast<uint64_t>(m_llLastReading) - static_cast<uint64_t>(llReading)));
    m_llLastReading = llReading;
    return llReading;
}

bool CScheduler::Schedule(int64_t llDelayMicroseconds, const char* szName, IScheduledTask* pTask,
                          PFN_SCHEDULED_TASK pfnExecute, PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter,
                          int32_t iValue)
{
    TRACE_FRAME("SCH::Sch");
    TRACE_WATCH(szName);
    TRACE_WATCH(llDelayMicroseconds);
    CMutualExclusionLock lock(m_Mutex);
    SJobEntry entry;
    entry.m_llDelay = llDelayMicroseconds;
    entry.m_llDueTicks = m_Stopwatch.GetDueTicks(llDelayMicroseconds);
    entry.m_szName = szName;
    entry.m_pTask = pTask;
    entry.m_pfnExecute = pfnExecute;
    entry.m_pfnAbort = pfnAbort;
    entry.m_pParameter = pParameter;
    entry.m_iValue = iValue;
    // Serials start again at 1 rather than overflow.
    m_iSerialCounter = m_iSerialCounter == INT32_MAX ? 1 : m_iSerialCounter + 1;
    entry.m_iSerial = m_iSerialCounter;
    entry.m_iState = JOB_ENTRY_VALID;
    ReadClock();
    m_pHeap->Push(entry);
    // A thread asleep in Wait recomputes its sleep when this is now the earliest.
    if (m_pWaitingEvent && m_pHeap->Top().m_iSerial == entry.m_iSerial)
        m_pWaitingEvent->Set();
    return true;
}

// Runs due entries from the root, with the mutex released around every call
// out. In poll mode it gives up when the mutex is busy after a task, and then
// returns without it; otherwise it waits for the mutex, ends holding it, and
// gives the time to the next entry when there is one.
int CScheduler::RunDueTasks(bool bPollMode, CMutualExclusionLock& lock, SRunState& run)
{
    int iResult = SCHEDULER_POLL_IDLE;
    for (;;)
    {
        if (m_pHeap->IsEmpty())
        {
            run.m_bHasNext = false;
            break;
        }
        SJobEntry& top = m_pHeap->Top();
        run.m_szTaskName = top.m_szName;
        if (top.m_iState == JOB_ENTRY_REMOVED)
        {
            m_pHeap->Pop();
            --m_iNumInvalidItems;
            iResult = SCHEDULER_POLL_WORKED;
            continue;
        }
        const int64_t llNow = ReadClock();
        if (CJobEntriesHeap::IsLater(top.m_llDueTicks, llNow))
        {
            run.m_bHasNext = true;
            run.m_llNextMicroseconds = TicksToMicroseconds(top.m_llDueTicks - llNow);
            break;
        }
        iResult = SCHEDULER_POLL_WORKED;
        const SJobEntry entry = top;
        m_pHeap->Pop();
        lock.Unlock();
        run.m_bIsLocked = false;

        bool bRearm = false;
        if (entry.m_pTask)
            entry.m_pTask->Execute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
        if (entry.m_pfnExecute)
            entry.m_pfnExecute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
        if (bRearm)
            static_cast<IScheduler*>(this)->Schedule(entry.m_llDelay, entry.m_szName, entry.m_pTask,
                                                     entry.m_pfnExecute, entry.m_pfnAbort, entry.m_pParameter,
                                                     entry.m_iValue);
        ++run.m_iNumTasksExecuted;
        if (m_bLogBursts.load(std::memory_order_relaxed) && g_pServiceTextLogger &&
            IsBurstCount(run.m_iNumTasksExecuted))
        {
            g_pServiceTextLogger->LogFormatted(LOG_LEVEL_WARNING, "Executing tasks (%d) Last is \"%s\".",
                                               run.m_iNumTasksExecuted, entry.m_szName);
            run.m_bBurstLogged = true;
        }

        if (!lock.TryAgain(bPollMode ? 0 : WAIT_INFINITE))
            return iResult;
        run.m_bIsLocked = true;
    }
    return iResult;
}

int CScheduler::Poll()
{
    TRACE_FRAME("SCH::Poll");
    SRunState run;
    CWatchedVariable watchName(traceFrame_, "szTaskName", &run.m_szTaskName, tvtNarrowText);
    CWatchedVariable watchCount(traceFrame_, "iNumTasksExecuted", &run.m_iNumTasksExecuted, tvtInt32);
    CWatchedVariable watchLocked(traceFrame_, "bIsLocked", &run.m_bIsLocked, tvtBool);
    CMutualExclusionLock lock(m_Mutex, 0);
    run.m_bIsLocked = lock.IsLocked();
    if (!lock.IsLocked())
        return SCHEDULER_POLL_IDLE;
    const int iResult = RunDueTasks(true, lock, run);
    lock.Unlock();
    if (run.m_bBurstLogged && g_pServiceTextLogger)
        g_pServiceTextLogger->LogFormatted(LOG_LEVEL_WARNING, "Tasks execution end (%d).", run.m_iNumTasksExecuted);
    return iResult;
}

bool CScheduler::GetTimeToNextTask(int64_t* pllMicroseconds)
{
    TRACE_FRAME("SCH::GTTNTP");
    SRunState run;
    CWatchedVariable watchName(traceFrame_, "szTaskName", &run.m_szTaskName, tvtNarrowText);
    CWatchedVariable watchCount(traceFrame_, "iNumTasksExecuted", &run.m_iNumTasksExecuted, tvtInt32);
    CMutualExclusionLock lock(m_Mutex);
    RunDueTasks(false, lock, run);
    lock.Unlock();
    if (run.m_bBurstLogged && g_pServiceTextLogger)
        g_pServiceTextLogger->LogFormatted(LOG_LEVEL_WARNING, "Tasks execution end (%d).", run.m_iNumTasksExecuted);
    if (run.m_bHasNext && pllMicroseconds)
        *pllMicroseconds = run.m_llNextMicroseconds;
    return run.m_bHasNext;
}

bool CScheduler::Wait(CWaitableEvent* pEvent, uint32_t dwTimeoutMs)
{
    TRACE_FRAME("SCH::Wait");
    TRACE_WATCH(dwTimeoutMs);
    SRunState run;
    CWatchedVariable watchName(traceFrame_, "szTaskName", &run.m_szTaskName, tvtNarrowText);
    CMutualExclusionLock lock(m_Mutex);
    RunDueTasks(false, lock, run);
    // Published only now, under the mutex: entries scheduled while the tasks
    // ran are already in the next due time, so waking for them would only
    // cost a system call and an empty pass.
    m_pWaitingEvent = pEvent;
    lock.Unlock();
    if (run.m_bBurstLogged && g_pServiceTextLogger)
        g_pServiceTextLogger->LogFormatted(LOG_LEVEL_WARNING, "Tasks execution end (%d).", run.m_iNumTasksExecuted);
    // A thread that runs a scheduler wants its timers when they are due,
    // not up to 50 us later.
    static thread_local bool t_bExactTimeouts = false;
    if (run.m_bHasNext && !t_bExactTimeouts)
    {
        UseExactTimeoutsOnCurrentThread();
        t_bExactTimeouts = true;
    }
    // The sleep ends when the next task is due, to the microsecond: rounded
    // up to whole milliseconds, a short timer (a packet stream's resend a
    // round trip after its send) would wait a millisecond, and entries
    // scheduled behind it meanwhile would not wake the thread either.
    const bool bSignalled = run.m_bHasNext
                                ? pEvent->WaitMicroseconds(WaitMicrosecondsUntil(run.m_llNextMicroseconds, dwTimeoutMs))
                                : pEvent->Wait(dwTimeoutMs);
    pEvent->Reset();
    lock.TryAgain();
    m_pWaitingEvent = nullptr;
    return bSignalled;
}

int CScheduler::FindMatch(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, bool bMatchArguments,
                          void* pParameter, int32_t iValue)
{
    for (int i = 0; i < m_pHeap->GetCount(); ++i)
    {
        const SJobEntry& entry = m_pHeap->At(i);
        if (entry.m_iState != JOB_ENTRY_VALID)
            continue;
        if (!((pTask && pTask == entry.m_pTask) || (pfnExecute && pfnExecute == entry.m_pfnExecute)))
            continue;
        if (bMatchArguments && (entry.m_pParameter != pParameter || entry.m_iValue != iValue))
            continue;
        return i;
    }
    return -1;
}

// Marks the entry removed and tells it so, with the mutex released for the
// call out; returns holding the mutex again.
void CScheduler::AbortEntry(int iIndex, CMutualExclusionLock& lock, bool bCheckCompaction)
{
    TRACE_FRAME("SCH::AE");
    SJobEntry& slot = m_pHeap->At(iIndex);
    slot.m_iState = JOB_ENTRY_REMOVED;
    const SJobEntry entry = slot;
    ++m_iNumInvalidItems;
    if (bCheckCompaction)
        CheckCompaction();
    const char* szTaskName = entry.m_szName;
    TRACE_WATCH(szTaskName);
    TellAborted(entry, lock);
}

// Calls the entry's abort operations with the mutex released, and takes it
// again.
void CScheduler::TellAborted(const SJobEntry& entry, CMutualExclusionLock& lock)
{
    lock.Unlock();
    if (entry.m_pTask)
        entry.m_pTask->OnAborted(this, entry.m_pParameter, entry.m_iValue);
    if (entry.m_pfnAbort)
        entry.m_pfnAbort(this, entry.m_pParameter, entry.m_iValue);
    lock.TryAgain();
}

bool CScheduler::RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue)
{
    TRACE_FRAME("SCH::RemT2");
    CMutualExclusionLock lock(m_Mutex);
    const int iIndex = FindMatch(pTask, pfnExecute, true, pParameter, iValue);
    if (iIndex < 0)
        return false;
    AbortEntry(iIndex, lock, true);
    return true;
}

int CScheduler::RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute)
{
    TRACE_FRAME("SCH::RemT1");
    int iNumRemoved = 0;
    TRACE_WATCH(iNumRemoved);
    CMutualExclusionLock lock(m_Mutex);
    // The abort calls may change the heap, so each search starts afresh.
    for (int iIndex; (iIndex = FindMatch(pTask, pfnExecute, false, nullptr, 0)) >= 0;)
    {
        AbortEntry(iIndex, lock, false);
        ++iNumRemoved;
    }
    CheckCompaction();
    return iNumRemoved;
}

int CScheduler::AbortAll()
{
    TRACE_FRAME("SCH::AbAll");
    int iNumAborted = 0;
    const char* szTaskName = "undefined";
    TRACE_WATCH(iNumAborted);
    TRACE_WATCH(szTaskName);
    CMutualExclusionLock lock(m_Mutex);
    while (!m_pHeap->IsEmpty())
    {
        const SJobEntry entry = m_pHeap->Top();
        m_pHeap->Pop();
        szTaskName = entry.m_szName;
        if (entry.m_iState != JOB_ENTRY_VALID)
        {
            --m_iNumInvalidItems;
            continue;
        }
        TellAborted(entry, lock);
        ++iNumAborted;
    }
    return iNumAborted;
}

// Rebuilds the heap without its removed entries once they outnumber the
// valid ones and there are at least 10 entries; under the mutex.
void CScheduler::CheckCompaction()
{
    TRACE_FRAME("SCH::CREH");
    int iQueueLength = m_pHeap->GetCount();
    TRACE_WATCH(iQueueLength);
    TRACE_WATCH(m_iNumInvalidItems);
    if (iQueueLength < 10 || iQueueLength >= 2 * m_iNumInvalidItems)
        return;
    auto pHeap = std::make_unique<CJobEntriesHeap>(std::max(CJobEntriesHeap::INITIAL_CAPACITY, iQueueLength));
    m_pHeap->MoveValidEntriesTo(pHeap.get());
    m_pHeap = std::move(pHeap);
    m_iNumInvalidItems = 0;
}

bool CScheduler::FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute)
{
    TRACE_FRAME("SCH::FT1");
    CMutualExclusionLock lock(m_Mutex);
    return FindMatch(pTask, pfnExecute, false, nullptr, 0) >= 0;
}

bool CScheduler::FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue)
{
    TRACE_FRAME("SCH::FT2");
    CMutualExclusionLock lock(m_Mutex);
    return FindMatch(pTask, pfnExecute, true, pParameter, iValue) >= 0;
}

int CScheduler::CountDueTasks()
{
    TRACE_FRAME("SCH::CDT");
    CMutualExclusionLock lock(m_Mutex);
    return m_pHeap->CountDue(ReadClock());
}

int CScheduler::GetQueueLength()
{
    TRACE_FRAME("SCH::GQL");
    CMutualExclusionLock lock(m_Mutex);
    return m_pHeap->GetCount();
}

int CScheduler::GetInvalidItemsCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_iNumInvalidItems;
}

int CScheduler::DumpQueue(char* szBuffer, int iSize)
{
    TRACE_FRAME("SCH::DQ");
    TRACE_WATCH(iSize);
    CMutualExclusionLock lock(m_Mutex);
    const int iHeaderLength = FormatText(szBuffer, iSize, "Job Entries Heap Time=%lld Removed=%d\r\n",
                                         static_cast<long long>(m_Stopwatch.GetElapsedTicks()), m_iNumInvalidItems);
    if (iHeaderLength < 1 || iHeaderLength > iSize - 1)
        return 0;

    CTraceFrame printFrame("JEH::PQ");
    char* szLines = szBuffer + iHeaderLength;
    const int iRoom = iSize - iHeaderLength;
    int iTotal = 0;
    for (int i = 0; i < m_pHeap->GetCount(); ++i)
    {
        const SJobEntry& entry = m_pHeap->At(i);
        if (entry.m_iState != JOB_ENTRY_VALID)
            continue;
        char szDelay[30];
        int iDelayLength;
        if (entry.m_llDelay > 4999999)
            iDelayLength = FormatSecondsDuration(entry.m_llDelay / 1000000, szDelay, sizeof(szDelay));
        else
            iDelayLength = FormatText(szDelay, sizeof(szDelay), "%.3f seconds",
                                      static_cast<double>(entry.m_llDelay) / 1000000.0);
        if (iDelayLength < 1 || iDelayLength > 29)
            break;
        const int iRemaining = iRoom - iTotal;
        const int iLineLength = FormatText(szLines + iTotal, iRemaining, "[%d] %s: %s [rt=%lld]\r\n", entry.m_iSerial,
                                           entry.m_szName, szDelay, static_cast<long long>(entry.m_llDueTicks));
        if (iLineLength < 1 || iLineLength > iRemaining - 1)
            break;
        iTotal += iLineLength;
    }
    if (iTotal > 0 && iTotal < iRoom)
        return iHeaderLength + iTotal;
    return iHeaderLength;
}
