/*
 * Tests that a forwarding rule address goes to XML attributes and back. The writing test saves a
 * document with one rule and compares the whole text; the reading test parses such text over a
 * record that already holds values, so that untouched fields show. Both directions run through
 * Sync, told apart by its second argument.
 */
#include "devices/forwarding/ForwardingRuleAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::string WrittenRule(SForwardingRuleAddress& address)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:ForwardingRules", XML_PRODUCT_NAMESPACE);
    address.Sync(root.AddChild(u"kzt:ForwardingRule", nullptr), true);
    std::string sText;
    EXPECT_TRUE(document.SaveToUtf8Text(sText));
    return sText;
}

// The record comes in by value as the starting state, so the caller's copy is unchanged.
SForwardingRuleAddress ReadRule(const std::string& sText, SForwardingRuleAddress address)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    EXPECT_TRUE(root.IsValid()) << sText;
    address.Sync(root.GetFirstChild(), false);
    return address;
}

// OPEN stops inside the start tag, so that a case's attributes, with their leading space, fit
// between it and CLOSE.
constexpr char OPEN[] = "<kzt:ForwardingRules xmlns:kzt=\"urn:velvane:kzt\"><kzt:ForwardingRule";
constexpr char CLOSE[] = "/></kzt:ForwardingRules>";
}

TEST(ForwardingRuleAddress, Defaults)
{
    SForwardingRuleAddress address;
    EXPECT_TRUE(address.Address.empty());
    EXPECT_EQ(address.PortNumber, 0);
    EXPECT_EQ(address.Protocol, tpAny);
}

TEST(ForwardingRuleAddress, WritesTheThreeAttributes)
{
    struct SCase
    {
        SForwardingRuleAddress address;
        std::string sAttributes;
    };
    // The comparison covers the attribute order too. A default record still writes an empty
    // address and port 0 instead of leaving them out.
    const SCase cases[] = {
        {{}, " kzt:Address=\"\" kzt:PortNumber=\"0\" kzt:Protocol=\"Any\""},
        {{u"10.0.0.5", 8080, tpTCP}, " kzt:Address=\"10.0.0.5\" kzt:PortNumber=\"8080\" kzt:Protocol=\"TCP\""},
        {{u"a&b", -1, tpUDP}, " kzt:Address=\"a&amp;b\" kzt:PortNumber=\"-1\" kzt:Protocol=\"UDP\""},
        // A code without a name writes no protocol.
        {{u"h", 1, 3}, " kzt:Address=\"h\" kzt:PortNumber=\"1\""},
        {{u"h", 1, -1}, " kzt:Address=\"h\" kzt:PortNumber=\"1\""},
    };
    // Copied out of the const table because Sync, which serves both directions, needs a record it
    // may change.
    for (SCase c : cases)
        EXPECT_EQ(WrittenRule(c.address), OPEN + c.sAttributes + CLOSE);
}

TEST(ForwardingRuleAddress, ReadOverlaysThePresentAttributes)
{
    const SForwardingRuleAddress start{u"old", 1, tpUDP};
    struct SCase
    {
        std::string sAttributes;
        SForwardingRuleAddress expected;
    };
    // A port that is not a number reads as 0, whereas an unknown protocol name leaves its field
    // alone.
    const SCase cases[] = {
        {"", start},
        {" kzt:Address=\"new\"", {u"new", 1, tpUDP}},
        {" kzt:PortNumber=\"554\" kzt:Protocol=\"TCP\"", {u"old", 554, tpTCP}},
        {" kzt:Protocol=\"Any\"", {u"old", 1, tpAny}},
        // Names are exact; an unknown one leaves the protocol.
        {" kzt:Protocol=\"tcp\"", start},
        {" kzt:Protocol=\"\"", start},
        {" kzt:PortNumber=\"port\"", {u"old", 0, tpUDP}},
        {" Address=\"unprefixed\"", start},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ReadRule(OPEN + c.sAttributes + CLOSE, start), c.expected) << c.sAttributes;
    // An invalid element reads nothing.
    SForwardingRuleAddress kept = start;
    kept.Sync(CXMLElement(), false);
    EXPECT_EQ(kept, start);
}
