#pragma once
// A document written straight into UTF-8 text, element by element, without a
// tree: for messages made once and sent at once (a record's message), where
// building the tree only to walk it again cost more than writing it.
//
// The text is byte for byte what CXMLDocument::SaveToUtf8Text gives for the
// tree the same calls would have built (AddChild, SetAttribute, SetText on a
// new element, in the same order): attributes in the tree's name order (a
// name set twice keeps its last value), an element's text after its children,
// the same escapes and UTF-8 rules, "<name/>" for an element without content.
//
// What a tree allows but a stream cannot take back marks the writer as
// failed instead (an attribute after the element's first child or text, a
// child or a second text after the text, an end with no element open): the
// caller then writes the message through a tree. A failed writer ignores
// every later call.

#include "documents/InPlaceArray.h"
#include "foundation/WideText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CXMLTextWriter
{
public:
    // The text replaces what sOut held; its memory is reused.
    explicit CXMLTextWriter(std::string& sOut);
    ~CXMLTextWriter();
    CXMLTextWriter(const CXMLTextWriter&) = delete;
    CXMLTextWriter& operator=(const CXMLTextWriter&) = delete;

    // A new element, the last child of the innermost open one (the root when
    // none is open: a second root fails). Returns the element's serial
    // number, unique within the writer, for IsOpenAt.
    uint32_t StartElement(WideStringView wsvName);
    // An attribute of the innermost open element.
    void Attribute(WideStringView wsvName, WideStringView wsvValue);
    // The same for a number, in the decimal form CXMLValueText gives it, and
    // for a boolean ("True" or "False"): no escapes to look for.
    void IntegerAttribute(WideStringView wsvName, int64_t llValue);
    void BooleanAttribute(WideStringView wsvName, bool bValue);
    // The text of the innermost open element (an empty text adds nothing).
    void Text(WideStringView wsvText);
    // The same from UTF-8, converted as CXMLElement::SetTextUtf8 converts it.
    void TextUtf8(std::string_view sText);
    void AttributeUtf8(WideStringView wsvName, std::string_view sValue);
    // Ends the innermost open element.
    void EndElement();
    // Ends open elements until uiDepth are left open (0: all).
    void EndElementsTo(size_t uiDepth)
    {
        if (m_uiDepth > uiDepth)
            EndElementsAbove(uiDepth);
    }

    // A child of the innermost open element holding only that text, started
    // and ended at once: what StartElement, Text and EndElement give, in one
    // call (most fields of a record are such children).
    void TextElement(WideStringView wsvName, WideStringView wsvText);
    // The same for a number, in the decimal form CXMLValueText gives it, and
    // for a boolean ("True" or "False").
    void IntegerElement(WideStringView wsvName, int64_t llValue);
    void BooleanElement(WideStringView wsvName, bool bValue);

    // Open elements: the root is depth 1.
    size_t GetDepth() const { return m_uiDepth; }
    // Whether the element of that serial is open at that depth (1 for the
    // root).
    bool IsOpenAt(size_t uiDepth, uint32_t uiSerial) const
    {
        return uiDepth != 0 && uiDepth <= m_uiDepth && m_Open[uiDepth - 1].m_uiSerial == uiSerial;
    }

    // Gives up: the caller writes the document another way.
    void Fail();
    bool HasFailed() const;
    // Ends every open element and gives the string its final size; false when
    // the writer failed or wrote no root (the string's content is then
    // unspecified).
    bool Finish();

private:
    // No heap memory of the writer's own for a message up to 32 levels deep
    // with up to 16 attributes per element: those are kept in place, and only
    // more takes the heap.
    static constexpr size_t IN_PLACE_DEPTH = 32;
    static constexpr size_t IN_PLACE_ATTRIBUTES = 16;
    static constexpr size_t IN_PLACE_NAME_UNITS = 512;
    static constexpr size_t OUTPUT_BYTES = 32;

    // An open element: where its name's bytes lie in the output (its end tag
    // copies them), and whether it has its text (no child may follow).
    struct SOpen
    {
        size_t m_uiName;
        size_t m_uiNameBytes;
        uint32_t m_uiSerial;
        bool m_bText;
    };
    // An attribute of the start tag still open, kept in name order as the
    // tag's bytes are: where it starts in the output, and its name: the
    // program's constant it was given as (most names), or else copied to the
    // room of names (m_pName null, m_uiName its place there).
    struct SAttribute
    {
        size_t m_uiStart;
        const char16_t* m_pName;
        size_t m_uiName;
        size_t m_uiNameLength;
    };

    class COutput;
    COutput& Output();
    WideStringView AttributeName(size_t uiIndex) const;
    void CloseStartTag();
    void EndElementsAbove(size_t uiDepth);
    // What comes before a one-call child's start tag: false where the
    // general way must take it (a failed writer, a root, a child after the
    // text).
    bool OpenChild();
    void PlaceAttribute(WideStringView wsvName, WideStringView wsvValue);
    // The bookkeeping of a new attribute whose name is past the last one's:
    // true when the caller writes it at the end of the tag; false when the
    // writer failed or the name needs PlaceAttribute.
    bool AppendAttribute(WideStringView wsvName);
    void KeepName(size_t uiIndex, WideStringView wsvName);

    // The UTF-8 output (a writer of the tree's, kept in place).
    alignas(8) unsigned char m_Output[OUTPUT_BYTES];
    CInPlaceArray<SOpen, IN_PLACE_DEPTH> m_Open;
    size_t m_uiDepth = 0;
    // The attributes of the innermost element while its start tag is open,
    // and their names.
    CInPlaceArray<SAttribute, IN_PLACE_ATTRIBUTES> m_Attributes;
    size_t m_uiAttributes = 0;
    CInPlaceArray<char16_t, IN_PLACE_NAME_UNITS> m_Names;
    size_t m_uiNameUnits = 0;
    uint32_t m_uiSerial = 0;
    bool m_bStartTagOpen = false;
    bool m_bRoot = false;
    bool m_bFailed = false;
    // A long UTF-8 text's units.
    WideString m_wsConverted;
};
