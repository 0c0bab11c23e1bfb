// The documents arena.

#include "documents/DocumentArena.h"

#include <cstdlib>
#include <new>

CDocumentArena::~CDocumentArena()
{
    while (m_pChunks)
    {
        SChunk* pNext = m_pChunks->m_pNext;
        std::free(m_pChunks);
        m_pChunks = pNext;
    }
}

CDocumentArena::SChunk* CDocumentArena::NewChunk(size_t uiBytes)
{
    SChunk* pChunk = static_cast<SChunk*>(std::malloc(sizeof(SChunk) + uiBytes));
    if (!pChunk)
        throw std::bad_alloc();
    pChunk->m_pPrevious = nullptr;
    pChunk->m_pNext = m_pChunks;
    if (m_pChunks)
        m_pChunks->m_pPrevious = pChunk;
    m_pChunks = pChunk;
    return pChunk;
}

void* CDocumentArena::do_allocate(size_t uiBytes, size_t uiAlignment)
{
    // Everything a tree holds is aligned to 16 or less.
    (void)uiAlignment;
    size_t uiSize = uiBytes == 0 ? GRANULE : (uiBytes + GRANULE - 1) & ~(GRANULE - 1);
    if (uiSize > MAX_SMALL_BLOCK)
        return NewChunk(uiSize) + 1;
    SFreeBlock*& pFree = m_FreeBlocks[uiSize / GRANULE];
    if (pFree)
    {
        void* pBlock = pFree;
        pFree = pFree->m_pNext;
        return pBlock;
    }
    if (static_cast<size_t>(m_pLimit - m_pCursor) < uiSize)
    {
        // The tail of the old chunk (under MAX_SMALL_BLOCK bytes) is dropped.
        size_t uiChunk = m_uiNextChunk;
        if (m_uiNextChunk < MAX_CHUNK)
            m_uiNextChunk *= 2;
        m_pCursor = reinterpret_cast<char*>(NewChunk(uiChunk) + 1);
        m_pLimit = m_pCursor + uiChunk;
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
        std::free(pChunk);
        return;
    }
    SFreeBlock* pFree = static_cast<SFreeBlock*>(pBlock);
    pFree->m_pNext = m_FreeBlocks[uiSize / GRANULE];
    m_FreeBlocks[uiSize / GRANULE] = pFree;
}
