// Media packets of devices to their streams and viewers, and resends of
// missing packets.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnectionContext*, SBinaryPacketFields*, bool*)
{
    TRACE_FRAME("MPM::HBMP");
    return false;
}

bool CMessagingProtocolManagement::DistributeMediaToMonitorChannels(const SMediaPacketInfo&, SBinaryPacketFields*, const SMediaStreamTarget*, int32_t)
{
    TRACE_FRAME("MPM::DMTMC");
    return false;
}

bool CMessagingProtocolManagement::DistributeReceivedDeviceMedia(const SMediaPacketInfo&, SBinaryPacketFields*)
{
    TRACE_FRAME("MPM::DRDM");
    return false;
}

void CMessagingProtocolManagement::DistributeStreamReceivedDeviceMedia(CMediaStream*, const SMediaPacketInfo&, const std::vector<SMediaStreamTarget>&)
{
    TRACE_FRAME("MPM::DSRDM");
}

void CMessagingProtocolManagement::DistributeGuestDataMessage(const SMediaPacketInfo&, CMediaStream*, const std::vector<SMediaStreamTarget>&)
{
    TRACE_FRAME("MPM::DGDM");
}

bool CMessagingProtocolManagement::DeliverLocalDeviceMedia(const SMediaPacketInfo&)
{
    TRACE_FRAME("MPM::DLDM");
    return false;
}

void CMessagingProtocolManagement::TaskResendMissingPackets(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("MPM::TRMP");
}

int32_t CMessagingProtocolManagement::ResendMissingStreamPackets(CMessagingConnectionContext*, const SResendRequest&)
{
    TRACE_FRAME("MPM::RMSP");
    return 0;
}

double CMessagingProtocolManagement::GetDeviceWaitingRequestsQueueSize(int32_t)
{
    TRACE_FRAME("MPM::GDWRQS");
    return 0.0;
}
