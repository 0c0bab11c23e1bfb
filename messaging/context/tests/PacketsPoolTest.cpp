#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/StreamPacketGlue.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Zero is a valid size and gives a pool that refuses each take with null. A refused take adds one
// to the failure count and leaves nothing to return.
TEST(PacketsPool, EmptyPoolCountsEveryRequest)
{
    CBinaryPacketsPool pool(0);
    for (int i = 1; i <= 3; ++i)
    {
        EXPECT_EQ(pool.GetAvailable(), nullptr);
        EXPECT_EQ(pool.GetFailureCount(), i);
    }
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), 0);
}

// The free list works as a stack: record 2 goes back first and record 0 second, so record 0 comes
// out first. A new pool hands out its records in table order, which the slice check relies on.
TEST(PacketsPool, TakesLastReturnedFirstWithTheirSlices)
{
    CBinaryPacketsPool pool(4);
    SBinaryPacketFields* apTaken[4];
    for (SBinaryPacketFields*& pPacket : apTaken)
    {
        pPacket = pool.GetAvailable();
        ASSERT_NE(pPacket, nullptr);
        EXPECT_EQ(pPacket->m_OwnBuffer.GetSize(), 1600u);
        // Not owned means that the buffer borrows its 1600 bytes from the pool's block and must
        // not free them.
        EXPECT_FALSE(pPacket->m_OwnBuffer.IsOwned());
        EXPECT_EQ(pPacket->m_pOwningPool, &pool);
    }
    // Slices one after the other in one block.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(apTaken[i]->m_OwnBuffer.GetData(), apTaken[i - 1]->m_OwnBuffer.GetData() + 1600);
    // The fifth take from four records is the one failure that the count at the end expects.
    EXPECT_EQ(pool.GetAvailable(), nullptr);
    EXPECT_EQ(pool.GetUsedCount(), 4);
    pool.ReturnPacket(apTaken[2]);
    pool.ReturnPacket(apTaken[0]);
    EXPECT_EQ(pool.GetAvailable(), apTaken[0]);
    EXPECT_EQ(pool.GetAvailable(), apTaken[2]);
    EXPECT_EQ(pool.GetPeakUsedCount(), 4);
    EXPECT_EQ(pool.GetFailureCount(), 1);
}

// A return has to clear what the last user left in the record, since the next taker gets it as it
// is. A return that does not belong to this pool must leave the used count alone.
TEST(PacketsPool, ReturnResetsStateAndIgnoresDoublesAndStrangers)
{
    CBinaryPacketsPool pool(3);
    SBinaryPacketFields* pPacket = pool.GetAvailable();
    ASSERT_NE(pPacket, nullptr);
    pPacket->m_uiPoolStatus = bpsSendOnce;
    ASSERT_TRUE(pPacket->SetMessagePacket("abc", 3));
    pPacket->m_bCompletionAfterTransport = true;
    pPacket->m_bPayloadInPacket = false;
    pool.ReturnPacket(pPacket);
    EXPECT_EQ(pPacket->m_uiPoolStatus.load(), uint32_t(bpsAvail));
    EXPECT_FALSE(pPacket->m_bComplete);
    EXPECT_FALSE(pPacket->m_bCompletionAfterTransport);
    EXPECT_TRUE(pPacket->m_bPayloadInPacket);
    EXPECT_EQ(pPacket->m_iPayloadLength, 0);
    EXPECT_EQ(pool.GetUsedCount(), 0);
    // Twice: nothing more.
    pool.ReturnPacket(pPacket);
    // If the second return were accepted, the count would fall below zero and the record would be
    // on the free list twice, so two takers could hold it at once.
    EXPECT_EQ(pool.GetUsedCount(), 0);
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), 3);
    SBinaryPacketFields* pOther = pool.GetAvailable();
    // A record of no pool.
    SBinaryPacketFields stranger;
    stranger.m_uiPoolStatus = bpsLock;
    pool.ReturnPacket(&stranger);
    // The stranger's status is reset all the same, but it joins no free list: the one record still
    // counted as used is pOther.
    EXPECT_EQ(stranger.m_uiPoolStatus.load(), uint32_t(bpsAvail));
    EXPECT_EQ(pool.GetUsedCount(), 1);
    // A record of another pool.
    CBinaryPacketsPool otherPool(2);
    SBinaryPacketFields* pForeign = otherPool.GetAvailable();
    pool.ReturnPacket(pForeign);
    EXPECT_EQ(pool.GetUsedCount(), 1);
    EXPECT_EQ(otherPool.GetUsedCount(), 1);
    // Return goes to the record's own pool, so it succeeds where handing the record to the wrong
    // pool changed neither count.
    pForeign->Return();
    EXPECT_EQ(otherPool.GetUsedCount(), 0);
    pool.ReturnPacket(nullptr);
    pOther->Return();
    EXPECT_EQ(pool.GetUsedCount(), 0);
}

// The first argument is the least that will do, the second the most wanted. Fewer than the least
// gives 0 and leaves nothing taken.
TEST(PacketsPool, MultipleTakesAllOrNothing)
{
    CBinaryPacketsPool pool(3);
    SBinaryPacketFields* apOut[10] = {};
    EXPECT_EQ(pool.GetMultipleAvailable(5, 10, apOut), 0);
    EXPECT_EQ(pool.GetFailureCount(), 0);
    EXPECT_EQ(pool.GetUsedCount(), 0);
    // Ten are wanted and two would do, so the three there are get handed out. The shortfall counts
    // as one failure, not as seven.
    EXPECT_EQ(pool.GetMultipleAvailable(2, 10, apOut), 3);
    EXPECT_EQ(pool.GetFailureCount(), 1);
    EXPECT_EQ(pool.GetUsedCount(), 3);
    for (int i = 0; i < 3; ++i)
        pool.ReturnPacket(apOut[i]);
    // The list is as it was after a take that put everything back.
    SBinaryPacketFields* pFirst = pool.GetAvailable();
    // Record apOut[2] was returned last, so it is on top of the list. Taking it and putting it
    // back leaves it there, and the next take of two must start with it.
    pool.ReturnPacket(pFirst);
    SBinaryPacketFields* apTwo[2] = {};
    EXPECT_EQ(pool.GetMultipleAvailable(2, 2, apTwo), 2);
    EXPECT_EQ(apTwo[0], pFirst);
    EXPECT_EQ(pool.GetMultipleAvailable(1, 0, apOut), 0);
    EXPECT_EQ(pool.GetMultipleAvailable(1, 5, nullptr), 0);
}

TEST(PacketsPool, ResizeWaitsForTheLastPacket)
{
    CBinaryPacketsPool pool(16);
    std::vector<SBinaryPacketFields*> taken;
    for (int i = 0; i < 10; ++i)
        taken.push_back(pool.GetAvailable());
    // With ten records out, the call accepts the new size but does not apply it. The configured
    // count shows 4096 at once, while the table keeps its 16 entries and 6 free ones, so the
    // holders' pointers stay valid.
    EXPECT_TRUE(pool.SetNumberOfPackets(4096));
    EXPECT_EQ(pool.GetTableSize(), 16);
    EXPECT_EQ(pool.GetConfiguredCount(), 4096);
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), 6);
    for (int i = 0; i < 9; ++i)
        pool.ReturnPacket(taken[static_cast<size_t>(i)]);
    EXPECT_EQ(pool.GetTableSize(), 16);
    EXPECT_EQ(pool.GetPeakUsedCount(), 10);
    // The tenth return brings the used count to zero and runs the rebuild inside this call. The
    // pointers in taken are dead from here on, and the peak of 10 starts again from 0.
    pool.ReturnPacket(taken[9]);
    EXPECT_EQ(pool.GetTableSize(), 4096);
    EXPECT_EQ(pool.GetUsedCount(), 0);
    EXPECT_EQ(pool.GetPeakUsedCount(), 0);
    EXPECT_EQ(pool.GetFailureCount(), 0);
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), 4096);
    // Immediate when nothing is out; a negative count is refused.
    EXPECT_TRUE(pool.SetNumberOfPackets(8));
    EXPECT_EQ(pool.GetTableSize(), 8);
    EXPECT_FALSE(pool.SetNumberOfPackets(-1));
    EXPECT_EQ(pool.GetConfiguredCount(), 8);
    EXPECT_EQ(pool.GetTableSize(), 8);
    // The constructor replaces a negative count with the default size, whereas SetNumberOfPackets
    // refuses it and keeps the present table.
    CBinaryPacketsPool defaulted(-5);
    EXPECT_EQ(defaulted.GetTableSize(), DEFAULT_BINARY_PACKETS_POOL_SIZE);
}

// A payload of 3000 bytes does not fit the 1600-byte slice, so the record changes to a heap buffer
// of its own. The slice's address is noted first to show that the packet no longer lies there.
TEST(PacketsPool, LargePacketsMoveToTheHeapAndBackOnRebuild)
{
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* pPacket = pool.GetAvailable();
    uint8_t* pSlice = pPacket->m_OwnBuffer.GetData();
    std::vector<uint8_t> payload(3000, 1);
    SMediaPacketInfo info;
    info.m_iChannelType = 1;
    info.m_pPayload = payload.data();
    info.m_iPayloadLength = 3000;
    ASSERT_TRUE(pPacket->SetFromMediaPacketInfo(info));
    EXPECT_TRUE(pPacket->m_OwnBuffer.IsOwned());
    EXPECT_NE(pPacket->m_pPacketBuffer, pSlice);
    pool.ReturnPacket(pPacket);
    // The record keeps its heap buffer for later packets.
    SBinaryPacketFields* pAgain = pool.GetAvailable();
    EXPECT_EQ(pAgain, pPacket);
    EXPECT_TRUE(pAgain->m_OwnBuffer.IsOwned());
    pool.ReturnPacket(pAgain);
    // Nothing is out, so the rebuild happens at once. New records start on slices again, which is
    // how the pool gets rid of heap buffers that grew.
    ASSERT_TRUE(pool.SetNumberOfPackets(3));
    SBinaryPacketFields* pRebuilt = pool.GetAvailable();
    EXPECT_FALSE(pRebuilt->m_OwnBuffer.IsOwned());
    EXPECT_EQ(pRebuilt->m_OwnBuffer.GetSize(), 1600u);
}

TEST(PacketsPool, SendOncePacketReturnsWhenItsTransportsAreDone)
{
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* pPacket = pool.GetAvailable();
    // With this status the record goes back by itself when its last transport reports. HandleData
    // counts down from 2: the first call gives false and the record stays out, the second returns
    // it and gives true.
    pPacket->m_uiPoolStatus = bpsSendOnce;
    pPacket->m_iPendingTransports = 2;
    EXPECT_FALSE(pPacket->HandleData(nullptr, 0, 0));
    EXPECT_EQ(pool.GetUsedCount(), 1);
    EXPECT_TRUE(pPacket->HandleData(nullptr, 0, 0));
    EXPECT_EQ(pool.GetUsedCount(), 0);
    // The last return of a waiting resize rebuilds the pool under the
    // record's own completion: nothing may touch the record afterwards.
    pPacket = pool.GetAvailable();
    // This resize has to wait, because pPacket is still out. The completion below then returns the
    // last record and triggers the rebuild to 5 entries.
    ASSERT_TRUE(pool.SetNumberOfPackets(5));
    pPacket->m_uiPoolStatus = bpsSendOnce;
    pPacket->m_iPendingTransports = 1;
    EXPECT_TRUE(pPacket->HandleData(nullptr, 0, 0));
    EXPECT_EQ(pool.GetTableSize(), 5);
}

// The forced return goes by status, not by whether a record is taken. Three of the four taken
// records carry a mark, so one stays in use, and a second run finds nothing left to return.
TEST(PacketsPool, ReturnAllMarkedPackets)
{
    CBinaryPacketsPool pool(5);
    SBinaryPacketFields* apOut[4];
    ASSERT_EQ(pool.GetMultipleAvailable(4, 4, apOut), 4);
    apOut[0]->m_uiPoolStatus = bpsLock;
    apOut[1]->m_uiPoolStatus = bpsReserved;
    apOut[2]->m_uiPoolStatus = bpsSendResend;
    // apOut[3] stays "Avail" though taken: it is not marked.
    EXPECT_EQ(pool.ReturnAllMarkedPackets(), 3);
    EXPECT_EQ(pool.GetUsedCount(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(apOut[i]->m_uiPoolStatus.load(), uint32_t(bpsAvail));
    EXPECT_EQ(pool.ReturnAllMarkedPackets(), 0);
}

// A record that transports still read from cannot be pulled back. It changes from bpsSendResend to
// bpsSendOnce, so that the last of its two completions returns it instead of leaving it kept for a
// resend. The locked record has no transport and goes back at once, hence the result of 1.
TEST(PacketsPool, ForcedReturnLeavesPacketsTransportsHoldUntilTheLastIsDone)
{
    CBinaryPacketsPool pool(4);
    SBinaryPacketFields* apOut[2];
    ASSERT_EQ(pool.GetMultipleAvailable(2, 2, apOut), 2);
    apOut[0]->m_uiPoolStatus = bpsSendResend;
    apOut[0]->m_iPendingTransports = 2;
    apOut[1]->m_uiPoolStatus = bpsLock;
    EXPECT_EQ(pool.ReturnAllMarkedPackets(), 1);
    EXPECT_EQ(pool.GetUsedCount(), 1);
    EXPECT_EQ(apOut[0]->m_uiPoolStatus.load(), uint32_t(bpsSendOnce));
    EXPECT_FALSE(apOut[0]->HandleData(nullptr, 0, 0));
    EXPECT_EQ(pool.GetUsedCount(), 1);
    EXPECT_TRUE(apOut[0]->HandleData(nullptr, 0, 0));
    EXPECT_EQ(pool.GetUsedCount(), 0);
}

TEST(PacketsPool, DumpToHTML)
{
    CBinaryPacketsPool pool(3);
    SBinaryPacketFields* pPacket = pool.GetAvailable();
    pPacket->m_uiPoolStatus = bpsSendResend;
    ASSERT_TRUE(pPacket->SetDeviceValue(42, 1));
    char szBuffer[4096];
    const int32_t iWritten = pool.DumpToHTML(szBuffer, sizeof(szBuffer));
    const std::string strExpected =
        "Used: 1; Available: 2<br/><table border='1'><tr><th>index</th><th>Type</th><th>Status</th><th>Size</th>"
        "<th>Device</th></tr><tr><td>0</td><td>27</td><td>Send Res.</td><td>13</td><td>42</td></tr>"
        "<tr><td>1</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr>"
        "<tr><td>2</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr></table><br/>";
    EXPECT_EQ(std::string(szBuffer, static_cast<size_t>(iWritten)), strExpected);
    EXPECT_EQ(iWritten, static_cast<int32_t>(strExpected.size()));

    // Room for the head, one row and the end: the rows stop early.
    const size_t uiHead = strExpected.find("<tr><td>0");
    const size_t uiRow = strExpected.find("<tr><td>1") - uiHead;
    // The end text "</table><br/>" takes 13 characters and the terminator 1. The 10 spare bytes
    // are fewer than the next row needs, so the dump must stop after one row and still close the
    // table.
    const int32_t iSmall = static_cast<int32_t>(uiHead + uiRow + 13 + 1 + 10);
    std::vector<char> small(static_cast<size_t>(iSmall) + 16, '#');
    const int32_t iShort = pool.DumpToHTML(small.data(), iSmall);
    EXPECT_EQ(std::string(small.data(), static_cast<size_t>(iShort)),
              strExpected.substr(0, uiHead + uiRow) + "</table><br/>");
    // The dump was told iSmall bytes, so the filler right behind them must be untouched.
    EXPECT_EQ(small[static_cast<size_t>(iSmall)], '#');
    // Too small for the head: the rows start at the beginning.
    const std::string strRow0 = strExpected.substr(uiHead, uiRow);
    // Row 0 has 70 characters; with the end and the terminator that makes 84 of the 100 bytes. The
    // 63 characters of row 1 no longer fit.
    char szTiny[100];
    ASSERT_GT(uiHead, sizeof(szTiny));
    const int32_t iTiny = pool.DumpToHTML(szTiny, sizeof(szTiny));
    EXPECT_EQ(std::string(szTiny, static_cast<size_t>(iTiny)), strRow0 + "</table><br/>");
    // Nothing fits.
    char szNone[10];
    // Ten bytes cannot hold even the 13 characters of the end, so the result is an empty,
    // terminated string and a length of 0.
    EXPECT_EQ(pool.DumpToHTML(szNone, sizeof(szNone)), 0);
    EXPECT_EQ(szNone[0], 0);
}

namespace
{
// Keeps each logged record as text. The logger lives on the test's stack, so its reference count
// is a fixed 1 and Release never deletes it.
class CCollectingLogger : public IXMLLogger
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return m_iLevel; }
    void LogXML(int iLevel, const CXMLDocument* pRecord) override
    {
        // The record is turned into text right here, so the test does not depend on the document
        // living on after the call.
        m_Levels.push_back(iLevel);
        std::string strText;
        EXPECT_TRUE(pRecord->SaveToUtf8Text(strText));
        m_Texts.push_back(strText);
    }
    int m_iLevel = LOG_LEVEL_WARNING;
    std::vector<int> m_Levels;
    std::vector<std::string> m_Texts;
};
} // namespace

TEST(PacketsPool, DumpToLog)
{
    CBinaryPacketsPool pool(2);
    pool.GetAvailable()->m_uiPoolStatus = bpsLock;
    CCollectingLogger logger;
    pool.DumpToLog(&logger);
    ASSERT_EQ(logger.m_Texts.size(), 2u);
    EXPECT_EQ(logger.m_Levels[0], LOG_LEVEL_WARNING);
    EXPECT_NE(logger.m_Texts[0].find("Pool Packet"), std::string::npos) << logger.m_Texts[0];
    EXPECT_NE(logger.m_Texts[0].find("Lock"), std::string::npos) << logger.m_Texts[0];
    EXPECT_NE(logger.m_Texts[1].find("Avail"), std::string::npos) << logger.m_Texts[1];
    // The dump logs at warning level, so a logger set to errors gets nothing and the two texts
    // from the first dump remain the total.
    logger.m_iLevel = LOG_LEVEL_ERROR;
    pool.DumpToLog(&logger);
    EXPECT_EQ(logger.m_Texts.size(), 2u);
    pool.DumpToLog(nullptr);
}

// Eight threads take, return and resize at random while a model of what each
// holds is kept on the side; no record is ever held twice, and at the end the
// free list holds every entry once.
TEST(PacketsPoolConcurrency, TakeReturnAndResizeKeepTheFreeListIntact)
{
    CBinaryPacketsPool pool(64);
    std::atomic<int> iInUseErrors{0};
    std::atomic<bool> bResized{false};
    auto Worker = [&](int iThread)
    {
        // A fixed seed for each thread repeats its sequence of draws from run to run, though not
        // how the threads interleave.
        std::mt19937 random(static_cast<uint32_t>(iThread) * 7919u);
        std::vector<SBinaryPacketFields*> held;
        for (int iRound = 0; iRound < 20000; ++iRound)
        {
            // Of 100 draws, 45 take one record, 10 take two to four, 42 return one and 3 ask for a
            // resize.
            const uint32_t uiAction = random() % 100;
            if (uiAction < 45)
            {
                if (SBinaryPacketFields* pPacket = pool.GetAvailable())
                {
                    // A record nobody else holds: its status is still "Avail".
                    if (pPacket->m_uiPoolStatus.exchange(bpsLock) != bpsAvail)
                        ++iInUseErrors;
                    // The record carries its holder's number while it is out. A different number
                    // at the return below means that another thread was given the same record.
                    pPacket->m_iDeviceID = iThread;
                    held.push_back(pPacket);
                }
            }
            else if (uiAction < 55)
            {
                SBinaryPacketFields* apOut[4];
                const int32_t iTaken = pool.GetMultipleAvailable(2, 4, apOut);
                for (int32_t i = 0; i < iTaken; ++i)
                {
                    if (apOut[i]->m_uiPoolStatus.exchange(bpsLock) != bpsAvail)
                        ++iInUseErrors;
                    apOut[i]->m_iDeviceID = iThread;
                    held.push_back(apOut[i]);
                }
            }
            else if (uiAction < 97)
            {
                if (!held.empty())
                {
                    const size_t uiIndex = random() % held.size();
                    SBinaryPacketFields* pPacket = held[uiIndex];
                    // The last entry fills the gap, so removal moves one pointer; the order of
                    // held does not matter. The holder check has to come before Return, after
                    // which the record may belong to another thread or be gone in a rebuild.
                    held[uiIndex] = held.back();
                    held.pop_back();
                    if (pPacket->m_iDeviceID != iThread)
                        ++iInUseErrors;
                    pPacket->Return();
                }
            }
            else
            {
                // Sizes run from 32 to 95. Most requests find records out and wait, so takes and
                // returns also run with a resize pending.
                if (pool.SetNumberOfPackets(32 + static_cast<int32_t>(random() % 64)))
                    bResized = true;
            }
        }
        // Each thread gives back what it still holds. Otherwise the used count would not reach
        // zero and a waiting resize would never run.
        for (SBinaryPacketFields* pPacket : held)
            pool.ReturnPacket(pPacket);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(Worker, i);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(iInUseErrors.load(), 0);
    EXPECT_TRUE(bResized.load());
    EXPECT_EQ(pool.GetUsedCount(), 0);
    // With nothing out, the last return ran any waiting resize.
    EXPECT_EQ(pool.GetTableSize(), pool.GetConfiguredCount());
    const int32_t iSize = pool.GetTableSize();
    std::vector<SBinaryPacketFields*> all(static_cast<size_t>(iSize));
    // Taking the whole table in one call and finding as many different pointers shows that no
    // entry is missing or doubled; the refused take after it shows that there is none too many.
    ASSERT_EQ(pool.GetMultipleAvailable(iSize, iSize, all.data()), iSize);
    EXPECT_EQ(std::set<SBinaryPacketFields*>(all.begin(), all.end()).size(), static_cast<size_t>(iSize));
    EXPECT_EQ(pool.GetAvailable(), nullptr);
    for (SBinaryPacketFields* pPacket : all)
        pool.ReturnPacket(pPacket);
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), iSize);
}

namespace
{
// Counts how often each record comes back, and puts it back as the pool
// would.
class CCountingReturns : public IBinaryPacketsPool
{
public:
    explicit CCountingReturns(size_t uiCount) : m_Returns(uiCount) {}
    // The device ID serves as the index into the counters, so the test must set it below the count
    // given to the constructor. It is read before ResetState, and the counter is atomic because a
    // faulty double return could come from both threads at once.
    void ReturnPacket(SBinaryPacketFields* pPacket) override
    {
        m_Returns[static_cast<size_t>(pPacket->m_iDeviceID)].fetch_add(1);
        pPacket->m_uiPoolStatus.store(bpsAvail);
        pPacket->ResetState();
    }
    std::vector<std::atomic<int>> m_Returns;
};
} // namespace

// A packet stream lets a Data packet go (its acknowledgement arrived) on one
// thread while its transport finishes with it on another: whichever comes
// last returns it, and it comes back exactly once. Both change the status
// under the record's mutex; the transport's side decides that it was the
// last one with its own count first.
TEST(PacketsPoolConcurrency, TheLastTransportAndAReleaseReturnAPacketOnce)
{
    constexpr size_t PACKETS = 256;
    constexpr int ROUNDS = 200;
    CCountingReturns returns(PACKETS);
    std::unique_ptr<SBinaryPacketFields[]> records(new SBinaryPacketFields[PACKETS]);
    auto* pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(static_cast<CBinaryPacketsPool*>(nullptr), nullptr);
    pHub->AddRef();
    int iLost = 0, iDoubled = 0;
    for (int iRound = 0; iRound < ROUNDS; ++iRound)
    {
        // Each round prepares its records before either thread exists, so plain writes are enough
        // here.
        for (size_t i = 0; i < PACKETS; ++i)
        {
            records[i].m_pOwningPool = &returns;
            records[i].m_iDeviceID = static_cast<int32_t>(i);
            records[i].m_uiPoolStatus.store(bpsLock);
            returns.m_Returns[i].store(0);
            // Sent to be kept for resends; the transport is still on it.
            pHub->PrepareStreamPacketSend(&records[i], false, nullptr);
        }
        std::atomic<int> iReady{0};
        // Both threads spin until the other has arrived. Without this gate one could finish its
        // loop before the other began, and the two sides would hardly ever meet on a record.
        auto start = [&] {
            iReady.fetch_add(1);
            while (iReady.load() < 2)
            {
            }
        };
        // The second half goes the other way round, so that both orders meet.
        std::thread transport([&] {
            start();
            for (size_t i = 0; i < PACKETS; ++i)
                records[i].HandleData(nullptr, 0, 0);
        });
        std::thread acknowledgements([&] {
            start();
            // The test comes before the decrement, so the body sees 255 down to 0 and the unsigned
            // index does not wrap inside it.
            for (size_t i = PACKETS; i-- > 0;)
                pHub->ReleaseStreamPacket(&records[i]);
        });
        transport.join();
        acknowledgements.join();
        // Both threads have joined, so the counts are final: 0 means that each side left the
        // return to the other, more than 1 that both did it. The totals cover 200 rounds of 256
        // records, 51200 races.
        for (size_t i = 0; i < PACKETS; ++i)
        {
            const int iReturns = returns.m_Returns[i].load();
            iLost += iReturns == 0 ? 1 : 0;
            iDoubled += iReturns > 1 ? 1 : 0;
        }
    }
    pHub->Release();
    EXPECT_EQ(iLost, 0);
    EXPECT_EQ(iDoubled, 0);
}
