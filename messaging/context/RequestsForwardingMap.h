#pragma once
// Requests the server passed on to another node whose answer must go back to
// a waiting party. Each entry is bound to the link on which the answer is
// expected; it ends when the "File Published" maintenance message quoting its
// id as the receive token arrives, or when that link ends.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

#include <cstdint>
#include <map>
#include <memory>

struct SMaintenanceMessage;
struct SForwardedRequestEntry;

// Told how a forwarded publication ended.
class IFilePublisherCB
{
public:
    virtual void HandleFilePublished(uint64_t ullParameter, const char16_t* wszAddress,
                                     SForwardedRequestEntry* pEntry) = 0;
    virtual void HandleFilePublishFailed(uint64_t ullParameter, int32_t iResult, SForwardedRequestEntry* pEntry) = 0;

protected:
    ~IFilePublisherCB() = default;
};

struct SForwardedRequestEntry
{
    // Takes a reference on the context.
    SForwardedRequestEntry(int32_t iID, IFilePublisherCB* pCallback, uint64_t ullParameter, ISticky* pContext)
        : m_iID(iID), m_pCallback(pCallback), m_ullParameter(ullParameter)
    {
        AssignSticky(&m_pContext, pContext);
    }
    ~SForwardedRequestEntry() { AssignSticky(&m_pContext, nullptr); }
    SForwardedRequestEntry(const SForwardedRequestEntry&) = delete;
    SForwardedRequestEntry& operator=(const SForwardedRequestEntry&) = delete;

    int32_t m_iID;
    IFilePublisherCB* m_pCallback;  // not counted
    uint64_t m_ullParameter;
    // The link the answer is expected on (its counted interface).
    ISticky* m_pContext = nullptr;
};

class CRequestsForwardingMap
{
public:
    CRequestsForwardingMap() = default;
    ~CRequestsForwardingMap();
    CRequestsForwardingMap(const CRequestsForwardingMap&) = delete;
    CRequestsForwardingMap& operator=(const CRequestsForwardingMap&) = delete;

    // Adds an entry for the id the answer will quote; false (nothing added)
    // when that id is already waiting.
    bool AddEntry(int32_t iID, IFilePublisherCB* pCallback, uint64_t ullParameter, ISticky* pContext);
    // Every maintenance message of any link; only "File Published" acts.
    void HandleMaintenanceMessage(const SMaintenanceMessage& message);
    // The answer side's name for the same operation: the answer (type 23)
    // ends the entry it quotes.
    void CompleteRequest(const SMaintenanceMessage& message) { HandleMaintenanceMessage(message); }
    // Drops the entries bound to the link that ended.
    void HandleContextDisconnection(ISticky* pContext);
    void Clear();
    // The same: every entry ends (the map's destruction).
    void ClearAll() { Clear(); }

    int32_t GetCount();
    bool HasEntry(int32_t iID);
    // For code that adds several entries at once.
    CMutualExclusion& GetMutex() { return m_mxMap; }

private:
    std::map<int32_t, std::unique_ptr<SForwardedRequestEntry>> m_mapEntries;
    CMutualExclusion m_mxMap;
};
