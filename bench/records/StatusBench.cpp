// The device status beside the XML library: a device with 4 video channels,
// 2 audio, 8 input and 8 output ports and a PTZ engine with 16 presets, as a
// record round trip (record to text as the server writes its messages, parsed,
// read into a record) against a parse and a write of the same text, and
// against the same round trip written with the XML library's calls directly;
// the overlay read of a one-field status update.

#include "bench/records/RecordBenchTools.h"
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/CompressionAlgorithms.h"
#include "records/DevicesSummary.h"
#include "records/tests/StatusSamples.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace
{
// Passed with the status element and with each attribute the hand-written code sets. The child
// elements below it pass nullptr instead and carry only the kzt prefix in their names. The getters
// take no namespace at all.
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// BM_StatusXMLParseAndWrite and BM_StatusXMLParse both take their text from here, so the two work
// on the same bytes and their figures can be set side by side.
std::string StatusText(CCaptureDeviceStatus& status)
{
    return records_bench::MessageText(status);
}

// The XML library alone: the message text parsed and written again.
void BM_StatusXMLParseAndWrite(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    // The text is made before the run starts, so no record work falls into the measured parse and
    // write.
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

// The two above interleaved, both keeping their readers or neither.
void BM_StatusRecordOverhead(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    // The third argument is the only difference from BM_StatusRecordOverheadThroughTree; status
    // and kept argument are the same in both, so a change to one needs the same change in the
    // other.
    records_bench::RunRecordOverhead(state, status, false, records_bench::KeptOf(state.range(0)));
}
// Two runs come from this line, listed as kept:1 and kept:0; KeptOf turns the number into the
// setting for the run.
BENCHMARK(BM_StatusRecordOverhead)->ArgName("kept")->Arg(1)->Arg(0);

void BM_StatusRecordOverheadThroughTree(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunRecordOverhead(state, status, true, records_bench::KeptOf(state.range(0)));
}
BENCHMARK(BM_StatusRecordOverheadThroughTree)->ArgName("kept")->Arg(1)->Arg(0);

// The same status written and read with the XML library's calls directly, as
// code without the record layer would: the tree built element by element, put
// out, parsed, and the values taken back from it.
using records_bench::Code;
using records_bench::Name;

// Adds the container even for an empty list. A caller that wants no element for an empty list has
// to test for it first, as the channel and encoder writers do. The strings "A" and "B" become two
// Control children, each holding its string in the Value attribute.
void HandWriteControls(CXMLElement parent, const char16_t* wszContainer, const std::vector<WideString>& controls)
{
    CXMLElement container = parent.AddChild(wszContainer, nullptr);
    for (const WideString& wsValue : controls)
        container.AddChild(u"kzt:Control", nullptr).SetAttribute(u"kzt:Value", NS, wsValue);
}

// No element for a code without a name.
void HandWriteCompressionAlgorithm(CXMLElement e, int32_t iCode)
{
    // Name gives a null pointer for a code outside the table, which skips the element.
    // HandReadCompressionAlgorithm then finds no text and leaves the code of the record it fills
    // alone.
    if (const char16_t* wszName = Name(COMPRESSION_ALGORITHM_NAMES, iCode))
        e.AddChild(u"kzt:CompressionAlgorithm", nullptr).SetText(wszName);
}

// The part shared by video channels, audio channels and serial ports. It writes straight into the
// entry's own element, so these children stand beside the ones the caller adds, and the caller
// must not reuse their names.
void HandWriteChannelCommon(CXMLElement e, const SChannelStatus& channel)
{
    e.AddChild(u"kzt:Name", nullptr).SetText(channel.Name);
    e.AddChild(u"kzt:Streaming", nullptr).SetTextBool(channel.Streaming);
    e.AddChild(u"kzt:Enable", nullptr).SetTextBool(channel.Enable);
    e.AddChild(u"kzt:Variable", nullptr).SetTextBool(channel.Variable);
    // Leaves the container out for an empty list, so HandReadChannelCommon has to cope with a
    // Controls element that is not there.
    if (!channel.Controls.empty())
        HandWriteControls(e, u"kzt:Controls", channel.Controls);
}

// Runs twice for each video channel, with the channel's own element and with its
// RecordingParameters child. The element is passed by value but works as a handle: children added
// here show up in the caller's tree.
void HandWriteEncoder(CXMLElement e, const SVideoEncoderStatus& encoder)
{
    CXMLElement size = e.AddChild(u"kzt:ImageSize", nullptr);
    size.SetAttributeInt(u"kzt:Height", NS, encoder.Height);
    size.SetAttributeInt(u"kzt:Width", NS, encoder.Width);
    e.AddChild(u"kzt:Bitrate", nullptr).SetTextInt(encoder.Bitrate);
    e.AddChild(u"kzt:RequestedBitrate", nullptr).SetTextInt(encoder.RequestedBitrate);
    e.AddChild(u"kzt:FrameRate", nullptr).SetTextInt(encoder.FrameRate);
    // Spelled with a small r in "rate", unlike FrameRate and MaxVideoFrameRate. XML names are
    // case-sensitive, so writer and reader must keep exactly this spelling.
    e.AddChild(u"kzt:RequestedFramerate", nullptr).SetTextInt(encoder.RequestedFramerate);
    e.AddChild(u"kzt:MaxVideoFrameRate", nullptr).SetTextInt(encoder.MaxVideoFrameRate);
    HandWriteCompressionAlgorithm(e, encoder.CompressionAlgorithm);
    if (!encoder.EncoderControls.empty())
        HandWriteControls(e, u"kzt:EncoderControls", encoder.EncoderControls);
}

// Serves both the AudioChannels and the AudioOutChannels list. Only the container's name tells the
// two apart, as the entries are called AudioChannel in both.
void HandWriteAudioChannels(CXMLElement parent, const char16_t* wszContainer,
                            const std::vector<SAudioChannelStatus>& channels)
{
    CXMLElement container = parent.AddChild(wszContainer, nullptr);
    for (const SAudioChannelStatus& channel : channels)
    {
        CXMLElement e = container.AddChild(u"kzt:AudioChannel", nullptr);
        HandWriteChannelCommon(e, channel);
        e.AddChild(u"kzt:Bitrate", nullptr).SetTextInt(channel.Bitrate);
        e.AddChild(u"kzt:RequestedBitrate", nullptr).SetTextInt(channel.RequestedBitrate);
        e.AddChild(u"kzt:SampleRate", nullptr).SetTextInt(channel.SampleRate);
        e.AddChild(u"kzt:RequestedSampleRate", nullptr).SetTextInt(channel.RequestedSampleRate);
        e.AddChild(u"kzt:EncodedSampleRate", nullptr).SetTextInt(channel.EncodedSampleRate);
        e.AddChild(u"kzt:NumberOfChannels", nullptr).SetTextInt(channel.NumberOfChannels);
        e.AddChild(u"kzt:ChannelSampleSize", nullptr).SetTextInt(channel.ChannelSampleSize);
        e.AddChild(u"kzt:FilterNoise", nullptr).SetTextBool(channel.FilterNoise);
        e.AddChild(u"kzt:EnableParallelInOut", nullptr).SetTextBool(channel.EnableParallelInOut);
        HandWriteCompressionAlgorithm(e, channel.CompressionAlgorithm);
    }
}

// The entry name differs between input and output ports, while the attributes are the same. An
// input port with name "Door" and value 1 becomes an InputPort element with Name="Door" and
// Value="1". HandReadPorts goes by position under the container and doesn't look at the entry
// name.
void HandWritePorts(CXMLElement parent, const char16_t* wszContainer, const char16_t* wszEntry,
                    const std::vector<SCaptureDevicePort>& ports)
{
    CXMLElement container = parent.AddChild(wszContainer, nullptr);
    for (const SCaptureDevicePort& port : ports)
    {
        CXMLElement e = container.AddChild(wszEntry, nullptr);
        e.SetAttribute(u"kzt:Name", NS, port.Name);
        e.SetAttributeInt(u"kzt:Value", NS, port.Value);
    }
}

// Takes the message element and creates the status element under it, whereas HandReadStatus is
// handed the status element itself, and has its parameters the other way round. Each name and each
// choice of attribute or child text here must have its match there, or the value is lost on the
// round trip. The order of the calls is the order of the elements in the text.
void HandWriteStatus(CCaptureDeviceStatus& status, CXMLElement parent)
{
    CXMLElement root = parent.AddChild(u"kzt:CaptureDeviceStatus", NS);
    root.SetAttributeBool(u"kzt:CanSleep", NS, status.CanSleep);
    root.SetAttributeInt(u"kzt:DeviceID", NS, status.DeviceID);
    root.SetAttributeBool(u"kzt:PortWakeup", NS, status.PortWakeup);
    root.SetAttributeBool(u"kzt:VPN", NS, status.VPN);
    root.AddChild(u"kzt:Name", nullptr).SetText(status.Name);
    HandWritePorts(root, u"kzt:InputPorts", u"kzt:InputPort", status.InputPorts);
    HandWritePorts(root, u"kzt:OutputPorts", u"kzt:OutputPort", status.OutputPorts);
    root.AddChild(u"kzt:Modem", nullptr).SetAttribute(u"kzt:IMEI", NS, status.IMEI);
    root.AddChild(u"kzt:RestartPeriod", nullptr).SetTextInt(status.RestartPeriod);

    CXMLElement videoChannels = root.AddChild(u"kzt:VideoChannels", nullptr);
    // Belongs to the whole list, so it sits on the container and not on one of the channels.
    videoChannels.SetAttributeInt(u"kzt:DefaultChannel", NS, status.DefaultChannel);
    for (SVideoChannelStatus& channel : status.VideoChannels)
    {
        CXMLElement e = videoChannels.AddChild(u"kzt:VideoChannel", nullptr);
        // A state without a name gets no attribute, and the reader then keeps the state a new
        // channel starts with.
        if (const char16_t* wszName = Name(SIGNAL_STATE_NAMES, channel.SignalState))
            e.SetAttribute(u"kzt:SignalState", NS, wszName);
        HandWriteChannelCommon(e, channel);
        // The broadcast values go directly among the channel's own children, next to Name,
        // Streaming and the others.
        HandWriteEncoder(e, channel.BroadcastEncoder());
        // The recording values use the same element names as the broadcast ones, so they need an
        // element of their own. Without it the channel would hold two Bitrate children and the
        // reader could not tell them apart.
        HandWriteEncoder(e.AddChild(u"kzt:RecordingParameters", nullptr), channel.RecordingEncoder());
        e.AddChild(u"kzt:Deinterlace", nullptr).SetTextBool(channel.Deinterlace);
        e.AddChild(u"kzt:DisplayFrameText", nullptr).SetTextBool(channel.DisplayFrameText);
        e.AddChild(u"kzt:DetectMotion", nullptr).SetTextBool(channel.DetectMotion);
        e.AddChild(u"kzt:MotionDetected", nullptr).SetTextBool(channel.MotionDetected);
        // A number as text here. The same name stands for a whole entry in the audio lists, and
        // for an element with an Index attribute in a recording.
        e.AddChild(u"kzt:AudioChannel", nullptr).SetTextInt(channel.AudioChannel);
        e.AddChild(u"kzt:SyncFrames", nullptr).SetTextBool(channel.SyncFrames);
        e.AddChild(u"kzt:UseSingleEncoder", nullptr).SetTextBool(channel.UseSingleEncoder);
        e.AddChild(u"kzt:WriteLocation", nullptr).SetTextBool(channel.WriteLocation);
    }
    HandWriteAudioChannels(root, u"kzt:AudioChannels", status.AudioChannels);
    HandWriteAudioChannels(root, u"kzt:AudioOutChannels", status.AudioOutChannels);
    CXMLElement serialPorts = root.AddChild(u"kzt:SerialPorts", nullptr);
    for (const SSerialPortStatus& port : status.SerialPorts)
    {
        CXMLElement e = serialPorts.AddChild(u"kzt:SerialPort", nullptr);
        HandWriteChannelCommon(e, port);
        e.AddChild(u"kzt:BaudRate", nullptr).SetTextInt(port.BaudRate);
    }

    CXMLElement recorder = root.AddChild(u"kzt:MediaRecorderStatus", nullptr);
    // The flag is a field of the status itself and not of its MediaRecorderStatus member, though
    // in the XML it sits on the MediaRecorderStatus element together with the recordings.
    recorder.SetAttributeBool(u"kzt:HasRecordableStorage", NS, status.HasRecordableStorage);
    CXMLElement recordings = recorder.AddChild(u"kzt:Recordings", nullptr);
    for (const SChannelIdentifier& recording : status.MediaRecorderStatus.Recordings)
    {
        CXMLElement e = recordings.AddChild(u"kzt:Recording", nullptr);
        e.SetAttributeInt(u"kzt:Identifier", NS, recording.Identifier);
        e.SetAttributeBool(u"kzt:Manual", NS, recording.Manual);
        e.AddChild(u"kzt:DeviceID", nullptr).SetTextInt(recording.DeviceID);
        // The channel number goes into an Index attribute, not into the text as DeviceID does just
        // before; the reader has to ask for it the same way.
        e.AddChild(u"kzt:VideoChannel", nullptr).SetAttributeInt(u"kzt:Index", NS, recording.VideoChannel);
        e.AddChild(u"kzt:AudioChannel", nullptr).SetAttributeInt(u"kzt:Index", NS, recording.AudioChannel);
    }

    CXMLElement engines = root.AddChild(u"kzt:PtzEngines", nullptr);
    for (const SPtzEngineStatus& engine : status.PtzEngines)
    {
        CXMLElement e = engines.AddChild(u"kzt:PtzEngine", nullptr);
        e.SetAttribute(u"kzt:Name", NS, engine.Name);
        CXMLElement locations = e.AddChild(u"kzt:PtzLocations", nullptr);
        // A location is only a string in the record. It is stored in a Name attribute, where the
        // control lists, also plain strings, use Value.
        for (const WideString& wsName : engine.PtzLocations)
            locations.AddChild(u"kzt:PtzLocation", nullptr).SetAttribute(u"kzt:Name", NS, wsName);
        CXMLElement presets = e.AddChild(u"kzt:PtzPresets", nullptr);
        for (const SPtzPreset& preset : engine.PtzPresets)
        {
            CXMLElement p = presets.AddChild(u"kzt:PtzPreset", nullptr);
            p.SetAttribute(u"kzt:Name", NS, preset.Name);
            p.SetAttributeInt(u"kzt:Number", NS, preset.Number);
        }
        CXMLElement defaultLocation = e.AddChild(u"kzt:DefaultLocation", nullptr);
        defaultLocation.SetAttributeInt(u"kzt:Index", NS, engine.DefaultLocationIndex);
        defaultLocation.SetAttributeInt(u"kzt:Time", NS, engine.DefaultLocationTime);
    }
    // AddChild returns the new child, so the second call nests MaxPacketSize inside Streaming.
    // Directly under the status, Streaming is a container; under a channel the same name holds a
    // boolean.
    root.AddChild(u"kzt:Streaming", nullptr).AddChild(u"kzt:MaxPacketSize", nullptr).SetTextInt(status.MaxPacketSize);
    root.AddChild(u"kzt:GPS", nullptr).AddChild(u"kzt:Active", nullptr).SetTextBool(status.GPSActive);

    CXMLElement phoneText = root.AddChild(u"kzt:PhoneTextMessages", nullptr);
    phoneText.SetAttributeBool(u"kzt:Active", NS, status.PhoneTextActive);
    phoneText.SetAttributeBool(u"kzt:Enable", NS, status.PhoneTextEnable);
    phoneText.SetAttribute(u"kzt:Text", NS, status.PhoneText);
    // The entries are direct children of PhoneTextMessages, with no container between. The reader
    // takes each child there as an entry, so a child of another kind added to this element would
    // come back as one more phone entry.
    for (const SPhoneEntry& entry : status.PhoneEntries)
    {
        CXMLElement e = phoneText.AddChild(u"kzt:PhoneEntry", nullptr);
        e.SetAttribute(u"kzt:Name", NS, entry.Name);
        e.SetAttribute(u"kzt:PhoneNumber", NS, entry.PhoneNumber);
        e.SetAttributeBool(u"kzt:SendImage", NS, entry.SendImage);
    }

    CXMLElement connection = root.AddChild(u"kzt:Connection", nullptr);
    connection.SetAttribute(u"kzt:Technology", NS, status.Technology);
    connection.AddChild(u"kzt:Provider", nullptr).SetAttribute(u"kzt:Name", NS, status.ProviderName);
    // Written without a test for an empty list, unlike the channels' controls: a status without
    // controls still gets an empty Controls element.
    HandWriteControls(root, u"kzt:Controls", status.Controls);
}

// Appends to the list without clearing it. The container may be missing, since the writers leave
// it out for empty channel and encoder lists; the loop then relies on the first child of a missing
// element not being valid.
void HandReadControls(CXMLElement container, std::vector<WideString>& controls)
{
    // The new string is added before the attribute is read into it, so a child without a Value
    // still takes up an entry, left empty, and the entries keep the positions of their elements.
    for (CXMLElement e = container.GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
        e.GetAttribute(u"kzt:Value", controls.emplace_back());
}

// A name without a code leaves the code as it is.
void HandReadCompressionAlgorithm(CXMLElement e, int32_t& iCode)
{
    WideString wsText;
    // The present code goes in as the fallback, which is what Code gives back for a name the table
    // lacks.
    if (e.GetChild(u"kzt:CompressionAlgorithm").GetText(wsText))
        iCode = Code(COMPRESSION_ALGORITHM_NAMES, wsText, iCode);
}

// Mirror of HandWriteChannelCommon. The single values are set in place, but the controls are
// appended, so the channel passed in should be a new one.
void HandReadChannelCommon(CXMLElement e, SChannelStatus& channel)
{
    e.GetChild(u"kzt:Name").GetText(channel.Name);
    e.GetChild(u"kzt:Streaming").GetTextBool(channel.Streaming);
    e.GetChild(u"kzt:Enable").GetTextBool(channel.Enable);
    e.GetChild(u"kzt:Variable").GetTextBool(channel.Variable);
    HandReadControls(e.GetChild(u"kzt:Controls"), channel.Controls);
}

// Given the channel's element it reads the broadcast values, given the RecordingParameters child
// the recording ones. The names are looked up below the element passed in, which keeps the two
// sets apart.
void HandReadEncoder(CXMLElement e, SVideoEncoderStatus& encoder)
{
    CXMLElement size = e.GetChild(u"kzt:ImageSize");
    size.GetAttributeInt(u"kzt:Height", encoder.Height);
    size.GetAttributeInt(u"kzt:Width", encoder.Width);
    e.GetChild(u"kzt:Bitrate").GetTextInt(encoder.Bitrate);
    e.GetChild(u"kzt:RequestedBitrate").GetTextInt(encoder.RequestedBitrate);
    e.GetChild(u"kzt:FrameRate").GetTextInt(encoder.FrameRate);
    e.GetChild(u"kzt:RequestedFramerate").GetTextInt(encoder.RequestedFramerate);
    e.GetChild(u"kzt:MaxVideoFrameRate").GetTextInt(encoder.MaxVideoFrameRate);
    HandReadCompressionAlgorithm(e, encoder.CompressionAlgorithm);
    HandReadControls(e.GetChild(u"kzt:EncoderControls"), encoder.EncoderControls);
}

void HandReadAudioChannels(CXMLElement container, std::vector<SAudioChannelStatus>& channels)
{
    for (CXMLElement e = container.GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        // The reference points into the vector, and the next emplace_back may move the entries to
        // new memory. It must not be used beyond this pass of the loop.
        SAudioChannelStatus& channel = channels.emplace_back();
        HandReadChannelCommon(e, channel);
        e.GetChild(u"kzt:Bitrate").GetTextInt(channel.Bitrate);
        e.GetChild(u"kzt:RequestedBitrate").GetTextInt(channel.RequestedBitrate);
        e.GetChild(u"kzt:SampleRate").GetTextInt(channel.SampleRate);
        e.GetChild(u"kzt:RequestedSampleRate").GetTextInt(channel.RequestedSampleRate);
        e.GetChild(u"kzt:EncodedSampleRate").GetTextInt(channel.EncodedSampleRate);
        e.GetChild(u"kzt:NumberOfChannels").GetTextInt(channel.NumberOfChannels);
        e.GetChild(u"kzt:ChannelSampleSize").GetTextInt(channel.ChannelSampleSize);
        e.GetChild(u"kzt:FilterNoise").GetTextBool(channel.FilterNoise);
        e.GetChild(u"kzt:EnableParallelInOut").GetTextBool(channel.EnableParallelInOut);
        HandReadCompressionAlgorithm(e, channel.CompressionAlgorithm);
    }
}

// Each child counts as a port whatever its name, which lets one function read both InputPort and
// OutputPort entries.
void HandReadPorts(CXMLElement container, std::vector<SCaptureDevicePort>& ports)
{
    for (CXMLElement e = container.GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SCaptureDevicePort& port = ports.emplace_back();
        e.GetAttribute(u"kzt:Name", port.Name);
        e.GetAttributeInt(u"kzt:Value", port.Value);
    }
}

// Expects a newly made status, because the lists are appended to and not cleared. Reading the
// sample a second time into the same status would leave 8 video channels in place of 4.
void HandReadStatus(CXMLElement root, CCaptureDeviceStatus& status)
{
    WideString wsText;
    root.GetAttributeBool(u"kzt:CanSleep", status.CanSleep);
    root.GetAttributeInt(u"kzt:DeviceID", status.DeviceID);
    root.GetAttributeBool(u"kzt:PortWakeup", status.PortWakeup);
    root.GetAttributeBool(u"kzt:VPN", status.VPN);
    root.GetChild(u"kzt:Name").GetText(status.Name);
    HandReadPorts(root.GetChild(u"kzt:InputPorts"), status.InputPorts);
    HandReadPorts(root.GetChild(u"kzt:OutputPorts"), status.OutputPorts);
    root.GetChild(u"kzt:Modem").GetAttribute(u"kzt:IMEI", status.IMEI);
    root.GetChild(u"kzt:RestartPeriod").GetTextInt(status.RestartPeriod);

    CXMLElement videoChannels = root.GetChild(u"kzt:VideoChannels");
    videoChannels.GetAttributeInt(u"kzt:DefaultChannel", status.DefaultChannel);
    for (CXMLElement e = videoChannels.GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SVideoChannelStatus& channel = status.VideoChannels.emplace_back();
        // wsText is shared by the channels, so after one without the attribute it may still hold
        // the previous channel's state. It is looked at only when the call reports a value.
        if (e.GetAttribute(u"kzt:SignalState", wsText))
            channel.SignalState = Code(SIGNAL_STATE_NAMES, wsText, channel.SignalState);
        HandReadChannelCommon(e, channel);
        HandReadEncoder(e, channel.BroadcastEncoder());
        // Takes the values from the nested element. With the channel's own element here, the
        // recording encoder would get the broadcast values.
        HandReadEncoder(e.GetChild(u"kzt:RecordingParameters"), channel.RecordingEncoder());
        e.GetChild(u"kzt:Deinterlace").GetTextBool(channel.Deinterlace);
        e.GetChild(u"kzt:DisplayFrameText").GetTextBool(channel.DisplayFrameText);
        e.GetChild(u"kzt:DetectMotion").GetTextBool(channel.DetectMotion);
        e.GetChild(u"kzt:MotionDetected").GetTextBool(channel.MotionDetected);
        e.GetChild(u"kzt:AudioChannel").GetTextInt(channel.AudioChannel);
        e.GetChild(u"kzt:SyncFrames").GetTextBool(channel.SyncFrames);
        e.GetChild(u"kzt:UseSingleEncoder").GetTextBool(channel.UseSingleEncoder);
        e.GetChild(u"kzt:WriteLocation").GetTextBool(channel.WriteLocation);
    }
    HandReadAudioChannels(root.GetChild(u"kzt:AudioChannels"), status.AudioChannels);
    HandReadAudioChannels(root.GetChild(u"kzt:AudioOutChannels"), status.AudioOutChannels);
    for (CXMLElement e = root.GetChild(u"kzt:SerialPorts").GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SSerialPortStatus& port = status.SerialPorts.emplace_back();
        HandReadChannelCommon(e, port);
        e.GetChild(u"kzt:BaudRate").GetTextInt(port.BaudRate);
    }

    CXMLElement recorder = root.GetChild(u"kzt:MediaRecorderStatus");
    recorder.GetAttributeBool(u"kzt:HasRecordableStorage", status.HasRecordableStorage);
    // Goes through the Recordings element and not the recorder's own children, as the writer puts
    // the entries one level further down.
    for (CXMLElement e = recorder.GetChild(u"kzt:Recordings").GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SChannelIdentifier& recording = status.MediaRecorderStatus.Recordings.emplace_back();
        e.GetAttributeInt(u"kzt:Identifier", recording.Identifier);
        e.GetAttributeBool(u"kzt:Manual", recording.Manual);
        e.GetChild(u"kzt:DeviceID").GetTextInt(recording.DeviceID);
        e.GetChild(u"kzt:VideoChannel").GetAttributeInt(u"kzt:Index", recording.VideoChannel);
        e.GetChild(u"kzt:AudioChannel").GetAttributeInt(u"kzt:Index", recording.AudioChannel);
    }

    for (CXMLElement e = root.GetChild(u"kzt:PtzEngines").GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SPtzEngineStatus& engine = status.PtzEngines.emplace_back();
        e.GetAttribute(u"kzt:Name", engine.Name);
        // As with the controls, the string is added first and filled after, so the locations stay
        // in document order even if one has no name.
        for (CXMLElement l = e.GetChild(u"kzt:PtzLocations").GetFirstChild(); l.IsValid(); l = l.GetNextSibling())
            l.GetAttribute(u"kzt:Name", engine.PtzLocations.emplace_back());
        for (CXMLElement p = e.GetChild(u"kzt:PtzPresets").GetFirstChild(); p.IsValid(); p = p.GetNextSibling())
        {
            SPtzPreset& preset = engine.PtzPresets.emplace_back();
            p.GetAttribute(u"kzt:Name", preset.Name);
            p.GetAttributeInt(u"kzt:Number", preset.Number);
        }
        CXMLElement defaultLocation = e.GetChild(u"kzt:DefaultLocation");
        defaultLocation.GetAttributeInt(u"kzt:Index", engine.DefaultLocationIndex);
        defaultLocation.GetAttributeInt(u"kzt:Time", engine.DefaultLocationTime);
    }
    root.GetChild(u"kzt:Streaming").GetChild(u"kzt:MaxPacketSize").GetTextInt(status.MaxPacketSize);
    root.GetChild(u"kzt:GPS").GetChild(u"kzt:Active").GetTextBool(status.GPSActive);

    CXMLElement phoneText = root.GetChild(u"kzt:PhoneTextMessages");
    phoneText.GetAttributeBool(u"kzt:Active", status.PhoneTextActive);
    phoneText.GetAttributeBool(u"kzt:Enable", status.PhoneTextEnable);
    phoneText.GetAttribute(u"kzt:Text", status.PhoneText);
    // Walks the children of PhoneTextMessages itself, matching the writer, which adds the entries
    // there without a container.
    for (CXMLElement e = phoneText.GetFirstChild(); e.IsValid(); e = e.GetNextSibling())
    {
        SPhoneEntry& entry = status.PhoneEntries.emplace_back();
        e.GetAttribute(u"kzt:Name", entry.Name);
        e.GetAttribute(u"kzt:PhoneNumber", entry.PhoneNumber);
        e.GetAttributeBool(u"kzt:SendImage", entry.SendImage);
    }

    CXMLElement connection = root.GetChild(u"kzt:Connection");
    connection.GetAttribute(u"kzt:Technology", status.Technology);
    connection.GetChild(u"kzt:Provider").GetAttribute(u"kzt:Name", status.ProviderName);
    HandReadControls(root.GetChild(u"kzt:Controls"), status.Controls);
}

void BM_StatusHandWrittenRoundTrip(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    // Starts from the same sample status as BM_StatusRoundTrip, so the gap between the two figures
    // is down to how the record is written and read, not to the data.
    records_bench::RunHandWrittenRoundTrip(state, status, HandWriteStatus, HandReadStatus);
}
BENCHMARK(BM_StatusHandWrittenRoundTrip);

// Interleaved with the record's round trip.
void BM_StatusRecordOverHandWritten(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunRecordOverHandWritten(state, status, HandWriteStatus, HandReadStatus,
                                            records_bench::KeptOf(state.range(0)));
}
BENCHMARK(BM_StatusRecordOverHandWritten)->ArgName("kept")->Arg(1)->Arg(0);

// The library's two halves on their own.
void BM_StatusXMLParse(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    // Made once outside the loop, so only the parsing is timed.
    const std::string sText = StatusText(status);
    for (auto _ : state)
    {
        // A new document for each pass. Its construction and release are inside the loop and so
        // part of the figure.
        CXMLDocument document;
        CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        // Makes the compiler treat the result as used, so that the parse can't be dropped as work
        // without effect.
        benchmark::DoNotOptimize(root);
    }
    // One message per pass, so the reported items per second are messages per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusXMLParse);

void BM_StatusXMLWriteText(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunSaveTree(state, status);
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

// The message's text indexed, and a new status read from the index.
void BM_StatusIndexText(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunIndexText(state, status);
}
BENCHMARK(BM_StatusIndexText);

void BM_StatusReadIndex(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunReadIndex(state, status);
}
BENCHMARK(BM_StatusReadIndex);

// The message written straight as text (BM_StatusXMLWriteText puts out the
// same message's tree).
void BM_StatusWriteText(benchmark::State& state)
{
    CCaptureDeviceStatus status = records_test::LargeStatus();
    records_bench::RunWriteText(state, status);
}
BENCHMARK(BM_StatusWriteText);

// The pieces join into one literal with no line breaks or blanks between the elements, so the
// update element directly follows the Message tag and is its first child. The update has a
// DeviceID attribute and a Name, and no lists.
const char UPDATE_TEXT[] = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceStatusUpdate "
                           "kzt:DeviceID=\"10234\"><kzt:Name>Loading bay east</kzt:Name>"
                           "</kzt:CaptureDeviceStatusUpdate></kzt:Message>";

// A received one-field update, parsed and read over the stored status, as the
// messaging core does with each update. The read empties the stored lists the
// update leaves out, so after the first one the stored status is small.
void BM_StatusUpdateOverlay(benchmark::State& state)
{
    // Lives outside the loop, so each pass reads over what the pass before left behind.
    CCaptureDeviceStatus stored = records_test::LargeStatus();
    const std::string sText = UPDATE_TEXT;
    for (auto _ : state)
    {
        CXMLDocument input;
        CXMLElement root = input.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        // The root is the Message element; the record reads the update element inside it. The
        // document must still be there at this point, which is why both are in the same scope.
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
    // Kept const and only copied from, so each pass starts with the same full lists.
    const CCaptureDeviceStatus full = records_test::LargeStatus();
    const std::string sText = UPDATE_TEXT;
    for (auto _ : state)
    {
        // The copy is made inside the timed loop. Moving it out would turn this into
        // BM_StatusUpdateOverlay, where the lists are gone after the first pass.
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
    // Works for any record that can be default-constructed and has Write and Read taking an
    // element. The tree is built once, straight from the record, so neither text nor parsing is in
    // the figure. The document has to outlive the loop, as the element read in each pass is part
    // of its tree.
    CXMLDocument document;
    record.Write(document.CreateRoot(u"kzt:Message", NS));
    // Write put the record's element under the Message root, and Read wants that element, not the
    // root.
    CXMLElement element = document.GetRoot().GetFirstChild();
    for (auto _ : state)
    {
        // A new record each time, so the lists grow from empty in each pass. Reading into one kept
        // record would measure reused memory instead.
        TRecord received;
        received.Read(element);
        benchmark::DoNotOptimize(&received);
    }
    // The length the linear fit goes by. For the status it counts the input ports only, not the
    // video channels, which are a fixed tenth of it and so don't change the shape of the curve.
    state.SetComplexityN(state.range(0));
    // With an argument of 1000, 50 passes count as 50000 items. For the status, the time of one
    // item includes a tenth of a video channel.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StatusReadLongLists(benchmark::State& state)
{
    CCaptureDeviceStatus status;
    for (int64_t i = 0; i < state.range(0); ++i)
        status.InputPorts.push_back({static_cast<int32_t>(i), u"Port"});
    // One channel for ten ports: 100 channels at 1000 ports, 10000 at 100000. The number must stay
    // in proportion to the argument, or the time would no longer be linear in it.
    for (int64_t i = 0; i < state.range(0) / 10; ++i)
        status.VideoChannels.push_back(records_test::VideoChannel(u"Cam", 1000, 25));
    RunReadLongLists(state, status);
}
// The multiplier of 10 gives runs at 1000, 10000 and 100000; the library's default would step in
// powers of 8. Complexity then fits the three times to a straight line and reports how far off
// they are.
BENCHMARK(BM_StatusReadLongLists)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

void BM_ExtensionReadLongLists(benchmark::State& state)
{
    CCaptureDeviceStatusExtension extension;
    // The last letter of the name runs from a to z and starts again: entry 0 is "Port a", entry 25
    // "Port z", entry 26 "Port a" once more. The names are all six characters long, so the work
    // per entry doesn't grow with the list.
    for (int64_t i = 0; i < state.range(0); ++i)
        extension.DynamicInputPorts.push_back({0, 0, u"Port " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26))});
    RunReadLongLists(state, extension);
}
BENCHMARK(BM_ExtensionReadLongLists)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
}
