#pragma once
// The hub as the device channels and the monitor channels map see it: the
// few hub operations they call back, forwarded. Included by the hub's source
// files only.

#include "devices/CaptureDeviceChannelsMap.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/TraceFrame.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "records/MonitorMessage.h"

#include <deque>

// The pause before the next batch of a second's route statistics, in
// microseconds: the time left of the spread shared among the batches left,
// at most the longest pause. The batches of any number of devices then end
// within the spread (plus their own time), before the next pass.
int64_t GetRouteStatisticsPause(int64_t llElapsedMicroseconds, int64_t llBatchesLeft);

class CHubDeviceChannelsView : public ICaptureDeviceChannelsHub
{
public:
    explicit CHubDeviceChannelsView(CMessagingProtocolManagement* pHub)
        : m_pHub(pHub), m_taskRouteStatistics(this, &CHubDeviceChannelsView::RunRouteStatistics)
    {
    }
    virtual ~CHubDeviceChannelsView() = default;

    bool IsFCMDevice(int32_t iDeviceID) override { return m_pHub->IsFCMDevice(iDeviceID); }
    void RequestDeviceStreams(CCaptureDeviceChannel* pChannel) override
    {
        TRACE_FRAME("HDCV::RDS");
        m_pHub->RequestDeviceStreams(pChannel);
    }
    // The flag asks for numbered sends (acknowledged on datagram links); the
    // once-a-second route statistics go without it.
    void DistributeMonitorMessage(SMonitorMessage& message, bool bNumbered) override
    {
        TRACE_FRAME("HDCV::DMM");
        if (!bNumbered && message.Type == mmtDeviceRoutingStatistics && DeferRouteStatistics(message))
            return;
        m_pHub->DistributeMonitorMessage(message, bNumbered ? 4 : 0);
    }
    bool BuildDeviceConfigMessageForMonitor(IHasCaptureDeviceInformation* pHolder,
                                            CMessagingConnectionContext* pContext) override
    {
        TRACE_FRAME("HDCV::BDCMFM");
        return m_pHub->BuildDeviceConfigMessageForMonitor(pHolder, nullptr, pContext);
    }
    int32_t GetDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext* pContext) override
    {
        TRACE_FRAME("HDCV::GDAL");
        return m_pHub->GetDeviceAccessLevel(iDeviceID, pContext);
    }
    void ConnectPeers(CMessagingConnectionContext* pFirst, CMessagingConnectionContext* pSecond) override
    {
        TRACE_FRAME("HDCV::CP");
        m_pHub->ConnectPeers(pFirst, pSecond);
    }
    bool SendCommandToDeviceFromMonitor(SCaptureDeviceCommand& command) override
    {
        TRACE_FRAME("HDCV::SCTDFM");
        return m_pHub->SendCommandToDeviceFromMonitor(command);
    }

    // Drops the route statistics not distributed yet (the hub is going).
    void CancelRouteStatistics(IScheduler* pScheduler);

private:
    // Every device's route statistics come in one burst, one message per
    // device for every viewer. They are queued and a task of the route
    // statistics' scheduler (a thread of its own) distributes them a batch
    // at a time, each viewer's messages of a batch in one send, with short
    // pauses spread over part of the second so that other messages to the
    // same viewers are not held up behind the whole burst. False:
    // distribute it now.
    bool DeferRouteStatistics(SMonitorMessage& message);
    void RunRouteStatistics(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);

    CMessagingProtocolManagement* m_pHub;
    CMutualExclusion m_mxRouteStatistics;
    std::deque<SMonitorMessage> m_PendingRouteStatistics;
    bool m_bRouteStatisticsScheduled = false;
    // When the first message of the queue's present run came: the spread
    // counts from there.
    int64_t m_llRouteStatisticsStart = 0;
    CScheduledTaskMethod<CHubDeviceChannelsView> m_taskRouteStatistics;
};

