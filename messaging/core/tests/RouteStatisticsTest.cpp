// The once-a-second route statistics of the remote devices: every device's
// message reaches the monitor handlers once per pass, also when the passes
// and the main scheduler run on several threads at once, and on the route
// statistics' own thread once the polling threads have started it.

#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubChannelsView.h"
#include "messaging/core/PollingThreads.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/tests/HubTestTools.h"
#include "messaging/handlers/MonitorHandler.h"
#include "records/AccessPermissionTables.h"
#include "records/MonitorMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int32_t FIRST_DEVICE = 4001;
// More than one batch of them, and a rest.
constexpr int DEVICES = 37;

// Counts the route statistics the hub gives its monitor handlers, by device.
class CRouteWatcher : public CMonitorBehaviorBase
{
public:
    void HandleDeviceRoutingStatistics(SMonitorMessage& message) override
    {
        std::lock_guard lock(m_Mutex);
        ++m_Counts[message.DeviceID];
        if (message.RouteStatistics.size() != 1 || message.RouteStatistics[0].Address.empty())
            ++m_iMalformed;
    }
    std::map<int32_t, int> Counts()
    {
        std::lock_guard lock(m_Mutex);
        return m_Counts;
    }
    std::mutex m_Mutex;
    std::map<int32_t, int> m_Counts;
    int m_iMalformed = 0;
};

class RouteStatistics : public CLoggedHubTest
{
protected:
    void TearDown() override
    {
        for (CMessagingConnectionContext* pDevice : m_Devices)
        {
            m_pHub->HandleContextTermination(pDevice);
            pDevice->ReleaseResources();
            pDevice->Release();
        }
        if (m_pWatcher)
            m_pWatcher->Release();
        CLoggedHubTest::TearDown();
    }
    void ConnectDevices()
    {
        for (int i = 0; i < DEVICES; ++i)
        {
            const int32_t iDeviceID = FIRST_DEVICE + i;
            m_pHub->GetAccessPermissionTables()->AddDevicePasswordIfMissing(iDeviceID, u"route-pw");
            auto* pDevice = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
            pDevice->AddRef();
            const std::string address = "192.0.2." + std::to_string(i + 1);
            pDevice->StartUDPConnectionProtocol(m_pHub, true, address.c_str(), address.c_str(), 40000, nullptr,
                                                nullptr, cfKztXml);
            pDevice->m_szReliableAddress = address;
            m_Devices.push_back(pDevice);
            SReceivedMessageRecord record;
            record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceConfig kzt:DeviceID=\"" +
                               std::to_string(iDeviceID) + "\" kzt:Password=\"route-pw\"/></kzt:Message>";
            pDevice->HandleXMLMessage(record);
        }
    }

    // The watcher registered, then the devices connected.
    void WatchConnectedDevices()
    {
        m_pWatcher = new AutoDeleteThreadObjectImpl<CRouteWatcher>();
        m_pWatcher->AddRef();
        m_pHub->RegisterMonitorHandler(m_pWatcher);
        ConnectDevices();
    }
    // Every device's statistics arrived at least that often, all alike.
    bool AllAlike(int iPasses)
    {
        const std::map<int32_t, int> counts = m_pWatcher->Counts();
        if (counts.size() != static_cast<size_t>(DEVICES) || counts.begin()->second < iPasses)
            return false;
        for (const auto& entry : counts)
            if (entry.second != counts.begin()->second)
                return false;
        return true;
    }

    std::vector<CMessagingConnectionContext*> m_Devices;
    CRouteWatcher* m_pWatcher = nullptr;
};
} // namespace

TEST_F(RouteStatistics, EveryDeviceOncePerPassWhileSeveralThreadsRunTheScheduler)
{
    WatchConnectedDevices();
    // Passes started by hand on one thread while two threads run the main
    // scheduler, as the polling threads do (its own once-a-second job
    // included).
    std::atomic<bool> bStop{false};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 2; ++t)
        pollers.emplace_back(
            [&]
            {
                while (!bStop.load())
                    m_pHub->PollMainScheduler();
            });
    constexpr int PASSES = 5;
    for (int i = 0; i < PASSES; ++i)
    {
        bool bRearm = false;
        CMessagingProtocolManagement::RunEverySecondJobs(nullptr, m_pHub, 0, &bRearm);
    }
    std::this_thread::sleep_for(50ms);
    bStop = true;
    for (std::thread& poller : pollers)
        poller.join();
    // What the passes queued goes out with the scheduler's next runs, a
    // batch at a time; the scheduler's own job may add a pass meanwhile, for
    // all devices alike.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            m_pHub->PollMainScheduler();
            return AllAlike(PASSES);
        }));
    const std::map<int32_t, int> counts = m_pWatcher->Counts();
    EXPECT_EQ(counts.begin()->first, FIRST_DEVICE);
    EXPECT_EQ(counts.rbegin()->first, FIRST_DEVICE + DEVICES - 1);
    EXPECT_EQ(m_pWatcher->m_iMalformed, 0);
}

TEST_F(RouteStatistics, OnceThePollingThreadsStartedTheirThreadNothingElseNeedsToRunTheScheduler)
{
    WatchConnectedDevices();
    EXPECT_EQ(m_pHub->GetRouteStatisticsScheduler(), m_pHub->GetMainScheduler());
    // The polling threads start the route statistics' thread, which keeps
    // running when they stop: then nothing polls the main scheduler.
    ASSERT_EQ(m_pHub->StartPollingThreads(nullptr, 1), 1);
    IScheduler* pRoutes = m_pHub->GetRouteStatisticsScheduler();
    ASSERT_NE(pRoutes, m_pHub->GetMainScheduler());
    m_pHub->StopPollingThreads();
    EXPECT_EQ(m_pHub->StartPollingThreads(nullptr, 1), 1);
    EXPECT_EQ(m_pHub->GetRouteStatisticsScheduler(), pRoutes); // still the one thread
    m_pHub->StopPollingThreads();
    CManagementPollingThread* pPolling = CHubTestAccess::GetPollingThreads(m_pHub);
    ASSERT_TRUE(WaitUntil([&] { return pPolling->GetRunningThreads() == 0; }));
    constexpr int PASSES = 3;
    for (int i = 0; i < PASSES; ++i)
    {
        bool bRearm = false;
        CMessagingProtocolManagement::RunEverySecondJobs(nullptr, m_pHub, 0, &bRearm);
    }
    // The polling threads' own passes may have added some, for all devices
    // alike.
    ASSERT_TRUE(WaitUntil([&] { return AllAlike(PASSES); }));
    EXPECT_EQ(m_pWatcher->m_iMalformed, 0);
}

TEST_F(RouteStatistics, StatisticsOfDevicesThatLeftMeanwhileGoQuietly)
{
    WatchConnectedDevices();
    bool bRearm = false;
    CMessagingProtocolManagement::RunEverySecondJobs(nullptr, m_pHub, 0, &bRearm);
    // Every device's link ends before the queued batches go out.
    for (CMessagingConnectionContext* pDevice : m_Devices)
    {
        m_pHub->HandleContextTermination(pDevice);
        pDevice->ReleaseResources();
        pDevice->Release();
    }
    m_Devices.clear();
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            m_pHub->PollMainScheduler();
            return m_pWatcher->Counts().size() == static_cast<size_t>(DEVICES);
        }));
    EXPECT_EQ(m_Captured.CountOf("Missing device for monitor message"), 0);
}

TEST_F(RouteStatistics, AQueueThatFallsBehindStaysBoundedAndLosesNothing)
{
    WatchConnectedDevices();
    // Passes while nothing runs the scheduler: past the queue's bound the
    // messages go out at once.
    constexpr int PASSES = 500;
    constexpr int QUEUE_BOUND = 16384;
    for (int i = 0; i < PASSES; ++i)
    {
        bool bRearm = false;
        CMessagingProtocolManagement::RunEverySecondJobs(nullptr, m_pHub, 0, &bRearm);
    }
    int iSentAtOnce = 0;
    for (const auto& entry : m_pWatcher->Counts())
        iSentAtOnce += entry.second;
    EXPECT_EQ(iSentAtOnce, PASSES * DEVICES - QUEUE_BOUND);
    // The queued ones follow when the scheduler runs.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            m_pHub->PollMainScheduler();
            // The scheduler's own job may add passes meanwhile, for all
            // devices alike.
            return AllAlike(PASSES);
        },
        120s));
    EXPECT_EQ(m_pWatcher->m_iMalformed, 0);
}

// The pauses between a second's batches: any number of devices is done
// within the spread (500 ms) when the batches themselves cost nothing, and
// a queue that fell behind goes out without pauses.
TEST(RouteStatisticsPauses, TheBatchesOfAnyFleetEndWithinTheSpread)
{
    struct SCase
    {
        int64_t m_llElapsedUs;
        int64_t m_llBatchesLeft;
        int64_t m_llPauseUs;
    };
    for (const SCase& c : {SCase{0, 63, 5000}, SCase{0, 625, 800}, SCase{450000, 625, 80}, SCase{500000, 3, 0},
                           SCase{900000, 1, 0}, SCase{0, 1, 5000}, SCase{-5, 1, 5000}, SCase{0, 0, 0}})
        EXPECT_EQ(GetRouteStatisticsPause(c.m_llElapsedUs, c.m_llBatchesLeft), c.m_llPauseUs)
            << c.m_llElapsedUs << " us, " << c.m_llBatchesLeft << " batches";
    for (int64_t llBatches : {1, 63, 625, 6250})
    {
        int64_t llElapsed = 0;
        for (int64_t llLeft = llBatches - 1; llLeft > 0; --llLeft)
            llElapsed += GetRouteStatisticsPause(llElapsed, llLeft);
        EXPECT_LE(llElapsed, 500000) << llBatches << " batches";
        // A small fleet gets the longest pause each time.
        if (llBatches == 63)
        {
            EXPECT_EQ(llElapsed, 62 * 5000);
        }
    }
}
