#include "net/SocketTrafficListener.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "net/ReliableConnection.h"

#include <algorithm>
#include <vector>

SSocketHandlerRecord::SSocketHandlerRecord(ISocketTrafficHandler* pHandler, int32_t iPass)
    : m_pHandler(pHandler), m_iLastServedPass(iPass), m_dwWaitingThread(NO_THREAD_ID)
{
    if (m_pHandler)
        m_pHandler->AddRef();
}

SSocketHandlerRecord::~SSocketHandlerRecord()
{
    ReleaseSticky(&m_pHandler);
}

namespace
{
// Wanted events in the sweep are looked at again this often.
constexpr int64_t SWEEP_MICROSECONDS = 50000;
// Reports one wait takes at most, so that ready sockets spread over threads:
// the rest stay in the set for the next thread's wait. An input may take a
// millisecond or more (a status relayed to a hundred viewers); with 64 a
// thread took a backlog's worth at once and its last inputs waited behind
// the others while the other threads had nothing to do.
constexpr int MAX_REPORTS_PER_WAIT = 4;
// What the handlers of one pass send to other links is gathered per link for
// at most this long before it goes out.
constexpr int64_t PASS_GATHER_MICROSECONDS = 2000;
// A handler that gathered this many blocks (a fan-out to many viewers) has
// them sent at once.
constexpr uint64_t FAN_OUT_BLOCKS = 256;

// Kinds of readiness, for what the set reported and what handlers told.
constexpr int KIND_READ = SOCKET_WANTS_READ;
constexpr int KIND_WRITE = SOCKET_WANTS_WRITE;
constexpr int KIND_ERROR = 4;
// A handler's hint only: it holds input it has not handled yet.
constexpr int KIND_PENDING = 8;

thread_local int t_iDispatchedInputEvents = 0;
// The socket whose handler this thread runs, and what the handler told of it.
thread_local SOCKET t_DispatchedSocket = INVALID_SOCKET;
thread_local int t_iDispatchHints = 0;
// Whether the running dispatch can take a pending-input hint.
thread_local bool t_bPendingTaken = false;

short EventsOf(int iWanted)
{
    short sEvents = 0;
    if (iWanted & SOCKET_WANTS_READ)
        sEvents |= POLL_READ_EVENTS;
    if (iWanted & SOCKET_WANTS_WRITE)
        sEvents |= POLL_WRITE_EVENTS;
    return sEvents;
}

int KindsOf(short sEvents)
{
    int iKinds = 0;
    if (sEvents & POLL_READ_EVENTS)
        iKinds |= KIND_READ;
    if (sEvents & POLL_WRITE_EVENTS)
        iKinds |= KIND_WRITE;
    if (sEvents & POLL_ERROR_EVENTS)
        iKinds |= KIND_ERROR;
    return iKinds;
}

// Runs one handler call for a socket with the thread's dispatch context set;
// returns what the handler told.
template <typename Call>
int CallHandler(SOCKET socket, Call call)
{
    t_DispatchedSocket = socket;
    t_iDispatchHints = 0;
    call();
    t_DispatchedSocket = INVALID_SOCKET;
    const int iHints = t_iDispatchHints;
    t_iDispatchHints = 0;
    return iHints;
}
} // namespace

int GetDispatchedInputEvents()
{
    return t_iDispatchedInputEvents;
}

void NoteSocketInputExhausted(SOCKET socket)
{
    if (socket != INVALID_SOCKET && socket == t_DispatchedSocket)
        t_iDispatchHints |= KIND_READ;
}

bool IsSocketDispatchedHere(SOCKET socket)
{
    return socket != INVALID_SOCKET && socket == t_DispatchedSocket;
}

bool NoteDispatchedInputPending()
{
    if (t_DispatchedSocket == INVALID_SOCKET || !t_bPendingTaken)
        return false;
    t_iDispatchHints |= KIND_PENDING;
    return true;
}

void NoteSocketOutputFull(SOCKET socket)
{
    if (socket != INVALID_SOCKET && socket == t_DispatchedSocket)
        t_iDispatchHints |= KIND_WRITE;
}

CSocketHandlersManager::CSocketHandlersManager(bool bUseReadinessSet)
{
    if (bUseReadinessSet)
        m_iReadinessSet = CreateReadinessSet();
    m_llLastSweep.store(GetRawTicks(), std::memory_order_relaxed);
}

CSocketHandlersManager::~CSocketHandlersManager()
{
    CMutualExclusionLock lock(m_Mutex);
    for (auto& entry : m_Records)
        entry.second->Release();
    m_Records.clear();
    m_RecordsByKey.clear();
    {
        CMutualExclusionLock pendingLock(m_PendingLock);
        for (SSocketHandlerRecord* pRecord : m_PendingInputs)
            pRecord->Release();
        m_PendingInputs.clear();
    }
    if (m_iReadinessSet >= 0)
        CloseSocketHandle(m_iReadinessSet);
}

void CSocketHandlersManager::AddHandler(ISocketTrafficHandler* pHandler)
{
    TRACE_FRAME("SHM::AddH");
    if (!pHandler)
        return;
    CMutualExclusionLock lock(m_Mutex);
    SOCKET socket = pHandler->GetSocket();
    TRACE_WATCH(socket);
    if (socket == INVALID_SOCKET || m_Records.count(socket))
        return;
    SSocketHandlerRecord* pRecord = new AutoDeleteThreadObjectImpl<SSocketHandlerRecord>(pHandler, m_iPassCounter);
    pRecord->AddRef();
    pRecord->m_Socket = socket;
    m_Records.emplace(socket, pRecord);
    if (m_iReadinessSet >= 0)
    {
        uint32_t uiSlot = static_cast<uint32_t>(m_RecordsByKey.size());
        if (m_FreeKeySlots.empty())
            m_RecordsByKey.push_back(pRecord);
        else
        {
            uiSlot = m_FreeKeySlots.back();
            m_FreeKeySlots.pop_back();
            m_RecordsByKey[uiSlot] = pRecord;
        }
        pRecord->m_ullID = (++m_ullRegistrations << 32) | uiSlot;
        ArmRecord(pRecord);
    }
}

void CSocketHandlersManager::RemoveHandler(ISocketTrafficHandler* pHandler)
{
    TRACE_FRAME("SHM::RemH");
    if (!pHandler)
        return;
    SSocketHandlerRecord* pRecord = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        SOCKET socket = pHandler->GetSocket();
        TRACE_WATCH(socket);
        auto found = m_Records.find(socket);
        // The socket number may have been registered again by another
        // handler; only the handler's own record goes.
        if (found == m_Records.end() || found->second->m_pHandler != pHandler)
            return;
        pRecord = found->second;
        m_Records.erase(found);
        CMutualExclusionLock armLock(pRecord->m_ArmLock);
        pRecord->m_bRemoved = true;
        if (m_iReadinessSet >= 0)
        {
            const uint32_t uiSlot = static_cast<uint32_t>(pRecord->m_ullID);
            m_RecordsByKey[uiSlot] = nullptr;
            m_FreeKeySlots.push_back(uiSlot);
            if (pRecord->m_bInSet)
                RemoveFromReadinessSet(m_iReadinessSet, pRecord->m_Socket);
            if (pRecord->m_iFlags.load(std::memory_order_relaxed) & SSocketHandlerRecord::IN_WAIT)
            {
                pRecord->m_iFlags.fetch_and(~SSocketHandlerRecord::IN_WAIT, std::memory_order_relaxed);
                --m_iArmed;
            }
            pRecord->m_bInSet = false;
        }
    }
    // A wait that has the record in a list keeps it, and the handler, alive.
    pRecord->Release();
}

void CSocketHandlersManager::NoticeWantedEvents(ISocketTrafficHandler* pHandler, bool bLookAgain)
{
    TRACE_FRAME("SHM::NWE");
    if (m_iReadinessSet < 0 || !pHandler)
        return;
    SSocketHandlerRecord* pRecord = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto found = m_Records.find(pHandler->GetSocket());
        if (found == m_Records.end() || found->second->m_pHandler != pHandler)
            return;
        pRecord = found->second;
        pRecord->AddRef();
    }
    // A record being dispatched is armed by its dispatch when it is given back.
    if (bLookAgain)
    {
        CMutualExclusionLock armLock(pRecord->m_ArmLock);
        if (pRecord->m_iFlags.load(std::memory_order_acquire) == SSocketHandlerRecord::IN_WAIT)
            ArmRecordLocked(pRecord, true);
        else
            pRecord->m_bReportedMeanwhile = true;
    }
    else if (pRecord->m_iFlags.load(std::memory_order_acquire) == SSocketHandlerRecord::IN_WAIT)
        ArmRecord(pRecord);
    pRecord->Release();
}

int CSocketHandlersManager::GetPassCounter()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_iPassCounter;
}

int CSocketHandlersManager::GetHandlerCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int>(m_Records.size());
}

int64_t CSocketHandlersManager::TakeWaitTime()
{
    TRACE_FRAME("SHM::TWT");
    CMutualExclusionLock lock(m_Mutex);
    int64_t llTicks = m_llWaitTicks;
    m_llWaitTicks = 0;
    return llTicks;
}

void CSocketHandlersManager::ClearMarks(uint32_t dwThread)
{
    for (auto& entry : m_Records)
    {
        SSocketHandlerRecord* pRecord = entry.second;
        if ((pRecord->m_iFlags.load(std::memory_order_relaxed) & SSocketHandlerRecord::IN_WAIT) &&
            pRecord->m_dwWaitingThread.load(std::memory_order_relaxed) == dwThread)
        {
            pRecord->m_dwWaitingThread.store(NO_THREAD_ID, std::memory_order_relaxed);
            pRecord->m_iFlags.fetch_and(~SSocketHandlerRecord::IN_WAIT, std::memory_order_release);
        }
    }
}

namespace
{
using RecordList = std::vector<SSocketHandlerRecord*>;

// By the pass served last, longest ago first; sockets served in the same
// pass in socket order, as a wait over the registered sockets meets them.
void SortByLastServedPass(RecordList& list)
{
    std::sort(list.begin(), list.end(), [](SSocketHandlerRecord* pLeft, SSocketHandlerRecord* pRight) {
        const int32_t iLeft = pLeft->m_iLastServedPass.load(std::memory_order_relaxed);
        const int32_t iRight = pRight->m_iLastServedPass.load(std::memory_order_relaxed);
        return iLeft != iRight ? iLeft < iRight : pLeft->m_Socket < pRight->m_Socket;
    });
}

// Per-thread scratch, kept between waits so that a wait allocates nothing.
struct SWaitScratch
{
    std::vector<SPollEntry> m_Entries;
    // The records a sweep arms, each counted while listed.
    std::vector<SSocketHandlerRecord*> m_Sweep;
    RecordList m_Inputs;
    RecordList m_Outputs;
    RecordList m_Errors;

    void ClearLists()
    {
        m_Inputs.clear();
        m_Outputs.clear();
        m_Errors.clear();
    }
};
thread_local SWaitScratch t_WaitScratch;

// Puts a reported record in the lists of what was reported, each entry with
// a reference; returns the queued flags.
int QueueReported(SSocketHandlerRecord* pRecord, short sReturned, SWaitScratch& scratch)
{
    int iQueued = 0;
    auto queue = [&](RecordList& list, int iFlag) {
        iQueued |= iFlag;
        pRecord->AddRef();
        list.push_back(pRecord);
    };
    if (sReturned & POLL_READ_EVENTS)
        queue(scratch.m_Inputs, SSocketHandlerRecord::QUEUED_INPUT);
    if (sReturned & POLL_WRITE_EVENTS)
        queue(scratch.m_Outputs, SSocketHandlerRecord::QUEUED_OUTPUT);
    if (sReturned & POLL_ERROR_EVENTS)
        queue(scratch.m_Errors, SSocketHandlerRecord::QUEUED_ERROR);
    return iQueued;
}
} // namespace

int CSocketHandlersManager::Wait(unsigned uiTimeoutMs)
{
    return m_iReadinessSet >= 0 ? WaitReadinessSet(uiTimeoutMs) : WaitPoll(uiTimeoutMs);
}

void CSocketHandlersManager::FailedWait(const char* szFormat)
{
    const int iError = ::GetLastSocketError();
    m_iLastSocketError.store(iError, std::memory_order_relaxed);
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, szFormat, iError, GetSystemErrorText(iError).c_str());
}

void CSocketHandlersManager::ArmRecord(SSocketHandlerRecord* pRecord)
{
    CMutualExclusionLock armLock(pRecord->m_ArmLock);
    ArmRecordLocked(pRecord, false);
}

void CSocketHandlersManager::ArmRecordLocked(SSocketHandlerRecord* pRecord, bool bLookAgain)
{
    // A removed record is never armed again, and a queued one is armed by
    // its dispatching thread when it is done.
    constexpr int QUEUED = SSocketHandlerRecord::QUEUED_INPUT | SSocketHandlerRecord::QUEUED_OUTPUT |
                           SSocketHandlerRecord::QUEUED_ERROR;
    if (pRecord->m_bRemoved || (pRecord->m_iFlags.load(std::memory_order_acquire) & QUEUED))
        return;
    const int iWanted = pRecord->m_pHandler->GetWantedEvents() & (SOCKET_WANTS_READ | SOCKET_WANTS_WRITE);
    const short sEvents = EventsOf(iWanted);
    const bool bWasArmed = (pRecord->m_iFlags.load(std::memory_order_relaxed) & SSocketHandlerRecord::IN_WAIT) != 0;
    if (sEvents == 0)
    {
        // Wanting nothing, the socket is not in the set at all: even its
        // errors wait until it wants something again.
        if (pRecord->m_bInSet)
            RemoveFromReadinessSet(m_iReadinessSet, pRecord->m_Socket);
        pRecord->m_bInSet = false;
        pRecord->m_bReportedMeanwhile = false;
        pRecord->m_iUnsure = 0;
        if (bWasArmed)
        {
            pRecord->m_iFlags.fetch_and(~SSocketHandlerRecord::IN_WAIT, std::memory_order_relaxed);
            --m_iArmed;
        }
        return;
    }
    // The set reports changes only. It is asked to look at the socket's
    // present state when the socket is new to it, wants more than it
    // watches, or when a reported kind that is wanted (or an error, which
    // stays) may not have been used up. Events it watches beyond what is
    // wanted are dropped at the next such look: they cost nothing meanwhile.
    const bool bLook = bLookAgain || !pRecord->m_bInSet || (sEvents & ~pRecord->m_sRegistered) != 0 ||
                       (pRecord->m_iUnsure & (iWanted | KIND_ERROR)) != 0 || pRecord->m_bReportedMeanwhile;
    if (bLook)
    {
        if (!ArmInReadinessSet(m_iReadinessSet, pRecord->m_Socket, sEvents, pRecord->m_ullID, !pRecord->m_bInSet))
            return;
        pRecord->m_bInSet = true;
        pRecord->m_sRegistered = sEvents;
        pRecord->m_iUnsure = 0;
        pRecord->m_bReportedMeanwhile = false;
    }
    if (!bWasArmed)
    {
        pRecord->m_dwWaitingThread.store(NO_THREAD_ID, std::memory_order_relaxed);
        pRecord->m_iFlags.fetch_or(SSocketHandlerRecord::IN_WAIT, std::memory_order_relaxed);
        ++m_iArmed;
    }
}

void CSocketHandlersManager::Sweep(unsigned uiTimeoutMs)
{
    TRACE_FRAME("SHM::Sweep");
    // The loop's lock only lists the records: asking a thousand handlers
    // what they want and arming them would keep every other thread from
    // taking its reports meanwhile. Each record is armed under its own lock,
    // as a dispatch arms it, and a removed one is left alone.
    std::vector<SSocketHandlerRecord*>& records = t_WaitScratch.m_Sweep;
    {
        CMutualExclusionLock lock(m_Mutex, uiTimeoutMs);
        const int64_t llNow = GetRawTicks();
        if (!lock.IsLocked() ||
            llNow - m_llLastSweep.load(std::memory_order_relaxed) < MicrosecondsToTicks(SWEEP_MICROSECONDS))
            return;
        m_llLastSweep.store(llNow, std::memory_order_relaxed);
        records.reserve(m_Records.size());
        for (auto& entry : m_Records)
        {
            entry.second->AddRef();
            records.push_back(entry.second);
        }
    }
    for (SSocketHandlerRecord* pRecord : records)
    {
        // Free records only (a queued one is armed by its dispatch): one that
        // wanted nothing may want something now, and one that waits may
        // want other events.
        ArmRecord(pRecord);
        pRecord->Release();
    }
    records.clear();
}

void CSocketHandlersManager::FinishQueued(SSocketHandlerRecord* pRecord, int iBit, int iHints)
{
    if (m_iReadinessSet < 0)
    {
        pRecord->m_iFlags.fetch_and(~iBit, std::memory_order_acq_rel);
        return;
    }
    // Armed again under the record's own lock only: the manager's lock is
    // not taken once per dispatched socket.
    CMutualExclusionLock armLock(pRecord->m_ArmLock);
    // Input read to the end counts only when no hang-up or error came with
    // it: those stay, and no later change would report them again.
    if ((iHints & KIND_READ) &&
        !(pRecord->m_sReported.load(std::memory_order_relaxed) & (POLL_READ_HANGUP | POLL_ERROR_EVENTS)))
        pRecord->m_iUnsure &= ~KIND_READ;
    if (iHints & KIND_WRITE)
        pRecord->m_iUnsure &= ~KIND_WRITE;
    if (iHints & KIND_PENDING)
        pRecord->m_bInputPending = true;
    const int iLeft = pRecord->m_iFlags.fetch_and(~iBit, std::memory_order_acq_rel) & ~iBit;
    if (iLeft != 0 || pRecord->m_bRemoved)
        return;
    pRecord->m_ullReleasedAt = m_ullReleases.fetch_add(1, std::memory_order_acq_rel) + 1;
    ArmRecordLocked(pRecord, false);
    if (pRecord->m_bInputPending && (pRecord->m_iFlags.load(std::memory_order_relaxed) & SSocketHandlerRecord::IN_WAIT))
    {
        pRecord->m_bInputPending = false;
        pRecord->AddRef();
        CMutualExclusionLock pendingLock(m_PendingLock);
        m_PendingInputs.push_back(pRecord);
        m_iPending.fetch_add(1, std::memory_order_release);
    }
}

int CSocketHandlersManager::WaitReadinessSet(unsigned uiTimeoutMs)
{
    TRACE_FRAME("SHM::WaitRS");
    const char* szState = "Lock";
    TRACE_WATCH(szState);
    SWaitScratch& scratch = t_WaitScratch;
    int32_t iPass = 0;
    if (GetRawTicks() - m_llLastSweep.load(std::memory_order_relaxed) >= MicrosecondsToTicks(SWEEP_MICROSECONDS))
    {
        szState = "sweep";
        Sweep(uiTimeoutMs);
    }
    {
        szState = "Lock";
        CMutualExclusionLock lock(m_Mutex, uiTimeoutMs);
        if (!lock.IsLocked())
            return SOCKET_WAIT_NO_EVENTS;
        if (m_Records.empty())
            return SOCKET_WAIT_NOTHING_TO_WAIT;
        szState = "prepare for wait";
        // Every armed socket already has a waiting thread to report it.
        const int iArmed = m_iArmed.load(std::memory_order_acquire);
        const bool bPending = m_iPending.load(std::memory_order_acquire) > 0;
        if (!bPending && (iArmed == 0 || iArmed <= m_iWaiting))
            return SOCKET_WAIT_NOTHING_TO_WAIT;
        ++m_iWaiting;
        szState = "unlock before wait";
        lock.Unlock();
        SReadinessReport reports[MAX_REPORTS_PER_WAIT];
        // Records given back from now on may have read what the wait is
        // about to report: the system takes its reports at any moment of the
        // wait, not at its end.
        const uint64_t ullReleasesBefore = m_ullReleases.load(std::memory_order_acquire);
        szState = "get raw time before wait";
        const int64_t llStart = GetRawTicks();
        szState = "wait";
        const int iResult = WaitOnReadinessSet(m_iReadinessSet, reports, MAX_REPORTS_PER_WAIT,
                                               bPending ? 0 : static_cast<int>(uiTimeoutMs));
        const int iError = ::GetLastSocketError();
        szState = "get raw time after wait";
        const int64_t llElapsed = GetRawTicks() - llStart;
        szState = "lock after wait";
        lock.TryAgain();
        --m_iWaiting;
        if (llElapsed > 0)
            m_llWaitTicks += llElapsed;
        if (iResult < 0)
        {
            errno = iError;
            FailedWait("Failed to poll: socket error %d = %ls");
            return SOCKET_WAIT_FAILED;
        }
        std::vector<SSocketHandlerRecord*> pending;
        if (m_iPending.load(std::memory_order_acquire) > 0)
        {
            CMutualExclusionLock pendingLock(m_PendingLock);
            pending.swap(m_PendingInputs);
            m_iPending.store(0, std::memory_order_release);
        }
        if (iResult == 0 && pending.empty())
            return SOCKET_WAIT_NO_EVENTS;

        szState = "set handlers for wait result";
        scratch.ClearLists();
        // Records whose handlers hold input go first, as if the set had
        // reported input; one being dispatched keeps the mark for its next
        // give-back.
        for (SSocketHandlerRecord* pRecord : pending)
        {
            {
                CMutualExclusionLock armLock(pRecord->m_ArmLock);
                const int iFlags = pRecord->m_iFlags.load(std::memory_order_relaxed);
                if (!pRecord->m_bRemoved && pRecord->m_bInSet)
                {
                    if (!(iFlags & SSocketHandlerRecord::IN_WAIT))
                        pRecord->m_bInputPending = true;
                    else if ((pRecord->m_pHandler->GetWantedEvents() & SOCKET_WANTS_READ) != 0)
                    {
                        const int iQueued = QueueReported(pRecord, POLL_READ_EVENTS, scratch);
                        --m_iArmed;
                        pRecord->m_sReported.store(POLL_READ_EVENTS, std::memory_order_relaxed);
                        pRecord->m_iFlags.store(iQueued, std::memory_order_relaxed);
                    }
                }
            }
            pRecord->Release();
        }
        // The reported records and their handlers are fetched into the cache
        // together rather than one miss after the other.
        for (int i = 0; i < iResult; ++i)
        {
            const uint32_t uiSlot = static_cast<uint32_t>(reports[i].m_ullKey);
            if (uiSlot < m_RecordsByKey.size() && m_RecordsByKey[uiSlot])
                __builtin_prefetch(m_RecordsByKey[uiSlot]);
        }
        for (int i = 0; i < iResult; ++i)
        {
            const uint32_t uiSlot = static_cast<uint32_t>(reports[i].m_ullKey);
            if (uiSlot < m_RecordsByKey.size() && m_RecordsByKey[uiSlot])
                __builtin_prefetch(m_RecordsByKey[uiSlot]->m_pHandler);
        }
        for (int i = 0; i < iResult; ++i)
        {
            const SReadinessReport& report = reports[i];
            const uint32_t uiSlot = static_cast<uint32_t>(report.m_ullKey);
            SSocketHandlerRecord* pRecord = uiSlot < m_RecordsByKey.size() ? m_RecordsByKey[uiSlot] : nullptr;
            if (!pRecord || pRecord->m_ullID != report.m_ullKey)
                continue;
            CMutualExclusionLock armLock(pRecord->m_ArmLock);
            if (pRecord->m_bRemoved || !pRecord->m_bInSet)
                continue;
            pRecord->m_iUnsure |= KindsOf(report.m_sReturnedEvents);
            const int iFlags = pRecord->m_iFlags.load(std::memory_order_relaxed);
            if (!(iFlags & SSocketHandlerRecord::IN_WAIT))
            {
                // Being dispatched: that dispatch has the socket looked at
                // again when it gives it back. (Not armed at all: the sweep
                // arms it.)
                if (iFlags != 0)
                    pRecord->m_bReportedMeanwhile = true;
                continue;
            }
            if (pRecord->m_ullReleasedAt > ullReleasesBefore)
            {
                // Given back by a dispatch during this wait, maybe after this
                // report was taken: what it reported may be read already.
                // The system looks again.
                ArmRecordLocked(pRecord, true);
                continue;
            }
            // Only what the handler wants now is dispatched; errors always.
            const short sWanted = EventsOf(pRecord->m_pHandler->GetWantedEvents()) | POLL_ERROR_EVENTS;
            const int iQueued = QueueReported(pRecord, report.m_sReturnedEvents & sWanted, scratch);
            if (iQueued == 0)
            {
                ArmRecordLocked(pRecord, false);
                continue;
            }
            --m_iArmed;
            pRecord->m_sReported.store(report.m_sReturnedEvents, std::memory_order_relaxed);
            pRecord->m_iFlags.store(iQueued, std::memory_order_relaxed);
        }
        if (scratch.m_Inputs.empty() && scratch.m_Outputs.empty() && scratch.m_Errors.empty())
            return SOCKET_WAIT_NO_EVENTS;
        iPass = ++m_iPassCounter;
    }
    Dispatch(iPass);
    return SOCKET_WAIT_DISPATCHED;
}

int CSocketHandlersManager::WaitPoll(unsigned uiTimeoutMs)
{
    TRACE_FRAME("SHM::Wait");
    const char* szState = "Lock";
    TRACE_WATCH(szState);
    SWaitScratch& scratch = t_WaitScratch;
    std::vector<SPollEntry>& entries = scratch.m_Entries;
    const uint32_t dwThread = GetCurrentThreadID();
    int32_t iPass = 0;
    {
        CMutualExclusionLock lock(m_Mutex, uiTimeoutMs);
        if (!lock.IsLocked())
            return SOCKET_WAIT_NO_EVENTS;
        if (m_Records.empty())
            return SOCKET_WAIT_NOTHING_TO_WAIT;

        szState = "prepare for poll";
        entries.clear();
        for (auto& entry : m_Records)
        {
            SSocketHandlerRecord* pRecord = entry.second;
            if (pRecord->m_iFlags.load(std::memory_order_acquire) != 0)
                continue;
            const int iWanted = pRecord->m_pHandler->GetWantedEvents();
            if (iWanted == 0)
                continue;
            short sEvents = EventsOf(iWanted);
            if (sEvents & POLL_READ_EVENTS)
                sEvents |= POLL_READ_HANGUP;
            entries.push_back(SPollEntry{entry.first, sEvents, 0});
            pRecord->m_dwWaitingThread.store(dwThread, std::memory_order_relaxed);
            pRecord->m_iFlags.store(SSocketHandlerRecord::IN_WAIT, std::memory_order_relaxed);
        }
        if (entries.empty())
            return SOCKET_WAIT_NOTHING_TO_WAIT;

        szState = "unlock before poll";
        lock.Unlock();
        szState = "get raw time before poll";
        const int64_t llStart = GetRawTicks();
        szState = "poll";
        const int iResult = PollSockets(entries.data(), static_cast<unsigned>(entries.size()),
                                        static_cast<int>(uiTimeoutMs));
        if (iResult < 0)
        {
            FailedWait("Failed to poll: socket error %d = %ls");
            lock.TryAgain();
            ClearMarks(dwThread);
            return SOCKET_WAIT_FAILED;
        }
        szState = "get raw time after poll";
        const int64_t llElapsed = GetRawTicks() - llStart;
        szState = "lock after poll";
        lock.TryAgain();
        if (llElapsed > 0)
            m_llWaitTicks += llElapsed;
        if (iResult == 0)
        {
            ClearMarks(dwThread);
            return SOCKET_WAIT_NO_EVENTS;
        }

        iPass = ++m_iPassCounter;
        szState = "set handlers for poll result";
        scratch.ClearLists();
        for (const SPollEntry& entry : entries)
        {
            if (entry.m_sReturnedEvents == 0)
                continue;
            auto found = m_Records.find(entry.m_Socket);
            if (found == m_Records.end())
                continue;
            SSocketHandlerRecord* pRecord = found->second;
            if (!(pRecord->m_iFlags.load(std::memory_order_relaxed) & SSocketHandlerRecord::IN_WAIT) ||
                pRecord->m_dwWaitingThread.load(std::memory_order_relaxed) != dwThread)
                continue;
            const int iQueued = QueueReported(pRecord, entry.m_sReturnedEvents, scratch);
            pRecord->m_sReported.store(entry.m_sReturnedEvents, std::memory_order_relaxed);
            pRecord->m_iFlags.fetch_or(iQueued, std::memory_order_relaxed);
        }
        ClearMarks(dwThread);
    }

    Dispatch(iPass);
    return SOCKET_WAIT_DISPATCHED;
}

void CSocketHandlersManager::Dispatch(int32_t iPass)
{
    TRACE_FRAME("SHM::Disp");
    const char* szState = "sort inputs";
    TRACE_WATCH(szState);
    SWaitScratch& scratch = t_WaitScratch;
    RecordList& inputs = scratch.m_Inputs;
    RecordList& outputs = scratch.m_Outputs;
    RecordList& errors = scratch.m_Errors;
    t_bPendingTaken = m_iReadinessSet >= 0;
    // Nothing below holds the loop's lock.
    SortByLastServedPass(inputs);
    szState = "sort outputs";
    SortByLastServedPass(outputs);
    szState = "sort errors";
    SortByLastServedPass(errors);
    szState = "set indices";
    for (RecordList* pList : {&inputs, &outputs, &errors})
        for (SSocketHandlerRecord* pRecord : *pList)
            pRecord->m_iLastServedPass.store(iPass, std::memory_order_relaxed);

    // The handlers may wait again on this thread's scratch lists (a handler
    // never calls Wait, but copy them all the same so that reentry is safe).
    RecordList localInputs;
    RecordList localOutputs;
    RecordList localErrors;
    localInputs.swap(inputs);
    localOutputs.swap(outputs);
    localErrors.swap(errors);

    {
        // Several devices' messages of one pass reach a viewer in one call
        // rather than one call each.
        CGatheredSends gathered;
        szState = "handle inputs";
        for (SSocketHandlerRecord* pRecord : localInputs)
        {
            ISocketTrafficHandler* pHandler = pRecord->m_pHandler;
            intptr_t iValue = 0;
            t_iDispatchedInputEvents = pRecord->m_sReported.load(std::memory_order_relaxed);
            const uint64_t ullGathered = CGatheredSends::GatheredCount();
            const int iHints = CallHandler(pRecord->m_Socket, [&] { iValue = pHandler->HandleInput(); });
            t_iDispatchedInputEvents = 0;
            // A handler that fanned out (a device's frame to its viewers) has
            // it sent before its socket is given back: the next input of
            // that socket, on another thread, then follows it rather than
            // meeting it on every viewer's link.
            gathered.RenewAfter(CGatheredSends::GatheredCount() - ullGathered >= FAN_OUT_BLOCKS
                                    ? 0
                                    : PASS_GATHER_MICROSECONDS);
            // Another thread may wait for the socket's next input meanwhile.
            FinishQueued(pRecord, SSocketHandlerRecord::QUEUED_INPUT, iHints);
            pHandler->ProcessInput(iValue);
        }
        const auto handleEach = [&](const RecordList& records, int iQueued, void (ISocketTrafficHandler::*pfnHandle)())
        {
            for (SSocketHandlerRecord* pRecord : records)
            {
                ISocketTrafficHandler* pHandler = pRecord->m_pHandler;
                const int iHints = CallHandler(pRecord->m_Socket, [&] { (pHandler->*pfnHandle)(); });
                FinishQueued(pRecord, iQueued, iHints);
                gathered.RenewAfter(PASS_GATHER_MICROSECONDS);
            }
        };
        szState = "handle errors";
        handleEach(localErrors, SSocketHandlerRecord::QUEUED_ERROR, &ISocketTrafficHandler::HandleError);
        szState = "handle outputs";
        handleEach(localOutputs, SSocketHandlerRecord::QUEUED_OUTPUT, &ISocketTrafficHandler::HandleOutput);
        szState = "send gathered";
    }
    for (RecordList* pList : {&localInputs, &localErrors, &localOutputs})
    {
        for (SSocketHandlerRecord* pRecord : *pList)
            pRecord->Release();
        pList->clear();
    }
    // Give the lists' storage back to the scratch for the next wait.
    if (inputs.capacity() < localInputs.capacity())
        inputs.swap(localInputs);
    if (outputs.capacity() < localOutputs.capacity())
        outputs.swap(localOutputs);
    if (errors.capacity() < localErrors.capacity())
        errors.swap(localErrors);
}
