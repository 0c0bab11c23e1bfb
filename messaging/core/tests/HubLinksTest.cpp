// The hub's side of connection contexts: packets taken through the hub with
// the reserved map as fallback, the messages that open a conversation, and
// accepted TCP links becoming members of the connections set.

#include "messaging/core/MessagingProtocolManagement.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/tests/HubTestTools.h"

#include "foundation/RefCounted.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/MonitorHandler.h"
#include "records/MonitorMessage.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// A hub whose pool has iPackets packets, all free.
CMessagingProtocolManagement* MakeHubWithPool(int32_t iPackets)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    pHub->SetBinaryPacketsPoolSize(iPackets);
    EXPECT_EQ(pHub->GetNumberOfAvailablePackets(), iPackets);
    return pHub;
}

void SetStatus(SBinaryPacketFields* pPacket, uint32_t uiStatus)
{
    pPacket->m_uiPoolStatus.store(uiStatus);
}

SReservedPacketKey Key(uint64_t ullTime, int32_t iDevice = 1, int32_t iChannelType = 1)
{
    SReservedPacketKey key;
    key.m_ullTimeID = ullTime;
    key.m_iDeviceID = iDevice;
    key.m_iChannelType = iChannelType;
    return key;
}

// Server-side devices give their packets a time id.
class CTimedDevice : public ICaptureDeviceHandler
{
public:
    explicit CTimedDevice(int32_t iDeviceID) : m_iDeviceID(iDeviceID) {}
    int32_t GetDeviceID() override { return m_iDeviceID; }
    bool HandleCommand(CMessagingConnectionContext*, SCaptureDeviceCommand&) override { return false; }
    void HandleLocalRecordingStateChange(bool) override {}
    void HandleStorageFunctionalState(int32_t) override {}
    void Terminate() override {}
    CCaptureDeviceConfiguration* GetCaptureDeviceConfiguration() override { return nullptr; }
    CCaptureDeviceStatus* GetCaptureDeviceStatus() override { return nullptr; }
    CCaptureDeviceRules* GetCaptureDeviceRules() override { return nullptr; }
    CCaptureDeviceStatusExtension* GetCaptureDeviceStatusExtension() override { return nullptr; }
    FencesList* GetCaptureDeviceFences() override { return nullptr; }

private:
    int32_t m_iDeviceID;
};

// A pool packet carrying a media packet of the device's channel.
SBinaryPacketFields* MediaPacket(CMessagingProtocolManagement* pHub, int32_t iDevice, int32_t iChannelType,
                                 uint32_t uiSequence, uint64_t ullTime)
{
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(pacTcpFramePacket);
    if (!pPacket)
        return nullptr;
    static const uint8_t abyPayload[16] = {1, 2, 3};
    SMediaPacketInfo info;
    info.m_iDeviceID = iDevice;
    info.m_iChannelType = iChannelType;
    info.m_iChannelIndex = 0;
    info.m_uiSequence = uiSequence;
    info.m_ullTime = ullTime;
    info.m_pPayload = abyPayload;
    info.m_iPayloadLength = sizeof(abyPayload);
    EXPECT_TRUE(pPacket->SetFromMediaPacketInfo(info));
    SetStatus(pPacket, bpsReserved);
    return pPacket;
}
} // namespace

TEST(HubPackets, AllocatedPacketsAreLockedWithTheRequestedType)
{
    CMessagingProtocolManagement* pHub = MakeHubWithPool(4);
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(pacTcpFramePacket);
    ASSERT_NE(pPacket, nullptr);
    EXPECT_EQ(pPacket->m_uiPoolStatus.load(), uint32_t(bpsLock));
    EXPECT_EQ(pPacket->m_bptPacketType, uint32_t(pacTcpFramePacket));
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 1);
    pPacket->Return();
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
    StopHub(pHub);
}

TEST(HubPackets, AnEmptyPoolFallsBackToTheOldestIdleReservedPacket)
{
    CMessagingProtocolManagement* pHub = MakeHubWithPool(3);
    CReservedPacketsMap* pMap = CHubTestAccess::GetReservedPackets(pHub);
    ASSERT_NE(pMap, nullptr);
    SBinaryPacketFields* apPackets[3];
    for (auto*& pPacket : apPackets)
        ASSERT_NE(pPacket = pHub->AllocateBinaryPacket(pacDatagram), nullptr);
    SetStatus(apPackets[0], bpsSendResend);
    SetStatus(apPackets[1], bpsReserved);
    SetStatus(apPackets[2], bpsSendResend);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pMap->Insert(Key(10 + i), apPackets[i]));

    SBinaryPacketFields* pTaken = pHub->AllocateBinaryPacket(25);
    EXPECT_EQ(pTaken, apPackets[1]);
    EXPECT_EQ(pTaken->m_uiPoolStatus.load(), uint32_t(bpsLock));
    EXPECT_EQ(pTaken->m_bptPacketType, 25u);
    EXPECT_EQ(pMap->Size(), 2u);
    // Only packets that transports still send are left.
    EXPECT_EQ(pHub->AllocateBinaryPacket(25), nullptr);
    EXPECT_EQ(pMap->Size(), 2u);

    // The forced return takes the reserve apart: packets still being sent
    // are left to return when their send completes.
    pTaken->Return();
    pHub->ReturnLeftPackets();
    EXPECT_EQ(pMap->Size(), 0u);
    StopHub(pHub);
}

struct SMultipleCase
{
    int32_t iCount;
    int32_t iFree;
    int32_t iReserved;
    int32_t iThreads;
    bool bResult;
};

TEST(HubPackets, MultipleAllocationKeepsAPacketPerPollingThreadAndTakesAllOrNothing)
{
    const SMultipleCase cases[] = {
        {4, 3, 0, 1, false}, // 4 + 1 >= 3 + 0
        {4, 2, 5, 2, true},  // 2 from the pool, 2 from the reserve
        {4, 4, 0, 1, true},  // the pool alone
        {4, 2, 3, 1, false}, // 4 + 1 >= 2 + 3
    };
    for (const SMultipleCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.iCount << " of " << c.iFree << " free, " << c.iReserved << " reserved");
        CMessagingProtocolManagement* pHub = MakeHubWithPool(c.iFree + c.iReserved);
        CHubTestAccess::SetPollingThreadsCount(pHub, c.iThreads);
        CReservedPacketsMap* pMap = CHubTestAccess::GetReservedPackets(pHub);
        std::vector<SBinaryPacketFields*> reserved;
        for (int32_t i = 0; i < c.iReserved; ++i)
        {
            SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(pacDatagram);
            ASSERT_NE(pPacket, nullptr);
            SetStatus(pPacket, bpsReserved);
            ASSERT_TRUE(pMap->Insert(Key(100 + i), pPacket));
            reserved.push_back(pPacket);
        }
        std::vector<SBinaryPacketFields*> out(c.iCount, nullptr);
        EXPECT_EQ(pHub->AllocateMultipleBinaryPackets(c.iCount, out.data(), pacPlayback), c.bResult);
        if (c.bResult)
        {
            for (SBinaryPacketFields* pPacket : out)
            {
                ASSERT_NE(pPacket, nullptr);
                EXPECT_EQ(pPacket->m_uiPoolStatus.load(), uint32_t(bpsLock));
                EXPECT_EQ(pPacket->m_bptPacketType, uint32_t(pacPlayback));
            }
            EXPECT_EQ(pHub->GetNumberOfAvailablePackets(), std::max(0, c.iFree - c.iCount));
            for (SBinaryPacketFields* pPacket : out)
                pPacket->Return();
        }
        else
        {
            // Nothing stays taken.
            EXPECT_EQ(pHub->GetNumberOfAvailablePackets(), c.iFree);
            EXPECT_EQ(pMap->Size(), size_t(c.iReserved));
        }
        pHub->ReturnLeftPackets();
        EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
        StopHub(pHub);
    }
}

TEST(HubPackets, TheForcedReturnLeavesPacketsThatTransportsStillHoldUntilTheirSendCompletes)
{
    CMessagingProtocolManagement* pHub = MakeHubWithPool(4);
    SBinaryPacketFields* pSending = pHub->AllocateBinaryPacket(pacTcpFramePacket);
    SBinaryPacketFields* pLeaked = pHub->AllocateBinaryPacket(pacTcpFramePacket);
    ASSERT_NE(pSending, nullptr);
    ASSERT_NE(pLeaked, nullptr);
    // Handed to one transport that has not completed yet.
    SetStatus(pSending, bpsSendOnce);
    pSending->m_iPendingTransports = 1;
    EXPECT_EQ(pHub->ReturnLeftPackets(), 1);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 1);
    EXPECT_EQ(pSending->m_uiPoolStatus.load(), uint32_t(bpsSendOnce));
    pSending->HandleData(nullptr, 0, 0);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
    StopHub(pHub);
}

TEST(HubPackets, StreamsOfOneDeviceWithEqualNumbersKeepTheirOwnPackets)
{
    CMessagingProtocolManagement* pHub = MakeHubWithPool(8);
    auto* pDevice = new AutoDeleteThreadObjectImpl<CTimedDevice>(7);
    pDevice->AddRef();
    ASSERT_TRUE(pHub->RegisterCaptureDeviceHandler(pDevice));

    // Same time, sequence and channel index; video and audio of device 7.
    SBinaryPacketFields* pVideo = MediaPacket(pHub, 7, 1, 5, 1000);
    SBinaryPacketFields* pAudio = MediaPacket(pHub, 7, 2, 5, 1000);
    ASSERT_NE(pVideo, nullptr);
    ASSERT_NE(pAudio, nullptr);
    ASSERT_NE(pVideo->m_bptPacketType, pAudio->m_bptPacketType);
    EXPECT_TRUE(pHub->StoreDeviceMediaPacketInReservedMap(pVideo));
    EXPECT_TRUE(pHub->StoreDeviceMediaPacketInReservedMap(pAudio));
    // The same packet twice is one key.
    EXPECT_FALSE(pHub->StoreDeviceMediaPacketInReservedMap(pVideo));
    EXPECT_EQ(pHub->GetReservedPacketsCount(), 2);

    // Freeing the audio packet returns it and leaves the video one.
    SMediaPacketInfo audio;
    ASSERT_TRUE(pAudio->GetMediaPacketInfo(audio));
    const int32_t iUsed = pHub->GetBinaryPacketsPoolUsed();
    pHub->FreeDeviceMediaPacketFromReservedMap(audio);
    EXPECT_EQ(pHub->GetReservedPacketsCount(), 1);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), iUsed - 1);
    EXPECT_EQ(pVideo->m_uiPoolStatus.load(), uint32_t(bpsReserved));

    // An unknown device has no time id: nothing is kept.
    SBinaryPacketFields* pStranger = MediaPacket(pHub, 99, 1, 5, 1000);
    EXPECT_FALSE(pHub->StoreDeviceMediaPacketInReservedMap(pStranger));
    pStranger->Return();

    pHub->RemoveDeviceMediaPacketsFromReservedMap(7);
    EXPECT_EQ(pHub->GetReservedPacketsCount(), 0);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
    pHub->UnregisterCaptureDeviceHandler(pDevice);
    pDevice->Release();
    StopHub(pHub);
}

TEST(HubPackets, AFullReserveKeepsWhatItHoldsAndRefusesMore)
{
    // What the reserve holds is also in its streams' recent packets: a full
    // reserve refuses the next packet instead of letting one of them go.
    CMessagingProtocolManagement* pHub = MakeHubWithPool(2);
    auto* pDevice = new AutoDeleteThreadObjectImpl<CTimedDevice>(7);
    pDevice->AddRef();
    ASSERT_TRUE(pHub->RegisterCaptureDeviceHandler(pDevice));
    SBinaryPacketFields* pOldest = MediaPacket(pHub, 7, 1, 1, 100);
    SBinaryPacketFields* pNext = MediaPacket(pHub, 7, 1, 2, 200);
    ASSERT_TRUE(pHub->StoreDeviceMediaPacketInReservedMap(pNext));
    ASSERT_TRUE(pHub->StoreDeviceMediaPacketInReservedMap(pOldest));
    SetStatus(pOldest, bpsReserved);
    SetStatus(pNext, bpsReserved);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 2);

    // A packet of a peer's buffer, not of the pool: the map holds as many
    // entries as the pool has packets.
    SBinaryPacketFields newest;
    static const uint8_t abyPayload[4] = {9, 9, 9, 9};
    SMediaPacketInfo info;
    info.m_iDeviceID = 7;
    info.m_iChannelType = 1;
    info.m_uiSequence = 3;
    info.m_ullTime = 300;
    info.m_pPayload = abyPayload;
    info.m_iPayloadLength = sizeof(abyPayload);
    ASSERT_TRUE(newest.SetFromMediaPacketInfo(info));
    SetStatus(&newest, bpsSendResend);
    EXPECT_FALSE(pHub->StoreDeviceMediaPacketInReservedMap(&newest));
    EXPECT_EQ(pHub->GetReservedPacketsCount(), 2);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 2);
    EXPECT_EQ(pOldest->m_uiPoolStatus.load(), uint32_t(bpsReserved));

    // Device removal empties the reserve of that device.
    pHub->RemoveDeviceMediaPacketsFromReservedMap(7);
    EXPECT_EQ(pHub->GetReservedPacketsCount(), 0);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
    pHub->UnregisterCaptureDeviceHandler(pDevice);
    pDevice->Release();
    StopHub(pHub);
}

namespace
{
CMessagingConnectionContext* MakeContext(bool bServerSide, uint32_t uiToken)
{
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->m_bServerSide = bServerSide;
    pContext->m_bOutgoing = !bServerSide;
    pContext->m_uiConnectionToken = uiToken;
    return pContext;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

TEST(HubMessages, StartMessagesOfServerSideAndOutgoingLinks)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    pHub->SetIdentity(8, u"Velvane Server", u"Velvane Media Server", 6, 0x07010000);
    struct SCase
    {
        bool bServerSide;
        std::vector<std::string> types;
    };
    const SCase cases[] = {
        {true, {"Node Attributes", "Set UDP Port Number", "Set Connection Token"}},
        {false, {"Node Attributes", "Set Connection Token"}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.bServerSide);
        CMessagingConnectionContext* pContext = MakeContext(c.bServerSide, 0x1234);
        std::vector<std::string> texts;
        ASSERT_TRUE(pHub->BuildClientMessages(pContext, texts));
        ASSERT_EQ(texts.size(), c.types.size());
        for (size_t i = 0; i < texts.size(); ++i)
        {
            EXPECT_EQ(texts[i].rfind("<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:MaintenanceMessage", 0), 0u)
                << texts[i];
            EXPECT_TRUE(Contains(texts[i], "\"" + c.types[i] + "\"")) << texts[i];
        }
        EXPECT_TRUE(Contains(texts[0], "<kzt:Version>7.1.0.0</kzt:Version>")) << texts[0];
        EXPECT_TRUE(Contains(texts[0], "<kzt:DisconnectionTime>60</kzt:DisconnectionTime>")) << texts[0];
        EXPECT_TRUE(Contains(texts[0], "<kzt:ApplicationName>Velvane Server</kzt:ApplicationName>")) << texts[0];
        EXPECT_TRUE(Contains(texts.back(), "<kzt:ConnectionToken>4660</kzt:ConnectionToken>")) << texts.back();
        // The start message of other links is the Node Attributes alone.
        std::string start;
        ASSERT_TRUE(pHub->BuildStartMessage(pContext, start));
        EXPECT_TRUE(Contains(start, "\"Node Attributes\"")) << start;
        pContext->Release();
    }
    StopHub(pHub);
}

TEST(HubMessages, ReadyMessagesBeginWithAnEmptyIdentificationOnServerSideLinksOnly)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    for (const bool bServerSide : {true, false})
    {
        SCOPED_TRACE(bServerSide);
        CMessagingConnectionContext* pContext = MakeContext(bServerSide, 1);
        std::vector<std::string> texts;
        pHub->BuildReadyMessages(texts, pContext);
        ASSERT_EQ(texts.size(), bServerSide ? 2u : 1u);
        if (bServerSide)
        {
            EXPECT_TRUE(Contains(texts[0], "<kzt:MonitorIdentification>")) << texts[0];
        }
        EXPECT_TRUE(Contains(texts.back(), "\"Ready\"")) << texts.back();
        EXPECT_TRUE(Contains(texts.back(), "<kzt:HasDownloadsFolder>False</kzt:HasDownloadsFolder>")) << texts.back();
        pContext->Release();
    }
    // Keep-alives: the two maintenance types a link sends on its own, and
    // nothing for a type without a name.
    std::string text;
    EXPECT_TRUE(pHub->CreateMaintenanceMessageString(1, nullptr, text));
    EXPECT_TRUE(Contains(text, "\"Test Message\"")) << text;
    EXPECT_TRUE(pHub->CreateMaintenanceMessageString(7, nullptr, text));
    EXPECT_TRUE(Contains(text, "\"Alive\"")) << text;
    EXPECT_FALSE(pHub->CreateMaintenanceMessageString(99, nullptr, text));
    StopHub(pHub);
}

namespace
{
int ConnectLoopback(int iPort)
{
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    if (connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(iSocket);
        return -1;
    }
    return iSocket;
}

bool SendAll(int iSocket, const std::string& bytes)
{
    return send(iSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string Frame(const std::string& body)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    const uint32_t uiLength = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
    return frame + body;
}

// True when the server closed the socket (end of stream or reset) within
// the time.
bool ClosedByServer(int iSocket, std::chrono::milliseconds timeout)
{
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(iSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char abyBuffer[4096];
    for (;;)
    {
        const ssize_t iRead = recv(iSocket, abyBuffer, sizeof(abyBuffer), 0);
        if (iRead == 0 || (iRead < 0 && errno == ECONNRESET))
            return true;
        if (iRead < 0)
            return false;
    }
}

class HubLinks : public testing::Test
{
protected:
    HubLinks()
    {
        SetPlatformAdaptersSource(&LoopbackAdapters);
        m_pProvider = CSocketConnectionsProvider::GetInstance();
        m_pProvider->GetNetworkInterfaces()->Update();
        m_pProvider->SetSocketTrafficListener(&m_Loop);
        m_pHub = MakeHub();
    }
    ~HubLinks() override
    {
        StopHub(m_pHub);
        m_pProvider->SetSocketTrafficListener(nullptr);
        SetPlatformAdaptersSource(nullptr);
        m_pProvider->GetNetworkInterfaces()->Update();
    }
    void Start()
    {
        ASSERT_TRUE(m_pHub->StartListeners(m_pProvider, "127.0.0.1", 0, 0));
        ASSERT_EQ(m_pHub->StartPollingThreads(&m_Loop, 2), 2);
    }
    CSocketTrafficListener m_Loop;
    CSocketConnectionsProvider* m_pProvider;
    CMessagingProtocolManagement* m_pHub;
};
} // namespace

TEST_F(HubLinks, AcceptedLinksJoinTheSetAndLeaveItWhenThePeerCloses)
{
    Start();
    // A binary link with one framed XML message, and an XML text link.
    const int iBinary = ConnectLoopback(m_pHub->GetTCPPort());
    ASSERT_GE(iBinary, 0);
    ASSERT_TRUE(SendAll(iBinary, Frame("<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"></kzt:Message>")));
    const int iXML = ConnectLoopback(m_pHub->GetTCPPort());
    ASSERT_GE(iXML, 0);
    ASSERT_TRUE(SendAll(iXML, "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"></kzt:Message>"));
    EXPECT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 2; })) << m_pHub->GetConnectionsCount();

    close(iBinary);
    close(iXML);
    EXPECT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 0; }));
    EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), 0);
}

TEST_F(HubLinks, UnfinishedLinksFromOneAddressAreHeldAtTheLimit)
{
    SHubLinkLimits limits;
    limits.m_iUnfinishedLinksPerAddress = 3;
    m_pHub->SetLinkLimits(limits);
    Start();
    std::vector<int> sockets;
    for (int i = 0; i < 3; ++i)
    {
        sockets.push_back(ConnectLoopback(m_pHub->GetTCPPort()));
        ASSERT_GE(sockets.back(), 0);
        ASSERT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == i + 1; }));
    }
    // The fourth is closed at once; the three stay.
    const int iRefused = ConnectLoopback(m_pHub->GetTCPPort());
    ASSERT_GE(iRefused, 0);
    EXPECT_TRUE(ClosedByServer(iRefused, 30000ms));
    close(iRefused);
    EXPECT_EQ(m_pHub->GetConnectionsCount(), 3);

    // Once one of them completes a frame it is established: a new link from
    // the address is kept again.
    ASSERT_TRUE(SendAll(sockets[0], Frame("<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"></kzt:Message>")));
    int iAgain = -1;
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            if (iAgain >= 0)
                close(iAgain);
            iAgain = ConnectLoopback(m_pHub->GetTCPPort());
            return WaitUntil([&] { return m_pHub->GetConnectionsCount() == 4; }, 200ms);
        }));
    if (iAgain >= 0)
        close(iAgain);
    for (int iSocket : sockets)
        close(iSocket);
    EXPECT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 0; }));
}

TEST_F(HubLinks, AFrameAboveTheLimitEndsOnlyItsOwnLink)
{
    SHubLinkLimits limits;
    limits.m_iFrameBodyBytes = 1000;
    m_pHub->SetLinkLimits(limits);
    Start();
    const int iGood = ConnectLoopback(m_pHub->GetTCPPort());
    ASSERT_TRUE(SendAll(iGood, Frame("<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"></kzt:Message>")));
    const int iBad = ConnectLoopback(m_pHub->GetTCPPort());
    ASSERT_TRUE(SendAll(iBad, Frame(std::string(1001, '<'))));
    EXPECT_TRUE(ClosedByServer(iBad, 30000ms));
    close(iBad);
    EXPECT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 1; }));
    EXPECT_EQ(m_pHub->GetBinaryPacketsPoolUsed(), 0);
    close(iGood);
    EXPECT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 0; }));
}

namespace
{
// Counts the link notifications the hub gives its monitor handlers.
class CNodeWatcher : public CMonitorBehaviorBase
{
public:
    void HandleNodeDisconnected(SMonitorMessage& message) override
    {
        m_iLastSetID = message.NodeConnection.SetID;
        ++m_iDisconnected;
    }
    std::atomic<int> m_iDisconnected{0};
    std::atomic<int32_t> m_iLastSetID{0};
};
} // namespace

TEST_F(HubLinks, TheMonitorHandlersHearOnceOfEachLinkThatEnds)
{
    auto* pWatcher = new AutoDeleteThreadObjectImpl<CNodeWatcher>();
    pWatcher->AddRef();
    m_pHub->RegisterMonitorHandler(pWatcher);
    Start();
    // Ended by the peer, and by the server (a frame above the limit).
    const int iClosed = ConnectLoopback(m_pHub->GetTCPPort());
    ASSERT_TRUE(SendAll(iClosed, Frame("<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"></kzt:Message>")));
    ASSERT_TRUE(WaitUntil([&] { return m_pHub->GetConnectionsCount() == 1; }));
    close(iClosed);
    EXPECT_TRUE(WaitUntil([&] { return pWatcher->m_iDisconnected == 1; }));
    EXPECT_GT(pWatcher->m_iLastSetID.load(), 0);
    const int iEnded = ConnectLoopback(m_pHub->GetTCPPort());
    ASSERT_TRUE(SendAll(iEnded, std::string("\x01\x2A\x53\xE8\xFF\xFF\xFF\xFF", 8)));
    EXPECT_TRUE(ClosedByServer(iEnded, 30000ms));
    close(iEnded);
    EXPECT_TRUE(WaitUntil([&] { return pWatcher->m_iDisconnected == 2 && m_pHub->GetConnectionsCount() == 0; }));
    // No third notice comes later.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pWatcher->m_iDisconnected.load(), 2);
    pWatcher->Release();
}

namespace
{
// An accepted connection in memory whose input the test gives from its own
// thread while the hub reads it on the listener's thread.
class CHandedOverConnection : public IInternetConnection
{
public:
    void Arrive(const std::string& strBytes)
    {
        std::lock_guard lock(m_Mutex);
        m_strInput += strBytes;
    }
    void PeerCloses()
    {
        std::lock_guard lock(m_Mutex);
        m_bClosed = true;
    }
    int Disconnects()
    {
        std::lock_guard lock(m_Mutex);
        return m_iDisconnects;
    }

    void Disconnect() override
    {
        std::lock_guard lock(m_Mutex);
        ++m_iDisconnects;
        m_bClosed = true;
    }
    // Output the connection has not sent yet.
    void SetPendingOutput(int iBytes) { m_iPendingOutput = iBytes; }
    int GetCurrentWriteQueueLength() override { return m_iPendingOutput; }
    int Send(const void*, int iSize, IDataTransportHandler* pCompletion) override
    {
        if (pCompletion)
            pCompletion->HandleData(nullptr, iSize, 0);
        return iSize;
    }
    int Receive(void* pBuffer, int iSize) override
    {
        std::lock_guard lock(m_Mutex);
        const int iCount = std::min(iSize, static_cast<int>(m_strInput.size()));
        memcpy(pBuffer, m_strInput.data(), static_cast<size_t>(std::max(iCount, 0)));
        m_strInput.erase(0, static_cast<size_t>(std::max(iCount, 0)));
        return iCount;
    }
    int GetConnectionStatus() override
    {
        std::lock_guard lock(m_Mutex);
        return m_bClosed ? CONNECTION_STATUS_CLOSED : CONNECTION_STATUS_CONNECTED;
    }
    int Reconnect() override { return RECONNECT_NOT_POSSIBLE; }
    int GetReadQueueState() override
    {
        std::lock_guard lock(m_Mutex);
        if (!m_strInput.empty())
            return READ_QUEUE_INPUT_SIGNALLED;
        return m_bClosed ? READ_QUEUE_CLOSED : READ_QUEUE_OPEN;
    }
    int GetAvailableReadQueueLength() override
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(m_strInput.size());
    }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 12654; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool IsInactiveLongerThan(int64_t) override { return false; }

private:
    std::mutex m_Mutex;
    std::string m_strInput;
    bool m_bClosed = false;
    int m_iDisconnects = 0;
    std::atomic<int> m_iPendingOutput{0};
};
} // namespace

// Event 5, which the transport never raises: a listener of its own hands an
// accepted connection to the hub on its own thread, which serves the whole
// conversation with blocking reads and ends the link when the peer leaves.
TEST(HubHandedOverLinks, AListenerThreadServesTheWholeConversation)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    auto* pConnection = new AutoDeleteSimpleObjectImpl<CHandedOverConnection>();
    pConnection->AddRef();
    std::atomic<bool> bReturned{false};
    std::thread listener(
        [&]
        {
            pHub->ManageConnectionProtocol(true, "", "10.9.8.7", 5555, "127.0.0.1", 12654, pConnection, ceAccepted,
                                           nullptr);
            bReturned = true;
        });
    EXPECT_TRUE(WaitUntil([&] { return pHub->GetConnectionsCount() == 1; }));
    CMessagingConnectionContext* pContext = nullptr;
    CHubTestAccess::GetConnectionsSet(pHub)->FindContextByConnection(pConnection, &pContext);
    ASSERT_NE(pContext, nullptr);
    EXPECT_TRUE(pContext->m_bBlockingRead);
    // A keep-alive frame: detected as a binary link and read on the listener's
    // thread, which keeps waiting for more.
    pConnection->Arrive(Frame(std::string("KZT\x09\x02", 5)));
    EXPECT_TRUE(WaitUntil([&] { return pContext->m_bUnitCompleted.load(); }));
    EXPECT_EQ(pContext->m_cfConnectionFormat, cfKztBinary);
    EXPECT_FALSE(bReturned.load());
    EXPECT_EQ(pHub->GetConnectionsCount(), 1);
    // The peer leaves: the listener's thread comes back and the link is gone.
    pConnection->PeerCloses();
    listener.join();
    EXPECT_TRUE(bReturned.load());
    EXPECT_FALSE(pContext->m_bMaintained);
    EXPECT_EQ(pHub->GetConnectionsCount(), 0);
    EXPECT_EQ(pHub->GetBinaryPacketsPoolUsed(), 0);
    pContext->Release();
    StopHub(pHub);
    EXPECT_EQ(pConnection->Release(), 0);
}

// A link the server ended keeps its connection open while its last words go
// out. Events of that connection meanwhile (a late first event, bytes the
// peer still sends) start no second link, and the monitors hear of the end
// once; a new connection whose first event is readable still gets its link.
TEST(HubEndedLinks, EventsOfALingeringConnectionStartNoNewLink)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    auto* pWatcher = new AutoDeleteThreadObjectImpl<CNodeWatcher>();
    pWatcher->AddRef();
    pHub->RegisterMonitorHandler(pWatcher);
    CConnectionsSet* pSet = CHubTestAccess::GetConnectionsSet(pHub);
    auto Event = [&](IInternetConnection* pConnection, EConnectionEvent ceExtent)
    {
        pHub->ManageConnectionProtocol(true, "10.9.8.7", "10.9.8.7", 5555, "127.0.0.1", 12654, pConnection, ceExtent,
                                       nullptr);
    };
    auto* pEnded = new AutoDeleteSimpleObjectImpl<CHandedOverConnection>();
    pEnded->AddRef();
    Event(pEnded, ceConnected);
    ASSERT_EQ(pHub->GetConnectionsCount(), 1);
    // The server ends the link (a frame above the limit) with output still
    // queued: the connection lingers open.
    pEnded->SetPendingOutput(100);
    pEnded->Arrive(std::string("\x01\x2A\x53\xE8\xFF\xFF\xFF\xFF", 8));
    Event(pEnded, ceReadable);
    EXPECT_EQ(pHub->GetConnectionsCount(), 0);
    EXPECT_EQ(pWatcher->m_iDisconnected.load(), 1);
    EXPECT_EQ(pEnded->Disconnects(), 0);
    ASSERT_EQ(pEnded->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);

    const std::string strKeepAlive = Frame(std::string("KZT\x09\x02", 5));
    pEnded->Arrive(strKeepAlive);
    for (EConnectionEvent ceExtent : {ceReadable, ceConnected, ceWritable, ceReadable})
    {
        SCOPED_TRACE(static_cast<int>(ceExtent));
        Event(pEnded, ceExtent);
        EXPECT_EQ(pHub->GetConnectionsCount(), 0);
        CMessagingConnectionContext* pFound = nullptr;
        EXPECT_EQ(pSet->FindContextByConnection(pEnded, &pFound), nullptr);
    }
    // The bytes were read and dropped, not left to be reported again.
    EXPECT_EQ(pEnded->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(pEnded->Disconnects(), 0);
    EXPECT_EQ(pWatcher->m_iDisconnected.load(), 1);

    auto* pNew = new AutoDeleteSimpleObjectImpl<CHandedOverConnection>();
    pNew->AddRef();
    pNew->Arrive(strKeepAlive);
    Event(pNew, ceReadable);
    EXPECT_EQ(pHub->GetConnectionsCount(), 1);
    CMessagingConnectionContext* pContext = nullptr;
    ASSERT_NE(pSet->FindContextByConnection(pNew, &pContext), nullptr);
    EXPECT_TRUE(pContext->m_bUnitCompleted.load());
    pContext->Release();

    // Its last words out, the lingering connection is closed, and forgotten
    // a round after.
    pEnded->SetPendingOutput(0);
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            pHub->PollMainScheduler();
            return pEnded->Disconnects() == 1;
        }));
    pSet->Poll();
    pSet->Poll();
    EXPECT_FALSE(pSet->IsEndedConnection(pEnded));
    EXPECT_EQ(pWatcher->m_iDisconnected.load(), 1);
    StopHub(pHub);
    pWatcher->Release();
    EXPECT_EQ(pNew->Release(), 0);
    EXPECT_EQ(pEnded->Release(), 0);
}

// An accepted connection is in the readiness loop before the accepting thread
// reports it, so its first writable event can reach another polling thread
// first and be the one that refuses it (its address at the limit). The
// connected event still follows, with what the transport gives it by then:
// during the disconnection no longer server side and without an address.
// Neither that event nor any other late one of the refused connection makes a
// link, also once the address has room again; a new connection then does.
TEST(HubRefusedLinks, LateEventsOfARefusedConnectionMakeNoLink)
{
    CMessagingProtocolManagement* pHub = MakeHub();
    SHubLinkLimits limits;
    limits.m_iUnfinishedLinksPerAddress = 1;
    pHub->SetLinkLimits(limits);
    CConnectionsSet* pSet = CHubTestAccess::GetConnectionsSet(pHub);
    auto Event = [&](IInternetConnection* pConnection, EConnectionEvent ceExtent, bool bServerSide = true)
    {
        const char* szAddress = bServerSide ? "10.9.8.7" : "";
        pHub->ManageConnectionProtocol(bServerSide, szAddress, szAddress, bServerSide ? 5555 : 0,
                                       bServerSide ? "127.0.0.1" : "", bServerSide ? 12654 : 0, pConnection, ceExtent,
                                       nullptr);
    };
    auto NewConnection = []
    {
        auto* pConnection = new AutoDeleteSimpleObjectImpl<CHandedOverConnection>();
        pConnection->AddRef();
        return pConnection;
    };
    CHandedOverConnection* pHeld = NewConnection();
    Event(pHeld, ceConnected);
    ASSERT_EQ(pHub->GetConnectionsCount(), 1);
    ASSERT_EQ(pSet->CountUnfinishedLinksFrom("10.9.8.7"), 1);

    struct SLateEvent
    {
        EConnectionEvent m_ceExtent;
        bool m_bServerSide;
    };
    const SLateEvent aLateEvents[] = {{ceConnected, false}, {ceConnected, true}, {ceReadable, true}};
    std::vector<CHandedOverConnection*> refused;
    for (const SLateEvent& late : aLateEvents)
    {
        SCOPED_TRACE(testing::Message() << "event " << static_cast<int>(late.m_ceExtent)
                                        << (late.m_bServerSide ? ", server side" : ", no side"));
        CHandedOverConnection* pRefused = NewConnection();
        refused.push_back(pRefused);
        Event(pRefused, ceWritable);
        ASSERT_EQ(pRefused->Disconnects(), 1);
        Event(pRefused, late.m_ceExtent, late.m_bServerSide);
        EXPECT_EQ(pHub->GetConnectionsCount(), 1);
        CMessagingConnectionContext* pFound = nullptr;
        EXPECT_EQ(pSet->FindContextByConnection(pRefused, &pFound), nullptr);
        ReleaseSticky(&pFound);
    }

    // The held link completes a frame while a refused connection's connected
    // event is still on its way: the place that frees goes to a new
    // connection, not to the refused one.
    CHandedOverConnection* pLate = NewConnection();
    Event(pLate, ceWritable);
    ASSERT_EQ(pLate->Disconnects(), 1);
    pHeld->Arrive(Frame(std::string("KZT\x09\x02", 5)));
    Event(pHeld, ceReadable);
    ASSERT_EQ(pSet->CountUnfinishedLinksFrom("10.9.8.7"), 0);
    for (bool bServerSide : {true, false})
    {
        SCOPED_TRACE(bServerSide);
        Event(pLate, ceConnected, bServerSide);
        EXPECT_EQ(pHub->GetConnectionsCount(), 1);
        EXPECT_EQ(pSet->CountUnfinishedLinksFrom("10.9.8.7"), 0);
    }
    CHandedOverConnection* pNew = NewConnection();
    Event(pNew, ceConnected);
    EXPECT_EQ(pHub->GetConnectionsCount(), 2);
    EXPECT_EQ(pSet->CountUnfinishedLinksFrom("10.9.8.7"), 1);
    EXPECT_EQ(pNew->Disconnects(), 0);

    StopHub(pHub);
    for (CHandedOverConnection* pConnection : refused)
        EXPECT_EQ(pConnection->Release(), 0);
    EXPECT_EQ(pLate->Release(), 0);
    EXPECT_EQ(pNew->Release(), 0);
    EXPECT_EQ(pHeld->Release(), 0);
}
