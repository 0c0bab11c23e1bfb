#include "live/LiveCollections.h"

#include "foundation/TraceFrame.h"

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
