/*
 * Runs the datagram listener, the senders and the traffic counters over real loopback sockets and
 * checks what comes out. A test parser takes what the listener receives, and a plain peer socket
 * plays the other end. Received datagrams pass from the loop's threads into the parser, which
 * keeps them under a mutex, so the tests poll with WaitUntil instead of reading once. Where order
 * or the serving thread matters, a test stops those threads and waits on the loop itself. Parser
 * settings are made before the listener exists, because its threads read them from then on.
 */
#include "net/DatagramSender.h"
#include "net/DatagramsListener.h"
#include "net/TrafficCounters.h"
#include "net/tests/NetTestSupport.h"

#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

using namespace nettest;

namespace
{
// A pool packet the parser lends; Return counts.
class CTestPacket final : public IReturnablePacket
{
public:
    void Return() override { ++m_iReturns; }
    std::atomic<int> m_iReturns{0};
    unsigned char m_abBuffer[DATAGRAM_BUFFER_SIZE];
};

// Records each datagram and can lend the listener packets to receive into. The parser owns the
// lent packets until it is destroyed, so their return counts can still be read after Return.
class CTestParser : public IPacketParser
{
public:
    void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szSender, int iSenderPort,
                       const void* pData, int iLength, IReturnablePacket* pPacket) override
    {
        // Runs before the mutex is taken, so a hook that sleeps or blocks here doesn't stop the
        // test from calling Datagrams or Returns meanwhile.
        if (m_pfnDuring)
            m_pfnDuring();
        std::lock_guard lock(m_Mutex);
        // Copies the bytes before the packet goes back. Both steps happen under one lock, so
        // whoever sees the datagram in Datagrams also finds its packet counted in Returns.
        m_Datagrams.push_back({szSender, iSenderPort, std::string(static_cast<const char*>(pData), iLength)});
        if (pPacket)
            pPacket->Return();
    }
    IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override
    {
        // Without lending there is no packet, and ProcessPacket then gets a null pPacket, which it
        // checks for.
        if (!m_bLend)
            return nullptr;
        // The size is both input and output: the listener states what it needs, and the parser
        // answers with what it lends.
        EXPECT_EQ(*piSize, DATAGRAM_BUFFER_SIZE);
        CTestPacket* pPacket = new CTestPacket();
        {
            std::lock_guard lock(m_Mutex);
            m_Packets.emplace_back(pPacket);
        }
        *ppBuffer = pPacket->m_abBuffer;
        *piSize = DATAGRAM_BUFFER_SIZE;
        return pPacket;
    }

    struct SDatagram
    {
        std::string m_strSender;
        int m_iSenderPort;
        std::string m_strData;
    };
    std::vector<SDatagram> Datagrams()
    {
        std::lock_guard lock(m_Mutex);
        return m_Datagrams;
    }
    int Returns()
    {
        std::lock_guard lock(m_Mutex);
        int iCount = 0;
        // Adds up the returns of all packets, so equality with Lent is the sign that nothing is
        // still out.
        for (auto& pPacket : m_Packets)
            iCount += pPacket->m_iReturns.load();
        return iCount;
    }
    int Lent()
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(m_Packets.size());
    }

    std::atomic<bool> m_bLend{false};
    // Not guarded by the mutex, unlike the lists below: set it before a listener can call the
    // parser.
    std::function<void()> m_pfnDuring;

private:
    std::mutex m_Mutex;
    std::vector<SDatagram> m_Datagrams;
    std::vector<std::unique_ptr<CTestPacket>> m_Packets;
};

// Keeps the last completion of a Send. The fields are plain ints and the tests read them right
// after Send, so they count on the handler having run by the time Send returns.
class CCodeRecorder : public IDataTransportHandler
{
public:
    bool HandleData(const void*, int iLength, int iCode) override
    {
        m_iLength = iLength;
        m_iCode = iCode;
        ++m_iCalls;
        return true;
    }
    int m_iLength = 0;
    // Starts at a value other than 0, so a code of 0 shows that the handler was really called.
    int m_iCode = 12345;
    int m_iCalls = 0;
};

// A plain socket of the test, the peer of the listener.
class CPeer
{
public:
    CPeer()
    {
        m_Socket = CreateUdpSocket(false);
        // Port 0 lets the system pick a free port, which is then read back into m_iPort for
        // comparison with the sender port the listener reports.
        BindSocket(m_Socket, htonl(INADDR_LOOPBACK), 0);
        GetSocketLocalAddress(m_Socket, nullptr, &m_iPort);
    }
    ~CPeer() { CloseSocketHandle(m_Socket); }
    int SendTo(int iPort, const std::string& strData)
    {
        return SendDatagram(m_Socket, strData.data(), static_cast<int>(strData.size()), htonl(INADDR_LOOPBACK), iPort);
    }
    std::string Receive(int* piFromPort = nullptr)
    {
        SPollEntry entry{m_Socket, POLL_READ_EVENTS, 0};
        // Gives up after 3000 ms. The marker text keeps a timeout apart from an empty datagram,
        // which comes back as an empty string.
        if (PollSockets(&entry, 1, 3000) != 1)
            return "<nothing>";
        char abBuffer[2048];
        int iLength = ReceiveDatagram(m_Socket, abBuffer, sizeof(abBuffer), nullptr, piFromPort);
        return std::string(abBuffer, static_cast<size_t>(iLength > 0 ? iLength : 0));
    }
    int m_iPort = 0;

private:
    SOCKET m_Socket;
};

class UdpTest : public testing::Test
{
protected:
    UdpTest() : m_pProvider(CSocketConnectionsProvider::GetInstance()) {}
    ~UdpTest() override
    {
        if (m_pListener)
        {
            // The listener is shut down before the loop stops, and both happen in this body, while
            // m_Parser still exists. Members are destroyed in reverse order, so m_Parser would
            // otherwise go before m_Loop.
            m_pListener->Disconnect();
            m_pListener->Release();
        }
        m_Loop.Stop();
    }
    // Opens the listener on a port chosen by the system and returns that port. The reference taken
    // here is given back in the destructor; a test that calls this twice would lose the first one.
    int Listen()
    {
        int iPort = 0;
        m_pListener = m_pProvider->CreateDatagramsListener(u"", "127.0.0.1", &iPort, false, &m_Parser);
        EXPECT_NE(m_pListener, nullptr);
        if (m_pListener)
            m_pListener->AddRef();
        return iPort;
    }

    CCapturingLogger m_Logger;
    CSocketConnectionsProvider* m_pProvider;
    CLoopThreads m_Loop{3};
    CTestParser m_Parser;
    IPacketsReceiver* m_pListener = nullptr;
};
} // namespace

TEST_F(UdpTest, PortZeroListensAndHandsDatagramsToTheParser)
{
    const int iPort = Listen();
    ASSERT_GT(iPort, 0);
    EXPECT_EQ(m_pListener->GetPort(), iPort);
    EXPECT_STREQ(m_pListener->GetLocalAddress(), "127.0.0.1");
    CPeer peer;
    ASSERT_EQ(peer.SendTo(iPort, "ping"), 4);
    ASSERT_TRUE(WaitUntil([&] { return m_Parser.Datagrams().size() == 1; }));
    EXPECT_EQ(m_Parser.Datagrams()[0].m_strSender, "127.0.0.1");
    EXPECT_EQ(m_Parser.Datagrams()[0].m_iSenderPort, peer.m_iPort);
    EXPECT_EQ(m_Parser.Datagrams()[0].m_strData, "ping");
}

TEST_F(UdpTest, TheSixteenKilobyteBoundary)
{
    m_Parser.m_bLend = true;
    const int iPort = Listen();
    CPeer peer;
    // Exactly the buffer: processed whole, with the warning.
    ASSERT_EQ(peer.SendTo(iPort, std::string(16384, 'a')), 16384);
    ASSERT_TRUE(WaitUntil([&] { return m_Parser.Datagrams().size() == 1; }));
    EXPECT_EQ(m_Parser.Datagrams()[0].m_strData.size(), 16384u);
    // Read without waiting, so the warning has to be logged before the parser gets the datagram.
    EXPECT_EQ(m_Logger.Count("Input datagrams buffer size may be too small!"), 1);
    // One byte more does not fit: dropped, logged, its packet returned.
    ASSERT_EQ(peer.SendTo(iPort, std::string(16385, 'b')), 16385);
    ASSERT_TRUE(WaitUntil([&] { return m_Logger.Count("receive error") == 1; }));
    // An empty datagram never reaches the parser.
    ASSERT_EQ(peer.SendTo(iPort, ""), 0);
    ASSERT_EQ(peer.SendTo(iPort, "after"), 5);
    ASSERT_TRUE(WaitUntil([&] { return m_Parser.Datagrams().size() == 2; }));
    EXPECT_EQ(m_Parser.Datagrams()[1].m_strData, "after");
    // Every lent packet came back exactly once, also those the listener
    // asked for in one go and nothing came into.
    EXPECT_TRUE(WaitUntil([&] { return m_Parser.Returns() == m_Parser.Lent(); }));
    // Four datagrams were sent: the full one, the one that is too long, the empty one and the
    // last. Each needs a packet to be received into, even if it never gets to the parser.
    EXPECT_GE(m_Parser.Lent(), 4);
}

// Processing costs at least 200 x 2 = 400 ms in sum, while the sending pauses add up to only 10 x
// 5 = 50 ms, so datagrams pile up and several slots can be in use at once. Order isn't checked,
// since more than one thread may process.
TEST_F(UdpTest, SlotsBoundWhatIsInProcessingAndNothingIsLost)
{
    m_Parser.m_bLend = true;
    m_Parser.m_pfnDuring = [] { std::this_thread::sleep_for(2ms); };
    const int iPort = Listen();
    CPeer peer;
    for (int i = 0; i < 200; ++i)
    {
        peer.SendTo(iPort, "d" + std::to_string(i));
        // The short pauses keep the burst from overrunning the socket's receive buffer, where UDP
        // would drop datagrams and the count of 200 would never be reached.
        if (i % 20 == 0)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Parser.Datagrams().size() == 200; }));
    auto* pListener = dynamic_cast<CDatagramsListener*>(m_pListener);
    ASSERT_NE(pListener, nullptr);
    EXPECT_LE(pListener->GetMostSlotsInUse(), DATAGRAM_RECEIVE_SLOTS);
    EXPECT_GE(pListener->GetMostSlotsInUse(), 1);
    EXPECT_TRUE(WaitUntil([&] { return m_Parser.Returns() == m_Parser.Lent(); }));
    EXPECT_GE(m_Parser.Lent(), 200);
}

// Datagrams that wait together are taken several at a time into lent
// buffers; each reaches the parser once, in order, with its sender.
TEST_F(UdpTest, DatagramsWaitingTogetherAreAllProcessedInOrder)
{
    m_Parser.m_bLend = true;
    const int iPort = Listen();
    // One thread waits, so that the order of processing is the order of arrival.
    m_Loop.Stop();
    // Set after Stop, so that the Wait calls below, made on the test's own thread, serve the
    // listener's socket.
    CSocketConnectionsProvider::GetInstance()->SetSocketTrafficListener(&m_Loop.Loop());
    CPeer peer;
    constexpr int COUNT = 12;
    // All twelve are queued before the first Wait. "n0" to "n9" are 2 bytes long, "n10" and "n11"
    // are 3.
    for (int i = 0; i < COUNT; ++i)
        ASSERT_EQ(peer.SendTo(iPort, "n" + std::to_string(i)), i < 10 ? 2 : 3);
    int iWaits = 0;
    ASSERT_TRUE(WaitUntil([&] {
        // Counts only waits that dispatched something; if each took a single datagram, twelve
        // would be needed.
        if (m_Loop.Loop().Wait(20) == SOCKET_WAIT_DISPATCHED)
            ++iWaits;
        return m_Parser.Datagrams().size() == COUNT;
    }));
    EXPECT_LT(iWaits, COUNT); // several at a time
    const auto datagrams = m_Parser.Datagrams();
    for (int i = 0; i < COUNT; ++i)
    {
        EXPECT_EQ(datagrams[i].m_strData, "n" + std::to_string(i));
        EXPECT_EQ(datagrams[i].m_strSender, "127.0.0.1");
        EXPECT_EQ(datagrams[i].m_iSenderPort, peer.m_iPort);
    }
    EXPECT_EQ(m_Parser.Returns(), m_Parser.Lent());
    auto* pListener = dynamic_cast<CDatagramsListener*>(m_pListener);
    ASSERT_NE(pListener, nullptr);
    EXPECT_LE(pListener->GetMostSlotsInUse(), DATAGRAM_RECEIVE_SLOTS);
}

// Detaching has to wait for a parser call that is already running, because the owner may destroy
// the parser as soon as DetachParser returns. The hook holds such a call open until bGo is set.
TEST_F(UdpTest, DetachedParserIsNoLongerCalledAndItsCallUnderWayEndsFirst)
{
    // Its own buffer (one datagram a call) and lent buffers (slots).
    for (const bool bLend : {false, true})
    {
        CTestParser parser;
        parser.m_bLend = bLend;
        std::atomic<bool> bEntered{false};
        std::atomic<bool> bGo{false};
        parser.m_pfnDuring = [&] {
            bEntered = true;
            while (!bGo)
                std::this_thread::sleep_for(1ms);
        };
        int iPort = 0;
        IPacketsReceiver* pReceiver = m_pProvider->CreateDatagramsListener(u"", "127.0.0.1", &iPort, false, &parser);
        ASSERT_NE(pReceiver, nullptr);
        pReceiver->AddRef();
        auto* pListener = dynamic_cast<CDatagramsListener*>(pReceiver);
        ASSERT_NE(pListener, nullptr);
        CPeer peer;
        ASSERT_EQ(peer.SendTo(iPort, "first"), 5);
        ASSERT_TRUE(WaitUntil([&] { return bEntered.load(); }));
        std::atomic<bool> bDetached{false};
        // Runs on its own thread because it is expected to block: called from the test's thread,
        // it would never get to the line that sets bGo.
        std::thread detacher([&] {
            pListener->DetachParser();
            bDetached = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(bDetached.load()) << bLend; // the parser may not be freed yet
        bGo = true;
        EXPECT_TRUE(WaitUntil([&] { return bDetached.load(); })) << bLend;
        detacher.join();
        // Still listening, but nothing reaches the parser any more.
        ASSERT_EQ(peer.SendTo(iPort, "second"), 6);
        std::this_thread::sleep_for(100ms);
        // Only "first" is there. The pause before gives "second" time to arrive wrongly, as there
        // is no event to wait for when nothing should happen.
        EXPECT_EQ(parser.Datagrams().size(), 1u) << bLend;
        EXPECT_EQ(parser.Returns(), parser.Lent()) << bLend;
        pReceiver->Disconnect();
        pReceiver->Release();
    }
}

TEST_F(UdpTest, AfterAnErrorEventTheListenerListensAgainOnItsPort)
{
    const int iPort = Listen();
    auto* pListener = dynamic_cast<CDatagramsListener*>(m_pListener);
    ASSERT_NE(pListener, nullptr);
    // The error event comes on the thread whose wait had the socket, so no
    // other thread polls it then: this test waits on the loop itself.
    m_Loop.Stop();
    CSocketConnectionsProvider::GetInstance()->SetSocketTrafficListener(&m_Loop.Loop());
    // Called directly in place of a real socket error. The listener is expected to reopen on the
    // same port, so peers can go on sending to the address they know.
    pListener->HandleError();
    EXPECT_EQ(m_Logger.Count("Datagrams socket error at 127.0.0.1:" + std::to_string(iPort)), 1);
    EXPECT_EQ(m_Logger.Count("Socket restart listening 127.0.0.1:" + std::to_string(iPort) + " result: Success"), 1);
    EXPECT_EQ(m_pListener->GetPort(), iPort);
    CPeer peer;
    peer.SendTo(iPort, "again");
    ASSERT_TRUE(WaitUntil([&] {
        m_Loop.Loop().Wait(20);
        return m_Parser.Datagrams().size() == 1;
    }));
    EXPECT_EQ(m_Parser.Datagrams()[0].m_strData, "again");
}

// The sender uses the listener's socket, so the peer sees the listener's port as the source. With
// a reference of its own, the sender keeps working after the listener disconnects, until it is
// disconnected too.
TEST_F(UdpTest, SenderOfAListenerAnswersFromItsPortAndOutlivesItsDisconnect)
{
    const int iPort = Listen();
    IPacketsSender* pSender = m_pListener->CreateSender();
    ASSERT_NE(pSender, nullptr);
    pSender->AddRef();
    EXPECT_EQ(pSender->GetLocalPort(), iPort);
    CPeer peer;
    CCodeRecorder codes;
    EXPECT_TRUE(pSender->SetDestination("127.0.0.1", false, false, peer.m_iPort));
    EXPECT_TRUE(pSender->IsReady());
    EXPECT_EQ(pSender->Send("answer", 6, &codes), 6);
    EXPECT_EQ(codes.m_iCode, 0);
    int iFrom = 0;
    EXPECT_EQ(peer.Receive(&iFrom), "answer");
    EXPECT_EQ(iFrom, iPort);
    // The listener closes; the sender still holds the socket.
    m_pListener->Disconnect();
    EXPECT_EQ(m_pListener->GetPort(), -1);
    // The completion handler is optional; here the return value alone tells the result.
    EXPECT_EQ(pSender->Send("late", 4, nullptr), 4);
    EXPECT_EQ(peer.Receive(&iFrom), "late");
    EXPECT_EQ(iFrom, iPort);
    pSender->Disconnect();
    EXPECT_FALSE(pSender->IsReady());
    pSender->Release();
}

// Senders of one listener share its socket: each sets the broadcast
// permission it needs, and the socket follows the last one set, also when
// the setting is asked for again and again unchanged.
TEST_F(UdpTest, SendersOfAListenerSetTheSharedBroadcastPermission)
{
    Listen();
    const SOCKET socket = static_cast<CDatagramsListener*>(m_pListener)->GetSocket();
    auto broadcast = [socket] {
        // Stays -1 if the option can't be read, which matches neither expected value.
        int iValue = -1;
        socklen_t length = sizeof(iValue);
        getsockopt(socket, SOL_SOCKET, SO_BROADCAST, &iValue, &length);
        return iValue;
    };
    EXPECT_EQ(broadcast(), 0);
    // Covers both changes and both repeats: off to on, on to on, on to off, off to off. Each step
    // uses a new sender, so what is compared is the socket's state and not that of one sender.
    const bool abSteps[] = {false, true, true, false, false, true};
    for (bool bBroadcast : abSteps)
    {
        IPacketsSender* pSender = m_pListener->CreateSender();
        ASSERT_NE(pSender, nullptr);
        pSender->AddRef();
        EXPECT_TRUE(pSender->SetDestination("127.0.0.1", false, bBroadcast, 9));
        EXPECT_EQ(broadcast(), bBroadcast ? 1 : 0);
        pSender->Release();
    }
}

TEST_F(UdpTest, OwnSenderCompletionCodes)
{
    IPacketsSender* pSender = m_pProvider->CreateDatagramSender();
    ASSERT_NE(pSender, nullptr);
    pSender->AddRef();
    EXPECT_GT(pSender->GetLocalPort(), 0);
    CCodeRecorder codes;
    // No destination yet: nothing sent, code -797.
    EXPECT_EQ(pSender->Send("x", 1, &codes), 0);
    EXPECT_EQ(codes.m_iCode, SEND_COMPLETION_NO_DESTINATION);
    EXPECT_EQ(codes.m_iCalls, 1);
    EXPECT_FALSE(pSender->IsReady());
    // A host name is refused as destination, while the numeric address below is accepted.
    EXPECT_FALSE(pSender->SetDestination("peer.lan", false, false, 9));
    CPeer peer;
    EXPECT_TRUE(pSender->SetDestination("127.0.0.1", false, false, peer.m_iPort));
    EXPECT_STREQ(pSender->GetDestinationAddress(), "127.0.0.1");
    // An empty datagram to a known destination completes with 0.
    EXPECT_EQ(pSender->Send("", 0, &codes), 0);
    EXPECT_EQ(codes.m_iCode, 0);
    EXPECT_EQ(peer.Receive(), "");
    EXPECT_EQ(pSender->Send("abc", 3, &codes), 3);
    EXPECT_EQ(codes.m_iLength, 3);
    EXPECT_EQ(peer.Receive(), "abc");
    pSender->Release();
}

// A snapshot moves the current counts to the last ones and leaves the totals: 100 + 100 gives 200
// bytes in 2 packets. Accumulate then adds field by field, so the other's total becomes 5 + 200 =
// 205, its current bytes stay 5 + 0 and its last bytes become 0 + 200.
TEST(TrafficCounters, AddSnapshotAccumulate)
{
    STrafficCounters counters;
    EXPECT_EQ(counters.Add(100), 100);
    counters.Add(100);
    counters.TakeSnapshot();
    EXPECT_EQ(counters.m_iLastBytes, 200);
    EXPECT_EQ(counters.m_iLastPackets, 2);
    EXPECT_EQ(counters.m_iCurrentBytes, 0);
    EXPECT_EQ(counters.m_iCurrentPackets, 0);
    EXPECT_EQ(counters.m_llTotalBytes, 200);
    EXPECT_EQ(counters.m_llTotalPackets, 2);
    STrafficCounters other;
    other.Add(5);
    other.Accumulate(counters);
    EXPECT_EQ(other.m_llTotalBytes, 205);
    EXPECT_EQ(other.m_iCurrentBytes, 5);
    EXPECT_EQ(other.m_iLastBytes, 200);
    other.Clear();
    EXPECT_EQ(other.m_llTotalBytes, 0);
    EXPECT_EQ(other.m_iLastPackets, 0);
}
