// Status of many devices to many viewers through the real server, and
// commands of viewers to devices and back, run by hand:
//   build/bench/bench_viewers [seconds] [unpaced|paced|commands|all]
// 1,000 devices connect; 100 viewers with the right to see them all are
// logged in and ready.
// - unpaced: the devices send status messages as fast as they can; the figure
//   is status deliveries per second at the viewers, beside a plain loop in
//   this program that writes the same frames to 100 loopback sockets of its
//   own and reads them with the same readers, in the same run (the bound: at
//   least half of it).
// - paced: one status per device per second; the figure is the time from the
//   device's send to the viewer's read (p50, p99), each status carrying its
//   send time in its name. The time to the status's arrival at the viewer's
//   socket is printed beside it (what this program's readers add is the
//   difference), with the slow ones by their place in the second and the
//   p50/p99 of each second, which tell the server's once-a-second work from
//   a backlog.
// - commands: 1,000 commands a second from the viewers, each to a device
//   that answers it at once along the viewer's chain; the figure is the round
//   trip viewer -> device -> viewer (p50, p99), beside a plain relay loop in
//   this program forwarding the same frames between the same kind of sockets.
//   The two take turns, three each, while the server runs with its devices
//   and viewers: the loop's viewers and devices are read by the same reader
//   threads as the server's, which carry the server's route statistics all
//   the while.
//   A round trip ends when the answer reaches the viewer's socket (the
//   kernel's receive time): the readers inflate every compressed frame, and
//   an answer read behind a viewer's route statistics would otherwise count
//   this program's inflating as the server's time. The round trip to this
//   program's handling is printed beside it, and its three parts: the leg to
//   the device, the simulated device's own time to answer (this program's,
//   not the server's) and the leg back from the device's answer. The kernel
//   tells the receive time of the last bytes a read returns: an answer read
//   together with bytes that came after it (a reader behind a viewer's route
//   statistics) is counted as arriving with them. Before both, the machine's
//   own time to wake a thread blocked on a pipe is printed (written from
//   another processor and from the same one), the floor under every
//   hand-off of the round trip.
// Only status records (and command answers) are counted: the server also
// sends its once-a-second route statistics and the devices' information sets.
// Everything runs in a network namespace of its own, on its loopback only;
// VELVANE_BINARY names another server program to measure;
// VELVANE_BENCH_PROGRESS=1 prints the counts while the program waits for
// the viewers to go quiet; VELVANE_BENCH_KINDS=1 prints how many frames of
// each message kind (element and type) the viewers read in the measurement.

#include "../service/LoopbackClient.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <string_view>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace velvane_bench;

namespace
{
constexpr int DEVICES = 1000;
constexpr int VIEWERS = 100;
constexpr int FIRST_DEVICE = 2001;
constexpr int SENDER_THREADS = 4;
constexpr int READER_THREADS = 4;
constexpr int COMMANDS_PER_SECOND = 1000;
constexpr int COMMAND_ROUNDS = 3; // turns of each side
constexpr char FRAME_MARKER[4] = {'\x01', '\x2A', '\x53', '\xE8'};

// A status of the device whose name carries the send time.
std::string StatusFrame(int iDevice, int64_t llSentNs)
{
    return Frame(Message("<kzt:CaptureDeviceStatus kzt:DeviceID=\"" + std::to_string(iDevice) + "\"><kzt:Name>t" +
                         std::to_string(llSentNs) + "</kzt:Name></kzt:CaptureDeviceStatus>"));
}

// A command whose chain's last id is its sequence number.
std::string CommandFrame(int iDevice, uint32_t uiSequence)
{
    return Frame(Message("<kzt:CaptureDeviceCommand kzt:DeviceID=\"" + std::to_string(iDevice) +
                         "\" kzt:Type=\"Set Port Value\" kzt:MonitorsChain=\"" + std::to_string(uiSequence) +
                         "\"><kzt:Index>1</kzt:Index><kzt:Value>1</kzt:Value></kzt:CaptureDeviceCommand>"));
}

// A device's answer along the chain the command arrived with.
std::string AnswerFrame(int iDevice, std::string_view chain)
{
    return Frame(Message("<kzt:MonitorCommand kzt:Type=\"Monitor Text Message\" kzt:Text=\"done\"><kzt:MonitorsChain>" +
                         std::string(chain) + "</kzt:MonitorsChain><kzt:DeviceID>" + std::to_string(iDevice) +
                         "</kzt:DeviceID></kzt:MonitorCommand>"));
}

// One socket is written by several threads: a frame goes out whole.
class CSocketWriters
{
public:
    explicit CSocketWriters(size_t uiCount) : m_Locks(uiCount) {}
    bool SendAll(const std::vector<int>& sockets, size_t uiIndex, std::string_view data)
    {
        std::lock_guard<std::mutex> lock(m_Locks[uiIndex]);
        size_t uiSent = 0;
        while (uiSent < data.size())
        {
            const ssize_t lSent = send(sockets[uiIndex], data.data() + uiSent, data.size() - uiSent, MSG_NOSIGNAL);
            if (lSent <= 0)
                return false;
            uiSent += static_cast<size_t>(lSent);
        }
        return true;
    }

private:
    std::vector<std::mutex> m_Locks;
};

// Inflates compressed frame bodies with one stream per reading thread.
class CInflater
{
public:
    CInflater() { m_bReady = inflateInit(&m_Stream) == Z_OK; }
    ~CInflater()
    {
        if (m_bReady)
            inflateEnd(&m_Stream);
    }
    CInflater(const CInflater&) = delete;
    CInflater& operator=(const CInflater&) = delete;

    // The text of a frame's body: inflated when it is compressed, empty for
    // a binary packet. A route statistics message (a hundred thousand a
    // second at the viewers, none of them counted) is inflated only as far
    // as its first record, which names its kind; anything else whole.
    std::string_view BodyText(std::string_view body)
    {
        if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x78)
            return body.substr(0, 3) == "KZT" ? std::string_view() : body;
        if (!m_bReady || inflateReset(&m_Stream) != Z_OK)
            return {};
        m_Text.resize(std::max<size_t>(m_Text.size(), 64 * 1024));
        m_Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        m_Stream.avail_in = static_cast<uInt>(body.size());
        m_Stream.next_out = reinterpret_cast<Bytef*>(m_Text.data());
        m_Stream.avail_out = static_cast<uInt>(HEAD_BYTES);
        int iResult = inflate(&m_Stream, Z_SYNC_FLUSH);
        if (iResult == Z_STREAM_END)
            return std::string_view(m_Text.data(), m_Stream.total_out);
        if (iResult != Z_OK && iResult != Z_BUF_ERROR)
            return {};
        const std::string_view head(m_Text.data(), m_Stream.total_out);
        const size_t uiFirst = head.find("<kzt:", head.find("<kzt:Message") + 1);
        const size_t uiFirstEnd = uiFirst == std::string_view::npos ? uiFirst : head.find('>', uiFirst);
        if (uiFirstEnd != std::string_view::npos &&
            head.substr(uiFirst, uiFirstEnd - uiFirst).find("\"Device Routing Statistics\"") != std::string_view::npos)
            return head;
        m_Stream.avail_out = static_cast<uInt>(m_Text.size() - m_Stream.total_out);
        iResult = inflate(&m_Stream, Z_FINISH);
        if (iResult != Z_STREAM_END)
            return {};
        return std::string_view(m_Text.data(), m_Stream.total_out);
    }

private:
    // Enough for the message element and the first record's start tag.
    static constexpr size_t HEAD_BYTES = 512;
    z_stream m_Stream{};
    bool m_bReady = false;
    std::string m_Text;
};

// The text between szOpen and the next '<' or '"'.
std::string_view Between(std::string_view text, std::string_view open)
{
    const size_t uiAt = text.find(open);
    if (uiAt == std::string_view::npos)
        return {};
    const size_t uiStart = uiAt + open.size();
    const size_t uiEnd = text.find_first_of("<\"", uiStart);
    return text.substr(uiStart, uiEnd == std::string_view::npos ? std::string_view::npos : uiEnd - uiStart);
}

int64_t ToInt(std::string_view text)
{
    int64_t llValue = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            break;
        llValue = llValue * 10 + (c - '0');
    }
    return llValue;
}

// Splits a socket's bytes into frame bodies; a wrong marker is counted and
// the socket is read no further.
class CFrameSplitter
{
public:
    template <typename TBody>
    bool Feed(const char* pData, size_t uiLength, TBody&& onBody)
    {
        if (m_bBroken)
            return false;
        m_Buffer.append(pData, uiLength);
        size_t uiAt = 0;
        while (m_Buffer.size() - uiAt >= 8)
        {
            if (std::memcmp(m_Buffer.data() + uiAt, FRAME_MARKER, 4) != 0)
            {
                m_bBroken = true;
                return false;
            }
            uint32_t uiBody = 0;
            std::memcpy(&uiBody, m_Buffer.data() + uiAt + 4, 4);
            if (m_Buffer.size() - uiAt < 8 + static_cast<size_t>(uiBody))
                break;
            onBody(std::string_view(m_Buffer.data() + uiAt + 8, uiBody));
            uiAt += 8 + uiBody;
        }
        m_Buffer.erase(0, uiAt);
        return true;
    }

private:
    std::string m_Buffer;
    bool m_bBroken = false;
};

// What the reading side saw.
struct SSeen
{
    std::atomic<uint64_t> m_ullFrames{0};
    std::atomic<uint64_t> m_ullStatus{0};
    std::atomic<uint64_t> m_ullAnswers{0};
    // Commands the server sent back as rejected (not counted as answers).
    std::atomic<uint64_t> m_ullRejected{0};
    std::atomic<uint64_t> m_ullBroken{0};
    std::mutex m_Mutex;
    std::vector<int64_t> m_StatusLatencies;
    // Of the same statuses: to their arrival at the viewer's socket (the
    // kernel's receive time), and their send times.
    std::vector<int64_t> m_StatusArrivals;
    std::vector<int64_t> m_StatusSentAt;
    // Round trips to the answer's arrival at the viewer's socket, and to
    // this program's handling of it.
    std::vector<int64_t> m_AnswerLatencies;
    std::vector<int64_t> m_AnswerHandled;
    // The send times of the answered commands, in the order of their round trips.
    std::vector<int64_t> m_AnswerSentAt;
    std::atomic<bool> m_bSampleStatus{false};
    // Send times of the commands by sequence number, and when each reached
    // its device's socket.
    std::vector<std::atomic<int64_t>> m_CommandSent = std::vector<std::atomic<int64_t>>(1 << 20);
    std::vector<std::atomic<int64_t>> m_CommandAtDevice = std::vector<std::atomic<int64_t>>(1 << 20);
    // When the device began to write its answer.
    std::vector<std::atomic<int64_t>> m_CommandAnswered = std::vector<std::atomic<int64_t>>(1 << 20);
    // Of each round trip: to the device's socket, the device's own time
    // (from there to the start of its answer's write), back from that start
    // to the viewer's socket, and from there to the answer's handling (this
    // program's own time).
    std::vector<int64_t> m_ToDevice, m_DeviceTime, m_Back, m_ReaderDelay;
    // Round trips less the simulated device's own time (its command's
    // arrival to the start of its answer's write): the relay's share.
    std::vector<int64_t> m_RelayShare;
    // Frames by message kind, when asked for.
    bool m_bCountKinds = std::getenv("VELVANE_BENCH_KINDS") != nullptr;
    // Route statistics frames by the 50 ms of the second they arrived in,
    // from the origin (set when the commands start): the server spreads each
    // second's burst over part of the second, and one that falls behind
    // spreads it over all of it.
    std::atomic<int64_t> m_llRouteOrigin{0};
    std::atomic<uint64_t> m_aullRouteBins[20] = {};
    std::map<std::string, uint64_t, std::less<>> m_Kinds;
};

// A message's kind: its first element inside "kzt:Message" and its type.
std::string MessageKind(std::string_view text)
{
    TRACE_FRAME("MessageKind");
    if (text.empty())
        return "(binary)";
    size_t uiAt = text.find("<kzt:Message");
    uiAt = uiAt == std::string_view::npos ? 0 : text.find("<kzt:", uiAt + 1);
    if (uiAt == std::string_view::npos)
        return "(other)";
    const size_t uiEnd = text.find_first_of(" />", uiAt);
    std::string kind(text.substr(uiAt + 1, uiEnd == std::string_view::npos ? std::string_view::npos : uiEnd - uiAt - 1));
    const size_t uiClose = text.find('>', uiAt);
    const std::string_view type = Between(text.substr(uiAt, uiClose == std::string_view::npos ? std::string_view::npos
                                                                                              : uiClose - uiAt),
                                          "kzt:Type=\"");
    if (!type.empty())
        kind += " " + std::string(type);
    return kind;
}

void CountKind(SSeen* pSeen, std::string_view text)
{
    if (!pSeen->m_bCountKinds)
        return;
    std::string kind = MessageKind(text);
    std::lock_guard<std::mutex> lock(pSeen->m_Mutex);
    ++pSeen->m_Kinds[kind];
}

void PrintKinds(SSeen* pSeen)
{
    TRACE_FRAME("PrintKinds");
    std::lock_guard<std::mutex> lock(pSeen->m_Mutex);
    for (const auto& [kind, ullCount] : pSeen->m_Kinds)
        std::printf("  frames of %s: %llu\n", kind.c_str(), static_cast<unsigned long long>(ullCount));
}

// Of the reading thread's last recv: when the kernel took in the last of
// the bytes it returned (this program's clock), and when the recv returned.
// A round trip ends at the first: how long this program then takes to get
// to the bytes and handle them is its own time, not the server's.
thread_local int64_t t_llArrivedNs = 0;
thread_local int64_t t_llReadNs = 0;

// Reads into the buffer with the kernel's arrival time of its last bytes;
// the time of the call when the kernel gives none.
ssize_t ReceiveStamped(int iSocket, char* pBuffer, size_t uiSize)
{
    iovec vector{pBuffer, uiSize};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t lRead = recvmsg(iSocket, &header, MSG_DONTWAIT);
    t_llReadNs = NowNs();
    t_llArrivedNs = t_llReadNs;
    if (lRead <= 0)
        return lRead;
    for (cmsghdr* pControl = CMSG_FIRSTHDR(&header); pControl; pControl = CMSG_NXTHDR(&header, pControl))
        if (pControl->cmsg_level == SOL_SOCKET && pControl->cmsg_type == SCM_TIMESTAMPNS)
        {
            timespec arrived{};
            std::memcpy(&arrived, CMSG_DATA(pControl), sizeof(arrived));
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            const int64_t llAgo = (static_cast<int64_t>(now.tv_sec) - arrived.tv_sec) * 1000000000 +
                                  (now.tv_nsec - arrived.tv_nsec);
            // Never later than the read, whatever the two clocks do meanwhile.
            if (llAgo > 0)
                t_llArrivedNs = t_llReadNs - llAgo;
        }
    return lRead;
}

// Reads frames on sockets with a few epoll threads and hands each body to a
// handler (socket index, body text).
class CReaders
{
public:
    using Handler = std::function<void(size_t, std::string_view)>;
    CReaders(const std::vector<int>& sockets, int iThreads, Handler handler, SSeen* pSeen)
        : m_Sockets(sockets), m_Splitters(sockets.size()), m_Handler(std::move(handler)), m_pSeen(pSeen)
    {
        for (int t = 0; t < iThreads; ++t)
        {
            const int iEpoll = epoll_create1(EPOLL_CLOEXEC);
            for (size_t i = static_cast<size_t>(t); i < sockets.size(); i += static_cast<size_t>(iThreads))
            {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u64 = i;
                epoll_ctl(iEpoll, EPOLL_CTL_ADD, sockets[i], &event);
                const int iOn = 1;
                setsockopt(sockets[i], SOL_SOCKET, SO_TIMESTAMPNS, &iOn, sizeof(iOn));
            }
            m_Threads.emplace_back([this, iEpoll] { Run(iEpoll); });
        }
    }
    ~CReaders()
    {
        m_bStop = true;
        for (std::thread& thread : m_Threads)
            thread.join();
    }

private:
    void Run(int iEpoll)
    {
        TRACE_FRAME("CR::Run");
        epoll_event events[64];
        std::vector<char> chunk(1 << 16);
        CInflater inflater;
        while (!m_bStop)
        {
            const int iReady = epoll_wait(iEpoll, events, 64, 50);
            for (int e = 0; e < iReady; ++e)
            {
                const size_t uiIndex = events[e].data.u64;
                const ssize_t lRead = ReceiveStamped(m_Sockets[uiIndex], chunk.data(), chunk.size());
                if (lRead <= 0)
                {
                    if (lRead == 0)
                        epoll_ctl(iEpoll, EPOLL_CTL_DEL, m_Sockets[uiIndex], nullptr);
                    continue;
                }
                const bool bFine = m_Splitters[uiIndex].Feed(chunk.data(), static_cast<size_t>(lRead),
                                                             [&](std::string_view body) {
                                                                 m_pSeen->m_ullFrames.fetch_add(1, std::memory_order_relaxed);
                                                                 m_Handler(uiIndex, inflater.BodyText(body));
                                                             });
                if (!bFine)
                {
                    m_pSeen->m_ullBroken.fetch_add(1);
                    epoll_ctl(iEpoll, EPOLL_CTL_DEL, m_Sockets[uiIndex], nullptr);
                }
            }
        }
        close(iEpoll);
    }

    std::vector<int> m_Sockets;
    std::vector<CFrameSplitter> m_Splitters;
    Handler m_Handler;
    SSeen* m_pSeen;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_Threads;
};

// A viewer's reading: status records (with their latency when sampled) and
// command answers (with their round trip).
void OnViewerText(SSeen* pSeen, std::string_view text)
{
    CountKind(pSeen, text);
    if (const int64_t llOrigin = pSeen->m_llRouteOrigin.load(std::memory_order_relaxed);
        llOrigin != 0 && t_llArrivedNs > llOrigin && text.find("\"Device Routing Statistics\"") != std::string_view::npos)
    {
        pSeen->m_aullRouteBins[((t_llArrivedNs - llOrigin) % 1000000000) / 50000000].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (text.find("<kzt:CaptureDeviceStatus") != std::string_view::npos)
    {
        pSeen->m_ullStatus.fetch_add(1, std::memory_order_relaxed);
        if (pSeen->m_bSampleStatus.load(std::memory_order_relaxed))
        {
            const int64_t llSent = ToInt(Between(text, "<kzt:Name>t"));
            const int64_t llNow = NowNs();
            std::lock_guard<std::mutex> lock(pSeen->m_Mutex);
            pSeen->m_StatusLatencies.push_back(llNow - llSent);
            pSeen->m_StatusArrivals.push_back(t_llArrivedNs - llSent);
            pSeen->m_StatusSentAt.push_back(llSent);
        }
    }
    else if (text.find("\"Device Command Rejected\"") != std::string_view::npos)
    {
        pSeen->m_ullRejected.fetch_add(1, std::memory_order_relaxed);
    }
    else if (text.find("Monitor Text Message") != std::string_view::npos)
    {
        std::string_view chain = Between(text, "<kzt:MonitorsChain>");
        if (chain.empty())
            chain = Between(text, "kzt:MonitorsChain=\"");
        const size_t uiSequence = static_cast<size_t>(ToInt(chain.substr(chain.rfind(',') + 1)));
        if (uiSequence == 0 || uiSequence >= pSeen->m_CommandSent.size())
            return;
        const int64_t llSent = pSeen->m_CommandSent[uiSequence].exchange(0);
        if (llSent == 0)
            return;
        const int64_t llNow = NowNs();
        const int64_t llAtDevice = pSeen->m_CommandAtDevice[uiSequence].exchange(0);
        const int64_t llAnswered = pSeen->m_CommandAnswered[uiSequence].exchange(0);
        pSeen->m_ullAnswers.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(pSeen->m_Mutex);
        pSeen->m_AnswerLatencies.push_back(t_llArrivedNs - llSent);
        pSeen->m_AnswerHandled.push_back(llNow - llSent);
        pSeen->m_AnswerSentAt.push_back(llSent);
        // Unknown legs (no note of the device's) count as nothing.
        const int64_t llDeviceTime = llAtDevice && llAnswered > llAtDevice ? llAnswered - llAtDevice : 0;
        pSeen->m_ToDevice.push_back(llAtDevice ? llAtDevice - llSent : 0);
        pSeen->m_DeviceTime.push_back(llDeviceTime);
        pSeen->m_Back.push_back(llAnswered ? t_llArrivedNs - llAnswered : 0);
        pSeen->m_ReaderDelay.push_back(llNow - t_llArrivedNs);
        pSeen->m_RelayShare.push_back(t_llArrivedNs - llSent - llDeviceTime);
    }
}

// A device's reading: each command is answered at once along its chain;
// its arrival is noted in the commands' sender's record.
void OnDeviceText(const std::vector<int>& devices, CSocketWriters* pWriters, SSeen* pCommands, size_t uiDevice,
                  std::string_view text)
{
    if (text.find("<kzt:CaptureDeviceCommand") == std::string_view::npos)
        return;
    const std::string_view chain = Between(text, "kzt:MonitorsChain=\"");
    if (chain.empty())
        return;
    const size_t uiSequence = static_cast<size_t>(ToInt(chain.substr(chain.rfind(',') + 1)));
    if (uiSequence > 0 && uiSequence < pCommands->m_CommandAtDevice.size())
        pCommands->m_CommandAtDevice[uiSequence].store(t_llArrivedNs);
    const std::string answer = AnswerFrame(FIRST_DEVICE + static_cast<int>(uiDevice), chain);
    // Noted before the write: the answer may reach the viewer before the
    // write returns, and the leg back starts with the write.
    if (uiSequence > 0 && uiSequence < pCommands->m_CommandAnswered.size())
        pCommands->m_CommandAnswered[uiSequence].store(NowNs());
    pWriters->SendAll(devices, uiDevice, answer);
}

// Status records and answers counted until none has come for the quiet
// time (the route statistics never stop).
void WaitQuiet(const SSeen& seen, double dQuietSeconds)
{
    TRACE_FRAME("WaitQuiet");
    uint64_t ullLast = seen.m_ullStatus.load() + seen.m_ullAnswers.load();
    auto since = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t ullNow = seen.m_ullStatus.load() + seen.m_ullAnswers.load();
        if (std::getenv("VELVANE_BENCH_PROGRESS"))
            std::fprintf(stderr, "frames %llu, status %llu\n", static_cast<unsigned long long>(ullNow),
                         static_cast<unsigned long long>(seen.m_ullStatus.load()));
        if (ullNow != ullLast)
        {
            ullLast = ullNow;
            since = Clock::now();
        }
        else if (std::chrono::duration<double>(Clock::now() - since).count() >= dQuietSeconds)
            return;
    }
}

Clock::time_point After(double dSeconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
}

// Each thread sends status frames round robin on its share of the sockets,
// for the given time, unpaced or each socket once a second; answers the
// frames sent. uiTargets > 1: the plain loop, where each thread writes each
// frame to its share of the targets.
uint64_t SendStatus(const std::vector<int>& sockets, CSocketWriters* pWriters, double dSeconds, bool bPaced,
                    size_t uiFrames)
{
    TRACE_FRAME("SendStatus");
    std::atomic<uint64_t> ullSent{0};
    std::vector<std::thread> threads;
    const auto end = After(dSeconds);
    for (int t = 0; t < SENDER_THREADS; ++t)
    {
        threads.emplace_back([&, t] {
            uint64_t ullMine = 0;

            auto next = Clock::now();
            // Through the server each thread sends its share of the devices'
            // frames; in the plain loop each thread sends every frame to its
            // share of the sockets.
            const bool bPlain = uiFrames != sockets.size();
            const size_t uiFirst = bPlain ? 0 : static_cast<size_t>(t);
            const size_t uiStep = bPlain ? 1 : SENDER_THREADS;
            const auto gap = std::chrono::microseconds(1000000 * static_cast<int>(uiStep) / static_cast<int>(uiFrames));
            while (Clock::now() < end)
                for (size_t i = uiFirst; i < uiFrames && Clock::now() < end; i += uiStep)
                {
                    if (bPaced)
                    {
                        next += gap;
                        std::this_thread::sleep_until(next);
                    }
                    const std::string frame = StatusFrame(FIRST_DEVICE + static_cast<int>(i), NowNs());
                    if (uiFrames == sockets.size())
                        ullMine += pWriters->SendAll(sockets, i, frame) ? 1 : 0;
                    else
                    {
                        // The plain loop: the frame to every socket, each
                        // thread writing to a share of them of its own.
                        for (size_t v = static_cast<size_t>(t); v < sockets.size(); v += SENDER_THREADS)
                            pWriters->SendAll(sockets, v, frame);
                        ++ullMine;
                    }
                }
            ullSent += ullMine;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return ullSent.load();
}

// Commands at the given rate from the viewers, round robin over viewers and
// devices; the sequence number is the chain's last id.
uint64_t SendCommands(const std::vector<int>& viewers, CSocketWriters* pWriters, SSeen* pSeen, double dSeconds)
{
    TRACE_FRAME("SendCommands");
    const auto end = After(dSeconds);
    const auto gap = std::chrono::nanoseconds(1000000000 / COMMANDS_PER_SECOND);
    auto next = Clock::now();
    uint32_t uiSequence = 0;
    while (Clock::now() < end && uiSequence + 1 < pSeen->m_CommandSent.size())
    {
        next += gap;
        std::this_thread::sleep_until(next);
        ++uiSequence;
        const std::string frame = CommandFrame(FIRST_DEVICE + static_cast<int>(uiSequence % DEVICES), uiSequence);
        pSeen->m_CommandSent[uiSequence].store(NowNs());
        pWriters->SendAll(viewers, uiSequence % viewers.size(), frame);
    }
    return uiSequence;
}

// Pairs of loopback sockets of this program: the first of each pair is
// ours to write, the second is the far end.
void SocketPairs(int iCount, std::vector<int>* pNear, std::vector<int>* pFar)
{
    TRACE_FRAME("SocketPairs");
    uint16_t wPort = 0;
    const int iListener = LoopbackListener(4096, &wPort);
    for (int i = 0; i < iCount; ++i)
    {
        pNear->push_back(Connect(wPort));
        const int iFar = accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC);
        const int iOn = 1;
        setsockopt(iFar, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
        pFar->push_back(iFar);
    }
    close(iListener);
}

void CloseAll(std::vector<int>& sockets)
{
    for (int iSocket : sockets)
        close(iSocket);
    sockets.clear();
}

double Percentile(std::vector<int64_t> values, double dFraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t uiAt = std::min(values.size() - 1, static_cast<size_t>(dFraction * static_cast<double>(values.size())));
    return static_cast<double>(values[uiAt]) / 1e6;
}

void PrintLatencies(const char* szWhat, const std::vector<int64_t>& values)
{
    std::printf("%s: %zu samples, p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n", szWhat, values.size(),
                Percentile(values, 0.5), Percentile(values, 0.99), Percentile(values, 0.999), Percentile(values, 1.0));
}

// Slow samples counted by the 50 ms of the second they were sent in, which
// tells periodic work of the server from scattered delays.
struct SSlowBySecondPart
{
    static constexpr int64_t BIN_NS = 50000000;
    static constexpr int BINS = 20;

    void Add(int64_t llSinceFirst)
    {
        ++m_uiSlow;
        ++m_aiBins[(llSinceFirst % 1000000000) / BIN_NS];
    }
    void Print(const char* szWhat) const
    {
        std::printf("%s: %zu; by the 50 ms of the second they were sent in:", szWhat, m_uiSlow);
        for (int iBin : m_aiBins)
            std::printf(" %d", iBin);
    }

    int m_aiBins[BINS] = {};
    size_t m_uiSlow = 0;
};

// Commands without an answer, by how far they got: not at their device's
// socket (lost on the way in), at the device but not answered by it, or
// answered but the answer never read back (lost on the way out); with the
// first few by sequence number, device and viewer.
void PrintUnanswered(const SSeen& seen, uint64_t ullSent)
{
    size_t auiCounts[3] = {};
    std::vector<uint64_t> first;
    for (uint64_t ullSequence = 1; ullSequence <= ullSent && ullSequence < seen.m_CommandSent.size(); ++ullSequence)
    {
        if (seen.m_CommandSent[ullSequence].load() == 0)
            continue;
        const int iStage = seen.m_CommandAnswered[ullSequence].load() != 0   ? 2
                           : seen.m_CommandAtDevice[ullSequence].load() != 0 ? 1
                                                                              : 0;
        ++auiCounts[iStage];
        if (first.size() < 10)
            first.push_back(ullSequence);
    }
    std::printf("unanswered: %zu not at the device, %zu at the device only, %zu answered but not read back; "
                "rejected: %llu",
                auiCounts[0], auiCounts[1], auiCounts[2], static_cast<unsigned long long>(seen.m_ullRejected.load()));
    for (uint64_t ullSequence : first)
        std::printf(" [#%llu device %d viewer %d]", static_cast<unsigned long long>(ullSequence),
                    FIRST_DEVICE + static_cast<int>(ullSequence % DEVICES), static_cast<int>(ullSequence % VIEWERS));
    std::printf("\n");
}

// The commands sent beside those answered, and where the unanswered ones
// got to when some are missing.
void PrintCommandCounts(const char* szWhat, const SSeen& seen, uint64_t ullSent)
{
    const uint64_t ullAnswered = seen.m_ullAnswers.load();
    std::printf("%scommands sent: %llu, answered: %llu\n", szWhat, static_cast<unsigned long long>(ullSent),
                static_cast<unsigned long long>(ullAnswered));
    if (ullAnswered != ullSent)
        PrintUnanswered(seen, ullSent);
}

// Where in the second the slow round trips were sent (from the first
// command's send time, in 50 ms bins), which tells periodic work of the
// server from scattered delays.
void PrintSlowRoundTrips(const SSeen& seen)
{
    constexpr int64_t SLOW_NS = 2000000;
    if (seen.m_AnswerSentAt.empty())
        return;
    const int64_t llFirst = *std::min_element(seen.m_AnswerSentAt.begin(), seen.m_AnswerSentAt.end());
    SSlowBySecondPart slow;
    for (size_t i = 0; i < seen.m_AnswerLatencies.size(); ++i)
        if (seen.m_AnswerLatencies[i] > SLOW_NS)
            slow.Add(seen.m_AnswerSentAt[i] - llFirst);
    slow.Print("round trips over 2 ms");
    std::printf("\n");
    const size_t uiSlow = slow.m_uiSlow;
    // Where the time went: to the device's socket, the device's own answer,
    // back to the viewer's socket, and this program's own handling after the
    // arrival.
    PrintLatencies("  to the answer's handling by this program", seen.m_AnswerHandled);
    PrintLatencies("  less the device's own time to answer", seen.m_RelayShare);
    PrintLatencies("  leg to the device", seen.m_ToDevice);
    PrintLatencies("  the device's own time to answer", seen.m_DeviceTime);
    PrintLatencies("  leg back to the viewer (from the device's answer)", seen.m_Back);
    PrintLatencies("  viewer's arrival to handling", seen.m_ReaderDelay);
    if (uiSlow == 0)
        return;
    double adSum[4] = {};
    for (size_t i = 0; i < seen.m_AnswerLatencies.size(); ++i)
        if (seen.m_AnswerLatencies[i] > SLOW_NS)
        {
            adSum[0] += static_cast<double>(seen.m_ToDevice[i]);
            adSum[1] += static_cast<double>(seen.m_DeviceTime[i]);
            adSum[2] += static_cast<double>(seen.m_Back[i]);
            adSum[3] += static_cast<double>(seen.m_ReaderDelay[i]);
        }
    const double dSlow = 1e6 * static_cast<double>(uiSlow);
    std::printf("  the slow ones on average: %.2f ms to the device, %.2f ms the device's own, %.2f ms back, "
                "%.2f ms handling\n",
                adSum[0] / dSlow, adSum[1] / dSlow, adSum[2] / dSlow, adSum[3] / dSlow);
}

// Of the paced statuses: the time to their arrival at the viewer's socket
// beside the time to this program's handling (the readers' own delay), how
// many took over 20 ms by the 50 ms of the second they were sent in, and
// the p99 of each second of the run, which tell periodic work of the server
// from a backlog that builds up.
void PrintSlowStatus(const SSeen& seen)
{
    constexpr int64_t SLOW_NS = 20000000;
    if (seen.m_StatusSentAt.empty())
        return;
    PrintLatencies("  to the arrival at the viewer's socket", seen.m_StatusArrivals);
    const int64_t llFirst = *std::min_element(seen.m_StatusSentAt.begin(), seen.m_StatusSentAt.end());
    SSlowBySecondPart slow;
    std::vector<std::vector<int64_t>> seconds;
    for (size_t i = 0; i < seen.m_StatusSentAt.size(); ++i)
    {
        const int64_t llSince = seen.m_StatusSentAt[i] - llFirst;
        const size_t uiSecond = static_cast<size_t>(llSince / 1000000000);
        if (seconds.size() <= uiSecond)
            seconds.resize(uiSecond + 1);
        seconds[uiSecond].push_back(seen.m_StatusLatencies[i]);
        if (seen.m_StatusLatencies[i] > SLOW_NS)
            slow.Add(llSince);
    }
    slow.Print("  statuses over 20 ms");
    std::printf("\n  p50/p99 of each second sent in (ms):");
    for (const std::vector<int64_t>& second : seconds)
        std::printf(" %.1f/%.1f", Percentile(second, 0.5), Percentile(second, 0.99));
    std::printf("\n");
}

// The plain loop for status: the same frames written to 100 sockets of this
// program and read by the same readers.
void PlainStatus(double dSeconds, bool bPaced, double* pdRate)
{
    TRACE_FRAME("PlainStatus");
    std::vector<int> writers, readers;
    SocketPairs(VIEWERS, &writers, &readers);
    SSeen seen;
    seen.m_bSampleStatus = bPaced;
    CSocketWriters writeLocks(writers.size());
    {
        CReaders reading(readers, READER_THREADS, [&](size_t, std::string_view text) { OnViewerText(&seen, text); },
                         &seen);
        const auto start = Clock::now();
        SendStatus(writers, &writeLocks, dSeconds, bPaced, DEVICES);
        WaitQuiet(seen, 0.5);
        *pdRate = static_cast<double>(seen.m_ullStatus.load()) /
                  std::chrono::duration<double>(Clock::now() - start).count();
        if (bPaced)
        {
            PrintLatencies("plain loop, status send to read", seen.m_StatusLatencies);
            PrintSlowStatus(seen);
        }
    }
    CloseAll(writers);
    CloseAll(readers);
}

// The machine's own floor for a hand-off between threads: one thread writes
// its clock to a pipe every millisecond and another, blocked on the pipe's
// read, notes how long the value took to reach it, on two processors and on
// one. Each round trip through the server takes at least two such
// hand-offs (and the simulated device one more); on a virtual machine whose
// idle processors sleep in the host, the first figure can be most of the
// round trip's p99.
void PrintWakeUpFloor()
{
    TRACE_FRAME("PrintWakeUpFloor");
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return;
    std::vector<int> processors;
    for (int c = 0; c < CPU_SETSIZE && processors.size() < 2; ++c)
        if (CPU_ISSET(c, &allowed))
            processors.push_back(c);
    auto pin = [](int iProcessor) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(iProcessor, &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    };
    auto measure = [&](int iWriter, int iReader) {
        int aiThere[2], aiBack[2];
        if (pipe(aiThere) != 0)
            return std::vector<int64_t>();
        if (pipe(aiBack) != 0)
        {
            close(aiThere[0]);
            close(aiThere[1]);
            return std::vector<int64_t>();
        }
        std::vector<int64_t> delays;
        std::thread reader([&] {
            pin(iReader);
            int64_t llSent = 0;
            while (read(aiThere[0], &llSent, sizeof(llSent)) == static_cast<ssize_t>(sizeof(llSent)))
            {
                delays.push_back(NowNs() - llSent);
                (void)!write(aiBack[1], "", 1);
            }
        });
        pin(iWriter);
        auto next = Clock::now();
        for (int i = 0; i < 2000; ++i)
        {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            const int64_t llSent = NowNs();
            char c = 0;
            if (write(aiThere[1], &llSent, sizeof(llSent)) != static_cast<ssize_t>(sizeof(llSent)) ||
                read(aiBack[0], &c, 1) != 1)
                break;
        }
        close(aiThere[1]);
        reader.join();
        close(aiThere[0]);
        close(aiBack[0]);
        close(aiBack[1]);
        // The calling thread goes on on every processor it had.
        pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
        return delays;
    };
    if (processors.size() == 2)
        PrintLatencies("this machine, a thread woken by one on another processor",
                       measure(processors[0], processors[1]));
    if (!processors.empty())
        PrintLatencies("this machine, a thread woken by one on the same processor",
                       measure(processors[0], processors[0]));
}

// The plain relay for commands: viewers and devices of this program, a relay
// thread between them forwarding each frame by the device id it names (a
// command) or by the viewer its sequence number names (an answer). Its
// viewers and devices are read by the same reader threads as the server's,
// which go on carrying the server's route statistics meanwhile.
class CPlainRelay
{
public:
    CPlainRelay()
    {
        TRACE_FRAME("CPR::CPR");
        SocketPairs(VIEWERS, &m_Viewers, &m_ViewersFar);
        SocketPairs(DEVICES, &m_Devices, &m_DevicesFar);
        std::vector<int> relayed(m_ViewersFar);
        relayed.insert(relayed.end(), m_DevicesFar.begin(), m_DevicesFar.end());
        m_pRelay = std::make_unique<CReaders>(
            relayed, 1,
            [this](size_t uiIndex, std::string_view text) {
                const std::string frame = Frame(text);
                if (uiIndex < m_ViewersFar.size())
                {
                    const int64_t llDevice = ToInt(Between(text, "kzt:DeviceID=\""));
                    if (llDevice >= FIRST_DEVICE && llDevice < FIRST_DEVICE + DEVICES)
                        m_DeviceFarLocks.SendAll(m_DevicesFar, static_cast<size_t>(llDevice - FIRST_DEVICE), frame);
                }
                else
                {
                    const std::string_view chain = Between(text, "<kzt:MonitorsChain>");
                    const size_t uiSequence = static_cast<size_t>(ToInt(chain.substr(chain.rfind(',') + 1)));
                    m_ViewerFarLocks.SendAll(m_ViewersFar, uiSequence % m_ViewersFar.size(), frame);
                }
            },
            &m_RelaySeen);
    }
    ~CPlainRelay()
    {
        m_pRelay.reset();
        CloseAll(m_Viewers);
        CloseAll(m_ViewersFar);
        CloseAll(m_Devices);
        CloseAll(m_DevicesFar);
    }

    std::vector<int> m_Viewers, m_ViewersFar, m_Devices, m_DevicesFar;
    CSocketWriters m_ViewerLocks{VIEWERS}, m_DeviceLocks{DEVICES};

private:
    CSocketWriters m_ViewerFarLocks{VIEWERS}, m_DeviceFarLocks{DEVICES};
    SSeen m_RelaySeen;
    std::unique_ptr<CReaders> m_pRelay;
};

// One server run: start, log in the viewers and connect the devices, run the
// mode, stop. Answers whether the server exited 0 on SIGTERM.
bool RunMode(const std::string& mode, double dSeconds)
{
    TRACE_FRAME("RunMode");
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
    // The plain status loops run first, on a machine without the server;
    // the plain relay of commands runs beside it, in turns with it.
    double dPlainRate = 0;
    if (mode == "commands")
        PrintWakeUpFloor();
    else
        PlainStatus(dSeconds, mode == "paced", &dPlainRate);
    SRun run;
    std::string text;
    if (!StartProgram({VelvanePath(), "--foreground", "--data", "@FOLDER@/data", "--config-dir", "@FOLDER@",
                       "--tcp-port", "0", "--udp-port", "0", "--settings", "@FOLDER@/seed-settings.xml"},
                      {}, &run, SettingsText("<kzt:Threads><kzt:Input>4</kzt:Input></kzt:Threads>", tables)) ||
        !WaitFor(&run, "READY=1", &text))
    {
        std::fprintf(stderr, "the server did not start\n");
        return false;
    }
    const uint16_t wPort = static_cast<uint16_t>(std::atoi(text.c_str() + text.find("TCP port ") + 9));

    SSeen atViewers;
    atViewers.m_bSampleStatus = mode == "paced";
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
    CSocketWriters viewerLocks(viewers.size());
    std::vector<int> devices;
    for (int d = 0; d < DEVICES; ++d)
    {
        const int iSocket = Connect(wPort);
        SendAll(iSocket, Frame(Message("<kzt:CaptureDeviceConfig kzt:DeviceID=\"" + std::to_string(FIRST_DEVICE + d) +
                                       "\" kzt:Password=\"" + devicePassword + "\"/>")));
        SendAll(iSocket, StatusFrame(FIRST_DEVICE + d, NowNs()));
        devices.push_back(iSocket);
    }
    CSocketWriters deviceLocks(devices.size());
    SSeen atDevices;
    bool bExited = false;
    {
        // The plain relay's viewers and devices come after the server's in
        // the same readers; each side's record of commands is the current
        // turn's.
        std::unique_ptr<CPlainRelay> pPlain = mode == "commands" ? std::make_unique<CPlainRelay>() : nullptr;
        std::atomic<SSeen*> pServerSeen{&atViewers};
        std::atomic<SSeen*> pPlainSeen{&atViewers};
        std::vector<int> allViewers(viewers), allDevices(devices);
        if (pPlain)
        {
            allViewers.insert(allViewers.end(), pPlain->m_Viewers.begin(), pPlain->m_Viewers.end());
            allDevices.insert(allDevices.end(), pPlain->m_Devices.begin(), pPlain->m_Devices.end());
        }
        CReaders viewerReading(
            allViewers, READER_THREADS,
            [&](size_t uiIndex, std::string_view body) {
                OnViewerText(uiIndex < viewers.size() ? pServerSeen.load() : pPlainSeen.load(), body);
            },
            &atViewers);
        CReaders deviceReading(
            allDevices, READER_THREADS,
            [&](size_t uiIndex, std::string_view body) {
                if (uiIndex < devices.size())
                    OnDeviceText(devices, &deviceLocks, pServerSeen.load(), uiIndex, body);
                else
                    OnDeviceText(pPlain->m_Devices, &pPlain->m_DeviceLocks, pPlainSeen.load(), uiIndex - devices.size(),
                                 body);
            },
            &atDevices);
        // Every viewer learns of every device first (its information set,
        // with the device's first status); the measurement starts after.
        const auto setsDeadline = After(120);
        while (atViewers.m_ullStatus.load() < static_cast<uint64_t>(DEVICES) * VIEWERS && Clock::now() < setsDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WaitQuiet(atViewers, 1.0);
        std::printf("-- %s, %d devices, %d viewers, %.0f s\n", mode.c_str(), DEVICES, VIEWERS, dSeconds);
        if (mode == "commands")
        {
            // Turns of the plain relay and the server, in the order plain,
            // server; server, plain; plain, server: the same devices'
            // readers and the same route statistics at the viewers' readers
            // in both. Every turn's record is kept: a late answer finds its
            // own.
            std::vector<std::unique_ptr<SSeen>> turns;
            std::vector<int64_t> pooled[2]; // plain, server
            double adP99Sum[2] = {};
            SSeen* apLast[2] = {};
            for (int r = 0; r < COMMAND_ROUNDS; ++r)
                for (int iTurn = 0; iTurn < 2; ++iTurn)
                {
                    const bool bServer = (iTurn == 1) == (r % 2 == 0);
                    turns.push_back(std::make_unique<SSeen>());
                    SSeen* pSeen = turns.back().get();
                    uint64_t ullSent = 0;
                    if (bServer)
                    {
                        pSeen->m_llRouteOrigin.store(NowNs());
                        pServerSeen.store(pSeen);
                        ullSent = SendCommands(viewers, &viewerLocks, pSeen, dSeconds);
                    }
                    else
                    {
                        pPlainSeen.store(pSeen);
                        ullSent = SendCommands(pPlain->m_Viewers, &pPlain->m_ViewerLocks, pSeen, dSeconds);
                    }
                    WaitQuiet(*pSeen, 1.0);
                    const char* szWho = bServer ? "through the server" : "plain relay loop";
                    std::printf("round %d, %s: ", r + 1, szWho);
                    PrintCommandCounts("", *pSeen, ullSent);
                    std::lock_guard<std::mutex> lock(pSeen->m_Mutex);
                    PrintLatencies(("round " + std::to_string(r + 1) + ", " + szWho +
                                    ", command round trip to the answer's arrival")
                                       .c_str(),
                                   pSeen->m_AnswerLatencies);
                    pooled[bServer].insert(pooled[bServer].end(), pSeen->m_AnswerLatencies.begin(),
                                           pSeen->m_AnswerLatencies.end());
                    adP99Sum[bServer] += Percentile(pSeen->m_AnswerLatencies, 0.99) / COMMAND_ROUNDS;
                    apLast[bServer] = pSeen;
                }
            std::printf("command round trip p99 (mean of %d turns each): plain relay loop %.2f ms, server %.2f ms, "
                        "ratio %.2f\n",
                        COMMAND_ROUNDS, adP99Sum[0], adP99Sum[1], adP99Sum[0] > 0 ? adP99Sum[1] / adP99Sum[0] : 0.0);
            PrintLatencies("all turns, plain relay loop, command round trip", pooled[0]);
            PrintLatencies("all turns, through the server, command round trip", pooled[1]);
            std::printf("last turn of the plain relay loop: ");
            PrintSlowRoundTrips(*apLast[0]);
            std::printf("last turn through the server: ");
            PrintSlowRoundTrips(*apLast[1]);
            std::printf("route statistics frames by the 50 ms of the second they arrived in (last server turn):");
            for (const std::atomic<uint64_t>& ullBin : apLast[1]->m_aullRouteBins)
                std::printf(" %llu", static_cast<unsigned long long>(ullBin.load()));
            std::printf("\n");
            PrintKinds(apLast[1]);
        }
        else
        {
            const bool bPaced = mode == "paced";
            const uint64_t ullStatusBefore = atViewers.m_ullStatus.load();
            const uint64_t ullFramesBefore = atViewers.m_ullFrames.load();
            {
                std::lock_guard<std::mutex> lock(atViewers.m_Mutex);
                atViewers.m_StatusLatencies.clear();
                atViewers.m_StatusArrivals.clear();
                atViewers.m_StatusSentAt.clear();
                atViewers.m_Kinds.clear();
            }
            const uint64_t ullTicksBefore = ReadCpuTicks(run.m_Pid);
            const auto start = Clock::now();
            const uint64_t ullSent = SendStatus(devices, &deviceLocks, dSeconds, bPaced, DEVICES);
            WaitQuiet(atViewers, 1.0);
            const double dElapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const double dServerCpu =
                static_cast<double>(ReadCpuTicks(run.m_Pid) - ullTicksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
            const uint64_t ullDelivered = atViewers.m_ullStatus.load() - ullStatusBefore;
            const double dServerRate = static_cast<double>(ullDelivered) / dElapsed;
            std::printf("plain socket loop: %.0f status deliveries/s\n", dPlainRate);
            std::printf("status messages sent: %llu in %.1f s\n", static_cast<unsigned long long>(ullSent), dSeconds);
            std::printf("through the server: %.0f status deliveries/s (%llu of %llu expected; %llu frames in all; "
                        "%.1f s until the viewers went quiet)\n",
                        dServerRate, static_cast<unsigned long long>(ullDelivered),
                        static_cast<unsigned long long>(ullSent * VIEWERS),
                        static_cast<unsigned long long>(atViewers.m_ullFrames.load() - ullFramesBefore), dElapsed);
            // The server's own CPU time, which the machine's other load does
            // not change as much as the rate.
            std::printf("server CPU: %.1f s, %.2f us per status delivery\n", dServerCpu,
                        ullDelivered ? dServerCpu * 1e6 / static_cast<double>(ullDelivered) : 0.0);
            if (bPaced)
            {
                PrintLatencies("through the server, status send to read", atViewers.m_StatusLatencies);
                PrintSlowStatus(atViewers);
            }
            if (!bPaced)
                std::printf("ratio: %.2f (target: at least 0.5)\n", dPlainRate > 0 ? dServerRate / dPlainRate : 0.0);
        }
        if (mode != "commands")
            PrintKinds(&atViewers);
        if (atViewers.m_ullBroken.load() || atDevices.m_ullBroken.load())
            std::printf("frames out of step: %llu viewer and %llu device sockets\n",
                        static_cast<unsigned long long>(atViewers.m_ullBroken.load()),
                        static_cast<unsigned long long>(atDevices.m_ullBroken.load()));
    }
    CloseAll(devices);
    CloseAll(viewers);
    const auto stopStart = Clock::now();
    const int iStatus = StopRun(&run);
    bExited = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
    std::printf("server stop on SIGTERM: %s after %.1f s\n",
                bExited                 ? "exit 0"
                : WIFSIGNALED(iStatus) ? ("signal " + std::to_string(WTERMSIG(iStatus))).c_str()
                                       : ("exit " + std::to_string(WEXITSTATUS(iStatus))).c_str(),
                std::chrono::duration<double>(Clock::now() - stopStart).count());
    return bExited;
}
} // namespace

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    const double dSeconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 3.0;
    const std::string mode = argc > 2 ? argv[2] : "all";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!EnterOwnNetwork())
    {
        std::perror("bench_viewers needs unprivileged user and network namespaces");
        return 1;
    }
    RaiseFileLimit();
    bool bExited = true;
    for (const char* szMode : {"unpaced", "paced", "commands"})
        if (mode == "all" || mode == szMode)
            bExited = RunMode(szMode, dSeconds) && bExited;
    return bExited ? 0 : 1;
}
