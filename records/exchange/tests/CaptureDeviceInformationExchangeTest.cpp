/*
 * Drives a device information exchange through its monitor slots, its queries and its start-up and
 * stop helpers, against a scheduler and a hub made for the test. The fixture gives the fake
 * scheduler to the fake hub, the exchange picks it up in Init, and a test decides when the waiting
 * removals run by calling RunAll. Results are read from the exchange's answers, from the files in
 * a temporary folder, and from the tasks and commands the fakes recorded. A test whose calls leave
 * removals waiting runs or flushes them before it ends, because TearDown expects an empty queue.
 */
#include "records/exchange/CaptureDeviceInformationExchange.h"

#include "documents/XMLDocument.h"
#include "documents/tests/DocumentsTestTools.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
// A scheduler whose time the test moves: tasks run only from RunAll.
class CFakeScheduler : public IScheduler
{
public:
    // One task as it was scheduled, kept whole so that RemoveTasks can match it and RunAll can
    // call it.
    struct SEntry
    {
        // Microseconds, recorded for the tests to look at; nothing here waits for them.
        int64_t llDelay;
        const char* szName;
        IScheduledTask* pTask;
        PFN_SCHEDULED_TASK pfnExecute;
        // Called in place of pfnExecute when the task is withdrawn, so that what the task holds
        // can be let go; may be null.
        PFN_SCHEDULED_TASK_ABORT pfnAbort;
        void* pParameter;
        int32_t iValue;
    };

    // Counts without deleting, since the scheduler is a member of the fixture.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }

    // Takes every task in order of arrival and merges nothing. A queue of length 1 after two equal
    // disconnections therefore shows that the exchange itself keeps a device at one task.
    bool Schedule(int64_t llDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute,
                  PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter, int32_t iValue) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        m_Entries.push_back({llDelay, szName, pTask, pfnExecute, pfnAbort, pParameter, iValue});
        return true;
    }
    // Withdraws the first task that agrees in all four keys. Two exchanges that both wait for
    // device 1 have the same function and value, so the task or the parameter has to tell them
    // apart.
    bool RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        SEntry removed{};
        {
            std::lock_guard<std::recursive_mutex> lock(m_Mutex);
            auto it = std::find_if(m_Entries.begin(), m_Entries.end(), [&](const SEntry& entry) {
                return entry.pTask == pTask && entry.pfnExecute == pfnExecute && entry.pParameter == pParameter &&
                       entry.iValue == iValue;
            });
            if (it == m_Entries.end())
                return false;
            removed = *it;
            m_Entries.erase(it);
        }
        // The entry is erased and the lock released before the callback runs: it may give up a
        // reference on the exchange or take other locks, and holding the scheduler's lock
        // meanwhile could deadlock with a thread that schedules under one of those.
        if (removed.pfnAbort)
            removed.pfnAbort(this, removed.pParameter, removed.iValue);
        return true;
    }
    int RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK) override
    {
        ADD_FAILURE() << "removing every task of a function would reach other owners' tasks";
        return 0;
    }
    // These answer as an idle scheduler would, whatever m_Entries holds; of the plain queries,
    // GetQueueLength looks at the real list.
    int AbortAll() override { return 0; }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK) override { return false; }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int DumpQueue(char*, int) override { return 0; }
    bool Wait(CWaitableEvent*, uint32_t) override { return false; }
    int GetQueueLength() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return static_cast<int>(m_Entries.size());
    }

    // Time passes: every waiting task runs once.
    void RunAll()
    {
        // The list is swapped out under the lock and run outside it, so a task may schedule again
        // without changing the vector being walked; what it adds waits for the next RunAll. Two
        // threads in RunAll also cannot get the same task.
        std::vector<SEntry> entries;
        {
            std::lock_guard<std::recursive_mutex> lock(m_Mutex);
            entries.swap(m_Entries);
        }
        for (const SEntry& entry : entries)
        {
            // A wish to be armed again is dropped: one Schedule gives one run.
            bool bRearm = false;
            entry.pfnExecute(this, entry.pParameter, entry.iValue, &bRearm);
        }
    }
    std::vector<SEntry> Entries()
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return m_Entries;
    }

    // 1 stands for the fixture, so 1 after a stop means that the exchange gave its reference back.
    int m_iRefs = 1;
    // Guards m_Entries, which the concurrency test changes from several threads.
    std::recursive_mutex m_Mutex;
    std::vector<SEntry> m_Entries;
};

// A hub with a live side of its own and a record of the commands sent.
class CFakeHub : public CNullMessagingHub, public IHasLastDeviceStatus
{
public:
    // Init takes the exchange's scheduler from here, so SetUp has to set it before Make runs.
    IScheduler* GetStorageScheduler() override { return m_pScheduler; }
    // Keeps a copy and reports success, which lets a test count the self image requests and read
    // their hash.
    bool SendCommandToDeviceAsMonitor(SCaptureDeviceCommand& command, bool) override
    {
        m_Commands.push_back(command);
        return true;
    }
    // Returns an id without setting it on the handler and takes no reference. A test that wants
    // the handler to outlive its owner has to add one itself.
    int32_t RegisterMonitorHandler(IMonitorHandler* pHandler) override
    {
        m_pRegistered = pHandler;
        return 3;
    }
    void SetLastDeviceStatusProvider(IHasLastDeviceStatus* pProvider) override { m_pProvider = pProvider; }

    // No live side for configuration, fences and images, so these questions go on to the
    // exchange's entry.
    bool GetLastDeviceConfig(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceFences(int32_t, std::vector<SFence>&) override { return false; }
    // With the exchange as provider and m_bAskProvider set, a question for an unknown device goes
    // from the exchange to the hub and back to the exchange; that inner question has to end
    // without asking the hub again.
    bool GetLastDeviceName(int32_t iDeviceID, WideString& wsName) override
    {
        auto it = m_LiveNames.find(iDeviceID);
        if (it == m_LiveNames.end())
            // A hub may hand the question on to its provider.
            return m_bAskProvider && m_pProvider && m_pProvider->GetLastDeviceName(iDeviceID, wsName);
        wsName = it->second;
        return true;
    }
    bool GetLastDeviceSelfImage(int32_t, std::string&, WideString&, WideString&) override { return false; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        auto it = m_LiveNames.find(iDeviceID);
        if (it == m_LiveNames.end())
            return false;
        status.DeviceID = iDeviceID;
        status.Name = it->second;
        return true;
    }
    bool GetDeviceFenceName(int32_t, int32_t, WideString&) override { return false; }

    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }

    int m_iRefs = 1;
    IScheduler* m_pScheduler = nullptr;
    IMonitorHandler* m_pRegistered = nullptr;
    IHasLastDeviceStatus* m_pProvider = nullptr;
    bool m_bAskProvider = false;
    // An id in this map has live data for the name and status questions.
    std::map<int32_t, WideString> m_LiveNames;
    std::vector<SCaptureDeviceCommand> m_Commands;
};

// Binary mode keeps image bytes as they are. A missing file gives an empty string, not a failure.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns the folder, the fakes and at most one exchange from Make. TearDown releases the exchange
// while the hub and the scheduler still exist.
class ExchangeTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Hub.m_pScheduler = &m_Scheduler; }
    void TearDown() override
    {
        // Null in the start-up test, which makes its exchange through the helper. The queue is
        // checked after the release because a task left waiting would still hold a reference on
        // the exchange.
        if (m_pExchange)
            m_pExchange->Release();
        EXPECT_EQ(m_Scheduler.GetQueueLength(), 0);
    }

    // The hub is handed over before Init, which asks it for the scheduler. The reference added
    // here is the one TearDown gives back.
    CCaptureDeviceInformationExchange* Make(bool bFiles)
    {
        m_pExchange = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
        m_pExchange->AddRef();
        m_pExchange->SetProtocolManagement(&m_Hub);
        m_pExchange->Init(bFiles ? Root() : WideString());
        return m_pExchange;
    }
    WideString Root() const { return ToUtf16(m_Folder.Path().string()); }
    // The folder's name is the decimal id: device 7 has its status in 7/Status.xml below the root.
    std::filesystem::path DeviceFile(int iDeviceID, const char* szName) const
    {
        return m_Folder.Path() / std::to_string(iDeviceID) / szName;
    }
    static CCaptureDeviceStatus Status(int32_t iDeviceID, const char16_t* wszName)
    {
        CCaptureDeviceStatus status;
        status.DeviceID = iDeviceID;
        status.Name = wszName;
        return status;
    }

    doctest_tools::CScopedTempDir m_Folder;
    CFakeScheduler m_Scheduler;
    CFakeHub m_Hub;
    CCaptureDeviceInformationExchange* m_pExchange = nullptr;
};

// The later status replaces the earlier one, and the disconnection merely arms a task. The file
// appears when that task runs, and a query afterwards loads the entry from it again.
TEST_F(ExchangeTest, ADisconnectedDeviceIsWrittenAndDropped60SecondsLater)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    pExchange->AcceptCaptureDeviceStatus(Status(7, u"First"));
    pExchange->AcceptCaptureDeviceStatus(Status(7, u"Second"));
    pExchange->HandleDeviceDisconnected(7);
    ASSERT_EQ(m_Scheduler.Entries().size(), 1u);
    EXPECT_EQ(m_Scheduler.Entries()[0].llDelay, 60000000);
    EXPECT_STREQ(m_Scheduler.Entries()[0].szName, "remove device info from map");
    // Not written yet: that is left to the removal.
    EXPECT_FALSE(std::filesystem::exists(DeviceFile(7, "Status.xml")));
    m_Scheduler.RunAll();
    EXPECT_EQ(pExchange->GetEntryCount(), 0);

    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(ToUtf16(DeviceFile(7, "Status.xml").string()));
    ASSERT_TRUE(root.IsValid());
    // The status record is a child of the file's root element, not the root itself.
    EXPECT_TRUE(root.GetChild(u"kzt:CaptureDeviceStatus").IsValid());
    EXPECT_NE(ReadText(DeviceFile(7, "Status.xml")).find("Second"), std::string::npos);

    // Not connected: the name comes from the folder, and the answer arms a removal.
    WideString wsName;
    ASSERT_TRUE(pExchange->GetLastDeviceName(7, wsName));
    EXPECT_EQ(wsName, u"Second");
    EXPECT_EQ(m_Scheduler.Entries().size(), 1u);
    // Clears the task the query armed, which TearDown would otherwise report.
    m_Scheduler.RunAll();
    EXPECT_EQ(pExchange->GetEntryCount(), 0);
}

// Without a folder the removal discards the entry: device 7 is answered from memory until the task
// runs and is unknown afterwards.
TEST_F(ExchangeTest, WithoutFilesNothingIsWrittenAndTheEntryEnds)
{
    CCaptureDeviceInformationExchange* pExchange = Make(false);
    pExchange->AcceptCaptureDeviceStatus(Status(7, u"Van"));
    CCaptureDeviceStatus status;
    ASSERT_TRUE(pExchange->GetLastDeviceStatus(7, status));
    EXPECT_EQ(status.Name, u"Van");
    pExchange->HandleDeviceDisconnected(7);
    m_Scheduler.RunAll();
    EXPECT_FALSE(std::filesystem::exists(m_Folder.Path() / "7"));
    EXPECT_FALSE(pExchange->GetLastDeviceStatus(7, status));
}

// Device 5 is answered by the hub and needs no entry. For the other ids the entry a query makes
// has to leave within the same call, with no task, no folder and no command behind it; -1 and the
// largest id take the same path.
TEST_F(ExchangeTest, QueriesAskTheLiveSideFirstAndUnknownIdsLeaveNoEntry)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    m_Hub.m_LiveNames[5] = u"Live";
    WideString wsName;
    ASSERT_TRUE(pExchange->GetLastDeviceName(5, wsName));
    EXPECT_EQ(wsName, u"Live");
    // Ids from outside requests: no live data, no files, nothing kept.
    CCaptureDeviceStatus status;
    for (int32_t iDeviceID : {9, 10, 11, -1, 0x7fffffff})
        EXPECT_FALSE(pExchange->GetLastDeviceStatus(iDeviceID, status));
    CCaptureDeviceConfiguration config;
    EXPECT_FALSE(pExchange->GetLastDeviceConfig(12, config));
    std::string image;
    WideString wsExtension;
    std::string strHash;
    EXPECT_FALSE(pExchange->GetLastDeviceSelfImageWithHash(13, image, wsExtension, strHash));
    // The image query on 13 sends nothing, whereas the same query on a device with an entry does
    // send a request.
    EXPECT_TRUE(m_Hub.m_Commands.empty());
    EXPECT_EQ(pExchange->GetEntryCount(), 0);
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_Folder.Path() / "9"));
}

// Device 3 has no live name, so the question runs from the exchange through the hub back to the
// exchange and has to come to an end there. Device 4 runs the same circle and ends in a plain
// false.
TEST_F(ExchangeTest, AHubThatAsksItsProviderBackDoesNotLoop)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    UseDeviceInformationExchange(&m_Hub, pExchange);
    m_Hub.m_bAskProvider = true;
    pExchange->AcceptCaptureDeviceStatus(Status(3, u"Kept"));
    WideString wsName;
    ASSERT_TRUE(pExchange->GetLastDeviceName(3, wsName));
    EXPECT_EQ(wsName, u"Kept");
    EXPECT_FALSE(pExchange->GetLastDeviceName(4, wsName));
    pExchange->Flush();
}

// The second call must not add a second task for device 33, and the task has to cope with finding
// no entry.
TEST_F(ExchangeTest, ADisconnectionWithoutAnEntryArmsATaskThatDoesNothing)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    pExchange->HandleDeviceDisconnected(33);
    pExchange->HandleDeviceDisconnected(33);
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 1);
    m_Scheduler.RunAll();
    EXPECT_EQ(pExchange->GetEntryCount(), 0);
}

// The model is looked for first: in a file that was not written, no secret would be found either.
TEST_F(ExchangeTest, TheConfigurationFileHoldsNoDevicePassword)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    CCaptureDeviceConfiguration config;
    config.DeviceID = 8;
    config.Password = u"SecretOne";
    config.SMSCommandAuthCode = u"SecretTwo";
    config.ConfigPassword = u"SecretThree";
    config.DeviceModel = u"Model X";
    pExchange->AcceptCaptureDeviceConfig(config);
    pExchange->Flush();
    const std::string strText = ReadText(DeviceFile(8, "Config.xml"));
    EXPECT_NE(strText.find("Model X"), std::string::npos);
    for (const char* szSecret : {"SecretOne", "SecretTwo", "SecretThree"})
        EXPECT_EQ(strText.find(szSecret), std::string::npos) << szSecret;
    CCaptureDeviceConfiguration back;
    // Flush emptied the map, so this answer is read from the file and its password is empty
    // although the device had sent one.
    ASSERT_TRUE(pExchange->GetLastDeviceConfig(8, back));
    EXPECT_EQ(back.DeviceModel, u"Model X");
    EXPECT_TRUE(back.Password.empty());
    pExchange->Flush();
}

TEST_F(ExchangeTest, AFlushOfManyDevicesWritesEveryOneOfThem)
{
    // Enough devices for the flush to share the writing out; each device's
    // files hold its own records, and the entries are gone afterwards.
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    constexpr int32_t DEVICES = 700;
    for (int32_t i = 1; i <= DEVICES; ++i)
    {
        CCaptureDeviceConfiguration config;
        config.DeviceID = i;
        config.DeviceModel = u"Model " + ToUtf16(std::to_string(i));
        pExchange->AcceptCaptureDeviceConfig(config);
        pExchange->AcceptCaptureDeviceStatus(Status(i, (u"Device " + ToUtf16(std::to_string(i))).c_str()));
    }
    EXPECT_EQ(pExchange->GetEntryCount(), DEVICES);
    pExchange->Flush();
    EXPECT_EQ(pExchange->GetEntryCount(), 0);
    for (int32_t i = 1; i <= DEVICES; ++i)
    {
        // The character after the number keeps the ids apart: "Device 1<" does not occur in
        // "Device 10<". The name is element text and ends in an angle bracket, the model is an
        // attribute and ends in a quote.
        EXPECT_NE(ReadText(DeviceFile(i, "Status.xml")).find("Device " + std::to_string(i) + "<"), std::string::npos)
            << i;
        EXPECT_NE(ReadText(DeviceFile(i, "Config.xml")).find("Model " + std::to_string(i) + "\""),
                  std::string::npos)
            << i;
    }
}

// Each case has a device id of its own and thus a fresh folder. ".PNG12345" has exactly the 8
// characters allowed after the dot, ".toolong123" has 10.
TEST_F(ExchangeTest, SelfImagesAreKeptOnlyUnderSafeExtensions)
{
    struct SCase
    {
        const char16_t* wszExtension;
        const char* szFile; // null: no file
    };
    const SCase cases[] = {
        {u".jpg", "SelfImage.jpg"},
        {u".PNG12345", "SelfImage.PNG12345"},
        {u"", nullptr},
        {u".", nullptr},
        {u".toolong123", nullptr},
        {u"/../../x", nullptr},
        {u".j/p", nullptr},
        {u".j\\p", nullptr},
        {u".jp g", nullptr},
    };
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    int32_t iDeviceID = 20;
    for (const SCase& test : cases)
    {
        uint8_t abImage[] = {1, 2, 3, 4};
        SMonitorMessage message;
        message.Type = mmtSelfImageUpdate;
        message.DeviceID = iDeviceID;
        message.Data = abImage;
        message.DataSize = 4;
        message.MediaFileExtension = test.wszExtension;
        pExchange->HandleSelfImageUpdate(message);
        pExchange->Flush();
        const std::filesystem::path folder = m_Folder.Path() / std::to_string(iDeviceID);
        std::vector<std::string> names;
        // For a refused extension the folder may be missing altogether; names then stays empty.
        if (std::filesystem::exists(folder))
            for (const auto& item : std::filesystem::directory_iterator(folder))
                names.push_back(item.path().filename().string());
        if (test.szFile)
        {
            // The whole listing is compared, so a second file beside the image would fail too.
            ASSERT_EQ(names, std::vector<std::string>{test.szFile});
            std::string image;
            WideString wsExtension;
            std::string strHash;
            // The map is empty after Flush, so the bytes, the extension and the hash come from the
            // stored file and its name.
            ASSERT_TRUE(pExchange->GetLastDeviceSelfImageWithHash(iDeviceID, image, wsExtension, strHash));
            EXPECT_EQ(image, std::string("\x01\x02\x03\x04", 4));
            EXPECT_EQ(wsExtension, test.wszExtension);
            EXPECT_EQ(strHash, "08D6C05A21512A79A1DFEB9D2A8F262F");
            pExchange->Flush();
        }
        else
            EXPECT_TRUE(names.empty());
        // Where "/../../x" would lead if it were appended as it is: from SelfImage in the device
        // folder two steps up, to x in the root.
        EXPECT_FALSE(std::filesystem::exists(m_Folder.Path() / "x"));
        ++iDeviceID;
    }
}

// A query for an image that is missing sends one request, and later queries stay quiet until
// availability has gone and come back. In the table a positive value takes it away and 0 restores
// it, so the count runs 1, 2, 2, 3 and then stays at 3.
TEST_F(ExchangeTest, TheSelfImageIsAskedForAgainWhenTheDeviceIsFullyAvailable)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    // Make does not register the exchange with the hub, so the id is set by hand.
    pExchange->SetHandlerId(3);
    pExchange->AcceptCaptureDeviceStatus(Status(4, u"Cam"));
    std::string image;
    WideString wsExtension;
    // Goes in as the hash the caller already has; with no image stored it is left alone and turns
    // up in the command.
    std::string strHash = "caller's";
    EXPECT_FALSE(pExchange->GetLastDeviceSelfImageWithHash(4, image, wsExtension, strHash));
    ASSERT_EQ(m_Hub.m_Commands.size(), 1u);
    EXPECT_EQ(m_Hub.m_Commands[0].Type, 113);
    EXPECT_EQ(m_Hub.m_Commands[0].DeviceID, 4);
    EXPECT_EQ(m_Hub.m_Commands[0].Hash, "caller's");
    // The same question while the first request is out: no second command.
    pExchange->GetLastDeviceSelfImageWithHash(4, image, wsExtension, strHash);
    EXPECT_EQ(m_Hub.m_Commands.size(), 1u);

    struct SStep
    {
        bool bExtension;   // a status extension, else an event
        int32_t iType;     // event type
        int64_t llValue;   // Online, or the event's value
        size_t uiCommands; // commands after the next query
    };
    const SStep steps[] = {
        {true, 0, 1700000000, 1}, // limited availability: no new request
        {true, 0, 0, 2},          // fully available again: one request
        {false, 28, 1700000000, 2},
        {false, 28, 0, 3},
        {false, 34, 1, 3}, // global time support changes no availability
        {false, 28, -5, 3}, // still full availability: nothing changes
    };
    for (const SStep& step : steps)
    {
        if (step.bExtension)
        {
            CCaptureDeviceStatusExtension extension;
            extension.DeviceID = 4;
            extension.SetOnline(step.llValue);
            pExchange->AcceptCaptureDeviceStatusExtension(extension);
        }
        else
        {
            SCaptureDeviceEvent event;
            event.Type = step.iType;
            event.DeviceID = 4;
            event.Value = step.llValue;
            pExchange->HandleDeviceEvent(event);
        }
        // The step changes the state and the query gets its chance to send a request; the count is
        // cumulative over the steps.
        pExchange->GetLastDeviceSelfImageWithHash(4, image, wsExtension, strHash);
        EXPECT_EQ(m_Hub.m_Commands.size(), step.uiCommands) << step.iType << " " << step.llValue;
    }
    pExchange->Flush();
}

// Both messages go through the dispatch, not straight to the slots. The file shows that the image
// arrived, the task with value 40 that the disconnection did.
TEST_F(ExchangeTest, MonitorMessagesReachItThroughTheHandlerDispatch)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    uint8_t abImage[] = {9, 9};
    SMonitorMessage image;
    image.Type = mmtSelfImageUpdate;
    image.DeviceID = 40;
    image.Data = abImage;
    image.DataSize = 2;
    image.MediaFileExtension = u".png";
    pExchange->DispatchMonitorMessage(image);
    SMonitorMessage gone;
    gone.Type = mmtDeviceDisconnection;
    gone.DeviceID = 40;
    pExchange->DispatchMonitorMessage(gone);
    ASSERT_EQ(m_Scheduler.Entries().size(), 1u);
    EXPECT_EQ(m_Scheduler.Entries()[0].iValue, 40);
    m_Scheduler.RunAll();
    EXPECT_EQ(ReadText(DeviceFile(40, "SelfImage.png")), std::string("\x09\x09"));
}

// Two fences give the indexes 0 and 1; 2 and -1 lie just outside. The Flush makes the answers come
// from Fences.xml, so the order has to survive the file.
TEST_F(ExchangeTest, FencesAnswerByIndex)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    FencesList fences(2);
    fences[0].Name = u"Yard";
    fences[1].Name = u"Gate";
    pExchange->HandleDeviceGeofences(6, fences);
    pExchange->Flush();
    ASSERT_TRUE(std::filesystem::exists(DeviceFile(6, "Fences.xml")));
    WideString wsName;
    ASSERT_TRUE(pExchange->GetDeviceFenceName(6, 1, wsName));
    EXPECT_EQ(wsName, u"Gate");
    EXPECT_FALSE(pExchange->GetDeviceFenceName(6, 2, wsName));
    EXPECT_FALSE(pExchange->GetDeviceFenceName(6, -1, wsName));
    std::vector<SFence> back;
    ASSERT_TRUE(pExchange->GetLastDeviceFences(6, back));
    EXPECT_EQ(back.size(), 2u);
    pExchange->Flush();
}

// Three tasks wait: devices 1 and 2 of this exchange and device 1 of the other. Flush takes back
// two, and matching by function and device alone would reach the third. Device 1 has to be on disk
// although its own task did not run.
TEST_F(ExchangeTest, FlushWithdrawsOnlyThisExchangesRemovals)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    auto* pOther = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
    pOther->AddRef();
    pOther->SetScheduler(&m_Scheduler);
    pExchange->AcceptCaptureDeviceStatus(Status(1, u"A"));
    pExchange->HandleDeviceDisconnected(1);
    pExchange->HandleDeviceDisconnected(2);
    pOther->HandleDeviceDisconnected(1);
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 3);
    pExchange->Flush();
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 1);
    EXPECT_TRUE(std::filesystem::exists(DeviceFile(1, "Status.xml")));
    // The other exchange's task holds it alive past its owner's release.
    pOther->Release();
    // Runs the remaining task, which gives up the last reference on the other exchange and empties
    // the queue.
    m_Scheduler.RunAll();
}

// Follows a program run: create, use as provider, work, stop. The extra reference keeps the
// exchange alive past the stop, to show what it does without hub and scheduler.
TEST_F(ExchangeTest, StartUpAndStopStepsWireTheExchangeToTheHub)
{
    const WideString wsFolder = ToUtf16((m_Folder.Path() / "Devices").string());
    CCaptureDeviceInformationExchange* pExchange = CreateDeviceInformationExchange(&m_Hub, wsFolder);
    ASSERT_NE(pExchange, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(m_Folder.Path() / "Devices"));
    EXPECT_EQ(m_Hub.m_pRegistered, pExchange);
    EXPECT_EQ(pExchange->GetHandlerId(), 0); // the real hub sets it while registering
    UseDeviceInformationExchange(&m_Hub, pExchange);
    EXPECT_EQ(m_Hub.m_pProvider, pExchange);
    // Device 2 still waits for its removal when the stop comes; its file at the end shows that the
    // stop wrote it.
    pExchange->AcceptCaptureDeviceStatus(Status(2, u"B"));
    pExchange->HandleDeviceDisconnected(2);
    pExchange->AddRef(); // as the hub's handlers keep it
    CCaptureDeviceInformationExchange* pRegistered = pExchange;
    const int iHubRefs = m_Hub.m_iRefs;
    StopDeviceInformationExchange(&m_Hub, pExchange);
    EXPECT_EQ(pExchange, nullptr);
    EXPECT_EQ(m_Hub.m_iRefs, iHubRefs - 1);
    EXPECT_EQ(m_Scheduler.m_iRefs, 1);
    // A late disconnection is written at once.
    pRegistered->AcceptCaptureDeviceStatus(Status(5, u"Late"));
    pRegistered->HandleDeviceDisconnected(5);
    EXPECT_TRUE(std::filesystem::exists(m_Folder.Path() / "Devices" / "5" / "Status.xml"));
    pRegistered->Release();
    // The hub is its own provider again; the pointer is not simply nulled.
    EXPECT_EQ(m_Hub.m_pProvider, static_cast<IHasLastDeviceStatus*>(&m_Hub));
    EXPECT_TRUE(std::filesystem::exists(m_Folder.Path() / "Devices" / "2" / "Status.xml"));

    // A folder that cannot be made: no exchange.
    std::ofstream(m_Folder.File("file")) << "x";
    // A plain file has the name already, so the folder neither exists nor can be made.
    EXPECT_EQ(CreateDeviceInformationExchange(&m_Hub, ToUtf16(m_Folder.File("file"))), nullptr);
}

// A query for an unknown device makes an entry and drops it again, and an update that meets this
// entry must not end up in one that is leaving the map. Each of 100 fresh ids gets 20 queries
// beside one update, and the name has to be there whichever came first.
TEST_F(ExchangeTest, AnUpdateIsNotLostToAQueryDroppingItsEmptyEntry)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    for (int32_t iDeviceID = 100; iDeviceID < 200; ++iDeviceID)
    {
        std::thread queries([&] {
            CCaptureDeviceStatus status;
            for (int i = 0; i < 20; ++i)
                pExchange->GetLastDeviceStatus(iDeviceID, status);
        });
        pExchange->AcceptCaptureDeviceStatus(Status(iDeviceID, u"Here"));
        // Also keeps iDeviceID, which the thread reads by reference, from changing under it.
        queries.join();
        WideString wsName;
        ASSERT_TRUE(pExchange->GetLastDeviceName(iDeviceID, wsName)) << iDeviceID;
        EXPECT_EQ(wsName, u"Here");
    }
    pExchange->Flush();
}

// Ids 0 to 4 are updated and now and then disconnected, 5 to 8 are asked for without having been
// reported, and removals run in between. Apart from getting through without a crash or a hang, the
// map has to be empty after Flush and the queue in TearDown.
TEST_F(ExchangeTest, ConcurrentUpdatesQueriesAndRemovals)
{
    CCaptureDeviceInformationExchange* pExchange = Make(true);
    std::thread updates([&] {
        for (int i = 0; i < 300; ++i)
        {
            pExchange->AcceptCaptureDeviceStatus(Status(i % 5, u"Dev"));
            if (i % 7 == 0)
                pExchange->HandleDeviceDisconnected(i % 5);
        }
    });
    std::thread queries([&] {
        CCaptureDeviceStatus status;
        for (int i = 0; i < 300; ++i)
            pExchange->GetLastDeviceStatus(i % 9, status);
    });
    std::thread removals([&] {
        for (int i = 0; i < 50; ++i)
            m_Scheduler.RunAll();
    });
    updates.join();
    queries.join();
    removals.join();
    pExchange->Flush();
    EXPECT_EQ(pExchange->GetEntryCount(), 0);
}
} // namespace
