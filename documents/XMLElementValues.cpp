// Typed access to element texts and attribute values: numbers in the fixed
// formats of the number texts, booleans as "True"/"False", narrow strings as
// UTF-8.

#include "documents/XMLDocument.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

void CXMLElement::SetTextUtf8(std::string_view sText)
{
    if (!m_pNode)
        return;
    WideString wsText;
    Utf8ToUtf16String(sText, wsText);
    SetText(wsText);
}

void CXMLElement::SetTextInt(int32_t iValue)
{
    if (!m_pNode)
        return;
    WideString wsText;
    IntToWideString(iValue, wsText);
    SetText(wsText);
}

void CXMLElement::SetTextBool(bool bValue)
{
    if (!m_pNode)
        return;
    WideString wsText;
    BoolToWideString(bValue, wsText);
    SetText(wsText);
}

void CXMLElement::SetTextDouble(double dValue)
{
    if (!m_pNode)
        return;
    WideString wsText;
    DoubleToWideString(dValue, wsText);
    SetText(wsText);
}

void CXMLElement::SetTextInt64(int64_t llValue)
{
    if (!m_pNode)
        return;
    WideString wsText;
    Int64ToWideString(llValue, wsText);
    SetText(wsText);
}

bool CXMLElement::GetTextUtf8(std::string& sText) const
{
    if (!m_pNode)
        return false;
    Utf16ToUtf8String(m_pNode->m_wszText, sText);
    return true;
}

bool CXMLElement::GetTextInt(int32_t& iValue) const
{
    if (!m_pNode)
        return false;
    iValue = WideStringToInt(m_pNode->m_wszText);
    return true;
}

bool CXMLElement::GetTextInt64(int64_t& llValue) const
{
    if (!m_pNode)
        return false;
    llValue = WideStringToInt64(m_pNode->m_wszText);
    return true;
}

bool CXMLElement::GetTextDouble(double& dValue) const
{
    if (!m_pNode)
        return false;
    dValue = WideStringToDouble(m_pNode->m_wszText);
    return true;
}

bool CXMLElement::GetTextBool(bool& bValue) const
{
    if (!m_pNode)
        return false;
    bValue = IsYesText(m_pNode->m_wszText);
    return true;
}

void CXMLElement::SetAttributeText(WideStringView wsName, const char16_t* wszNamespaceURI, const char* szValue)
{
    SetAttributeString(wsName, wszNamespaceURI, szValue ? std::string_view(szValue) : std::string_view());
}

void CXMLElement::SetAttributeString(WideStringView wsName, const char16_t* wszNamespaceURI, std::string_view sValue)
{
    TRACE_FRAME("XE::SAS");
    if (!m_pNode)
        return;
    WideString wsValue;
    Utf8ToUtf16String(sValue, wsValue);
    SetAttribute(wsName, wszNamespaceURI, wsValue);
}

void CXMLElement::SetAttributeInt(WideStringView wsName, const char16_t* wszNamespaceURI, int32_t iValue)
{
    TRACE_FRAME("XE::SAI");
    if (!m_pNode)
        return;
    WideString wsValue;
    IntToWideString(iValue, wsValue);
    SetAttribute(wsName, wszNamespaceURI, wsValue);
}

void CXMLElement::SetAttributeBool(WideStringView wsName, const char16_t* wszNamespaceURI, bool bValue)
{
    TRACE_FRAME("XE::SAB");
    if (!m_pNode)
        return;
    WideString wsValue;
    BoolToWideString(bValue, wsValue);
    SetAttribute(wsName, wszNamespaceURI, wsValue);
}

void CXMLElement::SetAttributeDouble(WideStringView wsName, const char16_t* wszNamespaceURI, double dValue)
{
    TRACE_FRAME("XE::SAD");
    if (!m_pNode)
        return;
    WideString wsValue;
    DoubleToWideString(dValue, wsValue);
    SetAttribute(wsName, wszNamespaceURI, wsValue);
}

void CXMLElement::SetAttributeInt64(WideStringView wsName, const char16_t* wszNamespaceURI, int64_t llValue)
{
    TRACE_FRAME("XE::SAI64");
    if (!m_pNode)
        return;
    WideString wsValue;
    Int64ToWideString(llValue, wsValue);
    SetAttribute(wsName, wszNamespaceURI, wsValue);
}

bool CXMLElement::GetAttributeUtf8(WideStringView wsName, std::string& sValue) const
{
    TRACE_FRAME("XE::GAU");
    const XMLString* pValue = m_pNode ? m_pNode->m_Attributes.Find(wsName) : nullptr;
    if (!pValue)
        return false;
    Utf16ToUtf8String(*pValue, sValue);
    return true;
}

bool CXMLElement::GetAttributeInt(WideStringView wsName, int32_t& iValue) const
{
    TRACE_FRAME("XE::GAI");
    const XMLString* pValue = m_pNode ? m_pNode->m_Attributes.Find(wsName) : nullptr;
    if (!pValue)
        return false;
    iValue = WideStringToInt(*pValue);
    return true;
}

bool CXMLElement::GetAttributeBool(WideStringView wsName, bool& bValue) const
{
    TRACE_FRAME("XE::GAB");
    const XMLString* pValue = m_pNode ? m_pNode->m_Attributes.Find(wsName) : nullptr;
    if (!pValue)
        return false;
    bValue = IsYesText(*pValue);
    return true;
}

bool CXMLElement::GetAttributeDouble(WideStringView wsName, double& dValue) const
{
    TRACE_FRAME("XE::GAD");
    const XMLString* pValue = m_pNode ? m_pNode->m_Attributes.Find(wsName) : nullptr;
    if (!pValue)
        return false;
    dValue = WideStringToDouble(*pValue);
    return true;
}

bool CXMLElement::GetAttributeInt64(WideStringView wsName, int64_t& llValue) const
{
    TRACE_FRAME("XE::GAI64");
    const XMLString* pValue = m_pNode ? m_pNode->m_Attributes.Find(wsName) : nullptr;
    if (!pValue)
        return false;
    llValue = WideStringToInt64(*pValue);
    return true;
}
