// A Client Start flood at the messaging UDP port of the real server, run by
// hand:
//   build/bench/bench_datagram_flood [rounds]
// Each round starts the server with default settings, waits a second, then
// sends 100,000 packet-stream Client Starts a second for 10 s from 15,000
// sockets, each on a loopback address of its own (as spoofed senders
// would), while:
// - the server's VmRSS is read every second;
// - legitimate clients on 127.0.0.1 start a session after 2, 5 and 8 s of
//   the flood and wait for their Server Start, sending the Client Start again
//   every 250 ms; the times until they are answered are printed (target:
//   2 s; -1: not within 10 s);
// - the links the server holds are asked for (SIGHUP's STATUS line) after
//   the flood; memory per session is the RSS growth over them.
// The RSS of the flood's last 5 s shows whether it stopped growing at the
// session cap. Everything runs in a network namespace of its own, on its
// loopback only. VELVANE_BENCH_FLOOD_RATE=<n> floods at another rate,
// VELVANE_BENCH_INPUT_THREADS=<n> gives the server n polling threads,
// VELVANE_BINARY names another server program to measure,
// VELVANE_BENCH_SERVER_LOG=<file> keeps the server's output.

#include "../service/LoopbackDatagrams.h"
#include "../service/VelvaneRun.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

using namespace velvane_bench;

namespace
{
int g_iFloodRate = 100000;
int g_iInputThreads = 0; // 0: the server's default
constexpr int FLOOD_SECONDS = 10;
constexpr int FLOOD_SOCKETS = 15000;
constexpr int FLOOD_THREADS = 3;
constexpr double CONNECT_TARGET_SECONDS = 2.0;
constexpr int LEGITIMATE_AT_SECONDS[] = {2, 5, 8};
constexpr uint8_t CLIENT_START = 47;
constexpr uint8_t SERVER_START = 48;
constexpr uint8_t FEATURES = 54;

// A packet-stream packet: "KZT", type, version 2, session, then the body.
std::vector<uint8_t> StreamPacket(uint8_t byType, uint8_t bySession, const std::vector<uint8_t>& body)
{
    TRACE_FRAME("StreamPacket");
    std::vector<uint8_t> bytes(6 + body.size());
    const uint8_t abyHeader[6] = {'K', 'Z', 'T', byType, 2, bySession};
    std::copy(abyHeader, abyHeader + 6, bytes.begin());
    std::copy(body.begin(), body.end(), bytes.begin() + 6);
    return bytes;
}

// Client Start: window 512, frame size 1100 (little-endian).
std::vector<uint8_t> ClientStart(uint8_t bySession)
{
    TRACE_FRAME("ClientStart");
    return StreamPacket(CLIENT_START, bySession, {0x00, 0x02, 0x4C, 0x04});
}

bool StartServer(SRun* pRun, sockaddr_in* pTarget)
{
    TRACE_FRAME("StartServer");
    std::string text;
    if (!StartProgram({VelvanePath(), "--foreground", "--data", "@FOLDER@/data", "--config-dir", "@FOLDER@",
                       "--tcp-port", "0", "--udp-port", "0", "--settings", "@FOLDER@/seed-settings.xml"},
                      {}, pRun,
                      SettingsText(g_iInputThreads > 0 ? "<kzt:Threads><kzt:Input>" + std::to_string(g_iInputThreads) +
                                                             "</kzt:Input></kzt:Threads>"
                                                       : "")) ||
        !WaitFor(pRun, "READY=1", &text))
        return false;
    const size_t uiAt = text.find("UDP port ");
    if (uiAt == std::string::npos)
        return false;
    *pTarget = sockaddr_in{};
    pTarget->sin_family = AF_INET;
    pTarget->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pTarget->sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + uiAt + 9)));
    return pTarget->sin_port != 0;
}

// The links the server holds, from the STATUS line SIGHUP asks for; -1
// when none came.
int LinksHeld(SRun* pRun)
{
    TRACE_FRAME("LinksHeld");
    kill(pRun->m_Pid, SIGHUP);
    std::string text;
    if (!WaitFor(pRun, " links, ", &text))
        return -1;
    const size_t uiAt = text.find(" links, ");
    size_t uiStart = text.rfind(", ", uiAt);
    uiStart = uiStart == std::string::npos ? 0 : uiStart + 2;
    return std::atoi(text.c_str() + uiStart);
}

// Seconds until the server answers a Client Start from 127.0.0.1 with its
// Server Start; -1 after 10 s.
double ConnectLegitimate(const sockaddr_in& target, uint8_t bySession)
{
    TRACE_FRAME("ConnectLegitimate");
    const int iSocket = BoundSocket("127.0.0.1", 1 << 20);
    timeval timeout{0, 20000};
    setsockopt(iSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const std::vector<uint8_t> start = ClientStart(bySession);
    const Clock::time_point from = Clock::now();
    Clock::time_point lastSent = from - std::chrono::seconds(1);
    double dSeconds = -1;
    while (Clock::now() - from < std::chrono::seconds(10))
    {
        if (Clock::now() - lastSent >= std::chrono::milliseconds(250))
        {
            sendto(iSocket, start.data(), start.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof(target));
            lastSent = Clock::now();
        }
        uint8_t abBuffer[2048];
        const ssize_t lLength = recv(iSocket, abBuffer, sizeof(abBuffer), 0);
        if (lLength >= 6 && abBuffer[3] == SERVER_START && abBuffer[5] == bySession)
        {
            dSeconds = std::chrono::duration<double>(Clock::now() - from).count();
            // The client's Features, as a real one goes on.
            const std::vector<uint8_t> features = StreamPacket(FEATURES, bySession, {1, 0, 0, 0});
            sendto(iSocket, features.data(), features.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof(target));
            break;
        }
    }
    close(iSocket);
    return dSeconds;
}

struct SRoundResult
{
    bool m_bMeasured = false;
    double m_dSentPerSecond = 0;
    int m_iLinks = -1;
    int64_t m_llBaseKiB = 0;
    std::vector<int64_t> m_RssKiB; // one a second of the flood
    std::vector<double> m_ConnectSeconds;
};

SRoundResult FloodRound()
{
    TRACE_FRAME("FloodRound");
    SRoundResult result;
    SRun run;
    sockaddr_in target{};
    if (!StartServer(&run, &target))
    {
        StopRun(&run);
        std::fprintf(stderr, "the server did not report READY=1 with its UDP port\n");
        return result;
    }
    std::vector<int> sockets;
    for (int i = 0; i < FLOOD_SOCKETS; ++i)
    {
        const int iSocket = BoundSocket("127." + std::to_string(1 + i / 62500) + "." + std::to_string((i / 250) % 250) +
                                         "." + std::to_string(1 + i % 250),
                                     4096);
        if (iSocket < 0)
            break;
        sockets.push_back(iSocket);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.m_llBaseKiB = ReadRssKiB(run.m_Pid);

    std::atomic<long long> llSent{0};
    const Clock::time_point from = Clock::now();
    const Clock::time_point until = from + std::chrono::seconds(FLOOD_SECONDS);
    std::vector<std::thread> flooders;
    for (int t = 0; t < FLOOD_THREADS; ++t)
    {
        flooders.emplace_back([&, t] {
            long long llCount = 0;
            size_t uiNext = static_cast<size_t>(t);
            while (Clock::now() < until)
            {
                const double dElapsed = std::chrono::duration<double>(Clock::now() - from).count();
                const long long llDue = static_cast<long long>(dElapsed * g_iFloodRate / FLOOD_THREADS);
                for (; llCount < llDue; ++llCount)
                {
                    const std::vector<uint8_t> start = ClientStart(static_cast<uint8_t>(llCount));
                    if (sendto(sockets[uiNext], start.data(), start.size(), 0,
                               reinterpret_cast<const sockaddr*>(&target), sizeof(target)) > 0)
                        llSent.fetch_add(1, std::memory_order_relaxed);
                    uiNext = (uiNext + FLOOD_THREADS) % sockets.size();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // Each legitimate client at its own time, however long an earlier one
    // waits.
    result.m_ConnectSeconds.assign(std::size(LEGITIMATE_AT_SECONDS), -1);
    std::vector<std::thread> legitimate;
    for (size_t i = 0; i < std::size(LEGITIMATE_AT_SECONDS); ++i)
    {
        legitimate.emplace_back([&, i] {
            std::this_thread::sleep_until(from + std::chrono::seconds(LEGITIMATE_AT_SECONDS[i]));
            result.m_ConnectSeconds[i] = ConnectLegitimate(target, static_cast<uint8_t>(0xA0 + i));
        });
    }
    for (int iSecond = 1; iSecond <= FLOOD_SECONDS; ++iSecond)
    {
        std::this_thread::sleep_until(from + std::chrono::seconds(iSecond));
        result.m_RssKiB.push_back(ReadRssKiB(run.m_Pid));
    }
    for (std::thread& flooder : flooders)
        flooder.join();
    result.m_dSentPerSecond =
        static_cast<double>(llSent.load()) / std::chrono::duration<double>(Clock::now() - from).count();
    for (std::thread& client : legitimate)
        client.join();
    result.m_iLinks = LinksHeld(&run);
    for (int iSocket : sockets)
        close(iSocket);
    const int iStatus = StopRun(&run);
    result.m_bMeasured = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 && result.m_iLinks >= 0;
    if (!result.m_bMeasured)
        std::fprintf(stderr, "the server did not answer the status request or did not exit cleanly (%d)\n",
                     iStatus);
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    const int iRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (!EnterOwnNetwork())
    {
        std::perror("bench_datagram_flood needs unprivileged user and network namespaces");
        return 1;
    }
    RaiseFileLimit();
    if (const char* szRate = std::getenv("VELVANE_BENCH_FLOOD_RATE"))
        g_iFloodRate = std::max(1, std::atoi(szRate));
    if (const char* szThreads = std::getenv("VELVANE_BENCH_INPUT_THREADS"))
        g_iInputThreads = std::max(0, std::atoi(szThreads));
    bool bAllMeasured = true;
    for (int iRound = 1; iRound <= iRounds; ++iRound)
    {
        const SRoundResult result = FloodRound();
        bAllMeasured = bAllMeasured && result.m_bMeasured;
        if (!result.m_bMeasured)
            continue;
        std::printf("round %d: %.0f Client Starts/s sent for %d s; server RSS %lld KiB before, each second:",
                    iRound, result.m_dSentPerSecond, FLOOD_SECONDS, static_cast<long long>(result.m_llBaseKiB));
        for (int64_t llKiB : result.m_RssKiB)
            std::printf(" %lld", static_cast<long long>(llKiB));
        const int64_t llEnd = result.m_RssKiB.back();
        const int64_t llMid = result.m_RssKiB[result.m_RssKiB.size() / 2 - 1];
        std::printf("\n  %d links held after the flood; RSS growth over the last %zu s: %lld KiB; "
                    "%.0f bytes of RSS per session held\n",
                    result.m_iLinks, result.m_RssKiB.size() / 2, static_cast<long long>(llEnd - llMid),
                    result.m_iLinks > 0 ? static_cast<double>(llEnd - result.m_llBaseKiB) * 1024.0 / result.m_iLinks
                                        : 0.0);
        std::printf("  legitimate client answered after");
        double dWorst = 0;
        for (double dSeconds : result.m_ConnectSeconds)
        {
            std::printf(" %.3f s", dSeconds);
            dWorst = dSeconds < 0 ? 1e9 : std::max(dWorst, dSeconds);
        }
        std::printf(" (target: within %.0f s: %s)\n", CONNECT_TARGET_SECONDS,
                    dWorst <= CONNECT_TARGET_SECONDS ? "met" : "missed");
        std::fflush(stdout);
    }
    return bAllMeasured ? 0 : 1;
}
