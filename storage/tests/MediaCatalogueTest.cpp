// The catalogue of stored sets: summaries, base names, rename and delete of
// whole sets, and the names and descriptions that tell a stored file's kind
// and device.

#include "storage/MediaCatalogue.h"
#include "storage/ServerFileNames.h"

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/DateTime.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/logging/tests/LoggingTestTools.h"
#include "storage/tests/HistoryTestTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{
using doctest_tools::CScopedTempDir;
using LoggingTest::CCountingLogger;

// Binary mode writes the bytes as they are, including line ends and zeros. Opening the stream
// empties an existing file, so loops can reuse one name for case after case.
void WriteText(const std::string& strPath, const std::string& strText)
{
    std::ofstream out(strPath, std::ios::binary);
    out << strText;
}

// A description with the given children inside the root.
std::string Description(const std::string& strChildren, const std::string& strRootAttributes = "")
{
    // The root declares the kzt prefix that the children from Element use, so those are valid only
    // inside this wrapper. Root attributes are pasted directly behind the namespace and need a
    // leading space.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\"" +
           strRootAttributes + ">" + strChildren + "</kzt:MediaFileDescription>";
}

// The text goes in without escaping, so a caller must not pass characters such as & or < unless
// markup is meant.
std::string Element(const std::string& strName, const std::string& strText)
{
    return "<kzt:" + strName + ">" + strText + "</kzt:" + strName + ">";
}

// Works on one fixed day, in units of 100 ns, so one second is 10000000. The result depends on the
// time zone, so it belongs inside a test, after SetUp has chosen the zone.
uint64_t LocalFileTime(int iHour, int iMinute, int iSecond)
{
    return history_test::LocalTime(2024, 3, 5, iHour, iMinute, iSecond);
}

// The test framework creates a new fixture object for each test, so each has its own m_Folder and
// sets built in one test do not appear in another. The time zone is set first because summaries
// are compared as local time text.
class MediaCatalogueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        history_test::SetTestTimeZone();
    }
    std::string Path(const std::string& strName) const { return m_Folder.File(strName); }
    WideString WPath(const std::string& strName) const { return ToUtf16(Path(strName)); }
    WideString WFolder() const { return ToUtf16(m_Folder.Path().string()); }
    // A whole set: description, index with the given times, media file.
    void MakeSet(const std::string& strBase, const std::string& strExtension, const std::string& strChildren,
                 uint64_t ullCreation, uint64_t ullLastWrite, const std::string& strIndex = ".mif")
    {
        WriteText(Path(strBase + ".mfd"), Description(Element("MediaFileExtension", strExtension) + strChildren));
        // The length is given because the content has zero bytes, which would otherwise end the
        // string after the first byte.
        WriteText(Path(strBase + strIndex), std::string("\x02\0\0\0", 4));
        WriteText(Path(strBase + strExtension), "media");
        // Must come after the writing, which would set the last write time anew. These two times
        // are what a summary's duration and end are computed from. ASSERT leaves just this helper
        // on failure; the calling test goes on.
        ASSERT_TRUE(SetFileTimes(WPath(strBase + strIndex), &ullCreation, &ullLastWrite, &ullLastWrite));
    }
    bool Exists(const std::string& strName) const { return std::filesystem::exists(Path(strName)); }

    CScopedTempDir m_Folder;
};

// The audio channel is listed before the video channel and has another index, so a reader that
// goes by position or mixes up the two is noticed.
const std::string MIXED_CHILDREN = Element("DeviceID", "42") + Element("StartingTime", "2024/03/05 09:05:03") +
                                   "<kzt:AudioChannel kzt:Index=\"1\"><kzt:Name>mic</kzt:Name></kzt:AudioChannel>"
                                   "<kzt:VideoChannel kzt:Index=\"0\"><kzt:Name>cam</kzt:Name></kzt:VideoChannel>" +
                                   Element("MediaFileType", "Mixed File");

// From 09:05:03 to 09:06:33 on the index file makes 90 seconds, and the write time is also the
// end. Channel numbers come from the Index attributes. Passing no logger is allowed.
TEST_F(MediaCatalogueTest, SummaryOfAMixedSetTakesChannelsAndTheIndexTimes)
{
    MakeSet("09_05_03_0042_1", ".mp4", MIXED_CHILDREN, LocalFileTime(9, 5, 3), LocalFileTime(9, 6, 33));
    SMediaFileSummary summary;
    ASSERT_TRUE(GetMediaFileSummary(WPath("09_05_03_0042_1"), summary, nullptr));
    EXPECT_EQ(summary.m_iMediaFileType, 3);
    EXPECT_EQ(summary.m_iDeviceID, 42);
    EXPECT_EQ(summary.m_iVideoChannel, 0);
    EXPECT_EQ(summary.m_iAudioChannel, 1);
    EXPECT_EQ(summary.m_iDuration, 90);
    EXPECT_EQ(ToUtf8(summary.m_wsExtension), ".mp4");
    EXPECT_EQ(ToUtf8(summary.m_wsStartingTime), "2024/03/05 09:05:03");
    EXPECT_EQ(ToUtf8(summary.m_wsEndingTime), "2024/03/05 09:06:33");
    EXPECT_FALSE(summary.m_bLocalDevice);
}

// A difference counts as a duration from 0 up to, but not including, 86400 seconds. The
// description says 09:05:03 in each case, yet the "equal" case ends at 09:00:00, so the end comes
// from the index and not from start plus duration.
TEST_F(MediaCatalogueTest, SummaryDurationEdges)
{
    struct SCase
    {
        const char* m_szName;
        uint64_t m_ullCreation;
        uint64_t m_ullLastWrite;
        int32_t m_iDuration;
        const char* m_szEnd;
    };
    const SCase cases[] = {
        // A day or more, or a write before the creation: no duration, the end
        // is the write time.
        {"day", LocalFileTime(0, 0, 0), LocalFileTime(0, 0, 0) + 86400ull * 10000000, 0, "2024/03/06 00:00:00"},
        {"back", LocalFileTime(9, 0, 0), LocalFileTime(8, 0, 0), 0, "2024/03/05 08:00:00"},
        {"equal", LocalFileTime(9, 0, 0), LocalFileTime(9, 0, 0), 0, "2024/03/05 09:00:00"},
        {"one", LocalFileTime(9, 5, 3), LocalFileTime(9, 5, 4), 1, "2024/03/05 09:05:04"},
    };
    for (const SCase& c : cases)
    {
        MakeSet(c.m_szName, ".flv", MIXED_CHILDREN, c.m_ullCreation, c.m_ullLastWrite);
        SMediaFileSummary summary;
        ASSERT_TRUE(GetMediaFileSummary(WPath(c.m_szName), summary, nullptr)) << c.m_szName;
        EXPECT_EQ(summary.m_iDuration, c.m_iDuration) << c.m_szName;
        EXPECT_EQ(ToUtf8(summary.m_wsEndingTime), c.m_szEnd) << c.m_szName;
    }
}

// With device 0 in the description, the number is taken from the name: 0012 gives 12. No channel
// element exists, so the trailing 2 gives video channel 1, since names count channels from 1, and
// audio stays at -1. The ".index" file supplies the times just as ".mif" does.
TEST_F(MediaCatalogueTest, SummaryReadsTheOldIndexAndTheNameWhenTheDeviceIsZero)
{
    MakeSet("13_07_45_0012_2", ".H264",
            Element("DeviceID", "0") + Element("StartingTime", "2024/03/05 13:07:45") +
                Element("MediaFileType", "Video File"),
            LocalFileTime(13, 7, 45), LocalFileTime(13, 8, 45), ".index");
    CCountingLogger logger(LOG_LEVEL_STATUS);
    SMediaFileSummary summary;
    ASSERT_TRUE(GetMediaFileSummary(WPath("13_07_45_0012_2"), summary, &logger));
    EXPECT_EQ(summary.m_iDeviceID, 12);
    EXPECT_EQ(summary.m_iVideoChannel, 1);
    EXPECT_EQ(summary.m_iAudioChannel, -1);
    EXPECT_EQ(summary.m_iDuration, 60);
    // Falling back to the name still succeeds but leaves exactly one message.
    ASSERT_EQ(logger.GetCalls().size(), 1u);
    EXPECT_NE(logger.GetCalls()[0].m_sText.find("Missing or invalid media file device ID: 0"), std::string::npos);
}

// Covers a missing type, a type in the wrong case, a root element that is not closed and bytes
// that are not XML. The second case shows that "Mixed File" is compared with regard to case.
TEST_F(MediaCatalogueTest, SummaryRefusesBadDescriptions)
{
    const std::pair<const char*, std::string> cases[] = {
        {"Missing valid media file type information",
         Description(Element("MediaFileExtension", ".mp4") + Element("DeviceID", "4"))},
        {"Missing valid media file type information",
         Description(Element("MediaFileExtension", ".mp4") + Element("MediaFileType", "mixed file"))},
        {"Invalid XML description file", "<kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\">"},
        {"Invalid XML description file", std::string("\0\1\2", 3)},
    };
    for (const auto& [szLog, strDocument] : cases)
    {
        WriteText(Path("bad.mfd"), strDocument);
        CCountingLogger logger(LOG_LEVEL_STATUS);
        SMediaFileSummary summary;
        EXPECT_FALSE(GetMediaFileSummary(WPath("bad"), summary, &logger)) << strDocument;
        // Has to be fatal, because back() on an empty list is undefined. The last message is the
        // one that gives the reason for the refusal.
        ASSERT_FALSE(logger.GetCalls().empty());
        EXPECT_NE(logger.GetCalls().back().m_sText.find(szLog), std::string::npos) << logger.GetCalls().back().m_sText;
    }
}

// Hour, minute and second need two digits each, while the device may have more than four as long
// as it fits 32 bits; 99999999999 does not. The channel is returned one lower than written, so 12
// gives 11. Text in front, a further field or an empty field is refused.
TEST(MediaCatalogue, ParseBaseFileName)
{
    struct SCase
    {
        const char16_t* m_wszName;
        bool m_bValid;
        int32_t m_iHour = 0, m_iMinute = 0, m_iSecond = 0, m_iDevice = 0, m_iChannel = 0;
    };
    const SCase cases[] = {
        {u"09_05_03_0042_1", true, 9, 5, 3, 42, 0},
        {u"09_05_03_123456_1", true, 9, 5, 3, 123456, 0},
        {u"23_59_59_0007_12", true, 23, 59, 59, 7, 11},
        {u"09_05_03__1", false},
        {u"09_05_03_0042_", false},
        {u"09_05_03_0042", false},
        {u"09_05_03_0042_1_2", false},
        {u"9_05_03_0042_1", false},
        {u"09_05_03_00a2_1", false},
        {u"Section_09_05_03_0042_1", false},
        {u"09_05_03_99999999999_1", false},
        {u"", false},
    };
    for (const SCase& c : cases)
    {
        // The starting values are ones that no valid name here produces, so an output that was not
        // written shows up.
        int32_t iHour = -1, iMinute = -1, iSecond = -1, iDevice = -1, iChannel = -2;
        EXPECT_EQ(ParseBaseFileName(c.m_wszName, iHour, iMinute, iSecond, iDevice, iChannel), c.m_bValid)
            << ToUtf8(c.m_wszName);
        if (c.m_bValid)
        {
            EXPECT_EQ(iHour, c.m_iHour);
            EXPECT_EQ(iMinute, c.m_iMinute);
            EXPECT_EQ(iSecond, c.m_iSecond);
            EXPECT_EQ(iDevice, c.m_iDevice);
            EXPECT_EQ(iChannel, c.m_iChannel);
        }
        else
            EXPECT_EQ(iDevice, -1) << "outputs untouched";
    }
}

// Success takes the description, the media file and an index; the other members move along if
// present. The steps build on each other: the set "b" made by the first rename is the occupied
// target further down.
TEST_F(MediaCatalogueTest, RenameMovesEveryMemberAndNeedsDescriptionMediaAndOneIndex)
{
    MakeSet("a", ".mp4", MIXED_CHILDREN, LocalFileTime(9, 0, 0), LocalFileTime(9, 1, 0));
    WriteText(Path("a.sig"), "s");
    WriteText(Path("a.header"), "h");
    WriteText(Path("a.WAV"), "w");
    EXPECT_TRUE(RenameMediaFiles(WFolder(), u"a", u"b"));
    for (const char* szSuffix : {".mfd", ".mif", ".mp4", ".sig", ".header", ".WAV"})
    {
        EXPECT_FALSE(Exists(std::string("a") + szSuffix)) << szSuffix;
        EXPECT_TRUE(Exists(std::string("b") + szSuffix)) << szSuffix;
    }
    // Without any index the rename fails although the others moved.
    MakeSet("c", ".flv", MIXED_CHILDREN, LocalFileTime(9, 0, 0), LocalFileTime(9, 1, 0));
    std::filesystem::remove(Path("c.mif"));
    // A false result does not mean that nothing happened. Files moved before the lack of an index
    // was noticed keep their new name and are not moved back.
    EXPECT_FALSE(RenameMediaFiles(WFolder(), u"c", u"d"));
    EXPECT_TRUE(Exists("d.mfd"));
    EXPECT_TRUE(Exists("d.flv"));
    // No description: nothing is renamed; an existing target is not replaced.
    WriteText(Path("lone.mp4"), "x");
    // Without a description the media file's extension is unknown, so the rename stops before
    // touching anything.
    EXPECT_FALSE(RenameMediaFiles(WFolder(), u"lone", u"other"));
    EXPECT_TRUE(Exists("lone.mp4"));
    MakeSet("e", ".mp4", MIXED_CHILDREN, LocalFileTime(9, 0, 0), LocalFileTime(9, 1, 0));
    EXPECT_FALSE(RenameMediaFiles(WFolder(), u"e", u"b"));
    EXPECT_TRUE(Exists("e.mfd"));
    // Names with separators never reach the file system.
    EXPECT_FALSE(RenameMediaFiles(WFolder(), u"e", u"../e"));
    EXPECT_FALSE(RenameMediaFiles(WFolder(), u"x/../e", u"f"));
}

// A base name removes the set with its partial files, while a name that belongs to no set removes
// that one file. "setX.mp4" begins with the same letters and must stay, so matching on a prefix
// would be wrong. A name that finds nothing returns false.
TEST_F(MediaCatalogueTest, DeleteRemovesASetOrExactlyOneFile)
{
    MakeSet("set", ".avi", MIXED_CHILDREN, LocalFileTime(9, 0, 0), LocalFileTime(9, 1, 0));
    WriteText(Path("set.avi.partial"), "p");
    WriteText(Path("set.mif.partial"), "p");
    WriteText(Path("set.sig"), "s");
    WriteText(Path("setX.mp4"), "other set's file stays");
    EXPECT_TRUE(DeleteMediaFiles(WFolder(), u"set"));
    for (const char* szName : {"set.mfd", "set.mif", "set.avi", "set.avi.partial", "set.mif.partial", "set.sig"})
        EXPECT_FALSE(Exists(szName)) << szName;
    EXPECT_TRUE(Exists("setX.mp4"));
    WriteText(Path("notes.txt"), "n");
    EXPECT_TRUE(DeleteMediaFiles(WFolder(), u"notes.txt"));
    EXPECT_FALSE(Exists("notes.txt"));
    EXPECT_FALSE(DeleteMediaFiles(WFolder(), u"missing.txt"));
    EXPECT_FALSE(DeleteMediaFiles(WFolder(), u"../setX.mp4"));
}

TEST_F(MediaCatalogueTest, ExtensionFromADescriptionMustStayInItsFolder)
{
    // A description from a device names the media file; a path in it must
    // not send the rename or delete elsewhere.
    std::filesystem::create_directory(Path("inner"));
    WriteText(Path("victim.mp4"), "v");
    // An acceptable extension starts with a dot, has something after it and contains no separator;
    // each value here breaks one of these rules.
    for (const char* szExtension : {"/../victim.mp4", ".mp4/../../victim", "mp4", ".", ""})
    {
        WriteText(Path("inner/s.mfd"), Description(Element("MediaFileExtension", szExtension) +
                                                   Element("MediaFileType", "Video File")));
        WideString wsExtension;
        // Takes the path without a suffix and finds "s.mfd" itself. The rename depends on the same
        // extension and so has to fail too.
        EXPECT_FALSE(ReadMediaFileExtension(ToUtf16(Path("inner/s")), wsExtension)) << szExtension;
        EXPECT_FALSE(RenameMediaFiles(ToUtf16(Path("inner")), u"s", u"t")) << szExtension;
    }
    EXPECT_TRUE(Exists("victim.mp4"));
}

// Text logs and images are judged by name alone; none of those files exists here. Recordings need
// a description, found through the base name, and the media file itself may be absent, as with
// "nodevice.WAV". A description without a device gives 0. Digits in a date or a running number are
// not taken for a device, so "Exception_1.txt" gives 0.
TEST_F(MediaCatalogueTest, IdentifyServerFile)
{
    MakeSet("09_05_03_0042_1", ".mp4", MIXED_CHILDREN, LocalFileTime(9, 0, 0), LocalFileTime(9, 1, 0));
    WriteText(Path("nodevice.mfd"), Description(Element("MediaFileType", "Audio File")));
    struct SCase
    {
        std::string m_strName;
        bool m_bIdentified;
        int32_t m_iDevice;
        int32_t m_iOperation;
    };
    const SCase cases[] = {
        {"LocationsLog_2024_03_05.txt", true, 0, 23},
        {"ServerLocations.txt", true, 0, 23},
        {"DeviceLocations_12.txt", true, 12, 23},
        {"EventsLog_2024_03_05.txt", true, 0, 28},
        {"DeviceEvents_7.txt", true, 7, 28},
        {"DebugLog_2024_03_05.txt", true, 0, 29},
        {"DeviceLog_12.txt", true, 12, 29},
        {"Exception_1.txt", true, 0, 29},
        {"transfers_list_25.txt", true, 25, 31},
        {"notes.txt", false, -1, -1},
        {"StillImage_20240305_0009.jpg", true, 9, 1},
        {"xMotion_31.jpg", true, 31, 1},
        {"12_00_00_0044_1.jpg", true, 44, 1},
        {"holiday.jpg", false, -1, -1},
        {"09_05_03_0042_1.mp4", true, 42, 17},
        {"09_05_03_0042_1.mfd", true, 42, 17},
        {"09_05_03_0042_1", true, 42, 17},
        {"nodevice.WAV", true, 0, 17},
        // Upper-case .TXT is taken for a recording: no description, refused.
        {"DeviceLog_12.TXT", false, -1, -1},
        {"missing.mp4", false, -1, -1},
    };
    for (const SCase& c : cases)
    {
        // Reset for each case because a refusal must leave both at -1; a value left over from the
        // case before would hide that.
        int32_t iDevice = -1;
        int32_t iOperation = -1;
        EXPECT_EQ(IdentifyServerFile(WPath(c.m_strName), iDevice, iOperation), c.m_bIdentified) << c.m_strName;
        EXPECT_EQ(iDevice, c.m_iDevice) << c.m_strName;
        EXPECT_EQ(iOperation, c.m_iOperation) << c.m_strName;
    }
}

// Each recogniser is tried with a name that fits and with near misses that differ in one detail.
TEST(ServerFileNames, Recognisers)
{
    int32_t iDevice = -1;
    EXPECT_TRUE(IsTransfersListFileName(u"transfers_list_12.txt", iDevice));
    EXPECT_EQ(iDevice, 12);
    EXPECT_FALSE(IsTransfersListFileName(u"transfer_list_12.txt", iDevice));
    // Unlike ParseBaseFileName, a refusal here sets the output to 0 instead of leaving the 12 from
    // before.
    EXPECT_EQ(iDevice, 0);
    EXPECT_TRUE(GetMediaFileDeviceId(u"09_05_03_0007_1.mp4", iDevice));
    EXPECT_EQ(iDevice, 7);
    EXPECT_FALSE(GetMediaFileDeviceId(u"0905_03_0007.mp4", iDevice));
    EXPECT_FALSE(GetMediaFileDeviceId(u"09_05_03.mp4", iDevice));
    EXPECT_FALSE(GetMediaFileDeviceId(u"StillImage_short", iDevice));
    // Exactly 14 digits and ".bin" are needed; a letter among the digits or a second extension is
    // refused.
    EXPECT_TRUE(IsDiagnosticFileName(u"20240305123456.bin"));
    EXPECT_FALSE(IsDiagnosticFileName(u"20240305123456.bin.gz"));
    EXPECT_FALSE(IsDiagnosticFileName(u"2024030512345x.bin"));
    EXPECT_TRUE(IsDiagnosticFileName(u"DIAG_x.log"));
    EXPECT_FALSE(IsDiagnosticFileName(u"DIAG1.log"));
    EXPECT_TRUE(IsDiagnosticFileName(u"dmlog_1.dml"));
    // Something has to stand between the underscore and the extension.
    EXPECT_FALSE(IsDiagnosticFileName(u"dmlog_.dml"));
    EXPECT_TRUE(IsServerFileName(u"/r/2024/09_05_03_0042_1.mp4"));
    EXPECT_TRUE(IsServerFileName(u"/r/2024/EventsLog_2024_03_05.txt"));
    EXPECT_FALSE(IsServerFileName(u"/r/2024/notes.txt"));
    // The dot belongs to the folder, so the last path component alone decides whether there is an
    // extension.
    EXPECT_FALSE(IsServerFileName(u"/r/2024.d/noextension"));
    EXPECT_TRUE(IsServerFileName(u"ServerLog"));
    // Reads an optional sign and digits and stops at the first other character. Without digits the
    // result is 0, and a number too large is held at INT32_MAX instead of wrapping round.
    EXPECT_EQ(ReadFileNameNumber(u"-12x"), -12);
    EXPECT_EQ(ReadFileNameNumber(u"x"), 0);
    EXPECT_EQ(ReadFileNameNumber(u"99999999999999999999"), INT32_MAX);
}
} // namespace
