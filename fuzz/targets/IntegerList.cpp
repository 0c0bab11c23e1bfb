// The route lists of playback and send-file commands ("kzt:MonitorsChain"
// read by ParseIntegerList). Input: the text as UTF-16 units.
// Beyond "no crash": the ids are exactly those a plain model keeps, every
// one positive and within 31 bits.

#include "fuzz/FuzzSupport.h"
#include "transfer/PlaybackAgent.h"

#include <vector>

namespace
{
// Each comma-separated item: white space, a sign, digits; kept when positive
// and within 31 bits.
std::vector<uint32_t> Model(const std::u16string& wsText)
{
    std::vector<uint32_t> ids;
    size_t uiStart = 0;
    while (true)
    {
        const size_t uiComma = wsText.find(u',', uiStart);
        const std::u16string wsItem = wsText.substr(uiStart, uiComma == std::u16string::npos ? std::u16string::npos
                                                                                              : uiComma - uiStart);
        size_t i = 0;
        while (i < wsItem.size() && (wsItem[i] == u' ' || (wsItem[i] >= u'\t' && wsItem[i] <= u'\r')))
            ++i;
        bool bNegative = false;
        if (i < wsItem.size() && (wsItem[i] == u'+' || wsItem[i] == u'-'))
            bNegative = wsItem[i++] == u'-';
        std::string sDigits;
        while (i < wsItem.size() && wsItem[i] >= u'0' && wsItem[i] <= u'9')
            sDigits.push_back(static_cast<char>(wsItem[i++]));
        while (sDigits.size() > 1 && sDigits[0] == '0')
            sDigits.erase(0, 1);
        if (!bNegative && !sDigits.empty() && sDigits.size() <= 10 && std::stoull(sDigits) > 0 &&
            std::stoull(sDigits) <= 2147483647ull)
            ids.push_back(static_cast<uint32_t>(std::stoull(sDigits)));
        if (uiComma == std::u16string::npos)
            break;
        uiStart = uiComma + 1;
    }
    return ids;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    CFuzzInput input(pData, uiSize);
    std::u16string wsText;
    while (input.Remaining() >= 2)
        wsText.push_back(static_cast<char16_t>(input.TakeUInt16()));
    std::vector<uint32_t> ids{1, 2, 3};
    const int32_t iCount = ParseIntegerList(wsText, ids);
    FUZZ_CHECK(iCount == static_cast<int32_t>(ids.size()));
    for (uint32_t uiID : ids)
        FUZZ_CHECK(uiID > 0 && uiID <= 2147483647u);
    FUZZ_CHECK(ids == Model(wsText));
    return 0;
}
