/*
 * Checks how the status record of a capture device answers queries and how it takes in setters,
 * device events, monitor messages and binary rate packets. Every test but the one on defaults
 * starts from TwoOfEach, a filled record with known values, so the expected numbers can be traced
 * back to it. Event and Message build the inputs, and State turns the record into one string, so
 * that "nothing changed" is a single comparison of the string before and after. Each test builds
 * its own records, and so the tests do not depend on the order they run in.
 */
#include "messaging/context/BinaryPacketFields.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Geofences.h"
#include "records/MonitorMessage.h"
#include "records/tests/StatusTestTools.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

using namespace records_test;

namespace
{
// Two of each list, so that index 1 is good and index 2 is not.
CCaptureDeviceStatus TwoOfEach()
{
    // Many expectations below rest on these exact values and list lengths. Adding an entry to a
    // list makes index 2 valid there, and the tests that use 2 as a bad index would then fail.
    CCaptureDeviceStatus status;
    status.DeviceID = 5;
    status.VideoChannels = {VideoChannel(u"V0", 1000, 10), VideoChannel(u"V1", 2000, 20)};
    // Channel 0 keeps the default single encoder and channel 1 has two separate ones, so both ways
    // of choosing an encoder can be tested on one record.
    status.VideoChannels[1].UseSingleEncoder = false;
    status.VideoChannels[1].Controls = {u"a", u"b"};
    // Of the two encoders of channel 1, the control is given to the recording one, which is
    // encoder 1. The monitor message test needs the difference: the same message succeeds for
    // destination 1 and fails for destination 0.
    status.VideoChannels[1].RecordingEncoder().EncoderControls = {u"x"};
    status.AudioChannels = {AudioChannel(u"A0"), AudioChannel(u"A1")};
    status.AudioChannels[1].Controls = {u"low"};
    status.AudioOutChannels = {AudioChannel(u"O0"), AudioChannel(u"O1")};
    status.AudioOutChannels[1].Controls = {u"mute"};
    SSerialPortStatus serial;
    serial.Name = u"S";
    serial.BaudRate = 9600;
    status.SerialPorts = {serial, serial};
    // A port is given as its value, then its name.
    status.InputPorts = {{1, u"I0"}, {0, u"I1"}};
    status.OutputPorts = {{0, u"O0"}, {1, u"O1"}};
    SPtzEngineStatus engine;
    engine.Name = u"E";
    // "Gate" is listed twice on purpose: a search by name has to give index 0, while index 2 can
    // still be read directly.
    engine.PtzLocations = {u"Gate", u"Dock", u"Gate"};
    engine.PtzPresets = {{4, u"Home"}, {9, u"Far"}};
    status.PtzEngines = {engine, engine};
    // Three entries, unlike the other lists, so index 2 is good here. Tests that use 2 as a bad
    // index replace it with 3 for phone entries.
    status.PhoneEntries = {{u"P0", u"100", false}, {u"P1", u"101", true}, {u"P2", u"102", false}};
    status.Controls = {u"g0", u"g1"};
    return status;
}

// The whole observable state: the written tree and the one field that is
// kept in memory only.
std::string State(CCaptureDeviceStatus& status)
{
    // The default audio channel is added by hand because the written tree does not carry it.
    // Without it, the device event that sets this field would appear to change nothing. A new
    // field that is not written has to be added here too, or the comparisons cannot see it.
    return WriteStatus(status) + " default audio " + std::to_string(status.DefaultAudioChannel);
}

// Builds a device event for device 5, the ID that TwoOfEach gives its record. Fields not passed
// in, such as DoubleValue, keep their defaults.
SCaptureDeviceEvent Event(int32_t iType, int32_t iIndex, int64_t llValue, const char16_t* wszName = u"")
{
    SCaptureDeviceEvent event;
    event.Type = iType;
    event.DeviceID = 5;
    event.Index = iIndex;
    event.Value = llValue;
    event.Name = wszName;
    return event;
}

// Fills only the type and the address. Control, ValueText, MediaStreamDestination and the rates
// keep their defaults until the test sets them.
SMonitorMessage Message(int32_t iType, int32_t iMediaType, int32_t iIndex)
{
    SMonitorMessage message;
    message.Type = iType;
    message.MediaType = iMediaType;
    message.Index = iIndex;
    return message;
}
}

// Pins the values of freshly constructed objects, which other tests build on: a channel made by
// default is enabled, for example, and the setter and event tests switch that off to get a visible
// change.
TEST(CaptureDeviceStatus, Defaults)
{
    CCaptureDeviceStatus status;
    EXPECT_EQ(status.MaxPacketSize, 1000);
    // Both default channels start at 0 although the lists are still empty, so a default channel is
    // not proof that such a channel exists.
    EXPECT_EQ(status.DefaultChannel, 0);
    EXPECT_EQ(status.DefaultAudioChannel, 0);
    EXPECT_TRUE(status.VideoChannels.empty());
    EXPECT_EQ(status.GetKind(), 4);
    uint8_t** ppData = nullptr;
    // With nothing attached the count is 0, even when the pointer passed in is null.
    EXPECT_EQ(status.GetAttachedData(ppData), 0);

    SVideoChannelStatus video;
    EXPECT_TRUE(video.Enable);
    EXPECT_FALSE(video.Streaming);
    EXPECT_TRUE(video.Variable);
    EXPECT_TRUE(video.UseSingleEncoder);
    // Here -1 means that no audio channel is linked, since 0 is a real index. The accessor gives
    // the same -1 for a bad video index.
    EXPECT_EQ(video.AudioChannel, -1);
    EXPECT_EQ(video.SignalState, 0);
    // Encoder 1 can be read on a new channel, without anything having been added first.
    EXPECT_EQ(video.Encoders[1], SVideoEncoderStatus{});
    SAudioChannelStatus audio;
    EXPECT_EQ(audio.NumberOfChannels, 1);
    EXPECT_TRUE(audio.Enable);
    SPtzEngineStatus engine;
    EXPECT_EQ(engine.DefaultLocationIndex, -1);
    EXPECT_EQ(SPtzPreset{}.Number, 0);
    EXPECT_EQ(SCaptureDevicePort{}.Value, 0);
}

// Every accessor on indexes past either end, and on encoders other than 0
// and 1: the fixed answer, and the outputs left as they were.
TEST(CaptureDeviceStatus, BadIndexesAnswerFixedValues)
{
    const CCaptureDeviceStatus status = TwoOfEach();
    // One below the range, one past its end, and both extremes of the type. The extremes catch
    // index checks that overflow or that test only one side.
    for (int32_t iBad : {-1, 2, INT_MIN, INT_MAX})
    {
        SCOPED_TRACE(iBad);
        EXPECT_FALSE(status.IsVideoChannelEnabled(iBad));
        EXPECT_FALSE(status.IsVideoChannelStreaming(iBad));
        EXPECT_FALSE(status.IsVideoChannelVariable(iBad));
        EXPECT_FALSE(status.IsAudioChannelEnabled(iBad));
        EXPECT_FALSE(status.IsAudioChannelStreaming(iBad));
        EXPECT_FALSE(status.IsAudioChannelVariable(iBad));
        EXPECT_FALSE(status.IsAudioOutChannelEnabled(iBad));
        EXPECT_FALSE(status.IsSerialPortEnabled(iBad));
        EXPECT_FALSE(status.IsMotionDetectionEnabled(iBad));
        EXPECT_FALSE(status.IsMotionDetected(iBad));
        // The one flag here that answers true on a bad index, in line with the default of
        // UseSingleEncoder.
        EXPECT_TRUE(status.UsesSingleEncoder(iBad));
        EXPECT_EQ(status.GetVideoChannelAudioChannel(iBad), -1);
        EXPECT_EQ(status.GetAudioBitrate(iBad), 0);
        EXPECT_EQ(status.GetAudioSampleRate(iBad), 0);
        EXPECT_EQ(status.GetAudioNumberOfChannels(iBad), 0);
        EXPECT_EQ(status.GetAudioCompressionAlgorithm(iBad), 0);
        EXPECT_EQ(status.GetSerialPortBaudRate(iBad), 0);
        EXPECT_EQ(status.GetPtzLocationsCount(iBad), 0);
        EXPECT_EQ(status.FindPtzLocation(iBad, u"Gate"), -1);
        EXPECT_EQ(status.FindPtzPreset(iBad, u"Home"), -1);

        // Marker values that no getter would produce from this record. They are checked after the
        // whole group of failing calls, so a single write to an output shows up.
        WideString wsText = u"kept";
        int32_t iA = 77, iB = 78;
        bool bFlag = true;
        EXPECT_FALSE(status.GetVideoChannelName(iBad, wsText));
        EXPECT_FALSE(status.GetAudioChannelName(iBad, wsText));
        EXPECT_FALSE(status.GetAudioOutChannelName(iBad, wsText));
        EXPECT_FALSE(status.GetSerialPortName(iBad, wsText));
        EXPECT_FALSE(status.GetAudioCompressionAlgorithmName(iBad, wsText));
        EXPECT_FALSE(status.GetInputPort(iBad, iA, wsText));
        EXPECT_FALSE(status.GetOutputPort(iBad, iA, wsText));
        EXPECT_FALSE(status.GetPtzEngineName(iBad, wsText));
        EXPECT_FALSE(status.GetPtzPreset(iBad, 0, iA, wsText));
        // Engine 0 is good here and only the preset index is bad. The engine has two presets, so 2
        // is already past the end.
        EXPECT_FALSE(status.GetPtzPreset(0, iBad, iA, wsText));
        EXPECT_FALSE(status.GetPtzDefaultLocation(iBad, iA, iB));
        // Only 2 is moved to 3, because index 2 is the third phone entry. Adding 1 to every value
        // would turn -1 into the good index 0 and overflow on INT_MAX.
        EXPECT_FALSE(status.GetPhoneEntry(iBad + (iBad == 2 ? 1 : 0), wsText, wsText, bFlag));
        EXPECT_EQ(wsText, u"kept");
        EXPECT_EQ(iA, 77);
        EXPECT_EQ(iB, 78);
        EXPECT_TRUE(bFlag);

        SAudioChannelParameters audio;
        audio.Name = u"untouched";
        EXPECT_FALSE(status.GetAudioChannelParameters(iBad, audio));
        EXPECT_FALSE(status.GetAudioOutChannelParameters(iBad, audio));
        EXPECT_EQ(audio.Name, u"untouched");
        // Index is -1 in a new parameters object, so this shows that the failed calls did not fill
        // in a channel number.
        EXPECT_EQ(audio.Index, -1);

        // The stored location alone empties its text on failure.
        wsText = u"kept";
        EXPECT_FALSE(status.GetPtzLocation(0, iBad + (iBad == 2 ? 1 : 0), wsText));
        EXPECT_EQ(wsText, u"");
        // The text has to be filled again because the call before emptied it. Otherwise this
        // second check would pass even if the function left its output alone.
        wsText = u"kept";
        EXPECT_FALSE(status.GetPtzLocation(iBad, 0, wsText));
        EXPECT_EQ(wsText, u"");
    }
    // Pairs a bad channel with a good encoder, then a good channel with a bad encoder. The first
    // element names its type so that the others can be plain braces.
    for (auto [iChannel, iEncoder] : {std::pair{-1, 0}, {2, 0}, {0, 2}, {0, -1}, {1, INT_MAX}})
    {
        SCOPED_TRACE(std::to_string(iChannel) + "/" + std::to_string(iEncoder));
        EXPECT_EQ(status.GetVideoBitrate(iChannel, iEncoder), 0);
        EXPECT_EQ(status.GetVideoRequestedBitrate(iChannel, iEncoder), 0);
        EXPECT_EQ(status.GetVideoFrameRate(iChannel, iEncoder), 0);
        EXPECT_EQ(status.GetVideoRequestedFrameRate(iChannel, iEncoder), 0);
        EXPECT_EQ(status.GetVideoCompressionAlgorithm(iChannel, iEncoder), 0);
        int32_t iWidth = 5, iHeight = 6;
        EXPECT_FALSE(status.GetVideoImageSize(iChannel, iEncoder, iWidth, iHeight));
        EXPECT_EQ(iWidth, 5);
        WideString wsName = u"kept";
        EXPECT_FALSE(status.GetVideoCompressionAlgorithmName(iChannel, iEncoder, wsName));
        EXPECT_EQ(wsName, u"kept");
        SVideoChannelParameters video;
        // The pair 0/2 fails although channel 0 uses a single encoder: the encoder index must be 0
        // or 1 even when one encoder answers for both.
        EXPECT_FALSE(status.GetVideoChannelParameters(iChannel, iEncoder, video));
        EXPECT_EQ(video.Index, -1);
    }
}

TEST(CaptureDeviceStatus, GettersOnGoodIndexes)
{
    CCaptureDeviceStatus status = TwoOfEach();
    status.VideoChannels[1].DetectMotion = true;
    status.VideoChannels[1].AudioChannel = 1;
    // Code 11 is picked because it has no row in the table of audio names, which the name lookup
    // below relies on.
    status.AudioChannels[1].CompressionAlgorithm = 11;
    EXPECT_TRUE(status.IsVideoChannelStreaming(1));
    EXPECT_TRUE(status.IsMotionDetectionEnabled(1));
    EXPECT_FALSE(status.UsesSingleEncoder(1));
    EXPECT_EQ(status.GetVideoChannelAudioChannel(1), 1);
    // The channel was built with 2000, and its recording encoder is expected at 4000. Because the
    // two encoders differ, a getter that reads the wrong one is caught.
    EXPECT_EQ(status.GetVideoBitrate(1, 1), 4000);
    EXPECT_EQ(status.GetVideoRequestedBitrate(1, 0), 2000);
    EXPECT_EQ(status.GetVideoCompressionAlgorithm(1, 1), 10);
    int32_t iWidth = 0, iHeight = 0;
    EXPECT_TRUE(status.GetVideoImageSize(1, 1, iWidth, iHeight));
    EXPECT_EQ(iWidth, 1920);
    EXPECT_EQ(iHeight, 1080);
    WideString wsName;
    EXPECT_TRUE(status.GetVideoCompressionAlgorithmName(0, 1, wsName));
    EXPECT_EQ(wsName, u"HEVC");
    // A code without a row gives an empty name, and true.
    EXPECT_TRUE(status.GetAudioCompressionAlgorithmName(1, wsName));
    EXPECT_EQ(wsName, u"");
    EXPECT_EQ(status.GetSerialPortBaudRate(1), 9600);
    int32_t iValue = 0;
    EXPECT_TRUE(status.GetInputPort(1, iValue, wsName));
    EXPECT_EQ(wsName, u"I1");
    EXPECT_EQ(status.GetPtzLocationsCount(1), 3);
    EXPECT_TRUE(status.GetPtzLocation(1, 2, wsName));
    EXPECT_EQ(wsName, u"Gate");
    // The first match wins: "Gate" is at 0 and at 2, and the answer is 0. The next line shows that
    // upper and lower case matter.
    EXPECT_EQ(status.FindPtzLocation(0, u"Gate"), 0);
    EXPECT_EQ(status.FindPtzLocation(0, u"gate"), -1);
    EXPECT_EQ(status.FindPtzPreset(1, u"Far"), 1);
    EXPECT_EQ(status.FindPtzPreset(1, u"far"), -1);
    int32_t iNumber = 0, iTime = 0;
    EXPECT_TRUE(status.GetPtzPreset(0, 1, iNumber, wsName));
    EXPECT_EQ(iNumber, 9);
    // True only says that the engine exists. This engine has no default location, so the number
    // comes back as -1, replacing the 9 left by the preset call above.
    EXPECT_TRUE(status.GetPtzDefaultLocation(0, iNumber, iTime));
    EXPECT_EQ(iNumber, -1);
    WideString wsNumber;
    bool bSendImage = false;
    EXPECT_TRUE(status.GetPhoneEntry(1, wsName, wsNumber, bSendImage));
    EXPECT_EQ(wsNumber, u"101");
    EXPECT_TRUE(bSendImage);
}

TEST(CaptureDeviceStatus, ChannelParameters)
{
    CCaptureDeviceStatus status = TwoOfEach();
    status.VideoChannels[0].Deinterlace = true;
    SVideoChannelParameters video;
    // A field the getter does not fill. It is expected to be 90 still after a successful call, so
    // callers must not count on every member being reset.
    video.Rotation = 90;
    // A single encoder answers for both destinations.
    ASSERT_TRUE(status.GetVideoChannelParameters(0, 1, video));
    EXPECT_EQ(video.Index, 0);
    EXPECT_EQ(video.Name, u"V0");
    EXPECT_TRUE(video.Deinterlace);
    EXPECT_EQ(video.Bitrate, 1000);
    EXPECT_EQ(video.Width, 1280);
    EXPECT_EQ(video.CompressionAlgorithm, 7);
    EXPECT_EQ(video.Rotation, 90);
    // Channel 1 has separate encoders, so destination 1 now gives the recording encoder's own
    // values: 4000 where its broadcast encoder has 2000.
    ASSERT_TRUE(status.GetVideoChannelParameters(1, 1, video));
    EXPECT_EQ(video.Bitrate, 4000);
    EXPECT_EQ(video.Width, 1920);
    EXPECT_EQ(video.CompressionAlgorithm, 10);

    SAudioChannelParameters audio;
    ASSERT_TRUE(status.GetAudioOutChannelParameters(1, audio));
    EXPECT_EQ(audio.Index, 1);
    EXPECT_EQ(audio.Name, u"O1");
    EXPECT_EQ(audio.SampleRate, 16000);
    EXPECT_EQ(audio.NumberOfChannels, 1);
    EXPECT_EQ(audio.ChannelSampleSize, 16);

    bool bChanged = false;
    // The parameters were read from output channel 1, named "O1", and go to audio channel 1, named
    // "A1". The flag still stays false, so a different name does not count as a change here.
    audio.Index = 1;
    status.SetAudioChannelParameters(audio, bChanged);
    EXPECT_FALSE(bChanged);
    audio.ChannelSampleSize = 8;
    status.SetAudioChannelParameters(audio, bChanged);
    EXPECT_TRUE(bChanged);
    EXPECT_EQ(status.AudioChannels[1].ChannelSampleSize, 8);
    // Index 2 has no channel. The flag is already true from the step before and cannot show that
    // the call was ignored, so the whole state is compared instead.
    audio.Index = 2;
    audio.Bitrate = 1;
    std::string sBefore = State(status);
    status.SetAudioChannelParameters(audio, bChanged);
    EXPECT_EQ(State(status), sBefore);
}

TEST(CaptureDeviceStatus, SettersReportChangesAndNeverClearTheFlag)
{
    CCaptureDeviceStatus status = TwoOfEach();
    bool bChanged = false;
    // Equal to the requested value: no change, both fields still stored.
    status.VideoChannels[0].BroadcastEncoder().Bitrate = 5;
    // The comparison is with the requested bitrate, 1000, and not with the current one, which was
    // just set to 5. So nothing is reported, yet the current bitrate is brought back to 1000.
    status.SetVideoBitrate(0, 0, 1000, bChanged);
    EXPECT_FALSE(bChanged);
    EXPECT_EQ(status.VideoChannels[0].BroadcastEncoder().Bitrate, 1000);
    status.SetVideoFrameRate(0, 1, 12, bChanged);
    EXPECT_TRUE(bChanged);
    EXPECT_EQ(status.GetVideoRequestedFrameRate(0, 1), 12);
    EXPECT_EQ(status.GetVideoFrameRate(0, 1), 12);
    // The value is already 12, so this call changes nothing, but the flag stays true. One flag can
    // thus be passed through several setters to learn whether at least one of them changed
    // something.
    status.SetVideoFrameRate(0, 1, 12, bChanged);
    EXPECT_TRUE(bChanged);

    // Three calls to one setter: with the value already stored, with a new value, and with a new
    // value on a bad index.
    struct SCase
    {
        const char* szName;
        std::function<void(CCaptureDeviceStatus&, bool&)> fnSame, fnNew, fnBad;
    };
    const SCase cases[] = {
        {"video enabled", [](auto& s, bool& b) { s.SetVideoChannelEnabled(1, true, b); },
         [](auto& s, bool& b) { s.SetVideoChannelEnabled(1, false, b); },
         [](auto& s, bool& b) { s.SetVideoChannelEnabled(2, false, b); }},
        {"audio enabled", [](auto& s, bool& b) { s.SetAudioChannelEnabled(0, true, b); },
         [](auto& s, bool& b) { s.SetAudioChannelEnabled(0, false, b); },
         [](auto& s, bool& b) { s.SetAudioChannelEnabled(-1, false, b); }},
        {"video bitrate", [](auto& s, bool& b) { s.SetVideoBitrate(1, 0, 2000, b); },
         [](auto& s, bool& b) { s.SetVideoBitrate(1, 0, 2001, b); },
         [](auto& s, bool& b) { s.SetVideoBitrate(1, 2, 2001, b); }},
        {"video codec", [](auto& s, bool& b) { s.SetVideoCompressionAlgorithm(1, 1, 10, b); },
         [](auto& s, bool& b) { s.SetVideoCompressionAlgorithm(1, 1, 7, b); },
         [](auto& s, bool& b) { s.SetVideoCompressionAlgorithm(2, 1, 7, b); }},
        {"audio codec", [](auto& s, bool& b) { s.SetAudioCompressionAlgorithm(1, 5, b); },
         [](auto& s, bool& b) { s.SetAudioCompressionAlgorithm(1, 1, b); },
         [](auto& s, bool& b) { s.SetAudioCompressionAlgorithm(2, 1, b); }},
    };
    for (const SCase& c : cases)
    {
        // The order of the steps matters. The same-value and bad-index calls have to run first,
        // while the flag is still false, because after the new value it stays true and could no
        // longer show a wrong report.
        CCaptureDeviceStatus edited = TwoOfEach();
        std::string sBefore = State(edited);
        bool bFlag = false;
        c.fnSame(edited, bFlag);
        EXPECT_FALSE(bFlag) << c.szName;
        EXPECT_EQ(State(edited), sBefore) << c.szName;
        c.fnBad(edited, bFlag);
        EXPECT_FALSE(bFlag) << c.szName;
        EXPECT_EQ(State(edited), sBefore) << c.szName;
        c.fnNew(edited, bFlag);
        EXPECT_TRUE(bFlag) << c.szName;
        EXPECT_NE(State(edited), sBefore) << c.szName;
        std::string sAfter = State(edited);
        // Repeating the new value checks two things: the flag is not cleared, and the state does
        // not move a second time.
        c.fnNew(edited, bFlag);
        EXPECT_TRUE(bFlag) << c.szName; // never cleared
        EXPECT_EQ(State(edited), sAfter) << c.szName;
    }
}

TEST(CaptureDeviceStatus, IsChannelEnabledByMediaType)
{
    CCaptureDeviceStatus status = TwoOfEach();
    // One entry is disabled in each of two lists while its neighbour stays enabled, so reading the
    // wrong index or the wrong list gives a wrong answer.
    status.VideoChannels[1].Enable = false;
    status.AudioOutChannels[0].Enable = false;
    status.VPN = true;
    struct SCase
    {
        int32_t iMediaType, iIndex;
        bool bExpected;
    };
    // Types 1, 2, 7 and 13 depend on the index, and 13 accepts 1 but not 2. Types 9 and 10 answer
    // true even for 99 and -5. Type 15 ignores its index, as 42 shows, and follows the VPN flag.
    // The other types with a false row, such as 0 and 16, name nothing that can be enabled.
    const SCase cases[] = {
        {1, 0, true},  {1, 1, false}, {1, 2, false}, {2, 1, true},  {2, -1, false}, {7, 0, false}, {7, 1, true},
        {9, 99, true}, {10, -5, true}, {12, 0, true}, {13, 1, true}, {13, 2, false}, {15, 42, true}, {0, 0, false},
        {3, 0, false}, {11, 0, false}, {14, 0, false}, {16, 0, false}, {-1, 0, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(status.IsChannelEnabled(c.iMediaType, c.iIndex), c.bExpected) << c.iMediaType << "/" << c.iIndex;
    status.VPN = false;
    EXPECT_FALSE(status.IsChannelEnabled(15, 0));
}

// Each event type the status follows, on a good index: the field it sets.
TEST(CaptureDeviceStatus, DeviceEventsChangeTheirField)
{
    using C = CCaptureDeviceStatus;
    struct SCase
    {
        SCaptureDeviceEvent event;
        std::function<bool(const C&)> fnCheck;
    };
    // Every payload differs from what TwoOfEach holds, because the loop below also demands a
    // visible change. Types 11 and 77 carry their result in the index: the value is 0, and the
    // default channel still becomes 1.
    const SCase cases[] = {
        {Event(1, -1, 2), [](const C& s) { return s.GPSActive; }},
        {Event(2, 1, 64000), [](const C& s) { return s.AudioChannels[1].Bitrate == 64000; }},
        {Event(3, 1, 0), [](const C& s) { return !s.AudioChannels[1].Enable; }},
        {Event(4, 1, 0, u"Mic"), [](const C& s) { return s.AudioChannels[1].Name == u"Mic"; }},
        {Event(5, 1, 1), [](const C& s) { return s.AudioChannels[1].Streaming; }},
        {Event(7, 1, 8000), [](const C& s) { return s.AudioChannels[1].SampleRate == 8000; }},
        {Event(8, 1, 11025), [](const C& s) { return s.AudioChannels[1].EncodedSampleRate == 11025; }},
        {Event(9, 1, 2), [](const C& s) { return s.AudioChannels[1].NumberOfChannels == 2; }},
        {Event(10, 1, 1), [](const C& s) { return s.VideoChannels[1].AudioChannel == 1; }},
        {Event(11, 1, 0), [](const C& s) { return s.DefaultAudioChannel == 1; }},
        {Event(12, 1, 9), [](const C& s) { return s.AudioOutChannels[1].Bitrate == 9; }},
        {Event(13, 1, 0), [](const C& s) { return !s.AudioOutChannels[1].Enable; }},
        {Event(14, 1, 0, u"Spk"), [](const C& s) { return s.AudioOutChannels[1].Name == u"Spk"; }},
        {Event(15, 1, 1), [](const C& s) { return s.AudioOutChannels[1].Streaming; }},
        {Event(17, 1, 22050), [](const C& s) { return s.AudioOutChannels[1].SampleRate == 22050; }},
        {Event(18, 1, 2), [](const C& s) { return s.AudioOutChannels[1].NumberOfChannels == 2; }},
        {Event(23, -1, 0, u"LTE"), [](const C& s) { return s.Technology == u"LTE"; }},
        {Event(24, -1, 0, u"Net"), [](const C& s) { return s.ProviderName == u"Net"; }},
        {Event(29, -1, 0, u"New"), [](const C& s) { return s.Name == u"New"; }},
        {Event(35, 1, 0, u"Door"), [](const C& s) { return s.InputPorts[1].Name == u"Door"; }},
        {Event(36, 1, 7), [](const C& s) { return s.InputPorts[1].Value == 7; }},
        {Event(41, -1, 1400), [](const C& s) { return s.MaxPacketSize == 1400; }},
        {Event(48, -1, 0, u"Hi"), [](const C& s) { return s.PhoneText == u"Hi"; }},
        {Event(49, -1, 1), [](const C& s) { return s.PhoneTextEnable; }},
        {Event(50, -1, 1), [](const C& s) { return s.PhoneTextActive; }},
        {Event(52, 1, 0), [](const C& s) { return !s.SerialPorts[1].Enable; }},
        {Event(53, 1, 1), [](const C& s) { return s.SerialPorts[1].Streaming; }},
        {Event(54, 1, 0, u"COM"), [](const C& s) { return s.SerialPorts[1].Name == u"COM"; }},
        {Event(55, 1, 115200), [](const C& s) { return s.SerialPorts[1].BaudRate == 115200; }},
        {Event(63, -1, 1), [](const C& s) { return s.HasRecordableStorage; }},
        {Event(64, -1, 3600), [](const C& s) { return s.RestartPeriod == 3600; }},
        {Event(65, 0, 0), [](const C& s) {
             // Index 0 is removed and the rest move down: P0, P1, P2 becomes P1, P2. An index
             // remembered from before the event then points at a different entry.
             return s.PhoneEntries.size() == 2 && s.PhoneEntries[0].Name == u"P1" && s.PhoneEntries[1].Name == u"P2";
         }},
        {Event(66, 1, 0), [](const C& s) { return !s.VideoChannels[1].Enable; }},
        {Event(67, 1, 0, u"Yard"), [](const C& s) { return s.VideoChannels[1].Name == u"Yard"; }},
        {Event(68, 0, 0), [](const C& s) { return !s.VideoChannels[0].Streaming; }},
        {Event(70, 1, 777), [](const C& s) {
             // Both the current and the requested bitrate of encoder 0 are set. Encoder 1 keeps
             // its 4000, so the event does not reach the recording encoder.
             return s.VideoChannels[1].Encoders[0].Bitrate == 777 && s.VideoChannels[1].Encoders[0].RequestedBitrate == 777 &&
                    s.VideoChannels[1].Encoders[1].Bitrate == 4000;
         }},
        {Event(71, 1, 5), [](const C& s) {
             return s.VideoChannels[1].Encoders[0].FrameRate == 5 && s.VideoChannels[1].Encoders[0].RequestedFramerate == 5;
         }},
        {Event(73, 1, 0, u"Missing"), [](const C& s) { return s.VideoChannels[1].SignalState == 1; }},
        {Event(75, 1, 1), [](const C& s) { return s.VideoChannels[1].MotionDetected; }},
        {Event(76, 1, 1), [](const C& s) { return s.VideoChannels[1].DetectMotion; }},
        {Event(77, 1, 0), [](const C& s) { return s.DefaultChannel == 1; }},
        {Event(80, 1, 0, u"Siren"), [](const C& s) { return s.OutputPorts[1].Name == u"Siren"; }},
        {Event(81, 1, -3), [](const C& s) { return s.OutputPorts[1].Value == -3; }},
    };
    // Collects the types in the table so that the loops below can tell followed types from the
    // others. A type that starts to change the status needs a row above, or those loops fail.
    std::set<int32_t> applied;
    for (const SCase& c : cases)
    {
        CCaptureDeviceStatus status = TwoOfEach();
        std::string sBefore = State(status);
        status.ApplyDeviceEvent(c.event);
        EXPECT_TRUE(c.fnCheck(status)) << "type " << c.event.Type;
        // The check alone would also pass if the field had held the value from the start. The
        // changed state shows that the event put it there.
        EXPECT_NE(State(status), sBefore) << "type " << c.event.Type;
        applied.insert(c.event.Type);
    }
    // Each indexed type on a bad index, and every type the status does not
    // follow, change nothing at all.
    for (int32_t iType = -1; iType <= 90; ++iType)
    {
        // Index 2 is one past the end of every list but the three phone entries.
        for (int32_t iIndex : {-2, iType == 65 ? 3 : 2, INT_MAX})
        {
            // These types were applied above with index -1. They do not look at the index, so a
            // bad one would not stop them.
            if (applied.count(iType) && (iType == 1 || iType == 23 || iType == 24 || iType == 29 || iType == 41 ||
                                         (iType >= 48 && iType <= 50) || iType == 63 || iType == 64))
                continue; // no index
            // The low bad index is -2 and not -1, because types 11 and 77 accept -1 as "no default
            // channel".
            CCaptureDeviceStatus status = TwoOfEach();
            std::string sBefore = State(status);
            status.ApplyDeviceEvent(Event(iType, iIndex, 99, u"Detected"));
            EXPECT_EQ(State(status), sBefore) << "type " << iType << " index " << iIndex;
        }
        // Types that are not followed get a second try on index 0. In the loop above, the bad
        // index alone could have kept them from changing something.
        if (applied.count(iType))
            continue;
        CCaptureDeviceStatus status = TwoOfEach();
        std::string sBefore = State(status);
        status.ApplyDeviceEvent(Event(iType, 0, 99, u"Detected"));
        EXPECT_EQ(State(status), sBefore) << "type " << iType;
    }
}

// The hub applies an event to the device's records only when its type can
// change one: every other type must leave all four as they are, whatever the
// event carries.
TEST(CaptureDeviceStatus, TypesThatChangeNoRecordLeaveEveryRecordAsItIs)
{
    struct SProbe
    {
        int32_t iIndex;
        int64_t llValue;
        const char16_t* wszName;
    };
    // Good and bad indexes, with values that are positive, zero, negative and wider than 32 bits,
    // each with a different name, so that a change that depends on one kind of payload still
    // shows.
    const SProbe probes[] = {{0, 1, u"x"}, {1, 0, u"y"}, {-1, -1, u""}, {1, 0x100000002LL, u"High"}};
    int iUnchanging = 0;
    for (int32_t iType = 1; iType <= 85; ++iType)
    {
        // This checks one direction only: a type reported as changing nothing must change nothing.
        // A type reported as changing a record is skipped here, even if it changes none.
        if (SCaptureDeviceEvent::ChangesDeviceRecords(iType))
            continue;
        ++iUnchanging;
        for (const SProbe& probe : probes)
        {
            SCaptureDeviceEvent event = Event(iType, probe.iIndex, probe.llValue, probe.wszName);
            // Set by hand because Event leaves it at its default, and a record that reads the
            // floating-point value should get one too.
            event.DoubleValue = 2.5;
            CCaptureDeviceStatus status = TwoOfEach();
            CCaptureDeviceRules rules;
            CCaptureDeviceStatusExtension extension;
            // Compared further down with a new list of the same size, so it needs no copy from
            // before the event.
            FencesList fences(2);
            const std::string sStatus = State(status);
            const std::string sRules = WrittenText([&](CXMLElement root) { rules.Write(root); });
            const std::string sExtension = WriteExtension(extension);
            status.ApplyDeviceEvent(event);
            rules.ApplyDeviceEvent(event);
            EXPECT_FALSE(extension.ApplyDeviceEvent(event)) << iType;
            ApplyZoneEvent(fences, event);
            EXPECT_EQ(State(status), sStatus) << iType;
            EXPECT_EQ(WrittenText([&](CXMLElement root) { rules.Write(root); }), sRules) << iType;
            EXPECT_EQ(WriteExtension(extension), sExtension) << iType;
            EXPECT_EQ(fences, FencesList(2)) << iType;
        }
    }
    // 6, 16, 19, 22, 25, 26, 27, 30, 31, 37, 38, 46, 47, 51, 69, 72, 82 and 85.
    EXPECT_EQ(iUnchanging, 18);
}

TEST(CaptureDeviceStatus, DeviceEventEdgeCases)
{
    CCaptureDeviceStatus status = TwoOfEach();
    // Default channels: -1 or a good index.
    status.ApplyDeviceEvent(Event(77, -1, 0));
    EXPECT_EQ(status.DefaultChannel, -1);
    // Both events are ignored: -2 is below the one negative value allowed, and 2 is past the end
    // of the two channels. The -1 set before therefore stays.
    status.ApplyDeviceEvent(Event(77, -2, 0));
    status.ApplyDeviceEvent(Event(77, 2, 0));
    EXPECT_EQ(status.DefaultChannel, -1);
    status.ApplyDeviceEvent(Event(11, -1, 0));
    EXPECT_EQ(status.DefaultAudioChannel, -1);
    status.ApplyDeviceEvent(Event(11, 2, 0));
    EXPECT_EQ(status.DefaultAudioChannel, -1);
    // The restart period takes no negative value; the packet size takes any.
    status.ApplyDeviceEvent(Event(64, -1, 60));
    // The earlier 60 is there so that a refused -1 can be told from a field that was never set.
    status.ApplyDeviceEvent(Event(64, -1, -1));
    EXPECT_EQ(status.RestartPeriod, 60);
    status.ApplyDeviceEvent(Event(41, -1, -5));
    EXPECT_EQ(status.MaxPacketSize, -5);
    // An int field takes the value's low 32 bits.
    status.ApplyDeviceEvent(Event(41, -1, 0x100000010LL));
    // 0x100000010 has 0x10 in its low 32 bits, which is 16. In the same way INT64_MIN below has
    // only zeros there and gives 0, while -1 stays -1.
    EXPECT_EQ(status.MaxPacketSize, 16);
    status.ApplyDeviceEvent(Event(2, 0, INT64_MIN));
    EXPECT_EQ(status.AudioChannels[0].Bitrate, 0);
    status.ApplyDeviceEvent(Event(2, 0, -1));
    EXPECT_EQ(status.AudioChannels[0].Bitrate, -1);
    // A flag is any value but 0, however large.
    status.ApplyDeviceEvent(Event(1, -1, 0x100000000LL));
    // The low 32 bits of this value are all 0. The flag must be tested on the full 64-bit value,
    // since narrowing it first would give false.
    EXPECT_TRUE(status.GPSActive);
    // Signal state names are exact.
    status.ApplyDeviceEvent(Event(73, 0, 0, u"detected"));
    EXPECT_EQ(status.VideoChannels[0].SignalState, 2);
    // Going through "Unknown" brings the state back to 0. Without this step the 2 expected for
    // "Detected" could be left over from the lower-case text before it.
    status.ApplyDeviceEvent(Event(73, 0, 0, u"Unknown"));
    EXPECT_EQ(status.VideoChannels[0].SignalState, 0);
    status.ApplyDeviceEvent(Event(73, 0, 0, u"Detected"));
    EXPECT_EQ(status.VideoChannels[0].SignalState, 2);
    // The out default channel and the image size are not followed.
    std::string sBefore = State(status);
    status.ApplyDeviceEvent(Event(19, 1, 0));
    status.ApplyDeviceEvent(Event(72, 1, 0x050002D0));
    EXPECT_EQ(State(status), sBefore);
}

TEST(CaptureDeviceStatus, MonitorMessages)
{
    CCaptureDeviceStatus status = TwoOfEach();
    // Type 14: the control list of the media type's channel, or the device's.
    SMonitorMessage control = Message(14, 1, 1);
    // Control is the position in the list: entry 1 of channel 1 goes from "b" to "c".
    control.Control = 1;
    control.ValueText = u"c";
    EXPECT_TRUE(status.ApplyMonitorMessage(control));
    EXPECT_EQ(status.VideoChannels[1].Controls[1], u"c");
    // The same message again gives false, because the text is already stored. The result tells
    // whether something changed, not whether the address was good.
    EXPECT_FALSE(status.ApplyMonitorMessage(control));
    control.MediaType = 11;
    // For media type 11 the list belongs to the device itself, so the channel index is not looked
    // at and even 999 works.
    control.Index = 999;
    EXPECT_TRUE(status.ApplyMonitorMessage(control));
    EXPECT_EQ(status.Controls[1], u"c");
    control.MediaType = 2;
    control.Index = 1;
    // The audio channel and the output channel each have one control, so position 0 is the only
    // good one for the next two messages.
    control.Control = 0;
    EXPECT_TRUE(status.ApplyMonitorMessage(control));
    EXPECT_EQ(status.AudioChannels[1].Controls[0], u"c");
    control.MediaType = 7;
    EXPECT_TRUE(status.ApplyMonitorMessage(control));
    EXPECT_EQ(status.AudioOutChannels[1].Controls[0], u"c");
    std::string sBefore = State(status);
    // In order: a type without a control list, a channel past the end, a control past the end, a
    // negative control, an audio channel with no controls, a device control past the end, and
    // another type without a list.
    for (auto [iMediaType, iIndex, iControl] :
         {std::tuple{13, 1, 0}, {1, 2, 0}, {1, 1, 2}, {1, 1, -1}, {2, 0, 0}, {11, 0, 2}, {0, 1, 0}})
    {
        SMonitorMessage bad = Message(14, iMediaType, iIndex);
        bad.Control = iControl;
        // "z" is stored nowhere in the record, so a false result cannot come from the text being
        // equal already.
        bad.ValueText = u"z";
        EXPECT_FALSE(status.ApplyMonitorMessage(bad)) << iMediaType << "/" << iIndex << "/" << iControl;
    }
    EXPECT_EQ(State(status), sBefore);

    // Type 15: current rates above 0 that differ; the requested ones stay.
    SMonitorMessage rates = Message(15, 1, 1);
    rates.MediaStreamDestination = 1;
    // Only the bitrate is given. The frame rate keeps its default in the message, and the stored
    // 20 must survive.
    rates.Bitrate = 5000;
    EXPECT_TRUE(status.ApplyMonitorMessage(rates));
    EXPECT_EQ(status.GetVideoBitrate(1, 1), 5000);
    EXPECT_EQ(status.GetVideoFrameRate(1, 1), 20);
    EXPECT_FALSE(status.ApplyMonitorMessage(rates));
    rates.FrameRate = -1;
    rates.Bitrate = -1;
    EXPECT_FALSE(status.ApplyMonitorMessage(rates));
    // The bitrate is still -1 from the step before. Each rate is judged on its own, so the
    // unusable bitrate does not hold back the frame rate.
    rates.FrameRate = 7;
    EXPECT_TRUE(status.ApplyMonitorMessage(rates));
    EXPECT_EQ(status.GetVideoFrameRate(1, 1), 7);
    EXPECT_EQ(status.GetVideoRequestedFrameRate(1, 1), 0);
    // A wrong media type, a channel past the end, a destination past the two encoders, and a
    // negative channel.
    for (auto [iMediaType, iIndex, iDestination] : {std::tuple{2, 1, 1}, {1, 2, 1}, {1, 1, 2}, {1, -1, 0}})
    {
        SMonitorMessage bad = Message(15, iMediaType, iIndex);
        bad.MediaStreamDestination = iDestination;
        bad.Bitrate = 123;
        EXPECT_FALSE(status.ApplyMonitorMessage(bad));
    }

    // Type 25: an encoder's control list.
    SMonitorMessage encoder = Message(25, 1, 1);
    // Destination 1 is the recording encoder, the one that was given a control. Control is not
    // set, and the message reaches position 0.
    encoder.MediaStreamDestination = 1;
    encoder.ValueText = u"y";
    EXPECT_TRUE(status.ApplyMonitorMessage(encoder));
    EXPECT_EQ(status.VideoChannels[1].RecordingEncoder().EncoderControls[0], u"y");
    encoder.MediaStreamDestination = 0;
    EXPECT_FALSE(status.ApplyMonitorMessage(encoder)); // no control 0 there
    encoder.MediaStreamDestination = 2;
    EXPECT_FALSE(status.ApplyMonitorMessage(encoder));
    encoder.MediaStreamDestination = 1;
    encoder.MediaType = 2;
    // A new text, since "y" is already stored: now only the media type can be the reason for the
    // false result.
    encoder.ValueText = u"w";
    EXPECT_FALSE(status.ApplyMonitorMessage(encoder));

    // Other types change nothing.
    sBefore = State(status);
    for (int32_t iType = 0; iType <= 40; ++iType)
    {
        if (iType == 14 || iType == 15 || iType == 25)
            continue;
        // Text and both rates are filled in, and the channel is a good one, so a type that was
        // followed by mistake would have something to apply.
        SMonitorMessage other = Message(iType, 1, 1);
        other.ValueText = u"q";
        other.Bitrate = 1;
        other.FrameRate = 1;
        EXPECT_FALSE(status.ApplyMonitorMessage(other)) << iType;
    }
    EXPECT_EQ(State(status), sBefore);
}

TEST(CaptureDeviceStatus, VideoRatesPacket)
{
    CCaptureDeviceStatus status = TwoOfEach();
    SBinaryPacketFields packet;
    packet.m_bptPacketType = bptDeviceChannelValues;
    packet.m_iChannelIndex = 0;
    packet.m_iStreamIndex = 0;
    // A negative rate is stored as it is here, unlike in monitor message type 15, where a rate
    // must be above 0. The bitrate is left unset in the packet, and the channel keeps its 1000.
    packet.m_iFrameRate = -1;
    EXPECT_TRUE(status.ApplyVideoRatesPacket(packet));
    EXPECT_EQ(status.GetVideoFrameRate(0, 0), -1);
    EXPECT_EQ(status.GetVideoBitrate(0, 0), 1000);
    EXPECT_FALSE(status.ApplyVideoRatesPacket(packet));
    // Even the smallest int is taken as a real bitrate. Only the current value moves, and the
    // requested one stays at 1000.
    packet.m_iBitrate = INT_MIN;
    EXPECT_TRUE(status.ApplyVideoRatesPacket(packet));
    EXPECT_EQ(status.GetVideoBitrate(0, 0), INT_MIN);
    EXPECT_EQ(status.GetVideoRequestedBitrate(0, 0), 1000);

    std::string sBefore = State(status);
    // The types just below and above 34, the accepted one, followed by 34 itself with a bad
    // channel or a bad stream on either side of the range.
    for (auto [uiType, iChannel, iStream] :
         {std::tuple{33u, 0, 0}, {35u, 0, 0}, {34u, 2, 0}, {34u, -1, 0}, {34u, 0, 2}, {34u, 0, -1}})
    {
        SBinaryPacketFields bad = packet;
        bad.m_bptPacketType = uiType;
        bad.m_iChannelIndex = iChannel;
        bad.m_iStreamIndex = iStream;
        // Both rates differ from the stored INT_MIN and -1, so the false result has to come from
        // the bad type or index and not from equal values.
        bad.m_iBitrate = 5;
        bad.m_iFrameRate = 5;
        EXPECT_FALSE(status.ApplyVideoRatesPacket(bad)) << uiType << "/" << iChannel << "/" << iStream;
    }
    EXPECT_EQ(State(status), sBefore);
}
