#include "net/SocketTrafficListener.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"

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

CSocketHandlersManager::CSocketHandlersManager() = default;

CSocketHandlersManager::~CSocketHandlersManager()
{
    CMutualExclusionLock lock(m_Mutex);
    for (auto& entry : m_Records)
        entry.second->Release();
    m_Records.clear();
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
    m_Records.emplace(socket, pRecord);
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
    }
    // A wait that has the record in a list keeps it, and the handler, alive.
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

void SortByLastServedPass(RecordList& list)
{
    std::stable_sort(list.begin(), list.end(), [](SSocketHandlerRecord* pLeft, SSocketHandlerRecord* pRight) {
        return pLeft->m_iLastServedPass.load(std::memory_order_relaxed) <
               pRight->m_iLastServedPass.load(std::memory_order_relaxed);
    });
}

// Per-thread scratch, kept between waits so that a wait allocates nothing.
struct SWaitScratch
{
    std::vector<SPollEntry> m_Entries;
    RecordList m_Inputs;
    RecordList m_Outputs;
    RecordList m_Errors;
};
thread_local SWaitScratch t_WaitScratch;
} // namespace

int CSocketHandlersManager::Wait(unsigned uiTimeoutMs)
{
    TRACE_FRAME("SHM::Wait");
    const char* szState = "Lock";
    TRACE_WATCH(szState);
    SWaitScratch& scratch = t_WaitScratch;
    std::vector<SPollEntry>& entries = scratch.m_Entries;
    RecordList& inputs = scratch.m_Inputs;
    RecordList& outputs = scratch.m_Outputs;
    RecordList& errors = scratch.m_Errors;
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
            short sEvents = 0;
            if (iWanted & SOCKET_WANTS_READ)
                sEvents |= POLL_READ_EVENTS;
            if (iWanted & SOCKET_WANTS_WRITE)
                sEvents |= POLL_WRITE_EVENTS;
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
            const int iError = ::GetLastSocketError();
            m_iLastSocketError.store(iError, std::memory_order_relaxed);
            if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
                LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Failed to poll: socket error %d = %ls", iError,
                             GetSystemErrorText(iError).c_str());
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
        inputs.clear();
        outputs.clear();
        errors.clear();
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
            int iQueued = 0;
            if (entry.m_sReturnedEvents & POLL_READ_EVENTS)
            {
                iQueued |= SSocketHandlerRecord::QUEUED_INPUT;
                pRecord->AddRef();
                inputs.push_back(pRecord);
            }
            if (entry.m_sReturnedEvents & POLL_WRITE_EVENTS)
            {
                iQueued |= SSocketHandlerRecord::QUEUED_OUTPUT;
                pRecord->AddRef();
                outputs.push_back(pRecord);
            }
            if (entry.m_sReturnedEvents & POLL_ERROR_EVENTS)
            {
                iQueued |= SSocketHandlerRecord::QUEUED_ERROR;
                pRecord->AddRef();
                errors.push_back(pRecord);
            }
            pRecord->m_iFlags.fetch_or(iQueued, std::memory_order_relaxed);
        }
        ClearMarks(dwThread);
    }

    // Nothing below holds the loop's lock.
    szState = "sort inputs";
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

    szState = "handle inputs";
    for (SSocketHandlerRecord* pRecord : localInputs)
    {
        intptr_t iValue = pRecord->m_pHandler->HandleInput();
        pRecord->m_iFlags.fetch_and(~SSocketHandlerRecord::QUEUED_INPUT, std::memory_order_release);
        pRecord->m_pHandler->ProcessInput(iValue);
    }
    szState = "handle errors";
    for (SSocketHandlerRecord* pRecord : localErrors)
    {
        pRecord->m_pHandler->HandleError();
        pRecord->m_iFlags.fetch_and(~SSocketHandlerRecord::QUEUED_ERROR, std::memory_order_release);
    }
    szState = "handle outputs";
    for (SSocketHandlerRecord* pRecord : localOutputs)
    {
        pRecord->m_pHandler->HandleOutput();
        pRecord->m_iFlags.fetch_and(~SSocketHandlerRecord::QUEUED_OUTPUT, std::memory_order_release);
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
    return SOCKET_WAIT_DISPATCHED;
}
