// The documents arena.

#include "documents/DocumentArena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sanitizer/asan_interface.h>  // its poison macros do nothing without the sanitizer
#include <sys/mman.h>
#include <unistd.h>

namespace
{
// Chunks of dropped trees, kept on their thread for the next trees: a server
// thread makes and drops a message tree and its answer's again and again, and
// memory it touched a moment ago is still in its cache, where the heap would
// hand out other memory. Bounded in count and bytes; freed when the thread
// ends. Under the address sanitizer kept chunks are poisoned whole, so that a
// use of a dropped tree is still reported.
struct SKeptChunks
{
    static constexpr int32_t SLOTS = 8;
    static constexpr size_t MAX_BYTES = 256 * 1024;
    void* m_pChunks[SLOTS] = {};
    size_t m_uiSizes[SLOTS] = {};
    int32_t m_iCount = 0;
    size_t m_uiBytes = 0;
    bool m_bClosed = false;

    ~SKeptChunks()
    {
        while (m_iCount > 0)
        {
            --m_iCount;
            ASAN_UNPOISON_MEMORY_REGION(m_pChunks[m_iCount], m_uiSizes[m_iCount]);
            std::free(m_pChunks[m_iCount]);
        }
        // Chunks of trees dropped by later thread-exit code go to the heap.
        m_bClosed = true;
    }
};

thread_local SKeptChunks t_KeptChunks;

// The large chunks of dropped large trees, kept for the next large tree on any
// thread: such documents (a settings file, a big listing) come again, and a
// fresh chunk costs the kernel a page fault and a cleared page for every 4 KB,
// about as much as parsing into it. Bounded in bytes. A kept chunk's pages
// are handed back lazily (MADV_FREE): the kernel takes them when it runs
// short of memory and otherwise leaves them as they are for the next tree.
struct SLargeChunkPool
{
    static constexpr size_t MAX_BYTES = 128 * 1024 * 1024;
    std::mutex m_Lock;
    void* m_pFirst = nullptr;
    size_t m_uiBytes = 0;
};

// Never destroyed: trees dropped by exit-time code still give their chunks
// back, and the chunks stay reachable.
SLargeChunkPool& LargeChunkPool()
{
    static SLargeChunkPool* s_pPool = new SLargeChunkPool;
    return *s_pPool;
}

// The whole pages inside [pBegin, pBegin + uiBytes).
void LetKernelReclaim(void* pBegin, size_t uiBytes)
{
    static const auto s_uiPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto uiBegin = (reinterpret_cast<uintptr_t>(pBegin) + s_uiPage - 1) & ~(s_uiPage - 1);
    const auto uiEnd = (reinterpret_cast<uintptr_t>(pBegin) + uiBytes) & ~(s_uiPage - 1);
    if (uiEnd > uiBegin)
        madvise(reinterpret_cast<void*>(uiBegin), uiEnd - uiBegin, MADV_FREE);
}
}

void CDocumentArena::ReleaseKeptChunks()
{
    SKeptChunks& kept = t_KeptChunks;
    while (kept.m_iCount > 0)
    {
        --kept.m_iCount;
        ASAN_UNPOISON_MEMORY_REGION(kept.m_pChunks[kept.m_iCount], kept.m_uiSizes[kept.m_iCount]);
        std::free(kept.m_pChunks[kept.m_iCount]);
    }
    kept.m_uiBytes = 0;
    SLargeChunkPool& pool = LargeChunkPool();
    SChunk* pChunks = nullptr;
    {
        std::lock_guard lock(pool.m_Lock);
        pChunks = static_cast<SChunk*>(pool.m_pFirst);
        pool.m_pFirst = nullptr;
        for (SChunk* pChunk = pChunks; pChunk; pChunk = pChunk->m_pNext)
        {
            ASAN_UNPOISON_MEMORY_REGION(pChunk + 1, LARGE_CHUNK - sizeof(SChunk));
            pool.m_uiBytes -= LARGE_CHUNK;
        }
    }
    while (pChunks)
    {
        SChunk* pNext = pChunks->m_pNext;
        std::free(pChunks);
        pChunks = pNext;
    }
}

CDocumentArena::~CDocumentArena()
{
    // Freed blocks in the first chunk are poisoned; its memory is its owner's.
    ASAN_UNPOISON_MEMORY_REGION(m_FirstChunk, sizeof(m_FirstChunk));
    while (m_pChunks)
    {
        SChunk* pNext = m_pChunks->m_pNext;
        ReleaseChunk(m_pChunks);
        m_pChunks = pNext;
    }
}

void CDocumentArena::ReleaseChunk(SChunk* pChunk)
{
    SKeptChunks& kept = t_KeptChunks;
    const size_t uiSize = sizeof(SChunk) + pChunk->m_uiBytes;
    if (uiSize == LARGE_CHUNK)
    {
        // The room is claimed first and the chunk linked in only after its
        // pages went lazy: once in the pool another thread may take it.
        SLargeChunkPool& pool = LargeChunkPool();
        bool bKept = false;
        {
            std::lock_guard lock(pool.m_Lock);
            if (pool.m_uiBytes + uiSize <= SLargeChunkPool::MAX_BYTES)
            {
                pool.m_uiBytes += uiSize;
                bKept = true;
            }
        }
        if (!bKept)
        {
            std::free(pChunk);
            return;
        }
        LetKernelReclaim(pChunk + 1, uiSize - sizeof(SChunk));
        std::lock_guard lock(pool.m_Lock);
        pChunk->m_pNext = static_cast<SChunk*>(pool.m_pFirst);
        pool.m_pFirst = pChunk;
        // The header stays readable: the leak checker follows the pool's
        // links only through memory that is not poisoned.
        ASAN_POISON_MEMORY_REGION(pChunk + 1, uiSize - sizeof(SChunk));
        return;
    }
    if (kept.m_bClosed || kept.m_iCount == SKeptChunks::SLOTS || kept.m_uiBytes + uiSize > SKeptChunks::MAX_BYTES)
    {
        std::free(pChunk);
        return;
    }
    ASAN_POISON_MEMORY_REGION(pChunk, uiSize);
    kept.m_pChunks[kept.m_iCount] = pChunk;
    kept.m_uiSizes[kept.m_iCount] = uiSize;
    ++kept.m_iCount;
    kept.m_uiBytes += uiSize;
}

CDocumentArena::SChunk* CDocumentArena::NewChunk(size_t uiBytes, bool bLarge)
{
    SChunk* pChunk = nullptr;
    SKeptChunks& kept = t_KeptChunks;
    // The most recently kept chunk that is large enough.
    for (int32_t i = kept.m_iCount - 1; i >= 0; --i)
    {
        if (kept.m_uiSizes[i] < sizeof(SChunk) + uiBytes)
            continue;
        const size_t uiSize = kept.m_uiSizes[i];
        pChunk = static_cast<SChunk*>(kept.m_pChunks[i]);
        --kept.m_iCount;
        kept.m_pChunks[i] = kept.m_pChunks[kept.m_iCount];
        kept.m_uiSizes[i] = kept.m_uiSizes[kept.m_iCount];
        kept.m_uiBytes -= uiSize;
        ASAN_UNPOISON_MEMORY_REGION(pChunk, uiSize);
        pChunk->m_uiBytes = uiSize - sizeof(SChunk);
        break;
    }
    if (!pChunk && bLarge && sizeof(SChunk) + uiBytes <= LARGE_CHUNK)
    {
        SLargeChunkPool& pool = LargeChunkPool();
        std::lock_guard lock(pool.m_Lock);
        if (pool.m_pFirst)
        {
            pChunk = static_cast<SChunk*>(pool.m_pFirst);
            ASAN_UNPOISON_MEMORY_REGION(pChunk + 1, LARGE_CHUNK - sizeof(SChunk));
            pool.m_pFirst = pChunk->m_pNext;
            pool.m_uiBytes -= LARGE_CHUNK;
            pChunk->m_uiBytes = LARGE_CHUNK - sizeof(SChunk);
        }
    }
    if (!pChunk && bLarge)
    {
        // Large chunks (a large document's input and its later nodes) are
        // whole multiples of LARGE_CHUNK, so that they can go to the pool.
        const size_t uiSize = (sizeof(SChunk) + uiBytes + LARGE_CHUNK - 1) & ~(LARGE_CHUNK - 1);
        pChunk = static_cast<SChunk*>(std::malloc(uiSize));
        if (!pChunk)
            throw std::bad_alloc();
        pChunk->m_uiBytes = uiSize - sizeof(SChunk);
    }
    if (!pChunk)
    {
        pChunk = static_cast<SChunk*>(std::malloc(sizeof(SChunk) + uiBytes));
        if (!pChunk)
            throw std::bad_alloc();
        pChunk->m_uiBytes = uiBytes;
    }
    pChunk->m_pPrevious = nullptr;
    pChunk->m_pNext = m_pChunks;
    if (m_pChunks)
        m_pChunks->m_pPrevious = pChunk;
    m_pChunks = pChunk;
    return pChunk;
}

void* CDocumentArena::do_allocate(size_t uiBytes, size_t uiAlignment)
{
    // Everything a tree holds is aligned to 16 or less; chunks start on 16.
    size_t uiSize = uiBytes == 0 ? GRANULE : (uiBytes + GRANULE - 1) & ~(GRANULE - 1);
    if (uiSize > MAX_SMALL_BLOCK)
        return NewChunk(uiSize, uiSize >= LARGE_BLOCK) + 1;
    const bool bOverAligned = uiAlignment > GRANULE;
    const size_t uiGranules = uiSize / GRANULE;
    if (bOverAligned)
    {
        // Freed blocks may lie on any granule: the cursor is moved to the
        // next 16-byte boundary (the chunk's tail holds at least that much
        // when it holds the block).
        const size_t uiPad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(m_pCursor)) & 15;
        if (static_cast<size_t>(m_pLimit - m_pCursor) >= uiSize + uiPad)
            m_pCursor += uiPad;
        else
            m_pCursor = m_pLimit;
    }
    else if (HasFreeBlock(uiGranules))
    {
        SFreeBlock* pBlock = m_FreeBlocks[uiGranules];
        ASAN_UNPOISON_MEMORY_REGION(pBlock, uiSize);
        m_FreeBlocks[uiGranules] = pBlock->m_pNext;
        if (!pBlock->m_pNext)
            MarkFreeBlocks(uiGranules, false);
        return pBlock;
    }
    // The tail of the old chunk (under MAX_SMALL_BLOCK bytes) is dropped.
    if (static_cast<size_t>(m_pLimit - m_pCursor) < uiSize)
        NextChunk(uiSize);
    void* pBlock = m_pCursor;
    m_pCursor += uiSize;
    return pBlock;
}

void CDocumentArena::NextChunk(size_t uiBytes)
{
    size_t uiChunk = m_uiNextChunk;
    if (m_uiNextChunk < MAX_CHUNK)
        m_uiNextChunk *= 2;
    else if (++m_uiChunkCount == CHUNKS_BEFORE_LARGE)
        m_uiNextChunk = LARGE_CHUNK - sizeof(SChunk);
    if (uiChunk < uiBytes)
        uiChunk = uiBytes;
    SChunk* pChunk = NewChunk(uiChunk, uiChunk + sizeof(SChunk) == LARGE_CHUNK);
    m_pCursor = reinterpret_cast<char*>(pChunk + 1);
    m_pLimit = m_pCursor + pChunk->m_uiBytes;
}

void* CDocumentArena::AllocatePiece(size_t uiNeeded, size_t uiWanted, size_t& uiBytes)
{
    uiNeeded = (uiNeeded + GRANULE - 1) & ~(GRANULE - 1);
    uiWanted = (std::max(uiWanted, uiNeeded) + GRANULE - 1) & ~(GRANULE - 1);
    const auto uiLeft = static_cast<size_t>(m_pLimit - m_pCursor);
    if (uiLeft >= uiWanted)
        uiBytes = uiWanted;
    else if (uiLeft >= uiNeeded && uiLeft >= MAX_SMALL_BLOCK)
        uiBytes = uiLeft;
    else
    {
        NextChunk(uiWanted);
        uiBytes = uiWanted;
    }
    void* pPiece = m_pCursor;
    m_pCursor += uiBytes;
    return pPiece;
}

void CDocumentArena::do_deallocate(void* pBlock, size_t uiBytes, size_t)
{
    size_t uiSize = uiBytes == 0 ? GRANULE : (uiBytes + GRANULE - 1) & ~(GRANULE - 1);
    if (uiSize > MAX_SMALL_BLOCK)
    {
        // A large block has a chunk of its own.
        SChunk* pChunk = static_cast<SChunk*>(pBlock) - 1;
        if (pChunk->m_pPrevious)
            pChunk->m_pPrevious->m_pNext = pChunk->m_pNext;
        else
            m_pChunks = pChunk->m_pNext;
        if (pChunk->m_pNext)
            pChunk->m_pNext->m_pPrevious = pChunk->m_pPrevious;
        ReleaseChunk(pChunk);
        return;
    }
    SFreeBlock* pFree = static_cast<SFreeBlock*>(pBlock);
    const size_t uiGranules = uiSize / GRANULE;
    pFree->m_pNext = HasFreeBlock(uiGranules) ? m_FreeBlocks[uiGranules] : nullptr;
    m_FreeBlocks[uiGranules] = pFree;
    MarkFreeBlocks(uiGranules, true);
    // Poisoned until handed out again, so that a use after release is reported.
    ASAN_POISON_MEMORY_REGION(pBlock, uiSize);
}
