// Device rules of a 4-video-channel device: the record's round trip (record
// to text as the server writes its messages, parsed, read into a record)
// beside the same round trip written with the XML library's calls directly,
// and beside the library's bare parse and write of the same text; fence lists
// read at growing sizes (the fitted complexity shows linear reading); the
// update-file identification over a 64 MB file whose block is at its end.

#include "bench/records/RecordBenchTools.h"
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/TextEncodings.h"
#include "records/CaptureDeviceRules.h"
#include "records/Geofences.h"
#include "records/SoftwareUpdates.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Builds one fixed device-rules record, times its way to and from XML along several paths, and
// then times two separate readers: one for fence lists and one for an update file. The rules
// benchmarks have no timing loop here; they build the record and pass it with the benchmark state
// to the helpers in records_bench, while the fence and update-file benchmarks run their own loops.
// The hand-written writer and reader form a pair that must agree on element names, nesting and the
// conditions under which optional parts appear. Each rules benchmark builds its own record, so
// none depends on another having run; the update file is a static object that lasts until the
// process exits.
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// Rules as a device with four cameras sends them: motion and channel rules per
// channel, one input stream per channel, two output streams, sensors,
// forwarding targets, local control and time.
CCaptureDeviceRules FourChannelRules()
{
    // All values are constants or follow from the channel number, so the benchmarks that call this
    // measure the same content. Changing a value here changes the message length, and with it the
    // figures of all the rules benchmarks.
    CCaptureDeviceRules rules;
    rules.DeviceID = 10234;
    rules.Latitude = 47.3769;
    rules.Longitude = 8.5417;
    rules.CentralLocationEnable = true;
    // The list is sized before the loop because the setters below address channels 0 to 3 by
    // index.
    rules.ResizeVideoChannelRules(4);
    for (int32_t i = 0; i < 4; ++i)
    {
        // The values differ by channel so that the entries are not copies of each other. Channel
        // 2, for example, gets the zone numbers 200, 9000, 200 and 8002, the threshold 4002, the
        // camera power port 6 and the rotation 180.
        rules.SetVMDRectZone(i, true, 100 * i, 9000, 200, 8000 + i);
        rules.SetVMDSpacialThreshold(i, true, 4000 + i);
        rules.SetVMDOutputPort(i, i, 1);
        rules.SetCameraPowerPort(i, 4 + i, 1);
        rules.SetVideoChannelRotation(i, 90 * i);
        // A string of one character, the channel number counted from one: channel 0 gives "1" and
        // channel 3 gives "4". The cast is needed because adding i to a char16_t gives an int.
        // This works for one digit only, so more than nine channels would need a real number
        // conversion.
        std::u16string wsIndex(1, static_cast<char16_t>(u'1' + i));
        rules.SetMediaInputStream(i, true, u"Camera " + wsIndex, u"rtsp://10.0.0.1" + wsIndex + u"/stream1",
                                  u"viewer", u"secret" + wsIndex);
    }
    rules.SetMediaOutputStream(0, true, u"Live", u"rtmp://push.example/live/10234", u"pusher", u"key", 0, 0, tpTCP);
    rules.SetMediaOutputStream(1, false, u"Backup", u"rtsp://backup.example/10234", u"pusher", u"key", 1, -1, tpAny);
    rules.SetMinPartialPower(0.2);
    // The two calls for "Engine" give that name both limits, while "Cabin" gets a maximum alone,
    // so the message covers an entry with both attributes and one with a single attribute.
    rules.SetMinimumTemperature(u"Engine", -20, true);
    rules.SetMaximumTemperature(u"Engine", 95, true);
    rules.SetMaximumTemperature(u"Cabin", 50, true);
    rules.ForwardingRules = {{u"192.168.1.20", 80, tpTCP}, {u"192.168.1.21", 554, tpAny}};
    rules.Time.ZoneName = u"Central Europe";
    rules.Time.ZoneMinutes = 60;
    rules.Time.ZoneDST = true;
    rules.LocalControlEnable = true;
    // The mode reaches the hand-written message only because LocalControlEnable is set to true
    // just before; HandWriteRules leaves it out otherwise.
    rules.InitialOperationMode = iomBroadcastRecording;
    return rules;
}

std::string RulesText(CCaptureDeviceRules& rules)
{
    return records_bench::MessageText(rules);
}

// The XML library alone: the message text parsed and written again.
void BM_RulesXMLParseAndWrite(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunParseAndWrite(state, RulesText(rules));
}
BENCHMARK(BM_RulesXMLParseAndWrite);

// The record's round trip: written into a message, put out as text, parsed,
// read into a new record.
void BM_RulesRoundTrip(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunRoundTrip(state, rules);
}
BENCHMARK(BM_RulesRoundTrip);

// The two above interleaved: the bare parse and write of the text against
// writing and reading the record, both keeping their readers or neither.
void BM_RulesRecordOverhead(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunRecordOverhead(state, rules, false, records_bench::KeptOf(state.range(0)));
}
BENCHMARK(BM_RulesRecordOverhead)->ArgName("kept")->Arg(1)->Arg(0);

void BM_RulesRecordOverheadThroughTree(benchmark::State& state)
{
    // The true asks for the message to be written through a tree first, where the benchmark above
    // passes false to have it written straight as text. The rest is the same in both, so their
    // results differ by the way of writing.
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunRecordOverhead(state, rules, true, records_bench::KeptOf(state.range(0)));
}
BENCHMARK(BM_RulesRecordOverheadThroughTree)->ArgName("kept")->Arg(1)->Arg(0);

// The same rules written and read with the XML library's calls directly, as
// code without the record layer would: the tree built element by element, put
// out, parsed, and the values taken back from it.
using records_bench::Code;
using records_bench::Name;

// Walks the record from top to bottom and adds an element or attribute for each value. The root
// element and the attributes are given the namespace; the elements below the root pass nullptr and
// carry only the kzt prefix in their names. HandReadRules looks values up by these same names, so
// a rename or a new condition has to be made in both.
void HandWriteRules(CCaptureDeviceRules& rules, CXMLElement parent)
{
    CXMLElement root = parent.AddChild(u"kzt:CaptureDeviceRules", NS);
    root.SetAttributeInt(u"kzt:DeviceID", NS, rules.DeviceID);
    CXMLElement streams = root.AddChild(u"kzt:MediaStreams", nullptr);
    CXMLElement outputs = streams.AddChild(u"kzt:MediaOutputStreams", nullptr);
    for (const SMediaOutputStream& stream : rules.MediaStreams.MediaOutputStreams)
    {
        CXMLElement e = outputs.AddChild(u"kzt:MediaOutputStream", nullptr);
        e.SetAttributeBool(u"kzt:Enable", NS, stream.Enable);
        e.SetAttribute(u"kzt:Name", NS, stream.Name);
        e.SetAttribute(u"kzt:Address", NS, stream.Address);
        e.SetAttribute(u"kzt:UserName", NS, stream.UserName);
        e.SetAttribute(u"kzt:Password", NS, stream.Password);
        e.SetAttributeInt(u"kzt:VideoChannel", NS, stream.VideoChannel);
        e.SetAttributeInt(u"kzt:AudioChannel", NS, stream.AudioChannel);
        // Name can return null for a code that has no text in the table. The attribute is then
        // left out, and the reader keeps the stream's initial protocol.
        if (const char16_t* wszName = Name(TRANSPORT_PROTOCOL_NAMES, stream.TransportProtocol))
            e.SetAttribute(u"kzt:TransportProtocol", NS, wszName);
    }
    CXMLElement inputs = streams.AddChild(u"kzt:MediaInputStreams", nullptr);
    for (const SMediaInputStream& stream : rules.MediaStreams.MediaInputStreams)
    {
        CXMLElement e = inputs.AddChild(u"kzt:MediaInputStream", nullptr);
        e.SetAttributeBool(u"kzt:Enable", NS, stream.Enable);
        e.SetAttribute(u"kzt:Name", NS, stream.Name);
        e.SetAttribute(u"kzt:Address", NS, stream.Address);
        e.SetAttribute(u"kzt:UserName", NS, stream.UserName);
        e.SetAttribute(u"kzt:Password", NS, stream.Password);
        // The processing action is not an attribute of the stream itself but of a child element
        // for each medium, so the reader has to step into VideoChannel and AudioChannel to find
        // it.
        e.AddChild(u"kzt:VideoChannel", nullptr)
            .SetAttribute(u"kzt:ProcessingAction", NS, Name(PROCESSING_ACTION_NAMES, stream.VideoProcessingAction));
        e.AddChild(u"kzt:AudioChannel", nullptr)
            .SetAttribute(u"kzt:ProcessingAction", NS, Name(PROCESSING_ACTION_NAMES, stream.AudioProcessingAction));
    }
    // The chained calls leave wakeup at the inner PortWakeup element, not at Ports. The minutes
    // and the CellularModem child therefore go below PortWakeup, where HandReadRules looks for
    // them.
    CXMLElement wakeup = root.AddChild(u"kzt:Ports", nullptr).AddChild(u"kzt:PortWakeup", nullptr);
    wakeup.SetAttributeInt(u"kzt:Minutes", NS, rules.PortWakeupMinutes);
    wakeup.AddChild(u"kzt:CellularModem", nullptr).SetAttributeBool(u"kzt:Enable", NS, rules.CellularModemEnable);
    CXMLElement forwarding = root.AddChild(u"kzt:ForwardingRules", nullptr);
    for (const SForwardingRuleAddress& address : rules.ForwardingRules)
    {
        CXMLElement e = forwarding.AddChild(u"kzt:ForwardingRule", nullptr);
        e.SetAttribute(u"kzt:Address", NS, address.Address);
        e.SetAttributeInt(u"kzt:PortNumber", NS, address.PortNumber);
        e.SetAttribute(u"kzt:Protocol", NS, Name(TRANSPORT_PROTOCOL_NAMES, address.Protocol));
    }
    CXMLElement texts = root.AddChild(u"kzt:PhoneTextMessages", nullptr);
    texts.SetAttributeBool(u"kzt:SendOnContactAlarm", NS, rules.PhoneTextMessages.SendOnContactAlarm);
    texts.SetAttributeBool(u"kzt:SendOnMotionDetection", NS, rules.PhoneTextMessages.SendOnMotionDetection);
    texts.SetAttributeBool(u"kzt:SendOnLocationEvent", NS, rules.PhoneTextMessages.SendOnLocationEvent);
    texts.SetAttributeBool(u"kzt:SendOnBatteryEvent", NS, rules.PhoneTextMessages.SendOnBatteryEvent);
    texts.SetAttributeBool(u"kzt:SendOnTemperatureEvent", NS, rules.PhoneTextMessages.SendOnTemperatureEvent);
    texts.SetAttributeBool(u"kzt:Storage", NS, rules.PhoneTextMessages.Storage);
    texts.SetAttributeInt(u"kzt:MinimalTime", NS, rules.PhoneTextMessages.MinimalTime);
    CXMLElement central = root.AddChild(u"kzt:Location", nullptr).AddChild(u"kzt:CentralLocation", nullptr);
    central.SetAttributeBool(u"kzt:Enable", NS, rules.CentralLocationEnable);
    central.SetAttributeDouble(u"kzt:Latitude", NS, rules.Latitude);
    central.SetAttributeDouble(u"kzt:Longitude", NS, rules.Longitude);
    central.SetAttributeInt(u"kzt:Distance", NS, rules.Distance);
    CXMLElement motion = root.AddChild(u"kzt:MotionDetection", nullptr).AddChild(u"kzt:VMDChParamsVec", nullptr);
    for (const SVMDChannelParams& params : rules.VMDChParamsVec)
    {
        CXMLElement e = motion.AddChild(u"kzt:VMDChParams", nullptr);
        // The bits of Flags tell which optional parts of a channel are set: 1 for the rectangle, 2
        // for the spacial threshold, 4 for the light threshold. A channel with Flags 3 gets a
        // RectZone element and MotionSpacialThreshold but no MotionLightThreshold.
        if (params.Flags & 2)
            e.SetAttributeInt(u"kzt:MotionSpacialThreshold", NS, params.MotionSpacialThreshold);
        if (params.Flags & 4)
            e.SetAttributeInt(u"kzt:MotionLightThreshold", NS, params.MotionLightThreshold);
        if (params.Flags & 1)
        {
            CXMLElement zone = e.AddChild(u"kzt:RectZone", nullptr);
            zone.SetAttributeInt(u"kzt:XStart", NS, params.XStart);
            zone.SetAttributeInt(u"kzt:XEnd", NS, params.XEnd);
            zone.SetAttributeInt(u"kzt:YStart", NS, params.YStart);
            zone.SetAttributeInt(u"kzt:YEnd", NS, params.YEnd);
        }
        // The output port has no bit in Flags; a negative index stands for no port. Index 0 is a
        // real port and is written, as channel 0 of the sample shows.
        if (params.OutputPortIndex >= 0)
        {
            CXMLElement port = e.AddChild(u"kzt:OutputPort", nullptr);
            port.SetAttributeInt(u"kzt:Index", NS, params.OutputPortIndex);
            port.SetAttributeInt(u"kzt:DetectionValue", NS, params.DetectionValue);
        }
    }
    CXMLElement channels = root.AddChild(u"kzt:VideoChannelRules", nullptr).AddChild(u"kzt:VideoChannels", nullptr);
    for (const SVideoChannelRule& rule : rules.VideoChannelRules)
    {
        CXMLElement e = channels.AddChild(u"kzt:VideoChannel", nullptr);
        // One bit covers both power port attributes, so they are written together or not at all.
        // The rotation does not depend on it.
        if (rule.Flags & 1)
        {
            e.SetAttributeInt(u"kzt:CameraPowerPortIndex", NS, rule.CameraPowerPortIndex);
            e.SetAttributeInt(u"kzt:PowerOnPortValue", NS, rule.PowerOnPortValue);
        }
        e.SetAttributeInt(u"kzt:Rotation", NS, rule.Rotation);
    }
    // The Battery element is written even when no minimum is set; only the attribute is optional.
    // The reader tells the two cases apart by the attribute, not by the element.
    CXMLElement battery = root.AddChild(u"kzt:Battery", nullptr);
    if (rules.MinPartialPowerSet)
        battery.SetAttributeDouble(u"kzt:MinPartialPower", NS, rules.MinPartialPower);
    CXMLElement limits = root.AddChild(u"kzt:TemperatureLimits", nullptr);
    for (const STemperatureLimitsEntry& entry : rules.TemperatureLimits)
    {
        CXMLElement e = limits.AddChild(u"kzt:TemperatureLimitsEntry", nullptr);
        e.SetAttribute(u"kzt:Name", NS, entry.Name);
        // Here bit 1 stands for the minimum and bit 2 for the maximum. The limits need these bits
        // because any number, zero and negative ones included, can be a real temperature, so no
        // value is free to mean "not set".
        if (entry.Flags & 1)
            e.SetAttributeInt(u"kzt:MinimumTemperature", NS, entry.MinimumTemperature);
        if (entry.Flags & 2)
            e.SetAttributeInt(u"kzt:MaximumTemperature", NS, entry.MaximumTemperature);
    }
    CXMLElement local = root.AddChild(u"kzt:LocalControl", nullptr);
    local.SetAttributeBool(u"kzt:Enable", NS, rules.LocalControlEnable);
    // The mode is written only while local control is enabled. The reader applies the same
    // condition, so a mode held by a record with local control off does not survive the round
    // trip.
    if (rules.LocalControlEnable)
        local.SetAttribute(u"kzt:InitialOperationMode", NS,
                           Name(INITIAL_OPERATION_MODE_NAMES, rules.InitialOperationMode));
    root.AddChild(u"kzt:AudioChannelRules", nullptr)
        .SetAttribute(u"kzt:AudioChannelsGrouping", NS, Name(AUDIO_CHANNELS_GROUPING_NAMES, rules.AudioChannelsGrouping));
    CXMLElement time = root.AddChild(u"kzt:Time", nullptr);
    CXMLElement sync = time.AddChild(u"kzt:Synchronization", nullptr);
    // The name kzt:NTP is used twice below Time: as this attribute, which tells whether to
    // synchronize by NTP, and as an element of its own further down, which holds the server
    // settings. They fill different fields. Location is likewise used both here and directly below
    // the root.
    sync.SetAttributeBool(u"kzt:NTP", NS, rules.Time.SynchronizeByNtp);
    sync.AddChild(u"kzt:Location", nullptr).SetAttributeBool(u"kzt:Enable", NS, rules.Time.SynchronizeByLocation);
    CXMLElement ntp = time.AddChild(u"kzt:NTP", nullptr);
    ntp.SetAttributeBool(u"kzt:Enable", NS, rules.Time.NtpEnable);
    ntp.SetAttribute(u"kzt:ServerAddress", NS, rules.Time.NtpServerAddress);
    CXMLElement zone = time.AddChild(u"kzt:Zone", nullptr);
    zone.SetAttribute(u"kzt:Name", NS, rules.Time.ZoneName);
    zone.SetAttributeInt(u"kzt:Minutes", NS, rules.Time.ZoneMinutes);
    zone.SetAttributeBool(u"kzt:DST", NS, rules.Time.ZoneDST);
}

// Fills the record from the tree by name, the counterpart of HandWriteRules. The list entries are
// appended, so the record passed in must start with empty lists; reading twice into one record
// would double its streams, channels and limits. Optional parts that are missing leave the fields
// at their initial values, and the Flags bits are rebuilt from what was found.
void HandReadRules(CXMLElement root, CCaptureDeviceRules& rules)
{
    // One buffer serves all the named codes. Its text is used only after a GetAttribute that
    // returned true, so a name left over from an earlier attribute is not taken for the current
    // one.
    WideString wsText;
    root.GetAttributeInt(u"kzt:DeviceID", rules.DeviceID);
    CXMLElement streams = root.GetChild(u"kzt:MediaStreams");
    // Each child of the list element is taken as an entry without a look at its name, so the list
    // elements may hold nothing but entries. An empty list gives an invalid first child and the
    // loop does not run.
    for (CXMLElement e = streams.GetChild(u"kzt:MediaOutputStreams").GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        // The reference is used only within this pass. The next emplace_back may move the vector's
        // storage and would leave an older reference dangling.
        SMediaOutputStream& stream = rules.MediaStreams.MediaOutputStreams.emplace_back();
        e.GetAttributeBool(u"kzt:Enable", stream.Enable);
        e.GetAttribute(u"kzt:Name", stream.Name);
        e.GetAttribute(u"kzt:Address", stream.Address);
        e.GetAttribute(u"kzt:UserName", stream.UserName);
        e.GetAttribute(u"kzt:Password", stream.Password);
        e.GetAttributeInt(u"kzt:VideoChannel", stream.VideoChannel);
        e.GetAttributeInt(u"kzt:AudioChannel", stream.AudioChannel);
        // The assignment is skipped when the attribute is missing, which is how a protocol without
        // a name comes back from HandWriteRules.
        if (e.GetAttribute(u"kzt:TransportProtocol", wsText))
            stream.TransportProtocol = Code(TRANSPORT_PROTOCOL_NAMES, wsText, stream.TransportProtocol);
    }
    for (CXMLElement e = streams.GetChild(u"kzt:MediaInputStreams").GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SMediaInputStream& stream = rules.MediaStreams.MediaInputStreams.emplace_back();
        e.GetAttributeBool(u"kzt:Enable", stream.Enable);
        e.GetAttribute(u"kzt:Name", stream.Name);
        e.GetAttribute(u"kzt:Address", stream.Address);
        e.GetAttribute(u"kzt:UserName", stream.UserName);
        e.GetAttribute(u"kzt:Password", stream.Password);
        if (e.GetChild(u"kzt:VideoChannel").GetAttribute(u"kzt:ProcessingAction", wsText))
            stream.VideoProcessingAction = Code(PROCESSING_ACTION_NAMES, wsText, stream.VideoProcessingAction);
        if (e.GetChild(u"kzt:AudioChannel").GetAttribute(u"kzt:ProcessingAction", wsText))
            stream.AudioProcessingAction = Code(PROCESSING_ACTION_NAMES, wsText, stream.AudioProcessingAction);
    }
    CXMLElement wakeup = root.GetChild(u"kzt:Ports").GetChild(u"kzt:PortWakeup");
    wakeup.GetAttributeInt(u"kzt:Minutes", rules.PortWakeupMinutes);
    wakeup.GetChild(u"kzt:CellularModem").GetAttributeBool(u"kzt:Enable", rules.CellularModemEnable);
    for (CXMLElement e = root.GetChild(u"kzt:ForwardingRules").GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SForwardingRuleAddress& address = rules.ForwardingRules.emplace_back();
        e.GetAttribute(u"kzt:Address", address.Address);
        e.GetAttributeInt(u"kzt:PortNumber", address.PortNumber);
        if (e.GetAttribute(u"kzt:Protocol", wsText))
            address.Protocol = Code(TRANSPORT_PROTOCOL_NAMES, wsText, address.Protocol);
    }
    CXMLElement texts = root.GetChild(u"kzt:PhoneTextMessages");
    texts.GetAttributeBool(u"kzt:SendOnContactAlarm", rules.PhoneTextMessages.SendOnContactAlarm);
    texts.GetAttributeBool(u"kzt:SendOnMotionDetection", rules.PhoneTextMessages.SendOnMotionDetection);
    texts.GetAttributeBool(u"kzt:SendOnLocationEvent", rules.PhoneTextMessages.SendOnLocationEvent);
    texts.GetAttributeBool(u"kzt:SendOnBatteryEvent", rules.PhoneTextMessages.SendOnBatteryEvent);
    texts.GetAttributeBool(u"kzt:SendOnTemperatureEvent", rules.PhoneTextMessages.SendOnTemperatureEvent);
    texts.GetAttributeBool(u"kzt:Storage", rules.PhoneTextMessages.Storage);
    texts.GetAttributeInt(u"kzt:MinimalTime", rules.PhoneTextMessages.MinimalTime);
    CXMLElement central = root.GetChild(u"kzt:Location").GetChild(u"kzt:CentralLocation");
    central.GetAttributeBool(u"kzt:Enable", rules.CentralLocationEnable);
    central.GetAttributeDouble(u"kzt:Latitude", rules.Latitude);
    central.GetAttributeDouble(u"kzt:Longitude", rules.Longitude);
    central.GetAttributeInt(u"kzt:Distance", rules.Distance);
    CXMLElement motion = root.GetChild(u"kzt:MotionDetection").GetChild(u"kzt:VMDChParamsVec");
    for (CXMLElement e = motion.GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SVMDChannelParams& params = rules.VMDChParamsVec.emplace_back();
        // The return value tells whether the attribute was there, and the bit is set from that. A
        // channel written with a rectangle and a spacial threshold comes back with 2 and then 1
        // added, which makes Flags 3 again.
        if (e.GetAttributeInt(u"kzt:MotionSpacialThreshold", params.MotionSpacialThreshold))
            params.Flags |= 2;
        if (e.GetAttributeInt(u"kzt:MotionLightThreshold", params.MotionLightThreshold))
            params.Flags |= 4;
        CXMLElement zone = e.GetChild(u"kzt:RectZone");
        // Here the presence of the element decides, not that of its attributes, since the writer
        // adds RectZone only when bit 1 is set.
        if (zone.IsValid())
        {
            params.Flags |= 1;
            zone.GetAttributeInt(u"kzt:XStart", params.XStart);
            zone.GetAttributeInt(u"kzt:XEnd", params.XEnd);
            zone.GetAttributeInt(u"kzt:YStart", params.YStart);
            zone.GetAttributeInt(u"kzt:YEnd", params.YEnd);
        }
        // The element is missing when the channel has no output port. There is no test for that
        // here: the reads rely on a missing element leaving the index and the detection value as
        // they were.
        CXMLElement port = e.GetChild(u"kzt:OutputPort");
        port.GetAttributeInt(u"kzt:Index", params.OutputPortIndex);
        port.GetAttributeInt(u"kzt:DetectionValue", params.DetectionValue);
    }
    CXMLElement channels = root.GetChild(u"kzt:VideoChannelRules").GetChild(u"kzt:VideoChannels");
    for (CXMLElement e = channels.GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SVideoChannelRule& rule = rules.VideoChannelRules.emplace_back();
        // The port value is read only when the port index was found, which matches the writer
        // putting out both or neither.
        if (e.GetAttributeInt(u"kzt:CameraPowerPortIndex", rule.CameraPowerPortIndex))
        {
            rule.Flags |= 1;
            e.GetAttributeInt(u"kzt:PowerOnPortValue", rule.PowerOnPortValue);
        }
        e.GetAttributeInt(u"kzt:Rotation", rule.Rotation);
    }
    // The result of the read becomes the flag, so a Battery element without the attribute gives a
    // record with no minimum set, whatever the flag was before.
    rules.MinPartialPowerSet = root.GetChild(u"kzt:Battery").GetAttributeDouble(u"kzt:MinPartialPower", rules.MinPartialPower);
    for (CXMLElement e = root.GetChild(u"kzt:TemperatureLimits").GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        STemperatureLimitsEntry& entry = rules.TemperatureLimits.emplace_back();
        e.GetAttribute(u"kzt:Name", entry.Name);
        if (e.GetAttributeInt(u"kzt:MinimumTemperature", entry.MinimumTemperature))
            entry.Flags |= 1;
        if (e.GetAttributeInt(u"kzt:MaximumTemperature", entry.MaximumTemperature))
            entry.Flags |= 2;
    }
    CXMLElement local = root.GetChild(u"kzt:LocalControl");
    // Enable has to be read before the next test, which uses the value just stored to decide
    // whether the mode is taken from the message.
    local.GetAttributeBool(u"kzt:Enable", rules.LocalControlEnable);
    if (rules.LocalControlEnable && local.GetAttribute(u"kzt:InitialOperationMode", wsText))
        rules.InitialOperationMode = Code(INITIAL_OPERATION_MODE_NAMES, wsText, rules.InitialOperationMode);
    if (root.GetChild(u"kzt:AudioChannelRules").GetAttribute(u"kzt:AudioChannelsGrouping", wsText))
        rules.AudioChannelsGrouping = Code(AUDIO_CHANNELS_GROUPING_NAMES, wsText, rules.AudioChannelsGrouping);
    CXMLElement time = root.GetChild(u"kzt:Time");
    CXMLElement sync = time.GetChild(u"kzt:Synchronization");
    sync.GetAttributeBool(u"kzt:NTP", rules.Time.SynchronizeByNtp);
    sync.GetChild(u"kzt:Location").GetAttributeBool(u"kzt:Enable", rules.Time.SynchronizeByLocation);
    CXMLElement ntp = time.GetChild(u"kzt:NTP");
    ntp.GetAttributeBool(u"kzt:Enable", rules.Time.NtpEnable);
    ntp.GetAttribute(u"kzt:ServerAddress", rules.Time.NtpServerAddress);
    CXMLElement zone = time.GetChild(u"kzt:Zone");
    zone.GetAttribute(u"kzt:Name", rules.Time.ZoneName);
    zone.GetAttributeInt(u"kzt:Minutes", rules.Time.ZoneMinutes);
    zone.GetAttributeBool(u"kzt:DST", rules.Time.ZoneDST);
}

void BM_RulesHandWrittenRoundTrip(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    // The writer takes the record first and the element second, the reader the other way round;
    // the helper is given both as functions, so their signatures have to stay as the helper
    // expects them.
    records_bench::RunHandWrittenRoundTrip(state, rules, HandWriteRules, HandReadRules);
}
BENCHMARK(BM_RulesHandWrittenRoundTrip);

// Interleaved with the record's round trip.
void BM_RulesRecordOverHandWritten(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunRecordOverHandWritten(state, rules, HandWriteRules, HandReadRules,
                                            records_bench::KeptOf(state.range(0)));
}
BENCHMARK(BM_RulesRecordOverHandWritten)->ArgName("kept")->Arg(1)->Arg(0);

// The record layer's two halves alone.
void BM_RulesWriteOnly(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunWriteTree(state, rules);
}
BENCHMARK(BM_RulesWriteOnly);

void BM_RulesReadOnly(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunReadTree(state, rules);
}
BENCHMARK(BM_RulesReadOnly);

// Times only the indexing of the message text; taking the values out of the index is measured on
// its own in BM_RulesReadIndex. Together they show which half of reading costs more.
void BM_RulesIndexText(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunIndexText(state, rules);
}
BENCHMARK(BM_RulesIndexText);

void BM_RulesReadIndex(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunReadIndex(state, rules);
}
BENCHMARK(BM_RulesReadIndex);

// The message written straight as text, and the same message's tree put out.
void BM_RulesWriteText(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunWriteText(state, rules);
}
BENCHMARK(BM_RulesWriteText);

void BM_RulesSaveTree(benchmark::State& state)
{
    CCaptureDeviceRules rules = FourChannelRules();
    records_bench::RunSaveTree(state, rules);
}
BENCHMARK(BM_RulesSaveTree);

// Fence lists of 100-vertex fences read from a parsed document.
void BM_FencesRead(benchmark::State& state)
{
    // The benchmark's argument is the number of fences, so the largest run holds 10,000 fences of
    // 100 points, a million points in all.
    FencesList fences(static_cast<size_t>(state.range(0)));
    for (size_t f = 0; f < fences.size(); ++f)
    {
        fences[f].Name = u"Fence";
        // Points step by 0.001 in the first coordinate, from 45.0 to 45.099, and share the second,
        // which shifts with the fence: fence 3 has 7.0003 throughout.
        for (int v = 0; v < 100; ++v)
            fences[f].Boundary.push_back({45.0 + v * 0.001, 7.0 + static_cast<double>(f) * 0.0001});
    }
    CXMLDocument document;
    // The last argument chooses the direction: true writes the list into the new root, false in
    // the loop below reads it back. The tree is built once, before the loop, so that neither the
    // writing nor the parsing counts towards the time.
    SyncFencesList(fences, document.CreateRoot(FENCES_ELEMENT, NS), true);
    CXMLElement root = document.GetRoot();
    // Declared outside the loop, so the passes share one list and can reuse its memory. What is
    // timed is reading into a list in use, not into a new one each time.
    FencesList read;
    for (auto _ : state)
    {
        SyncFencesList(read, root, false);
        benchmark::DoNotOptimize(read.data());
    }
    // Gives the library the size that the fit to a linear cost needs; without it Complexity has
    // nothing to set the times against.
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The library fills the range with powers of the multiplier between the two ends, so the sizes are
// 156, 256, 1024, 4096 and 10,000.
BENCHMARK(BM_FencesRead)->RangeMultiplier(4)->Range(156, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// A 64 MB loader file of random bytes, the identification block in its last
// 16 bytes; the file stays in the page cache between runs.
class CUpdateFile
{
public:
    // Creates the file and leaves the object in one of three states: no path when no file could be
    // created, a path but not ready when writing failed, or a path and ready. Callers have to ask
    // IsReady before they use the path.
    CUpdateFile()
    {
        // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
        // X characters in place.
        char szPath[] = "/tmp/velvane_update_bench_XXXXXX";
        int iFile = mkstemp(szPath);
        if (iFile < 0)
            return;
        // Only the name is needed from here on. The descriptor is closed at once and the file is
        // opened again by its path for writing.
        close(iFile);
        m_sPath = szPath;
        constexpr size_t SIZE = 64u << 20;
        std::vector<uint8_t> bytes(SIZE);
        // The fixed seed gives the same bytes on each run, so that results can be compared between
        // runs.
        std::mt19937_64 random(3);
        // Each random number fills eight bytes, lowest byte first. The size, 67,108,864, is a
        // multiple of eight, so the last group ends exactly at the end of the buffer.
        for (size_t i = 0; i < SIZE; i += 8)
        {
            uint64_t ullValue = random();
            for (size_t b = 0; b < 8; ++b)
                bytes[i + b] = static_cast<uint8_t>(ullValue >> (8 * b));
        }
        // No marker by chance before the planted one.
        for (size_t i = 0; i + 4 <= SIZE; ++i)
        {
            // Clearing one byte breaks the marker and cannot form a new one, since the marker
            // holds no zero. The scan covers the whole buffer, the last 16 bytes included, so it
            // has to come before the block is copied in; afterwards it would destroy the planted
            // marker too.
            if (bytes[i] == 0x01 && bytes[i + 1] == 0x2F && bytes[i + 2] == 0x38 && bytes[i + 3] == 0xA5)
                bytes[i + 1] = 0;
        }
        // The benchmark compares what it reads with fixed numbers after its loop, so these bytes
        // and that check have to be changed together.
        const uint8_t block[16] = {0x01, 0x2F, 0x38, 0xA5, 0, 0, 1, 44, 3, 0, 0, 0, 12, 0, 0, 0};
        // The block starts at offset 67,108,848. It cannot complete a marker begun in the bytes
        // before it, because its first byte, 0x01, occurs in the marker only at the start.
        std::copy(std::begin(block), std::end(block), bytes.end() - 16);
        std::ofstream file(m_sPath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        m_bReady = file.good();
    }
    ~CUpdateFile()
    {
        // The path is the test here, not readiness, so a file that was created but not fully
        // written is deleted as well.
        if (!m_sPath.empty())
            unlink(m_sPath.c_str());
    }
    bool IsReady() const { return m_bReady; }
    const std::string& GetPath() const { return m_sPath; }

private:
    std::string m_sPath;
    bool m_bReady = false;
};

void BM_ReadUpdateFileIdentification(benchmark::State& state)
{
    // The library may call this function several times while it settles the number of passes. The
    // static object keeps the 64 MB from being generated and written on each call, and its
    // destructor deletes the file at normal exit.
    static CUpdateFile file;
    if (!file.IsReady())
    {
        state.SkipWithError("the test file could not be written");
        return;
    }
    WideString wsPath;
    // The path is held as UTF-8 bytes, while the function under test takes a wide string; the
    // conversion is done once, outside the timed loop.
    Utf8ToUtf16String(file.GetPath(), wsPath);
    int32_t iApplicationType = 0, iPlatform = 0;
    uint32_t uiVersion = 0;
    int32_t iResult = 0;
    for (auto _ : state)
    {
        iResult = ReadUpdateFileIdentification(wsPath, iApplicationType, iPlatform, uiVersion);
        benchmark::DoNotOptimize(iResult);
    }
    // Checks the values as well as the result code, so a hit at a wrong place or a misread field
    // also fails the benchmark. Only the last pass is looked at, which is enough because each pass
    // reads the same file.
    if (iResult != ufiFound || uiVersion != 300 || iApplicationType != 3 || iPlatform != 12)
        state.SkipWithError("the block was not found");
    // Counts the full file size for each pass, which fits because the block sits at the very end.
    // If it were moved forward, the reported rate could count bytes that a search stopping at the
    // block never reads.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(64u << 20));
}
BENCHMARK(BM_ReadUpdateFileIdentification)->Unit(benchmark::kMillisecond);
}
