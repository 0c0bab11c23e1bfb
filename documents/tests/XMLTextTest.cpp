#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/tests/XMLTestTools.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

WideString TextOf(const CXMLElement& element)
{
    WideString wsText;
    element.GetText(wsText);
    return wsText;
}

// Parses the text and writes it back; "FAIL" when it does not parse.
WideString Rewrite(const WideString& wsInput)
{
    CXMLDocument document;
    if (!document.LoadFromText(wsInput.c_str()).IsValid())
        return u"FAIL";
    return Text(document);
}
}

TEST(XMLText, MessageExampleIsWrittenCompactly)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    root.AddChild(u"kzt:Text", NS).SetText(u"a<b");
    WideString wsExpected =
        WideString(u"<kzt:Message xmlns:kzt=\"") + NS + u"\"><kzt:Text>a&lt;b</kzt:Text></kzt:Message>";
    EXPECT_EQ(Text(document), wsExpected);
    EXPECT_EQ(document.GetTree()->ToXMLLength(), static_cast<int32_t>(wsExpected.size()));
    document.SetWriteDeclaration(true);
    EXPECT_EQ(Text(document), u"<?xml version='1.0' encoding='UTF-8'?>" + wsExpected);
    EXPECT_EQ(document.GetTree()->ToXMLLength(), static_cast<int32_t>(wsExpected.size() + 38));
}

TEST(XMLText, EmptyElementsAndTextAfterChildren)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"Root", nullptr);
    root.SetAttribute(u"a", nullptr, u"1");
    CXMLElement withChild = root.AddChild(u"Outer", nullptr);
    withChild.AddChild(u"Inner", nullptr);
    root.SetText(u"after");
    EXPECT_EQ(Text(document), u"<Root a=\"1\"><Outer><Inner/></Outer>after</Root>");
}

TEST(XMLText, RoundTripsOfAcceptedDocuments)
{
    struct SCase
    {
        const char16_t* m_wszInput;
        const char16_t* m_wszWritten;
    };
    const SCase cases[] = {
        // Text runs are joined and written after the children.
        {u"<a>x<b/>y</a>", u"<a><b/>xy</a>"},
        // Leading white space of a run is dropped, trailing kept; a reference survives.
        {u"<a>  x  <b/>\n\t y </a>", u"<a><b/>x  y </a>"},
        {u"<a>&#32;x</a>", u"<a>&#32;x</a>"},
        // Leading white space of a text is written as references, so that it reads back.
        {u"<a>&#13;&#10;&#9;&#32;x y&#32;</a>", u"<a>&#13;&#10;&#9;&#32;x y </a>"},
        {u"<a><b/>&#32;&#32;</a>", u"<a><b/>&#32;&#32;</a>"},
        // Both quotes are read; both are written in double quotes with escapes.
        {u"<a x='say \"hi\"' y=\"it's\"/>", u"<a x=\"say &quot;hi&quot;\" y=\"it&apos;s\"/>"},
        {u"<a y = \n '<&amp;>' />", u"<a y=\"&lt;&amp;&gt;\"/>"},
        // Attributes come out in name order; the first of a repeated name wins;
        // no white space is needed between attributes.
        {u"<a z='3' b='1'b='2' m='0'/>", u"<a b=\"1\" m=\"0\" z=\"3\"/>"},
        {u"<a d='1' c='2' d='3' a='4' c='5' a='6'/>", u"<a a=\"4\" c=\"2\" d=\"1\"/>"},
        // Entities and references.
        {u"<a>&nbsp;&#65;&#x41;&#X41;&gt;&lt;&amp;&quot;&apos;</a>", u"<a>&amp;nbsp;AAA&gt;&lt;&amp;&quot;&apos;</a>"},
        {u"<a>&#65abc;&#+66;&amp</a>", u"<a>AB&amp;amp</a>"},
        {u"<a>&# 67;|&#;|&null;</a>", u"<a>C|&null;|&null;</a>"},
        {u"<a>&#&#65;|&#12</a>", u"<a>&null;|&amp;#12</a>"},
        // Attribute values keep line breaks and tabs as references.
        {u"<a v='l1&#13;&#10;l2&#9;end'/>", u"<a v=\"l1&#13;&#10;l2&#9;end\"/>"},
        {u"<a v='raw\tline\nbreak'/>", u"<a v=\"raw&#9;line&#10;break\"/>"},
        // Processing instructions anywhere; a declaration sets the flag.
        {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a/>", u"<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {u"<a><?pi x='1'?><b/></a>", u"<?xml version='1.0' encoding='UTF-8'?><a><b/></a>"},
        // White space around the root and between tags is dropped.
        {u"\n <r>\n <c>v</c>\n</r>\n ", u"<r><c>v</c></r>"},
        // "<!" markup is an element name like any other.
        {u"<a><!x></!x></a>", u"<a><!x/></a>"},
    };
    for (const SCase& testCase : cases)
        EXPECT_EQ(Rewrite(testCase.m_wszInput), testCase.m_wszWritten) << Narrow(testCase.m_wszInput);
}

TEST(XMLText, CharacterReferences)
{
    struct SCase
    {
        const char16_t* m_wszInput;
        WideString m_wsText;
    };
    const SCase cases[] = {
        {u"<a>&#xZ1;</a>", WideString(1, u'\xFFFF')},
        {u"<a>&#x;</a>", WideString(1, u'\0')},
        {u"<a>&#0;</a>", WideString(1, u'\0')},
        {u"<a>&#x1F600;</a>", u"\U0001F600"},
        {u"<a>&#128512;</a>", u"\U0001F600"},
        {u"<a>&#x10FFFF;</a>", u"\U0010FFFF"},
        {u"<a>&#xD800;&#56320;</a>", u"\uFFFD\uFFFD"},
        {u"<a>&#x110000;&#99999999999999999999;&#-5;</a>", u"\uFFFD\uFFFD\uFFFD"},
        {u"<a>&#xFFFF;&#xffff;</a>", WideString(2, u'\xFFFF')},
        {u"<a>x&#x20AC;y</a>", u"x\u20ACy"},
    };
    for (const SCase& testCase : cases)
    {
        CXMLDocument document;
        CXMLElement root = document.LoadFromText(testCase.m_wszInput);
        ASSERT_TRUE(root.IsValid());
        EXPECT_EQ(TextOf(root), testCase.m_wsText);
    }
}

TEST(XMLText, NullCharacterIsWrittenAsOwnEntity)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"a", nullptr);
    root.SetText(WideString(u"x\0y", 3));
    root.SetAttribute(u"v", nullptr, WideString(u"\0", 1));
    WideString wsText = Text(document);
    EXPECT_EQ(wsText, u"<a v=\"&null;\">x&null;y</a>");
    CXMLDocument reread;
    CXMLElement rereadRoot = reread.LoadFromText(wsText.c_str());
    EXPECT_EQ(TextOf(rereadRoot), WideString(u"x\0y", 3));
    WideString wsValue;
    EXPECT_TRUE(rereadRoot.GetAttribute(u"v", wsValue));
    EXPECT_EQ(wsValue, WideString(1, u'\0'));
}

TEST(XMLText, RefusedDocumentsKeepThePreviousRoot)
{
    const char16_t* inputs[] = {
        u"",
        u" \r\n\t",
        u"x<a/>",
        u"<a/>x",
        u"<a/><b/>",
        u"<a>",
        u"<a><b></a>",
        u"<a></b>",
        u"</a>",
        u"<a></a >",
        u"<a x=1/>",
        u"<a x/>",
        u"<a x='1/>",
        u"<a x='1' /x>",
        u"<a x='1'",
        u"<>",
        u"< a/>",
        u"<a></>",
        u"<a",
        u"<a>text",
        u"<!-- comment --><a/>",
        u"<a><!-- comment --></a>",
        u"<!DOCTYPE a><a/>",
        u"<a><![CDATA[x]]></a>",
        u"<?xml version='1.0'><a/>",
        u"<?xml?><a/>",
    };
    for (const char16_t* wszInput : inputs)
    {
        CXMLDocument document;
        CXMLElement previous = document.CreateRoot(u"Previous", nullptr);
        EXPECT_FALSE(document.LoadFromText(wszInput).IsValid()) << Narrow(wszInput);
        EXPECT_EQ(document.GetRoot(), previous);
        EXPECT_EQ(Text(document).substr(0, 11), document.GetWriteDeclaration() ? u"<?xml versi" : u"<Previous/>");
    }
}

// Both readers give each parsed element room for just its children, lists
// longer than the readers' inline room and lists interrupted by deeper ones
// included; the lists grow as usual afterwards, and a text refused with
// many children still open gives its nodes back.
TEST(XMLText, ParsedChildListsHoldJustTheirChildren)
{
    auto elements = [](const std::string& sName, int iCount) {
        std::string sText;
        for (int i = 0; i < iCount; ++i)
            sText += "<" + sName + std::to_string(i) + "/>";
        return sText;
    };
    const std::string sText = "<r><one/><a>" + elements("x", 3) + "<b>" + elements("y", 70) + "</b>" +
                              elements("z", 2) + "</a><c>" + elements("w", 130) + "</c><d>t</d></r>";
    const std::pair<const char*, int> counts[] = {{"r", 4}, {"one", 0}, {"a", 6}, {"b", 70}, {"c", 130}, {"d", 0}};
    for (bool bUtf8 : {false, true})
    {
        CXMLDocument document;
        CXMLElement root = bUtf8 ? document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()))
                                 : document.LoadFromText(ToUtf16(sText).c_str());
        ASSERT_TRUE(root.IsValid()) << bUtf8;
        std::vector<SXMLNode*> pending{root.GetNode()};
        while (!pending.empty())
        {
            SXMLNode* pNode = pending.back();
            pending.pop_back();
            EXPECT_EQ(pNode->m_Children.capacity(), pNode->m_Children.size()) << ToUtf8(pNode->m_wszName);
            for (size_t i = 0; i < pNode->m_Children.size(); ++i)
            {
                EXPECT_EQ(pNode->m_Children[i]->m_pParent, pNode);
                EXPECT_EQ(pNode->m_Children[i]->m_iPosition, static_cast<int32_t>(i));
                pending.push_back(pNode->m_Children[i]);
            }
        }
        for (const auto& [szName, iCount] : counts)
        {
            CXMLElement element = std::string(szName) == "r" ? root : root.GetChild(ToUtf16(szName));
            if (std::string(szName) == "b")
                element = root.GetChild(u"a").GetChild(u"b");
            ASSERT_TRUE(element.IsValid()) << szName;
            int iSeen = 0;
            for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
                ++iSeen;
            EXPECT_EQ(iSeen, iCount) << szName;
        }
        EXPECT_EQ(Utf8(document), sText);
        root.GetChild(u"a").AddChild(u"n", nullptr);
        root.GetChild(u"d").AddChild(u"n", nullptr);
        std::string sExpected = sText;
        sExpected.insert(sExpected.find("</a>"), "<n/>");
        sExpected.replace(sExpected.find("<d>t</d>"), 8, "<d><n/>t</d>");
        EXPECT_EQ(Utf8(document), sExpected);

        // Refused with three levels open, the deepest inside a long list.
        const std::string sRefused = "<r>" + elements("x", 100) + "<a>" + elements("y", 5) + "<b>";
        EXPECT_FALSE((bUtf8 ? document.LoadFromUtf8Text(sRefused.data(), static_cast<int32_t>(sRefused.size()))
                            : document.LoadFromText(ToUtf16(sRefused).c_str()))
                         .IsValid());
        EXPECT_EQ(Utf8(document), sExpected);
    }
}

TEST(XMLText, ParsingStopsAtTheFirstNullCharacter)
{
    const char16_t wszInput[] = u"<a/>\0<b>";
    CXMLDocument document;
    EXPECT_TRUE(document.LoadFromText(wszInput).IsValid());
    EXPECT_EQ(Text(document), u"<a/>");
}

TEST(XMLText, BrokenProcessingInstructionStillSetsTheFlag)
{
    CXMLDocument document;
    EXPECT_FALSE(document.LoadFromText(u"<?xml version='1.0'><a/>").IsValid());
    EXPECT_TRUE(document.GetWriteDeclaration());
    CXMLDocument other;
    EXPECT_FALSE(other.LoadFromText(u"<a/>x").IsValid());
    EXPECT_FALSE(other.GetWriteDeclaration());
}

TEST(XMLText, NestingIsBounded)
{
    auto nested = [](int iDepth) {
        WideString wsText;
        for (int i = 0; i < iDepth; ++i)
            wsText += u"<e>";
        for (int i = 0; i < iDepth; ++i)
            wsText += u"</e>";
        return wsText;
    };
    CXMLDocument document;
    EXPECT_TRUE(document.LoadFromText(nested(XML_MAX_PARSE_DEPTH).c_str()).IsValid());
    EXPECT_FALSE(document.LoadFromText(nested(XML_MAX_PARSE_DEPTH + 1).c_str()).IsValid());
    WideString wsSelfClosing = nested(XML_MAX_PARSE_DEPTH);
    wsSelfClosing.insert(XML_MAX_PARSE_DEPTH * 3, u"<leaf/>");
    EXPECT_FALSE(document.LoadFromText(wsSelfClosing.c_str()).IsValid());
    // The deepest tree taken is written back whole, in both text forms.
    WideString wsDeepest = nested(XML_MAX_PARSE_DEPTH - 1);
    wsDeepest.insert((XML_MAX_PARSE_DEPTH - 1) * 3, u"<e/>");
    ASSERT_TRUE(document.LoadFromText(wsDeepest.c_str()).IsValid());
    WideString wsWritten;
    EXPECT_TRUE(document.SaveToText(wsWritten));
    EXPECT_EQ(wsWritten, wsDeepest);
    std::string sWritten;
    EXPECT_TRUE(document.SaveToUtf8Text(sWritten));
    EXPECT_EQ(sWritten, std::string(wsDeepest.begin(), wsDeepest.end()));
    // A million unclosed elements fail fast instead of exhausting anything.
    WideString wsDeep;
    for (int i = 0; i < 1000000; ++i)
        wsDeep += u"<e>";
    EXPECT_FALSE(document.LoadFromText(wsDeep.c_str()).IsValid());
}

TEST(XMLText, AttributesAsText)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Device", NS);
    root.SetAttribute(u"kzt:Name", nullptr, u"Cam <1>\r\n\"front\"");
    root.SetAttribute(u"kzt:ID", nullptr, u"7");
    WideString wsText = u"prefix";
    EXPECT_TRUE(root.GetAttributesText(wsText));
    EXPECT_EQ(wsText, u"prefix kzt:ID=\"7\" kzt:Name=\"Cam &lt;1&gt;&#13;&#10;&quot;front&quot;\"");

    CXMLElement other = document.GetRoot().AddChild(u"Other", nullptr);
    other.SetAttribute(u"kzt:ID", nullptr, u"existing");
    EXPECT_TRUE(other.SetAttributesFromText(wsText.substr(6) + u"/>"));
    WideString wsValue;
    EXPECT_TRUE(other.GetAttribute(u"kzt:Name", wsValue));
    EXPECT_EQ(wsValue, u"Cam <1>\r\n\"front\"");
    EXPECT_TRUE(other.GetAttribute(u"kzt:ID", wsValue));
    EXPECT_EQ(wsValue, u"existing");

    CXMLElement third = document.GetRoot().AddChild(u"Third", nullptr);
    EXPECT_FALSE(third.SetAttributesFromText(u" a='1' b='2'"));
    EXPECT_FALSE(third.SetAttributesFromText(u" c='3' d=4>"));
    EXPECT_TRUE(third.SetAttributesFromText(u"e='5'>"));
    EXPECT_TRUE(third.GetAttribute(u"a", wsValue));
    EXPECT_TRUE(third.GetAttribute(u"c", wsValue));
    EXPECT_FALSE(third.GetAttribute(u"d", wsValue));
    EXPECT_TRUE(third.GetAttribute(u"e", wsValue));
}

TEST(XMLText, EscapingChangesOnlyTheTableCharacters)
{
    WideString wsText(u"a\0\"&'<>\r\n\t\u00E9z", 12);
    EscapeXMLText(wsText);
    EXPECT_EQ(wsText, u"a&null;&quot;&amp;&apos;&lt;&gt;\r\n\t\u00E9z");
    std::string sText("x\"<\xC3\xA9>&'", 8);
    EscapeXMLText(sText);
    EXPECT_EQ(sText, "x&quot;&lt;\xC3\xA9&gt;&amp;&apos;");

    WideString wsDecoded = u"&lt;&amp;lt;&#x26;&#38;amp;";
    DecodeXMLEntities(wsDecoded);
    EXPECT_EQ(wsDecoded, u"<&lt;&&amp;");
}

TEST(XMLText, LengthMatchesTheWrittenText)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Root", NS);
    root.SetAttribute(u"v", nullptr, WideString(u"\0\"&'<>\r\n\t x", 11));
    CXMLElement child = root.AddChild(u"kzt:Child", NS);
    child.SetText(WideString(u"\0\"&'<>\r\n\t x", 11));
    root.AddChild(u"Padded", nullptr).SetText(u" \t\r\n padded ");
    child.AddChild(u"Empty", nullptr);
    root.AddChild(u"Leaf", nullptr).SetAttribute(u"a", nullptr, u"");
    document.SetWriteDeclaration(true);
    WideString wsText = Text(document);
    EXPECT_EQ(document.GetTree()->ToXMLLength(), static_cast<int32_t>(wsText.size()));
    CXMLDocument reread;
    ASSERT_TRUE(reread.LoadFromText(wsText.c_str()).IsValid());
    EXPECT_EQ(Text(reread), wsText);
}

// A parsed tree keeps its own copy of the input: the caller's buffer may be
// overwritten, reused for another document or freed right after parsing.
TEST(XMLText, TreeOwnsItsInput)
{
    const std::string sFirst = "<?xml version='1.0'?><kzt:R xmlns:kzt=\"urn:x\" a=\"1\"><kzt:T>one &amp; two</kzt:T>"
                               "<kzt:E b='x&lt;y' c=\"plain\"/>mixed</kzt:R>";
    const std::string sSecond = "<Other z=\"9\">second</Other>";
    CXMLDocument first;
    CXMLDocument second;
    CXMLDocument wide;
    {
        auto pBuffer = std::make_unique<char[]>(sFirst.size());
        std::memcpy(pBuffer.get(), sFirst.data(), sFirst.size());
        ASSERT_TRUE(first.LoadFromUtf8Text(pBuffer.get(), static_cast<int32_t>(sFirst.size())).IsValid());
        // The same buffer reused for the next document, then freed.
        std::memset(pBuffer.get(), 'X', sFirst.size());
        std::memcpy(pBuffer.get(), sSecond.data(), sSecond.size());
        ASSERT_TRUE(second.LoadFromUtf8Text(pBuffer.get(), static_cast<int32_t>(sSecond.size())).IsValid());
        std::memset(pBuffer.get(), 'Y', sFirst.size());
        auto pWide = std::make_unique<char16_t[]>(sSecond.size() + 1);
        std::copy(sSecond.begin(), sSecond.end(), pWide.get());
        pWide[sSecond.size()] = 0;
        ASSERT_TRUE(wide.LoadFromText(pWide.get()).IsValid());
        std::fill_n(pWide.get(), sSecond.size(), u'Z');
    }
    EXPECT_EQ(Text(first), u"<?xml version='1.0' encoding='UTF-8'?><kzt:R a=\"1\" xmlns:kzt=\"urn:x\">"
                           u"<kzt:T>one &amp; two</kzt:T><kzt:E b=\"x&lt;y\" c=\"plain\"/>mixed</kzt:R>");
    CXMLElement root = first.GetRoot();
    EXPECT_EQ(TextOf(root.GetChild(u"kzt:T")), u"one & two");
    WideString wsValue;
    EXPECT_TRUE(root.GetChild(u"kzt:E").GetAttribute(u"b", wsValue));
    EXPECT_EQ(wsValue, u"x<y");
    EXPECT_EQ(Text(second), u"<Other z=\"9\">second</Other>");
    EXPECT_EQ(Text(wide), u"<Other z=\"9\">second</Other>");
}

// Texts with references sit between plain ones in every place a text can
// be: unescaping one in place must leave its neighbours as they were, and
// texts split by child elements are joined.
TEST(XMLText, ReferencesBetweenPlainTexts)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(
        u"<r a=\"plain\" b=\"&lt;&#65;&gt;&amp;x\" c=\"after\">"
        u"<p>before</p><q>&#x1F600;&#32;&quot;q&apos; &null;z</q><s>after</s>"
        u"<m>one<x/>t&amp;wo<y k='1'/>three &#60;</m><t>tail</t></r>");
    ASSERT_TRUE(root.IsValid());
    struct SAttributeCase
    {
        const char16_t* m_wszName;
        WideString m_wsValue;
    };
    const SAttributeCase attributes[] = {{u"a", u"plain"}, {u"b", u"<A>&x"}, {u"c", u"after"}};
    for (const SAttributeCase& attribute : attributes)
    {
        WideString wsValue;
        EXPECT_TRUE(root.GetAttribute(attribute.m_wszName, wsValue)) << ToUtf8(attribute.m_wszName);
        EXPECT_EQ(wsValue, attribute.m_wsValue) << ToUtf8(attribute.m_wszName);
        // Values stay terminated where they lie.
        EXPECT_EQ(WideString(root.GetNode()->m_Attributes.Find(attribute.m_wszName)->c_str()), attribute.m_wsValue);
    }
    const WideString wsQ = WideString(u"\U0001F600 \"q' ") + u'\0' + u"z";
    struct STextCase
    {
        const char16_t* m_wszName;
        WideString m_wsText;
    };
    const STextCase texts[] = {
        {u"p", u"before"}, {u"q", wsQ}, {u"s", u"after"}, {u"m", u"onet&wothree <"}, {u"t", u"tail"}};
    for (const STextCase& text : texts)
    {
        EXPECT_EQ(TextOf(root.GetChild(text.m_wszName)), text.m_wsText) << ToUtf8(text.m_wszName);
        WideString wsName;
        root.GetChild(text.m_wszName).GetName(wsName);
        EXPECT_EQ(wsName, text.m_wszName);
    }
    EXPECT_EQ(Text(document), u"<r a=\"plain\" b=\"&lt;A&gt;&amp;x\" c=\"after\"><p>before</p>"
                              u"<q>\U0001F600 &quot;q&apos; &null;z</q><s>after</s><m><x/><y k=\"1\"/>"
                              u"onet&amp;wothree &lt;</m><t>tail</t></r>");
    // Texts set later replace parsed ones and are released with their node.
    root.GetChild(u"q").SetText(u"new");
    root.SetAttribute(u"b", nullptr, u"set");
    EXPECT_EQ(TextOf(root.GetChild(u"q")), u"new");
    EXPECT_EQ(root.RemoveChildren(u"m"), 1);
    EXPECT_EQ(Text(document), u"<r a=\"plain\" b=\"set\" c=\"after\"><p>before</p><q>new</q><s>after</s>"
                              u"<t>tail</t></r>");
}

// End tags are read against the open element's name: a longer or shorter
// name, or anything but '>' after it, is refused wherever the input ends.
TEST(XMLText, EndTagsMatchTheOpenNameExactly)
{
    const char16_t* refused[] = {u"<ab></a>",    u"<a></ab>",         u"<a></a/>",     u"<a></a",
                                 u"<kzt:A></kzt:A\t>", u"<a><b></b></a></a>", u"<a></a\0>", u"<abc></ab>c>"};
    for (const char16_t* wszInput : refused)
    {
        CXMLDocument document;
        EXPECT_FALSE(document.LoadFromText(wszInput).IsValid()) << Narrow(wszInput);
        const std::string sUtf8 = Narrow(wszInput);
        EXPECT_FALSE(document.LoadFromUtf8Text(sUtf8.data(), static_cast<int32_t>(sUtf8.size())).IsValid())
            << sUtf8;
    }
    EXPECT_EQ(Rewrite(u"<kzt:A><ab><a></a></ab>x</kzt:A>"), u"<kzt:A><ab><a/></ab>x</kzt:A>");
}

// The UTF-8 reader decodes each name, value and text into blocks of the tree
// as it meets them: texts with references between plain ones, in a buffer
// the caller overwrites and frees right after, read back as the wide reader
// reads them.
TEST(XMLText, Utf8ReaderKeepsTextsBetweenReferences)
{
    const std::string sText = "<r a=\"plain\" b=\"&lt;&#65;&gt;&amp;x\" c=\"after\"><p>before</p>"
                              "<q>&#x1F600;&#32;&quot;q&apos; &null;z \xC3\xA9</q><s>after</s>"
                              "<m>one<x/>t&amp;wo<y k='1'/>three &#60;</m><t>tail</t></r>";
    CXMLDocument document;
    {
        auto pBuffer = std::make_unique<char[]>(sText.size());
        std::memcpy(pBuffer.get(), sText.data(), sText.size());
        ASSERT_TRUE(document.LoadFromUtf8Text(pBuffer.get(), static_cast<int32_t>(sText.size())).IsValid());
        std::memset(pBuffer.get(), '<', sText.size());
    }
    CXMLElement root = document.GetRoot();
    const std::pair<const char16_t*, WideString> attributes[] = {
        {u"a", u"plain"}, {u"b", u"<A>&x"}, {u"c", u"after"}};
    for (const auto& [wszName, wsExpected] : attributes)
    {
        WideString wsValue;
        EXPECT_TRUE(root.GetAttribute(wszName, wsValue)) << ToUtf8(wszName);
        EXPECT_EQ(wsValue, wsExpected) << ToUtf8(wszName);
        EXPECT_EQ(WideString(root.GetNode()->m_Attributes.Find(wszName)->c_str()), wsExpected) << ToUtf8(wszName);
    }
    const std::pair<const char16_t*, WideString> texts[] = {
        {u"p", u"before"},
        {u"q", WideString(u"\U0001F600 \"q' ") + u'\0' + u"z \u00E9"},
        {u"s", u"after"},
        {u"m", u"onet&wothree <"},
        {u"t", u"tail"}};
    for (const auto& [wszName, wsExpected] : texts)
        EXPECT_EQ(TextOf(root.GetChild(wszName)), wsExpected) << ToUtf8(wszName);
    EXPECT_EQ(Text(document), u"<r a=\"plain\" b=\"&lt;A&gt;&amp;x\" c=\"after\"><p>before</p>"
                              u"<q>\U0001F600 &quot;q&apos; &null;z \u00E9</q><s>after</s><m><x/><y k=\"1\"/>"
                              u"onet&amp;wothree &lt;</m><t>tail</t></r>");
}

// A large UTF-8 document shares the text made for a value or text among the
// elements that repeat its bytes, with references or without, around the
// lengths the sharing compares by words and the longest it shares; more
// distinct values than places keep them. Read back as the wide reader reads
// the same text after the caller's buffer is overwritten and freed; a value
// set on one element afterwards leaves the others that shared it alone.
TEST(XMLText, Utf8ReaderSharesRepeatedValues)
{
    const std::string sLongest(64, 'w');
    const std::string repeated[] = {"1",
                                    "True",
                                    "8bytes!!",
                                    "nine byte",
                                    "sixteen bytes ok",
                                    "seventeen bytes!!",
                                    "twenty-four bytes value.",
                                    "twenty-five bytes value..",
                                    "x &amp; y",
                                    "&lt;ops&gt; \xE2\x80\x94 Zo\xC3\xAB",
                                    "&#65;&#x42;C",
                                    sLongest,
                                    sLongest + "w",
                                    "\xC3\xA9t\xC3\xA9"};
    auto valueOf = [&repeated](int i) {
        // Every third a value of its own: the places of repeated ones are
        // taken over now and then.
        return i % 3 == 2 ? "own" + std::to_string(i) : repeated[static_cast<size_t>(i) % std::size(repeated)];
    };
    std::string sText = "<r>";
    for (int i = 0; i < 3000; ++i)
        sText += "<e v=\"" + valueOf(i) + "\" w=\"" + valueOf(i + 1) + "\">" + valueOf(i + 2) + "</e>";
    sText += "<e v=\"1\">plain<x/>True</e></r>";
    CXMLDocument document;
    {
        auto pBuffer = std::make_unique<char[]>(sText.size());
        std::memcpy(pBuffer.get(), sText.data(), sText.size());
        ASSERT_TRUE(document.LoadFromUtf8Text(pBuffer.get(), static_cast<int32_t>(sText.size())).IsValid());
        std::memset(pBuffer.get(), '<', sText.size());
    }
    WideString wsWide;
    Utf8ToUtf16String(sText, wsWide);
    CXMLDocument wide;
    ASSERT_TRUE(wide.LoadFromText(wsWide.c_str()).IsValid());
    const WideString wsExpected = Text(wide);
    EXPECT_EQ(Text(document), wsExpected);
    // The joined text of the last element is made of two shared runs.
    CXMLElement last = document.GetRoot().GetFirstChild();
    while (last.GetNextSibling().IsValid())
        last = last.GetNextSibling();
    EXPECT_EQ(TextOf(last), u"plainTrue");
    // Edits of one element's texts, which were shared with many others.
    CXMLElement first = document.GetRoot().GetFirstChild();
    first.SetText(u"changed");
    first.SetAttribute(u"v", nullptr, u"changed too");
    last.SetAttribute(u"v", nullptr, u"2");
    int i = 0;
    for (CXMLElement child = document.GetRoot().GetFirstChild(); child.GetNextSibling().IsValid();
         child = child.GetNextSibling(), ++i)
    {
        WideString wsValue, wsNext;
        ASSERT_TRUE(child.GetAttribute(u"v", wsValue));
        ASSERT_TRUE(child.GetAttribute(u"w", wsNext));
        CXMLElement reread = wide.GetRoot().GetFirstChild();
        if (i == 0)
        {
            EXPECT_EQ(wsValue, u"changed too");
            EXPECT_EQ(TextOf(child), u"changed");
            continue;
        }
        // The wide tree's element at the same place holds the expected texts.
        for (int j = 0; j < i; ++j)
            reread = reread.GetNextSibling();
        WideString wsExpectedValue, wsExpectedNext;
        reread.GetAttribute(u"v", wsExpectedValue);
        reread.GetAttribute(u"w", wsExpectedNext);
        ASSERT_EQ(wsValue, wsExpectedValue) << i;
        ASSERT_EQ(wsNext, wsExpectedNext) << i;
        ASSERT_EQ(TextOf(child), TextOf(reread)) << i;
        // Terminated where they lie.
        ASSERT_EQ(WideString(child.GetNode()->m_Attributes.Find(u"v")->c_str()), wsExpectedValue) << i;
        ASSERT_EQ(WideString(child.GetNode()->m_wszText.c_str()), TextOf(reread)) << i;
        if (i > 40)
            break;
    }
    EXPECT_EQ(i, 41);
    WideString wsLastValue;
    EXPECT_TRUE(last.GetAttribute(u"v", wsLastValue));
    EXPECT_EQ(wsLastValue, u"2");
    // All the others still read as before, written whole.
    CXMLElement wideFirst = wide.GetRoot().GetFirstChild();
    wideFirst.SetText(u"changed");
    wideFirst.SetAttribute(u"v", nullptr, u"changed too");
    CXMLElement wideLast = wide.GetRoot().GetFirstChild();
    while (wideLast.GetNextSibling().IsValid())
        wideLast = wideLast.GetNextSibling();
    wideLast.SetAttribute(u"v", nullptr, u"2");
    EXPECT_EQ(Text(document), Text(wide));
}

// End tags read from UTF-8 against their start tags: names of up to and past
// sixteen bytes, a difference in their last byte, close to the end of the
// input, and bytes that differ but decode to the same name.
TEST(XMLText, Utf8EndTagsAgainstTheirStartTags)
{
    const std::pair<std::string, bool> cases[] = {
        {"<a><b/></a>", true},
        {"<abcdefghijklmnop></abcdefghijklmnop>", true},
        {"<abcdefghijklmnop></abcdefghijklmnoq>", false},
        {"<abcdefghijklmnopqrst><x/></abcdefghijklmnopqrst>", true},
        {"<abcdefghijklmnopqrst><x/></abcdefghijklmnopqrsu>", false},
        {"<r><abcdefghijklmno></abcdefghijklmno></r>  ", true},
        {"<r><abcdefghijklmno></abcdefghijklmnO></r>", false},
        {"<r><ab></abc></r>", false},
        {"<r><abc></ab></r>", false},
        {"<r><z\xC3\xA9></z\xC3\xA9></r>", true},
        {"<r><z\xC3\xA9></z\xC3\xA8></r>", false},
        {"<r><z\xED\xA0\x80></z\xEF\xBF\xBD></r>", true},
        {"<r><abcdefghijklmnopqrst></abcdefghijklmnopqrst></r>                                ", true},
        {"<r><abcdefghijklmnopqrst></abcdefghijklmnopqrsT></r>                                ", false},
        {"<r><abcdefghijklmnopqrstuvwxyz012345></abcdefghijklmnopqrstuvwxyz012345></r>" + std::string(40, ' '), true},
        {"<r><abcdefghijklmnopqrstuvwxyz012345></abcdefghijklmnopqrstuvwxyz012346></r>" + std::string(40, ' '), false},
        {"<r><abcdefghijklmnopqrstuvwxyz0123456></abcdefghijklmnopqrstuvwxyz0123456></r>" + std::string(40, ' '), true},
        {"<r><abcdefghijklmnopqrstuvwxyz0123456></abcdefghijklmnopqrstuvwxyz0123457></r>" + std::string(40, ' '), false},
    };
    for (const auto& [sText, bAccepted] : cases)
    {
        CXMLDocument document;
        EXPECT_EQ(document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid(), bAccepted)
            << sText;
    }
}

// The UTF-8 reader reads up to the first zero byte or broken sequence, found
// wherever it lies against the steps the input is looked at in.
TEST(XMLText, Utf8ReaderStopsAtZeroOrBrokenBytesAnywhere)
{
    for (size_t uiAt : {0, 1, 15, 16, 31, 32, 63, 64, 65, 127, 128, 200, 255})
    {
        const std::string sPlain = "<r>" + std::string(uiAt, 'a') + "</r>";
        for (const std::string& sStop : {std::string(1, '\0'), std::string("\xFF"), std::string("\xC3")})
        {
            // After the document: the rest is not read.
            const std::string sAfter = sPlain + sStop + "<x>" + std::string(100, 'b');
            CXMLDocument after;
            EXPECT_TRUE(after.LoadFromUtf8Text(sAfter.data(), static_cast<int32_t>(sAfter.size())).IsValid()) << uiAt;
            EXPECT_EQ(TextOf(after.GetRoot()), WideString(uiAt, u'a'));
            // Inside the text: the end tag is never met.
            const std::string sInside = "<r>" + std::string(uiAt, 'a') + sStop + "</r>" + std::string(100, ' ');
            CXMLDocument inside;
            EXPECT_FALSE(inside.LoadFromUtf8Text(sInside.data(), static_cast<int32_t>(sInside.size())).IsValid())
                << uiAt;
        }
    }
}

// Texts whose first reference follows other characters, multi-byte ones and
// runs longer than one step of the widening among them, in element texts and
// attribute values alike.
TEST(XMLText, Utf8ReaderDecodesReferencesAfterOtherCharacters)
{
    const std::pair<std::string, WideString> cases[] = {
        {"\xC3\xA9&amp;", u"\u00E9&"},
        {"Zo\xC3\xAB &lt;x&gt;", u"Zo\u00EB <x>"},
        {"\xE2\x80\x94\xF0\x9F\x98\x80 sixteen or more&#65;\xC3\xA9", u"\u2014\U0001F600 sixteen or moreA\u00E9"},
        {"a plain run of more than thirty-two bytes &amp; \xE2\x80\x94 end", u"a plain run of more than thirty-two bytes & \u2014 end"},
        {"&quot;first&quot;", u"\"first\""},
        {"&apos;&apos;&gt;&lt;&amp;", u"''><&"},
        {"a&am", u"a&am"},
        {"&lt", u"&lt"},
        {"&amp;&null;&amp;&#x41;&amp;", WideString(u"&") + u'\0' + u"&A&"},
        {"&amp;lt;&#38;amp;", u"&lt;&amp;"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9&#x263A;&bogus;", u"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u263A&bogus;"},
    };
    for (const auto& [sEncoded, wsExpected] : cases)
    {
        const std::string sText = "<r v=\"" + sEncoded + "\"><t>" + sEncoded + "</t><u>plain</u></r>";
        CXMLDocument document;
        ASSERT_TRUE(document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid()) << sText;
        WideString wsValue;
        EXPECT_TRUE(document.GetRoot().GetAttribute(u"v", wsValue)) << sText;
        EXPECT_EQ(wsValue, wsExpected) << sText;
        EXPECT_EQ(TextOf(document.GetRoot().GetChild(u"t")), wsExpected) << sText;
        EXPECT_EQ(TextOf(document.GetRoot().GetChild(u"u")), u"plain") << sText;
    }
}

// Cases of the UTF-8 reader's own ways: texts longer than a text's short
// length and than a block, documents over many blocks, end tags of names
// that are not ASCII or longer than one step of the in-place comparison, and
// bytes that end the text where the wide reader's decoding ends it.
TEST(XMLText, Utf8ReaderEdges)
{
    auto load = [](CXMLDocument& document, const std::string& sText) {
        return document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid();
    };
    {
        const std::string sLong(70000, 'a');
        const std::string sText = "<r v=\"" + sLong + "&amp;" + sLong + "\">" + sLong + "&lt;" + sLong + "</r>";
        CXMLDocument document;
        ASSERT_TRUE(load(document, sText));
        const WideString wsLong(sLong.begin(), sLong.end());
        EXPECT_EQ(TextOf(document.GetRoot()), wsLong + u"<" + wsLong);
        WideString wsValue;
        EXPECT_TRUE(document.GetRoot().GetAttribute(u"v", wsValue));
        EXPECT_EQ(wsValue, wsLong + u"&" + wsLong);
        std::string sWritten;
        ASSERT_TRUE(document.SaveToUtf8Text(sWritten));
        EXPECT_EQ(sWritten, "<r v=\"" + sLong + "&amp;" + sLong + "\">" + sLong + "&lt;" + sLong + "</r>");
    }
    {
        // Some 800 KB of texts: many blocks, each text checked. Names repeat
        // (a repeated name shares the text made for it), short and long ones,
        // more of them than places to keep them in.
        auto elementName = [](int i) {
            return (i % 3 == 0 ? "long-element-name-" : "e") + std::to_string(i % 500);
        };
        auto attributeName = [](int i) { return (i % 2 == 0 ? "n" : "attribute-name-") + std::to_string(i % 300); };
        std::string sText = "<r>";
        for (int i = 0; i < 20000; ++i)
        {
            sText += "<" + elementName(i) + " " + attributeName(i) + "=\"v" + std::to_string(i) + "\">t" +
                     std::to_string(i) + " &amp; \xE2\x80\x94</" + elementName(i) + ">";
        }
        sText += "</r>";
        CXMLDocument document;
        ASSERT_TRUE(load(document, sText));
        int i = 0;
        for (CXMLElement child = document.GetRoot().GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            WideString wsName;
            child.GetName(wsName);
            ASSERT_EQ(ToUtf8(wsName), elementName(i));
            ASSERT_EQ(child.GetNode()->m_Attributes.GetCount(), 1u);
            ASSERT_EQ(ToUtf8(child.GetNode()->m_Attributes.begin()->first), attributeName(i));
            ASSERT_EQ(ToUtf8(child.GetNode()->m_Attributes.begin()->second), "v" + std::to_string(i));
            ASSERT_EQ(ToUtf8(TextOf(child)), "t" + std::to_string(i) + " & \xE2\x80\x94");
            ++i;
        }
        EXPECT_EQ(i, 20000);
        std::string sWritten;
        ASSERT_TRUE(document.SaveToUtf8Text(sWritten));
        EXPECT_EQ(sWritten, sText);
    }
    const std::string sLongName(40, 'n');
    const std::pair<std::string, bool> cases[] = {
        {"<\xC3\xA4><b\xC3\xA9/></\xC3\xA4>", true},
        {"<\xC3\xA4></\xC3\xA5>", false},
        {"<\xC3\xA4></\xC3\xA4\xC3\xA4>", false},
        {"<" + sLongName + ">x</" + sLongName + ">", true},
        {"<" + sLongName + ">x</" + sLongName + "m>", false},
        {"<" + sLongName + ">x</" + sLongName.substr(1) + "m>", false},
        {"<" + sLongName + "></" + sLongName.substr(1) + ">", false},
        // Decoding ends at the first byte that is no UTF-8: what comes before
        // is the whole text.
        {"<a>x</a> \xFF<b>", true},
        {"<a>x\xFF</a>", false},
        {"<a>x</a>\xED\xA0", true},
        {std::string("<a>x</a>\0<b>", 12), true},
        {std::string("<a>x\0</a>", 9), false},
    };
    for (const auto& [sInput, bAccepted] : cases)
    {
        CXMLDocument document;
        EXPECT_EQ(load(document, sInput), bAccepted) << sInput;
        WideString wsWide;
        Utf8ToUtf16String(sInput, wsWide);
        CXMLDocument wide;
        EXPECT_EQ(wide.LoadFromText(wsWide.c_str()).IsValid(), bAccepted) << sInput;
    }
}
