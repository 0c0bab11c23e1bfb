/*
 * Exercises a map whose nodes come from a pool with a fixed number of slots, and the pool on its
 * own. A successful insertion takes a slot and an erase or clear gives it back, so the pool's
 * counts of used slots, peak and failures let the tests follow what the map does. A map either
 * gets its pool from a capacity or shares a given one, which is reference counted.
 */
#include "live/PooledNodeMap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

TEST(PooledNodeMap, PoolOfNSlotsServesExactlyNEntries)
{
    CPooledNodeMap<uint32_t, int> map(3);
    CNodePool* pPool = map.GetPool();
    EXPECT_EQ(pPool->GetCapacity(), 3);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(map.Insert(i * 10, static_cast<int>(i)));
    EXPECT_EQ(pPool->GetUsed(), 3);
    // -1 marks an empty free list.
    EXPECT_EQ(pPool->GetFreeHead(), -1);
    EXPECT_FALSE(map.Insert(99, 1));
    EXPECT_EQ(pPool->GetFailures(), 1);
    EXPECT_EQ(map.Size(), 3u);
    // An existing key is no allocation and no failure.
    EXPECT_FALSE(map.Insert(10, 5));
    // Insert doesn't overwrite: the 1 stored by the loop stays, not the 5.
    EXPECT_EQ(map.Find(10)->second, 1);
    EXPECT_EQ(pPool->GetFailures(), 1);
    EXPECT_EQ(map.Erase(10u), 1u);
    EXPECT_EQ(pPool->GetUsed(), 2);
    EXPECT_TRUE(map.Insert(5, 7));
    // Used slots went 3, 2, 3, so the peak is 3 although four keys got in over time.
    EXPECT_EQ(pPool->GetPeakUsed(), 3);
    std::vector<uint32_t> keys;
    for (const auto& entry : map)
        keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<uint32_t>{0, 5, 20}));
    map.Clear();
    EXPECT_EQ(pPool->GetUsed(), 0);
    EXPECT_TRUE(map.Empty());
}

TEST(PooledNodeMap, FreeingForeignOrFreeBlocksChangesNothing)
{
    CNodePool* pPool = new CNodePool(2);
    void* pFirst = pPool->Allocate(48, 8);
    ASSERT_NE(pFirst, nullptr);
    void* pSecond = pPool->Allocate(48, 8);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(pPool->Allocate(48, 8), nullptr);
    EXPECT_EQ(pPool->GetFailures(), 1);
    int iStranger = 0;
    pPool->Free(&iStranger);
    // An address inside a slot is not the start of one, so it is ignored like a foreign one.
    pPool->Free(static_cast<char*>(pFirst) + 8);
    pPool->Free(nullptr);
    EXPECT_EQ(pPool->GetUsed(), 2);
    pPool->Free(pFirst);
    // Freeing the same slot twice counts once: used goes from 2 to 1, not to 0.
    pPool->Free(pFirst);
    EXPECT_EQ(pPool->GetUsed(), 1);
    // Last freed, first given again.
    EXPECT_EQ(pPool->Allocate(48, 8), pFirst);
    // A block larger than the slots is refused.
    pPool->Free(pSecond);
    // One slot is free at this point, so the size alone causes the refusal.
    EXPECT_EQ(pPool->Allocate(4096, 8), nullptr);
    EXPECT_EQ(pPool->GetFailures(), 2);
    pPool->Free(pFirst);
    EXPECT_EQ(pPool->Release(), 0);
}

TEST(PooledNodeMap, MapsShareAPoolByReference)
{
    CNodePool* pPool = new CNodePool(4);
    {
        CPooledNodeMap<int, std::string> first(pPool);
        CPooledNodeMap<int, std::string> second(pPool);
        // One reference for the creator and at least one for each map.
        EXPECT_GE(pPool->GetReferenceCount(), 3);
        EXPECT_TRUE(first.Insert(1, "one"));
        EXPECT_TRUE(second.Insert(1, "uno"));
        EXPECT_TRUE(second.Insert(2, "due"));
        EXPECT_TRUE(first.Insert(3, "three"));
        // Two entries in each map fill the four slots, so a fifth fails even though its key is
        // new.
        EXPECT_FALSE(second.Insert(4, "quattro"));
        EXPECT_EQ(pPool->GetUsed(), 4);
        EXPECT_EQ(first.Find(1)->second, "one");
        EXPECT_EQ(second.Find(1)->second, "uno");
    }
    // The maps gave their nodes back and dropped their references.
    EXPECT_EQ(pPool->GetUsed(), 0);
    EXPECT_EQ(pPool->GetReferenceCount(), 1);
    EXPECT_EQ(pPool->Release(), 0);
}

TEST(PooledNodeMap, EmptyPoolRefusesEveryInsertion)
{
    CPooledNodeMap<int, int> map(0);
    EXPECT_FALSE(map.Insert(1, 1));
    EXPECT_FALSE(map.Insert(2, 2));
    EXPECT_EQ(map.GetPool()->GetFailures(), 2);
    EXPECT_TRUE(map.Empty());
}

// Random inserts and erases against a standard set: the order, the contents
// and the slot count always agree, and nothing is allocated beyond the pool.
TEST(PooledNodeMap, AgreesWithAStandardMap)
{
    constexpr int CAPACITY = 64;
    CPooledNodeMap<uint32_t, uint32_t> map(CAPACITY);
    std::set<uint32_t> model;
    std::mt19937 random(12345);
    for (int iRound = 0; iRound < 50000; ++iRound)
    {
        const uint32_t uiKey = random() % 200;
        if (random() % 2)
        {
            // Both flags are worked out before the model changes. A key already present needs no
            // slot, so it fits even at 64 entries, but Insert still returns false for it. A new
            // key at 64 entries must be refused by the map and is left out of the model.
            const bool bFits = model.size() < CAPACITY || model.count(uiKey);
            const bool bNew = !model.count(uiKey);
            EXPECT_EQ(map.Insert(uiKey, uiKey * 3), bNew && bFits);
            if (bFits)
                model.insert(uiKey);
        }
        else
        {
            EXPECT_EQ(map.Erase(uiKey), model.erase(uiKey));
        }
        ASSERT_EQ(map.Size(), model.size());
        ASSERT_EQ(map.GetPool()->GetUsed(), static_cast<int32_t>(model.size()));
    }
    auto it = model.begin();
    for (const auto& entry : map)
    {
        ASSERT_NE(it, model.end());
        EXPECT_EQ(entry.first, *it++);
        EXPECT_EQ(entry.second, entry.first * 3);
    }
    // A peak of 64 shows that the run did fill the pool.
    EXPECT_EQ(map.GetPool()->GetPeakUsed(), CAPACITY);
}
