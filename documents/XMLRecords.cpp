/*
 * Turns records into the text of a "kzt:Message" and back, builds log messages with their
 * parameters, and maps enumerated fields to names in child elements. Record text has a direct
 * route in each direction, a text writer or a text index, and falls back to a document tree when
 * the record does not support it. Log messages are built in an SXMLLogMessage: its root must be
 * created first, then each append adds one parameter under that root.
 */
#include "documents/XMLRecords.h"

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <climits>

namespace
{
constexpr char16_t PARAMETER_ELEMENT[] = u"kzt:Parameter";
constexpr char16_t PARAMETER_NAME[] = u"kzt:Name";
constexpr char16_t PARAMETER_VALUE[] = u"kzt:Value";

// The new "kzt:Parameter" child with its name set; invalid for an invalid root.
CXMLElement AddParameter(SXMLLogMessage& message, const char16_t* wszName)
{
    // Nothing looks for an earlier parameter of the same name, so two calls with one name append
    // two elements. The name is set here, before the caller sets the value.
    CXMLElement parameter = message.m_Root.AddChild(PARAMETER_ELEMENT, XML_PRODUCT_NAMESPACE);
    SetAttributeFromCString(parameter, PARAMETER_NAME, XML_PRODUCT_NAMESPACE, wszName);
    return parameter;
}
}

void AppendParameterElementInt(SXMLLogMessage& message, const char16_t* wszName, int32_t iValue)
{
    TRACE_FRAME("APE::I");
    AddParameter(message, wszName).SetAttributeInt(PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, iValue);
}

void AppendParameterElementInt64(SXMLLogMessage& message, const char16_t* wszName, int64_t llValue)
{
    TRACE_FRAME("APE::I64");
    AddParameter(message, wszName).SetAttributeInt64(PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, llValue);
}

void AppendParameterElementBool(SXMLLogMessage& message, const char16_t* wszName, bool bValue)
{
    TRACE_FRAME("APE::B");
    AddParameter(message, wszName).SetAttributeBool(PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, bValue);
}

void AppendParameterElementText(SXMLLogMessage& message, const char16_t* wszName, const char* szValue)
{
    TRACE_FRAME("APE::T");
    AddParameter(message, wszName).SetAttributeText(PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, szValue);
}

void AppendParameterElementString(SXMLLogMessage& message, const char16_t* wszName, std::string sValue)
{
    TRACE_FRAME("APE::S");
    AddParameter(message, wszName).SetAttributeString(PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, sValue);
}

void AppendParameterElementWText(SXMLLogMessage& message, const char16_t* wszName, const char16_t* wszValue)
{
    TRACE_FRAME("APE::WT");
    SetAttributeFromCString(AddParameter(message, wszName), PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, wszValue);
}

void AppendParameterElementWString(SXMLLogMessage& message, const char16_t* wszName, WideString wsValue)
{
    TRACE_FRAME("APE::WS");
    AddParameter(message, wszName).SetAttribute(PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, wsValue);
}

bool WriteXMLMessageText(IXMLAble& record, std::string& sText)
{
    TRACE_FRAME("::WXMT");
    {
        // The writer works directly on sText and lives only in this block, so it is gone before
        // the fallback below reuses the string.
        CXMLTextWriter writer(sText);
        writer.StartElement(u"kzt:Message");
        writer.Attribute(XML_PRODUCT_DECLARATION_VIEW, XML_PRODUCT_NAMESPACE_VIEW);
        if (record.WriteText(writer) && writer.Finish())
            return true;
    }
    CXMLDocument document;
    record.Write(document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
    // A record that declined may already have left a start tag in sText, so it is emptied before
    // the tree is saved. The false returned afterwards reports the route taken, not a lack of
    // text.
    sText.clear();
    document.SaveToUtf8Text(sText);
    return false;
}

bool ReadXMLMessageText(IXMLAble& record, const char* pText, size_t uiBytes, CXMLTextIndex& index,
                        CXMLDocument& document)
{
    TRACE_FRAME("::RXMT");
    // The tree loader takes an int32_t length, and larger texts skip the index as well.
    if (uiBytes <= static_cast<size_t>(INT32_MAX))
    {
        // The record's Read is still called with an invalid element on failure, so the record
        // itself decides the result.
        if (!index.Parse(pText, uiBytes))
            return record.Read(CXMLElement());
        const uint32_t uiElement = index.GetFirstChild(index.GetRoot());
        if (uiElement == CXMLTextIndex::NO_ELEMENT)
            return record.Read(CXMLElement());
        const EXMLIndexRead eRead = record.ReadIndexed(index, uiElement);
        // Only XML_INDEX_NEEDS_TREE goes on to the tree. XML_INDEX_NOT_READ is a final answer and
        // returns false without a second attempt.
        if (eRead != XML_INDEX_NEEDS_TREE)
            return eRead == XML_INDEX_READ;
    }
    // A message's tree of its own, as the hub gives each message.
    document = CXMLDocument();
    // The clamp keeps the cast from turning negative: 3,000,000,000 bytes are passed as
    // 2,147,483,647.
    CXMLElement root = document.LoadFromUtf8Text(pText, static_cast<int32_t>(std::min<size_t>(uiBytes, INT32_MAX)));
    return record.Read(root.GetFirstChild());
}

void CreateTextLogMessage(SXMLLogMessage& message, const char16_t* wszText)
{
    TRACE_FRAME("::CTLM");
    message.m_Document = CXMLDocument();
    // The root is created after the document is replaced, so that it belongs to the new one.
    message.m_Root = message.m_Document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    if (wszText)
        message.m_Root.SetAttribute(u"kzt:Text", XML_PRODUCT_NAMESPACE, wszText);
}

void LogTextAsXML(IXMLLogger* pLogger, int iLevel, const char16_t* wszText)
{
    TRACE_FRAME("::LTAX");
    TRACE_WATCH(iLevel);
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    // The document is a local of this function, so the pointer is valid only until this call
    // returns.
    LogXMLElement(&message.m_Document, pLogger, iLevel);
}

void LogTextAsXMLIfEnabled(IXMLLogger* pLogger, int iLevel, const char16_t* wszText)
{
    // The level is tested first, so a disabled level costs no document.
    if (IsLogLevelEnabled(pLogger, iLevel))
        LogTextAsXML(pLogger, iLevel, wszText);
}

void AddLogParameter(SXMLLogMessage& message, const char16_t* wszName, const void* pValue)
{
    TRACE_FRAME("::ALP");
    WideString wsValue;
    PointerToWideString(pValue, wsValue);
    AddParameter(message, wszName).SetAttribute(PARAMETER_VALUE, XML_PRODUCT_NAMESPACE, wsValue);
}

bool XMLSyncEnumElement(CXMLElement parent, const char16_t* wszChildName, const char16_t* wszNamespaceURI,
                        std::span<const SXMLEnumName> table, bool bWrite, int32_t& iValue)
{
    TRACE_FRAME("XSEE");
    TRACE_WATCH(iValue);
    if (bWrite)
    {
        for (const SXMLEnumName& row : table)
        {
            if (row.m_iValue != iValue)
                continue;
            // The first row with the value decides, even if a later one has a name: with rows {1,
            // null} and {1, "A"}, writing 1 returns false. The parent is untouched then, and an
            // existing child keeps its old text.
            if (!row.m_wszName)
                return false;
            CXMLElement child = parent.GetOrAddChild(wszChildName, wszNamespaceURI, true);
            if (!child.IsValid())
                return false;
            child.SetText(row.m_wszName);
            return true;
        }
        return false;
    }
    // Reading looks the child up by name alone; the namespace URI matters only when writing.
    const SXMLNode* pChild = parent.GetChild(wszChildName).GetNode();
    if (!pChild)
        return false;
    WideStringView wsvText(pChild->m_wszText);
    for (const SXMLEnumName& row : table)
    {
        // Rows without a name are skipped before the comparison, which needs a non-null string. If
        // two rows share a name, the earlier one gives the value.
        if (row.m_wszName && wsvText == row.m_wszName)
        {
            iValue = row.m_iValue;
            return true;
        }
    }
    return false;
}
