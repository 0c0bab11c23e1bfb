#include "records/RecordConventions.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"

namespace
{
// Equality of a text with a zero-terminated name, without measuring the name
// first: enumeration tables are scanned on every read.
bool EqualsName(WideStringView wsvText, const char16_t* wszName)
{
    size_t i = 0;
    for (; i < wsvText.size(); ++i)
    {
        if (wszName[i] != wsvText[i] || wszName[i] == 0)
            return false;
    }
    return wszName[i] == 0;
}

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
    for (const SXMLEnumName& row : table)
    {
        if (row.m_iValue == iValue)
            return row.m_wszName;
    }
    return nullptr;
}

bool FindEnumValue(XMLEnumTable table, WideStringView wsvText, int32_t& iValue)
{
    for (const SXMLEnumName& row : table)
    {
        if (row.m_wszName && EqualsName(wsvText, row.m_wszName))
        {
            iValue = row.m_iValue;
            return true;
        }
    }
    return false;
}

bool IsElementNamed(const CXMLElement& element, WideStringView wsvName)
{
    const SXMLNode* pNode = element.GetNode();
    return pNode && WideStringView(pNode->m_wszName) == wsvName;
}

// ---- Child element fields --------------------------------------------------

void XMLSyncElementValue(CXMLElement parent, const char16_t* wszName, bool bWrite, int32_t& iValue)
{
    CXMLElement child = SyncChild(parent, wszName, bWrite);
    if (bWrite)
        child.SetTextInt(iValue);
    else
        child.GetTextInt(iValue);
}

void XMLSyncElementValue(CXMLElement parent, const char16_t* wszName, bool bWrite, int64_t& llValue)
{
    CXMLElement child = SyncChild(parent, wszName, bWrite);
    if (bWrite)
        child.SetTextInt64(llValue);
    else
        child.GetTextInt64(llValue);
}

void XMLSyncElementValue(CXMLElement parent, const char16_t* wszName, bool bWrite, bool& bValue)
{
    CXMLElement child = SyncChild(parent, wszName, bWrite);
    if (bWrite)
        child.SetTextBool(bValue);
    else
        child.GetTextBool(bValue);
}

void XMLSyncElementValue(CXMLElement parent, const char16_t* wszName, bool bWrite, double& dValue)
{
    CXMLElement child = SyncChild(parent, wszName, bWrite);
    if (bWrite)
        child.SetTextDouble(dValue);
    else
        child.GetTextDouble(dValue);
}

void XMLSyncElementValue(CXMLElement parent, const char16_t* wszName, bool bWrite, WideString& wsValue)
{
    CXMLElement child = SyncChild(parent, wszName, bWrite);
    if (bWrite)
        child.SetText(wsValue);
    else
        child.GetText(wsValue);
}

void XMLSyncElementValue(CXMLElement parent, const char16_t* wszName, bool bWrite, std::string& sValue)
{
    CXMLElement child = SyncChild(parent, wszName, bWrite);
    if (bWrite)
        child.SetTextUtf8(sValue);
    else
        child.GetTextUtf8(sValue);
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
    const XMLString* pText = pNode ? pNode->m_Attributes.Find(wszName) : nullptr;
    return pText && FindEnumValue(table, *pText, iValue);
}

// ---- Lists -----------------------------------------------------------------

void XMLSyncIndexList(const char16_t* wszItemName, CXMLElement parent, bool bWrite, std::vector<int32_t>& list)
{
    TRACE_FRAME("XSIL");
    if (bWrite)
    {
        parent.RemoveChildren(wszItemName);
        if (!parent.IsValid())
            return;
        for (int32_t iValue : list)
            parent.AddChild(wszItemName, XML_PRODUCT_NAMESPACE).SetTextInt(iValue);
        return;
    }
    list.clear();
    WideStringView wsvItemName(wszItemName);
    for (CXMLElement child = parent.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (IsElementNamed(child, wsvItemName))
            list.push_back(WideStringToInt(child.GetNode()->m_wszText));
    }
}

void XMLSyncStringList(const char16_t* wszItemName, CXMLElement container, bool bWrite,
                       std::vector<WideString>& list)
{
    TRACE_FRAME("XSSL");
    if (bWrite)
    {
        container.RemoveChildren(wszItemName);
        if (!container.IsValid())
            return;
        for (const WideString& wsText : list)
            container.AddChild(wszItemName, XML_PRODUCT_NAMESPACE).SetText(wsText);
        return;
    }
    list.clear();
    WideStringView wsvItemName(wszItemName);
    for (CXMLElement child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (IsElementNamed(child, wsvItemName))
            list.emplace_back(child.GetNode()->m_wszText);
    }
}
