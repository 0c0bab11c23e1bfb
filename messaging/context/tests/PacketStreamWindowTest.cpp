// The sender's window against the receiver's: a receiver takes serials up to
// its window past the first one it lacks, so a sender whose oldest packet is
// lost takes no more data than that span allows, however many later packets
// the receiver has acknowledged; once the lost one is resent, everything
// arrives in order.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/tests/StreamTestSupport.h"
#include "net/BiPacketStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace
{
std::atomic<int64_t> g_llWindowTicks{1000000};
int64_t WindowTicks()
{
    return g_llWindowTicks.load();
}

struct SDatagram
{
    int m_iTo = 0;
    std::vector<uint8_t> m_Bytes;
};

// Delivers in order on the next step; drops the first Data packet it sees.
class CLosingSender : public IPacketsSender
{
public:
    CLosingSender(std::deque<SDatagram>* pQueue, int iTo, bool* pbDropped)
        : m_pQueue(pQueue), m_iTo(iTo), m_pbDropped(pbDropped)
    {
    }
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        if (iLength > 3 && p[3] == STREAM_PACKET_DATA && !*m_pbDropped)
            *m_pbDropped = true;
        else
            m_pQueue->push_back(SDatagram{m_iTo, std::vector<uint8_t>(p, p + iLength)});
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, 0);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 0; }
    bool IsReady() override { return true; }

private:
    std::deque<SDatagram>* m_pQueue;
    int m_iTo;
    bool* m_pbDropped;
};

class PacketStreamWindowTest : public ::testing::Test
{
protected:
    void SetUp() override { SetStopwatchRawTicksSource(&WindowTicks); }
    void TearDown() override { SetStopwatchRawTicksSource(nullptr); }
};

TEST_F(PacketStreamWindowTest, LostOldestPacketBoundsWhatTheSenderTakes)
{
    constexpr uint32_t WINDOW = 8;
    constexpr int WRITE = 1000;  // one packet each
    CBinaryPacketsPool pool(256);
    const int32_t iFreeAtStart = pool.GetNumberOfAvailablePackets();
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    auto* pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(&pool, pScheduler);
    pHub->AddRef();
    std::deque<SDatagram> queue;
    bool bDropped = false;
    auto* pToServer = new AutoDeleteThreadObjectImpl<CLosingSender>(&queue, 1, &bDropped);
    auto* pToClient = new AutoDeleteThreadObjectImpl<CLosingSender>(&queue, 0, &bDropped);
    pToServer->AddRef();
    pToClient->AddRef();
    CBiPacketStream* apStreams[2];
    for (int i = 0; i < 2; ++i)
    {
        apStreams[i] = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        apStreams[i]->AddRef();
        apStreams[i]->SetHub(pHub);
        apStreams[i]->SetTransport(i == 0 ? static_cast<IPacketsSender*>(pToServer) : pToClient);
        apStreams[i]->AllocatePacketMaps(WINDOW);
    }
    CBiPacketStream* pClient = apStreams[0];
    CBiPacketStream* pServer = apStreams[1];
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(64 * 1024);
    auto step = [&](int64_t llTicks) {
        g_llWindowTicks.fetch_add(llTicks);
        pScheduler->Poll();
        while (!queue.empty())
        {
            SDatagram datagram = std::move(queue.front());
            queue.pop_front();
            int iParse = -1;
            SBinaryPacketFields* pPacket =
                TakeReceivedPacket(pool, datagram.m_Bytes.data(), datagram.m_Bytes.size(), &iParse);
            ASSERT_NE(pPacket, nullptr);
            DispatchStreamPacket(apStreams[datagram.m_iTo], pPacket);
            pScheduler->Poll();
        }
        int iRead;
        while ((iRead = pServer->Receive(buffer.data(), static_cast<int>(buffer.size()))) > 0)
            received.insert(received.end(), buffer.data(), buffer.data() + iRead);
    };

    ASSERT_TRUE(pClient->Connect("server", false, 12655, nullptr));
    for (int i = 0; i < 100 && pClient->GetConnectionStatus() != CONNECTION_STATUS_CONNECTED; ++i)
        step(1000);
    ASSERT_EQ(pClient->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);

    // A window of writes; the first packet is lost, the rest are received
    // and acknowledged well before the first resend (the round trip starts
    // at 500 ms).
    std::vector<uint8_t> data(WRITE * (WINDOW + 1));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t i = 0; i < WINDOW; ++i)
    {
        ASSERT_EQ(pClient->Send(data.data() + i * WRITE, WRITE, nullptr), WRITE) << i;
        step(1000);
    }
    for (int i = 0; i < 20; ++i)
        step(1000);
    ASSERT_TRUE(bDropped);
    EXPECT_TRUE(received.empty());
    EXPECT_FALSE(pClient->IsOutputQueueEmpty());
    // Serial 8 lies beyond what the receiver takes while it lacks serial 0.
    EXPECT_EQ(pClient->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(pClient->Send(data.data() + WINDOW * WRITE, WRITE, nullptr), 0);

    // The resend fills the gap: the window opens and everything arrives.
    for (int i = 0; i < 3000 && received.size() < WINDOW * WRITE; ++i)
        step(10000);
    ASSERT_EQ(received.size(), WINDOW * WRITE);
    int iLast = 0;
    for (int i = 0; i < 100 && iLast <= 0; ++i)
    {
        iLast = pClient->Send(data.data() + WINDOW * WRITE, WRITE, nullptr);
        step(1000);
    }
    EXPECT_EQ(iLast, WRITE);
    for (int i = 0; i < 100 && received.size() < data.size(); ++i)
        step(10000);
    EXPECT_TRUE(received == data);

    pClient->Disconnect();
    for (int i = 0; i < 50; ++i)
        step(10000);
    pServer->Disconnect();
    pScheduler->Poll();
    for (CBiPacketStream* pStream : apStreams)
        pStream->Release();
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), iFreeAtStart);
    pToServer->Release();
    pToClient->Release();
    pHub->Release();
    pScheduler->Release();
}
// A receiver whose sending scheduler does not come round (a busy machine)
// while more Data arrives than one Multi-Ack lists: the full list goes out at
// once from the receiving thread, so no serial goes unacknowledged and the
// sender resends nothing.
TEST_F(PacketStreamWindowTest, FullAcknowledgementListGoesOutAtOnce)
{
    constexpr uint32_t WINDOW = 512;
    constexpr int PACKETS = 380; // below the send window (3/4 of it): all go out at once
    constexpr int WRITE = 100; // one packet each
    CBinaryPacketsPool pool(2048);
    const int32_t iFreeAtStart = pool.GetNumberOfAvailablePackets();
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    auto* pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(&pool, pScheduler);
    pHub->AddRef();
    std::deque<SDatagram> queue;
    bool bNoLoss = true;
    auto* pToServer = new AutoDeleteThreadObjectImpl<CLosingSender>(&queue, 1, &bNoLoss);
    auto* pToClient = new AutoDeleteThreadObjectImpl<CLosingSender>(&queue, 0, &bNoLoss);
    pToServer->AddRef();
    pToClient->AddRef();
    CBiPacketStream* apStreams[2];
    for (int i = 0; i < 2; ++i)
    {
        apStreams[i] = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        apStreams[i]->AddRef();
        apStreams[i]->SetHub(pHub);
        apStreams[i]->SetTransport(i == 0 ? static_cast<IPacketsSender*>(pToServer) : pToClient);
        apStreams[i]->AllocatePacketMaps(WINDOW);
    }
    CBiPacketStream* pClient = apStreams[0];
    CBiPacketStream* pServer = apStreams[1];
    // Delivers what is queued; the scheduler runs only when asked.
    auto deliver = [&](bool bPoll) {
        while (!queue.empty())
        {
            SDatagram datagram = std::move(queue.front());
            queue.pop_front();
            int iParse = -1;
            SBinaryPacketFields* pPacket =
                TakeReceivedPacket(pool, datagram.m_Bytes.data(), datagram.m_Bytes.size(), &iParse);
            ASSERT_NE(pPacket, nullptr);
            DispatchStreamPacket(apStreams[datagram.m_iTo], pPacket);
            if (bPoll)
                pScheduler->Poll();
        }
    };
    ASSERT_TRUE(pClient->Connect("server", false, 12655, nullptr));
    for (int i = 0; i < 100 && pClient->GetConnectionStatus() != CONNECTION_STATUS_CONNECTED; ++i)
    {
        g_llWindowTicks.fetch_add(1000);
        pScheduler->Poll();
        deliver(true);
    }
    ASSERT_EQ(pClient->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);
    pScheduler->Poll();
    deliver(true);

    std::vector<uint8_t> data(static_cast<size_t>(WRITE) * PACKETS, 0x3C);
    for (int i = 0; i < PACKETS; ++i)
        ASSERT_EQ(pClient->Send(data.data() + i * WRITE, WRITE, nullptr), WRITE) << i;
    // The Data reaches the server with its scheduler idle: the full list
    // goes out on its own.
    int iMultiAcks = 0;
    while (!queue.empty())
    {
        SDatagram datagram = std::move(queue.front());
        queue.pop_front();
        if (datagram.m_iTo == 0 && datagram.m_Bytes.size() > 3 && datagram.m_Bytes[3] == STREAM_PACKET_MULTI_ACK)
            ++iMultiAcks;
        int iParse = -1;
        SBinaryPacketFields* pPacket =
            TakeReceivedPacket(pool, datagram.m_Bytes.data(), datagram.m_Bytes.size(), &iParse);
        ASSERT_NE(pPacket, nullptr);
        DispatchStreamPacket(apStreams[datagram.m_iTo], pPacket);
    }
    EXPECT_EQ(iMultiAcks, 1);
    // The rest goes with the scheduler's run; no time passes, so nothing is
    // resent.
    pScheduler->Poll();
    deliver(true);
    EXPECT_TRUE(pClient->IsOutputQueueEmpty());
    char szStatistics[1024];
    pClient->FormatStatistics(szStatistics, sizeof(szStatistics));
    EXPECT_NE(std::string(szStatistics).find("Resent=0 "), std::string::npos) << szStatistics;
    std::vector<uint8_t> received(data.size() + 1);
    EXPECT_EQ(pServer->Receive(received.data(), static_cast<int>(received.size())), static_cast<int>(data.size()));

    pClient->Disconnect();
    deliver(true);
    pServer->Disconnect();
    pScheduler->Poll();
    for (CBiPacketStream* pStream : apStreams)
        pStream->Release();
    EXPECT_EQ(pool.GetNumberOfAvailablePackets(), iFreeAtStart);
    pToServer->Release();
    pToClient->Release();
    pHub->Release();
    pScheduler->Release();
}
} // namespace
