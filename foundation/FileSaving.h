#pragma once
// Replacing a file without ever leaving a half-written one: the new content
// goes to a temporary file beside the target (mode 0600), is flushed to disk,
// the previous target is optionally kept as a backup, and the temporary file
// is renamed over the target; the folder is flushed last so that the rename
// survives a power cut. At every moment the target is either the old file or
// the complete new one. A failure before the rename leaves the old target
// (and backup) as they were, removes the temporary file and is logged at
// level 3.

#include "foundation/WideText.h"

#include <initializer_list>
#include <string_view>

// The steps of a save, in order, as the fault hook sees them.
enum EFileSavingStep
{
    fssCreateTemporary = 0,  // the temporary file beside the target
    fssWrite = 1,            // each piece of the content
    fssSyncFile = 2,         // the temporary file to disk
    fssCloseFile = 3,
    fssKeepBackup = 4,       // the old target becomes the backup
    fssReplace = 5,          // the temporary file renamed over the target
    fssSyncFolder = 6,       // the folder's entries to disk
    fssStepCount = 7,
};

// Writes the pieces, one after the other, as the new content of the target.
// With a backup path, an existing target becomes that backup (a failure
// there is logged and the save goes on: the new file is complete either
// way). True when the target holds the new content durably.
bool SaveFileAtomically(WideStringView wsvPath, std::initializer_list<std::string_view> pieces,
                        WideStringView wsvBackupPath = WideStringView());

// Removes what a save cut short by a crash left beside the target: its
// temporary files and the backup's scratch link. Logged when a removal fails.
void RemoveLeftoverSaveFiles(WideStringView wsvPath, WideStringView wsvBackupPath = WideStringView());

// Test seam: called before each step (and before each piece for fssWrite);
// a non-zero result is taken as that step failing with that errno value.
// Null removes the hook. Process-wide; tests only.
using PFN_FILE_SAVING_FAULT = int (*)(EFileSavingStep eStep, void* pContext);
void SetFileSavingFaultHook(PFN_FILE_SAVING_FAULT pfnHook, void* pContext);
