#include "devices/forwarding/ForwardingRuleAddress.h"

#include "foundation/TraceFrame.h"

void SForwardingRuleAddress::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("FRA::S");
    TRACE_WATCH(bWrite);
    constexpr char16_t ADDRESS[] = u"kzt:Address";
    constexpr char16_t PORT_NUMBER[] = u"kzt:PortNumber";
    constexpr char16_t PROTOCOL[] = u"kzt:Protocol";
    if (bWrite)
    {
        element.SetAttribute(ADDRESS, XML_PRODUCT_NAMESPACE, Address);
        element.SetAttributeInt(PORT_NUMBER, XML_PRODUCT_NAMESPACE, PortNumber);
        for (const SXMLEnumName& row : TRANSPORT_PROTOCOL_NAMES)
        {
            if (row.m_iValue == Protocol)
            {
                element.SetAttribute(PROTOCOL, XML_PRODUCT_NAMESPACE, row.m_wszName);
                break;
            }
        }
        return;
    }
    element.GetAttribute(ADDRESS, Address);
    element.GetAttributeInt(PORT_NUMBER, PortNumber);
    WideString wsProtocol;
    if (!element.GetAttribute(PROTOCOL, wsProtocol))
        return;
    for (const SXMLEnumName& row : TRANSPORT_PROTOCOL_NAMES)
    {
        if (wsProtocol == row.m_wszName)
        {
            Protocol = row.m_iValue;
            break;
        }
    }
}
