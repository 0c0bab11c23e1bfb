// Large parsed trees, whose children lie in place in their rooms: reading
// them, and editing them afterwards, must give what a tree whose rooms hold
// addresses gives (the wide reader's, or a small document's).

#include "documents/XMLDocument.h"
#include "documents/tests/XMLTestTools.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Groups with attributes and a few children of text each, a list too long
// for one run of in-place nodes, and deeper nesting: some 100 KB.
std::string MakeLargeDocument()
{
    std::string sText = "<kzt:Root v=\"1\" xmlns:kzt=\"urn:x\"><kzt:Groups>";
    for (int i = 0; i < 600; ++i)
    {
        const std::string sIndex = std::to_string(i);
        sText += "<kzt:Group a=\"" + sIndex + "\" b=\"x&amp;y\"";
        if (i % 5 == 0 && i % 7 != 0)
        {
            sText += "/>";
            continue;
        }
        sText += ">";
        for (int j = 0; j < i % 5; ++j)
            sText += "<kzt:Item>t" + std::to_string(j) + "</kzt:Item>";
        if (i % 7 == 0)
            sText += "<kzt:Deep><kzt:Deeper c=\"" + sIndex + "\"><kzt:Deepest/></kzt:Deeper></kzt:Deep>";
        sText += "</kzt:Group>";
    }
    sText += "</kzt:Groups><kzt:Long>";
    for (int i = 0; i < 1500; ++i)
        sText += "<kzt:E n=\"" + std::to_string(i) + "\"/>";
    sText += "</kzt:Long><kzt:Tail>end</kzt:Tail></kzt:Root>";
    return sText;
}

// Every node's children name it as their parent and know their place.
void ExpectConsistent(const CXMLDocument& document)
{
    std::vector<const SXMLNode*> pending{document.GetRoot().GetNode()};
    while (!pending.empty())
    {
        const SXMLNode* pNode = pending.back();
        pending.pop_back();
        ASSERT_EQ(pNode->Tree(), document.GetTree());
        const auto& children = pNode->m_Children;
        size_t i = 0;
        for (SXMLNode* pChild : children)
        {
            ASSERT_EQ(pChild, children[i]);
            ASSERT_EQ(pChild->m_pParent.Get(), pNode);
            ASSERT_EQ(static_cast<int32_t>(pChild->m_iPosition), static_cast<int32_t>(i));
            pending.push_back(pChild);
            ++i;
        }
        ASSERT_EQ(i, children.size());
    }
}

size_t CountInPlaceRooms(const CXMLDocument& document)
{
    size_t uiCount = 0;
    std::vector<const SXMLNode*> pending{document.GetRoot().GetNode()};
    while (!pending.empty())
    {
        const SXMLNode* pNode = pending.back();
        pending.pop_back();
        uiCount += pNode->m_Children.HoldsNodes();
        pending.insert(pending.end(), pNode->m_Children.begin(), pNode->m_Children.end());
    }
    return uiCount;
}

CXMLElement Group(const CXMLDocument& document, int iIndex)
{
    CXMLElement group = document.GetRoot().GetChild(u"kzt:Groups").GetFirstChild();
    for (int i = 0; i < iIndex && group.IsValid(); ++i)
        group = group.GetNextSibling();
    return group;
}
}

TEST(XMLLargeTree, ParsedRoomsHoldTheirChildrenInPlace)
{
    const std::string sText = MakeLargeDocument();
    CXMLDocument document;
    ASSERT_TRUE(document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid());
    EXPECT_GT(CountInPlaceRooms(document), 500u);
    ExpectConsistent(document);
    EXPECT_TRUE(Utf8(document) == sText);
    CXMLElement group = Group(document, 13);
    WideString wsValue;
    ASSERT_TRUE(group.GetAttribute(u"a", wsValue));
    EXPECT_EQ(wsValue, u"13");
    EXPECT_EQ(group.GetChild(u"kzt:Item").GetNextSibling().GetNextSibling().GetNode()->m_wszText, u"t2");
    std::vector<WideString> names;
    for (auto it = group.GetNode()->m_Children.rbegin(); it != group.GetNode()->m_Children.rend(); ++it)
        names.emplace_back((*it)->m_wszName);
    EXPECT_EQ(names, (std::vector<WideString>{u"kzt:Item", u"kzt:Item", u"kzt:Item"}));
}

// Each edit is made on a large parsed tree (rooms in place) and on the same
// tree read from wide text (rooms of addresses); both must write the same.
TEST(XMLLargeTree, EditsAfterParsingMatchATreeOfAddresses)
{
    const std::string sText = MakeLargeDocument();
    using FEdit = std::function<void(CXMLDocument&)>;
    const std::pair<const char*, FEdit> edits[] = {
        {"child appended", [](CXMLDocument& d) { Group(d, 4).AddChild(u"kzt:Item", nullptr).SetText(u"new"); }},
        {"children removed", [](CXMLDocument& d) { EXPECT_EQ(Group(d, 9).RemoveChildren(u"kzt:Item"), 4); }},
        {"last child removed", [](CXMLDocument& d) { EXPECT_TRUE(Group(d, 8).RemoveLastChild()); }},
        {"attributes added",
         [](CXMLDocument& d) {
             CXMLElement group = Group(d, 14);
             for (int i = 0; i < 20; ++i)
                 group.SetAttributeInt(u"z" + ToUtf16(std::to_string(i)), nullptr, i);
             group.AddChild(u"kzt:After", nullptr);
         }},
        {"attributes read onto children in place",
         [](CXMLDocument& d) { Group(d, 9).SetAttributesFromText(u"c='1' a='dup' d='2'"); }},
        {"namespace declared", [](CXMLDocument& d) { Group(d, 12).DeclareNamespace(u"p", u"urn:p"); }},
        {"child under attributes only",
         [](CXMLDocument& d) {
             CXMLElement element = d.GetRoot().GetChild(u"kzt:Long").GetFirstChild().GetNextSibling();
             element.AddChild(u"kzt:Under", nullptr).SetAttribute(u"u", nullptr, u"1");
             element.SetAttribute(u"m", nullptr, u"2");
         }},
        {"subtree copied",
         [](CXMLDocument& d) { d.GetRoot().GetChild(u"kzt:Tail").AddChildCopy(Group(d, 21)); }},
        {"copied into itself", [](CXMLDocument& d) { Group(d, 28).AddChildCopy(Group(d, 28)); }},
        {"text set", [](CXMLDocument& d) { Group(d, 3).GetFirstChild().GetNextSibling().SetText(u"changed"); }},
        {"items swapped",
         [](CXMLDocument& d) {
             SXMLNode* pGroup = Group(d, 4).GetNode();
             std::swap(pGroup->m_Children.front(), pGroup->m_Children.back());
             for (size_t i = 0; i < pGroup->m_Children.size(); ++i)
                 pGroup->m_Children[i]->m_iPosition = static_cast<int32_t>(i);
             pGroup->m_Children.front()->m_wszText = CXMLTreeText();
         }},
        {"all cleared then refilled",
         [](CXMLDocument& d) {
             CXMLElement group = Group(d, 7);
             while (group.RemoveLastChild())
             {
             }
             group.AddChild(u"kzt:Only", nullptr);
         }},
        {"long list removed", [](CXMLDocument& d) { EXPECT_EQ(d.GetRoot().GetChild(u"kzt:Long").RemoveChildren(u"kzt:E"), 1500); }},
    };
    for (const auto& [szEdit, fnEdit] : edits)
    {
        CXMLDocument inPlace;
        ASSERT_TRUE(inPlace.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid());
        CXMLDocument addresses;
        ASSERT_TRUE(addresses.LoadFromText(ToUtf16(sText).c_str()).IsValid());
        ASSERT_EQ(CountInPlaceRooms(addresses), 0u);
        fnEdit(inPlace);
        fnEdit(addresses);
        ExpectConsistent(inPlace);
        // Compared whole, reported by size: the texts are long.
        const std::string sEdited = Utf8(inPlace);
        EXPECT_TRUE(sEdited == Utf8(addresses)) << szEdit << ": " << sEdited.size() << " " << Utf8(addresses).size();
        EXPECT_NE(sEdited, sText) << szEdit;
        // Parsed again in place of the edited tree, which goes whole.
        ASSERT_TRUE(inPlace.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid()) << szEdit;
        EXPECT_TRUE(Utf8(inPlace) == sText) << szEdit;
    }
}

// A large text refused anywhere gives its new nodes back and keeps the tree.
TEST(XMLLargeTree, RefusedLargeTextKeepsThePreviousTree)
{
    const std::string sText = MakeLargeDocument();
    CXMLDocument document;
    ASSERT_TRUE(document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid());
    for (size_t uiCut : {sText.size() / 3, sText.size() / 2, sText.size() - 20})
    {
        EXPECT_FALSE(document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(uiCut)).IsValid()) << uiCut;
        EXPECT_TRUE(Utf8(document) == sText) << uiCut;
    }
}

// Attributes that need sorting, repeat a name or are too many to go before
// children in place, on elements with children, in a large document: both
// readers must agree, and a text cut inside such a list is refused whole.
TEST(XMLLargeTree, ManyOrUnorderedAttributesBeforeChildren)
{
    auto attributes = [](int iCount) {
        std::string sText;
        for (int i = iCount - 1; i >= 0; --i)
            sText += " n" + std::to_string(1000 + i) + "='" + std::to_string(i) + "'";
        return sText;
    };
    std::string sText = "<r>";
    for (int i = 0; i < 300; ++i)
        sText += "<g z='1' b='2' z='3'><c/><c a='1'/></g><h" + attributes(40) + "><c/></h><k" + attributes(70) +
                 "><c/>t<c/></k>";
    sText += "</r>";
    const size_t uiCut = sText.rfind("<k");
    CXMLDocument inPlace;
    ASSERT_TRUE(inPlace.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid());
    CXMLDocument addresses;
    ASSERT_TRUE(addresses.LoadFromText(ToUtf16(sText).c_str()).IsValid());
    ExpectConsistent(inPlace);
    const std::string sWritten = Utf8(inPlace);
    EXPECT_TRUE(sWritten == Utf8(addresses));
    CXMLElement g = inPlace.GetRoot().GetFirstChild();
    WideString wsValue;
    EXPECT_TRUE(g.GetAttribute(u"z", wsValue));
    EXPECT_EQ(wsValue, u"1");
    EXPECT_EQ(g.GetNode()->m_Attributes.GetCount(), 2u);
    CXMLElement k = g.GetNextSibling().GetNextSibling();
    EXPECT_EQ(k.GetNode()->m_Attributes.GetCount(), 70u);
    EXPECT_TRUE(k.GetAttribute(u"n1069", wsValue));
    EXPECT_EQ(wsValue, u"69");
    EXPECT_EQ(k.GetNode()->m_Children.size(), 2u);
    // Cut inside the last list of 70 attributes.
    ASSERT_NE(sText.find("n1030='30'", uiCut), std::string::npos);
    const size_t uiInside = sText.find("n1030='30'", uiCut) + 4;
    EXPECT_FALSE(inPlace.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(uiInside)).IsValid());
    EXPECT_TRUE(Utf8(inPlace) == sWritten);
}
