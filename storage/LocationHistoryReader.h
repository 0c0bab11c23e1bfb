#pragma once
// The positions of a device along a recording that plays back: the location
// files of the recording's folder, each searched by time through a locations
// history of its own. The playback agent sets the device and the folder,
// opens the reader once per recording and asks for the advancing play time.

#include "foundation/WideText.h"

#include <cstdint>
#include <memory>

struct SLocationFix;

class CLocationHistoryReader
{
public:
    CLocationHistoryReader();
    ~CLocationHistoryReader();
    CLocationHistoryReader(const CLocationHistoryReader&) = delete;
    CLocationHistoryReader& operator=(const CLocationHistoryReader&) = delete;

    // Adds, from the recording's folder and in this order,
    // "ServerLocations.txt", "DeviceLocations_<id>.txt" and the folder's
    // "LocationsLog_*.txt" by name; files that do not open are left out. A
    // second Open adds to what is held. True when any file is held.
    bool Open(const WideString& wsFolder, int32_t iDeviceID);
    // A history opened for searching the file, appended last; false when the
    // file does not open.
    bool AddFile(WideStringView wsvPath);
    // The last location of the device at or before the time (UTC, 100 ns
    // since 1601), asked of the files in order: true with a new location,
    // false when the answer is the one given before or there is none.
    bool FindNearestLocation(uint64_t ullTime, SLocationFix& location);
    // Closes every file; the histories stay until destruction.
    void Close();
    int32_t GetFilesCount() const;

private:
    struct SImplementation;
    std::unique_ptr<SImplementation> m_pImplementation;
};
