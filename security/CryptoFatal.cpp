#include "security/CryptoFatal.h"

#include "foundation/TraceFrame.h"

#include <cstdio>
#include <cstdlib>

void CryptoFatalError(const char* szText)
{
    TRACE_FRAME("::CryptoFatalError");
    TRACE_WATCH(szText);
    fprintf(stderr, "Fatal program error: %s\n", szText);
    fflush(stderr);
    abort();
}
