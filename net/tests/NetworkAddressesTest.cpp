// The local addresses of a provider, their datagram listeners and the
// network change test, on adapters the tests set: every address is one of
// 127.0.0.0/8, which the loopback interface answers for, so the listeners
// bind and receive for real.

#include "net/ConnectionsProvider.h"
#include "net/NetworkAddresses.h"
#include "net/NetworkProviders.h"
#include "net/tests/NetTestSupport.h"
#include "net/tests/NetworkAddressesTestSupport.h"

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace nettest;

namespace
{
// Log records are matched by their whole text. A listener that could not be opened is logged with
// this same text, so a count of it covers failures too; the "Started" parameter and the level tell
// the two apart.
const std::string LISTENING = "Listening to packets (automatically)";

// Each test sets fake adapters with Use, then works on the map that Map creates, and later swaps
// adapters with Change and runs TestNetworkChanges. The loop threads read the sockets, the parser
// records what arrives, and the journal listener records the addresses that came and went.
class AddressesTest : public testing::Test
{
protected:
    AddressesTest()
    {
        SetPlatformAdaptersSource(&CFakeAdapters::Source);
        m_pProvider = CSocketConnectionsProvider::GetInstance();
    }
    ~AddressesTest() override
    {
        // The order matters. The map goes first, while the loop threads still run and the parser,
        // loggers and listener it was given still exist. The provider is a singleton that outlives
        // the fixture, so its interfaces are read again at the end, once the fake source is gone;
        // otherwise one test's adapters would still be there for the next.
        m_pMap.reset();
        m_pLoop.reset();
        CFakeAdapters::Get().Set({});
        SetPlatformAdaptersSource(nullptr);
        m_pProvider->GetNetworkInterfaces()->Update();
    }

    // The adapters as they are when the map first looks.
    void Use(std::vector<SPlatformAdapter> adapters)
    {
        // Setting the adapters does not change what the provider read earlier, so Update makes it
        // read them now. Change leaves out the Update, so the difference is still there for
        // TestNetworkChanges to find.
        CFakeAdapters::Get().Set(std::move(adapters));
        m_pProvider->GetNetworkInterfaces()->Update();
    }
    // The adapters the next change test finds.
    void Change(std::vector<SPlatformAdapter> adapters) { CFakeAdapters::Get().Set(std::move(adapters)); }

    CNetworkProvidersMap& Map()
    {
        // The map is made at the first call, not in the constructor, so call Use first: the
        // adapters must be in place before the map asks for them.
        if (!m_pMap)
        {
            m_pMap = std::make_unique<CNetworkProvidersMap>();
            m_pMap->SetConnectionsSet(&m_Connections);
            m_pMap->SetLogger(&m_Log);
        }
        return *m_pMap;
    }
    // Automatic listening on the port asked for; the port bound.
    int Listen(int iPort = 0)
    {
        // A null name and a null address ask for automatic listening on every address. The port
        // goes in and out: 0 lets the system choose and comes back as the bound port, or stays 0
        // while there is no address to bind. The start succeeds in that case too.
        EXPECT_TRUE(Map().StartDatagramListener(m_pProvider, nullptr, nullptr, &iPort, &m_Parser));
        return iPort;
    }
    int PortOf(const char* szAddress, const char16_t* wszName = nullptr)
    {
        // Gives 0 when the address has no listener. A null name accepts the address on whichever
        // interface has it.
        return Map().GetDatagramListenerPortForAddress(m_pProvider, wszName, szAddress);
    }
    // A datagram sent to the address and port reaches the parser through the
    // listener of that address.
    bool Delivers(const char* szAddress, int iPort)
    {
        const std::string strData = std::string("to ") + szAddress;
        CUdpSocket sender;
        return sender.SendTo(szAddress, iPort, strData) && m_Parser.WaitFor(szAddress, iPort, strData);
    }
    std::vector<std::string> JournalOf(char cSign)
    {
        // A journal line starts with "+" for an address that came and "-" for one that was lost.
        // Tests that care about the order between the two compare the whole journal instead.
        std::vector<std::string> lines;
        for (const std::string& strLine : m_Listener.Journal())
            if (strLine[0] == cSign)
                lines.push_back(strLine);
        return lines;
    }

    // First member, so it is in place as the service logger before the loop threads start, and is
    // destroyed after they have been joined.
    CCapturingLogger m_TextLog;
    CCapturingXMLLogger m_Log;
    CRecordingParser m_Parser;
    CRecordingConnections m_Connections;
    CJournalListener m_Listener;
    CSocketConnectionsProvider* m_pProvider = nullptr;
    std::unique_ptr<CLoopThreads> m_pLoop = std::make_unique<CLoopThreads>(2);
    std::unique_ptr<CNetworkProvidersMap> m_pMap;
};
} // namespace

TEST_F(AddressesTest, PortZeroGivesEveryAddressTheOnePortTheSystemChose)
{
    Use({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2", "127.0.0.3"})});
    Map().AddAddressChangesListener(m_pProvider, &m_Listener);
    const int iPort = Listen(0);
    ASSERT_GT(iPort, 0);
    EXPECT_EQ(Map().GetAutomaticListeningPort(m_pProvider), iPort);
    // One port number can serve all three because a socket is bound to an address and port
    // together. The system chooses once, and the other addresses are bound to the same number.
    for (const char* szAddress : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    {
        EXPECT_EQ(PortOf(szAddress), iPort) << szAddress;
        EXPECT_TRUE(Delivers(szAddress, iPort)) << szAddress;
    }
    // The ports come in the order of the adapters and their addresses, so entry 0 is the address
    // of "lo" and entry 2 is the second address of "eth0".
    std::vector<SDatagramListenerPort> ports;
    Map().GetDatagramListenerPorts(m_pProvider, &ports);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].m_wstrInterfaceName, u"lo");
    EXPECT_EQ(ports[2].m_strAddress, "127.0.0.3");
    for (const SDatagramListenerPort& port : ports)
        EXPECT_EQ(port.m_iPort, iPort);
    // The start itself logs nothing per address.
    EXPECT_EQ(m_Log.Count(LISTENING), 0);

    // An address that appears later listens on the same port.
    Change({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2", "127.0.0.3"}),
            UpAdapter("wlan0", {"127.0.0.4"})});
    EXPECT_EQ(Map().TestNetworkChanges(), NETWORK_TEST_RAN);
    EXPECT_EQ(PortOf("127.0.0.4"), iPort);
    EXPECT_TRUE(Delivers("127.0.0.4", iPort));
    // There is one record for the new address and none for the three that were already listening,
    // which shows that the change test left their listeners alone.
    const auto records = m_Log.Records(LISTENING);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_iLevel, LOG_LEVEL_WARNING);
    EXPECT_EQ(records[0].m_Parameters.at("Interface"), "wlan0");
    EXPECT_EQ(records[0].m_Parameters.at("Address"), "127.0.0.4");
    EXPECT_EQ(records[0].m_Parameters.at("Port"), std::to_string(iPort));
    EXPECT_EQ(records[0].m_Parameters.at("Started"), "True");
    EXPECT_EQ(JournalOf('+'), std::vector<std::string>{"+127.0.0.4 wlan0 3 2"});
    EXPECT_EQ(m_Listener.m_pLastProvider, m_pProvider);
    EXPECT_EQ(m_Log.Count("Network changes detected"), 1);
    Map().RemoveAddressChangesListener(m_pProvider, &m_Listener);
}

TEST_F(AddressesTest, FirstAddressOnPortZeroFixesThePortForLaterOnes)
{
    // No address yet when listening starts: the first one to appear chooses.
    Use({});
    EXPECT_EQ(Listen(0), 0);
    Change({UpAdapter("eth0", {"127.0.0.2"})});
    Map().TestNetworkChanges();
    const int iPort = PortOf("127.0.0.2");
    ASSERT_GT(iPort, 0);
    EXPECT_EQ(Map().GetAutomaticListeningPort(m_pProvider), iPort);
    Change({UpAdapter("eth0", {"127.0.0.2"}), UpAdapter("eth1", {"127.0.0.3"})});
    Map().TestNetworkChanges();
    EXPECT_EQ(PortOf("127.0.0.3"), iPort);
    EXPECT_TRUE(Delivers("127.0.0.3", iPort));
}

TEST_F(AddressesTest, LostAddressClosesItsListenerAndDisconnectsItsConnections)
{
    Use({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"}), UpAdapter("eth1", {"127.0.0.3"})});
    Map().AddAddressChangesListener(m_pProvider, &m_Listener);
    const int iPort = Listen(0);
    ASSERT_GT(iPort, 0);
    // The number of contexts the recording connections set claims to have disconnected. It comes
    // back as "2" in the third record below.
    m_Connections.m_iAnswer = 2;
    // Drops what was logged so far, because the complete list of records is compared next.
    m_Log.Clear();

    Change({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})});
    EXPECT_EQ(Map().TestNetworkChanges(), NETWORK_TEST_RAN);

    const auto records = m_Log.Records();
    std::vector<std::string> texts;
    for (const auto& record : records)
        texts.push_back(record.m_strText);
    // The order is part of the check: the loss is noticed, the address's receiver is closed, its
    // connections are ended, and one summary record closes the run.
    EXPECT_EQ(texts, (std::vector<std::string>{"Lost local address", "Disconnecting packets receiver",
                                               "Connection contexts disconnected", "Network changes detected"}));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].m_Parameters.at("Address"), "127.0.0.3");
    EXPECT_EQ(records[1].m_Parameters.at("Interface"), "eth1");
    EXPECT_EQ(records[1].m_Parameters.at("Address"), "127.0.0.3");
    EXPECT_EQ(records[2].m_Parameters.at("Number of contexts"), "2");
    for (const auto& record : records)
        EXPECT_EQ(record.m_iLevel, LOG_LEVEL_WARNING);

    EXPECT_EQ(JournalOf('-'), std::vector<std::string>{"-127.0.0.3 eth1 2 1"});
    const auto calls = m_Connections.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, m_pProvider);
    EXPECT_EQ(calls[0].second, "127.0.0.3");

    // The 0 shows that the map no longer knows the listener. It would be the same if the socket
    // had been forgotten while open, so binding the address and port again is what proves it was
    // closed.
    EXPECT_EQ(PortOf("127.0.0.3"), 0);
    EXPECT_TRUE(CanBind("127.0.0.3", iPort)); // its socket is closed
    EXPECT_FALSE(CanBind("127.0.0.2", iPort)); // the others stay
    EXPECT_TRUE(Delivers("127.0.0.2", iPort));
    Map().RemoveAddressChangesListener(m_pProvider, &m_Listener);
}

TEST_F(AddressesTest, AddressChangeOnOneInterfaceAddsTheNewBeforeLosingTheOld)
{
    Use({UpAdapter("eth0", {"127.0.0.2"})});
    Map().AddAddressChangesListener(m_pProvider, &m_Listener);
    const int iPort = Listen(0);
    Change({UpAdapter("eth0", {"127.0.0.6"})});
    Map().TestNetworkChanges();
    EXPECT_EQ(m_Listener.Journal(), (std::vector<std::string>{"+127.0.0.6 eth0 2 1", "-127.0.0.2 eth0 2 1"}));
    EXPECT_EQ(PortOf("127.0.0.6"), iPort);
    EXPECT_EQ(PortOf("127.0.0.2"), 0);
    Map().RemoveAddressChangesListener(m_pProvider, &m_Listener);
}

TEST_F(AddressesTest, TestWithoutChangeDoesNothing)
{
    CNetworkProvidersMap empty;
    // A map that was never given a provider has nothing to look at and says so, instead of
    // reporting a run.
    EXPECT_EQ(empty.TestNetworkChanges(), NETWORK_TEST_NO_PROVIDERS);

    Use({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})});
    Map().AddAddressChangesListener(m_pProvider, &m_Listener);
    Listen(0);
    // The setup may have logged or reported something, so both records are emptied first. The
    // change test then runs twice, which shows that an idle run leaves nothing behind for the next
    // one to act on.
    m_Log.Clear();
    m_Listener.Clear();
    EXPECT_EQ(Map().TestNetworkChanges(), NETWORK_TEST_RAN);
    EXPECT_EQ(Map().TestNetworkChanges(), NETWORK_TEST_RAN);
    EXPECT_TRUE(m_Log.Records().empty());
    EXPECT_TRUE(m_Listener.Journal().empty());
    EXPECT_TRUE(m_Connections.Calls().empty());
    Map().RemoveAddressChangesListener(m_pProvider, &m_Listener);
}

TEST_F(AddressesTest, AddressThatCannotBeBoundIsRetriedAtEveryTest)
{
    const int iPort = FreeUdpPort();
    Use({UpAdapter("lo", {"127.0.0.1"})});
    Map().AddAddressChangesListener(m_pProvider, &m_Listener);
    // A port asked for by number must come back unchanged. It is needed before the next step,
    // because the blocker takes the same number on another address.
    ASSERT_EQ(Listen(iPort), iPort);
    CUdpSocket blocker;
    ASSERT_TRUE(blocker.Bind("127.0.0.5", iPort));

    Change({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth2", {"127.0.0.5"})});
    for (int iAttempt = 1; iAttempt <= 2; ++iAttempt)
    {
        // The second test finds the interfaces unchanged, and still retries.
        Map().TestNetworkChanges();
        const auto records = m_Log.Records(LISTENING);
        // Records pile up over the attempts: one after the first, two after the second. The last
        // one is therefore always from the latest attempt.
        ASSERT_EQ(records.size(), static_cast<size_t>(iAttempt));
        EXPECT_EQ(records.back().m_iLevel, LOG_LEVEL_ERROR);
        EXPECT_EQ(records.back().m_Parameters.at("Started"), "False");
        EXPECT_EQ(records.back().m_Parameters.at("Port"), std::to_string(iPort));
        EXPECT_EQ(records.back().m_Parameters.at("Address"), "127.0.0.5");
        EXPECT_TRUE(JournalOf('+').empty()); // a failed address is not announced
        CNetworkEntitiesHolder entities;
        ASSERT_NE(Map().FindOrAddProvider(m_pProvider, &entities), nullptr);
        EXPECT_EQ(entities->GetLocalAddresses()->GetCount(), 1); // and not kept
        EXPECT_TRUE(entities->GetLocalAddresses()->HasAddressFailed());
    }

    blocker.Close();
    Map().TestNetworkChanges();
    const auto records = m_Log.Records(LISTENING);
    // Two failures and one success. Freeing the port is enough for the third run to succeed,
    // though the adapters have not changed since the first.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().m_iLevel, LOG_LEVEL_WARNING);
    EXPECT_EQ(records.back().m_Parameters.at("Started"), "True");
    EXPECT_EQ(JournalOf('+'), std::vector<std::string>{"+127.0.0.5 eth2 2 1"});
    EXPECT_EQ(PortOf("127.0.0.5"), iPort);
    EXPECT_TRUE(Delivers("127.0.0.5", iPort));
    Map().RemoveAddressChangesListener(m_pProvider, &m_Listener);
}

TEST_F(AddressesTest, StopWithoutAddressClosesEveryListenerAndStopsFollowing)
{
    Use({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})});
    const int iPort = Listen(0);
    ASSERT_FALSE(CanBind("127.0.0.2", iPort));
    Map().StopDatagramListener(m_pProvider, nullptr, nullptr, 0);
    EXPECT_EQ(m_Log.Count("Disconnecting packets receiver"), 2);
    EXPECT_TRUE(CanBind("127.0.0.1", iPort));
    EXPECT_TRUE(CanBind("127.0.0.2", iPort));
    EXPECT_EQ(Map().GetAutomaticListeningPort(m_pProvider), 0);

    Change({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"}), UpAdapter("eth1", {"127.0.0.3"})});
    Map().TestNetworkChanges();
    EXPECT_EQ(PortOf("127.0.0.3"), 0);
    EXPECT_EQ(m_Log.Count(LISTENING), 0);
}

TEST_F(AddressesTest, ListenerOfOneAddress)
{
    Use({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})});
    // Automatic listening off: the receiver of one address is opened on demand.
    EXPECT_TRUE(Map().FindOrAddPacketsReceiver(m_pProvider, nullptr, "127.0.0.2", &m_Parser));
    const int iPort = PortOf("127.0.0.2");
    ASSERT_GT(iPort, 0);
    EXPECT_EQ(PortOf("127.0.0.1"), 0);
    EXPECT_EQ(Map().GetAutomaticListeningPort(m_pProvider), 0);
    EXPECT_TRUE(Map().FindOrAddPacketsReceiver(m_pProvider, nullptr, "127.0.0.2", &m_Parser));
    EXPECT_EQ(PortOf("127.0.0.2"), iPort); // kept, not reopened
    EXPECT_EQ(PortOf("127.0.0.2", u"eth0"), iPort);
    EXPECT_EQ(PortOf("127.0.0.2", u"eth9"), 0);
    EXPECT_EQ(PortOf("192.0.2.1"), 0); // another host's address
    EXPECT_EQ(PortOf(""), 0);

    // A sender made for the address sends from its listener's socket.
    CUdpSocket peer;
    ASSERT_TRUE(peer.Bind("127.0.0.1", 0));
    IPacketsSender* pSender = Map().CreatePacketsSender(m_pProvider, nullptr, "127.0.0.2");
    ASSERT_NE(pSender, nullptr);
    // The test takes its own reference before using the sender and gives it back with Release
    // after Disconnect.
    pSender->AddRef();
    ASSERT_TRUE(pSender->SetDestination("127.0.0.1", false, false, peer.GetPort()));
    EXPECT_EQ(pSender->Send("hello", 5, nullptr), 5);
    std::string strSender;
    int iSenderPort = 0;
    EXPECT_EQ(peer.Receive(&strSender, &iSenderPort), "hello");
    EXPECT_EQ(strSender, "127.0.0.2");
    // The peer sees the listener's own port as the source. A sender with a socket of its own could
    // not have bound that address and port, so this shows that the socket is shared.
    EXPECT_EQ(iSenderPort, iPort);
    // Ending the sender must leave the shared socket open: PortOf still gives the same port
    // afterwards.
    pSender->Disconnect();
    pSender->Release();

    // A port that is not the listener's leaves it; 0 closes it.
    Map().StopDatagramListener(m_pProvider, nullptr, "127.0.0.2", iPort + 1);
    EXPECT_EQ(PortOf("127.0.0.2"), iPort);
    Map().StopDatagramListener(m_pProvider, nullptr, "127.0.0.2", 0);
    EXPECT_EQ(PortOf("127.0.0.2"), 0);
    EXPECT_TRUE(CanBind("127.0.0.2", iPort));
}

TEST_F(AddressesTest, MissingListenersAreLogged)
{
    Use({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})});
    // An address that is local but has no listener gives "Missing packets receiver", and one that
    // is not local gives "Missing listen address". Both then fall back to the default receiver,
    // which is missing too, hence the second text. A null or empty address goes straight to the
    // default. A null interface name is logged as "Null".
    struct
    {
        const char16_t* wszName;
        const char* szAddress;
        std::vector<std::string> expected; // texts in order
        std::string strInterface;          // of the first record
    } cases[] = {
        {nullptr, "127.0.0.2", {"Missing packets receiver to create sender", "Missing default packets receiver"}, "Null"},
        {u"eth0", "192.0.2.1", {"Missing listen address to create sender", "Missing default packets receiver"}, "eth0"},
        {nullptr, nullptr, {"Missing default packets receiver"}, ""},
        {nullptr, "", {"Missing default packets receiver"}, ""},
    };
    for (const auto& c : cases)
    {
        m_Log.Clear();
        EXPECT_EQ(Map().CreatePacketsSender(m_pProvider, c.wszName, c.szAddress), nullptr);
        const auto records = m_Log.Records();
        std::vector<std::string> texts;
        for (const auto& record : records)
        {
            texts.push_back(record.m_strText);
            EXPECT_EQ(record.m_iLevel, LOG_LEVEL_WARNING);
        }
        EXPECT_EQ(texts, c.expected) << (c.szAddress ? c.szAddress : "none");
        // An empty expected interface marks the cases without an address. The third has a null
        // address, which must not be compared with a string, so those cases skip the parameters.
        if (!c.strInterface.empty() && !records.empty())
        {
            EXPECT_EQ(records[0].m_Parameters.at("Interface"), c.strInterface);
            EXPECT_EQ(records[0].m_Parameters.at("Address"), c.szAddress);
        }
    }

    m_Log.Clear();
    int iPort = 0;
    // Listening on an address that is not local fails outright, unlike automatic listening, which
    // may start with no address at all.
    EXPECT_FALSE(Map().StartDatagramListener(m_pProvider, nullptr, "192.0.2.1", &iPort, &m_Parser));
    const auto records = m_Log.Records("Missing listen address");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_Parameters.at("Interface"), "Null");
    EXPECT_EQ(records[0].m_Parameters.at("Address"), "192.0.2.1");
}

TEST_F(AddressesTest, QuestionsAboutAnUnknownProviderCreateNothing)
{
    Use({UpAdapter("lo", {"127.0.0.1"})});
    // Neither Use nor Map adds the provider to the map. Each call below must cope with a provider
    // it does not know and must not add it as a side effect, which IsEmpty checks at the end.
    CNetworkProvidersMap& map = Map();
    EXPECT_EQ(map.GetDatagramListenerPortForAddress(m_pProvider, nullptr, "127.0.0.1"), 0);
    EXPECT_EQ(map.GetAutomaticListeningPort(m_pProvider), 0);
    map.StopDatagramListener(m_pProvider, nullptr, nullptr, 0);
    map.RemoveAddressChangesListener(m_pProvider, &m_Listener);
    map.CopyUsedLocalAddresses(m_pProvider, &m_Listener);
    std::vector<SDatagramListenerPort> ports;
    map.GetDatagramListenerPorts(m_pProvider, &ports);
    map.DisconnectAll();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(m_Listener.Journal().empty());
    EXPECT_EQ(map.TestNetworkChanges(), NETWORK_TEST_NO_PROVIDERS);
}

TEST_F(AddressesTest, ChangeListenersAreCountedOnceAndDisconnectedAtTheEnd)
{
    Use({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})});
    CNetworkProvidersMap& map = Map();
    // This call also adds the provider to the map, so CopyUsedLocalAddresses below has addresses
    // to report before listening starts. Adding the same listener again takes no second reference,
    // so one removal would be enough.
    map.AddAddressChangesListener(m_pProvider, &m_Listener);
    map.AddAddressChangesListener(m_pProvider, &m_Listener);
    EXPECT_EQ(m_Listener.m_iReferences, 1);
    CJournalListener other;
    map.RemoveAddressChangesListener(m_pProvider, &other); // unknown: nothing
    EXPECT_EQ(other.m_iReferences, 0);
    EXPECT_EQ(m_Listener.m_iReferences, 1);

    // Reports the current addresses to the given listener as if they had just come, and keeps no
    // reference to it afterwards.
    map.CopyUsedLocalAddresses(m_pProvider, &other);
    EXPECT_EQ(other.Journal(), (std::vector<std::string>{"+127.0.0.1 lo 1 0", "+127.0.0.2 eth0 2 1"}));
    EXPECT_EQ(other.m_iReferences, 0);

    const int iPort = Listen(0);
    CRecordingManager manager;
    int iTcpPort = 0;
    IConnectionsListener* pServer = m_pProvider->CreateConnectionsServer("127.0.0.1", &iTcpPort, &manager);
    ASSERT_NE(pServer, nullptr);
    // The test's own reference, apart from the map's. It keeps the server object alive past
    // DisconnectAll, so that its port can still be asked for.
    pServer->AddRef();
    map.SetMainServer(m_pProvider, pServer);
    {
        // The inner scope lets go of the entities before DisconnectAll. GetMainServer returns a
        // pointer with a reference added, which the caller has to release.
        CNetworkEntitiesHolder entities;
        map.FindOrAddProvider(m_pProvider, &entities);
        IConnectionsListener* pKept = entities->GetMainServer();
        EXPECT_EQ(pKept, pServer);
        pKept->Release();
    }
    m_Log.Clear();

    // Ends everything the map holds for the provider: the server, the receivers of both addresses
    // and the change listener, which is told once and released.
    map.DisconnectAll();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(m_Log.Count("Disconnecting main server"), 1);
    EXPECT_EQ(m_Log.Count("Disconnecting packets receiver"), 2);
    EXPECT_EQ(m_Listener.m_iDisconnects, 1);
    EXPECT_EQ(m_Listener.m_iReferences, 0);
    EXPECT_TRUE(CanBind("127.0.0.1", iPort));
    EXPECT_TRUE(CanBind("127.0.0.2", iPort));
    EXPECT_EQ(pServer->GetPort(), -1); // the server's socket is closed
    pServer->Release();
}

TEST_F(AddressesTest, NoAddressesMeansNothingToCopy)
{
    Use({});
    CNetworkEntitiesHolder entities;
    // Here the provider is known and its address list is empty, which is a different path from a
    // provider the map has never seen.
    ASSERT_NE(Map().FindOrAddProvider(m_pProvider, &entities), nullptr);
    EXPECT_EQ(entities->GetLocalAddresses()->GetCount(), 0);
    Map().CopyUsedLocalAddresses(m_pProvider, &m_Listener);
    EXPECT_TRUE(m_Listener.Journal().empty());
}

TEST_F(AddressesTest, OneAddressOnTwoInterfacesGivesTwoEntries)
{
    // Entries keep 31 characters of an interface name, so this one is stored as
    // "a-rather-long-interface-name-th". A search with the full name must still find it.
    const char16_t wszLongName[] = u"a-rather-long-interface-name-that-is-cut";
    Use({UpAdapter("eth0", {"127.0.0.2"}), UpAdapter("eth1", {"127.0.0.2"}),
         UpAdapter("a-rather-long-interface-name-that-is-cut", {"127.0.0.7"})});
    CNetworkEntitiesHolder entities;
    ASSERT_NE(Map().FindOrAddProvider(m_pProvider, &entities), nullptr);
    CNetworkAddressesVector* pAddresses = entities->GetLocalAddresses();
    EXPECT_EQ(pAddresses->GetCount(), 3);
    struct
    {
        const char* szAddress;
        const char16_t* wszName;
        const char16_t* wszFound; // null: none
    } cases[] = {
        {"127.0.0.2", nullptr, u"eth0"},
        {"127.0.0.2", u"eth1", u"eth1"},
        {"127.0.0.2", u"eth2", nullptr},
        {"127.0.0.7", wszLongName, u"a-rather-long-interface-name-th"},
        {"127.0.0.8", nullptr, nullptr},
    };
    for (const auto& c : cases)
    {
        CNetworkAddressEntryHolder entry;
        const bool bFound = pAddresses->Find(c.szAddress, c.wszName, &entry);
        EXPECT_EQ(bFound, c.wszFound != nullptr) << c.szAddress;
        if (bFound && c.wszFound)
        {
            EXPECT_EQ(WideString(entry->m_wszInterfaceName), c.wszFound);
        }
    }
}

TEST_F(AddressesTest, ChangeTestTaskRunsOnceAndComesBackEveryThreeSeconds)
{
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    // A task that was replaced or withdrawn can stay in the queue as an invalid item, so the queue
    // length alone would count too many.
    auto pending = [pScheduler] { return pScheduler->GetQueueLength() - pScheduler->GetInvalidItemsCount(); };
    Use({UpAdapter("lo", {"127.0.0.1"})});
    CNetworkEntitiesHolder entities;
    Map().FindOrAddProvider(m_pProvider, &entities);

    Map().ScheduleNetworkChangesTest(pScheduler, NETWORK_CHANGES_TEST_PERIOD_MICROSECONDS);
    Map().ScheduleNetworkChangesTest(pScheduler, 0); // replaces the pending one
    EXPECT_EQ(pending(), 1);
    Change({UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})});
    // The task was due at once, so this poll runs it on the test's own thread. It finds the new
    // adapter and puts itself back in the queue, which is why one task is still pending.
    EXPECT_EQ(pScheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(m_Log.Count("Network changes detected"), 1);
    EXPECT_EQ(entities->GetLocalAddresses()->GetCount(), 2);
    EXPECT_EQ(pending(), 1);
    int64_t llNext = 0;
    ASSERT_TRUE(pScheduler->GetTimeToNextTask(&llNext));
    // The next run is due one period after this one. The lower bound allows a second for the time
    // that passes between the run and the question.
    EXPECT_GT(llNext, NETWORK_CHANGES_TEST_PERIOD_MICROSECONDS - 1000000);
    EXPECT_LE(llNext, NETWORK_CHANGES_TEST_PERIOD_MICROSECONDS);
    EXPECT_EQ(pScheduler->Poll(), SCHEDULER_POLL_IDLE);
    EXPECT_EQ(m_Log.Count("Network changes detected"), 1);

    // The map must go before the scheduler is released, because it still has a task there to
    // withdraw.
    m_pMap.reset(); // takes its task off the scheduler
    EXPECT_EQ(pending(), 0);
    pScheduler->Release();
}

TEST_F(AddressesTest, ChangesAndQuestionsFromSeveralThreads)
{
    const std::vector<SPlatformAdapter> two = {UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"})};
    const std::vector<SPlatformAdapter> three = {UpAdapter("lo", {"127.0.0.1"}), UpAdapter("eth0", {"127.0.0.2"}),
                                                 UpAdapter("eth1", {"127.0.0.3"})};
    Use(two);
    CNetworkProvidersMap& map = Map();
    const int iPort = Listen(0);
    ASSERT_GT(iPort, 0);
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    map.ScheduleNetworkChangesTest(pScheduler, 0);

    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    // The scheduler's task runs on whichever poller finds it due.
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            // Two pollers share one scheduler, so a change test may run on either while the main
            // thread replaces the pending task.
            while (!bStop)
            {
                pScheduler->Poll();
                std::this_thread::sleep_for(1ms);
            }
        });
    // Outlives the pollers: a change test may still be telling it when the
    // questions stop.
    CJournalListener listener;
    threads.emplace_back([&] {
        CUdpSocket sender;
        while (!bStop)
        {
            // Each round adds and removes the listener once, so its references must balance to 0
            // however the rounds mix with the change tests.
            map.AddAddressChangesListener(m_pProvider, &listener);
            if (IPacketsSender* pSender = map.CreatePacketsSender(m_pProvider, nullptr, "127.0.0.3"))
            {
                pSender->AddRef();
                pSender->Release();
            }
            map.GetDatagramListenerPortForAddress(m_pProvider, nullptr, "127.0.0.3");
            map.CopyUsedLocalAddresses(m_pProvider, &listener);
            std::vector<SDatagramListenerPort> ports;
            map.GetDatagramListenerPorts(m_pProvider, &ports);
            map.RemoveAddressChangesListener(m_pProvider, &listener);
            sender.SendTo("127.0.0.2", iPort, "busy");
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        // Even rounds bring in "eth1" and odd rounds take it away. Round 199 is the last, so the
        // loop ends with two adapters. Some changes may pass unseen when no poll falls between
        // them.
        Change(i % 2 ? two : three);
        map.ScheduleNetworkChangesTest(pScheduler, 0);
        std::this_thread::sleep_for(2ms);
    }
    bStop = true;
    // All threads are joined before the references are counted, since a poller could still be
    // reporting a change to the listener.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(listener.m_iReferences, 0);

    // Whatever the order of the runs, the last look leaves every address
    // listening on the one port.
    Change(three);
    map.TestNetworkChanges();
    std::vector<SDatagramListenerPort> ports;
    map.GetDatagramListenerPorts(m_pProvider, &ports);
    ASSERT_EQ(ports.size(), 3u);
    for (const SDatagramListenerPort& port : ports)
    {
        EXPECT_EQ(port.m_iPort, iPort) << port.m_strAddress;
        EXPECT_TRUE(Delivers(port.m_strAddress.c_str(), iPort)) << port.m_strAddress;
    }
    m_pMap.reset();
    pScheduler->Release();
}
