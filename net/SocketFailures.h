#pragma once
// The one log line of a failed socket step: "Failed to <operation>: socket
// error <number> = <system text>", at level 3 to the service logger.

void LogSocketFailure(const char* szOperation, int iError);
