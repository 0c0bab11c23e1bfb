#include "foundation/FileSaving.h"

#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::atomic<PFN_FILE_SAVING_FAULT> g_pfnFaultHook{nullptr};
std::atomic<void*> g_pFaultContext{nullptr};

const char* const kStepNames[fssStepCount] = {
    "create temporary file", "write", "flush file", "close file", "keep backup", "replace", "flush folder",
};

// The injected errno of the step, 0 when the step is to run.
int InjectedFault(EFileSavingStep eStep)
{
    PFN_FILE_SAVING_FAULT pfnHook = g_pfnFaultHook.load(std::memory_order_acquire);
    return pfnHook ? pfnHook(eStep, g_pFaultContext.load(std::memory_order_acquire)) : 0;
}

// Runs the system call of a step unless the hook fails it; errno on failure.
template <typename FCall>
int RunStep(EFileSavingStep eStep, FCall fnCall)
{
    if (int iFault = InjectedFault(eStep))
        return iFault;
    return fnCall() ? 0 : (errno != 0 ? errno : EIO);
}

bool WriteAll(int iFile, std::string_view svPiece)
{
    TRACE_FRAME("::WA");
    const char* p = svPiece.data();
    size_t uiLeft = svPiece.size();
    while (uiLeft > 0)
    {
        ssize_t llWritten = write(iFile, p, uiLeft);
        if (llWritten < 0 && errno == EINTR)
            continue;
        if (llWritten <= 0)
        {
            if (llWritten == 0)
                errno = ENOSPC;
            return false;
        }
        p += llWritten;
        uiLeft -= static_cast<size_t>(llWritten);
    }
    return true;
}

// The folder part of a system path ("." for a bare name).
std::string FolderOf(const std::string& strPath)
{
    size_t uiSlash = strPath.rfind('/');
    if (uiSlash == std::string::npos)
        return ".";
    if (uiSlash == 0)
        return "/";
    return strPath.substr(0, uiSlash);
}

bool SyncFolder(const std::string& strFolder)
{
    TRACE_FRAME("::SF");
    int iFolder = open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFolder < 0)
        return false;
    bool bSynced = fsync(iFolder) == 0;
    int iError = errno;
    close(iFolder);
    errno = iError;
    return bSynced;
}

// The old target becomes the backup while the target stays in place: a hard
// link under a scratch name renamed over the backup. A file system without
// hard links gets a plain rename (the target is then missing until the
// replace, and a reader falls back to the backup meanwhile).
bool KeepBackup(const std::string& strPath, const std::string& strBackup)
{
    TRACE_FRAME("::KB");
    std::string strScratch = strBackup + ".new";
    unlink(strScratch.c_str());
    if (link(strPath.c_str(), strScratch.c_str()) == 0)
    {
        chmod(strScratch.c_str(), S_IRUSR | S_IWUSR);
        if (rename(strScratch.c_str(), strBackup.c_str()) == 0)
            return true;
        int iError = errno;
        unlink(strScratch.c_str());
        errno = iError;
        return false;
    }
    if (errno == ENOENT)
        return true;  // no old target: nothing to keep
    if (errno != EPERM && errno != EXDEV && errno != ENOTSUP && errno != EMLINK && errno != ENOSYS)
        return false;
    return rename(strPath.c_str(), strBackup.c_str()) == 0;
}
}  // namespace

void RemoveLeftoverSaveFiles(WideStringView wsvPath, WideStringView wsvBackupPath)
{
    TRACE_FRAME("RLSF");
    WideString wstrFolder(wsvPath), wstrName;
    SplitFileNameFromPath(wstrFolder, wstrName);
    if (wstrName.empty())
        return;
    if (wstrFolder.empty())
        wstrFolder.assign(1, u'.');
    // The temporaries are the target's name, ".tmp-" and six characters.
    WideString wstrPrefix = wstrName;
    wstrPrefix += u".tmp-";
    std::vector<WideString> names;
    ListFiles(wstrFolder, wstrPrefix + u"??????", names);
    for (const WideString& wstrFound : names)
    {
        if (wstrFound.size() == wstrPrefix.size() + 6 && wstrFound.compare(0, wstrPrefix.size(), wstrPrefix) == 0)
        {
            WideString wstrLeftover = wstrFolder;
            AppendPathSeparator(wstrLeftover);
            DeleteFileLogged(wstrLeftover + wstrFound);
        }
    }
    if (!wsvBackupPath.empty())
    {
        WideString wstrScratch = WideString(wsvBackupPath) + u".new";
        if (FileExists(wstrScratch))
            DeleteFileLogged(wstrScratch);
    }
}

void SetFileSavingFaultHook(PFN_FILE_SAVING_FAULT pfnHook, void* pContext)
{
    TRACE_FRAME("SFSFH");
    g_pFaultContext.store(pContext, std::memory_order_release);
    g_pfnFaultHook.store(pfnHook, std::memory_order_release);
}

bool SaveFileAtomically(WideStringView wsvPath, std::initializer_list<std::string_view> pieces,
                        WideStringView wsvBackupPath)
{
    TRACE_FRAME("SFA");
    WideString wstrPath(wsvPath);
    const char16_t* wszPath = wstrPath.c_str();
    TRACE_WATCH(wszPath);
    std::string strPath, strBackup;
    if (wstrPath.empty() || !ToSystemPath(wstrPath, strPath) ||
        (!wsvBackupPath.empty() && !ToSystemPath(wsvBackupPath, strBackup)))
    {
        LogSystemError(EINVAL, "Error saving file %ls", wszPath);
        return false;
    }

    int iStep = fssCreateTemporary;
    TRACE_WATCH(iStep);
    std::vector<char> temporaryName(strPath.begin(), strPath.end());
    static const char kSuffix[] = ".tmp-XXXXXX";
    temporaryName.insert(temporaryName.end(), kSuffix, kSuffix + sizeof(kSuffix));
    int iFile = -1;
    int iError = RunStep(fssCreateTemporary, [&] {
        iFile = mkostemp(temporaryName.data(), O_CLOEXEC);
        return iFile >= 0 && fchmod(iFile, S_IRUSR | S_IWUSR) == 0;
    });
    bool bCreated = iFile >= 0;
    if (iError == 0)
    {
        iStep = fssWrite;
        for (std::string_view svPiece : pieces)
        {
            iError = RunStep(fssWrite, [&] { return WriteAll(iFile, svPiece); });
            if (iError != 0)
                break;
        }
    }
    if (iError == 0)
    {
        iStep = fssSyncFile;
        iError = RunStep(fssSyncFile, [&] { return fsync(iFile) == 0; });
    }
    if (iFile >= 0)
    {
        // Closed whatever happened before; its failure counts only when all
        // went well so far (a delayed write error surfaces here).
        int iCloseError = InjectedFault(fssCloseFile);
        if (close(iFile) != 0 && iCloseError == 0)
            iCloseError = errno != 0 ? errno : EIO;
        if (iCloseError != 0 && iError == 0)
        {
            iStep = fssCloseFile;
            iError = iCloseError;
        }
        iFile = -1;
    }
    if (iError == 0 && !strBackup.empty())
    {
        iStep = fssKeepBackup;
        int iBackupError = RunStep(fssKeepBackup, [&] { return KeepBackup(strPath, strBackup); });
        if (iBackupError != 0)
            LogSystemError(iBackupError, "Error keeping %ls as backup", wszPath);
    }
    if (iError == 0)
    {
        iStep = fssReplace;
        iError = RunStep(fssReplace, [&] { return rename(temporaryName.data(), strPath.c_str()) == 0; });
    }
    if (iError != 0)
    {
        if (bCreated)
            unlink(temporaryName.data());
        LogSystemError(iError, "Error saving file %ls (%s)", wszPath, kStepNames[iStep]);
        return false;
    }
    iStep = fssSyncFolder;
    iError = RunStep(fssSyncFolder, [&] { return SyncFolder(FolderOf(strPath)); });
    if (iError != 0)
    {
        // The new content is in place but may not survive a power cut.
        LogSystemError(iError, "Error saving file %ls (%s)", wszPath, kStepNames[iStep]);
        return false;
    }
    return true;
}
