// Two packet streams joined by an in-memory network that drops, reorders and
// duplicates datagrams on a seeded schedule, on a simulated clock: every byte
// arrives once and in order, the pool gets every packet back and no timer
// holds a stream when both sides are done.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/tests/StreamTestSupport.h"
#include "net/BiPacketStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace
{
// Simulated time in raw stopwatch ticks. The senders stamp due times from it and the test loop
// moves it on. It is never set back, so it carries over from one case to the next, and deadlines
// are taken from its current value, not from zero.
std::atomic<int64_t> g_llFakeTicks{1000000};
int64_t FakeTicks()
{
    return g_llFakeTicks.load();
}

struct SInFlight
{
    int64_t m_llDueTicks = 0;
    int m_iTo = 0;
    std::vector<uint8_t> m_Bytes;
};

// Both directions of the simulated network.
struct SNetwork
{
    std::mt19937 m_Rng;
    double m_dDrop = 0;
    double m_dDuplicate = 0;
    int64_t m_llJitterTicks = 0;
    std::deque<SInFlight> m_Queue;
    int m_iSent = 0;
    int m_iDropped = 0;
    int m_iDuplicated = 0;
    bool m_bSeenMultiAck = false;

    // The drop draw comes first, then the duplicate draw, then one jitter draw for each copy, all
    // from one generator. An added or skipped draw shifts the whole later schedule of a seed.
    void Put(int iTo, const void* pData, int iLength)
    {
        ++m_iSent;
        std::uniform_real_distribution<double> unit(0, 1);
        if (unit(m_Rng) < m_dDrop)
        {
            ++m_iDropped;
            return;
        }
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        // Byte 3 holds the packet type, so shorter datagrams are not looked at. A dropped
        // Multi-Ack has already returned above and does not count as seen.
        if (iLength > 3 && p[3] == STREAM_PACKET_MULTI_ACK)
            m_bSeenMultiAck = true;
        const int iCopies = unit(m_Rng) < m_dDuplicate ? 2 : 1;
        if (iCopies == 2)
            ++m_iDuplicated;
        for (int i = 0; i < iCopies; ++i)
        {
            SInFlight item;
            // Each copy draws its own delay, so a duplicate can land apart from its twin and a
            // later packet can overtake an earlier one. With 40000 jitter ticks an item falls due
            // 20000 to 60000 ticks from now, 2 to 6 ms.
            std::uniform_int_distribution<int64_t> jitter(0, m_llJitterTicks);
            item.m_llDueTicks = FakeTicks() + 20000 + jitter(m_Rng);  // 2 ms and up
            item.m_iTo = iTo;
            item.m_Bytes.assign(p, p + iLength);
            m_Queue.push_back(std::move(item));
        }
    }
};

class CMemorySender : public IPacketsSender
{
public:
    CMemorySender(SNetwork* pNetwork, int iTo) : m_pNetwork(pNetwork), m_iTo(iTo) {}
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    // A dropped datagram still completes and reports its full length, so the stream cannot tell a
    // loss from the result. The completion runs inside this call and may give the packet back, so
    // Put has to copy the bytes before it.
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        m_pNetwork->Put(m_iTo, pData, iLength);
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, 0);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 0; }
    bool IsReady() override { return true; }

private:
    SNetwork* m_pNetwork;
    int m_iTo;
};

struct STransferCase
{
    const char* m_szName;
    uint32_t m_uiSeed;
    double m_dDrop;
    double m_dDuplicate;
    int64_t m_llJitterTicks;
    int m_iBytes;
    int m_iChunk;
};

class PacketStreamTransferTest : public ::testing::TestWithParam<STransferCase>
{
protected:
    void SetUp() override { SetStopwatchRawTicksSource(&FakeTicks); }
    void TearDown() override { SetStopwatchRawTicksSource(nullptr); }
};

TEST_P(PacketStreamTransferTest, BytesArriveOnceAndInOrderAndEverythingIsReturned)
{
    const STransferCase& c = GetParam();
    CBinaryPacketsPool pool(2048);
    // Both streams and the test's own receive path draw on this one pool, so a packet kept by any
    // of them shows up against this count at the end.
    const int32_t iFreeAtStart = pool.GetNumberOfAvailablePackets();
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    auto* pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(&pool, pScheduler);
    pHub->AddRef();

    SNetwork network;
    network.m_Rng.seed(c.m_uiSeed);
    network.m_dDrop = c.m_dDrop;
    network.m_dDuplicate = c.m_dDuplicate;
    network.m_llJitterTicks = c.m_llJitterTicks;
    auto* pToServer = new AutoDeleteThreadObjectImpl<CMemorySender>(&network, 1);
    auto* pToClient = new AutoDeleteThreadObjectImpl<CMemorySender>(&network, 0);
    pToServer->AddRef();
    pToClient->AddRef();

    CBiPacketStream* apStreams[2];
    for (int i = 0; i < 2; ++i)
    {
        apStreams[i] = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        apStreams[i]->AddRef();
        apStreams[i]->SetHub(pHub);
        apStreams[i]->SetTransport(i == 0 ? static_cast<IPacketsSender*>(pToServer) : pToClient);
        apStreams[i]->AllocatePacketMaps(512);
    }
    // Stream 0 alone connects; stream 1 has to reach its state from the datagrams that arrive.
    // Nothing is delivered before the loop runs, so the status is still connecting.
    ASSERT_TRUE(apStreams[0]->Connect("server", false, 12655, nullptr));
    EXPECT_EQ(apStreams[0]->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);

    std::mt19937 dataRng(c.m_uiSeed ^ 0x5a5a5a5au);
    std::vector<uint8_t> aOut[2];
    for (auto& out : aOut)
    {
        out.resize(static_cast<size_t>(c.m_iBytes));
        for (auto& b : out)
            b = static_cast<uint8_t>(dataRng());
    }
    size_t auiWritten[2] = {0, 0};
    // Indexed by the writing stream: aIn[i] gathers what the other stream reads of aOut[i].
    std::vector<uint8_t> aIn[2];
    std::vector<uint8_t> buffer(64 * 1024);

    const int64_t llStepTicks = 5000;  // 0.5 ms
    // The limit is 600 s of simulated time, so a stalled transfer leaves the loop and fails in the
    // checks below instead of hanging.
    const int64_t llLimitTicks = g_llFakeTicks.load() + MicrosecondsToTicks(600LL * 1000000);
    while (g_llFakeTicks.load() < llLimitTicks)
    {
        g_llFakeTicks.fetch_add(llStepTicks);
        pScheduler->Poll();
        // Deliver what is due, in the order it falls due.
        for (size_t i = 0; i < network.m_Queue.size();)
        {
            // Items that fall due within the same step go out in queue order. One overtakes
            // another when their due times lie in different steps, which needs jitter.
            if (network.m_Queue[i].m_llDueTicks > g_llFakeTicks.load())
            {
                ++i;
                continue;
            }
            // Taken out of the queue before dispatch, because the stream may answer at once and
            // its answer is pushed to this same queue. After the erase, i already names the next
            // item.
            SInFlight item = std::move(network.m_Queue[i]);
            network.m_Queue.erase(network.m_Queue.begin() + static_cast<long>(i));
            int iParse = -1;
            SBinaryPacketFields* pPacket = TakeReceivedPacket(pool, item.m_Bytes.data(), item.m_Bytes.size(), &iParse);
            ASSERT_NE(pPacket, nullptr);
            ASSERT_EQ(iParse, 0);
            DispatchStreamPacket(apStreams[item.m_iTo], pPacket);
        }
        for (int i = 0; i < 2; ++i)
        {
            CBiPacketStream* pStream = apStreams[i];
            while (auiWritten[i] < aOut[i].size() && pStream->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED)
            {
                const size_t uiChunk = std::min(static_cast<size_t>(c.m_iChunk), aOut[i].size() - auiWritten[i]);
                const int iAccepted =
                    pStream->Send(aOut[i].data() + auiWritten[i], static_cast<int>(uiChunk), nullptr);
                // The rest waits for a later step, when acknowledgements may have made room. A
                // write that is taken must be taken whole, as the next check demands.
                if (iAccepted <= 0)
                    break;
                ASSERT_EQ(iAccepted, static_cast<int>(uiChunk));
                auiWritten[i] += uiChunk;
            }
            int iRead;
            while ((iRead = apStreams[1 - i]->Receive(buffer.data(), static_cast<int>(buffer.size()))) > 0)
                aIn[i].insert(aIn[i].end(), buffer.data(), buffer.data() + iRead);
        }
        // Having all bytes is not enough to stop: the last acknowledgements may still be on the
        // wire, and until they arrive the writer keeps its packets for a resend.
        if (aIn[0].size() == aOut[0].size() && aIn[1].size() == aOut[1].size() &&
            apStreams[0]->IsOutputQueueEmpty() && apStreams[1]->IsOutputQueueEmpty())
            break;
    }
    EXPECT_EQ(aIn[0].size(), aOut[0].size()) << c.m_szName;
    EXPECT_TRUE(aIn[0] == aOut[0]) << c.m_szName;
    char szServer[1024];
    apStreams[1]->FormatStatistics(szServer, sizeof(szServer));
    EXPECT_EQ(aIn[1].size(), aOut[1].size()) << c.m_szName << " written " << auiWritten[1] << "\n" << szServer
                                             << " confirmed " << apStreams[1]->IsConfirmed();
    EXPECT_TRUE(aIn[1] == aOut[1]) << c.m_szName << " first difference at "
                                   << (std::mismatch(aIn[1].begin(), aIn[1].end(), aOut[1].begin()).first -
                                       aIn[1].begin());
    EXPECT_TRUE(network.m_bSeenMultiAck);
    if (c.m_dDrop > 0)
    {
        EXPECT_GT(network.m_iDropped, 0);
    }
    char szStatistics[1024];
    EXPECT_GT(apStreams[0]->FormatStatistics(szStatistics, sizeof(szStatistics)), 0);
    EXPECT_NE(std::string(szStatistics).find("BiPS Session="), std::string::npos);

    // Both sides end; whatever is still on the wire is delivered or dropped.
    apStreams[0]->Disconnect();
    for (int i = 0; i < 200; ++i)
    {
        // Due times no longer count here. The inner loop also delivers what a dispatch adds to the
        // queue, and 200 rounds of 10 ms give the timers 2 s to run.
        g_llFakeTicks.fetch_add(MicrosecondsToTicks(10000));
        pScheduler->Poll();
        while (!network.m_Queue.empty())
        {
            SInFlight item = std::move(network.m_Queue.front());
            network.m_Queue.pop_front();
            int iParse = -1;
            SBinaryPacketFields* pPacket = TakeReceivedPacket(pool, item.m_Bytes.data(), item.m_Bytes.size(), &iParse);
            ASSERT_NE(pPacket, nullptr);
            ASSERT_EQ(iParse, 0);
            DispatchStreamPacket(apStreams[item.m_iTo], pPacket);
        }
    }
    // Put can still drop anything stream 0 sends on closing, so stream 1 is closed here directly
    // and does not depend on having heard from its peer.
    apStreams[1]->Disconnect();
    pScheduler->Poll();
    EXPECT_EQ(apStreams[1]->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    int64_t llNext = 0;
    EXPECT_FALSE(pScheduler->GetTimeToNextTask(&llNext)) << "a timer entry is left";
    for (CBiPacketStream* pStream : apStreams)
    {
        // Only the test's own reference is left.
        EXPECT_EQ(pStream->AddRef(), 2);
        // One release undoes the probing AddRef above, the other gives up the test's own
        // reference. The stream must not be touched after that.
        pStream->Release();
        pStream->Release();
    }
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), iFreeAtStart);
    EXPECT_EQ(CBiPacketStream::GetOutOfOrderCount(), 0);
    pToServer->Release();
    pToClient->Release();
    pHub->Release();
    pScheduler->Release();
}

// The values are name, seed, drop rate, duplicate rate, jitter ticks, bytes each way and bytes per
// write. "lossy" drops 5% and doubles 3% of the rest, with up to 4 ms of jitter; "clean" has no
// jitter, so its datagrams keep their order.
INSTANTIATE_TEST_SUITE_P(
    Schedules, PacketStreamTransferTest,
    ::testing::Values(STransferCase{"clean", 1, 0.0, 0.0, 0, 300000, 1500},
                      STransferCase{"lossy", 7, 0.05, 0.03, 40000, 300000, 4000},
                      STransferCase{"heavy", 11, 0.2, 0.1, 100000, 120000, 700},
                      STransferCase{"small writes join", 3, 0.05, 0.05, 20000, 60000, 97}),
    [](const ::testing::TestParamInfo<STransferCase>& info)
    {
        // GoogleTest allows letters, digits and underscores in these names, so "small writes join"
        // becomes small_writes_join.
        std::string name = info.param.m_szName;
        for (auto& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });
} // namespace
