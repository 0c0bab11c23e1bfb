#pragma once
// The raw writer (format 1): the media file is the plain sequence of packet
// payloads, one index record per packet; playing it back relies on the
// index. The recorder names the file after the codec.

#include "storage/FileFormatStreamWriter.h"

class CRawFileFormatWriter : public CFileFormatStreamWriter
{
public:
    CRawFileFormatWriter() = default;
    ~CRawFileFormatWriter() override = default;

    // One index record and the payload, whatever the channel type.
    int Write(const void* pData, int iLength) override;
    // Nothing to write.
    bool WriteFileHeader() override;
    void Close() override;

protected:
    bool m_bFirstPacket = true;
};
