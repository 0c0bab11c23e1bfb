// History lines: building and reading one line of each history, and whole
// writes into a day's file in a temporary folder, immediate (one write per
// entry, as without a storage thread) and deferred (a flush of 100 waiting
// entries, as the storage thread does).

#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "storage/DeviceEventsHistory.h"
#include "storage/DeviceLocationsHistory.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
// A recorder configuration whose root is a fresh temporary folder, removed
// at the end of the benchmark.
class CTempRecordings
{
public:
    // The folder is made first, because the configuration takes its root from m_Path. A history
    // keeps using this configuration by pointer, so the object must outlive it.
    CTempRecordings()
    {
        std::string strPattern = (std::filesystem::temp_directory_path() / "velvane-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and strPattern holds the real folder name afterwards.
        if (mkdtemp(strPattern.data()))
            m_Path = strPattern;
        m_Configuration.m_wsRootDirectory = ToUtf16(m_Path.string());
    }
    ~CTempRecordings()
    {
        std::error_code error;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::filesystem::remove_all(m_Path, error);
    }
    CMediaRecorderConfiguration m_Configuration;
    std::filesystem::path m_Path;
};

// Makes a fix that depends only on i, so runs are repeatable. Device numbers cycle through 1000 to
// 1999: i = 1 gives device 1001 at latitude 48.137155, and i = 1000 is back at device 1000 with
// another position and time.
SLocationFix SampleFix(int32_t i)
{
    SLocationFix fix;
    fix.m_iDeviceID = 1000 + i % 1000;
    fix.m_dLatitude = 48.137154 + i * 1e-6;
    fix.m_dLongitude = 11.576124 - i * 1e-6;
    fix.m_dAltitude = 519.5;
    fix.m_uiFlags = LOCATION_FLAG_HEIGHT | LOCATION_FLAG_GLOBAL_TIME;
    SetLocationGlobalTime(fix, 1700000000u + static_cast<uint32_t>(i));
    return fix;
}

// For i from 0 up, Index cycles through 0 to 3 and Value alternates: i = 5 gives device 1005,
// Index 1, Value 1. The texts stay the same.
SCaptureDeviceEvent SampleEvent(int32_t i)
{
    SCaptureDeviceEvent event;
    event.Type = 35;
    event.DeviceID = 1000 + i % 1000;
    event.Index = i % 4;
    event.Name = u"Rear door";
    event.Value = i % 2;
    event.Comment = u"opened by the driver";
    return event;
}

void BM_FormatLocationLine(benchmark::State& state)
{
    SLocationEntry entry;
    // The clock is read once before the loop, so the measured time holds the formatting alone.
    entry.m_ullTime = GetSystemTimeAsFileTime100ns();
    entry.m_Location = SampleFix(1);
    std::string strLine;
    for (auto _ : state)
    {
        CDeviceLocationsHistory::FormatLocationLine(entry, strLine);
        benchmark::DoNotOptimize(strLine.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLocationLine);

void BM_ParseLocationLine(benchmark::State& state)
{
    SLocationEntry entry;
    entry.m_ullTime = GetSystemTimeAsFileTime100ns();
    entry.m_Location = SampleFix(1);
    std::string strLine;
    CDeviceLocationsHistory::FormatLocationLine(entry, strLine);
    // The parser is given the line without its last two characters. The formatted line must have
    // at least two, since the unsigned subtraction would wrap otherwise.
    strLine.resize(strLine.size() - 2);
    for (auto _ : state)
    {
        // A new entry for each pass keeps results of the previous parse out; its construction is
        // part of the measured time.
        SLocationEntry back;
        benchmark::DoNotOptimize(CDeviceLocationsHistory::ParseLocationLine(strLine, back));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLocationLine);

void BM_FormatEventLine(benchmark::State& state)
{
    const SCaptureDeviceEvent event = SampleEvent(1);
    const uint64_t ullTime = GetSystemTimeAsFileTime100ns();
    std::string strLine;
    for (auto _ : state)
    {
        CDeviceEventsHistory::FormatEventLine(ullTime, event, strLine);
        benchmark::DoNotOptimize(strLine.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatEventLine);

void BM_ParseEventLine(benchmark::State& state)
{
    std::string strLine;
    CDeviceEventsHistory::FormatEventLine(GetSystemTimeAsFileTime100ns(), SampleEvent(1), strLine);
    // Cut by two characters before parsing, as for the location line, and outside the measured
    // loop.
    strLine.resize(strLine.size() - 2);
    for (auto _ : state)
    {
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        benchmark::DoNotOptimize(CDeviceEventsHistory::ParseEventLine(strLine, ullTime, event));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEventLine);

// Arg 0: immediate writes; otherwise a flush after that many waiting entries.
void BM_LocationsWritten(benchmark::State& state)
{
    // Declared before the history, so it is destroyed after it: the folder goes only when the
    // history no longer exists.
    CTempRecordings recordings;
    CDeviceLocationsHistory history(&recordings.m_Configuration, true);
    const int64_t llBatch = state.range(0);
    int32_t i = 0;
    for (auto _ : state)
    {
        if (llBatch == 0)
            history.LogLocation(SampleFix(i++), true);
        else
        {
            // With a batch of 100, one iteration logs 100 fixes and then flushes once, so its time
            // covers both.
            for (int64_t k = 0; k < llBatch; ++k)
                history.LogLocation(SampleFix(i++), false);
            history.WriteMissingLocationsToFile(true);
        }
    }
    history.CloseFile();
    // Counts fixes, not iterations, which makes the two modes comparable: 50 iterations are 50
    // items with Arg 0 and 5,000 with Arg 100.
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_LocationsWritten)->Arg(0)->Arg(100);

void BM_EventsWritten(benchmark::State& state)
{
    CTempRecordings recordings;
    CDeviceEventsHistory history(&recordings.m_Configuration, nullptr, true);
    history.SetDeviceID(1001);
    const int64_t llBatch = state.range(0);
    int32_t i = 0;
    for (auto _ : state)
    {
        if (llBatch == 0)
            history.LogEvent(SampleEvent(i++), true);
        else
        {
            for (int64_t k = 0; k < llBatch; ++k)
                history.LogEvent(SampleEvent(i++), false);
            history.WriteMissingEventsToFile();
        }
    }
    // Closing comes after the loop, so its cost is not in the measured time.
    history.CloseFile();
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
// Each run calls the function anew, with a fresh folder and i back at 0.
BENCHMARK(BM_EventsWritten)->Arg(0)->Arg(100);
} // namespace
