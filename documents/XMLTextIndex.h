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
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // Gives back the rooms a large document made (a reader kept from message
    // to message keeps only a usual message's rooms); the index is then
    // empty.
    void Trim();

    // The root element (NO_ELEMENT when the index is empty), and the
    // elements' first children and next siblings (NO_ELEMENT when none).
    uint32_t GetRoot() const { return m_uiElements != 0 ? 0 : NO_ELEMENT; }
    uint32_t GetFirstChild(uint32_t uiElement) const { return m_Elements[uiElement].m_uiFirstChild; }
    uint32_t GetNextSibling(uint32_t uiElement) const { return m_Elements[uiElement].m_uiNextSibling; }

    // Whether the element's qualified name is wsvName, as the tree's name
    // would compare (XMLTextEquals).
    __attribute__((always_inline)) bool NameEquals(uint32_t uiElement, WideStringView wsvName) const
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
    __attribute__((always_inline)) uint32_t FindAttribute(uint32_t uiElement, WideStringView wsvName) const
    {
        const SElement& element = m_Elements[uiElement];
        if (!m_bAscii || element.m_uiAttributeCount > NAME_LENGTHS) [[unlikely]]
            return FindAttributeByName(element, wsvName);
        // The names of the same length are the only ones to compare: most
        // names are told apart by their lengths alone.
        uint32_t uiCandidates = 0;
#if defined(__SSE2__)
        const __m128i lengths = _mm_loadu_si128(reinterpret_cast<const __m128i*>(element.m_auiNameLengths));
        uiCandidates = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(lengths, _mm_set1_epi8(static_cast<char>(ClampedLength(wsvName.size()))))));
#else
        for (uint32_t i = 0; i < element.m_uiAttributeCount; ++i)
            uiCandidates |= uint32_t(element.m_auiNameLengths[i] == ClampedLength(wsvName.size())) << i;
#endif
        uiCandidates &= (1u << element.m_uiAttributeCount) - 1;
        for (; uiCandidates != 0; uiCandidates &= uiCandidates - 1)
        {
            const uint32_t uiAttribute = element.m_uiFirstAttribute + static_cast<uint32_t>(__builtin_ctz(uiCandidates));
            const SAttribute& attribute = m_Attributes[uiAttribute];
            if (attribute.m_uiNameBytes == wsvName.size() && AsciiEqual(attribute.m_pName, wsvName))
                return uiAttribute;
        }
        return NO_ATTRIBUTE;
    }
    WideStringView GetAttributeValue(uint32_t uiAttribute) const
    {
        const SAttribute& attribute = m_Attributes[uiAttribute];
        return Decode(attribute.m_pValue, attribute.m_uiValueBytes, attribute.m_pAmpersand);
    }
    // The value's bytes as they stand in the input, where they are ASCII
    // without references: the units the value decodes to, without decoding
    // (for readers of numbers, flags and names); false otherwise.
    bool GetPlainAttributeBytes(uint32_t uiAttribute, std::string_view& svBytes) const
    {
        const SAttribute& attribute = m_Attributes[uiAttribute];
        if (attribute.m_pAmpersand || !m_bAscii)
            return false;
        svBytes = std::string_view(reinterpret_cast<const char*>(attribute.m_pValue), attribute.m_uiValueBytes);
        return true;
    }
    uint32_t GetAttributeCount(uint32_t uiElement) const { return m_Elements[uiElement].m_uiAttributeCount; }

    // Whether the element's text is what GetText gives: false only for a
    // text the tree joins from several runs.
    bool HasWholeText(uint32_t uiElement) const { return !m_Elements[uiElement].m_bSplitText; }
    // The element's text as the tree holds it (empty when it has none); the
    // view lasts until the next call that decodes.
    WideStringView GetText(uint32_t uiElement) const
    {
        const SElement& element = m_Elements[uiElement];
        if (!element.m_pText)
            return WideStringView();
        return Decode(element.m_pText, element.m_uiTextBytes, element.m_pTextAmpersand);
    }
    // The same as GetPlainAttributeBytes for the element's whole text
    // (empty when it has none).
    bool GetPlainTextBytes(uint32_t uiElement, std::string_view& svBytes) const
    {
        const SElement& element = m_Elements[uiElement];
        if (element.m_pTextAmpersand || element.m_bSplitText || !m_bAscii)
            return false;
        svBytes = std::string_view(reinterpret_cast<const char*>(element.m_pText), element.m_uiTextBytes);
        return true;
    }

private:
    using Byte = unsigned char;
    // An index is kept by every link: its own rooms are small, the heap's
    // rooms are made by the first message and kept while they stay within
    // the KEPT_ sizes (about eighteen kilobytes).
    static constexpr size_t IN_PLACE_ELEMENTS = 1;
    static constexpr size_t IN_PLACE_ATTRIBUTES = 1;
    static constexpr size_t IN_PLACE_UNITS = 64;
    static constexpr size_t KEPT_ELEMENTS = 160;
    static constexpr size_t KEPT_ATTRIBUTES = 192;
    static constexpr size_t KEPT_UNITS = 256;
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
        // The lengths of the first NAME_LENGTHS attributes' names (at most
        // 255), for the lookup.
        uint8_t m_auiNameLengths[16];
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
    __attribute__((always_inline)) bool BytesEqual(const Byte* pBytes, uint32_t uiBytes, WideStringView wsvName) const
    {
        if (!m_bAscii) [[unlikely]]
            return DecodedEqual(pBytes, uiBytes, wsvName);
        return uiBytes == wsvName.size() && AsciiEqual(pBytes, wsvName);
    }
    // ASCII bytes, as many as the units, against the units.
    static __attribute__((always_inline)) bool AsciiEqual(const Byte* pBytes, WideStringView wsvName)
    {
        const size_t uiCount = wsvName.size();
        const char16_t* pUnits = wsvName.data();
#if defined(__SSE2__)
        if (uiCount >= 8)
        {
            // Eight at a time, the last eight overlapping the ones before:
            // a name of up to 32 units without a loop, its steps' results
            // joined before the one branch.
            auto equal8 = [pBytes, pUnits](size_t uiAt) {
                uint64_t uiEight;
                std::memcpy(&uiEight, pBytes + uiAt, 8);
                const __m128i widened =
                    _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(uiEight)), _mm_setzero_si128());
                return _mm_cmpeq_epi16(widened, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pUnits + uiAt)));
            };
            auto all = [](__m128i equal) { return _mm_movemask_epi8(equal) == 0xFFFF; };
            if (uiCount <= 16)
                return all(_mm_and_si128(equal8(0), equal8(uiCount - 8)));
            if (uiCount <= 32)
                return all(_mm_and_si128(_mm_and_si128(equal8(0), equal8(8)),
                                         _mm_and_si128(equal8(uiCount - 16), equal8(uiCount - 8))));
            for (size_t i = 0; i + 8 < uiCount; i += 8)
            {
                if (!all(equal8(i)))
                    return false;
            }
            return all(equal8(uiCount - 8));
        }
#endif
        for (size_t i = 0; i < uiCount; ++i)
        {
            if (pBytes[i] != pUnits[i])
                return false;
        }
        return true;
    }
    // The lookup by comparing every name.
    uint32_t FindAttributeByName(const SElement& element, WideStringView wsvName) const;
    static constexpr uint32_t NAME_LENGTHS = 16;
    static uint8_t ClampedLength(size_t uiLength) { return static_cast<uint8_t>(uiLength < 255 ? uiLength : 255); }
    bool DecodedEqual(const Byte* pBytes, uint32_t uiBytes, WideStringView wsvName) const;
    WideStringView Decode(const Byte* p, uint32_t uiBytes, const Byte* pAmpersand) const
    {
        // Most values are short ASCII without references: widened eight
        // bytes at a time while the input has them, into the room's own
        // units.
        if (!pAmpersand && m_bAscii && uiBytes + 8 <= IN_PLACE_UNITS) [[likely]]
        {
            char16_t* pOut = m_Decoded.data();
            uint32_t i = 0;
#if defined(__SSE2__)
            for (; i < uiBytes && m_pInputEnd - (p + i) >= 8; i += 8)
            {
                uint64_t uiEight;
                std::memcpy(&uiEight, p + i, 8);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i),
                                 _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(uiEight)), _mm_setzero_si128()));
            }
#endif
            for (; i < uiBytes; ++i)
                pOut[i] = p[i];
            return WideStringView(pOut, uiBytes);
        }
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
