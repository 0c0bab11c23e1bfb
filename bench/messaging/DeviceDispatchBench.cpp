// Device traffic through the hub on one thread: framed type-19 locations of
// 1,000 connected devices through the link dispatch and the locations map,
// beside the same frames only taken, parsed and dropped; with
// "kzt:RecordLocations" on, the lines written. And "kzt:CaptureDeviceEvent"
// messages recorded, beside the XML parse of the same texts alone.
//
// The devices' links have no transport: a link's dispatch is what is
// measured, not the socket. Histories write into a temporary folder, and, as
// in the server, through the hub's storage thread: the polling thread keeps
// the entry and hands the write on. A recording run ends when the storage
// thread has written everything, after the timed loop: the time is the
// polling thread's, and "lines_per_event" counts the lines the run added to
// the history file (1: every event recorded). As at the server's start-up,
// the server-wide history keeps the day's events in memory.

#include "documents/XMLDocument.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/WideText.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "records/AccessPermissionTables.h"
#include "storage/DeviceEventsHistory.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int kDevices = 1000;
constexpr int kFirstDevice = 1001;

struct SDeviceBench
{
    CMessagingProtocolManagement* m_pHub = nullptr;
    std::vector<CMessagingConnectionContext*> m_Links;
    std::vector<std::vector<uint8_t>> m_Locations;
    std::string m_Folder;

    SDeviceBench()
    {
        char szTemplate[] = "/tmp/velvane-bench-XXXXXX";
        m_Folder = mkdtemp(szTemplate) ? szTemplate : "/tmp";
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->Initialize();
        CMediaRecorderConfiguration* pConfiguration = m_pHub->GetRecorderConfiguration();
        for (char c : m_Folder)
            pConfiguration->m_wsRootDirectory.push_back(static_cast<char16_t>(c));
        pConfiguration->m_bRecordLocations = false;
        pConfiguration->m_bRecordEvents = true;
        m_pHub->GetAccessPermissionTables()->AllowUnlistedDevices.store(true);
        m_pHub->StartStorageScheduler();
        if (CDeviceEventsHistory* pEvents = m_pHub->GetDeviceEventsHistory())
            pEvents->InitCurrentLog();
        for (int i = 0; i < kDevices; ++i)
        {
            auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
            pLink->AddRef();
            pLink->StartUDPConnectionProtocol(m_pHub, true, "192.0.2.1", "192.0.2.1", 40000 + i, nullptr, nullptr,
                                              cfKztBinary);
            SReceivedMessageRecord record;
            record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceConfig kzt:DeviceID=\"" +
                               std::to_string(kFirstDevice + i) + "\"/></kzt:Message>";
            pLink->HandleXMLMessage(record);
            m_Links.push_back(pLink);
            SBinaryPacketFields packet;
            SLocationFix fix;
            fix.m_iDeviceID = kFirstDevice + i;
            fix.m_dLatitude = 47.0 + i * 0.001;
            fix.m_dLongitude = 8.0 + i * 0.001;
            packet.m_bptPacketType = bptLocation;
            packet.SetFromLocationFix(fix);
            m_Locations.emplace_back(packet.m_pPacketBuffer, packet.m_pPacketBuffer + packet.m_iPacketLength);
        }
    }
    ~SDeviceBench()
    {
        for (CMessagingConnectionContext* pLink : m_Links)
        {
            pLink->ReleaseResources();
            pLink->Release();
        }
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        std::error_code error;
        std::filesystem::remove_all(m_Folder, error);
    }
};

SDeviceBench& Bench()
{
    static SDeviceBench s_Bench;
    return s_Bench;
}

// Line ends in the history files from the given offset of each on (files
// by path); the offsets move to the files' ends.
int64_t CountNewLines(SDeviceBench& bench, std::vector<std::pair<std::string, int64_t>>& offsets)
{
    int64_t llLines = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bench.m_Folder, error))
    {
        if (!entry.is_regular_file(error))
            continue;
        const std::string strPath = entry.path().string();
        auto it = std::find_if(offsets.begin(), offsets.end(), [&](const auto& known) { return known.first == strPath; });
        if (it == offsets.end())
            it = offsets.insert(offsets.end(), {strPath, 0});
        FILE* pFile = std::fopen(strPath.c_str(), "rb");
        if (!pFile)
            continue;
        if (std::fseek(pFile, static_cast<long>(it->second), SEEK_SET) == 0)
        {
            char szBuffer[65536];
            size_t uiRead = 0;
            while ((uiRead = std::fread(szBuffer, 1, sizeof(szBuffer), pFile)) > 0)
            {
                llLines += std::count(szBuffer, szBuffer + uiRead, '\n');
                it->second += static_cast<int64_t>(uiRead);
            }
        }
        std::fclose(pFile);
    }
    return llLines;
}

// Until the storage thread has no task left, then whatever still waits is
// written (a task in hand finishes first: the histories' writers take turns).
void WaitForStorage(SDeviceBench& bench)
{
    IScheduler* pStorage = bench.m_pHub->GetStorageScheduler();
    while (pStorage && pStorage->GetQueueLength() > 0)
        std::this_thread::yield();
    bench.m_pHub->FlushAllHistories();
}

// A TCP frame's packet as the link's reader hands it on: taken from the
// pool, parsed in place, dispatched under the link's step lock.
void DispatchLocation(SDeviceBench& bench, int i, bool bDispatch)
{
    CMessagingProtocolManagement* pHub = bench.m_pHub;
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(pacTcpFramePacket);
    const std::vector<uint8_t>& bytes = bench.m_Locations[i];
    pPacket->ParsePacket(bytes.data(), static_cast<int>(bytes.size()));
    bool bRelease = true;
    if (bDispatch)
    {
        CMessagingConnectionContext* pLink = bench.m_Links[i];
        CMutualExclusionLock lock(pLink->m_mxStep);
        pHub->ProcessContextPacket(pLink, pPacket, &bRelease);
    }
    if (bRelease)
        pPacket->Return();
}

void BM_FramedLocationsDispatched(benchmark::State& state)
{
    SDeviceBench& bench = Bench();
    bench.m_pHub->GetRecorderConfiguration()->m_bRecordLocations = state.range(0) != 0;
    int i = 0;
    for (auto _ : state)
    {
        DispatchLocation(bench, i, true);
        i = (i + 1) % kDevices;
    }
    if (state.range(0) != 0)
        WaitForStorage(bench);
    bench.m_pHub->GetRecorderConfiguration()->m_bRecordLocations = false;
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "recorded: one line each" : "not recorded");
}
BENCHMARK(BM_FramedLocationsDispatched)->Arg(0)->Arg(1);

void BM_FramedLocationsReadAndDropped(benchmark::State& state)
{
    SDeviceBench& bench = Bench();
    int i = 0;
    for (auto _ : state)
    {
        DispatchLocation(bench, i, false);
        i = (i + 1) % kDevices;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramedLocationsReadAndDropped);

std::string EventText(int i)
{
    return "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceEvent kzt:Type=\"User Event\" "
           "kzt:DeviceID=\"" +
           std::to_string(kFirstDevice + i % kDevices) + "\" kzt:Name=\"door " + std::to_string(i % 97) +
           "\" kzt:Comment=\"opened\"/></kzt:Message>";
}

void BM_DeviceEventsRecorded(benchmark::State& state)
{
    SDeviceBench& bench = Bench();
    std::vector<std::string> texts;
    for (int i = 0; i < kDevices; ++i)
        texts.push_back(EventText(i));
    static std::vector<std::pair<std::string, int64_t>> s_Offsets;
    CountNewLines(bench, s_Offsets);
    SReceivedMessageRecord record;
    int i = 0;
    for (auto _ : state)
    {
        record.m_strText = texts[i];
        CMessagingConnectionContext* pLink = bench.m_Links[i];
        pLink->HandleXMLMessage(record);
        i = (i + 1) % kDevices;
    }
    WaitForStorage(bench);
    state.counters["lines_per_event"] =
        static_cast<double>(CountNewLines(bench, s_Offsets)) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceEventsRecorded);

void BM_DeviceEventsParseOnly(benchmark::State& state)
{
    std::vector<std::string> texts;
    for (int i = 0; i < kDevices; ++i)
        texts.push_back(EventText(i));
    int i = 0;
    for (auto _ : state)
    {
        CXMLDocument document;
        CXMLElement root = document.LoadFromUtf8Text(texts[i].data(), static_cast<int32_t>(texts[i].size()));
        benchmark::DoNotOptimize(root.IsValid());
        i = (i + 1) % kDevices;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceEventsParseOnly);
} // namespace

namespace
{
int64_t ResidentBytes()
{
    FILE* pFile = std::fopen("/proc/self/statm", "r");
    if (!pFile)
        return 0;
    long lSize = 0;
    long lResident = 0;
    const int iRead = std::fscanf(pFile, "%ld %ld", &lSize, &lResident);
    std::fclose(pFile);
    return iRead == 2 ? static_cast<int64_t>(lResident) * 4096 : 0;
}

// 10,000 devices each send their configuration and status on a link of
// their own: the time until all are found, and the memory the hub and the
// links take per device (links without sockets: the kernel's socket buffers
// are not counted).
void BM_TenThousandDevicesFound(benchmark::State& state)
{
    constexpr int kMany = 10000;
    for (auto _ : state)
    {
        auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        pHub->AddRef();
        pHub->Initialize();
        pHub->GetAccessPermissionTables()->AllowUnlistedDevices.store(true);
        const int64_t llBefore = ResidentBytes();
        std::vector<CMessagingConnectionContext*> links;
        links.reserve(kMany);
        SReceivedMessageRecord record;
        for (int i = 0; i < kMany; ++i)
        {
            auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
            pLink->AddRef();
            pLink->StartUDPConnectionProtocol(pHub, true, "192.0.2.1", "192.0.2.1", 1000 + i, nullptr, nullptr,
                                              cfKztBinary);
            const std::string id = std::to_string(100000 + i);
            record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceConfig kzt:DeviceID=\"" +
                               id + "\"/><kzt:CaptureDeviceStatus kzt:DeviceID=\"" + id +
                               "\"><kzt:Name>device " + id + "</kzt:Name></kzt:CaptureDeviceStatus></kzt:Message>";
            pLink->HandleXMLMessage(record);
            links.push_back(pLink);
        }
        const int64_t llAfter = ResidentBytes();
        state.counters["bytes_per_device"] = static_cast<double>(llAfter - llBefore) / kMany;
        state.counters["devices_found"] = pHub->GetDevices(nullptr, 0);
        state.PauseTiming();
        for (CMessagingConnectionContext* pLink : links)
        {
            pLink->ReleaseResources();
            pLink->Release();
        }
        pHub->ReleaseAllResources();
        pHub->Release();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TenThousandDevicesFound)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
