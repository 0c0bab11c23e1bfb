#pragma once
// The events of devices, kept as a list and written one line each to a text
// file per day. The hub holds one server-wide history
// ("EventsLog_YYYY_MM_DD.txt", which keeps the whole day in memory for the
// latest-events page) and, with separate device folders, each device channel
// one of its own ("DeviceEvents_<id>.txt" in the device's dated folder, which
// keeps only what waits to be written). Readers load a whole file with
// ReadEventsLogFile.
//
// A line: local "YYYY/MM/DD hh:mm:ss", a space, the event's attributes as XML
// attribute text (each " name=\"value\""), CR LF. Every control character of
// a value is written as a character reference, so no text a device sends can
// end a line or start a forged one.
//
// Waiting entries are written in their order before an immediate one; an
// entry whose write failed stays waiting for the next flush; one writer at a
// time per history.

#include "foundation/DateTime.h"
#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"
#include "records/CaptureDeviceEvent.h"
#include "storage/HistoryLogFile.h"

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The default of SetKeptEntriesLimit.
constexpr int32_t DEFAULT_KEPT_EVENTS_LIMIT = 100000;
// Waiting entries taken to the file at a time (one write per day in them).
constexpr int32_t EVENT_WRITE_BATCH = 256;

class CMediaRecorderConfiguration;
class IXMLLogger;
class CCaptureDeviceStatus;
class IHasLastDeviceStatus;

struct SDeviceEventEntry
{
    SDeviceEventEntry() = default;
    SDeviceEventEntry(int32_t iSerial, uint64_t ullTime, const SCaptureDeviceEvent& event)
        : m_iSerial(iSerial), m_ullTime(ullTime), m_Event(event)
    {
    }

    int32_t m_iSerial = 0;
    // UTC, 100 ns units since 1601.
    uint64_t m_ullTime = 0;
    SCaptureDeviceEvent m_Event;
};

class CDeviceEventsHistory : public CHistoryLogWriter
{
public:
    // A history for loading a file.
    CDeviceEventsHistory();
    // A hub history. Neither pointer is counted: the recorders collection's
    // configuration and the hub (or the device information exchange) outlive
    // the histories.
    CDeviceEventsHistory(CMediaRecorderConfiguration* pConfiguration, IHasLastDeviceStatus* pProvider,
                         bool bRollByDate);
    ~CDeviceEventsHistory();
    CDeviceEventsHistory(const CDeviceEventsHistory&) = delete;
    CDeviceEventsHistory& operator=(const CDeviceEventsHistory&) = delete;

    void SetLastStatusProvider(IHasLastDeviceStatus* pProvider);
    IHasLastDeviceStatus* GetLastStatusProvider();
    // Most entries a history that keeps the day's entries holds in memory
    // (the oldest written ones go first; the file keeps every line), also
    // when it loads a file (its latest lines); 0 or less: no limit.
    void SetKeptEntriesLimit(int32_t iLimit) { m_iKeptLimit = iLimit; }

    // Adds an entry; with write now also writes every waiting entry, this one
    // last. Returns the new entry's index in the list (for a history that
    // does not keep entries, the place it had before it was written and left
    // the list); -1 when dropped: full, or the same event as the last one
    // within its second. Rolled: the write opened a new day's file.
    int32_t LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow, bool* pbRolled = nullptr);
    bool HasPendingEntries();
    // Writes every waiting entry in order, stopping at the first failure;
    // without keep entries the written ones leave the list.
    void WriteMissingEventsToFile();
    // Start-up of the server-wide history: keep entries, today's file opened
    // and loaded.
    bool InitCurrentLog();
    void HandleConfigurationChange();
    void CloseFile();
    // Replaces the list by the file's lines.
    bool ReadEventsLogFile(WideStringView wsvPath);

    int32_t GetLatestEventsCount();
    bool GetEventEntry(int32_t iIndex, int32_t& iSerial, uint64_t& ullTime, SCaptureDeviceEvent& event);
    bool GetEventEntryTexts(int32_t iIndex, int32_t& iSerial, WideString& wsTime, WideString& wsTypeName,
                            WideString& wsDeviceName, WideString& wsSubject, WideString& wsValue,
                            WideString& wsComment);
    // Subject and value texts of an event for pages; the status and the
    // provider's fence names name channels, ports and zones when known.
    static void GetEventDescription(const SCaptureDeviceEvent& event, const CCaptureDeviceStatus* pStatus,
                                    IHasLastDeviceStatus* pProvider, WideString& wsSubject, WideString& wsValue);
    void CollectDeviceIds(std::set<int32_t>& ids);
    // The number of lines written; no file when no entry matches.
    int32_t ExportSelectedDeviceEvents(WideStringView wsvPath, const std::set<int32_t>& ids);

    static void GetLogFileName(const SDateTime& date, int32_t iDeviceID, WideString& wsName);
    // The whole line, CR LF included; false when the local date is not valid.
    static bool FormatEventLine(uint64_t ullTime, const SCaptureDeviceEvent& event, std::string& strLine);
    // One line without its CR LF; any bytes. False when it is not a line.
    static bool ParseEventLine(std::string_view svLine, uint64_t& ullTime, SCaptureDeviceEvent& event);

private:
    // FormatEventLine for the text of a local time already found valid,
    // appended.
    static bool AppendEventLine(std::string_view svLocalTime, const SCaptureDeviceEvent& event,
                                std::string& strLines);
    // How many of the batch's entries from its start are done (written, or
    // passed over for a time no file takes); iRolledAt is the place of the
    // entry that began a new day's file, or -1.
    int32_t WriteBatch(const std::vector<const SDeviceEventEntry*>& batch, int32_t& iRolledAt);
    bool OpenLog();
    int64_t LoadFile();
    // Writes from m_iWritten on; called with m_WriteLock and lock held.
    void WritePending(CMutualExclusionLock& lock, bool& bRolled);

    // A deque: a full kept list lets its oldest entry go at every new one,
    // and the entries a writer has in hand stay where they are meanwhile
    // (appending and erasing at the front leave the others in place), so
    // the writer reads them without a copy and with the list unlocked.
    // Past the writer's side of the base, on a cache line of its own (the
    // base's tail room would put it beside what the writer reads per line).
    alignas(64) std::deque<SDeviceEventEntry> m_Entries;
    IHasLastDeviceStatus* m_pProvider = nullptr; // not counted
    int32_t m_iKeptLimit = DEFAULT_KEPT_EVENTS_LIMIT;
    // A writer has this many entries before m_iWritten in hand, the list
    // unlocked.
    int32_t m_iInHand = 0;
    // The last event logged, for dropping its repeats within one second
    // also after it left the list: only the fields IsSameEvent compares.
    SCaptureDeviceEvent m_LastEvent;
    uint64_t m_ullLastTime = 0;
    bool m_bHaveLast = false;
    // Entries erased from the front so far: keeps an answered index right.
    int64_t m_llErased = 0;
};
