#pragma once
// An ordered map whose nodes come from a fixed pool of slots, so that once the
// map is built inserting and erasing never allocate: the recent packets of a
// media stream, the hub's reserved packets and the pending packets of the
// reliable packet stream live in such maps. The pool is counted and may be
// shared by several maps; neither pool nor map has a lock of its own: the
// owner's lock covers both.

#include "foundation/TraceFrame.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <utility>

// The slots. Their size is fixed by the first allocation (the map's node
// size); a later request for a larger block is refused like an empty pool.
class CNodePool
{
public:
    // Starts with one reference, held by the creator.
    explicit CNodePool(int32_t iCapacity) : m_iCapacity(iCapacity > 0 ? iCapacity : 0)
    {
        TRACE_FRAME("NP::NP");
        m_pLinks.reset(new SSlotLinks[static_cast<size_t>(m_iCapacity)]);
        for (int32_t i = 0; i < m_iCapacity; ++i)
        {
            m_pLinks[i].m_iPrevious = i - 1;
            m_pLinks[i].m_iNext = i + 1 < m_iCapacity ? i + 1 : -1;
            m_pLinks[i].m_bInUse = false;
        }
        m_iFreeHead = m_iCapacity > 0 ? 0 : -1;
    }
    ~CNodePool()
    {
        if (m_pStorage)
            ::operator delete[](m_pStorage, std::align_val_t(m_uiSlotAlignment));
    }
    CNodePool(const CNodePool&) = delete;
    CNodePool& operator=(const CNodePool&) = delete;

    int AddRef() { return m_iReferences.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Frees the pool when the last reference goes.
    int Release()
    {
        const int iCount = m_iReferences.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (iCount == 0)
            delete this;
        return iCount;
    }

    // A slot for a block of the given size and alignment; null (one failure
    // counted) when none is free.
    void* Allocate(size_t uiSize, size_t uiAlignment)
    {
        TRACE_FRAME("NP::A");
        if (!m_pStorage && !MakeStorage(uiSize, uiAlignment))
        {
            ++m_iFailures;
            return nullptr;
        }
        if (m_iFreeHead < 0 || uiSize > m_uiSlotSize || uiAlignment > m_uiSlotAlignment)
        {
            ++m_iFailures;
            return nullptr;
        }
        const int32_t iSlot = m_iFreeHead;
        SSlotLinks& links = m_pLinks[iSlot];
        m_iFreeHead = links.m_iNext;
        links.m_bInUse = true;
        links.m_iPrevious = -1;
        links.m_iNext = -1;
        if (++m_iUsed > m_iPeakUsed)
            m_iPeakUsed = m_iUsed;
        return m_pStorage + static_cast<size_t>(iSlot) * m_uiSlotSize;
    }

    // Takes a slot back; a block that is not a slot of this pool, or a slot
    // not in use, changes nothing.
    void Free(void* pBlock)
    {
        TRACE_FRAME("NP::F");
        const int32_t iSlot = SlotOf(pBlock);
        if (iSlot < 0 || !m_pLinks[iSlot].m_bInUse || m_iUsed <= 0)
            return;
        SSlotLinks& links = m_pLinks[iSlot];
        links.m_iPrevious = -1;
        links.m_bInUse = false;
        links.m_iNext = m_iFreeHead;
        m_iFreeHead = iSlot;
        --m_iUsed;
    }

    bool HasFreeSlot() const { return m_iFreeHead >= 0; }
    // An insertion refused before it asked for a slot counts as well.
    void CountFailure() { ++m_iFailures; }

    int32_t GetCapacity() const { return m_iCapacity; }
    int32_t GetUsed() const { return m_iUsed; }
    int32_t GetPeakUsed() const { return m_iPeakUsed; }
    int32_t GetFailures() const { return m_iFailures; }
    int32_t GetFreeHead() const { return m_iFreeHead; }
    int GetReferenceCount() const { return m_iReferences.load(std::memory_order_relaxed); }

private:
    struct SSlotLinks
    {
        int32_t m_iPrevious;
        int32_t m_iNext;
        bool m_bInUse;
    };

    bool MakeStorage(size_t uiSize, size_t uiAlignment)
    {
        if (m_iCapacity == 0)
            return false;
        m_uiSlotAlignment = uiAlignment > alignof(std::max_align_t) ? uiAlignment : alignof(std::max_align_t);
        m_uiSlotSize = (uiSize + m_uiSlotAlignment - 1) / m_uiSlotAlignment * m_uiSlotAlignment;
        m_pStorage = static_cast<uint8_t*>(::operator new[](m_uiSlotSize * static_cast<size_t>(m_iCapacity),
                                                            std::align_val_t(m_uiSlotAlignment), std::nothrow));
        return m_pStorage != nullptr;
    }

    int32_t SlotOf(const void* pBlock) const
    {
        if (!m_pStorage || !pBlock)
            return -1;
        const uintptr_t uiFirst = reinterpret_cast<uintptr_t>(m_pStorage);
        const uintptr_t uiBlock = reinterpret_cast<uintptr_t>(pBlock);
        if (uiBlock < uiFirst)
            return -1;
        const uintptr_t uiOffset = uiBlock - uiFirst;
        if (uiOffset % m_uiSlotSize != 0 || uiOffset / m_uiSlotSize >= static_cast<uintptr_t>(m_iCapacity))
            return -1;
        return static_cast<int32_t>(uiOffset / m_uiSlotSize);
    }

    std::atomic<int> m_iReferences{1};
    int32_t m_iFreeHead = -1;
    int32_t m_iCapacity;
    int32_t m_iUsed = 0;
    int32_t m_iPeakUsed = 0;
    int32_t m_iFailures = 0;
    std::unique_ptr<SSlotLinks[]> m_pLinks;
    uint8_t* m_pStorage = nullptr;
    size_t m_uiSlotSize = 0;
    size_t m_uiSlotAlignment = alignof(std::max_align_t);
};

// The map's allocator: every node comes from the pool it refers to. Copies
// share the pool. An empty pool cannot give a node: the map checks for a free
// slot before it inserts, so the exception below means a misuse of the map
// type outside CPooledNodeMap.
template <typename T>
class CPoolNodeAllocator
{
public:
    using value_type = T;
    template <typename U>
    friend class CPoolNodeAllocator;

    explicit CPoolNodeAllocator(CNodePool* pPool) : m_pPool(pPool) { m_pPool->AddRef(); }
    CPoolNodeAllocator(const CPoolNodeAllocator& other) : m_pPool(other.m_pPool) { m_pPool->AddRef(); }
    template <typename U>
    CPoolNodeAllocator(const CPoolNodeAllocator<U>& other) : m_pPool(other.m_pPool)
    {
        m_pPool->AddRef();
    }
    CPoolNodeAllocator& operator=(const CPoolNodeAllocator& other)
    {
        other.m_pPool->AddRef();
        m_pPool->Release();
        m_pPool = other.m_pPool;
        return *this;
    }
    ~CPoolNodeAllocator() { m_pPool->Release(); }

    T* allocate(size_t uiCount)
    {
        void* pBlock = uiCount == 1 ? m_pPool->Allocate(sizeof(T), alignof(T)) : nullptr;
        if (!pBlock)
            throw std::bad_alloc();
        return static_cast<T*>(pBlock);
    }
    void deallocate(T* pBlock, size_t) { m_pPool->Free(pBlock); }

    CNodePool* GetPool() const { return m_pPool; }

    template <typename U>
    bool operator==(const CPoolNodeAllocator<U>& other) const
    {
        return m_pPool == other.m_pPool;
    }

private:
    CNodePool* m_pPool;
};

// An ordered map from K to V on a node pool. Insertion never allocates from
// the heap: when the pool has no free slot it is refused and counted as a
// failure of the pool.
template <typename K, typename V, typename Compare = std::less<K>>
class CPooledNodeMap
{
public:
    using MapType = std::map<K, V, Compare, CPoolNodeAllocator<std::pair<const K, V>>>;
    using iterator = typename MapType::iterator;
    using const_iterator = typename MapType::const_iterator;

    // A pool of its own with room for iCapacity entries.
    explicit CPooledNodeMap(int32_t iCapacity) : CPooledNodeMap(NewPool(iCapacity), true) {}
    // Nodes from a pool the caller made (a reference is taken).
    explicit CPooledNodeMap(CNodePool* pPool) : CPooledNodeMap(pPool, false) {}
    ~CPooledNodeMap() { Clear(); }
    CPooledNodeMap(const CPooledNodeMap&) = delete;
    CPooledNodeMap& operator=(const CPooledNodeMap&) = delete;

    // Inserts the pair when the key is new and a slot is free. pInserted
    // (when given) points at the entry of the key afterwards, new or old.
    template <typename... Args>
    bool Insert(const K& key, Args&&... args)
    {
        return InsertAt(nullptr, key, std::forward<Args>(args)...);
    }
    template <typename... Args>
    bool InsertAt(iterator* pInserted, const K& key, Args&&... args)
    {
        TRACE_FRAME("PNM::I");
        iterator it = m_Map.lower_bound(key);
        if (it != m_Map.end() && !m_Map.key_comp()(key, it->first))
        {
            if (pInserted)
                *pInserted = it;
            return false;
        }
        if (!GetPool()->HasFreeSlot())
        {
            GetPool()->CountFailure();
            if (pInserted)
                *pInserted = m_Map.end();
            return false;
        }
        it = m_Map.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple(std::forward<Args>(args)...));
        if (pInserted)
            *pInserted = it;
        return true;
    }

    iterator Find(const K& key) { return m_Map.find(key); }
    const_iterator Find(const K& key) const { return m_Map.find(key); }
    iterator Erase(iterator it) { return m_Map.erase(it); }
    size_t Erase(const K& key) { return m_Map.erase(key); }
    // Returns every node to the pool.
    void Clear() { m_Map.clear(); }

    iterator begin() { return m_Map.begin(); }
    iterator end() { return m_Map.end(); }
    const_iterator begin() const { return m_Map.begin(); }
    const_iterator end() const { return m_Map.end(); }
    iterator LowerBound(const K& key) { return m_Map.lower_bound(key); }
    iterator UpperBound(const K& key) { return m_Map.upper_bound(key); }
    size_t Size() const { return m_Map.size(); }
    bool Empty() const { return m_Map.empty(); }

    CNodePool* GetPool() const { return m_pPool; }

private:
    static CNodePool* NewPool(int32_t iCapacity) { return new CNodePool(iCapacity); }
    CPooledNodeMap(CNodePool* pPool, bool bAdoptReference)
        : m_pPool(pPool), m_Map(Compare(), CPoolNodeAllocator<std::pair<const K, V>>(pPool))
    {
        // The allocator took its own reference; a pool made here drops the
        // creator's one.
        if (bAdoptReference)
            pPool->Release();
    }

    // Kept alive by the map's allocator.
    CNodePool* m_pPool;
    MapType m_Map;
};
