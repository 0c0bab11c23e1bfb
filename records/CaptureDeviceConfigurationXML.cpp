// The "kzt:CaptureDeviceConfig" element: three section routines, each two-way.
// In a new element the children come out in the order of the calls below.

#include "records/CaptureDeviceConfiguration.h"

#include "foundation/TraceFrame.h"
#include "records/CompressionAlgorithms.h"

namespace
{
// Both names are used by SyncDescription for the port entries and by SyncDeviceSettings for
// attributes of the same containers. Sharing the constants keeps the two sections on one element;
// a name changed in just one of them would split a container in two.
constexpr char16_t INPUT_PORTS[] = u"kzt:InputPorts";
constexpr char16_t OUTPUT_PORTS[] = u"kzt:OutputPorts";

// Serves the single default size as well as the entries of the size list, so both have the same
// four attributes. Like the other routines here that are handed to XMLSyncRecordList, it must keep
// the parameter order of element, direction and record.
void SyncImageSize(CXMLElement element, bool bWrite, SImageSize& size)
{
    XMLSyncAttributeValue(element, u"kzt:Name", bWrite, size.Name);
    XMLSyncAttributeValue(element, u"kzt:Width", bWrite, size.Width);
    XMLSyncAttributeValue(element, u"kzt:Height", bWrite, size.Height);
    XMLSyncAttributeValue(element, u"kzt:MaxVideoFrameRate", bWrite, size.MaxVideoFrameRate);
}

void SyncPtzEngine(CXMLElement element, bool bWrite, SPtzEngineDescription& engine)
{
    XMLSyncAttributeValue(element, u"kzt:DeviceID", bWrite, engine.DeviceID);
    XMLSyncAttributeValue(element, u"kzt:VideoChannel", bWrite, engine.VideoChannel);
    XMLSyncAttributeValue(element, u"kzt:Protocol", bWrite, engine.Protocol);
    // The engine's own limit, which may be negative. The value is synced as it stands; the
    // fallback to the record's limit happens later, in GetPtzEngineMaxStoredLocations.
    XMLSyncAttributeValue(element, u"kzt:MaxNumberOfPtzStoredLocations", bWrite, engine.MaxNumberOfPtzStoredLocations);
}

void SyncInputPort(CXMLElement element, bool bWrite, SInputPortDescription& port)
{
    XMLSyncAttributeValue(element, u"kzt:DefaultValue", bWrite, port.DefaultValue);
    // These containers are children of the port element and list the channels tied to that port.
    // SyncDescription uses the same two names directly under the record for the channel counts, so
    // the parent element tells them apart.
    XMLSyncIndexList(u"kzt:Index", SyncChild(element, u"kzt:VideoChannels", bWrite), bWrite, port.VideoChannels);
    XMLSyncIndexList(u"kzt:Index", SyncChild(element, u"kzt:AudioChannels", bWrite), bWrite, port.AudioChannels);
}

void SyncOutputPort(CXMLElement element, bool bWrite, SOutputPortDescription& port)
{
    XMLSyncAttributeValue(element, u"kzt:DefaultValue", bWrite, port.DefaultValue);
    XMLSyncAttributeValue(element, u"kzt:PulseTimeMS", bWrite, port.PulseTimeMS);
}

void SyncControl(CXMLElement element, bool bWrite, SControlDescription& control)
{
    XMLSyncAttributeValue(element, u"kzt:Name", bWrite, control.Name);
    // The type has to be synced before the test below: on a read, that test must see the type that
    // came from the element and not the one the record held before. A control of another type
    // leaves Options untouched on a read and unwritten on a write.
    XMLSyncEnumAttribute(element, u"kzt:Type", CONTROL_TYPE_NAMES, bWrite, control.Type);
    XMLSyncAttributeValue(element, u"kzt:DefaultValue", bWrite, control.DefaultValue);
    // Options belong to option controls only, in both directions.
    if (control.Type == ctOptions)
        XMLSyncStringList(u"kzt:Option", SyncChild(element, u"kzt:Options", bWrite), bWrite, control.Options);
}

void SyncControlList(CXMLElement element, const char16_t* wszContainer, bool bWrite,
                     std::vector<SControlDescription>& controls)
{
    XMLSyncRecordList(u"kzt:Control", SyncChild(element, wszContainer, bWrite), bWrite, controls, SyncControl);
}

void SyncWebInterface(CXMLElement element, bool bWrite, SWebInterfaceDescription& webInterface)
{
    // The name is the text of the element itself, not an attribute as in the other named records
    // here, so the two directions need separate calls.
    if (bWrite)
        element.SetText(webInterface.Name);
    else
        element.GetText(webInterface.Name);
    XMLSyncEnumAttribute(element, u"kzt:DeviceAccessLevel", ACCESS_LEVEL_NAMES, bWrite,
                         webInterface.DeviceAccessLevel);
}

void SyncDiagnosticChannel(CXMLElement element, bool bWrite, SDiagnosticChannelDescription& channel)
{
    XMLSyncAttributeValue(element, u"kzt:Name", bWrite, channel.Name);
    XMLSyncEnumAttribute(element, u"kzt:Type", DIAGNOSTIC_CHANNEL_TYPE_NAMES, bWrite, channel.Type);
    // Type and encoding travel as names from their tables and not as numbers: an Encoding of 1 is
    // written as "Int16LE". A new code therefore needs a table row before it can be written by
    // name.
    XMLSyncEnumAttribute(element, u"kzt:Encoding", DIAGNOSTIC_ENCODING_NAMES, bWrite, channel.Encoding);
    XMLSyncAttributeValue(element, u"kzt:NumValuesPerSample", bWrite, channel.NumValuesPerSample);
    XMLSyncAttributeValue(element, u"kzt:SampleRate", bWrite, channel.SampleRate);
}
}

void CCaptureDeviceConfiguration::Write(CXMLElement parent)
{
    TRACE_FRAME("CDCFG::W");
    CXMLElement element = AddRecordElement(parent, CAPTURE_DEVICE_CONFIG_ELEMENT);
    // Without a valid element nothing is written, and since the method returns nothing the caller
    // is not told.
    if (!element.IsValid())
        return;
    // The description goes first because it creates the port containers and fills in their
    // entries. The device settings then add their attributes to those containers.
    SyncDescription(element, true);
    SyncCapabilities(element, true);
    SyncDeviceSettings(element, true);
}

bool CCaptureDeviceConfiguration::Read(CXMLElement element)
{
    TRACE_FRAME("CDCFG::R");
    // The only way to get false. Once the element is valid the result is true whatever it
    // contains, so true does not mean that all three sections were present; an element from
    // WriteChildElement, for one, has no device settings.
    if (!element.IsValid())
        return false;
    SyncDescription(element, false);
    SyncCapabilities(element, false);
    SyncDeviceSettings(element, false);
    return true;
}

// Leaving out the device settings also leaves out SMSCommandAuthCode, ConfigPassword and the base
// addresses of the ports. Password belongs to the description and is written here, so a copy meant
// to go without it needs RemovePasswords first.
void CCaptureDeviceConfiguration::WriteChildElement(CXMLElement parent)
{
    TRACE_FRAME("CDCFG::WCE");
    CXMLElement element = AddRecordElement(parent, CAPTURE_DEVICE_CONFIG_ELEMENT);
    if (!element.IsValid())
        return;
    SyncDescription(element, true);
    SyncCapabilities(element, true);
}

// Besides sizes, codecs and controls, this form lacks VideoRotation, RemotelyConfigurable,
// Timestamp and the audio output and serial port counts, since those are synced among the
// capabilities. A field that must survive in this form has to be in one of the two sections called
// below.
void CCaptureDeviceConfiguration::WriteSettingsChildElement(CXMLElement parent)
{
    TRACE_FRAME("CDCFG::WSCE");
    CXMLElement element = AddRecordElement(parent, CAPTURE_DEVICE_CONFIG_ELEMENT);
    if (!element.IsValid())
        return;
    SyncDescription(element, true);
    SyncDeviceSettings(element, true);
}

// One list of calls serves both directions, so a field cannot be written under one name and read
// under another. The order of the calls sets the order of the children in a new element; moving a
// call changes the written form.
void CCaptureDeviceConfiguration::SyncDescription(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDCFG::SD");
    TRACE_WATCH(bWrite);
    // Each section declares the namespace behind the "kzt:" prefix itself, because the sections
    // are public and can be called one at a time. Reading must not alter the element, so it skips
    // this step.
    if (bWrite)
        DeclareProductNamespace(element);
    XMLSyncAttributeValue(element, u"kzt:DeviceModel", bWrite, DeviceModel);
    XMLSyncAttributeValue(element, u"kzt:SoftwareVersion", bWrite, SoftwareVersion);
    XMLSyncAttributeValue(element, u"kzt:DeviceID", bWrite, DeviceID);
    // Comes after the sync so that on a read the trace gets the id taken from the element.
    TRACE_WATCH(DeviceID);
    XMLSyncAttributeValue(element, u"kzt:HardwareID", bWrite, HardwareID);
    XMLSyncAttributeValue(element, u"kzt:Password", bWrite, Password);

    CXMLElement videoChannels = SyncChild(element, u"kzt:VideoChannels", bWrite);
    XMLSyncAttributeValue(videoChannels, u"kzt:Quantity", bWrite, VideoChannelCount);
    XMLSyncAttributeValue(videoChannels, u"kzt:NumEncodersPerChannel", bWrite, EncodersPerVideoChannel);

    CXMLElement audioChannels = SyncChild(element, u"kzt:AudioChannels", bWrite);
    XMLSyncAttributeValue(audioChannels, u"kzt:Quantity", bWrite, AudioChannelCount);
    XMLSyncAttributeValue(audioChannels, u"kzt:SubChannels", bWrite, AudioSubChannels);

    CXMLElement ptzEngines = SyncChild(element, u"kzt:PtzEngines", bWrite);
    XMLSyncAttributeValue(ptzEngines, u"kzt:PortNumber", bWrite, PtzPortNumber);
    XMLSyncAttributeValue(ptzEngines, u"kzt:SerialComBaudRate", bWrite, PtzSerialComBaudRate);
    // This is the limit shared by engines without their own, on the container, while an engine's
    // limit has the same attribute name on its own element. With 64 here and -1 on an engine,
    // GetPtzEngineMaxStoredLocations gives 64 for that engine.
    XMLSyncAttributeValue(ptzEngines, u"kzt:MaxNumberOfPtzStoredLocations", bWrite, MaxNumberOfPtzStoredLocations);
    XMLSyncRecordList(u"kzt:PtzEngine", ptzEngines, bWrite, PtzEngines, SyncPtzEngine);

    // Only the port entries belong to the description. The attributes of these two containers,
    // such as the base addresses, are synced by SyncDeviceSettings.
    XMLSyncRecordList(u"kzt:InputPort", SyncChild(element, INPUT_PORTS, bWrite), bWrite, InputPorts, SyncInputPort);
    XMLSyncRecordList(u"kzt:OutputPort", SyncChild(element, OUTPUT_PORTS, bWrite), bWrite, OutputPorts,
                      SyncOutputPort);
    XMLSyncStringList(u"kzt:DiagnosticType", SyncChild(element, u"kzt:DiagnosticTypes", bWrite), bWrite,
                      DiagnosticTypes);
}

void CCaptureDeviceConfiguration::SyncCapabilities(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDCFG::SC");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    // The output channel counts are here, while the input counts are in the description, so
    // WriteSettingsChildElement does not save them.
    CXMLElement audioOutChannels = SyncChild(element, u"kzt:AudioOutChannels", bWrite);
    XMLSyncAttributeValue(audioOutChannels, u"kzt:Quantity", bWrite, AudioOutChannelCount);
    XMLSyncAttributeValue(audioOutChannels, u"kzt:SubChannels", bWrite, AudioOutSubChannels);

    // The default is stored as a full size and not as a position in the list that follows. A read
    // does not compare the two; ValidateDefaultImageSize does that when the caller asks for it.
    SyncImageSize(SyncChild(element, u"kzt:DefaultImageSize", bWrite), bWrite, DefaultImageSize);
    XMLSyncRecordList(u"kzt:ImageSize", SyncChild(element, u"kzt:ImageSizes", bWrite), bWrite, ImageSizes,
                      SyncImageSize);
    // Holds just the rates that are really listed. An empty list stays empty, and the three
    // fallback rates of GetAudioSampleRates do not get into the XML.
    XMLSyncIndexList(u"kzt:SampleRate", SyncChild(element, u"kzt:AudioSampleRates", bWrite), bWrite,
                     AudioSampleRates);
    // The video and audio lists use the same item name, so only the container tells them apart.
    XMLSyncCompressionAlgorithmList(u"kzt:CompressionAlgorithm",
                                    SyncChild(element, u"kzt:VideoCompressionAlgorithms", bWrite), bWrite,
                                    VideoCompressionAlgorithms);
    XMLSyncCompressionAlgorithmList(u"kzt:CompressionAlgorithm",
                                    SyncChild(element, u"kzt:AudioCompressionAlgorithms", bWrite), bWrite,
                                    AudioCompressionAlgorithms);
    // Both defaults take their names from one table that covers video and audio codecs. Neither is
    // compared with the lists above, so a default may name a codec that its list lacks.
    XMLSyncEnumChild(element, u"kzt:DefaultVideoCompressionAlgorithm", COMPRESSION_ALGORITHM_NAMES, bWrite, DefaultVideoCompressionAlgorithm);
    XMLSyncEnumChild(element, u"kzt:DefaultAudioCompressionAlgorithm", COMPRESSION_ALGORITHM_NAMES, bWrite, DefaultAudioCompressionAlgorithm);

    XMLSyncElementValue(element, u"kzt:MaxVideoBitrate", bWrite, MaxVideoBitrate);
    XMLSyncElementValue(element, u"kzt:MinAudioBitrate", bWrite, MinAudioBitrate);
    XMLSyncElementValue(element, u"kzt:MaxAudioBitrate", bWrite, MaxAudioBitrate);
    XMLSyncElementValue(element, u"kzt:DefaultVideoBitrate", bWrite, DefaultVideoBitrate);
    XMLSyncElementValue(element, u"kzt:DefaultAudioBitrate", bWrite, DefaultAudioBitrate);
    XMLSyncElementValue(element, u"kzt:MaxVideoFrameRate", bWrite, MaxVideoFrameRate);
    XMLSyncElementValue(element, u"kzt:DefaultVideoFrameRate", bWrite, DefaultVideoFrameRate);

    XMLSyncElementValue(element, u"kzt:DefaultInterlacedFrames", bWrite, DefaultInterlacedFrames);
    XMLSyncElementValue(element, u"kzt:HasVideoFrameText", bWrite, HasVideoFrameText);
    XMLSyncElementValue(element, u"kzt:HasVisualMotionDetection", bWrite, HasVisualMotionDetection);
    XMLSyncElementValue(element, u"kzt:HasFrameSyncDetection", bWrite, HasFrameSyncDetection);
    // An attribute of the record's element, as is VideoRotation further down, although the values
    // around it are child elements. Changing one kind into the other would change the format, and
    // elements written earlier would no longer be read in full.
    XMLSyncAttributeValue(element, u"kzt:RemotelyConfigurable", bWrite, RemotelyConfigurable);

    XMLSyncElementValue(element, u"kzt:DefaultAudioSampleRate", bWrite, DefaultAudioSampleRate);
    XMLSyncElementValue(element, u"kzt:DefaultNumberOfAudioChannels", bWrite, DefaultNumberOfAudioChannels);
    XMLSyncElementValue(element, u"kzt:DefaultAudioChannelSampleSize", bWrite, DefaultAudioChannelSampleSize);

    // An empty marker: written, never read from.
    SyncChild(element, u"kzt:Capabilities", bWrite);
    // Reading accepts more names than writing produces: "True" is read as vrYes and goes out again
    // as "Yes".
    XMLSyncEnumAttribute(element, u"kzt:VideoRotation", VIDEO_ROTATION_NAMES, bWrite, VideoRotation);
    // Part of the capabilities, so the copies for monitors include the stamp and the saved
    // settings do not.
    XMLSyncElementValue(element, u"kzt:Timestamp", bWrite, Timestamp);

    // The five lists share one entry format and differ only in the container name, which is
    // therefore all that keeps audio controls from being read as video controls.
    SyncControlList(element, u"kzt:AudioControls", bWrite, AudioControls);
    SyncControlList(element, u"kzt:AudioOutControls", bWrite, AudioOutControls);
    SyncControlList(element, u"kzt:VideoControls", bWrite, VideoControls);
    SyncControlList(element, u"kzt:VideoEncoderControls", bWrite, VideoEncoderControls);
    SyncControlList(element, u"kzt:DeviceControls", bWrite, DeviceControls);
    XMLSyncRecordList(u"kzt:WebInterface", SyncChild(element, u"kzt:WebInterfaces", bWrite), bWrite, WebInterfaces,
                      SyncWebInterface);
    XMLSyncRecordList(u"kzt:DiagnosticChannel", SyncChild(element, u"kzt:DiagnosticChannels", bWrite), bWrite,
                      DiagnosticChannels, SyncDiagnosticChannel);

    CXMLElement serialPorts = SyncChild(element, u"kzt:SerialPorts", bWrite);
    XMLSyncAttributeValue(serialPorts, u"kzt:Quantity", bWrite, SerialPortCount);
    XMLSyncAttributeValue(serialPorts, u"kzt:DefaultBaudRate", bWrite, DefaultBaudRate);
}

// Can run on an element that already has a description, as in Write, or on one without it. Its
// attributes go beside the port entries and leave the entries themselves alone.
void CCaptureDeviceConfiguration::SyncDeviceSettings(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDCFG::SDS");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    XMLSyncAttributeValue(element, u"kzt:SMSCommandAuthCode", bWrite, SMSCommandAuthCode);
    XMLSyncAttributeValue(element, u"kzt:ConfigPassword", bWrite, ConfigPassword);
    XMLSyncAttributeValue(element, u"kzt:ProductName", bWrite, ProductName);
    XMLSyncAttributeValue(element, u"kzt:CanDisableConsole", bWrite, CanDisableConsole);
    XMLSyncAttributeValue(element, u"kzt:CustomizationCode", bWrite, CustomizationCode);

    CXMLElement gps = SyncChild(element, u"kzt:GPS", bWrite);
    XMLSyncAttributeValue(gps, u"kzt:Enable", bWrite, GPSEnable);
    XMLSyncAttributeValue(gps, u"kzt:Reset", bWrite, GPSReset);
    // Enable appears twice with different meanings: on the GPS element it is GPSEnable, and on the
    // nested Standalone element it is GPSStandaloneEnable. The nested elements hang from the GPS
    // element, not from the record.
    XMLSyncAttributeValue(SyncChild(gps, u"kzt:Standalone", bWrite), u"kzt:Enable", bWrite, GPSStandaloneEnable);
    // The mode is stored by name, so a CellularMode of 2 is written as "Assisted".
    XMLSyncEnumAttribute(SyncChild(gps, u"kzt:Cellular", bWrite), u"kzt:Mode", CELLULAR_MODE_NAMES, bWrite,
                         CellularMode);

    XMLSyncAttributeValue(SyncChild(element, u"kzt:MotionEstimation", bWrite), u"kzt:Enable", bWrite,
                          MotionEstimationEnable);

    // The port containers of the description, when it was written too.
    CXMLElement inputPorts = SyncChild(element, INPUT_PORTS, bWrite);
    XMLSyncAttributeValue(inputPorts, u"kzt:BaseAddress", bWrite, InputPortsBaseAddress);
    XMLSyncAttributeValue(inputPorts, u"kzt:ProbeTime", bWrite, InputPortsProbeTime);
    CXMLElement outputPorts = SyncChild(element, OUTPUT_PORTS, bWrite);
    XMLSyncAttributeValue(outputPorts, u"kzt:BaseAddress", bWrite, OutputPortsBaseAddress);
    XMLSyncAttributeValue(outputPorts, u"kzt:ResetIndex", bWrite, ResetOutputIndex);
    XMLSyncAttributeValue(outputPorts, u"kzt:PowerIndex", bWrite, PowerOutputIndex);

    CXMLElement ptzProtocols = SyncChild(element, u"kzt:PtzProtocols", bWrite);
    // The index and the protocol names it refers to share one container. The index is synced as it
    // stands, with no comparison against the length of the list, so code that uses it to pick a
    // protocol has to check the range.
    XMLSyncAttributeValue(ptzProtocols, u"kzt:Index", bWrite, PtzProtocolIndex);
    XMLSyncStringList(u"kzt:Protocol", ptzProtocols, bWrite, PtzProtocols);
}
