#pragma once
// Finishing recording sets that were left open (crash, full disk): the
// driver reads the journal, cuts each set's index to whole units whose bytes
// are in the media file, lets the container's recovery function make the
// media file valid (MP4 mdat size and moov, AVI lists and idx1, WAV header,
// FLV and raw cut to whole units), writes the end record, logs "Recovered
// recording" and deletes sets that hold no unit. It runs on the storage
// thread before saved recordings restart. The section cut of the catalogue
// finishes its copied set through RecoverMediaFileSet as well.

#include "foundation/FileAccess.h"
#include "foundation/WideText.h"
#include "storage/MediaIndexRecord.h"
#include "storage/RecordingJournal.h"

#include <cstdint>
#include <string>
#include <vector>

class ITextLogger;
class IXMLLogger;
class CRecordingJournal;
class CMediaRecorderConfiguration;

// The media file of a set being recovered: reads and writes at a position
// through the configured scrambling (byte n is stored XOR key[n mod key
// length]), and cuts the file.
class CRecoveryMediaFile
{
public:
    CRecoveryMediaFile() = default;
    bool Open(WideStringView wsvPath, const std::string& strScrambleKey);
    void Close();
    uint64_t GetSize();
    // The bytes read at the position (unscrambled).
    int32_t ReadAt(uint64_t ullPosition, void* pBuffer, int32_t iLength);
    // True when all bytes were written at the position (scrambled).
    bool WriteAt(uint64_t ullPosition, const void* pData, int32_t iLength);
    // Cuts or extends the file to the size.
    bool Truncate(uint64_t ullSize);
    // fdatasync.
    bool Sync();
    CFileAccess& GetFile() { return m_File; }

private:
    CFileAccess m_File;
    WideString m_wsPath;
    std::string m_strKey;
};

// What the driver hands a container's recovery function.
struct SMediaRecoveryInput
{
    const SRecordingJournalEntry* m_pEntry = nullptr;
    CRecoveryMediaFile* m_pMediaFile = nullptr;
    // Units in the order written, each within the media file (position +
    // size ≤ the media file size), the end record left out.
    std::vector<SMediaIndexRecord> m_Records;
    // Where the last whole unit ends (0 when none): container data past it
    // belongs to a unit that was not finished.
    uint64_t m_ullDataEnd = 0;
};

// What a recovery function gives back.
struct SMediaRecoveryOutput
{
    // Units kept, in order; the index is rewritten from them. A function
    // that keeps the input's list copies it.
    std::vector<SMediaIndexRecord> m_Records;
    // The end record's position (where a normal close leaves it for the
    // format) and its time relative to the start.
    uint64_t m_ullEndPosition = 0;
    uint64_t m_ullEndTime = 0;
};

// A container's recovery: makes the media file valid for the units given,
// fills the output; false when the file cannot be made valid (the set is
// then left as it is and stays journalled).
using PFNRecoverMediaFile = bool (*)(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output);

bool RecoverRawFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output);
bool RecoverWAVFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output);
// Defined with their writers.
bool RecoverMP4File(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output);
bool RecoverFLVFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output);
bool RecoverAVIFile(const SMediaRecoveryInput& input, SMediaRecoveryOutput& output);

// The function of a format type, null for an unknown type.
PFNRecoverMediaFile GetMediaRecoveryFunction(int32_t iFormatType);

// Results of RecoverMediaFileSet.
enum EMediaRecoveryResult : int32_t
{
    mrrRecovered = 0,   // the set is valid and finished
    mrrDeleted = 1,     // the set held no whole unit and was deleted
    mrrMissing = 2,     // no media or index file was there
    mrrFailed = 3,      // could not be finished; left as it was
};

// Finishes one set. The scramble key is the setting's text (UTF-8), used when
// the entry says the set is scrambled. Logs "Recovered recording" (level 2,
// parameter "Name") when it finished one.
EMediaRecoveryResult RecoverMediaFileSet(const SRecordingJournalEntry& entry, const std::string& strScrambleKey,
                                         IXMLLogger* pLogger);

// Finishes every set of the journal and removes each one finished,
// deleted or missing from it. Returns the number of sets recovered.
int32_t RecoverJournalledRecordings(CRecordingJournal& journal, const std::string& strScrambleKey,
                                    IXMLLogger* pLogger);

// The start-up step: every set the journal holds is finished with the
// configuration's scrambling key (when scrambling is on). Nothing happens
// while the journal has no path. Runs before any recording restarts.
int32_t RecoverOpenRecordingSets(CRecordingJournal& journal, const CMediaRecorderConfiguration& configuration,
                                 IXMLLogger* pLogger);
