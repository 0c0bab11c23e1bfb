// Packets taken from the pool through the hub, and the map of media packets
// kept for resends.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(int32_t)
{
    TRACE_FRAME("MPM::ABP");
    return nullptr;
}

bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int32_t, SBinaryPacketFields**, int32_t)
{
    TRACE_FRAME("MPM::AMBP");
    return false;
}

bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields*)
{
    TRACE_FRAME("MPM::SDMPIRM");
    return false;
}

void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo&)
{
    TRACE_FRAME("MPM::FDMPFRM");
}

void CMessagingProtocolManagement::RemoveDeviceMediaPacketsFromReservedMap(int32_t)
{
    TRACE_FRAME("MPM::RDMPFRM");
}

void CMessagingProtocolManagement::RemoveAllFromReservedMap()
{
    TRACE_FRAME("MPM::RAFRM");
}

int32_t CMessagingProtocolManagement::ReturnLeftPackets()
{
    TRACE_FRAME("MPM::RLP");
    return 0;
}

int32_t CMessagingProtocolManagement::DisconnectRemoteClients()
{
    TRACE_FRAME("MPM::DRC");
    return 0;
}

void CMessagingProtocolManagement::SendBinaryPacketsPoolDump()
{
    TRACE_FRAME("MPM::SBPPD");
}
