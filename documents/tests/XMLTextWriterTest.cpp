// The stream writer against the tree: the same calls, through a tree and
// SaveToUtf8Text or through CXMLTextWriter, must give the same bytes.

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/XMLTextWriter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
// Replays scripted element, attribute and text calls against two XML writers and compares the
// bytes they give. A document is a vector of SStep values made by small factory functions;
// ThroughTree replays it on a CXMLDocument and saves that, while ThroughWriter replays it on a
// CXMLTextWriter that writes into the caller's string. Hand-made, generated and seeded random
// scripts feed both paths, and further tests pin literal bytes, refused call orders and the
// tracking of open elements. Order matters within an element: attributes first, then children,
// then one text, since the stream writer fails on a call that comes too late.
enum class EStep
{
    // Becomes the root when nothing is open, otherwise a child of the innermost open element.
    START,
    // A root that declares the product's namespace.
    MESSAGE,
    ATTRIBUTE,
    // Takes its value from m_sValue as bytes, where ATTRIBUTE takes wide units from m_wsValue.
    ATTRIBUTE_UTF8,
    TEXT,
    TEXT_UTF8,
    // Closes the innermost open element. A script may leave out its last ends, since the stream's
    // Finish ends what is open and the tree needs no closing.
    END,
    // A child holding only a text or a number, in one call of the writer.
    TEXT_ELEMENT,
    INTEGER_ELEMENT,
    BOOLEAN_ELEMENT,
    // An attribute holding a number or a boolean, written without escapes.
    INTEGER_ATTRIBUTE,
    BOOLEAN_ATTRIBUTE
};

// One call with its operands; a field that the kind does not use stays empty or zero. The strings
// are copies, so a step outlives the views its factory was given.
struct SStep
{
    EStep m_eKind;
    WideString m_wsName;
    WideString m_wsValue;
    // Kept as raw bytes: some cases put broken sequences here, to see that both paths treat them
    // alike.
    std::string m_sValue;
    // The number of an integer step, or 1 or 0 for a boolean one. The default lets the other
    // factories leave this last member out of their braces.
    int64_t m_llValue = 0;
};

using CSteps = std::vector<SStep>;

// The factories fill SStep by position, so a member added or moved before m_llValue would shift
// the values in every one of them.
SStep Start(WideStringView wsvName) { return {EStep::START, WideString(wsvName), {}, {}}; }
// Carries only the name. The declaration is added on replay: the tree gets it from the namespace
// given to CreateRoot, the stream from an attribute written right after the start.
SStep Message(WideStringView wsvName) { return {EStep::MESSAGE, WideString(wsvName), {}, {}}; }
SStep Attribute(WideStringView wsvName, WideStringView wsvValue)
{
    return {EStep::ATTRIBUTE, WideString(wsvName), WideString(wsvValue), {}};
}
SStep AttributeUtf8(WideStringView wsvName, std::string_view sValue)
{
    return {EStep::ATTRIBUTE_UTF8, WideString(wsvName), {}, std::string(sValue)};
}
SStep Text(WideStringView wsvText) { return {EStep::TEXT, {}, WideString(wsvText), {}}; }
SStep TextUtf8(std::string_view sText) { return {EStep::TEXT_UTF8, {}, {}, std::string(sText)}; }
SStep End() { return {EStep::END, {}, {}, {}}; }
SStep TextElement(WideStringView wsvName, WideStringView wsvText)
{
    return {EStep::TEXT_ELEMENT, WideString(wsvName), WideString(wsvText), {}};
}
SStep IntegerElement(WideStringView wsvName, int64_t llValue)
{
    return {EStep::INTEGER_ELEMENT, WideString(wsvName), {}, {}, llValue};
}
SStep BooleanElement(WideStringView wsvName, bool bValue)
{
    return {EStep::BOOLEAN_ELEMENT, WideString(wsvName), {}, {}, bValue ? 1 : 0};
}
SStep IntegerAttribute(WideStringView wsvName, int64_t llValue)
{
    return {EStep::INTEGER_ATTRIBUTE, WideString(wsvName), {}, {}, llValue};
}
SStep BooleanAttribute(WideStringView wsvName, bool bValue)
{
    return {EStep::BOOLEAN_ATTRIBUTE, WideString(wsvName), {}, {}, bValue ? 1 : 0};
}

// The steps as a tree, written by the tree's writer.
std::string ThroughTree(const CSteps& steps)
{
    CXMLDocument document;
    // The innermost open element is at the back, and attributes and texts go there. A script that
    // sets or ends something with nothing open must not come here, since back and pop_back need a
    // vector that is not empty.
    std::vector<CXMLElement> open;
    for (const SStep& step : steps)
    {
        switch (step.m_eKind)
        {
        case EStep::START:
            // With nothing open this makes the root, so a script that starts a second root would
            // call CreateRoot again; such scripts go only to the stream writer.
            open.push_back(open.empty() ? document.CreateRoot(step.m_wsName, nullptr)
                                        : open.back().AddChild(step.m_wsName, nullptr));
            break;
        case EStep::MESSAGE:
            // Calls CreateRoot whatever is open, unlike START, so a MESSAGE step belongs at the
            // front of a script.
            open.push_back(document.CreateRoot(step.m_wsName, XML_PRODUCT_NAMESPACE));
            break;
        case EStep::ATTRIBUTE:
            // A name set twice keeps the later value, and the save puts attributes in name order.
            // The stream writer is held to both, although its calls come in any order.
            open.back().SetAttribute(step.m_wsName, nullptr, step.m_wsValue);
            break;
        case EStep::ATTRIBUTE_UTF8:
            open.back().SetAttributeString(step.m_wsName, nullptr, step.m_sValue);
            break;
        case EStep::TEXT:
            open.back().SetText(step.m_wsValue);
            break;
        case EStep::TEXT_UTF8:
            open.back().SetTextUtf8(step.m_sValue);
            break;
        case EStep::END:
            // Drops the handle only; the element stays in the document.
            open.pop_back();
            break;
        case EStep::TEXT_ELEMENT:
            // The child's handle is not pushed, so the next step goes to the parent again, as it
            // does after the writer's single call.
            open.back().AddChild(step.m_wsName, nullptr).SetText(step.m_wsValue);
            break;
        case EStep::INTEGER_ELEMENT:
            open.back().AddChild(step.m_wsName, nullptr).SetTextInt64(step.m_llValue);
            break;
        case EStep::BOOLEAN_ELEMENT:
            open.back().AddChild(step.m_wsName, nullptr).SetText(CXMLValueText(step.m_llValue != 0));
            break;
        case EStep::INTEGER_ATTRIBUTE:
            open.back().SetAttribute(step.m_wsName, nullptr, CXMLValueText(step.m_llValue));
            break;
        case EStep::BOOLEAN_ATTRIBUTE:
            open.back().SetAttribute(step.m_wsName, nullptr, CXMLValueText(step.m_llValue != 0));
            break;
        }
    }
    std::string sText;
    // An ASSERT would not compile here, as it returns without a value from a function that has to
    // give a string.
    EXPECT_TRUE(document.SaveToUtf8Text(sText));
    return sText;
}

// The units of a call live only for the call: the writer must keep what it
// needs of them.
class CPassedText
{
public:
    // Returns a view of the holder's own copy, good until the next Pass of that string type or the
    // next Spoil. A wide name and a wide value in one call would overwrite each other in one
    // holder, hence the two that Apply takes.
    WideStringView Pass(const WideString& wsText)
    {
        m_wsText = wsText;
        return m_wsText;
    }
    std::string_view Pass(const std::string& sText)
    {
        m_sText = sText;
        return m_sText;
    }
    // Overwrites in place and keeps the length, so a view still held after the call reads valid
    // memory with wrong content: a kept u"Id" turns into ## and shows up in the compared bytes.
    void Spoil()
    {
        std::fill(m_wsText.begin(), m_wsText.end(), u'#');
        std::fill(m_sText.begin(), m_sText.end(), '#');
    }

private:
    WideString m_wsText;
    std::string m_sText;
};

// One step's call of the stream writer, its units passed through name and
// value and spoiled after the call.
void Apply(CXMLTextWriter& writer, const SStep& step, CPassedText& name, CPassedText& value)
{
    switch (step.m_eKind)
    {
    case EStep::START:
        writer.StartElement(name.Pass(step.m_wsName));
        break;
    case EStep::MESSAGE:
        writer.StartElement(name.Pass(step.m_wsName));
        // Goes in as an ordinary attribute and is sorted like one: kzt:Id, added later, still
        // comes before xmlns:kzt, and zz after it. Both constants bypass the holders and so are
        // not spoiled.
        writer.Attribute(XML_PRODUCT_DECLARATION_VIEW, XML_PRODUCT_NAMESPACE_VIEW);
        break;
    case EStep::ATTRIBUTE:
        writer.Attribute(name.Pass(step.m_wsName), value.Pass(step.m_wsValue));
        break;
    case EStep::ATTRIBUTE_UTF8:
        writer.AttributeUtf8(name.Pass(step.m_wsName), value.Pass(step.m_sValue));
        break;
    case EStep::TEXT:
        writer.Text(value.Pass(step.m_wsValue));
        break;
    case EStep::TEXT_UTF8:
        writer.TextUtf8(value.Pass(step.m_sValue));
        break;
    case EStep::END:
        writer.EndElement();
        break;
    case EStep::TEXT_ELEMENT:
        writer.TextElement(name.Pass(step.m_wsName), value.Pass(step.m_wsValue));
        break;
    case EStep::INTEGER_ELEMENT:
        writer.IntegerElement(name.Pass(step.m_wsName), step.m_llValue);
        break;
    case EStep::BOOLEAN_ELEMENT:
        writer.BooleanElement(name.Pass(step.m_wsName), step.m_llValue != 0);
        break;
    case EStep::INTEGER_ATTRIBUTE:
        writer.IntegerAttribute(name.Pass(step.m_wsName), step.m_llValue);
        break;
    case EStep::BOOLEAN_ATTRIBUTE:
        writer.BooleanAttribute(name.Pass(step.m_wsName), step.m_llValue != 0);
        break;
    }
    // Done after each step and not at the end, so that a name or value of which the writer kept
    // only a view is already overwritten when the next call or Finish would use it.
    name.Spoil();
    value.Spoil();
}

// The same steps through the stream writer, into sOut as it was; Finish's
// result.
bool ThroughWriter(const CSteps& steps, std::string& sOut)
{
    // The string is handed over with its old content, which the writer has to replace, not extend.
    CXMLTextWriter writer(sOut);
    CPassedText name, value;
    for (const SStep& step : steps)
        Apply(writer, step, name, value);
    // False if a call was refused or no root was written; elements still open are ended and are no
    // error.
    return writer.Finish();
}

// For scripts that must succeed. A refused one is recorded as a test failure, and whatever the
// string then holds is returned for the comparison.
std::string ThroughWriter(const CSteps& steps)
{
    std::string sOut;
    EXPECT_TRUE(ThroughWriter(steps, sOut));
    return sOut;
}

// Joins the parts without balancing them, so an end in a later part can close an element begun in
// an earlier one, as the last case in Cases does with its message root.
CSteps Concatenated(std::initializer_list<CSteps> parts)
{
    CSteps steps;
    for (const CSteps& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

// Many attributes in reverse name order, and long names: past the rooms the
// writer keeps in place.
CSteps ManyAttributes(size_t uiCount, size_t uiNameLength)
{
    CSteps steps{Start(u"many")};
    // The test comes before the decrement, which keeps the unsigned index from wrapping: a count
    // of 3 visits 2, 1 and 0.
    for (size_t i = uiCount; i-- > 0;)
    {
        WideString wsName(uiNameLength, u'n');
        // These two units tell the names apart: 27 gives BB and 1 gives BA. With a count of 40 the
        // endings run from NB down to AB and then from ZA down to AA, so names of the second run
        // must be placed among those of the first.
        wsName += static_cast<char16_t>(u'A' + i % 26);
        wsName += static_cast<char16_t>(u'A' + i / 26);
        // The value is the start of the name, i % 5 units long, so lengths from 0 to 4 occur and
        // an empty value comes up regularly.
        steps.push_back(Attribute(wsName, wsName.substr(0, i % 5)));
    }
    // Arrives last but sorts first: its second unit is A, where the generated names of both
    // callers, with 3 or 40 leading n units, have another n.
    steps.push_back(Attribute(u"nA", u"again"));
    steps.push_back(End());
    return steps;
}

// Builds a chain of nested elements and then closes it from the inside outwards. The names
// alternate between d and kzt:Level, so the end tags come out right only if the writer recalls the
// name of each level.
CSteps Deep(size_t uiDepth)
{
    CSteps steps;
    for (size_t i = 0; i < uiDepth; ++i)
    {
        steps.push_back(Start(i % 2 ? u"kzt:Level" : u"d"));
        // One to three sevens: level 4 gives 77 and level 5 gives 777.
        steps.push_back(Attribute(u"i", WideString(i % 3 + 1, u'7')));
        // Every fourth level gets an empty leaf before the next level starts, so the leaf is the
        // first child and the rest of the chain its sibling.
        if (i % 4 == 3)
        {
            steps.push_back(Start(u"leaf"));
            steps.push_back(End());
        }
    }
    for (size_t i = 0; i < uiDepth; ++i)
    {
        // Here i counts from the innermost element outwards. The text is set when the element's
        // children are complete, since a child after it would be refused.
        if (i % 3 == 0)
            steps.push_back(Text(u"t"));
        steps.push_back(End());
    }
    return steps;
}

// A script with the name that SCOPED_TRACE or the failure message shows when its bytes differ.
struct SCase
{
    const char* m_szName;
    CSteps m_Steps;
};

// Several tests share this list, and its first entry has a second use:
// ReusesTheStringWhateverItHeld takes it as the document that must fit into the memory left by the
// others. Keep a small one in that place.
const std::vector<SCase>& Cases()
{
    // The surrogate cases matter for sorting as well as encoding. Names go by their 16-bit units,
    // so U+1F600, whose first unit is D83D, comes before U+FF21 although its code point is larger.
    // The invalid UTF-8 cases cover a stray byte, a sequence cut short, an overlong form, an
    // encoded surrogate and a code point beyond the Unicode range.
    static const std::vector<SCase> cases = {
        {"message root and one record",
         {Message(u"kzt:Message"), Start(u"kzt:Record"), Attribute(u"Id", u"12"), Attribute(u"Name", u"door"),
          Start(u"kzt:Value"), Text(u"42"), End(), Start(u"kzt:Flag"), Text(u"True"), End(), End(), End()}},
        {"message root with attributes before and after the declaration",
         {Message(u"kzt:Message"), Attribute(u"kzt:Id", u"1"), Attribute(u"zz", u"2"), End()}},
        {"empty elements", {Start(u"a"), Start(u"b"), End(), Start(u"c"), Attribute(u"x", u""), End(), End()}},
        {"lone root", {Start(u"a"), End()}},
        {"empty text", {Start(u"a"), Start(u"b"), Text(u""), End(), Text(u""), End()}},
        {"empty UTF-8 text", {Start(u"a"), TextUtf8(""), End()}},
        {"escapes in text", {Start(u"a"), Text(u"x & y < z > w \" q ' \t\r\n end"), End()}},
        {"escapes in attributes",
         {Start(u"a"), Attribute(u"v", u"& < > \" ' \t \r \n"), Attribute(u"w", u"\t\r\n"), End()}},
        {"leading white space of a text", {Start(u"a"), Text(u" \t\r\n x  "), End()}},
        {"white space only", {Start(u"a"), Start(u"b"), Text(u"   "), End(), End()}},
        {"zero units", {Start(u"a"), Attribute(u"z", WideString(2, u'\0')), Text(WideString(3, u'\0')), End()}},
        {"non-ASCII and surrogate pairs",
         {Start(u"\u00e9l\u00e9ment"), Attribute(u"\u65e5", u"\u00e9\u20ac\U0001F600"),
          Text(u"caf\u00e9 \U0001F600 \u20ac"), End()}},
        {"lone surrogates",
         {Start(u"a"), Attribute(u"h", u"x\xD800y"), Attribute(u"l", u"\xDC00"),
          Start(u"\xD83D"), Text(u"\xD800\xD800\xDC00"), End(), Text(u"end\xDBFF"), End()}},
        {"attribute out of name order",
         {Start(u"a"), Attribute(u"m", u"1"), Attribute(u"b", u"2"), Attribute(u"z", u"3"), Attribute(u"a", u"4"),
          Attribute(u"n", u"5"), End()}},
        {"the same attribute twice",
         {Start(u"a"), Attribute(u"b", u"1"), Attribute(u"c", u"2"), Attribute(u"b", u"longer value"),
          Attribute(u"c", u""), Attribute(u"d", u"4"), Attribute(u"d", u"&"), End()}},
        {"names ordered by units, not code points",
         {Start(u"a"), Attribute(u"\uFF21", u"1"), Attribute(u"\U0001F600", u"2"), Attribute(u"B", u"3"),
          Attribute(u"kzt:b", u"4"), Attribute(u"kzt:", u"5"), Attribute(u"", u"6"), End()}},
        {"UTF-8 input",
         {Start(u"a"), AttributeUtf8(u"u", "caf\xC3\xA9 \xF0\x9F\x98\x80 <&>"), TextUtf8("\xE2\x82\xAC & more"),
          End()}},
        {"UTF-8 input with invalid bytes",
         {Start(u"a"), AttributeUtf8(u"bad", "ok\xFFthen"), AttributeUtf8(u"cut", "ab\xE2\x82"),
          AttributeUtf8(u"over", "\xC0\xAFx"), Start(u"b"), TextUtf8("x\xED\xA0\x80y"), End(), Start(u"c"),
          TextUtf8("\x80"), End(), Start(u"d"), TextUtf8("ab\xF4\x90\x80\x80"), End(), TextUtf8("tail\xC3"), End()}},
        {"long UTF-8 text",
         {Start(u"a"), AttributeUtf8(u"long", std::string(400, '<')),
          TextUtf8(std::string(300, 'x') + "\xC3\xA9" + std::string(300, '&') + "\xFF" + "cut"), End()}},
        {"text after children",
         {Start(u"a"), Start(u"b"), Text(u"inner"), End(), Start(u"c"), End(), Text(u" after"), End()}},
        {"long names and texts",
         {Start(WideString(100, u'n')), Attribute(WideString(70, u'a'), WideString(5000, u'v')),
          Start(WideString(20, u'\u00e9')), Text(WideString(9000, u'<')), End(), End()}},
        {"children holding only a text or a number",
         {Message(u"kzt:Message"), Start(u"kzt:Record"), TextElement(u"kzt:Name", u" <door> & \U0001F600"),
          TextElement(u"kzt:Empty", u""), TextElement(u"kzt:Flag", u"True"), IntegerElement(u"kzt:Zero", 0),
          IntegerElement(u"kzt:Small", -1), IntegerElement(u"kzt:Big", 1234567890123LL),
          IntegerElement(u"kzt:Low", INT64_MIN), IntegerElement(u"kzt:High", INT64_MAX),
          BooleanElement(u"kzt:On", true), BooleanElement(u"kzt:Off", false), BooleanElement(u"\u00e9", true),
          TextElement(u"\u00e9", u"\xD800"), End(), End()}},
        {"attributes holding numbers and booleans, in and out of name order, repeated",
         {Start(u"a"), IntegerAttribute(u"kzt:Id", 10234), BooleanAttribute(u"kzt:On", true),
          IntegerAttribute(u"kzt:Big", INT64_MIN), Attribute(u"kzt:Name", u"x"), BooleanAttribute(u"kzt:Name", false),
          IntegerAttribute(u"kzt:On", -1), IntegerAttribute(u"kzt:Zero", 0), BooleanAttribute(u"kzt:Yes", true),
          IntegerAttribute(u"kzt:Max", INT64_MAX), Attribute(u"kzt:Id", u"<&>"), End()}},
        {"many attributes", ManyAttributes(40, 3)},
        {"many long attribute names", ManyAttributes(30, 40)},
        {"deep", Deep(45)},
        {"nested records",
         Concatenated({{Message(u"kzt:Message")}, Deep(3), {Start(u"kzt:Next"), Text(u"x"), End(), End()}})},
    };
    // Built at the first call and kept until the program ends, so references to its steps stay
    // good.
    return cases;
}
}

TEST(XMLTextWriter, WritesWhatTheTreeWrites)
{
    for (const SCase& testCase : Cases())
    {
        // The trace also covers the expectations inside ThroughTree and ThroughWriter, which do
        // not know the case they run for.
        SCOPED_TRACE(testCase.m_szName);
        EXPECT_EQ(ThroughWriter(testCase.m_Steps), ThroughTree(testCase.m_Steps));
    }
}

std::string Joined(std::initializer_list<std::string_view> parts)
{
    std::string sText;
    for (std::string_view part : parts)
        sText.append(part);
    return sText;
}

// Both writers take their short ways (one room check for a whole attribute
// or child) only where those give the general way's bytes: the bytes are
// pinned here, since the comparison above would not see a fault both share.
TEST(XMLTextWriter, BothWritersGiveTheExpectedBytes)
{
    const WideString wsLongName(65, u'n');
    const std::string sLongName(65, 'n');
    // This is 256 units going in but 260 bytes coming out, since & becomes five bytes. The case
    // that uses it also adds a <, for a value of 257 units and 264 bytes.
    const WideString wsEdgeValue = WideString(255, u'v') + u"&";
    const std::string sEdgeValue = std::string(255, 'v') + "&amp;";
    const struct
    {
        const char* m_szName;
        CSteps m_Steps;
        std::string m_sExpected;
    } cases[] = {
        {"short and long names, numbers, booleans and texts",
         {Start(u"r"), IntegerAttribute(u"a", -7), BooleanAttribute(u"kzt:Enabled", true),
          BooleanAttribute(u"kzt:Off", false), IntegerAttribute(u"kzt:Seventeen", 1234567), Attribute(u"x", u"y"),
          Attribute(u"zLongerThanEight", u"plain value"), End()},
         "<r a=\"-7\" kzt:Enabled=\"True\" kzt:Off=\"False\" kzt:Seventeen=\"1234567\" x=\"y\" "
         "zLongerThanEight=\"plain value\"/>"},
        {"names past the short way",
         {Start(u"r"), IntegerAttribute(wsLongName, 1), Attribute(wsLongName + u"v", u"2"),
          IntegerElement(wsLongName, 3), TextElement(wsLongName, u"four"), BooleanElement(wsLongName, false), End()},
         Joined({"<r ", sLongName, "=\"1\" ", sLongName, "v=\"2\"><", sLongName, ">3</", sLongName, "><", sLongName,
                 ">four</", sLongName, "><", sLongName, ">False</", sLongName, "></r>"})},
        {"names that are not ASCII",
         {Start(u"r"), IntegerAttribute(u"\u00e9", 1), BooleanAttribute(u"kzt:\u00e9t\u00e9s", true),
          Attribute(u"\u00e9\u00e9", u"v"), IntegerElement(u"kzt:\u00e9l\u00e9ment", 5),
          TextElement(u"\u00e9", u"t"), End()},
         "<r kzt:\xC3\xA9t\xC3\xA9s=\"True\" \xC3\xA9=\"1\" \xC3\xA9\xC3\xA9=\"v\"><kzt:\xC3\xA9l\xC3\xA9ment>5</"
         "kzt:\xC3\xA9l\xC3\xA9ment><\xC3\xA9>t</\xC3\xA9></r>"},
        {"attribute values with escapes, other scripts and pairs",
         {Start(u"r"), Attribute(u"e", u"a\"b&c<d>e'f\tg\nh\ri"), Attribute(u"kzt:Name", u"caf\u00e9 \U0001F600"),
          Attribute(u"z", u""), End()},
         "<r e=\"a&quot;b&amp;c&lt;d&gt;e&apos;f&#9;g&#10;h&#13;i\" kzt:Name=\"caf\xC3\xA9 \xF0\x9F\x98\x80\" "
         "z=\"\"/>"},
        {"values at the end of the short way and past it",
         {Start(u"r"), Attribute(u"a", wsEdgeValue), Attribute(u"b", wsEdgeValue + u"<"), End()},
         Joined({"<r a=\"", sEdgeValue, "\" b=\"", sEdgeValue, "&lt;\"/>"})},
        {"children holding a number or a text",
         {Start(u"r"), IntegerElement(u"n", 0), IntegerElement(u"kzt:Lowest", INT64_MIN),
          TextElement(u"kzt:Plain", u"abc"), TextElement(u"kzt:Spaced", u" x"), TextElement(u"kzt:Escaped", u"a<b"),
          TextElement(u"kzt:Long", u"twenty-five plain letters"), TextElement(u"kzt:Empty", u""),
          TextElement(u"kzt:Other", u"\u00e9"), BooleanElement(u"kzt:Yes", true), BooleanElement(u"kzt:\u00e9", false),
          End()},
         "<r><n>0</n><kzt:Lowest>-9223372036854775808</kzt:Lowest><kzt:Plain>abc</kzt:Plain>"
         "<kzt:Spaced>&#32;x</kzt:Spaced><kzt:Escaped>a&lt;b</kzt:Escaped>"
         "<kzt:Long>twenty-five plain letters</kzt:Long><kzt:Empty/><kzt:Other>\xC3\xA9</kzt:Other>"
         "<kzt:Yes>True</kzt:Yes><kzt:\xC3\xA9>False</kzt:\xC3\xA9></r>"},
    };
    // Forms to know when adding a case: the leading space of a text is written as &#32;, an empty
    // text leaves <kzt:Empty/>, and tab, line feed and carriage return in an attribute become
    // &#9;, &#10; and &#13;.
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.m_szName);
        EXPECT_EQ(ThroughTree(testCase.m_Steps), testCase.m_sExpected);
        EXPECT_EQ(ThroughWriter(testCase.m_Steps), testCase.m_sExpected);
    }
}

// Numbers of every length and at each power of ten, both signs, as the
// standard conversion writes them, in attributes and in children.
TEST(XMLTextWriter, NumbersOfEveryLengthAsTheStandardWritesThem)
{
    // INT64_MIN has no positive counterpart, so a conversion that negates first would overflow on
    // it; its neighbour is the lowest value that can be negated. These extremes also bring in the
    // numbers of nineteen digits, which the loop does not reach.
    std::vector<int64_t> values = {0, INT64_MIN, INT64_MAX, INT64_MIN + 1};
    // The bound keeps 10 * llPower - 1 in range: the last pass has llPower at 10^17, and the step
    // to 10^18 still fits.
    for (int64_t llPower = 1; llPower <= INT64_MAX / 10; llPower *= 10)
    {
        // For 100 these are 99, 100, 101, 199, 900 and 999, so a length is met at its first and
        // its last number. Some values repeat for the power 1, which does no harm.
        for (int64_t llValue : {llPower - 1, llPower, llPower + 1, 2 * llPower - 1, 9 * llPower, 10 * llPower - 1})
        {
            values.push_back(llValue);
            values.push_back(-llValue);
        }
    }
    for (int64_t llValue : values)
    {
        const std::string sNumber = std::to_string(llValue);
        CSteps steps = {Start(u"r"), IntegerAttribute(u"kzt:Value", llValue), IntegerElement(u"kzt:Value", llValue),
                        End()};
        EXPECT_EQ(ThroughWriter(steps), "<r kzt:Value=\"" + sNumber + "\"><kzt:Value>" + sNumber + "</kzt:Value></r>")
            << llValue;
    }
}

TEST(XMLTextWriter, ReusesTheStringWhateverItHeld)
{
    const CSteps& steps = Cases()[0].m_Steps;
    const std::string sExpected = ThroughTree(steps);
    // Three starting states: nothing, less than the document needs, and far more than it needs, so
    // both growing and cutting back are met.
    for (std::string sOut : {std::string(), std::string(3, 'x'), std::string(100000, '<')})
    {
        EXPECT_TRUE(ThroughWriter(steps, sOut));
        EXPECT_EQ(sOut, sExpected);
    }
    // A string written again and again, larger and smaller.
    std::string sOut;
    // The string passes from case to case, so a document is written over the one before it.
    for (const SCase& testCase : Cases())
    {
        ASSERT_TRUE(ThroughWriter(testCase.m_Steps, sOut));
        EXPECT_EQ(sOut, ThroughTree(testCase.m_Steps)) << testCase.m_szName;
    }
    // A message shorter than what the string held takes its memory.
    const char* pMemory = sOut.data();
    EXPECT_TRUE(ThroughWriter(steps, sOut));
    EXPECT_EQ(sOut, sExpected);
    // Equal addresses show that no new memory was taken. The casts make a failure print addresses
    // only; for a char pointer gtest would also read the text behind it, which may be gone if the
    // string did move.
    EXPECT_EQ(static_cast<const void*>(sOut.data()), static_cast<const void*>(pMemory));
}

namespace
{
// Random small documents over a few names and characters, the special ones
// among them, in orders the writer takes.
class CRandomSteps
{
public:
    // The seed fixes the engine's numbers but not the documents on every platform: the
    // distribution's method is left to the library, and calls such as Attribute(Name(), Units())
    // draw in an order the language leaves open.
    explicit CRandomSteps(uint32_t uiSeed) : m_Random(uiSeed) {}

    // Gives a balanced script: it starts the root, and Fill adds everything up to and including
    // the root's end. One root in four declares the namespace.
    CSteps Make()
    {
        CSteps steps;
        if (Pick(0, 3) == 0)
            steps.push_back(Message(u"kzt:Message"));
        else
            steps.push_back(Start(Name()));
        Fill(steps, 0);
        return steps;
    }

private:
    // Both bounds are included, hence the size minus one wherever a table is indexed.
    int Pick(int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(m_Random); }

    WideString Name()
    {
        // So few names that one element often gets the same attribute twice. With xmlns:kzt among
        // them, a drawn attribute can also replace the declaration of a message root.
        static const WideStringView NAMES[] = {u"a", u"b", u"ab", u"B", u"kzt:x", u"kzt:X", u"\u00e9", u"\U0001F600",
                                              u"\uFF21", u"xmlns:kzt", u"Id", u"a1"};
        return WideString(NAMES[Pick(0, static_cast<int>(std::size(NAMES)) - 1)]);
    }

    WideString Units()
    {
        // The halves D800 and DC00 are separate pieces: drawn in that order side by side they make
        // the valid pair for U+10000, otherwise they stay alone.
        static const WideStringView PIECES[] = {u"a", u"Z", u"0", u"&", u"<", u">", u"\"", u"'", u" ", u"\t",
                                               u"\n", u"\r", u"\u00e9", u"\U0001F600", u"\xD800", u"\xDC00", u"]]>",
                                               u"&amp;", u"\u20ac", u";"};
        WideString wsText;
        const int iPieces = Pick(0, 5);
        for (int i = 0; i < iPieces; ++i)
            wsText += PIECES[Pick(0, static_cast<int>(std::size(PIECES)) - 1)];
        // One value in 21 ends in a zero unit. It is pushed by itself because a view made from a
        // literal stops at the terminator.
        if (Pick(0, 20) == 0)
            wsText.push_back(u'\0');
        return wsText;
    }

    std::string Bytes()
    {
        // Broken sequences stand beside whole ones, and joining can mend them: \xC3 followed by
        // \x80 is a valid character, while \xC3 before a letter is not.
        static const std::string_view PIECES[] = {"a", "&", "<", " ", "\t", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                                  "\xFF", "\xC3", "\xED\xA0\x80", "\x80", "\xE2\x82", ">", "'"};
        std::string sText;
        const int iPieces = Pick(0, 5);
        for (int i = 0; i < iPieces; ++i)
            sText += PIECES[Pick(0, static_cast<int>(std::size(PIECES)) - 1)];
        return sText;
    }

    // The open element's attributes, children and text, and its end.
    void Fill(CSteps& steps, int iDepth)
    {
        // Now and then more attributes than the writer keeps in place.
        const bool bMany = Pick(0, 40) == 0;
        const int iAttributes = bMany ? Pick(10, 50) : Pick(0, 4);
        for (int i = 0; i < iAttributes; ++i)
        {
            // Draws from 41 names, m0 to mX, so a run of up to 50 attributes both overflows the
            // writer's room and repeats names.
            if (bMany)
                steps.push_back(Attribute(u"m" + WideString(1, static_cast<char16_t>(u'0' + Pick(0, 40))), Units()));
            else if (Pick(0, 3) == 0)
                steps.push_back(AttributeUtf8(Name(), Bytes()));
            else if (Pick(0, 4) == 0)
                steps.push_back(Pick(0, 1) ? BooleanAttribute(Name(), Pick(0, 1) != 0)
                                           : IntegerAttribute(Name(), Pick(-20000, 20000)));
            else
                steps.push_back(Attribute(Name(), Units()));
        }
        // This ends the recursion: the root is at depth 0, and elements at depth 4 get no
        // children.
        const int iChildren = iDepth < 4 ? Pick(0, 3) : 0;
        for (int i = 0; i < iChildren; ++i)
        {
            // Picks 2 and 3 fall to the default, so two children in five are full elements with
            // content of their own.
            switch (Pick(0, 4))
            {
            case 0:
                steps.push_back(TextElement(Name(), Units()));
                break;
            case 1: {
                static const int64_t VALUES[] = {0, -1, 9, 10, 99, 100, -100, INT32_MIN, INT64_MIN, INT64_MAX};
                steps.push_back(IntegerElement(Name(), VALUES[Pick(0, static_cast<int>(std::size(VALUES)) - 1)]));
                break;
            }
            case 4:
                steps.push_back(BooleanElement(Name(), Pick(0, 1) != 0));
                break;
            default:
                steps.push_back(Start(Name()));
                // The nested call also pushes the child's end, so none follows here.
                Fill(steps, iDepth + 1);
                break;
            }
        }
        // Comes after the children because the stream takes none after a text. Two picks of four
        // leave the element without one.
        switch (Pick(0, 3))
        {
        case 0:
            steps.push_back(Text(Units()));
            break;
        case 1:
            steps.push_back(TextUtf8(Bytes()));
            break;
        default:
            break;
        }
        steps.push_back(End());
    }

    std::mt19937 m_Random;
};
}

// Names given as the program's constants are pointed at rather than copied:
// out of order and repeated they must still find their place.
TEST(XMLTextWriter, ConstantNamesKeepTheirPlaces)
{
    std::string sOut;
    CXMLTextWriter writer(sOut);
    // Called directly with literals, since Apply would pass the names through its holders and
    // spoil them.
    writer.StartElement(u"kzt:Rule");
    writer.IntegerAttribute(u"kzt:Port", 554);
    writer.BooleanAttribute(u"kzt:Enable", true);
    writer.Attribute(u"kzt:Address", u"10.0.0.1");
    // The second kzt:Port has to replace 554 with the longer 8554 and not add another attribute.
    writer.IntegerAttribute(u"kzt:Port", 8554);
    writer.BooleanAttribute(u"kzt:Zone", false);
    // Replaces a boolean with a number, so the old True must go entirely. The result also has
    // kzt:Address first, though it was the third name given.
    writer.IntegerAttribute(u"kzt:Enable", -7);
    writer.EndElement();
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(sOut, "<kzt:Rule kzt:Address=\"10.0.0.1\" kzt:Enable=\"-7\" kzt:Port=\"8554\" kzt:Zone=\"False\"/>");
}

TEST(XMLTextWriter, RandomDocumentsWriteAsTheirTrees)
{
    CRandomSteps random(20261220);
    // Shared by all rounds, so a document is written over the remains of the previous one.
    std::string sOut;
    for (int i = 0; i < 4000; ++i)
    {
        const CSteps steps = random.Make();
        ASSERT_TRUE(ThroughWriter(steps, sOut)) << i;
        ASSERT_EQ(sOut, ThroughTree(steps)) << i;
    }
}

TEST(XMLTextWriter, WhatAStreamCannotTakeBackFails)
{
    struct SFailCase
    {
        const char* m_szName;
        CSteps m_Steps;
    };
    // These go to the stream writer only. The tree could take some of the orders, but with others
    // ThroughTree would use the back of an empty vector.
    const SFailCase cases[] = {
        {"attribute after a child", {Start(u"a"), Start(u"b"), End(), Attribute(u"x", u"1")}},
        {"attribute after the text", {Start(u"a"), Text(u"t"), Attribute(u"x", u"1")}},
        {"attribute from UTF-8 after the text", {Start(u"a"), TextUtf8("t"), AttributeUtf8(u"x", "1")}},
        {"attribute with no element open", {Attribute(u"x", u"1")}},
        {"child after the text", {Start(u"a"), Text(u"t"), Start(u"b"), End()}},
        {"child after text that came after a child", {Start(u"a"), Start(u"b"), End(), Text(u"t"), Start(u"c")}},
        {"a second text", {Start(u"a"), Text(u"t"), Text(u"u")}},
        {"a second text from UTF-8", {Start(u"a"), TextUtf8("t"), TextUtf8("u")}},
        {"text with no element open", {Text(u"t")}},
        {"a second root", {Start(u"a"), End(), Start(u"b"), End()}},
        {"an end with none open", {End()}},
        {"an end too many", {Start(u"a"), End(), End()}},
        {"a child holding a text after the text", {Start(u"a"), Text(u"t"), TextElement(u"b", u"x")}},
        {"a child holding a number after the text", {Start(u"a"), Text(u"t"), IntegerElement(u"b", 7)}},
        {"a child holding a boolean after the text", {Start(u"a"), Text(u"t"), BooleanElement(u"b", true)}},
        {"a child holding a text as a second root", {Start(u"a"), End(), TextElement(u"b", u"x")}},
        {"a number attribute after a child", {Start(u"a"), Start(u"b"), End(), IntegerAttribute(u"x", 1)}},
        {"a boolean attribute after the text", {Start(u"a"), Text(u"t"), BooleanAttribute(u"x", true)}},
        {"a number attribute with no element open", {IntegerAttribute(u"x", 1)}},
    };
    for (const SFailCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.m_szName);
        std::string sOut;
        EXPECT_FALSE(ThroughWriter(testCase.m_Steps, sOut));
        // The steps run a second time because the writer inside ThroughWriter is gone when it
        // returns, and its state is wanted here before Finish is called.
        CXMLTextWriter writer(sOut);
        CPassedText name, value;
        for (const SStep& step : testCase.m_Steps)
            Apply(writer, step, name, value);
        EXPECT_TRUE(writer.HasFailed());
        // A failed writer ignores what comes later.
        const size_t uiDepth = writer.GetDepth();
        // A refused start gives 0 in place of a serial, and the depth stays where the failure left
        // it.
        EXPECT_EQ(writer.StartElement(u"later"), 0u);
        writer.EndElement();
        EXPECT_EQ(writer.GetDepth(), uiDepth);
        EXPECT_FALSE(writer.Finish());
        EXPECT_TRUE(writer.HasFailed());
    }
}

TEST(XMLTextWriter, GivingUpAndNoRootAreNoDocument)
{
    std::string sOut;
    {
        CXMLTextWriter writer(sOut);
        writer.StartElement(u"a");
        EXPECT_FALSE(writer.HasFailed());
        // Gives up a document in which no call was out of order; from here on Finish refuses it as
        // it would after a wrong call.
        writer.Fail();
        EXPECT_TRUE(writer.HasFailed());
        EXPECT_FALSE(writer.Finish());
    }
    {
        CXMLTextWriter writer(sOut);
        // An empty text adds nothing, with or without an element open.
        writer.Text(u"");
        writer.TextUtf8("");
        EXPECT_FALSE(writer.HasFailed());
        // Without a root there is no document, yet that does not count as a failure. A caller
        // therefore has to look at the result of Finish, as HasFailed alone does not tell.
        EXPECT_FALSE(writer.Finish());
        EXPECT_FALSE(writer.HasFailed());
    }
}

TEST(XMLTextWriter, OpenElementsBySerialAndDepth)
{
    std::string sOut;
    CXMLTextWriter writer(sOut);
    EXPECT_EQ(writer.GetDepth(), 0u);
    // The returned serial names this element for IsOpenAt, where the root is at depth 1.
    const uint32_t uiRoot = writer.StartElement(u"r");
    const uint32_t uiA = writer.StartElement(u"a");
    const uint32_t uiB = writer.StartElement(u"b");
    EXPECT_EQ(writer.GetDepth(), 3u);
    EXPECT_TRUE(writer.IsOpenAt(1, uiRoot));
    EXPECT_TRUE(writer.IsOpenAt(2, uiA));
    EXPECT_TRUE(writer.IsOpenAt(3, uiB));
    EXPECT_FALSE(writer.IsOpenAt(2, uiB));
    // Depth 0 and depths beyond the open ones are allowed questions, answered with false.
    EXPECT_FALSE(writer.IsOpenAt(0, uiRoot));
    EXPECT_FALSE(writer.IsOpenAt(4, uiB));
    // The argument is the depth to keep: b and then a end, and r stays open.
    writer.EndElementsTo(1);
    EXPECT_EQ(writer.GetDepth(), 1u);
    EXPECT_FALSE(writer.IsOpenAt(2, uiA));
    EXPECT_FALSE(writer.IsOpenAt(3, uiB));
    const uint32_t uiC = writer.StartElement(u"c");
    // c takes depth 2, where a was. If it also got a's serial, a holder of the old serial would
    // take c for its own element.
    EXPECT_NE(uiC, uiA);
    EXPECT_NE(uiC, uiB);
    EXPECT_NE(uiC, uiRoot);
    EXPECT_TRUE(writer.IsOpenAt(2, uiC));
    EXPECT_FALSE(writer.IsOpenAt(2, uiA));
    writer.Text(u"x");
    // Asked for more open than there are: nothing ends.
    writer.EndElementsTo(5);
    EXPECT_EQ(writer.GetDepth(), 2u);
    writer.EndElementsTo(0);
    EXPECT_EQ(writer.GetDepth(), 0u);
    EXPECT_FALSE(writer.IsOpenAt(1, uiRoot));
    EXPECT_FALSE(writer.HasFailed());
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(sOut, "<r><a><b/></a><c>x</c></r>");
}

TEST(XMLTextWriter, FinishEndsWhatIsOpen)
{
    const CSteps steps = {Message(u"kzt:Message"), Start(u"kzt:R"), Attribute(u"a", u"1"), Start(u"kzt:V"),
                          Text(u"v")};
    CSteps closed = steps;
    // Ends kzt:V, kzt:R and kzt:Message, the three that steps leaves open for Finish.
    closed.insert(closed.end(), {End(), End(), End()});
    std::string sOut;
    EXPECT_TRUE(ThroughWriter(steps, sOut));
    EXPECT_EQ(sOut, ThroughTree(closed));
    // The literal also fixes the prefix and the namespace text, which the comparison with the tree
    // would let change.
    EXPECT_EQ(sOut, "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:R a=\"1\"><kzt:V>v</kzt:V></kzt:R></kzt:Message>");
}
