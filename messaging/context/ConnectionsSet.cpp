/*
 * Keeps the hub's live links and finds them by connection, token, ID, datagram source or target.
 * The set owns one reference per member, while the lookup maps hold bare pointers that must go
 * before that reference does. Beside each member the set stores the keys it was indexed under, so
 * that the entries can be taken out again even after the link's addresses have changed. One mutex
 * guards all of this; steps and disconnections of many links run on a referenced snapshot outside
 * it. Connections of links that were dropped stay known for a few sweeps, so that their late
 * events are recognised. Poll drives the links, refreshes their keys, removes ended ones and
 * sweeps the ended connections.
 */
#include "messaging/context/ConnectionsSet.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "net/ReliableConnection.h"

#include <algorithm>
#include <new>
#include <utility>

namespace
{
// The every-second steps' sends to other links wait at most this long.
constexpr int64_t STEP_GATHER_MICROSECONDS = 2000;

// Walks the members in map order and returns the first one the predicate accepts, or null with the
// out pointer untouched. The predicate runs under the mutex, so it should be short and must not
// wait for a link's step lock.
template <typename Members, typename Match>
CMessagingConnectionContext* FindIn(CMutualExclusion& mutex, const Members& members, CMessagingConnectionContext** ppOut,
                                    Match match)
{
    TRACE_FRAME("CS::FI");
    CMutualExclusionLock lock(mutex);
    for (const auto& [pContext, keys] : members)
    {
        if (match(pContext))
        {
            // Assigned while the mutex is still held: a removal needs the same mutex and so cannot
            // drop the set's reference in between. A caller that passes no out pointer gets a bare
            // pointer and must keep the link alive by other means.
            if (ppOut)
                AssignSticky(ppOut, pContext);
            return pContext;
        }
    }
    return nullptr;
}
} // namespace

// Copies the member list with a reference on each link, so that the caller can walk it without the
// set lock. A link may leave the set during the walk and still be valid here. Passing null as the
// link to leave out takes them all.
CConnectionsSnapshot::CConnectionsSnapshot(CConnectionsSet* pSet, CMessagingConnectionContext* pLeaveOut)
    : m_pSet(pSet)
{
    TRACE_FRAME("CS::TS");
    CMutualExclusionLock lock(pSet->m_mxSet);
    // With the room reserved first, the push after AddRef cannot fail on memory and lose a
    // reference.
    m_vecContexts.reserve(pSet->m_mapContexts.size());
    for (const auto& [pContext, keys] : pSet->m_mapContexts)
    {
        if (pContext == pLeaveOut)
            continue;
        pContext->AddRef();
        m_vecContexts.push_back(pContext);
    }
}

// Runs without the set lock, because a link that left the set meanwhile may lose its last
// reference here and be destroyed.
CConnectionsSnapshot::~CConnectionsSnapshot()
{
    TRACE_FRAME("CS::~TS");
    for (CMessagingConnectionContext* pContext : m_vecContexts)
        pContext->Release();
}

CConnectionsSet::CConnectionsSet()
{
    TRACE_FRAME("CS::CS");
}

// Links that are still members are disconnected and released, and the references on ended
// connections go with them.
CConnectionsSet::~CConnectionsSet()
{
    TRACE_FRAME("CS::~CS");
    DisconnectAllAndRelease();
}

// Takes no lock itself: the caller must hold the set lock, as InsertLocked does.
bool CConnectionsSet::HasToken(uint32_t uiToken) const
{
    TRACE_FRAME("CS::HT");
    return m_mapByToken.count(uiToken) != 0;
}

// The newline keeps address and port apart. Without it "host1" with port 23 and "host12" with port
// 3 would both give "host123". A null address counts as an empty one.
std::string CConnectionsSet::DatagramSourceKey(const char* szAddress, int32_t iPort)
{
    TRACE_FRAME("CS::DSK");
    std::string strKey(szAddress ? szAddress : "");
    strKey.push_back('\n');
    strKey += std::to_string(iPort);
    return strKey;
}

// Collects what a link can be found by from its present fields. It does not take the link's step
// lock, so the caller must make sure the texts do not change meanwhile: Poll holds that lock, and
// InsertLocked relies on the link being new.
void CConnectionsSet::ReadLinkKeys(CMessagingConnectionContext* pContext, SLinkKeys& keys)
{
    TRACE_FRAME("CS::RLK");
    pContext->GetOwnConnections(keys.m_Connections);
    // A datagram matches a link by any of its four address texts and its
    // datagram port.
    if (pContext->m_iPacketPort != 0)
    {
        for (const std::string* pstrAddress : {&pContext->m_szPacketAddress, &pContext->m_szPacketName,
                                               &pContext->m_szReliableName, &pContext->m_szReliableAddress})
        {
            // An empty text would give a key of the port alone, shared by unrelated links.
            // FindContextForDatagram refuses empty addresses too.
            if (pstrAddress->empty())
                continue;
            std::string strKey = DatagramSourceKey(pstrAddress->c_str(), pContext->m_iPacketPort);
            // Name and address are often the same text. A repeated key would enter the link twice,
            // and one datagram would then be put to it twice.
            if (std::find(keys.m_DatagramSources.begin(), keys.m_DatagramSources.end(), strKey) ==
                keys.m_DatagramSources.end())
                keys.m_DatagramSources.push_back(std::move(strKey));
        }
    }
    // Datagram links a remote started count by their datagram address until
    // their session is confirmed.
    if (pContext->m_bServerSide && pContext->m_bMaintained && !pContext->m_bUnitCompleted)
        keys.m_strUnfinishedAddress = pContext->m_iProtocol == CONNECTION_PROTOCOL_DATAGRAM
                                          ? pContext->m_szPacketAddress
                                          : pContext->m_szReliableAddress;
}

// Replaces a link's index entries; the set lock must be held. The old entries go first, because
// the stored keys that name them are overwritten at the end. The keys passed as indexed must be
// the ones stored with the member, or a later removal would miss entries.
void CConnectionsSet::IndexLocked(CMessagingConnectionContext* pContext, SLinkKeys& indexed, SLinkKeys&& keys)
{
    TRACE_FRAME("CS::IxL");
    UnindexLocked(pContext, indexed);
    for (const IConnection* pConnection : keys.m_Connections)
        m_mapByConnection.emplace(pConnection, pContext);
    for (const std::string& strKey : keys.m_DatagramSources)
        m_mapByDatagramSource.emplace(strKey, pContext);
    // A new address starts at zero, so two unfinished links from one address give 2. UnindexLocked
    // counts down again.
    if (!keys.m_strUnfinishedAddress.empty())
        ++m_mapUnfinished[keys.m_strUnfinishedAddress];
    indexed = std::move(keys);
}

// Works from the stored keys and not from the link's present fields: a link whose address changed
// since would otherwise leave an entry pointing at it after its release. The set lock must be
// held.
void CConnectionsSet::UnindexLocked(CMessagingConnectionContext* pContext, SLinkKeys& keys)
{
    TRACE_FRAME("CS::UxL");
    for (const IConnection* pConnection : keys.m_Connections)
    {
        // Several links may be filed under one key, so only the entry of this link goes. Erasing
        // makes the iterator invalid, hence the break; a link has one entry per key.
        auto range = m_mapByConnection.equal_range(pConnection);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == pContext)
            {
                m_mapByConnection.erase(it);
                break;
            }
    }
    for (const std::string& strKey : keys.m_DatagramSources)
    {
        auto range = m_mapByDatagramSource.equal_range(strKey);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == pContext)
            {
                m_mapByDatagramSource.erase(it);
                break;
            }
    }
    if (!keys.m_strUnfinishedAddress.empty())
    {
        // The entry is erased when its count reaches zero, so the map holds no addresses without
        // unfinished links.
        auto itCount = m_mapUnfinished.find(keys.m_strUnfinishedAddress);
        if (itCount != m_mapUnfinished.end() && --itCount->second <= 0)
            m_mapUnfinished.erase(itCount);
    }
    // Emptied so that a second call changes nothing; otherwise it would lower the count a second
    // time, at the cost of another link from the same address.
    keys = SLinkKeys();
}

// Brings the indexes in line with a link whose connections, addresses or state changed. The caller
// must keep the link alive and its texts steady, since they are read before the set lock is taken.
// Membership is checked only afterwards, as the link may have left in between.
void CConnectionsSet::RefreshLinkIndexes(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::RLI");
    if (!pContext)
        return;
    SLinkKeys keys;
    ReadLinkKeys(pContext, keys);
    CMutualExclusionLock lock(m_mxSet);
    // A link that left the set keeps no entries; unchanged keys (the
    // once-a-second refresh, mostly) leave the indexes as they are.
    auto it = m_mapContexts.find(pContext);
    if (it != m_mapContexts.end() && !(it->second == keys))
        IndexLocked(pContext, it->second, std::move(keys));
}

// The set takes a reference of its own, so the caller keeps the one it has. Null and links that
// are already members are ignored.
void CConnectionsSet::AddContext(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::AC");
    if (!pContext)
        return;
    CMutualExclusionLock lock(m_mxSet);
    InsertLocked(pContext);
}

// Enters a link in the member map and all indexes; the set lock must be held. A link that is
// already a member keeps its ID and gets no second reference.
void CConnectionsSet::InsertLocked(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::IL");
    if (m_mapContexts.count(pContext))
        return;
    // Peers quote the token to find their link: it must be unguessable and
    // unique among the members.
    while (pContext->m_uiConnectionToken == 0 || HasToken(pContext->m_uiConnectionToken))
        pContext->m_uiConnectionToken = DrawConnectionToken();
    // Each insertion takes a new number. A link that left and is added again therefore gets
    // another ID, while it keeps its token if no other member has it.
    pContext->m_iSetID = ++m_iLastID;
    pContext->AddRef();
    SLinkKeys& indexed = m_mapContexts[pContext];
    m_mapByToken[pContext->m_uiConnectionToken] = pContext;
    m_mapByID[pContext->m_iSetID] = pContext;
    // The creator still holds the new link alone: its texts are read here.
    SLinkKeys keys;
    ReadLinkKeys(pContext, keys);
    IndexLocked(pContext, indexed, std::move(keys));
    pContext->m_pcsSet.store(this);
    // NoteToldOfDevices accepts members only, so a link that was told of devices before it joined
    // is caught up here.
    if (pContext->WasToldOfDevices())
        m_vecToldOfDevices.push_back(pContext);
}

// On true the set's reference passes to the caller, who must release it, after the lock is gone.
// False means the link was no member and nothing is owed.
bool CConnectionsSet::Erase(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::E");
    CMutualExclusionLock lock(m_mxSet);
    return EraseLocked(pContext);
}

// Same contract as Erase, for callers that hold the set lock and have more to do under it.
bool CConnectionsSet::EraseLocked(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::EL");
    auto it = m_mapContexts.find(pContext);
    if (it == m_mapContexts.end())
        return false;
    pContext->m_pcsSet.store(nullptr);
    // Must come before the member entry is erased, because the keys live in that entry.
    UnindexLocked(pContext, it->second);
    m_mapContexts.erase(it);
    std::erase(m_vecToldOfDevices, pContext);
    // The owner is compared before erasing, so that an entry which belongs to another link stays.
    auto itToken = m_mapByToken.find(pContext->m_uiConnectionToken);
    if (itToken != m_mapByToken.end() && itToken->second == pContext)
        m_mapByToken.erase(itToken);
    auto itID = m_mapByID.find(pContext->m_iSetID);
    if (itID != m_mapByID.end() && itID->second == pContext)
        m_mapByID.erase(itID);
    return true;
}

// When two threads remove the same link, one of them gets true from Erase, so the set's reference
// is released once. That release may destroy the link.
void CConnectionsSet::RemoveContext(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::RC");
    if (Erase(pContext))
        pContext->Release();
}

// Compares the pointer without using what it points to. The answer may be outdated as soon as the
// lock is gone.
bool CConnectionsSet::IsMember(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::IM");
    CMutualExclusionLock lock(m_mxSet);
    return m_mapContexts.count(pContext) != 0;
}

int32_t CConnectionsSet::GetCount()
{
    TRACE_FRAME("CS::GC");
    CMutualExclusionLock lock(m_mxSet);
    return static_cast<int32_t>(m_mapContexts.size());
}

// The index only proposes candidates, as it can lag behind the links until their next refresh.
// Each candidate must confirm the connection before it is returned.
CMessagingConnectionContext* CConnectionsSet::FindContextByConnection(IConnection* pConnection,
                                                                      CMessagingConnectionContext** ppOut)
{
    TRACE_FRAME("CS::FCBC");
    if (!pConnection)
        return nullptr;
    CMutualExclusionLock lock(m_mxSet);
    auto range = m_mapByConnection.equal_range(pConnection);
    for (auto it = range.first; it != range.second; ++it)
    {
        if (it->second->IsOwnConnection(pConnection))
        {
            if (ppOut)
                AssignSticky(ppOut, it->second);
            return it->second;
        }
    }
    return nullptr;
}

// Takes over one reference per connection in the list and leaves the list empty. Connections not
// yet held keep their reference in the map.
void CConnectionsSet::KeepEndedConnections(std::vector<IConnection*>& connections)
{
    TRACE_FRAME("CS::KEC");
    {
        CMutualExclusionLock lock(m_mxSet);
        KeepEndedLocked(connections);
    }
    // Those held already: their second reference goes, outside the lock.
    for (IConnection* pConnection : connections)
        pConnection->Release();
    connections.clear();
}

// Moves new connections into the map and leaves in the list those it already held, which the
// caller must release outside the lock. With A, B and C given and B held already, A and C go into
// the map, B is written to the first slot, and the list ends as B alone.
void CConnectionsSet::KeepEndedLocked(std::vector<IConnection*>& connections)
{
    TRACE_FRAME("CS::KEL");
    auto itKept = connections.begin();
    for (IConnection* pConnection : connections)
    {
        if (m_mapEnded.emplace(pConnection, SEndedConnection{pConnection}).second)
            continue;
        *itKept++ = pConnection;
    }
    connections.erase(itKept, connections.end());
}

// A pointer comparison is enough: the map's reference keeps the old connection alive, so no new
// connection can have the same address while it is held.
bool CConnectionsSet::IsEndedConnection(IConnection* pConnection)
{
    TRACE_FRAME("CS::IEC");
    if (!pConnection)
        return false;
    CMutualExclusionLock lock(m_mxSet);
    return m_mapEnded.count(pConnection) != 0;
}

int32_t CConnectionsSet::GetEndedConnectionsCount()
{
    TRACE_FRAME("CS::GECC");
    CMutualExclusionLock lock(m_mxSet);
    return static_cast<int32_t>(m_mapEnded.size());
}

// Drops ended connections in three stages: copy them with references under the lock, ask their
// status without it, then decide under it again.
void CConnectionsSet::SweepEndedConnections()
{
    TRACE_FRAME("CS::SEC");
    // The states are asked outside the set lock, each connection held by a
    // reference of its own meanwhile.
    std::vector<IConnection*> connections;
    {
        CMutualExclusionLock lock(m_mxSet);
        if (m_mapEnded.empty())
            return;
        connections.reserve(m_mapEnded.size());
        for (auto& [pKey, ended] : m_mapEnded)
        {
            ended.m_pConnection->AddRef();
            connections.push_back(ended.m_pConnection);
        }
    }
    // Filled in the order of the connections, so that the same index serves both lists below.
    std::vector<bool> closed;
    closed.reserve(connections.size());
    for (IConnection* pConnection : connections)
        closed.push_back(pConnection->GetConnectionStatus() != CONNECTION_STATUS_CONNECTED);
    std::vector<IConnection*> dropped;
    {
        CMutualExclusionLock lock(m_mxSet);
        for (size_t i = 0; i < connections.size(); ++i)
        {
            // ReleaseAll may have emptied the map while the states were asked.
            auto it = m_mapEnded.find(connections[i]);
            if (it == m_mapEnded.end())
                continue;
            // A connection found closed is marked in one sweep and dropped in the next. One that
            // still reports itself connected is dropped once its rounds reach the limit, so none
            // is held forever.
            SEndedConnection& ended = it->second;
            // A late event of a closed connection is still known for one
            // more round.
            if (ended.m_bClosed || ++ended.m_iRounds >= ENDED_CONNECTION_ROUNDS)
            {
                dropped.push_back(ended.m_pConnection);
                m_mapEnded.erase(it);
            }
            else
                ended.m_bClosed = closed[i];
        }
    }
    // These are the references this sweep took; the second loop gives back those the map held. A
    // dropped connection is in both lists and loses both.
    for (IConnection* pConnection : connections)
        pConnection->Release();
    for (IConnection* pConnection : dropped)
        pConnection->Release();
}

// The token 0 finds nothing, since InsertLocked draws a new token for a link that has 0. On a miss
// the out pointer stays as it was.
CMessagingConnectionContext* CConnectionsSet::GetContextByToken(uint32_t uiToken, CMessagingConnectionContext** ppOut)
{
    TRACE_FRAME("CS::GCBT");
    CMutualExclusionLock lock(m_mxSet);
    auto it = m_mapByToken.find(uiToken);
    if (it == m_mapByToken.end())
        return nullptr;
    if (ppOut)
        AssignSticky(ppOut, it->second);
    return it->second;
}

// IDs belong to one membership: after a link has left, its number finds nothing, even if the link
// was added again.
CMessagingConnectionContext* CConnectionsSet::FindContextByID(int32_t iID, CMessagingConnectionContext** ppOut)
{
    TRACE_FRAME("CS::FCBI");
    CMutualExclusionLock lock(m_mxSet);
    auto it = m_mapByID.find(iID);
    if (it == m_mapByID.end())
        return nullptr;
    if (ppOut)
        AssignSticky(ppOut, it->second);
    return it->second;
}

// Picks the link a datagram belongs to. The index narrows the members to those with this address
// text and port, and the candidates then judge the remaining details themselves.
CMessagingConnectionContext* CConnectionsSet::FindContextForDatagram(INetworkConnectionsProvider* pProvider,
                                                                     const char16_t* wszInterface,
                                                                     const char* szLocalAddress,
                                                                     const char* szRemoteAddress, int32_t iPort,
                                                                     int32_t iDatagramSize,
                                                                     CMessagingConnectionContext** ppOut)
{
    TRACE_FRAME("CS::FCFD");
    if (!szRemoteAddress || !*szRemoteAddress || iPort == 0)
        return nullptr;
    const std::string strKey = DatagramSourceKey(szRemoteAddress, iPort);
    CMutualExclusionLock lock(m_mxSet);
    auto range = m_mapByDatagramSource.equal_range(strKey);
    // Each candidate is asked (its own counts only, so the order does not
    // matter); the answer is the one a walk of the whole set would have
    // matched last, the greatest in set order.
    CMessagingConnectionContext* pFound = nullptr;
    for (auto it = range.first; it != range.second; ++it)
    {
        CMessagingConnectionContext* pCandidate = it->second;
        // The candidate is asked before the comparison, so that it sees the datagram even when it
        // cannot win. When A and B both match and A sorts before B, B is returned. std::less gives
        // the member map's order, which a plain comparison of unrelated pointers does not promise.
        if (pCandidate->IsMatchingDatagramSource(pProvider, wszInterface, szLocalAddress, szRemoteAddress, iPort,
                                                 iDatagramSize) &&
            (!pFound || std::less<CMessagingConnectionContext*>()(pFound, pCandidate)))
            pFound = pCandidate;
    }
    if (pFound && ppOut)
        AssignSticky(ppOut, pFound);
    return pFound;
}

// Walks the whole set and returns the first match in set order, because the criteria have no index
// of their own.
CMessagingConnectionContext* CConnectionsSet::FindContextByTarget(INetworkConnectionsProvider* pProvider,
                                                                  const char16_t* wszInterface,
                                                                  const char* szLocalAddress,
                                                                  const char* szRemoteAddress, int32_t iTCPPort,
                                                                  int32_t iUDPPort, CMessagingConnectionContext** ppOut)
{
    TRACE_FRAME("CS::FCBT");
    return FindIn(m_mxSet, m_mapContexts, ppOut,
                  [&](CMessagingConnectionContext* pContext)
                  {
                      return pContext->MatchesTarget(pProvider, wszInterface, szLocalAddress, szRemoteAddress,
                                                     iTCPPort, iUDPPort);
                  });
}

CMessagingConnectionContext* CConnectionsSet::GetFCMConnectionContext(const char* szApplication, const char* szDevice,
                                                                      CMessagingConnectionContext** ppOut)
{
    TRACE_FRAME("CS::GFCMCC");
    return FindIn(m_mxSet, m_mapContexts, ppOut,
                  [&](CMessagingConnectionContext* pContext) { return pContext->IsPushLinkOf(szApplication, szDevice); });
}

// Search and insertion share one hold of the set lock, so two threads asking for the same
// application and device cannot both add a link. When memory runs out nothing is added, and the
// caller is not told.
void CConnectionsSet::FindOrAddFCMConnectionContext(IConnectionContextHub* pHub, IXMLLogger* pLogger,
                                                    const char* szApplication, const char* szDevice)
{
    TRACE_FRAME("CS::FOAFCMCC");
    CMutualExclusionLock lock(m_mxSet);
    for (const auto& [pContext, keys] : m_mapContexts)
        if (pContext->IsPushLinkOf(szApplication, szDevice))
            return;
    auto* pContext = new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    if (!pContext)
        return;
    // Started as a push link before the insertion, because InsertLocked reads its fields for the
    // indexes. The conversation begins only when the link is a member with a token and an ID.
    pContext->StartFCMConnectionProtocol(pHub, pLogger, szApplication, szDevice);
    InsertLocked(pContext);
    pContext->StartMessagingClientConversation();
}

// Runs one step of each link, then the upkeep of the set. Returns 2 when a link ended for good in
// this round, else 1.
int32_t CConnectionsSet::Poll()
{
    TRACE_FRAME("ConSetPoll");
    int32_t iResult = 1;
    int32_t iActive = 0;
    {
        // The gathered sends are declared after the snapshot and so are destroyed before it, while
        // the links are still referenced. Both are gone before the sweep starts.
        CConnectionsSnapshot snapshot(this, nullptr);
        // Input the steps read goes to the viewers as the readiness loop's
        // does: each viewer's share of a few links' messages in one call.
        CGatheredSends gathered;
        for (CMessagingConnectionContext* pContext : snapshot.m_vecContexts)
        {
            const int32_t iStep = pContext->OnStepPoll();
            gathered.RenewAfter(STEP_GATHER_MICROSECONDS);
            // A maintained link stays a member when its step reports an end; it is just not
            // counted as active or refreshed in this round.
            if (iStep != STEP_GOES_ON && !pContext->m_bMaintained)
            {
                // False means another thread took the link out during the step and has already
                // dealt with the set's reference.
                if (Erase(pContext))
                    pContext->Release();
                iResult = 2;
            }
            else if (iStep == STEP_GOES_ON)
            {
                if (pContext->m_bActive)
                    ++iActive;
                // Catches texts and ports that were written without telling
                // the set; a link busy on its own thread is seen next round.
                CMutualExclusionLock stepLock(pContext->m_mxStep, 0);
                // Without the step lock the texts could change while ReadLinkKeys copies them. The
                // zero wait keeps one busy link from holding up the others.
                if (stepLock.IsLocked())
                    RefreshLinkIndexes(pContext);
            }
        }
    }
    SweepEndedConnections();
    CMutualExclusionLock lock(m_mxSet);
    // Probes hear of changes only. They are called under the set lock, so a probe must not wait
    // for a thread that needs the set.
    if (iActive != m_iActiveCount)
    {
        m_iActiveCount = iActive;
        for (IActiveConnectionsCountProbe* pProbe : m_setProbes)
            pProbe->HandleActiveConnectionsCount(iActive);
    }
    return iResult;
}

// Meant to run once a second, since the period between two calls is what counts as the last
// second. Two links that received 300 and 200 bytes give 500 for that second, and the running
// total grows by 500.
void CConnectionsSet::UpdateTrafficTotals()
{
    TRACE_FRAME("CS::UTT");
    CMutualExclusionLock lock(m_mxSet);
    m_uiReceivedBytesLastSecond = m_uiReceivedPacketsLastSecond = 0;
    m_uiSentBytesLastSecond = m_uiSentPacketsLastSecond = 0;
    for (const auto& [pContext, keys] : m_mapContexts)
    {
        // Rolled before the figures are read, so that they describe the period just ended.
        pContext->RollTrafficCounters();
        const STrafficCounters& received = pContext->m_tcReceived;
        const STrafficCounters sent = pContext->GetTrafficCounters();
        m_uiReceivedBytesLastSecond += static_cast<uint32_t>(received.m_iLastBytes);
        m_uiReceivedPacketsLastSecond += static_cast<uint32_t>(received.m_iLastPackets);
        m_uiSentBytesLastSecond += static_cast<uint32_t>(sent.m_iLastBytes);
        m_uiSentPacketsLastSecond += static_cast<uint32_t>(sent.m_iLastPackets);
    }
    m_uiReceivedBytes += m_uiReceivedBytesLastSecond;
    m_uiReceivedPackets += m_uiReceivedPacketsLastSecond;
    m_uiSentBytes += m_uiSentBytesLastSecond;
    m_uiSentPackets += m_uiSentPacketsLastSecond;
}

// Null pointers are skipped. The values are read under one lock and therefore stem from the same
// round of UpdateTrafficTotals.
void CConnectionsSet::GetReceivedTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets,
                                               uint32_t* puiBytesLastSecond, uint32_t* puiPacketsLastSecond)
{
    TRACE_FRAME("CS::GRTT");
    CMutualExclusionLock lock(m_mxSet);
    if (pullBytes)
        *pullBytes = m_uiReceivedBytes;
    if (pullPackets)
        *pullPackets = m_uiReceivedPackets;
    if (puiBytesLastSecond)
        *puiBytesLastSecond = m_uiReceivedBytesLastSecond;
    if (puiPacketsLastSecond)
        *puiPacketsLastSecond = m_uiReceivedPacketsLastSecond;
}

void CConnectionsSet::GetSentTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets, uint32_t* puiBytesLastSecond,
                                           uint32_t* puiPacketsLastSecond)
{
    TRACE_FRAME("CS::GSTT");
    CMutualExclusionLock lock(m_mxSet);
    if (pullBytes)
        *pullBytes = m_uiSentBytes;
    if (pullPackets)
        *pullPackets = m_uiSentPackets;
    if (puiBytesLastSecond)
        *puiBytesLastSecond = m_uiSentBytesLastSecond;
    if (puiPacketsLastSecond)
        *puiPacketsLastSecond = m_uiSentPacketsLastSecond;
}

// Without an array it returns the number of members, so that the caller can allocate and call
// again. The set may change in between: with room for 5 entries and 6 members by then, 5 are
// filled. The result says how many entries are valid.
int32_t CConnectionsSet::GetConnectionEntries(SConnectionEntry* pEntries, int32_t iCount)
{
    TRACE_FRAME("CS::GCE");
    CMutualExclusionLock lock(m_mxSet);
    if (!pEntries)
        return static_cast<int32_t>(m_mapContexts.size());
    int32_t iFilled = 0;
    for (const auto& [pContext, keys] : m_mapContexts)
    {
        if (iFilled >= iCount)
            break;
        SConnectionEntry& entry = pEntries[iFilled++];
        entry.m_wsApplicationName = pContext->m_wszApplicationName;
        entry.m_wsVersion = pContext->m_wszVersion;
        entry.m_wsTitle = pContext->m_wszTitle;
        // Cleared first, so that a reused entry cannot show the address of an earlier link.
        entry.m_strRemoteAddress.clear();
        pContext->GetRemoteAddressText(entry.m_strRemoteAddress);
        pContext->GetFormatName(entry.m_strFormatName);
        pContext->GetSecurityName(entry.m_strSecurityName);
        // The reliable port is shown when there is one, else the datagram port.
        entry.m_iPort = pContext->m_iReliablePort != 0 ? pContext->m_iReliablePort : pContext->m_iPacketPort;
        const STrafficCounters sent = pContext->GetTrafficCounters();
        entry.m_iReceivedBytesLastSecond = pContext->m_tcReceived.m_iLastBytes;
        entry.m_iReceivedPacketsLastSecond = pContext->m_tcReceived.m_iLastPackets;
        entry.m_iSentBytesLastSecond = sent.m_iLastBytes;
        entry.m_iSentPacketsLastSecond = sent.m_iLastPackets;
        entry.m_llDurationUs = pContext->m_swConnected.GetElapsedMicroseconds();
    }
    return iFilled;
}

// Each link writes behind the one before it: with 1000 characters and 400 used by the first, the
// second gets the remaining 600. The first link that writes nothing ends the dump.
int32_t CConnectionsSet::DumpConnections(char* szBuffer, int32_t iLength)
{
    TRACE_FRAME("CS::DC");
    CMutualExclusionLock lock(m_mxSet);
    int32_t iUsed = 0;
    for (const auto& [pContext, keys] : m_mapContexts)
    {
        const int32_t iWritten = pContext->Dump(szBuffer + iUsed, iLength - iUsed);
        if (iWritten <= 0)
            break;
        iUsed += iWritten;
    }
    return iUsed;
}

// Adding a probe twice has the effect of adding it once. It is not told the present count, only
// the next change.
void CConnectionsSet::AddCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    TRACE_FRAME("CS::ACP");
    CMutualExclusionLock lock(m_mxSet);
    if (pProbe)
        m_setProbes.insert(pProbe);
}

// Poll calls the probes under the same lock, so once this returns no call from another thread is
// still running in the probe.
void CConnectionsSet::RemoveCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    TRACE_FRAME("CS::RCP");
    CMutualExclusionLock lock(m_mxSet);
    m_setProbes.erase(pProbe);
}

// Asks only the links that were told of devices. Their bare pointers are valid under the lock,
// because EraseLocked takes a link off this list before the set's reference is released.
void CConnectionsSet::HandleDeviceDisconnection(int32_t iDeviceID)
{
    TRACE_FRAME("CS::HDD");
    CMutualExclusionLock lock(m_mxSet);
    for (CMessagingConnectionContext* pContext : m_vecToldOfDevices)
        pContext->ForgetDevice(iDeviceID);
}

// Links outside the set are ignored, since nothing would take them off the list again. The search
// keeps a link from being listed twice.
void CConnectionsSet::NoteToldOfDevices(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::NTOD");
    CMutualExclusionLock lock(m_mxSet);
    if (m_mapContexts.count(pContext) &&
        std::find(m_vecToldOfDevices.begin(), m_vecToldOfDevices.end(), pContext) == m_vecToldOfDevices.end())
        m_vecToldOfDevices.push_back(pContext);
}

bool CConnectionsSet::GetUploadProgress(int32_t iContextID, int32_t* piPercent)
{
    TRACE_FRAME("CS::GUP");
    // Each link is asked under its own step lock, never under the set lock.
    CConnectionsSnapshot snapshot(this, nullptr);
    for (CMessagingConnectionContext* pContext : snapshot.m_vecContexts)
    {
        // Links in the middle of a step, on this thread or another, are passed over without
        // waiting. False can therefore also mean that the right link was busy.
        if (pContext->m_mxStep.IsLockedByCurrentThread())
            continue;
        CMutualExclusionLock stepLock(pContext->m_mxStep, 0);
        if (stepLock.IsLocked() && pContext->GetUploadProgress(iContextID, piPercent))
            return true;
    }
    return false;
}

// Compares the address as text and reflects the keys of the last refresh. Null or empty addresses
// count as none.
int32_t CConnectionsSet::CountUnfinishedLinksFrom(const char* szRemoteAddress)
{
    TRACE_FRAME("CS::CULF");
    if (!szRemoteAddress || !*szRemoteAddress)
        return 0;
    const std::string strAddress(szRemoteAddress);
    CMutualExclusionLock lock(m_mxSet);
    auto it = m_mapUnfinished.find(strAddress);
    return it == m_mapUnfinished.end() ? 0 : it->second;
}

// Decides whether one more link from an address is accepted. A limit of zero or less switches the
// check off; with a limit of 3, an address with 2 unfinished links is admitted and one with 3 is
// refused.
bool CConnectionsSet::AdmitAcceptedLink(const char* szRemoteAddress, int32_t iLimit, IXMLLogger* pLogger)
{
    TRACE_FRAME("CS::AAL");
    if (iLimit <= 0 || CountUnfinishedLinksFrom(szRemoteAddress) < iLimit)
        return true;
    int32_t iRefused = 0;
    {
        CMutualExclusionLock lock(m_mxSet);
        ++m_iRefusedSinceLog;
        // At most one record a second is written, and it carries the refusals since the last one.
        // The first refusal reports 1; if 40 more follow within that second they stay silent, and
        // the next one after it reports 41.
        if (m_swLastRefusalLog.IsRunning() && m_swLastRefusalLog.GetElapsedMicroseconds() < 1000000)
            return false;
        m_swLastRefusalLog.Start();
        iRefused = m_iRefusedSinceLog;
        m_iRefusedSinceLog = 0;
    }
    // Written outside the set lock. The counter was reset above even when the logger takes no
    // warnings.
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Too many unfinished links from one address");
        AppendParameterElementText(message, u"Remote Address", szRemoteAddress ? szRemoteAddress : "");
        AppendParameterElementInt(message, u"Limit", iLimit);
        AppendParameterElementInt(message, u"Refused", iRefused);
        LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
    }
    return false;
}

// Disconnects the link whether it is a member or not, and takes it out of the set afterwards.
// DisconnectIfMember does it in the opposite order.
void CConnectionsSet::Disconnect(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::Disc");
    CMessagingConnectionContext* pmccContext = pContext;
    TRACE_WATCH(pmccContext);
    if (!pContext)
        return;
    pContext->Disconnect();
    RemoveContext(pContext);
}

// Of several threads ending the same link, the one that takes it out of the set goes on to
// disconnect it here. The link's fields are read before membership is known, so the caller must
// hold a reference.
void CConnectionsSet::DisconnectIfMember(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CS::DiscIfM");
    // The link's step lock is never taken under the set lock.
    if (!pContext)
        return;
    // Leaving the set before its disconnection, the link's connections are
    // known as ended from the same moment: an event between the two finds
    // neither a link nor a new connection.
    std::vector<IConnection*> connections;
    // The connections are referenced before the set lock is taken. Client links and datagram links
    // are left out, so nothing is kept as ended for them.
    if (pContext->m_bServerSide && pContext->m_iProtocol != CONNECTION_PROTOCOL_DATAGRAM)
        pContext->HoldOwnConnections(connections);
    bool bMember;
    {
        // Removal and keeping share one hold of the lock, which closes the gap described above.
        // Afterwards the list holds what is left to release: connections already kept, or all of
        // them when the link was no member.
        CMutualExclusionLock lock(m_mxSet);
        bMember = EraseLocked(pContext);
        if (bMember)
            KeepEndedLocked(connections);
    }
    for (IConnection* pConnection : connections)
        pConnection->Release();
    if (!bMember)
        return;
    // The set's reference, passed on by EraseLocked, keeps the link alive through its
    // disconnection and is released last.
    pContext->Disconnect();
    pContext->Release();
}

// The links are still members while they are disconnected. The snapshot's references go before
// ReleaseAll gives up those of the set.
void CConnectionsSet::DisconnectAll()
{
    TRACE_FRAME("MCV::DiscAll");
    {
        CConnectionsSnapshot snapshot(this, nullptr);
        for (CMessagingConnectionContext* pContext : snapshot.m_vecContexts)
            pContext->Disconnect();
    }
    ReleaseAll();
}

// Links are disconnected here but not taken out of the set; Poll removes a link once its step
// reports the end. The result is the number of links disconnected.
int32_t CConnectionsSet::DisconnectByServerSide(bool bServerSide)
{
    TRACE_FRAME("MCV::DiscIfSrv");
    CConnectionsSnapshot snapshot(this, nullptr);
    int32_t iCount = 0;
    for (CMessagingConnectionContext* pContext : snapshot.m_vecContexts)
    {
        if (pContext->m_bServerSide == bServerSide)
        {
            pContext->Disconnect();
            ++iCount;
        }
    }
    return iCount;
}

// Provider and address text must both be equal. A null address is treated as empty and so matches
// links without a local address.
int CConnectionsSet::DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress)
{
    TRACE_FRAME("MCV::DiscByLocAd");
    CConnectionsSnapshot snapshot(this, nullptr);
    const std::string strAddress = szLocalAddress ? szLocalAddress : "";
    int iCount = 0;
    for (CMessagingConnectionContext* pContext : snapshot.m_vecContexts)
    {
        if (pContext->m_pncpProvider == pProvider && pContext->m_szLocalAddress == strAddress)
        {
            pContext->Disconnect();
            ++iCount;
        }
    }
    return iCount;
}

// Disconnects links to the same target whose priority number is equal or greater: with 5 given,
// links of 5 and 7 go and one of 4 stays. The spared link is left out of the snapshot. Interface
// and local address are passed as null.
int32_t CConnectionsSet::DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                                              const char* szRemoteAddress, int32_t iTCPPort, int32_t iUDPPort,
                                              CMessagingConnectionContext* pSpare)
{
    TRACE_FRAME("MCV::DiscByPrio");
    CConnectionsSnapshot snapshot(this, pSpare);
    int32_t iCount = 0;
    for (CMessagingConnectionContext* pContext : snapshot.m_vecContexts)
    {
        if (pContext->m_iPriority >= iPriority &&
            pContext->MatchesTarget(pProvider, nullptr, nullptr, szRemoteAddress, iTCPPort, iUDPPort))
        {
            pContext->Disconnect();
            ++iCount;
        }
    }
    return iCount;
}

// Empties the set without disconnecting anything. Members and ended connections are swapped into
// local maps under the lock, so other threads see an empty set at once.
void CConnectionsSet::ReleaseAll()
{
    TRACE_FRAME("CS::RA");
    std::map<CMessagingConnectionContext*, SLinkKeys> contexts;
    std::unordered_map<const IConnection*, SEndedConnection> ended;
    {
        CMutualExclusionLock lock(m_mxSet);
        contexts.swap(m_mapContexts);
        ended.swap(m_mapEnded);
        for (const auto& [pContext, keys] : contexts)
            pContext->m_pcsSet.store(nullptr);
        // These maps hold bare pointers and must be empty before the links are released below.
        // Count probes, traffic totals and the last ID remain.
        m_mapByConnection.clear();
        m_mapByToken.clear();
        m_mapByID.clear();
        m_mapByDatagramSource.clear();
        m_mapUnfinished.clear();
        m_vecToldOfDevices.clear();
    }
    // Released outside the lock: a last reference runs the destructor.
    for (const auto& [pContext, keys] : contexts)
        pContext->Release();
    // One reference per entry, the one handed over in KeepEndedLocked.
    for (const auto& [pKey, connection] : ended)
        connection.m_pConnection->Release();
}

void CConnectionsSet::DisconnectAllAndRelease()
{
    TRACE_FRAME("CS::DAAR");
    DisconnectAll();
}
