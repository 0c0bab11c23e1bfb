#pragma once
// The daily text file behind the events and locations histories: UTF-8
// lines, each ended by CR LF, appended by one writer at a time and read back
// line by line. Both histories keep their files in this one design.

#include "foundation/FileAccess.h"
#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <string>
#include <string_view>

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

    // Splits one line off the front of a buffer of file bytes: the same rule
    // as ReadLines (CR LF within HISTORY_MAX_LINE_BYTES). Exposed for the line
    // parsers' fuzz targets.
    static bool SplitLine(std::string_view& svRest, std::string_view& svLine);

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
