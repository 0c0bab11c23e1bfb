// Binary packets and datagrams coming into the hub, dispatched by type.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"

void CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int,
                                                 const void*, int, IReturnablePacket* pPacket)
{
    TRACE_FRAME("MPM::PP");
    // The datagram is taken over: with nothing to dispatch it to, its packet
    // goes back to the pool.
    if (pPacket)
        pPacket->Return();
}

IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(void**, int*)
{
    TRACE_FRAME("MPM::APB");
    return nullptr;
}

bool CMessagingProtocolManagement::ProcessStreamPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int32_t, CMessagingConnectionContext*, SBinaryPacketFields*, bool*)
{
    TRACE_FRAME("MPM::PSP");
    return false;
}

bool CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket, bool*)
{
    TRACE_FRAME("MPM::PCP");
    if (!pContext || !pPacket || IsReleasingResources())
        return false;
    const uint32_t ebptType = pPacket->m_bptPacketType;
    TRACE_WATCH(ebptType);
    // The link's own keep-alive round trip; the other types come with the
    // device and monitor handling.
    switch (ebptType)
    {
    case 25: return pContext->HandlePing(pPacket->m_uiToken);
    case 26: return pContext->HandlePong(pPacket->m_uiToken);
    default: return false;
    }
}

bool CMessagingProtocolManagement::ProcessLegacyPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int32_t, CMessagingConnectionContext*, SBinaryPacketFields*, bool*)
{
    TRACE_FRAME("MPM::PLP");
    return false;
}

bool CMessagingProtocolManagement::RejectInvalidContextPacket(IPacketsReceiver*, const char*, int32_t, int32_t, int32_t)
{
    TRACE_FRAME("MPM::RICP");
    return false;
}

bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(CMessagingConnectionContext*, const uint8_t*, int32_t)
{
    TRACE_FRAME("MPM::PEBM");
    return false;
}

void CMessagingProtocolManagement::LogReceivedStreamPacket(int32_t, const char16_t*, const char*, int32_t, bool)
{
    TRACE_FRAME("MPM::LRSP");
}
