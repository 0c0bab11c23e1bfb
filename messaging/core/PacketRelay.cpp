// Device packets relayed between devices, monitors and local handlers.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::DistributeDevicePacketToRelatedMonitors(int32_t, SBinaryPacketFields*, int32_t, bool)
{
    TRACE_FRAME("MPM::DDPTRM");
    return false;
}

bool CMessagingProtocolManagement::HandleDeviceValue(int32_t, int32_t, SBinaryPacketFields*, bool)
{
    TRACE_FRAME("MPM::HDV");
    return false;
}

bool CMessagingProtocolManagement::HandleDeviceNotice(int32_t, SBinaryPacketFields*, bool)
{
    TRACE_FRAME("MPM::HDN");
    return false;
}

bool CMessagingProtocolManagement::HandleDeviceByteValue(SBinaryPacketFields*, bool)
{
    TRACE_FRAME("MPM::HDBV");
    return false;
}

bool CMessagingProtocolManagement::HandleDeviceStatusValue(const SDeviceStatusValue&, SBinaryPacketFields*, bool)
{
    TRACE_FRAME("MPM::HDSV");
    return false;
}

bool CMessagingProtocolManagement::SendPacketToMonitorChannel(CMonitorChannel*, SBinaryPacketFields*)
{
    TRACE_FRAME("MPM::SPTMC");
    return false;
}

bool CMessagingProtocolManagement::SendDevicePacketToMonitors(SBinaryPacketFields*, bool)
{
    TRACE_FRAME("MPM::SDPTM");
    return false;
}

bool CMessagingProtocolManagement::SendPacketToDevice(SBinaryPacketFields*)
{
    TRACE_FRAME("MPM::SPTD");
    return false;
}

bool CMessagingProtocolManagement::RouteDevicePortPacket(const SMediaPacketInfo&, SBinaryPacketFields*)
{
    TRACE_FRAME("MPM::RDPP");
    return false;
}

bool CMessagingProtocolManagement::SendPlaybackPacket(const SPlaybackPacketInfo&, SBinaryPacketFields*, bool*)
{
    TRACE_FRAME("MPM::SPP");
    return false;
}

bool CMessagingProtocolManagement::SendPlaybackList(const SPlaybackListInfo&, SBinaryPacketFields*, bool*)
{
    TRACE_FRAME("MPM::SPL");
    return false;
}

bool CMessagingProtocolManagement::IsMonitorAvailableForPlayback(const int32_t*, int32_t)
{
    TRACE_FRAME("MPM::IMAFP");
    return false;
}
