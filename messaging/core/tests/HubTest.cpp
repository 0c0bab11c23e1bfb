#include "messaging/core/MessagingProtocolManagement.h"
#include "messaging/core/PollingThreads.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/tests/HubTestTools.h"

#include "documents/XMLDocument.h"
#include "foundation/DateTime.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/logging/MultipleLoggers.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "platform/Clock.h"
#include "platform/NetworkAdapters.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// A recorders collection that counts how often it is told to start new files
// and to take a new configuration.
class CCountingRecorders : public CMediaRecordersCollection
{
public:
    // The counters are atomic because a hub may call these from a scheduler's thread while the
    // test thread reads them.
    void CloseAllFiles(bool) override { ++m_iCloseAllFiles; }
    void HandleConfigurationChange() override { ++m_iConfigurationChanges; }
    std::atomic<int> m_iCloseAllFiles{0};
    std::atomic<int> m_iConfigurationChanges{0};
};

// A storage scheduler that only keeps what is scheduled on it.
class CRecordingScheduler : public IScheduler
{
public:
    // One call of Schedule, kept so that a test can check its delay and name and later run the
    // task by hand. A value-initialized entry has a null pfnExecute, which RunPending relies on to
    // notice that nothing was pending.
    struct SEntry
    {
        // Microseconds from the moment of scheduling: 31 * 1000000 stands for 31 seconds.
        int64_t llDelay;
        std::string name;
        PFN_SCHEDULED_TASK pfnExecute;
        void* pParameter;
    };
    // No lock guards this list, so it suits tests in which a single thread schedules and reads.
    std::vector<SEntry> m_Entries;

    // Nothing here runs by itself; a task executes only when a test calls its pfnExecute. The
    // abort callback is not stored, so AbortAll drops the entries without calling it. The name is
    // copied into a string and must not be null.
    bool Schedule(int64_t llDelay, const char* szName, IScheduledTask*, PFN_SCHEDULED_TASK pfnExecute,
                  PFN_SCHEDULED_TASK_ABORT, void* pParameter, int32_t) override
    {
        m_Entries.push_back({llDelay, szName, pfnExecute, pParameter});
        return true;
    }
    // Function and parameter together identify a task. At most one entry goes per call, the oldest
    // match, and the loop returns straight after the erase because the iterator is no longer valid
    // then.
    bool RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t) override
    {
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
            if (it->pfnExecute == pfnExecute && it->pParameter == pParameter)
            {
                m_Entries.erase(it);
                return true;
            }
        return false;
    }
    int RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK) override { return 0; }
    int AbortAll() override
    {
        const int iCount = static_cast<int>(m_Entries.size());
        m_Entries.clear();
        return iCount;
    }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK) override { return false; }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int DumpQueue(char*, int) override { return 0; }
    bool Wait(CWaitableEvent*, uint32_t) override { return false; }
    int GetQueueLength() override { return static_cast<int>(m_Entries.size()); }
};

// The wall clock the midnight tests set: local time of day on a fixed date.
std::atomic<uint64_t> g_ullFakeNow{0};
uint64_t FakeClock()
{
    return g_ullFakeNow.load();
}
// Converts through the machine's own time zone, so 23:59:30 is local half a minute before midnight
// wherever the test runs. The value is stored before the override is installed, so the first
// reader does not get the initial 0. The override stays until someone passes null, which the
// HubMidnight destructor does.
void SetLocalClock(int iHour, int iMinute, int iSecond)
{
    SDateTime local;
    local.m_iYear = 2026;
    local.m_iMonth = 6;
    local.m_iDay = 15;
    local.m_iHour = iHour;
    local.m_iMinute = iMinute;
    local.m_iSecond = iSecond;
    uint64_t ullUtc = 0;
    ASSERT_TRUE(LocalDateTimeToFileTime(ullUtc, local));
    g_ullFakeNow = ullUtc;
    SetWallClockOverride(&FakeClock);
}
} // namespace

// The recorders take handler id 1 while the hub is being set up, so handlers registered afterwards
// continue with 2, 3 and 4.
TEST(Hub, InitializeRegistersTheRecordersFirstAndClosesAccess)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    EXPECT_EQ(pHub->GetRecordersHandlerId(), 1);
    EXPECT_EQ(pHub->GetMonitorHandlers()->GetCount(), 1);
    for (int32_t iExpected : {2, 3, 4})
    {
        auto* pHandler = new AutoDeleteThreadObjectImpl<CMonitorBehaviorBase>();
        // The test's own reference keeps the handler alive for the GetHandlerId check, whatever
        // the registration does with its own.
        pHandler->AddRef();
        EXPECT_EQ(pHub->RegisterMonitorHandler(pHandler), iExpected);
        EXPECT_EQ(pHandler->GetHandlerId(), iExpected);
        pHandler->Release();
    }
    ASSERT_NE(pHub->GetAccessPermissionTables(), nullptr);
    EXPECT_FALSE(pHub->GetAccessPermissionTables()->AllowUnlistedUsers.load());
    EXPECT_FALSE(pHub->GetAccessPermissionTables()->AllowUnlistedDevices.load());
    ASSERT_NE(pHub->GetMainScheduler(), nullptr);
    // Without their threads the storage and sending work falls to the main scheduler.
    EXPECT_EQ(pHub->GetStorageScheduler(), pHub->GetMainScheduler());
    EXPECT_EQ(pHub->GetSendingScheduler(), pHub->GetMainScheduler());
    // Starts at 5 so that the -1 below is known to be written by the call and not left over.
    int32_t iID = 5;
    EXPECT_EQ(pHub->GetSendingThreadScheduler(&iID), nullptr);
    EXPECT_EQ(iID, -1);
    // The count reads 1 although this test has started no polling thread, so it cannot be used to
    // tell whether one is running.
    EXPECT_EQ(pHub->GetPollingThreadsCount(), 1);
    EXPECT_NE(pHub->GetRecorderConfiguration(), nullptr);
    EXPECT_EQ(pHub->GetMaximumPacketDataSize(), 1000);
    StopHub(pHub);
}

// A value outside its range is ignored, not clamped: the setting keeps what it had before. The
// rows of each table therefore build on one another and must stay in order.
TEST(Hub, SettersTakeOnlyValuesInTheirRanges)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    struct SCase
    {
        int32_t iValue;
        int32_t iExpected;
    };
    // Both ends, 300 and 1300, are accepted. 299 leaves the initial 1000 in place, and 1301 leaves
    // the 300 set by the row before it.
    for (const SCase& row : {SCase{299, 1000}, SCase{300, 300}, SCase{1301, 300}, SCase{1300, 1300}})
    {
        pHub->SetMaximumPacketDataSize(row.iValue);
        EXPECT_EQ(pHub->GetMaximumPacketDataSize(), row.iExpected) << row.iValue;
    }
    // The threshold stays below the pool size (2048) and above 0.
    for (const SCase& row : {SCase{0, 512}, SCase{2048, 512}, SCase{2047, 2047}, SCase{-1, 2047}, SCase{1, 1}})
    {
        pHub->SetPacketsThreshold(row.iValue);
        EXPECT_EQ(pHub->GetPacketsThreshold(), row.iExpected) << row.iValue;
    }
    // The loss flags count their low byte only.
    pHub->AddTrafficCounts(5, 0x100, 1, 0x1FF);
    pHub->AddTrafficCounts(2, 1, 0, 0);
    int32_t iLost = 0, iDelay = 0, iQueue = 0, iMany = 0;
    pHub->GetTrafficCounts(&iLost, &iDelay, &iQueue, &iMany);
    EXPECT_EQ(iLost, 7);
    EXPECT_EQ(iDelay, 1);
    EXPECT_EQ(iQueue, 1);
    EXPECT_EQ(iMany, 1);
    // The pool follows its size; the same size again changes nothing, and a
    // pool of no packets is refused.
    EXPECT_EQ(pHub->GetBinaryPacketsPoolSize(), 2048);
    EXPECT_EQ(pHub->GetNumberOfAvailablePackets(), 2048);
    // The size goes 2048, 100, 100, then stays at 100 for 0 and -5, then 4096. With no packet
    // taken out, the available count must equal the size after each step.
    for (const SCase& row : {SCase{100, 100}, SCase{100, 100}, SCase{0, 100}, SCase{-5, 100}, SCase{4096, 4096}})
    {
        pHub->SetBinaryPacketsPoolSize(row.iValue);
        EXPECT_EQ(pHub->GetBinaryPacketsPoolSize(), row.iExpected) << row.iValue;
        EXPECT_EQ(pHub->GetAvailablePacketsCount(), row.iExpected) << row.iValue;
    }
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
    pHub->SetConnectionSwitches(false, true);
    EXPECT_FALSE(pHub->ArePlainLinksAllowed());
    EXPECT_TRUE(pHub->AreSecureLinksAllowed());
    StopHub(pHub);
}

// The initials are the first character plus the one after each blank. A name with no blank is kept
// whole, and a blank at the very end adds nothing.
TEST(Hub, ProductInitials)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    struct SCase
    {
        const char16_t* wszLongName;
        const char16_t* wszInitials;
    };
    const SCase cases[] = {
        {u"Alpha Beta Gamma", u"ABG"},
        {u"Zentavo", u"Zentavo"},
        {u"", u""},
        {u"Trailing ", u"T"},
        // Only the first ten blanks count.
        {u"a b c d e f g h i j k l m", u"abcdefghijk"},
    };
    for (const SCase& row : cases)
    {
        pHub->SetIdentity(8, u"App", row.wszLongName, 6, 0x07010000);
        EXPECT_EQ(pHub->GetProductInitials(), WideString(row.wszInitials));
    }
    EXPECT_EQ(pHub->GetApplicationType(), 8);
    EXPECT_EQ(pHub->GetPlatform(), 6);
    EXPECT_EQ(pHub->GetPackedVersion(), 0x07010000u);
    StopHub(pHub);
}

namespace
{
// Collects the step numbers the hub reports while it runs its every-second jobs. The observer gets
// the log as a bare context pointer, so the log must live until the hub has stopped reporting.
struct SStepLog
{
    std::mutex mutex;
    std::vector<int> steps;
    // Static so that it fits the hub's observer pointer. It locks because polling threads may
    // report steps while the test reads them.
    static void Observe(void* pContext, int iStep)
    {
        auto* pLog = static_cast<SStepLog*>(pContext);
        std::lock_guard lock(pLog->mutex);
        pLog->steps.push_back(iStep);
    }
    // Empties the log under the lock, so the next check sees only the steps reported since this
    // call.
    std::vector<int> Take()
    {
        std::lock_guard lock(mutex);
        std::vector<int> taken;
        taken.swap(steps);
        return taken;
    }
};
} // namespace

// Calls the jobs directly on the test thread, one call standing for one second, which makes the
// counter and the step list exact.
TEST(Hub, EverySecondJobsRunInTheirOrderAndSyncTimeHourly)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    SStepLog log;
    pHub->SetEverySecondStepObserver(&SStepLog::Observe, &log);

    bool bRearm = false;
    CMessagingProtocolManagement::RunEverySecondJobs(pHub->GetMainScheduler(), pHub, 0, &bRearm);
    EXPECT_TRUE(bRearm);
    EXPECT_EQ(log.Take(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // One run is one second, so the hourly counter has moved from 0 to 1.
    EXPECT_EQ(CHubTestAccess::GetHourlyCounter(pHub), 1);

    // Asking for a time sync sends the query at the next second and starts
    // the hour again.
    pHub->RequestEarthTimeSync();
    CMessagingProtocolManagement::RunEverySecondJobs(pHub->GetMainScheduler(), pHub, 0, &bRearm);
    EXPECT_EQ(log.Take(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(CHubTestAccess::GetHourlyCounter(pHub), 0);
    pHub->OnTimestampSync(1, 2);
    EXPECT_EQ(CHubTestAccess::GetHourlyCounter(pHub), 0);

    // A stopping hub runs nothing and is not re-armed.
    pHub->ReleaseAllResources();
    // Cleared first because the runs above left it true, and a stopping hub does not touch it.
    bRearm = false;
    CMessagingProtocolManagement::RunEverySecondJobs(pHub->GetMainScheduler(), pHub, 0, &bRearm);
    EXPECT_FALSE(bRearm);
    EXPECT_TRUE(log.Take().empty());
    // The resources are already released, so only the test's reference on the hub is left to give
    // back.
    pHub->Release();
}

// Here the jobs run from real polling threads, and step 8, the idle sample, follows the first six.
// The direct calls in the test above do not produce that step.
TEST(Hub, PollingThreadsRunTheEverySecondJobsWithTheIdleSample)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    SStepLog log;
    pHub->SetEverySecondStepObserver(&SStepLog::Observe, &log);
    // Asking for zero threads starts none and returns 0, yet the thread count still reads 1.
    EXPECT_EQ(pHub->StartPollingThreads(nullptr, 0), 0);
    EXPECT_EQ(pHub->GetPollingThreadsCount(), 1);
    int64_t llIdle = 7;
    EXPECT_TRUE(pHub->GetPollingIdleTime(&llIdle)); // the object exists once asked for
    EXPECT_EQ(pHub->StartPollingThreads(nullptr, 2), 2);
    EXPECT_EQ(pHub->GetPollingThreadsCount(), 2);
    // The lock is needed inside the condition as well, since the polling threads append to the
    // same vector.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(log.mutex);
        return log.steps.size() >= 7;
    }));
    const std::vector<int> steps = log.Take();
    // Only the first seven steps are compared, because another second may have passed and added
    // more before Take ran.
    EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 7), (std::vector<int>{1, 2, 3, 4, 5, 6, 8}));
    ASSERT_TRUE(pHub->GetPollingIdleTime(&llIdle));
    EXPECT_GT(llIdle, 0);
    // The limit is 1100000 for each of the two threads, so a sample that adds up both threads'
    // idle time still fits, with a tenth to spare.
    EXPECT_LE(llIdle, 2 * 1100000);
    // Must come before log goes out of scope, as the running threads still report into it.
    StopHub(pHub);
}

TEST(Hub, StopJoinsEveryHubThreadBeforeFreeingWhatTheyUse)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    ASSERT_TRUE(pHub->StartStorageScheduler());
    ASSERT_TRUE(pHub->CreateSendingContextThread());
    EXPECT_FALSE(pHub->CreateSendingContextThread()); // one sending thread only
    int32_t iID = -1;
    // With the sending thread running, its scheduler has index 0 and replaces the main scheduler
    // as the sending scheduler.
    IScheduler* pSending = pHub->GetSendingThreadScheduler(&iID);
    ASSERT_NE(pSending, nullptr);
    EXPECT_EQ(iID, 0);
    EXPECT_EQ(pHub->GetSendingScheduler(), pSending);
    EXPECT_NE(pHub->GetStorageScheduler(), pHub->GetMainScheduler());
    EXPECT_TRUE(pHub->IsStorageSchedulerRunning());
    ASSERT_EQ(pHub->StartPollingThreads(nullptr, 2), 2);
    CManagementPollingThread* pPolling = CHubTestAccess::GetPollingThreads(pHub);
    // An extra reference, so that the running count can still be read after the hub has let go of
    // its polling object.
    pPolling->AddRef();
    ASSERT_TRUE(WaitUntil([&] { return pPolling->GetRunningThreads() == 2; }));

    // Long tasks are running on the storage, sending and route statistics
    // threads when the stop comes: it returns only after all have finished.
    struct STaskState
    {
        std::atomic<int> iStarted{0};
        std::atomic<int> iFinished{0};
    } state;
    auto slowTask = [](IScheduler*, void* pParameter, int32_t, bool*) {
        auto* pState = static_cast<STaskState*>(pParameter);
        ++pState->iStarted;
        std::this_thread::sleep_for(300ms);
        ++pState->iFinished;
    };
    IScheduler* pRoutes = pHub->GetRouteStatisticsScheduler();
    // Makes sure the route statistics have a scheduler of their own. On the main scheduler the
    // slow task would not start by itself, and the wait below would fail.
    ASSERT_NE(pRoutes, pHub->GetMainScheduler());
    pHub->GetStorageScheduler()->Schedule(0, "slow storage work", nullptr, slowTask, nullptr, &state, 0);
    pSending->Schedule(0, "slow send", nullptr, slowTask, nullptr, &state, 0);
    pRoutes->Schedule(0, "slow route statistics", nullptr, slowTask, nullptr, &state, 0);
    // All three tasks must be in their sleep before the stop. A task still queued could be aborted
    // instead, and the finished count would not reach 3.
    ASSERT_TRUE(WaitUntil([&] { return state.iStarted.load() == 3; }));

    pHub->ReleaseAllResources();
    EXPECT_EQ(state.iFinished.load(), 3);
    EXPECT_EQ(pPolling->GetRunningThreads(), 0);
    // Back to the resting value of 1, although no polling thread is left; GetRunningThreads gives
    // the true number.
    EXPECT_EQ(pHub->GetPollingThreadsCount(), 1);
    EXPECT_TRUE(pHub->IsReleasingResources());
    // Nothing starts again on a stopped hub.
    EXPECT_EQ(pHub->StartPollingThreads(nullptr, 1), 0);
    EXPECT_FALSE(pHub->CreateSendingContextThread());
    pPolling->Release();
    pHub->Release();
}

TEST(Hub, AStopRightAfterTheStartStillWaitsForTheNewThreads)
{
    // Threads that have not begun to run when the stop comes are waited for
    // too: the hub's objects outlive them (the address sanitizer run checks).
    for (int i = 0; i < 20; ++i)
    {
        CMessagingProtocolManagement* pHub = MakeHub();
        ASSERT_TRUE(pHub->StartStorageScheduler());
        ASSERT_TRUE(pHub->CreateSendingContextThread());
        // No wait for the threads to run follows on purpose, as it would remove the very case
        // tested. Twenty rounds give the stop more chances to arrive before a thread has begun.
        ASSERT_EQ(pHub->StartPollingThreads(nullptr, 3), 3);
        StopHub(pHub);
    }
}

TEST(Hub, PollingThreadsCanBeStoppedAndStartedAgain)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    ASSERT_EQ(pHub->StartPollingThreads(nullptr, 1), 1);
    CManagementPollingThread* pPolling = CHubTestAccess::GetPollingThreads(pHub);
    ASSERT_TRUE(WaitUntil([&] { return pPolling->GetRunningThreads() == 1; }));
    pHub->StopPollingThreads();
    // The count is back to 1 as soon as the stop returns, while the running number is waited for
    // on the next line.
    EXPECT_EQ(pHub->GetPollingThreadsCount(), 1);
    ASSERT_TRUE(WaitUntil([&] { return pPolling->GetRunningThreads() == 0; }));
    // The administration's change of the thread count: stop, pause, start.
    ASSERT_EQ(pHub->StartPollingThreads(nullptr, 3), 3);
    // Read through the pointer fetched before the stop, so the restart uses the same polling
    // object with a new number of threads.
    EXPECT_TRUE(WaitUntil([&] { return pPolling->GetRunningThreads() == 3; }));
    StopHub(pHub);
}

namespace
{
// Gives the hub a counting recorders collection, a scheduler that only records and a capturing
// logger. A midnight task then runs only when a test calls RunPending, on the test's own thread
// and at the time SetLocalClock chose.
class HubMidnight : public testing::Test
{
protected:
    HubMidnight()
    {
        m_pHub = MakeHub();
        m_pRecorders = new AutoDeleteThreadObjectImpl<CCountingRecorders>();
        m_pRecorders->AddRef();
        CHubTestAccess::SetRecorders(m_pHub, m_pRecorders);
        m_pScheduler = new AutoDeleteThreadObjectImpl<CRecordingScheduler>();
        m_pScheduler->AddRef();
        CHubTestAccess::SetStorageScheduler(m_pHub, m_pScheduler);
        m_pLogs = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
        m_pLogs->AddRef();
        m_pCapture = new AutoDeleteThreadObjectImpl<CCaptureLogger>();
        m_pCapture->AddRef();
        m_pLogs->RegisterXMLLogger(m_pCapture);
        m_pHub->SetLogger(m_pLogs);
    }
    ~HubMidnight() override
    {
        // The override outlives the fixture unless it is removed here, and later tests would then
        // read a frozen clock.
        SetWallClockOverride(nullptr);
        StopHub(m_pHub);
        m_pScheduler->Release();
        m_pRecorders->Release();
        m_pLogs->UnregisterAllLoggers();
        m_pLogs->Release();
        m_pCapture->Release();
    }
    // The one midnight entry waiting; fails the test unless there is exactly one.
    CRecordingScheduler::SEntry Pending()
    {
        EXPECT_EQ(m_pScheduler->m_Entries.size(), 1u);
        return m_pScheduler->m_Entries.empty() ? CRecordingScheduler::SEntry{} : m_pScheduler->m_Entries.back();
    }
    // Runs the pending midnight entry the way its scheduler would.
    void RunPending()
    {
        CRecordingScheduler::SEntry entry = Pending();
        // Cleared before the task runs, because the task schedules its successor into this same
        // list. Clearing afterwards would lose it, and not clearing would leave two entries.
        m_pScheduler->m_Entries.clear();
        bool bRearm = false;
        ASSERT_NE(entry.pfnExecute, nullptr);
        entry.pfnExecute(m_pScheduler, entry.pParameter, 0, &bRearm);
        // The chain continues through a newly scheduled entry, not by re-arming the old one, as
        // the delay differs with the time of day.
        EXPECT_FALSE(bRearm);
    }

    CMessagingProtocolManagement* m_pHub;
    CCountingRecorders* m_pRecorders;
    CRecordingScheduler* m_pScheduler;
    CMultipleLoggers* m_pLogs;
    CCaptureLogger* m_pCapture;
};
} // namespace

TEST_F(HubMidnight, FirstUpdateOneSecondAfterMidnightThenDailyAtOneMinutePast)
{
    SetLocalClock(23, 59, 30);
    m_pHub->ScheduleFirstMidnightStorageUpdate(true);
    EXPECT_EQ(Pending().name, "first midnight storage update");
    // From 23:59:30 it is 30 seconds to midnight, plus the one second after it.
    EXPECT_EQ(Pending().llDelay, 31 * 1000000LL);
    // Scheduling again replaces the pending entry.
    m_pHub->ScheduleFirstMidnightStorageUpdate(true);
    EXPECT_EQ(Pending().llDelay, 31 * 1000000LL);

    struct SCase
    {
        int iHour, iMinute, iSecond;
        bool bCloses;
        int64_t llNextSeconds;
    };
    // The delay runs to 00:01:00 of the next day. At 00:00:01 that is 86400 - 1 + 60 = 86459
    // seconds, at noon 43200 + 60 = 43260, and at 23:59:59 1 + 60 = 61. Files are closed when the
    // task runs in the first five minutes of the day: 00:04:59 still closes them, 00:05:00 does
    // not.
    const SCase cases[] = {
        {0, 0, 1, true, 86459},   {0, 1, 0, true, 86400},   {0, 4, 59, true, 86161},
        {0, 5, 0, false, 86160},  {12, 0, 0, false, 43260}, {23, 59, 59, false, 61},
    };
    for (const SCase& row : cases)
    {
        SetLocalClock(row.iHour, row.iMinute, row.iSecond);
        const int iClosedBefore = m_pRecorders->m_iCloseAllFiles.load();
        // Runs the entry the previous round left behind. The first round runs the "first midnight"
        // entry, the later ones a "next midnight" entry.
        RunPending();
        EXPECT_EQ(m_pRecorders->m_iCloseAllFiles.load() - iClosedBefore, row.bCloses ? 1 : 0) << row.iMinute;
        EXPECT_EQ(Pending().name, "next midnight storage update");
        EXPECT_EQ(Pending().llDelay, row.llNextSeconds * 1000000LL) << row.iHour << ":" << row.iMinute;
    }

    // Turned off: nothing stays scheduled.
    m_pHub->ScheduleFirstMidnightStorageUpdate(false);
    EXPECT_TRUE(m_pScheduler->m_Entries.empty());
}

TEST_F(HubMidnight, AnInvalidLocalTimeEndsTheChain)
{
    SetLocalClock(0, 0, 1);
    m_pHub->ScheduleFirstMidnightStorageUpdate(true);
    ASSERT_EQ(m_pScheduler->m_Entries.size(), 1u);
    // 2150 is past the years the server accepts.
    SDateTime late;
    late.m_iYear = 2150;
    late.m_iMonth = 1;
    // The second of January, so that no time zone offset can move the local date back into 2149.
    late.m_iDay = 2;
    uint64_t ullLate = 0;
    ASSERT_TRUE(DateTimeToFileTime(ullLate, late));
    // Set directly, since SetLocalClock is tied to its fixed date. The override it installed above
    // is still active and returns this value.
    g_ullFakeNow = ullLate;
    RunPending();
    EXPECT_TRUE(m_pScheduler->m_Entries.empty());
    // Scheduling afresh is refused too while the clock is out of range, so no entry appears by
    // this way either.
    m_pHub->ScheduleFirstMidnightStorageUpdate(true);
    EXPECT_TRUE(m_pScheduler->m_Entries.empty());
}

namespace
{
std::atomic<int> g_iSetTimeCalls{0};
std::atomic<int> g_iSetTimeResult{0};
// Stands in for the system call: it counts the calls and returns an errno value, 0 for success. It
// does not move the fake clock, so the tests set that themselves.
int FakeSetSystemTime(const SDateTime&)
{
    ++g_iSetTimeCalls;
    return g_iSetTimeResult.load();
}
} // namespace

// Whether or not the clock could be set, the hub closes the recorders' files once and replaces the
// pending midnight entry; only the return value and the log message differ.
TEST_F(HubMidnight, SetTimeWithoutTheRightStillClosesFilesAndRearmsMidnight)
{
    SetLocalClock(10, 0, 0);
    m_pHub->ScheduleFirstMidnightStorageUpdate(true);
    m_pHub->SetSystemTimeSetter(&FakeSetSystemTime);
    struct SCase
    {
        int iResult;
        bool bSet;
    };
    for (const SCase& row : {SCase{EPERM, false}, SCase{0, true}})
    {
        g_iSetTimeResult = row.iResult;
        const int iCalls = g_iSetTimeCalls.load();
        const int iClosed = m_pRecorders->m_iCloseAllFiles.load();
        SetLocalClock(20, 0, 0); // the clock as it is after the change
        SDateTime wanted;
        wanted.m_iYear = 2026;
        wanted.m_iMonth = 6;
        wanted.m_iDay = 15;
        wanted.m_iHour = 20;
        EXPECT_EQ(m_pHub->SetTime(wanted), row.bSet);
        EXPECT_EQ(g_iSetTimeCalls.load(), iCalls + 1);
        EXPECT_EQ(m_pRecorders->m_iCloseAllFiles.load(), iClosed + 1);
        EXPECT_EQ(Pending().name, "first midnight storage update");
        // At 20:00:00 the day is 72000 seconds old, so one second past midnight is 86401 - 72000 =
        // 14401 seconds away. The entry made at 10:00:00 would show a different delay.
        EXPECT_EQ(Pending().llDelay, (86401LL - 20 * 3600) * 1000000LL);
    }
    EXPECT_EQ(m_pCapture->LevelOf("Failed to set the system time"), LOG_LEVEL_ERROR);
    EXPECT_EQ(m_pCapture->LevelOf("Time Set"), LOG_LEVEL_WARNING);

    // A text that is no date changes nothing.
    const int iCalls = g_iSetTimeCalls.load();
    // Both texts fail before the setter is called: the first is no date, the second has a year
    // outside the accepted range.
    EXPECT_FALSE(m_pHub->SetTimeFromServer(u"tomorrow"));
    EXPECT_FALSE(m_pHub->SetTimeFromServer(u"2150/01/01 00:00:00"));
    EXPECT_EQ(g_iSetTimeCalls.load(), iCalls);
    // Succeeds because the fake result is still 0 from the last row above.
    EXPECT_TRUE(m_pHub->SetTimeFromServer(u"2026/06/15 21:30:00"));
    EXPECT_EQ(g_iSetTimeCalls.load(), iCalls + 1);
}

namespace
{
// Returns a bound loopback socket that the caller must close, or -1 when the port is taken. Port 0
// lets the system pick a free one, which LocalPort then reads back.
int BindUdp(int iPort)
{
    const int iSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    if (bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(iSocket);
        return -1;
    }
    return iSocket;
}

int LocalPort(int iSocket)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Needs no accept on the other side: the system completes the connection for a listening socket,
// so true shows that something listens on the port.
bool ConnectTcp(int iPort)
{
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    const bool bConnected = connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(iSocket);
    return bConnected;
}

// Limits the network view to the loopback adapter and attaches a traffic listener to the
// connections provider. The provider comes from GetInstance and is not owned here, so the
// destructor must undo both.
class HubListeners : public testing::Test
{
protected:
    HubListeners()
    {
        SetPlatformAdaptersSource(&LoopbackAdapters);
        m_pProvider = CSocketConnectionsProvider::GetInstance();
        // The list is read again after the source is replaced; otherwise it would still hold the
        // adapters found earlier.
        m_pProvider->GetNetworkInterfaces()->Update();
        m_pProvider->SetSocketTrafficListener(&m_Loop);
    }
    ~HubListeners() override
    {
        // Detached first, because m_Loop is destroyed with the fixture and the provider would keep
        // a dangling pointer.
        m_pProvider->SetSocketTrafficListener(nullptr);
        SetPlatformAdaptersSource(nullptr);
        m_pProvider->GetNetworkInterfaces()->Update();
    }
    CSocketTrafficListener m_Loop;
    CSocketConnectionsProvider* m_pProvider;
};
} // namespace

TEST_F(HubListeners, PortZeroListenersReportTheBoundPorts)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    ASSERT_TRUE(pHub->StartListeners(m_pProvider, "127.0.0.1", 0, 0));
    EXPECT_GT(pHub->GetTCPPort(), 0);
    EXPECT_GT(pHub->GetUDPPort(), 0);
    // The ports are really taken.
    EXPECT_LT(BindUdp(pHub->GetUDPPort()), 0);
    ASSERT_EQ(pHub->StartPollingThreads(&m_Loop, 1), 1);
    EXPECT_TRUE(ConnectTcp(pHub->GetTCPPort()));
    StopHub(pHub);
}

TEST_F(HubListeners, ATakenTcpPortClosesTheUdpListenerAgain)
{
    CMessagingProtocolManagement* pFirst = MakeHub();
    ASSERT_TRUE(pFirst->StartListeners(m_pProvider, "127.0.0.1", 0, 0));

    // A UDP port that is free now.
    const int iProbe = BindUdp(0);
    ASSERT_GE(iProbe, 0);
    const int iUdpPort = LocalPort(iProbe);
    close(iProbe);

    CMessagingProtocolManagement* pSecond = MakeHub();
    // The TCP port belongs to the first hub, so the start fails as a whole. Neither port is
    // reported, and the UDP port can be bound again, which shows that no half-open pair is left.
    EXPECT_FALSE(pSecond->StartListeners(m_pProvider, "127.0.0.1", pFirst->GetTCPPort(), iUdpPort));
    EXPECT_EQ(pSecond->GetTCPPort(), 0);
    EXPECT_EQ(pSecond->GetUDPPort(), 0);
    const int iAgain = BindUdp(iUdpPort);
    EXPECT_GE(iAgain, 0);
    if (iAgain >= 0)
        close(iAgain);
    StopHub(pSecond);
    StopHub(pFirst);
}

namespace
{
// A server-side device with fixed records.
class CFixedDevice : public ICaptureDeviceHandler
{
public:
    // The device's id and the id in its status record are separate, so a test can build a device
    // whose record names another one.
    CFixedDevice(int32_t iDeviceID, int32_t iStatusDeviceID, const char16_t* wszName)
    {
        m_Status.DeviceID = iStatusDeviceID;
        m_Status.Name = wszName;
        m_iDeviceID = iDeviceID;
        SFence fence;
        fence.Name = u"depot";
        m_Fences.push_back(fence);
    }
    int32_t GetDeviceID() override { return m_iDeviceID; }
    bool HandleCommand(CMessagingConnectionContext*, SCaptureDeviceCommand&) override { return false; }
    void HandleLocalRecordingStateChange(bool) override { ++m_iRecordingChanges; }
    void HandleStorageFunctionalState(int32_t iState) override { m_States.push_back(iState); }
    void Terminate() override {}
    CCaptureDeviceConfiguration* GetCaptureDeviceConfiguration() override { return &m_Config; }
    CCaptureDeviceStatus* GetCaptureDeviceStatus() override { return &m_Status; }
    CCaptureDeviceRules* GetCaptureDeviceRules() override { return nullptr; }
    CCaptureDeviceStatusExtension* GetCaptureDeviceStatusExtension() override { return nullptr; }
    FencesList* GetCaptureDeviceFences() override { return &m_Fences; }

    int32_t m_iDeviceID;
    CCaptureDeviceConfiguration m_Config;
    CCaptureDeviceStatus m_Status;
    FencesList m_Fences;
    int m_iRecordingChanges = 0;
    std::vector<int32_t> m_States;
};
} // namespace

// Two devices are registered: one consistent, and one with id 43 whose status says 99. Lookups go
// by the handler's id.
TEST(Hub, LastDeviceDataComesFromServerSideDevices)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    auto* pTruck = new AutoDeleteThreadObjectImpl<CFixedDevice>(42, 42, u"Truck");
    pTruck->AddRef();
    // Its stored status names another device.
    auto* pOdd = new AutoDeleteThreadObjectImpl<CFixedDevice>(43, 99, u"Odd");
    pOdd->AddRef();
    ASSERT_TRUE(pHub->RegisterCaptureDeviceHandler(pTruck));
    ASSERT_TRUE(pHub->RegisterCaptureDeviceHandler(pOdd));
    // Release returns the count that is left. The pointer is still used below, which is valid only
    // as long as the hub keeps its reference.
    EXPECT_EQ(pTruck->Release(), 1); // the hub's reference keeps it

    CCaptureDeviceStatus status;
    EXPECT_TRUE(pHub->GetLastDeviceStatus(42, status));
    EXPECT_EQ(status.Name, u"Truck");
    // The record says 99 where 43 was asked for, so the answer is false even though the caller's
    // record has been overwritten. Callers must go by the result, not by the contents.
    EXPECT_FALSE(pHub->GetLastDeviceStatus(43, status));
    EXPECT_EQ(status.DeviceID, 99); // copied all the same
    EXPECT_FALSE(pHub->GetLastDeviceStatus(7, status));

    WideString wsName;
    EXPECT_TRUE(pHub->GetLastDeviceName(43, wsName));
    EXPECT_EQ(wsName, u"Odd");
    EXPECT_FALSE(pHub->GetLastDeviceName(7, wsName));
    struct SCase
    {
        int32_t iIndex;
        bool bFound;
    };
    // The device has one fence, so 0 is the only valid index. The found row comes first: the name
    // it wrote must survive the two failing calls, as the check after the loop shows.
    for (const SCase& row : {SCase{0, true}, SCase{-1, false}, SCase{1, false}})
        EXPECT_EQ(pHub->GetDeviceFenceName(42, row.iIndex, wsName), row.bFound) << row.iIndex;
    EXPECT_EQ(wsName, u"depot");
    FencesList fences;
    EXPECT_TRUE(pHub->GetLastDeviceFences(42, fences));
    EXPECT_EQ(fences.size(), 1u);
    CCaptureDeviceRules rules;
    EXPECT_FALSE(pHub->GetDeviceInfoPart2(42, rules)); // the device has none

    std::string image = "x";
    WideString wsImageName = u"n", wsExtension = u"e";
    EXPECT_FALSE(pHub->GetLastDeviceSelfImage(42, image, wsImageName, wsExtension));
    // Unlike the fence name, these outputs are cleared when there is no image, so the filled-in
    // starting values must be gone.
    EXPECT_TRUE(image.empty() && wsImageName.empty() && wsExtension.empty());

    EXPECT_TRUE(pHub->IsKnownDevice(42));
    EXPECT_FALSE(pHub->IsKnownDevice(7));
    const int32_t iID = 43;
    EXPECT_TRUE(pHub->HasDeviceHandlerFor(&iID));
    EXPECT_FALSE(pHub->HasDeviceHandlerFor(nullptr));
    int32_t iLocal = -1;
    EXPECT_EQ(pHub->FindDeviceInformation(42, nullptr, &iLocal), static_cast<IHasCaptureDeviceInformation*>(pTruck));
    EXPECT_EQ(iLocal, 1);

    // Storage state changes reach the devices once per change.
    pHub->SetStorageFunctionalState(6);
    pHub->SetStorageFunctionalState(2);
    pHub->SetStorageFunctionalState(2);
    // The call with 6 leaves no entry, the first 2 leaves one and the repeated 2 adds none.
    EXPECT_EQ(pOdd->m_States, (std::vector<int32_t>{2}));
    pHub->HandleLocalRecordingStateChange(true);
    EXPECT_EQ(pOdd->m_iRecordingChanges, 1);

    EXPECT_TRUE(pHub->UnregisterCaptureDeviceHandler(pOdd));
    EXPECT_FALSE(pHub->UnregisterCaptureDeviceHandler(pOdd));
    EXPECT_FALSE(pHub->IsKnownDevice(43));
    // The count reaches 0, so unregistering gave back the hub's reference and the device is gone
    // after this line.
    EXPECT_EQ(pOdd->Release(), 0);
    StopHub(pHub); // releases the truck with the hub's other devices
}

TEST(Hub, RecordingConfigurationChangeRunsOnceAndKeepsTheHubMeanwhile)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    auto* pRecorders = new AutoDeleteThreadObjectImpl<CCountingRecorders>();
    pRecorders->AddRef();
    CHubTestAccess::SetRecorders(pHub, pRecorders);
    // Reads the reference count without a getter: AddRef returns the new count, so one less is the
    // count before the call, and Release restores it.
    auto references = [pHub] {
        const int iCount = pHub->AddRef() - 1;
        pHub->Release();
        return iCount;
    };
    const int iBase = references();

    // Without a storage thread the task waits on the main scheduler, and
    // holds a reference on the hub until it ran.
    pHub->HandleLocalRecordingConfigChange();
    EXPECT_EQ(references(), iBase + 1);
    ASSERT_TRUE(WaitUntil([&] {
        // Nothing else runs the main scheduler in this test, so the condition itself has to poll
        // it for the task to execute.
        pHub->PollMainScheduler();
        return pRecorders->m_iConfigurationChanges.load() == 1;
    }));
    EXPECT_EQ(references(), iBase);

    // A task that never runs gives its reference back when it is aborted.
    pHub->HandleLocalRecordingConfigChange();
    EXPECT_EQ(references(), iBase + 1);
    pHub->ReleaseAllResources();
    // Still 1 from the first change: the second task was aborted, not run.
    EXPECT_EQ(pRecorders->m_iConfigurationChanges.load(), 1);
    // Gone: the aborted task's reference, the first recorders collection's
    // (a registered handler) and the playback agents'.
    EXPECT_EQ(references(), iBase - 2);
    pHub->Release();
    pRecorders->Release();
}

TEST(Hub, DownloadBlocksGoBackToThePoolWhenTheHubStopsOrTheTaskIsAborted)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    CBinaryPacketsPool* pPool = CHubTestAccess::GetPacketPool(pHub);
    ASSERT_NE(pPool, nullptr);
    SBinaryPacketFields* pFirst = pPool->GetAvailable();
    SBinaryPacketFields* pSecond = pPool->GetAvailable();
    ASSERT_TRUE(pFirst && pSecond);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 2);
    // The packet is the task's parameter, so aborting the task is what returns it to the pool; the
    // used count drops from 2 to 1.
    pHub->AbortScheduledTask(pHub->GetStorageScheduler(), pFirst, 0);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 1);
    pHub->ReleaseAllResources();
    bool bRearm = false;
    // A send task that runs after the stop must still return its packet and must not ask to run
    // again. The pool can still be used at this point, before the last Release.
    pHub->TaskSendDownloadBlock(pHub->GetStorageScheduler(), pSecond, 0, &bRearm);
    EXPECT_FALSE(bRearm);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
    pHub->Release();
}
