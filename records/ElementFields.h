#pragma once
// One element of a record and a direction, for sync routines that handle a
// fixed list of fields in a fixed order (the status, its extension, monitor
// messages, the devices summary).
//
// Writing into an element that was just made ("fresh") appends each child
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
// Every child is added without a namespace check: the record's sync routine
// declares the product namespace once on its own element (Write adds that
// element with it).

#include "records/RecordConventions.h"

#include <cstdint>
#include <vector>

class CElementFields
{
public:
    CElementFields(CXMLElement element, bool bWrite, bool bFresh = false)
        : m_Element(element), m_bWrite(bWrite), m_bFresh(bWrite && bFresh)
    {
    }

    bool IsWrite() const { return m_bWrite; }
    CXMLElement GetElement() const { return m_Element; }

    // The child of that name: in write direction appended (fresh) or found or
    // added; in read direction found, or invalid when absent.
    CXMLElement Child(const char16_t* wszName)
    {
        if (m_bWrite)
            return m_bFresh ? m_Element.AddChild(wszName, nullptr) : SyncChild(m_Element, wszName, true);
        return FindChild(wszName);
    }

    // A field held as the text of a child.
    template <typename T>
    void Element(const char16_t* wszName, T& value)
    {
        XMLSyncTextValue(Child(wszName), m_bWrite, value);
    }

    // A field held as an attribute of the element.
    template <typename T>
    void Attribute(const char16_t* wszName, T& value)
    {
        XMLSyncAttributeValue(m_Element, wszName, m_bWrite, value);
    }

    // An enumeration as the text of a child: no child is written for a value
    // without a row; a text without a row leaves the value unchanged.
    bool EnumElement(const char16_t* wszName, XMLEnumTable table, int32_t& iValue)
    {
        if (m_bWrite)
        {
            const char16_t* wszText = FindEnumName(table, iValue);
            if (!wszText)
                return false;
            Child(wszName).SetText(wszText);
            return m_Element.IsValid();
        }
        CXMLElement child = FindChild(wszName);
        return child.IsValid() && FindEnumValue(table, child.GetNode()->m_wszText, iValue);
    }

    // An enumeration as an attribute of the element.
    bool EnumAttribute(const char16_t* wszName, XMLEnumTable table, int32_t& iValue)
    {
        return XMLSyncEnumAttribute(m_Element, wszName, table, m_bWrite, iValue);
    }

    // A list held in a container child: writing removes every entry element of
    // the container and appends one fresh entry element per item; reading
    // empties the list and reads every entry element of exactly that name, in
    // document order, into an item that starts from T's defaults. An absent
    // container reads as an empty list. fnSync(CElementFields&, T&) syncs one
    // item on its entry element.
    template <typename T, typename FSync>
    void List(const char16_t* wszContainer, const char16_t* wszEntry, std::vector<T>& list, FSync fnSync)
    {
        ListIn(Child(wszContainer), m_bWrite, wszEntry, list, fnSync);
    }

    // The same on a container element given by the caller.
    template <typename T, typename FSync>
    static void ListIn(CXMLElement container, bool bWrite, const char16_t* wszEntry, std::vector<T>& list,
                       FSync fnSync)
    {
        if (bWrite)
        {
            if (!container.IsValid())
                return;
            if (!container.GetNode()->m_Children.empty())
                container.RemoveChildren(wszEntry);
            for (T& item : list)
            {
                CElementFields entry(container.AddChild(wszEntry, nullptr), true, true);
                fnSync(entry, item);
            }
            return;
        }
        list.clear();
        WideStringView wsvEntry(wszEntry);
        for (CXMLElement child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            if (!IsElementNamed(child, wsvEntry))
                continue;
            T item{};
            CElementFields entry(child, false);
            fnSync(entry, item);
            list.push_back(std::move(item));
        }
    }

private:
    CXMLElement FindChild(const char16_t* wszName);

    CXMLElement m_Element;
    bool m_bWrite;
    bool m_bFresh;
    // Reading: the children before m_uiNext were each taken by an earlier
    // field, as long as m_bInOrder holds.
    size_t m_uiNext = 0;
    bool m_bInOrder = true;
};
