// The hub as the device channels and the monitor channels map see it: the
// few hub operations they call back, forwarded.

#include "messaging/core/HubChannelsView.h"

#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "messaging/core/HubCollections.h"
#include "net/ReliableConnection.h"
#include "records/MonitorMessage.h"

#include <algorithm>
#include <vector>

namespace
{
// Route statistics messages distributed together: each viewer's copies of a
// batch fit the transport's room for gathered sends.
constexpr size_t ROUTE_STATISTICS_BATCH = 16;
// A second's batches are spread over about this time, with at most the
// longest pause between two of them.
constexpr int64_t ROUTE_STATISTICS_SPREAD_US = 500000;
constexpr int64_t ROUTE_STATISTICS_MAX_PAUSE_US = 5000;
// Beyond this many queued messages (the distribution falls behind the
// passes) a message goes out at once, as if it were not queued: the queue
// stays bounded.
constexpr size_t ROUTE_STATISTICS_MAX_QUEUED = 16384;
} // namespace

int64_t GetRouteStatisticsPause(int64_t llElapsedMicroseconds, int64_t llBatchesLeft)
{
    // A pause shared out of the spread alone (not of what is left of it)
    // summed to a harmonic series: with 10,000 devices the batches took
    // longer than the second and the queue kept growing.
    const int64_t llLeft = ROUTE_STATISTICS_SPREAD_US - std::max<int64_t>(0, llElapsedMicroseconds);
    if (llLeft <= 0 || llBatchesLeft <= 0)
        return 0;
    return std::min(ROUTE_STATISTICS_MAX_PAUSE_US, llLeft / llBatchesLeft);
}

bool CHubDeviceChannelsView::DeferRouteStatistics(SMonitorMessage& message)
{
    TRACE_FRAME("HDCV::DRS");
    IScheduler* pScheduler = m_pHub->GetRouteStatisticsScheduler();
    if (!pScheduler)
        return false;
    bool bSchedule = false;
    {
        CMutualExclusionLock lock(m_mxRouteStatistics);
        if (m_PendingRouteStatistics.size() >= ROUTE_STATISTICS_MAX_QUEUED)
            return false;
        m_PendingRouteStatistics.push_back(std::move(message));
        bSchedule = !m_bRouteStatisticsScheduled;
        m_bRouteStatisticsScheduled = true;
        if (bSchedule)
            m_llRouteStatisticsStart = GetRawTicks();
    }
    // The first batch goes at once, while the pass over the devices goes on
    // (before the route statistics' thread runs, the pass is itself a task
    // of the main scheduler: then when it is over, or earlier on another
    // polling thread).
    if (bSchedule)
        pScheduler->Schedule(0, "route statistics", &m_taskRouteStatistics, nullptr, nullptr, nullptr, 0);
    return true;
}

void CHubDeviceChannelsView::RunRouteStatistics(IScheduler* pScheduler, void*, int32_t, bool*)
{
    TRACE_FRAME("HDCV::RRS");
    std::vector<SMonitorMessage> batch;
    size_t uiLeft = 0;
    int64_t llStart = 0;
    {
        CMutualExclusionLock lock(m_mxRouteStatistics);
        llStart = m_llRouteStatisticsStart;
        const size_t uiTaken = std::min(ROUTE_STATISTICS_BATCH, m_PendingRouteStatistics.size());
        batch.reserve(uiTaken);
        for (size_t i = 0; i < uiTaken; ++i)
        {
            batch.push_back(std::move(m_PendingRouteStatistics.front()));
            m_PendingRouteStatistics.pop_front();
        }
        uiLeft = m_PendingRouteStatistics.size();
        // Only this task takes messages out: it stays scheduled while any
        // are left.
        if (uiLeft == 0)
            m_bRouteStatisticsScheduled = false;
    }
    {
        // Each viewer's messages of the batch leave in one system call
        // instead of one per message. The batch lasts milliseconds: a thread
        // that sends a viewer something meanwhile (a command's answer, a
        // status) takes the viewer's link over with the batch's blocks and
        // sends them at its own pace, instead of waiting for the batch's end.
        CGatheredSends gathered(false);
        for (SMonitorMessage& message : batch)
            m_pHub->DistributeMonitorMessage(message, 0);
    }
    if (uiLeft == 0 || !pScheduler)
        return;
    const int64_t llBatchesLeft = static_cast<int64_t>((uiLeft + ROUTE_STATISTICS_BATCH - 1) / ROUTE_STATISTICS_BATCH);
    const int64_t llPause = GetRouteStatisticsPause(TicksToMicroseconds(GetRawTicks() - llStart), llBatchesLeft);
    pScheduler->Schedule(llPause, "route statistics", &m_taskRouteStatistics, nullptr, nullptr, nullptr, 0);
}

void CHubDeviceChannelsView::CancelRouteStatistics(IScheduler* pScheduler)
{
    TRACE_FRAME("HDCV::CRS");
    if (pScheduler)
        pScheduler->RemoveTasks(&m_taskRouteStatistics, nullptr);
    CMutualExclusionLock lock(m_mxRouteStatistics);
    m_PendingRouteStatistics.clear();
    m_bRouteStatisticsScheduled = false;
}

void CMessagingProtocolManagement::CreateDeviceChannelsView()
{
    TRACE_FRAME("MPM::CDCV");
    if (!m_pChannelsView)
        m_pChannelsView = new CHubDeviceChannelsView(this);
    if (m_pDeviceChannels)
        m_pDeviceChannels->SetChannelsHub(m_pChannelsView);
}

void CMessagingProtocolManagement::DestroyDeviceChannelsView()
{
    TRACE_FRAME("MPM::DDCV");
    if (m_pDeviceChannels)
        m_pDeviceChannels->SetChannelsHub(nullptr);
    if (m_pChannelsView)
    {
        m_pChannelsView->CancelRouteStatistics(m_pMainScheduler);
        m_pChannelsView->CancelRouteStatistics(m_pRouteStatisticsScheduler);
    }
    delete m_pChannelsView;
    m_pChannelsView = nullptr;
}
