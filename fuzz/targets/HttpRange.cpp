// A Range header value. A range that parses describes bytes that exist: the
// count of a closed range is last - first + 1 without overflow, and the text
// written back from the values parses to the same values.

#include "fuzz/FuzzSupport.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 256)
        return 0;
    const std::string strRange(reinterpret_cast<const char*>(pData), uiSize);
    uint64_t ullFirst = 1, ullCount = 1;
    bool bSuffix = true;
    const bool bValid = ParseHTTPRangeText(strRange, &ullFirst, &ullCount, &bSuffix);
    if (!bValid)
    {
        FUZZ_CHECK(ullFirst == 0 && ullCount == 0 && !bSuffix);
        return 0;
    }
    FUZZ_CHECK(strRange.compare(0, 6, "bytes=") == 0);
    std::string strAgain;
    if (bSuffix)
    {
        FUZZ_CHECK(ullFirst == 0 && ullCount > 0);
        strAgain = "bytes=-" + std::to_string(ullCount);
    }
    else if (ullCount == 0)
        strAgain = "bytes=" + std::to_string(ullFirst) + "-";
    else
    {
        FUZZ_CHECK(ullFirst + (ullCount - 1) >= ullFirst);
        strAgain = "bytes=" + std::to_string(ullFirst) + "-" + std::to_string(ullFirst + ullCount - 1);
    }
    uint64_t ullFirst2 = 0, ullCount2 = 0;
    bool bSuffix2 = false;
    FUZZ_CHECK(ParseHTTPRangeText(strAgain, &ullFirst2, &ullCount2, &bSuffix2));
    FUZZ_CHECK(ullFirst2 == ullFirst && ullCount2 == ullCount && bSuffix2 == bSuffix);
    return 0;
}
