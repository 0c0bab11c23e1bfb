/*
 * Collects location fixes in a list, writes them as text lines to log files, and reads such files
 * back, either whole into the list or by searching for a device's fix at a given time. Logging and
 * flushing both end in WritePendingLocked, which moves m_iWritten, the border between written and
 * waiting entries. m_WriteLock covers the writer's use of the file and m_Lock the list; where both
 * are needed, m_WriteLock is taken first. A search starts with OpenForSearch and goes on with
 * FindByTime calls, which share the read position and the last lines found.
 */
#include "storage/DeviceLocationsHistory.h"

#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstring>

namespace
{
// The value after "name" within the text, up to the next blank.
bool FindValue(std::string_view svText, std::string_view svName, std::string_view& svValue)
{
    // The first occurrence counts, and callers include the "=" in the name: "kzt:Height=" in
    // "kzt:Height=12.5 kzt:GlobalTime=101500" gives "12.5". The value may come back empty, which
    // the number parsers then refuse.
    const size_t uiAt = svText.find(svName);
    if (uiAt == std::string_view::npos)
        return false;
    svValue = svText.substr(uiAt + svName.size());
    const size_t uiEnd = svValue.find(' ');
    if (uiEnd != std::string_view::npos)
        svValue = svValue.substr(0, uiEnd);
    return true;
}

// Reads the number at the start of the text and ignores what follows it, so "12abc" gives 12.
// std::from_chars takes no leading plus sign, hence its removal, and it uses no locale, so the
// decimal point is read the same everywhere. Empty text or a number out of the type's range gives
// false.
template <typename T>
bool ParseNumber(std::string_view svValue, T& value)
{
    if (!svValue.empty() && svValue.front() == '+')
        svValue.remove_prefix(1);
    const char* pEnd = svValue.data() + svValue.size();
    auto result = std::from_chars(svValue.data(), pEnd, value);
    return result.ec == std::errc() && result.ptr != svValue.data();
}

// n decimal digits; false for any other character.
bool ParseDigits(std::string_view svText, int iCount, int32_t& iValue)
{
    // Longer text is accepted: only the first iCount characters are looked at, so a caller can
    // take a date apart piece by piece. On false iValue may already have been changed.
    if (svText.size() < static_cast<size_t>(iCount))
        return false;
    iValue = 0;
    for (int i = 0; i < iCount; ++i)
    {
        const char c = svText[static_cast<size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        iValue = iValue * 10 + (c - '0');
    }
    return true;
}

} // namespace

CDeviceLocationsHistory::CDeviceLocationsHistory()
{
    TRACE_FRAME("LH::LH");
    m_Entries.reserve(10);
}

CDeviceLocationsHistory::CDeviceLocationsHistory(CMediaRecorderConfiguration* pConfiguration, bool bRollByDate)
    : CHistoryLogWriter(pConfiguration, bRollByDate)
{
    TRACE_FRAME("LH::LH");
    m_Entries.reserve(10);
}

// Closes the file without writing what still waits; a flush has to come before the destruction if
// those entries matter.
CDeviceLocationsHistory::~CDeviceLocationsHistory()
{
    TRACE_FRAME("LH::~LH");
    m_File.Close();
}

// Returns the list's size after the call, or -1 when the list is full and the location is dropped.
// With bWriteNow the earlier waiting entries are written too, ahead of this one. In a history that
// does not keep entries the written ones then leave the list, so the result can be 0 after a
// successful write.
int32_t CDeviceLocationsHistory::LogLocation(const SLocationFix& location, bool bWriteNow)
{
    TRACE_FRAME("LH::LogLoc");
    // The writer's lock first, and only to write: a location that waits for
    // the flush does not wait for the flush's disk writes.
    std::optional<CMutualExclusionLock> writeLock;
    if (bWriteNow)
        writeLock.emplace(&m_WriteLock);
    CMutualExclusionLock lock(&m_Lock);
    if (IsFull(m_Entries.size()))
        return -1;
    SLocationEntry entry;
    entry.m_iSerial = ++m_iLastSerial;
    entry.m_ullTime = Now();
    entry.m_Location = location;
    m_Entries.push_back(entry);
    if (bWriteNow)
        WritePendingLocked(!m_bKeepEntries, lock);
    int32_t iSize = static_cast<int32_t>(m_Entries.size());
    TRACE_WATCH(iSize);
    return iSize;
}

// Entries a writer has in hand already count as written, so this can answer false while their
// write is still running; if it fails they count as waiting again.
bool CDeviceLocationsHistory::HasPendingEntries()
{
    TRACE_FRAME("LH::HPE");
    CMutualExclusionLock lock(&m_Lock);
    return static_cast<int32_t>(m_Entries.size()) > m_iWritten;
}

int32_t CDeviceLocationsHistory::WriteMissingLocationsToFile(bool bRemoveWritten)
{
    TRACE_FRAME("LH::WMLTF");
    CMutualExclusionLock writeLock(&m_WriteLock);
    CMutualExclusionLock lock(&m_Lock);
    int32_t iNumEntries = WritePendingLocked(bRemoveWritten, lock);
    TRACE_WATCH(iNumEntries);
    return iNumEntries;
}

// Called with m_WriteLock and m_Lock held; m_Lock is released around each file write and held
// again on return. The result is the number of entries that waited at the start, not the number
// written, and entries arriving during the writes are taken along by the loop.
int32_t CDeviceLocationsHistory::WritePendingLocked(bool bRemoveWritten, CMutualExclusionLock& lock)
{
    TRACE_FRAME("LH::WPL");
    const int32_t iPending = static_cast<int32_t>(m_Entries.size()) - m_iWritten;
    // Entries are written with the list unlocked, so locations keep arriving
    // meanwhile; only writers (holding m_WriteLock) move m_iWritten or take
    // entries out.
    while (m_iWritten < static_cast<int32_t>(m_Entries.size()))
    {
        if (m_bKeepEntries)
        {
            // A copy, because a location logged while the list is unlocked can make the vector
            // move its elements.
            const SLocationEntry entry = m_Entries[static_cast<size_t>(m_iWritten)];
            // Advanced before unlocking, so that HasPendingEntries and a list reader see the entry
            // as taken; a failure below takes it back.
            ++m_iWritten;
            lock.Unlock();
            bool bSwitched = false;
            const bool bWritten = WriteLocationEntry(entry, bSwitched);
            lock.TryAgain();
            if (!bWritten)
            {
                // Kept for the next flush rather than lost.
                --m_iWritten;
                break;
            }
            if (bSwitched && m_iWritten > 1)
            {
                // A kept list holds one day: the new day starts with this entry.
                m_Entries.erase(m_Entries.begin(), m_Entries.begin() + (m_iWritten - 1));
                m_iWritten = 1;
            }
            continue;
        }
        // Waiting entries go out in batches, one file write per day's run.
        const int32_t iFirst = m_iWritten;
        const int32_t iCount = std::min(static_cast<int32_t>(m_Entries.size()) - iFirst, LOCATION_WRITE_BATCH);
        // Copied for the same reason as the single entry above: new locations may reallocate the
        // list during the write. The batch size bounds this copy.
        std::vector<SLocationEntry> batch(m_Entries.begin() + iFirst, m_Entries.begin() + iFirst + iCount);
        m_iWritten += iCount;
        lock.Unlock();
        const int32_t iDone = WriteLocationBatch(batch);
        lock.TryAgain();
        // What was not written waits for the next flush.
        m_iWritten -= iCount - iDone;
        if (iDone < iCount)
            break;
    }
    if (bRemoveWritten && !m_bKeepEntries && m_iWritten > 0)
    {
        m_Entries.erase(m_Entries.begin(), m_Entries.begin() + m_iWritten);
        m_iWritten = 0;
    }
    return iPending;
}

// Returns how many entries from the batch's start are done, meaning written or passed over. Lines
// gather in strBuffer and go out in one write when the file changes or the batch ends. iBuffered
// counts the entries the buffer stands for and is added to iDone only after their write succeeded,
// so a failure leaves the whole run waiting.
int32_t CDeviceLocationsHistory::WriteLocationBatch(const std::vector<SLocationEntry>& batch)
{
    TRACE_FRAME("LH::WLB");
    std::string strBuffer;
    int32_t iBuffered = 0;
    int32_t iDone = 0;
    auto writeBuffer = [&] {
        // Only passed-over entries, or none, are counted here: they are done without touching the
        // file.
        if (strBuffer.empty())
        {
            iDone += iBuffered;
            iBuffered = 0;
            return true;
        }
        if (!m_File.AppendLine(strBuffer))
            return false;
        iDone += iBuffered;
        iBuffered = 0;
        strBuffer.clear();
        return true;
    };
    for (const SLocationEntry& entry : batch)
    {
        if (m_bWritingDisabled)
            break;
        SDateTime local;
        if (!FileTimeToLocalDateTime(entry.m_ullTime, local) || !local.IsValid())
        {
            // A time no file can take (a broken clock) would hold up every
            // later entry: it is passed over.
            ++iBuffered;
            continue;
        }
        const bool bSwitch = !m_File.IsOpen() || (m_bRollByDate && IsOtherDay(local));
        if (bSwitch)
        {
            // The gathered lines belong to the file still open, so they go out before it is
            // closed. If entries 1 to 3 are of one day and 4 and 5 of the next, iDone is 3 here,
            // and a failed open below returns that 3.
            if (!writeBuffer())
                return iDone;
            m_CurrentLogDate = local;
            m_File.Close();
            if (!OpenLocationsLogFile())
                return iDone;
        }
        m_CurrentLogDate = local;
        std::string strLine;
        if (!FormatLocationLine(entry, strLine))
        {
            // A line that cannot be formatted counts as done, so it does not block the entries
            // after it.
            ++iBuffered;
            continue;
        }
        strBuffer += strLine;
        ++iBuffered;
    }
    writeBuffer();
    return iDone;
}

// The single-entry way for a kept list. bSwitched reports that a file was opened for this entry,
// which the caller uses to drop the entries before it.
bool CDeviceLocationsHistory::WriteLocationEntry(const SLocationEntry& entry, bool& bSwitched)
{
    TRACE_FRAME("LH::WLETF1");
    bool bSwitchFiles = false;
    TRACE_WATCH(bSwitchFiles);
    bSwitched = false;
    if (m_bWritingDisabled)
        return false;
    SDateTime local;
    if (!FileTimeToLocalDateTime(entry.m_ullTime, local) || !local.IsValid())
        return false;
    // Asked before m_CurrentLogDate takes the entry's date, since that member holds the day of the
    // file in use. The open in turn comes after the change, as it is given no date of its own.
    bSwitchFiles = !m_File.IsOpen() || (m_bRollByDate && IsOtherDay(local));
    m_CurrentLogDate = local;
    if (bSwitchFiles)
    {
        m_File.Close();
        if (!OpenLocationsLogFile())
            return false;
        bSwitched = true;
    }
    std::string strLine;
    if (!FormatLocationLine(entry, strLine))
        return false;
    return m_File.AppendLine(strLine);
}

bool CDeviceLocationsHistory::OpenLocationsLogFile()
{
    TRACE_FRAME("HL::OLLF");
    WideString wsPath;
    return OpenDayFile(&GetLogFileName, nullptr, wsPath);
}

// Closing is enough to have the file chosen anew: the next write finds none open and opens one. It
// also lets writing start again after it was disabled.
void CDeviceLocationsHistory::HandleConfigurationChange()
{
    TRACE_FRAME("LH::HCC");
    CMutualExclusionLock writeLock(&m_WriteLock);
    m_File.Close();
    m_bWritingDisabled = false;
}

void CDeviceLocationsHistory::CloseFile()
{
    TRACE_FRAME("LH::ClF");
    CMutualExclusionLock writeLock(&m_WriteLock);
    m_File.Close();
}

// Called with m_WriteLock held, which keeps m_iWritten still. The file is read before m_Lock is
// taken, so logging does not wait for the disk. Returns the number of lines loaded.
int64_t CDeviceLocationsHistory::LoadFile()
{
    TRACE_FRAME("LH::LF");
    std::vector<SLocationEntry> loaded;
    // Devices decide how large a day's file grows: memory takes its latest
    // lines up to the limit.
    const size_t uiLimit = m_iLoadLimit > 0 ? static_cast<size_t>(m_iLoadLimit) : SIZE_MAX;
    m_File.ReadLastEntries(loaded, uiLimit,
                           [](std::string_view svLine, SLocationEntry& entry) { return ParseLocationLine(svLine, entry); });
    CMutualExclusionLock lock(&m_Lock);
    // Loaded lines come before anything still waiting to be written.
    for (SLocationEntry& entry : loaded)
        entry.m_iSerial = ++m_iLastSerial;
    // With 2 written and 3 waiting entries, 10 loaded lines go in at index 2 and m_iWritten
    // becomes 12, so the 3 still wait and no loaded line is written again. Waiting entries keep
    // their lower serials, so serials need not rise along the list.
    m_Entries.insert(m_Entries.begin() + m_iWritten, loaded.begin(), loaded.end());
    m_iWritten += static_cast<int32_t>(loaded.size());
    return static_cast<int64_t>(loaded.size());
}

// Adds the file's lines to the list without clearing it first. Entries are kept from here on, as a
// flush would otherwise remove the loaded ones.
bool CDeviceLocationsHistory::ReadLocationsLogFile(WideStringView wsvPath)
{
    TRACE_FRAME("LH::RLLF");
    CMutualExclusionLock writeLock(&m_WriteLock);
    if (!m_File.OpenForReading(wsvPath))
        return false;
    m_bKeepEntries = true;
    LoadFile();
    return true;
}

// Resets all search state, since lines remembered from another file would give wrong answers. The
// list is not filled; FindByTime reads from the file.
bool CDeviceLocationsHistory::OpenForSearch(WideStringView wsvPath)
{
    TRACE_FRAME("LH::OFS");
    CMutualExclusionLock writeLock(&m_WriteLock);
    if (!m_File.OpenForReading(wsvPath))
        return false;
    m_bKeepEntries = false;
    m_Previous = SLocationEntry();
    m_Next = SLocationEntry();
    m_First = SLocationEntry();
    m_strSearchBuffer.clear();
    m_ullSearchBufferPos = 0;
    return true;
}

// Keeps the rule the search rests on: m_ullSearchBufferPos is the file offset of the first byte in
// m_strSearchBuffer. The file's own position is further on by what is buffered, so every jump must
// go through here to drop the old bytes.
bool CDeviceLocationsHistory::SeekSearch(uint64_t ullPos)
{
    TRACE_FRAME("LH::SS");
    m_strSearchBuffer.clear();
    m_ullSearchBufferPos = ullPos;
    return m_File.GetFile().SetPosition(ullPos);
}

// Takes one line off the buffer, reading more as needed; ullNextPos becomes the offset of the line
// after it. A last line without CR LF is not returned. With bParse false the entry stays
// untouched, which suits the cut-off line after a jump.
bool CDeviceLocationsHistory::ReadSearchLine(SLocationEntry& entry, uint64_t& ullNextPos, bool bParse)
{
    TRACE_FRAME("LH::RSL");
    // Lines are read through a small window; a line that does not end within
    // 512 bytes (or does not parse) ends the search, as a broken file should.
    constexpr size_t SEARCH_WINDOW = 512;
    for (;;)
    {
        const size_t uiEnd = m_strSearchBuffer.find("\r\n");
        if (uiEnd != std::string::npos)
        {
            std::string_view svLine(m_strSearchBuffer.data(), uiEnd);
            const bool bParsed = uiEnd + 2 <= SEARCH_WINDOW && (!bParse || ParseLocationLine(svLine, entry));
            // The line is consumed even when it is too long or does not parse, so the position
            // stays on a line start.
            m_strSearchBuffer.erase(0, uiEnd + 2);
            m_ullSearchBufferPos += uiEnd + 2;
            ullNextPos = m_ullSearchBufferPos;
            return bParsed;
        }
        if (m_strSearchBuffer.size() >= SEARCH_WINDOW)
            return false;
        char acBlock[SEARCH_WINDOW];
        const int iRead = m_File.GetFile().Read(acBlock, static_cast<int>(SEARCH_WINDOW));
        if (iRead <= 0)
            return false;
        m_strSearchBuffer.append(acBlock, static_cast<size_t>(iRead));
    }
}

// Only moves the read position, and does nothing for a short remaining stretch. It relies on the
// file's lines being in time order, and every way out leaves the position on a line start.
void CDeviceLocationsHistory::SkipToTime(uint64_t ullTime)
{
    TRACE_FRAME("LH::STT");
    // Long stretches are bisected by byte position to the last line start
    // found more than 60 s before the time; the rest is read line by line.
    // The stretch stepped over is read only when the device has no line
    // after it (FindInSkipped).
    constexpr uint64_t WINDOW = 60ull * 10000000ull;
    uint64_t ullLow = m_ullSearchBufferPos;
    uint64_t ullHigh = m_File.GetFile().GetSize();
    if (ullHigh <= ullLow || ullHigh - ullLow <= LOCATION_SEARCH_BISECT_BYTES)
        return;
    // ullLow stays on a line start while ullHigh may be any byte. From 0 to 1,000,000 the middle
    // is 500,000; if the next line starts at 500,030 and is too early, ullLow becomes 500,030 and
    // the next middle 750,015. LOCATION_SEARCH_LINEAR_BYTES has to be at least 1,024: a line start
    // can lie up to 512 bytes past the middle, and ullLow passing ullHigh would wrap the unsigned
    // difference.
    while (ullHigh - ullLow > LOCATION_SEARCH_LINEAR_BYTES)
    {
        const uint64_t ullMiddle = ullLow + (ullHigh - ullLow) / 2;
        SLocationEntry line;
        uint64_t ullNextPos = 0;
        // The first line after a jump is a part of one: passed over.
        if (!SeekSearch(ullMiddle) || !ReadSearchLine(line, ullNextPos, false))
            break;
        const uint64_t ullLineStart = m_ullSearchBufferPos;
        if (!ReadSearchLine(line, ullNextPos, true))
            break;
        if (line.m_ullTime + WINDOW < ullTime)
            ullLow = ullLineStart;
        else
            ullHigh = ullMiddle;
    }
    SeekSearch(ullLow);
}

// Reads the stretch forward, each match replacing the one before, so the device's last line at or
// before the time remains. It shares the caller's line count and limit, and it moves the read
// position, which the caller has to restore.
bool CDeviceLocationsHistory::FindInSkipped(int32_t iDeviceID, uint64_t ullTime, uint64_t ullFrom, uint64_t ullTo,
                                            SLocationEntry& found, uint64_t& uiNumIterations, uint64_t ullLimit)
{
    TRACE_FRAME("LH::FIS");
    bool bFound = false;
    if (!SeekSearch(ullFrom))
        return false;
    while (m_ullSearchBufferPos < ullTo && ++uiNumIterations <= ullLimit)
    {
        SLocationEntry line;
        uint64_t ullNextPos = 0;
        if (!ReadSearchLine(line, ullNextPos, true))
            break;
        if (line.m_Location.m_iDeviceID == iDeviceID && line.m_ullTime <= ullTime)
        {
            found = line;
            bFound = true;
        }
    }
    return bFound;
}

// Returns 1 for no answer, with entry untouched; 2 when the answer kept from earlier calls still
// holds; 3 when this call moved it. The kept answer is not compared with iDeviceID, so one opened
// search serves one device. m_Next is the first line found after the time, of whatever device, and
// marks how long m_Previous stays valid.
int32_t CDeviceLocationsHistory::FindByTime(int32_t iDeviceID, uint64_t ullTime, SLocationEntry& entry)
{
    TRACE_FRAME("LH::FBT");
    TRACE_WATCH(iDeviceID);
    // The file is read forward from where the last search stopped; a time
    // before the previous answer starts again from the top. Answers are the
    // last line of the device at or before the time.
    const bool bHavePrevious = m_Previous.m_ullTime != 0;
    const bool bHaveNext = m_Next.m_ullTime != 0;
    if (bHavePrevious &&
        ((ullTime != 0 && ullTime == m_Previous.m_ullTime) ||
         (m_Previous.m_ullTime < ullTime && bHaveNext && ullTime < m_Next.m_ullTime)))
    {
        entry = m_Previous;
        return 2;
    }
    bool bUpdated = false;
    if (bHaveNext && ullTime >= m_Next.m_ullTime)
    {
        if (m_Next.m_Location.m_iDeviceID == iDeviceID)
        {
            m_Previous = m_Next;
            bUpdated = true;
        }
        // Emptied because the time has passed it. bHaveNext stays true, but the later test against
        // m_Next then compares with 0 and fails.
        m_Next = SLocationEntry();
        if (bUpdated && ullTime == m_Previous.m_ullTime)
        {
            entry = m_Previous;
            return 3;
        }
    }
    if (m_First.m_ullTime != 0 && ullTime < m_First.m_ullTime)
        return 1;
    if (!m_File.IsOpen())
        return 1;
    if (m_Previous.m_ullTime != 0 && ullTime < m_Previous.m_ullTime)
    {
        // Going back in time makes both remembered lines useless, as an earlier line of the device
        // may lie anywhere before them.
        m_Previous = SLocationEntry();
        m_Next = SLocationEntry();
        bUpdated = false;
        if (!SeekSearch(0))
            return 1;
    }
    else if (bHaveNext && ullTime < m_Next.m_ullTime)
    {
        // Still before the next line: the answer has not moved.
        if (m_Previous.m_ullTime == 0)
            return 1;
        entry = m_Previous;
        return 2;
    }
    if (m_First.m_ullTime == 0)
    {
        // The file's first line tells what the file can answer.
        uint64_t ullNextPos = 0;
        if (!SeekSearch(0) || !ReadSearchLine(m_First, ullNextPos, true))
        {
            m_First = SLocationEntry();
            return 1;
        }
        // Back to the top either way: a search before the first line must
        // leave the next one to start at that line.
        if (!SeekSearch(0) || ullTime < m_First.m_ullTime)
            return 1;
    }
    const uint64_t ullSkipFrom = m_ullSearchBufferPos;
    SkipToTime(ullTime);
    const uint64_t ullSkipTo = m_ullSearchBufferPos;
    // Whether a line of the device was read since the landing.
    bool bSeen = false;
    uint64_t uiNumIterations = 0;
    TRACE_WATCH(uiNumIterations);
    // A parsed line has at least 20 characters, so a file cannot hold more than a twentieth of its
    // size in lines: 1,000,000 bytes give a limit of 50,002. The count ends the loop should
    // reading ever fail to advance.
    const uint64_t ullLimit = m_File.GetFile().GetSize() / 20 + 2;
    for (;;)
    {
        if (++uiNumIterations > ullLimit)
            return 1;
        SLocationEntry line;
        uint64_t ullNextPos = 0;
        // Running out of lines gives no answer, even if a line of the device was read on the way:
        // a time is answered when it matches a line exactly or has a later line after it.
        if (!ReadSearchLine(line, ullNextPos, true))
            return 1;
        if (m_First.m_ullTime == 0)
        {
            m_First = line;
            if (ullTime < line.m_ullTime)
                return 1;
        }
        if (line.m_ullTime <= ullTime)
        {
            if (line.m_Location.m_iDeviceID == iDeviceID)
            {
                m_Previous = line;
                bUpdated = true;
                bSeen = true;
                if (line.m_ullTime == ullTime)
                {
                    entry = m_Previous;
                    return 3;
                }
            }
            continue;
        }
        m_Next = line;
        // A device line read since the landing is later than anything stepped over, so the stretch
        // matters only without one. With m_Previous at 10:00, a search for 15:00 landing at 14:58
        // could miss the device's line of 12:00 and wrongly answer 10:00.
        if (!bSeen && ullSkipTo > ullSkipFrom)
        {
            // No line of the device since the bisection's landing: its last
            // one, if any, is in the stretch stepped over.
            SLocationEntry skipped;
            const bool bFound =
                FindInSkipped(iDeviceID, ullTime, ullSkipFrom, ullSkipTo, skipped, uiNumIterations, ullLimit);
            // Back to the line after m_Next, where the next forward search has to go on.
            if (!SeekSearch(ullNextPos))
                return 1;
            if (bFound)
            {
                m_Previous = skipped;
                bUpdated = true;
            }
        }
        if (m_Previous.m_ullTime == 0)
            return 1;
        entry = m_Previous;
        return bUpdated ? 3 : 2;
    }
}

// Takes no lock, so the list must not be changed by another thread meanwhile.
bool CDeviceLocationsHistory::GetLocationEntry(int64_t llIndex, uint64_t& ullTime, SLocationFix& location) const
{
    TRACE_FRAME("LH::GLE");
    if (llIndex < 0 || llIndex >= static_cast<int64_t>(m_Entries.size()))
        return false;
    const SLocationEntry& entry = m_Entries[static_cast<size_t>(llIndex)];
    ullTime = entry.m_ullTime;
    location = entry.m_Location;
    return true;
}

void CDeviceLocationsHistory::GetDeviceIds(std::set<int32_t>& ids) const
{
    TRACE_FRAME("LH::GDI");
    for (const SLocationEntry& entry : m_Entries)
        ids.insert(entry.m_Location.m_iDeviceID);
}

// Exports written and waiting entries alike, and holds m_Lock for the whole export, so new
// locations wait until the file is done.
int32_t CDeviceLocationsHistory::ExportSelectedDeviceLocations(WideStringView wsvPath, const std::set<int32_t>& ids)
{
    TRACE_FRAME("LH::ESDL");
    CMutualExclusionLock lock(&m_Lock);
    return CHistoryLogFile::ExportEntries(
        wsvPath, m_Entries, [&](const SLocationEntry& entry) { return ids.count(entry.m_Location.m_iDeviceID) != 0; },
        [](const SLocationEntry& entry, std::string& strLine) { return FormatLocationLine(entry, strLine); });
}

// Appends to wsName rather than replacing it. An id of 1 or more names a device's file and ignores
// the date: 7 gives "DeviceLocations_7.txt". Otherwise the date counts, as in
// "LocationsLog_2024_03_05.txt".
void CDeviceLocationsHistory::GetLogFileName(const SDateTime& date, int32_t iDeviceID, WideString& wsName)
{
    TRACE_FRAME("LH::GLFN");
    char szName[64];
    if (iDeviceID >= 1)
        FormatText(szName, sizeof(szName), "DeviceLocations_%d.txt", iDeviceID);
    else
        FormatText(szName, sizeof(szName), "LocationsLog_%04d_%02d_%02d.txt", date.m_iYear, date.m_iMonth,
                   date.m_iDay);
    wsName += ToUtf16(szName);
}

// Builds the line that ParseLocationLine reads back, so names, order of date parts and the 20
// characters before the first attribute must match there. Coordinates keep six decimals and the
// height six significant digits (1234.567 becomes 1234.57). On false strLine may hold part of a
// line and must not be used.
bool CDeviceLocationsHistory::FormatLocationLine(const SLocationEntry& entry, std::string& strLine)
{
    TRACE_FRAME("LH::WLETF2");
    SDateTime local;
    if (!FileTimeToLocalDateTime(entry.m_ullTime, local) || !local.IsValid())
        return false;
    const SLocationFix& fix = entry.m_Location;
    char szBuffer[512];
    int32_t iLength = FormatText(szBuffer, sizeof(szBuffer),
                                 "%04d/%02d/%02d %02d:%02d:%02d kzt:DeviceID=%d kzt:Latitude=%3.6f kzt:Longitude=%3.6f",
                                 local.m_iYear, local.m_iMonth, local.m_iDay, local.m_iHour, local.m_iMinute,
                                 local.m_iSecond, fix.m_iDeviceID, fix.m_dLatitude, fix.m_dLongitude);
    if (iLength < 0)
        return false;
    strLine.assign(szBuffer, static_cast<size_t>(iLength));
    if (fix.m_uiFlags & LOCATION_FLAG_HEIGHT)
    {
        iLength = FormatText(szBuffer, sizeof(szBuffer), " kzt:Height=%g", fix.m_dAltitude);
        if (iLength < 0)
            return false;
        strLine.append(szBuffer, static_cast<size_t>(iLength));
    }
    if (fix.m_uiFlags & LOCATION_FLAG_GLOBAL_TIME)
    {
        const uint32_t uiGlobal = GetLocationGlobalTime(fix);
        // Below one day's seconds the value is a time of day without a date: 45296 gives "123456".
        // A larger one counts from 1970: 1700000000 gives date 20231114 and time 221320.
        if (uiGlobal < 86400)
        {
            iLength = FormatText(szBuffer, sizeof(szBuffer), " kzt:GlobalTime=%02d%02d%02d",
                                 static_cast<int>(uiGlobal / 3600), static_cast<int>(uiGlobal / 60 % 60),
                                 static_cast<int>(uiGlobal % 60));
        }
        else
        {
            SDateTime global;
            global.FromSecondsSince1970(uiGlobal);
            iLength = FormatText(szBuffer, sizeof(szBuffer), " kzt:GlobalDate=%04d%02d%02d kzt:GlobalTime=%02d%02d%02d",
                                 global.m_iYear, global.m_iMonth, global.m_iDay, global.m_iHour, global.m_iMinute,
                                 global.m_iSecond);
        }
        if (iLength < 0)
            return false;
        strLine.append(szBuffer, static_cast<size_t>(iLength));
    }
    strLine += "\r\n";
    return true;
}

// The device id and both coordinates are required; height and global time are optional and only
// set their flags when readable. The entry is changed only on success, and its serial is left to
// the caller.
bool CDeviceLocationsHistory::ParseLocationLine(std::string_view svLine, SLocationEntry& entry)
{
    TRACE_FRAME("LH::PLL");
    if (svLine.size() < 20)
        return false;
    uint64_t ullTime = 0;
    if (!CHistoryLogFile::ParseLineTime(svLine, ullTime))
        return false;
    // Date (10), blank, time (8) and blank make the 20 characters skipped; the size check above
    // keeps substr within the line.
    const std::string_view svAttributes = svLine.substr(20);
    SLocationFix fix;
    fix.m_uiFlags = LOCATION_FLAG_FROM_FILE;
    std::string_view svValue;
    if (!FindValue(svAttributes, "kzt:DeviceID=", svValue) || !ParseNumber(svValue, fix.m_iDeviceID))
        return false;
    if (!FindValue(svAttributes, "kzt:Latitude=", svValue) || !ParseNumber(svValue, fix.m_dLatitude))
        return false;
    if (!FindValue(svAttributes, "kzt:Longitude=", svValue) || !ParseNumber(svValue, fix.m_dLongitude))
        return false;
    if (FindValue(svAttributes, "kzt:Height=", svValue) && ParseNumber(svValue, fix.m_dAltitude))
        fix.m_uiFlags |= LOCATION_FLAG_HEIGHT;
    else
        fix.m_dAltitude = 0;
    // Digits only: other characters give no date or time rather than a
    // made-up one.
    bool bHaveDate = false;
    SDateTime global;
    int32_t iYear = 0, iMonth = 0, iDay = 0;
    // The order of the tests matters: each successful ParseDigits proves the text long enough for
    // the next substr, which would throw past the end.
    if (FindValue(svAttributes, "kzt:GlobalDate=", svValue) && ParseDigits(svValue, 4, iYear) &&
        ParseDigits(svValue.substr(4), 2, iMonth) && ParseDigits(svValue.substr(6), 2, iDay))
    {
        global.m_iYear = iYear;
        global.m_iMonth = iMonth;
        global.m_iDay = iDay;
        bHaveDate = true;
    }
    int32_t iHour = 0, iMinute = 0, iSecond = 0;
    if (FindValue(svAttributes, "kzt:GlobalTime=", svValue) && ParseDigits(svValue, 2, iHour) &&
        ParseDigits(svValue.substr(2), 2, iMinute) && ParseDigits(svValue.substr(4), 2, iSecond))
    {
        // Without a date the sum stays a plain time of day, so formatting it again writes no date
        // either.
        int64_t llSeconds = static_cast<int64_t>(iHour) * 3600 + iMinute * 60 + iSecond;
        if (bHaveDate)
            llSeconds += global.ToSecondsSince1970();
        SetLocationGlobalTime(fix, static_cast<uint32_t>(llSeconds));
        fix.m_uiFlags |= LOCATION_FLAG_GLOBAL_TIME;
    }
    entry.m_ullTime = ullTime;
    entry.m_Location = fix;
    return true;
}
