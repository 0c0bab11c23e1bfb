#pragma once
// The hub as the device channels and the monitor channels map see it: the
// few hub operations they call back, forwarded. Included by the hub's source
// files only.

#include "devices/CaptureDeviceChannelsMap.h"
#include "foundation/TraceFrame.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "records/MonitorMessage.h"

class CHubDeviceChannelsView : public ICaptureDeviceChannelsHub
{
public:
    explicit CHubDeviceChannelsView(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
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

private:
    CMessagingProtocolManagement* m_pHub;
};

