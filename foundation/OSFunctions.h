#pragma once
// Operating-system helpers: the current time in the program's time forms and
// its conversions to date-time records, system facts for the administration
// pages, disk space, file and folder operations that log their own failures,
// the process randomizer and the secure random bytes that every secret uses.
//
// Failures are logged at level 3 to g_pServiceTextLogger, only when it takes
// level 3, as "<what failed>: (<errno>) <system text>"; the function then
// returns false, 0 or -1 and nothing is retried. Paths are wide texts in
// which '\' and '/' both separate; a path holding a NUL unit is refused
// (EINVAL).

#include "foundation/DateTime.h"
#include "foundation/WideText.h"
#include "platform/Clock.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- Start-up, time and system facts ----------------------------------------

// Prepares the process for sockets: a write to a closed connection reports an
// error instead of ending the process. Returns 0.
int StartWinSock();

// The separator the server writes into paths.
constexpr char16_t GetPathSeparator()
{
    return u'/';
}

// Now (UTC) as FILETIME units: 100 ns since 1601-01-01.
uint64_t GetSystemTimeAsFileTime100ns();
// Now (UTC) in microseconds since 1601: the program's "now". Inline: read
// for every fix a device sends.
inline int64_t GetUtcMicrosecondsSince1601()
{
    return static_cast<int64_t>(GetSystemTimeFileTime() / 10);
}
// The same from the coarse wall clock (milliseconds of precision, a fraction
// of the cost): for stamps put on every fix a device sends.
inline int64_t GetCoarseUtcMicrosecondsSince1601()
{
    return static_cast<int64_t>(GetCoarseSystemTimeFileTime() / 10);
}
// Now (UTC) in whole seconds since 1970.
int64_t GetUtcSecondsSince1970();
// x 10; a negative value gives 0.
uint64_t MicrosecondsToFileTimeUnits(int64_t llMicroseconds);
// / 10.
int64_t FileTimeUnitsToMicroseconds(uint64_t ullFileTime);

// The same instant as a UTC record; false (record unchanged) before 1970.
bool FileTimeToDateTime(uint64_t ullFileTime, SDateTime& dateTime);
// Converted to local time first.
bool FileTimeToLocalDateTime(uint64_t ullFileTime, SDateTime& dateTime);
// The FILETIME of a UTC record (whole seconds). False for a record that names
// no real moment (month, day of the month, hour, minute or second out of
// range) or lies outside 1970 to 30827.
bool DateTimeToFileTime(uint64_t& ullFileTime, const SDateTime& dateTime);
// The UTC FILETIME of a local record.
bool LocalDateTimeToFileTime(uint64_t& ullFileTime, const SDateTime& dateTime);
// Now as a local record.
bool GetLocalDateTime(SDateTime& dateTime);
// Sets the system clock from a local record (needs the right to do so).
bool SetSystemTimeFromLocalDateTime(const SDateTime& dateTime);

// The system's text for an error number, cut at its first line end; empty
// when the system has none.
WideString GetSystemErrorText(int iError);
// Logs "<formatted text>: (<iError>) <system text>" at level 3 to
// g_pServiceTextLogger when it takes level 3.
void LogSystemError(int iError, const char* szFormat, ...);

// "Linux <release> <machine>", or "unknown"; never ends in a blank. Returns
// the FormatText result (-1 when the buffer is too small).
int GetOSVersionText(char* szBuffer, int iBufferSize);
// Logical processors.
int GetProcessorCount();
// Bytes of physical memory; 0 when unknown.
uint64_t GetTotalPhysicalMemory();
// A negative time sleeps not at all.
void SleepMilliseconds(int iSleepTimeMS);
// Gives up the rest of the time slice; returns true.
bool YieldThread();

// ---- Files and folders ----------------------------------------------------------

// True when the regular file can be opened for reading, shared.
bool FileExists(WideStringView wsvPath);
// Size of the file, 0 when it cannot be opened (logged).
uint64_t GetFileSizeByPath(WideStringView wsvPath);
// Size of the volume and the bytes free for this account; the outputs are
// untouched on failure.
bool GetDiskFreeSpace(WideStringView wsvFolder, uint64_t& ullTotalBytes, uint64_t& ullFreeBytes);
bool DeleteFileLogged(WideStringView wsvPath);
// The folder must be empty.
bool RemoveDirectoryLogged(WideStringView wsvPath);
// Moves or renames; an existing target is never replaced and fails.
bool MoveFileLogged(WideStringView wsvOldPath, WideStringView wsvNewPath);
// True when created, or when a folder of that name exists already (not when
// something else stands there).
bool CreateDirectoryLogged(WideStringView wsvPath);
// FILETIME values of a file or folder; each output may be null and all stay
// untouched on failure. The creation time is the one SetFileTimes gave the
// file, else the file system's birth time, else the last write time.
bool GetFileTimes(WideStringView wsvPath, uint64_t* pullCreation, uint64_t* pullLastAccess, uint64_t* pullLastWrite);
// Sets the given times (null ones stay). False without a message when the
// file cannot be had to itself (missing, or open elsewhere).
bool SetFileTimes(WideStringView wsvPath, const uint64_t* pullCreation, const uint64_t* pullLastAccess,
                  const uint64_t* pullLastWrite);
// Copies, replacing an existing target, then gives the target the source's
// three times; true once the copy succeeded.
bool CopyFileLogged(WideStringView wsvSource, WideStringView wsvTarget);
// Appends, sorted by name, the names of the folder's regular files that match
// "*" followed by the suffix ('*' and '?' wildcards, ASCII letters without
// case, a final ".*" also matching names without an extension). Returns how
// many were appended; -1 when none matched or the folder cannot be read.
int ListFiles(WideStringView wsvFolder, WideStringView wsvSuffix, std::vector<WideString>& names);
// Appends, sorted by name, the names of the folder's sub-folders that do not
// begin with '.'; returns how many, -1 when the folder cannot be read.
int ListSubfolders(WideStringView wsvFolder, std::vector<WideString>& names);

// ---- Random numbers -------------------------------------------------------------

// Fills the buffer from the kernel's cryptographic random source. Every
// secret (keys, session and cookie ids, nonces, handshake randoms) comes from
// here, never from CRandomizer. False, logged, only when the kernel cannot
// give the bytes.
bool GetSecureRandomBytes(void* pBuffer, size_t uiCount);

class IRandomizer
{
public:
    // 0 to 32767.
    virtual int GetRandomNumber() = 0;
    // Now (UTC) in whole seconds since 1970.
    virtual int64_t GetCurrentTime() = 0;
    // The value unchanged.
    virtual uint32_t MapValue(uint32_t uiValue) = 0;

protected:
    ~IRandomizer() = default;
};

// The process randomizer for ordinary draws (device id proposals, map keys,
// delays). Each thread has its own generator state, seeded from the kernel's
// random source on the thread's first draw or by Seed.
class CRandomizer final : public IRandomizer
{
public:
    // The one instance, created on first use.
    static CRandomizer* GetInstance();
    IRandomizer* GetRandomizer() { return this; }
    // Seeds the calling thread's generator from the kernel.
    void Seed();
    // Test hook: a fixed seed for the calling thread.
    void SeedWith(uint32_t uiSeed);

    // state = state x 214013 + 2531011, result = bits 16 to 30 of the state.
    int GetRandomNumber() override;
    int64_t GetCurrentTime() override;
    uint32_t MapValue(uint32_t uiValue) override { return uiValue; }

private:
    CRandomizer() = default;
};
