/*
 * Encodes, decodes and walks the records of a recording's index file in three on-disk layouts,
 * chosen by the record's version field. OpenMediaIndexFile finds the file and its version and
 * leaves the reader at the first record, and ReadMediaIndexRecords then walks on from there in
 * blocks. DecodeMediaIndexRecords does the same for bytes already in memory. Both walks lean on
 * GetRecordSize and Decode, so a change to a layout has to be made in Encode, Decode and
 * GetRecordSize together.
 */
#include "storage/MediaIndexRecord.h"

#include "foundation/ByteOrder.h"
#include "foundation/FileAccess.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "storage/MediaFileSet.h"

#include <cstring>

int32_t SMediaIndexRecord::GetHeaderSize(int32_t iVersion)
{
    TRACE_FRAME("MIR::GHS");
    return iVersion != 0 ? VERSION_HEADER_SIZE : 0;
}

int32_t SMediaIndexRecord::GetRecordSize(int32_t iVersion)
{
    TRACE_FRAME("MIR::GRS");
    if (iVersion == 0)
        return 5;
    return iVersion == 2 ? 25 : 21;
}

// The division drops a partial record at the end. A version 2 file of 89 bytes gives (89 - 4) / 25
// = 3 records, with 10 bytes left over.
uint64_t SMediaIndexRecord::GetRecordCount(int32_t iVersion, uint64_t ullFileSize)
{
    TRACE_FRAME("MIR::GRC");
    uint64_t ullHeader = static_cast<uint64_t>(GetHeaderSize(iVersion));
    if (ullFileSize < ullHeader)
        return 0;
    return (ullFileSize - ullHeader) / static_cast<uint64_t>(GetRecordSize(iVersion));
}

// Records have a fixed size, so a position follows by arithmetic: record 2 starts at 4 + 2 * 25 =
// 54 in version 2 and at 2 * 5 = 10 in version 0.
uint64_t SMediaIndexRecord::GetRecordOffset(int32_t iVersion, uint64_t ullRecord)
{
    TRACE_FRAME("MIR::GRO");
    return static_cast<uint64_t>(GetHeaderSize(iVersion)) + ullRecord * static_cast<uint64_t>(GetRecordSize(iVersion));
}

bool SMediaIndexRecord::ReadVersionHeader(IFileReader* pReader)
{
    TRACE_FRAME("MIR::RVH");
    uint8_t header[VERSION_HEADER_SIZE];
    if (pReader->Read(header, VERSION_HEADER_SIZE) != VERSION_HEADER_SIZE)
        return false;
    // Whatever number the file holds is taken over here. The caller has to check the range, as
    // OpenMediaIndexFile does.
    m_iVersion = static_cast<int32_t>(ReadUInt32LE(header));
    return true;
}

bool SMediaIndexRecord::WriteVersionHeader(IFileWriter* pWriter)
{
    TRACE_FRAME("MIR::WVH");
    if (m_iVersion == 0)
        return true;
    uint8_t header[VERSION_HEADER_SIZE];
    WriteUInt32LE(static_cast<uint32_t>(m_iVersion), header);
    return pWriter->Write(header, VERSION_HEADER_SIZE) == VERSION_HEADER_SIZE;
}

int32_t SMediaIndexRecord::Encode(uint8_t* pBuffer) const
{
    TRACE_FRAME("MIR::En");
    switch (m_iVersion)
    {
    case 0:
        pBuffer[0] = static_cast<uint8_t>(m_iKind);
        // This layout has four bytes for the position, so only its low 32 bits are stored. Time,
        // size and flags are not stored at all.
        WriteUInt32LE(static_cast<uint32_t>(m_ullPosition), pBuffer + 1);
        return 5;
    case 1:
        WriteUInt64LE(m_ullTime, pBuffer);
        WriteUInt64LE(m_ullPosition, pBuffer + 8);
        WriteUInt32LE(m_uiSize, pBuffer + 16);
        pBuffer[20] = static_cast<uint8_t>(m_iKind);
        return 21;
    case 2:
        WriteUInt64LE(m_ullTime, pBuffer);
        WriteUInt64LE(m_ullPosition, pBuffer + 8);
        WriteUInt32LE(m_uiSize, pBuffer + 16);
        // Versions 1 and 2 agree in their first 20 bytes. The flags then push the kind from byte
        // 20 to byte 24.
        WriteUInt32LE(m_uiFlags, pBuffer + 20);
        pBuffer[24] = static_cast<uint8_t>(m_iKind);
        return 25;
    default:
        return 0;
    }
}

bool SMediaIndexRecord::Decode(const uint8_t* pData, int32_t iLength)
{
    TRACE_FRAME("MIR::De");
    switch (m_iVersion)
    {
    case 0:
        if (iLength < 5)
            return false;
        m_iKind = static_cast<int8_t>(pData[0]);
        m_ullPosition = ReadUInt32LE(pData + 1);
        // The layout carries no time or size, so both are zeroed rather than left from an earlier
        // Decode into the same record.
        m_ullTime = 0;
        m_uiSize = 0;
        return true;
    case 1:
        if (iLength < 21)
            return false;
        m_ullTime = ReadUInt64LE(pData);
        m_ullPosition = ReadUInt64LE(pData + 8);
        m_uiSize = ReadUInt32LE(pData + 16);
        m_iKind = pData[20];
        return true;
    case 2:
        if (iLength < 25)
            return false;
        m_ullTime = ReadUInt64LE(pData);
        m_ullPosition = ReadUInt64LE(pData + 8);
        m_uiSize = ReadUInt32LE(pData + 16);
        m_uiFlags = ReadUInt32LE(pData + 20);
        m_iKind = pData[24];
        return true;
    default:
        return false;
    }
}

bool SMediaIndexRecord::Read(IFileReader* pReader)
{
    TRACE_FRAME("MIR::Rd");
    // The version is checked first because GetRecordSize answers 21 for an unknown one, and those
    // bytes would be consumed before Decode refused them.
    if (m_iVersion < 0 || m_iVersion > 2)
        return false;
    uint8_t record[MAX_RECORD_SIZE];
    int32_t iSize = GetRecordSize(m_iVersion);
    if (pReader->Read(record, iSize) != iSize)
        return false;
    return Decode(record, iSize);
}

bool SMediaIndexRecord::Write(IFileWriter* pWriter)
{
    TRACE_FRAME("MIR::Wr");
    uint8_t record[MAX_RECORD_SIZE];
    int32_t iSize = Encode(record);
    if (iSize == 0)
        return false;
    return pWriter->Write(record, iSize) == iSize;
}

bool OpenMediaIndexFile(WideStringView wsvBasePath, CFileAccess& file, int32_t& iVersion)
{
    TRACE_FRAME("MIR::OMIF");
    WideString wsPath(wsvBasePath);
    wsPath += MEDIA_INDEX_EXTENSION;
    // Once a ".mif" exists it decides the result: if it cannot be opened or its header is refused,
    // the older ".index" is not tried.
    if (FileExists(wsPath))
    {
        if (!file.Open(wsPath, FILE_MODE_READ, true))
            return false;
        SMediaIndexRecord header;
        // Version 0 is refused here since that layout has no header. On success the reader stands
        // at byte 4, the first record.
        if (!header.ReadVersionHeader(&file) || header.m_iVersion < 1 || header.m_iVersion > 2)
        {
            file.Close();
            return false;
        }
        iVersion = header.m_iVersion;
        return true;
    }
    wsPath.assign(wsvBasePath);
    wsPath += MEDIA_OLD_INDEX_EXTENSION;
    if (!FileExists(wsPath) || !file.Open(wsPath, FILE_MODE_READ, true))
        return false;
    iVersion = 0;
    return true;
}

bool DecodeMediaIndexRecords(const uint8_t* pData, uint64_t ullLength, int32_t iVersion,
                             std::vector<SMediaIndexRecord>& records, int64_t llMaxRecords)
{
    TRACE_FRAME("MIR::DMIR");
    if (iVersion < 0 || iVersion > 2)
        return true;
    uint64_t ullSize = static_cast<uint64_t>(SMediaIndexRecord::GetRecordSize(iVersion));
    uint64_t ullCount = ullLength / ullSize;
    bool bAll = true;
    // A limit of zero or less means no limit. Records are appended, so the limit counts the new
    // ones and not those already in the list.
    if (llMaxRecords > 0 && ullCount > static_cast<uint64_t>(llMaxRecords))
    {
        ullCount = static_cast<uint64_t>(llMaxRecords);
        bAll = false;
    }
    records.reserve(records.size() + ullCount);
    for (uint64_t i = 0; i < ullCount; ++i)
    {
        SMediaIndexRecord record;
        record.m_iVersion = iVersion;
        record.Decode(pData + i * ullSize, static_cast<int32_t>(ullSize));
        records.push_back(record);
    }
    return bAll;
}

bool ReadMediaIndexRecords(IFileReader* pReader, int32_t iVersion, std::vector<SMediaIndexRecord>& records,
                           int64_t llMaxRecords)
{
    TRACE_FRAME("MIR::RMIR");
    if (iVersion < 0 || iVersion > 2)
        return true;
    const int32_t iSize = SMediaIndexRecord::GetRecordSize(iVersion);
    // Read in blocks of whole records: index files of long recordings hold
    // hundreds of thousands of them.
    constexpr int32_t BLOCK_RECORDS = 4096;
    std::vector<uint8_t> block(static_cast<size_t>(iSize) * BLOCK_RECORDS);
    int64_t llTaken = 0;
    int32_t iCarried = 0;
    for (;;)
    {
        // Bytes of a record cut off by the previous read sit at the front of the block, and the
        // new bytes go behind them. With 25-byte records a read of 60 bytes gives two records and
        // carries 10, so the next read fills from byte 10.
        int32_t iRead = pReader->Read(block.data() + iCarried, static_cast<int32_t>(block.size()) - iCarried);
        int32_t iHave = iCarried + (iRead > 0 ? iRead : 0);
        int32_t iWhole = iHave / iSize;
        for (int32_t i = 0; i < iWhole; ++i)
        {
            // Tested only when a further whole record is at hand, so a file with exactly the
            // allowed number still returns true.
            if (llMaxRecords > 0 && llTaken >= llMaxRecords)
                return false;
            SMediaIndexRecord record;
            record.m_iVersion = iVersion;
            record.Decode(block.data() + static_cast<size_t>(i) * iSize, iSize);
            records.push_back(record);
            ++llTaken;
        }
        iCarried = iHave - iWhole * iSize;
        if (iCarried > 0)
            std::memmove(block.data(), block.data() + static_cast<size_t>(iWhole) * iSize, iCarried);
        // Only a read that brings nothing ends the walk; a short one merely carries its remainder
        // on. Bytes still carried at the end are dropped.
        if (iRead <= 0)
            return true;
    }
}
