#include "records/RecordConventions.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>

namespace
{
constexpr SXMLEnumName RECORD_ELEMENT_NAMES[] = {
    {rkCaptureDeviceCommand, CAPTURE_DEVICE_COMMAND_ELEMENT},
    {rkCaptureDeviceEvent, CAPTURE_DEVICE_EVENT_ELEMENT},
    {rkCaptureDeviceConfiguration, CAPTURE_DEVICE_CONFIG_ELEMENT},
    {rkCaptureDeviceStatus, CAPTURE_DEVICE_STATUS_ELEMENT},
    {rkCaptureDeviceRules, CAPTURE_DEVICE_RULES_ELEMENT},
    {rkLoggingParameters, LOGGING_PARAMETERS_ELEMENT},
    {rkMaintenanceMessage, MAINTENANCE_MESSAGE_ELEMENT},
    {rkMediaRecorderConfiguration, MEDIA_RECORDER_CONFIG_ELEMENT},
    {rkMonitorIdentification, MONITOR_IDENTIFICATION_ELEMENT},
    {rkMonitorMessage, MONITOR_COMMAND_ELEMENT},
    {rkSoftwareUpdatesConfiguration, SOFTWARE_UPDATES_CONFIG_ELEMENT},
    {rkDevicesSummaryMessage, DEVICES_SUMMARY_ELEMENT},
    {rkCaptureDeviceStatusExtension, CAPTURE_DEVICE_STATUS_EXTENSION_ELEMENT},
};
}

const char16_t* GetRecordElementName(int32_t iKind)
{
    return FindEnumName(RECORD_ELEMENT_NAMES, iKind);
}

const char16_t* FindEnumName(XMLEnumTable table, int32_t iValue)
{
    const SXMLEnumName* pRow = FindEnumRow(table, iValue);
    return pRow ? pRow->m_wszName : nullptr;
}

const SXMLEnumName* FindEnumRow(XMLEnumTable table, int32_t iValue)
{
    for (const SXMLEnumName& row : table)
    {
        if (row.m_iValue == iValue)
            return &row;
    }
    return nullptr;
}

// The lengths first: most rows differ from the text in length.
bool FindEnumValue(XMLEnumTable table, WideStringView wsvText, int32_t& iValue)
{
    const size_t uiLength = wsvText.size();
    for (const SXMLEnumName& row : table)
    {
        if (row.m_uiLength == uiLength && row.m_wszName && XMLTextEquals(row.GetName(), wsvText))
        {
            iValue = row.m_iValue;
            return true;
        }
    }
    return false;
}

namespace
{
constexpr double DECIMAL_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal without exponent ("-47.3769") whose digits make an integer of at
// most 2^53 read as that integer over a power of ten up to 1e22: both are
// exact doubles, so the one division rounds correctly, as the standard
// converter does. False for every other text.
bool ReadShortDecimal(WideStringView wsvText, double& dOut)
{
    const char16_t* p = wsvText.data();
    const size_t uiLength = wsvText.size();
    if (uiLength == 0)
        return false;
    size_t i = p[0] == u'-' ? 1 : 0;
    const size_t uiFirst = i;
    uint64_t uiDigits = 0;
    size_t uiPoint = SIZE_MAX;
    for (; i < uiLength; ++i)
    {
        const char16_t c = p[i];
        if (c >= u'0' && c <= u'9')
        {
            if (uiDigits >= (uint64_t(1) << 53) / 10)
                return false;
            uiDigits = uiDigits * 10 + static_cast<uint64_t>(c - u'0');
        }
        else if (c == u'.' && uiPoint == SIZE_MAX)
        {
            uiPoint = i;
        }
        else
        {
            return false;
        }
    }
    const size_t uiDecimals = uiPoint == SIZE_MAX ? 0 : uiLength - uiPoint - 1;
    if (uiLength - uiFirst == (uiPoint == SIZE_MAX ? 0 : 1) || uiDecimals >= std::size(DECIMAL_POWERS))
        return false;
    const double dValue = static_cast<double>(uiDigits) / DECIMAL_POWERS[uiDecimals];
    dOut = uiFirst ? -dValue : dValue;
    return true;
}
}

double ReadRecordDouble(WideStringView wsvText)
{
    // Most texts are what a writer made ("%g": an optional minus, digits, a
    // point, an exponent): a short decimal is read at once, the rest by the
    // standard converter, which rounds as the full reader does, many times
    // faster. Everything else (white space, plus signs, trailing text, values
    // out of range) takes the full reader.
    double dShort = 0;
    if (ReadShortDecimal(wsvText, dShort))
        return dShort;
    constexpr size_t MOST_PLAIN = 32;
    const size_t uiLength = wsvText.size();
    if (uiLength != 0 && uiLength <= MOST_PLAIN)
    {
        char szText[MOST_PLAIN];
        bool bPlain = true;
        for (size_t i = 0; i < uiLength; ++i)
        {
            const char16_t wc = wsvText[i];
            bPlain &= (wc >= u'0' && wc <= u'9') || wc == u'.' || wc == u'-' || wc == u'e' || wc == u'E' ||
                      (wc == u'+' && i > 0);
            szText[i] = static_cast<char>(wc);
        }
        double dRead = 0;
        if (bPlain)
        {
            const std::from_chars_result result = std::from_chars(szText, szText + uiLength, dRead);
            if (result.ec == std::errc() && result.ptr == szText + uiLength)
                return dRead;
        }
    }
    const double dValue = WideStringToDouble(wsvText);
    return std::isfinite(dValue) ? dValue : 0;
}

void DeclareProductNamespace(CXMLElement element)
{
    element.DeclareNamespace(XML_PRODUCT_PREFIX_VIEW, XML_PRODUCT_NAMESPACE_VIEW);
}

namespace
{
// The first rooms of a record's element: most records carry a few
// attributes and a few children.
constexpr size_t RECORD_ATTRIBUTE_ROOM = 8;
constexpr size_t RECORD_CHILDREN_ROOM = 4;

// The node's own last attribute binds the product prefix to the product
// namespace (declarations sort after the prefixed names), as a message's
// root does: a declaration looked up from a new child would find this one.
bool DeclaresProductNamespace(const SXMLNode* pNode)
{
    const CXMLAttributeMap::SAttribute* pLast = pNode->m_Attributes.LastIfAny();
    return pLast && XMLTextEquals(pLast->first, XML_PRODUCT_DECLARATION_VIEW) &&
           XMLTextEquals(pLast->second, XML_PRODUCT_NAMESPACE_VIEW);
}
}

CXMLElement AddRecordElement(CXMLElement parent, WideStringView wsvName)
{
    if (!HasProductPrefix(wsvName))
        return parent.AddChild(wsvName, XML_PRODUCT_NAMESPACE);
    // The prefix and namespace are known: no name is measured or taken apart,
    // and a constant name is appended in line as the binder appends fields.
    SXMLNode* pParent = parent.GetNode();
    if (!pParent)
        return CXMLElement();
    CXMLValueTree* pTree = pParent->Tree();
    SXMLNode* pNode = nullptr;
    CXMLTreeText name;
    if (CXMLTreeText::TakeWithoutCopy(wsvName, name))
        pNode = pTree->AppendNewNode(pParent, name);
    if (!pNode)
        pNode = pTree->CreateNode(wsvName, pParent);
    // A record's element mostly gets attributes and children both: both
    // rooms are made at once, so that neither is rebuilt for the other.
    pTree->ReserveRooms(pNode, RECORD_ATTRIBUTE_ROOM, RECORD_CHILDREN_ROOM);
    CXMLElement element(pNode);
    // A message's root declares the namespace, which then is in scope: the
    // new element has no attribute that could bind the prefix otherwise.
    if (!DeclaresProductNamespace(pParent))
        DeclareProductNamespace(element);
    return element;
}

bool IsElementNamed(const CXMLElement& element, WideStringView wsvName)
{
    const SXMLNode* pNode = element.GetNode();
    return pNode && WideStringView(pNode->m_wszName) == wsvName;
}

// ---- Text fields -------------------------------------------------------------

void XMLSyncTextValue(CXMLElement element, bool bWrite, int32_t& iValue)
{
    if (bWrite)
        element.SetTextInt(iValue);
    else
        element.GetTextInt(iValue);
}

void XMLSyncTextValue(CXMLElement element, bool bWrite, int64_t& llValue)
{
    if (bWrite)
        element.SetTextInt64(llValue);
    else
        element.GetTextInt64(llValue);
}

void XMLSyncTextValue(CXMLElement element, bool bWrite, bool& bValue)
{
    if (bWrite)
        element.SetTextBool(bValue);
    else
        element.GetTextBool(bValue);
}

void XMLSyncTextValue(CXMLElement element, bool bWrite, double& dValue)
{
    if (bWrite)
        element.SetTextDouble(dValue);
    else
        element.GetTextDouble(dValue);
}

void XMLSyncTextValue(CXMLElement element, bool bWrite, WideString& wsValue)
{
    if (bWrite)
        element.SetText(wsValue);
    else
        element.GetText(wsValue);
}

void XMLSyncTextValue(CXMLElement element, bool bWrite, std::string& sValue)
{
    if (bWrite)
        element.SetTextUtf8(sValue);
    else
        element.GetTextUtf8(sValue);
}

// ---- Attribute fields ------------------------------------------------------

void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, int32_t& iValue)
{
    if (bWrite)
        element.SetAttributeInt(wszName, XML_PRODUCT_NAMESPACE, iValue);
    else
        element.GetAttributeInt(wszName, iValue);
}

void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, int64_t& llValue)
{
    if (bWrite)
        element.SetAttributeInt64(wszName, XML_PRODUCT_NAMESPACE, llValue);
    else
        element.GetAttributeInt64(wszName, llValue);
}

void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, bool& bValue)
{
    if (bWrite)
        element.SetAttributeBool(wszName, XML_PRODUCT_NAMESPACE, bValue);
    else
        element.GetAttributeBool(wszName, bValue);
}

void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, double& dValue)
{
    if (bWrite)
        element.SetAttributeDouble(wszName, XML_PRODUCT_NAMESPACE, dValue);
    else
        element.GetAttributeDouble(wszName, dValue);
}

void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, WideString& wsValue)
{
    if (bWrite)
        element.SetAttribute(wszName, XML_PRODUCT_NAMESPACE, wsValue);
    else
        element.GetAttribute(wszName, wsValue);
}

bool XMLSyncEnumAttribute(CXMLElement element, const char16_t* wszName, XMLEnumTable table, bool bWrite,
                          int32_t& iValue)
{
    if (bWrite)
    {
        const char16_t* wszText = FindEnumName(table, iValue);
        if (!wszText || !element.IsValid())
            return false;
        element.SetAttribute(wszName, XML_PRODUCT_NAMESPACE, wszText);
        return true;
    }
    const SXMLNode* pNode = element.GetNode();
    const CXMLTreeText* pText = pNode ? pNode->m_Attributes.Find(wszName) : nullptr;
    return pText && FindEnumValue(table, *pText, iValue);
}
