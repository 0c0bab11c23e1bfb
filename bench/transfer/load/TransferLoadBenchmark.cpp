// Playback and file transfer through the real server, run by hand:
//   build/bench/bench_transfer_load [seconds of playback]
// - 200 viewers each play the same 2 Mbit/s recording (25 frames of 10,000
//   bytes a second): the lag of each frame's first piece behind its index
//   time (counted from the viewer's start command), p50/p99/max, and the CPU
//   time of the server's "storage" and "Sending Thread" threads;
// - one viewer fetches a 1 GiB file in acknowledged blocks, beside a plain
//   loopback TCP copy of the same file in the same run (MB/s each);
// - one viewer lists a folder of 10,000 recordings, beside python3 reading
//   the same 10,000 descriptions.
// BENCH_PLAYBACKS and BENCH_TRANSFER_MB name other sizes. Everything runs in
// a network namespace of its own, on its loopback only; VELVANE_BINARY names
// another server program to measure.

#include "../../service/LoopbackClient.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <thread>
#include <zlib.h>

using namespace velvane_bench;

namespace
{
// Read once, before main runs. A value that is not a number becomes 0 in atoi and is then raised
// to 1, so the viewer list is never empty.
const int PLAYBACKS = std::getenv("BENCH_PLAYBACKS") ? std::max(1, std::atoi(std::getenv("BENCH_PLAYBACKS"))) : 200;
// Counted in MiB. The ull factor makes the product 64 bits wide: the default 1024 gives
// 1,073,741,824 bytes, and sizes of 4 GiB and more do not overflow.
const uint64_t TRANSFER_BYTES =
    (std::getenv("BENCH_TRANSFER_MB") ? std::max(1, std::atoi(std::getenv("BENCH_TRANSFER_MB"))) : 1024) * 1048576ull;
// The same number goes into the descriptions, the commands, the listed file names and the
// permission tables. The tables turn unlisted devices away, so these must stay in step.
constexpr int DEVICE_ID = 1001;
constexpr int FRAME_BYTES = 10000;         // 25 a second: 2 Mbit/s
constexpr int FRAMES_PER_SECOND = 25;
constexpr int LISTED_RECORDINGS = 10000;
constexpr int READER_THREADS = 4;
// Folder below the recorder's root. It is used both to write the files and as the Directory of the
// playback and file requests, so disk and requests agree.
constexpr const char* DAY = "2024/03 March/05";
// This and the four constants below are compared with byte 3 of a binary body, the one right after
// the letters KZT.
constexpr uint8_t PLAYBACK_VIDEO = 6;
constexpr uint8_t PLAYBACK_END = 38;
constexpr uint8_t FILE_BLOCK = 15;
constexpr uint8_t BLOCKS_SEND = 23;
constexpr uint8_t UPLOAD_FAILED = 22;
constexpr int LAG_BUCKET_US = 100;
// 100,000 buckets of 100 us make 10 s. The histograms hold one bucket more, which collects
// everything later than that.
constexpr int LAG_BUCKETS = 100000; // up to 10 s

// The start text is pasted in unescaped, so callers must pass text that is valid inside an XML
// element.
std::string Description(const std::string& start, int iBitrate)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\" "
           "kzt:LocalDevice=\"False\"><kzt:MediaFileType>Video File</kzt:MediaFileType>"
           "<kzt:MediaFileExtension>.bin</kzt:MediaFileExtension><kzt:DeviceID>" +
           std::to_string(DEVICE_ID) + "</kzt:DeviceID><kzt:StartingTime>" + start +
           "</kzt:StartingTime><kzt:VideoChannel kzt:Index=\"0\"><kzt:Bitrate>" + std::to_string(iBitrate) +
           "</kzt:Bitrate><kzt:FrameRate>25</kzt:FrameRate><kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm>"
           "</kzt:VideoChannel></kzt:MediaFileDescription>";
}

// Writes one packed index record of 25 bytes in the machine's byte order: time at 0, position at
// 8, size at 16, flags at 20, kind at 24. The fields are copied one by one because a struct with
// these members would be padded to 32 bytes.
void AppendRecord(std::string& index, uint64_t ullTime, uint64_t ullPosition, uint32_t uiSize, uint8_t byKind)
{
    char ab[25];
    std::memcpy(ab, &ullTime, 8);
    std::memcpy(ab + 8, &ullPosition, 8);
    std::memcpy(ab + 16, &uiSize, 4);
    const uint32_t uiFlags = 0;
    std::memcpy(ab + 20, &uiFlags, 4);
    ab[24] = static_cast<char>(byKind);
    index.append(ab, 25);
}

// A set of iFrames frames of FRAME_BYTES at 25 a second.
void WriteRecording(const std::string& folder, const std::string& name, int iFrames)
{
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next step.
    std::ofstream(folder + "/" + name + ".mfd") << Description("2024/03/05 09:00:00", FRAME_BYTES * 8 * 25);
    // The length is given because the text holds zero bytes; without it the string would end after
    // the first byte.
    std::string index("\x02\0\0\0", 4);
    std::string media;
    for (int i = 0; i < iFrames; ++i)
    {
        // The record is made before its frame is appended, so media.size() is still the frame's
        // own start. Frame 3 gets time 120,000 us and position 30,000.
        AppendRecord(index, static_cast<uint64_t>(i) * 40000, media.size(), FRAME_BYTES, 1);
        media.append(FRAME_BYTES, static_cast<char>(i));
    }
    // A closing record of kind 8 and size 0 stands one frame interval after the last frame, at the
    // end of the media. For 500 frames its time is 20,000,000 us.
    AppendRecord(index, static_cast<uint64_t>(iFrames) * 40000, media.size(), 0, 8);
    std::ofstream(folder + "/" + name + ".mif", std::ios::binary) << index;
    std::ofstream(folder + "/" + name + ".bin", std::ios::binary) << media;
}

// Children are inserted as ready XML. The 7 in MonitorsChain is the same value that RequestBlocks
// and AcknowledgeBlocks put in their binary route.
std::string Command(const std::string& type, const std::string& children)
{
    return "<kzt:CaptureDeviceCommand kzt:DeviceID=\"" + std::to_string(DEVICE_ID) + "\" kzt:Type=\"" + type +
           "\" kzt:MonitorsChain=\"7\"><kzt:MachineRole>Server</kzt:MachineRole>" + children +
           "</kzt:CaptureDeviceCommand>";
}

// A message body as XML text: binary links send large ones zlib-compressed.
std::string PlainBody(std::string_view body)
{
    if (body.empty() || body[0] == '<' || body.substr(0, 3) == "KZT")
        return std::string(body);
    // Grown until the text fits, from a few times the body.
    for (size_t uiSize = body.size() * 8 + 4096; uiSize <= (256u << 20); uiSize *= 4)
    {
        // A body of 1,000 bytes gets 12,096 bytes of room first, then 48,384, and so on while zlib
        // reports too little space. The loop bound keeps one attempt at 256 MiB or less.
        std::string plain(uiSize, '\0');
        uLongf ulLength = static_cast<uLongf>(plain.size());
        const int iResult = uncompress(reinterpret_cast<Bytef*>(plain.data()), &ulLength,
                                       reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()));
        if (iResult == Z_OK)
        {
            // uncompress has replaced ulLength with the real size, so this cuts off the unused
            // zero bytes.
            plain.resize(ulLength);
            return plain;
        }
        // Anything but a lack of room means the data cannot be unpacked, and a larger buffer would
        // not help. The caller then gets an empty string.
        if (iResult != Z_BUF_ERROR)
            break;
    }
    return {};
}

// Frames of one link, taken apart as they arrive.
struct SFrameReader
{
    // Bytes received but not yet handed out. An incomplete frame stays at the front until a later
    // Read brings the rest, so one reader must stay with one socket for its whole life.
    std::string m_Buffer;
    // Calls the handler with each body; false when the link ended.
    template <typename THandler>
    bool Read(int iSocket, THandler&& handler)
    {
        char chunk[65536];
        for (;;)
        {
            // Does not wait: the loop takes what has arrived and ends when the socket is empty.
            // Callers do their waiting with poll, epoll or a sleep.
            const ssize_t lRead = recv(iSocket, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (lRead == 0)
                return false;
            // An empty socket is the normal way out and returns true. Other receive errors count
            // as an ended link.
            if (lRead < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            m_Buffer.append(chunk, static_cast<size_t>(lRead));
            size_t uiUsed = 0;
            // A frame is an 8-byte header, with the body length in its bytes 4 to 7, followed by
            // the body. With 30 bytes buffered and bodies of 10 and 20, the first frame uses 18
            // bytes; the 12 left are fewer than the 28 needed and wait.
            while (m_Buffer.size() - uiUsed >= 8)
            {
                uint32_t uiLength = 0;
                std::memcpy(&uiLength, m_Buffer.data() + uiUsed + 4, 4);
                if (m_Buffer.size() - uiUsed < 8 + uiLength)
                    break;
                // The view points into m_Buffer, which is changed right after this loop. A handler
                // must copy what it wants to keep.
                handler(std::string_view(m_Buffer.data() + uiUsed + 8, uiLength));
                uiUsed += 8 + uiLength;
            }
            // Handled frames are removed together after the loop, so the remaining bytes are moved
            // once per receive and not once per frame.
            m_Buffer.erase(0, uiUsed);
        }
    }
};

// The text of a child element in a message body ("" when missing).
std::string ChildText(std::string_view body, const std::string& name)
{
    // Matches only an opening tag without attributes. The first hit in the body counts, whatever
    // its parent element is.
    const std::string open = "<kzt:" + name + ">";
    const size_t uiAt = body.find(open);
    if (uiAt == std::string_view::npos)
        return {};
    // The text ends at the next tag, and entities in it are not decoded. If no tag follows, the
    // rest of the body is returned, since substr limits the length.
    const size_t uiEnd = body.find('<', uiAt + open.size());
    return std::string(body.substr(uiAt + open.size(), uiEnd - uiAt - open.size()));
}

// CPU ticks of the server's threads with the given name.
uint64_t ThreadTicks(pid_t pid, const std::string& name)
{
    uint64_t ullTicks = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks))
    {
        // Linux keeps at most 15 characters of a thread name here, so a longer name passed in
        // would match nothing. "Sending Thread" has 14.
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text != name)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name stands in parentheses and may itself hold spaces, so counting starts behind the
        // last closing one. The two skipped characters lead to field 3, the thread state.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // Fields 14 and 15 are the user and system time in clock ticks. Threads that share the
        // name are added together.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ullTicks += std::stoull(field);
    }
    return ullTicks;
}

// Sends the identification and the ready message together and does not wait for an answer, so
// callers pause before they send commands. Returns the socket, which the caller must close, or a
// negative value when the connection failed.
int LoggedIn(uint16_t wPort, const std::string& password)
{
    const int iSocket = Connect(wPort);
    if (iSocket >= 0)
        SendAll(iSocket, Frame(Message("<kzt:MonitorIdentification><kzt:UserName>bench</kzt:UserName><kzt:Password>" +
                                       password + "</kzt:Password></kzt:MonitorIdentification>"
                                                  "<kzt:MaintenanceMessage kzt:Type=\"Ready\"/>")));
    return iSocket;
}

// ---- 1. Playbacks ----

struct SViewer
{
    // Between setup and the final close, a viewer is used by one thread at a time: first by the
    // main thread, then by the one reader thread that owns its index. That is why its fields have
    // no lock.
    int m_iSocket = -1;
    // Kept from the initialisation into the measurement, so that a frame cut in two between them
    // is still put together.
    SFrameReader m_Reader;
    // Empty until the server's initialisation message has arrived; that is how the setup loop
    // knows whom it still waits for.
    std::string m_PlaybackID;
    int64_t m_llStartNs = 0;
    bool m_bEnded = false;
    uint64_t m_ullFrames = 0;
};

// Works in phases: log in, initialise, take CPU readings, start every playback, then let reader
// threads fill lag histograms while this thread sleeps. The second CPU readings come before the
// threads are stopped, and the histograms are merged once they have been joined.
void RunPlaybacks(uint16_t wPort, const std::string& password, pid_t pid, double dSeconds)
{
    TRACE_FRAME("RunPlaybacks");
    // Sized once and not changed afterwards, because the reader threads refer to the elements by
    // index while they run.
    std::vector<SViewer> viewers(static_cast<size_t>(PLAYBACKS));
    for (SViewer& viewer : viewers)
        viewer.m_iSocket = LoggedIn(wPort, password);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (SViewer& viewer : viewers)
    {
        SendAll(viewer.m_iSocket,
                Frame(Message(Command("Initialize Playback",
                                      "<kzt:StorageSource>Recording</kzt:StorageSource><kzt:Directory>" +
                                          std::string(DAY) + "</kzt:Directory><kzt:Name>play</kzt:Name>"))));
    }
    // Every viewer's "Playback Initialization" (the commands go once the
    // logins are through).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t llDeadline = NowNs() + 60000000000LL;
    size_t uiReady = 0;
    while (uiReady < viewers.size() && NowNs() < llDeadline)
    {
        // Counted afresh on each pass, because viewers that became ready earlier are counted again
        // below.
        uiReady = 0;
        for (SViewer& viewer : viewers)
        {
            // A viewer with an identifier is not read again here. What the server sends it later
            // waits in the socket for the reader threads.
            if (viewer.m_PlaybackID.empty())
                viewer.m_Reader.Read(viewer.m_iSocket, [&](std::string_view body) {
                    if (body.substr(0, 3) == "KZT")
                        return;
                    const std::string text = PlainBody(body);
                    if (text.find("Playback Initialization") != std::string::npos)
                        viewer.m_PlaybackID = ChildText(text, "PlaybackIndex");
                });
            uiReady += viewer.m_PlaybackID.empty() ? 0 : 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taking the 60 s off the deadline gives back the moment the loop began, so the printed time
    // leaves out the pause and the sending before it.
    std::printf("playbacks: %zu of %d initialised in %.2f s\n", uiReady, PLAYBACKS,
                static_cast<double>(NowNs() - (llDeadline - 60000000000LL)) / 1e9);

    // Taken before the first start command, so that logins and initialisation are not charged to
    // the playback.
    const uint64_t ullStorageBefore = ThreadTicks(pid, "storage");
    const uint64_t ullSendingBefore = ThreadTicks(pid, "Sending Thread");
    const uint64_t ullProcessBefore = ReadCpuTicks(pid);
    const int64_t llStart = NowNs();
    for (SViewer& viewer : viewers)
    {
        // Set for each viewer just before its own command. One common start would add the time
        // spent on earlier viewers to the lag of the later ones.
        viewer.m_llStartNs = NowNs();
        SendAll(viewer.m_iSocket, Frame(Message(Command("Start Playback", "<kzt:Index>" + viewer.m_PlaybackID +
                                                                              "</kzt:Index><kzt:CommandIndex>1"
                                                                              "</kzt:CommandIndex>"))));
    }
    // Readers in threads, each on a share of the viewers.
    std::vector<std::vector<uint64_t>> lags(READER_THREADS, std::vector<uint64_t>(LAG_BUCKETS + 1));
    // As with the histograms, each thread adds only to its own entry, so no lock is needed. The
    // sums are made after the join.
    std::vector<uint64_t> bytes(READER_THREADS);
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < READER_THREADS; ++t)
        threads.emplace_back([&, t] {
            const int iEpoll = epoll_create1(0);
            // Thread t takes viewers t, t + 4, t + 8 and so on. With 200 viewers, thread 1 has 1,
            // 5, ... 197, which is 50 of them, and no viewer belongs to two threads.
            for (size_t v = static_cast<size_t>(t); v < viewers.size(); v += READER_THREADS)
            {
                epoll_event event{};
                event.events = EPOLLIN;
                // The index comes back with each event and leads straight to the viewer.
                event.data.u64 = v;
                epoll_ctl(iEpoll, EPOLL_CTL_ADD, viewers[v].m_iSocket, &event);
            }
            epoll_event events[64];
            while (!bStop.load())
            {
                // The 50 ms limit lets the thread notice the stop flag even when no data arrives.
                // A failed wait returns -1 and the loop below does nothing.
                const int iCount = epoll_wait(iEpoll, events, 64, 50);
                for (int i = 0; i < iCount; ++i)
                {
                    SViewer& viewer = viewers[events[i].data.u64];
                    viewer.m_Reader.Read(viewer.m_iSocket, [&](std::string_view body) {
                        // Counts every body, not just video, and adds the 8 header bytes that the
                        // reader has already removed.
                        bytes[static_cast<size_t>(t)] += body.size() + 8;
                        // Nine bytes are needed to reach the end of the route count, which lies at
                        // bytes 5 to 8. XML messages are passed over here.
                        if (body.size() < 9 || body.substr(0, 3) != "KZT")
                            return;
                        const uint8_t byType = static_cast<uint8_t>(body[3]);
                        if (byType == PLAYBACK_END)
                            viewer.m_bEnded = true;
                        if (byType != PLAYBACK_VIDEO)
                            return;
                        uint32_t uiCount = 0;
                        std::memcpy(&uiCount, body.data() + 5, 4);
                        // The route has 4 bytes per entry, so the fixed fields move with its
                        // length. With one entry they begin at 13, the flags are at 41 and the
                        // time at 49.
                        const size_t uiFields = 9 + 4 * static_cast<size_t>(uiCount);
                        uint32_t uiFlags = 0;
                        uint64_t ullTime = 0;
                        std::memcpy(&uiFlags, body.data() + uiFields + 28, 4);
                        std::memcpy(&ullTime, body.data() + uiFields + 36, 8);
                        // Bit 0 marks the first piece of a frame. Dropping the others means a
                        // frame sent in several pieces is counted and timed once.
                        if (!(uiFlags & 1))
                            return;
                        ++viewer.m_ullFrames;
                        const int64_t llLagUs =
                            (NowNs() - viewer.m_llStartNs) / 1000 - static_cast<int64_t>(ullTime);
                        // A frame with index time 1,000,000 us that arrives 1,003,250 us after the
                        // start has a lag of 3,250 us and goes to bucket 32. Frames ahead of their
                        // time go to bucket 0, those 10 s late or more to the last one.
                        const int64_t llBucket = std::clamp<int64_t>(llLagUs / LAG_BUCKET_US, 0, LAG_BUCKETS);
                        ++lags[static_cast<size_t>(t)][static_cast<size_t>(llBucket)];
                    });
                }
            }
            close(iEpoll);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(dSeconds * 1000)));
    // Elapsed time and CPU ticks are read next to each other, before the threads are stopped, so
    // that the percentages cover the same interval and leave out the joins.
    const double dElapsed = static_cast<double>(NowNs() - llStart) / 1e9;
    const uint64_t ullStorage = ThreadTicks(pid, "storage") - ullStorageBefore;
    const uint64_t ullSending = ThreadTicks(pid, "Sending Thread") - ullSendingBefore;
    const uint64_t ullProcess = ReadCpuTicks(pid) - ullProcessBefore;
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    // The threads have ended, so their histograms can be read without a lock.
    std::vector<uint64_t> all(LAG_BUCKETS + 1);
    uint64_t ullTotal = 0;
    for (const auto& list : lags)
        for (size_t i = 0; i < list.size(); ++i)
        {
            all[i] += list[i];
            ullTotal += list[i];
        }
    double dMax = 0;
    // The last filled bucket gives the maximum, reported as its upper edge: bucket 32 prints as
    // 3.3 ms. The true value may be up to 0.1 ms smaller.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i])
            dMax = static_cast<double>((i + 1) * LAG_BUCKET_US) / 1000.0;
    // Walks up the buckets until more than the wanted share has been seen. Of 1,000 frames, p50 is
    // the bucket that holds the 501st. Without frames the test never succeeds and the result is
    // 10,000 ms, so an empty run does not look like a fast one.
    auto percentile = [&](double dShare) {
        const uint64_t ullWanted = static_cast<uint64_t>(static_cast<double>(ullTotal) * dShare);
        uint64_t ullSeen = 0;
        for (size_t i = 0; i < all.size(); ++i)
        {
            ullSeen += all[i];
            if (ullSeen > ullWanted)
                return static_cast<double>((i + 1) * LAG_BUCKET_US) / 1000.0;
        }
        return static_cast<double>(LAG_BUCKETS * LAG_BUCKET_US) / 1000.0;
    };
    uint64_t ullBytes = 0;
    for (uint64_t ullPart : bytes)
        ullBytes += ullPart;
    // Ticks per second, to turn CPU ticks into seconds. At 100 a second, 150 ticks over 15 s are
    // 10% of one core; the whole server can pass 100% because its threads add up.
    const double dTick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("playbacks: %d viewers x %.1f s, %llu frames arrived (%.0f expected at 25/s), %.1f MB/s to the "
                "viewers\n",
                PLAYBACKS, dElapsed, static_cast<unsigned long long>(ullTotal),
                PLAYBACKS * dElapsed * FRAMES_PER_SECOND, static_cast<double>(ullBytes) / dElapsed / 1e6);
    std::printf("  frame lag behind index time: p50 %.1f ms, p99 %.1f ms, max %.1f ms (target: p99 under 200 ms)\n",
                percentile(0.5), percentile(0.99), dMax);
    std::printf("  CPU: storage thread %.1f%% of a core, sending thread %.1f%%, whole server %.1f%%\n",
                100.0 * static_cast<double>(ullStorage) / dTick / dElapsed,
                100.0 * static_cast<double>(ullSending) / dTick / dElapsed,
                100.0 * static_cast<double>(ullProcess) / dTick / dElapsed);
    for (SViewer& viewer : viewers)
        close(viewer.m_iSocket);
}

// ---- 2. A file in blocks, and a plain copy ----

std::string RequestBlocks(uint64_t ullFirst)
{
    // Device 0: the server's own file; the route is the viewer's hop.
    std::string packet("KZT\x21\x02", 5);
    // One route entry with the value 7: a count, then that many 4-byte numbers. The benchmark's
    // readers step over the same layout in incoming bodies.
    const uint32_t auiRoute[2] = {1, 7};
    packet.append(reinterpret_cast<const char*>(auiRoute), 8);
    const int32_t iDevice = 0;
    // Must equal the ReceiveToken that FetchInBlocks sent with its file request.
    const uint32_t uiToken = 99;
    const uint64_t ullCount = 0;
    packet.append(reinterpret_cast<const char*>(&iDevice), 4);
    packet.append(reinterpret_cast<const char*>(&uiToken), 4);
    packet.append(reinterpret_cast<const char*>(&ullFirst), 8);
    packet.append(reinterpret_cast<const char*>(&ullCount), 8);
    return Frame(packet);
}

// Lists the offsets of received blocks behind a 16-bit count, so one packet can name at most
// 65,535. FetchInBlocks passes up to 100, which makes a packet of 823 bytes before framing.
std::string AcknowledgeBlocks(const std::vector<uint64_t>& offsets)
{
    std::string packet("KZT\x37\x02", 5);
    const uint32_t auiRoute[2] = {1, 7};
    packet.append(reinterpret_cast<const char*>(auiRoute), 8);
    const int32_t iDevice = 0;
    const uint32_t uiToken = 99;
    const uint16_t usCount = static_cast<uint16_t>(offsets.size());
    packet.append(reinterpret_cast<const char*>(&iDevice), 4);
    packet.append(reinterpret_cast<const char*>(&uiToken), 4);
    packet.append(reinterpret_cast<const char*>(&usCount), 2);
    for (uint64_t ullOffset : offsets)
        packet.append(reinterpret_cast<const char*>(&ullOffset), 8);
    return Frame(packet);
}

// Asks for the file, then repeats one cycle: read what has arrived, acknowledge it, move the first
// gap forward, and ask again from that gap if the server wants to know. Returns megabytes of
// 1,000,000 bytes a second, or 0 when the file did not arrive whole.
double FetchInBlocks(uint16_t wPort, const std::string& password, uint64_t ullSize)
{
    TRACE_FRAME("FetchInBlocks");
    const int iSocket = LoggedIn(wPort, password);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Started before the request, so the server's time to find and open the file is part of the
    // result.
    const int64_t llStart = NowNs();
    SendAll(iSocket, Frame(Message(Command("Request File Content",
                                           "<kzt:StorageSource>Recording</kzt:StorageSource><kzt:Directory>" +
                                               std::string(DAY) +
                                               "</kzt:Directory><kzt:Name>big.bin</kzt:Name>"
                                               "<kzt:ReceiveToken>99</kzt:ReceiveToken>"))));
    // One mark per block of 1,000 bytes, rounded up for a short last one: 1,073,741,824 bytes need
    // 1,073,742 marks, the last for 824 bytes.
    std::vector<bool> held((ullSize + 999) / 1000);
    uint64_t ullHeld = 0;
    uint64_t ullFirstMissing = 0;
    SFrameReader reader;
    std::vector<uint64_t> acks;
    bool bFailed = false;
    int64_t llLastProgress = NowNs();
    // The 20 s run from the last new block, not from the start, so a slow but moving transfer may
    // take as long as it needs.
    while (ullFirstMissing < ullSize && !bFailed && NowNs() - llLastProgress < 20000000000LL)
    {
        pollfd descriptor{iSocket, POLLIN, 0};
        // Waits at most 100 ms, so the time limit above is checked even when the link is silent.
        poll(&descriptor, 1, 100);
        bool bAskAgain = false;
        if (!reader.Read(iSocket, [&](std::string_view body) {
                if (body.size() < 9 || body.substr(0, 3) != "KZT")
                    return;
                const uint8_t byType = static_cast<uint8_t>(body[3]);
                if (byType == UPLOAD_FAILED)
                    bFailed = true;
                // Only noted here. The answer goes out after the loop below has moved the first
                // gap past the blocks of this round.
                if (byType == BLOCKS_SEND)
                    bAskAgain = true;
                if (byType != FILE_BLOCK)
                    return;
                uint32_t uiCount = 0;
                std::memcpy(&uiCount, body.data() + 5, 4);
                const size_t uiFields = 9 + 4 * static_cast<size_t>(uiCount);
                uint64_t ullOffset = 0;
                uint32_t uiLength = 0;
                std::memcpy(&ullOffset, body.data() + uiFields + 16, 8);
                std::memcpy(&uiLength, body.data() + uiFields + 28, 4);
                if (uiLength == 0)
                    return;
                // Blocks that arrive a second time are acknowledged too, but they do not count as
                // progress below.
                acks.push_back(ullOffset);
                const size_t uiBlock = static_cast<size_t>(ullOffset / 1000);
                // The size test keeps an offset beyond the file from reaching outside the marks.
                if (uiBlock < held.size() && !held[uiBlock])
                {
                    held[uiBlock] = true;
                    ++ullHeld;
                    llLastProgress = NowNs();
                }
            }))
            break;
        // Acknowledgements go out in groups of 100 after the socket has been emptied: 250 offsets
        // become packets of 100, 100 and 50.
        for (size_t i = 0; i < acks.size(); i += 100)
            SendAll(iSocket, AcknowledgeBlocks(std::vector<uint64_t>(acks.begin() + static_cast<std::ptrdiff_t>(i),
                                                                     acks.begin() + static_cast<std::ptrdiff_t>(
                                                                                        std::min(acks.size(), i + 100)))));
        acks.clear();
        // Moves past all blocks held without a gap. With blocks 0, 1 and 3 present it stops at
        // 2,000. After the last block it may lie beyond the file size, which is why the loops
        // compare with "less than".
        while (ullFirstMissing < ullSize && held[static_cast<size_t>(ullFirstMissing / 1000)])
            ullFirstMissing += 1000;
        if (bAskAgain && ullFirstMissing < ullSize)
            SendAll(iSocket, RequestBlocks(ullFirstMissing));
    }
    const double dSeconds = static_cast<double>(NowNs() - llStart) / 1e9;
    close(iSocket);
    if (ullFirstMissing < ullSize)
    {
        std::printf("blocks: stopped at %llu of %llu bytes\n", static_cast<unsigned long long>(ullFirstMissing),
                    static_cast<unsigned long long>(ullSize));
        return 0;
    }
    return static_cast<double>(ullSize) / dSeconds / 1e6;
}

// The same file read and written to a loopback socket as fast as it goes.
double PlainCopy(const std::string& path, uint64_t ullSize)
{
    TRACE_FRAME("PlainCopy");
    uint16_t wPort = 0;
    // Listening begins before the connection is made, and the call fills in the port that Connect
    // uses below. The system can complete the connection even if the receiver has not reached
    // accept yet.
    const int iListener = LoopbackListener(1, &wPort);
    // Uses this function's variables by reference, so it has to be joined before the function
    // returns.
    std::thread receiver([&] {
        const int iSocket = accept(iListener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        uint64_t ullGot = 0;
        // Ends when the full size has been counted; a closed link or an error ends it sooner.
        while (ullGot < ullSize)
        {
            const ssize_t lRead = recv(iSocket, buffer.data(), buffer.size(), 0);
            if (lRead <= 0)
                break;
            ullGot += static_cast<uint64_t>(lRead);
        }
        close(iSocket);
    });
    const int64_t llStart = NowNs();
    const int iSocket = Connect(wPort);
    std::ifstream file(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (file)
    {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes are in the buffer and must still be sent.
        if (file.gcount() > 0)
            SendAll(iSocket, buffer.data(), static_cast<size_t>(file.gcount()));
    }
    // Signals the end of the data, so the receiver also finishes if the file was shorter than the
    // given size.
    shutdown(iSocket, SHUT_WR);
    // Joined before the clock is read, so the time covers the receiving and not just the handing
    // over to the socket.
    receiver.join();
    const double dSeconds = static_cast<double>(NowNs() - llStart) / 1e9;
    close(iSocket);
    close(iListener);
    return static_cast<double>(ullSize) / dSeconds / 1e6;
}

// ---- 3. A folder of 10,000 recordings ----

double ListFolder(uint16_t wPort, const std::string& password, size_t* puiEntries)
{
    TRACE_FRAME("ListFolder");
    const int iSocket = LoggedIn(wPort, password);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SFrameReader reader;
    // Discards what the login has brought so far, so that it is not handled within the timed part.
    reader.Read(iSocket, [](std::string_view) {});
    const int64_t llStart = NowNs();
    SendAll(iSocket, Frame(Message(Command("Get Recordings List", "<kzt:StorageSource>Recording</kzt:StorageSource>"
                                                                  "<kzt:Directory>2024/03 March/06</kzt:Directory>"))));
    bool bDone = false;
    while (!bDone && NowNs() - llStart < 120000000000LL)
    {
        pollfd descriptor{iSocket, POLLIN, 0};
        poll(&descriptor, 1, 100);
        reader.Read(iSocket, [&](std::string_view body) {
            // The list may come zlib-compressed, so the body is made plain before it is searched.
            // The unpacking is part of the measured time.
            const std::string text = PlainBody(body);
            if (text.find("Media Files List") == std::string::npos)
                return;
            size_t uiCount = 0;
            // The space after the name limits the count to elements with attributes. Closing tags
            // and longer names such as MediaFileType do not match.
            for (size_t uiAt = text.find("MediaFile "); uiAt != std::string::npos; uiAt = text.find("MediaFile ", uiAt + 1))
                ++uiCount;
            *puiEntries = uiCount;
            bDone = true;
        });
    }
    const double dSeconds = static_cast<double>(NowNs() - llStart) / 1e9;
    close(iSocket);
    return bDone ? dSeconds : -1;
}

double PythonParse(const std::string& folder)
{
    TRACE_FRAME("PythonParse");
    // Placed beside the listed folder and not in it, so the folder holds nothing but the
    // recordings.
    const std::string script = folder + "/../parse.py";
    // The script starts its own clock after the imports, so the interpreter's start is not charged
    // to the parsing. It also looks up each .mif file. The stream closes with the statement,
    // before python3 opens the script.
    std::ofstream(script) << "import os, sys, time, xml.etree.ElementTree as ET\n"
                             "start = time.perf_counter()\n"
                             "folder = sys.argv[1]\n"
                             "n = 0\n"
                             "for name in sorted(os.listdir(folder)):\n"
                             "    if name.endswith('.mfd'):\n"
                             "        root = ET.parse(os.path.join(folder, name)).getroot()\n"
                             "        fields = {c.tag.split('}')[-1]: c.text for c in root}\n"
                             "        os.stat(os.path.join(folder, name[:-4] + '.mif'))\n"
                             "        n += 1\n"
                             "print(time.perf_counter() - start, n)\n";
    // The quotes are needed because the folder's path contains a space, in "03 March".
    FILE* pPipe = popen(("python3 '" + script + "' '" + folder + "'").c_str(), "r");
    double dSeconds = -1;
    int iCount = 0;
    if (pPipe)
    {
        // Both numbers must be read. If python3 is missing or the script fails, the output does
        // not fit and the result is -1.
        if (std::fscanf(pPipe, "%lf %d", &dSeconds, &iCount) != 2)
            dSeconds = -1;
        pclose(pPipe);
    }
    return dSeconds;
}
} // namespace

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    // Without an argument 15 s are measured. Shorter times, and text that is not a number, are
    // raised to 2 s.
    const double dSeconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 15.0;
    // Comes before the server is started and before any socket is opened, so that both ends share
    // the same loopback.
    if (!EnterOwnNetwork())
    {
        std::perror("bench_transfer_load needs unprivileged user and network namespaces");
        return 1;
    }
    RaiseFileLimit();
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char szRoot[] = "/tmp/velvane-bench-transfer-XXXXXX";
    if (!mkdtemp(szRoot))
        return 1;
    const std::string root = szRoot;
    const std::string day = root + "/" + DAY;
    // The played recording: long enough for the whole measurement.
    WriteRecording(day, "play", static_cast<int>((dSeconds + 5) * FRAMES_PER_SECOND));
    // The fetched file, beside a description that names its device.
    {
        std::ofstream(day + "/big.mfd") << Description("2024/03/05 10:00:00", 2000000);
        // Closed at the end of this block, so the whole file is written out before the server
        // starts.
        std::ofstream big(day + "/big.bin", std::ios::binary);
        std::string chunk(1 << 20, '\0');
        // The fixed seed gives the same content on each run, which keeps runs comparable. One
        // random MiB is made and then repeated up to the full size.
        std::mt19937 random(5);
        for (char& c : chunk)
            c = static_cast<char>(random());
        for (uint64_t ullDone = 0; ullDone < TRANSFER_BYTES; ullDone += chunk.size())
            big.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), TRANSFER_BYTES - ullDone)));
    }
    // The listed folder.
    const std::string listed = root + "/2024/03 March/06";
    std::filesystem::create_directories(listed);
    for (int i = 0; i < LISTED_RECORDINGS; ++i)
    {
        char szName[32];
        // The number is spelt as a time of day: 3,661 gives 01_01_01_1001_1. The 10,000 names end
        // at 02_46_39, well before midnight, so none occurs twice.
        std::snprintf(szName, sizeof(szName), "%02d_%02d_%02d_%d_1", (i / 3600) % 24, (i / 60) % 60, i % 60, DEVICE_ID);
        std::ofstream(listed + "/" + szName + ".mfd") << Description("2024/03/06 09:00:00", 2000000);
        // Four header bytes and no records. These recordings are listed and not played, so no .bin
        // file is written for them.
        std::ofstream(listed + "/" + szName + ".mif") << std::string("\x02\0\0\0", 4);
    }

    const std::string devicePassword = RandomHex();
    const std::string viewerPassword = RandomHex();
    // Unlisted users and devices are refused, so both the user "bench" and the device need an
    // entry here, and the viewer password must be the one LoggedIn sends. The root directory
    // points the recorder at the files written above, which is why they come first.
    const std::string tables =
        "<kzt:AccessPermissionTables><kzt:AllowUnlistedDevices>False</kzt:AllowUnlistedDevices>"
        "<kzt:AllowUnlistedUsers>False</kzt:AllowUnlistedUsers><kzt:UserPasswordTable><kzt:UserPasswordEntry "
        "kzt:UserName=\"bench\" kzt:Password=\"" +
        viewerPassword +
        "\"/></kzt:UserPasswordTable><kzt:DevicePasswordTable><kzt:DevicePasswordEntry kzt:DeviceID=\"" +
        std::to_string(DEVICE_ID) + "\" kzt:Password=\"" + devicePassword +
        "\"/></kzt:DevicePasswordTable><kzt:UserDeviceAccessPermissionsTable><kzt:AccessPermissionEntry "
        "kzt:DeviceAccessLevel=\"Administrative\"><kzt:UserName>bench</kzt:UserName><kzt:DeviceID>" +
        std::to_string(DEVICE_ID) +
        "</kzt:DeviceID></kzt:AccessPermissionEntry></kzt:UserDeviceAccessPermissionsTable>"
        "</kzt:AccessPermissionTables><kzt:MediaRecorderConfig><kzt:RootDirectory>" +
        root + "</kzt:RootDirectory></kzt:MediaRecorderConfig>";
    SRun run;
    std::string text;
    // Port 0 lets the system pick a free port; the real one is read from the ready text below.
    if (!StartProgram({VelvanePath(), "--foreground", "--data", "@FOLDER@/data", "--config-dir", "@FOLDER@",
                       "--tcp-port", "0", "--udp-port", "0", "--settings", "@FOLDER@/seed-settings.xml"},
                      {}, &run,
                      SettingsText("<kzt:Threads><kzt:Input>4</kzt:Input></kzt:Threads><kzt:PacketsPool kzt:Size="
                                   "\"20000\"/>",
                                   tables)) ||
        !WaitFor(&run, "READY=1", &text))
    {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    // "TCP port " is 9 characters long, so this points at the first digit, and atoi stops at the
    // first character that is not one.
    const uint16_t wPort = static_cast<uint16_t>(std::atoi(text.c_str() + text.find("TCP port ") + 9));

    // The measurements run one after another, so the file transfer and the listing do not add to
    // the CPU time or the lag of the playbacks.
    RunPlaybacks(wPort, viewerPassword, run.m_Pid, dSeconds);

    const double dBlocks = FetchInBlocks(wPort, viewerPassword, TRANSFER_BYTES);
    // Sends the very file that was fetched in blocks, so both rates are for the same bytes on the
    // same machine.
    const double dPlain = PlainCopy(day + "/big.bin", TRANSFER_BYTES);
    std::printf("blocks: %.0f MiB in acknowledged blocks at %.1f MB/s; plain loopback copy %.1f MB/s (target: at "
                "least 50 MB/s)\n",
                static_cast<double>(TRANSFER_BYTES) / 1048576.0, dBlocks, dPlain);

    // Stays 0 when no list arrives, since ListFolder then leaves it alone.
    size_t uiEntries = 0;
    const double dList = ListFolder(wPort, viewerPassword, &uiEntries);
    const double dPython = PythonParse(listed);
    // The ratio is printed as 0 when python3 gave no time, which avoids dividing by the -1 that
    // stands for a failure.
    std::printf("listing: %d recordings listed in %.3f s (%zu entries seen); python3 parses the descriptions in "
                "%.3f s; ratio %.2f (target: at most 0.5)\n",
                LISTED_RECORDINGS, dList, uiEntries, dPython, dPython > 0 ? dList / dPython : 0.0);
    // The server is stopped before its recordings are deleted.
    StopRun(&run);
    // With an error code the removal does not throw, so leftover files do not turn a finished run
    // into a failed one.
    std::error_code error;
    std::filesystem::remove_all(root, error);
    return 0;
}
