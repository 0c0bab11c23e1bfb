// The loggers under real threads: many loggers at once, the storage thread
// flushing and reopening, pages and saves holding the recorder, settings
// changing, registration changing.

#include "documents/XMLRecords.h"
#include "foundation/RefCounted.h"
#include "foundation/logging/DailyDebugLog.h"
#include "foundation/logging/LogRecorder.h"
#include "foundation/logging/MultipleLoggers.h"
#include "foundation/logging/tests/LoggingTestTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace LoggingTest;

namespace
{
#if defined(__SANITIZE_THREAD__)
// Both counts are multiples of 100, which the expected number of formatted lines relies on: a
// thread logs one at index 0, 100, 200 and so on, so 1000 records bring 10 of them and 5000 bring
// 50.
constexpr int RECORDS_PER_THREAD = 1000;
#else
constexpr int RECORDS_PER_THREAD = 5000;
#endif
constexpr int THREADS = 8;

// The object comes back holding one reference, which belongs to the caller; the tests give it back
// with Release and never delete.
template <typename T>
T* NewCounted()
{
    T* pObject = new AutoDeleteThreadObjectImpl<T>();
    pObject->AddRef();
    return pObject;
}

// What the service's code does for one structured record.
void LogRecord(IXMLLogger* pLogger, int iThread, int iIndex)
{
    // The check comes before the message is built, so a logger whose level is above warning costs
    // nothing and gets nothing. CMultipleLoggers without any logger reports the error level and is
    // skipped here too.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Connection accepted");
    // The order of the two parameters matters: KeyOf reads the first child as the thread and its
    // next sibling as the index.
    AppendParameterElementInt(message, u"Thread", iThread);
    AppendParameterElementInt(message, u"Index", iIndex);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

// (thread, index) of a record kept by the recorder.
std::pair<int, int> KeyOf(const STimedXMLDocument& message)
{
    // The -1 pair survives when the record has no parameter elements, as with formatted text; the
    // fan-out test tells the two kinds apart by it.
    std::pair<int, int> key{-1, -1};
    CXMLElement parameter = message.m_Document.GetRoot().GetFirstChild();
    parameter.GetAttributeInt(u"kzt:Value", key.first);
    parameter.GetNextSibling().GetAttributeInt(u"kzt:Value", key.second);
    return key;
}
}

// Eight threads log through one CMultipleLoggers into a recorder and a daily file. Afterwards both
// are compared with what was sent, so a lost, doubled, torn or reordered record shows.
TEST(LoggingConcurrency, FanOutFromEightThreadsLosesNothing)
{
    CTempStorage storage;
    CStorageThread storageThread;
    // With 5000 records per thread the limit below is 80000, while 40000 records and 400 formatted
    // lines arrive.
    CLogRecorder* pRecorder = NewCounted<CLogRecorder>();
    // Records and formatted lines together stay below the limit.
    pRecorder->SetMaxNumberOfLogMessages(THREADS * RECORDS_PER_THREAD * 2);
    CClockedDailyLog* pDaily = NewClockedDailyLog();
    // The clock stands still, so every line carries the stamp 12:00:00 and belongs to the file of
    // one day.
    pDaily->SetNow(2024, 3, 5, 12, 0, 0);
    // Room for everything, so that no line is dropped however slow the
    // storage thread is; it still flushes from half full on.
    pDaily->SetBufferCapacity(4 * 1024 * 1024);
    CMultipleLoggers* pLoggers = NewCounted<CMultipleLoggers>();
    // Each logger is registered in both roles, because LogRecord arrives through the XML interface
    // and LogFormatted through the text interface.
    pLoggers->RegisterTextLogger(pRecorder);
    pLoggers->RegisterXMLLogger(pRecorder);
    pLoggers->RegisterTextLogger(pDaily);
    pLoggers->RegisterXMLLogger(pDaily);
    pDaily->SetStorage(storage.Get());
    pDaily->SetScheduler(storageThread.Get());
    pDaily->ScheduleNextLogFile(false);

    // Pages and saves hold the recorder meanwhile.
    std::atomic<bool> bDone{false};
    // Builds pages from the recorder for as long as the loggers run, so that reading and adding
    // records overlap. Each page must also keep to its size limit.
    std::thread pages([&] {
        while (!bDone.load())
        {
            std::string sPage;
            pRecorder->WriteHtmlTable(sPage, 100000);
            EXPECT_LE(sPage.size(), 100000u);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run; the rest is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < RECORDS_PER_THREAD; ++i)
            {
                LogRecord(pLoggers, t, i);
                if (i % 100 == 0)
                    LogFormatted(pLoggers, LOG_LEVEL_ERROR, "thread %d formatted %d", t, i);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    bDone.store(true);
    pages.join();
    // The logging threads have ended by now. The storage thread is stopped before SaveLog, so that
    // this last save has no flush running beside it and the file can be read afterwards.
    pLoggers->UnregisterAllLoggers();
    storageThread.Stop();
    pDaily->SaveLog(false);

    // The recorder kept every record, each thread's in its own order.
    const std::vector<STimedXMLDocument> messages = pRecorder->GetMessages();
    // Holds the index expected next from each thread. Records of different threads may mix freely,
    // but within a thread they must come as 0, 1, 2 and so on.
    std::vector<int> next(THREADS, 0);
    int iFormatted = 0;
    for (const STimedXMLDocument& message : messages)
    {
        const std::pair<int, int> key = KeyOf(message);
        if (key.first < 0)
        {
            WideString wsText;
            message.m_Document.GetRoot().GetAttribute(u"kzt:Text", wsText);
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix.
            ASSERT_EQ(ToUtf8(wsText).rfind("thread ", 0), 0u) << ToUtf8(wsText);
            ++iFormatted;
            continue;
        }
        ASSERT_LT(key.first, THREADS);
        EXPECT_EQ(key.second, next[key.first]);
        // Going on from the index just seen makes one gap fail once instead of at every later
        // record. Records missing at the end show in the final comparison with RECORDS_PER_THREAD.
        next[key.first] = key.second + 1;
    }
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(next[t], RECORDS_PER_THREAD);
    EXPECT_EQ(iFormatted, THREADS * RECORDS_PER_THREAD / 100);

    // The daily file has every line once, whole.
    const std::string sFile = storage.ReadDailyLog(2024, 3, 5);
    ASSERT_EQ(sFile.substr(0, 3), BOM);
    std::set<std::pair<int, int>> seen;
    int iFormattedLines = 0;
    for (const std::string& sLine : SplitLines(sFile.substr(3)))
    {
        // The %n stores how many characters were read and does not count in the result, so 2 means
        // both numbers were found. Comparing iEnd with the length rejects a line with something
        // left behind the match, such as two lines run together.
        int iThread = -1, iIndex = -1, iEnd = 0;
        // The free LogFormatted formats and hands the line to LogText: stamped.
        if (std::sscanf(sLine.c_str(), "12:00:00 thread %d formatted %d%n", &iThread, &iIndex, &iEnd) == 2 &&
            iEnd == static_cast<int>(sLine.size()))
        {
            ++iFormattedLines;
            continue;
        }
        // The first scan may have set iEnd. Back at 0, it stays there if the closing quote is
        // missing, and the length check then fails.
        iEnd = 0;
        ASSERT_EQ(std::sscanf(sLine.c_str(), "12:00:00 Connection accepted Thread=\"%d\" Index=\"%d\"%n", &iThread,
                              &iIndex, &iEnd),
                  2)
            << sLine;
        ASSERT_EQ(iEnd, static_cast<int>(sLine.size())) << sLine;
        // A line written twice makes insert report false, and a lost one leaves the set too small
        // for the size check below.
        EXPECT_TRUE(seen.insert({iThread, iIndex}).second) << sLine;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * RECORDS_PER_THREAD));
    EXPECT_EQ(iFormattedLines, THREADS * RECORDS_PER_THREAD / 100);

    pLoggers->Release();
    pDaily->Shutdown();
    pDaily->Release();
    pRecorder->Release();
}

// Limit, level and file saves change under the running loggers, so how many records remain depends
// on timing. The test therefore checks just the upper bound, the newest record and that the saved
// file loads.
TEST(LoggingConcurrency, RecorderWithChangingSettingsAndSaves)
{
    doctest_tools::CScopedTempDir folder;
    CLogRecorder* pRecorder = NewCounted<CLogRecorder>();
    std::atomic<bool> bDone{false};
    std::thread settings([&] {
        int i = 0;
        while (!bDone.load())
        {
            // The two periods differ, so limit and level meet in all four combinations within
            // twelve rounds: round 0 sets 5 with error, round 3 sets 5 with status, round 4 sets
            // 50 with error, and round 1 sets 50 with status.
            pRecorder->SetMaxNumberOfLogMessages(i % 3 == 0 ? 5 : 50);
            pRecorder->SetLogSeverity(i % 4 == 0 ? LOG_LEVEL_ERROR : LOG_LEVEL_STATUS);
            ++i;
            std::this_thread::yield();
        }
    });
    // At least one save: on a busy machine the loggers can finish before
    // this thread first runs, and then no file would exist to check.
    std::thread saves([&] {
        do
            EXPECT_TRUE(pRecorder->WriteLogMessages(ToUtf16(folder.File("ServiceLog.xml"))));
        while (!bDone.load());
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < RECORDS_PER_THREAD / 2; ++i)
            {
                LogRecord(pRecorder, t, i);
                pRecorder->LogFormatted(LOG_LEVEL_WARNING, "%d/%d", t, i);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    bDone.store(true);
    settings.join();
    saves.join();
    // The settings thread may have stopped at either limit, so a known one is set for the size
    // check. The level may likewise still be error, which is why the last record is logged as an
    // error.
    pRecorder->SetMaxNumberOfLogMessages(50);
    // Filing what the flood left parked adds the note of the records lost
    // meanwhile; after that, a record logged alone is the newest.
    pRecorder->GetMessages();
    pRecorder->LogText(LOG_LEVEL_ERROR, "last");
    const std::vector<STimedXMLDocument> messages = pRecorder->GetMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_LE(messages.size(), 50u);
    WideString wsText;
    messages.back().m_Document.GetRoot().GetAttribute(u"kzt:Text", wsText);
    EXPECT_EQ(wsText, u"last");
    // The saved file is a whole document.
    CXMLDocument saved;
    EXPECT_TRUE(saved.LoadFromFile(ToUtf16(folder.File("ServiceLog.xml"))).IsValid());
    pRecorder->Release();
}

// Four threads write lines while another keeps asking for the file to be reopened; no line may be
// lost or doubled across a reopening.
TEST(LoggingConcurrency, DailyLogReopensWhileThreadsLog)
{
    CTempStorage storage;
    CStorageThread storageThread;
    CClockedDailyLog* pDaily = NewClockedDailyLog();
    pDaily->SetNow(2024, 3, 5, 8, 0, 0);
    pDaily->SetBufferCapacity(4 * 1024 * 1024);
    pDaily->SetStorage(storage.Get());
    pDaily->SetScheduler(storageThread.Get());
    pDaily->ScheduleNextLogFile(false);

    std::atomic<bool> bDone{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < RECORDS_PER_THREAD; ++i)
            {
                char szLine[64];
                FormatText(szLine, sizeof(szLine), "line %d %d", t, i);
                // Indexes 0, 500, 1000 and so on go out as errors and the rest as status, so both
                // levels are mixed within each thread.
                pDaily->LogText(i % 500 == 0 ? LOG_LEVEL_ERROR : LOG_LEVEL_STATUS, szLine);
            }
        });
    }
    // Configuration changes close and reopen the file on the storage thread
    // meanwhile, and plain flushes come in between.
    std::thread changes([&] {
        while (!bDone.load())
        {
            pDaily->HandleConfigurationChange();
            pDaily->ScheduleNextLogFile(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    // The changes thread has to end before the storage thread is stopped, or it would go on
    // scheduling tasks that no thread runs.
    bDone.store(true);
    changes.join();
    storageThread.Stop();
    pDaily->SaveLog(false);
    pDaily->Shutdown();
    pDaily->Release();

    // Every line is in the file once; each reopening added a separator line.
    std::set<std::string> seen;
    size_t uiLines = 0;
    {
        const std::string sFile = storage.ReadDailyLog(2024, 3, 5);
        ASSERT_EQ(sFile.substr(0, 3), BOM);
        std::string sBody = sFile.substr(3);
        // Each separator shrinks to a plain line break, so the lines around it stay apart, and the
        // search ends once none is left. The -1 leaves out the terminating zero. Empty lines this
        // produces are skipped below.
        for (size_t uiAt = sBody.find(SEPARATOR_LINE); uiAt != std::string::npos; uiAt = sBody.find(SEPARATOR_LINE))
            sBody.replace(uiAt, sizeof(SEPARATOR_LINE) - 1, "\r\n");
        for (const std::string& sLine : SplitLines(sBody))
        {
            if (sLine.empty())
                continue;
            // The prefix must stand at the very start, so a second byte order mark in the middle
            // of the file would fail here as well.
            ASSERT_EQ(sLine.rfind("08:00:00 line ", 0), 0u) << sLine;
            EXPECT_TRUE(seen.insert(sLine).second) << sLine;
            ++uiLines;
        }
    }
    EXPECT_EQ(uiLines, static_cast<size_t>(4 * RECORDS_PER_THREAD));
}

// Loggers are registered and unregistered while others log. How many calls arrive depends on
// timing, so just the references are checked: each must have been given back at the end.
TEST(LoggingConcurrency, RegistrationWhileLogging)
{
    CMultipleLoggers* pLoggers = NewCounted<CMultipleLoggers>();
    std::vector<std::unique_ptr<CCountingLogger>> loggers;
    for (int i = 0; i < 6; ++i)
        loggers.push_back(std::make_unique<CCountingLogger>(LOG_LEVEL_STATUS));
    std::atomic<bool> bDone{false};
    std::thread registrar([&] {
        int i = 0;
        while (!bDone.load())
        {
            // Text and XML registration are three places apart: round 0 takes loggers 0 and 3,
            // round 4 takes 4 and 1. After every tenth round the lists are emptied, so logging
            // also meets the state without loggers.
            pLoggers->RegisterTextLogger(loggers[i % 6].get());
            pLoggers->RegisterXMLLogger(loggers[(i + 3) % 6].get());
            if (++i % 10 == 0)
                pLoggers->UnregisterAllLoggers();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < RECORDS_PER_THREAD / 5; ++i)
            {
                LogRecord(pLoggers, t, i);
                LogFormatted(pLoggers, LOG_LEVEL_WARNING, "%d", i);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    bDone.store(true);
    registrar.join();
    // The registrar has been joined, so nobody registers any more. This last Release has to drop
    // the references of whatever was still registered.
    pLoggers->Release();
    for (auto& pLogger : loggers)
        EXPECT_EQ(pLogger->m_iRefCount, 0);
}
