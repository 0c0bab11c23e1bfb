#pragma once
// Memory of one document tree (XML, JSON): nodes and their strings come from
// chunks that grow with the document, laid out in document order; freed
// blocks are kept per size for reuse, and the whole tree goes at once with its
// arena. The first chunk is part of the arena itself, so a small tree (a
// record, a message) costs no allocation beyond its owner's; each thread
// keeps the chunks of a few dropped trees for its next ones. Used by one
// thread at a time, like the tree.

#include <cstddef>
#include <cstdint>
#include <memory_resource>

class CDocumentArena : public std::pmr::memory_resource
{
public:
    CDocumentArena() : m_pCursor(m_FirstChunk), m_pLimit(m_FirstChunk + sizeof(m_FirstChunk)) {}
    ~CDocumentArena() override;
    CDocumentArena(const CDocumentArena&) = delete;
    CDocumentArena& operator=(const CDocumentArena&) = delete;

    // Frees the chunks of dropped trees kept for the next ones: this thread's
    // and the large ones kept for any thread.
    static void ReleaseKeptChunks();

    // allocate() without the virtual call, for the many small texts of a
    // tree: the room after the cursor when no freed block of that size waits.
    void* Allocate(size_t uiBytes)
    {
        const size_t uiSize = (uiBytes + GRANULE - 1) & ~(GRANULE - 1);
        if (uiSize != 0 && uiSize <= MAX_SMALL_BLOCK && !HasFreeBlock(uiSize / GRANULE) &&
            static_cast<size_t>(m_pLimit - m_pCursor) >= uiSize)
        {
            void* pBlock = m_pCursor;
            m_pCursor += uiSize;
            return pBlock;
        }
        return do_allocate(uiBytes, GRANULE);
    }

    // A run of memory for the caller to lay blocks out in itself: uiWanted
    // bytes, or the rest of the current chunk when that holds at least
    // uiNeeded (and not less than a small block), told in uiBytes. Taken from
    // the chunks small blocks come from, so that a large tree's runs use its
    // large chunks; blocks laid out in a run are given back one by one, as
    // blocks of their own.
    void* AllocatePiece(size_t uiNeeded, size_t uiWanted, size_t& uiBytes);

private:
    struct alignas(16) SChunk
    {
        SChunk* m_pPrevious;
        SChunk* m_pNext;
        // Room after the header.
        size_t m_uiBytes;
    };
    struct SFreeBlock
    {
        SFreeBlock* m_pNext;
    };
    // Blocks are multiples of eight bytes on eight-byte boundaries: what an
    // XML node, a text or a list item needs; a larger alignment is asked of
    // do_allocate and gets a block of its own from the chunk.
    static constexpr size_t GRANULE = 8;
    static constexpr size_t MAX_SMALL_BLOCK = 1024;
    static constexpr size_t FIRST_CHUNK = 2048;
    static constexpr size_t MAX_CHUNK = 64 * 1024;
    // A tree that has grown past this many chunks (8 MB) is a large
    // document: its later chunks are large (LARGE_CHUNK), and so is a single
    // block of LARGE_BLOCK or more (a large document's input); dropped large
    // chunks are kept for the next large tree (DocumentArena.cpp). Smaller
    // trees keep to chunks the heap hands out again tree after tree.
    static constexpr size_t CHUNKS_BEFORE_LARGE = 128;
    static constexpr size_t LARGE_CHUNK = 2 * 1024 * 1024;
    static constexpr size_t LARGE_BLOCK = 8 * 1024 * 1024;

    void* do_allocate(size_t uiBytes, size_t uiAlignment) override;
    void do_deallocate(void* pBlock, size_t uiBytes, size_t uiAlignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    // A chunk of at least that room, linked in; a kept one when there is one.
    SChunk* NewChunk(size_t uiBytes, bool bLarge);
    // The cursor moves to a new chunk of the growing sizes, of at least that
    // room; the tail of the old one is dropped.
    void NextChunk(size_t uiBytes);
    // Unlinked chunks go to this thread's kept chunks or back to the heap.
    static void ReleaseChunk(SChunk* pChunk);

    // Whether the list of freed blocks of that many granules (1 to
    // MAX_SMALL_BLOCK / GRANULE) has any; only then is its head set. Every
    // message makes an arena, and this is two words to clear, not a list head
    // per size.
    bool HasFreeBlock(size_t uiGranules) const
    {
        return ((m_uiFreeLists[(uiGranules - 1) / 64] >> ((uiGranules - 1) % 64)) & 1) != 0;
    }
    void MarkFreeBlocks(size_t uiGranules, bool bAny)
    {
        const uint64_t uiBit = uint64_t(1) << ((uiGranules - 1) % 64);
        if (bAny)
            m_uiFreeLists[(uiGranules - 1) / 64] |= uiBit;
        else
            m_uiFreeLists[(uiGranules - 1) / 64] &= ~uiBit;
    }

    static constexpr size_t FREE_LISTS = MAX_SMALL_BLOCK / GRANULE;
    uint64_t m_uiFreeLists[(FREE_LISTS + 63) / 64] = {};
    SFreeBlock* m_FreeBlocks[FREE_LISTS + 1];
    char* m_pCursor;
    char* m_pLimit;
    SChunk* m_pChunks = nullptr;
    size_t m_uiNextChunk = 2 * FIRST_CHUNK;
    size_t m_uiChunkCount = 0;
    alignas(16) char m_FirstChunk[FIRST_CHUNK];
};
