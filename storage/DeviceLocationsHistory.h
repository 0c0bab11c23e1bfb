#pragma once
// The locations a device reports, kept as a list and written one line each to
// a text file per day. The hub holds one server-wide history
// ("LocationsLog_YYYY_MM_DD.txt") and, with separate device folders, one per
// device ("DeviceLocations_<id>.txt" in the device's dated folder). Readers
// load a whole file (ReadLocationsLogFile) or search one by time
// (OpenForSearch, FindByTime).
//
// A line: local "YYYY/MM/DD hh:mm:ss", a space, then
// "kzt:DeviceID=%d kzt:Latitude=%3.6f kzt:Longitude=%3.6f", " kzt:Height=%g"
// when flag 1 is set, and with flag 0x10 " kzt:GlobalTime=hhmmss" (a time of
// day below 86400) or " kzt:GlobalDate=YYYYMMDD kzt:GlobalTime=hhmmss"; CR LF.
//
// Pending entries are written in their order; an entry whose write failed
// stays pending for the next flush. Writing is serialised per history.

#include "foundation/DateTime.h"
#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"
#include "messaging/context/BinaryPacketFields.h"
#include "storage/HistoryLogFile.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Waiting entries written with one file write at most.
constexpr int32_t LOCATION_WRITE_BATCH = 256;

// A search reads stretches up to this long line by line and bisects longer
// ones down to the second size; what it stepped over is read only for a
// device without a line after the landing.
constexpr uint64_t LOCATION_SEARCH_BISECT_BYTES = 1 << 20;
constexpr uint64_t LOCATION_SEARCH_LINEAR_BYTES = 64 << 10;

// The default of SetLoadLimit.
constexpr int32_t DEFAULT_LOCATIONS_LOAD_LIMIT = 1000000;

class CMediaRecorderConfiguration;
class IXMLLogger;

// SLocationFix flags the history reads and sets.
constexpr uint32_t LOCATION_FLAG_HEIGHT = 0x01;
constexpr uint32_t LOCATION_FLAG_FROM_FILE = 0x08;
constexpr uint32_t LOCATION_FLAG_GLOBAL_TIME = 0x10;

// The satellite time of a fix (seconds since 1970 UTC, or below 86400 a time
// of day) travels in the fix's first value.
inline uint32_t GetLocationGlobalTime(const SLocationFix& fix)
{
    return fix.m_uiFirstValue;
}
inline void SetLocationGlobalTime(SLocationFix& fix, uint32_t uiSeconds)
{
    fix.m_uiFirstValue = uiSeconds;
}

struct SLocationEntry
{
    int32_t m_iSerial = 0;
    // UTC, 100 ns units since 1601: when the server logged it, or the line's
    // time read back. 0 = an empty entry.
    uint64_t m_ullTime = 0;
    SLocationFix m_Location;
};

class CDeviceLocationsHistory : public CHistoryLogWriter
{
public:
    // A history for loading or searching a file.
    CDeviceLocationsHistory();
    // A hub history: the configuration gives the folder (not counted: the
    // recorders collection's, which outlives the histories).
    CDeviceLocationsHistory(CMediaRecorderConfiguration* pConfiguration, bool bRollByDate);
    ~CDeviceLocationsHistory();
    CDeviceLocationsHistory(const CDeviceLocationsHistory&) = delete;
    CDeviceLocationsHistory& operator=(const CDeviceLocationsHistory&) = delete;

    // Most lines a load keeps (its latest ones); 0 or less: no limit.
    void SetLoadLimit(int32_t iLimit) { m_iLoadLimit = iLimit; }

    // Adds the location (write now: and writes every pending entry, this one
    // last). Returns the number of entries in the list afterwards, -1 when the
    // list was full and the location dropped.
    int32_t LogLocation(const SLocationFix& location, bool bWriteNow);
    // Whether entries wait to be written.
    bool HasPendingEntries();
    // Writes the pending entries in order, stopping at the first failure;
    // with remove written the written ones leave the list (the unwritten stay
    // pending). Returns the number of entries that were pending.
    int32_t WriteMissingLocationsToFile(bool bRemoveWritten);
    // Closes the file and enables writing: the next write opens the day's
    // file under the configuration as it is now.
    void HandleConfigurationChange();
    void CloseFile();

    // Loads every line of the file into the list (kept entries). The list is
    // not emptied first.
    bool ReadLocationsLogFile(WideStringView wsvPath);
    bool OpenForSearch(WideStringView wsvPath);
    // The last entry of the device at or before the time (UTC 100 ns): 1
    // nothing in this file, 2 the same entry as the previous answer, 3 a new
    // answer copied to the entry.
    int32_t FindByTime(int32_t iDeviceID, uint64_t ullTime, SLocationEntry& entry);

    // Unlocked: for histories only their creator uses.
    int64_t GetLocationsCount() const { return static_cast<int64_t>(m_Entries.size()); }
    bool GetLocationEntry(int64_t llIndex, uint64_t& ullTime, SLocationFix& location) const;
    void GetDeviceIds(std::set<int32_t>& ids) const;
    // Writes the lines of those devices' entries to a new file; the number
    // written. No file is made when no entry matches.
    int32_t ExportSelectedDeviceLocations(WideStringView wsvPath, const std::set<int32_t>& ids);

    // Appends the file name of the day (or of the device) to the text.
    static void GetLogFileName(const SDateTime& date, int32_t iDeviceID, WideString& wsName);
    // The whole line of an entry, CR LF included; false when its local date
    // is outside 2013 to 2112.
    static bool FormatLocationLine(const SLocationEntry& entry, std::string& strLine);
    // One line without its CR LF; any bytes. False when it is not a line.
    static bool ParseLocationLine(std::string_view svLine, SLocationEntry& entry);

private:
    bool WriteLocationEntry(const SLocationEntry& entry, bool& bSwitched);
    // Writes the entries in order, a day's run with one write; the number
    // written (or passed over as unwritable) from the front.
    int32_t WriteLocationBatch(const std::vector<SLocationEntry>& batch);
    bool OpenLocationsLogFile();
    int64_t LoadFile();
    int32_t WritePendingLocked(bool bRemoveWritten, CMutualExclusionLock& lock);
    bool ReadSearchLine(SLocationEntry& entry, uint64_t& ullNextPos, bool bParse);
    void SkipToTime(uint64_t ullTime);
    // The last line of the device at or before the time among the lines from
    // ullFrom up to ullTo (both line starts); false when there is none.
    bool FindInSkipped(int32_t iDeviceID, uint64_t ullTime, uint64_t ullFrom, uint64_t ullTo, SLocationEntry& found,
                       uint64_t& uiNumIterations, uint64_t ullLimit);
    bool SeekSearch(uint64_t ullPos);

    // Past the writer's side of the base, on a cache line of its own (the
    // base's tail room would put it beside what the writer reads per line).
    alignas(64) std::vector<SLocationEntry> m_Entries;
    int32_t m_iLoadLimit = DEFAULT_LOCATIONS_LOAD_LIMIT;
    // Search state of FindByTime.
    SLocationEntry m_Previous;
    SLocationEntry m_Next;
    SLocationEntry m_First;
    std::string m_strSearchBuffer;
    uint64_t m_ullSearchBufferPos = 0;
};
