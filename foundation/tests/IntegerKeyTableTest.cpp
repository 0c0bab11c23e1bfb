#include "foundation/IntegerKeyTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace
{
// Every key of the model is found with its value, and no other key of the
// range is.
void ExpectSame(CIntegerKeyTable<intptr_t>& table, const std::map<int32_t, intptr_t>& model, int32_t iLow,
                int32_t iHigh)
{
    ASSERT_EQ(table.GetCount(), model.size());
    for (int64_t llKey = iLow; llKey <= iHigh; ++llKey)
    {
        const int32_t iKey = static_cast<int32_t>(llKey);
        const intptr_t* pValue = table.Find(iKey);
        auto it = model.find(iKey);
        if (it == model.end())
        {
            EXPECT_EQ(pValue, nullptr) << iKey;
            continue;
        }
        ASSERT_NE(pValue, nullptr) << iKey;
        EXPECT_EQ(*pValue, it->second) << iKey;
    }
}
} // namespace

TEST(IntegerKeyTable, EmptyTableFindsNothingAndErasesNothing)
{
    CIntegerKeyTable<intptr_t> table;
    EXPECT_EQ(table.Find(0), nullptr);
    EXPECT_EQ(table.Find(-1), nullptr);
    EXPECT_FALSE(table.Erase(7));
    EXPECT_EQ(table.GetCount(), 0u);
}

TEST(IntegerKeyTable, InsertReplacesAndClearEmpties)
{
    CIntegerKeyTable<intptr_t> table;
    table.Insert(1001, 1);
    table.Insert(1001, 2);
    table.Insert(INT32_MIN, 3);
    table.Insert(0, 4);
    EXPECT_EQ(table.GetCount(), 3u);
    ASSERT_NE(table.Find(1001), nullptr);
    EXPECT_EQ(*table.Find(1001), 2);
    EXPECT_EQ(*table.Find(INT32_MIN), 3);
    EXPECT_EQ(*table.Find(0), 4);
    table.Clear();
    EXPECT_EQ(table.GetCount(), 0u);
    EXPECT_EQ(table.Find(1001), nullptr);
    table.Insert(5, 6);
    EXPECT_EQ(*table.Find(5), 6);
}

// Random inserts and erases over key ranges small and wide, checked against
// an ordered map after every step: erasing from the middle of probe runs
// (including runs that wrap past the table's end) must leave every other key
// reachable.
TEST(IntegerKeyTable, AgreesWithAnOrderedMapUnderRandomChanges)
{
    struct SCase
    {
        int32_t iLow;
        int32_t iHigh;
        int iSteps;
    };
    const SCase cases[] = {{0, 40, 3000}, {1000, 3000, 6000}, {-50, 50, 3000}, {INT32_MAX - 30, INT32_MAX, 2000}};
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.iLow);
        std::mt19937 random(static_cast<uint32_t>(test.iLow));
        std::uniform_int_distribution<int32_t> keys(test.iLow, test.iHigh);
        CIntegerKeyTable<intptr_t> table;
        std::map<int32_t, intptr_t> model;
        for (int i = 0; i < test.iSteps; ++i)
        {
            const int32_t iKey = keys(random);
            if (random() % 3 == 0)
                EXPECT_EQ(table.Erase(iKey), model.erase(iKey) == 1);
            else
            {
                table.Insert(iKey, i);
                model[iKey] = i;
            }
            if (i % 97 == 0 || i == test.iSteps - 1)
                ExpectSame(table, model, test.iLow == INT32_MAX - 30 ? test.iLow : test.iLow - 5,
                           test.iHigh == INT32_MAX ? test.iHigh : test.iHigh + 5);
        }
        for (auto& [iKey, value] : model)
            EXPECT_TRUE(table.Erase(iKey));
        EXPECT_EQ(table.GetCount(), 0u);
        EXPECT_EQ(table.Find(test.iLow), nullptr);
    }
}

// Values of 24 bytes make 32-byte entries, which are aligned to their size:
// through growth, every key keeps its value, and no value (so no entry)
// lies across two cache lines.
TEST(IntegerKeyTable, PowerOfTwoEntriesKeepToOneCacheLine)
{
    struct SWide
    {
        const void* m_pData;
        int32_t m_iFirst;
        int32_t m_iSecond;
        int32_t m_iThird;
    };
    static_assert(sizeof(SWide) == 24);
    CIntegerKeyTable<SWide> table;
    for (int32_t iKey = 1001; iKey <= 3000; ++iKey)
        table.Insert(iKey, SWide{nullptr, iKey, -iKey, iKey * 2});
    ASSERT_EQ(table.GetCount(), 2000u);
    for (int32_t iKey = 1001; iKey <= 3000; ++iKey)
    {
        const SWide* pValue = table.Find(iKey);
        ASSERT_NE(pValue, nullptr) << iKey;
        EXPECT_EQ(pValue->m_iFirst, iKey);
        EXPECT_EQ(pValue->m_iSecond, -iKey);
        EXPECT_EQ(pValue->m_iThird, iKey * 2);
        const uintptr_t uiFirstByte = reinterpret_cast<uintptr_t>(pValue);
        EXPECT_EQ(uiFirstByte / 64, (uiFirstByte + sizeof(SWide) - 1) / 64) << iKey;
    }
    EXPECT_EQ(table.Find(1000), nullptr);
    EXPECT_EQ(table.Find(3001), nullptr);
}
