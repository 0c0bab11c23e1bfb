/*
 * Wraps the platform layer for the rest of the program: it turns wide paths into system paths,
 * runs one system operation and turns a failure into a log line and a plain return value. Path
 * functions go through SystemPathOf first, and their error number ends in LogSystemError where the
 * failure is reported. Time conversions all pass through FILETIME units, with local time shifted
 * to or from UTC by the platform. Folder listings read the entries, filter them by kind and name,
 * and sort what they append. The randomizer keeps its state per thread, outside the instance.
 */
#include "foundation/OSFunctions.h"

#include "foundation/FileAccess.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <string>

namespace
{
// FILETIME of 1970-01-01: 11644473600 seconds times 10000000 units gives 116444736000000000. The
// cast before the multiplication keeps the product in unsigned 64 bits.
constexpr uint64_t kullUnixEpochFileTime = static_cast<uint64_t>(FILETIME_UNIX_EPOCH_SECONDS) * FILETIME_UNITS_PER_SECOND;

// The system form of a wide path; a NUL unit is refused as the system would
// otherwise act on a shorter path than the one checked.
bool SystemPathOf(WideStringView wsvPath, std::string& strPath, int& iError)
{
    if (ToSystemPath(wsvPath, strPath))
        return true;
    iError = EINVAL;
    return false;
}

bool IsLeapYear(int32_t iYear)
{
    // 2024 is a leap year by the first test, 1900 is not because it divides by 100, and 2000 is
    // one again because it divides by 400.
    return (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0;
}

// The fields name a real moment: what the system's conversion accepts.
bool IsRealMoment(const SDateTime& dateTime)
{
    static const int32_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before the table below is indexed with month - 1; month 0 or 13
    // would read outside its twelve entries.
    if (dateTime.m_iYear < 1970 || dateTime.m_iYear > 30827 || dateTime.m_iMonth < 1 || dateTime.m_iMonth > 12)
        return false;
    // February 2024 gives 28 + 1 = 29, so day 29 passes there and fails in 2023.
    int32_t iDays = kDaysInMonth[dateTime.m_iMonth - 1] + (dateTime.m_iMonth == 2 && IsLeapYear(dateTime.m_iYear) ? 1 : 0);
    return dateTime.m_iDay >= 1 && dateTime.m_iDay <= iDays && dateTime.m_iHour >= 0 && dateTime.m_iHour <= 23 &&
           dateTime.m_iMinute >= 0 && dateTime.m_iMinute <= 59 && dateTime.m_iSecond >= 0 && dateTime.m_iSecond <= 59;
}

char16_t FoldAsciiCase(char16_t wc)
{
    return wc >= u'a' && wc <= u'z' ? static_cast<char16_t>(wc - (u'a' - u'A')) : wc;
}

// '*' any run, '?' one unit, ASCII letters without case. Linear backtracking
// to the last '*' only, so hostile patterns cost at most name x pattern steps.
bool MatchesWildcard(WideStringView wsvName, WideStringView wsvPattern)
{
    // n and p walk the name and the pattern; uiStarPattern is the last '*' met, npos while there
    // is none, and uiStarName is where the name resumes after that star's run. Name "aab" with
    // "*ab": the star first takes nothing, 'a' matches, then 'a' meets 'b' and fails; the star
    // takes one unit, and "ab" matches to the end.
    size_t n = 0, p = 0, uiStarPattern = WideStringView::npos, uiStarName = 0;
    while (n < wsvName.size())
    {
        // A '*' in the pattern is kept out of this branch, otherwise a literal '*' in the name
        // would use it up as an ordinary unit.
        if (p < wsvPattern.size() && wsvPattern[p] != u'*' &&
            (wsvPattern[p] == u'?' || FoldAsciiCase(wsvPattern[p]) == FoldAsciiCase(wsvName[n])))
        {
            ++n;
            ++p;
        }
        else if (p < wsvPattern.size() && wsvPattern[p] == u'*')
        {
            uiStarPattern = p++;
            uiStarName = n;
        }
        else if (uiStarPattern != WideStringView::npos)
        {
            // Mismatch after a star: let that star take one more unit of the name and retry the
            // pattern right behind it. Earlier stars need no second try, since the latest one can
            // absorb whatever they could have taken instead.
            p = uiStarPattern + 1;
            n = ++uiStarName;
        }
        else
            return false;
    }
    // The name is used up, so what remains of the pattern may only be stars, each matching an
    // empty run.
    while (p < wsvPattern.size() && wsvPattern[p] == u'*')
        ++p;
    return p == wsvPattern.size();
}

// Folder search patterns as the file system has always read them: a final
// ".*" also takes names without an extension, so "*.*" takes every name.
bool MatchesSearchPattern(WideStringView wsvName, WideStringView wsvPattern)
{
    if (MatchesWildcard(wsvName, wsvPattern))
        return true;
    // "readme" fails "*.*" for want of a dot, then passes on the remaining "*". The cut applies
    // only to a pattern ending in exactly these two units.
    if (wsvPattern.size() >= 2 && wsvPattern.substr(wsvPattern.size() - 2) == u".*")
        return MatchesWildcard(wsvName, wsvPattern.substr(0, wsvPattern.size() - 2));
    return false;
}

// A name the program can address: valid UTF-8 that comes back unchanged.
bool NameToWide(const std::string& strName, WideString& wstrName)
{
    Utf8ToUtf16String(strName, wstrName);
    std::string strBack;
    Utf16ToUtf8String(wstrName, strBack);
    // A name that the conversion altered would lead to a different path when used later, so the
    // round trip must give back the same bytes; the listings skip names that fail it.
    return strBack == strName;
}

// Reads the folder's entries, the separator added as a search pattern would
// have it.
bool ReadFolder(WideStringView wsvFolder, std::vector<SPlatformDirectoryEntry>& entries)
{
    WideString wstrFolder(wsvFolder);
    // An empty folder name becomes the separator alone; a name already ending in '/' or '\' gets
    // no second one.
    if (wstrFolder.empty() || !IsPathSeparator(wstrFolder.back()))
        wstrFolder.push_back(GetPathSeparator());
    std::string strFolder;
    int iError = 0;
    if (!SystemPathOf(wstrFolder, strFolder, iError))
        return false;
    return PlatformListDirectory(strFolder.c_str(), entries, &iError);
}

bool SetFileTimesReporting(WideStringView wsvPath, const uint64_t* pullCreation, const uint64_t* pullLastAccess,
                           const uint64_t* pullLastWrite, bool bLogUnopened)
{
    std::string strPath;
    int iError = 0;
    bool bOpened = false;
    if (SystemPathOf(wsvPath, strPath, iError))
    {
        if (PlatformSetFileTimes(strPath.c_str(), pullCreation, pullLastAccess, pullLastWrite, &bOpened, &iError))
            return true;
    }
    // bOpened separates a file that could not be opened from one whose times could not be set. The
    // first is reported only on the caller's request, which also covers a path refused before any
    // system call.
    if (bOpened || bLogUnopened)
    {
        WideString wstrPath(wsvPath);
        LogSystemError(iError, "Error setting file time of %ls", wstrPath.c_str());
    }
    return false;
}

// One system operation on one path, its failure logged with the path.
bool RunLoggedPathOperation(WideStringView wsvPath, bool (*pfnOperation)(const char*, int*), const char* szMessage)
{
    // szMessage is used as a format string with the path as its single argument, so it must hold
    // exactly one %ls. The path is copied for the message because a view need not end in a NUL.
    std::string strPath;
    int iError = 0;
    if (SystemPathOf(wsvPath, strPath, iError) && pfnOperation(strPath.c_str(), &iError))
        return true;
    WideString wstrPath(wsvPath);
    LogSystemError(iError, szMessage, wstrPath.c_str());
    return false;
}

// One state per thread, so draws need no lock and a seed set in one thread leaves the sequences of
// the others alone.
thread_local uint32_t t_uiRandomState = 0;
thread_local bool t_bRandomSeeded = false;
}

// ---- Start-up, time and system facts ----------------------------------------

int StartWinSock()
{
    TRACE_FRAME("::SWS");
    PlatformIgnoreBrokenPipe();
    return 0;
}

uint64_t GetSystemTimeAsFileTime100ns()
{
    return GetSystemTimeFileTime();
}

int64_t GetUtcSecondsSince1970()
{
    // The division drops the fraction before the epoch is taken off: 116444736019999999 units
    // become 11644473601 seconds and then 1. The subtraction is signed, so a clock set before 1970
    // gives a negative result.
    return static_cast<int64_t>(GetSystemTimeFileTime() / FILETIME_UNITS_PER_SECOND) - FILETIME_UNIX_EPOCH_SECONDS;
}

uint64_t MicrosecondsToFileTimeUnits(int64_t llMicroseconds)
{
    return llMicroseconds > 0 ? static_cast<uint64_t>(llMicroseconds) * 10 : 0;
}

int64_t FileTimeUnitsToMicroseconds(uint64_t ullFileTime)
{
    // Rounds down: 19 units give 1 microsecond, so converting there and back may lose up to 9
    // units.
    return static_cast<int64_t>(ullFileTime / 10);
}

bool FileTimeToDateTime(uint64_t ullFileTime, SDateTime& dateTime)
{
    TRACE_FRAME("::FTTDT");
    // The subtraction below is unsigned and would wrap to a huge value for earlier times.
    // Fractions of a second are dropped, so 1.5 seconds after the epoch gives second 1.
    if (ullFileTime < kullUnixEpochFileTime)
        return false;
    return dateTime.FromSecondsSince1970(static_cast<int64_t>((ullFileTime - kullUnixEpochFileTime) / FILETIME_UNITS_PER_SECOND));
}

bool FileTimeToLocalDateTime(uint64_t ullFileTime, SDateTime& dateTime)
{
    TRACE_FRAME("::FTTLDT");
    uint64_t ullLocal = 0;
    if (!UtcFileTimeToLocalFileTime(ullFileTime, &ullLocal))
        return false;
    // The 1970 limit is applied to the shifted value, so an instant just after the epoch fails in
    // a zone behind UTC.
    return FileTimeToDateTime(ullLocal, dateTime);
}

bool DateTimeToFileTime(uint64_t& ullFileTime, const SDateTime& dateTime)
{
    TRACE_FRAME("::DTTFT");
    // Checked before the conversion, so the cast to unsigned never sees a moment before 1970 and
    // the output stays as it was on refusal. 1970-01-02 00:00:00 gives the epoch plus 86400 x
    // 10000000 units.
    if (!IsRealMoment(dateTime))
        return false;
    ullFileTime = kullUnixEpochFileTime + static_cast<uint64_t>(dateTime.ToSecondsSince1970()) * FILETIME_UNITS_PER_SECOND;
    return true;
}

bool LocalDateTimeToFileTime(uint64_t& ullFileTime, const SDateTime& dateTime)
{
    TRACE_FRAME("::LDTTFT");
    uint64_t ullLocal = 0;
    // The range check sees the local fields, before the shift to UTC.
    if (!DateTimeToFileTime(ullLocal, dateTime))
        return false;
    return LocalFileTimeToUtcFileTime(ullLocal, &ullFileTime);
}

bool GetLocalDateTime(SDateTime& dateTime)
{
    TRACE_FRAME("::GLDT");
    return FileTimeToLocalDateTime(GetSystemTimeFileTime(), dateTime);
}

bool SetSystemTimeFromLocalDateTime(const SDateTime& dateTime)
{
    TRACE_FRAME("::SSTFLDT");
    uint64_t ullFileTime = 0;
    if (!LocalDateTimeToFileTime(ullFileTime, dateTime))
        return false;
    int iError = 0;
    return PlatformSetSystemTime(ullFileTime, &iError);
}

WideString GetSystemErrorText(int iError)
{
    TRACE_FRAME("::GSET");
    TRACE_WATCH(iError);
    WideString wstrText;
    const char* szDescription = PlatformGetErrorDescription(iError);
    if (!szDescription)
        return wstrText;
    std::string_view svDescription(szDescription);
    // Cutting at the first CR or LF keeps the text on one log line.
    size_t uiEnd = svDescription.find_first_of("\r\n");
    if (uiEnd != std::string_view::npos)
        svDescription = svDescription.substr(0, uiEnd);
    Utf8ToUtf16String(svDescription, wstrText);
    return wstrText;
}

void LogSystemError(int iError, const char* szFormat, ...)
{
    TRACE_FRAME("::LSE");
    TRACE_WATCH(iError);
    // Tested before any formatting, so a disabled level costs neither the 4 KB format nor the
    // lookup of the system text.
    if (!IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        return;
    char szWhat[4096];
    va_list args;
    va_start(args, szFormat);
    int iLength = FormatTextV(szWhat, sizeof(szWhat), szFormat, args);
    va_end(args);
    // Too long for a line: the whole message is then too long as well, and
    // LogFormatted drops it.
    if (iLength < 0 || iLength >= static_cast<int>(sizeof(szWhat)))
        szWhat[sizeof(szWhat) - 1] = 0;
    WideString wstrText = GetSystemErrorText(iError);
    LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "%s: (%d) %ls", szWhat, iError, wstrText.c_str());
}

int GetOSVersionText(char* szBuffer, int iBufferSize)
{
    TRACE_FRAME("::GOSVT");
    SPlatformOSVersion version;
    if (!PlatformGetOSVersion(&version))
        return FormatText(szBuffer, iBufferSize, "unknown");
    std::string strText = version.m_strName;
    for (const std::string* pPart : {&version.m_strRelease, &version.m_strMachine})
    {
        // An empty part adds no blank: "Linux", "" and "x86_64" give "Linux x86_64". The loop
        // below removes blanks that the parts themselves end in.
        if (!pPart->empty())
            strText += " " + *pPart;
    }
    while (!strText.empty() && strText.back() == ' ')
        strText.pop_back();
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    return FormatText(szBuffer, iBufferSize, "%s", strText.c_str());
}

int GetProcessorCount()
{
    TRACE_FRAME("::GPC");
    return PlatformGetProcessorCount();
}

uint64_t GetTotalPhysicalMemory()
{
    TRACE_FRAME("::GTPM");
    return PlatformGetTotalPhysicalMemory();
}

void SleepMilliseconds(int iSleepTimeMS)
{
    TRACE_FRAME("SlMS");
    TRACE_WATCH(iSleepTimeMS);
    // Without the test, -1 would turn into 4294967295 ms, a sleep of nearly 50 days.
    PlatformSleepMilliseconds(iSleepTimeMS > 0 ? static_cast<uint32_t>(iSleepTimeMS) : 0);
}

bool YieldThread()
{
    PlatformYield();
    return true;
}

// ---- Files and folders ----------------------------------------------------------

bool FileExists(WideStringView wsvPath)
{
    TRACE_FRAME("::FE");
    std::string strPath;
    int iError = 0;
    if (!SystemPathOf(wsvPath, strPath, iError))
        return false;
    // The test is a real open, so a file this account may not read counts as absent. Nothing is
    // logged, and the answer holds only for this moment: a later open can still fail.
    int iFile = PlatformOpenFile(strPath.c_str(), PLATFORM_OPEN_READ, true, &iError);
    if (iFile < 0)
        return false;
    PlatformCloseFile(iFile);
    return true;
}

uint64_t GetFileSizeByPath(WideStringView wsvPath)
{
    TRACE_FRAME("::GFSBP");
    CFileAccess file;
    // An empty file also gives 0, so the result alone does not tell it from a failed open.
    if (!file.Open(wsvPath, 1, true))
        return 0;
    return file.GetSize();
}

bool GetDiskFreeSpace(WideStringView wsvFolder, uint64_t& ullTotalBytes, uint64_t& ullFreeBytes)
{
    TRACE_FRAME("::GDFS");
    std::string strFolder;
    int iError = 0;
    // The platform call fills locals, and the caller's variables are set only after it succeeded.
    uint64_t ullTotal = 0, ullFree = 0;
    if (SystemPathOf(wsvFolder, strFolder, iError) &&
        PlatformGetDiskSpace(strFolder.c_str(), &ullTotal, &ullFree, &iError))
    {
        ullTotalBytes = ullTotal;
        ullFreeBytes = ullFree;
        return true;
    }
    LogSystemError(iError, "Error getting available disk space");
    return false;
}

bool DeleteFileLogged(WideStringView wsvPath)
{
    TRACE_FRAME("::DFL");
    return RunLoggedPathOperation(wsvPath, PlatformDeleteFile, "Error deleting file %ls");
}

bool RemoveDirectoryLogged(WideStringView wsvPath)
{
    TRACE_FRAME("::RDL");
    return RunLoggedPathOperation(wsvPath, PlatformRemoveDirectory, "Error deleting directory %ls");
}

bool MoveFileLogged(WideStringView wsvOldPath, WideStringView wsvNewPath)
{
    TRACE_FRAME("::MFL");
    std::string strOldPath, strNewPath;
    int iError = 0;
    // The chain stops at the first failure, so iError still belongs to that step when it is
    // logged.
    if (SystemPathOf(wsvOldPath, strOldPath, iError) && SystemPathOf(wsvNewPath, strNewPath, iError) &&
        PlatformMoveNoReplace(strOldPath.c_str(), strNewPath.c_str(), &iError))
        return true;
    WideString wstrOldPath(wsvOldPath), wstrNewPath(wsvNewPath);
    LogSystemError(iError, "Error moving file from %ls to %ls", wstrOldPath.c_str(), wstrNewPath.c_str());
    return false;
}

bool CreateDirectoryLogged(WideStringView wsvPath)
{
    TRACE_FRAME("::CDL");
    std::string strPath;
    int iError = 0;
    if (SystemPathOf(wsvPath, strPath, iError))
    {
        // Creating first and looking only after EEXIST means that another thread or process making
        // the same folder at the same time does not cause a failure.
        if (PlatformCreateDirectory(strPath.c_str(), &iError))
            return true;
        // Something of that name exists: success only when it is a folder.
        if (iError == EEXIST && PlatformIsDirectory(strPath.c_str()))
            return true;
    }
    WideString wstrPath(wsvPath);
    LogSystemError(iError, "Error creating directory %ls", wstrPath.c_str());
    return false;
}

bool GetFileTimes(WideStringView wsvPath, uint64_t* pullCreation, uint64_t* pullLastAccess, uint64_t* pullLastWrite)
{
    TRACE_FRAME("::GFT");
    std::string strPath;
    int iError = 0;
    bool bOpened = false;
    SPlatformFileTimes times{};
    // The times land in a local record first; the caller's outputs are written only on success. On
    // failure bOpened picks the message, telling an open that failed from a read that failed.
    if (SystemPathOf(wsvPath, strPath, iError) && PlatformGetFileTimes(strPath.c_str(), &times, &bOpened, &iError))
    {
        if (pullCreation)
            *pullCreation = times.m_ullCreation;
        if (pullLastAccess)
            *pullLastAccess = times.m_ullLastAccess;
        if (pullLastWrite)
            *pullLastWrite = times.m_ullLastWrite;
        return true;
    }
    WideString wstrPath(wsvPath);
    if (bOpened)
        LogSystemError(iError, "Error getting file time of %ls", wstrPath.c_str());
    else
        LogSystemError(iError, "Error opening file for time of %ls", wstrPath.c_str());
    return false;
}

bool SetFileTimes(WideStringView wsvPath, const uint64_t* pullCreation, const uint64_t* pullLastAccess,
                  const uint64_t* pullLastWrite)
{
    TRACE_FRAME("::SFT");
    return SetFileTimesReporting(wsvPath, pullCreation, pullLastAccess, pullLastWrite, false);
}

bool CopyFileLogged(WideStringView wsvSource, WideStringView wsvTarget)
{
    TRACE_FRAME("::CFL");
    std::string strSource, strTarget;
    int iError = 0;
    if (!SystemPathOf(wsvSource, strSource, iError) || !SystemPathOf(wsvTarget, strTarget, iError) ||
        !PlatformCopyFile(strSource.c_str(), strTarget.c_str(), &iError))
    {
        WideString wstrSource(wsvSource), wstrTarget(wsvTarget);
        LogSystemError(iError, "Error copying file %ls to %ls", wstrSource.c_str(), wstrTarget.c_str());
        return false;
    }
    // The times are set after the copy because writing the target changes its last write time. A
    // failure here is logged but does not change the result, and a target that cannot be opened is
    // logged too, unlike in SetFileTimes.
    uint64_t ullCreation = 0, ullLastAccess = 0, ullLastWrite = 0;
    if (GetFileTimes(wsvSource, &ullCreation, &ullLastAccess, &ullLastWrite))
        SetFileTimesReporting(wsvTarget, &ullCreation, &ullLastAccess, &ullLastWrite, true);
    return true;
}

int ListFiles(WideStringView wsvFolder, WideStringView wsvSuffix, std::vector<WideString>& names)
{
    TRACE_FRAME("::LF");
    // The suffix is part of a name pattern; it cannot reach into another folder.
    for (char16_t wc : wsvSuffix)
    {
        if (wc == 0 || IsPathSeparator(wc))
            return -1;
    }
    std::vector<SPlatformDirectoryEntry> entries;
    if (!ReadFolder(wsvFolder, entries))
        return -1;
    // ".txt" becomes "*.txt"; an empty suffix leaves "*", which takes every name.
    WideString wstrPattern = u"*";
    wstrPattern.append(wsvSuffix);
    // Marks where the new names begin, so entries the caller already had are neither sorted nor
    // counted. With 2 names present and 3 matches, sorting starts at index 2 and the result is 3.
    size_t uiFirst = names.size();
    WideString wstrName;
    for (const SPlatformDirectoryEntry& entry : entries)
    {
        if (entry.m_eKind == pekFile && NameToWide(entry.m_strName, wstrName) && MatchesSearchPattern(wstrName, wstrPattern))
            names.push_back(wstrName);
    }
    std::sort(names.begin() + static_cast<ptrdiff_t>(uiFirst), names.end());
    int iCount = static_cast<int>(names.size() - uiFirst);
    // No match gives -1, the same as an unreadable folder; ListSubfolders returns 0 when it finds
    // none.
    return iCount > 0 ? iCount : -1;
}

int ListSubfolders(WideStringView wsvFolder, std::vector<WideString>& names)
{
    TRACE_FRAME("::LSF");
    std::vector<SPlatformDirectoryEntry> entries;
    if (!ReadFolder(wsvFolder, entries))
        return -1;
    size_t uiFirst = names.size();
    WideString wstrName;
    for (const SPlatformDirectoryEntry& entry : entries)
    {
        // The test for '.' also drops the "." and ".." entries. Index 0 is valid even for an empty
        // std::string, where it reads the terminating NUL.
        if (entry.m_eKind == pekFolder && entry.m_strName[0] != '.' && NameToWide(entry.m_strName, wstrName))
            names.push_back(wstrName);
    }
    std::sort(names.begin() + static_cast<ptrdiff_t>(uiFirst), names.end());
    return static_cast<int>(names.size() - uiFirst);
}

// ---- Random numbers -------------------------------------------------------------

bool GetSecureRandomBytes(void* pBuffer, size_t uiCount)
{
    TRACE_FRAME("::GSRB");
    // Zero bytes succeed even with a null buffer, so this test must come before the pointer test.
    if (uiCount == 0)
        return true;
    if (!pBuffer)
        return false;
    int iError = 0;
    if (PlatformGetRandomBytes(pBuffer, uiCount, &iError))
        return true;
    LogSystemError(iError, "Error reading secure random bytes");
    return false;
}

CRandomizer* CRandomizer::GetInstance()
{
    // C++ initialises a local static once even when several threads arrive together. The object
    // holds no generator state, so threads can share it.
    static CRandomizer s_instance;
    return &s_instance;
}

void CRandomizer::Seed()
{
    TRACE_FRAME("RND::Seed");
    uint32_t uiSeed = 0;
    int iError = 0;
    // If the kernel gives no bytes, the low 32 bits of the microsecond clock serve as the seed, so
    // seeding never fails.
    if (!PlatformGetRandomBytes(&uiSeed, sizeof(uiSeed), &iError))
        uiSeed = static_cast<uint32_t>(GetUtcMicrosecondsSince1601());
    SeedWith(uiSeed);
}

void CRandomizer::SeedWith(uint32_t uiSeed)
{
    t_uiRandomState = uiSeed;
    // Marks the thread as seeded, so its first draw does not replace this seed; the same seed then
    // repeats the same sequence.
    t_bRandomSeeded = true;
}

int CRandomizer::GetRandomNumber()
{
    if (!t_bRandomSeeded)
        Seed();
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. State 1 becomes 214013
    // + 2531011 = 2745024; shifted right by 16 that gives 41. The mask drops bit 31 and keeps the
    // result within 0 to 32767.
    t_uiRandomState = t_uiRandomState * 214013u + 2531011u;
    return static_cast<int>((t_uiRandomState >> 16) & 0x7FFF);
}

int64_t CRandomizer::GetCurrentTime()
{
    return GetUtcSecondsSince1970();
}
