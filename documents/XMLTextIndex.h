#pragma once
// A UTF-8 document read in place: the elements, attributes and texts that
// parsing it into a tree (CXMLDocument::LoadFromUtf8Text) would make, kept as
// the byte ranges of the input they come from and decoded only when asked
// for. For a message read once into a record, where building the tree cost
// more than reading the fields out of it.
//
// The index is made by the tree parser's own loop: it accepts exactly the
// texts the tree parse accepts, its elements are the tree's in the same
// order, and each name, attribute value and text decodes to the units the
// tree would hold. An element's attributes are looked up as the tree's are
// (of equal names the first one counts). The one thing the index does not
// rebuild is a text the tree joins from several runs (text around a child
// element): HasWholeText tells it, and such a reader reads the tree instead.
//
// The input must outlive the index and stay unchanged while it is used.

#include "documents/InPlaceArray.h"
#include "foundation/WideText.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CXMLTextIndex
{
public:
    static constexpr uint32_t NO_ELEMENT = UINT32_MAX;
    static constexpr uint32_t NO_ATTRIBUTE = UINT32_MAX;

    CXMLTextIndex() = default;
    CXMLTextIndex(const CXMLTextIndex&) = delete;
    CXMLTextIndex& operator=(const CXMLTextIndex&) = delete;

    // Replaces what the index held with the document in [pText, pText +
    // uiBytes); false, and the index empty, where the tree parse fails.
    bool Parse(const char* pText, size_t uiBytes);

    // The root element (NO_ELEMENT when the index is empty), and the
    // elements' first children and next siblings (NO_ELEMENT when none).
    uint32_t GetRoot() const { return m_uiElements != 0 ? 0 : NO_ELEMENT; }
    uint32_t GetFirstChild(uint32_t uiElement) const { return m_Elements[uiElement].m_uiFirstChild; }
    uint32_t GetNextSibling(uint32_t uiElement) const { return m_Elements[uiElement].m_uiNextSibling; }

    // Whether the element's qualified name is wsvName, as the tree's name
    // would compare (XMLTextEquals).
    bool NameEquals(uint32_t uiElement, WideStringView wsvName) const
    {
        const SElement& element = m_Elements[uiElement];
        return BytesEqual(element.m_pName, element.m_uiNameBytes, wsvName);
    }
    // The element's name as the tree holds it; the view lasts until the next
    // call that decodes (every Get... below).
    WideStringView GetName(uint32_t uiElement) const;

    // The element's attribute of that name, the one the tree keeps, or
    // NO_ATTRIBUTE; and its value as the tree holds it (the view lasts until
    // the next call that decodes).
    uint32_t FindAttribute(uint32_t uiElement, WideStringView wsvName) const
    {
        const SElement& element = m_Elements[uiElement];
        const uint32_t uiEnd = element.m_uiFirstAttribute + element.m_uiAttributeCount;
        for (uint32_t i = element.m_uiFirstAttribute; i < uiEnd; ++i)
        {
            if (BytesEqual(m_Attributes[i].m_pName, m_Attributes[i].m_uiNameBytes, wsvName))
                return i;
        }
        return NO_ATTRIBUTE;
    }
    WideStringView GetAttributeValue(uint32_t uiAttribute) const;
    uint32_t GetAttributeCount(uint32_t uiElement) const { return m_Elements[uiElement].m_uiAttributeCount; }

    // Whether the element's text is what GetText gives: false only for a
    // text the tree joins from several runs.
    bool HasWholeText(uint32_t uiElement) const { return !m_Elements[uiElement].m_bSplitText; }
    // The element's text as the tree holds it (empty when it has none); the
    // view lasts until the next call that decodes.
    WideStringView GetText(uint32_t uiElement) const;

private:
    using Byte = unsigned char;
    // No heap memory for a message of up to this many elements and
    // attributes.
    static constexpr size_t IN_PLACE_ELEMENTS = 64;
    static constexpr size_t IN_PLACE_ATTRIBUTES = 96;
    static constexpr size_t IN_PLACE_UNITS = 256;
    using CDecodeRoom = CInPlaceArray<char16_t, IN_PLACE_UNITS>;

    friend class CXMLIndexBuilder;

    struct SElement
    {
        const Byte* m_pName;
        const Byte* m_pText;
        // The text's first reference (null when it has none).
        const Byte* m_pTextAmpersand;
        uint32_t m_uiNameBytes;
        uint32_t m_uiTextBytes;
        uint32_t m_uiFirstAttribute;
        uint32_t m_uiAttributeCount;
        uint32_t m_uiFirstChild;
        uint32_t m_uiNextSibling;
        bool m_bSplitText;
    };
    struct SAttribute
    {
        const Byte* m_pName;
        const Byte* m_pValue;
        // The value's first reference (null when it has none).
        const Byte* m_pAmpersand;
        uint32_t m_uiNameBytes;
        uint32_t m_uiValueBytes;
    };

    // Bytes of a name against units: a name of ASCII bytes (every name of
    // an ASCII document) unit by unit, any other decoded first.
    bool BytesEqual(const Byte* pBytes, uint32_t uiBytes, WideStringView wsvName) const
    {
        if (!m_bAscii) [[unlikely]]
            return DecodedEqual(pBytes, uiBytes, wsvName);
        if (uiBytes != wsvName.size())
            return false;
        for (uint32_t i = 0; i < uiBytes; ++i)
        {
            if (pBytes[i] != wsvName[i])
                return false;
        }
        return true;
    }
    bool DecodedEqual(const Byte* pBytes, uint32_t uiBytes, WideStringView wsvName) const;
    WideStringView Decode(const Byte* p, uint32_t uiBytes, const Byte* pAmpersand) const
    {
        return DecodeInto(m_Decoded, p, uiBytes, pAmpersand);
    }
    WideStringView DecodeInto(CDecodeRoom& room, const Byte* p, uint32_t uiBytes,
                              const Byte* pAmpersand) const;

    CInPlaceArray<SElement, IN_PLACE_ELEMENTS> m_Elements;
    uint32_t m_uiElements = 0;
    CInPlaceArray<SAttribute, IN_PLACE_ATTRIBUTES> m_Attributes;
    uint32_t m_uiAttributes = 0;
    const Byte* m_pInputEnd = nullptr;
    // Whether every byte of the input is ASCII.
    bool m_bAscii = true;
    // Where the texts handed out are decoded, and apart from them the names
    // compared, so that a comparison leaves a text handed out as it was.
    mutable CDecodeRoom m_Decoded;
    mutable CDecodeRoom m_DecodedName;
};
