#pragma once
// Links made for datagram senders (a Client Start, a session start) that the
// peer has not yet confirmed: the sender address of a datagram is anyone's to
// write, so such links are capped in all and per address, and at a cap the
// oldest unconfirmed one makes room. A link is confirmed once its peer
// acknowledges a packet the server sent or quotes the link's token.

#include "foundation/MutualExclusion.h"

#include <cstdint>
#include <deque>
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
    struct SEntry
    {
        CMessagingConnectionContext* m_pContext;
        std::string m_strAddress;
    };
    // Drops the confirmed and ended links, of all addresses or of one.
    void PruneLocked();
    void PruneAddressLocked(const std::string& strAddress);
    void DropLocked(const std::string& strAddress);
    static bool IsSettled(CMessagingConnectionContext* pContext);

    CMutualExclusion m_Lock;
    std::deque<SEntry> m_Entries;
    // Entries per address, so that a start need not walk all of them.
    std::unordered_map<std::string, int32_t> m_PerAddress;
    // Starts since the last walk over all entries: at the total cap, a walk
    // at each start would cost as much as the flood it answers, so links
    // confirmed meanwhile are dropped when they reach the front, or by the
    // next walk.
    int32_t m_iAddsSincePrune = 0;
    int32_t m_iTotal = DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS;
    int32_t m_iPerAddress = DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS_PER_ADDRESS;
};
