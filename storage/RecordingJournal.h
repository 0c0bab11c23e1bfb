#pragma once
// The journal of open recording sets: a file in the data root that lists each
// set being written (its base path, format, media extension, channels and,
// once known, its codec configuration), so that a set left open by a crash
// or a full disk can be finished at the next start. An entry is added when a
// set opens, completed when its configuration is known, and removed when the
// set was closed whole. Each change is one line appended to the file (an
// element: a set as it now is, its removal, or its failed close), so a
// change costs the same with one set open or five hundred; a line cut short
// by a crash is ignored. When the lines outnumber the open sets well, the
// file is written anew through a temporary file and a rename, and with no
// set open it is deleted.
//
// Recorders on several threads share one journal: its own mutex guards it.

#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"
#include "records/ChannelParameters.h"

#include <cstdint>
#include <string>
#include <vector>

// Name of the journal file in the data root.
inline constexpr char16_t RECORDING_JOURNAL_FILE_NAME[] = u"OpenRecordings.journal";

// The journal's path in a data root.
WideString MakeRecordingJournalPath(WideStringView wsvDataRoot);

struct SRecordingJournalEntry
{
    WideString m_wsBasePath;          // full path without extension
    WideString m_wsMediaExtension;    // with its dot
    int32_t m_iFormatType = 0;        // FILE_FORMAT_*
    int32_t m_iDeviceID = 0;
    int32_t m_iAudioChannelIndex = -1;
    int32_t m_iVideoChannelIndex = -1;
    SAudioChannelParameters m_Audio;  // codec, sample rate, channels, sample size
    SVideoChannelParameters m_Video;  // codec, size, frame rate
    std::vector<uint8_t> m_AudioCodecHeader; // AAC AudioSpecificConfig, when known
    std::vector<uint8_t> m_VideoCodecHeader; // avcC or hvcC record, when known
    bool m_bScrambled = false;        // media bytes are scrambled with the configured key
    // The set's close did not finish (a write error, a full disk): the next
    // set that opens, or the next start, finishes it.
    bool m_bCloseFailed = false;
};

class CRecordingJournal
{
public:
    CRecordingJournal() = default;
    CRecordingJournal(const CRecordingJournal&) = delete;
    CRecordingJournal& operator=(const CRecordingJournal&) = delete;

    // The journal file (data root + RECORDING_JOURNAL_FILE_NAME); entries
    // already in it are loaded. An empty path turns journalling off.
    bool SetPath(WideStringView wsvPath);
    const WideString& GetPath() const { return m_wsPath; }

    // Adds or replaces the entry of the base path; false when the file
    // could not be written (the entry is kept in memory).
    bool AddSet(const SRecordingJournalEntry& entry);
    // Removes the entry of the base path (nothing when there is none).
    bool RemoveSet(WideStringView wsvBasePath);
    // Marks the entry of the base path as a close that did not finish.
    bool MarkCloseFailed(WideStringView wsvBasePath);
    // Entries whose close did not finish.
    std::vector<SRecordingJournalEntry> GetFailedCloses();
    // The same, each handed to one caller only: recorders on several
    // threads may open sets at once, and one set is finished by one of them.
    // A caller that could not finish a set gives it back with
    // ReleaseClaim; RemoveSet ends the claim with the entry.
    std::vector<SRecordingJournalEntry> ClaimFailedCloses();
    void ReleaseClaim(WideStringView wsvBasePath);
    // The entries, oldest first.
    std::vector<SRecordingJournalEntry> GetEntries();
    bool HasSet(WideStringView wsvBasePath);

    // Reads a journal file; entries with an unsafe or empty base path are
    // skipped, and so are lines that are not whole elements. At most
    // llMaxEntries are taken. False when the file cannot be read.
    static bool ReadFile(WideStringView wsvPath, std::vector<SRecordingJournalEntry>& entries,
                         int64_t llMaxEntries);

private:
    // Appends one line; rewrites the file instead when it has grown well
    // past what is open.
    bool AppendLocked(const std::string& strLine);
    bool RewriteLocked();

    CMutualExclusion m_Mutex;
    // Base paths of the entries a caller is finishing now.
    std::vector<WideString> m_Claimed;
    // Lines in the file now.
    int64_t m_llLines = 0;
    WideString m_wsPath;
    std::vector<SRecordingJournalEntry> m_Entries;
};
