// The records' own cost beside the XML library's: command round trips
// (record to text as the server writes its messages, parsed, read into a
// record) against a parse and a write of the same text and against the same
// round trip written with the library's calls directly; the administration
// search over large tables; level lookups.

#include "bench/records/RecordBenchTools.h"
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"

#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <string>

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// A channel command with many fields, and a short one, as monitors send them.
SCaptureDeviceCommand SampleCommand(int64_t iKind)
{
    SCaptureDeviceCommand command;
    command.DeviceID = 10234;
    command.MonitorsChain = u"17,4";
    if (iKind == 0)
    {
        command.Type = 1;
        command.MediaType = 1;
        command.Index = 0;
        return command;
    }
    command.Type = 11;
    command.MediaType = 1;
    command.Index = 1;
    command.FrameRate = 25;
    command.Width = 1280;
    command.Height = 720;
    command.Bitrate = 1500000;
    command.Name = u"Front camera";
    command.Enable = true;
    command.Codec = 7;
    return command;
}

std::string CommandText(SCaptureDeviceCommand& command)
{
    return records_bench::MessageText(command);
}

// The XML library alone: the message text parsed and written again.
void BM_XMLParseAndWrite(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(state.range(0));
    records_bench::RunParseAndWrite(state, CommandText(command));
}
BENCHMARK(BM_XMLParseAndWrite)->Arg(0)->Arg(1);

// The record's round trip: written into a message, put out as text, parsed,
// read into a new record.
void BM_CommandRoundTrip(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(state.range(0));
    records_bench::RunRoundTrip(state, command);
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1);

// The two above interleaved, in blocks of passes of each, so that a busy
// machine slows both alike; both sides keep their readers between passes
// (kept:1, as a link of the hub keeps its index), or neither does (kept:0).
void BM_CommandRecordOverhead(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(state.range(0));
    records_bench::RunRecordOverhead(state, command, false, records_bench::KeptOf(state.range(1)));
}
BENCHMARK(BM_CommandRecordOverhead)->ArgNames({"long", "kept"})->ArgsProduct({{0, 1}, {1, 0}});

// The same with the message written through a tree, as before records wrote
// their messages straight as text.
void BM_CommandRecordOverheadThroughTree(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(state.range(0));
    records_bench::RunRecordOverhead(state, command, true, records_bench::KeptOf(state.range(1)));
}
BENCHMARK(BM_CommandRecordOverheadThroughTree)->ArgNames({"long", "kept"})->ArgsProduct({{0, 1}, {1, 0}});

// The same message written and read with the XML library's calls directly, as
// code without the record layer would: the tree built child by child, put out,
// parsed, and the values taken back from it.
void HandWriteCommand(SCaptureDeviceCommand& command, CXMLElement message)
{
    CXMLElement element = message.AddChild(u"kzt:CaptureDeviceCommand", NS);
    element.SetAttribute(u"kzt:Type", NS, u"Set Channel Attributes");
    element.SetAttributeInt(u"kzt:DeviceID", NS, command.DeviceID);
    element.SetAttribute(u"kzt:MonitorsChain", NS, command.MonitorsChain);
    element.AddChild(u"kzt:MediaType", nullptr).SetText(u"Video");
    element.AddChild(u"kzt:Index", nullptr).SetTextInt(command.Index);
    element.AddChild(u"kzt:MediaStreamDestination", nullptr).SetText(u"Broadcast");
    element.AddChild(u"kzt:UseSingleEncoder", nullptr).SetTextBool(command.UseSingleEncoder);
    element.AddChild(u"kzt:FrameRate", nullptr).SetTextInt(command.FrameRate);
    element.AddChild(u"kzt:Width", nullptr).SetTextInt(command.Width);
    element.AddChild(u"kzt:Height", nullptr).SetTextInt(command.Height);
    element.AddChild(u"kzt:Deinterlace", nullptr).SetTextBool(command.Deinterlace);
    element.AddChild(u"kzt:DisplayFrameText", nullptr).SetTextBool(command.DisplayFrameText);
    element.AddChild(u"kzt:WriteLocation", nullptr).SetTextBool(command.WriteLocation);
    element.AddChild(u"kzt:DetectMotion", nullptr).SetTextBool(command.DetectMotion);
    element.AddChild(u"kzt:SyncFrames", nullptr).SetTextBool(command.SyncFrames);
    element.AddChild(u"kzt:Bitrate", nullptr).SetTextInt(command.Bitrate);
    element.AddChild(u"kzt:Name", nullptr).SetText(command.Name);
    element.AddChild(u"kzt:Enable", nullptr).SetTextBool(command.Enable);
    element.AddChild(u"kzt:Codec", nullptr).SetText(u"H264");
}

void HandReadCommand(CXMLElement read, SCaptureDeviceCommand& received)
{
    WideString wsText;
    read.GetAttribute(u"kzt:Type", wsText);
    received.Type = wsText == u"Set Channel Attributes" ? 11 : 0;
    read.GetAttributeInt(u"kzt:DeviceID", received.DeviceID);
    read.GetAttribute(u"kzt:MonitorsChain", received.MonitorsChain);
    read.GetChild(u"kzt:MediaType").GetText(wsText);
    received.MediaType = wsText == u"Video" ? 1 : 0;
    read.GetChild(u"kzt:Index").GetTextInt(received.Index);
    read.GetChild(u"kzt:MediaStreamDestination").GetText(wsText);
    received.MediaStreamDestination = wsText == u"Recording" ? 1 : 0;
    read.GetChild(u"kzt:UseSingleEncoder").GetTextBool(received.UseSingleEncoder);
    read.GetChild(u"kzt:FrameRate").GetTextInt(received.FrameRate);
    read.GetChild(u"kzt:Width").GetTextInt(received.Width);
    read.GetChild(u"kzt:Height").GetTextInt(received.Height);
    read.GetChild(u"kzt:Deinterlace").GetTextBool(received.Deinterlace);
    read.GetChild(u"kzt:DisplayFrameText").GetTextBool(received.DisplayFrameText);
    read.GetChild(u"kzt:WriteLocation").GetTextBool(received.WriteLocation);
    read.GetChild(u"kzt:DetectMotion").GetTextBool(received.DetectMotion);
    read.GetChild(u"kzt:SyncFrames").GetTextBool(received.SyncFrames);
    read.GetChild(u"kzt:Bitrate").GetTextInt(received.Bitrate);
    read.GetChild(u"kzt:Name").GetText(received.Name);
    read.GetChild(u"kzt:Enable").GetTextBool(received.Enable);
    read.GetChild(u"kzt:Codec").GetText(wsText);
    received.Codec = wsText == u"H264" ? 7 : 0;
}

void BM_XMLHandWrittenRoundTrip(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(1);
    records_bench::RunHandWrittenRoundTrip(state, command, HandWriteCommand, HandReadCommand);
}
BENCHMARK(BM_XMLHandWrittenRoundTrip);

// The record's round trip of the long command interleaved with the
// hand-written one: "3_ratio" is the same work done with the XML library's
// calls directly over what it takes through the record layer.
void BM_CommandRecordOverHandWritten(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(1);
    records_bench::RunRecordOverHandWritten(state, command, HandWriteCommand, HandReadCommand,
                                            records_bench::KeptOf(state.range(0)));
}
BENCHMARK(BM_CommandRecordOverHandWritten)->ArgName("kept")->Arg(1)->Arg(0);


// The two halves of the record's part of the round trip.
void BM_CommandWriteOnly(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(1);
    records_bench::RunWriteTree(state, command);
}
BENCHMARK(BM_CommandWriteOnly);

void BM_CommandReadOnly(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(1);
    records_bench::RunReadTree(state, command);
}
BENCHMARK(BM_CommandReadOnly);

// The message's text indexed, and a new command read from the index.
void BM_CommandIndexText(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(state.range(0));
    records_bench::RunIndexText(state, command);
}
BENCHMARK(BM_CommandIndexText)->Arg(0)->Arg(1);

void BM_CommandReadIndex(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(state.range(0));
    records_bench::RunReadIndex(state, command);
}
BENCHMARK(BM_CommandReadIndex)->Arg(0)->Arg(1);

// The message written straight as text, and the same message's tree put out.
void BM_CommandWriteText(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(1);
    records_bench::RunWriteText(state, command);
}
BENCHMARK(BM_CommandWriteText);

void BM_CommandSaveTree(benchmark::State& state)
{
    SCaptureDeviceCommand command = SampleCommand(1);
    records_bench::RunSaveTree(state, command);
}
BENCHMARK(BM_CommandSaveTree);

// A configuration with realistic lists, written, put out, parsed and read.
void BM_ConfigurationRoundTrip(benchmark::State& state)
{
    CCaptureDeviceConfiguration config;
    config.DeviceID = 5;
    for (int32_t i = 0; i < 12; ++i)
    {
        bool bChanged = false;
        config.AddImageSize(nullptr, 160 * (i + 1), 120 * (i + 1), 30, bChanged);
    }
    config.VideoCompressionAlgorithms = {7, 10, 6};
    config.AudioCompressionAlgorithms = {5, 1, 2};
    config.AudioSampleRates = {8000, 16000, 44100, 48000};
    config.VideoControls.resize(6);
    for (SControlDescription& control : config.VideoControls)
    {
        control.Name = u"Exposure";
        control.Type = 2;
        control.Options = {u"Auto", u"Manual", u"Night"};
    }
    records_bench::RunRoundTrip(state, config);
}
BENCHMARK(BM_ConfigurationRoundTrip);

// Names of two words, "Ann Userxyz": the search finds words in them.
WideString UserName(int32_t i)
{
    static const char16_t* const first[] = {u"Ann", u"Bob", u"Carla", u"Dmitri", u"Eve", u"Farid", u"Gus", u"Hana"};
    WideString wsName = first[i % 8];
    wsName += u" User";
    wsName += static_cast<char16_t>(u'a' + i % 26);
    wsName += static_cast<char16_t>(u'a' + (i / 26) % 26);
    wsName += static_cast<char16_t>(u'a' + (i / 676) % 26);
    return wsName;
}

// Four tables of iEntries and the user-device table of iUserDevices, filled
// through the editing interface as the administration pages do.
void FillTables(CAccessPermissionTables& tables, int32_t iEntries, int32_t iUserDevices)
{
    tables.ResizeUserPasswordEntries(iEntries);
    tables.ResizeDevicePasswordEntries(iEntries);
    tables.ResizeDefaultDeviceAccessEntries(iEntries);
    tables.ResizeDefaultUserAccessEntries(iEntries);
    tables.ResizeUserDeviceAccessEntries(iUserDevices);
    for (int32_t i = 0; i < iEntries; ++i)
    {
        tables.SetUserPasswordEntry(i, UserName(i), u"secret", i % 2 == 0);
        tables.SetDevicePasswordEntry(i, 1000 + i, u"device");
        tables.SetDefaultDeviceAccessEntry(i, 1000 + i, i % 9);
        tables.SetDefaultUserAccessEntry(i, UserName(i), i % 9);
    }
    for (int32_t i = 0; i < iUserDevices; ++i)
        tables.SetUserDeviceAccessEntry(i, UserName(i % iEntries), 1000 + (i * 7919) % iEntries, i % 9);
}

void BM_FindEntries(benchmark::State& state)
{
    CAccessPermissionTables tables;
    FillTables(tables, 10000, 10000);
    const char* const texts[] = {"ann", "passive", "nobody", "userbab"};
    const char* szText = texts[state.range(0)];
    WideString wsText(szText, szText + std::char_traits<char>::length(szText));
    std::set<int32_t> deviceIDs;
    if (state.range(0) == 3)
    {
        for (int32_t i = 0; i < 50; ++i)
            deviceIDs.insert(1000 + i * 37);
    }
    std::set<int32_t> users, devices, defaultDevices, defaultUsers, userDevices;
    for (auto _ : state)
    {
        tables.FindEntries(wsText, deviceIDs, users, devices, defaultDevices, defaultUsers, userDevices);
        benchmark::DoNotOptimize(userDevices.size());
    }
    state.counters["found"] = static_cast<double>(users.size() + devices.size() + defaultDevices.size() +
                                                  defaultUsers.size() + userDevices.size());
    state.SetLabel(szText);
}
BENCHMARK(BM_FindEntries)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// 10,000 users, 10,000 devices, 100,000 user-device entries; lookups that hit
// a user-device entry, and ones that fall through every rule to the default.
void BM_GetUserDeviceAccessLevel(benchmark::State& state)
{
    static CAccessPermissionTables* pTables = [] {
        auto* pNew = new CAccessPermissionTables;
        FillTables(*pNew, 10000, 100000);
        pNew->GetUserDeviceAccessLevel(u"", 0);
        return pNew;
    }();
    bool bHit = state.range(0) == 1;
    std::vector<std::pair<WideString, int32_t>> queries;
    std::mt19937 random(5);
    for (int32_t i = 0; i < 4096; ++i)
    {
        int32_t iEntry = static_cast<int32_t>(random() % 100000);
        int32_t iDevice = bHit ? 1000 + (iEntry * 7919) % 10000 : 50000 + iEntry;
        WideString wsUser = UserName(iEntry % 10000);
        if (!bHit)
            wsUser += u'?';
        queries.emplace_back(std::move(wsUser), iDevice);
    }
    size_t i = 0;
    int64_t llSum = 0;
    for (auto _ : state)
    {
        const auto& [wsUser, iDevice] = queries[i++ & 4095];
        llSum += pTables->GetUserDeviceAccessLevel(wsUser, iDevice);
    }
    benchmark::DoNotOptimize(llSum);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(bHit ? "hit" : "miss");
}
BENCHMARK(BM_GetUserDeviceAccessLevel)->Arg(1)->Arg(0);
BENCHMARK(BM_GetUserDeviceAccessLevel)->Arg(1)->Threads(4);
}
