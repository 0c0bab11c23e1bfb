/*
 * Checks that a secure connection carries plain data through a packet session layered over another
 * connection, and that it recovers from failure only through a disconnect, reconnect or connect.
 * The first tests join two ends in memory: a send leaves packets in the inner connection, an
 * exchange helper carries them across, and asking for the read state makes the receiving end
 * process them. The last test runs both ends over loopback TCP through a relay that cuts the
 * stream at random, with reads on polling threads and sends on separate ones. In both set-ups the
 * first send starts the session's set-up, and its data is delivered once that is done.
 */
#include "security/SecureInternetConnection.h"

#include "foundation/RefCounted.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "net/tests/NetTestSupport.h"
#include "security/tests/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace
{
using Bytes = std::vector<uint8_t>;

// An inner connection in memory: bytes pushed by the test are received,
// packets sent are kept.
class CMemoryConnection : public IInternetConnection
{
public:
    // The counts are constants because the object is a plain member of its test end: a release
    // must not delete it.
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    void Push(const Bytes& bytes) { m_Incoming.insert(m_Incoming.end(), bytes.begin(), bytes.end()); }

    void Disconnect() override { ++m_iDisconnects; }
    int GetCurrentWriteQueueLength() override { return 0; }
    // Each accepted call becomes one entry in m_Sent, so tests can count packets and replay them
    // singly. The completion runs before the call returns, while pData is still valid.
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override
    {
        // A full queue refuses the whole block and never completes it.
        if (m_bRefuseSends)
            return 0;
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        m_Sent.emplace_back(p, p + iSize);
        if (pCompletion)
            pCompletion->HandleData(pData, iSize, 0);
        return iSize;
    }
    // Hands over at most what is queued and returns 0 when nothing is, so an empty queue looks
    // like a quiet connection and not a closed one.
    int Receive(void* pBuffer, int iSize) override
    {
        const int iCount = std::min(iSize, (int)m_Incoming.size());
        std::copy(m_Incoming.begin(), m_Incoming.begin() + iCount, static_cast<uint8_t*>(pBuffer));
        m_Incoming.erase(m_Incoming.begin(), m_Incoming.begin() + iCount);
        return iCount;
    }
    int GetConnectionStatus() override { return CONNECTION_STATUS_CONNECTED; }
    int Reconnect() override
    {
        ++m_iReconnects;
        return RECONNECT_STARTED;
    }
    int GetReadQueueState() override { return m_Incoming.empty() ? READ_QUEUE_OPEN : READ_QUEUE_INPUT_SIGNALLED; }
    int GetAvailableReadQueueLength() override { return (int)m_Incoming.size(); }
    // The fixed answers here differ from one another (5000, 6000, 7, 4321), so a value forwarded
    // from the wrong getter shows up in the pass-through test. Send does not apply these limits.
    int GetAvailableWriteQueueLength() override { return 5000; }
    int GetMaxWriteQueueLength() override { return 6000; }
    int64_t GetOutputQueueDelayTime() override { return 7; }
    const char* GetLocalAddress() override { return "127.0.0.9"; }
    int GetLocalPort() override { return 4321; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override
    {
        ++m_iConnects;
        return true;
    }
    bool IsInactiveLongerThan(int64_t) override { return false; }

    std::deque<uint8_t> m_Incoming;
    std::vector<Bytes> m_Sent;
    bool m_bRefuseSends = false;
    int m_iDisconnects = 0;
    int m_iReconnects = 0;
    int m_iConnects = 0;
};

// A secure connection over a memory connection, with the reader the
// connection context would hand over.
struct SMemoryEnd
{
    CMemoryConnection m_Inner;
    // The reader holds 0x20000 (131072) bytes, the limit that the oversized packet tests go just
    // beyond.
    CBufferedStreamReader m_Reader{&m_Inner, 0x20000};
    CSecureInternetConnection* m_pSecure;

    SMemoryEnd() : m_pSecure(new AutoDeleteThreadObjectImpl<CSecureInternetConnection>())
    {
        m_pSecure->AddRef();
        m_pSecure->SetInnerConnection(&m_Inner, &m_Reader);
    }
    // Runs before the members are destroyed, so the secure connection lets go while the inner
    // connection and reader it was given still exist.
    ~SMemoryEnd() { m_pSecure->Release(); }
};

// Moves what each end sent into the other and lets both read.
void Exchange(SMemoryEnd& a, SMemoryEnd& b)
{
    // One round carries packets one way across, and the reply an end makes while reading leaves in
    // the next round. Ten rounds therefore leave room for the whole set-up plus the data that was
    // kept for it.
    for (int iRound = 0; iRound < 10; ++iRound)
    {
        for (const Bytes& packet : a.m_Inner.m_Sent)
            b.m_Inner.Push(packet);
        // Cleared after delivery, or the next round would push the same packets again.
        a.m_Inner.m_Sent.clear();
        for (const Bytes& packet : b.m_Inner.m_Sent)
            a.m_Inner.Push(packet);
        b.m_Inner.m_Sent.clear();
        // Called for its effect: asking for the state makes the end fetch and process a waiting
        // packet, and any answer lands in its m_Sent.
        a.m_pSecure->GetReadQueueState();
        b.m_pSecure->GetReadQueueState();
    }
}

// Builds the 8 bytes that start a packet, with the total length in bytes 3 to 6, high byte first:
// 0x20001 becomes 00 02 00 01. Nothing follows the header, so a test that pushes it shows how the
// length alone is judged.
Bytes Header(uint32_t uiTotal)
{
    return {0xCE, 0xED, 1, (uint8_t)(uiTotal >> 24), (uint8_t)(uiTotal >> 16), (uint8_t)(uiTotal >> 8), (uint8_t)uiTotal,
            0};
}
}

// Follows one message from a send before the set-up to its arrival, and checks that the write room
// closes and opens again around it.
TEST(SecureInternetConnection, PassThroughAndSetUpGate)
{
    SMemoryEnd a, b;
    EXPECT_EQ(a.m_pSecure->GetMaxWriteQueueLength(), 6000);
    EXPECT_EQ(a.m_pSecure->GetOutputQueueDelayTime(), 7);
    EXPECT_STREQ(a.m_pSecure->GetLocalAddress(), "127.0.0.9");
    EXPECT_EQ(a.m_pSecure->GetLocalPort(), 4321);
    EXPECT_EQ(a.m_pSecure->GetAvailableWriteQueueLength(), 5000);
    // The full length is reported at once, although the data waits in the session for the set-up.
    EXPECT_EQ(a.m_pSecure->Send("abc", 3, nullptr), 3);
    // Data kept until the set-up is done: no room to write meanwhile.
    EXPECT_EQ(a.m_pSecure->GetAvailableWriteQueueLength(), 0);
    Exchange(a, b);
    EXPECT_EQ(a.m_pSecure->GetAvailableWriteQueueLength(), 5000);
    char buffer[16] = {};
    EXPECT_EQ(b.m_pSecure->GetReadQueueState(), READ_QUEUE_INPUT_SIGNALLED);
    EXPECT_EQ(b.m_pSecure->GetAvailableReadQueueLength(), 3);
    EXPECT_EQ(b.m_pSecure->Receive(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(b.m_pSecure->GetReadQueueState(), READ_QUEUE_OPEN);
}

// Shows that received data is released packet by packet: none of it before its packet is complete,
// and no read reaching into the next packet.
TEST(SecureInternetConnection, PiecesAndPartialReads)
{
    SMemoryEnd a, b;
    // This byte gets the set-up out of the way and is then read, so that each later send yields
    // exactly one data packet and nothing is left over.
    a.m_pSecure->Send("x", 1, nullptr);
    Exchange(a, b);
    char buffer[1000];
    ASSERT_EQ(b.m_pSecure->Receive(buffer, sizeof(buffer)), 1);

    std::string first(1000, 'f'), second(10, 's');
    a.m_pSecure->Send(first.data(), 1000, nullptr);
    a.m_pSecure->Send(second.data(), 10, nullptr);
    ASSERT_EQ(a.m_Inner.m_Sent.size(), 2u);
    const Bytes packet = a.m_Inner.m_Sent[0];
    // The first packet arrives in three pieces: nothing until the last.
    b.m_Inner.Push(Bytes(packet.begin(), packet.begin() + 5));
    EXPECT_EQ(b.m_pSecure->Receive(buffer, 300), 0);
    b.m_Inner.Push(Bytes(packet.begin() + 5, packet.begin() + 600));
    EXPECT_EQ(b.m_pSecure->Receive(buffer, 300), 0);
    b.m_Inner.Push(Bytes(packet.begin() + 600, packet.end()));
    b.m_Inner.Push(a.m_Inner.m_Sent[1]);
    // Both packets have now arrived, but the reads split only the first: 300 + 300 + 300 + 100 =
    // 1000.
    EXPECT_EQ(b.m_pSecure->Receive(buffer, 300), 300);
    EXPECT_EQ(b.m_pSecure->Receive(buffer, 300), 300);
    // 1000 - 600 = 400: the 10 bytes of the second packet are not counted while the first is
    // unfinished.
    EXPECT_EQ(b.m_pSecure->GetAvailableReadQueueLength(), 400);
    EXPECT_EQ(b.m_pSecure->Receive(buffer, 300), 300);
    // Asks for 300 and gets the 100 that remain, although more data is waiting behind them.
    EXPECT_EQ(b.m_pSecure->Receive(buffer, 300), 100);
    EXPECT_EQ(std::string(buffer, 100), std::string(100, 'f'));
    // The next packet only now.
    EXPECT_EQ(b.m_pSecure->Receive(buffer, 300), 10);
    EXPECT_EQ(std::string(buffer, 10), second);
}

// Fails a connection in three ways and clears each failure by a different call: Disconnect,
// Reconnect and Connect.
TEST(SecureInternetConnection, FailedUntilReset)
{
    SMemoryEnd end;
    // One byte more than the reader can hold, so such a packet could never be complete; the header
    // is enough to fail the connection.
    end.m_Inner.Push(Header(0x20001));
    char buffer[16];
    // The read that finds the failure returns 0 and not an error, so callers have to learn of it
    // from IsFailed or the closed read state. Send does return -1.
    EXPECT_EQ(end.m_pSecure->Receive(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(end.m_pSecure->IsFailed());
    EXPECT_EQ(end.m_pSecure->Send("abc", 3, nullptr), -1);
    EXPECT_EQ(end.m_pSecure->GetReadQueueState(), READ_QUEUE_CLOSED);
    EXPECT_EQ(end.m_pSecure->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(end.m_pSecure->GetAvailableWriteQueueLength(), 0);
    end.m_pSecure->Disconnect();
    EXPECT_EQ(end.m_Inner.m_iDisconnects, 1);
    EXPECT_FALSE(end.m_pSecure->IsFailed());
    // Accepted again because the data is simply kept for a new set-up.
    EXPECT_EQ(end.m_pSecure->Send("abc", 3, nullptr), 3);

    // Too short to be a packet: the stream's boundaries are lost.
    SMemoryEnd other;
    // The smallest packet seen here, the connection request, has 17 bytes, so a total of 16 is one
    // too few.
    other.m_Inner.Push(Header(16));
    EXPECT_EQ(other.m_pSecure->GetReadQueueState(), READ_QUEUE_CLOSED);
    EXPECT_TRUE(other.m_pSecure->IsFailed());
    EXPECT_EQ(other.m_pSecure->Reconnect(), RECONNECT_STARTED);
    EXPECT_FALSE(other.m_pSecure->IsFailed());

    // A session error (data too long for one packet) fails it too.
    SMemoryEnd big;
    // A packet adds 17 bytes to its data: 131056 + 17 = 131073, one more than 0x20000. The send
    // fails although the set-up has not even begun.
    std::string data(131056, 'b');
    EXPECT_EQ(big.m_pSecure->Send(data.data(), (int)data.size(), nullptr), -1);
    EXPECT_TRUE(big.m_pSecure->IsFailed());
    EXPECT_TRUE(big.m_pSecure->Connect("127.0.0.1", false, 1, nullptr));
    EXPECT_EQ(big.m_Inner.m_iConnects, 1);
    EXPECT_FALSE(big.m_pSecure->IsFailed());
}

// A connect must discard the finished session, since a new connection begins with a peer that
// knows nothing of the old one.
TEST(SecureInternetConnection, ConnectStartsTheSetUpAgain)
{
    SMemoryEnd a, b;
    a.m_pSecure->Send("one", 3, nullptr);
    Exchange(a, b);
    // Makes sure that the set-up really finished, or the request seen below would prove nothing
    // about Connect.
    ASSERT_EQ(a.m_pSecure->GetSession()->GetState(), SECURE_PACKET_DATA);
    a.m_pSecure->Connect("127.0.0.1", false, 1, nullptr);
    a.m_pSecure->Send("two", 3, nullptr);
    ASSERT_FALSE(a.m_Inner.m_Sent.empty());
    // Refers to an element of m_Sent, so it is to be checked before another accepted send can move
    // the vector's contents.
    const Bytes& request = a.m_Inner.m_Sent.back();
    // "two" sent as data would make 3 + 17 = 20 bytes. The 17 bytes and the type at index 15 show
    // a bare request instead, with the data held back.
    EXPECT_EQ(request.size(), 17u);
    EXPECT_EQ(request[15], SECURE_PACKET_CONNECTION_REQUEST);
    // A send the inner connection refuses is a failed send, and the
    // connection cannot go on.
    a.m_Inner.m_bRefuseSends = true;
    // After the reset the next send has to write a packet at once and so runs into the refusal.
    a.m_pSecure->GetSession()->Reset();
    EXPECT_EQ(a.m_pSecure->Send("four", 4, nullptr), -1);
    EXPECT_TRUE(a.m_pSecure->IsFailed());
}

// Checks which texts reach a logger, at which level and with which parameters, first without a
// level set and then at the status level.
TEST(SecureInternetConnection, SessionTextsAndCodingRecordsReachTheLogger)
{
    // Declared before the ends that are given their addresses, so they are destroyed after them.
    tlstest::CCapturingXMLLogger debugLogA, debugLogB, statusLog;
    statusLog.SetLevel(LOG_LEVEL_STATUS);
    SMemoryEnd a, b;
    // Set before the first send, because that send already logs the connection request.
    a.m_pSecure->SetLogger(&debugLogA);
    b.m_pSecure->SetLogger(&debugLogB);
    a.m_pSecure->Send("abc", 3, nullptr);
    Exchange(a, b);
    EXPECT_EQ(debugLogA.Count("Secure session connection request was sent"), 1);
    EXPECT_EQ(debugLogA.Find("Secure session connection request was sent").m_iLevel, LOG_LEVEL_STATUS);
    EXPECT_EQ(debugLogB.Count("Secure session connection request was recieved"), 1);
    EXPECT_EQ(debugLogB.Count("Secure session encryption confirmed"), 1);
    const tlstest::SLogEntry encoding = debugLogA.Find("Encoding secure message");
    EXPECT_EQ(encoding.m_iLevel, LOG_LEVEL_UNDEFINED);
    // The first message starts at position 0 on both sides; the decoding record below has to name
    // the same position and length.
    EXPECT_EQ(encoding.m_Parameters, (std::map<std::string, std::string>{{"key-pos", "0"}, {"length", "3"}}));
    const tlstest::SLogEntry decoding = debugLogB.Find("Decoding secure message");
    EXPECT_EQ(decoding.m_Parameters, (std::map<std::string, std::string>{{"key-pos", "0"}, {"decode-len", "3"}}));

    // A logger at the status level gets the set-up's texts and the errors,
    // not the coding records.
    SMemoryEnd c, d;
    c.m_pSecure->SetLogger(&statusLog);
    c.m_pSecure->Send("abc", 3, nullptr);
    Exchange(c, d);
    EXPECT_EQ(statusLog.Count("Secure session connection confirmed"), 1);
    EXPECT_EQ(statusLog.Count("Encoding secure message"), 0);
    // Pushed straight into the inner connection after the set-up, which provokes an error on an
    // end that was working.
    c.m_Inner.Push(Header(0x20001));
    char buffer[16];
    EXPECT_EQ(c.m_pSecure->Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(statusLog.Count("Fetch buffer overflow"), 1);
    EXPECT_EQ(statusLog.Find("Fetch buffer overflow").m_iLevel, LOG_LEVEL_ERROR);
    EXPECT_TRUE(statusLog.Find("Fetch buffer overflow").m_Parameters.empty());
}

// ---- Both ends over a real loopback TCP connection --------------------------------

namespace
{
using namespace nettest;

// Forwards bytes between two sockets in random pieces with short pauses, so
// that packets arrive cut anywhere.
class CChunkingRelay
{
public:
    // Binds to port 0, so the system picks a free port, which getsockname then reads back.
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    CChunkingRelay(int iTargetPort, uint32_t uiSeed) : m_iTargetPort(iTargetPort), m_Rng(uiSeed)
    {
        m_iListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_iListener, (sockaddr*)&address, sizeof(address));
        listen(m_iListener, 1);
        socklen_t uiLength = sizeof(address);
        getsockname(m_iListener, (sockaddr*)&address, &uiLength);
        m_iPort = ntohs(address.sin_port);
        m_Thread = std::thread([this] { Run(); });
    }
    ~CChunkingRelay()
    {
        // Run must have ended before the listener it uses is closed. If no client ever came, the
        // join lasts until Run's 10-second wait for one runs out, as that wait does not look at
        // the flag.
        m_bStop = true;
        m_Thread.join();
        close(m_iListener);
    }
    int Port() const { return m_iPort; }

private:
    void Run()
    {
        pollfd accepting{m_iListener, POLLIN, 0};
        if (poll(&accepting, 1, 10000) <= 0)
            return;
        const int iClient = accept(m_iListener, nullptr, nullptr);
        const int iServer = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((uint16_t)m_iTargetPort);
        if (connect(iServer, (sockaddr*)&address, sizeof(address)) != 0)
        {
            close(iClient);
            close(iServer);
            return;
        }
        // pending[i] holds what was read from sockets[i] and is still to go to sockets[1 - i].
        std::vector<uint8_t> pending[2];
        const int sockets[2] = {iClient, iServer};
        while (!m_bStop)
        {
            pollfd fds[2] = {{iClient, POLLIN, 0}, {iServer, POLLIN, 0}};
            // The 2 ms limit keeps the loop turning when no input comes, so that pending bytes
            // still move and the stop flag is noticed.
            poll(fds, 2, 2);
            for (int i = 0; i < 2; ++i)
            {
                if (fds[i].revents & POLLIN)
                {
                    uint8_t buffer[65536];
                    const ssize_t n = recv(sockets[i], buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n > 0)
                        pending[i].insert(pending[i].end(), buffer, buffer + n);
                    else if (n == 0)
                        m_bStop = true;
                }
                // One random piece per round in each direction.
                if (!pending[i].empty())
                {
                    // Usually 1 to 3000 bytes, but about one time in four only 1 to 9, which is
                    // shorter than any packet and can cut inside the 8-byte header.
                    size_t uiPiece = 1 + m_Rng() % 3000;
                    if (m_Rng() % 4 == 0)
                        uiPiece = 1 + m_Rng() % 9;
                    uiPiece = std::min(uiPiece, pending[i].size());
                    // The socket may take less than the piece, so only the bytes it accepted are
                    // erased. MSG_NOSIGNAL turns a write to a closed peer into an error return
                    // instead of a signal that would end the test program.
                    const ssize_t sent = send(sockets[1 - i], pending[i].data(), uiPiece, MSG_NOSIGNAL);
                    if (sent > 0)
                        pending[i].erase(pending[i].begin(), pending[i].begin() + sent);
                }
            }
            if (m_Rng() % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(iClient);
        close(iServer);
    }

    int m_iListener = -1;
    int m_iPort = 0;
    int m_iTargetPort;
    std::mt19937 m_Rng;
    // Written by the destructor and by Run itself, on different threads.
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

// One end: the TCP connection, the reader the context had, the secure
// connection. It is read where the product reads it: on the polling thread
// that reports the connection readable.
struct STcpEnd
{
    IInternetConnection* m_pTcp = nullptr;
    CBufferedStreamReader* m_pReader = nullptr;
    CSecureInternetConnection* m_pSecure = nullptr;
    // Guards the three pointers and m_strReceived, which polling threads and the test thread both
    // touch. The senders use m_pSecure without it, which works because they start after both ends
    // are attached and are joined before either is detached.
    std::mutex m_ReadMutex;
    std::string m_strReceived;
    // A copy of the received length that the test can poll without taking the mutex.
    std::atomic<size_t> m_uiReceived{0};

    // Everything is built under the mutex, so whoever sees IsAttached return true sees a complete
    // end. The reference taken on the TCP connection is given back in Detach.
    void Attach(IInternetConnection* pTcp)
    {
        std::lock_guard lock(m_ReadMutex);
        m_pTcp = pTcp;
        m_pTcp->AddRef();
        m_pReader = new CBufferedStreamReader(m_pTcp, 0x20000);
        auto* pSecure = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
        pSecure->AddRef();
        pSecure->SetInnerConnection(m_pTcp, m_pReader);
        m_pSecure = pSecure;
    }
    bool IsAttached()
    {
        std::lock_guard lock(m_ReadMutex);
        return m_pSecure != nullptr;
    }
    // Reads whole packets until nothing moves: set-up packets give no bytes
    // but may be followed by more in the reader's buffer.
    void Drain()
    {
        std::lock_guard lock(m_ReadMutex);
        if (!m_pSecure)
            return;
        char buffer[7001];
        for (;;)
        {
            // Taken before the state call, which may consume a set-up packet without offering any
            // data. A changed count is then the only sign of progress and a reason to go round
            // again.
            const int iUnread = m_pReader->GetUnreadCount();
            const int iState = m_pSecure->GetReadQueueState();
            if (iState == READ_QUEUE_INPUT_SIGNALLED)
            {
                // The read size follows the total received so far and runs from 1 to 7000: after
                // 5000 bytes it is 5001, after 7000 it is 1. Packets are thus read in uneven
                // parts, and the buffer is always large enough.
                const int n = m_pSecure->Receive(buffer, 1 + (int)(m_strReceived.size() % 7000));
                if (n > 0)
                    m_strReceived.append(buffer, (size_t)n);
                m_uiReceived = m_strReceived.size();
                continue;
            }
            if (iState == READ_QUEUE_CLOSED || m_pReader->GetUnreadCount() == iUnread)
                break;
        }
    }
    void Detach()
    {
        std::lock_guard lock(m_ReadMutex);
        if (m_pSecure)
        {
            // Takes the end apart from the top down: the secure connection uses the reader and the
            // TCP connection, and the reader uses the TCP connection. The pointers are cleared, so
            // a later Drain returns at once and a second Detach does nothing.
            m_pSecure->Disconnect();
            m_pSecure->Release();
            m_pSecure = nullptr;
        }
        delete m_pReader;
        m_pReader = nullptr;
        if (m_pTcp)
            m_pTcp->Release();
        m_pTcp = nullptr;
    }
};

// The same seed gives the same messages, so the expected text can be computed before anything is
// sent.
std::vector<std::string> RandomMessages(uint32_t uiSeed, int iCount)
{
    std::mt19937 rng(uiSeed);
    std::vector<std::string> messages;
    for (int i = 0; i < iCount; ++i)
    {
        // Whole-packet sizes are covered in memory; here the TCP send queue
        // must find room for each packet in one piece.
        size_t uiLength = 1 + rng() % 5000;
        // With 40 messages this picks numbers 5, 22 and 39, which get 8000 to 15999 bytes; the
        // others have 1 to 5000.
        if (i % 17 == 5)
            uiLength = 8000 + rng() % 8000;
        std::string message(uiLength, '\0');
        for (char& c : message)
            c = (char)rng();
        messages.push_back(message);
    }
    return messages;
}

// Reads do not follow message boundaries, so the test compares the whole stream with all messages
// run together.
std::string Joined(const std::vector<std::string>& messages)
{
    std::string all;
    for (const std::string& message : messages)
        all += message;
    return all;
}
}

TEST(SecureInternetConnection, BothEndsOverLoopbackWithRandomChunking)
{
    CCapturingLogger logger;
    // Two polling threads: each end is read inside its readable events,
    // which the loop gives to one thread at a time per socket.
    CLoopThreads loop(2);
    CRecordingManager manager;
    STcpEnd client, server;
    IInternetConnection* pClientTcp = nullptr;
    std::atomic<IInternetConnection*> pClientWatch{nullptr};
    // Runs on the polling threads. The server's end is built when its connection is reported, and
    // readable events are told apart by comparing with the client's connection; all others go to
    // the server.
    manager.SetHook([&](const SConnectionEvent& event) {
        if (event.m_bServerSide && event.m_Event == ceConnected)
            server.Attach(event.m_pConnection);
        if (event.m_Event != ceReadable)
            return;
        if (event.m_pConnection == pClientWatch.load())
            client.Drain();
        else
            server.Drain();
    });
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();
    int iServerPort = 0;
    IConnectionsListener* pServer = pProvider->CreateConnectionsServer("127.0.0.1", &iServerPort, &manager);
    ASSERT_NE(pServer, nullptr);
    pServer->AddRef();
    const std::vector<std::string> fromClient = RandomMessages(1, 40);
    const std::vector<std::string> fromServer = RandomMessages(2, 40);
    const std::string strExpectServer = Joined(fromClient);
    const std::string strExpectClient = Joined(fromServer);
    {
        CChunkingRelay relay(iServerPort, 77);
        pClientTcp = pProvider->CreateReliableConnection();
        // The client's end and pClientWatch are in place before Connect, so its first readable
        // event already finds the right end.
        client.Attach(pClientTcp);
        pClientWatch = pClientTcp;
        // Connects to the relay's port, not the server's; the relay opens the second connection to
        // the server itself.
        ASSERT_TRUE(pClientTcp->Connect("127.0.0.1", false, relay.Port(), &manager));
        EXPECT_TRUE(WaitUntil([&] { return server.IsAttached(); }, std::chrono::milliseconds(10000)));
        EXPECT_TRUE(WaitUntil([&] { return pClientTcp->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED; }));

        // Each packet waits for room first: one refused by a full TCP queue
        // would break the key stream.
        auto sender = [](STcpEnd* pEnd, const std::vector<std::string>* pMessages, size_t uiFirst) {
            for (size_t i = uiFirst; i < pMessages->size(); ++i)
            {
                const std::string& message = (*pMessages)[i];
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // The 17 bytes are what a packet adds: a message of 5000 needs room for 5017. A
                // lost connection or the deadline also ends the wait, and the check on Send then
                // decides.
                while (pEnd->m_pSecure->GetAvailableWriteQueueLength() < (int)message.size() + 17 &&
                       pEnd->m_pSecure->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                EXPECT_EQ(pEnd->m_pSecure->Send(message.data(), (int)message.size(), nullptr), (int)message.size());
            }
        };
        // Without an attached server its m_pSecure is null, and the sender thread would use it.
        if (server.IsAttached())
        {
            // The client starts the set-up with its first message, which its
            // session keeps. The server sends nothing before the set-up is
            // done: data given to an end that is still setting up starts a
            // set-up of its own, the two cross, and the protocol has no way
            // out of that. The client has room to write again once its
            // set-up is done, which comes after the server's.
            EXPECT_EQ(client.m_pSecure->Send(fromClient[0].data(), (int)fromClient[0].size(), nullptr),
                      (int)fromClient[0].size());
            const bool bSetUp = WaitUntil([&] { return client.m_pSecure->GetAvailableWriteQueueLength() > 0; },
                                          std::chrono::milliseconds(20000));
            EXPECT_TRUE(bSetUp);
            if (bSetUp)
            {
                // Starts at message 1, because message 0 has already opened the set-up; sending it
                // again would break the comparison.
                std::thread clientSender(sender, &client, &fromClient, 1);
                std::thread serverSender(sender, &server, &fromServer, 0);
                serverSender.join();
                clientSender.join();
            }
            // Sending ends before the relay has passed everything on, so the received lengths are
            // awaited before the contents are compared.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return server.m_uiReceived.load() >= strExpectServer.size() &&
                           client.m_uiReceived.load() >= strExpectClient.size();
                },
                std::chrono::milliseconds(60000)));
        }
        // The hook refers to local variables of this test and would otherwise still react to
        // events from the teardown.
        manager.SetHook(nullptr);
        {
            // A Drain may still be running on a polling thread. Other code here holds only one of
            // these mutexes at a time, so taking both cannot deadlock with it.
            std::lock_guard lockServer(server.m_ReadMutex);
            std::lock_guard lockClient(client.m_ReadMutex);
            EXPECT_FALSE(client.m_pSecure->IsFailed());
            EXPECT_FALSE(server.m_pSecure && server.m_pSecure->IsFailed());
            EXPECT_EQ(server.m_strReceived.size(), strExpectServer.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print the random binary
            // text; the size check above gives a readable hint.
            EXPECT_TRUE(server.m_strReceived == strExpectServer);
            EXPECT_EQ(client.m_strReceived.size(), strExpectClient.size());
            EXPECT_TRUE(client.m_strReceived == strExpectClient);
        }
        // Both ends are detached while the relay still exists; its destructor runs at the end of
        // this block.
        client.Detach();
        server.Detach();
    }
    pServer->Disconnect();
    pServer->Release();
    loop.Stop();
    // Counted after the loop has stopped, so messages logged during the teardown are included.
    EXPECT_EQ(logger.Count("not open"), 0);
}
