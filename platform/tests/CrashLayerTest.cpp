/*
 * Tests the fatal reports and the per-thread storage of the crash layer. Callbacks registered with
 * the layer copy what they receive into globals, and the tests compare those copies with the
 * expected text. The registrations and the main thread's storage outlive a single test, so the
 * tests that use them reset the callbacks to null and free the storage before they end.
 */
#include "platform/CrashLayer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>

namespace
{
std::string g_Captured;
// The report is copied by its given length, and the context pointer leads to the calling test's
// counter.
void Capture(void* pContext, const char* szReport, int iLength)
{
    g_Captured.assign(szReport, static_cast<size_t>(iLength));
    ++*static_cast<int*>(pContext);
}

std::string g_Logged;
void Log(void*, const char* szText)
{
    g_Logged = szText;
}

// A log that fails and reports the failure while it logs.
int g_iNestedLogCalls = 0;
// Raises a second fatal report while the first is still being logged. If that one were logged as
// well, the two would call each other without end.
void FailingLog(void*, const char* szText)
{
    ++g_iNestedLogCalls;
    g_Logged = szText;
    FatalProgramError("Failed to create mutual exclusion object: inside the log");
}
}

TEST(CrashLayer, AReportFromInsideTheLogDoesNotLoop)
{
    int iCaptures = 0;
    SetFatalReportCapture(&Capture, &iCaptures);
    SetExceptionsLogCallback(&FailingLog, nullptr);
    testing::internal::CaptureStderr();
    FatalProgramState("outer");
    std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_iNestedLogCalls, 1);
    // Both reports reach the capture, but only the outer one reaches the log. The nested one must
    // therefore be found on stderr.
    EXPECT_EQ(iCaptures, 2);
    EXPECT_NE(g_Logged.find("fatal program state: outer"), std::string::npos);
    EXPECT_NE(stderrText.find("fatal program error: Failed to create mutual exclusion object: inside the log"),
              std::string::npos);
    // The capture holds the address of the local iCaptures, so it has to be unregistered before
    // this function returns.
    SetFatalReportCapture(nullptr, nullptr);
    SetExceptionsLogCallback(nullptr, nullptr);
}

// Without a renderer registered (foundation registers one) the reports still
// name every thread.
TEST(CrashLayer, ReportsWithoutARenderer)
{
    SetWin32ExceptionAppName("Layer Test");
    SetMainThreadID();
    // Both threads take their storage before the report is written, and the report is expected to
    // name them both.
    GetAllocExVarsStorage();
    int iOtherID = 0;
    std::thread other([&iOtherID] {
        GetAllocExVarsStorage();
        iOtherID = static_cast<int>(gettid());
        char szBuffer[ALL_THREADS_STATE_REPORT_SIZE];
        int iLength = WriteAllThreadsStateReport(szBuffer, sizeof(szBuffer));
        std::string report(szBuffer, static_cast<size_t>(iLength));
        // rfind with position 0 can match only at the start, so a result of 0 means the report
        // begins with this text.
        EXPECT_EQ(report.rfind("Layer Test state of all threads\r\nProcess ", 0), 0u) << report;
        std::string own = "\r\n\r\nThread " + std::to_string(iOtherID) + "\r\n(trace frames cannot be rendered)\r\n";
        EXPECT_NE(report.find(own), std::string::npos) << report;
        // On Linux the main thread's id equals the process id, so getpid gives the right number
        // even from this other thread.
        std::string main = "\r\nThread " + std::to_string(getpid()) + " (main)\r\n";
        EXPECT_NE(report.find(main), std::string::npos) << report;
        FreeThreadExVarsStorage();
    });
    other.join();

    int iCaptures = 0;
    SetFatalReportCapture(&Capture, &iCaptures);
    SetExceptionsLogCallback(&Log, nullptr);
    FatalProgramState("Sending scheduler check failed!");
    EXPECT_EQ(iCaptures, 1);
    EXPECT_EQ(g_Captured.rfind("Layer Test fatal program state: Sending scheduler check failed!\r\n", 0), 0u);
    // Log and capture must receive the identical text.
    EXPECT_EQ(g_Logged, g_Captured);

    FatalProgramError(nullptr);  // no text: still a report
    EXPECT_EQ(iCaptures, 2);
    EXPECT_EQ(g_Captured.rfind("Layer Test fatal program error: \r\n", 0), 0u);
    SetFatalReportCapture(nullptr, nullptr);
    SetExceptionsLogCallback(nullptr, nullptr);
    FreeThreadExVarsStorage();
}

TEST(CrashLayer, StorageIsPerThreadAndFreedOnce)
{
    SThreadExVarsStorage* pMine = GetAllocExVarsStorage();
    EXPECT_EQ(pMine, GetAllocExVarsStorage());
    EXPECT_EQ(pMine->m_iThreadID, static_cast<int>(gettid()));
    SThreadExVarsStorage* pOther = nullptr;
    std::thread([&pOther] {
        EXPECT_EQ(GetExVarsStorageIfAny(), nullptr);
        pOther = GetAllocExVarsStorage();
        FreeThreadExVarsStorage();
        EXPECT_EQ(GetExVarsStorageIfAny(), nullptr);
        FreeThreadExVarsStorage();  // nothing left to free
    }).join();
    // The main thread still held its own storage while the other one allocated, so separate
    // storages cannot share an address.
    EXPECT_NE(pOther, pMine);
    FreeThreadExVarsStorage();
    EXPECT_EQ(GetExVarsStorageIfAny(), nullptr);
}
