/*
 * Puts a WAV header in front of raw audio data and writes it twice: first for zero bytes, then
 * over the same place once the length is known. WriteFileHeader has to run before the payloads,
 * and Close derives the data size from the position reached.
 */
#include "storage/WAVFileFormatWriter.h"

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

#include <algorithm>

void BuildWAVHeader(uint8_t* pHeader, uint64_t ullDataSize, int32_t iChannels, int32_t iSampleRate,
                    int32_t iSampleBytes)
{
    TRACE_FRAME("WAVFFW::BWH");
    // The RIFF size field counts 36 header bytes besides the data, so this limit keeps their sum
    // within 32 bits.
    uint32_t uiData = static_cast<uint32_t>(std::min<uint64_t>(ullDataSize, 0xFFFFFFFFull - 36));
    WriteWavHeader(pHeader, iChannels, iSampleBytes, iSampleRate, uiData);
}

bool CWAVFileFormatWriter::WriteFileHeader()
{
    TRACE_FRAME("WAVFFW::WFH");
    // The real header for no data yet: a file cut short by a crash stays a
    // valid (if shorter) WAV until recovery patches the sizes.
    uint8_t header[WAV_HEADER_SIZE];
    BuildWAVHeader(header, 0, m_AudioParameters.NumberOfChannels, m_AudioParameters.SampleRate,
                   m_AudioParameters.ChannelSampleSize);
    if (WriteMediaFile(header, WAV_HEADER_SIZE) != WAV_HEADER_SIZE)
        return false;
    FlushMediaBuffer();
    return GetWriteErrors() == 0;
}

void CWAVFileFormatWriter::Close()
{
    TRACE_FRAME("WAVFFW::Cl");
    if (m_MediaFile.IsOpen())
    {
        // Taken before the seek to 0, which moves the position that the length is read from.
        uint64_t ullLength = GetPosition();
        uint64_t ullData = ullLength > WAV_HEADER_SIZE ? ullLength - WAV_HEADER_SIZE : 0;
        uint8_t header[WAV_HEADER_SIZE];
        BuildWAVHeader(header, ullData, m_AudioParameters.NumberOfChannels, m_AudioParameters.SampleRate,
                       m_AudioParameters.ChannelSampleSize);
        if (Seek(0))
            WriteMediaFile(header, WAV_HEADER_SIZE);
        else
            ++m_iWriteErrors;
    }
    CFileFormatStreamWriter::Close();
    m_bFirstPacket = true;
}
