/*
 * Starts operating-system threads on a CSimpleThread object and gives them a common life cycle.
 * Start packs the object, parameter and name into a counted record and hands it to
 * Win32ThreadMain, which stores the thread's id and outermost frame on the object, calls Run and
 * turns an escaping exception into a fatal error report. Starter and thread each hold a reference
 * on the record, so either may finish first.
 */
#include "foundation/SimpleThread.h"

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"
#include "foundation/TraceReport.h"
#include "platform/CrashLayer.h"

#include <exception>

CSimpleThread::~CSimpleThread()
{
    TRACE_FRAME("ST::~ST");
    CloseKernelThread(m_hThread.exchange(nullptr, std::memory_order_acq_rel));
}

bool CSimpleThread::Start(const char* szName, void* pParameter, uint32_t* pdwThreadID)
{
    TRACE_FRAME("ST::Start");
    TRACE_WATCH(szName);
    auto* pRecord = new AutoDeleteThreadObjectImpl<SSimpleThreadFunctionParameters>();
    pRecord->m_pThread = this;
    pRecord->m_pParameter = pParameter;
    pRecord->m_strName = szName ? szName : "";
    // Both references are taken before the thread exists, since it may run to its end and release
    // its own before CreateKernelThread returns.
    pRecord->AddRef();  // the starter's
    pRecord->AddRef();  // the new thread's

    // Swapping in null before closing keeps two calls at once from closing the same handle twice.
    CloseKernelThread(m_hThread.exchange(nullptr, std::memory_order_acq_rel));
    int iError = 0;
    SKernelThread* hThread =
        CreateKernelThread(SIMPLE_THREAD_STACK_SIZE, Win32ThreadMain, pRecord, &pRecord->m_dwThreadID, &iError);
    // Another Start may have stored its handle meanwhile; this one is the last.
    CloseKernelThread(m_hThread.exchange(hThread, std::memory_order_acq_rel));
    if (!hThread)
    {
        m_dwLastError.store(static_cast<uint32_t>(iError), std::memory_order_relaxed);
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        {
            const WideString wstrError = GetSystemErrorText(iError);
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Error creating thread \"%s\": (%ld) %ls",
                         pRecord->m_strName.c_str(), static_cast<int32_t>(iError), wstrError.c_str());
        }
        // The count goes from 2 to 1 here and to 0 at the release below, which frees the record.
        pRecord->Release();  // no thread will
    }
    // The starter's reference keeps the record readable here even if the new thread has already
    // ended.
    if (pdwThreadID)
        *pdwThreadID = hThread ? pRecord->m_dwThreadID : 0;
    pRecord->Release();
    return hThread != nullptr;
}

uint32_t Win32ThreadMain(void* pArgument)
{
    auto* pRecord = static_cast<SSimpleThreadFunctionParameters*>(pArgument);
    uint32_t dwResult = 1;
    bool bRecordReleased = false;
    InstallThreadExceptionTranslator(true);
    try
    {
        TRACE_FRAME("Win32 Thread Main");
        CRandomizer::GetInstance()->Seed();
        CSimpleThread* pThread = pRecord->m_pThread;
        pThread->m_pOutermostFrame.store(traceFrame_.GetFrame(), std::memory_order_relaxed);
        pThread->m_dwThreadID.store(GetCurrentThreadID(), std::memory_order_relaxed);
        const char* szThreadName = pRecord->m_strName.c_str();
        TRACE_WATCH(szThreadName);
        CWatchedVariable watchID(traceFrame_, "dwThreadID", &pRecord->m_dwThreadID, tvtInt32);
        SetCurrentThreadName(szThreadName);

        dwResult = pThread->Run(pRecord->m_pParameter);

        // The frame watches the record's fields: leave it before letting go.
        traceFrame_.Pop();
        // Set before the release, so that the code after the handlers does not drop the thread's
        // reference a second time.
        bRecordReleased = true;
        pRecord->Release();
    }
    catch (const std::exception& exception)
    {
        dwResult = 1;
        char szReport[512];
        FormatText(szReport, sizeof(szReport), "Unhandled exception in thread \"%s\": %s",
                   pRecord->m_strName.c_str(), exception.what());
        // Ends the text within its 512 bytes even when a long name or exception text fills the
        // buffer.
        szReport[sizeof(szReport) - 1] = '\0';
        FatalProgramError(szReport);
    }
    catch (...)
    {
        dwResult = 1;
        char szReport[512];
        FormatText(szReport, sizeof(szReport), "Unhandled exception in thread \"%s\"", pRecord->m_strName.c_str());
        szReport[sizeof(szReport) - 1] = '\0';
        FatalProgramError(szReport);
    }
    // A thread that ended by an exception still lets go of its record.
    if (!bRecordReleased)
        pRecord->Release();
    RemoveThreadExceptionTranslator();
    FreeThreadExVarsStorage();
    return dwResult;
}
