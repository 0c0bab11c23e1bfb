#pragma once
// The crash and trace layer: per-thread storage whose first word heads the
// thread's trace-frame chain, the reports (state of all threads, fatal program
// errors and states, crashes) and the handling of fatal signals.
//
// This layer knows the trace records but not how to render them, nor any
// logger: foundation registers its renderer and a log callback here.

#include "platform/TraceRecords.h"

#include <cstddef>
#include <cstdint>

// Per-thread storage. The first member must stay first: it is the head of the
// chain, read and written at every function entry and exit.
struct SThreadExVarsStorage
{
    STraceFrame* m_pTraceHead;
    int m_iThreadID;                   // kernel thread id
    SThreadExVarsStorage* m_pNextThread;
    SThreadExVarsStorage* m_pPrevThread;
};

inline thread_local SThreadExVarsStorage* t_pExVarsStorage = nullptr;

// Creates and registers the calling thread's storage; called once per thread.
SThreadExVarsStorage* AllocThreadExVarsStorage();

// The calling thread's storage, created on its first call.
inline SThreadExVarsStorage* GetAllocExVarsStorage()
{
    SThreadExVarsStorage* pStorage = t_pExVarsStorage;
    if (__builtin_expect(pStorage == nullptr, 0))
        pStorage = AllocThreadExVarsStorage();
    return pStorage;
}

// The calling thread's storage or null; never allocates (signal handlers).
inline SThreadExVarsStorage* GetExVarsStorageIfAny()
{
    return t_pExVarsStorage;
}

// Frees the calling thread's storage; the last call of every thread.
void FreeThreadExVarsStorage();

// ---- Set-up -----------------------------------------------------------------

// Marks the calling thread as the main thread in reports.
void SetMainThreadID();
// The name reports carry ("KZT Server"); copied.
void SetWin32ExceptionAppName(const char* szName);
// There is no exception dialog on this platform; the flag is kept for reports.
void EnableExceptionUI(bool bEnable);
bool IsExceptionUIEnabled();

// Where reports are logged (foundation passes its text logger through this).
using PFN_EXCEPTIONS_LOG = void (*)(void* pContext, const char* szText);
void SetExceptionsLogCallback(PFN_EXCEPTIONS_LOG pfnLog, void* pContext);

// Folder (UTF-8) that report files are written to; created when missing.
// Null or empty: reports go to stderr and the log only.
void SetExceptionFilesFolderUtf8(const char* szFolder);

// Renders a trace-frame chain (foundation's WriteTraceFramesReport). Without
// one, reports list threads without their frames.
using PFN_RENDER_TRACE_FRAMES = int (*)(STraceFrame* pFrame, char* szBuffer, int iSize);
void SetTraceFramesRenderer(PFN_RENDER_TRACE_FRAMES pfnRenderer);

// ---- Reports ----------------------------------------------------------------

// The buffer size the state report is asked for.
constexpr int ALL_THREADS_STATE_REPORT_SIZE = 16384;

// A text report on all threads with their trace frames, innermost first.
// Writes no terminator; returns the bytes written.
int WriteAllThreadsStateReport(char* szBuffer, int iBufferSize);

// A broken invariant or exhausted resource, and a fatal state of the program:
// each writes a report (file and log), then RETURNS. Callers decide what
// follows.
void FatalProgramError(const char* szText);
void FatalProgramState(const char* szText);

// Test hook: every fatal report (program errors, states and crashes) is also
// passed here, complete, before anything else is done with it.
using PFN_FATAL_REPORT_CAPTURE = void (*)(void* pContext, const char* szReport, int iLength);
void SetFatalReportCapture(PFN_FATAL_REPORT_CAPTURE pfnCapture, void* pContext);

// ---- Fatal signals ----------------------------------------------------------
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write a crash report (signal,
// thread, trace frames of the faulting thread and of the others) to stderr and
// into the report folder, then end the process: continuing after such a fault
// is not sound, and the service manager restarts the service.

// A thread's alternate signal stack, so that a stack overflow is reported too.
struct SCrashSignalStack
{
    void* m_pMemory = nullptr;
    size_t m_nSize = 0;
    // The alternate stack the thread had before (restored by Restore).
    void* m_pPreviousStack = nullptr;
    size_t m_nPreviousSize = 0;
    int m_iPreviousFlags = 0;
};

// Installs the process-wide handlers (once) and gives the calling thread its
// own alternate stack, keeping the previous one in *pStack. False when the
// stack could not be set (the handlers still run, on the thread's own stack).
bool InstallCrashSignalHandling(SCrashSignalStack* pStack);
// Puts the thread's previous alternate stack back and frees the one installed.
void RestoreCrashSignalStack(SCrashSignalStack* pStack);
