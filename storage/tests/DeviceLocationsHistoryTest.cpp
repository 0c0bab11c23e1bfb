/*
 * Checks the locations history: the text of a line, the writing of day files, loading, export and
 * the search by time. Writing tests log fixes under the test clock, flush, close the history and
 * compare the file; reading tests lay out a file themselves and let a history without
 * configuration load or search it. Fixes logged with false wait in a list until
 * WriteMissingLocationsToFile or an immediate fix writes them. A search remembers where it stands,
 * so the results of FindByTime depend on the order of the calls.
 */
#include "storage/DeviceLocationsHistory.h"

#include "storage/tests/HistoryTestTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace history_test;

namespace
{
// The flags are passed separately from the values: a height or global time shows up in a line only
// if the matching flag is set. Many tests use the latitude as a running number to recognise a fix,
// so it often lies outside the range of real latitudes.
SLocationFix MakeFix(int32_t iDeviceID, double dLatitude, double dLongitude, uint32_t uiFlags = 0, double dHeight = 0,
                     uint32_t uiGlobal = 0)
{
    SLocationFix fix;
    fix.m_iDeviceID = iDeviceID;
    fix.m_dLatitude = dLatitude;
    fix.m_dLongitude = dLongitude;
    fix.m_uiFlags = uiFlags;
    fix.m_dAltitude = dHeight;
    SetLocationGlobalTime(fix, uiGlobal);
    return fix;
}

class LocationsHistoryTest : public HistoryTest
{
};

TEST_F(LocationsHistoryTest, LinesAreWrittenAsTheFileFormatSays)
{
    struct SCase
    {
        SLocationFix fix;
        const char* szAttributes;
    };
    // Flag 0x01 brings the height and 0x10 the global time, so the last case prints neither.
    // 1700000000 seconds are 2023-11-14 22:13:20 in UTC, while the time at the start of the line
    // is local. With 3600 seconds only the time 010000 is written and the date is left out.
    // Coordinates have six decimals, whereas heights are written as short as they go, 35 or 1.25.
    const SCase cases[] = {
        {MakeFix(12, 10.25, 20.781767, 0x11, 35, 1700000000),
         "kzt:DeviceID=12 kzt:Latitude=10.250000 kzt:Longitude=20.781767 kzt:Height=35 kzt:GlobalDate=20231114 "
         "kzt:GlobalTime=221320"},
        {MakeFix(3, -1.5, 2, 0x10, 0, 3600),
         "kzt:DeviceID=3 kzt:Latitude=-1.500000 kzt:Longitude=2.000000 kzt:GlobalTime=010000"},
        {MakeFix(4, 0, 0, 0x01, 1.25), "kzt:DeviceID=4 kzt:Latitude=0.000000 kzt:Longitude=0.000000 kzt:Height=1.25"},
        {MakeFix(5, 1, 1), "kzt:DeviceID=5 kzt:Latitude=1.000000 kzt:Longitude=1.000000"},
    };
    for (const SCase& test : cases)
    {
        SLocationEntry entry;
        entry.m_ullTime = LocalTime(2024, 3, 5, 10, 0, 0);
        entry.m_Location = test.fix;
        std::string strLine;
        ASSERT_TRUE(CDeviceLocationsHistory::FormatLocationLine(entry, strLine));
        EXPECT_EQ(strLine, std::string("2024/03/05 10:00:00 ") + test.szAttributes + "\r\n");
    }
}

TEST_F(LocationsHistoryTest, LinesReadBackWithTheirFlagsAndTimes)
{
    SLocationEntry entry;
    entry.m_ullTime = LocalTime(2024, 3, 5, 10, 0, 0);
    entry.m_Location = MakeFix(12, 10.25, 20.781767, 0x11, 35, 1700000000);
    std::string strLine;
    ASSERT_TRUE(CDeviceLocationsHistory::FormatLocationLine(entry, strLine));
    SLocationEntry back;
    ASSERT_TRUE(CDeviceLocationsHistory::ParseLocationLine(
        std::string_view(strLine).substr(0, strLine.size() - 2), back));
    // The fix was logged with 0x11 and comes back as 0x19, because parsing adds 0x08 to the flags
    // for height and global time.
    EXPECT_EQ(back.m_Location.m_uiFlags, 0x08u + 0x01u + 0x10u);
    EXPECT_EQ(GetLocationGlobalTime(back.m_Location), 1700000000u);
    EXPECT_EQ(back.m_ullTime, entry.m_ullTime);
    EXPECT_EQ(back.m_Location.m_iDeviceID, 12);
    EXPECT_DOUBLE_EQ(back.m_Location.m_dLatitude, 10.25);
    EXPECT_DOUBLE_EQ(back.m_Location.m_dLongitude, 20.781767);
    EXPECT_DOUBLE_EQ(back.m_Location.m_dAltitude, 35);
    // A line has no field for the index, so a parsed fix gets -1.
    EXPECT_EQ(back.m_Location.m_iIndex, -1);
}

TEST_F(LocationsHistoryTest, LinesThatAreNotLocationsAreRefused)
{
    // After the empty line and the bare time come a missing longitude, a missing device, an
    // impossible month and day, text instead of a time, and two bad device numbers. The last,
    // 99999999999, is a number but does not fit into 32 bits.
    const char* const lines[] = {
        "",
        "2024/03/05 10:00:00",
        "2024/03/05 10:00:00 kzt:DeviceID=1 kzt:Latitude=1",
        "2024/03/05 10:00:00 kzt:Latitude=1 kzt:Longitude=1",
        "2024/13/45 10:00:00 kzt:DeviceID=1 kzt:Latitude=1 kzt:Longitude=1",
        "garbage garbage garbage kzt:DeviceID=1 kzt:Latitude=1 kzt:Longitude=1",
        "2024/03/05 10:00:00 kzt:DeviceID=x kzt:Latitude=1 kzt:Longitude=1",
        "2024/03/05 10:00:00 kzt:DeviceID=99999999999 kzt:Latitude=1 kzt:Longitude=1",
    };
    for (const char* szLine : lines)
    {
        SLocationEntry entry;
        EXPECT_FALSE(CDeviceLocationsHistory::ParseLocationLine(szLine, entry)) << szLine;
    }
    // A global date of non-digits gives no global time instead of a made-up one.
    SLocationEntry entry;
    ASSERT_TRUE(CDeviceLocationsHistory::ParseLocationLine(
        "2024/03/05 10:00:00 kzt:DeviceID=1 kzt:Latitude=1 kzt:Longitude=1 kzt:GlobalDate=2x231114 kzt:GlobalTime=01",
        entry));
    // The bad date does not cost the line: device and position are kept, and only the global time
    // is left out, so its flag 0x10 is missing.
    EXPECT_EQ(entry.m_Location.m_uiFlags, 0x08u);
}

TEST_F(LocationsHistoryTest, TheServerHistoryStartsANewFileAtLocalMidnight)
{
    CDeviceLocationsHistory history(&m_Configuration, true);
    history.SetClock(&TestClock);
    const uint64_t ullBefore = LocalTime(2024, 2, 29, 23, 59, 59);
    const uint64_t ullAfter = LocalTime(2024, 3, 1, 0, 0, 1);
    g_ullNow = ullBefore;
    // LogLocation answers how many fixes are waiting afterwards, 1 and then 2, and not an index.
    EXPECT_EQ(history.LogLocation(MakeFix(7, 1, 2), false), 1);
    g_ullNow = ullAfter;
    EXPECT_EQ(history.LogLocation(MakeFix(7, 3, 4), false), 2);
    EXPECT_TRUE(history.HasPendingEntries());
    // Each fix goes to the file of the day on which it was logged, so this one flush writes to two
    // files although the clock already stands on the second day.
    EXPECT_EQ(history.WriteMissingLocationsToFile(true), 2);
    EXPECT_FALSE(history.HasPendingEntries());
    history.CloseFile();

    const std::string strFirst = DayFile(ullBefore, 0, u"LocationsLog_2024_02_29.txt");
    const std::string strSecond = DayFile(ullAfter, 0, u"LocationsLog_2024_03_01.txt");
    EXPECT_EQ(ReadFileBytes(strFirst),
              "2024/02/29 23:59:59 kzt:DeviceID=7 kzt:Latitude=1.000000 kzt:Longitude=2.000000\r\n");
    // Comparing the whole content also shows that the new file starts with its first line and
    // without a heading.
    EXPECT_EQ(ReadFileBytes(strSecond),
              "2024/03/01 00:00:01 kzt:DeviceID=7 kzt:Latitude=3.000000 kzt:Longitude=4.000000\r\n");

    CDeviceLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(ToUtf16(strSecond)));
    ASSERT_EQ(reader.GetLocationsCount(), 1);
    uint64_t ullTime = 0;
    SLocationFix fix;
    ASSERT_TRUE(reader.GetLocationEntry(0, ullTime, fix));
    EXPECT_EQ(ullTime, ullAfter);
    EXPECT_DOUBLE_EQ(fix.m_dLatitude, 3);
}

TEST_F(LocationsHistoryTest, AFullListDropsTheNextLocation)
{
    CDeviceLocationsHistory history(&m_Configuration, true);
    history.SetClock(&TestClock);
    // Without a call to SetCapacity the list holds 256 waiting fixes. When it is full the new fix
    // is refused with -1, and the ones already waiting stay.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(history.LogLocation(MakeFix(1, i, 0), false), i + 1);
    EXPECT_EQ(history.LogLocation(MakeFix(1, 999, 0), false), -1);
}

TEST_F(LocationsHistoryTest, AFailedFlushKeepsItsEntriesForTheNextOne)
{
    // A root that is a file: no folder can be made below it.
    const std::string strBlocker = m_Folder.File("blocker");
    std::ofstream(strBlocker) << "x";
    m_Configuration.m_wsRootDirectory = ToUtf16(strBlocker);
    CDeviceLocationsHistory history(&m_Configuration, true);
    history.SetClock(&TestClock);
    history.LogLocation(MakeFix(1, 1, 0), false);
    history.LogLocation(MakeFix(1, 2, 0), false);
    // The answer 2 counts the entries the flush had to deal with, not those that reached a file.
    // Whether it worked is seen from HasPendingEntries, which stays true here.
    EXPECT_EQ(history.WriteMissingLocationsToFile(true), 2);
    EXPECT_TRUE(history.HasPendingEntries());

    m_Configuration.m_wsRootDirectory = ToUtf16(m_Folder.Path().string());
    history.HandleConfigurationChange();
    // No separate flush is needed after the root is repaired: the immediate fix first writes the
    // two kept from the failed attempt, then itself. The latitudes 1, 2, 3 confirm that order.
    history.LogLocation(MakeFix(1, 3, 0), true);
    EXPECT_FALSE(history.HasPendingEntries());
    history.CloseFile();
    const std::vector<std::string> lines =
        SplitLines(ReadFileBytes(DayFile(g_ullNow, 0, u"LocationsLog_2024_03_05.txt")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("kzt:Latitude=1.000000"), std::string::npos);
    EXPECT_NE(lines[1].find("kzt:Latitude=2.000000"), std::string::npos);
    EXPECT_NE(lines[2].find("kzt:Latitude=3.000000"), std::string::npos);
}

TEST_F(LocationsHistoryTest, AnEntryNoFileCanTakeDoesNotHoldUpTheOthers)
{
    CDeviceLocationsHistory history(&m_Configuration, true);
    history.SetClock(&TestClock);
    const uint64_t ullGood = g_ullNow;
    g_ullNow = LocalTime(2200, 1, 1, 0, 0, 0); // a clock gone wrong
    history.LogLocation(MakeFix(1, 1, 0), false);
    g_ullNow = ullGood;
    history.LogLocation(MakeFix(1, 2, 0), false);
    history.WriteMissingLocationsToFile(true);
    // The fix of the year 2200 is given up, not kept for another try, since no later flush could
    // place it either. The latitude shows that the remaining line is the good fix.
    EXPECT_FALSE(history.HasPendingEntries());
    history.CloseFile();
    const std::vector<std::string> lines =
        SplitLines(ReadFileBytes(DayFile(ullGood, 0, u"LocationsLog_2024_03_05.txt")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kzt:Latitude=2.000000"), std::string::npos);
}

TEST_F(LocationsHistoryTest, AppendingAfterABrokenLastLineEndsItFirst)
{
    CDeviceLocationsHistory history(&m_Configuration, true);
    history.SetClock(&TestClock);
    history.SetDeviceID(9);
    // The history holds a pointer to the configuration, so the flag set here still takes effect:
    // the file is opened only with the first write further down.
    m_Configuration.m_bSeparateDeviceFolders = true;
    const std::string strPath = DayFile(g_ullNow, 9, u"DeviceLocations_9.txt");
    // The file is prepared before the history has written anything, so the test has to create the
    // day's folder itself.
    std::filesystem::create_directories(std::filesystem::path(strPath).parent_path());
    // Binary mode keeps the line ends as given; in text mode Windows would turn each \n into \r\n.
    // The second line stops in the middle of an attribute and has no end.
    std::ofstream(strPath, std::ios::binary)
        << "2024/03/05 09:00:00 kzt:DeviceID=9 kzt:Latitude=5.000000 kzt:Longitude=6.000000\r\n"
           "2024/03/05 09:30:00 kzt:DeviceID=9 kzt:Lat";
    history.LogLocation(MakeFix(9, 7, 8), true);
    history.CloseFile();
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(strPath));
    // Without a line end added first, the new fix would be glued to the fragment and both would be
    // unreadable. The fragment itself stays in the file as it was.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "2024/03/05 09:30:00 kzt:DeviceID=9 kzt:Lat");
    EXPECT_EQ(lines[2], "2024/03/05 10:00:00 kzt:DeviceID=9 kzt:Latitude=7.000000 kzt:Longitude=8.000000");

    CDeviceLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(ToUtf16(strPath)));
    // Three lines but two locations: the fragment is now a line of its own and is passed over by
    // the load.
    EXPECT_EQ(reader.GetLocationsCount(), 2);
}

TEST_F(LocationsHistoryTest, LoadingStepsOverLongLinesAndStopsAtAnUnendedLast)
{
    const std::string strPath = m_Folder.File("loaded.txt");
    // The second line is valid up to the 2000 added characters, so it is refused for its length
    // and must not disturb the line after it. The fourth looks complete but has no line end, and
    // is therefore not taken.
    std::ofstream(strPath, std::ios::binary)
        << "2024/03/05 09:00:00 kzt:DeviceID=1 kzt:Latitude=1 kzt:Longitude=1\r\n"
        << "2024/03/05 09:00:01 kzt:DeviceID=1 kzt:Latitude=1 kzt:Longitude=1 " << std::string(2000, 'x') << "\r\n"
        << "2024/03/05 09:00:02 kzt:DeviceID=2 kzt:Latitude=1 kzt:Longitude=1\r\n"
        << "2024/03/05 09:00:03 kzt:DeviceID=3 kzt:Latitude=1 kzt:Longitude=1";
    CDeviceLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(ToUtf16(strPath)));
    ASSERT_EQ(reader.GetLocationsCount(), 2);
    std::set<int32_t> ids;
    reader.GetDeviceIds(ids);
    EXPECT_EQ(ids, (std::set<int32_t>{1, 2}));

    CDeviceLocationsHistory limited;
    // A limit of 1 keeps the latest usable line, not the first: the one of device 2. The unended
    // line of device 3 does not count here either.
    limited.SetLoadLimit(1);
    ASSERT_TRUE(limited.ReadLocationsLogFile(ToUtf16(strPath)));
    ASSERT_EQ(limited.GetLocationsCount(), 1);
    uint64_t ullTime = 0;
    SLocationFix last;
    ASSERT_TRUE(limited.GetLocationEntry(0, ullTime, last));
    EXPECT_EQ(last.m_iDeviceID, 2);

    // As nobody has the number 42, the export writes nothing and creates no folder. The second
    // call creates the folder and writes the one line of device 2.
    EXPECT_EQ(reader.ExportSelectedDeviceLocations(ToUtf16(m_Folder.File("out/none.txt")), {42}), 0);
    EXPECT_FALSE(std::filesystem::exists(m_Folder.File("out")));
    EXPECT_EQ(reader.ExportSelectedDeviceLocations(ToUtf16(m_Folder.File("out/two.txt")), {2}), 1);
    EXPECT_EQ(SplitLines(ReadFileBytes(m_Folder.File("out/two.txt"))).size(), 1u);
}

TEST_F(LocationsHistoryTest, SearchByTimeAnswersTheLastLineOfTheDevice)
{
    const std::string strPath = m_Folder.File("search.txt");
    {
        std::ofstream out(strPath, std::ios::binary);
        for (int i = 0; i < 100; ++i)
            out << "2024/03/05 10:" << (i / 60 < 10 ? "0" : "") << i / 60 << ":" << (i % 60 < 10 ? "0" : "")
                << i % 60 << " kzt:DeviceID=" << (i % 2 ? 2 : 1) << " kzt:Latitude=" << i
                << " kzt:Longitude=0\r\n";
    }
    CDeviceLocationsHistory search;
    ASSERT_TRUE(search.OpenForSearch(ToUtf16(strPath)));
    SLocationEntry entry;
    EXPECT_EQ(search.FindByTime(1, LocalTime(2024, 3, 5, 9, 0, 0), entry), 1);
    EXPECT_EQ(search.FindByTime(1, LocalTime(2024, 3, 5, 10, 0, 11), entry), 3);
    EXPECT_DOUBLE_EQ(entry.m_Location.m_dLatitude, 10);
    EXPECT_EQ(search.FindByTime(1, LocalTime(2024, 3, 5, 10, 0, 11), entry), 2);
    EXPECT_EQ(search.FindByTime(1, LocalTime(2024, 3, 5, 10, 0, 40), entry), 3);
    EXPECT_DOUBLE_EQ(entry.m_Location.m_dLatitude, 40);
    // Back in time: the answer is found again from the top.
    EXPECT_EQ(search.FindByTime(2, LocalTime(2024, 3, 5, 10, 0, 20), entry), 3);
    EXPECT_DOUBLE_EQ(entry.m_Location.m_dLatitude, 19);
    // After the last line, and for a device without lines.
    EXPECT_EQ(search.FindByTime(1, LocalTime(2024, 3, 5, 12, 0, 0), entry), 1);
    // A fresh history is used so that the position left by the searches above cannot influence the
    // answer for an unknown device.
    CDeviceLocationsHistory other;
    ASSERT_TRUE(other.OpenForSearch(ToUtf16(strPath)));
    EXPECT_EQ(other.FindByTime(77, LocalTime(2024, 3, 5, 10, 0, 50), entry), 1);
}

TEST_F(LocationsHistoryTest, ASearchBeforeTheFirstLineLeavesThatLineToTheNext)
{
    // The first search of a file asks before its first line (as playback
    // from the start of a recording does): the next ones must still see it.
    const std::string strPath = m_Folder.File("first.txt");
    {
        std::ofstream out(strPath, std::ios::binary);
        // The line of device 8 is there so that the file reaches beyond the times asked about. A
        // time after the last line would be answered with 1 and hide what is tested.
        out << "2024/03/05 10:00:10 kzt:DeviceID=7 kzt:Latitude=2 kzt:Longitude=0\r\n"
            << "2024/03/05 10:00:30 kzt:DeviceID=8 kzt:Latitude=3 kzt:Longitude=0\r\n";
    }
    CDeviceLocationsHistory search;
    ASSERT_TRUE(search.OpenForSearch(ToUtf16(strPath)));
    SLocationEntry entry;
    EXPECT_EQ(search.FindByTime(7, LocalTime(2024, 3, 5, 9, 59, 0), entry), 1);
    // The early search must not use up the first line it read. This call still finds the fix of
    // 10:00:10 as a new answer, and the one after it gets the same line again, hence 2.
    EXPECT_EQ(search.FindByTime(7, LocalTime(2024, 3, 5, 10, 0, 15), entry), 3);
    EXPECT_DOUBLE_EQ(entry.m_Location.m_dLatitude, 2);
    EXPECT_EQ(search.FindByTime(7, LocalTime(2024, 3, 5, 10, 0, 20), entry), 2);
}

TEST_F(LocationsHistoryTest, SearchesInALargeFileFindWhatALinearReadFinds)
{
    // Two devices, one line each every second, over a day's hours: well past
    // the size from which searches bisect.
    const std::string strPath = m_Folder.File("large.txt");
    const uint64_t ullStart = LocalTime(2024, 3, 5, 8, 0, 0);
    // Two lines per second make 40000 lines cover 20000 seconds, from 08:00:00 to 13:33:19.
    constexpr int LINES = 40000;
    {
        std::ofstream out(strPath, std::ios::binary);
        for (int i = 0; i < LINES; ++i)
        {
            SLocationEntry entry;
            entry.m_ullTime = ullStart + static_cast<uint64_t>(i / 2) * 10000000ull;
            entry.m_Location = MakeFix(1 + i % 2, i, 0);
            std::string strLine;
            ASSERT_TRUE(CDeviceLocationsHistory::FormatLocationLine(entry, strLine));
            out << strLine;
        }
    }
    // Guards the test itself: in a file below this size the bisection would not be reached and the
    // test would pass without checking it.
    ASSERT_GT(std::filesystem::file_size(strPath), LOCATION_SEARCH_BISECT_BYTES);
    // A search serves one device, as the playback of one recording asks.
    CDeviceLocationsHistory searches[2];
    ASSERT_TRUE(searches[0].OpenForSearch(ToUtf16(strPath)));
    ASSERT_TRUE(searches[1].OpenForSearch(ToUtf16(strPath)));
    // The fixed seed gives the same sequence of searches on each run, so a failure can be
    // repeated.
    std::mt19937 random(5);
    for (int iStep = 0; iStep < 400; ++iStep)
    {
        // Anywhere: forward, back, near and far.
        const int iSecond = static_cast<int>(random() % (LINES / 2 + 100));
        const int32_t iDevice = 1 + static_cast<int32_t>(random() % 2);
        CDeviceLocationsHistory& search = searches[iDevice - 1];
        const uint64_t ullTime = ullStart + static_cast<uint64_t>(iSecond) * 10000000ull + random() % 10000000ull;
        // A new entry for each step: the checks below apply to the answers 2 and 3 alike, so the
        // location must be filled in even when it has not changed.
        SLocationEntry entry;
        const int32_t iResult = search.FindByTime(iDevice, ullTime, entry);
        if (iSecond >= LINES / 2)
        {
            // After the last line the file has no new answer.
            EXPECT_NE(iResult, 3) << iSecond;
            continue;
        }
        ASSERT_TRUE(iResult == 2 || iResult == 3) << iSecond << " " << iResult;
        // The device's line of that second: index 2 * second + device - 1.
        EXPECT_DOUBLE_EQ(entry.m_Location.m_dLatitude, 2.0 * iSecond + iDevice - 1) << iSecond;
        EXPECT_EQ(entry.m_Location.m_iDeviceID, iDevice);
    }
}

TEST_F(LocationsHistoryTest, SearchesInALargeFileFindADeviceThatWasSilentForLong)
{
    // Device 1 reports every second; device 3 once near the start and device
    // 5 every ten minutes: their last lines lie well before any time asked,
    // in what a bisection steps over.
    const std::string strPath = m_Folder.File("sparse.txt");
    const uint64_t ullStart = LocalTime(2024, 3, 5, 8, 0, 0);
    constexpr int SECONDS = 30000;
    std::vector<SLocationEntry> lines;
    for (int iSecond = 0; iSecond < SECONDS; ++iSecond)
    {
        SLocationEntry entry;
        entry.m_ullTime = ullStart + static_cast<uint64_t>(iSecond) * 10000000ull;
        for (int32_t iDevice : {1, 3, 5})
        {
            // Device 3 has its single line at second 5, and device 5 one at 0, 600, 1200 and so on
            // up to 29400.
            if ((iDevice == 3 && iSecond != 5) || (iDevice == 5 && iSecond % 600 != 0))
                continue;
            // The latitude is the line's position in the list, which makes it unique. The line of
            // device 3 gets 7, after seven lines for the seconds 0 to 5.
            entry.m_Location = MakeFix(iDevice, static_cast<double>(lines.size()), 0);
            lines.push_back(entry);
        }
    }
    {
        std::ofstream out(strPath, std::ios::binary);
        for (const SLocationEntry& entry : lines)
        {
            std::string strLine;
            ASSERT_TRUE(CDeviceLocationsHistory::FormatLocationLine(entry, strLine));
            out << strLine;
        }
    }
    ASSERT_GT(std::filesystem::file_size(strPath), 2 * LOCATION_SEARCH_BISECT_BYTES);
    struct SCase
    {
        int32_t iDevice;
        int iSecond;
    };
    // Each device's search asked in this order: forward far, forward near,
    // and back.
    const SCase cases[] = {{3, 2}, {3, 100}, {3, 15000}, {3, 29990}, {3, 20000}, {5, 700}, {5, 5000}, {5, 5001},
                           {5, 19000}, {5, 29998}, {5, 3000}, {5, 12345}, {1, 25000}, {1, 7}};
    // Indexed by device number, so slots 0, 2 and 4 stay unused. One search per device keeps its
    // position between the cases.
    CDeviceLocationsHistory searches[6];
    for (int32_t iDevice : {1, 3, 5})
        ASSERT_TRUE(searches[iDevice].OpenForSearch(ToUtf16(strPath)));
    for (const SCase& test : cases)
    {
        const uint64_t ullTime = ullStart + static_cast<uint64_t>(test.iSecond) * 10000000ull + 5000000ull;
        // What a read of every line finds.
        const SLocationEntry* pExpected = nullptr;
        // The lines are in order of time, so the last match that is kept is the latest one not
        // after the time asked.
        for (const SLocationEntry& line : lines)
            if (line.m_Location.m_iDeviceID == test.iDevice && line.m_ullTime <= ullTime)
                pExpected = &line;
        SLocationEntry entry;
        const int32_t iResult = searches[test.iDevice].FindByTime(test.iDevice, ullTime, entry);
        if (pExpected == nullptr)
        {
            EXPECT_EQ(iResult, 1) << test.iDevice << " " << test.iSecond;
            continue;
        }
        ASSERT_TRUE(iResult == 2 || iResult == 3) << test.iDevice << " " << test.iSecond << " " << iResult;
        EXPECT_DOUBLE_EQ(entry.m_Location.m_dLatitude, pExpected->m_Location.m_dLatitude)
            << test.iDevice << " " << test.iSecond;
        EXPECT_EQ(entry.m_Location.m_iDeviceID, test.iDevice);
    }
}

TEST_F(LocationsHistoryTest, ConcurrentWritersLeaveWholeLinesInOrderOfEachWriter)
{
    CDeviceLocationsHistory history(&m_Configuration, true);
    history.SetClock(&TestClock);
    // All 400 fixes are counted at the end, so none may be refused because the list is full.
    history.SetCapacity(-1);
    std::thread immediate([&] {
        for (int i = 0; i < 200; ++i)
            history.LogLocation(MakeFix(1, i, 0), true);
    });
    std::thread deferred([&] {
        for (int i = 0; i < 200; ++i)
        {
            history.LogLocation(MakeFix(2, i, 0), false);
            // Flushes after every tenth fix, at i = 0, 10 and so on up to 190, so that flushes and
            // immediate writes meet often. Fixes 191 to 199 may still wait when the thread ends
            // and are collected by the flush after the joins.
            if (i % 10 == 0)
                history.WriteMissingLocationsToFile(true);
        }
    });
    immediate.join();
    deferred.join();
    history.WriteMissingLocationsToFile(true);
    history.CloseFile();
    const std::vector<std::string> lines =
        SplitLines(ReadFileBytes(DayFile(g_ullNow, 0, u"LocationsLog_2024_03_05.txt")));
    ASSERT_EQ(lines.size(), 400u);
    int aiNext[3] = {0, 0, 0};
    for (const std::string& strLine : lines)
    {
        SLocationEntry entry;
        ASSERT_TRUE(CDeviceLocationsHistory::ParseLocationLine(strLine, entry)) << strLine;
        const int32_t iDevice = entry.m_Location.m_iDeviceID;
        ASSERT_TRUE(iDevice == 1 || iDevice == 2);
        // Each device has its own counter and its latitudes must run on from 0 without a gap. The
        // order between the two writers is not fixed and not checked.
        EXPECT_DOUBLE_EQ(entry.m_Location.m_dLatitude, aiNext[iDevice]++);
    }
}
} // namespace
