#pragma once
// The hub's fixed pool of packet records. Every record comes with a 1600-byte
// slice of one block allocated when the pool is built, so that taking,
// filling and returning packets on the hot paths never touches the heap.
// Free entries form a last-in first-out list; taking and returning are a few
// index operations under the pool lock. The pool can be resized while
// packets are out: the resize then waits until the last one comes back.
//
// Lock order: a caller's packet lock, then a record's own mutex, then the
// pool lock. No callback runs under the pool lock.

#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "messaging/context/BinaryPacketFields.h"

#include <cstdint>
#include <memory>

class IXMLLogger;

constexpr int32_t BINARY_PACKET_SLICE_SIZE = 1600;
constexpr int32_t DEFAULT_BINARY_PACKETS_POOL_SIZE = 2048;

class CBinaryPacketsPool : public IBinaryPacketsPool
{
public:
    // A negative count is refused: the pool then has the default size.
    explicit CBinaryPacketsPool(int32_t iCount = DEFAULT_BINARY_PACKETS_POOL_SIZE);
    virtual ~CBinaryPacketsPool();
    CBinaryPacketsPool(const CBinaryPacketsPool&) = delete;
    CBinaryPacketsPool& operator=(const CBinaryPacketsPool&) = delete;

    // A free record, or null (counted as a failure) when none is free. The
    // pool never changes a status except back to "Avail": the taker sets it.
    SBinaryPacketFields* GetAvailable();
    // Takes between iMinimum and iCount records into ppOut and returns their
    // number, or takes none and returns 0.
    int32_t GetMultipleAvailable(int32_t iMinimum, int32_t iCount, SBinaryPacketFields** ppOut);
    // Resets the record's state and, when it is a taken entry of this pool,
    // puts it back on the free list; then runs a waiting resize when it was
    // the last one out. A foreign or already returned record changes nothing
    // else.
    void ReturnPacket(SBinaryPacketFields* pPacket) override;
    // Returns every entry whose status is not "Avail"; their number.
    int32_t ReturnAllMarkedPackets();
    // False (nothing changes) for a negative count. Otherwise the pool takes
    // the count at once when no packet is out, else when the last one returns.
    bool SetNumberOfPackets(int32_t iCount);

    int32_t GetNumberOfAvailablePackets();
    int32_t GetUsedCount();
    int32_t GetPeakUsedCount();
    int32_t GetFailureCount();
    // The count the pool should have, and the entries it has now (they differ
    // while a resize waits).
    int32_t GetConfiguredCount();
    int32_t GetTableSize();

    // The debug page's table, never past iSize characters (with its NUL);
    // the characters written.
    int32_t DumpToHTML(char* szBuffer, int32_t iSize);
    // One "Pool Packet" record per entry when the logger takes warnings.
    void DumpToLog(IXMLLogger* pLogger);

private:
    struct SEntry
    {
        SBinaryPacketFields m_Packet;
        int32_t m_iPrevious = -1;
        int32_t m_iNext = -1;
        uint8_t m_byInUse = 0;
    };
    struct SEntryTable
    {
        int32_t m_iFreeHead = -1;
        int32_t m_iSize = 0;
        int32_t m_iUsed = 0;
        int32_t m_iPeak = 0;
        int32_t m_iFailures = 0;
        std::unique_ptr<SEntry[]> m_pEntries;
    };

    bool Build();
    SBinaryPacketFields* TakeHead();
    void PutBack(int32_t iIndex);
    int32_t IndexOf(const SBinaryPacketFields* pPacket) const;

    CMutualExclusion m_mxPool;
    std::unique_ptr<SEntryTable> m_pTable;
    CMemBlockPtr m_Buffers;
    int32_t m_iConfiguredCount = 0;
};
