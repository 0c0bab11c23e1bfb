#pragma once
// One entry of a recording's index file: where a unit of media (packet, FLV
// tag, AVI chunk, MP4 sample) begins in the media file, how long it is, its
// time from the file's start and its kind. Three on-disk layouts exist; the
// writers always write version 2 after a 4-byte version header (".mif").
// Headerless ".index" files of older recordings hold version-0 records.
// Everything on disk is little-endian.

#include "foundation/MemBlock.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <vector>

class CFileAccess;

struct SMediaIndexRecord
{
    // Flag bits of a record.
    static constexpr uint32_t FLAG_KEY_FRAME = 1;     // the packet had flag 0x08
    static constexpr uint32_t FLAG_CONFIGURATION = 2; // the packet had flag 0x10
    // Kind of the record written when a file is closed.
    static constexpr int32_t KIND_END_OF_STREAM = 8;
    static constexpr int32_t CURRENT_VERSION = 2;
    static constexpr int32_t VERSION_HEADER_SIZE = 4;
    static constexpr int32_t MAX_RECORD_SIZE = 25;

    int32_t m_iKind = 0;          // channel type: 1 video, 2 audio, 8 end of stream
    uint64_t m_ullPosition = 0;   // first byte of the unit in the media file
    uint64_t m_ullTime = 0;       // microseconds from the file's start time
    int32_t m_iVersion = 0;       // on-disk layout Read and Write use: 0, 1 or 2
    uint32_t m_uiSize = 0;        // media file bytes of the unit
    uint32_t m_uiFlags = 0;       // FLAG_KEY_FRAME, FLAG_CONFIGURATION

    // 4 for versions 1 and 2, 0 for version 0.
    static int32_t GetHeaderSize(int32_t iVersion);
    // 5 for version 0, 25 for version 2, 21 for any other.
    static int32_t GetRecordSize(int32_t iVersion);
    // Whole records in a file of that size (0 below the header size).
    static uint64_t GetRecordCount(int32_t iVersion, uint64_t ullFileSize);
    static uint64_t GetRecordOffset(int32_t iVersion, uint64_t ullRecord);

    // Reads the 4-byte header into m_iVersion; false when fewer bytes came.
    bool ReadVersionHeader(IFileReader* pReader);
    // Version 0 writes nothing (true); else true when 4 bytes were written.
    bool WriteVersionHeader(IFileWriter* pWriter);
    // One record of m_iVersion at the reader's position; false for a short
    // read or an unknown version. Versions 0 and 1 leave m_uiFlags alone.
    bool Read(IFileReader* pReader);
    // One record of m_iVersion in one call; false unless all was written.
    bool Write(IFileWriter* pWriter);

    // The record's bytes in m_iVersion's layout; the length (0 for an
    // unknown version). The buffer holds MAX_RECORD_SIZE bytes.
    int32_t Encode(uint8_t* pBuffer) const;
    // Fills the record from iLength bytes in m_iVersion's layout; false
    // when they are too few or the version is unknown.
    bool Decode(const uint8_t* pData, int32_t iLength);
};

// An index file opened for reading: base path + ".mif" with its version
// header, else base path + ".index" as version 0. False when neither opens
// or the ".mif" header is short or of an unknown version.
bool OpenMediaIndexFile(WideStringView wsvBasePath, CFileAccess& file, int32_t& iVersion);

// Reads every whole record of an open index file from its position (just
// past the header) into the list, at most iMaxRecords of them (above 0);
// a partial record at the end ends the walk. False when more records were
// there than allowed (the list then holds the first iMaxRecords).
bool ReadMediaIndexRecords(IFileReader* pReader, int32_t iVersion, std::vector<SMediaIndexRecord>& records,
                           int64_t llMaxRecords);
// The same over bytes in memory (the header already skipped).
bool DecodeMediaIndexRecords(const uint8_t* pData, uint64_t ullLength, int32_t iVersion,
                             std::vector<SMediaIndexRecord>& records, int64_t llMaxRecords);
