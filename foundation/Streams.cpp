/*
 * Moves a byte stream from one producer to one consumer through a ring buffer, either by copying
 * (Write, Read) or in place (AllocateBlock then CommitWriteBlock, PeekBlockToRead then
 * ReleaseReadBlock). Bytes are copied outside the mutex from a private snapshot of the positions.
 * Each side then takes the mutex, checks the snapshot against the reset count, array generation
 * and its own position, and either advances that position or copies again. Equal read and write
 * positions mean empty or full, and the has-data flag tells which. An event wakes a reader waiting
 * for data, end of stream, disabling or freezing.
 */
#include "foundation/Streams.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstring>
#include <new>

CSafeStreamBuffer::CSafeStreamBuffer()
{
}

CSafeStreamBuffer::~CSafeStreamBuffer()
{
    TRACE_FRAME("SSB::~SSB");
    m_HasDataEvent.Close();
}

// Must be called with the mutex held, so that the fields belong to one moment; the mutex also
// gives the ordering, which is why relaxed loads are enough. The buffer pointer in the result does
// not own the array: the generation recorded by the refresh methods keeps it alive.
CSafeStreamBuffer::SSnapshot CSafeStreamBuffer::TakeSnapshot() const
{
    SSnapshot s;
    s.m_pBuffer = m_pBuffer.get();
    s.m_iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    s.m_iReadPos = m_iReadPos.load(std::memory_order_relaxed);
    s.m_iWritePos = m_iWritePos.load(std::memory_order_relaxed);
    s.m_iDataEnd = m_iDataEnd.load(std::memory_order_relaxed);
    s.m_bHasData = m_bHasData.load(std::memory_order_relaxed);
    s.m_bEndOfStream = m_bEndOfStream;
    s.m_bFrozen = m_bFrozen.load(std::memory_order_relaxed);
    s.m_uiArrayGeneration = m_uiArrayGeneration;
    s.m_uiResetCount = m_uiResetCount;
    return s;
}

// Equal positions alone are ambiguous, because an empty buffer has them too; the has-data flag
// decides.
bool CSafeStreamBuffer::IsFull() const
{
    return m_bHasData.load(std::memory_order_relaxed) &&
           m_iReadPos.load(std::memory_order_relaxed) == m_iWritePos.load(std::memory_order_relaxed);
}

// The reader at the data end continues at 0 when the rest of the data lies
// there: the writer is behind it, or level with it in a full buffer (a block
// placed at the start that filled exactly the room before the reader).
void CSafeStreamBuffer::WrapReaderIfAtDataEnd()
{
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    if (m_bHasData.load(std::memory_order_relaxed) && iRead == m_iDataEnd.load(std::memory_order_relaxed) &&
        iWrite <= iRead)
    {
        // Example: in a drained buffer with both positions at 80, a block of 50 committed at the
        // start leaves read 80, data end 80 and write 50. Here read becomes 0 and data end 50;
        // without the wrap the reader would see 80 - 80 = 0 contiguous bytes.
        m_iReadPos.store(0, std::memory_order_relaxed);
        m_iDataEnd.store(iWrite, std::memory_order_relaxed);
    }
}

// Moves the write position past bytes already in place; the caller holds the mutex and has checked
// the room. With capacity 100 and write 90, a length of 10 raises the data end to 100 and wraps
// write to 0. A writer behind the reader stays below the data end, which then keeps marking the
// end of the older bytes.
void CSafeStreamBuffer::AdvanceWritePosition(int iLength)
{
    int iWrite = m_iWritePos.load(std::memory_order_relaxed) + iLength;
    if (iWrite > m_iDataEnd.load(std::memory_order_relaxed))
        m_iDataEnd.store(iWrite, std::memory_order_relaxed);
    if (iWrite == m_iCapacity.load(std::memory_order_relaxed))
        iWrite = 0;
    m_iWritePos.store(iWrite, std::memory_order_relaxed);
    SetHasData();
}

// The event is set whenever there is data: it is set as data arrives in an
// empty buffer and reset only as the buffer becomes empty, so writes into a
// buffer that holds data need not touch it.
void CSafeStreamBuffer::SetHasData()
{
    if (!m_bHasData.exchange(true, std::memory_order_relaxed))
        m_HasDataEvent.Set();
}

// The caller has checked that iLength lies within the contiguous unread bytes and holds the mutex.
// A full buffer of 100 with both positions at 0 shows the order of steps: consuming 100 reaches
// the data end, wraps read to 0, finds it equal to write and marks the buffer empty.
void CSafeStreamBuffer::ConsumedAtReadPosition(int iLength)
{
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    // Taken before the advance, because afterwards a reader that caught up looks like one at the
    // data end. With read 20, write 50 and data end 50, consuming 30 must leave read at 50,
    // meaning empty; a wrap to 0 would present the 50 old bytes as unread again.
    const bool bWriterAhead = iWrite > m_iReadPos.load(std::memory_order_relaxed);
    int iRead = m_iReadPos.load(std::memory_order_relaxed) + iLength;
    // Behind a writer that wrapped, the reader wraps at the data end.
    if (!bWriterAhead && iRead == m_iDataEnd.load(std::memory_order_relaxed))
    {
        iRead = 0;
        m_iDataEnd.store(iWrite, std::memory_order_relaxed);
    }
    m_iReadPos.store(iRead, std::memory_order_relaxed);
    m_llBytesRead += iLength;
    if (iRead == iWrite)
    {
        m_bHasData.store(false, std::memory_order_relaxed);
        m_HasDataEvent.Reset();
    }
}

void CSafeStreamBuffer::ReplaceArray(std::unique_ptr<uint8_t[]> pNew, int iCapacity)
{
    // The old array is retired under its own generation, before the counter moves on, and not
    // freed at once: the other side may be copying from or into it without the mutex, or hold a
    // block inside it.
    m_RetiredArrays.emplace_back(m_uiArrayGeneration, std::move(m_pBuffer));
    m_pBuffer = std::move(pNew);
    m_iCapacity.store(iCapacity, std::memory_order_relaxed);
    ++m_uiArrayGeneration;
    FreeRetiredArrays();
}

// Frees the replaced arrays that neither side can still be pointing into.
void CSafeStreamBuffer::FreeRetiredArrays()
{
    if (m_RetiredArrays.empty())
        return;
    // A retired array stays while the last refreshed view of either side carries its generation.
    // The next refresh by that side records the current generation and so releases it.
    std::erase_if(m_RetiredArrays, [this](const auto& retired) {
        return !(m_bWriterViewValid && retired.first == m_uiWriterArrayGeneration) &&
               !(m_bReaderViewValid && retired.first == m_uiReaderArrayGeneration);
    });
}


// Replaces the array while the stream may be in use; views and blocks taken from the old array are
// found outdated at the commit. On false the buffer is unchanged.
bool CSafeStreamBuffer::SetCapacity(int iCapacity)
{
    TRACE_FRAME("SSB::SC");
    TRACE_WATCH(iCapacity);
    CMutualExclusionLock lock(m_Mutex);
    if (iCapacity == m_iCapacity.load(std::memory_order_relaxed))
        return true;
    const int iDataEnd = m_iDataEnd.load(std::memory_order_relaxed);
    // Since bytes keep their offsets, the new array must reach the data end, even if everything
    // before it has been read. With 50 bytes written and read from the start, the data end is
    // still 50 and a capacity of 40 is refused.
    if (iCapacity < iDataEnd || iCapacity < 0)
        return false;
    std::unique_ptr<uint8_t[]> pNew(new (std::nothrow) uint8_t[std::max(iCapacity, 1)]);
    if (!pNew)
        return false;
    // The unread bytes keep their offsets. Only they are copied: the free
    // part of the old array may be being written by the producer right now.
    if (m_bHasData.load(std::memory_order_relaxed))
    {
        const int iRead = m_iReadPos.load(std::memory_order_relaxed);
        const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
        const uint8_t* pOld = m_pBuffer.get();
        if (iWrite > iRead)
            std::memcpy(pNew.get() + iRead, pOld + iRead, iWrite - iRead);
        else
        {
            // Wrapped or full: the unread bytes are the part from the reader to the data end,
            // followed by the part from 0 to the writer.
            std::memcpy(pNew.get() + iRead, pOld + iRead, iDataEnd - iRead);
            std::memcpy(pNew.get(), pOld, iWrite);
        }
    }
    ReplaceArray(std::move(pNew), iCapacity);
    return true;
}

// The producer's view of the ring, refreshed under the mutex. The producer
// works from it between its visits to the mutex: a stale view shows less room
// than there is (the reader only ever frees bytes), and whatever else changed
// meanwhile (a Reset, a new array, a moved write position) is found at the
// commit, which then copies again.
void CSafeStreamBuffer::RefreshWriterView()
{
    m_WriterView = TakeSnapshot();
    m_bWriterViewValid = true;
    // Must be recorded before the retired arrays are freed, since it tells which array this side
    // still points into.
    m_uiWriterArrayGeneration = m_uiArrayGeneration;
    FreeRetiredArrays();
}

// Does not wait for room: the result is the number of bytes taken, from 0 to iLength. With
// capacity 100, read 40 and write 90, a block of 30 goes in as 10 bytes at 90 and, after the wrap,
// 20 bytes at 0.
int CSafeStreamBuffer::Write(const void* pData, int iLength)
{
    TRACE_FRAME("SSB::Wt");
    TRACE_WATCH(iLength);
    if (!m_bEnabled.load(std::memory_order_relaxed) || iLength < 1)
        return 0;
    const auto* pbData = static_cast<const uint8_t*>(pData);
    SSnapshot& view = m_WriterView;
    bool bFresh = false;
    if (!m_bWriterViewValid)
    {
        CMutualExclusionLock lock(m_Mutex);
        m_bWriterRestart = false;
        RefreshWriterView();
        bFresh = true;
    }
    int iTaken = 0;
    while (iTaken < iLength)
    {
        const bool bFull = view.m_bHasData && view.m_iReadPos == view.m_iWritePos;
        // Only the contiguous room: up to the end of the array, or up to the reader when the
        // writer has wrapped. The rest is found on the next pass.
        const int iRoom = view.m_iWritePos >= view.m_iReadPos ? view.m_iCapacity - view.m_iWritePos
                                                              : view.m_iReadPos - view.m_iWritePos;
        if (view.m_bFrozen || bFull || iRoom <= 0)
        {
            if (bFresh)
                break;  // full or frozen now, not just in an old view
            CMutualExclusionLock lock(m_Mutex);
            RefreshWriterView();
            bFresh = true;
            continue;
        }
        const int iChunk = std::min(iRoom, iLength - iTaken);
        // Copied without the mutex. The target is free space, which the reader does not touch, and
        // the recorded generation keeps the array alive even if it is replaced during the copy.
        std::memcpy(view.m_pBuffer + view.m_iWritePos, pbData + iTaken, iChunk);

        CMutualExclusionLock lock(m_Mutex);
        if (!m_bEnabled.load(std::memory_order_relaxed) || m_bFrozen.load(std::memory_order_relaxed))
        {
            // The chunk just copied is not committed, so the result counts only the chunks before
            // it.
            RefreshWriterView();
            break;
        }
        if (m_uiResetCount != view.m_uiResetCount)
        {
            // Emptied meanwhile: the whole block goes into the fresh stream.
            iTaken = 0;
        }
        else if (m_uiArrayGeneration == view.m_uiArrayGeneration &&
                 m_iWritePos.load(std::memory_order_relaxed) == view.m_iWritePos)
        {
            AdvanceWritePosition(iChunk);
            m_llBytesWritten += iChunk;
            iTaken += iChunk;
        }
        // else: a new array or a moved write position; copy the chunk again.
        m_bWriterRestart = false;
        // Refreshing under the same lock lets the next pass start from current positions, so a
        // lack of room found there ends the call without another visit to the mutex.
        RefreshWriterView();
        bFresh = true;
    }
    return iTaken;
}

// Bytes already in the buffer stay readable, because Read looks at this flag only once its view
// holds no data. Setting the event wakes a reader that waits on an empty buffer.
void CSafeStreamBuffer::EndOfStream()
{
    TRACE_FRAME("SSB::EOS");
    CMutualExclusionLock lock(m_Mutex);
    m_bEndOfStream = true;
    m_HasDataEvent.Set();
}

// The consumer's view of the ring, refreshed under the mutex: as for the
// producer, a stale view shows fewer bytes than there are, and a Reset, a new
// array or a moved read position is found when the copy is consumed.
void CSafeStreamBuffer::RefreshReaderView()
{
    // The wrap comes before the snapshot; otherwise the view could show a reader at the data end
    // with nothing contiguous to read.
    WrapReaderIfAtDataEnd();
    m_ReaderView = TakeSnapshot();
    m_bReaderViewValid = true;
    m_uiReaderArrayGeneration = m_uiArrayGeneration;
    FreeRetiredArrays();
}

// Waits until iMinimum bytes have been read and takes up to iMaximum if they are there; an
// iMinimum of 0 does not wait. The result can be below the minimum at end of stream or when the
// buffer is frozen or disabled.
int CSafeStreamBuffer::Read(void* pBuffer, int iMinimum, int iMaximum)
{
    TRACE_FRAME("SSB::Rd");
    int iReadPtr = 0, iWritePtr = 0;
    TRACE_WATCH(iReadPtr);
    TRACE_WATCH(iWritePtr);
    if (!m_bEnabled.load(std::memory_order_relaxed) || iMaximum < 1)
        return 0;
    auto* pbBuffer = static_cast<uint8_t*>(pBuffer);
    SSnapshot& view = m_ReaderView;
    bool bFresh = false;
    if (!m_bReaderViewValid)
    {
        CMutualExclusionLock lock(m_Mutex);
        RefreshReaderView();
        bFresh = true;
    }
    // A Reset after something was read makes the call start over; before
    // that it only made the view stale.
    uint32_t uiResetCount = view.m_uiResetCount;
    int iCount = 0;
    // To be called with the mutex held. While nothing has been read the reset count follows the
    // view, so a Reset before the first byte does not count as an interruption.
    auto refresh = [&] {
        RefreshReaderView();
        bFresh = true;
        if (iCount == 0)
            uiResetCount = view.m_uiResetCount;
    };
    while (iCount < iMaximum)
    {
        iReadPtr = view.m_iReadPos;
        iWritePtr = view.m_iWritePos;
        const bool bEnabled = m_bEnabled.load(std::memory_order_relaxed);
        if (!view.m_bHasData || view.m_bFrozen || !bEnabled)
        {
            if (!bFresh)
            {
                // Only what the buffer holds now may end the call.
                CMutualExclusionLock lock(m_Mutex);
                m_bReaderRestart = false;
                refresh();
                continue;
            }
            if (iCount >= iMinimum)
                break;
            // A frozen or disabled buffer delivers nothing more: waiting would
            // spin on an event that stays set while data is present.
            if (view.m_bEndOfStream || view.m_bFrozen || !bEnabled)
                break;
            // Waits without the mutex, which the producer needs in order to set the event. Data
            // arriving between the last refresh and this wait is not missed, as the event stays
            // set until the buffer is drained.
            m_HasDataEvent.Wait(WAIT_INFINITE);
            CMutualExclusionLock lock(m_Mutex);
            if (m_uiResetCount != uiResetCount)
                iCount = 0;  // emptied meanwhile: what was read belongs to the old stream
            m_bReaderRestart = false;
            refresh();
            continue;
        }
        const int iContiguous = view.m_iWritePos > view.m_iReadPos ? view.m_iWritePos - view.m_iReadPos
                                                                   : view.m_iDataEnd - view.m_iReadPos;
        const int iChunk = std::min(iMaximum - iCount, iContiguous);
        if (iChunk <= 0)
        {
            if (bFresh)
                break;
            CMutualExclusionLock lock(m_Mutex);
            refresh();
            continue;
        }
        // Bytes copied here count only once consumed below. When the call ends early, the caller's
        // buffer may therefore hold bytes beyond the returned count, which are not part of the
        // result.
        std::memcpy(pbBuffer + iCount, view.m_pBuffer + view.m_iReadPos, iChunk);

        CMutualExclusionLock lock(m_Mutex);
        // Tested before the enabled and frozen flags, because a Reset changes those as well. The
        // chunk just copied comes from the discarded stream and is not counted.
        if (m_uiResetCount != view.m_uiResetCount)
        {
            if (m_uiResetCount != uiResetCount)
                iCount = 0;  // emptied meanwhile: what was read belongs to the old stream
        }
        else if (!m_bEnabled.load(std::memory_order_relaxed) || m_bFrozen.load(std::memory_order_relaxed))
        {
            refresh();
            break;
        }
        else if (m_uiArrayGeneration == view.m_uiArrayGeneration &&
                 m_iReadPos.load(std::memory_order_relaxed) == view.m_iReadPos)
        {
            // Consumed only if the bytes were copied from the current array at the current read
            // position; a growth by the producer moves unread bytes to offset 0.
            ConsumedAtReadPosition(iChunk);
            iCount += iChunk;
        }
        // else: a new array, or bytes moved by a growth; read them again.
        m_bReaderRestart = false;
        refresh();
    }
    return iCount;
}

// True for an open, empty stream as well, so it does not promise that bytes are there. It turns
// false when the buffer is disabled, or when the stream has ended and been drained.
bool CSafeStreamBuffer::CanRead()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_bEnabled.load(std::memory_order_relaxed) &&
           (!m_bEndOfStream || m_bHasData.load(std::memory_order_relaxed));
}

// Gives direct access to the contiguous unread bytes without consuming them and without waiting.
// Wrapped data takes two rounds: with read 80, data end 100 and write 20, the first block has 20
// bytes and, after its release, the second has 20 from offset 0.
uint8_t* CSafeStreamBuffer::PeekBlockToRead(int* piLength)
{
    TRACE_FRAME("SSB::PBTR");
    *piLength = 0;
    if (!m_bEnabled.load(std::memory_order_relaxed))
        return nullptr;
    CMutualExclusionLock lock(m_Mutex);
    // Clearing the flag makes the block handed out now releasable; a later Reset, or a growth that
    // moves bytes, sets it again. The refresh that follows keeps the block's array alive if it is
    // replaced.
    m_bReaderRestart = false;
    RefreshReaderView();
    if (!m_bHasData.load(std::memory_order_relaxed) || m_bFrozen.load(std::memory_order_relaxed))
        return nullptr;
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    const int iLength = iWrite > iRead ? iWrite - iRead : m_iDataEnd.load(std::memory_order_relaxed) - iRead;
    if (iLength <= 0)
        return nullptr;
    *piLength = iLength;
    return m_pBuffer.get() + iRead;
}

// Consumes all or the first part of a peeked block. On false nothing is consumed, and the block
// has to be peeked again.
bool CSafeStreamBuffer::ReleaseReadBlock(const void* pBlock, int iLength)
{
    TRACE_FRAME("SSB::RRB");
    TRACE_WATCH(iLength);
    if (iLength == 0)
        return true;
    if (!m_bEnabled.load(std::memory_order_relaxed) || m_bFrozen.load(std::memory_order_relaxed) || iLength < 0)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    if (m_bReaderRestart || iLength > m_iCapacity.load(std::memory_order_relaxed))
        return false;
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    // The block must start at the read position of the current array, so one peeked before
    // SetCapacity replaced the array is refused.
    if (!m_bHasData.load(std::memory_order_relaxed) || pBlock != m_pBuffer.get() + iRead)
        return false;
    const int iContiguous = iWrite > iRead ? iWrite - iRead : m_iDataEnd.load(std::memory_order_relaxed) - iRead;
    if (iLength > iContiguous)
        return false;
    ConsumedAtReadPosition(iLength);
    RefreshReaderView();
    return true;
}

// The write block for AllocateBlock, under the mutex; null when there is no
// room. Positions are not advanced: the commit does that.
uint8_t* CSafeStreamBuffer::FindWriteBlock(int iSize)
{
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    const bool bHasData = m_bHasData.load(std::memory_order_relaxed);
    if (iSize > iCapacity)
        return nullptr;
    if (iWrite < iRead)
        return iRead - iWrite >= iSize ? m_pBuffer.get() + iWrite : nullptr;
    if (iWrite > iRead || !bHasData)
    {
        // The room behind the writer is preferred, then the room before the reader. With capacity
        // 100, read 60 and write 90, a block of 30 does not fit into the last 10 bytes and goes to
        // the start.
        if (iCapacity - iWrite >= iSize)
            return m_pBuffer.get() + iWrite;
        if (iRead >= iSize)
            return m_pBuffer.get();  // the tail is skipped
        if (!bHasData)
        {
            // Empty, but split by the positions: with capacity 100 and both at 50, a block of 80
            // fits on neither side. As nothing is unread, the positions can go back to 0, which
            // makes the whole array contiguous.
            m_iReadPos.store(0, std::memory_order_relaxed);
            m_iWritePos.store(0, std::memory_order_relaxed);
            m_iDataEnd.store(0, std::memory_order_relaxed);
            return m_pBuffer.get();
        }
        return nullptr;
    }
    return nullptr;  // full
}

// Hands out contiguous space to be filled in place, or null when there is none. Nothing is
// reserved: a second call before the commit can return the same block.
uint8_t* CSafeStreamBuffer::AllocateBlock(int iSize)
{
    TRACE_FRAME("SSB::AlcBlk");
    TRACE_WATCH(iSize);
    if (!m_bEnabled.load(std::memory_order_relaxed) || m_bFrozen.load(std::memory_order_relaxed) || iSize < 1)
        return nullptr;
    CMutualExclusionLock lock(m_Mutex);
    m_bWriterRestart = false;
    uint8_t* pBlock = FindWriteBlock(iSize);
    // Records the array generation, so the block's memory survives a replacement of the array
    // until the producer's next refresh.
    RefreshWriterView();
    return pBlock;
}

// Makes the first iCommitted bytes of an allocated block readable. iAllocated must be the size
// given to the allocation, because the placement is worked out again from it. On false nothing has
// been added to the stream.
bool CSafeStreamBuffer::CommitWriteBlock(const void* pBlock, int iCommitted, int iAllocated)
{
    TRACE_FRAME("SSB::CWB");
    CWatchedVariable watchCommitted(traceFrame_, "iCommittedSize", &iCommitted, tvtInt32);
    CWatchedVariable watchAllocated(traceFrame_, "iAllocatedSize", &iAllocated, tvtInt32);
    if (iCommitted == 0)
        return true;
    if (iAllocated < iCommitted || iCommitted < 0 || iAllocated < 0 || !m_bEnabled.load(std::memory_order_relaxed) ||
        m_bFrozen.load(std::memory_order_relaxed))
        return false;
    CMutualExclusionLock lock(m_Mutex);
    const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    if (m_bWriterRestart || iAllocated > iCapacity)
        return false;
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    const bool bHasData = m_bHasData.load(std::memory_order_relaxed);
    uint8_t* pBuffer = m_pBuffer.get();
    if (iWrite < iRead)
    {
        if (pBlock != pBuffer + iWrite || iRead - iWrite < iAllocated)
            return false;
        AdvanceWritePosition(iCommitted);
    }
    else if (iWrite > iRead || !bHasData)
    {
        // Tests the allocated size, as FindWriteBlock did. With capacity 100, write 90 and a block
        // of 30 placed at the start, committing 5 bytes would seem to fit into the last 10, and
        // the block would be looked for at 90.
        if (iCapacity - iWrite < iAllocated)
        {
            if (pBlock != pBuffer || iRead < iAllocated)
                return false;
            // The block went to the start: the valid bytes before it end at
            // the old write position.
            m_iDataEnd.store(iWrite, std::memory_order_relaxed);
            // Committing exactly as many bytes as lie before the reader makes both positions
            // equal; with the has-data flag set, that reads as full.
            m_iWritePos.store(iCommitted, std::memory_order_relaxed);
            SetHasData();
        }
        else
        {
            if (pBlock != pBuffer + iWrite)
                return false;
            AdvanceWritePosition(iCommitted);
        }
    }
    else
        return false;  // full
    m_llBytesWritten += iCommitted;
    RefreshWriterView();
    return true;
}

// Like AllocateBlock, but enlarges the array when no contiguous room is found. A full buffer is
// not enlarged, and an iMaximumCapacity of 0 or less means no limit.
uint8_t* CSafeStreamBuffer::AllocateBlockRequestIfNeeded(int iSize, int iMaximumCapacity)
{
    TRACE_FRAME("SSB::ABRIN");
    TRACE_WATCH(iSize);
    TRACE_WATCH(iMaximumCapacity);
    if (!m_bEnabled.load(std::memory_order_relaxed) || m_bFrozen.load(std::memory_order_relaxed) || iSize < 1)
        return nullptr;
    CMutualExclusionLock lock(m_Mutex);
    m_bWriterRestart = false;
    if (uint8_t* pBlock = FindWriteBlock(iSize))
    {
        RefreshWriterView();
        return pBlock;
    }
    if (IsFull())
        return nullptr;
    const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    // Checked by subtraction, since the sum below could overflow.
    if (iSize > INT32_MAX - iCapacity)
        return nullptr;
    // Adding the whole block size is enough however the old array was filled: going from 100 to
    // 130 for a block of 30, at most 100 unread bytes precede it.
    const int iNewCapacity = iCapacity + iSize;
    if (iMaximumCapacity > 0 && iMaximumCapacity < iNewCapacity)
        return nullptr;
    std::unique_ptr<uint8_t[]> pNew(new (std::nothrow) uint8_t[iNewCapacity]);
    if (!pNew)
        return nullptr;
    // The unread bytes move to the start, in reading order.
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    const uint8_t* pOld = m_pBuffer.get();
    int iCopied = 0;
    if (m_bHasData.load(std::memory_order_relaxed))
    {
        if (iWrite < iRead)
        {
            // With read 80, data end 100 and write 20, the tail of 20 goes to offset 0 and the
            // wrapped 20 bytes to offset 20; the new block then starts at 40.
            const int iTail = m_iDataEnd.load(std::memory_order_relaxed) - iRead;
            std::memcpy(pNew.get(), pOld + iRead, iTail);
            std::memcpy(pNew.get() + iTail, pOld, iWrite);
            iCopied = iTail + iWrite;
        }
        else
        {
            std::memcpy(pNew.get(), pOld + iRead, iWrite - iRead);
            iCopied = iWrite - iRead;
        }
    }
    // The unread bytes change their offsets, so a block peeked earlier must not be released
    // against the new positions. A Read in progress notices the new array itself and copies again.
    if (iRead > 0)
        m_bReaderRestart = true;
    ReplaceArray(std::move(pNew), iNewCapacity);
    m_iReadPos.store(0, std::memory_order_relaxed);
    m_iWritePos.store(iCopied, std::memory_order_relaxed);
    m_iDataEnd.store(iCopied, std::memory_order_relaxed);
    // Comes after the new positions are stored, so the view shows them. It also lets go of the old
    // array, unless the reader's view still refers to it.
    RefreshWriterView();
    return m_pBuffer.get() + iCopied;
}

// Completes a block of either direction and tells the direction from its address alone. The views
// are not refreshed here; a later Write or Read finds the moved position when it commits. The
// completion code is not used.
bool CSafeStreamBuffer::HandleData(const void* pData, int iLength, int /*iCompletionCode*/)
{
    TRACE_FRAME("SSB::HD");
    TRACE_WATCH(iLength);
    if (iLength < 1)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    const auto* pbData = static_cast<const uint8_t*>(pData);
    uint8_t* pBuffer = m_pBuffer.get();
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    const bool bHasData = m_bHasData.load(std::memory_order_relaxed);
    if (!pBuffer)
        return false;

    // Tested first, because in a full buffer both positions share this address and only consuming
    // is possible. In an empty buffer they coincide too, but without data the block counts as
    // produced.
    if (bHasData && pbData == pBuffer + iRead)
    {
        // A consumed block.
        const int iContiguous = iWrite > iRead ? iWrite - iRead : m_iDataEnd.load(std::memory_order_relaxed) - iRead;
        if (iLength > iContiguous)
            return false;
        ConsumedAtReadPosition(iLength);
        return true;
    }
    if (pbData == pBuffer + iWrite)
    {
        // A produced block; a full buffer has no room for it.
        if (bHasData && iRead == iWrite)
            return false;
        const int iRoom = iRead > iWrite ? iRead - iWrite : iCapacity - iWrite;
        if (iLength > iRoom)
            return false;
        m_llBytesWritten += iLength;
        AdvanceWritePosition(iLength);
        return true;
    }
    if (pbData == pBuffer)
    {
        if (bHasData && iRead >= iWrite)
        {
            // A consumed block at the start: the reader has wrapped.
            if (iLength > iWrite)
                return false;
            // Wraps and advances in one step: with read 80, write 50 and 30 bytes consumed at the
            // start, read becomes 30 and the data end 50, leaving 20 unread.
            m_iReadPos.store(iLength, std::memory_order_relaxed);
            m_iDataEnd.store(iWrite, std::memory_order_relaxed);
            m_llBytesRead += iLength;
            if (iLength == iWrite)
            {
                m_bHasData.store(false, std::memory_order_relaxed);
                m_HasDataEvent.Reset();
            }
        }
        else
        {
            // A produced block at the start: the valid bytes before the skipped
            // tail end at the old write position.
            if (iLength > iRead)
                return false;
            m_iDataEnd.store(iWrite, std::memory_order_relaxed);
            m_iWritePos.store(iLength, std::memory_order_relaxed);
            m_llBytesWritten += iLength;
            SetHasData();
        }
        return true;
    }
    return false;
}

int CSafeStreamBuffer::GetAvailableToRead()
{
    CMutualExclusionLock lock(m_Mutex);
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    if (iWrite > iRead)
        return iWrite - iRead;
    // A tail skipped by the writer is not counted: read 80, data end 95 and write 20 give 15 + 20
    // = 35. In a full buffer the two parts add up to the data end.
    if (iWrite < iRead)
        return iWrite + m_iDataEnd.load(std::memory_order_relaxed) - iRead;
    return m_bHasData.load(std::memory_order_relaxed) ? m_iDataEnd.load(std::memory_order_relaxed) : 0;
}

// Total free bytes, which may lie in two pieces, so a single block of this size may not fit;
// GetLargestFreeBlock tells what does.
int CSafeStreamBuffer::GetFreeSpace()
{
    CMutualExclusionLock lock(m_Mutex);
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    if (iWrite > iRead)
        return m_iCapacity.load(std::memory_order_relaxed) - iWrite + iRead;
    if (iWrite < iRead)
        return iRead - iWrite;
    return m_bHasData.load(std::memory_order_relaxed) ? 0 : m_iCapacity.load(std::memory_order_relaxed);
}

int CSafeStreamBuffer::GetLargestFreeBlock()
{
    CMutualExclusionLock lock(m_Mutex);
    const int iRead = m_iReadPos.load(std::memory_order_relaxed);
    const int iWrite = m_iWritePos.load(std::memory_order_relaxed);
    // With capacity 100, read 30 and write 80, 50 bytes are free but the largest block is 30,
    // before the reader.
    if (iWrite > iRead)
        return std::max(m_iCapacity.load(std::memory_order_relaxed) - iWrite, iRead);
    if (iWrite < iRead)
        return iRead - iWrite;
    // An empty buffer offers its whole capacity wherever the positions stand, since FindWriteBlock
    // moves them back to 0 when needed.
    return m_bHasData.load(std::memory_order_relaxed) ? 0 : m_iCapacity.load(std::memory_order_relaxed);
}

// Discards the contents and starts a new stream in the same array, enabled and unfrozen. The
// restart flags make outstanding blocks fail at commit or release, while the reset count tells a
// Write or Read in progress that its bytes belong to the old stream.
void CSafeStreamBuffer::Reset()
{
    TRACE_FRAME("SSB::Rst");
    CMutualExclusionLock lock(m_Mutex);
    m_bReaderRestart = true;
    m_bWriterRestart = true;
    ++m_uiResetCount;
    m_iReadPos.store(0, std::memory_order_relaxed);
    m_iWritePos.store(0, std::memory_order_relaxed);
    m_iDataEnd.store(0, std::memory_order_relaxed);
    m_llBytesWritten = 0;
    m_llBytesRead = 0;
    m_bEndOfStream = false;
    m_bHasData.store(false, std::memory_order_relaxed);
    m_bEnabled.store(true, std::memory_order_relaxed);
    m_bFrozen.store(false, std::memory_order_relaxed);
    m_HasDataEvent.Reset();
}

void CSafeStreamBuffer::SetEnabled(bool bEnabled)
{
    TRACE_FRAME("SSB::SE");
    TRACE_WATCH(bEnabled);
    CMutualExclusionLock lock(m_Mutex);
    m_bEnabled.store(bEnabled, std::memory_order_relaxed);
    // Wakes a waiting Read, which then finds the buffer disabled and returns. On enabling, the
    // event is cleared again only if neither data nor end of stream keeps it set.
    if (!bEnabled)
        m_HasDataEvent.Set();
    else if (!m_bHasData.load(std::memory_order_relaxed) && !m_bEndOfStream)
        m_HasDataEvent.Reset();
}

// Stops delivery and acceptance while keeping the contents and positions, so that reading goes on
// from the same byte after unfreezing. The event is set to release a waiting Read.
void CSafeStreamBuffer::SetFrozen(bool bFrozen)
{
    TRACE_FRAME("SSB::SF");
    TRACE_WATCH(bFrozen);
    CMutualExclusionLock lock(m_Mutex);
    m_bFrozen.store(bFrozen, std::memory_order_relaxed);
    if (bFrozen)
        m_HasDataEvent.Set();
    else if (!m_bHasData.load(std::memory_order_relaxed) && !m_bEndOfStream)
        m_HasDataEvent.Reset();
}

// Counts committed bytes since the last Reset, whether or not they have been read.
int64_t CSafeStreamBuffer::GetBytesWritten()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_llBytesWritten;
}

int64_t CSafeStreamBuffer::GetBytesRead()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_llBytesRead;
}

// Reads the fields without the mutex, so under traffic they may come from different moments. Used
// is the data end, not the unread count: after 50 bytes written and 40 read it still shows 50.
int CSafeStreamBuffer::FormatStatus(char* szBuffer, int iSize, const char* szName)
{
    TRACE_FRAME("SSB::FS");
    const char* szState = !m_bEnabled.load(std::memory_order_relaxed)  ? "Disabled"
                          : m_bFrozen.load(std::memory_order_relaxed) ? "Frozen"
                                                                      : "Enabled";
    return FormatText(szBuffer, iSize, "%s: %s Size=%d Used=%d HasData=%d WrtPtr=%d RdPtr=%d\r\n", szName, szState,
                      m_iCapacity.load(std::memory_order_relaxed), m_iDataEnd.load(std::memory_order_relaxed),
                      m_bHasData.load(std::memory_order_relaxed) ? 1 : 0, m_iWritePos.load(std::memory_order_relaxed),
                      m_iReadPos.load(std::memory_order_relaxed));
}
