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
#include <functional>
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

// Delivers in order on the next step; drops the first Data packet it sees
// unless *pbDropped is set already. Each Data packet may take time to send.
class CLosingSender : public IPacketsSender
{
public:
    CLosingSender(std::deque<SDatagram>* pQueue, int iTo, bool* pbDropped, int64_t llTicksPerData = 0)
        : m_pQueue(pQueue), m_iTo(iTo), m_pbDropped(pbDropped), m_llTicksPerData(llTicksPerData)
    {
    }
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        const bool bData = iLength > 3 && p[3] == STREAM_PACKET_DATA;
        if (bData)
            g_llWindowTicks.fetch_add(m_llTicksPerData);
        if (bData && m_OnData)
            m_OnData();
        if (bData && !*m_pbDropped)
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

    // Called as each Data packet is handed over.
    std::function<void()> m_OnData;

private:
    std::deque<SDatagram>* m_pQueue;
    int m_iTo;
    bool* m_pbDropped;
    int64_t m_llTicksPerData;
};

class PacketStreamWindowTest : public ::testing::Test
{
protected:
    void SetUp() override { SetStopwatchRawTicksSource(&WindowTicks); }
    void TearDown() override { SetStopwatchRawTicksSource(nullptr); }
};

// A client stream (0) and a server stream (1) joined by the queue, on one
// scheduler that runs only when asked. At the end both disconnect and every
// pool packet must be back.
struct SStreamPair
{
    SStreamPair(uint32_t uiWindow, int32_t iPoolSize, bool bLoseFirstData, int64_t llTicksPerData = 0)
        : m_Pool(iPoolSize), m_iFreeAtStart(m_Pool.GetNumberOfAvailablePackets()), m_bDropped(!bLoseFirstData)
    {
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pScheduler->AddRef();
        m_pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(&m_Pool, m_pScheduler);
        m_pHub->AddRef();
        for (int i = 0; i < 2; ++i)
        {
            m_apSenders[i] = new AutoDeleteThreadObjectImpl<CLosingSender>(&m_Queue, 1 - i, &m_bDropped, llTicksPerData);
            m_apSenders[i]->AddRef();
            m_apStreams[i] = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
            m_apStreams[i]->AddRef();
            m_apStreams[i]->SetHub(m_pHub);
            m_apStreams[i]->SetTransport(m_apSenders[i]);
            m_apStreams[i]->AllocatePacketMaps(uiWindow);
        }
    }
    ~SStreamPair()
    {
        m_apStreams[0]->Disconnect();
        Deliver(true);
        m_apStreams[1]->Disconnect();
        m_pScheduler->Poll();
        for (CBiPacketStream* pStream : m_apStreams)
            pStream->Release();
        EXPECT_EQ(m_Pool.GetNumberOfAvailablePackets(), m_iFreeAtStart);
        for (CLosingSender* pSender : m_apSenders)
            pSender->Release();
        m_pHub->Release();
        m_pScheduler->Release();
    }
    // One queued datagram to its stream; false when none was queued.
    bool DeliverOne(int* piTo = nullptr, uint32_t* puiType = nullptr)
    {
        if (m_Queue.empty())
            return false;
        SDatagram datagram = std::move(m_Queue.front());
        m_Queue.pop_front();
        if (piTo)
            *piTo = datagram.m_iTo;
        if (puiType)
            *puiType = datagram.m_Bytes.size() > 3 ? datagram.m_Bytes[3] : 0;
        int iParse = -1;
        SBinaryPacketFields* pPacket =
            TakeReceivedPacket(m_Pool, datagram.m_Bytes.data(), datagram.m_Bytes.size(), &iParse);
        EXPECT_NE(pPacket, nullptr);
        if (pPacket)
            DispatchStreamPacket(m_apStreams[datagram.m_iTo], pPacket);
        return true;
    }
    // Everything queued, and what that makes; the scheduler runs after each
    // datagram when bPoll is set.
    void Deliver(bool bPoll)
    {
        while (DeliverOne())
            if (bPoll)
                m_pScheduler->Poll();
    }
    // The clock moves on by llTicks, then the timers and the queue run.
    void Step(int64_t llTicks)
    {
        g_llWindowTicks.fetch_add(llTicks);
        m_pScheduler->Poll();
        Deliver(true);
    }
    bool Connect()
    {
        if (!m_apStreams[0]->Connect("server", false, 12655, nullptr))
            return false;
        for (int i = 0; i < 100 && m_apStreams[0]->GetConnectionStatus() != CONNECTION_STATUS_CONNECTED; ++i)
            Step(1000);
        // The Features packets.
        m_pScheduler->Poll();
        Deliver(true);
        return m_apStreams[0]->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED;
    }

    CBinaryPacketsPool m_Pool;
    const int32_t m_iFreeAtStart;
    std::deque<SDatagram> m_Queue;
    bool m_bDropped;
    CScheduler* m_pScheduler = nullptr;
    CStreamPacketHub* m_pHub = nullptr;
    CLosingSender* m_apSenders[2] = {};
    CBiPacketStream* m_apStreams[2] = {};
};

TEST_F(PacketStreamWindowTest, LostOldestPacketBoundsWhatTheSenderTakes)
{
    constexpr uint32_t WINDOW = 8;
    constexpr int WRITE = 1000;  // one packet each
    SStreamPair pair(WINDOW, 256, true);
    CBiPacketStream* pClient = pair.m_apStreams[0];
    CBiPacketStream* pServer = pair.m_apStreams[1];
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(64 * 1024);
    auto step = [&](int64_t llTicks) {
        pair.Step(llTicks);
        int iRead;
        while ((iRead = pServer->Receive(buffer.data(), static_cast<int>(buffer.size()))) > 0)
            received.insert(received.end(), buffer.data(), buffer.data() + iRead);
    };
    ASSERT_TRUE(pair.Connect());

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
    ASSERT_TRUE(pair.m_bDropped);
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
    SStreamPair pair(WINDOW, 2048, false);
    CBiPacketStream* pClient = pair.m_apStreams[0];
    CBiPacketStream* pServer = pair.m_apStreams[1];
    ASSERT_TRUE(pair.Connect());

    std::vector<uint8_t> data(static_cast<size_t>(WRITE) * PACKETS, 0x3C);
    for (int i = 0; i < PACKETS; ++i)
        ASSERT_EQ(pClient->Send(data.data() + i * WRITE, WRITE, nullptr), WRITE) << i;
    // The Data reaches the server with its scheduler idle: the full list
    // goes out on its own.
    int iMultiAcks = 0;
    int iTo = -1;
    uint32_t uiType = 0;
    while (pair.DeliverOne(&iTo, &uiType))
        if (iTo == 0 && uiType == STREAM_PACKET_MULTI_ACK)
            ++iMultiAcks;
    EXPECT_EQ(iMultiAcks, 1);
    // The rest goes with the scheduler's run; no time passes, so nothing is
    // resent.
    pair.m_pScheduler->Poll();
    pair.Deliver(true);
    EXPECT_TRUE(pClient->IsOutputQueueEmpty());
    char szStatistics[1024];
    pClient->FormatStatistics(szStatistics, sizeof(szStatistics));
    EXPECT_NE(std::string(szStatistics).find("Resent=0 "), std::string::npos) << szStatistics;
    std::vector<uint8_t> received(data.size() + 1);
    EXPECT_EQ(pServer->Receive(received.data(), static_cast<int>(received.size())), static_cast<int>(data.size()));
}

// A Disconnect while Send hands a run of packets to the transport (from
// another thread, or here from the transport itself): the packets the run
// had not sent yet come back to the pool too.
TEST_F(PacketStreamWindowTest, ADisconnectDuringARunOfSendsLeavesNoPacketOut)
{
    SStreamPair pair(64, 256, false);
    CBiPacketStream* pClient = pair.m_apStreams[0];
    ASSERT_TRUE(pair.Connect());
    bool bDisconnected = false;
    pair.m_apSenders[0]->m_OnData = [&] {
        if (!bDisconnected)
        {
            bDisconnected = true;
            pClient->Disconnect();
        }
    };
    std::vector<uint8_t> data(5 * STREAM_MAX_FRAME_SIZE, 0x33);
    EXPECT_EQ(pClient->Send(data.data(), static_cast<int>(data.size()), nullptr), static_cast<int>(data.size()));
    EXPECT_TRUE(bDisconnected);
    EXPECT_EQ(pClient->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    // The pair's end checks that every pool packet is back.
}

// A transport that takes its time over each Data packet: a Send of several
// packets sends its last one well after its first, and the round-trip sample
// that packet's acknowledgement gives counts from its own send, not from the
// first one's.
TEST_F(PacketStreamWindowTest, ARoundTripSampleStartsAtItsOwnPacketsSend)
{
    constexpr int64_t SEND_TICKS = 5000;
    SStreamPair pair(64, 256, false, SEND_TICKS);
    CBiPacketStream* pClient = pair.m_apStreams[0];
    ASSERT_TRUE(pair.Connect());
    std::vector<uint8_t> data(3 * STREAM_MAX_FRAME_SIZE, 0x5A);
    ASSERT_EQ(pClient->Send(data.data(), static_cast<int>(data.size()), nullptr), static_cast<int>(data.size()));
    // No time passes from here: the acknowledgement of the last packet
    // comes one send after that packet went out.
    pair.Deliver(true);
    ASSERT_TRUE(pClient->IsOutputQueueEmpty());
    EXPECT_EQ(pClient->GetRoundTripTime(), SEND_TICKS);
}
} // namespace
