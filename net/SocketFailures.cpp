/*
 * Turns a caller's saved socket error number into one logged line.
 */
#include "net/SocketFailures.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"

void LogSocketFailure(const char* szOperation, int iError)
{
    // Checked first, so a disabled level costs no error text lookup.
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", szOperation, iError,
                     GetSystemErrorText(iError).c_str());
}
