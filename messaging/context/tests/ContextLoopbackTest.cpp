// Accepted links on a loopback listener, read by the polling threads of the
// readiness loop, with a python3 peer that writes frames its own way.

#include "ContextTestSupport.h"

#include "messaging/context/ConnectionsSet.h"
#include "net/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

using namespace nettest;

namespace
{
// What the hub does with connection events, reduced to the context's part.
class CContextManager : public IConnectionProtocolManagement
{
public:
    CContextManager(CRecordingHub& hub, CConnectionsSet& set, IXMLLogger* pLogger)
        : m_Hub(hub), m_Set(set), m_pLogger(pLogger)
    {
    }

    void ManageConnectionProtocol(bool bServerSide, const char* szRemoteHost, const char* szRemoteAddress,
                                  int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                  IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                  INetworkConnectionsProvider* pProvider) override
    {
        if (ceExtent == ceConnected && bServerSide)
        {
            if (!m_Set.AdmitAcceptedLink(szRemoteAddress, m_iUnfinishedLimit, m_pLogger))
            {
                pConnection->Disconnect();
                return;
            }
            auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
            pContext->AddRef();
            pContext->StartTCPConnectionProtocol(&m_Hub, pConnection, true, szRemoteHost, szRemoteAddress,
                                                 iRemotePort, false, m_pLogger, pProvider, cfUnknown, false);
            pContext->SetLocalAddress(szLocalAddress, iLocalPort);
            m_Set.AddContext(pContext);
            Serve(pContext);
            pContext->Release();
            return;
        }
        CMessagingConnectionContext* pContext = nullptr;
        if (!m_Set.FindContextByConnection(pConnection, &pContext))
            return;
        if (ceExtent == ceReadable)
            Serve(pContext);
        else if (ceExtent == ceClosed)
            m_Set.Disconnect(pContext);
        pContext->Release();
    }

    int32_t m_iUnfinishedLimit = 64;

private:
    void Serve(CMessagingConnectionContext* pContext)
    {
        bool bGoesOn = false;
        {
            CMutualExclusionLock lock(pContext->m_mxStep);
            bGoesOn = pContext->Conversation();
        }
        if (!bGoesOn)
            m_Set.Disconnect(pContext);
    }

    CRecordingHub& m_Hub;
    CConnectionsSet& m_Set;
    IXMLLogger* m_pLogger;
};

// What every peer script starts with: the port from the command line, a
// binary frame around a body, and a status message to frame.
const char PYTHON_PRELUDE[] = R"PY(
import os, socket, struct, sys, time, zlib
port = int(sys.argv[1])
def frame(body):
    return bytes([0x01, 0x2A, 0x53, 0xE8]) + struct.pack('<I', len(body)) + body
status = b'<kzt:Message xmlns:kzt="urn:k"><kzt:CaptureDeviceStatus/></kzt:Message>'
)PY";

const char PYTHON_PEER[] = R"PY(
s = socket.create_connection(('127.0.0.1', port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
config = b'<kzt:Message xmlns:kzt="urn:k"><kzt:CaptureDeviceConfig/></kzt:Message>'
data = frame(status) + b'noise before the marker' + frame(zlib.compress(config))
for i in range(len(data)):
    s.send(data[i:i + 1])
    if i % 16 == 0:
        time.sleep(0.002)
time.sleep(0.2)
# A declared length of 4 GiB: the server ends the link.
s.send(bytes([0x01, 0x2A, 0x53, 0xE8]) + struct.pack('<I', 0xFFFFFFFF))
s.settimeout(5)
try:
    closed = s.recv(1) == b''
except ConnectionResetError:
    closed = True
except socket.timeout:
    closed = False
sys.exit(0 if closed else 3)
)PY";

// Peers that vanish: one resets its link in the middle of a body, one closes
// after a frame, one closes in the middle of a header. They vanish once the
// test has seen the server handle both frames (a reset drops what the server
// has not read yet).
const char PYTHON_VANISHING_PEERS[] = R"PY(
links = [socket.create_connection(('127.0.0.1', port)) for _ in range(3)]
links[0].send(frame(status) + frame(b'x' * 5000)[:3000])
links[1].send(frame(status))
links[2].send(frame(status)[:6])
deadline = time.time() + 30
while not os.path.exists(sys.argv[2]) and time.time() < deadline:
    time.sleep(0.02)
links[0].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
for link in links:
    link.close()
)PY";

// 300 links from one address that send nothing: 64 are kept, the rest are
// closed. Once the kept ones have sent a frame they no longer count, and 10
// new links from the same address are kept.
const char PYTHON_CONNECT_FLOOD[] = R"PY(
silent = [socket.create_connection(('127.0.0.1', port)) for _ in range(300)]
for link in silent:
    link.setblocking(False)
closed = set()
deadline = time.time() + 20
while len(closed) < 300 - 64 and time.time() < deadline:
    for i, link in enumerate(silent):
        if i in closed:
            continue
        try:
            if link.recv(1) == b'':
                closed.add(i)
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed.add(i)
    time.sleep(0.05)
time.sleep(0.3)
if len(closed) != 300 - 64:
    sys.exit(4)
# The links the server kept now speak: they no longer count.
kept = []
for i, link in enumerate(silent):
    if i not in closed:
        link.setblocking(True)
        link.send(frame(status))
        kept.append(link)
# The test creates the file once the server has handled the 64 frames.
deadline = time.time() + 20
while not os.path.exists(sys.argv[2]) and time.time() < deadline:
    time.sleep(0.02)
more = [socket.create_connection(('127.0.0.1', port)) for _ in range(10)]
time.sleep(0.5)
for link in more:
    link.setblocking(False)
    try:
        if link.recv(1) == b'':
            sys.exit(5)
    except BlockingIOError:
        pass
    except ConnectionResetError:
        sys.exit(5)
sys.exit(0 if len(kept) == 64 else 6)
)PY";

int RunPython(const char* szScript, int iPort, const std::string& strArgument = "")
{
    setenv("VELVANE_CONTEXT_PEER", (std::string(PYTHON_PRELUDE) + szScript).c_str(), 1);
    const std::string strCommand =
        "python3 -c \"$VELVANE_CONTEXT_PEER\" " + std::to_string(iPort) + " '" + strArgument + "'";
    return system(strCommand.c_str());
}
} // namespace

TEST(ConnectionContextLoopback, PythonPeerFramesByteByByteThenAnOversizedLength)
{
    CRecordingHub hub;
    CTextsLogger logger;
    CConnectionsSet set;
    CContextManager manager(hub, set, &logger);
    CLoopThreads loop(2);
    int iPort = 0;
    IConnectionsListener* pServer =
        CSocketConnectionsProvider::GetInstance()->CreateConnectionsServer("127.0.0.1", &iPort, &manager);
    ASSERT_NE(pServer, nullptr);
    pServer->AddRef();
    auto peer = std::async(std::launch::async, [&] { return RunPython(PYTHON_PEER, iPort); });
    const int iStatus = peer.get();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    const std::vector<std::string> expected = {"element 2 kzt:CaptureDeviceStatus", "element 1 kzt:CaptureDeviceConfig"};
    EXPECT_EQ(hub.Events(), expected);
    EXPECT_EQ(logger.Count("New KZT Binary TCP Connection"), 1);
    EXPECT_EQ(logger.Count("Binary message too big!"), 1);
    EXPECT_TRUE(WaitUntil([&] { return set.GetCount() == 0; }));
    EXPECT_EQ(hub.m_iTerminations, 1);
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    pServer->Disconnect();
    pServer->Release();
    loop.Stop();
    set.DisconnectAll();
}

TEST(ConnectionContextLoopback, VanishingPeersLeaveNoLinkOrPacketBehind)
{
    CRecordingHub hub;
    CTextsLogger logger;
    CConnectionsSet set;
    CContextManager manager(hub, set, &logger);
    CLoopThreads loop(2);
    int iPort = 0;
    IConnectionsListener* pServer =
        CSocketConnectionsProvider::GetInstance()->CreateConnectionsServer("127.0.0.1", &iPort, &manager);
    ASSERT_NE(pServer, nullptr);
    pServer->AddRef();
    // The hub's once-a-second step, faster: it reads input whose readable
    // event came before the link joined the set.
    std::atomic<bool> bStop{false};
    std::thread stepper(
        [&]
        {
            while (!bStop.load())
            {
                set.Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    char szFolder[] = "/tmp/velvane-context-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    const std::string strSignal = std::string(szFolder) + "/frames-handled";
    auto peer = std::async(std::launch::async, [&] { return RunPython(PYTHON_VANISHING_PEERS, iPort, strSignal); });
    EXPECT_TRUE(WaitUntil([&] { return hub.Events().size() == 2u; })) << hub.Events().size();
    FILE* pSignal = fopen(strSignal.c_str(), "w");
    if (pSignal)
        fclose(pSignal);
    const int iStatus = peer.get();
    unlink(strSignal.c_str());
    rmdir(szFolder);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    EXPECT_TRUE(WaitUntil([&] { return set.GetCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return hub.m_iTerminations.load() == 3; }));
    // The first two links each completed one frame; the third only a part of a header.
    EXPECT_EQ(hub.Events().size(), 2u);
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    bStop.store(true);
    stepper.join();
    pServer->Disconnect();
    pServer->Release();
    loop.Stop();
}

TEST(ConnectionContextLoopback, ConnectFloodFromOneAddressIsHeldAtTheLimit)
{
    CRecordingHub hub;
    CTextsLogger logger;
    CConnectionsSet set;
    CContextManager manager(hub, set, &logger);
    CLoopThreads loop(2);
    int iPort = 0;
    IConnectionsListener* pServer =
        CSocketConnectionsProvider::GetInstance()->CreateConnectionsServer("127.0.0.1", &iPort, &manager);
    ASSERT_NE(pServer, nullptr);
    pServer->AddRef();
    char szFolder[] = "/tmp/velvane-context-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    const std::string strSignal = std::string(szFolder) + "/frames-handled";
    const auto start = std::chrono::steady_clock::now();
    auto peer = std::async(std::launch::async, [&] { return RunPython(PYTHON_CONNECT_FLOOD, iPort, strSignal); });
    // One frame from each kept link, then the peer opens its next links.
    EXPECT_TRUE(WaitUntil([&] { return hub.Events().size() == 64u; }, std::chrono::seconds(30)))
        << hub.Events().size();
    FILE* pSignal = fopen(strSignal.c_str(), "w");
    if (pSignal)
        fclose(pSignal);
    const int iStatus = peer.get();
    const auto llSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    unlink(strSignal.c_str());
    rmdir(szFolder);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    // 236 refusals, logged at most once a second.
    EXPECT_LE(logger.Count("Too many unfinished links from one address"), llSeconds + 1);
    EXPECT_GE(logger.Count("Too many unfinished links from one address"), 1);
    // The peer is gone: every link leaves.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            set.Poll();
            return set.GetCount() == 0;
        }));
    pServer->Disconnect();
    pServer->Release();
    loop.Stop();
}
