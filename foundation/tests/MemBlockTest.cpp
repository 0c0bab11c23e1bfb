/*
 * Pins the behaviour of a byte block that has a size, one read/write position and a flag saying
 * whether it owns its memory. Blocks are filled from counting bytes, changed through one
 * operation, and then compared by content, size, position and ownership. Write moves the position,
 * while Read and WriteAt leave it alone, so callers step through data with SetPosition. Owned
 * blocks grow on demand; attached ones stay within the caller's memory until Reserve asks for
 * more.
 */
#include "foundation/MemBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
// Byte i holds uiFirst + i, so a copy taken from the wrong offset shows up as a wrong value:
// Bytes(6) gives 1 to 6. The cast lets values wrap after 255.
std::vector<uint8_t> Bytes(int iCount, uint8_t uiFirst = 1)
{
    std::vector<uint8_t> v(static_cast<size_t>(iCount));
    for (int i = 0; i < iCount; ++i)
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(uiFirst + i);
    return v;
}
}

TEST(MemBlock, NewBlockIsEmptyAndOwned)
{
    CMemBlockPtr block;
    EXPECT_EQ(block.GetData(), nullptr);
    EXPECT_EQ(block.GetSize(), 0u);
    EXPECT_EQ(block.GetPosition(), 0u);
    EXPECT_TRUE(block.IsOwned());
}

TEST(MemBlock, ConstructWithSizeGivesThatManyBytes)
{
    struct
    {
        uint64_t ullAsked;
        uint64_t ullSize;
        bool bData;
    } const cases[] = {
        {16, 16, true},
        {1, 1, true},
        {0, 0, false},          // no bytes, no allocation
        {UINT64_MAX, 0, false}, // cannot be had: an empty block
    };
    for (const auto& c : cases)
    {
        CMemBlockPtr block = CMemBlockPtr::ConstructWithSize(c.ullAsked);
        EXPECT_EQ(block.GetSize(), c.ullSize) << c.ullAsked;
        EXPECT_EQ(block.GetData() != nullptr, c.bData) << c.ullAsked;
        EXPECT_EQ(block.GetPosition(), 0u);
        EXPECT_TRUE(block.IsOwned());
    }
    // The bytes are the block's own: writing fills them without growing.
    CMemBlockPtr block = CMemBlockPtr::ConstructWithSize(8);
    auto data = Bytes(8);
    // The position starts at 0 although the size is 8, so this write fills the existing bytes
    // instead of appending behind them.
    EXPECT_EQ(block.Write(data.data(), 8), 8);
    EXPECT_EQ(block.GetSize(), 8u);
    EXPECT_EQ(std::memcmp(block.GetData(), data.data(), 8), 0);
}

TEST(MemBlock, WriteGrowsGeometricallyFrom32)
{
    CMemBlockPtr block;
    auto data = Bytes(40);
    EXPECT_EQ(block.Write(data.data(), 10), 10);
    // GetSize tells the room in the block and GetPosition how much was written. Ten bytes get the
    // first step of 32; forty no longer fit, so the room doubles to 64.
    EXPECT_EQ(block.GetSize(), 32u);
    EXPECT_EQ(block.GetPosition(), 10u);
    EXPECT_EQ(block.Write(data.data() + 10, 30), 30);
    EXPECT_EQ(block.GetSize(), 64u);
    EXPECT_EQ(block.GetPosition(), 40u);
    EXPECT_EQ(std::memcmp(block.GetData(), data.data(), 40), 0);
}

TEST(MemBlock, LargeFirstWriteTakesExactlyWhatItNeeds)
{
    CMemBlockPtr block;
    auto data = Bytes(100);
    EXPECT_EQ(block.Write(data.data(), 100), 100);
    // 100 bytes exceed the first step of 32, and the block then takes 100 rather than rounding up
    // to 128.
    EXPECT_EQ(block.GetSize(), 100u);
    EXPECT_EQ(block.GetPosition(), 100u);
}

TEST(MemBlock, NegativeOrEmptyWriteWritesNothing)
{
    CMemBlockPtr block;
    uint8_t b = 7;
    // The pointer is valid here, so the count alone causes the refusal; the third call turns this
    // round, with a good count and a null pointer.
    EXPECT_EQ(block.Write(&b, -1), 0);
    EXPECT_EQ(block.Write(&b, 0), 0);
    EXPECT_EQ(block.Write(nullptr, 5), 0);
    EXPECT_EQ(block.GetSize(), 0u);
    EXPECT_EQ(block.GetPosition(), 0u);
}

TEST(MemBlock, AttachedBlockTakesOnlyWhatFits)
{
    uint8_t memory[8] = {};
    CMemBlockPtr block;
    block.Attach(memory, sizeof(memory));
    EXPECT_FALSE(block.IsOwned());
    auto data = Bytes(12);
    // Of 12 bytes only 8 fit, and the return value tells the caller so. The block is then full and
    // the next write returns 0; Write does not swap attached memory for a larger buffer.
    EXPECT_EQ(block.Write(data.data(), 12), 8);
    EXPECT_EQ(block.Write(data.data(), 12), 0);
    EXPECT_EQ(block.GetPosition(), 8u);
    EXPECT_EQ(block.GetData(), memory);
    EXPECT_EQ(std::memcmp(memory, data.data(), 8), 0);
}

TEST(MemBlock, ReadDoesNotAdvance)
{
    auto data = Bytes(6);
    CMemBlockPtr block(data.data(), data.size());
    uint8_t a[4] = {}, b[4] = {};
    // Two reads in a row deliver the same bytes, because the caller has to advance with
    // SetPosition.
    EXPECT_EQ(block.Read(a, 4), 4);
    EXPECT_EQ(block.Read(b, 4), 4);
    EXPECT_EQ(std::memcmp(a, b, 4), 0);
    ASSERT_TRUE(block.SetPosition(4));
    // From position 4 of 6 only two bytes remain, so the count is cut to 2 and the first byte is
    // 5.
    EXPECT_EQ(block.Read(a, 4), 2);
    EXPECT_EQ(a[0], 5);
    ASSERT_TRUE(block.SetPosition(6));
    EXPECT_EQ(block.Read(a, 4), 0);
    EXPECT_EQ(block.Read(a, -3), 0);
    EXPECT_EQ(block.Read(nullptr, 3), 0);
}

TEST(MemBlock, SetPositionUpToTheSize)
{
    CMemBlockPtr block(uint64_t(10));
    // A position equal to the size is valid and means the end; one further is refused and leaves
    // the position where it was.
    EXPECT_TRUE(block.SetPosition(10));
    EXPECT_FALSE(block.SetPosition(11));
    EXPECT_EQ(block.GetPosition(), 10u);
    EXPECT_FALSE(block.SetPosition(UINT64_MAX));
}

TEST(MemBlock, WriteAtBounds)
{
    auto data = Bytes(6);
    CMemBlockPtr block(data.data(), data.size());
    uint8_t patch[4] = {9, 9, 9, 9};
    // WriteAt is all or nothing, unlike Write, which shortens the count. The wrapping case matters
    // most: UINT64_MAX - 2 plus 4 gives 1 in 64 bits, so a plain test of the sum against the size
    // of 6 would let it through.
    struct SCase
    {
        uint64_t ullPosition;
        int iCount;
        bool bExpected;
    } cases[] = {
        {4, 4, false},        // past the end: nothing changes
        {2, 4, true},         // exactly to the end
        {6, 0, true},         // empty write at the end
        {7, 0, false},        // beyond the end
        {UINT64_MAX, 4, false},
        {UINT64_MAX - 2, 4, false}, // position + count wraps
        {0, -1, false},
    };
    for (const SCase& c : cases)
    {
        // A fresh block for every case keeps an accepted write from spoiling the comparison in the
        // next one.
        CMemBlockPtr copy(data.data(), data.size());
        EXPECT_EQ(copy.WriteAt(c.ullPosition, c.iCount, patch), c.bExpected) << c.ullPosition << " " << c.iCount;
        EXPECT_EQ(copy.GetSize(), 6u);
        EXPECT_EQ(copy.GetPosition(), 0u);
        if (!c.bExpected)
        {
            EXPECT_EQ(std::memcmp(copy.GetData(), data.data(), 6), 0);
        }
    }
    ASSERT_TRUE(block.WriteAt(2, 4, patch));
    const uint8_t expected[6] = {1, 2, 9, 9, 9, 9};
    EXPECT_EQ(std::memcmp(block.GetData(), expected, 6), 0);
}

TEST(MemBlock, ReserveNeverShrinks)
{
    CMemBlockPtr block(uint64_t(64));
    uint8_t* pData = block.GetData();
    // A request below the present size returns the same buffer and leaves all 64 bytes in place.
    EXPECT_EQ(block.Reserve(16), pData);
    EXPECT_EQ(block.GetSize(), 64u);
    uint8_t memory[4];
    block.Attach(memory, 4);
    EXPECT_EQ(block.Reserve(4), memory);
    EXPECT_FALSE(block.IsOwned());
    // Eight bytes do not fit into the four attached ones, so the block moves to a buffer of its
    // own and becomes the owner. The array stays with the caller.
    uint8_t* pGrown = block.Reserve(8);
    ASSERT_NE(pGrown, nullptr);
    EXPECT_NE(pGrown, memory);
    EXPECT_TRUE(block.IsOwned());
    EXPECT_EQ(block.GetSize(), 8u);
}

TEST(MemBlock, ReallocateKeepsContentAndPosition)
{
    auto data = Bytes(20);
    CMemBlockPtr block;
    block.Write(data.data(), 20);
    // Reallocate sets exactly the size asked for, without the doubling that Write uses: the 20
    // bytes written had made the size 32, and it becomes 50.
    ASSERT_NE(block.Reallocate(50), nullptr);
    EXPECT_EQ(block.GetSize(), 50u);
    EXPECT_EQ(block.GetPosition(), 20u);
    EXPECT_EQ(std::memcmp(block.GetData(), data.data(), 20), 0);
    // Cut below the position: the position follows the end.
    ASSERT_NE(block.Reallocate(5), nullptr);
    EXPECT_EQ(block.GetPosition(), 5u);
    EXPECT_EQ(std::memcmp(block.GetData(), data.data(), 5), 0);
    uint8_t b = 0;
    EXPECT_EQ(block.Read(&b, 1), 0);
    // Zero releases the memory, so null is the normal result here. A caller must not take null for
    // a failure without looking at the size it asked for.
    EXPECT_EQ(block.Reallocate(0), nullptr);
    EXPECT_EQ(block.GetData(), nullptr);
    EXPECT_EQ(block.GetSize(), 0u);
}

TEST(MemBlock, AssignAndFree)
{
    auto data = Bytes(5);
    CMemBlockPtr block;
    ASSERT_TRUE(block.Assign(data.data(), 5));
    EXPECT_EQ(block.GetSize(), 5u);
    EXPECT_EQ(std::memcmp(block.GetData(), data.data(), 5), 0);
    // From inside itself.
    ASSERT_TRUE(block.Assign(block.GetData() + 1, 3));
    // The source begins at the second of the bytes 1 to 5. Assign has to take those bytes before
    // it gives up the old buffer, or it would read released memory.
    const uint8_t expected[3] = {2, 3, 4};
    EXPECT_EQ(std::memcmp(block.GetData(), expected, 3), 0);
    // Null with a count is refused and the three bytes stay; null with a count of 0 is a valid way
    // to empty the block.
    EXPECT_FALSE(block.Assign(nullptr, 3));
    EXPECT_EQ(block.GetSize(), 3u);
    ASSERT_TRUE(block.Assign(nullptr, 0));
    EXPECT_EQ(block.GetSize(), 0u);
    block.Write(data.data(), 5);
    block.Free();
    EXPECT_EQ(block.GetData(), nullptr);
    EXPECT_EQ(block.GetSize(), 0u);
    EXPECT_EQ(block.GetPosition(), 0u);
    EXPECT_TRUE(block.IsOwned());
}

TEST(MemBlock, CopyFromAttachedSharesTheMemory)
{
    uint8_t memory[4] = {1, 2, 3, 4};
    CMemBlockPtr attached;
    attached.Attach(memory, 4);
    CMemBlockPtr copy;
    // Copying an attached block copies the pointer and not the bytes. Both blocks then see each
    // other's writes, and the memory must outlive them both.
    copy.CopyFrom(attached);
    EXPECT_EQ(copy.GetData(), memory);
    EXPECT_FALSE(copy.IsOwned());
    uint8_t b = 42;
    ASSERT_TRUE(attached.WriteAt(1, 1, &b));
    EXPECT_EQ(copy.GetData()[1], 42);
}

TEST(MemBlock, CopyFromOwnedCopies)
{
    auto data = Bytes(10);
    CMemBlockPtr source(data.data(), 10);
    CMemBlockPtr copy;
    copy.CopyFrom(source);
    ASSERT_EQ(copy.GetSize(), 10u);
    EXPECT_NE(copy.GetData(), source.GetData());
    EXPECT_TRUE(copy.IsOwned());
    source.GetData()[0] = 99;
    EXPECT_EQ(copy.GetData()[0], 1);
    // Copying onto itself must not free the buffer it is about to read.
    copy.CopyFrom(copy);
    EXPECT_EQ(copy.GetSize(), 10u);
}

TEST(MemBlock, MoveLeavesTheSourceEmpty)
{
    auto data = Bytes(10);
    CMemBlockPtr source(data.data(), 10);
    CMemBlockPtr target(std::move(source));
    EXPECT_EQ(target.GetSize(), 10u);
    EXPECT_EQ(source.GetSize(), 0u);
    EXPECT_EQ(source.GetData(), nullptr);
}

TEST(MemBlock, UsableThroughEachInterface)
{
    CMemBlockPtr block;
    IFileWriter* pWriter = &block;
    IFileReader* pReader = &block;
    IRandomPositionWriter* pRandom = &block;
    IFileRW* pRW = &block;
    const char szText[] = "hello";
    // All four interfaces work on one position: Write moves it to 5, WriteAt patches the first
    // letter without moving it, and SetPosition(0) is needed before Read can see the text.
    EXPECT_EQ(pWriter->Write(szText, 5), 5);
    EXPECT_TRUE(pWriter->Flush());
    EXPECT_TRUE(pRandom->WriteAt(0, 1, "J"));
    EXPECT_TRUE(pRW->SetPosition(0));
    char buffer[6] = {};
    EXPECT_EQ(pReader->Read(buffer, 5), 5);
    EXPECT_STREQ(buffer, "Jello");
}

TEST(MemBlock, AllocationFailureLeavesTheBlockUnchanged)
{
    auto data = Bytes(4);
    CMemBlockPtr block(data.data(), 4);
    // The old bytes may be given up only once the new memory is there, so a failed call returns
    // null and keeps the content.
    EXPECT_EQ(block.Reallocate(UINT64_MAX), nullptr);
    EXPECT_EQ(block.GetSize(), 4u);
    EXPECT_EQ(block.GetData()[3], 4);
    // A constructor has no return value, so a size of 0 is how the caller learns that the memory
    // was not available.
    CMemBlockPtr huge(UINT64_MAX);
    EXPECT_EQ(huge.GetSize(), 0u);
}
