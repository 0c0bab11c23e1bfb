// Hostile input: every case here must parse or fail in time linear in its
// size (quadratic handling of any of them would take hours, not seconds).

#include "documents/XMLDocument.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
// Each char becomes one wide unit, which is right for ASCII text alone; a multi-byte UTF-8
// character would come out as several units.
WideString Widen(const std::string& sText) { return WideString(sText.begin(), sText.end()); }

WideString Repeat(WideStringView wsPiece, size_t uiCount)
{
    WideString wsText;
    // One allocation for the full length keeps building the input linear as well.
    wsText.reserve(wsPiece.size() * uiCount);
    for (size_t i = 0; i < uiCount; ++i)
        wsText.append(wsPiece);
    return wsText;
}

size_t CountChildren(CXMLElement element)
{
    size_t uiCount = 0;
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        ++uiCount;
    return uiCount;
}
}

TEST(XMLHostile, MillionAttributesInReverseOrderOnOneElement)
{
    // The number is padded to seven digits so that ordinal order equals numeric order: i = 5 gives
    // " a0000005='5'". The longest piece is 18 characters and fits the buffer.
    constexpr int COUNT = 1000000;
    std::string sText = "<e";
    char szAttribute[32];
    for (int i = COUNT - 1; i >= 0; --i)
    {
        std::snprintf(szAttribute, sizeof(szAttribute), " a%07d='%d'", i, i);
        sText += szAttribute;
    }
    sText += "/>";
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(Widen(sText).c_str());
    ASSERT_TRUE(root.IsValid());
    ASSERT_EQ(root.GetNode()->m_Attributes.GetCount(), size_t(COUNT));
    // The text starts with a0999999, so a0000000 in front shows that the map was sorted.
    EXPECT_EQ(root.GetNode()->m_Attributes.begin()->first, u"a0000000");
    WideString wsValue;
    EXPECT_TRUE(root.GetAttribute(u"a0999999", wsValue));
    EXPECT_EQ(wsValue, u"999999");
    WideString wsWritten;
    ASSERT_TRUE(document.SaveToText(wsWritten));
    EXPECT_TRUE(wsWritten.starts_with(u"<e a0000000=\"0\" a0000001=\"1\""));
}

TEST(XMLHostile, MillionCopiesOfOneAttributeKeepTheFirst)
{
    WideString wsText = u"<e" + Repeat(u" a='1' b='2'", 1000000) + u" a='last'/>";
    // Units 3 to 8 are the first "a='1' ". The replacement has the same length, so only the first
    // of the copies says 0 and a later one winning would show as 1 or last.
    wsText.replace(3, 6, u"a='0' ");
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(wsText.c_str());
    ASSERT_TRUE(root.IsValid());
    EXPECT_EQ(root.GetNode()->m_Attributes.GetCount(), 2u);
    WideString wsValue;
    EXPECT_TRUE(root.GetAttribute(u"a", wsValue));
    EXPECT_EQ(wsValue, u"0");
}

TEST(XMLHostile, HundredThousandSiblings)
{
    WideString wsText = u"<r>" + Repeat(u"<kzt:Device kzt:ID='1'>x</kzt:Device><o/>", 50000) + u"</r>";
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(wsText.c_str());
    ASSERT_TRUE(root.IsValid());
    EXPECT_EQ(CountChildren(root), 100000u);
    // The removed elements alternate with the kept ones, so closing the gap after each removal on
    // its own would move the rest of the list 50000 times.
    EXPECT_EQ(root.RemoveChildren(u"o"), 50000);
    EXPECT_EQ(CountChildren(root), 50000u);
    WideString wsWritten;
    ASSERT_TRUE(document.SaveToText(wsWritten));
    EXPECT_EQ(wsWritten, u"<r>" + Repeat(u"<kzt:Device kzt:ID=\"1\">x</kzt:Device>", 50000) + u"</r>");
}

TEST(XMLHostile, MillionEntitiesInTenMegabytes)
{
    // 250000 groups of four references, padded to about 10 MB.
    WideString wsGroup = u"&amp;&#x41;&#66;&lt;" + WideString(20, u'.');
    // A group is 20 units of references and 20 dots, so 125000 groups make 5 million units in the
    // attribute and as many in the text. Each group decodes to 24 units.
    WideString wsText = u"<r v='" + Repeat(wsGroup, 125000) + u"'>" + Repeat(wsGroup, 125000) + u"</r>";
    ASSERT_GT(wsText.size(), 5000000u);
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(wsText.c_str());
    ASSERT_TRUE(root.IsValid());
    WideString wsExpected = Repeat(u"&AB<" + WideString(20, u'.'), 125000);
    WideString wsValue;
    EXPECT_TRUE(root.GetAttribute(u"v", wsValue));
    EXPECT_EQ(wsValue, wsExpected);
    EXPECT_TRUE(root.GetText(wsValue));
    EXPECT_EQ(wsValue, wsExpected);
}

TEST(XMLHostile, ReferencesWithoutSemicolonStayLinear)
{
    // Each "&#" looks for a ';' that never comes.
    WideString wsRun = Repeat(u"&#", 1000000);
    WideString wsText = u"<r v='" + wsRun + u"'>" + wsRun + u"</r>";
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(wsText.c_str());
    ASSERT_TRUE(root.IsValid());
    WideString wsValue;
    EXPECT_TRUE(root.GetText(wsValue));
    // References that never end are kept as the literal characters they were.
    EXPECT_EQ(wsValue, wsRun);
    // And one ';' at the very end makes the first reference swallow the run.
    DecodeXMLEntities(wsRun += u";");
    // The single reference now has a body without a number, and it decodes to one zero unit.
    EXPECT_EQ(wsRun, WideString(1, u'\0'));
}

TEST(XMLHostile, UnterminatedConstructsFail)
{
    const size_t SIZE = 10000000;
    // The repeat counts divide SIZE by the length of the piece, so each input has about 10 million
    // units. The run of open elements nests over 3 million deep, which also rules out recursion in
    // parsing and in dropping what was built.
    const WideString inputs[] = {
        u"<r>" + WideString(SIZE, u'x'),
        u"<r a='" + WideString(SIZE, u'x'),
        u"<r" + Repeat(u" a", SIZE / 2),
        u"<r a" + WideString(SIZE, u' '),
        u"<" + WideString(SIZE, u'r'),
        u"<r>" + Repeat(u"<e>", SIZE / 3),
        u"<r>" + Repeat(u"<?p a='1'?>", SIZE / 11),
        Repeat(u"<?p", SIZE / 3),
    };
    for (const WideString& wsInput : inputs)
    {
        CXMLDocument document;
        EXPECT_FALSE(document.LoadFromText(wsInput.c_str()).IsValid());
    }
}
