#include "net/ConnectionsServer.h"
#include "net/ReliableConnection.h"
#include "net/tests/NetTestSupport.h"

#include "foundation/Stopwatch.h"
#include "platform/NetworkAdapters.h"
#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <thread>

using namespace nettest;

namespace
{
// Counts completions and remembers their codes.
class CCompletions : public IDataTransportHandler
{
public:
    bool HandleData(const void* pData, int iLength, int iCode) override
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back({pData, iLength, iCode});
        return true;
    }
    struct SCall
    {
        const void* m_pData;
        int m_iLength;
        int m_iCode;
    };
    std::vector<SCall> Calls()
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }
    size_t Count()
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls.size();
    }

private:
    std::mutex m_Mutex;
    std::vector<SCall> m_Calls;
};

class TcpTest : public testing::Test
{
protected:
    TcpTest() : m_pProvider(CSocketConnectionsProvider::GetInstance()) {}
    ~TcpTest() override
    {
        m_Manager.ReleaseKept();
        for (IInternetConnection* pConnection : m_Connections)
        {
            pConnection->Disconnect();
            pConnection->Release();
        }
        if (m_pServer)
        {
            m_pServer->Disconnect();
            m_pServer->Release();
        }
        m_Loop.Stop();
    }

    IInternetConnection* NewConnection()
    {
        IInternetConnection* pConnection = m_pProvider->CreateReliableConnection();
        pConnection->AddRef();
        m_Connections.push_back(pConnection);
        return pConnection;
    }

    int StartServer()
    {
        int iPort = 0;
        m_pServer = m_pProvider->CreateConnectionsServer("127.0.0.1", &iPort, &m_Manager);
        EXPECT_NE(m_pServer, nullptr);
        if (m_pServer)
            m_pServer->AddRef();
        return iPort;
    }

    CCapturingLogger m_Logger;
    CSocketConnectionsProvider* m_pProvider;
    CLoopThreads m_Loop{2};
    CRecordingManager m_Manager;
    IConnectionsListener* m_pServer = nullptr;
    std::vector<IInternetConnection*> m_Connections;
};
} // namespace

TEST_F(TcpTest, EchoPeerRoundTrip)
{
    const int iPort = FreeTcpPort();
    CChildProcess peer({"socat", "TCP4-LISTEN:" + std::to_string(iPort) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
    std::mutex mutex;
    std::string strReceived;
    m_Manager.SetHook([&](const SConnectionEvent& event) {
        if (event.m_Event != ceReadable)
            return;
        char abBuffer[64];
        int iCount = event.m_pConnection->Receive(abBuffer, sizeof(abBuffer));
        std::lock_guard lock(mutex);
        strReceived.append(abBuffer, static_cast<size_t>(iCount > 0 ? iCount : 0));
    });
    IInternetConnection* pConnection = NewConnection();
    // One connect once the peer listens: a refused attempt's late readiness
    // event could otherwise be taken for the next attempt's.
    ASSERT_TRUE(WaitForListener(iPort));
    pConnection->Connect("127.0.0.1", false, iPort, &m_Manager);
    ASSERT_TRUE(WaitUntil([&] { return m_Manager.Count(ceConnected) == 1; }));
    const SConnectionEvent connected = m_Manager.Events().back();
    EXPECT_FALSE(connected.m_bServerSide);
    EXPECT_EQ(connected.m_strRemoteHost, "127.0.0.1");
    EXPECT_EQ(connected.m_strRemoteAddress, "127.0.0.1");
    EXPECT_EQ(connected.m_iRemotePort, iPort);
    EXPECT_EQ(connected.m_strLocalAddress, "127.0.0.1");
    EXPECT_GT(connected.m_iLocalPort, 0);
    EXPECT_EQ(pConnection->GetLocalPort(), connected.m_iLocalPort);
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);

    CCompletions completions;
    static const char s_szHello[] = "hello";
    static const char s_szWorld[] = " world";
    const int iWritableBefore = m_Manager.Count(ceWritable);
    EXPECT_EQ(pConnection->Send(s_szHello, 5, &completions), 5);
    // The system took the first block whole, so the socket stays writable:
    // the second goes straight out too, completed before Send returns.
    EXPECT_EQ(pConnection->Send(s_szWorld, 6, &completions), 6);
    EXPECT_EQ(completions.Count(), 2);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return strReceived == "hello world";
    }));
    ASSERT_TRUE(WaitUntil([&] { return completions.Count() == 2; }));
    EXPECT_EQ(completions.Calls()[0].m_pData, s_szHello);
    EXPECT_EQ(completions.Calls()[0].m_iLength, 5);
    EXPECT_EQ(completions.Calls()[0].m_iCode, 0);
    EXPECT_EQ(completions.Calls()[1].m_iLength, 6);
    EXPECT_EQ(pConnection->GetCurrentWriteQueueLength(), 0);
    // Nothing was queued, so no writable event is owed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_Manager.Count(ceWritable), iWritableBefore);
    EXPECT_EQ(pConnection->GetOutputQueueDelayTime(), 0);
    EXPECT_FALSE(pConnection->IsInactiveLongerThan(60000000));
    EXPECT_TRUE(pConnection->IsInactiveLongerThan(0));

    // The peer ends: one close, told once (earlier attempts may have been
    // refused while the peer started).
    const int iClosedBefore = m_Manager.Count(ceClosed);
    peer.Stop();
    ASSERT_TRUE(WaitUntil([&] { return m_Manager.Count(ceClosed) == iClosedBefore + 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_Manager.Count(ceClosed), iClosedBefore + 1);
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_EQ(pConnection->GetReadQueueState(), READ_QUEUE_CLOSED);
}

TEST_F(TcpTest, ClosedConnectionRefusesSendsAndAnswersItsIdleQuestions)
{
    IInternetConnection* pConnection = NewConnection();
    CCompletions completions;
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_EQ(pConnection->Send("abc", 3, &completions), 0);
    EXPECT_EQ(completions.Count(), 0u);
    EXPECT_EQ(m_Logger.Count("Sending 3 bytes to a connection which is not open!"), 1);
    EXPECT_EQ(pConnection->GetOutputQueueDelayTime(), 0);
    EXPECT_TRUE(pConnection->IsInactiveLongerThan(0));
    EXPECT_EQ(pConnection->GetMaxWriteQueueLength(), 262096);
    EXPECT_EQ(pConnection->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(pConnection->GetReadQueueState(), READ_QUEUE_CLOSED);
    EXPECT_EQ(pConnection->Reconnect(), RECONNECT_NOT_POSSIBLE);
    EXPECT_STREQ(pConnection->GetLocalAddress(), "");
}

TEST_F(TcpTest, NameWithoutResolutionFails)
{
    IInternetConnection* pConnection = NewConnection();
    EXPECT_FALSE(pConnection->Connect("cam1.lan", false, 80, &m_Manager));
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
}

TEST_F(TcpTest, NameFromTheHostsFileConnectsAtOnce)
{
    const std::string strHosts = std::string(testing::TempDir()) + "/hosts_" + std::to_string(getpid());
    {
        std::ofstream file(strHosts);
        file << "::1 echo-peer.test\n127.0.0.1 echo-peer.test\n";
    }
    SetHostsFilePath(strHosts);
    // No name server either: should the hosts file not answer, nothing may
    // go to the machine's own.
    const std::string strResolv = strHosts + ".resolv";
    std::ofstream(strResolv).close();
    SetResolverConfigPath(strResolv);
    const int iPort = StartServer();
    IInternetConnection* pConnection = NewConnection();
    EXPECT_TRUE(pConnection->Connect("echo-peer.test", true, iPort, &m_Manager));
    ASSERT_TRUE(WaitUntil([&] { return m_Manager.Count(ceConnected) == 2; }));
    for (const SConnectionEvent& event : m_Manager.Events())
        if (!event.m_bServerSide && event.m_Event == ceConnected)
        {
            EXPECT_EQ(event.m_strRemoteHost, "echo-peer.test");
            EXPECT_EQ(event.m_strRemoteAddress, "127.0.0.1");
        }
    SetHostsFilePath("");
    SetResolverConfigPath("");
    unlink(strHosts.c_str());
    unlink(strResolv.c_str());
}

TEST_F(TcpTest, ServerAcceptsAndReconnectOfAnAcceptedConnectionIsNotPossible)
{
    m_Manager.SetKeepAccepted(true);
    const int iPort = StartServer();
    ASSERT_GT(iPort, 0);
    EXPECT_EQ(m_pServer->GetPort(), iPort);
    IInternetConnection* pClient = NewConnection();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_Manager));
    ASSERT_TRUE(WaitUntil([&] { return m_Manager.Kept().size() == 1 && m_Manager.Count(ceConnected) == 2; }));
    IInternetConnection* pAccepted = m_Manager.Kept()[0];
    for (const SConnectionEvent& event : m_Manager.Events())
        if (event.m_pConnection == pAccepted)
        {
            EXPECT_TRUE(event.m_bServerSide);
            EXPECT_EQ(event.m_strRemoteAddress, "127.0.0.1");
            EXPECT_EQ(event.m_iRemotePort, pClient->GetLocalPort());
            EXPECT_EQ(event.m_iLocalPort, iPort);
        }
    EXPECT_EQ(pAccepted->Reconnect(), RECONNECT_NOT_POSSIBLE);
    EXPECT_EQ(pAccepted->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    // The client learns of the close by itself.
    EXPECT_TRUE(WaitUntil([&] { return m_Manager.Count(ceClosed, pClient) == 1; }));
}

TEST_F(TcpTest, ZeroByteSendIsRefusedAndQueuesNothing)
{
    m_Manager.SetKeepAccepted(true);
    const int iPort = StartServer();
    IInternetConnection* pClient = NewConnection();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_Manager));
    ASSERT_TRUE(WaitUntil([&] { return pClient->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED; }));
    CCompletions completions;
    EXPECT_EQ(pClient->Send("x", 0, &completions), 0);
    EXPECT_EQ(pClient->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(pClient->Send("y", 1, &completions), 1);
    ASSERT_TRUE(WaitUntil([&] { return completions.Count() == 1; }));
    EXPECT_EQ(completions.Calls()[0].m_iCode, 0);
    EXPECT_EQ(m_Logger.Count("Invalid socket connection packet size"), 0);
}

TEST_F(TcpTest, SendsAcrossTheQueueLimitAndResetMidSendDropsEveryBlock)
{
    m_Manager.SetKeepAccepted(true); // the accepted side never reads
    const int iPort = StartServer();
    IInternetConnection* pClient = NewConnection();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_Manager));
    ASSERT_TRUE(WaitUntil([&] { return pClient->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED &&
                                       m_Manager.Kept().size() == 1; }));
    CCompletions completions;
    EXPECT_EQ(pClient->Send(std::string(262097, 'z').data(), 262097, &completions), 0);
    EXPECT_EQ(m_Logger.Count("TCP Send: no place for block of size 262097"), 1);

    // Fill the kernel's buffers and then the queue. The peer's side may take
    // more bytes a moment later (the system hands them over late on a busy
    // machine, and grows its window), so the queue may drain again: it is
    // topped up until it is seen full.
    std::vector<char> block(60000, 'b');
    int iAccepted = 0;
    ASSERT_TRUE(WaitUntil([&] {
        bool bRefused = false;
        for (int i = 0; i < 2000 && !bRefused; ++i)
        {
            if (pClient->Send(block.data(), static_cast<int>(block.size()), &completions) == 0)
                bRefused = true;
            else
                ++iAccepted;
            std::this_thread::sleep_for(200us);
        }
        return bRefused && pClient->GetAvailableWriteQueueLength() < 60000 &&
               pClient->GetCurrentWriteQueueLength() > 0 && pClient->GetOutputQueueDelayTime() > 0;
    }));
    EXPECT_GE(m_Logger.Count("TCP Send: no place for block of size 60000"), 1);

    // The peer goes away with unread data (a reset): every accepted block
    // completes exactly once, with no SIGPIPE: sent, dropped at the close,
    // or with the send's error. (Which of them the queued blocks get depends
    // on how much the peer took before it went.)
    m_Manager.ReleaseKept();
    ASSERT_TRUE(WaitUntil([&] { return completions.Count() == static_cast<size_t>(iAccepted); }));
    for (const CCompletions::SCall& call : completions.Calls())
    {
        EXPECT_EQ(call.m_pData, block.data());
        EXPECT_TRUE(call.m_iCode == 0 || call.m_iCode == SEND_COMPLETION_DROPPED_AT_CLOSE || call.m_iCode > 0)
            << call.m_iCode;
        if (call.m_iCode == 0)
        {
            EXPECT_EQ(call.m_iLength, 60000);
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return m_Manager.Count(ceClosed, pClient) == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_Manager.Count(ceClosed, pClient), 1);
    EXPECT_EQ(pClient->GetCurrentWriteQueueLength(), 0);
}

// Sends on a socket the peer reset fail until the close is handled; the
// failure is logged once per connection, not once per send (a busy server
// sent millions of them while its threads caught up).
TEST_F(TcpTest, FailedSendsOfABrokenSocketAreLoggedOnce)
{
    m_Manager.SetKeepAccepted(true);
    const int iPort = StartServer();
    IInternetConnection* pClient = NewConnection();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_Manager));
    ASSERT_TRUE(WaitUntil([&] { return pClient->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED &&
                                       m_Manager.Kept().size() == 1; }));
    // The loop stops, as if its threads were busy elsewhere: the close
    // stays unhandled.
    m_Loop.Stop();
    CCompletions completions;
    const std::string strBlock(100, 'c');
    ASSERT_EQ(pClient->Send(strBlock.data(), 100, &completions), 100);
    // The bytes are at the peer (loopback may hand them over a moment after
    // the send on a busy machine), so that its close resets.
    IInternetConnection* pAccepted = m_Manager.Kept()[0];
    ASSERT_TRUE(WaitUntil(
        [&] { return GetReadableByteCount(dynamic_cast<CReliableConnection*>(pAccepted)->GetSocket()) == 100; }));
    m_Manager.ReleaseKept(); // unread data: the peer resets
    // The reset has reached the client's socket (looked at without taking
    // its error).
    const SOCKET client = dynamic_cast<CReliableConnection*>(pClient)->GetSocket();
    ASSERT_TRUE(WaitUntil([&] {
        pollfd entry{client, POLLOUT, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
    }));
    for (int i = 0; i < 200; ++i)
        pClient->Send(strBlock.data(), 100, &completions);
    int iErrors = 0;
    for (const CCompletions::SCall& call : completions.Calls())
        iErrors += call.m_iCode > 0 ? 1 : 0;
    EXPECT_GT(iErrors, 100);
    EXPECT_EQ(m_Logger.Count("TCP send socket error"), 1);
}

// Blocks sent as the queue drains go to the system at once, whole or in
// part (the rest waits in the queue): every byte arrives once, in order,
// and every block completes once with its full length.
TEST_F(TcpTest, BlocksSentOnDrainArriveWholeAndInOrder)
{
    constexpr int BLOCKS = 40;
    constexpr int BLOCK_SIZE = 100000;
    SOCKET listening = CreateTcpSocket();
    ASSERT_TRUE(BindSocket(listening, htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(ListenOnSocket(listening, 1));
    int iPort = 0;
    ASSERT_TRUE(GetSocketLocalAddress(listening, nullptr, &iPort));

    std::vector<std::vector<char>> blocks;
    for (int i = 0; i < BLOCKS; ++i)
        blocks.emplace_back(BLOCK_SIZE, static_cast<char>('A' + i % 26));
    CCompletions completions;
    std::atomic<int> iNext{0};
    auto sendNext = [&](IInternetConnection* pConnection) {
        const int i = iNext.load();
        if (i < BLOCKS && pConnection->GetCurrentWriteQueueLength() == 0 &&
            pConnection->Send(blocks[i].data(), BLOCK_SIZE, &completions) == BLOCK_SIZE)
            iNext = i + 1;
    };
    // The next block goes when the queue has drained.
    m_Manager.SetHook([&](const SConnectionEvent& event) {
        if (event.m_Event == ceWritable && iNext.load() > 0)
            sendNext(event.m_pConnection);
    });
    IInternetConnection* pClient = NewConnection();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_Manager));
    SOCKET peer = INVALID_SOCKET;
    ASSERT_TRUE(WaitUntil([&] { return (peer = AcceptOnSocket(listening, nullptr, nullptr)) != INVALID_SOCKET; }));
    CloseSocketHandle(listening);
    ASSERT_TRUE(WaitUntil([&] { return pClient->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED; }));
    // A small system buffer, so that the system takes blocks only in part.
    auto* pHandler = dynamic_cast<ISocketTrafficHandler*>(pClient);
    ASSERT_NE(pHandler, nullptr);
    ASSERT_TRUE(SetSocketIntOption(pHandler->GetSocket(), SOL_SOCKET, SO_SNDBUF, 16384));
    sendNext(pClient);
    ASSERT_EQ(iNext.load(), 1);
    // The peer does not read until the rest of a block waits in the queue.
    ASSERT_TRUE(WaitUntil([&] { return pClient->GetCurrentWriteQueueLength() > 0; }));

    std::string strReceived;
    std::vector<char> buffer(65536);
    ASSERT_TRUE(WaitUntil(
        [&] {
            int iCount = 0;
            while ((iCount = ReceiveOnSocket(peer, buffer.data(), static_cast<int>(buffer.size()))) > 0)
                strReceived.append(buffer.data(), static_cast<size_t>(iCount));
            return strReceived.size() >= static_cast<size_t>(BLOCKS) * BLOCK_SIZE;
        },
        20000ms));
    CloseSocketHandle(peer);
    ASSERT_EQ(strReceived.size(), static_cast<size_t>(BLOCKS) * BLOCK_SIZE);
    for (int i = 0; i < BLOCKS; ++i)
        ASSERT_EQ(strReceived.compare(static_cast<size_t>(i) * BLOCK_SIZE, BLOCK_SIZE, blocks[i].data(), BLOCK_SIZE), 0)
            << "block " << i;
    ASSERT_TRUE(WaitUntil([&] { return completions.Count() == static_cast<size_t>(BLOCKS); }));
    const auto calls = completions.Calls();
    for (int i = 0; i < BLOCKS; ++i)
    {
        EXPECT_EQ(calls[i].m_pData, blocks[i].data());
        EXPECT_EQ(calls[i].m_iLength, BLOCK_SIZE);
        EXPECT_EQ(calls[i].m_iCode, 0);
    }
}

TEST_F(TcpTest, ServerOnABusyPortIsNotMadeAndDisconnectStopsAccepting)
{
    const int iPort = StartServer();
    int iSame = iPort;
    EXPECT_EQ(m_pProvider->CreateConnectionsServer("127.0.0.1", &iSame, &m_Manager), nullptr);
    EXPECT_EQ(m_Logger.Count("Failed to bind a TCP server socket: socket error"), 1);

    m_pServer->Disconnect();
    EXPECT_EQ(m_pServer->GetPort(), -1);
    IInternetConnection* pClient = NewConnection();
    pClient->Connect("127.0.0.1", false, iPort, &m_Manager);
    // Refused; or, rarely, connected to itself when the system hands the
    // client the freed port: in neither case does the server accept.
    EXPECT_TRUE(WaitUntil([&] {
        return m_Manager.Count(ceClosed, pClient) == 1 || m_Manager.Count(ceConnected, pClient) == 1;
    }));
    std::this_thread::sleep_for(50ms);
    for (const SConnectionEvent& event : m_Manager.Events())
        EXPECT_FALSE(event.m_bServerSide);
}

TEST_F(TcpTest, ListenerRestartsOnItsPortAfterAnError)
{
    m_Manager.SetKeepAccepted(true);
    const int iPort = StartServer();
    IInternetConnection* pClient = NewConnection();
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_Manager));
    ASSERT_TRUE(WaitUntil([&] { return m_Manager.Kept().size() == 1; }));
    // The server goes down, its connection closes (our side first, so the
    // port is left in TIME_WAIT), and the server comes back on the same port.
    m_pServer->Disconnect();
    m_pServer->Release();
    m_pServer = nullptr;
    m_Manager.ReleaseKept();
    ASSERT_TRUE(WaitUntil([&] { return m_Manager.Count(ceClosed, pClient) == 1; }));
    pClient->Disconnect();
    int iAgain = iPort;
    m_pServer = m_pProvider->CreateConnectionsServer("127.0.0.1", &iAgain, &m_Manager);
    ASSERT_NE(m_pServer, nullptr);
    m_pServer->AddRef();
    EXPECT_EQ(iAgain, iPort);
    IInternetConnection* pSecond = NewConnection();
    ASSERT_TRUE(pSecond->Connect("127.0.0.1", false, iPort, &m_Manager));
    EXPECT_TRUE(WaitUntil([&] { return m_Manager.Kept().size() == 1; }));
}

TEST_F(TcpTest, ConnectionFloodUpToTheFileLimitBacksOff)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors (a pipe per memory probe)
    // and report false faults once the process has none left.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = 96;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    m_Manager.SetKeepAccepted(true);
    const int iPort = StartServer();
    // The clients live in another process, so only accepted sockets count here.
    const std::string strScript = "import socket,time,resource\n"
                                  "h=resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                                  "resource.setrlimit(resource.RLIMIT_NOFILE,(h,h))\n"
                                  "s=[]\n"
                                  "for i in range(200):\n"
                                  "  c=socket.socket(); c.connect(('127.0.0.1'," + std::to_string(iPort) + ")); s.append(c)\n"
                                  "time.sleep(1.5)\n"
                                  "for c in s[:150]: c.close()\n"
                                  "time.sleep(4)\n";
    CChildProcess clients({"python3", "-c", strScript});
    // The server runs into the limit, pauses, and does not spin.
    ASSERT_TRUE(WaitUntil([&] { return m_Logger.Count("Failed to accept socket") >= 1; }));
    std::this_thread::sleep_for(1000ms);
    const int iFailures = m_Logger.Count("Failed to accept socket");
    EXPECT_LE(iFailures, 25);
    const size_t iHeld = m_Manager.Kept().size();
    EXPECT_GT(iHeld, 40u);
    EXPECT_LT(iHeld, 200u);
    // Descriptors come back when our side lets its connections go.
    m_Manager.ReleaseKept();
    EXPECT_TRUE(WaitUntil([&] { return m_Manager.Count(ceConnected) >= 150; }));
    clients.Stop();
    m_Manager.ReleaseKept();
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(TcpTest, ConnectRefusedIsOneClose)
{
    const int iPort = FreeTcpPort();
    IInternetConnection* pClient = NewConnection();
    EXPECT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &m_Manager));
    ASSERT_TRUE(WaitUntil([&] { return m_Manager.Count(ceClosed, pClient) == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_Manager.Count(ceClosed, pClient), 1);
    EXPECT_EQ(m_Manager.Count(ceConnected), 0);
    EXPECT_EQ(pClient->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_EQ(m_Logger.Count("in connection with 127.0.0.1:" + std::to_string(iPort)), 1);
    // An outgoing connection can try again.
    EXPECT_EQ(pClient->Reconnect(), RECONNECT_STARTED);
    EXPECT_TRUE(WaitUntil([&] { return m_Manager.Count(ceClosed, pClient) == 2; }));
}

// A writable report while the connect is still under way (one left from
// the socket's earlier use, or a spurious one) does not end the connect: the
// connection stays connecting and is told connected once the peer answers.
TEST(TcpConnect, AWritableReportBeforeThePeerAnswersLeavesTheConnectPending)
{
    CCapturingLogger logger;
    // No polling thread: the test alone decides when the handler runs.
    CLoopThreads loop(0);
    CRecordingManager manager;
    int iPort = 0;
    // A listener whose backlog holds one connection: once it holds one, the
    // system drops further SYNs and their connects stay under way.
    const int iListener = ListenOnLoopback(&iPort, 0);
    ASSERT_GE(iListener, 0);
    const int iFiller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    ASSERT_EQ(connect(iFiller, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Queued on the listener's side, not only answered on ours.
    ASSERT_TRUE(WaitUntil([&] {
        pollfd entry{iListener, POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    }));

    IInternetConnection* pClient = CSocketConnectionsProvider::GetInstance()->CreateReliableConnection();
    pClient->AddRef();
    auto* pReliable = dynamic_cast<CReliableConnection*>(pClient);
    ASSERT_TRUE(pClient->Connect("127.0.0.1", false, iPort, &manager));
    ASSERT_EQ(pClient->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);
    ASSERT_FALSE(GetSocketPeerAddress(pReliable->GetSocket(), nullptr, nullptr));

    pReliable->HandleOutput();
    EXPECT_EQ(pClient->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);
    EXPECT_EQ(manager.Count(ceConnected), 0);
    EXPECT_EQ(manager.Count(ceClosed), 0);

    // Room in the backlog: the retried SYN gets through and the loop
    // reports the real end of the connect.
    const int iAcceptedFiller = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iAcceptedFiller, 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            loop.Loop().Wait(10);
            return manager.Count(ceConnected) == 1;
        },
        30000ms));
    EXPECT_EQ(pClient->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);
    EXPECT_EQ(manager.Count(ceClosed), 0);
    const int iPeer = accept(iListener, nullptr, nullptr);
    EXPECT_GE(iPeer, 0);

    pClient->Disconnect();
    pClient->Release();
    if (iPeer >= 0)
        close(iPeer);
    close(iAcceptedFiller);
    close(iFiller);
    close(iListener);
    loop.Stop();
}

// A readable report whose bytes another thread has taken before the handler
// runs is no close and no input: the connection stays open with nothing
// signalled, and later bytes arrive as usual.
TEST(TcpStaleInput, BytesTakenBeforeTheReadableEventLeaveTheConnectionOpen)
{
    CCapturingLogger logger;
    // No polling thread: the test waits on the loop itself, so that both
    // sockets are reported by one wait and handled one after the other.
    CLoopThreads loop(0);
    CRecordingManager manager;
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();

    int iPort = 0;
    const int iListener = ListenOnLoopback(&iPort);
    ASSERT_GE(iListener, 0);

    IInternetConnection* connections[2] = {};
    int peers[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
    {
        connections[i] = pProvider->CreateReliableConnection();
        connections[i]->AddRef();
        ASSERT_TRUE(connections[i]->Connect("127.0.0.1", false, iPort, &manager));
        peers[i] = accept(iListener, nullptr, nullptr);
        ASSERT_GE(peers[i], 0);
    }
    ASSERT_TRUE(WaitUntil([&] {
        loop.Loop().Wait(10);
        return manager.Count(ceConnected) == 2;
    }));

    // Whichever connection is handled first reads both, as a user reading
    // on its own thread would: the second one's report is then stale.
    std::string strReceived;
    int iReadableEvents = 0;
    manager.SetHook([&](const SConnectionEvent& event) {
        if (event.m_Event != ceReadable)
            return;
        if (++iReadableEvents > 1)
            return;
        char abBuffer[64];
        for (IInternetConnection* pConnection : connections)
        {
            const int iCount = pConnection->Receive(abBuffer, sizeof(abBuffer));
            strReceived.append(abBuffer, static_cast<size_t>(iCount > 0 ? iCount : 0));
        }
    });
    ASSERT_EQ(send(peers[0], "ab", 2, 0), 2);
    ASSERT_EQ(send(peers[1], "cd", 2, 0), 2);
    // Loopback may hand the bytes over a moment after send returns (on a
    // busy machine the kernel defers it): both must be there before the
    // wait, so that it reports both sockets at once.
    ASSERT_TRUE(WaitUntil([&] {
        for (IInternetConnection* pConnection : connections)
            if (GetReadableByteCount(dynamic_cast<CReliableConnection*>(pConnection)->GetSocket()) != 2)
                return false;
        return true;
    }));
    ASSERT_EQ(loop.Loop().Wait(1000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(strReceived.size(), 4u);
    EXPECT_EQ(iReadableEvents, 1);
    EXPECT_EQ(manager.Count(ceClosed), 0);
    for (IInternetConnection* pConnection : connections)
    {
        EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);
        // Input signalled with nothing to read is what a buffered reader
        // takes for a closed connection.
        EXPECT_EQ(pConnection->GetReadQueueState(), READ_QUEUE_OPEN);
        EXPECT_EQ(pConnection->GetAvailableReadQueueLength(), 0);
    }

    // Both go on as usual.
    manager.SetHook([&](const SConnectionEvent& event) {
        if (event.m_Event != ceReadable)
            return;
        char abBuffer[64];
        const int iCount = event.m_pConnection->Receive(abBuffer, sizeof(abBuffer));
        strReceived.append(abBuffer, static_cast<size_t>(iCount > 0 ? iCount : 0));
    });
    ASSERT_EQ(send(peers[0], "ef", 2, 0), 2);
    ASSERT_EQ(send(peers[1], "gh", 2, 0), 2);
    EXPECT_TRUE(WaitUntil([&] {
        loop.Loop().Wait(10);
        return strReceived.size() == 8;
    }));
    EXPECT_EQ(manager.Count(ceClosed), 0);
    manager.SetHook(nullptr);

    for (int i = 0; i < 2; ++i)
    {
        connections[i]->Disconnect();
        connections[i]->Release();
        close(peers[i]);
    }
    close(iListener);
    loop.Stop();
}

// A reader that takes what the count offers and stops when the count is 0
// (the buffered reader's way) has read to the end: the loop does not ask the
// system again, and bytes that arrive after that count, even while the
// handler still runs, are reported and read all the same.
TEST(TcpReadToTheEnd, BytesAfterAnEmptyCountAreStillServed)
{
    CCapturingLogger logger;
    CLoopThreads loop(0);
    CRecordingManager manager;
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();
    int iPort = 0;
    const int iListener = ListenOnLoopback(&iPort);
    ASSERT_GE(iListener, 0);
    IInternetConnection* pConnection = pProvider->CreateReliableConnection();
    pConnection->AddRef();
    ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, iPort, &manager));
    const int iPeer = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iPeer, 0);
    ASSERT_TRUE(WaitUntil([&] {
        loop.Loop().Wait(10);
        return manager.Count(ceConnected) == 1;
    }));

    std::string strReceived;
    int iReadableEvents = 0;
    const SOCKET socket = dynamic_cast<CReliableConnection*>(pConnection)->GetSocket();
    manager.SetHook([&](const SConnectionEvent& event) {
        if (event.m_Event != ceReadable)
            return;
        ++iReadableEvents;
        for (int iCount; (iCount = pConnection->GetAvailableReadQueueLength()) > 0;)
        {
            std::string strPart(static_cast<size_t>(iCount), '\0');
            ASSERT_EQ(pConnection->Receive(strPart.data(), iCount), iCount);
            strReceived += strPart;
        }
        if (iReadableEvents == 1)
        {
            // Arrives after the empty count, before the handler is done.
            ASSERT_EQ(send(iPeer, "more", 4, 0), 4);
            ASSERT_TRUE(WaitUntil([&] { return GetReadableByteCount(socket) == 4; }));
        }
    });
    ASSERT_EQ(send(iPeer, "first", 5, 0), 5);
    ASSERT_TRUE(WaitUntil([&] { return GetReadableByteCount(socket) == 5; }));
    ASSERT_EQ(loop.Loop().Wait(1000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(strReceived, "first");
    ASSERT_EQ(loop.Loop().Wait(1000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(strReceived, "firstmore");
    EXPECT_EQ(iReadableEvents, 2);
    EXPECT_EQ(loop.Loop().Wait(50), SOCKET_WAIT_NO_EVENTS);
    EXPECT_EQ(manager.Count(ceClosed), 0);
    manager.SetHook(nullptr);

    pConnection->Disconnect();
    pConnection->Release();
    close(iPeer);
    close(iListener);
    loop.Stop();
}

// Data a thread queues while no handler of the socket runs goes out as soon
// as there is room, not when a waiting polling thread next looks over the
// registered sockets (here only after its three-second wait).
TEST(TcpQueuedElsewhere, DataQueuedOutsideTheLoopGoesOutAtOnce)
{
    CCapturingLogger logger;
    CLoopThreads loop(1, 3000);
    CRecordingManager manager;
    int iPort = 0;
    const int iListener = ListenOnLoopback(&iPort);
    ASSERT_GE(iListener, 0);

    IInternetConnection* pConnection = CSocketConnectionsProvider::GetInstance()->CreateReliableConnection();
    pConnection->AddRef();
    ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, iPort, &manager));
    const int iPeer = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iPeer, 0);
    ASSERT_TRUE(WaitUntil([&] { return manager.Count(ceConnected) == 1; }));
    timeval timeout{1, 500000};
    setsockopt(iPeer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    // A small system buffer: the first block goes to the system in part and
    // its rest is queued by this thread, which is none of the loop's.
    auto* pHandler = dynamic_cast<ISocketTrafficHandler*>(pConnection);
    ASSERT_NE(pHandler, nullptr);
    ASSERT_TRUE(SetSocketIntOption(pHandler->GetSocket(), SOL_SOCKET, SO_SNDBUF, 4096));
    const std::string strFirst(200000, 'f');
    ASSERT_EQ(pConnection->Send(strFirst.data(), static_cast<int>(strFirst.size()), nullptr),
              static_cast<int>(strFirst.size()));
    ASSERT_GT(pConnection->GetCurrentWriteQueueLength(), 0);
    ASSERT_EQ(pConnection->Send("second", 6, nullptr), 6);
    std::string strReceived;
    std::vector<char> buffer(65536);
    while (strReceived.size() < strFirst.size() + 6)
    {
        const ssize_t iCount = recv(iPeer, buffer.data(), buffer.size(), 0);
        if (iCount <= 0)
            break;
        strReceived.append(buffer.data(), static_cast<size_t>(iCount));
    }
    EXPECT_EQ(strReceived, strFirst + "second");

    pConnection->Disconnect();
    pConnection->Release();
    close(iPeer);
    close(iListener);
    loop.Stop();
}

// An idle link holds no queue and offers the whole limit; a block the system
// takes in part keeps only its rest, and a block that would not fit whole
// behind what waits is refused whole.
TEST(TcpSendQueue, OnlyTheRestIsKeptAndTheLimitHoldsWholeBlocks)
{
    SRawPeerLink link;
    ASSERT_TRUE(link.Open(4096));
    IInternetConnection* pConnection = link.m_pConnection;
    EXPECT_EQ(pConnection->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(pConnection->GetAvailableWriteQueueLength(), 262096);

    CCompletions completions;
    const std::string strBlock(200000, 'a');
    ASSERT_EQ(pConnection->Send(strBlock.data(), 200000, &completions), 200000);
    const int iQueued = pConnection->GetCurrentWriteQueueLength();
    EXPECT_GT(iQueued, 48);
    EXPECT_LT(iQueued, 200000 + 48); // the system took a part, which is not kept
    const int iAvailable = pConnection->GetAvailableWriteQueueLength();
    EXPECT_EQ(iAvailable, 262144 - iQueued - 48);
    const std::string strMore(static_cast<size_t>(iAvailable) + 1, 'b');
    // A run of refusals is logged once; a taken block ends the run.
    const std::string strRefused = "TCP Send: no place for block of size " + std::to_string(iAvailable + 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pConnection->Send(strMore.data(), iAvailable + 1, &completions), 0);
    EXPECT_EQ(link.m_Logger.Count(strRefused), 1);
    EXPECT_EQ(pConnection->Send(strMore.data(), iAvailable, &completions), iAvailable);
    EXPECT_EQ(pConnection->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(pConnection->Send(strMore.data(), iAvailable + 1, &completions), 0);
    EXPECT_EQ(link.m_Logger.Count(strRefused), 2);

    // Both arrive whole and in order; each completes once with its length.
    const std::string strReceived = link.ReadAll(200000 + static_cast<size_t>(iAvailable));
    EXPECT_EQ(strReceived, strBlock + strMore.substr(0, static_cast<size_t>(iAvailable)));
    ASSERT_TRUE(WaitUntil([&] { return completions.Count() == 2; }));
    EXPECT_EQ(completions.Calls()[0].m_iLength, 200000);
    EXPECT_EQ(completions.Calls()[1].m_iLength, iAvailable);
    EXPECT_EQ(completions.Calls()[1].m_iCode, 0);
    EXPECT_EQ(pConnection->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(pConnection->GetAvailableWriteQueueLength(), 262096);
    // Too many pieces is no block at all.
    std::vector<SSendPiece> pieces(65, SSendPiece{"x", 1});
    EXPECT_EQ(pConnection->SendGathered(pieces.data(), 65, nullptr, &completions), 0);
}

// Several threads send framed blocks in pieces to a peer that reads late and
// slowly: every block is taken whole or refused whole, so the peer reads
// whole frames only, each thread's in its order, and every taken block
// completes once with its full length.
TEST(TcpSendQueue, GatheredFramesFromSeveralThreadsArriveWholeAndInOrder)
{
    SRawPeerLink link;
    ASSERT_TRUE(link.Open(8192));
    constexpr int THREADS = 4;
    constexpr int FRAMES = 1500;
    CCompletions completions;
    std::atomic<int64_t> llAcceptedBytes{0};
    std::atomic<int> iAccepted{0};
    std::atomic<int> iRefused{0};
    std::atomic<bool> bPeerReads{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::string strBody;
            for (int i = 0; i < FRAMES; ++i)
            {
                // Body: thread, sequence, then filler of a changing length.
                const uint32_t uiLength = 8 + static_cast<uint32_t>((i * 7919 + t * 131) % 3000);
                strBody.assign(uiLength, static_cast<char>('a' + t));
                const uint32_t uiThread = static_cast<uint32_t>(t);
                const uint32_t uiSequence = static_cast<uint32_t>(i);
                memcpy(strBody.data(), &uiThread, 4);
                memcpy(strBody.data() + 4, &uiSequence, 4);
                uint8_t abHeader[8] = {0x01, 0x2A, 0x53, 0xE8};
                memcpy(abHeader + 4, &uiLength, 4);
                const SSendPiece aPieces[3] = {
                    {abHeader, 8}, {strBody.data(), 5}, {strBody.data() + 5, static_cast<int>(uiLength) - 5}};
                const int iTaken = link.m_pConnection->SendGathered(aPieces, 3, strBody.data(), &completions);
                if (iTaken == static_cast<int>(uiLength) + 8)
                {
                    llAcceptedBytes += iTaken;
                    ++iAccepted;
                }
                else
                {
                    EXPECT_EQ(iTaken, 0);
                    ++iRefused;
                }
                if (i % 200 == 199)
                    std::this_thread::sleep_for(2ms);
                if (iRefused.load() > 20)
                    bPeerReads = true;
            }
        });
    // The peer starts reading once blocks were refused (or after a while).
    WaitUntil([&] { return bPeerReads.load(); }, 3000ms);
    std::string strReceived;
    std::vector<char> buffer(4096);
    auto readSome = [&] {
        const ssize_t iCount = recv(link.m_iPeer, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (iCount > 0)
            strReceived.append(buffer.data(), static_cast<size_t>(iCount));
        else
            std::this_thread::sleep_for(200us);
    };
    bool bSending = true;
    while (bSending)
    {
        readSome();
        bSending = iAccepted.load() + iRefused.load() < THREADS * FRAMES;
    }
    for (std::thread& thread : threads)
        thread.join();
    strReceived += link.ReadAll(static_cast<size_t>(llAcceptedBytes.load()) - strReceived.size());
    ASSERT_EQ(strReceived.size(), static_cast<size_t>(llAcceptedBytes.load()));

    int aNext[THREADS] = {};
    int iFrames = 0;
    for (size_t uiAt = 0; uiAt < strReceived.size();)
    {
        ASSERT_EQ(strReceived.compare(uiAt, 4, "\x01\x2A\x53\xE8", 4), 0) << "at " << uiAt;
        uint32_t uiLength = 0, uiThread = 0, uiSequence = 0;
        memcpy(&uiLength, strReceived.data() + uiAt + 4, 4);
        memcpy(&uiThread, strReceived.data() + uiAt + 8, 4);
        memcpy(&uiSequence, strReceived.data() + uiAt + 12, 4);
        ASSERT_LT(uiThread, static_cast<uint32_t>(THREADS));
        ASSERT_GE(static_cast<int>(uiSequence), aNext[uiThread]);
        aNext[uiThread] = static_cast<int>(uiSequence) + 1;
        // The filler runs to the frame's end: nothing of another frame inside.
        const size_t uiEnd = uiAt + 8 + uiLength;
        ASSERT_EQ(strReceived.find_first_not_of(static_cast<char>('a' + uiThread), uiAt + 16),
                  uiEnd == strReceived.size() ? std::string::npos : uiEnd);
        uiAt += 8 + uiLength;
        ++iFrames;
    }
    EXPECT_EQ(iFrames, iAccepted.load());
    EXPECT_GT(iRefused.load(), 0);
    ASSERT_TRUE(WaitUntil([&] { return completions.Count() == static_cast<size_t>(iAccepted.load()); }));
    for (const CCompletions::SCall& call : completions.Calls())
    {
        EXPECT_EQ(call.m_iCode, 0);
        EXPECT_GE(call.m_iLength, 16);
    }
    EXPECT_EQ(link.m_pConnection->GetCurrentWriteQueueLength(), 0);
}

// A writable event asked for comes from the readiness loop, also while the
// connection is known writable; a closed connection has none to give.
TEST(TcpSendQueue, RequestedWritableEventComesFromTheLoop)
{
    SRawPeerLink link;
    ASSERT_TRUE(link.Open(65536));
    // Several in a row: each finds the socket writable and staying so, which
    // the readiness set reports only when asked to look.
    CCompletions completions;
    for (int i = 0; i < 5; ++i)
    {
        const int iBefore = link.m_Manager.Count(ceWritable);
        ASSERT_TRUE(link.m_pConnection->RequestWritableEvent());
        ASSERT_TRUE(WaitUntil([&] { return link.m_Manager.Count(ceWritable) == iBefore + 1; })) << i;
        // Sends go straight out again afterwards.
        EXPECT_EQ(link.m_pConnection->Send("abc", 3, &completions), 3);
        EXPECT_EQ(completions.Count(), static_cast<size_t>(i + 1));
        EXPECT_EQ(link.ReadAll(3), "abc");
    }
    // Asked from a handler of the socket itself (a reply to input), and a
    // block sent meanwhile waits for the event instead of going at once.
    std::atomic<bool> bAsked{false};
    link.m_Manager.SetHook([&](const SConnectionEvent& event) {
        if (event.m_Event == ceReadable && !bAsked.exchange(true))
        {
            char abBuffer[16];
            event.m_pConnection->Receive(abBuffer, sizeof(abBuffer));
            event.m_pConnection->RequestWritableEvent();
            event.m_pConnection->Send("late", 4, nullptr);
        }
    });
    const int iBefore = link.m_Manager.Count(ceWritable);
    ASSERT_EQ(send(link.m_iPeer, "?", 1, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return link.m_Manager.Count(ceWritable) >= iBefore + 1; }));
    EXPECT_EQ(link.ReadAll(4), "late");
    link.m_Manager.SetHook(nullptr);
    link.m_pConnection->Disconnect();
    EXPECT_FALSE(link.m_pConnection->RequestWritableEvent());
}

// Blocks sent while a thread gathers reach the system once per link when the
// outermost scope ends: nothing before, all in order after, each completed
// once; kept pieces go by reference, others as copies; the gathered bytes
// count against the queue's room; a send from outside the scope, a small
// system buffer or a close in between keep the order and complete every
// block once (a close sends what was gathered first, as sends made without
// the gathering would have gone before it).
TEST(TcpGatheredSends, BlocksGoOutOncePerLinkInOrderWhenTheScopeEnds)
{
    enum EBetween
    {
        NOTHING,
        OTHER_THREAD_SENDS,
        CLOSED,
    };
    struct SCase
    {
        const char* m_szName;
        int m_iSendBuffer;
        int m_iBlocks;
        int m_iBlockSize;
        EBetween m_eBetween;
    };
    const SCase aCases[] = {
        {"three frames, one call", 65536, 3, 1008, NOTHING},
        {"system takes a part, the rest is queued", 4096, 40, 1500, NOTHING},
        {"another thread's send goes behind", 65536, 5, 700, OTHER_THREAD_SENDS},
        {"closed before the scope ends", 65536, 4, 500, CLOSED},
    };
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        SRawPeerLink link;
        ASSERT_TRUE(link.Open(test.m_iSendBuffer));
        auto* pReliable = dynamic_cast<CReliableConnection*>(link.m_pConnection);
        ASSERT_NE(pReliable, nullptr);
        // Known writable, as a link the loop has seen with room.
        const int iWritable = link.m_Manager.Count(ceWritable);
        ASSERT_TRUE(link.m_pConnection->RequestWritableEvent());
        ASSERT_TRUE(WaitUntil([&] { return link.m_Manager.Count(ceWritable) > iWritable; }));
        CCompletions completions;
        std::vector<std::string> blocks;
        std::string strExpected;
        const int iSendsBefore = pReliable->GetSendsStarted();
        {
            CGatheredSends gathered;
            std::string strScratch;
            for (int i = 0; i < test.m_iBlocks; ++i)
            {
                blocks.emplace_back(static_cast<size_t>(test.m_iBlockSize), static_cast<char>('A' + i % 26));
                const std::string& strBlock = blocks.back();
                uint8_t abHeader[8] = {0x01, 0x2A, 0x53, 0xE8, 0, 0, 0, static_cast<uint8_t>(i)};
                const SSendPiece aPieces[2] = {{abHeader, 8}, {strBlock.data(), test.m_iBlockSize}};
                int iTaken = 0;
                if (i % 2 == 0)
                {
                    iTaken = link.m_pConnection->SendGatheredKept(aPieces, 2, strBlock.data(), &completions);
                }
                else
                {
                    // Not kept: the bytes are overwritten after the call.
                    strScratch.assign(reinterpret_cast<const char*>(abHeader), 8);
                    strScratch += strBlock;
                    iTaken = link.m_pConnection->Send(strScratch.data(), static_cast<int>(strScratch.size()),
                                                      &completions);
                    strScratch.assign(strScratch.size(), '#');
                }
                ASSERT_EQ(iTaken, test.m_iBlockSize + 8);
                memset(abHeader, '#', sizeof(abHeader));
                strExpected += std::string("\x01\x2A\x53\xE8\0\0\0", 7) + static_cast<char>(i) + strBlock;
            }
            // Nothing went yet; the room already counts the gathered bytes.
            EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore);
            EXPECT_EQ(completions.Count(), 0u);
            EXPECT_EQ(link.m_pConnection->GetCurrentWriteQueueLength(), 0);
            EXPECT_EQ(link.m_pConnection->GetAvailableWriteQueueLength(),
                      262096 - test.m_iBlocks * (test.m_iBlockSize + 8));
            char cByte = 0;
            EXPECT_EQ(recv(link.m_iPeer, &cByte, 1, MSG_DONTWAIT | MSG_PEEK), -1);
            if (test.m_eBetween == OTHER_THREAD_SENDS)
            {
                std::thread other([&] { EXPECT_EQ(link.m_pConnection->Send("tail", 4, &completions), 4); });
                other.join();
                strExpected += "tail";
            }
            if (test.m_eBetween == CLOSED)
                link.m_pConnection->Disconnect();
        }
        if (test.m_eBetween == CLOSED)
        {
            ASSERT_EQ(completions.Count(), static_cast<size_t>(test.m_iBlocks));
            for (const CCompletions::SCall& call : completions.Calls())
            {
                EXPECT_EQ(call.m_iLength, test.m_iBlockSize + 8);
                EXPECT_EQ(call.m_iCode, 0);
            }
            EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + 1);
            EXPECT_EQ(link.ReadAll(strExpected.size()), strExpected);
            continue;
        }
        // One call to the system for all of them (a system buffer too small
        // for them sends the queued rest later).
        if (test.m_iSendBuffer >= 65536)
        {
            EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + (test.m_eBetween == NOTHING ? 1 : 2));
        }
        EXPECT_EQ(link.ReadAll(strExpected.size()), strExpected);
        const size_t uiBlocks = static_cast<size_t>(test.m_iBlocks) + (test.m_eBetween == OTHER_THREAD_SENDS ? 1 : 0);
        ASSERT_TRUE(WaitUntil([&] { return completions.Count() == uiBlocks; }));
        // Each block once with its length; a kept block is told by its own
        // data (once sent, or once copied to the queue, so maybe before the
        // copied blocks sent ahead of it).
        const std::vector<CCompletions::SCall> calls = completions.Calls();
        for (int i = 0; i < test.m_iBlocks; i += 2)
        {
            const auto found = std::count_if(calls.begin(), calls.end(), [&](const CCompletions::SCall& call) {
                return call.m_pData == blocks[static_cast<size_t>(i)].data();
            });
            EXPECT_EQ(found, 1) << i;
        }
        for (size_t i = 0; i < calls.size(); ++i)
        {
            EXPECT_EQ(calls[i].m_iLength, i < static_cast<size_t>(test.m_iBlocks) ? test.m_iBlockSize + 8 : 4) << i;
            EXPECT_EQ(calls[i].m_iCode, 0) << i;
        }
        EXPECT_EQ(link.m_pConnection->GetCurrentWriteQueueLength(), 0);
        EXPECT_EQ(link.m_pConnection->GetAvailableWriteQueueLength(), 262096);
    }
}

// A call kept for the end of the gathering runs once, when the outermost
// scope ends and after its links' blocks went out; without an open scope
// nothing is kept, and a call made while the scope ends is not kept either.
TEST(TcpGatheredSends, CallsAtTheEndRunOnceAfterTheBlocksWentOut)
{
    struct SState
    {
        CReliableConnection* m_pReliable = nullptr;
        int m_iCalls = 0;
        int m_iSendsAtCall = -1;
        bool m_bKeptWhileEnding = true;
    };
    static void (*const s_pfnCall)(void*) = [](void* pParameter) {
        auto* pState = static_cast<SState*>(pParameter);
        ++pState->m_iCalls;
        pState->m_iSendsAtCall = pState->m_pReliable->GetSendsStarted();
        pState->m_bKeptWhileEnding = CGatheredSends::CallAtEnd(s_pfnCall, pParameter);
    };
    SRawPeerLink link;
    ASSERT_TRUE(link.Open(65536));
    const int iWritable = link.m_Manager.Count(ceWritable);
    ASSERT_TRUE(link.m_pConnection->RequestWritableEvent());
    ASSERT_TRUE(WaitUntil([&] { return link.m_Manager.Count(ceWritable) > iWritable; }));
    SState state;
    state.m_pReliable = dynamic_cast<CReliableConnection*>(link.m_pConnection);
    ASSERT_NE(state.m_pReliable, nullptr);
    const int iSendsBefore = state.m_pReliable->GetSendsStarted();
    EXPECT_FALSE(CGatheredSends::CallAtEnd(s_pfnCall, &state));
    {
        CGatheredSends outer;
        {
            CGatheredSends inner;
            ASSERT_TRUE(CGatheredSends::CallAtEnd(s_pfnCall, &state));
            ASSERT_EQ(link.m_pConnection->Send("gathered", 8, nullptr), 8);
        }
        EXPECT_EQ(state.m_iCalls, 0);
        EXPECT_EQ(state.m_pReliable->GetSendsStarted(), iSendsBefore);
    }
    EXPECT_EQ(state.m_iCalls, 1);
    // The link's bytes were handed to the system before the call ran.
    EXPECT_EQ(state.m_iSendsAtCall, iSendsBefore + 1);
    EXPECT_FALSE(state.m_bKeptWhileEnding);
    {
        CGatheredSends next;
    }
    EXPECT_EQ(state.m_iCalls, 1);
    EXPECT_EQ(link.ReadAll(8), "gathered");
}

namespace
{
// Opens the link and waits until it is known writable, as one the loop has
// seen with room.
bool OpenWritable(SRawPeerLink& link, int iSendBuffer)
{
    if (!link.Open(iSendBuffer))
        return false;
    const int iWritable = link.m_Manager.Count(ceWritable);
    return link.m_pConnection->RequestWritableEvent() &&
           WaitUntil([&] { return link.m_Manager.Count(ceWritable) > iWritable; });
}

std::string FramedBlock(int iIndex, int iSize)
{
    std::string strBlock("\x01\x2A\x53\xE8\0\0\0", 7);
    strBlock += static_cast<char>(iIndex);
    strBlock.append(static_cast<size_t>(iSize), static_cast<char>('a' + iIndex % 26));
    return strBlock;
}
} // namespace

// A scope that renews sends what it gathered at once and gathers anew; it
// renews only as the thread's only scope and once the time is up.
TEST(TcpGatheredSends, RenewalSendsWhatTheOutermostScopeGathered)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bNested;
        int64_t m_llMicroseconds;
        bool m_bRenews;
    };
    const SCase aCases[] = {
        {"outermost, time is up", false, 0, true},
        {"outermost, time not up", false, 60000000, false},
        {"inside another scope", true, 0, false},
    };
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        SRawPeerLink link;
        ASSERT_TRUE(OpenWritable(link, 65536));
        auto* pReliable = dynamic_cast<CReliableConnection*>(link.m_pConnection);
        ASSERT_NE(pReliable, nullptr);
        const int iSendsBefore = pReliable->GetSendsStarted();
        const std::string strFirst = FramedBlock(1, 300);
        const std::string strSecond = FramedBlock(2, 300);
        {
            CGatheredSends outer;
            {
                std::optional<CGatheredSends> inner;
                if (test.m_bNested)
                    inner.emplace();
                ASSERT_EQ(link.m_pConnection->Send(strFirst.data(), static_cast<int>(strFirst.size()), nullptr),
                          static_cast<int>(strFirst.size()));
                EXPECT_EQ(outer.RenewAfter(test.m_llMicroseconds), test.m_bRenews);
                EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + (test.m_bRenews ? 1 : 0));
                if (test.m_bRenews)
                {
                    EXPECT_EQ(link.ReadAll(strFirst.size()), strFirst);
                }
                ASSERT_EQ(link.m_pConnection->Send(strSecond.data(), static_cast<int>(strSecond.size()), nullptr),
                          static_cast<int>(strSecond.size()));
            }
            // Still gathering after a renewal: the second block waits for the end.
            EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + (test.m_bRenews ? 1 : 0));
        }
        EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + (test.m_bRenews ? 2 : 1));
        EXPECT_EQ(link.ReadAll(strFirst.size() + strSecond.size() - (test.m_bRenews ? strFirst.size() : 0)),
                  test.m_bRenews ? strSecond : strFirst + strSecond);
    }
}

// Threads relaying to the same link gather into the one scope that lists it:
// another thread's blocks (copied, its bytes overwritten at once) wait for
// that scope's end and go out in the order they came, in one call. A scope
// made not joinable (a long batch) is not waited for: another thread's scope
// takes the link over with the blocks gathered before (their bytes copied)
// and sends them with its own at its end; the
// batch's next block for the link joins that scope while it lasts.
TEST(TcpGatheredSends, BlocksOfAnotherThreadJoinTheScopeThatListsTheLink)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bJoinable;
        // The other thread's scope is still open when the batch sends again.
        bool m_bOtherOutlasts;
    };
    const SCase aCases[] = {
        {"joinable", true, false},
        {"not joinable", false, false},
        {"not joinable, the other scope outlasts the batch's next block", false, true},
    };
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        SRawPeerLink link;
        ASSERT_TRUE(OpenWritable(link, 65536));
        auto* pReliable = dynamic_cast<CReliableConnection*>(link.m_pConnection);
        ASSERT_NE(pReliable, nullptr);
        CCompletions completions;
        const int iSendsBefore = pReliable->GetSendsStarted();
        std::string strExpected;
        {
            CGatheredSends gathered(test.m_bJoinable);
            const std::string strFirst = FramedBlock(1, 500);
            ASSERT_EQ(link.m_pConnection->Send(strFirst.data(), static_cast<int>(strFirst.size()), &completions),
                      static_cast<int>(strFirst.size()));
            strExpected += strFirst;
            std::string strOther = FramedBlock(2, 700);
            strExpected += strOther;
            std::promise<void> otherSent;
            std::promise<void> batchSentAgain;
            std::thread other([&] {
                CGatheredSends its;
                EXPECT_EQ(link.m_pConnection->Send(strOther.data(), static_cast<int>(strOther.size()), &completions),
                          static_cast<int>(strOther.size()));
                strOther.assign(strOther.size(), '#');
                otherSent.set_value();
                if (test.m_bOtherOutlasts)
                    batchSentAgain.get_future().wait();
            });
            otherSent.get_future().wait();
            if (!test.m_bOtherOutlasts)
            {
                other.join();
                if (test.m_bJoinable)
                {
                    // The other thread's scope ended without sending: this one lists the link.
                    EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore);
                    EXPECT_EQ(completions.Count(), 0u);
                }
                else
                {
                    // The other thread's scope sent both blocks in one call.
                    EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + 1);
                    EXPECT_EQ(link.ReadAll(strExpected.size()), strExpected);
                    EXPECT_EQ(completions.Count(), 2u);
                    strExpected.clear();
                }
            }
            const std::string strLast = FramedBlock(3, 200);
            ASSERT_EQ(link.m_pConnection->Send(strLast.data(), static_cast<int>(strLast.size()), &completions),
                      static_cast<int>(strLast.size()));
            strExpected += strLast;
            if (test.m_bOtherOutlasts)
            {
                batchSentAgain.set_value();
                other.join();
                // The other thread's scope sent all three, in order, in one call.
                EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + 1);
                EXPECT_EQ(completions.Count(), 3u);
            }
        }
        EXPECT_EQ(pReliable->GetSendsStarted(), iSendsBefore + (test.m_bJoinable || test.m_bOtherOutlasts ? 1 : 2));
        EXPECT_EQ(link.ReadAll(strExpected.size()), strExpected);
        ASSERT_EQ(completions.Count(), 3u);
        for (const CCompletions::SCall& call : completions.Calls())
            EXPECT_EQ(call.m_iCode, 0);
    }
}

// One text relayed to several links from the same buffer is copied once: the
// copies of all of them would not fit the thread's room, yet every block is
// gathered; a new text in that buffer is a new copy, so each link reads
// every block as it was.
TEST(TcpGatheredSends, OneCopyServesEveryLinkOfTheSameBytes)
{
    constexpr int LINKS = 5;
    constexpr int BLOCKS = 20;
    constexpr int BLOCK_SIZE = 3000; // 5 x 20 x 3,000 bytes: more than the thread's 256 KiB
    std::vector<std::unique_ptr<SRawPeerLink>> links;
    std::vector<int> sendsBefore;
    for (int i = 0; i < LINKS; ++i)
    {
        links.push_back(std::make_unique<SRawPeerLink>());
        ASSERT_TRUE(OpenWritable(*links.back(), 262144));
        sendsBefore.push_back(dynamic_cast<CReliableConnection*>(links.back()->m_pConnection)->GetSendsStarted());
    }
    std::string strExpected;
    {
        CGatheredSends gathered;
        std::string strScratch;
        for (int b = 0; b < BLOCKS; ++b)
        {
            strScratch = FramedBlock(b, BLOCK_SIZE);
            strExpected += strScratch;
            for (auto& pLink : links)
                ASSERT_EQ(pLink->m_pConnection->Send(strScratch.data(), static_cast<int>(strScratch.size()), nullptr),
                          static_cast<int>(strScratch.size()));
        }
        for (int i = 0; i < LINKS; ++i)
            EXPECT_EQ(dynamic_cast<CReliableConnection*>(links[static_cast<size_t>(i)]->m_pConnection)->GetSendsStarted(),
                      sendsBefore[static_cast<size_t>(i)])
                << i;
    }
    for (int i = 0; i < LINKS; ++i)
    {
        SRawPeerLink& link = *links[static_cast<size_t>(i)];
        EXPECT_EQ(dynamic_cast<CReliableConnection*>(link.m_pConnection)->GetSendsStarted(),
                  sendsBefore[static_cast<size_t>(i)] + 1)
            << i;
        EXPECT_EQ(link.ReadAll(strExpected.size()), strExpected) << i;
    }
}

// A peer that stops reading while blocks are gathered: once the gathered and
// queued bytes leave no room for a whole block, blocks are refused whole;
// what the peer reads afterwards is the accepted blocks, whole and in order.
TEST(TcpGatheredSends, AFullLinkRefusesWholeBlocksAndKeepsTheOrder)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bKept;
    };
    const SCase aCases[] = {{"copied blocks", false}, {"kept blocks", true}};
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        SRawPeerLink link;
        ASSERT_TRUE(OpenWritable(link, 4096));
        CCompletions completions;
        constexpr int BLOCK_SIZE = 1500;
        std::vector<std::string> blocks;
        std::string strExpected;
        int iRefused = 0;
        {
            CGatheredSends gathered;
            for (int i = 0; i < 400; ++i)
                blocks.push_back(FramedBlock(i, BLOCK_SIZE));
            for (int i = 0; i < 400; ++i)
            {
                const std::string& strBlock = blocks[static_cast<size_t>(i)];
                const SSendPiece aPieces[2] = {{strBlock.data(), 8}, {strBlock.data() + 8, BLOCK_SIZE}};
                const int iTaken = test.m_bKept
                                       ? link.m_pConnection->SendGatheredKept(aPieces, 2, strBlock.data(), &completions)
                                       : link.m_pConnection->SendGathered(aPieces, 2, strBlock.data(), &completions);
                if (iTaken == 0)
                    ++iRefused;
                else
                {
                    // A block may be taken again after a refusal: under load the
                    // kernel frees send room late. What the peer reads must still
                    // be the taken blocks whole and in order.
                    ASSERT_EQ(iTaken, BLOCK_SIZE + 8);
                    strExpected += strBlock;
                }
            }
        }
        // 400 blocks of 1,508 bytes are more than the queue's 256 KiB.
        EXPECT_GT(iRefused, 0);
        EXPECT_EQ(link.ReadAll(strExpected.size()), strExpected);
        ASSERT_TRUE(WaitUntil([&] { return completions.Count() == static_cast<size_t>(400 - iRefused); }));
        for (const CCompletions::SCall& call : completions.Calls())
        {
            EXPECT_EQ(call.m_iLength, BLOCK_SIZE + 8);
            EXPECT_EQ(call.m_iCode, 0);
        }
    }
}

namespace
{
// Records its calls like CCompletions and runs its step once, inside the
// first call.
class CSteppingCompletions : public CCompletions
{
public:
    explicit CSteppingCompletions(std::function<void()> step) : m_Step(std::move(step)) {}
    bool HandleData(const void* pData, int iLength, int iCode) override
    {
        CCompletions::HandleData(pData, iLength, iCode);
        std::function<void()> step;
        step.swap(m_Step);
        if (step)
            step();
        return true;
    }

private:
    std::function<void()> m_Step;
};
} // namespace

// A block sent while another thread is the link's sender (here: from a
// completion handler the sender runs before giving the role up) joins the
// queue behind what the sender has left, and the sender sends it; a close
// meanwhile drops it, once.
TEST(TcpSendQueue, ABlockSentDuringAnotherSendGoesBehindItOrIsDroppedByAClose)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bKept;  // the first block through SendGatheredKept, told once copied
        bool m_bClose; // the handler closes the link after its send
    };
    const SCase aCases[] = {
        {"rest of a kept block at the front, the next behind it", true, false},
        {"the next sent when the first's rest went out", false, false},
        {"the next dropped by a close when the first's rest went out", false, true},
    };
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        SRawPeerLink link;
        ASSERT_TRUE(OpenWritable(link, 4096));
        IInternetConnection* pConnection = link.m_pConnection;
        // Larger than the system takes at once: its rest waits in the queue.
        const std::string strFirst = FramedBlock(1, 200000);
        const std::string strSecond = FramedBlock(2, 3000);
        std::atomic<int> iSecondTaken{-1};
        CCompletions secondCompletions;
        CSteppingCompletions completions([&] {
            iSecondTaken =
                pConnection->Send(strSecond.data(), static_cast<int>(strSecond.size()), &secondCompletions);
            if (test.m_bClose)
                pConnection->Disconnect();
        });
        const SSendPiece aPieces[2] = {{strFirst.data(), 8}, {strFirst.data() + 8, 200000}};
        const int iSize = static_cast<int>(strFirst.size());
        ASSERT_EQ(test.m_bKept ? pConnection->SendGatheredKept(aPieces, 2, strFirst.data(), &completions)
                               : pConnection->Send(strFirst.data(), iSize, &completions),
                  iSize);
        const std::string strExpected = test.m_bClose ? strFirst : strFirst + strSecond;
        EXPECT_EQ(link.ReadAll(strExpected.size()), strExpected);
        if (test.m_bClose)
        {
            // Then the peer's end of the stream, with nothing after the first.
            char c = 0;
            EXPECT_EQ(recv(link.m_iPeer, &c, 1, 0), 0);
        }
        ASSERT_TRUE(WaitUntil([&] { return secondCompletions.Count() == 1; }));
        EXPECT_EQ(iSecondTaken.load(), static_cast<int>(strSecond.size()));
        ASSERT_EQ(completions.Count(), 1u);
        EXPECT_EQ(completions.Calls()[0].m_iLength, iSize);
        EXPECT_EQ(completions.Calls()[0].m_iCode, 0);
        const CCompletions::SCall second = secondCompletions.Calls()[0];
        EXPECT_EQ(second.m_pData, strSecond.data());
        EXPECT_EQ(second.m_iLength, test.m_bClose ? 0 : static_cast<int>(strSecond.size()));
        EXPECT_EQ(second.m_iCode, test.m_bClose ? SEND_COMPLETION_DROPPED_AT_CLOSE : 0);
        EXPECT_EQ(pConnection->GetCurrentWriteQueueLength(), 0);
    }
}

// Threads send framed blocks to one link at once, each its own way (one by
// one, gathered in a scope, kept), while the peer reads: the peer reads every
// taken block once, whole, each thread's in its order, and each completes
// once. Closed midway, what the peer reads is exactly the bytes the
// completions report sent, every completed block whole and at most one cut
// short, and no send reaches a socket opened after the close.
TEST(TcpSendQueue, ConcurrentSendersKeepTheByteOrderAndACloseCutsCleanly)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bClose;
    };
    const SCase aCases[] = {{"left open", false}, {"closed midway", true}};
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        SRawPeerLink link;
        ASSERT_TRUE(OpenWritable(link, 16384));
        IInternetConnection* pConnection = link.m_pConnection;
        constexpr int THREADS = 6;
        constexpr int FRAMES = 800;
        // Every frame its own buffer: a completion names its frame.
        std::vector<std::vector<std::string>> frames(THREADS);
        std::map<const void*, std::pair<int, int>> frameOf; // thread, sequence
        for (int t = 0; t < THREADS; ++t)
            for (int i = 0; i < FRAMES; ++i)
            {
                const uint32_t uiLength = 8 + static_cast<uint32_t>((i * 7919 + t * 131) % 5000);
                std::string strFrame("\x01\x2A\x53\xE8", 4);
                strFrame.append(reinterpret_cast<const char*>(&uiLength), 4);
                const uint32_t uiThread = static_cast<uint32_t>(t);
                const uint32_t uiSequence = static_cast<uint32_t>(i);
                strFrame.append(reinterpret_cast<const char*>(&uiThread), 4);
                strFrame.append(reinterpret_cast<const char*>(&uiSequence), 4);
                strFrame.append(uiLength - 8, static_cast<char>('a' + t));
                frames[static_cast<size_t>(t)].push_back(std::move(strFrame));
            }
        for (int t = 0; t < THREADS; ++t)
            for (int i = 0; i < FRAMES; ++i)
                frameOf[frames[static_cast<size_t>(t)][static_cast<size_t>(i)].data()] = {t, i};
        CCompletions completions;
        std::atomic<int> iTaken{0};
        std::atomic<int> iDone{0};
        std::vector<std::vector<bool>> taken(THREADS, std::vector<bool>(FRAMES, false));
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                std::optional<CGatheredSends> gathered;
                for (int i = 0; i < FRAMES; ++i)
                {
                    const std::string& strFrame = frames[static_cast<size_t>(t)][static_cast<size_t>(i)];
                    const int iSize = static_cast<int>(strFrame.size());
                    const SSendPiece aPieces[2] = {{strFrame.data(), 8}, {strFrame.data() + 8, iSize - 8}};
                    int iResult = 0;
                    switch (t % 3)
                    {
                    case 0:
                        iResult = pConnection->Send(strFrame.data(), iSize, &completions);
                        break;
                    case 1:
                        // A scope of a few blocks, sent at its end.
                        if (i % 4 == 0)
                            gathered.emplace();
                        iResult = pConnection->SendGathered(aPieces, 2, strFrame.data(), &completions);
                        if (i % 4 == 3)
                            gathered.reset();
                        break;
                    default:
                        iResult = pConnection->SendGatheredKept(aPieces, 2, strFrame.data(), &completions);
                        break;
                    }
                    if (iResult != 0)
                    {
                        EXPECT_EQ(iResult, iSize);
                        taken[static_cast<size_t>(t)][static_cast<size_t>(i)] = true;
                        ++iTaken;
                    }
                }
                gathered.reset();
                ++iDone;
            });
        // Closed once a good part went out; meanwhile new sockets are made
        // and checked for bytes that were meant for the closed one.
        std::atomic<bool> bClosed{false};
        std::atomic<bool> bStrayBytes{false};
        std::thread closer;
        std::thread watcher;
        if (test.m_bClose)
        {
            closer = std::thread([&] {
                while (iTaken.load() < THREADS * FRAMES / 3 && iDone.load() < THREADS)
                    std::this_thread::yield();
                pConnection->Disconnect();
                bClosed = true;
            });
            watcher = std::thread([&] {
                while (iDone.load() < THREADS)
                {
                    int aPair[2];
                    if (socketpair(AF_UNIX, SOCK_STREAM, 0, aPair) != 0)
                        continue;
                    for (int i = 0; i < 50 && iDone.load() < THREADS; ++i)
                        std::this_thread::yield();
                    char c = 0;
                    if (recv(aPair[0], &c, 1, MSG_DONTWAIT) > 0 || recv(aPair[1], &c, 1, MSG_DONTWAIT) > 0)
                        bStrayBytes = true;
                    close(aPair[0]);
                    close(aPair[1]);
                }
            });
        }
        // The peer reads until the senders are done and everything taken is
        // in, or up to the end of the stream.
        std::string strReceived;
        std::vector<char> buffer(65536);
        // Only against a hang: lost bytes never arrive.
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < giveUp)
        {
            const ssize_t iCount = recv(link.m_iPeer, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (iCount > 0)
            {
                strReceived.append(buffer.data(), static_cast<size_t>(iCount));
                continue;
            }
            if (iCount == 0)
                break;
            if (!test.m_bClose && iDone.load() == THREADS &&
                completions.Count() == static_cast<size_t>(iTaken.load()))
            {
                int64_t llExpected = 0;
                for (const CCompletions::SCall& call : completions.Calls())
                    llExpected += call.m_iLength;
                if (static_cast<int64_t>(strReceived.size()) >= llExpected)
                    break;
            }
            std::this_thread::sleep_for(100us);
        }
        for (std::thread& thread : threads)
            thread.join();
        if (closer.joinable())
            closer.join();
        if (watcher.joinable())
            watcher.join();
        EXPECT_FALSE(bStrayBytes.load());
        ASSERT_TRUE(WaitUntil([&] { return completions.Count() == static_cast<size_t>(iTaken.load()); }));

        // Whole frames, each thread's in order, each one a taken frame; only
        // the stream's last frame may be cut short, by the close.
        std::map<std::pair<int, int>, int> present; // bytes on the wire
        int aNext[THREADS] = {};
        size_t uiAt = 0;
        int iFrames = 0;
        while (uiAt < strReceived.size())
        {
            if (const size_t uiRest = strReceived.size() - uiAt; uiRest < 16u)
            {
                // A close may cut the stream's last frame anywhere, in its
                // header too: the frame is then known by its completion, a
                // frame dropped at the close with just these bytes out, or
                // a kept frame (told once copied) that begins with them.
                ASSERT_TRUE(test.m_bClose) << "a cut frame header at " << uiAt;
                bool bKnown = false;
                for (const CCompletions::SCall& call : completions.Calls())
                {
                    if (!frameOf.count(call.m_pData))
                        continue;
                    const std::pair<int, int> frame = frameOf[call.m_pData];
                    const std::string& strFrame = frames[static_cast<size_t>(frame.first)][static_cast<size_t>(frame.second)];
                    if (strReceived.compare(uiAt, uiRest, strFrame, 0, uiRest) != 0)
                        continue;
                    if (call.m_iCode != 0 && static_cast<size_t>(call.m_iLength) == uiRest)
                    {
                        present[frame] = static_cast<int>(uiRest);
                        bKnown = true;
                        break;
                    }
                    bKnown = bKnown || (frame.first % 3 == 2 && call.m_iCode == 0);
                }
                ASSERT_TRUE(bKnown) << "a cut frame header at " << uiAt << " that no completion tells";
                break;
            }
            ASSERT_EQ(strReceived.compare(uiAt, 4, "\x01\x2A\x53\xE8", 4), 0) << "at " << uiAt;
            uint32_t uiLength = 0, uiThread = 0, uiSequence = 0;
            memcpy(&uiLength, strReceived.data() + uiAt + 4, 4);
            memcpy(&uiThread, strReceived.data() + uiAt + 8, 4);
            memcpy(&uiSequence, strReceived.data() + uiAt + 12, 4);
            ASSERT_LT(uiThread, static_cast<uint32_t>(THREADS));
            ASSERT_LT(uiSequence, static_cast<uint32_t>(FRAMES));
            ASSERT_GE(static_cast<int>(uiSequence), aNext[uiThread]);
            aNext[uiThread] = static_cast<int>(uiSequence) + 1;
            const std::string& strFrame = frames[uiThread][uiSequence];
            ASSERT_TRUE(taken[uiThread][uiSequence]);
            const size_t uiPresent = std::min(strFrame.size(), strReceived.size() - uiAt);
            ASSERT_EQ(strReceived.compare(uiAt, uiPresent, strFrame, 0, uiPresent), 0) << "at " << uiAt;
            present[{static_cast<int>(uiThread), static_cast<int>(uiSequence)}] = static_cast<int>(uiPresent);
            uiAt += uiPresent;
            if (uiPresent == strFrame.size())
                ++iFrames;
        }
        if (!test.m_bClose)
            EXPECT_EQ(iFrames, iTaken.load());
        else
            EXPECT_TRUE(bClosed.load());

        // Each taken frame completes once, a refused one never, with the
        // bytes on the wire; a kept frame is told once copied, so a close
        // may still cut or drop its copy.
        std::map<const void*, CCompletions::SCall> completionOf;
        for (const CCompletions::SCall& call : completions.Calls())
        {
            ASSERT_TRUE(frameOf.count(call.m_pData));
            ASSERT_TRUE(completionOf.emplace(call.m_pData, call).second) << "completed twice";
            const std::pair<int, int> frame = frameOf[call.m_pData];
            ASSERT_TRUE(taken[static_cast<size_t>(frame.first)][static_cast<size_t>(frame.second)]);
            const int iSize =
                static_cast<int>(frames[static_cast<size_t>(frame.first)][static_cast<size_t>(frame.second)].size());
            const int iPresent = present.count(frame) ? present[frame] : 0;
            if (call.m_iCode == 0)
                EXPECT_EQ(call.m_iLength, iSize);
            else
            {
                EXPECT_TRUE(test.m_bClose);
                EXPECT_EQ(call.m_iCode, SEND_COMPLETION_DROPPED_AT_CLOSE);
                EXPECT_LT(call.m_iLength, iSize);
            }
            if (frame.first % 3 == 2 && call.m_iCode == 0)
                EXPECT_LE(iPresent, call.m_iLength);
            else
                EXPECT_EQ(iPresent, call.m_iLength);
        }
    }
}
