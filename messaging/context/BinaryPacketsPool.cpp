/*
 * Keeps a fixed number of packet records preallocated with their buffers, and lends them out
 * through a free list linked by index. Taking a packet unlinks the list head; a return clears its
 * state and links it in front again, so the packet returned last is the first one reused. One pool
 * mutex covers the table, the list and the counters. A change of size made while packets are out
 * is only noted, and the return that brings the last one home rebuilds the table.
 */
#include "messaging/context/BinaryPacketsPool.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <new>
#include <vector>

namespace
{
// What ReturnPacket and ReturnAllMarkedPackets clear in a record coming back.
void ResetReturnedState(SBinaryPacketFields* pPacket)
{
    // Only the status and the few members ResetState clears change here. Packet type, device ID,
    // packet length and own buffer survive, so a free record still shows its last type in the
    // dumps and keeps a heap buffer it has grown.
    pPacket->m_uiPoolStatus.store(bpsAvail, std::memory_order_relaxed);
    pPacket->ResetState();
}
} // namespace

CBinaryPacketsPool::CBinaryPacketsPool(int32_t iCount)
{
    TRACE_FRAME("BPP::BPP");
    TRACE_WATCH(iCount);
    // Zero is a valid size and gives an empty pool; only a negative count selects the default.
    m_iConfiguredCount = iCount >= 0 ? iCount : DEFAULT_BINARY_PACKETS_POOL_SIZE;
    CMutualExclusionLock lock(m_mxPool);
    Build();
}

CBinaryPacketsPool::~CBinaryPacketsPool()
{
    TRACE_FRAME("BPP::~BPP");
    // The records go before the block their buffers point into.
    m_pTable.reset();
    m_Buffers.Free();
}

// The caller holds m_mxPool and no packet may be out, because a change of size destroys the old
// records and every pointer to them. False leaves table, list and counters as they were.
bool CBinaryPacketsPool::Build()
{
    TRACE_FRAME("BPP::B");
    TRACE_WATCH(m_iConfiguredCount);
    const int32_t iCount = m_iConfiguredCount;
    // Both allocations are made before anything changes, so that a failure
    // leaves the pool as it was.
    CMemBlockPtr newBuffers;
    if (iCount > 0)
    {
        // One block serves all packets: 100 records with 1600-byte slices take 160,000 bytes. The
        // count is widened first because the product would pass the 32-bit signed range above
        // 1,342,177 packets.
        newBuffers = CMemBlockPtr(static_cast<uint64_t>(iCount) * BINARY_PACKET_SLICE_SIZE);
        if (!newBuffers.GetData())
            return false;
    }
    std::unique_ptr<SEntry[]> pNewEntries;
    if (!m_pTable || m_pTable->m_iSize != iCount)
    {
        pNewEntries.reset(new (std::nothrow) SEntry[static_cast<size_t>(iCount)]);
        if (!pNewEntries)
            return false;
    }
    if (!m_pTable)
    {
        m_pTable.reset(new (std::nothrow) SEntryTable);
        if (!m_pTable)
            return false;
    }
    SEntryTable& table = *m_pTable;
    if (pNewEntries)
        table.m_pEntries = std::move(pNewEntries);
    m_Buffers = std::move(newBuffers);
    table.m_iSize = iCount;
    // The list starts in index order with -1 as its end: for three packets the next links are 1,
    // 2, -1. An empty pool starts with head -1, so every take fails.
    table.m_iFreeHead = iCount > 0 ? 0 : -1;
    table.m_iUsed = 0;
    table.m_iPeak = 0;
    table.m_iFailures = 0;
    for (int32_t i = 0; i < iCount; ++i)
    {
        SEntry& entry = table.m_pEntries[i];
        entry.m_iNext = i + 1 < iCount ? i + 1 : -1;
        entry.m_iPrevious = i - 1;
        entry.m_byInUse = 0;
        entry.m_Packet.Reset();
        // Attached after Reset, which releases the own buffer. Record 3 gets the slice that starts
        // at byte 4800.
        entry.m_Packet.m_OwnBuffer.Attach(m_Buffers.GetData() + static_cast<size_t>(i) * BINARY_PACKET_SLICE_SIZE,
                                          BINARY_PACKET_SLICE_SIZE);
        entry.m_Packet.m_pOwningPool = this;
    }
    return true;
}

// Needs m_mxPool held and a table present. An empty list counts as a failure, whichever public
// method asked.
SBinaryPacketFields* CBinaryPacketsPool::TakeHead()
{
    SEntryTable& table = *m_pTable;
    if (table.m_iFreeHead < 0)
    {
        ++table.m_iFailures;
        return nullptr;
    }
    SEntry& entry = table.m_pEntries[table.m_iFreeHead];
    table.m_iFreeHead = entry.m_iNext;
    entry.m_byInUse = 1;
    table.m_iPeak = std::max(table.m_iPeak, ++table.m_iUsed);
    entry.m_iPrevious = -1;
    entry.m_iNext = -1;
    return &entry.m_Packet;
}

// Needs the pool mutex and an entry that is in use; a second call for the same entry would link it
// twice and lower the used count wrongly.
void CBinaryPacketsPool::PutBack(int32_t iIndex)
{
    SEntryTable& table = *m_pTable;
    SEntry& entry = table.m_pEntries[iIndex];
    entry.m_iNext = table.m_iFreeHead;
    entry.m_iPrevious = -1;
    entry.m_byInUse = 0;
    table.m_iFreeHead = iIndex;
    --table.m_iUsed;
}

int32_t CBinaryPacketsPool::IndexOf(const SBinaryPacketFields* pPacket) const
{
    if (!m_pTable || m_pTable->m_iSize <= 0 || !pPacket)
        return -1;
    // Addresses are compared as integers because the record may belong to no table. A valid one
    // lies a whole number of entries from the first: in a table of 10, an offset of 3 entries
    // gives 3, while 10 entries or a fraction gives -1.
    const uintptr_t uiFirst = reinterpret_cast<uintptr_t>(&m_pTable->m_pEntries[0].m_Packet);
    const uintptr_t uiPacket = reinterpret_cast<uintptr_t>(pPacket);
    if (uiPacket < uiFirst)
        return -1;
    const uintptr_t uiOffset = uiPacket - uiFirst;
    if (uiOffset % sizeof(SEntry) != 0 || uiOffset / sizeof(SEntry) >= static_cast<uintptr_t>(m_pTable->m_iSize))
        return -1;
    return static_cast<int32_t>(uiOffset / sizeof(SEntry));
}

SBinaryPacketFields* CBinaryPacketsPool::GetAvailable()
{
    TRACE_FRAME("BPP::GA");
    CMutualExclusionLock lock(m_mxPool);
    if (!m_pTable)
        return nullptr;
    return TakeHead();
}

// Takes up to iCount packets but gives none when fewer than iMinimum are free. With 3 free, a
// request for 2 to 5 returns 3 and adds one failure, for the take that found the list empty; a
// request for at least 4 returns 0 and adds none.
int32_t CBinaryPacketsPool::GetMultipleAvailable(int32_t iMinimum, int32_t iCount, SBinaryPacketFields** ppOut)
{
    TRACE_FRAME("BPP::GMA");
    TRACE_WATCH(iMinimum);
    TRACE_WATCH(iCount);
    if (iCount <= 0 || !ppOut || iMinimum > iCount)
        return 0;
    iMinimum = std::max(iMinimum, 0);
    CMutualExclusionLock lock(m_mxPool);
    if (!m_pTable)
        return 0;
    SEntryTable& table = *m_pTable;
    if (table.m_iSize - table.m_iUsed < iMinimum)
        return 0;
    int32_t iTaken = 0;
    while (iTaken < iCount)
    {
        SBinaryPacketFields* pPacket = TakeHead();
        if (!pPacket)
            break;
        ppOut[iTaken++] = pPacket;
    }
    if (iTaken >= iMinimum)
        return iTaken;
    // Putting back in reverse order restores the list as it was: 0, 1, 2 taken go back as 2, 1, 0,
    // leaving 0 at the head.
    while (iTaken > 0)
        PutBack(IndexOf(ppOut[--iTaken]));
    return 0;
}

void CBinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("BPP::RP");
    if (!pPacket)
        return;
    CMutualExclusionLock lock(m_mxPool);
    ResetReturnedState(pPacket);
    // A missing table also gives -1, so the table can be dereferenced after this check.
    const int32_t iIndex = IndexOf(pPacket);
    if (iIndex < 0)
        return;
    SEntryTable& table = *m_pTable;
    // The in-use flag keeps a repeated return from linking the entry a second time.
    if (table.m_pEntries[iIndex].m_byInUse && table.m_iUsed > 0)
        PutBack(iIndex);
    // A resize waits for the last packet out.
    if (m_iConfiguredCount != table.m_iSize && table.m_iUsed == 0)
        Build();
}

int32_t CBinaryPacketsPool::ReturnAllMarkedPackets()
{
    TRACE_FRAME("BPP::RAMP");
    CMutualExclusionLock lock(m_mxPool);
    if (!m_pTable)
        return 0;
    SEntryTable& table = *m_pTable;
    int32_t iReturned = 0;
    for (int32_t i = 0; i < table.m_iSize; ++i)
    {
        SEntry& entry = table.m_pEntries[i];
        // A packet taken but never given another status is skipped too and stays with its holder.
        if (entry.m_Packet.m_uiPoolStatus.load(std::memory_order_relaxed) == bpsAvail)
            continue;
        {
            // A packet that transports still hold goes back when the last of
            // them is done with it, not under their feet.
            CMutualExclusionLock record(entry.m_Packet.m_mxRecord);
            if (entry.m_Packet.m_iPendingTransports.load(std::memory_order_acquire) > 0)
            {
                // HandleData reads the status under the same record mutex, so the last transport
                // finds "Send Once" and returns the packet itself. Such a packet is not in the
                // returned count.
                entry.m_Packet.m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
                continue;
            }
        }
        ResetReturnedState(&entry.m_Packet);
        if (entry.m_byInUse && table.m_iUsed > 0)
            PutBack(i);
        ++iReturned;
    }
    if (m_iConfiguredCount != table.m_iSize && table.m_iUsed == 0)
        Build();
    return iReturned;
}

// True means accepted, not necessarily done: while packets are out, the old table stays in service
// until all are back.
bool CBinaryPacketsPool::SetNumberOfPackets(int32_t iCount)
{
    TRACE_FRAME("BPP::SNOP");
    TRACE_WATCH(iCount);
    if (iCount < 0)
        return false;
    CMutualExclusionLock lock(m_mxPool);
    if (iCount == m_iConfiguredCount)
        return true;
    const int32_t iPrevious = m_iConfiguredCount;
    m_iConfiguredCount = iCount;
    // Going back to the current size cancels a waiting resize: with 100 in the table and 200
    // pending, asking for 100 needs no rebuild.
    if (m_pTable && iCount == m_pTable->m_iSize)
        return true;
    if (m_pTable && m_pTable->m_iUsed > 0)
        return true;
    if (Build())
        return true;
    // Without this, a repeated request for the same count would be answered true above without
    // building anything.
    m_iConfiguredCount = iPrevious;
    return false;
}

int32_t CBinaryPacketsPool::GetNumberOfAvailablePackets()
{
    CMutualExclusionLock lock(m_mxPool);
    return m_pTable ? m_pTable->m_iSize - m_pTable->m_iUsed : 0;
}

int32_t CBinaryPacketsPool::GetUsedCount()
{
    CMutualExclusionLock lock(m_mxPool);
    return m_pTable ? m_pTable->m_iUsed : 0;
}

int32_t CBinaryPacketsPool::GetPeakUsedCount()
{
    CMutualExclusionLock lock(m_mxPool);
    return m_pTable ? m_pTable->m_iPeak : 0;
}

int32_t CBinaryPacketsPool::GetFailureCount()
{
    CMutualExclusionLock lock(m_mxPool);
    return m_pTable ? m_pTable->m_iFailures : 0;
}

// Differs from GetTableSize while a resize waits for packets to come back.
int32_t CBinaryPacketsPool::GetConfiguredCount()
{
    CMutualExclusionLock lock(m_mxPool);
    return m_iConfiguredCount;
}

int32_t CBinaryPacketsPool::GetTableSize()
{
    CMutualExclusionLock lock(m_mxPool);
    return m_pTable ? m_pTable->m_iSize : 0;
}

// Returns the length without the terminator. Output that does not fit is cut at a whole row, never
// inside one.
int32_t CBinaryPacketsPool::DumpToHTML(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("BPP::DTH");
    TRACE_WATCH(iSize);
    if (!szBuffer || iSize <= 0)
        return 0;
    szBuffer[0] = 0;
    int32_t iPosition = 0;
    // A piece counts only when it fits with its terminator.
    auto Append = [&](int32_t iWritten) -> bool
    {
        // A piece as long as the space left is refused too: 10 characters in 10 bytes leave no
        // room for the terminator.
        if (iWritten < 0 || iWritten >= iSize - iPosition)
        {
            szBuffer[iPosition] = 0;
            return false;
        }
        iPosition += iWritten;
        return true;
    };
    CMutualExclusionLock lock(m_mxPool);
    const int32_t iTableSize = m_pTable ? m_pTable->m_iSize : 0;
    const int32_t iUsed = m_pTable ? m_pTable->m_iUsed : 0;
    Append(FormatText(szBuffer, iSize,
                      "Used: %d; Available: %d<br/><table border='1'><tr><th>index</th><th>Type</th>"
                      "<th>Status</th><th>Size</th><th>Device</th></tr>",
                      iUsed, iTableSize - iUsed));
    for (int32_t i = 0; i < iTableSize; ++i)
    {
        const SBinaryPacketFields& packet = m_pTable->m_pEntries[i].m_Packet;
        if (!Append(FormatText(szBuffer + iPosition, iSize - iPosition,
                               "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                               static_cast<int32_t>(packet.m_bptPacketType),
                               GetPacketPoolStatusText(packet.m_uiPoolStatus.load(std::memory_order_relaxed)),
                               packet.m_iPacketLength, packet.m_iDeviceID)))
            break;
    }
    // Shorter than a row, so it can still fit and close the table after a row was dropped.
    Append(FormatText(szBuffer + iPosition, iSize - iPosition, "</table><br/>"));
    return iPosition;
}

void CBinaryPacketsPool::DumpToLog(IXMLLogger* pLogger)
{
    TRACE_FRAME("BPP::DTL");
    // Checked first so that a disabled level costs neither the lock nor the copy.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    struct SRow
    {
        int32_t m_iType;
        uint32_t m_uiStatus;
    };
    std::vector<SRow> rows;
    {
        // Copied under the lock, logged without it.
        CMutualExclusionLock lock(m_mxPool);
        const int32_t iTableSize = m_pTable ? m_pTable->m_iSize : 0;
        rows.reserve(static_cast<size_t>(iTableSize));
        for (int32_t i = 0; i < iTableSize; ++i)
        {
            const SBinaryPacketFields& packet = m_pTable->m_pEntries[i].m_Packet;
            // Free entries are copied as well, so the position in the vector equals the table
            // index logged below.
            rows.push_back({static_cast<int32_t>(packet.m_bptPacketType),
                            packet.m_uiPoolStatus.load(std::memory_order_relaxed)});
        }
    }
    for (size_t i = 0; i < rows.size(); ++i)
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Pool Packet");
        AppendParameterElementInt(message, u"Index", static_cast<int32_t>(i));
        AppendParameterElementInt(message, u"Type", rows[i].m_iType);
        AppendParameterElementText(message, u"Status", GetPacketPoolStatusText(rows[i].m_uiStatus));
        LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
    }
}
