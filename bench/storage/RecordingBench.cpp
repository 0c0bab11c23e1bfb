// Recording through the recorders collection, as the hub hands it live
// media: N devices each sending 2 Mbit/s H.264 at 25 frames/s (cut into
// 1,400-byte packets) and AAC at 48 kHz, made by ffmpeg at start from a
// noisy test picture (a clean one compresses to a fifth of the rate); the
// made video's rate is checked with ffprobe before any run, and a run
// fails when it is off by more than a tenth.
//
//  - RealTime/<N>/<format>/<buffer>: the packets of VELVANE_BENCH_SECONDS
//    (default 4) fed at their own pace by 4 receiving threads; counters:
//    recording-path CPU in % of one core per 50 recordings, RSS per
//    recording, packets lost (bytes fed minus bytes the recorders took).
//  - Sustained/500/<format>: 500 recordings fed in real time for
//    VELVANE_BENCH_SUSTAINED_SECONDS (default 30, at least 30), then
//    closed (each file synced): the sustained write rate is the bytes the
//    sets hold over the time from the first packet until the last file is
//    synced. Beside it, in the same run, dd writes the same bytes into the
//    same number of files on the same disk, each with conv=fdatasync, as
//    many at a time as the recorders close side by side.
//    Printed: "1_dd_MBps", "2_ours_MBps", "3_ratio" (ours over dd's: the
//    load is paced, so this is the share of the disk's pace it takes, near
//    1 where the disk only just keeps up), the recording path's CPU in % of
//    one core per recording (the feeding's own cost, measured alone first,
//    taken out) and the rate fed per recording.
//  - FlatOut/500: the same bytes as fast as they go, the sets closed (with
//    fdatasync), aggregate MB/s against dd writing the same bytes into the
//    same number of files.
//  - OneHourMP4: one recording of an hour (small pictures, so the hour's
//    samples matter, not its bytes): the time of its Close, and the time
//    the start-up recovery takes to finish a copy left as a crash leaves it.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/TextEncodings.h"
#include "live/codec/StreamCodecState.h"
#include "live/codec/tests/MediaFixtures.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CompressionAlgorithms.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/MediaRecovery.h"
#include "storage/RecordingJournal.h"
#include "storage/RecordingStorage.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kFeedThreads = 4;
constexpr size_t kPacketBytes = 1400;

int BenchSeconds()
{
    const char* szValue = getenv("VELVANE_BENCH_SECONDS");
    const int iSeconds = szValue ? atoi(szValue) : 4;
    return iSeconds > 0 ? iSeconds : 4;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int64_t RssBytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t llPages = 0;
    int64_t llResident = 0;
    statm >> llPages >> llResident;
    return llResident * sysconf(_SC_PAGESIZE);
}

CCaptureDeviceStatus MakeStatus(int32_t iDeviceID, int32_t iWidth, int32_t iHeight)
{
    CCaptureDeviceStatus status;
    status.DeviceID = iDeviceID;
    SVideoChannelStatus video;
    video.AudioChannel = 0;
    for (SVideoEncoderStatus& encoder : video.Encoders)
    {
        encoder.Width = iWidth;
        encoder.Height = iHeight;
        encoder.FrameRate = 25;
        encoder.Bitrate = 2000000;
        encoder.CompressionAlgorithm = caH264;
    }
    status.VideoChannels.push_back(video);
    SAudioChannelStatus audio;
    audio.SampleRate = 48000;
    audio.NumberOfChannels = 1;
    audio.ChannelSampleSize = 2;
    audio.CompressionAlgorithm = caAAC;
    status.AudioChannels.push_back(audio);
    return status;
}

// One access unit or AAC frame with its time and packet flags.
struct SMediaUnit
{
    int32_t m_iChannelType = 1;
    uint64_t m_ullTime = 0;
    uint32_t m_uiFlags = 0;
    Bytes m_Data;
};

// The ffmpeg-made media, grouped into access units (parameter sets and SEI
// go with the picture that follows them) and ADTS frames, in time order.
struct SMediaSource
{
    std::vector<SMediaUnit> m_Units;
    uint64_t m_ullDuration = 0;
    int64_t m_llBytes = 0;
    bool m_bReady = false;
    // What the hub keeps from a live stream: avcC and AudioSpecificConfig.
    Bytes m_VideoHeader;
    Bytes m_AudioHeader;
    // The video's rate as ffprobe counts its packets (0 when not probed),
    // and why the media cannot be used (empty when it can).
    double m_dProbedMbps = 0;
    std::string m_strError;
};

// The decoder configuration a live stream's codec state makes of the unit.
Bytes CodecHeaderOf(const SMediaUnit& unit, int32_t iCodec)
{
    SStreamCodecState state;
    state.m_iCodec = iCodec;
    SMediaPacketInfo info;
    info.m_iChannelType = unit.m_iChannelType;
    info.m_uiFlags = unit.m_uiFlags | 0x03;
    info.m_pPayload = unit.m_Data.data();
    info.m_iPayloadLength = static_cast<int32_t>(unit.m_Data.size());
    state.ExtractHeader(info, nullptr, nullptr);
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (!state.GetConfiguration(&pData, &iLength) || iLength <= 0)
        return {};
    return Bytes(pData, pData + iLength);
}

// Knows every device (the same picture size for all) and runs the storage
// scheduler on a thread of its own.
class CBenchHub : public CNullMessagingHub
{
public:
    CBenchHub(int32_t iWidth, int32_t iHeight, const SMediaSource* pSource)
        : m_iWidth(iWidth), m_iHeight(iHeight), m_pSource(pSource)
    {
        m_pScheduler->AddRef();
        m_Thread = std::thread(
            [this]
            {
                while (!m_bStop.load())
                    m_pScheduler->Wait(&m_Wake, 20);
                while (m_pScheduler->CountDueTasks() > 0)
                    m_pScheduler->Poll();
            });
    }
    ~CBenchHub() override
    {
        m_bStop = true;
        m_Wake.Set();
        m_Thread.join();
        m_pScheduler->Release();
    }
    IScheduler* GetMainScheduler() const override { return m_pScheduler; }
    IScheduler* GetStorageScheduler() override { return m_pScheduler; }
    IScheduler* GetSendingScheduler() override { return m_pScheduler; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        status = MakeStatus(iDeviceID, m_iWidth, m_iHeight);
        return true;
    }
    bool GetLastDeviceConfig(int32_t, CCaptureDeviceConfiguration&) override { return true; }
    int32_t GetStorageFunctionalState() const override { return 1; }
    int32_t GetRecordingCodecHeader(int32_t, int32_t iChannelType, int32_t, std::vector<uint8_t>& header,
                                    bool*) override
    {
        header = iChannelType == 1 ? m_pSource->m_VideoHeader : m_pSource->m_AudioHeader;
        return static_cast<int32_t>(header.size());
    }

private:
    IScheduler* m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    CWaitableEvent m_Wake;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
    int32_t m_iWidth;
    int32_t m_iHeight;
    const SMediaSource* m_pSource;
};

// The rate of a raw H.264 file at 25 pictures a second, from the sizes of
// the packets ffprobe reads from it; 0 when ffprobe reads none.
double ProbeVideoMbps(const std::string& strPath)
{
    std::string strOutput;
    if (doctest_tools::RunShell("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" +
                                    strPath + "' 2>/dev/null",
                                &strOutput) != 0)
        return 0;
    int64_t llBytes = 0;
    int64_t llPackets = 0;
    size_t uiAt = 0;
    while (uiAt < strOutput.size())
    {
        size_t uiEnd = strOutput.find('\n', uiAt);
        if (uiEnd == std::string::npos)
            uiEnd = strOutput.size();
        const int64_t llSize = atoll(strOutput.c_str() + uiAt);
        if (llSize > 0)
        {
            llBytes += llSize;
            ++llPackets;
        }
        uiAt = uiEnd + 1;
    }
    return llPackets > 0 ? llBytes * 8.0 / (llPackets / 25.0) / 1e6 : 0;
}

// dMbps: the video rate the media must have (within a tenth), checked with
// ffprobe; 0 for no check.
SMediaSource LoadMedia(const std::string& strVideoArguments, double dMbps = 0)
{
    SMediaSource source;
    doctest_tools::CScopedTempDir folder;
    const Bytes video = media_fixtures::MakeMedia(folder, strVideoArguments, "v.h264");
    const Bytes audio = media_fixtures::MakeAAC(folder, 48000, 1, "a.aac");
    source.m_strError = "ffmpeg could not make the media";
    if (video.empty() || audio.empty())
        return source;
    if (dMbps > 0)
    {
        source.m_dProbedMbps = ProbeVideoMbps(folder.File("v.h264"));
        if (source.m_dProbedMbps < dMbps * 0.9 || source.m_dProbedMbps > dMbps * 1.1)
        {
            char szError[128];
            snprintf(szError, sizeof(szError), "ffprobe counts %.2f Mbit/s of video, not %.2f", source.m_dProbedMbps,
                     dMbps);
            source.m_strError = szError;
            return source;
        }
    }
    std::vector<SMediaUnit> videoUnits;
    Bytes pending;
    bool bConfiguration = false;
    bool bKey = false;
    for (const Bytes& nal : media_fixtures::SplitAnnexB(video))
    {
        const uint8_t ucType = nal[0] & 0x1F;
        pending.insert(pending.end(), {0, 0, 0, 1});
        pending.insert(pending.end(), nal.begin(), nal.end());
        bConfiguration |= ucType == 7 || ucType == 8;
        bKey |= ucType == 5;
        if (ucType == 1 || ucType == 5)
        {
            SMediaUnit unit;
            unit.m_ullTime = videoUnits.size() * 40000ull;
            unit.m_uiFlags = (bKey ? 0x08u : 0u) | (bConfiguration ? 0x10u : 0u);
            unit.m_Data.swap(pending);
            videoUnits.push_back(std::move(unit));
            bConfiguration = bKey = false;
        }
    }
    const uint64_t ullVideoDuration = videoUnits.size() * 40000ull;
    std::vector<Bytes> aacFrames = media_fixtures::SplitADTS(audio);
    std::vector<SMediaUnit> audioUnits;
    // The AAC is shorter than the video: looped to cover it.
    for (size_t i = 0; !aacFrames.empty() && i * 1024000000ull / 48000 < ullVideoDuration; ++i)
    {
        SMediaUnit unit;
        unit.m_iChannelType = 2;
        unit.m_ullTime = i * 1024000000ull / 48000;
        unit.m_Data = aacFrames[i % aacFrames.size()];
        audioUnits.push_back(std::move(unit));
    }
    std::merge(videoUnits.begin(), videoUnits.end(), audioUnits.begin(), audioUnits.end(),
               std::back_inserter(source.m_Units),
               [](const SMediaUnit& a, const SMediaUnit& b) { return a.m_ullTime < b.m_ullTime; });
    for (const SMediaUnit& unit : source.m_Units)
        source.m_llBytes += static_cast<int64_t>(unit.m_Data.size());
    source.m_ullDuration = ullVideoDuration;
    if (!videoUnits.empty() && !audioUnits.empty())
    {
        source.m_VideoHeader = CodecHeaderOf(videoUnits.front(), caH264);
        source.m_AudioHeader = CodecHeaderOf(audioUnits.front(), caAAC);
    }
    source.m_bReady = !source.m_VideoHeader.empty() && !source.m_AudioHeader.empty();
    if (source.m_bReady)
        source.m_strError.clear();
    return source;
}

const SMediaSource& TwoMegabitMedia()
{
    // Four seconds of 640x480 at 2 Mbit/s, a key frame every two seconds.
    // The noise changes in every picture, as a camera's does: without it
    // the test picture takes about 0.4 Mbit/s whatever rate is asked.
    static const SMediaSource source =
        LoadMedia("-f lavfi -i testsrc=size=640x480:rate=25 -vf noise=alls=30:allf=t -t 4 -pix_fmt yuv420p "
                  "-c:v libx264 -b:v 2M -maxrate 2M -bufsize 1M -g 50 -bf 0 -f h264",
                  2.0);
    return source;
}

// False, and the benchmark failed, when the media could not be made or has
// not the rate asked.
bool MediaReady(benchmark::State& state, const SMediaSource& source)
{
    if (!source.m_bReady)
        state.SkipWithError(source.m_strError.c_str());
    return source.m_bReady;
}

const SMediaSource& SmallPictureMedia()
{
    static const SMediaSource source =
        LoadMedia("-f lavfi -i testsrc=size=160x120:rate=25 -t 4 -pix_fmt yuv420p -c:v libx264 -g 50 -bf 0 "
                  "-f h264");
    return source;
}

// A unit's packets as a device sends them: pieces of at most 1,400 bytes,
// the first flagged 0x01 and the last 0x02, each with the unit's flags.
template <typename F>
void ForEachPacket(const SMediaUnit& unit, int32_t iDeviceID, uint64_t ullTimeOffset, uint32_t& uiSequence,
                   F&& handle)
{
    const size_t uiSize = unit.m_Data.size();
    const size_t uiPiece = unit.m_iChannelType == 1 ? kPacketBytes : uiSize;
    for (size_t uiAt = 0; uiAt < uiSize; uiAt += uiPiece)
    {
        const size_t uiEnd = std::min(uiSize, uiAt + uiPiece);
        SMediaPacketInfo info;
        info.m_iDeviceID = iDeviceID;
        info.m_iChannelType = unit.m_iChannelType;
        info.m_iChannelIndex = 0;
        info.m_uiSequence = uiSequence++;
        info.m_uiFlags = unit.m_uiFlags | (uiAt == 0 ? 0x01u : 0u) | (uiEnd == uiSize ? 0x02u : 0u);
        info.m_ullTime = unit.m_ullTime + ullTimeOffset;
        info.m_pPayload = unit.m_Data.data() + uiAt;
        info.m_iPayloadLength = static_cast<int32_t>(uiEnd - uiAt);
        handle(info);
    }
}

// A temporary recordings root on this disk, removed at the end.
class CBenchFolder
{
public:
    CBenchFolder()
    {
        std::string strPattern = (std::filesystem::temp_directory_path() / "velvane-recbench-XXXXXX").string();
        if (mkdtemp(strPattern.data()))
            m_Path = strPattern;
    }
    ~CBenchFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(m_Path, error);
    }
    std::filesystem::path m_Path;
};

// A collection with N recordings of video 0 + audio 0, devices 1000 + i.
struct SRecordingRig
{
    SRecordingRig(int iCount, int32_t iFormat, int32_t iBufferSize, const std::filesystem::path& root, int32_t iWidth,
                  int32_t iHeight, const SMediaSource& source)
        : m_pHub(new AutoDeleteThreadObjectImpl<CBenchHub>(iWidth, iHeight, &source))
    {
        m_pHub->AddRef();
        m_pCollection = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
        m_pCollection->AddRef();
        m_pCollection->SetProtocolManagement(m_pHub);
        CMediaRecorderConfiguration* pConfiguration = m_pCollection->GetConfiguration();
        pConfiguration->m_wsRootDirectory = ToUtf16(root.string());
        pConfiguration->m_iAudioVideoFileFormat = iFormat;
        pConfiguration->m_bDeleteOldFiles = false;
        // As in the server: every set is journalled while it is open.
        std::filesystem::create_directories(root / "data");
        m_pCollection->SetJournalFolder(ToUtf16((root / "data").string()));
        m_pCollection->SetRecordingBuffer(iBufferSize);
        for (int i = 0; i < iCount; ++i)
        {
            CMediaRecorder* pRecorder = nullptr;
            m_pCollection->CreateNewRecorder(1000 + i, &pRecorder);
            pRecorder->SetVideoChannel(0);
            pRecorder->SetAudioChannel(0);
            pRecorder->AddReasons(1);
            pRecorder->SetOnline(true);
            pRecorder->Release();
        }
    }
    ~SRecordingRig()
    {
        m_pCollection->ReleaseAllResources();
        m_pCollection->Release();
        m_pHub->Release();
    }
    // Waits until the storage thread has filed what was buffered.
    void WaitFiled()
    {
        while (m_pCollection->HasRecordingBuffer() && !m_pCollection->SetRecordingBuffer(0))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    CBenchHub* m_pHub;
    CMediaRecordersCollection* m_pCollection = nullptr;
};

// Feeds the units of [from, to) µs of media time for every device; the
// threads take the devices in turns, each device's packets in order.
// Without a collection the packets are only made (the feeding's own cost).
void FeedSpan(CMediaRecordersCollection* pCollection, const SMediaSource& source, int iCount, size_t& uiNext,
              uint64_t ullLoopOffset, uint64_t ullUntil, std::vector<uint32_t>& sequences)
{
    std::vector<std::thread> threads;
    const size_t uiFirst = uiNext;
    size_t uiEnd = uiFirst;
    while (uiEnd < source.m_Units.size() && source.m_Units[uiEnd].m_ullTime + ullLoopOffset < ullUntil)
        ++uiEnd;
    for (int t = 0; t < kFeedThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int d = t; d < iCount; d += kFeedThreads)
                    for (size_t u = uiFirst; u < uiEnd; ++u)
                        ForEachPacket(source.m_Units[u], 1000 + d, ullLoopOffset, sequences[static_cast<size_t>(d)],
                                      [&](const SMediaPacketInfo& info)
                                      {
                                          if (pCollection)
                                              pCollection->HandleMediaPacket(info);
                                          else
                                              benchmark::DoNotOptimize(info);
                                      });
            });
    for (std::thread& thread : threads)
        thread.join();
    uiNext = uiEnd;
}

// Feeds iSeconds of media for every device in real time, one tick every
// 40 ms of media time at the wall clock's pace; the wall time, the CPU time
// and the bytes fed. Without a collection the packets are only made.
void FeedRealTime(CMediaRecordersCollection* pCollection, const SMediaSource& source, int iCount, int iSeconds,
                  double* pdWall, double* pdCpu, int64_t* pllFed)
{
    std::vector<uint32_t> sequences(static_cast<size_t>(iCount), 0);
    const double dCpuBefore = CpuSeconds();
    const Clock::time_point start = Clock::now();
    int64_t llFed = 0;
    size_t uiNext = 0;
    uint64_t ullLoop = 0;
    for (uint64_t ullTick = 40000; ullTick <= static_cast<uint64_t>(iSeconds) * 1000000; ullTick += 40000)
    {
        std::this_thread::sleep_until(start + std::chrono::microseconds(ullTick - 40000));
        while (true)
        {
            const size_t uiBefore = uiNext;
            FeedSpan(pCollection, source, iCount, uiNext, ullLoop, ullTick, sequences);
            for (size_t u = uiBefore; u < uiNext; ++u)
                llFed += static_cast<int64_t>(source.m_Units[u].m_Data.size()) * iCount;
            if (uiNext < source.m_Units.size())
                break;
            uiNext = 0;
            ullLoop += source.m_ullDuration;
        }
    }
    *pdWall = std::chrono::duration<double>(Clock::now() - start).count();
    *pdCpu = CpuSeconds() - dCpuBefore;
    *pllFed = llFed;
}

// The sizes of the files a recordings root holds.
std::vector<int64_t> FileSizes(const std::filesystem::path& root)
{
    std::vector<int64_t> sizes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            sizes.push_back(static_cast<int64_t>(entry.file_size()));
    return sizes;
}

double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What dd takes to write the same bytes into the same number of files in a
// folder of its own under root, one dd a file, each file synced
// (conv=fdatasync) before its dd ends, as many at a time as the recorders
// close their sets side by side.
struct SDDWrite
{
    bool m_bDone = false;
    // Seconds of the whole write, and of the same number of dd and shell
    // starts alone (each writing nothing to /dev/null), which are not the
    // disk's.
    double m_dSeconds = 0;
    double m_dStartSeconds = 0;
    double m_dCpuSeconds = 0;
    int64_t m_llBytes = 0;
};

SDDWrite WriteWithDD(const std::filesystem::path& root, const std::vector<int64_t>& sizes)
{
    SDDWrite result;
    const std::filesystem::path folder = root / "dd";
    std::filesystem::create_directories(folder);
    std::string strFiles;
    std::string strStarts;
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        strFiles += std::to_string(sizes[i]) + " " + (folder / std::to_string(i)).string() + "\n";
        strStarts += "0 /dev/null\n";
        result.m_llBytes += sizes[i];
    }
    const std::string strParallel = std::to_string(RECORDING_CLOSE_THREADS);
    const auto run = [&](const std::string& strList, const char* szOptions, double* pdSeconds)
    {
        const std::string strCommand = "xargs -P " + strParallel +
                                       " -n 2 sh -c 'exec dd if=/dev/zero of=\"$1\" bs=1M count=\"$0\" "
                                       "iflag=count_bytes status=none " +
                                       szOptions + "'";
        FILE* pShell = popen(strCommand.c_str(), "w");
        if (!pShell)
            return false;
        const Clock::time_point start = Clock::now();
        const bool bWritten = fwrite(strList.data(), 1, strList.size(), pShell) == strList.size();
        const bool bDone = pclose(pShell) == 0 && bWritten;
        *pdSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        return bDone;
    };
    const double dCpuBefore = ChildrenCpuSeconds();
    result.m_bDone = run(strFiles, "conv=fdatasync", &result.m_dSeconds);
    result.m_dCpuSeconds = ChildrenCpuSeconds() - dCpuBefore;
    result.m_bDone = result.m_bDone && run(strStarts, "", &result.m_dStartSeconds);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return result;
}

// dd's figures and the ratio of ours over them: dd's rate leaves out its
// processes' starts.
void CountDD(benchmark::State& state, const SDDWrite& dd, double dOursMBps, size_t uiFiles)
{
    if (!dd.m_bDone)
    {
        state.SkipWithError("dd failed");
        return;
    }
    const double dDDMBps = dd.m_llBytes / 1e6 / std::max(1e-6, dd.m_dSeconds - dd.m_dStartSeconds);
    state.counters["1_dd_MBps"] = dDDMBps;
    state.counters["2_ours_MBps"] = dOursMBps;
    state.counters["3_ratio"] = dOursMBps / dDDMBps;
    state.counters["dd_starts_s"] = dd.m_dStartSeconds;
    state.counters["dd_cpu_pct_per_file"] =
        100.0 * dd.m_dCpuSeconds / std::max(1e-6, dd.m_dSeconds) / static_cast<double>(uiFiles);
    state.counters["files"] = static_cast<double>(uiFiles);
    state.counters["MB"] = dd.m_llBytes / 1e6;
}

// Our rate (the bytes of the sets under root over dSeconds) against dd
// writing the same bytes into as many files.
void CountAgainstDD(benchmark::State& state, const std::filesystem::path& root, double dSeconds)
{
    const std::vector<int64_t> sizes = FileSizes(root);
    const int64_t llWritten = std::accumulate(sizes.begin(), sizes.end(), int64_t{0});
    CountDD(state, WriteWithDD(root, sizes), llWritten / 1e6 / dSeconds, sizes.size());
}

int SustainedSeconds()
{
    const char* szValue = getenv("VELVANE_BENCH_SUSTAINED_SECONDS");
    const int iSeconds = szValue ? atoi(szValue) : 30;
    return std::max(iSeconds, 30);
}

void BM_RealTime(benchmark::State& state)
{
    const int iCount = static_cast<int>(state.range(0));
    const int32_t iFormat = static_cast<int32_t>(state.range(1));
    const int32_t iBuffer = static_cast<int32_t>(state.range(2));
    const SMediaSource& source = TwoMegabitMedia();
    if (!MediaReady(state, source))
        return;
    const int iSeconds = BenchSeconds();
    for (auto _ : state)
    {
        // The feeding alone, to take its cost out of the figure.
        double dBaseWall = 0;
        double dBaseCpu = 0;
        int64_t llBaseFed = 0;
        FeedRealTime(nullptr, source, iCount, iSeconds, &dBaseWall, &dBaseCpu, &llBaseFed);

        CBenchFolder folder;
        const int64_t llRssBefore = RssBytes();
        SRecordingRig rig(iCount, iFormat, iBuffer, folder.m_Path, 640, 480, source);
        double dWall = 0;
        double dCpu = 0;
        int64_t llFed = 0;
        const double dCpuBefore = CpuSeconds();
        FeedRealTime(rig.m_pCollection, source, iCount, iSeconds, &dWall, &dCpu, &llFed);
        rig.WaitFiled();
        dCpu = CpuSeconds() - dCpuBefore;
        const int64_t llRss = RssBytes() - llRssBefore;
        const double dRecordingCpu = std::max(0.0, dCpu - dBaseCpu);
        state.counters["cpu_pct_per_50"] = 100.0 * dRecordingCpu / dWall / (iCount / 50.0);
        state.counters["feed_cpu_pct"] = 100.0 * dBaseCpu / dBaseWall;
        state.counters["rss_kb_per_rec"] = llRss / 1024.0 / iCount;
        state.counters["fed_MB"] = llFed / 1e6;
        state.counters["fed_Mbps_per_rec"] = llFed * 8 / 1e6 / dWall / iCount;
        state.counters["lost_packets"] = static_cast<double>(rig.m_pCollection->GetPacketsNotRecorded());
        state.counters["behind_s"] = dWall - iSeconds;
        state.SetIterationTime(dWall);
    }
}

// The 500 recordings' load held for at least 30 s, closed and synced, against
// dd writing the same bytes into as many files.
void BM_Sustained(benchmark::State& state)
{
    const int iCount = static_cast<int>(state.range(0));
    const int32_t iFormat = static_cast<int32_t>(state.range(1));
    const SMediaSource& source = TwoMegabitMedia();
    if (!MediaReady(state, source))
        return;
    const int iSeconds = SustainedSeconds();
    for (auto _ : state)
    {
        double dBaseWall = 0;
        double dBaseCpu = 0;
        int64_t llBaseFed = 0;
        FeedRealTime(nullptr, source, iCount, iSeconds, &dBaseWall, &dBaseCpu, &llBaseFed);

        CBenchFolder folder;
        double dWall = 0;
        double dCpu = 0;
        int64_t llFed = 0;
        int64_t llLost = 0;
        double dFeed = 0;
        {
            // As the server records by default: written on the receiving
            // threads.
            SRecordingRig rig(iCount, iFormat, 0, folder.m_Path, 640, 480, source);
            const double dCpuBefore = CpuSeconds();
            const Clock::time_point start = Clock::now();
            FeedRealTime(rig.m_pCollection, source, iCount, iSeconds, &dFeed, &dCpu, &llFed);
            // Closing writes the containers' ends and syncs each file.
            rig.m_pCollection->StopAllRecordings();
            dWall = std::chrono::duration<double>(Clock::now() - start).count();
            dCpu = CpuSeconds() - dCpuBefore;
            llLost = static_cast<int64_t>(rig.m_pCollection->GetPacketsNotRecorded());
        }
        CountAgainstDD(state, folder.m_Path, dWall);
        // The recording path's share of a core per recording, over the
        // whole span until the last file is synced.
        state.counters["cpu_pct_per_rec"] = 100.0 * std::max(0.0, dCpu - dBaseCpu) / dWall / iCount;
        state.counters["feed_cpu_pct"] = 100.0 * dBaseCpu / dBaseWall;
        state.counters["fed_Mbps_per_rec"] = llFed * 8 / 1e6 / dFeed / iCount;
        state.counters["fed_MB"] = llFed / 1e6;
        state.counters["close_s"] = dWall - dFeed;
        state.counters["behind_s"] = dFeed - iSeconds;
        state.counters["lost_packets"] = static_cast<double>(llLost);
        state.counters["probed_Mbps"] = source.m_dProbedMbps;
        state.SetIterationTime(dWall);
    }
}

void BM_FlatOut(benchmark::State& state)
{
    const int iCount = static_cast<int>(state.range(0));
    const int32_t iFormat = static_cast<int32_t>(state.range(1));
    const SMediaSource& source = TwoMegabitMedia();
    if (!MediaReady(state, source))
        return;
    for (auto _ : state)
    {
        CBenchFolder folder;
        double dSeconds = 0;
        {
            SRecordingRig rig(iCount, iFormat, 0, folder.m_Path, 640, 480, source);
            std::vector<uint32_t> sequences(static_cast<size_t>(iCount), 0);
            const Clock::time_point start = Clock::now();
            size_t uiNext = 0;
            FeedSpan(rig.m_pCollection, source, iCount, uiNext, 0, UINT64_MAX, sequences);
            state.counters["feed_s"] = std::chrono::duration<double>(Clock::now() - start).count();
            // Closing writes the containers' ends and syncs each file.
            rig.m_pCollection->StopAllRecordings();
            dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            state.counters["close_s"] = dSeconds - state.counters["feed_s"];
        }
        // The disk's own pace for the same bytes in as many files, in the
        // same run.
        CountAgainstDD(state, folder.m_Path, dSeconds);
        state.SetIterationTime(dSeconds);
    }
}

void BM_OneHourMP4(benchmark::State& state)
{
    const SMediaSource& source = SmallPictureMedia();
    if (!MediaReady(state, source))
        return;
    for (auto _ : state)
    {
        CBenchFolder folder;
        SRecordingRig rig(1, FILE_FORMAT_MP4, 0, folder.m_Path, 160, 120, source);
        CRecordingJournal* pJournal = rig.m_pCollection->GetRecordingJournal();
        std::vector<uint32_t> sequences(1, 0);
        size_t uiNext = 0;
        uint64_t ullLoop = 0;
        while (ullLoop < 3600ull * 1000000)
        {
            FeedSpan(rig.m_pCollection, source, 1, uiNext, ullLoop, UINT64_MAX, sequences);
            uiNext = 0;
            ullLoop += source.m_ullDuration;
        }
        // A copy of the set as a crash would leave it: the journal's entry,
        // the media and index files as written so far.
        std::vector<SRecordingJournalEntry> entries = pJournal->GetEntries();
        if (entries.empty())
        {
            state.SkipWithError("the set was not journalled");
            return;
        }
        SRecordingJournalEntry crashed = entries.front();
        const std::string strBase = ToUtf8(crashed.m_wsBasePath);
        const std::string strCopy = strBase + "_crash";
        std::filesystem::copy_file(strBase + ToUtf8(crashed.m_wsMediaExtension),
                                   strCopy + ToUtf8(crashed.m_wsMediaExtension));
        std::filesystem::copy_file(strBase + ".mif", strCopy + ".mif");
        crashed.m_wsBasePath = ToUtf16(strCopy);

        MediaRecordersList recorders;
        rig.m_pCollection->CollectAllRecorders(recorders);
        const Clock::time_point closeStart = Clock::now();
        recorders.front()->CloseFile();
        const double dClose = std::chrono::duration<double>(Clock::now() - closeStart).count();
        ReleaseMediaRecorders(recorders);

        const Clock::time_point recoverStart = Clock::now();
        const EMediaRecoveryResult result = RecoverMediaFileSet(crashed, std::string(), nullptr);
        const double dRecover = std::chrono::duration<double>(Clock::now() - recoverStart).count();
        state.counters["close_ms"] = dClose * 1000;
        state.counters["recover_ms"] = dRecover * 1000;
        state.counters["recovered"] = result == mrrRecovered ? 1 : 0;
        state.counters["MB"] = std::filesystem::file_size(strBase + ".mp4") / 1e6;
        state.SetIterationTime(dClose);
    }
}
} // namespace

BENCHMARK(BM_RealTime)
    ->ArgNames({"recordings", "format", "buffer"})
    ->ArgsProduct({{50, 200, 500}, {FILE_FORMAT_FLV, FILE_FORMAT_MP4}, {0, 1 << 20}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Sustained)
    ->ArgNames({"recordings", "format"})
    ->Args({500, FILE_FORMAT_FLV})
    ->Args({500, FILE_FORMAT_MP4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FlatOut)
    ->ArgNames({"recordings", "format"})
    ->Args({500, FILE_FORMAT_FLV})
    ->Args({500, FILE_FORMAT_MP4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_OneHourMP4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
