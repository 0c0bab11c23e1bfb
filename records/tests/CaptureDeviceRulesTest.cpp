/*
 * Checks the rules record of a capture device: its defaults, the setters with their index and
 * range checks, the changes that device events make, and its XML forms. There are three written
 * forms, a full one, one for monitors and one for virtual devices, and the expected texts are put
 * together from the same constants, so a constant shows which parts the forms share. Reading lays
 * a text over an existing record, where missing lists become empty but many single values stay.
 * Most comparisons go through the written text, so state that is not written has to be compared
 * separately.
 */
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/tests/RecordSamples.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <limits>
#include <random>

using namespace records_test;

namespace
{
// The full form of an untouched record. Empty lists and switched-off parts still get their
// elements, but values that depend on a switch are missing: Battery has no limit, and LocalControl
// has no starting mode while it is off. The same text is also read back over a populated record.
const std::string NEW_RECORD_TEXT =
    "<kzt:CaptureDeviceRules kzt:DeviceID=\"0\">"
    "<kzt:MediaStreams><kzt:MediaOutputStreams/><kzt:MediaInputStreams/></kzt:MediaStreams>"
    "<kzt:Ports><kzt:PortWakeup kzt:Minutes=\"-1\"><kzt:CellularModem kzt:Enable=\"True\"/></kzt:PortWakeup></kzt:Ports>"
    "<kzt:ForwardingRules/>"
    "<kzt:PhoneTextMessages kzt:MinimalTime=\"60\" kzt:SendOnBatteryEvent=\"False\" kzt:SendOnContactAlarm=\"True\" "
    "kzt:SendOnLocationEvent=\"False\" kzt:SendOnMotionDetection=\"True\" kzt:SendOnTemperatureEvent=\"False\" "
    "kzt:Storage=\"False\"/>"
    "<kzt:Location><kzt:CentralLocation kzt:Distance=\"1000\" kzt:Enable=\"False\" kzt:Latitude=\"0\" "
    "kzt:Longitude=\"0\"/></kzt:Location>"
    "<kzt:MotionDetection><kzt:VMDChParamsVec/></kzt:MotionDetection>"
    "<kzt:VideoChannelRules><kzt:VideoChannels/></kzt:VideoChannelRules>"
    "<kzt:Battery/>"
    "<kzt:TemperatureLimits/>"
    "<kzt:LocalControl kzt:Enable=\"False\"/>"
    "<kzt:AudioChannelRules kzt:AudioChannelsGrouping=\"Fixed\"/>"
    "<kzt:Time><kzt:Synchronization kzt:NTP=\"True\"><kzt:Location kzt:Enable=\"False\"/></kzt:Synchronization>"
    "<kzt:NTP kzt:Enable=\"True\" kzt:ServerAddress=\"pool.ntp.org\"/>"
    "<kzt:Zone kzt:DST=\"False\" kzt:Minutes=\"0\" kzt:Name=\"\"/></kzt:Time>"
    "</kzt:CaptureDeviceRules>";

// %OUT% and %IN% stand where the passwords go, because the monitor form writes them empty and the
// other two forms write them in full. StreamsWithPasswords fills them in.
const std::string POPULATED_STREAMS_PORTS_FORWARDING =
    "<kzt:MediaStreams><kzt:MediaOutputStreams>"
    "<kzt:MediaOutputStream kzt:Address=\"rtmp://push.example/live\" kzt:AudioChannel=\"1\" kzt:Enable=\"True\" "
    "kzt:Name=\"Live\" kzt:Password=\"%OUT%\" kzt:TransportProtocol=\"TCP\" kzt:UserName=\"pusher\" "
    "kzt:VideoChannel=\"0\"/>"
    "</kzt:MediaOutputStreams><kzt:MediaInputStreams>"
    "<kzt:MediaInputStream kzt:Address=\"rtsp://cam.local/1\" kzt:Enable=\"True\" kzt:Name=\"Door\" "
    "kzt:Password=\"%IN%\" kzt:UserName=\"viewer\">"
    "<kzt:VideoChannel kzt:ProcessingAction=\"Transcode\"/><kzt:AudioChannel kzt:ProcessingAction=\"Disable\"/>"
    "</kzt:MediaInputStream></kzt:MediaInputStreams></kzt:MediaStreams>"
    "<kzt:Ports><kzt:PortWakeup kzt:Minutes=\"15\"><kzt:CellularModem kzt:Enable=\"False\"/></kzt:PortWakeup></kzt:Ports>"
    "<kzt:ForwardingRules>"
    "<kzt:ForwardingRule kzt:Address=\"10.0.0.5\" kzt:PortNumber=\"8080\" kzt:Protocol=\"TCP\"/>"
    "<kzt:ForwardingRule kzt:Address=\"cam.local\" kzt:PortNumber=\"554\" kzt:Protocol=\"UDP\"/>"
    "</kzt:ForwardingRules>";

// The part that the virtual device form leaves out. Optional pieces are present in one entry and
// missing in its neighbour: the first motion entry has a zone, a spacial threshold and an output
// port, the second just a light threshold. "Engine" has both temperature limits, "Cabin" only a
// maximum.
const std::string POPULATED_CHANNEL_AND_ALARM_RULES =
    "<kzt:PhoneTextMessages kzt:MinimalTime=\"120\" kzt:SendOnBatteryEvent=\"False\" kzt:SendOnContactAlarm=\"False\" "
    "kzt:SendOnLocationEvent=\"True\" kzt:SendOnMotionDetection=\"True\" kzt:SendOnTemperatureEvent=\"True\" "
    "kzt:Storage=\"True\"/>"
    "<kzt:Location><kzt:CentralLocation kzt:Distance=\"250\" kzt:Enable=\"True\" kzt:Latitude=\"32.1235\" "
    "kzt:Longitude=\"-117.5\"/></kzt:Location>"
    "<kzt:MotionDetection><kzt:VMDChParamsVec>"
    "<kzt:VMDChParams kzt:MotionSpacialThreshold=\"4000\">"
    "<kzt:RectZone kzt:XEnd=\"9000\" kzt:XStart=\"100\" kzt:YEnd=\"8000\" kzt:YStart=\"200\"/>"
    "<kzt:OutputPort kzt:DetectionValue=\"0\" kzt:Index=\"2\"/></kzt:VMDChParams>"
    "<kzt:VMDChParams kzt:MotionLightThreshold=\"300\"/>"
    "</kzt:VMDChParamsVec></kzt:MotionDetection>"
    "<kzt:VideoChannelRules><kzt:VideoChannels>"
    "<kzt:VideoChannel kzt:Rotation=\"0\"/>"
    "<kzt:VideoChannel kzt:CameraPowerPortIndex=\"3\" kzt:PowerOnPortValue=\"1\" kzt:Rotation=\"180\"/>"
    "</kzt:VideoChannels></kzt:VideoChannelRules>"
    "<kzt:Battery kzt:MinPartialPower=\"0.25\"/>"
    "<kzt:TemperatureLimits>"
    "<kzt:TemperatureLimitsEntry kzt:MaximumTemperature=\"90\" kzt:MinimumTemperature=\"-10\" kzt:Name=\"Engine\"/>"
    "<kzt:TemperatureLimitsEntry kzt:MaximumTemperature=\"45\" kzt:Name=\"Cabin\"/>"
    "</kzt:TemperatureLimits>";

// Written in the full and virtual device forms, but not in the monitor form. The starting mode
// appears here because local control is on.
const std::string POPULATED_LOCAL_CONTROL =
    "<kzt:LocalControl kzt:Enable=\"True\" kzt:InitialOperationMode=\"Low Power\"/>"
    "<kzt:AudioChannelRules kzt:AudioChannelsGrouping=\"Multiple Channels\"/>";

// Kept apart from the clock settings because the monitor form writes the zone alone inside its
// Time element, while the other forms write the clock settings before it.
const std::string POPULATED_ZONE = "<kzt:Zone kzt:DST=\"True\" kzt:Minutes=\"-480\" kzt:Name=\"Pacific\"/>";
const std::string POPULATED_CLOCK = "<kzt:Synchronization kzt:NTP=\"False\"><kzt:Location kzt:Enable=\"True\"/>"
                                    "</kzt:Synchronization><kzt:NTP kzt:Enable=\"False\" kzt:ServerAddress=\"ntp.local\"/>";

// Goes on searching after the inserted text, so a replacement that contains sFrom is not replaced
// again: with "X" to "XX", "aXb" becomes "aXXb" and the search goes on at position 3. sFrom must
// not be empty, because an empty text is found at every position and the loop would not end.
std::string Replace(std::string sText, const std::string& sFrom, const std::string& sTo)
{
    for (size_t uiAt = sText.find(sFrom); uiAt != std::string::npos; uiAt = sText.find(sFrom, uiAt + sTo.size()))
        sText.replace(uiAt, sFrom.size(), sTo);
    return sText;
}

// The passwords are put into the XML as they are, so they must not contain characters that the
// writer would escape. The output password goes in first; a "%IN%" inside it would be replaced by
// the second step.
std::string StreamsWithPasswords(const std::string& sOut, const std::string& sIn)
{
    return Replace(Replace(POPULATED_STREAMS_PORTS_FORWARDING, "%OUT%", sOut), "%IN%", sIn);
}

std::string WriteRules(CCaptureDeviceRules& rules)
{
    return WrittenText([&](CXMLElement root) { rules.Write(root); });
}

// As the record is passed by value, the caller's rules are the base for the overlay and do not
// change. Without a second argument the text is read over the defaults.
CCaptureDeviceRules ReadRules(const std::string& sInner, CCaptureDeviceRules rules = {})
{
    CXMLDocument document;
    EXPECT_TRUE(rules.Read(ParseRecord(document, sInner)));
    return rules;
}

// The defaults stand for "not given": index -1 names no channel or stream, so a row that forgets
// an index it needs changes nothing. The name must not be null, as it is assigned to a string. The
// device id matches the one in the populated record.
SCaptureDeviceEvent Event(int32_t iType, int32_t iIndex = -1, int64_t llValue = 0, double dValue = 0,
                          const char16_t* wszName = u"")
{
    SCaptureDeviceEvent event;
    event.Type = iType;
    event.DeviceID = 4711;
    event.Index = iIndex;
    event.Value = llValue;
    event.DoubleValue = dValue;
    event.Name = wszName;
    return event;
}

// Fields compared as the full form shows them, plus the in-memory flag.
void ExpectSameRules(CCaptureDeviceRules& a, CCaptureDeviceRules& b)
{
    // A value whose flag is off is not written, so two records that differ just in such a value
    // pass as the same here.
    EXPECT_EQ(WriteRules(a), WriteRules(b));
    EXPECT_EQ(a.DistanceTriggerActive, b.DistanceTriggerActive);
}
}

TEST(CaptureDeviceRules, NewRecordHasTheDefaults)
{
    CCaptureDeviceRules rules;
    EXPECT_EQ(rules.GetKind(), 5);
    // The record has no attached data: the size is 0 and the pointer stays null.
    uint8_t** ppData = nullptr;
    EXPECT_EQ(rules.GetAttachedData(ppData), 0);
    EXPECT_EQ(ppData, nullptr);
    EXPECT_EQ(rules.DeviceID, 0);
    EXPECT_TRUE(rules.PhoneTextMessages.SendOnContactAlarm);
    EXPECT_TRUE(rules.PhoneTextMessages.SendOnMotionDetection);
    EXPECT_FALSE(rules.PhoneTextMessages.SendOnLocationEvent);
    EXPECT_FALSE(rules.PhoneTextMessages.SendOnBatteryEvent);
    EXPECT_FALSE(rules.PhoneTextMessages.SendOnTemperatureEvent);
    EXPECT_FALSE(rules.PhoneTextMessages.Storage);
    EXPECT_EQ(rules.PhoneTextMessages.MinimalTime, 60);
    EXPECT_EQ(rules.Distance, 1000);
    // The getter answers false because no limit is set, but it hands out the stored 0.3 all the
    // same. Callers have to look at the answer and not at the number.
    double dPower = 0;
    EXPECT_FALSE(rules.GetMinPartialPower(dPower));
    EXPECT_EQ(dPower, 0.3);
    EXPECT_EQ(rules.PortWakeupMinutes, -1);
    EXPECT_TRUE(rules.CellularModemEnable);
    EXPECT_TRUE(rules.Time.NtpEnable);
    EXPECT_TRUE(rules.Time.SynchronizeByNtp);
    EXPECT_FALSE(rules.Time.SynchronizeByLocation);
    EXPECT_FALSE(rules.Time.ZoneDST);
    EXPECT_TRUE(rules.Time.ZoneName.empty());
    EXPECT_EQ(rules.Time.NtpServerAddress, DEFAULT_NTP_SERVER_ADDRESS);
    EXPECT_EQ(rules.AudioChannelsGrouping, acgFixed);
    EXPECT_EQ(rules.InitialOperationMode, iomOnline);
    EXPECT_FALSE(rules.LocalControlEnable);
    EXPECT_FALSE(rules.CentralLocationEnable);
    EXPECT_FALSE(rules.DistanceTriggerActive);
    EXPECT_TRUE(rules.VMDChParamsVec.empty());
    EXPECT_TRUE(rules.VideoChannelRules.empty());
    EXPECT_TRUE(rules.MediaStreams.MediaOutputStreams.empty());
    EXPECT_TRUE(rules.MediaStreams.MediaInputStreams.empty());
    EXPECT_TRUE(rules.TemperatureLimits.empty());
    EXPECT_TRUE(rules.ForwardingRules.empty());
}

TEST(CaptureDeviceRules, SetDefaultsRestoresEverythingAndCopiesAreWhole)
{
    CCaptureDeviceRules rules = PopulatedRules();
    // Set by hand because the written text does not show this flag; the text comparison below
    // could not tell whether it was copied or reset.
    rules.DistanceTriggerActive = true;
    CCaptureDeviceRules copy;
    // Assigned in a separate statement so that the assignment operator runs and not the copy
    // constructor.
    copy = rules;
    EXPECT_TRUE(copy.DistanceTriggerActive);
    EXPECT_EQ(WriteRules(copy), WriteRules(rules));
    rules.SetDefaults();
    EXPECT_EQ(WriteRules(rules), NEW_RECORD_TEXT);
    EXPECT_FALSE(rules.DistanceTriggerActive);
    // The copy is its own.
    EXPECT_EQ(copy.ForwardingRules.size(), 2u);
}

TEST(CaptureDeviceRules, ResizeAddsDefaultsAndKeepsExistingEntries)
{
    CCaptureDeviceRules rules;
    // One call sizes the motion entries and the channel rules together, so both lists have the
    // same length and one index fits both.
    rules.ResizeVideoChannelRules(3);
    ASSERT_EQ(rules.VMDChParamsVec.size(), 3u);
    ASSERT_EQ(rules.VideoChannelRules.size(), 3u);
    // In order: flags, spacial threshold, light threshold, output port, detection value, then the
    // start and end of X and Y. Flags 0 means that neither the zone nor a threshold is in force,
    // whatever the numbers beside it say.
    for (const SVMDChannelParams& params : rules.VMDChParamsVec)
        EXPECT_EQ(params, (SVMDChannelParams{0, 5000, 5000, -1, 1, 0, -1, 0, -1}));
    // In order: flags, camera power port, power-on value, rotation. Port -1 means that there is
    // none.
    for (const SVideoChannelRule& rule : rules.VideoChannelRules)
        EXPECT_EQ(rule, (SVideoChannelRule{0, -1, 0, 0}));
    // Gives channel 0 values that differ from the defaults, to show that shrinking and growing the
    // lists leaves the remaining entry alone.
    rules.SetVMDSpacialThreshold(0, true, 1234);
    rules.SetVideoChannelRotation(0, 90);
    rules.SetVideoChannelRotation(2, 270);
    rules.ResizeVideoChannelRules(1);
    ASSERT_EQ(rules.VMDChParamsVec.size(), 1u);
    ASSERT_EQ(rules.VideoChannelRules.size(), 1u);
    EXPECT_EQ(rules.VMDChParamsVec[0].MotionSpacialThreshold, 1234);
    EXPECT_EQ(rules.GetVideoChannelRotation(0), 90);
    rules.ResizeVideoChannelRules(2);
    EXPECT_EQ(rules.GetVideoChannelRotation(1), 0);
    // A negative count acts as 0. Turned into an unsigned size without a check, -4 would ask for
    // an enormous list.
    rules.ResizeVideoChannelRules(-4);
    EXPECT_TRUE(rules.VMDChParamsVec.empty());
    EXPECT_TRUE(rules.VideoChannelRules.empty());
}

TEST(CaptureDeviceRules, RectangleZoneChecksItsBounds)
{
    // One call to SetVMDRectZone with the answer it must give and the flags that entry 0 must have
    // afterwards. 1 is the zone's bit.
    struct SCase
    {
        int32_t iIndex;
        bool bEnable;
        int32_t iXStart, iXEnd, iYStart, iYEnd;
        bool bResult;
        int32_t iFlagsAfter;
    };
    // Entry 0 starts with the zone set to {10, 20, 30, 40}.
    const SCase cases[] = {
        {0, true, 0, 10000, 0, 10000, true, 1},
        {0, true, 5, 5, 0, 10000, false, 1},
        {0, true, 0, 10001, 0, 10000, false, 1},
        {0, true, -1, 100, 0, 100, false, 1},
        {0, true, 0, 100, 50, 50, false, 1},
        {0, true, 0, 100, 0, 10001, false, 1},
        {0, false, 9, 1, 9, 1, true, 0},
        {1, true, 0, 100, 0, 100, false, 1},
        {-1, true, 0, 100, 0, 100, false, 1},
        {INT_MIN, false, 0, 0, 0, 0, false, 1},
    };
    // A zone is accepted when both starts are at least 0, both ends are at most 10000 and each
    // start lies below its end, so 5 to 5 fails and 0 to 10000 passes. Switching the zone off
    // skips these checks, as 9 to 1 shows, but the index is checked in either case.
    for (const SCase& c : cases)
    {
        // A new record for each row, so that a change made by one row cannot hide a failure in the
        // next.
        CCaptureDeviceRules rules;
        rules.ResizeVideoChannelRules(1);
        ASSERT_TRUE(rules.SetVMDRectZone(0, true, 10, 20, 30, 40));
        EXPECT_EQ(rules.SetVMDRectZone(c.iIndex, c.bEnable, c.iXStart, c.iXEnd, c.iYStart, c.iYEnd), c.bResult)
            << c.iIndex << " " << c.iXStart << " " << c.iXEnd << " " << c.iYStart << " " << c.iYEnd;
        const SVMDChannelParams& params = rules.VMDChParamsVec[0];
        EXPECT_EQ(params.Flags, c.iFlagsAfter);
        // Coordinates change only when a call both succeeds and switches the zone on. A refused
        // call and a switch-off must both leave the old zone in place, so that it can be seen
        // unchanged here.
        if (c.bResult && c.bEnable)
            EXPECT_EQ((std::vector<int32_t>{params.XStart, params.XEnd, params.YStart, params.YEnd}),
                      (std::vector<int32_t>{c.iXStart, c.iXEnd, c.iYStart, c.iYEnd}));
        else
            EXPECT_EQ((std::vector<int32_t>{params.XStart, params.XEnd, params.YStart, params.YEnd}),
                      (std::vector<int32_t>{10, 20, 30, 40}));
    }
}

TEST(CaptureDeviceRules, ChannelSettersAnswerFalseForBadIndexes)
{
    CCaptureDeviceRules rules;
    rules.ResizeVideoChannelRules(2);
    // Taken before the bad calls, to show afterwards that none of them changed an entry.
    const CCaptureDeviceRules before = rules;
    // With two channels, 2 is the first index past the end. The extreme values would overflow if
    // the check did arithmetic on the index.
    for (int32_t iIndex : {-1, 2, INT_MIN, INT_MAX})
    {
        EXPECT_FALSE(rules.SetVMDSpacialThreshold(iIndex, true, 1));
        EXPECT_FALSE(rules.SetVMDLightThreshold(iIndex, true, 1));
        EXPECT_FALSE(rules.SetVMDOutputPort(iIndex, 1, 1));
        EXPECT_FALSE(rules.SetCameraPowerPort(iIndex, 1, 1));
        EXPECT_FALSE(rules.SetVideoChannelRotation(iIndex, 90));
        // The answer for a bad index is -1, because 0 is a real rotation.
        EXPECT_EQ(rules.GetVideoChannelRotation(iIndex), -1);
        // There are no forwarding rules yet, so each index is bad here, and the caller's address
        // must keep what it held.
        SForwardingRuleAddress address{u"kept", 7, tpUDP};
        EXPECT_FALSE(rules.GetForwardingRule(iIndex, address));
        EXPECT_EQ(address, (SForwardingRuleAddress{u"kept", 7, tpUDP}));
    }
    EXPECT_EQ(rules.VMDChParamsVec, before.VMDChParamsVec);
    EXPECT_EQ(rules.VideoChannelRules, before.VideoChannelRules);

    // Thresholds: enable sets value and bit, disable clears only the bit.
    EXPECT_TRUE(rules.SetVMDSpacialThreshold(1, true, 700));
    // The spacial threshold has bit 2 and the light threshold bit 4, so both together give 6.
    // Disabling the spacial one leaves 4, and the 1 passed with that call is not stored: the
    // threshold stays 700.
    EXPECT_TRUE(rules.SetVMDLightThreshold(1, true, 800));
    EXPECT_EQ(rules.VMDChParamsVec[1].Flags, 6);
    EXPECT_TRUE(rules.SetVMDSpacialThreshold(1, false, 1));
    EXPECT_EQ(rules.VMDChParamsVec[1].Flags, 4);
    EXPECT_EQ(rules.VMDChParamsVec[1].MotionSpacialThreshold, 700);
    // Output port: both values as given, a negative port meaning none.
    EXPECT_TRUE(rules.SetVMDOutputPort(1, -1, 5));
    // The detection value of 5 is stored even without a port. The camera power port below differs:
    // there a negative port leaves both stored values alone.
    EXPECT_EQ(rules.VMDChParamsVec[1].OutputPortIndex, -1);
    EXPECT_EQ(rules.VMDChParamsVec[1].DetectionValue, 5);
    // Camera power port: a negative port clears the bit and keeps the values.
    EXPECT_TRUE(rules.SetCameraPowerPort(0, 4, 1));
    EXPECT_EQ(rules.VideoChannelRules[0], (SVideoChannelRule{1, 4, 1, 0}));
    EXPECT_TRUE(rules.SetCameraPowerPort(0, -1, 0));
    // The power-on value is still 1 although the call passed 0, and the port is still 4; the
    // cleared bit alone says that no port is in use.
    EXPECT_EQ(rules.VideoChannelRules[0], (SVideoChannelRule{0, 4, 1, 0}));
    // Rotations.
    EXPECT_TRUE(rules.SetVideoChannelRotation(0, 90));
    EXPECT_TRUE(rules.SetVideoChannelRotation(1, 270));
    rules.ResetVideoChannelRotations();
    EXPECT_EQ(rules.GetVideoChannelRotation(0), 0);
    EXPECT_EQ(rules.GetVideoChannelRotation(1), 0);
}

TEST(CaptureDeviceRules, MediaOutputStreamsAppendAtTheEndOnly)
{
    CCaptureDeviceRules rules;
    // An index equal to the number of streams appends, a smaller one replaces, and anything else
    // is refused. In the empty list 1 is therefore already too high, and with two streams 3 is
    // refused while 2 would append.
    EXPECT_FALSE(rules.SetMediaOutputStream(1, true, u"a", u"b", u"c", u"d", 0, 0, tpAny));
    EXPECT_FALSE(rules.SetMediaOutputStream(-1, true, u"a", u"b", u"c", u"d", 0, 0, tpAny));
    EXPECT_TRUE(rules.MediaStreams.MediaOutputStreams.empty());
    EXPECT_TRUE(rules.SetMediaOutputStream(0, true, u"one", u"rtmp://a", u"u1", u"p1", 0, 1, tpTCP));
    EXPECT_TRUE(rules.SetMediaOutputStream(1, false, u"two", u"rtmp://b", u"u2", u"p2", 2, -1, tpUDP));
    EXPECT_FALSE(rules.SetMediaOutputStream(3, true, u"x", u"x", u"x", u"x", 0, 0, tpAny));
    // Replacing keeps the count.
    EXPECT_TRUE(rules.SetMediaOutputStream(0, false, u"uno", u"rtmp://c", u"u3", u"p3", 3, 4, tpAny));
    ASSERT_EQ(rules.MediaStreams.MediaOutputStreams.size(), 2u);

    // The outputs start with values that differ from the stored stream, so an output that is not
    // filled in fails the test.
    bool bEnable = true;
    WideString wsName, wsAddress, wsUser, wsPassword;
    int32_t iVideo = 9, iAudio = 9, iProtocol = 9;
    EXPECT_TRUE(rules.GetMediaOutputStream(1, bEnable, wsName, wsAddress, wsUser, wsPassword, iVideo, iAudio,
                                           iProtocol));
    EXPECT_FALSE(bEnable);
    EXPECT_EQ(wsName, u"two");
    EXPECT_EQ(wsAddress, u"rtmp://b");
    EXPECT_EQ(wsUser, u"u2");
    EXPECT_EQ(wsPassword, u"p2");
    EXPECT_EQ(iVideo, 2);
    EXPECT_EQ(iAudio, -1);
    EXPECT_EQ(iProtocol, tpUDP);
    // A bad index leaves the outputs as they were.
    EXPECT_FALSE(rules.GetMediaOutputStream(2, bEnable, wsName, wsAddress, wsUser, wsPassword, iVideo, iAudio,
                                            iProtocol));
    EXPECT_EQ(wsName, u"two");

    EXPECT_FALSE(rules.DeleteMediaOutputStream(2));
    // Deleting moves the later streams down: "two" goes from index 1 to 0. An index remembered
    // from before a deletion may point to another stream.
    EXPECT_TRUE(rules.DeleteMediaOutputStream(0));
    ASSERT_EQ(rules.MediaStreams.MediaOutputStreams.size(), 1u);
    EXPECT_EQ(rules.MediaStreams.MediaOutputStreams[0].Name, u"two");
    rules.DeleteAllMediaOutputStreams();
    EXPECT_TRUE(rules.MediaStreams.MediaOutputStreams.empty());
}

TEST(CaptureDeviceRules, MediaInputStreamsGiveActionsOfEnabledStreamsOnly)
{
    CCaptureDeviceRules rules;
    EXPECT_FALSE(rules.SetMediaInputStream(1, true, u"a", u"b", u"c", u"d"));
    EXPECT_TRUE(rules.SetMediaInputStream(0, false, u"Door", u"rtsp://door", u"v", u"p"));
    EXPECT_TRUE(rules.SetMediaInputStream(1, true, u"Yard", u"rtsp://yard", u"v", u"p"));
    ASSERT_EQ(rules.MediaStreams.MediaInputStreams.size(), 2u);
    // A new input stream starts by forwarding both video and audio. The setter takes no processing
    // actions, so the test changes them directly in the list.
    EXPECT_EQ(rules.MediaStreams.MediaInputStreams[1].VideoProcessingAction, paForwardAsIs);
    EXPECT_EQ(rules.MediaStreams.MediaInputStreams[1].AudioProcessingAction, paForwardAsIs);
    rules.MediaStreams.MediaInputStreams[0].VideoProcessingAction = paTranscode;
    rules.MediaStreams.MediaInputStreams[1].AudioProcessingAction = paNative;

    // Stream 0 is set to transcode but is not enabled, so the answer is paDisable. The stored
    // action is not touched and shows again once the stream is enabled.
    EXPECT_EQ(rules.GetMediaInputStreamVideoChannel(0), paDisable);
    EXPECT_EQ(rules.GetMediaInputStreamVideoChannel(1), paForwardAsIs);
    EXPECT_EQ(rules.GetMediaInputStreamAudioChannel(1), paNative);
    // A bad index gives the same answer as a disabled stream, so the caller cannot tell the two
    // apart from this result.
    EXPECT_EQ(rules.GetMediaInputStreamVideoChannel(2), paDisable);
    EXPECT_EQ(rules.GetMediaInputStreamAudioChannel(-1), paDisable);
    EXPECT_FALSE(rules.IsMediaInputStreamEnabled(0));
    EXPECT_TRUE(rules.IsMediaInputStreamEnabled(1));
    EXPECT_FALSE(rules.IsMediaInputStreamEnabled(5));
    EXPECT_EQ(rules.CountEnabledMediaInputStreams(), 1);

    // Setting an existing stream keeps its processing actions.
    EXPECT_TRUE(rules.SetMediaInputStream(0, true, u"Door 2", u"rtsp://door2", u"w", u"q"));
    EXPECT_EQ(rules.GetMediaInputStreamVideoChannel(0), paTranscode);
    // Updating index 0 switched that stream on without adding one, so both streams are now
    // counted.
    EXPECT_EQ(rules.CountEnabledMediaInputStreams(), 2);
    bool bEnable = false;
    WideString wsName, wsAddress, wsUser, wsPassword;
    EXPECT_TRUE(rules.GetMediaInputStream(0, bEnable, wsName, wsAddress, wsUser, wsPassword));
    EXPECT_TRUE(bEnable);
    EXPECT_EQ(wsName, u"Door 2");
    EXPECT_EQ(wsAddress, u"rtsp://door2");
    EXPECT_EQ(wsUser, u"w");
    EXPECT_EQ(wsPassword, u"q");
    EXPECT_FALSE(rules.GetMediaInputStream(2, bEnable, wsName, wsAddress, wsUser, wsPassword));

    EXPECT_FALSE(rules.DeleteMediaInputStream(2));
    // The second stream moves to index 0 and takes its settings with it.
    EXPECT_TRUE(rules.DeleteMediaInputStream(0));
    EXPECT_EQ(rules.MediaStreams.MediaInputStreams[0].Name, u"Yard");
}

TEST(CaptureDeviceRules, TemperatureLimitsPerSensorName)
{
    CCaptureDeviceRules rules;
    // A value that no call here sets, so it shows whether a failed getter writes to its output.
    int32_t iValue = 77;
    // Without an entry and without add-if-missing nothing happens.
    EXPECT_FALSE(rules.SetMinimumTemperature(u"Engine", 5, false));
    EXPECT_TRUE(rules.TemperatureLimits.empty());
    // With it the entry is appended with only the minimum set.
    EXPECT_TRUE(rules.SetMinimumTemperature(u"Engine", 5, true));
    // The entry's fields are flags, name, minimum and maximum. Bit 1 says that the minimum counts
    // and bit 2 that the maximum does, so the maximum of 0 is not a limit yet.
    ASSERT_EQ(rules.TemperatureLimits.size(), 1u);
    EXPECT_EQ(rules.TemperatureLimits[0], (STemperatureLimitsEntry{1, u"Engine", 5, 0}));
    // The same call again changes nothing.
    EXPECT_FALSE(rules.SetMinimumTemperature(u"Engine", 5, true));
    // The setters answer whether something changed and not whether the entry exists: here the
    // sensor is known, but 5 is already its minimum.
    EXPECT_FALSE(rules.SetMinimumTemperature(u"Engine", 5, false));
    EXPECT_EQ(rules.TemperatureLimits.size(), 1u);
    EXPECT_TRUE(rules.SetMinimumTemperature(u"Engine", 6, false));
    // The entry exists but its maximum bit is off. The getter answers false and leaves the output
    // at 77, unlike GetMinPartialPower, which hands out its number even when it answers false.
    EXPECT_FALSE(rules.GetMaximumTemperature(u"Engine", iValue));
    EXPECT_EQ(iValue, 77);
    EXPECT_TRUE(rules.SetMaximumTemperature(u"Engine", 90, false));
    EXPECT_TRUE(rules.GetMaximumTemperature(u"Engine", iValue));
    EXPECT_EQ(iValue, 90);
    EXPECT_TRUE(rules.GetMinimumTemperature(u"Engine", iValue));
    EXPECT_EQ(iValue, 6);
    // Names are exact.
    EXPECT_FALSE(rules.GetMinimumTemperature(u"engine", iValue));
    EXPECT_FALSE(rules.SetMaximumTemperature(u"engine", 1, false));
    // Clearing keeps the value and the entry.
    rules.ClearMinimumTemperature(u"Engine");
    // The stored 6 is still in the entry, but with its bit cleared the getter no longer reports
    // it. Flags go from 3 to 2.
    EXPECT_FALSE(rules.GetMinimumTemperature(u"Engine", iValue));
    EXPECT_EQ(rules.TemperatureLimits[0], (STemperatureLimitsEntry{2, u"Engine", 6, 90}));
    // After clearing, setting the same value again is a change.
    EXPECT_TRUE(rules.SetMinimumTemperature(u"Engine", 6, false));
    // Clearing a limit of an unknown sensor does nothing and adds no entry.
    rules.ClearMaximumTemperature(u"Missing");
    rules.ClearMaximumTemperature(u"Engine");
    EXPECT_EQ(rules.TemperatureLimits[0].Flags, 1);
}

TEST(CaptureDeviceRules, BatteryLimit)
{
    CCaptureDeviceRules rules;
    // Stores the value and switches the limit on in one call.
    rules.SetMinPartialPower(0.15);
    double dValue = 0;
    EXPECT_TRUE(rules.GetMinPartialPower(dValue));
    EXPECT_EQ(dValue, 0.15);
    rules.ClearMinPartialPower();
    EXPECT_FALSE(rules.GetMinPartialPower(dValue));
    // Clearing switches the limit off but keeps 0.15, and the getter still hands it out beside its
    // false answer.
    EXPECT_EQ(dValue, 0.15);
    // GetTimeRules gives access to the record's own time settings, not to a copy: what is written
    // through it appears in Time.
    rules.GetTimeRules().ZoneName = u"UTC";
    EXPECT_EQ(rules.Time.ZoneName, u"UTC");
}

// Each row: a change to make from a populated record (temperature entries for
// "Engine" and "Cabin", two video channels, one output stream), the event,
// and the same change made through the fields.
TEST(CaptureDeviceRules, DeviceEventsChangeTheRules)
{
    // The expected change is made directly on the fields, so the result of ApplyDeviceEvent is
    // never compared with itself.
    struct SCase
    {
        const char* szName;
        SCaptureDeviceEvent event;
        std::function<void(CCaptureDeviceRules&)> fnExpected;
    };
    // Integer settings keep the low 32 bits of the 64-bit value: 0x1FFFFFFF0 becomes -16 and
    // 0x100000005 becomes 5. Switches are on for any value but 0, so 5 and -1 both turn them on.
    // For an unknown sensor or a bad index nothing happens. The rows for 78 and 79 clear a
    // threshold's bit when the whole 64-bit value is negative.
    const SCase cases[] = {
        {"20", Event(20, -1, 0, 0.4), [](CCaptureDeviceRules& r) { r.MinPartialPower = 0.4; }},
        {"21", Event(21), [](CCaptureDeviceRules& r) { r.MinPartialPowerSet = false; }},
        {"32", Event(32), [](CCaptureDeviceRules& r) { r.CentralLocationEnable = false; }},
        {"33 on", Event(33, -1, 5), [](CCaptureDeviceRules& r) { r.DistanceTriggerActive = true; }},
        {"33 off", Event(33, -1, 0), [](CCaptureDeviceRules& r) { r.DistanceTriggerActive = false; }},
        {"39", Event(39, 0), [](CCaptureDeviceRules& r) { r.MediaStreams.MediaOutputStreams.clear(); }},
        {"39 bad index", Event(39, 1), [](CCaptureDeviceRules&) {}},
        {"40", Event(40), [](CCaptureDeviceRules& r) { r.MediaStreams.MediaOutputStreams.clear(); }},
        {"42", Event(42, -1, 0x1FFFFFFF0LL, 0, u"Engine"),
         [](CCaptureDeviceRules& r) { r.TemperatureLimits[0].MinimumTemperature = -16; }},
        {"42 sets the bit", Event(42, -1, 3, 0, u"Cabin"),
         [](CCaptureDeviceRules& r) {
             // "Cabin" starts with a maximum only. The event both stores the minimum and switches
             // it on, so the flags go from 2 to 3.
             r.TemperatureLimits[1].MinimumTemperature = 3;
             r.TemperatureLimits[1].Flags |= 1;
         }},
        {"42 unknown sensor", Event(42, -1, 3, 0, u"Roof"), [](CCaptureDeviceRules&) {}},
        {"43", Event(43, -1, 0, 0, u"Engine"), [](CCaptureDeviceRules& r) { r.TemperatureLimits[0].Flags &= ~1; }},
        {"44", Event(44, -1, 100, 0, u"Engine"),
         [](CCaptureDeviceRules& r) { r.TemperatureLimits[0].MaximumTemperature = 100; }},
        {"45", Event(45, -1, 0, 0, u"Cabin"), [](CCaptureDeviceRules& r) { r.TemperatureLimits[1].Flags &= ~2; }},
        {"56", Event(56, -1, 0x100000005LL), [](CCaptureDeviceRules& r) { r.PhoneTextMessages.MinimalTime = 5; }},
        {"57", Event(57, -1, 1), [](CCaptureDeviceRules& r) { r.PhoneTextMessages.SendOnContactAlarm = true; }},
        {"58", Event(58, -1, 0), [](CCaptureDeviceRules& r) { r.PhoneTextMessages.SendOnMotionDetection = false; }},
        {"59", Event(59, -1, 0), [](CCaptureDeviceRules& r) { r.PhoneTextMessages.SendOnLocationEvent = false; }},
        {"60", Event(60, -1, -1), [](CCaptureDeviceRules& r) { r.PhoneTextMessages.SendOnBatteryEvent = true; }},
        {"61", Event(61, -1, 0), [](CCaptureDeviceRules& r) { r.PhoneTextMessages.SendOnTemperatureEvent = false; }},
        {"62", Event(62, -1, 0), [](CCaptureDeviceRules& r) { r.PhoneTextMessages.Storage = false; }},
        {"74", Event(74, 1, 90), [](CCaptureDeviceRules& r) { r.VideoChannelRules[1].Rotation = 90; }},
        {"74 bad index", Event(74, 2, 90), [](CCaptureDeviceRules&) {}},
        {"78 clears", Event(78, 0, -1), [](CCaptureDeviceRules& r) { r.VMDChParamsVec[0].Flags &= ~2; }},
        {"78 sets", Event(78, 1, 4000),
         [](CCaptureDeviceRules& r) {
             // Channel 1 starts with just the light threshold in force, so its flags go from 4 to
             // 6.
             r.VMDChParamsVec[1].MotionSpacialThreshold = 4000;
             r.VMDChParamsVec[1].Flags |= 2;
         }},
        // Negative over 64 bits clears, whatever the low half says.
        {"78 high half", Event(78, 1, INT64_MIN + 5), [](CCaptureDeviceRules&) {}},
        {"79", Event(79, 1, 12),
         [](CCaptureDeviceRules& r) { r.VMDChParamsVec[1].MotionLightThreshold = 12; }},
        {"79 clears", Event(79, 1, -7), [](CCaptureDeviceRules& r) { r.VMDChParamsVec[1].Flags &= ~4; }},
        {"unlisted type", Event(75, 0, 1), [](CCaptureDeviceRules&) {}},
        {"zone entry", Event(83, 0), [](CCaptureDeviceRules&) {}},
    };
    for (const SCase& c : cases)
    {
        // Both records are built again for each row, so the rows do not depend on their order.
        CCaptureDeviceRules applied = PopulatedRules();
        CCaptureDeviceRules expected = PopulatedRules();
        c.fnExpected(expected);
        applied.ApplyDeviceEvent(c.event);
        // Puts the row's name into the messages of failures inside ExpectSameRules, which could
        // not tell otherwise which event was applied.
        SCOPED_TRACE(c.szName);
        ExpectSameRules(applied, expected);
    }
}

TEST(CaptureDeviceRules, FullWriteOfANewRecord)
{
    CCaptureDeviceRules rules;
    // Compares byte for byte, so a change in the order of elements or attributes fails here too,
    // not just a changed default.
    EXPECT_EQ(WriteRules(rules), NEW_RECORD_TEXT);
}

TEST(CaptureDeviceRules, FullWriteOfAPopulatedRecord)
{
    CCaptureDeviceRules rules = PopulatedRules();
    // The full form holds every populated piece, with the passwords readable. Within Time the
    // clock settings come before the zone.
    EXPECT_EQ(WriteRules(rules), "<kzt:CaptureDeviceRules kzt:DeviceID=\"4711\">" +
                                     StreamsWithPasswords("out-secret", "in-secret") +
                                     POPULATED_CHANNEL_AND_ALARM_RULES + POPULATED_LOCAL_CONTROL + "<kzt:Time>" +
                                     POPULATED_CLOCK + POPULATED_ZONE + "</kzt:Time></kzt:CaptureDeviceRules>");
}

// New and populated rules, the populated ones with their optional parts
// (zones, output ports, flagged limits) switched the other way, odd texts in
// the streams and what random events leave.
TEST(CaptureDeviceRules, WritesItsTreesBytesWithoutATree)
{
    // The untouched record covers empty lists and absent optional parts; the populated one covers
    // their opposites.
    CCaptureDeviceRules fresh;
    ExpectWrittenWithoutTree(fresh, "new");
    CCaptureDeviceRules rules = PopulatedRules();
    ExpectWrittenWithoutTree(rules, "populated");
    for (SVMDChannelParams& params : rules.VMDChParamsVec)
    {
        // Flips the zone and light bits and leaves the spacial one: the first entry goes from 3 to
        // 6, the second from 4 to 1. Each optional part is thus written once as present and once
        // as absent.
        params.Flags ^= SVMDChannelParams::fRectZone | SVMDChannelParams::fLightThreshold;
        // The first entry loses its output port 2, and the second, which had none, gets it.
        params.OutputPortIndex = params.OutputPortIndex >= 0 ? -1 : 2;
    }
    rules.MinPartialPowerSet = !rules.MinPartialPowerSet;
    rules.LocalControlEnable = !rules.LocalControlEnable;
    // The odd texts hold characters that need escaping, a tab, a character outside the 16-bit
    // range, a lone surrogate, and spaces at both ends.
    rules.MediaStreams.MediaOutputStreams[0].Address = u"rtsp://a/b?c=1&d=\"2\"\t";
    rules.MediaStreams.MediaInputStreams[0].UserName = u"\u00FC\U0001F600<";
    rules.Time.ZoneName = u" \xD800 ";
    ExpectWrittenWithoutTree(rules, "switched");
    // The seed is fixed and the standard defines the numbers that mt19937 gives, so a failure
    // comes back on the next run.
    std::mt19937 random(5);
    // The record is not reset between events, so changes pile up and later passes write
    // combinations that no single event produces.
    for (int i = 0; i < 200; ++i)
    {
        SCaptureDeviceEvent event;
        event.Type = static_cast<int32_t>(random() % 100);
        // Indexes 2 and 3 are past the two channels of the populated record, so events that must
        // be ignored are mixed in. Values run from -500 to 499 and reach both the clearing and the
        // setting of thresholds.
        event.Index = static_cast<int32_t>(random() % 4);
        event.Value = static_cast<int64_t>(random() % 1000) - 500;
        // Dividing by 7 gives fractions that mostly do not end, so the number formatting has to
        // round.
        event.DoubleValue = static_cast<double>(random() % 100000) / 7.0;
        event.Name = i % 2 ? u"Engine" : u"Cabin";
        rules.ApplyDeviceEvent(event);
        ExpectWrittenWithoutTree(rules, "after event " + std::to_string(event.Type));
    }
}

TEST(CaptureDeviceRules, MonitorFormLeavesOutDeviceSettingsAndBlanksPasswords)
{
    CCaptureDeviceRules rules = PopulatedRules();
    std::string sText = WrittenText([&](CXMLElement root) { rules.WriteChildElement(root); });
    // The password attributes stay in this form, but with empty text.
    EXPECT_EQ(sText, "<kzt:CaptureDeviceRules kzt:DeviceID=\"4711\">" + StreamsWithPasswords("", "") +
                         POPULATED_CHANNEL_AND_ALARM_RULES + "<kzt:Time>" + POPULATED_ZONE +
                         "</kzt:Time></kzt:CaptureDeviceRules>");
    // The record itself keeps the passwords.
    EXPECT_EQ(rules.MediaStreams.MediaOutputStreams[0].Password, u"out-secret");
    CCaptureDeviceRules fresh;
    sText = WrittenText([&](CXMLElement root) { fresh.WriteChildElement(root); });
    // "kzt:NTP" matches the NTP element as well as the attribute of that name in Synchronization,
    // so one search rules out both.
    for (const char* szLeftOut : {"kzt:LocalControl", "kzt:AudioChannelRules", "kzt:Synchronization", "kzt:NTP"})
        EXPECT_EQ(sText.find(szLeftOut), std::string::npos) << szLeftOut;
}

TEST(CaptureDeviceRules, VirtualDeviceFormLeavesOutChannelAndAlarmRules)
{
    CCaptureDeviceRules rules = PopulatedRules();
    std::string sText = WrittenText([&](CXMLElement root) { rules.WriteForVirtualDevice(root); });
    // Unlike the monitor form, this one carries the passwords, the local control and the clock
    // settings.
    EXPECT_EQ(sText, "<kzt:CaptureDeviceRules kzt:DeviceID=\"4711\">" +
                         StreamsWithPasswords("out-secret", "in-secret") + POPULATED_LOCAL_CONTROL + "<kzt:Time>" +
                         POPULATED_CLOCK + POPULATED_ZONE + "</kzt:Time></kzt:CaptureDeviceRules>");
    // Read back over a populated record: channel, motion and temperature
    // lists empty, the battery limit off, the phone texts and location kept.
    CCaptureDeviceRules read = ReadRules(sText, PopulatedRules());
    EXPECT_TRUE(read.VMDChParamsVec.empty());
    EXPECT_TRUE(read.VideoChannelRules.empty());
    EXPECT_TRUE(read.TemperatureLimits.empty());
    EXPECT_FALSE(read.MinPartialPowerSet);
    // Only the switch went off when the battery element was missing; the stored number survives
    // the read.
    EXPECT_EQ(read.MinPartialPower, 0.25);
    EXPECT_EQ(read.PhoneTextMessages.MinimalTime, 120);
    EXPECT_TRUE(read.CentralLocationEnable);
    EXPECT_EQ(read.MediaStreams.MediaInputStreams[0].Password, u"in-secret");
}

TEST(CaptureDeviceRules, FullFormReadsBackWhatItWrote)
{
    CCaptureDeviceRules rules = PopulatedRules();
    std::string sText = WriteRules(rules);
    // Read over a new record, so each value that differs from the defaults must have come from the
    // text.
    CCaptureDeviceRules read = ReadRules(sText);
    EXPECT_EQ(WriteRules(read), sText);
    // The lists are compared field by field as well, because equal texts say nothing about values
    // hidden behind a cleared flag.
    EXPECT_EQ(read.VMDChParamsVec, rules.VMDChParamsVec);
    EXPECT_EQ(read.VideoChannelRules, rules.VideoChannelRules);
    EXPECT_EQ(read.MediaStreams.MediaOutputStreams, rules.MediaStreams.MediaOutputStreams);
    EXPECT_EQ(read.MediaStreams.MediaInputStreams, rules.MediaStreams.MediaInputStreams);
    EXPECT_EQ(read.TemperatureLimits, rules.TemperatureLimits);
    EXPECT_EQ(read.ForwardingRules, rules.ForwardingRules);
    // Six significant digits.
    EXPECT_EQ(read.Latitude, 32.1235);
    // Reading a new record's text over a populated record gives the defaults,
    // all but the in-memory trigger state.
    CCaptureDeviceRules over = ReadRules(NEW_RECORD_TEXT, PopulatedRules());
    // The text of a new record names its lists and settings explicitly, even empty ones such as
    // the zone's name, and that is what lets it undo the populated values.
    EXPECT_EQ(WriteRules(over), NEW_RECORD_TEXT);
}

TEST(CaptureDeviceRules, ReadIsAnOverlay)
{
    // Reading a short text over a populated record; fnExpected makes the changes that must follow,
    // and all other written values have to stay.
    struct SCase
    {
        const char* szName;
        std::string sInner;
        std::function<void(CCaptureDeviceRules&)> fnExpected;
    };
    const SCase cases[] = {
        {"no media streams: both lists empty", "<kzt:CaptureDeviceRules/>",
         [](CCaptureDeviceRules& r) {
             // Lists follow the text strictly: a missing list means an empty one. The device id is
             // also missing in this row but keeps its value, as single settings such as the id,
             // the phone texts and the location do.
             r.MediaStreams = {};
             r.ForwardingRules.clear();
             r.VMDChParamsVec.clear();
             r.VideoChannelRules.clear();
             r.TemperatureLimits.clear();
             r.MinPartialPowerSet = false;
         }},
        {"no phone texts: flags and time kept",
         "<kzt:CaptureDeviceRules kzt:DeviceID=\"9\"><kzt:Battery kzt:MinPartialPower=\"0.5\"/></kzt:CaptureDeviceRules>",
         [](CCaptureDeviceRules& r) {
             r.DeviceID = 9;
             r.MediaStreams = {};
             r.ForwardingRules.clear();
             r.VMDChParamsVec.clear();
             r.VideoChannelRules.clear();
             r.TemperatureLimits.clear();
             // The battery element is present this time, so the limit stays switched on and only
             // its number changes from 0.25 to 0.5.
             r.MinPartialPower = 0.5;
         }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        CCaptureDeviceRules read = ReadRules(c.sInner, PopulatedRules());
        // Starts from the same populated record as the read, so a value that the read wrongly
        // resets shows up as a difference.
        CCaptureDeviceRules expected = PopulatedRules();
        c.fnExpected(expected);
        ExpectSameRules(read, expected);
    }
}

TEST(CaptureDeviceRules, ReadEdgeCases)
{
    // The starting mode is read under local control only.
    CCaptureDeviceRules low = ReadRules("<kzt:CaptureDeviceRules><kzt:LocalControl kzt:Enable=\"True\" "
                                        "kzt:InitialOperationMode=\"Low Power\"/></kzt:CaptureDeviceRules>");
    EXPECT_TRUE(low.LocalControlEnable);
    EXPECT_EQ(low.InitialOperationMode, iomLowPower);
    CCaptureDeviceRules off = ReadRules("<kzt:CaptureDeviceRules><kzt:LocalControl kzt:Enable=\"False\" "
                                        "kzt:InitialOperationMode=\"Low Power\"/></kzt:CaptureDeviceRules>");
    EXPECT_FALSE(off.LocalControlEnable);
    // With local control off the "Low Power" in the text is ignored, and the mode keeps the
    // default of the new record.
    EXPECT_EQ(off.InitialOperationMode, iomOnline);

    // Names are exact; an unknown one leaves the default.
    CCaptureDeviceRules streams = ReadRules(
        "<kzt:CaptureDeviceRules><kzt:MediaStreams><kzt:MediaInputStreams>"
        "<kzt:MediaInputStream kzt:Enable=\"yes\"><kzt:VideoChannel kzt:ProcessingAction=\"transcode\"/>"
        "<kzt:AudioChannel kzt:ProcessingAction=\"Native\"/></kzt:MediaInputStream>"
        "<kzt:Other/></kzt:MediaInputStreams><kzt:MediaOutputStreams>"
        "<kzt:MediaOutputStream kzt:TransportProtocol=\"udp\" kzt:VideoChannel=\"x\"/></kzt:MediaOutputStreams>"
        "</kzt:MediaStreams><kzt:AudioChannelRules kzt:AudioChannelsGrouping=\"Multiple channels\"/>"
        "</kzt:CaptureDeviceRules>");
    // The unknown element beside the stream is skipped and does not become an empty entry.
    ASSERT_EQ(streams.MediaStreams.MediaInputStreams.size(), 1u);
    EXPECT_TRUE(streams.MediaStreams.MediaInputStreams[0].Enable);
    // "transcode" differs from "Transcode" in case only, and "udp" and "Multiple channels" fail
    // for the same reason. Each leaves the default in place and does not stop the rest from being
    // read.
    EXPECT_EQ(streams.MediaStreams.MediaInputStreams[0].VideoProcessingAction, paForwardAsIs);
    EXPECT_EQ(streams.MediaStreams.MediaInputStreams[0].AudioProcessingAction, paNative);
    ASSERT_EQ(streams.MediaStreams.MediaOutputStreams.size(), 1u);
    EXPECT_EQ(streams.MediaStreams.MediaOutputStreams[0].TransportProtocol, tpAny);
    // A channel text that is not a number gives 0, while the audio channel, which the text does
    // not name, comes out as -1.
    EXPECT_EQ(streams.MediaStreams.MediaOutputStreams[0].VideoChannel, 0);
    EXPECT_EQ(streams.MediaStreams.MediaOutputStreams[0].AudioChannel, -1);
    EXPECT_EQ(streams.AudioChannelsGrouping, acgFixed);

    // A motion entry: a zone element sets the zone bit whatever it holds; an
    // empty entry gives the defaults.
    CCaptureDeviceRules motion = ReadRules(
        "<kzt:CaptureDeviceRules><kzt:MotionDetection><kzt:VMDChParamsVec>"
        "<kzt:VMDChParams><kzt:RectZone kzt:XEnd=\"20000\"/><kzt:OutputPort kzt:Index=\"3\"/></kzt:VMDChParams>"
        "<kzt:VMDChParams/>"
        "<kzt:VMDChParams kzt:MotionLightThreshold=\"9\"/>"
        "</kzt:VMDChParamsVec></kzt:MotionDetection>"
        "<kzt:VideoChannelRules><kzt:VideoChannels><kzt:VideoChannel kzt:PowerOnPortValue=\"5\"/>"
        "<kzt:VideoChannel kzt:CameraPowerPortIndex=\"2\"/></kzt:VideoChannels></kzt:VideoChannelRules>"
        "</kzt:CaptureDeviceRules>");
    ASSERT_EQ(motion.VMDChParamsVec.size(), 3u);
    // Read takes the X end of 20000 as it stands; the limit of 10000 is enforced by SetVMDRectZone
    // and not here. The coordinates and the detection value that the text does not give keep their
    // defaults.
    EXPECT_EQ(motion.VMDChParamsVec[0], (SVMDChannelParams{1, 5000, 5000, 3, 1, 0, 20000, 0, -1}));
    EXPECT_EQ(motion.VMDChParamsVec[1], SVMDChannelParams{});
    // The presence of the threshold attribute is what sets its bit: flags 4 with the value 9, and
    // the spacial threshold stays at 5000 with its bit off.
    EXPECT_EQ(motion.VMDChParamsVec[2], (SVMDChannelParams{4, 5000, 9, -1, 1, 0, -1, 0, -1}));
    ASSERT_EQ(motion.VideoChannelRules.size(), 2u);
    // The power-on value is read only with a port.
    EXPECT_EQ(motion.VideoChannelRules[0], SVideoChannelRule{});
    // A port in the text sets the bit, and the missing power-on value stays 0.
    EXPECT_EQ(motion.VideoChannelRules[1], (SVideoChannelRule{1, 2, 0, 0}));

    // An invalid element reads nothing.
    CCaptureDeviceRules untouched = PopulatedRules();
    EXPECT_FALSE(untouched.Read(CXMLElement()));
    // A named variable is needed because ExpectSameRules takes its records by non-const reference,
    // which a temporary cannot bind to.
    CCaptureDeviceRules populated = PopulatedRules();
    ExpectSameRules(untouched, populated);
}

TEST(CaptureDeviceRules, CodesWithoutANameAreNotWritten)
{
    CCaptureDeviceRules rules;
    // Protocol 7 has no name, so its attribute is left out and the number is not written in its
    // place. Channel -1 is a plain number and is written.
    rules.SetMediaOutputStream(0, false, u"", u"", u"", u"", -1, -1, 7);
    rules.SetMediaInputStream(0, false, u"", u"", u"", u"");
    rules.MediaStreams.MediaInputStreams[0].VideoProcessingAction = 4;
    rules.MediaStreams.MediaInputStreams[0].AudioProcessingAction = -1;
    rules.ForwardingRules.push_back({u"", 0, 3});
    rules.AudioChannelsGrouping = 3;
    // The starting mode is only considered for writing while local control is on. Without this
    // line the missing attribute would prove nothing about the nameless mode 5.
    rules.LocalControlEnable = true;
    rules.InitialOperationMode = 5;
    // Adds one motion entry with all flags off and no output port, for the empty element looked
    // for at the end.
    rules.ResizeVideoChannelRules(1);
    std::string sText = WriteRules(rules);
    EXPECT_NE(sText.find("<kzt:MediaOutputStream kzt:Address=\"\" kzt:AudioChannel=\"-1\" kzt:Enable=\"False\" "
                         "kzt:Name=\"\" kzt:Password=\"\" kzt:UserName=\"\" kzt:VideoChannel=\"-1\"/>"),
              std::string::npos)
        << sText;
    // The elements stay even when their only attribute is missing.
    EXPECT_NE(sText.find("<kzt:VideoChannel/><kzt:AudioChannel/>"), std::string::npos) << sText;
    EXPECT_NE(sText.find("<kzt:ForwardingRule kzt:Address=\"\" kzt:PortNumber=\"0\"/>"), std::string::npos) << sText;
    EXPECT_NE(sText.find("<kzt:AudioChannelRules/>"), std::string::npos) << sText;
    EXPECT_NE(sText.find("<kzt:LocalControl kzt:Enable=\"True\"/>"), std::string::npos) << sText;
    // A motion entry with nothing set is an empty element.
    EXPECT_NE(sText.find("<kzt:VMDChParamsVec><kzt:VMDChParams/></kzt:VMDChParamsVec>"), std::string::npos) << sText;
}

// Rules follow any sequence of events, however extreme its values, without
// failing; the lists never grow from events.
TEST(CaptureDeviceRules, RandomEventsWithExtremeValues)
{
    std::mt19937 random(12);
    // Values at the edges of 32 and 64 bits. The last two are positive as 64-bit numbers, but
    // their low halves read as -1 and INT32_MIN.
    const int64_t values[] = {0, 1, -1, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, 0xFFFFFFFFLL, 0x80000000LL};
    // 0 and 1 are real channels of the populated record, and the other indexes have to be refused.
    const int32_t indexes[] = {0, 1, 2, 3, -1, INT32_MAX, INT32_MIN};
    const double doubles[] = {0.0, -0.0, 1e308, -1e308, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()};
    // Two names match sensors exactly. The others are an empty name, one that differs in case, and
    // a lone surrogate.
    const char16_t* names[] = {u"", u"Engine", u"Cabin", u"engine", u"\xD800"};
    CCaptureDeviceRules rules = PopulatedRules();
    for (int i = 0; i < 20000; ++i)
    {
        SCaptureDeviceEvent event;
        event.Type = static_cast<int32_t>(random() % 100) - 5;
        // Types normally run from -5 to 94; about one event in fifty gets an extreme type.
        if (random() % 50 == 0)
            event.Type = random() % 2 ? INT32_MAX : INT32_MIN;
        event.Index = indexes[random() % std::size(indexes)];
        event.Value = values[random() % std::size(values)];
        event.DoubleValue = doubles[random() % std::size(doubles)];
        event.Name = names[random() % std::size(names)];
        rules.ApplyDeviceEvent(event);
        // Events change the limits of sensors already listed and never add one, so there can be no
        // more than the two entries of the start.
        EXPECT_LE(rules.TemperatureLimits.size(), 2u);
        // No event resizes the channel lists, so this count is exact, while output streams can be
        // deleted by events and therefore have just an upper bound.
        EXPECT_EQ(rules.VMDChParamsVec.size(), 2u);
        EXPECT_LE(rules.MediaStreams.MediaOutputStreams.size(), 1u);
    }
    // What the events left still writes and reads.
    std::string sText = WriteRules(rules);
    CCaptureDeviceRules read = ReadRules(sText);
    // Comparing the texts works even if a NaN was left as the battery limit, which as a number
    // would not be equal to itself.
    EXPECT_EQ(WriteRules(read), sText);
}
