/*
 * Accepts a link target only if its text alone shows no host or scheme.
 */
#include "web/core/RelativeTargets.h"

#include "foundation/TraceFrame.h"

bool IsSafeRelativeTarget(const std::string& strTarget)
{
    TRACE_FRAME("RT::ISRT");
    if (strTarget.compare(0, 2, "//") == 0)
        return false;
    for (char c : strTarget)
    {
        // Where char is signed, UTF-8 bytes would be negative and fail the control check without
        // this cast.
        const unsigned char uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc == 0x7F || c == '\\')
            return false;
    }
    // A colon before any "/", "?" or "#" would start a scheme.
    const size_t uiColon = strTarget.find(':');
    const size_t uiDelimiter = strTarget.find_first_of("/?#");
    // "a?b=c:d" passes (1 < 5); "x:/y" fails (2 > 1).
    return uiColon == std::string::npos || (uiDelimiter != std::string::npos && uiDelimiter < uiColon);
}
