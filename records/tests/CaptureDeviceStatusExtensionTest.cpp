/*
 * Tests a capture device status record through its XML form, its by-name setters and removers, and
 * the messages and events that change it. Small helpers build a populated record, lay XML over a
 * record and fill in a monitor message, and the tests compare the resulting fields, return values
 * and written text. Expected XML is compared as exact text, so element and attribute order count
 * as much as the values. Several tests apply a series of steps to one record, so those steps
 * depend on their order.
 */
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"
#include "records/tests/StatusTestTools.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

using namespace records_test;

namespace
{
// Keeps the list order, so a comparison with the result checks where an entry was placed as well
// as whether it exists.
std::vector<WideString> InputNames(const CCaptureDeviceStatusExtension& extension)
{
    std::vector<WideString> names;
    for (const SDynamicInputPort& port : extension.DynamicInputPorts)
        names.push_back(port.Name);
    return names;
}

// The record is taken by value, so the caller's copy stays as it was and the result is that copy
// with the XML laid over it. Pass a populated record to see which fields a read keeps; leave it
// out to start from a new one.
CCaptureDeviceStatusExtension ReadExtension(const std::string& sInner, CCaptureDeviceStatusExtension extension = {})
{
    ReadInto(extension, sInner);
    return extension;
}

// The three codes (charging 3, connection 3, storage 4) all have names, so they appear in the XML.
// Tests rely on the values here by number, for example 123456789012 and 17, so a change must be
// carried over to them.
CCaptureDeviceStatusExtension Populated()
{
    CCaptureDeviceStatusExtension extension;
    extension.DeviceID = 17;
    extension.PartialPower = 0.5;
    extension.ChargingState = 3;
    extension.DynamicInputPorts = {{1, 0, u"Door"}, {0, 0, u"Window"}};
    extension.DynamicOutputPorts = {{1, u"Light"}};
    // The order is name, current value, previous value. The 85 differs from 0 so that losing it in
    // a write and read can be noticed.
    extension.Temperatures = {{u"Engine", 90, 85}};
    extension.HasGlobalTime = true;
    // Also raises HasTimestampSync, without which the pair is not written. The timestamp comes
    // first and the NTP time second.
    extension.SetTimestampSync(123456789012LL, 3900000000LL);
    extension.Online = 1700000000;
    extension.ConnectionType = 3;
    extension.StorageSize = 64000000000LL;
    extension.StorageFunctionalState = 4;
    return extension;
}

// The index is only a hint for finding the entry, which is why tests pass stale ones along with a
// name. Messages that carry a time pair or storage data use other fields and are filled in by
// hand.
SMonitorMessage Message(int32_t iType, int32_t iIndex, const char16_t* wszName, int32_t iValue,
                        int32_t iDefault = 0)
{
    SMonitorMessage message;
    message.Type = iType;
    message.Index = iIndex;
    message.Name = wszName;
    message.Value = iValue;
    message.DefaultValue = iDefault;
    return message;
}
}

TEST(CaptureDeviceStatusExtension, NewRecordTree)
{
    CCaptureDeviceStatusExtension extension;
    EXPECT_EQ(extension.GetKind(), 14);
    // A new record still writes its empty lists and its unset states: codes appear as Unknown and
    // the power as -1. Only the TimestampSync element is absent, because no pair has been set.
    EXPECT_EQ(WriteExtension(extension),
              "<kzt:CaptureDeviceStatusExtension kzt:DeviceID=\"0\"><kzt:DynamicInputPorts/><kzt:DynamicOutputPorts/>"
              "<kzt:Battery kzt:ChargingState=\"Unknown\" kzt:PartialPower=\"-1\"/><kzt:Temperatures/>"
              "<kzt:GPS kzt:HasGlobalTime=\"False\"/><kzt:Time kzt:Online=\"0\"/><kzt:Connection kzt:Type=\"Unknown\"/>"
              "<kzt:Storage kzt:FunctionalState=\"Unknown\" kzt:Size=\"0\"/></kzt:CaptureDeviceStatusExtension>");
}

TEST(CaptureDeviceStatusExtension, PopulatedTreeAndReadBack)
{
    CCaptureDeviceStatusExtension extension = Populated();
    // Attributes stand in alphabetical order within each element, not in the order the fields are
    // set, and the temperature carries no trace of its previous value 85.
    const std::string sText =
        "<kzt:CaptureDeviceStatusExtension kzt:DeviceID=\"17\"><kzt:DynamicInputPorts>"
        "<kzt:InputPort kzt:DefaultValue=\"0\" kzt:Name=\"Door\" kzt:Value=\"1\"/>"
        "<kzt:InputPort kzt:DefaultValue=\"0\" kzt:Name=\"Window\" kzt:Value=\"0\"/></kzt:DynamicInputPorts>"
        "<kzt:DynamicOutputPorts><kzt:OutputPort kzt:Name=\"Light\" kzt:Value=\"1\"/></kzt:DynamicOutputPorts>"
        "<kzt:Battery kzt:ChargingState=\"Full\" kzt:PartialPower=\"0.5\"/>"
        "<kzt:Temperatures><kzt:Temperature kzt:Name=\"Engine\" kzt:Value=\"90\"/></kzt:Temperatures>"
        "<kzt:GPS kzt:HasGlobalTime=\"True\"/><kzt:Time kzt:Online=\"1700000000\">"
        "<kzt:TimestampSync kzt:NTPTime=\"3900000000\" kzt:Timestamp=\"123456789012\"/></kzt:Time>"
        "<kzt:Connection kzt:Type=\"WiFi\"/><kzt:Storage kzt:FunctionalState=\"Limited\" kzt:Size=\"64000000000\"/>"
        "</kzt:CaptureDeviceStatusExtension>";
    EXPECT_EQ(WriteExtension(extension), sText);
    CCaptureDeviceStatusExtension read = ReadExtension(sText);
    EXPECT_EQ(WriteExtension(read), sText);
    // Ports survive the round trip in full and can be compared whole. The temperatures cannot,
    // since their previous value goes from 85 to 0.
    EXPECT_EQ(read.DynamicInputPorts, extension.DynamicInputPorts);
    // The previous temperature is never in the XML.
    EXPECT_EQ(read.Temperatures[0].PreviousValue, 0);
    int64_t llTimestamp = 0, llNTPTime = 0;
    EXPECT_TRUE(read.GetTimestampSync(llTimestamp, llNTPTime));
    EXPECT_EQ(llTimestamp, 123456789012LL);
    EXPECT_EQ(llNTPTime, 3900000000LL);
}

TEST(CaptureDeviceStatusExtension, CodesWithoutNamesAndOverlayReads)
{
    CCaptureDeviceStatusExtension extension;
    // None of these three codes has a name. Such an attribute is left out, while its element and
    // the other attributes stay, so Connection ends up empty and Storage keeps its size.
    extension.ChargingState = 7;
    extension.ConnectionType = 8;
    extension.StorageFunctionalState = -1;
    std::string sText = WriteExtension(extension);
    EXPECT_EQ(sText.find("kzt:ChargingState"), std::string::npos);
    EXPECT_NE(sText.find("<kzt:Connection/>"), std::string::npos) << sText;
    EXPECT_NE(sText.find("<kzt:Storage kzt:Size=\"0\"/>"), std::string::npos) << sText;

    CCaptureDeviceStatusExtension stored = Populated();
    // The names differ from the written ones in case: "wifi" does not match "WiFi". Since the old
    // codes are kept, a misspelt name looks the same as a missing attribute.
    stored = ReadExtension("<kzt:CaptureDeviceStatusExtension><kzt:Battery kzt:ChargingState=\"charging\"/>"
                           "<kzt:Connection kzt:Type=\"wifi\"/><kzt:Time/></kzt:CaptureDeviceStatusExtension>",
                           stored);
    // Unknown names leave the codes; no pair element clears the pair flag; no
    // battery attribute keeps the power; the lists are replaced (by nothing).
    EXPECT_EQ(stored.ChargingState, 3);
    EXPECT_EQ(stored.ConnectionType, 3);
    EXPECT_FALSE(stored.HasTimestampSync);
    EXPECT_EQ(stored.PartialPower, 0.5);
    EXPECT_EQ(stored.Online, 1700000000);
    EXPECT_EQ(stored.DeviceID, 17);
    EXPECT_TRUE(stored.DynamicInputPorts.empty());
    EXPECT_TRUE(stored.Temperatures.empty());

    // Only the NTP time is given, so the pair counts as present while the timestamp keeps
    // 123456789012 from the record underneath. The attributes of a pair are overlaid one by one.
    stored = ReadExtension("<kzt:CaptureDeviceStatusExtension><kzt:Time><kzt:TimestampSync kzt:NTPTime=\"5\"/>"
                           "</kzt:Time><kzt:Battery kzt:PartialPower=\"0.25\" kzt:ChargingState=\"Not Charging\"/>"
                           "</kzt:CaptureDeviceStatusExtension>",
                           Populated());
    EXPECT_TRUE(stored.HasTimestampSync);
    EXPECT_EQ(stored.NTPTime, 5);
    EXPECT_EQ(stored.Timestamp, 123456789012LL);
    EXPECT_EQ(stored.PartialPower, 0.25);
    EXPECT_EQ(stored.ChargingState, 1);

    // Entries in document order with their fixed start values; other
    // children skipped.
    stored = ReadExtension("<kzt:CaptureDeviceStatusExtension><kzt:DynamicInputPorts><kzt:InputPort kzt:Name=\"Z\"/>"
                           "<kzt:OutputPort kzt:Name=\"no\"/><kzt:InputPort kzt:Name=\"A\" kzt:Value=\"2\"/>"
                           "</kzt:DynamicInputPorts><kzt:DynamicOutputPorts><kzt:OutputPort/></kzt:DynamicOutputPorts>"
                           "<kzt:Temperatures><kzt:Temperature kzt:Name=\"T\"/></kzt:Temperatures>"
                           "</kzt:CaptureDeviceStatusExtension>");
    // The read keeps Z before A, so the sorted placement used by the setters does not apply here.
    // The OutputPort inside the input list is passed over, which leaves two entries of three
    // children.
    ASSERT_EQ(stored.DynamicInputPorts.size(), 2u);
    EXPECT_EQ(stored.DynamicInputPorts[0], (SDynamicInputPort{-1, -1, u"Z"}));
    EXPECT_EQ(stored.DynamicInputPorts[1], (SDynamicInputPort{2, -1, u"A"}));
    ASSERT_EQ(stored.DynamicOutputPorts.size(), 1u);
    EXPECT_EQ(stored.DynamicOutputPorts[0], (SDynamicOutputPort{-1, u""}));
    ASSERT_EQ(stored.Temperatures.size(), 1u);
    // A temperature without a value starts at 0, unlike the ports, whose numbers start at -1.
    EXPECT_EQ(stored.Temperatures[0], (STemperatureReading{u"T", 0, 0}));
}

TEST(CaptureDeviceStatusExtension, WritingOverAnElementDropsAStalePair)
{
    CCaptureDeviceStatusExtension extension = Populated();
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    extension.Write(root);
    // After the first write the element holds a TimestampSync child and two input ports. Clearing
    // the flag and dropping Window means the second write has to remove nodes, not just update
    // them.
    extension.HasTimestampSync = false;
    extension.DynamicInputPorts.pop_back();
    // Writes into the element made by the first write instead of adding another. The text must
    // then equal that of a fresh write, so nothing of the earlier state may remain.
    extension.Sync(root.GetFirstChild(), true);
    std::string sText;
    document.SaveToUtf8Text(sText);
    EXPECT_EQ(sText, MESSAGE_OPEN + WriteExtension(extension) + MESSAGE_CLOSE);
    EXPECT_EQ(sText.find("TimestampSync"), std::string::npos);
}

TEST(CaptureDeviceStatusExtension, SetByNameFollowsHintsAndOrder)
{
    // iPosition is the index the setter must return, and names is the whole list expected
    // afterwards.
    struct SCase
    {
        int32_t iHint;
        const char16_t* wszName;
        int32_t iPosition;
        std::vector<WideString> names;
    };
    const SCase cases[] = {
        {-1, u"B", 1, {u"A", u"B", u"C"}},
        {0, u"B", 0, {u"B", u"A", u"C"}},  // a valid hint places the new name there
        {2, u"B", 1, {u"A", u"B", u"C"}},  // one past the end is not a valid hint
        {5, u"0", 0, {u"0", u"A", u"C"}},
        {-1, u"D", 2, {u"A", u"C", u"D"}},
        {-1, u"AB", 1, {u"A", u"AB", u"C"}}, // a prefix sorts first
        {-1, u"a", 2, {u"A", u"C", u"a"}},   // code unit order
        {1, u"A", 0, {u"A", u"C"}},          // found by name despite a stale hint
        {1, u"C", 1, {u"A", u"C"}},
    };
    for (const SCase& c : cases)
    {
        CCaptureDeviceStatusExtension extension;
        // Each case starts again from A and C, which leaves room to insert before, between and
        // after them. Both numbers are 0, the same as the values set below, so finding an existing
        // entry changes nothing.
        extension.DynamicInputPorts = {{0, 0, u"A"}, {0, 0, u"C"}};
        bool bChanged = false;
        EXPECT_EQ(extension.SetDynamicInputPort(c.iHint, c.wszName, 0, 0, bChanged), c.iPosition) << Utf8(c.wszName);
        EXPECT_EQ(InputNames(extension), c.names) << Utf8(c.wszName) << " " << c.iHint;
        // Three names mean that an entry was inserted, which counts as a change. Two mean that the
        // entry was found with equal values, which does not.
        EXPECT_EQ(bChanged, c.names.size() == 3) << Utf8(c.wszName);
    }

    CCaptureDeviceStatusExtension extension;
    bool bChanged = false;
    // A new entry starts at {-1, -1}: setting those values still changes it.
    EXPECT_EQ(extension.SetDynamicInputPort(-1, u"In", -1, -1, bChanged), 0);
    EXPECT_TRUE(bChanged);
    // Cleared by hand before a call that should report no change, so that the true left by the
    // previous call cannot be mistaken for its result.
    bChanged = false;
    extension.SetDynamicInputPort(-1, u"In", -1, -1, bChanged);
    EXPECT_FALSE(bChanged);
    // Only one of the two numbers differs from the stored -1 and -1, and that is enough to count
    // as a change.
    extension.SetDynamicInputPort(0, u"In", -1, 0, bChanged);
    EXPECT_TRUE(bChanged);
    // An empty name does nothing.
    bChanged = false;
    EXPECT_EQ(extension.SetDynamicInputPort(0, u"", 1, 1, bChanged), -1);
    EXPECT_EQ(extension.SetDynamicOutputPort(0, u"", 1), -1);
    // A value no call here would produce, to show that a rejected name leaves the output argument
    // untouched.
    int32_t iOld = 5;
    EXPECT_EQ(extension.SetTemperature(0, u"", 1, bChanged, iOld), -1);
    EXPECT_FALSE(bChanged);
    EXPECT_EQ(iOld, 5);
    EXPECT_EQ(extension.FindDynamicInputPort(u""), -1);
    EXPECT_EQ(extension.RemoveDynamicInputPort(0, u""), -1);
    EXPECT_EQ(extension.DynamicInputPorts.size(), 1u);
    EXPECT_TRUE(extension.DynamicOutputPorts.empty());
    EXPECT_TRUE(extension.Temperatures.empty());

    EXPECT_EQ(extension.SetDynamicOutputPort(-1, u"Out", 3), 0);
    EXPECT_EQ(extension.DynamicOutputPorts[0], (SDynamicOutputPort{3, u"Out"}));
    EXPECT_EQ(extension.FindDynamicOutputPort(u"Out"), 0);
    // Names are matched with regard to case, so "out" does not find "Out".
    EXPECT_EQ(extension.FindDynamicOutputPort(u"out"), -1);
}

TEST(CaptureDeviceStatusExtension, TemperaturesKeepTheirPreviousValue)
{
    CCaptureDeviceStatusExtension extension;
    bool bChanged = false;
    int32_t iOld = -9;
    EXPECT_EQ(extension.SetTemperature(-1, u"Oil", 30, bChanged, iOld), 0);
    EXPECT_TRUE(bChanged);
    // The new entry starts at 0, and that start value is reported as the old one, replacing the
    // -9.
    EXPECT_EQ(iOld, 0);
    bChanged = false;
    extension.SetTemperature(0, u"Oil", 30, bChanged, iOld);
    EXPECT_FALSE(bChanged);
    EXPECT_EQ(iOld, 30);
    // The previous value moves on with each set, even one that reports no change. Setting 30 twice
    // takes it from 0 to 30, and setting 45 then leaves 30 as the previous value.
    EXPECT_EQ(extension.Temperatures[0].PreviousValue, 30);
    extension.SetTemperature(0, u"Oil", 45, bChanged, iOld);
    EXPECT_TRUE(bChanged);
    WideString wsName;
    int32_t iValue = 0, iPrevious = 0;
    EXPECT_TRUE(extension.GetTemperature(0, wsName, iValue, iPrevious));
    EXPECT_EQ(wsName, u"Oil");
    EXPECT_EQ(iValue, 45);
    EXPECT_EQ(iPrevious, 30);
    // With one entry, index 1 is already one past the end. A failed call leaves the outputs alone,
    // so iValue is still 45 below.
    for (int32_t iBad : {-1, 1, INT_MAX})
        EXPECT_FALSE(extension.GetTemperature(iBad, wsName, iValue, iPrevious));
    EXPECT_EQ(iValue, 45);

    // Air sorts before Oil and takes index 0, pushing Oil to index 1. The hint 1 in the next call
    // therefore points at Oil, and the name decides which entry goes.
    extension.SetTemperature(-1, u"Air", 20, bChanged, iOld);
    // A stale hint: removed by name.
    EXPECT_EQ(extension.RemoveTemperature(1, u"Air"), 0);
    EXPECT_EQ(extension.RemoveTemperature(0, u"Air"), -1);
    EXPECT_EQ(extension.Temperatures.size(), 1u);
    // The message reports true although Air is already gone, whereas the direct call above
    // returned -1 for the same situation.
    EXPECT_TRUE(extension.ApplyMonitorMessage(Message(22, 0, u"Air", 0)));
    EXPECT_EQ(extension.Temperatures.size(), 1u);
}

TEST(CaptureDeviceStatusExtension, AlarmCountAndAccessors)
{
    CCaptureDeviceStatusExtension extension;
    extension.DynamicInputPorts = {{1, 0, u"a"}, {0, 0, u"b"}, {-1, 0, u"c"}};
    // With a default of 0, the values 1 and -1 are counted and 0 is not, so a port still at -1
    // adds to the count.
    EXPECT_EQ(extension.CountDynamicInputPortsInAlarm(), 2);
    int64_t llTimestamp = 1, llNTPTime = 2;
    // Without a pair the call fails and the timestamp keeps the 1 it was given.
    EXPECT_FALSE(extension.GetTimestampSync(llTimestamp, llNTPTime));
    EXPECT_EQ(llTimestamp, 1);
    // The result tells whether the value changed, so the same value a second time gives false.
    EXPECT_TRUE(extension.SetOnline(5));
    EXPECT_FALSE(extension.SetOnline(5));
    EXPECT_EQ(extension.GetOnline(), 5);
}

TEST(CaptureDeviceStatusExtension, MonitorMessages)
{
    CCaptureDeviceStatusExtension extension;
    struct SCase
    {
        SMonitorMessage message;
        bool bResult;
    };
    SMonitorMessage sync;
    sync.Type = 24;
    sync.NTPTime = 77;
    sync.Timestamp = -3;
    SMonitorMessage storage;
    storage.Type = 31;
    storage.Size = INT64_MAX;
    storage.FunctionalState = 99;
    // All cases run against one record, so their order matters: Door is created with 1, repeated
    // without effect, then changed to 0. Repeating an input port or temperature gives false, while
    // repeating an output port or time pair still gives true. Removing a name that is not there,
    // or an empty one, also gives true.
    const SCase cases[] = {
        {Message(17, -1, u"Door", 1, 0), true},
        {Message(17, 0, u"Door", 1, 0), false},
        {Message(17, 0, u"Door", 0, 0), true},
        {Message(18, -1, u"Lamp", 1), true},
        {Message(18, -1, u"Lamp", 1), true},
        {Message(21, -1, u"Oil", 50), true},
        {Message(21, -1, u"Oil", 50), false},
        {Message(19, 0, u"Nope", 0), true},
        {Message(20, 0, u"", 0), true},
        {Message(22, 0, u"Nope", 0), true},
        {sync, true},
        {sync, true},
        {storage, true},
        {Message(14, 0, u"Door", 5), false},
        {Message(0, 0, u"Door", 5), false},
        {Message(40, 0, u"Door", 5), false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(extension.ApplyMonitorMessage(c.message), c.bResult) << c.message.Type;
    ASSERT_EQ(extension.DynamicInputPorts.size(), 1u);
    // The rejected types at the end of the table carried the value 5 for Door, so the 0 here shows
    // that they changed nothing.
    EXPECT_EQ(extension.DynamicInputPorts[0], (SDynamicInputPort{0, 0, u"Door"}));
    EXPECT_EQ(extension.DynamicOutputPorts.size(), 1u);
    EXPECT_EQ(extension.Temperatures.size(), 1u);
    int64_t llTimestamp = 0, llNTPTime = 0;
    EXPECT_TRUE(extension.GetTimestampSync(llTimestamp, llNTPTime));
    EXPECT_EQ(llTimestamp, -3);
    EXPECT_EQ(llNTPTime, 77);
    EXPECT_EQ(extension.StorageSize, INT64_MAX);
    // A state without a name is stored, and not written.
    EXPECT_EQ(extension.StorageFunctionalState, 99);
    // Index 5 is far outside the list of one entry, yet Door is found and removed by its name.
    EXPECT_TRUE(extension.ApplyMonitorMessage(Message(19, 5, u"Door", 0)));
    EXPECT_TRUE(extension.DynamicInputPorts.empty());
    EXPECT_TRUE(extension.ApplyMonitorMessage(Message(20, 0, u"Lamp", 0)));
    EXPECT_TRUE(extension.DynamicOutputPorts.empty());
}

TEST(CaptureDeviceStatusExtension, DeviceEvents)
{
    CCaptureDeviceStatusExtension extension;
    SCaptureDeviceEvent event;
    event.Type = 34;
    // Any nonzero value would read as true in a flag, and 5 shows that the value need not be
    // exactly 1.
    event.Value = 5;
    EXPECT_TRUE(extension.ApplyDeviceEvent(event));
    EXPECT_TRUE(extension.GetHasGlobalTime());
    EXPECT_FALSE(extension.ApplyDeviceEvent(event));
    event.Value = 0;
    EXPECT_TRUE(extension.ApplyDeviceEvent(event));
    EXPECT_FALSE(extension.GetHasGlobalTime());
    event.Type = 28;
    // The lowest 64-bit value is stored as it is, without a range check or clamping.
    event.Value = INT64_MIN;
    EXPECT_TRUE(extension.ApplyDeviceEvent(event));
    EXPECT_EQ(extension.GetOnline(), INT64_MIN);
    EXPECT_FALSE(extension.ApplyDeviceEvent(event));
    // Includes the direct neighbours of the two handled types, 27 and 29 around 28, and 33 and 35
    // around 34. The checks after the loop confirm that 12345 reached neither field.
    for (int32_t iType : {0, 1, 27, 29, 33, 35, 85, 86})
    {
        event.Type = iType;
        event.Value = 12345;
        EXPECT_FALSE(extension.ApplyDeviceEvent(event)) << iType;
    }
    EXPECT_EQ(extension.GetOnline(), INT64_MIN);
    EXPECT_FALSE(extension.GetHasGlobalTime());
}

// Random overlays of edited extension elements reach a fixed point.
TEST(CaptureDeviceStatusExtension, RandomOverlaysReachAFixedPoint)
{
    // Each % is a slot for a random value. Time appears both with and without a pair, so that
    // rounds cover both setting the pair flag and clearing it.
    static const char* const children[] = {
        "<kzt:DynamicInputPorts><kzt:InputPort kzt:Name=\"%\" kzt:Value=\"%\"/><kzt:InputPort/></kzt:DynamicInputPorts>",
        "<kzt:DynamicOutputPorts><kzt:OutputPort kzt:Value=\"%\"/></kzt:DynamicOutputPorts>",
        "<kzt:Battery kzt:PartialPower=\"%\" kzt:ChargingState=\"%\"/>",
        "<kzt:Temperatures><kzt:Temperature kzt:Name=\"%\" kzt:Value=\"%\"/></kzt:Temperatures>",
        "<kzt:GPS kzt:HasGlobalTime=\"%\"/>",
        "<kzt:Time kzt:Online=\"%\"><kzt:TimestampSync kzt:Timestamp=\"%\"/></kzt:Time>",
        "<kzt:Time kzt:Online=\"%\"/>",
        "<kzt:Connection kzt:Type=\"%\"/>",
        "<kzt:Storage kzt:Size=\"%\" kzt:FunctionalState=\"%\"/>",
    };
    // Names valid for one attribute land in others too, next to numbers at and beyond the 64-bit
    // limits: 9223372036854775807 is the largest, and -9223372036854775809 is one below the
    // smallest.
    static const char* const values[] = {"", "0", "-1", "9223372036854775807", "-9223372036854775809", "0.125",
                                         "Full", "WiFi", "Faulty", "yes", "1e5", "x"};
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(3);
    for (int32_t iRound = 0; iRound < 500; ++iRound)
    {
        std::string sInner = "<kzt:CaptureDeviceStatusExtension kzt:DeviceID=\"" +
                             std::string(values[random() % std::size(values)]) + "\">";
        // Picks 0 to 6 children, and the same kind may come up more than once in an element.
        for (int32_t i = static_cast<int32_t>(random() % 7); i > 0; --i)
        {
            std::string sChild = children[random() % std::size(children)];
            // Searching from the start each time still ends, because no entry in values contains a
            // %. Adding one that does could make this loop run on.
            for (size_t uiAt = sChild.find('%'); uiAt != std::string::npos; uiAt = sChild.find('%'))
                sChild.replace(uiAt, 1, values[random() % std::size(values)]);
            sInner += sChild;
        }
        sInner += "</kzt:CaptureDeviceStatusExtension>";
        CCaptureDeviceStatusExtension read = ReadExtension(sInner, Populated());
        std::string sFirst = WriteExtension(read);
        // The first text may differ from the random input, but reading and writing it again must
        // not alter it. An attribute lost in writing would be filled from Populated here and from
        // a new record in the next check, so the two bases together show that the text carries the
        // written state by itself.
        EXPECT_EQ(WriteExtension(ReadExtension(sFirst, Populated())), sFirst) << sInner;
        EXPECT_EQ(WriteExtension(ReadExtension(sFirst)), sFirst) << sInner;
    }
}
