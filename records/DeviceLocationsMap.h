#pragma once
// The last five positions of every device that reported one, so the server
// knows where a device is without reading the history files, and the
// "kzt:LocationsSummary" the map pages poll for. A device's ring lives until
// the whole map is cleared.

#include "documents/XMLDocument.h"
#include "foundation/IntegerKeyTable.h"
#include "foundation/MutualExclusion.h"
#include "messaging/context/BinaryPacketFields.h"

#include <cstdint>
#include <functional>
#include <map>

class CCaptureDeviceStatus;

// SLocationFix flags the map reads and sets.
constexpr uint32_t LOCATION_MAP_FLAG_HEIGHT = 0x01;
constexpr uint32_t LOCATION_MAP_FLAG_RECEIVE_TIME_SET = 0x04;
constexpr uint32_t LOCATION_MAP_FLAG_POSITION = 0x08;
constexpr uint32_t LOCATION_MAP_FLAG_GLOBAL_TIME = 0x10;
// On a copy handed out while the device's only fix so far.
constexpr uint32_t LOCATION_MAP_FLAG_FIRST_FIX = 0x100;

constexpr int32_t DEVICE_LOCATION_RING_SIZE = 5;

struct SDeviceLocationRing
{
    int32_t Newest = -1;
    int32_t Oldest = -1;
    // Fixes ever stored; counts on past the ring's size.
    int32_t Count = 0;
    SLocationFix Fixes[DEVICE_LOCATION_RING_SIZE];
};

class CDeviceLocationsMap
{
public:
    CDeviceLocationsMap() = default;
    ~CDeviceLocationsMap();
    CDeviceLocationsMap(const CDeviceLocationsMap&) = delete;
    CDeviceLocationsMap& operator=(const CDeviceLocationsMap&) = delete;

    void Clear();
    // Stores a copy under the fix's device id. The fix's receive time
    // (m_ullTime, UTC microseconds since 1601) is set to now unless its flags
    // hold 4. Created: this call made the device's ring.
    void SetDeviceLocation(const SLocationFix& location, bool& bCreated);
    // The newest fix (flag 0x100 added while it is the only one); false, the
    // fix untouched, for a device without one.
    bool GetLastLocation(int32_t iDeviceID, SLocationFix& location);
    // Tests and pages: a copy of the device's ring.
    bool GetRing(int32_t iDeviceID, SDeviceLocationRing& ring);

    // Appends "kzt:LocationsSummary" with one "kzt:DeviceLocation" per device
    // in id order that has a fix, that isVisible allows (the viewer holds
    // Passive on it, or an unlisted user would) and that getStatus knows.
    // Both callbacks run under the map's lock.
    using VisibilityCheck = std::function<bool(int32_t iDeviceID)>;
    using StatusLookup = std::function<bool(int32_t iDeviceID, CCaptureDeviceStatus& status)>;
    void WriteLocationsSummary(const VisibilityCheck& isVisible, const StatusLookup& getStatus,
                               CXMLElement parent);

private:
    // A slot to a cache line (64 bytes): a fix stored writes one line, where
    // a packed ring's slot mostly straddles two.
    struct alignas(64) SRingSlot
    {
        SLocationFix m_Fix;
    };
    // A device's slots; where its ring stands is kept in its index entry.
    struct SRingFixes
    {
        SRingSlot m_Slots[DEVICE_LOCATION_RING_SIZE];
    };
    // As in SDeviceLocationRing, with the device's slots (the map's nodes
    // stay put). Kept in the index, so a fix stored touches the entry and its
    // slot, and the slot's address is known once the entry is read.
    struct SRingPosition
    {
        SRingFixes* m_pFixes;
        int32_t m_iNewest;
        int32_t m_iOldest;
        int32_t m_iCount;
    };

    CMutualExclusion m_Lock;
    std::map<int32_t, SRingFixes> m_Rings;
    // The rings by id, for the lookup per fix.
    CIntegerKeyTable<SRingPosition> m_Index;
};
