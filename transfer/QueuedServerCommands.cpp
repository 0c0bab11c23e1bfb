/*
 * Counts the waiting commands of each link: Admit takes a place and Done gives it back. Each
 * non-null Admit that returned true needs one Done, a refused one none. The mutex guards both the
 * cap and the counts.
 */
#include "transfer/QueuedServerCommands.h"

#include "foundation/TraceFrame.h"

void CQueuedServerCommandsCount::SetLimit(int32_t iLimit)
{
    TRACE_FRAME("QSCC::SL");
    if (iLimit < 1)
        return;
    CMutualExclusionLock lock(m_Mutex);
    m_iLimit = iLimit;
}

int32_t CQueuedServerCommandsCount::GetLimit()
{
    TRACE_FRAME("QSCC::GL");
    CMutualExclusionLock lock(m_Mutex);
    return m_iLimit;
}

bool CQueuedServerCommandsCount::Admit(const void* pConnection)
{
    TRACE_FRAME("QSCC::A");
    if (!pConnection)
        return true;
    CMutualExclusionLock lock(m_Mutex);
    // A new link starts at 0, and as the cap is at least 1, a refusal never leaves an empty entry
    // behind.
    int32_t& iCount = m_Counts[pConnection];
    if (iCount >= m_iLimit)
        return false;
    ++iCount;
    return true;
}

void CQueuedServerCommandsCount::Done(const void* pConnection)
{
    TRACE_FRAME("QSCC::D");
    if (!pConnection)
        return;
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Counts.find(pConnection);
    if (it == m_Counts.end())
        return;
    // Erasing at zero keeps links that are gone from filling the map.
    if (--it->second <= 0)
        m_Counts.erase(it);
}

int32_t CQueuedServerCommandsCount::GetCount(const void* pConnection)
{
    TRACE_FRAME("QSCC::GC");
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Counts.find(pConnection);
    return it == m_Counts.end() ? 0 : it->second;
}
