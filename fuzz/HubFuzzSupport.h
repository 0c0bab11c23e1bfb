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

#include <string>
#include <vector>

namespace fuzzhub
{
// Keeps its tasks until RunAll or AbortAll.
class CHeldScheduler : public IScheduler, public ISendingContextProvider
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    bool Schedule(int64_t, const char*, IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute,
                  PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter, int32_t iValue) override
    {
        m_Entries.push_back({pTask, pfnExecute, pfnAbort, pParameter, iValue});
        return true;
    }
    bool RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
            if (it->m_pTask == pTask && it->m_pfnExecute == pfnExecute && it->m_pParameter == pParameter &&
                it->m_iValue == iValue)
            {
                m_Entries.erase(it);
                return true;
            }
        return false;
    }
    int RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute) override
    {
        return static_cast<int>(std::erase_if(
            m_Entries, [&](const SEntry& e) { return e.m_pTask == pTask && e.m_pfnExecute == pfnExecute; }));
    }
    int AbortAll() override
    {
        std::vector<SEntry> entries;
        entries.swap(m_Entries);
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
        for (const SEntry& entry : m_Entries)
            if (entry.m_pTask == pTask && entry.m_pfnExecute == pfnExecute)
                return true;
        return false;
    }
    bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        for (const SEntry& entry : m_Entries)
            if (entry.m_pTask == pTask && entry.m_pfnExecute == pfnExecute && entry.m_pParameter == pParameter &&
                entry.m_iValue == iValue)
                return true;
        return false;
    }
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int DumpQueue(char*, int) override { return 0; }
    bool Wait(CWaitableEvent*, uint32_t) override { return false; }
    int GetQueueLength() override { return static_cast<int>(m_Entries.size()); }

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
        for (int iRound = 0; iRound < 8 && !m_Entries.empty(); ++iRound)
        {
            std::vector<SEntry> entries;
            entries.swap(m_Entries);
            for (SEntry& entry : entries)
            {
                bool bRearm = false;
                if (entry.m_pTask)
                    entry.m_pTask->Execute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
                else if (entry.m_pfnExecute)
                    entry.m_pfnExecute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
                if (bRearm)
                    m_Rearmed.push_back(entry);
            }
        }
        m_Entries.insert(m_Entries.end(), m_Rearmed.begin(), m_Rearmed.end());
        m_Rearmed.clear();
    }

private:
    struct SEntry
    {
        IScheduledTask* m_pTask;
        PFN_SCHEDULED_TASK m_pfnExecute;
        PFN_SCHEDULED_TASK_ABORT m_pfnAbort;
        void* m_pParameter;
        int32_t m_iValue;
    };
    std::vector<SEntry> m_Entries;
    std::vector<SEntry> m_Rearmed;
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
