// The listeners per local address follow addresses added to and removed from
// real interfaces, in a network namespace of the test's own.

#include "net/ConnectionsProvider.h"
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
// Whole lines must match, so a wrong sign, type or priority counts as not found.
bool Contains(const std::vector<std::string>& lines, const std::string& strLine)
{
    return std::find(lines.begin(), lines.end(), strLine) != lines.end();
}
} // namespace

TEST(NetworkChangesInNamespace, ListenersFollowAddressesAddedAndRemoved)
{
    // Drops any fake source set earlier in this process; with one in place, the addresses added
    // below would not be seen.
    SetPlatformAdaptersSource(nullptr);
    if (!EnterPrivateNetwork())
        GTEST_SKIP() << "network namespaces are not available to this test";
    // A wired-looking pair of interfaces when the system has them, else the
    // addresses go on loopback.
    const bool bPair = Shell("ip link add eth7 type veth peer name eth8 2>/dev/null && ip link set eth8 up && "
                             "ip link set eth7 up") == 0;
    const std::string strDevice = bPair ? "eth7" : "lo";
    const std::string strKind = bPair ? " eth7 2 1" : " lo 1 0";

    // The loggers, parser, connections set and listener are declared outside the map's block
    // because the map is given their addresses and must go first.
    CCapturingLogger textLog;
    CCapturingXMLLogger log;
    CRecordingParser parser;
    CRecordingConnections connections;
    CJournalListener listener;
    // Made inside the namespace, like everything below.
    CLoopThreads loop(2);
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();
    // The provider is a single shared instance that may have read the interfaces before the move
    // into the namespace, so they are read again.
    pProvider->GetNetworkInterfaces()->Update();
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    {
        // The block ends the map's life before the scheduler's queue and the listener's references
        // are checked.
        CNetworkProvidersMap map;
        map.SetConnectionsSet(&connections);
        map.SetLogger(&log);
        map.AddAddressChangesListener(pProvider, &listener);
        // Zero asks for any free port. Addresses found later are expected to listen on this same
        // port.
        int iPort = 0;
        ASSERT_TRUE(map.StartDatagramListener(pProvider, nullptr, nullptr, &iPort, &parser));
        ASSERT_GT(iPort, 0);
        EXPECT_EQ(map.GetDatagramListenerPortForAddress(pProvider, nullptr, "127.0.0.1"), iPort);
        map.ScheduleNetworkChangesTest(pScheduler, NETWORK_CHANGES_TEST_PERIOD_MICROSECONDS);
        std::atomic<bool> bStop{false};
        // Drives the scheduler, so the change tests run on this thread while the test thread
        // changes addresses and waits.
        std::thread poller([&] {
            while (!bStop)
            {
                pScheduler->Poll();
                std::this_thread::sleep_for(5ms);
            }
        });
        auto portOf = [&](const char* szAddress) {
            return map.GetDatagramListenerPortForAddress(pProvider, nullptr, szAddress);
        };
        // The text names its target, and WaitFor also compares the local address, so a datagram
        // taken by another address's listener does not pass.
        auto delivers = [&](const char* szAddress) {
            const std::string strData = std::string("to ") + szAddress;
            CUdpSocket sender;
            return sender.SendTo(szAddress, iPort, strData) && parser.WaitFor(szAddress, iPort, strData);
        };

        // Found by the periodic test, within about three seconds.
        ASSERT_EQ(Shell("ip addr add 10.77.0.1/24 dev " + strDevice), 0);
        EXPECT_TRUE(WaitUntil([&] { return portOf("10.77.0.1") == iPort; }));
        EXPECT_TRUE(delivers("10.77.0.1"));
        // Listeners are told once the address listens.
        EXPECT_TRUE(WaitUntil([&] { return Contains(listener.Journal(), "+10.77.0.1" + strKind); }))
            << testing::PrintToString(listener.Journal());
        EXPECT_TRUE(WaitUntil([&] { return log.Count("Network changes detected") >= 1; }));

        // Found at once when the test is asked for.
        ASSERT_EQ(Shell("ip addr add 10.78.0.1/24 dev " + strDevice), 0);
        map.ScheduleNetworkChangesTest(pScheduler, 0);
        EXPECT_TRUE(WaitUntil([&] { return portOf("10.78.0.1") == iPort; }));
        EXPECT_TRUE(delivers("10.78.0.1"));

        ASSERT_EQ(Shell("ip addr del 10.77.0.1/24 dev " + strDevice), 0);
        map.ScheduleNetworkChangesTest(pScheduler, 0);
        // The checks after this wait do not wait themselves: they rely on the listener being
        // dropped and the loss being journalled before the connections set is asked to disconnect.
        EXPECT_TRUE(WaitUntil([&] {
            for (const auto& call : connections.Calls())
                if (call.first == pProvider && call.second == "10.77.0.1")
                    return true;
            return false;
        }));
        EXPECT_EQ(portOf("10.77.0.1"), 0);
        EXPECT_TRUE(Contains(listener.Journal(), "-10.77.0.1" + strKind))
            << testing::PrintToString(listener.Journal());
        const auto lost = log.Records("Lost local address");
        // Exactly one record: the addresses that stayed must not be reported as lost.
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].m_Parameters.at("Address"), "10.77.0.1");
        EXPECT_TRUE(delivers("10.78.0.1"));
        EXPECT_EQ(portOf("127.0.0.1"), iPort);

        // The poller is joined before the map is taken down, so no change test can be running on
        // it by then.
        bStop = true;
        poller.join();
        map.DisconnectAll();
        EXPECT_EQ(listener.m_iDisconnects, 1);
    }
    // A cancelled item can stay queued as invalid, so the bare length may be above zero. One
    // queued item that is invalid gives 1 - 1 = 0: nothing live is left of the map's test.
    EXPECT_EQ(pScheduler->GetQueueLength() - pScheduler->GetInvalidItemsCount(), 0);
    pScheduler->Release();
    // Zero shows that each reference taken on the listener was given back.
    EXPECT_EQ(listener.m_iReferences, 0);
}
