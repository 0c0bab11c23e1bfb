#include "live/LiveCollections.h"

#include "foundation/TraceFrame.h"

int32_t CMonitorChannelsMap::GetCount()
{
    TRACE_FRAME("MCM::GC");
    return 0;
}

int32_t CMonitorChannelsMap::GetConnectedUsers(SConnectedUserEntry*, int32_t)
{
    TRACE_FRAME("MCM::GCU");
    return 0;
}

int32_t CMonitorChannelsMap::SearchConnectedUsers(const WideString&, SConnectedUserEntry*, int32_t)
{
    TRACE_FRAME("MCM::SCU");
    return 0;
}

int32_t CMonitorChannelsMap::GetUserDeviceConnections(SUserDeviceCall*, int32_t)
{
    TRACE_FRAME("MCM::GUDC");
    return 0;
}

bool CGuestMonitorChannelsMap::RemoveChannel(int32_t)
{
    TRACE_FRAME("GMCM::RC");
    return false;
}

void CGuestMonitorChannelsMap::ReleaseAllChannels()
{
    TRACE_FRAME("GMCM::RAC");
}

void CMediaStreamsMap::HandlePerSecondCounters()
{
    TRACE_FRAME("MSM::HPSC");
}

void CMediaStreamsMap::DisconnectDevice(int32_t)
{
    TRACE_FRAME("MSM::DD");
}

int32_t CMediaStreamsMap::GetDeviceLastFullSecondCountSum(int32_t)
{
    TRACE_FRAME("MSM::GDLFSCS");
    return 0;
}

int32_t CMediaStream::GetNumberOfExistingTargets(int32_t)
{
    TRACE_FRAME("MS::GNOET");
    CMutualExclusionLock lock(m_Mutex);
    return 0;
}

void CGuestMonitorChannel::FlushSendBuffer()
{
    TRACE_FRAME("GMC::FSB");
}
