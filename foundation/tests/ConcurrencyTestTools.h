#pragma once
// Helpers of the concurrency tests: a text logger that records what reaches
// it from any thread, a capture of fatal reports, and a bounded wait for a
// condition that another thread makes true.

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "platform/CrashLayer.h"

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ConcurrencyTest
{
// Waits until bCondition() holds; false after 30 s, so that a broken build
// fails instead of hanging (a loaded machine may take seconds). Only for states another thread reaches by itself
// (a waiter that has gone to sleep), never for timing.
template <typename F>
bool WaitUntil(F bCondition)
{
    const auto tpLimit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bCondition())
    {
        if (std::chrono::steady_clock::now() > tpLimit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class CRecordingTextLogger : public ITextLogger
{
public:
    explicit CRecordingTextLogger(int iLevel) : m_iLevel(iLevel) {}
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return m_iLevel; }
    void LogText(int iLevel, const char* szText) override
    {
        std::lock_guard lock(m_Mutex);
        m_Lines.emplace_back(iLevel, szText);
    }
    void LogFormatted(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormattedV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override
    {
        if (iLevel < m_iLevel)
            return;
        char szLine[4096];
        if (FormatTextV(szLine, sizeof(szLine), szFormat, args) >= 0)
            LogText(iLevel, szLine);
    }
    std::vector<std::pair<int, std::string>> GetLines()
    {
        std::lock_guard lock(m_Mutex);
        return m_Lines;
    }

private:
    int m_iLevel;
    std::mutex m_Mutex;
    std::vector<std::pair<int, std::string>> m_Lines;
};

// Makes a recording logger the service logger for the life of the object.
class CServiceLoggerScope
{
public:
    explicit CServiceLoggerScope(ITextLogger* pLogger) : m_pPrevious(g_pServiceTextLogger)
    {
        g_pServiceTextLogger = pLogger;
    }
    ~CServiceLoggerScope() { g_pServiceTextLogger = m_pPrevious; }

private:
    ITextLogger* m_pPrevious;
};

// Collects the fatal reports made while it lives.
class CFatalReportCapture
{
public:
    CFatalReportCapture() { SetFatalReportCapture(&Capture, this); }
    ~CFatalReportCapture() { SetFatalReportCapture(nullptr, nullptr); }
    std::vector<std::string> GetReports()
    {
        std::lock_guard lock(m_Mutex);
        return m_Reports;
    }
    bool AnyContains(const std::string& strText)
    {
        for (const auto& strReport : GetReports())
            if (strReport.find(strText) != std::string::npos)
                return true;
        return false;
    }

private:
    static void Capture(void* pContext, const char* szReport, int iLength)
    {
        auto* pThis = static_cast<CFatalReportCapture*>(pContext);
        std::lock_guard lock(pThis->m_Mutex);
        pThis->m_Reports.emplace_back(szReport, static_cast<size_t>(iLength));
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Reports;
};
}
