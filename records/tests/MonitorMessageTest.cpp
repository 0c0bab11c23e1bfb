/*
 * Checks how a monitor message becomes a MonitorCommand element and is read back, where the type
 * decides which fields take part, in what order and under which names. Populated builds a message
 * with fields set away from their defaults, WriteMessage turns a message into text and ReadMessage
 * parses text over a given message; most tests chain these and compare the results. The type names
 * and the tree of each type are compared with tables loaded through ReadTable, while the other
 * expectations stand in the tests themselves.
 */
#include "records/MonitorMessage.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <random>

using namespace records_test;

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// Sets the same attributes whatever the file type is, so that the written text shows which of them
// the type lets through.
SMediaFileEntry MediaFile(int32_t iType, const char16_t* wszName)
{
    SMediaFileEntry entry;
    entry.MediaType = iType;
    entry.Name = wszName;
    entry.MediaFileExtension = u".mp4";
    entry.DeviceID = 31;
    entry.VideoChannel = 2;
    entry.AudioChannel = 1;
    entry.Duration = 600;
    // This is 2 to the power of 32, which would turn into 0 if the size passed through a 32-bit
    // integer on its way.
    entry.Size = 4294967296LL;
    entry.StartingTime = u"2024/05/01 10:00:00";
    entry.EndingTime = u"2024/05/01 10:10:00";
    return entry;
}

// Every field away from its default, so that each type's subset shows.
SMonitorMessage Populated(int32_t iType)
{
    SMonitorMessage message;
    // The type may lie outside the name table, as 40 and 77 do. The other fields are set all the
    // same, so anything written beyond the bare element would show.
    message.Type = iType;
    message.MonitorsChain = u"7,12";
    message.MediaType = 2;
    message.MediaStreamDestination = 1;
    message.StorageHostType = 2;
    message.StorageSource = 3;
    message.FunctionalState = 5;
    message.Index = 4;
    message.DeviceID = 1001;
    message.MonitorID = 55;
    message.FreeSpaceMBytes = 2048;
    message.Control = 3;
    message.Bitrate = 64000;
    message.FrameRate = 25;
    message.ReceiveToken = 777;
    message.Value = -9;
    message.DefaultValue = 1;
    message.NumberOfSeconds = 90;
    message.SourceDeviceID = 1002;
    // Neither this size nor the NTPTime below fits into 32 bits, so a narrowing in either
    // direction would change the written text.
    message.Size = 5000000000LL;
    message.NTPTime = 3900000000123LL;
    message.Timestamp = -5;
    // The ampersand and the angle brackets here, and the quotes in Text, have to be escaped in XML
    // and restored when read.
    message.Name = u"Front & <back>";
    message.Text = u"Hi \"there\"";
    message.Directory = u"2024/05";
    message.MediaFileExtension = u".mkv";
    message.ValueText = u"auto";
    message.StartingTime = u"2024/05/01 10:00:00";
    message.EndingTime = u"2024/05/01 10:05:00";
    message.Enable = true;
    message.AudioChannel.Name = u"Mic";
    // Index 0 is a real channel and differs from -1, the value a channel has when nothing was read
    // into it.
    message.AudioChannel.Index = 0;
    message.AudioChannel.Bitrate = 32000;
    message.AudioChannel.CompressionAlgorithm = 5;
    message.AudioChannel.SampleRate = 16000;
    message.AudioChannel.NumberOfChannels = 1;
    message.AudioChannel.ChannelSampleSize = 16;
    message.VideoChannel.Name = u"Cam";
    message.VideoChannel.Index = 1;
    message.VideoChannel.Bitrate = 1000000;
    message.VideoChannel.CompressionAlgorithm = 7;
    message.VideoChannel.Width = 1280;
    message.VideoChannel.Height = 720;
    message.VideoChannel.FrameRate = 30;
    message.VideoChannel.Rotation = 90;
    message.DeviceAccessLevel = 6;
    // One folder and one video file, because the two write very different attributes: a folder has
    // only its type and name, a video also its device, duration, times, extension and channel.
    message.MediaFiles = {MediaFile(4, u"2024"), MediaFile(2, u"clip")};
    // Route addresses are narrow strings holding UTF-8, unlike the char16_t names. The second one
    // starts with a two-byte character, so a conversion that treats bytes as characters would
    // garble it.
    message.RouteStatistics = {{"10.0.0.1:5000", 1200}, {"\xc3\xbc-route", 3}};
    // Only the size is set and Data stays null, so writing a message has to get by without
    // touching the attached bytes.
    message.DataSize = 321;
    return message;
}

std::string WriteMessage(SMonitorMessage& message)
{
    // The text returned starts at the MonitorCommand element and leaves out the message around it.
    // A comparison with a whole saved document therefore has to add MESSAGE_OPEN and
    // MESSAGE_CLOSE.
    return WrittenText([&](CXMLElement root) { message.Write(root); });
}

// Works on its own copy of the base message, so the caller's message changes only if the result is
// assigned to it. Read is expected to return true even for a type name it does not know; a false
// is reported, but the message is still returned and the test goes on.
SMonitorMessage ReadMessage(const std::string& sInner, SMonitorMessage message = {})
{
    CXMLDocument document;
    EXPECT_TRUE(message.Read(ParseRecord(document, sInner)));
    return message;
}
}

TEST(MonitorMessage, TypeTableMatchesGoldenList)
{
    auto rows = ReadTable("monitor_message_types.txt");
    // The rows are compared by position, so the order of the table counts as well as its content.
    // Equal sizes are required first because the loop uses one index for both.
    ASSERT_EQ(rows.size(), std::size(MONITOR_MESSAGE_TYPE_NAMES));
    for (size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(MONITOR_MESSAGE_TYPE_NAMES[i].m_iValue, std::stoi(rows[i][0]));
        EXPECT_EQ(Utf8(MONITOR_MESSAGE_TYPE_NAMES[i].m_wszName), rows[i][1]);
    }
    SMonitorMessage message;
    message.Type = 39;
    EXPECT_EQ(WideStringView(message.GetTypeName()), u"Self Image Update");
    // Type 39 is the last one with a name. The values just below and just above the table, and one
    // far beyond it, must give null, so callers have to check the result before using it as a
    // string.
    for (int32_t iType : {-1, 40, 1000})
    {
        message.Type = iType;
        EXPECT_EQ(message.GetTypeName(), nullptr) << iType;
    }
}

TEST(MonitorMessage, Defaults)
{
    SMonitorMessage message;
    EXPECT_EQ(message.Type, 0);
    EXPECT_EQ(message.StorageHostType, 1);
    EXPECT_EQ(message.StorageSource, 1);
    EXPECT_EQ(message.DataSize, 0);
    EXPECT_EQ(message.Data, nullptr);
    EXPECT_TRUE(message.MediaFiles.empty());
    EXPECT_EQ(message.GetKind(), 10);
    uint8_t* pBytes = nullptr;
    // Starts out pointing at a local variable, so the test shows that GetAttachedData redirects
    // the caller's pointer to the message's own Data member. The pointer leads into the message
    // and must not outlive it. The size returned is DataSize, even while Data is null.
    uint8_t** ppData = &pBytes;
    message.DataSize = 12;
    EXPECT_EQ(message.GetAttachedData(ppData), 12);
    EXPECT_EQ(ppData, &message.Data);
}

// The element tree of every type, byte for byte, from one message with every
// field set: each type writes its own subset in its own order.
TEST(MonitorMessage, WrittenTreeOfEveryType)
{
    auto rows = ReadTable("monitor_message_trees.txt");
    // The loop below runs over whatever rows it gets, so without this check a shortened table
    // would pass with types left untested.
    ASSERT_EQ(rows.size(), 41u);
    for (const auto& row : rows)
    {
        int32_t iType = std::stoi(row[0]);
        SMonitorMessage message = Populated(iType);
        // A row holding only the type number has no second column and stands for an empty expected
        // text.
        EXPECT_EQ(WriteMessage(message), row.size() > 1 ? row[1] : std::string()) << "type " << iType;
        // The playback's channel parameters are written into a tree only.
        ExpectWrittenWithoutTree(message, "type " + std::to_string(iType), iType != mmtPlaybackInitialization);
    }
}

// Reading each written tree into a new message and writing that again gives
// the same text: each type reads what it writes.
TEST(MonitorMessage, EveryTypeReadsWhatItWrites)
{
    // The loop goes one step past the last named type. Type 40 is written without a type
    // attribute, so it reads back as type 0, and writing that gives the Undefined element and not
    // the first text.
    for (int32_t iType = 0; iType <= 40; ++iType)
    {
        SMonitorMessage message = Populated(iType);
        std::string sText = WriteMessage(message);
        // Reads into a message with default values, so a field that is written but not read would
        // fall back to its default and change the second text.
        SMonitorMessage read = ReadMessage(sText);
        EXPECT_EQ(read.Type, iType <= 39 ? iType : 0);
        EXPECT_EQ(WriteMessage(read), iType <= 39 ? sText : "<kzt:MonitorCommand kzt:Type=\"Undefined\"/>")
            << "type " << iType;
    }
}

TEST(MonitorMessage, TypeEdgeCases)
{
    // Type 0 is still written, with no children.
    SMonitorMessage empty;
    EXPECT_EQ(WriteMessage(empty), "<kzt:MonitorCommand kzt:Type=\"Undefined\"/>");
    // A type without a row writes no type attribute and nothing else.
    SMonitorMessage unknown = Populated(77);
    EXPECT_EQ(WriteMessage(unknown), "<kzt:MonitorCommand/>");
    // A type 8 message written without setting them says "Device" and "Recording".
    SMonitorMessage list;
    list.Type = 8;
    // Both storage fields start at 1, which is written by name and not as a number. The remaining
    // fields appear as 0 or as empty elements; a default value does not make a child disappear.
    EXPECT_EQ(WriteMessage(list),
              "<kzt:MonitorCommand kzt:Type=\"Media Files List\"><kzt:DeviceID>0</kzt:DeviceID>"
              "<kzt:MonitorsChain/><kzt:Directory/>"
              "<kzt:FreeSpaceMBytes>0</kzt:FreeSpaceMBytes><kzt:ReceiveToken>0</kzt:ReceiveToken>"
              "<kzt:StorageHostType>Device</kzt:StorageHostType><kzt:StorageSource>Recording</kzt:StorageSource>"
              "<kzt:MediaFilesList/></kzt:MonitorCommand>");
}

TEST(MonitorMessage, ReadEdgeCases)
{
    struct SCase
    {
        const char* szInner;
        int32_t iType, iDeviceID, iDataSize;
        const char16_t* wszChain;
        const char16_t* wszText;
    };
    const SCase cases[] = {
        // Only the type: the rest keeps the defaults.
        {"<kzt:MonitorCommand kzt:Type=\"Device Disconnection\"/>", 2, 0, 0, u"", u""},
        // An unknown or wrongly cased type name reads nothing else.
        {"<kzt:MonitorCommand kzt:Type=\"device disconnection\"><kzt:DeviceID>5</kzt:DeviceID></kzt:MonitorCommand>",
         0, 0, 0, u"", u""},
        {"<kzt:MonitorCommand kzt:Type=\"Nope\" kzt:Text=\"t\"><kzt:DeviceID>5</kzt:DeviceID></kzt:MonitorCommand>", 0,
         0, 0, u"", u""},
        // The chain is an element here, the text an attribute.
        {"<kzt:MonitorCommand kzt:Type=\"Monitor Text Message\" kzt:Text=\"hello\" kzt:MonitorsChain=\"9\">"
         "<kzt:MonitorsChain>3,4</kzt:MonitorsChain><kzt:Text>no</kzt:Text></kzt:MonitorCommand>",
         4, 0, 0, u"3,4", u"hello"},
        // Type 7 takes its size from the attribute, not from an element.
        {"<kzt:MonitorCommand kzt:Type=\"Packet\" kzt:Size=\"88\"><kzt:DataSize>5</kzt:DataSize></kzt:MonitorCommand>",
         7, 0, 88, u"", u""},
        {"<kzt:MonitorCommand kzt:Type=\"Set Stream Header\"><kzt:DataSize>x</kzt:DataSize>"
         "<kzt:DeviceID>-12</kzt:DeviceID></kzt:MonitorCommand>",
         5, -12, 0, u"", u""},
        // Out of the written order: each child is still found.
        {"<kzt:MonitorCommand kzt:Type=\"Client Data\"><kzt:DataSize>40</kzt:DataSize><kzt:Extra/>"
         "<kzt:MonitorsChain>1</kzt:MonitorsChain><kzt:DeviceID>8</kzt:DeviceID></kzt:MonitorCommand>",
         35, 8, 40, u"1", u""},
        // The first of two children of one name counts.
        {"<kzt:MonitorCommand kzt:Type=\"Device Disconnection\"><kzt:DeviceID>1</kzt:DeviceID>"
         "<kzt:DeviceID>2</kzt:DeviceID></kzt:MonitorCommand>",
         2, 1, 0, u"", u""},
    };
    for (const SCase& c : cases)
    {
        // No base message is passed, so an expected 0 or empty text means that the default
        // survived or that the content was no number, as with the DataSize "x". For the unknown
        // type names this covers the Text attribute as well as the DeviceID element.
        SMonitorMessage message = ReadMessage(c.szInner);
        EXPECT_EQ(message.Type, c.iType) << c.szInner;
        EXPECT_EQ(message.DeviceID, c.iDeviceID) << c.szInner;
        EXPECT_EQ(message.DataSize, c.iDataSize) << c.szInner;
        EXPECT_EQ(message.MonitorsChain, WideString(c.wszChain)) << c.szInner;
        EXPECT_EQ(message.Text, WideString(c.wszText)) << c.szInner;
    }
}

TEST(MonitorMessage, ValueElementFollowsTheType)
{
    // The same Value element fills the numeric Value for this type and ValueText for the next one,
    // even though "42" would parse as a number there too. The other field keeps its default, so
    // code using the message has to go by the type to know which one to look at.
    SMonitorMessage number = ReadMessage("<kzt:MonitorCommand kzt:Type=\"Dynamic Output Port Definition\">"
                                         "<kzt:Value>42</kzt:Value></kzt:MonitorCommand>");
    EXPECT_EQ(number.Value, 42);
    EXPECT_EQ(number.ValueText, u"");
    SMonitorMessage text = ReadMessage("<kzt:MonitorCommand kzt:Type=\"Channel Control Value Change\">"
                                       "<kzt:Value>42</kzt:Value></kzt:MonitorCommand>");
    EXPECT_EQ(text.Value, 0);
    EXPECT_EQ(text.ValueText, u"42");
    // This type takes its starting time from an element called Time. The StartingTime element next
    // to it is ignored, although other types may carry the field under that name.
    SMonitorMessage time = ReadMessage("<kzt:MonitorCommand kzt:Type=\"New Media Section\"><kzt:Time>t1</kzt:Time>"
                                       "<kzt:StartingTime>t2</kzt:StartingTime></kzt:MonitorCommand>");
    EXPECT_EQ(time.StartingTime, u"t1");
    // Here Index is filled from PlaybackIndex, so 9 is taken and the 3 in the Index element is
    // not. A channel mixes both forms, with its index as an attribute and its bitrate as a child
    // element. The missing AudioChannel leaves that index at -1.
    SMonitorMessage playback = ReadMessage("<kzt:MonitorCommand kzt:Type=\"Playback Initialization\">"
                                           "<kzt:Index>3</kzt:Index><kzt:PlaybackIndex>9</kzt:PlaybackIndex>"
                                           "<kzt:VideoChannel kzt:Index=\"2\"><kzt:Bitrate>5</kzt:Bitrate>"
                                           "</kzt:VideoChannel></kzt:MonitorCommand>");
    EXPECT_EQ(playback.Index, 9);
    EXPECT_EQ(playback.VideoChannel.Index, 2);
    EXPECT_EQ(playback.VideoChannel.Bitrate, 5);
    EXPECT_EQ(playback.AudioChannel.Index, -1);
}

TEST(MonitorMessage, MediaFileAttributesByFileType)
{
    struct SCase
    {
        int32_t iFileType;
        const char* szExpected;
    };
    // The types fall into three groups. Types 1 to 3 carry device, duration, times and extension,
    // with the audio channel left out for 2 and the video channel for 1. Types 5, 7 and 8 carry
    // size and ending time. The others have no more than type and name. Within an element the
    // attributes stand in alphabetical order.
    const SCase cases[] = {
        {1, "<kzt:MediaFile kzt:AudioChannel=\"1\" kzt:DeviceID=\"31\" kzt:Duration=\"600\" "
            "kzt:EndingTime=\"2024/05/01 10:10:00\" kzt:MediaFileExtension=\".mp4\" kzt:MediaType=\"Audio File\" "
            "kzt:Name=\"f\" kzt:StartingTime=\"2024/05/01 10:00:00\"/>"},
        {2, "<kzt:MediaFile kzt:DeviceID=\"31\" kzt:Duration=\"600\" kzt:EndingTime=\"2024/05/01 10:10:00\" "
            "kzt:MediaFileExtension=\".mp4\" kzt:MediaType=\"Video File\" kzt:Name=\"f\" "
            "kzt:StartingTime=\"2024/05/01 10:00:00\" kzt:VideoChannel=\"2\"/>"},
        {3, "<kzt:MediaFile kzt:AudioChannel=\"1\" kzt:DeviceID=\"31\" kzt:Duration=\"600\" "
            "kzt:EndingTime=\"2024/05/01 10:10:00\" kzt:MediaFileExtension=\".mp4\" kzt:MediaType=\"Mixed File\" "
            "kzt:Name=\"f\" kzt:StartingTime=\"2024/05/01 10:00:00\" kzt:VideoChannel=\"2\"/>"},
        {4, "<kzt:MediaFile kzt:MediaType=\"Files Folder\" kzt:Name=\"f\"/>"},
        {5, "<kzt:MediaFile kzt:EndingTime=\"2024/05/01 10:10:00\" kzt:MediaType=\"Locations Log\" kzt:Name=\"f\" "
            "kzt:Size=\"4294967296\"/>"},
        {6, "<kzt:MediaFile kzt:MediaType=\"JPEG Image File\" kzt:Name=\"f\"/>"},
        {7, "<kzt:MediaFile kzt:EndingTime=\"2024/05/01 10:10:00\" kzt:MediaType=\"Events Log\" kzt:Name=\"f\" "
            "kzt:Size=\"4294967296\"/>"},
        {8, "<kzt:MediaFile kzt:EndingTime=\"2024/05/01 10:10:00\" kzt:MediaType=\"Debug Log\" kzt:Name=\"f\" "
            "kzt:Size=\"4294967296\"/>"},
        {9, "<kzt:MediaFile kzt:MediaType=\"Transfers List\" kzt:Name=\"f\"/>"},
        {10, "<kzt:MediaFile kzt:MediaType=\"Modem Diagnostic Log\" kzt:Name=\"f\"/>"},
        {0, "<kzt:MediaFile kzt:MediaType=\"Undefined\" kzt:Name=\"f\"/>"},
        // A file type without a row: name only.
        {11, "<kzt:MediaFile kzt:Name=\"f\"/>"},
    };
    for (const SCase& c : cases)
    {
        SMonitorMessage message;
        // Type 8 is the "Media Files List" message, the one whose tree holds the file entries.
        message.Type = 8;
        message.MediaFiles = {MediaFile(c.iFileType, u"f")};
        std::string sText = WriteMessage(message);
        size_t uiStart = sText.find("<kzt:MediaFilesList>");
        size_t uiEnd = sText.find("</kzt:MediaFilesList>");
        // An empty list is written as a single self-closed element without a closing tag, so the
        // positions are checked before the text is cut.
        ASSERT_NE(uiEnd, std::string::npos) << sText;
        // The opening MediaFilesList tag is 20 characters long with its prefix and brackets, so
        // the cut begins right after it and ends just before the closing tag.
        EXPECT_EQ(sText.substr(uiStart + 20, uiEnd - uiStart - 20), c.szExpected) << c.iFileType;

        // Read back into a message that holds other entries: replaced, and
        // each entry carries just what its type writes.
        SMonitorMessage read = Populated(8);
        // Adds three default entries to the two from Populated. All five must be gone after the
        // read, which leaves the single entry from the text.
        read.MediaFiles.resize(5);
        read = ReadMessage(sText, read);
        ASSERT_EQ(read.MediaFiles.size(), 1u);
        const SMediaFileEntry& entry = read.MediaFiles[0];
        int32_t iType = c.iFileType;
        // These two flags repeat the grouping of the table above; a new file type has to be
        // entered in both places. Attributes outside a type's group must come back as defaults, -1
        // for the channels and 0 or empty for the rest.
        bool bMedia = iType >= 1 && iType <= 3;
        bool bLog = iType == 5 || iType == 7 || iType == 8;
        // Type 11 has no name and is written without a MediaType attribute, so it comes back as 0.
        EXPECT_EQ(entry.MediaType, iType <= 10 ? iType : 0);
        EXPECT_EQ(entry.Name, u"f");
        EXPECT_EQ(entry.VideoChannel, bMedia && iType != 1 ? 2 : -1) << iType;
        EXPECT_EQ(entry.AudioChannel, bMedia && iType != 2 ? 1 : -1) << iType;
        EXPECT_EQ(entry.Duration, bMedia ? 600 : 0) << iType;
        EXPECT_EQ(entry.DeviceID, bMedia ? 31 : 0) << iType;
        EXPECT_EQ(entry.Size, bLog ? 4294967296LL : 0) << iType;
        EXPECT_EQ(entry.EndingTime, bMedia || bLog ? u"2024/05/01 10:10:00" : u"") << iType;
    }
}

TEST(MonitorMessage, ListsAreReplacedOrEmptied)
{
    // Starts with two files in the list, so the empty result below comes from the read and not
    // from the defaults.
    SMonitorMessage message = Populated(8);
    // No list element: the list empties.
    message = ReadMessage("<kzt:MonitorCommand kzt:Type=\"Media Files List\"/>", message);
    EXPECT_TRUE(message.MediaFiles.empty());
    // Entries in document order, other children skipped, defaults for what is missing.
    message = ReadMessage("<kzt:MonitorCommand kzt:Type=\"Media Files List\"><kzt:MediaFilesList>"
                          "<kzt:MediaFile kzt:Name=\"b\" kzt:MediaType=\"video file\" kzt:Duration=\"5\"/>"
                          "<kzt:Other kzt:Name=\"x\"/><kzt:MediaFile kzt:Name=\"a\"/></kzt:MediaFilesList>"
                          "</kzt:MonitorCommand>",
                          message);
    ASSERT_EQ(message.MediaFiles.size(), 2u);
    EXPECT_EQ(message.MediaFiles[0].Name, u"b");
    // Type names are matched with their case, so "video file" gives type 0. That type has no
    // duration, and so the 5 in the text is not taken over either: the type must be known before
    // the other attributes are read.
    EXPECT_EQ(message.MediaFiles[0].MediaType, 0);
    EXPECT_EQ(message.MediaFiles[0].Duration, 0);
    EXPECT_EQ(message.MediaFiles[1].Name, u"a");

    SMonitorMessage routes = Populated(32);
    routes = ReadMessage("<kzt:MonitorCommand kzt:Type=\"Device Routing Statistics\"><kzt:RouteStatistics>"
                         "<kzt:Entry kzt:Size=\"9\"/><kzt:Entry kzt:Address=\"h\xc3\xa9:1\" kzt:Size=\"-1\"/>"
                         "</kzt:RouteStatistics></kzt:MonitorCommand>",
                         routes);
    ASSERT_EQ(routes.RouteStatistics.size(), 2u);
    // A missing address reads as an empty string and the entry is still kept. The size -1 in the
    // second entry is taken as it is, without being raised to 0.
    EXPECT_EQ(routes.RouteStatistics[0], (SRouteStatisticsEntry{"", 9}));
    EXPECT_EQ(routes.RouteStatistics[1], (SRouteStatisticsEntry{"h\xc3\xa9:1", -1}));
}

TEST(MonitorMessage, SyncTwiceIntoOneElementDoesNotDuplicate)
{
    for (int32_t iType : {8, 9, 32})
    {
        SMonitorMessage message = Populated(iType);
        std::string sOnce = WriteMessage(message);
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
        // Write creates the MonitorCommand element, and Sync then writes into that same element
        // again. Children from the first pass have to be removed or reused, or the list entries
        // would appear twice; the text must equal that of a single write.
        message.Write(root);
        message.Sync(root.GetFirstChild(), true);
        std::string sText;
        document.SaveToUtf8Text(sText);
        EXPECT_EQ(sText, MESSAGE_OPEN + sOnce + MESSAGE_CLOSE) << iType;
    }
}

TEST(MonitorMessage, PopFirstMonitorFromChain)
{
    struct SCase
    {
        const char16_t* wszChain;
        int32_t iExpected;
        const char16_t* wszRest;
        bool bLast;
    };
    // The part before the first comma is returned as a number and cut off together with that
    // comma. An empty or unreadable part gives 0, so ",9" returns 0 and leaves "9", and the 0
    // alone does not tell whether a monitor was named. The last-monitor flag is true once nothing
    // is left, also for a chain that was empty from the start.
    const SCase cases[] = {
        {u"7,12", 7, u"12", false}, {u"12", 12, u"", true},    {u"", 0, u"", true},
        {u"3,4,5", 3, u"4,5", false}, {u",9", 0, u"9", false}, {u"x", 0, u"", true},
    };
    for (const SCase& c : cases)
    {
        SMonitorMessage message;
        message.MonitorsChain = c.wszChain;
        // Begins as the opposite of the expected value, so a call that never sets the flag fails
        // in each case.
        bool bLast = !c.bLast;
        EXPECT_EQ(message.PopFirstMonitorFromChain(bLast), c.iExpected) << Utf8(c.wszChain);
        EXPECT_EQ(message.MonitorsChain, WideString(c.wszRest)) << Utf8(c.wszChain);
        EXPECT_EQ(bLast, c.bLast) << Utf8(c.wszChain);
    }
}

// Random overlays: children of random types with random texts read over a
// populated message never crash, and once read, writing and reading again is
// a fixed point.
TEST(MonitorMessage, RandomOverlaysReachAFixedPoint)
{
    static const char* const names[] = {"kzt:DeviceID", "kzt:MonitorsChain", "kzt:Index", "kzt:MediaType",
                                        "kzt:DataSize", "kzt:Value", "kzt:Size", "kzt:MediaFilesList",
                                        "kzt:RouteStatistics", "kzt:AudioChannel", "kzt:VideoChannel",
                                        "kzt:StorageSource", "kzt:FunctionalState", "kzt:Enable"};
    // Includes 2147483648, one more than the largest int32_t, and a negative number too large even
    // for 64 bits, next to words that are valid for some elements and meaningless for others.
    static const char* const texts[] = {"", "0", "-1", "2147483648", "-99999999999999999999", "Video", "True",
                                        "Faulty", "x", "Recording"};
    // The fixed seed gives the same rounds on each run and platform, as the standard defines this
    // generator's output. Taking remainders keeps it so, whereas the results of the library's
    // distributions may differ between implementations.
    std::mt19937 random(11);
    for (int32_t iRound = 0; iRound < 400; ++iRound)
    {
        // Gives 0 to 41, so types 40 and 41 occur as well. They have no row in the table, and the
        // check two lines further on uses the name "bad" for them and so keeps the index in range.
        int32_t iType = static_cast<int32_t>(random() % 42);
        SMonitorMessage base = Populated(iType);
        std::string sInner = "<kzt:MonitorCommand kzt:Type=\"";
        sInner += iType < 40 ? Utf8(MONITOR_MESSAGE_TYPE_NAMES[iType].m_wszName) : "bad";
        sInner += "\">";
        // Adds up to seven children. A name can come up more than once, and the elements need not
        // belong to the type chosen.
        for (int32_t i = static_cast<int32_t>(random() % 8); i > 0; --i)
        {
            const char* szName = names[random() % std::size(names)];
            sInner += std::string("<") + szName + ">" + texts[random() % std::size(texts)];
            // About half of the children also get a media file and an empty Entry inside, whatever
            // their name is. In the two list elements these become list items; in the others they
            // are unexpected content after the text.
            if (random() % 2)
                sInner += "<kzt:MediaFile kzt:MediaType=\"Mixed File\" kzt:Duration=\"-3\"/><kzt:Entry/>";
            sInner += std::string("</") + szName + ">";
        }
        sInner += "</kzt:MonitorCommand>";
        SMonitorMessage read = ReadMessage(sInner, base);
        // The first read may drop or change odd input, so this text is not compared with the
        // input. It is the reference for both comparisons that follow.
        std::string sFirst = WriteMessage(read);
        SMonitorMessage again = ReadMessage(sFirst, read);
        EXPECT_EQ(WriteMessage(again), sFirst) << sInner;
        // Reads the same text over a fully populated message. An equal result shows that what gets
        // written comes from the text just read and not from values left over in the message.
        SMonitorMessage fresh = ReadMessage(sFirst, Populated(iType));
        EXPECT_EQ(WriteMessage(fresh), sFirst) << sInner;
    }
}
