#pragma once
// The service manager's notification socket: a state text such as "READY=1",
// "STOPPING=1" or "STATUS=..." goes as one datagram to the Unix socket named
// by $NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). Without
// that variable the program was not started as a notify service and nothing
// is sent.

#include <string>

// The socket address the process was given, read once from the environment
// at the first call (empty when there is none).
const std::string& GetServiceNotifySocket();
// Test hook: replaces the address (empty: none) for the calls that follow.
void SetServiceNotifySocket(const char* szAddress);

// Sends szState as one datagram. False when there is no socket (*piError 0)
// or the send failed (*piError the errno value).
bool NotifyServiceManager(const char* szState, int* piError);
