#pragma once
// One element of a record and a direction, for sync routines that handle a
// fixed list of fields in a fixed order (most records of the protocol).
//
// Writing into an element without children ("fresh") appends each child
// without looking for one of its name first: a field list names each child
// once, so the result is the same as get-or-add, without the search. Writing
// into an element that already has children finds or adds each one.
//
// Reading looks for each child after the one it found last. In a document in
// the writer's order every child is then found in one pass over the element;
// once a child turns up out of that order, later lookups search from the
// first child again, so a child is always the first of its name, as
// GetChild gives it. Either way a read costs at most the field count times
// the children, linear in the document.
//
// Values are the texts of the record convention ("%d", "%lld", "%g",
// "True"/"False", the lenient number readers), in the forms the element's
// typed setters write (CXMLValueText). The binder runs once per field of every
// record that crosses the server: it finds children and sets a new child's
// text on the tree's nodes directly, names given as
// string literals have lengths known when compiling, and writer-made numbers
// are read without the general reader. Every child is added without a
// namespace check: the record's sync routine declares the product namespace
// once on its own element (Write adds that element with it).
//
// A binder may also write a message straight as text (CXMLTextWriter), for
// the same bytes: the fields then go out in the order of the calls, each
// binder's element ended when its parent's next field comes. What a stream
// cannot take (a tree element asked for, a binder used after a sibling of its
// element was started) fails the writer, and the message goes through a tree.
//
// A binder may also read from an index of a message's text (CXMLTextIndex),
// for the values the same element of the text's tree gives: children are
// looked for as above over the index's elements, and every value goes
// through the same readers. What only a tree holds (a text split by a child
// element, a tree element asked for) sets NeedsTree for the whole family of
// binders of that read, which then reads no more values: the record is read
// again from the tree.

#include "documents/XMLTextIndex.h"
#include "documents/XMLTextWriter.h"
#include "records/RecordConventions.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A name given as a string literal (or a constant array).
template <size_t N>
using XMLNameLiteral = const char16_t (&)[N];

class CElementFields
{
public:
    CElementFields(CXMLElement element, bool bWrite)
        : m_pNode(element.GetNode()), m_bWrite(bWrite), m_bFresh(bWrite && m_pNode && m_pNode->m_Children.empty())
    {
    }
    // The same for an element of a tree the caller knows.
    CElementFields(CXMLElement element, bool bWrite, CXMLValueTree* pTree) : CElementFields(element, bWrite)
    {
        m_pTree = pTree;
    }
    // Writing into the element of a message written as text that the writer
    // just started (uiSerial is what StartElement gave). Such a binder
    // writes like one on a fresh element; what only a tree can do (Child,
    // GetElement, ListIn on an element) fails the writer, whose caller then
    // writes the message through a tree.
    CElementFields(CXMLTextWriter& writer, uint32_t uiSerial)
        : m_pNode(nullptr), m_bWrite(true), m_bFresh(true), m_pWriter(&writer), m_uiDepth(writer.GetDepth()),
          m_uiSerial(uiSerial)
    {
    }
    // Reading the element of an index of a message's text (a valid one).
    CElementFields(const CXMLTextIndex& index, uint32_t uiElement)
        : m_pNode(nullptr), m_bWrite(false), m_bFresh(false)
    {
        StartIndexed(index, uiElement, &m_bNeedsTree);
    }
    // The binder of the parent's child of that name: found (reading) or
    // appended (writing), as Child gives it, in any kind of output or input.
    // A parent without a tree node has no child in a tree either: it writes
    // a message as text, reads an index, or has no element.
    CElementFields(CElementFields& parent, WideStringView wsvName)
        : CElementFields(parent.m_pNode ? parent.Child(wsvName) : CXMLElement(), parent.m_bWrite, parent.m_pTree)
    {
        if (!parent.m_pNode)
            BeginOffTreeChild(parent, wsvName, true);
    }
    template <size_t N>
    CElementFields(CElementFields& parent, XMLNameLiteral<N> wszName)
        : CElementFields(parent.m_pNode ? parent.Child(wszName) : CXMLElement(), parent.m_bWrite, parent.m_pTree)
    {
        if (!parent.m_pNode)
            BeginOffTreeChild(parent, WideStringView(wszName, N - 1), true);
    }
    // A child written only while bPresent holds (otherwise the binder writes
    // nothing); reading finds it when it is there.
    template <size_t N>
    CElementFields(CElementFields& parent, XMLNameLiteral<N> wszName, bool bPresent)
        : CElementFields(parent.m_pNode && (!parent.m_bWrite || bPresent) ? parent.Child(wszName) : CXMLElement(),
                         parent.m_bWrite, parent.m_pTree)
    {
        if (!parent.m_pNode)
            BeginOffTreeChild(parent, WideStringView(wszName, N - 1), bPresent);
    }

    CElementFields(const CElementFields&) = delete;
    CElementFields& operator=(const CElementFields&) = delete;

    // Writing into a fresh element that is to get about that many children.
    // An element without rooms gets room for a few attributes in the same
    // block: fields held as attributes may come next.
    void ReserveChildren(size_t uiCount)
    {
        if (!m_bFresh || m_pWriter)
            return;
        if (m_pNode->m_Rooms.GetAddress() == 0 && uiCount != 0 && uiCount <= UINT32_MAX)
            Tree()->ReserveRooms(m_pNode, RESERVED_ATTRIBUTE_ROOM, static_cast<uint32_t>(uiCount));
        else
            m_pNode->m_Children.reserve(uiCount, Tree());
    }

    bool IsWrite() const { return m_bWrite; }
    // Whether the binder has an element to read from or write into.
    bool HasElement() const { return m_pWriter || m_pNode || m_uiElement != CXMLTextIndex::NO_ELEMENT; }
    // Writing a message as text: the writer, positioned in the binder's
    // element (its open children ended), for fields written there directly;
    // null when writing into or reading from a tree, or reading an index
    // (whose read then needs the tree).
    CXMLTextWriter* EnterText()
    {
        if (!m_pWriter)
        {
            NeedTreeForElement();
            return nullptr;
        }
        return EnterStream() ? m_pWriter : nullptr;
    }
    // Writing into an element that had no children when the binder was made.
    bool IsFresh() const { return m_bFresh; }
    // The element in a tree (none for a message written as text, which the
    // writer cannot then finish, nor for an index, whose read then needs the
    // tree).
    CXMLElement GetElement() const
    {
        if (!m_pNode) [[unlikely]]
        {
            if (m_pWriter)
                m_pWriter->Fail();
            NeedTreeForElement();
        }
        return CXMLElement(m_pNode);
    }
    // Reading an index: whether a binder of this read met what only the
    // text's tree holds.
    bool NeedsTree() const { return m_pNeedsTree && *m_pNeedsTree; }

    // Every name argument is either a string literal (or constant array),
    // whose length is known when compiling, or any view of a name.

    // The child of that name: in write direction appended (fresh) or found or
    // added; in read direction found, or invalid when absent.
    // A message written as text has no elements to hand out: for a child's
    // fields, make a binder of it (the constructor above).
    // Reading an index there is no element either: a child that is there
    // makes the read need the tree.
    CXMLElement Child(WideStringView wsvName)
    {
        if (!m_pNode) [[unlikely]]
            return OffTreeChild(wsvName);
        return CXMLElement(ChildNode(wsvName));
    }
    template <size_t N>
    CXMLElement Child(XMLNameLiteral<N> wszName)
    {
        if (!m_pNode) [[unlikely]]
            return OffTreeChild(WideStringView(wszName, N - 1));
        return CXMLElement(LiteralChildNode(wszName));
    }

    // A field held as the text of a child.
    template <typename T>
    void Element(WideStringView wsvName, T& value)
    {
        if (m_pWriter)
            return StreamElement(wsvName, value);
        if (!m_bWrite && !m_pNode) [[unlikely]]
            return IndexElement(wsvName, value);
        ChildText(ChildNode(wsvName), value);
    }
    template <size_t N, typename T>
    void Element(XMLNameLiteral<N> wszName, T& value)
    {
        if (m_pWriter)
            return StreamElement(WideStringView(wszName, N - 1), value);
        if (!m_bWrite && !m_pNode) [[unlikely]]
            return IndexElement(WideStringView(wszName, N - 1), value);
        ChildText(LiteralChildNode(wszName), value);
    }

    // A field held as an attribute of the element.
    template <typename T>
    void Attribute(WideStringView wsvName, T& value)
    {
        if (m_pWriter)
            return StreamAttribute(wsvName, value);
        AttributeWith(wsvName, [&] { return FindAttribute(wsvName); }, value);
    }
    template <size_t N, typename T>
    void Attribute(XMLNameLiteral<N> wszName, T& value)
    {
        if (m_pWriter)
            return StreamAttribute(WideStringView(wszName, N - 1), value);
        AttributeWith(WideStringView(wszName, N - 1), [&] { return LiteralAttribute(wszName); }, value);
    }

    // Whether the element has the attribute (for fields that a present
    // attribute switches on).
    bool HasAttribute(WideStringView wsvName) const
    {
        if (!m_pNode) [[unlikely]]
            return IndexHasAttribute(wsvName);
        size_t uiNext = m_uiNextAttribute;
        return m_pNode->m_Attributes.FindFrom(wsvName, uiNext);
    }
    template <size_t N>
    bool HasAttribute(XMLNameLiteral<N> wszName) const
    {
        if (m_pNode && m_uiNextAttribute < m_pNode->m_Attributes.GetCount() &&
            EqualsLiteral(m_pNode->m_Attributes.begin()[m_uiNextAttribute].first, wszName))
            return true;
        return HasAttribute(WideStringView(wszName, N - 1));
    }

    // An enumeration as the text of a child: no child is written for a value
    // without a row; a text without a row leaves the value unchanged.
    bool EnumElement(WideStringView wsvName, XMLEnumTable table, int32_t& iValue);
    template <size_t N>
    bool EnumElement(XMLNameLiteral<N> wszName, XMLEnumTable table, int32_t& iValue)
    {
        if (m_bWrite || !m_pNode)
            return EnumElement(WideStringView(wszName, N - 1), table, iValue);
        SXMLNode* pChild = LiteralChildNode(wszName);
        return pChild && FindEnumValue(table, pChild->m_wszText, iValue);
    }

    // An enumeration as an attribute of the element.
    bool EnumAttribute(WideStringView wsvName, XMLEnumTable table, int32_t& iValue);
    template <size_t N>
    bool EnumAttribute(XMLNameLiteral<N> wszName, XMLEnumTable table, int32_t& iValue)
    {
        if (m_bWrite || !m_pNode)
            return EnumAttribute(WideStringView(wszName, N - 1), table, iValue);
        const CXMLTreeText* pText = LiteralAttribute(wszName);
        return pText && FindEnumValue(table, *pText, iValue);
    }

    // A list held in a container child: writing removes every entry element of
    // the container and appends one fresh entry element per item; reading
    // empties the list and reads every entry element of exactly that name, in
    // document order, into an item that starts from T's defaults. An absent
    // container reads as an empty list. fnSync(CElementFields&, T&) syncs one
    // item on its entry element.
    template <typename T, typename FSync>
    void List(WideStringView wsvContainer, WideStringView wsvEntry, std::vector<T>& list, FSync fnSync)
    {
        if (m_pWriter)
            return StreamList(wsvContainer, wsvEntry, list, fnSync);
        if (m_pIndex) [[unlikely]]
            return IndexList(IndexChild(wsvContainer), wsvEntry, list, fnSync);
        ListIn(Child(wsvContainer), m_bWrite, wsvEntry, list, fnSync);
    }
    template <size_t NC, size_t NE, typename T, typename FSync>
    void List(XMLNameLiteral<NC> wszContainer, XMLNameLiteral<NE> wszEntry, std::vector<T>& list, FSync fnSync)
    {
        if (m_pWriter)
            return StreamList(WideStringView(wszContainer, NC - 1), WideStringView(wszEntry, NE - 1), list, fnSync);
        if (m_pIndex) [[unlikely]]
            return IndexList(IndexChild(WideStringView(wszContainer, NC - 1)), WideStringView(wszEntry, NE - 1), list,
                             fnSync);
        ListIn(Child(wszContainer), m_bWrite, wszEntry, list, fnSync);
    }

    // The same with the binder's own element as the container.
    template <size_t N, typename T, typename FSync>
    void ListHere(XMLNameLiteral<N> wszEntry, std::vector<T>& list, FSync fnSync)
    {
        if (m_pWriter)
            return StreamEntries(WideStringView(wszEntry, N - 1), list, fnSync);
        if (m_pIndex) [[unlikely]]
            return IndexList(m_uiElement, WideStringView(wszEntry, N - 1), list, fnSync);
        ListIn(CXMLElement(m_pNode), m_bWrite, wszEntry, list, fnSync);
    }

    // A list of integers ("%d" each) as the texts of entry elements of the
    // binder's own element, as XMLSyncIndexList keeps it on the element.
    template <size_t N>
    void IntegerListHere(XMLNameLiteral<N> wszEntry, std::vector<int32_t>& list)
    {
        if (m_pWriter)
            return StreamIntegers(WideStringView(wszEntry, N - 1), list);
        if (m_pIndex) [[unlikely]]
            return IndexIntegers(WideStringView(wszEntry, N - 1), list);
        XMLSyncIndexList(wszEntry, CXMLElement(m_pNode), m_bWrite, list);
    }

    // The same on a container element given by the caller.
    template <typename T, typename FSync>
    static void ListIn(CXMLElement container, bool bWrite, WideStringView wsvEntry, std::vector<T>& list,
                       FSync fnSync)
    {
        ListInMatching(container, bWrite, wsvEntry, [wsvEntry](const SXMLNode* pChild) { return IsNamed(pChild, wsvEntry); },
                       list, fnSync);
    }
    template <size_t N, typename T, typename FSync>
    static void ListIn(CXMLElement container, bool bWrite, XMLNameLiteral<N> wszEntry, std::vector<T>& list,
                       FSync fnSync)
    {
        ListInMatching(container, bWrite, WideStringView(wszEntry, N - 1),
                       [&wszEntry](const SXMLNode* pChild) { return EqualsLiteral(pChild->m_wszName, wszEntry); }, list,
                       fnSync);
    }

    // The node's qualified name equals the name.
    static bool IsNamed(const SXMLNode* pNode, WideStringView wsvName) { return XMLTextEquals(pNode->m_wszName, wsvName); }
    // The same for a literal: its length is known when compiling, so the
    // comparison is a few word compares without loop or length branches.
    template <size_t N>
    static bool EqualsLiteral(const CXMLTreeText& text, XMLNameLiteral<N> wszName)
    {
        return text.HasLength(N - 1) && std::memcmp(text.data(), wszName, (N - 1) * sizeof(char16_t)) == 0;
    }

private:
    // ---- Writing a message as text ----
    // Whether the binder's element is still open in the writer, as the
    // innermost element once its open children are ended: a binder used after
    // a sibling of its element was started fails the writer.
    bool EnterStream()
    {
        if (!m_pWriter->IsOpenAt(m_uiDepth, m_uiSerial)) [[unlikely]]
        {
            m_pWriter->Fail();
            return false;
        }
        m_pWriter->EndElementsTo(m_uiDepth);
        return true;
    }
    void BeginStreamChild(CElementFields& parent, WideStringView wsvName)
    {
        m_pWriter = parent.m_pWriter;
        m_bFresh = true;
        if (!parent.EnterStream())
            return;
        m_uiSerial = m_pWriter->StartElement(wsvName);
        m_uiDepth = parent.m_uiDepth + 1;
    }
    // A child holding only the value's text, in one call of the writer.
    template <typename T>
    void StreamElement(WideStringView wsvName, const T& value)
    {
        if (EnterStream())
            m_pWriter->TextElement(wsvName, CXMLValueText(value));
    }
    void StreamElement(WideStringView wsvName, int32_t iValue)
    {
        if (EnterStream())
            m_pWriter->IntegerElement(wsvName, iValue);
    }
    void StreamElement(WideStringView wsvName, int64_t llValue)
    {
        if (EnterStream())
            m_pWriter->IntegerElement(wsvName, llValue);
    }
    void StreamElement(WideStringView wsvName, bool bValue)
    {
        if (EnterStream())
            m_pWriter->BooleanElement(wsvName, bValue);
    }
    void StreamElement(WideStringView wsvName, const WideString& wsValue)
    {
        if (EnterStream())
            m_pWriter->TextElement(wsvName, wsValue);
    }
    void StreamElement(WideStringView wsvName, WideStringView wsvValue)
    {
        if (EnterStream())
            m_pWriter->TextElement(wsvName, wsvValue);
    }
    void StreamElement(WideStringView wsvName, const std::string& sUtf8)
    {
        if (!EnterStream())
            return;
        m_pWriter->StartElement(wsvName);
        m_pWriter->TextUtf8(sUtf8);
        m_pWriter->EndElement();
    }
    template <typename T>
    void StreamAttribute(WideStringView wsvName, const T& value)
    {
        if (EnterStream())
            m_pWriter->Attribute(wsvName, CXMLValueText(value));
    }
    void StreamAttribute(WideStringView wsvName, int32_t iValue)
    {
        if (EnterStream())
            m_pWriter->IntegerAttribute(wsvName, iValue);
    }
    void StreamAttribute(WideStringView wsvName, int64_t llValue)
    {
        if (EnterStream())
            m_pWriter->IntegerAttribute(wsvName, llValue);
    }
    void StreamAttribute(WideStringView wsvName, bool bValue)
    {
        if (EnterStream())
            m_pWriter->BooleanAttribute(wsvName, bValue);
    }
    void StreamAttribute(WideStringView wsvName, const WideString& wsValue)
    {
        if (EnterStream())
            m_pWriter->Attribute(wsvName, wsValue);
    }
    void StreamAttribute(WideStringView wsvName, const std::string& sUtf8)
    {
        if (EnterStream())
            m_pWriter->AttributeUtf8(wsvName, sUtf8);
    }
    // Each item an entry element of the binder's element.
    template <typename T, typename FSync>
    void StreamEntries(WideStringView wsvEntry, std::vector<T>& list, FSync fnSync)
    {
        if (!EnterStream())
            return;
        for (T& item : list)
        {
            // The entry before, and whatever it left open, ends first.
            if (!EnterStream())
                return;
            CElementFields entry(*m_pWriter, m_pWriter->StartElement(wsvEntry));
            fnSync(entry, item);
        }
    }
    template <typename T, typename FSync>
    void StreamList(WideStringView wsvContainer, WideStringView wsvEntry, std::vector<T>& list, FSync fnSync)
    {
        CElementFields container(*this, wsvContainer);
        container.StreamEntries(wsvEntry, list, fnSync);
    }
    void StreamIntegers(WideStringView wsvEntry, const std::vector<int32_t>& list)
    {
        if (!EnterStream())
            return;
        for (int32_t iValue : list)
            m_pWriter->IntegerElement(wsvEntry, iValue);
    }

    // ---- Reading an index ----
    // An entry of a list read from an index, in the read of its container.
    CElementFields(const CXMLTextIndex& index, uint32_t uiElement, bool* pNeedsTree)
        : m_pNode(nullptr), m_bWrite(false), m_bFresh(false)
    {
        StartIndexed(index, uiElement, pNeedsTree);
    }
    void StartIndexed(const CXMLTextIndex& index, uint32_t uiElement, bool* pNeedsTree)
    {
        m_pIndex = &index;
        m_pNeedsTree = pNeedsTree;
        m_uiElement = uiElement;
        m_uiNextChild = uiElement != CXMLTextIndex::NO_ELEMENT ? index.GetFirstChild(uiElement) : CXMLTextIndex::NO_ELEMENT;
    }
    // A child binder of a parent without a tree node: started in the
    // writer (while bPresent holds), or found in the index.
    void BeginOffTreeChild(CElementFields& parent, WideStringView wsvName, bool bPresent)
    {
        if (parent.m_pWriter)
        {
            if (bPresent)
                BeginStreamChild(parent, wsvName);
        }
        else if (parent.m_pIndex)
        {
            StartIndexed(*parent.m_pIndex, parent.IndexChild(wsvName), parent.m_pNeedsTree);
        }
    }
    // Whether values are still read: an index read, of an element, that
    // needs no tree yet. Once it does, no field changes any more: the tree's
    // read starts over from what was read up to there, in the same way.
    bool IndexReads() const
    {
        return m_pIndex && m_uiElement != CXMLTextIndex::NO_ELEMENT && !*m_pNeedsTree;
    }
    // An element asked for while reading an index, which only the tree has
    // (a binder without one has none in the tree either).
    void NeedTreeForElement() const
    {
        if (m_pIndex && m_uiElement != CXMLTextIndex::NO_ELEMENT)
            *m_pNeedsTree = true;
    }
    // Child for a binder without a tree node (an invalid element).
    CXMLElement OffTreeChild(WideStringView wsvName);
    // The child of that name in the index, as FindChildWhere finds it in a
    // tree (NO_ELEMENT when none).
    uint32_t IndexChild(WideStringView wsvName);
    bool IndexHasAttribute(WideStringView wsvName) const
    {
        return m_pIndex && m_uiElement != CXMLTextIndex::NO_ELEMENT &&
               m_pIndex->FindAttribute(m_uiElement, wsvName) != CXMLTextIndex::NO_ATTRIBUTE;
    }
    // The element's text as the tree holds it; false, and the read needing
    // the tree, for a text the index does not hold whole.
    bool IndexText(uint32_t uiElement, WideStringView& wsvText) const
    {
        if (!m_pIndex->HasWholeText(uiElement)) [[unlikely]]
        {
            *m_pNeedsTree = true;
            return false;
        }
        wsvText = m_pIndex->GetText(uiElement);
        return true;
    }
    template <typename T>
    __attribute__((noinline)) void IndexElement(WideStringView wsvName, T& value)
    {
        if (!IndexReads())
            return;
        const uint32_t uiChild = IndexChild(wsvName);
        if (uiChild == CXMLTextIndex::NO_ELEMENT)
            return;
        std::string_view svBytes;
        if (m_pIndex->GetPlainTextBytes(uiChild, svBytes) && ReadPlainValue(svBytes, value))
            return;
        WideStringView wsvText;
        if (IndexText(uiChild, wsvText))
            ReadValue(wsvText, value);
    }
    template <typename T>
    __attribute__((noinline)) void IndexAttribute(WideStringView wsvName, T& value)
    {
        if (!IndexReads())
            return;
        const uint32_t uiAttribute = m_pIndex->FindAttribute(m_uiElement, wsvName);
        if (uiAttribute == CXMLTextIndex::NO_ATTRIBUTE)
            return;
        std::string_view svBytes;
        if (m_pIndex->GetPlainAttributeBytes(uiAttribute, svBytes) && ReadPlainValue(svBytes, value))
            return;
        ReadValue(m_pIndex->GetAttributeValue(uiAttribute), value);
    }
    // A number or flag read from a value's bytes without decoding them, as
    // ReadValue reads their units; false where ReadValue is to read them
    // (anything but up to nine digits after an optional minus; a text).
    template <typename T>
    static bool ReadPlainValue(std::string_view, T&)
    {
        return false;
    }
    static bool ReadPlainValue(std::string_view svBytes, int32_t& iValue)
    {
        const size_t uiLength = svBytes.size();
        const size_t uiFirst = uiLength != 0 && svBytes[0] == '-' ? 1 : 0;
        if (uiLength <= uiFirst || uiLength - uiFirst > 9)
            return false;
        int32_t iMagnitude = 0;
        for (size_t i = uiFirst; i < uiLength; ++i)
        {
            const auto uiDigit = static_cast<uint32_t>(static_cast<unsigned char>(svBytes[i])) - '0';
            if (uiDigit >= 10)
                return false;
            iMagnitude = iMagnitude * 10 + static_cast<int32_t>(uiDigit);
        }
        iValue = uiFirst ? -iMagnitude : iMagnitude;
        return true;
    }
    // ASCII bytes are the text's units: widened straight into the string.
    static bool ReadPlainValue(std::string_view svBytes, WideString& wsValue)
    {
        wsValue.resize(svBytes.size());
        char16_t* pOut = wsValue.data();
        for (size_t i = 0; i < svBytes.size(); ++i)
            pOut[i] = static_cast<unsigned char>(svBytes[i]);
        return true;
    }
    // Only the first unit counts, and a byte that is not ASCII starts a unit
    // that is neither 't' nor 'y' in any case.
    static bool ReadPlainValue(std::string_view svBytes, bool& bValue)
    {
        const char cFirst = svBytes.empty() ? '\0' : static_cast<char>(svBytes[0] | 0x20);
        bValue = cFirst == 't' || cFirst == 'y';
        return true;
    }
    bool IndexEnumElement(WideStringView wsvName, XMLEnumTable table, int32_t& iValue);
    bool IndexEnumAttribute(WideStringView wsvName, XMLEnumTable table, int32_t& iValue);
    // ListInMatching's read over the index's container element (none: an
    // empty list, as an invalid container reads).
    template <typename T, typename FSync>
    void IndexList(uint32_t uiContainer, WideStringView wsvEntry, std::vector<T>& list, FSync fnSync)
    {
        if (*m_pNeedsTree)
            return;
        list.clear();
        if (uiContainer == CXMLTextIndex::NO_ELEMENT)
            return;
        const CXMLTextIndex& index = *m_pIndex;
        size_t uiCount = 0;
        for (uint32_t uiChild = index.GetFirstChild(uiContainer); uiChild != CXMLTextIndex::NO_ELEMENT;
             uiChild = index.GetNextSibling(uiChild))
            uiCount += index.NameEquals(uiChild, wsvEntry);
        list.reserve(uiCount);
        for (uint32_t uiChild = index.GetFirstChild(uiContainer); uiChild != CXMLTextIndex::NO_ELEMENT;
             uiChild = index.GetNextSibling(uiChild))
        {
            if (!index.NameEquals(uiChild, wsvEntry))
                continue;
            CElementFields entry(index, uiChild, m_pNeedsTree);
            fnSync(entry, list.emplace_back());
            if (*m_pNeedsTree)
                return;
        }
    }
    // XMLSyncIndexList's read over the binder's element.
    void IndexIntegers(WideStringView wsvEntry, std::vector<int32_t>& list);

    // A field held as the text of the child found or made (none: nothing).
    template <typename T>
    void ChildText(SXMLNode* pChild, T& value)
    {
        if (!pChild)
            return;
        if (!m_bWrite)
            ReadValue(pChild->m_wszText, value);
        else if (m_bFresh)
            WriteNewText(pChild, value);
        else
            WriteText(pChild, value);
    }
    // A field held as an attribute; fnFind looks it up when reading.
    template <typename FFind, typename T>
    void AttributeWith(WideStringView wsvName, FFind fnFind, T& value)
    {
        if (!m_pNode) [[unlikely]]
            return IndexAttribute(wsvName, value);
        if (m_bWrite)
            WriteAttribute(wsvName, value);
        else if (const CXMLTreeText* pText = fnFind())
            ReadValue(*pText, value);
    }

    // ListIn with the entry elements told by fIsEntry(const SXMLNode*).
    template <typename T, typename FIsEntry, typename FSync>
    static void ListInMatching(CXMLElement container, bool bWrite, WideStringView wsvEntry, FIsEntry fIsEntry,
                               std::vector<T>& list, FSync fnSync)
    {
        SXMLNode* pContainer = container.GetNode();
        if (bWrite)
        {
            if (!pContainer)
                return;
            if (!pContainer->m_Children.empty())
                container.RemoveChildren(wsvEntry);
            CXMLValueTree* pTree = pContainer->Tree();
            pContainer->m_Children.reserve(pContainer->m_Children.size() + list.size(), pTree);
            for (T& item : list)
            {
                CElementFields entry(CXMLElement(AppendChildNode(pTree, pContainer, wsvEntry)), true, pTree);
                fnSync(entry, item);
            }
            return;
        }
        list.clear();
        if (!pContainer)
            return;
        size_t uiCount = 0;
        for (const SXMLNode* pChild : pContainer->m_Children)
            uiCount += fIsEntry(pChild);
        list.reserve(uiCount);
        for (SXMLNode* pChild : pContainer->m_Children)
        {
            if (!fIsEntry(pChild))
                continue;
            CElementFields entry(CXMLElement(pChild), false);
            fnSync(entry, list.emplace_back());
        }
    }
    // A fresh element gets its children appended in line: every field of a
    // new record takes this way.
    SXMLNode* ChildNode(WideStringView wsvName)
    {
        if (m_bFresh)
            return AppendChildNode(Tree(), m_pNode, wsvName);
        return FindOrAddChild(wsvName);
    }
    // A new child of pParent; in line while the room reserved for the
    // children has space and the name is a constant the node points at.
    __attribute__((always_inline)) static SXMLNode* AppendChildNode(CXMLValueTree* pTree, SXMLNode* pParent,
                                                                     WideStringView wsvName)
    {
        CXMLTreeText name;
        if (CXMLTreeText::TakeWithoutCopy(wsvName, name))
        {
            if (SXMLNode* pChild = pTree->AppendNewNode(pParent, name))
                return pChild;
        }
        return CreateChildNode(pTree, pParent, wsvName);
    }
    // The rest, out of line: a room to make or grow, a name to copy.
    __attribute__((noinline)) static SXMLNode* CreateChildNode(CXMLValueTree* pTree, SXMLNode* pParent,
                                                               WideStringView wsvName)
    {
        return pTree->CreateNode(wsvName, pParent);
    }
    SXMLNode* FindOrAddChild(WideStringView wsvName);
    // The element's tree, looked up once: writing adds every child there.
    CXMLValueTree* Tree()
    {
        if (!m_pTree)
            m_pTree = m_pNode->Tree();
        return m_pTree;
    }
    // Reading a literal name: the child after the last one found is tried
    // in line first (records read their fields in the writer's order), as
    // FindChild would try it; everything else takes the general way.
    template <size_t N>
    SXMLNode* LiteralChildNode(XMLNameLiteral<N> wszName)
    {
        if (m_bWrite)
            return ChildNode(WideStringView(wszName, N - 1));
        if (!m_pNode)
            return nullptr;
        if (m_bInOrder)
        {
            const auto& children = m_pNode->m_Children;
            if (m_uiNext < children.size())
            {
                SXMLNode* pChild = children[m_uiNext];
                if (EqualsLiteral(pChild->m_wszName, wszName))
                {
                    ++m_uiNext;
                    return pChild;
                }
            }
        }
        return FindLiteralChild(wszName);
    }
    // FindChild for a literal, out of line: an absent optional child is
    // looked for through the rest of its siblings, and the literal's compare
    // turns most of them down on their length alone.
    template <size_t N>
    __attribute__((noinline)) SXMLNode* FindLiteralChild(XMLNameLiteral<N> wszName)
    {
        return FindChildWhere([&wszName](const SXMLNode* pChild) { return EqualsLiteral(pChild->m_wszName, wszName); });
    }
    // Reading: the first child fIsNamed(const SXMLNode*) accepts. In order,
    // only the children after the last one found are left to look at:
    // everything before was taken by other fields.
    template <typename FIsNamed>
    SXMLNode* FindChildWhere(FIsNamed fIsNamed)
    {
        const auto& children = m_pNode->m_Children;
        for (size_t i = m_bInOrder ? m_uiNext : 0; i < children.size(); ++i)
        {
            if (!fIsNamed(children[i]))
                continue;
            if (m_bInOrder)
            {
                // Children skipped on the way may be fields asked for later.
                if (i != m_uiNext)
                    m_bInOrder = false;
                m_uiNext = i + 1;
            }
            return children[i];
        }
        return nullptr;
    }
    // The same for the attribute after the last one found.
    template <size_t N>
    const CXMLTreeText* LiteralAttribute(XMLNameLiteral<N> wszName)
    {
        const CXMLAttributeMap& attributes = m_pNode->m_Attributes;
        if (m_uiNextAttribute < attributes.GetCount())
        {
            const CXMLAttributeMap::SAttribute& attribute = attributes.begin()[m_uiNextAttribute];
            if (EqualsLiteral(attribute.first, wszName))
            {
                ++m_uiNextAttribute;
                return &attribute.second;
            }
        }
        return FindAttribute(WideStringView(wszName, N - 1));
    }
    // Reading: the attribute of that name. Records sync attributes in name
    // order, the order an element keeps them in, so the one after the last
    // found is tried first.
    const CXMLTreeText* FindAttribute(WideStringView wsvName)
    {
        return m_pNode->m_Attributes.FindFrom(wsvName, m_uiNextAttribute);
    }
    SXMLNode* FindChild(WideStringView wsvName);

    // The convention's texts, the typed setters' own (CXMLValueText), put
    // straight into the node: a record sets one per field. An attribute is set
    // in the element's ordered list, which makes room for a few at the first
    // one and appends without moving anything when the names come in order,
    // as the records set them.
    template <typename T>
    static void WriteText(SXMLNode* pNode, T value)
    {
        CXMLElement(pNode).SetText(CXMLValueText(value));
    }
    static void WriteText(SXMLNode* pNode, const WideString& wsValue) { CXMLElement(pNode).SetText(wsValue); }
    static void WriteText(SXMLNode* pNode, const std::string& sUtf8) { CXMLElement(pNode).SetTextUtf8(sUtf8); }
    // The same into a child just appended to a fresh element, which has no
    // text to give back yet and whose tree the binder knows.
    template <typename T>
    void WriteNewText(SXMLNode* pNode, T value)
    {
        pNode->m_wszText = CXMLTreeText::Copy(Tree()->m_Arena, CXMLValueText(value));
    }
    static void WriteNewText(SXMLNode* pNode, bool bValue) { pNode->m_wszText = CXMLTreeText::Boolean(bValue); }
    void WriteNewText(SXMLNode* pNode, int32_t iValue)
    {
        pNode->m_wszText = CXMLTreeText::Number(Tree()->m_Arena, iValue);
    }
    void WriteNewText(SXMLNode* pNode, int64_t llValue)
    {
        pNode->m_wszText = CXMLTreeText::Number(Tree()->m_Arena, llValue);
    }
    void WriteNewText(SXMLNode* pNode, const WideString& wsValue)
    {
        pNode->m_wszText = CXMLTreeText::Copy(Tree()->m_Arena, wsValue);
    }
    static void WriteNewText(SXMLNode* pNode, const std::string& sUtf8) { WriteText(pNode, sUtf8); }
    template <typename T>
    void WriteAttribute(WideStringView wsvName, T value)
    {
        m_pNode->m_Attributes.SetInTree(wsvName, CXMLValueText(value), Tree());
    }
    void WriteAttribute(WideStringView wsvName, bool bValue)
    {
        m_pNode->m_Attributes.SetTextInTree(wsvName, CXMLTreeText::Boolean(bValue), Tree());
    }
    void WriteAttribute(WideStringView wsvName, int32_t iValue)
    {
        CXMLValueTree* pTree = Tree();
        m_pNode->m_Attributes.SetTextInTree(wsvName, CXMLTreeText::Number(pTree->m_Arena, iValue), pTree);
    }
    void WriteAttribute(WideStringView wsvName, int64_t llValue)
    {
        CXMLValueTree* pTree = Tree();
        m_pNode->m_Attributes.SetTextInTree(wsvName, CXMLTreeText::Number(pTree->m_Arena, llValue), pTree);
    }
    void WriteAttribute(WideStringView wsvName, const WideString& wsValue)
    {
        m_pNode->m_Attributes.SetInTree(wsvName, wsValue, Tree());
    }
    void WriteAttribute(WideStringView wsvName, const std::string& sUtf8)
    {
        CXMLElement(m_pNode).SetAttributeString(wsvName, nullptr, sUtf8);
    }

    // The readers of the convention (the lenient number readers).
    // Up to four digits (most fields: counts, indexes, flags, sizes) in line;
    // the rest through the full reader.
    static void ReadValue(WideStringView wsText, int32_t& iValue)
    {
        const size_t uiLength = wsText.size();
        if (uiLength - 1 < 4)
        {
            uint32_t uiValue = 0;
            bool bDigits = true;
            for (size_t i = 0; i < uiLength; ++i)
            {
                const uint32_t uiDigit = static_cast<uint32_t>(wsText[i]) - u'0';
                bDigits &= uiDigit < 10;
                uiValue = uiValue * 10 + uiDigit;
            }
            if (bDigits)
            {
                iValue = static_cast<int32_t>(uiValue);
                return;
            }
        }
        ReadInteger(wsText, iValue);
    }
    static void ReadInteger(WideStringView wsText, int32_t& iValue);
    static void ReadValue(WideStringView wsText, int64_t& llValue);
    // IsYesText in line: "True" or "False" in nearly every record.
    static void ReadValue(WideStringView wsText, bool& bValue)
    {
        const char16_t wcFirst = wsText.empty() ? u'\0' : static_cast<char16_t>(wsText[0] | 0x20);
        bValue = wcFirst == u't' || wcFirst == u'y';
    }
    static void ReadValue(WideStringView wsText, double& dValue);
    // A text a string holds without memory of its own (most short names) is
    // built in place and moved in, without the general replace's checks; a
    // longer one is assigned, so that a string read again keeps its memory.
    static void ReadValue(WideStringView wsText, WideString& wsValue)
    {
        if (wsText.size() <= SHORT_STRING_UNITS)
            wsValue = WideString(wsText);
        else
            AssignText(wsText, wsValue);
    }
    static void AssignText(WideStringView wsText, WideString& wsValue);
    static void ReadValue(WideStringView wsText, std::string& sUtf8);

    // The units a string holds in place (the library's short-string room).
    static constexpr size_t SHORT_STRING_UNITS = 7;
    // Room for the attributes of an element given room for its children.
    static constexpr uint32_t RESERVED_ATTRIBUTE_ROOM = 4;

    SXMLNode* m_pNode;
    CXMLValueTree* m_pTree = nullptr;
    bool m_bWrite;
    bool m_bFresh;
    // Reading: the children before m_uiNext were each taken by an earlier
    // field, as long as m_bInOrder holds.
    size_t m_uiNext = 0;
    bool m_bInOrder = true;
    // Reading: the attribute after the last one found.
    size_t m_uiNextAttribute = 0;
    // Writing a message as text: the writer, the element's depth there and
    // its serial number.
    CXMLTextWriter* m_pWriter = nullptr;
    size_t m_uiDepth = 0;
    uint32_t m_uiSerial = 0;
    // Reading an index: the index, the binder's element (NO_ELEMENT when it
    // has none), the child after the last one found (as m_uiNext), and the
    // flag of the whole read, held by the binder it started from.
    const CXMLTextIndex* m_pIndex = nullptr;
    uint32_t m_uiElement = CXMLTextIndex::NO_ELEMENT;
    uint32_t m_uiNextChild = CXMLTextIndex::NO_ELEMENT;
    bool* m_pNeedsTree = nullptr;
    bool m_bNeedsTree = false;
};
