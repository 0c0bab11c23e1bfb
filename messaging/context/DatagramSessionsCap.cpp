#include "messaging/context/DatagramSessionsCap.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"

CUnconfirmedDatagramSessions::~CUnconfirmedDatagramSessions()
{
    Clear();
}

void CUnconfirmedDatagramSessions::SetLimits(int32_t iTotal, int32_t iPerAddress)
{
    TRACE_FRAME("UDS::SL");
    CMutualExclusionLock lock(m_Lock);
    m_iTotal = iTotal > 0 ? iTotal : DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS;
    m_iPerAddress = iPerAddress > 0 ? iPerAddress : DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS_PER_ADDRESS;
}

void CUnconfirmedDatagramSessions::PruneLocked()
{
    TRACE_FRAME("UDS::P");
    for (auto it = m_Entries.begin(); it != m_Entries.end();)
    {
        CMessagingConnectionContext* pContext = it->m_pContext;
        if (pContext->IsDatagramSessionConfirmed() || !pContext->m_bMaintained.load())
        {
            pContext->Release();
            it = m_Entries.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void CUnconfirmedDatagramSessions::Add(CMessagingConnectionContext* pContext, const std::string& strAddress,
                                       std::vector<CMessagingConnectionContext*>& evicted)
{
    TRACE_FRAME("UDS::A");
    if (!pContext)
        return;
    CMutualExclusionLock lock(m_Lock);
    PruneLocked();
    int32_t iSameAddress = 0;
    for (const SEntry& entry : m_Entries)
        if (entry.m_strAddress == strAddress)
            ++iSameAddress;
    // The oldest of the address first, then the oldest of all.
    for (auto it = m_Entries.begin(); iSameAddress >= m_iPerAddress && it != m_Entries.end();)
    {
        if (it->m_strAddress == strAddress)
        {
            evicted.push_back(it->m_pContext);
            it = m_Entries.erase(it);
            --iSameAddress;
        }
        else
        {
            ++it;
        }
    }
    while (static_cast<int32_t>(m_Entries.size()) >= m_iTotal && !m_Entries.empty())
    {
        evicted.push_back(m_Entries.front().m_pContext);
        m_Entries.pop_front();
    }
    pContext->AddRef();
    m_Entries.push_back({pContext, strAddress});
}

int32_t CUnconfirmedDatagramSessions::GetCount()
{
    TRACE_FRAME("UDS::GC");
    CMutualExclusionLock lock(m_Lock);
    PruneLocked();
    return static_cast<int32_t>(m_Entries.size());
}

void CUnconfirmedDatagramSessions::Clear()
{
    TRACE_FRAME("UDS::C");
    std::deque<SEntry> entries;
    {
        CMutualExclusionLock lock(m_Lock);
        entries.swap(m_Entries);
    }
    for (SEntry& entry : entries)
        entry.m_pContext->Release();
}
