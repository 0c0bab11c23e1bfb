// Links the server opens to other servers, told by their peer to move to
// another server or to open direct datagram links: real sockets on loopback,
// the peers played by listeners of the test.

#include "documents/XMLRecords.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/tests/HubTestTools.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "records/MaintenanceMessage.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace
{
// A socket of the test on 127.0.0.1 with a free port: TCP listening, or UDP.
int OpenLoopbackSocket(int iType, int* piPort)
{
    const int iSocket = socket(AF_INET, iType, 0);
    // The port stays zero from the initialisation, so bind lets the system pick a free one;
    // getsockname below reads back which port it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (iType == SOCK_STREAM && listen(iSocket, 4) != 0))
        return -1;
    socklen_t uiLength = sizeof(address);
    getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &uiLength);
    *piPort = ntohs(address.sin_port);
    return iSocket;
}

// A closed or reset connection also makes poll report the socket, so true does not mean that data
// arrived. A timeout (0) and a poll error (-1) both give false.
bool Readable(int iSocket, int iMilliseconds)
{
    pollfd entry{iSocket, POLLIN, 0};
    return poll(&entry, 1, iMilliseconds) == 1;
}

// The next connection on the listener within the time, or -1.
int AcceptWithin(int iListener, int iMilliseconds)
{
    return Readable(iListener, iMilliseconds) ? accept(iListener, nullptr, nullptr) : -1;
}

// Whether the peer of an accepted socket closed it within the time (what it
// sent before is read and dropped).
bool ClosedWithin(int iSocket, int iMilliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    char abyBuffer[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Waiting in slices of 50 ms brings the loop back to the deadline check, so the call
        // overruns its time by about one slice at most.
        if (!Readable(iSocket, 50))
            continue;
        const ssize_t iRead = recv(iSocket, abyBuffer, sizeof(abyBuffer), 0);
        // Zero is an orderly close by the peer and a negative result an error such as a reset;
        // both count as closed. Received data just keeps the loop going.
        if (iRead <= 0)
            return true;
    }
    return false;
}

// A maintenance message in a binary frame, as a server sends it.
std::string MaintenanceFrame(const SMaintenanceMessage& message)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    const_cast<SMaintenanceMessage&>(message).Write(root);
    std::string text;
    document.SaveToUtf8Text(text);
    std::string frame("\x01\x2A\x53\xE8", 4);
    // The body length follows the four leading bytes as four bytes, lowest first: a body of 300
    // bytes (0x12C) gives 2C 01 00 00. ReadMessages below takes frames apart by the same layout.
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
    return frame + text;
}

// MSG_NOSIGNAL turns a write to a closed link into an error instead of a SIGPIPE that would end
// the whole test program. A failed ASSERT leaves only this helper; the calling test runs on with
// the failure recorded.
void SendAll(int iSocket, const std::string& bytes)
{
    ASSERT_EQ(send(iSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Each byte becomes one character, which is right for ASCII text such as the addresses used here,
// but not for multi-byte UTF-8.
WideString Wide(const std::string& text)
{
    return WideString(text.begin(), text.end());
}

// The hub runs here as in service, with a listener, a sending thread and a polling thread, while
// the test plays the remote peers on plain sockets. The hub therefore reacts on other threads, and
// the tests wait for its effects with time limits instead of reading them at once.
class ServerLinks : public testing::Test
{
protected:
    ServerLinks()
    {
        // The adapters source is set before Update, so that the refreshed interface list comes
        // from it. The provider is a shared instance, which is why the destructor resets the
        // source and updates the list again for later tests.
        SetPlatformAdaptersSource(&LoopbackAdapters);
        m_pProvider = CSocketConnectionsProvider::GetInstance();
        m_pProvider->GetNetworkInterfaces()->Update();
        m_pProvider->SetSocketTrafficListener(&m_Loop);
        m_pHub = MakeHub();
        m_pLogger = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
        m_pLogger->AddRef();
        m_pLogger->RegisterXMLLogger(&m_Captured);
        m_pHub->SetLogger(m_pLogger);
        // Both ports are passed as zero; a test that connects to the hub asks it for the port with
        // GetTCPPort.
        EXPECT_TRUE(m_pHub->StartListeners(m_pProvider, "127.0.0.1", 0, 0));
        EXPECT_TRUE(m_pHub->CreateSendingContextThread());
        EXPECT_EQ(m_pHub->StartPollingThreads(&m_Loop, 1), 1);
    }
    ~ServerLinks() override
    {
        for (IInternetConnection* pConnection : m_Connections)
            pConnection->Release();
        // The hub is stopped before its logger is released and the peers' sockets are closed, so
        // anything it logs or sends while stopping still finds them.
        StopHub(m_pHub);
        m_pLogger->UnregisterAllLoggers();
        m_pLogger->Release();
        for (int iSocket : m_Sockets)
            close(iSocket);
        m_pProvider->SetSocketTrafficListener(nullptr);
        SetPlatformAdaptersSource(nullptr);
        m_pProvider->GetNetworkInterfaces()->Update();
    }
    // A negative descriptor passes through without being stored. Calls that are expected to accept
    // nothing can thus be wrapped as well, and a connection that does arrive is still closed at
    // the end.
    int Keep(int iSocket)
    {
        if (iSocket >= 0)
            m_Sockets.push_back(iSocket);
        return iSocket;
    }
    // A listener of the test standing for another server.
    int Listener(int* piPort) { return Keep(OpenLoopbackSocket(SOCK_STREAM, piPort)); }
    // The server opens a link to the port; the peer's end of it.
    int OpenServerLink(int iListener, int iPort)
    {
        IInternetConnection* pConnection = m_pProvider->CreateReliableConnection();
        if (!pConnection)
            return -1;
        // This reference is the fixture's own, released in the destructor. The list keeps the
        // order in which links were opened, and a later test finds the hub's contexts through it
        // by index.
        pConnection->AddRef();
        m_Connections.push_back(pConnection);
        if (!pConnection->Connect("127.0.0.1", false, iPort, m_pHub))
            return -1;
        return Keep(AcceptWithin(iListener, 5000));
    }

    CSocketTrafficListener m_Loop;
    CSocketConnectionsProvider* m_pProvider;
    CMessagingProtocolManagement* m_pHub = nullptr;
    CMultipleLoggers* m_pLogger = nullptr;
    CStaticStickyImpl<CCaptureLogger> m_Captured;
    std::vector<IInternetConnection*> m_Connections;
    std::vector<int> m_Sockets;
};
} // namespace

TEST_F(ServerLinks, ChangeServerAddressMovesTheLinkToTheNewServer)
{
    int iFirstPort = 0;
    int iSecondPort = 0;
    const int iFirst = Listener(&iFirstPort);
    const int iSecond = Listener(&iSecondPort);
    ASSERT_GE(iFirst, 0);
    ASSERT_GE(iSecond, 0);
    const int iPeer = OpenServerLink(iFirst, iFirstPort);
    ASSERT_GE(iPeer, 0);

    SMaintenanceMessage change;
    change.Type = mntChangeServerAddress;
    change.Address = Wide("127.0.0.1:" + std::to_string(iSecondPort));
    SendAll(iPeer, MaintenanceFrame(change));

    // The link leaves the first server and connects to the second, where it
    // starts its conversation again.
    const int iMoved = Keep(AcceptWithin(iSecond, 5000));
    ASSERT_GE(iMoved, 0) << "no connection to the new address";
    EXPECT_TRUE(ClosedWithin(iPeer, 5000));
    EXPECT_TRUE(Readable(iMoved, 5000)) << "no start message on the moved link";
    EXPECT_EQ(m_Captured.LevelOf("Switching server"), LOG_LEVEL_WARNING);
    // The count is still one: the link was moved, not joined by a second one.
    EXPECT_EQ(m_pHub->GetConnectionsCount(), 1);
}

TEST_F(ServerLinks, ChangeServerAddressToALinkedServerEndsTheLink)
{
    int iFirstPort = 0;
    int iSecondPort = 0;
    const int iFirst = Listener(&iFirstPort);
    const int iSecond = Listener(&iSecondPort);
    const int iToFirst = OpenServerLink(iFirst, iFirstPort);
    const int iToSecond = OpenServerLink(iSecond, iSecondPort);
    ASSERT_GE(iToFirst, 0);
    ASSERT_GE(iToSecond, 0);
    // An accepted socket only shows that the TCP handshake is done. The hub must count both links
    // before the change is sent, or it might not yet know that the second server is linked.
    ASSERT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 2; }));

    SMaintenanceMessage change;
    change.Type = mntChangeServerAddress;
    change.Address = Wide("127.0.0.1:" + std::to_string(iSecondPort));
    SendAll(iToFirst, MaintenanceFrame(change));

    EXPECT_TRUE(ClosedWithin(iToFirst, 5000));
    // No second link to the server already linked.
    EXPECT_LT(Keep(AcceptWithin(iSecond, 1000)), 0);
    // A link that stays open makes this call use up its full 200 ms, so the time is kept short
    // where false is the expected answer.
    EXPECT_FALSE(ClosedWithin(iToSecond, 200));
}

TEST_F(ServerLinks, ChangeServerAddressIsIgnoredOnAcceptedLinksAndRefusesBadAddresses)
{
    int iSecondPort = 0;
    const int iSecond = Listener(&iSecondPort);
    // A peer that connected to the server: not the server's to move.
    const int iAccepted = Keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_pHub->GetTCPPort()));
    ASSERT_EQ(connect(iAccepted, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    SMaintenanceMessage change;
    change.Type = mntChangeServerAddress;
    change.Address = Wide("127.0.0.1:" + std::to_string(iSecondPort));
    SendAll(iAccepted, MaintenanceFrame(change));
    // Nothing signals that a message was ignored, so the test gives the hub a second to connect.
    // The log count after it also rules out a switch that was started without reaching the
    // listener.
    EXPECT_LT(Keep(AcceptWithin(iSecond, 1000)), 0);
    EXPECT_EQ(m_Captured.CountOf("Switching server"), 0);

    // On a link the server opened, an address it cannot use changes nothing.
    int iFirstPort = 0;
    const int iFirst = Listener(&iFirstPort);
    const int iPeer = OpenServerLink(iFirst, iFirstPort);
    ASSERT_GE(iPeer, 0);
    // Each address fails in its own way: port zero, a port above 65535, an empty port, no port at
    // all, and an empty host.
    for (const char* szAddress : {"127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:", "bad host", ":12"})
    {
        change.Address = Wide(szAddress);
        SendAll(iPeer, MaintenanceFrame(change));
    }
    // Five log records show that all five messages have been handled; only then does a link that
    // is still open mean that it survived them.
    ASSERT_TRUE(WaitUntil([&] { return m_Captured.CountOf("Invalid server address") == 5; }));
    EXPECT_FALSE(ClosedWithin(iPeer, 200));
}

TEST_F(ServerLinks, StartNewConnectionsOpensDatagramLinksOnlyToAddressesNotLinkedYet)
{
    int iListenerPort = 0;
    const int iListener = Listener(&iListenerPort);
    const int iPeer = OpenServerLink(iListener, iListenerPort);
    ASSERT_GE(iPeer, 0);
    int iFirstPort = 0;
    int iSecondPort = 0;
    // Datagram sockets need no accept: what the hub sends to the bound port waits in the socket
    // until Readable sees it.
    const int iFirstUdp = Keep(OpenLoopbackSocket(SOCK_DGRAM, &iFirstPort));
    const int iSecondUdp = Keep(OpenLoopbackSocket(SOCK_DGRAM, &iSecondPort));
    ASSERT_GE(iFirstUdp, 0);
    ASSERT_GE(iSecondUdp, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 1; }));

    SMaintenanceMessage start;
    start.Type = mntStartNewConnections;
    start.Index = 1;
    start.NetworkAppAddresses = {{u"127.0.0.1", iFirstPort}};
    SendAll(iPeer, MaintenanceFrame(start));
    // Two connections are the original TCP link and the new datagram link. The second message
    // below brings the count to three, not four, because its first address is already linked.
    ASSERT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 2; }));
    // The new link talks to its peer by datagrams.
    EXPECT_TRUE(Readable(iFirstUdp, 5000));

    // Again with a second address: the first is linked already.
    start.NetworkAppAddresses = {{u"127.0.0.1", iFirstPort}, {u"127.0.0.1", iSecondPort}};
    SendAll(iPeer, MaintenanceFrame(start));
    ASSERT_TRUE(WaitUntil([&] { return m_Captured.CountOf("Starting new connection") == 2; }));
    EXPECT_EQ(m_Captured.CountOf("New connection already open"), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 3; }));
    EXPECT_TRUE(Readable(iSecondUdp, 5000));
}

namespace
{
// The message texts of the frames that arrive within the time (compressed
// bodies inflated).
std::vector<std::string> ReadMessages(int iSocket, int iMilliseconds)
{
    // Bytes are gathered for the whole time, or until the link closes, and split into frames
    // afterwards, so frames cut or joined by TCP do no harm. A caller waits the full time even
    // when its message comes early.
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    char abyBuffer[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (!Readable(iSocket, 50))
            continue;
        const ssize_t iRead = recv(iSocket, abyBuffer, sizeof(abyBuffer), 0);
        if (iRead <= 0)
            break;
        bytes.append(abyBuffer, static_cast<size_t>(iRead));
    }
    std::vector<std::string> messages;
    size_t uiAt = 0;
    // The smallest frame is the 8-byte header: four bytes that are skipped here and four of
    // length. The subtraction cannot wrap, since uiAt moves only past frames found complete.
    while (bytes.size() - uiAt >= 8)
    {
        uint32_t uiLength = 0;
        // The cast to uint8_t comes first because char may be signed: a byte of 0x80 or more would
        // otherwise widen to a negative number and set all the higher bits of the length.
        for (int i = 0; i < 4; ++i)
            uiLength |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[uiAt + 4 + i])) << (8 * i);
        if (bytes.size() - uiAt - 8 < uiLength)
            break;
        std::string body = bytes.substr(uiAt + 8, uiLength);
        // The position moves on before the body is looked at, so a body that fails to inflate is
        // skipped by the continue below without stalling the loop.
        uiAt += 8 + uiLength;
        if (!body.empty() && body[0] != '<' && body.compare(0, 3, "KZT") != 0)
        {
            // The buffer takes up to 1 MiB of inflated text. A larger body makes uncompress fail
            // and is left out of the result; on success ulSize holds the real length, to which the
            // buffer is cut.
            std::string inflated(1 << 20, '\0');
            uLongf ulSize = inflated.size();
            if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &ulSize,
                           reinterpret_cast<const Bytef*>(body.data()), body.size()) != Z_OK)
                continue;
            inflated.resize(ulSize);
            body = inflated;
        }
        messages.push_back(body);
    }
    return messages;
}

// All parts have to occur in the same message; parts spread over several messages do not count as
// a match.
bool HasMessage(const std::vector<std::string>& messages, std::initializer_list<std::string> parts)
{
    for (const std::string& message : messages)
    {
        bool bAll = true;
        for (const std::string& part : parts)
            bAll = bAll && message.find(part) != std::string::npos;
        if (bAll)
            return true;
    }
    return false;
}
} // namespace

TEST_F(ServerLinks, ConnectPeersTellsEachLinkTheOthersAddresses)
{
    int iFirstPort = 0;
    int iSecondPort = 0;
    const int iFirst = Listener(&iFirstPort);
    const int iSecond = Listener(&iSecondPort);
    const int iToFirst = OpenServerLink(iFirst, iFirstPort);
    const int iToSecond = OpenServerLink(iSecond, iSecondPort);
    ASSERT_GE(iToFirst, 0);
    ASSERT_GE(iToSecond, 0);
    CMessagingConnectionContext* apContexts[2] = {nullptr, nullptr};
    ASSERT_TRUE(WaitUntil([&] {
        // The hub may register the links some time after they connect, so the lookup is repeated.
        // A slot already filled is not looked up again, which leaves one reference per context for
        // the Release calls at the end.
        for (int i = 0; i < 2; ++i)
            if (!apContexts[i])
                CHubTestAccess::GetConnectionsSet(m_pHub)->FindContextByConnection(m_Connections[i], &apContexts[i]);
        return apContexts[0] && apContexts[1];
    }));
    apContexts[0]->AddNetworkAppAddress(u"192.0.2.10", 4001);
    apContexts[1]->AddNetworkAppAddress(u"192.0.2.20", 4002);
    EXPECT_TRUE(m_pHub->ConnectPeers(apContexts[0], apContexts[1]));
    const std::vector<std::string> first = ReadMessages(iToFirst, 1000);
    const std::vector<std::string> second = ReadMessages(iToSecond, 1000);
    EXPECT_TRUE(HasMessage(first, {"Start New Connections", "192.0.2.20", "4002", "<kzt:Index>1</kzt:Index>"}));
    EXPECT_TRUE(HasMessage(second, {"Start New Connections", "192.0.2.10", "4001", "<kzt:Index>2</kzt:Index>"}));
    EXPECT_FALSE(HasMessage(first, {"192.0.2.10"}));
    apContexts[0]->Release();
    apContexts[1]->Release();
}
