/*
 * Holds two process-wide values: the main message loop, built on first use, and the process
 * logger, null until it is set.
 */
#include "service/ServiceValues.h"

#include "foundation/TraceFrame.h"

#include <atomic>

namespace
{
std::atomic<ITextLogger*> g_pProcessLogger{nullptr};
}

CThreadMessageLoop& GetMainMessageLoop()
{
    TRACE_FRAME("GetMainMessageLoop");
    static CThreadMessageLoop s_Loop;
    return s_Loop;
}

ITextLogger* GetProcessLogger()
{
    return g_pProcessLogger.load(std::memory_order_acquire);
}

void SetProcessLogger(ITextLogger* pLogger)
{
    TRACE_FRAME("SetProcessLogger");
    // Release pairs with the acquire in GetProcessLogger, so a reader sees the logger fully built.
    g_pProcessLogger.store(pLogger, std::memory_order_release);
}
