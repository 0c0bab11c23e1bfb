/*
 * Wraps one platform file handle, where -1 means closed, and builds whole-file reading, writing
 * and text decoding on it. Open sets the handle, and the reads and writes after it share one file
 * position, so their order matters. m_iLastError keeps the latest stored failure; a later success
 * does not reset it. The static functions work on a local CFileAccess, whose destructor closes the
 * file on every return path. TextFileToString shows the full chain: detect the encoding, seek past
 * the mark, read the bytes, decode them.
 */
#include "foundation/FileAccess.h"

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <climits>
#include <string>

namespace
{
// Whole files move in steps a single int count can carry.
constexpr int kiWholeFileStep = 1 << 30;
}

CFileAccess::~CFileAccess()
{
    Close();
}

void CFileAccess::Failed(int iError, const char* szWhat)
{
    m_iLastError = iError;
    // The text goes through "%s" so that a percent sign in it is never taken as a format.
    LogSystemError(iError, "%s", szWhat);
}

bool CFileAccess::Open(WideStringView wsvPath, int iMode, bool bShared)
{
    TRACE_FRAME("FA::Open");
    // A view need not end in a zero byte, so a terminated copy is made for the trace and the log.
    WideString wstrPath(wsvPath);
    const char16_t* wszPath = wstrPath.c_str();
    TRACE_WATCH(wszPath);
    TRACE_WATCH(iMode);
    // Happens before the mode check, so even a refused mode leaves the object closed.
    Close();
    if (iMode < FILE_MODE_READ || iMode > FILE_MODE_OPEN_EXISTING)
    {
        m_iLastError = EINVAL;
        return false;
    }
    std::string strPath;
    // Stands as the error when the path cannot be converted, because the platform call is then
    // skipped.
    int iError = EINVAL;
    if (ToSystemPath(wstrPath, strPath))
        m_iFile = PlatformOpenFile(strPath.c_str(), iMode, bShared, &iError);
    if (m_iFile >= 0)
        return true;
    m_iLastError = iError;
    LogSystemError(iError, "Error opening file %ls", wszPath);
    return false;
}

void CFileAccess::Close()
{
    TRACE_FRAME("FA::Close");
    if (m_iFile >= 0)
    {
        PlatformCloseFile(m_iFile);
        // Marks the handle as gone, which makes a second Close, such as the one from the
        // destructor, do nothing.
        m_iFile = -1;
    }
}

// A result of 0 can mean the end of the file, a count of 0 or less, or a failure; only the failure
// stores an error and logs.
int CFileAccess::Read(void* pBuffer, int iCount)
{
    TRACE_FRAME("FA::Read");
    TRACE_WATCH(iCount);
    if (iCount <= 0)
        return 0;
    // Reported when the file is closed, since no platform call then replaces it.
    int iError = EBADF;
    int64_t llRead = -1;
    if (!pBuffer)
        iError = EINVAL;
    else if (m_iFile >= 0)
        llRead = PlatformReadFile(m_iFile, pBuffer, static_cast<size_t>(iCount), &iError);
    if (llRead >= 0)
        return static_cast<int>(llRead);
    Failed(iError, "Error reading from file");
    return 0;
}

bool CFileAccess::SetPosition(uint64_t ullPosition)
{
    TRACE_FRAME("FA::SetPos");
    TRACE_WATCH(ullPosition);
    int iError = EBADF;
    if (m_iFile >= 0 && PlatformSetFilePosition(m_iFile, ullPosition, &iError))
        return true;
    // Does not go through Failed because the message carries the position.
    m_iLastError = iError;
    LogSystemError(iError, "Error setting file position to %lld", static_cast<long long>(ullPosition));
    return false;
}

// The 0 of a failure looks like the start of the file, so the two are told apart only by the
// stored error and the log.
uint64_t CFileAccess::GetPosition()
{
    TRACE_FRAME("FA::GetPos");
    int iError = EBADF;
    uint64_t ullPosition = 0;
    if (m_iFile >= 0 && PlatformGetFilePosition(m_iFile, &ullPosition, &iError))
        return ullPosition;
    Failed(iError, "Error getting file position");
    return 0;
}

int CFileAccess::Write(const void* pData, int iCount)
{
    TRACE_FRAME("FA::Write");
    TRACE_WATCH(iCount);
    if (iCount <= 0)
        return 0;
    int iError = EBADF;
    int64_t llWritten = -1;
    if (!pData)
        iError = EINVAL;
    else if (m_iFile >= 0)
    {
        // Cleared so that a short write without a system error can be recognized below and
        // reported as EIO rather than as a closed file.
        iError = 0;
        llWritten = PlatformWriteFile(m_iFile, pData, static_cast<size_t>(iCount), &iError);
    }
    if (llWritten == iCount)
        return iCount;
    // A partial write (disk full) keeps its bytes and reports the error.
    Failed(iError != 0 ? iError : EIO, "Error writing to file");
    // The file position has moved by this many bytes, so a caller can tell how much of its data
    // arrived.
    return llWritten > 0 ? static_cast<int>(llWritten) : 0;
}

bool CFileAccess::Flush()
{
    TRACE_FRAME("FA::Flush");
    int iError = EBADF;
    if (m_iFile >= 0 && PlatformFlushFile(m_iFile, &iError))
        return true;
    // Kept for GetLastError only; no message is logged here.
    m_iLastError = iError;
    return false;
}

bool CFileAccess::WriteAt(uint64_t ullPosition, int iCount, const void* pData)
{
    TRACE_FRAME("FA::WrAt");
    TRACE_WATCH(ullPosition);
    TRACE_WATCH(iCount);
    // A negative count is refused before the position moves. A count of 0 still moves it and
    // succeeds, as Write then returns 0.
    if (iCount < 0 || !SetPosition(ullPosition))
        return false;
    return Write(pData, iCount) == iCount;
}

// A failed query also gives 0 and is neither stored nor logged, so it looks like an empty file.
uint64_t CFileAccess::GetSize()
{
    TRACE_FRAME("FA::GetSize");
    uint64_t ullSize = 0;
    int iError = 0;
    if (m_iFile < 0 || !PlatformGetFileSize(m_iFile, &ullSize, &iError))
        return 0;
    return ullSize;
}

char* CFileAccess::GetLastErrorText(char* szBuffer, int iBufferSize)
{
    TRACE_FRAME("FA::GLET");
    if (!szBuffer || iBufferSize <= 0)
        return szBuffer;
    WideString wstrText = GetSystemErrorText(m_iLastError);
    Utf16ToUtf8(wstrText.c_str(), static_cast<int32_t>(wstrText.size()), szBuffer, iBufferSize);
    return szBuffer;
}

// Writes at the current position, so it belongs before any text in a newly created file.
bool CFileAccess::WriteUtf8Bom()
{
    TRACE_FRAME("FA::WUB");
    static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
    return Write(kMark, 3) == 3;
}

int64_t CFileAccess::Copy(IFileReader* pSource)
{
    TRACE_FRAME("FA::Cp");
    int64_t llTotal = 0;
    TRACE_WATCH(llTotal);
    if (!pSource)
        return 0;
    char buffer[512];
    int iRead = pSource->Read(buffer, sizeof(buffer));
    // The upper bound guards against a reader that reports more bytes than the buffer holds.
    while (iRead >= 1 && iRead <= static_cast<int>(sizeof(buffer)))
    {
        int iWritten = Write(buffer, iRead);
        if (iWritten < 1)
            break;
        llTotal += iWritten;
        // A short read is taken as the end of the source. 1200 bytes go as 512, 512 and 176 and
        // then stop; 1024 bytes need a third read that returns 0.
        if (iRead < static_cast<int>(sizeof(buffer)) || iWritten < iRead)
            break;
        iRead = pSource->Read(buffer, sizeof(buffer));
    }
    return llTotal;
}

// Expects the position at the start of the file and leaves it behind the bytes it read, so a
// caller must seek before reading the text.
bool CFileAccess::DetectTextEncoding(int& iEncoding, int& iMarkLength)
{
    TRACE_FRAME("FA::DTE");
    uint64_t ullSize = GetSize();
    // Asks for no more than the file holds, so that a two-byte file can still be recognized.
    int iWanted = ullSize < 3 ? static_cast<int>(ullSize) : 3;
    unsigned char head[3] = {};
    int iRead = Read(head, iWanted);
    if (iRead < iWanted || iRead < 2)
        return false;
    if (iRead > 2 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
    {
        iEncoding = TEXT_ENCODING_UTF8;
        iMarkLength = 3;
        return true;
    }
    iMarkLength = 0;
    // Without a mark the zero bytes decide, as Latin letters in UTF-16 have one zero byte each: 41
    // 00 is taken as little endian, 00 41 as big endian, 41 42 as UTF-8.
    if (head[0] == 0xFF && head[1] == 0xFE)
    {
        iEncoding = TEXT_ENCODING_UTF16LE;
        iMarkLength = 2;
    }
    else if (head[0] == 0xFE && head[1] == 0xFF)
    {
        iEncoding = TEXT_ENCODING_UTF16BE;
        iMarkLength = 2;
    }
    else if (head[0] != 0 && head[1] != 0)
        iEncoding = TEXT_ENCODING_UTF8;
    else if (head[0] != 0)
        iEncoding = TEXT_ENCODING_UTF16LE;
    else if (head[1] != 0)
        iEncoding = TEXT_ENCODING_UTF16BE;
    else
        return false;
    return true;
}

int64_t CFileAccess::ReadWholeFile(WideStringView wsvPath, CMemBlockPtr& block)
{
    TRACE_FRAME("FA::RWF");
    CFileAccess file;
    if (!file.Open(wsvPath, FILE_MODE_READ, true))
        return -1;
    uint64_t ullSize = file.GetSize();
    // Returns before Reserve, so an empty file leaves the block as it was.
    if (ullSize == 0)
        return 0;
    if (!block.Reserve(ullSize))
        return -1;
    uint64_t ullDone = 0;
    while (ullDone < ullSize)
    {
        uint64_t ullLeft = ullSize - ullDone;
        // A file of 2.5 GiB is read as 1 GiB, 1 GiB and 0.5 GiB, since Read takes an int count.
        int iStep = ullLeft < static_cast<uint64_t>(kiWholeFileStep) ? static_cast<int>(ullLeft) : kiWholeFileStep;
        int iRead = file.Read(block.GetData() + ullDone, iStep);
        ullDone += static_cast<uint64_t>(iRead);
        // A short step ends the loop, and the bytes read so far are returned. The result can
        // therefore be smaller than the file's size at the start.
        if (iRead < iStep)
            break;
    }
    return static_cast<int64_t>(ullDone);
}

int64_t CFileAccess::WriteWholeFile(WideStringView wsvPath, const void* pData, int64_t llCount)
{
    TRACE_FRAME("FA::WWF");
    TRACE_WATCH(llCount);
    // Checked before Open because FILE_MODE_CREATE empties an existing file. A null pointer is
    // fine with a count of 0, which produces an empty file.
    if (llCount < 0 || (llCount > 0 && !pData))
        return -1;
    CFileAccess file;
    if (!file.Open(wsvPath, FILE_MODE_CREATE, true))
        return -1;
    int64_t llDone = 0;
    while (llDone < llCount)
    {
        int64_t llLeft = llCount - llDone;
        int iStep = llLeft < kiWholeFileStep ? static_cast<int>(llLeft) : kiWholeFileStep;
        int iWritten = file.Write(static_cast<const char*>(pData) + llDone, iStep);
        llDone += iWritten;
        // Stops at the first incomplete write, so a caller must compare the result with llCount
        // and not just test for -1.
        if (iWritten < iStep)
            break;
    }
    return llDone;
}

bool CFileAccess::TextFileToString(WideStringView wsvPath, WideString& wstrText)
{
    TRACE_FRAME("FA::TOS");
    WideString wstrPath(wsvPath);
    const char16_t* wszPath = wstrPath.c_str();
    TRACE_WATCH(wszPath);
    CFileAccess file;
    if (!file.Open(wstrPath, FILE_MODE_READ, true))
        return false;
    int iEncoding = 0, iMarkLength = 0;
    // Files of fewer than two bytes end here too, so an empty text file counts as a failure.
    if (!file.DetectTextEncoding(iEncoding, iMarkLength))
    {
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "No detection of text encoding for file: %s",
                         ToUtf8(wstrPath).c_str());
        return false;
    }
    uint64_t ullSize = file.GetSize();
    uint64_t ullLength = ullSize - static_cast<uint64_t>(iMarkLength);
    // The text is read with one 32-bit count.
    if (ullLength > static_cast<uint64_t>(INT_MAX))
    {
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Text file too large: %s", ToUtf8(wstrPath).c_str());
        return false;
    }
    // Detection has already consumed up to three bytes. Without this seek, text without a mark
    // would lose its beginning.
    if (!file.SetPosition(static_cast<uint64_t>(iMarkLength)))
        return false;
    std::string strBytes(static_cast<size_t>(ullLength), '\0');
    int iRead = file.Read(strBytes.data(), static_cast<int>(ullLength));
    // Cuts off the zero bytes that a short read leaves at the end, so they do not become part of
    // the text.
    strBytes.resize(static_cast<size_t>(iRead));
    const unsigned char* pBytes = reinterpret_cast<const unsigned char*>(strBytes.data());
    WideString wstrResult;
    if (iEncoding == TEXT_ENCODING_UTF8)
    {
        // Stays negative as long as no invalid byte is found. The mark length is added in the
        // message to give the offset in the file.
        int32_t iErrorPosition = -1;
        Utf8ToUtf16String(strBytes, wstrResult, &iErrorPosition);
        if (iErrorPosition >= 0)
        {
            if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
                LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Invalid UTF-8 text at byte %d of file: %s",
                             iErrorPosition + iMarkLength, ToUtf8(wstrPath).c_str());
            return false;
        }
    }
    else
    {
        // An odd byte at the end is dropped: 7 bytes give 3 units.
        size_t uiUnits = strBytes.size() / 2;
        wstrResult.resize(uiUnits);
        for (size_t i = 0; i < uiUnits; ++i)
        {
            // Units are built by arithmetic, which works on a machine of either byte order. In big
            // endian 20 AC gives 256 * 32 + 172 = 8364, the euro sign; surrogate pairs pass
            // through as two units.
            unsigned uiFirst = pBytes[2 * i], uiSecond = pBytes[2 * i + 1];
            wstrResult[i] = static_cast<char16_t>(iEncoding == TEXT_ENCODING_UTF16LE ? uiFirst + 256 * uiSecond
                                                                                      : 256 * uiFirst + uiSecond);
        }
    }
    // The caller's text is touched only here, after every step that can refuse the file.
    wstrText = std::move(wstrResult);
    return true;
}
