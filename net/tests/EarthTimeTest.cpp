// The SNTP client against a python3 time server on 127.0.0.1 that answers
// every query with forged answers first (another port, a wrong originate
// timestamp, client mode, a transmit time before the receive time, stratum
// 0, the alarm indicator, 47 bytes) and then, when asked to, the real one and
// a second real one. Only the first real answer counts.

#include "net/EarthTime.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "net/ConnectionsProvider.h"
#include "net/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace
{
using namespace nettest;

const char* const RESPONDER = R"PY(
import os, socket, struct, sys, time
path, honest = sys.argv[1], sys.argv[2] == "honest"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
with open(path + ".part", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(path + ".part", path)
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
R = (3909091328 << 32)
T = ((3909091328 + 1) << 32)
def answer(origin, first=0x24, stratum=2, r=R, t=T, size=48):
    b = bytes([first, stratum, 6, 0xEC]) + bytes(20) + origin + struct.pack(">QQ", r, t)
    return b[:size]
while True:
    q, peer = s.recvfrom(512)
    if len(q) != 48 or q[0] != 0x23:
        continue
    origin = q[40:48]
    other.sendto(answer(origin), peer)
    s.sendto(answer(bytes(8)), peer)
    s.sendto(answer(origin, first=0x23), peer)
    s.sendto(answer(origin, t=R - (1 << 32)), peer)
    s.sendto(answer(origin, stratum=0), peer)
    s.sendto(answer(origin, first=0xE4), peer)
    s.sendto(answer(origin, t=0), peer)
    s.sendto(answer(origin, size=47), peer)
    time.sleep(0.05)
    if honest:
        s.sendto(answer(origin), peer)
        s.sendto(answer(origin, t=(3909091328 + 5) << 32), peer)
)PY";

// The port the responder bound, read from the file it writes once bound
// (it binds port 0, so no other test can take the port first); 0 when it
// never wrote one.
int WaitForResponderPort(const std::string& strPath)
{
    // A deadline that only bounds a failure: the peer may start slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream file(strPath);
        int iPort = 0;
        if (file >> iPort && iPort > 0)
            return iPort;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

struct SSinkRecord
{
    std::mutex m_Mutex;
    int m_iTimestampCalls = 0;
    int m_iGlobalCalls = 0;
    uint64_t m_ullServerTime = 0;
    uint64_t m_ullLocalTime = 0;
    int64_t m_llGlobal = 0;
};

class EarthTimeTest : public ::testing::Test
{
protected:
    void Run(bool bHonest)
    {
        char szFolder[] = "/tmp/velvane-sntp-XXXXXX";
        ASSERT_NE(mkdtemp(szFolder), nullptr);
        const std::string strPortFile = std::string(szFolder) + "/port";
        CChildProcess responder({"python3", "-c", RESPONDER, strPortFile, bHonest ? "honest" : "forged"});
        const int iPort = WaitForResponderPort(strPortFile);
        std::filesystem::remove_all(szFolder);
        ASSERT_GT(iPort, 0);
        m_pTime = new AutoDeleteThreadObjectImpl<CEarthTime>();
        m_pTime->AddRef();
        m_pTime->SetLogger(&m_Logger);
        m_pTime->SetSinks(
            [this](uint64_t ullServer, uint64_t ullLocal)
            {
                std::lock_guard lock(m_Sink.m_Mutex);
                ++m_Sink.m_iTimestampCalls;
                m_Sink.m_ullServerTime = ullServer;
                m_Sink.m_ullLocalTime = ullLocal;
            },
            [this](int64_t llSeconds)
            {
                std::lock_guard lock(m_Sink.m_Mutex);
                ++m_Sink.m_iGlobalCalls;
                m_Sink.m_llGlobal = llSeconds;
            });
        ASSERT_TRUE(m_pTime->SetServer("127.0.0.1:" + std::to_string(iPort)));
        m_llBefore = GetUtcMicrosecondsSince1601();
        m_pTime->HandleNewNetworkAddress(CSocketConnectionsProvider::GetInstance(), u"lo", 0, 0, "127.0.0.1");
        // One query, so that exactly one honest answer comes back.
        EXPECT_TRUE(WaitUntil([&] { return m_pTime->WasAnswerSeen(); }));
        if (bHonest)
        {
            // Its sinks are called after it was seen.
            EXPECT_TRUE(WaitUntil([&] {
                std::lock_guard lock(m_Sink.m_Mutex);
                return m_Sink.m_iTimestampCalls >= 1 && m_Sink.m_iGlobalCalls >= 1;
            }));
        }
        // Room for a second answer or call, which must not come.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_llAfter = GetUtcMicrosecondsSince1601();
        m_pTime->Disconnect();
        responder.Stop();
    }
    void TearDown() override
    {
        if (m_pTime)
            m_pTime->Release();
    }

    CLoopThreads m_Loop;
    CCapturingXMLLogger m_Logger;
    CEarthTime* m_pTime = nullptr;
    SSinkRecord m_Sink;
    int64_t m_llBefore = 0;
    int64_t m_llAfter = 0;
};

TEST_F(EarthTimeTest, TheEchoedAnswerFromTheServerSetsTheTimeOnce)
{
    Run(true);
    ASSERT_TRUE(m_pTime->IsSynchronized());
    std::lock_guard lock(m_Sink.m_Mutex);
    EXPECT_EQ(m_Sink.m_iTimestampCalls, 1);
    EXPECT_EQ(m_Sink.m_iGlobalCalls, 1);
    // The mean of receive and transmit: half a second after the receive time.
    EXPECT_EQ(m_Sink.m_ullServerTime, (3909091328ull << 32) + 0x80000000ull);
    EXPECT_EQ(m_Sink.m_llGlobal, 1700102529);  // 2023-11-16 02:42:09 UTC
    EXPECT_GE(static_cast<int64_t>(m_Sink.m_ullLocalTime), m_llBefore - 5000000);
    EXPECT_LE(static_cast<int64_t>(m_Sink.m_ullLocalTime), m_llAfter);
    auto records = m_Logger.Records("Earth time");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_iLevel, LOG_LEVEL_WARNING);
    EXPECT_EQ(records[0].m_Parameters["Server-Address"], "127.0.0.1");
    EXPECT_EQ(records[0].m_Parameters["Global-Time"], "2023/11/16 02:42:09");
    EXPECT_EQ(records[0].m_Parameters["Server-rcv2snd-Time"], "1");
}

TEST_F(EarthTimeTest, ForgedAnswersChangeNothing)
{
    Run(false);
    EXPECT_TRUE(m_pTime->WasAnswerSeen());
    EXPECT_FALSE(m_pTime->IsSynchronized());
    std::lock_guard lock(m_Sink.m_Mutex);
    EXPECT_EQ(m_Sink.m_iTimestampCalls, 0);
    EXPECT_EQ(m_Sink.m_iGlobalCalls, 0);
    EXPECT_EQ(m_Logger.Count("Earth time"), 0);
}

TEST(EarthTimeSettingTest, HostAndPortTexts)
{
    struct SCase
    {
        const char* m_szText;
        bool m_bAccepted;
        const char* m_szHost;
        int m_iPort;
    };
    const SCase cases[] = {
        {"time.example", true, "time.example", 123}, {"127.0.0.1:10123", true, "127.0.0.1", 10123},
        {"", true, "", 123},                         {" host :99", true, "host", 99},
        {"host:", false, "", 0},                     {"host:0", false, "", 0},
        {"host:65536", false, "", 0},                {"host:12a", false, "", 0},
    };
    for (const SCase& c : cases)
    {
        std::string strHost = "unchanged";
        int iPort = -1;
        EXPECT_EQ(ParseTimeServerSetting(c.m_szText, &strHost, &iPort), c.m_bAccepted) << c.m_szText;
        if (c.m_bAccepted)
        {
            EXPECT_EQ(strHost, c.m_szHost) << c.m_szText;
            EXPECT_EQ(iPort, c.m_iPort) << c.m_szText;
        }
    }
    auto* pTime = new AutoDeleteThreadObjectImpl<CEarthTime>();
    pTime->AddRef();
    EXPECT_EQ(pTime->GetServer(), DEFAULT_SNTP_SERVER);
    EXPECT_FALSE(pTime->SetServer("host:0"));
    EXPECT_EQ(pTime->GetServer(), DEFAULT_SNTP_SERVER);
    EXPECT_TRUE(pTime->SetServer(""));
    EXPECT_EQ(pTime->GetServer(), "");
    // An empty setting sends nothing and makes nothing.
    pTime->HandleNewNetworkAddress(CSocketConnectionsProvider::GetInstance(), u"lo", 0, 0, "127.0.0.1");
    pTime->SendTimeQueries();
    EXPECT_FALSE(pTime->WasAnswerSeen());
    pTime->Release();
}
} // namespace
