/*
 * Checks the text form of SCaptureDeviceCommand and the rules tied to its type number. A record is
 * filled by hand, by FullCommand or from random draws, written to XML, read back and written
 * again, and the texts and fields are compared. The type decides which elements are written or
 * read, and for some types the media type or Enable decides further. Two table files and literal
 * texts pin the names, levels, element order and exact output, while the remaining tests cover
 * action codes, roles, monitor chains, notification texts and attached bytes.
 */
#include "records/CaptureDeviceCommand.h"
#include "records/CompressionAlgorithms.h"
#include "records/tests/RecordSamples.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

using namespace records_test;

namespace
{
// Returns the text of the command element alone, with neither the root nor the namespace
// declaration, which is the form the literals in ExactTexts have. A command of type 0 gives an
// empty string. The parameter is a non-const reference, so callers holding a const record have to
// copy it first.
std::string WriteCommand(SCaptureDeviceCommand& command)
{
    return WrittenText([&](CXMLElement root) { command.Write(root); });
}

// The document dies on return, so the record handed back must not depend on its nodes. A failed
// Read is reported but does not stop the test, and the caller still gets the record. An unknown
// type name does not count as a failure here: Read returns true and leaves Type at 0.
SCaptureDeviceCommand ReadCommand(const std::string& sInner)
{
    CXMLDocument document;
    SCaptureDeviceCommand command;
    EXPECT_TRUE(command.Read(ParseRecord(document, sInner)));
    return command;
}

// Lists the direct children in document order and keeps duplicates. Nested elements are not
// entered, so a list of channels shows up as Indices and not as its Index entries.
std::vector<std::string> ChildNames(CXMLElement element)
{
    std::vector<std::string> names;
    WideString wsName;
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        child.GetName(wsName);
        // Drops the four characters of the "kzt:" prefix, so "kzt:Index" becomes "Index". A name
        // shorter than four characters would make substr throw.
        names.push_back(Utf8(wsName).substr(4));
    }
    return names;
}

// Field-by-field equality, for the round trips.
void ExpectSameCommand(const SCaptureDeviceCommand& a, const SCaptureDeviceCommand& b, const std::string& sWhere)
{
    // Adds sWhere to each failure reported below; without it a mismatch inside a loop would not
    // tell which type or text caused it.
    SCOPED_TRACE(sWhere);
// The stringized field name goes into the failure message. EXPECT rather than ASSERT lets one run
// list all differing fields.
#define SAME(field) EXPECT_EQ(a.field, b.field) << #field
    // A field added to the record has to be added to this list too, or the round trips will not
    // notice when it gets lost. The Data pointer is not compared, only DataSize. Doubles are
    // compared exactly, so their text has to read back to the very same value.
    SAME(Type); SAME(MediaType); SAME(MediaStreamDestination); SAME(MonitorsChain); SAME(Directory); SAME(DeviceID);
    SAME(Index); SAME(Bitrate); SAME(FrameRate); SAME(Value); SAME(VideoChannel); SAME(AudioChannel);
    SAME(TimeInMilliseconds); SAME(LocationIndex); SAME(SampleRate); SAME(NumberOfChannels); SAME(CommandIndex);
    SAME(ReceiveToken); SAME(Distance); SAME(XStart); SAME(XEnd); SAME(YStart); SAME(YEnd); SAME(Control); SAME(Time);
    SAME(SourceDeviceID); SAME(PacketNumber); SAME(NumPackets); SAME(Deinterlace); SAME(DetectMotion); SAME(Enable);
    SAME(DisplayFrameText); SAME(WriteLocation); SAME(FilterNoise); SAME(EnableParallelInOut); SAME(SyncFrames);
    SAME(UseSingleEncoder); SAME(SendImage); SAME(SendLocations); SAME(Publish); SAME(ResetBuffer); SAME(DST);
    SAME(SendData); SAME(Name); SAME(NewName); SAME(Text); SAME(PhoneNumber); SAME(TimeText); SAME(ValueText);
    SAME(Address); SAME(UserName); SAME(Password); SAME(Hash); SAME(PlaybackSpeed); SAME(DoubleValue); SAME(Position);
    SAME(Size); SAME(Timestamp); SAME(Width); SAME(Height); SAME(Indices); SAME(Codec); SAME(MachineRole); SAME(Angle);
    SAME(CameraSpeed); SAME(ZoomDirection); SAME(PlaybackType); SAME(FocusDirection); SAME(IrisDirection);
    SAME(TransportProtocol); SAME(StorageSource); SAME(OperationLimit); SAME(DataSize);
#undef SAME
}
}

// Each row of the table file holds a type number, its wire name, its required access level and
// whether the type is "listed" in COMMAND_REQUIRED_LEVELS. A new command type therefore needs
// changes in the file, in the name table and in the counts here.
TEST(CaptureDeviceCommand, TypeTableMatchesGoldenList)
{
    auto rows = ReadTable("command_types.txt");
    // The sizes are fixed so that a row dropped from both the file and the code still fails.
    // Without this check an empty file would let the loop below pass without testing anything.
    ASSERT_EQ(rows.size(), 115u);
    ASSERT_EQ(std::size(COMMAND_TYPE_NAMES), 115u);
    // Collecting the types in a set exposes duplicates: the second insert of the same type returns
    // false.
    std::set<int32_t> levelTypes;
    for (const SCommandRequiredLevel& row : COMMAND_REQUIRED_LEVELS)
        EXPECT_TRUE(levelTypes.insert(row.m_iType).second) << row.m_iType;
    // With 115 names and 113 levels, two types have no level row. Their level comes from the
    // fallback in GetRequiredAccessLevel, and the file still states which value that has to give.
    EXPECT_EQ(levelTypes.size(), 113u);
    for (const auto& row : rows)
    {
        SCaptureDeviceCommand command;
        command.Type = std::stoi(row[0]);
        EXPECT_EQ(Utf8(command.GetTypeName()), row[1]) << row[0];
        EXPECT_EQ(command.GetRequiredAccessLevel(), std::stoi(row[2])) << row[0];
        EXPECT_EQ(levelTypes.count(command.Type) == 1, row[3] == "listed") << row[0];
        // The wire name reads back as the type.
        int32_t iType = -5;
        // iType starts at -5, which is no command type, so a lookup that fails without writing its
        // result cannot pass the comparison that follows.
        EXPECT_TRUE(FindEnumValue(COMMAND_TYPE_NAMES, Wide(row[1]), iType));
        EXPECT_EQ(iType, command.Type);
    }
    SCaptureDeviceCommand unknown;
    // Types outside the table, above or below it, get the name "Unknown", and 200 gets level 8.
    unknown.Type = 200;
    EXPECT_EQ(Utf8(unknown.GetTypeName()), "Unknown");
    EXPECT_EQ(unknown.GetRequiredAccessLevel(), 8);
    unknown.Type = -1;
    EXPECT_EQ(Utf8(unknown.GetTypeName()), "Unknown");
}

// Each row holds a type number and the names of its child elements, separated by spaces. Because
// the comparison covers order as well as presence, moving a field within the writing code fails
// here even if reading would not care.
TEST(CaptureDeviceCommand, EveryTypeWritesItsElementsInOrder)
{
    auto rows = ReadTable("command_elements.txt");
    ASSERT_EQ(rows.size(), 114u);
    for (const auto& row : rows)
    {
        int32_t iType = std::stoi(row[0]);
        SCaptureDeviceCommand command = FullCommand(iType);
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        command.Write(root);
        CXMLElement element = root.GetFirstChild();
        // Stops the test when nothing was written, since the checks below need a valid element.
        ASSERT_TRUE(element.IsValid()) << iType;
        std::vector<std::string> expected;
        // A dash marks a type that writes attributes only; the expected list then stays empty.
        if (row[1] != "-")
        {
            std::stringstream names(row[1]);
            std::string sName;
            while (names >> sName)
                expected.push_back(sName);
        }
        EXPECT_EQ(ChildNames(element), expected) << "type " << iType;
        WideString wsType;
        EXPECT_TRUE(element.GetAttribute(u"kzt:Type", wsType));
        EXPECT_EQ(wsType, command.GetTypeName());
    }
}

// Every type, with texts that need escapes, leading white space, characters
// beyond ASCII and a lone surrogate, and types without a row.
TEST(CaptureDeviceCommand, EveryTypeWritesItsTreesBytesWithoutATree)
{
    // The range starts at 0, which writes nothing, and runs past the last named type, 114, so that
    // 115 to 120 cover the output that has no Type attribute.
    for (int32_t iType = 0; iType <= 120; ++iType)
    {
        SCaptureDeviceCommand command = FullCommand(iType);
        ExpectWrittenWithoutTree(command, "type " + std::to_string(iType));
        // MonitorsChain is written as an attribute, so the quotes, tab and line ends in this value
        // go through attribute escaping, while Name, Text and ValueText go through element text.
        command.MonitorsChain = u"\t<a href=\"x\">&amp;'</a>\r\n";
        // The leading and trailing units are the point here: a space at the front, then one-unit
        // characters, a surrogate pair for U+1F600, and a high surrogate with no partner at the
        // end.
        command.Name = u" \u00E9\u4E2D\U0001F600 \xD800";
        command.Text = u"\n\tlead";
        command.ValueText = u"]]>";
        // Hash is a narrow string: two bytes that form one UTF-8 character, followed by 0xFF,
        // which can never occur in UTF-8.
        command.Hash = "\xC3\xA9\xFF";
        // An empty list covers the container without entries, which the filled record above does
        // not reach.
        command.Indices.clear();
        ExpectWrittenWithoutTree(command, "odd texts, type " + std::to_string(iType));
    }
}

TEST(CaptureDeviceCommand, EveryTypeReadsBackWhatItWrote)
{
    // Type 0 is left out because it writes nothing, and ReadCommand would have no element to
    // parse.
    for (int32_t iType = 1; iType <= 114; ++iType)
    {
        SCaptureDeviceCommand full = FullCommand(iType);
        std::string sText = WriteCommand(full);
        SCaptureDeviceCommand read = ReadCommand(sText);
        // The read record differs from a new one exactly in the fields the text
        // carried; writing it gives the same text.
        EXPECT_EQ(WriteCommand(read), sText) << iType;
        // The full record is not compared with the one read, because a type writes only its own
        // fields and the others come back as defaults. Two records that were both read from text
        // must agree in all fields.
        SCaptureDeviceCommand reread = ReadCommand(WriteCommand(read));
        ExpectSameCommand(read, reread, "type " + std::to_string(iType));
    }
}

// Pins whole texts for cases where the output depends on more than the type. In these literals the
// attributes stand in alphabetical order, an empty string gives a self-closed element, and an
// enumeration value without a name drops its element instead of writing a number.
TEST(CaptureDeviceCommand, ExactTexts)
{
    struct SCase
    {
        const char* m_szWhat;
        SCaptureDeviceCommand m_Command;
        const char* m_szText;
    };
    // Builds a default record with the given type and DeviceID 5, then lets fnSet change it. The
    // nonzero device shows that type 0 writes nothing even when a field is set. It also separates
    // the attribute from the zeros that defaults produce.
    auto make = [](int32_t iType, auto fnSet) {
        SCaptureDeviceCommand c;
        c.Type = iType;
        c.DeviceID = 5;
        fnSet(c);
        return c;
    };
    const SCase cases[] = {
        {"type 0 writes nothing", make(0, [](auto&) {}), ""},
        {"restart carries the attributes only", make(17, [](auto&) {}),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Restart Machine\"/>"},
        {"a type without a row keeps device and chain", make(200, [](auto& c) { c.MonitorsChain = u"1"; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"1\"/>"},
        {"start streaming with defaults", make(1, [](auto&) {}),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Start Streaming\">"
         "<kzt:MediaType>Undefined</kzt:MediaType><kzt:Index>0</kzt:Index></kzt:CaptureDeviceCommand>"},
        {"a media type without a row is left out", make(1, [](auto& c) { c.MediaType = 16; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Start Streaming\">"
         "<kzt:Index>0</kzt:Index></kzt:CaptureDeviceCommand>"},
        {"channel attributes of a mixed channel", make(11, [](auto& c) {
             // For type 11 the media type selects the elements. Mixed gives Bitrate, Name, Enable
             // and Codec, while the Audio Out case that follows puts SampleRate, NumberOfChannels,
             // FilterNoise and EnableParallelInOut before those four.
             c.MediaType = mtMixed;
             c.Bitrate = 9;
             c.Name = u"n";
             c.Codec = caAAC;
         }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set Channel Attributes\">"
         "<kzt:MediaType>Mixed</kzt:MediaType><kzt:Index>0</kzt:Index><kzt:Bitrate>9</kzt:Bitrate>"
         "<kzt:Name>n</kzt:Name><kzt:Enable>False</kzt:Enable><kzt:Codec>AAC</kzt:Codec>"
         "</kzt:CaptureDeviceCommand>"},
        {"channel attributes of an audio out channel", make(11, [](auto& c) { c.MediaType = mtAudioOut; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set Channel Attributes\">"
         "<kzt:MediaType>Audio Out</kzt:MediaType><kzt:Index>0</kzt:Index><kzt:SampleRate>0</kzt:SampleRate>"
         "<kzt:NumberOfChannels>0</kzt:NumberOfChannels><kzt:FilterNoise>False</kzt:FilterNoise>"
         "<kzt:EnableParallelInOut>False</kzt:EnableParallelInOut><kzt:Bitrate>0</kzt:Bitrate><kzt:Name/>"
         "<kzt:Enable>False</kzt:Enable><kzt:Codec>Undefined</kzt:Codec></kzt:CaptureDeviceCommand>"},
        {"distance trigger off", make(69, [](auto& c) { c.Distance = 50; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set Distance Trigger\">"
         "<kzt:Enable>False</kzt:Enable></kzt:CaptureDeviceCommand>"},
        {"distance trigger on", make(69, [](auto& c) { c.Enable = true, c.Distance = 50; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set Distance Trigger\">"
         "<kzt:Enable>True</kzt:Enable><kzt:Distance>50</kzt:Distance></kzt:CaptureDeviceCommand>"},
        {"motion rectangle as attributes", make(70, [](auto& c) {
             // The rectangle is written as attributes of the command element, whereas Index and
             // Enable remain child elements.
             c.Enable = true;
             c.XStart = 1, c.XEnd = 2, c.YStart = 3, c.YEnd = 4;
         }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set VMD Rectangle\" "
         "kzt:XEnd=\"2\" kzt:XStart=\"1\" kzt:YEnd=\"4\" kzt:YStart=\"3\"><kzt:Index>0</kzt:Index>"
         "<kzt:Enable>True</kzt:Enable></kzt:CaptureDeviceCommand>"},
        {"zoom without a direction", make(24, [](auto& c) { c.TimeInMilliseconds = 100; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Zoom Camera\">"
         "<kzt:Index>0</kzt:Index><kzt:TimeInMilliseconds>100</kzt:TimeInMilliseconds></kzt:CaptureDeviceCommand>"},
        {"zoom out", make(24, [](auto& c) { c.ZoomDirection = 2; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Zoom Camera\">"
         "<kzt:Index>0</kzt:Index><kzt:Direction>Out</kzt:Direction>"
         "<kzt:TimeInMilliseconds>0</kzt:TimeInMilliseconds></kzt:CaptureDeviceCommand>"},
        {"several channels", make(46, [](auto& c) { c.MediaType = mtAudio, c.Indices = {3, 1, 2}; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" "
         "kzt:Type=\"Start Streaming Multiple Channels\"><kzt:MediaType>Audio</kzt:MediaType><kzt:Indices>"
         "<kzt:Index>3</kzt:Index><kzt:Index>1</kzt:Index><kzt:Index>2</kzt:Index></kzt:Indices>"
         "</kzt:CaptureDeviceCommand>"},
        {"timezone", make(104, [](auto& c) { c.Name = u"UTC+1", c.Value = 60, c.DST = true; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set Timezone\">"
         "<kzt:Name>UTC+1</kzt:Name><kzt:Minutes>60</kzt:Minutes><kzt:DST>True</kzt:DST></kzt:CaptureDeviceCommand>"},
        {"playback speed", make(72, [](auto& c) { c.PlaybackSpeed = 0.5, c.MachineRole = mrLocal; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set Playback Speed\">"
         "<kzt:MachineRole>Local</kzt:MachineRole><kzt:PlaybackType>Media</kzt:PlaybackType><kzt:Index>0</kzt:Index>"
         "<kzt:Speed>0.5</kzt:Speed></kzt:CaptureDeviceCommand>"},
        {"self image hash", make(113, [](auto& c) { c.Hash = "0123ABCD"; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Get Self Image Update\">"
         "<kzt:Hash>0123ABCD</kzt:Hash></kzt:CaptureDeviceCommand>"},
        {"battery minimum", make(92, [](auto& c) { c.Enable = true, c.DoubleValue = 0.3; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" "
         "kzt:Type=\"Set Minimal Partial Battery Power\"><kzt:Enable>True</kzt:Enable><kzt:Value>0.3</kzt:Value>"
         "</kzt:CaptureDeviceCommand>"},
        {"sleep until", make(86, [](auto& c) { c.TimeText = u"12:00", c.OperationLimit = 3; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Sleep Until\">"
         "<kzt:Time>12:00</kzt:Time><kzt:OperationLimit>Wireless Modems Disabled</kzt:OperationLimit>"
         "</kzt:CaptureDeviceCommand>"},
        {"file content", make(59, [](auto& c) { c.MachineRole = mrDevice, c.Size = 1LL << 40; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Request File Content\">"
         "<kzt:MachineRole>Device</kzt:MachineRole><kzt:StorageSource>Recording</kzt:StorageSource><kzt:Directory/>"
         "<kzt:Name/><kzt:Position>0</kzt:Position><kzt:Size>1099511627776</kzt:Size>"
         "<kzt:ReceiveToken>0</kzt:ReceiveToken></kzt:CaptureDeviceCommand>"},
        {"restart period and baud rate names", make(78, [](auto& c) { c.Value = 3600; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set Restart Period\">"
         "<kzt:RestartPeriod>3600</kzt:RestartPeriod></kzt:CaptureDeviceCommand>"},
        {"baud rate", make(106, [](auto& c) { c.Bitrate = 9600, c.MediaType = mtSerialPort; }),
         "<kzt:CaptureDeviceCommand kzt:DeviceID=\"5\" kzt:MonitorsChain=\"\" kzt:Type=\"Set baud rate\">"
         "<kzt:MediaType>Serial Port</kzt:MediaType><kzt:Index>0</kzt:Index><kzt:BaudRate>9600</kzt:BaudRate>"
         "</kzt:CaptureDeviceCommand>"},
    };
    for (const SCase& c : cases)
    {
        // The table is const and WriteCommand takes a non-const reference, hence the copy.
        SCaptureDeviceCommand command = c.m_Command;
        EXPECT_EQ(WriteCommand(command), c.m_szText) << c.m_szWhat;
    }
}

// Here the root is itself the command element, and Sync with true writes into it. The second pass
// has to reuse what the first left behind: the list shrinks from five entries to one, so the four
// surplus Index elements must go, and no second MediaType or Indices may appear.
TEST(CaptureDeviceCommand, WriteTwiceIntoOneElementOverwrites)
{
    SCaptureDeviceCommand command;
    command.Type = 46;
    command.Indices = {1, 2, 3, 4, 5};
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:CaptureDeviceCommand", XML_PRODUCT_NAMESPACE);
    command.Sync(root, true);
    command.Indices = {9};
    command.MediaType = mtAudio;
    command.Sync(root, true);
    std::string sText;
    document.SaveToUtf8Text(sText);
    // The whole document is saved rather than the part under a root, so the namespace declaration
    // is part of the expected text.
    EXPECT_EQ(sText, "<kzt:CaptureDeviceCommand kzt:DeviceID=\"0\" kzt:MonitorsChain=\"\" "
                     "kzt:Type=\"Start Streaming Multiple Channels\" xmlns:kzt=\"urn:velvane:kzt\"><kzt:MediaType>Audio</kzt:MediaType><kzt:Indices>"
                     "<kzt:Index>9</kzt:Index></kzt:Indices></kzt:CaptureDeviceCommand>");
}

// Reading takes the type first and then looks only for the elements of that type, so the order
// inside the reading code matters: Type before the rest, MediaType before the channel fields, and
// Enable before Distance.
TEST(CaptureDeviceCommand, ReadingFollowsTheTypeRead)
{
    // Only the type attribute: every other field keeps its default.
    SCaptureDeviceCommand onlyType = ReadCommand("<kzt:CaptureDeviceCommand kzt:Type=\"Set Bit Rate\"/>");
    // The reference is a default record whose type alone is set; 3 is the number behind "Set Bit
    // Rate".
    SCaptureDeviceCommand fresh;
    fresh.Type = 3;
    ExpectSameCommand(onlyType, fresh, "only the type");

    // A mis-cased type name is no type: nothing else is read, and nothing written.
    SCaptureDeviceCommand wrongCase = ReadCommand("<kzt:CaptureDeviceCommand kzt:Type=\"set bit rate\" kzt:DeviceID=\"4\">"
                                                  "<kzt:Bitrate>5</kzt:Bitrate></kzt:CaptureDeviceCommand>");
    EXPECT_EQ(wrongCase.Type, 0);
    // DeviceID does not depend on the type, so it is read even when the type name is not
    // recognized.
    EXPECT_EQ(wrongCase.DeviceID, 4);
    EXPECT_EQ(wrongCase.Bitrate, 0);
    // With Type at 0 the record writes nothing, so the device just read is lost as well.
    EXPECT_EQ(WriteCommand(wrongCase), "");

    // Enable read as false hides the distance that is present.
    SCaptureDeviceCommand distance = ReadCommand("<kzt:CaptureDeviceCommand kzt:Type=\"Set Distance Trigger\">"
                                                 "<kzt:Enable>False</kzt:Enable><kzt:Distance>7</kzt:Distance>"
                                                 "</kzt:CaptureDeviceCommand>");
    // Distance keeps its default although the element says 7, matching the writer, which omits
    // Distance while Enable is false.
    EXPECT_EQ(distance.Distance, 0);
    SCaptureDeviceCommand distanceOn = ReadCommand("<kzt:CaptureDeviceCommand kzt:Type=\"Set Distance Trigger\">"
                                                   "<kzt:Enable>yes</kzt:Enable><kzt:Distance>7</kzt:Distance>"
                                                   "</kzt:CaptureDeviceCommand>");
    // The text "yes" is accepted as true, so reading takes more spellings than the True and False
    // that are written.
    EXPECT_EQ(distanceOn.Distance, 7);

    // The media type read picks the fields of a channel command.
    SCaptureDeviceCommand video = ReadCommand("<kzt:CaptureDeviceCommand kzt:Type=\"Set Channel Attributes\">"
                                              "<kzt:MediaType>Video</kzt:MediaType><kzt:SampleRate>8000</kzt:SampleRate>"
                                              "<kzt:Width>320</kzt:Width></kzt:CaptureDeviceCommand>");
    // SampleRate belongs to the audio side of type 11; with media type Video it is skipped even
    // though it is present, and Width is taken.
    EXPECT_EQ(video.SampleRate, 0);
    EXPECT_EQ(video.Width, 320);

    // Elements of other types are ignored; numbers that are not numbers read 0.
    SCaptureDeviceCommand port = ReadCommand("<kzt:CaptureDeviceCommand kzt:Type=\"Set Port Value\" kzt:DeviceID=\"x\">"
                                             "<kzt:Index>abc</kzt:Index><kzt:Value>99999999999</kzt:Value>"
                                             "<kzt:Name>ignored</kzt:Name></kzt:CaptureDeviceCommand>");
    EXPECT_EQ(port.DeviceID, 0);
    EXPECT_EQ(port.Index, 0);
    // A number too large for 32 bits is clamped to the maximum, unlike "abc" and "x", which give
    // 0.
    EXPECT_EQ(port.Value, INT32_MAX);
    EXPECT_TRUE(port.Name.empty());

    // A missing Indices container empties the list.
    SCaptureDeviceCommand multiple;
    // Filled beforehand so that an emptied list can be told from one that Read left alone.
    multiple.Indices = {1, 2};
    CXMLDocument document;
    multiple.Read(ParseRecord(document, "<kzt:CaptureDeviceCommand kzt:Type=\"Start Streaming Multiple Channels\"/>"));
    EXPECT_TRUE(multiple.Indices.empty());
    // An invalid element is the case in which Read reports failure.
    EXPECT_FALSE(multiple.Read(CXMLElement()));
}

// Restates the mapping from type and media type to action code as a table of groups and compares
// it with GetRulesActionCode for each pair. Changing a code means changing both places, so an
// accidental shift in the mapping shows up.
TEST(CaptureDeviceCommand, RulesActionCodes)
{
    // The groups of the action code table: {code, types, media types or none}.
    struct SGroup
    {
        int32_t m_iCode;
        std::vector<int32_t> m_Types;
        // With a list here the group matches only those media types. Streaming type 1 has code 1
        // for media type 1, code 21 for media type 6, and falls through to 20 for media type 3.
        std::vector<int32_t> m_MediaTypes; // empty: any
    };
    // Both ends are included: range(35, 43) gives nine types.
    auto range = [](int32_t a, int32_t b) {
        std::vector<int32_t> v;
        for (int32_t i = a; i <= b; ++i)
            v.push_back(i);
        return v;
    };
    auto join = [](std::vector<std::vector<int32_t>> parts) {
        std::vector<int32_t> v;
        for (auto& p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const std::vector<int32_t> streams{1, 2, 46, 58};
    const std::vector<int32_t> settings{3, 4, 5, 8, 9, 10, 11, 71, 100, 106};
    // The same code may appear in several groups, and the same types may too. Code 3 covers the
    // settings types for media types 1 and 6, and also 70, 88, 89, 90 and 102 for any media type.
    // A type must not sit both in a group with media types and in one without, or the result would
    // depend on the order of the rows.
    const std::vector<SGroup> groups = {
        {1, streams, {1, 10}},
        {2, streams, {2, 9, 12, 13}},
        {21, streams, {6}},
        {22, streams, {7}},
        {3, settings, {1, 6}},
        {4, settings, {2, 7}},
        {3, {70, 88, 89, 90, 102}, {}},
        {5, {6, 7, 15, 16, 25, 31}, {}},
        {6, {18}, {}},
        {7, {12, 83, 84}, {}},
        {10, {17}, {}},
        {11, {19, 20}, {1}},
        {12, {19, 20}, {2}},
        {13, {21, 23, 30, 34}, {}},
        {14, {24, 27, 28}, {}},
        {15, {22}, {}},
        {16, {26, 29, 32, 33}, {}},
        {17, join({range(35, 43), {59, 72, 93, 96, 99, 101, 103}}), {}},
        {18, {14, 44, 45, 57}, {}},
        {19, join({range(49, 52), {61}, range(63, 68), {73, 74, 79}}), {}},
        {25, {62, 69}, {}},
        {20, join({{47, 54, 55, 56, 60}, range(75, 78), {80, 81, 82, 85, 86, 87, 92, 104, 105}, range(107, 112), {114}}),
         {}},
    };
    auto expected = [&](int32_t iType, int32_t iMediaType) {
        if (iType == 13)
            return -1;
        bool bTypeInMediaGroup = false;
        for (const SGroup& group : groups)
        {
            bool bType = std::count(group.m_Types.begin(), group.m_Types.end(), iType) != 0;
            if (!bType)
                continue;
            // A group without media types decides at once; the media type plays no part.
            if (group.m_MediaTypes.empty())
                return group.m_iCode;
            // Remembers that the type is known but that its media type has not matched yet. A
            // later group may still match, as for type 19, where media type 1 gives 11 and media
            // type 2 gives 12.
            bTypeInMediaGroup = true;
            if (std::count(group.m_MediaTypes.begin(), group.m_MediaTypes.end(), iMediaType))
                return group.m_iCode;
        }
        // Media-dependent types with any other media type; everything else 0.
        return bTypeInMediaGroup ? 20 : 0;
    };
    // The range goes beyond the groups on both sides, so -1 and 115 to 120 must give 0, not the 20
    // that known types get for an unmatched media type.
    for (int32_t iType = -1; iType <= 120; ++iType)
    {
        for (int32_t iMediaType = 0; iMediaType <= 16; ++iMediaType)
        {
            // Type 13 is decided by its channels and not by this table, so it is checked
            // separately below.
            if (iType == 13)
                continue;
            SCaptureDeviceCommand command;
            command.Type = iType;
            command.MediaType = iMediaType;
            EXPECT_EQ(command.GetRulesActionCode(), expected(iType, iMediaType))
                << "type " << iType << " media " << iMediaType;
        }
    }
    // Neither channel is set in a new record, which gives 0. Channel 0 counts as a real channel:
    // audio alone gives 9, video gives 8, and video wins when both are set.
    SCaptureDeviceCommand recording;
    recording.Type = 13;
    EXPECT_EQ(recording.GetRulesActionCode(), 0);
    recording.AudioChannel = 0;
    EXPECT_EQ(recording.GetRulesActionCode(), 9);
    recording.VideoChannel = 0;
    EXPECT_EQ(recording.GetRulesActionCode(), 8);
    // Setting -1 takes the audio channel away again; the video channel still gives 8.
    recording.AudioChannel = -1;
    EXPECT_EQ(recording.GetRulesActionCode(), 8);
}

TEST(CaptureDeviceCommand, MachineRole)
{
    SCaptureDeviceCommand command;
    for (int32_t iRole : {1, 2, 3})
    {
        command.SetMachineRole(iRole);
        EXPECT_EQ(command.GetMachineRole(), iRole);
    }
    // Values outside 1 to 3 are stored as 0 rather than ignored. The first loop left role 3
    // behind, so a setter that kept the old value would fail here.
    for (int32_t iRole : {0, 4, -1})
    {
        command.SetMachineRole(iRole);
        EXPECT_EQ(command.MachineRole, 0);
    }
    // Writes the field directly, as a reader of the record might, to show that the getter checks
    // the range itself and does not rely on the setter.
    command.MachineRole = 9;
    EXPECT_EQ(command.GetMachineRole(), 0);

    command.MachineRole = mrServer;
    command.Type = 35;
    // Both conditions are needed: the server role and a suitable type. Types 13 and 14 are refused
    // even with the server role, and type 35 is refused with the local role.
    EXPECT_TRUE(command.IsServerMachineCommand());
    command.Type = 13;
    EXPECT_FALSE(command.IsServerMachineCommand());
    command.Type = 14;
    EXPECT_FALSE(command.IsServerMachineCommand());
    command.Type = 35;
    command.MachineRole = mrLocal;
    EXPECT_FALSE(command.IsServerMachineCommand());
    // Type 59 is the file content request, so the negated name gives false for it and true for its
    // neighbour 58.
    EXPECT_FALSE(SCaptureDeviceCommand::IsNotFileContentRequest(59));
    EXPECT_TRUE(SCaptureDeviceCommand::IsNotFileContentRequest(58));
}

// The chain is a comma-separated list with the newest monitor in front. Pushing 5 and then 9 gives
// "9,5", so the first entry is the last one pushed, and an empty chain reports 0.
TEST(CaptureDeviceCommand, MonitorsChain)
{
    SCaptureDeviceCommand command;
    EXPECT_EQ(command.GetFirstMonitorInChain(), 0);
    command.PushMonitorToChain(5);
    // The first push must not leave a trailing comma.
    EXPECT_EQ(command.MonitorsChain, u"5");
    command.PushMonitorToChain(9);
    EXPECT_EQ(command.MonitorsChain, u"9,5");
    EXPECT_EQ(command.GetFirstMonitorInChain(), 9);
    command.MonitorsChain = u"12,3";
    command.PushMonitorToChain(7);
    EXPECT_EQ(command.MonitorsChain, u"7,12,3");
    command.MonitorsChain = u"99999999999,1";
    // The first entry is parsed like the other numbers, so a value beyond 32 bits is clamped
    // instead of wrapping round.
    EXPECT_EQ(command.GetFirstMonitorInChain(), INT32_MAX);
}

// For type 1 and 2 the media type picks text and icon, with a general "Media" wording for values
// other than 1 and 2. For type 98, Enable tells a call from a failed one, and only the former gets
// the ringtone.
TEST(CaptureDeviceCommand, PushNotificationTexts)
{
    struct SCase
    {
        int32_t m_iType;
        int32_t m_iMediaType;
        bool m_bEnable;
        bool m_bResult;
        const char* m_szText;
        const char* m_szIcon;
        const char* m_szSound;
    };
    const SCase cases[] = {
        {1, 1, false, true, "Video request", "video_on", "notification"},
        {1, 2, false, true, "Audio request", "mic_on", "notification"},
        {1, 5, false, true, "Media request", "icon", "notification"},
        {2, 1, false, true, "Video request failed", "video_off", "notification"},
        {2, 2, false, true, "Audio request failed", "mic", "notification"},
        {2, 9, false, true, "Media request failed", "icon", "notification"},
        {79, 0, false, true, "Text message", "text_message", "notification"},
        {98, 0, true, true, "Call request", "call", "ringtone"},
        {98, 0, false, true, "Call request failed", "call", "notification"},
        {3, 1, false, false, "untouched", "icon", "notification"},
    };
    for (const SCase& c : cases)
    {
        SCaptureDeviceCommand command;
        command.Type = c.m_iType;
        command.MediaType = c.m_iMediaType;
        command.Enable = c.m_bEnable;
        // The text starts with a marker because an unsupported type must return false and leave it
        // unchanged, yet still set icon, sound and ID. The ID is appended to, not replaced: "id-"
        // becomes "id-79" for type 79.
        WideString wsText = u"untouched", wsIcon, wsSound, wsID = u"id-";
        EXPECT_EQ(command.GetPushNotificationTexts(wsText, wsIcon, wsSound, wsID), c.m_bResult) << c.m_iType;
        EXPECT_EQ(Utf8(wsText), c.m_szText);
        EXPECT_EQ(Utf8(wsIcon), c.m_szIcon);
        EXPECT_EQ(Utf8(wsSound), c.m_szSound);
        EXPECT_EQ(Utf8(wsID), "id-" + std::to_string(c.m_iType));
    }
}

TEST(CaptureDeviceCommand, AttachedDataIsSharedByCopies)
{
    SCaptureDeviceCommand command;
    uint8_t** ppData = nullptr;
    EXPECT_EQ(command.GetAttachedData(ppData), 0);
    // The caller receives the address of the record's own Data field, not a copy of the pointer,
    // so ppData follows later changes to that record and must not outlive it.
    EXPECT_EQ(ppData, &command.Data);
    EXPECT_EQ(command.GetKind(), 1);

    SCaptureDeviceCommand queued;
    {
        // The vector lives only in this block, so the check further down succeeds only if
        // CopyAttachedData took its own copy of the bytes.
        std::vector<uint8_t> bytes{1, 2, 3, 4};
        command.CopyAttachedData(bytes.data(), 4);
        queued = command;
    }
    // Clearing one record must release only its own hold on the bytes; the pointer and the size of
    // the original are reset together.
    command.ClearAttachedData();
    // The copy still holds the bytes after the original let them go.
    ASSERT_EQ(queued.GetAttachedData(ppData), 4);
    // ppData now points at the field of the queued record. The size was asserted just before,
    // because four bytes are read from that pointer here.
    EXPECT_EQ(std::vector<uint8_t>(*ppData, *ppData + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(command.Data, nullptr);
    EXPECT_EQ(command.DataSize, 0);
}

// DataSize comes from the text, so it is only a claim until the bytes are there.
// AttachReceivedData accepts it when it lies between 0 and the number of available bytes, and
// otherwise returns false and resets the size to 0, so that no later code trusts a length without
// data.
TEST(CaptureDeviceCommand, ReceivedDataMustHaveArrived)
{
    auto received = std::make_shared<std::vector<uint8_t>>(10, 0xAB);
    struct SCase
    {
        const char* m_szSize;
        // Passed separately from the buffer: a claim of 4 out of 10 available bytes is fine, 11
        // out of 10 is not, and a negative count rejects a claim of 5.
        int64_t m_llAvailable;
        bool m_bAccepted;
        int32_t m_iSize;
    };
    const SCase cases[] = {
        {"10", 10, true, 10}, {"4", 10, true, 4},   {"0", 10, true, 0},
        {"11", 10, false, 0}, {"-1", 10, false, 0}, {"2147483647", 10, false, 0}, {"5", -1, false, 0},
    };
    for (const SCase& c : cases)
    {
        SCaptureDeviceCommand command = ReadCommand(std::string("<kzt:CaptureDeviceCommand kzt:Type=\"Set Geo-fences\">"
                                                                "<kzt:DataSize>") +
                                                    c.m_szSize + "</kzt:DataSize></kzt:CaptureDeviceCommand>");
        EXPECT_EQ(command.AttachReceivedData(received, received->data(), c.m_llAvailable), c.m_bAccepted)
            << c.m_szSize;
        EXPECT_EQ(command.DataSize, c.m_iSize) << c.m_szSize;
        // A size of 0 is accepted but leaves Data null, so acceptance alone does not mean that
        // there is a pointer to use.
        EXPECT_EQ(command.Data != nullptr, c.m_iSize > 0) << c.m_szSize;
        if (command.Data)
        {
            // With an owner passed in, the record points straight into the received buffer and no
            // bytes are copied.
            EXPECT_EQ(command.Data, received->data());
        }
    }
    // Without an owner the bytes are copied.
    SCaptureDeviceCommand copied = ReadCommand("<kzt:CaptureDeviceCommand kzt:Type=\"Send\">"
                                               "<kzt:DataSize>3</kzt:DataSize></kzt:CaptureDeviceCommand>");
    uint8_t bytes[3] = {7, 8, 9};
    EXPECT_TRUE(copied.AttachReceivedData(nullptr, bytes, 3));
    // Changing the source after attaching shows that the record holds its own bytes: its first
    // byte must still be 7.
    bytes[0] = 0;
    ASSERT_NE(copied.Data, nullptr);
    EXPECT_NE(copied.Data, bytes);
    EXPECT_EQ(copied.Data[0], 7);
}

// Random records must settle after one pass. The first text may hold values that reading adjusts
// or drops, so it is not compared with the second; from the second text on, both text and fields
// must stay the same.
TEST(CaptureDeviceCommand, FuzzedRecordsReachAFixedPoint)
{
    // The fixed seed makes a failing round repeatable on the same standard library. All draws
    // share this one generator, so adding or reordering a draw changes the records that come after
    // it.
    std::mt19937 random(20240611);
    // Both bounds are included, which is why index draws below subtract 1 from the size.
    auto pick = [&](int32_t a, int32_t b) { return std::uniform_int_distribution<int32_t>(a, b)(random); };
    auto text = [&]() {
        // Chosen to hit markup characters, both quotes, white space, the comma that separates
        // monitors, and characters that need two and three bytes in UTF-8.
        static const char16_t units[] = {u'a', u'Z', u'0', u' ', u'<', u'>', u'&', u'"', u'\'', u',', u'\t',
                                         u'\u00E9', u'\u4E2D', u'\n'};
        WideString wsText;
        for (int32_t i = pick(0, 6); i > 0; --i)
            wsText += units[pick(0, static_cast<int32_t>(std::size(units)) - 1)];
        return wsText;
    };
    // Three of the four cases stay near 0 or at the ends of the 32-bit range, which a plain
    // uniform draw would hardly ever reach.
    auto number = [&]() {
        switch (pick(0, 3))
        {
        case 0: return pick(-3, 3);
        case 1: return INT32_MIN + pick(0, 2);
        case 2: return INT32_MAX - pick(0, 2);
        default: return pick(INT32_MIN, INT32_MAX);
        }
    };
    for (int32_t iRound = 0; iRound < 3000; ++iRound)
    {
        SCaptureDeviceCommand c = FullCommand(pick(0, 120));
        // The enumeration fields are drawn from ranges that begin at -1, so values that have no
        // name occur along with the valid ones.
        c.MediaType = pick(-1, 17);
        c.MediaStreamDestination = pick(-1, 2);
        c.MonitorsChain = text();
        c.Directory = text();
        c.DeviceID = number();
        c.Index = number();
        c.Bitrate = number();
        c.Value = number();
        c.VideoChannel = number();
        c.Enable = pick(0, 1);
        c.XStart = number();
        c.Name = text();
        c.Text = text();
        c.TimeText = text();
        c.ValueText = text();
        c.Hash = Utf8(text());
        // Dividing by a power of two gives fractions that a double holds exactly, such as 1 / 8 =
        // 0.125.
        c.PlaybackSpeed = pick(-1000, 1000) / 8.0;
        c.DoubleValue = pick(-1000000, 1000000) / 1024.0;
        // Widening before the multiplication keeps it in 64 bits; INT32_MAX * 65537 is about
        // 1.4e14 and would overflow 32 bits.
        c.Position = static_cast<int64_t>(number()) * 65537;
        c.Timestamp = static_cast<int64_t>(number()) << 20;
        // One drawn number repeated zero to four times, so empty lists and duplicate channels both
        // occur.
        c.Indices.assign(static_cast<size_t>(pick(0, 4)), number());
        c.Codec = pick(-1, 12);
        c.MachineRole = pick(-1, 4);
        c.ZoomDirection = pick(-1, 3);
        c.PlaybackType = pick(-1, 3);
        c.FocusDirection = pick(-1, 4);
        c.IrisDirection = pick(-1, 4);
        c.TransportProtocol = pick(-1, 3);
        c.StorageSource = pick(-1, 4);
        c.OperationLimit = pick(-1, 4);
        c.DataSize = number();

        std::string sFirst = WriteCommand(c);
        ExpectWrittenWithoutTree(c, sFirst);
        // There is no element to parse after this, so the round ends here.
        if (c.Type == 0)
        {
            EXPECT_EQ(sFirst, "");
            continue;
        }
        SCaptureDeviceCommand read = ReadCommand(sFirst);
        std::string sSecond = WriteCommand(read);
        if (read.Type == 0)
        {
            // A type without a row reads as no type, which writes nothing.
            EXPECT_FALSE(FindEnumName(COMMAND_TYPE_NAMES, c.Type)) << c.Type;
            EXPECT_EQ(sSecond, "");
            continue;
        }
        SCaptureDeviceCommand reread = ReadCommand(sSecond);
        // Stops at the first round that does not settle and prints the text that started it.
        ASSERT_EQ(WriteCommand(reread), sSecond) << sFirst;
        ExpectSameCommand(read, reread, sFirst);
    }
}

TEST(CaptureDeviceCommand, MangledTextsReachAFixedPoint)
{
    // Texts from peers: elements moved, duplicated, dropped or renamed.
    std::mt19937 random(77);
    auto pick = [&](int32_t a, int32_t b) { return std::uniform_int_distribution<int32_t>(a, b)(random); };
    for (int32_t iRound = 0; iRound < 1000; ++iRound)
    {
        // Only named types are used, and no edit below touches the Type attribute, so the record
        // read still has a type and its second text has an element to parse.
        SCaptureDeviceCommand source = FullCommand(pick(1, 114));
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        source.Write(root);
        CXMLElement element = root.GetFirstChild();
        std::vector<std::string> names = ChildNames(element);
        // The names are taken once, before the edits, so a later edit may pick an element that is
        // already gone. Types that write no children have no names to pick from and go through
        // unedited.
        for (int32_t iEdit = pick(1, 4); iEdit > 0 && !names.empty(); --iEdit)
        {
            // Puts back the prefix that ChildNames removed.
            WideString wsName = Wide("kzt:" + names[static_cast<size_t>(pick(0, static_cast<int32_t>(names.size()) - 1))]);
            switch (pick(0, 3))
            {
            case 0: element.RemoveChildren(wsName); break;
            // Adds a second element of a known name, or brings back a removed one, with text that
            // is neither a number nor an enumeration name.
            case 1: element.AddChild(wsName, XML_PRODUCT_NAMESPACE).SetText(u"junk"); break;
            case 2: element.AddChild(u"kzt:Unknown", XML_PRODUCT_NAMESPACE).SetText(u"1"); break;
            // Replaces the device number with text that starts like a number but does not end like
            // one.
            default: element.SetAttribute(u"kzt:DeviceID", nullptr, u"-12x"); break;
            }
        }
        SCaptureDeviceCommand read;
        // Reads the edited tree directly instead of going through text, so the second text is the
        // first one made from what the reader accepted.
        read.Read(element);
        std::string sSecond = WriteCommand(read);
        SCaptureDeviceCommand reread = ReadCommand(sSecond);
        EXPECT_EQ(WriteCommand(reread), sSecond);
        ExpectSameCommand(read, reread, sSecond);
    }
}

TEST(CaptureDeviceCommand, WriteAndSyncIntoAnElementAgree)
{
    // Write appends children to its new element without looking for them;
    // Sync finds or adds each. Both give the same text for every type.
    for (int32_t iType = 1; iType <= 114; ++iType)
    {
        // Three media types are tried because some types, such as 11, choose their elements by
        // media type and a single one would leave branches untested.
        for (int32_t iMediaType : {mtVideo, mtAudio, mtMixed})
        {
            SCaptureDeviceCommand command = FullCommand(iType);
            command.MediaType = iMediaType;
            std::string sWritten = WriteCommand(command);
            std::string sSynced = WrittenText([&](CXMLElement root) {
                CXMLElement element = root.AddChild(u"kzt:CaptureDeviceCommand", XML_PRODUCT_NAMESPACE);
                command.Sync(element, true);
                // The second call finds the elements already there, so a field that is added
                // without being looked up first would appear twice and break the comparison.
                command.Sync(element, true);
            });
            EXPECT_EQ(sSynced, sWritten) << iType;
        }
    }
}
