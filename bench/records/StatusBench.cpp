// The device status beside the XML library: a device with 4 video channels,
// 2 audio, 8 input and 8 output ports and a PTZ engine with 16 presets, as a
// record round trip (record to tree to text to tree to record) against a parse
// and a write of the same text; the overlay read of a one-field status update.

#include "bench/records/RecordBenchTools.h"
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/tests/StatusSamples.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

std::string StatusText(CCaptureDeviceStatus& status)
{
    return records_bench::MessageText(status);
}

// The XML library alone: the message text parsed and written again.
void BM_StatusXMLParseAndWrite(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunParseAndWrite(state, StatusText(status));
}
BENCHMARK(BM_StatusXMLParseAndWrite);

// The record's round trip: written into a message, put out as text, parsed,
// read into a new record.
void BM_StatusRoundTrip(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunRoundTrip(state, status);
}
BENCHMARK(BM_StatusRoundTrip);

// The two above interleaved: "overhead_percent" of the record.
void BM_StatusRecordOverhead(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunRecordOverhead(state, status);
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
    records_bench::RunWriteTree(state, status);
}
BENCHMARK(BM_StatusWriteTree);

void BM_StatusReadTree(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunReadTree(state, status);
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

// Reading long lists: the cost per entry stays the same from a thousand
// entries to a hundred thousand (input ports, and video channels in the
// status; dynamic input ports in the extension).
template <typename TRecord>
void RunReadLongLists(benchmark::State& state, TRecord& record)
{
    CXMLDocument document;
    record.Write(document.CreateRoot(u"kzt:Message", NS));
    CXMLElement element = document.GetRoot().GetFirstChild();
    for (auto _ : state)
    {
        TRecord received;
        received.Read(element);
        benchmark::DoNotOptimize(&received);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StatusReadLongLists(benchmark::State& state)
{
    CCaptureDeviceStatus status;
    for (int64_t i = 0; i < state.range(0); ++i)
        status.InputPorts.push_back({static_cast<int32_t>(i), u"Port"});
    for (int64_t i = 0; i < state.range(0) / 10; ++i)
        status.VideoChannels.push_back(records_test::VideoChannel(u"Cam", 1000, 25));
    RunReadLongLists(state, status);
}
BENCHMARK(BM_StatusReadLongLists)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

void BM_ExtensionReadLongLists(benchmark::State& state)
{
    CCaptureDeviceStatusExtension extension;
    for (int64_t i = 0; i < state.range(0); ++i)
        extension.DynamicInputPorts.push_back({0, 0, u"Port " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26))});
    RunReadLongLists(state, extension);
}
BENCHMARK(BM_ExtensionReadLongLists)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
}
