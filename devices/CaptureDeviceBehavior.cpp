#include "devices/CaptureDeviceBehavior.h"

#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"

CCaptureDeviceBehaviorBase::CCaptureDeviceBehaviorBase()
{
    m_AliveStopwatch.Start();
}

CCaptureDeviceBehaviorBase::~CCaptureDeviceBehaviorBase()
{
    SetProtocolManagement(nullptr);
    m_Event.Close();
}

void CCaptureDeviceBehaviorBase::SetProtocolManagement(IMessagingHub* pHub)
{
    TRACE_FRAME("CDBB::SPM");
    AssignSticky(&m_pHub, pHub);
}

void CCaptureDeviceBehaviorBase::PrepareDevice(bool)
{
    TRACE_FRAME("CDBB::PD");
    CMutualExclusionLock lock(m_DeviceMutex);
    m_iDeviceID = m_Configuration.DeviceID;
    m_Status.DeviceID = m_iDeviceID;
}

bool CCaptureDeviceBehaviorBase::HandleCommand(CMessagingConnectionContext*, SCaptureDeviceCommand&)
{
    TRACE_FRAME("CDBB::HC");
    return false;
}

void CCaptureDeviceBehaviorBase::HandleLocalRecordingStateChange(bool)
{
    TRACE_FRAME("CDBB::HLRSC");
}

void CCaptureDeviceBehaviorBase::HandleStorageFunctionalState(int32_t iState)
{
    TRACE_FRAME("CDBB::HSFS");
    m_iStorageFunctionalState = iState;
}

void CCaptureDeviceBehaviorBase::Terminate()
{
    TRACE_FRAME("CDBB::T");
    m_bStopping = true;
}
