/*
 * Turns the coded video and audio of one recording into a media file, with an index file beside
 * it. Incoming packets are joined into video units or split into audio frames, then ordered by
 * time across the two channels and handed to the format's WriteMediaPacket. Bytes come back down
 * through WriteMediaFile, which scrambles, hashes and holds them, while WriteIndexRecord holds
 * matching records that reach the disk after their media. Create opens a set, Prepare must follow
 * before the first media byte, and Close signs the set and settles its journal entry. A write
 * error counted in between decides at Close whether the set is whole or left for recovery.
 */
#include "storage/FileFormatStreamWriter.h"

#include "foundation/ByteOrder.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CompressionAlgorithms.h"
#include "security/RecordingSignature.h"
#include "storage/AVIFileFormatWriter.h"
#include "storage/FLVFileFormatWriter.h"
#include "storage/MP4FileFormatWriter.h"
#include "storage/MediaRecovery.h"
#include "storage/RawFileFormatWriter.h"
#include "storage/WAVFileFormatWriter.h"
#include "storage/RecordingJournal.h"

#include <algorithm>
#include <cstring>

namespace
{
// Size of a pending entry's fixed part: time, length, flags.
constexpr int32_t PENDING_ENTRY_HEADER = 16;

// Media bytes held before they are written.
constexpr size_t MEDIA_BUFFER_BYTES = 64 * 1024;

// Bits of the once-per-file log marks.
constexpr uint32_t ONCE_BROKEN_ADTS = 1;
// The marks share the one word m_uiLoggedOnce, so a further one needs a bit of its own (4 next).
constexpr uint32_t ONCE_SHORT_VIDEO = 2;

// Log text only. Values outside the three channels get a text too, so the %ls in StorePending has
// a string to print.
const char16_t* ChannelTypeName(int32_t iChannelType)
{
    switch (iChannelType)
    {
    case MEDIA_CHANNEL_VIDEO:
        return u"Video";
    case MEDIA_CHANNEL_AUDIO:
        return u"Audio";
    case MEDIA_CHANNEL_END_OF_STREAM:
        return u"End Of Stream";
    default:
        return u"Undefined";
    }
}

// The codecs whose data is parsed into NAL units. It also decides whether a stream configuration
// is waited for, whether an SPS change matters and whether units are dropped until a key frame;
// video of another codec passes through as whole opaque units.
bool IsSplitVideoCodec(int32_t iCodec)
{
    return iCodec == caH264 || iCodec == caHEVC;
}

// A new empty file that carries the creation time now, opened for reading
// and writing (shared). The system cannot set a birth time, and the kept one
// can only be set while nobody has the file open: it is set before the open.
bool CreateFileWithCreationTime(CFileAccess& file, const WideString& wsPath)
{
    TRACE_FRAME("FFSW::CFWCT");
    if (CFileAccess::WriteWholeFile(wsPath, nullptr, 0) < 0)
        return false;
    uint64_t ullNow = GetSystemTimeAsFileTime100ns();
    // Best effort: a file system without user attributes keeps its birth time.
    SetFileTimes(wsPath, &ullNow, nullptr, nullptr);
    // Opens the file made above rather than a new one, so the creation time just set stays with
    // it.
    return file.Open(wsPath, FILE_MODE_OPEN_ALWAYS, true);
}
} // namespace

// ---- Access units ----------------------------------------------------------

void SVideoAccessUnit::Parse(const uint8_t* pData, int32_t iLength, int32_t iCodec)
{
    // Finds the start codes and records one span per NAL unit, as offsets into pData. Nothing is
    // copied, so pData must outlive the use of the spans. Example: 00 00 00 01 67 AA 00 00 00 01
    // 65 BB gives an SPS at offset 4, length 2, and a key frame at offset 10, length 2; the extra
    // zero in front of each 00 00 01 is trimmed off.
    TRACE_FRAME("VAU::Pa");
    m_pData = pData;
    m_iLength = iLength > 0 ? iLength : 0;
    m_Nals.clear();
    m_bKeyFrame = false;
    m_bHasParameterSets = false;
    m_bHasPicture = false;
    // Empty input leaves no spans and all three flags false, so callers see a unit without a
    // picture.
    if (m_iLength == 0)
        return;
    if (!IsSplitVideoCodec(iCodec))
    {
        // The whole buffer becomes one unit that counts as a picture. m_bKeyFrame stays false here
        // because the content is not examined; for such codecs the key frame flag that came with
        // the packet is used.
        m_Nals.push_back({0, m_iLength, SNalUnitSpan::KIND_OTHER, 0});
        m_bHasPicture = true;
        return;
    }
    const bool bHEVC = iCodec == caHEVC;
    auto addUnit = [&](int32_t iStart, int32_t iEnd) {
        // Zero bytes before the next start code belong to it (a 4-byte code,
        // or trailing zeros).
        while (iEnd > iStart && pData[iEnd - 1] == 0)
            --iEnd;
        // The stretch before the first start code, or between two adjacent ones, can be empty. It
        // must be dropped before the first byte is read as a unit header.
        if (iEnd <= iStart)
            return;
        SNalUnitSpan span;
        span.m_iOffset = iStart;
        span.m_iLength = iEnd - iStart;
        uint8_t byFirst = pData[iStart];
        if (bHEVC)
        {
            // HEVC keeps the type in bits 1 to 6 of the first byte: 0x26 gives 19, an IDR picture,
            // and 0x40 gives 32, the VPS.
            span.m_iType = (byFirst >> 1) & 0x3F;
            if (span.m_iType == 19 || span.m_iType == 20)
                span.m_iKind = SNalUnitSpan::KIND_KEY_FRAME;
            else if (span.m_iType == 32)
                span.m_iKind = SNalUnitSpan::KIND_VPS;
            else if (span.m_iType == 33)
                span.m_iKind = SNalUnitSpan::KIND_SPS;
            else if (span.m_iType == 34)
                span.m_iKind = SNalUnitSpan::KIND_PPS;
            // HEVC types 0 to 31 are picture data; parameter sets and the other non-picture units
            // lie above. Type 21 (CRA) therefore counts as a picture but is not marked as a key
            // frame.
            if (span.m_iType <= 31)
                m_bHasPicture = true;
        }
        else
        {
            // H.264 keeps the type in the low 5 bits: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS) and
            // 0x65 gives 5 (IDR slice).
            span.m_iType = byFirst & 0x1F;
            if (span.m_iType == 5)
                span.m_iKind = SNalUnitSpan::KIND_KEY_FRAME;
            else if (span.m_iType == 7)
                span.m_iKind = SNalUnitSpan::KIND_SPS;
            else if (span.m_iType == 8)
                span.m_iKind = SNalUnitSpan::KIND_PPS;
            // Types 1 to 5 carry slices. A supplemental information unit (6) or a delimiter (9) is
            // no picture, so a frame of those alone waits for the next one in
            // FlushVideoAccessUnit.
            if (span.m_iType >= 1 && span.m_iType <= 5)
                m_bHasPicture = true;
        }
        // Whatever is neither a key frame nor KIND_OTHER counts as a parameter set. The copy
        // methods below use the same test, so a new kind would be left out of the samples as well.
        if (span.m_iKind == SNalUnitSpan::KIND_KEY_FRAME)
            m_bKeyFrame = true;
        else if (span.m_iKind != SNalUnitSpan::KIND_OTHER)
            m_bHasParameterSets = true;
        m_Nals.push_back(span);
    };
    int32_t iUnitStart = 0;
    int32_t i = 0;
    // i is the first byte of a possible three-byte code. A tail of fewer than three bytes cannot
    // hold one and is left to the last unit.
    while (i + 2 < m_iLength)
    {
        // A byte above 1 cannot be part of 00 00 01 at any position, so no code can start at i, i
        // + 1 or i + 2 and all three are skipped.
        if (pData[i + 2] > 1)
        {
            i += 3;
            continue;
        }
        if (pData[i] == 0 && pData[i + 1] == 0 && pData[i + 2] == 1)
        {
            // The unit ends where the code begins; the next one starts just past its 01.
            addUnit(iUnitStart, i);
            i += 3;
            iUnitStart = i;
            continue;
        }
        ++i;
    }
    // No code follows the last unit, so it runs to the end of the data. Data without any start
    // code comes out here as a single unit.
    addUnit(iUnitStart, m_iLength);
}

int64_t SVideoAccessUnit::GetLengthPrefixedSize(bool bWithParameterSets) const
{
    // Each start code is replaced by a 4-byte length, so the result can be larger than the input
    // when 3-byte codes were used. Units of 2 bytes (SPS) and 2 bytes (key frame) need 12 bytes
    // with the parameter sets and 6 without. The choice of units must stay the same as in
    // CopyLengthPrefixed, which relies on this size.
    TRACE_FRAME("VAU::GLPS");
    int64_t llSize = 0;
    for (const SNalUnitSpan& span : m_Nals)
        if (bWithParameterSets || span.m_iKind == SNalUnitSpan::KIND_OTHER || span.m_iKind == SNalUnitSpan::KIND_KEY_FRAME)
            llSize += 4 + span.m_iLength;
    return llSize;
}

int64_t SVideoAccessUnit::CopyLengthPrefixed(uint8_t* pOutput, bool bWithParameterSets) const
{
    // Writes without a bound: pOutput must have room for GetLengthPrefixedSize with the same flag,
    // and the data given to Parse must still be there. Returns the bytes written.
    TRACE_FRAME("VAU::CLP");
    uint8_t* p = pOutput;
    for (const SNalUnitSpan& span : m_Nals)
    {
        if (!bWithParameterSets && span.m_iKind != SNalUnitSpan::KIND_OTHER && span.m_iKind != SNalUnitSpan::KIND_KEY_FRAME)
            continue;
        WriteUInt32BE(static_cast<uint32_t>(span.m_iLength), p);
        std::memcpy(p + 4, m_pData + span.m_iOffset, static_cast<size_t>(span.m_iLength));
        p += 4 + span.m_iLength;
    }
    return p - pOutput;
}

void SVideoAccessUnit::AppendLengthPrefixed(std::vector<uint8_t>& output, bool bWithParameterSets) const
{
    // Measures first, grows the vector once and copies in place after the old content. output must
    // not be the vector the unit was parsed from, since growing it can move the bytes the spans
    // refer to.
    TRACE_FRAME("VAU::ALP");
    size_t uiOld = output.size();
    output.resize(uiOld + static_cast<size_t>(GetLengthPrefixedSize(bWithParameterSets)));
    CopyLengthPrefixed(output.data() + uiOld, bWithParameterSets);
}

const SNalUnitSpan* SVideoAccessUnit::Find(int32_t iKind) const
{
    // The first unit of the kind in stream order, or null. The pointer goes into m_Nals and is
    // dead after the next Parse.
    TRACE_FRAME("VAU::Fi");
    for (const SNalUnitSpan& span : m_Nals)
        if (span.m_iKind == iKind)
            return &span;
    return nullptr;
}

// ---- ADTS --------------------------------------------------------------------

int32_t GetADTSHeaderLength(const uint8_t* pData, int32_t iLength)
{
    // Zero means that no header starts here: fewer than 7 bytes, or the 12 sync bits are not all
    // set. FF F1 gives 7 and FF F0 gives 9, the two extra bytes being the CRC.
    TRACE_FRAME("FFSW::GADTSHL");
    if (iLength < 7 || pData[0] != 0xFF || (pData[1] & 0xF0) != 0xF0)
        return 0;
    // protection_absent set: no CRC.
    return (pData[1] & 0x01) ? 7 : 9;
}

int32_t GetADTSFrameLength(const uint8_t* pData, int32_t iLength)
{
    // The size of the frame including its header, or 0 unless the whole frame lies within iLength.
    // SplitAudioFrames takes 0 as the end of usable data.
    TRACE_FRAME("FFSW::GADTSFL");
    int32_t iHeader = GetADTSHeaderLength(pData, iLength);
    if (iHeader == 0)
        return 0;
    // A 13-bit length spread over three bytes. With bytes 3 to 5 being 80 2E 7F: 0, then 0x2E << 3
    // = 368, then 0x7F >> 5 = 3, together 371.
    int32_t iFrame = ((pData[3] & 0x03) << 11) | (pData[4] << 3) | (pData[5] >> 5);
    // The length counts the header too, so a value not above the header size means a frame without
    // audio; it is refused like one that runs past the data.
    if (iFrame <= iHeader || iFrame > iLength)
        return 0;
    return iFrame;
}

// ---- The writer ----------------------------------------------------------------

CFileFormatStreamWriter::CFileFormatStreamWriter()
{
    TRACE_FRAME("FFSW::FFSW");
}

CFileFormatStreamWriter::~CFileFormatStreamWriter()
{
    // Units still waiting are dropped: the derived writer is already destroyed, and a call to
    // WriteMediaPacket would reach the empty base version. The journal entry is left as it is.
    TRACE_FRAME("FFSW::~FFSW");
    ReleaseSticky(&m_pPendingBuffer);
    m_pPendingBuffer = nullptr;
    AssignSticky(&m_pOwner, nullptr);
    if (m_pSignatureHash)
        FreeSignatureHash(m_pSignatureHash);
    m_pSignatureHash = nullptr;
    // No close sequence, but what was written and its records stay.
    FlushIndexRecords();
    m_MediaFile.Close();
    m_IndexFile.Close();
}

void CFileFormatStreamWriter::EndOfStream()
{
    // Close is virtual, so the format's own closing steps run before the base ones.
    TRACE_FRAME("FFSW::EOS");
    Close();
}

void CFileFormatStreamWriter::WriteMediaPacket(const uint8_t*, int32_t, int32_t, int64_t, uint32_t)
{
    // The formats override this. In the base the packet goes nowhere, although the callers still
    // count it as written out.
    TRACE_FRAME("FFSW::WMP");
}

ITextLogger* CFileFormatStreamWriter::GetLogger() const
{
    // The writer's own logger wins over the service-wide one. Callers pass the result to
    // IsLogLevelEnabled before they log with it.
    return m_pLogger ? m_pLogger : g_pServiceTextLogger;
}

bool CFileFormatStreamWriter::TakeOncePerFile(uint32_t uiBit)
{
    // True the first time a mark is asked for, false after that. Create clears the marks,
    // ResetPerFileState does not.
    TRACE_FRAME("FFSW::TOPF");
    if (m_uiLoggedOnce & uiBit)
        return false;
    m_uiLoggedOnce |= uiBit;
    return true;
}

bool CFileFormatStreamWriter::Create(WideStringView wsvBasePath, WideStringView wsvMediaExtension,
                                     WideStringView wsvIndexExtension)
{
    // Opens the media file, then the index file, and begins the index with its version header.
    // When it fails neither file stays open, but the paths stay set, so DiscardFiles can still
    // delete what was left behind.
    TRACE_FRAME("FFSW::Cr");
    // A set whose close did not finish (a full disk) is finished before the
    // next one takes the space.
    if (m_pJournal)
    {
        // Each claimed set is settled inside the loop: RemoveSet ends its entry, ReleaseClaim
        // leaves it for a later attempt. Recovery is given the scramble key this writer holds now,
        // so SetEncryption belongs before Create.
        std::vector<SRecordingJournalEntry> failed = m_pJournal->ClaimFailedCloses();
        for (const SRecordingJournalEntry& entry : failed)
        {
            EMediaRecoveryResult eResult = RecoverMediaFileSet(entry, m_strScrambleKey, nullptr);
            if (eResult != mrrFailed)
                m_pJournal->RemoveSet(entry.m_wsBasePath);
            else
                m_pJournal->ReleaseClaim(entry.m_wsBasePath);
        }
    }
    m_MediaFile.Close();
    m_IndexFile.Close();
    m_wsBasePath.assign(wsvBasePath);
    m_wsMediaPath = m_wsBasePath;
    m_wsMediaPath += wsvMediaExtension;
    if (!CreateFileWithCreationTime(m_MediaFile, m_wsMediaPath))
        return false;
    m_wsIndexPath = m_wsBasePath;
    m_wsIndexPath += wsvIndexExtension;
    if (!CreateFileWithCreationTime(m_IndexFile, m_wsIndexPath))
    {
        // A media file without its index is not kept: the set exists as a pair or not at all.
        m_MediaFile.Close();
        DeleteFileLogged(m_wsMediaPath);
        return false;
    }
    SMediaIndexRecord header;
    header.m_iVersion = SMediaIndexRecord::CURRENT_VERSION;
    // Goes straight to the file, not through m_IndexBuffer, so it precedes the records flushed
    // later.
    header.WriteVersionHeader(&m_IndexFile);
    m_ullMediaPosition = 0;
    m_MediaBuffer.clear();
    m_ullMediaBufferStart = 0;
    m_IndexBuffer.clear();
    m_uiLoggedOnce = 0;
    m_bVideoSeenInFile = false;
    m_bKeyUnitSeenInFile = false;
    m_bJournalledConfiguration = false;
    // A new file starts as purely appended, with nothing written: the hash kept while writing is
    // valid until a write lands below m_ullHighWater.
    m_bAppendOnly = true;
    m_ullHighWater = 0;
    return true;
}

void CFileFormatStreamWriter::DiscardFiles()
{
    // Throws the set away: held bytes are cleared before the files close so that they are not
    // written, no signature is made, and the journal entry goes too, so recovery will not look for
    // deleted files.
    TRACE_FRAME("FFSW::DF");
    bool bHadFiles = m_MediaFile.IsOpen() || m_IndexFile.IsOpen();
    m_MediaBuffer.clear();
    m_IndexBuffer.clear();
    m_MediaFile.Close();
    m_IndexFile.Close();
    if (m_pSignatureHash)
        FreeSignatureHash(m_pSignatureHash);
    m_pSignatureHash = nullptr;
    // After a failed Create no file is open, yet one may exist on disk; the path that was kept
    // shows it.
    if (bHadFiles || !m_wsBasePath.empty())
    {
        if (!m_wsMediaPath.empty() && FileExists(m_wsMediaPath))
            DeleteFileLogged(m_wsMediaPath);
        if (!m_wsIndexPath.empty() && FileExists(m_wsIndexPath))
            DeleteFileLogged(m_wsIndexPath);
    }
    // Must come before ResetPerFileState, which clears the base path that names the entry.
    if (m_pJournal && !m_wsBasePath.empty())
        m_pJournal->RemoveSet(m_wsBasePath);
    ResetPerFileState();
}

void CFileFormatStreamWriter::SetOwner(IMessagingHub* pOwner)
{
    TRACE_FRAME("FFSW::SO");
    AssignSticky(&m_pOwner, pOwner);
}

void CFileFormatStreamWriter::SetChannels(int32_t iDeviceID, int32_t iAudioChannelIndex, int32_t iVideoChannelIndex)
{
    // A negative index means that the channel is absent. Only a recording with both channels needs
    // the pending buffer. Once made it is kept until the destructor, even if a later call selects
    // one channel; m_bHasBoth then keeps it out of use.
    TRACE_FRAME("FFSW::SC");
    m_iDeviceID = iDeviceID;
    m_iAudioChannelIndex = iAudioChannelIndex;
    m_iVideoChannelIndex = iVideoChannelIndex;
    m_bHasAudio = iAudioChannelIndex >= 0;
    m_bHasVideo = iVideoChannelIndex >= 0;
    m_bHasBoth = m_bHasAudio && m_bHasVideo;
    if (m_bHasBoth && !m_pPendingBuffer)
    {
        CSafeStreamBuffer* pBuffer = new AutoDeleteSimpleObjectImpl<CSafeStreamBuffer>();
        // This reference belongs to the writer and is given back by ReleaseSticky in the
        // destructor.
        pBuffer->AddRef();
        pBuffer->SetCapacity(PENDING_BUFFER_CAPACITY);
        m_pPendingBuffer = pBuffer;
    }
}

void CFileFormatStreamWriter::SetEncryption(bool bEnabled, WideStringView wsvKey)
{
    // The key is used as UTF-8 bytes, so m_iKeyLength counts bytes and not characters. Enabling
    // with an empty key means no scrambling. m_iKeyPosition is not touched, so change the key
    // between files, when ResetPerFileState has set the position to 0.
    TRACE_FRAME("FFSW::SE");
    if (bEnabled && !wsvKey.empty())
    {
        m_strScrambleKey = ToUtf8(wsvKey);
        m_iKeyLength = static_cast<int32_t>(m_strScrambleKey.size());
        m_bScramble = m_iKeyLength > 0;
    }
    else
    {
        m_strScrambleKey.clear();
        m_iKeyLength = 0;
        m_bScramble = false;
    }
}

void CFileFormatStreamWriter::SetInterleaveLimit(int64_t llMicroseconds)
{
    TRACE_FRAME("FFSW::SIL");
    // Zero and negative values are ignored and the limit set before stays.
    if (llMicroseconds >= 1)
        m_llInterleaveLimit = llMicroseconds;
}

void CFileFormatStreamWriter::Prepare()
{
    // Call it after Create and before the first media byte: the journal needs an open media file,
    // and bytes written before the hash exists would be missing from the signature.
    TRACE_FRAME("FFSW::Pr");
    // Microseconds of one AAC frame of 1024 samples, rounded down: 21333 at 48000 Hz, 23219 at
    // 44100 Hz. With no known rate the duration stays as it was, 0 after a reset.
    if (m_bHasAudio && m_AudioParameters.SampleRate > 0)
        m_iAudioFrameDuration = static_cast<int32_t>(1024000000LL / m_AudioParameters.SampleRate);
    // Microseconds per picture, rounded down: 33333 at 30 pictures a second.
    if (m_bHasVideo && m_VideoParameters.FrameRate > 0)
        m_iVideoFrameDuration = 1000000 / m_VideoParameters.FrameRate;
    if (m_bSign && !m_pSignatureHash)
        m_pSignatureHash = CreateSignatureHash();
    JournalCodecConfiguration();
}

void CFileFormatStreamWriter::JournalCodecConfiguration()
{
    // Gives the journal what recovery needs to know about the set. It is called from Prepare, when
    // the codec headers may still be missing, and again from VerifyMP4HeadersAvailable, so that a
    // second entry can carry them.
    TRACE_FRAME("FFSW::JCC");
    if (!m_pJournal || m_wsBasePath.empty() || !m_MediaFile.IsOpen())
        return;
    // A channel that is absent needs no header. For a present channel whose header is never filled
    // in this stays false, and the set is journalled just once.
    bool bComplete = (!m_bHasAudio || !m_AudioCodecHeader.empty()) && (!m_bHasVideo || !m_VideoCodecHeader.empty());
    // Once per file with the headers; an entry without them comes first.
    if (m_bJournalledConfiguration && (!bComplete || m_bJournalledComplete))
        return;
    SRecordingJournalEntry entry;
    entry.m_wsBasePath = m_wsBasePath;
    // Cuts the extension out of the full path, which works because Create built that path as the
    // base path followed by the extension.
    entry.m_wsMediaExtension.assign(m_wsMediaPath, m_wsBasePath.size(), WideString::npos);
    entry.m_iFormatType = m_iFormatType;
    entry.m_iDeviceID = m_iDeviceID;
    entry.m_iAudioChannelIndex = m_iAudioChannelIndex;
    entry.m_iVideoChannelIndex = m_iVideoChannelIndex;
    entry.m_Audio = m_AudioParameters;
    entry.m_Video = m_VideoParameters;
    entry.m_AudioCodecHeader = m_AudioCodecHeader;
    entry.m_VideoCodecHeader = m_VideoCodecHeader;
    entry.m_bScrambled = m_bScramble;
    m_pJournal->AddSet(entry);
    m_bJournalledConfiguration = true;
    m_bJournalledComplete = bComplete;
}

uint64_t CFileFormatStreamWriter::GetPosition()
{
    // The logical end of what was accepted, including bytes still held in m_MediaBuffer; index
    // records use it. With the media file closed it is 0.
    return m_MediaFile.IsOpen() ? m_ullMediaPosition : 0;
}

bool CFileFormatStreamWriter::Seek(uint64_t ullPosition)
{
    // The held bytes belong at the old position and must go out before the file moves. If the move
    // fails, the tracked position stays where it was.
    TRACE_FRAME("FFSW::Se");
    FlushMediaBuffer();
    if (!m_MediaFile.SetPosition(ullPosition))
        return false;
    m_ullMediaPosition = ullPosition;
    // Scrambling depends on the offset in the file alone: with a key of 5 bytes, position 13
    // continues at key byte 3. A patched header therefore gets the same key bytes as the first
    // time.
    if (m_iKeyLength >= 1)
        m_iKeyPosition = static_cast<int32_t>(ullPosition % static_cast<uint64_t>(m_iKeyLength));
    return true;
}

int32_t CFileFormatStreamWriter::WriteMediaFile(const void* pData, int32_t iLength)
{
    // Accepts the bytes into m_MediaBuffer and writes the buffer out once it is full. Returns
    // iLength or 0. A result of iLength means accepted, not yet on disk: a failure of a later
    // flush shows only in m_iWriteErrors.
    TRACE_FRAME("FFSW::WMF");
    TRACE_WATCH(iLength);
    if (iLength <= 0)
        return 0;
    uint64_t ullPosition = m_ullMediaPosition;
    // The hash takes the bytes before scrambling, in keeping with HashWholeMediaFile, which opens
    // the file with the key. Example: with 1000 bytes written, a write at 4 ends the running hash,
    // a write at 1000 extends it.
    if (m_pSignatureHash && m_bAppendOnly)
    {
        // The signature covers the file's final bytes: a write below what
        // was written already (a header patch) makes Close hash the file
        // again instead.
        if (ullPosition < m_ullHighWater)
            m_bAppendOnly = false;
        else
            UpdateSignatureHash(m_pSignatureHash, pData, static_cast<uint32_t>(iLength));
    }
    // Counted as an error, so the set cannot pass as whole at Close.
    if (!m_MediaFile.IsOpen())
    {
        ++m_iWriteErrors;
        return 0;
    }
    // Bytes go on where the held ones end; anywhere else, those go first.
    if (!m_MediaBuffer.empty() && m_ullMediaBufferStart + m_MediaBuffer.size() != ullPosition)
        FlushMediaBuffer();
    // A flush that fell short may have changed m_ullMediaPosition, so both the start of the buffer
    // and the local position are taken again here.
    if (m_MediaBuffer.empty())
    {
        m_ullMediaBufferStart = m_ullMediaPosition;
        ullPosition = m_ullMediaPosition;
        m_MediaBuffer.reserve(MEDIA_BUFFER_BYTES);
    }
    size_t uiOld = m_MediaBuffer.size();
    m_MediaBuffer.resize(uiOld + static_cast<size_t>(iLength));
    uint8_t* pOut = m_MediaBuffer.data() + uiOld;
    // XOR with the repeating key. The index runs on from call to call: with a key of 3 bytes at
    // index 2, two bytes use key bytes 2 and 0 and leave the index at 1.
    if (m_bScramble && m_iKeyLength > 0)
    {
        const uint8_t* pIn = static_cast<const uint8_t*>(pData);
        const uint8_t* pKey = reinterpret_cast<const uint8_t*>(m_strScrambleKey.data());
        int32_t iKey = m_iKeyPosition;
        for (int32_t i = 0; i < iLength; ++i)
        {
            pOut[i] = pIn[i] ^ pKey[iKey];
            if (++iKey >= m_iKeyLength)
                iKey = 0;
        }
        m_iKeyPosition = iKey;
    }
    else
    {
        std::memcpy(pOut, pData, static_cast<size_t>(iLength));
    }
    // Moved on before any flush, since held bytes count as written; a failed flush then corrects
    // it from the file.
    m_ullMediaPosition += static_cast<uint64_t>(iLength);
    int32_t iWritten = iLength;
    // Checked after the bytes were added, so a large unit goes into the buffer whole and leaves
    // with it in one write.
    if (m_MediaBuffer.size() >= MEDIA_BUFFER_BYTES)
    {
        // FlushMediaBuffer returns nothing; a changed error count is how its failure is noticed.
        int32_t iErrors = m_iWriteErrors;
        FlushMediaBuffer();
        if (m_iWriteErrors != iErrors)
            iWritten = 0;
    }
    // Bytes of a failed write do not raise the mark.
    uint64_t ullEnd = ullPosition + static_cast<uint64_t>(iWritten > 0 ? iWritten : 0);
    if (ullEnd > m_ullHighWater)
        m_ullHighWater = ullEnd;
    return iWritten;
}

void CFileFormatStreamWriter::FlushMediaBuffer()
{
    // Writes at the file's own current position without seeking. That matches
    // m_ullMediaBufferStart because Seek and ReadMediaFile flush before they move the file. Bytes
    // that fail to go out are dropped, not tried again, and the error counted makes Close treat
    // the set as failed.
    TRACE_FRAME("FFSW::FMB");
    if (m_MediaBuffer.empty())
        return;
    int iLength = static_cast<int>(m_MediaBuffer.size());
    int iWritten = m_MediaFile.IsOpen() ? m_MediaFile.Write(m_MediaBuffer.data(), iLength) : 0;
    m_MediaBuffer.clear();
    if (iWritten != iLength)
    {
        ++m_iWriteErrors;
        // Where a short write left the file only the system knows.
        m_ullMediaPosition = m_MediaFile.GetPosition();
    }
}

int32_t CFileFormatStreamWriter::ReadMediaFile(void* pBuffer, int32_t iLength)
{
    // Held bytes go out first so that the file is complete and its position matches the tracked
    // one. Unscrambling continues at m_iKeyPosition, which is right for the offset because Seek,
    // writing and reading all move it along with the position.
    TRACE_FRAME("FFSW::RMF");
    FlushMediaBuffer();
    int32_t iRead = m_MediaFile.Read(pBuffer, iLength);
    if (iRead > 0)
        m_ullMediaPosition += static_cast<uint64_t>(iRead);
    if (iRead >= 1 && m_bScramble && m_iKeyLength > 0)
    {
        uint8_t* p = static_cast<uint8_t*>(pBuffer);
        const uint8_t* pKey = reinterpret_cast<const uint8_t*>(m_strScrambleKey.data());
        for (int32_t i = 0; i < iRead; ++i)
        {
            p[i] ^= pKey[m_iKeyPosition];
            if (++m_iKeyPosition >= m_iKeyLength)
                m_iKeyPosition = 0;
        }
    }
    return iRead;
}

bool CFileFormatStreamWriter::WriteIndexRecord(int32_t iChannelType, uint32_t uiPacketFlags, int64_t llPositionAddend,
                                               int64_t llTime, uint32_t uiSize)
{
    // Encodes one record into m_IndexBuffer. It is called before the unit's own bytes are written,
    // so GetPosition is where the unit will begin, and llPositionAddend shifts from there.
    TRACE_FRAME("FFSW::WIR");
    SMediaIndexRecord record;
    record.m_iVersion = SMediaIndexRecord::CURRENT_VERSION;
    record.m_iKind = iChannelType;
    // The sum wraps modulo 2^64, so a negative addend works too: position 1000 with -20 gives 980.
    record.m_ullPosition = GetPosition() + static_cast<uint64_t>(llPositionAddend);
    // Times are stored unsigned and relative to m_llStartTime, so llTime must not lie before it.
    record.m_ullTime = static_cast<uint64_t>(llTime - m_llStartTime);
    record.m_uiSize = uiSize;
    record.m_uiFlags = ((uiPacketFlags & WRITER_FLAG_CONFIGURATION) ? SMediaIndexRecord::FLAG_CONFIGURATION : 0) +
                       ((uiPacketFlags & WRITER_FLAG_KEY_FRAME) ? SMediaIndexRecord::FLAG_KEY_FRAME : 0);
    if (llTime > m_llLastWrittenTime)
        m_llLastWrittenTime = llTime;
    // Held briefly and written in blocks: one call per unit would double
    // the calls of the recording path.
    constexpr size_t INDEX_BUFFER_BYTES = 4000;
    // A quarter of a second in microseconds, tested in both directions: a jump back in time
    // flushes the held records just as a step forward does.
    constexpr int64_t INDEX_BUFFER_TIME = 250000;
    // What is held goes out before this record joins it: the units held
    // have all their bytes written by now, this one not yet.
    if (!m_IndexBuffer.empty() &&
        (m_IndexBuffer.size() >= INDEX_BUFFER_BYTES || llTime - m_llIndexBufferTime >= INDEX_BUFFER_TIME ||
         m_llIndexBufferTime - llTime >= INDEX_BUFFER_TIME))
        FlushIndexRecords();
    if (m_IndexBuffer.empty())
    {
        // Fewer than INDEX_BUFFER_BYTES are held when a record is added, so this room takes one
        // more of the largest size without growing.
        m_IndexBuffer.reserve(INDEX_BUFFER_BYTES + SMediaIndexRecord::MAX_RECORD_SIZE);
        m_llIndexBufferTime = llTime;
    }
    uint8_t encoded[SMediaIndexRecord::MAX_RECORD_SIZE];
    int32_t iSize = record.Encode(encoded);
    m_IndexBuffer.insert(m_IndexBuffer.end(), encoded, encoded + iSize);
    // Says only that the record was taken. A failed write shows later in m_iWriteErrors.
    return true;
}

void CFileFormatStreamWriter::FlushIndexRecords()
{
    // Pushes out the held media bytes even when no record is waiting, so it also serves as the
    // general flush of the recording.
    TRACE_FRAME("FFSW::FIR");
    // The media first: a record on disk then never points at bytes a crash
    // could still take.
    FlushMediaBuffer();
    if (m_IndexBuffer.empty())
        return;
    int iLength = static_cast<int>(m_IndexBuffer.size());
    // Failed records are dropped like failed media bytes; the count leaves the set to recovery.
    if (!m_IndexFile.IsOpen() || m_IndexFile.Write(m_IndexBuffer.data(), iLength) != iLength)
        ++m_iWriteErrors;
    m_IndexBuffer.clear();
}

void CFileFormatStreamWriter::CloseIndexFile()
{
    // Must run while the media file is open: it flushes the media too, and GetPosition would be 0
    // afterwards. With the index already closed it does nothing, so a second Close adds no second
    // end record.
    TRACE_FRAME("FFSW::CIF");
    if (!m_IndexFile.IsOpen())
        return;
    FlushIndexRecords();
    {
        TRACE_FRAME("FFSW::WIR");
        // The end record carries the final media position and the current time. It goes directly
        // to the file after the flush, which makes it the last one.
        SMediaIndexRecord record;
        record.m_iVersion = SMediaIndexRecord::CURRENT_VERSION;
        record.m_iKind = MEDIA_CHANNEL_END_OF_STREAM;
        record.m_ullPosition = GetPosition();
        record.m_ullTime = static_cast<uint64_t>(m_llCurrentTime - m_llStartTime);
        if (!record.Write(&m_IndexFile))
            ++m_iWriteErrors;
    }
    if (!m_IndexFile.Flush())
        ++m_iWriteErrors;
    m_IndexFile.Close();
}

int32_t CFileFormatStreamWriter::FetchHeader(int32_t iChannelType, int32_t iChannelIndex, std::vector<uint8_t>& header,
                                             bool* pbReportMissing)
{
    // Asks the hub for the codec's configuration record. The result is its size; 0 when there is
    // no hub, which callers treat as not available yet.
    TRACE_FRAME("FFSW::FH");
    if (!m_pOwner)
        return 0;
    return m_pOwner->GetRecordingCodecHeader(m_iDeviceID, iChannelType, iChannelIndex, header, pbReportMissing);
}

bool CFileFormatStreamWriter::VerifyMP4HeadersAvailable()
{
    // False while a needed codec header is still missing; the caller may simply ask again. A
    // header once fetched leaves its size above 0 and is not requested again for the same file.
    // Audio is checked first, so video is not asked for while the audio header is missing.
    TRACE_FRAME("FFSW::VMP4HA");
    // Only these codecs have an out-of-band configuration to wait for.
    if (m_bHasAudio && m_iAudioHeaderSize == 0 && m_AudioParameters.CompressionAlgorithm == caAAC)
    {
        m_iAudioHeaderSize = FetchHeader(MEDIA_CHANNEL_AUDIO, m_iAudioChannelIndex, m_AudioCodecHeader,
                                         &m_bReportMissingAudioHeader);
        if (m_iAudioHeaderSize < 1)
        {
            // Back to exactly 0, also after a negative result, as 0 is what makes the next call
            // try again.
            m_iAudioHeaderSize = 0;
            m_AudioCodecHeader.clear();
            return false;
        }
        // The vector is set to the size reported, so that the vector and m_iAudioHeaderSize agree.
        m_AudioCodecHeader.resize(static_cast<size_t>(m_iAudioHeaderSize));
    }
    if (m_bHasVideo && m_iVideoHeaderSize == 0 && IsSplitVideoCodec(m_VideoParameters.CompressionAlgorithm))
    {
        m_iVideoHeaderSize = FetchHeader(MEDIA_CHANNEL_VIDEO, m_iVideoChannelIndex, m_VideoCodecHeader,
                                         &m_bReportMissingVideoHeader);
        if (m_iVideoHeaderSize < 1)
        {
            m_iVideoHeaderSize = 0;
            m_VideoCodecHeader.clear();
            return false;
        }
        m_VideoCodecHeader.resize(static_cast<size_t>(m_iVideoHeaderSize));
    }
    // The headers may have just become complete, which lets the entry made in Prepare be followed
    // by one that holds them.
    JournalCodecConfiguration();
    return true;
}

bool CFileFormatStreamWriter::CheckVideoConfigurationChange(const void* pData, int32_t iLength)
{
    // True when the picture configuration changed and the file was closed; the caller must then
    // start a new one before writing this frame. Only the first SPS of the frame is compared, byte
    // for byte, with the one remembered.
    TRACE_FRAME("FFSW::CVCC");
    // Only the containers that carry the configuration outside the samples
    // must start a new file for a new one.
    if (m_iFormatType != FILE_FORMAT_FLV && m_iFormatType != FILE_FORMAT_MP4)
        return false;
    int32_t iCodec = m_VideoParameters.CompressionAlgorithm;
    if (!IsSplitVideoCodec(iCodec) || iLength <= 4)
        return false;
    SVideoAccessUnit unit;
    unit.Parse(static_cast<const uint8_t*>(pData), iLength, iCodec);
    const SNalUnitSpan* pSPS = unit.Find(SNalUnitSpan::KIND_SPS);
    // A frame without an SPS says nothing about the configuration, so the remembered one stays
    // valid.
    if (!pSPS)
        return false;
    const uint8_t* pSet = unit.m_pData + pSPS->m_iOffset;
    bool bSame = m_LastSPS.size() == static_cast<size_t>(pSPS->m_iLength) &&
                 std::equal(m_LastSPS.begin(), m_LastSPS.end(), pSet);
    if (bSame)
        return false;
    bool bHadOne = !m_LastSPS.empty();
    // Remembered before Close, which does not clear it. The same frame then starts the next file
    // without closing it again.
    m_LastSPS.assign(pSet, pSet + pSPS->m_iLength);
    // The first SPS is no change, and a file that holds no video yet can take the new
    // configuration itself.
    if (!bHadOne || !m_MediaFile.IsOpen() || !m_bVideoSeenInFile)
        return false;
    // Logged before Close, because Close clears the path that the message names.
    ITextLogger* pLogger = GetLogger();
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        pLogger->LogFormatted(LOG_LEVEL_WARNING,
                              iCodec == caHEVC ? "HEVC video SPS changed. Closing file %ls"
                                               : "H.264 video SPS changed. Closing file %ls",
                              m_wsBasePath.c_str());
    Close();
    return true;
}

void CFileFormatStreamWriter::ParseVideoUnit(const uint8_t* pData, int32_t iLength, SVideoAccessUnit& unit) const
{
    TRACE_FRAME("FFSW::PVU");
    unit.Parse(pData, iLength, m_VideoParameters.CompressionAlgorithm);
}

void CFileFormatStreamWriter::SplitAudioFrames(const uint8_t* pData, int32_t iLength,
                                               std::vector<SAudioFrameSpan>& frames)
{
    // Cuts a packet that may hold several ADTS frames and gives each its own time, moving
    // m_llCurrentTime past each. Three frames at 48000 Hz starting at 0 get 0, 21333 and 42666,
    // and the current time ends at 63999. Any other audio is one frame, and the time does not
    // move.
    TRACE_FRAME("FFSW::SAF");
    frames.clear();
    if (iLength <= 0)
        return;
    // The codec is tested as well as the sync bits, since samples of linear PCM can happen to
    // start with the same two bytes.
    bool bADTS = m_AudioParameters.CompressionAlgorithm == caAAC && iLength >= 2 && pData[0] == 0xFF &&
                 (pData[1] & 0xF0) == 0xF0;
    if (!bADTS)
    {
        frames.push_back({0, iLength, m_llCurrentTime});
        return;
    }
    int32_t iOffset = 0;
    while (iOffset < iLength)
    {
        int32_t iFrame = GetADTSFrameLength(pData + iOffset, iLength - iOffset);
        // Frames found before this point are kept and the rest of the packet is dropped. Leaving
        // the loop is needed, as the offset could not advance any more.
        if (iFrame <= 0)
        {
            if (TakeOncePerFile(ONCE_BROKEN_ADTS))
            {
                ITextLogger* pLogger = GetLogger();
                if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
                    pLogger->LogFormatted(LOG_LEVEL_WARNING,
                                          "Recorder dropped %d bytes of audio that are not whole ADTS frames in %ls",
                                          iLength - iOffset, m_wsBasePath.c_str());
            }
            break;
        }
        frames.push_back({iOffset, iFrame, m_llCurrentTime});
        iOffset += iFrame;
        m_llCurrentTime += m_iAudioFrameDuration;
    }
}

void CFileFormatStreamWriter::SplitAndDelayPacket(const void* pData, int32_t iLength)
{
    // Works on the channel type, time and flags that the caller has put into the
    // m_iCurrentChannelType, m_llCurrentTime and m_uiCurrentFlags members. Video is collected in
    // m_VideoUnit until its time changes, audio goes to the interleaver at once.
    TRACE_FRAME("FFSW::SADP");
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    if (m_iCurrentChannelType == MEDIA_CHANNEL_VIDEO)
    {
        ++m_iVideoIn;
        // Four bytes are no more than a start code, so there is no picture data in them.
        if (iLength <= 4)
        {
            if (TakeOncePerFile(ONCE_SHORT_VIDEO))
            {
                ITextLogger* pLogger = GetLogger();
                if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
                    pLogger->LogFormatted(LOG_LEVEL_WARNING, "Recorder dropped a video frame of %d bytes in %ls",
                                          iLength, m_wsBasePath.c_str());
            }
            return;
        }
        m_bVideoSeenInFile = true;
        // Packets with the same time belong to one access unit. It goes out when a packet with
        // another time arrives, or at FlushDelayedPackets; the newest picture is therefore always
        // one step behind.
        if (m_bVideoUnitOpen && m_llCurrentTime != m_llVideoUnitTime)
            FlushVideoAccessUnit();
        if (!m_bVideoUnitOpen)
        {
            if (m_bVideoUnitHeld)
            {
                // Parameter sets sent on their own go in front of the next
                // picture, unless it brings newer ones itself.
                SVideoAccessUnit frame;
                frame.Parse(p, iLength, m_VideoParameters.CompressionAlgorithm);
                if (frame.m_bHasParameterSets)
                    m_VideoUnit.clear();
                m_uiVideoUnitFlags |= m_uiCurrentFlags;
                m_bVideoUnitHeld = false;
            }
            else
            {
                m_VideoUnit.clear();
                m_uiVideoUnitFlags = m_uiCurrentFlags;
            }
            // Held parameter sets take on the time of the packet that opens the unit after them.
            m_llVideoUnitTime = m_llCurrentTime;
            m_bVideoUnitOpen = true;
        }
        else
        {
            // Flags gather over the parts: one part marked as a key frame marks the whole unit.
            m_uiVideoUnitFlags |= m_uiCurrentFlags;
        }
        m_VideoUnit.insert(m_VideoUnit.end(), p, p + iLength);
        return;
    }
    if (m_iCurrentChannelType == MEDIA_CHANNEL_AUDIO)
    {
        // Counts packets, while m_iAudioOut counts frames, so the second can be the larger in
        // FormatDebugState. For video it is the other way round: several packets can make one
        // unit.
        ++m_iAudioIn;
        // A member, so that its storage is reused from packet to packet. The spans refer to the
        // packet and are used up before this method returns.
        std::vector<SAudioFrameSpan>& frames = m_AudioFrames;
        SplitAudioFrames(p, iLength, frames);
        for (const SAudioFrameSpan& frame : frames)
            DelayChannelPacketByTime(p + frame.m_iOffset, frame.m_iLength, MEDIA_CHANNEL_AUDIO, frame.m_llTime,
                                     m_uiCurrentFlags);
    }
}

void CFileFormatStreamWriter::FlushVideoAccessUnit()
{
    // Ends the collected unit and decides its fate: written on, held back because it has no
    // picture, or dropped because no key frame has come yet. Codecs that are not split skip these
    // tests and keep the flags they came with.
    TRACE_FRAME("FFSW::FVAU");
    if (!m_bVideoUnitOpen)
        return;
    m_bVideoUnitOpen = false;
    int32_t iCodec = m_VideoParameters.CompressionAlgorithm;
    uint32_t uiFlags = m_uiVideoUnitFlags;
    if (IsSplitVideoCodec(iCodec))
    {
        SVideoAccessUnit unit;
        unit.Parse(m_VideoUnit.data(), static_cast<int32_t>(m_VideoUnit.size()), iCodec);
        if (!unit.m_bHasPicture)
        {
            // The bytes stay in m_VideoUnit, and SplitAndDelayPacket puts the next frame behind
            // them.
            m_bVideoUnitHeld = true;
            return;
        }
        if (unit.m_bHasParameterSets)
        {
            // The parameter sets this file saw, for containers that must
            // build their own configuration record.
            SMediaPacketInfo info;
            info.m_iChannelType = MEDIA_CHANNEL_VIDEO;
            info.m_uiFlags = 0x03;
            info.m_ullTime = static_cast<uint64_t>(m_llVideoUnitTime);
            info.m_pPayload = m_VideoUnit.data();
            info.m_iPayloadLength = static_cast<int32_t>(m_VideoUnit.size());
            m_SeenVideoParameterSets.m_iCodec = iCodec;
            m_SeenVideoParameterSets.ExtractHeader(info, nullptr, nullptr);
        }
        // The unit is a key frame exactly when it holds an IDR picture.
        uiFlags &= ~WRITER_FLAG_KEY_FRAME;
        if (unit.m_bKeyFrame)
            uiFlags |= WRITER_FLAG_KEY_FRAME;
        // Pictures before the first key frame cannot be decoded: a file
        // that began with them would not play cleanly.
        if (!m_bKeyUnitSeenInFile && !unit.m_bKeyFrame)
        {
            if (unit.m_bHasParameterSets)
            {
                // Keep the sets for the key frame to come; drop the rest.
                std::vector<uint8_t> sets;
                for (const SNalUnitSpan& span : unit.m_Nals)
                    if (span.m_iKind != SNalUnitSpan::KIND_OTHER && span.m_iKind != SNalUnitSpan::KIND_KEY_FRAME)
                    {
                        // The sets are written back with start codes, so that the next Parse finds
                        // them again in front of the coming picture.
                        static const uint8_t START_CODE[4] = {0, 0, 0, 1};
                        sets.insert(sets.end(), START_CODE, START_CODE + 4);
                        sets.insert(sets.end(), unit.m_pData + span.m_iOffset,
                                    unit.m_pData + span.m_iOffset + span.m_iLength);
                    }
                // From here the spans of unit refer to memory now owned by sets and must not be
                // used. Held sets pass through here again with each dropped picture and so survive
                // until the key frame.
                m_VideoUnit.swap(sets);
                m_bVideoUnitHeld = true;
            }
            return;
        }
        // From now until the next file, units without a key frame pass as well.
        m_bKeyUnitSeenInFile = true;
    }
    HandleVideoAccessUnit(m_VideoUnit.data(), static_cast<int32_t>(m_VideoUnit.size()), m_llVideoUnitTime, uiFlags);
}

void CFileFormatStreamWriter::HandleVideoAccessUnit(const uint8_t* pData, int32_t iLength, int64_t llTime,
                                                    uint32_t uiFlags)
{
    TRACE_FRAME("FFSW::HVAU");
    DelayChannelPacketByTime(pData, iLength, MEDIA_CHANNEL_VIDEO, llTime, uiFlags);
}

// Looks at the time of the oldest entry without taking it. False when there is no buffer or no
// entry in it.
bool CFileFormatStreamWriter::PeekPendingTime(int64_t* pllTime)
{
    if (!m_pPendingBuffer)
        return false;
    int iReadable = 0;
    uint8_t* pBlock = m_pPendingBuffer->PeekBlockToRead(&iReadable);
    if (!pBlock || iReadable < PENDING_ENTRY_HEADER)
        return false;
    *pllTime = static_cast<int64_t>(ReadUInt64LE(pBlock));
    return true;
}

bool CFileFormatStreamWriter::WriteOldestPending(const char* szWhere)
{
    // Hands the oldest entry to the format and frees it. Layout: time at 0 (8 bytes), length at 8,
    // flags at 12, payload from 16. False means that nothing was written, and the pending channel
    // is then 0, which ends the callers' loops.
    TRACE_FRAME("FFSW::WOP");
    int iReadable = 0;
    uint8_t* pBlock = m_pPendingBuffer ? m_pPendingBuffer->PeekBlockToRead(&iReadable) : nullptr;
    if (!pBlock || iReadable < PENDING_ENTRY_HEADER)
    {
        m_iPendingChannelType = 0;
        return false;
    }
    int64_t llTime = static_cast<int64_t>(ReadUInt64LE(pBlock));
    int32_t iLength = static_cast<int32_t>(ReadUInt32LE(pBlock + 8));
    uint32_t uiFlags = ReadUInt32LE(pBlock + 12);
    // A length that does not fit means the limits between entries are lost, so everything waiting
    // is thrown away rather than this entry alone.
    if (iLength < 0 || iLength > iReadable - PENDING_ENTRY_HEADER)
    {
        ITextLogger* pLogger = GetLogger();
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_ERROR))
            pLogger->LogFormatted(LOG_LEVEL_ERROR, "Invalid data size in format recorder pending buffer (%s): %d > %d",
                                  szWhere, iLength, iReadable - PENDING_ENTRY_HEADER);
        m_pPendingBuffer->Reset();
        m_iPendingChannelType = 0;
        return false;
    }
    int32_t iChannelType = m_iPendingChannelType;
    // The payload is read in place in the buffer, so the block may be released only after this
    // call.
    WriteMediaPacket(pBlock + PENDING_ENTRY_HEADER, iLength, iChannelType, llTime, uiFlags);
    CountOut(iChannelType);
    m_pPendingBuffer->ReleaseReadBlock(pBlock, PENDING_ENTRY_HEADER + iLength);
    // An empty buffer belongs to no channel, and either one may be the next to wait.
    if (m_pPendingBuffer->GetAvailableToRead() == 0)
        m_iPendingChannelType = 0;
    return true;
}

void CFileFormatStreamWriter::CountOut(int32_t iChannelType)
{
    if (iChannelType == MEDIA_CHANNEL_VIDEO)
        ++m_iVideoOut;
    else if (iChannelType == MEDIA_CHANNEL_AUDIO)
        ++m_iAudioOut;
}

bool CFileFormatStreamWriter::StorePending(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                                           uint32_t uiFlags)
{
    // Appends one entry in the layout that WriteOldestPending reads. The entry does not say which
    // channel it is from: m_iPendingChannelType speaks for all of them, so packets of one channel
    // only may wait at a time.
    TRACE_FRAME("FFSW::SP");
    uint8_t* pEntry = m_pPendingBuffer->AllocateBlock(iLength + PENDING_ENTRY_HEADER);
    if (!pEntry)
    {
        ITextLogger* pLogger = GetLogger();
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
            pLogger->LogFormatted(LOG_LEVEL_WARNING, "Recorder failed to allocate %d bytes for pending packet of channel %ls",
                                  iLength + PENDING_ENTRY_HEADER, ChannelTypeName(iChannelType));
        // The packet is lost, but the entries already waiting and their channel are unchanged.
        return false;
    }
    m_iPendingChannelType = iChannelType;
    WriteUInt64LE(static_cast<uint64_t>(llTime), pEntry);
    WriteUInt32LE(static_cast<uint32_t>(iLength), pEntry + 8);
    WriteUInt32LE(uiFlags, pEntry + 12);
    std::memcpy(pEntry + PENDING_ENTRY_HEADER, pData, static_cast<size_t>(iLength));
    m_pPendingBuffer->CommitWholeBlock(pEntry, iLength + PENDING_ENTRY_HEADER);
    return true;
}

void CFileFormatStreamWriter::DelayChannelPacketByTime(const uint8_t* pData, int32_t iLength, int32_t iChannelType,
                                                       int64_t llTime, uint32_t uiFlags)
{
    // Merges the two channels by time while only one of them waits. With audio waiting at 0, 21333
    // and 42666, video at 33333 first sends out 0 and 21333, then goes out itself, and 42666 waits
    // on. Video at 42666 would then also go before that audio. If the buffer runs empty, the
    // newcomer becomes the one that waits.
    TRACE_FRAME("FFSW::DCPBT");
    // With a single channel there is nothing to order, so the packet goes straight to the format.
    if (!m_bHasBoth || !m_pPendingBuffer)
    {
        WriteMediaPacket(pData, iLength, iChannelType, llTime, uiFlags);
        CountOut(iChannelType);
        return;
    }
    // The latest time seen on either channel, against which the age of the oldest entry is
    // measured below.
    if (llTime > m_llNewestTime)
        m_llNewestTime = llTime;
    int64_t llHead = 0;
    bool bStore = true;
    if (m_iPendingChannelType != 0 && m_iPendingChannelType != iChannelType && PeekPendingTime(&llHead))
    {
        // Everything waiting that is not later than the newcomer goes first;
        // on equal times video leads, so a file that begins at a key frame
        // keeps the audio of that instant.
        while (llTime > llHead || (llTime == llHead && iChannelType != MEDIA_CHANNEL_VIDEO))
        {
            if (!WriteOldestPending("delay"))
                break;
            if (!PeekPendingTime(&llHead))
            {
                m_iPendingChannelType = 0;
                break;
            }
        }
        if (m_iPendingChannelType != 0 && m_iPendingChannelType != iChannelType)
        {
            // Later packets of the other channel still wait.
            WriteMediaPacket(pData, iLength, iChannelType, llTime, uiFlags);
            CountOut(iChannelType);
            bStore = false;
        }
    }
    if (bStore && iLength >= 0)
    {
        // Reached only when the look at the buffer found no entry although a channel was still
        // marked; the old mark must not cover the new entry.
        if (m_iPendingChannelType != 0 && m_iPendingChannelType != iChannelType)
            m_iPendingChannelType = 0;
        StorePending(pData, iLength, iChannelType, llTime, uiFlags);
    }
    // A channel that stays silent (a muted microphone) must not hold the
    // other one for long: waiting is bounded by time and by half the buffer.
    while (m_iPendingChannelType != 0 && PeekPendingTime(&llHead))
    {
        // With a limit of 500000, an entry at 0 is sent once a packet later than 500000 has come.
        // A packet of the silent channel that turns up afterwards with an earlier time is then
        // written behind it.
        bool bTooOld = m_llNewestTime - llHead > m_llInterleaveLimit;
        bool bTooFull = m_pPendingBuffer->GetAvailableToRead() > PENDING_BUFFER_CAPACITY / 2;
        if (!bTooOld && !bTooFull)
            break;
        if (!WriteOldestPending("delay"))
            break;
    }
}

void CFileFormatStreamWriter::FlushDelayedPackets()
{
    // Empties the pipeline from front to back: the open video unit first, as it may itself join
    // the waiting packets, then those packets, and last the held media bytes and index records
    // they produced.
    TRACE_FRAME("FFSW::FDP");
    FlushVideoAccessUnit();
    // Parameter sets with no picture after them have nothing to go with.
    m_bVideoUnitHeld = false;
    if (m_bHasBoth && m_iPendingChannelType != 0)
    {
        while (m_iPendingChannelType != 0)
            if (!WriteOldestPending("flush"))
                break;
        m_iPendingChannelType = 0;
    }
    FlushIndexRecords();
}

void CFileFormatStreamWriter::Close()
{
    // Does not write out waiting units: call FlushDelayedPackets before, or the reset at the end
    // drops them. The index is closed first since its end record needs the media position. A
    // second call finds no open file and neither signs nor touches the journal.
    TRACE_FRAME("FFSW::Cl");
    m_iCurrentChannelType = MEDIA_CHANNEL_END_OF_STREAM;
    bool bHadFiles = m_MediaFile.IsOpen();
    CloseIndexFile();
    FlushMediaBuffer();
    if (m_MediaFile.IsOpen())
    {
        if (!m_MediaFile.Flush())
            ++m_iWriteErrors;
        m_MediaFile.Close();
    }
    // One write error anywhere in the file is enough to deny it a signature and to keep its
    // journal entry.
    bool bWhole = bHadFiles && m_iWriteErrors == 0;
    if (m_pSignatureHash)
    {
        SRecordingSignatureHash* pHash = m_pSignatureHash;
        m_pSignatureHash = nullptr;
        if (!bWhole)
        {
            FreeSignatureHash(pHash);
        }
        else
        {
            // Earlier bytes were overwritten, so the running hash no longer fits. The file is
            // flushed and closed by now and can be read back as it finally stands.
            if (!m_bAppendOnly)
            {
                FreeSignatureHash(pHash);
                pHash = HashWholeMediaFile();
            }
            // The writer's own key comes first, the common one is used when it is empty. With
            // neither, the recording stays unsigned.
            std::string strKey = m_strSigningKey.empty() ? GetRecordingSignatureKey() : m_strSigningKey;
            std::string strSignature;
            if (pHash && !strKey.empty() && SignRecordingHash(pHash, strKey, strSignature))
            {
                WideString wsPath = m_wsBasePath + u".sig";
                CFileAccess::WriteWholeFile(wsPath, strSignature.data(), static_cast<int64_t>(strSignature.size()));
            }
            else if (pHash && strKey.empty())
            {
                // Freed here only when signing was not tried; once SignRecordingHash has been
                // given the hash, this method does not touch it again.
                FreeSignatureHash(pHash);
            }
        }
    }
    // A whole set needs no recovery and leaves the journal. One marked as failed can be claimed
    // and finished by a later Create.
    if (m_pJournal && bHadFiles && !m_wsBasePath.empty())
    {
        if (bWhole)
            m_pJournal->RemoveSet(m_wsBasePath);
        else
            m_pJournal->MarkCloseFailed(m_wsBasePath);
    }
    // Has to be last: the base path, the media path and the error count are all needed above.
    ResetPerFileState();
}

SRecordingSignatureHash* CFileFormatStreamWriter::HashWholeMediaFile()
{
    // Hashes the closed media file from the disk. The caller owns the result; null means that the
    // file could not be opened or read to its end, and then no signature is made.
    TRACE_FRAME("FFSW::HWMF");
    SRecordingSignatureHash* pHash = CreateSignatureHash();
    if (!pHash)
        return nullptr;
    CRecoveryMediaFile file;
    if (!file.Open(m_wsMediaPath, m_bScramble ? m_strScrambleKey : std::string()))
    {
        FreeSignatureHash(pHash);
        return nullptr;
    }
    std::vector<uint8_t> block(1 << 20);
    uint64_t ullSize = file.GetSize();
    for (uint64_t ullAt = 0; ullAt < ullSize;)
    {
        // Blocks of 1 MiB with a shorter last one: 2500000 bytes are read as 1048576, 1048576 and
        // 402848.
        int32_t iWant = static_cast<int32_t>(std::min<uint64_t>(block.size(), ullSize - ullAt));
        int32_t iRead = file.ReadAt(ullAt, block.data(), iWant);
        // Nothing read before the end would repeat the loop forever, and a partial hash is
        // worthless, so the attempt is given up. A short read is fine, as the offset moves by what
        // came.
        if (iRead <= 0)
        {
            FreeSignatureHash(pHash);
            return nullptr;
        }
        UpdateSignatureHash(pHash, block.data(), static_cast<uint32_t>(iRead));
        ullAt += static_cast<uint64_t>(iRead);
    }
    return pHash;
}

void CFileFormatStreamWriter::ResetPerFileState()
{
    // Makes the writer ready for another Create. Choices that apply to the whole recording stay:
    // the channels, the owner, the scramble key and the last SPS. New state that belongs to one
    // file must be reset here.
    TRACE_FRAME("FFSW::RPFS");
    m_iCurrentChannelType = 0;
    m_iPendingChannelType = 0;
    m_bWroteHeaders = false;
    m_llCurrentTime = 0;
    m_llStartTime = 0;
    m_llLastWrittenTime = 0;
    m_uiCurrentFlags = 0;
    m_iPacketsWritten = 0;
    m_iAudioFrameDuration = 0;
    m_iVideoFrameDuration = 0;
    m_iVideoIn = 0;
    m_iVideoOut = 0;
    m_iAudioIn = 0;
    m_iAudioOut = 0;
    m_iKeyPosition = 0;
    // With both sizes at 0, VerifyMP4HeadersAvailable asks the hub again for the next file.
    m_iAudioHeaderSize = 0;
    m_iVideoHeaderSize = 0;
    m_iWriteErrors = 0;
    // An empty base path also keeps JournalCodecConfiguration and DiscardFiles from acting on the
    // set just finished.
    m_wsBasePath.clear();
    m_wsIndexPath.clear();
    m_wsMediaPath.clear();
    if (m_pPendingBuffer)
        m_pPendingBuffer->Reset();
    m_VideoUnit.clear();
    m_bVideoUnitOpen = false;
    m_bVideoUnitHeld = false;
    m_IndexBuffer.clear();
    m_MediaBuffer.clear();
    m_ullMediaPosition = 0;
    m_llNewestTime = 0;
    m_bVideoSeenInFile = false;
    m_bKeyUnitSeenInFile = false;
    m_bJournalledConfiguration = false;
    m_bJournalledComplete = false;
    m_bAppendOnly = true;
    m_ullHighWater = 0;
    // The sets collected for the finished file go together with the ready mark, the length and the
    // pointer that describe their configuration.
    m_SeenVideoParameterSets.m_SPS.Free();
    m_SeenVideoParameterSets.m_PPS.Free();
    m_SeenVideoParameterSets.m_VPS.Free();
    m_SeenVideoParameterSets.m_bReady = false;
    m_SeenVideoParameterSets.m_iConfigurationLength = 0;
    m_SeenVideoParameterSets.m_pConfigurationData = nullptr;
}

int32_t CFileFormatStreamWriter::FormatDebugState(char* szBuffer, int32_t iSize)
{
    // Returns the text length without the final zero. Text of the first part that does not fit
    // counts as none, and the buffer status is then written from the start.
    TRACE_FRAME("FFSW::FDS");
    if (!szBuffer || iSize <= 0)
        return 0;
    int32_t iLength = FormatText(szBuffer, iSize,
                                 "FFSW dev=%d vid=%d aud=%d wrterrs=%d wroteHds=%d mp4VHsize=%d mp4AHsize=%d\r\n"
                                 "     invid=%d inaud=%d outvid=%d outaud=%d pendingch=%d\r\n",
                                 m_iDeviceID, m_iVideoChannelIndex, m_iAudioChannelIndex, m_iWriteErrors,
                                 m_bWroteHeaders ? 1 : 0, m_iVideoHeaderSize, m_iAudioHeaderSize, m_iVideoIn,
                                 m_iAudioIn, m_iVideoOut, m_iAudioOut, m_iPendingChannelType);
    if (iLength <= 0 || iLength >= iSize)
        iLength = 0;
    if (m_pPendingBuffer)
    {
        int32_t iMore = m_pPendingBuffer->FormatStatus(szBuffer + iLength, iSize - iLength, "Pending");
        // The status is added only when it fitted whole; otherwise the zero below cuts it off
        // again.
        if (iMore > 0 && iMore < iSize - iLength)
            iLength += iMore;
    }
    if (iLength < iSize)
        szBuffer[iLength] = 0;
    return iLength;
}

// ---- The factory -------------------------------------------------------------------

namespace
{
// The caller receives the one reference taken here and has to release it. The format type is
// stored because the journal entry and CheckVideoConfigurationChange depend on it.
template <typename T>
CFileFormatStreamWriter* MakeWriter(int32_t iFormatType)
{
    CFileFormatStreamWriter* pWriter = new AutoDeleteThreadObjectImpl<T>();
    pWriter->AddRef();
    pWriter->SetFormatType(iFormatType);
    return pWriter;
}
} // namespace

CFileFormatStreamWriter* CreateFileFormatStreamWriter(int32_t iFormatType)
{
    // Null for an unknown format, so the caller must test the result; otherwise it owns one
    // reference to the new writer.
    TRACE_FRAME("FFSW::CFFSW");
    switch (iFormatType)
    {
    case FILE_FORMAT_RAW:
        return MakeWriter<CRawFileFormatWriter>(iFormatType);
    case FILE_FORMAT_FLV:
        return MakeWriter<CFLVFileFormatWriter>(iFormatType);
    case FILE_FORMAT_AVI:
        return MakeWriter<CAVIFileFormatWriter>(iFormatType);
    case FILE_FORMAT_MP4:
        return MakeWriter<CMP4FileFormatWriter>(iFormatType);
    case FILE_FORMAT_WAV:
        return MakeWriter<CWAVFileFormatWriter>(iFormatType);
    default:
        return nullptr;
    }
}
