/*
 * Drives a daily log with a settable clock, a hand-run task scheduler and a temporary storage
 * folder, and compares the dated files byte for byte. Lines collect in a buffer and reach the file
 * through SaveLog or a scheduled flush; the flush after midnight also moves the log to the next
 * day. A log needs storage, a scheduler and a call to ScheduleNextLogFile before it has a day to
 * write to. Scheduled tasks run when a test runs them, so each test decides what is logged before
 * and after a flush.
 */
#include "foundation/logging/DailyDebugLog.h"

#include "documents/XMLRecords.h"
#include "foundation/logging/tests/LoggingTestTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

using namespace LoggingTest;

namespace
{
// The clock stands still until SetNow moves it, so the expected time stamps can be written out
// exactly. The capacity of 4096 bytes puts the half-full mark at 2048, which the flush test counts
// on.
class DailyDebugLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pLog = NewClockedDailyLog();
        m_pLog->SetBufferCapacity(4096);
        m_pLog->SetNow(2024, 3, 5, 9, 5, 3);
    }
    // The order matters: Shutdown takes back the midnight task and lets go of the scheduler,
    // AbortAll then drops the tasks still queued together with their references on the log, and
    // Release gives up the fixture's own reference last. Some tests have called Shutdown already,
    // so a second call has to be harmless.
    void TearDown() override
    {
        m_pLog->Shutdown();
        m_Scheduler.AbortAll();
        m_pLog->Release();
    }

    // The wiring of start-up: storage, scheduler, the first log day.
    void Start()
    {
        m_pLog->SetStorage(m_Storage.Get());
        m_pLog->SetScheduler(&m_Scheduler);
        m_pLog->ScheduleNextLogFile(false);
    }

    // In these tests the midnight flush is queued first, so it is entry 0 and a flush or
    // configuration task scheduled later is entry 1.
    std::vector<CManualScheduler::SEntry> Entries() { return m_Scheduler.GetEntries(); }

    CClockedDailyLog* m_pLog = nullptr;
    CStaticStickyImpl<CManualScheduler> m_Scheduler;
    CTempStorage m_Storage;
};

// Logs back into the log that is calling it, so the log must be able to take lines while the
// callback runs. The context is the test's call counter.
void NewFileCallback(ITextLogger* pLogger, void* pContext)
{
    ++*static_cast<int*>(pContext);
    pLogger->LogText(LOG_LEVEL_STATUS, "Daily traffic summary");
}
}

TEST_F(DailyDebugLogTest, TimeStampedLinesGoIntoTheDatedFileAfterAByteOrderMark)
{
    Start();
    EXPECT_EQ(m_pLog->GetLogLevel(), 1);
    m_pLog->LogText(LOG_LEVEL_STATUS, "abc");
    m_pLog->LogText(LOG_LEVEL_UNDEFINED, "level 0 is never written");
    // LogFormatted puts no time in front of its line, unlike LogText, so the expected file has a
    // stamp on the first line and none on this one.
    m_pLog->LogFormatted(LOG_LEVEL_WARNING, "%d formatted %s", 2, "lines");
    m_pLog->SaveLog(false);
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) + "09:05:03 abc\r\n2 formatted lines\r\n");
    EXPECT_TRUE(m_pLog->IsFlushArmed());

    // The file stays open across plain flushes and is appended to.
    m_pLog->SetNow(2024, 3, 5, 23, 0, 0);
    m_pLog->LogText(LOG_LEVEL_WARNING, "more");
    m_pLog->SaveLog(false);
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5),
              std::string(BOM) + "09:05:03 abc\r\n2 formatted lines\r\n23:00:00 more\r\n");
}

TEST_F(DailyDebugLogTest, FormattedLinesLongerThan1022BytesAreDropped)
{
    Start();
    const std::string s1022(1022, 'x');
    const std::string s1023(1023, 'y');
    // 1023 bytes is one too many and the whole line goes, without a shortened rest. The empty text
    // further down leaves no line either, not even a line break, so the 1022 bytes stand alone in
    // the file.
    m_pLog->LogFormatted(LOG_LEVEL_STATUS, "%s", s1023.c_str());
    m_pLog->LogFormatted(LOG_LEVEL_STATUS, "%s", s1022.c_str());
    m_pLog->LogFormatted(LOG_LEVEL_STATUS, "%s", "");
    m_pLog->SaveLog(false);
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) + s1022 + "\r\n");
}

TEST_F(DailyDebugLogTest, XMLRecordsBecomeLinesWithTheFirstOneStamped)
{
    Start();
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Device Rejection (external rules)");
    AppendParameterElementInt(message, u"Device ID", 17);
    CXMLElement nested = message.m_Root.AddChild(u"kzt:Status", XML_PRODUCT_NAMESPACE);
    // A parameter with a name but no value is still written, as Battery=\"\".
    nested.AddChild(u"kzt:Parameter", XML_PRODUCT_NAMESPACE).SetAttribute(u"kzt:Name", nullptr, u"Battery");
    CXMLElement inner = nested.AddChild(u"kzt:Inner", XML_PRODUCT_NAMESPACE);
    // An element with a text is shown by that text, while kzt:Status above has none and is shown
    // by its name. The two accented letters must arrive as UTF-8, two bytes each.
    inner.SetAttribute(u"kzt:Text", nullptr, u"\u00E9t\u00E9");
    m_pLog->LogXML(LOG_LEVEL_WARNING, &message.m_Document);
    m_pLog->LogXML(LOG_LEVEL_UNDEFINED, &message.m_Document);
    m_pLog->SaveLog(false);
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) +
                                                      "09:05:03 Device Rejection (external rules) Device ID=\"17\"\r\n"
                                                      "kzt:Status Battery=\"\"\r\n"
                                                      "\xC3\xA9t\xC3\xA9\r\n");
}

TEST_F(DailyDebugLogTest, HalfFullBufferSchedulesOneImmediateFlush)
{
    Start();
    ASSERT_EQ(Entries().size(), 1u);  // the midnight flush
    // A line takes 9 bytes for the time and its blank, 100 for the text and 2 for the line break.
    const std::string sLine(100, 'a');
    // 111 bytes a line: after 18 lines 1998 bytes are used, after 19 2109.
    for (int i = 0; i < 18; ++i)
        m_pLog->LogText(LOG_LEVEL_STATUS, sLine.c_str());
    EXPECT_EQ(Entries().size(), 1u);
    m_pLog->LogText(LOG_LEVEL_STATUS, sLine.c_str());
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[1].m_sName, "flush daily log");
    EXPECT_EQ(Entries()[1].m_llDelay, 0);
    EXPECT_EQ(Entries()[1].m_iValue, 0);
    // Scheduling a flush disarms the trigger, so the five error lines that follow add no second
    // task although each would otherwise ask for one.
    EXPECT_FALSE(m_pLog->IsFlushArmed());
    for (int i = 0; i < 5; ++i)
        m_pLog->LogText(LOG_LEVEL_ERROR, sLine.c_str());
    EXPECT_EQ(Entries().size(), 2u);

    // The flush writes all 24 lines and arms again.
    EXPECT_EQ(m_Scheduler.RunImmediate(), 1);
    EXPECT_TRUE(m_pLog->IsFlushArmed());
    // 3 bytes of byte order mark and 24 lines of 111 bytes make 2667.
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5).size(), 3u + 24 * 111);
}

TEST_F(DailyDebugLogTest, ErrorSchedulesAnImmediateFlush)
{
    Start();
    m_pLog->LogText(LOG_LEVEL_WARNING, "quiet");
    EXPECT_EQ(Entries().size(), 1u);
    // The %ls argument is a UTF-16 string here, and its text has to come out as plain bytes in the
    // file.
    m_pLog->LogFormatted(LOG_LEVEL_ERROR, "Error writing to file: (%d) %ls", 28, u"No space left on device");
    ASSERT_EQ(Entries().size(), 2u);
    m_Scheduler.RunImmediate();
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5),
              std::string(BOM) + "09:05:03 quiet\r\nError writing to file: (28) No space left on device\r\n");
}

TEST_F(DailyDebugLogTest, LinesThatDoNotFitAreDropped)
{
    Start();
    m_pLog->SetBufferCapacity(64);
    m_pLog->LogText(LOG_LEVEL_STATUS, std::string(60, 'x').c_str());  // 72 bytes: too long
    m_pLog->LogText(LOG_LEVEL_STATUS, std::string(40, 'y').c_str());  // 51 bytes
    // This line needs 2 + 11 = 13 bytes, and 51 + 13 is exactly the capacity of 64. It is dropped,
    // so the buffer may not be filled to its last byte.
    m_pLog->LogText(LOG_LEVEL_STATUS, std::string(2, 'z').c_str());   // no room left
    m_Scheduler.RunImmediate();
    m_pLog->SaveLog(false);
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) + "09:05:03 " + std::string(40, 'y') + "\r\n");
}

TEST_F(DailyDebugLogTest, MidnightFlushStartsTheNextDaysFile)
{
    m_pLog->SetNow(2024, 3, 5, 23, 59, 59);
    int iCallbacks = 0;
    m_pLog->SetNewFileCallback(NewFileCallback, &iCallbacks);
    Start();
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries()[0].m_sName, "flush daily log");
    // Delays are in microseconds. From 23:59:59 it is two seconds to 00:00:01, so the flush runs
    // one second into the new day.
    EXPECT_EQ(Entries()[0].m_llDelay, 2000000);
    // The value 1 marks the midnight flush, 0 a plain one. RunFirst(1) relies on it to pick the
    // right task.
    EXPECT_EQ(Entries()[0].m_iValue, 1);

    m_pLog->LogText(LOG_LEVEL_STATUS, "before midnight");
    m_pLog->SetNow(2024, 3, 6, 0, 0, 0);
    // The date has changed but the flush has not run yet, so this line still goes to the file of
    // the 5th. The log day decides about the file, not the clock.
    m_pLog->LogText(LOG_LEVEL_STATUS, "in the second after midnight");
    m_pLog->SetNow(2024, 3, 6, 0, 0, 1);
    ASSERT_TRUE(m_Scheduler.RunFirst(1));
    EXPECT_EQ(iCallbacks, 1);
    // What the callback logged still belongs to the day that ended.
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) +
                                                      "23:59:59 before midnight\r\n"
                                                      "00:00:00 in the second after midnight\r\n"
                                                      "00:00:01 Daily traffic summary\r\n");
    // The next midnight flush is one day less a second away.
    ASSERT_EQ(Entries().size(), 1u);
    // 86400 seconds in microseconds: the flush ran at 00:00:01 and the next one is due at 00:00:01
    // on the 7th.
    EXPECT_EQ(Entries()[0].m_llDelay, 86400000000LL);
    EXPECT_EQ(m_pLog->GetLogDay().m_iDay, 6);

    m_pLog->LogText(LOG_LEVEL_STATUS, "new day");
    m_pLog->SaveLog(false);
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 6), std::string(BOM) + "00:00:01 new day\r\n");
}

TEST_F(DailyDebugLogTest, RestartOnTheSameDayContinuesAfterASeparator)
{
    Start();
    m_pLog->LogText(LOG_LEVEL_STATUS, "first run");
    m_pLog->SaveLog(true);
    m_pLog->Shutdown();

    // A second log object on the same storage stands for the restarted process. It finds the file
    // of the day already there, so it writes the separator line and no second byte order mark.
    CClockedDailyLog* pRestarted = NewClockedDailyLog();
    pRestarted->SetBufferCapacity(4096);
    pRestarted->SetNow(2024, 3, 5, 10, 0, 0);
    pRestarted->SetStorage(m_Storage.Get());
    pRestarted->SetScheduler(&m_Scheduler);
    pRestarted->ScheduleNextLogFile(false);
    pRestarted->LogText(LOG_LEVEL_STATUS, "second run");
    pRestarted->SaveLog(false);
    pRestarted->Shutdown();
    // Pending tasks hold references on the log, so they are aborted before the test gives up its
    // own.
    m_Scheduler.AbortAll();
    pRestarted->Release();
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5),
              std::string(BOM) + "09:05:03 first run\r\n" + SEPARATOR_LINE + "10:00:00 second run\r\n");
}

TEST_F(DailyDebugLogTest, ConfigurationChangeWithoutSchedulerLogsAndSavesAtOnce)
{
    m_pLog->SetStorage(m_Storage.Get());
    m_pLog->ScheduleNextLogFile(false);  // no scheduler: no log day either
    m_pLog->LogText(LOG_LEVEL_STATUS, "waiting");
    // Without a log day there is no file to write to. The text stays in the buffer and shows up in
    // the file further down.
    m_pLog->SaveLog(false);
    EXPECT_FALSE(std::filesystem::exists(m_Storage.DailyLogPath(2024, 3, 5)));

    // Give it a log day through a scheduler, then take the scheduler away.
    m_pLog->SetScheduler(&m_Scheduler);
    m_pLog->ScheduleNextLogFile(false);
    m_pLog->SetScheduler(nullptr);
    // With no scheduler to hand the work to, the call adds a line about it and saves on the
    // calling thread. That is why the file can be read straight after it.
    m_pLog->HandleConfigurationChange();
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5),
              std::string(BOM) +
                  "09:05:03 waiting\r\n09:05:03 Daily debug Log: configuration change, NULL storage scheduler!\r\n");
}

TEST_F(DailyDebugLogTest, ConfigurationChangeMovesTheLogToTheNewRoot)
{
    Start();
    m_pLog->LogText(LOG_LEVEL_STATUS, "old root");
    m_pLog->SaveLog(false);
    CTempStorage other;
    // Only the root in the settings changes. The helper keeps reading below its own folder, so
    // both the old and the new place can be checked.
    m_Storage.Get()->m_wsRootDirectory = other.Get()->m_wsRootDirectory;
    m_pLog->HandleConfigurationChange();
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[1].m_sName, "config changed");
    // Logged before the task has run, but still in the buffer when the task switches files, so it
    // lands under the new root.
    m_pLog->LogText(LOG_LEVEL_STATUS, "new root");
    m_Scheduler.RunImmediate();
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) + "09:05:03 old root\r\n");
    EXPECT_EQ(other.ReadDailyLog(2024, 3, 5), std::string(BOM) + "09:05:03 new root\r\n");
}

TEST_F(DailyDebugLogTest, EmptyRootWritesNothingAndDisarmsUntilAConfigurationChange)
{
    m_Storage.Get()->m_wsRootDirectory.clear();
    Start();
    m_pLog->LogText(LOG_LEVEL_STATUS, "kept in the buffer");
    // The save finds no root. It keeps the text and disarms the trigger, so that errors do not
    // queue flushes that would fail again.
    m_pLog->SaveLog(false);
    EXPECT_FALSE(m_pLog->IsFlushArmed());
    // Errors trigger no flush while it is disarmed.
    m_pLog->LogText(LOG_LEVEL_ERROR, "no flush");
    EXPECT_EQ(Entries().size(), 1u);

    CTempStorage other;
    m_Storage.Get()->m_wsRootDirectory = other.Get()->m_wsRootDirectory;
    m_pLog->HandleConfigurationChange();
    m_Scheduler.RunImmediate();
    EXPECT_TRUE(m_pLog->IsFlushArmed());
    EXPECT_EQ(other.ReadDailyLog(2024, 3, 5), std::string(BOM) + "09:05:03 kept in the buffer\r\n09:05:03 no flush\r\n");
}

TEST_F(DailyDebugLogTest, FailedMidnightOpenStillMovesOnToTheNextDay)
{
    // The recordings root is a plain file: no folder can be made under it.
    doctest_tools::WriteFileBytes(m_Storage.Folder().File("blocked"), "x");
    const WideString wsGoodRoot = m_Storage.Get()->m_wsRootDirectory;
    m_Storage.Get()->m_wsRootDirectory = ToUtf16(m_Storage.Folder().File("blocked"));
    m_pLog->SetNow(2024, 3, 5, 23, 0, 0);
    Start();
    // No file of the 5th can be created, so this text has to survive the failed midnight flush in
    // the buffer.
    m_pLog->LogText(LOG_LEVEL_STATUS, "late on the 5th");
    m_pLog->SetNow(2024, 3, 6, 0, 0, 1);
    ASSERT_TRUE(m_Scheduler.RunFirst(1));
    EXPECT_FALSE(m_pLog->IsFlushArmed());
    // The day moved on and the next midnight flush is due.
    EXPECT_EQ(m_pLog->GetLogDay().m_iDay, 6);
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries()[0].m_iValue, 1);

    // The root is usable again: the next flush writes into the new day's file.
    m_Storage.Get()->m_wsRootDirectory = wsGoodRoot;
    // The log day is still the 6th when this flush runs, so the late text goes into that day's
    // file before the log moves on to the 7th.
    m_pLog->SetNow(2024, 3, 7, 0, 0, 1);
    ASSERT_TRUE(m_Scheduler.RunFirst(1));
    EXPECT_FALSE(std::filesystem::exists(m_Storage.DailyLogPath(2024, 3, 5)));
    const std::string sText = m_Storage.ReadDailyLog(2024, 3, 6);
    EXPECT_EQ(sText.substr(0, 3), BOM);
    EXPECT_NE(sText.find("23:00:00 late on the 5th\r\n"), std::string::npos);
    EXPECT_EQ(m_pLog->GetLogDay().m_iDay, 7);
}

TEST_F(DailyDebugLogTest, ShutdownRemovesTheMidnightTaskAndStopsLogging)
{
    Start();
    m_pLog->LogText(LOG_LEVEL_STATUS, "last words");
    m_pLog->SaveLog(true);  // the stop sequence's last save
    ASSERT_EQ(Entries().size(), 1u);
    m_pLog->Shutdown();
    EXPECT_TRUE(Entries().empty());
    // An error would normally schedule a flush. After Shutdown the line is dropped, and neither a
    // task nor a change in the file may follow.
    m_pLog->LogText(LOG_LEVEL_ERROR, "after shutdown");
    m_pLog->SaveLog(false);
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) + "09:05:03 last words\r\n");
}

TEST_F(DailyDebugLogTest, NoLogDayWithoutValidTime)
{
    // The log does not accept a clock set to 1999, so it takes no log day and schedules no
    // midnight flush.
    m_pLog->SetNow(1999, 1, 1, 12, 0, 0);
    Start();
    EXPECT_TRUE(Entries().empty());
    m_pLog->LogText(LOG_LEVEL_STATUS, "waits");
    m_pLog->SaveLog(false);
    EXPECT_TRUE(std::filesystem::is_empty(m_Storage.Folder().Path()));
    // Once the clock is right, the text still buffered goes to today's file.
    m_pLog->SetNow(2024, 3, 5, 9, 5, 3);
    m_pLog->ScheduleNextLogFile(false);
    m_pLog->SaveLog(false);
    // The stamp comes from the moment of logging, 12:00:00, while the file name comes from the day
    // taken later.
    EXPECT_EQ(m_Storage.ReadDailyLog(2024, 3, 5), std::string(BOM) + "12:00:00 waits\r\n");
}

// The log holds one reference on its scheduler while it is set and one on
// itself for every task it scheduled until that task ran or was aborted, so
// that neither goes while the other still needs it, and nothing is left
// counted once both are done.
TEST_F(DailyDebugLogTest, ReferencesOnTheSchedulerAndOnTheLogAreBalanced)
{
    // Only counts and does not delete itself, since it lives on the stack. A count of 0 at the end
    // shows that the log has let go of it.
    class CCountedScheduler : public CManualScheduler
    {
    public:
        int AddRef() override { return ++m_iRefs; }
        int Release() override { return --m_iRefs; }
        std::atomic<int> m_iRefs{0};
    } scheduler;
    // Reads the log's current count by taking a reference and giving it back. Release returns the
    // count that remains.
    auto LogRefs = [this] {
        m_pLog->AddRef();
        return m_pLog->Release();
    };
    const int iOwnRefs = LogRefs();

    m_pLog->SetStorage(m_Storage.Get());
    m_pLog->SetScheduler(&scheduler);
    m_pLog->SetScheduler(&scheduler);  // the same one: nothing changes
    EXPECT_EQ(scheduler.m_iRefs, 1);
    m_pLog->ScheduleNextLogFile(false);
    m_pLog->ScheduleNextLogFile(false);  // replaces the pending midnight flush
    m_pLog->LogText(LOG_LEVEL_ERROR, "flush now");
    m_pLog->HandleConfigurationChange();
    // The midnight flush, the flush for the error and the configuration task. The second
    // ScheduleNextLogFile call took back its predecessor, or there would be four.
    ASSERT_EQ(scheduler.GetQueueLength(), 3);
    EXPECT_EQ(LogRefs(), iOwnRefs + 3);
    EXPECT_EQ(scheduler.m_iRefs, 1);

    EXPECT_EQ(scheduler.RunImmediate(), 2);
    EXPECT_EQ(LogRefs(), iOwnRefs + 1);
    ASSERT_TRUE(scheduler.RunFirst(1));  // the midnight flush schedules the next one
    // The task that ran gave back its reference and the one it scheduled took a new one, so the
    // count stays the same.
    EXPECT_EQ(LogRefs(), iOwnRefs + 1);

    // Another scheduler takes the place of the first, which is let go.
    m_pLog->SetScheduler(&m_Scheduler);
    EXPECT_EQ(scheduler.m_iRefs, 0);
    m_pLog->SetScheduler(&scheduler);
    m_pLog->LogText(LOG_LEVEL_ERROR, "flush again");
    // Changing schedulers did not remove the midnight flush queued in the first one. Together with
    // the new error flush that makes two references.
    EXPECT_EQ(LogRefs(), iOwnRefs + 2);

    // Shutdown removes the midnight flush and lets go of the scheduler; the
    // flush still pending holds the log until it is aborted.
    m_pLog->Shutdown();
    EXPECT_EQ(scheduler.m_iRefs, 0);
    EXPECT_EQ(LogRefs(), iOwnRefs + 1);
    EXPECT_EQ(scheduler.AbortAll(), 1);
    EXPECT_EQ(LogRefs(), iOwnRefs);
}
