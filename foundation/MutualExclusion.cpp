/*
 * Completes the mutex and the event with the code that may block or report. Lock comes here when
 * the caller already owns the mutex or it is not free at once, and Unlock when the caller is not
 * the owner; the quick paths stay inline in the header. The event pairs a kernel event with a
 * flag, a closed mark and a waiting thread's id, so its state can be read without waiting on it.
 */
#include "foundation/MutualExclusion.h"

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "foundation/TraceReport.h"
#include "platform/CrashLayer.h"

namespace
{
// A logger that relocks one of its own mutexes while it writes a relock
// report must not report again from inside that report.
thread_local bool t_bReportingRelock = false;
}

CMutualExclusion::~CMutualExclusion()
{
    TRACE_FRAME("ME::~ME");
    const int32_t iCount = m_iLockCount.load(std::memory_order_relaxed);
    if (iCount != 0)
    {
        char szMessage[100];
        FormatText(szMessage, sizeof(szMessage), "Mutex is locked (%d) by thread %ld", iCount,
                   static_cast<int32_t>(m_dwLockingThreadID.load(std::memory_order_relaxed)));
        FatalProgramState(szMessage);
    }
}

__attribute__((noinline)) bool CMutualExclusion::LockWaiting(uint32_t dwTimeoutMs)
{
    TRACE_FRAME("ME::Lock");
    TRACE_WATCH_AS(m_dwLockingThreadID, tvtInt32);
    const uint32_t dwSelf = GetCurrentThreadID();
    // Reported before the wait, so the count printed is that of the levels already held: a second
    // lock by the owner shows count=1. A relaxed read is enough, because no other thread stores
    // this thread's id.
    if (__builtin_expect(m_dwLockingThreadID.load(std::memory_order_relaxed) == dwSelf, 0))
        ReportRelock(traceFrame_.GetFrame());
    if (m_hMutex.Wait(dwTimeoutMs) != WAIT_RESULT_SIGNALLED)
        return false;
    TakeLevel(dwSelf);
    return true;
}

__attribute__((noinline, cold)) bool CMutualExclusion::RefuseUnlock()
{
    TRACE_FRAME("ME::Unlock");
    FatalProgramError("m_dwLockingThreadID == ::GetCurrentThreadId()");
    return false;
}

__attribute__((noinline, cold)) void CMutualExclusion::ReportRelock(STraceFrame* pFrame)
{
    if (t_bReportingRelock || !IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        return;
    t_bReportingRelock = true;
    char szChain[200];
    const int iLength = WriteTraceFramesReport(pFrame, szChain, sizeof(szChain));
    LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Thread Relocking Error [count=%d]\r\n%.*s\r\n",
                 m_iLockCount.load(std::memory_order_relaxed), iLength, szChain);
    t_bReportingRelock = false;
}

bool CWaitableEvent::Wait(uint32_t dwTimeoutMs)
{
    TRACE_FRAME("WE::Wait");
    TRACE_WATCH(dwTimeoutMs);
    m_dwWaitingThreadID.store(GetCurrentThreadID(), std::memory_order_relaxed);
    // The closed mark is tested first, so a wait begun after Close fails without touching the
    // kernel event.
    if (m_bClosed.load(std::memory_order_acquire) || m_hEvent.Wait(dwTimeoutMs) != WAIT_RESULT_SIGNALLED)
        return false;
    m_dwWaitingThreadID.store(NO_THREAD_ID, std::memory_order_relaxed);
    return true;
}

bool CWaitableEvent::WaitMicroseconds(uint64_t ullTimeoutMicroseconds)
{
    TRACE_FRAME("WE::WaitUs");
    m_dwWaitingThreadID.store(GetCurrentThreadID(), std::memory_order_relaxed);
    if (m_bClosed.load(std::memory_order_acquire) ||
        m_hEvent.WaitMicroseconds(ullTimeoutMicroseconds) != WAIT_RESULT_SIGNALLED)
        return false;
    m_dwWaitingThreadID.store(NO_THREAD_ID, std::memory_order_relaxed);
    return true;
}

bool CWaitableEvent::Set()
{
    if (m_bClosed.load(std::memory_order_acquire))
        return false;
    // The flag goes up before the kernel event, so a thread woken by this Set finds IsSignalled
    // true unless a Reset came in between.
    m_iSignalled.store(1, std::memory_order_release);
    return m_hEvent.Set();
}

bool CWaitableEvent::Reset()
{
    if (m_bClosed.load(std::memory_order_acquire))
        return false;
    m_iSignalled.store(0, std::memory_order_release);
    return m_hEvent.Reset();
}
