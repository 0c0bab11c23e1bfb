// Datagram messages between two links over a lossy in-memory network on a
// simulated clock: every message arrives once, parts are resent on the fifth
// resend tick, repeats are acknowledged again and not handled twice; and the
// receiving side's limits on collected parts and inflated size.

#include "documents/GZFile.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/context/tests/ContextTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace
{
// The simulated clock in raw stopwatch ticks. It only moves forward and is not reset between
// tests, so a test may rely on elapsed time but not on an absolute value.
std::atomic<int64_t> g_llTicks{1000000};
int64_t Ticks()
{
    return g_llTicks.load();
}

// One queue carries both directions in the order of sending, and m_iTo is the index of the
// receiving end. Packets stay here until Pump takes them out, so a test that never pumps can
// inspect what was sent.
struct SWire
{
    std::mt19937 m_Rng;
    double m_dDrop = 0;
    struct SItem
    {
        int m_iTo;
        std::string m_Bytes;
    };
    std::deque<SItem> m_Queue;
    int m_iDropped = 0;
};

// A packet sender that puts a copy of each packet on the shared wire or loses it by chance. It
// does not own the wire, which must outlive it.
class CWireSender : public IPacketsSender
{
public:
    CWireSender(SWire* pWire, int iTo) : m_pWire(pWire), m_iTo(iTo) {}
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    // A lost packet still completes with 0 and returns its full length, as with UDP: the sending
    // link learns of the loss only from the missing acknowledgement. The draw lies in [0, 1), so a
    // drop rate of 0 loses nothing.
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        std::uniform_real_distribution<double> unit(0, 1);
        if (unit(m_pWire->m_Rng) < m_pWire->m_dDrop)
            ++m_pWire->m_iDropped;
        else
            m_pWire->m_Queue.push_back({m_iTo, std::string(static_cast<const char*>(pData), size_t(iLength))});
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, 0);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 12655; }
    bool IsReady() override { return true; }

private:
    SWire* m_pWire;
    int m_iTo;
};

// The noise is random over 64 characters, about 6 bits each, so compression cannot take much more
// than a quarter off it: 2400 characters stay near 1800 bytes and need several parts. None of the
// characters needs escaping in an XML attribute. The type runs through 5, 6 and 7, so index 4
// gives 6.
std::string MessageText(int iIndex, int iNoiseBytes, std::mt19937& rng)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strNoise;
    for (int i = 0; i < iNoiseBytes; ++i)
        strNoise.push_back(ALPHABET[rng() % 64]);
    return "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:MaintenanceMessage kzt:Type=\"" + std::to_string(5 + iIndex % 3) +
           "\" kzt:Noise=\"" + strNoise + "\"/></kzt:Message>";
}

// Two links, each with its own hub, logger and sender, share one wire, one scheduler and the
// simulated clock. The same index names everything that belongs to one end.
class DatagramMessagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before the scheduler and the links exist, so that they see simulated time from
        // the start.
        SetStopwatchRawTicksSource(&Ticks);
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pScheduler->AddRef();
        for (int i = 0; i < 2; ++i)
        {
            m_aHubs[i].m_pScheduler = m_pScheduler;
            // The sender of end i addresses the other end: 1 - 0 = 1 and 1 - 1 = 0.
            m_apSenders[i] = new AutoDeleteSimpleObjectImpl<CWireSender>(&m_Wire, 1 - i);
            m_apSenders[i]->AddRef();
            m_apContexts[i] = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
            m_apContexts[i]->AddRef();
            m_aHubs[i].m_pContext = m_apContexts[i];
            m_apContexts[i]->StartUDPConnectionProtocol(&m_aHubs[i], i == 0, "127.0.0.1", "127.0.0.1", 12655,
                                                       &m_aLoggers[i], nullptr, cfKztBinary);
            m_apContexts[i]->InitializePacketSender(m_apSenders[i]);
            m_apContexts[i]->m_bSplitMessagePackets = true;
        }
    }
    void TearDown() override
    {
        for (int i = 0; i < 2; ++i)
        {
            m_apContexts[i]->Disconnect();
            // Runs what is due after the disconnect while the context and its sender still hold
            // the test's references.
            m_pScheduler->Poll();
            m_apContexts[i]->Release();
            m_apSenders[i]->Release();
        }
        m_pScheduler->AbortAll();
        m_pScheduler->Release();
        // Taken out last, after the scheduler and the links have been released.
        SetStopwatchRawTicksSource(nullptr);
    }

    // Delivers what is on the wire and runs what is due, for a while.
    void Pump(int iSteps, int64_t llStepMicroseconds)
    {
        for (int i = 0; i < iSteps; ++i)
        {
            // The clock moves before the poll, so whatever falls due in this step is sent and
            // delivered in the same step.
            g_llTicks.fetch_add(MicrosecondsToTicks(llStepMicroseconds));
            m_pScheduler->Poll();
            // Deliveries may put replies on the wire; the loop takes those too, so a step ends
            // with an empty wire.
            while (!m_Wire.m_Queue.empty())
            {
                // Moved out and popped before the delivery, which may itself append to the queue.
                SWire::SItem item = std::move(m_Wire.m_Queue.front());
                m_Wire.m_Queue.pop_front();
                Deliver(item.m_iTo, item.m_Bytes);
            }
        }
    }
    // Takes the bytes through the parser in a packet from the hub's pool, then returns that
    // packet, so the tests can check that the pool's used count ends at 0. A failed ASSERT leaves
    // only this helper, not the calling test.
    void Deliver(int iTo, const std::string& bytes)
    {
        CRecordingHub& hub = m_aHubs[iTo];
        SBinaryPacketFields* pPacket = hub.AllocateBinaryPacket(pacDatagram);
        ASSERT_NE(pPacket, nullptr);
        // The packet gets its own copy, since the wire item lives only for one turn of the pump's
        // loop.
        uint8_t* pOwn = pPacket->m_OwnBuffer.Reserve(bytes.size());
        memcpy(pOwn, bytes.data(), bytes.size());
        ASSERT_EQ(pPacket->ParsePacket(pOwn, static_cast<int>(bytes.size())), bppComplete);
        m_apContexts[iTo]->HandleCompressedMessagePacket(pPacket);
        pPacket->Return();
    }
    // Counts since the start of the test: events are not cleared between rounds, so expected
    // numbers must add up in the same way.
    int Handled(int iContext)
    {
        int iCount = 0;
        for (const std::string& strEvent : m_aHubs[iContext].Events())
            if (strEvent.rfind("element 8", 0) == 0)
                ++iCount;
        return iCount;
    }

    SWire m_Wire;
    IScheduler* m_pScheduler = nullptr;
    CRecordingHub m_aHubs[2];
    CTextsLogger m_aLoggers[2];
    CWireSender* m_apSenders[2] = {};
    CMessagingConnectionContext* m_apContexts[2] = {};
};

TEST_F(DatagramMessagesTest, MessagesArriveOnceAtAnyLoss)
{
    struct SCase
    {
        uint32_t m_uiSeed;
        double m_dDrop;
    };
    const SCase cases[] = {{1, 0.0}, {5, 0.05}, {9, 0.3}};
    // Kept outside the loop because Handled is cumulative. Each case adds 6 messages per
    // direction, which makes 6, 12 and then 18.
    int iExpected[2] = {0, 0};
    for (const SCase& c : cases)
    {
        // Seeded anew for each case, so its losses do not depend on how many draws the earlier
        // cases made.
        m_Wire.m_Rng.seed(c.m_uiSeed);
        m_Wire.m_dDrop = c.m_dDrop;
        std::mt19937 rng(c.m_uiSeed);
        // Both directions at once; the long ones go in three parts.
        for (int i = 0; i < 12; ++i)
        {
            const int iFrom = i % 2;
            // The long ones are 0, 4 and 8, all even, so all go from end 0 to end 1; end 1 sends
            // short ones only.
            const std::string strText = MessageText(i, i % 4 == 0 ? 2400 : 40, rng);
            ASSERT_TRUE(m_apContexts[iFrom]->SendDatagramXMLMessage(strText.data(), static_cast<int>(strText.size()),
                                                                    nullptr, 1));
            ++iExpected[1 - iFrom];
        }
        // 20000 steps of 20 ms are 400 simulated seconds, time enough for repeated resends at a
        // loss of 30 percent.
        Pump(20000, 20000);
        EXPECT_EQ(Handled(0), iExpected[0]) << "drop " << c.m_dDrop;
        EXPECT_EQ(Handled(1), iExpected[1]) << "drop " << c.m_dDrop;
        EXPECT_EQ(m_apContexts[0]->GetDatagramQueueUsed(), 0);
        EXPECT_EQ(m_apContexts[1]->GetDatagramQueueUsed(), 0);
    }
    // Proves that the lossy cases really lost something; without it the test could pass on a
    // perfect wire.
    EXPECT_GT(m_Wire.m_iDropped, 0);
    // A repeat arises when a message came through but its acknowledgement did not. Which end sees
    // it depends on the seed, so both logs are summed.
    EXPECT_GT(m_aLoggers[0].Count("Not processing packet with repeating serial number") +
                  m_aLoggers[1].Count("Not processing packet with repeating serial number"),
              0);
    EXPECT_EQ(m_aHubs[0].m_Pool.GetUsedCount(), 0);
    EXPECT_EQ(m_aHubs[1].m_Pool.GetUsedCount(), 0);
}

TEST_F(DatagramMessagesTest, TheTwentyFirstQueuedMessageIsRefused)
{
    std::mt19937 rng(3);
    // Nothing is delivered: the first message stays unacknowledged.
    for (int i = 0; i < 20; ++i)
    {
        // Sending only queues here: without Pump no acknowledgement can come back, so no place is
        // freed and messages 0 to 19 fill the queue.
        const std::string strText = MessageText(i, 10, rng);
        EXPECT_TRUE(m_apContexts[0]->SendDatagramXMLMessage(strText.data(), static_cast<int>(strText.size()), nullptr, 1));
    }
    const std::string strText = MessageText(21, 10, rng);
    EXPECT_FALSE(m_apContexts[0]->SendDatagramXMLMessage(strText.data(), static_cast<int>(strText.size()), nullptr, 1));
    EXPECT_EQ(m_aLoggers[0].Count("Message Queue Full"), 1);
    m_pScheduler->Poll();
    char szDump[512];
    const int32_t iDump = m_apContexts[0]->DumpMessageQueue(szDump, sizeof(szDump));
    ASSERT_GT(iDump, 0);
    EXPECT_NE(std::string(szDump).find("CurPackNum=1 ntcms=1"), std::string::npos) << szDump;
    EXPECT_NE(std::string(szDump).find("PacketEntry Number=1 CurSize="), std::string::npos) << szDump;
    m_Wire.m_Queue.clear();
}

// Packets a peer could send: part sequences and bodies.
TEST_F(DatagramMessagesTest, CollectedPartsAndInflatedSizeAreLimited)
{
    CMessagingConnectionContext* pContext = m_apContexts[0];
    SConnectionContextLimits limits;
    // Parts of 900 bytes: four make 3600 and fit, the fifth would make 4500. The error is expected
    // once although parts six to ten follow it.
    limits.m_uiMaxDatagramMessage = 4000;
    limits.m_uiMaxDatagramInflated = 100000;
    pContext->SetLimits(limits);
    // Builds a packet with a serial number and flags of the test's choice and delivers it to end 0
    // directly, without a sending link. In this test, parts with more to follow carry 0x20 as
    // well, and a last or single part does not.
    auto Send18 = [&](uint32_t uiSerial, uint32_t uiFlags, const std::string& payload)
    {
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetDatagramMessage(payload.data(), static_cast<int>(payload.size()), uiFlags, uiSerial, 0));
        Deliver(0, std::string(reinterpret_cast<const char*>(packet.m_pPacketBuffer),
                               static_cast<size_t>(packet.m_iPacketLength)));
    };
    // Endless "more parts" stop at the limit and the link goes on.
    for (uint32_t i = 1; i <= 10; ++i)
        Send18(i, 0x04 | 0x20, std::string(900, 'x'));
    EXPECT_EQ(m_aLoggers[0].Count("Message Buffer Allocation Error"), 1);
    // Its last part ends it without a message.
    Send18(11, 0x04, "last");
    // "last" is not compressed data, so handling it as a message of its own would have logged a
    // decompression failure.
    EXPECT_EQ(m_aLoggers[0].Count("Message Decompression Failure"), 0);
    // A body that inflates beyond its limit is dropped.
    const std::string strBomb(400000, ' ');
    std::vector<uint8_t> compressed(strBomb.size() + 100);
    // Holds the capacity going in and the compressed length coming out. The 100 extra bytes leave
    // room for data that does not shrink.
    int32_t iCompressed = static_cast<int32_t>(compressed.size());
    ASSERT_EQ(ZlibCompressBuffer(compressed.data(), iCompressed, strBomb.data(), static_cast<int32_t>(strBomb.size())),
              0);
    // Spaces compress to far less than 4000 bytes, so the limit on collected parts does not step
    // in and only the inflated size, 400000 against 100000, stops it.
    Send18(20, 0x04, std::string(reinterpret_cast<const char*>(compressed.data()), size_t(iCompressed)));
    EXPECT_EQ(m_aLoggers[0].Count("Message Decompression Failure"), 1);
    // A good message after both is handled; its repeat is only acknowledged.
    std::mt19937 rng(1);
    const std::string strText = MessageText(1, 10, rng);
    std::vector<uint8_t> good(strText.size() + 100);
    int32_t iGood = static_cast<int32_t>(good.size());
    ASSERT_EQ(ZlibCompressBuffer(good.data(), iGood, strText.data(), static_cast<int32_t>(strText.size())), 0);
    const std::string goodBody(reinterpret_cast<const char*>(good.data()), size_t(iGood));
    Send18(21, 0x04, goodBody);
    Send18(21, 0x04, goodBody);
    EXPECT_EQ(Handled(0), 1);
    EXPECT_EQ(m_aLoggers[0].Count("Not processing packet with repeating serial number"), 1);
    // The repeat was acknowledged again with serial 21.
    g_llTicks.fetch_add(MicrosecondsToTicks(1000));
    m_pScheduler->Poll();
    int iAcks = 0;
    for (const SWire::SItem& item : m_Wire.m_Queue)
    {
        SBinaryPacketFields parsed;
        ASSERT_EQ(parsed.ParsePacket(item.m_Bytes.data(), static_cast<int>(item.m_Bytes.size())), bppComplete);
        // A pure acknowledgement has the flag 0x08, the acknowledged serial and no payload.
        if (parsed.m_bptPacketType == bptDatagramMessage && (parsed.m_uiFlags & 0x08) &&
            parsed.m_uiAcknowledgeNumber == 21 && parsed.m_iPayloadLength == 0)
            ++iAcks;
    }
    EXPECT_GE(iAcks, 1);
    m_Wire.m_Queue.clear();
    EXPECT_EQ(m_aHubs[0].m_Pool.GetUsedCount(), 0);
}
} // namespace
