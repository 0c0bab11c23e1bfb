// The "kzt:CaptureDeviceStatus" element: one two-way routine, the overlay read
// of received statuses and updates, and the devices summary entry.
// In a new element the children come out in the order of the calls below.

#include "records/CaptureDeviceStatus.h"

#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/CompressionAlgorithms.h"
#include "records/DevicesSummary.h"
#include "records/ElementFields.h"

namespace
{
// The same two names serve at two levels, for the control list inside a channel and for the one
// directly under the status element.
constexpr char16_t CONTROLS[] = u"kzt:Controls";
constexpr char16_t CONTROL[] = u"kzt:Control";

// A control is a bare string kept in one attribute, so this one callback fits the channel, encoder
// and device lists alike.
void SyncControl(CElementFields& f, WideString& wsValue)
{
    f.Attribute(u"kzt:Value", wsValue);
}

// A control list that is written only while it has entries. Reading empties
// the list without a container; writing over an element that holds one
// removes it once the list is empty.
template <size_t N>
void SyncOptionalControls(CElementFields& f, XMLNameLiteral<N> wszContainer, std::vector<WideString>& controls)
{
    // An empty list returns before List is called, so a write leaves no empty container behind.
    if (f.IsWrite() && controls.empty())
    {
        // A fresh element has no old container to remove. In one that is written over, leftover
        // entries would come back on the next read.
        if (!f.IsFresh())
            f.GetElement().RemoveChildren(wszContainer);
        return;
    }
    // Reached by every read and by writes that have entries to put out.
    f.List(wszContainer, CONTROL, controls, SyncControl);
}

// One name table covers video and audio codecs, so encoders and audio channels share this routine.
// Code 7 (caH264), for example, pairs with the text "H264".
void SyncCompressionAlgorithm(CElementFields& f, int32_t& iCode)
{
    f.EnumElement(u"kzt:CompressionAlgorithm", COMPRESSION_ALGORITHM_NAMES, iCode);
}

// The five fields every channel begins with.
void SyncChannelCommon(CElementFields& f, SChannelStatus& channel)
{
    // Video channels, audio channels and serial ports all run through here first, so a field added
    // here appears in all three.
    f.Element(u"kzt:Name", channel.Name);
    f.Element(u"kzt:Streaming", channel.Streaming);
    f.Element(u"kzt:Enable", channel.Enable);
    f.Element(u"kzt:Variable", channel.Variable);
    SyncOptionalControls(f, CONTROLS, channel.Controls);
}

// One encoder's group of children, in the element the binder holds.
void SyncEncoder(CElementFields& f, SVideoEncoderStatus& encoder)
{
    // Height and Width are attributes of the ImageSize child, while the other values are children
    // of the encoder's own element.
    CElementFields imageSize(f, u"kzt:ImageSize");
    imageSize.Attribute(u"kzt:Height", encoder.Height);
    imageSize.Attribute(u"kzt:Width", encoder.Width);
    f.Element(u"kzt:Bitrate", encoder.Bitrate);
    f.Element(u"kzt:RequestedBitrate", encoder.RequestedBitrate);
    f.Element(u"kzt:FrameRate", encoder.FrameRate);
    f.Element(u"kzt:RequestedFramerate", encoder.RequestedFramerate);
    f.Element(u"kzt:MaxVideoFrameRate", encoder.MaxVideoFrameRate);
    SyncCompressionAlgorithm(f, encoder.CompressionAlgorithm);
    SyncOptionalControls(f, u"kzt:EncoderControls", encoder.EncoderControls);
}

// The broadcast encoder's children lie directly in the channel element and the recording encoder's
// inside RecordingParameters. That nesting keeps the two sets apart, as both come from SyncEncoder
// under the same names.
void SyncVideoChannel(CElementFields& f, SVideoChannelStatus& channel)
{
    // Covers the 22 children named below: 5 common ones, 8 of the broadcast encoder, the recording
    // group and 8 single values. Count again when a field is added.
    f.ReserveChildren(23);
    f.EnumAttribute(u"kzt:SignalState", SIGNAL_STATE_NAMES, channel.SignalState);
    SyncChannelCommon(f, channel);
    SyncEncoder(f, channel.BroadcastEncoder());
    CElementFields recording(f, u"kzt:RecordingParameters");
    // SyncEncoder names eight children: ImageSize, six values and the optional EncoderControls.
    recording.ReserveChildren(8);
    SyncEncoder(recording, channel.RecordingEncoder());
    f.Element(u"kzt:Deinterlace", channel.Deinterlace);
    f.Element(u"kzt:DisplayFrameText", channel.DisplayFrameText);
    f.Element(u"kzt:DetectMotion", channel.DetectMotion);
    f.Element(u"kzt:MotionDetected", channel.MotionDetected);
    f.Element(u"kzt:AudioChannel", channel.AudioChannel);
    f.Element(u"kzt:SyncFrames", channel.SyncFrames);
    f.Element(u"kzt:UseSingleEncoder", channel.UseSingleEncoder);
    f.Element(u"kzt:WriteLocation", channel.WriteLocation);
}

void SyncAudioChannel(CElementFields& f, SAudioChannelStatus& channel)
{
    // Covers the 15 children below: 5 common ones, 9 single values and the codec.
    f.ReserveChildren(16);
    SyncChannelCommon(f, channel);
    f.Element(u"kzt:Bitrate", channel.Bitrate);
    f.Element(u"kzt:RequestedBitrate", channel.RequestedBitrate);
    f.Element(u"kzt:SampleRate", channel.SampleRate);
    f.Element(u"kzt:RequestedSampleRate", channel.RequestedSampleRate);
    f.Element(u"kzt:EncodedSampleRate", channel.EncodedSampleRate);
    f.Element(u"kzt:NumberOfChannels", channel.NumberOfChannels);
    f.Element(u"kzt:ChannelSampleSize", channel.ChannelSampleSize);
    f.Element(u"kzt:FilterNoise", channel.FilterNoise);
    f.Element(u"kzt:EnableParallelInOut", channel.EnableParallelInOut);
    SyncCompressionAlgorithm(f, channel.CompressionAlgorithm);
}

void SyncSerialPort(CElementFields& f, SSerialPortStatus& port)
{
    SyncChannelCommon(f, port);
    f.Element(u"kzt:BaudRate", port.BaudRate);
}

// The element holds no port number. A port is known by its place in the list, which
// AppendToDevicesSummary passes on as its index, so the order of the entries has to be kept.
void SyncPort(CElementFields& f, SCaptureDevicePort& port)
{
    f.Attribute(u"kzt:Name", port.Name);
    f.Attribute(u"kzt:Value", port.Value);
}

void SyncPtzLocation(CElementFields& f, WideString& wsName)
{
    f.Attribute(u"kzt:Name", wsName);
}

void SyncPtzPreset(CElementFields& f, SPtzPreset& preset)
{
    f.Attribute(u"kzt:Name", preset.Name);
    f.Attribute(u"kzt:Number", preset.Number);
}

// Locations have only a name, whereas presets also carry their own number, which need not follow
// their place in the list.
void SyncPtzEngine(CElementFields& f, SPtzEngineStatus& engine)
{
    f.Attribute(u"kzt:Name", engine.Name);
    f.List(u"kzt:PtzLocations", u"kzt:PtzLocation", engine.PtzLocations, SyncPtzLocation);
    f.List(u"kzt:PtzPresets", u"kzt:PtzPreset", engine.PtzPresets, SyncPtzPreset);
    // The default location is stored as an index and a time, not as a name.
    CElementFields defaultLocation(f, u"kzt:DefaultLocation");
    defaultLocation.Attribute(u"kzt:Index", engine.DefaultLocationIndex);
    defaultLocation.Attribute(u"kzt:Time", engine.DefaultLocationTime);
}

void SyncPhoneEntry(CElementFields& f, SPhoneEntry& entry)
{
    f.Attribute(u"kzt:Name", entry.Name);
    f.Attribute(u"kzt:PhoneNumber", entry.PhoneNumber);
    f.Attribute(u"kzt:SendImage", entry.SendImage);
}
}

void CCaptureDeviceStatus::Write(CXMLElement parent)
{
    TRACE_FRAME("CDS::W");
    // If no element could be added, the record writes nothing.
    CXMLElement element = AddRecordElement(parent, CAPTURE_DEVICE_STATUS_ELEMENT);
    // Added in the product namespace: no declaration to check.
    if (element.IsValid())
        SyncFields(element, true);
}

// Puts the same fields straight into a text writer, with no element tree in between. The result
// comes from the writer's failure state, asked once after all fields have been put out.
bool CCaptureDeviceStatus::WriteText(CXMLTextWriter& writer)
{
    TRACE_FRAME("CDS::WT");
    CElementFields f(writer, writer.StartElement(CAPTURE_DEVICE_STATUS_ELEMENT));
    SyncFields(f);
    return !writer.HasFailed();
}

// False means only that there was no element. Absent fields do not make the read fail, since Sync
// reports nothing back.
bool CCaptureDeviceStatus::Read(CXMLElement element)
{
    TRACE_FRAME("CDS::R");
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

// The index is asked whether it sufficed only after the fields have run, so the record may already
// have changed when the answer is XML_INDEX_NEEDS_TREE.
EXMLIndexRead CCaptureDeviceStatus::ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement)
{
    TRACE_FRAME("CDS::RI");
    CElementFields f(index, uiElement);
    SyncFields(f);
    return f.NeedsTree() ? XML_INDEX_NEEDS_TREE : XML_INDEX_READ;
}

void CCaptureDeviceStatus::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDS::Sync");
    TRACE_WATCH(bWrite);
    // The element comes from the caller, so the prefix is declared before any "kzt:" name is
    // written into it. A read adds no names and needs no declaration.
    if (bWrite)
        DeclareProductNamespace(element);
    SyncFields(element, bWrite);
}

// Wraps a tree element in a binder, then joins the path that WriteText and ReadIndexed take with
// theirs.
void CCaptureDeviceStatus::SyncFields(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDS::SF");
    TRACE_WATCH(bWrite);
    CElementFields f(element, bWrite);
    SyncFields(f);
}

// The single list of the record's fields, run with a binder over a tree element, a text writer or
// a text index. A field added here reaches Write, WriteText, Read and ReadIndexed together, and
// its place decides where it stands in a new element.
void CCaptureDeviceStatus::SyncFields(CElementFields& f)
{
    TRACE_FRAME("CDS::SFF");
    // Exactly the 16 direct children below, from Name to Controls, counting each container as one.
    f.ReserveChildren(16);
    // The root's four attributes first, in the order the element keeps them:
    // attributes neither depend on each other nor on the children, and the
    // text puts them out in name order whenever they are set.
    f.Attribute(u"kzt:CanSleep", CanSleep);
    f.Attribute(u"kzt:DeviceID", DeviceID);
    // Watched only after its attribute has been handled: on a read the id is not known earlier.
    TRACE_WATCH(DeviceID);
    f.Attribute(u"kzt:PortWakeup", PortWakeup);
    f.Attribute(u"kzt:VPN", VPN);
    f.Element(u"kzt:Name", Name);
    f.List(u"kzt:InputPorts", u"kzt:InputPort", InputPorts, SyncPort);
    f.List(u"kzt:OutputPorts", u"kzt:OutputPort", OutputPorts, SyncPort);
    CElementFields modem(f, u"kzt:Modem");
    modem.Attribute(u"kzt:IMEI", IMEI);
    f.Element(u"kzt:RestartPeriod", RestartPeriod);

    // The container carries DefaultChannel itself, so it gets a binder of its own and ListHere
    // puts the channels into that element. Plain List is used where the container has nothing but
    // entries.
    CElementFields videoChannels(f, u"kzt:VideoChannels");
    videoChannels.Attribute(u"kzt:DefaultChannel", DefaultChannel);
    videoChannels.ListHere(u"kzt:VideoChannel", VideoChannels, SyncVideoChannel);
    f.List(u"kzt:AudioChannels", u"kzt:AudioChannel", AudioChannels, SyncAudioChannel);
    // Audio-out channels use the audio channel's element name and form.
    f.List(u"kzt:AudioOutChannels", u"kzt:AudioChannel", AudioOutChannels, SyncAudioChannel);
    f.List(u"kzt:SerialPorts", u"kzt:SerialPort", SerialPorts, SyncSerialPort);

    // HasRecordableStorage belongs to this record but is kept on the recorder's element, beside
    // the recordings that MediaRecorderStatus handles through the same binder.
    CElementFields recorder(f, MEDIA_RECORDER_STATUS_ELEMENT);
    recorder.Attribute(u"kzt:HasRecordableStorage", HasRecordableStorage);
    MediaRecorderStatus.SyncRecordings(recorder);

    f.List(u"kzt:PtzEngines", u"kzt:PtzEngine", PtzEngines, SyncPtzEngine);
    // The binder is a temporary that lasts for this one statement, which is enough for a child
    // with a single value.
    CElementFields(f, u"kzt:Streaming").Element(u"kzt:MaxPacketSize", MaxPacketSize);
    CElementFields(f, u"kzt:GPS").Element(u"kzt:Active", GPSActive);

    CElementFields phoneText(f, u"kzt:PhoneTextMessages");
    phoneText.Attribute(u"kzt:Active", PhoneTextActive);
    phoneText.Attribute(u"kzt:Enable", PhoneTextEnable);
    phoneText.Attribute(u"kzt:Text", PhoneText);
    phoneText.ListHere(u"kzt:PhoneEntry", PhoneEntries, SyncPhoneEntry);

    CElementFields connection(f, u"kzt:Connection");
    connection.Attribute(u"kzt:Technology", Technology);
    // Provider is nested in Connection, so its binder is built on that one and not on the root.
    CElementFields(connection, u"kzt:Provider").Attribute(u"kzt:Name", ProviderName);

    // Goes to List directly, so an empty list is not skipped here as it is for the channels'
    // controls.
    f.List(CONTROLS, CONTROL, Controls, SyncControl);
}

// Joins three sources into one entry: names, channels and port values from this status, input port
// defaults from the configuration, and battery data from the extension.
void CCaptureDeviceStatus::AppendToDevicesSummary(const CCaptureDeviceConfiguration& configuration,
                                                  const CCaptureDeviceStatusExtension& extension,
                                                  SDevicesSummaryMessage& summary) const
{
    TRACE_FRAME("CDS::ATDS");
    TRACE_WATCH(DeviceID);
    SDevicesSummaryEntry entry;
    entry.DeviceID = DeviceID;
    entry.Name = Name;
    for (size_t i = 0; i < VideoChannels.size(); ++i)
    {
        const SVideoChannelStatus& channel = VideoChannels[i];
        // Disabled channels are left out, but the index stays that of the full list: with channels
        // 0 and 2 enabled and 1 disabled, the entries carry 0 and 2.
        if (channel.Enable)
            entry.VideoChannels.push_back({static_cast<int32_t>(i), channel.Name, channel.Streaming, channel.SignalState});
    }
    for (size_t i = 0; i < AudioChannels.size(); ++i)
    {
        const SAudioChannelStatus& channel = AudioChannels[i];
        // The same filter and numbering as for video, with a constant 0 where a video entry passes
        // its signal state.
        if (channel.Enable)
            entry.AudioChannels.push_back({static_cast<int32_t>(i), channel.Name, channel.Streaming, 0});
    }
    // Input ports as far as the configuration describes them: the first port
    // it has no default for ends the list.
    for (size_t i = 0; i < InputPorts.size(); ++i)
    {
        // With four ports and defaults known for ports 0, 1 and 3, only ports 0 and 1 are listed.
        int32_t iDefaultValue = 0;
        if (!configuration.GetInputPortDefaultValue(static_cast<int32_t>(i), iDefaultValue))
            break;
        entry.InputPorts.push_back({static_cast<int32_t>(i), InputPorts[i].Value, iDefaultValue, InputPorts[i].Name});
    }
    // Output ports have no default to look up, so all of them are listed.
    for (size_t i = 0; i < OutputPorts.size(); ++i)
        entry.OutputPorts.push_back({static_cast<int32_t>(i), OutputPorts[i].Value, OutputPorts[i].Name});
    // Passed on unchanged, so the extension's negative "unknown" reaches the summary too.
    entry.PartialPower = extension.GetPartialPower();
    entry.ChargingState = extension.GetChargingState();
    // The device is added even when all its lists stayed empty.
    summary.Append(entry);
}
