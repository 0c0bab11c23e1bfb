// A section cut out of a stored recording: which recording and which units
// it takes by time or by media time stamp, what makes a candidate fail, and
// the set it leaves beside the source.

#include "storage/MediaSection.h"

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/DateTime.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "storage/MediaIndexRecord.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "storage/tests/HistoryTestTools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using doctest_tools::CScopedTempDir;

constexpr int32_t DEVICE = 42;
// 40000 microseconds a unit make 25 units a second, so unit 75 lies exactly 3000000 into a
// recording whose time stamps start at zero.
constexpr uint64_t UNIT_MICROSECONDS = 40000;

// One media unit as MakeSet stores it: the flags go to its index record, the bytes to the media
// file. Flags of 3 make it a unit a video section can start with, 0 a plain one.
struct SUnit
{
    uint32_t m_uiFlags;
    std::string m_strBytes;
};

uint64_t LocalFileTime(int iDay, int iHour, int iMinute, int iSecond)
{
    return history_test::LocalTime(2024, 3, iDay, iHour, iMinute, iSecond);
}

// Refuses the one device set in m_iRefused and allows the rest. The starting value of -1 refuses
// none of the recordings made here, which belong to device 42.
class CAccessByDevice : public IMediaSectionAccess
{
public:
    bool MayCutRecordingOf(int32_t iDeviceID) override { return iDeviceID != m_iRefused; }
    int32_t m_iRefused = -1;
};

class MediaSectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The zone is fixed before anything else because the tests compare file times with local
        // clock times.
        history_test::SetTestTimeZone();
        m_Configuration.m_wsRootDirectory = ToUtf16(m_Root.Path().string());
    }
    std::string DayFolder(int iDay) const
    {
        return (m_Root.Path() / "2024" / "03 March" / (iDay < 10 ? "0" + std::to_string(iDay) : std::to_string(iDay)))
            .string();
    }
    // A raw set: units at 25 per second from the start, index version 2
    // with the end record, description, and index times for the span.
    void MakeSet(int iDay, const std::string& strName, const char* szType, const std::string& strExtension,
                 const std::vector<SUnit>& units, int iHour, int iMinute, int iSecond, int iSeconds,
                 uint64_t ullFirstTime = 0)
    {
        const std::string strFolder = DayFolder(iDay);
        std::filesystem::create_directories(strFolder);
        const std::string strBase = strFolder + "/" + strName;
        char szStart[32];
        snprintf(szStart, sizeof(szStart), "2024/03/%02d %02d:%02d:%02d", iDay, iHour, iMinute, iSecond);
        const bool bVideo = std::strcmp(szType, "Audio File") != 0;
        std::ofstream(strBase + ".mfd")
            << "<?xml version=\"1.0\"?><kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\">"
            << "<kzt:MediaFileExtension>" << strExtension << "</kzt:MediaFileExtension><kzt:DeviceID>" << DEVICE
            << "</kzt:DeviceID><kzt:StartingTime>" << szStart << "</kzt:StartingTime>"
            << (bVideo ? "<kzt:VideoChannel kzt:Index=\"0\"><kzt:Name>v</kzt:Name></kzt:VideoChannel>"
                       : "<kzt:AudioChannel kzt:Index=\"0\"><kzt:Name>a</kzt:Name></kzt:AudioChannel>")
            << "<kzt:MediaFileType>" << szType << "</kzt:MediaFileType></kzt:MediaFileDescription>";
        std::ofstream media(strBase + strExtension, std::ios::binary);
        std::ofstream index(strBase + ".mif", std::ios::binary);
        // The length is given because the text holds zero bytes: written as a plain string it
        // would end after the first byte instead of filling the four-byte version.
        index.write("\x02\0\0\0", 4);
        uint64_t ullPosition = 0;
        for (size_t i = 0; i < units.size(); ++i)
        {
            // Times run on from ullFirstTime: with 7000000, unit 75 gets 7000000 + 75 * 40000 =
            // 10000000. The position is the sum of the sizes before it, since the media file has
            // no header.
            WriteRecord(index, ullFirstTime + i * UNIT_MICROSECONDS, ullPosition, units[i].m_strBytes.size(),
                        units[i].m_uiFlags, bVideo ? 1 : 2);
            media << units[i].m_strBytes;
            ullPosition += units[i].m_strBytes.size();
        }
        // The end record has kind 8 and no size. Its time is one step after the last unit and its
        // position is the media file's length: 250 units from zero end at 10000000.
        WriteRecord(index, ullFirstTime + units.size() * UNIT_MICROSECONDS, ullPosition, 0, 0, 8);
        // Both files are closed before the times are set, as a later flush of buffered bytes would
        // move the index file's last write time.
        index.close();
        media.close();
        const uint64_t ullCreation = LocalFileTime(iDay, iHour, iMinute, iSecond);
        // File times count in steps of 100 nanoseconds, so a second is 10000000 of them.
        const uint64_t ullEnd = ullCreation + static_cast<uint64_t>(iSeconds) * 10000000;
        ASSERT_TRUE(SetFileTimes(ToUtf16(strBase + ".mif"), &ullCreation, &ullEnd, &ullEnd));
    }
    // The fields are written one by one, 8 + 8 + 4 + 4 + 1 = 25 bytes, because a struct written
    // whole could bring padding into the record.
    static void WriteRecord(std::ofstream& index, uint64_t ullTime, uint64_t ullPosition, uint64_t ullSize,
                            uint32_t uiFlags, uint8_t uiKind)
    {
        const uint32_t uiSize = static_cast<uint32_t>(ullSize);
        index.write(reinterpret_cast<const char*>(&ullTime), 8);
        index.write(reinterpret_cast<const char*>(&ullPosition), 8);
        index.write(reinterpret_cast<const char*>(&uiSize), 4);
        index.write(reinterpret_cast<const char*>(&uiFlags), 4);
        index.write(reinterpret_cast<const char*>(&uiKind), 1);
    }
    // Video units: a configuration-and-key unit every 25, others plain;
    // each unit's bytes name its number.
    static std::vector<SUnit> VideoUnits(int iCount, bool bKeys = true)
    {
        std::vector<SUnit> units;
        for (int i = 0; i < iCount; ++i)
        {
            const bool bKey = bKeys && i % 25 == 0;
            units.push_back({bKey ? 3u : 0u, "<unit " + std::to_string(i) + ">"});
        }
        return units;
    }
    // Builds a request for iSeconds of DEVICE's recording. A null szTime leaves the time text
    // empty, for requests that name the recording and set Timestamp afterwards or that leave out
    // both.
    SCaptureDeviceCommand Command(const char* szTime, int32_t iSeconds, const std::string& strName = "",
                                  const std::string& strDirectory = "")
    {
        SCaptureDeviceCommand command;
        command.Type = 101;
        command.SourceDeviceID = DEVICE;
        command.DeviceID = DEVICE;
        command.MonitorsChain = u"3,9";
        command.Index = 5;
        command.MachineRole = 2;
        command.StorageSource = 1;
        command.TimeText = szTime ? ToUtf16(szTime) : WideString();
        command.Time = iSeconds;
        command.Name = ToUtf16(strName);
        command.Directory = ToUtf16(strDirectory);
        return command;
    }
    std::string ReadFile(const std::string& strPath) const
    {
        std::ifstream in(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<SMediaIndexRecord> ReadIndex(const std::string& strPath) const
    {
        const std::string strIndex = ReadFile(strPath);
        std::vector<SMediaIndexRecord> records;
        EXPECT_GE(strIndex.size(), 4u);
        DecodeMediaIndexRecords(reinterpret_cast<const uint8_t*>(strIndex.data()) + 4, strIndex.size() - 4, 2, records,
                                0);
        return records;
    }

    CScopedTempDir m_Root;
    CMediaRecorderConfiguration m_Configuration;
};

TEST_F(MediaSectionTest, ByTimeFromTheDayFolderStartingAtAKeyUnitAfterPlainOnes)
{
    MakeSet(5, "09_00_00_0042_1", "Video File", ".H264", VideoUnits(250), 9, 0, 0, 10);
    SCaptureDeviceCommand command = Command("2024/03/05 09:00:02", 2);
    SMonitorMessage reply;
    ASSERT_TRUE(ExportMediaSection(command, &m_Configuration, reply, nullptr));
    ASSERT_EQ(reply.Type, mmtNewMediaSection);
    EXPECT_EQ(ToUtf8(reply.Name), "Section_09_00_02_0042_1");
    EXPECT_EQ(ToUtf8(reply.MediaFileExtension), ".H264");
    EXPECT_EQ(ToUtf8(reply.Directory), "2024/03 March/05");
    // For a request by time the test expects the source recording's start here, while the
    // description written beside the section has the requested 09:00:02.
    EXPECT_EQ(ToUtf8(reply.StartingTime), "2024/03/05 09:00:00");
    EXPECT_EQ(ToUtf8(reply.MonitorsChain), "3,9");
    EXPECT_EQ(reply.Index, 5);
    EXPECT_EQ(reply.StorageHostType, 2);
    // No header: the key unit of second 2 has nothing plain before it in the
    // search's reach, so the section starts at the one of second 3 and
    // takes two seconds and the unit at the limit.
    const std::string strBase = DayFolder(5) + "/Section_09_00_02_0042_1";
    std::string strExpected;
    // Unit 75 is at 3 s and unit 125 at 5 s; the one at the limit is included, which makes 51
    // units and, with the end record, 52 index records.
    for (int i = 75; i <= 125; ++i)
        strExpected += "<unit " + std::to_string(i) + ">";
    EXPECT_EQ(ReadFile(strBase + ".H264"), strExpected);
    const std::vector<SMediaIndexRecord> records = ReadIndex(strBase + ".mif");
    ASSERT_EQ(records.size(), 52u);
    EXPECT_EQ(records.front().m_ullTime, 0u);
    EXPECT_EQ(records.front().m_ullPosition, 0u);
    EXPECT_EQ(records.front().m_uiFlags, 3u);
    // Times and positions start again at zero in the section: unit 125 was at 5000000 and the
    // first one at 3000000, which leaves 2000000.
    EXPECT_EQ(records[50].m_ullTime, 2000000u);
    EXPECT_EQ(records.back().m_iKind, 8);
    EXPECT_NE(ReadFile(strBase + ".mfd").find("<kzt:StartingTime>2024/03/05 09:00:02</kzt:StartingTime>"),
              std::string::npos);
    uint64_t ullCreation = 0;
    uint64_t ullLastWrite = 0;
    ASSERT_TRUE(GetFileTimes(ToUtf16(strBase + ".mif"), &ullCreation, nullptr, &ullLastWrite));
    // The section's index times span the two seconds asked for, from 09:00:02 to 09:00:04,
    // although its first unit comes from second 3.
    EXPECT_EQ(ullCreation, LocalFileTime(5, 9, 0, 2));
    EXPECT_EQ(ullLastWrite, LocalFileTime(5, 9, 0, 4));
}

TEST_F(MediaSectionTest, ByTimeStampAndAudioStartsAtTheUnitFound)
{
    std::vector<SUnit> audio;
    for (int i = 0; i < 250; ++i)
        audio.push_back({0, "[" + std::to_string(i) + "]"});
    // Media time stamps begin at 7 s in this recording.
    MakeSet(5, "10_00_00_0042_1", "Audio File", ".PCMA", audio, 10, 0, 0, 10, 7000000);
    SCaptureDeviceCommand command = Command(nullptr, 1, "10_00_00_0042_1", "2024/03 March/05");
    // The time stamp lies 3.5 s after the first one, in the middle of second 3. No time text is
    // given, so name and directory select the recording.
    command.Timestamp = 7000000 + 3000000 + 500000;
    SMonitorMessage reply;
    ASSERT_TRUE(ExportMediaSection(command, &m_Configuration, reply, nullptr));
    ASSERT_EQ(reply.Type, mmtNewMediaSection);
    EXPECT_EQ(ToUtf8(reply.Name), "Section_10_00_03_0042_1");
    EXPECT_EQ(ToUtf8(reply.StartingTime), "2024/03/05 10:00:03");
    // The first unit of second 3.
    const std::string strMedia = ReadFile(DayFolder(5) + "/Section_10_00_03_0042_1.PCMA");
    // Searching backwards from position 0 matches only at the beginning. Audio needs no key unit,
    // so the section begins with unit 75 itself, whose time is 7000000 + 75 * 40000 = 10000000.
    EXPECT_EQ(strMedia.rfind("[75]", 0), 0u) << strMedia.substr(0, 20);
    // A time stamp before the first unit, or past the last: not found.
    for (int64_t llStamp : {int64_t(6000000), int64_t(7000000 + 20000000)})
    {
        // The units cover 7000000 to 17000000, so 6000000 is too early and 27000000 too late. The
        // call still returns true, because not found is an answer to send.
        command.Timestamp = llStamp;
        ASSERT_TRUE(ExportMediaSection(command, &m_Configuration, reply, nullptr));
        EXPECT_EQ(reply.Type, mmtMediaSectionNotFound) << llStamp;
    }
}

TEST_F(MediaSectionTest, CandidatesThatCannotGiveASection)
{
    // Video without any key unit is abandoned and leaves no file behind.
    MakeSet(5, "11_00_00_0042_1", "Video File", ".H264", VideoUnits(250, false), 11, 0, 0, 10);
    SMonitorMessage reply;
    ASSERT_TRUE(ExportMediaSection(Command("2024/03/05 11:00:02", 2), &m_Configuration, reply, nullptr));
    EXPECT_EQ(reply.Type, mmtMediaSectionNotFound);
    EXPECT_FALSE(std::filesystem::exists(DayFolder(5) + "/Section_11_00_02_0042_1.H264"));
    EXPECT_FALSE(std::filesystem::exists(DayFolder(5) + "/Section_11_00_02_0042_1.mif"));
    // A time equal to the start is not inside the recording.
    MakeSet(5, "12_00_00_0042_1", "Video File", ".H264", VideoUnits(250), 12, 0, 0, 10);
    ASSERT_TRUE(ExportMediaSection(Command("2024/03/05 12:00:00", 2), &m_Configuration, reply, nullptr));
    EXPECT_EQ(reply.Type, mmtMediaSectionNotFound);
    // The requester may not cut this device's recordings.
    CAccessByDevice access;
    access.m_iRefused = DEVICE;
    // 12:00:04 lies inside the recording just made, so only the refusal explains the answer. The
    // requester gets the same reply as for a recording that does not exist.
    ASSERT_TRUE(ExportMediaSection(Command("2024/03/05 12:00:04", 2), &m_Configuration, reply, &access));
    EXPECT_EQ(reply.Type, mmtMediaSectionNotFound);
    // Neither a time nor a time stamp, or no folder: no reply at all.
    EXPECT_FALSE(ExportMediaSection(Command(nullptr, 2), &m_Configuration, reply, nullptr));
    // The directory leads out of the root, which ends the request with no reply; a section not
    // found would return true and fill the reply.
    EXPECT_FALSE(ExportMediaSection(Command("2024/03/05 12:00:04", 2, "", "../.."), &m_Configuration, reply, nullptr));
    CMediaRecorderConfiguration empty;
    EXPECT_FALSE(ExportMediaSection(Command("2024/03/05 12:00:04", 2), &empty, reply, nullptr));
}

TEST_F(MediaSectionTest, AllUnitsInOneSecondAndARecordingOverMidnight)
{
    // Every unit carries the same whole second: the search must not divide
    // by the zero span.
    std::vector<SUnit> units = VideoUnits(20);
    // With no units this call serves to write the description; the block below replaces the media
    // and index files.
    MakeSet(5, "13_00_00_0042_1", "Video File", ".H264", {}, 13, 0, 0, 10);
    {
        const std::string strBase = DayFolder(5) + "/13_00_00_0042_1";
        std::ofstream media(strBase + ".H264", std::ios::binary);
        std::ofstream index(strBase + ".mif", std::ios::binary);
        index.write("\x02\0\0\0", 4);
        uint64_t ullPosition = 0;
        for (const SUnit& unit : {SUnit{0, "plain"}, SUnit{3, "key"}, SUnit{0, "after"}})
        {
            // All three units get time 0, so the first and the last time are equal. No end record
            // follows them.
            WriteRecord(index, 0, ullPosition, unit.m_strBytes.size(), unit.m_uiFlags, 1);
            media << unit.m_strBytes;
            ullPosition += unit.m_strBytes.size();
        }
        index.close();
        const uint64_t ullCreation = LocalFileTime(5, 13, 0, 0);
        const uint64_t ullEnd = ullCreation + 100000000;
        ASSERT_TRUE(SetFileTimes(ToUtf16(strBase + ".mif"), &ullCreation, &ullEnd, &ullEnd));
    }
    SCaptureDeviceCommand command = Command(nullptr, 5, "13_00_00_0042_1", "2024/03 March/05");
    command.Timestamp = 0;
    SMonitorMessage reply;
    ASSERT_TRUE(ExportMediaSection(command, &m_Configuration, reply, nullptr));
    ASSERT_EQ(reply.Type, mmtNewMediaSection);
    // The section passes over the plain unit and begins at the key unit behind it. The five
    // seconds asked for reach past the end, so it takes the rest.
    EXPECT_EQ(ReadFile(DayFolder(5) + "/Section_13_00_00_0042_1.H264"), "keyafter");

    // Opened at 23:59:00 on the 5th, asked for 00:00:30 on the 6th: the
    // recording lies in the day folder before the time's.
    MakeSet(5, "23_59_00_0042_1", "Video File", ".H264", VideoUnits(2500), 23, 59, 0, 100);
    // 2500 units last 100 s, from 23:59:00 to 00:00:40, so the requested time lies 90 s into the
    // recording.
    ASSERT_TRUE(ExportMediaSection(Command("2024/03/06 00:00:30", 1), &m_Configuration, reply, nullptr));
    ASSERT_EQ(reply.Type, mmtNewMediaSection);
    EXPECT_EQ(ToUtf8(reply.Name), "Section_00_00_30_0042_1");
    EXPECT_EQ(ToUtf8(reply.Directory), "2024/03 March/05");
    // The key unit after second 90 of the recording.
    EXPECT_EQ(ReadFile(DayFolder(5) + "/Section_00_00_30_0042_1.H264").rfind("<unit 2275>", 0), 0u);
}
} // namespace
