#include "records/ElementFields.h"
#include "records/tests/RecordsTestTools.h"

#include "foundation/Format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace records_test;

namespace
{
struct SProbe
{
    int32_t A = -1;
    int32_t B = -1;
    int32_t C = -1;
};

SProbe ReadProbe(const std::string& sInner)
{
    CXMLDocument document;
    CElementFields f(ParseRecord(document, sInner), false);
    SProbe probe;
    f.Element(u"kzt:A", probe.A);
    f.Element(u"kzt:B", probe.B);
    f.Element(u"kzt:C", probe.C);
    return probe;
}
}

// Whatever the order of the children, each field takes the first child of its
// name, as GetChild finds it.
TEST(ElementFields, ReadFindsTheFirstChildOfEachNameInAnyOrder)
{
    struct SCase
    {
        const char* szChildren;
        int32_t iA, iB, iC;
    };
    const SCase cases[] = {
        {"<kzt:A>1</kzt:A><kzt:B>2</kzt:B><kzt:C>3</kzt:C>", 1, 2, 3},
        {"<kzt:C>3</kzt:C><kzt:B>2</kzt:B><kzt:A>1</kzt:A>", 1, 2, 3},
        {"<kzt:A>1</kzt:A><kzt:C>3</kzt:C>", 1, -1, 3},
        {"<kzt:B>2</kzt:B>", -1, 2, -1},
        {"<kzt:A>1</kzt:A><kzt:A>9</kzt:A><kzt:B>2</kzt:B><kzt:C>3</kzt:C>", 1, 2, 3},
        {"<kzt:B>5</kzt:B><kzt:A>1</kzt:A><kzt:B>2</kzt:B><kzt:C>3</kzt:C>", 1, 5, 3},
        {"<kzt:X/><kzt:A>1</kzt:A><kzt:X/><kzt:C>3</kzt:C><kzt:C>4</kzt:C><kzt:B>2</kzt:B>", 1, 2, 3},
        {"", -1, -1, -1},
    };
    for (const SCase& c : cases)
    {
        SProbe probe = ReadProbe(std::string("<kzt:P>") + c.szChildren + "</kzt:P>");
        EXPECT_EQ(probe.A, c.iA) << c.szChildren;
        EXPECT_EQ(probe.B, c.iB) << c.szChildren;
        EXPECT_EQ(probe.C, c.iC) << c.szChildren;
    }
}

// Attributes are read in any order of the fields, present or missing, asked
// for twice or tested first: each read gives the value of its own name.
TEST(ElementFields, AttributesReadInAnyOrder)
{
    const std::string sRecord = "<kzt:P kzt:A=\"1\" kzt:B=\"2\" kzt:D=\"4\" kzt:E=\"5\"/>";
    struct SCase
    {
        const char* szOrder; // the names read, in turn; '?' tests the next one first
        const char* szExpected;
    };
    const SCase cases[] = {
        {"ABCDE", "1 2 -1 4 5"}, {"EDCBA", "5 4 -1 2 1"}, {"AADDA", "1 1 4 4 1"},
        {"CAEBD", "-1 1 5 2 4"}, {"?A?C?E", "1 -1 5"},    {"B?BA?D", "2 2 1 4"},
    };
    for (const SCase& c : cases)
    {
        CXMLDocument document;
        CElementFields f(ParseRecord(document, sRecord), false);
        std::string sValues;
        bool bTest = false;
        for (const char* p = c.szOrder; *p; ++p)
        {
            if (*p == '?')
            {
                bTest = true;
                continue;
            }
            const char16_t wszName[] = {u'k', u'z', u't', u':', static_cast<char16_t>(*p), 0};
            const bool bPresent = f.HasAttribute(WideStringView(wszName, 5));
            if (bTest)
            {
                EXPECT_EQ(bPresent, *p != 'C') << c.szOrder;
            }
            bTest = false;
            int32_t iValue = -1;
            f.Attribute(WideStringView(wszName, 5), iValue);
            sValues += (sValues.empty() ? "" : " ") + std::to_string(iValue);
        }
        EXPECT_EQ(sValues, c.szExpected) << c.szOrder;
    }
}

TEST(ElementFields, FreshAndExistingWritesGiveOneChildEach)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:P", XML_PRODUCT_NAMESPACE);
    SProbe probe{1, 2, 3};
    {
        CElementFields f(root, true);
        f.Element(u"kzt:A", probe.A);
        f.Element(u"kzt:B", probe.B);
    }
    probe.A = 7;
    {
        CElementFields f(root, true);
        f.Element(u"kzt:A", probe.A);
        f.Element(u"kzt:B", probe.B);
        f.Element(u"kzt:C", probe.C);
        EXPECT_FALSE(f.EnumElement(u"kzt:D", MEDIA_STREAM_DESTINATION_NAMES, probe.C));
    }
    std::string sText;
    document.SaveToUtf8Text(sText);
    EXPECT_EQ(sText, "<kzt:P xmlns:kzt=\"urn:velvane:kzt\"><kzt:A>7</kzt:A><kzt:B>2</kzt:B><kzt:C>3</kzt:C></kzt:P>");
}

// Numbers written into a fresh element are laid out in the tree at once:
// the same texts as the element's typed setters write, either side of every
// power of ten and at the limits, and read back as written.
TEST(ElementFields, FreshNumberTextsAreTheSettersTexts)
{
    std::vector<int64_t> values = {0, 9, 10, 99, 100, -1, -2, -99, -100, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    for (int64_t llPower = 10; llPower <= INT64_MAX / 10; llPower *= 10)
        values.insert(values.end(), {llPower - 1, llPower, -llPower + 1, -llPower});
    for (int64_t llValue : values)
    {
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:P", XML_PRODUCT_NAMESPACE);
        int64_t llWritten = llValue;
        auto iWritten = static_cast<int32_t>(llValue);
        {
            CElementFields f(root, true);
            f.Element(u"kzt:L", llWritten);
            f.Element(u"kzt:I", iWritten);
        }
        std::string sLong;
        std::string sInt;
        EXPECT_TRUE(root.GetChild(u"kzt:L").GetTextUtf8(sLong));
        EXPECT_TRUE(root.GetChild(u"kzt:I").GetTextUtf8(sInt));
        EXPECT_EQ(sLong, FormatToString("%lld", static_cast<long long>(llValue)));
        EXPECT_EQ(sInt, FormatToString("%d", iWritten));
        int64_t llRead = 0;
        int32_t iRead = 0;
        {
            CElementFields f(root, false);
            f.Element(u"kzt:L", llRead);
            f.Element(u"kzt:I", iRead);
        }
        EXPECT_EQ(llRead, llValue);
        EXPECT_EQ(iRead, iWritten);
    }
}

TEST(ElementFields, InvalidElementDoesNothing)
{
    SProbe probe;
    CElementFields reader(CXMLElement(), false);
    reader.Element(u"kzt:A", probe.A);
    CElementFields writer(CXMLElement(), true);
    writer.Element(u"kzt:A", probe.A);
    EXPECT_FALSE(writer.EnumElement(u"kzt:D", MEDIA_STREAM_DESTINATION_NAMES, probe.B));
    std::vector<SProbe> list{probe};
    CElementFields::ListIn(CXMLElement(), false, u"kzt:E", list, [](CElementFields&, SProbe&) {});
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(probe.A, -1);
}

// An attribute written again takes the new value, as CXMLElement::SetAttribute
// does, whether the element was fresh or already had attributes (an element
// of attributes only stays without children after a first write).
TEST(ElementFields, AttributesWrittenAgainTakeTheNewValues)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:P", XML_PRODUCT_NAMESPACE);
    int32_t iA = 1;
    WideString wsB = u"x";
    {
        CElementFields f(root, true);
        f.Attribute(u"kzt:B", wsB);
        f.Attribute(u"kzt:A", iA);
    }
    iA = 2;
    wsB = WideString(u"y");
    int32_t iC = 3;
    {
        CElementFields f(root, true);
        f.Attribute(u"kzt:A", iA);
        f.Attribute(u"kzt:C", iC);
        f.Attribute(u"kzt:B", wsB);
        iC = 4;
        f.Attribute(u"kzt:C", iC);
    }
    std::string sText;
    document.SaveToUtf8Text(sText);
    EXPECT_EQ(sText, "<kzt:P kzt:A=\"2\" kzt:B=\"y\" kzt:C=\"4\" xmlns:kzt=\"urn:velvane:kzt\"/>");
}

// Numbers with a fraction read as the full reader reads them, whether they
// are in the writer's own form or not (signs, white space, trailing text,
// values out of range, words).
TEST(ElementFields, FractionsReadAsTheFullReaderReadsThem)
{
    const char* texts[] = {"47.3769",   "-20",        "0.2",     "1e+06",  "1.5E-7", "-0",      "007.50",
                           "1e400",     "-1e400",     "1e-400",  "4.9e-324", "2.2250738585072014e-308",
                           "0.1000000000000000055511151231257827", " 1.5",  "+2.5",   "1.5 ",    "1+2",
                           "1e",        "-",          ".",       ".5",     "5.",     "inf",     "nan",
                           "0x10",      "12345678901234567890123456789012345", "", "1,5"};
    for (const char* szText : texts)
    {
        CXMLDocument document;
        CElementFields f(ParseRecord(document, std::string("<kzt:P kzt:V=\"") + szText + "\"/>"), false);
        double dValue = -99;
        f.Attribute(u"kzt:V", dValue);
        // Out of range reads as no number: what would be written of it
        // ("inf") reads back as 0.
        const double dFull = WideStringToDouble(Wide(szText));
        const double dExpected = std::isfinite(dFull) ? dFull : 0.0;
        EXPECT_EQ(dValue, dExpected) << szText;
        EXPECT_EQ(std::signbit(dValue), std::signbit(dExpected)) << szText;
    }
}

// Whole numbers and texts read by the binder's short ways give what the full
// readers give: the ways' edges (four and five digits, seven and eight units,
// signs, white space, other digits, words), and a text read into a string
// that held a longer one.
TEST(ElementFields, IntegersAndTextsReadAsTheFullReadersReadThem)
{
    const char16_t* texts[] = {
        // Numbers at the short reader's edges, and what it leaves to the full one.
        u"0", u"7", u"42", u"9999", u"0012", u"10000", u"-1", u"-0", u"+5", u" 5", u"5 ", u"", u"2147483647",
        u"2147483648", u"-2147483649", u"12a", u"1.5", u"/", u":", u"\u0663", u"True",
        // Texts at a string's own room (seven units) and past it.
        u"seven77", u"eight888", u"a much longer text than a string holds in place"};
    for (const char16_t* wszText : texts)
    {
        std::string sText;
        Utf16ToUtf8String(wszText, sText);
        CXMLDocument document;
        CElementFields f(ParseRecord(document, "<kzt:P kzt:T=\"" + sText + "\" kzt:V=\"" + sText + "\"/>"), false);
        WideString wsValue = u"a text that was there before, longer than the new one";
        f.Attribute(u"kzt:T", wsValue);
        EXPECT_EQ(wsValue, WideString(wszText)) << sText;
        int32_t iValue = -99;
        f.Attribute(u"kzt:V", iValue);
        EXPECT_EQ(iValue, WideStringToInt(wszText)) << sText;
    }
}

namespace
{
// A record whose fields are written in ways a message written as text can
// or cannot take.
struct SStreamProbe : IXMLAble
{
    int32_t m_iCase = 0;

    void Sync(CElementFields& f)
    {
        int32_t iOne = 1;
        int32_t iTwo = 2;
        WideString wsText = u"a&b";
        switch (m_iCase)
        {
        case 0: {
            // A binder used after a sibling of its element was started.
            CElementFields first(f, u"kzt:A");
            CElementFields second(f, u"kzt:B");
            second.Element(u"kzt:C", iTwo);
            first.Attribute(u"kzt:Late", iOne);
            break;
        }
        case 1:
            // An attribute after a child.
            f.Element(u"kzt:A", iOne);
            f.Attribute(u"kzt:Late", iTwo);
            break;
        case 2:
            // A tree element asked for.
            CElementFields(f.Child(u"kzt:A"), true).Attribute(u"kzt:V", iOne);
            break;
        case 3: {
            // Attributes out of name order and one set twice, nested binders
            // used in turn, an empty list and an optional child left out.
            f.Attribute(u"kzt:Z", iOne);
            f.Attribute(u"kzt:A", wsText);
            f.Attribute(u"kzt:Z", iTwo);
            CElementFields outer(f, u"kzt:Outer");
            CElementFields inner(outer, u"kzt:Inner");
            inner.Element(u"kzt:Deep", wsText);
            outer.Element(u"kzt:After", iOne);
            std::vector<int32_t> empty;
            f.List(u"kzt:List", u"kzt:Entry", empty, [](CElementFields& e, int32_t& i) { e.Attribute(u"kzt:I", i); });
            CElementFields absent(f, u"kzt:Absent", false);
            absent.Attribute(u"kzt:Never", iOne);
            f.Element(u"kzt:Last", wsText);
            break;
        }
        }
    }
    void Write(CXMLElement parent) override
    {
        CElementFields f(AddRecordElement(parent, u"kzt:Probe"), true);
        Sync(f);
    }
    bool WriteText(CXMLTextWriter& writer) override
    {
        CElementFields f(writer, writer.StartElement(u"kzt:Probe"));
        Sync(f);
        return !writer.HasFailed();
    }
    bool Read(CXMLElement) override { return false; }
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return 0; }
};
}

// What only a tree can take makes the message go through one, with the same
// bytes; the rest is written straight as text.
TEST(ElementFields, MessagesWrittenAsTextHaveTheTreesBytes)
{
    for (int32_t iCase = 0; iCase <= 3; ++iCase)
    {
        SStreamProbe probe;
        probe.m_iCase = iCase;
        CXMLDocument document;
        probe.Write(document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
        std::string sTree;
        ASSERT_TRUE(document.SaveToUtf8Text(sTree));
        std::string sText;
        EXPECT_EQ(WriteXMLMessageText(probe, sText), iCase == 3) << iCase;
        EXPECT_EQ(sText, sTree) << iCase;
    }
}
