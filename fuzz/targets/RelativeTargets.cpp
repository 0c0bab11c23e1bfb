// A "redirect" value of a login or logout form, as the browser sent it. The
// input is the value. Beyond "no crash": a target let through cannot leave
// the site however a browser reads it (no scheme, no host, no backslash or
// control character), and what is let through stays let through after a
// safe path is put in front of it.

#include "fuzz/FuzzSupport.h"
#include "web/core/RelativeTargets.h"

#include <string>

namespace
{
bool IsSchemeStart(const std::string& strTarget)
{
    // A scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
    if (strTarget.empty() || !isalpha(static_cast<unsigned char>(strTarget[0])))
        return false;
    for (size_t i = 1; i < strTarget.size(); ++i)
    {
        const unsigned char uc = static_cast<unsigned char>(strTarget[i]);
        if (uc == ':')
            return true;
        if (!isalnum(uc) && uc != '+' && uc != '-' && uc != '.')
            return false;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 4096)
        return 0;
    const std::string strTarget(reinterpret_cast<const char*>(pData), uiSize);
    if (!IsSafeRelativeTarget(strTarget))
        return 0;
    FUZZ_CHECK(strTarget.compare(0, 2, "//") != 0);
    FUZZ_CHECK(!IsSchemeStart(strTarget));
    for (char c : strTarget)
    {
        const unsigned char uc = static_cast<unsigned char>(c);
        FUZZ_CHECK(uc >= 0x20 && uc != 0x7F && c != '\\');
    }
    FUZZ_CHECK(IsSafeRelativeTarget("/admin/" + strTarget));
    return 0;
}
