/*
 * Stands in for the surroundings of the loggers, so that tests decide when tasks run, what time it
 * is and where files go. Tests of single steps can queue tasks in CManualScheduler and run them by
 * hand, while CStorageThread runs a real scheduler on its own thread. CTempStorage supplies the
 * configuration a daily log writes under and reads the dated file back. The scheduler, the clock
 * and the counting logger each guard their data with a mutex, as several threads may call them.
 * Objects handed to a log as plain pointers belong to the test and must outlive their use.
 */
#pragma once
// Helpers of the logger tests: a scheduler that keeps its tasks until the
// test runs them, a daily log on a clock the test sets, loggers that count
// what reaches them, and a storage rooted in a temporary folder.

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/TextEncodings.h"
#include "foundation/logging/DailyDebugLog.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace LoggingTest
{
// Created as CStaticStickyImpl<CManualScheduler>: the test owns it.
class CManualScheduler : public IScheduler
{
public:
    // Holds everything needed to run or abort a task, so a copy can be used after the entry has
    // left the list.
    struct SEntry
    {
        int64_t m_llDelay;
        std::string m_sName;
        PFN_SCHEDULED_TASK m_pfnExecute;
        PFN_SCHEDULED_TASK_ABORT m_pfnAbort;
        void* m_pParameter;
        int32_t m_iValue;
    };

    // Appends and always succeeds. The delay is merely kept for the test to look at; nothing here
    // waits for it.
    bool Schedule(int64_t llDelay, const char* szName, IScheduledTask*, PFN_SCHEDULED_TASK pfnExecute,
                  PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter, int32_t iValue) override
    {
        std::lock_guard lock(m_Mutex);
        m_Entries.push_back({llDelay, szName, pfnExecute, pfnAbort, pParameter, iValue});
        return true;
    }
    // Removes the first entry with the same function, parameter and value; an equal second one
    // stays. False means there was none.
    bool RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        SEntry entry{};
        {
            std::lock_guard lock(m_Mutex);
            auto it = m_Entries.begin();
            while (it != m_Entries.end() &&
                   !(it->m_pfnExecute == pfnExecute && it->m_pParameter == pParameter && it->m_iValue == iValue))
                ++it;
            if (it == m_Entries.end())
                return false;
            entry = *it;
            m_Entries.erase(it);
        }
        // The mutex is free again here, so an abort function may call the scheduler; std::mutex
        // cannot be locked twice by one thread.
        if (entry.m_pfnAbort)
            entry.m_pfnAbort(this, entry.m_pParameter, entry.m_iValue);
        return true;
    }
    int RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK) override { return 0; }
    // Takes one entry at a time and looks at the list afresh, so entries that an abort function
    // schedules are aborted too. The count includes entries without an abort function.
    int AbortAll() override
    {
        int iCount = 0;
        for (;;)
        {
            SEntry entry{};
            {
                std::lock_guard lock(m_Mutex);
                if (m_Entries.empty())
                    return iCount;
                entry = m_Entries.front();
                m_Entries.erase(m_Entries.begin());
            }
            ++iCount;
            if (entry.m_pfnAbort)
                entry.m_pfnAbort(this, entry.m_pParameter, entry.m_iValue);
        }
    }
    // Both searches answer false even for a queued task; GetEntries shows what is really there.
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK) override { return false; }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int DumpQueue(char*, int) override { return 0; }
    bool Wait(CWaitableEvent*, uint32_t) override { return false; }
    int GetQueueLength() override
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(m_Entries.size());
    }

    // Returns a copy, which stays as it is while tasks come and go.
    std::vector<SEntry> GetEntries()
    {
        std::lock_guard lock(m_Mutex);
        return m_Entries;
    }
    // Runs the first entry (in scheduling order) with the given value, or
    // the first entry at all with -1; false when there is none.
    bool RunFirst(int32_t iValue = -1)
    {
        SEntry entry{};
        {
            std::lock_guard lock(m_Mutex);
            auto it = m_Entries.begin();
            // With the values 3, 0, 0 queued, RunFirst(0) skips the first entry and runs the
            // second, while RunFirst() runs the one with 3.
            while (it != m_Entries.end() && iValue != -1 && it->m_iValue != iValue)
                ++it;
            if (it == m_Entries.end())
                return false;
            entry = *it;
            m_Entries.erase(it);
        }
        // The entry left the list before it runs, and the task may schedule new ones because the
        // mutex is free. A request to rearm is not acted on, so a task runs again only if it is
        // scheduled again.
        bool bRearm = false;
        entry.m_pfnExecute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
        return true;
    }
    // Runs entries in order until none is left (those scheduled meanwhile
    // too, but not the midnight flush, which would reschedule itself).
    int RunImmediate()
    {
        // Takes just entries with the value 0. The loop ends when none is left, so a task that
        // always schedules another with value 0 would keep it going.
        int iCount = 0;
        while (RunFirst(0))
            ++iCount;
        return iCount;
    }

private:
    std::mutex m_Mutex;
    std::vector<SEntry> m_Entries;
};

// A daily log whose clock the test sets.
class CClockedDailyLog : public CDailyDebugLog
{
public:
    // Sets all six fields under one lock, so a thread asking for the time never sees, say, the new
    // day with the old hour.
    void SetNow(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond)
    {
        std::lock_guard lock(m_ClockMutex);
        m_Now.m_iYear = iYear;
        m_Now.m_iMonth = iMonth;
        m_Now.m_iDay = iDay;
        m_Now.m_iHour = iHour;
        m_Now.m_iMinute = iMinute;
        m_Now.m_iSecond = iSecond;
    }

protected:
    // Replaces the system clock for the base class; the time moves only when the test calls
    // SetNow.
    bool GetLocalTime(SDateTime& now) override
    {
        std::lock_guard lock(m_ClockMutex);
        now = m_Now;
        return true;
    }

private:
    std::mutex m_ClockMutex;
    SDateTime m_Now;
};

// The log starts with one reference, which the caller gives back with Release.
inline CClockedDailyLog* NewClockedDailyLog()
{
    auto* pLog = new AutoDeleteThreadObjectImpl<CClockedDailyLog>();
    pLog->AddRef();
    return pLog;
}

// Counts references and keeps the calls it gets, from any thread.
class CCountingLogger : public IXMLLogger, public ITextLogger
{
public:
    explicit CCountingLogger(int iLevel) : m_iLevel(iLevel) {}
    // The count starts at 0 and Release never deletes, since the test owns the object. A count of
    // 0 at the end shows that each reference taken was returned.
    int AddRef() override { return ++m_iRefCount; }
    int Release() override { return --m_iRefCount; }
    // The level is reported but not applied: calls below it are kept as well, so tests see exactly
    // what was passed on.
    int GetLogLevel() override { return m_iLevel.load(); }
    void LogText(int iLevel, const char* szText) override { Keep("text", iLevel, szText); }
    // Leaves a call of the kind "formatted" behind, so a caller taking this way instead of
    // LogFormattedV shows up in the list.
    void LogFormatted(int, const char*, ...) override { Keep("formatted", 0, "LogFormatted must not be called"); }
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override
    {
        char szLine[4096];
        FormatTextV(szLine, sizeof(szLine), szFormat, args);
        // Ensures a terminated string even when the text fills the buffer; longer text is cut.
        szLine[sizeof(szLine) - 1] = 0;
        Keep("formattedv", iLevel, szLine);
    }
    // Keeps the record as text, so the call can be checked after the caller's document is gone.
    void LogXML(int iLevel, const CXMLDocument* pRecord) override
    {
        std::string sText;
        pRecord->SaveToUtf8Text(sText);
        Keep("xml", iLevel, sText);
    }

    struct SCall
    {
        std::string m_sKind;
        int m_iLevel;
        std::string m_sText;
    };
    std::vector<SCall> GetCalls()
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }

    std::atomic<int> m_iRefCount{0};
    std::atomic<int> m_iLevel;

private:
    // The text is ready before the lock is taken, which is held just for the append. The list
    // order is the order in which threads got the lock.
    void Keep(const char* szKind, int iLevel, const std::string& sText)
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back({szKind, iLevel, sText});
    }

    std::mutex m_Mutex;
    std::vector<SCall> m_Calls;
};

// A recordings root in a temporary folder, and its dated files.
class CTempStorage
{
public:
    CTempStorage() { m_Configuration.m_wsRootDirectory = ToUtf16(m_Folder.Path().string()); }

    // Points into this object, so the storage has to outlive the log that uses it.
    CMediaRecorderConfiguration* Get() { return &m_Configuration; }
    // Builds year, month with its name, day and file name: for 2024, 3, 5 the folder starts with
    // "2024/03 ", followed by the month name, then "/05/DebugLog_2024_03_05.txt".
    std::string DailyLogPath(int iYear, int iMonth, int iDay) const
    {
        std::string sMonth = ToUtf8(GetMonthName(iMonth));
        char szRelative[128];
        FormatText(szRelative, sizeof(szRelative), "%04d/%02d %s/%02d/DebugLog_%04d_%02d_%02d.txt", iYear, iMonth,
                   sMonth.c_str(), iDay, iYear, iMonth, iDay);
        return m_Folder.File(szRelative);
    }
    std::string ReadDailyLog(int iYear, int iMonth, int iDay) const
    {
        return doctest_tools::ReadFileBytes(DailyLogPath(iYear, iMonth, iDay));
    }
    const doctest_tools::CScopedTempDir& Folder() const { return m_Folder; }

private:
    doctest_tools::CScopedTempDir m_Folder;
    CMediaRecorderConfiguration m_Configuration;
};

// A real scheduler run by a "storage" thread of its own, as start-up sets it up.
class CStorageThread
{
public:
    // The thread starts in the body, when the stop flag and the event that it uses are already
    // constructed and the scheduler has its reference.
    CStorageThread() : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>())
    {
        m_pScheduler->AddRef();
        m_Thread = std::thread([this] {
            while (!m_bStop.load())
                m_pScheduler->Wait(&m_WakeEvent, 1000);
        });
    }
    // Stopping first means that no task is still running on the thread when the remaining ones are
    // aborted and the reference is given back.
    ~CStorageThread()
    {
        Stop();
        m_pScheduler->AbortAll();
        m_pScheduler->Release();
    }
    // Ends the thread after the tasks due now.
    void Stop()
    {
        // A second call finds the thread already joined and does nothing, so a test may stop early
        // and leave the rest to the destructor.
        if (!m_Thread.joinable())
            return;
        // The flag is set before the event. The other way round, the thread could wake, find the
        // flag still clear and go back to waiting.
        m_bStop.store(true);
        m_WakeEvent.Set();
        m_Thread.join();
    }
    IScheduler* Get() { return m_pScheduler; }

private:
    CScheduler* m_pScheduler;
    CWaitableEvent m_WakeEvent;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

// The lines of a text, without their CR LF.
inline std::vector<std::string> SplitLines(const std::string& sText)
{
    // The text "a", CR LF, CR LF, "b" gives "a", an empty line and "b". A CR LF at the very end
    // adds no empty line, a last line without one is still returned, and empty text gives no
    // lines.
    std::vector<std::string> lines;
    size_t uiStart = 0;
    while (uiStart < sText.size())
    {
        size_t uiEnd = sText.find("\r\n", uiStart);
        if (uiEnd == std::string::npos)
            uiEnd = sText.size();
        lines.push_back(sText.substr(uiStart, uiEnd - uiStart));
        uiStart = uiEnd + 2;
    }
    return lines;
}

// The UTF-8 byte order mark is three bytes long, which is why the tests cut the file text at 3.
constexpr char BOM[] = "\xEF\xBB\xBF";
// Includes the line breaks on both sides, so a search for it matches a separator as a whole line.
constexpr char SEPARATOR_LINE[] = "\r\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\r\n";
}
