// The device status beside the XML library: a device with 4 video channels,
// 2 audio, 8 input and 8 output ports and a PTZ engine with 16 presets, as a
// record round trip (record to tree to text to tree to record) against a parse
// and a write of the same text; the overlay read of a one-field status update.

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "records/CaptureDeviceStatus.h"
#include "records/tests/StatusSamples.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

std::string StatusText(CCaptureDeviceStatus& status)
{
    CXMLDocument document;
    status.Write(document.CreateRoot(u"kzt:Message", NS));
    std::string sText;
    document.SaveToUtf8Text(sText);
    return sText;
}

// The XML library alone: the message text parsed and written again.
void BM_StatusXMLParseAndWrite(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    const std::string sText = StatusText(status);
    std::string sOut;
    for (auto _ : state)
    {
        CXMLDocument document;
        CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        document.SaveToUtf8Text(sOut);
        benchmark::DoNotOptimize(root);
        benchmark::DoNotOptimize(sOut.data());
    }
    if (sOut != sText)
        state.SkipWithError("the parsed text was written differently");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sText.size()));
}
BENCHMARK(BM_StatusXMLParseAndWrite);

// The record's round trip: written into a message, put out as text, parsed,
// read into a new record.
void BM_StatusRoundTrip(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    const std::string sText = StatusText(status);
    std::string sOut;
    for (auto _ : state)
    {
        CXMLDocument output;
        status.Write(output.CreateRoot(u"kzt:Message", NS));
        output.SaveToUtf8Text(sOut);
        CXMLDocument input;
        CXMLElement root = input.LoadFromUtf8Text(sOut.data(), static_cast<int32_t>(sOut.size()));
        CCaptureDeviceStatus received;
        received.Read(root.GetFirstChild());
        benchmark::DoNotOptimize(received.DeviceID);
    }
    if (sOut != sText)
        state.SkipWithError("the round trip changed the text");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sText.size()));
}
BENCHMARK(BM_StatusRoundTrip);

// The thread's processor time in nanoseconds: time spent descheduled on a
// busy machine does not count.
int64_t ThreadNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The two above interleaved, one of each per iteration, so that a busy
// machine slows both alike: "overhead_percent" is the record round trip's
// processor time over that of the parse and write of the same text, less 100.
void BM_StatusRecordOverhead(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    const std::string sText = StatusText(status);
    std::string sOut;
    int64_t llRaw = 0;
    int64_t llRecord = 0;
    for (auto _ : state)
    {
        int64_t llStart = ThreadNanoseconds();
        {
            CXMLDocument document;
            CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
            document.SaveToUtf8Text(sOut);
            benchmark::DoNotOptimize(root);
        }
        int64_t llMiddle = ThreadNanoseconds();
        {
            CXMLDocument output;
            status.Write(output.CreateRoot(u"kzt:Message", NS));
            output.SaveToUtf8Text(sOut);
            CXMLDocument input;
            CXMLElement root = input.LoadFromUtf8Text(sOut.data(), static_cast<int32_t>(sOut.size()));
            CCaptureDeviceStatus received;
            received.Read(root.GetFirstChild());
            benchmark::DoNotOptimize(received.DeviceID);
        }
        int64_t llEnd = ThreadNanoseconds();
        llRaw += llMiddle - llStart;
        llRecord += llEnd - llMiddle;
    }
    state.counters["overhead_percent"] =
        100.0 * static_cast<double>(llRecord) / static_cast<double>(llRaw) - 100.0;
}
BENCHMARK(BM_StatusRecordOverhead);

// The library's two halves on their own.
void BM_StatusXMLParse(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    const std::string sText = StatusText(status);
    for (auto _ : state)
    {
        CXMLDocument document;
        CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        benchmark::DoNotOptimize(root);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusXMLParse);

void BM_StatusXMLWriteText(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    CXMLDocument document;
    status.Write(document.CreateRoot(u"kzt:Message", NS));
    std::string sOut;
    for (auto _ : state)
    {
        document.SaveToUtf8Text(sOut);
        benchmark::DoNotOptimize(sOut.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusXMLWriteText);

// The record's two halves of the round trip on their own.
void BM_StatusWriteTree(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    for (auto _ : state)
    {
        CXMLDocument output;
        status.Write(output.CreateRoot(u"kzt:Message", NS));
        benchmark::DoNotOptimize(output);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusWriteTree);

void BM_StatusReadTree(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    const std::string sText = StatusText(status);
    CXMLDocument input;
    CXMLElement element = input.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).GetFirstChild();
    for (auto _ : state)
    {
        CCaptureDeviceStatus received;
        received.Read(element);
        benchmark::DoNotOptimize(received.DeviceID);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusReadTree);

const char UPDATE_TEXT[] = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceStatusUpdate "
                           "kzt:DeviceID=\"10234\"><kzt:Name>Loading bay east</kzt:Name>"
                           "</kzt:CaptureDeviceStatusUpdate></kzt:Message>";

// A received one-field update, parsed and read over the stored status, as the
// messaging core does with each update. The read empties the stored lists the
// update leaves out, so after the first one the stored status is small.
void BM_StatusUpdateOverlay(benchmark::State& state)
{
    CCaptureDeviceStatus stored = records_test::LargeStatus();
    const std::string sText = UPDATE_TEXT;
    for (auto _ : state)
    {
        CXMLDocument input;
        CXMLElement root = input.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        stored.Read(root.GetFirstChild());
        benchmark::DoNotOptimize(stored.Name.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusUpdateOverlay);

// The same over a full stored status each time: the copy of the large status
// (and the release of the lists the update empties) is part of the figure.
void BM_StatusUpdateOverlayOnFullStatus(benchmark::State& state)
{
    const CCaptureDeviceStatus full = records_test::LargeStatus();
    const std::string sText = UPDATE_TEXT;
    for (auto _ : state)
    {
        CCaptureDeviceStatus stored = full;
        CXMLDocument input;
        CXMLElement root = input.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        stored.Read(root.GetFirstChild());
        benchmark::DoNotOptimize(stored.Name.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusUpdateOverlayOnFullStatus);
}
