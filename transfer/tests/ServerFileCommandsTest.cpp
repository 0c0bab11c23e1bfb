// The server-file commands against a storage folder on disk and a hub that
// grants fixed levels: which files each viewer sees and may touch, paths that
// would leave the storage, and the replies of list, rename and delete.

#include "transfer/ServerFileCommands.h"

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/logging/tests/LoggingTestTools.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
using doctest_tools::CScopedTempDir;
using LoggingTest::CCountingLogger;

// Relative to the storage root, and the default directory of Command() and List().
const char DAY[] = "2024/03 March/05";

// Answers level questions from fields the tests set and notes in vectors what the commands ask of
// it, so a refused command shows as an empty vector. Removing a folder is the one request it also
// carries out on disk.
class CFakeHub : public IServerFilesHub
{
public:
    int32_t GetFileDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext*) override
    {
        auto it = m_DeviceLevels.find(iDeviceID);
        // A device not in the map gets 1, the level at which the list shows nothing but folders.
        return it == m_DeviceLevels.end() ? 1 : it->second;
    }
    int32_t GetFileDefaultAccessLevel(CMessagingConnectionContext*) override { return m_iDefaultLevel; }
    IXMLLogger* GetServerFilesLogger() override { return &m_Logger; }
    CMediaRecorderConfiguration* GetServerFilesConfiguration() override { return &m_Configuration; }
    void SendServerFileReply(SMonitorMessage& message) override { m_Replies.push_back(message); }
    void StartRecordingByCommand(SCaptureDeviceCommand& command) override { m_Started.push_back(command.DeviceID); }
    void StopRecordingByCommand(int32_t iRecordingID) override { m_Stopped.push_back(iRecordingID); }
    int32_t RemoveAllServerFiles(const WideString& wsDirectory, int32_t iStorageSource) override
    {
        // Noted before the removal, as directory@source, so the request is recorded even if the
        // removal fails.
        m_Removed.push_back(ToUtf8(wsDirectory) + "@" + std::to_string(iStorageSource));
        std::error_code error;
        const std::filesystem::path folder =
            std::filesystem::path(ToUtf8(m_Configuration.m_wsRootDirectory)) / ToUtf8(wsDirectory);
        // The error_code overload reports a failure by its return value, the largest count, which
        // the cast turns into -1, instead of throwing into the test.
        return static_cast<int32_t>(std::filesystem::remove_all(folder, error));
    }
    void HandlePlaybackCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext*) override
    {
        m_Playback.push_back(command.Type);
    }
    bool StartFileUpload(SCaptureDeviceCommand& command, CMessagingConnectionContext*) override
    {
        // Always accepted here, so whether a send was allowed is read from m_Uploads and not from
        // the result.
        m_Uploads.push_back(ToUtf8(command.Name));
        return true;
    }

    std::map<int32_t, int32_t> m_DeviceLevels;
    int32_t m_iDefaultLevel = 1;
    CCountingLogger m_Logger{LOG_LEVEL_STATUS};
    CMediaRecorderConfiguration m_Configuration;
    std::vector<SMonitorMessage> m_Replies;
    std::vector<int32_t> m_Started;
    std::vector<int32_t> m_Stopped;
    std::vector<std::string> m_Removed;
    std::vector<int32_t> m_Playback;
    std::vector<std::string> m_Uploads;
};

void WriteText(const std::filesystem::path& path, const std::string& strText)
{
    // Creating the parents first lets a test name a file in a folder that doesn't exist yet.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << strText;
}

// The device number and type vary; the starting time is fixed at 09:00:00 whatever the recording
// is called, so the 10_00_00 recording carries it too.
std::string Description(int iDevice, const char* szType = "Video File")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\">"
           "<kzt:MediaFileExtension>.mp4</kzt:MediaFileExtension><kzt:DeviceID>" +
           std::to_string(iDevice) +
           "</kzt:DeviceID><kzt:StartingTime>2024/03/05 09:00:00</kzt:StartingTime>"
           "<kzt:VideoChannel kzt:Index=\"0\"><kzt:Name>cam</kzt:Name></kzt:VideoChannel><kzt:MediaFileType>" +
           szType + "</kzt:MediaFileType></kzt:MediaFileDescription>";
}

// Each test starts from a fresh storage: a day folder with one recording each for devices 12 and
// 13, ten single files and an empty folder Sub. The levels start at 1, and a test that needs more
// sets them on the hub.
class ServerFileCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Hub.m_Configuration.m_wsRootDirectory = ToUtf16(m_Root.Path().string());
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        // Pairs with the Release in TearDown and keeps the viewer's context alive for the whole
        // test.
        m_pContext->AddRef();
        MakeRecording(DAY, "09_00_00_0012_1", 12);
        MakeRecording(DAY, "10_00_00_0013_1", 13);
        // One file for each kind of name the list tells apart, plus notes.txt, which fits none of
        // them and must not appear in any list. Each holds a single byte, which the reply test
        // checks as the size.
        for (const char* szName : {"DeviceLocations_12.txt", "DeviceEvents_12.txt", "DeviceLog_12.txt",
                                   "transfers_list_12.txt", "ServerLocations.txt", "EventsLog_2024_03_05.txt",
                                   "DebugLog_2024_03_05.txt", "DIAG_modem1.log", "StillImage_20240305_0012.jpg",
                                   "notes.txt"})
            WriteText(Day(szName), "x");
        std::filesystem::create_directories(Day("Sub"));
    }
    void TearDown() override { m_pContext->Release(); }

    std::filesystem::path Day(const std::string& strName) const { return m_Root.Path() / DAY / strName; }
    // A recording is a set of files sharing one base name: .mfd describes it and names its device,
    // .mp4 is the media, and .mif goes along with them. Rename and delete take the base name
    // without an extension.
    void MakeRecording(const std::string& strFolder, const std::string& strName, int iDevice)
    {
        const std::filesystem::path base = m_Root.Path() / strFolder / strName;
        WriteText(base.string() + ".mfd", Description(iDevice));
        // The length is given because the text holds NUL bytes; without it the string would end
        // after the first byte.
        WriteText(base.string() + ".mif", std::string("\x02\0\0\0", 4));
        WriteText(base.string() + ".mp4", "media");
    }
    // Device 12 is filled in for every command, also when the file named belongs to device 13 or
    // to no device. The default empty name suits commands that work on a directory, such as list
    // (35) and delete directory (57).
    SCaptureDeviceCommand Command(int32_t iType, const std::string& strDirectory = DAY, const std::string& strName = "")
    {
        SCaptureDeviceCommand command;
        command.Type = iType;
        command.DeviceID = 12;
        command.MachineRole = mrServer;
        command.MonitorsChain = u"5";
        command.StorageSource = 1;
        command.Directory = ToUtf16(strDirectory);
        command.Name = ToUtf16(strName);
        return command;
    }
    // Names of the list for the viewer.
    std::vector<std::string> List(CMessagingConnectionContext* pContext, const std::string& strDirectory = DAY)
    {
        SMonitorMessage reply;
        std::vector<std::string> names;
        // Calls the list builder directly, so nothing lands in m_Replies. A refusal becomes the
        // single name <refused>, which keeps it apart from the empty list of an empty folder.
        if (!BuildRecordingsList(m_Hub, Command(35, strDirectory), pContext, reply))
            return {"<refused>"};
        for (const SMediaFileEntry& entry : reply.MediaFiles)
            names.push_back(ToUtf8(entry.Name));
        return names;
    }
    // Finds the text anywhere in a message, among the calls logged since the test began; the log
    // is not emptied between the cases of a loop.
    bool Logged(const std::string& strText)
    {
        for (const auto& call : m_Hub.m_Logger.GetCalls())
        {
            if (call.m_sText.find(strText) != std::string::npos)
                return true;
        }
        return false;
    }

    CScopedTempDir m_Root;
    CFakeHub m_Hub;
    CMessagingConnectionContext* m_pContext = nullptr;
};

TEST_F(ServerFileCommandsTest, ListShowsEachViewerWhatItsLevelsAllow)
{
    struct SCase
    {
        const char* m_szWho;
        int32_t m_iLevel12;
        int32_t m_iDefault;
        std::vector<std::string> m_Expected;
    };
    // The order counts, as the lists are compared element by element: the folder first, then the
    // text files by name, the still image, the modem log, and the recordings last. notes.txt is
    // absent even for the server.
    const std::vector<std::string> all = {"Sub",
                                          "DebugLog_2024_03_05.txt",
                                          "DeviceEvents_12.txt",
                                          "DeviceLocations_12.txt",
                                          "DeviceLog_12.txt",
                                          "EventsLog_2024_03_05.txt",
                                          "ServerLocations.txt",
                                          "transfers_list_12.txt",
                                          "StillImage_20240305_0012.jpg",
                                          "DIAG_modem1.log",
                                          "09_00_00_0012_1",
                                          "10_00_00_0013_1"};
    // Going up the levels of device 12, 4 opens its locations, 5 adds its events, transfers list,
    // still image and recording, and 8 adds its device log. EventsLog and ServerLocations follow
    // the default level instead: they are missing at 5 with default 1 and appear at 5 with default
    // 5.
    const SCase cases[] = {
        {"forbidden everywhere", 1, 1, {"Sub"}},
        {"location aware on 12", 4, 1, {"Sub", "DeviceLocations_12.txt"}},
        {"passive on 12",
         5,
         1,
         {"Sub", "DeviceEvents_12.txt", "DeviceLocations_12.txt", "transfers_list_12.txt",
          "StillImage_20240305_0012.jpg", "09_00_00_0012_1"}},
        {"passive on 12, default passive",
         5,
         5,
         {"Sub", "DeviceEvents_12.txt", "DeviceLocations_12.txt", "EventsLog_2024_03_05.txt", "ServerLocations.txt",
          "transfers_list_12.txt", "StillImage_20240305_0012.jpg", "09_00_00_0012_1"}},
        {"administrator on 12 and by default",
         8,
         8,
         {"Sub", "DebugLog_2024_03_05.txt", "DeviceEvents_12.txt", "DeviceLocations_12.txt", "DeviceLog_12.txt",
          "EventsLog_2024_03_05.txt", "ServerLocations.txt", "transfers_list_12.txt", "StillImage_20240305_0012.jpg",
          "DIAG_modem1.log", "09_00_00_0012_1"}},
    };
    for (const SCase& c : cases)
    {
        // Device 13 stays at 1 throughout, so 10_00_00_0013_1 must be missing even in the last
        // case: a default of 8 doesn't stand in for the low level of a known device.
        m_Hub.m_DeviceLevels = {{12, c.m_iLevel12}, {13, 1}};
        m_Hub.m_iDefaultLevel = c.m_iDefault;
        EXPECT_EQ(List(m_pContext), c.m_Expected) << c.m_szWho;
    }
    EXPECT_TRUE(Logged("Media file with no permission rejected from list"));
    // The server itself sees everything but unrelated files.
    EXPECT_EQ(List(nullptr), all);
}

TEST_F(ServerFileCommandsTest, ListReplyCarriesTheCommandAndTheEntries)
{
    SCaptureDeviceCommand command = Command(35);
    // The token has to come back in the reply unchanged, as do the device, the chain and the
    // directory.
    command.ReceiveToken = 77;
    // A null context acts as the server itself, so the reply holds the full list of twelve entries
    // that the indexes below count on.
    ExecuteServerFileCommand(m_Hub, command, nullptr);
    ASSERT_EQ(m_Hub.m_Replies.size(), 1u);
    const SMonitorMessage& reply = m_Hub.m_Replies[0];
    EXPECT_EQ(reply.Type, mmtMediaFilesList);
    EXPECT_EQ(reply.ReceiveToken, 77);
    EXPECT_EQ(reply.DeviceID, 12);
    EXPECT_EQ(ToUtf8(reply.MonitorsChain), "5");
    EXPECT_EQ(ToUtf8(reply.Directory), DAY);
    EXPECT_EQ(reply.StorageHostType, mrServer);
    EXPECT_GT(reply.FreeSpaceMBytes, 0);
    // Recordings come last and there are two, so with twelve entries this is index 10,
    // 09_00_00_0012_1.
    const SMediaFileEntry& recording = reply.MediaFiles[reply.MediaFiles.size() - 2];
    EXPECT_EQ(recording.MediaType, mftVideoFile);
    EXPECT_EQ(recording.DeviceID, 12);
    EXPECT_EQ(recording.VideoChannel, 0);
    EXPECT_EQ(ToUtf8(recording.MediaFileExtension), ".mp4");
    // The same text that Description() wrote into the .mfd file.
    EXPECT_EQ(ToUtf8(recording.StartingTime), "2024/03/05 09:00:00");
    // Index 2 follows Sub and DebugLog_2024_03_05.txt.
    const SMediaFileEntry& events = reply.MediaFiles[2];
    EXPECT_EQ(ToUtf8(events.Name), "DeviceEvents_12.txt");
    EXPECT_EQ(events.MediaType, mftEventsLog);
    EXPECT_EQ(events.Size, 1);
    // Only the length is checked: 19 characters are what a time such as 2024/03/05 09:00:00 takes.
    EXPECT_EQ(events.EndingTime.size(), 19u);
    // The root lists its folders; an empty folder says so in the log.
    EXPECT_EQ(List(nullptr, ""), std::vector<std::string>{"2024"});
    // An empty folder holds no recording, which is what the log says.
    EXPECT_TRUE(List(nullptr, std::string(DAY) + "/Sub").empty());
    EXPECT_TRUE(Logged("No media files confirmed."));
}

TEST_F(ServerFileCommandsTest, PathsThatLeaveTheStorageAreRefused)
{
    // Level 8 on the device and by default rules out permission as the reason for a refusal,
    // leaving the path itself.
    m_Hub.m_DeviceLevels = {{12, 8}};
    m_Hub.m_iDefaultLevel = 8;
    // The folder has to exist for a/../.. to resolve on disk to the parent of the root.
    std::filesystem::create_directories(m_Root.Path() / "a");
    // The outside folder is a sibling whose path begins with the whole path of the root, as
    // /tmp/x-out does for /tmp/x. Comparing the two as plain text prefixes would wrongly place it
    // inside the storage.
    const std::filesystem::path outside = m_Root.Path().parent_path() / (m_Root.Path().filename().string() + "-out");
    std::filesystem::create_directories(outside);
    // Carries the name the commands below ask for, so a command that followed the link would find
    // a real recording of device 12 to rename, delete or send.
    WriteText(outside / "09_00_00_0012_1.mfd", Description(12));
    std::filesystem::create_directory_symlink(outside, m_Root.Path() / "link");
    // Covers climbing with either kind of slash, an absolute path, an empty component, an embedded
    // NUL and a symbolic link out of the root with and without a trailing slash. a//b is refused
    // although it would stay inside. The NUL case gives its length, or the string would end at the
    // a.
    for (const std::string& strDirectory :
         {std::string(".."), std::string("a/../.."), std::string("/etc"), std::string("a//b"), std::string("..\\x"),
          std::string("a\\..\\.."), std::string("a\0b", 3), std::string("link"), std::string("link/")})
    {
        EXPECT_EQ(List(m_pContext, strDirectory), std::vector<std::string>{"<refused>"}) << strDirectory;
        // 44 renames, 45 deletes a recording, 57 deletes a directory and 59 sends a file. Each has
        // its own message for a bad directory, checked after the loop.
        for (int32_t iType : {44, 45, 57, 59})
        {
            SCaptureDeviceCommand command = Command(iType, strDirectory, "09_00_00_0012_1");
            // A valid new name, so a refused rename can't be put down to it.
            command.NewName = u"renamed";
            ExecuteServerFileCommand(m_Hub, command, m_pContext);
        }
    }
    // A refusal is logged but not answered: the viewer gets no reply at all.
    EXPECT_TRUE(m_Hub.m_Replies.empty());
    EXPECT_TRUE(m_Hub.m_Removed.empty());
    EXPECT_TRUE(m_Hub.m_Uploads.empty());
    EXPECT_TRUE(std::filesystem::exists(outside / "09_00_00_0012_1.mfd"));
    EXPECT_TRUE(Logged("Send recordings list - invalid relative directory"));
    EXPECT_TRUE(Logged("Rename recording invalid relative directory"));
    EXPECT_TRUE(Logged("Delete recording invalid relative directory"));
    EXPECT_TRUE(Logged("Delete directory invalid relative directory"));
    EXPECT_TRUE(Logged("Send file invalid relative directory"));
    // Names with a separator or NUL.
    for (const std::string& strName : {std::string("../09_00_00_0012_1"), std::string("a/b"), std::string("x\0y", 3),
                                       std::string(".."), std::string("")})
    {
        // 57 is left out because it works on the directory alone, and the directory here is a
        // valid one.
        for (int32_t iType : {44, 45, 59})
        {
            SCaptureDeviceCommand command = Command(iType, DAY, strName);
            command.NewName = u"renamed";
            ExecuteServerFileCommand(m_Hub, command, m_pContext);
        }
        // The bad names are tried once more as the new name of an existing recording, since a
        // rename has to check both names. The two checks log different messages.
        SCaptureDeviceCommand command = Command(44, DAY, "09_00_00_0012_1");
        command.NewName = ToUtf16(strName);
        ExecuteServerFileCommand(m_Hub, command, m_pContext);
    }
    EXPECT_TRUE(m_Hub.m_Replies.empty());
    EXPECT_TRUE(m_Hub.m_Uploads.empty());
    EXPECT_TRUE(std::filesystem::exists(Day("09_00_00_0012_1.mfd")));
    EXPECT_TRUE(Logged("Rename recording invalid file name"));
    EXPECT_TRUE(Logged("Rename recording invalid new file name"));
    EXPECT_TRUE(Logged("Delete recording invalid file name"));
    EXPECT_TRUE(Logged("Send file invalid file name"));
    // The folder lies beside m_Root and not in it, so it is removed here.
    std::filesystem::remove_all(outside);
}

TEST_F(ServerFileCommandsTest, RenameDeleteAndSendFollowTheFileDevice)
{
    struct SCase
    {
        const char* m_szName;
        int32_t m_iLevel12;
        int32_t m_iDefault;
        bool m_bChange;   // rename and delete
        bool m_bSend;
        const char* m_szLog;
    };
    // The first two rows show the boundary for a recording: 6 on its device allows changing it,
    // while 5 still allows sending. Sending needs less for a locations file (4) and more than 5
    // for a device log. ServerLocations.txt belongs to no device and goes by the default level, so
    // a 1 on device 12 doesn't matter.
    const SCase cases[] = {
        {"09_00_00_0012_1", 6, 1, true, true, nullptr},
        {"09_00_00_0012_1", 5, 1, false, true, "Server file access denied by device feature"},
        {"DeviceLocations_12.txt", 4, 1, false, true, "Server file access denied by device feature"},
        {"DeviceLog_12.txt", 5, 1, false, false, "Server file access denied by device feature"},
        {"ServerLocations.txt", 1, 5, false, true, "Server file access denied by default permission"},
        // Allowed, but only recording sets are renamed.
        {"ServerLocations.txt", 1, 6, false, true, nullptr},
        {"notes.txt", 8, 8, false, false, "Server file access denied of unidentified file"},
    };
    for (const SCase& c : cases)
    {
        m_Hub.m_DeviceLevels = {{12, c.m_iLevel12}};
        m_Hub.m_iDefaultLevel = c.m_iDefault;
        m_Hub.m_Uploads.clear();
        m_Hub.m_Replies.clear();
        SCaptureDeviceCommand send = Command(59, DAY, c.m_szName);
        // Sending comes before the rename, which in the first case takes the file's old name away.
        ExecuteServerFileCommand(m_Hub, send, m_pContext);
        EXPECT_EQ(m_Hub.m_Uploads.size(), c.m_bSend ? 1u : 0u) << c.m_szName;
        SCaptureDeviceCommand rename = Command(44, DAY, c.m_szName);
        rename.NewName = u"renamed";
        ExecuteServerFileCommand(m_Hub, rename, m_pContext);
        if (c.m_bChange)
        {
            // The reply is the folder's new listing.
            ASSERT_EQ(m_Hub.m_Replies.size(), 1u) << c.m_szName;
            EXPECT_EQ(m_Hub.m_Replies[0].Type, mmtMediaFilesList);
            // Undone with a null context, so that no level stands in the way and the next case
            // finds the recording under its old name. The extra reply this makes is dropped when
            // that case clears m_Replies.
            SCaptureDeviceCommand back = Command(44, DAY, "renamed");
            back.NewName = ToUtf16(c.m_szName);
            ExecuteServerFileCommand(m_Hub, back, nullptr);
        }
        else
            EXPECT_TRUE(m_Hub.m_Replies.empty()) << c.m_szName;
        // A name without a dot is a recording's base name and is checked through its .mfd; the
        // others are complete file names. In every case the file must end up under its original
        // name.
        EXPECT_TRUE(std::filesystem::exists(Day(std::string(c.m_szName) +
                                                (std::string(c.m_szName).find('.') == std::string::npos ? ".mfd" : ""))))
            << c.m_szName;
        if (c.m_szLog)
        {
            EXPECT_TRUE(Logged(c.m_szLog)) << c.m_szName;
        }
    }
    // Deleting with the right level removes the whole set and lists again.
    m_Hub.m_DeviceLevels = {{12, 6}};
    m_Hub.m_Replies.clear();
    // Level 6 on device 12 is enough, the same level that allowed the rename above.
    SCaptureDeviceCommand deletion = Command(45, DAY, "09_00_00_0012_1");
    ExecuteServerFileCommand(m_Hub, deletion, m_pContext);
    ASSERT_EQ(m_Hub.m_Replies.size(), 1u);
    EXPECT_TRUE(Logged("Delete Recording Manually"));
    for (const char* szSuffix : {".mfd", ".mif", ".mp4"})
        EXPECT_FALSE(std::filesystem::exists(Day(std::string("09_00_00_0012_1") + szSuffix))) << szSuffix;
    // A recording whose description is gone cannot be touched remotely.
    std::filesystem::remove(Day("10_00_00_0013_1.mfd"));
    // The default is still 8 from the last case above, and neither that nor 8 on device 13 opens
    // the file once its .mfd is gone.
    m_Hub.m_DeviceLevels = {{13, 8}};
    SCaptureDeviceCommand orphan = Command(45, DAY, "10_00_00_0013_1.mp4");
    ExecuteServerFileCommand(m_Hub, orphan, m_pContext);
    EXPECT_TRUE(std::filesystem::exists(Day("10_00_00_0013_1.mp4")));
}

TEST_F(ServerFileCommandsTest, DeleteDirectoryNeedsItsLevelAndListsTheParent)
{
    // The folder named after the device is what ties the paths below to device 12; the day folder
    // from SetUp names no device.
    MakeRecording("Device 12/2024/03 March/05", "11_00_00_0012_1", 12);
    struct SCase
    {
        const char* m_szDirectory;
        int32_t m_iLevel12;
        int32_t m_iDefault;
        bool m_bDeleted;
    };
    // The fourth row has both levels at 6 and a trailing slash, which is accepted. The last row
    // needs no device level, as its path names no device, so 1 on device 12 doesn't stop it. It
    // must stay last: its parent is DAY, which the check of the final reply expects.
    const SCase cases[] = {
        {"", 8, 7, false},                         // the whole storage takes the administrator
        {"Device 12/2024", 5, 6, false},           // a device's folder takes deleting its recordings
        {"Device 12/2024/03 March", 6, 5, false},  // and the command's default level
        {"Device 12/2024/03 March/", 6, 6, true},
        {"2024/03 March/05/Sub", 1, 6, true},
    };
    for (const SCase& c : cases)
    {
        m_Hub.m_DeviceLevels = {{12, c.m_iLevel12}};
        m_Hub.m_iDefaultLevel = c.m_iDefault;
        m_Hub.m_Replies.clear();
        m_Hub.m_Removed.clear();
        SCaptureDeviceCommand command = Command(57, c.m_szDirectory);
        ExecuteServerFileCommand(m_Hub, command, m_pContext);
        // A refused command neither reaches the hub's removal nor gets a reply; an allowed one
        // causes exactly one of each.
        EXPECT_EQ(m_Hub.m_Removed.size(), c.m_bDeleted ? 1u : 0u) << c.m_szDirectory;
        EXPECT_EQ(m_Hub.m_Replies.size(), c.m_bDeleted ? 1u : 0u) << c.m_szDirectory;
    }
    EXPECT_TRUE(Logged("Delete directory permission denied"));
    EXPECT_TRUE(Logged("Delete Recording Directory Manually"));
    // The reply lists the parent folder.
    EXPECT_EQ(ToUtf8(m_Hub.m_Replies.back().Directory), DAY);
    // The fake hub deletes on disk, so these two checks see the result of the fourth and fifth
    // cases.
    EXPECT_FALSE(std::filesystem::exists(Day("Sub")));
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "Device 12/2024/03 March"));
}

TEST_F(ServerFileCommandsTest, RecordingAndPlaybackCommandsGoToTheirOwners)
{
    // 13 starts a recording, 14 stops one, and the numbers from 36 to 103 are playback commands
    // handed on as they are. 12 and 100 are not server file commands and must leave no trace in
    // the vectors checked below.
    for (int32_t iType : {13, 14, 36, 37, 38, 39, 40, 41, 42, 43, 72, 93, 96, 99, 103, 12, 100})
    {
        SCaptureDeviceCommand command = Command(iType);
        // For a stop, Index holds the recording's ID, so 4 is what m_Stopped must show; a start
        // goes by DeviceID instead.
        command.Index = 4;
        // The levels are left at 1 here and the commands still reach the hub.
        ExecuteServerFileCommand(m_Hub, command, m_pContext);
        EXPECT_EQ(IsServerFileCommandType(iType), iType != 12 && iType != 100) << iType;
    }
    EXPECT_EQ(m_Hub.m_Started, std::vector<int32_t>{12});
    EXPECT_EQ(m_Hub.m_Stopped, std::vector<int32_t>{4});
    EXPECT_EQ(m_Hub.m_Playback, (std::vector<int32_t>{36, 37, 38, 39, 40, 41, 42, 43, 72, 93, 96, 99, 103}));
}
} // namespace
