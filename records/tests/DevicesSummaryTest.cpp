/*
 * Checks the XML form of the devices summary message from both sides: the exact text a message
 * writes, and the entries that text gives when it is read back. One helper turns a message built
 * in code into text, and the other parses text, just written or made by hand, into a message that
 * may already hold entries. Fixed texts pin element order, escaping and left-out attributes, and a
 * long pseudo-random run then checks that many entries survive the round trip. The tests share no
 * state; each builds its own message.
 */
#include "records/DevicesSummary.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <random>

using namespace records_test;

namespace
{
// Taking the message by value lets Write run on a copy, so the caller can still compare its own
// message afterwards.
std::string WriteSummary(SDevicesSummaryMessage summary)
{
    return WrittenText([&](CXMLElement root) { summary.Write(root); });
}

// The second argument is the state before the read: passing a filled message shows whether Read
// replaces old entries or adds to them. A failed Read is recorded by the expectation, but the
// message is still returned.
SDevicesSummaryMessage ReadSummary(const std::string& sInner, SDevicesSummaryMessage summary = {})
{
    CXMLDocument document;
    EXPECT_TRUE(summary.Read(ParseRecord(document, sInner)));
    return summary;
}

SDevicesSummaryEntry Entry()
{
    SDevicesSummaryEntry entry;
    entry.DeviceID = 12;
    entry.Name = u"Van <3>";
    // Signal state 2 is written as "Detected" and 0 leaves the attribute out, so the two channels
    // cover both forms.
    entry.VideoChannels = {{0, u"Front", true, 2}, {2, u"Back", false, 0}};
    entry.AudioChannels = {{1, u"Mic", true, 0}};
    // Ports are initialised as index, value, default value, name, though the XML puts the name
    // straight after the index.
    entry.InputPorts = {{0, 1, 0, u"Door"}};
    entry.OutputPorts = {{3, -1, u"Horn"}};
    entry.PartialPower = 0.35;
    entry.ChargingState = 2;
    return entry;
}
}

TEST(DevicesSummary, EmptyMessage)
{
    SDevicesSummaryMessage summary;
    EXPECT_EQ(summary.GetKind(), 12);
    EXPECT_EQ(WriteSummary(summary), "<kzt:DevicesSummary><kzt:CaptureDevices/></kzt:DevicesSummary>");
}

TEST(DevicesSummary, EntryTree)
{
    SDevicesSummaryMessage summary;
    summary.Append(Entry());
    // An entry with just an ID still writes its name, its four lists and its battery, each as an
    // empty element.
    SDevicesSummaryEntry bare;
    bare.DeviceID = 13;
    summary.Append(bare);
    const std::string sText =
        "<kzt:DevicesSummary><kzt:CaptureDevices><kzt:CaptureDevice kzt:DeviceID=\"12\"><kzt:Name>Van &lt;3&gt;"
        "</kzt:Name><kzt:VideoChannels><kzt:VideoChannel kzt:SignalState=\"Detected\"><kzt:Index>0</kzt:Index>"
        "<kzt:Name>Front</kzt:Name><kzt:Streaming>True</kzt:Streaming></kzt:VideoChannel><kzt:VideoChannel>"
        "<kzt:Index>2</kzt:Index><kzt:Name>Back</kzt:Name><kzt:Streaming>False</kzt:Streaming></kzt:VideoChannel>"
        "</kzt:VideoChannels><kzt:AudioChannels><kzt:AudioChannel><kzt:Index>1</kzt:Index><kzt:Name>Mic</kzt:Name>"
        "<kzt:Streaming>True</kzt:Streaming></kzt:AudioChannel></kzt:AudioChannels><kzt:InputPorts><kzt:InputPort>"
        "<kzt:Index>0</kzt:Index><kzt:Name>Door</kzt:Name><kzt:Value>1</kzt:Value><kzt:DefaultValue>0"
        "</kzt:DefaultValue></kzt:InputPort></kzt:InputPorts><kzt:OutputPorts><kzt:OutputPort><kzt:Index>3"
        "</kzt:Index><kzt:Name>Horn</kzt:Name><kzt:Value>-1</kzt:Value></kzt:OutputPort></kzt:OutputPorts>"
        "<kzt:Battery kzt:ChargingState=\"Charging\" kzt:PartialPower=\"0.35\"/></kzt:CaptureDevice>"
        "<kzt:CaptureDevice kzt:DeviceID=\"13\"><kzt:Name/><kzt:VideoChannels/><kzt:AudioChannels/>"
        "<kzt:InputPorts/><kzt:OutputPorts/><kzt:Battery/></kzt:CaptureDevice></kzt:CaptureDevices>"
        "</kzt:DevicesSummary>";
    EXPECT_EQ(WriteSummary(summary), sText);
    EXPECT_EQ(ReadSummary(sText).CaptureDevices, summary.CaptureDevices);
}

TEST(DevicesSummary, StateAttributesOnlyForNamedCodesOtherThanZero)
{
    struct SCase
    {
        double dPower;
        int32_t iCharging, iSignal;
        const char* szBattery;
        bool bSignal;
    };
    // Power is written from 0 upwards, so 0.0 gives "0" while -0.5 is dropped like -1. Charging
    // codes 4 and -1 and signal code 3 have no name and are left out just as 0 is.
    const SCase cases[] = {
        {-1.0, 0, 0, "<kzt:Battery/>", false},
        {0.0, 3, 1, "<kzt:Battery kzt:ChargingState=\"Full\" kzt:PartialPower=\"0\"/>", true},
        {-0.5, 4, 3, "<kzt:Battery/>", false},
        {100, -1, 2, "<kzt:Battery kzt:PartialPower=\"100\"/>", true},
    };
    for (const SCase& c : cases)
    {
        SDevicesSummaryMessage summary;
        SDevicesSummaryEntry entry;
        entry.PartialPower = c.dPower;
        entry.ChargingState = c.iCharging;
        entry.VideoChannels = {{0, u"v", false, c.iSignal}};
        summary.Append(entry);
        std::string sText = WriteSummary(summary);
        // The searched text is the whole battery tag, so an attribute too many fails the test as
        // surely as a missing one.
        EXPECT_NE(sText.find(c.szBattery), std::string::npos) << sText;
        EXPECT_EQ(sText.find("kzt:SignalState") != std::string::npos, c.bSignal) << sText;
    }
}

TEST(DevicesSummary, ReadEdgeCases)
{
    SDevicesSummaryMessage stored;
    stored.Append(Entry());
    EXPECT_TRUE(ReadSummary("<kzt:DevicesSummary/>", stored).CaptureDevices.empty());
    // A device directly under the root, outside the CaptureDevices container, is not read.
    EXPECT_TRUE(ReadSummary("<kzt:DevicesSummary><kzt:CaptureDevice/></kzt:DevicesSummary>", stored)
                    .CaptureDevices.empty());

    // Names match by case and in full: "detected" and "Charged" both read as 0. Elements of
    // another name inside a list, such as the AudioChannel among the video channels, are skipped.
    SDevicesSummaryMessage read = ReadSummary(
        "<kzt:DevicesSummary><kzt:CaptureDevices><kzt:Other/><kzt:CaptureDevice><kzt:VideoChannels>"
        "<kzt:VideoChannel kzt:SignalState=\"detected\"><kzt:Name>n</kzt:Name></kzt:VideoChannel>"
        "<kzt:AudioChannel/></kzt:VideoChannels><kzt:InputPorts><kzt:InputPort/></kzt:InputPorts>"
        "<kzt:OutputPorts><kzt:OutputPort><kzt:Value>x</kzt:Value></kzt:OutputPort></kzt:OutputPorts>"
        "<kzt:Battery kzt:ChargingState=\"Charged\"/></kzt:CaptureDevice>"
        "<kzt:CaptureDevice kzt:DeviceID=\"4\"><kzt:Battery kzt:PartialPower=\"0.5\" kzt:ChargingState=\"Full\"/>"
        "</kzt:CaptureDevice></kzt:CaptureDevices></kzt:DevicesSummary>",
        stored);
    ASSERT_EQ(read.CaptureDevices.size(), 2u);
    const SDevicesSummaryEntry& first = read.CaptureDevices[0];
    EXPECT_EQ(first.DeviceID, 0);
    ASSERT_EQ(first.VideoChannels.size(), 1u);
    EXPECT_EQ(first.VideoChannels[0], (SSummaryChannel{-1, u"n", false, 0}));
    EXPECT_TRUE(first.AudioChannels.empty());
    ASSERT_EQ(first.InputPorts.size(), 1u);
    EXPECT_EQ(first.InputPorts[0], (SSummaryInputPort{-1, -1, -1, u""}));
    ASSERT_EQ(first.OutputPorts.size(), 1u);
    // A value that is there but is no number reads as 0, while a missing one, as in the input port
    // above, stays -1.
    EXPECT_EQ(first.OutputPorts[0], (SSummaryOutputPort{-1, 0, u""}));
    EXPECT_EQ(first.PartialPower, -1.0);
    EXPECT_EQ(first.ChargingState, 0);
    EXPECT_EQ(read.CaptureDevices[1].DeviceID, 4);
    EXPECT_EQ(read.CaptureDevices[1].PartialPower, 0.5);
    EXPECT_EQ(read.CaptureDevices[1].ChargingState, 3);
}

TEST(DevicesSummary, ManyEntriesRoundTrip)
{
    SDevicesSummaryMessage summary;
    std::mt19937 random(9);
    for (int32_t i = 0; i < 5000; ++i)
    {
        SDevicesSummaryEntry entry = Entry();
        entry.DeviceID = i;
        // Gives eighths from -10 to 114.875, so remainders below 80 make a negative power. Six
        // significant digits hold each of these values exactly, which lets the comparison below be
        // exact.
        entry.PartialPower = (random() % 1000) / 8.0 - 10;
        // The remainders stay within the codes that survive a round trip; a charging state of 4 or
        // a signal state of 3 would read back as 0.
        entry.ChargingState = static_cast<int32_t>(random() % 4);
        entry.VideoChannels[1].SignalState = static_cast<int32_t>(random() % 3);
        summary.Append(entry);
    }
    SDevicesSummaryMessage read = ReadSummary(WriteSummary(summary));
    ASSERT_EQ(read.CaptureDevices.size(), summary.CaptureDevices.size());
    for (size_t i = 0; i < summary.CaptureDevices.size(); ++i)
    {
        SDevicesSummaryEntry expected = summary.CaptureDevices[i];
        // A negative power is not written and reads back as unknown.
        if (expected.PartialPower < 0)
            expected.PartialPower = -1.0;
        ASSERT_EQ(read.CaptureDevices[i], expected) << i;
    }
}
