#pragma once
// The WAV writer (format 5): a RIFF WAVE file of uncompressed audio whose
// payloads are the sample data. The file begins with its real 44-byte header
// for no data (so a file cut short is still a valid WAV); the sizes are
// patched at close. Files split at 2 GiB of data.

#include "foundation/ByteOrder.h"
#include "storage/RawFileFormatWriter.h"

#include <cstdint>
// A WAV file's sizes are 32-bit: the recorder ends the file before its data
// would pass this.
constexpr uint64_t WAV_MAX_DATA_SIZE = 2147483648ull - WAV_HEADER_SIZE;

// The 44-byte header (WriteWavHeader) for data of ullDataSize bytes, the
// sizes clamped to what 32 bits hold.
void BuildWAVHeader(uint8_t* pHeader, uint64_t ullDataSize, int32_t iChannels, int32_t iSampleRate,
                    int32_t iSampleBytes);

// Writes packets as the raw writer does.
class CWAVFileFormatWriter : public CRawFileFormatWriter
{
public:
    CWAVFileFormatWriter() = default;
    ~CWAVFileFormatWriter() override = default;

    // The header with a data size of 0; true when all 44 bytes were written.
    bool WriteFileHeader() override;
    // The header patched with the data size, then the base close.
    void Close() override;
    uint64_t GetMaxMediaFileSize() const override { return WAV_MAX_DATA_SIZE + WAV_HEADER_SIZE; }
};
