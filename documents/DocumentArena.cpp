// The documents arena.

#include "documents/DocumentArena.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>  // its poison macros do nothing without the sanitizer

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

CDocumentArena::SChunk* CDocumentArena::NewChunk(size_t uiBytes, bool bLargePages)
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
    if (!pChunk && bLargePages)
    {
        // Large chunks (a large document's input and its later nodes) start on
        // a large page boundary and ask for large pages.
        const size_t uiSize = (sizeof(SChunk) + uiBytes + LARGE_CHUNK - 1) & ~(LARGE_CHUNK - 1);
        pChunk = static_cast<SChunk*>(std::aligned_alloc(LARGE_CHUNK, uiSize));
        if (!pChunk)
            throw std::bad_alloc();
        madvise(pChunk, uiSize, MADV_HUGEPAGE);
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
    SFreeBlock*& pFree = m_FreeBlocks[uiSize / GRANULE];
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
    else if (pFree)
    {
        void* pBlock = pFree;
        ASAN_UNPOISON_MEMORY_REGION(pBlock, uiSize);
        pFree = pFree->m_pNext;
        return pBlock;
    }
    if (static_cast<size_t>(m_pLimit - m_pCursor) < uiSize)
    {
        // The tail of the old chunk (under MAX_SMALL_BLOCK bytes) is dropped.
        size_t uiChunk = m_uiNextChunk;
        if (m_uiNextChunk < MAX_CHUNK)
            m_uiNextChunk *= 2;
        else if (++m_uiChunkCount == CHUNKS_BEFORE_LARGE)
            m_uiNextChunk = LARGE_CHUNK - sizeof(SChunk);
        SChunk* pChunk = NewChunk(uiChunk, uiChunk + sizeof(SChunk) == LARGE_CHUNK);
        m_pCursor = reinterpret_cast<char*>(pChunk + 1);
        m_pLimit = m_pCursor + pChunk->m_uiBytes;
    }
    void* pBlock = m_pCursor;
    m_pCursor += uiSize;
    return pBlock;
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
    pFree->m_pNext = m_FreeBlocks[uiSize / GRANULE];
    m_FreeBlocks[uiSize / GRANULE] = pFree;
    // Poisoned until handed out again, so that a use after release is reported.
    ASAN_POISON_MEMORY_REGION(pBlock, uiSize);
}
