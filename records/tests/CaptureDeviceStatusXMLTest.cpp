/*
 * Pins down how a capture device status becomes XML, how XML is read back over a status, and how a
 * status is condensed into a devices summary entry. FullStatus and FULL_STATUS_TEXT hold the same
 * status as an object and as text, so a change to one calls for the matching change to the other.
 * Writing is compared as exact text, which fixes element order, attribute order and escapes.
 * Reading often starts from an already filled status, because what a message leaves out matters as
 * much as what it carries. The random test joins both directions and feeds its results to the
 * tree-free writer check too.
 */
#include "records/CaptureDeviceConfiguration.h"
#include "records/DevicesSummary.h"
#include "records/tests/StatusTestTools.h"

#include <gtest/gtest.h>

#include <random>

using namespace records_test;

namespace
{
// Namespace for the hand-built kzt:Message roots. A status element written below such a root needs
// no xmlns declaration of its own, which is why the expected texts have none.
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// One entry in every list, every field away from its default.
CCaptureDeviceStatus FullStatus()
{
    CCaptureDeviceStatus status;
    status.DeviceID = 42;
    // The ampersand and angle brackets force escapes: the expected text holds Gate &amp;
    // &lt;Yard&gt;.
    status.Name = u"Gate & <Yard>";
    status.Controls = {u"on"};
    SVideoChannelStatus video;
    video.Enable = false;
    video.Streaming = true;
    video.Variable = false;
    video.Name = u"Cam";
    video.Controls = {u"auto", u"7"};
    // Positional values: width, height, frame rate, requested frame rate, bitrate, requested
    // bitrate, maximum frame rate, compression code, encoder controls. Each number differs from
    // its neighbours, so two swapped fields would show in the text. Code 6 is written as JPEG.
    video.BroadcastEncoder() = {640, 480, 15, 16, 300000, 320000, 30, 6, {u"q=5"}};
    // Code 11 has no name, so the RecordingParameters block carries no CompressionAlgorithm, and
    // the empty control list leaves out EncoderControls as well. FullStatusReadsBackWhole has to
    // allow for the lost code.
    video.RecordingEncoder() = {1280, 720, 25, 26, 900000, 1000000, 60, 11, {}};
    video.AudioChannel = 0;
    video.Deinterlace = true;
    video.DisplayFrameText = true;
    video.WriteLocation = true;
    video.DetectMotion = true;
    video.MotionDetected = true;
    video.SyncFrames = true;
    video.UseSingleEncoder = false;
    // Written as the attribute text Missing. State 2 is Detected, and a state without a name, such
    // as 3, writes no attribute.
    video.SignalState = 1;
    status.VideoChannels = {video};
    SAudioChannelStatus audio;
    audio.Name = u"Mic";
    audio.SampleRate = 8000;
    audio.RequestedSampleRate = 16000;
    audio.EncodedSampleRate = 8000;
    audio.NumberOfChannels = 2;
    audio.Bitrate = 64000;
    audio.RequestedBitrate = 96000;
    audio.ChannelSampleSize = 16;
    audio.FilterNoise = true;
    audio.EnableParallelInOut = true;
    // Written as PCMA. The output channel below keeps the default code, which comes out as
    // Undefined.
    audio.CompressionAlgorithm = 1;
    status.AudioChannels = {audio};
    SAudioChannelStatus out;
    out.Name = u"Spk";
    out.Streaming = true;
    status.AudioOutChannels = {out};
    SSerialPortStatus serial;
    serial.Name = u"COM1";
    serial.Controls = {u"8N1"};
    serial.BaudRate = 19200;
    status.SerialPorts = {serial};
    // Positional again: identifier 3, device 42, video channel 0, audio channel -1, manual. The -1
    // is written as an ordinary index and not left out.
    status.MediaRecorderStatus.Append({3, 42, 0, -1, true});
    // Input and output ports take the value first and the name second, while the XML attributes
    // come out as Name before Value.
    status.InputPorts = {{1, u"Door"}};
    status.OutputPorts = {{-1, u"Siren"}};
    SPtzEngineStatus engine;
    engine.Name = u"Dome";
    engine.PtzLocations = {u"Gate"};
    engine.PtzPresets = {{2, u"Home"}};
    engine.DefaultLocationIndex = 0;
    engine.DefaultLocationTime = 30;
    status.PtzEngines = {engine};
    status.PhoneEntries = {{u"Ann", u"+4312", true}};
    status.PhoneText = u"Alarm";
    status.Technology = u"LTE";
    status.ProviderName = u"Carrier";
    status.IMEI = u"35693803564380";
    status.MaxPacketSize = 1400;
    status.DefaultChannel = -1;
    // This value has no place in the XML. It is set so that the tests can tell an untouched field
    // (3 stays after an overlay) from one in a new status (0 after reading the full text).
    status.DefaultAudioChannel = 3;
    status.RestartPeriod = 86400;
    status.GPSActive = true;
    status.HasRecordableStorage = true;
    status.PhoneTextActive = true;
    status.PhoneTextEnable = true;
    status.CanSleep = true;
    status.PortWakeup = true;
    status.VPN = true;
    return status;
}

// Exact text for FullStatus. Attributes stand in alphabetical order whatever the order of the
// fields, for example Height before Width, while child elements follow a fixed order of their own.
// Two names are easy to trip over: Streaming is a boolean inside a channel but a container for
// MaxPacketSize at device level, and the entries of AudioOutChannels are called AudioChannel, just
// as in AudioChannels.
const std::string FULL_STATUS_TEXT =
    "<kzt:CaptureDeviceStatus kzt:CanSleep=\"True\" kzt:DeviceID=\"42\" kzt:PortWakeup=\"True\" kzt:VPN=\"True\">"
    "<kzt:Name>Gate &amp; &lt;Yard&gt;</kzt:Name>"
    "<kzt:InputPorts><kzt:InputPort kzt:Name=\"Door\" kzt:Value=\"1\"/></kzt:InputPorts>"
    "<kzt:OutputPorts><kzt:OutputPort kzt:Name=\"Siren\" kzt:Value=\"-1\"/></kzt:OutputPorts>"
    "<kzt:Modem kzt:IMEI=\"35693803564380\"/>"
    "<kzt:RestartPeriod>86400</kzt:RestartPeriod>"
    "<kzt:VideoChannels kzt:DefaultChannel=\"-1\"><kzt:VideoChannel kzt:SignalState=\"Missing\">"
    "<kzt:Name>Cam</kzt:Name><kzt:Streaming>True</kzt:Streaming><kzt:Enable>False</kzt:Enable>"
    "<kzt:Variable>False</kzt:Variable>"
    "<kzt:Controls><kzt:Control kzt:Value=\"auto\"/><kzt:Control kzt:Value=\"7\"/></kzt:Controls>"
    "<kzt:ImageSize kzt:Height=\"480\" kzt:Width=\"640\"/><kzt:Bitrate>300000</kzt:Bitrate>"
    "<kzt:RequestedBitrate>320000</kzt:RequestedBitrate><kzt:FrameRate>15</kzt:FrameRate>"
    "<kzt:RequestedFramerate>16</kzt:RequestedFramerate><kzt:MaxVideoFrameRate>30</kzt:MaxVideoFrameRate>"
    "<kzt:CompressionAlgorithm>JPEG</kzt:CompressionAlgorithm>"
    "<kzt:EncoderControls><kzt:Control kzt:Value=\"q=5\"/></kzt:EncoderControls>"
    "<kzt:RecordingParameters><kzt:ImageSize kzt:Height=\"720\" kzt:Width=\"1280\"/>"
    "<kzt:Bitrate>900000</kzt:Bitrate><kzt:RequestedBitrate>1000000</kzt:RequestedBitrate>"
    "<kzt:FrameRate>25</kzt:FrameRate><kzt:RequestedFramerate>26</kzt:RequestedFramerate>"
    "<kzt:MaxVideoFrameRate>60</kzt:MaxVideoFrameRate></kzt:RecordingParameters>"
    "<kzt:Deinterlace>True</kzt:Deinterlace><kzt:DisplayFrameText>True</kzt:DisplayFrameText>"
    "<kzt:DetectMotion>True</kzt:DetectMotion><kzt:MotionDetected>True</kzt:MotionDetected>"
    "<kzt:AudioChannel>0</kzt:AudioChannel><kzt:SyncFrames>True</kzt:SyncFrames>"
    "<kzt:UseSingleEncoder>False</kzt:UseSingleEncoder><kzt:WriteLocation>True</kzt:WriteLocation>"
    "</kzt:VideoChannel></kzt:VideoChannels>"
    "<kzt:AudioChannels><kzt:AudioChannel><kzt:Name>Mic</kzt:Name><kzt:Streaming>False</kzt:Streaming>"
    "<kzt:Enable>True</kzt:Enable><kzt:Variable>True</kzt:Variable><kzt:Bitrate>64000</kzt:Bitrate>"
    "<kzt:RequestedBitrate>96000</kzt:RequestedBitrate><kzt:SampleRate>8000</kzt:SampleRate>"
    "<kzt:RequestedSampleRate>16000</kzt:RequestedSampleRate><kzt:EncodedSampleRate>8000</kzt:EncodedSampleRate>"
    "<kzt:NumberOfChannels>2</kzt:NumberOfChannels><kzt:ChannelSampleSize>16</kzt:ChannelSampleSize>"
    "<kzt:FilterNoise>True</kzt:FilterNoise><kzt:EnableParallelInOut>True</kzt:EnableParallelInOut>"
    "<kzt:CompressionAlgorithm>PCMA</kzt:CompressionAlgorithm></kzt:AudioChannel></kzt:AudioChannels>"
    "<kzt:AudioOutChannels><kzt:AudioChannel><kzt:Name>Spk</kzt:Name><kzt:Streaming>True</kzt:Streaming>"
    "<kzt:Enable>True</kzt:Enable><kzt:Variable>True</kzt:Variable><kzt:Bitrate>0</kzt:Bitrate>"
    "<kzt:RequestedBitrate>0</kzt:RequestedBitrate><kzt:SampleRate>0</kzt:SampleRate>"
    "<kzt:RequestedSampleRate>0</kzt:RequestedSampleRate><kzt:EncodedSampleRate>0</kzt:EncodedSampleRate>"
    "<kzt:NumberOfChannels>1</kzt:NumberOfChannels><kzt:ChannelSampleSize>0</kzt:ChannelSampleSize>"
    "<kzt:FilterNoise>False</kzt:FilterNoise><kzt:EnableParallelInOut>False</kzt:EnableParallelInOut>"
    "<kzt:CompressionAlgorithm>Undefined</kzt:CompressionAlgorithm></kzt:AudioChannel></kzt:AudioOutChannels>"
    "<kzt:SerialPorts><kzt:SerialPort><kzt:Name>COM1</kzt:Name><kzt:Streaming>False</kzt:Streaming>"
    "<kzt:Enable>True</kzt:Enable><kzt:Variable>True</kzt:Variable>"
    "<kzt:Controls><kzt:Control kzt:Value=\"8N1\"/></kzt:Controls><kzt:BaudRate>19200</kzt:BaudRate>"
    "</kzt:SerialPort></kzt:SerialPorts>"
    "<kzt:MediaRecorderStatus kzt:HasRecordableStorage=\"True\"><kzt:Recordings>"
    "<kzt:Recording kzt:Identifier=\"3\" kzt:Manual=\"True\"><kzt:DeviceID>42</kzt:DeviceID>"
    "<kzt:VideoChannel kzt:Index=\"0\"/><kzt:AudioChannel kzt:Index=\"-1\"/></kzt:Recording>"
    "</kzt:Recordings></kzt:MediaRecorderStatus>"
    "<kzt:PtzEngines><kzt:PtzEngine kzt:Name=\"Dome\"><kzt:PtzLocations><kzt:PtzLocation kzt:Name=\"Gate\"/>"
    "</kzt:PtzLocations><kzt:PtzPresets><kzt:PtzPreset kzt:Name=\"Home\" kzt:Number=\"2\"/></kzt:PtzPresets>"
    "<kzt:DefaultLocation kzt:Index=\"0\" kzt:Time=\"30\"/></kzt:PtzEngine></kzt:PtzEngines>"
    "<kzt:Streaming><kzt:MaxPacketSize>1400</kzt:MaxPacketSize></kzt:Streaming>"
    "<kzt:GPS><kzt:Active>True</kzt:Active></kzt:GPS>"
    "<kzt:PhoneTextMessages kzt:Active=\"True\" kzt:Enable=\"True\" kzt:Text=\"Alarm\">"
    "<kzt:PhoneEntry kzt:Name=\"Ann\" kzt:PhoneNumber=\"+4312\" kzt:SendImage=\"True\"/></kzt:PhoneTextMessages>"
    "<kzt:Connection kzt:Technology=\"LTE\"><kzt:Provider kzt:Name=\"Carrier\"/></kzt:Connection>"
    "<kzt:Controls><kzt:Control kzt:Value=\"on\"/></kzt:Controls>"
    "</kzt:CaptureDeviceStatus>";

// Takes the stored status by value, so the caller's object stays as it was and can serve as the
// starting point for several reads. Without a second argument the text is read over a new status.
CCaptureDeviceStatus ReadStatus(const std::string& sInner, CCaptureDeviceStatus status = {})
{
    ReadInto(status, sInner);
    return status;
}

// A configuration with iInputs input ports whose defaults are 10, 11, ...
CCaptureDeviceConfiguration Configuration(int32_t iInputs)
{
    CCaptureDeviceConfiguration configuration;
    for (int32_t i = 0; i < iInputs; ++i)
    {
        SInputPortDescription port;
        // The default is derived from the index so that a summary entry shows which configured
        // port it was paired with: port 1 has 11.
        port.DefaultValue = 10 + i;
        configuration.InputPorts.push_back(port);
    }
    return configuration;
}
}

// A new status still writes its containers and empty attributes, for example an empty InputPorts
// element and IMEI="". The only number here that is not 0 is MaxPacketSize, whose default is 1000.
TEST(CaptureDeviceStatusXML, NewStatusTree)
{
    CCaptureDeviceStatus status;
    EXPECT_EQ(WriteStatus(status),
              "<kzt:CaptureDeviceStatus kzt:CanSleep=\"False\" kzt:DeviceID=\"0\" kzt:PortWakeup=\"False\" "
              "kzt:VPN=\"False\"><kzt:Name/><kzt:InputPorts/><kzt:OutputPorts/><kzt:Modem kzt:IMEI=\"\"/>"
              "<kzt:RestartPeriod>0</kzt:RestartPeriod><kzt:VideoChannels kzt:DefaultChannel=\"0\"/>"
              "<kzt:AudioChannels/><kzt:AudioOutChannels/><kzt:SerialPorts/>"
              "<kzt:MediaRecorderStatus kzt:HasRecordableStorage=\"False\"><kzt:Recordings/></kzt:MediaRecorderStatus>"
              "<kzt:PtzEngines/><kzt:Streaming><kzt:MaxPacketSize>1000</kzt:MaxPacketSize></kzt:Streaming>"
              "<kzt:GPS><kzt:Active>False</kzt:Active></kzt:GPS>"
              "<kzt:PhoneTextMessages kzt:Active=\"False\" kzt:Enable=\"False\" kzt:Text=\"\"/>"
              "<kzt:Connection kzt:Technology=\"\"><kzt:Provider kzt:Name=\"\"/></kzt:Connection><kzt:Controls/>"
              "</kzt:CaptureDeviceStatus>");
}

// Covers the write direction alone. FullStatusReadsBackWhole starts from the same text, so when
// both fail, look at this one first.
TEST(CaptureDeviceStatusXML, FullStatusTree)
{
    CCaptureDeviceStatus status = FullStatus();
    EXPECT_EQ(WriteStatus(status), FULL_STATUS_TEXT);
}

// New, full and large statuses, one with texts that need escapes and lists
// the optional controls leave out, and the random overlays below.
TEST(CaptureDeviceStatusXML, WritesItsTreesBytesWithoutATree)
{
    CCaptureDeviceStatus fresh;
    ExpectWrittenWithoutTree(fresh, "new");
    CCaptureDeviceStatus full = FullStatus();
    ExpectWrittenWithoutTree(full, "full");
    CCaptureDeviceStatus large = LargeStatus();
    ExpectWrittenWithoutTree(large, "large");
    // Mixes a leading space, the characters XML must escape, a letter outside ASCII, a character
    // that needs a surrogate pair, and finally 0xDC00, a low surrogate with no partner. Both ways
    // of writing must treat the unpaired unit alike.
    large.Name = u" <\"&'> \u00E9\U0001F600\xDC00";
    // Tab, carriage return and line feed go into an attribute here, since PhoneText is written as
    // the Text attribute of PhoneTextMessages.
    large.PhoneText = u"\tline\r\nnext";
    // An empty Controls list leaves its element out of a video channel, unlike the device's own
    // Controls, which is written even when empty. The next line covers the opposite case: a list
    // that exists but holds an empty text.
    large.VideoChannels[0].Controls.clear();
    large.VideoChannels[1].BroadcastEncoder().EncoderControls = {u"a&b", u""};
    large.InputPorts.clear();
    ExpectWrittenWithoutTree(large, "odd texts");
}

TEST(CaptureDeviceStatusXML, FullStatusReadsBackWhole)
{
    CCaptureDeviceStatus read = ReadStatus(FULL_STATUS_TEXT);
    CCaptureDeviceStatus expected = FullStatus();
    // Code 11 has no name and was not written: the entry keeps its default.
    expected.VideoChannels[0].RecordingEncoder().CompressionAlgorithm = 0;
    // The text comparison covers the single values and the port lists. The list comparisons after
    // it look at the entries themselves, so they also catch a difference that the text cannot
    // show, such as a code that has no name.
    EXPECT_EQ(WriteStatus(read), WriteStatus(expected));
    EXPECT_EQ(read.VideoChannels, expected.VideoChannels);
    EXPECT_EQ(read.AudioChannels, expected.AudioChannels);
    EXPECT_EQ(read.AudioOutChannels, expected.AudioOutChannels);
    EXPECT_EQ(read.SerialPorts, expected.SerialPorts);
    EXPECT_EQ(read.PtzEngines, expected.PtzEngines);
    EXPECT_EQ(read.PhoneEntries, expected.PhoneEntries);
    EXPECT_EQ(read.MediaRecorderStatus, expected.MediaRecorderStatus);
    // Never in the XML.
    EXPECT_EQ(read.DefaultAudioChannel, 0);
}

// Sync rewrites an element that already has content, so leftovers from the earlier write are the
// danger. The test makes one list longer, empties others, and expects the same text that a fresh
// write gives.
TEST(CaptureDeviceStatusXML, WritingTwiceIntoOneElementKeepsOneOfEach)
{
    CCaptureDeviceStatus status = FullStatus();
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    status.Write(root);
    // Over the written element, with lists of other lengths and emptied
    // optional lists: the same text as a fresh write.
    status.VideoChannels.push_back(VideoChannel(u"Second", 1, 1));
    status.VideoChannels[0].Controls.clear();
    status.VideoChannels[0].BroadcastEncoder().EncoderControls.clear();
    status.InputPorts.clear();
    // The first child of the message is the status element that Write has just added, so this goes
    // over the old content and does not create a second element.
    status.Sync(root.GetFirstChild(), true);
    std::string sText;
    document.SaveToUtf8Text(sText);
    // WriteStatus returns the status element alone, so the message wrapper has to be put around it
    // before comparing with the whole document.
    EXPECT_EQ(sText, MESSAGE_OPEN + WriteStatus(status) + MESSAGE_CLOSE);
    // Write always appends.
    status.Write(root);
    // Counts the children of the message: the element that was synchronised plus the one just
    // appended make 2.
    int32_t iRoots = 0;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        ++iRoots;
    EXPECT_EQ(iRoots, 2);
}

TEST(CaptureDeviceStatusXML, SyncDeclaresTheNamespaceOnAForeignElement)
{
    CXMLDocument document;
    // The root is created without a namespace, so the kzt prefix is undeclared until Sync adds the
    // declaration.
    CXMLElement root = document.CreateRoot(u"kzt:CaptureDeviceStatus", nullptr);
    CCaptureDeviceStatus status;
    status.Sync(root, true);
    std::string sText;
    document.SaveToUtf8Text(sText);
    // rfind with start position 0 can match only at the very beginning, which makes this a test
    // for a prefix. The declaration sorts after the kzt attributes.
    EXPECT_EQ(sText.rfind("<kzt:CaptureDeviceStatus kzt:CanSleep=\"False\" kzt:DeviceID=\"0\" kzt:PortWakeup=\"False\" "
                          "kzt:VPN=\"False\" xmlns:kzt=\"urn:velvane:kzt\"><kzt:Name/>",
                          0),
              0u)
        << sText;
}

TEST(CaptureDeviceStatusXML, ValueEdgeCases)
{
    // A code without a row writes no element; names are exact.
    CCaptureDeviceStatus status;
    status.VideoChannels = {SVideoChannelStatus{}};
    status.VideoChannels[0].BroadcastEncoder().CompressionAlgorithm = 11;
    status.VideoChannels[0].SignalState = 3;
    std::string sText = WriteStatus(status);
    // The tag could occur twice, once for the broadcast encoder and once inside
    // RecordingParameters. The first and last positions agree only if it occurs at most once, so
    // the broadcast encoder with code 11 wrote none.
    EXPECT_EQ(sText.find("<kzt:CompressionAlgorithm>"), sText.rfind("<kzt:CompressionAlgorithm>"));
    // The recording block is written even though its encoder was left at the defaults.
    EXPECT_NE(sText.find("<kzt:RecordingParameters>"), std::string::npos);
    EXPECT_EQ(sText.find("kzt:SignalState"), std::string::npos);

    struct SCase
    {
        const char* szChannel;
        int32_t iCodec;
        bool bSingle;
        int32_t iSignal;
    };
    // Codec names match by exact case, so h264 leaves the entry at 0. For the boolean, yes gives
    // true, while 1 and an empty element give false even though the default is true. An absent
    // element leaves that default alone.
    const SCase cases[] = {
        {"<kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm>", 7, true, 0},
        {"<kzt:CompressionAlgorithm>h264</kzt:CompressionAlgorithm>", 9, true, 0},
        {"<kzt:UseSingleEncoder>yes</kzt:UseSingleEncoder>", 9, true, 0},
        {"<kzt:UseSingleEncoder>1</kzt:UseSingleEncoder>", 9, false, 0},
        {"<kzt:UseSingleEncoder></kzt:UseSingleEncoder>", 9, false, 0},
        {"", 9, true, 0},
    };
    for (const SCase& c : cases)
    {
        // Each channel case runs with no signal attribute, the exact name and a lower-case one,
        // which makes 18 combinations. Only the exact name gives state 2; the other two leave 0.
        for (const char* szSignal : {"", " kzt:SignalState=\"Detected\"", " kzt:SignalState=\"detected\""})
        {
            // The stored channel is replaced by an entry that starts from the
            // defaults, so only what the element carries differs.
            CCaptureDeviceStatus stored;
            stored.VideoChannels = {SVideoChannelStatus{}};
            std::string sInner = std::string("<kzt:CaptureDeviceStatus><kzt:VideoChannels><kzt:VideoChannel") +
                                 szSignal + ">" + c.szChannel + "</kzt:VideoChannel></kzt:VideoChannels>" +
                                 "</kzt:CaptureDeviceStatus>";
            // Codec 9 marks "unchanged": the entry's default (0).
            CCaptureDeviceStatus read = ReadStatus(sInner, stored);
            ASSERT_EQ(read.VideoChannels.size(), 1u) << sInner;
            EXPECT_EQ(read.VideoChannels[0].BroadcastEncoder().CompressionAlgorithm, c.iCodec == 9 ? 0 : c.iCodec)
                << sInner;
            EXPECT_EQ(read.VideoChannels[0].UseSingleEncoder, c.bSingle) << sInner;
            // The quotes are part of the search, so the lower-case variant is not mistaken for the
            // known name.
            EXPECT_EQ(read.VideoChannels[0].SignalState, std::string(szSignal).find("\"Detected\"") != std::string::npos ? 2 : 0)
                << sInner;
        }
    }
    // A number that is not one reads as 0; one past the range as its limit.
    CCaptureDeviceStatus numbers = ReadStatus("<kzt:CaptureDeviceStatus kzt:DeviceID=\"x7\"><kzt:RestartPeriod>"
                                              "99999999999</kzt:RestartPeriod><kzt:Streaming><kzt:MaxPacketSize> -12"
                                              "</kzt:MaxPacketSize></kzt:Streaming></kzt:CaptureDeviceStatus>",
                                              FullStatus());
    EXPECT_EQ(numbers.DeviceID, 0);
    EXPECT_EQ(numbers.RestartPeriod, INT32_MAX);
    EXPECT_EQ(numbers.MaxPacketSize, -12);
}

// A received status overlays the stored one: single values it leaves out
// stay, every list is replaced whole or emptied.
TEST(CaptureDeviceStatusXML, UpdateOverlay)
{
    CCaptureDeviceStatus stored = FullStatus();
    // The element is named CaptureDeviceStatusUpdate here and is read like a CaptureDeviceStatus.
    // It carries just an identifier and a name, so whatever else changes in the stored status
    // changes because it is missing from the message.
    ReadInto(stored, "<kzt:CaptureDeviceStatusUpdate kzt:DeviceID=\"42\"><kzt:Name>Renamed</kzt:Name>"
                     "</kzt:CaptureDeviceStatusUpdate>");
    EXPECT_EQ(stored.Name, u"Renamed");
    EXPECT_EQ(stored.DefaultChannel, -1);
    EXPECT_EQ(stored.MaxPacketSize, 1400);
    EXPECT_TRUE(stored.CanSleep);
    EXPECT_TRUE(stored.VPN);
    EXPECT_TRUE(stored.GPSActive);
    // Stays although the recordings list is emptied below. The flag is a single value and the
    // recordings are a list, even though both live in the MediaRecorderStatus element.
    EXPECT_TRUE(stored.HasRecordableStorage);
    EXPECT_EQ(stored.IMEI, u"35693803564380");
    EXPECT_EQ(stored.Technology, u"LTE");
    EXPECT_EQ(stored.ProviderName, u"Carrier");
    EXPECT_EQ(stored.PhoneText, u"Alarm");
    EXPECT_EQ(stored.DefaultAudioChannel, 3);
    // From here on the lists: a message without the list's element empties it, so a sender has to
    // repeat each list it wants kept.
    EXPECT_TRUE(stored.VideoChannels.empty());
    EXPECT_TRUE(stored.AudioChannels.empty());
    EXPECT_TRUE(stored.AudioOutChannels.empty());
    EXPECT_TRUE(stored.SerialPorts.empty());
    EXPECT_TRUE(stored.InputPorts.empty());
    EXPECT_TRUE(stored.OutputPorts.empty());
    EXPECT_TRUE(stored.PtzEngines.empty());
    EXPECT_TRUE(stored.PhoneEntries.empty());
    EXPECT_TRUE(stored.Controls.empty());
    EXPECT_TRUE(stored.MediaRecorderStatus.Recordings.empty());

    CCaptureDeviceStatus four = LargeStatus();
    ASSERT_EQ(four.VideoChannels.size(), 4u);
    // Three children, of which the one named Other is skipped and does not use up an index. The
    // four stored channels become two.
    ReadInto(four, "<kzt:CaptureDeviceStatus><kzt:VideoChannels><kzt:VideoChannel><kzt:Name>a</kzt:Name>"
                   "</kzt:VideoChannel><kzt:Other/><kzt:VideoChannel/></kzt:VideoChannels></kzt:CaptureDeviceStatus>");
    ASSERT_EQ(four.VideoChannels.size(), 2u);
    EXPECT_EQ(four.VideoChannels[0].Name, u"a");
    // The empty element must equal a new channel. If entries were filled over the stored ones by
    // position, the old second channel would show through here.
    EXPECT_EQ(four.VideoChannels[1], SVideoChannelStatus{});
    EXPECT_EQ(four.DefaultChannel, 0);

    CCaptureDeviceStatus out = FullStatus();
    // The entries are named AudioOutChannel, but the reader accepts AudioChannel inside this list.
    // Nothing matches, so the stored output channel goes and no new one takes its place.
    ReadInto(out, "<kzt:CaptureDeviceStatus><kzt:AudioOutChannels><kzt:AudioOutChannel><kzt:Name>x</kzt:Name>"
                  "</kzt:AudioOutChannel></kzt:AudioOutChannels></kzt:CaptureDeviceStatus>");
    EXPECT_TRUE(out.AudioOutChannels.empty());

    CCaptureDeviceStatus ptz = ReadStatus(
        "<kzt:CaptureDeviceStatus><kzt:PtzEngines><kzt:PtzEngine><kzt:PtzPresets><kzt:PtzPreset kzt:Name=\"p\"/>"
        "</kzt:PtzPresets></kzt:PtzEngine></kzt:PtzEngines></kzt:CaptureDeviceStatus>");
    ASSERT_EQ(ptz.PtzEngines.size(), 1u);
    ASSERT_EQ(ptz.PtzEngines[0].PtzPresets.size(), 1u);
    // A preset without a Number gets 0, whereas an engine without a DefaultLocation element has
    // index -1, which keeps "no default" apart from the first location.
    EXPECT_EQ(ptz.PtzEngines[0].PtzPresets[0].Number, 0);
    EXPECT_EQ(ptz.PtzEngines[0].PtzPresets[0].Name, u"p");
    EXPECT_EQ(ptz.PtzEngines[0].DefaultLocationIndex, -1);
}

// Random edits of a written status (elements dropped, repeated or moved,
// texts replaced) read over populated statuses never fail, and once read,
// a status written and read again over any stored status gives the same text.
TEST(CaptureDeviceStatusXML, RandomOverlaysReachAFixedPoint)
{
    // Replacement texts for the edits: empty, numbers one past each end of the int32 range,
    // booleans, known names, a leading space and a number in exponent form. They land on random
    // nodes, so a name can end up where a number is expected.
    static const char* const texts[] = {"", "0", "-1", "2147483648", "-2147483649", "True", "yes", "H264",
                                        "Detected", "x&amp;y", "  5", "1e3"};
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round comes back in the next run. Adding or removing a call to random() changes the edits
    // that follow it.
    std::mt19937 random(7);
    CCaptureDeviceStatus full = FullStatus();
    CCaptureDeviceStatus large = LargeStatus();
    // Pointers to two statuses that are only copied from, never read into, so each round meets the
    // same stored state.
    const CCaptureDeviceStatus* stores[] = {&full, &large};
    for (int32_t iRound = 0; iRound < 300; ++iRound)
    {
        CCaptureDeviceStatus source = random() % 2 ? FullStatus() : LargeStatus();
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
        source.Write(root);
        // Walk the tree and edit it at random.
        std::vector<SXMLNode*> nodes{root.GetFirstChild().GetNode()};
        // Collects the nodes breadth first while the vector grows. The loop goes by index because
        // push_back may move the storage and would invalidate an iterator.
        for (size_t i = 0; i < nodes.size(); ++i)
        {
            SXMLNode* pNode = nodes[i];
            for (SXMLNode* pChild : pNode->m_Children)
                nodes.push_back(pChild);
        }
        for (int32_t iEdit = 0; iEdit < 12; ++iEdit)
        {
            // Any node from the status element downwards may be picked. The message root is not in
            // the vector, so no edit can remove the status element and GetFirstChild still finds
            // it afterwards.
            SXMLNode* pNode = nodes[random() % nodes.size()];
            CXMLElement element(pNode);
            switch (random() % 5)
            {
            case 0:
                // The emptiness checks in these cases also protect the arithmetic, since random()
                // % 0 would be undefined.
                if (!pNode->m_Children.empty())
                    element.RemoveChildren(pNode->m_Children[random() % pNode->m_Children.size()]->m_wszName);
                break;
            case 1:
                element.SetText(Wide(texts[random() % std::size(texts)]));
                break;
            case 2:
                if (!pNode->m_Children.empty())
                    element.AddChildCopy(CXMLElement(pNode->m_Children[random() % pNode->m_Children.size()]));
                break;
            case 3:
                if (!pNode->m_Attributes.IsEmpty())
                    pNode->m_Attributes.Set(pNode->m_Attributes.begin()->first, Wide(texts[random() % std::size(texts)]));
                break;
            default:
                // Swaps the raw child pointers, which leaves each node's recorded position behind.
                // The walk below puts the positions right again.
                if (pNode->m_Children.size() > 1)
                    std::swap(pNode->m_Children.front(), pNode->m_Children.back());
                break;
            }
            // Edits may have removed nodes: walk again.
            nodes.assign(1, root.GetFirstChild().GetNode());
            for (size_t i = 0; i < nodes.size(); ++i)
            {
                for (SXMLNode* pChild : nodes[i]->m_Children)
                {
                    // Restores the links that the edits can leave stale: every child points to its
                    // parent and, in the loop below, carries its index as position.
                    pChild->m_pParent = nodes[i];
                    nodes.push_back(pChild);
                }
                for (size_t j = 0; j < nodes[i]->m_Children.size(); ++j)
                    nodes[i]->m_Children[j]->m_iPosition = static_cast<int32_t>(j);
            }
        }
        // Keeps the edited document as text, purely so that a failure message shows the input that
        // caused it.
        std::string sEdited;
        document.SaveToUtf8Text(sEdited);
        CCaptureDeviceStatus read = *stores[random() % 2];
        read.Read(root.GetFirstChild());
        // The first read normalises the input, for example yes becomes True, so the fixed point is
        // this text and not the edited one.
        std::string sFirst = WriteStatus(read);
        ExpectWrittenWithoutTree(read, sEdited);
        for (const CCaptureDeviceStatus* pStore : stores)
        {
            // Reads the same text over both stores. A value that the writer left out would let the
            // stored one show through, and the two results would differ.
            CCaptureDeviceStatus again = ReadStatus(sFirst, *pStore);
            EXPECT_EQ(WriteStatus(again), sFirst) << sEdited;
        }
    }
}

// Long lists come back whole: 100,000 input ports and 20,000 video channels.
TEST(CaptureDeviceStatusXML, LongListsRoundTrip)
{
    CCaptureDeviceStatus status;
    for (int32_t i = 0; i < 100000; ++i)
        status.InputPorts.push_back({i, u"p"});
    // The arguments follow i, so a lost, repeated or misplaced channel makes the comparison fail
    // and not just a wrong count.
    for (int32_t i = 0; i < 20000; ++i)
        status.VideoChannels.push_back(VideoChannel(u"v", i, i % 60));
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    status.Write(root);
    CCaptureDeviceStatus read;
    // Reads straight from the tree that Write built. No text is saved or parsed in between, so
    // this exercises the element lists alone.
    read.Read(root.GetFirstChild());
    EXPECT_EQ(read.InputPorts, status.InputPorts);
    EXPECT_EQ(read.VideoChannels, status.VideoChannels);
}

TEST(CaptureDeviceStatusXML, SummaryEntry)
{
    CCaptureDeviceStatus status = LargeStatus();
    // Disabled channels are left out of the summary, but the others keep their index in the
    // status: with 0 and 2 off, the two entries carry 1 and 3.
    status.VideoChannels[0].Enable = false;
    status.VideoChannels[2].Enable = false;
    status.AudioChannels[0].Enable = false;
    // Three ports in the status against two in the configuration, so the shorter length decides
    // and the third port is dropped.
    status.InputPorts.resize(3);
    CCaptureDeviceStatusExtension extension;
    extension.SetPartialPower(0.75);
    extension.SetChargingState(2);
    SDevicesSummaryMessage summary;
    // An entry that is already there, to show that the status is appended after it. That is why
    // the new entry is looked up at index 1.
    summary.Append(SDevicesSummaryEntry{});
    status.AppendToDevicesSummary(Configuration(2), extension, summary);
    ASSERT_EQ(summary.CaptureDevices.size(), 2u);
    const SDevicesSummaryEntry& entry = summary.CaptureDevices[1];
    EXPECT_EQ(entry.DeviceID, 10234);
    EXPECT_EQ(entry.Name, u"Loading bay");
    ASSERT_EQ(entry.VideoChannels.size(), 2u);
    EXPECT_EQ(entry.VideoChannels[0], (SSummaryChannel{1, u"Camera B", true, 2}));
    EXPECT_EQ(entry.VideoChannels[1].Index, 3);
    ASSERT_EQ(entry.AudioChannels.size(), 1u);
    EXPECT_EQ(entry.AudioChannels[0], (SSummaryChannel{1, u"Line in", false, 0}));
    // Input ports as far as the configuration has them.
    ASSERT_EQ(entry.InputPorts.size(), 2u);
    // The 11 is the configured default of port 1 (10 + 1), which shows that status and
    // configuration are paired by index.
    EXPECT_EQ(entry.InputPorts[1], (SSummaryInputPort{1, 1, 11, u"Port 2"}));
    // Output ports are not limited by the configuration: all eight appear although only two input
    // ports are configured.
    ASSERT_EQ(entry.OutputPorts.size(), 8u);
    EXPECT_EQ(entry.OutputPorts[7], (SSummaryOutputPort{7, 0, u"Port 8"}));
    EXPECT_EQ(entry.PartialPower, 0.75);
    EXPECT_EQ(entry.ChargingState, 2);

    // No configured input port: no input ports, all output ports.
    SDevicesSummaryMessage other;
    status.AppendToDevicesSummary(Configuration(0), CCaptureDeviceStatusExtension{}, other);
    ASSERT_EQ(other.CaptureDevices.size(), 1u);
    EXPECT_TRUE(other.CaptureDevices[0].InputPorts.empty());
    EXPECT_EQ(other.CaptureDevices[0].OutputPorts.size(), 8u);
    // An extension that was never filled gives -1.0 for the power and 0 for the charging state, so
    // unknown power stays distinct from an empty battery's 0.
    EXPECT_EQ(other.CaptureDevices[0].PartialPower, -1.0);
    EXPECT_EQ(other.CaptureDevices[0].ChargingState, 0);
}
