#include "security/CryptoFatal.h"

#include "foundation/TraceFrame.h"
#include "platform/CrashLayer.h"

#include <cstdlib>

void CryptoFatalError(const char* szText)
{
    TRACE_FRAME("::CryptoFatalError");
    TRACE_WATCH(szText);
    // The crash layer writes the report and returns; this code must not go on.
    FatalProgramError(szText);
    abort();
}
