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

#include "foundation/WideText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    // The text of the innermost open element (an empty text adds nothing).
    void Text(WideStringView wsvText);
    // The same from UTF-8, converted as CXMLElement::SetTextUtf8 converts it.
    void TextUtf8(std::string_view sText);
    void AttributeUtf8(WideStringView wsvName, std::string_view sValue);
    // Ends the innermost open element.
    void EndElement();
    // Ends open elements until uiDepth are left open (0: all).
    void EndElementsTo(size_t uiDepth);

    // Open elements: the root is depth 1.
    size_t GetDepth() const;
    // Whether the element of that serial is open at that depth (1 for the
    // root).
    bool IsOpenAt(size_t uiDepth, uint32_t uiSerial) const;

    // Gives up: the caller writes the document another way.
    void Fail();
    bool HasFailed() const;
    // Ends every open element and gives the string its final size; false when
    // the writer failed or wrote no root (the string's content is then
    // unspecified).
    bool Finish();

private:
    // Decided by the implementation: no heap memory of the writer's own for
    // a message up to 32 levels deep with up to 16 attributes per element.
};
