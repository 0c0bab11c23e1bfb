#include "live/MonitorChannels.h"

#include "foundation/TraceFrame.h"
#include "records/RecordConventions.h"

#include <algorithm>

void CMonitorIdentification::Write(CXMLElement parent)
{
    TRACE_FRAME("MI::TX");
    CXMLElement element = parent.AddChild(MONITOR_IDENTIFICATION_ELEMENT, XML_PRODUCT_NAMESPACE);
    element.GetOrAddChild(u"kzt:UserName", XML_PRODUCT_NAMESPACE, true).SetText(UserName);
    element.GetOrAddChild(u"kzt:Password", XML_PRODUCT_NAMESPACE, true).SetText(Password);
}

bool CMonitorIdentification::Read(CXMLElement element)
{
    TRACE_FRAME("MI::FX");
    CXMLElement userName = element.GetChild(u"kzt:UserName");
    if (userName.IsValid())
        userName.GetText(UserName);
    CXMLElement password = element.GetChild(u"kzt:Password");
    if (!password.IsValid())
        return false;
    password.GetText(Password);
    return true;
}

int32_t CMonitorIdentification::GetAttachedData(uint8_t**&)
{
    TRACE_FRAME("MI::GAD");
    return 0;
}

int32_t CMonitorIdentification::GetKind()
{
    TRACE_FRAME("MI::GK");
    return rkMonitorIdentification;
}

CMonitorChannel::~CMonitorChannel()
{
    ReleaseSticky(&m_pConnection);
}

void CMonitorChannel::SetConnection(ISticky* pConnection)
{
    TRACE_FRAME("MC::SC");
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pConnection, pConnection);
}

ISticky* CMonitorChannel::GetConnection()
{
    TRACE_FRAME("MC::GC");
    CMutualExclusionLock lock(m_Mutex);
    if (m_pConnection)
        m_pConnection->AddRef();
    return m_pConnection;
}

void CMonitorChannel::AddIdentification(const CMonitorIdentification& identification)
{
    TRACE_FRAME("MC::AI");
    CMutualExclusionLock lock(m_Mutex);
    m_bLoggedOut = false;
    for (const CMonitorIdentification& held : m_Identifications)
        if (held.IsEqual(identification))
            return;
    m_Identifications.push_back(identification);
}

void CMonitorChannel::LogOut()
{
    TRACE_FRAME("MC::LO");
    CMutualExclusionLock lock(m_Mutex);
    m_Identifications.clear();
    m_bLoggedOut = true;
}

bool CMonitorChannel::IsLoggedOut()
{
    TRACE_FRAME("MC::ILO");
    CMutualExclusionLock lock(m_Mutex);
    return m_bLoggedOut;
}

bool CMonitorChannel::FindUserByName(const WideString& wsUserName)
{
    TRACE_FRAME("MC::FUBN");
    CMutualExclusionLock lock(m_Mutex);
    return std::any_of(m_Identifications.begin(), m_Identifications.end(),
                       [&](const CMonitorIdentification& held) { return held.UserName == wsUserName; });
}

void CMonitorChannel::AddDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MC::AD");
    CMutualExclusionLock lock(m_Mutex);
    m_Devices.insert(iDeviceID);
}

bool CMonitorChannel::HasDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MC::HD");
    CMutualExclusionLock lock(m_Mutex);
    return m_Devices.count(iDeviceID) != 0;
}
