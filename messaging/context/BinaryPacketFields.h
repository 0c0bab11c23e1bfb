#pragma once
// One binary messaging packet in parsed form ("KZT", type, version 2, then
// little-endian fields by type). So far it holds the fields of the encoder
// rates packet (type 34) that a device's stored status takes over; the
// connection context completes the record with the parser and the pool
// bookkeeping.

#include <cstdint>

enum EBinaryPacketType : uint32_t
{
    // A device reports the current frame rate and bitrate of one video encoder.
    bptDeviceChannelValues = 34,
};

struct SBinaryPacketFields
{
    uint32_t m_bptPacketType = 0;
    // Type 34: the video channel, the encoder (media stream destination:
    // 0 broadcast, 1 recording), and its rates as the device reports them.
    int32_t m_iChannelIndex = 0;
    int32_t m_iStreamIndex = 0;
    int32_t m_iFrameRate = 0;
    int32_t m_iBitrate = 0;
};
