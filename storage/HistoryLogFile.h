#pragma once
// The daily text file behind the events and locations histories: UTF-8
// lines, each ended by CR LF, appended by one writer at a time and read back
// line by line. Both histories keep their files in this one design.

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/MutualExclusion.h"
#include "foundation/OSFunctions.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CMediaRecorderConfiguration;
class IXMLLogger;

// Now (UTC) in 100 ns units since 1601. The histories take the time of a new
// entry from such a clock; tests put a fixed one in its place.
using PFN_HISTORY_CLOCK = uint64_t (*)();

// Lines longer than this are not read back.
constexpr int HISTORY_MAX_LINE_BYTES = 1000;
// The read buffer of a whole-file load.
constexpr int HISTORY_READ_BUFFER_BYTES = 131072;

class CHistoryLogFile
{
public:
    CHistoryLogFile() = default;
    CHistoryLogFile(const CHistoryLogFile&) = delete;
    CHistoryLogFile& operator=(const CHistoryLogFile&) = delete;

    // Opens for appending: read/write, created when missing, shared.
    bool OpenForAppend(WideStringView wsvPath);
    // Opens read-only, shared; the position is the file's start.
    bool OpenForReading(WideStringView wsvPath);
    // Creates anew (emptied when it exists), not shared.
    bool Create(WideStringView wsvPath);
    // Creates anew as Create does, the missing folders of the path first.
    bool CreateWithFolders(WideStringView wsvPath);
    void Close();
    bool IsOpen() const { return m_File.IsOpen(); }
    const WideString& GetPath() const { return m_wsPath; }
    CFileAccess& GetFile() { return m_File; }

    // Appends one whole line (or several; each with its CR LF) with one write,
    // one appender per path at a time in the process. A file whose
    // last bytes are not CR LF (a write cut short by a crash) first gets CR LF,
    // so the new line does not run on from a broken one. True when every byte
    // was written.
    bool AppendLine(std::string_view svLine);

    // Calls onLine(bytes without CR LF) for each line from the current
    // position that ends with CR LF within HISTORY_MAX_LINE_BYTES. Longer
    // lines are stepped over (one long line does not hide the rest of the
    // day); an unended last line is not a line. Returns the number of lines
    // handed over.
    template <typename F>
    int64_t ReadLines(F&& onLine)
    {
        std::string strBuffer;
        int64_t llLines = 0;
        if (!BeginRead(strBuffer))
            return 0;
        std::string_view svLine;
        while (NextLine(strBuffer, svLine))
        {
            onLine(svLine);
            ++llLines;
        }
        return llLines;
    }

    // Reads entries with fnParse(line, entry), which tells whether the line
    // was one, and keeps the last uiLimit of them: a large file is trimmed
    // while it is read, not after the whole of it is in memory.
    template <typename TEntry, typename FParse>
    void ReadLastEntries(std::vector<TEntry>& loaded, size_t uiLimit, FParse&& fnParse)
    {
        ReadLines([&](std::string_view svLine) {
            TEntry entry;
            if (!fnParse(svLine, entry))
                return;
            loaded.push_back(std::move(entry));
            if (loaded.size() >= 2 * uiLimit)
                loaded.erase(loaded.begin(), loaded.begin() + static_cast<std::ptrdiff_t>(loaded.size() - uiLimit));
        });
        if (loaded.size() > uiLimit)
            loaded.erase(loaded.begin(), loaded.begin() + static_cast<std::ptrdiff_t>(loaded.size() - uiLimit));
    }

    // Writes the entries fnChosen(entry) picks, a line each from
    // fnFormat(entry, line), to a new file at wsvPath. The file is made at the
    // first chosen entry, so choosing none leaves no empty file behind; the
    // first line that cannot be formatted or written ends the export. Returns
    // the number of lines written.
    template <typename TEntries, typename FChosen, typename FFormat>
    static int32_t ExportEntries(WideStringView wsvPath, const TEntries& entries, FChosen&& fnChosen,
                                 FFormat&& fnFormat)
    {
        CHistoryLogFile file;
        int32_t iWritten = 0;
        for (const auto& entry : entries)
        {
            if (!fnChosen(entry))
                continue;
            if (!file.IsOpen() && !file.CreateWithFolders(wsvPath))
                break;
            std::string strLine;
            if (!fnFormat(entry, strLine) || !file.AppendLine(strLine))
                break;
            ++iWritten;
        }
        file.Close();
        return iWritten;
    }

    // Splits one line off the front of a buffer of file bytes: the same rule
    // as ReadLines (CR LF within HISTORY_MAX_LINE_BYTES). Exposed for the line
    // parsers' fuzz targets.
    static bool SplitLine(std::string_view& svRest, std::string_view& svLine);
    // The local "YYYY/MM/DD hh:mm:ss" every line starts with, as UTC (100 ns
    // units since 1601).
    static bool ParseLineTime(std::string_view svLine, uint64_t& ullTime);

private:
    bool AppendLocked(std::string_view svLine);
    bool BeginRead(std::string& strBuffer);
    bool NextLine(std::string& strBuffer, std::string_view& svLine);

    CFileAccess m_File;
    WideString m_wsPath;
    // Whether the file's end was checked for a broken last line since opening.
    bool m_bEndChecked = false;
    // Read state of ReadLines.
    size_t m_uiReadPos = 0;
    bool m_bReadEnd = false;
    bool m_bSkipping = false;
};

// What the events and locations histories share about their files: the
// file of the current day and where it goes, the writer's lock, and how far
// the entries list was written. Each history keeps its own list and lines.
class CHistoryLogWriter
{
public:
    void SetRecorderConfiguration(CMediaRecorderConfiguration* pConfiguration) { m_pConfiguration = pConfiguration; }
    CMediaRecorderConfiguration* GetConfiguration() const { return m_pConfiguration; }
    void SetRollByDate(bool bRoll) { m_bRollByDate = bRoll; }
    // 0 for the server-wide history, else the device of a per-device one.
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    // Most entries waiting for the file in a history that does not keep its
    // entries (256); negative: no limit.
    void SetCapacity(int32_t iCapacity) { m_iCapacity = iCapacity; }
    // Tests: the clock new entries take their time from.
    void SetClock(PFN_HISTORY_CLOCK pfnClock) { m_pfnClock = pfnClock; }
    // Where write failures are told (not counted: the hub's); null logs to
    // the service's text log.
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }

protected:
    // Appends the name of a day's file (or of a device's) to a path.
    using PFN_HISTORY_FILE_NAME = void (*)(const SDateTime& date, int32_t iDeviceID, WideString& wsName);

    CHistoryLogWriter() = default;
    CHistoryLogWriter(CMediaRecorderConfiguration* pConfiguration, bool bRollByDate)
        : m_pConfiguration(pConfiguration), m_bRollByDate(bRollByDate)
    {
    }
    CHistoryLogWriter(const CHistoryLogWriter&) = delete;
    CHistoryLogWriter& operator=(const CHistoryLogWriter&) = delete;
    ~CHistoryLogWriter() = default;

    // Both are asked for each entry a history takes: defined here, they cost
    // the entry no call of its own.
    uint64_t Now() const { return m_pfnClock ? m_pfnClock() : GetSystemTimeAsFileTime100ns(); }
    // A list that does not keep its entries takes no more than m_iCapacity
    // waiting ones: a stalled disk does not grow it without end.
    bool IsFull(size_t uiEntries) const
    {
        const int32_t iPending = static_cast<int32_t>(uiEntries) - m_iWritten;
        return !m_bKeepEntries && m_iCapacity >= 0 && iPending >= m_iCapacity;
    }
    // Whether a line of this local time belongs to another day's file than
    // the current one.
    bool IsOtherDay(const SDateTime& local) const;
    // Opens the file of m_CurrentLogDate in its dated folder for appending;
    // wsPath gets its path. A folder that cannot be made or a file that
    // cannot be opened stops writing until the configuration changes; a file
    // that cannot be opened is logged with wszOpenError when that is given.
    bool OpenDayFile(PFN_HISTORY_FILE_NAME pfnFileName, const char16_t* wszOpenError, WideString& wsPath);

    // The list's side, which every new entry reads and writes.
    CMutualExclusion m_Lock;
    int32_t m_iLastSerial = 0;
    // Leading entries of the list already in the file.
    int32_t m_iWritten = 0;
    int32_t m_iCapacity = 256;
    bool m_bKeepEntries = false;
    PFN_HISTORY_CLOCK m_pfnClock = nullptr;
    // The writer's side, on cache lines of its own: the writer reads it for
    // each line it writes while the polling thread adds entries, and a line
    // shared with the list's side would move between the two at every one.
    // One writer of the file at a time; taken before m_Lock.
    alignas(64) CMutualExclusion m_WriteLock;
    CMediaRecorderConfiguration* m_pConfiguration = nullptr; // not counted
    SDateTime m_CurrentLogDate;
    int32_t m_iDeviceID = 0;
    CHistoryLogFile m_File;
    bool m_bWritingDisabled = false;
    bool m_bRollByDate = false;
    IXMLLogger* m_pLogger = nullptr; // not counted
};
