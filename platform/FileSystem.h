#pragma once
// Files and folders as the server's file layer expects them of the system:
// opens with share modes, folder listings with entry kinds, file times with a
// creation time, moves that never replace, copies that do. Paths are UTF-8
// with '/' separators; failures return false or -1 with an errno value in
// *piError.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Open modes, numbered as the file layer numbers them.
constexpr int PLATFORM_OPEN_READ = 1;            // read; the file must exist
constexpr int PLATFORM_OPEN_CREATE_ALWAYS = 2;   // read and write; created, or emptied
constexpr int PLATFORM_OPEN_ALWAYS = 3;          // read and write; created when missing
constexpr int PLATFORM_OPEN_EXISTING = 4;        // read and write; the file must exist

// Opens a regular file (folders, pipes and devices are refused, a pipe
// without blocking). Without bShared the file is opened exclusively: no other
// open of it may exist and none succeeds meanwhile; shared opens exclude only
// exclusive ones. The exclusion holds between opens made through this call
// (advisory locks); a refused open leaves an existing file untouched and fails
// with EBUSY. Returns the descriptor or -1.
int PlatformOpenFile(const char* szPath, int iMode, bool bShared, int* piError);
void PlatformCloseFile(int iFile);

// Transfers until all bytes moved, the end of the file, or an error; the bytes
// moved, or -1 when an error came before any byte.
int64_t PlatformReadFile(int iFile, void* pBuffer, size_t uiCount, int* piError);
int64_t PlatformWriteFile(int iFile, const void* pData, size_t uiCount, int* piError);
bool PlatformSetFilePosition(int iFile, uint64_t ullPosition, int* piError);
bool PlatformGetFilePosition(int iFile, uint64_t* pullPosition, int* piError);
bool PlatformGetFileSize(int iFile, uint64_t* pullSize, int* piError);
bool PlatformFlushFile(int iFile, int* piError);

// File times in FILETIME units (100 ns since 1601-01-01 UTC).
struct SPlatformFileTimes
{
    uint64_t m_ullCreation;
    uint64_t m_ullLastAccess;
    uint64_t m_ullLastWrite;
};

// The extended attribute that keeps the creation time the server gave a file
// (8 bytes, little-endian FILETIME units): the system cannot set birth times.
constexpr const char* PLATFORM_CREATION_TIME_ATTRIBUTE = "user.velvane.creation_time";

// Times of a file or folder. Creation is the kept creation time, else the
// file system's birth time, else the last write time. *pbOpened tells whether
// the entry could be reached at all.
bool PlatformGetFileTimes(const char* szPath, SPlatformFileTimes* pTimes, bool* pbOpened, int* piError);
// Sets the given times (null ones stay). The entry is opened exclusively
// first; *pbOpened false means it could not be (missing, or open elsewhere).
bool PlatformSetFileTimes(const char* szPath, const uint64_t* pullCreation, const uint64_t* pullLastAccess,
                          const uint64_t* pullLastWrite, bool* pbOpened, int* piError);

bool PlatformDeleteFile(const char* szPath, int* piError);
bool PlatformRemoveDirectory(const char* szPath, int* piError);
// Creates one folder; an existing entry fails with EEXIST.
bool PlatformCreateDirectory(const char* szPath, int* piError);
bool PlatformIsDirectory(const char* szPath);
// True when the entry itself is a symbolic link (the link is not followed),
// dangling links included.
bool PlatformIsSymbolicLink(const char* szPath);
// Moves or renames a file or folder; an existing target fails with EEXIST.
bool PlatformMoveNoReplace(const char* szOldPath, const char* szNewPath, int* piError);
// Copies a regular file, replacing an existing target; copying a file onto
// itself fails and leaves it intact.
bool PlatformCopyFile(const char* szSource, const char* szTarget, int* piError);

// Volume size and the bytes free for the calling account.
bool PlatformGetDiskSpace(const char* szPath, uint64_t* pullTotal, uint64_t* pullFree, int* piError);

enum EPlatformEntryKind
{
    pekOther = 0,   // pipes, sockets, devices, dangling links
    pekFile = 1,    // regular file (through links)
    pekFolder = 2,  // folder (through links)
};

struct SPlatformDirectoryEntry
{
    std::string m_strName;
    EPlatformEntryKind m_eKind;
};

// The folder's entries except "." and "..", in the order the system gives them.
bool PlatformListDirectory(const char* szPath, std::vector<SPlatformDirectoryEntry>& entries, int* piError);
