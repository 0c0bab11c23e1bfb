// The hub as the device channels and the monitor channels map see it: the
// few hub operations they call back, forwarded.

#include "messaging/core/HubChannelsView.h"

#include "foundation/TraceFrame.h"
#include "messaging/core/HubCollections.h"
#include "net/ReliableConnection.h"
#include "records/MonitorMessage.h"

namespace
{
// Route statistics messages distributed together: each viewer's copies of a
// batch fit the transport's room for gathered sends.
constexpr size_t ROUTE_STATISTICS_BATCH = 16;
} // namespace

bool CHubDeviceChannelsView::DeferRouteStatistics(SMonitorMessage& message)
{
    TRACE_FRAME("HDCV::DRS");
    IScheduler* pScheduler = m_pHub->GetMainScheduler();
    if (!pScheduler)
        return false;
    std::vector<SMonitorMessage> batch;
    bool bSchedule = false;
    {
        CMutualExclusionLock lock(m_mxRouteStatistics);
        m_PendingRouteStatistics.push_back(std::move(message));
        if (m_PendingRouteStatistics.size() >= ROUTE_STATISTICS_BATCH)
            batch.swap(m_PendingRouteStatistics);
        else if (!m_bRouteStatisticsScheduled)
            bSchedule = m_bRouteStatisticsScheduled = true;
    }
    // The rest waits for a task of the scheduler that runs the pass over the
    // devices; another thread may run it earlier, with fewer messages.
    if (bSchedule)
        pScheduler->Schedule(0, "route statistics", &m_taskRouteStatistics, nullptr, nullptr, nullptr, 0);
    DistributeRouteStatistics(batch);
    return true;
}

void CHubDeviceChannelsView::DistributeRouteStatistics(std::vector<SMonitorMessage>& messages)
{
    TRACE_FRAME("HDCV::DiRS");
    if (messages.empty())
        return;
    // Each viewer's messages of the batch leave in one system call instead
    // of one per message.
    CGatheredSends gathered;
    for (SMonitorMessage& message : messages)
        m_pHub->DistributeMonitorMessage(message, 0);
}

void CHubDeviceChannelsView::RunRouteStatistics(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("HDCV::RRS");
    std::vector<SMonitorMessage> messages;
    {
        CMutualExclusionLock lock(m_mxRouteStatistics);
        messages.swap(m_PendingRouteStatistics);
        m_bRouteStatisticsScheduled = false;
    }
    DistributeRouteStatistics(messages);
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
        m_pChannelsView->CancelRouteStatistics(m_pMainScheduler);
    delete m_pChannelsView;
    m_pChannelsView = nullptr;
}
