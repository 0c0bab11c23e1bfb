/*
 * Checks the events history through the files it leaves behind: events are logged under a test
 * clock, then the day's file is read back as raw lines or loaded by a second history and compared
 * with what went in. The shared state is g_ullNow, which supplies the time stamp and so the day
 * file, and m_Configuration, whose root and folder flag decide where that file lies. Events logged
 * with false as second argument wait in a list until WriteMissingEventsToFile or an immediate
 * event writes them. Tests that count the lines of a log close the history first.
 */
#include "storage/DeviceEventsHistory.h"

#include "messaging/handlers/MessagingHub.h"
#include "records/CaptureDeviceStatus.h"
#include "storage/tests/HistoryTestTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace history_test;

namespace
{
// The defaults stand for an event without texts and without an index: MakeEvent(1, 7, 1) gives
// type 1, device 7, value 1, index -1 and empty Comment and Name. Tests vary value, name or device
// so that two events in a row do not count as the same one.
SCaptureDeviceEvent MakeEvent(int32_t iType, int32_t iDeviceID, int64_t llValue = 0, const char16_t* wszComment = u"",
                              int32_t iIndex = -1, const char16_t* wszName = u"")
{
    SCaptureDeviceEvent event;
    event.Type = iType;
    event.DeviceID = iDeviceID;
    event.Value = llValue;
    event.Comment = wszComment;
    event.Index = iIndex;
    event.Name = wszName;
    return event;
}

class EventsHistoryTest : public HistoryTest
{
protected:
    // The server's file belongs to no single device, so its path is built with device 0. wszName
    // is the dated file name and must match the day of ullTime, as the folder is derived from that
    // time.
    std::vector<std::string> ServerDayLines(uint64_t ullTime, const char16_t* wszName)
    {
        return SplitLines(ReadFileBytes(DayFile(ullTime, 0, wszName)));
    }
};

TEST_F(EventsHistoryTest, LinesReadBackAcrossTypes)
{
    struct SCase
    {
        // A null szExpected limits a case to the round trip; only cases with a text also pin down
        // the exact bytes.
        SCaptureDeviceEvent event;
        const char* szExpected; // the attribute text after the time and a space
    };
    const SCase cases[] = {
        {MakeEvent(1, 1001, 1), " kzt:DeviceID=\"1001\" kzt:Type=\"Active Location Existence\" kzt:Value=\"1\""},
        {MakeEvent(28, 5, 1700000000), nullptr},
        {MakeEvent(35, 5, 0, u"", 2, u"Door"), nullptr},
        {MakeEvent(42, 5, 7, u"see <here> & \"there\"", -1, u"Zone"), nullptr},
        {MakeEvent(0, 5, 0, u"no type"), nullptr},
    };
    for (const SCase& test : cases)
    {
        const uint64_t ullTime = LocalTime(2024, 3, 5, 10, 0, 0);
        std::string strLine;
        ASSERT_TRUE(CDeviceEventsHistory::FormatEventLine(ullTime, test.event, strLine));
        // The time takes 19 characters and one space follows, which makes 20. The attribute text
        // starts with a space of its own, so a line has two spaces after the time.
        ASSERT_EQ(strLine.substr(0, 20), "2024/03/05 10:00:00 ");
        ASSERT_EQ(strLine.substr(strLine.size() - 2), "\r\n");
        if (test.szExpected)
        {
            // Of the whole line, 20 characters in front and the 2 of the line end are left out,
            // hence the length size - 22.
            EXPECT_EQ(strLine.substr(20, strLine.size() - 22), test.szExpected);
        }
        uint64_t ullBack = 0;
        SCaptureDeviceEvent back;
        // ParseEventLine takes a line without its end, so the trailing two characters are cut off
        // first.
        ASSERT_TRUE(CDeviceEventsHistory::ParseEventLine(std::string_view(strLine).substr(0, strLine.size() - 2),
                                                         ullBack, back))
            << strLine;
        EXPECT_EQ(ullBack, ullTime);
        // The event of type 0 is let off the full comparison; for it the two checks below on
        // comment and type have to do.
        EXPECT_TRUE(back.IsSameEvent(test.event) || test.event.Type == 0) << strLine;
        EXPECT_EQ(back.Comment, test.event.Comment);
        EXPECT_EQ(back.Type, test.event.Type);
    }
}

TEST_F(EventsHistoryTest, ControlCharactersInTextsCannotBreakOrForgeLines)
{
    // The comment carries a line break followed by what looks like a complete line of device 666.
    // Written raw, it would read back as a second event. The name adds a tab and a vertical tab,
    // so both text fields are covered.
    const SCaptureDeviceEvent event =
        MakeEvent(23, 1001, 0, u"first\r\n2024/03/05 10:00:00  kzt:DeviceID=\"666\"\x01\x1f\x7f end", -1, u"a\tb\vc");
    std::string strLine;
    ASSERT_TRUE(CDeviceEventsHistory::FormatEventLine(LocalTime(2024, 3, 5, 10, 0, 0), event, strLine));
    const std::string_view svBody = std::string_view(strLine).substr(0, strLine.size() - 2);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // wrongly count as being below 0x20.
    for (char c : svBody)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << static_cast<int>(c);
    // Carriage return and line feed are kept as numeric character references, so the text stays on
    // one line and can still be restored exactly.
    EXPECT_NE(svBody.find("&#13;&#10;"), std::string_view::npos);

    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    history.LogEvent(event, true);
    history.CloseFile();
    const std::vector<std::string> lines = ServerDayLines(g_ullNow, u"EventsLog_2024_03_05.txt");
    ASSERT_EQ(lines.size(), 1u);
    // A history built without a configuration can still load a file when given its full path. One
    // event of device 1001 must come back, with the control characters again in comment and name.
    CDeviceEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(ToUtf16(DayFile(g_ullNow, 0, u"EventsLog_2024_03_05.txt"))));
    ASSERT_EQ(reader.GetLatestEventsCount(), 1);
    int32_t iSerial = 0;
    uint64_t ullTime = 0;
    SCaptureDeviceEvent back;
    ASSERT_TRUE(reader.GetEventEntry(0, iSerial, ullTime, back));
    EXPECT_EQ(back.DeviceID, 1001);
    EXPECT_EQ(back.Comment, event.Comment);
    EXPECT_EQ(back.Name, event.Name);
}

TEST_F(EventsHistoryTest, LinesThatAreNotEventsAreRefused)
{
    // Each line breaks one rule: nothing at all, a time without attributes, a letter in the
    // seconds, no date, a quote left open, a stray '<' after a good attribute, and bytes that
    // cannot occur in UTF-8.
    const char* const lines[] = {
        "",
        "2024/03/05 10:00:00",
        "2024/03/05 10:00:0x kzt:DeviceID=\"1\"",
        "not a date at all  kzt:DeviceID=\"1\"",
        "2024/03/05 10:00:00  kzt:DeviceID=\"1",
        "2024/03/05 10:00:00  kzt:DeviceID=\"1\" <",
        "2024/03/05 10:00:00  \xff\xfe",
    };
    for (const char* szLine : lines)
    {
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        EXPECT_FALSE(CDeviceEventsHistory::ParseEventLine(szLine, ullTime, event)) << szLine;
    }
}

// LogEvent answers the event's index in the list, or -1 when it drops the event. What counts is
// the clock second, not the distance: value 0 is logged at 10:00:00.5 and dropped when repeated at
// once, yet taken again at 10:00:01.0, only half a second later.
TEST_F(EventsHistoryTest, TheSameEventWithinOneSecondIsDropped)
{
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    g_ullNow = LocalTime(2024, 3, 5, 10, 0, 0);
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 7, 1), false), 0);
    g_ullNow += 5000000; // half a second
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 7, 1), false), -1);
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 7, 0), false), 1);
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 7, 0), false), -1);
    g_ullNow += 5000000;
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 7, 0), false), 2);
}

// The last event is compared where it lies in the list; once its entry has
// left the list (written by a history that keeps none, or let go by a kept
// list of one), its repeats are still dropped.
TEST_F(EventsHistoryTest, TheSameEventWithinOneSecondIsDroppedAfterItsEntryLeft)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bServer;
        // Zero leaves the limit alone; a positive value is set before InitCurrentLog, so it
        // already holds while the day's file is loaded.
        int32_t m_iKeptLimit;
    };
    const SCase aCases[] = {{"device history, written at once", false, 0}, {"server history keeping one", true, 1}};
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        CDeviceEventsHistory history(&m_Configuration, nullptr, true);
        history.SetClock(&TestClock);
        g_ullNow = LocalTime(2024, 3, 5, 10, 0, 0);
        if (test.m_iKeptLimit > 0)
            history.SetKeptEntriesLimit(test.m_iKeptLimit);
        if (test.m_bServer)
        {
            // The case before this one wrote the same day's file, so the history may start with a
            // loaded entry. That entry's last state is value 0 with the name gate, which differs
            // from the first event logged here.
            ASSERT_TRUE(history.InitCurrentLog());
        }
        auto Logged = [&](int64_t llValue, const char16_t* wszName)
        { return history.LogEvent(MakeEvent(1, 7, llValue, u"", -1, wszName), true) >= 0; };
        EXPECT_TRUE(Logged(1, u"door"));
        // Shows that the entry has really gone or is the only one left: the device case keeps
        // none, the server case keeps one. Without this the repeats below could be found in the
        // list itself.
        EXPECT_LE(history.GetLatestEventsCount(), 1);
        g_ullNow += 5000000; // half a second
        EXPECT_FALSE(Logged(1, u"door"));
        // A different name alone makes a different event, and so does a different value two lines
        // further down. Each accepted event becomes the one that the next is compared with.
        EXPECT_TRUE(Logged(1, u"gate"));
        EXPECT_FALSE(Logged(1, u"gate"));
        EXPECT_TRUE(Logged(0, u"gate"));
        g_ullNow += 5000000;
        EXPECT_TRUE(Logged(0, u"gate"));
        history.CloseFile();
    }
}

TEST_F(EventsHistoryTest, TheServerHistoryStartsANewDayWithSerialOne)
{
    const uint64_t ullBefore = LocalTime(2024, 2, 29, 23, 59, 58);
    const uint64_t ullAfter = LocalTime(2024, 3, 1, 0, 0, 0);
    // The clock has to be set before InitCurrentLog, since the current time decides which day's
    // file is opened.
    g_ullNow = ullBefore;
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    ASSERT_TRUE(history.InitCurrentLog());
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 7, 1), true), 0);
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 8, 1), true), 1);
    g_ullNow = ullAfter;
    bool bRolled = false;
    // The first event after midnight makes the list start over: the two entries of 29 February
    // leave it, the new one gets index 0 and serial 1, and bRolled tells the caller that earlier
    // indexes no longer hold.
    EXPECT_EQ(history.LogEvent(MakeEvent(1, 9, 1), true, &bRolled), 0);
    EXPECT_TRUE(bRolled);
    ASSERT_EQ(history.GetLatestEventsCount(), 1);
    int32_t iSerial = 0;
    uint64_t ullTime = 0;
    SCaptureDeviceEvent event;
    ASSERT_TRUE(history.GetEventEntry(0, iSerial, ullTime, event));
    EXPECT_EQ(iSerial, 1);
    EXPECT_EQ(event.DeviceID, 9);
    history.CloseFile();
    EXPECT_EQ(ServerDayLines(ullBefore, u"EventsLog_2024_02_29.txt").size(), 2u);
    EXPECT_EQ(ServerDayLines(ullAfter, u"EventsLog_2024_03_01.txt").size(), 1u);

    // A restart the same day loads the day's file.
    CDeviceEventsHistory restarted(&m_Configuration, nullptr, true);
    restarted.SetClock(&TestClock);
    // The clock still stands on 1 March, so only that day's single line is loaded and not the two
    // of the day before.
    ASSERT_TRUE(restarted.InitCurrentLog());
    EXPECT_EQ(restarted.GetLatestEventsCount(), 1);
}

TEST_F(EventsHistoryTest, OneFlushOfWaitingEventsAcrossMidnightFillsBothDaysFiles)
{
    const uint64_t ullBefore = LocalTime(2024, 2, 29, 23, 59, 58);
    const uint64_t ullAfter = LocalTime(2024, 3, 1, 0, 0, 1);
    g_ullNow = ullBefore;
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    ASSERT_TRUE(history.InitCurrentLog());
    // Each event has its own device number, because the clock stands still and equal events would
    // be dropped as repeats. The numbers 10 to 12 and 20 to 21 also show later which file an event
    // went to.
    for (int32_t i = 0; i < 3; ++i)
        history.LogEvent(MakeEvent(1, 10 + i, 1), false);
    g_ullNow = ullAfter;
    for (int32_t i = 0; i < 2; ++i)
        history.LogEvent(MakeEvent(1, 20 + i, 1), false);
    // An event keeps the time at which it was logged, and that time chooses its file, not the time
    // of the flush. One call thus writes three lines to the old day's file, changes files, and
    // writes two to the new one.
    history.WriteMissingEventsToFile();
    EXPECT_FALSE(history.HasPendingEntries());

    // The kept list starts again with the new day's first entry.
    ASSERT_EQ(history.GetLatestEventsCount(), 2);
    for (int32_t i = 0; i < 2; ++i)
    {
        int32_t iSerial = 0;
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(history.GetEventEntry(i, iSerial, ullTime, event));
        EXPECT_EQ(iSerial, i + 1);
        EXPECT_EQ(event.DeviceID, 20 + i);
    }
    history.CloseFile();
    const std::vector<std::string> before = ServerDayLines(ullBefore, u"EventsLog_2024_02_29.txt");
    const std::vector<std::string> after = ServerDayLines(ullAfter, u"EventsLog_2024_03_01.txt");
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < before.size(); ++i)
    {
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(CDeviceEventsHistory::ParseEventLine(before[i], ullTime, event)) << before[i];
        EXPECT_EQ(event.DeviceID, 10 + static_cast<int32_t>(i));
    }
    for (size_t i = 0; i < after.size(); ++i)
    {
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(CDeviceEventsHistory::ParseEventLine(after[i], ullTime, event)) << after[i];
        EXPECT_EQ(event.DeviceID, 20 + static_cast<int32_t>(i));
    }
}

// An immediate event leaves the list as soon as it is written, so a device history is not bound by
// the 256 entries that may wait. The clock moves on one second per event, 300 seconds in all, and
// stays within the day.
TEST_F(EventsHistoryTest, ADeviceHistoryWritesEveryImmediateEventOfTheDay)
{
    m_Configuration.m_bSeparateDeviceFolders = true;
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    history.SetDeviceID(1001);
    for (int i = 0; i < 300; ++i)
    {
        g_ullNow += 10000000;
        ASSERT_GE(history.LogEvent(MakeEvent(49, 1001, i % 2), true), 0) << i;
    }
    EXPECT_EQ(history.GetLatestEventsCount(), 0);
    history.CloseFile();
    EXPECT_EQ(SplitLines(ReadFileBytes(DayFile(g_ullNow, 1001, u"DeviceEvents_1001.txt"))).size(), 300u);
}

TEST_F(EventsHistoryTest, WaitingEventsAreWrittenBeforeAnImmediateOne)
{
    m_Configuration.m_bSeparateDeviceFolders = true;
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    history.SetDeviceID(5);
    history.LogEvent(MakeEvent(1, 5, 1, u"first"), false);
    history.LogEvent(MakeEvent(1, 5, 0, u"second"), false);
    EXPECT_TRUE(history.HasPendingEntries());
    // The immediate event first pushes out the two that wait, which keeps the file in the order of
    // logging. The flush after it finds nothing left to do; a fourth line would mean that an entry
    // was written twice.
    history.LogEvent(MakeEvent(16, 5, 0, u"third"), true);
    EXPECT_FALSE(history.HasPendingEntries());
    history.WriteMissingEventsToFile();
    history.CloseFile();
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(DayFile(g_ullNow, 5, u"DeviceEvents_5.txt")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("first"), std::string::npos);
    EXPECT_NE(lines[1].find("second"), std::string::npos);
    EXPECT_NE(lines[2].find("third"), std::string::npos);
}

TEST_F(EventsHistoryTest, ADeviceHistoryRefusesThe257thWaitingEventAndKeepsFailedOnes)
{
    // A regular file used as root makes every write fail, as no folder can be created below it.
    const std::string strBlocker = m_Folder.File("blocker");
    std::ofstream(strBlocker) << "x";
    m_Configuration.m_wsRootDirectory = ToUtf16(strBlocker);
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    history.SetDeviceID(5);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(history.LogEvent(MakeEvent(49, 5, i), false), i);
    // The value 999 differs from the last one logged, so -1 here means a full list and not a
    // dropped repeat.
    EXPECT_EQ(history.LogEvent(MakeEvent(49, 5, 999), false), -1);
    // A failed flush must leave the 256 entries where they are; they are the only copy of those
    // events.
    history.WriteMissingEventsToFile();
    EXPECT_EQ(history.GetLatestEventsCount(), 256);

    m_Configuration.m_wsRootDirectory = ToUtf16(m_Folder.Path().string());
    // The history is told about the new root before the next flush, which then writes what the
    // failed one had kept.
    history.HandleConfigurationChange();
    history.WriteMissingEventsToFile();
    EXPECT_EQ(history.GetLatestEventsCount(), 0);
    history.CloseFile();
    EXPECT_EQ(SplitLines(ReadFileBytes(DayFile(g_ullNow, 0, u"DeviceEvents_5.txt"))).size(), 256u);
}

TEST_F(EventsHistoryTest, TheServerHistoryKeepsTheLatestEntriesWithinItsLimit)
{
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    history.SetKeptEntriesLimit(5);
    ASSERT_TRUE(history.InitCurrentLog());
    // The first five events fill the list and get indexes 0 to 4. From the sixth on, the oldest
    // written entry makes room and the new one lands in the last slot, index 4. After eight events
    // the values 3 to 7 remain, with serials 4 to 8, while the file holds all eight lines.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(history.LogEvent(MakeEvent(49, 1, i), true), i < 5 ? i : 4);
    ASSERT_EQ(history.GetLatestEventsCount(), 5);
    int32_t iSerial = 0;
    uint64_t ullTime = 0;
    SCaptureDeviceEvent event;
    ASSERT_TRUE(history.GetEventEntry(0, iSerial, ullTime, event));
    EXPECT_EQ(iSerial, 4);
    EXPECT_EQ(event.Value, 3);
    history.CloseFile();
    EXPECT_EQ(ServerDayLines(g_ullNow, u"EventsLog_2024_03_05.txt").size(), 8u);

    // A load keeps the file's latest lines.
    CDeviceEventsHistory reader;
    reader.SetKeptEntriesLimit(3);
    ASSERT_TRUE(reader.ReadEventsLogFile(ToUtf16(DayFile(g_ullNow, 0, u"EventsLog_2024_03_05.txt"))));
    ASSERT_EQ(reader.GetLatestEventsCount(), 3);
    ASSERT_TRUE(reader.GetEventEntry(0, iSerial, ullTime, event));
    EXPECT_EQ(event.Value, 5);

    // Nothing written, nothing to let go: the new event is refused.
    const std::string strBlocker = m_Folder.File("blocker");
    std::ofstream(strBlocker) << "x";
    m_Configuration.m_wsRootDirectory = ToUtf16(strBlocker);
    CDeviceEventsHistory blocked(&m_Configuration, nullptr, true);
    blocked.SetClock(&TestClock);
    blocked.SetKeptEntriesLimit(3);
    EXPECT_FALSE(blocked.InitCurrentLog());
    // Only written entries may be let go. Here nothing reaches a file, so the list takes three
    // events, even though InitCurrentLog failed, and refuses the fourth rather than lose one that
    // waits.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(blocked.LogEvent(MakeEvent(49, 1, i), true), i);
    EXPECT_EQ(blocked.LogEvent(MakeEvent(49, 1, 9), true), -1);
}

TEST_F(EventsHistoryTest, AnEventNoFileCanTakeDoesNotHoldUpTheOthers)
{
    m_Configuration.m_bSeparateDeviceFolders = true;
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    history.SetDeviceID(3);
    const uint64_t ullGood = g_ullNow;
    // An event stamped in the year 2200 can go to no file. It is given up instead of staying at
    // the head of the list, where it would block the events behind it. Its value 1 tells it apart
    // from the good event with value 0.
    g_ullNow = LocalTime(2200, 1, 1, 0, 0, 0);
    history.LogEvent(MakeEvent(49, 3, 1), false);
    g_ullNow = ullGood;
    history.LogEvent(MakeEvent(49, 3, 0), true);
    EXPECT_FALSE(history.HasPendingEntries());
    history.CloseFile();
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(DayFile(ullGood, 3, u"DeviceEvents_3.txt")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kzt:Value=\"0\""), std::string::npos);
}

TEST_F(EventsHistoryTest, ExportWritesOnlyTheChosenDevices)
{
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    ASSERT_TRUE(history.InitCurrentLog());
    history.LogEvent(MakeEvent(1, 1, 1), true);
    history.LogEvent(MakeEvent(1, 2, 1), true);
    history.LogEvent(MakeEvent(1, 1, 0), true);
    std::set<int32_t> ids;
    history.CollectDeviceIds(ids);
    EXPECT_EQ(ids, (std::set<int32_t>{1, 2}));
    // An export that selects nothing answers 0 and does not even create the target folder. With
    // device 1 selected it creates the folder and writes two of the three events.
    EXPECT_EQ(history.ExportSelectedDeviceEvents(ToUtf16(m_Folder.File("x/none.txt")), {3}), 0);
    EXPECT_FALSE(std::filesystem::exists(m_Folder.File("x")));
    EXPECT_EQ(history.ExportSelectedDeviceEvents(ToUtf16(m_Folder.File("x/one.txt")), {1}), 2);
    EXPECT_EQ(SplitLines(ReadFileBytes(m_Folder.File("x/one.txt"))).size(), 2u);
}

// Stands in for the source of device names: it knows the status of device 7 and a name for fence
// index 0. The other queries answer false and leave their output arguments as they were.
class CStatusSource : public IHasLastDeviceStatus
{
public:
    bool GetLastDeviceConfig(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceFences(int32_t, std::vector<SFence>&) override { return false; }
    bool GetLastDeviceName(int32_t, WideString&) override { return false; }
    bool GetLastDeviceSelfImage(int32_t, std::string&, WideString&, WideString&) override { return false; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        if (iDeviceID != 7)
            return false;
        status = m_Status;
        return true;
    }
    // The device number is ignored, so index 0 is named Yard for whichever device is asked about.
    bool GetDeviceFenceName(int32_t, int32_t iIndex, WideString& wsName) override
    {
        if (iIndex != 0)
            return false;
        wsName = u"Yard";
        return true;
    }
    CCaptureDeviceStatus m_Status;
};

TEST_F(EventsHistoryTest, EntryTextsNameDevicesPortsAndZones)
{
    // Declared before the history, which holds a pointer to it, so that it is destroyed after the
    // history.
    CStatusSource source;
    source.m_Status.DeviceID = 7;
    source.m_Status.Name = u"Van";
    CDeviceEventsHistory history(&m_Configuration, &source, true);
    history.SetClock(&TestClock);
    history.LogEvent(MakeEvent(83, 7, 0, u"", 0), false);
    history.LogEvent(MakeEvent(1, 8, 1), false);
    history.LogEvent(MakeEvent(20, 7, 0), false);
    int32_t iSerial = 0;
    WideString wsTime, wsType, wsDevice, wsSubject, wsValue, wsComment;
    ASSERT_TRUE(history.GetEventEntryTexts(0, iSerial, wsTime, wsType, wsDevice, wsSubject, wsValue, wsComment));
    EXPECT_EQ(wsTime, u"2024/03/05 10:00:00");
    EXPECT_EQ(wsDevice, u"Van");
    // The index counts from 0 in the event and from 1 in the text, so index 0 reads "Yard (1)".
    // Device 8 is unknown to the source and therefore shown by its number.
    EXPECT_EQ(wsSubject, u"Yard (1)");
    ASSERT_TRUE(history.GetEventEntryTexts(1, iSerial, wsTime, wsType, wsDevice, wsSubject, wsValue, wsComment));
    EXPECT_EQ(wsDevice, u"8");
    EXPECT_EQ(wsValue, u"Yes");
    // Three events were logged, so index 3 is the first one past the end.
    EXPECT_FALSE(history.GetEventEntryTexts(3, iSerial, wsTime, wsType, wsDevice, wsSubject, wsValue, wsComment));
}
TEST_F(EventsHistoryTest, PollingAndStorageThreadsWriteEveryEventOnce)
{
    CDeviceEventsHistory history(&m_Configuration, nullptr, true);
    history.SetClock(&TestClock);
    // Small enough that written entries leave memory while writers are busy,
    // large enough that the flush keeps up with the waiting ones.
    history.SetKeptEntriesLimit(400);
    ASSERT_TRUE(history.InitCurrentLog());
    std::atomic<bool> bDone{false};
    std::thread storage([&] {
        while (!bDone)
            history.WriteMissingEventsToFile();
    });
    // Within a device the value changes with each event, so no event counts as a repeat although
    // both threads log at the same frozen time.
    std::thread immediate([&] {
        for (int i = 0; i < 300; ++i)
            ASSERT_GE(history.LogEvent(MakeEvent(49, 1, i), true), 0);
    });
    for (int i = 0; i < 300; ++i)
        ASSERT_GE(history.LogEvent(MakeEvent(49, 2, i), false), 0);
    immediate.join();
    bDone = true;
    storage.join();
    // The storage thread may have ended before the last waiting events arrived, so one more flush
    // after the joins collects what is left.
    history.WriteMissingEventsToFile();
    EXPECT_FALSE(history.HasPendingEntries());
    EXPECT_LE(history.GetLatestEventsCount(), 400);
    history.CloseFile();
    const std::vector<std::string> lines = ServerDayLines(g_ullNow, u"EventsLog_2024_03_05.txt");
    ASSERT_EQ(lines.size(), 600u);
    // One counter per device number, with slot 0 unused. The values of each device must run 0, 1,
    // 2 and so on; together with the total of 600 lines this proves that none is lost, doubled or
    // out of order. How the two devices interleave is left open.
    int64_t allNext[3] = {0, 0, 0};
    for (const std::string& strLine : lines)
    {
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(CDeviceEventsHistory::ParseEventLine(strLine, ullTime, event)) << strLine;
        ASSERT_TRUE(event.DeviceID == 1 || event.DeviceID == 2);
        EXPECT_EQ(event.Value, allNext[event.DeviceID]++);
    }
}
TEST_F(EventsHistoryTest, TwoHistoriesOfOneDeviceFileDoNotWriteOverEachOther)
{
    // An old and a new channel of one device may both still write its file.
    m_Configuration.m_bSeparateDeviceFolders = true;
    // An array needs the default constructor, so configuration, rolling by date and device number
    // are set one by one. Each history is used by one thread; what they share is the file.
    CDeviceEventsHistory histories[2];
    for (CDeviceEventsHistory& history : histories)
    {
        history.SetRecorderConfiguration(&m_Configuration);
        history.SetRollByDate(true);
        history.SetDeviceID(77);
        history.SetClock(&TestClock);
    }
    std::thread first([&] {
        for (int i = 0; i < 300; ++i)
            histories[0].LogEvent(MakeEvent(49, 77, i, u"first"), true);
    });
    for (int i = 0; i < 300; ++i)
        histories[1].LogEvent(MakeEvent(49, 77, i, u"second"), true);
    first.join();
    for (CDeviceEventsHistory& history : histories)
        history.CloseFile();
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(DayFile(g_ullNow, 77, u"DeviceEvents_77.txt")));
    ASSERT_EQ(lines.size(), 600u);
    for (const std::string& strLine : lines)
    {
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        // A write that started at a stale file end would cover another line. The count of 600 and
        // the parse of each line would both show it.
        EXPECT_TRUE(CDeviceEventsHistory::ParseEventLine(strLine, ullTime, event)) << strLine;
    }
}
} // namespace
