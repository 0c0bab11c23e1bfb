#include "records/ElementFields.h"

CXMLElement CElementFields::FindChild(const char16_t* wszName)
{
    const SXMLNode* pNode = m_Element.GetNode();
    if (!pNode)
        return CXMLElement();
    if (!m_bInOrder)
        return m_Element.GetChild(wszName);
    WideStringView wsvName(wszName);
    const auto& children = pNode->m_Children;
    for (size_t i = m_uiNext; i < children.size(); ++i)
    {
        if (WideStringView(children[i]->m_wszName) != wsvName)
            continue;
        // Children skipped on the way may be fields asked for later.
        if (i != m_uiNext)
            m_bInOrder = false;
        m_uiNext = i + 1;
        return CXMLElement(children[i]);
    }
    // Not after the last one found, and everything before it was taken by
    // other fields: absent.
    return CXMLElement();
}
