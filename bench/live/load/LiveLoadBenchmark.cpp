// Live media of one device to many viewers through the real server, run by
// hand, pinned to a set of cores of its own:
//   taskset -c 8-15 build/bench/bench_live_load [seconds per phase]
// One device streams one video channel of 1,000-byte media packets; 1,000
// logged-in viewers started the channel. Each phase is measured beside a
// fan-out loop in this program doing the same job its best simple way: as
// many threads as the server has polling threads, each writing every batch
// the device hands over (a frame paced, sixteen packets unpaced) to its share
// of 1,000 non-blocking loopback sockets in one write per socket, skipping
// full ones; read by the same reader threads in the same run:
// - unpaced: media bytes per second delivered to all viewers;
// - paced at 600 kbit/s (25 frames of three packets a second, each frame's
//   packets in one write of the device): CPU time per viewer, memory per
//   viewer, the kernel's memory of the server's own sockets, and the time
//   from the device's send to a viewer's receipt; beside the loop and beside
//   nginx's RTMP module relaying a stream of the same frame rate and size
//   from this program's publisher to as many players as there are viewers
//   (players this program's readers are, after an RTMP handshake and play);
// - 100 of the viewers not reading, against runs with all of them reading,
//   the two alternating three times each.
// Each figure is printed as the reference's, ours, then their ratio.
// BENCH_LIVE_VIEWERS names another number of viewers; BENCH_LIVE_NGINX another
// nginx program (empty: none).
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
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <poll.h>
#include <sys/prctl.h>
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
constexpr int POLLING_THREADS = 4;           // the server's, and the reference loop's
constexpr int PACKET_SIZE = 1000;            // a whole media packet
constexpr int MEDIA_HEADER_SIZE = 33;        // "KZT", type, version and the media fields
constexpr int PAYLOAD_SIZE = PACKET_SIZE - MEDIA_HEADER_SIZE;
constexpr int FRAME_SIZE = PACKET_SIZE + 8;  // with the TCP frame's marker and length
constexpr int PACED_FRAMES_PER_SECOND = 25;
constexpr int PACKETS_PER_FRAME = 3;         // 25 x 3 x 1,000 bytes x 8 = 600 kbit/s
constexpr int UNPACED_BATCH = 16;            // packets in one write of the device, unpaced
constexpr int SILENT_ROUNDS = 3;
constexpr int64_t LATENCY_BUCKET_NS = 10000; // 10 us
constexpr int LATENCY_BUCKETS = 100000;      // up to one second
// An RTMP video message of one frame: the video tag's five bytes, the send
// time, then filler, as many bytes as the device's three packets.
constexpr int RTMP_FRAME_SIZE = PACKETS_PER_FRAME * PACKET_SIZE;
constexpr int RTMP_CHUNK_SIZE = 4096;        // a frame in one chunk, both ways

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

// RTMP as its public protocol description has it: big-endian numbers, AMF0
// command values, messages cut into chunks.
void PutBig(std::string* pOut, uint64_t ullValue, int iBytes)
{
    for (int i = iBytes - 1; i >= 0; --i)
        pOut->push_back(static_cast<char>((ullValue >> (8 * i)) & 0xFF));
}

uint32_t GetBig(const char* pData, int iBytes)
{
    uint32_t uiValue = 0;
    for (int i = 0; i < iBytes; ++i)
        uiValue = (uiValue << 8) | static_cast<uint8_t>(pData[i]);
    return uiValue;
}

std::string AmfString(const std::string& text)
{
    std::string out("\x02", 1);
    PutBig(&out, text.size(), 2);
    return out + text;
}

std::string AmfNumber(double dValue)
{
    uint64_t ullBits = 0;
    std::memcpy(&ullBits, &dValue, 8);
    std::string out("\x00", 1);
    PutBig(&out, ullBits, 8);
    return out;
}

std::string AmfNull()
{
    return std::string("\x05", 1);
}

// An object of string properties.
std::string AmfObject(const std::vector<std::pair<std::string, std::string>>& properties)
{
    std::string out("\x03", 1);
    for (const auto& [key, value] : properties)
    {
        PutBig(&out, key.size(), 2);
        out += key + AmfString(value);
    }
    return out + std::string("\x00\x00\x09", 3);
}

// One message in chunks of the given size: a full header first, then
// continuation headers.
std::string RtmpMessage(int iChunkStream, int iType, uint32_t uiStream, uint32_t uiTimestamp,
                        const std::string& payload, size_t uiChunkSize)
{
    std::string out;
    out.push_back(static_cast<char>(iChunkStream));
    PutBig(&out, uiTimestamp & 0xFFFFFF, 3);
    PutBig(&out, payload.size(), 3);
    out.push_back(static_cast<char>(iType));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((uiStream >> (8 * i)) & 0xFF)); // the stream id is little-endian
    for (size_t uiAt = 0; uiAt < payload.size(); uiAt += uiChunkSize)
    {
        if (uiAt > 0)
            out.push_back(static_cast<char>(0xC0 | iChunkStream));
        out.append(payload, uiAt, std::min(uiChunkSize, payload.size() - uiAt));
    }
    return out;
}

// The plain handshake of a client, blocking: C0 and C1, then S0, S1 and S2,
// then C2 (S1 back). False when the server closes or answers too little.
bool RtmpHandshake(int iSocket)
{
    std::string hello(1 + 1536, '\0');
    hello[0] = 3;
    for (size_t i = 9; i < hello.size(); ++i)
        hello[i] = static_cast<char>(i * 7);
    if (!SendAll(iSocket, hello))
        return false;
    std::string answer(1 + 1536 + 1536, '\0');
    size_t uiGot = 0;
    while (uiGot < answer.size())
    {
        const ssize_t lRead = recv(iSocket, answer.data() + uiGot, answer.size() - uiGot, 0);
        if (lRead <= 0)
            return false;
        uiGot += static_cast<size_t>(lRead);
    }
    return answer[0] == 3 && SendAll(iSocket, answer.data() + 1, 1536);
}

// After the handshake: connect to the application, make a stream (the first
// a link makes is number 1) and say what to do with it; all in one write.
bool RtmpStart(int iSocket, uint16_t wPort, const std::string& streamCommand)
{
    const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(wPort) + "/live";
    std::string chunkSize;
    PutBig(&chunkSize, RTMP_CHUNK_SIZE, 4);
    const std::string commands =
        RtmpMessage(2, 1, 0, 0, chunkSize, 128) +
        RtmpMessage(3, 20, 0, 0,
                    AmfString("connect") + AmfNumber(1) +
                        AmfObject({{"app", "live"}, {"type", "nonprivate"}, {"tcUrl", tcUrl}}),
                    RTMP_CHUNK_SIZE) +
        RtmpMessage(3, 20, 0, 0, AmfString("createStream") + AmfNumber(2) + AmfNull(), RTMP_CHUNK_SIZE) +
        RtmpMessage(8, 20, 1, 0, streamCommand, RTMP_CHUNK_SIZE);
    return SendAll(iSocket, commands);
}

// Reader threads, each with its own readiness set over a share of the
// sockets; they take every frame apart and count the media packets, with
// the latency from the time in the payload. A socket can be left unread.
// An RTMP player's socket is taken apart into chunks and messages; its
// video messages count as media packets.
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
    int Add(int iSocket, bool bRtmp = false)
    {
        const int iIndex = static_cast<int>(m_Sockets.size());
        m_Sockets.push_back(std::make_unique<SSocket>());
        m_Sockets.back()->m_iSocket = iSocket;
        m_Sockets.back()->m_iThread = iIndex % READER_THREADS;
        m_Sockets.back()->m_bRtmp = bRtmp;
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
    // What an RTMP chunk stream carries over from one chunk to the next.
    struct SChunkStream
    {
        uint32_t m_uiLength = 0;
        uint8_t m_byType = 0;
        bool m_bExtended = false;
        uint32_t m_uiLeft = 0;   // of the message being gathered
        std::string m_Head;      // its first bytes
    };
    struct SSocket
    {
        int m_iSocket = -1;
        int m_iThread = 0;
        bool m_bRtmp = false;
        std::string m_Buffer;
        std::atomic<uint64_t> m_ullPackets{0}; // media packets since the last reset
        // RTMP: the peer's chunk size, its acknowledgement window, bytes
        // received and acknowledged.
        uint32_t m_uiChunkSize = 128;
        uint32_t m_uiAckWindow = 0;
        uint64_t m_ullReceived = 0;
        uint64_t m_ullAcknowledged = 0;
        std::map<uint32_t, SChunkStream> m_Streams;
    };
    struct SThread
    {
        int m_iEpoll = -1;
        std::thread m_Thread;
        std::mutex m_Mutex;
        SCounts m_Counts;
    };

    void CountPacket(SSocket& entry, SCounts& counts, uint64_t ullBytes, const char* pSent, int64_t llNow)
    {
        entry.m_ullPackets.fetch_add(1, std::memory_order_relaxed);
        counts.m_ullBytes += ullBytes;
        ++counts.m_ullPackets;
        if (m_bLatency.load(std::memory_order_relaxed))
        {
            int64_t llSent = 0;
            std::memcpy(&llSent, pSent, 8);
            const int64_t llBucket = std::clamp<int64_t>((llNow - llSent) / LATENCY_BUCKET_NS, 0, LATENCY_BUCKETS);
            ++counts.m_Latency[static_cast<size_t>(llBucket)];
        }
    }

    void ReadFrames(SSocket& entry, SCounts& counts, int64_t llNow)
    {
        std::string& buffer = entry.m_Buffer;
        size_t uiAt = 0;
        while (buffer.size() - uiAt >= 8)
        {
            uint32_t uiLength = 0;
            std::memcpy(&uiLength, buffer.data() + uiAt + 4, 4);
            if (buffer.size() - uiAt < 8 + static_cast<size_t>(uiLength))
                break;
            const char* pBody = buffer.data() + uiAt + 8;
            if (uiLength >= MEDIA_HEADER_SIZE + 8 && std::memcmp(pBody, "KZT", 3) == 0 && pBody[3] == 1)
                CountPacket(entry, counts, 8 + uiLength, pBody + MEDIA_HEADER_SIZE, llNow);
            uiAt += 8 + uiLength;
        }
        buffer.erase(0, uiAt);
    }

    // Whole chunks only: a chunk whose bytes are not all here yet waits.
    void ReadChunks(SSocket& entry, SCounts& counts, int64_t llNow)
    {
        static constexpr size_t HEADER_SIZES[4] = {11, 7, 3, 0};
        const std::string& buffer = entry.m_Buffer;
        size_t uiAt = 0;
        for (;;)
        {
            size_t uiPos = uiAt;
            if (buffer.size() - uiPos < 1)
                break;
            const uint8_t byFirst = static_cast<uint8_t>(buffer[uiPos++]);
            const int iFormat = byFirst >> 6;
            uint32_t uiChunkStream = byFirst & 0x3F;
            if (uiChunkStream < 2)
            {
                const size_t uiMore = uiChunkStream == 0 ? 1 : 2;
                if (buffer.size() - uiPos < uiMore)
                    break;
                uiChunkStream = 64 + static_cast<uint8_t>(buffer[uiPos]) +
                                (uiMore == 2 ? 256u * static_cast<uint8_t>(buffer[uiPos + 1]) : 0u);
                uiPos += uiMore;
            }
            const size_t uiHeader = HEADER_SIZES[iFormat];
            if (buffer.size() - uiPos < uiHeader)
                break;
            SChunkStream& stream = entry.m_Streams[uiChunkStream];
            uint32_t uiLength = stream.m_uiLength;
            uint8_t byType = stream.m_byType;
            bool bExtended = stream.m_bExtended;
            if (iFormat <= 2)
                bExtended = GetBig(buffer.data() + uiPos, 3) == 0xFFFFFF;
            if (iFormat <= 1)
            {
                uiLength = GetBig(buffer.data() + uiPos + 3, 3);
                byType = static_cast<uint8_t>(buffer[uiPos + 6]);
            }
            uiPos += uiHeader + (bExtended ? 4 : 0);
            const uint32_t uiLeft = stream.m_uiLeft > 0 ? stream.m_uiLeft : uiLength;
            const size_t uiTake = std::min<size_t>(uiLeft, entry.m_uiChunkSize);
            if (buffer.size() < uiPos || buffer.size() - uiPos < uiTake)
                break;
            if (stream.m_uiLeft == 0)
                stream.m_Head.clear();
            stream.m_uiLength = uiLength;
            stream.m_byType = byType;
            stream.m_bExtended = bExtended;
            stream.m_Head.append(buffer, uiPos, std::min<size_t>(uiTake, 16 - stream.m_Head.size()));
            stream.m_uiLeft = uiLeft - static_cast<uint32_t>(uiTake);
            uiAt = uiPos + uiTake;
            if (stream.m_uiLeft == 0 && uiLength > 0)
                OnMessage(entry, stream, counts, llNow);
        }
        entry.m_Buffer.erase(0, uiAt);
        // The peer may stop sending until it hears how much arrived.
        if (entry.m_uiAckWindow > 0 && entry.m_ullReceived - entry.m_ullAcknowledged >= entry.m_uiAckWindow)
        {
            std::string sequence;
            PutBig(&sequence, entry.m_ullReceived & 0xFFFFFFFF, 4);
            SendAll(entry.m_iSocket, RtmpMessage(2, 3, 0, 0, sequence, 128));
            entry.m_ullAcknowledged = entry.m_ullReceived;
        }
    }

    void OnMessage(SSocket& entry, const SChunkStream& stream, SCounts& counts, int64_t llNow)
    {
        const std::string& head = stream.m_Head;
        if (stream.m_byType == 1 && head.size() >= 4) // Set Chunk Size
            entry.m_uiChunkSize = std::max<uint32_t>(1, GetBig(head.data(), 4) & 0x7FFFFFFF);
        else if (stream.m_byType == 5 && head.size() >= 4) // Window Acknowledgement Size
            entry.m_uiAckWindow = GetBig(head.data(), 4);
        else if (stream.m_byType == 9 && head.size() >= 13 && head[1] == 1) // video, not its decoder's setup
            CountPacket(entry, counts, stream.m_uiLength, head.data() + 5, llNow);
    }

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
                entry.m_Buffer.append(chunk.data(), static_cast<size_t>(lRead));
                if (entry.m_bRtmp)
                {
                    entry.m_ullReceived += static_cast<uint64_t>(lRead);
                    ReadChunks(entry, pThread->m_Counts, llNow);
                }
                else
                    ReadFrames(entry, pThread->m_Counts, llNow);
            }
        }
    }

    std::vector<std::unique_ptr<SSocket>> m_Sockets;
    std::vector<std::unique_ptr<SThread>> m_Threads;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bLatency{false};
    std::atomic<uint64_t> m_ullAllBytes{0};
};

// Calls sendPacket(flags) for the phase: unpaced as fast as it goes, paced
// as 25 frames of three packets a second. Answers the packets sent.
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

// The device's batches: paced, a video frame's packets back to back, as an
// encoder hands them over; unpaced, sixteen packets, so that the device is
// never the narrow part. sendBatch(bytes, length) gets each whole batch.
template <typename SendBatch>
uint64_t RunBatches(double dSeconds, bool bPaced, uint32_t* puiSequence, SendBatch sendBatch)
{
    std::vector<uint8_t> batch(static_cast<size_t>(FRAME_SIZE) * UNPACED_BATCH);
    int iInBatch = 0;
    return RunSource(dSeconds, bPaced, [&](uint32_t uiFlags) {
        BuildMediaFrame(batch.data() + static_cast<size_t>(iInBatch) * FRAME_SIZE, (*puiSequence)++, uiFlags);
        ++iInBatch;
        if ((bPaced && (uiFlags & 0x02)) || iInBatch == UNPACED_BATCH)
        {
            const size_t uiLength = static_cast<size_t>(iInBatch) * FRAME_SIZE;
            iInBatch = 0;
            return sendBatch(batch.data(), uiLength);
        }
        return true;
    });
}

// The fan-out loop: as many threads as the server's polling threads, each
// with its share of the sockets, writing each of the device's batches to
// every socket of its share in one call; a socket whose buffer is full is
// skipped until it takes the rest of its batch.
class CReferenceLoop
{
public:
    explicit CReferenceLoop(CReaders& readers) : m_Shares(POLLING_THREADS)
    {
        TRACE_FRAME("CRL::CRL");
        uint16_t wPort = 0;
        const int iListener = LoopbackListener(VIEWERS, &wPort);
        for (int i = 0; i < VIEWERS; ++i)
        {
            const int iWriter = Connect(wPort);
            const int iReader = accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC);
            fcntl(iWriter, F_SETFL, fcntl(iWriter, F_GETFL) | O_NONBLOCK);
            m_Shares[static_cast<size_t>(i % POLLING_THREADS)].push_back({iWriter, {}});
            m_Readers.push_back(iReader);
            m_ReaderIndexes.push_back(readers.Add(iReader));
        }
        close(iListener);
    }
    ~CReferenceLoop()
    {
        for (const std::vector<SWriter>& share : m_Shares)
            for (const SWriter& writer : share)
                close(writer.m_iSocket);
        for (int iSocket : m_Readers)
            close(iSocket);
    }
    const std::vector<int>& ReaderIndexes() const { return m_ReaderIndexes; }

    // Answers the packets one thread made and the threads' CPU seconds.
    uint64_t Run(double dSeconds, bool bPaced, double* pdCpuSeconds)
    {
        TRACE_FRAME("CRL::Run");
        std::vector<std::thread> threads;
        std::vector<uint64_t> packets(m_Shares.size());
        std::vector<double> cpuSeconds(m_Shares.size());
        for (size_t t = 0; t < m_Shares.size(); ++t)
            threads.emplace_back([&, t] {
                timespec cpuStart{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
                uint32_t uiSequence = 0;
                packets[t] = RunBatches(dSeconds, bPaced, &uiSequence, [&](const uint8_t* pBatch, size_t uiLength) {
                    for (SWriter& writer : m_Shares[t])
                        Write(writer, pBatch, uiLength);
                    return true;
                });
                // What a socket took in part goes out before the phase ends,
                // as the server delivers its queues after the source stops.
                for (SWriter& writer : m_Shares[t])
                    Flush(writer);
                timespec cpuEnd{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
                cpuSeconds[t] = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                                static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
            });
        for (std::thread& thread : threads)
            thread.join();
        *pdCpuSeconds = 0;
        for (double dSeconds : cpuSeconds)
            *pdCpuSeconds += dSeconds;
        return *std::min_element(packets.begin(), packets.end());
    }

private:
    struct SWriter
    {
        int m_iSocket;
        std::vector<uint8_t> m_Rest; // of a batch the socket took in part
    };

    static void Write(SWriter& writer, const uint8_t* pBatch, size_t uiLength)
    {
        if (!writer.m_Rest.empty())
        {
            // The rest of an earlier batch first; this one is skipped.
            const ssize_t lSent = send(writer.m_iSocket, writer.m_Rest.data(), writer.m_Rest.size(), MSG_NOSIGNAL);
            if (lSent > 0)
                writer.m_Rest.erase(writer.m_Rest.begin(), writer.m_Rest.begin() + lSent);
            return;
        }
        const ssize_t lSent = send(writer.m_iSocket, pBatch, uiLength, MSG_NOSIGNAL);
        const size_t uiSent = lSent > 0 ? static_cast<size_t>(lSent) : 0;
        if (uiSent > 0 && uiSent < uiLength)
            writer.m_Rest.assign(pBatch + uiSent, pBatch + uiLength);
    }

    static void Flush(SWriter& writer)
    {
        while (!writer.m_Rest.empty())
        {
            pollfd ready{writer.m_iSocket, POLLOUT, 0};
            if (poll(&ready, 1, 1000) <= 0)
                return;
            const ssize_t lSent = send(writer.m_iSocket, writer.m_Rest.data(), writer.m_Rest.size(), MSG_NOSIGNAL);
            if (lSent <= 0)
                return;
            writer.m_Rest.erase(writer.m_Rest.begin(), writer.m_Rest.begin() + lSent);
        }
    }

    std::vector<std::vector<SWriter>> m_Shares;
    std::vector<int> m_Readers;
    std::vector<int> m_ReaderIndexes;
};

// Process CPU seconds (user and system) so far.
double CpuSeconds(pid_t pid)
{
    return static_cast<double>(ReadCpuTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel's memory of one program's established sockets on its listening
// port, from ss: what their receive and send queues hold and what is set
// aside for them.
struct SSocketMemory
{
    int m_iSockets = 0;
    int64_t m_llQueuedBytes = 0;   // r and w
    int64_t m_llReservedBytes = 0; // f
    double PerSocketBytes() const
    {
        return m_iSockets ? static_cast<double>(m_llQueuedBytes + m_llReservedBytes) / m_iSockets : 0.0;
    }
};

SSocketMemory ReadSocketMemory(uint16_t wPort)
{
    TRACE_FRAME("ReadSocketMemory");
    SSocketMemory memory;
    const std::string command =
        "ss -tmnH state established '( sport = :" + std::to_string(wPort) + " )' 2>/dev/null";
    FILE* pFile = popen(command.c_str(), "r");
    if (!pFile)
        return memory;
    std::string text;
    char szBuffer[65536];
    size_t uiRead = 0;
    while ((uiRead = fread(szBuffer, 1, sizeof(szBuffer), pFile)) > 0)
        text.append(szBuffer, uiRead);
    pclose(pFile);
    for (size_t uiAt = text.find("skmem:("); uiAt != std::string::npos; uiAt = text.find("skmem:(", uiAt + 1))
    {
        ++memory.m_iSockets;
        const size_t uiEnd = text.find(')', uiAt);
        std::istringstream fields(text.substr(uiAt + 7, uiEnd - uiAt - 7));
        std::string field;
        while (std::getline(fields, field, ','))
        {
            if (field.size() < 2)
                continue;
            const bool bTwoLetters = std::isalpha(static_cast<unsigned char>(field[1])) != 0;
            const std::string name = field.substr(0, bTwoLetters ? 2 : 1);
            const int64_t llValue = std::atoll(field.c_str() + name.size());
            if (name == "r" || name == "w")
                memory.m_llQueuedBytes += llValue;
            else if (name == "f")
                memory.m_llReservedBytes += llValue;
        }
    }
    return memory;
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
    SSocketMemory m_Memory; // halfway through
    double BytesPerSecond() const { return static_cast<double>(m_Counts.m_ullBytes) / m_dSeconds; }
    double ViewersPerCore() const { return m_dCpuSeconds > 0 ? VIEWERS * m_dSeconds / m_dCpuSeconds : 0.0; }
};

// The kernel's memory of the sockets on the port halfway through the phase.
std::future<SSocketMemory> SampleSocketMemory(uint16_t wPort, double dSeconds)
{
    return std::async(std::launch::async, [wPort, dSeconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds / 2));
        return ReadSocketMemory(wPort);
    });
}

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

// A phase of a program relaying what source() sends (answering the packets
// sent): its CPU time and the memory of its sockets on the port.
template <typename Source>
SPhase MeasureProgram(CReaders& readers, pid_t pid, uint16_t wPort, double dSeconds, bool bLatency, Source source)
{
    TRACE_FRAME("MeasureProgram");
    SPhase phase;
    WaitQuiet(readers);
    readers.Reset(bLatency);
    const double dCpuBefore = CpuSeconds(pid);
    const auto start = Clock::now();
    std::future<SSocketMemory> memory = SampleSocketMemory(wPort, dSeconds);
    phase.m_ullSentPackets = source();
    // Until the last packet reached the viewers: a program that falls
    // behind delivers after the source stopped.
    const auto lastArrival = WaitQuiet(readers);
    phase.m_dSeconds = std::chrono::duration<double>(lastArrival - start).count();
    phase.m_dCpuSeconds = CpuSeconds(pid) - dCpuBefore;
    phase.m_Counts = readers.Take();
    phase.m_Memory = memory.get();
    return phase;
}

SPhase MeasureServer(CReaders& readers, CDeviceLink& device, pid_t pid, uint16_t wPort, double dSeconds, bool bPaced)
{
    TRACE_FRAME("MeasureServer");
    static uint32_t s_uiSequence = 0;
    return MeasureProgram(readers, pid, wPort, dSeconds, bPaced, [&] {
        return RunBatches(dSeconds, bPaced, &s_uiSequence, [&](const uint8_t* pBatch, size_t uiLength) {
            return SendAll(device.Socket(), pBatch, uiLength);
        });
    });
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

// nginx with its RTMP module in one process (no daemon, no master), on a
// loopback port, from a configuration written to a folder of its own; a
// stream published by this program and played by as many players as there
// are viewers.
class CRtmpRelay
{
public:
    // False when nginx or its module is missing or it does not listen.
    bool Start(const std::string& program)
    {
        TRACE_FRAME("CRR::Start");
        const char* szModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
        if (program.empty() || access(program.c_str(), X_OK) != 0 || access(szModule, R_OK) != 0)
            return false;
        char szFolder[] = "/tmp/velvane-bench-rtmp-XXXXXX";
        if (!mkdtemp(szFolder))
            return false;
        m_Folder = szFolder;
        const int iListener = LoopbackListener(1, &m_wPort);
        close(iListener);
        std::ofstream config(m_Folder + "/nginx.conf");
        config << "load_module " << szModule << ";\n"
               << "daemon off;\nmaster_process off;\n"
               << "worker_rlimit_nofile " << 2 * VIEWERS + 200 << ";\n"
               << "pid " << m_Folder << "/nginx.pid;\n"
               << "error_log " << m_Folder << "/error.log warn;\n"
               << "events { worker_connections " << 2 * VIEWERS + 100 << "; }\n"
               << "rtmp { server { listen 127.0.0.1:" << m_wPort << "; chunk_size " << RTMP_CHUNK_SIZE
               << "; access_log off; application live { live on; } } }\n";
        config.close();
        const std::string prefix = m_Folder + "/";
        const std::string configPath = m_Folder + "/nginx.conf";
        const std::string errorPath = m_Folder + "/error.log";
        std::vector<std::string> arguments = {program, "-p", prefix, "-c", configPath, "-e", errorPath};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int iLog = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const pid_t parent = getpid();
        m_Pid = fork();
        if (m_Pid == 0)
        {
            // nginx goes when this program does, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(iLog, STDOUT_FILENO);
            dup2(iLog, STDERR_FILENO);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        close(iLog);
        if (m_Pid < 0)
            return false;
        for (int i = 0; i < 100; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int iProbe = velvane_bench::Connect(m_wPort);
            if (iProbe >= 0)
            {
                close(iProbe);
                return true;
            }
        }
        return false;
    }
    ~CRtmpRelay()
    {
        if (m_iPublisher >= 0)
            close(m_iPublisher);
        for (int iSocket : m_Players)
            close(iSocket);
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
        if (!m_Folder.empty())
            std::filesystem::remove_all(m_Folder);
    }
    // The publisher, then the players; false, with what went wrong, when
    // one of them is not answered.
    bool ConnectPeers(CReaders& readers, std::string* pError)
    {
        TRACE_FRAME("CRR::Connect");
        m_iPublisher = velvane_bench::Connect(m_wPort);
        timeval timeout{10, 0};
        setsockopt(m_iPublisher, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (m_iPublisher < 0 || !RtmpHandshake(m_iPublisher) ||
            !RtmpStart(m_iPublisher, m_wPort, AmfString("publish") + AmfNumber(3) + AmfNull() + AmfString("bench") +
                                                  AmfString("live")) ||
            !WaitForText(m_iPublisher, "NetStream.Publish.Start"))
        {
            *pError = "the publisher was not answered";
            return false;
        }
        // The decoder's setup, which a player gets first: an AVC
        // configuration record without parameter sets.
        const std::string setup("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe0\x00", 12);
        if (!SendAll(m_iPublisher, RtmpMessage(6, 9, 1, 0, setup, RTMP_CHUNK_SIZE)))
        {
            *pError = "the publisher's link closed";
            return false;
        }
        for (int v = 0; v < VIEWERS; ++v)
        {
            const int iSocket = velvane_bench::Connect(m_wPort);
            if (iSocket < 0 || !RtmpHandshake(iSocket) ||
                !RtmpStart(iSocket, m_wPort, AmfString("play") + AmfNumber(3) + AmfNull() + AmfString("bench")))
            {
                *pError = "player " + std::to_string(v) + " was not answered";
                if (iSocket >= 0)
                    close(iSocket);
                return false;
            }
            m_Players.push_back(iSocket);
            m_PlayerIndexes.push_back(readers.Add(iSocket, true));
        }
        return true;
    }
    // The paced stream: a video message of a frame's bytes 25 times a
    // second, its send time after the video tag's five bytes.
    SPhase Measure(CReaders& readers, double dSeconds)
    {
        TRACE_FRAME("CRR::Measure");
        std::string payload(RTMP_FRAME_SIZE, '\0');
        return MeasureProgram(readers, m_Pid, m_wPort, dSeconds, true, [&] {
            return RunSource(dSeconds, true, [&](uint32_t uiFlags) {
                if (!(uiFlags & 0x02))
                    return true;
                payload[0] = (uiFlags & 0x08) ? '\x17' : '\x27';
                payload[1] = 1;
                const int64_t llSent = NowNs();
                std::memcpy(payload.data() + 5, &llSent, 8);
                const uint32_t uiTimestamp = static_cast<uint32_t>(m_ullFrames++ * 1000 / PACED_FRAMES_PER_SECOND);
                return SendAll(m_iPublisher, RtmpMessage(6, 9, 1, uiTimestamp, payload, RTMP_CHUNK_SIZE));
            }) / PACKETS_PER_FRAME;
        });
    }
    const std::vector<int>& PlayerIndexes() const { return m_PlayerIndexes; }
    pid_t Pid() const { return m_Pid; }

private:
    // Reads until the text has come; false when the peer closes or is silent.
    static bool WaitForText(int iSocket, const char* szText)
    {
        std::string received;
        char szBuffer[4096];
        while (received.find(szText) == std::string::npos)
        {
            const ssize_t lRead = recv(iSocket, szBuffer, sizeof(szBuffer), 0);
            if (lRead <= 0)
                return false;
            received.append(szBuffer, static_cast<size_t>(lRead));
        }
        return true;
    }

    std::string m_Folder;
    uint16_t m_wPort = 0;
    pid_t m_Pid = -1;
    int m_iPublisher = -1;
    uint64_t m_ullFrames = 0;
    std::vector<int> m_Players;
    std::vector<int> m_PlayerIndexes;
};
} // namespace

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    const double dSeconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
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
                      SettingsText("<kzt:Threads><kzt:Input>" + std::to_string(POLLING_THREADS) + "</kzt:Input></kzt:Threads>"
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
    const SPhase warmUp = MeasureServer(readers, device, run.m_Pid, wPort, 1.0, true);
    const int iSilent = readers.CountBelow(viewerIndexes, 1);
    // Memory while streaming with nothing queued.
    const int64_t llRssStreaming = ReadRssKiB(run.m_Pid);
    const auto spread = readers.Spread(viewerIndexes);
    std::printf("warm-up: %llu packets sent, %llu received by the viewers (%llu to %llu each), %d viewers got none\n",
                static_cast<unsigned long long>(warmUp.m_ullSentPackets),
                static_cast<unsigned long long>(warmUp.m_Counts.m_ullPackets),
                static_cast<unsigned long long>(spread.first), static_cast<unsigned long long>(spread.second), iSilent);

    CReferenceLoop loop(readers);
    const char* szNginx = std::getenv("BENCH_LIVE_NGINX");
    CRtmpRelay relay;
    bool bRelay = relay.Start(szNginx ? szNginx : "/usr/sbin/nginx");
    if (!bRelay)
        std::printf("nginx-rtmp: did not start (scripts/install-deps.sh installs nginx and its RTMP module); its "
                    "figures are left out\n");
    else if (std::string error; !(bRelay = relay.ConnectPeers(readers, &error)))
        std::printf("nginx-rtmp: %s; its figures are left out\n", error.c_str());
    else
    {
        const SPhase relayWarmUp = relay.Measure(readers, 1.0);
        std::printf("nginx-rtmp warm-up: %llu frames sent, %llu received by the players, %d players got none\n",
                    static_cast<unsigned long long>(relayWarmUp.m_ullSentPackets),
                    static_cast<unsigned long long>(relayWarmUp.m_Counts.m_ullPackets),
                    readers.CountBelow(relay.PlayerIndexes(), 1));
    }
    auto ratio = [](double dOurs, double dReference) { return dReference > 0 ? dOurs / dReference : 0.0; };

    // Unpaced throughput.
    const SPhase unpaced = MeasureServer(readers, device, run.m_Pid, wPort, dSeconds, false);
    const SPhase unpacedReference = MeasureReference(readers, loop, dSeconds, false);
    std::printf("unpaced: reference loop %.1f MB/s to the viewers, server %.1f MB/s in %.1f s (%llu of %llu packets x "
                "viewers), ratio %.2f; target at least 0.75\n",
                unpacedReference.BytesPerSecond() / 1e6, unpaced.BytesPerSecond() / 1e6, unpaced.m_dSeconds,
                static_cast<unsigned long long>(unpaced.m_Counts.m_ullPackets),
                static_cast<unsigned long long>(unpaced.m_ullSentPackets * VIEWERS),
                ratio(unpaced.BytesPerSecond(), unpacedReference.BytesPerSecond()));

    // Paced: CPU, memory and latency.
    const SPhase paced = MeasureServer(readers, device, run.m_Pid, wPort, dSeconds, true);
    const auto pacedSpread = readers.Spread(viewerIndexes);
    const SPhase pacedReference = MeasureReference(readers, loop, dSeconds, true);
    const SPhase pacedRelay = bRelay ? relay.Measure(readers, dSeconds) : SPhase();
    const auto relaySpread = bRelay ? readers.Spread(relay.PlayerIndexes()) : std::pair<uint64_t, uint64_t>();
    std::printf("paced 600 kbit/s: reference loop %.1f MB/s to the viewers, server %.1f MB/s, ratio %.2f\n",
                pacedReference.BytesPerSecond() / 1e6, paced.BytesPerSecond() / 1e6,
                ratio(paced.BytesPerSecond(), pacedReference.BytesPerSecond()));
    std::printf("  each viewer got %llu to %llu of the server's %llu packets\n",
                static_cast<unsigned long long>(pacedSpread.first), static_cast<unsigned long long>(pacedSpread.second),
                static_cast<unsigned long long>(paced.m_ullSentPackets));
    std::printf("  viewers per core: reference loop %.0f (%.3f cores on %d threads), server %.0f (%.3f cores), ratio "
                "%.2f; target at least 8,000\n",
                pacedReference.ViewersPerCore(), pacedReference.m_dCpuSeconds / pacedReference.m_dSeconds,
                POLLING_THREADS, paced.ViewersPerCore(), paced.m_dCpuSeconds / paced.m_dSeconds,
                ratio(paced.ViewersPerCore(), pacedReference.ViewersPerCore()));
    if (bRelay)
        std::printf("  viewers per core: nginx-rtmp %.0f (%.3f cores; each player got %llu to %llu of %llu frames), "
                    "server %.0f, ratio %.2f\n",
                    pacedRelay.ViewersPerCore(), pacedRelay.m_dCpuSeconds / pacedRelay.m_dSeconds,
                    static_cast<unsigned long long>(relaySpread.first),
                    static_cast<unsigned long long>(relaySpread.second),
                    static_cast<unsigned long long>(pacedRelay.m_ullSentPackets), paced.ViewersPerCore(),
                    ratio(paced.ViewersPerCore(), pacedRelay.ViewersPerCore()));
    std::printf("  latency, device send to viewer receipt: reference loop p50 %.2f ms, p99 %.2f ms; server p50 %.2f "
                "ms, p99 %.2f ms",
                pacedReference.m_Counts.Percentile(0.5), pacedReference.m_Counts.Percentile(0.99),
                paced.m_Counts.Percentile(0.5), paced.m_Counts.Percentile(0.99));
    if (bRelay)
        std::printf("; nginx-rtmp p50 %.2f ms, p99 %.2f ms", pacedRelay.m_Counts.Percentile(0.5),
                    pacedRelay.m_Counts.Percentile(0.99));
    std::printf("; target: server p99 under 10 ms\n");
    std::printf("  server memory per viewer %.1f KB (RSS %lld KiB, %lld logged in, %lld after the warm-up); target "
                "under 48 KB\n",
                static_cast<double>(llRssStreaming - llRssBefore) * 1.024 / VIEWERS,
                static_cast<long long>(llRssBefore), static_cast<long long>(llRssLoggedIn),
                static_cast<long long>(llRssStreaming));
    std::printf("  kernel memory of the sockets on the listening port halfway through (ss: queued and set aside):");
    if (bRelay)
        std::printf(" nginx-rtmp %d sockets, %.0f B each;", pacedRelay.m_Memory.m_iSockets,
                    pacedRelay.m_Memory.PerSocketBytes());
    std::printf(" server %d sockets, %.0f B each (%lld B queued, %lld B set aside); unpaced, the server's %.0f B "
                "each\n",
                paced.m_Memory.m_iSockets, paced.m_Memory.PerSocketBytes(),
                static_cast<long long>(paced.m_Memory.m_llQueuedBytes),
                static_cast<long long>(paced.m_Memory.m_llReservedBytes), unpaced.m_Memory.PerSocketBytes());

    // 100 viewers stop reading; the others' figures against runs with all of
    // them reading, the two alternating, per reading viewer.
    struct SRound
    {
        double m_dUnpacedPerViewer = 0; // bytes a second
        double m_dPacedP99 = 0;
        double m_dPacedDelivery = 0;    // share of the packets sent
    };
    SRound aSums[2];
    for (int r = 0; r < SILENT_ROUNDS; ++r)
        for (const bool bSilent : {false, true})
        {
            for (int v = 0; v < SILENT_VIEWERS && bSilent; ++v)
                readers.Watch(viewerIndexes[static_cast<size_t>(v)], false);
            const int iReading = bSilent ? VIEWERS - SILENT_VIEWERS : VIEWERS;
            const SPhase roundUnpaced = MeasureServer(readers, device, run.m_Pid, wPort, dSeconds, false);
            const SPhase roundPaced = MeasureServer(readers, device, run.m_Pid, wPort, dSeconds, true);
            const int iNone = readers.CountBelow(viewerIndexes, 1) - (bSilent ? SILENT_VIEWERS : 0);
            SRound round;
            round.m_dUnpacedPerViewer = roundUnpaced.BytesPerSecond() / iReading;
            round.m_dPacedP99 = roundPaced.m_Counts.Percentile(0.99);
            round.m_dPacedDelivery = roundPaced.m_ullSentPackets
                                         ? static_cast<double>(roundPaced.m_Counts.m_ullPackets) /
                                               static_cast<double>(roundPaced.m_ullSentPackets * iReading)
                                         : 0.0;
            std::printf("  round %d, %s: unpaced %.1f KB/s per reading viewer; paced p99 %.2f ms, delivery %.1f%%, %d "
                        "reading viewers got none\n",
                        r + 1, bSilent ? "some not reading" : "all reading", round.m_dUnpacedPerViewer / 1e3,
                        round.m_dPacedP99, 100 * round.m_dPacedDelivery, iNone);
            SRound& sum = aSums[bSilent ? 1 : 0];
            sum.m_dUnpacedPerViewer += round.m_dUnpacedPerViewer / SILENT_ROUNDS;
            sum.m_dPacedP99 += round.m_dPacedP99 / SILENT_ROUNDS;
            sum.m_dPacedDelivery += round.m_dPacedDelivery / SILENT_ROUNDS;
            for (int v = 0; v < SILENT_VIEWERS && bSilent; ++v)
                readers.Watch(viewerIndexes[static_cast<size_t>(v)], true);
        }
    std::printf("with %d viewers not reading (mean of %d runs each, alternating with all reading): unpaced per "
                "reading viewer %.1f KB/s all reading, %.1f KB/s with them, ratio %.2f; paced p99 %.2f ms, %.2f ms; "
                "paced delivery %.1f%%, %.1f%%; target within 10%%\n",
                SILENT_VIEWERS, SILENT_ROUNDS, aSums[0].m_dUnpacedPerViewer / 1e3, aSums[1].m_dUnpacedPerViewer / 1e3,
                ratio(aSums[1].m_dUnpacedPerViewer, aSums[0].m_dUnpacedPerViewer), aSums[0].m_dPacedP99,
                aSums[1].m_dPacedP99, 100 * aSums[0].m_dPacedDelivery, 100 * aSums[1].m_dPacedDelivery);

    for (int iSocket : viewers)
        close(iSocket);
    const int iStatus = StopRun(&run);
    std::printf("server exit: %s\n", WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? "0" : "not 0");
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? 0 : 1;
}
