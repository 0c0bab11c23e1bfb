/*
 * Keeps the records of a local device and hands out copies of them, each made under the device
 * mutex. The device id lives in three places: PrepareDevice takes it from the configuration and
 * writes it to an atomic and to the status, so it has to run after the configuration is filled.
 * The hub is a counted reference that the destructor gives back.
 */
#include "devices/CaptureDeviceBehavior.h"

#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"

CCaptureDeviceBehaviorBase::CCaptureDeviceBehaviorBase()
{
    m_AliveStopwatch.Start();
}

CCaptureDeviceBehaviorBase::~CCaptureDeviceBehaviorBase()
{
    // Assigning null releases the counted hub reference; without this the hub would keep a count
    // that nobody drops.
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
    // The atomic serves GetDeviceID, which takes no lock; the status copy serves
    // GetInformationDeviceID, which locks. Both are set under one lock here.
    m_iDeviceID.store(m_Configuration.DeviceID, std::memory_order_release);
    m_Status.DeviceID = m_Configuration.DeviceID;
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
    // Only raises the flag that IsStopping reports; nothing is waited for or released here.
    m_bStopping = true;
}

bool CCaptureDeviceBehaviorBase::GetConfiguration(CCaptureDeviceConfiguration& configuration)
{
    TRACE_FRAME("CDBB::GC");
    CMutualExclusionLock lock(m_DeviceMutex);
    configuration = m_Configuration;
    return true;
}

bool CCaptureDeviceBehaviorBase::GetStatus(CCaptureDeviceStatus& status)
{
    TRACE_FRAME("CDBB::GS");
    CMutualExclusionLock lock(m_DeviceMutex);
    status = m_Status;
    return true;
}

bool CCaptureDeviceBehaviorBase::GetRules(CCaptureDeviceRules& rules)
{
    TRACE_FRAME("CDBB::GR");
    CMutualExclusionLock lock(m_DeviceMutex);
    rules = m_Rules;
    return true;
}

bool CCaptureDeviceBehaviorBase::GetStatusExtension(CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("CDBB::GSE");
    CMutualExclusionLock lock(m_DeviceMutex);
    extension = m_StatusExtension;
    return true;
}

bool CCaptureDeviceBehaviorBase::GetFences(FencesList& fences)
{
    TRACE_FRAME("CDBB::GF");
    CMutualExclusionLock lock(m_DeviceMutex);
    fences = m_Fences;
    return true;
}

int32_t CCaptureDeviceBehaviorBase::GetInformationDeviceID()
{
    TRACE_FRAME("CDBB::GIDID");
    CMutualExclusionLock lock(m_DeviceMutex);
    return m_Status.DeviceID;
}
