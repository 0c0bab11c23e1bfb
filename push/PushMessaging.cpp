#include "push/PushMessaging.h"

#include "foundation/TraceFrame.h"

bool CFCMApplicationClient::RegisterApplication(const std::string& name, const std::string& senderID,
                                                const std::string& serverKey)
{
    TRACE_FRAME("FCMAC::RA");
    if (name.empty() || senderID.empty() || serverKey.empty())
        return false;
    CMutualExclusionLock lock(m_Mutex);
    for (const SApplication& application : m_Applications)
        if (application.m_Name == name)
            return false;
    m_Applications.push_back({name, senderID, serverKey});
    return true;
}

int32_t CFCMApplicationClient::GetApplicationsCount()
{
    TRACE_FRAME("FCMAC::GAC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Applications.size());
}

void CFCMApplicationClient::DisconnectAll()
{
    TRACE_FRAME("FCMAC::DA");
}

int32_t CFCMApplicationClient::GetStatus(SFCMApplicationStatus*, int32_t)
{
    TRACE_FRAME("FCMAC::GS");
    return 0;
}

bool CFCMDevicesMap::HasDevice(int32_t)
{
    TRACE_FRAME("FCMDM::HD");
    return false;
}

int32_t CFCMDevicesMap::GetStatus(SFCMDeviceEntry*, int32_t)
{
    TRACE_FRAME("FCMDM::GS");
    return 0;
}

bool CFCMDevicesMap::PingDevice(int32_t)
{
    TRACE_FRAME("FCMDM::PD");
    return false;
}

void CFCMDevicesMap::HandleContextTermination(CMessagingConnectionContext*)
{
    TRACE_FRAME("FCMDM::HCT");
}

CFCMDevice* CFCMDevicesMap::FindDevice(int32_t)
{
    TRACE_FRAME("FCMDM::FD");
    return nullptr;
}

void CFCMDevice::SendPendingDeviceCommands(CMessagingConnectionContext*)
{
    TRACE_FRAME("FCMD::SPDC");
}

bool CFCMDevice::NotifyDeviceAndSendCommand(CFCMApplicationClient*, const SCaptureDeviceCommand&,
                                            CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("FCMD::NDASC");
    return false;
}
