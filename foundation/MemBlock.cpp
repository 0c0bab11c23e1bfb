/*
 * A byte block with a size and a position that either owns malloc memory or borrows a caller's, as
 * m_bNotOwned tells. Reserve, Assign and Write get their memory through Reallocate, which turns a
 * borrowed block into an owned one and leaves the old block untouched when it fails. The methods
 * here keep the position at or below the size, and Write's unsigned subtraction relies on it.
 */
#include "foundation/MemBlock.h"

#include "foundation/TraceFrame.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{
// No allocator can satisfy more; refusing it early keeps huge requests from
// hostile length fields away from malloc.
constexpr uint64_t kullMaxAllocation = PTRDIFF_MAX;
}

CMemBlockPtr::CMemBlockPtr(uint64_t ullSize)
{
    TRACE_FRAME("MBP::MBP");
    TRACE_WATCH(ullSize);
    // The size is set only once malloc succeeds, so a caller detects failure by comparing the
    // size. The bytes are uninitialised.
    if (ullSize > 0 && ullSize <= kullMaxAllocation)
    {
        m_pData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(ullSize)));
        if (m_pData)
            m_ullSize = ullSize;
    }
}

CMemBlockPtr::CMemBlockPtr(const void* pData, uint64_t ullSize)
{
    TRACE_FRAME("MBP::MBP");
    TRACE_WATCH(ullSize);
    Assign(pData, ullSize);
}

CMemBlockPtr::~CMemBlockPtr()
{
    if (!m_bNotOwned)
        std::free(m_pData);
}

// The source loses its pointer, so its destructor frees nothing; the ownership flag travels along,
// so borrowed memory stays borrowed.
CMemBlockPtr::CMemBlockPtr(CMemBlockPtr&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_ullSize(std::exchange(other.m_ullSize, 0)),
      m_ullPosition(std::exchange(other.m_ullPosition, 0)),
      m_bNotOwned(std::exchange(other.m_bNotOwned, false))
{
}

CMemBlockPtr& CMemBlockPtr::operator=(CMemBlockPtr&& other) noexcept
{
    if (this != &other)
    {
        // Must run while m_bNotOwned still describes the old memory.
        Free();
        m_pData = std::exchange(other.m_pData, nullptr);
        m_ullSize = std::exchange(other.m_ullSize, 0);
        m_ullPosition = std::exchange(other.m_ullPosition, 0);
        m_bNotOwned = std::exchange(other.m_bNotOwned, false);
    }
    return *this;
}

// Borrows the caller's memory, which must outlive its use here and is not freed by this class.
void CMemBlockPtr::Attach(void* pData, uint64_t ullSize)
{
    TRACE_FRAME("MBP::Att");
    TRACE_WATCH(ullSize);
    if (!m_bNotOwned)
        std::free(m_pData);
    m_pData = static_cast<uint8_t*>(pData);
    m_ullSize = pData ? ullSize : 0;
    m_ullPosition = 0;
    m_bNotOwned = true;
}

// Sets the size exactly, shrinking too. Owned memory keeps its leading bytes through realloc; a
// borrowed block gets fresh memory without its old bytes. Null means emptied for size 0, otherwise
// failed.
uint8_t* CMemBlockPtr::Reallocate(uint64_t ullSize)
{
    TRACE_FRAME("MBP::Realloc");
    TRACE_WATCH(ullSize);
    if (ullSize == 0)
    {
        Free();
        return nullptr;
    }
    if (ullSize > kullMaxAllocation)
        return nullptr;
    uint8_t* pNew;
    if (m_bNotOwned)
        pNew = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(ullSize)));
    else
        pNew = static_cast<uint8_t*>(std::realloc(m_pData, static_cast<size_t>(ullSize)));
    // A failed realloc leaves the old memory valid, so m_pData is replaced only after this test.
    if (!pNew)
        return nullptr;
    m_pData = pNew;
    m_ullSize = ullSize;
    m_bNotOwned = false;
    // A block cut below its position would read and write past its end.
    if (m_ullPosition > m_ullSize)
        m_ullPosition = m_ullSize;
    return m_pData;
}

uint8_t* CMemBlockPtr::Reserve(uint64_t ullSize)
{
    if (m_ullSize >= ullSize)
        return m_pData;
    return Reallocate(ullSize);
}

void CMemBlockPtr::Free()
{
    if (!m_bNotOwned)
        std::free(m_pData);
    m_pData = nullptr;
    m_ullSize = 0;
    m_ullPosition = 0;
    m_bNotOwned = false;
}

bool CMemBlockPtr::Assign(const void* pData, uint64_t ullSize)
{
    TRACE_FRAME("MBP::Asg");
    TRACE_WATCH(ullSize);
    if (ullSize == 0)
    {
        Free();
        return true;
    }
    if (!pData)
        return false;
    // The source may lie inside this block: copy it out before reallocating.
    const uint8_t* pSource = static_cast<const uint8_t*>(pData);
    // Reallocate could move the source before memcpy reads it. This path takes over the copy's
    // position as well.
    if (m_pData && pSource >= m_pData && pSource < m_pData + m_ullSize)
    {
        CMemBlockPtr copy(pData, ullSize);
        if (copy.GetSize() != ullSize)
            return false;
        *this = std::move(copy);
        return true;
    }
    if (!Reallocate(ullSize))
        return false;
    std::memcpy(m_pData, pData, static_cast<size_t>(ullSize));
    return true;
}

// A borrowed source is borrowed again, so both blocks share its bytes. An owned one is duplicated
// and this block keeps its own position, cut to the new size: position 50 with a 20-byte source
// becomes 20.
void CMemBlockPtr::CopyFrom(const CMemBlockPtr& other)
{
    TRACE_FRAME("MBP::CpF");
    if (&other == this)
        return;
    if (other.m_bNotOwned)
    {
        if (!m_bNotOwned)
            std::free(m_pData);
        m_pData = other.m_pData;
        m_ullSize = other.m_ullSize;
        m_ullPosition = 0;
        m_bNotOwned = true;
        return;
    }
    uint64_t ullPosition = m_ullPosition;
    if (Assign(other.m_pData, other.m_ullSize))
        m_ullPosition = ullPosition <= m_ullSize ? ullPosition : m_ullSize;
}

// All or nothing, without growing the block or moving the position. With size 10 and position 8, a
// count of 3 exceeds the remaining 2 and is refused.
bool CMemBlockPtr::WriteAt(uint64_t ullPosition, int iCount, const void* pData)
{
    if (iCount < 0 || (iCount > 0 && !pData))
        return false;
    // Compared without forming position + count, which could wrap.
    if (ullPosition > m_ullSize || static_cast<uint64_t>(iCount) > m_ullSize - ullPosition)
        return false;
    if (iCount > 0)
        std::memcpy(m_pData + ullPosition, pData, static_cast<size_t>(iCount));
    return true;
}

// Does not advance the position, so a repeated call returns the same bytes until the position is
// moved.
int CMemBlockPtr::Read(void* pBuffer, int iCount)
{
    if (iCount <= 0 || !pBuffer || m_ullPosition >= m_ullSize)
        return 0;
    uint64_t ullAvailable = m_ullSize - m_ullPosition;
    int iCopied = ullAvailable < static_cast<uint64_t>(iCount) ? static_cast<int>(ullAvailable) : iCount;
    std::memcpy(pBuffer, m_pData + m_ullPosition, static_cast<size_t>(iCopied));
    return iCopied;
}

// The end itself is a valid position: Read returns 0 there, and Write can grow an owned block.
bool CMemBlockPtr::SetPosition(uint64_t ullPosition)
{
    if (ullPosition > m_ullSize)
        return false;
    m_ullPosition = ullPosition;
    return true;
}

int CMemBlockPtr::Write(const void* pData, int iCount)
{
    if (iCount <= 0 || !pData)
        return 0;
    uint64_t ullCount = static_cast<uint64_t>(iCount);
    uint64_t ullRoom = m_ullSize - m_ullPosition; // the position never exceeds the size
    // Borrowed memory is not grown, since Reallocate would drop its bytes; the write is cut to the
    // room left.
    if (ullCount > ullRoom && !m_bNotOwned)
    {
        uint64_t ullNeeded = m_ullPosition + ullCount;
        // Doubling keeps reallocations rare over many small writes. With size 32, position 30 and
        // 10 bytes, 40 are needed and the size becomes 64, so the size can exceed what was
        // written.
        uint64_t ullNewSize = m_ullSize == 0 ? 32 : (m_ullSize <= UINT64_MAX / 2 ? m_ullSize * 2 : ullNeeded);
        if (ullNewSize < ullNeeded)
            ullNewSize = ullNeeded;
        if (Reallocate(ullNewSize))
            ullRoom = m_ullSize - m_ullPosition;
    }
    // If growth failed, ullRoom still holds the old room, and the result tells how much fitted.
    uint64_t ullWritten = ullCount <= ullRoom ? ullCount : ullRoom;
    if (ullWritten > 0)
        std::memcpy(m_pData + m_ullPosition, pData, static_cast<size_t>(ullWritten));
    m_ullPosition += ullWritten;
    return static_cast<int>(ullWritten);
}
