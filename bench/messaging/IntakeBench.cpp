// The hub's datagram intake under keep-alives: 10,000 datagram sessions,
// each begun over loopback by a type 18 start from an address of its own,
// then type 9 keep-alives from all of them as fast as one sending thread
// can, received by the server's own datagram listener and one polling
// thread (the default) into ProcessPacket. In the same run, phases
// alternating with it, the same sender feeds a plain receive loop on a
// socket with the listener's receive buffer. All the while a second thread
// floods the listener with type 9 from 64 unknown addresses and counts what
// comes back.
//
// Counters: "intake_per_s" and "plain_per_s" (keep-alives taken per
// second), their "ratio" (with its range over the rounds), what the sender
// managed ("sent_per_s"), "links" (sessions the hub holds), and the
// unknown senders' answers: per second in all and the most one address got,
// over the whole run, and the most in any one second (limits: 1,000 and 20
// a second).
//
// The sessions stay unconfirmed (confirmation needs the peer to answer a
// server packet, which a keep-alive never asks for); the cap on unconfirmed
// sessions is raised to hold them all. A keep-alive's path does not look
// at confirmation.

#include "../service/LoopbackDatagrams.h"
#include "foundation/RefCounted.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "net/ConnectionInterfaces.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "platform/Sockets.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using velvane_bench::BoundSocket;

using Clock = std::chrono::steady_clock;

constexpr int LINKS = 10000;
constexpr int STRANGERS = 64;
constexpr int STRANGER_RATE = 20000; // datagrams per second from all of them
constexpr int ROUNDS = 3;
constexpr auto PHASE = std::chrono::milliseconds(1000);
constexpr auto SETTLE = std::chrono::milliseconds(100);

// Forwards to the hub and counts the datagrams handed over.
class CCountingIntake : public IPacketParser
{
public:
    explicit CCountingIntake(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
    void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSender,
                       int iSenderPort, const void* pData, int iLength, IReturnablePacket* pPacket) override
    {
        TRACE_FRAME("CCountingIntake::ProcessPacket");
        // The links' keep-alives; the unknown senders' flood goes on beside.
        if (szSender && std::strncmp(szSender, "127.1.", 6) == 0)
            m_llTaken.fetch_add(1, std::memory_order_relaxed);
        m_pHub->ProcessPacket(pReceiver, pProvider, szSender, iSenderPort, pData, iLength, pPacket);
    }
    IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override
    {
        TRACE_FRAME("CCountingIntake::AllocatePacketBuffer");
        return m_pHub->AllocatePacketBuffer(ppBuffer, piSize);
    }
    std::atomic<long long> m_llTaken{0};

private:
    CMessagingProtocolManagement* m_pHub;
};

std::vector<uint8_t> Packet(uint8_t byType, const std::vector<uint8_t>& body = {})
{
    TRACE_FRAME("Packet");
    std::vector<uint8_t> bytes(5 + body.size());
    const uint8_t abyHeader[5] = {'K', 'Z', 'T', byType, 2};
    std::copy(abyHeader, abyHeader + 5, bytes.begin());
    std::copy(body.begin(), body.end(), bytes.begin() + 5);
    return bytes;
}

sockaddr_in LoopbackPort(int iPort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    return address;
}

struct SIntakeBench
{
    CSocketTrafficListener m_Loop;
    CSocketConnectionsProvider* m_pProvider = nullptr;
    CMessagingProtocolManagement* m_pHub = nullptr;
    CCountingIntake* m_pIntake = nullptr;
    IPacketsReceiver* m_pListener = nullptr;
    int m_iPort = 0;
    std::vector<int> m_Links;
    std::vector<int> m_Strangers;
    std::string m_Folder;
    bool m_bReady = false;

    SIntakeBench()
    {
        TRACE_FRAME("SIntakeBench");
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        char szTemplate[] = "/tmp/velvane-bench-XXXXXX";
        m_Folder = mkdtemp(szTemplate) ? szTemplate : "/tmp";
        m_pProvider = CSocketConnectionsProvider::GetInstance();
        m_pProvider->SetSocketTrafficListener(&m_Loop);
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->Initialize();
        for (char c : m_Folder)
            m_pHub->GetRecorderConfiguration()->m_wsRootDirectory.push_back(static_cast<char16_t>(c));
        SHubLinkLimits limits = m_pHub->GetLinkLimits();
        limits.m_iMaxUnconfirmedDatagramSessions = 2 * LINKS;
        m_pHub->SetLinkLimits(limits);
        m_pHub->StartPollingThreads(&m_Loop, 1);
        m_pIntake = new CCountingIntake(m_pHub);
        m_pListener = m_pProvider->CreateDatagramsListener(u"", "127.0.0.1", &m_iPort, false, m_pIntake);
        if (!m_pListener)
            return;
        m_pListener->AddRef();
        // A polling thread that found nothing to wait on looks again after
        // one cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        m_bReady = BeginSessions();
        for (int i = 0; i < STRANGERS && m_bReady; ++i)
        {
            m_Strangers.push_back(BoundSocket("127.3.0." + std::to_string(i + 1), 0));
            m_bReady = m_Strangers.back() >= 0;
        }
    }

    // One type 18 start (numbered, empty message) from each link's own
    // address, in steps the listener takes without loss; a start that was
    // lost is sent again.
    bool BeginSessions()
    {
        TRACE_FRAME("SIntakeBench::BeginSessions");
        // flags START | NUMBERED, serial 1, acknowledged 0, no payload
        const std::vector<uint8_t> start = Packet(18, {0x05, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        const sockaddr_in target = LoopbackPort(m_iPort);
        for (int i = 0; i < LINKS; ++i)
        {
            const int iSocket = BoundSocket("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                            4096);
            if (iSocket < 0)
                return false;
            m_Links.push_back(iSocket);
        }
        for (int iTry = 0; iTry < 20 && m_pHub->GetConnectionsCount() < LINKS; ++iTry)
        {
            for (int i = 0; i < LINKS; i += 200)
            {
                for (int j = i; j < std::min(LINKS, i + 200); ++j)
                    sendto(m_Links[j], start.data(), start.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                           sizeof(target));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (m_pHub->GetConnectionsCount() < LINKS)
            std::fprintf(stderr, "%d of %d sessions begun\n", m_pHub->GetConnectionsCount(), LINKS);
        return m_pHub->GetConnectionsCount() >= LINKS;
    }

    ~SIntakeBench()
    {
        TRACE_FRAME("~SIntakeBench");
        if (m_pListener)
        {
            m_pListener->Disconnect();
            m_pListener->Release();
        }
        m_pHub->StopPollingThreads();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pProvider->SetSocketTrafficListener(nullptr);
        delete m_pIntake;
        for (int iSocket : m_Links)
            close(iSocket);
        for (int iSocket : m_Strangers)
            close(iSocket);
        std::error_code error;
        std::filesystem::remove_all(m_Folder, error);
    }
};

void BM_KeepAliveIntake(benchmark::State& state)
{
    SIntakeBench bench;
    if (!bench.m_bReady)
    {
        state.SkipWithError("the listener did not start or the sessions were not all begun");
        return;
    }
    const int iPlain = BoundSocket("127.0.0.1", 0);
    SetDatagramReceiveBuffer(iPlain); // the listener's room
    timeval timeout{0, 20000};
    setsockopt(iPlain, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in plainAddress{};
    socklen_t length = sizeof(plainAddress);
    getsockname(iPlain, reinterpret_cast<sockaddr*>(&plainAddress), &length);

    // The port both senders aim at: the listener's or the plain socket's.
    std::atomic<int> iTargetPort{bench.m_iPort};
    std::atomic<bool> bStop{false};
    std::atomic<long long> llSent{0}, llPlainTaken{0}, llAnswers{0};
    std::vector<long long> answersPerStranger(STRANGERS, 0);
    // When each answer came, in microseconds since the flood began.
    std::vector<int64_t> answerTimes;

    std::thread plain([&] {
        uint8_t abBuffer[2048];
        while (!bStop.load(std::memory_order_relaxed))
            if (recv(iPlain, abBuffer, sizeof(abBuffer), 0) > 0)
                llPlainTaken.fetch_add(1, std::memory_order_relaxed);
    });
    const std::vector<uint8_t> keepAlive = Packet(9);
    std::thread sender([&] {
        long long llCount = 0;
        while (!bStop.load(std::memory_order_relaxed))
        {
            const sockaddr_in target = LoopbackPort(iTargetPort.load(std::memory_order_relaxed));
            for (int i = 0; i < LINKS; ++i)
                if (sendto(bench.m_Links[static_cast<size_t>(i)], keepAlive.data(), keepAlive.size(), 0,
                           reinterpret_cast<const sockaddr*>(&target), sizeof(target)) > 0)
                    ++llCount;
            llSent.store(llCount, std::memory_order_relaxed);
        }
    });
    std::thread strangers([&] {
        const auto start = Clock::now();
        long long llCount = 0;
        uint8_t abBuffer[2048];
        while (!bStop.load(std::memory_order_relaxed))
        {
            const sockaddr_in target = LoopbackPort(bench.m_iPort);
            const long long llDue = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                                        .count() * STRANGER_RATE / 1000000;
            for (; llCount < llDue; ++llCount)
                sendto(bench.m_Strangers[static_cast<size_t>(llCount % STRANGERS)], keepAlive.data(),
                       keepAlive.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
            for (int i = 0; i < STRANGERS; ++i)
                while (recv(bench.m_Strangers[static_cast<size_t>(i)], abBuffer, sizeof(abBuffer), MSG_DONTWAIT) > 0)
                {
                    ++answersPerStranger[static_cast<size_t>(i)];
                    llAnswers.fetch_add(1, std::memory_order_relaxed);
                    answerTimes.push_back(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
                }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    double dIntake = 0, dPlain = 0, dSent = 0;
    std::vector<double> ratios;
    const auto floodFrom = Clock::now();
    for (auto _ : state)
    {
        for (int iRound = 0; iRound < ROUNDS; ++iRound)
        {
            double adRate[2] = {0, 0};
            for (int iPhase = 0; iPhase < 2; ++iPhase)
            {
                const bool bIntake = iPhase == 1;
                iTargetPort = bIntake ? bench.m_iPort : ntohs(plainAddress.sin_port);
                std::this_thread::sleep_for(SETTLE);
                const auto from = Clock::now();
                const long long llTakenFrom = bIntake ? bench.m_pIntake->m_llTaken.load() : llPlainTaken.load();
                const long long llSentFrom = llSent.load();
                std::this_thread::sleep_for(PHASE);
                const double dSeconds = std::chrono::duration<double>(Clock::now() - from).count();
                const long long llTaken =
                    (bIntake ? bench.m_pIntake->m_llTaken.load() : llPlainTaken.load()) - llTakenFrom;
                adRate[iPhase] = static_cast<double>(llTaken) / dSeconds;
                dSent += static_cast<double>(llSent.load() - llSentFrom) / dSeconds / (2 * ROUNDS);
            }
            dPlain += adRate[0] / ROUNDS;
            dIntake += adRate[1] / ROUNDS;
            ratios.push_back(adRate[1] / adRate[0]);
        }
    }
    // Answers still on their way are taken before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bStop = true;
    const double dFloodSeconds = std::chrono::duration<double>(Clock::now() - floodFrom).count();
    plain.join();
    sender.join();
    strangers.join();
    close(iPlain);
    std::sort(ratios.begin(), ratios.end());
    state.counters["links"] = bench.m_pHub->GetConnectionsCount();
    state.counters["intake_per_s"] = dIntake;
    state.counters["plain_per_s"] = dPlain;
    state.counters["ratio"] = dIntake / dPlain;
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
    state.counters["sent_per_s"] = dSent;
    state.counters["stranger_answers_per_s"] = static_cast<double>(llAnswers.load()) / dFloodSeconds;
    size_t uiBusiest = 0;
    for (size_t i = 0, uiFirst = 0; i < answerTimes.size(); ++i)
    {
        while (answerTimes[i] - answerTimes[uiFirst] >= 1000000)
            ++uiFirst;
        uiBusiest = std::max(uiBusiest, i - uiFirst + 1);
    }
    state.counters["stranger_answers_busiest_second"] = static_cast<double>(uiBusiest);
    state.counters["stranger_answers_per_s_max_address"] =
        static_cast<double>(*std::max_element(answersPerStranger.begin(), answersPerStranger.end())) / dFloodSeconds;
}
BENCHMARK(BM_KeepAliveIntake)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace
