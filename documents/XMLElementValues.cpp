// Typed access to element texts and attribute values: numbers in the fixed
// formats of the number texts, booleans as "True"/"False", narrow strings as
// UTF-8, all read back with the lenient readers.

#include "documents/XMLDocument.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

namespace
{
WideString ValueText(int32_t iValue)
{
    WideString wsText;
    IntToWideString(iValue, wsText);
    return wsText;
}

WideString ValueText(int64_t llValue)
{
    WideString wsText;
    Int64ToWideString(llValue, wsText);
    return wsText;
}

WideString ValueText(double dValue)
{
    WideString wsText;
    DoubleToWideString(dValue, wsText);
    return wsText;
}

WideString ValueText(bool bValue)
{
    WideString wsText;
    BoolToWideString(bValue, wsText);
    return wsText;
}

WideString ValueText(std::string_view sUtf8)
{
    WideString wsText;
    Utf8ToUtf16String(sUtf8, wsText);
    return wsText;
}

void ReadValue(WideStringView wsText, int32_t& iValue) { iValue = WideStringToInt(wsText); }
void ReadValue(WideStringView wsText, int64_t& llValue) { llValue = WideStringToInt64(wsText); }
void ReadValue(WideStringView wsText, double& dValue) { dValue = WideStringToDouble(wsText); }
void ReadValue(WideStringView wsText, bool& bValue) { bValue = IsYesText(wsText); }
void ReadValue(WideStringView wsText, std::string& sValue) { Utf16ToUtf8String(wsText, sValue); }

// The getters: false and the output untouched for an invalid handle or a
// missing attribute; otherwise the value as read, whatever the text holds.
template <typename T>
bool ReadText(const SXMLNode* pNode, T& value)
{
    if (!pNode)
        return false;
    ReadValue(pNode->m_wszText, value);
    return true;
}

template <typename T>
bool ReadAttribute(const SXMLNode* pNode, WideStringView wsName, T& value)
{
    const XMLString* pValue = pNode ? pNode->m_Attributes.Find(wsName) : nullptr;
    if (!pValue)
        return false;
    ReadValue(*pValue, value);
    return true;
}
}

void CXMLElement::SetTextUtf8(std::string_view sText)
{
    if (m_pNode)
        SetText(ValueText(sText));
}

void CXMLElement::SetTextInt(int32_t iValue)
{
    if (m_pNode)
        SetText(ValueText(iValue));
}

void CXMLElement::SetTextBool(bool bValue)
{
    if (m_pNode)
        SetText(ValueText(bValue));
}

void CXMLElement::SetTextDouble(double dValue)
{
    if (m_pNode)
        SetText(ValueText(dValue));
}

void CXMLElement::SetTextInt64(int64_t llValue)
{
    if (m_pNode)
        SetText(ValueText(llValue));
}

bool CXMLElement::GetTextUtf8(std::string& sText) const { return ReadText(m_pNode, sText); }
bool CXMLElement::GetTextInt(int32_t& iValue) const { return ReadText(m_pNode, iValue); }
bool CXMLElement::GetTextInt64(int64_t& llValue) const { return ReadText(m_pNode, llValue); }
bool CXMLElement::GetTextDouble(double& dValue) const { return ReadText(m_pNode, dValue); }
bool CXMLElement::GetTextBool(bool& bValue) const { return ReadText(m_pNode, bValue); }

void CXMLElement::SetAttributeText(WideStringView wsName, const char16_t* wszNamespaceURI, const char* szValue)
{
    SetAttributeString(wsName, wszNamespaceURI, szValue ? std::string_view(szValue) : std::string_view());
}

void CXMLElement::SetAttributeString(WideStringView wsName, const char16_t* wszNamespaceURI, std::string_view sValue)
{
    TRACE_FRAME("XE::SAS");
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(sValue));
}

void CXMLElement::SetAttributeInt(WideStringView wsName, const char16_t* wszNamespaceURI, int32_t iValue)
{
    TRACE_FRAME("XE::SAI");
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(iValue));
}

void CXMLElement::SetAttributeBool(WideStringView wsName, const char16_t* wszNamespaceURI, bool bValue)
{
    TRACE_FRAME("XE::SAB");
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(bValue));
}

void CXMLElement::SetAttributeDouble(WideStringView wsName, const char16_t* wszNamespaceURI, double dValue)
{
    TRACE_FRAME("XE::SAD");
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(dValue));
}

void CXMLElement::SetAttributeInt64(WideStringView wsName, const char16_t* wszNamespaceURI, int64_t llValue)
{
    TRACE_FRAME("XE::SAI64");
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(llValue));
}

bool CXMLElement::GetAttributeUtf8(WideStringView wsName, std::string& sValue) const
{
    TRACE_FRAME("XE::GAU");
    return ReadAttribute(m_pNode, wsName, sValue);
}

bool CXMLElement::GetAttributeInt(WideStringView wsName, int32_t& iValue) const
{
    TRACE_FRAME("XE::GAI");
    return ReadAttribute(m_pNode, wsName, iValue);
}

bool CXMLElement::GetAttributeBool(WideStringView wsName, bool& bValue) const
{
    TRACE_FRAME("XE::GAB");
    return ReadAttribute(m_pNode, wsName, bValue);
}

bool CXMLElement::GetAttributeDouble(WideStringView wsName, double& dValue) const
{
    TRACE_FRAME("XE::GAD");
    return ReadAttribute(m_pNode, wsName, dValue);
}

bool CXMLElement::GetAttributeInt64(WideStringView wsName, int64_t& llValue) const
{
    TRACE_FRAME("XE::GAI64");
    return ReadAttribute(m_pNode, wsName, llValue);
}
