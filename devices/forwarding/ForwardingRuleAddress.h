#pragma once
// Where a device forwards the connections of one of its forwarding rules, and
// the transport protocol codes that rules and media streams name.

#include "documents/XMLRecords.h"
#include "foundation/WideText.h"

#include <cstdint>

enum ETransportProtocol : int32_t
{
    tpAny = 0,
    tpTCP = 1,
    tpUDP = 2,
};

inline constexpr SXMLEnumName TRANSPORT_PROTOCOL_NAMES[] = {{tpAny, u"Any"}, {tpTCP, u"TCP"}, {tpUDP, u"UDP"}};

struct SForwardingRuleAddress
{
    // The attributes "kzt:Address", "kzt:PortNumber" and "kzt:Protocol" (a
    // name of TRANSPORT_PROTOCOL_NAMES) of the given element. Reading leaves
    // the field of a missing attribute, or of an unknown protocol name, as it
    // was; a protocol code without a name is not written.
    void Sync(CXMLElement element, bool bWrite);
    // The same attributes written as Sync writes them, on the innermost open
    // element of a message written as text.
    void WriteAttributes(CXMLTextWriter& writer) const;

    bool operator==(const SForwardingRuleAddress&) const = default;

    WideString Address;
    int32_t PortNumber = 0;
    int32_t Protocol = tpAny;
};
