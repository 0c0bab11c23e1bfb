#pragma once
// Reference-counted objects. A class T implements its interfaces; the object
// actually created is a wrapper derived from T that supplies the count and
// deletes the object when the last reference is released:
//   AutoDeleteThreadObjectImpl<T>  count under the object's own mutex, which is
//                                  also the object's lock when T is ILockable;
//   AutoDeleteSimpleObjectImpl<T>  plain count: every reference is taken and
//                                  dropped by one thread at a time;
//   CStaticStickyImpl<T>           no count, for objects owned elsewhere.
// A new wrapper has count 0; its creator takes the first reference at once.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

// An object's own lock.
class ILockable
{
public:
    virtual bool Lock(uint32_t dwTimeoutMs) = 0;
    virtual void Unlock() = 0;
    virtual bool IsLocked() = 0;
    virtual bool IsLockedByCurrentThread() = 0;

protected:
    ~ILockable() = default;
};

// A counted object with its own lock, and count changes for code that already
// holds that lock.
class ILockableSticky : public virtual ISticky, public virtual ILockable
{
public:
    // Both return the new count and take no lock: the caller holds the
    // object's lock. After a ReleaseLocked that returned 0 the object and its
    // lock are gone; otherwise the caller still holds the lock.
    virtual int AddRefLocked() = 0;
    virtual int ReleaseLocked() = 0;
};

// A packet lent out by a packet pool; Return hands it back to its pool (and
// does nothing for a packet without one).
class IReturnablePacket
{
public:
    virtual void Return() = 0;

protected:
    ~IReturnablePacket() = default;
};

// Hands the packet held in the slot back to its pool, if the slot holds one.
// The slot keeps its value.
template <typename T>
inline void ReturnPacket(T** ppSlot)
{
    if (*ppSlot)
        static_cast<IReturnablePacket*>(*ppSlot)->Return();
}

namespace RefCountedDetail
{
// The count and the mutex that guards it, after T's own members.
template <typename T>
class CThreadObjectCore : public T
{
public:
    template <typename... Args>
    explicit CThreadObjectCore(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }

protected:
    std::atomic<int32_t> m_iRefCount{0};
    CMutualExclusion m_ObjectMutex;
};

// T is ILockable: the count's mutex is the object's lock.
template <typename T>
class CLockableCore : public CThreadObjectCore<T>
{
public:
    using CThreadObjectCore<T>::CThreadObjectCore;

    bool Lock(uint32_t dwTimeoutMs) override { return this->m_ObjectMutex.Lock(dwTimeoutMs); }
    void Unlock() override { this->m_ObjectMutex.Unlock(); }
    bool IsLocked() override { return this->m_ObjectMutex.IsLocked(); }
    bool IsLockedByCurrentThread() override { return this->m_ObjectMutex.IsLockedByCurrentThread(); }
};

// T is ILockableSticky: count changes under a lock the caller already holds.
template <typename T>
class CLockableStickyCore : public CLockableCore<T>
{
public:
    using CLockableCore<T>::CLockableCore;

    int AddRefLocked() override { return this->m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    int ReleaseLocked() override
    {
        const int32_t iCount = this->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (iCount == 0)
        {
            this->m_ObjectMutex.Unlock();
            delete this;
        }
        return iCount;
    }
};

template <typename T>
using ThreadObjectBase =
    std::conditional_t<std::is_base_of_v<ILockableSticky, T>, CLockableStickyCore<T>,
                       std::conditional_t<std::is_base_of_v<ILockable, T>, CLockableCore<T>, CThreadObjectCore<T>>>;
}

// Any number of threads may reference and release the object at once; the
// Release that brings the count to 0 deletes it, on its own thread. The count
// is atomic: taking a reference, and dropping one that is not the last, take
// no lock. The last one is dropped under the object's mutex (which is
// recursive, so a thread holding the object's lock may AddRef and Release it):
// a thread that holds the object's lock keeps the object until it lets go.
template <typename T>
class AutoDeleteThreadObjectImpl final : public RefCountedDetail::ThreadObjectBase<T>
{
    using Base = RefCountedDetail::ThreadObjectBase<T>;

public:
    template <typename... Args>
    explicit AutoDeleteThreadObjectImpl(Args&&... args) : Base(std::forward<Args>(args)...)
    {
    }

    int AddRef() override { return this->m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Exactly one caller sees 0: every change is one atomic step. The mutex
    // is free when the object goes (it is destroyed first, then T).
    int Release() override
    {
        int32_t iCount = this->m_iRefCount.load(std::memory_order_relaxed);
        while (iCount > 1)
        {
            if (this->m_iRefCount.compare_exchange_weak(iCount, iCount - 1, std::memory_order_release,
                                                        std::memory_order_relaxed))
                return iCount - 1;
        }
        this->m_ObjectMutex.Lock(WAIT_INFINITE);
        iCount = this->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        this->m_ObjectMutex.Unlock();
        if (iCount == 0)
            delete this;
        return iCount;
    }
};

template <typename T>
class AutoDeleteSimpleObjectImpl final : public T
{
public:
    template <typename... Args>
    explicit AutoDeleteSimpleObjectImpl(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }

    int AddRef() override { return ++m_iRefCount; }

    int Release() override
    {
        const int32_t iCount = --m_iRefCount;
        if (iCount == 0)
            delete this;
        return iCount;
    }

private:
    int32_t m_iRefCount = 0;
};

// For objects owned elsewhere: counts nothing and never deletes.
template <typename T>
class CStaticStickyImpl final : public T
{
public:
    template <typename... Args>
    explicit CStaticStickyImpl(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }

    int AddRef() override { return 2; }
    int Release() override { return 1; }
};

// Allocator for small vectors: one inline block of iBlockBytes, handed out
// when the requested capacity fits in it and it is free, the heap otherwise.
// Each vector owns its allocator: a copy starts with its own free block, and
// a moved vector would keep pointing into its source's block, so moving is
// refused at compile time. Never swap two such vectors nor call shrink_to_fit
// (which swaps): the data would stay in the other allocator's block.
template <typename T, size_t iBlockBytes>
class CSingleSlotAllocator
{
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::false_type;
    using propagate_on_container_swap = std::false_type;
    using is_always_equal = std::false_type;

    template <typename U>
    struct rebind
    {
        using other = CSingleSlotAllocator<U, iBlockBytes>;
    };

    CSingleSlotAllocator() noexcept = default;
    CSingleSlotAllocator(const CSingleSlotAllocator&) noexcept {}
    CSingleSlotAllocator(CSingleSlotAllocator&&) = delete;
    template <typename U>
    CSingleSlotAllocator(const CSingleSlotAllocator<U, iBlockBytes>&) noexcept
    {
    }
    CSingleSlotAllocator& operator=(const CSingleSlotAllocator&) = delete;

    CSingleSlotAllocator select_on_container_copy_construction() const noexcept { return CSingleSlotAllocator(); }

    T* allocate(size_t stCount)
    {
        if (stCount <= iBlockBytes / sizeof(T) && !m_bInUse)
        {
            m_bInUse = true;
            return reinterpret_cast<T*>(m_Block);
        }
        return static_cast<T*>(::operator new(stCount * sizeof(T), std::align_val_t(alignof(T))));
    }

    void deallocate(T* pBlock, size_t) noexcept { Deallocate(pBlock); }

    // The inline block is never freed to the heap, whatever the flag says.
    void Deallocate(T* pBlock) noexcept
    {
        if (static_cast<void*>(pBlock) == static_cast<void*>(m_Block))
        {
            m_bInUse = false;
            return;
        }
        ::operator delete(pBlock, std::align_val_t(alignof(T)));
    }

    bool IsInlineBlockInUse() const noexcept { return m_bInUse; }
    const void* GetInlineBlock() const noexcept { return m_Block; }

    // Only the same allocator can free what it handed out.
    bool operator==(const CSingleSlotAllocator& other) const noexcept { return this == &other; }

private:
    alignas(T) unsigned char m_Block[iBlockBytes];
    bool m_bInUse = false;
};

// The two block sizes in use: up to five 32-bit integers, and up to three
// 12-byte records.
template <typename T>
using CSingleSlotAllocator20 = CSingleSlotAllocator<T, 20>;
template <typename T>
using CSingleSlotAllocator36 = CSingleSlotAllocator<T, 36>;
