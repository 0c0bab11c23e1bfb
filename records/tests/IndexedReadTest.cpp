// Reading records from an index of their message's text gives, field for
// field, what reading the text's tree gives: each record read both ways from
// the same texts, from the same starting record, is written back and the
// texts compared.

#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummary.h"
#include "records/ElementFields.h"
#include "records/tests/RecordSamples.h"
#include "records/tests/RecordsTestTools.h"
#include "records/tests/StatusSamples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace records_test;

namespace
{
// What a case expects of ReadIndexed, which ExpectIndexReadsAsTree compares with its return value.
// It says only which way the read goes; the values read must match the tree's whatever is given
// here.
enum ETree
{
    // ReadIndexed must finish without asking for the tree. The read itself may still fail, as long
    // as the tree read fails too.
    NO_TREE,
    // ReadIndexed must return XML_INDEX_NEEDS_TREE, as it does where a value the record reads is
    // cut in two by a child element.
    TREE,
    // Either way: where the tree joins runs of text is the parser's choice.
    EITHER,
    // A text the parser refuses.
    REFUSED,
};

// A hand-written text and the way it must be read. No expected field values are given: the tree
// read supplies them, so a case stays right when a record's lenient parsing changes for both ways
// alike.
struct SCase
{
    // Becomes part of the failure trace, with the number of the starting record after it.
    const char* szWhat;
    // The text under the message's root.
    std::string sInner;
    // Holds for each starting record, so whether the tree is needed must depend on the text and
    // not on what the record held before.
    ETree eTree;
};

// The texts stand in for a field by field comparison. A field that the record does not write, for
// instance because its type leaves it out, is therefore not compared.
template <typename TRecord>
std::string MessageText(TRecord& record)
{
    std::string sText;
    WriteXMLMessageText(record, sText);
    return sText;
}

// Nothing is escaped or checked, so a case can pass text that is not well formed.
std::string Message(const std::string& sInner) { return std::string(MESSAGE_OPEN) + sInner + MESSAGE_CLOSE; }

// The message's text with white space between all its tags, as an indenting
// writer would lay it out.
std::string Indented(const std::string& sText)
{
    // Only a '>' directly followed by '<' gets the break, so values keep their exact text: in
    // <a><b>x</b></a> the white space goes in after <a> and after </b>, but none next to x.
    std::string sIndented;
    for (size_t i = 0; i < sText.size(); ++i)
    {
        sIndented += sText[i];
        if (sText[i] == '>' && i + 1 < sText.size() && sText[i + 1] == '<')
            sIndented += "\n  ";
    }
    return sIndented;
}

// Reads the message's text into a copy of start through the tree, and into
// another through the index (and, where that needs the tree, through the
// tree over what the index read set), and through ReadXMLMessageText into a
// third; all three must write the same text.
template <typename TRecord>
void ExpectIndexReadsAsTree(const TRecord& start, const std::string& sText, ETree eTree, const std::string& sWhat)
{
    // The same checks run for hundreds of texts; without the trace a failure would not tell which
    // case and starting record it came from.
    SCOPED_TRACE(sWhat);
    // A copy, so that all three reads begin with equal fields. A field the text leaves out then
    // shows whether one way keeps the old value where another resets it.
    TRecord tree = start;
    // Has to stay in scope to the end of the index read, because element is read a second time if
    // the index asks for the tree.
    CXMLDocument document;
    // The result of loading is not looked at by itself: a refused text shows as an invalid first
    // child, which the REFUSED check relies on.
    CXMLElement element =
        document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).GetFirstChild();
    // This result is the yardstick and is not itself required to be true; the other two reads have
    // to return the same, success or failure.
    const bool bTreeRead = tree.Read(element);

    // A text the parser refuses has no element to read either way.
    TRecord indexed = start;
    // The index is asked for its root only after a successful parse. A refused text is given
    // NO_ELEMENT instead, so that it takes the same path as a message without a child.
    CXMLTextIndex index;
    const bool bParsed = index.Parse(sText.data(), sText.size());
    const uint32_t uiElement = bParsed ? index.GetFirstChild(index.GetRoot()) : CXMLTextIndex::NO_ELEMENT;
    // Index and parser must agree on whether there is anything to read, or one way would take
    // messages that the other drops.
    EXPECT_EQ(uiElement != CXMLTextIndex::NO_ELEMENT, element.IsValid()) << sText;
    // Compared in both directions: a REFUSED text must have no element, and a text with any other
    // expectation must have one.
    EXPECT_EQ(eTree == REFUSED, !element.IsValid()) << sText;
    bool bIndexRead = false;
    if (uiElement == CXMLTextIndex::NO_ELEMENT)
    {
        // The tree read was given an invalid element as well, so the results and the untouched or
        // changed fields can still be compared.
        bIndexRead = indexed.Read(CXMLElement());
    }
    else
    {
        // May already have set some fields when it returns XML_INDEX_NEEDS_TREE.
        const EXMLIndexRead eRead = indexed.ReadIndexed(index, uiElement);
        // EITHER makes no claim here, and REFUSED gets this far only if one of the checks above
        // has already failed.
        if (eTree == NO_TREE || eTree == TREE)
        {
            EXPECT_EQ(eRead == XML_INDEX_NEEDS_TREE, eTree == TREE) << sText;
        }
        // When the tree is needed, the same record is read again without being reset. Whatever the
        // index set before giving up must be overwritten by this second read; a list that came out
        // doubled, for example, would show in the text comparison. Any result other than the two
        // named counts as a failed read.
        bIndexRead = eRead == XML_INDEX_NEEDS_TREE ? indexed.Read(element) : eRead == XML_INDEX_READ;
    }
    EXPECT_EQ(bIndexRead, bTreeRead);

    // ReadXMLMessageText chooses between index and tree by itself. It gets an index and a document
    // of its own, so that nothing left from the reads above can help it.
    TRecord message = start;
    CXMLTextIndex reused;
    CXMLDocument reusedDocument;
    EXPECT_EQ(ReadXMLMessageText(message, sText.data(), sText.size(), reused, reusedDocument), bTreeRead);

    // Both other records are compared with the tree's text, which also makes them equal to each
    // other.
    const std::string sTree = MessageText(tree);
    EXPECT_EQ(MessageText(indexed), sTree) << sText;
    EXPECT_EQ(MessageText(message), sTree) << sText;
}

// Every case from a new record and from each other starting record; the
// samples' own texts, as written and indented, from each starting record too.
template <typename TRecord>
void ExpectCasesRead(const std::vector<TRecord>& samples, std::vector<TRecord> starts, const std::vector<SCase>& cases)
{
    // The new record goes in front, so it is start 0 in a trace and the caller's first starting
    // record is start 1. The vector is taken by value because of this insertion.
    starts.insert(starts.begin(), TRecord());
    for (size_t uiStart = 0; uiStart < starts.size(); ++uiStart)
    {
        const std::string sFrom = " (from start " + std::to_string(uiStart) + ")";
        for (size_t i = 0; i < samples.size(); ++i)
        {
            // A copy, because MessageText takes its record by non-const reference and the samples
            // are const.
            TRecord sample = samples[i];
            const std::string sOwn = MessageText(sample);
            // Whatever a record writes must be readable from the index alone; needing the tree for
            // an own text is a failure even if the values come out right.
            ExpectIndexReadsAsTree(starts[uiStart], sOwn, NO_TREE, "own text " + std::to_string(i) + sFrom);
            // The added white space puts several runs of text between the children of a container.
            // These are not values, so they must not make the read ask for the tree.
            ExpectIndexReadsAsTree(starts[uiStart], Indented(sOwn), NO_TREE,
                                   "indented own text " + std::to_string(i) + sFrom);
        }
        for (const SCase& c : cases)
            ExpectIndexReadsAsTree(starts[uiStart], Message(c.sInner), c.eTree, c.szWhat + sFrom);
    }
}

// The text with the first occurrence of sFind replaced (which the case must
// find: the samples' texts change with the records).
std::string Replaced(const std::string& sText, const std::string& sFind, const std::string& sWith)
{
    // A text that is not found is reported and then returned unchanged. Going on with npos would
    // make uiAt + sFind.size() wrap round to a small offset and build a misleading text.
    const size_t uiAt = sText.find(sFind);
    EXPECT_NE(uiAt, std::string::npos) << sFind;
    if (uiAt == std::string::npos)
        return sText;
    // Later occurrences stay as they are: replacing b by x in abcb gives axcb.
    return sText.substr(0, uiAt) + sWith + sText.substr(uiAt + sFind.size());
}

// The inner text of a record's own message.
template <typename TRecord>
std::string Inner(TRecord record)
{
    // Undoes what Message does, so that a sample's text can be edited and wrapped again. It takes
    // for granted that the written text begins with MESSAGE_OPEN and ends with MESSAGE_CLOSE.
    const std::string sText = MessageText(record);
    // The - 1 leaves out the terminating zero that sizeof counts. This works only while both
    // constants are character arrays; for a pointer, sizeof would give the pointer's size.
    const size_t uiOpen = sizeof(MESSAGE_OPEN) - 1;
    return sText.substr(uiOpen, sText.size() - uiOpen - (sizeof(MESSAGE_CLOSE) - 1));
}

// ---- Samples ------------------------------------------------------------------

// The full command with texts the index decodes: references, quotes,
// leading and trailing white space, UTF-8, negative numbers.
SCaptureDeviceCommand IndexedCommand(int32_t iType, int32_t iMediaType)
{
    // Starts from FullCommand for the type and replaces only the fields whose text is of interest
    // to the index.
    SCaptureDeviceCommand c = FullCommand(iType);
    c.MediaType = iMediaType;
    c.Directory = u"dir <a&b>";
    c.Value = -17;
    c.Name = u"Kamera \u00e9\u4e2d";
    // The spaces are part of the value, so both ways have to keep them, unlike the white space
    // between tags.
    c.Text = u"  spaced text  ";
    c.Address = u"rtsp://h/1?a=1&b=2";
    c.Password = u"p\"w'";
    // A narrow string holding UTF-8, while the texts around it are UTF-16, so it has to be decoded
    // into a different kind of string.
    c.Hash = "0123abcd\xc3\xa9";
    c.Indices = {0, 3, -1, 12345};
    c.DataSize = 0;
    return c;
}

// The populated rules with a third channel, a stream without name texts and
// a forwarding rule of any protocol.
CCaptureDeviceRules FullRules()
{
    // Adds to PopulatedRules instead of repeating it, so fields filled there are covered here as
    // well.
    CCaptureDeviceRules rules = PopulatedRules();
    rules.ResizeVideoChannelRules(3);
    rules.SetMediaOutputStream(1, false, u"Backup \u00fc", u"rtmp://b/x", u"", u"", -1, -1, tpAny);
    rules.ForwardingRules.push_back({u"any", 1, tpAny});
    return rules;
}

// Besides names beyond ASCII and a temperature below zero, it has values that would suffer from a
// wrong type: a storage size that does not fit in 32 bits and a fraction, 0.75, that binary
// floating point holds exactly.
CCaptureDeviceStatusExtension FullExtension()
{
    CCaptureDeviceStatusExtension extension;
    extension.DeviceID = 88;
    extension.PartialPower = 0.75;
    extension.ChargingState = csCharging;
    extension.DynamicInputPorts = {{1, 0, u"Door"}, {0, 0, u"T\u00fcr"}};
    extension.DynamicOutputPorts = {{1, u"Siren"}};
    extension.Temperatures = {{u"Engine", 85, 0}, {u"Cabin", -3, 0}};
    extension.HasGlobalTime = true;
    // The two values differ by 500, so exchanging them cannot go unseen where both are written.
    extension.SetTimestampSync(1700000000000LL, 1700000000500LL);
    extension.Online = 1700000001;
    extension.ConnectionType = cntCellular;
    extension.StorageSize = 64000000000LL;
    extension.StorageFunctionalState = 2;
    return extension;
}

// Two devices made from one entry. Only the ID, name, power and charging state change between the
// two calls of Append, so the second device has the same channels and ports as the first.
SDevicesSummaryMessage FullSummary()
{
    SDevicesSummaryMessage summary;
    SDevicesSummaryEntry entry;
    entry.DeviceID = 7;
    entry.Name = u"Gate \u4e2d";
    entry.VideoChannels = {{0, u"Front", true, sgsDetected}, {2, u"Back", false, sgsMissing}};
    entry.AudioChannels = {{0, u"Mic", true, 0}};
    entry.InputPorts = {{0, 1, 0, u"Door"}};
    entry.OutputPorts = {{0, 0, u"Light"}};
    entry.PartialPower = 0.5;
    entry.ChargingState = csFull;
    summary.Append(entry);
    entry.DeviceID = 8;
    entry.Name = u"Yard";
    entry.PartialPower = -1;
    entry.ChargingState = csUnknown;
    summary.Append(entry);
    return summary;
}

// The attributes go in as given, and a case may leave out kzt:Type, repeat it or add stray white
// space.
std::string Command(const std::string& sAttributes, const std::string& sChildren)
{
    return "<kzt:CaptureDeviceCommand " + sAttributes + ">" + sChildren + "</kzt:CaptureDeviceCommand>";
}

// Has no space at either end: it can stand alone, and a case that puts another attribute in front
// adds the space itself.
const std::string SET_ATTRIBUTES = "kzt:Type=\"Set Channel Attributes\"";
}

// The samples cover what the writer produces; the hand-written cases cover what it would not, such
// as repeated, misplaced, malformed or split content.
TEST(IndexedRead, CommandsReadAsFromTheTree)
{
    std::vector<SCaptureDeviceCommand> samples;
    // Every type with every field set, in ASCII texts and in others.
    for (int32_t iType = 1; iType <= 114; ++iType)
    {
        // Every third type is audio and every even type gets an ASCII name, so the two vary
        // independently: type 6 is audio with an ASCII name, type 9 is audio with the name beyond
        // ASCII.
        samples.push_back(IndexedCommand(iType, iType % 3 == 0 ? mtAudio : mtVideo));
        if (iType % 2 == 0)
            samples.back().Name = u"ascii name";
    }
    // Starting records with their fields already filled. Reading into them shows old values that
    // one way would leave and the other would replace.
    std::vector<SCaptureDeviceCommand> starts = {IndexedCommand(11, mtAudio), IndexedCommand(46, mtVideo),
                                                 IndexedCommand(70, mtVideo)};
    // Texts without an Enable child are thereby also read into a record where it is false. In the
    // traces this is start 3, after the new record is put in front.
    starts[2].Enable = false;
    // A split text asks for the tree only where it is a value being read: ab<kzt:X/>cd in the name
    // does, the same kind of split in the unknown kzt:Foo or between children does not. Character
    // references do not need the tree, since the index decodes them: Vi&#100;eo is Video and
    // &#x31;2 is 12. For numbers such as 12ab or 99999999999 the cases state no result, only that
    // both ways arrive at the same one.
    const std::vector<SCase> cases = {
        {"fields out of order",
         Command("kzt:Type=\"Set Channel Attributes\" kzt:DeviceID=\"5\"",
                 "<kzt:Codec>H264</kzt:Codec><kzt:Bitrate>100</kzt:Bitrate><kzt:Index>2</kzt:Index>"
                 "<kzt:MediaType>Video</kzt:MediaType><kzt:Width>320</kzt:Width><kzt:FrameRate>10</kzt:FrameRate>"),
         NO_TREE},
        {"children repeated",
         Command(SET_ATTRIBUTES, "<kzt:MediaType>Audio</kzt:MediaType><kzt:Index>1</kzt:Index><kzt:Index>2</kzt:Index>"
                                 "<kzt:MediaType>Video</kzt:MediaType><kzt:SampleRate>44100</kzt:SampleRate>"
                                 "<kzt:SampleRate>1</kzt:SampleRate><kzt:Bitrate>7</kzt:Bitrate>"),
         NO_TREE},
        {"unknown children and attributes",
         Command("kzt:Type=\"Start Streaming\" kzt:Zzz=\"1\" other=\"2\" kzt:DeviceID=\"9\"",
                 "<kzt:Foo kzt:Index=\"4\"><kzt:Index>5</kzt:Index></kzt:Foo><kzt:MediaType>Video</kzt:MediaType>"
                 "<Index>6</Index><kzt:Index>7</kzt:Index><kzt:Bar/>"),
         NO_TREE},
        {"fields missing", Command(SET_ATTRIBUTES, ""), NO_TREE},
        {"no type", Command("kzt:DeviceID=\"3\"", "<kzt:Index>1</kzt:Index><kzt:MediaType>Audio</kzt:MediaType>"),
         NO_TREE},
        {"an unknown type", Command("kzt:Type=\"Bogus\"", "<kzt:Index>8</kzt:Index><kzt:Name>n</kzt:Name>"), NO_TREE},
        {"duplicate attributes",
         Command("kzt:DeviceID=\"1\" kzt:Type=\"Start Streaming\" kzt:DeviceID=\"2\" kzt:Type=\"Stop Streaming\"",
                 "<kzt:Index>4</kzt:Index>"),
         NO_TREE},
        {"references",
         Command("kzt:MonitorsChain=\"1&amp;2&#x41;&lt;\" kzt:Type=\"Set&#32;Channel Attributes\"",
                 "<kzt:MediaType>Vi&#100;eo</kzt:MediaType><kzt:Index>&#x31;2</kzt:Index>"
                 "<kzt:Name>a&amp;b&lt;c&#x41;&#66;&gt;&quot;&apos;</kzt:Name><kzt:Codec>H&#50;64</kzt:Codec>"),
         NO_TREE},
        {"a text split by a child", Command(SET_ATTRIBUTES, "<kzt:Index>1</kzt:Index><kzt:Name>ab<kzt:X/>cd</kzt:Name>"),
         TREE},
        {"an enumeration's text split by a child",
         Command(SET_ATTRIBUTES, "<kzt:MediaType>Vid<kzt:X/>eo</kzt:MediaType><kzt:Index>1</kzt:Index>"
                                 "<kzt:SampleRate>5</kzt:SampleRate><kzt:FrameRate>6</kzt:FrameRate>"),
         TREE},
        {"split texts that are not read",
         Command(SET_ATTRIBUTES, "a<kzt:MediaType>Audio</kzt:MediaType>b<kzt:Foo>c<kzt:X/>d</kzt:Foo>"
                                 "<kzt:Index>2</kzt:Index>e"),
         NO_TREE},
        {"white space around values",
         Command(" kzt:Type = \"Set Channel Attributes\"  kzt:DeviceID=\" 12 \" ",
                 "\n <kzt:MediaType>Video</kzt:MediaType>\n <kzt:Index> 7 </kzt:Index><kzt:Enable>\nTrue</kzt:Enable>"
                 "<kzt:Bitrate>\t12 </kzt:Bitrate><kzt:Name>  padded  </kzt:Name><kzt:Width> </kzt:Width>\n"),
         NO_TREE},
        {"an enumeration in white space",
         Command(SET_ATTRIBUTES, "<kzt:MediaType> Audio </kzt:MediaType><kzt:SampleRate>3</kzt:SampleRate>"), NO_TREE},
        {"non-ASCII names and values",
         Command("kzt:\xc3\x91=\"x\" " + SET_ATTRIBUTES,
                 "<kzt:N\xc3\xa4m\xc3\xa9>1</kzt:N\xc3\xa4m\xc3\xa9><kzt:MediaType>Video</kzt:MediaType>"
                 "<kzt:Name>K\xc3\xa5mera \xe4\xb8\xad \xf0\x9f\x98\x80</kzt:Name><kzt:Index>4</kzt:Index>"),
         NO_TREE},
        {"numbers the full readers take",
         Command(SET_ATTRIBUTES, "<kzt:MediaType>Video</kzt:MediaType><kzt:Index>+5</kzt:Index>"
                                 "<kzt:Bitrate>99999999999</kzt:Bitrate><kzt:FrameRate>-0</kzt:FrameRate>"
                                 "<kzt:Width>12ab</kzt:Width><kzt:Height></kzt:Height><kzt:Deinterlace>yes</kzt:Deinterlace>"
                                 "<kzt:DetectMotion>0</kzt:DetectMotion><kzt:SyncFrames/>"),
         NO_TREE},
        {"wide numbers",
         Command("kzt:Type=\"Initialize Playback\"", "<kzt:Position> -12x</kzt:Position><kzt:Name>n</kzt:Name>"),
         NO_TREE},
        {"fractions",
         Command("kzt:Type=\"Set Playback Speed\"", "<kzt:Speed>1e3</kzt:Speed><kzt:Index>-</kzt:Index>"), NO_TREE},
        {"a narrow text", Command("kzt:Type=\"Get Self Image Update\"", "<kzt:Hash>ab&amp;\xc3\xa9</kzt:Hash>"),
         NO_TREE},
        {"a list of numbers",
         Command("kzt:Type=\"Start Streaming Multiple Channels\"",
                 "<kzt:Indices><kzt:Index>1</kzt:Index><kzt:Other>9</kzt:Other><kzt:Index> 2</kzt:Index>"
                 "<kzt:Index>x</kzt:Index><kzt:Index/></kzt:Indices><kzt:Indices><kzt:Index>5</kzt:Index></kzt:Indices>"),
         NO_TREE},
        {"a list missing", Command("kzt:Type=\"Start Streaming Multiple Channels\"", "<kzt:MediaType>Audio</kzt:MediaType>"),
         NO_TREE},
        {"a list entry split by a child",
         Command("kzt:Type=\"Start Streaming Multiple Channels\"",
                 "<kzt:Indices><kzt:Index>1</kzt:Index><kzt:Index>2<kzt:X/>3</kzt:Index></kzt:Indices>"),
         TREE},
        {"attributes a child switches on",
         Command("kzt:Type=\"Set VMD Rectangle\" kzt:XEnd=\"5\" kzt:XStart=\"1\" kzt:YStart=\"&#x39;\"",
                 "<kzt:Enable>True</kzt:Enable><kzt:Index>2</kzt:Index>"),
         NO_TREE},
        {"attributes a child switches off",
         Command("kzt:Type=\"Set VMD Rectangle\" kzt:XEnd=\"5\"", "<kzt:Enable>False</kzt:Enable>"), NO_TREE},
        {"a text before a child", Command(SET_ATTRIBUTES, "<kzt:Name>ab<kzt:X/></kzt:Name>"), EITHER},
        {"a comment in a text", Command(SET_ATTRIBUTES, "<kzt:Name>ab<!-- c -->cd</kzt:Name>"), REFUSED},
        {"a character data section", Command(SET_ATTRIBUTES, "<kzt:Name>a<![CDATA[<b>]]>c</kzt:Name>"), REFUSED},
        {"an unknown reference", Command(SET_ATTRIBUTES, "<kzt:Name>x&null;y</kzt:Name>"), EITHER},
        {"an unknown reference in an attribute", Command("kzt:MonitorsChain=\"&null;\" " + SET_ATTRIBUTES, ""),
         EITHER},
    };
    // With the new record there are four starts, and each takes the 114 samples as written and
    // indented: 4 * 2 * 114 = 912 own texts before the hand-written cases.
    ExpectCasesRead(samples, starts, cases);
}

// The rules keep their values in attributes, which a child element cannot split, so every case
// here expects the index to be enough.
TEST(IndexedRead, RulesReadAsFromTheTree)
{
    // A second sample that differs from the first only in having local control off, in case the
    // group is written or read differently then.
    CCaptureDeviceRules local = FullRules();
    local.LocalControlEnable = false;
    // Opens the element for the hand-written cases; sEnd has to follow the groups, or the parser
    // refuses the text.
    const std::string sRules = "<kzt:CaptureDeviceRules kzt:DeviceID=\"3\">";
    const std::string sEnd = "</kzt:CaptureDeviceRules>";
    // Loose text such as the a, b, c and d around kzt:Time lies between elements and belongs to no
    // value. Repeated groups and attributes are here because the two ways must pick the same one
    // of them, whichever that is.
    const std::vector<SCase> cases = {
        {"forwarding rules read leniently",
         sRules +
             "<kzt:ForwardingRules><kzt:ForwardingRule kzt:Protocol=\"UDP\" kzt:PortNumber=\" 80\" kzt:Address=\"a&amp;b\"/>"
             "<kzt:ForwardingRule kzt:Protocol=\"tcp\"/><kzt:Other kzt:Address=\"x\"/>"
             "<kzt:ForwardingRule kzt:Protocol=\"SCTP\" kzt:PortNumber=\"x\"/>"
             "<kzt:ForwardingRule kzt:Address=\"\" kzt:Protocol=\"Any\" kzt:Protocol=\"TCP\" kzt:Address=\"z\"/>"
             "</kzt:ForwardingRules>" + sEnd,
         NO_TREE},
        {"groups out of order and repeated",
         sRules +
             "<kzt:Time><kzt:Zone kzt:Name=\"Z\" kzt:Minutes=\"60\"/><kzt:NTP kzt:Enable=\"True\"/></kzt:Time>"
             "<kzt:LocalControl kzt:InitialOperationMode=\"Offline\" kzt:Enable=\"True\"/>"
             "<kzt:LocalControl kzt:Enable=\"False\"/><kzt:Time><kzt:Zone kzt:Name=\"Second\"/></kzt:Time>"
             "<kzt:Battery kzt:MinPartialPower=\"0.5\"/><kzt:MediaStreams><kzt:MediaInputStreams>"
             "<kzt:MediaInputStream kzt:Enable=\"yes\"><kzt:AudioChannel kzt:ProcessingAction=\"Native\"/>"
             "<kzt:VideoChannel kzt:ProcessingAction=\"Bogus\"/></kzt:MediaInputStream></kzt:MediaInputStreams>"
             "</kzt:MediaStreams><kzt:Battery/>" + sEnd,
         NO_TREE},
        {"optional children and flagged attributes",
         sRules +
             "<kzt:MotionDetection><kzt:VMDChParamsVec><kzt:VMDChParams kzt:MotionLightThreshold=\"7\">"
             "<kzt:OutputPort kzt:Index=\"1\"/><kzt:RectZone/></kzt:VMDChParams><kzt:X/><kzt:VMDChParams>"
             "<kzt:RectZone kzt:XEnd=\"3\"/><kzt:RectZone kzt:XEnd=\"4\"/></kzt:VMDChParams></kzt:VMDChParamsVec>"
             "</kzt:MotionDetection><kzt:VideoChannelRules><kzt:VideoChannels><kzt:VideoChannel "
             "kzt:PowerOnPortValue=\"5\"/><kzt:VideoChannel kzt:CameraPowerPortIndex=\"&#50;\" kzt:Rotation=\"90\"/>"
             "</kzt:VideoChannels></kzt:VideoChannelRules><kzt:TemperatureLimits><kzt:TemperatureLimitsEntry "
             "kzt:MinimumTemperature=\"-4\" kzt:Name=\"T\"/></kzt:TemperatureLimits>" + sEnd,
         NO_TREE},
        {"split texts, which rules do not read",
         sRules + "a<kzt:Time>b<kzt:Zone kzt:Minutes=\"5\"/>c</kzt:Time>d" + sEnd, NO_TREE},
        {"non-ASCII names and values",
         sRules + "<kzt:\xc3\x9cnknown kzt:\xc3\x91=\"1\"/><kzt:Time><kzt:Zone kzt:Name=\"Z\xc3\xb6ne \xe4\xb8\xad\"/>"
                  "</kzt:Time>" + sEnd,
         NO_TREE},
        {"white space in values",
         sRules + "<kzt:Ports><kzt:PortWakeup kzt:Minutes=\" 7\"><kzt:CellularModem kzt:Enable=\" True\"/>"
                  "</kzt:PortWakeup></kzt:Ports><kzt:AudioChannelRules kzt:AudioChannelsGrouping=\"Fixed \"/>" + sEnd,
         NO_TREE},
        {"no fields", "<kzt:CaptureDeviceRules/>", NO_TREE},
    };
    // TRecord is named because it cannot be deduced from braced lists. Starting from FullRules,
    // whose lists are filled, shows whether both ways treat the old entries alike, above all for
    // the text without any fields.
    ExpectCasesRead<CCaptureDeviceRules>({FullRules(), local, CCaptureDeviceRules()}, {FullRules()}, cases);
}

// Unlike the rules, a status has values in the text of child elements, so here a split text can
// make the tree necessary.
TEST(IndexedRead, StatusesReadAsFromTheTree)
{
    // A status with few fields set, next to the large one, so that a mostly empty text is read
    // into a full record too.
    CCaptureDeviceStatus small;
    small.DeviceID = 4;
    small.Name = u"\u00c5rhus";
    small.VideoChannels.push_back(VideoChannel(u"One", 500, 5));
    // The cases edit this real text through Replaced, so a split is tried amid all the other
    // content and not in a tiny message of its own.
    const std::string sLarge = Inner(LargeStatus());
    const std::string sStatus = "<kzt:CaptureDeviceStatus kzt:DeviceID=\"5\">";
    const std::string sEnd = "</kzt:CaptureDeviceStatus>";
    // The stray x and y in kzt:Streaming need no tree, because a container's own text is not read;
    // that case also puts a second kzt:MaxPacketSize before the existing one. In the case with
    // references two edits are nested, the inner one for an element's text and the outer one for
    // an attribute, where &lt;C&#x41;rrier&gt; stands for <CArrier>.
    const std::vector<SCase> cases = {
        {"the name split by a child",
         Replaced(sLarge, "<kzt:Name>Loading bay</kzt:Name>", "<kzt:Name>Loading<kzt:X/> bay</kzt:Name>"), TREE},
        {"a channel's enumeration split by a child",
         Replaced(sLarge, "<kzt:CompressionAlgorithm>HEVC</kzt:CompressionAlgorithm>",
                  "<kzt:CompressionAlgorithm>HE<kzt:X/>VC</kzt:CompressionAlgorithm>"),
         TREE},
        {"a container's text split by a child",
         Replaced(sLarge, "<kzt:Streaming><kzt:MaxPacketSize>",
                  "<kzt:Streaming>x<kzt:MaxPacketSize>9</kzt:MaxPacketSize>y<kzt:MaxPacketSize>"),
         NO_TREE},
        {"references and non-ASCII texts",
         Replaced(Replaced(sLarge, "<kzt:Name>Camera B</kzt:Name>",
                           "<kzt:Name>L&amp;B &#x4e2d; \xc3\xbc&lt;</kzt:Name><kzt:N\xc3\xa4me>q</kzt:N\xc3\xa4me>"),
                  "kzt:Name=\"Carrier\"", "kzt:Name=\"&lt;C&#x41;rrier&gt;\""),
         NO_TREE},
        {"children out of order",
         sStatus +
             "<kzt:GPS><kzt:Active>True</kzt:Active></kzt:GPS><kzt:Name>N</kzt:Name><kzt:VideoChannels>"
             "<kzt:VideoChannel><kzt:WriteLocation>True</kzt:WriteLocation><kzt:Name>V</kzt:Name><kzt:Controls>"
             "<kzt:Control kzt:Value=\"a\"/></kzt:Controls><kzt:RecordingParameters><kzt:Bitrate>9</kzt:Bitrate>"
             "</kzt:RecordingParameters><kzt:Bitrate>8</kzt:Bitrate></kzt:VideoChannel></kzt:VideoChannels>"
             "<kzt:RestartPeriod> 30</kzt:RestartPeriod><kzt:Modem kzt:IMEI=\"1\"/>" + sEnd,
         NO_TREE},
        {"children repeated",
         sStatus + "<kzt:Name>First</kzt:Name><kzt:Name>Second</kzt:Name><kzt:VideoChannels kzt:DefaultChannel=\"2\">"
                   "<kzt:VideoChannel><kzt:Name>a</kzt:Name></kzt:VideoChannel></kzt:VideoChannels><kzt:VideoChannels>"
                   "<kzt:VideoChannel/><kzt:VideoChannel/></kzt:VideoChannels><kzt:Connection "
                   "kzt:Technology=\"5G\"/>" + sEnd,
         NO_TREE},
        {"no fields", "<kzt:CaptureDeviceStatus/>", NO_TREE},
    };
    ExpectCasesRead<CCaptureDeviceStatus>({LargeStatus(), small}, {LargeStatus()}, cases);
}

TEST(IndexedRead, ExtensionsAndSummariesReadAsFromTheTree)
{
    // Read into FullExtension, which has the pair, this text shows whether both ways treat a
    // missing pair alike.
    CCaptureDeviceStatusExtension noPair = FullExtension();
    noPair.HasTimestampSync = false;
    // The hand-written times leave out the pair or give it without attributes, and the repeated
    // ChargingState makes both ways choose between Full and Charging.
    const std::vector<SCase> extensionCases = {
        {"a time without a pair",
         "<kzt:CaptureDeviceStatusExtension><kzt:Time kzt:Online=\"5\"/></kzt:CaptureDeviceStatusExtension>", NO_TREE},
        {"an empty pair and split texts",
         "<kzt:CaptureDeviceStatusExtension>a<kzt:Time>b<kzt:TimestampSync/>c</kzt:Time>"
         "<kzt:Battery kzt:ChargingState=\"Full\" kzt:ChargingState=\"Charging\"/></kzt:CaptureDeviceStatusExtension>",
         NO_TREE},
    };
    ExpectCasesRead<CCaptureDeviceStatusExtension>({FullExtension(), noPair}, {FullExtension()}, extensionCases);

    const std::string sSummary = Inner(FullSummary());
    // Light is the name of an output port and occurs in both devices. Only the first is split, so
    // one split value deep inside nested lists must be enough to ask for the tree.
    const std::vector<SCase> summaryCases = {
        {"an entry's name split by a child",
         Replaced(sSummary, "<kzt:Name>Light</kzt:Name>", "<kzt:Name>Li<kzt:X/>ght</kzt:Name>"), TREE},
        {"entries among other children",
         "<kzt:DevicesSummary><kzt:CaptureDevices><kzt:X/><kzt:CaptureDevice kzt:DeviceID=\"1\"><kzt:Battery "
         "kzt:PartialPower=\"x\"/><kzt:Name>B</kzt:Name></kzt:CaptureDevice><kzt:X/><kzt:CaptureDevice/>"
         "</kzt:CaptureDevices></kzt:DevicesSummary>",
         NO_TREE},
        {"no entries", "<kzt:DevicesSummary/>", NO_TREE},
    };
    ExpectCasesRead<SDevicesSummaryMessage>({FullSummary()}, {FullSummary()}, summaryCases);
}

// The binder itself: a tree element asked for makes the read need the tree
// only where the tree has the element, from any binder of the read.
TEST(IndexedRead, TreeElementsAskedForNeedTheTree)
{
    // kzt:A has an attribute and a child, kzt:L has two equal entries; kzt:C and kzt:Missing are
    // left out on purpose.
    const std::string sText = Message("<kzt:R><kzt:A kzt:V=\"1\"><kzt:B/></kzt:A><kzt:L><kzt:E/><kzt:E/></kzt:L></kzt:R>");
    // Hides the SCase of the namespace, as these cases run code on a binder and do not compare
    // records.
    struct SCase
    {
        const char* szWhat;
        // A plain function pointer, which lambdas convert to only without captures; each case
        // therefore keeps its variables inside.
        void (*fnRead)(CElementFields& f);
        bool bNeedsTree;
    };
    // While reading from an index there is no tree element to hand out, so Child and GetElement
    // give an invalid element whether or not the text has it. Only NeedsTree tells the two apart:
    // true for kzt:A, false for kzt:Missing. EnterText likewise gives null and asks for the tree.
    const SCase cases[] = {
        {"values only",
         [](CElementFields& f) {
             // Attribute sets the value at once, and HasElement answers from the index, so neither
             // may raise the flag.
             int32_t iValue = 0;
             CElementFields a(f, u"kzt:A");
             a.Attribute(u"kzt:V", iValue);
             EXPECT_EQ(iValue, 1);
             EXPECT_TRUE(a.HasElement());
             EXPECT_FALSE(CElementFields(f, u"kzt:Missing").HasElement());
         },
         false},
        {"a child that is there", [](CElementFields& f) { EXPECT_FALSE(f.Child(u"kzt:A").IsValid()); }, true},
        {"a child that is not there", [](CElementFields& f) { EXPECT_FALSE(f.Child(u"kzt:Missing").IsValid()); },
         false},
        {"the element of a child binder",
         [](CElementFields& f) { EXPECT_FALSE(CElementFields(f, u"kzt:A").GetElement().IsValid()); }, true},
        {"the element of a missing child",
         [](CElementFields& f) { EXPECT_FALSE(CElementFields(f, u"kzt:Missing").GetElement().IsValid()); }, false},
        {"a grandchild's child",
         [](CElementFields& f) {
             // The question below kzt:C finds nothing, as kzt:A has no such child. The one for
             // kzt:B finds an element, and although it is put to the binder a, the need must show
             // in f.
             CElementFields a(f, u"kzt:A");
             EXPECT_FALSE(CElementFields(a, u"kzt:C").Child(u"kzt:B").IsValid());
             EXPECT_FALSE(a.Child(u"kzt:B").IsValid());
         },
         true},
        {"a list entry's element",
         [](CElementFields& f) {
             // The text has two kzt:E, yet one entry is expected: the list stops at the entry that
             // asked for the tree.
             std::vector<int32_t> list;
             f.List(u"kzt:L", u"kzt:E", list, [](CElementFields& entry, int32_t&) { entry.GetElement(); });
             EXPECT_EQ(list.size(), 1u);
         },
         true},
        {"text output", [](CElementFields& f) { EXPECT_EQ(f.EnterText(), nullptr); }, true},
    };
    for (const SCase& c : cases)
    {
        // A new index and binder for each case, so that a flag raised by one cannot carry over to
        // the next.
        CXMLTextIndex index;
        // Ends the whole test, since without a parsed index there is no element to bind.
        ASSERT_TRUE(index.Parse(sText.data(), sText.size()));
        CElementFields f(index, index.GetFirstChild(index.GetRoot()));
        c.fnRead(f);
        EXPECT_EQ(f.NeedsTree(), c.bNeedsTree) << c.szWhat;
    }
}
