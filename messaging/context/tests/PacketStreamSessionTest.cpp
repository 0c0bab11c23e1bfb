// One packet stream and what it sends for the packets it is handed: the
// handshake, wrong roles and sessions, alive packets, the windows, the end,
// the statistics text.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/StreamPacketGlue.h"
#include "net/BiPacketStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace
{
// Virtual time for the stopwatch. The source is a plain function without a context argument, so
// the value lives at namespace scope, and it is not reset between tests: each test goes on from
// where the last one stopped. Only Run moves it, so a timer can only come due when a test lets
// time pass.
std::atomic<int64_t> g_llClock{5000000};
int64_t Clock()
{
    return g_llClock.load();
}

// Stands in for the network: it records each packet instead of sending it, so a test can check
// order, type and bytes.
class CCapturingSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        // The bytes are copied before the completion is called, because from then on the owner of
        // the buffer is free to reuse it. The completion runs inside Send, so for the stream each
        // packet counts as sent at once.
        m_Sent.emplace_back(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iLength);
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, 0);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 0; }
    bool IsReady() override { return m_bReady; }

    // Reduces the recorded packets to their type bytes, at offset 3 on the wire; a packet too
    // short to have one gives -1. The tests compare with plain numbers: 44 Data, 45 Ack, 46 Reset,
    // 47 Client Start, 48 Server Start, 49 End, 54 Features, 62 Alive. The session follows at
    // offset 5, and in Data and Ack packets the serial starts at offset 6.
    std::vector<int> Types() const
    {
        std::vector<int> types;
        for (const auto& bytes : m_Sent)
            types.push_back(bytes.size() > 3 ? bytes[3] : -1);
        return types;
    }
    std::vector<std::vector<uint8_t>> m_Sent;
    bool m_bReady = true;
};

// Builds one stream on a real pool, scheduler and hub, with only the clock and the sender
// replaced. Packets are passed straight to the stream's handlers. Much of what it answers goes out
// only when the scheduler is polled, so tests call Run before they look at m_Sent.
class PacketStreamSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is replaced before the scheduler and the stream exist, so neither of them ever
        // sees real time.
        SetStopwatchRawTicksSource(&Clock);
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pScheduler->AddRef();
        m_pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(&m_Pool, m_pScheduler);
        m_pHub->AddRef();
        m_pSender = new AutoDeleteThreadObjectImpl<CCapturingSender>();
        m_pSender->AddRef();
        m_pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        m_pStream->AddRef();
        m_pStream->SetHub(m_pHub);
        m_pStream->SetTransport(m_pSender);
        m_pStream->AllocatePacketMaps(512);
        // Counted after the whole setup, so the comparison in TearDown covers just the packets
        // used from here on.
        m_iFreeAtStart = m_Pool.GetNumberOfAvailablePackets();
    }
    // Also a check that runs after every test: a closed stream may leave neither a scheduled task
    // nor a missing pool packet behind. Disconnect comes first and Run(0) lets the work it
    // scheduled finish while the stream still exists. A test that takes packets itself has to give
    // them back before this point.
    void TearDown() override
    {
        m_pStream->Disconnect();
        Run(0);
        m_pStream->Release();
        int64_t llNext = 0;
        EXPECT_FALSE(m_pScheduler->GetTimeToNextTask(&llNext));
        EXPECT_EQ(m_Pool.GetNumberOfAvailablePackets(), m_iFreeAtStart);
        m_pSender->Release();
        m_pHub->Release();
        m_pScheduler->Release();
        SetStopwatchRawTicksSource(nullptr);
    }
    // Moves the clock first and then polls once, so tasks that come due within the step are run by
    // this poll. Run(0) runs what is due already without letting time pass.
    void Run(int64_t llMicroseconds)
    {
        g_llClock.fetch_add(MicrosecondsToTicks(llMicroseconds));
        m_pScheduler->Poll();
    }
    SStreamPacketFields Fields(uint32_t uiType, uint8_t bySession)
    {
        SStreamPacketFields fields;
        fields.m_uiType = uiType;
        fields.m_bySession = bySession;
        return fields;
    }
    // A received Data packet in a pool packet, as the context hands it over.
    bool DeliverData(uint8_t bySession, uint32_t uiSerial, const std::string& payload, bool* pbReturned)
    {
        SBinaryPacketFields* pPacket = m_Pool.GetAvailable();
        // Marks the packet as in use, since GetAvailable is followed by this store wherever the
        // tests take a packet.
        pPacket->m_uiPoolStatus.store(bpsLock);
        pPacket->ResetState();
        pPacket->m_bptPacketType = bptStreamData;
        pPacket->m_bySession = bySession;
        pPacket->m_uiSequence = uiSerial;
        pPacket->m_pPayloadPtr = reinterpret_cast<uint8_t*>(const_cast<char*>(payload.data()));
        pPacket->m_iPayloadLength = static_cast<int32_t>(payload.size());
        // Builds the wire form first and then reads the fields back from it, so the handler sees
        // what parsing a real packet would give. The payload string may be a temporary that ends
        // with the call, while a stored packet is read later by Receive.
        EXPECT_TRUE(pPacket->CreatePacketFromInfo());
        SStreamPacketFields fields;
        EXPECT_TRUE(FillStreamPacketFields(pPacket, fields));
        bool bReturn = true, bStored = false, bReadable = false;
        const bool bResult = m_pStream->HandleDataPacket(fields, &bReturn, &bStored, &bReadable);
        if (bReturn)
            pPacket->Return();
        *pbReturned = bReturn;
        return bResult;
    }
    // Accepts a Client Start as the server.
    void Accept(uint8_t bySession, uint32_t uiFrames = 0, uint32_t uiFeatures = 0x3)
    {
        SStreamPacketFields start = Fields(STREAM_PACKET_CLIENT_START, bySession);
        start.m_uiFrames = uiFrames;
        ASSERT_TRUE(m_pStream->HandleClientStartPacket(start));
        Run(0);
        SStreamPacketFields features = Fields(STREAM_PACKET_FEATURES, bySession);
        features.m_uiFeatures = uiFeatures;
        m_pStream->HandleFeaturesPacket(features);
        // Lifts the sending limit of an unconfirmed server, which would otherwise hold back Data
        // packets.
        m_pStream->SetConfirmed();
        // Drops the Server Start and Features answers, so tests count packets from index 0.
        m_pSender->m_Sent.clear();
    }

    // The hub keeps using this pool through the pointer given in SetUp. As a member it is
    // destroyed only after TearDown has released the hub.
    CBinaryPacketsPool m_Pool{256};
    int32_t m_iFreeAtStart = 0;
    // These four are counted references taken in SetUp; TearDown gives them up with Release, never
    // with delete.
    IScheduler* m_pScheduler = nullptr;
    CStreamPacketHub* m_pHub = nullptr;
    CCapturingSender* m_pSender = nullptr;
    CBiPacketStream* m_pStream = nullptr;
};

TEST_F(PacketStreamSessionTest, ServerAnswersClientStartWithServerStartAndFeatures)
{
    SStreamPacketFields start = Fields(STREAM_PACKET_CLIENT_START, 77);
    ASSERT_TRUE(m_pStream->HandleClientStartPacket(start));
    Run(0);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{48, 54}));
    EXPECT_EQ(m_pStream->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);
    EXPECT_EQ(m_pStream->GetSession(), 77);
    // Frames 0 is the own window: three quarters in flight at most, the
    // window in the map.
    EXPECT_EQ(m_pStream->GetMaxWriteQueueLength(), 512 * 1100);
    const auto& serverStart = m_pSender->m_Sent[0];
    ASSERT_EQ(serverStart.size(), 10u);
    EXPECT_EQ(serverStart[5], 77);
    // Window and payload size are little-endian 16-bit values: 512 is the bytes 0, 2 and 1100 is
    // 76, 4 (76 + 4 * 256).
    EXPECT_EQ(serverStart[6] | (serverStart[7] << 8), 512);
    EXPECT_EQ(serverStart[8] | (serverStart[9] << 8), 1100);
    EXPECT_EQ(m_pSender->m_Sent[1][6], 0x3);
    // The same start again (late or duplicated) is answered again without
    // dropping what the session queued.
    m_pStream->SetConfirmed();
    char abyData[100] = {};
    // On a confirmed session the Data packet leaves within Send, which is why 44 stands before the
    // repeated 48 and 54 below.
    ASSERT_EQ(m_pStream->Send(abyData, 100, nullptr), 100);
    EXPECT_FALSE(m_pStream->HandleClientStartPacket(start));
    Run(0);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{48, 54, 44, 48, 54}));
    // The 100 bytes are still unacknowledged, so they must stay queued for a resend. Had the
    // repeated start reset the session, they would be lost.
    EXPECT_EQ(m_pStream->GetCurrentWriteQueueLength(), 100);
    // Another session starts afresh.
    SStreamPacketFields other = Fields(STREAM_PACKET_CLIENT_START, 78);
    EXPECT_TRUE(m_pStream->HandleClientStartPacket(other));
    EXPECT_EQ(m_pStream->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(m_pStream->GetSession(), 78);
}

TEST_F(PacketStreamSessionTest, ClientConnectsAndRepeatsItsStartUntilAnswered)
{
    m_pSender->m_bReady = false;
    EXPECT_FALSE(m_pStream->Connect("", false, 0, nullptr));
    m_pSender->m_bReady = true;
    // Read after the refused Connect, so the check below measures the successful one alone. The
    // cast there lets 255 + 1 wrap to 0.
    const uint8_t bySessionBefore = m_pStream->GetSession();
    ASSERT_TRUE(m_pStream->Connect("", false, 0, nullptr));
    const uint8_t bySession = m_pStream->GetSession();
    EXPECT_EQ(bySession, static_cast<uint8_t>(bySessionBefore + 1));
    Run(0);
    // The first start goes out at once, the second when two seconds pass without an answer.
    Run(2000000);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{47, 47}));
    // Another session's answer is ignored; the repetition goes on.
    SStreamPacketFields wrong = Fields(STREAM_PACKET_SERVER_START, static_cast<uint8_t>(bySession + 1));
    EXPECT_FALSE(m_pStream->HandleServerStartPacket(wrong));
    EXPECT_EQ(m_pStream->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);
    SStreamPacketFields answer = Fields(STREAM_PACKET_SERVER_START, bySession);
    answer.m_uiFrames = 256;
    EXPECT_TRUE(m_pStream->HandleServerStartPacket(answer));
    EXPECT_EQ(m_pStream->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);
    Run(0);
    // Four more seconds without a third 47 show that the accepted answer stopped the repetition;
    // only Features were added.
    Run(4000000);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{47, 47, 54}));
    // A Client Start at a client is answered with one End, not two.
    SStreamPacketFields misplaced = Fields(STREAM_PACKET_CLIENT_START, 9);
    EXPECT_FALSE(m_pStream->HandleClientStartPacket(misplaced));
    // Both arrive before the scheduler runs, so the second finds an End still pending. That End
    // carries session 9 from the misplaced start, not the client's own.
    EXPECT_FALSE(m_pStream->HandleClientStartPacket(misplaced));
    Run(0);
    EXPECT_EQ(m_pSender->Types().back(), 49);
    EXPECT_EQ(m_pSender->m_Sent.back()[5], 9);
    EXPECT_EQ(m_pSender->m_Sent.size(), 4u);
    // Reconnecting counts the session on, 255 wrapping to 0.
    for (int i = 0; i < 300 && m_pStream->GetSession() != 255; ++i)
        m_pStream->Reconnect();
    ASSERT_EQ(m_pStream->GetSession(), 255);
    EXPECT_EQ(m_pStream->Reconnect(), RECONNECT_STARTED);
    EXPECT_EQ(m_pStream->GetSession(), 0);
    EXPECT_EQ(m_pStream->GetConnectionStatus(), CONNECTION_STATUS_CONNECTING);
}

TEST_F(PacketStreamSessionTest, WrongSessionsGetOneResetInFlight)
{
    Accept(5);
    bool bReturned = false;
    EXPECT_FALSE(DeliverData(6, 0, "x", &bReturned));
    // Two wrong packets before one Run must share a single Reset. It is the bare 6-byte header and
    // names the refused session 6, not the current 5.
    EXPECT_FALSE(DeliverData(6, 1, "y", &bReturned));
    EXPECT_TRUE(bReturned);
    Run(0);
    ASSERT_EQ(m_pSender->Types(), (std::vector<int>{46}));
    EXPECT_EQ(m_pSender->m_Sent[0].size(), 6u);
    EXPECT_EQ(m_pSender->m_Sent[0][5], 6);
    // An Alive of another session comes back as a Reset of that session.
    SBinaryPacketFields* pAlive = m_Pool.GetAvailable();
    pAlive->m_uiPoolStatus.store(bpsLock);
    pAlive->ResetState();
    pAlive->m_bptPacketType = bptStreamAlive;
    pAlive->m_bySession = 8;
    ASSERT_TRUE(pAlive->CreatePacketFromInfo());
    SStreamPacketFields fields;
    ASSERT_TRUE(FillStreamPacketFields(pAlive, fields));
    bool bReturn = true;
    EXPECT_FALSE(m_pStream->MatchAlivePacket(fields, &bReturn));
    // False means the stream has taken the packet over, so the test must not return it; the pool
    // count in TearDown shows that it comes back.
    EXPECT_FALSE(bReturn);
    Run(0);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{46, 46}));
    EXPECT_EQ(m_pSender->m_Sent[1][5], 8);
    EXPECT_TRUE(m_pStream->IsCurrentSession(5));
    EXPECT_FALSE(m_pStream->IsCurrentSession(6));
}

TEST_F(PacketStreamSessionTest, DataBeyondTheWindowIsDroppedAndOldDataAcknowledgedAgain)
{
    Accept(1, 0, 0x2);  // the peer takes no Multi-Ack: one Ack per packet
    bool bReturned = false;
    // With nothing received yet the window covers serials 0 to 511, so 512 is the first one
    // outside. It gets no Ack either: the two 45s below belong to serials 0 and 2.
    EXPECT_FALSE(DeliverData(1, 512, "far", &bReturned));
    EXPECT_TRUE(bReturned);
    EXPECT_TRUE(DeliverData(1, 0, "abc", &bReturned));
    EXPECT_FALSE(bReturned);
    // Serial 1 is missing, so this packet is stored and acknowledged but not readable. Receive
    // therefore stops after the 3 bytes of serial 0, although 6 have arrived.
    EXPECT_TRUE(DeliverData(1, 2, "ghi", &bReturned));
    EXPECT_EQ(m_pStream->GetReadQueueState(), READ_QUEUE_INPUT_SIGNALLED);
    char abyBuffer[16] = {};
    EXPECT_EQ(m_pStream->Receive(abyBuffer, sizeof(abyBuffer)), 3);
    EXPECT_EQ(std::string(abyBuffer, 3), "abc");
    EXPECT_EQ(m_pStream->GetReadQueueState(), READ_QUEUE_OPEN);
    Run(0);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{45, 45}));
    // Success with the packet returned: nothing is stored twice, yet the Ack must be repeated,
    // since a peer that missed the first one would go on resending.
    EXPECT_TRUE(DeliverData(1, 0, "abc", &bReturned));  // behind: acknowledged again
    EXPECT_TRUE(bReturned);
    Run(0);
    ASSERT_EQ(m_pSender->Types(), (std::vector<int>{45, 45, 45}));
    EXPECT_EQ(m_pSender->m_Sent[2][6], 0);
    char szStatistics[512];
    m_pStream->FormatStatistics(szStatistics, sizeof(szStatistics));
    // Percentages are cut to whole numbers: 2 of 3 gives 66 and 1 of 3 gives 33. The packet beyond
    // the window counts as neither new nor old.
    EXPECT_NE(std::string(szStatistics).find("New-Data=2 (66%) Old-Data=1 (33%)"), std::string::npos)
        << szStatistics;
    // Filling the gap makes serials 1 and 2 readable together, 3 + 3 = 6 bytes in one Receive.
    EXPECT_TRUE(DeliverData(1, 1, "def", &bReturned));
    EXPECT_EQ(m_pStream->GetAvailableReadQueueLength(), 6);
    EXPECT_EQ(m_pStream->Receive(abyBuffer, sizeof(abyBuffer)), 6);
    EXPECT_EQ(std::string(abyBuffer, 6), "defghi");
}

TEST_F(PacketStreamSessionTest, SendCutsJoinsAndRespectsTheWindow)
{
    char abyData[1101] = {};
    EXPECT_EQ(m_pStream->Send(abyData, 10, nullptr), 0);  // not connected
    Accept(3, 0, 0x3);
    EXPECT_EQ(m_pStream->Send(abyData, 0, nullptr), 0);
    EXPECT_EQ(m_pStream->Send(abyData, 1100, nullptr), 1100);
    // One byte over the payload limit is cut into 1100 + 1, serials 1 and 2. A Data packet has 12
    // bytes before its payload, hence sizes 1112 and 13. The queue then holds 1100 + 1101 = 2201
    // payload bytes, headers not counted.
    EXPECT_EQ(m_pStream->Send(abyData, 1101, nullptr), 1101);
    ASSERT_EQ(m_pSender->m_Sent.size(), 3u);
    EXPECT_EQ(m_pSender->m_Sent[0].size(), 1112u);
    EXPECT_EQ(m_pSender->m_Sent[2].size(), 13u);
    EXPECT_EQ(m_pSender->m_Sent[2][6], 2);  // serial 2
    EXPECT_EQ(m_pStream->GetCurrentWriteQueueLength(), 2201);
    // The peer acknowledges all three at once.
    uint8_t abySerials[12] = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    SStreamPacketFields multi = Fields(STREAM_PACKET_MULTI_ACK, 3);
    multi.m_uiCount = 3;
    multi.m_pWireSerials = abySerials;
    bool bEmpty = false, bAcknowledged = false, bSpace = false;
    EXPECT_TRUE(m_pStream->HandleMultiAckPacket(multi, &bEmpty, &bAcknowledged, &bSpace));
    EXPECT_TRUE(bEmpty && bAcknowledged && bSpace);
    EXPECT_TRUE(m_pStream->IsOutputQueueEmpty());
    EXPECT_EQ(m_pStream->GetCurrentWriteQueueLength(), 0);
    // The same again changes only Old-Ack.
    bAcknowledged = false;
    EXPECT_TRUE(m_pStream->HandleMultiAckPacket(multi, &bEmpty, &bAcknowledged, &bSpace));
    EXPECT_FALSE(bAcknowledged);
}

TEST_F(PacketStreamSessionTest, AnUnconfirmedServerSendsThreeTimesItsInputUntilAcknowledged)
{
    SStreamPacketFields start = Fields(STREAM_PACKET_CLIENT_START, 6);
    ASSERT_TRUE(m_pStream->HandleClientStartPacket(start));
    Run(0);
    SStreamPacketFields features = Fields(STREAM_PACKET_FEATURES, 6);
    features.m_uiFeatures = 0x2;
    m_pStream->HandleFeaturesPacket(features);
    EXPECT_FALSE(m_pStream->IsConfirmed());
    // 20 bytes in, 20 out (Server Start, Features): one Data packet may go
    // past the budget, the next ones wait.
    std::vector<char> data(1100 * 3, 'a');
    // The whole write is accepted and queued, though just one packet leaves. The budget is 3 * 20
    // = 60 bytes with 20 spent, so the first 1112-byte packet may still start; after it the budget
    // is overdrawn.
    EXPECT_EQ(m_pStream->Send(data.data(), static_cast<int>(data.size()), nullptr), 3300);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{48, 54, 44}));
    Run(3000000);
    Run(3000000);
    // Only the first one again, on its resend timer.
    ASSERT_GT(m_pSender->m_Sent.size(), 3u);
    for (size_t i = 2; i < m_pSender->m_Sent.size(); ++i)
        EXPECT_EQ(m_pSender->m_Sent[i][6], 0);
    const size_t uiBefore = m_pSender->m_Sent.size();
    // Its acknowledgement confirms the session: the rest follows.
    SStreamPacketFields ack = Fields(STREAM_PACKET_ACK, 6);
    ack.m_uiSerial = 0;
    bool bEmpty = false, bAcknowledged = false, bSpace = false;
    EXPECT_TRUE(m_pStream->HandleAckPacket(ack, &bEmpty, &bAcknowledged, &bSpace));
    EXPECT_TRUE(m_pStream->IsConfirmed());
    // Several passes give the held packets time to go out, while the clock stands still so that no
    // resend timer can add to the count.
    Run(0);
    Run(0);
    Run(0);
    ASSERT_EQ(m_pSender->m_Sent.size(), uiBefore + 2);
    EXPECT_EQ(m_pSender->m_Sent[uiBefore][6], 1);
    EXPECT_EQ(m_pSender->m_Sent[uiBefore + 1][6], 2);
}

TEST_F(PacketStreamSessionTest, NothingIsNumberedWhenThePoolCannotGiveEveryPacket)
{
    Accept(4);
    // Leave fewer free packets than one write needs.
    std::vector<SBinaryPacketFields*> taken;
    // The write below needs 3300 / 1100 = 3 packets, so 2 free ones fall just short.
    while (m_Pool.GetNumberOfAvailablePackets() > 2)
    {
        SBinaryPacketFields* pPacket = m_Pool.GetAvailable();
        pPacket->m_uiPoolStatus.store(bpsLock);
        taken.push_back(pPacket);
    }
    std::vector<char> data(1100 * 3, 'q');
    // All or nothing: the refusal must not use up serials, because the peer would wait for numbers
    // that are never sent.
    EXPECT_EQ(m_pStream->Send(data.data(), static_cast<int>(data.size()), nullptr), 0);
    for (SBinaryPacketFields* pPacket : taken)
        pPacket->Return();
    EXPECT_EQ(m_pStream->Send(data.data(), 10, nullptr), 10);
    ASSERT_EQ(m_pSender->m_Sent.size(), 1u);
    // The first Data packet after the refusal still has serial 0.
    EXPECT_EQ(m_pSender->m_Sent[0][6], 0);
}

TEST_F(PacketStreamSessionTest, AlivePacketsNeedTheFeatureAndAScheduler)
{
    // Features without the Alive bit 0x2, so the request is refused until a later Features packet
    // adds it.
    Accept(2, 0, 0x1);
    EXPECT_FALSE(m_pStream->RequestAlivePacket());
    SStreamPacketFields features = Fields(STREAM_PACKET_FEATURES, 2);
    features.m_uiFeatures = 0x3;
    EXPECT_TRUE(m_pStream->HandleFeaturesPacket(features));
    EXPECT_TRUE(m_pStream->RequestAlivePacket());
    Run(0);
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{62}));
    // The End is recorded without a Run, so Disconnect sends it directly here. The second
    // Disconnect below must add nothing, and TearDown calls it once more.
    m_pStream->Disconnect();
    EXPECT_EQ(m_pSender->Types(), (std::vector<int>{62, 49}));
    // Without the scheduler there is nothing to send it from.
    EXPECT_FALSE(m_pStream->RequestAlivePacket());
    m_pStream->Disconnect();
    EXPECT_EQ(m_pSender->m_Sent.size(), 2u);
}

TEST_F(PacketStreamSessionTest, FreshStatisticsAndSerialWrap)
{
    char szStatistics[1024];
    m_pStream->FormatStatistics(szStatistics, sizeof(szStatistics));
    const std::string strText = szStatistics;
    // Before anything is measured, all round-trip values show the starting 500 ms.
    EXPECT_NE(strText.find("LastRTT=500ms MinRTT=500ms MaxRTT=500ms"), std::string::npos) << strText;
    // With no packets at all the share is printed as 100% instead of dividing by zero.
    EXPECT_NE(strText.find("New-Data=0 (100%) Old-Data=0 (100%)"), std::string::npos) << strText;
    EXPECT_NE(strText.find("Multi-Acks=0 (100%)"), std::string::npos) << strText;
    EXPECT_FALSE(m_pStream->IsNearSerialWrap());  // a server never renews
}
} // namespace

// A server session ended to make room sends its End only once its peer has
// confirmed it; without the request every session ends with one End.
TEST_F(PacketStreamSessionTest, AnUnconfirmedSessionMadeRoomForEndsWithoutEnd)
{
    // One row per combination of the two flags; only a requested skip on an unconfirmed session
    // may end silently.
    struct SCase
    {
        bool m_bSkipRequested;
        bool m_bConfirmed;
        std::vector<int> m_Expected;
    };
    const SCase cases[] = {
        {false, false, {49}},
        {false, true, {49}},
        {true, false, {}},
        {true, true, {49}},
    };
    uint8_t bySession = 20;
    for (const SCase& c : cases)
    {
        // Each row gets its own stream on the fixture's hub and sender. The fixture's stream never
        // connects here, so all recorded packets come from this one.
        auto* pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        pStream->AddRef();
        pStream->SetHub(m_pHub);
        pStream->SetTransport(m_pSender);
        pStream->AllocatePacketMaps(512);
        ASSERT_TRUE(pStream->HandleClientStartPacket(Fields(STREAM_PACKET_CLIENT_START, ++bySession)));
        Run(0);
        if (c.m_bConfirmed)
            pStream->SetConfirmed();
        if (c.m_bSkipRequested)
            pStream->SkipEndUnlessConfirmed();
        // The handshake answers were sent by the Run above; clearing them leaves only what
        // Disconnect causes.
        m_pSender->m_Sent.clear();
        pStream->Disconnect();
        Run(0);
        EXPECT_EQ(m_pSender->Types(), c.m_Expected) << c.m_bSkipRequested << c.m_bConfirmed;
        // The stream is closed in every row, also when the peer is not told.
        EXPECT_EQ(pStream->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
        pStream->Release();
    }
}
