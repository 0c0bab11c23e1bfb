// Status of many devices to many viewers through the real server, run by
// hand:   build/bench/bench_viewers [seconds]
// 1,000 devices connect and send their status messages unpaced; 100 viewers
// with the right to see them all are logged in and ready. The figure is
// status deliveries per second at the viewers, beside a plain loop in this
// program that writes the same frames to 100 loopback sockets of its own and
// reads them, in the same run (the issue's bound: at least half of it).
// Everything runs in a network namespace of its own, on its loopback only;
// VELVANE_BINARY names another server program to measure.

#include "../service/VelvaneRun.h"
#include "foundation/TraceFrame.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <thread>

using namespace velvane_bench;

namespace
{
constexpr int DEVICES = 1000;
constexpr int VIEWERS = 100;
constexpr int FIRST_DEVICE = 2001;
constexpr int SENDER_THREADS = 4;

std::string Frame(const std::string& body)
{
    TRACE_FRAME("Frame");
    std::string frame("\x01\x2A\x53\xE8", 4);
    const uint32_t uiLength = static_cast<uint32_t>(body.size());
    frame.append(reinterpret_cast<const char*>(&uiLength), 4);
    return frame + body;
}

std::string Message(const std::string& records)
{
    return "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
}

std::string StatusFrame(int iDevice)
{
    return Frame(Message("<kzt:CaptureDeviceStatus kzt:DeviceID=\"" + std::to_string(iDevice) +
                         "\"><kzt:Name>bench device</kzt:Name></kzt:CaptureDeviceStatus>"));
}

int Connect(uint16_t wPort)
{
    TRACE_FRAME("Connect");
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(wPort);
    if (connect(iSocket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0)
    {
        close(iSocket);
        return -1;
    }
    const int iOn = 1;
    setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
    return iSocket;
}

bool SendAll(int iSocket, const std::string& data)
{
    size_t uiSent = 0;
    while (uiSent < data.size())
    {
        const ssize_t lSent = send(iSocket, data.data() + uiSent, data.size() - uiSent, MSG_NOSIGNAL);
        if (lSent <= 0)
            return false;
        uiSent += static_cast<size_t>(lSent);
    }
    return true;
}

// Counts whole frames on a set of sockets (one epoll thread).
class CFrameCounter
{
public:
    explicit CFrameCounter(const std::vector<int>& sockets) : m_Buffers(sockets.size())
    {
        m_iEpoll = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < sockets.size(); ++i)
        {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, sockets[i], &event);
        }
        m_Sockets = sockets;
        m_Thread = std::thread([this] { Run(); });
    }
    ~CFrameCounter()
    {
        m_bStop = true;
        m_Thread.join();
        close(m_iEpoll);
    }
    uint64_t GetFrames() const { return m_ullFrames.load(); }

private:
    void Run()
    {
        TRACE_FRAME("CFC::Run");
        epoll_event events[64];
        std::vector<char> chunk(1 << 16);
        while (!m_bStop)
        {
            const int iReady = epoll_wait(m_iEpoll, events, 64, 50);
            for (int e = 0; e < iReady; ++e)
            {
                const size_t uiIndex = events[e].data.u64;
                const ssize_t lRead = recv(m_Sockets[uiIndex], chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (lRead <= 0)
                    continue;
                std::string& buffer = m_Buffers[uiIndex];
                buffer.append(chunk.data(), static_cast<size_t>(lRead));
                size_t uiAt = 0;
                while (buffer.size() - uiAt >= 8)
                {
                    uint32_t uiLength = 0;
                    std::memcpy(&uiLength, buffer.data() + uiAt + 4, 4);
                    if (buffer.size() - uiAt < 8 + static_cast<size_t>(uiLength))
                        break;
                    uiAt += 8 + uiLength;
                    m_ullFrames.fetch_add(1, std::memory_order_relaxed);
                }
                buffer.erase(0, uiAt);
            }
        }
    }

    int m_iEpoll = -1;
    std::vector<int> m_Sockets;
    std::vector<std::string> m_Buffers;
    std::atomic<uint64_t> m_ullFrames{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

// Frames counted until nothing new has come for the quiet time.
void WaitQuiet(const CFrameCounter& counter, double dQuietSeconds)
{
    TRACE_FRAME("WaitQuiet");
    uint64_t ullLast = counter.GetFrames();
    auto since = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t ullNow = counter.GetFrames();
        if (ullNow != ullLast)
        {
            ullLast = ullNow;
            since = Clock::now();
        }
        else if (std::chrono::duration<double>(Clock::now() - since).count() >= dQuietSeconds)
            return;
    }
}

// Each thread sends status frames round robin on its share of the devices
// for the given time; answers the frames sent.
uint64_t SendUnpaced(const std::vector<int>& sockets, const std::vector<std::string>& frames, double dSeconds,
                     bool bPaced)
{
    TRACE_FRAME("SendUnpaced");
    std::atomic<uint64_t> ullSent{0};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    for (int t = 0; t < SENDER_THREADS; ++t)
    {
        threads.emplace_back([&, t] {
            uint64_t ullMine = 0;
            // Paced: each device once a second, spread over the second.
            const auto gap = std::chrono::microseconds(1000000 * SENDER_THREADS / static_cast<int>(sockets.size()));
            auto next = Clock::now();
            while (Clock::now() < end)
                for (size_t i = static_cast<size_t>(t); i < sockets.size() && Clock::now() < end; i += SENDER_THREADS)
                {
                    if (bPaced)
                    {
                        next += gap;
                        std::this_thread::sleep_until(next);
                    }
                    ullMine += SendAll(sockets[i], frames[i]) ? 1 : 0;
                }
            ullSent += ullMine;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return ullSent.load();
}

// The plain loop: the same frames written to 100 loopback sockets of this
// program (one writer per 25) and counted at the other ends.
double PlainLoopRate(const std::vector<std::string>& frames, double dSeconds)
{
    TRACE_FRAME("PlainLoopRate");
    const int iListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t uiLength = sizeof(addr);
    getsockname(iListener, reinterpret_cast<sockaddr*>(&addr), &uiLength);
    listen(iListener, VIEWERS);
    std::vector<int> writers, readers;
    for (int i = 0; i < VIEWERS; ++i)
    {
        writers.push_back(Connect(ntohs(addr.sin_port)));
        readers.push_back(accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    close(iListener);
    CFrameCounter counter(readers);
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    for (int t = 0; t < SENDER_THREADS; ++t)
    {
        threads.emplace_back([&, t] {
            size_t uiFrame = static_cast<size_t>(t);
            while (Clock::now() < end)
            {
                const std::string& frame = frames[uiFrame % frames.size()];
                uiFrame += SENDER_THREADS;
                for (size_t v = static_cast<size_t>(t); v < writers.size(); v += SENDER_THREADS)
                    SendAll(writers[v], frame);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const uint64_t ullAtEnd = counter.GetFrames();
    for (int iSocket : writers)
        close(iSocket);
    for (int iSocket : readers)
        close(iSocket);
    return static_cast<double>(ullAtEnd) / dSeconds;
}

std::string RandomHex()
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[9] = {};
    random.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    char szHex[19] = {};
    for (size_t i = 0; i < sizeof(bytes); ++i)
        std::snprintf(szHex + 2 * i, 3, "%02x", bytes[i]);
    return szHex;
}
} // namespace

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    const double dSeconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 3.0;
    // "paced": one status per device per second instead of unpaced.
    const bool bPaced = argc > 2 && std::string(argv[2]) == "paced";
    if (!EnterOwnNetwork())
    {
        std::perror("bench_viewers needs unprivileged user and network namespaces");
        return 1;
    }
    RaiseFileLimit();

    // Settings: the devices with passwords of this run, viewers listed
    // without device entries (the default level, 8, lets them see all).
    const std::string devicePassword = RandomHex();
    const std::string viewerPassword = RandomHex();
    std::string tables = "<kzt:AccessPermissionTables><kzt:AllowUnlistedDevices>False</kzt:AllowUnlistedDevices>"
                         "<kzt:AllowUnlistedUsers>False</kzt:AllowUnlistedUsers><kzt:UserPasswordTable>";
    for (int v = 0; v < VIEWERS; ++v)
        tables += "<kzt:UserPasswordEntry kzt:UserName=\"viewer" + std::to_string(v) + "\" kzt:Password=\"" +
                  viewerPassword + "\"/>";
    tables += "</kzt:UserPasswordTable><kzt:DevicePasswordTable>";
    for (int d = 0; d < DEVICES; ++d)
        tables += "<kzt:DevicePasswordEntry kzt:DeviceID=\"" + std::to_string(FIRST_DEVICE + d) +
                  "\" kzt:Password=\"" + devicePassword + "\"/>";
    tables += "</kzt:DevicePasswordTable></kzt:AccessPermissionTables>";
    SRun run;
    std::string text;
    if (!StartProgram({VelvanePath(), "--foreground", "--data", "@FOLDER@/data", "--config-dir", "@FOLDER@",
                       "--tcp-port", "0", "--udp-port", "0", "--settings", "@FOLDER@/seed-settings.xml"},
                      {}, &run, SettingsText("<kzt:Threads><kzt:Input>4</kzt:Input></kzt:Threads>", tables)) ||
        !WaitFor(&run, "READY=1", &text))
    {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const uint16_t wPort = static_cast<uint16_t>(std::atoi(text.c_str() + text.find("TCP port ") + 9));

    std::vector<int> viewers;
    for (int v = 0; v < VIEWERS; ++v)
    {
        const int iSocket = Connect(wPort);
        SendAll(iSocket, Frame(Message("<kzt:MonitorIdentification><kzt:UserName>viewer" + std::to_string(v) +
                                       "</kzt:UserName><kzt:Password>" + viewerPassword +
                                       "</kzt:Password></kzt:MonitorIdentification>"
                                       "<kzt:MaintenanceMessage kzt:Type=\"Ready\"/>")));
        viewers.push_back(iSocket);
    }
    CFrameCounter atViewers(viewers);
    std::vector<int> devices;
    std::vector<std::string> statusFrames;
    for (int d = 0; d < DEVICES; ++d)
    {
        const int iSocket = Connect(wPort);
        SendAll(iSocket, Frame(Message("<kzt:CaptureDeviceConfig kzt:DeviceID=\"" + std::to_string(FIRST_DEVICE + d) +
                                       "\" kzt:Password=\"" + devicePassword + "\"/>")));
        statusFrames.push_back(StatusFrame(FIRST_DEVICE + d));
        SendAll(iSocket, statusFrames.back());
        devices.push_back(iSocket);
    }
    // Every viewer learns of every device first (its information set).
    WaitQuiet(atViewers, 2.0);
    const uint64_t ullBefore = atViewers.GetFrames();
    const auto start = Clock::now();
    const uint64_t ullSent = SendUnpaced(devices, statusFrames, dSeconds, bPaced);
    WaitQuiet(atViewers, 1.0);
    const double dElapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t ullDelivered = atViewers.GetFrames() - ullBefore;
    const double dServerRate = static_cast<double>(ullDelivered) / dElapsed;
    const double dPlainRate = PlainLoopRate(statusFrames, dSeconds);
    std::printf("%s status messages sent by %d devices: %llu in %.1f s\n", bPaced ? "paced" : "unpaced", DEVICES,
                static_cast<unsigned long long>(ullSent), dSeconds);
    std::printf("deliveries to %d viewers through the server: %.0f/s (%llu frames, %llu status expected, %.1f s until "
                "the viewers went quiet)\n",
                VIEWERS, dServerRate, static_cast<unsigned long long>(ullDelivered),
                static_cast<unsigned long long>(ullSent * VIEWERS), dElapsed);
    std::printf("plain socket loop, same frames to %d sockets: %.0f/s\n", VIEWERS, dPlainRate);
    std::printf("ratio: %.2f (target: at least 0.5)\n", dPlainRate > 0 ? dServerRate / dPlainRate : 0.0);
    for (int iSocket : devices)
        close(iSocket);
    for (int iSocket : viewers)
        close(iSocket);
    const int iStatus = StopRun(&run);
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? 0 : 1;
}
