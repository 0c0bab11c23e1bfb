/*
 * Checks how a list of geofences is written to XML and read back, and how zone events and alarms
 * work on it. SyncFencesList does both directions, chosen by its last argument, on a container
 * element that the caller supplies. ApplyZoneEvent changes the Inside state of a fence picked by
 * its index, and HasFenceAlarm derives the alarm from those states, so an event has to be applied
 * before the alarm is asked for. One test sends the same parsed events to the device rules as
 * well, and the last one compares read times for two list sizes.
 */
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/Geofences.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

using namespace records_test;

namespace
{
// The boundary stays empty and the output ports keep their defaults, so such a fence has no
// fractions to round and compares equal after a round trip.
SFence Fence(const char16_t* wszName, bool bInside, bool bEntryAlarm, bool bExitAlarm)
{
    SFence fence;
    fence.Name = wszName;
    fence.Inside = bInside;
    fence.Entry.Alarm = bEntryAlarm;
    fence.Exit.Alarm = bExitAlarm;
    return fence;
}

SFence DrawnFence()
{
    SFence fence;
    fence.Name = u"Depot <North>";
    fence.Color = -16776961;
    fence.Inside = true;
    // The vertices probe rounding to six significant digits: 12.345678 becomes 12.3457 and
    // -89.999999 becomes -90, while -0.000123456 stays whole because leading zeros do not count.
    fence.Boundary = {{45.1234, 7.5}, {12.345678, -0.000123456}, {-89.999999, 179.99}};
    // The order is port index, port value, SMS, alarm. Entry therefore sends an SMS without an
    // alarm, and Exit does the reverse.
    fence.Entry = {2, 1, true, false};
    fence.Exit = {-1, 0, false, true};
    return fence;
}

std::string WriteFences(FencesList& fences)
{
    // SyncFencesList fills the element it is given and adds no container of its own, so the
    // container is created here first.
    return WrittenText([&](CXMLElement root) { SyncFencesList(fences, root.AddChild(FENCES_ELEMENT, nullptr), true); });
}

// The list passed in is what the caller held before the read; the edge cases pass a filled one to
// show that nothing of it remains.
FencesList ReadFences(const std::string& sInner, FencesList fences = {})
{
    CXMLDocument document;
    SyncFencesList(fences, ParseRecord(document, sInner), false);
    return fences;
}

SCaptureDeviceEvent ZoneEvent(int32_t iType, int32_t iIndex)
{
    SCaptureDeviceEvent event;
    event.Type = iType;
    event.DeviceID = 31;
    event.Index = iIndex;
    return event;
}

// A "kzt:Fences" text of iFences fences of iVertices vertices each.
std::string LargeFencesText(int iFences, int iVertices)
{
    std::string sText = "<kzt:Fences>";
    // The longest vertex the large test makes, with latitude 99.5 and longitude -179.25, takes 57
    // characters. With 100 vertices a fence, the spare characters also cover the fence's own tags,
    // so the text grows without being moved. Widening before the multiplication keeps the product
    // out of int range limits.
    sText.reserve(static_cast<size_t>(iFences) * static_cast<size_t>(iVertices) * 60 + 100);
    for (int f = 0; f < iFences; ++f)
    {
        // The colour repeats the fence's position, so a test can tell from a fence it has read
        // whether it landed in the right place.
        sText += "<kzt:Fence kzt:Color=\"" + std::to_string(f) + "\" kzt:Inside=\"False\" kzt:Name=\"F" +
                 std::to_string(f) + "\"><kzt:Boundary>";
        // Latitude counts with the vertex, so vertex 99 lies at 99.5. The remainder by 180 keeps
        // the longitude from going below -179.25 however many fences are made.
        for (int v = 0; v < iVertices; ++v)
            sText += "<kzt:Vertex kzt:Latitude=\"" + std::to_string(v) + ".5\" kzt:Longitude=\"-" +
                     std::to_string(f % 180) + ".25\"/>";
        sText += "</kzt:Boundary><kzt:Entry kzt:Alarm=\"True\" kzt:SMS=\"False\"><kzt:OutputPort kzt:Index=\"1\" "
                 "kzt:Value=\"1\"/></kzt:Entry></kzt:Fence>";
    }
    return sText + "</kzt:Fences>";
}

// The shortest of three reads of an already parsed document, in seconds.
double FastestRead(CXMLElement container, FencesList& fences)
{
    double dBest = 1e9;
    for (int i = 0; i < 3; ++i)
    {
        auto start = std::chrono::steady_clock::now();
        // The same list is read into each time, so a read has to replace what the previous one
        // left.
        SyncFencesList(fences, container, false);
        // The minimum is kept rather than the mean, since other load on the machine can only
        // lengthen a run.
        dBest = std::min(dBest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return dBest;
}
}

TEST(Geofences, ExactTreeOfAFence)
{
    // The second fence is all defaults and shows that nothing is left out for being default:
    // colour, empty name, empty boundary and both actions are still written.
    FencesList fences = {DrawnFence(), SFence{}};
    EXPECT_EQ(WriteFences(fences),
              "<kzt:Fences>"
              "<kzt:Fence kzt:Color=\"-16776961\" kzt:Inside=\"True\" kzt:Name=\"Depot &lt;North&gt;\">"
              "<kzt:Boundary><kzt:Vertex kzt:Latitude=\"45.1234\" kzt:Longitude=\"7.5\"/>"
              "<kzt:Vertex kzt:Latitude=\"12.3457\" kzt:Longitude=\"-0.000123456\"/>"
              "<kzt:Vertex kzt:Latitude=\"-90\" kzt:Longitude=\"179.99\"/></kzt:Boundary>"
              "<kzt:Entry kzt:Alarm=\"False\" kzt:SMS=\"True\"><kzt:OutputPort kzt:Index=\"2\" kzt:Value=\"1\"/></kzt:Entry>"
              "<kzt:Exit kzt:Alarm=\"True\" kzt:SMS=\"False\"><kzt:OutputPort kzt:Index=\"-1\" kzt:Value=\"0\"/></kzt:Exit>"
              "</kzt:Fence>"
              "<kzt:Fence kzt:Color=\"0\" kzt:Inside=\"False\" kzt:Name=\"\"><kzt:Boundary/>"
              "<kzt:Entry kzt:Alarm=\"False\" kzt:SMS=\"False\"><kzt:OutputPort kzt:Index=\"-1\" kzt:Value=\"0\"/></kzt:Entry>"
              "<kzt:Exit kzt:Alarm=\"False\" kzt:SMS=\"False\"><kzt:OutputPort kzt:Index=\"-1\" kzt:Value=\"0\"/></kzt:Exit>"
              "</kzt:Fence></kzt:Fences>");
}

TEST(Geofences, ReadBackKeepsOrderAndRoundsToSixDigits)
{
    FencesList fences = {DrawnFence(), Fence(u"B", false, true, false), Fence(u"C", true, false, false)};
    FencesList read = ReadFences(WriteFences(fences));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].Name, u"Depot <North>");
    EXPECT_EQ(read[1].Name, u"B");
    EXPECT_EQ(read[2].Name, u"C");
    EXPECT_EQ(read[0].Color, -16776961);
    EXPECT_TRUE(read[0].Inside);
    ASSERT_EQ(read[0].Boundary.size(), 3u);
    EXPECT_EQ(read[0].Boundary[0], (SFenceVertex{45.1234, 7.5}));
    // Compared with the rounded numbers and not with the source fence, whose 12.345678 cannot come
    // back from the text.
    EXPECT_EQ(read[0].Boundary[1], (SFenceVertex{12.3457, -0.000123456}));
    EXPECT_EQ(read[0].Boundary[2], (SFenceVertex{-90, 179.99}));
    EXPECT_EQ(read[0].Entry, fences[0].Entry);
    EXPECT_EQ(read[0].Exit, fences[0].Exit);
    EXPECT_EQ(read[1], fences[1]);
    EXPECT_EQ(read[2], fences[2]);
}

TEST(Geofences, WritingReplacesTheFencesThere)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(FENCES_ELEMENT, XML_PRODUCT_NAMESPACE);
    FencesList three = {Fence(u"1", false, false, false), Fence(u"2", false, false, false),
                        Fence(u"3", false, false, false)};
    SyncFencesList(three, root, true);
    // Added between the two writes, so the second one has to remove three fences while leaving a
    // child of another name alone.
    root.AddChild(u"kzt:Note", nullptr);
    FencesList one = {Fence(u"only", true, true, true)};
    SyncFencesList(one, root, true);
    FencesList read;
    SyncFencesList(read, root, false);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Name, u"only");
    // Other children stay.
    EXPECT_TRUE(root.GetChild(u"kzt:Note").IsValid());
}

TEST(Geofences, ReadEdgeCases)
{
    FencesList kept = {DrawnFence()};
    // No fences: the list empties.
    EXPECT_TRUE(ReadFences("<kzt:Fences/>", kept).empty());
    // Element names are case-sensitive, so "kzt:fence" is not counted as a fence.
    EXPECT_TRUE(ReadFences("<kzt:Fences><kzt:Other/><kzt:fence/></kzt:Fences>", kept).empty());
    // A fence without attributes or children still counts, with the defaults.
    FencesList bare = ReadFences("<kzt:Fences><kzt:Fence/><kzt:Fence kzt:Inside=\"yes\" kzt:Color=\"x\">"
                                 "<kzt:Boundary><kzt:Vertex/><kzt:Point/><kzt:Vertex kzt:Latitude=\"1e2\"/>"
                                 "</kzt:Boundary><kzt:Exit kzt:SMS=\"t\"/></kzt:Fence></kzt:Fences>",
                                 kept);
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0], SFence{});
    // "yes" reads as true here and so does "t" below, although the writer itself produces "True".
    // The colour "x" is no number and gives 0.
    EXPECT_TRUE(bare[1].Inside);
    EXPECT_EQ(bare[1].Color, 0);
    // Two and not three: the Point element is skipped, while the Vertex without attributes counts
    // and takes the defaults.
    ASSERT_EQ(bare[1].Boundary.size(), 2u);
    EXPECT_EQ(bare[1].Boundary[0], SFenceVertex{});
    EXPECT_EQ(bare[1].Boundary[1].Latitude, 100);
    EXPECT_TRUE(bare[1].Exit.SMS);
    // This Exit element has no OutputPort child, so the port index keeps its default of -1.
    EXPECT_EQ(bare[1].Exit.OutputPortIndex, -1);
    // A missing container reads as no fences.
    FencesList none = kept;
    SyncFencesList(none, CXMLElement(), false);
    EXPECT_TRUE(none.empty());
}

TEST(Geofences, AlarmFollowsZoneEvents)
{
    struct SCase
    {
        FencesList fences;
        bool bAlarm;
    };
    // A fence raises the alarm while the device is inside and entry alarms are on, or outside and
    // exit alarms are on. One such fence is enough: in the last case "a" and "b" are quiet and "c"
    // decides.
    const SCase cases[] = {
        {{}, false},
        {{Fence(u"a", true, false, true)}, false},
        {{Fence(u"a", true, true, false)}, true},
        {{Fence(u"a", false, false, true)}, true},
        {{Fence(u"a", false, true, false)}, false},
        {{Fence(u"a", false, true, false), Fence(u"b", true, false, false), Fence(u"c", true, true, false)}, true},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(HasFenceAlarm(c.fences), c.bAlarm);

    // Inside with an exit alarm only: no alarm until the device leaves.
    FencesList fences = {Fence(u"a", false, false, false), Fence(u"b", true, false, true)};
    EXPECT_FALSE(HasFenceAlarm(fences));
    // Type 84 clears Inside and type 83 sets it, for the fence at the given index. Fence "a" has
    // no alarms, so the result depends on "b" alone.
    ApplyZoneEvent(fences, ZoneEvent(84, 1));
    EXPECT_FALSE(fences[1].Inside);
    EXPECT_TRUE(HasFenceAlarm(fences));
    ApplyZoneEvent(fences, ZoneEvent(83, 1));
    EXPECT_TRUE(fences[1].Inside);
    EXPECT_FALSE(HasFenceAlarm(fences));

    // Indexes outside the list and other types change nothing.
    const FencesList before = fences;
    // With two fences, 2 is the first index past the end; the two limits catch a bounds check that
    // wraps or overflows.
    for (int32_t iIndex : {2, -1, INT32_MIN, INT32_MAX})
    {
        ApplyZoneEvent(fences, ZoneEvent(83, iIndex));
        ApplyZoneEvent(fences, ZoneEvent(84, iIndex));
    }
    // Types 82 and 85 lie on either side of the two zone types. Their indexes are valid, so the
    // type alone must make them ignored.
    ApplyZoneEvent(fences, ZoneEvent(82, 0));
    ApplyZoneEvent(fences, ZoneEvent(85, 1));
    EXPECT_EQ(fences, before);
}

TEST(Geofences, FenceNames)
{
    FencesList fences = {Fence(u"Home", false, false, false), Fence(u"Work", false, false, false)};
    WideString wsName = u"kept";
    EXPECT_TRUE(GetFenceName(fences, 1, wsName));
    EXPECT_EQ(wsName, u"Work");
    EXPECT_FALSE(GetFenceName(fences, 2, wsName));
    EXPECT_FALSE(GetFenceName(fences, -1, wsName));
    // The failed lookups left the output as the last successful one set it.
    EXPECT_EQ(wsName, u"Work");
}

// The messaging core applies each device event in turn to the device's stored
// rules and fences; each takes what concerns it.
TEST(Geofences, OneDeviceEventAppliedToRulesAndFences)
{
    CCaptureDeviceRules rules;
    rules.ResizeVideoChannelRules(2);
    // Gate starts outside with its exit alarm on, so an alarm is already due before the first
    // event.
    FencesList fences = {Fence(u"Yard", false, true, false), Fence(u"Gate", false, false, true)};
    // The events come as the device sends them, as XML.
    const char* events[] = {
        "<kzt:CaptureDeviceEvent kzt:DeviceID=\"31\" kzt:Index=\"0\" kzt:Type=\"Zone Entry\"/>",
        ("<kzt:CaptureDeviceEvent kzt:DeviceID=\"31\" kzt:Index=\"1\" kzt:Type=\"Video Frame Rotation Change\" "
         "kzt:Value=\"90\"/>"),
        "<kzt:CaptureDeviceEvent kzt:DeviceID=\"31\" kzt:Index=\"1\" kzt:Type=\"Zone Entry\"/>",
        "<kzt:CaptureDeviceEvent kzt:DeviceID=\"31\" kzt:Type=\"Distance Trigger Active\" kzt:Value=\"1\"/>",
        "<kzt:CaptureDeviceEvent kzt:DeviceID=\"31\" kzt:Index=\"0\" kzt:Type=\"Zone Exit\"/>",
    };
    struct SAfter
    {
        bool bYardInside, bGateInside, bAlarm;
        int32_t iRotation;
        bool bTriggerActive;
    };
    // Each row is the state after all events so far. The rotation event has index 1, which is also
    // Gate's, yet leaves Gate alone. At the end Yard is outside with just an entry alarm and Gate
    // inside with just an exit alarm, so the alarm is off.
    const SAfter after[] = {
        {true, false, true, 0, false},
        {true, false, true, 90, false},
        {true, true, true, 90, false},
        {true, true, true, 90, true},
        {false, true, false, 90, true},
    };
    for (size_t i = 0; i < std::size(events); ++i)
    {
        // A new document and event for each pass keep values of the previous event out of one that
        // omits an attribute, such as the fourth, which has no index.
        CXMLDocument document;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(event.Read(ParseRecord(document, events[i])));
        rules.ApplyDeviceEvent(event);
        ApplyZoneEvent(fences, event);
        SCOPED_TRACE(events[i]);
        EXPECT_EQ(fences[0].Inside, after[i].bYardInside);
        EXPECT_EQ(fences[1].Inside, after[i].bGateInside);
        EXPECT_EQ(HasFenceAlarm(fences), after[i].bAlarm);
        EXPECT_EQ(rules.GetVideoChannelRotation(1), after[i].iRotation);
        EXPECT_EQ(rules.DistanceTriggerActive, after[i].bTriggerActive);
    }
}

// 10,000 fences of 100 vertices read completely, and four times the fences
// take about four times as long: linear, not quadratic.
TEST(Geofences, HugeListsReadInLinearTime)
{
    // Both texts are parsed before the timing starts, so the measured part is the reading of
    // fences from a finished tree. Each document has to outlive the root taken from it.
    CXMLDocument large;
    std::string sLarge = LargeFencesText(10000, 100);
    CXMLElement largeRoot = large.LoadFromUtf8Text(sLarge.data(), static_cast<int32_t>(sLarge.size()));
    ASSERT_TRUE(largeRoot.IsValid());
    CXMLDocument small;
    std::string sSmall = LargeFencesText(2500, 100);
    CXMLElement smallRoot = small.LoadFromUtf8Text(sSmall.data(), static_cast<int32_t>(sSmall.size()));
    ASSERT_TRUE(smallRoot.IsValid());

    FencesList fences;
    double dSmall = FastestRead(smallRoot, fences);
    // Three reads went into this list, so a reader that appended would leave 7,500.
    ASSERT_EQ(fences.size(), 2500u);
    double dLarge = FastestRead(largeRoot, fences);
    ASSERT_EQ(fences.size(), 10000u);
    // Checking the first and the last fence shows that the order was kept and that the end of the
    // list was read in full.
    for (size_t f : {size_t{0}, size_t{9999}})
    {
        ASSERT_EQ(fences[f].Boundary.size(), 100u);
        EXPECT_EQ(fences[f].Color, static_cast<int32_t>(f));
        EXPECT_EQ(fences[f].Boundary[99].Latitude, 99.5);
        EXPECT_TRUE(fences[f].Entry.Alarm);
    }
    // Quadratic work would be 16 times the small read.
    EXPECT_LT(dLarge, dSmall * 10) << dSmall << " s for 2,500 fences, " << dLarge << " s for 10,000";
}
