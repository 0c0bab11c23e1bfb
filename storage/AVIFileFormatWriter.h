#pragma once
// The AVI recording writer (format 3): a RIFF "AVI " file with the "hdrl"
// list (main header, one stream list per channel, audio first), the "movi"
// list of one chunk per video access unit or audio frame in time order, and
// at close the "idx1" index built from the recording's index file, after which
// the header fields known only at the end are patched. Numbers are
// little-endian; a chunk of odd length is followed by a zero byte.
//
// Video chunks are Annex B as the device sent them (parameter sets kept in
// the stream; the file's first picture gets them from the configuration
// record when it has none). Audio chunks are AAC frames with their ADTS header, or PCM,
// A-law, mu-law and G.726 data as it came.

#include "storage/FileFormatStreamWriter.h"

#include <cstdint>
#include <utility>
#include <vector>

// Files end before they would pass 1 GiB, their index included.
constexpr uint64_t AVI_MAX_FILE_SIZE = 1073741824ull;
// Room kept below that for what close still writes besides the index:
// pending units and the access unit being joined.
constexpr uint64_t AVI_CLOSING_RESERVE = 16ull * 1048576;

constexpr int32_t AVI_MAIN_HEADER_OFFSET = 24;      // the "avih" chunk
constexpr uint64_t AVI_FRAME_TIME_OFFSET = 32;      // microseconds per frame
constexpr uint64_t AVI_TOTAL_FRAMES_OFFSET = 48;
// Within a "strh" chunk (from its id).
constexpr uint64_t AVI_STRH_SCALE_OFFSET = 28;
constexpr uint64_t AVI_STRH_RATE_OFFSET = 32;
constexpr uint64_t AVI_STRH_LENGTH_OFFSET = 40;
constexpr uint64_t AVI_STRH_SAMPLE_SIZE_OFFSET = 52;
constexpr uint32_t AVI_INDEX_KEY_FRAME = 0x10;

// How an audio channel is described in "strh" and "strf".
struct SAVIAudioFormat
{
    uint16_t m_usFormatTag = 0;   // 1 PCM, 6 A-law, 7 mu-law, 0x45 G.726, 0xFF AAC, else 0
    uint16_t m_usChannels = 0;
    uint32_t m_uiSampleRate = 0;
    uint32_t m_uiBytesPerSecond = 0;
    uint16_t m_usBlockAlign = 0;
    uint16_t m_usBitsPerSample = 0;
    uint32_t m_uiScale = 0;       // strh scale and rate
    uint32_t m_uiRate = 0;
    uint32_t m_uiSampleSize = 0;  // strh sample size: bytes per block when counted in bytes, 0 per frame
};
SAVIAudioFormat GetAVIAudioFormat(const SAudioChannelParameters& parameters);

// The four-character handler code of a compression algorithm: its name's
// first four characters padded with spaces ("Unde" for 0, four spaces for an
// unknown code).
void GetAVIHandlerCode(int32_t iAlgorithm, uint8_t* pCode);
// "00dc", "01wb": '0', the stream digit, "dc" for video or "wb" for audio.
void BuildAVIChunkID(int32_t iStream, bool bVideo, uint8_t* pID);
// The parameter sets of an avcC (codec 7) or hvcC (codec 10) record, each
// after a 4-byte start code; false when the record is malformed.
bool ConvertDecoderConfigurationToAnnexB(const std::vector<uint8_t>& record, int32_t iCodec,
                                         std::vector<uint8_t>& output);

// What the header patched at close is computed from (by the writer, or by
// the recovery from the units of the index).
struct SAVIClosingFigures
{
    bool m_bHasVideo = false;
    int64_t m_llChunks = 0;        // media chunks of both streams
    int64_t m_llVideoChunks = 0;
    int64_t m_llAudioChunks = 0;
    int64_t m_llAudioBytes = 0;    // data bytes of the audio chunks
    int64_t m_llFirstVideoTime = 0;
    int64_t m_llLastVideoTime = 0;
    int64_t m_llDuration = 0;      // current time minus the start time
    int32_t m_iVideoFrameDuration = 0; // from the channel's frame rate; 0 unknown
    uint32_t m_uiAudioSampleSize = 0;  // the audio strh sample size (0: counted in frames)
    bool m_bPatchFrameRate = false;    // the video strh was written with rate 0
    uint64_t m_ullAudioHeaderPosition = 0; // of the "strh" chunk; 0 none
    uint64_t m_ullVideoHeaderPosition = 0;
};
// The 32-bit values written at close, in writing order, as (file position,
// value).
void GetAVIHeaderPatches(const SAVIClosingFigures& figures, std::vector<std::pair<uint64_t, uint32_t>>& patches);

class CAVIFileFormatWriter : public CFileFormatStreamWriter
{
public:
    CAVIFileFormatWriter() = default;
    ~CAVIFileFormatWriter() override = default;

    // Through the base's access units, ADTS split and interleaver; the size
    // given.
    int Write(const void* pData, int iLength) override;
    // One media chunk (the first one writes the stream lists first).
    void WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                          uint32_t uiFlags) override;
    // "RIFF" and "hdrl" opened, "avih" written.
    bool WriteFileHeader() override;
    // "movi" closed, "idx1", "RIFF" closed, header patched, then the base
    // close.
    void Close() override;
    // Shrinks as chunks are written, so that the whole file stays within
    // AVI_MAX_FILE_SIZE.
    uint64_t GetMaxMediaFileSize() const override;

private:
    bool WriteMainHeader();
    bool WriteCodecHeaders();
    bool WriteAudioHeader();
    bool WriteVideoHeader();
    bool WriteNameChunk(const WideString& wsName);
    bool WriteChunk(const char* szID, const void* pData, uint32_t uiLength, bool bPadInside);
    bool WriteVideoUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags);
    bool WriteAudioUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags);
    // Headers and the "movi" list with the first chunk, the start time
    // check; false when the unit cannot be written now.
    bool PrepareChunk(int64_t llTime);
    bool WriteStreamChunk(int32_t iKind, uint32_t uiFlags, const uint8_t* pID, const uint8_t* pData, uint32_t uiLength,
                          int64_t llTime);
    bool WriteOldIndex();
    bool UpdateHeader();
    bool PushListPosition();
    bool PopListPosition();
    bool WriteUInt32At(uint64_t ullPosition, uint32_t uiValue);
    void ResetFileState();

    std::vector<uint64_t> m_ListStack;
    uint64_t m_ullVideoHeaderPosition = 0;
    uint64_t m_ullAudioHeaderPosition = 0;
    uint64_t m_ullMoviPosition = 0;
    int32_t m_iStreamCount = 0;
    int32_t m_iAudioStream = -1;
    int32_t m_iVideoStream = -1;
    // The header's figures, as the close needs them.
    int32_t m_iHeaderFrameRate = 0;
    uint32_t m_uiAudioSampleSize = 0;
    int64_t m_llAudioBytes = 0;
    int64_t m_llVideoChunks = 0;
    int64_t m_llAudioChunks = 0;
    int64_t m_llFirstVideoTime = 0;
    int64_t m_llLastVideoTime = 0;
    // Per chunk, in order: its data length is odd (the index entry gives the
    // length without the pad byte).
    std::vector<bool> m_OddChunks;
    std::vector<uint8_t> m_Chunk;
    // A picture was written in this file (the first one carries the
    // parameter sets).
    bool m_bPictureWritten = false;
};

// RecoverAVIFile (declared in MediaRecovery.h) is defined with this writer.
