#pragma once
// Rendering of trace-frame chains for crash, state and relock reports, the
// readable-memory test the renderer relies on, and the per-thread crash hooks
// that start-up and every thread install.

#include "foundation/WideText.h"
#include "platform/TraceRecords.h"

#include <cstddef>

class ITextLogger;

// Renders the chain that starts at pFrame and runs through the parent links,
// innermost first, one line per frame: the tag, then " name=value" for each
// watched variable, then CR LF. Trusts nothing it reads: a damaged chain ends
// the report early or shows "(BAD)" or "INVALID", never a fault. Writes no
// terminator and never more than iSize bytes; returns the bytes written.
int WriteTraceFramesReport(STraceFrame* pFrame, char* szBuffer, int iSize);

// True when nLength bytes at pAddress can be read.
bool IsReadablePointer(const void* pAddress, size_t nLength);

// The calling thread's crash hooks (fatal-signal handlers and its alternate
// signal stack). With true: installs them and returns whether they were
// installed already (then nothing changes). With false: takes them away and
// returns whether they had been installed.
bool InstallThreadExceptionTranslator(bool bInstall);
// Called as a thread ends: takes the hooks away and frees the thread's record.
void RemoveThreadExceptionTranslator();
// Start-up on the main thread: main thread id, application name, the hooks
// (or their removal), the exception dialog flag.
void InitializeCrashReporting(const char* szAppName, bool bInstall, bool bExceptionDialog);

// Reports are logged to this logger at level 3 (not from a crashing thread:
// a logger may hold locks the crash interrupted). Null stops the logging.
void SetExceptionsLog(ITextLogger* pLogger);
// Report files go into this folder.
void SetRootExceptionFilesFolder(WideStringView wsvFolder);
