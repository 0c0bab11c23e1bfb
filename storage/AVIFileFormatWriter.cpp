/*
 * Writes audio and video units into an AVI file and rebuilds one that was not closed. The RIFF and
 * header lists open first; the stream lists follow with the first unit, then each unit becomes a
 * chunk in "movi" plus a record in a separate index file. A stack of size positions lets each list
 * be closed once its end is known. Closing turns the index file into "idx1" and patches the header
 * figures. Recovery reaches the same layout from the file and the index records, sharing the entry
 * and patch helpers with the normal path.
 */
#include "storage/AVIFileFormatWriter.h"

#include "foundation/ByteOrder.h"
#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "records/CompressionAlgorithms.h"
#include "storage/MediaRecovery.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace
{
constexpr uint32_t AVI_LIST_HEADER_SIZE = 12; // "LIST", size, list type
constexpr uint32_t AVI_CHUNK_HEADER_SIZE = 8;
constexpr uint32_t AVI_INDEX_ENTRY_SIZE = 16;
constexpr uint32_t AVI_STRH_DATA_SIZE = 56;
constexpr uint32_t AVI_AVIH_DATA_SIZE = 56;
constexpr uint32_t AVI_BITMAP_INFO_SIZE = 40;
constexpr uint32_t AVI_WAVE_FORMAT_SIZE = 18;
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_ALAW = 6;
constexpr uint16_t WAVE_FORMAT_MULAW = 7;
constexpr uint16_t WAVE_FORMAT_G726 = 0x45;
constexpr uint16_t WAVE_FORMAT_AAC = 0xFF;
// Index records and index entries go through buffers of this many bytes.
constexpr size_t INDEX_BLOCK_RECORDS = 4096;
// A header list larger than this is not one this writer made.
constexpr uint32_t AVI_MAX_RECOVERED_HEADER = 1048576;
constexpr uint8_t START_CODE[4] = {0, 0, 0, 1};

bool StartsWithStartCode(const uint8_t* pData, int32_t iLength)
{
    // The length is tested before the bytes, so short data is never read past its end.
    return (iLength >= 3 && pData[0] == 0 && pData[1] == 0 && pData[2] == 1) ||
           (iLength >= 4 && pData[0] == 0 && pData[1] == 0 && pData[2] == 0 && pData[3] == 1);
}

// Declared ahead because the public wrapper comes before the definition.
bool ConvertRecord(const std::vector<uint8_t>& record, int32_t iCodec, std::vector<uint8_t>& output);

bool IsNALCodec(int32_t iCodec)
{
    // These two codecs carry their data as NAL units, which are stored in Annex B form; data of
    // other codecs goes into the file unchanged.
    return iCodec == caH264 || iCodec == caHEVC;
}

void AppendAnnexB(std::vector<uint8_t>& output, const uint8_t* pUnit, size_t uiLength)
{
    output.insert(output.end(), START_CODE, START_CODE + 4);
    output.insert(output.end(), pUnit, pUnit + uiLength);
}

void PutFourCC(uint8_t* pOut, const char* szCode)
{
    memcpy(pOut, szCode, 4);
}

// One 16-byte "idx1" entry.
void BuildIndexEntry(uint8_t* pEntry, const uint8_t* pID, uint32_t uiFlags, uint32_t uiOffset, uint32_t uiLength)
{
    // The offset counts from the "movi" id, so the first chunk has offset 4. The length leaves out
    // both the chunk header and the pad byte.
    memcpy(pEntry, pID, 4);
    WriteUInt32LE(uiFlags, pEntry + 4);
    WriteUInt32LE(uiOffset, pEntry + 8);
    WriteUInt32LE(uiLength, pEntry + 12);
}

// The chunk id an index entry names for a record kind.
void ChunkIDForKind(int32_t iKind, int32_t iAudioStream, int32_t iVideoStream, uint8_t* pID)
{
    if (iKind == MEDIA_CHANNEL_VIDEO && iVideoStream >= 0)
        BuildAVIChunkID(iVideoStream, true, pID);
    else if (iKind == MEDIA_CHANNEL_AUDIO && iAudioStream >= 0)
        BuildAVIChunkID(iAudioStream, false, pID);
    else
    {
        // A record whose stream the file does not have still gets an entry, so entries and records
        // stay one to one.
        pID[0] = '0';
        pID[1] = pID[2] = pID[3] = 0;
    }
}
} // namespace

SAVIAudioFormat GetAVIAudioFormat(const SAudioChannelParameters& parameters)
{
    TRACE_FRAME("AVIFFW::GAAF");
    SAVIAudioFormat format;
    const uint32_t uiChannels = parameters.NumberOfChannels > 0 ? uint32_t(parameters.NumberOfChannels) : 1;
    const uint32_t uiRate = parameters.SampleRate > 0 ? uint32_t(parameters.SampleRate) : 0;
    format.m_usChannels = static_cast<uint16_t>(parameters.NumberOfChannels > 0 ? parameters.NumberOfChannels : 0);
    format.m_uiSampleRate = uiRate;
    format.m_uiBytesPerSecond = parameters.Bitrate > 0 ? uint32_t(parameters.Bitrate) / 8 : 0;
    format.m_usBitsPerSample = 16;
    switch (parameters.CompressionAlgorithm)
    {
    case caAAC:
        // One chunk per AAC frame of 1024 samples.
        format.m_usFormatTag = WAVE_FORMAT_AAC;
        // Rate over scale is chunks per second: at 48000 Hz that is 48000 / 1024 = 46.875.
        format.m_uiScale = 1024;
        format.m_uiRate = uiRate;
        return format;
    case caPCM:
    case caPCMA:
    case caPCMU:
    {
        // Counted in sample blocks: scale and rate in bytes.
        const uint32_t uiSampleBytes = parameters.CompressionAlgorithm == caPCM
                                           ? (parameters.ChannelSampleSize > 0 ? uint32_t(parameters.ChannelSampleSize) : 2)
                                           : 1;
        format.m_usFormatTag = parameters.CompressionAlgorithm == caPCM    ? WAVE_FORMAT_PCM
                               : parameters.CompressionAlgorithm == caPCMA ? WAVE_FORMAT_ALAW
                                                                           : WAVE_FORMAT_MULAW;
        // For 16-bit stereo PCM at 8000 Hz the block is 2 * 2 = 4 bytes, giving 32000 bytes per
        // second; rate 32000 over scale 4 is again 8000 blocks per second. A-law and mu-law take
        // one byte per sample.
        format.m_usBlockAlign = static_cast<uint16_t>(uiChannels * uiSampleBytes);
        format.m_usBitsPerSample = static_cast<uint16_t>(8 * uiSampleBytes);
        format.m_uiBytesPerSecond = uiRate * format.m_usBlockAlign;
        format.m_uiScale = format.m_usBlockAlign;
        format.m_uiRate = format.m_uiBytesPerSecond;
        format.m_uiSampleSize = format.m_usBlockAlign;
        return format;
    }
    case caG726:
    {
        // 2 to 5 bits per sample (16 to 40 kbit/s at 8 kHz); counted in bytes.
        uint32_t uiBits = 4;
        if (uiRate > 0 && parameters.Bitrate > 0)
        {
            // 32000 bit/s at 8000 Hz gives 4 bits. A quotient outside 2 to 5, such as 64000 / 8000
            // = 8, leaves the default of 4.
            const uint32_t uiFromRate = uint32_t(parameters.Bitrate) / uiRate;
            if (uiFromRate >= 2 && uiFromRate <= 5)
                uiBits = uiFromRate;
        }
        format.m_usFormatTag = WAVE_FORMAT_G726;
        format.m_usBitsPerSample = static_cast<uint16_t>(uiBits);
        format.m_usBlockAlign = 1;
        format.m_uiBytesPerSecond = uiRate * uiChannels * uiBits / 8;
        format.m_uiScale = 1;
        format.m_uiRate = format.m_uiBytesPerSecond;
        format.m_uiSampleSize = 1;
        return format;
    }
    default:
        format.m_uiScale = 1024;
        format.m_uiRate = uiRate;
        return format;
    }
}

void GetAVIHandlerCode(int32_t iAlgorithm, uint8_t* pCode)
{
    TRACE_FRAME("AVIFFW::GHC");
    // Names shorter than four characters stay padded with spaces, so "AAC" would become "AAC ".
    // Without a name the code is four spaces, and longer names are cut.
    memset(pCode, ' ', 4);
    const char16_t* pwszName = GetCompressionAlgorithmName(iAlgorithm);
    for (int i = 0; pwszName && i < 4 && pwszName[i]; ++i)
        pCode[i] = static_cast<uint8_t>(pwszName[i]);
}

void BuildAVIChunkID(int32_t iStream, bool bVideo, uint8_t* pID)
{
    pID[0] = '0';
    // Audio stream 0 gives "00wb" and video stream 1 gives "01dc". Only one digit is used, which
    // is enough for the at most two streams this writer describes.
    pID[1] = static_cast<uint8_t>('0' + (iStream % 10));
    pID[2] = bVideo ? 'd' : 'w';
    pID[3] = bVideo ? 'c' : 'b';
}

bool ConvertDecoderConfigurationToAnnexB(const std::vector<uint8_t>& record, int32_t iCodec,
                                         std::vector<uint8_t>& output)
{
    TRACE_FRAME("AVIFFW::CDCAB");
    output.clear();
    // A record that breaks off may already have added units; they are dropped so that the caller
    // gets all parameter sets or none.
    bool bWhole = ConvertRecord(record, iCodec, output);
    if (!bWhole)
        output.clear();
    return bWhole;
}

namespace
{
bool ConvertRecord(const std::vector<uint8_t>& record, int32_t iCodec, std::vector<uint8_t>& output)
{
    TRACE_FRAME("AVIFFW::CR");
    const size_t uiSize = record.size();
    size_t uiAt = 0;
    // A 16-bit length and that many bytes.
    auto takeUnit = [&]() -> bool {
        // uiAt never passes uiSize, so the subtractions cannot wrap. A unit of length 0 is stepped
        // over without adding a bare start code.
        if (uiSize - uiAt < 2)
            return false;
        const size_t uiLength = ReadUInt16BE(&record[uiAt]);
        uiAt += 2;
        if (uiSize - uiAt < uiLength)
            return false;
        if (uiLength > 0)
            AppendAnnexB(output, &record[uiAt], uiLength);
        uiAt += uiLength;
        return true;
    };
    if (iCodec == caH264)
    {
        if (uiSize < 6 || record[0] != 1)
            return false;
        // Only the low five bits are the count: 0xE1 means one SPS. The PPS count further on uses
        // its whole byte.
        const int32_t iSPSCount = record[5] & 0x1F;
        uiAt = 6;
        for (int32_t i = 0; i < iSPSCount; ++i)
            if (!takeUnit())
                return false;
        if (uiAt >= uiSize)
            return false;
        const int32_t iPPSCount = record[uiAt++];
        for (int32_t i = 0; i < iPPSCount; ++i)
            if (!takeUnit())
                return false;
        // A record that is well formed but holds no unit counts as a failure too.
        return !output.empty();
    }
    if (iCodec == caHEVC)
    {
        if (uiSize < 23 || record[0] != 1)
            return false;
        const int32_t iArrays = record[22];
        uiAt = 23;
        for (int32_t a = 0; a < iArrays; ++a)
        {
            if (uiSize - uiAt < 3)
                return false;
            // Each array starts with one type byte and a 16-bit unit count; the type is not
            // needed, as the units are copied in record order.
            const int32_t iUnits = int32_t(ReadUInt16BE(&record[uiAt + 1]));
            uiAt += 3;
            for (int32_t i = 0; i < iUnits; ++i)
                if (!takeUnit())
                    return false;
        }
        return !output.empty();
    }
    return false;
}
} // namespace

void GetAVIHeaderPatches(const SAVIClosingFigures& figures, std::vector<std::pair<uint64_t, uint32_t>>& patches)
{
    TRACE_FRAME("AVIFFW::GHP");
    patches.clear();
    // Frame count and frame time come from the video chunks; only a file
    // without video counts all chunks.
    int64_t llFrameTime = 0;
    if (figures.m_bHasVideo && figures.m_llVideoChunks > 0)
    {
        // The mean distance is taken over the gaps, one fewer than the chunks: chunks at 0, 40000
        // and 80000 give 80000 / 2 = 40000. With one chunk, or times that do not advance, the
        // header's own frame duration is used.
        if (figures.m_llVideoChunks >= 2 && figures.m_llLastVideoTime > figures.m_llFirstVideoTime)
            llFrameTime = (figures.m_llLastVideoTime - figures.m_llFirstVideoTime) / (figures.m_llVideoChunks - 1);
        else
            llFrameTime = figures.m_iVideoFrameDuration;
    }
    else if (!figures.m_bHasVideo && figures.m_llChunks > 0 && figures.m_llDuration > 0)
        llFrameTime = figures.m_llDuration / figures.m_llChunks;
    // These two patches are added in every case, so the list is never empty; recovery relies on
    // that when it takes the last one.
    patches.emplace_back(AVI_FRAME_TIME_OFFSET, static_cast<uint32_t>(llFrameTime));
    patches.emplace_back(AVI_TOTAL_FRAMES_OFFSET,
                         static_cast<uint32_t>(figures.m_bHasVideo ? figures.m_llVideoChunks : figures.m_llChunks));
    if (figures.m_ullAudioHeaderPosition != 0 && figures.m_llAudioChunks > 0)
    {
        // Streams with a sample size count blocks, so 8000 bytes with size 2 give 4000; a size of
        // 0 means one count per chunk.
        const int64_t llLength = figures.m_uiAudioSampleSize > 0 ? figures.m_llAudioBytes / figures.m_uiAudioSampleSize
                                                                  : figures.m_llAudioChunks;
        patches.emplace_back(figures.m_ullAudioHeaderPosition + AVI_STRH_LENGTH_OFFSET, static_cast<uint32_t>(llLength));
    }
    if (figures.m_ullVideoHeaderPosition != 0 && figures.m_llVideoChunks > 0)
    {
        patches.emplace_back(figures.m_ullVideoHeaderPosition + AVI_STRH_LENGTH_OFFSET,
                             static_cast<uint32_t>(figures.m_llVideoChunks));
        // A channel without a frame rate gets the one its chunks show.
        if (figures.m_bPatchFrameRate && llFrameTime > 0)
        {
            // Scale 40000 with rate 1000000 describes 25 frames per second, since times are in
            // microseconds.
            patches.emplace_back(figures.m_ullVideoHeaderPosition + AVI_STRH_SCALE_OFFSET, static_cast<uint32_t>(llFrameTime));
            patches.emplace_back(figures.m_ullVideoHeaderPosition + AVI_STRH_RATE_OFFSET, 1000000u);
        }
    }
}

int CAVIFileFormatWriter::Write(const void* pData, int iLength)
{
    TRACE_FRAME("AVIFFW::Wr");
    // Units may be held back in this stage; Close flushes them before it ends the "movi" list. The
    // full length is returned whatever happens to them.
    SplitAndDelayPacket(pData, iLength);
    return iLength;
}

uint64_t CAVIFileFormatWriter::GetMaxMediaFileSize() const
{
    TRACE_FRAME("AVIFFW::GMMFS");
    // Room is kept for the index that closing will append, with one entry more for the next unit:
    // after 99 units that is 8 + 16 * 100 = 1608 bytes.
    const uint64_t ullIndex = AVI_CHUNK_HEADER_SIZE + uint64_t(AVI_INDEX_ENTRY_SIZE) * (uint64_t(m_iPacketsWritten) + 1);
    return AVI_MAX_FILE_SIZE - AVI_CLOSING_RESERVE - ullIndex;
}

void CAVIFileFormatWriter::ResetFileState()
{
    TRACE_FRAME("AVIFFW::RFS");
    m_ListStack.clear();
    m_ullVideoHeaderPosition = 0;
    m_ullAudioHeaderPosition = 0;
    m_ullMoviPosition = 0;
    m_iStreamCount = 0;
    m_iAudioStream = -1;
    m_iVideoStream = -1;
    m_iHeaderFrameRate = 0;
    m_uiAudioSampleSize = 0;
    m_llAudioBytes = 0;
    m_llVideoChunks = 0;
    m_llAudioChunks = 0;
    m_llFirstVideoTime = 0;
    m_llLastVideoTime = 0;
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<bool>().swap(m_OddChunks);
    std::vector<uint8_t>().swap(m_Chunk);
    m_bPictureWritten = false;
}

bool CAVIFileFormatWriter::PushListPosition()
{
    TRACE_FRAME("AVIFFW::PuLPS");
    // The position of the size field is remembered and four zero bytes hold its place until
    // PopListPosition fills it in. Each push needs one pop, in reverse order.
    m_ListStack.push_back(GetPosition());
    const uint8_t abZero[4] = {0, 0, 0, 0};
    return WriteMediaFile(abZero, 4) == 4;
}

bool CAVIFileFormatWriter::PopListPosition()
{
    TRACE_FRAME("AVIFFW::PpLPS");
    // An empty stack is a normal result as well: it ends the loop in Close.
    if (m_ListStack.empty())
        return false;
    const uint64_t ullEnd = GetPosition();
    const uint64_t ullStart = m_ListStack.back();
    m_ListStack.pop_back();
    if (ullEnd < ullStart + 4)
        return false;
    uint8_t abSize[4];
    // The size leaves out its own field: a field at 16 and an end at 216 give 216 - 16 - 4 = 196.
    WriteUInt32LE(static_cast<uint32_t>(ullEnd - ullStart - 4), abSize);
    const bool bSeek = Seek(ullStart);
    const bool bWritten = bSeek && WriteMediaFile(abSize, 4) == 4;
    // The return to the end comes first in the expression so that it runs even after a failed
    // write; otherwise the next data would land inside the list.
    return Seek(ullEnd) && bSeek && bWritten;
}

bool CAVIFileFormatWriter::WriteUInt32At(uint64_t ullPosition, uint32_t uiValue)
{
    TRACE_FRAME("AVIFFW::WUA");
    uint8_t abValue[4];
    WriteUInt32LE(uiValue, abValue);
    // The file position stays behind the patched value and is not restored, unlike in
    // PopListPosition.
    return Seek(ullPosition) && WriteMediaFile(abValue, 4) == 4;
}

bool CAVIFileFormatWriter::WriteChunk(const char* szID, const void* pData, uint32_t uiLength, bool bPadInside)
{
    TRACE_FRAME("AVIFFW::WCh");
    // A pad byte inside the chunk (its size made even) for chunks that
    // readers skip by their size alone.
    const bool bOdd = (uiLength & 1) != 0;
    uint8_t abHeader[AVI_CHUNK_HEADER_SIZE];
    PutFourCC(abHeader, szID);
    // Five data bytes take 8 + 6 bytes in the file either way; the size field says 6 with the pad
    // inside and 5 without.
    WriteUInt32LE(uiLength + (bOdd && bPadInside ? 1 : 0), abHeader + 4);
    bool bOK = WriteMediaFile(abHeader, AVI_CHUNK_HEADER_SIZE) == int32_t(AVI_CHUNK_HEADER_SIZE);
    if (uiLength > 0)
        bOK = WriteMediaFile(pData, int32_t(uiLength)) == int32_t(uiLength) && bOK;
    if (bOdd)
    {
        const uint8_t uchZero = 0;
        bOK = WriteMediaFile(&uchZero, 1) == 1 && bOK;
    }
    return bOK;
}

bool CAVIFileFormatWriter::WriteFileHeader()
{
    TRACE_FRAME("AVIFFW::WFH");
    ResetFileState();
    bool bOK = WriteMediaFile("RIFF", 4) == 4;
    bOK = PushListPosition() && bOK;
    bOK = WriteMediaFile("AVI ", 4) == 4 && bOK;
    // Returns with two lists open, RIFF and "hdrl"; WriteCodecHeaders closes the inner one. The
    // call stands before bOK so that it runs even after an earlier failure, as in the other
    // writers.
    return WriteMainHeader() && bOK;
}

bool CAVIFileFormatWriter::WriteMainHeader()
{
    TRACE_FRAME("AVIFFW::WAVIH");
    bool bOK = WriteMediaFile("LIST", 4) == 4;
    bOK = PushListPosition() && bOK;
    bOK = WriteMediaFile("hdrl", 4) == 4 && bOK;
    // Frame time and frame count stay zero here and are patched by UpdateHeader once the chunks
    // are known.
    uint8_t abData[AVI_AVIH_DATA_SIZE] = {};
    uint32_t uiMaxBytesPerSecond = 0;
    // Bit rates become bytes: 4000000 and 64000 bit/s add up to 500000 + 8000 = 508000.
    if (m_bHasVideo && m_VideoParameters.Bitrate > 0)
        uiMaxBytesPerSecond += uint32_t(m_VideoParameters.Bitrate) / 8;
    if (m_bHasAudio && m_AudioParameters.Bitrate > 0)
        uiMaxBytesPerSecond += uint32_t(m_AudioParameters.Bitrate) / 8;
    WriteUInt32LE(uiMaxBytesPerSecond, abData + 4);
    WriteUInt32LE(2, abData + 8); // padding granularity
    WriteUInt32LE((m_bHasAudio ? 1 : 0) + (m_bHasVideo ? 1 : 0), abData + 24);
    if (m_bHasVideo)
    {
        WriteUInt32LE(uint32_t(m_VideoParameters.Width), abData + 32);
        WriteUInt32LE(uint32_t(m_VideoParameters.Height), abData + 36);
    }
    return WriteChunk("avih", abData, AVI_AVIH_DATA_SIZE, false) && bOK;
}

bool CAVIFileFormatWriter::WriteCodecHeaders()
{
    TRACE_FRAME("AVIFFW::WAVICH");
    // Tested before anything is written, so a refusal leaves the file as it was and a later unit
    // can try again.
    if (!VerifyMP4HeadersAvailable())
        return false;
    bool bOK = true;
    // Audio comes first and takes stream 0, so video is stream 1 beside it and stream 0 alone.
    if (m_bHasAudio)
        bOK = WriteAudioHeader() && bOK;
    if (m_bHasVideo)
        bOK = WriteVideoHeader() && bOK;
    return PopListPosition() && bOK;
}

bool CAVIFileFormatWriter::WriteNameChunk(const WideString& wsName)
{
    TRACE_FRAME("AVIFFW::WNC");
    if (wsName.empty())
        return true;
    std::string strName = ToUtf8(wsName);
    // The closing null belongs to the chunk and is counted: "Door" gives 5 bytes.
    strName.push_back('\0');
    return WriteChunk("strn", strName.data(), uint32_t(strName.size()), false);
}

bool CAVIFileFormatWriter::WriteAudioHeader()
{
    TRACE_FRAME("AVIFFW::WAVIAH");
    bool bOK = WriteMediaFile("LIST", 4) == 4;
    bOK = PushListPosition() && bOK;
    bOK = WriteMediaFile("strl", 4) == 4 && bOK;
    m_iAudioStream = m_iStreamCount++;
    // Points at the "strh" id, not its data; the AVI_STRH offsets in the patches are added to this
    // position.
    m_ullAudioHeaderPosition = GetPosition();
    const SAVIAudioFormat format = GetAVIAudioFormat(m_AudioParameters);
    m_uiAudioSampleSize = format.m_uiSampleSize;

    uint8_t abStrh[AVI_STRH_DATA_SIZE] = {};
    PutFourCC(abStrh, "auds");
    GetAVIHandlerCode(m_AudioParameters.CompressionAlgorithm, abStrh + 4);
    WriteUInt32LE(format.m_uiScale, abStrh + 20);
    WriteUInt32LE(format.m_uiRate, abStrh + 24);
    WriteUInt32LE(0xFFFFFFFF, abStrh + 40); // quality
    WriteUInt32LE(format.m_uiSampleSize, abStrh + 44);
    bOK = WriteChunk("strh", abStrh, AVI_STRH_DATA_SIZE, false) && bOK;

    const std::vector<uint8_t>& header = GetAudioCodecHeader();
    std::vector<uint8_t> strf(AVI_WAVE_FORMAT_SIZE + header.size());
    WriteUInt16LE(format.m_usFormatTag, &strf[0]);
    WriteUInt16LE(format.m_usChannels, &strf[2]);
    WriteUInt32LE(format.m_uiSampleRate, &strf[4]);
    WriteUInt32LE(format.m_uiBytesPerSecond, &strf[8]);
    WriteUInt16LE(format.m_usBlockAlign, &strf[12]);
    WriteUInt16LE(format.m_usBitsPerSample, &strf[14]);
    // The count of extra bytes must match what follows: with a 2-byte codec header the chunk is 18
    // + 2 = 20 bytes.
    WriteUInt16LE(static_cast<uint32_t>(header.size()), &strf[16]);
    if (!header.empty())
        memcpy(&strf[AVI_WAVE_FORMAT_SIZE], header.data(), header.size());
    bOK = WriteChunk("strf", strf.data(), uint32_t(strf.size()), false) && bOK;
    bOK = WriteNameChunk(m_AudioParameters.Name) && bOK;
    return PopListPosition() && bOK;
}

bool CAVIFileFormatWriter::WriteVideoHeader()
{
    TRACE_FRAME("AVIFFW::WAVIVH");
    bool bOK = WriteMediaFile("LIST", 4) == 4;
    bOK = PushListPosition() && bOK;
    bOK = WriteMediaFile("strl", 4) == 4 && bOK;
    m_iVideoStream = m_iStreamCount++;
    m_ullVideoHeaderPosition = GetPosition();
    // Zero marks an unknown frame rate and makes UpdateHeader patch scale and rate from the chunk
    // times.
    m_iHeaderFrameRate = m_VideoParameters.FrameRate > 0 ? m_VideoParameters.FrameRate : 0;

    uint8_t abStrh[AVI_STRH_DATA_SIZE] = {};
    PutFourCC(abStrh, "vids");
    GetAVIHandlerCode(m_VideoParameters.CompressionAlgorithm, abStrh + 4);
    WriteUInt32LE(1, abStrh + 20);
    WriteUInt32LE(uint32_t(m_iHeaderFrameRate), abStrh + 24);
    WriteUInt32LE(0xFFFFFFFF, abStrh + 40);
    bOK = WriteChunk("strh", abStrh, AVI_STRH_DATA_SIZE, false) && bOK;

    uint8_t abStrf[AVI_BITMAP_INFO_SIZE] = {};
    WriteUInt32LE(AVI_BITMAP_INFO_SIZE, abStrf);
    WriteUInt32LE(uint32_t(m_VideoParameters.Width), abStrf + 4);
    WriteUInt32LE(uint32_t(m_VideoParameters.Height), abStrf + 8);
    WriteUInt16LE(1, abStrf + 12);
    WriteUInt16LE(24, abStrf + 14);
    GetAVIHandlerCode(m_VideoParameters.CompressionAlgorithm, abStrf + 16);
    bOK = WriteChunk("strf", abStrf, AVI_BITMAP_INFO_SIZE, false) && bOK;

    // The parameter sets in the chunks' own Annex B form: readers that take
    // this as the decoder's configuration then read the chunks alike. The
    // pad byte of an odd length is inside the chunk, as readers skip it by
    // its size.
    std::vector<uint8_t> parameterSets;
    if (ConvertDecoderConfigurationToAnnexB(GetVideoCodecHeader(), m_VideoParameters.CompressionAlgorithm,
                                            parameterSets))
        bOK = WriteChunk("strd", parameterSets.data(), uint32_t(parameterSets.size()), true) && bOK;
    bOK = WriteNameChunk(m_VideoParameters.Name) && bOK;
    return PopListPosition() && bOK;
}

bool CAVIFileFormatWriter::PrepareChunk(int64_t llTime)
{
    TRACE_FRAME("AVIFFW::PC");
    if (!m_bWroteHeaders)
    {
        // Stream lists with the first unit; while a codec header is missing
        // the unit is lost and the next one tries again.
        m_bWroteHeaders = WriteCodecHeaders();
        if (!m_bWroteHeaders)
            return false;
        WriteMediaFile("LIST", 4);
        PushListPosition();
        // Taken at the "movi" id, between the size field and the id itself, because index offsets
        // count from there.
        m_ullMoviPosition = GetPosition();
        WriteMediaFile("movi", 4);
        m_llStartTime = llTime;
    }
    // Times before the start are refused once a chunk exists: with a start of 5000, a unit at 4000
    // is lost. While no chunk exists the start moves back to 4000 instead.
    if (llTime < m_llStartTime)
    {
        if (m_iPacketsWritten > 0)
            return false;
        m_llStartTime = llTime;
    }
    return true;
}

void CAVIFileFormatWriter::WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType,
                                            int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("AVIFFW::W2AVI");
    TRACE_WATCH(iLength);
    if (!IsOpen() || iLength <= 0)
        return;
    if (iChannelType == MEDIA_CHANNEL_VIDEO)
        WriteVideoUnit(pData, iLength, llTime, uiFlags);
    else if (iChannelType == MEDIA_CHANNEL_AUDIO)
        WriteAudioUnit(pData, iLength, llTime, uiFlags);
}

bool CAVIFileFormatWriter::WriteVideoUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("AVIFFW::WVU");
    const int32_t iCodec = m_VideoParameters.CompressionAlgorithm;
    const uint8_t* pChunk = pData;
    uint32_t uiChunk = static_cast<uint32_t>(iLength);
    bool bKey = (uiFlags & WRITER_FLAG_KEY_FRAME) != 0;
    if (IsNALCodec(iCodec))
    {
        SVideoAccessUnit unit;
        ParseVideoUnit(pData, iLength, unit);
        // Units without a picture, such as parameter sets alone, make no chunk. This comes before
        // PrepareChunk, so they do not trigger the headers either.
        if (!unit.m_bHasPicture)
            return false;
        // For these codecs the parsed data decides on the key frame, not the caller's flag.
        bKey = unit.m_bKeyFrame;
        if (!PrepareChunk(llTime))
            return false;
        // The file's first picture carries the parameter sets: readers that
        // ignore "strd" find them in the stream.
        const bool bAddConfiguration = !m_bPictureWritten && !unit.m_bHasParameterSets;
        // Data is copied only if something must go in front or start codes are missing; otherwise
        // the caller's buffer is written directly. An unusable decoder record leaves m_Chunk
        // empty, so the picture still goes in alone.
        if (bAddConfiguration || !StartsWithStartCode(pData, iLength))
        {
            m_Chunk.clear();
            if (bAddConfiguration)
                ConvertDecoderConfigurationToAnnexB(GetVideoCodecHeader(), iCodec, m_Chunk);
            if (StartsWithStartCode(pData, iLength))
                m_Chunk.insert(m_Chunk.end(), pData, pData + iLength);
            else
                for (const SNalUnitSpan& nal : unit.m_Nals)
                    AppendAnnexB(m_Chunk, pData + nal.m_iOffset, size_t(nal.m_iLength));
            pChunk = m_Chunk.data();
            uiChunk = static_cast<uint32_t>(m_Chunk.size());
        }
    }
    else if (!PrepareChunk(llTime))
        return false;
    uint8_t abID[4];
    BuildAVIChunkID(m_iVideoStream, true, abID);
    // The key flag is cleared and set afresh so that the index agrees with bKey; the other flags
    // pass through.
    const uint32_t uiIndexFlags = (uiFlags & ~WRITER_FLAG_KEY_FRAME) | (bKey ? WRITER_FLAG_KEY_FRAME : 0);
    if (!WriteStreamChunk(MEDIA_CHANNEL_VIDEO, uiIndexFlags, abID, pChunk, uiChunk, llTime))
        return false;
    // The video figures advance only after a complete write, so a failed chunk does not enter the
    // frame count.
    if (m_llVideoChunks++ == 0)
        m_llFirstVideoTime = llTime;
    m_llLastVideoTime = llTime;
    m_bPictureWritten = true;
    return true;
}

bool CAVIFileFormatWriter::WriteAudioUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags)
{
    TRACE_FRAME("AVIFFW::WAU");
    if (!PrepareChunk(llTime))
        return false;
    uint8_t abID[4];
    BuildAVIChunkID(m_iAudioStream, false, abID);
    if (!WriteStreamChunk(MEDIA_CHANNEL_AUDIO, uiFlags, abID, pData, uint32_t(iLength), llTime))
        return false;
    m_llAudioBytes += iLength;
    ++m_llAudioChunks;
    return true;
}

bool CAVIFileFormatWriter::WriteStreamChunk(int32_t iKind, uint32_t uiFlags, const uint8_t* pID, const uint8_t* pData,
                                            uint32_t uiLength, int64_t llTime)
{
    TRACE_FRAME("AVIFFW::WAVISC");
    const bool bOdd = (uiLength & 1) != 0;
    // The record holds the whole space of the chunk: 5 data bytes give 5 + 1 + 8 = 14. Recovery
    // compares this value with the chunk header.
    bool bOK = WriteIndexRecord(iKind, uiFlags, 0, llTime, uiLength + (bOdd ? 1 : 0) + AVI_CHUNK_HEADER_SIZE);
    uint8_t abHeader[AVI_CHUNK_HEADER_SIZE];
    memcpy(abHeader, pID, 4);
    WriteUInt32LE(uiLength, abHeader + 4);
    bOK = WriteMediaFile(abHeader, AVI_CHUNK_HEADER_SIZE) == int32_t(AVI_CHUNK_HEADER_SIZE) && bOK;
    bOK = WriteMediaFile(pData, int32_t(uiLength)) == int32_t(uiLength) && bOK;
    if (bOdd)
    {
        const uint8_t uchZero = 0;
        bOK = WriteMediaFile(&uchZero, 1) == 1 && bOK;
    }
    // Both advance even after a failed write: WriteOldIndex looks up the pad flag by record
    // number, so there must be one flag per record.
    ++m_iPacketsWritten;
    m_OddChunks.push_back(bOdd);
    return bOK;
}

bool CAVIFileFormatWriter::WriteOldIndex()
{
    TRACE_FRAME("AVIFFW::WAVIOI");
    bool bOK = WriteMediaFile("idx1", 4) == 4;
    bOK = PushListPosition() && bOK;
    // The entries come from the index file, read in blocks once every
    // record held in memory is in it; the append position is restored for
    // the end record.
    FlushIndexRecords();
    const uint64_t ullIndexSize = m_IndexFile.GetSize();
    if (m_IndexFile.IsOpen() && m_IndexFile.SetPosition(0))
    {
        SMediaIndexRecord header;
        if (header.ReadVersionHeader(&m_IndexFile) && header.m_iVersion == SMediaIndexRecord::CURRENT_VERSION)
        {
            const int32_t iRecordSize = SMediaIndexRecord::GetRecordSize(header.m_iVersion);
            std::vector<uint8_t> records(INDEX_BLOCK_RECORDS * size_t(iRecordSize));
            std::vector<uint8_t> entries;
            entries.reserve(INDEX_BLOCK_RECORDS * AVI_INDEX_ENTRY_SIZE);
            size_t uiRecord = 0;
            for (;;)
            {
                const int iRead = m_IndexFile.Read(records.data(), int(records.size()));
                const int32_t iWhole = iRead > 0 ? iRead / iRecordSize : 0;
                if (iWhole == 0)
                    break;
                entries.clear();
                for (int32_t i = 0; i < iWhole; ++i, ++uiRecord)
                {
                    SMediaIndexRecord record;
                    record.m_iVersion = header.m_iVersion;
                    record.Decode(&records[size_t(i) * size_t(iRecordSize)], iRecordSize);
                    uint8_t abEntry[AVI_INDEX_ENTRY_SIZE];
                    uint8_t abID[4];
                    ChunkIDForKind(record.m_iKind, m_iAudioStream, m_iVideoStream, abID);
                    // Records do not tell padded from even chunks, so the flag gives the true
                    // length: 14 - 8 - 1 = 5. A record too small for its header gets length 0
                    // rather than a wrapped value.
                    const bool bOdd = uiRecord < m_OddChunks.size() && m_OddChunks[uiRecord];
                    const uint32_t uiLength =
                        record.m_uiSize >= AVI_CHUNK_HEADER_SIZE + (bOdd ? 1 : 0)
                            ? record.m_uiSize - AVI_CHUNK_HEADER_SIZE - (bOdd ? 1 : 0)
                            : 0;
                    BuildIndexEntry(abEntry, abID,
                                    (record.m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME) ? AVI_INDEX_KEY_FRAME : 0,
                                    static_cast<uint32_t>(record.m_ullPosition - m_ullMoviPosition), uiLength);
                    entries.insert(entries.end(), abEntry, abEntry + AVI_INDEX_ENTRY_SIZE);
                }
                bOK = WriteMediaFile(entries.data(), int32_t(entries.size())) == int32_t(entries.size()) && bOK;
                if (iRead < int(records.size()))
                    break;
            }
        }
        m_IndexFile.SetPosition(ullIndexSize);
    }
    return PopListPosition() && bOK;
}

bool CAVIFileFormatWriter::UpdateHeader()
{
    TRACE_FRAME("AVIFFW::UAVIH");
    SAVIClosingFigures figures;
    figures.m_bHasVideo = m_bHasVideo;
    figures.m_llChunks = m_iPacketsWritten;
    figures.m_llVideoChunks = m_llVideoChunks;
    figures.m_llAudioChunks = m_llAudioChunks;
    figures.m_llAudioBytes = m_llAudioBytes;
    figures.m_llFirstVideoTime = m_llFirstVideoTime;
    figures.m_llLastVideoTime = m_llLastVideoTime;
    figures.m_llDuration = m_llCurrentTime - m_llStartTime;
    // 25 frames per second give 1000000 / 25 = 40000. It is used only if the chunk times do not
    // yield a frame time.
    figures.m_iVideoFrameDuration = m_iHeaderFrameRate > 0 ? 1000000 / m_iHeaderFrameRate : 0;
    figures.m_uiAudioSampleSize = m_uiAudioSampleSize;
    figures.m_bPatchFrameRate = m_iHeaderFrameRate == 0;
    figures.m_ullAudioHeaderPosition = m_ullAudioHeaderPosition;
    figures.m_ullVideoHeaderPosition = m_ullVideoHeaderPosition;
    std::vector<std::pair<uint64_t, uint32_t>> patches;
    GetAVIHeaderPatches(figures, patches);
    bool bOK = true;
    for (const auto& patch : patches)
        bOK = WriteUInt32At(patch.first, patch.second) && bOK;
    return bOK;
}

void CAVIFileFormatWriter::Close()
{
    TRACE_FRAME("AVIFFW::Cl");
    if (IsOpen())
    {
        // The order matters: delayed units must enter "movi" before it is closed, the index needs
        // the final "movi" contents, and the outer RIFF size must include the index.
        FlushDelayedPackets();
        PopListPosition(); // "movi"
        WriteOldIndex();
        while (PopListPosition())
        {
        }
        UpdateHeader();
    }
    CFileFormatStreamWriter::Close();
    // Comes last because the index and the patches need the stream numbers, pad flags and header
    // positions.
    ResetFileState();
}

bool RecoverAVIFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output)
{
    TRACE_FRAME("AVIFFW::Rec");
    CRecoveryMediaFile& file = *input.m_pMediaFile;
    const uint64_t ullFileSize = file.GetSize();
    // The output starts empty, so true without records means that no unit could be kept, while
    // false means the file was refused or a read or write failed.
    output.m_Records.clear();
    output.m_ullEndPosition = 0;
    output.m_ullEndTime = 0;

    uint8_t abStart[24];
    if (ullFileSize < sizeof(abStart) || file.ReadAt(0, abStart, sizeof(abStart)) != int32_t(sizeof(abStart)) ||
        memcmp(abStart, "RIFF", 4) != 0 || memcmp(abStart + 8, "AVI LIST", 8) != 0 || memcmp(abStart + 20, "hdrl", 4) != 0)
        return false;
    const uint32_t uiHeaderList = ReadUInt32LE(abStart + 16);
    // A header list never closed: no stream was described, so no unit was
    // written either.
    if (uiHeaderList == 0)
        return true;
    // The list size covers the "hdrl" id, and behind the list there must be room for the 12-byte
    // "movi" header. An even size is needed by the walk below.
    if (uiHeaderList < 4 || uiHeaderList > AVI_MAX_RECOVERED_HEADER || (uiHeaderList & 1) ||
        uint64_t(uiHeaderList) + 20 + AVI_LIST_HEADER_SIZE > ullFileSize)
        return false;

    // The stream lists: their "strh" positions and figures.
    std::vector<uint8_t> header(uiHeaderList - 4);
    if (file.ReadAt(24, header.data(), int32_t(header.size())) != int32_t(header.size()))
        return false;
    int32_t iStreams = 0;
    int32_t iAudioStream = -1;
    int32_t iVideoStream = -1;
    SAVIClosingFigures figures;
    uint32_t uiVideoScale = 0;
    uint32_t uiVideoRate = 0;
    // Header size and each step are even, so the pad byte of an odd chunk always fits and uiAt
    // cannot pass the end; the subtraction therefore never wraps.
    for (size_t uiAt = 0; header.size() - uiAt >= AVI_CHUNK_HEADER_SIZE;)
    {
        const uint32_t uiSize = ReadUInt32LE(&header[uiAt + 4]);
        if (header.size() - uiAt - AVI_CHUNK_HEADER_SIZE < uiSize)
            return false;
        // The least size, 4 + 8 + 56 = 68, ensures that the whole "strh" chunk can be read.
        if (memcmp(&header[uiAt], "LIST", 4) == 0 && uiSize >= 4 + AVI_CHUNK_HEADER_SIZE + AVI_STRH_DATA_SIZE &&
            memcmp(&header[uiAt + 8], "strl", 4) == 0 && memcmp(&header[uiAt + 12], "strh", 4) == 0)
        {
            const uint8_t* pStrh = &header[uiAt + 12];
            // The buffer begins at file offset 24, and 12 bytes of list header precede "strh":
            // behind the 64-byte "avih" chunk that gives 24 + 64 + 12 = 100.
            const uint64_t ullPosition = 24 + uiAt + 12;
            if (memcmp(pStrh + 8, "auds", 4) == 0 && iAudioStream < 0)
            {
                iAudioStream = iStreams;
                figures.m_ullAudioHeaderPosition = ullPosition;
                figures.m_uiAudioSampleSize = ReadUInt32LE(pStrh + AVI_STRH_SAMPLE_SIZE_OFFSET);
            }
            else if (memcmp(pStrh + 8, "vids", 4) == 0 && iVideoStream < 0)
            {
                iVideoStream = iStreams;
                figures.m_ullVideoHeaderPosition = ullPosition;
                uiVideoScale = ReadUInt32LE(pStrh + AVI_STRH_SCALE_OFFSET);
                uiVideoRate = ReadUInt32LE(pStrh + AVI_STRH_RATE_OFFSET);
            }
            // Each stream list counts, also one that is not used, because chunk ids go by this
            // number.
            ++iStreams;
        }
        uiAt += AVI_CHUNK_HEADER_SIZE + uiSize + (uiSize & 1);
    }
    figures.m_bHasVideo = iVideoStream >= 0;
    figures.m_bPatchFrameRate = figures.m_bHasVideo && uiVideoRate == 0;
    // Scale 1 and rate 25 give 40000; the 64-bit factor keeps large scales from overflowing the
    // product.
    if (uiVideoRate > 0 && uiVideoScale > 0)
        figures.m_iVideoFrameDuration = static_cast<int32_t>(1000000ull * uiVideoScale / uiVideoRate);

    // The list size counts from offset 20, so with 200 the "movi" list starts at 220.
    const uint64_t ullMoviList = 20 + uint64_t(uiHeaderList);
    uint8_t abMovi[AVI_LIST_HEADER_SIZE];
    // Without a "movi" list the file is acceptable only if no record claims a unit.
    if (file.ReadAt(ullMoviList, abMovi, AVI_LIST_HEADER_SIZE) != int32_t(AVI_LIST_HEADER_SIZE) ||
        memcmp(abMovi, "LIST", 4) != 0 || memcmp(abMovi + 8, "movi", 4) != 0)
        return input.m_Records.empty();
    const uint64_t ullMovi = ullMoviList + 8;

    // The units kept are the leading run of adjacent chunks whose headers
    // match their records.
    std::vector<uint32_t> lengths;
    uint64_t ullNext = ullMovi + 4;
    for (const SMediaIndexRecord& record : input.m_Records)
    {
        const bool bVideo = record.m_iKind == MEDIA_CHANNEL_VIDEO;
        if ((!bVideo && record.m_iKind != MEDIA_CHANNEL_AUDIO) || (bVideo ? iVideoStream : iAudioStream) < 0)
            break;
        // The units must lie back to back. The min() keeps the subtraction from wrapping for a
        // position past the end: in a file of 1000 bytes, a record of 14 bytes at 990 ends the
        // run.
        if (record.m_ullPosition != ullNext || record.m_uiSize < AVI_CHUNK_HEADER_SIZE ||
            record.m_uiSize > ullFileSize - std::min(ullFileSize, record.m_ullPosition))
            break;
        uint8_t abChunk[AVI_CHUNK_HEADER_SIZE];
        uint8_t abID[4];
        BuildAVIChunkID(bVideo ? iVideoStream : iAudioStream, bVideo, abID);
        if (file.ReadAt(record.m_ullPosition, abChunk, AVI_CHUNK_HEADER_SIZE) != int32_t(AVI_CHUNK_HEADER_SIZE) ||
            memcmp(abChunk, abID, 4) != 0)
            break;
        const uint32_t uiLength = ReadUInt32LE(abChunk + 4);
        // Data, pad and header must add up to the recorded size, 5 + 1 + 8 = 14; the sum is 64-bit
        // so that a damaged length cannot wrap into a match.
        if (uint64_t(uiLength) + (uiLength & 1) + AVI_CHUNK_HEADER_SIZE != record.m_uiSize)
            break;
        output.m_Records.push_back(record);
        // Kept beside the records because those hold only the padded size, while the index needs
        // the true one.
        lengths.push_back(uiLength);
        ullNext = record.m_ullPosition + record.m_uiSize;
        ++figures.m_llChunks;
        if (bVideo)
        {
            if (figures.m_llVideoChunks == 0)
                figures.m_llFirstVideoTime = int64_t(record.m_ullTime);
            figures.m_llLastVideoTime = int64_t(record.m_ullTime);
            ++figures.m_llVideoChunks;
        }
        else
        {
            ++figures.m_llAudioChunks;
            figures.m_llAudioBytes += uiLength;
        }
        figures.m_llDuration = std::max<int64_t>(figures.m_llDuration, int64_t(record.m_ullTime));
    }
    if (output.m_Records.empty())
        return true;

    // Cut after the last whole chunk, then the index, the list sizes and
    // the header figures.
    const uint64_t ullDataEnd = ullNext;
    // Whatever follows the last whole chunk, a torn unit or an old index, goes before the new
    // index is appended at the same place.
    if (ullFileSize > ullDataEnd && !file.Truncate(ullDataEnd))
        return false;
    std::vector<uint8_t> index;
    const size_t uiEntries = output.m_Records.size();
    index.reserve(AVI_CHUNK_HEADER_SIZE + uiEntries * AVI_INDEX_ENTRY_SIZE);
    index.resize(AVI_CHUNK_HEADER_SIZE);
    PutFourCC(index.data(), "idx1");
    WriteUInt32LE(static_cast<uint32_t>(uiEntries * AVI_INDEX_ENTRY_SIZE), index.data() + 4);
    for (size_t i = 0; i < uiEntries; ++i)
    {
        const SMediaIndexRecord& record = output.m_Records[i];
        uint8_t abEntry[AVI_INDEX_ENTRY_SIZE];
        uint8_t abID[4];
        ChunkIDForKind(record.m_iKind, iAudioStream, iVideoStream, abID);
        BuildIndexEntry(abEntry, abID, (record.m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME) ? AVI_INDEX_KEY_FRAME : 0,
                        static_cast<uint32_t>(record.m_ullPosition - ullMovi), lengths[i]);
        index.insert(index.end(), abEntry, abEntry + AVI_INDEX_ENTRY_SIZE);
    }
    constexpr size_t WRITE_PIECE = 1048576;
    for (size_t uiAt = 0; uiAt < index.size(); uiAt += WRITE_PIECE)
    {
        const size_t uiPiece = std::min(WRITE_PIECE, index.size() - uiAt);
        if (!file.WriteAt(ullDataEnd + uiAt, index.data() + uiAt, int32_t(uiPiece)))
            return false;
    }
    // With data ending at 1000 and two units, the index takes 8 + 32 = 40 bytes, the file ends at
    // 1040 and the RIFF size is 1032.
    const uint64_t ullFileEnd = ullDataEnd + index.size();
    uint8_t abValue[4];
    // ullMovi lies right behind the size field, so the difference is the list size without that
    // field.
    WriteUInt32LE(static_cast<uint32_t>(ullDataEnd - ullMovi), abValue);
    if (!file.WriteAt(ullMoviList + 4, abValue, 4))
        return false;
    WriteUInt32LE(static_cast<uint32_t>(ullFileEnd - 8), abValue);
    if (!file.WriteAt(4, abValue, 4))
        return false;
    std::vector<std::pair<uint64_t, uint32_t>> patches;
    GetAVIHeaderPatches(figures, patches);
    for (const auto& patch : patches)
    {
        WriteUInt32LE(patch.second, abValue);
        if (!file.WriteAt(patch.first, abValue, 4))
            return false;
    }
    // Where a normal close leaves the file: after its last header patch.
    output.m_ullEndPosition = patches.back().first + 4;
    output.m_ullEndTime = uint64_t(figures.m_llDuration);
    return true;
}
