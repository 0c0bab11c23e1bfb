// URL queries and form bodies. The map written back as URL-encoded text must
// read back to the same map.

#include "documents/StringMaps.h"
#include "fuzz/FuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CURLParametersMap parameters;
    parameters.FromBuffer(reinterpret_cast<const char*>(pData), (int32_t)uiSize);
    std::string sText;
    parameters.ToBuffer(sText);
    CURLParametersMap again;
    again.FromBuffer(sText.data(), (int32_t)sText.size());
    FUZZ_CHECK(again.GetMap() == parameters.GetMap());
    for (const auto& [sName, sValue] : parameters.GetMap())
    {
        std::string sFound;
        FUZZ_CHECK(parameters.Get(sName.c_str(), sFound) || sName.find('\0') != std::string::npos);
        parameters.GetInt(sName.c_str(), 0);
        parameters.GetBool(sName.c_str(), false);
        WideString wsValue;
        parameters.GetWide(sName.c_str(), wsValue);
    }
    return 0;
}
