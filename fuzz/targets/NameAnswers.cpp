// DNS and NetBIOS answers from the network. The input is a selector, then the
// datagram. The readers stay inside the datagram and report at most the bytes
// they were given; a resolved answer carries an address.

#include "net/NameQueries.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 65536)
        return 0;
    CFuzzInput input(pData, uiSize);
    const uint8_t ucSelector = input.TakeByte();
    const std::string_view svDatagram = input.TakeRest();
    const std::vector<unsigned char> datagram(svDatagram.begin(), svDatagram.end());
    const int iLength = (int)datagram.size();
    const bool bNetBios = (ucSelector & 1) != 0;
    // Both queries start with the transaction ID: answer to the one the
    // datagram names, or to another one.
    uint16_t usTransaction = iLength >= 2 ? (uint16_t)(datagram[0] << 8 | datagram[1]) : 0;
    if (ucSelector & 2)
        usTransaction ^= 0x5A5A;
    uint32_t uiAddress = 0;
    const ENameAnswerResult result = ParseNameAnswer(datagram.data(), iLength, bNetBios, usTransaction, &uiAddress);
    // Another transaction's answer is never taken.
    if (ucSelector & 2)
        FUZZ_CHECK(result != narResolved);
    else if (result == narResolved)
        FUZZ_CHECK(iLength > 25);

    // Names at every place of the datagram.
    const int iStep = 1 + (ucSelector >> 2);
    for (int iPosition = 0; iPosition < iLength; iPosition += iStep)
    {
        std::string sName;
        const int iTaken = ParseDnsName(datagram.data(), iLength, iPosition, &sName);
        FUZZ_CHECK(iTaken >= 0 && iTaken <= iLength - iPosition);
        if (iTaken > 0)
            FUZZ_CHECK(sName.size() <= MAX_DNS_NAME_TEXT);
        SNetBiosName name;
        const int iNetBios = ParseNetBiosName(datagram.data(), iLength, iPosition, &name);
        FUZZ_CHECK(iNetBios >= 0 && iNetBios <= iLength - iPosition);
        if (iNetBios > 0)
        {
            FUZZ_CHECK(memchr(name.m_szName, 0, sizeof(name.m_szName)) != nullptr);
            FUZZ_CHECK(memchr(name.m_szScope, 0, sizeof(name.m_szScope)) != nullptr);
        }
    }
    return 0;
}
