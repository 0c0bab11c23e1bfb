/*
 * Checks how the recorder status list and the sets of device ids pass between memory and XML. Most
 * tests either write a value under a parent element and compare the text, or parse a fragment over
 * a value that already holds something, so that leftovers would show. For SyncDeviceIdSet the last
 * argument picks the direction: true writes the set into the element, false fills the set from it.
 * The lookup and removal tests work in memory alone, without a document.
 */
#include "records/DeviceIdSets.h"
#include "records/MediaRecorderStatus.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>


using namespace records_test;

namespace
{
// The first four arguments share one type, so a swapped pair compiles without a warning: the
// identifier comes first, the device second, then video and audio.
SChannelIdentifier Entry(int32_t iIdentifier, int32_t iDevice, int32_t iVideo, int32_t iAudio, bool bManual)
{
    SChannelIdentifier entry;
    entry.Identifier = iIdentifier;
    entry.DeviceID = iDevice;
    entry.VideoChannel = iVideo;
    entry.AudioChannel = iAudio;
    entry.Manual = bManual;
    return entry;
}
}

TEST(MediaRecorderStatus, EmptyListIsWrittenWithEmptyRecordings)
{
    SMediaRecorderStatus status;
    EXPECT_EQ(WrittenText([&](CXMLElement root) { status.Write(root); }),
              "<kzt:MediaRecorderStatus><kzt:Recordings/></kzt:MediaRecorderStatus>");
}

TEST(MediaRecorderStatus, EntriesAreWrittenInListOrder)
{
    SMediaRecorderStatus status;
    // Identifier 12 goes in before 3 and has to come out first, so sorting by identifier would
    // fail. An audio channel of -1 is written as an index and not left out.
    status.Append(Entry(12, 7, 1, -1, true));
    status.Append(Entry(3, 9, 0, 2, false));
    EXPECT_EQ(WrittenText([&](CXMLElement root) { status.Write(root); }),
              "<kzt:MediaRecorderStatus><kzt:Recordings>"
              "<kzt:Recording kzt:Identifier=\"12\" kzt:Manual=\"True\"><kzt:DeviceID>7</kzt:DeviceID>"
              "<kzt:VideoChannel kzt:Index=\"1\"/><kzt:AudioChannel kzt:Index=\"-1\"/></kzt:Recording>"
              "<kzt:Recording kzt:Identifier=\"3\" kzt:Manual=\"False\"><kzt:DeviceID>9</kzt:DeviceID>"
              "<kzt:VideoChannel kzt:Index=\"0\"/><kzt:AudioChannel kzt:Index=\"2\"/></kzt:Recording>"
              "</kzt:Recordings></kzt:MediaRecorderStatus>");
}

TEST(MediaRecorderStatus, WriteReadRoundTripAndRewriteReplaces)
{
    SMediaRecorderStatus status;
    for (int32_t i = 0; i < 5; ++i)
        status.Append(Entry(i + 100, i, i % 3, -1, i % 2 == 0));
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    status.Write(root);
    // Write adds its own element below the parent it is given, so the status element is the first
    // child of the root.
    CXMLElement element = root.GetFirstChild();
    SMediaRecorderStatus read;
    // This entry has to disappear: Read replaces the list, and appending would give six entries
    // against the five expected.
    read.Append(Entry(1, 1, 1, 1, true));
    ASSERT_TRUE(read.Read(element));
    EXPECT_EQ(read.Recordings, status.Recordings);

    // Writing three entries over the five leaves exactly three.
    read.Recordings.resize(3);
    // SyncRecordings takes the status element itself, the same one that Read takes, and not its
    // parent as Write does.
    read.SyncRecordings(element, true);
    SMediaRecorderStatus again;
    again.Read(element);
    EXPECT_EQ(again.Recordings, read.Recordings);
}

TEST(MediaRecorderStatus, ReadEdgeCases)
{
    struct SCase
    {
        const char* szInner;
        std::vector<SChannelIdentifier> expected;
    };
    // In the third case a Manual attribute of "yes" reads as true although Write produces "True",
    // and the device text "x" reads as 0. A VideoChannel element without an index leaves -1, just
    // as a missing element does.
    const SCase cases[] = {
        // Without "kzt:Recordings" the list is empty.
        {"<kzt:MediaRecorderStatus/>", {}},
        {"<kzt:MediaRecorderStatus><kzt:Recording kzt:Identifier=\"4\"/></kzt:MediaRecorderStatus>", {}},
        // Missing parts keep the fixed start values; other children are skipped.
        {"<kzt:MediaRecorderStatus><kzt:Recordings><kzt:Other/><kzt:Recording/>"
         "<kzt:Recording kzt:Identifier=\"9\" kzt:Manual=\"yes\"><kzt:DeviceID>x</kzt:DeviceID>"
         "<kzt:VideoChannel/><kzt:AudioChannel kzt:Index=\"3\"/></kzt:Recording></kzt:Recordings>"
         "</kzt:MediaRecorderStatus>",
         {Entry(0, 0, -1, -1, false), Entry(9, 0, -1, 3, true)}},
        // Duplicate identifiers are kept as they come.
        {"<kzt:MediaRecorderStatus><kzt:Recordings><kzt:Recording kzt:Identifier=\"1\"/>"
         "<kzt:Recording kzt:Identifier=\"1\"/></kzt:Recordings></kzt:MediaRecorderStatus>",
         {Entry(1, 0, -1, -1, false), Entry(1, 0, -1, -1, false)}},
    };
    for (const SCase& c : cases)
    {
        CXMLDocument document;
        SMediaRecorderStatus status;
        // Stands in the list before each read, so the empty expectations also show that Read
        // clears the list when it finds no Recordings element.
        status.Append(Entry(5, 5, 5, 5, true));
        status.Read(ParseRecord(document, c.szInner));
        EXPECT_EQ(status.Recordings, c.expected) << c.szInner;
    }
}

TEST(MediaRecorderStatus, FindChannelIdentifier)
{
    SMediaRecorderStatus status;
    // The first two entries differ only in identifier and Manual, so list order and the
    // manual-only flag decide which of them is found.
    status.Append(Entry(1, 7, 0, -1, false));
    status.Append(Entry(2, 7, 0, -1, true));
    status.Append(Entry(3, 7, 1, 0, false));
    struct SCase
    {
        int32_t iDevice, iVideo, iAudio;
        bool bManualOnly;
        int32_t iExpected;
    };
    // Device, video and audio must all match. The query 7, 1, -1 finds nothing although the third
    // entry has device 7 and video 1, because its audio is 0: -1 is compared like any other value
    // and is no wildcard. The result for no match is -1 too.
    const SCase cases[] = {
        {7, 0, -1, false, 1}, // the first match
        {7, 0, -1, true, 2},  // an automatic match is skipped
        {7, 1, 0, true, -1},  // only an automatic one matches
        {7, 1, 0, false, 3},  {7, 1, -1, false, -1}, {8, 0, -1, false, -1},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(status.FindChannelIdentifier(c.iDevice, c.iVideo, c.iAudio, c.bManualOnly), c.iExpected)
            << c.iDevice << " " << c.iVideo << " " << c.iAudio << " " << c.bManualOnly;
}

TEST(MediaRecorderStatus, RemoveAutomaticEntriesKeepsManualOnesInOrder)
{
    SMediaRecorderStatus status;
    status.Append(Entry(1, 1, 0, -1, true));
    status.Append(Entry(2, 1, 1, -1, false));
    status.Append(Entry(3, 2, 0, -1, true));
    status.Append(Entry(4, 2, 1, -1, false));
    status.RemoveAutomaticEntries();
    // Stops the test on a wrong size, since the next lines index the list.
    ASSERT_EQ(status.Recordings.size(), 2u);
    EXPECT_EQ(status.Recordings[0].Identifier, 1);
    EXPECT_EQ(status.Recordings[1].Identifier, 3);
}

TEST(DeviceIdSets, WriteRemovesEarlierItemsAndSorts)
{
    CXMLDocument document;
    CXMLElement devices = ParseRecord(document, "<kzt:Devices><kzt:DeviceID>1</kzt:DeviceID><kzt:Name>n</kzt:Name>"
                                                "<kzt:DeviceID>2</kzt:DeviceID></kzt:Devices>");
    // A std::set iterates in ascending order, which gives 3, 7, 12 in the text. The old ids 1 and
    // 2 go, while the Name element stays and ends up ahead of the new ids, which are added at the
    // end.
    std::set<int32_t> ids{7, 3, 12};
    SyncDeviceIdSet(ids, devices, true);
    std::string sText;
    document.SaveToUtf8Text(sText);
    EXPECT_EQ(sText, std::string(MESSAGE_OPEN) +
                         "<kzt:Devices><kzt:Name>n</kzt:Name><kzt:DeviceID>3</kzt:DeviceID>"
                         "<kzt:DeviceID>7</kzt:DeviceID><kzt:DeviceID>12</kzt:DeviceID></kzt:Devices>" +
                         MESSAGE_CLOSE);
}

TEST(DeviceIdSets, ReadTakesDistinctIdsOfExactName)
{
    struct SCase
    {
        const char* szInner;
        std::set<int32_t> expected;
    };
    // Names are compared whole and with their case, so "deviceid" and "DeviceIDs" are passed over.
    // The text "abc" is not skipped but adds a 0, which gives -4 and 0 in the second case.
    const SCase cases[] = {
        {"<kzt:Devices><kzt:DeviceID>5</kzt:DeviceID><kzt:DeviceID>5</kzt:DeviceID>"
         "<kzt:DeviceID>2</kzt:DeviceID></kzt:Devices>",
         {2, 5}},
        {"<kzt:Devices><kzt:deviceid>5</kzt:deviceid><kzt:DeviceIDs>6</kzt:DeviceIDs>"
         "<kzt:DeviceID>-4</kzt:DeviceID><kzt:DeviceID>abc</kzt:DeviceID></kzt:Devices>",
         {-4, 0}},
        {"<kzt:Devices/>", {}},
    };
    for (const SCase& c : cases)
    {
        CXMLDocument document;
        // The 99 must be gone after each read, even when the parent has no children.
        std::set<int32_t> ids{99};
        SyncDeviceIdSet(ids, ParseRecord(document, c.szInner), false);
        EXPECT_EQ(ids, c.expected) << c.szInner;
    }
    // An invalid parent reads as an empty set.
    std::set<int32_t> ids{1};
    SyncDeviceIdSet(ids, CXMLElement(), false);
    EXPECT_TRUE(ids.empty());
}

TEST(DeviceIdSets, PopFirstDeviceId)
{
    std::set<int32_t> ids{5, 2};
    EXPECT_EQ(PopFirstDeviceId(ids), 2);
    EXPECT_EQ(ids, std::set<int32_t>{5});
    EXPECT_EQ(PopFirstDeviceId(ids), 5);
    // An empty set gives 0, and so does popping a stored 0 below. A caller that needs to tell them
    // apart has to look at the set before the call.
    EXPECT_EQ(PopFirstDeviceId(ids), 0);
    std::set<int32_t> zero{0};
    EXPECT_EQ(PopFirstDeviceId(zero), 0);
    EXPECT_TRUE(zero.empty());
}

// A long set written and read back whole.
TEST(DeviceIdSets, LongSetsRoundTrip)
{
    std::set<int32_t> ids;
    // The ids run from -100000 to 499997 in steps of 3, so all 200000 are distinct and many are
    // negative. At this length, walking the children from the start for each id would take about
    // 20 billion steps.
    for (int32_t i = 0; i < 200000; ++i)
        ids.insert(i * 3 - 100000);
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Devices", XML_PRODUCT_NAMESPACE);
    SyncDeviceIdSet(ids, root, true);
    std::set<int32_t> read;
    SyncDeviceIdSet(read, root, false);
    EXPECT_EQ(read, ids);
}
