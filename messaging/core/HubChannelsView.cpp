// The hub as the device channels and the monitor channels map see it: the
// few hub operations they call back, forwarded.

#include "messaging/core/HubChannelsView.h"

#include "foundation/TraceFrame.h"
#include "messaging/core/HubCollections.h"
#include "records/MonitorMessage.h"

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
    delete m_pChannelsView;
    m_pChannelsView = nullptr;
}
