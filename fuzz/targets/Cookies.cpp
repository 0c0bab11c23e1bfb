// Cookie header values. Every pair found is a piece of the header: neither a
// name nor a value is longer than the text it came from.

#include "documents/StringMaps.h"
#include "fuzz/FuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    const std::string_view svText(reinterpret_cast<const char*>(pData), uiSize);
    CBasicStringMap cookies;
    cookies.FromCookieHeader(svText.data(), (int32_t)uiSize);
    for (const auto& [sName, sValue] : cookies.GetMap())
    {
        FUZZ_CHECK(sName.size() + sValue.size() <= uiSize);
        FUZZ_CHECK(svText.find(sName) != std::string_view::npos);
        FUZZ_CHECK(svText.find(sValue) != std::string_view::npos);
        cookies.GetInt(sName.c_str(), 0);
    }
    return 0;
}
