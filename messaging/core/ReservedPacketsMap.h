#pragma once
// The media packets that live streams keep for resends, held by the hub as
// its reserve when the pool runs dry. Ordered oldest first; the nodes come
// from a pool sized for the packet pool, so storing never allocates. The
// hub's packet lock covers the map.

#include "live/PooledNodeMap.h"

#include <compare>
#include <cstdint>

struct SBinaryPacketFields;

// Time id, sequence and channel index order the entries; device id and
// channel type follow so that two streams of one device with equal numbers
// are two entries, not one packet freeing the other's.
struct SReservedPacketKey
{
    uint64_t m_ullTimeID = 0;
    uint32_t m_uiSequence = 0;
    uint32_t m_uiChannelIndex = 0;
    int32_t m_iDeviceID = 0;
    int32_t m_iChannelType = 0;

    auto operator<=>(const SReservedPacketKey&) const = default;
};

class CReservedPacketsMap : public CPooledNodeMap<SReservedPacketKey, SBinaryPacketFields*>
{
public:
    explicit CReservedPacketsMap(int32_t iCapacity)
        : CPooledNodeMap<SReservedPacketKey, SBinaryPacketFields*>(iCapacity > 0 ? iCapacity : 0),
          m_iCapacity(iCapacity > 0 ? iCapacity : 0)
    {
    }
    int32_t GetCapacity() const { return m_iCapacity; }
    bool IsFull() const { return Size() >= static_cast<size_t>(m_iCapacity); }

private:
    int32_t m_iCapacity;
};
