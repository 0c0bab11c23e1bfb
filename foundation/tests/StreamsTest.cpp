/*
 * Exercises a bounded byte ring, CSafeStreamBuffer, shared by one writer and one reader, through
 * two kinds of call: Write and Read, which copy, and block calls, which hand out memory inside the
 * ring and take it back by commit or release. Single-threaded tests pin down contents, counters
 * and status text; threaded ones send a computable pattern or length-prefixed records and check
 * them on the far side. To test a blocked Read, a test first waits until the data event counts one
 * sleeper, then acts, and joins the reader before it looks at the result.
 */
#include "foundation/Streams.h"

#include "ConcurrencyTestTools.h"
#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace ConcurrencyTest;

namespace
{
// A counted buffer held for the test's length.
struct SBufferRef
{
    // Threads capture this holder by reference: a copy would share the pointer, and its destructor
    // would release a count it had not taken.
    explicit SBufferRef(int iCapacity) : m_pBuffer(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>())
    {
        m_pBuffer->AddRef();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros contain a return that a
        // constructor does not allow.
        EXPECT_TRUE(m_pBuffer->SetCapacity(iCapacity));
    }
    ~SBufferRef() { m_pBuffer->Release(); }
    CSafeStreamBuffer* operator->() { return m_pBuffer; }
    CSafeStreamBuffer* m_pBuffer;
};

// Drains what is readable now, in pieces of up to 64 bytes. The minimum of 0 keeps Read from
// waiting, so the loop ends on an empty buffer even if the stream is still open.
std::string ReadAll(CSafeStreamBuffer* pBuffer)
{
    std::string strOut;
    char szChunk[64];
    for (int n; (n = pBuffer->Read(szChunk, 0, sizeof(szChunk))) > 0;)
        strOut.append(szChunk, n);
    return strOut;
}

// The byte at stream offset i of the cross-thread tests.
uint8_t PatternByte(int64_t i)
{
    // The i / 251 term shifts the pattern by one after 251 bytes, so data displaced by 251 does
    // not compare equal: offset 0 gives 0, offset 251 gives (7781 + 1) % 251 = 1. The whole
    // pattern repeats after 251 * 251 = 63001 bytes.
    return static_cast<uint8_t>((i * 31 + i / 251) % 251);
}

// Writes the first llTotal pattern bytes in writes of 1 to iMaxChunk bytes,
// waiting for room when the buffer is full, then ends the stream.
void WritePattern(CSafeStreamBuffer* pBuffer, int64_t llTotal, int iMaxChunk)
{
    std::vector<uint8_t> chunk(iMaxChunk);
    int64_t llOffset = 0;
    int iSize = 0;
    while (llOffset < llTotal)
    {
        // Sizes run 1, 2, ... iMaxChunk and start again at 1, so chunk borders keep moving against
        // the end of the ring.
        iSize = iSize % iMaxChunk + 1;
        // The last chunk is cut to what is left of llTotal.
        const int iChunk = static_cast<int>(std::min<int64_t>(iSize, llTotal - llOffset));
        for (int i = 0; i < iChunk; ++i)
            chunk[i] = PatternByte(llOffset + i);
        int iDone = 0;
        while (iDone < iChunk)
        {
            // Write may take only part of the chunk, so the next try goes on from iDone.
            const int n = pBuffer->Write(chunk.data() + iDone, iChunk - iDone);
            iDone += n;
            if (n == 0)
                std::this_thread::yield();  // full: the reader makes room
        }
        llOffset += iChunk;
    }
    // Comes after the last byte is in; without it the reader's final Read, with minimum 1, would
    // wait for good.
    pBuffer->EndOfStream();
}

// Reads to the end of the stream in reads of 1 to iMaxRead bytes; returns the
// bytes read, and in *pbSame whether they were the pattern.
int64_t ReadPattern(CSafeStreamBuffer* pBuffer, int iMaxRead, bool* pbSame)
{
    std::vector<uint8_t> chunk(iMaxRead);
    int64_t llOffset = 0;
    *pbSame = true;
    int iMaximum = 0;
    for (;;)
    {
        iMaximum = iMaximum % iMaxRead + 1;
        // With minimum 1 an empty buffer makes Read wait, so a result of 0 means that the stream
        // has ended, as long as nobody freezes or disables the buffer.
        const int n = pBuffer->Read(chunk.data(), 1, iMaximum);
        if (n == 0)
            return llOffset;
        // Comparing stops at the first wrong byte but reading goes on, so the writer still gets
        // room and the returned total stays meaningful.
        for (int i = 0; i < n && *pbSame; ++i)
            *pbSame = chunk[i] == PatternByte(llOffset + i);
        llOffset += n;
    }
}
}

TEST(SafeStreamBuffer, WritesWhatFitsAndFillsTheRoomBehindTheReader)
{
    // Capacity 8 makes each limit visible: 8 of 10 bytes are taken, and the data can then wrap by
    // three.
    SBufferRef buffer(8);
    EXPECT_EQ(buffer->Write("0123456789", 10), 8);
    EXPECT_EQ(buffer->Write("x", 1), 0);
    EXPECT_EQ(buffer->GetAvailableToRead(), 8);  // full: the data end
    EXPECT_EQ(buffer->GetFreeSpace(), 0);
    char szRead[3];
    EXPECT_EQ(buffer->Read(szRead, 3, 3), 3);
    EXPECT_EQ(std::string(szRead, 3), "012");
    EXPECT_EQ(buffer->GetLargestFreeBlock(), 3);
    // Reading "012" freed three bytes at the start of the array, so three of the five go in there,
    // behind "34567".
    EXPECT_EQ(buffer->Write("abcde", 5), 3);
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), "34567abc");
    EXPECT_EQ(buffer->GetAvailableToRead(), 0);
    EXPECT_EQ(buffer->GetFreeSpace(), 8);
    // Totals since the start, not positions in the ring: 8 + 3 = 11, which is more than the
    // capacity.
    EXPECT_EQ(buffer->GetBytesWritten(), 11);
    EXPECT_EQ(buffer->GetBytesRead(), 11);
}

TEST(SafeStreamBuffer, ReadWithMinimumZeroNeverWaitsAndMinimumOneWaitsForData)
{
    SBufferRef buffer(64);
    char szRead[16];
    EXPECT_EQ(buffer->Read(szRead, 0, sizeof(szRead)), 0);
    // Stays -1 until Read returns, so it cannot be mistaken for a result of 0.
    int iRead = -1;
    std::thread reader([&] { iRead = buffer->Read(szRead, 1, sizeof(szRead)); });
    // The write must come after the reader has gone to sleep; otherwise Read could find the data
    // at once and the wake-up would go untested.
    ASSERT_TRUE(WaitUntil([&] { return buffer->GetHasDataEvent()->GetSleeperCount() == 1; }));
    EXPECT_EQ(buffer->Write("hello", 5), 5);
    reader.join();
    // Once the minimum of 1 is met, Read returns with the five bytes there are and does not wait
    // to fill all 16.
    EXPECT_EQ(iRead, 5);
    EXPECT_EQ(std::string(szRead, 5), "hello");
}

TEST(SafeStreamBuffer, EndOfStreamReleasesAWaitingReader)
{
    SBufferRef buffer(64);
    char szRead[16];
    int iRead = -1;
    // The minimum of 10 is not met by the three bytes written next, so the reader ends up asleep
    // whether the write comes before or after its first look.
    std::thread reader([&] { iRead = buffer->Read(szRead, 10, sizeof(szRead)); });
    buffer->Write("abc", 3);
    ASSERT_TRUE(WaitUntil([&] { return buffer->GetHasDataEvent()->GetSleeperCount() == 1; }));
    EXPECT_TRUE(buffer->CanRead());
    buffer->EndOfStream();
    reader.join();
    EXPECT_EQ(iRead, 3);  // fewer than the minimum: the stream has ended
    // Ended and drained: both are needed for CanRead to turn false here, as the second half shows
    // with data left behind the end.
    EXPECT_FALSE(buffer->CanRead());

    SBufferRef withData(64);
    withData->Write("xy", 2);
    withData->EndOfStream();
    EXPECT_TRUE(withData->CanRead());
    EXPECT_EQ(ReadAll(withData.m_pBuffer), "xy");
    EXPECT_FALSE(withData->CanRead());
}

TEST(SafeStreamBuffer, BlockThatDoesNotFitTheTailGoesToTheStart)
{
    SBufferRef buffer(16);
    ASSERT_EQ(buffer->Write("ABCDEFGHIJKL", 12), 12);
    char szRead[8];
    // Leaves the reader at offset 8 and the writer at 12, with "IJKL" unread between them.
    ASSERT_EQ(buffer->Read(szRead, 8, 8), 8);
    // 4 bytes remain before the end and the reader is past offset 6.
    uint8_t* pBlock = buffer->AllocateBlock(6);
    int iLength = 0;
    uint8_t* pPeek = buffer->PeekBlockToRead(&iLength);
    ASSERT_NE(pPeek, nullptr);
    ASSERT_NE(pBlock, nullptr);
    // The peeked block begins at the reader's offset 8, so stepping back 8 gives the start of the
    // array without access to private fields.
    EXPECT_EQ(pBlock, pPeek - 8);  // the array start
    std::memcpy(pBlock, "mnopqr", 6);
    EXPECT_TRUE(buffer->CommitWholeBlock(pBlock, 6));
    char szStatus[128];
    ASSERT_GT(buffer->FormatStatus(szStatus, sizeof(szStatus), "B"), 0);
    // Used is 12 while GetAvailableToRead gives 10, so the two figures do not measure the same
    // thing.
    EXPECT_STREQ(szStatus, "B: Enabled Size=16 Used=12 HasData=1 WrtPtr=6 RdPtr=8\r\n");
    // Four bytes at [8, 12) and six at [0, 6). The skipped tail [12, 16) is neither counted nor
    // delivered.
    EXPECT_EQ(buffer->GetAvailableToRead(), 10);
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), "IJKLmnopqr");
}

TEST(SafeStreamBuffer, CommitOfABlockNotAllocatedFails)
{
    SBufferRef buffer(32);
    uint8_t* pBlock = buffer->AllocateBlock(8);
    ASSERT_NE(pBlock, nullptr);
    uint8_t szForeign[8] = {};
    EXPECT_FALSE(buffer->CommitWholeBlock(szForeign, 8));
    // The range lies inside the allocated block, yet a commit has to name the address that
    // AllocateBlock returned.
    EXPECT_FALSE(buffer->CommitWholeBlock(pBlock + 1, 7));
    EXPECT_FALSE(buffer->CommitWriteBlock(pBlock, 9, 8));  // more than allocated
    // The refused commits and this empty one leave the allocation pending, which is why the same
    // pBlock can still be committed below.
    EXPECT_TRUE(buffer->CommitWriteBlock(pBlock, 0, 8));   // nothing to commit
    EXPECT_EQ(buffer->GetAvailableToRead(), 0);
    std::memcpy(pBlock, "12345678", 8);
    // A block may be committed in part: of the 8 bytes allocated only the first 5 become readable.
    EXPECT_TRUE(buffer->CommitWriteBlock(pBlock, 5, 8));
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), "12345");
    // One byte more than the capacity of 32, and then a block of no size: both give null.
    EXPECT_EQ(buffer->AllocateBlock(33), nullptr);
    EXPECT_EQ(buffer->AllocateBlock(0), nullptr);
}

TEST(SafeStreamBuffer, GrowthKeepsTheUnreadBytesInOrderWithinTheMaximum)
{
    SBufferRef buffer(4096);
    std::string strExpected;
    // Neither 4000 nor 1000 is a multiple of 26, so pieces joined in the wrong order break the run
    // of letters.
    for (int i = 0; i < 4000; ++i)
        strExpected += static_cast<char>('a' + i % 26);
    ASSERT_EQ(buffer->Write(strExpected.data(), 4000), 4000);
    std::string strRead(1000, '\0');
    ASSERT_EQ(buffer->Read(strRead.data(), 1000, 1000), 1000);
    // 96 bytes fill the end of the array and 904 go to its start, leaving 96 bytes free in front
    // of the reader at offset 1000.
    ASSERT_EQ(buffer->Write(strExpected.data(), 1000), 1000);  // wraps behind the reader
    strExpected = strExpected.substr(1000) + strExpected.substr(0, 1000);

    // 500 bytes do not fit the 96 free ones, and growing by the block size needs 4096 + 500, one
    // more than this maximum allows.
    EXPECT_EQ(buffer->AllocateBlockRequestIfNeeded(500, 4096 + 499), nullptr);
    // A maximum of 0 does not forbid growth: the capacity rises by exactly the block size.
    uint8_t* pBlock = buffer->AllocateBlockRequestIfNeeded(500, 0);
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(buffer->GetCapacity(), 4096 + 500);
    std::memset(pBlock, 'Z', 500);
    EXPECT_TRUE(buffer->CommitWholeBlock(pBlock, 500));
    strExpected += std::string(500, 'Z');
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), strExpected);

    // A full buffer is not grown.
    SBufferRef full(16);
    full->Write("0123456789abcdef", 16);
    EXPECT_EQ(full->AllocateBlockRequestIfNeeded(4, 0), nullptr);
}

TEST(SafeStreamBuffer, StatusLineOfANewBuffer)
{
    SBufferRef buffer(4096);
    char szStatus[128];
    const int iLength = buffer->FormatStatus(szStatus, sizeof(szStatus), "Log");
    // Building the string from iLength shows that the returned length leaves out the terminator.
    EXPECT_EQ(std::string(szStatus, iLength), "Log: Enabled Size=4096 Used=0 HasData=0 WrtPtr=0 RdPtr=0\r\n");
    buffer->SetFrozen(true);
    buffer->FormatStatus(szStatus, sizeof(szStatus), "Log");
    EXPECT_EQ(std::string(szStatus).substr(0, 12), "Log: Frozen ");
    // The buffer is still frozen here, so Disabled takes precedence over Frozen in the status
    // line.
    buffer->SetEnabled(false);
    buffer->FormatStatus(szStatus, sizeof(szStatus), "Log");
    EXPECT_EQ(std::string(szStatus).substr(0, 14), "Log: Disabled ");
}

TEST(SafeStreamBuffer, SetCapacityKeepsDataAndRefusesToCutIt)
{
    SBufferRef buffer(8);
    EXPECT_TRUE(buffer->SetCapacity(8));
    buffer->Write("abcdef", 6);
    // Five bytes cannot hold the six unread ones. The refusal leaves the data alone, and a
    // capacity of exactly six is accepted.
    EXPECT_FALSE(buffer->SetCapacity(5));
    EXPECT_TRUE(buffer->SetCapacity(6));
    EXPECT_TRUE(buffer->SetCapacity(64));
    EXPECT_EQ(buffer->Write("gh", 2), 2);
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), "abcdefgh");
}

TEST(SafeStreamBuffer, DisabledAndFrozenBuffersMoveNoData)
{
    SBufferRef buffer(32);
    buffer->Write("abc", 3);
    buffer->SetFrozen(true);
    char szRead[8];
    EXPECT_EQ(buffer->Write("d", 1), 0);
    EXPECT_EQ(buffer->Read(szRead, 1, 8), 0);  // delivers nothing and does not wait
    // Starts non-zero to show that a failed peek sets the length to 0.
    int iLength = 5;
    EXPECT_EQ(buffer->PeekBlockToRead(&iLength), nullptr);
    EXPECT_EQ(iLength, 0);
    EXPECT_EQ(buffer->AllocateBlock(4), nullptr);
    // Thawed first, so that the refusals below come from the disabled state alone.
    buffer->SetFrozen(false);
    buffer->SetEnabled(false);
    EXPECT_EQ(buffer->Write("d", 1), 0);
    EXPECT_EQ(buffer->Read(szRead, 1, 8), 0);
    // False although "abc" is still unread: being disabled outweighs waiting data.
    EXPECT_FALSE(buffer->CanRead());
    buffer->Reset();  // enabled again, and empty
    EXPECT_TRUE(buffer->CanRead());
    EXPECT_EQ(buffer->GetAvailableToRead(), 0);
    EXPECT_EQ(buffer->GetBytesWritten(), 0);
}

TEST(SafeStreamBuffer, FreezingReleasesAWaitingReader)
{
    SBufferRef buffer(32);
    char szRead[8];
    int iRead = -1;
    std::thread reader([&] { iRead = buffer->Read(szRead, 4, 8); });
    ASSERT_TRUE(WaitUntil([&] { return buffer->GetHasDataEvent()->GetSleeperCount() == 1; }));
    // No byte arrives, so the minimum of 4 stays unmet; the freeze alone has to wake the reader,
    // which then returns 0.
    buffer->SetFrozen(true);
    reader.join();
    EXPECT_EQ(iRead, 0);
    // Thawed and empty: a reader with minimum 0 does not spin on a stale event.
    buffer->SetFrozen(false);
    EXPECT_FALSE(buffer->GetHasDataEvent()->IsSignalled());
}

TEST(SafeStreamBuffer, ResetMakesPendingReleaseAndCommitFail)
{
    SBufferRef buffer(32);
    buffer->Write("abcdef", 6);
    int iLength = 0;
    uint8_t* pRead = buffer->PeekBlockToRead(&iLength);
    ASSERT_EQ(iLength, 6);
    // Now one block is pending on each side, and the Reset has to void both.
    uint8_t* pWrite = buffer->AllocateBlock(4);
    ASSERT_NE(pWrite, nullptr);
    buffer->Reset();
    EXPECT_FALSE(buffer->ReleaseReadBlock(pRead, 3));
    EXPECT_FALSE(buffer->CommitWholeBlock(pWrite, 4));
    // New pairs work again.
    pWrite = buffer->AllocateBlock(2);
    ASSERT_NE(pWrite, nullptr);
    std::memcpy(pWrite, "xy", 2);
    EXPECT_TRUE(buffer->CommitWholeBlock(pWrite, 2));
    pRead = buffer->PeekBlockToRead(&iLength);
    ASSERT_EQ(iLength, 2);
    // A refused release keeps the peeked block pending, so the correct release after it still
    // succeeds.
    EXPECT_FALSE(buffer->ReleaseReadBlock(pRead, 3));  // more than the block
    EXPECT_TRUE(buffer->ReleaseReadBlock(pRead, 2));
    // Releasing nothing succeeds even when no block is pending any more.
    EXPECT_TRUE(buffer->ReleaseReadBlock(pRead, 0));
    EXPECT_EQ(buffer->PeekBlockToRead(&iLength), nullptr);
}

TEST(SafeStreamBuffer, ResetDuringABlockedReadStartsItOver)
{
    SBufferRef buffer(64);
    char szRead[16] = {};
    int iRead = -1;
    std::thread reader([&] { iRead = buffer->Read(szRead, 6, 6); });
    buffer->Write("old", 3);
    ASSERT_TRUE(WaitUntil([&] { return buffer->GetHasDataEvent()->GetSleeperCount() == 1; }));
    buffer->Reset();
    // Six new bytes meet the minimum by themselves. Had the reader kept "old", it would return
    // "oldNEW".
    buffer->Write("NEWNEW", 6);
    reader.join();
    EXPECT_EQ(iRead, 6);
    EXPECT_EQ(std::string(szRead, 6), "NEWNEW");
}

TEST(SafeStreamBuffer, HandleDataCompletesBlocksOnBothSides)
{
    SBufferRef buffer(16);
    uint8_t* pBlock = buffer->AllocateBlock(12);
    ASSERT_NE(pBlock, nullptr);
    std::memcpy(pBlock, "ABCDEFGHIJKL", 12);
    // Sizes outside 1 to the capacity of 16 are refused, and the block stays pending for the valid
    // call.
    EXPECT_FALSE(buffer->HandleData(pBlock, 0, 0));
    EXPECT_FALSE(buffer->HandleData(pBlock, 17, 0));
    EXPECT_TRUE(buffer->HandleData(pBlock, 12, 0));  // produced
    EXPECT_EQ(buffer->GetAvailableToRead(), 12);
    int iLength = 0;
    uint8_t* pRead = buffer->PeekBlockToRead(&iLength);
    // pRead is the same address as pBlock, whose write is already complete, so this call counts as
    // consumption and frees 8 bytes.
    EXPECT_TRUE(buffer->HandleData(pRead, 8, 0));  // consumed
    // The writer is at offset 12 with 4 bytes of tail, so a block of 6 goes to the start, into the
    // room just freed.
    uint8_t* pStart = buffer->AllocateBlock(6);
    ASSERT_EQ(pStart, pBlock);
    std::memcpy(pStart, "mnopqr", 6);
    EXPECT_TRUE(buffer->HandleData(pStart, 6, 0));  // produced at the start
    EXPECT_EQ(buffer->GetAvailableToRead(), 10);
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), "IJKLmnopqr");
    uint8_t szForeign[4];
    EXPECT_FALSE(buffer->HandleData(szForeign, 4, 0));
}

TEST(SafeStreamBuffer, OneWriterOneReaderAcrossThreads)
{
    constexpr int64_t TOTAL = 3000000;
    SBufferRef buffer(4093);  // not a multiple of the chunk sizes: writes wrap everywhere
    std::thread writer([&] { WritePattern(buffer.m_pBuffer, TOTAL, 697); });
    bool bSame = false;
    // The test's own thread is the reader, so both sides run at once and the 4093 bytes are reused
    // hundreds of times.
    const int64_t llRead = ReadPattern(buffer.m_pBuffer, 997, &bSame);
    writer.join();
    EXPECT_TRUE(bSame);
    EXPECT_EQ(llRead, TOTAL);
    EXPECT_EQ(buffer->GetBytesRead(), TOTAL);
    EXPECT_EQ(buffer->GetBytesWritten(), TOTAL);
}

namespace
{
// Records of the zero-copy test: a 4-byte length, then that many bytes.
void WriteRecord(uint8_t* pBlock, int iSerial, int iPayload)
{
    // Copied bytewise because records have odd lengths and may start at an address not aligned for
    // an int.
    std::memcpy(pBlock, &iPayload, 4);
    for (int i = 0; i < iPayload; ++i)
        pBlock[4 + i] = static_cast<uint8_t>(iSerial + i);
}
}

TEST(SafeStreamBuffer, ZeroCopyBlocksNeverWrapAcrossThreads)
{
    constexpr int RECORDS = 20000;
    SBufferRef buffer(10007);
    std::thread producer([&] {
        for (int iSerial = 0; iSerial < RECORDS; ++iSerial)
        {
            // Payloads run from 1 to 900 bytes and follow from the serial alone, so the reader can
            // work out the length it should find: serial 0 gives 1, serial 1 gives 38, serial 25
            // gives 26.
            const int iPayload = 1 + (iSerial * 37) % 900;
            uint8_t* pBlock;
            while ((pBlock = buffer->AllocateBlock(4 + iPayload)) == nullptr)
                std::this_thread::yield();
            WriteRecord(pBlock, iSerial, iPayload);
            ASSERT_TRUE(buffer->CommitWholeBlock(pBlock, 4 + iPayload));
        }
        buffer->EndOfStream();
    });
    // Counts the records read; the producer's loop has an iSerial of its own, so the two threads
    // share no counter.
    int iSerial = 0;
    bool bSame = true;
    while (iSerial < RECORDS)
    {
        int iLength = 0;
        uint8_t* pBlock = buffer->PeekBlockToRead(&iLength);
        if (!pBlock)
        {
            // PeekBlockToRead returns null instead of waiting, so the reader sleeps on the data
            // event itself and then looks again.
            buffer->GetHasDataEvent()->Wait(WAIT_INFINITE);
            continue;
        }
        // A readable block always ends at a record boundary.
        int iUsed = 0;
        // One peek may return several committed records, so the block is walked record by record
        // and released as a whole.
        while (iUsed < iLength)
        {
            int iPayload = 0;
            ASSERT_GE(iLength - iUsed, 4);
            std::memcpy(&iPayload, pBlock + iUsed, 4);
            ASSERT_EQ(iPayload, 1 + (iSerial * 37) % 900);
            ASSERT_GE(iLength - iUsed, 4 + iPayload);
            for (int i = 0; i < iPayload && bSame; ++i)
                bSame = pBlock[iUsed + 4 + i] == static_cast<uint8_t>(iSerial + i);
            iUsed += 4 + iPayload;
            ++iSerial;
        }
        ASSERT_TRUE(buffer->ReleaseReadBlock(pBlock, iLength));
    }
    producer.join();
    EXPECT_TRUE(bSame);
    // Checked after the join, when EndOfStream has surely been called and the last record is
    // released.
    EXPECT_FALSE(buffer->CanRead());
}

TEST(SafeStreamBuffer, GrowingWhileTheReaderCopiesLosesNothing)
{
    constexpr int64_t TOTAL = 2000000;
    SBufferRef buffer(64);
    std::thread writer([&] {
        int64_t llOffset = 0;
        int iSize = 3;
        while (llOffset < TOTAL)
        {
            // Sizes go 4, 5, ... 509, then start again at 1. Blocks above 64 bytes cannot fit the
            // first array, so growth is certain.
            iSize = iSize % 509 + 1;
            const int iChunk = static_cast<int>(std::min<int64_t>(iSize, TOTAL - llOffset));
            uint8_t* pBlock;
            // Grows up to 64 KiB, then waits for room like any writer.
            while ((pBlock = buffer->AllocateBlockRequestIfNeeded(iChunk, 65536)) == nullptr)
                std::this_thread::yield();
            for (int i = 0; i < iChunk; ++i)
                pBlock[i] = PatternByte(llOffset + i);
            ASSERT_TRUE(buffer->CommitWholeBlock(pBlock, iChunk));
            llOffset += iChunk;
        }
        buffer->EndOfStream();
    });
    bool bSame = false;
    const int64_t llRead = ReadPattern(buffer.m_pBuffer, 4096, &bSame);
    writer.join();
    EXPECT_TRUE(bSame);
    EXPECT_EQ(llRead, TOTAL);
    EXPECT_GT(buffer->GetCapacity(), 64);
    EXPECT_LE(buffer->GetCapacity(), 65536);
}

TEST(SafeStreamBuffer, EachSideNoticesWhatChangedSinceItLastLooked)
{
    SBufferRef buffer(8);
    EXPECT_EQ(buffer->Write("abcdefgh", 8), 8);
    EXPECT_EQ(buffer->Write("i", 1), 0);     // full
    char szRead[8];
    // After this read the writer must not rely on what it last saw, or the next Write would return
    // 0.
    EXPECT_EQ(buffer->Read(szRead, 8, 8), 8);  // the writer's last look says full
    EXPECT_EQ(buffer->Write("ijkl", 4), 4);  // it looks again and finds room
    // A new array from the owner, a Reset, then both sides go on.
    EXPECT_TRUE(buffer->SetCapacity(32));
    EXPECT_EQ(buffer->Write("mn", 2), 2);
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), "ijklmn");
    buffer->Write("old", 3);
    buffer->Reset();
    EXPECT_EQ(buffer->Write("new", 3), 3);
    EXPECT_EQ(ReadAll(buffer.m_pBuffer), "new");
    // Reset restarts the totals, so only "new" is counted.
    EXPECT_EQ(buffer->GetBytesWritten(), 3);
    EXPECT_EQ(buffer->GetBytesRead(), 3);
}

TEST(SafeStreamBuffer, OwnerGrowsTheBufferWhileBothSidesWork)
{
    constexpr int64_t TOTAL = 1000000;
    SBufferRef buffer(256);
    std::thread writer([&] { WritePattern(buffer.m_pBuffer, TOTAL, 97); });
    std::thread owner([&] {
        // Eight doublings from 512 to 65536. Growing cannot cut unread data, so SetCapacity is
        // expected to succeed however far the two sides are.
        for (int iCapacity = 512; iCapacity <= 65536; iCapacity *= 2)
        {
            EXPECT_TRUE(buffer->SetCapacity(iCapacity));
            std::this_thread::yield();
        }
    });
    bool bSame = false;
    const int64_t llRead = ReadPattern(buffer.m_pBuffer, 300, &bSame);
    writer.join();
    owner.join();
    EXPECT_TRUE(bSame);
    EXPECT_EQ(llRead, TOTAL);
    // Write does not grow the buffer, so the capacity is the owner's last value.
    EXPECT_EQ(buffer->GetCapacity(), 65536);
}

TEST(SafeStreamBuffer, AResetBeforeAReadCostsNothingThatReadReads)
{
    SBufferRef buffer(64);
    buffer->Write("abcdef", 6);
    char szRead[8] = {};
    ASSERT_EQ(buffer->Read(szRead, 1, 2), 2);  // the reader last saw "cdef" waiting
    buffer->Reset();
    buffer->Write("xy", 2);
    int iRead = -1;
    std::thread reader([&] { iRead = buffer->Read(szRead, 4, 4); });
    // Only "xy" is there, so the reader must sleep. Had it trusted the four bytes seen before the
    // Reset, it would return at once with two stale ones.
    ASSERT_TRUE(WaitUntil([&] { return buffer->GetHasDataEvent()->GetSleeperCount() == 1; }));
    buffer->Write("zw", 2);
    reader.join();
    EXPECT_EQ(iRead, 4);
    EXPECT_EQ(std::string(szRead, 4), "xyzw");
}

TEST(SafeStreamBuffer, ABlockThatFillsTheRoomBeforeTheReaderIsReadFromTheStart)
{
    // Read and PeekBlockToRead each have to find the way from offset 10 back to the start, so both
    // are run on the same layout.
    for (bool bPeek : {true, false})
    {
        SBufferRef buffer(16);
        char szRead[16];
        ASSERT_EQ(buffer->Write("0123456789", 10), 10);
        ASSERT_EQ(buffer->Read(szRead, 10, 10), 10);
        // Empty at offset 10: a 10-byte block does not fit the tail and fills
        // [0, 10) exactly, so the writer ends level with the reader.
        uint8_t* pBlock = buffer->AllocateBlock(10);
        ASSERT_NE(pBlock, nullptr);
        std::memcpy(pBlock, "abcdefghij", 10);
        ASSERT_TRUE(buffer->CommitWholeBlock(pBlock, 10));
        // Reader and writer both stand at offset 10, which could mean empty or full; the buffer
        // has to tell these apart.
        EXPECT_EQ(buffer->GetAvailableToRead(), 10);
        EXPECT_EQ(buffer->GetFreeSpace(), 0);
        if (bPeek)
        {
            int iLength = 0;
            uint8_t* pRead = buffer->PeekBlockToRead(&iLength);
            ASSERT_EQ(pRead, pBlock);
            ASSERT_EQ(iLength, 10);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(pRead), 10), "abcdefghij");
            EXPECT_TRUE(buffer->ReleaseReadBlock(pRead, 10));
        }
        else
        {
            ASSERT_EQ(buffer->Read(szRead, 10, 16), 10);
            EXPECT_EQ(std::string(szRead, 10), "abcdefghij");
        }
        EXPECT_EQ(buffer->GetAvailableToRead(), 0);
        // Once drained, the same level position has to count as empty again and accept data.
        EXPECT_EQ(buffer->Write("xyz", 3), 3);
        EXPECT_EQ(ReadAll(buffer.m_pBuffer), "xyz");
    }
}

TEST(SafeStreamBuffer, SingleThreadOwnersUseThePlainCount)
{
    auto* pBuffer = new AutoDeleteSimpleObjectImpl<CSafeStreamBuffer>();
    IStreamWriter* pWriter = pBuffer;
    IStreamReader* pReader = pBuffer;
    EXPECT_EQ(pWriter->AddRef(), 1);
    EXPECT_EQ(pReader->AddRef(), 2);  // one count behind both interfaces
    ASSERT_TRUE(pBuffer->SetCapacity(16));
    EXPECT_EQ(pWriter->Write("abc", 3), 3);
    char szRead[4];
    EXPECT_EQ(pReader->Read(szRead, 3, 3), 3);
    EXPECT_EQ(pReader->Release(), 1);
    // The count reaches zero here, so none of the three pointers may be used afterwards.
    EXPECT_EQ(pWriter->Release(), 0);
}
