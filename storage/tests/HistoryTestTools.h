#pragma once
// What the history tests share: a fixed local time zone, an injected clock
// and the dated folders a recorder configuration gives under a temporary
// root.

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/DateTime.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace history_test
{
// Central European time with its summer time: local midnight is not UTC's.
inline void SetTestTimeZone()
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
}

inline std::atomic<uint64_t> g_ullNow{0};
inline uint64_t TestClock()
{
    return g_ullNow.load();
}

// The UTC FILETIME of a local date and time.
inline uint64_t LocalTime(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond)
{
    SDateTime local;
    local.m_iYear = iYear;
    local.m_iMonth = iMonth;
    local.m_iDay = iDay;
    local.m_iHour = iHour;
    local.m_iMinute = iMinute;
    local.m_iSecond = iSecond;
    uint64_t ullTime = 0;
    EXPECT_TRUE(LocalDateTimeToFileTime(ullTime, local));
    return ullTime;
}

inline std::string ReadFileBytes(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> SplitLines(const std::string& strText)
{
    std::vector<std::string> lines;
    size_t uiStart = 0;
    for (size_t uiEnd; (uiEnd = strText.find("\r\n", uiStart)) != std::string::npos; uiStart = uiEnd + 2)
        lines.push_back(strText.substr(uiStart, uiEnd - uiStart));
    if (uiStart < strText.size())
        lines.push_back(strText.substr(uiStart));
    return lines;
}

class HistoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetTestTimeZone();
        m_Configuration.m_wsRootDirectory = ToUtf16(m_Folder.Path().string());
        g_ullNow = LocalTime(2024, 3, 5, 10, 0, 0);
    }

    // Path of a history file of the local day of the time.
    std::string DayFile(uint64_t ullTime, int32_t iDeviceID, const std::u16string& wsName) const
    {
        SDateTime local;
        EXPECT_TRUE(FileTimeToLocalDateTime(ullTime, local));
        WideString wsRelative;
        WideString wsFolder;
        EXPECT_TRUE(m_Configuration.GetRecordingFolderForTime(1, local, iDeviceID, wsRelative, wsFolder));
        std::string strFolder;
        Utf16ToUtf8String(wsFolder, strFolder);
        std::string strName;
        Utf16ToUtf8String(wsName, strName);
        return strFolder + "/" + strName;
    }

    doctest_tools::CScopedTempDir m_Folder;
    CMediaRecorderConfiguration m_Configuration;
};
} // namespace history_test
