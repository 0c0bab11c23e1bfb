// Positions along a played recording: the folder's location files, asked in
// their order for the last position at or before the play time.

#include "storage/LocationHistoryReader.h"

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/DateTime.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "messaging/context/BinaryPacketFields.h"
#include "storage/tests/HistoryTestTools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{
using doctest_tools::CScopedTempDir;

uint64_t LocalTime(int iHour, int iMinute, int iSecond)
{
    return history_test::LocalTime(2024, 3, 5, iHour, iMinute, iSecond);
}

std::string Line(const char* szTime, int iDevice, double dLatitude);

// A line of another device at the end of the day closes each file.
std::string Closed(const std::string& strLines)
{
    return strLines + Line("23:00:00", 99, 0.0);
}

std::string Line(const char* szTime, int iDevice, double dLatitude)
{
    char szLine[160];
    snprintf(szLine, sizeof(szLine), "2024/03/05 %s kzt:DeviceID=%d kzt:Latitude=%3.6f kzt:Longitude=%3.6f\r\n", szTime,
             iDevice, dLatitude, 10.0);
    return szLine;
}

class LocationHistoryReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        history_test::SetTestTimeZone();
    }
    void Write(const std::string& strName, const std::string& strText)
    {
        std::ofstream out(m_Folder.File(strName), std::ios::binary);
        out << strText;
    }
    WideString Folder() const { return ToUtf16(m_Folder.Path().string()); }

    CScopedTempDir m_Folder;
};

TEST_F(LocationHistoryReaderTest, OpensTheFilesInOrderAndAsksThemInThatOrder)
{
    Write("ServerLocations.txt", Closed(Line("10:00:00", 9, 1.0)));
    Write("DeviceLocations_7.txt", Closed(Line("10:00:10", 7, 2.0)));
    Write("LocationsLog_2024_03_06.txt", Closed(Line("10:00:30", 7, 4.0)));
    Write("LocationsLog_2024_03_05.txt", Closed(Line("10:00:20", 7, 3.0) + Line("10:00:40", 7, 5.0)));
    Write("DeviceLocations_8.txt", Line("10:00:00", 8, 9.0));
    Write("notes.txt", "not a log");
    CLocationHistoryReader reader;
    ASSERT_TRUE(reader.Open(Folder(), 7));
    EXPECT_EQ(reader.GetFilesCount(), 4);

    SLocationFix fix;
    // The server file has no line of device 7: the device file answers.
    ASSERT_TRUE(reader.FindNearestLocation(LocalTime(10, 0, 15), fix));
    EXPECT_NEAR(fix.m_dLatitude, 2.0, 1e-6);
    // The same time again: nothing new.
    EXPECT_FALSE(reader.FindNearestLocation(LocalTime(10, 0, 15), fix));
    // Later, the device file still gives its same answer, which ends the
    // search before the daily files.
    EXPECT_FALSE(reader.FindNearestLocation(LocalTime(10, 0, 45), fix));

    // Before every line of the device: nothing.
    CLocationHistoryReader early;
    ASSERT_TRUE(early.Open(Folder(), 7));
    EXPECT_FALSE(early.FindNearestLocation(LocalTime(9, 59, 0), fix));
}

TEST_F(LocationHistoryReaderTest, AFolderWithoutLocationFilesAnswersNothing)
{
    Write("EventsLog_2024_03_05.txt", "x\r\n");
    CLocationHistoryReader reader;
    EXPECT_FALSE(reader.Open(Folder(), 7));
    EXPECT_EQ(reader.GetFilesCount(), 0);
    SLocationFix fix;
    EXPECT_FALSE(reader.FindNearestLocation(LocalTime(12, 0, 0), fix));
    CLocationHistoryReader missing;
    EXPECT_FALSE(missing.Open(Folder() + u"/nowhere", 7));
}

TEST_F(LocationHistoryReaderTest, ADailyFileWithoutTheDeviceHandsOnToTheNext)
{
    Write("LocationsLog_2024_03_04.txt", Closed(Line("10:00:00", 3, 1.0)));
    Write("LocationsLog_2024_03_05.txt", Closed(Line("10:00:00", 7, 6.5)));
    CLocationHistoryReader reader;
    ASSERT_TRUE(reader.Open(Folder(), 7));
    SLocationFix fix;
    ASSERT_TRUE(reader.FindNearestLocation(LocalTime(10, 30, 0), fix));
    EXPECT_NEAR(fix.m_dLatitude, 6.5, 1e-6);
    reader.Close();
}
} // namespace
