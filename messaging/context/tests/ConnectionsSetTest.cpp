#include "ContextTestSupport.h"

#include "foundation/Scheduler.h"
#include "messaging/context/ConnectionsSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{
struct SCountProbe : public IActiveConnectionsCountProbe
{
    void HandleActiveConnectionsCount(int32_t iCount) override { m_Counts.push_back(iCount); }
    std::vector<int32_t> m_Counts;
};

CMessagingConnectionContext* NewLink(CRecordingHub& hub, CMemoryConnection** ppConnection = nullptr)
{
    // The set's step holds the connections of ended links on its own thread.
    auto* pConnection = new AutoDeleteThreadObjectImpl<CMemoryConnection>();
    pConnection->AddRef();
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->StartTCPConnectionProtocol(&hub, pConnection, true, "", "10.0.0.1", 5000, false, nullptr, nullptr, 0,
                                         false);
    if (ppConnection)
        *ppConnection = pConnection;
    pConnection->Release();
    return pContext;
}
} // namespace

TEST(ConnectionsSet, IdsTokensAndLookups)
{
    CRecordingHub hub;
    CConnectionsSet set;
    CMemoryConnection* pConnection = nullptr;
    CMessagingConnectionContext* pFirst = NewLink(hub, &pConnection);
    CMessagingConnectionContext* pSecond = NewLink(hub);
    // A token collision is redrawn.
    pSecond->m_uiConnectionToken = pFirst->m_uiConnectionToken;
    set.AddContext(pFirst);
    set.AddContext(pSecond);
    EXPECT_EQ(pFirst->m_iSetID, 1);
    EXPECT_EQ(pSecond->m_iSetID, 2);
    EXPECT_NE(pFirst->m_uiConnectionToken, pSecond->m_uiConnectionToken);
    EXPECT_NE(pSecond->m_uiConnectionToken, 0u);
    CMessagingConnectionContext* pFound = nullptr;
    EXPECT_EQ(set.GetContextByToken(pSecond->m_uiConnectionToken, &pFound), pSecond);
    EXPECT_EQ(set.FindContextByID(1, &pFound), pFirst);
    EXPECT_EQ(pFound, pFirst);
    EXPECT_EQ(set.FindContextByConnection(pConnection, &pFound), pFirst);
    EXPECT_EQ(set.FindContextByID(9, &pFound), nullptr);
    EXPECT_EQ(pFound, pFirst);
    pFound->Release();
    EXPECT_EQ(set.GetConnectionEntries(nullptr, 0), 2);
    SConnectionEntry aEntries[2];
    EXPECT_EQ(set.GetConnectionEntries(aEntries, 2), 2);
    EXPECT_EQ(aEntries[0].m_strRemoteAddress, "10.0.0.1");
    set.RemoveContext(pSecond);
    set.AddContext(pSecond);
    EXPECT_EQ(pSecond->m_iSetID, 3);
    pFirst->Release();
    pSecond->Release();
}

TEST(ConnectionsSet, PollTellsProbesAndRemovesEndedLinks)
{
    CRecordingHub hub;
    CConnectionsSet set;
    SCountProbe probe;
    set.AddCountProbe(&probe);
    EXPECT_EQ(set.Poll(), 1);
    EXPECT_TRUE(probe.m_Counts.empty());
    CMemoryConnection* pConnection = nullptr;
    CMessagingConnectionContext* pContext = NewLink(hub, &pConnection);
    set.AddContext(pContext);
    pContext->ReportConnectionStatus(true);
    EXPECT_EQ(set.Poll(), 1);
    EXPECT_EQ(probe.m_Counts, std::vector<int32_t>{1});
    pConnection->m_iStatus = CONNECTION_STATUS_CLOSED;
    EXPECT_EQ(set.Poll(), 2);
    EXPECT_EQ(set.GetCount(), 0);
    EXPECT_EQ(hub.m_iTerminations, 1);
    EXPECT_EQ(probe.m_Counts, (std::vector<int32_t>{1, 0}));
    pContext->Release();
}

TEST(ConnectionsSet, DisconnectionsSinglyAndByGroup)
{
    CRecordingHub hub;
    CConnectionsSet set;
    CMessagingConnectionContext* pA = NewLink(hub);
    CMessagingConnectionContext* pB = NewLink(hub);
    CMessagingConnectionContext* pC = NewLink(hub);
    pA->m_szLocalAddress = "192.168.1.2";
    pB->m_szLocalAddress = "192.168.1.3";
    set.AddContext(pA);
    set.AddContext(pB);
    // Not a member: left alone.
    set.DisconnectIfMember(pC);
    EXPECT_TRUE(pC->m_bMaintained);
    EXPECT_EQ(set.DisconnectByLocalAddress(nullptr, "192.168.1.2"), 1);
    EXPECT_FALSE(pA->m_bMaintained);
    EXPECT_TRUE(pB->m_bMaintained);
    set.DisconnectIfMember(pB);
    EXPECT_FALSE(pB->m_bMaintained);
    EXPECT_FALSE(set.IsMember(pB));
    set.AddContext(pC);
    set.Disconnect(pC);
    EXPECT_FALSE(set.IsMember(pC));
    EXPECT_EQ(hub.m_iTerminations, 3);
    set.DisconnectAll();
    EXPECT_EQ(set.GetCount(), 0);
    for (CMessagingConnectionContext* p : {pA, pB, pC})
        p->Release();
}

// The connection of a server-side link that ended is known as ended, not as
// a new connection, until a round of the step after it closed; one that
// stays open is let go after a bounded number of rounds. Each is held by a
// reference of the set meanwhile.
TEST(ConnectionsSet, ConnectionsOfEndedLinksAreKnownUntilTheyClose)
{
    CRecordingHub hub;
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    hub.m_pScheduler = pScheduler;
    CConnectionsSet set;
    enum EEnd
    {
        endDisconnect,
        endDisconnectIfMember,
        endLingering,
    };
    for (EEnd end : {endDisconnect, endDisconnectIfMember, endLingering})
    {
        SCOPED_TRACE(static_cast<int>(end));
        CMemoryConnection* pConnection = nullptr;
        CMessagingConnectionContext* pContext = NewLink(hub, &pConnection);
        pConnection->AddRef();
        // Output still queued: the connection lingers open after its link.
        if (end == endLingering)
            pConnection->m_iQueued = 500;
        set.AddContext(pContext);
        if (end == endDisconnectIfMember)
            set.DisconnectIfMember(pContext);
        else
            set.Disconnect(pContext);
        EXPECT_FALSE(set.IsMember(pContext));
        CMessagingConnectionContext* pFound = nullptr;
        EXPECT_EQ(set.FindContextByConnection(pConnection, &pFound), nullptr);
        EXPECT_TRUE(set.IsEndedConnection(pConnection));
        EXPECT_EQ(set.GetEndedConnectionsCount(), 1);
        pContext->Release();
        if (end == endLingering)
        {
            EXPECT_EQ(pConnection->m_iDisconnects, 0);
            for (int i = 1; i < CConnectionsSet::ENDED_CONNECTION_ROUNDS; ++i)
                set.Poll();
            EXPECT_TRUE(set.IsEndedConnection(pConnection));
            set.Poll();
            EXPECT_FALSE(set.IsEndedConnection(pConnection));
            pScheduler->AbortAll();
            EXPECT_EQ(pConnection->m_iDisconnects, 1);
        }
        else
        {
            EXPECT_EQ(pConnection->m_iDisconnects, 1);
            // Closed: still known at the round that sees it closed, gone at
            // the next.
            set.Poll();
            EXPECT_TRUE(set.IsEndedConnection(pConnection));
            set.Poll();
            EXPECT_FALSE(set.IsEndedConnection(pConnection));
        }
        EXPECT_EQ(set.GetEndedConnectionsCount(), 0);
        EXPECT_EQ(pConnection->Release(), 0);
    }
    // Links the server opened, and links that never were members, leave
    // nothing behind.
    CMessagingConnectionContext* pOutgoing = NewLink(hub);
    pOutgoing->m_bServerSide = false;
    set.AddContext(pOutgoing);
    set.Disconnect(pOutgoing);
    CMessagingConnectionContext* pStranger = NewLink(hub);
    set.DisconnectIfMember(pStranger);
    pStranger->Disconnect();
    EXPECT_EQ(set.GetEndedConnectionsCount(), 0);
    // Those still held when the set goes are released with it.
    CMemoryConnection* pConnection = nullptr;
    CMessagingConnectionContext* pLast = NewLink(hub, &pConnection);
    pConnection->AddRef();
    set.AddContext(pLast);
    set.Disconnect(pLast);
    EXPECT_EQ(set.GetEndedConnectionsCount(), 1);
    set.ReleaseAll();
    EXPECT_EQ(set.GetEndedConnectionsCount(), 0);
    for (CMessagingConnectionContext* p : {pOutgoing, pStranger, pLast})
        p->Release();
    EXPECT_EQ(pConnection->Release(), 0);
    pScheduler->Release();
}

TEST(ConnectionsSet, UnfinishedLinksPerAddress)
{
    CRecordingHub hub;
    CConnectionsSet set;
    std::vector<CMessagingConnectionContext*> links;
    for (int i = 0; i < 3; ++i)
    {
        links.push_back(NewLink(hub));
        set.AddContext(links.back());
    }
    links[0]->LeaveNearDisconnectionTCP();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 2);
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.2"), 0);
    // With a limit of 2 the address is full; refusals are logged once a
    // second, not once per link.
    CTextsLogger logger;
    EXPECT_TRUE(set.AdmitAcceptedLink("10.0.0.2", 2, &logger));
    EXPECT_TRUE(set.AdmitAcceptedLink("10.0.0.1", 3, &logger));
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(set.AdmitAcceptedLink("10.0.0.1", 2, &logger));
    EXPECT_EQ(logger.Count("Too many unfinished links from one address"), 1);
    // A link that completed a unit no longer counts.
    links[1]->LeaveNearDisconnectionTCP();
    EXPECT_TRUE(set.AdmitAcceptedLink("10.0.0.1", 2, &logger));
    for (CMessagingConnectionContext* p : links)
        p->Release();
}

// Steps, lookups and disconnections from several threads at once.
TEST(ConnectionsSet, ConcurrentPollAndDisconnect)
{
    CRecordingHub hub;
    CConnectionsSet set;
    std::atomic<bool> bStop{false};
    std::thread poller(
        [&]
        {
            while (!bStop.load())
                set.Poll();
        });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
    {
        workers.emplace_back(
            [&]
            {
                for (int i = 0; i < 200; ++i)
                {
                    CMessagingConnectionContext* pContext = NewLink(hub);
                    set.AddContext(pContext);
                    CMessagingConnectionContext* pFound = nullptr;
                    if (set.FindContextByID(pContext->m_iSetID, &pFound))
                        pFound->Release();
                    if (i % 2)
                        set.DisconnectIfMember(pContext);
                    else
                        set.Disconnect(pContext);
                    pContext->Release();
                }
            });
    }
    for (std::thread& worker : workers)
        worker.join();
    bStop.store(true);
    poller.join();
    EXPECT_EQ(set.GetCount(), 0);
}

TEST(ConnectionsSet, DatagramSourcesTargetsAndPriorities)
{
    CRecordingHub hub;
    CConnectionsSet set;
    auto* pProvider = reinterpret_cast<INetworkConnectionsProvider*>(&hub); // only compared
    std::vector<CMessagingConnectionContext*> links;
    for (int i = 0; i < 3; ++i)
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartUDPConnectionProtocol(&hub, true, "peer.example", "10.0.0.5", 12655, nullptr, pProvider,
                                             cfKztBinary);
        pContext->m_szLocalAddress = "192.168.0.2";
        pContext->m_iPriority = i;
        set.AddContext(pContext);
        links.push_back(pContext);
    }
    links[2]->m_iPacketPort = 999;
    // Both matching links count the datagram; the later one in set order is
    // returned.
    CMessagingConnectionContext* pFound = nullptr;
    CMessagingConnectionContext* pLast = std::max(links[0], links[1]);
    EXPECT_EQ(set.FindContextForDatagram(pProvider, u"eth0", "192.168.0.2", "10.0.0.5", 12655, 100, &pFound), pLast);
    EXPECT_EQ(links[0]->m_iDatagramsReceived, 1);
    EXPECT_EQ(links[1]->m_iDatagramsReceived, 1);
    EXPECT_EQ(links[2]->m_iDatagramsReceived, 0);
    EXPECT_EQ(links[0]->m_tcReceived.m_llTotalBytes, 128);
    EXPECT_EQ(links[0]->m_wszLocalInterface, u"eth0");
    EXPECT_EQ(set.FindContextForDatagram(pProvider, u"", "192.168.0.9", "10.0.0.5", 12655, 100, &pFound), nullptr);
    EXPECT_EQ(set.FindContextForDatagram(nullptr, u"", "", "10.0.0.5", 12655, 100, &pFound), nullptr);
    EXPECT_EQ(set.FindContextByTarget(pProvider, nullptr, nullptr, "peer.example", 0, 999, &pFound), links[2]);
    EXPECT_EQ(set.FindContextByTarget(pProvider, nullptr, nullptr, "peer.example", 0, 1, &pFound), nullptr);
    ReleaseSticky(&pFound);
    // Priority 1 and above, sparing link 2: only link 1 goes.
    EXPECT_EQ(set.DisconnectByPriority(pProvider, 1, "10.0.0.5", 0, 12655, links[2]), 1);
    EXPECT_TRUE(links[0]->m_bMaintained);
    EXPECT_FALSE(links[1]->m_bMaintained);
    EXPECT_EQ(set.DisconnectByServerSide(true), 3);
    for (CMessagingConnectionContext* p : links)
        p->Release();
}

// The lookups answer from indexes: they follow a link's changes (reported or
// caught by the next poll), and the unfinished count returns to 0 whichever
// way the links leave it.
TEST(ConnectionsSet, IndexesFollowTheLinks)
{
    CRecordingHub hub;
    CConnectionsSet set;
    auto* pProvider = reinterpret_cast<INetworkConnectionsProvider*>(&hub); // only compared
    std::vector<CMessagingConnectionContext*> links;
    std::vector<CMemoryConnection*> connections;
    for (int i = 0; i < 6; ++i)
    {
        CMemoryConnection* pConnection = nullptr;
        links.push_back(NewLink(hub, &pConnection));
        connections.push_back(pConnection);
        set.AddContext(links.back());
    }
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 6);
    // Completing a unit twice counts once; a disconnected link, a removed
    // link and a released one leave the count at once.
    links[0]->LeaveNearDisconnectionTCP();
    links[0]->LeaveNearDisconnectionTCP();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 5);
    links[1]->Disconnect();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 4);
    set.RemoveContext(links[2]);
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 3);
    links[3]->ReleaseResources();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 2);
    // A link that starts again counts again until its first unit.
    links[0]->ResetConnectionState();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 3);
    links[0]->LeaveNearDisconnectionTCP();
    // A link that moves to another address is counted there.
    links[4]->SetReliableAddress("10.0.0.7");
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 1);
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.7"), 1);

    // The connection index: a released link is no longer found by its
    // connection, a TLS-wrapped link by its raw connection and its session.
    CMessagingConnectionContext* pFound = nullptr;
    EXPECT_EQ(set.FindContextByConnection(connections[3], &pFound), nullptr);
    EXPECT_EQ(set.FindContextByConnection(connections[5], &pFound), links[5]);
    {
        CMutualExclusionLock stepLock(links[5]->m_mxStep);
        links[5]->InsertTLSSession();
    }
    IConnection* pSession = nullptr;
    {
        CMutualExclusionLock lock(links[5]->m_mxTransport);
        pSession = links[5]->m_pconTransport;
    }
    ASSERT_NE(pSession, static_cast<IConnection*>(connections[5]));
    EXPECT_EQ(set.FindContextByConnection(pSession, &pFound), links[5]);
    EXPECT_EQ(set.FindContextByConnection(connections[5], &pFound), links[5]);
    // Token and id of a removed link find nothing.
    const uint32_t uiToken = links[2]->m_uiConnectionToken;
    EXPECT_EQ(set.GetContextByToken(uiToken, &pFound), nullptr);
    EXPECT_EQ(set.FindContextByID(links[2]->m_iSetID, &pFound), nullptr);
    EXPECT_EQ(set.GetContextByToken(links[4]->m_uiConnectionToken, &pFound), links[4]);

    // The datagram index: a port given through the link is found at once, one
    // written behind the set's back after the next poll.
    EXPECT_EQ(set.FindContextForDatagram(nullptr, nullptr, nullptr, "10.0.0.1", 7001, 10, &pFound), nullptr);
    links[0]->SetPacketPort(7001);
    EXPECT_EQ(set.FindContextForDatagram(nullptr, nullptr, nullptr, "10.0.0.1", 7001, 10, &pFound), links[0]);
    links[5]->m_iPacketPort = 7002;
    EXPECT_EQ(set.FindContextForDatagram(nullptr, nullptr, nullptr, "10.0.0.1", 7002, 10, &pFound), nullptr);
    set.Poll();
    EXPECT_EQ(set.FindContextForDatagram(nullptr, nullptr, nullptr, "10.0.0.1", 7002, 10, &pFound), links[5]);
    ReleaseSticky(&pFound);

    // Everything leaves: the count and the indexes are empty.
    set.DisconnectAll();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.1"), 0);
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.7"), 0);
    EXPECT_EQ(set.FindContextByConnection(connections[4], &pFound), nullptr);
    EXPECT_EQ(set.GetContextByToken(links[4]->m_uiConnectionToken, &pFound), nullptr);
    for (CMessagingConnectionContext* p : links)
        p->Release();
    (void)pProvider;
}

// Datagram links a remote started count by their datagram address until
// they complete a unit; links the server opened never count.
TEST(ConnectionsSet, UnfinishedDatagramLinksCountByTheirAddress)
{
    CRecordingHub hub;
    CConnectionsSet set;
    std::vector<CMessagingConnectionContext*> links;
    for (int i = 0; i < 3; ++i)
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartUDPConnectionProtocol(&hub, i < 2, "", "10.0.0.5", 12655, nullptr, nullptr, cfKztBinary);
        set.AddContext(pContext);
        links.push_back(pContext);
    }
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.5"), 2);
    EXPECT_FALSE(set.AdmitAcceptedLink("10.0.0.5", 2, nullptr));
    links[0]->MarkUnitCompleted();
    links[0]->MarkUnitCompleted();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.5"), 1);
    EXPECT_TRUE(set.AdmitAcceptedLink("10.0.0.5", 2, nullptr));
    set.DisconnectAll();
    EXPECT_EQ(set.CountUnfinishedLinksFrom("10.0.0.5"), 0);
    for (CMessagingConnectionContext* p : links)
        p->Release();
}

// Many links matching one datagram source: every one counts it and the last
// in set order answers, as a walk of the whole set would.
TEST(ConnectionsSet, ManyMatchingDatagramSourcesLastWins)
{
    CRecordingHub hub;
    CConnectionsSet set;
    std::vector<CMessagingConnectionContext*> links;
    for (int i = 0; i < 12; ++i)
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartUDPConnectionProtocol(&hub, true, i % 2 ? "peer.example" : "", "10.0.0.5", 12655, nullptr,
                                             nullptr, cfKztBinary);
        set.AddContext(pContext);
        links.push_back(pContext);
    }
    CMessagingConnectionContext* pFound = nullptr;
    EXPECT_EQ(set.FindContextForDatagram(nullptr, nullptr, "", "10.0.0.5", 12655, 10, &pFound),
              *std::max_element(links.begin(), links.end()));
    // By host name only the odd ones match.
    CMessagingConnectionContext* pLastOdd = nullptr;
    for (size_t i = 1; i < links.size(); i += 2)
        pLastOdd = std::max(pLastOdd, links[i]);
    EXPECT_EQ(set.FindContextForDatagram(nullptr, nullptr, "", "peer.example", 12655, 10, &pFound), pLastOdd);
    for (size_t i = 0; i < links.size(); ++i)
        EXPECT_EQ(links[i]->m_iDatagramsReceived, i % 2 ? 2 : 1) << i;
    ReleaseSticky(&pFound);
    set.DisconnectAll();
    for (CMessagingConnectionContext* p : links)
        p->Release();
}

// An upload's progress: named by the link's set id or by the "context_id" of
// its request's query, once the headers are complete with a positive length.
TEST(ConnectionsSet, UploadProgressOfAnHTTPLink)
{
    CRecordingHub hub;
    CConnectionsSet set;
    CMessagingConnectionContext* pContext = NewLink(hub);
    set.AddContext(pContext);
    pContext->m_pHttpRequest = std::make_unique<SHTTPRequest>();
    SHTTPRequest& request = *pContext->m_pHttpRequest;
    request.m_strURL = "/upload?name=a&context_id=77&x";
    request.m_llContentLength = 200;
    request.m_llBodyRead = 50;
    int32_t iPercent = -1;
    // Headers not complete yet.
    EXPECT_FALSE(set.GetUploadProgress(77, &iPercent));
    request.ehttpoCurrentObject = 1;
    struct SCase
    {
        int32_t iID;
        bool bFound;
    };
    for (const SCase& c : {SCase{77, true}, SCase{pContext->m_iSetID, true}, SCase{7, false}, SCase{770, false}})
    {
        iPercent = -1;
        EXPECT_EQ(set.GetUploadProgress(c.iID, &iPercent), c.bFound) << c.iID;
        EXPECT_EQ(iPercent, c.bFound ? 25 : -1) << c.iID;
    }
    // A value that is no plain number names nothing.
    request.m_strURL = "/upload?context_id=77abc";
    EXPECT_FALSE(set.GetUploadProgress(77, &iPercent));
    request.m_strURL = "/upload?context_id=99999999999999999999";
    EXPECT_FALSE(set.GetUploadProgress(77, &iPercent));
    request.m_strURL = "/upload";
    request.m_llBodyRead = 200;
    EXPECT_TRUE(set.GetUploadProgress(pContext->m_iSetID, &iPercent));
    EXPECT_EQ(iPercent, 100);
    // No length: no progress; the caller's own link is not asked.
    request.m_llContentLength = 0;
    EXPECT_FALSE(set.GetUploadProgress(pContext->m_iSetID, &iPercent));
    request.m_llContentLength = 200;
    {
        CMutualExclusionLock stepLock(pContext->m_mxStep);
        EXPECT_FALSE(set.GetUploadProgress(pContext->m_iSetID, &iPercent));
    }
    set.DisconnectAll();
    pContext->Release();
}

TEST(ConnectionsSet, OnePushLinkPerApplicationAndDevice)
{
    CRecordingHub hub;
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    hub.m_pScheduler = pScheduler;
    {
        CConnectionsSet set;
        set.FindOrAddFCMConnectionContext(&hub, nullptr, "app", "device-1");
        set.FindOrAddFCMConnectionContext(&hub, nullptr, "app", "device-1");
        set.FindOrAddFCMConnectionContext(&hub, nullptr, "app", "device-2");
        EXPECT_EQ(set.GetCount(), 2);
        CMessagingConnectionContext* pFound = nullptr;
        ASSERT_NE(set.GetFCMConnectionContext("app", "device-1", &pFound), nullptr);
        EXPECT_EQ(pFound->m_iProtocol, CONNECTION_PROTOCOL_FCM);
        std::string strName;
        pFound->GetFormatName(strName);
        EXPECT_EQ(strName, "FCM");
        EXPECT_FALSE(pFound->m_bServerSide);
        // The queued start runs on the sending scheduler: the push body is
        // refused by this hub, so nothing counts as sent.
        pScheduler->Poll();
        EXPECT_FALSE(pFound->m_bStartMessageSent);
        pFound->Release();
    }
    pScheduler->Release();
}

TEST(ConnectionsSet, ALeavingDeviceIsForgottenByEveryMemberToldOfIt)
{
    // Members told of devices before or after they joined, or after leaving
    // and joining again, forget a device that leaves; a link that left the
    // set is not touched.
    CRecordingHub hub;
    CConnectionsSet set;
    CMessagingConnectionContext* pDeviceLink = NewLink(hub);
    CMessagingConnectionContext* pToldAfter = NewLink(hub);
    CMessagingConnectionContext* pToldBefore = NewLink(hub);
    CMessagingConnectionContext* pRejoined = NewLink(hub);
    CMessagingConnectionContext* pGone = NewLink(hub);
    EXPECT_EQ(pToldBefore->QueueDeviceToSend(5), 2);
    for (CMessagingConnectionContext* pContext : {pDeviceLink, pToldAfter, pToldBefore, pRejoined, pGone})
        set.AddContext(pContext);
    for (CMessagingConnectionContext* pContext : {pToldAfter, pRejoined, pGone})
        EXPECT_EQ(pContext->QueueDeviceToSend(5), 2);
    EXPECT_EQ(pToldAfter->QueueDeviceToSend(6), 2);
    set.RemoveContext(pRejoined);
    set.AddContext(pRejoined);
    set.RemoveContext(pGone);
    set.HandleDeviceDisconnection(5);
    for (CMessagingConnectionContext* pContext : {pToldAfter, pToldBefore, pRejoined})
        EXPECT_EQ(pContext->m_setPendingDevices.count(5), 0u);
    EXPECT_EQ(pToldAfter->m_setPendingDevices.count(6), 1u);
    EXPECT_EQ(pGone->m_setPendingDevices.count(5), 1u);
    EXPECT_FALSE(pDeviceLink->WasToldOfDevices());
    set.ReleaseAll();
    for (CMessagingConnectionContext* pContext : {pDeviceLink, pToldAfter, pToldBefore, pRejoined, pGone})
        pContext->Release();
}
