/*
 * Wraps Linux file calls so that they report failure through a return value plus an optional errno
 * code. Opened files are regular files carrying a non-blocking flock that stands in for a share
 * mode; the lock lives as long as the descriptor, so closing it gives the lock up. Reads and
 * writes loop over interruptions and short transfers, and the copy is built on the same open, read
 * and write functions. Timestamps cross the interface as FILETIME units, with the creation time
 * kept in an extended attribute because the system offers no call to set it.
 */
#include "platform/FileSystem.h"

#include "platform/Clock.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{
void SetError(int* piError, int iError)
{
    if (piError)
        *piError = iError;
}

// Call this directly after the failing call: a close in between could overwrite errno. Where
// cleanup comes first, the callers below save errno themselves.
bool Fail(int* piError)
{
    SetError(piError, errno);
    return false;
}

// Takes the share-mode lock without waiting: exclusive opens stand alone,
// shared opens only exclude exclusive ones.
bool LockForShareMode(int iFile, bool bShared, int* piError)
{
    int iResult;
    do
        iResult = flock(iFile, (bShared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    while (iResult != 0 && errno == EINTR);
    if (iResult == 0)
        return true;
    // A conflicting lock is reported as EBUSY, so callers can tell a sharing conflict from other
    // errors.
    SetError(piError, errno == EWOULDBLOCK ? EBUSY : errno);
    return false;
}

int OpenRetrying(const char* szPath, int iFlags, mode_t uiMode = 0)
{
    int iFile;
    do
        iFile = open(szPath, iFlags, uiMode);
    while (iFile < 0 && errno == EINTR);
    return iFile;
}

// Second 0 with 250 ns gives 116444736000000002: the epoch offset plus two whole units, the
// remaining 50 ns being dropped. Times before 1601 become 0.
uint64_t TimestampToFileTime(int64_t llSeconds, uint32_t uiNanoseconds)
{
    int64_t llSince1601 = llSeconds + FILETIME_UNIX_EPOCH_SECONDS;
    if (llSince1601 < 0)
        return 0;
    return static_cast<uint64_t>(llSince1601) * FILETIME_UNITS_PER_SECOND + uiNanoseconds / 100;
}

// The division rounds down before the epoch is subtracted, so the nanoseconds stay non-negative
// even before 1970: 116444735995000000 gives second -1 and 500000000 ns.
timespec FileTimeToTimespec(uint64_t ullFileTime)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(ullFileTime / FILETIME_UNITS_PER_SECOND) - FILETIME_UNIX_EPOCH_SECONDS);
    ts.tv_nsec = static_cast<long>((ullFileTime % FILETIME_UNITS_PER_SECOND) * 100);
    return ts;
}

// Copies from the current position of both descriptors to the end of the source, in the kernel
// where possible and through a buffer otherwise.
bool CopyBytes(int iSource, int iTarget, int* piError)
{
    bool bKernelCopy = true;
    for (;;)
    {
        if (bKernelCopy)
        {
            // Null offsets make the call use and advance both file positions. That lets the
            // buffered path take over exactly where the kernel copy stopped, and lets the loop
            // simply repeat until 0 marks the end.
            ssize_t iCopied = copy_file_range(iSource, nullptr, iTarget, nullptr, size_t(1) << 30, 0);
            if (iCopied == 0)
                return true;
            if (iCopied > 0)
                continue;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
                return Fail(piError);
            bKernelCopy = false; // file systems that cannot copy in the kernel
        }
        char buffer[65536];
        int64_t llRead = PlatformReadFile(iSource, buffer, sizeof(buffer), piError);
        if (llRead < 0)
            return false;
        if (llRead == 0)
            return true;
        // A short write counts as failure, since the bytes already read would otherwise be lost
        // from the copy.
        if (PlatformWriteFile(iTarget, buffer, static_cast<size_t>(llRead), piError) != llRead)
        {
            if (piError && *piError == 0)
                *piError = EIO;
            return false;
        }
    }
}
}

// Returns a locked descriptor for a regular file, or -1. The order is open, check the type, lock,
// truncate, then restore blocking mode; the first failure stops the later steps.
int PlatformOpenFile(const char* szPath, int iMode, bool bShared, int* piError)
{
    int iFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    switch (iMode)
    {
    case PLATFORM_OPEN_READ: iFlags |= O_RDONLY; break;
    case PLATFORM_OPEN_CREATE_ALWAYS:
    // Both modes open alike here; the difference is the truncation, which waits until the lock is
    // held.
    case PLATFORM_OPEN_ALWAYS: iFlags |= O_RDWR | O_CREAT; break;
    case PLATFORM_OPEN_EXISTING: iFlags |= O_RDWR; break;
    default: SetError(piError, EINVAL); return -1;
    }
    // Opened without blocking so that a pipe in the way cannot hang the caller.
    int iFile = OpenRetrying(szPath, iFlags, 0666);
    if (iFile < 0)
    {
        SetError(piError, errno);
        return -1;
    }
    // The type is checked on the descriptor rather than the path, so the answer concerns the very
    // file that was opened.
    struct stat st{};
    int iError = 0;
    if (fstat(iFile, &st) != 0)
        iError = errno;
    else if (S_ISDIR(st.st_mode))
        iError = EISDIR;
    else if (!S_ISREG(st.st_mode))
        iError = EINVAL;
    // The lock comes before the truncation: a refused open leaves the file as it was.
    if (iError == 0 && LockForShareMode(iFile, bShared, &iError))
    {
        if (iMode == PLATFORM_OPEN_CREATE_ALWAYS && ftruncate(iFile, 0) != 0)
            iError = errno;
        else if (fcntl(iFile, F_SETFL, fcntl(iFile, F_GETFL) & ~O_NONBLOCK) != 0)
            iError = errno;
    }
    if (iError != 0)
    {
        // Closing also releases the lock if it was taken. The cause is already in iError, so close
        // cannot disturb it.
        close(iFile);
        SetError(piError, iError);
        return -1;
    }
    return iFile;
}

void PlatformCloseFile(int iFile)
{
    if (iFile >= 0)
        close(iFile);
}

// Reads until uiCount bytes have arrived or the file ends, so a smaller result normally means end
// of file and 0 means nothing was left. An error after some bytes returns those bytes without
// setting *piError; -1 is returned when the error comes before the first byte.
int64_t PlatformReadFile(int iFile, void* pBuffer, size_t uiCount, int* piError)
{
    size_t uiDone = 0;
    while (uiDone < uiCount)
    {
        ssize_t iRead = read(iFile, static_cast<char*>(pBuffer) + uiDone, uiCount - uiDone);
        if (iRead > 0)
            uiDone += static_cast<size_t>(iRead);
        else if (iRead == 0)
            break;
        else if (errno != EINTR)
        {
            if (uiDone == 0)
            {
                SetError(piError, errno);
                return -1;
            }
            break;
        }
    }
    return static_cast<int64_t>(uiDone);
}

int64_t PlatformWriteFile(int iFile, const void* pData, size_t uiCount, int* piError)
{
    size_t uiDone = 0;
    while (uiDone < uiCount)
    {
        ssize_t iWritten = write(iFile, static_cast<const char*>(pData) + uiDone, uiCount - uiDone);
        if (iWritten > 0)
            uiDone += static_cast<size_t>(iWritten);
        else if (iWritten < 0 && errno == EINTR)
            continue;
        else
        {
            // Unlike the read, a partial write does set the error: if 6 of 10 bytes fit before the
            // disk is full, the result is 6 with ENOSPC. Callers must therefore compare the result
            // with uiCount. A write of 0 bytes becomes EIO, which also keeps the loop from
            // spinning.
            SetError(piError, iWritten < 0 ? errno : EIO);
            return uiDone == 0 ? -1 : static_cast<int64_t>(uiDone);
        }
    }
    return static_cast<int64_t>(uiDone);
}

bool PlatformSetFilePosition(int iFile, uint64_t ullPosition, int* piError)
{
    // off_t is signed, so a larger value would turn negative in the cast.
    if (ullPosition > static_cast<uint64_t>(INT64_MAX))
    {
        SetError(piError, EINVAL);
        return false;
    }
    if (lseek(iFile, static_cast<off_t>(ullPosition), SEEK_SET) < 0)
        return Fail(piError);
    return true;
}

bool PlatformGetFilePosition(int iFile, uint64_t* pullPosition, int* piError)
{
    off_t llPosition = lseek(iFile, 0, SEEK_CUR);
    if (llPosition < 0)
        return Fail(piError);
    *pullPosition = static_cast<uint64_t>(llPosition);
    return true;
}

bool PlatformGetFileSize(int iFile, uint64_t* pullSize, int* piError)
{
    struct stat st{};
    if (fstat(iFile, &st) != 0)
        return Fail(piError);
    *pullSize = static_cast<uint64_t>(st.st_size);
    return true;
}

bool PlatformFlushFile(int iFile, int* piError)
{
    if (fsync(iFile) != 0)
        return Fail(piError);
    return true;
}

// *pbOpened separates a path that could not be opened from a failure to read its times afterwards.
bool PlatformGetFileTimes(const char* szPath, SPlatformFileTimes* pTimes, bool* pbOpened, int* piError)
{
    *pbOpened = false;
    // O_PATH refers to the entry without opening its contents, so no read permission on the file
    // is needed and no share-mode lock is involved.
    int iEntry = OpenRetrying(szPath, O_PATH | O_CLOEXEC);
    if (iEntry < 0)
        return Fail(piError);
    *pbOpened = true;
    struct statx stx{};
    if (statx(iEntry, "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME | STATX_BTIME, &stx) != 0)
    {
        int iError = errno;
        close(iEntry);
        SetError(piError, iError);
        return false;
    }
    close(iEntry);
    pTimes->m_ullLastAccess = TimestampToFileTime(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
    pTimes->m_ullLastWrite = TimestampToFileTime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    uint8_t kept[8];
    // The kept creation time wins if it has exactly 8 bytes. Otherwise the file system's birth
    // time is used, and failing that the last write time.
    if (getxattr(szPath, PLATFORM_CREATION_TIME_ATTRIBUTE, kept, sizeof(kept)) == static_cast<ssize_t>(sizeof(kept)))
    {
        uint64_t ullCreation = 0;
        // The bytes are stored lowest first, so going down from index 7 rebuilds the value: 34 12
        // followed by zeros (hex) gives 0x1234. PlatformSetFileTimes writes the same order.
        for (int i = 7; i >= 0; --i)
            ullCreation = (ullCreation << 8) | kept[i];
        pTimes->m_ullCreation = ullCreation;
    }
    else if (stx.stx_mask & STATX_BTIME)
        pTimes->m_ullCreation = TimestampToFileTime(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    else
        pTimes->m_ullCreation = pTimes->m_ullLastWrite;
    return true;
}

// A null time pointer leaves that time unchanged. Access and write times are set before the
// creation time, so a failure of the second step leaves the first one applied.
bool PlatformSetFileTimes(const char* szPath, const uint64_t* pullCreation, const uint64_t* pullLastAccess,
                          const uint64_t* pullLastWrite, bool* pbOpened, int* piError)
{
    *pbOpened = false;
    int iEntry = OpenRetrying(szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iEntry < 0)
        return Fail(piError);
    // The exclusive lock makes this fail with EBUSY while a PlatformOpenFile descriptor holds the
    // file, in which case *pbOpened stays false.
    if (!LockForShareMode(iEntry, false, piError))
    {
        close(iEntry);
        return false;
    }
    *pbOpened = true;
    int iError = 0;
    if (pullLastAccess || pullLastWrite)
    {
        timespec times[2];
        // UTIME_OMIT tells futimens to keep the time in that slot; index 0 is access and index 1
        // is modification.
        times[0] = pullLastAccess ? FileTimeToTimespec(*pullLastAccess) : timespec{0, UTIME_OMIT};
        times[1] = pullLastWrite ? FileTimeToTimespec(*pullLastWrite) : timespec{0, UTIME_OMIT};
        if (futimens(iEntry, times) != 0)
            iError = errno;
    }
    if (iError == 0 && pullCreation)
    {
        uint8_t kept[8];
        for (int i = 0; i < 8; ++i)
            kept[i] = static_cast<uint8_t>(*pullCreation >> (8 * i));
        if (fsetxattr(iEntry, PLATFORM_CREATION_TIME_ATTRIBUTE, kept, sizeof(kept), 0) != 0)
            iError = errno;
    }
    close(iEntry);
    if (iError != 0)
    {
        SetError(piError, iError);
        return false;
    }
    return true;
}

// Removes the name; descriptors still open on the file keep working until they are closed.
bool PlatformDeleteFile(const char* szPath, int* piError)
{
    if (unlink(szPath) != 0)
        return Fail(piError);
    return true;
}

// rmdir refuses a directory that is not empty.
bool PlatformRemoveDirectory(const char* szPath, int* piError)
{
    if (rmdir(szPath) != 0)
        return Fail(piError);
    return true;
}

// Creates one level: the parent must exist, and an existing entry at the path is an error.
bool PlatformCreateDirectory(const char* szPath, int* piError)
{
    if (mkdir(szPath, 0777) != 0)
        return Fail(piError);
    return true;
}

// stat follows links, so a link to a directory counts as one. Any failure, such as a missing path,
// reads as false.
bool PlatformIsDirectory(const char* szPath)
{
    struct stat st{};
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

bool PlatformIsSymbolicLink(const char* szPath)
{
    struct stat st{};
    // lstat looks at the link itself, so a dangling link is still recognised.
    return lstat(szPath, &st) == 0 && S_ISLNK(st.st_mode);
}

bool PlatformMoveNoReplace(const char* szOldPath, const char* szNewPath, int* piError)
{
    // The kernel tests for an existing target and renames in one step, so no other process can
    // create the target in between.
    if (renameat2(AT_FDCWD, szOldPath, AT_FDCWD, szNewPath, RENAME_NOREPLACE) != 0)
        return Fail(piError);
    return true;
}

bool PlatformCopyFile(const char* szSource, const char* szTarget, int* piError)
{
    int iSource = PlatformOpenFile(szSource, PLATFORM_OPEN_READ, true, piError);
    if (iSource < 0)
        return false;
    // Opened without truncating: the target may turn out to be the source.
    int iTarget = PlatformOpenFile(szTarget, PLATFORM_OPEN_ALWAYS, false, piError);
    // If both paths name one file, the exclusive lock wanted here conflicts with the shared one
    // the source holds, and the open is refused before anything is truncated.
    if (iTarget < 0)
    {
        close(iSource);
        return false;
    }
    bool bCopied = false;
    struct stat stSource{}, stTarget{};
    if (fstat(iSource, &stSource) != 0 || fstat(iTarget, &stTarget) != 0)
        SetError(piError, errno);
    else if (stSource.st_dev == stTarget.st_dev && stSource.st_ino == stTarget.st_ino)
        SetError(piError, EINVAL);
    else if (ftruncate(iTarget, 0) != 0)
        SetError(piError, errno);
    else
        bCopied = CopyBytes(iSource, iTarget, piError);
    close(iSource);
    // Closing the target can report a delayed write error, which turns a finished copy into a
    // failure. After an earlier failure the first error is kept.
    if (close(iTarget) != 0 && bCopied)
        bCopied = Fail(piError);
    return bCopied;
}

// The free figure counts the blocks available to unprivileged users, so it can be lower than the
// total unused space. Both counts are in f_frsize units: 1000 blocks of 4096 give 4096000 bytes.
bool PlatformGetDiskSpace(const char* szPath, uint64_t* pullTotal, uint64_t* pullFree, int* piError)
{
    struct statvfs sv{};
    int iResult;
    do
        iResult = statvfs(szPath, &sv);
    while (iResult != 0 && errno == EINTR);
    if (iResult != 0)
        return Fail(piError);
    *pullTotal = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
    *pullFree = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    return true;
}

// Appends to entries without clearing it, and entries found before a read error stay in it.
bool PlatformListDirectory(const char* szPath, std::vector<SPlatformDirectoryEntry>& entries, int* piError)
{
    int iFolder = OpenRetrying(szPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFolder < 0)
        return Fail(piError);
    // On success the stream owns the descriptor and closedir releases it; it needs its own close
    // just when fdopendir fails.
    DIR* pDir = fdopendir(iFolder);
    if (!pDir)
    {
        int iError = errno;
        close(iFolder);
        SetError(piError, iError);
        return false;
    }
    for (;;)
    {
        // readdir returns null both at the end and on error, and leaves errno alone at the end, so
        // it has to be zero before each call.
        errno = 0;
        dirent* pEntry = readdir(pDir);
        if (!pEntry)
        {
            int iError = errno;
            closedir(pDir);
            if (iError != 0)
            {
                SetError(piError, iError);
                return false;
            }
            return true;
        }
        const char* szName = pEntry->d_name;
        // Skips "." and ".." themselves; names such as ".a" or "..a" are listed.
        if (szName[0] == '.' && (szName[1] == 0 || (szName[1] == '.' && szName[2] == 0)))
            continue;
        EPlatformEntryKind eKind = pekOther;
        unsigned char uiType = pEntry->d_type;
        // Links are classified by their target, and file systems that give no type need a lookup
        // too. An entry whose lookup fails, such as a dangling link, is still listed, as pekOther.
        if (uiType == DT_LNK || uiType == DT_UNKNOWN)
        {
            struct stat st{};
            if (fstatat(dirfd(pDir), szName, &st, 0) == 0)
                uiType = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            else
                uiType = DT_UNKNOWN;
        }
        if (uiType == DT_REG)
            eKind = pekFile;
        else if (uiType == DT_DIR)
            eKind = pekFolder;
        entries.push_back({szName, eKind});
    }
}
