#pragma once
// Process-wide values that parts of the service other than the host use:
// the main thread's message loop and the process logger.

#include "foundation/Logging.h"
#include "platform/ThreadMessageLoop.h"

// The main thread's message loop; exists before start-up, so a stop that
// arrives while the server is starting ends the loop as soon as it runs.
CThreadMessageLoop& GetMainMessageLoop();

// The multiple loggers' text logger once start-up made them; null before
// and after.
ITextLogger* GetProcessLogger();
void SetProcessLogger(ITextLogger* pLogger);
