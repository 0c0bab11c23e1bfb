/*
 * Stores a forwarding rule's address, port and protocol as XML attributes and reads them back.
 * WriteAttributes sends them to a text writer, while Sync sets or gets them on an element
 * depending on bWrite. The protocol travels by name, translated both ways through
 * TRANSPORT_PROTOCOL_NAMES.
 */
#include "devices/forwarding/ForwardingRuleAddress.h"

#include "foundation/TraceFrame.h"

namespace
{
constexpr char16_t ADDRESS[] = u"kzt:Address";
constexpr char16_t PORT_NUMBER[] = u"kzt:PortNumber";
constexpr char16_t PROTOCOL[] = u"kzt:Protocol";

// The name of the protocol code, null for a code without one.
const char16_t* ProtocolName(int32_t iProtocol)
{
    for (const SXMLEnumName& row : TRANSPORT_PROTOCOL_NAMES)
    {
        if (row.m_iValue == iProtocol)
            return row.m_wszName;
    }
    return nullptr;
}
}

void SForwardingRuleAddress::WriteAttributes(CXMLTextWriter& writer) const
{
    TRACE_FRAME("FRA::WA");
    writer.Attribute(ADDRESS, Address);
    writer.IntegerAttribute(PORT_NUMBER, PortNumber);
    // A code missing from the table writes no protocol attribute, rather than an empty or numeric
    // one.
    if (const char16_t* wszName = ProtocolName(Protocol))
        writer.Attribute(PROTOCOL, wszName);
}

void SForwardingRuleAddress::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("FRA::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
    {
        element.SetAttribute(ADDRESS, XML_PRODUCT_NAMESPACE, Address);
        element.SetAttributeInt(PORT_NUMBER, XML_PRODUCT_NAMESPACE, PortNumber);
        if (const char16_t* wszName = ProtocolName(Protocol))
            element.SetAttribute(PROTOCOL, XML_PRODUCT_NAMESPACE, wszName);
        return;
    }
    element.GetAttribute(ADDRESS, Address);
    element.GetAttributeInt(PORT_NUMBER, PortNumber);
    WideString wsProtocol;
    if (!element.GetAttribute(PROTOCOL, wsProtocol))
        return;
    // Protocol changes only when a row's name matches; a missing attribute or an unknown name
    // leaves the value it had before the call.
    for (const SXMLEnumName& row : TRANSPORT_PROTOCOL_NAMES)
    {
        if (wsProtocol == row.m_wszName)
        {
            Protocol = row.m_iValue;
            break;
        }
    }
}
