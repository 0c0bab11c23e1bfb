#pragma once
// Keeps the recordings volume from running full: when its free space drops to
// 5 % or below, the oldest server files of the recordings tree (and of a
// separate downloads tree) are deleted in name order until a higher mark is
// reached, and folders left empty are removed. The position in the trees is
// kept between runs. The same object deletes a whole folder tree on request.
//
// Only server files are deleted, whatever the naming of recordings. Linux
// deletes files that are still open, so the remover leaves alone the
// files of a set a recorder is writing and the history and log files written
// today; it never follows a symbolic link, and never deletes one.

#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <functional>
#include <vector>

class CMediaRecorderConfiguration;
class IXMLLogger;

// A file of a recording set under either naming: "hh_mm_ss_" followed by the
// device and channel parts (numbers, or names made of the units a name keeps
// and '_'), then an extension. The remover deletes only server files, and
// this is how it knows a named recording from anything else in the tree.
bool IsRecordingSetFileName(WideStringView wsvName);

// ---- Ordered walk over several trees ----------------------------------------------

class IMultiPathOrderHandler
{
public:
    // Before a folder is opened: may clear *pbDescend or set *pbStop.
    virtual void OnDirectoryFound(const WideString& wsPath, bool* pbStop, int32_t iLevel, bool* pbDescend) = 0;
    // Everything below the folder has been handled (iValue 1).
    virtual void OnDirectoryDone(const WideString& wsPath, bool* pbStop, int32_t iValue) = 0;
    // One file (iValue 0).
    virtual void OnFile(const WideString& wsPath, bool* pbStop, int32_t iValue) = 0;

protected:
    ~IMultiPathOrderHandler() = default;
};

constexpr int32_t WALK_ENTRY_FILE = 1;
constexpr int32_t WALK_ENTRY_FOLDER = 2;        // not yet opened
constexpr int32_t WALK_ENTRY_OPENED_FOLDER = 3;

struct SOrderedWalkEntry
{
    int32_t m_iType = WALK_ENTRY_FOLDER;
    // The expansion that created the entry (roots 0).
    int32_t m_iLevel = 0;
    // The folder holding the entry; for a root, the root itself.
    WideString m_wsParentPath;
    // Empty for a root.
    WideString m_wsName;

    WideString GetFullPath() const;
};

// The entries form a stack: the last one is handled next. New entries are
// sorted by name in descending order before they are pushed, so the smallest
// name comes first, and same-named folders of several roots (the same date
// folder) are opened together and their contents interleaved by name.
// Symbolic links are not listed at all.
class CMultiPathOrderedWalk
{
public:
    explicit CMultiPathOrderedWalk(IMultiPathOrderHandler* pHandler) : m_pHandler(pHandler) {}

    bool IsEmpty() const { return m_Entries.empty(); }
    // Empties the list and resets the expansion counter.
    void Clear();
    // The root and each of its sub-folders named "Device ..." (8 units or
    // more), which are walked as roots of their own.
    void AddRoot(const WideString& wsRoot);
    // Opens every root; false when the handler asked to stop.
    bool OpenRoots();
    // Handles the last entry (one file, one finished folder, or one run of
    // same-named unopened folders); false when the handler asked to stop.
    bool Step();
    // Steps until the handler stops the walk (false) or the list runs out
    // (true).
    bool Run();

    const std::vector<SOrderedWalkEntry>& GetEntries() const { return m_Entries; }

private:
    // Lists the folder into files and folders after the handler allowed it;
    // false when the handler asked to stop (nothing gathered then).
    bool OpenEntry(SOrderedWalkEntry& entry, int32_t iFileLevel, int32_t iFolderLevel,
                   std::vector<SOrderedWalkEntry>& files, std::vector<SOrderedWalkEntry>& folders);
    static void SortDescending(std::vector<SOrderedWalkEntry>& entries);
    void Append(std::vector<SOrderedWalkEntry>& entries);

    IMultiPathOrderHandler* m_pHandler;
    int32_t m_iExpansionCounter = 0;
    std::vector<SOrderedWalkEntry> m_Entries;
};

// ---- The remover -------------------------------------------------------------------

class COldFilesRemover : public IMultiPathOrderHandler
{
public:
    // Size of the volume holding the folder and the bytes free on it.
    using DiskSpaceQuery = std::function<bool(const WideString& wsFolder, uint64_t& ullTotal, uint64_t& ullFree)>;
    // Whether a recorder writes the file (folder relative to the recordings
    // root, file name).
    using WritingFileCheck = std::function<bool(const WideString& wsRelativeFolder, const WideString& wsName)>;

    COldFilesRemover();
    COldFilesRemover(const COldFilesRemover&) = delete;
    COldFilesRemover& operator=(const COldFilesRemover&) = delete;
    virtual ~COldFilesRemover() = default;

    void SetConfiguration(CMediaRecorderConfiguration* pConfiguration) { m_pConfiguration = pConfiguration; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetWritingFileCheck(WritingFileCheck check) { m_IsWritingFile = std::move(check); }
    // The system's figures by default; tests give their own.
    void SetDiskSpaceQuery(DiskSpaceQuery query) { m_QueryDiskSpace = std::move(query); }

    // One run: true when something was deleted, or when nothing needed to
    // be (free space above 5 %), or when a run is already in progress.
    bool RemoveOldFiles();
    // Deletes every file and folder below the root of the kind (the root
    // itself is kept when the relative path is empty); the number deleted,
    // 1 when a run or deletion is already in progress.
    int32_t RemoveAllFiles(const WideString& wsRelativePath, int32_t iRootKind);

    // The marks of a volume of ullTotal bytes with the size split threshold:
    // deletion starts at or below the low mark and stops at the high mark.
    static void ComputeMarks(uint64_t ullTotal, int64_t llSizeSplitThreshold, uint64_t& ullLowMark,
                             uint64_t& ullHighMark);

    int32_t GetNumFilesDeleted() const { return m_iNumFilesDeleted; }
    int32_t GetNumDirsDeleted() const { return m_iNumDirsDeleted; }
    uint64_t GetTotalBytes() const { return m_uiNumTotalBytes; }
    uint64_t GetFreeBytes() const { return m_uiNumBytesFree; }
    const CMultiPathOrderedWalk& GetWalk() const { return m_Walk; }

    void OnDirectoryFound(const WideString& wsPath, bool* pbStop, int32_t iLevel, bool* pbDescend) override;
    void OnDirectoryDone(const WideString& wsPath, bool* pbStop, int32_t iValue) override;
    void OnFile(const WideString& wsPath, bool* pbStop, int32_t iValue) override;

private:
    bool MeasureDisk();
    // Files a deletion must not touch: a set being recorded, today's
    // history and log files.
    bool IsFileInUse(const WideString& wsPath);
    void LogName(int iLevel, const char16_t* wszText, const WideString& wsPath);

    CMutualExclusion m_Lock;
    CMultiPathOrderedWalk m_Walk;
    bool m_bRunning = false;
    CMediaRecorderConfiguration* m_pConfiguration = nullptr; // not owned
    IXMLLogger* m_pLogger = nullptr;                         // not counted
    DiskSpaceQuery m_QueryDiskSpace;
    WritingFileCheck m_IsWritingFile;
    int32_t m_iNumFilesDeleted = 0;
    int32_t m_iNumDirsDeleted = 0;
    uint64_t m_uiNumTotalBytes = 0;
    uint64_t m_uiNumBytesFree = 0;
    uint64_t m_uiTargetFreeBytes = 0;
    bool m_bDeletedInRun = false;
};
