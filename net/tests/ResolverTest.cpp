// Name resolution against real peers. Every test that puts a query on the
// wire first moves this test process into a network namespace of its own, so
// that DNS queries reach only the servers the test starts on loopback and
// NetBIOS broadcasts never leave the namespace.

#include "net/HostAddressResolution.h"
#include "net/tests/NetTestSupport.h"

#include "foundation/Stopwatch.h"
#include "platform/NetworkAdapters.h"
#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <sstream>

using namespace nettest;

namespace
{
std::atomic<int64_t> g_llTicksOffset{0};

int64_t ShiftedRawTicks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec) / 100 + g_llTicksOffset.load();
}

class CResultHandler : public IAddressResolutionHandler
{
public:
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override
    {
        std::lock_guard lock(m_Mutex);
        m_Results.emplace_back(szAddress);
        m_uiAddress = *puiAddress;
    }
    std::vector<std::string> Results()
    {
        std::lock_guard lock(m_Mutex);
        return m_Results;
    }
    uint32_t m_uiAddress = 0;

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Results;
};

// One name server of the test (the python responder), on loopback port 53
// or 137 of the test's namespace. A held responder keeps its answers until
// ReleaseAnswers().
class CResponder
{
public:
    CResponder(const std::string& strBind, int iPort, const std::string& strMode, const std::string& strAddress,
               double dDelay = 0, bool bHoldAnswers = false)
    {
        static int s_iCount = 0;
        const std::string strBase = std::string(testing::TempDir()) + "/responder_" + std::to_string(getpid()) +
                                    "_" + std::to_string(++s_iCount);
        m_strLog = strBase + ".log";
        m_strHold = strBase + ".hold";
        const std::string strReady = strBase + ".ready";
        unlink(m_strLog.c_str());
        unlink(m_strHold.c_str());
        unlink(strReady.c_str());
        std::vector<std::string> arguments{
            "python3", std::string(VELVANE_SOURCE_DIR) + "/net/tests/data/name_responder.py", "--bind", strBind,
            "--port", std::to_string(iPort), "--mode", strMode, "--address", strAddress, "--delay",
            std::to_string(dDelay), "--log", m_strLog, "--ready", strReady};
        if (bHoldAnswers)
            arguments.insert(arguments.end(), {"--hold", m_strHold});
        m_pProcess = std::make_unique<CChildProcess>(arguments);
        m_bReady = WaitUntil([&] { return access(strReady.c_str(), F_OK) == 0; });
    }
    ~CResponder()
    {
        m_pProcess.reset();
        unlink(m_strHold.c_str());
    }
    bool IsReady() const { return m_bReady; }
    void ReleaseAnswers() { std::ofstream(m_strHold).close(); }
    // The queries received, as "sender port hex".
    std::vector<std::string> Queries()
    {
        std::vector<std::string> lines;
        std::ifstream file(m_strLog);
        std::string strLine;
        while (std::getline(file, strLine))
            lines.push_back(strLine);
        return lines;
    }

private:
    std::string m_strLog;
    std::string m_strHold;
    std::unique_ptr<CChildProcess> m_pProcess;
    bool m_bReady = false;
};

std::string QueryHex(const std::string& strLine)
{
    return strLine.substr(strLine.rfind(' ') + 1);
}

class ResolverTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_strResolvConf = std::string(testing::TempDir()) + "/resolv_" + std::to_string(getpid());
        m_strHosts = std::string(testing::TempDir()) + "/hosts_" + std::to_string(getpid());
        WriteHosts("");
        SetHostsFilePath(m_strHosts);
        SetStopwatchRawTicksSource(&ShiftedRawTicks);
    }
    void TearDown() override
    {
        if (m_pResolver)
        {
            m_pResolver->Disconnect();
            m_pResolver->Release();
        }
        m_pLoop.reset();
        SetStopwatchRawTicksSource(nullptr);
        SetHostsFilePath("");
        SetResolverConfigPath("");
        SetPlatformAdaptersSource(nullptr);
        unlink(m_strResolvConf.c_str());
        unlink(m_strHosts.c_str());
    }

    void WriteHosts(const std::string& strText)
    {
        std::ofstream file(m_strHosts);
        file << strText;
    }
    void UseNameServers(const std::vector<std::string>& servers)
    {
        std::ofstream file(m_strResolvConf);
        for (const std::string& strServer : servers)
            file << "nameserver " << strServer << "\n";
        file.close();
        SetResolverConfigPath(m_strResolvConf);
    }
    CHostAddressResolution* Resolver()
    {
        if (!m_pResolver)
        {
            m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
            m_pResolver->AddRef();
            m_pResolver->SetRequestKind(2);
            m_pResolver->SetProvider(CSocketConnectionsProvider::GetInstance());
        }
        return m_pResolver;
    }
    // Moves this process into its own network namespace; the test is skipped
    // when that is not possible here.
    bool PrivateNetwork()
    {
        if (!EnterPrivateNetwork())
            return false;
        // Sockets belong to the namespace of the thread that makes them: the
        // polling threads must start inside.
        m_pLoop.reset();
        m_pLoop = std::make_unique<CLoopThreads>(2);
        CSocketConnectionsProvider::GetInstance()->GetNetworkInterfaces()->Update();
        return true;
    }

    CCapturingLogger m_Logger;
    std::unique_ptr<CLoopThreads> m_pLoop = std::make_unique<CLoopThreads>(2);
    CHostAddressResolution* m_pResolver = nullptr;
    CResultHandler m_Handler;
    std::string m_strResolvConf;
    std::string m_strHosts;
};

#define REQUIRE_PRIVATE_NETWORK()                                                  \
    if (!PrivateNetwork())                                                         \
    GTEST_SKIP() << "network namespaces are not available to this test"
} // namespace

TEST_F(ResolverTest, DottedAddressAnswersAtOnce)
{
    uint32_t uiAddress = 0;
    EXPECT_TRUE(Resolver()->Resolve("10.0.0.7", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(DottedIPv4(uiAddress), "10.0.0.7");
    EXPECT_EQ(Resolver()->GetResultAddressText(), "10.0.0.7");
    EXPECT_EQ(Resolver()->GetStatus(), RESOLUTION_NOT_ASKED);
    EXPECT_EQ(m_pLoop->HandlerCount(), 0); // no listener, so nothing went out
}

TEST_F(ResolverTest, HostsFileAnswersAtOnce)
{
    // Should the hosts file not answer, the queries stay inside.
    REQUIRE_PRIVATE_NETWORK();
    WriteHosts("# test\n::1 cam1\n192.168.1.20 cam1 cam1.lan\n10.1.1.1 2cam\n");
    uint32_t uiAddress = 0;
    EXPECT_TRUE(Resolver()->Resolve("cam1", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(DottedIPv4(uiAddress), "192.168.1.20");
    EXPECT_TRUE(Resolver()->Resolve("cam1.lan", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(Resolver()->GetResultAddressText(), "192.168.1.20");
    EXPECT_TRUE(m_Handler.Results().empty());
    EXPECT_EQ(m_pLoop->HandlerCount(), 0); // no listener, so nothing went out
}

TEST_F(ResolverTest, DnsThroughDnsmasqOnLoopback)
{
    REQUIRE_PRIVATE_NETWORK();
    CChildProcess dnsmasq({"dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                           "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
                           "--pid-file=", "--address=/cam9.example/127.0.0.9"});
    // The oracle first: dig gets the record from the same server.
    ASSERT_TRUE(WaitUntil([] {
        return Shell("dig @127.0.0.1 cam9.example +short +time=1 +tries=1 | grep -qx 127.0.0.9") == 0;
    }));
    UseNameServers({"127.0.0.1"});
    uint32_t uiAddress = 0;
    EXPECT_FALSE(Resolver()->Resolve("cam9.example", 554, &uiAddress, &m_Handler));
    // Asked; the loop's threads may have taken the answer already.
    const int iStatus = Resolver()->GetStatus();
    EXPECT_TRUE(iStatus == RESOLUTION_QUERY_SENT || iStatus == RESOLUTION_RESOLVED) << iStatus;
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Results().size() == 1; }));
    EXPECT_EQ(m_Handler.Results()[0], "127.0.0.9");
    EXPECT_EQ(DottedIPv4(m_Handler.m_uiAddress), "127.0.0.9");
    EXPECT_EQ(Resolver()->GetStatus(), RESOLUTION_RESOLVED);
    // The listener of the lookup is gone, and the answer is kept.
    EXPECT_TRUE(WaitUntil([&] { return m_pLoop->HandlerCount() == 0; }));
    EXPECT_TRUE(Resolver()->Resolve("cam9.example", 554, &uiAddress, &m_Handler));
    EXPECT_EQ(DottedIPv4(uiAddress), "127.0.0.9");
}

TEST_F(ResolverTest, EveryServerIsAskedTheSameAndTheFirstAnswerWins)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder slow("127.0.0.2", 53, "a", "127.0.0.21", 0.3);
    CResponder fast("127.0.0.3", 53, "a", "127.0.0.22");
    ASSERT_TRUE(slow.IsReady() && fast.IsReady());
    UseNameServers({"127.0.0.2", "127.0.0.3"});
    EXPECT_FALSE(Resolver()->Resolve("cam2.example", 80, nullptr, &m_Handler));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Results().size() == 1; }));
    EXPECT_EQ(m_Handler.Results()[0], "127.0.0.22");
    ASSERT_TRUE(WaitUntil([&] { return slow.Queries().size() == 1 && fast.Queries().size() == 1; }));
    EXPECT_EQ(QueryHex(slow.Queries()[0]), QueryHex(fast.Queries()[0]));
    // Type A, class IN, recursion desired, the name in labels.
    EXPECT_NE(QueryHex(fast.Queries()[0]).find("0100000100000000000004" "63616d32" "076578616d706c6500" "00010001"),
              std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_Handler.Results().size(), 1u);
}

TEST_F(ResolverTest, UnansweredNameIsNotAskedAgainWithinThreeSeconds)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder silent("127.0.0.2", 53, "silent", "");
    ASSERT_TRUE(silent.IsReady());
    UseNameServers({"127.0.0.2"});
    EXPECT_FALSE(Resolver()->Resolve("quiet.example", 80, nullptr, &m_Handler));
    ASSERT_TRUE(WaitUntil([&] { return silent.Queries().size() == 1; }));
    EXPECT_FALSE(Resolver()->Resolve("quiet.example", 80, nullptr, &m_Handler));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(silent.Queries().size(), 1u);
    g_llTicksOffset += 3100000 * 10; // 3.1 s later
    EXPECT_FALSE(Resolver()->Resolve("quiet.example", 80, nullptr, &m_Handler));
    EXPECT_TRUE(WaitUntil([&] { return silent.Queries().size() == 2; }));
    // A new transaction id for the new lookup.
    EXPECT_NE(QueryHex(silent.Queries()[0]).substr(0, 4), QueryHex(silent.Queries()[1]).substr(0, 4));
}

TEST_F(ResolverTest, AnswersThatDoNotResolveLeaveTheLookupOpen)
{
    REQUIRE_PRIVATE_NETWORK();
    struct
    {
        const char* szMode;
        int iStatus;
    } cases[] = {
        {"empty", RESOLUTION_NO_ANSWERS},
        {"wrongid", RESOLUTION_QUERY_SENT},  // ignored
        {"otherport", RESOLUTION_QUERY_SENT}, // not from port 53: ignored
        {"nbport", RESOLUTION_QUERY_SENT},    // a NetBIOS answer to a DNS question: ignored
    };
    int iServer = 10;
    for (const auto& c : cases)
    {
        const std::string strServer = "127.0.0." + std::to_string(iServer++);
        CResponder responder(strServer, 53, c.szMode, "127.0.0.40");
        ASSERT_TRUE(responder.IsReady());
        UseNameServers({strServer});
        CHostAddressResolution* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
        pResolver->AddRef();
        pResolver->SetProvider(CSocketConnectionsProvider::GetInstance());
        EXPECT_FALSE(pResolver->Resolve("odd.example", 80, nullptr, &m_Handler));
        ASSERT_TRUE(WaitUntil([&] { return responder.Queries().size() == 1; }));
        // An answer that is taken changes the status once the loop has read
        // it; one that is ignored leaves it as it is.
        if (c.iStatus != RESOLUTION_QUERY_SENT)
            EXPECT_TRUE(WaitUntil([&] { return pResolver->GetStatus() == c.iStatus; })) << c.szMode;
        else
            std::this_thread::sleep_for(200ms);
        EXPECT_EQ(pResolver->GetStatus(), c.iStatus) << c.szMode;
        EXPECT_TRUE(m_Handler.Results().empty()) << c.szMode;
        pResolver->Disconnect();
        pResolver->Release();
    }
}

TEST_F(ResolverTest, TheKeptAnswerAnswersOnlyForItsOwnName)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder responder("127.0.0.2", 53, "a", "127.0.0.30");
    ASSERT_TRUE(responder.IsReady());
    UseNameServers({"127.0.0.2"});
    EXPECT_FALSE(Resolver()->Resolve("a.example", 80, nullptr, &m_Handler));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Results().size() == 1; }));
    // A hosts file answer in between does not change the kept one.
    WriteHosts("192.168.1.20 cam1\n");
    uint32_t uiAddress = 0;
    EXPECT_TRUE(Resolver()->Resolve("cam1", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(DottedIPv4(uiAddress), "192.168.1.20");
    EXPECT_TRUE(Resolver()->Resolve("a.example", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(DottedIPv4(uiAddress), "127.0.0.30");
    EXPECT_EQ(Resolver()->GetResultAddressText(), "127.0.0.30");
    // A new name whose lookup cannot start (no name server) is not given
    // the last name's answer when asked again.
    UseNameServers({});
    EXPECT_FALSE(Resolver()->Resolve("b.example", 80, &uiAddress, &m_Handler));
    uiAddress = 0;
    EXPECT_FALSE(Resolver()->Resolve("b.example", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(uiAddress, 0u);
    EXPECT_EQ(m_Handler.Results().size(), 1u);
}

TEST_F(ResolverTest, HandlerMayLetGoOfTheResolverAtTheAnswer)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder responder("127.0.0.2", 53, "a", "127.0.0.31");
    ASSERT_TRUE(responder.IsReady());
    UseNameServers({"127.0.0.2"});
    // The owner closes at the answer and drops its only reference, as a
    // connection told of its connect may.
    struct CReleasingHandler : public IAddressResolutionHandler
    {
        void HandleAddressResolution(const char* szAddress, const uint32_t*) override
        {
            m_strAddress = szAddress;
            m_pResolver->Disconnect();
            m_pResolver->Release();
            m_bDone = true;
        }
        CHostAddressResolution* m_pResolver = nullptr;
        std::string m_strAddress;
        std::atomic<bool> m_bDone{false};
    } handler;
    handler.m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    handler.m_pResolver->AddRef();
    handler.m_pResolver->SetProvider(CSocketConnectionsProvider::GetInstance());
    EXPECT_FALSE(handler.m_pResolver->Resolve("gone.example", 80, nullptr, &handler));
    ASSERT_TRUE(WaitUntil([&] { return handler.m_bDone.load(); }));
    EXPECT_EQ(handler.m_strAddress, "127.0.0.31");
    // The polling thread leaves the answer's handling without touching the
    // freed resolver (the address run reports it otherwise).
    EXPECT_TRUE(WaitUntil([&] { return m_pLoop->HandlerCount() == 0; }));
    m_pLoop.reset();
}

TEST_F(ResolverTest, CnameFollowedByAnARecordResolvesToTheARecord)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder responder("127.0.0.2", 53, "cname", "127.0.0.50");
    ASSERT_TRUE(responder.IsReady());
    UseNameServers({"127.0.0.2"});
    EXPECT_FALSE(Resolver()->Resolve("alias.example", 80, nullptr, &m_Handler));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Results().size() == 1; }));
    EXPECT_EQ(m_Handler.Results()[0], "127.0.0.50");
}

TEST_F(ResolverTest, NamesThatCannotBeAskedSendNothing)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder responder("127.0.0.2", 53, "a", "127.0.0.51");
    ASSERT_TRUE(responder.IsReady());
    UseNameServers({"127.0.0.2"});
    const std::string strName = std::string(64, 'x') + ".example";
    EXPECT_FALSE(Resolver()->Resolve(strName.c_str(), 80, nullptr, &m_Handler));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(responder.Queries().empty());
    EXPECT_EQ(m_pLoop->HandlerCount(), 0);
    // No name server known: nothing to ask.
    UseNameServers({});
    EXPECT_FALSE(Resolver()->Resolve("other.example", 80, nullptr, &m_Handler));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(responder.Queries().empty());
}

TEST_F(ResolverTest, NetBiosBroadcastInsideThePrivateNetwork)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder responder("0.0.0.0", 137, "nb", "127.0.0.60");
    ASSERT_TRUE(responder.IsReady());
    EXPECT_FALSE(Resolver()->Resolve("printer-with-a-long-name", 80, nullptr, &m_Handler));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Results().size() == 1; }));
    EXPECT_EQ(m_Handler.Results()[0], "127.0.0.60");
    ASSERT_EQ(responder.Queries().size(), 1u);
    const std::string strQuery = QueryHex(responder.Queries()[0]);
    EXPECT_EQ(strQuery.size(), 100u); // 50 bytes
    EXPECT_EQ(strQuery.substr(4, 4), "0110"); // recursion desired, broadcast
    // "PRINTER-WITH-A-" in first-level encoding, suffix 0.
    unsigned char abName[16];
    MakeNetBiosNameBytes("PRINTER-WITH-A-", 0, abName);
    std::string strEncoded;
    for (unsigned char ucByte : abName)
    {
        strEncoded += static_cast<char>('A' + (ucByte >> 4));
        strEncoded += static_cast<char>('A' + (ucByte & 15));
    }
    std::ostringstream hex;
    for (char c : strEncoded)
        hex << std::hex << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_EQ(strQuery.substr(26, 64), hex.str());
}

TEST_F(ResolverTest, NetBiosAlsoAsksTheAnycastAddressOfTheInterface)
{
    REQUIRE_PRIVATE_NETWORK();
    SetPlatformAdaptersSource([](std::vector<SPlatformAdapter>& adapters) {
        SPlatformAdapter adapter;
        adapter.m_strName = "test0"; // a new entry: an unchanged address keeps its old anycast text
        adapter.m_bUp = true;
        adapter.m_UnicastAddresses.push_back(htonl(0x7F000001));
        adapter.m_AnycastAddresses.push_back(htonl(0x7F000046)); // 127.0.0.70
        adapters.push_back(adapter);
        return true;
    });
    CSocketConnectionsProvider::GetInstance()->GetNetworkInterfaces()->Update();
    CResponder anycast("127.0.0.70", 137, "silent", "");
    CResponder broadcast("0.0.0.0", 137, "silent", "");
    ASSERT_TRUE(anycast.IsReady() && broadcast.IsReady());
    EXPECT_FALSE(Resolver()->Resolve("printer", 80, nullptr, &m_Handler));
    EXPECT_TRUE(WaitUntil([&] { return anycast.Queries().size() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return broadcast.Queries().size() >= 1; }));
    SetPlatformAdaptersSource(nullptr);
    CSocketConnectionsProvider::GetInstance()->GetNetworkInterfaces()->Update();
}

TEST_F(ResolverTest, TcpConnectByNameOnTheWire)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder responder("127.0.0.2", 53, "a", "127.0.0.1", 0, true);
    ASSERT_TRUE(responder.IsReady());
    UseNameServers({"127.0.0.2"});
    CRecordingManager manager;
    int iPort = 0;
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();
    IConnectionsListener* pServer = pProvider->CreateConnectionsServer("127.0.0.1", &iPort, &manager);
    ASSERT_NE(pServer, nullptr);
    pServer->AddRef();
    IInternetConnection* pConnection = pProvider->CreateReliableConnection();
    pConnection->AddRef();
    EXPECT_TRUE(pConnection->Connect("server.example", true, iPort, &manager));
    // While the name is looked up the connection is connecting; the answer
    // is held until the query has been seen, however slow this thread is.
    ASSERT_TRUE(WaitUntil([&] { return responder.Queries().size() >= 1; }));
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);
    EXPECT_EQ(manager.Count(ceConnected), 0);
    responder.ReleaseAnswers();
    ASSERT_TRUE(WaitUntil([&] { return manager.Count(ceConnected) == 2; }));
    for (const SConnectionEvent& event : manager.Events())
        if (event.m_pConnection == pConnection)
        {
            EXPECT_EQ(event.m_strRemoteHost, "server.example");
            EXPECT_EQ(event.m_strRemoteAddress, "127.0.0.1");
        }
    pConnection->Disconnect();
    pConnection->Release();
    pServer->Disconnect();
    pServer->Release();
    m_pLoop.reset(); // no event may reach the manager after this test
}

TEST_F(ResolverTest, TcpConnectByNameGivesUpAfterFiveSecondsWithoutAnswer)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder silent("127.0.0.2", 53, "silent", "");
    ASSERT_TRUE(silent.IsReady());
    UseNameServers({"127.0.0.2"});
    CRecordingManager manager;
    IInternetConnection* pConnection = CSocketConnectionsProvider::GetInstance()->CreateReliableConnection();
    pConnection->AddRef();
    EXPECT_TRUE(pConnection->Connect("nobody.example", true, 80, &manager));
    ASSERT_TRUE(WaitUntil([&] { return silent.Queries().size() == 1; }));
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);
    // A second of real time is left for this thread to reach the check on a
    // loaded machine; the clock is then moved past the five seconds.
    g_llTicksOffset += 4000000 * 10;
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);
    g_llTicksOffset += 1100000 * 10;
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_EQ(manager.Count(ceConnected), 0);
    // The connection is released while nothing is pending any more.
    EXPECT_EQ(pConnection->Release(), 0);
    m_pLoop.reset();
}

TEST_F(ResolverTest, ConnectionReleasedWhileItsNameIsLookedUpIsSafe)
{
    REQUIRE_PRIVATE_NETWORK();
    CResponder slow("127.0.0.2", 53, "a", "127.0.0.1", 0.2);
    ASSERT_TRUE(slow.IsReady());
    UseNameServers({"127.0.0.2"});
    CRecordingManager manager;
    IInternetConnection* pConnection = CSocketConnectionsProvider::GetInstance()->CreateReliableConnection();
    pConnection->AddRef();
    EXPECT_TRUE(pConnection->Connect("late.example", true, 9, &manager));
    // The owner lets go; the pending lookup keeps the connection until the
    // answer comes, which then connects (and is refused) without harm.
    pConnection->Release();
    ASSERT_TRUE(WaitUntil([&] { return slow.Queries().size() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return manager.Count(ceClosed) == 1; }));
    EXPECT_EQ(manager.Count(ceConnected), 0);
    m_pLoop.reset(); // no event may reach the manager after this test
}
