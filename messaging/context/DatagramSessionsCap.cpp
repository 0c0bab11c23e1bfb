/*
 * Keeps a bounded, age-ordered record of links that datagram senders opened and whose peers have
 * not yet confirmed them. Add first lets the sweep drop a few settled links, then makes room under
 * the address's limit, then under the total, and last appends the new link to both lists. Each
 * tracked link holds one reference, which UnlinkLocked hands to its caller: settled links are
 * released here, live ones go out through evicted. The methods named Locked share the lists and
 * need m_Lock held by their caller.
 */
#include "messaging/context/DatagramSessionsCap.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"

namespace
{
// Links the sweep looks at per start: more than one, so that it passes over
// all of them well before the total cap's worth of starts.
constexpr int32_t SWEEP_STEPS_PER_START = 2;
} // namespace

CUnconfirmedDatagramSessions::~CUnconfirmedDatagramSessions()
{
    Clear();
}

void CUnconfirmedDatagramSessions::SetLimits(int32_t iTotal, int32_t iPerAddress)
{
    TRACE_FRAME("UDS::SL");
    CMutualExclusionLock lock(m_Lock);
    // Zero or a negative number selects the default. Links already tracked beyond a lowered limit
    // stay until a later Add makes room.
    m_iTotal = iTotal > 0 ? iTotal : DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS;
    m_iPerAddress = iPerAddress > 0 ? iPerAddress : DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS_PER_ADDRESS;
}

bool CUnconfirmedDatagramSessions::IsSettled(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("UDS::IS");
    return !pContext->m_bMaintained.load() || pContext->IsDatagramSessionConfirmed();
}

CMessagingConnectionContext* CUnconfirmedDatagramSessions::UnlinkLocked(int32_t i)
{
    TRACE_FRAME("UDS::UL");
    SNode& node = m_Nodes[i];
    // A sweep cursor left on i would follow m_iNext into the free list, so it steps on to the next
    // link first.
    if (m_iSweep == i)
        m_iSweep = node.m_iNext;
    (node.m_iPrev != NONE ? m_Nodes[node.m_iPrev].m_iNext : m_iOldest) = node.m_iNext;
    (node.m_iNext != NONE ? m_Nodes[node.m_iNext].m_iPrev : m_iNewest) = node.m_iPrev;
    SAddress& address = node.m_itAddress->second;
    (node.m_iPrevOfAddress != NONE ? m_Nodes[node.m_iPrevOfAddress].m_iNextOfAddress : address.m_iOldest) =
        node.m_iNextOfAddress;
    (node.m_iNextOfAddress != NONE ? m_Nodes[node.m_iNextOfAddress].m_iPrevOfAddress : address.m_iNewest) =
        node.m_iPrevOfAddress;
    if (--address.m_iCount <= 0)
        m_PerAddress.erase(node.m_itAddress);
    --m_iSize;
    CMessagingConnectionContext* pContext = node.m_pContext;
    // Clearing the node drops its old neighbours and context; from here on m_iNext chains free
    // nodes instead of tracked ones.
    node = SNode{};
    node.m_iNext = m_iFree;
    m_iFree = i;
    return pContext;
}

void CUnconfirmedDatagramSessions::PruneLocked()
{
    TRACE_FRAME("UDS::P");
    for (int32_t i = m_iOldest; i != NONE;)
    {
        // Read before the unlink, which overwrites m_iNext with the free chain.
        const int32_t iNext = m_Nodes[i].m_iNext;
        if (IsSettled(m_Nodes[i].m_pContext))
            UnlinkLocked(i)->Release();
        i = iNext;
    }
}

void CUnconfirmedDatagramSessions::PruneAddressLocked(SAddress& address)
{
    TRACE_FRAME("UDS::PA");
    // The address is not read after an unlink: its entry goes with its
    // last link.
    for (int32_t i = address.m_iOldest; i != NONE;)
    {
        const int32_t iNext = m_Nodes[i].m_iNextOfAddress;
        if (IsSettled(m_Nodes[i].m_pContext))
            UnlinkLocked(i)->Release();
        i = iNext;
    }
}

void CUnconfirmedDatagramSessions::SweepLocked(int32_t iSteps)
{
    TRACE_FRAME("UDS::S");
    for (; iSteps > 0 && m_iSize > 0; --iSteps)
    {
        // Past the newest link the sweep starts over at the oldest. With 1024 links and two steps
        // per Add, one round takes 512 calls.
        if (m_iSweep == NONE)
            m_iSweep = m_iOldest;
        const int32_t i = m_iSweep;
        m_iSweep = m_Nodes[i].m_iNext;
        if (IsSettled(m_Nodes[i].m_pContext))
            UnlinkLocked(i)->Release();
    }
}

void CUnconfirmedDatagramSessions::Add(CMessagingConnectionContext* pContext, const std::string& strAddress,
                                       std::vector<CMessagingConnectionContext*>& evicted)
{
    TRACE_FRAME("UDS::A");
    if (!pContext)
        return;
    CMutualExclusionLock lock(m_Lock);
    SweepLocked(SWEEP_STEPS_PER_START);
    auto itAddress = m_PerAddress.find(strAddress);
    // With a limit of 16 and 16 unsettled links of this address, one is evicted and the new one
    // becomes the 16th.
    if (itAddress != m_PerAddress.end() && itAddress->second.m_iCount >= m_iPerAddress)
    {
        // Settled links of the address first, then its oldest make room.
        // An address's entry goes with its last link, so it is looked up
        // again after each change.
        PruneAddressLocked(itAddress->second);
        while ((itAddress = m_PerAddress.find(strAddress)) != m_PerAddress.end() &&
               itAddress->second.m_iCount >= m_iPerAddress)
            evicted.push_back(UnlinkLocked(itAddress->second.m_iOldest));
    }
    // Then the oldest of all.
    while (m_iSize >= m_iTotal && m_iOldest != NONE)
    {
        CMessagingConnectionContext* pOldest = UnlinkLocked(m_iOldest);
        // Unlike the address's links above, these were not just pruned, so the one taken out may
        // have settled; only a live one is left for the caller to end.
        if (IsSettled(pOldest))
            pOldest->Release(); // no longer one to cap
        else
            evicted.push_back(pOldest);
    }
    itAddress = m_PerAddress.try_emplace(strAddress).first;
    int32_t i = m_iFree;
    if (i != NONE)
    {
        m_iFree = m_Nodes[i].m_iNext;
    }
    else
    {
        i = static_cast<int32_t>(m_Nodes.size());
        m_Nodes.emplace_back();
    }
    pContext->AddRef();
    // Taken only after emplace_back, which may move the nodes.
    SNode& node = m_Nodes[i];
    node.m_pContext = pContext;
    node.m_itAddress = itAddress;
    node.m_iPrev = m_iNewest;
    node.m_iNext = NONE;
    (m_iNewest != NONE ? m_Nodes[m_iNewest].m_iNext : m_iOldest) = i;
    m_iNewest = i;
    SAddress& address = itAddress->second;
    node.m_iPrevOfAddress = address.m_iNewest;
    node.m_iNextOfAddress = NONE;
    (address.m_iNewest != NONE ? m_Nodes[address.m_iNewest].m_iNextOfAddress : address.m_iOldest) = i;
    address.m_iNewest = i;
    ++address.m_iCount;
    ++m_iSize;
}

int32_t CUnconfirmedDatagramSessions::GetCount()
{
    TRACE_FRAME("UDS::GC");
    CMutualExclusionLock lock(m_Lock);
    // A full pass, so its cost grows with the number of links; Add makes do with the bounded
    // sweep.
    PruneLocked();
    return m_iSize;
}

void CUnconfirmedDatagramSessions::Clear()
{
    TRACE_FRAME("UDS::C");
    std::vector<CMessagingConnectionContext*> contexts;
    {
        CMutualExclusionLock lock(m_Lock);
        contexts.reserve(static_cast<size_t>(m_iSize));
        for (int32_t i = m_iOldest; i != NONE; i = m_Nodes[i].m_iNext)
            contexts.push_back(m_Nodes[i].m_pContext);
        m_Nodes.clear();
        m_PerAddress.clear();
        m_iFree = m_iOldest = m_iNewest = m_iSweep = NONE;
        m_iSize = 0;
    }
    // Released after the lock is given up, so that whatever a last Release sets off does not run
    // under m_Lock.
    for (CMessagingConnectionContext* pContext : contexts)
        pContext->Release();
}
