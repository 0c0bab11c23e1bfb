#pragma once
// Links made for datagram senders (a Client Start, a session start) that the
// peer has not yet confirmed: the sender address of a datagram is anyone's to
// write, so such links are capped in all and per address, and at a cap the
// oldest unconfirmed one makes room. A link is confirmed once its peer
// acknowledges a packet the server sent or quotes the link's token.

#include "foundation/MutualExclusion.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CMessagingConnectionContext;

constexpr int32_t DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS = 1024;
constexpr int32_t DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS_PER_ADDRESS = 16;

class CUnconfirmedDatagramSessions
{
public:
    ~CUnconfirmedDatagramSessions();
    void SetLimits(int32_t iTotal, int32_t iPerAddress);
    // Tracks a new link (a reference is kept). The links that must make room
    // are appended to evicted, each with a reference the caller drops after
    // ending the link.
    void Add(CMessagingConnectionContext* pContext, const std::string& strAddress,
             std::vector<CMessagingConnectionContext*>& evicted);
    // Unconfirmed links tracked now (confirmed and ended ones are dropped
    // first).
    int32_t GetCount();
    // Drops every reference.
    void Clear();

private:
    static constexpr int32_t NONE = -1;
    struct SAddress
    {
        int32_t m_iOldest = NONE;
        int32_t m_iNewest = NONE;
        int32_t m_iCount = 0;
    };
    using AddressMap = std::unordered_map<std::string, SAddress>;
    // One tracked link, on two lists at once: all links oldest first, and
    // the links of its address oldest first. Nodes live in one vector and
    // are reused, so a start allocates nothing once the cap was reached.
    struct SNode
    {
        CMessagingConnectionContext* m_pContext = nullptr;
        AddressMap::iterator m_itAddress;
        int32_t m_iPrev = NONE;
        int32_t m_iNext = NONE;
        int32_t m_iPrevOfAddress = NONE;
        int32_t m_iNextOfAddress = NONE;
    };
    // Unlinks node i from both lists and frees it; returns its context,
    // whose reference passes to the caller.
    CMessagingConnectionContext* UnlinkLocked(int32_t i);
    // Drops the confirmed and ended links, of all addresses or of one.
    void PruneLocked();
    void PruneAddressLocked(SAddress& address);
    // Looks at the next few links after the last one looked at, so that
    // settled links are let go while starts come, a bounded cost per start.
    void SweepLocked(int32_t iSteps);
    static bool IsSettled(CMessagingConnectionContext* pContext);

    CMutualExclusion m_Lock;
    std::vector<SNode> m_Nodes;
    int32_t m_iFree = NONE; // free nodes, chained through m_iNext
    int32_t m_iOldest = NONE;
    int32_t m_iNewest = NONE;
    int32_t m_iSize = 0;
    int32_t m_iSweep = NONE; // the next link the sweep looks at
    AddressMap m_PerAddress;
    int32_t m_iTotal = DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS;
    int32_t m_iPerAddress = DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS_PER_ADDRESS;
};
