#pragma once
// Byte data behind four small interfaces, so code can read and write without
// knowing whether it goes to a disk file, a compressed file or memory; and
// CMemBlockPtr, the growable memory block that serves as the general byte
// buffer and as an in-memory file.
//
// The interfaces carry no reference count: whoever creates an object owns it.
// Their destructors are protected, so nobody deletes through them.

#include <cstdint>

class IFileReader
{
public:
    // Copies up to iCount bytes from the current position; the bytes copied,
    // 0 at the end or for a negative count.
    virtual int Read(void* pBuffer, int iCount) = 0;
    // Sets the position counted from the start; false when it cannot be set.
    virtual bool SetPosition(uint64_t ullPosition) = 0;
    virtual uint64_t GetPosition() = 0;

protected:
    ~IFileReader() = default;
};

class IFileWriter
{
public:
    // Writes at the current position and advances it; the bytes written.
    virtual int Write(const void* pData, int iCount) = 0;
    virtual bool SetPosition(uint64_t ullPosition) = 0;
    // Pushes buffered data to its medium.
    virtual bool Flush() = 0;

protected:
    ~IFileWriter() = default;
};

class IFileRW : public IFileReader, public IFileWriter
{
public:
    // One position for both sides; declared here so calls through IFileRW are
    // not ambiguous.
    bool SetPosition(uint64_t ullPosition) override = 0;

protected:
    ~IFileRW() = default;
};

class IRandomPositionWriter
{
public:
    // Writes iCount bytes at ullPosition; true when all were written.
    virtual bool WriteAt(uint64_t ullPosition, int iCount, const void* pData) = 0;

protected:
    ~IRandomPositionWriter() = default;
};

// A growable byte block. Its size is the allocated length; when it is filled
// through Write, the position counts the bytes written. A block attached to
// memory it does not own never frees or resizes that memory in place.
class CMemBlockPtr : public IRandomPositionWriter, public IFileRW
{
public:
    CMemBlockPtr() = default;
    // n uninitialised bytes; size 0 when they cannot be had.
    explicit CMemBlockPtr(uint64_t ullSize);
    // The same sized block under the name its callers use.
    static CMemBlockPtr ConstructWithSize(uint64_t ullSize) { return CMemBlockPtr(ullSize); }
    // A copy of n bytes; an empty block when they cannot be had.
    CMemBlockPtr(const void* pData, uint64_t ullSize);
    virtual ~CMemBlockPtr();

    // Copying would share or double-free the bytes: use CopyFrom or Assign.
    CMemBlockPtr(const CMemBlockPtr&) = delete;
    CMemBlockPtr& operator=(const CMemBlockPtr&) = delete;
    CMemBlockPtr(CMemBlockPtr&& other) noexcept;
    CMemBlockPtr& operator=(CMemBlockPtr&& other) noexcept;

    // Frees owned data and refers to the caller's memory without owning it.
    void Attach(void* pData, uint64_t ullSize);
    // Makes the block exactly n bytes (content kept up to min(old, n) when
    // owned; a not-owned block gets fresh, uninitialised memory); owned
    // afterwards. None when memory runs out, and nothing changes then. The
    // position is kept.
    uint8_t* Reallocate(uint64_t ullSize);
    // The data unchanged when the block already holds n bytes, else Reallocate(n).
    uint8_t* Reserve(uint64_t ullSize);
    // Empty, owned block.
    void Free();
    // Reallocate(n) and copy n bytes; false (block unchanged) when memory runs out.
    bool Assign(const void* pData, uint64_t ullSize);
    // Shares a not-owned source's memory (position 0), else copies its size bytes.
    void CopyFrom(const CMemBlockPtr& other);

    uint8_t* GetData() const { return m_pData; }
    uint64_t GetSize() const { return m_ullSize; }
    bool IsOwned() const { return !m_bNotOwned; }

    // IRandomPositionWriter: never grows the block, never moves the position.
    bool WriteAt(uint64_t ullPosition, int iCount, const void* pData) override;

    // IFileReader. Read does not advance the position: a reader of a memory
    // block moves it with SetPosition.
    int Read(void* pBuffer, int iCount) override;
    // false beyond the size; the size itself is allowed.
    bool SetPosition(uint64_t ullPosition) override;
    uint64_t GetPosition() override { return m_ullPosition; }

    // IFileWriter. Write grows an owned block geometrically from 32 bytes;
    // a not-owned block takes what fits.
    int Write(const void* pData, int iCount) override;
    bool Flush() override { return true; }

private:
    uint8_t* m_pData = nullptr;
    uint64_t m_ullSize = 0;
    uint64_t m_ullPosition = 0;
    bool m_bNotOwned = false;
};
