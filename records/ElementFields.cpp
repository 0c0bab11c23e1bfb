#include "records/ElementFields.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"

SXMLNode* CElementFields::FindOrAddChild(WideStringView wsvName)
{
    if (!m_pNode)
        return nullptr;
    if (!m_bWrite)
        return FindChild(wsvName);
    // Writing into an element that had children: find or add.
    for (SXMLNode* pChild : m_pNode->m_Children)
    {
        if (IsNamed(pChild, wsvName))
            return pChild;
    }
    return Tree()->CreateNode(wsvName, m_pNode);
}

SXMLNode* CElementFields::FindChild(WideStringView wsvName)
{
    return FindChildWhere([wsvName](const SXMLNode* pChild) { return IsNamed(pChild, wsvName); });
}

bool CElementFields::EnumElement(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (m_pWriter)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        if (!pRow || !pRow->m_wszName)
            return false;
        StreamElement(wsvName, pRow->GetName());
        return true;
    }
    if (m_bWrite)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        SXMLNode* pChild = pRow && pRow->m_wszName ? ChildNode(wsvName) : nullptr;
        if (!pChild)
            return false;
        if (m_bFresh)
            pChild->m_wszText = CXMLTreeText::Copy(Tree()->m_Arena, pRow->GetName());
        else
            CXMLElement(pChild).SetText(pRow->GetName());
        return true;
    }
    SXMLNode* pChild = m_pNode ? FindChild(wsvName) : nullptr;
    return pChild && FindEnumValue(table, pChild->m_wszText, iValue);
}

bool CElementFields::EnumAttribute(WideStringView wsvName, XMLEnumTable table, int32_t& iValue)
{
    if (m_pWriter)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        if (!pRow || !pRow->m_wszName)
            return false;
        if (EnterStream())
            m_pWriter->Attribute(wsvName, pRow->GetName());
        return true;
    }
    if (!m_pNode)
        return false;
    if (m_bWrite)
    {
        const SXMLEnumName* pRow = FindEnumRow(table, iValue);
        if (!pRow || !pRow->m_wszName)
            return false;
        m_pNode->m_Attributes.SetInTree(wsvName, pRow->GetName(), Tree());
        return true;
    }
    const CXMLTreeText* pText = FindAttribute(wsvName);
    return pText && FindEnumValue(table, *pText, iValue);
}

// ---- Value texts -------------------------------------------------------------

void CElementFields::ReadInteger(WideStringView wsText, int32_t& iValue)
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

void CElementFields::AssignText(WideStringView wsText, WideString& wsValue) { wsValue.assign(wsText); }

void CElementFields::ReadValue(WideStringView wsText, int64_t& llValue)
{
    llValue = WideStringToInt64(wsText);
}

void CElementFields::ReadValue(WideStringView wsText, double& dValue) { dValue = ReadRecordDouble(wsText); }

void CElementFields::ReadValue(WideStringView wsText, std::string& sUtf8)
{
    Utf16ToUtf8String(wsText, sUtf8);
}
