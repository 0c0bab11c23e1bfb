#pragma once
// Unsigned integers of 16, 32 and 64 bits read and written at unaligned byte
// addresses in little- or big-endian order: every binary format of the server
// is taken apart and assembled with these. No bounds are checked: the caller
// guarantees the bytes are there. Readers zero-extend; writers take the value
// first and write exactly the bytes of the field.

#include <cstdint>

inline uint32_t ReadUInt16LE(const void* pSource)
{
    const uint8_t* p = static_cast<const uint8_t*>(pSource);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

inline uint32_t ReadUInt16BE(const void* pSource)
{
    const uint8_t* p = static_cast<const uint8_t*>(pSource);
    return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
}

inline uint32_t ReadUInt32LE(const void* pSource)
{
    const uint8_t* p = static_cast<const uint8_t*>(pSource);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint32_t ReadUInt32BE(const void* pSource)
{
    const uint8_t* p = static_cast<const uint8_t*>(pSource);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint64_t ReadUInt64LE(const void* pSource)
{
    const uint8_t* p = static_cast<const uint8_t*>(pSource);
    return uint64_t(ReadUInt32LE(p)) | (uint64_t(ReadUInt32LE(p + 4)) << 32);
}

inline uint64_t ReadUInt64BE(const void* pSource)
{
    const uint8_t* p = static_cast<const uint8_t*>(pSource);
    return (uint64_t(ReadUInt32BE(p)) << 32) | uint64_t(ReadUInt32BE(p + 4));
}

inline void WriteUInt16LE(uint32_t uiValue, void* pDestination)
{
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    p[0] = uint8_t(uiValue);
    p[1] = uint8_t(uiValue >> 8);
}

inline void WriteUInt16BE(uint32_t uiValue, void* pDestination)
{
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    p[0] = uint8_t(uiValue >> 8);
    p[1] = uint8_t(uiValue);
}

inline void WriteUInt32LE(uint32_t uiValue, void* pDestination)
{
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    p[0] = uint8_t(uiValue);
    p[1] = uint8_t(uiValue >> 8);
    p[2] = uint8_t(uiValue >> 16);
    p[3] = uint8_t(uiValue >> 24);
}

inline void WriteUInt32BE(uint32_t uiValue, void* pDestination)
{
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    p[0] = uint8_t(uiValue >> 24);
    p[1] = uint8_t(uiValue >> 16);
    p[2] = uint8_t(uiValue >> 8);
    p[3] = uint8_t(uiValue);
}

inline void WriteUInt64LE(uint64_t ullValue, void* pDestination)
{
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    WriteUInt32LE(uint32_t(ullValue), p);
    WriteUInt32LE(uint32_t(ullValue >> 32), p + 4);
}

inline void WriteUInt64BE(uint64_t ullValue, void* pDestination)
{
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    WriteUInt32BE(uint32_t(ullValue >> 32), p);
    WriteUInt32BE(uint32_t(ullValue), p + 4);
}

// Three bytes, most significant first: bits 16-22 of the value with the sign
// (bit 31) as the top bit, then bits 8-15, then bits 0-7. Between -8388608
// and 8388607 this is 24-bit two's complement; beyond, the sign is kept and
// bit 23 dropped (the 24-bit flags field of MP4 full boxes).
inline void WriteInt24BE(int32_t iValue, void* pDestination)
{
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    const uint32_t uiValue = uint32_t(iValue);
    p[0] = uint8_t(((uiValue >> 16) & 0x7F) | ((uiValue >> 24) & 0x80));
    p[1] = uint8_t(uiValue >> 8);
    p[2] = uint8_t(uiValue);
}

constexpr int32_t WAV_HEADER_SIZE = 44;

// Fills the 44-byte header of a PCM WAV file. The channel count, block
// alignment and bits per sample are one byte each followed by a zero byte, so
// values above 255 are cut to their low 8 bits.
void WriteWavHeader(void* pHeader, int32_t iChannels, int32_t iBytesPerSample, int32_t iSampleRate,
                    uint32_t uiDataSize);
