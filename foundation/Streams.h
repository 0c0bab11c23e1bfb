#pragma once
// Byte stream interfaces, and the safe stream buffer: a lock-protected
// circular byte buffer between one producer thread and one consumer thread
// (send queues, recording hand-over, log lines).

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// A source of bytes.
class IStreamReader : public virtual ISticky
{
public:
    // Reads up to iMaximum bytes, waiting while fewer than iMinimum were read
    // (when the source can wait); returns the bytes read.
    virtual int Read(void* pBuffer, int iMinimum, int iMaximum) = 0;
    virtual bool CanRead() = 0;
};

// A sink of bytes.
class IStreamWriter : public virtual ISticky
{
public:
    // Returns the bytes taken.
    virtual int Write(const void* pData, int iLength) = 0;
    // The producer has finished.
    virtual void EndOfStream() = 0;
};

// Told that a block of data has been dealt with (sent, stored, consumed):
// pData is the block's address as it was handed over.
class IDataTransportHandler
{
public:
    virtual bool HandleData(const void* pData, int iLength, int iCompletionCode) = 0;

protected:
    ~IDataTransportHandler() = default;
};

// Ring layout: with the write position ahead of the read position the
// readable bytes are [read, write) and the writer may fill [write, capacity).
// Once the writer has wrapped behind the reader, the readable bytes are
// [read, data end) then [0, write), and the writer may fill [write, read).
// Equal positions mean empty or full, told apart by the has-data flag. A block
// never wraps: one that does not fit before the end of the array goes to
// offset 0, and the data end marks where the valid bytes before it stop.
//
// Copies are made outside the mutex, on parts of the array the other side
// does not touch; positions change only under the mutex. An array replaced
// (SetCapacity, growth) while either side may still be using it is kept until
// neither does. Created as AutoDeleteThreadObjectImpl<CSafeStreamBuffer>, or
// AutoDeleteSimpleObjectImpl<CSafeStreamBuffer> where one thread holds all
// references.
class CSafeStreamBuffer : public IStreamReader, public IStreamWriter, public IDataTransportHandler
{
public:
    CSafeStreamBuffer();
    ~CSafeStreamBuffer() override;

    // Owners call it once after construction. False when the new capacity is
    // smaller than the data end or the array cannot be had.
    bool SetCapacity(int iCapacity);

    // IStreamWriter: never waits; returns the bytes taken (short when the
    // buffer is full or frozen).
    int Write(const void* pData, int iLength) override;
    void EndOfStream() override;
    // IStreamReader: waits on the has-data event while fewer than iMinimum
    // bytes were read and the stream has not ended.
    int Read(void* pBuffer, int iMinimum, int iMaximum) override;
    bool CanRead() override;
    // IDataTransportHandler: completes a block consumed or produced outside
    // the buffer; the completion code is ignored.
    bool HandleData(const void* pData, int iLength, int iCompletionCode) override;

    // Zero-copy reading: the next contiguous readable block (null and 0 when
    // none), then consume n bytes of it.
    uint8_t* PeekBlockToRead(int* piLength);
    bool ReleaseReadBlock(const void* pBlock, int iLength);

    // Zero-copy writing: a contiguous block of iSize bytes (null when there is
    // no room), then make iCommitted of its iAllocated bytes readable.
    uint8_t* AllocateBlock(int iSize);
    bool CommitWriteBlock(const void* pBlock, int iCommitted, int iAllocated);
    bool CommitWholeBlock(const void* pBlock, int iLength) { return CommitWriteBlock(pBlock, iLength, iLength); }
    // AllocateBlock that grows the array (never beyond iMaximumCapacity when
    // that is above 0) instead of failing for lack of room.
    uint8_t* AllocateBlockRequestIfNeeded(int iSize, int iMaximumCapacity);

    int GetAvailableToRead();
    int GetFreeSpace();
    int GetLargestFreeBlock();

    // Empties the buffer, enables it and makes a copying Read or Write that is
    // under way start over.
    void Reset();

    // "<name>: <state> Size=.. Used=.. HasData=.. WrtPtr=.. RdPtr=..\r\n", read
    // without the mutex, for display. Returns the formatted length.
    int FormatStatus(char* szBuffer, int iSize, const char* szName);

    // A disabled buffer refuses every operation that moves data; a frozen one
    // takes no writes and delivers no data. Either releases a waiting Read.
    void SetEnabled(bool bEnabled);
    void SetFrozen(bool bFrozen);
    bool IsEnabled() const noexcept { return m_bEnabled.load(std::memory_order_relaxed); }
    bool IsFrozen() const noexcept { return m_bFrozen.load(std::memory_order_relaxed); }

    int GetCapacity() const noexcept { return m_iCapacity.load(std::memory_order_relaxed); }
    int64_t GetBytesWritten();
    int64_t GetBytesRead();
    // Set while data is present.
    CWaitableEvent* GetHasDataEvent() noexcept { return &m_HasDataEvent; }

private:
    // The fields a copy outside the mutex works from.
    struct SSnapshot
    {
        uint8_t* m_pBuffer;
        int m_iCapacity;
        int m_iReadPos;
        int m_iWritePos;
        int m_iDataEnd;
        bool m_bHasData;
        bool m_bEndOfStream;
        bool m_bFrozen;
        uint32_t m_uiArrayGeneration;
        uint32_t m_uiResetCount;
    };

    SSnapshot TakeSnapshot() const;
    bool IsFull() const;
    void WrapReaderIfAtDataEnd();
    void AdvanceWritePosition(int iLength);
    void SetHasData();
    void ConsumedAtReadPosition(int iLength);
    uint8_t* FindWriteBlock(int iSize);
    void ReplaceArray(std::unique_ptr<uint8_t[]> pNew, int iCapacity);
    void FreeRetiredArrays();
    void RefreshWriterView();
    void RefreshReaderView();

    CMutualExclusion m_Mutex;
    // On a cache line of its own: a consumer about to sleep watches it while
    // the producer works on the mutex and the positions.
    alignas(64) CWaitableEvent m_HasDataEvent;
    std::unique_ptr<uint8_t[]> m_pBuffer;
    // Positions are written under the mutex; atomic so that FormatStatus may
    // read them without it.
    std::atomic<int32_t> m_iCapacity{0};
    std::atomic<int32_t> m_iDataEnd{0};
    std::atomic<int32_t> m_iReadPos{0};
    std::atomic<int32_t> m_iWritePos{0};
    int64_t m_llBytesWritten = 0;
    int64_t m_llBytesRead = 0;
    std::atomic<bool> m_bHasData{false};
    bool m_bEndOfStream = false;
    std::atomic<bool> m_bEnabled{true};
    std::atomic<bool> m_bFrozen{false};
    bool m_bReaderRestart = true;
    bool m_bWriterRestart = true;
    // Counts Resets, so a Read or Write that copied outside the mutex knows
    // to start over.
    uint32_t m_uiResetCount = 0;
    // Counts array replacements, so a copy made into or from a replaced array
    // is made again at the current position.
    uint32_t m_uiArrayGeneration = 0;
    // Each side's own view of the ring (see RefreshWriterView and
    // RefreshReaderView): used by that side alone, refreshed under the mutex.
    SSnapshot m_WriterView{};
    SSnapshot m_ReaderView{};
    bool m_bWriterViewValid = false;
    bool m_bReaderViewValid = false;
    // Replaced arrays stay, tagged with their generation, until neither
    // side's view can point into them (a peeked block lies in the array of
    // the consumer's view).
    uint32_t m_uiWriterArrayGeneration = 0;
    uint32_t m_uiReaderArrayGeneration = 0;
    std::vector<std::pair<uint32_t, std::unique_ptr<uint8_t[]>>> m_RetiredArrays;
};
