// The old files remover on real folder trees in a temporary folder, with
// disk figures the test computes from the files deleted since it started
// counting: each frees a set number of units of a 1000-unit volume.

#include "foundation/OSFunctions.h"
#include "storage/OldFilesRemover.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Takes the text over byte by byte, which is right only for ASCII; the file and folder names made
// in these tests keep to that.
WideString Wide(const std::string& str)
{
    return WideString(str.begin(), str.end());
}

std::string Narrow(const WideString& ws)
{
    return std::string(ws.begin(), ws.end());
}

void Touch(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Regular files below the folder, links not followed, relative names.
std::set<std::string> FilesBelow(const fs::path& root)
{
    std::set<std::string> files;
    if (!fs::exists(root))
        return files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    {
        // The link test comes first because is_regular_file follows links and would accept a link
        // to a file. The iterator itself does not enter linked folders.
        if (entry.is_symlink() || !entry.is_regular_file())
            continue;
        files.insert(fs::relative(entry.path(), root).generic_string());
    }
    return files;
}

class OldFilesRemoverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name keep runs at the same time apart; what an earlier run under the
        // same name left is removed before the folders are made.
        m_Base = fs::temp_directory_path() /
                 ("velvane-remover-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Base);
        m_Records = m_Base / "records";
        m_Downloads = m_Base / "downloads";
        fs::create_directories(m_Records);
        m_Configuration.m_wsRootDirectory = Wide(m_Records.string());
        // The remover keeps a pointer, not a copy: tests change m_Configuration after this call
        // and expect the next run to follow. The configuration is declared before the remover and
        // so outlives it.
        m_Remover.SetConfiguration(&m_Configuration);
        m_Remover.SetDiskSpaceQuery([this](const WideString& wsFolder, uint64_t& ullTotal, uint64_t& ullFree) {
            ++m_iMeasurements;
            if (m_bFailMeasurement || Narrow(wsFolder) != m_Records.string())
                return false;
            ullTotal = 1000;
            // Free space grows with the files gone since StartCounting: with 8 files at the start
            // and 3 left it is 50 + 10 * (8 - 3) = 100.
            ullFree = static_cast<uint64_t>(m_llFreeBase + m_llPerFile * (m_iInitialFiles - CountFiles()));
            return true;
        });
    }
    void TearDown() override { fs::remove_all(m_Base); }

    // Counts both roots, so a deletion below the downloads root frees space as well. StartCounting
    // has to come after the files are made: with m_iInitialFiles still 0 and 8 files present the
    // sum would be 50 - 80, which wraps to a huge unsigned figure.
    int CountFiles() { return static_cast<int>(FilesBelow(m_Records).size() + FilesBelow(m_Downloads).size()); }
    void StartCounting() { m_iInitialFiles = CountFiles(); }

    fs::path m_Base, m_Records, m_Downloads;
    CMediaRecorderConfiguration m_Configuration;
    COldFilesRemover m_Remover;
    int64_t m_llFreeBase = 50;
    int64_t m_llPerFile = 10;
    int m_iInitialFiles = 0;
    int m_iMeasurements = 0;
    bool m_bFailMeasurement = false;
};

TEST(OldFilesRemoverMarks, FromVolumeSizeAndSplitThreshold)
{
    constexpr uint64_t GB = 1000ULL * 1000 * 1000;
    struct SCase
    {
        int64_t m_llThreshold;
        uint64_t m_ullLow, m_ullHigh;
    };
    // On this volume of 1000 GB the low mark is 50 GB throughout. Without a positive threshold the
    // high mark is 100 GB; 30 GB gives 50 + 30 = 80, and 980 GB, which would lead past the
    // volume's size, is held at 700.
    const SCase cases[] = {
        {0, 50 * GB, 100 * GB},
        {-5, 50 * GB, 100 * GB},
        {static_cast<int64_t>(30 * GB), 50 * GB, 80 * GB},
        {static_cast<int64_t>(980 * GB), 50 * GB, 700 * GB},
    };
    for (const SCase& c : cases)
    {
        uint64_t ullLow = 0, ullHigh = 0;
        COldFilesRemover::ComputeMarks(1000 * GB, c.m_llThreshold, ullLow, ullHigh);
        EXPECT_EQ(ullLow, c.m_ullLow) << c.m_llThreshold;
        EXPECT_EQ(ullHigh, c.m_ullHigh) << c.m_llThreshold;
    }
}

TEST_F(OldFilesRemoverTest, DeletesOldestFirstAcrossRootsUntilTheHighMark)
{
    m_Configuration.m_wsDownloadsRootDirectory = Wide(m_Downloads.string());
    Touch(m_Records / "2023/12 December/31/23_00_00_0001_1.flv");
    Touch(m_Records / "2024/01 January/05/10_00_00_0001_1.flv");
    Touch(m_Records / "2024/01 January/05/10_00_00_0001_1.mif");
    Touch(m_Records / "2024/01 January/05/notes.txt");
    Touch(m_Records / "2024/01 January/06/08_00_00_0001_1.flv");
    Touch(m_Records / "2024/01 January/06/09_00_00_0001_1.flv");
    Touch(m_Records / "Device 7/2024/01 January/05/09_00_00_0007_1.flv");
    Touch(m_Downloads / "2024/01 January/05/11_00_00_0001_1.flv");
    StartCounting();

    // 50 free of 1000: at the low mark; the high mark is 100: five files.
    EXPECT_TRUE(m_Remover.RemoveOldFiles());
    // Age goes by the day in the folder names: 31 December 2023 first, then the four recording
    // files of 5 January from the records root, Device 7 and the downloads. Free space is then 50
    // + 5 * 10 = 100, and the files of 6 January stay.
    EXPECT_EQ(m_Remover.GetNumFilesDeleted(), 5);
    const std::set<std::string> records = {"2024/01 January/05/notes.txt", "2024/01 January/06/08_00_00_0001_1.flv",
                                           "2024/01 January/06/09_00_00_0001_1.flv"};
    EXPECT_EQ(FilesBelow(m_Records), records);
    EXPECT_TRUE(FilesBelow(m_Downloads).empty());
    EXPECT_FALSE(fs::exists(m_Records / "2023")) << "emptied folders are removed";
    EXPECT_TRUE(fs::exists(m_Records / "Device 7")) << "walked as a root, not removed while it holds folders";

    // Above the low mark nothing is done.
    StartCounting();
    // 60 is above the low mark of 50. Counting started afresh just before, as the five deletions
    // would otherwise still add 50 to the figure.
    m_llFreeBase = 60;
    EXPECT_TRUE(m_Remover.RemoveOldFiles());
    // The count runs on over all runs of one remover, so it stays at 5 rather than dropping to 0.
    EXPECT_EQ(m_Remover.GetNumFilesDeleted(), 5);

    // The next run goes on where the last one stopped.
    StartCounting();
    m_llFreeBase = 50;
    // One file now frees 50 units, so a single deletion reaches 100, and the earlier of the two
    // recordings of 6 January goes.
    m_llPerFile = 50;
    EXPECT_TRUE(m_Remover.RemoveOldFiles());
    EXPECT_EQ(m_Remover.GetNumFilesDeleted(), 6);
    EXPECT_FALSE(fs::exists(m_Records / "2024/01 January/06/08_00_00_0001_1.flv"));
    EXPECT_TRUE(fs::exists(m_Records / "2024/01 January/06/09_00_00_0001_1.flv"));
}

TEST_F(OldFilesRemoverTest, LeavesFilesInUseLinksAndForeignNames)
{
    const fs::path day = m_Records / "2024/01 January/05";
    Touch(day / "10_00_00_0001_1.flv");
    Touch(day / "10_00_00_0001_1.mif");
    Touch(day / "10_00_00_0001_1.mfd");
    Touch(day / "11_00_00_0001_1.flv");
    Touch(day / "10_30_00_Car_7_A_Front.mp4");
    Touch(day / "notes.txt");
    Touch(day / "EventsLog_2024_01_05.txt");
    Touch(day / "DeviceEvents_7.txt");
    // Written long ago: no longer appended to.
    const uint64_t ullOld = 133000000000000000ULL;
    ASSERT_TRUE(SetFileTimes(Wide((day / "DeviceEvents_7.txt").string()), nullptr, nullptr, &ullOld));
    const fs::path outside = m_Base / "outside";
    Touch(outside / "12_00_00_0001_1.flv");
    fs::create_directory_symlink(outside, day / "13_00_00");
    // The link's name is that of a valid recording, so being a link is the only thing that can
    // keep it.
    fs::create_symlink(outside / "12_00_00_0001_1.flv", day / "12_00_00_0001_1.flv");
    StartCounting();

    std::vector<std::pair<std::string, std::string>> asked;
    m_Remover.SetWritingFileCheck([&](const WideString& wsFolder, const WideString& wsName) {
        asked.emplace_back(Narrow(wsFolder), Narrow(wsName));
        // Only the index file is reported as being written, yet the .flv and .mfd of the same base
        // name must stay too: a set in use is kept whole. The folder comes in relative to the
        // root.
        return Narrow(wsFolder) == "2024/01 January/05" && Narrow(wsName) == "10_00_00_0001_1.mif";
    });
    m_llFreeBase = 0; // never reaches the high mark: everything allowed goes
    EXPECT_TRUE(m_Remover.RemoveOldFiles());
    const std::set<std::string> kept = {"10_00_00_0001_1.flv", "10_00_00_0001_1.mfd", "10_00_00_0001_1.mif",
                                        "EventsLog_2024_01_05.txt", "notes.txt"};
    EXPECT_EQ(FilesBelow(day), kept);
    EXPECT_TRUE(fs::exists(outside / "12_00_00_0001_1.flv")) << "a link is never followed";
    EXPECT_TRUE(fs::is_symlink(day / "13_00_00"));
    EXPECT_TRUE(fs::is_symlink(day / "12_00_00_0001_1.flv")) << "nor deleted";
    EXPECT_FALSE(asked.empty());

    // Names in files change nothing: files the server did not write stay.
    m_Configuration.m_bUseNamesInFiles = true;
    // With the check gone the three files of the 10_00_00 set may be deleted. The three deletions
    // of the first run left 30 units free, still below the low mark, so this run starts without a
    // new count.
    m_Remover.SetWritingFileCheck(nullptr);
    EXPECT_TRUE(m_Remover.RemoveOldFiles());
    EXPECT_EQ(FilesBelow(day), (std::set<std::string>{"EventsLog_2024_01_05.txt", "notes.txt"}));
}

TEST(OldFilesRemoverNames, RecordingSetsUnderEitherNaming)
{
    struct SCase
    {
        const char16_t* m_wszName;
        bool m_bRecording;
    };
    // A recording name is a time of three two-digit groups, at least two further non-empty parts
    // joined by underscores, and a non-empty extension without blanks. Capitals, letters outside
    // ASCII and a second extension such as .mif.partial are accepted.
    const SCase cases[] = {
        {u"10_00_00_0007_1.mp4", true},
        {u"10_00_00_0007_1.mif", true},
        {u"10_00_00_0007_1.mif.partial", true},
        {u"23_59_59_Car_7_A_Front_Camera.WAV", true},
        {u"08_15_00_K\u00fcche_Mic.flv", true},
        {u"10_00_00_0007_1", false},     // no extension
        {u"10_00_00_0007_1.", false},    // empty extension
        {u"10_00_00_Car.mp4", false},    // one part only
        {u"10_00_00_Car_.mp4", false},   // empty channel part
        {u"10-00-00_Car_A.mp4", false},  // not the time form
        {u"1a_00_00_Car_A.mp4", false},
        {u"10_00_00_Car A_B.mp4", false}, // a blank is never kept in a name
        {u"10_00_00_Car_A.mp 4", false},
        {u"notes.txt", false},
        {u"EventsLog_2024_01_05.txt", false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(IsRecordingSetFileName(c.m_wszName), c.m_bRecording) << Narrow(c.m_wszName);
}

TEST_F(OldFilesRemoverTest, RunsOnlyWithAConfigurationAndAMeasurement)
{
    Touch(m_Records / "2024/01 January/05/10_00_00_0001_1.flv");
    StartCounting();
    m_bFailMeasurement = true;
    EXPECT_FALSE(m_Remover.RemoveOldFiles());
    m_bFailMeasurement = false;
    m_Configuration.m_wsRootDirectory.clear();
    EXPECT_FALSE(m_Remover.RemoveOldFiles());
    COldFilesRemover unconfigured;
    EXPECT_FALSE(unconfigured.RemoveOldFiles());
    EXPECT_EQ(unconfigured.RemoveAllFiles(u"", 1), 0);
    EXPECT_EQ(CountFiles(), 1);
}

TEST_F(OldFilesRemoverTest, RemoveAllFilesStaysBelowTheRoot)
{
    Touch(m_Records / "2024/01 January/05/10_00_00_0001_1.flv");
    Touch(m_Records / "2024/01 January/06/10_00_00_0001_1.flv");
    Touch(m_Records / "2025/02 February/01/10_00_00_0001_1.flv");
    Touch(m_Base / "outside/keep.flv");
    fs::create_directory_symlink(m_Base / "outside", m_Records / "linked");

    struct SCase
    {
        const char* m_szRelative;
        int32_t m_iDeleted;
    };
    // Each of these would leave the root: by going up, through a link, through the same link with
    // a slash at the end, or by entering 2024 and then climbing two levels.
    const SCase refused[] = {{"../outside", 0}, {"linked", 0}, {"linked/", 0}, {"2024/../..", 0}};
    for (const SCase& c : refused)
        EXPECT_EQ(m_Remover.RemoveAllFiles(Wide(c.m_szRelative), 1), c.m_iDeleted) << c.m_szRelative;
    EXPECT_TRUE(fs::exists(m_Base / "outside/keep.flv"));

    // Two files and the folders 2024, 01 January, 05 and 06.
    EXPECT_EQ(m_Remover.RemoveAllFiles(u"2024/", 1), 6);
    EXPECT_FALSE(fs::exists(m_Records / "2024"));
    // The root's contents, the root itself kept; the link is left alone.
    EXPECT_EQ(m_Remover.RemoveAllFiles(u"", 1), 4);
    EXPECT_TRUE(fs::exists(m_Records));
    EXPECT_TRUE(fs::is_symlink(m_Records / "linked"));
    EXPECT_TRUE(fs::exists(m_Base / "outside/keep.flv"));
}
} // namespace
