#pragma once
// Stored recording sets read and managed without a running recorder: the
// summary of a set from its description and index file times, the parse of a
// numeric base name, renaming and deleting a whole set, and telling a stored
// file's device and kind for the server-file access checks. Nothing is kept
// between calls.
//
// Names and folders that reach these functions from viewers have passed
// IsSafeRelativePath / IsPlainFileName; the media extension read from a
// description is checked here too, since sets downloaded from devices carry
// descriptions the devices wrote.

#include "foundation/WideText.h"

#include <cstdint>

class IXMLLogger;

// Server-file operation numbers (device feature codes) of stored files.
constexpr int32_t FILE_OPERATION_IMAGE = 1;
constexpr int32_t FILE_OPERATION_RECORDING = 17;
constexpr int32_t FILE_OPERATION_RENAME_DELETE = 18;
constexpr int32_t FILE_OPERATION_LOCATIONS_LOG = 23;
constexpr int32_t FILE_OPERATION_EVENTS_LOG = 28;
constexpr int32_t FILE_OPERATION_DEBUG_LOG = 29;
constexpr int32_t FILE_OPERATION_TRANSFERS_LIST = 31;

struct SMediaFileSummary
{
    // 1 "Audio File", 2 "Video File", 3 "Mixed File" (any row of the media
    // file type table is accepted).
    int32_t m_iMediaFileType = 0;
    // "YYYY/MM/DD hh:mm:ss", local time.
    WideString m_wsStartingTime;
    WideString m_wsEndingTime;
    // Whole seconds between the index file's creation and last write.
    int32_t m_iDuration = 0;
    // With its dot.
    WideString m_wsExtension;
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannel = -1;
    int32_t m_iAudioChannel = -1;
    bool m_bLocalDevice = false;
};

// The summary of base path + ".mfd" and the times of base path + ".mif" (else
// ".index"). False, logged at level 2, when the description does not load or
// has no valid "kzt:MediaFileType". A device id of 0 is taken from a numeric
// base name.
bool GetMediaFileSummary(WideStringView wsvBasePath, SMediaFileSummary& summary, IXMLLogger* pLogger);

// "hh_mm_ss_<device>_<channel + 1>": digits and four '_' at 2, 5, 8 and one
// further place. The channel index comes out 0-based.
bool ParseBaseFileName(WideStringView wsvBaseName, int32_t& iHour, int32_t& iMinute, int32_t& iSecond,
                       int32_t& iDeviceID, int32_t& iChannelIndex);

// The "kzt:MediaFileExtension" of base path + ".mfd". False when the
// document does not load, the child is missing, or the text is not a dot
// followed by a plain name part.
bool ReadMediaFileExtension(WideStringView wsvBasePath, WideString& wsExtension);

// Renames every member of the set inside the folder. True when the
// description, the media file and one of the two index forms were renamed.
// Both base names must be plain file names.
bool RenameMediaFiles(WideStringView wsvFolder, WideStringView wsvOldName, WideStringView wsvNewName);

// A name with a description is a set: every member is deleted and the result
// is that of the description. Any other name is deleted as a single file.
bool DeleteMediaFiles(WideStringView wsvFolder, WideStringView wsvName);

// The device and operation number of a stored file from its path: ".txt"
// logs and lists by name, ".jpg" images by name, anything else as a
// recording through its description. False when not identified.
bool IdentifyServerFile(WideStringView wsvPath, int32_t& iDeviceID, int32_t& iOperation);
