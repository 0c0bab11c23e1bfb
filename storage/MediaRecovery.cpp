/*
 * Finishes recordings that were cut off before they could be closed, working from the journal's
 * entries. For each entry the driver reads the set's index, keeps the leading records whose bytes
 * are whole in the media file, and lets a format's recovery function repair the media through
 * CRecoveryMediaFile, which applies the scramble key by file offset. The index is then rewritten
 * to match what that function returned. The order matters: media is synced before the index is
 * rewritten, and a journal entry is dropped only once its set is recovered, deleted or found
 * missing. A set with nothing whole left is deleted.
 */
#include "storage/MediaRecovery.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "platform/FileSystem.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/MediaFileSet.h"
#include "storage/RecordingJournal.h"
#include "storage/WAVFileFormatWriter.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <algorithm>
#include <unistd.h>

namespace
{
// Index records read per block while rewriting.
constexpr size_t RECORDS_PER_WRITE = 4096;

bool IsLink(const WideString& wsPath)
{
    std::string strPath;
    return ToSystemPath(wsPath, strPath) && PlatformIsSymbolicLink(strPath.c_str());
}

// Checks for the file first because a set need not have all its files, for example no signature,
// and an absent one is nothing to delete or log.
void DeleteIfPresent(const WideString& wsPath)
{
    if (FileExists(wsPath))
        DeleteFileLogged(wsPath);
}

// Callers close the media file before coming here, since it is one of the four files removed.
void DeleteSet(const SRecordingJournalEntry& entry)
{
    TRACE_FRAME("MRec::DS");
    DeleteIfPresent(entry.m_wsBasePath + entry.m_wsMediaExtension);
    DeleteIfPresent(entry.m_wsBasePath + MEDIA_INDEX_EXTENSION);
    DeleteIfPresent(entry.m_wsBasePath + MEDIA_DESCRIPTION_EXTENSION);
    DeleteIfPresent(entry.m_wsBasePath + MEDIA_SIGNATURE_EXTENSION);
}

// The units of the index that are whole in a media file of that size: the
// longest prefix of audio and video records whose bytes lie in the file in
// writing order. What follows a broken record was written after it.
void TrimToWholeUnits(const std::vector<SMediaIndexRecord>& all, uint64_t ullMediaSize,
                      std::vector<SMediaIndexRecord>& kept, uint64_t& ullDataEnd)
{
    TRACE_FRAME("MRec::TTWU");
    // With a 1000-byte media file and records (position 0, size 400), (400, 400) and (800, 300),
    // the third needs 300 bytes where 200 remain. The first two are kept and ullDataEnd becomes
    // 800.
    kept.clear();
    ullDataEnd = 0;
    uint64_t ullLastPosition = 0;
    uint64_t ullLastTime = 0;
    for (const SMediaIndexRecord& record : all)
    {
        if (record.m_iKind == MEDIA_CHANNEL_END_OF_STREAM)
            break;
        // Compares the size with the room left instead of adding position and size, as that sum
        // could wrap for a damaged record and pass the test.
        if (record.m_ullPosition > ullMediaSize || record.m_uiSize > ullMediaSize - record.m_ullPosition)
            break;
        // Equal positions are accepted; only a step backwards ends the prefix. Recovery functions
        // can therefore rely on positions that never decrease.
        if (record.m_ullPosition < ullLastPosition)
            break;
        // Times of one file never lie before its start; a wild value marks a
        // record that was not written whole.
        if (record.m_ullTime > (1ull << 62))
            break;
        kept.push_back(record);
        ullLastPosition = record.m_ullPosition;
        ullLastTime = std::max(ullLastTime, record.m_ullTime);
        // The maximum is needed because a later record may end before an earlier one: (0, 500)
        // followed by (100, 50) must still leave the end at 500.
        ullDataEnd = std::max(ullDataEnd, record.m_ullPosition + record.m_uiSize);
    }
    (void)ullLastTime;
}

// Rewrites the index file in place (its kept creation time is the
// recording's start): header, the records, the end record, nothing after.
bool RewriteIndex(const WideString& wsIndexPath, const SMediaRecoveryOutput& output)
{
    TRACE_FRAME("MRec::RI");
    CFileAccess file;
    if (!file.Open(wsIndexPath, FILE_MODE_OPEN_ALWAYS, true))
        return false;
    SMediaIndexRecord header;
    header.m_iVersion = SMediaIndexRecord::CURRENT_VERSION;
    bool bOK = file.SetPosition(0) && header.WriteVersionHeader(&file);
    std::vector<uint8_t> block;
    block.reserve(RECORDS_PER_WRITE * SMediaIndexRecord::MAX_RECORD_SIZE);
    // After one failed write bOK stays false and later blocks are discarded unwritten, so the loop
    // needs no check of its own; the result is tested once, before the truncation.
    auto flush = [&]() {
        if (!block.empty())
            bOK = bOK && file.Write(block.data(), static_cast<int>(block.size())) == static_cast<int>(block.size());
        block.clear();
    };
    uint8_t encoded[SMediaIndexRecord::MAX_RECORD_SIZE];
    for (const SMediaIndexRecord& source : output.m_Records)
    {
        // Works on a copy so the version can be set to the one the header announces without
        // changing the caller's output.
        SMediaIndexRecord record = source;
        record.m_iVersion = SMediaIndexRecord::CURRENT_VERSION;
        int32_t iSize = record.Encode(encoded);
        block.insert(block.end(), encoded, encoded + iSize);
        // The threshold is in bytes, so a block holds more than 4096 records when they encode to
        // less than the maximum size.
        if (block.size() >= RECORDS_PER_WRITE * SMediaIndexRecord::MAX_RECORD_SIZE)
            flush();
    }
    SMediaIndexRecord end;
    end.m_iVersion = SMediaIndexRecord::CURRENT_VERSION;
    end.m_iKind = MEDIA_CHANNEL_END_OF_STREAM;
    end.m_ullPosition = output.m_ullEndPosition;
    end.m_ullTime = output.m_ullEndTime;
    int32_t iSize = end.Encode(encoded);
    block.insert(block.end(), encoded, encoded + iSize);
    flush();
    // Must be read before the file is closed. The old index may have been longer, since broken
    // records were dropped, and its tail has to be cut at this length.
    uint64_t ullLength = file.GetPosition();
    bOK = bOK && file.Flush();
    file.Close();
    std::string strPath;
    if (!bOK || !ToSystemPath(wsIndexPath, strPath) || truncate(strPath.c_str(), static_cast<off_t>(ullLength)) != 0)
        return false;
    // The last-write time carries the recording's end.
    uint64_t ullCreation = 0;
    // Failing to read the times does not fail the rewrite, as the index content is already
    // complete. An end time of 60,000,000 microseconds puts the last write one minute after
    // creation.
    if (GetFileTimes(wsIndexPath, &ullCreation, nullptr, nullptr) && ullCreation != 0)
    {
        uint64_t ullEnd = ullCreation + MicrosecondsToFileTimeUnits(static_cast<int64_t>(output.m_ullEndTime));
        SetFileTimes(wsIndexPath, nullptr, nullptr, &ullEnd);
    }
    return true;
}

// A given logger decides by its level whether anything is written; the service's text log is used
// only when there is no logger at all.
void LogRecovered(IXMLLogger* pLogger, const WideString& wsBasePath)
{
    TRACE_FRAME("MRec::LR");
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Recovered recording");
        AppendParameterElementWString(message, u"Name", wsBasePath);
        LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
    }
    else if (!pLogger)
    {
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Recovered recording %ls", wsBasePath.c_str());
    }
}
} // namespace

// ---- The media file ------------------------------------------------------------

bool CRecoveryMediaFile::Open(WideStringView wsvPath, const std::string& strScrambleKey)
{
    TRACE_FRAME("RMF::Op");
    // An empty key means the file is plain, and reads and writes then pass through unchanged.
    m_strKey = strScrambleKey;
    m_wsPath.assign(wsvPath);
    return m_File.Open(wsvPath, FILE_MODE_OPEN_EXISTING, true);
}

void CRecoveryMediaFile::Close()
{
    TRACE_FRAME("RMF::Cl");
    m_File.Close();
}

uint64_t CRecoveryMediaFile::GetSize()
{
    TRACE_FRAME("RMF::GS");
    return m_File.GetSize();
}

// Returns the count actually read, which may be less than asked for, and 0 for a length below 1 or
// a failed seek. Only the bytes really read are unscrambled.
int32_t CRecoveryMediaFile::ReadAt(uint64_t ullPosition, void* pBuffer, int32_t iLength)
{
    TRACE_FRAME("RMF::RA");
    if (iLength <= 0 || !m_File.SetPosition(ullPosition))
        return 0;
    int32_t iRead = m_File.Read(pBuffer, iLength);
    if (iRead > 0 && !m_strKey.empty())
    {
        uint8_t* p = static_cast<uint8_t*>(pBuffer);
        // The key repeats from the start of the file, so the first key byte depends on the offset:
        // position 10 with a 4-byte key starts at index 2. Any range can thus be read without the
        // bytes before it.
        size_t uiKey = static_cast<size_t>(ullPosition % m_strKey.size());
        for (int32_t i = 0; i < iRead; ++i)
        {
            p[i] ^= static_cast<uint8_t>(m_strKey[uiKey]);
            if (++uiKey == m_strKey.size())
                uiKey = 0;
        }
    }
    return iRead;
}

bool CRecoveryMediaFile::WriteAt(uint64_t ullPosition, const void* pData, int32_t iLength)
{
    TRACE_FRAME("RMF::WA");
    // Writing nothing succeeds, while a negative length is an error.
    if (iLength <= 0)
        return iLength == 0;
    if (!m_File.SetPosition(ullPosition))
        return false;
    if (m_strKey.empty())
        return m_File.Write(pData, iLength) == iLength;
    // XORs a copy, because the caller's buffer is const and must keep its plain content.
    std::vector<uint8_t> scrambled(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iLength);
    size_t uiKey = static_cast<size_t>(ullPosition % m_strKey.size());
    for (uint8_t& by : scrambled)
    {
        by ^= static_cast<uint8_t>(m_strKey[uiKey]);
        if (++uiKey == m_strKey.size())
            uiKey = 0;
    }
    return m_File.Write(scrambled.data(), iLength) == iLength;
}

// Cuts by path while m_File stays open, and does not move its position; ReadAt and WriteAt seek
// before each access, so they do not depend on it.
bool CRecoveryMediaFile::Truncate(uint64_t ullSize)
{
    TRACE_FRAME("RMF::Tr");
    std::string strPath;
    if (!ToSystemPath(m_wsPath, strPath))
        return false;
    return truncate(strPath.c_str(), static_cast<off_t>(ullSize)) == 0;
}

bool CRecoveryMediaFile::Sync()
{
    TRACE_FRAME("RMF::Sy");
    return m_File.Flush();
}

// ---- Raw and WAV -----------------------------------------------------------------

bool RecoverRawFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output)
{
    TRACE_FRAME("MRec::RRF");
    // Raw media has no header or tables to rebuild, so every trimmed record stands and only the
    // bytes after the last whole unit are cut off.
    output.m_Records = input.m_Records;
    if (!input.m_pMediaFile->Truncate(input.m_ullDataEnd))
        return false;
    output.m_ullEndPosition = input.m_ullDataEnd;
    output.m_ullEndTime = input.m_Records.empty() ? 0 : input.m_Records.back().m_ullTime;
    return true;
}

bool RecoverWAVFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output)
{
    TRACE_FRAME("MRec::RWF");
    // Samples lie after the header; a record inside it is not one of ours.
    for (const SMediaIndexRecord& record : input.m_Records)
    {
        // Positions never decrease here, so this stops at the first record or not at all. If it
        // stops, the output stays empty and the driver deletes the set.
        if (record.m_ullPosition < static_cast<uint64_t>(WAV_HEADER_SIZE))
            break;
        output.m_Records.push_back(record);
    }
    uint64_t ullEnd = WAV_HEADER_SIZE;
    for (const SMediaIndexRecord& record : output.m_Records)
        ullEnd = std::max(ullEnd, record.m_ullPosition + record.m_uiSize);
    const SAudioChannelParameters& audio = input.m_pEntry->m_Audio;
    uint8_t header[WAV_HEADER_SIZE];
    // The data length excludes the header: two 320-byte records directly after it give a length of
    // 640.
    BuildWAVHeader(header, ullEnd - WAV_HEADER_SIZE, audio.NumberOfChannels, audio.SampleRate, audio.ChannelSampleSize);
    // The header goes through WriteAt so that it is scrambled with the key from offset 0 like the
    // rest of the file.
    if (!input.m_pMediaFile->Truncate(ullEnd) || !input.m_pMediaFile->WriteAt(0, header, WAV_HEADER_SIZE))
        return false;
    // Where a normal close leaves it: just past the header it rewrote.
    output.m_ullEndPosition = WAV_HEADER_SIZE;
    output.m_ullEndTime = output.m_Records.empty() ? 0 : output.m_Records.back().m_ullTime;
    return true;
}

// A null result for an unknown format makes the driver report failure before it has touched the
// set's files.
PFNRecoverMediaFile GetMediaRecoveryFunction(int32_t iFormatType)
{
    TRACE_FRAME("MRec::GMRF");
    switch (iFormatType)
    {
    case FILE_FORMAT_RAW:
        return &RecoverRawFile;
    case FILE_FORMAT_FLV:
        return &RecoverFLVFile;
    case FILE_FORMAT_AVI:
        return &RecoverAVIFile;
    case FILE_FORMAT_MP4:
        return &RecoverMP4File;
    case FILE_FORMAT_WAV:
        return &RecoverWAVFile;
    default:
        return nullptr;
    }
}

// ---- The driver ------------------------------------------------------------------

EMediaRecoveryResult RecoverMediaFileSet(const SRecordingJournalEntry& entry, const std::string& strScrambleKey,
                                         IXMLLogger* pLogger)
{
    TRACE_FRAME("MRec::RMFS");
    WideString wsMediaPath = entry.m_wsBasePath + entry.m_wsMediaExtension;
    WideString wsIndexPath = entry.m_wsBasePath + MEDIA_INDEX_EXTENSION;
    // Links are never followed: the set is left to whoever placed them.
    if (IsLink(wsMediaPath) || IsLink(wsIndexPath))
        return mrrMissing;
    bool bMedia = FileExists(wsMediaPath);
    bool bIndex = FileExists(wsIndexPath);
    if (!bMedia && !bIndex)
        return mrrMissing;
    PFNRecoverMediaFile pfnRecover = GetMediaRecoveryFunction(entry.m_iFormatType);
    if (!pfnRecover)
        return mrrFailed;
    // Without the key the media can be neither read nor patched, so the set is left as it is and
    // stays in the journal.
    if (entry.m_bScrambled && strScrambleKey.empty())
        return mrrFailed;

    std::vector<SMediaIndexRecord> all;
    if (bIndex)
    {
        CFileAccess index;
        SMediaIndexRecord header;
        if (index.Open(wsIndexPath, FILE_MODE_READ, true) && header.ReadVersionHeader(&index) &&
            header.m_iVersion == SMediaIndexRecord::CURRENT_VERSION)
        {
            // The file's own size bounds the count.
            ReadMediaIndexRecords(&index, header.m_iVersion, all, 0);
        }
    }
    SMediaRecoveryInput input;
    input.m_pEntry = &entry;
    CRecoveryMediaFile media;
    if (bMedia && !media.Open(wsMediaPath, entry.m_bScrambled ? strScrambleKey : std::string()))
        return mrrFailed;
    // A missing media file counts as size 0, so no record that holds bytes survives the trimming.
    uint64_t ullMediaSize = bMedia ? media.GetSize() : 0;
    TrimToWholeUnits(all, ullMediaSize, input.m_Records, input.m_ullDataEnd);
    if (input.m_Records.empty())
    {
        media.Close();
        DeleteSet(entry);
        return mrrDeleted;
    }
    input.m_pMediaFile = &media;
    SMediaRecoveryOutput output;
    // Defaults for a format whose function does not set its own end; RecoverWAVFile, for one,
    // replaces the position with the header size.
    output.m_ullEndPosition = input.m_ullDataEnd;
    output.m_ullEndTime = input.m_Records.back().m_ullTime;
    if (!pfnRecover(input, output))
        return mrrFailed;
    // The format's function may reject records that passed the trimming, so emptiness is tested a
    // second time.
    if (output.m_Records.empty())
    {
        media.Close();
        DeleteSet(entry);
        return mrrDeleted;
    }
    // Media reaches the disk before the index is changed, so the new index does not describe bytes
    // that could still be lost. The result is held so that the file is closed either way.
    bool bSynced = media.Sync();
    media.Close();
    if (!bSynced || !RewriteIndex(wsIndexPath, output))
        return mrrFailed;
    // A signature from before the crash does not cover the finished file.
    DeleteIfPresent(entry.m_wsBasePath + MEDIA_SIGNATURE_EXTENSION);
    LogRecovered(pLogger, entry.m_wsBasePath);
    return mrrRecovered;
}

// Returns the number of sets made playable again; deleted and missing ones are not counted.
int32_t RecoverJournalledRecordings(CRecordingJournal& journal, const std::string& strScrambleKey,
                                    IXMLLogger* pLogger)
{
    TRACE_FRAME("MRec::RJR");
    int32_t iRecovered = 0;
    for (const SRecordingJournalEntry& entry : journal.GetEntries())
    {
        EMediaRecoveryResult eResult = RecoverMediaFileSet(entry, strScrambleKey, pLogger);
        if (eResult == mrrRecovered)
            ++iRecovered;
        // A failed set keeps its entry so that a later run can try it again, for instance once the
        // key is available. The other results leave nothing more to do.
        if (eResult != mrrFailed)
            journal.RemoveSet(entry.m_wsBasePath);
    }
    return iRecovered;
}

int32_t RecoverOpenRecordingSets(CRecordingJournal& journal, const CMediaRecorderConfiguration& configuration,
                                 IXMLLogger* pLogger)
{
    TRACE_FRAME("MRec::RORS");
    // An empty path means no journal is in use.
    if (journal.GetPath().empty())
        return 0;
    std::string strKey;
    // With encryption switched off the key stays empty: plain sets are still recovered, while
    // scrambled ones fail and keep their entries.
    if (configuration.m_bEncryptionEnable)
        strKey = ToUtf8(configuration.m_wsEncryptionKey);
    return RecoverJournalledRecordings(journal, strKey, pLogger);
}
