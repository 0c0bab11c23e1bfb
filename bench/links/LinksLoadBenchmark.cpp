// Load on the messaging TCP port of the real server, run by hand:
//   build/bench/bench_links [rounds]
// 1. Links per second that connect, send one binary frame, half-close and
//    see the server close, beside a minimal epoll loop in this program that
//    accepts, reads the frame's header and body and closes.
// 2. Server memory per idle binary link: 10,000 links that each sent one
//    small frame and stay open, from the server's VmRSS before and after.
//    While they are being opened, each link sends its small frame again every
//    15 s, so that none reaches the server's 60 s silence time-out however
//    long the opening takes (a connect whose SYN found the server's accept
//    queue full waits a second or more for its retry). Opening stops after
//    120 s; the figure is then over the links that are open. The counts of
//    slow connects and accept queue overflows are printed with it.
// 3. Devices found: 10,000 devices, each on a link of its own, send their
//    configuration with the password of the settings' table and their status
//    in one framed message; the time from the first connect until the server
//    has logged every one as found, and the server's RSS per connected device
//    (link and device together) once it has settled.
// Everything runs in a network namespace of its own, on its loopback only.
// VELVANE_BINARY names another server program to measure,
// VELVANE_BENCH_IDLE_ONLY=1 skips the rate rounds,
// VELVANE_BENCH_RATE_ONLY=1 the idle and devices rounds,
// VELVANE_BENCH_DEVICES_ONLY=1 runs the devices rounds alone, and
// VELVANE_BENCH_SERVER_LOG=<file> keeps the server's output.

#include "../service/LoopbackClient.h"
#include "../service/VelvaneRun.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace velvane_bench;

namespace
{
constexpr int CLIENT_THREADS = 8;
constexpr double RATE_SECONDS = 2.0;
constexpr int64_t RATE_MAX_LINKS = 400000;
constexpr int IDLE_LINKS = 10000;
constexpr int IDLE_SOURCE_ADDRESSES = 200;
constexpr int OPENER_THREADS = 16;
// Opening stops here; the links are kept from the silence time-out by
// sending their frame again after this many seconds.
constexpr double OPEN_SECONDS = 120.0;
constexpr double REFRESH_SECONDS = 15.0;

// Frame marker, body length 5, then a keep-alive packet ("KZT", type 9, version 2).
constexpr uint8_t FIRST_FRAME[] = {0x01, 0x2A, 0x53, 0xE8, 5, 0, 0, 0, 'K', 'Z', 'T', 9, 2};

sockaddr_in LoopbackAddress(uint32_t uiHost, uint16_t wPort)
{
    TRACE_FRAME("LoopbackAddress");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000000u | uiHost);
    addr.sin_port = htons(wPort);
    return addr;
}

// A connected blocking socket from the given loopback source, or -1.
int ConnectFrom(uint32_t uiSourceHost, uint16_t wPort)
{
    TRACE_FRAME("ConnectFrom");
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in source = LoopbackAddress(uiSourceHost, 0);
    const sockaddr_in target = LoopbackAddress(1, wPort);
    if (bind(iSocket, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
        connect(iSocket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0)
    {
        close(iSocket);
        return -1;
    }
    const int iOn = 1;
    setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
    return iSocket;
}

// One link: connect, send the frame, half-close, drain until the server
// closes (at most 2 s). True when the server closed it.
bool OneLink(uint32_t uiSourceHost, uint16_t wPort)
{
    TRACE_FRAME("OneLink");
    const int iSocket = ConnectFrom(uiSourceHost, wPort);
    if (iSocket < 0)
        return false;
    bool bClosed = false;
    if (send(iSocket, FIRST_FRAME, sizeof(FIRST_FRAME), MSG_NOSIGNAL) == sizeof(FIRST_FRAME))
    {
        shutdown(iSocket, SHUT_WR);
        timeval timeout{2, 0};
        setsockopt(iSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[512];
        for (;;)
        {
            const ssize_t lRead = recv(iSocket, buffer, sizeof(buffer), 0);
            if (lRead <= 0)
            {
                bClosed = lRead == 0 || errno == ECONNRESET;
                break;
            }
        }
    }
    close(iSocket);
    return bClosed;
}

struct SRate
{
    double m_dLinksPerSecond = 0;
    int64_t m_llFailed = 0;
};

// Client threads each from a source address of their own, for a bounded time
// and count. Every measurement takes fresh addresses: the closed links of the
// ones before stay in TIME_WAIT and would collide with new ports.
SRate MeasureRate(uint16_t wPort)
{
    TRACE_FRAME("MeasureRate");
    static uint32_t s_uiMeasurement = 0;
    const uint32_t uiSourceBase = (++s_uiMeasurement << 8) + 2;
    std::atomic<int64_t> done{0}, failed{0};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(RATE_SECONDS));
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENT_THREADS; ++i)
        threads.emplace_back([&, i] {
            while (Clock::now() < end && done.load(std::memory_order_relaxed) < RATE_MAX_LINKS)
            {
                if (OneLink(uiSourceBase + static_cast<uint32_t>(i), wPort))
                    done.fetch_add(1, std::memory_order_relaxed);
                else
                    failed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done.load()) / dSeconds, failed.load()};
}

// The minimal loop: one thread, epoll, accept, read the 8-byte header and
// the body it declares, close.
class CMinimalLoop
{
public:
    CMinimalLoop()
    {
        TRACE_FRAME("CMinimalLoop::CMinimalLoop");
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int iOn = 1;
        setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        sockaddr_in addr = LoopbackAddress(1, 0);
        bind(m_iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_iListen, 4096);
        socklen_t length = sizeof(addr);
        getsockname(m_iListen, reinterpret_cast<sockaddr*>(&addr), &length);
        m_wPort = ntohs(addr.sin_port);
        m_iEpoll = epoll_create1(EPOLL_CLOEXEC);
        m_iStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{EPOLLIN, {.fd = m_iListen}};
        epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, m_iListen, &event);
        event.data.fd = m_iStop;
        epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, m_iStop, &event);
        m_Thread = std::thread([this] { Run(); });
    }

    ~CMinimalLoop()
    {
        TRACE_FRAME("CMinimalLoop::~CMinimalLoop");
        const uint64_t ullOne = 1;
        [[maybe_unused]] const ssize_t lWritten = write(m_iStop, &ullOne, sizeof(ullOne));
        m_Thread.join();
        for (size_t i = 0; i < m_Read.size(); ++i)
            if (m_Read[i] >= 0)
                close(static_cast<int>(i));
        close(m_iListen);
        close(m_iEpoll);
        close(m_iStop);
    }

    uint16_t Port() const { return m_wPort; }

private:
    void Run()
    {
        TRACE_FRAME("CMinimalLoop::Run");
        epoll_event events[256];
        for (;;)
        {
            const int iCount = epoll_wait(m_iEpoll, events, 256, 1000);
            for (int i = 0; i < iCount; ++i)
            {
                const int iFd = events[i].data.fd;
                if (iFd == m_iStop)
                    return;
                if (iFd == m_iListen)
                    AcceptAll();
                else
                    ReadSome(iFd);
            }
        }
    }

    void AcceptAll()
    {
        TRACE_FRAME("CMinimalLoop::AcceptAll");
        for (;;)
        {
            const int iFd = accept4(m_iListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (iFd < 0)
                return;
            if (static_cast<size_t>(iFd) >= m_Read.size())
            {
                m_Read.resize(static_cast<size_t>(iFd) + 1, -1);
                m_Header.resize(static_cast<size_t>(iFd) + 1);
            }
            m_Read[static_cast<size_t>(iFd)] = 0;
            epoll_event event{EPOLLIN, {.fd = iFd}};
            epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, iFd, &event);
        }
    }

    void ReadSome(int iFd)
    {
        TRACE_FRAME("CMinimalLoop::ReadSome");
        int64_t& llRead = m_Read[static_cast<size_t>(iFd)];
        std::array<uint8_t, 8>& header = m_Header[static_cast<size_t>(iFd)];
        uint8_t buffer[4096];
        for (;;)
        {
            const ssize_t lGot = read(iFd, buffer, sizeof(buffer));
            if (lGot == 0 || (lGot < 0 && errno != EAGAIN))
                return Finish(iFd);
            if (lGot < 0)
                return;
            for (ssize_t i = 0; i < lGot && llRead + i < 8; ++i)
                header[static_cast<size_t>(llRead + i)] = buffer[i];
            llRead += lGot;
            if (llRead < 8)
                continue;
            uint32_t uiLength = 0;
            std::memcpy(&uiLength, header.data() + 4, 4);
            if (llRead >= 8 + static_cast<int64_t>(uiLength))
                return Finish(iFd);
        }
    }

    void Finish(int iFd)
    {
        TRACE_FRAME("CMinimalLoop::Finish");
        m_Read[static_cast<size_t>(iFd)] = -1;
        close(iFd);
    }

    int m_iListen = -1;
    int m_iEpoll = -1;
    int m_iStop = -1;
    uint16_t m_wPort = 0;
    std::vector<int64_t> m_Read;
    std::vector<std::array<uint8_t, 8>> m_Header;
    std::thread m_Thread;
};

// The server on the settings, with the TCP port it reports; a server that
// did not report it is stopped again, and said so.
bool StartServer(SRun* pRun, uint16_t* pwPort, const std::string& settingsText = SettingsText())
{
    TRACE_FRAME("StartServer");
    std::string text;
    if (StartProgram({VelvanePath(), "--foreground", "--data", "@FOLDER@/data", "--config-dir", "@FOLDER@",
                      "--tcp-port", "0", "--udp-port", "0", "--settings", "@FOLDER@/seed-settings.xml"},
                     {}, pRun, settingsText) &&
        WaitFor(pRun, "READY=1", &text) && text.find("TCP port ") != std::string::npos)
    {
        *pwPort = static_cast<uint16_t>(std::atoi(text.c_str() + text.find("TCP port ") + 9));
        if (*pwPort != 0)
            return true;
    }
    StopRun(pRun);
    std::fprintf(stderr, "the server did not report READY=1 with its TCP port\n");
    return false;
}

double Median(std::vector<double> values)
{
    TRACE_FRAME("Median");
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool RateRounds(int iRounds)
{
    TRACE_FRAME("RateRounds");
    SRun run;
    uint16_t wPort = 0;
    if (!StartServer(&run, &wPort))
        return false;
    CMinimalLoop minimal;
    std::vector<double> server, baseline, ratio;
    for (int i = 0; i < iRounds; ++i)
    {
        const SRate minimalRate = MeasureRate(minimal.Port());
        const SRate serverRate = MeasureRate(wPort);
        baseline.push_back(minimalRate.m_dLinksPerSecond);
        server.push_back(serverRate.m_dLinksPerSecond);
        ratio.push_back(serverRate.m_dLinksPerSecond / minimalRate.m_dLinksPerSecond);
        std::printf("round %d: server %.0f links/s (%lld failed), minimal loop %.0f links/s (%lld failed), "
                    "ratio %.2f\n",
                    i + 1, serverRate.m_dLinksPerSecond, static_cast<long long>(serverRate.m_llFailed),
                    minimalRate.m_dLinksPerSecond, static_cast<long long>(minimalRate.m_llFailed), ratio.back());
        std::fflush(stdout);
    }
    std::printf("accept, detect, first frame: median server %.0f links/s, minimal loop %.0f links/s, "
                "ratio %.2f (targets: 20000 links/s, 0.30)\n",
                Median(server), Median(baseline), Median(ratio));
    StopRun(&run);
    return true;
}

// A TcpExt counter of this network namespace (ListenOverflows, ListenDrops),
// or -1.
int64_t ReadTcpExtCounter(const char* szName)
{
    TRACE_FRAME("ReadTcpExtCounter");
    std::ifstream file("/proc/net/netstat");
    std::string strNames;
    std::string strValues;
    while (std::getline(file, strNames) && std::getline(file, strValues))
    {
        if (strNames.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream names(strNames);
        std::istringstream values(strValues);
        std::string strName;
        std::string strValue;
        while (names >> strName && values >> strValue)
            if (strName == szName)
                return std::atoll(strValue.c_str());
    }
    return -1;
}

// Waits until the server's RSS has not changed for a second (at most 10 s).
int64_t SettledRssKiB(pid_t pid)
{
    TRACE_FRAME("SettledRssKiB");
    int64_t llLast = ReadRssKiB(pid);
    for (int i = 0; i < 40; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const int64_t llNow = ReadRssKiB(pid);
        if (llNow == llLast && i >= 3)
            break;
        llLast = llNow;
    }
    return llLast;
}

// The links the server has closed, each read empty first.
int CountClosedByServer(const std::vector<int>& links)
{
    TRACE_FRAME("CountClosedByServer");
    int iClosed = 0;
    for (const int iSocket : links)
    {
        char buffer[4096];
        ssize_t lRead;
        while ((lRead = recv(iSocket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        {
        }
        if (lRead == 0 || (lRead < 0 && errno != EAGAIN))
            ++iClosed;
    }
    return iClosed;
}

// Sends a keep-alive packet on every link given to it before the server's
// silence time-out, however long the opening and the waits take, until it
// is stopped; then gives the links a last one each.
class CLinkKeeper
{
public:
    CLinkKeeper() : m_Thread([this] { Run(); }) {}
    ~CLinkKeeper() { Stop(); }
    CLinkKeeper(const CLinkKeeper&) = delete;
    CLinkKeeper& operator=(const CLinkKeeper&) = delete;

    void Add(int iSocket)
    {
        std::lock_guard lock(m_Mutex);
        m_Sent.emplace_back(iSocket, Clock::now());
    }
    // A last frame on every link: none is near its time-out while the
    // server's memory settles.
    void Stop()
    {
        TRACE_FRAME("CLinkKeeper::Stop");
        if (!m_bKeeping.exchange(false))
            return;
        m_Thread.join();
        for (auto& [iSocket, lastSent] : m_Sent)
            send(iSocket, FIRST_FRAME, sizeof(FIRST_FRAME), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

private:
    void Run()
    {
        TRACE_FRAME("CLinkKeeper::Run");
        while (m_bKeeping.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::lock_guard lock(m_Mutex);
            const Clock::time_point now = Clock::now();
            for (auto& [iSocket, lastSent] : m_Sent)
                if (now - lastSent > std::chrono::duration<double>(REFRESH_SECONDS) &&
                    send(iSocket, FIRST_FRAME, sizeof(FIRST_FRAME), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        sizeof(FIRST_FRAME))
                    lastSent = now;
        }
    }

    std::mutex m_Mutex;
    std::vector<std::pair<int, Clock::time_point>> m_Sent;
    std::atomic<bool> m_bKeeping{true};
    std::thread m_Thread; // last: it starts with the members above made
};

struct SOpening
{
    std::vector<int> m_Links;
    double m_dSeconds = 0;
    int64_t m_llSlowConnects = 0; // over 0.5 s
    double m_dSlowestSeconds = 0;
};

// Up to iCount links, each sending frameOf(i) first and then kept alive by
// the keeper. Several openers, each round-robin over source addresses of its
// own: each address has few links that have not completed their frame at any
// moment, and a connect that waits for a dropped SYN to be sent again does
// not hold up the others. Opening stops after OPEN_SECONDS.
SOpening OpenLinks(int iCount, uint16_t wPort, CLinkKeeper& keeper, const std::function<std::string(int)>& frameOf)
{
    TRACE_FRAME("OpenLinks");
    std::atomic<int64_t> llSlowConnects{0};
    std::atomic<int64_t> llSlowestUs{0};
    const Clock::time_point openStart = Clock::now();
    std::vector<std::vector<int>> opened(OPENER_THREADS);
    std::vector<std::thread> openers;
    for (int t = 0; t < OPENER_THREADS; ++t)
        openers.emplace_back([&, t] {
            for (int i = t; i < iCount && Clock::now() - openStart < std::chrono::duration<double>(OPEN_SECONDS);
                 i += OPENER_THREADS)
            {
                const Clock::time_point connectStart = Clock::now();
                const int iSocket = ConnectFrom(10 + static_cast<uint32_t>(i % IDLE_SOURCE_ADDRESSES), wPort);
                if (iSocket < 0)
                    return;
                const int64_t llUs =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - connectStart).count();
                if (llUs > 500000)
                    ++llSlowConnects;
                int64_t llSlowest = llSlowestUs.load();
                while (llUs > llSlowest && !llSlowestUs.compare_exchange_weak(llSlowest, llUs))
                {
                }
                if (!SendAll(iSocket, frameOf(i)))
                {
                    close(iSocket);
                    return;
                }
                opened[static_cast<size_t>(t)].push_back(iSocket);
                keeper.Add(iSocket);
            }
        });
    for (std::thread& opener : openers)
        opener.join();
    SOpening opening;
    for (const std::vector<int>& some : opened)
        opening.m_Links.insert(opening.m_Links.end(), some.begin(), some.end());
    opening.m_dSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
    opening.m_llSlowConnects = llSlowConnects.load();
    opening.m_dSlowestSeconds = static_cast<double>(llSlowestUs.load()) / 1e6;
    return opening;
}

bool IdleRound(double* pdBytesPerLink)
{
    TRACE_FRAME("IdleRound");
    SRun run;
    uint16_t wPort = 0;
    if (!StartServer(&run, &wPort))
        return false;
    // Warm the server's paths with a few links so first-use allocations stay
    // out of the figure.
    for (int i = 0; i < 100; ++i)
        OneLink(2, wPort);
    const int64_t llBefore = SettledRssKiB(run.m_Pid);
    const int64_t llOverflowsBefore = ReadTcpExtCounter("ListenOverflows");
    CLinkKeeper keeper;
    const std::string firstFrame(reinterpret_cast<const char*>(FIRST_FRAME), sizeof(FIRST_FRAME));
    const SOpening opening = OpenLinks(IDLE_LINKS, wPort, keeper, [&](int) { return firstFrame; });
    keeper.Stop();
    const std::vector<int>& links = opening.m_Links;
    const int64_t llAfter = SettledRssKiB(run.m_Pid);
    const int iClosed = CountClosedByServer(links);
    const int iOpen = static_cast<int>(links.size()) - iClosed;
    *pdBytesPerLink = iOpen > 0 ? static_cast<double>(llAfter - llBefore) * 1024.0 / iOpen : 0;
    std::printf("idle links: opened in %.1f s, %d open (%d closed by the server), RSS %lld KiB before, %lld KiB after, "
                "%.0f bytes per link\n",
                opening.m_dSeconds, iOpen, iClosed, static_cast<long long>(llBefore), static_cast<long long>(llAfter), *pdBytesPerLink);
    std::printf("  connects over 0.5 s: %lld, slowest %.2f s, listen queue overflows %lld\n",
                static_cast<long long>(opening.m_llSlowConnects), opening.m_dSlowestSeconds,
                static_cast<long long>(ReadTcpExtCounter("ListenOverflows") - llOverflowsBefore));
    std::fflush(stdout);
    for (const int iSocket : links)
        close(iSocket);
    StopRun(&run);
    if (iOpen < IDLE_LINKS)
        std::printf("  fewer than %d links were open at the measurement: the figure is over the open ones\n",
                    IDLE_LINKS);
    return iOpen > 0;
}

constexpr int DEVICE_LINKS = 10000;
constexpr int WARM_DEVICES = 100;
constexpr int FIRST_DEVICE_ID = 200000;
constexpr double FOUND_WAIT_SECONDS = 150.0;

// One framed XML message: the device's configuration with its password, then
// its status with a name.
std::string DeviceFrame(int iDeviceID, const std::string& password)
{
    TRACE_FRAME("DeviceFrame");
    const std::string id = std::to_string(iDeviceID);
    const std::string body = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceConfig kzt:DeviceID=\"" +
                             id + "\" kzt:Password=\"" + password + "\"/><kzt:CaptureDeviceStatus kzt:DeviceID=\"" +
                             id + "\"><kzt:Name>device " + id + "</kzt:Name></kzt:CaptureDeviceStatus></kzt:Message>";
    std::string frame(reinterpret_cast<const char*>(FIRST_FRAME), 4);
    const uint32_t uiLength = static_cast<uint32_t>(body.size());
    frame.append(reinterpret_cast<const char*>(&uiLength), 4);
    return frame + body;
}

// Counts the server's "found" log lines appended to the file since the
// offset, carrying a line cut at the end of the file over to the next call.
class CFoundLines
{
public:
    explicit CFoundLines(std::string path) : m_Path(std::move(path))
    {
        std::ifstream file(m_Path, std::ios::binary | std::ios::ate);
        m_llOffset = file ? static_cast<int64_t>(file.tellg()) : 0;
    }

    int64_t Count()
    {
        TRACE_FRAME("CFoundLines::Count");
        std::ifstream file(m_Path, std::ios::binary);
        if (!file)
            return m_llFound;
        file.seekg(m_llOffset);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t uiLastLine = text.rfind('\n');
        if (uiLastLine == std::string::npos)
            return m_llFound;
        text.resize(uiLastLine + 1);
        m_llOffset += static_cast<int64_t>(text.size());
        for (size_t uiAt = text.find(FOUND_TEXT); uiAt != std::string::npos; uiAt = text.find(FOUND_TEXT, uiAt + 1))
            ++m_llFound;
        return m_llFound;
    }

private:
    static constexpr const char* FOUND_TEXT = "Found Capture Device";
    std::string m_Path;
    int64_t m_llOffset = 0;
    int64_t m_llFound = 0;
};

bool DevicesRound(double* pdSecondsToFind, double* pdBytesPerDevice)
{
    TRACE_FRAME("DevicesRound");
    // The server's output goes to a file this round reads, unless the caller
    // keeps it in one of its own.
    setenv("VELVANE_BENCH_SERVER_LOG", "/tmp/velvane-bench-devices.log", 0);
    const std::string logPath = std::getenv("VELVANE_BENCH_SERVER_LOG");
    const std::string password = RandomHex();
    std::string tables = "<kzt:AccessPermissionTables><kzt:AllowUnlistedDevices>False</kzt:AllowUnlistedDevices>"
                         "<kzt:DevicePasswordTable>";
    for (int d = 0; d < DEVICE_LINKS + WARM_DEVICES; ++d)
        tables += "<kzt:DevicePasswordEntry kzt:DeviceID=\"" + std::to_string(FIRST_DEVICE_ID + d) +
                  "\" kzt:Password=\"" + password + "\"/>";
    tables += "</kzt:DevicePasswordTable></kzt:AccessPermissionTables>"
              "<kzt:LoggingParameters><kzt:LogSeverity>Status</kzt:LogSeverity></kzt:LoggingParameters>";
    SRun run;
    uint16_t wPort = 0;
    if (!StartServer(&run, &wPort, SettingsText("", tables)))
        return false;
    // A few devices first, on links that stay open, so that first-use
    // allocations stay out of the figure.
    std::vector<int> links;
    CFoundLines found(logPath);
    for (int d = 0; d < WARM_DEVICES; ++d)
    {
        const int iSocket = ConnectFrom(2 + static_cast<uint32_t>(d % 4), wPort);
        if (iSocket >= 0 && SendAll(iSocket, DeviceFrame(FIRST_DEVICE_ID + DEVICE_LINKS + d, password)))
            links.push_back(iSocket);
    }
    for (int i = 0; i < 100 && found.Count() < WARM_DEVICES; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t llWarmFound = found.Count();
    const int64_t llBefore = SettledRssKiB(run.m_Pid);
    const int64_t llFoundBefore = found.Count();

    const int64_t llOverflowsBefore = ReadTcpExtCounter("ListenOverflows");
    const Clock::time_point start = Clock::now();
    CLinkKeeper keeper;
    for (const int iSocket : links)
        keeper.Add(iSocket);
    const SOpening opening =
        OpenLinks(DEVICE_LINKS, wPort, keeper, [&](int i) { return DeviceFrame(FIRST_DEVICE_ID + i, password); });
    int64_t llFound = found.Count() - llFoundBefore;
    while (llFound < DEVICE_LINKS && Clock::now() - start < std::chrono::duration<double>(FOUND_WAIT_SECONDS))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        llFound = found.Count() - llFoundBefore;
    }
    *pdSecondsToFind = std::chrono::duration<double>(Clock::now() - start).count();
    links.insert(links.end(), opening.m_Links.begin(), opening.m_Links.end());
    keeper.Stop();
    const int64_t llAfter = SettledRssKiB(run.m_Pid);
    const int iClosed = CountClosedByServer(links);
    const int64_t llConnected = static_cast<int64_t>(links.size()) - WARM_DEVICES - iClosed;
    const int64_t llListenOverflows = ReadTcpExtCounter("ListenOverflows") - llOverflowsBefore;
    *pdBytesPerDevice = llConnected > 0 ? static_cast<double>(llAfter - llBefore) * 1024.0 / static_cast<double>(llConnected) : 0;
    std::printf("devices: %lld of %d found in %.2f s (links opened in %.2f s; %lld warm-up devices found), "
                "%lld connected, %d links closed by the server, RSS %lld KiB before, %lld KiB after, "
                "%.0f bytes per device; listen queue overflows %lld, connects over 0.5 s %lld\n",
                static_cast<long long>(llFound), DEVICE_LINKS, *pdSecondsToFind, opening.m_dSeconds,
                static_cast<long long>(llWarmFound), static_cast<long long>(llConnected), iClosed,
                static_cast<long long>(llBefore), static_cast<long long>(llAfter), *pdBytesPerDevice,
                static_cast<long long>(llListenOverflows), static_cast<long long>(opening.m_llSlowConnects));
    std::fflush(stdout);
    // All the devices leave at once, then the server is stopped: how long
    // both take is what a fleet's network failure and a restart cost.
    const Clock::time_point closing = Clock::now();
    for (const int iSocket : links)
        close(iSocket);
    const int iStatus = StopRun(&run);
    std::printf("  every link closed, then SIGTERM: the server exited after %.2f s (status %d)\n",
                std::chrono::duration<double>(Clock::now() - closing).count(),
                WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1);
    std::fflush(stdout);
    return llFound == DEVICE_LINKS && iClosed == 0;
}
}

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    const int iRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (!EnterOwnNetwork())
    {
        std::perror("bench_links needs unprivileged user and network namespaces");
        return 1;
    }
    RaiseFileLimit();
    const bool bDevicesOnly = std::getenv("VELVANE_BENCH_DEVICES_ONLY") != nullptr;
    if (!bDevicesOnly && !std::getenv("VELVANE_BENCH_IDLE_ONLY") && !RateRounds(iRounds))
        return 1;
    if (std::getenv("VELVANE_BENCH_RATE_ONLY"))
        return 0;
    std::vector<double> perLink;
    bool bMeasured = true;
    for (int i = 0; i < iRounds && !bDevicesOnly; ++i)
    {
        double dBytes = 0;
        bMeasured = IdleRound(&dBytes) && bMeasured;
        perLink.push_back(dBytes);
    }
    if (!bDevicesOnly)
        std::printf("idle detected binary link: median %.0f bytes of server RSS per link (target: under 24576)\n",
                    Median(perLink));
    std::vector<double> toFind, perDevice;
    for (int i = 0; i < iRounds; ++i)
    {
        double dSeconds = 0;
        double dBytes = 0;
        bMeasured = DevicesRound(&dSeconds, &dBytes) && bMeasured;
        toFind.push_back(dSeconds);
        perDevice.push_back(dBytes);
    }
    std::printf("devices with configuration and status: median %.2f s until all %d were found (target: 10 s), "
                "%.0f bytes of server RSS per connected device (target: under 49152)\n",
                Median(toFind), DEVICE_LINKS, Median(perDevice));
    return bMeasured ? 0 : 1;
}
