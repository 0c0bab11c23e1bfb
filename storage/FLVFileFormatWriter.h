#pragma once
// The FLV recording writer (format 2): the 13-byte file header, one
// sequence-header tag per codec from the hub's configuration records, then one
// tag per video access unit (H.264, length-prefixed NAL units without the
// parameter sets) or audio frame (AAC without its ADTS header, or linear PCM),
// each followed by the size of the tag before it. Units reach it in time
// order through the base's interleaver. Multi-byte numbers inside the FLV
// data are big-endian; the 24-bit size and time fields are unsigned.

#include "live/codec/PictureOrder.h"
#include "storage/FileFormatStreamWriter.h"

#include <cstdint>
#include <vector>

constexpr int32_t FLV_FILE_HEADER_SIZE = 13;
constexpr int32_t FLV_TAG_HEADER_SIZE = 11;
constexpr int32_t FLV_TAG_TRAILER_SIZE = 4;
constexpr uint8_t FLV_TAG_AUDIO = 8;
constexpr uint8_t FLV_TAG_VIDEO = 9;
// Largest content a tag's 24-bit size field holds.
constexpr uint32_t FLV_MAX_TAG_CONTENT = 0xFFFFFF;

// The 13-byte file header for the channels present.
void BuildFLVFileHeader(uint8_t* pHeader, bool bHasAudio, bool bHasVideo);
// The 11-byte tag header: type, content size (24 bits), time in milliseconds
// (low 24 bits, then bits 24-31), stream id 0.
void BuildFLVTagHeader(uint8_t* pHeader, uint8_t uchType, uint32_t uiContentSize, uint32_t uiMilliseconds);
// The one-byte audio prefix of linear PCM (little-endian samples) for the
// channel's sample rate, sample size and channel count.
uint8_t GetFLVPCMAudioPrefix(int32_t iSampleRate, int32_t iSampleBytes, int32_t iChannels);

class CFLVFileFormatWriter : public CFileFormatStreamWriter
{
public:
    CFLVFileFormatWriter() = default;
    ~CFLVFileFormatWriter() override = default;

    // Video frames are joined into access units and audio split into
    // frames; everything goes through the interleaver. The size given.
    int Write(const void* pData, int iLength) override;
    // One tag for the unit (none for a unit that cannot be carried).
    void WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                          uint32_t uiFlags) override;
    // The 13-byte header; true when all of it was written.
    bool WriteFileHeader() override;
    // Pending units written out, then the base close.
    void Close() override;

private:
    // The sequence-header tags; false while a codec header is missing.
    bool WriteCodecHeaders();
    // Builds the tag whose content is the prefix and the pieces already in
    // m_Tag past the header room, writes its index record and the whole tag.
    bool WriteBuiltTag(uint8_t uchType, int32_t iChannelType, int64_t llTime, uint32_t uiFlags);
    bool WriteVideoUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags);
    bool WriteAudioUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags);

    // Presentation minus decoding time of a picture, milliseconds as the
    // tag times are (the tag time is the decoding time).
    int32_t CompositionTime(const SVideoAccessUnit& unit, int64_t llTime);

    // The tag being built, reused for every tag.
    std::vector<uint8_t> m_Tag;
    // The pictures' order: parameter sets kept across files, the count of
    // pictures and the offsets begun again with each file.
    CPictureOrderCounter m_PictureOrder;
    CRunningCompositionOffsets m_CompositionOffsets;
    bool m_bOrderConfigured = false;
};

// The 24-bit signed composition time of an AVC video tag's prefix.
void PutFLVCompositionTime(uint8_t* pField, int32_t iMilliseconds);

// RecoverFLVFile (declared in MediaRecovery.h) is defined with this writer.
