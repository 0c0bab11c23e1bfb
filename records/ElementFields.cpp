#include "records/ElementFields.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"


SXMLNode* CElementFields::ChildNode(WideStringView wsvName)
{
    if (!m_pNode)
        return nullptr;
    if (!m_bWrite)
        return FindChild(wsvName);
    if (!m_bFresh)
    {
        for (SXMLNode* pChild : m_pNode->m_Children)
        {
            if (IsNamed(pChild, wsvName))
                return pChild;
        }
    }
    return m_pNode->m_pTree->CreateNode(wsvName, m_pNode);
}

SXMLNode* CElementFields::FindChild(WideStringView wsvName)
{
    const auto& children = m_pNode->m_Children;
    if (!m_bInOrder)
    {
        for (SXMLNode* pChild : children)
        {
            if (IsNamed(pChild, wsvName))
                return pChild;
        }
        return nullptr;
    }
    for (size_t i = m_uiNext; i < children.size(); ++i)
    {
        if (!IsNamed(children[i], wsvName))
            continue;
        // Children skipped on the way may be fields asked for later.
        if (i != m_uiNext)
            m_bInOrder = false;
        m_uiNext = i + 1;
        return children[i];
    }
    // Not after the last one found, and everything before it was taken by
    // other fields: absent.
    return nullptr;
}

const XMLString* CElementFields::FindAttribute(const SXMLNode* pNode, WideStringView wsvName)
{
    for (const auto& [wsName, wsValue] : pNode->m_Attributes)
    {
        if (IsSameName(wsName, wsvName))
            return &wsValue;
    }
    return nullptr;
}

bool CElementFields::EnumElement(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (m_bWrite)
    {
        const char16_t* wszText = FindEnumName(table, iValue);
        SXMLNode* pChild = wszText ? ChildNode(wsvName) : nullptr;
        if (!pChild)
            return false;
        SetText(pChild->m_wszText, wszText);
        return true;
    }
    SXMLNode* pChild = m_pNode ? FindChild(wsvName) : nullptr;
    return pChild && FindEnumValue(table, pChild->m_wszText, iValue);
}

bool CElementFields::EnumAttribute(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (!m_pNode)
        return false;
    if (m_bWrite)
    {
        const char16_t* wszText = FindEnumName(table, iValue);
        if (!wszText)
            return false;
        SetAttributeText(wsvName, wszText);
        return true;
    }
    const XMLString* pText = FindAttribute(m_pNode, wsvName);
    return pText && FindEnumValue(table, *pText, iValue);
}

// ---- Value texts -------------------------------------------------------------

WideStringView CElementFields::IntegerText(int64_t llValue, char16_t (&wszDigits)[INTEGER_TEXT_SIZE])
{
    // Laid out from the end of the buffer.
    char16_t* pEnd = wszDigits + INTEGER_TEXT_SIZE;
    char16_t* p = pEnd;
    uint64_t ullMagnitude = llValue < 0 ? 0 - static_cast<uint64_t>(llValue) : static_cast<uint64_t>(llValue);
    do
    {
        *--p = static_cast<char16_t>(u'0' + ullMagnitude % 10);
        ullMagnitude /= 10;
    } while (ullMagnitude != 0);
    if (llValue < 0)
        *--p = u'-';
    return WideStringView(p, static_cast<size_t>(pEnd - p));
}

WideString CElementFields::DoubleText(double dValue)
{
    WideString wsText;
    DoubleToWideString(dValue, wsText);
    return wsText;
}

WideString CElementFields::Utf8Text(const std::string& sUtf8)
{
    WideString wsText;
    Utf8ToUtf16String(sUtf8, wsText);
    return wsText;
}

void CElementFields::ReadValue(const XMLString& wsText, int32_t& iValue)
{
    // Most texts are what a writer made: up to nine digits after an optional
    // minus, which cannot overflow. Everything else takes the full reader
    // (white space, plus signs, limits, trailing text).
    size_t uiLength = wsText.size();
    size_t i = uiLength > 0 && wsText[0] == u'-' ? 1 : 0;
    if (uiLength > i && uiLength - i <= 9)
    {
        int32_t iMagnitude = 0;
        for (; i < uiLength; ++i)
        {
            char16_t wc = wsText[i];
            if (wc < u'0' || wc > u'9')
                break;
            iMagnitude = iMagnitude * 10 + (wc - u'0');
        }
        if (i == uiLength)
        {
            iValue = wsText[0] == u'-' ? -iMagnitude : iMagnitude;
            return;
        }
    }
    iValue = WideStringToInt(wsText);
}

void CElementFields::ReadValue(const XMLString& wsText, int64_t& llValue)
{
    llValue = WideStringToInt64(wsText);
}

void CElementFields::ReadValue(const XMLString& wsText, bool& bValue)
{
    bValue = IsYesText(wsText);
}

void CElementFields::ReadValue(const XMLString& wsText, double& dValue)
{
    dValue = WideStringToDouble(wsText);
}

void CElementFields::ReadValue(const XMLString& wsText, std::string& sUtf8)
{
    Utf16ToUtf8String(wsText, sUtf8);
}
