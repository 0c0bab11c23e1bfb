#pragma once
// Every connection context of the hub. The set gives each an id and a token,
// finds them by connection, token, id and datagram source, steps them once a
// second without holding its lock during the steps, sums their traffic and
// disconnects them singly or by group.

#include "foundation/MutualExclusion.h"
#include "foundation/Stopwatch.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/BoundConnectionsSet.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Told when the number of active links changes.
class IActiveConnectionsCountProbe
{
public:
    virtual void HandleActiveConnectionsCount(int32_t iCount) = 0;

protected:
    ~IActiveConnectionsCountProbe() = default;
};

class CConnectionsSet;

// The members at one moment, each with a reference, walked without the lock.
class CConnectionsSnapshot
{
public:
    CConnectionsSnapshot(CConnectionsSet* pSet, CMessagingConnectionContext* pLeaveOut);
    ~CConnectionsSnapshot();
    CConnectionsSnapshot(const CConnectionsSnapshot&) = delete;
    CConnectionsSnapshot& operator=(const CConnectionsSnapshot&) = delete;

    std::vector<CMessagingConnectionContext*> m_vecContexts;
    CConnectionsSet* m_pSet;
};

struct SConnectionEntry
{
    WideString m_wsApplicationName;
    WideString m_wsVersion;
    WideString m_wsTitle;
    std::string m_strRemoteAddress;
    std::string m_strFormatName;
    std::string m_strSecurityName;
    int32_t m_iPort = 0;
    int32_t m_iReceivedBytesLastSecond = 0;
    int32_t m_iSentBytesLastSecond = 0;
    int32_t m_iReceivedPacketsLastSecond = 0;
    int32_t m_iSentPacketsLastSecond = 0;
    int64_t m_llDurationUs = 0;
};

class CConnectionsSet : public IBoundConnectionsSet
{
public:
    CConnectionsSet();
    virtual ~CConnectionsSet();
    CConnectionsSet(const CConnectionsSet&) = delete;
    CConnectionsSet& operator=(const CConnectionsSet&) = delete;

    // Membership. AddContext also gives the context a token no other member
    // has.
    void AddContext(CMessagingConnectionContext* pContext);
    void RemoveContext(CMessagingConnectionContext* pContext);
    bool IsMember(CMessagingConnectionContext* pContext);
    int32_t GetCount();

    // Lookups: the context with a new reference in *ppOut (what it held is
    // released), or null with *ppOut untouched.
    CMessagingConnectionContext* FindContextByConnection(IConnection* pConnection, CMessagingConnectionContext** ppOut);
    CMessagingConnectionContext* GetContextByToken(uint32_t uiToken, CMessagingConnectionContext** ppOut);
    CMessagingConnectionContext* FindContextByID(int32_t iID, CMessagingConnectionContext** ppOut);
    // Every member that may match is asked (each counts a matching
    // datagram); the last one in set order that matched. The candidates come
    // from an index on (sender address, port); the local address and the
    // rest are checked on each.
    CMessagingConnectionContext* FindContextForDatagram(INetworkConnectionsProvider* pProvider,
                                                        const char16_t* wszInterface, const char* szLocalAddress,
                                                        const char* szRemoteAddress, int32_t iPort,
                                                        int32_t iDatagramSize, CMessagingConnectionContext** ppOut);
    CMessagingConnectionContext* FindContextByTarget(INetworkConnectionsProvider* pProvider,
                                                     const char16_t* wszInterface, const char* szLocalAddress,
                                                     const char* szRemoteAddress, int32_t iTCPPort, int32_t iUDPPort,
                                                     CMessagingConnectionContext** ppOut);
    CMessagingConnectionContext* GetFCMConnectionContext(const char* szApplication, const char* szDevice,
                                                         CMessagingConnectionContext** ppOut);
    void FindOrAddFCMConnectionContext(IConnectionContextHub* pHub, IXMLLogger* pLogger, const char* szApplication,
                                       const char* szDevice);

    // Periodic work and reports.
    int32_t Poll();
    void UpdateTrafficTotals();
    void GetReceivedTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets, uint32_t* puiBytesLastSecond,
                                  uint32_t* puiPacketsLastSecond);
    void GetSentTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets, uint32_t* puiBytesLastSecond,
                              uint32_t* puiPacketsLastSecond);
    int32_t GetConnectionEntries(SConnectionEntry* pEntries, int32_t iCount);
    int32_t DumpConnections(char* szBuffer, int32_t iLength);
    void AddCountProbe(IActiveConnectionsCountProbe* pProbe);
    void RemoveCountProbe(IActiveConnectionsCountProbe* pProbe);
    // The device is forgotten by the members told of any device.
    void HandleDeviceDisconnection(int32_t iDeviceID);
    // A member was told of its first device.
    void NoteToldOfDevices(CMessagingConnectionContext* pContext);
    // The first link in set order that reports the upload named by the id
    // (GetUploadProgress of the link). Links whose step lock is held
    // elsewhere are passed over this time, and so is the caller's own link.
    bool GetUploadProgress(int32_t iContextID, int32_t* piPercent);
    // Server-side links that have not completed a first unit, from one remote
    // address (TCP links by their TCP address, datagram links by their
    // datagram address).
    int32_t CountUnfinishedLinksFrom(const char* szRemoteAddress);
    // Whether a newly accepted link from the address may join: false when
    // the address already has iLimit unfinished links. Refusals are logged
    // at most once a second, with the number refused since the last record.
    bool AdmitAcceptedLink(const char* szRemoteAddress, int32_t iLimit, IXMLLogger* pLogger);
    // A member's connections, datagram addresses and port, or unfinished
    // state changed: its index entries follow. Called by the link itself (its
    // step lock held or on its own thread), never under the set lock.
    void RefreshLinkIndexes(CMessagingConnectionContext* pContext);

    // Connections whose server-side link ended while they were still open
    // (they linger to send the link's last words, up to a few seconds).
    // Their events must start no new link: a late first event of the
    // connection would otherwise look like the first one of a new link.
    // Takes over the references; each is held until Poll has seen it closed
    // for a round, and at most ENDED_CONNECTION_ROUNDS rounds.
    void KeepEndedConnections(std::vector<IConnection*>& connections);
    bool IsEndedConnection(IConnection* pConnection);
    int32_t GetEndedConnectionsCount();
    static constexpr int32_t ENDED_CONNECTION_ROUNDS = 30;

    // Disconnection.
    void Disconnect(CMessagingConnectionContext* pContext);
    void DisconnectIfMember(CMessagingConnectionContext* pContext);
    void DisconnectAll();
    int32_t DisconnectByServerSide(bool bServerSide);
    int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress) override;
    int32_t DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                                 const char* szRemoteAddress, int32_t iTCPPort, int32_t iUDPPort,
                                 CMessagingConnectionContext* pSpare);
    void ReleaseAll();
    void DisconnectAllAndRelease();

private:
    friend class CConnectionsSnapshot;
    // Erases under the lock; true when it was a member (the set's reference
    // then belongs to the caller).
    bool Erase(CMessagingConnectionContext* pContext);
    bool EraseLocked(CMessagingConnectionContext* pContext);
    // Takes over the references of the connections it adds; those held
    // already stay in the vector, their references still the caller's.
    void KeepEndedLocked(std::vector<IConnection*>& connections);
    bool HasToken(uint32_t uiToken) const;
    // Gives the id and a unique token and takes the set's reference.
    void InsertLocked(CMessagingConnectionContext* pContext);

    // What a member is found by, taken from the link outside the set lock.
    struct SLinkKeys
    {
        std::vector<const IConnection*> m_Connections;
        std::vector<std::string> m_DatagramSources;
        // Empty when the link does not count as unfinished.
        std::string m_strUnfinishedAddress;
        bool operator==(const SLinkKeys&) const = default;
    };
    // Drops the ended connections seen closed at the last round (and those
    // held too long); marks the ones closed now.
    void SweepEndedConnections();
    static void ReadLinkKeys(CMessagingConnectionContext* pContext, SLinkKeys& keys);
    static std::string DatagramSourceKey(const char* szAddress, int32_t iPort);
    // Replaces the member's index entries (indexed: the keys they were made
    // from) by entries for keys.
    void IndexLocked(CMessagingConnectionContext* pContext, SLinkKeys& indexed, SLinkKeys&& keys);
    // Takes the member's entries (made from keys) out of the indexes and
    // empties keys.
    void UnindexLocked(CMessagingConnectionContext* pContext, SLinkKeys& keys);

    // The members, each with the keys its index entries were made from.
    std::map<CMessagingConnectionContext*, SLinkKeys> m_mapContexts;
    // The members told of any device (viewers, peers): a device leaving is
    // forgotten by these only, not by each of thousands of device links.
    std::vector<CMessagingConnectionContext*> m_vecToldOfDevices;
    // Indexes of the members, under the set lock. Lookups by connection and
    // datagram source check each candidate, so an entry left behind by a
    // change the link has not reported yet never gives a wrong answer.
    std::unordered_multimap<const IConnection*, CMessagingConnectionContext*> m_mapByConnection;
    std::unordered_map<uint32_t, CMessagingConnectionContext*> m_mapByToken;
    std::unordered_map<int32_t, CMessagingConnectionContext*> m_mapByID;
    std::unordered_multimap<std::string, CMessagingConnectionContext*> m_mapByDatagramSource;
    // Ended connections (counted), with the rounds they have been held and
    // whether the last round found them closed.
    struct SEndedConnection
    {
        IConnection* m_pConnection;
        int32_t m_iRounds = 0;
        bool m_bClosed = false;
    };
    std::unordered_map<const IConnection*, SEndedConnection> m_mapEnded;
    // Server-side links without a completed unit, per remote address.
    std::unordered_map<std::string, int32_t> m_mapUnfinished;
    CMutualExclusion m_mxSet;
    uint64_t m_uiReceivedBytes = 0;
    uint64_t m_uiReceivedPackets = 0;
    uint64_t m_uiSentBytes = 0;
    uint64_t m_uiSentPackets = 0;
    int32_t m_iLastID = 0;
    uint32_t m_uiReceivedBytesLastSecond = 0;
    uint32_t m_uiReceivedPacketsLastSecond = 0;
    uint32_t m_uiSentBytesLastSecond = 0;
    uint32_t m_uiSentPacketsLastSecond = 0;
    int32_t m_iActiveCount = 0;
    std::set<IActiveConnectionsCountProbe*> m_setProbes;
    CStopwatch m_swLastRefusalLog;
    int32_t m_iRefusedSinceLog = 0;
};
