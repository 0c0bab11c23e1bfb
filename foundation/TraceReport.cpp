/*
 * Renders a thread's chain of trace frames as text for a crash report and connects that renderer
 * to the platform's crash handling. WriteTraceFramesReport hands the chain to RenderChain, which
 * writes one line per tagged frame and passes the watched variables to PutValue. The chain may be
 * damaged by then, so records and texts are copied through CopyReadableMemory rather than read
 * directly. The install functions keep one record per thread, which
 * RemoveThreadExceptionTranslator frees when called on that same thread.
 */
#include "foundation/TraceReport.h"

#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "platform/CrashLayer.h"
#include "platform/ReportText.h"
#include "platform/SafeMemory.h"

#include <cstdint>
#include <string>

namespace
{
// A chain may be damaged into a loop that produces no output (frames without
// tags, variables with unreadable names): the walk gives up after this many
// records.
constexpr int MAX_RECORDS_VISITED = 100000;
constexpr size_t SCAN_CHUNK = 256;

template <typename T>
bool ReadValue(const void* pAddress, T* pValue)
{
    return CopyReadableMemory(pValue, pAddress, sizeof(T)) == sizeof(T);
}

// Length of the NUL-terminated text at p, looking at most at iLimit
// characters of type TChar: iLimit when no terminator comes within them, -1
// when an unreadable character comes first.
template <typename TChar>
int SafeTextLength(const TChar* p, int iLimit)
{
    TChar aChunk[SCAN_CHUNK];
    int iScanned = 0;
    while (iScanned < iLimit)
    {
        size_t nWanted = static_cast<size_t>(iLimit - iScanned) < SCAN_CHUNK ? static_cast<size_t>(iLimit - iScanned) : SCAN_CHUNK;
        size_t nCopied = CopyReadableMemory(aChunk, p + iScanned, nWanted * sizeof(TChar)) / sizeof(TChar);
        for (size_t i = 0; i < nCopied; ++i)
        {
            if (aChunk[i] == 0)
                return iScanned + static_cast<int>(i);
        }
        if (nCopied < nWanted)
            return -1;
        iScanned += static_cast<int>(nCopied);
    }
    return iLimit;
}

void PutNarrowText(CReportText& out, const char* szText)
{
    if (!szText)
    {
        out.Text("NULL");
        return;
    }
    if (!IsReadablePointer(szText, 1))
    {
        out.Text("INVALID");
        return;
    }
    out.Put('"');
    char aChunk[SCAN_CHUNK];
    bool bEnd = false;
    // Text that is too long is cut, not left out. The 15 characters kept back hold the closing
    // quote and leave room for what follows the value.
    for (size_t nOffset = 0; !bEnd && out.Remaining() >= 15;)
    {
        size_t nCopied = CopyReadableMemory(aChunk, szText + nOffset, sizeof(aChunk));
        if (nCopied == 0)
            break;
        for (size_t i = 0; i < nCopied; ++i)
        {
            if (aChunk[i] == 0 || out.Remaining() < 15)
            {
                bEnd = true;
                break;
            }
            out.Put(aChunk[i]);
        }
        nOffset += nCopied;
        if (nCopied < sizeof(aChunk))
            break;  // an unreadable byte follows
    }
    out.Put('"');
}

void PutWideText(CReportText& out, const char16_t* wszText)
{
    if (!wszText || (reinterpret_cast<uintptr_t>(wszText) & 1) != 0)
    {
        out.Text("NULL");
        return;
    }
    if (!IsReadablePointer(wszText, 2))
    {
        out.Text("INVALID");
        return;
    }
    // More units than there is room for can never fit, so the scan stops at Remaining(). Unlike
    // narrow text, wide text with too many units, or with an unreadable one before its terminator,
    // is left out.
    int iUnits = SafeTextLength(wszText, out.Remaining());
    if (iUnits < 0 || iUnits + 15 >= out.Remaining())
        return;
    // The unit count alone is not enough, as one unit can take three UTF-8 bytes: with 100
    // characters left, 80 units pass the check above but may need 240 bytes, and are held to 85.
    int iBudget = out.Remaining() - 15;  // UTF-8 bytes the text may take
    out.Put('"');
    char16_t awChunk[SCAN_CHUNK + 1];
    int iDone = 0;
    while (iDone < iUnits && iBudget > 0)
    {
        int iTake = iUnits - iDone < static_cast<int>(SCAN_CHUNK) ? iUnits - iDone : static_cast<int>(SCAN_CHUNK);
        size_t nBytes = static_cast<size_t>(iTake) * sizeof(char16_t);
        if (CopyReadableMemory(awChunk, wszText + iDone, nBytes) != nBytes)
            break;
        // A pair split by the chunk end is converted with the next chunk.
        if (iDone + iTake < iUnits && iTake > 1 && awChunk[iTake - 1] >= 0xD800 && awChunk[iTake - 1] <= 0xDBFF)
            --iTake;
        int iNeeded = Utf8LengthOfUtf16(awChunk, iTake);
        // Room for the converter's terminator lies within the 15 kept back.
        int iWritten = Utf16ToUtf8(awChunk, iTake, out.Cursor(), (iNeeded < iBudget ? iNeeded : iBudget) + 1);
        out.Advance(iWritten);
        iBudget -= iWritten;
        if (iWritten < iNeeded)
            break;
        iDone += iTake;
    }
    out.Put('"');
}

void PutValue(CReportText& out, int32_t iType, const void* pAddress)
{
    union
    {
        uint64_t ull;
        uint32_t ui;
        uint16_t us;
        uint8_t ub;
        const void* p;
    } value{};
    bool bRead;
    switch (iType)
    {
    // Reads only as many bytes as the type has: an eight-byte read of a smaller variable would
    // take in its neighbours or run into unreadable memory.
    case tvtInt32:
    case tvtBits32: bRead = ReadValue(pAddress, &value.ui); break;
    case tvtBool:
    case tvtByte: bRead = ReadValue(pAddress, &value.ub); break;
    case tvtInt16:
    case tvtUInt16: bRead = ReadValue(pAddress, &value.us); break;
    default: bRead = ReadValue(pAddress, &value.ull); break;
    }
    // INVALID here means that the variable itself cannot be read. A readable pointer variable that
    // points to unreadable memory prints as (BAD) and its address.
    if (!bRead)
    {
        out.Text("INVALID");
        return;
    }
    switch (iType)
    {
    case tvtPointer:
        if (!value.p)
        {
            out.Text("NULL");
            break;
        }
        if (!IsReadablePointer(value.p, 1))
            out.Text("(BAD)");
        out.Hex(value.ull);
        break;
    case tvtInt32: out.Number(static_cast<int32_t>(value.ui), true); break;
    case tvtBits32:
        // The prefix and 32 digits take 34 characters; with 40 or fewer left, nothing follows the
        // '='.
        if (out.Remaining() > 40)
        {
            out.Text("0b");
            for (int i = 31; i >= 0; --i)
                out.Put((value.ui >> i) & 1 ? '1' : '0');
        }
        break;
    case tvtNarrowText: PutNarrowText(out, static_cast<const char*>(value.p)); break;
    case tvtBool: out.Text(value.ub ? "True" : "False"); break;
    case tvtWideText: PutWideText(out, static_cast<const char16_t*>(value.p)); break;
    case tvtInt64: out.Number(static_cast<int64_t>(value.ull), true); break;
    case tvtByte: out.Hex(value.ub, 2); break;
    case tvtInt16: out.Number(static_cast<int16_t>(value.us), true); break;
    case tvtUInt16: out.Hex(value.us, 4); break;
    default: out.Hex(value.ull); break;  // tvtHex64 and unknown codes
    }
}

// Starts at the given frame and goes on to its parents, so inner calls come first: a line such as
// ::ITET bInstall=True, then ::ICR szAppName="app" bInstall=True. Variables appear in the order of
// their registration.
int RenderChain(STraceFrame* pStart, char* szBuffer, int iSize)
{
    CReportText out(szBuffer, iSize);
    int iVisited = 0;
    STraceFrame* pFrameAddress = pStart;
    // iVisited counts frames and variables together, so a loop in either list ends at the same
    // limit.
    while (pFrameAddress && out.Remaining() > 10 && ++iVisited < MAX_RECORDS_VISITED)
    {
        // The record holds pointers and is aligned to 8, so another address means a damaged chain.
        if ((reinterpret_cast<uintptr_t>(pFrameAddress) & 7) != 0)
            break;
        STraceFrame frame;
        if (!ReadValue(pFrameAddress, &frame))
            break;
        // Taken before the tag is checked, so that a frame without a tag is skipped and the walk
        // still moves on.
        pFrameAddress = frame.m_pParent;
        if (!frame.m_szTag)
            continue;
        if (!IsReadablePointer(frame.m_szTag, 1))
            break;
        int iTagLength = SafeTextLength(frame.m_szTag, out.Remaining());
        if (iTagLength < 0 || iTagLength + 2 >= out.Remaining())
            break;
        out.TextFrom(frame.m_szTag, iTagLength);

        SWatchedVariable* pVariableAddress = frame.m_pFirstVariable;
        while (pVariableAddress && ++iVisited < MAX_RECORDS_VISITED)
        {
            SWatchedVariable variable("", nullptr, 0);
            if (!ReadValue(pVariableAddress, &variable))
                break;
            // Likewise moves on before the checks below, or a skipped variable would be read again
            // until the limit.
            pVariableAddress = variable.m_pNext;
            if (!IsReadablePointer(variable.m_szName, 1) || !IsReadablePointer(variable.m_pAddress, 1))
                continue;
            int iNameLength = SafeTextLength(variable.m_szName, out.Remaining());
            if (iNameLength < 0)
                continue;
            if (iNameLength + 15 >= out.Remaining())
                break;
            out.Put(' ');
            out.TextFrom(variable.m_szName, iNameLength);
            out.Put('=');
            PutValue(out, variable.m_iType, variable.m_pAddress);
        }
        if (out.Remaining() < 2)
            break;
        out.Text("\r\n");
    }
    return out.Used();
}

// ---- Per-thread crash hooks -------------------------------------------------

struct SThreadTranslatorRecord
{
    // Install and restore get this same address, so the record must stay in place while the
    // handling is installed; hence the heap and the thread-local pointer.
    SCrashSignalStack m_Stack;
    bool m_bInstalled = false;
};

thread_local SThreadTranslatorRecord* t_pTranslatorRecord = nullptr;

// pContext must have been an ITextLogger pointer, as in SetExceptionsLog: a derived logger such as
// CTextLogBuffer can have its ITextLogger base at another address.
void LogToTextLogger(void* pContext, const char* szText)
{
    LogText(static_cast<ITextLogger*>(pContext), LOG_LEVEL_ERROR, szText);
}
}

int WriteTraceFramesReport(STraceFrame* pFrame, char* szBuffer, int iSize)
{
    if (!szBuffer || iSize <= 10)
        return 0;
    // The writer's own frame, on top of the caller's; the walk goes through
    // parents, so it never shows up in its own output. Pushed only when the
    // thread has storage already: this may run in a signal handler.
    STraceFrameHolder holder{};
    if (SThreadExVarsStorage* pStorage = GetExVarsStorageIfAny())
    {
        STraceFrame::Push(&holder.m_Frame, "::WSR", pStorage->m_pTraceHead);
        pStorage->m_pTraceHead = &holder.m_Frame;
        holder.m_ppHeadSlot = &pStorage->m_pTraceHead;
    }
    int iWritten = RenderChain(pFrame, szBuffer, iSize);
    // The head must stop pointing at holder before this stack frame ends. On a thread without
    // storage the holder is still all zero here.
    STraceFrame::Pop(&holder);
    return iWritten;
}

bool IsReadablePointer(const void* pAddress, size_t nLength)
{
    return pAddress != nullptr && IsMemoryReadable(pAddress, nLength);
}

// Returns whether handling was installed before the call, so a caller can put the old state back
// by passing the result in again. Only the calling thread's record changes, and it is kept after
// an uninstall for reuse.
bool InstallThreadExceptionTranslator(bool bInstall)
{
    TRACE_FRAME("::ITET");
    TRACE_WATCH(bInstall);
    SetTraceFramesRenderer(&WriteTraceFramesReport);
    SThreadTranslatorRecord* pRecord = t_pTranslatorRecord;
    if (!pRecord)
    {
        pRecord = new SThreadTranslatorRecord;
        t_pTranslatorRecord = pRecord;
    }
    if (bInstall)
    {
        if (pRecord->m_bInstalled)
            return true;
        InstallCrashSignalHandling(&pRecord->m_Stack);
        pRecord->m_bInstalled = true;
        return false;
    }
    if (!pRecord->m_bInstalled)
        return false;
    RestoreCrashSignalStack(&pRecord->m_Stack);
    pRecord->m_bInstalled = false;
    return true;
}

void RemoveThreadExceptionTranslator()
{
    TRACE_FRAME("::RTET");
    SThreadTranslatorRecord* pRecord = t_pTranslatorRecord;
    if (!pRecord)
        return;
    // The stack data lives in the record, so it must be restored before the delete.
    if (pRecord->m_bInstalled)
        RestoreCrashSignalStack(&pRecord->m_Stack);
    delete pRecord;
    t_pTranslatorRecord = nullptr;
}

void InitializeCrashReporting(const char* szAppName, bool bInstall, bool bExceptionDialog)
{
    TRACE_FRAME("::ICR");
    TRACE_WATCH(szAppName);
    TRACE_WATCH(bInstall);
    SetMainThreadID();
    SetWin32ExceptionAppName(szAppName);
    InstallThreadExceptionTranslator(bInstall);
    EnableExceptionUI(bExceptionDialog);
}

// The logger is handed on as a bare pointer with no reference taken here, so it must stay alive
// until another call replaces it or passes null.
void SetExceptionsLog(ITextLogger* pLogger)
{
    TRACE_FRAME("::SEL");
    SetTraceFramesRenderer(&WriteTraceFramesReport);
    if (pLogger)
        SetExceptionsLogCallback(&LogToTextLogger, pLogger);
    else
        SetExceptionsLogCallback(nullptr, nullptr);
}

void SetRootExceptionFilesFolder(WideStringView wsvFolder)
{
    TRACE_FRAME("::SREFF");
    std::string folder;
    Utf16ToUtf8String(wsvFolder, folder);
    SetExceptionFilesFolderUtf8(folder.c_str());
}
