#pragma once
// The records an RTMP link keeps while it reads chunks: the header of one
// message, the message being reassembled, and what is remembered per chunk
// stream. The chunk reader and writer and the AMF0 values come with the RTMP
// conversation.

#include "foundation/MemBlock.h"

#include <cstdint>

// The header fields of one message.
struct SRTMPChunkHeader
{
    uint32_t m_uiTimestamp = 0;    // 24 bits on the wire
    uint8_t m_byType = 0;          // message type id
    uint32_t m_uiStreamID = 0;     // message stream id (little-endian on the wire)
    uint32_t m_uiLength = 0;       // 24 bits on the wire
    int32_t m_iFormat = 0;         // chunk header format 0..3
    int32_t m_iHeaderSize = 0;     // 12, 8, 4 or 1
    int32_t m_iChunkStreamID = 0;  // 0..63
};

// The incoming message being reassembled.
struct SRTMPMessage
{
    SRTMPChunkHeader m_Header;
    // 0 waiting for a basic header byte, 1 reading the rest of the header,
    // 2 reading payload.
    int32_t m_iReaderState = 0;
    // Bytes read of the current header or payload.
    int32_t m_iBytesRead = 0;
    // Grown to the message length and reused.
    CMemBlockPtr m_Body;
    // The up to 11 header bytes behind the basic header.
    uint8_t m_abyHeader[11] = {};
};

// What the reader remembers per chunk stream id (64 per link), zero at start.
struct SRTMPChunkStreamState
{
    uint32_t m_uiTimestamp = 0;
    uint8_t m_byType = 0;
    uint32_t m_uiStreamID = 0;
    uint32_t m_uiLength = 0;
};

constexpr int32_t RTMP_CHUNK_STREAMS = 64;
constexpr int32_t RTMP_HANDSHAKE_BLOCK_SIZE = 1536;
