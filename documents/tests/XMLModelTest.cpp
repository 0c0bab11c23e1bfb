/*
 * Builds, parses, copies and drops XML trees through document and element handles, then checks
 * them by their written text or directly by the fields of their nodes. Document handles share one
 * counted tree, and elements point at nodes within it, so many tests are about what stays valid
 * when nodes or handles go. The threaded tests drop trees on other threads than their makers and
 * check that reused memory does not mix up their contents. The rest covers the enum and parameter
 * helpers of XMLRecords and which strings a tree may point at without copying.
 */
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/tests/XMLTestTools.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace
{
// Expected texts are put together from this constant, except in the test of borrowed constants,
// which spells the URI out and has to change with it.
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// Copies the attributes in their stored order, so a comparison with a list checks the order too.
// The element must be valid, as its node is read without a test.
std::vector<std::pair<WideString, WideString>> AttributesOf(const CXMLElement& element)
{
    return {element.GetNode()->m_Attributes.begin(), element.GetNode()->m_Attributes.end()};
}
}

TEST(XMLModel, NewDocumentHasNoRoot)
{
    CXMLDocument document;
    EXPECT_FALSE(document.GetRoot().IsValid());
    std::map<WideString, WideString> prefixes{{u"p", u"kept"}};
    // Prefixes are added to the caller's map, which is not cleared first; without a root nothing
    // is added.
    document.GetNamespacePrefixes(prefixes);
    EXPECT_EQ(prefixes, (std::map<WideString, WideString>{{u"p", u"kept"}}));
    WideString wsText = u"untouched";
    EXPECT_FALSE(document.SaveToText(wsText));
    EXPECT_EQ(wsText, u"untouched");
}

TEST(XMLModel, NamespaceDeclarationRule)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    EXPECT_EQ(AttributesOf(root), (std::vector<std::pair<WideString, WideString>>{{u"xmlns:kzt", NS}}));

    // The prefix is already bound to this URI by the root, so no second declaration is written.
    CXMLElement text = root.AddChild(u"kzt:Text", NS);
    EXPECT_TRUE(AttributesOf(text).empty());
    CXMLElement other = root.AddChild(u"o:Item", u"urn:other");
    EXPECT_EQ(AttributesOf(other), (std::vector<std::pair<WideString, WideString>>{{u"xmlns:o", u"urn:other"}}));
    // The same prefix with another URI has to be declared again on the child, or the child would
    // inherit the root's binding.
    CXMLElement rebound = root.AddChild(u"kzt:Item", u"urn:other");
    EXPECT_EQ(AttributesOf(rebound), (std::vector<std::pair<WideString, WideString>>{{u"xmlns:kzt", u"urn:other"}}));
    // A name without a prefix is declared as the default namespace, and its child below then
    // inherits that.
    CXMLElement plain = root.AddChild(u"Plain", u"urn:default");
    EXPECT_EQ(AttributesOf(plain), (std::vector<std::pair<WideString, WideString>>{{u"xmlns", u"urn:default"}}));
    CXMLElement plainChild = plain.AddChild(u"Inner", u"urn:default");
    EXPECT_TRUE(AttributesOf(plainChild).empty());
    // An empty or null URI means that no namespace was asked for, even when the prefix is bound
    // nowhere, as with x.
    CXMLElement none = root.AddChild(u"kzt:None", u"");
    EXPECT_TRUE(AttributesOf(none).empty());
    CXMLElement nullURI = root.AddChild(u"x:None", nullptr);
    EXPECT_TRUE(AttributesOf(nullURI).empty());

    // "kzt:" and "kzt" declare the same attribute.
    CXMLElement declared = root.AddChild(u"Declared", nullptr);
    declared.DeclareNamespace(u"kzt:", u"urn:x");
    declared.DeclareNamespace(u"kzt", u"urn:y");
    EXPECT_EQ(AttributesOf(declared), (std::vector<std::pair<WideString, WideString>>{{u"xmlns:kzt", u"urn:y"}}));
    // An explicit declaration is stored even though the root already binds the prefix to the same
    // URI; the check for a binding in scope belongs to adding children.
    declared.DeclareNamespace(u"kzt", NS);
    EXPECT_EQ(AttributesOf(declared), (std::vector<std::pair<WideString, WideString>>{{u"xmlns:kzt", NS}}));
}

TEST(XMLModel, CreateRootReplacesTheOldTree)
{
    CXMLDocument document;
    CXMLElement first = document.CreateRoot(u"First", nullptr);
    first.AddChild(u"Child", nullptr).AddChild(u"Grandchild", nullptr);
    CXMLElement second = document.CreateRoot(u"Second", nullptr);
    EXPECT_EQ(document.GetRoot(), second);
    // The old root had a child and a grandchild, and none of them may show up under the new one.
    // The handle to the old root is not used again.
    EXPECT_EQ(Text(document), u"<Second/>");
}

// The lookup by qualified name compares the name as written, while the lookup by parts resolves
// each prefix to its URI first. Three children share the local name here, so the two lookups give
// different answers.
TEST(XMLModel, ChildLookupByQualifiedNameAndByParts)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    CXMLElement unprefixed = root.AddChild(u"Name", nullptr);
    CXMLElement otherPrefix = root.AddChild(u"p:Name", NS);
    // With the product URI, the unprefixed child fails because no default namespace is in scope.
    // The child with prefix p declares the URI itself and comes before this one, so it wins the
    // lookup by parts.
    CXMLElement product = root.AddChild(u"kzt:Name", NS);

    EXPECT_EQ(root.GetChild(u"kzt:Name"), product);
    EXPECT_FALSE(root.GetChild(u"kzt:Missing").IsValid());
    // By parts: the first child whose prefix resolves to the URI.
    EXPECT_EQ(root.GetChildByParts(u"Name", NS), otherPrefix);
    EXPECT_FALSE(root.GetChildByParts(u"Name", u"urn:none").IsValid());

    CXMLDocument second;
    CXMLElement secondRoot = second.CreateRoot(u"Root", nullptr);
    CXMLElement bare = secondRoot.AddChild(u"Name", nullptr);
    EXPECT_FALSE(secondRoot.GetChildByParts(u"Name", NS).IsValid());
    // Declaring the default namespace after the child was added is enough to make it match, so the
    // URI is worked out at lookup and not stored with the child.
    secondRoot.DeclareNamespace(u"", NS);
    EXPECT_EQ(secondRoot.GetChildByParts(u"Name", NS), bare);
    (void)unprefixed;
}

TEST(XMLModel, SplitNameResolvesUpward)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    CXMLElement child = root.AddChild(u"kzt:Item", NS);
    WideString wsLocal, wsURI;
    // The child has no declaration of its own; its URI comes from the root above it.
    EXPECT_TRUE(child.SplitName(wsLocal, wsURI));
    EXPECT_EQ(wsLocal, u"Item");
    EXPECT_EQ(wsURI, NS);
    CXMLElement unbound = child.AddChild(u"q:Thing", nullptr);
    wsURI = u"old";
    // The result tells whether the prefix was resolved. On failure the local name is still given,
    // and the old URI is cleared so that the caller cannot mistake it for an answer.
    EXPECT_FALSE(unbound.SplitName(wsLocal, wsURI));
    EXPECT_EQ(wsLocal, u"Thing");
    EXPECT_TRUE(wsURI.empty());
    EXPECT_FALSE(CXMLElement().SplitName(wsLocal, wsURI));
    // An invalid element clears the local name left by the call before.
    EXPECT_TRUE(wsLocal.empty());
}

TEST(XMLModel, GetOrAddChildHonoursTheCreateFlag)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    // With the flag off this is a plain lookup, and a miss leaves the tree unchanged.
    EXPECT_FALSE(root.GetOrAddChild(u"kzt:Field", NS, false).IsValid());
    EXPECT_FALSE(root.GetFirstChild().IsValid());
    CXMLElement added = root.GetOrAddChild(u"kzt:Field", NS, true);
    EXPECT_TRUE(added.IsValid());
    // The second call finds the child of the first; the missing sibling below shows that no
    // duplicate was added.
    EXPECT_EQ(root.GetOrAddChild(u"kzt:Field", NS, true), added);
    EXPECT_FALSE(added.GetNextSibling().IsValid());
}

TEST(XMLModel, AttributesAreKeptInOrdinalOrder)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Parameter", NS);
    // The names are set out of order and one of them twice. Setting an existing name replaces its
    // value in place, and kzt:N goes before kzt:Name because a shorter name sorts before one that
    // continues it.
    root.SetAttribute(u"kzt:Value", nullptr, u"1");
    root.SetAttribute(u"kzt:Name", nullptr, u"first");
    root.SetAttribute(u"kzt:Name", nullptr, u"Size");
    root.SetAttribute(u"kzt:N", nullptr, u"prefix sorts first");
    EXPECT_EQ(Text(document),
              WideString(u"<kzt:Parameter kzt:N=\"prefix sorts first\" kzt:Name=\"Size\" kzt:Value=\"1\" xmlns:kzt=\"") +
                  NS + u"\"/>");
    WideString wsValue = u"keep";
    EXPECT_FALSE(root.GetAttribute(u"kzt:Missing", wsValue));
    EXPECT_EQ(wsValue, u"keep");
    EXPECT_TRUE(root.GetAttribute(u"kzt:Name", wsValue));
    EXPECT_EQ(wsValue, u"Size");
    // A value set from the element's own values: the old value is still read
    // while the new one is made.
    const CXMLAttributeMap& attributes = root.GetNode()->m_Attributes;
    // The value passed in is the stored value about to be replaced, so it must be read before its
    // memory is given up.
    root.SetAttribute(u"kzt:Name", nullptr, *attributes.Find(u"kzt:Name"));
    // Value takes the text of N here, and N is emptied only afterwards, so the expected output has
    // the old text of N under Value.
    root.SetAttribute(u"kzt:Value", nullptr, *attributes.Find(u"kzt:N"));
    root.SetAttribute(u"kzt:N", nullptr, u"");
    EXPECT_EQ(Text(document),
              WideString(u"<kzt:Parameter kzt:N=\"\" kzt:Name=\"Size\" kzt:Value=\"prefix sorts first\" xmlns:kzt=\"") +
                  NS + u"\"/>");
}

TEST(XMLModel, AttributesSetInReverseOrderAllFit)
{
    // Each insertion before the last name used to double the room even when
    // it had space: the 33rd such name asked for 2^32 entries.
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"r", nullptr);
    std::vector<std::pair<WideString, WideString>> expected;
    // Counting down from z to A gives 58 names, such as zz and then yy, and each has to go in
    // front of the ones already stored. Some of the units between the letters are not name
    // characters, which does not matter because the map is read directly and never written as XML.
    for (char16_t c = u'z'; c >= u'A'; --c)
    {
        const WideString wsName(2, c);
        root.SetAttribute(wsName, nullptr, WideString(1, c));
        expected.insert(expected.begin(), {wsName, WideString(1, c)});
    }
    EXPECT_EQ(AttributesOf(root), expected);
}

TEST(XMLModel, GetAttributeNSMatchesResolvedPrefixes)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"Envelope", nullptr);
    root.DeclareNamespace(u"a", u"urn:a");
    root.DeclareNamespace(u"", u"urn:default");
    CXMLElement child = root.AddChild(u"Body", nullptr);
    child.SetAttribute(u"b:Id", nullptr, u"unbound");
    child.SetAttribute(u"a:Id", nullptr, u"from a");
    child.SetAttribute(u"Plain", nullptr, u"default namespace");
    WideString wsValue;
    // The prefix a is bound on the root, not on the element that has the attribute, so the search
    // goes up through the parents.
    EXPECT_TRUE(child.GetAttributeNS(u"Id", u"urn:a", wsValue));
    EXPECT_EQ(wsValue, u"from a");
    // A name without a prefix is resolved through the default namespace in scope, here the root's.
    // Plain therefore matches urn:default and not the empty URI.
    EXPECT_TRUE(child.GetAttributeNS(u"Plain", u"urn:default", wsValue));
    EXPECT_EQ(wsValue, u"default namespace");
    EXPECT_FALSE(child.GetAttributeNS(u"Plain", u"", wsValue));
    // The prefix b is declared nowhere, so b:Id matches no URI, not even one that resembles its
    // prefix.
    EXPECT_FALSE(child.GetAttributeNS(u"Id", u"urn:b", wsValue));
}

TEST(XMLModel, RemoveChildrenRenumbersPositions)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"Root", nullptr);
    root.AddChild(u"A", nullptr);
    CXMLElement second = root.AddChild(u"B", nullptr);
    root.AddChild(u"A", nullptr);
    CXMLElement fourth = root.AddChild(u"C", nullptr);
    // The children are A, B, A, C. Afterwards B has moved from position 1 to 0 and C from 3 to 1,
    // and stepping from B to C works only if both were renumbered.
    EXPECT_EQ(root.RemoveChildren(u"A"), 2);
    EXPECT_EQ(root.GetFirstChild(), second);
    EXPECT_EQ(second.GetNextSibling(), fourth);
    EXPECT_FALSE(fourth.GetNextSibling().IsValid());
    EXPECT_EQ(root.RemoveChildren(u"A"), 0);
    // C goes first and then B, so B must lose its next sibling in between. The third call finds an
    // empty list and returns false.
    EXPECT_TRUE(root.RemoveLastChild());
    EXPECT_FALSE(second.GetNextSibling().IsValid());
    EXPECT_TRUE(root.RemoveLastChild());
    EXPECT_FALSE(root.RemoveLastChild());
    EXPECT_EQ(Text(document), u"<Root/>");
}

// A name or namespace read from the tree itself stays good while the nodes
// it came from are destroyed: every child of that name goes, and a new root
// named after the old one gets the old one's declaration.
// A node's position lies beside its tree and parent pointers: each keeps
// its value when another is set, positions past 16 bits included, and
// siblings are found across that boundary.
TEST(XMLModel, PositionTreeAndParentOfANodeAreKeptApart)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"r", nullptr);
    CXMLElement other = root.AddChild(u"o", nullptr);
    // More than 65536 children, so the last positions do not fit in 16 bits. The element named o
    // takes position 0 and the others follow it.
    constexpr int32_t COUNT = 70000;
    for (int32_t i = 1; i < COUNT; ++i)
        root.AddChild(u"c", nullptr);
    SXMLNode* pRoot = root.GetNode();
    ASSERT_EQ(pRoot->m_Children.size(), size_t(COUNT));
    // Both ends of the list and the two positions on either side of the 16-bit boundary.
    for (int32_t iPosition : {0, 1, 65535, 65536, COUNT - 1})
    {
        SXMLNode* pChild = pRoot->m_Children[static_cast<size_t>(iPosition)];
        EXPECT_EQ(pChild->m_iPosition, iPosition);
        EXPECT_EQ(pChild->m_pParent, pRoot);
        EXPECT_EQ(pChild->m_pTree, document.GetTree());
        if (iPosition + 1 < COUNT)
        {
            EXPECT_EQ(CXMLElement(pChild).GetNextSibling().GetNode(), pRoot->m_Children[size_t(iPosition) + 1]);
        }
    }
    SXMLNode* pLast = pRoot->m_Children.back();
    // Only the field is changed; the node stays in the root's list. The tree is inconsistent from
    // here until parent and position are put back below, so no sibling lookup may come in between.
    pLast->m_pParent = other.GetNode();
    EXPECT_EQ(pLast->m_iPosition, COUNT - 1);
    EXPECT_EQ(pLast->m_pParent, other.GetNode());
    // The value has bits set in both its upper and its lower half, so losing either half would
    // show.
    pLast->m_iPosition = 0x7FFF1234;
    EXPECT_EQ(pLast->m_iPosition, 0x7FFF1234);
    EXPECT_EQ(pLast->m_pParent, other.GetNode());
    EXPECT_EQ(pLast->m_pTree, document.GetTree());
    pLast->m_pParent = pRoot;
    pLast->m_iPosition = COUNT - 1;
    EXPECT_FALSE(CXMLElement(pLast).GetNextSibling().IsValid());
    // The node's own children share a word with its position: growing and
    // freeing their room keeps it.
    CXMLElement last(pLast);
    // Nine children are added one at a time to a node that had none, so the room of its list has
    // to be made and enlarged while the position stays put.
    for (int32_t i = 0; i < 9; ++i)
        last.AddChild(u"g", nullptr);
    EXPECT_EQ(pLast->m_iPosition, COUNT - 1);
    EXPECT_EQ(pLast->m_Children.size(), size_t(9));
    EXPECT_EQ(pLast->m_Children[8]->m_pTree, document.GetTree());
    EXPECT_EQ(last.RemoveChildren(u"g"), 9);
    EXPECT_EQ(pLast->m_iPosition, COUNT - 1);
    // The removed child was the first, so all the others move down by one: the last goes from
    // 69999 to 69998.
    EXPECT_EQ(root.RemoveChildren(u"o"), 1);
    EXPECT_EQ(pLast->m_iPosition, COUNT - 2);
    // This node had position 65536 before, so renumbering has crossed the 16-bit boundary
    // downwards.
    EXPECT_EQ(pRoot->m_Children[65535]->m_iPosition, 65535);
}

// Every node finds its tree, whichever way it came into it: parsed (UTF-8 and
// wide), added, copied, made the root, left after a removal.
TEST(XMLModel, EveryNodeFindsItsTree)
{
    // Returns the number of nodes reached from the root, or 0 as soon as one names another tree,
    // so a single comparison checks both the count and the links. The document needs a root.
    auto allNodesFind = [](const CXMLDocument& document) {
        std::vector<const SXMLNode*> pending{document.GetRoot().GetNode()};
        size_t uiCount = 0;
        while (!pending.empty())
        {
            const SXMLNode* pNode = pending.back();
            pending.pop_back();
            if (pNode->m_pTree != document.GetTree())
                return size_t(0);
            ++uiCount;
            pending.insert(pending.end(), pNode->m_Children.begin(), pNode->m_Children.end());
        }
        return uiCount;
    };
    const std::string sText = "<r a='1'><b><c x='2'/><c>t</c></b><d/>text<e><f><g/></f></e></r>";
    CXMLDocument parsed;
    ASSERT_TRUE(parsed.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid());
    // The eight elements are r, b, two c, d, e, f and g; text is not a node.
    EXPECT_EQ(allNodesFind(parsed), 8u);
    CXMLDocument wide;
    ASSERT_TRUE(wide.LoadFromText(u"<r><b><c/></b><d/></r>").IsValid());
    EXPECT_EQ(allNodesFind(wide), 4u);
    CXMLDocument built;
    CXMLElement root = built.CreateRoot(u"kzt:R", NS);
    // Three nodes so far: the root, A and B. The copied document adds eight, and the copy of A
    // with its B adds two, which makes 13.
    root.AddChild(u"kzt:A", nullptr).AddChild(u"kzt:B", nullptr).SetAttributeInt(u"kzt:N", nullptr, 1);
    root.AddChildCopy(parsed.GetRoot());
    root.AddChildCopy(root.GetFirstChild());
    EXPECT_EQ(allNodesFind(built), 13u);
    // Both A elements go together with the B inside each, so four of the 13 nodes leave.
    EXPECT_EQ(root.RemoveChildren(u"kzt:A"), 2);
    EXPECT_EQ(allNodesFind(built), 9u);
    // A new root drops the previous nodes from the tree, leaving the root and its child.
    built.CreateRoot(u"kzt:Other", nullptr).AddChild(u"kzt:X", nullptr);
    EXPECT_EQ(allNodesFind(built), 2u);
}

TEST(XMLModel, NamesTakenFromTheTreeOutliveTheNodesTheyName)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Root", NS);
    for (const char16_t* wszName : {u"kzt:Item", u"kzt:Other", u"kzt:Item", u"kzt:Item"})
        root.AddChild(wszName, nullptr);
    const SXMLNode* pFirst = root.GetFirstChild().GetNode();
    // The name passed in belongs to the first node to be removed and is still needed to match the
    // two items after it.
    EXPECT_EQ(root.RemoveChildren(pFirst->m_wszName), 3);
    EXPECT_EQ(Text(document), WideString(u"<kzt:Root xmlns:kzt=\"") + NS + u"\"><kzt:Other/></kzt:Root>");

    const SXMLNode* pRoot = root.GetNode();
    // Both arguments point into the old root, which this call replaces, so they must be used or
    // copied before it is destroyed.
    document.CreateRoot(pRoot->m_wszName, pRoot->m_Attributes.Find(u"xmlns:kzt")->c_str());
    EXPECT_EQ(Text(document), WideString(u"<kzt:Root xmlns:kzt=\"") + NS + u"\"/>");
}

TEST(XMLModel, CopySurvivesTheSourceDocument)
{
    CXMLDocument target;
    CXMLElement log = target.CreateRoot(u"kzt:LogMessages", NS);
    {
        // The source document ends with this block, while the text of the target is compared after
        // it. A copy that still pointed into the source's memory would fail there.
        CXMLDocument record;
        CXMLElement message = record.CreateRoot(u"kzt:Message", NS);
        message.SetAttribute(u"kzt:Text", nullptr, u"Started");
        CXMLElement parameter = message.AddChild(u"kzt:Parameter", NS);
        parameter.SetAttribute(u"kzt:Name", nullptr, u"Port");
        message.AddChild(u"kzt:Empty", NS);
        message.SetText(u"tail");
        CXMLElement copy = log.AddChildCopy(message);
        // The returned handle is the new child in the target, not the element that was copied.
        EXPECT_EQ(copy, log.GetFirstChild());
    }
    // The copied root keeps its own declaration; inherited ones are not added.
    EXPECT_EQ(Text(target), WideString(u"<kzt:LogMessages xmlns:kzt=\"") + NS +
                                u"\"><kzt:Message kzt:Text=\"Started\" xmlns:kzt=\"" + NS +
                                u"\"><kzt:Parameter kzt:Name=\"Port\"/><kzt:Empty/>tail</kzt:Message></kzt:LogMessages>");
    // An invalid source adds nothing, and an invalid target has no tree to add to; both give an
    // invalid element.
    EXPECT_FALSE(log.AddChildCopy(CXMLElement()).IsValid());
    EXPECT_FALSE(CXMLElement().AddChildCopy(log).IsValid());
}

TEST(XMLModel, CopyIntoOwnSubtreeCopiesTheSubtreeAsItWas)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"R", nullptr);
    root.AddChild(u"A", nullptr).AddChild(u"B", nullptr);
    // The copy is placed inside the very subtree being copied. A walk that also visited the new
    // nodes would meet its own copy and never end, so the result must hold the old content exactly
    // once.
    root.AddChildCopy(root);
    EXPECT_EQ(Text(document), u"<R><A><B/></A><R><A><B/></A></R></R>");
    CXMLElement copy = root.GetFirstChild().GetNextSibling();
    // The copy follows A, so its position is 1, and its nodes must have the parent and tree of
    // their new place.
    EXPECT_EQ(copy.GetNode()->m_iPosition, 1);
    EXPECT_EQ(copy.GetNode()->m_pParent, root.GetNode());
    EXPECT_EQ(copy.GetFirstChild().GetFirstChild().GetNode()->m_pTree, document.GetTree());
}

TEST(XMLModel, DeepTreesAreCopiedWrittenAndDestroyedWithoutRecursion)
{
    // Far deeper than a 100000-byte stack could follow recursively.
    constexpr int DEPTH = 200000;
    CXMLDocument document;
    CXMLElement element = document.CreateRoot(u"D", nullptr);
    // The handle moves to the new child each time, giving a single chain of 200001 elements. Both
    // this chain and its copy are destroyed when the test ends, so destruction is tested at the
    // same depth.
    for (int i = 0; i < DEPTH; ++i)
        element = element.AddChild(u"D", nullptr);
    CXMLDocument copy;
    copy.CreateRoot(u"Top", nullptr).AddChildCopy(document.GetRoot());
    WideString wsText;
    ASSERT_TRUE(copy.SaveToText(wsText));
        // "<Top>", every outer "<D>" with its "</D>", the innermost "<D/>", "</Top>".
    EXPECT_EQ(wsText.size(), size_t(5 + 7 * DEPTH + 4 + 6));
    EXPECT_TRUE(wsText.starts_with(u"<Top><D><D><D>"));
    EXPECT_TRUE(wsText.ends_with(u"</D></D></Top>"));
    std::map<WideString, WideString> prefixes;
    copy.GetNamespacePrefixes(prefixes);
    EXPECT_TRUE(prefixes.empty());
}

TEST(XMLModel, NamespacePrefixesInDocumentOrder)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    CXMLElement first = root.AddChild(u"a:First", u"urn:a1");
    first.AddChild(u"b:Deep", u"urn:b");
    // The prefix a is bound twice in the tree. The later element in document order overwrites the
    // earlier one, so the map ends up with urn:a2.
    root.AddChild(u"a:Second", u"urn:a2");
    root.DeclareNamespace(u"", u"urn:default");
    // An entry the document does not know stays in the map, and the default namespace is listed
    // under the empty prefix.
    std::map<WideString, WideString> prefixes{{u"z", u"urn:z"}};
    document.GetNamespacePrefixes(prefixes);
    EXPECT_EQ(prefixes, (std::map<WideString, WideString>{{u"", u"urn:default"},
                                                          {u"a", u"urn:a2"},
                                                          {u"b", u"urn:b"},
                                                          {u"kzt", NS},
                                                          {u"z", u"urn:z"}}));
}

TEST(XMLModel, InvalidHandlesDoNothing)
{
    CXMLElement invalid;
    WideString wsOut = u"untouched";
    // Reading the name clears the output on failure, unlike the text and attribute getters below,
    // which leave it as it was.
    EXPECT_FALSE(invalid.GetName(wsOut));
    EXPECT_TRUE(wsOut.empty());
    wsOut = u"untouched";
    EXPECT_FALSE(invalid.GetText(wsOut));
    EXPECT_FALSE(invalid.GetAttribute(u"a", wsOut));
    EXPECT_FALSE(invalid.GetAttributeNS(u"a", u"", wsOut));
    EXPECT_FALSE(invalid.GetAttributesText(wsOut));
    EXPECT_EQ(wsOut, u"untouched");
    EXPECT_FALSE(invalid.GetFirstChild().IsValid());
    EXPECT_FALSE(invalid.GetNextSibling().IsValid());
    EXPECT_FALSE(invalid.GetChild(u"a").IsValid());
    EXPECT_FALSE(invalid.GetChildByParts(u"a", u"").IsValid());
    EXPECT_FALSE(invalid.AddChild(u"a", NS).IsValid());
    EXPECT_FALSE(invalid.GetOrAddChild(u"a", NS, true).IsValid());
    EXPECT_EQ(invalid.RemoveChildren(u"a"), 0);
    EXPECT_FALSE(invalid.RemoveLastChild());
    EXPECT_FALSE(invalid.SetAttributesFromText(u" a='1'>"));
    // These calls return nothing, so the test is that they come back without touching a node.
    invalid.SetText(u"x");
    invalid.SetAttribute(u"a", nullptr, u"x");
    invalid.DeclareNamespace(u"a", u"urn:a");
    SetElementTextFromCString(invalid, u"x");
    SetAttributeFromCString(invalid, u"a", nullptr, u"x");
}

TEST(XMLModel, DocumentHandlesShareOneTree)
{
    CXMLDocument first;
    first.CreateRoot(u"Shared", nullptr);
    CXMLDocument second(first);
    EXPECT_EQ(second.GetTree(), first.GetTree());
    // The handles are counted on the tree: copying one adds to the count and makes no second tree.
    EXPECT_EQ(first.GetTree()->m_iRefCount.load(), 2);
    CXMLDocument third;
    third = second;
    // Assignment to itself, through a reference so compilers do not flag it.
    CXMLDocument& sameDocument = third;
    third = sameDocument;
    // Three handles share the tree now. Assigning one to itself must neither raise the count nor
    // drop the tree in passing.
    EXPECT_EQ(first.GetTree()->m_iRefCount.load(), 3);
    third = CXMLDocument();
    EXPECT_EQ(first.GetTree()->m_iRefCount.load(), 2);
    // Text set through one handle is read through another, because there is only one tree. A
    // caller who needs an independent tree has to copy the elements.
    second.GetRoot().SetText(u"seen by all");
    EXPECT_EQ(Text(first), u"<Shared>seen by all</Shared>");
}

// Moving swaps the trees of the two handles, so no count changes at the move itself. The old tree
// of the target is given up when the source ends, not before.
TEST(XMLModel, MoveAssignmentTradesTreesWithoutCounting)
{
    CXMLDocument kept;
    kept.CreateRoot(u"Kept", nullptr);
    CXMLDocument shared(kept);
    CXMLDocument fresh;
    fresh.CreateRoot(u"Fresh", nullptr);
    // The tree pointers are noted before the move, so that the checks can tell which handle holds
    // which tree.
    CXMLValueTree* pKeptTree = kept.GetTree();
    CXMLValueTree* pFreshTree = fresh.GetTree();
    {
        CXMLDocument source(fresh);
        EXPECT_EQ(pFreshTree->m_iRefCount.load(), 2);
        shared = std::move(source);
        // Each tree keeps its count: the source now holds the shared one.
        EXPECT_EQ(shared.GetTree(), pFreshTree);
        EXPECT_EQ(source.GetTree(), pKeptTree);
        EXPECT_EQ(pFreshTree->m_iRefCount.load(), 2);
        EXPECT_EQ(pKeptTree->m_iRefCount.load(), 2);
        EXPECT_EQ(Text(source), u"<Kept/>");
    }
    // The source has ended and taken its share of the kept tree with it, leaving the one handle
    // called kept.
    EXPECT_EQ(pKeptTree->m_iRefCount.load(), 1);
    EXPECT_EQ(Text(shared), u"<Fresh/>");
    // Moved onto itself, through a reference: the document stays as it was.
    CXMLDocument& sameDocument = shared;
    shared = std::move(sameDocument);
    EXPECT_EQ(shared.GetTree(), pFreshTree);
    EXPECT_EQ(pFreshTree->m_iRefCount.load(), 2);
    // A fresh document per message: the last message's tree goes with the
    // temporary, a tree still held elsewhere stays.
    shared = CXMLDocument();
    // The temporary took over the fresh tree and gave up that share when it ended, so the count
    // falls from 2 to 1, and the shared handle now has a document without a root.
    EXPECT_FALSE(shared.GetRoot().IsValid());
    EXPECT_EQ(pFreshTree->m_iRefCount.load(), 1);
    EXPECT_EQ(Text(fresh), u"<Fresh/>");
}

TEST(XMLModel, CountedHandlesCrossThreads)
{
    CXMLDocument document;
    document.CreateRoot(u"kzt:Message", NS);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        // The document is captured by value, so each thread has its own handle to the shared tree
        // and the threads meet only in the count. A count that was not atomic would lose updates
        // over these loops.
        threads.emplace_back([document] {
            for (int i = 0; i < 20000; ++i)
            {
                CXMLDocument copy(document);
                CXMLDocument other;
                // The assignment drops the new tree of the other handle and adds a share of the
                // common one, so both kinds of release run in each round.
                other = copy;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // The captured handles are gone once the threads are joined, so only the document of the test
    // is left.
    EXPECT_EQ(document.GetTree()->m_iRefCount.load(), 1);
}

// Trees made on some threads and dropped on others, many at a time: each
// thread keeps the memory of a few dropped trees for its next ones.
TEST(XMLModel, TreesMadeAndDroppedOnManyThreads)
{
    constexpr int THREADS = 4;
    constexpr int DOCUMENTS = 200;
    // The outer list has its full size before the threads start, and each thread appends only to
    // its own entry, so no lock is needed.
    std::vector<std::vector<CXMLDocument>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([t, &made] {
            for (int i = 0; i < DOCUMENTS; ++i)
            {
                std::string sText = "<kzt:M xmlns:kzt=\"" + std::to_string(t) + "\"><kzt:I>" + std::to_string(i) +
                                    "</kzt:I></kzt:M>";
                CXMLDocument document;
                CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
                ASSERT_TRUE(root.IsValid());
                // The scratch tree is dropped in each round while every second parsed one is kept,
                // so freed and live memory alternate on the thread.
                CXMLDocument scratch;
                scratch.CreateRoot(u"kzt:Scratch", NS).AddChild(u"kzt:Child", nullptr).SetTextInt(i);
                if (i % 2 == 0)
                    made[t].push_back(document);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Dropped here, on another thread than the one that made them.
    for (int t = 0; t < THREADS; ++t)
    {
        ASSERT_EQ(made[t].size(), static_cast<size_t>(DOCUMENTS / 2));
        for (size_t i = 0; i < made[t].size(); ++i)
        {
            int32_t iValue = -1;
            EXPECT_TRUE(made[t][i].GetRoot().GetChild(u"kzt:I").GetTextInt(iValue));
            // Only even numbers were kept, so the entry at index i holds 2 * i: index 3 has the
            // text 6.
            EXPECT_EQ(iValue, static_cast<int32_t>(2 * i));
        }
    }
    made.clear();
    CXMLDocument after;
    EXPECT_TRUE(after.CreateRoot(u"kzt:After", NS).IsValid());
}

// Trees larger than an arena's first chunk, with texts that get blocks of
// their own, made and dropped over and over on several threads and some kept
// past their thread: each tree reads back whole while the chunks of dropped
// trees serve the next ones.
TEST(XMLModel, LargeTreesReuseTheChunksOfDroppedOnes)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 30;
    std::vector<std::vector<std::pair<CXMLDocument, int>>> kept(THREADS);
    // The seed fixes the whole content, so a tree can be checked later without keeping a second
    // copy. Seed 0 gives 50 children and seed 1001 gives 50 + 37037 % 400 = 287.
    auto build = [](CXMLDocument& document, int iSeed) {
        CXMLElement root = document.CreateRoot(u"kzt:Big", NS);
        const int iChildren = 50 + (iSeed * 37) % 400;
        for (int i = 0; i < iChildren; ++i)
        {
            CXMLElement child = root.AddChild(u"kzt:Entry", nullptr);
            // Adding the seed to the index makes trees of different seeds differ at each child, so
            // memory shared by mistake would show.
            child.SetAttributeInt(u"kzt:Index", nullptr, i + iSeed);
            if (i % 64 == 0)
                child.SetText(WideString(300 + (iSeed % 7) * 100, static_cast<char16_t>(u'a' + i % 26)));
        }
        return iChildren;
    };
    // Works out the expected content again from the seed. The count at the end catches a tree that
    // stops too early but is right up to that point.
    auto check = [](const CXMLDocument& document, int iSeed) {
        int i = 0;
        for (CXMLElement child = document.GetRoot().GetFirstChild(); child.IsValid(); child = child.GetNextSibling(), ++i)
        {
            int32_t iIndex = -1;
            if (!child.GetAttributeInt(u"kzt:Index", iIndex) || iIndex != i + iSeed)
                return false;
            WideString wsText;
            child.GetText(wsText);
            if (i % 64 == 0 &&
                wsText != WideString(300 + (iSeed % 7) * 100, static_cast<char16_t>(u'a' + i % 26)))
                return false;
        }
        return i == 50 + (iSeed * 37) % 400;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([t, &kept, &build, &check] {
            for (int iRound = 0; iRound < ROUNDS; ++iRound)
            {
                // Rounds stay below 1000, so no two threads use the same seed.
                const int iSeed = t * 1000 + iRound;
                CXMLDocument written;
                build(written, iSeed);
                std::string sText;
                ASSERT_TRUE(written.SaveToUtf8Text(sText));
                // The written tree is still alive while its text is parsed, so the two trees have
                // to get separate memory; both are checked after that.
                CXMLDocument parsed;
                ASSERT_TRUE(parsed.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid());
                EXPECT_TRUE(check(written, iSeed));
                EXPECT_TRUE(check(parsed, iSeed));
                // Rounds 0, 5, 10, 15, 20 and 25 keep the parsed tree, six for each thread, while
                // the written one is dropped in every round.
                if (iRound % 5 == 0)
                    kept[t].emplace_back(parsed, iSeed);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < THREADS; ++t)
    {
        ASSERT_EQ(kept[t].size(), static_cast<size_t>(ROUNDS / 5));
        // The threads have ended by now, so these trees must not depend on memory that went with
        // their makers.
        for (const auto& [document, iSeed] : kept[t])
            EXPECT_TRUE(check(document, iSeed));
    }
    // Dropped here, on another thread than the one that made them; then this
    // thread's next trees take their chunks.
    kept.clear();
    for (int iRound = 0; iRound < 5; ++iRound)
    {
        CXMLDocument document;
        build(document, iRound);
        EXPECT_TRUE(check(document, iRound));
    }
}

// Documents whose trees outgrow the small chunks (past 8 MB), parsed on two
// threads at once, some kept while others are dropped: the large chunks of
// dropped trees serve the next large trees on either thread, and every tree
// writes back the exact text it was parsed from, also after the kept chunks
// were freed.
TEST(XMLModel, LargeDocumentsReuseTheLargeChunksOfDroppedOnes)
{
    // The text is in exactly the form the writer produces, with double quotes and no space between
    // elements, because it is compared with the output unit for unit.
    auto text = [](int iSeed) {
        std::string sText = "<kzt:Big xmlns:kzt=\"urn:velvane:kzt\">";
        for (int i = 0; i < 160000; ++i)
            sText += "<kzt:E kzt:I=\"" + std::to_string(i * 7 + iSeed) + "\">t" + std::to_string(iSeed) + "</kzt:E>";
        sText += "</kzt:Big>";
        return sText;
    };
    auto parseAndCheck = [](const std::string& sText, CXMLDocument& document) {
        std::string sWritten;
        return document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid() &&
               document.SaveToUtf8Text(sWritten) && sWritten == sText;
    };
    constexpr int THREADS = 2;
    constexpr int ROUNDS = 3;
    // The texts are made before the threads start and are only read by them, so they can be shared
    // without a lock.
    std::vector<std::string> texts;
    for (int iSeed = 0; iSeed < THREADS * ROUNDS; ++iSeed)
        texts.push_back(text(iSeed));
    std::vector<CXMLDocument> kept(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([t, &texts, &kept, &parseAndCheck] {
            for (int iRound = 0; iRound < ROUNDS; ++iRound)
            {
                CXMLDocument document;
                EXPECT_TRUE(parseAndCheck(texts[t * ROUNDS + iRound], document));
                // Keeping the middle round means that one large tree is dropped before the kept
                // one is parsed and another is parsed while it is alive.
                if (iRound == 1)
                    kept[t] = document;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::string sWritten;
    for (int t = 0; t < THREADS; ++t)
    {
        EXPECT_TRUE(kept[t].SaveToUtf8Text(sWritten));
        EXPECT_EQ(sWritten, texts[t * ROUNDS + 1]);
    }
    // The kept trees are still alive here. Memory held back for reuse is freed first, then the
    // trees are dropped, and the parse below has to work from that state.
    CDocumentArena::ReleaseKeptChunks();
    kept.clear();
    CXMLDocument document;
    EXPECT_TRUE(parseAndCheck(texts[0], document));
    CDocumentArena::ReleaseKeptChunks();
}

TEST(XMLRecords, SyncEnumElementBothDirections)
{
    // The entry for 3 has no name. It can therefore not be written, just like a value that is
    // missing from the table.
    static constexpr SXMLEnumName LEVELS[4] = {
        {0, u"Undefined"}, {1, u"Status"}, {2, u"Warning"}, {3, nullptr}};
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:LoggingParameters", NS);
    int32_t iValue = 2;
    // With the flag true the value goes into the tree, and the first call creates the element. The
    // next call changes the text of that element and adds no second one.
    EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:LogSeverity", NS, LEVELS, true, iValue));
    iValue = 1;
    EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:LogSeverity", NS, LEVELS, true, iValue));
    iValue = 3;
    // A value that cannot be named is refused before the element is touched, so the text stays at
    // Status.
    EXPECT_FALSE(XMLSyncEnumElement(root, u"kzt:LogSeverity", NS, LEVELS, true, iValue));
    iValue = 7;
    EXPECT_FALSE(XMLSyncEnumElement(root, u"kzt:LogSeverity", NS, LEVELS, true, iValue));
    EXPECT_EQ(Text(document), WideString(u"<kzt:LoggingParameters xmlns:kzt=\"") + NS +
                                  u"\"><kzt:LogSeverity>Status</kzt:LogSeverity></kzt:LoggingParameters>");

    iValue = 0;
    EXPECT_TRUE(XMLSyncEnumElement(root, u"kzt:LogSeverity", NS, LEVELS, false, iValue));
    EXPECT_EQ(iValue, 1);
    root.GetChild(u"kzt:LogSeverity").SetText(u"status");
    // Names are compared with case, so status is not Status. A failed read leaves the caller's
    // value as it was.
    EXPECT_FALSE(XMLSyncEnumElement(root, u"kzt:LogSeverity", NS, LEVELS, false, iValue));
    EXPECT_EQ(iValue, 1);
    EXPECT_FALSE(XMLSyncEnumElement(root, u"kzt:Missing", NS, LEVELS, false, iValue));
    EXPECT_EQ(iValue, 1);
    // Reading a missing element must not create it, unlike writing.
    EXPECT_FALSE(root.GetChild(u"kzt:Missing").IsValid());
}

TEST(XMLRecords, TextParametersAppendInCallOrder)
{
    SXMLLogMessage message;
    message.m_Root = message.m_Document.CreateRoot(u"kzt:Message", NS);
    // Parameters of the same name do not replace each other: both stay, in the order of the calls.
    AppendParameterElementWText(message, u"Device", u"Cam \"1\"");
    AppendParameterElementWString(message, u"Device", u"second");
    EXPECT_EQ(Text(message.m_Document),
              WideString(u"<kzt:Message xmlns:kzt=\"") + NS +
                  u"\"><kzt:Parameter kzt:Name=\"Device\" kzt:Value=\"Cam &quot;1&quot;\"/>"
                  u"<kzt:Parameter kzt:Name=\"Device\" kzt:Value=\"second\"/></kzt:Message>");
    SXMLLogMessage empty;
    // A parameter needs the message root; without one the call is ignored and does not create a
    // document element.
    AppendParameterElementWText(empty, u"Ignored", u"x");
    EXPECT_FALSE(empty.m_Document.GetRoot().IsValid());
}

// Names and texts given as literals are pointed at where they lie; anything
// else (a buffer the caller reuses, a string, a constant array on the stack)
// is copied, so the tree never changes when the caller's memory does.
TEST(XMLModel, OnlyProgramConstantsAreBorrowed)
{
    static const char16_t STATIC_NAME[] = u"kzt:StaticName";
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Root", NS);
    CXMLElement literal = root.AddChild(STATIC_NAME, NS);
    // Comparing addresses, not texts, proves that the name was not copied.
    EXPECT_EQ(literal.GetNode()->m_wszName.data(), STATIC_NAME);
    literal.SetAttribute(u"kzt:Mode", nullptr, u"Literal");
    // This relies on the compiler giving the two equal literals one address, which the language
    // permits but does not promise.
    EXPECT_EQ(literal.GetNode()->m_Attributes.begin()->first.data(), std::u16string_view(u"kzt:Mode").data());

    // Three kinds of memory that may change or end before the tree does: a writable array, a
    // string with its own allocation and a constant array on the stack.
    char16_t wszBuffer[] = u"kzt:Stack";
    WideString wsName = u"kzt:FromAStringLongerThanItsInlineRoom";
    const char16_t wszArray[] = u"kzt:Array";
    CXMLElement fromBuffer = root.AddChild(wszBuffer, NS);
    fromBuffer.SetText(wszBuffer);
    fromBuffer.SetAttribute(wszBuffer, nullptr, wszArray);
    CXMLElement fromString = root.AddChild(wsName, NS);
    // A view into the middle of the string, past the prefix, so the copy has to start at the view
    // and not at the string.
    fromString.SetText(WideStringView(wsName).substr(4));
    CXMLElement fromArray = root.AddChild(wszArray, NS);
    // A view of a literal that is not followed by its terminator.
    fromArray.SetText(WideStringView(u"kzt:Literal").substr(0, 3));
    for (const SXMLNode* pNode : {fromBuffer.GetNode(), fromString.GetNode(), fromArray.GetNode()})
    {
        EXPECT_NE(pNode->m_wszName.data(), wszBuffer);
        EXPECT_NE(pNode->m_wszName.data(), wsName.data());
        EXPECT_NE(pNode->m_wszName.data(), wszArray);
        // Names and texts must end with a zero unit whether borrowed or copied. The three-unit
        // view above is followed by a colon in its literal, so pointing at it would fail here.
        EXPECT_EQ(pNode->m_wszName.c_str()[pNode->m_wszName.size()], u'\0');
        EXPECT_EQ(pNode->m_wszText.c_str()[pNode->m_wszText.size()], u'\0');
    }
    // The sources are overwritten while the tree lives, and the last unit of the array stays as
    // its terminator. An X or Y in the output below would mean that the tree still reads the
    // caller's memory.
    std::fill(std::begin(wszBuffer), std::end(wszBuffer) - 1, u'X');
    std::fill(wsName.begin(), wsName.end(), u'Y');

    WideString wsText;
    ASSERT_TRUE(document.SaveToText(wsText));
    EXPECT_EQ(wsText, u"<kzt:Root xmlns:kzt=\"urn:velvane:kzt\"><kzt:StaticName kzt:Mode=\"Literal\"/>"
                      u"<kzt:Stack kzt:Stack=\"kzt:Array\">kzt:Stack</kzt:Stack>"
                      u"<kzt:FromAStringLongerThanItsInlineRoom>FromAStringLongerThanItsInlineRoom"
                      u"</kzt:FromAStringLongerThanItsInlineRoom><kzt:Array>kzt</kzt:Array></kzt:Root>");
    // Borrowed and copied texts go with their nodes alike (a borrowed one is
    // never given to the arena, which the address sanitizer would report).
    EXPECT_EQ(root.RemoveChildren(STATIC_NAME), 1);
    EXPECT_EQ(root.RemoveChildren(u"kzt:Stack"), 1);
    ASSERT_TRUE(document.SaveToText(wsText));
    EXPECT_EQ(wsText, u"<kzt:Root xmlns:kzt=\"urn:velvane:kzt\"><kzt:FromAStringLongerThanItsInlineRoom>"
                      u"FromAStringLongerThanItsInlineRoom</kzt:FromAStringLongerThanItsInlineRoom>"
                      u"<kzt:Array>kzt</kzt:Array></kzt:Root>");
}
