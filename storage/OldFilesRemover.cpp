/*
 * Frees space on the recordings volume by deleting server files in name order, and separately
 * deletes a chosen folder tree on request. A run measures the disk, derives a low and a high mark,
 * and starts the walk, which calls back into the remover to delete files and finished folders
 * until the target is reached. The walk keeps its stack between runs, so a later run goes on where
 * the last one stopped; an empty stack is rebuilt with Clear, AddRoot and OpenRoots, in that
 * order, before Run. Both kinds of deletion share one running flag, so they never overlap.
 */
#include "storage/OldFilesRemover.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"
#include "platform/FileSystem.h"
#include "storage/ServerFileNames.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <algorithm>

namespace
{
// The part after the last separator.
WideStringView LastComponent(WideStringView wsvPath)
{
    // i is one past the unit tested, so the unsigned index can count down to 0 without wrapping. A
    // path that ends in a separator gives an empty view.
    for (size_t i = wsvPath.size(); i > 0; --i)
    {
        if (IsPathSeparator(wsvPath[i - 1]))
            return wsvPath.substr(i);
    }
    return wsvPath;
}

bool StartsWith(WideStringView wsv, WideStringView wsvPrefix)
{
    return wsv.size() >= wsvPrefix.size() && wsv.substr(0, wsvPrefix.size()) == wsvPrefix;
}

bool IsSymbolicLink(const WideString& wsPath)
{
    std::string strPath;
    return ToSystemPath(wsPath, strPath) && PlatformIsSymbolicLink(strPath.c_str());
}

// Every path component below the root that is a symbolic link; the root
// itself is the administrator's choice and may be one.
bool HasLinkBelowRoot(const WideString& wsRoot, WideStringView wsvRelative)
{
    TRACE_FRAME("::HLBR");
    WideString wsPath = wsRoot;
    size_t uiStart = 0;
    // Tests each prefix in turn: for "a/b" first root/a, then root/a/b. An empty relative path has
    // nothing to test and gives false.
    while (uiStart < wsvRelative.size())
    {
        size_t uiEnd = uiStart;
        while (uiEnd < wsvRelative.size() && !IsPathSeparator(wsvRelative[uiEnd]))
            ++uiEnd;
        AppendPathSeparator(wsPath);
        wsPath.append(wsvRelative.substr(uiStart, uiEnd - uiStart));
        if (IsSymbolicLink(wsPath))
            return true;
        uiStart = uiEnd + 1;
    }
    return false;
}

// Appends to both vectors without clearing them. Links are dropped here, so neither the walk nor
// RemoveAllFiles gets an entry for one it meets while listing.
void ListFolder(const WideString& wsFolder, std::vector<WideString>& files, std::vector<WideString>& folders)
{
    TRACE_FRAME("::LF");
    std::vector<WideString> names;
    ListSubfolders(wsFolder, names);
    WideString wsPath;
    for (WideString& wsName : names)
    {
        wsPath = wsFolder;
        AppendPathSeparator(wsPath);
        wsPath += wsName;
        if (!IsSymbolicLink(wsPath))
            folders.push_back(std::move(wsName));
    }
    names.clear();
    ListFiles(wsFolder, u"", names);
    for (WideString& wsName : names)
    {
        wsPath = wsFolder;
        AppendPathSeparator(wsPath);
        wsPath += wsName;
        if (!IsSymbolicLink(wsPath))
            files.push_back(std::move(wsName));
    }
}

constexpr char16_t DEVICE_FOLDER_PREFIX[] = u"Device ";
// The prefix has 7 units, so at least one must follow it: "Device 1" passes, "Device " alone does
// not.
constexpr size_t DEVICE_FOLDER_MIN_LENGTH = 8;

bool IsDeviceFolderName(WideStringView wsvName)
{
    return wsvName.size() >= DEVICE_FOLDER_MIN_LENGTH && StartsWith(wsvName, DEVICE_FOLDER_PREFIX);
}
} // namespace

bool IsRecordingSetFileName(WideStringView wsvName)
{
    TRACE_FRAME("::IRSFN");
    // The first dot ends the base name, so an extension may hold further dots.
    const size_t uiDot = wsvName.find(u'.');
    if (uiDot == WideStringView::npos || uiDot + 1 >= wsvName.size())
        return false;
    const WideStringView wsvBase = wsvName.substr(0, uiDot);
    // The units a recording name keeps (see ReplaceNonAlphanumeric) and '_'.
    auto isNameUnit = [](char16_t wc) {
        // '_' (95) lies in the refused range 91 to 96 and is therefore allowed separately. Units
        // above 128 pass, which lets letters outside ASCII through.
        return wc == u'_' || !(wc <= 47 || (wc >= 58 && wc <= 64) || (wc >= 91 && wc <= 96) ||
                               (wc >= 123 && wc <= 128));
    };
    auto isDigit = [](char16_t wc) { return wc >= u'0' && wc <= u'9'; };
    constexpr size_t TIME_LENGTH = 9; // "hh_mm_ss_"
    // The shortest base has 12 units: the time, one unit of device, '_' and one unit of channel,
    // as in "10_20_30_1_2".
    if (wsvBase.size() < TIME_LENGTH + 3)
        return false;
    for (size_t i = 0; i < TIME_LENGTH; ++i)
    {
        // Positions 2, 5 and 8 must be '_', the other six digits.
        if (i % 3 == 2 ? wsvBase[i] != u'_' : !isDigit(wsvBase[i]))
            return false;
    }
    const WideStringView wsvParts = wsvBase.substr(TIME_LENGTH);
    if (!std::all_of(wsvParts.begin(), wsvParts.end(), isNameUnit))
        return false;
    // A device part and a channel part, neither empty.
    const size_t uiSplit = wsvParts.find(u'_', 1);
    // The search for the split began at index 1, so the device part has at least one unit. "1_2"
    // splits at 1 and passes; "12_" splits at 2 with nothing behind it and is refused.
    if (uiSplit == WideStringView::npos || uiSplit + 1 >= wsvParts.size())
        return false;
    const WideStringView wsvExtension = wsvName.substr(uiDot + 1);
    return std::all_of(wsvExtension.begin(), wsvExtension.end(),
                       [&](char16_t wc) { return wc == u'.' || (wc != u'_' && isNameUnit(wc)); });
}

// ---- Ordered walk ----------------------------------------------------------------------

WideString SOrderedWalkEntry::GetFullPath() const
{
    TRACE_FRAME("OWE::GFP");
    // A root carries its whole path in m_wsParentPath, so there is no name to join.
    if (m_wsName.empty())
        return m_wsParentPath;
    WideString wsPath = m_wsParentPath;
    AppendPathSeparator(wsPath);
    wsPath += m_wsName;
    return wsPath;
}

void CMultiPathOrderedWalk::Clear()
{
    TRACE_FRAME("MPOW::Cl");
    m_Entries.clear();
    m_iExpansionCounter = 0;
}

void CMultiPathOrderedWalk::AddRoot(const WideString& wsRoot)
{
    TRACE_FRAME("MPOW::AR");
    WideString wsPath = wsRoot;
    RemoveTrailingPathSeparator(wsPath);
    if (wsPath.empty())
        return;
    m_Entries.push_back({WALK_ENTRY_FOLDER, 0, wsPath, {}});
    std::vector<WideString> files, folders;
    ListFolder(wsPath, files, folders);
    // The device folders go on the stack above their root, so they are reported done before the
    // folder that holds them.
    for (const WideString& wsName : folders)
    {
        if (!IsDeviceFolderName(wsName))
            continue;
        WideString wsDevice = wsPath;
        AppendPathSeparator(wsDevice);
        wsDevice += wsName;
        m_Entries.push_back({WALK_ENTRY_FOLDER, 0, wsDevice, {}});
    }
}

// The results go into the caller's vectors and not into m_Entries, because entry refers into
// m_Entries and a push there could invalidate it.
bool CMultiPathOrderedWalk::OpenEntry(SOrderedWalkEntry& entry, int32_t iFileLevel, int32_t iFolderLevel,
                                      std::vector<SOrderedWalkEntry>& files, std::vector<SOrderedWalkEntry>& folders)
{
    TRACE_FRAME("MPOW::OE");
    const WideString wsPath = entry.GetFullPath();
    bool bStop = false;
    bool bDescend = true;
    m_pHandler->OnDirectoryFound(wsPath, &bStop, entry.m_iLevel, &bDescend);
    if (bStop)
        return false;
    // The entry stays on the stack as opened, below the contents pushed later, so OnDirectoryDone
    // comes after them. A folder the handler declined is marked too and is reported done without
    // having been listed. After a stop the mark is not set, and a later step opens the folder
    // again.
    entry.m_iType = WALK_ENTRY_OPENED_FOLDER;
    if (!bDescend)
        return true;
    std::vector<WideString> fileNames, folderNames;
    ListFolder(wsPath, fileNames, folderNames);
    for (WideString& wsName : folderNames)
        folders.push_back({WALK_ENTRY_FOLDER, iFolderLevel, wsPath, std::move(wsName)});
    for (WideString& wsName : fileNames)
        files.push_back({WALK_ENTRY_FILE, iFileLevel, wsPath, std::move(wsName)});
    return true;
}

void CMultiPathOrderedWalk::SortDescending(std::vector<SOrderedWalkEntry>& entries)
{
    TRACE_FRAME("MPOW::SD");
    // The stack is handled from the back, so of "2024_01_02" and "2024_01_01" the latter ends up
    // last and goes first. The stable sort leaves equal names in the order they were gathered.
    std::stable_sort(entries.begin(), entries.end(), [](const SOrderedWalkEntry& a, const SOrderedWalkEntry& b) {
        return a.m_wsName > b.m_wsName;
    });
}

void CMultiPathOrderedWalk::Append(std::vector<SOrderedWalkEntry>& entries)
{
    TRACE_FRAME("MPOW::Ap");
    for (SOrderedWalkEntry& entry : entries)
        m_Entries.push_back(std::move(entry));
}

bool CMultiPathOrderedWalk::OpenRoots()
{
    TRACE_FRAME("MPOW::OR");
    // After Clear the counter goes from 0 to 2, so files found in the roots get level 1 and
    // folders level 2. Later expansions use 3 and 4, then 5 and 6, which makes level 2 the mark of
    // a folder directly below a root.
    m_iExpansionCounter += 2;
    std::vector<SOrderedWalkEntry> files, folders;
    bool bGoOn = true;
    // Nothing is appended until the loop is over, so the references handed to OpenEntry stay
    // valid.
    const size_t uiRoots = m_Entries.size();
    for (size_t i = 0; i < uiRoots && bGoOn; ++i)
    {
        bGoOn = OpenEntry(m_Entries[i], m_iExpansionCounter - 1, m_iExpansionCounter, files, folders);
    }
    SortDescending(files);
    SortDescending(folders);
    // Folders go above files, so the folders below the roots are worked through before the files
    // lying directly in the roots.
    Append(files);
    Append(folders);
    return bGoOn;
}

bool CMultiPathOrderedWalk::Step()
{
    TRACE_FRAME("MPOW::St");
    if (m_Entries.empty())
        return true;
    SOrderedWalkEntry& last = m_Entries.back();
    bool bStop = false;
    if (last.m_iType == WALK_ENTRY_FILE || last.m_iType == WALK_ENTRY_OPENED_FOLDER)
    {
        const bool bFile = last.m_iType == WALK_ENTRY_FILE;
        // The type and path are copied before pop_back, which ends the life of the entry last
        // refers to. Popping before the callback also means that a stop does not bring the same
        // entry back in the next run.
        const WideString wsPath = last.GetFullPath();
        m_Entries.pop_back();
        if (bFile)
            m_pHandler->OnFile(wsPath, &bStop, 0);
        else
            m_pHandler->OnDirectoryDone(wsPath, &bStop, 1);
        return !bStop;
    }
    m_iExpansionCounter += 2;
    const int32_t iFileLevel = m_iExpansionCounter - 1;
    const int32_t iFolderLevel = m_iExpansionCounter;
    std::vector<SOrderedWalkEntry> gathered;
    size_t uiIndex = m_Entries.size() - 1;
    const int32_t iRunLevel = m_Entries[uiIndex].m_iLevel;
    const WideString wsRunName = m_Entries[uiIndex].m_wsName;
    bool bGoOn = true;
    // Goes down the stack from the top while the entries are unopened folders of the same level
    // and name. If two roots each hold "2024_05_01", both are opened in one step, and a file from
    // 10 o'clock in one comes before a file from 11 o'clock in the other.
    while (true)
    {
        std::vector<SOrderedWalkEntry> files, folders;
        bGoOn = OpenEntry(m_Entries[uiIndex], iFileLevel, iFolderLevel, files, folders);
        // The folder at which the stop came is still unopened and lies below the contents appended
        // further down, so it gets its turn after them.
        if (!bGoOn)
            break;
        for (SOrderedWalkEntry& entry : files)
            gathered.push_back(std::move(entry));
        for (SOrderedWalkEntry& entry : folders)
            gathered.push_back(std::move(entry));
        if (uiIndex == 0)
            break;
        const SOrderedWalkEntry& previous = m_Entries[uiIndex - 1];
        // The sort put equal names next to each other, so the first mismatch ends the run. The
        // level test keeps folders from different expansions apart.
        if (previous.m_iType != WALK_ENTRY_FOLDER || previous.m_iLevel != iRunLevel || previous.m_wsName != wsRunName)
            break;
        --uiIndex;
    }
    // What the folders opened before a stop held is kept, so that their
    // contents are still walked.
    SortDescending(gathered);
    Append(gathered);
    return bGoOn;
}

bool CMultiPathOrderedWalk::Run()
{
    TRACE_FRAME("MPOW::Run");
    // A stop leaves the remaining entries on the stack, and the next call continues with them.
    while (!m_Entries.empty())
    {
        if (!Step())
            return false;
    }
    return true;
}

// ---- The remover -------------------------------------------------------------------

COldFilesRemover::COldFilesRemover() : m_Walk(this)
{
    // The walk stores a pointer to this object as its handler, so the remover must stay at its
    // address; this is also why it cannot be copied.
    TRACE_FRAME("OFR::OFR");
    m_QueryDiskSpace = [](const WideString& wsFolder, uint64_t& ullTotal, uint64_t& ullFree) {
        return GetDiskFreeSpace(wsFolder, ullTotal, ullFree);
    };
}

// The gap between the marks keeps a run from starting again after every small write. For a total
// of 1000 and no threshold the marks are 50 and 100; with a threshold of 100 they are 50 and 150.
void COldFilesRemover::ComputeMarks(uint64_t ullTotal, int64_t llSizeSplitThreshold, uint64_t& ullLowMark,
                                    uint64_t& ullHighMark)
{
    TRACE_FRAME("OFR::CM");
    const double dTotal = static_cast<double>(ullTotal);
    ullLowMark = static_cast<uint64_t>(dTotal * 0.05);
    if (llSizeSplitThreshold < 1)
    {
        ullHighMark = static_cast<uint64_t>(dTotal * 0.1);
        return;
    }
    ullHighMark = static_cast<uint64_t>(llSizeSplitThreshold) + ullLowMark;
    // A target as large as the volume could not be reached. With a total of 1000 and a threshold
    // of 960 the sum is 1010, so the high mark becomes 700.
    if (ullHighMark >= ullTotal)
        ullHighMark = static_cast<uint64_t>(dTotal * 0.7);
}

bool COldFilesRemover::MeasureDisk()
{
    TRACE_FRAME("OFR::MD");
    if (!m_pConfiguration || !m_QueryDiskSpace)
        return false;
    const WideString& wsRoot = m_pConfiguration->GetRootDirectory(RECORDING_FOLDER_KIND_RECORDINGS);
    if (wsRoot.empty())
        return false;
    // The query fills locals, so a failed one leaves the last good figures in place.
    uint64_t ullTotal = 0, ullFree = 0;
    if (!m_QueryDiskSpace(wsRoot, ullTotal, ullFree))
        return false;
    m_uiNumTotalBytes = ullTotal;
    m_uiNumBytesFree = ullFree;
    return true;
}

bool COldFilesRemover::RemoveOldFiles()
{
    TRACE_FRAME("OFR::ROF");
    if (!m_pConfiguration)
        return false;
    {
        // The lock covers just the flag and is not held during the run, so a second caller returns
        // at once instead of waiting for the deletions.
        CMutualExclusionLock lock(m_Lock);
        if (m_bRunning)
            return true;
        m_bRunning = true;
    }
    // Resets the flag on every return below; without it an early exit would block all later runs
    // and deletions.
    struct SRunningReset
    {
        COldFilesRemover* m_pRemover;
        ~SRunningReset()
        {
            CMutualExclusionLock lock(m_pRemover->m_Lock);
            m_pRemover->m_bRunning = false;
        }
    } reset{this};

    const WideString wsRoot = m_pConfiguration->GetRootDirectory(RECORDING_FOLDER_KIND_RECORDINGS);
    if (wsRoot.empty())
        return false;
    if (!MeasureDisk() || m_uiNumTotalBytes == 0)
        return false;
    uint64_t ullLow = 0, ullHigh = 0;
    ComputeMarks(m_uiNumTotalBytes, m_pConfiguration->m_llFileSizeSplitThreshold, ullLow, ullHigh);
    // On a tiny volume both marks round down to 0, and there is no range to work in.
    if (ullLow >= ullHigh)
        return false;
    // Free space exactly at the low mark already starts a run.
    if (m_uiNumBytesFree > ullLow)
        return true;
    m_uiTargetFreeBytes = ullHigh;
    m_bDeletedInRun = false;
    // Entries left from a stopped run are continued without listing the opened folders again.
    // Files added to those folders since then are found once the stack has run out and a later
    // call builds a new one.
    if (m_Walk.IsEmpty())
    {
        // The list is already empty here; the call matters for the expansion counter, since
        // OnDirectoryFound relies on the first expansion giving level 2.
        m_Walk.Clear();
        m_Walk.AddRoot(wsRoot);
        if (m_pConfiguration->HasSeparateDownloadsDirectory())
            m_Walk.AddRoot(m_pConfiguration->GetRootDirectory(RECORDING_FOLDER_KIND_DOWNLOADS));
        if (m_Walk.OpenRoots())
            m_Walk.Run();
    }
    else
        m_Walk.Run();
    return m_bDeletedInRun;
}

// Never asks for a stop. AddRoot has already pushed the device folders found below a root, so
// descending into them here as well would list their contents twice.
void COldFilesRemover::OnDirectoryFound(const WideString& wsPath, bool*, int32_t iLevel, bool* pbDescend)
{
    TRACE_FRAME("OFR::ODF");
    // Per-device folders are roots of their own.
    if (iLevel == 2 && IsDeviceFolderName(LastComponent(wsPath)))
        *pbDescend = false;
}

void COldFilesRemover::OnDirectoryDone(const WideString& wsPath, bool*, int32_t)
{
    TRACE_FRAME("OFR::ODD");
    std::string strPath;
    int iError = 0;
    // The link test is repeated because the entry may have been listed in an earlier run. A folder
    // that cannot be removed is logged and the walk goes on.
    if (ToSystemPath(wsPath, strPath) && !PlatformIsSymbolicLink(strPath.c_str()) &&
        PlatformRemoveDirectory(strPath.c_str(), &iError))
    {
        ++m_iNumDirsDeleted;
        m_bDeletedInRun = true;
        LogName(LOG_LEVEL_STATUS, u"Old file remover deleted directory", wsPath);
        return;
    }
    LogName(LOG_LEVEL_WARNING, u"Old file remover failed to delete directory", wsPath);
}

// The early returns leave *pbStop alone, so a file that is passed over does not end the walk. Its
// entry is already off the stack and comes up again only in a newly built walk.
void COldFilesRemover::OnFile(const WideString& wsPath, bool* pbStop, int32_t)
{
    TRACE_FRAME("OFR::OF");
    if (!m_pConfiguration)
        return;
    // One test for both namings of recordings: with names in files the tree
    // still holds files the server did not write.
    if (!IsServerFileName(wsPath) && !IsRecordingSetFileName(LastComponent(wsPath)))
        return;
    if (IsFileInUse(wsPath) || IsSymbolicLink(wsPath))
        return;
    std::string strPath;
    int iError = 0;
    if (!ToSystemPath(wsPath, strPath) || !PlatformDeleteFile(strPath.c_str(), &iError))
    {
        LogName(LOG_LEVEL_WARNING, u"Old file remover failed to delete file", wsPath);
        return;
    }
    ++m_iNumFilesDeleted;
    m_bDeletedInRun = true;
    LogName(LOG_LEVEL_STATUS, u"Old file remover deleted file", wsPath);
    // The disk is measured after each deletion, so no more files go than the target needs. If
    // measuring fails the walk stops too, rather than deleting without knowing the free space.
    if (!MeasureDisk() || m_uiNumBytesFree >= m_uiTargetFreeBytes)
        *pbStop = true;
}

bool COldFilesRemover::IsFileInUse(const WideString& wsPath)
{
    TRACE_FRAME("OFR::IFIU");
    WideString wsFolder = wsPath;
    WideString wsName;
    SplitFileNameFromPath(wsFolder, wsName);
    RemoveTrailingPathSeparator(wsFolder);
    if (m_IsWritingFile && m_pConfiguration)
    {
        // The folder as the recorders know it: relative to the recordings root.
        WideString wsRoot = m_pConfiguration->GetRootDirectory(RECORDING_FOLDER_KIND_RECORDINGS);
        RemoveTrailingPathSeparator(wsRoot);
        WideString wsRelative;
        // The separator test keeps a sibling with the same beginning apart: for the root "/rec",
        // "/rec/a" gives "a", but "/rec2/a" does not match. A folder outside the recordings root,
        // such as one in a separate downloads tree, is passed on with its full path.
        if (wsFolder.size() > wsRoot.size() && wsFolder.compare(0, wsRoot.size(), wsRoot) == 0 &&
            IsPathSeparator(wsFolder[wsRoot.size()]))
            wsRelative = wsFolder.substr(wsRoot.size() + 1);
        else if (wsFolder == wsRoot)
            wsRelative.clear();
        else
            wsRelative = wsFolder;
        // Every file of the set shares the base name of the index file the
        // recorder keeps open.
        const size_t uiDot = wsName.rfind(u'.');
        // "10_20_30_1_2.jpg" is checked as "10_20_30_1_2.mif", so the files of a set are kept as
        // long as its index is being written.
        const WideString wsIndexName = (uiDot == WideString::npos ? wsName : wsName.substr(0, uiDot)) + u".mif";
        if (m_IsWritingFile(wsRelative, wsName) || m_IsWritingFile(wsRelative, wsIndexName))
            return true;
    }
    int32_t iDeviceID = 0;
    if (!IsLocationsFileName(wsName, iDeviceID) && !IsEventsFileName(wsName, iDeviceID) &&
        !IsLogFileName(wsName, iDeviceID))
        return false;
    // The histories and logs append to today's files.
    uint64_t ullLastWrite = 0;
    SDateTime written, today;
    // When the date cannot be found out the file counts as in use and is kept.
    if (!GetFileTimes(wsPath, nullptr, nullptr, &ullLastWrite) || !FileTimeToLocalDateTime(ullLastWrite, written) ||
        !GetLocalDateTime(today))
        return true;
    // Both dates are local, so the protection ends at local midnight.
    return written.m_iYear == today.m_iYear && written.m_iMonth == today.m_iMonth && written.m_iDay == today.m_iDay;
}

// Works on a stack of its own and leaves the position of m_Walk as it is. Unlike OnFile it does
// not ask whether the server wrote a file; only files in use are kept.
int32_t COldFilesRemover::RemoveAllFiles(const WideString& wsRelativePath, int32_t iRootKind)
{
    TRACE_FRAME("OFR::RAF");
    if (!m_pConfiguration)
        return 0;
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_bRunning)
            return 1;
        m_bRunning = true;
    }
    int32_t iDeleted = 0;
    WideString wsRoot = m_pConfiguration->GetRootDirectory(iRootKind);
    RemoveTrailingPathSeparator(wsRoot);
    WideString wsRelative = wsRelativePath;
    RemoveTrailingPathSeparator(wsRelative);
    std::vector<SOrderedWalkEntry> entries;
    // The path comes from a viewer's command: it stays below the root and
    // goes through no link.
    if (!wsRoot.empty() && IsSafeRelativePath(wsRelative) && !HasLinkBelowRoot(wsRoot, wsRelative))
    {
        // The name may have several components here, and the named folder is itself deleted at the
        // end. With an empty path the children of the root are pushed instead, so the root never
        // becomes an entry.
        if (!wsRelative.empty())
            entries.push_back({WALK_ENTRY_FOLDER, 0, wsRoot, wsRelative});
        else
        {
            std::vector<WideString> files, folders;
            ListFolder(wsRoot, files, folders);
            for (WideString& wsName : folders)
                entries.push_back({WALK_ENTRY_FOLDER, 0, wsRoot, std::move(wsName)});
            for (WideString& wsName : files)
                entries.push_back({WALK_ENTRY_FILE, 0, wsRoot, std::move(wsName)});
        }
    }
    while (!entries.empty())
    {
        SOrderedWalkEntry& last = entries.back();
        const WideString wsPath = last.GetFullPath();
        std::string strPath;
        int iError = 0;
        if (last.m_iType == WALK_ENTRY_FOLDER)
        {
            // Marked before the pushes, since they may move the vector's storage and leave last
            // dangling. The folder comes up again once its contents are gone and is then removed.
            last.m_iType = WALK_ENTRY_OPENED_FOLDER;
            std::vector<WideString> files, folders;
            ListFolder(wsPath, files, folders);
            for (WideString& wsName : folders)
                entries.push_back({WALK_ENTRY_FOLDER, 0, wsPath, std::move(wsName)});
            for (WideString& wsName : files)
                entries.push_back({WALK_ENTRY_FILE, 0, wsPath, std::move(wsName)});
            continue;
        }
        const bool bFile = last.m_iType == WALK_ENTRY_FILE;
        entries.pop_back();
        if (bFile)
        {
            // A folder that keeps such a file is still tried later, and its failed removal is
            // logged.
            if (IsFileInUse(wsPath))
                continue;
            if (ToSystemPath(wsPath, strPath) && PlatformDeleteFile(strPath.c_str(), &iError))
            {
                ++iDeleted;
                ++m_iNumFilesDeleted;
                LogName(LOG_LEVEL_STATUS, u"Deleted file", wsPath);
            }
            else
                LogName(LOG_LEVEL_WARNING, u"Failed to delete file", wsPath);
            continue;
        }
        if (ToSystemPath(wsPath, strPath) && PlatformRemoveDirectory(strPath.c_str(), &iError))
        {
            ++iDeleted;
            LogName(LOG_LEVEL_STATUS, u"Deleted directory", wsPath);
        }
        else
            LogName(LOG_LEVEL_WARNING, u"Failed to delete directory", wsPath);
    }
    // A refused path leaves the stack empty and also arrives here with 0 deleted, so this one
    // reset serves every way out after the flag was set.
    CMutualExclusionLock lock(m_Lock);
    m_bRunning = false;
    return iDeleted;
}

void COldFilesRemover::LogName(int iLevel, const char16_t* wszText, const WideString& wsPath)
{
    TRACE_FRAME("OFR::LN");
    // Checked first so that no XML document is built for a message that would not be logged.
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementWText(message, u"Name", wsPath.c_str());
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}
