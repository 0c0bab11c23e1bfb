/*
 * Writes a PCM WAV header field by field at fixed offsets, using the unaligned little-endian
 * writers.
 */
#include "foundation/ByteOrder.h"

#include "foundation/TraceFrame.h"

#include <cstring>

void WriteWavHeader(void* pHeader, int32_t iChannels, int32_t iBytesPerSample, int32_t iSampleRate,
                    uint32_t uiDataSize)
{
    TRACE_FRAME("BO::WavHdr");
    TRACE_WATCH(iChannels);
    TRACE_WATCH(iSampleRate);
    uint8_t* p = static_cast<uint8_t*>(pHeader);
    const uint32_t uiChannels = uint32_t(iChannels);
    const uint32_t uiBytesPerSample = uint32_t(iBytesPerSample);
    const uint32_t uiSampleRate = uint32_t(iSampleRate);
    std::memcpy(p, "RIFF", 4);
    // The RIFF size omits its own first 8 bytes: 44 - 8 = 36 plus the data.
    WriteUInt32LE(uiDataSize + 36, p + 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    WriteUInt32LE(16, p + 16);
    WriteUInt16LE(1, p + 20);
    p[22] = uint8_t(uiChannels);
    p[23] = 0;
    WriteUInt32LE(uiSampleRate, p + 24);
    // Bytes per second: 48000 Hz with 2 channels of 2 bytes gives 192000. The product is taken
    // modulo 2^32.
    WriteUInt32LE(uiSampleRate * uiChannels * uiBytesPerSample, p + 28);
    p[32] = uint8_t(uiChannels * uiBytesPerSample);
    p[33] = 0;
    p[34] = uint8_t(uiBytesPerSample * 8);
    p[35] = 0;
    std::memcpy(p + 36, "data", 4);
    WriteUInt32LE(uiDataSize, p + 40);
}
