#pragma once
// Received packet-stream datagrams for stream tests and fuzz targets: a pool
// packet holding one, and the hand-over to a stream a connection context
// makes.

#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/StreamPacketGlue.h"
#include "net/BiPacketStream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// A packet of the pool holding a copy of the datagram, parsed as a received
// one is; null when the pool has none left. *piParse gets the parse result.
inline SBinaryPacketFields* TakeReceivedPacket(CBinaryPacketsPool& pool, const uint8_t* pBytes, size_t uiSize,
                                               int* piParse)
{
    SBinaryPacketFields* pPacket = pool.GetAvailable();
    if (!pPacket)
        return nullptr;
    pPacket->m_uiPoolStatus.store(bpsLock);
    pPacket->ResetState();
    uint8_t* pOwn = pPacket->m_OwnBuffer.Reserve(uiSize);
    std::memcpy(pOwn, pBytes, uiSize);
    *piParse = pPacket->ParsePacket(pOwn, static_cast<int>(uiSize));
    return pPacket;
}

// What a connection context does with a received stream packet: the handler
// of its type has it, and it goes back to the pool unless the stream kept it.
inline void DispatchStreamPacket(CBiPacketStream* pStream, SBinaryPacketFields* pPacket)
{
    SStreamPacketFields fields;
    bool bReturn = true;
    if (FillStreamPacketFields(pPacket, fields))
    {
        bool bA = false, bB = false, bC = false;
        switch (fields.m_uiType)
        {
        case STREAM_PACKET_DATA: pStream->HandleDataPacket(fields, &bReturn, &bA, &bB); break;
        case STREAM_PACKET_ACK: pStream->HandleAckPacket(fields, &bA, &bB, &bC); break;
        case STREAM_PACKET_MULTI_ACK: pStream->HandleMultiAckPacket(fields, &bA, &bB, &bC); break;
        case STREAM_PACKET_CLIENT_START: pStream->HandleClientStartPacket(fields); break;
        case STREAM_PACKET_SERVER_START: pStream->HandleServerStartPacket(fields); break;
        case STREAM_PACKET_FEATURES: pStream->HandleFeaturesPacket(fields); break;
        case STREAM_PACKET_END: pStream->HandleEndPacket(fields.m_bySession); break;
        case STREAM_PACKET_ALIVE: pStream->MatchAlivePacket(fields, &bReturn); break;
        // The context only asks whether a reset is for the stream's session.
        case STREAM_PACKET_RESET: pStream->IsCurrentSession(fields.m_bySession); break;
        default: break;
        }
    }
    if (bReturn)
        pPacket->Return();
}
