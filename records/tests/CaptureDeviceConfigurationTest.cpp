/*
 * Checks how a capture device configuration record turns into XML and back, and how its lookup and
 * merge helpers behave. Most tests fill a record in memory, run one of its three writers through
 * WrittenText and compare the exact text, or feed XML text through ReadConfig and inspect the
 * fields. Because reading lays the XML over a record that already has values, many checks start
 * from a filled record and look at what survives. PopulatedConfig supplies the shared sample data,
 * so its values and the expected strings must change together.
 */
#include "records/CaptureDeviceConfiguration.h"
#include "records/CompressionAlgorithms.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <random>

using namespace records_test;

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// Default text shared by all three writers. The encoder count of 1 and the sub-channel count of 2
// are the defaults here that are not zero. Attributes are expected in alphabetical order, and
// since the comparison is on whole strings, order matters as much as value.
const std::string DESCRIPTION_CHILDREN =
    "<kzt:VideoChannels kzt:NumEncodersPerChannel=\"1\" kzt:Quantity=\"0\"/>"
    "<kzt:AudioChannels kzt:Quantity=\"0\" kzt:SubChannels=\"2\"/>"
    "<kzt:PtzEngines kzt:MaxNumberOfPtzStoredLocations=\"0\" kzt:PortNumber=\"0\" kzt:SerialComBaudRate=\"0\"/>";
// Default text of the part that Write and WriteChildElement emit and WriteSettingsChildElement
// leaves out. An empty list still produces its empty container element, so these containers appear
// even in a record with no entries.
const std::string CAPABILITY_CHILDREN =
    "<kzt:AudioOutChannels kzt:Quantity=\"0\" kzt:SubChannels=\"2\"/>"
    "<kzt:DefaultImageSize kzt:Height=\"0\" kzt:MaxVideoFrameRate=\"0\" kzt:Name=\"\" kzt:Width=\"0\"/>"
    "<kzt:ImageSizes/><kzt:AudioSampleRates/><kzt:VideoCompressionAlgorithms/><kzt:AudioCompressionAlgorithms/>"
    "<kzt:DefaultVideoCompressionAlgorithm>Undefined</kzt:DefaultVideoCompressionAlgorithm>"
    "<kzt:DefaultAudioCompressionAlgorithm>Undefined</kzt:DefaultAudioCompressionAlgorithm>"
    "<kzt:MaxVideoBitrate>0</kzt:MaxVideoBitrate><kzt:MinAudioBitrate>0</kzt:MinAudioBitrate>"
    "<kzt:MaxAudioBitrate>0</kzt:MaxAudioBitrate><kzt:DefaultVideoBitrate>0</kzt:DefaultVideoBitrate>"
    "<kzt:DefaultAudioBitrate>0</kzt:DefaultAudioBitrate><kzt:MaxVideoFrameRate>0</kzt:MaxVideoFrameRate>"
    "<kzt:DefaultVideoFrameRate>0</kzt:DefaultVideoFrameRate>"
    "<kzt:DefaultInterlacedFrames>False</kzt:DefaultInterlacedFrames>"
    "<kzt:HasVideoFrameText>False</kzt:HasVideoFrameText>"
    "<kzt:HasVisualMotionDetection>False</kzt:HasVisualMotionDetection>"
    "<kzt:HasFrameSyncDetection>False</kzt:HasFrameSyncDetection>"
    "<kzt:DefaultAudioSampleRate>0</kzt:DefaultAudioSampleRate>"
    "<kzt:DefaultNumberOfAudioChannels>0</kzt:DefaultNumberOfAudioChannels>"
    "<kzt:DefaultAudioChannelSampleSize>0</kzt:DefaultAudioChannelSampleSize>"
    "<kzt:Capabilities/><kzt:Timestamp>0</kzt:Timestamp>"
    "<kzt:AudioControls/><kzt:AudioOutControls/><kzt:VideoControls/><kzt:VideoEncoderControls/><kzt:DeviceControls/>"
    "<kzt:WebInterfaces/><kzt:DiagnosticChannels/><kzt:SerialPorts kzt:DefaultBaudRate=\"0\" kzt:Quantity=\"0\"/>";
// Default text of the part that Write and WriteSettingsChildElement emit and WriteChildElement
// leaves out.
const std::string SETTINGS_CHILDREN = "<kzt:GPS kzt:Enable=\"False\" kzt:Reset=\"False\"><kzt:Standalone kzt:Enable=\"False\"/>"
                                      "<kzt:Cellular kzt:Mode=\"None\"/></kzt:GPS>"
                                      "<kzt:MotionEstimation kzt:Enable=\"False\"/><kzt:PtzProtocols kzt:Index=\"0\"/>";

// The text of one list container of a written record.
std::string ContainerText(CCaptureDeviceConfiguration& config, const char16_t* wszContainer)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    config.Write(root);
    // The writer appends the record element under the message root, so the first child is the
    // record and the wanted container is looked up one level below it.
    CXMLElement container = root.GetFirstChild().GetChild(wszContainer);
    EXPECT_TRUE(container.IsValid());
    // The container is copied under a message root of its own, so that saving this second document
    // yields just that container inside a known wrapper.
    CXMLDocument copy;
    CXMLElement copyRoot = copy.CreateRoot(u"kzt:Message", NS);
    copyRoot.AddChildCopy(container);
    std::string sText;
    copy.SaveToUtf8Text(sText);
    // Cuts the wrapper off both ends. sizeof counts the terminating zero of each literal, hence
    // the corrections by one. With an opening of 10 characters, a closing of 5 and a text of 40,
    // this takes 40 - 11 + 1 - 5 = 25 characters from position 10.
    return sText.substr(sizeof(MESSAGE_OPEN) - 1, sText.size() - sizeof(MESSAGE_OPEN) + 1 - (sizeof(MESSAGE_CLOSE) - 1));
}

// Reads the XML over a copy of the given record and returns that copy. With no second argument the
// XML lands on defaults; with one, the result shows which old values survive. The caller's own
// record changes only if the result is assigned back to it.
CCaptureDeviceConfiguration ReadConfig(const std::string& sInner, CCaptureDeviceConfiguration config = {})
{
    CXMLDocument document;
    EXPECT_TRUE(config.Read(ParseRecord(document, sInner)));
    return config;
}

std::string WriteConfig(CCaptureDeviceConfiguration& config)
{
    return WrittenText([&](CXMLElement root) { config.Write(root); });
}

// Stores the options whatever the type is, so callers can also build a control whose type does not
// go with a list of options.
SControlDescription Control(const char16_t* wszName, int32_t iType, const char16_t* wszDefault,
                            std::vector<WideString> options = {})
{
    SControlDescription control;
    control.Name = wszName;
    control.Type = iType;
    control.DefaultValue = wszDefault;
    control.Options = std::move(options);
    return control;
}

// Sample record shared by several tests. They rely on its list lengths as well as its values: two
// image sizes, one input port, two output ports, one PTZ engine and two web interfaces. Adding an
// entry shifts the indexes that the range checks treat as invalid.
CCaptureDeviceConfiguration PopulatedConfig()
{
    CCaptureDeviceConfiguration c;
    c.DeviceModel = u"Phone X";
    c.SoftwareVersion = u"3.2";
    c.Password = u"device-secret";
    c.HardwareID = u"HW-1";
    c.SMSCommandAuthCode = u"1234";
    c.ConfigPassword = u"cfg";
    c.ProductName = u"Capture";
    c.DeviceID = 4711;
    c.VideoChannelCount = 2;
    c.AudioChannelCount = 1;
    c.AudioOutChannelCount = 1;
    // The two sub-channel counts differ from the default of 2 and from each other, so a lost or
    // swapped value shows up in the written text.
    c.AudioSubChannels = 1;
    c.AudioOutSubChannels = 3;
    c.SerialPortCount = 2;
    // The order is name, width, height, frame rate, while the written attributes are sorted by
    // name with the height first. The same size is also the second entry of ImageSizes.
    c.DefaultImageSize = {u"HD", 1280, 720, 25};
    c.ImageSizes = {{u"VGA", 640, 480, 30}, {u"HD", 1280, 720, 25}};
    c.VideoCompressionAlgorithms = {caH264, caHEVC};
    c.AudioCompressionAlgorithms = {caAAC, caPCMU};
    c.DefaultVideoCompressionAlgorithm = caH264;
    c.DefaultAudioCompressionAlgorithm = caAAC;
    c.MaxVideoBitrate = 4000000;
    c.MinAudioBitrate = 8000;
    c.MaxAudioBitrate = 128000;
    c.DefaultVideoBitrate = 1000000;
    c.DefaultAudioBitrate = 32000;
    c.MaxVideoFrameRate = 30;
    c.DefaultVideoFrameRate = 15;
    c.DefaultAudioSampleRate = 16000;
    c.DefaultNumberOfAudioChannels = 1;
    c.DefaultAudioChannelSampleSize = 16;
    c.InputPortsBaseAddress = 100;
    c.OutputPortsBaseAddress = 200;
    c.EncodersPerVideoChannel = 2;
    c.ResetOutputIndex = 1;
    c.PowerOutputIndex = 0;
    c.CustomizationCode = 7;
    c.DefaultBaudRate = 9600;
    c.DefaultInterlacedFrames = c.HasVideoFrameText = c.HasVisualMotionDetection = c.HasFrameSyncDetection = true;
    c.GPSEnable = c.GPSReset = c.CanDisableConsole = c.MotionEstimationEnable = c.GPSStandaloneEnable = true;
    c.RemotelyConfigurable = true;
    c.VideoRotation = vrViewerOnly;
    c.CellularMode = 2;
    c.AudioSampleRates = {8000, 16000};
    // Each entry is the default value followed by the pulse time in milliseconds, so the first
    // port rests at 0 and pulses for 500.
    c.OutputPorts = {{0, 500}, {1, 0}};
    SInputPortDescription input;
    input.DefaultValue = 1;
    input.VideoChannels = {0, 1};
    input.AudioChannels = {0};
    c.InputPorts = {input};
    c.InputPortsProbeTime = 50;
    c.PtzProtocols = {u"VISCA", u"Pelco-D"};
    c.PtzPortNumber = 1;
    c.PtzSerialComBaudRate = 2400;
    c.MaxNumberOfPtzStoredLocations = 10;
    c.PtzProtocolIndex = 1;
    // The order is device ID, video channel, protocol, stored locations. The -1 means the engine
    // has no limit of its own, and GetPtzEngineMaxStoredLocations then falls back to the
    // record-wide 10.
    c.PtzEngines = {{3, 0, 1, -1}};
    c.DiagnosticTypes = {u"ECG"};
    c.AudioControls = {Control(u"Gain", ctNumeric, u"5")};
    c.VideoControls = {Control(u"Mode", ctOptions, u"Day", {u"Day", u"Night"})};
    c.DeviceControls = {Control(u"Light", ctBoolean, u"False")};
    c.WebInterfaces = {{u"Settings", dalAdministrative}, {u"Status", dalLocationAware}};
    // After the name come type, encoding, values per sample and sample rate. Type 1 is written as
    // Angle and encoding 4 as Float32LE.
    c.DiagnosticChannels = {{u"Tilt", 1, 4, 3, 100}};
    c.Timestamp = 1700000000;
    return c;
}
}

// Pins the complete text of an empty record for each writer, so a new field, a changed default or
// a different order breaks this test first.
TEST(CaptureDeviceConfiguration, DefaultRecordInTheThreeWriters)
{
    CCaptureDeviceConfiguration config;
    EXPECT_EQ(WriteConfig(config),
              "<kzt:CaptureDeviceConfig kzt:CanDisableConsole=\"False\" kzt:ConfigPassword=\"\" kzt:CustomizationCode=\"0\" "
              "kzt:DeviceID=\"0\" kzt:DeviceModel=\"\" kzt:HardwareID=\"\" kzt:Password=\"\" kzt:ProductName=\"\" "
              "kzt:RemotelyConfigurable=\"False\" kzt:SMSCommandAuthCode=\"\" kzt:SoftwareVersion=\"\" "
              "kzt:VideoRotation=\"No\">" +
                  DESCRIPTION_CHILDREN +
                  "<kzt:InputPorts kzt:BaseAddress=\"0\" kzt:ProbeTime=\"0\"/>"
                  "<kzt:OutputPorts kzt:BaseAddress=\"0\" kzt:PowerIndex=\"-1\" kzt:ResetIndex=\"-1\"/>"
                  "<kzt:DiagnosticTypes/>" +
                  CAPABILITY_CHILDREN + SETTINGS_CHILDREN + "</kzt:CaptureDeviceConfig>");
    // This form has no settings children, drops attributes such as ConfigPassword and
    // SMSCommandAuthCode, and writes the two port containers without their base address, probe
    // time or index attributes.
    EXPECT_EQ(WrittenText([&](CXMLElement root) { config.WriteChildElement(root); }),
              "<kzt:CaptureDeviceConfig kzt:DeviceID=\"0\" kzt:DeviceModel=\"\" kzt:HardwareID=\"\" kzt:Password=\"\" "
              "kzt:RemotelyConfigurable=\"False\" kzt:SoftwareVersion=\"\" kzt:VideoRotation=\"No\">" +
                  DESCRIPTION_CHILDREN + "<kzt:InputPorts/><kzt:OutputPorts/><kzt:DiagnosticTypes/>" +
                  CAPABILITY_CHILDREN + "</kzt:CaptureDeviceConfig>");
    // This form keeps the port attributes and the settings children, but drops
    // RemotelyConfigurable, VideoRotation and the whole capability part.
    EXPECT_EQ(WrittenText([&](CXMLElement root) { config.WriteSettingsChildElement(root); }),
              "<kzt:CaptureDeviceConfig kzt:CanDisableConsole=\"False\" kzt:ConfigPassword=\"\" kzt:CustomizationCode=\"0\" "
              "kzt:DeviceID=\"0\" kzt:DeviceModel=\"\" kzt:HardwareID=\"\" kzt:Password=\"\" kzt:ProductName=\"\" "
              "kzt:SMSCommandAuthCode=\"\" kzt:SoftwareVersion=\"\">" +
                  DESCRIPTION_CHILDREN +
                  "<kzt:InputPorts kzt:BaseAddress=\"0\" kzt:ProbeTime=\"0\"/>"
                  "<kzt:OutputPorts kzt:BaseAddress=\"0\" kzt:PowerIndex=\"-1\" kzt:ResetIndex=\"-1\"/>"
                  "<kzt:DiagnosticTypes/>" +
                  SETTINGS_CHILDREN + "</kzt:CaptureDeviceConfig>");
    // Each writer appends a new element.
    std::string sTwice = WrittenText([&](CXMLElement root) {
        config.Write(root);
        config.Write(root);
    });
    EXPECT_EQ(sTwice, WriteConfig(config) + WriteConfig(config));
    EXPECT_EQ(config.GetKind(), 3);
}

// Checks containers one at a time, so a mismatch points at a single section instead of one very
// long string.
TEST(CaptureDeviceConfiguration, ListContainersOfAPopulatedRecord)
{
    CCaptureDeviceConfiguration config = PopulatedConfig();
    struct SCase
    {
        const char16_t* m_wszContainer;
        const char* m_szText;
    };
    // Together the rows pin the order of list entries, the names that numeric values are written
    // as, and the nesting. An Options control carries an Options child, while the Numeric and
    // Boolean ones, which have no options, are written without it.
    const SCase cases[] = {
        {u"kzt:VideoChannels", "<kzt:VideoChannels kzt:NumEncodersPerChannel=\"2\" kzt:Quantity=\"2\"/>"},
        {u"kzt:AudioChannels", "<kzt:AudioChannels kzt:Quantity=\"1\" kzt:SubChannels=\"1\"/>"},
        {u"kzt:PtzEngines", "<kzt:PtzEngines kzt:MaxNumberOfPtzStoredLocations=\"10\" kzt:PortNumber=\"1\" "
                            "kzt:SerialComBaudRate=\"2400\"><kzt:PtzEngine kzt:DeviceID=\"3\" "
                            "kzt:MaxNumberOfPtzStoredLocations=\"-1\" kzt:Protocol=\"1\" kzt:VideoChannel=\"0\"/>"
                            "</kzt:PtzEngines>"},
        {u"kzt:InputPorts", "<kzt:InputPorts kzt:BaseAddress=\"100\" kzt:ProbeTime=\"50\"><kzt:InputPort "
                            "kzt:DefaultValue=\"1\"><kzt:VideoChannels><kzt:Index>0</kzt:Index><kzt:Index>1</kzt:Index>"
                            "</kzt:VideoChannels><kzt:AudioChannels><kzt:Index>0</kzt:Index></kzt:AudioChannels>"
                            "</kzt:InputPort></kzt:InputPorts>"},
        {u"kzt:OutputPorts", "<kzt:OutputPorts kzt:BaseAddress=\"200\" kzt:PowerIndex=\"0\" kzt:ResetIndex=\"1\">"
                             "<kzt:OutputPort kzt:DefaultValue=\"0\" kzt:PulseTimeMS=\"500\"/>"
                             "<kzt:OutputPort kzt:DefaultValue=\"1\" kzt:PulseTimeMS=\"0\"/></kzt:OutputPorts>"},
        {u"kzt:DiagnosticTypes", "<kzt:DiagnosticTypes><kzt:DiagnosticType>ECG</kzt:DiagnosticType></kzt:DiagnosticTypes>"},
        {u"kzt:AudioOutChannels", "<kzt:AudioOutChannels kzt:Quantity=\"1\" kzt:SubChannels=\"3\"/>"},
        {u"kzt:DefaultImageSize", "<kzt:DefaultImageSize kzt:Height=\"720\" kzt:MaxVideoFrameRate=\"25\" "
                                  "kzt:Name=\"HD\" kzt:Width=\"1280\"/>"},
        {u"kzt:ImageSizes", "<kzt:ImageSizes><kzt:ImageSize kzt:Height=\"480\" kzt:MaxVideoFrameRate=\"30\" "
                            "kzt:Name=\"VGA\" kzt:Width=\"640\"/><kzt:ImageSize kzt:Height=\"720\" "
                            "kzt:MaxVideoFrameRate=\"25\" kzt:Name=\"HD\" kzt:Width=\"1280\"/></kzt:ImageSizes>"},
        {u"kzt:AudioSampleRates", "<kzt:AudioSampleRates><kzt:SampleRate>8000</kzt:SampleRate>"
                                  "<kzt:SampleRate>16000</kzt:SampleRate></kzt:AudioSampleRates>"},
        {u"kzt:VideoCompressionAlgorithms", "<kzt:VideoCompressionAlgorithms><kzt:CompressionAlgorithm>H264"
                                            "</kzt:CompressionAlgorithm><kzt:CompressionAlgorithm>HEVC"
                                            "</kzt:CompressionAlgorithm></kzt:VideoCompressionAlgorithms>"},
        {u"kzt:AudioCompressionAlgorithms", "<kzt:AudioCompressionAlgorithms><kzt:CompressionAlgorithm>AAC"
                                            "</kzt:CompressionAlgorithm><kzt:CompressionAlgorithm>PCMU"
                                            "</kzt:CompressionAlgorithm></kzt:AudioCompressionAlgorithms>"},
        {u"kzt:DefaultAudioCompressionAlgorithm",
         "<kzt:DefaultAudioCompressionAlgorithm>AAC</kzt:DefaultAudioCompressionAlgorithm>"},
        {u"kzt:AudioControls", "<kzt:AudioControls><kzt:Control kzt:DefaultValue=\"5\" kzt:Name=\"Gain\" "
                               "kzt:Type=\"Numeric\"/></kzt:AudioControls>"},
        {u"kzt:VideoControls", "<kzt:VideoControls><kzt:Control kzt:DefaultValue=\"Day\" kzt:Name=\"Mode\" "
                               "kzt:Type=\"Options\"><kzt:Options><kzt:Option>Day</kzt:Option><kzt:Option>Night"
                               "</kzt:Option></kzt:Options></kzt:Control></kzt:VideoControls>"},
        {u"kzt:DeviceControls", "<kzt:DeviceControls><kzt:Control kzt:DefaultValue=\"False\" kzt:Name=\"Light\" "
                                "kzt:Type=\"Boolean\"/></kzt:DeviceControls>"},
        {u"kzt:WebInterfaces", "<kzt:WebInterfaces><kzt:WebInterface kzt:DeviceAccessLevel=\"Administrative\">Settings"
                               "</kzt:WebInterface><kzt:WebInterface kzt:DeviceAccessLevel=\"Location Aware\">Status"
                               "</kzt:WebInterface></kzt:WebInterfaces>"},
        {u"kzt:DiagnosticChannels", "<kzt:DiagnosticChannels><kzt:DiagnosticChannel kzt:Encoding=\"Float32LE\" "
                                    "kzt:Name=\"Tilt\" kzt:NumValuesPerSample=\"3\" kzt:SampleRate=\"100\" "
                                    "kzt:Type=\"Angle\"/></kzt:DiagnosticChannels>"},
        {u"kzt:SerialPorts", "<kzt:SerialPorts kzt:DefaultBaudRate=\"9600\" kzt:Quantity=\"2\"/>"},
        {u"kzt:GPS", "<kzt:GPS kzt:Enable=\"True\" kzt:Reset=\"True\"><kzt:Standalone kzt:Enable=\"True\"/>"
                     "<kzt:Cellular kzt:Mode=\"Assisted\"/></kzt:GPS>"},
        {u"kzt:MotionEstimation", "<kzt:MotionEstimation kzt:Enable=\"True\"/>"},
        {u"kzt:PtzProtocols", "<kzt:PtzProtocols kzt:Index=\"1\"><kzt:Protocol>VISCA</kzt:Protocol>"
                              "<kzt:Protocol>Pelco-D</kzt:Protocol></kzt:PtzProtocols>"},
        {u"kzt:Timestamp", "<kzt:Timestamp>1700000000</kzt:Timestamp>"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ContainerText(config, c.m_wszContainer), c.m_szText) << Utf8(c.m_wszContainer);

    std::string sText = WriteConfig(config);
    // Calling rfind with position 0 can match only at the very start, so a result of 0 means the
    // text begins with this opening tag. The children are left to the table above.
    EXPECT_EQ(sText.rfind("<kzt:CaptureDeviceConfig kzt:CanDisableConsole=\"True\" kzt:ConfigPassword=\"cfg\" "
                          "kzt:CustomizationCode=\"7\" kzt:DeviceID=\"4711\" kzt:DeviceModel=\"Phone X\" "
                          "kzt:HardwareID=\"HW-1\" kzt:Password=\"device-secret\" kzt:ProductName=\"Capture\" "
                          "kzt:RemotelyConfigurable=\"True\" kzt:SMSCommandAuthCode=\"1234\" kzt:SoftwareVersion=\"3.2\" "
                          "kzt:VideoRotation=\"Viewer Only\">",
                          0),
              0u);
}

// Compares written texts rather than fields, which covers whatever the writer emits without
// needing an equality operator on the record.
TEST(CaptureDeviceConfiguration, WrittenAndReadBackWhole)
{
    CCaptureDeviceConfiguration config = PopulatedConfig();
    std::string sText = WriteConfig(config);
    CCaptureDeviceConfiguration read = ReadConfig(sText);
    EXPECT_EQ(WriteConfig(read), sText);
    // An assigned copy must write the same text as its source, so a member missed by assignment
    // would show up here if the writer emits it.
    CCaptureDeviceConfiguration copy;
    copy = read;
    EXPECT_EQ(WriteConfig(copy), sText);
    // Spot checks on nested lists and an enumerated value, which would catch a reader and writer
    // that agree with each other but put the data in the wrong place.
    EXPECT_EQ(read.InputPorts[0].VideoChannels, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(read.VideoControls[0].Options, (std::vector<WideString>{u"Day", u"Night"}));
    EXPECT_EQ(read.WebInterfaces[1].DeviceAccessLevel, dalLocationAware);
}

// Shows what happens when a partial record is read over a full one: missing single values keep
// what the reader had, but a list whose container is missing is emptied.
TEST(CaptureDeviceConfiguration, SectionsLeftOutByTheWriters)
{
    CCaptureDeviceConfiguration source = PopulatedConfig();
    std::string sForMonitors = WrittenText([&](CXMLElement root) { source.WriteChildElement(root); });
    EXPECT_EQ(sForMonitors.find("SMSCommandAuthCode"), std::string::npos);
    EXPECT_EQ(sForMonitors.find("kzt:GPS"), std::string::npos);

    // The reader starts with values that differ from the source, so an untouched field can be told
    // apart from one that was read.
    CCaptureDeviceConfiguration reader;
    reader.SMSCommandAuthCode = u"reader's";
    reader.GPSEnable = false;
    reader.CellularMode = 1;
    reader.InputPortsBaseAddress = 9;
    reader.PtzProtocols = {u"old"};
    reader = ReadConfig(sForMonitors, reader);
    EXPECT_EQ(reader.SMSCommandAuthCode, u"reader's");
    EXPECT_FALSE(reader.GPSEnable);
    EXPECT_EQ(reader.CellularMode, 1);
    // InputPorts is present in this form but has no base address attribute, so the old 9 stays
    // although the port entries themselves are replaced.
    EXPECT_EQ(reader.InputPortsBaseAddress, 9);
    // The protocol list belongs to the settings part, which this writer omits, so the old entry is
    // cleared rather than kept.
    EXPECT_TRUE(reader.PtzProtocols.empty());
    EXPECT_EQ(reader.ImageSizes.size(), 2u);
    EXPECT_EQ(reader.InputPorts.size(), 1u);

    std::string sSettings = WrittenText([&](CXMLElement root) { source.WriteSettingsChildElement(root); });
    CCaptureDeviceConfiguration capable = PopulatedConfig();
    // These two values differ from the source's 4000000 and viewer-only rotation. Finding them
    // unchanged afterwards proves that the settings form carries neither.
    capable.MaxVideoBitrate = 5;
    capable.VideoRotation = vrYes;
    capable = ReadConfig(sSettings, capable);
    // The settings form has no capability containers, so these lists end up empty, while the
    // single values checked further down survive.
    EXPECT_TRUE(capable.ImageSizes.empty());
    EXPECT_TRUE(capable.AudioSampleRates.empty());
    EXPECT_TRUE(capable.VideoCompressionAlgorithms.empty());
    EXPECT_TRUE(capable.AudioCompressionAlgorithms.empty());
    EXPECT_TRUE(capable.VideoControls.empty());
    EXPECT_TRUE(capable.WebInterfaces.empty());
    EXPECT_TRUE(capable.DiagnosticChannels.empty());
    EXPECT_EQ(capable.MaxVideoBitrate, 5);
    EXPECT_EQ(capable.VideoRotation, vrYes);
    EXPECT_EQ(capable.DefaultImageSize.Name, u"HD");
    EXPECT_EQ(capable.PtzProtocols.size(), 2u);
}

TEST(CaptureDeviceConfiguration, EnumeratedValues)
{
    CCaptureDeviceConfiguration config;
    // 42 has no name. As a single value its element is left out, and as a list entry it is
    // skipped. The list {7, 42, 0} is therefore written as H264 and Undefined, and reads back as
    // {7, 0}.
    config.DefaultVideoCompressionAlgorithm = 42;
    config.VideoCompressionAlgorithms = {7, 42, 0};
    std::string sText = WriteConfig(config);
    EXPECT_EQ(sText.find("kzt:DefaultVideoCompressionAlgorithm"), std::string::npos);
    EXPECT_NE(sText.find("<kzt:VideoCompressionAlgorithms><kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm>"
                         "<kzt:CompressionAlgorithm>Undefined</kzt:CompressionAlgorithm></kzt:VideoCompressionAlgorithms>"),
              std::string::npos);
    // Since the default algorithm element was left out, the reader's own caVP8 must survive the
    // read.
    CCaptureDeviceConfiguration keeps;
    keeps.DefaultVideoCompressionAlgorithm = caVP8;
    keeps = ReadConfig(sText, keeps);
    EXPECT_EQ(keeps.DefaultVideoCompressionAlgorithm, caVP8);
    EXPECT_EQ(keeps.VideoCompressionAlgorithms, (std::vector<int32_t>{7, 0}));

    struct SRotation
    {
        const char* m_szText;
        int32_t m_iStart;
        int32_t m_iRead;
        const char* m_szWritten;
    };
    // Each row gives the text read, the starting value, the value after reading and the text
    // written back. True and False are accepted on input but written as Yes and No. Lower-case
    // "yes" matches nothing, so the starting 2 remains.
    const SRotation rotations[] = {{"True", 0, 1, "Yes"},        {"False", 2, 0, "No"}, {"Viewer Only", 0, 2, "Viewer Only"},
                                   {"yes", 2, 2, "Viewer Only"}, {"No", 1, 0, "No"}};
    for (const SRotation& r : rotations)
    {
        CCaptureDeviceConfiguration rotation;
        rotation.VideoRotation = r.m_iStart;
        rotation = ReadConfig(std::string("<kzt:CaptureDeviceConfig kzt:VideoRotation=\"") + r.m_szText + "\"/>", rotation);
        EXPECT_EQ(rotation.VideoRotation, r.m_iRead) << r.m_szText;
        EXPECT_NE(WriteConfig(rotation).find(std::string("kzt:VideoRotation=\"") + r.m_szWritten + "\""),
                  std::string::npos);
    }
    // Neither number has a name. The rotation attribute disappears altogether, while the Cellular
    // element is still written, just without its Mode.
    CCaptureDeviceConfiguration noRow;
    noRow.VideoRotation = 5;
    noRow.CellularMode = 9;
    std::string sNoRow = WriteConfig(noRow);
    EXPECT_EQ(sNoRow.find("kzt:VideoRotation"), std::string::npos);
    EXPECT_NE(sNoRow.find("<kzt:Cellular/>"), std::string::npos);
}

// Covers list entries with missing, unknown or misplaced content. The entries are built anew, so
// gaps get the defaults for that kind of entry and not values from an earlier record.
TEST(CaptureDeviceConfiguration, EntryReadDefaults)
{
    CCaptureDeviceConfiguration config = ReadConfig(
        "<kzt:CaptureDeviceConfig>"
        "<kzt:WebInterfaces><kzt:WebInterface>a</kzt:WebInterface>"
        "<kzt:WebInterface kzt:DeviceAccessLevel=\"Admin\">b</kzt:WebInterface>"
        "<kzt:WebInterface kzt:DeviceAccessLevel=\"Location Aware\">c</kzt:WebInterface>"
        "<kzt:WebInterface kzt:DeviceAccessLevel=\"location aware\">d</kzt:WebInterface></kzt:WebInterfaces>"
        "<kzt:PtzEngines><kzt:PtzEngine kzt:VideoChannel=\"2\"/></kzt:PtzEngines>"
        "<kzt:VideoControls><kzt:Control kzt:Type=\"Numeric\"><kzt:Options><kzt:Option>x</kzt:Option></kzt:Options>"
        "</kzt:Control><kzt:Control kzt:Type=\"Options\"><kzt:Options><kzt:Option>x</kzt:Option></kzt:Options>"
        "</kzt:Control><kzt:Control kzt:Type=\"Slider\"/></kzt:VideoControls>"
        "<kzt:InputPorts><kzt:InputPort><kzt:VideoChannels><kzt:Index>abc</kzt:Index><kzt:Index>3</kzt:Index>"
        "</kzt:VideoChannels></kzt:InputPort></kzt:InputPorts>"
        "<kzt:OutputPorts><kzt:OutputPort/></kzt:OutputPorts>"
        "<kzt:DiagnosticChannels><kzt:DiagnosticChannel kzt:Type=\"Tilt\" kzt:Encoding=\"Int24BE\"/></kzt:DiagnosticChannels>"
        "<kzt:ImageSizes><kzt:Size kzt:Width=\"1\"/><kzt:ImageSize kzt:Width=\"2\"/></kzt:ImageSizes>"
        "<kzt:DefaultInterlacedFrames>yes</kzt:DefaultInterlacedFrames><kzt:HasVideoFrameText>1</kzt:HasVideoFrameText>"
        "</kzt:CaptureDeviceConfig>");
    // An ASSERT is used for the sizes because the lines after it index into the list, which would
    // be undefined behaviour if entries were missing.
    ASSERT_EQ(config.WebInterfaces.size(), 4u);
    // A missing level, an unknown one and one in the wrong case all become dalActive. Only the
    // exact spelling "Location Aware" is recognised.
    EXPECT_EQ(config.WebInterfaces[0].DeviceAccessLevel, dalActive);
    EXPECT_EQ(config.WebInterfaces[1].DeviceAccessLevel, dalActive);
    EXPECT_EQ(config.WebInterfaces[2].DeviceAccessLevel, dalLocationAware);
    EXPECT_EQ(config.WebInterfaces[3].DeviceAccessLevel, dalActive);
    EXPECT_EQ(config.WebInterfaces[2].Name, u"c");
    ASSERT_EQ(config.PtzEngines.size(), 1u);
    EXPECT_EQ(config.PtzEngines[0].VideoChannel, 2);
    // Attributes missing from an engine become -1, not 0, because 0 is a valid channel or protocol
    // index.
    EXPECT_EQ(config.PtzEngines[0].DeviceID, -1);
    EXPECT_EQ(config.PtzEngines[0].Protocol, -1);
    EXPECT_EQ(config.PtzEngines[0].MaxNumberOfPtzStoredLocations, -1);
    ASSERT_EQ(config.VideoControls.size(), 3u);
    // Options are read only when the type calls for them. The Numeric control drops its list,
    // while the Options control with the same child keeps it.
    EXPECT_TRUE(config.VideoControls[0].Options.empty());
    EXPECT_EQ(config.VideoControls[1].Options, (std::vector<WideString>{u"x"}));
    EXPECT_EQ(config.VideoControls[2].Type, ctUndefined);
    ASSERT_EQ(config.InputPorts.size(), 1u);
    // A missing default value is -1 for an input port but 0 for an output port, as checked below.
    EXPECT_EQ(config.InputPorts[0].DefaultValue, -1);
    // The text "abc" is read as 0 and still takes its place in the list, so {abc, 3} becomes {0,
    // 3} rather than {3}.
    EXPECT_EQ(config.InputPorts[0].VideoChannels, (std::vector<int32_t>{0, 3}));
    EXPECT_TRUE(config.InputPorts[0].AudioChannels.empty());
    ASSERT_EQ(config.OutputPorts.size(), 1u);
    EXPECT_EQ(config.OutputPorts[0].DefaultValue, 0);
    EXPECT_EQ(config.OutputPorts[0].PulseTimeMS, 0);
    ASSERT_EQ(config.DiagnosticChannels.size(), 1u);
    // "Tilt" is not a known type name and becomes 0, whereas the known encoding Int24BE becomes 3.
    // The entry is kept in either case.
    EXPECT_EQ(config.DiagnosticChannels[0].Type, 0);
    EXPECT_EQ(config.DiagnosticChannels[0].Encoding, 3);
    // The child named kzt:Size is not an image size element and is skipped, so the entry with
    // width 2 is the first and only one.
    ASSERT_EQ(config.ImageSizes.size(), 1u);
    EXPECT_EQ(config.ImageSizes[0].Width, 2);
    // Boolean elements accept "yes" as true but do not take "1" as true. The rotation attribute is
    // stricter and does not match lower-case "yes".
    EXPECT_TRUE(config.DefaultInterlacedFrames);
    EXPECT_FALSE(config.HasVideoFrameText);
}

TEST(CaptureDeviceConfiguration, OverlayAndMissingContainers)
{
    CCaptureDeviceConfiguration config = PopulatedConfig();
    // One attribute and no children: the ID is replaced, the lists are emptied because their
    // containers are missing, and the other single values checked here stay as they were.
    config = ReadConfig("<kzt:CaptureDeviceConfig kzt:DeviceID=\"9\"/>", config);
    EXPECT_EQ(config.DeviceID, 9);
    EXPECT_TRUE(config.ImageSizes.empty());
    EXPECT_TRUE(config.InputPorts.empty());
    EXPECT_TRUE(config.PtzProtocols.empty());
    EXPECT_EQ(config.DefaultImageSize.Name, u"HD");
    EXPECT_EQ(config.DeviceModel, u"Phone X");
    EXPECT_EQ(config.MaxVideoBitrate, 4000000);
    EXPECT_EQ(config.CellularMode, 2);

    // Writing the sections twice into one element leaves one entry per item.
    CCaptureDeviceConfiguration populated = PopulatedConfig();
    CXMLDocument document;
    CXMLElement element = document.CreateRoot(u"kzt:CaptureDeviceConfig", NS);
    // The second pass runs on an element that already holds the first pass's children. It has to
    // replace them, or the two image sizes would read back as four.
    for (int32_t i = 0; i < 2; ++i)
    {
        populated.SyncDescription(element, true);
        populated.SyncCapabilities(element, true);
        populated.SyncDeviceSettings(element, true);
    }
    CCaptureDeviceConfiguration read;
    read.Read(element);
    EXPECT_EQ(read.ImageSizes.size(), 2u);
    EXPECT_EQ(read.PtzProtocols.size(), 2u);
    EXPECT_EQ(read.OutputPorts.size(), 2u);
    EXPECT_EQ(WriteConfig(read), WriteConfig(populated));
    // A default-constructed element refers to nothing, and Read reports that by returning false.
    EXPECT_FALSE(read.Read(CXMLElement()));
}

TEST(CaptureDeviceConfiguration, ImageSizes)
{
    CCaptureDeviceConfiguration config;
    // The -1 values act as markers: with no sizes in the list both calls return false and must
    // leave the outputs alone.
    int32_t iWidth = -1, iHeight = -1, iRate = -1;
    EXPECT_FALSE(config.GetMaxImageSize(iWidth, iHeight, iRate));
    EXPECT_FALSE(config.GetMinImageSize(iWidth, iHeight));
    EXPECT_EQ(iWidth, -1);
    config.ImageSizes = {{u"VGA", 640, 480, 30}, {u"", 1280, 720, 25}};
    // Each maximum is taken separately, so the result need not be a listed size: 1280x720 comes
    // from the second entry and 30 from the first. With vrYes both sides become the larger one,
    // giving 1280x1280, while vrViewerOnly leaves the height at 720.
    const std::pair<int32_t, std::array<int32_t, 3>> rotations[] = {
        {vrNo, {1280, 720, 30}}, {vrYes, {1280, 1280, 30}}, {vrViewerOnly, {1280, 720, 30}}};
    for (auto [iRotation, expected] : rotations)
    {
        config.VideoRotation = iRotation;
        ASSERT_TRUE(config.GetMaxImageSize(iWidth, iHeight, iRate));
        EXPECT_EQ((std::array<int32_t, 3>{iWidth, iHeight, iRate}), expected) << iRotation;
    }
    ASSERT_TRUE(config.GetMinImageSize(iWidth, iHeight));
    EXPECT_EQ(iWidth, 640);
    EXPECT_EQ(iHeight, 480);
    // The lookup returns an index and compares width and height in that order, so a size with its
    // sides swapped is not found.
    EXPECT_EQ(config.FindImageSize(1280, 720), 1);
    EXPECT_EQ(config.FindImageSize(720, 1280), -1);

    WideString wsName = u"untouched";
    // With two entries the valid indexes are 0 and 1. Index 2 tests the first position past the
    // end, and a failed call must not touch the name.
    EXPECT_FALSE(config.GetImageSize(-1, wsName, iWidth, iHeight, iRate));
    EXPECT_FALSE(config.GetImageSize(2, wsName, iWidth, iHeight, iRate));
    EXPECT_EQ(wsName, u"untouched");
    EXPECT_TRUE(config.GetImageSize(0, wsName, iWidth, iHeight, iRate));
    EXPECT_EQ(wsName, u"VGA");

    bool bChanged = false;
    // A size with known dimensions is merged, not added again. Its frame rate can only go up: 20
    // leaves the stored 25 alone and 60 replaces it. The passed name is ignored, so the empty
    // stored name stays empty.
    config.AddImageSize(u"ignored", 1280, 720, 20, bChanged);
    EXPECT_FALSE(bChanged);
    EXPECT_EQ(config.ImageSizes[1].MaxVideoFrameRate, 25);
    config.AddImageSize(u"ignored", 1280, 720, 60, bChanged);
    EXPECT_TRUE(bChanged);
    EXPECT_EQ(config.ImageSizes[1].MaxVideoFrameRate, 60);
    EXPECT_EQ(config.ImageSizes[1].Name, u"");
    bChanged = false;
    // A null or empty name is replaced by one made from the dimensions, such as 1920x1080.
    config.AddImageSize(nullptr, 1920, 1080, 30, bChanged);
    config.AddImageSize(u"", 320, 240, 15, bChanged);
    config.AddImageSize(u"QVGA2", 320, 200, 15, bChanged);
    EXPECT_TRUE(bChanged);
    ASSERT_EQ(config.ImageSizes.size(), 5u);
    EXPECT_EQ(config.ImageSizes[2].Name, u"1920x1080");
    EXPECT_EQ(config.ImageSizes[3].Name, u"320x240");
    EXPECT_EQ(config.ImageSizes[4].Name, u"QVGA2");
    // The flag is set to true on a change but never reset to false. A caller can pass one flag
    // through many calls and learn whether any of them changed the list.
    bChanged = true;
    config.AddImageSize(nullptr, 1920, 1080, 30, bChanged);
    EXPECT_TRUE(bChanged);

    CCaptureDeviceConfiguration validate;
    // With an empty list there is nothing to validate against, so the default size is kept.
    validate.DefaultImageSize = {u"SVGA", 800, 600, 10};
    validate.ValidateDefaultImageSize();
    EXPECT_EQ(validate.DefaultImageSize.Name, u"SVGA");
    validate.ImageSizes = {{u"VGA", 640, 480, 30}, {u"HD", 1280, 720, 25}};
    // 800x600 is not listed, so the default is replaced as a whole by the VGA entry, including its
    // name and its rate of 30.
    validate.ValidateDefaultImageSize();
    EXPECT_EQ(validate.DefaultImageSize.Name, u"VGA");
    EXPECT_EQ(validate.DefaultImageSize.Width, 640);
    EXPECT_EQ(validate.DefaultImageSize.MaxVideoFrameRate, 30);
    // The dimensions match a listed size, which is enough. The default's own name and its rate of
    // 5 stay, although the list says HD and 25.
    validate.DefaultImageSize = {u"mine", 1280, 720, 5};
    validate.ValidateDefaultImageSize();
    EXPECT_EQ(validate.DefaultImageSize.Name, u"mine");
    EXPECT_EQ(validate.DefaultImageSize.MaxVideoFrameRate, 5);
}

TEST(CaptureDeviceConfiguration, SampleRatesAndCodecs)
{
    CCaptureDeviceConfiguration config;
    // With no rates listed the request is returned unchanged; the fallback rates that
    // GetAudioSampleRates supplies are not used here.
    EXPECT_EQ(config.GetNearestAudioSampleRate(15000), 15000);
    // The vector starts with an entry to show that the call replaces the content instead of
    // appending. An empty list yields three fallback rates, but once the record lists a rate of
    // its own, only that one is returned.
    std::vector<int32_t> rates{1};
    config.GetAudioSampleRates(rates);
    EXPECT_EQ(rates, (std::vector<int32_t>{11025, 22050, 44100}));
    config.AudioSampleRates = {8000, 16000};
    // 12000 is 4000 away from both rates, and the tie goes to 8000. A request of 15000 is 1000
    // from 16000 and 7000 from 8000, so it goes up.
    EXPECT_EQ(config.GetNearestAudioSampleRate(12000), 8000);
    EXPECT_EQ(config.GetNearestAudioSampleRate(15000), 16000);
    // The distance from INT32_MIN to 8000 is 2147491648, which does not fit in 32 bits. The
    // difference has to be computed in a wider type, or the comparison would go wrong at these
    // extremes.
    EXPECT_EQ(config.GetNearestAudioSampleRate(INT32_MIN), 8000);
    EXPECT_EQ(config.GetNearestAudioSampleRate(INT32_MAX), 16000);
    EXPECT_EQ(config.FindAudioSampleRate(16000), 1);
    EXPECT_EQ(config.FindAudioSampleRate(44100), -1);
    config.AudioSampleRates = {48000};
    config.GetAudioSampleRates(rates);
    EXPECT_EQ(rates, (std::vector<int32_t>{48000}));

    bool bChanged = false;
    // Works on whichever list is passed in and sets the flag only when the value was not there
    // yet, so adding the same algorithm twice leaves one entry.
    CCaptureDeviceConfiguration::AddCompressionAlgorithm(config.VideoCompressionAlgorithms, caH264, bChanged);
    EXPECT_TRUE(bChanged);
    bChanged = false;
    CCaptureDeviceConfiguration::AddCompressionAlgorithm(config.VideoCompressionAlgorithms, caH264, bChanged);
    EXPECT_FALSE(bChanged);
    EXPECT_TRUE(config.HasVideoCompressionAlgorithm(caH264));
    EXPECT_FALSE(config.HasAudioCompressionAlgorithm(caH264));
}

TEST(CaptureDeviceConfiguration, PortsEnginesInterfacesAndPasswords)
{
    CCaptureDeviceConfiguration config = PopulatedConfig();
    int32_t iValue = -5;
    std::set<int32_t> channels{42};
    // The sample record has one input port, so -1 and 1 are the nearest invalid indexes on either
    // side. Output ports and web interfaces have two entries each, which is why the next loop uses
    // 2.
    for (int32_t iBad : {-1, 1})
    {
        EXPECT_FALSE(config.GetInputPortDefaultValue(iBad, iValue));
        EXPECT_FALSE(config.GetInputPortVideoChannels(iBad, channels));
        EXPECT_FALSE(config.GetInputPortAudioChannels(iBad, channels));
    }
    for (int32_t iBad : {-1, 2})
    {
        EXPECT_FALSE(config.GetOutputPortDefaultValue(iBad, iValue));
        EXPECT_FALSE(config.GetOutputPortPulseTime(iBad, iValue));
        EXPECT_FALSE(config.GetWebInterfaceAccessLevel(iBad, iValue));
    }
    // None of the failed calls may write to its output, so both markers must still hold their
    // starting values.
    EXPECT_EQ(iValue, -5);
    EXPECT_EQ(channels, (std::set<int32_t>{42}));
    // The result is a set, so {3, 1, 3} comes back as {1, 3}. The earlier 42 is gone, which shows
    // that a successful call replaces the content.
    config.InputPorts[0].VideoChannels = {3, 1, 3};
    EXPECT_TRUE(config.GetInputPortVideoChannels(0, channels));
    EXPECT_EQ(channels, (std::set<int32_t>{1, 3}));
    EXPECT_TRUE(config.GetInputPortDefaultValue(0, iValue));
    EXPECT_EQ(iValue, 1);
    EXPECT_TRUE(config.GetOutputPortPulseTime(0, iValue));
    EXPECT_EQ(iValue, 500);

    EXPECT_EQ(config.FindPtzEngineForVideoChannel(0), 0);
    EXPECT_EQ(config.FindPtzEngineForVideoChannel(1), -1);
    // The engine's own limit is -1, so the record-wide 10 applies. Once the engine has a limit of
    // 4, that one wins. An invalid engine index gives 0, not the record-wide value.
    EXPECT_EQ(config.GetPtzEngineMaxStoredLocations(0), 10);
    config.PtzEngines[0].MaxNumberOfPtzStoredLocations = 4;
    EXPECT_EQ(config.GetPtzEngineMaxStoredLocations(0), 4);
    EXPECT_EQ(config.GetPtzEngineMaxStoredLocations(-1), 0);
    EXPECT_EQ(config.GetPtzEngineMaxStoredLocations(1), 0);

    EXPECT_EQ(config.FindWebInterface(u"Status"), 1);
    EXPECT_EQ(config.FindWebInterface(u"status"), -1);
    EXPECT_TRUE(config.GetWebInterfaceAccessLevel(1, iValue));
    EXPECT_EQ(iValue, dalLocationAware);

    // Clears Password and SMSCommandAuthCode but leaves ConfigPassword. The result says whether
    // anything was cleared, so a second call returns false.
    EXPECT_TRUE(config.RemovePasswords());
    EXPECT_TRUE(config.Password.empty());
    EXPECT_TRUE(config.SMSCommandAuthCode.empty());
    EXPECT_EQ(config.ConfigPassword, u"cfg");
    EXPECT_FALSE(config.RemovePasswords());
}

// Builds 500 random records and checks that the text no longer changes after one read and write.
TEST(CaptureDeviceConfiguration, FuzzedRecordsReachAFixedPoint)
{
    // The fixed seed repeats the same sequence on each run of a given build. The distribution's
    // algorithm is left to the standard library, so another library may produce other records.
    std::mt19937 random(4242);
    auto pick = [&](int32_t a, int32_t b) { return std::uniform_int_distribution<int32_t>(a, b)(random); };
    // Strings of 0 to 5 characters drawn from those that need escaping in XML, blanks, a line
    // break and letters outside ASCII. An empty string is possible too.
    auto text = [&]() {
        static const char16_t units[] = {u'a', u'Q', u'7', u' ', u'<', u'&', u'"', u'\'', u'\u00FC', u'\u6F22', u'\n'};
        WideString wsText;
        for (int32_t i = pick(0, 5); i > 0; --i)
            wsText += units[pick(0, static_cast<int32_t>(std::size(units)) - 1)];
        return wsText;
    };
    // One number in four comes from the full 32-bit range and the rest lie between -2 and 100, so
    // both extremes and ordinary values near zero turn up.
    auto number = [&]() { return pick(0, 3) == 0 ? pick(INT32_MIN, INT32_MAX) : pick(-2, 100); };
    for (int32_t iRound = 0; iRound < 500; ++iRound)
    {
        CCaptureDeviceConfiguration c = PopulatedConfig();
        c.DeviceModel = text();
        c.Password = text();
        c.DeviceID = number();
        c.EncodersPerVideoChannel = number();
        // The ranges for enumerated fields start at -1, and the rotation's 3 goes beyond the 0 to
        // 2 checked earlier, so values that may have no name are also written.
        c.DefaultVideoCompressionAlgorithm = pick(-1, 12);
        c.VideoRotation = pick(-1, 3);
        c.CellularMode = pick(-1, 3);
        c.ImageSizes.resize(static_cast<size_t>(pick(0, 4)));
        for (SImageSize& size : c.ImageSizes)
            size = {text(), number(), number(), number()};
        // The value is picked once and repeated, so the list holds up to four copies of the same
        // number. This also tests that duplicates survive.
        c.VideoCompressionAlgorithms.assign(static_cast<size_t>(pick(0, 4)), pick(-1, 12));
        c.AudioSampleRates.assign(static_cast<size_t>(pick(0, 3)), number());
        c.AudioControls.resize(static_cast<size_t>(pick(0, 3)));
        // The strings behind c_str() are temporaries that live until the end of the whole
        // assignment, so the pointers stay valid while Control runs.
        for (SControlDescription& control : c.AudioControls)
            control = Control(text().c_str(), pick(-1, 4), text().c_str(), {text(), text()});
        c.WebInterfaces.resize(static_cast<size_t>(pick(0, 3)));
        for (SWebInterfaceDescription& webInterface : c.WebInterfaces)
            webInterface = {text(), pick(-1, 9)};
        c.DiagnosticChannels.resize(static_cast<size_t>(pick(0, 2)));
        for (SDiagnosticChannelDescription& channel : c.DiagnosticChannels)
            channel = {text(), pick(-1, 2), pick(-1, 5), number(), number()};
        c.PtzProtocols.assign(static_cast<size_t>(pick(0, 3)), text());
        c.Timestamp = number();

        std::string sFirst;
        switch (pick(0, 2))
        {
        case 0: sFirst = WriteConfig(c); break;
        case 1: sFirst = WrittenText([&](CXMLElement root) { c.WriteChildElement(root); }); break;
        default: sFirst = WrittenText([&](CXMLElement root) { c.WriteSettingsChildElement(root); }); break;
        }
        // The first text is not compared with the second, because a partial writer may have left
        // out sections and values without a name are dropped. After that one pass, reading and
        // writing again must give identical text.
        CCaptureDeviceConfiguration read = ReadConfig(sFirst);
        std::string sSecond = WriteConfig(read);
        CCaptureDeviceConfiguration reread = ReadConfig(sSecond);
        // ASSERT stops at the first failing round and prints the text that led to it, which is
        // enough to replay the case.
        ASSERT_EQ(WriteConfig(reread), sSecond) << sFirst;
    }
}

// Reads two lists of 100000 entries each. The entry's index serves as its value, so a lost or
// reordered entry can be seen from a single position.
TEST(CaptureDeviceConfiguration, HugeListsRead)
{
    std::string sInner = "<kzt:CaptureDeviceConfig><kzt:ImageSizes>";
    for (int32_t i = 0; i < 100000; ++i)
        sInner += "<kzt:ImageSize kzt:Width=\"" + std::to_string(i) + "\"/>";
    sInner += "</kzt:ImageSizes><kzt:AudioSampleRates>";
    for (int32_t i = 0; i < 100000; ++i)
        sInner += "<kzt:SampleRate>" + std::to_string(i) + "</kzt:SampleRate>";
    sInner += "</kzt:AudioSampleRates></kzt:CaptureDeviceConfig>";
    CCaptureDeviceConfiguration config = ReadConfig(sInner);
    ASSERT_EQ(config.ImageSizes.size(), 100000u);
    ASSERT_EQ(config.AudioSampleRates.size(), 100000u);
    EXPECT_EQ(config.ImageSizes[99999].Width, 99999);
    EXPECT_EQ(config.AudioSampleRates[500], 500);
    // Sends the large record through the writer and the reader once more, so the writer has to
    // cope with the same number of entries.
    EXPECT_EQ(ReadConfig(WriteConfig(config)).ImageSizes.size(), 100000u);
}
