// The hub's datagram intake: what unknown senders get back, the caps on
// replies and records, the pool after every datagram, and the dispatch table
// of a known link's packets.

#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/AddressRateLimits.h"
#include "messaging/core/tests/HubTestTools.h"
#include "net/ConnectionInterfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct SSent
{
    std::string m_Address;
    int m_iPort = 0;
    std::vector<uint8_t> m_Bytes;
};

// What the hub sent through senders of the fake endpoint.
struct SSentLog
{
    std::mutex m_Mutex;
    std::vector<SSent> m_Sent;

    size_t Count()
    {
        std::lock_guard lock(m_Mutex);
        return m_Sent.size();
    }
    SSent Get(size_t i)
    {
        std::lock_guard lock(m_Mutex);
        return m_Sent.at(i);
    }
};

class CFakeSender : public IPacketsSender
{
public:
    explicit CFakeSender(SSentLog* pLog) : m_pLog(pLog) {}
    void Disconnect() override {}
    bool SetDestination(const char* szHost, bool, bool, int iPort) override
    {
        m_Address = szHost ? szHost : "";
        m_iPort = iPort;
        return true;
    }
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        std::lock_guard lock(m_pLog->m_Mutex);
        const auto* p = static_cast<const uint8_t*>(pData);
        m_pLog->m_Sent.push_back({m_Address, m_iPort, std::vector<uint8_t>(p, p + iLength)});
        return iLength;
    }
    const char* GetDestinationAddress() override { return m_Address.c_str(); }
    int GetLocalPort() override { return 12655; }
    bool IsReady() override { return true; }

private:
    SSentLog* m_pLog;
    std::string m_Address;
    int m_iPort = 0;
};

class CFakeReceiver : public IPacketsReceiver
{
public:
    void Disconnect() override {}
    IPacketsSender* CreateSender() override { return new AutoDeleteThreadObjectImpl<CFakeSender>(&m_Log); }
    int GetPort() override { return 12655; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    const char16_t* GetInterfaceName() override { return u"lo"; }

    SSentLog m_Log;
};

std::vector<uint8_t> Packet(uint8_t byType, std::vector<uint8_t> body = {})
{
    // The header goes in front of the body: appending to a five-byte vector
    // trips a false array-bounds warning of the compiler.
    const uint8_t header[] = {'K', 'Z', 'T', byType, 2};
    body.insert(body.begin(), std::begin(header), std::end(header));
    return body;
}

class PacketIntake : public CLoggedHubTest
{
protected:
    void SetUp() override
    {
        CLoggedHubTest::SetUp();
        m_iPoolUsed = m_pHub->GetBinaryPacketsPoolUsed();
    }
    void TearDown() override
    {
        EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolUsed) << "a datagram left a packet out of the pool";
        CLoggedHubTest::TearDown();
    }
    // Through a buffer the hub lends, as the datagram endpoint does.
    void Receive(const std::vector<uint8_t>& bytes, const char* szSender = "192.0.2.7", int iPort = 40000)
    {
        void* pBuffer = nullptr;
        int iSize = 0;
        IReturnablePacket* pPacket = m_pHub->AllocatePacketBuffer(&pBuffer, &iSize);
        ASSERT_NE(pPacket, nullptr);
        ASSERT_GE(iSize, static_cast<int>(bytes.size()));
        if (!bytes.empty())
            std::memcpy(pBuffer, bytes.data(), bytes.size());
        m_pHub->ProcessPacket(&m_Receiver, nullptr, szSender, iPort, pBuffer, static_cast<int>(bytes.size()), pPacket);
    }
    // Through the endpoint's own buffer.
    void ReceiveUnlent(const std::vector<uint8_t>& bytes, const char* szSender = "192.0.2.7", int iPort = 40000)
    {
        m_pHub->ProcessPacket(&m_Receiver, nullptr, szSender, iPort, bytes.data(), static_cast<int>(bytes.size()),
                              nullptr);
    }

    CStaticStickyImpl<CFakeReceiver> m_Receiver;
    int32_t m_iPoolUsed = 0;
};
} // namespace

TEST_F(PacketIntake, UnknownSendersGetTheirReplies)
{
    struct SCase
    {
        std::vector<uint8_t> m_Datagram;
        // Empty: no reply.
        std::vector<uint8_t> m_Reply;
    };
    // A reset of the traditional session: type 18, flags 0x10, serial and
    // acknowledgement 0, no payload (19 bytes).
    const std::vector<uint8_t> reset = Packet(18, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const SCase cases[] = {
        {Packet(9), reset},                                    // a keep-alive of no session
        {Packet(16), Packet(17)},                              // probe
        {Packet(17), {}},                                      // probe reply
        {Packet(46, {3}), {}},                                 // stream reset
        {Packet(45, {3, 0, 0, 0, 0}), Packet(46, {3})},        // stream acknowledgement: stream reset back
        {Packet(18, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}}, // a reset is not answered
    };
    for (const SCase& c : cases)
    {
        const size_t uiBefore = m_Receiver.m_Log.Count();
        Receive(c.m_Datagram);
        const size_t uiAfter = m_Receiver.m_Log.Count();
        if (c.m_Reply.empty())
        {
            EXPECT_EQ(uiAfter, uiBefore) << "type " << int(c.m_Datagram[3]);
            continue;
        }
        ASSERT_EQ(uiAfter, uiBefore + 1) << "type " << int(c.m_Datagram[3]);
        const SSent sent = m_Receiver.m_Log.Get(uiBefore);
        EXPECT_EQ(sent.m_Address, "192.0.2.7");
        EXPECT_EQ(sent.m_iPort, 40000);
        EXPECT_EQ(sent.m_Bytes, c.m_Reply) << "type " << int(c.m_Datagram[3]);
    }
    EXPECT_EQ(m_Receiver.m_Log.Get(0).m_Bytes.size(), 19u);
    EXPECT_EQ(m_Captured.LevelOf("Invalid context packet rejection"), LOG_LEVEL_UNDEFINED);
    EXPECT_EQ(m_Captured.LevelOf("Sending packet stream reset due to missing context"), LOG_LEVEL_WARNING);
}

TEST_F(PacketIntake, JunkIsLoggedWithItsAllocationCode)
{
    Receive({0x41, 0x42, 0x43});
    ReceiveUnlent(std::vector<uint8_t>(41, 0x58));
    EXPECT_EQ(m_Receiver.m_Log.Count(), 0u);
    EXPECT_EQ(m_Captured.LevelOf("Invalid packet received"), LOG_LEVEL_WARNING);
    EXPECT_NE(m_Captured.LevelOf("kzt:Name=\"Type\" kzt:Value=\"56\""), -1);
    EXPECT_NE(m_Captured.LevelOf("kzt:Name=\"Buffer\" kzt:Value=\"414243\""), -1);
    EXPECT_NE(m_Captured.LevelOf("kzt:Name=\"Type\" kzt:Value=\"59\""), -1);
    // The 41-byte one has no bytes in its record.
    EXPECT_EQ(m_Captured.LevelOf("585858"), -1);
}

TEST_F(PacketIntake, CutAndOverlongPacketsAreDroppedWithThePoolUnchanged)
{
    // Every type cut after each length, and a routed type with 51 hops. (A
    // stream client start that parses makes a link, which keeps packets of
    // its own: not here.)
    for (int iType = 1; iType <= 68; ++iType)
        for (int iLength = 0; iLength < 12 && iType != bptStreamClientStart; ++iLength)
        {
            std::vector<uint8_t> bytes = Packet(static_cast<uint8_t>(iType), std::vector<uint8_t>(iLength, 0));
            ReceiveUnlent(bytes, "192.0.2.9", 1000 + iType);
        }
    std::vector<uint8_t> routed = Packet(66, {51});
    routed.resize(routed.size() + 51 * 4 + 16, 1);
    Receive(routed);
    EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolUsed);
}

TEST_F(PacketIntake, RepliesToOneAddressAreCappedPerSecond)
{
    SHubLinkLimits limits;
    limits.m_iUnknownSenderRepliesPerSecond = 20;
    limits.m_iInvalidPacketLogsPerSecond = 10;
    m_pHub->SetLinkLimits(limits);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        Receive(Packet(9));
    const size_t uiFirst = m_Receiver.m_Log.Count();
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // At once the allowance's burst; on a slow run more, never beyond 20 a
    // second.
    EXPECT_GE(uiFirst, static_cast<size_t>(CAddressRateLimiter::GetBurst(20)));
    EXPECT_LE(static_cast<double>(uiFirst), 20 * std::max(1.0, dSeconds));
    // Another address has its own allowance.
    Receive(Packet(16), "192.0.2.99");
    EXPECT_EQ(m_Receiver.m_Log.Count(), uiFirst + 1);
}

TEST_F(PacketIntake, RepliesToAllAddressesTogetherAreCappedPerSecond)
{
    SHubLinkLimits limits;
    limits.m_iUnknownSenderRepliesPerSecond = 20;
    limits.m_iUnknownSenderRepliesInAllPerSecond = 50;
    m_pHub->SetLinkLimits(limits);
    // Each address stays within its own allowance; together they do not.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 5; ++j)
            Receive(Packet(9), ("192.0.2." + std::to_string(i + 1)).c_str());
    const size_t uiReplies = m_Receiver.m_Log.Count();
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(uiReplies, static_cast<size_t>(CAddressRateLimiter::GetBurst(50)));
    EXPECT_LE(static_cast<double>(uiReplies), 50 * std::max(1.0, dSeconds));
    EXPECT_EQ(m_pHub->GetLinkLimits().m_iUnknownSenderRepliesInAllPerSecond, 50);
}

namespace
{
// Datagrams that make links: the links keep pool packets until the hub
// stops, so the pool is not compared before that.
class PacketIntakeLinks : public PacketIntake
{
protected:
    void TearDown() override { CLoggedHubTest::TearDown(); }
};
} // namespace

// Anyone can send Client Starts under any address: the records of sessions
// their peers never confirmed (begun, answered, ended to make room) are
// limited per second, with a count of those left out.
TEST_F(PacketIntakeLinks, RecordsOfUnconfirmedSessionsAreLimitedPerSecond)
{
    SHubLinkLimits limits;
    limits.m_iUnconfirmedSessionLogsPerSecond = 3;
    limits.m_iMaxUnconfirmedDatagramSessions = 4;
    m_pHub->SetLinkLimits(limits);
    EXPECT_EQ(m_pHub->GetLinkLimits().m_iUnconfirmedSessionLogsPerSecond, 3);
    constexpr int STARTS = 60;
    for (int i = 0; i < STARTS; ++i)
        Receive(Packet(bptStreamClientStart, {static_cast<uint8_t>(i), 0x00, 0x02, 0x4C, 0x04}),
                ("198.51.100." + std::to_string(1 + i)).c_str());
    struct SCase
    {
        const char* m_szText;
        int m_iMade; // records there would be without the limit
    };
    const SCase cases[] = {
        {"Binary Packet Stream Session Beginning", STARTS},
        {"Client start packet stream", STARTS},
        {"Disconnecting packet stream.", STARTS - 4},
    };
    for (const SCase& c : cases)
    {
        const int iWritten = m_Captured.CountOf(c.m_szText);
        // All within one second, or at most over a few of them on a slow run.
        EXPECT_GE(iWritten, 3) << c.m_szText;
        EXPECT_LE(iWritten, 12) << c.m_szText;
        EXPECT_LT(iWritten, c.m_iMade) << c.m_szText;
    }
    // A second later the first record of each kind counts those left out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Receive(Packet(bptStreamClientStart, {7, 0x00, 0x02, 0x4C, 0x04}), "198.51.100.200");
    EXPECT_GE(m_Captured.CountOf("kzt:Name=\"Left out\""), 3);
}

// A session ended to make room before its peer confirmed anything says
// nothing to the address it was made for: no stream End (type 49).
TEST_F(PacketIntakeLinks, UnconfirmedSessionsEndedToMakeRoomSendNoEnd)
{
    SHubLinkLimits limits;
    limits.m_iMaxUnconfirmedDatagramSessions = 4;
    limits.m_iUnconfirmedSessionLogsPerSecond = 1000;
    m_pHub->SetLinkLimits(limits);
    for (int i = 0; i < 30; ++i)
        Receive(Packet(bptStreamClientStart, {static_cast<uint8_t>(i), 0x00, 0x02, 0x4C, 0x04}),
                ("198.51.100." + std::to_string(1 + i)).c_str());
    EXPECT_EQ(m_Captured.CountOf("Disconnecting packet stream."), 26);
    for (size_t i = 0; i < m_Receiver.m_Log.Count(); ++i)
    {
        const SSent sent = m_Receiver.m_Log.Get(i);
        ASSERT_GE(sent.m_Bytes.size(), 4u);
        EXPECT_NE(sent.m_Bytes[3], bptStreamEnd) << "to " << sent.m_Address;
    }
}

namespace
{
// The most of the times (sorted, microseconds) that fall into one second,
// wherever that second begins.
size_t MostInOneSecond(const std::vector<int64_t>& times)
{
    size_t uiMost = 0;
    size_t uiFirst = 0;
    for (size_t i = 0; i < times.size(); ++i)
    {
        while (times[i] - times[uiFirst] >= 1000000)
            ++uiFirst;
        uiMost = std::max(uiMost, i - uiFirst + 1);
    }
    return uiMost;
}
} // namespace

// Floods on a simulated clock: every address sends evenly at its rate. No
// second, wherever it begins, sees more answers than the limits, to one
// address or to all; over the whole flood the average stays within them too;
// and a flood beyond them still gets at least what the allowances refill.
TEST(AddressRateLimits, NoSecondSeesMoreThanTheLimits)
{
    struct SCase
    {
        int32_t m_iPerAddress;
        int32_t m_iInAll;
        int m_iAddresses;
        int m_iSendsPerSecond;  // from each address
        double m_dSeconds;
    };
    const SCase cases[] = {
        {20, 1000, 64, 312, 6.62},   // every address beyond its own 20, all of them beyond 1,000
        {20, 1000, 10, 300, 3.3},    // the per-address allowance bites first
        {20, 1000, 100, 6, 2.5},     // everyone within both: nothing held back
        {5, 3, 1, 1000, 2.05},       // one address, the smaller allowance of the two
        {2, 1000, 2, 50, 3.5},       // the smallest burst, one
        {1000, 1000, 1, 100000, 1.5},
    };
    for (const SCase& c : cases)
    {
        CAddressRateLimiter limiter;
        std::vector<int64_t> all;
        std::vector<std::vector<int64_t>> perAddress(static_cast<size_t>(c.m_iAddresses));
        const int64_t llStep = 1000000 / c.m_iSendsPerSecond;
        const int64_t llEnd = static_cast<int64_t>(c.m_dSeconds * 1e6);
        int64_t llOffered = 0;
        for (int64_t llNow = 5000000; llNow < 5000000 + llEnd; llNow += llStep)
            for (int i = 0; i < c.m_iAddresses; ++i)
            {
                ++llOffered;
                if (limiter.Admit(("198.51.100." + std::to_string(i)).c_str(), c.m_iPerAddress, c.m_iInAll, llNow))
                {
                    all.push_back(llNow);
                    perAddress[static_cast<size_t>(i)].push_back(llNow);
                }
            }
        const std::string label = std::to_string(c.m_iPerAddress) + "/" + std::to_string(c.m_iInAll) + " from " +
                                  std::to_string(c.m_iAddresses);
        EXPECT_LE(MostInOneSecond(all), static_cast<size_t>(c.m_iInAll)) << label;
        EXPECT_LE(static_cast<double>(all.size()), c.m_iInAll * c.m_dSeconds) << label;
        for (const auto& times : perAddress)
        {
            EXPECT_LE(MostInOneSecond(times), static_cast<size_t>(c.m_iPerAddress)) << label;
            EXPECT_LE(static_cast<double>(times.size()), c.m_iPerAddress * c.m_dSeconds) << label;
        }
        const double dRefilled =
            std::min<double>(CAddressRateLimiter::GetRefillPerSecond(c.m_iInAll),
                             static_cast<double>(c.m_iAddresses) *
                                 CAddressRateLimiter::GetRefillPerSecond(c.m_iPerAddress)) *
            (c.m_dSeconds - 0.01);
        EXPECT_GE(static_cast<double>(all.size()), std::min<double>(static_cast<double>(llOffered), dRefilled))
            << label;
    }
}

TEST(AddressRateLimits, ABurstGetsAQuarterAndNoAllowanceAdmitsNothing)
{
    constexpr int32_t ALL = 1 << 30;
    struct SCase
    {
        int32_t m_iPerAddress;
        int32_t m_iInAll;
        int m_iExpected;
    };
    const SCase cases[] = {{20, ALL, 5}, {5, ALL, 1}, {1, ALL, 1}, {1000, 300, 75}, {0, ALL, 0}, {5, 0, 0}};
    for (const SCase& c : cases)
    {
        CAddressRateLimiter limiter;
        int iAdmitted = 0;
        for (int i = 0; i < 100; ++i)
            iAdmitted += limiter.Admit("a", c.m_iPerAddress, c.m_iInAll, 1000) ? 1 : 0;
        EXPECT_EQ(iAdmitted, c.m_iExpected) << c.m_iPerAddress << "/" << c.m_iInAll;
    }
}

TEST(AddressRateLimits, TheTableForgetsRefilledAddressesAndSharesBeyondItsSize)
{
    constexpr int32_t ALL = 1 << 30;
    CAddressRateLimiter limiter;
    auto AdmitFresh = [&](const std::string& prefix, size_t uiCount, int64_t llNow) {
        int iAdmitted = 0;
        for (size_t i = 0; i < uiCount; ++i)
            iAdmitted += limiter.Admit((prefix + std::to_string(i)).c_str(), 5, ALL, llNow) ? 1 : 0;
        return iAdmitted;
    };
    // Fresh addresses beyond the table share one allowance.
    EXPECT_EQ(AdmitFresh("a", CAddressRateLimiter::MAX_ADDRESSES + 100, 1000),
              static_cast<int>(CAddressRateLimiter::MAX_ADDRESSES) + CAddressRateLimiter::GetBurst(5));
    // Once their buckets filled again the first ones are forgotten: as many
    // new addresses get an allowance of their own.
    EXPECT_EQ(AdmitFresh("b", CAddressRateLimiter::MAX_ADDRESSES, 1001000),
              static_cast<int>(CAddressRateLimiter::MAX_ADDRESSES));
    // An address still in the table keeps its own bucket, emptied above.
    EXPECT_FALSE(limiter.Admit("b0", 5, ALL, 1001000));
}

TEST(LogRateLimits, RecordsPerSecondWithTheCountLeftOut)
{
    CLogRateLimiter log;
    int32_t iLeftOut = -1;
    EXPECT_TRUE(log.Admit(2, 0, &iLeftOut));
    EXPECT_EQ(iLeftOut, 0);
    EXPECT_TRUE(log.Admit(2, 10, &iLeftOut));
    EXPECT_FALSE(log.Admit(2, 20, &iLeftOut));
    EXPECT_FALSE(log.Admit(2, 30, &iLeftOut));
    EXPECT_TRUE(log.Admit(2, 1000020, &iLeftOut));
    EXPECT_EQ(iLeftOut, 2);
}

// The type table of a link's packets: which types it knows (true, also when
// a check then drops the packet) and that every packet of a link that speaks
// for no device returns to the pool.
TEST_F(PacketIntake, ContextPacketTypeTable)
{
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    // A viewer's link without a login: the access checks refuse it.
    pContext->m_bServerSide = true;
    const std::set<int> known = {1,  2,  4,  5,  6,  7,  8,  9,  11, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                 29, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41, 42, 43, 50, 51, 52, 55, 63, 64, 65, 66, 68};
    for (int iType = 0; iType <= 70; ++iType)
    {
        SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(pacTcpFramePacket);
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_bptPacketType = static_cast<uint32_t>(iType);
        pPacket->m_iDeviceID = 1001;
        bool bRelease = true;
        const bool bKnown = m_pHub->ProcessContextPacket(pContext, pPacket, &bRelease);
        EXPECT_EQ(bKnown, known.count(iType) == 1) << "type " << iType;
        if (bRelease)
            pPacket->Return();
        EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), m_iPoolUsed) << "type " << iType;
    }
    pContext->Release();
}

TEST_F(PacketIntake, AnExhaustedPoolIsDumpedOnceAndTheDatagramLost)
{
    m_pHub->SetBinaryPacketsPoolSize(16);
    std::vector<SBinaryPacketFields*> held;
    // Every packet is in a send: the recovery can take none of them back.
    while (SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(pacDatagram))
    {
        pPacket->m_iPendingTransports = 1;
        held.push_back(pPacket);
    }
    ASSERT_EQ(held.size(), 16u);
    ReceiveUnlent(Packet(9));
    ReceiveUnlent(Packet(16));
    // Nothing to disconnect and nothing left over: no retry, no replies.
    EXPECT_EQ(m_Receiver.m_Log.Count(), 0u);
    EXPECT_EQ(m_Captured.LevelOf("Process Packet: binary pool allocation failure"), LOG_LEVEL_ERROR);
    EXPECT_NE(m_Captured.LevelOf("kzt:Name=\"Type\" kzt:Value=\"9\""), -1);
    EXPECT_EQ(m_Captured.LevelOf("Packet allocation error recovery report"), LOG_LEVEL_ERROR);
    EXPECT_EQ(m_Captured.CountOf("Pool Packet"), 16) << "the pool is dumped at the first failure only";
    // The sends end; the packets were marked to go back then.
    for (SBinaryPacketFields* pPacket : held)
        pPacket->HandleData(nullptr, 0, 0);
    EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), 0);
    // With packets back the intake answers again.
    Receive(Packet(16));
    EXPECT_EQ(m_Receiver.m_Log.Count(), 1u);
    m_iPoolUsed = m_pHub->GetBinaryPacketsPoolUsed();
}

TEST_F(PacketIntake, ExternalBinaryMessagesThatDoNotParseGoBackToThePool)
{
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    const uint8_t cut[] = {'K', 'Z', 'T', 19, 2, 1};
    EXPECT_FALSE(m_pHub->ProcessExternalBinaryMessage(pContext, cut, sizeof(cut)));
    EXPECT_NE(m_Captured.LevelOf("kzt:Name=\"First-Char\" kzt:Value=\"75\""), -1);
    const uint8_t other[] = {'?'};
    EXPECT_FALSE(m_pHub->ProcessExternalBinaryMessage(pContext, other, sizeof(other)));
    EXPECT_FALSE(m_pHub->ProcessExternalBinaryMessage(pContext, other, 0));
    EXPECT_EQ(m_Captured.CountOf("Failed to handle external binary message"), 2);
    pContext->Release();
}
