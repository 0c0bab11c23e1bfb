#pragma once
// The hub targets: a hub made as the service makes it, whose delayed answers
// (login replies, challenges) wait in a scheduler the target runs at once
// after each input, so an input's whole effect is seen before the next one.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/context/tests/ContextTestSupport.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "messaging/core/PollingThreads.h"
#include "messaging/core/tests/HubTestAccess.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace fuzzhub
{
// Holds what the hub schedules until the input's end, when the harness runs
// it. The password check threads schedule their answers from threads of
// their own, so the queue is locked; tasks run with it unlocked.
class CHeldScheduler : public IScheduler, public ISendingContextProvider
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    bool Schedule(int64_t, const char*, IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute,
                  PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter, int32_t iValue) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries.push_back({pTask, pfnExecute, pfnAbort, pParameter, iValue});
        return true;
    }
    bool RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
            if (it->Is(pTask, pfnExecute, pParameter, iValue))
            {
                m_Entries.erase(it);
                return true;
            }
        return false;
    }
    int RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<int>(std::erase_if(m_Entries, [&](const SEntry& e) { return e.Is(pTask, pfnExecute); }));
    }
    int AbortAll() override
    {
        std::vector<SEntry> entries = Take();
        for (SEntry& entry : entries)
        {
            if (entry.m_pTask)
                entry.m_pTask->OnAborted(this, entry.m_pParameter, entry.m_iValue);
            else if (entry.m_pfnAbort)
                entry.m_pfnAbort(this, entry.m_pParameter, entry.m_iValue);
        }
        return static_cast<int>(entries.size());
    }
    bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::any_of(m_Entries.begin(), m_Entries.end(), [&](const SEntry& e) { return e.Is(pTask, pfnExecute); });
    }
    bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::any_of(m_Entries.begin(), m_Entries.end(),
                           [&](const SEntry& e) { return e.Is(pTask, pfnExecute, pParameter, iValue); });
    }
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int DumpQueue(char*, int) override { return 0; }
    bool Wait(CWaitableEvent*, uint32_t) override { return false; }
    int GetQueueLength() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<int>(m_Entries.size());
    }

    // ISendingContextProvider: the hub's sending scheduler.
    IScheduler* GetSendingScheduler(int* piIndex) override
    {
        if (piIndex)
            *piIndex = 0;
        return this;
    }

    // Runs what waits, and what those tasks schedule, once each; rearmed
    // tasks (clean-ups) are left for the next input.
    void RunAll()
    {
        std::vector<SEntry> rearmed;
        for (int iRound = 0; iRound < 8; ++iRound)
        {
            std::vector<SEntry> entries = Take();
            if (entries.empty())
                break;
            for (SEntry& entry : entries)
            {
                bool bRearm = false;
                if (entry.m_pTask)
                    entry.m_pTask->Execute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
                else if (entry.m_pfnExecute)
                    entry.m_pfnExecute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
                if (bRearm)
                    rearmed.push_back(entry);
            }
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries.insert(m_Entries.end(), rearmed.begin(), rearmed.end());
    }

private:
    struct SEntry
    {
        IScheduledTask* m_pTask;
        PFN_SCHEDULED_TASK m_pfnExecute;
        PFN_SCHEDULED_TASK_ABORT m_pfnAbort;
        void* m_pParameter;
        int32_t m_iValue;

        bool Is(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) const
        {
            return m_pTask == pTask && m_pfnExecute == pfnExecute;
        }
        bool Is(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) const
        {
            return Is(pTask, pfnExecute) && m_pParameter == pParameter && m_iValue == iValue;
        }
    };
    std::vector<SEntry> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<SEntry> entries;
        entries.swap(m_Entries);
        return entries;
    }

    std::mutex m_Mutex;
    std::vector<SEntry> m_Entries;
};

// A hub whose sending scheduler is the held one; made once per process.
inline CMessagingProtocolManagement* MakeHub(CHeldScheduler& scheduler)
{
    auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    pHub->AddRef();
    FUZZ_CHECK(pHub->Initialize());
    CHubTestAccess::SetSendingProvider(pHub, &scheduler);
    return pHub;
}

// An accepted link of the hub over a memory connection, from 10.0.0.9.
struct SHubLink
{
    SHubLink(CMessagingProtocolManagement* pHub, int32_t iFormat) : m_pHub(pHub)
    {
        m_pConnection = new AutoDeleteSimpleObjectImpl<CMemoryConnection>();
        m_pConnection->AddRef();
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pContext->AddRef();
        m_pContext->StartTCPConnectionProtocol(pHub, m_pConnection, true, "peer.example", "10.0.0.9", 5000, false,
                                               nullptr, nullptr, cfKztBinary, false);
        m_pContext->m_cfConnectionFormat = iFormat;
    }
    ~SHubLink()
    {
        m_pHub->HandleContextTermination(m_pContext);
        m_pContext->Disconnect();
        m_pContext->Release();
        m_pConnection->Release();
    }
    SHubLink(const SHubLink&) = delete;
    SHubLink& operator=(const SHubLink&) = delete;

    CMessagingProtocolManagement* m_pHub;
    CMemoryConnection* m_pConnection;
    CMessagingConnectionContext* m_pContext;
};
} // namespace fuzzhub
