/*
 * Checks the routines that move record fields between memory and XML: enum tables, single values,
 * lists and namespace declarations. One bWrite flag selects the direction, so a typical test
 * writes a message, compares its exact text, then parses that or another text and reads the fields
 * back. For single fields reading is an overlay, where a missing element or an unknown enum name
 * leaves the target as it was, while lists are replaced whole. WrittenText and ParseMessage deal
 * with the enclosing message element, so most expected strings hold only what is inside it.
 */
#include "records/CompressionAlgorithms.h"
#include "records/RecordConventions.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace records_test;

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// A small record in the convention, to see the field helpers work together.
struct SProbeEntry
{
    // None of the defaults is zero, false or empty, so a field left at its default can be told
    // from one that was read as nothing.
    int32_t m_iNumber = -1;
    bool m_bFlag = true;
    WideString m_wsText = u"default";
};

// Serves both directions and is handed to XMLSyncRecordList as the callback for one entry. The
// order of the calls fixes the order of the written children, Flag before Text, while Number
// becomes an attribute on the entry's own tag.
void SyncProbeEntry(CXMLElement element, bool bWrite, SProbeEntry& entry)
{
    XMLSyncAttributeValue(element, u"kzt:Number", bWrite, entry.m_iNumber);
    XMLSyncElementValue(element, u"kzt:Flag", bWrite, entry.m_bFlag);
    XMLSyncElementValue(element, u"kzt:Text", bWrite, entry.m_wsText);
}
}

TEST(RecordConventions, KindsAndElementNames)
{
    const std::pair<int32_t, const char16_t*> expected[] = {
        {1, u"kzt:CaptureDeviceCommand"}, {2, u"kzt:CaptureDeviceEvent"},      {3, u"kzt:CaptureDeviceConfig"},
        {4, u"kzt:CaptureDeviceStatus"},  {5, u"kzt:CaptureDeviceRules"},      {6, u"kzt:LoggingParameters"},
        {7, u"kzt:MaintenanceMessage"},   {8, u"kzt:MediaRecorderConfig"},     {9, u"kzt:MonitorIdentification"},
        {10, u"kzt:MonitorCommand"},      {11, u"kzt:SoftwareUpdatesConfig"}, {12, u"kzt:DevicesSummary"},
        {14, u"kzt:CaptureDeviceStatusExtension"}};
    for (auto [iKind, wszName] : expected)
    {
        // Has to stop the test on null, because the next line builds a string view that reads
        // through the pointer.
        ASSERT_NE(GetRecordElementName(iKind), nullptr) << iKind;
        EXPECT_EQ(WideStringView(GetRecordElementName(iKind)), WideStringView(wszName));
    }
    // Numbers without an element give nullptr: 13 is a gap inside the range, the others lie
    // outside it.
    for (int32_t iKind : {0, 13, 15, -1})
        EXPECT_EQ(GetRecordElementName(iKind), nullptr) << iKind;
}

TEST(RecordConventions, MediaTypeTableMatchesGoldenList)
{
    auto rows = ReadTable("media_types.txt");
    // The golden file holds one row per table entry in the same order, with the value in column 0
    // and the UTF-8 name in column 1. The sizes have to agree before the loop, which indexes both
    // by the row count. A new media type therefore needs a new row at the same position.
    ASSERT_EQ(rows.size(), std::size(MEDIA_TYPE_NAMES));
    for (size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(MEDIA_TYPE_NAMES[i].m_iValue, std::stoi(rows[i][0]));
        EXPECT_EQ(Utf8(MEDIA_TYPE_NAMES[i].m_wszName), rows[i][1]);
    }
}

TEST(RecordConventions, SmallSharedTables)
{
    EXPECT_EQ(Utf8(FindEnumName(MEDIA_STREAM_DESTINATION_NAMES, 0)), "Broadcast");
    EXPECT_EQ(Utf8(FindEnumName(MEDIA_STREAM_DESTINATION_NAMES, 1)), "Recording");
    EXPECT_EQ(std::size(MEDIA_STREAM_DESTINATION_NAMES), 2u);
    // The position in this array is the enum value, so the order matters.
    const char* storage[] = {"Undefined", "Recording", "Software Update", "Downloads"};
    ASSERT_EQ(std::size(STORAGE_SOURCE_NAMES), 4u);
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(Utf8(FindEnumName(STORAGE_SOURCE_NAMES, i)), storage[i]);
}

TEST(RecordConventions, EnumLookupIsExactAndCaseSensitive)
{
    // 77 is a marker: a successful lookup must overwrite it, and a failed one must leave it
    // untouched.
    int32_t iValue = 77;
    EXPECT_TRUE(FindEnumValue(MEDIA_TYPE_NAMES, u"Serial Port Out", iValue));
    EXPECT_EQ(iValue, 14);
    // The match is on the whole text. Another case, a blank at either end, a cut-off name and the
    // empty string all miss, so there is no trimming and no prefix matching.
    for (const char16_t* wszText : {u"video", u"VIDEO", u"Video ", u" Video", u"Vide", u"", u"Serial Port Ou"})
    {
        iValue = 77;
        EXPECT_FALSE(FindEnumValue(MEDIA_TYPE_NAMES, wszText, iValue)) << Utf8(wszText);
        EXPECT_EQ(iValue, 77);
    }
    EXPECT_EQ(FindEnumName(MEDIA_TYPE_NAMES, 16), nullptr);
    EXPECT_EQ(FindEnumName(MEDIA_TYPE_NAMES, -1), nullptr);
}

TEST(RecordConventions, EnumElementOverTablesOfEverySize)
{
    // Tables of 2, 11 and 16 rows go through the one routine.
    std::string sText = WrittenText([](CXMLElement root) {
        int32_t iMedia = mtEthernet, iDestination = msdRecording, iCodec = caHEVC;
        EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:MediaType", NS, MEDIA_TYPE_NAMES, true, iMedia));
        EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:Destination", NS, MEDIA_STREAM_DESTINATION_NAMES, true, iDestination));
        EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:Codec", NS, COMPRESSION_ALGORITHM_NAMES, true, iCodec));
        // 16 has no name in the table, so the call returns false and must leave no kzt:Missing
        // element behind; the expected text below would show one.
        int32_t iUnknown = 16;
        EXPECT_FALSE(XMLSyncEnumElement(root, u"kzt:Missing", NS, MEDIA_TYPE_NAMES, true, iUnknown));
        // Writing again reuses the child.
        iMedia = mtVideo;
        EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:MediaType", NS, MEDIA_TYPE_NAMES, true, iMedia));
    });
    // MediaType carries the value of the second write but still stands first, because the existing
    // child was changed in place and not removed and appended.
    EXPECT_EQ(sText, "<kzt:MediaType>Video</kzt:MediaType><kzt:Destination>Recording</kzt:Destination>"
                     "<kzt:Codec>HEVC</kzt:Codec>");

    CXMLDocument document;
    // Of two elements with the same name the first is read, so Ethernet wins over Audio. The
    // lower-case hevc matches no name and Destination is absent; both calls return false and their
    // targets keep 3 and 1.
    CXMLElement root = ParseMessage(document, "<kzt:MediaType>Ethernet</kzt:MediaType><kzt:Codec>hevc</kzt:Codec>"
                                              "<kzt:MediaType>Audio</kzt:MediaType>");
    int32_t iMedia = 0, iCodec = 3, iDestination = 1;
    EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:MediaType", NS, MEDIA_TYPE_NAMES, false, iMedia));
    EXPECT_EQ(iMedia, mtEthernet);
    EXPECT_FALSE(XMLSyncEnumElement(root, u"kzt:Codec", NS, COMPRESSION_ALGORITHM_NAMES, false, iCodec));
    EXPECT_EQ(iCodec, 3);
    EXPECT_FALSE(XMLSyncEnumElement(root, u"kzt:Destination", NS, MEDIA_STREAM_DESTINATION_NAMES, false, iDestination));
    EXPECT_EQ(iDestination, 1);
}

TEST(RecordConventions, EnumAttribute)
{
    std::string sText = WrittenText([](CXMLElement root) {
        CXMLElement element = root.AddChild(u"kzt:Entry", NS);
        // 9 lies past the four storage sources, so it produces no attribute. An invalid element is
        // refused even when the value itself has a name.
        int32_t iSource = ssDownloads, iBad = 9;
        EXPECT_TRUE(XMLSyncEnumAttribute(element, u"kzt:Source", STORAGE_SOURCE_NAMES, true, iSource));
        EXPECT_FALSE(XMLSyncEnumAttribute(element, u"kzt:Other", STORAGE_SOURCE_NAMES, true, iBad));
        EXPECT_FALSE(XMLSyncEnumAttribute(CXMLElement(), u"kzt:Source", STORAGE_SOURCE_NAMES, true, iSource));
    });
    EXPECT_EQ(sText, "<kzt:Entry kzt:Source=\"Downloads\"/>");

    CXMLDocument document;
    CXMLElement element = ParseRecord(document, "<kzt:Entry kzt:A=\"Software Update\" kzt:B=\"downloads\"/>");
    // iA has to change from 0 to the value of Software Update. iB and iC have to keep their start
    // values, since downloads differs in case from the table's name and kzt:C does not exist.
    int32_t iA = 0, iB = 1, iC = 2;
    EXPECT_TRUE(XMLSyncEnumAttribute(element, u"kzt:A", STORAGE_SOURCE_NAMES, false, iA));
    EXPECT_EQ(iA, ssSoftwareUpdate);
    EXPECT_FALSE(XMLSyncEnumAttribute(element, u"kzt:B", STORAGE_SOURCE_NAMES, false, iB));
    EXPECT_EQ(iB, 1);
    EXPECT_FALSE(XMLSyncEnumAttribute(element, u"kzt:C", STORAGE_SOURCE_NAMES, false, iC));
    EXPECT_EQ(iC, 2);
}

TEST(RecordConventions, ValueFormsInBothDirections)
{
    int32_t iNumber = -42;
    // Does not fit in 32 bits, so a cut to int32 in either direction would show.
    int64_t llBig = 9000000000LL;
    bool bFlag = true;
    double dRatio = 0.3;
    // The less-than sign, the ampersand and the quote all have to be escaped. The quote is escaped
    // in element text too, where XML would not demand it.
    WideString wsText = u"a<b & \"c\"";
    // UTF-8 bytes beyond ASCII: a narrow string is taken as UTF-8 and has to reach the UTF-8
    // output unchanged.
    std::string sNarrow = "\xC3\xA9t\xC3\xA9";
    std::string sText = WrittenText([&](CXMLElement root) {
        XMLSyncElementValue(root, u"kzt:Number", true, iNumber);
        XMLSyncElementValue(root, u"kzt:Big", true, llBig);
        XMLSyncElementValue(root, u"kzt:Flag", true, bFlag);
        XMLSyncElementValue(root, u"kzt:Ratio", true, dRatio);
        XMLSyncElementValue(root, u"kzt:Text", true, wsText);
        XMLSyncElementValue(root, u"kzt:Narrow", true, sNarrow);
        CXMLElement entry = root.AddChild(u"kzt:Entry", NS);
        XMLSyncAttributeValue(entry, u"kzt:N", true, iNumber);
        XMLSyncAttributeValue(entry, u"kzt:B", true, llBig);
        XMLSyncAttributeValue(entry, u"kzt:F", true, bFlag);
        XMLSyncAttributeValue(entry, u"kzt:R", true, dRatio);
        XMLSyncAttributeValue(entry, u"kzt:T", true, wsText);
    });
    // The attributes come out ordered by name, B F N R T, although they were set as N B F R T.
    // Booleans are written as True with a capital, and 0.3 in its short form, not with the long
    // tail of its binary value.
    EXPECT_EQ(sText, "<kzt:Number>-42</kzt:Number><kzt:Big>9000000000</kzt:Big><kzt:Flag>True</kzt:Flag>"
                     "<kzt:Ratio>0.3</kzt:Ratio><kzt:Text>a&lt;b &amp; &quot;c&quot;</kzt:Text>"
                     "<kzt:Narrow>\xC3\xA9t\xC3\xA9</kzt:Narrow>"
                     "<kzt:Entry kzt:B=\"9000000000\" kzt:F=\"True\" kzt:N=\"-42\" kzt:R=\"0.3\" "
                     "kzt:T=\"a&lt;b &amp; &quot;c&quot;\"/>");

    CXMLDocument document;
    CXMLElement root = ParseMessage(document, sText);
    // The targets start at values other than the expected ones, so a read that does nothing fails
    // the comparisons below.
    int32_t iNumber2 = 0;
    int64_t llBig2 = 0;
    bool bFlag2 = false;
    double dRatio2 = 0;
    WideString wsText2;
    std::string sNarrow2;
    XMLSyncElementValue(root, u"kzt:Number", false, iNumber2);
    XMLSyncElementValue(root, u"kzt:Big", false, llBig2);
    XMLSyncElementValue(root, u"kzt:Flag", false, bFlag2);
    XMLSyncElementValue(root, u"kzt:Ratio", false, dRatio2);
    XMLSyncElementValue(root, u"kzt:Text", false, wsText2);
    XMLSyncElementValue(root, u"kzt:Narrow", false, sNarrow2);
    EXPECT_EQ(iNumber2, iNumber);
    EXPECT_EQ(llBig2, llBig);
    EXPECT_EQ(bFlag2, bFlag);
    // This comparison tolerates a few units in the last place; the bit-exact check of reading is
    // in the test of fractions below.
    EXPECT_DOUBLE_EQ(dRatio2, dRatio);
    EXPECT_EQ(wsText2, wsText);
    EXPECT_EQ(sNarrow2, sNarrow);
}

TEST(RecordConventions, ReadingIsAnOverlay)
{
    CXMLDocument document;
    CXMLElement root = ParseMessage(document, "<kzt:Other>1</kzt:Other>");
    // None of the names asked for below exists in the message, neither as an element nor as an
    // attribute, so each start value has to survive.
    int32_t iNumber = 5;
    int64_t llBig = -7;
    bool bFlag = true;
    double dRatio = 2.5;
    WideString wsText = u"kept";
    XMLSyncElementValue(root, u"kzt:Number", false, iNumber);
    XMLSyncElementValue(root, u"kzt:Big", false, llBig);
    XMLSyncElementValue(root, u"kzt:Flag", false, bFlag);
    XMLSyncElementValue(root, u"kzt:Ratio", false, dRatio);
    XMLSyncElementValue(root, u"kzt:Text", false, wsText);
    XMLSyncAttributeValue(root, u"kzt:Number", false, iNumber);
    XMLSyncAttributeValue(root, u"kzt:Text", false, wsText);
    EXPECT_EQ(iNumber, 5);
    EXPECT_EQ(llBig, -7);
    EXPECT_TRUE(bFlag);
    EXPECT_EQ(dRatio, 2.5);
    EXPECT_EQ(wsText, u"kept");
    // Reading creates nothing.
    EXPECT_EQ(WrittenText([&](CXMLElement) {}), "");
    // This is the document the failed reads went through; a child created by one of them would
    // appear in its text.
    WideString wsAll;
    document.SaveToText(wsAll);
    EXPECT_EQ(Utf8(wsAll), std::string(MESSAGE_OPEN) + "<kzt:Other>1</kzt:Other>" + MESSAGE_CLOSE);
}

TEST(RecordConventions, MalformedNumbersAndBooleans)
{
    struct SCase
    {
        const char* m_szText;
        int32_t m_iInt;
        int64_t m_llInt64;
        bool m_bBool;
    };
    // Text that is present but malformed still overwrites the target, unlike a missing element.
    // Leading blanks are skipped, digits count up to the first other character, and no digits give
    // 0, so 12abc reads as 12. Out-of-range numbers clamp to the limit of the target type:
    // 99999999999 becomes INT32_MAX in an int32 but stays whole in an int64. Of these texts, only
    // yes and true, in small letters or with a capital first, give true; 1 gives false.
    const SCase cases[] = {
        {"abc", 0, 0, false},
        {"", 0, 0, false},
        {"12abc", 12, 12, false},
        {"  -3", -3, -3, false},
        {"99999999999", INT32_MAX, 99999999999LL, false},
        {"-99999999999", INT32_MIN, -99999999999LL, false},
        {"99999999999999999999999", INT32_MAX, INT64_MAX, false},
        {"yes", 0, 0, true},
        {"Yes", 0, 0, true},
        {"true", 0, 0, true},
        {"True", 0, 0, true},
        {"1", 1, 1, false},
        {"False", 0, 0, false},
        {"no", 0, 0, false},
    };
    for (const SCase& c : cases)
    {
        CXMLDocument document;
        // The same text is placed in an attribute and in the element's content, so both ways of
        // reading are held to one row of the table.
        std::string sInner = std::string("<kzt:V kzt:A=\"") + c.m_szText + "\">" + c.m_szText + "</kzt:V>";
        CXMLElement root = ParseMessage(document, sInner);
        int32_t iValue = 77;
        int64_t llValue = 77;
        // Starts as the opposite of the expected value, so a bool that is never assigned fails the
        // check.
        bool bValue = !c.m_bBool;
        XMLSyncElementValue(root, u"kzt:V", false, iValue);
        XMLSyncElementValue(root, u"kzt:V", false, llValue);
        XMLSyncElementValue(root, u"kzt:V", false, bValue);
        EXPECT_EQ(iValue, c.m_iInt) << c.m_szText;
        EXPECT_EQ(llValue, c.m_llInt64) << c.m_szText;
        EXPECT_EQ(bValue, c.m_bBool) << c.m_szText;
        // Both targets are reset, otherwise the results of the element reads would satisfy the
        // attribute checks.
        iValue = 77;
        bValue = !c.m_bBool;
        XMLSyncAttributeValue(root.GetFirstChild(), u"kzt:A", false, iValue);
        XMLSyncAttributeValue(root.GetFirstChild(), u"kzt:A", false, bValue);
        EXPECT_EQ(iValue, c.m_iInt) << c.m_szText;
        EXPECT_EQ(bValue, c.m_bBool) << c.m_szText;
    }
}

// Texts of the writers' forms read as the standard converter reads them, to
// the bit (a negative zero included): short decimals take their own way,
// everything else the converter or the full reader.
TEST(RecordConventions, FractionsReadAsTheStandardConverterReadsThem)
{
    // Edge cases: signed zero, a point with no digits on one side, exponents, and very small
    // fractions. 9007199254740991 and 9007199254740993 lie on either side of 2 to the power 53,
    // above which not every integer fits a double, so the second one has to be rounded. The last
    // text is the largest finite double.
    std::vector<std::string> texts = {"0",   "-0",   "5.",  ".5",  "-.5", "00012.50", "47.3769", "-8.5417",
                                      "0.1", "0.2",  "0.3", "1e5", "2.5e-07", "1.23457e+06",
                                      "9007199254740991", "9007199254740993", "900719925474099.3",
                                      "90071992547409.93", "0.0000000000000000000001", "0.00000000000000000000001",
                                      "123456789012345678901234", "1.7976931348623157e308"};
    // The fixed seed yields the same sequence on every run, so a failing text can be reproduced.
    std::mt19937_64 random(1220);
    char szText[64];
    for (int i = 0; i < 20000; ++i)
    {
        // At most 17 digits, shifted right by 0 to 56 bits. Without the shift nearly all numbers
        // would be close to full length and short ones would hardly occur.
        const auto llDigits = static_cast<int64_t>(random() % 100000000000000000ull) >> (random() % 57);
        const int iDecimals = static_cast<int>(random() % 24);
        std::string sText = std::to_string(llDigits);
        if (iDecimals > 0)
        {
            // Pads with zeros until one digit is left in front of the point. With 3 decimals, 42
            // is first padded to 0042, and the point then makes it 0.042.
            if (sText.size() <= static_cast<size_t>(iDecimals))
                sText.insert(0, static_cast<size_t>(iDecimals) + 1 - sText.size(), '0');
            sText.insert(sText.size() - static_cast<size_t>(iDecimals), 1, '.');
        }
        // The minus can also fall on a zero, which gives further texts for negative zero.
        texts.push_back((random() & 1) ? "-" + sText : sText);
        const double dValue = static_cast<double>(llDigits) / std::pow(10.0, iDecimals);
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double; the second call gives six significant digits, with an exponent where the general
        // form wants one. It writes no terminator, so each string is built from the range that
        // ends at the returned pointer.
        texts.emplace_back(szText, std::to_chars(szText, szText + sizeof(szText), dValue).ptr);
        texts.emplace_back(szText,
                           std::to_chars(szText, szText + sizeof(szText), dValue, std::chars_format::general, 6).ptr);
    }
    for (const std::string& sText : texts)
    {
        double dExpected = 0;
        std::from_chars(sText.data(), sText.data() + sText.size(), dExpected);
        WideString wsText;
        Utf8ToUtf16String(sText, wsText);
        const double dRead = ReadRecordDouble(wsText);
        // Compares the bytes because the == operator treats 0 and -0 as equal and would hide a
        // lost sign.
        ASSERT_EQ(std::memcmp(&dRead, &dExpected, sizeof(double)), 0) << sText << " read " << dRead;
    }
}

TEST(RecordConventions, IndexListReplacesItsItems)
{
    CXMLDocument document;
    CXMLElement root = ParseMessage(document, "<kzt:Index>1</kzt:Index><kzt:Other>x</kzt:Other><kzt:Index>2</kzt:Index>"
                                              "<kzt:Index>3</kzt:Index><kzt:Index>4</kzt:Index><kzt:Index>5</kzt:Index>");
    // Fewer new items than old ones, so a writer that only overwrote in place would leave two
    // behind. The five old items go, although Other stands between them, and the new ones are
    // appended after it.
    std::vector<int32_t> list{7, -8, 9};
    XMLSyncIndexList(u"kzt:Index", root, true, list);
    WideString wsText;
    document.SaveToText(wsText);
    EXPECT_EQ(Utf8(wsText), std::string(MESSAGE_OPEN) +
                                "<kzt:Other>x</kzt:Other><kzt:Index>7</kzt:Index><kzt:Index>-8</kzt:Index>"
                                "<kzt:Index>9</kzt:Index>" + MESSAGE_CLOSE);

    CXMLDocument readDocument;
    // The lower-case index is a different name and is passed over. The item abc still counts as an
    // item and reads as 0, so the numbers after it keep their positions.
    CXMLElement readRoot = ParseMessage(readDocument, "<kzt:Index>4</kzt:Index><kzt:index>5</kzt:index>"
                                                      "<kzt:Index>abc</kzt:Index><kzt:Index>-6</kzt:Index>");
    std::vector<int32_t> read{100, 200};
    XMLSyncIndexList(u"kzt:Index", readRoot, false, read);
    EXPECT_EQ(read, (std::vector<int32_t>{4, 0, -6}));
    // A missing container empties the list.
    XMLSyncIndexList(u"kzt:Index", readRoot.GetChild(u"kzt:Missing"), false, read);
    EXPECT_TRUE(read.empty());
}

TEST(RecordConventions, StringList)
{
    // The empty string has to keep its place in the list, as an element without content, and must
    // not be dropped in either direction.
    std::vector<WideString> list{u"one", u"", u"three"};
    std::string sText = WrittenText([&](CXMLElement root) {
        CXMLElement container = root.AddChild(u"kzt:List", NS);
        XMLSyncStringList(u"kzt:Item", container, true, list);
        // The second write has to replace the first; appending would give six items.
        XMLSyncStringList(u"kzt:Item", container, true, list);
    });
    EXPECT_EQ(sText, "<kzt:List><kzt:Item>one</kzt:Item><kzt:Item/><kzt:Item>three</kzt:Item></kzt:List>");
    CXMLDocument document;
    CXMLElement root = ParseMessage(document, sText);
    std::vector<WideString> read{u"old"};
    XMLSyncStringList(u"kzt:Item", root.GetChild(u"kzt:List"), false, read);
    EXPECT_EQ(read, list);
}

TEST(RecordConventions, RecordListEntriesStartFromDefaults)
{
    std::vector<SProbeEntry> list(2);
    list[0].m_iNumber = 4;
    list[0].m_bFlag = false;
    list[1].m_wsText = u"second";
    std::string sText = WrittenText([&](CXMLElement root) {
        XMLSyncRecordList(u"kzt:Entry", root.AddChild(u"kzt:Entries", NS), true, list, SyncProbeEntry);
    });
    // Fields at their default are written out as well: the first entry carries the text default
    // and the second the number -1.
    EXPECT_EQ(sText, "<kzt:Entries><kzt:Entry kzt:Number=\"4\"><kzt:Flag>False</kzt:Flag><kzt:Text>default</kzt:Text>"
                     "</kzt:Entry><kzt:Entry kzt:Number=\"-1\"><kzt:Flag>True</kzt:Flag><kzt:Text>second</kzt:Text>"
                     "</kzt:Entry></kzt:Entries>");

    CXMLDocument document;
    // Skip stands between the entries and is passed over. The second entry has no Number and must
    // read as -1, not as the 3 of the entry before it, so each entry starts from a fresh
    // SProbeEntry.
    CXMLElement root = ParseMessage(document, "<kzt:Entries><kzt:Entry kzt:Number=\"3\"/><kzt:Skip/>"
                                              "<kzt:Entry><kzt:Flag>no</kzt:Flag></kzt:Entry></kzt:Entries>");
    // Longer than the two entries in the message, so old elements left in the vector would show in
    // its size.
    std::vector<SProbeEntry> read(5);
    XMLSyncRecordList(u"kzt:Entry", root.GetChild(u"kzt:Entries"), false, read, SyncProbeEntry);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].m_iNumber, 3);
    EXPECT_TRUE(read[0].m_bFlag);
    EXPECT_EQ(read[0].m_wsText, u"default");
    EXPECT_EQ(read[1].m_iNumber, -1);
    EXPECT_FALSE(read[1].m_bFlag);
    XMLSyncRecordList(u"kzt:Entry", root.GetChild(u"kzt:None"), false, read, SyncProbeEntry);
    EXPECT_TRUE(read.empty());
}

TEST(RecordConventions, HugeListsReadInOnePass)
{
    // 100,000 entries: a quadratic reader would not finish within the test's
    // time limit; the figure itself is measured by the benchmarks.
    std::string sInner = "<kzt:Entries>";
    for (int32_t i = 0; i < 100000; ++i)
        sInner += "<kzt:Entry kzt:Number=\"" + std::to_string(i) + "\"/>";
    sInner += "</kzt:Entries><kzt:Indices>";
    for (int32_t i = 0; i < 100000; ++i)
        sInner += "<kzt:Index>" + std::to_string(i) + "</kzt:Index>";
    sInner += "</kzt:Indices>";
    CXMLDocument document;
    CXMLElement root = ParseMessage(document, sInner);
    std::vector<SProbeEntry> entries;
    XMLSyncRecordList(u"kzt:Entry", root.GetChild(u"kzt:Entries"), false, entries, SyncProbeEntry);
    std::vector<int32_t> indices;
    XMLSyncIndexList(u"kzt:Index", root.GetChild(u"kzt:Indices"), false, indices);
    ASSERT_EQ(entries.size(), 100000u);
    ASSERT_EQ(indices.size(), 100000u);
    // Each number equals its position, so a lost or misplaced entry would shift the values checked
    // here.
    EXPECT_EQ(entries[99999].m_iNumber, 99999);
    EXPECT_EQ(indices[54321], 54321);
    // Written back the same way.
    CXMLDocument output;
    CXMLElement outRoot = output.CreateRoot(u"kzt:Message", NS);
    XMLSyncIndexList(u"kzt:Index", outRoot, true, indices);
    // The second call first has to get rid of the 100,000 items of the first, so removal must not
    // be quadratic either. The count below would be 200,000 if they had stayed.
    XMLSyncIndexList(u"kzt:Index", outRoot, true, indices);
    int32_t iCount = 0;
    for (CXMLElement child = outRoot.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        ++iCount;
    EXPECT_EQ(iCount, 100000);
}

TEST(CompressionAlgorithms, Table)
{
    struct SRow
    {
        int32_t m_iCode;
        const char* m_szName;
        int32_t m_iKind;
        int32_t m_iPayload;
    };
    // The columns are code, name, media kind and payload type. Kind 2 goes with the audio codecs
    // and kind 1 with the video ones. G726 and AAC share payload type 96, so a payload type alone
    // does not identify an algorithm. Undefined has -1, the same answer that the unknown code 42
    // gets below.
    const SRow rows[] = {{0, "Undefined", 0, -1}, {1, "PCMA", 2, 8},  {2, "PCMU", 2, 0},   {3, "G726", 2, 96},
                         {4, "PCM", 2, 10},       {5, "AAC", 2, 96},  {6, "JPEG", 1, 26},  {7, "H264", 1, 97},
                         {8, "VP8", 1, 98},       {9, "VP9", 1, 99},  {10, "HEVC", 1, 100}};
    ASSERT_EQ(std::size(COMPRESSION_ALGORITHM_NAMES), std::size(rows));
    for (const SRow& row : rows)
    {
        EXPECT_EQ(Utf8(GetCompressionAlgorithmName(row.m_iCode)), row.m_szName);
        EXPECT_EQ(GetCompressionAlgorithmMediaKind(row.m_iCode), row.m_iKind) << row.m_iCode;
        EXPECT_EQ(GetCompressionAlgorithmPayloadType(row.m_iCode), row.m_iPayload) << row.m_iCode;
    }
    EXPECT_EQ(GetCompressionAlgorithmName(11), nullptr);
    EXPECT_EQ(GetCompressionAlgorithmMediaKind(-1), cmkNone);
    EXPECT_EQ(GetCompressionAlgorithmPayloadType(42), -1);
}

TEST(CompressionAlgorithms, ListLeavesNoElementForUnknownCodes)
{
    // 42 has no name and is left out without even an empty element, so three codes are written as
    // two items. 0 is not treated as missing: it is a table entry of its own, named Undefined.
    std::vector<int32_t> list{7, 42, 0};
    std::string sText = WrittenText([&](CXMLElement root) {
        XMLSyncCompressionAlgorithmList(u"kzt:CompressionAlgorithm", root.AddChild(u"kzt:Video", NS), true, list);
    });
    EXPECT_EQ(sText, "<kzt:Video><kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm>"
                     "<kzt:CompressionAlgorithm>Undefined</kzt:CompressionAlgorithm></kzt:Video>");
    CXMLDocument document;
    CXMLElement root = ParseMessage(document, sText);
    std::vector<int32_t> read;
    XMLSyncCompressionAlgorithmList(u"kzt:CompressionAlgorithm", root.GetChild(u"kzt:Video"), false, read);
    EXPECT_EQ(read, (std::vector<int32_t>{7, 0}));

    CXMLDocument mixed;
    // An item whose name is not in the table is dropped on reading, unlike in an index list, where
    // unreadable text becomes 0. Here h264 fails on its case and MPEG2 is unknown, which leaves
    // one of three; the two codes from the previous read are replaced.
    CXMLElement mixedRoot = ParseMessage(mixed, "<kzt:Video><kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm>"
                                                "<kzt:CompressionAlgorithm>h264</kzt:CompressionAlgorithm>"
                                                "<kzt:CompressionAlgorithm>MPEG2</kzt:CompressionAlgorithm></kzt:Video>");
    XMLSyncCompressionAlgorithmList(u"kzt:CompressionAlgorithm", mixedRoot.GetChild(u"kzt:Video"), false, read);
    EXPECT_EQ(read, (std::vector<int32_t>{7}));
}

TEST(RecordConventions, NamespaceDeclaredOncePerRecordElement)
{
    // A record written into a document whose root has no declaration gets one
    // on the element the sync starts from; its children rely on it.
    CXMLDocument document;
    // The name carries the kzt prefix, but with a null namespace nothing declares it yet.
    CXMLElement root = document.CreateRoot(u"kzt:Bare", nullptr);
    std::vector<int32_t> list{1, 2};
    XMLSyncIndexList(u"kzt:Index", root, true, list);
    int32_t iNumber = 3;
    // By now the list call has put the declaration on the root, so neither this child nor the
    // Number inside it needs one.
    CXMLElement child = SyncChild(root, u"kzt:Child", true);
    XMLSyncElementValue(child, u"kzt:Number", true, iNumber);
    std::string sText;
    document.SaveToUtf8Text(sText);
    EXPECT_EQ(sText, "<kzt:Bare xmlns:kzt=\"urn:velvane:kzt\"><kzt:Index>1</kzt:Index><kzt:Index>2</kzt:Index>"
                     "<kzt:Child><kzt:Number>3</kzt:Number></kzt:Child></kzt:Bare>");
    // Every element resolves to the product namespace.
    CXMLDocument parsed;
    CXMLElement parsedRoot = parsed.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    WideString wsLocal, wsURI;
    // Parsing the saved text afresh shows that the prefix resolves through a declaration two
    // levels up, not just that the text looks right.
    ASSERT_TRUE(parsedRoot.GetChild(u"kzt:Child").GetChild(u"kzt:Number").SplitName(wsLocal, wsURI));
    EXPECT_EQ(wsURI, NS);

    // Inside a declared scope nothing more is declared.
    EXPECT_EQ(WrittenText([&](CXMLElement messageRoot) {
                  XMLSyncIndexList(u"kzt:Index", messageRoot.AddChild(u"kzt:List", NS), true, list);
              }),
              "<kzt:List><kzt:Index>1</kzt:Index><kzt:Index>2</kzt:Index></kzt:List>");
}

TEST(RecordConventions, RecordElementDeclaresTheNamespaceAsAddChildDoes)
{
    // Parents whose scopes bind the product prefix in every way: the record's
    // element comes out as AddChild with the product namespace makes it.
    const char* const parents[] = {
        "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:Parent/></kzt:Message>",
        "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:Parent kzt:A=\"1\"/></kzt:Message>",
        "<kzt:Message><kzt:Parent kzt:A=\"1\"/></kzt:Message>",
        "<kzt:Message xmlns:kzt=\"urn:other\"><kzt:Parent/></kzt:Message>",
        "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:Parent xmlns:kzt=\"urn:other\"/></kzt:Message>",
        "<kzt:Message xmlns:kzt=\"urn:other\"><kzt:Parent xmlns:kzt=\"urn:velvane:kzt\"/></kzt:Message>",
        "<kzt:Message xmlns=\"urn:velvane:kzt\"><kzt:Parent/></kzt:Message>",
    };
    // The product prefix, no prefix, and a prefix that none of the parents binds. Each is tried
    // under every parent, because the declaration needed depends on both the name and the scope.
    const char16_t* const names[] = {u"kzt:Record", u"Record", u"other:Record"};
    for (const char* szParent : parents)
    {
        for (const char16_t* wszName : names)
        {
            // Builds the document anew for each way of adding, so that the two texts can be
            // compared whole. The Number written inside shows whether the scope left by the new
            // element also serves a child added later.
            auto written = [&](bool bRecordElement) {
                CXMLDocument document;
                const std::string sParent = szParent;
                CXMLElement parent =
                    document.LoadFromUtf8Text(sParent.data(), static_cast<int32_t>(sParent.size())).GetFirstChild();
                CXMLElement element = bRecordElement ? AddRecordElement(parent, wszName) : parent.AddChild(wszName, NS);
                int32_t iNumber = 5;
                XMLSyncElementValue(element, u"kzt:Number", true, iNumber);
                std::string sText;
                document.SaveToUtf8Text(sText);
                return sText;
            };
            EXPECT_EQ(written(true), written(false)) << szParent << " " << Utf8(wszName);
        }
    }
    // An invalid parent gives an invalid element back, which the caller can test with IsValid.
    EXPECT_FALSE(AddRecordElement(CXMLElement(), u"kzt:Record").IsValid());
}
