// Live media of one device to many viewers through the real server, run by
// hand:   build/bench/bench_live_load [seconds per phase]
// One device streams one video channel of 1,000-byte media packets; 1,000
// logged-in viewers started the channel. Each phase is measured beside a
// minimal fan-out loop in this program (one thread writing the same framed
// packets to 1,000 non-blocking loopback sockets, skipping full ones), read
// by the same reader threads in the same run:
// - unpaced: media bytes per second delivered to all viewers;
// - paced at 600 kbit/s (25 frames of three packets a second, each frame's
//   packets in one write of the device): server CPU
//   time per viewer, server memory per viewer (kernel socket memory apart)
//   and the latency from the device's send to a viewer's receipt;
// - both again with 100 of the viewers no longer reading.
// BENCH_LIVE_VIEWERS names another number of viewers.
// Everything runs in a network namespace of its own, on its loopback only;
// VELVANE_BINARY names another server program to measure.

#include "../../service/LoopbackClient.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/epoll.h>
#include <thread>

using namespace velvane_bench;

namespace
{
// BENCH_LIVE_VIEWERS sets another number (the silent ones stay a tenth).
const int VIEWERS = std::getenv("BENCH_LIVE_VIEWERS") ? std::max(10, std::atoi(std::getenv("BENCH_LIVE_VIEWERS"))) : 1000;
const int SILENT_VIEWERS = VIEWERS / 10;
constexpr int DEVICE_ID = 1001;
constexpr int READER_THREADS = 6;
constexpr int PACKET_SIZE = 1000;            // a whole media packet
constexpr int MEDIA_HEADER_SIZE = 33;        // "KZT", type, version and the media fields
constexpr int PAYLOAD_SIZE = PACKET_SIZE - MEDIA_HEADER_SIZE;
constexpr int FRAME_SIZE = PACKET_SIZE + 8;  // with the TCP frame's marker and length
constexpr int PACED_FRAMES_PER_SECOND = 25;
constexpr int PACKETS_PER_FRAME = 3;         // 25 x 3 x 1,000 bytes x 8 = 600 kbit/s
constexpr int64_t LATENCY_BUCKET_NS = 10000; // 10 us
constexpr int LATENCY_BUCKETS = 100000;      // up to one second

// A framed video packet of the device; the payload starts with the time of
// its sending.
void BuildMediaFrame(uint8_t* pFrame, uint32_t uiSequence, uint32_t uiFlags)
{
    static const uint8_t s_abMarker[4] = {0x01, 0x2A, 0x53, 0xE8};
    std::memcpy(pFrame, s_abMarker, 4);
    const uint32_t uiLength = PACKET_SIZE;
    std::memcpy(pFrame + 4, &uiLength, 4);
    uint8_t* pPacket = pFrame + 8;
    std::memcpy(pPacket, "KZT", 3);
    pPacket[3] = 1; // video
    pPacket[4] = 2;
    const int32_t iDevice = DEVICE_ID;
    const int32_t iChannel = 0;
    const uint32_t uiPayload = PAYLOAD_SIZE;
    const uint64_t ullTime = static_cast<uint64_t>(NowNs() / 1000);
    std::memcpy(pPacket + 5, &iDevice, 4);
    std::memcpy(pPacket + 9, &iChannel, 4);
    std::memcpy(pPacket + 13, &uiSequence, 4);
    std::memcpy(pPacket + 17, &uiFlags, 4);
    std::memcpy(pPacket + 21, &uiPayload, 4);
    std::memcpy(pPacket + 25, &ullTime, 8);
    const int64_t llSent = NowNs();
    std::memcpy(pPacket + MEDIA_HEADER_SIZE, &llSent, 8);
}

// What the readers saw of media packets.
struct SCounts
{
    uint64_t m_ullBytes = 0;   // framed media packets
    uint64_t m_ullPackets = 0;
    std::vector<uint64_t> m_Latency = std::vector<uint64_t>(LATENCY_BUCKETS + 1);

    void Add(const SCounts& other)
    {
        m_ullBytes += other.m_ullBytes;
        m_ullPackets += other.m_ullPackets;
        for (size_t i = 0; i < m_Latency.size(); ++i)
            m_Latency[i] += other.m_Latency[i];
    }
    double Percentile(double dShare) const
    {
        uint64_t ullTotal = 0;
        for (uint64_t ullCount : m_Latency)
            ullTotal += ullCount;
        if (ullTotal == 0)
            return 0;
        const uint64_t ullWanted = static_cast<uint64_t>(static_cast<double>(ullTotal) * dShare);
        uint64_t ullSeen = 0;
        for (size_t i = 0; i < m_Latency.size(); ++i)
        {
            ullSeen += m_Latency[i];
            if (ullSeen > ullWanted)
                return static_cast<double>((static_cast<int64_t>(i) + 1) * LATENCY_BUCKET_NS) / 1e6; // ms
        }
        return static_cast<double>(LATENCY_BUCKETS * LATENCY_BUCKET_NS) / 1e6;
    }
};

// Reader threads, each with its own readiness set over a share of the
// sockets; they take every frame apart and count the media packets, with
// the latency from the time in the payload. A socket can be left unread.
class CReaders
{
public:
    CReaders()
    {
        for (int t = 0; t < READER_THREADS; ++t)
        {
            m_Threads.push_back(std::make_unique<SThread>());
            m_Threads.back()->m_iEpoll = epoll_create1(EPOLL_CLOEXEC);
        }
        for (auto& pThread : m_Threads)
            pThread->m_Thread = std::thread([this, p = pThread.get()] { Run(p); });
    }
    ~CReaders()
    {
        m_bStop = true;
        for (auto& pThread : m_Threads)
        {
            pThread->m_Thread.join();
            close(pThread->m_iEpoll);
        }
    }
    // Sockets are numbered in the order they are added.
    int Add(int iSocket)
    {
        const int iIndex = static_cast<int>(m_Sockets.size());
        m_Sockets.push_back(std::make_unique<SSocket>());
        m_Sockets.back()->m_iSocket = iSocket;
        m_Sockets.back()->m_iThread = iIndex % READER_THREADS;
        Watch(iIndex, true);
        return iIndex;
    }
    void Watch(int iIndex, bool bWatch)
    {
        SSocket& entry = *m_Sockets[static_cast<size_t>(iIndex)];
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &entry;
        epoll_ctl(m_Threads[static_cast<size_t>(entry.m_iThread)]->m_iEpoll, bWatch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL,
                  entry.m_iSocket, &event);
    }
    // Counts from now on; latency only when asked.
    void Reset(bool bLatency)
    {
        m_bLatency = bLatency;
        for (auto& pThread : m_Threads)
        {
            std::lock_guard lock(pThread->m_Mutex);
            pThread->m_Counts = SCounts();
        }
        for (auto& pSocket : m_Sockets)
            pSocket->m_ullPackets.store(0, std::memory_order_relaxed);
    }
    SCounts Take()
    {
        SCounts total;
        for (auto& pThread : m_Threads)
        {
            std::lock_guard lock(pThread->m_Mutex);
            total.Add(pThread->m_Counts);
        }
        return total;
    }
    // The fewest and the most media packets one of the sockets got.
    std::pair<uint64_t, uint64_t> Spread(const std::vector<int>& indexes) const
    {
        uint64_t ullMin = UINT64_MAX, ullMax = 0;
        for (int iIndex : indexes)
        {
            const uint64_t ullCount = m_Sockets[static_cast<size_t>(iIndex)]->m_ullPackets.load(std::memory_order_relaxed);
            ullMin = std::min(ullMin, ullCount);
            ullMax = std::max(ullMax, ullCount);
        }
        return {ullMin, ullMax};
    }
    // How many of the given sockets got fewer media packets than the share
    // since the last reset (taken while the readers are quiet).
    int CountBelow(const std::vector<int>& indexes, uint64_t ullShare) const
    {
        int iCount = 0;
        for (int iIndex : indexes)
            if (m_Sockets[static_cast<size_t>(iIndex)]->m_ullPackets.load(std::memory_order_relaxed) < ullShare)
                ++iCount;
        return iCount;
    }
    uint64_t AllBytes() const { return m_ullAllBytes.load(std::memory_order_relaxed); }

private:
    struct SSocket
    {
        int m_iSocket = -1;
        int m_iThread = 0;
        std::string m_Buffer;
        std::atomic<uint64_t> m_ullPackets{0}; // media packets since the last reset
    };
    struct SThread
    {
        int m_iEpoll = -1;
        std::thread m_Thread;
        std::mutex m_Mutex;
        SCounts m_Counts;
    };

    void Run(SThread* pThread)
    {
        TRACE_FRAME("CR::Run");
        epoll_event events[128];
        std::vector<char> chunk(1 << 16);
        while (!m_bStop)
        {
            const int iReady = epoll_wait(pThread->m_iEpoll, events, 128, 20);
            std::lock_guard lock(pThread->m_Mutex);
            for (int e = 0; e < iReady; ++e)
            {
                SSocket& entry = *static_cast<SSocket*>(events[e].data.ptr);
                const ssize_t lRead = recv(entry.m_iSocket, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (lRead <= 0)
                    continue;
                m_ullAllBytes.fetch_add(static_cast<uint64_t>(lRead), std::memory_order_relaxed);
                const int64_t llNow = NowNs();
                std::string& buffer = entry.m_Buffer;
                buffer.append(chunk.data(), static_cast<size_t>(lRead));
                size_t uiAt = 0;
                while (buffer.size() - uiAt >= 8)
                {
                    uint32_t uiLength = 0;
                    std::memcpy(&uiLength, buffer.data() + uiAt + 4, 4);
                    if (buffer.size() - uiAt < 8 + static_cast<size_t>(uiLength))
                        break;
                    const char* pBody = buffer.data() + uiAt + 8;
                    if (uiLength >= MEDIA_HEADER_SIZE + 8 && std::memcmp(pBody, "KZT", 3) == 0 && pBody[3] == 1)
                    {
                        SCounts& counts = pThread->m_Counts;
                        entry.m_ullPackets.fetch_add(1, std::memory_order_relaxed);
                        counts.m_ullBytes += 8 + uiLength;
                        ++counts.m_ullPackets;
                        if (m_bLatency.load(std::memory_order_relaxed))
                        {
                            int64_t llSent = 0;
                            std::memcpy(&llSent, pBody + MEDIA_HEADER_SIZE, 8);
                            const int64_t llBucket = std::clamp<int64_t>((llNow - llSent) / LATENCY_BUCKET_NS, 0,
                                                                         LATENCY_BUCKETS);
                            ++counts.m_Latency[static_cast<size_t>(llBucket)];
                        }
                    }
                    uiAt += 8 + uiLength;
                }
                buffer.erase(0, uiAt);
            }
        }
    }

    std::vector<std::unique_ptr<SSocket>> m_Sockets;
    std::vector<std::unique_ptr<SThread>> m_Threads;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bLatency{false};
    std::atomic<uint64_t> m_ullAllBytes{0};
};

// Calls send(pFrame) for the phase: unpaced as fast as it goes, paced as
// 25 frames of three packets a second. Answers the packets sent.
template <typename SendPacket>
uint64_t RunSource(double dSeconds, bool bPaced, SendPacket sendPacket)
{
    TRACE_FRAME("RunSource");
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    uint64_t ullPackets = 0;
    uint32_t uiFrame = 0;
    while (Clock::now() < end)
    {
        if (bPaced)
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * uiFrame / PACED_FRAMES_PER_SECOND));
        // A key frame a second, so that every viewer has one to start from.
        const uint32_t uiKey = uiFrame % PACED_FRAMES_PER_SECOND == 0 ? 0x08 : 0;
        for (int p = 0; p < PACKETS_PER_FRAME; ++p)
        {
            const uint32_t uiFlags = uiKey | (p == 0 ? 0x01 : 0) | (p == PACKETS_PER_FRAME - 1 ? 0x02 : 0);
            if (!sendPacket(uiFlags))
                return ullPackets;
            ++ullPackets;
        }
        ++uiFrame;
    }
    return ullPackets;
}

// The minimal fan-out loop: one thread, the same frames to every socket,
// a socket whose buffer is full skipped until it takes the rest of its frame.
class CReferenceLoop
{
public:
    explicit CReferenceLoop(CReaders& readers)
    {
        TRACE_FRAME("CRL::CRL");
        uint16_t wPort = 0;
        const int iListener = LoopbackListener(VIEWERS, &wPort);
        for (int i = 0; i < VIEWERS; ++i)
        {
            const int iWriter = Connect(wPort);
            const int iReader = accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC);
            fcntl(iWriter, F_SETFL, fcntl(iWriter, F_GETFL) | O_NONBLOCK);
            m_Writers.push_back({iWriter, 0, {}});
            m_Readers.push_back(iReader);
            m_ReaderIndexes.push_back(readers.Add(iReader));
        }
        close(iListener);
    }
    ~CReferenceLoop()
    {
        for (const SWriter& writer : m_Writers)
            close(writer.m_iSocket);
        for (int iSocket : m_Readers)
            close(iSocket);
    }
    const std::vector<int>& ReaderIndexes() const { return m_ReaderIndexes; }

    // Answers the packets it made and its thread's CPU seconds.
    uint64_t Run(double dSeconds, bool bPaced, double* pdCpuSeconds)
    {
        TRACE_FRAME("CRL::Run");
        uint8_t abFrame[FRAME_SIZE] = {};
        uint32_t uiSequence = 0;
        timespec cpuStart{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        const uint64_t ullPackets = RunSource(dSeconds, bPaced, [&](uint32_t uiFlags) {
            BuildMediaFrame(abFrame, uiSequence++, uiFlags);
            for (SWriter& writer : m_Writers)
            {
                if (writer.m_iLeft > 0)
                {
                    // The rest of an earlier frame first; this one is skipped.
                    const ssize_t lSent = send(writer.m_iSocket, writer.m_Rest + (FRAME_SIZE - writer.m_iLeft),
                                               static_cast<size_t>(writer.m_iLeft), MSG_NOSIGNAL);
                    if (lSent > 0)
                        writer.m_iLeft -= static_cast<int>(lSent);
                    continue;
                }
                const ssize_t lSent = send(writer.m_iSocket, abFrame, FRAME_SIZE, MSG_NOSIGNAL);
                if (lSent > 0 && lSent < FRAME_SIZE)
                {
                    std::memcpy(writer.m_Rest, abFrame, FRAME_SIZE);
                    writer.m_iLeft = FRAME_SIZE - static_cast<int>(lSent);
                }
            }
            return true;
        });
        timespec cpuEnd{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        *pdCpuSeconds = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                        static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
        return ullPackets;
    }

private:
    struct SWriter
    {
        int m_iSocket;
        int m_iLeft;
        uint8_t m_Rest[FRAME_SIZE];
    };
    std::vector<SWriter> m_Writers;
    std::vector<int> m_Readers;
    std::vector<int> m_ReaderIndexes;
};

// Server CPU seconds (user and system) so far.
double CpuSeconds(pid_t pid)
{
    return static_cast<double>(ReadCpuTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Pages of TCP socket memory the kernel has allocated.
int64_t TcpMemoryKiB()
{
    std::ifstream file("/proc/net/sockstat");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("TCP:", 0) == 0)
        {
            const size_t uiAt = line.find(" mem ");
            if (uiAt != std::string::npos)
                return std::atoll(line.c_str() + uiAt + 5) * sysconf(_SC_PAGESIZE) / 1024;
        }
    return -1;
}

// The device's own link: reads what the server sends it (commands) and
// remembers whether the stream was started.
class CDeviceLink
{
public:
    explicit CDeviceLink(int iSocket) : m_iSocket(iSocket)
    {
        m_Thread = std::thread([this] {
            std::vector<char> chunk(65536);
            std::string text;
            for (;;)
            {
                const ssize_t lRead = recv(m_iSocket, chunk.data(), chunk.size(), 0);
                if (lRead <= 0)
                    return;
                text.append(chunk.data(), static_cast<size_t>(lRead));
                if (text.find("Start Streaming") != std::string::npos)
                    m_bStarted = true;
                if (text.size() > 65536)
                    text.erase(0, text.size() - 64);
            }
        });
    }
    ~CDeviceLink()
    {
        shutdown(m_iSocket, SHUT_RDWR);
        m_Thread.join();
        close(m_iSocket);
    }
    bool IsStarted() const { return m_bStarted.load(); }
    int Socket() const { return m_iSocket; }

private:
    int m_iSocket;
    std::atomic<bool> m_bStarted{false};
    std::thread m_Thread;
};

struct SPhase
{
    double m_dSeconds = 0;
    uint64_t m_ullSentPackets = 0;
    SCounts m_Counts;
    double m_dCpuSeconds = 0;
    double BytesPerSecond() const { return static_cast<double>(m_Counts.m_ullBytes) / m_dSeconds; }
};

// Until nothing has arrived for half a second (what the last phase left in
// queues is gone before the next one is measured); answers when the last
// bytes came, to a tenth of a second.
Clock::time_point WaitQuiet(const CReaders& readers)
{
    TRACE_FRAME("WaitQuiet");
    uint64_t ullLast = readers.AllBytes();
    auto lastChange = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t ullNow = readers.AllBytes();
        if (ullNow != ullLast)
        {
            ullLast = ullNow;
            lastChange = Clock::now();
        }
        else if (Clock::now() - lastChange >= std::chrono::milliseconds(500))
            break;
    }
    return lastChange;
}

SPhase MeasureServer(CReaders& readers, CDeviceLink& device, pid_t pid, double dSeconds, bool bPaced)
{
    TRACE_FRAME("MeasureServer");
    static uint32_t s_uiSequence = 0;
    SPhase phase;
    WaitQuiet(readers);
    readers.Reset(bPaced);
    const double dCpuBefore = CpuSeconds(pid);
    const auto start = Clock::now();
    // Paced, a video frame's packets go back to back in one write, as an
    // encoder hands them over; unpaced, sixteen packets go in one write so
    // that the device is never the narrow part.
    std::vector<uint8_t> batch(static_cast<size_t>(FRAME_SIZE) * 16);
    int iInBatch = 0;
    phase.m_ullSentPackets = RunSource(dSeconds, bPaced, [&](uint32_t uiFlags) {
        BuildMediaFrame(batch.data() + static_cast<size_t>(iInBatch) * FRAME_SIZE, s_uiSequence++, uiFlags);
        ++iInBatch;
        if ((bPaced && (uiFlags & 0x02)) || iInBatch == 16)
        {
            const size_t uiLength = static_cast<size_t>(iInBatch) * FRAME_SIZE;
            iInBatch = 0;
            return SendAll(device.Socket(), batch.data(), uiLength);
        }
        return true;
    });
    // Until the last packet reached the viewers: a server that falls
    // behind delivers after the source stopped.
    const auto lastArrival = WaitQuiet(readers);
    phase.m_dSeconds = std::chrono::duration<double>(lastArrival - start).count();
    phase.m_dCpuSeconds = CpuSeconds(pid) - dCpuBefore;
    phase.m_Counts = readers.Take();
    return phase;
}

SPhase MeasureReference(CReaders& readers, CReferenceLoop& loop, double dSeconds, bool bPaced)
{
    TRACE_FRAME("MeasureReference");
    SPhase phase;
    WaitQuiet(readers);
    readers.Reset(bPaced);
    const auto start = Clock::now();
    phase.m_ullSentPackets = loop.Run(dSeconds, bPaced, &phase.m_dCpuSeconds);
    const auto lastArrival = WaitQuiet(readers);
    phase.m_dSeconds = std::chrono::duration<double>(lastArrival - start).count();
    phase.m_Counts = readers.Take();
    return phase;
}
} // namespace

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    const double dSeconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
    if (!EnterOwnNetwork())
    {
        std::perror("bench_live_load needs unprivileged user and network namespaces");
        return 1;
    }
    RaiseFileLimit();

    const std::string devicePassword = RandomHex();
    const std::string viewerPassword = RandomHex();
    std::string tables = "<kzt:AccessPermissionTables><kzt:AllowUnlistedDevices>False</kzt:AllowUnlistedDevices>"
                         "<kzt:AllowUnlistedUsers>False</kzt:AllowUnlistedUsers><kzt:UserPasswordTable>";
    for (int v = 0; v < VIEWERS; ++v)
        tables += "<kzt:UserPasswordEntry kzt:UserName=\"viewer" + std::to_string(v) + "\" kzt:Password=\"" +
                  viewerPassword + "\"/>";
    tables += "</kzt:UserPasswordTable><kzt:DevicePasswordTable><kzt:DevicePasswordEntry kzt:DeviceID=\"" +
              std::to_string(DEVICE_ID) + "\" kzt:Password=\"" + devicePassword +
              "\"/></kzt:DevicePasswordTable></kzt:AccessPermissionTables>";
    SRun run;
    std::string text;
    if (!StartProgram({VelvanePath(), "--foreground", "--data", "@FOLDER@/data", "--config-dir", "@FOLDER@",
                       "--tcp-port", "0", "--udp-port", "0", "--settings", "@FOLDER@/seed-settings.xml"},
                      {}, &run,
                      SettingsText("<kzt:Threads><kzt:Input>4</kzt:Input></kzt:Threads>"
                                   // The viewers and the device say nothing after they log in:
                                   // a phase that drains slowly must not time them out.
                                   "<kzt:Limits><kzt:DisconnectionSeconds>3600</kzt:DisconnectionSeconds>"
                                   "</kzt:Limits>",
                                   tables)) ||
        !WaitFor(&run, "READY=1", &text))
    {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const uint16_t wPort = static_cast<uint16_t>(std::atoi(text.c_str() + text.find("TCP port ") + 9));

    // The device: its configuration and a status with one video channel.
    const int iDevice = Connect(wPort);
    SendAll(iDevice, Frame(Message("<kzt:CaptureDeviceConfig kzt:DeviceID=\"" + std::to_string(DEVICE_ID) +
                                   "\" kzt:Password=\"" + devicePassword + "\"/>")));
    SendAll(iDevice,
            Frame(Message("<kzt:CaptureDeviceStatus kzt:DeviceID=\"" + std::to_string(DEVICE_ID) +
                          "\"><kzt:Name>bench camera</kzt:Name><kzt:VideoChannels><kzt:VideoChannel>"
                          "<kzt:Name>Camera</kzt:Name><kzt:Enable>True</kzt:Enable><kzt:Bitrate>600000</kzt:Bitrate>"
                          "<kzt:FrameRate>25</kzt:FrameRate><kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm>"
                          "</kzt:VideoChannel></kzt:VideoChannels><kzt:Streaming><kzt:MaxPacketSize>1000"
                          "</kzt:MaxPacketSize></kzt:Streaming></kzt:CaptureDeviceStatus>")));
    CDeviceLink device(iDevice);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t llRssBefore = ReadRssKiB(run.m_Pid);
    const int64_t llTcpBefore = TcpMemoryKiB();

    // The viewers log in, say they are ready and start the channel.
    CReaders readers;
    std::vector<int> viewers;
    std::vector<int> viewerIndexes;
    for (int v = 0; v < VIEWERS; ++v)
    {
        const int iSocket = Connect(wPort);
        if (iSocket < 0)
        {
            std::fprintf(stderr, "viewer %d could not connect\n", v);
            return 1;
        }
        SendAll(iSocket, Frame(Message("<kzt:MonitorIdentification><kzt:UserName>viewer" + std::to_string(v) +
                                       "</kzt:UserName><kzt:Password>" + viewerPassword +
                                       "</kzt:Password></kzt:MonitorIdentification>"
                                       "<kzt:MaintenanceMessage kzt:Type=\"Ready\"/>")));
        SendAll(iSocket, Frame(Message("<kzt:CaptureDeviceCommand kzt:DeviceID=\"" + std::to_string(DEVICE_ID) +
                                       "\" kzt:Type=\"Start Streaming\"><kzt:MediaType>Video</kzt:MediaType>"
                                       "<kzt:Index>0</kzt:Index></kzt:CaptureDeviceCommand>")));
        viewers.push_back(iSocket);
        viewerIndexes.push_back(readers.Add(iSocket));
    }
    // The viewers' own messages first; then a second of paced media, which
    // every viewer must see some of.
    WaitQuiet(readers);
    const int64_t llRssLoggedIn = ReadRssKiB(run.m_Pid);
    const SPhase warmUp = MeasureServer(readers, device, run.m_Pid, 1.0, true);
    const int iSilent = readers.CountBelow(viewerIndexes, 1);
    // Memory while streaming with nothing queued.
    const int64_t llRssStreaming = ReadRssKiB(run.m_Pid);
    const int64_t llTcpStreaming = TcpMemoryKiB();
    const auto spread = readers.Spread(viewerIndexes);
    std::printf("warm-up: %llu packets sent, %llu received by the viewers (%llu to %llu each), %d viewers got none\n",
                static_cast<unsigned long long>(warmUp.m_ullSentPackets),
                static_cast<unsigned long long>(warmUp.m_Counts.m_ullPackets),
                static_cast<unsigned long long>(spread.first), static_cast<unsigned long long>(spread.second), iSilent);

    CReferenceLoop loop(readers);
    auto report = [&](const char* szName, const SPhase& server, const SPhase& reference) {
        std::printf("%s: server %.1f MB/s to the viewers in %.1f s (%llu of %llu packets x viewers), reference %.1f "
                    "MB/s, ratio %.2f\n",
                    szName, server.BytesPerSecond() / 1e6, server.m_dSeconds,
                    static_cast<unsigned long long>(server.m_Counts.m_ullPackets),
                    static_cast<unsigned long long>(server.m_ullSentPackets * VIEWERS),
                    reference.BytesPerSecond() / 1e6,
                    reference.BytesPerSecond() > 0 ? server.BytesPerSecond() / reference.BytesPerSecond() : 0.0);
    };

    // Unpaced throughput.
    const SPhase unpaced = MeasureServer(readers, device, run.m_Pid, dSeconds, false);
    const SPhase unpacedReference = MeasureReference(readers, loop, dSeconds, false);
    report("unpaced", unpaced, unpacedReference);
    std::printf("  target: ratio at least 0.75\n");

    // Paced: CPU, memory and latency.
    const SPhase paced = MeasureServer(readers, device, run.m_Pid, dSeconds, true);
    const auto pacedSpread = readers.Spread(viewerIndexes);
    const SPhase pacedReference = MeasureReference(readers, loop, dSeconds, true);
    report("paced 600 kbit/s", paced, pacedReference);
    std::printf("  each viewer got %llu to %llu of the server's %llu packets\n",
                static_cast<unsigned long long>(pacedSpread.first), static_cast<unsigned long long>(pacedSpread.second),
                static_cast<unsigned long long>(paced.m_ullSentPackets));
    const double dServerCores = paced.m_dCpuSeconds / paced.m_dSeconds;
    const double dReferenceCores = pacedReference.m_dCpuSeconds / pacedReference.m_dSeconds;
    std::printf("  server CPU %.3f cores: %.0f viewers per core, %.2f Gb/s of media per core (reference loop: %.0f "
                "viewers per core); target at least 8,000\n",
                dServerCores, dServerCores > 0 ? VIEWERS / dServerCores : 0.0,
                dServerCores > 0 ? paced.BytesPerSecond() * 8 / 1e9 / dServerCores : 0.0,
                dReferenceCores > 0 ? VIEWERS / dReferenceCores : 0.0);
    std::printf("  server memory per viewer %.1f KB (RSS %lld KiB, %lld logged in, %lld after the warm-up); kernel TCP "
                "memory %lld -> %lld KiB, %.1f KB per viewer socket pair; target under 48 KB\n",
                static_cast<double>(llRssStreaming - llRssBefore) * 1.024 / VIEWERS,
                static_cast<long long>(llRssBefore), static_cast<long long>(llRssLoggedIn),
                static_cast<long long>(llRssStreaming),
                static_cast<long long>(llTcpBefore), static_cast<long long>(llTcpStreaming),
                static_cast<double>(llTcpStreaming - llTcpBefore) * 1.024 / VIEWERS);
    const double dP99 = paced.m_Counts.Percentile(0.99);
    const double dReferenceP99 = pacedReference.m_Counts.Percentile(0.99);
    std::printf("  latency device send to viewer receipt: p50 %.2f ms, p99 %.2f ms; reference p50 %.2f ms, p99 %.2f "
                "ms; server-added p99 %.2f ms (target under 10)\n",
                paced.m_Counts.Percentile(0.5), dP99, pacedReference.m_Counts.Percentile(0.5), dReferenceP99,
                dP99 - dReferenceP99);

    // 100 viewers stop reading; the others' figures beside the runs above,
    // per reading viewer.
    for (int v = 0; v < SILENT_VIEWERS; ++v)
        readers.Watch(viewerIndexes[static_cast<size_t>(v)], false);
    const SPhase silentUnpaced = MeasureServer(readers, device, run.m_Pid, dSeconds, false);
    const SPhase silentPaced = MeasureServer(readers, device, run.m_Pid, dSeconds, true);
    const double dAll = unpaced.BytesPerSecond() / VIEWERS;
    const double dOthers = silentUnpaced.BytesPerSecond() / (VIEWERS - SILENT_VIEWERS);
    std::printf("with %d viewers not reading: unpaced %.1f KB/s per reading viewer (%.1f before, %.2fx); paced p99 "
                "%.2f ms (%.2f before); paced delivery %.1f%% of the packets sent; target within 10%%\n",
                SILENT_VIEWERS, dOthers / 1e3, dAll / 1e3, dAll > 0 ? dOthers / dAll : 0.0,
                silentPaced.m_Counts.Percentile(0.99), dP99,
                silentPaced.m_ullSentPackets
                    ? 100.0 * static_cast<double>(silentPaced.m_Counts.m_ullPackets) /
                          static_cast<double>(silentPaced.m_ullSentPackets * (VIEWERS - SILENT_VIEWERS))
                    : 0.0);

    for (int iSocket : viewers)
        close(iSocket);
    const int iStatus = StopRun(&run);
    std::printf("server exit: %s\n", WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? "0" : "not 0");
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? 0 : 1;
}
