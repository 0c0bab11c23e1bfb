/*
 * Holds requests waiting for a file to be published, keyed by ID, and reports each outcome to the
 * callback stored with the request. A maintenance message whose ReceiveToken equals the ID removes
 * the entry and triggers that callback at most once. Entries dropped by a context disconnection or
 * by Clear get no callback. All map access happens under m_mxMap.
 */
#include "messaging/context/RequestsForwardingMap.h"

#include "foundation/TraceFrame.h"
#include "records/MaintenanceMessage.h"

CRequestsForwardingMap::~CRequestsForwardingMap()
{
    TRACE_FRAME("RFPM::~RFPM");
    Clear();
}

bool CRequestsForwardingMap::AddEntry(int32_t iID, IFilePublisherCB* pCallback, uint64_t ullParameter,
                                      ISticky* pContext)
{
    TRACE_FRAME("RFPM::AE");
    TRACE_WATCH(iID);
    CMutualExclusionLock lock(m_mxMap);
    // A duplicate ID leaves the first entry untouched, and the new callback is not registered.
    if (m_mapEntries.count(iID))
        return false;
    m_mapEntries.emplace(iID, std::make_unique<SForwardedRequestEntry>(iID, pCallback, ullParameter, pContext));
    return true;
}

void CRequestsForwardingMap::HandleMaintenanceMessage(const SMaintenanceMessage& message)
{
    TRACE_FRAME("RFPM::HMM");
    if (message.Type != mntFilePublished)
        return;
    const int32_t iToken = message.ReceiveToken;
    TRACE_WATCH(iToken);
    CMutualExclusionLock lock(m_mxMap);
    auto it = m_mapEntries.find(iToken);
    if (it == m_mapEntries.end())
        return;
    // Out of the map before the callback runs, so that nothing the callback
    // does to the map can free the entry under it.
    std::unique_ptr<SForwardedRequestEntry> pEntry = std::move(it->second);
    m_mapEntries.erase(it);
    if (pEntry->m_pCallback)
    {
        // The lock is still held during the callback, and the entry is destroyed when this method
        // returns, so its pointer must not be kept.
        if (message.Result != 0)
            pEntry->m_pCallback->HandleFilePublishFailed(pEntry->m_ullParameter, message.Result, pEntry.get());
        else
            pEntry->m_pCallback->HandleFilePublished(pEntry->m_ullParameter, message.Address.c_str(), pEntry.get());
    }
}

void CRequestsForwardingMap::HandleContextDisconnection(ISticky* pContext)
{
    TRACE_FRAME("RFPM::HCD");
    CMutualExclusionLock lock(m_mxMap);
    for (auto it = m_mapEntries.begin(); it != m_mapEntries.end();)
    {
        // One context may own several entries, so the scan continues after a match, from the
        // iterator erase returns.
        if (it->second->m_pContext == pContext)
            it = m_mapEntries.erase(it);
        else
            ++it;
    }
}

void CRequestsForwardingMap::Clear()
{
    TRACE_FRAME("RFPM::C");
    CMutualExclusionLock lock(m_mxMap);
    m_mapEntries.clear();
}

int32_t CRequestsForwardingMap::GetCount()
{
    CMutualExclusionLock lock(m_mxMap);
    return static_cast<int32_t>(m_mapEntries.size());
}

bool CRequestsForwardingMap::HasEntry(int32_t iID)
{
    CMutualExclusionLock lock(m_mxMap);
    // The answer can be stale once the lock is released; AddEntry does its own check.
    return m_mapEntries.count(iID) != 0;
}
