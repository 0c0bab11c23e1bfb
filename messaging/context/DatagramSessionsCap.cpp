#include "messaging/context/DatagramSessionsCap.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <algorithm>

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

bool CUnconfirmedDatagramSessions::IsSettled(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("UDS::IS");
    return pContext->IsDatagramSessionConfirmed() || !pContext->m_bMaintained.load();
}

void CUnconfirmedDatagramSessions::DropLocked(const std::string& strAddress)
{
    TRACE_FRAME("UDS::DL");
    auto it = m_PerAddress.find(strAddress);
    if (it != m_PerAddress.end() && --it->second <= 0)
        m_PerAddress.erase(it);
}

void CUnconfirmedDatagramSessions::PruneLocked()
{
    TRACE_FRAME("UDS::P");
    m_iAddsSincePrune = 0;
    for (auto it = m_Entries.begin(); it != m_Entries.end();)
    {
        CMessagingConnectionContext* pContext = it->m_pContext;
        if (IsSettled(pContext))
        {
            DropLocked(it->m_strAddress);
            pContext->Release();
            it = m_Entries.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void CUnconfirmedDatagramSessions::PruneAddressLocked(const std::string& strAddress)
{
    TRACE_FRAME("UDS::PA");
    for (auto it = m_Entries.begin(); it != m_Entries.end();)
    {
        CMessagingConnectionContext* pContext = it->m_pContext;
        if (it->m_strAddress == strAddress && IsSettled(pContext))
        {
            DropLocked(it->m_strAddress);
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
    if (++m_iAddsSincePrune >= std::max<int32_t>(1, m_iTotal / 8))
        PruneLocked();
    auto count = m_PerAddress.find(strAddress);
    int32_t iSameAddress = count == m_PerAddress.end() ? 0 : count->second;
    if (iSameAddress >= m_iPerAddress)
    {
        PruneAddressLocked(strAddress);
        count = m_PerAddress.find(strAddress);
        iSameAddress = count == m_PerAddress.end() ? 0 : count->second;
    }
    // The oldest of the address first, then the oldest of all.
    for (auto it = m_Entries.begin(); iSameAddress >= m_iPerAddress && it != m_Entries.end();)
    {
        if (it->m_strAddress == strAddress)
        {
            evicted.push_back(it->m_pContext);
            DropLocked(it->m_strAddress);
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
        SEntry& front = m_Entries.front();
        DropLocked(front.m_strAddress);
        if (IsSettled(front.m_pContext))
            front.m_pContext->Release(); // no longer one to cap
        else
            evicted.push_back(front.m_pContext);
        m_Entries.pop_front();
    }
    pContext->AddRef();
    m_Entries.push_back({pContext, strAddress});
    ++m_PerAddress[strAddress];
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
        m_PerAddress.clear();
        m_iAddsSincePrune = 0;
    }
    for (SEntry& entry : entries)
        entry.m_pContext->Release();
}
