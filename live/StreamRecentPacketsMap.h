#pragma once
// A live stream's packets of the last seconds, by packet index: the pool
// packets themselves, not copies. They are handed on in index order once gaps
// are filled, resent to monitors that missed them, and counted. The nodes
// come from a pool of capacity + 1 slots, so nothing allocates once the map
// exists. No lock of its own: the owning stream's lock covers every call.

#include "live/MediaStream.h"
#include "live/PooledNodeMap.h"

#include <cstdint>
#include <vector>

class CMessagingConnectionContext;
class IXMLLogger;
struct SBinaryPacketFields;

// At most this many packets are resent for one request.
constexpr uint32_t MAX_PACKETS_PER_RESEND = 50;

// An entry whose packet the pool took back while the map was being walked
// holds null until it leaves: every walk passes such entries over.
class CStreamRecentPacketsMap : public CPooledNodeMap<uint32_t, SBinaryPacketFields*>
{
public:
    // pLogger is not counted: the stream holds the reference.
    CStreamRecentPacketsMap(int32_t iCapacity, IXMLLogger* pLogger);
    ~CStreamRecentPacketsMap() = default;

    int32_t GetCapacity() const { return m_iCapacity; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }

    // Resends the kept packets first .. first + count - 1 (the last 50 of
    // them at most) on a monitor's link; the number sent.
    int32_t ResendRequestedPackets(uint32_t uiFirst, uint32_t uiCount, CMessagingConnectionContext* pConnection);
    // Hands the kept packet at *puiIndex and its consecutive successors to
    // the hub's ordered distribution; *puiIndex ends at the last one handed
    // on. Nothing when the index is not kept.
    void DistributePacketSequence(CMediaStream* pStream, uint32_t* puiIndex, IMediaStreamHub* pHub,
                                  const std::vector<SMediaStreamTarget>& targets);
    // Hands every kept packet from the position to the end on.
    void DistributeFrom(CMediaStream* pStream, iterator position, IMediaStreamHub* pHub,
                        const std::vector<SMediaStreamTarget>& targets);
    // Raises the maximum lag with the distance from the newest kept packet.
    void CheckResendLag(const SBinaryPacketFields* pPacket);
    // Every kept packet back to the hub, in index order; the map is empty
    // afterwards.
    void ReleaseAllPackets(IMediaStreamHub* pHub);

    // The newest kept index; false when empty.
    bool GetNewestIndex(uint32_t* puiIndex) const;

    SStreamResendCounters& Counters() { return m_Counters; }
    const SStreamResendCounters& Counters() const { return m_Counters; }

private:
    int32_t m_iCapacity;
    SStreamResendCounters m_Counters;
    IXMLLogger* m_pLogger;
};
