/*
 * Packs H.264 video and PCM or AAC audio into FLV tags, writes them to a media file with an index
 * record for each media tag, and can cut a damaged file back to its last good tag.
 * WriteMediaPacket passes a unit to the video or audio path, which fills m_Tag but leaves its
 * header and trailer bytes open; WriteBuiltTag completes these and writes the tag. The codec
 * headers must be in the file before the first unit, and that unit's time becomes zero for the
 * tags. RecoverFLVFile relies on the layout written here: tags without gaps, each as long as its
 * index record says.
 */
#include "storage/FLVFileFormatWriter.h"

#include "foundation/ByteOrder.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "records/CompressionAlgorithms.h"
#include "storage/MediaRecovery.h"

#include <algorithm>
#include <cstring>

namespace
{
// Once-per-file log bits of this writer (the base keeps the low ones).
constexpr uint32_t LOGGED_VIDEO_CODEC = 0x10000;
constexpr uint32_t LOGGED_AUDIO_CODEC = 0x20000;
constexpr uint32_t LOGGED_OVERSIZED_TAG = 0x40000;

// The high four bits give the frame type (1 key, 2 inter) and the low four the codec (7 for AVC),
// so the two values differ only in the frame type.
constexpr uint8_t FLV_VIDEO_KEY_AVC = 0x17;
constexpr uint8_t FLV_VIDEO_INTER_AVC = 0x27;
constexpr uint8_t FLV_AVC_SEQUENCE_HEADER = 0;
constexpr uint8_t FLV_AVC_NALU = 1;
// A fixed byte for AAC, whatever rate and channel count m_AudioParameters holds; players take the
// real ones from the sequence header.
constexpr uint8_t FLV_AUDIO_AAC = 0xAF;
constexpr uint8_t FLV_AAC_SEQUENCE_HEADER = 0;
constexpr uint8_t FLV_AAC_RAW = 1;
// Sound format 3: linear PCM, little-endian samples.
constexpr uint8_t FLV_SOUND_FORMAT_LPCM_LE = 3;
// Prefix bytes before the data: video 5 (type, packet kind, composition
// time), AAC 2, PCM 1.
constexpr int32_t FLV_VIDEO_PREFIX = 5;
constexpr int32_t FLV_AAC_PREFIX = 2;
constexpr int32_t FLV_PCM_PREFIX = 1;
// How many of a recovered file's last tags are read back and checked.
constexpr size_t RECOVERY_CHECKED_TAGS = 16;

// Room for the header at the front of the tag buffer, the content and the
// trailer after it.
void PrepareTag(std::vector<uint8_t>& tag, size_t uiContentSize)
{
    // Growing zeroes only the new bytes, and a reused buffer still holds the previous unit, so
    // callers must overwrite header, content and trailer in full.
    tag.resize(size_t(FLV_TAG_HEADER_SIZE) + uiContentSize + size_t(FLV_TAG_TRAILER_SIZE));
}

// Compares the tag's type, its size field and its trailer with the index record; the content
// itself is not examined. The record must be at least a header and a trailer long, or the
// subtractions wrap; RecoverFLVFile checks that first. For a record of 120 bytes the content must
// be 105 and the trailer, read at offset 116, must say 116.
bool CheckRecoveredTag(CRecoveryMediaFile& file, const SMediaIndexRecord& record)
{
    TRACE_FRAME("FLVFFW::CRT");
    uint8_t abHeader[FLV_TAG_HEADER_SIZE];
    uint8_t abTrailer[FLV_TAG_TRAILER_SIZE];
    if (file.ReadAt(record.m_ullPosition, abHeader, FLV_TAG_HEADER_SIZE) != FLV_TAG_HEADER_SIZE)
        return false;
    const uint64_t ullTrailer = record.m_ullPosition + record.m_uiSize - FLV_TAG_TRAILER_SIZE;
    if (file.ReadAt(ullTrailer, abTrailer, FLV_TAG_TRAILER_SIZE) != FLV_TAG_TRAILER_SIZE)
        return false;
    const uint8_t uchType = record.m_iKind == MEDIA_CHANNEL_VIDEO ? FLV_TAG_VIDEO : FLV_TAG_AUDIO;
    const uint32_t uiContent = record.m_uiSize - FLV_TAG_HEADER_SIZE - FLV_TAG_TRAILER_SIZE;
    // The first four header bytes are the type and a 24-bit size, so the mask drops the type.
    return abHeader[0] == uchType && (ReadUInt32BE(abHeader) & 0xFFFFFF) == uiContent &&
           ReadUInt32BE(abTrailer) == uiContent + FLV_TAG_HEADER_SIZE;
}
} // namespace

// Fills 13 bytes: the 9-byte FLV header and the 4-byte size field that stands before the first
// tag. With both audio and video the flags byte is 5.
void BuildFLVFileHeader(uint8_t* pHeader, bool bHasAudio, bool bHasVideo)
{
    TRACE_FRAME("FLVFFW::BFH");
    pHeader[0] = 'F';
    pHeader[1] = 'L';
    pHeader[2] = 'V';
    pHeader[3] = 1;
    pHeader[4] = static_cast<uint8_t>((bHasAudio ? 4 : 0) | (bHasVideo ? 1 : 0));
    WriteUInt32BE(9, pHeader + 5);
    // No tag precedes the first one, so its "previous tag size" is 0.
    WriteUInt32BE(0, pHeader + 9);
}

// Fills 11 bytes. The two 32-bit writes each spill into a neighbouring byte, which the line after
// them then sets, so their order matters.
void BuildFLVTagHeader(uint8_t* pHeader, uint8_t uchType, uint32_t uiContentSize, uint32_t uiMilliseconds)
{
    TRACE_FRAME("FLVFFW::BTH");
    // Sizes and times as plain unsigned 24-bit fields.
    WriteUInt32BE(uiContentSize & 0xFFFFFF, pHeader);
    pHeader[0] = uchType;
    // The low 24 bits of the time come first and the top byte last: 0x01020304 ms is stored as 02
    // 03 04 01. This write leaves 0 in byte 7, which the next line replaces.
    WriteUInt32BE(uiMilliseconds << 8, pHeader + 4);
    pHeader[7] = static_cast<uint8_t>(uiMilliseconds >> 24);
    pHeader[8] = 0;
    pHeader[9] = 0;
    pHeader[10] = 0;
}

// Stores the low 24 bits, high byte first, so a negative value keeps its two's complement form: -1
// becomes FF FF FF.
void PutFLVCompositionTime(uint8_t* pField, int32_t iMilliseconds)
{
    const uint32_t uiValue = static_cast<uint32_t>(iMilliseconds) & 0xFFFFFF;
    pField[0] = static_cast<uint8_t>(uiValue >> 16);
    pField[1] = static_cast<uint8_t>(uiValue >> 8);
    pField[2] = static_cast<uint8_t>(uiValue);
}

// Packs format, rate, sample size and channels into one byte: 44100 Hz, 2-byte samples and stereo
// give 0x30 + 0x0C + 2 + 1 = 0x3F. Sample sizes other than 1 are marked as 16 bit, channel counts
// other than 2 as mono.
uint8_t GetFLVPCMAudioPrefix(int32_t iSampleRate, int32_t iSampleBytes, int32_t iChannels)
{
    TRACE_FRAME("FLVFFW::GPAP");
    // The four rates FLV names; the recorder gives FLV no other.
    int32_t iRateIndex = 0; // 5.5 kHz
    if (iSampleRate == 11025)
        iRateIndex = 1;
    else if (iSampleRate == 22050)
        iRateIndex = 2;
    else if (iSampleRate == 44100)
        iRateIndex = 3;
    const int32_t iSizeBit = iSampleBytes == 1 ? 0 : 1;
    const int32_t iStereoBit = iChannels == 2 ? 1 : 0;
    return static_cast<uint8_t>((FLV_SOUND_FORMAT_LPCM_LE << 4) | (iRateIndex << 2) | (iSizeBit << 1) | iStereoBit);
}

// The result says only that the packet was accepted; units can still be waiting, and Close flushes
// them.
int CFLVFileFormatWriter::Write(const void* pData, int iLength)
{
    TRACE_FRAME("FLVFFW::Wr");
    SplitAndDelayPacket(pData, iLength);
    return iLength;
}

bool CFLVFileFormatWriter::WriteFileHeader()
{
    TRACE_FRAME("FLVFFW::WFH");
    uint8_t abHeader[FLV_FILE_HEADER_SIZE];
    BuildFLVFileHeader(abHeader, m_bHasAudio, m_bHasVideo);
    return WriteMediaFile(abHeader, FLV_FILE_HEADER_SIZE) == FLV_FILE_HEADER_SIZE;
}

// Returns false, with nothing written, until the codec headers are available; WriteBuiltTag then
// calls it again for the next unit. PCM gets no header tag, since the prefix byte of each PCM tag
// describes the format.
bool CFLVFileFormatWriter::WriteCodecHeaders()
{
    TRACE_FRAME("FLVFFW::WFLVCH");
    if (!VerifyMP4HeadersAvailable())
        return false;
    // Sequence headers carry time 0 and no index record. Their own buffer:
    // the unit waiting for them is in m_Tag.
    auto writeHeaderTag = [this](uint8_t uchType, const uint8_t* pPrefix, int32_t iPrefix,
                                 const std::vector<uint8_t>& header) {
        std::vector<uint8_t> tag;
        PrepareTag(tag, size_t(iPrefix) + header.size());
        const uint32_t uiContent = static_cast<uint32_t>(iPrefix + header.size());
        BuildFLVTagHeader(tag.data(), uchType, uiContent, 0);
        memcpy(tag.data() + FLV_TAG_HEADER_SIZE, pPrefix, size_t(iPrefix));
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // a length of 0.
        if (!header.empty())
            memcpy(tag.data() + FLV_TAG_HEADER_SIZE + iPrefix, header.data(), header.size());
        // The trailer counts the tag header and the content but not itself: a 2-byte AAC header
        // makes a content of 4, a trailer value of 15 and a tag of 19 bytes.
        WriteUInt32BE(uiContent + FLV_TAG_HEADER_SIZE, tag.data() + tag.size() - FLV_TAG_TRAILER_SIZE);
        WriteMediaFile(tag.data(), static_cast<int32_t>(tag.size()));
    };
    if (m_bHasAudio && m_AudioParameters.CompressionAlgorithm == caAAC)
    {
        const uint8_t abPrefix[FLV_AAC_PREFIX] = {FLV_AUDIO_AAC, FLV_AAC_SEQUENCE_HEADER};
        writeHeaderTag(FLV_TAG_AUDIO, abPrefix, FLV_AAC_PREFIX, GetAudioCodecHeader());
    }
    if (m_bHasVideo && m_VideoParameters.CompressionAlgorithm == caH264)
    {
        const uint8_t abPrefix[FLV_VIDEO_PREFIX] = {FLV_VIDEO_KEY_AVC, FLV_AVC_SEQUENCE_HEADER, 0, 0, 0};
        writeHeaderTag(FLV_TAG_VIDEO, abPrefix, FLV_VIDEO_PREFIX, GetVideoCodecHeader());
    }
    return true;
}

// Units of other channel types are dropped without a log entry, as is anything that arrives while
// the file is closed.
void CFLVFileFormatWriter::WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType,
                                            int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("FLVFFW::W2FLV");
    TRACE_WATCH(iLength);
    if (!IsOpen() || iLength <= 0)
        return;
    if (iChannelType == MEDIA_CHANNEL_VIDEO)
        WriteVideoUnit(pData, iLength, llTime, uiFlags);
    else if (iChannelType == MEDIA_CHANNEL_AUDIO)
        WriteAudioUnit(pData, iLength, llTime, uiFlags);
}

// Returns false both for a unit left out and for a failed write. Units left out for their codec or
// size are logged once per file, so a long recording does not flood the log.
bool CFLVFileFormatWriter::WriteVideoUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("FLVFFW::WVU");
    if (m_VideoParameters.CompressionAlgorithm != caH264)
    {
        if (TakeOncePerFile(LOGGED_VIDEO_CODEC))
            LogFormatted(GetLogger(), LOG_LEVEL_ERROR, "FLV recording %ls cannot hold video of codec %d: video left out",
                         m_wsBasePath.c_str(), m_VideoParameters.CompressionAlgorithm);
        return false;
    }
    SVideoAccessUnit unit;
    ParseVideoUnit(pData, iLength, unit);
    if (!unit.m_bHasPicture)
        return false; // parameter sets alone: the sequence header carries them
    // This size and the copy below must be asked for with the same argument, as the copy fills
    // exactly the room reserved here.
    const int64_t llContent = FLV_VIDEO_PREFIX + unit.GetLengthPrefixedSize(false);
    if (llContent > FLV_MAX_TAG_CONTENT)
    {
        if (TakeOncePerFile(LOGGED_OVERSIZED_TAG))
            LogFormatted(GetLogger(), LOG_LEVEL_ERROR, "FLV recording %ls: a unit of %lld bytes exceeds a tag and is left out",
                         m_wsBasePath.c_str(), static_cast<long long>(llContent));
        return false;
    }
    PrepareTag(m_Tag, size_t(llContent));
    uint8_t* pContent = m_Tag.data() + FLV_TAG_HEADER_SIZE;
    pContent[0] = unit.m_bKeyFrame ? FLV_VIDEO_KEY_AVC : FLV_VIDEO_INTER_AVC;
    pContent[1] = FLV_AVC_NALU;
    // Runs before WriteBuiltTag, so for the first unit of a file the start time is not set yet;
    // CompositionTime allows for that.
    PutFLVCompositionTime(pContent + 2, CompositionTime(unit, llTime));
    unit.CopyLengthPrefixed(pContent + FLV_VIDEO_PREFIX, false);
    // The key frame flag follows the parsed unit and not the caller's flag, so the index and the
    // tag's first byte agree.
    const uint32_t uiIndexFlags = (uiFlags & ~WRITER_FLAG_KEY_FRAME) | (unit.m_bKeyFrame ? WRITER_FLAG_KEY_FRAME : 0);
    return WriteBuiltTag(FLV_TAG_VIDEO, MEDIA_CHANNEL_VIDEO, llTime, uiIndexFlags);
}

// Returns how many milliseconds after its decode time the picture is shown, from 0 to 0x7FFFFF.
// The picture order and offset trackers carry state from unit to unit, so call it once per unit
// and in stream order.
int32_t CFLVFileFormatWriter::CompositionTime(const SVideoAccessUnit& unit, int64_t llTime)
{
    TRACE_FRAME("FLVFFW::CT");
    if (m_PictureOrder.GetCodec() != m_VideoParameters.CompressionAlgorithm)
    {
        m_PictureOrder.SetCodec(m_VideoParameters.CompressionAlgorithm);
        m_bOrderConfigured = false;
    }
    // The codec header can still be empty for the first units, so this is tried again for each
    // unit until it has been taken once.
    if (!m_bOrderConfigured && !GetVideoCodecHeader().empty())
    {
        const std::vector<uint8_t>& header = GetVideoCodecHeader();
        m_PictureOrder.TakeConfiguration(header.data(), static_cast<int32_t>(header.size()));
        m_bOrderConfigured = true;
    }
    // The first NAL unit the tracker accepts settles the order of the whole picture; if it accepts
    // none, the default values are used.
    SPictureOrder order;
    for (const SNalUnitSpan& span : unit.m_Nals)
        if (m_PictureOrder.TakeUnit(unit.m_pData + span.m_iOffset, span.m_iLength, &order))
            break;
    const int64_t llOffset = m_CompositionOffsets.Next(llTime, order, m_PictureOrder.GetCountStep(),
                                                       m_PictureOrder.GetReorderDepth(), m_iVideoFrameDuration);
    if (llOffset <= 0)
        return 0;
    // Both times rounded down as the tag times are: presentation times
    // stay in order.
    const int64_t llStart = m_bWroteHeaders ? m_llStartTime : llTime;
    // Until the headers are written the unit counts as its own start, so its decode time is 0.
    // Rounding the two times separately matters: with start 0, time 1500 and offset 1600 the
    // result is 3 - 1 = 2, which added to the tag time of 1 gives 3; rounding the offset alone
    // would give 1.
    const int64_t llDecode = llTime >= llStart ? (llTime - llStart) / 1000 : 0;
    const int64_t llShow = llTime + llOffset >= llStart ? (llTime + llOffset - llStart) / 1000 : 0;
    // The cap is the largest positive value of the signed 24-bit field; anything above it would be
    // read as negative.
    return static_cast<int32_t>(std::min<int64_t>(llShow - llDecode, 0x7FFFFF));
}

// Builds one tag from one packet, with a prefix of one byte for PCM and two for AAC. Other codecs
// are left out and logged once per file.
bool CFLVFileFormatWriter::WriteAudioUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("FLVFFW::WAU");
    uint8_t abPrefix[FLV_AAC_PREFIX];
    int32_t iPrefix = 0;
    const uint8_t* pPayload = pData;
    int32_t iPayload = iLength;
    switch (m_AudioParameters.CompressionAlgorithm)
    {
    case caPCM:
        abPrefix[0] = GetFLVPCMAudioPrefix(m_AudioParameters.SampleRate, m_AudioParameters.ChannelSampleSize,
                                           m_AudioParameters.NumberOfChannels);
        iPrefix = FLV_PCM_PREFIX;
        break;
    case caAAC:
    {
        abPrefix[0] = FLV_AUDIO_AAC;
        abPrefix[1] = FLV_AAC_RAW;
        iPrefix = FLV_AAC_PREFIX;
        // An ADTS frame loses its header (7 bytes, 9 with CRC); anything
        // else is one raw frame.
        const int32_t iHeader = GetADTSHeaderLength(pData, iLength);
        // A 200-byte frame with a 7-byte ADTS header leaves 193 bytes of payload and, with the
        // prefix, a content of 195.
        if (iHeader > 0)
        {
            pPayload += iHeader;
            iPayload -= iHeader;
        }
        break;
    }
    default:
        if (TakeOncePerFile(LOGGED_AUDIO_CODEC))
            LogFormatted(GetLogger(), LOG_LEVEL_ERROR, "FLV recording %ls cannot hold audio of codec %d: audio left out",
                         m_wsBasePath.c_str(), m_AudioParameters.CompressionAlgorithm);
        return false;
    }
    // A packet that was nothing but an ADTS header has no payload left and makes no tag.
    if (iPayload <= 0)
        return false;
    if (int64_t(iPrefix) + iPayload > FLV_MAX_TAG_CONTENT)
    {
        if (TakeOncePerFile(LOGGED_OVERSIZED_TAG))
            LogFormatted(GetLogger(), LOG_LEVEL_ERROR, "FLV recording %ls: a unit of %d bytes exceeds a tag and is left out",
                         m_wsBasePath.c_str(), iPayload);
        return false;
    }
    PrepareTag(m_Tag, size_t(iPrefix) + size_t(iPayload));
    memcpy(m_Tag.data() + FLV_TAG_HEADER_SIZE, abPrefix, size_t(iPrefix));
    memcpy(m_Tag.data() + FLV_TAG_HEADER_SIZE + iPrefix, pPayload, size_t(iPayload));
    return WriteBuiltTag(FLV_TAG_AUDIO, MEDIA_CHANNEL_AUDIO, llTime, uiFlags);
}

// Expects the finished content in m_Tag, with room for header and trailer around it. Here uiFlags
// goes only into the index record; the tag's own flags are already in the content.
bool CFLVFileFormatWriter::WriteBuiltTag(uint8_t uchType, int32_t iChannelType, int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("FLVFFW::WBT");
    if (!m_bWroteHeaders)
    {
        // The sequence headers go first; while one is missing the unit is
        // lost and the next one tries again.
        m_bWroteHeaders = WriteCodecHeaders();
        if (!m_bWroteHeaders)
            return false;
        // The first unit after the sequence headers gets time 0, whichever channel it belongs to;
        // audio and video share this start.
        m_llStartTime = llTime;
    }
    // An earlier time would wrap in the unsigned subtraction below. The start can move back only
    // while no packet has been counted, because tags already written are relative to it.
    if (llTime < m_llStartTime)
    {
        if (m_iPacketsWritten > 0)
            return false;
        m_llStartTime = llTime;
    }
    const uint32_t uiTagSize = static_cast<uint32_t>(m_Tag.size());
    const uint32_t uiContent = uiTagSize - FLV_TAG_HEADER_SIZE - FLV_TAG_TRAILER_SIZE;
    // Unit times are in microseconds and tag times in milliseconds, rounded down: 33366 after the
    // start becomes 33.
    const uint32_t uiMilliseconds = static_cast<uint32_t>(static_cast<uint64_t>(llTime - m_llStartTime) / 1000);
    BuildFLVTagHeader(m_Tag.data(), uchType, uiContent, uiMilliseconds);
    WriteUInt32BE(uiContent + FLV_TAG_HEADER_SIZE, m_Tag.data() + uiTagSize - FLV_TAG_TRAILER_SIZE);
    // The recorded size includes header and trailer, which recovery needs to find the next tag.
    // The media write is attempted even if the index write failed, and the packet is counted in
    // either case.
    const bool bIndexed = WriteIndexRecord(iChannelType, uiFlags, 0, llTime, uiTagSize);
    const bool bWritten = WriteMediaFile(m_Tag.data(), static_cast<int32_t>(uiTagSize)) == int32_t(uiTagSize);
    ++m_iPacketsWritten;
    return bIndexed && bWritten;
}

// The delayed packets must go out first, while the file is open and the tag buffer and picture
// state still belong to it; the base class closes last.
void CFLVFileFormatWriter::Close()
{
    TRACE_FRAME("FLVFFW::Cl");
    if (IsOpen())
        FlushDelayedPackets();
    // The next file begins at a key frame and counts from it.
    m_PictureOrder.ResetPictures();
    m_CompositionOffsets.Reset();
    m_bOrderConfigured = false;
    // The tag buffer grew to the file's largest unit: not kept between files.
    std::vector<uint8_t>().swap(m_Tag);
    CFileFormatStreamWriter::Close();
}

// Keeps the leading records that prove sound and truncates the file behind them. Returns false
// when the file does not begin as FLV version 1 or cannot be truncated; a file without a usable
// record still succeeds and is cut to its 13-byte header.
bool RecoverFLVFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output)
{
    TRACE_FRAME("FLVFFW::Rec");
    CRecoveryMediaFile& file = *input.m_pMediaFile;
    const uint64_t ullFileSize = file.GetSize();
    uint8_t abHeader[FLV_FILE_HEADER_SIZE];
    if (ullFileSize < FLV_FILE_HEADER_SIZE || file.ReadAt(0, abHeader, FLV_FILE_HEADER_SIZE) != FLV_FILE_HEADER_SIZE ||
        memcmp(abHeader, "FLV\x01", 4) != 0)
        return false;

    // Tags follow one another without gaps: the units kept are the leading
    // run of well-formed, adjacent records.
    output.m_Records.clear();
    // 0 means that no record has been accepted yet. The first one may start well past the file
    // header, because the sequence header tags before it have no index record.
    uint64_t ullNext = 0;
    for (const SMediaIndexRecord& record : input.m_Records)
    {
        if (record.m_iKind != MEDIA_CHANNEL_VIDEO && record.m_iKind != MEDIA_CHANNEL_AUDIO)
            break;
        // The smallest tag accepted holds one byte of content. The position is compared with the
        // file size before the subtraction, which could otherwise wrap: in a file of 1000 bytes a
        // record at 900 may be at most 100 long.
        if (record.m_uiSize < uint32_t(FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE + 1) ||
            record.m_ullPosition < FLV_FILE_HEADER_SIZE || record.m_ullPosition > ullFileSize ||
            record.m_uiSize > ullFileSize - record.m_ullPosition)
            break;
        if (ullNext != 0 && record.m_ullPosition != ullNext)
            break;
        ullNext = record.m_ullPosition + record.m_uiSize;
        output.m_Records.push_back(record);
    }
    // The first tag and the last ones are read back; a tag that does not
    // match its record ends the kept units there.
    if (!output.m_Records.empty() && !CheckRecoveredTag(file, output.m_Records.front()))
        output.m_Records.clear();
    // The first record was checked above, so short lists start at 1. With 40 records the loop
    // checks 24 to 39; with none it does not run.
    const size_t uiFrom = output.m_Records.size() > RECOVERY_CHECKED_TAGS ? output.m_Records.size() - RECOVERY_CHECKED_TAGS : 1;
    for (size_t i = uiFrom; i < output.m_Records.size(); ++i)
        if (!CheckRecoveredTag(file, output.m_Records[i]))
        {
            // Drops the failing record and those after it, even if later ones would match, since
            // the kept tags must be an unbroken run.
            output.m_Records.resize(i);
            break;
        }

    uint64_t ullEnd = FLV_FILE_HEADER_SIZE;
    if (!output.m_Records.empty())
    {
        const SMediaIndexRecord& last = output.m_Records.back();
        ullEnd = last.m_ullPosition + last.m_uiSize;
        output.m_ullEndTime = last.m_ullTime;
    }
    else
        output.m_ullEndTime = 0;
    // Removes a partly written tag and whatever else follows the last kept one, so that the file
    // ends on a tag trailer or on its header.
    if (ullFileSize > ullEnd && !file.Truncate(ullEnd))
        return false;
    output.m_ullEndPosition = ullEnd;
    return true;
}
