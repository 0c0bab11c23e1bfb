/*
 * Checks how CXMLElement turns numbers, booleans and strings into text and back, and how a
 * CXMLDocument goes to and from UTF-8 bytes. The tests set values through element handles and
 * compare what is read back, or the saved document, with literals or with the program's own
 * formatter. STestRecord takes a set of fields through one Sync routine in both directions. One
 * test gathers documents of several kinds and gives them to xmllint as an outside judge.
 */
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/tests/XMLTestTools.h"
#include "documents/tests/XMLLint.h"
#include "foundation/Format.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
// Setters take it beside the prefixed name, while the getters here look up by the prefixed name
// alone.
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// Spelled out as bytes and not derived from NS, so a change of the constant makes the comparisons
// fail.
const std::string NS_UTF8 = "urn:velvane:kzt";

// A record in the convention of every serialisable record class: one sync
// routine serves both directions.
struct STestRecord : public IXMLAble
{
    int32_t m_iCount = 0;
    int64_t m_llTotal = 0;
    bool m_bEnabled = false;
    double m_dRatio = 0;
    WideString m_wsName;
    int32_t m_iMode = 0;
    int32_t m_iDeviceID = 0;
    std::vector<int32_t> m_Channels;

    // Pairs a value with its text. The value 0 has a null name, so only 1 to 3 have a text of
    // their own.
    static constexpr SXMLEnumName MODES[4] = {{0, nullptr}, {1, u"Live"}, {2, u"Recorded"}, {3, u"Both"}};

    // The order of the calls is the order of the children in a new element. When reading,
    // GetOrAddChild adds nothing, and a getter on the invalid handle of a missing child leaves its
    // field alone, so a partial document changes only what it holds.
    bool Sync(CXMLElement element, bool bWrite)
    {
        if (bWrite)
            element.SetAttributeInt(u"kzt:DeviceID", NS, m_iDeviceID);
        else
            element.GetAttributeInt(u"kzt:DeviceID", m_iDeviceID);
        XMLSyncEnumElement(element, u"kzt:Mode", NS, MODES, bWrite, m_iMode);
        CXMLElement child = element.GetOrAddChild(u"kzt:Count", NS, bWrite);
        // Both arms of the conditional need the type void: the setter returns nothing, so the
        // getter's result is cast away. A missing child is not reported here.
        bWrite ? child.SetTextInt(m_iCount) : (void)child.GetTextInt(m_iCount);
        child = element.GetOrAddChild(u"kzt:Total", NS, bWrite);
        bWrite ? child.SetTextInt64(m_llTotal) : (void)child.GetTextInt64(m_llTotal);
        child = element.GetOrAddChild(u"kzt:Enabled", NS, bWrite);
        bWrite ? child.SetTextBool(m_bEnabled) : (void)child.GetTextBool(m_bEnabled);
        child = element.GetOrAddChild(u"kzt:Ratio", NS, bWrite);
        bWrite ? child.SetTextDouble(m_dRatio) : (void)child.GetTextDouble(m_dRatio);
        child = element.GetOrAddChild(u"kzt:Name", NS, bWrite);
        bWrite ? child.SetText(m_wsName) : (void)child.GetText(m_wsName);
        CXMLElement list = element.GetOrAddChild(u"kzt:Channels", NS, bWrite);
        if (bWrite)
        {
            // Clears the old entries so that a second write replaces the list; without it {0, 2,
            // 5} would stand there twice.
            list.RemoveChildren(u"kzt:Channel");
            for (int32_t iChannel : m_Channels)
                list.AddChild(u"kzt:Channel", NS).SetAttributeInt(u"kzt:Index", NS, iChannel);
        }
        else if (list.IsValid())
        {
            // Cleared only when the list element exists: a document without kzt:Channels keeps the
            // old channels, and one with an empty list removes them.
            m_Channels.clear();
            WideString wsName;
            for (CXMLElement entry = list.GetFirstChild(); entry.IsValid(); entry = entry.GetNextSibling())
            {
                int32_t iIndex = 0;
                // Children of another name, and channels without a readable kzt:Index, are passed
                // over without an error.
                if (entry.GetName(wsName) && wsName == u"kzt:Channel" && entry.GetAttributeInt(u"kzt:Index", iIndex))
                    m_Channels.push_back(iIndex);
            }
        }
        // True whatever was found, so the result of Read says nothing about missing fields.
        return true;
    }

    // Takes the parent and adds a new record element at each call. To update an existing one, call
    // Sync on it.
    void Write(CXMLElement parent) override { Sync(parent.AddChild(u"kzt:TestRecord", NS), true); }
    // Takes the record's own element, not the parent as Write does.
    bool Read(CXMLElement element) override { return Sync(element, false); }
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return 99; }
};
}

TEST(XMLValues, TypedTextsUseTheFixedFormats)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"r", nullptr);
    struct SCase
    {
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*m_pSet)(CXMLElement&);
        const char16_t* m_wszText;
    };
    // Doubles keep six significant digits and lose trailing zeros: 52.520008 becomes 52.52, so
    // such a value does not come back equal.
    const SCase cases[] = {
        {[](CXMLElement& e) { e.SetTextInt(-5); }, u"-5"},
        {[](CXMLElement& e) { e.SetTextInt(INT32_MIN); }, u"-2147483648"},
        {[](CXMLElement& e) { e.SetTextInt64(-1234567890123LL); }, u"-1234567890123"},
        {[](CXMLElement& e) { e.SetTextBool(true); }, u"True"},
        {[](CXMLElement& e) { e.SetTextBool(false); }, u"False"},
        {[](CXMLElement& e) { e.SetTextDouble(0.1); }, u"0.1"},
        {[](CXMLElement& e) { e.SetTextDouble(1e20); }, u"1e+20"},
        {[](CXMLElement& e) { e.SetTextDouble(52.520008); }, u"52.52"},
        {[](CXMLElement& e) { e.SetTextUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80"); }, u"caf\u00E9 \U0001F600"},
    };
    for (const SCase& testCase : cases)
    {
        testCase.m_pSet(root);
        WideString wsText;
        EXPECT_TRUE(root.GetText(wsText));
        EXPECT_EQ(wsText, testCase.m_wszText);
    }
    std::string sText;
    // The root still holds the text of the last case, now read as bytes, so that case must stay
    // last.
    EXPECT_TRUE(root.GetTextUtf8(sText));
    EXPECT_EQ(sText, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// Whole numbers are "%d" / "%lld" texts however they are laid out (the
// small ones and -1 come from constant texts): every value around those
// ranges, as element text and attribute, each still right after the
// others were set on the same element.
TEST(XMLValues, WholeNumberTextsAroundTheConstantOnes)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"r", nullptr);
    std::vector<int64_t> values;
    for (int64_t ll = -120; ll <= 120; ++ll)
        values.push_back(ll);
    // Either side of every power of ten, where a number gains a digit.
    for (int64_t llPower = 10; llPower <= INT64_MAX / 10; llPower *= 10)
        values.insert(values.end(), {llPower - 1, llPower, -llPower + 1, -llPower, llPower * 10 - 1});
    // The order counts: the literal at the end of the test expects INT32_MIN as the last value
    // that fits 32 bits and INT64_MIN as the last of all.
    values.insert(values.end(), {999, 1000, -1000, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN});
    for (int64_t llValue : values)
    {
        const std::string sExpected = FormatToString("%lld", static_cast<long long>(llValue));
        root.SetTextInt64(llValue);
        std::string sText;
        EXPECT_TRUE(root.GetTextUtf8(sText));
        EXPECT_EQ(sText, sExpected);
        root.SetAttributeInt64(u"n", nullptr, llValue);
        EXPECT_TRUE(root.GetAttributeUtf8(u"n", sText));
        EXPECT_EQ(sText, sExpected);
        // The cast would cut larger values, so they skip this setter, and the attribute i keeps
        // the last value that fitted.
        if (llValue >= INT32_MIN && llValue <= INT32_MAX)
        {
            root.SetAttributeInt(u"i", nullptr, static_cast<int32_t>(llValue));
            int32_t iRead = 0;
            EXPECT_TRUE(root.GetAttributeInt(u"i", iRead));
            EXPECT_EQ(iRead, llValue);
        }
    }
    root.SetAttributeBool(u"b", nullptr, false);
    root.SetTextBool(true);
    WideString wsText;
    ASSERT_TRUE(document.SaveToText(wsText));
    // What stayed from the loop is n and i; the text and b were set after it. The attributes are
    // in name order, not in the order they were first set.
    EXPECT_EQ(wsText, u"<r b=\"False\" i=\"-2147483648\" n=\"-9223372036854775808\">True</r>");
}

// Doubles are written as the formatter's "%g" writes them (the C library's
// general form), for every kind of value: checked against the formatter over
// edge cases and random bit patterns.
TEST(XMLValues, DoubleTextsAreTheFormattersGeneralForm)
{
    // Several values sit where the form changes: 999999.4 gives 999999 but 999999.5 rounds up to
    // 1e+06, and 1e-4 is still written as 0.0001 while 1e-5 becomes 1e-05.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.1,
                                  0.2,
                                  47.3769,
                                  8.5417,
                                  1e-4,
                                  1e-5,
                                  0.0001234565,
                                  999999.5,
                                  999999.4,
                                  123456.0,
                                  1234567.0,
                                  1e20,
                                  -1e-300,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 random(17);
    // Any 64 bits make a double, so this can reach infinities, NaNs and subnormal numbers as well
    // as very large and very small ones.
    for (int32_t i = 0; i < 2000; ++i)
        values.push_back(std::bit_cast<double>(static_cast<uint64_t>(random())));
    for (int32_t i = 0; i < 2000; ++i)
        values.push_back(static_cast<double>(static_cast<int64_t>(random() % 20000000) - 10000000) / 1000.0);

    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"r", nullptr);
    for (double dValue : values)
    {
        // Ample room: a long %g text such as -1.79769e+308 takes 13 units.
        char16_t wszExpected[64];
        FormatWideText(wszExpected, 64, u"%g", dValue);
        root.SetTextDouble(dValue);
        root.SetAttributeDouble(u"d", nullptr, dValue);
        WideString wsText, wsAttribute;
        root.GetText(wsText);
        root.GetAttribute(u"d", wsAttribute);
        // The message gives the bits, since the decimal text cannot tell apart values that differ
        // only beyond six digits.
        EXPECT_EQ(wsText, WideString(wszExpected)) << std::bit_cast<uint64_t>(dValue);
        EXPECT_EQ(wsAttribute, WideString(wszExpected)) << std::bit_cast<uint64_t>(dValue);
    }
}

TEST(XMLValues, TypedReadersAreLenient)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"r", nullptr);
    struct SCase
    {
        const char16_t* m_wszText;
        int32_t m_iInt;
        int64_t m_llInt64;
        double m_dDouble;
        bool m_bBool;
    };
    // Reading skips leading white space and stops at the first unit that does not fit: 2.5e3x is 2
    // as an integer and 2500 as a double. Values out of range stop at the type's limit, so
    // 99999999999 reads as INT32_MAX in 32 bits and as itself in 64. True, yes, t and Y are true,
    // while 1 and on are false.
    const SCase cases[] = {
        {u"12abc", 12, 12, 12, false},
        {u"abc", 0, 0, 0, false},
        {u" -42x", -42, -42, -42, false},
        {u"", 0, 0, 0, false},
        {u"99999999999", INT32_MAX, 99999999999LL, 99999999999.0, false},
        {u"-99999999999999999999", INT32_MIN, INT64_MIN, -1e20, false},
        {u"2.5e3x", 2, 2, 2500, false},
        {u"True", 0, 0, 0, true},
        {u"yes", 0, 0, 0, true},
        {u"t", 0, 0, 0, true},
        {u"Y", 0, 0, 0, true},
        {u"1", 1, 1, 1, false},
        {u"on", 0, 0, 0, false},
    };
    for (const SCase& testCase : cases)
    {
        root.SetText(testCase.m_wszText);
        root.SetAttribute(u"v", nullptr, testCase.m_wszText);
        // No row expects -7, and the boolean starts as the opposite of the expected one, so a
        // getter that returns true without storing anything is noticed.
        int32_t iValue = -7;
        int64_t llValue = -7;
        double dValue = -7;
        bool bValue = !testCase.m_bBool;
        // True means that there was a text to read, not that it was a number: abc and the empty
        // text succeed with 0.
        EXPECT_TRUE(root.GetTextInt(iValue));
        EXPECT_TRUE(root.GetTextInt64(llValue));
        EXPECT_TRUE(root.GetTextDouble(dValue));
        EXPECT_TRUE(root.GetTextBool(bValue));
        EXPECT_EQ(iValue, testCase.m_iInt);
        EXPECT_EQ(llValue, testCase.m_llInt64);
        EXPECT_DOUBLE_EQ(dValue, testCase.m_dDouble);
        EXPECT_EQ(bValue, testCase.m_bBool);
        iValue = -7;
        llValue = -7;
        dValue = -7;
        bValue = !testCase.m_bBool;
        EXPECT_TRUE(root.GetAttributeInt(u"v", iValue));
        EXPECT_TRUE(root.GetAttributeInt64(u"v", llValue));
        EXPECT_TRUE(root.GetAttributeDouble(u"v", dValue));
        EXPECT_TRUE(root.GetAttributeBool(u"v", bValue));
        EXPECT_EQ(iValue, testCase.m_iInt);
        EXPECT_EQ(llValue, testCase.m_llInt64);
        EXPECT_DOUBLE_EQ(dValue, testCase.m_dDouble);
        EXPECT_EQ(bValue, testCase.m_bBool);
    }

    // Missing attributes and invalid handles leave the outputs alone.
    int32_t iValue = 5;
    int64_t llValue = 5;
    double dValue = 5;
    bool bValue = true;
    std::string sValue = "keep";
    EXPECT_FALSE(root.GetAttributeInt(u"missing", iValue));
    EXPECT_FALSE(root.GetAttributeInt64(u"missing", llValue));
    EXPECT_FALSE(root.GetAttributeDouble(u"missing", dValue));
    EXPECT_FALSE(root.GetAttributeBool(u"missing", bValue));
    EXPECT_FALSE(root.GetAttributeUtf8(u"missing", sValue));
    // Refers to no element. Its getters return false, and the setters at the end of the test must
    // do nothing.
    CXMLElement invalid;
    EXPECT_FALSE(invalid.GetTextInt(iValue));
    EXPECT_FALSE(invalid.GetTextInt64(llValue));
    EXPECT_FALSE(invalid.GetTextDouble(dValue));
    EXPECT_FALSE(invalid.GetTextBool(bValue));
    EXPECT_FALSE(invalid.GetTextUtf8(sValue));
    EXPECT_EQ(iValue, 5);
    EXPECT_EQ(llValue, 5);
    EXPECT_EQ(dValue, 5);
    EXPECT_TRUE(bValue);
    EXPECT_EQ(sValue, "keep");
    invalid.SetTextInt(1);
    invalid.SetTextUtf8("x");
    invalid.SetAttributeInt(u"a", NS, 1);
    invalid.SetAttributeText(u"a", NS, "x");
}

TEST(XMLValues, TypedAttributes)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"r", nullptr);
    root.SetAttributeInt(u"i", NS, -5);
    // 2 to the power 40 is 1099511627776, which does not fit 32 bits.
    root.SetAttributeInt64(u"l", NS, 1LL << 40);
    root.SetAttributeBool(u"b", NS, false);
    root.SetAttributeDouble(u"d", NS, 0.25);
    root.SetAttributeText(u"t", NS, "\xC3\xA9");
    // A null text gives an attribute with an empty value, n="", and not a missing attribute.
    root.SetAttributeText(u"n", NS, nullptr);
    // The length of 3 is needed: built from the literal alone the string would end at the zero
    // byte. That byte is saved as &null;.
    root.SetAttributeString(u"s", NS, std::string("a\0b", 3));
    EXPECT_EQ(Utf8(document), "<r b=\"False\" d=\"0.25\" i=\"-5\" l=\"1099511627776\" n=\"\" s=\"a&null;b\" t=\"\xC3\xA9\"/>");
    std::string sValue;
    EXPECT_TRUE(root.GetAttributeUtf8(u"t", sValue));
    EXPECT_EQ(sValue, "\xC3\xA9");
}

TEST(XMLValues, Utf8TextForm)
{
    CXMLDocument document;
    // Filled beforehand to show that a save without a root also empties the string, besides
    // returning false.
    std::string sEmpty = "untouched";
    EXPECT_FALSE(document.SaveToUtf8Text(sEmpty));
    EXPECT_TRUE(sEmpty.empty());

    const std::string sInput = "<kzt:Message xmlns:kzt=\"" + NS_UTF8 +
                               "\"><kzt:Text kzt:Note=\"Zo\xC3\xAB\">\xE2\x82\xAC \xF0\x9F\x98\x80</kzt:Text></kzt:Message>";
    CXMLElement root = document.LoadFromUtf8Text(sInput.data(), static_cast<int32_t>(sInput.size()));
    ASSERT_TRUE(root.IsValid());
    WideString wsText;
    root.GetChild(u"kzt:Text").GetText(wsText);
    EXPECT_EQ(wsText, u"\u20AC \U0001F600");
    EXPECT_EQ(Utf8(document), sInput);

    // A byte-order mark is text before the root.
    const std::string sMarked = "\xEF\xBB\xBF<a/>";
    CXMLDocument marked;
    EXPECT_FALSE(marked.LoadFromUtf8Text(sMarked.data(), static_cast<int32_t>(sMarked.size())).IsValid());
    // Only the given length is read.
    EXPECT_TRUE(marked.LoadFromUtf8Text("<a/><b/>", 4).IsValid());
}

TEST(XMLValues, LoneSurrogatesReadFromBytesBecomeReplacementCharacters)
{
    // ED A0 80 is a high surrogate on its own; UTF-8 output could not carry it.
    const std::string sInput = "<a v=\"\xED\xA0\x80\">x\xED\xB0\x80y\xED\xA0\x80\xED\xB0\x80</a>";
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(sInput.data(), static_cast<int32_t>(sInput.size()));
    ASSERT_TRUE(root.IsValid());
    WideString wsValue;
    root.GetAttribute(u"v", wsValue);
    // The three bytes decode to one lone unit, D800, so one replacement character stands for them
    // and not one for each byte.
    EXPECT_EQ(wsValue, u"\uFFFD");
    root.GetText(wsValue);
    // ED B0 80 is the low half DC00, which is replaced when it stands alone. ED A0 80 directly
    // followed by it is a full pair and reads as U+10000.
    EXPECT_EQ(wsValue, u"x\uFFFDy\U00010000");

    // Far into a text, and a pair split over a boundary of eight units: the
    // text holds "<a>" then the padding, so the pair starts at unit 3 + pad.
    for (size_t uiPad = 0; uiPad < 24; ++uiPad)
    {
        // Pads 0 to 23 move the pair through every offset within eight units. With a pad of 4 the
        // high half is at unit 7 and the low half at unit 8, on either side of a boundary.
        const std::string sPad(uiPad, 'p');
        const std::string sLong = "<a>" + sPad + "\xED\xA0\x80\xED\xB0\x80" + sPad + "\xED\xB0\x80</a>";
        CXMLDocument padded;
        CXMLElement element = padded.LoadFromUtf8Text(sLong.data(), static_cast<int32_t>(sLong.size()));
        ASSERT_TRUE(element.IsValid()) << uiPad;
        element.GetText(wsValue);
        const WideString wsPad(uiPad, u'p');
        EXPECT_EQ(wsValue, wsPad + u"\U00010000" + wsPad + u"\uFFFD") << uiPad;
    }
}

TEST(XMLValues, ParameterElements)
{
    SXMLLogMessage message;
    // The root has to be set before the calls below, which add their elements beneath it.
    message.m_Root = message.m_Document.CreateRoot(u"kzt:Message", NS);
    AppendParameterElementInt(message, u"Size", 1);
    // The same name a second time adds another element; the first one with the value 1 stays.
    AppendParameterElementInt(message, u"Size", -5);
    AppendParameterElementInt(message, u"Count", 3);
    AppendParameterElementBool(message, u"Flag", false);
    AppendParameterElementInt64(message, u"Sent", -123456789012LL);
    AppendParameterElementText(message, u"Letter", "\xC3\xA9");
    AppendParameterElementString(message, u"Name", "Zo\xC3\xAB");
    EXPECT_EQ(Utf8(message.m_Document),
              "<kzt:Message xmlns:kzt=\"" + NS_UTF8 +
                  "\"><kzt:Parameter kzt:Name=\"Size\" kzt:Value=\"1\"/>"
                  "<kzt:Parameter kzt:Name=\"Size\" kzt:Value=\"-5\"/>"
                  "<kzt:Parameter kzt:Name=\"Count\" kzt:Value=\"3\"/>"
                  "<kzt:Parameter kzt:Name=\"Flag\" kzt:Value=\"False\"/>"
                  "<kzt:Parameter kzt:Name=\"Sent\" kzt:Value=\"-123456789012\"/>"
                  "<kzt:Parameter kzt:Name=\"Letter\" kzt:Value=\"\xC3\xA9\"/>"
                  "<kzt:Parameter kzt:Name=\"Name\" kzt:Value=\"Zo\xC3\xAB\"/></kzt:Message>");
    WideString wsValue;
    CXMLElement letter = message.m_Root.GetFirstChild();
    // Five steps from the first child lead to the sixth, Letter. An added parameter before it
    // changes this count.
    for (int i = 0; i < 5; ++i)
        letter = letter.GetNextSibling();
    EXPECT_TRUE(letter.GetAttribute(u"kzt:Value", wsValue));
    EXPECT_EQ(wsValue, u"\u00E9");
}

TEST(XMLValues, RecordConventionInBothDirections)
{
    STestRecord record;
    record.m_iCount = -3;
    record.m_llTotal = 1LL << 50;
    record.m_bEnabled = true;
    // Chosen so that it comes back exactly: 0.375 has few digits and an exact binary form, which
    // the EXPECT_EQ on the copy relies on.
    record.m_dRatio = 0.375;
    // The leading space is the delicate part: it is written as &#32; and has to be there again
    // after loading.
    record.m_wsName = u" Gate <north> \U0001F6AA";
    record.m_iMode = 2;
    record.m_iDeviceID = 12;
    record.m_Channels = {0, 2, 5};
    CXMLDocument message;
    CXMLElement root = message.CreateRoot(u"kzt:Message", NS);
    record.Write(root);
    // Writing the same element twice leaves one copy of every field and list.
    record.Sync(root.GetChild(u"kzt:TestRecord"), true);
    const std::string sText = Utf8(message);
    EXPECT_EQ(sText, "<kzt:Message xmlns:kzt=\"" + NS_UTF8 +
                         "\"><kzt:TestRecord kzt:DeviceID=\"12\"><kzt:Mode>Recorded</kzt:Mode><kzt:Count>-3</kzt:Count>"
                         "<kzt:Total>1125899906842624</kzt:Total><kzt:Enabled>True</kzt:Enabled>"
                         "<kzt:Ratio>0.375</kzt:Ratio><kzt:Name>&#32;Gate &lt;north&gt; \xF0\x9F\x9A\xAA</kzt:Name>"
                         "<kzt:Channels><kzt:Channel kzt:Index=\"0\"/><kzt:Channel kzt:Index=\"2\"/>"
                         "<kzt:Channel kzt:Index=\"5\"/></kzt:Channels></kzt:TestRecord></kzt:Message>");

    CXMLDocument received;
    CXMLElement receivedRoot = received.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    STestRecord copy;
    EXPECT_TRUE(copy.Read(receivedRoot.GetChild(u"kzt:TestRecord")));
    EXPECT_EQ(copy.m_iCount, record.m_iCount);
    EXPECT_EQ(copy.m_llTotal, record.m_llTotal);
    EXPECT_EQ(copy.m_bEnabled, record.m_bEnabled);
    EXPECT_EQ(copy.m_dRatio, record.m_dRatio);
    EXPECT_EQ(copy.m_wsName, record.m_wsName);
    EXPECT_EQ(copy.m_iMode, record.m_iMode);
    EXPECT_EQ(copy.m_iDeviceID, record.m_iDeviceID);
    EXPECT_EQ(copy.m_Channels, record.m_Channels);

    // Overlay reading: missing children leave their fields unchanged.
    const std::string sPartial = "<kzt:TestRecord><kzt:Count>9</kzt:Count><kzt:Mode>recorded</kzt:Mode></kzt:TestRecord>";
    CXMLDocument partial;
    // The record still holds the values of the first read, so a field that is left alone can be
    // told from one reset to its default. The text declares no kzt namespace and is accepted all
    // the same.
    EXPECT_TRUE(copy.Read(partial.LoadFromUtf8Text(sPartial.data(), static_cast<int32_t>(sPartial.size()))));
    EXPECT_EQ(copy.m_iCount, 9);
    EXPECT_EQ(copy.m_iMode, 2);
    EXPECT_EQ(copy.m_llTotal, record.m_llTotal);
    EXPECT_EQ(copy.m_wsName, record.m_wsName);
    EXPECT_EQ(copy.m_iDeviceID, 12);
    EXPECT_EQ(copy.m_Channels, record.m_Channels);
}

TEST(XMLValues, XmlLintAcceptsWhatTheWriterProduces)
{
    std::vector<std::string> documents;
    {
        // The message example, with and without the declaration.
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
        root.AddChild(u"kzt:Text", NS).SetText(u"a<b");
        documents.push_back(Utf8(document));
        document.SetWriteDeclaration(true);
        documents.push_back(Utf8(document));
    }
    {
        // Every escaped character, line breaks and tabs in attributes and
        // texts, leading white space, characters beyond U+FFFF, namespaces.
        CXMLDocument document;
        document.SetWriteDeclaration(true);
        CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
        // Used as an attribute and as a text, since the two have different rules. It includes ]]>,
        // which XML does not allow to stand unescaped in element text.
        WideString wsAwkward = u"\t \r\n lead \"q\" 'a' <t> & \r\n\t\u00E9\u20AC\U0001F600 ]]> trail \r\n ";
        root.SetAttribute(u"kzt:Text", NS, wsAwkward);
        root.AddChild(u"kzt:Text", NS).SetText(wsAwkward);
        root.AddChild(u"kzt:Blank", NS).SetText(u" \t\r\n ");
        // Brings in two more namespaces, one with the prefix o and one for a name without a
        // prefix. Both need their declarations in the output, as xmllint reports a prefix that is
        // not declared.
        root.AddChild(u"o:Other", u"urn:other").AddChild(u"Plain", u"urn:default").SetText(u"x");
        root.AddChild(u"kzt:Empty", NS);
        root.SetText(u"tail text");
        documents.push_back(Utf8(document));
    }
    {
        // A log in the form the recorder saves: copied records under one root.
        CXMLDocument log;
        log.SetWriteDeclaration(true);
        CXMLElement logRoot = log.CreateRoot(u"kzt:LogMessages", NS);
        for (int i = 0; i < 3; ++i)
        {
            SXMLLogMessage message;
            message.m_Root = message.m_Document.CreateRoot(u"kzt:Message", NS);
            message.m_Root.SetAttribute(u"kzt:Text", NS, u"Device Rejection (external rules)");
            AppendParameterElementInt(message, u"Device ID", i);
            AppendParameterElementString(message, u"Sender address", "192.0.2.7:50211");
            // The message ends with each pass while the log is saved after the loop, so the log
            // needs a copy of its own.
            logRoot.AddChildCopy(message.m_Root);
        }
        documents.push_back(Utf8(log));
    }
    {
        STestRecord record;
        record.m_wsName = u"\r\nname\t";
        record.m_iMode = 3;
        record.m_Channels = {1};
        CXMLDocument message;
        record.Write(message.CreateRoot(u"kzt:Message", NS));
        documents.push_back(Utf8(message));
    }
    // The test documents, parsed and written back.
    for (const char* szName : {"ServerSettings.xml", "DeviceCommand.xml", "ServiceLog.xml", "SoapEnvelope.xml"})
    {
        std::string sText =
            doctest_tools::ReadFileBytes(std::string(VELVANE_SOURCE_DIR) + "/documents/tests/data/" + szName);
        CXMLDocument document;
        // A data file that does not parse ends the test here under its name, before xmllint is
        // run.
        ASSERT_TRUE(document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid()) << szName;
        documents.push_back(Utf8(document));
    }

    SXmlLintResult result = RunXmlLint(documents);
    // Without the tool the test fails instead of passing unchecked, and it stops before m_Accepted
    // is used.
    ASSERT_TRUE(result.m_bRan) << "xmllint is missing: scripts/install-deps.sh installs libxml2-utils";
    // A document may be accepted and still draw a message, so any output from the tool counts as a
    // failure.
    EXPECT_EQ(result.m_sErrors, "");
    for (size_t i = 0; i < documents.size(); ++i)
        EXPECT_TRUE(result.m_Accepted[i]) << documents[i];
}

TEST(XMLValues, Utf8FormIsTheWideFormEncoded)
{
    // Names, values and texts with every kind of character, pieces far longer
    // than any internal buffer, pairs at every offset, lone surrogates.
    CXMLDocument document;
    document.SetWriteDeclaration(true);
    CXMLElement root = document.CreateRoot(u"kzt:R\u00E9sum\u00E9", NS);
    WideString wsMixed;
    for (int i = 0; i < 30000; ++i)
    {
        static const char16_t* const PIECES[] = {u"a", u"<", u"\u00E9", u"\u20AC", u"\U0001F600", u"&", u"\r\n\t",
                                                 u"\xD800", u"\xDC00", u"\"'", u"\0"};
        // Since 7 and 11 have no common factor, i * 7 runs through all the pieces, 0, 7, 3, 10 and
        // so on, and i / 13 shifts the pattern by one every thirteen pieces. D800 is not directly
        // followed by DC00 in it, so these halves stay alone.
        const char16_t* wszPiece = PIECES[(i * 7 + i / 13) % 11];
        // The last piece is a single zero unit, whose measured length would be 0, so it is
        // appended with a length of 1.
        wsMixed.append(wszPiece, *wszPiece ? std::char_traits<char16_t>::length(wszPiece) : 1);
    }
    // Short lengths, the three around 8192 units, and a much longer one.
    for (size_t uiLength : {1u, 5u, 8191u, 8192u, 8193u, 20000u})
    {
        CXMLElement child = root.AddChild(u"kzt:\U0001F600Item", NS);
        child.SetText(wsMixed.substr(0, uiLength));
        // Starts at another unit than the text does, 8192 % 7 being 2, so the same pieces lie at
        // other offsets. The cuts count units and may split a pair, which adds more lone halves.
        child.SetAttribute(u"v\u00E9", NS, wsMixed.substr(uiLength % 7, uiLength));
    }
    root.SetText(wsMixed);
    WideString wsText;
    ASSERT_TRUE(document.SaveToText(wsText));
    std::string sExpected;
    // The reference is the wide save encoded in one piece.
    Utf16ToUtf8String(wsText, sExpected);
    std::string sText = Utf8(document);
    EXPECT_EQ(sText.size(), sExpected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both long texts; the sizes
    // above give the first hint.
    EXPECT_TRUE(sText == sExpected);
}
