/*
 * Drives the socket wrappers over loopback and local socket pairs, and the adapter, resolver and
 * hosts lookups against the real system or replaced sources. Servers bind to port 0 and ask for
 * the port they got, so tests do not collide on fixed numbers. Polls with a timeout stand between
 * a send or connect and the call that depends on it. Replaced sources and paths are process-wide,
 * so the tests put them back when done.
 */
#include "platform/NetworkAdapters.h"
#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
uint32_t Loopback()
{
    // The address functions take IPv4 addresses in network byte order, hence the conversion.
    return htonl(INADDR_LOOPBACK);
}

// Closes the socket when a test leaves early through a failed ASSERT. The guard owns the handle,
// so a test that closes it by hand must set m_Socket to INVALID_SOCKET.
struct SSocketGuard
{
    SOCKET m_Socket;
    explicit SSocketGuard(SOCKET socket) : m_Socket(socket) {}
    ~SSocketGuard()
    {
        if (m_Socket != INVALID_SOCKET)
            CloseSocketHandle(m_Socket);
    }
};

std::string TempPath(const char* szName)
{
    // The process ID keeps files of test runs going on at the same time apart.
    return std::string(testing::TempDir()) + "/" + szName + "_" + std::to_string(getpid());
}
} // namespace

// The refused forms include some that looser parsers such as inet_aton accept, like "1", "1.2.3"
// and the hexadecimal "0x7f.0.0.1". Valid text must also come back unchanged when formatted.
TEST(Sockets, DottedTextIsStrict)
{
    struct
    {
        const char* szText;
        bool bValid;
        const char* szBack;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},       {"255.255.255.255", true, "255.255.255.255"},
        {"0.0.0.0", true, "0.0.0.0"},           {"10.0.0.7", true, "10.0.0.7"},
        {"::1", false, ""},                     {"1", false, ""},
        {"1.2.3", false, ""},                   {"256.1.1.1", false, ""},
        {"1.2.3.4.5", false, ""},               {"0x7f.0.0.1", false, ""},
        {"cam1.lan", false, ""},                {"", false, ""},
        {"1.2.3.4 ", false, ""},
    };
    for (const auto& c : cases)
    {
        uint32_t uiAddress = 0;
        EXPECT_EQ(ParseDottedIPv4(c.szText, &uiAddress), c.bValid) << c.szText;
        if (c.bValid)
        {
            EXPECT_EQ(DottedIPv4(uiAddress), c.szBack);
        }
    }
    EXPECT_FALSE(ParseDottedIPv4(nullptr, nullptr));
    char szSmall[8];
    EXPECT_FALSE(FormatDottedIPv4(Loopback(), szSmall, sizeof(szSmall)));
}

TEST(Sockets, TcpSocketsAreNonBlockingAndCloseOnExec)
{
    SSocketGuard tcp(CreateTcpSocket());
    ASSERT_NE(tcp.m_Socket, INVALID_SOCKET);
    EXPECT_TRUE(fcntl(tcp.m_Socket, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(tcp.m_Socket, F_GETFD) & FD_CLOEXEC);
    SSocketGuard udp(CreateUdpSocket(false));
    // Unlike the TCP socket, this one starts out blocking and is switched over explicitly below.
    EXPECT_FALSE(fcntl(udp.m_Socket, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(udp.m_Socket, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(SetSocketNonBlocking(udp.m_Socket, true));
    EXPECT_TRUE(fcntl(udp.m_Socket, F_GETFL) & O_NONBLOCK);
}

TEST(Sockets, LoopbackConnectAcceptAndPeerCloseWithoutSigpipe)
{
    // Done before any traffic, because the end of this test sends to a closed peer, which by
    // default raises SIGPIPE and ends the process.
    PrepareProcessForSockets();
    SSocketGuard server(CreateTcpSocket());
    ASSERT_TRUE(SetReuseAddress(server.m_Socket, true));
    ASSERT_TRUE(BindSocket(server.m_Socket, Loopback(), 0));
    ASSERT_TRUE(ListenOnSocket(server.m_Socket, 100));
    int iPort = 0;
    // Port 0 in the bind let the system choose; this reads back the port the client has to connect
    // to.
    ASSERT_TRUE(GetSocketLocalAddress(server.m_Socket, nullptr, &iPort));
    ASSERT_GT(iPort, 0);

    SSocketGuard client(CreateTcpSocket());
    int iConnect = ConnectSocket(client.m_Socket, Loopback(), iPort);
    // A non-blocking connect may finish at once or still be under way; both are fine, any other
    // error is not.
    if (iConnect != 0)
    {
        ASSERT_EQ(GetLastSocketError(), SOCKET_ERROR_IN_PROGRESS);
    }
    // The listening socket turns readable when a connection is waiting, so the non-blocking accept
    // below cannot come too early.
    SPollEntry entry{server.m_Socket, POLL_READ_EVENTS, 0};
    ASSERT_EQ(PollSockets(&entry, 1, 5000), 1);
    uint32_t uiPeer = 0;
    int iPeerPort = 0;
    SSocketGuard accepted(AcceptOnSocket(server.m_Socket, &uiPeer, &iPeerPort));
    ASSERT_NE(accepted.m_Socket, INVALID_SOCKET);
    EXPECT_EQ(DottedIPv4(uiPeer), "127.0.0.1");
    EXPECT_TRUE(fcntl(accepted.m_Socket, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(SetTcpConnectionOptions(accepted.m_Socket, 262144));

    // A connect under way ends by making the socket writable, whether it worked or not. The
    // pending socket error tells which, and 0 means connected.
    SPollEntry writable{client.m_Socket, POLL_WRITE_EVENTS, 0};
    ASSERT_EQ(PollSockets(&writable, 1, 5000), 1);
    EXPECT_EQ(TakeSocketError(client.m_Socket), 0);
    int iClientPort = 0;
    ASSERT_TRUE(GetSocketLocalAddress(client.m_Socket, nullptr, &iClientPort));
    // The port the server saw as its peer must be the client's own local port.
    EXPECT_EQ(iClientPort, iPeerPort);

    ASSERT_EQ(SendOnSocket(client.m_Socket, "hello", 5), 5);
    SPollEntry readable{accepted.m_Socket, POLL_READ_EVENTS, 0};
    ASSERT_EQ(PollSockets(&readable, 1, 5000), 1);
    EXPECT_EQ(GetReadableByteCount(accepted.m_Socket), 5);
    char szBuffer[16] = {};
    EXPECT_EQ(ReceiveOnSocket(accepted.m_Socket, szBuffer, sizeof(szBuffer)), 5);
    EXPECT_STREQ(szBuffer, "hello");

    // The peer goes away: a send must fail with an error, never kill the process.
    CloseSocketHandle(client.m_Socket);
    // Without this the guard would close the same number again, which could by then belong to
    // another socket.
    client.m_Socket = INVALID_SOCKET;
    ASSERT_EQ(PollSockets(&readable, 1, 5000), 1);
    // Readable with no bytes waiting is how the end of the stream shows.
    EXPECT_EQ(GetReadableByteCount(accepted.m_Socket), 0);
    int iResult = 0;
    // The first send after the close can still succeed, because the sender learns of it only when
    // the peer's reset comes back. The loop goes on until a send fails, at most 50 times.
    for (int i = 0; i < 50 && iResult >= 0; ++i)
        iResult = SendOnSocket(accepted.m_Socket, "x", 1);
    EXPECT_LT(iResult, 0);
    EXPECT_TRUE(GetLastSocketError() == EPIPE || GetLastSocketError() == ECONNRESET) << GetLastSocketError();
}

// A receive reports the full length of the datagram, not the number of bytes stored, so a result
// larger than the buffer tells the caller that the rest was cut off.
TEST(Sockets, DatagramTruncationIsVisible)
{
    SSocketGuard receiver(CreateUdpSocket(false));
    ASSERT_TRUE(BindSocket(receiver.m_Socket, Loopback(), 0));
    int iPort = 0;
    ASSERT_TRUE(GetSocketLocalAddress(receiver.m_Socket, nullptr, &iPort));
    SSocketGuard sender(CreateUdpSocket(true));
    std::vector<char> data(20000, 'd');
    ASSERT_EQ(SendDatagram(sender.m_Socket, data.data(), 20000, Loopback(), iPort), 20000);
    // An empty datagram is valid and really sent; it is the second one received below.
    ASSERT_EQ(SendDatagram(sender.m_Socket, "", 0, Loopback(), iPort), 0);

    std::vector<char> buffer(16384);
    uint32_t uiSender = 0;
    int iSenderPort = 0;
    SPollEntry entry{receiver.m_Socket, POLL_READ_EVENTS, 0};
    ASSERT_EQ(PollSockets(&entry, 1, 5000), 1);
    // 20000 bytes were sent and 16384 fit, yet the result is 20000.
    EXPECT_EQ(ReceiveDatagram(receiver.m_Socket, buffer.data(), 16384, &uiSender, &iSenderPort), 20000);
    EXPECT_EQ(DottedIPv4(uiSender), "127.0.0.1");
    EXPECT_GT(iSenderPort, 0);
    // Here 0 means an empty datagram arrived, which is why an empty queue has to be reported as
    // -1.
    EXPECT_EQ(ReceiveDatagram(receiver.m_Socket, buffer.data(), 16384, nullptr, nullptr), 0);
    // Nothing left: the blocking socket must still not block.
    EXPECT_EQ(ReceiveDatagram(receiver.m_Socket, buffer.data(), 16384, nullptr, nullptr), -1);
    EXPECT_EQ(GetLastSocketError(), SOCKET_ERROR_WOULD_BLOCK);
}

TEST(Sockets, SeveralDatagramsInOneCall)
{
    SSocketGuard receiver(CreateUdpSocket(false));
    ASSERT_TRUE(BindSocket(receiver.m_Socket, Loopback(), 0));
    int iPort = 0;
    ASSERT_TRUE(GetSocketLocalAddress(receiver.m_Socket, nullptr, &iPort));
    SSocketGuard sender(CreateUdpSocket(true));
    int iSenderPort = 0;
    // Binding the sender fixes its port before it sends, so the port reported with each datagram
    // can be compared.
    ASSERT_TRUE(BindSocket(sender.m_Socket, Loopback(), 0));
    ASSERT_TRUE(GetSocketLocalAddress(sender.m_Socket, nullptr, &iSenderPort));
    const std::string strLong(3000, 'L');
    for (const std::string& strData : {std::string("one"), strLong, std::string("three")})
        ASSERT_EQ(SendDatagram(sender.m_Socket, strData.data(), static_cast<int>(strData.size()), Loopback(), iPort),
                  static_cast<int>(strData.size()));
    SPollEntry entry{receiver.m_Socket, POLL_READ_EVENTS, 0};
    ASSERT_EQ(PollSockets(&entry, 1, 5000), 1);

    char abBuffers[4][1024];
    SDatagramEntry entries[4];
    for (int i = 0; i < 4; ++i)
        entries[i] = SDatagramEntry{abBuffers[i], sizeof(abBuffers[i]), -5, 0, 0};
    // All three at once, fewer than asked for; the long one cut, with its full length.
    ASSERT_EQ(ReceiveDatagrams(receiver.m_Socket, entries, 4), 3);
    EXPECT_EQ(std::string(abBuffers[0], static_cast<size_t>(entries[0].m_iLength)), "one");
    // The length exceeds the 1024-byte buffer, so it must not be used to read the buffer; the next
    // check looks at four bytes only.
    EXPECT_EQ(entries[1].m_iLength, 3000);
    EXPECT_EQ(std::string(abBuffers[1], 4), "LLLL");
    EXPECT_EQ(std::string(abBuffers[2], static_cast<size_t>(entries[2].m_iLength)), "three");
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(DottedIPv4(entries[i].m_uiSender), "127.0.0.1");
        EXPECT_EQ(entries[i].m_iSenderPort, iSenderPort);
    }
    EXPECT_EQ(entries[3].m_iLength, -5); // untouched
    // Nothing waiting: 0 with would-block, even on a blocking socket.
    EXPECT_EQ(ReceiveDatagrams(receiver.m_Socket, entries, 4), 0);
    EXPECT_EQ(GetLastSocketError(), SOCKET_ERROR_WOULD_BLOCK);
}

// The readiness set reports changes: a state already reported comes again
// only with something new or when the socket is armed again.
TEST(Sockets, ReadinessSetReportsChangesAndArmingLooksAgain)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, aiPair), 0);
    SSocketGuard local(aiPair[0]);
    SSocketGuard peer(aiPair[1]);
    const int iSet = CreateReadinessSet();
    ASSERT_GE(iSet, 0);
    // The set is a descriptor too, so the same guard closes it.
    SSocketGuard set(iSet);
    SReadinessReport reports[4];
    // The last argument is true when the socket first enters the set and false when an entry
    // already there is changed. The key, here 77, comes back in the reports.
    ASSERT_TRUE(ArmInReadinessSet(iSet, local.m_Socket, POLL_READ_EVENTS, 77, true));
    // A zero timeout only looks; nothing has been written yet, so there is no report.
    EXPECT_EQ(WaitOnReadinessSet(iSet, reports, 4, 0), 0);

    ASSERT_EQ(write(peer.m_Socket, "ab", 2), 2);
    ASSERT_EQ(WaitOnReadinessSet(iSet, reports, 4, 1000), 1);
    EXPECT_EQ(reports[0].m_ullKey, 77u);
    EXPECT_TRUE(reports[0].m_sReturnedEvents & POLL_READ_EVENTS);
    // Unread, but already reported.
    EXPECT_EQ(WaitOnReadinessSet(iSet, reports, 4, 0), 0);
    // New bytes are a change.
    ASSERT_EQ(write(peer.m_Socket, "c", 1), 1);
    EXPECT_EQ(WaitOnReadinessSet(iSet, reports, 4, 1000), 1);
    // Arming again looks at the present state: still readable.
    ASSERT_TRUE(ArmInReadinessSet(iSet, local.m_Socket, POLL_READ_EVENTS | POLL_WRITE_EVENTS, 78, false));
    ASSERT_EQ(WaitOnReadinessSet(iSet, reports, 4, 1000), 1);
    // The new key has replaced 77 in the same entry.
    EXPECT_EQ(reports[0].m_ullKey, 78u);
    EXPECT_EQ(reports[0].m_sReturnedEvents & (POLL_READ_EVENTS | POLL_WRITE_EVENTS),
              POLL_READ_EVENTS | POLL_WRITE_EVENTS);
    // Armed for writing only, input is not reported.
    char abBuffer[8];
    // Drains the "ab" and "c" written so far, so that input arriving later is a real change from
    // empty to readable.
    ASSERT_EQ(read(local.m_Socket, abBuffer, sizeof(abBuffer)), 3);
    ASSERT_TRUE(ArmInReadinessSet(iSet, local.m_Socket, POLL_WRITE_EVENTS, 79, false));
    // Arming reports the present writable state at once. Taking that report here leaves nothing
    // pending for the last wait, which must stay silent although "d" arrives.
    ASSERT_EQ(WaitOnReadinessSet(iSet, reports, 4, 1000), 1);
    EXPECT_FALSE(reports[0].m_sReturnedEvents & POLL_READ_EVENTS);
    ASSERT_EQ(write(peer.m_Socket, "d", 1), 1);
    EXPECT_EQ(WaitOnReadinessSet(iSet, reports, 4, 50), 0);
    ASSERT_TRUE(RemoveFromReadinessSet(iSet, local.m_Socket));
}

TEST(Sockets, BusyPortRefusesBind)
{
    SSocketGuard first(CreateTcpSocket());
    ASSERT_TRUE(BindSocket(first.m_Socket, Loopback(), 0));
    ASSERT_TRUE(ListenOnSocket(first.m_Socket, 1));
    int iPort = 0;
    ASSERT_TRUE(GetSocketLocalAddress(first.m_Socket, nullptr, &iPort));
    SSocketGuard second(CreateTcpSocket());
    // On Linux address reuse does not let a second socket bind to a port where another is
    // listening, so the bind must fail even with the option on.
    SetReuseAddress(second.m_Socket, true);
    EXPECT_FALSE(BindSocket(second.m_Socket, Loopback(), iPort));
    EXPECT_EQ(GetLastSocketError(), EADDRINUSE);
}

TEST(NetworkAdapters, SystemListHasTheLoopbackAddress)
{
    std::vector<SPlatformAdapter> adapters;
    ASSERT_TRUE(GetPlatformAdapters(adapters));
    bool bFound = false;
    for (const SPlatformAdapter& adapter : adapters)
    {
        // Linux alias labels look like "eth0:1"; no listed name may carry such a suffix.
        EXPECT_EQ(adapter.m_strName.find(':'), std::string::npos);
        for (uint32_t uiAddress : adapter.m_UnicastAddresses)
            if (DottedIPv4(uiAddress) == "127.0.0.1")
            {
                bFound = true;
                EXPECT_TRUE(adapter.m_bUp);
                // The loopback interface has no hardware address to report, so the length is 0.
                EXPECT_EQ(adapter.m_iHardwareAddressLength, 0);
            }
    }
    EXPECT_TRUE(bFound);
}

TEST(NetworkAdapters, SourceCanBeReplaced)
{
    SetPlatformAdaptersSource([](std::vector<SPlatformAdapter>& adapters) {
        adapters.push_back(SPlatformAdapter{"test0", true, {htonl(0x7F000102)}, {}, {}, 0});
        return true;
    });
    std::vector<SPlatformAdapter> adapters;
    EXPECT_TRUE(GetPlatformAdapters(adapters));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].m_strName, "test0");
    // A source that returns false makes the whole query fail.
    SetPlatformAdaptersSource([](std::vector<SPlatformAdapter>&) { return false; });
    EXPECT_FALSE(GetPlatformAdapters(adapters));
    // Null brings back the system's own list, which the last call proves by succeeding again.
    SetPlatformAdaptersSource(nullptr);
    EXPECT_TRUE(GetPlatformAdapters(adapters));
}

TEST(NetworkAdapters, ResolverConfigGivesIPv4NameServersOnly)
{
    // The inner block closes the stream, so the text is on disk before the resolver code reads it.
    std::string strPath = TempPath("resolv.conf");
    {
        std::ofstream file(strPath);
        file << "# comment\nsearch example\nnameserver 127.0.0.53\nnameserver ::1\n"
                "nameserver   127.0.0.54  # trailing\n;nameserver 127.0.0.55\nnameserver\noptions ndots:1\n"
                "nameserver 300.1.1.1\n";
    }
    SetResolverConfigPath(strPath);
    std::vector<std::string> servers;
    EXPECT_TRUE(GetResolverNameServers(servers));
    EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.53", "127.0.0.54"}));
    SetResolverConfigPath(strPath + ".missing");
    // Emptied first, so the check below shows that a missing file adds nothing.
    servers.clear();
    EXPECT_FALSE(GetResolverNameServers(servers));
    EXPECT_TRUE(servers.empty());
    SetResolverConfigPath("");
    unlink(strPath.c_str());

    SetHostsFilePath("/tmp/hosts-of-a-test");
    EXPECT_EQ(GetHostsFilePath(), "/tmp/hosts-of-a-test");
    SetHostsFilePath("");
    EXPECT_EQ(GetHostsFilePath(), "/etc/hosts");
}
