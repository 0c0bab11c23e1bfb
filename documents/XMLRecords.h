#pragma once
// The product namespace, the two-way record convention (IXMLAble) and the
// parameter elements of XML log records.
//
// Every element the service names for itself is "kzt:" plus a local name and
// is created with the product namespace URI; the first such element of a
// document carries the declaration. Records find their fields by exact
// qualified name, so readers never check URIs.
//
// Convention, followed by every record class: one sync routine per element
// serves both directions (true writes, false reads). A field stored as a child
// element is reached with GetOrAddChild(name, XML_PRODUCT_NAMESPACE, bWrite):
// writing sets its text with the typed setter, reading uses the typed getter,
// which leaves the field unchanged when the child is missing. List fields are
// written by RemoveChildren of the entry name, then one entry per item, and
// read by walking the children; writing twice leaves one copy.

#include "documents/XMLDocument.h"
#include "documents/XMLTextIndex.h"
#include "documents/XMLTextWriter.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

// The product prefix and namespace URI shared by every writer: one object
// each in the whole program, so that a tree holding the URI (a message's
// root declares it, each record's element asks for it) holds the same
// address, which compares equal at once.
inline constexpr char16_t XML_PRODUCT_PREFIX[] = u"kzt";
inline constexpr char16_t XML_PRODUCT_NAMESPACE[] = u"urn:velvane:kzt";
inline constexpr WideStringView XML_PRODUCT_PREFIX_VIEW(XML_PRODUCT_PREFIX, std::size(XML_PRODUCT_PREFIX) - 1);
inline constexpr WideStringView XML_PRODUCT_NAMESPACE_VIEW(XML_PRODUCT_NAMESPACE, std::size(XML_PRODUCT_NAMESPACE) - 1);
// The attribute that binds the product prefix. Nearly every declaration
// made is this one: its name is a constant, which a tree points at rather
// than copies.
inline constexpr char16_t XML_PRODUCT_DECLARATION[] = u"xmlns:kzt";
inline constexpr WideStringView XML_PRODUCT_DECLARATION_VIEW(XML_PRODUCT_DECLARATION,
                                                             std::size(XML_PRODUCT_DECLARATION) - 1);
static_assert(XML_PRODUCT_DECLARATION_VIEW.substr(6) == XML_PRODUCT_PREFIX_VIEW);

// Whether a qualified name has the product prefix. Its units are compared in
// place: a message's root and every record's element ask, and a view of a
// name literal would be measured first.
inline bool HasProductPrefix(WideStringView wsvName)
{
    constexpr size_t UNITS = XML_PRODUCT_PREFIX_VIEW.size();
    return wsvName.size() > UNITS && wsvName[UNITS] == u':' &&
           std::memcmp(wsvName.data(), XML_PRODUCT_PREFIX, UNITS * sizeof(char16_t)) == 0;
}

// What reading a record from an index of its message's text gave.
enum EXMLIndexRead : int32_t
{
    // Read, as Read would have given true or false.
    XML_INDEX_READ,
    XML_INDEX_NOT_READ,
    // The record reads only from trees, or met what only a tree holds: it
    // is to be read from the text's tree instead (over what this read set,
    // which the tree's read sets again to the same values).
    XML_INDEX_NEEDS_TREE,
};

class IXMLAble
{
public:
    // Appends the record's own element ("kzt:" + its element name) as the last
    // child of the parent and writes the fields into it. A record whose main
    // field is undefined may write nothing.
    virtual void Write(CXMLElement parent) = 0;
    // Reads the fields from the record's own element; a missing child leaves
    // its field unchanged.
    virtual bool Read(CXMLElement element) = 0;
    // Appends the record's element to a message being written straight as
    // text, as Write appends it to a message's root, for the same bytes;
    // false when the record is written only into trees (the message is then
    // written through one).
    virtual bool WriteText(CXMLTextWriter&) { return false; }
    // Reads the fields from the record's element in an index of the
    // message's text (a valid element), as Read reads them from the same
    // element of the text's tree.
    virtual EXMLIndexRead ReadIndexed(const CXMLTextIndex&, uint32_t) { return XML_INDEX_NEEDS_TREE; }
    // Records that carry binary data beside their XML point the argument at
    // their data pointer and return the byte count; the others return 0 and
    // leave the argument unchanged.
    virtual int32_t GetAttachedData(uint8_t**& ppData) = 0;
    // The constant record kind number of the class.
    virtual int32_t GetKind() = 0;

protected:
    ~IXMLAble() = default;
};

// The text of a "kzt:Message" root holding the record, the bytes its tree
// (CreateRoot, Write, SaveToUtf8Text) gives; written without the tree when
// the record can (WriteText), which the result tells.
bool WriteXMLMessageText(IXMLAble& record, std::string& sText);

// Reads the record from a message's text: from the root's first child
// element, as Read(document.LoadFromUtf8Text(text).GetFirstChild()) reads it
// (an invalid element when the text does not parse or the root has no
// child), and gives what Read gives. Through the index where the record can
// (ReadIndexed), through the document's tree otherwise; the caller's index
// and document are reused from message to message.
bool ReadXMLMessageText(IXMLAble& record, const char* pText, size_t uiBytes, CXMLTextIndex& index,
                        CXMLDocument& document);

// A log record being built: the document and its root "kzt:Message".
struct SXMLLogMessage
{
    CXMLDocument m_Document;
    CXMLElement m_Root;
};

// Each appends to the record's root a new "kzt:Parameter" with "kzt:Name" set
// to the name and "kzt:Value" to the value's text; an invalid root does nothing.
void AppendParameterElementInt(SXMLLogMessage& message, const char16_t* wszName, int32_t iValue);
void AppendParameterElementInt64(SXMLLogMessage& message, const char16_t* wszName, int64_t llValue);
void AppendParameterElementBool(SXMLLogMessage& message, const char16_t* wszName, bool bValue);
void AppendParameterElementWText(SXMLLogMessage& message, const char16_t* wszName, const char16_t* wszValue);
void AppendParameterElementWString(SXMLLogMessage& message, const char16_t* wszName, WideString wsValue);
void AppendParameterElementText(SXMLLogMessage& message, const char16_t* wszName, const char* szValue);
void AppendParameterElementString(SXMLLogMessage& message, const char16_t* wszName, std::string sValue);

class IXMLLogger;

// Makes a new document in the record, creates its root "kzt:Message" in the
// product namespace and sets "kzt:Text" to the text (none for a null text).
void CreateTextLogMessage(SXMLLogMessage& message, const char16_t* wszText);
// A text record passed to the logger (when there is one) without a level test.
void LogTextAsXML(IXMLLogger* pLogger, int iLevel, const char16_t* wszText);
// The same, built only when the logger takes the level.
void LogTextAsXMLIfEnabled(IXMLLogger* pLogger, int iLevel, const char16_t* wszText);
// A "kzt:Parameter" whose value is the address as "0x" and 16 upper-case
// hexadecimal digits.
void AddLogParameter(SXMLLogMessage& message, const char16_t* wszName, const void* pValue);

// One row of an enumeration's name table. The name's length is counted when
// the table is made (the tables are constants): every enumerated field
// written hands the name to the tree, and every one read compares its text
// with the names.
struct SXMLEnumName
{
    constexpr SXMLEnumName(int32_t iValue, const char16_t* wszName)
        : m_iValue(iValue), m_uiLength(wszName ? static_cast<uint32_t>(std::char_traits<char16_t>::length(wszName)) : 0),
          m_wszName(wszName)
    {
    }
    WideStringView GetName() const { return WideStringView(m_wszName, m_uiLength); }

    int32_t m_iValue;
    uint32_t m_uiLength;
    const char16_t* m_wszName;
};

// An enumerated field as the text of a child element, for a name table of any
// size (the records' tables have 2 to 115 rows). Writing: the first row of the
// value (none, or a row without name: false) names the text of the child,
// which is added when missing. Reading: the first child of that exact name
// whose text equals one of the names exactly gives its value; otherwise false
// and the value is unchanged.
bool XMLSyncEnumElement(CXMLElement parent, const char16_t* wszChildName, const char16_t* wszNamespaceURI,
                        std::span<const SXMLEnumName> table, bool bWrite, int32_t& iValue);
