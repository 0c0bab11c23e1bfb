#pragma once
// The index of a text against the tree of the same text, for the tests and
// the fuzz target of the index.

#include "documents/XMLDocument.h"
#include "documents/XMLTextIndex.h"

#include <string>
#include <utility>
#include <vector>

// For the description of a difference: a name with every non-ASCII unit as '?'.
inline std::string XMLIndexNarrow(WideStringView wsvText)
{
    std::string sText;
    for (char16_t c : wsvText)
        sText.push_back(c < 128 ? static_cast<char>(c) : '?');
    return sText;
}

// Whether the index holds what the tree holds, element for element: the same
// names and children in order, every attribute the tree keeps found with its
// value, and the same text wherever the index has the whole of it. Empty when they agree, else what differs.
inline std::string XMLIndexDifference(const CXMLDocument& document, const CXMLTextIndex& index)
{
    std::vector<std::pair<const SXMLNode*, uint32_t>> pending{{document.GetRoot().GetNode(), index.GetRoot()}};
    while (!pending.empty())
    {
        auto [pNode, uiElement] = pending.back();
        pending.pop_back();
        if (uiElement == CXMLTextIndex::NO_ELEMENT)
            return "missing element " + XMLIndexNarrow(pNode->m_wszName);
        if (WideString(index.GetName(uiElement)) != WideStringView(pNode->m_wszName) ||
            !index.NameEquals(uiElement, pNode->m_wszName))
            return "name " + XMLIndexNarrow(pNode->m_wszName);
        for (const auto& attribute : pNode->m_Attributes)
        {
            const uint32_t uiAttribute = index.FindAttribute(uiElement, attribute.first);
            if (uiAttribute == CXMLTextIndex::NO_ATTRIBUTE)
                return "missing attribute " + XMLIndexNarrow(attribute.first);
            if (WideString(index.GetAttributeValue(uiAttribute)) != WideStringView(attribute.second))
                return "value of " + XMLIndexNarrow(attribute.first);
        }
        if (index.GetAttributeCount(uiElement) < pNode->m_Attributes.GetCount())
            return "attribute count of " + XMLIndexNarrow(pNode->m_wszName);
        if (index.HasWholeText(uiElement) && WideString(index.GetText(uiElement)) != WideStringView(pNode->m_wszText))
            return "text of " + XMLIndexNarrow(pNode->m_wszName);
        uint32_t uiChild = index.GetFirstChild(uiElement);
        for (const SXMLNode* pChild : pNode->m_Children)
        {
            pending.emplace_back(pChild, uiChild);
            if (uiChild == CXMLTextIndex::NO_ELEMENT)
                return "children of " + XMLIndexNarrow(pNode->m_wszName);
            uiChild = index.GetNextSibling(uiChild);
        }
        if (uiChild != CXMLTextIndex::NO_ELEMENT)
            return "extra child of " + XMLIndexNarrow(pNode->m_wszName);
    }
    return {};
}
