#pragma once
// Room for items, the first N in place and more on the heap: for the writers'
// stacks and lists, which a message fills only a few items deep, so that
// writing it takes no heap memory of their own.

#include <algorithm>
#include <cstddef>
#include <memory>

template <typename T, size_t N>
class CInPlaceArray
{
public:
    CInPlaceArray() = default;
    // The items may lie in the object itself.
    CInPlaceArray(const CInPlaceArray&) = delete;
    CInPlaceArray& operator=(const CInPlaceArray&) = delete;

    T* data() { return m_pItems; }
    const T* data() const { return m_pItems; }
    T& operator[](size_t uiIndex) { return m_pItems[uiIndex]; }
    const T& operator[](size_t uiIndex) const { return m_pItems[uiIndex]; }
    size_t capacity() const { return m_uiCapacity; }

    // Room for uiCount items, the first uiKept of them kept.
    void Reserve(size_t uiCount, size_t uiKept)
    {
        if (uiCount > m_uiCapacity) [[unlikely]]
            Grow(uiCount, uiKept);
    }
    // Gives back the heap's room, items and all, when it holds more than
    // uiMost items: a large document's room is not kept by its reader.
    void ReleaseAbove(size_t uiMost)
    {
        if (m_uiCapacity <= uiMost || m_pItems == m_InPlace)
            return;
        m_pHeap.reset();
        m_pItems = m_InPlace;
        m_uiCapacity = N;
    }

private:
    // At least twice the room each time. The items past the kept ones are
    // left as made (not zeroed): every user writes an item before reading it.
    __attribute__((noinline)) void Grow(size_t uiCount, size_t uiKept)
    {
        const size_t uiCapacity = std::max(m_uiCapacity * 2, uiCount);
        std::unique_ptr<T[]> pGrown(new T[uiCapacity]);
        std::copy(m_pItems, m_pItems + uiKept, pGrown.get());
        m_pHeap = std::move(pGrown);
        m_pItems = m_pHeap.get();
        m_uiCapacity = uiCapacity;
    }

    T m_InPlace[N];
    std::unique_ptr<T[]> m_pHeap;
    T* m_pItems = m_InPlace;
    size_t m_uiCapacity = N;
};
