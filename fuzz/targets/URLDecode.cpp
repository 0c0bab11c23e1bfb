// Percent-encoded text of URLs and form bodies. Decoding never lengthens the
// text, and encoded text decodes back to what was encoded.

#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    const std::string sText(reinterpret_cast<const char*>(pData), uiSize);
    std::string sDecoded = sText;
    UrlDecode(sDecoded);
    FUZZ_CHECK(sDecoded.size() <= sText.size());

    std::string sEncoded = sText;
    UrlEncodeInPlace(sEncoded);
    FUZZ_CHECK(sEncoded.size() >= sText.size() && sEncoded.size() <= 3 * sText.size());
    UrlDecode(sEncoded);
    FUZZ_CHECK(sEncoded == sText);
    return 0;
}
