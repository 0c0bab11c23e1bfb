/*
 * The guest channel operations have nothing to act on: each only opens a trace frame, and
 * RemoveChannel answers false.
 */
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

void CGuestMonitorChannel::FlushSendBuffer()
{
    TRACE_FRAME("GMC::FSB");
}
