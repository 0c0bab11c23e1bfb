#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/tests/XMLTestTools.h"

#include <gtest/gtest.h>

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
