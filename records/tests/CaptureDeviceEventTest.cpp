/*
 * Checks how a capture device event turns into XML and back, and which of its fields count when
 * two events are compared. The event's type selects the attributes that are written and read, so
 * type names and attribute sets are checked together against exact texts. Events go out as a whole
 * element, as attribute text, or as history text appended in UTF-8. They come back from an element
 * or from attribute text, laid over the values the record already has. The helpers turn these
 * steps into plain strings that the tests can compare.
 */
#include "records/CaptureDeviceEvent.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <set>

using namespace records_test;

namespace
{
std::string WriteEvent(SCaptureDeviceEvent& event)
{
    return WrittenText([&](CXMLElement root) { event.Write(root); });
}

// Takes the event by value: the caller's record is the base that the text is laid over, and it
// stays as it was. The document is local, so the parsed element is used only while Read runs.
SCaptureDeviceEvent ReadEvent(const std::string& sInner, SCaptureDeviceEvent event = {})
{
    CXMLDocument document;
    EXPECT_TRUE(event.Read(ParseRecord(document, sInner)));
    return event;
}

std::string ToText(const SCaptureDeviceEvent& event)
{
    // The text starts as "old" to show that ToXMLText replaces what it finds. If it appended, the
    // result would begin with "old" and not with the space before the first attribute.
    WideString wsText = u"old";
    EXPECT_TRUE(event.ToXMLText(wsText));
    return Utf8(wsText);
}
}

TEST(CaptureDeviceEvent, TypeTableMatchesGoldenList)
{
    // A row holds the type's number, its name and the set of attributes it carries, in that order.
    auto rows = ReadTable("event_types.txt");
    ASSERT_EQ(rows.size(), 85u);
    for (const auto& row : rows)
    {
        // Fields are filled whether the type carries them or not, so an attribute outside the
        // type's set would show up in the text. 9000000000 needs more than 32 bits, so a shortened
        // value would show too.
        SCaptureDeviceEvent event;
        event.Type = std::stoi(row[0]);
        event.DeviceID = 12;
        event.Index = 3;
        event.Value = 9000000000LL;
        event.DoubleValue = 0.3;
        event.Name = u"n";
        ASSERT_NE(event.GetTypeName(), nullptr);
        EXPECT_EQ(Utf8(event.GetTypeName()), row[1]);
        // The attributes written are exactly the type's set.
        std::string sExpected = " kzt:DeviceID=\"12\"";
        // The expected text is joined in the order DeviceID, Index, Name, Type, Value. The
        // comparison is exact, so an attribute written in another place fails the test as well.
        const std::string& sSet = row[2];
        if (sSet.find("Index") != std::string::npos)
            sExpected += " kzt:Index=\"3\"";
        if (sSet.find("Name") != std::string::npos)
            sExpected += " kzt:Name=\"n\"";
        sExpected += " kzt:Type=\"" + row[1] + "\"";
        // The longer text has to be looked for first, because "Value" is also found inside "Value
        // (double)". The single attribute kzt:Value takes its number from DoubleValue or from
        // Value, depending on the type.
        if (sSet.find("Value (double)") != std::string::npos)
            sExpected += " kzt:Value=\"0.3\"";
        else if (sSet.find("Value") != std::string::npos)
            sExpected += " kzt:Value=\"9000000000\"";
        EXPECT_EQ(ToText(event), sExpected) << row[0];
        EXPECT_EQ(WriteEvent(event), "<kzt:CaptureDeviceEvent" + sExpected + "/>");
    }
    SCaptureDeviceEvent unknown;
    // For a number without a row GetTypeName gives a null pointer, while GetTypeDisplayName gives
    // a text that can be shown as it is.
    unknown.Type = 86;
    EXPECT_EQ(unknown.GetTypeName(), nullptr);
    EXPECT_EQ(Utf8(unknown.GetTypeDisplayName()), "Unknown");
    unknown.Type = 25;
    EXPECT_EQ(Utf8(unknown.GetTypeDisplayName()), "Device Connected");
}

TEST(CaptureDeviceEvent, EveryTypeNameReadsAsTheFirstRowWithIt)
{
    // Reading goes from name to number and stops at the first row with that name. If two rows
    // shared a name, the later one's number would not survive being written and read again.
    for (const SXMLEnumName& row : EVENT_TYPE_NAMES)
    {
        int32_t iFirst = 0;
        ASSERT_TRUE(FindEnumValue(EVENT_TYPE_NAMES, row.m_wszName, iFirst));
        const SCaptureDeviceEvent event =
            ReadEvent("<kzt:CaptureDeviceEvent kzt:Type=\"" + Utf8(row.m_wszName) + "\" kzt:DeviceID=\"4\"/>");
        EXPECT_EQ(event.Type, iFirst) << Utf8(row.m_wszName);
    }
    // Near misses read no type: a prefix, a longer name, another case, none.
    for (const char* szType : {"User", "User Events", "user event", "", "Zzz", "Active"})
    {
        // Starting from type 3 tells "left alone" apart from "reset": an unmatched name must not
        // set the type back to 0.
        SCaptureDeviceEvent before;
        before.Type = 3;
        const SCaptureDeviceEvent event =
            ReadEvent("<kzt:CaptureDeviceEvent kzt:Type=\"" + std::string(szType) + "\"/>", before);
        EXPECT_EQ(event.Type, 3) << szType;
    }
}

TEST(CaptureDeviceEvent, TypeZeroAndUnknownTypes)
{
    // With type 0 Write adds no element at all, while ToXMLText still gives the device id. The
    // index of 2 is dropped in both, since no type asks for it.
    SCaptureDeviceEvent event;
    event.DeviceID = 7;
    event.Index = 2;
    EXPECT_EQ(WriteEvent(event), "");
    EXPECT_EQ(ToText(event), " kzt:DeviceID=\"7\"");
    event.Type = 200;
    event.Comment = u"c";
    // A type without a row gets the device id and the comment only.
    EXPECT_EQ(WriteEvent(event), "<kzt:CaptureDeviceEvent kzt:Comment=\"c\" kzt:DeviceID=\"7\"/>");
}

TEST(CaptureDeviceEvent, ExactTexts)
{
    SCaptureDeviceEvent battery;
    battery.Type = 20;
    battery.DeviceID = 1;
    // Both number fields are set on purpose. Type 20 carries the double, so kzt:Value must come
    // out as 0.3 and the 55 must not appear.
    battery.DoubleValue = 0.3;
    battery.Value = 55;
    EXPECT_EQ(WriteEvent(battery), "<kzt:CaptureDeviceEvent kzt:DeviceID=\"1\" "
                                   "kzt:Type=\"Minimal Partial Battery Power Change\" kzt:Value=\"0.3\"/>");

    SCaptureDeviceEvent connected;
    connected.Type = 25;
    connected.DeviceID = 2;
    connected.Index = 4;
    connected.Name = u"x";
    connected.Comment = u"from <home> & \"away\"";
    EXPECT_EQ(WriteEvent(connected), "<kzt:CaptureDeviceEvent kzt:Comment=\"from &lt;home&gt; &amp; &quot;away&quot;\" "
                                     "kzt:DeviceID=\"2\" kzt:Type=\"Device Connected\"/>");

    SCaptureDeviceEvent rename;
    // An attribute that belongs to the type is written even when its field still has the default:
    // device id 0 and an empty name both appear. An empty comment is left out.
    rename.Type = 29;
    EXPECT_EQ(WriteEvent(rename), "<kzt:CaptureDeviceEvent kzt:DeviceID=\"0\" kzt:Name=\"\" kzt:Type=\"Device Rename\"/>");
}

TEST(CaptureDeviceEvent, ReadingFollowsTheTypeRead)
{
    // "Device Connected" carries no index: one present is not read.
    SCaptureDeviceEvent connected = ReadEvent("<kzt:CaptureDeviceEvent kzt:Type=\"Device Connected\" kzt:DeviceID=\"4\" "
                                              "kzt:Index=\"9\" kzt:Comment=\"hello\"/>");
    EXPECT_EQ(connected.Type, 25);
    EXPECT_EQ(connected.DeviceID, 4);
    EXPECT_EQ(connected.Index, -1);
    EXPECT_EQ(connected.Comment, u"hello");

    // An unknown name: only the device id and the comment are read.
    SCaptureDeviceEvent unknown = ReadEvent("<kzt:CaptureDeviceEvent kzt:Type=\"device connected\" kzt:DeviceID=\"4\" "
                                            "kzt:Index=\"9\" kzt:Name=\"n\" kzt:Comment=\"c\"/>");
    // The name differs from "Device Connected" in case only, and that is enough for no match. The
    // type stays at the 0 the new record started with.
    EXPECT_EQ(unknown.Type, 0);
    EXPECT_EQ(unknown.DeviceID, 4);
    EXPECT_EQ(unknown.Index, -1);
    EXPECT_TRUE(unknown.Name.empty());
    EXPECT_EQ(unknown.Comment, u"c");

    // Overlay: missing attributes keep the record's values; 64-bit values whole.
    SCaptureDeviceEvent previous;
    previous.Index = 5;
    previous.Name = u"kept";
    SCaptureDeviceEvent port = ReadEvent("<kzt:CaptureDeviceEvent kzt:Type=\"Input Port Value Set\" "
                                         "kzt:Value=\"-9000000000\"/>",
                                         previous);
    EXPECT_EQ(port.Type, 36);
    EXPECT_EQ(port.Index, 5);
    // Below the 32-bit range, so this fails if the value passes through a 32-bit integer on its
    // way in.
    EXPECT_EQ(port.Value, -9000000000LL);
    EXPECT_EQ(port.Name, u"kept");

    SCaptureDeviceEvent low = ReadEvent("<kzt:CaptureDeviceEvent kzt:Type=\"Battery power too low\" kzt:Value=\"0.15\"/>");
    // For this type kzt:Value goes to DoubleValue, and the integer Value keeps its 0. It is the
    // reading side of the choice made when writing.
    EXPECT_DOUBLE_EQ(low.DoubleValue, 0.15);
    EXPECT_EQ(low.Value, 0);
    // Beyond a double's range either way: read as no number, and written
    // back as a number that reads the same again (not "inf").
    for (const char* szValue : {"15e800", "-1e309", "1e-400"})
    {
        SCaptureDeviceEvent huge = ReadEvent(std::string("<kzt:CaptureDeviceEvent kzt:Type=\"Battery power too low\" "
                                                         "kzt:Value=\"") +
                                             szValue + "\"/>");
        EXPECT_EQ(huge.DoubleValue, 0.0) << szValue;
        WideString wsText;
        ASSERT_TRUE(huge.ToXMLText(wsText));
        EXPECT_NE(wsText.find(u"kzt:Value=\"0\""), WideString::npos) << szValue;
    }
    SCaptureDeviceEvent event;
    EXPECT_FALSE(event.Read(CXMLElement()));
}

TEST(CaptureDeviceEvent, HistoryLineRoundTrip)
{
    SCaptureDeviceEvent event;
    event.Type = 73;
    event.DeviceID = 99;
    event.Index = 1;
    event.Name = u"Detected \u00E9";
    event.Comment = u"line\nbreak";
    // The line break in the comment has to come back as a line break, and the accented letter has
    // to survive the change to UTF-8 and back. Writing the event that was read must then give the
    // same text again.
    std::string sText = ToText(event);
    SCaptureDeviceEvent read;
    ASSERT_TRUE(read.FromXMLText(Wide(sText)));
    EXPECT_EQ(read.Type, 73);
    EXPECT_EQ(read.DeviceID, 99);
    EXPECT_EQ(read.Index, 1);
    EXPECT_EQ(read.Name, event.Name);
    EXPECT_EQ(read.Comment, event.Comment);
    EXPECT_EQ(ToText(read), sText);

    // A history line may end in the element's own end.
    SCaptureDeviceEvent tail;
    EXPECT_TRUE(tail.FromXMLText(u" kzt:Type=\"Zone Entry\" kzt:Index=\"3\"/>"));
    EXPECT_EQ(tail.Type, 83);
    EXPECT_EQ(tail.Index, 3);
    SCaptureDeviceEvent broken;
    // An attribute value that is never closed, or that has no quotes, makes FromXMLText answer
    // false.
    EXPECT_FALSE(broken.FromXMLText(u" kzt:Type=\"Zone Entry"));
    EXPECT_FALSE(broken.FromXMLText(u" kzt:Type=Zone"));
}

TEST(CaptureDeviceEvent, SameEventAndTypeSets)
{
    SCaptureDeviceEvent a;
    a.Type = 36;
    a.DeviceID = 1;
    a.Index = 2;
    a.Value = 3;
    a.Name = u"n";
    SCaptureDeviceEvent b = a;
    // Neither DoubleValue nor Comment takes part in the comparison, so two events that differ just
    // in these are the same event.
    b.DoubleValue = 9;
    b.Comment = u"different";
    EXPECT_TRUE(a.IsSameEvent(b));
    // Each pass changes one of the five compared fields: type, device id, index, value and name.
    // The name goes from "n" to "N", so case counts.
    for (int32_t iField = 0; iField < 5; ++iField)
    {
        SCaptureDeviceEvent c = a;
        switch (iField)
        {
        case 0: c.Type = 35; break;
        case 1: c.DeviceID = 2; break;
        case 2: c.Index = 3; break;
        case 3: c.Value = 4; break;
        default: c.Name = u"N"; break;
        }
        EXPECT_FALSE(a.IsSameEvent(c)) << iField;
        // A kept copy of the compared fields matches, without the comment.
        c.Comment = u"not kept";
        SCaptureDeviceEvent kept;
        kept.TakeComparedFields(c);
        EXPECT_TRUE(kept.IsSameEvent(c)) << iField;
        EXPECT_FALSE(kept.IsSameEvent(a)) << iField;
        EXPECT_TRUE(kept.Comment.empty()) << iField;
    }
    const std::set<int32_t> alarms{22, 25, 26, 27, 31, 33, 36, 37, 46, 47, 75, 83, 84};
    // The range goes past both ends of the type numbers. Numbers without a row are no alarms, yet
    // they do require an online device; in this range 27 is the one type that does not.
    for (int32_t iType = -2; iType <= 90; ++iType)
    {
        EXPECT_EQ(SCaptureDeviceEvent::IsAlarmType(iType), alarms.count(iType) == 1) << iType;
        EXPECT_EQ(SCaptureDeviceEvent::RequiresOnlineDevice(iType), iType != 27) << iType;
    }
    EXPECT_EQ(a.GetKind(), 2);
    uint8_t** ppData = nullptr;
    EXPECT_EQ(a.GetAttachedData(ppData), 0);
    EXPECT_EQ(ppData, nullptr);
}

TEST(CaptureDeviceEvent, HistoryTextIsTheWritersTextWithNoRawControlCharacter)
{
    // The document writer's attribute text, with the control characters it
    // leaves raw as references, is what a history line held before it was
    // built without a document: both must give the same bytes.
    auto expected = [](const SCaptureDeviceEvent& event)
    {
        WideString wsText;
        EXPECT_TRUE(event.ToXMLText(wsText));
        WideString wsSafe;
        for (char16_t c : wsText)
        {
            // A tab, for example, becomes "&#9;" and 0x7F becomes "&#127;".
            if (c < 0x20 || c == 0x7F)
                wsSafe += Wide("&#" + std::to_string(static_cast<int>(c)) + ";");
            else
                wsSafe += c;
        }
        return Utf8(wsSafe);
    };
    // Built in a loop because the first character is 0: a string made from a literal's pointer
    // would end there and come out empty.
    const WideString wsControls = [] {
        WideString ws;
        for (char16_t c = 0; c < 0x20; ++c)
            ws += c;
        return ws + u"\x7F";
    }();
    const WideString aTexts[] = {
        u"",
        u"door 12",
        u"a \"quoted\" <tag> & 'apostrophe'",
        wsControls,
        u"line\r\nbreak\tand tab",
        u"caf\u00E9 \u20AC \u4E2D\u6587",
        u"pair \U0001F600 end",
        WideString(u"lone \xD800 high") + u'\xDBFF',
        WideString(1, u'\xDC00') + u"low first",
        u"&amp; already",
    };
    const double aDoubles[] = {0, 0.3, -1.5, 1e-7, 123456789.0, 1e300, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    const int64_t aValues[] = {0, -1, 99, 100, -9000000000LL, INT64_MAX, INT64_MIN};
    // The case number runs on across the types, so numbers and texts pair up differently from type
    // to type. Case 25 is type 1 with text 5: device id 1025, index 25, value -9000000000 and
    // double 0.3.
    int iCase = 0;
    for (int32_t iType = -1; iType <= 87; ++iType)
    {
        for (size_t i = 0; i < std::size(aTexts); ++i, ++iCase)
        {
            SCaptureDeviceEvent event;
            event.Type = iType;
            event.DeviceID = iCase % 3 == 0 ? -5 : 1000 + iCase;
            event.Index = iCase % 4 == 0 ? -1 : iCase % 150;
            event.Value = aValues[iCase % std::size(aValues)];
            event.DoubleValue = aDoubles[iCase % std::size(aDoubles)];
            event.Name = aTexts[i];
            event.Comment = aTexts[(i + iCase) % std::size(aTexts)];
            // AppendXMLTextUtf8 must add to the string and leave what is already there, unlike
            // ToXMLText.
            std::string sText = "kept";
            ASSERT_TRUE(event.AppendXMLTextUtf8(sText));
            ASSERT_EQ(sText, "kept" + expected(event)) << "type " << iType << ", text " << i;
            // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character
            // would be negative there and count as below 0x20.
            for (char c : sText)
                ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << "type " << iType;
        }
    }
}

TEST(CaptureDeviceEvent, OnlyTheProductsAttributeNamesAreRead)
{
    // Each near name holds a value that would show if it were taken: another prefix, no prefix,
    // another case, or one letter more. The prefix, the spelling and the case all have to match.
    const SCaptureDeviceEvent event =
        ReadEvent("<kzt:CaptureDeviceEvent xmlns:x=\"urn:other\" x:Type=\"Device Rename\" kzt:Type=\"User Event\" "
                  "x:DeviceID=\"5\" kzt:DeviceID=\"6\" kzt:DeviceId=\"7\" kzt:Names=\"no\" kzt:Name=\"yes\" Type=\"Zone Entry\" "
                  "kzt:Comments=\"no\"/>");
    EXPECT_EQ(event.Type, 85);
    EXPECT_EQ(event.DeviceID, 6);
    EXPECT_EQ(event.Name, u"yes");
    EXPECT_TRUE(event.Comment.empty());
}
