/*
 * Checks that the counting wrappers destroy their object exactly when the last reference goes, and
 * how the object's lock takes part in that. The probes add one to a counter owned by the test when
 * they are destroyed, so a deletion can be seen after the object's pointer has become invalid.
 * Objects wrapped for the heap start at a count of zero, so a first reference must be taken before
 * one is released. The allocator tests at the end follow which requests are served from the block
 * inside the allocator and which from the heap.
 */
#include "foundation/RefCounted.h"

#include "ConcurrencyTestTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace ConcurrencyTest;

namespace
{
// Defines no counting of its own; the wrapper template it is put into supplies that and passes the
// constructor arguments on.
class CProbe : public virtual ISticky
{
public:
    explicit CProbe(std::atomic<int>* piDestroyed, int iTag = 0) : m_piDestroyed(piDestroyed), m_iTag(iTag) {}
    ~CProbe() override { m_piDestroyed->fetch_add(1); }
    int GetTag() const { return m_iTag; }

private:
    // Not owned. The counter must outlive the object, because the destructor writes to it.
    std::atomic<int>* m_piDestroyed;
    int m_iTag;
};

class CLockableProbe : public ILockableSticky
{
public:
    explicit CLockableProbe(std::atomic<int>* piDestroyed) : m_piDestroyed(piDestroyed) {}
    ~CLockableProbe() override { m_piDestroyed->fetch_add(1); }

private:
    std::atomic<int>* m_piDestroyed;
};

// Joins the two interfaces without ILockableSticky, to show that the wrapper needs only ILockable
// among the bases to offer the lock.
class COnlyLockable : public virtual ISticky, public ILockable
{
};
}

TEST(RefCounted, ThreadObjectStartsAtZeroAndDeletesItselfAtZero)
{
    std::atomic<int> iDestroyed{0};
    auto* pObject = new AutoDeleteThreadObjectImpl<CProbe>(&iDestroyed, 5);
    EXPECT_EQ(pObject->GetTag(), 5);
    EXPECT_EQ(pObject->AddRef(), 1);
    EXPECT_EQ(pObject->AddRef(), 2);
    EXPECT_EQ(pObject->Release(), 1);
    EXPECT_EQ(iDestroyed.load(), 0);
    EXPECT_EQ(pObject->Release(), 0);
    EXPECT_EQ(iDestroyed.load(), 1);
}

// The count starts at four and each thread lowers it by one on balance, so just one release may
// see zero. Many short rounds give the threads many chances to interleave differently.
TEST(RefCounted, ConcurrentReleasesDestroyExactlyOnce)
{
    constexpr int ROUNDS = 200, THREADS = 4;
    for (int iRound = 0; iRound < ROUNDS; ++iRound)
    {
        std::atomic<int> iDestroyed{0};
        auto* pObject = new AutoDeleteThreadObjectImpl<CProbe>(&iDestroyed);
        // All references are taken before a thread starts; otherwise an early thread could bring
        // the count to zero while others still need the object.
        for (int i = 0; i < THREADS; ++i)
            pObject->AddRef();
        CWaitableEvent go;
        std::atomic<int> iZeroSeen{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i)
            threads.emplace_back([&] {
                // The threads gather here so that their releases overlap. One Set has to let all
                // of them through.
                go.Wait(WAIT_INFINITE);
                // Some churn first, so that counts cross in both directions.
                pObject->AddRef();
                // This cannot reach zero, as the thread still holds the reference taken for it
                // above.
                pObject->Release();
                // The object may be gone after this call, so the thread looks at the returned
                // count alone.
                if (pObject->Release() == 0)
                    ++iZeroSeen;
            });
        go.Set();
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(iDestroyed.load(), 1);
        ASSERT_EQ(iZeroSeen.load(), 1);
    }
}

TEST(RefCounted, LockableWrapperOffersTheCountsMutexAsTheObjectLock)
{
    std::atomic<int> iDestroyed{0};
    auto* pObject = new AutoDeleteThreadObjectImpl<CLockableProbe>(&iDestroyed);
    pObject->AddRef();
    ILockable* pLockable = pObject;
    EXPECT_FALSE(pLockable->IsLocked());
    ASSERT_TRUE(pLockable->Lock(WAIT_INFINITE));
    EXPECT_TRUE(pLockable->IsLocked());
    EXPECT_TRUE(pLockable->IsLockedByCurrentThread());
    bool bOtherGotIt = true;
    // Another thread has to try, since the recursive mutex would let the holder in again. The zero
    // timeout makes it give up at once.
    std::thread([&] { bOtherGotIt = pLockable->Lock(0); }).join();
    EXPECT_FALSE(bOtherGotIt);
    // The lock holder may count references; the mutex is recursive.
    EXPECT_EQ(pObject->AddRef(), 2);
    EXPECT_EQ(pObject->Release(), 1);
    pLockable->Unlock();
    EXPECT_FALSE(pLockable->IsLocked());
    EXPECT_EQ(pObject->Release(), 0);
    EXPECT_EQ(iDestroyed.load(), 1);

    // A T that is only ILockable gets the lock operations too.
    auto* pPlain = new AutoDeleteThreadObjectImpl<COnlyLockable>();
    pPlain->AddRef();
    ASSERT_TRUE(pPlain->Lock(0));
    EXPECT_TRUE(pPlain->IsLockedByCurrentThread());
    pPlain->Unlock();
    EXPECT_EQ(pPlain->Release(), 0);
}

// ReleaseLocked is called with the lock held. When it returns 1 the caller still owns the lock and
// must unlock; when it returns 0 the object is destroyed, so no Unlock may follow.
TEST(RefCounted, ReleaseLockedKeepsTheLockUntilTheLastReference)
{
    std::atomic<int> iDestroyed{0};
    auto* pObject = new AutoDeleteThreadObjectImpl<CLockableProbe>(&iDestroyed);
    ILockableSticky* pSticky = pObject;
    pSticky->AddRef();
    ASSERT_TRUE(pSticky->Lock(WAIT_INFINITE));
    EXPECT_EQ(pSticky->AddRefLocked(), 2);
    EXPECT_EQ(pSticky->ReleaseLocked(), 1);
    EXPECT_TRUE(pSticky->IsLockedByCurrentThread());
    EXPECT_EQ(iDestroyed.load(), 0);
    pSticky->Unlock();

    ASSERT_TRUE(pSticky->Lock(WAIT_INFINITE));
    EXPECT_EQ(pSticky->ReleaseLocked(), 0);
    EXPECT_EQ(iDestroyed.load(), 1);
}

// References other than the last come and go without the object's lock; the
// last one waits for a thread that holds the lock, so the object outlives it.
TEST(RefCounted, LastReleaseWaitsForTheLockHolder)
{
    std::atomic<int> iDestroyed{0};
    auto* pObject = new AutoDeleteThreadObjectImpl<CLockableProbe>(&iDestroyed);
    pObject->AddRef();
    pObject->AddRef();
    ASSERT_TRUE(pObject->Lock(WAIT_INFINITE));
    // Step 1 means the releases that left references behind got through while this thread held the
    // lock; step 2 means the last release returned.
    std::atomic<int> iStep{0};
    std::thread other(
        [&]
        {
            EXPECT_EQ(pObject->AddRef(), 3);
            EXPECT_EQ(pObject->Release(), 2);
            EXPECT_EQ(pObject->Release(), 1);
            iStep = 1;
            // Both references taken by the main thread are used up here. From now on only the held
            // lock keeps the object alive.
            EXPECT_EQ(pObject->Release(), 0);
            iStep = 2;
        });
    ASSERT_TRUE(WaitUntil([&] { return iStep.load() == 1; }));
    // The other thread now waits for the lock with the last reference.
    ASSERT_TRUE(WaitUntil([&] { return pObject->IsLocked(); }));
    // Gives a release that failed to wait the time to finish and be noticed. A correct one stays
    // blocked however long this lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(iStep.load(), 1);
    EXPECT_EQ(iDestroyed.load(), 0);
    // The last use of the object by this thread: once unlocked, the other thread may destroy it.
    pObject->Unlock();
    other.join();
    EXPECT_EQ(iStep.load(), 2);
    EXPECT_EQ(iDestroyed.load(), 1);
}

TEST(RefCounted, SimpleObjectCountsWithoutALock)
{
    std::atomic<int> iDestroyed{0};
    auto* pObject = new AutoDeleteSimpleObjectImpl<CProbe>(&iDestroyed);
    EXPECT_EQ(pObject->AddRef(), 1);
    EXPECT_EQ(pObject->AddRef(), 2);
    EXPECT_EQ(pObject->Release(), 1);
    EXPECT_EQ(pObject->Release(), 0);
    EXPECT_EQ(iDestroyed.load(), 1);
}

// The count starts at one, so AddRef gives 2, and ten releases each report 1 without going lower.
// The object lives on the stack, where deleting it would be an error.
TEST(RefCounted, StaticObjectSurvivesAnyNumberOfReleases)
{
    std::atomic<int> iDestroyed{0};
    {
        CStaticStickyImpl<CProbe> object(&iDestroyed);
        EXPECT_EQ(object.AddRef(), 2);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(object.Release(), 1);
        EXPECT_EQ(iDestroyed.load(), 0);
    }
    EXPECT_EQ(iDestroyed.load(), 1);  // its owner destroyed it
}

TEST(RefCounted, HeldPointerHelpersWorkOnWrappers)
{
    std::atomic<int> iDestroyed{0};
    ISticky* pSlot = nullptr;
    AssignSticky(&pSlot, static_cast<ISticky*>(new AutoDeleteThreadObjectImpl<CProbe>(&iDestroyed)));
    // The slot took one reference from zero, so this second one makes two.
    EXPECT_EQ(pSlot->AddRef(), 2);
    pSlot->Release();
    // Emptying the slot drops the reference it held, which was the last.
    AssignSticky(&pSlot, static_cast<ISticky*>(nullptr));
    EXPECT_EQ(pSlot, nullptr);
    EXPECT_EQ(iDestroyed.load(), 1);
}

namespace
{
class CPooledPacket : public IReturnablePacket
{
public:
    void Return() override { ++m_iReturns; }
    int m_iReturns = 0;
};
}

TEST(RefCounted, ReturnPacketHandsAHeldPacketBack)
{
    CPooledPacket packet;
    CPooledPacket* pSlot = &packet;
    ReturnPacket(&pSlot);
    EXPECT_EQ(packet.m_iReturns, 1);
    EXPECT_EQ(pSlot, &packet);  // the slot keeps its value
    CPooledPacket* pEmpty = nullptr;
    ReturnPacket(&pEmpty);
    EXPECT_EQ(packet.m_iReturns, 1);
}

TEST(SingleSlotAllocator, SmallVectorUsesTheInlineBlockThenTheHeap)
{
    std::vector<int32_t, CSingleSlotAllocator20<int32_t>> vec;
    // Five integers of four bytes fill the 20-byte block exactly. Without the reserve, the
    // vector's first small request would take the block and its growth would move to the heap
    // early.
    vec.reserve(5);
    const int32_t* pInlineData = vec.data();
    for (int i = 0; i < 5; ++i)
        vec.push_back(i);
    EXPECT_EQ(vec.data(), pInlineData);  // five integers fit the block
    vec.push_back(5);                    // the sixth moves them to the heap
    EXPECT_NE(vec.data(), pInlineData);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(vec[i], i);
    // Returning the inline block freed nothing (the sanitizer builds would
    // report a bad free), and the heap block is freed with the vector.
}

TEST(SingleSlotAllocator, AllocatorHandsOutItsBlockOnceAndFreesOnlyHeapBlocks)
{
    CSingleSlotAllocator<int32_t, 20> allocator;
    int32_t* pFirst = allocator.allocate(5);
    EXPECT_EQ(static_cast<const void*>(pFirst), allocator.GetInlineBlock());
    EXPECT_TRUE(allocator.IsInlineBlockInUse());
    int32_t* pSecond = allocator.allocate(2);  // fits, but the block is taken
    EXPECT_NE(static_cast<const void*>(pSecond), allocator.GetInlineBlock());
    int32_t* pLarge = allocator.allocate(6);   // too large for the block
    EXPECT_NE(static_cast<const void*>(pLarge), allocator.GetInlineBlock());
    // The block is recognised by its address, since no size is passed. Returning it only makes it
    // available again.
    allocator.Deallocate(pFirst);
    EXPECT_FALSE(allocator.IsInlineBlockInUse());
    allocator.Deallocate(pSecond);
    allocator.Deallocate(pLarge);

    struct SRecord12
    {
        int32_t a, b, c;
    };
    // Three records of twelve bytes fill the 36 bytes exactly.
    CSingleSlotAllocator36<SRecord12> records;
    SRecord12* pRecords = records.allocate(3);
    EXPECT_EQ(static_cast<const void*>(pRecords), records.GetInlineBlock());
    records.deallocate(pRecords, 3);

    // A copied vector has a block of its own.
    std::vector<int32_t, CSingleSlotAllocator20<int32_t>> vec;
    vec.push_back(1);
    // The inline block is part of its allocator, so a copy sharing it would point into another
    // vector.
    auto copy = vec;
    EXPECT_NE(copy.data(), vec.data());
    EXPECT_EQ(copy[0], 1);
}
