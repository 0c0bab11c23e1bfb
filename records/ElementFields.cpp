/*
 * Finds children and turns texts into values for the field binder, over a tree or an index of a
 * message's text, and writes enumerations to a tree or a text stream. The enumeration calls try
 * the writer first and turn to the index only when the binder has no node. An index read keeps its
 * place among the children and shares one needs-tree flag with its child binders; once that is
 * set, no further value is stored.
 */
#include "records/ElementFields.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"

SXMLNode* CElementFields::FindOrAddChild(WideStringView wsvName)
{
    if (!m_pNode)
        return nullptr;
    if (!m_bWrite)
        return FindChild(wsvName);
    // Writing into an element that had children: find or add.
    for (SXMLNode* pChild : m_pNode->m_Children)
    {
        // This search starts at the first child each time, as m_uiNext serves reads only. The
        // first child of the name is reused; later ones of that name stay.
        if (IsNamed(pChild, wsvName))
            return pChild;
    }
    return Tree()->CreateNode(wsvName, m_pNode);
}

SXMLNode* CElementFields::FindChild(WideStringView wsvName)
{
    return FindChildWhere([wsvName](const SXMLNode* pChild) { return IsNamed(pChild, wsvName); });
}

bool CElementFields::EnumElement(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (m_pWriter)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        // The row is looked up before anything is started, so a value without a name leaves no
        // empty element.
        if (!pRow || !pRow->m_wszName)
            return false;
        StreamElement(wsvName, pRow->GetName());
        return true;
    }
    if (m_bWrite)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        SXMLNode* pChild = pRow && pRow->m_wszName ? ChildNode(wsvName) : nullptr;
        if (!pChild)
            return false;
        if (m_bFresh)
            pChild->m_wszText = CXMLTreeText::Copy(Tree()->m_Arena, pRow->GetName());
        else
            CXMLElement(pChild).SetText(pRow->GetName());
        return true;
    }
    if (!m_pNode) [[unlikely]]
        return IndexEnumElement(wsvName, table, iValue);
    SXMLNode* pChild = FindChild(wsvName);
    return pChild && FindEnumValue(table, pChild->m_wszText, iValue);
}

bool CElementFields::EnumAttribute(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (m_pWriter)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        if (!pRow || !pRow->m_wszName)
            return false;
        // The result tells only that the value has a name. A stream that has moved on shows in the
        // writer, which EnterStream fails.
        if (EnterStream())
            m_pWriter->Attribute(wsvName, pRow->GetName());
        return true;
    }
    // Tested before the write direction, unlike in EnumElement, because SetInTree needs the node.
    // A write without one ends here too, with false, since it has no index.
    if (!m_pNode) [[unlikely]]
        return IndexEnumAttribute(wsvName, table, iValue);
    if (m_bWrite)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        if (!pRow || !pRow->m_wszName)
            return false;
        m_pNode->m_Attributes.SetInTree(wsvName, pRow->GetName(), Tree());
        return true;
    }
    const CXMLTreeText* pText = FindAttribute(wsvName);
    return pText && FindEnumValue(table, *pText, iValue);
}

// ---- Reading an index ---------------------------------------------------------

CXMLElement CElementFields::OffTreeChild(WideStringView wsvName)
{
    if (m_pWriter)
        return GetElement();
    // The lookup moves on as the tree's would: the fields after it find
    // their children the same way.
    if (m_pIndex && IndexChild(wsvName) != CXMLTextIndex::NO_ELEMENT)
        *m_pNeedsTree = true;
    return CXMLElement();
}

uint32_t CElementFields::IndexChild(WideStringView wsvName)
{
    if (!m_pIndex || m_uiElement == CXMLTextIndex::NO_ELEMENT)
        return CXMLTextIndex::NO_ELEMENT;
    const CXMLTextIndex& index = *m_pIndex;
    for (uint32_t uiChild = m_bInOrder ? m_uiNextChild : index.GetFirstChild(m_uiElement);
         uiChild != CXMLTextIndex::NO_ELEMENT; uiChild = index.GetNextSibling(uiChild))
    {
        if (!index.NameEquals(uiChild, wsvName))
            continue;
        if (m_bInOrder)
        {
            // With children A, B, C, asking for B passes over A and clears m_bInOrder, so a later
            // request for A starts from the first child. Asking for a missing name leaves the
            // place and m_bInOrder as they were.
            if (uiChild != m_uiNextChild)
                m_bInOrder = false;
            m_uiNextChild = index.GetNextSibling(uiChild);
        }
        return uiChild;
    }
    return CXMLTextIndex::NO_ELEMENT;
}

bool CElementFields::IndexEnumElement(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (!IndexReads())
        return false;
    const uint32_t uiChild = IndexChild(wsvName);
    WideStringView wsvText;
    // The order of the tests matters: a split text makes IndexText set the flag and return false,
    // and iValue keeps its value.
    return uiChild != CXMLTextIndex::NO_ELEMENT && IndexText(uiChild, wsvText) && FindEnumValue(table, wsvText, iValue);
}

bool CElementFields::IndexEnumAttribute(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (!IndexReads())
        return false;
    const uint32_t uiAttribute = m_pIndex->FindAttribute(m_uiElement, wsvName);
    return uiAttribute != CXMLTextIndex::NO_ATTRIBUTE &&
           FindEnumValue(table, m_pIndex->GetAttributeValue(uiAttribute), iValue);
}

void CElementFields::IndexIntegers(WideStringView wsvEntry, std::vector<int32_t>& list)
{
    // Checked before the clear, so a list is left as it stands once the tree is needed.
    if (*m_pNeedsTree)
        return;
    list.clear();
    if (m_uiElement == CXMLTextIndex::NO_ELEMENT)
        return;
    const CXMLTextIndex& index = *m_pIndex;
    for (uint32_t uiChild = index.GetFirstChild(m_uiElement); uiChild != CXMLTextIndex::NO_ELEMENT;
         uiChild = index.GetNextSibling(uiChild))
    {
        WideStringView wsvText;
        if (!index.NameEquals(uiChild, wsvEntry))
            continue;
        if (!IndexText(uiChild, wsvText))
            return;
        // The tree's element getter's reader, which the list reads with.
        list.push_back(WideStringToInt(wsvText));
    }
}

// ---- Value texts -------------------------------------------------------------

void CElementFields::ReadInteger(WideStringView wsText, int32_t& iValue)
{
    // Most texts are what a writer made: up to nine digits after an optional
    // minus, which cannot overflow. Everything else takes the full reader
    // (white space, plus signs, limits, trailing text).
    size_t uiLength = wsText.size();
    size_t i = uiLength > 0 && wsText[0] == u'-' ? 1 : 0;
    // Nine digits give at most 999999999, below the int32_t limit of 2147483647. An empty text or
    // a lone minus fails the first test and goes to the full reader.
    if (uiLength > i && uiLength - i <= 9)
    {
        int32_t iMagnitude = 0;
        for (; i < uiLength; ++i)
        {
            char16_t wc = wsText[i];
            if (wc < u'0' || wc > u'9')
                break;
            iMagnitude = iMagnitude * 10 + (wc - u'0');
        }
        // False after a break: "12a" stops with i at 2 of 3, and iValue is still untouched.
        if (i == uiLength)
        {
            iValue = wsText[0] == u'-' ? -iMagnitude : iMagnitude;
            return;
        }
    }
    iValue = WideStringToInt(wsText);
}

void CElementFields::AssignText(WideStringView wsText, WideString& wsValue) { wsValue.assign(wsText); }

// Index reads come here too, since ReadPlainValue takes this type in its general form, which
// returns false.
void CElementFields::ReadValue(WideStringView wsText, int64_t& llValue)
{
    llValue = WideStringToInt64(wsText);
}

void CElementFields::ReadValue(WideStringView wsText, double& dValue) { dValue = ReadRecordDouble(wsText); }

void CElementFields::ReadValue(WideStringView wsText, std::string& sUtf8)
{
    Utf16ToUtf8String(wsText, sUtf8);
}
