/*
 * Drives connection contexts over in-memory transports and checks what comes out at the hub, the
 * logger and the wire. Many tests build a recording hub and an accepted link, push bytes in with
 * Feed, or queue them with Arrive and run a step, and then compare the hub's event list with the
 * dispatches expected. Time is simulated: one OnStepPoll stands for one second of the link, and
 * scheduled sends leave when the test polls the scheduler. Contexts, connections, senders and
 * schedulers are reference counted, so a test that makes one takes a reference and releases it at
 * the end. Where packets are pooled, the pool's used count shows whether each one came back.
 */
#include "ContextTestSupport.h"

#include "documents/GZFile.h"
#include "foundation/ByteOrder.h"
#include "foundation/Scheduler.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "messaging/context/BinaryPacketFields.h"
#include "net/ConnectionsProvider.h"
#include "net/NetworkInterfaces.h"

#include <gtest/gtest.h>

#include <tuple>

#include <chrono>
#include <random>
#include <thread>

namespace
{
// The expected event lists rest on what these two texts hold. The first gives one event, because
// kzt:Unknown is passed over without one; the second gives two, in document order.
const std::string STATUS_MESSAGE =
    "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:CaptureDeviceStatus kzt:Type=\"3\"/><kzt:Unknown/></kzt:Message>";
const std::string CONFIG_MESSAGE =
    "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:CaptureDeviceConfig/><kzt:CaptureDeviceStatusUpdate/></kzt:Message>";

// The 256 spare bytes are room for input that grows when compressed. iLength goes in as the
// capacity and comes back as the length used, to which the string is then cut.
std::string Compress(const std::string& strText)
{
    std::string strOut(strText.size() + 256, '\0');
    int32_t iLength = static_cast<int32_t>(strOut.size());
    EXPECT_EQ(ZlibCompressBuffer(strOut.data(), iLength, strText.data(), static_cast<int32_t>(strText.size())), 0);
    strOut.resize(static_cast<size_t>(iLength));
    return strOut;
}

// The bytes are copied into a string because the packet, and the buffer it owns, end with this
// function.
std::string ConnectionTokenPacket(uint32_t uiToken)
{
    SBinaryPacketFields packet;
    EXPECT_TRUE(packet.SetConnectionToken(uiToken));
    return std::string(reinterpret_cast<const char*>(packet.m_pPacketBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

// Decodes the frames of an output stream into their bodies.
std::vector<std::string> SplitFrames(const std::string& strStream)
{
    std::vector<std::string> bodies;
    size_t uiAt = 0;
    // A frame is a four-byte marker, a four-byte little-endian length and the body. Two frames
    // with bodies of 3 and 5 bytes move the position from 0 to 11 and then to 24. The comparison
    // after the loop catches stray bytes at the end as well as a last body shorter than its
    // declared length, since the position would then pass the end.
    while (uiAt + 8 <= strStream.size())
    {
        EXPECT_EQ(strStream.compare(uiAt, 4, std::string("\x01\x2A\x53\xE8", 4)), 0);
        const uint32_t uiLength = ReadUInt32LE(strStream.data() + uiAt + 4);
        bodies.push_back(strStream.substr(uiAt + 8, uiLength));
        uiAt += 8 + uiLength;
    }
    EXPECT_EQ(uiAt, strStream.size());
    return bodies;
}
} // namespace

// Two contexts exist side by side so that their connection tokens can be compared. Nothing is
// started, so these are the values a context has before either protocol start changes them.
TEST(ConnectionContext, NewContextDefaults)
{
    auto* pFirst = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pFirst->AddRef();
    auto* pSecond = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pSecond->AddRef();
    std::string strName;
    pFirst->GetFormatName(strName);
    EXPECT_EQ(strName, "Unknown");
    EXPECT_EQ(pFirst->m_iProtocol, 0);
    EXPECT_EQ(pFirst->m_ekztReadState, 0);
    // The other three times follow from the 60 seconds in the proportions for a link that is not
    // server side: three quarters is 45, three tenths is 18 and six tenths is 36.
    EXPECT_EQ(pFirst->m_iDisconnectionTime, 60);
    EXPECT_EQ(pFirst->m_iNearDisconnectionTime, 45);
    EXPECT_EQ(pFirst->m_iKeepAliveIdleTime, 18);
    EXPECT_EQ(pFirst->m_iKeepAliveCheckTime, 36);
    EXPECT_EQ(pFirst->m_uiRoundTripUs, 1000000u);
    EXPECT_EQ(pFirst->m_iPriority, -1);
    EXPECT_EQ(pFirst->m_iRTMPChunkSize, 128);
    EXPECT_EQ(pFirst->m_iRTMPState, 0);
    EXPECT_FALSE(pFirst->m_preaderState || pFirst->m_pframeState || pFirst->m_pbyReadBlock);
    EXPECT_TRUE(pFirst->m_bMaintained);
    EXPECT_NE(pFirst->m_uiConnectionToken, 0u);
    EXPECT_NE(pFirst->m_uiConnectionToken, pSecond->m_uiConnectionToken);
    // The token does not come from the object's address.
    EXPECT_NE(pFirst->m_uiConnectionToken, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pFirst)));
    pFirst->Release();
    pSecond->Release();
}

TEST(ConnectionContext, DisconnectionTimesAndRaise)
{
    struct SCase
    {
        int32_t iSet;
        bool bServer;
        int32_t iRaise;
        int32_t aiExpected[4];
    };
    // The expected columns are the time itself, three quarters of it, the idle time and the check
    // time. The last two are 30 and 60 percent for the client side but 35 and 50 percent for the
    // server side, so 60 gives 18 and 36 or 21 and 30. A raise to 20 is below 60 and changes
    // nothing, a raise to 5000 stops at 3600, and a zero in the raise column means no call. With
    // 10 the three quarters are 7.5, cut to 7.
    const SCase aCases[] = {
        {60, false, 20, {60, 45, 18, 36}},
        {60, true, 0, {60, 45, 21, 30}},
        {60, false, 5000, {3600, 2700, 1080, 2160}},
        {60, true, 5000, {3600, 2700, 1260, 1800}},
        {10, false, 0, {10, 7, 3, 6}},
    };
    for (const SCase& c : aCases)
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        // Set as well as passed, because RaiseDisconnectionTime takes no side argument and has to
        // find the side in the context.
        pContext->m_bServerSide = c.bServer;
        pContext->SetDisconnectionTime(c.iSet, c.bServer);
        if (c.iRaise)
            pContext->RaiseDisconnectionTime(c.iRaise);
        EXPECT_EQ(pContext->m_iDisconnectionTime, c.aiExpected[0]);
        EXPECT_EQ(pContext->m_iNearDisconnectionTime, c.aiExpected[1]);
        EXPECT_EQ(pContext->m_iKeepAliveIdleTime, c.aiExpected[2]);
        EXPECT_EQ(pContext->m_iKeepAliveCheckTime, c.aiExpected[3]);
        pContext->Release();
    }
}

TEST(ConnectionContext, FormatNamesAndTransportKinds)
{
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    struct SCase
    {
        int32_t iFormat;
        int32_t iKind;
        const char* szName;
    };
    // For the KZT formats the name depends on the transport kind: a kind that isn't known, such as
    // 7, leaves the bare "KZT". The other formats are named without regard to the kind.
    const SCase aCases[] = {
        {cfKztBinary, TRANSPORT_KIND_TCP, "KZT TCP"}, {cfKztXml, TRANSPORT_KIND_ANY, "KZT Any"},
        {cfKztBinary, 7, "KZT"},                      {cfWebSocket, 0, "WebSocket"},
        {cfLm01, 0, "LM01"},                          {cfHttp, 0, "HTTP"},
    };
    for (const SCase& c : aCases)
    {
        pContext->m_cfConnectionFormat = c.iFormat;
        pContext->m_iTransportKind = c.iKind;
        std::string strName;
        pContext->GetFormatName(strName);
        EXPECT_EQ(strName, c.szName);
    }
    // Kinds add up: a link with UDP that gains TCP becomes "Any", and gaining TCP also sets the
    // protocol.
    pContext->m_iTransportKind = 0;
    pContext->AddTransportKind(TRANSPORT_KIND_UDP);
    EXPECT_EQ(pContext->m_iTransportKind, TRANSPORT_KIND_UDP);
    pContext->AddTransportKind(TRANSPORT_KIND_TCP);
    EXPECT_EQ(pContext->m_iTransportKind, TRANSPORT_KIND_ANY);
    EXPECT_EQ(pContext->m_iProtocol, CONNECTION_PROTOCOL_TCP);
    std::string strSecurity;
    pContext->GetSecurityName(strSecurity);
    EXPECT_EQ(strSecurity, "None");
    pContext->Release();
}

TEST(ConnectionContext, RemoteAddressTextAndPacketAddress)
{
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    // A marker value, so that the test can tell a failed call that leaves the text alone from one
    // that clears it.
    std::string strText = "untouched";
    EXPECT_FALSE(pContext->GetRemoteAddressText(strText));
    EXPECT_EQ(strText, "untouched");
    pContext->m_szReliableAddress = "10.1.1.1";
    EXPECT_TRUE(pContext->GetRemoteAddressText(strText));
    EXPECT_EQ(strText, "10.1.1.1");
    // With the last argument true, an address that differs from the reliable one is refused and
    // nothing is stored. With false the same address is taken over, yet the result is still false
    // while the port is 0. The third call passes both conditions: the address matches and the port
    // is 7.
    EXPECT_FALSE(pContext->SetPacketAddress("10.2.2.2", 9, true));
    EXPECT_TRUE(pContext->m_szPacketAddress.empty());
    EXPECT_FALSE(pContext->SetPacketAddress("10.2.2.2", 0, false));
    EXPECT_EQ(pContext->m_szPacketAddress, "10.2.2.2");
    EXPECT_TRUE(pContext->SetPacketAddress("10.1.1.1", 7, true));
    EXPECT_EQ(pContext->m_iPacketPort, 7);
    pContext->Release();
}

TEST(ConnectionContext, AcceptedLinkStartsUnknownAndResetsForServerSide)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    EXPECT_EQ(link.m_pContext->m_cfConnectionFormat, cfUnknown);
    EXPECT_EQ(link.m_pContext->m_iProtocol, CONNECTION_PROTOCOL_TCP_ANY);
    // A new context starts at 1000000, so this value shows that starting the link as server side
    // has reset the timing. The last peer ping of -1 is likewise set by the start and not a serial
    // received.
    EXPECT_EQ(link.m_pContext->m_uiRoundTripUs, 1200000u);
    EXPECT_EQ(link.m_pContext->m_iLastPeerPing, -1);
    // Silent and open: detection waits.
    EXPECT_TRUE(link.Feed(""));
    EXPECT_EQ(link.m_pContext->m_cfConnectionFormat, cfUnknown);
}

TEST(ConnectionContext, FirstByteTableAgainstPermissions)
{
    struct SCase
    {
        char cFirst;
        bool bPlain;
        bool bSecure;
        bool bGoesOn;
        int32_t iFormat;
        const char* szLog;
    };
    // Each row gives the first byte, what the hub permits, and the outcome. The byte alone picks
    // the conversation, and the permission then decides whether it goes on. A byte without a
    // meaning of its own falls to HTTP, which is why 'G' and the zero byte share a result. The two
    // secure openings go on while the format is still unknown, because one byte doesn't tell what
    // will run inside.
    const SCase aCases[] = {
        {'\x01', true, false, true, cfKztBinary, "New KZT Binary TCP Connection"},
        {'\x01', false, true, false, cfUnknown, "Insecure KZT connection ignored"},
        {'\x03', true, false, true, cfRtmp, "New RTMP Connection"},
        {'\x03', false, false, false, cfUnknown, "Insecure RTMP connection ignored"},
        {'*', true, false, true, cfTrackerTcp, "Tracker TCP Session Beginning"},
        {'*', false, true, false, cfUnknown, "Insecure tracker connection ignored"},
        {'<', true, false, true, cfKztXml, "New KZT XML Connection"},
        {'<', false, true, false, cfUnknown, "Insecure XML connection ignored"},
        {'G', true, false, true, cfHttp, "New Default HTTP Connection"},
        {'\0', true, false, true, cfHttp, "New Default HTTP Connection"},
        {'G', false, true, false, cfUnknown, "Insecure default HTTP connection ignored"},
        {'\x16', true, false, false, cfUnknown, "SSL connection ignored"},
        {'\x16', false, true, true, cfUnknown, "New SSL Connection"},
        {'\xCE', true, false, false, cfUnknown, "Legacy secure reliable connection ignored"},
        {'\xCE', false, true, true, cfUnknown, "New KZT Binary Secure TCP Connection"},
    };
    for (const SCase& c : aCases)
    {
        SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<uint8_t>(c.cFirst)) << " plain "
                                        << c.bPlain << " secure " << c.bSecure);
        // Hub, logger and link are made anew for each row, so the log count of 1 belongs to this
        // row's byte alone.
        CRecordingHub hub;
        hub.m_bPlain = c.bPlain;
        hub.m_bSecure = c.bSecure;
        CTextsLogger logger;
        SAcceptedLink link(hub, &logger);
        EXPECT_EQ(link.Feed(std::string(1, c.cFirst)), c.bGoesOn);
        EXPECT_EQ(link.m_pContext->m_cfConnectionFormat, c.iFormat);
        EXPECT_EQ(logger.Count(c.szLog), 1);
        if (c.iFormat == cfHttp)
        {
            EXPECT_EQ(link.m_pContext->m_iProtocol, CONNECTION_PROTOCOL_TCP);
        }
        // A tracker link is marked active from its first byte.
        if (c.cFirst == '*' && c.bGoesOn)
        {
            EXPECT_TRUE(link.m_pContext->m_bActive);
        }
    }
}

TEST(ConnectionContext, LinkClosedBeforeAnyByteEndsConversation)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    // Closed before any input: detection has no byte to wait for, so the conversation must end
    // instead of staying open as it does for a silent open link.
    link.m_pConnection->m_iStatus = CONNECTION_STATUS_CLOSED;
    EXPECT_FALSE(link.Feed(""));
}

TEST(ConnectionContext, BinaryFramesDispatchPacketsAndMessages)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    const std::string strPacket = ConnectionTokenPacket(0x11223344);
    std::string strStream = MakeFrame(strPacket);
    // These bytes lie between two frames. The reader has to skip them up to the next marker
    // without ending the link and without losing the frame behind them.
    strStream += "garbage before the marker";
    strStream += MakeFrame(STATUS_MESSAGE + "\r\n" + CONFIG_MESSAGE);
    strStream += MakeFrame("");
    // The same two elements as in the plain text, so the compressed body must give the same two
    // events. Nothing in the frame header announces the compression.
    strStream += MakeFrame(Compress(CONFIG_MESSAGE));
    strStream += MakeFrame(std::string("KZT\x7F\x02", 5));
    EXPECT_TRUE(link.Feed(strStream));
    // The first event is the embedded packet with its type and size. The next three come from one
    // frame that holds two messages separated by a line break, and the last two from the
    // compressed body. The empty body and the five-byte body give no event, and the log holds one
    // failure of each kind for them.
    const std::vector<std::string> expected = {
        "packet 10 " + std::to_string(strPacket.size()),
        "element 2 kzt:CaptureDeviceStatus",
        "element 1 kzt:CaptureDeviceConfig",
        "element 2 kzt:CaptureDeviceStatusUpdate",
        "element 1 kzt:CaptureDeviceConfig",
        "element 2 kzt:CaptureDeviceStatusUpdate",
    };
    EXPECT_EQ(hub.m_Events, expected);
    EXPECT_EQ(logger.Count("Message decompression failure"), 1);
    EXPECT_EQ(logger.Count("Invalid embedded packet"), 1);
    // The packet taken to parse the embedded one is back in the pool, also after the body that
    // didn't parse.
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    EXPECT_EQ(link.m_pContext->m_ekztReadState, READ_STATE_NEXT_MESSAGE);
}

// A peer that keeps the socket full gets a quota of frames per read event;
// frames already in the reader's buffer are never left waiting for an event
// that would not come.
TEST(ConnectionContext, ReadEventHandlesAQuotaOfFramesFromTheSocket)
{
    const std::string strFrame = MakeFrame(STATUS_MESSAGE);
    // Three full quotas and a rest of five, so that the last event has to handle fewer frames than
    // the quota allows.
    const int iFrames = 3 * CONTEXT_FRAMES_PER_READ_EVENT + 5;
    struct SCase
    {
        const char* m_szName;
        size_t m_uiFramesPerReceive; // 0: every frame in one receive
        std::vector<size_t> m_Expected; // elements handled after each event
    };
    const size_t Q = CONTEXT_FRAMES_PER_READ_EVENT;
    // A status frame gives one event, so the event count is the frame count. With three frames per
    // receive an event can't stop inside a receive: it reaches the quota and then finishes what is
    // buffered. The expected Q + 1 holds because Q leaves a remainder of 2 when divided by 3; with
    // a quota of 8, for example, the third receive would bring 9. Changing the constant to another
    // remainder changes this row. When everything arrives at once, the whole stream is handled in
    // the first event.
    const SCase cases[] = {
        {"a frame per receive", 1, {Q, 2 * Q, 3 * Q, 3 * Q + 5}},
        {"three frames per receive", 3, {Q + 1, 2 * Q + 2, 3 * Q + 3, 3 * Q + 5}},
        {"all in one receive", 0, {3 * Q + 5}},
    };
    for (const SCase& test : cases)
    {
        CRecordingHub hub;
        SAcceptedLink link(hub);
        // Only the frame quota is under test: a slow run (sanitizers, a loaded
        // machine) must not reach the time quota first.
        SConnectionContextLimits limits;
        limits.m_llReadEventQuotaUs = 600 * 1000000LL;
        link.m_pContext->SetLimits(limits);
        // Zero stands for all frames, which makes the loop below run once.
        const size_t uiPer = test.m_uiFramesPerReceive ? test.m_uiFramesPerReceive : iFrames;
        for (int i = 0; i < iFrames; i += static_cast<int>(uiPer))
        {
            std::string strPiece;
            for (size_t j = 0; j < uiPer && i + static_cast<int>(j) < iFrames; ++j)
                strPiece += strFrame;
            link.m_pConnection->Arrive(strPiece);
        }
        std::vector<size_t> handled;
        for (size_t uiEvent = 0; uiEvent < test.m_Expected.size(); ++uiEvent)
        {
            // The test calls the conversation directly, so it takes the step lock that otherwise
            // guards it.
            CMutualExclusionLock lock(link.m_pContext->m_mxStep);
            EXPECT_TRUE(link.m_pContext->Conversation()) << test.m_szName;
            handled.push_back(hub.m_Events.size());
        }
        EXPECT_EQ(handled, test.m_Expected) << test.m_szName;
        // No piece may be left over in the transport once the listed events have run.
        EXPECT_TRUE(link.m_pConnection->m_Pieces.empty()) << test.m_szName;
    }
}

TEST(ConnectionContext, OversizedFrameEndsTheLink)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    SConnectionContextLimits limits;
    limits.m_uiMaxFrameBody = 1000;
    link.m_pContext->SetLimits(limits);
    std::string strHeader = MakeFrame("");
    // Overwrites the length behind the four-byte marker of an empty frame with the largest 32-bit
    // value. The reader must refuse on the declared length, as only four bytes of body follow.
    WriteUInt32LE(0xFFFFFFFFu, strHeader.data() + 4);
    EXPECT_FALSE(link.Feed(strHeader + "body"));
    EXPECT_EQ(logger.Count("Binary message too big!"), 1);
    // The body buffer never grew towards the declared length.
    EXPECT_LT(link.m_pContext->m_amrMessageRecords[0].m_Body.capacity(), 100000u);
}

TEST(ConnectionContext, InflationIsCappedAndCutStreamsFail)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    SConnectionContextLimits limits;
    // The cap is 65536 bytes, while the next text inflates to a little over 1048576. Its run of
    // spaces compresses well, so the frame itself stays small and passes the frame limit.
    limits.m_uiMaxInflatedMessage = 64 * 1024;
    link.m_pContext->SetLimits(limits);
    // A message that inflates far beyond the cap.
    const std::string strBomb = Compress("<kzt:Message>" + std::string(1 << 20, ' ') + "</kzt:Message>");
    const std::string strGood = Compress(STATUS_MESSAGE);
    // Three frames in one feed: one beyond the cap, one whose last six bytes are missing, and a
    // whole one. The checksum closing a zlib stream is four bytes, so the cut also reaches the
    // data before it. Both failures drop only their own message; the link goes on and the third
    // frame gives the single event.
    EXPECT_TRUE(link.Feed(MakeFrame(strBomb) + MakeFrame(strGood.substr(0, strGood.size() - 6)) + MakeFrame(strGood)));
    EXPECT_EQ(logger.Count("Message decompression failure"), 2);
    const std::vector<std::string> expected = {"element 2 kzt:CaptureDeviceStatus"};
    EXPECT_EQ(hub.m_Events, expected);
}

// Every chunking of the same bytes gives the same dispatches.
TEST(ConnectionContext, FrameReaderIsIndependentOfChunking)
{
    // A fixed seed, so that a failing round can be repeated with the same stream and the same
    // cuts.
    std::mt19937 random(20261217);
    std::string strStream;
    // Sixty draws out of five kinds: embedded packets, plain messages, compressed messages, noise
    // between frames, and frames with random bodies. The random bodies may log failures, which
    // this test doesn't look at; it compares dispatches.
    for (int i = 0; i < 60; ++i)
    {
        switch (random() % 5)
        {
        case 0: strStream += MakeFrame(ConnectionTokenPacket(static_cast<uint32_t>(random()))); break;
        case 1: strStream += MakeFrame(STATUS_MESSAGE); break;
        case 2: strStream += MakeFrame(Compress(CONFIG_MESSAGE)); break;
        case 3:
        {
            std::string strNoise(random() % 40, '\0');
            for (char& c : strNoise)
                c = static_cast<char>(random() % 256 == 1 ? 0x02 : random() % 256);
            // Noise must not hold a marker of its own.
            if (strNoise.find(std::string("\x01\x2A\x53\xE8", 4)) == std::string::npos)
                strStream += strNoise;
            break;
        }
        default:
        {
            std::string strBody(random() % 300, '\0');
            for (char& c : strBody)
                c = static_cast<char>(random() % 256);
            strStream += MakeFrame(strBody);
        }
        }
    }
    // The whole stream in one feed sets the reference that the chunked runs are measured against.
    std::vector<std::string> reference;
    {
        CRecordingHub hub;
        SAcceptedLink link(hub);
        EXPECT_TRUE(link.Feed(strStream));
        reference = hub.m_Events;
        EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    }
    // Guards the comparison itself: with an empty or tiny reference the rounds below would agree
    // without having tested much.
    ASSERT_GT(reference.size(), 20u);
    for (int iRound = 0; iRound < 40; ++iRound)
    {
        CRecordingHub hub;
        SAcceptedLink link(hub);
        size_t uiAt = 0;
        // Round 0 feeds one byte at a time, which cuts inside each marker, length and body. The
        // later rounds draw a largest piece between 1 and 97 and then a size up to it for each
        // feed.
        const size_t uiMax = iRound == 0 ? 1 : 1 + random() % 97;
        while (uiAt < strStream.size())
        {
            const size_t uiPiece = std::min(strStream.size() - uiAt, 1 + random() % uiMax);
            EXPECT_TRUE(link.Feed(strStream.substr(uiAt, uiPiece)));
            uiAt += uiPiece;
        }
        EXPECT_EQ(hub.m_Events, reference) << "round " << iRound;
        EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    }
}

TEST(ConnectionContext, XMLTextLinkReadsSplitMessagesAndResynchronises)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    SConnectionContextLimits limits;
    limits.m_uiMaxXMLText = 4096;
    link.m_pContext->SetLimits(limits);
    // The first '<' settles the format, but 30 characters hold no end tag, so the text is kept and
    // nothing is dispatched yet.
    EXPECT_TRUE(link.Feed(STATUS_MESSAGE.substr(0, 30)));
    EXPECT_EQ(link.m_pContext->m_cfConnectionFormat, cfKztXml);
    EXPECT_TRUE(hub.m_Events.empty());
    EXPECT_TRUE(link.Feed(STATUS_MESSAGE.substr(30) + "\r\n\r\n"));
    ASSERT_EQ(hub.m_Events.size(), 1u);
    // Too long without an end tag: dropped, the next message is read.
    EXPECT_TRUE(link.Feed("<kzt:Message>" + std::string(10000, 'x')));
    EXPECT_TRUE(link.Feed("</kzt:Message>" + CONFIG_MESSAGE));
    // One event from the first message and two from the configuration message that follows the
    // dropped one. The dropped text passed the limit of 4096 before its end tag came.
    EXPECT_EQ(hub.m_Events.size(), 3u);
    EXPECT_EQ(hub.m_Events.back(), "element 2 kzt:CaptureDeviceStatusUpdate");
    // The lost message went through its own end tag: nothing of it was
    // taken for a message.
    EXPECT_EQ(logger.Count("Invalid message (1)"), 0);
    // Texts that do not parse as a message.
    EXPECT_TRUE(link.Feed("<kzt:Other xmlns:kzt=\"urn:k\"></kzt:Message>"));
    // Both texts end with the tag the reader looks for, so they are cut out as messages and reach
    // the parser, which then fails on the tags that don't match. The link survives both.
    EXPECT_TRUE(link.Feed("<other><a/></other></kzt:Message>"));
    EXPECT_EQ(logger.Count("Invalid message (1)"), 2);
    EXPECT_EQ(hub.m_Events.size(), 3u);
}

TEST(ConnectionContext, RootOtherThanMessageIsRejected)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    // The record is filled by hand and handled directly, without the reader, because the text
    // reader cuts at the end tag of kzt:Message and would not deliver a well-formed document with
    // another root.
    SReceivedMessageRecord& record = link.m_pContext->m_amrMessageRecords[0];
    record.m_strText = "<kzt:Other xmlns:kzt=\"urn:k\"><kzt:CaptureDeviceStatus/></kzt:Other>";
    EXPECT_FALSE(link.m_pContext->HandleXMLMessage(record));
    EXPECT_EQ(logger.Count("Invalid message (2)"), 1);
    // The root is right, but no child is known. The result is false here too, so true means that
    // at least one element was dispatched.
    record.m_strText = "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:Nothing/></kzt:Message>";
    EXPECT_FALSE(link.m_pContext->HandleXMLMessage(record));
    record.m_strText = STATUS_MESSAGE;
    EXPECT_TRUE(link.m_pContext->HandleXMLMessage(record));
}

// Names are told apart in place: a name one unit short or long, or differing
// in one unit only (the first, the last, a middle one), is not a known one.
TEST(ConnectionContext, ElementNamesMatchOnlyWhole)
{
    struct SCase
    {
        const char* m_szRoot;
        const char* m_szChild;
        bool m_bHandled;
        const char* m_szEvent;
    };
    // The first three rows are known names of different lengths that share a beginning, so a
    // comparison that stops early would mix them up. The next rows shorten, lengthen or change a
    // single letter of the child, and the last three do the same to the root. Only the case of a
    // letter differs in some of them, so the match has to be case sensitive.
    const SCase aCases[] = {
        {"kzt:Message", "kzt:CaptureDeviceEvent", true, "element 4 kzt:CaptureDeviceEvent"},
        {"kzt:Message", "kzt:CaptureDeviceStatusUpdate", true, "element 2 kzt:CaptureDeviceStatusUpdate"},
        {"kzt:Message", "kzt:CaptureDeviceStatusExtension", true, "element 9 kzt:CaptureDeviceStatusExtension"},
        {"kzt:Message", "kzt:CaptureDeviceEven", false, nullptr},
        {"kzt:Message", "kzt:CaptureDeviceEvents", false, nullptr},
        {"kzt:Message", "kzt:CaptureDeviceEvenT", false, nullptr},
        {"kzt:Message", "Kzt:CaptureDeviceEvent", false, nullptr},
        {"kzt:Message", "kzt:CaptureDevicEEvent", false, nullptr},
        {"kzt:Messag", "kzt:CaptureDeviceEvent", false, nullptr},
        {"kzt:Messages", "kzt:CaptureDeviceEvent", false, nullptr},
        {"kzt:MessagE", "kzt:CaptureDeviceEvent", false, nullptr},
    };
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(std::string(test.m_szRoot) + " / " + test.m_szChild);
        CRecordingHub hub;
        CTextsLogger logger;
        SAcceptedLink link(hub, &logger);
        SReceivedMessageRecord& record = link.m_pContext->m_amrMessageRecords[0];
        // Start and end tag take the same name, so the document is well formed in each row and the
        // names alone decide the result.
        record.m_strText = std::string("<") + test.m_szRoot + " xmlns:kzt=\"urn:k\"><" + test.m_szChild + "/></" +
                           test.m_szRoot + ">";
        EXPECT_EQ(link.m_pContext->HandleXMLMessage(record), test.m_bHandled);
        if (test.m_szEvent)
            EXPECT_EQ(hub.m_Events, std::vector<std::string>{test.m_szEvent});
        else
            EXPECT_TRUE(hub.m_Events.empty());
        // A wrong root is logged, while an unknown child under the right root is passed over
        // silently.
        const bool bRootKnown = std::string(test.m_szRoot) == "kzt:Message";
        EXPECT_EQ(logger.Count("Invalid message (2)"), bRootKnown ? 0 : 1);
    }
}

TEST(ConnectionContext, AdditionalDataBehindAFramedMessage)
{
    CRecordingHub hub;
    // The hub asks for up to 16 bytes behind the message. Only eight are there, and it gets those
    // eight.
    hub.m_iReadAdditional = 16;
    SAcceptedLink link(hub);
    // The zero byte ends the message text and the attachment follows it. The explicit length of 9
    // keeps that zero in the string; without it the literal would end there and be empty.
    EXPECT_TRUE(link.Feed(MakeFrame(STATUS_MESSAGE.substr(0, STATUS_MESSAGE.find("<kzt:Unknown/>")) +
                                    "</kzt:Message>" + std::string("\0attached", 9))));
    const std::vector<std::string> expected = {"element 2 kzt:CaptureDeviceStatus", "additional attached"};
    EXPECT_EQ(hub.m_Events, expected);
}

// A link whose transport keeps refusing logs the first refusal of each run,
// and the next run's record tells how many went unlogged.
TEST(ConnectionContext, RefusedSendsAreLoggedOncePerRun)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    link.m_pContext->m_cfConnectionFormat = cfKztBinary;
    auto Send = [&] {
        return link.m_pContext->SendXMLText(STATUS_MESSAGE.data(), static_cast<int>(STATUS_MESSAGE.size()), nullptr,
                                            0);
    };
    // Five refusals make one run: the first is logged, the other four are counted. The accepted
    // send ends the run, so the next refusal is logged again and carries that count of 4.
    link.m_pConnection->m_bRefuse = true;
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(Send());
    EXPECT_EQ(logger.Count("Failed to send: kzt:CaptureDeviceStatus"), 1);
    link.m_pConnection->m_bRefuse = false;
    EXPECT_TRUE(Send());
    link.m_pConnection->m_bRefuse = true;
    EXPECT_FALSE(Send());
    EXPECT_FALSE(Send());
    EXPECT_EQ(logger.Count("Failed to send: kzt:CaptureDeviceStatus"), 2);
    // The second run's record counts the first run's four unlogged refusals.
    const std::vector<std::string> counted = logger.RecordsWith("Earlier Refusals");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_NE(counted[0].find("kzt:Name=\"Earlier Refusals\" kzt:Value=\"4\""), std::string::npos) << counted[0];
}

TEST(ConnectionContext, CompressedXMLSendRoundTrips)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    link.m_pContext->m_cfConnectionFormat = cfKztBinary;
    // Random bytes do not compress: they go as they are and still read back.
    std::string strNoise;
    std::mt19937 random(7);
    // The characters run from 'A' (65) to 124, which leaves out the quote and the angle bracket,
    // so the random value can't break the attribute it is placed in.
    for (int i = 0; i < 3000; ++i)
        strNoise.push_back(static_cast<char>('A' + random() % 60));
    const std::string strLarge = "<kzt:Message><kzt:X v=\"" + strNoise + "\"/></kzt:Message>";
    for (const std::string& strText : {STATUS_MESSAGE, strLarge})
    {
        // The output is emptied for each text, so that SplitFrames sees exactly the frame of this
        // send.
        link.m_pConnection->m_strOutput.clear();
        EXPECT_TRUE(link.m_pContext->SendCompressedXMLMessage(strText.data(), static_cast<int>(strText.size()), nullptr));
        const std::vector<std::string> bodies = SplitFrames(link.m_pConnection->m_strOutput);
        ASSERT_EQ(bodies.size(), 1u);
        // Either form is accepted, since the sender may choose it by the size gained. A body that
        // starts like the text must equal it; any other has to inflate back to it, with 1 MiB as
        // the inflation limit.
        if (bodies[0].compare(0, 5, "<kzt:") == 0)
            EXPECT_EQ(bodies[0], strText);
        else
        {
            CMemBlockPtr block;
            int32_t iLength = 0;
            ASSERT_EQ(ZlibUncompressBuffer(bodies[0].data(), static_cast<int32_t>(bodies[0].size()), block, iLength,
                                           1 << 20),
                      0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(iLength)), strText);
        }
    }
    EXPECT_GT(link.m_pContext->GetTrafficCounters().m_llTotalBytes, 0);
}

namespace
{
// Keeps the length and code of each call in order. Comparing the whole list shows a missing or a
// doubled completion as well as a wrong code.
struct SCompletion : public IDataTransportHandler
{
    bool HandleData(const void*, int iLength, int iCode) override
    {
        m_Calls.push_back({iLength, iCode});
        return true;
    }
    std::vector<std::pair<int, int>> m_Calls;
};
} // namespace

TEST(ConnectionContext, FramedPacketSendChecksTransportAndQueue)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    link.m_pContext->m_cfConnectionFormat = cfKztBinary;
    const std::string strPacket(60, 'p');
    SCompletion completion;
    // The packet has 60 bytes and its frame 68, so 50 bytes of room don't take it. The send has to
    // be whole or not at all, hence the empty output.
    link.m_pConnection->m_iWriteSpace = 50;
    EXPECT_EQ(link.m_pContext->SendFramedPacket(strPacket.data(), 60, &completion, nullptr), 0);
    EXPECT_TRUE(link.m_pConnection->m_strOutput.empty());
    EXPECT_EQ(logger.Count("Write queue not long enough"), 1);
    link.m_pConnection->m_iWriteSpace = 1000;
    // The return value counts the packet, 60, while the completion hears of the whole frame, 68.
    EXPECT_EQ(link.m_pContext->SendFramedPacket(strPacket.data(), 60, &completion, nullptr), 60);
    EXPECT_EQ(SplitFrames(link.m_pConnection->m_strOutput), std::vector<std::string>{strPacket});
    // The remaining failures come one by one: a link that is still connecting, then a connected
    // link whose format has no frames. Each send, failed or not, completes exactly once, which
    // makes the four calls compared below.
    link.m_pConnection->m_iStatus = CONNECTION_STATUS_CONNECTING;
    EXPECT_EQ(link.m_pContext->SendFramedPacket(strPacket.data(), 60, &completion, nullptr), 0);
    link.m_pContext->m_cfConnectionFormat = cfRtsp;
    link.m_pConnection->m_iStatus = CONNECTION_STATUS_CONNECTED;
    EXPECT_EQ(link.m_pContext->SendFramedPacket(strPacket.data(), 60, &completion, nullptr), 0);
    const std::vector<std::pair<int, int>> expected = {
        // The transport reports the frame it accepted.
        {0, SEND_FAILED_QUEUE_TOO_SHORT}, {68, 0}, {0, SEND_FAILED_NOT_CONNECTED}, {0, SEND_FAILED_NO_FRAMED_TRANSPORT}};
    EXPECT_EQ(completion.m_Calls, expected);
}

// A framed packet goes to a transport that takes pieces as the frame's
// header, the packet and its trailing payload, without a joined copy; a
// transport that cannot gets the joined frame. The bytes on the wire are the
// same, a refusal is whole, and a send taken whole with nothing queued leaves
// the link writable.
TEST(ConnectionContext, FramedPacketGoesInPiecesWhenTheTransportTakesThem)
{
    struct STrailing : public ITrailingBuffersProvider
    {
        // Trailing buffers are numbered from 1; index 0 is refused. Each index returns the same
        // payload, so a count of 7 repeats it seven times. An empty payload stands for a packet
        // without trailing data.
        bool GetTrailingBuffer(int iIndex, const void** ppData, int* piLength) override
        {
            if (iIndex < 1 || iIndex > m_iBuffers || m_strPayload.empty())
                return false;
            *ppData = m_strPayload.data();
            *piLength = static_cast<int>(m_strPayload.size());
            return true;
        }
        std::string m_strPayload;
        int m_iBuffers = 1;
    };
    struct SCase
    {
        bool bGathered;
        std::string strPayload;
        // Number of pieces in one gathered send; 0 means that the frame went out as a joined
        // block. Header and packet make 2, a tail makes 3, and seven tails would make 9.
        int iPieces;
        int iBuffers = 1;
    };
    // Seven trailing buffers need more pieces than a frame is sent in: the
    // frame goes joined, whole.
    const SCase aCases[] = {{false, "", 0}, {false, "tail", 0}, {true, "", 2}, {true, "tail", 3},
                            {true, "tail", 0, 7}};
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(testing::Message() << test.bGathered << " " << test.strPayload << " " << test.iBuffers);
        CRecordingHub hub;
        SAcceptedLink link(hub);
        link.m_pContext->m_cfConnectionFormat = cfKztBinary;
        link.m_pConnection->m_bGathered = test.bGathered;
        STrailing trailing;
        trailing.m_strPayload = test.strPayload;
        trailing.m_iBuffers = test.iBuffers;
        std::string strTrailing;
        for (int i = 0; i < test.iBuffers; ++i)
            strTrailing += test.strPayload;
        const std::string strPacket(60, 'p');
        // Unlike the completion type above, this one also keeps the data pointer, because which
        // block the completion names is part of what is tested.
        struct SData : public IDataTransportHandler
        {
            bool HandleData(const void* pData, int iLength, int iCode) override
            {
                m_Calls.push_back({pData, iLength, iCode});
                return true;
            }
            std::vector<std::tuple<const void*, int, int>> m_Calls;
        } completion;
        // Cleared first, so that the true found after the send must come from the send itself.
        link.m_pContext->m_bWritable = false;
        EXPECT_EQ(link.m_pContext->SendFramedPacket(strPacket.data(), 60, &completion, &trailing), 60);
        // The same body is expected in all rows: gathering must not change a byte on the wire.
        EXPECT_EQ(SplitFrames(link.m_pConnection->m_strOutput), std::vector<std::string>{strPacket + strTrailing});
        EXPECT_EQ(link.m_pConnection->m_GatheredPieces,
                  test.iPieces ? std::vector<int>{test.iPieces} : std::vector<int>{});
        EXPECT_TRUE(link.m_pContext->m_bWritable);
        // Taken, but queued behind: not writable until the transport says so.
        link.m_pConnection->m_iQueued = 100;
        EXPECT_EQ(link.m_pContext->SendFramedPacket(strPacket.data(), 60, &completion, &trailing), 60);
        EXPECT_FALSE(link.m_pContext->m_bWritable);
        // The output still holds two frames after this, so the refused send left no part of its
        // frame behind, even when it would have gone in several pieces.
        link.m_pConnection->m_bRefuse = true;
        EXPECT_EQ(link.m_pContext->SendFramedPacket(strPacket.data(), 60, &completion, &trailing), 0);
        EXPECT_EQ(SplitFrames(link.m_pConnection->m_strOutput).size(), 2u);
        const int iFrame = 68 + static_cast<int>(strTrailing.size());
        ASSERT_EQ(completion.m_Calls.size(), 3u);
        // The pointer and length are checked for gathered sends alone; a joined frame lies in a
        // block of its own.
        if (test.iPieces)
        {
            // The packet itself names the block, and the frame is counted.
            EXPECT_EQ(std::get<0>(completion.m_Calls[0]), strPacket.data());
            EXPECT_EQ(std::get<1>(completion.m_Calls[0]), iFrame);
        }
        EXPECT_EQ(std::get<2>(completion.m_Calls[1]), 0);
        EXPECT_EQ(std::get<1>(completion.m_Calls[2]), 0);
        EXPECT_EQ(std::get<2>(completion.m_Calls[2]), SEND_FAILED_TRANSPORT_REFUSED);
        // Traffic counts 40 bytes on top of each accepted frame and nothing for the refused one.
        // Without a tail that is 2 * (68 + 40) = 216, with one tail 2 * (72 + 40) = 224, and with
        // seven 2 * (96 + 40) = 272.
        EXPECT_EQ(link.m_pContext->GetTrafficCounters().m_llTotalBytes, 2 * (iFrame + 40));
    }
}

TEST(ConnectionContext, WebSocketFrameHeadersInOneSend)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    struct SCase
    {
        size_t uiLength;
        std::string strHeader;
    };
    // The lengths sit on both sides of the two limits where the header changes form. Up to 125 the
    // second byte is the length, from 126 to 65535 it is 0x7E with two length bytes, and from
    // 65536 on it is 0x7F with eight. The length bytes are big-endian, so 126 is written as 00 7E.
    // The first byte marks a complete text frame.
    const SCase aCases[] = {
        {125, std::string("\x81\x7D", 2)},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, std::string("\x81\x7E\xFF\xFF", 4)},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const SCase& c : aCases)
    {
        link.m_pConnection->m_strOutput.clear();
        link.m_pConnection->m_iSends = 0;
        const std::string strPayload(c.uiLength, 'w');
        EXPECT_TRUE(link.m_pContext->SendWebSocketFrame(1, strPayload.data(), strPayload.size()));
        // Header and payload leave in one send; two sends could let another frame slip in between.
        EXPECT_EQ(link.m_pConnection->m_iSends, 1);
        EXPECT_EQ(link.m_pConnection->m_strOutput, c.strHeader + strPayload);
    }
}

TEST(ConnectionContext, CopiedSendsOneAtATime)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    link.m_pContext->m_uiProviderFlags = 0x01;
    // The transport keeps the completion back, as if the bytes were still in use. Until it is
    // given, a second copied send is refused and not queued: "second" never shows up in the
    // output, and "third" goes once the first one has completed.
    link.m_pConnection->m_bHoldCompletions = true;
    EXPECT_TRUE(link.m_pContext->SendMessage("first", 5, nullptr));
    EXPECT_FALSE(link.m_pContext->SendMessage("second", 6, nullptr));
    link.m_pConnection->CompleteHeld();
    EXPECT_TRUE(link.m_pContext->SendMessage("third", 5, nullptr));
    link.m_pConnection->CompleteHeld();
    EXPECT_EQ(link.m_pConnection->m_strOutput, "firstthird");
}

TEST(ConnectionContext, SinglePacketGoesThroughTheSendingScheduler)
{
    CRecordingHub hub;
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    hub.m_pScheduler = pScheduler;
    {
        // The inner scope ends the link while the scheduler still exists; the scheduler is
        // released after both blocks.
        SAcceptedLink link(hub);
        link.m_pContext->m_cfConnectionFormat = cfKztBinary;
        link.m_pContext->m_iProtocol = CONNECTION_PROTOCOL_TCP;
        // The ping only becomes a task here: its packet is out of the pool, but the wire stays
        // empty until the scheduler is polled.
        EXPECT_TRUE(link.m_pContext->SendPing());
        EXPECT_EQ(hub.m_Pool.GetUsedCount(), 1);
        EXPECT_TRUE(link.m_pConnection->m_strOutput.empty());
        pScheduler->Poll();
        const std::vector<std::string> bodies = SplitFrames(link.m_pConnection->m_strOutput);
        ASSERT_EQ(bodies.size(), 1u);
        SBinaryPacketFields parsed;
        ASSERT_EQ(parsed.ParsePacket(bodies[0].data(), static_cast<int>(bodies[0].size())), bppComplete);
        // The frame body parses as a packet of type 25 with token 1, the serial of the first ping
        // on this link. Once it is sent the pool is complete again.
        EXPECT_EQ(parsed.m_bptPacketType, 25u);
        EXPECT_EQ(parsed.m_uiToken, 1u);
        EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
        // A packet whose task is removed goes back to the pool, and its
        // sender is told it was dropped: what the sender holds for it (an
        // agent's reference) is let go.
        SBinaryPacketFields* pPacket = hub.AllocateBinaryPacket(25);
        ASSERT_NE(pPacket, nullptr);
        ASSERT_TRUE(pPacket->SetConnectionToken(7));
        SCompletion completion;
        pPacket->m_pCompletionHandler = &completion;
        EXPECT_TRUE(link.m_pContext->SendSinglePacket(pPacket, true));
        link.m_pContext->RemovePendingTasks();
        EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
        ASSERT_EQ(completion.m_Calls.size(), 1u);
        EXPECT_EQ(completion.m_Calls[0], std::make_pair(0, SEND_COMPLETION_DROPPED_AT_CLOSE));
        // Polling after the removal must neither complete the packet a second time nor put it on
        // the wire.
        pScheduler->Poll();
        EXPECT_EQ(completion.m_Calls.size(), 1u);
        EXPECT_EQ(bodies.size(), SplitFrames(link.m_pConnection->m_strOutput).size());
    }
    // Without a scheduler the packet completes at once with -786.
    {
        // With no scheduler the ping fails at once, and its packet has to come back on that path
        // too.
        hub.m_pScheduler = nullptr;
        SAcceptedLink link(hub);
        EXPECT_FALSE(link.m_pContext->SendPing());
        EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    }
    pScheduler->Release();
}

TEST(ConnectionContext, PingSerialsAdmitWrapAround)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    // Serial 5 lies two behind the last one seen, so it is refused and logged.
    link.m_pContext->m_iLastPeerPing = 7;
    EXPECT_FALSE(link.m_pContext->HandlePing(5));
    EXPECT_EQ(logger.Count("Invalid ping context token"), 1);
    // Serials are compared by their distance in 32 bits. From 0xFFFFFFF0 to 2 is 18 steps forward
    // across the wrap, so the ping is accepted although the plain number is far smaller. An
    // accepted ping also counts as input and clears the silence of 30 seconds.
    link.m_pContext->m_iLastPeerPing = static_cast<int32_t>(0xFFFFFFF0u);
    link.m_pContext->m_iSecondsSinceUDPInput = 30;
    EXPECT_TRUE(link.m_pContext->HandlePing(2));
    EXPECT_EQ(link.m_pContext->m_iLastPeerPing, 2);
    EXPECT_EQ(link.m_pContext->m_iSecondsSinceUDPInput, 0);
    EXPECT_EQ(link.m_pContext->m_iPingState, 2);
    // A pong has to name the serial this side sent last. An older one, 3 against 4, is refused.
    link.m_pContext->m_iPingSerial = 4;
    EXPECT_FALSE(link.m_pContext->HandlePong(3));
    EXPECT_TRUE(link.m_pContext->HandlePong(4));
}

TEST(ConnectionContext, DeviceConnectionMessagesQueue)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    CMessagingConnectionContext* pContext = link.m_pContext;
    pContext->m_cfConnectionFormat = cfKztXml;
    // The result tells what happened to the device: 0 when it was announced before, 1 when it goes
    // out now, 2 when it is put in the waiting set, and 3 when it is waiting already. Nothing is
    // sent yet, because the link isn't writable.
    EXPECT_EQ(pContext->QueueDeviceToSend(5), 2);
    EXPECT_EQ(pContext->QueueDeviceToSend(5), 3);
    pContext->m_bWritable = true;
    // The first pending device goes out: 5, not 6. Its send is left
    // queued in the transport, so the link is not writable any more.
    link.m_pConnection->m_iQueued = 100;
    // The result is about device 6, which now waits, although the call sent something: device 5
    // was first in the set, and its send used up the writable state.
    EXPECT_EQ(pContext->QueueDeviceToSend(6), 2);
    EXPECT_EQ(pContext->m_setSentDevices.count(5), 1u);
    // A send that queues clears the writable flag until the transport reports again.
    EXPECT_FALSE(pContext->m_bWritable);
    EXPECT_EQ(pContext->QueueDeviceToSend(7), 2);
    EXPECT_EQ(pContext->m_setSentDevices.count(6), 0u);
    link.m_pConnection->m_iQueued = 0;
    pContext->OnConnectionWritable();
    // Sends the system took whole leave the link writable, and no event
    // follows them: the event sends every waiting set, 6 and 7.
    EXPECT_TRUE(pContext->m_bWritable);
    EXPECT_EQ(pContext->m_setSentDevices.count(6), 1u);
    EXPECT_EQ(pContext->m_setSentDevices.count(7), 1u);
    // The same number from this method means that nothing was waiting.
    EXPECT_EQ(pContext->SendPendingDeviceInformation(), 3);
    pContext->m_bWritable = true;
    // With an empty waiting set and a writable link, device 8 goes out within the call. Device 5
    // was announced earlier and is not sent twice until it is forgotten.
    EXPECT_EQ(pContext->QueueDeviceToSend(8), 1);
    EXPECT_EQ(pContext->QueueDeviceToSend(5), 0);
    EXPECT_NE(link.m_pConnection->m_strOutput.find("kzt:ID=\"5\""), std::string::npos);
    pContext->ForgetDevice(5);
    EXPECT_EQ(pContext->m_setSentDevices.count(5), 0u);

    // A transport that can tell a writable event gets the set sent from
    // that event instead of from the caller, which may hold its maps' locks.
    ASSERT_TRUE(pContext->m_iProtocol == CONNECTION_PROTOCOL_TCP ||
                pContext->m_iProtocol == CONNECTION_PROTOCOL_TCP_ANY);
    link.m_pConnection->m_bWritableEvents = true;
    // The counter is read first because earlier calls may have asked for events already; the test
    // looks at the increase.
    const int iRequests = link.m_pConnection->m_iWritableRequests;
    // Device 9 stays in the waiting set although nothing is queued in the transport. The link
    // counts as not writable until the event comes, which keeps device 10 from asking for a second
    // one.
    EXPECT_EQ(pContext->QueueDeviceToSend(9), 2);
    EXPECT_EQ(link.m_pConnection->m_iWritableRequests, iRequests + 1);
    EXPECT_EQ(pContext->m_setSentDevices.count(9), 0u);
    EXPECT_FALSE(pContext->m_bWritable);
    EXPECT_FALSE(pContext->IsAvailableForFurtherData());
    EXPECT_EQ(pContext->QueueDeviceToSend(10), 2);
    EXPECT_EQ(link.m_pConnection->m_iWritableRequests, iRequests + 1); // one event serves both
    pContext->OnConnectionWritable();
    EXPECT_EQ(pContext->m_setSentDevices.count(9), 1u);
    EXPECT_EQ(pContext->m_setSentDevices.count(10), 1u);
    EXPECT_TRUE(pContext->IsAvailableForFurtherData());
}

TEST(ConnectionContext, SilentBinaryLinkGetsKeepAlivesThenTimesOut)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    CMessagingConnectionContext* pContext = link.m_pContext;
    // For the server side 60 seconds give 45 for the near state, 21 for the idle time and 30 for
    // the check time; the rounds expected below follow from these.
    pContext->SetDisconnectionTime(60, true);
    EXPECT_TRUE(link.Feed(MakeFrame(STATUS_MESSAGE)));
    link.m_pConnection->m_bInactive = true;
    std::vector<int> maintenanceRounds;
    int iEndRound = 0;
    for (int iRound = 1; iRound <= 70 && !iEndRound; ++iRound)
    {
        // A round with a maintenance message is stored as one number: ten times the round, plus 1
        // for "maintenance 1" and plus 7 for another kind. So 217 is the other kind in round 21,
        // and 421 is kind 1 in round 42. A message in a wrong round or of a wrong kind, and an
        // extra one, all show up in the list.
        const size_t uiBefore = hub.m_Events.size();
        const int32_t iStep = pContext->OnStepPoll();
        if (hub.m_Events.size() > uiBefore && hub.m_Events.back().rfind("maintenance", 0) == 0)
            maintenanceRounds.push_back(iRound * 10 + (hub.m_Events.back() == "maintenance 1" ? 1 : 7));
        // Round 45 is the near limit. The record must be there by then and must still be a single
        // one.
        if (iRound == 45)
        {
            EXPECT_EQ(logger.Count("Near disconnection state (TCP)"), 1);
        }
        if (iStep != STEP_GOES_ON)
        {
            EXPECT_EQ(iStep, STEP_TIMED_OUT);
            iEndRound = iRound;
        }
    }
    EXPECT_EQ(iEndRound, 60);
    // Idle time 21 (server side): "Alive" at 21, "Test Message" at 42 once
    // silence passed the check time of 30.
    const std::vector<int> expected = {21 * 10 + 7, 42 * 10 + 1};
    EXPECT_EQ(maintenanceRounds, expected);
    EXPECT_EQ(logger.Count("TCP Connection Receive Timeout"), 1);
    EXPECT_FALSE(pContext->m_bMaintained);
    EXPECT_EQ(link.m_pConnection->m_iDisconnects, 1);
    EXPECT_EQ(hub.m_iTerminations, 1);
    // A link that has ended answers further steps with the same result instead of timing out
    // again, and the hub has heard of the end once.
    EXPECT_EQ(pContext->OnStepPoll(), STEP_ENDED);
}

TEST(ConnectionContext, InputLeavesNearDisconnectionOnce)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    CMessagingConnectionContext* pContext = link.m_pContext;
    EXPECT_TRUE(link.Feed(MakeFrame(STATUS_MESSAGE)));
    // Forty-six silent rounds pass the near limit of 45 but stay below the 60 that would end the
    // link.
    for (int i = 0; i < 46; ++i)
        pContext->OnStepPoll();
    EXPECT_EQ(pContext->m_iTCPNearState, 1);
    // Arrive only queues the frame; the step that follows reads it and leaves the near state.
    link.m_pConnection->Arrive(MakeFrame(STATUS_MESSAGE));
    EXPECT_EQ(pContext->OnStepPoll(), STEP_GOES_ON);
    EXPECT_EQ(pContext->m_iTCPNearState, 0);
    EXPECT_EQ(logger.Count("Leaving near disconnection state (TCP)"), 1);
}

TEST(ConnectionContext, TricklingLinkCountsAsSilent)
{
    // A binary frame that never completes, an XML message without its end,
    // and a link whose reader is not built yet.
    const std::string astrFirst[] = {std::string("\x01\x2A\x53\xE8\xFF\xFF\x00\x00", 8), "<kzt:Message>",
                                     "GET / HTTP/1.1\r\n"};
    // The first text declares a body of 65535 bytes, which one byte per second can't fill within
    // the test. The silence has to be measured by progress of the conversation and not by bytes
    // received, or a peer could hold the link with a trickle. All three links end in round 60, as
    // a silent one does.
    for (const std::string& strFirst : astrFirst)
    {
        CRecordingHub hub;
        SAcceptedLink link(hub);
        CMessagingConnectionContext* pContext = link.m_pContext;
        pContext->SetDisconnectionTime(60, true);
        EXPECT_TRUE(link.Feed(strFirst));
        int iEnd = 0;
        for (int iRound = 1; iRound <= 70 && !iEnd; ++iRound)
        {
            // One byte per second: the transport never looks inactive.
            link.m_pConnection->Arrive("x");
            link.m_pConnection->m_bInactive = false;
            if (pContext->OnStepPoll() != STEP_GOES_ON)
                iEnd = iRound;
        }
        EXPECT_EQ(iEnd, 60) << strFirst;
        EXPECT_EQ(hub.m_iTerminations, 1);
    }
}

TEST(ConnectionContext, LargeFrameAtARealRateIsNotSilent)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    CMessagingConnectionContext* pContext = link.m_pContext;
    pContext->SetDisconnectionTime(10, true);
    std::string strHeader = MakeFrame("");
    // Declares a body of 1048576 bytes. At 4096 bytes a round, fifteen rounds bring 61440, so the
    // frame is still incomplete when the loop ends. The limit is 10 seconds, so the link survives
    // only because this rate counts as input, in contrast to the trickling links above.
    WriteUInt32LE(1 << 20, strHeader.data() + 4);
    EXPECT_TRUE(link.Feed(strHeader));
    for (int iRound = 1; iRound <= 15; ++iRound)
    {
        link.m_pConnection->Arrive(std::string(4096, 'b'));
        link.m_pConnection->m_bInactive = false;
        EXPECT_EQ(pContext->OnStepPoll(), STEP_GOES_ON) << iRound;
    }
}

TEST(ConnectionContext, MarkedLinkIsReleasedInTheThirdRound)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    // Marking ends nothing by itself. Two more rounds pass in which the link still goes on, and
    // the third releases it and tells the hub.
    link.m_pContext->MarkForDisconnection();
    EXPECT_EQ(link.m_pContext->OnStepPoll(), STEP_GOES_ON);
    EXPECT_EQ(link.m_pContext->OnStepPoll(), STEP_GOES_ON);
    EXPECT_EQ(link.m_pContext->OnStepPoll(), STEP_ENDED);
    EXPECT_EQ(hub.m_iTerminations, 1);
}

TEST(ConnectionContext, ClosedServerSideLinkAlwaysTellsTheHub)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    link.m_pConnection->m_iStatus = CONNECTION_STATUS_CLOSED;
    EXPECT_EQ(link.m_pContext->OnStepPoll(), STEP_ENDED);
    EXPECT_FALSE(link.m_pContext->m_bMaintained);
    EXPECT_EQ(hub.m_iTerminations, 1);
    // The step has already told the hub about the end, so a later Disconnect must not do it again.
    link.m_pContext->Disconnect();
    EXPECT_EQ(hub.m_iTerminations, 1);
}

TEST(ConnectionContext, DumpWritesOnlyWholePieces)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    char szBuffer[4096];
    const int32_t iLength = link.m_pContext->Dump(szBuffer, sizeof(szBuffer));
    EXPECT_GT(iLength, 0);
    // The returned length doesn't count the closing zero, and no zero may lie inside the text.
    EXPECT_EQ(static_cast<size_t>(iLength), strlen(szBuffer));
    EXPECT_NE(std::string(szBuffer).find("RemRNu=10.0.0.9 RemRPort=5000"), std::string::npos);
    EXPECT_NE(std::string(szBuffer).find("ReadState="), std::string::npos);
    // No datagram message queue on a TCP link.
    EXPECT_EQ(std::string(szBuffer).find("CurSentPack="), std::string::npos);
    // Thirty bytes don't hold even the first piece, so nothing is written and the length is 0
    // instead of a cut piece.
    char szSmall[30];
    EXPECT_EQ(link.m_pContext->Dump(szSmall, sizeof(szSmall)), 0);
}

TEST(ConnectionContext, ServerEndedLinkSendsQueuedOutputBeforeClosing)
{
    CRecordingHub hub;
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    hub.m_pScheduler = pScheduler;
    {
        SAcceptedLink link(hub);
        // Output still waits in the transport, so Disconnect ends the link for its users but
        // leaves the transport open. The scheduler has to look again later, and it closes the
        // transport once the queue is empty.
        link.m_pConnection->m_iQueued = 500;
        link.m_pContext->Disconnect();
        EXPECT_FALSE(link.m_pContext->m_bMaintained);
        EXPECT_EQ(link.m_pConnection->m_iDisconnects, 0);
        link.m_pConnection->m_iQueued = 0;
        // Waits up to about one second, 50 times 20 ms, and stops as soon as the close is seen.
        // The closing task waits for real time to pass, so a single poll would not be enough.
        for (int i = 0; i < 50 && link.m_pConnection->m_iDisconnects == 0; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pScheduler->Poll();
        }
        EXPECT_EQ(link.m_pConnection->m_iDisconnects, 1);
    }
    {
        // Output that never drains: closed when the scheduler goes.
        SAcceptedLink link(hub);
        link.m_pConnection->m_iQueued = 500;
        link.m_pContext->Disconnect();
        EXPECT_EQ(link.m_pConnection->m_iDisconnects, 0);
        // Aborting the tasks must still close the transport; otherwise a link whose peer reads
        // nothing would stay open after the scheduler has gone.
        pScheduler->AbortAll();
        EXPECT_EQ(link.m_pConnection->m_iDisconnects, 1);
    }
    {
        // Nothing queued: closed at once.
        SAcceptedLink link(hub);
        link.m_pContext->Disconnect();
        EXPECT_EQ(link.m_pConnection->m_iDisconnects, 1);
    }
    pScheduler->Release();
}

namespace
{
// An accepted link in blocking-read mode (served by a thread of its own),
// its format not yet known.
struct SBlockingReadLink
{
    explicit SBlockingReadLink(CRecordingHub& hub)
    {
        m_pConnection = new AutoDeleteSimpleObjectImpl<CMemoryConnection>();
        m_pConnection->AddRef();
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pContext->AddRef();
        // The argument after the port selects blocking reads. The format is passed as 0, so it
        // still has to be found from the first byte.
        m_pContext->StartTCPConnectionProtocol(&hub, m_pConnection, true, "", "10.0.0.3", 5000, true, nullptr,
                                               nullptr, 0, false);
    }
    ~SBlockingReadLink()
    {
        // The link is ended before the references go, so that nothing keeps working on the
        // connection afterwards.
        m_pContext->Disconnect();
        m_pContext->Release();
        m_pConnection->Release();
    }

    CMemoryConnection* m_pConnection;
    CMessagingConnectionContext* m_pContext;
};
} // namespace

TEST(ConnectionContext, StepLeavesBlockingReadLinksToTheirThread)
{
    CRecordingHub hub;
    SBlockingReadLink link(hub);
    CMemoryConnection* pConnection = link.m_pConnection;
    CMessagingConnectionContext* pContext = link.m_pContext;
    EXPECT_TRUE(pContext->m_bBlockingRead);
    pConnection->Arrive(MakeFrame(STATUS_MESSAGE));
    EXPECT_EQ(pContext->OnStepPoll(), STEP_GOES_ON);
    // Not read by the step.
    EXPECT_TRUE(hub.m_Events.empty());
    // The format would be known after one byte, so this shows that the step hasn't even looked at
    // the input.
    EXPECT_EQ(pContext->m_cfConnectionFormat, cfUnknown);
}

TEST(ConnectionContext, BlockingReadLinkWaitsForInputUntilTheLinkEnds)
{
    CRecordingHub hub;
    SBlockingReadLink link(hub);
    CMemoryConnection* pConnection = link.m_pConnection;
    CMessagingConnectionContext* pContext = link.m_pContext;
    const std::string strFrame = MakeFrame(STATUS_MESSAGE);
    // The cut at 20 lies inside the body, 12 bytes behind the frame header. Both pieces and the
    // closed status are set up before the conversation runs, because in this mode it returns only
    // when the link ends. Input that arrived before the close is still handled.
    pConnection->Arrive(strFrame.substr(0, 20));
    pConnection->Arrive(strFrame.substr(20));
    pConnection->m_iStatus = CONNECTION_STATUS_CLOSED;
    EXPECT_FALSE(pContext->Conversation());
    EXPECT_EQ(hub.m_Events, std::vector<std::string>{"element 2 kzt:CaptureDeviceStatus"});
    // A stopping hub ends the wait of an open, silent link.
    pConnection->m_iStatus = CONNECTION_STATUS_CONNECTED;
    // This time the link is open and has no input, so the stopping hub is the one thing that can
    // make the call return.
    hub.m_bStopping = true;
    EXPECT_FALSE(pContext->Conversation());
}

TEST(ConnectionContext, DatagramLinkKeepAlivesAndTimeout)
{
    CRecordingHub hub;
    CTextsLogger logger;
    auto [pScheduler, pSender, pContext] = MakeDatagramLinkParts(hub);
    // Without an address there is nothing to note for the peer, so the address map stays empty.
    // The second start gives an address and port, and that pair is entered.
    pContext->StartUDPConnectionProtocol(&hub, true, "", "", 0, &logger, nullptr, cfKztBinary);
    EXPECT_TRUE(pContext->m_mapNetworkAppAddresses.empty());
    pContext->StartUDPConnectionProtocol(&hub, true, "10.0.0.8", "10.0.0.8", 12655, &logger, nullptr, cfKztBinary);
    ASSERT_EQ(pContext->m_mapNetworkAppAddresses.size(), 1u);
    EXPECT_EQ(pContext->m_mapNetworkAppAddresses.begin()->first, u"10.0.0.8");
    EXPECT_EQ(pContext->m_mapNetworkAppAddresses.begin()->second, 12655);
    EXPECT_EQ(pContext->m_iProtocol, CONNECTION_PROTOCOL_DATAGRAM);
    EXPECT_TRUE(pContext->InitializePacketSender(pSender));
    EXPECT_EQ(pSender->m_strDestination, "10.0.0.8:12655");
    // Received but not yet sent, peer token known: the connection-token packet.
    pContext->m_iDatagramsReceived = 1;
    pContext->m_uiRemoteToken = 0xA1B2C3D4;
    EXPECT_EQ(pContext->OnStepPoll(), STEP_GOES_ON);
    pScheduler->Poll();
    ASSERT_EQ(pSender->m_Datagrams.size(), 1u);
    SBinaryPacketFields parsed;
    ASSERT_EQ(parsed.ParsePacket(pSender->m_Datagrams[0].data(), static_cast<int>(pSender->m_Datagrams[0].size())),
              bppComplete);
    EXPECT_EQ(parsed.m_bptPacketType, 10u);
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    int iEnd = 0;
    // The step above was round 1, so counting goes on from 2 and the number equals the seconds of
    // silence. The scheduler is polled in each round so that keep-alive packets are sent and
    // return to the pool; the used count of 0 at the end depends on it.
    for (int iRound = 2; iRound <= 70 && !iEnd; ++iRound)
    {
        if (pContext->OnStepPoll() != STEP_GOES_ON)
            iEnd = iRound;
        pScheduler->Poll();
    }
    EXPECT_EQ(iEnd, 60);
    EXPECT_EQ(logger.Count("Near disconnection state (UDP)"), 1);
    EXPECT_EQ(logger.Count("Connection Receive Timeouts (UDP)"), 1);
    EXPECT_EQ(hub.m_iTerminations, 1);
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    // The link has ended already; this call adds nothing. The helper handed over one reference for
    // each of the three objects, and they are given back here.
    pContext->Disconnect();
    pContext->Release();
    pSender->Release();
    pScheduler->Release();
}

TEST(ConnectionContext, AnyKindLinkSendsPacketsAsDatagramsFromItsLatestSender)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    CMessagingConnectionContext* pContext = link.m_pContext;
    // A binary link, as its first byte made it.
    ASSERT_TRUE(link.Feed(std::string(1, '\x01')));
    ASSERT_EQ(pContext->m_iProtocol, CONNECTION_PROTOCOL_TCP_ANY);
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.SetConnectionToken(0x12345678));
    const std::string strPacket(reinterpret_cast<const char*>(packet.m_pPacketBuffer),
                                static_cast<size_t>(packet.m_iPacketLength));
    // Without a datagram side: in a frame.
    EXPECT_TRUE(pContext->SendPacketWithHandler(&packet, nullptr, false));
    // Remembered as the framed form: the same comparison at the end shows that the two later
    // packets did not take this way.
    EXPECT_EQ(link.m_pConnection->m_strOutput, MakeFrame(strPacket));
    // The peer's datagram came in on one endpoint, then on another: each
    // time the link's packets leave by the sender of the latest, aimed at
    // the peer, and no longer in frames.
    auto* pFirst = new AutoDeleteSimpleObjectImpl<CMemoryDatagramSender>();
    pFirst->AddRef();
    auto* pSecond = new AutoDeleteSimpleObjectImpl<CMemoryDatagramSender>();
    pSecond->AddRef();
    // The address is set before the sender, because a sender is aimed at the address the link
    // holds at that moment. The second sender gets the new port 40002 the same way.
    pContext->SetPacketAddress("10.0.0.9", 40000, false);
    EXPECT_TRUE(pContext->InitializeNewPacketSender(pFirst));
    EXPECT_EQ(pFirst->m_strDestination, "10.0.0.9:40000");
    EXPECT_TRUE(pContext->SendPacketWithHandler(&packet, nullptr, false));
    pContext->SetPacketAddress("10.0.0.9", 40002, false);
    EXPECT_TRUE(pContext->InitializeNewPacketSender(pSecond));
    EXPECT_EQ(pSecond->m_strDestination, "10.0.0.9:40002");
    EXPECT_TRUE(pContext->SendPacketWithHandler(&packet, nullptr, false));
    // One datagram on each sender: the first one received nothing more after it was replaced.
    EXPECT_EQ(pFirst->m_Datagrams, std::vector<std::string>{strPacket});
    EXPECT_EQ(pSecond->m_Datagrams, std::vector<std::string>{strPacket});
    EXPECT_EQ(link.m_pConnection->m_strOutput, MakeFrame(strPacket));
    EXPECT_EQ(pContext->m_iDatagramsSent, 2);
    pFirst->Release();
    pSecond->Release();
}

TEST(ConnectionContext, DatagramLinkSaysFarewellOnce)
{
    CRecordingHub hub;
    auto* pSender = new AutoDeleteSimpleObjectImpl<CMemoryDatagramSender>();
    pSender->AddRef();
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->StartUDPConnectionProtocol(&hub, true, "10.0.0.8", "10.0.0.8", 12655, nullptr, nullptr, cfKztBinary);
    EXPECT_TRUE(pContext->InitializePacketSender(pSender));
    // The farewell takes the next serial, so 41 gives sequence 42, and it repeats the acknowledge
    // number 17 as it stands.
    pContext->m_iMessageSerial = 41;
    pContext->m_iAckNumber = 17;
    pContext->Disconnect();
    // The second call must not send another farewell, close the sender again or tell the hub
    // twice. The counts of 1 below check all three.
    pContext->Disconnect();
    ASSERT_EQ(pSender->m_Datagrams.size(), 1u);
    SBinaryPacketFields parsed;
    ASSERT_EQ(parsed.ParsePacket(pSender->m_Datagrams[0].data(), static_cast<int>(pSender->m_Datagrams[0].size())),
              bppComplete);
    // Sent at once although this hub has no scheduler: the link is ending, so a queued task might
    // not run any more.
    EXPECT_EQ(parsed.m_bptPacketType, static_cast<uint32_t>(bptDatagramMessage));
    EXPECT_EQ(parsed.m_uiFlags, 2u);
    EXPECT_EQ(parsed.m_uiSequence, 42u);
    EXPECT_EQ(parsed.m_uiAcknowledgeNumber, 17u);
    EXPECT_EQ(pSender->m_iDisconnects, 1);
    EXPECT_EQ(hub.m_iTerminations, 1);
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    pContext->Release();
    pSender->Release();
}

TEST(ConnectionContext, PacketStreamLinkSendsNoDatagramFarewell)
{
    CRecordingHub hub;
    auto* pSender = new AutoDeleteSimpleObjectImpl<CMemoryDatagramSender>();
    pSender->AddRef();
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->StartUDPConnectionProtocol(&hub, true, "10.0.0.8", "10.0.0.8", 12655, nullptr, nullptr, cfKztBinary);
    EXPECT_TRUE(pContext->InitializePacketSender(pSender));
    // Once a packet stream exists, it is the stream that ends the conversation with the peer.
    ASSERT_NE(pContext->SetupPacketStream(), nullptr);
    pContext->Disconnect();
    // The number of datagrams isn't fixed, as the stream may send packets of its own. So each one
    // that parses is checked for not being a datagram message.
    for (const auto& datagram : pSender->m_Datagrams)
    {
        SBinaryPacketFields parsed;
        if (parsed.ParsePacket(datagram.data(), static_cast<int>(datagram.size())) == bppComplete)
        {
            EXPECT_NE(parsed.m_bptPacketType, static_cast<uint32_t>(bptDatagramMessage));
        }
    }
    EXPECT_EQ(hub.m_iTerminations, 1);
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    pContext->Release();
    pSender->Release();
}

namespace
{
// A connection that comes back at once when asked to reconnect.
class CReconnectingConnection : public CMemoryConnection
{
public:
    // The status is connected again when the call returns, so one step can see the loss, reconnect
    // and start the conversation.
    int Reconnect() override
    {
        ++m_iReconnects;
        m_iStatus = CONNECTION_STATUS_CONNECTED;
        return RECONNECT_STARTED;
    }
    int m_iReconnects = 0;
};
} // namespace

TEST(ConnectionContext, OutgoingLinkReconnectsAndStartsItsConversation)
{
    CRecordingHub hub;
    CTextsLogger logger;
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    hub.m_pScheduler = pScheduler;
    auto* pConnection = new AutoDeleteSimpleObjectImpl<CReconnectingConnection>();
    pConnection->AddRef();
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    // Set before the start, so that the link becomes a plain TCP link and not one of the "Any"
    // kind an accepted link gets.
    pContext->m_iTransportKind = TRANSPORT_KIND_TCP;
    pContext->StartTCPConnectionProtocol(&hub, pConnection, false, "server.example", "10.0.0.7", 7000, false, &logger,
                                         nullptr, cfKztBinary, false);
    EXPECT_EQ(pContext->m_cfConnectionFormat, cfKztBinary);
    EXPECT_EQ(pContext->m_iProtocol, CONNECTION_PROTOCOL_TCP);
    pContext->ReportConnectionStatus(true);
    // The step finds the connection closed. Because this side opened the link, it asks for a
    // reconnect instead of ending: the result is STEP_GOES_ON and the link stays maintained, yet
    // the hub is told once that the old conversation is over.
    pConnection->m_iStatus = CONNECTION_STATUS_CLOSED;
    EXPECT_EQ(pContext->OnStepPoll(), STEP_GOES_ON);
    EXPECT_EQ(pConnection->m_iReconnects, 1);
    EXPECT_EQ(hub.m_iTerminations, 1);
    EXPECT_EQ(logger.Count("Reliable Connection Beginning"), 1);
    EXPECT_TRUE(pContext->m_bMaintained);
    // The start message goes out framed on the sending thread.
    pScheduler->Poll();
    EXPECT_TRUE(pContext->m_bStartMessageSent);
    // Exactly one frame: the start message is not sent a second time for the same conversation.
    const std::vector<std::string> bodies = SplitFrames(pConnection->m_strOutput);
    ASSERT_EQ(bodies.size(), 1u);
    pContext->Disconnect();
    pContext->Release();
    pConnection->Release();
    pScheduler->Release();
}

TEST(ConnectionContext, SmallOperationsOfTheLink)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    CMessagingConnectionContext* pContext = link.m_pContext;
    // A TCP "Any" link has no saturation; a TCP link a quarter used has 0.25.
    EXPECT_EQ(pContext->GetQueueSaturation(), -1);
    pContext->AddTransportKind(TRANSPORT_KIND_TCP);
    // Three quarters of 1048576, so one quarter of the queue is in use.
    link.m_pConnection->m_iWriteSpace = 3 << 18;
    EXPECT_DOUBLE_EQ(pContext->GetQueueSaturation(), 0.25);
    EXPECT_EQ(pContext->GetAvailableRawWriteQueueLength(), 3 << 18);
    EXPECT_EQ(pContext->GetLastRoundTripTime(), 0u);
    // The first port entered for a name stays; the second call for the same name changes nothing.
    pContext->AddNetworkAppAddress(u"a", 1);
    pContext->AddNetworkAppAddress(u"a", 2);
    EXPECT_EQ(pContext->m_mapNetworkAppAddresses.at(u"a"), 1);
    // Asking without permission to create returns null and doesn't even make the map. Once the
    // slot exists, later calls return the same address, so a caller may keep the pointer to it.
    EXPECT_EQ(pContext->GetExtensionSlot(&hub, false), nullptr);
    EXPECT_FALSE(pContext->m_pmapExtensionContexts);
    void** ppSlot = pContext->GetExtensionSlot(&hub, true);
    ASSERT_NE(ppSlot, nullptr);
    EXPECT_EQ(pContext->GetExtensionSlot(&hub, false), ppSlot);
    pContext->CopyReliableAddressToPacket();
    EXPECT_EQ(pContext->m_szPacketAddress, "10.0.0.9");
    EXPECT_EQ(pContext->m_szPacketName, "peer.example");
    // An empty name never replaces a title: neither the one before the real name nor the one after
    // it has an effect.
    pContext->SetRemoteID(u"");
    pContext->SetRemoteID(u"Camera 1");
    pContext->SetRemoteID(u"");
    EXPECT_EQ(pContext->m_wszTitle, u"Camera 1");
    EXPECT_TRUE(pContext->IsMonitorMessagingAllowed());
    EXPECT_TRUE(pContext->IsProviderBit4Clear());
}

// A hub that grants level 5 on device 7 and level 2 elsewhere, and says the
// link's channel holds an identification.
class CAccessHub : public CRecordingHub
{
public:
    // The levels are chosen so that device 7 and other devices give different answers, which shows
    // that the device number reaches the hub.
    int32_t GetLinkDeviceAccessLevel(CMessagingConnectionContext*, int32_t iDeviceID) override
    {
        return iDeviceID == 7 ? 5 : 2;
    }
    bool HasLinkMonitorIdentification(CMessagingConnectionContext*) override { return true; }
};

TEST(ConnectionContext, ViewerSideMembers)
{
    // A type of the test's own with the two members that are read. The link takes the texts over
    // from it and needs no particular class.
    struct SIdentification
    {
        WideString UserName;
        WideString Password;
    };
    CAccessHub accessHub;
    CRecordingHub plainHub;
    SAcceptedLink accepted(accessHub);
    SAcceptedLink closed(plainHub);
    CMessagingConnectionContext* pContext = accepted.m_pContext;

    // Identification: copies, replaced, forgotten.
    EXPECT_EQ(pContext->GetMonitorIdentification(), nullptr);
    SIdentification first{u"anna", u"pw1"};
    pContext->SetMonitorIdentification(&first);
    // Changed after the call to show that the link holds its own copy and not a pointer to this
    // object.
    first.UserName = u"changed";
    ASSERT_NE(pContext->GetMonitorIdentification(), nullptr);
    EXPECT_EQ(pContext->GetMonitorIdentification()->UserName, u"anna");
    EXPECT_EQ(pContext->GetMonitorIdentification()->Password, u"pw1");
    const SIdentification second{u"bert", u"pw2"};
    pContext->SetMonitorIdentification(&second);
    EXPECT_EQ(pContext->GetMonitorIdentification()->UserName, u"bert");
    // Null forgets the identification. The cast gives the null a type, which a bare nullptr would
    // not have.
    pContext->SetMonitorIdentification(static_cast<const SIdentification*>(nullptr));
    EXPECT_EQ(pContext->GetMonitorIdentification(), nullptr);

    // Access levels: (device, level asked) against the hub's answer, and a hub
    // that does not answer leaves the link without access.
    struct SCase
    {
        CMessagingConnectionContext* pContext;
        int32_t iDevice;
        int32_t iLevel;
        int32_t iExpectedLevel;
        bool bExpectedHas;
    };
    // Each pair of rows asks for exactly the level granted and for one more, so the comparison
    // includes equality. The last two rows use a hub that doesn't answer: the level is then 1,
    // which is enough for a request of 1 but not of 2.
    const SCase cases[] = {
        {pContext, 7, 5, 5, true},          {pContext, 7, 6, 5, false},
        {pContext, 8, 2, 2, true},          {pContext, 8, 3, 2, false},
        {closed.m_pContext, 7, 2, 1, false}, {closed.m_pContext, 7, 1, 1, true},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(c.pContext->GetDeviceAccessLevel(c.iDevice), c.iExpectedLevel) << c.iDevice << " " << c.iLevel;
        EXPECT_EQ(c.pContext->HasDeviceAccessLevel(c.iDevice, c.iLevel), c.bExpectedHas) << c.iDevice << " " << c.iLevel;
    }
    EXPECT_TRUE(pContext->HasMonitorIdentification());
    EXPECT_FALSE(closed.m_pContext->HasMonitorIdentification());
    // A link the server opened itself holds every level.
    closed.m_pContext->m_bServerSide = false;
    EXPECT_EQ(closed.m_pContext->GetDeviceAccessLevel(7), 8);
    EXPECT_TRUE(closed.m_pContext->HasDeviceAccessLevel(7, 8));

    // The monitor channel is held counted and shown as rmid.
    AutoDeleteSimpleObjectImpl<CMemoryConnection>* pChannel = new AutoDeleteSimpleObjectImpl<CMemoryConnection>();
    pChannel->AddRef();
    pContext->SetMonitorChannel(pChannel, 42);
    EXPECT_EQ(pContext->m_iMonitorChannelID, 42);
    // The getter adds a reference for its caller, so the test has to release it. If it didn't, the
    // final count of 0 would not be reached.
    ISticky* pHeld = pContext->GetMonitorChannel();
    EXPECT_EQ(pHeld, static_cast<ISticky*>(pChannel));
    pHeld->Release();
    char szDump[2048];
    pContext->Dump(szDump, sizeof(szDump));
    EXPECT_NE(std::string(szDump).find("rmid=42"), std::string::npos);
    pContext->SetMonitorChannel(nullptr, 0);
    EXPECT_EQ(pContext->m_iMonitorChannelID, 0);
    EXPECT_EQ(pContext->GetMonitorChannel(), nullptr);
    // The count falls to 0 with the test's own reference, so the link has let go of the channel
    // when it was replaced by null.
    EXPECT_EQ(pChannel->Release(), 0);

    // The recordings list is a copy.
    std::vector<SChannelIdentifier> entries(2);
    entries[0].Identifier = 3;
    entries[1].DeviceID = 9;
    pContext->SetEntryList(entries);
    // Emptying the source right after the call would empty the link's list too if it weren't a
    // copy.
    entries.clear();
    ASSERT_EQ(pContext->m_vecAssigned.size(), 2u);
    EXPECT_EQ(pContext->m_vecAssigned[0].Identifier, 3);
    EXPECT_EQ(pContext->m_vecAssigned[1].DeviceID, 9);
    pContext->SetEntryList({});
    EXPECT_TRUE(pContext->m_vecAssigned.empty());
}

// Interfaces "eth0" and "wlan0"; the provider only hands the list out.
class CListedInterfaces : public INetworkInterfaces
{
public:
    // Two fixed names in a fixed order. The index returned by a search is the position in this
    // list, so eth0 is 0 and wlan0 is 1.
    int GetCount() override { return 2; }
    const char16_t* GetName(int iIndex) override { return iIndex == 0 ? u"eth0" : u"wlan0"; }
    const char* GetAddress(int) override { return "10.0.0.1"; }
    const char* GetSecondAddress(int) override { return ""; }
    const char* GetAnycastAddress(int) override { return ""; }
    int GetPriority(int) override { return 0; }
    int GetType(int) override { return 0; }
    void SetListener(INetworkInterfacesListener*) override {}
    bool UpdateIfAutomatic() override { return false; }
    bool SetAutomaticUpdate(bool) override { return false; }
    bool Update() override { return false; }
};

class CListingProvider : public INetworkConnectionsProvider
{
public:
    // The methods below return null, zero or a fixed flag to satisfy the interface.
    // GetNetworkInterfaces is the one the test depends on.
    IInternetConnection* CreateReliableConnection() override { return nullptr; }
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreateDatagramsListener(const char16_t*, const char*, int*, bool, IPacketParser*) override
    {
        return nullptr;
    }
    IPacketsSender* CreateDatagramSender() override { return nullptr; }
    void SetLogger(ITextLogger*) override {}
    int GetNetworkStatus() override { return 0; }
    bool IsNetworkUsable() override { return true; }
    int GetLinkFlags() override { return 0; }
    int FillLocalIPAddresses() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return &m_Interfaces; }
    int GetDNSServers(const char16_t*, const char*, std::vector<std::string>*) override { return 0; }
    int GetDefaultInterfaceType() override { return 0; }

    CListedInterfaces m_Interfaces;
};

TEST(ConnectionContext, LocalInterfaceNameFindsItsIndex)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    CMessagingConnectionContext* pContext = link.m_pContext;
    // Without a provider the name is kept and the index stays.
    pContext->SetLocalInterfaceName(u"wlan0");
    EXPECT_EQ(pContext->m_wszLocalInterface, u"wlan0");
    EXPECT_EQ(pContext->m_iInterfaceIndex, 0);
    // Without a provider there is no list to search, and the answer is the same -1 as for an
    // unknown name.
    EXPECT_EQ(pContext->FindNameInList(u"wlan0"), -1);
    CListingProvider provider;
    pContext->m_pncpProvider = &provider;
    EXPECT_EQ(static_cast<INetworkCommandContext*>(pContext)->GetConnectionsProvider(), &provider);
    struct SCase
    {
        const char16_t* wszName;
        int32_t iFound;
    };
    // The name must match as a whole and in its case: "wlan" is a beginning only, and "WLAN0"
    // differs in case.
    for (const SCase& c : {SCase{u"eth0", 0}, SCase{u"wlan0", 1}, SCase{u"wlan", -1}, SCase{u"WLAN0", -1}})
        EXPECT_EQ(pContext->FindNameInList(c.wszName), c.iFound) << c.iFound;
    pContext->SetLocalInterfaceName(u"wlan0");
    EXPECT_EQ(pContext->m_iInterfaceIndex, 1);
    // An unknown name is kept but leaves the index.
    pContext->SetLocalInterfaceName(u"ppp9");
    EXPECT_EQ(pContext->m_wszLocalInterface, u"ppp9");
    // The index of wlan0 stays from the call before, so the index alone doesn't tell whether the
    // current name was found.
    EXPECT_EQ(pContext->m_iInterfaceIndex, 1);
    pContext->SetLocalInterfaceName(nullptr);
    EXPECT_TRUE(pContext->m_wszLocalInterface.empty());
    // The provider is a local declared after the link and is destroyed first, so the link must not
    // keep the pointer to it.
    pContext->m_pncpProvider = nullptr;
}

TEST(ConnectionContext, SendOrBufferAndWebSocketJSON)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    CMessagingConnectionContext* pContext = link.m_pContext;
    struct SCompletions : public IDataTransportHandler
    {
        bool HandleData(const void*, int iLength, int iCode) override
        {
            m_Calls.push_back(std::to_string(iLength) + "/" + std::to_string(iCode));
            return true;
        }
        std::vector<std::string> m_Calls;
    } completions;
    // Without a buffer the bytes go straight to the transport.
    EXPECT_TRUE(pContext->SendOrBuffer("abc", 3, nullptr));
    EXPECT_EQ(link.m_pConnection->m_strOutput, "abc");
    auto* pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    pBuffer->AddRef();
    // Of the 16 bytes the first ten leave 6, so the second ten don't fit and none of them are
    // stored. The refused call doesn't reach the handler, which has heard of the first one alone.
    ASSERT_TRUE(pBuffer->SetCapacity(16));
    pContext->SetSendBuffer(pBuffer);
    // Into the buffer, whole or not at all; the handler hears at once.
    EXPECT_TRUE(pContext->SendOrBuffer("0123456789", 10, &completions));
    EXPECT_FALSE(pContext->SendOrBuffer("0123456789", 10, &completions));
    EXPECT_EQ(pBuffer->GetAvailableToRead(), 10);
    EXPECT_EQ(completions.m_Calls, std::vector<std::string>{"10/0"});
    EXPECT_EQ(link.m_pConnection->m_strOutput, "abc");
    // A disabled buffer is passed by.
    pBuffer->SetEnabled(false);
    EXPECT_TRUE(pContext->SendOrBuffer("de", 2, nullptr));
    EXPECT_EQ(link.m_pConnection->m_strOutput, "abcde");
    pContext->SetSendBuffer(nullptr);
    // A count of 0 shows that the link gave up its reference when the buffer was taken away.
    EXPECT_EQ(pBuffer->Release(), 0);

    // JSON goes only on WebSocket links, as one text frame.
    link.m_pConnection->m_strOutput.clear();
    EXPECT_FALSE(pContext->SendWebSocketAliveMessage());
    EXPECT_TRUE(link.m_pConnection->m_strOutput.empty());
    pContext->m_cfConnectionFormat = cfWebSocket;
    EXPECT_TRUE(pContext->SendWebSocketAliveMessage());
    // The message is shorter than 126 bytes, so the frame header is two bytes long and the second
    // one is the length itself.
    const std::string strJSON = link.m_pConnection->m_strOutput.substr(2);
    EXPECT_EQ(static_cast<uint8_t>(link.m_pConnection->m_strOutput[0]), 0x81);
    EXPECT_EQ(static_cast<size_t>(link.m_pConnection->m_strOutput[1]), strJSON.size());
    CJSONObjectPtr parsed;
    ASSERT_TRUE(parsed.ParseUtf8(strJSON.data(), static_cast<int32_t>(strJSON.size())));
    std::string strType;
    EXPECT_TRUE(parsed.GetMemberUtf8(u"MessageType", strType));
    EXPECT_EQ(strType, "kzt:Alive");
}

// A resolved host name fills only the sides the link's transport kind has,
// and only where the numeric address is still empty.
TEST(ConnectionContext, AddressResolutionFillsTheLinksSides)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink tcp(hub, &logger);
    CMessagingConnectionContext* pTCP = tcp.m_pContext;
    pTCP->AddTransportKind(TRANSPORT_KIND_TCP);
    // An accepted link knows its peer's numeric address. It is cleared and a host name put in its
    // place to make a link that waits for an answer.
    pTCP->m_szReliableAddress.clear();
    pTCP->m_szReliableName = "camera.example";
    pTCP->m_iReconnectAttempts = 4;
    pTCP->HandleAddressResolution("10.3.3.3", nullptr);
    EXPECT_EQ(pTCP->m_szReliableAddress, "10.3.3.3");
    // A resolved address starts the count of reconnect attempts afresh.
    EXPECT_EQ(pTCP->m_iReconnectAttempts, 0);
    EXPECT_TRUE(pTCP->m_szPacketAddress.empty());
    // Known already: kept.
    pTCP->HandleAddressResolution("10.4.4.4", nullptr);
    EXPECT_EQ(pTCP->m_szReliableAddress, "10.3.3.3");
    // The second answer is logged as well, although it changed nothing.
    EXPECT_EQ(logger.Count("Target address resolved"), 2);

    // A datagram link the server opened points its sender at the answer.
    auto* pSender = new AutoDeleteSimpleObjectImpl<CMemoryDatagramSender>();
    pSender->AddRef();
    auto* pUDP = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pUDP->AddRef();
    pUDP->StartUDPConnectionProtocol(&hub, false, "server.example", "", 12655, &logger, nullptr, cfKztBinary);
    EXPECT_TRUE(pUDP->InitializePacketSender(pSender));
    pUDP->HandleAddressResolution("10.5.5.5", nullptr);
    EXPECT_EQ(pUDP->m_szPacketAddress, "10.5.5.5");
    EXPECT_TRUE(pUDP->m_szReliableAddress.empty());
    EXPECT_EQ(pSender->m_strDestination, "10.5.5.5:12655");
    // A dotted host name resolves at once when the step asks.
    pUDP->m_szPacketAddress.clear();
    // The argument selects the side: 2 asks for the datagram address here, and 1 asks for the
    // reliable one in the next test. No resolver is involved for a name that is already numeric,
    // so the result can be checked right after the call.
    pUDP->m_szPacketName = "10.6.6.6";
    pUDP->RequestAddressResolution(2);
    EXPECT_EQ(pUDP->m_szPacketAddress, "10.6.6.6");
    pUDP->Disconnect();
    pUDP->Release();
    pSender->Release();
}

// An answer the resolver hands over from its own thread while the link's step
// runs elsewhere is not applied beside it; the step asks again and gets it.
TEST(ConnectionContext, AddressResolutionWaitsForABusyStep)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink tcp(hub, &logger);
    CMessagingConnectionContext* pTCP = tcp.m_pContext;
    pTCP->AddTransportKind(TRANSPORT_KIND_TCP);
    pTCP->m_szReliableAddress.clear();
    pTCP->m_szReliableName = "10.3.3.3";
    // Three threads take part: the test, one that plays the step and holds its lock, and one that
    // plays the resolver. The step waits for the resolver while it holds the lock, so the answer
    // must be given up at once; if HandleAddressResolution waited for the lock, neither thread
    // would go on.
    std::thread step(
        [pTCP]
        {
            CMutualExclusionLock stepLock(pTCP->m_mxStep);
            // The answer arrives while this step holds the link.
            std::thread resolver([pTCP] { pTCP->HandleAddressResolution("10.3.3.3", nullptr); });
            resolver.join();
            EXPECT_TRUE(pTCP->m_szReliableAddress.empty());
        });
    step.join();
    // The answer that was given up isn't logged as resolved either. The request made under the
    // lock afterwards gives the first and only record.
    EXPECT_EQ(logger.Count("Target address resolved"), 0);
    {
        // Here the thread that holds the lock asks for itself, and the answer is applied although
        // the lock is taken.
        CMutualExclusionLock stepLock(pTCP->m_mxStep);
        pTCP->RequestAddressResolution(1);
    }
    EXPECT_EQ(pTCP->m_szReliableAddress, "10.3.3.3");
    EXPECT_EQ(logger.Count("Target address resolved"), 1);
}

// A datagram link the server opened is not dropped at its time-out: it starts
// over towards the same host and port.
TEST(ConnectionContext, OutgoingDatagramLinkStartsOverAtItsTimeout)
{
    CRecordingHub hub;
    CTextsLogger logger;
    auto [pScheduler, pSender, pContext] = MakeDatagramLinkParts(hub);
    pContext->StartUDPConnectionProtocol(&hub, false, "10.0.0.8", "10.0.0.8", 12655, &logger, nullptr, cfKztBinary);
    EXPECT_TRUE(pContext->InitializePacketSender(pSender));
    int iTimedOutRound = 0;
    for (int iRound = 1; iRound <= 70; ++iRound)
    {
        // No round may end the link, the one with the time-out included; the log is the way to
        // tell in which round it happened.
        EXPECT_EQ(pContext->OnStepPoll(), STEP_GOES_ON) << iRound;
        pScheduler->Poll();
        if (!iTimedOutRound && logger.Count("Connection Receive Timeouts (UDP)") == 1)
            iTimedOutRound = iRound;
    }
    EXPECT_EQ(iTimedOutRound, 60);
    EXPECT_TRUE(pContext->m_bMaintained);
    EXPECT_EQ(pContext->m_iPacketPort, 12655);
    EXPECT_EQ(pContext->m_szPacketAddress, "10.0.0.8");
    // Started over: the silence counts from the restart.
    EXPECT_EQ(pContext->m_iSecondsSinceUDPInput, 10);
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
    pContext->Disconnect();
    // The datagram queue's resend tick holds the link until it runs.
    pScheduler->AbortAll();
    pContext->Release();
    pSender->Release();
    pScheduler->Release();
}

// The start message of a datagram link without a packet stream goes out as
// numbered datagram message packets, not as a frame on a transport it lacks.
TEST(ConnectionContext, DatagramLinkStartMessageGoesThroughItsMessageQueue)
{
    CRecordingHub hub;
    auto [pScheduler, pSender, pContext] = MakeDatagramLinkParts(hub);
    pContext->StartUDPConnectionProtocol(&hub, false, "10.0.0.8", "10.0.0.8", 12655, nullptr, nullptr, cfKztBinary);
    EXPECT_TRUE(pContext->InitializePacketSender(pSender));
    // The flag is set once the message is queued; the packets themselves leave with the polls
    // below.
    EXPECT_TRUE(pContext->SendClientMessage());
    EXPECT_TRUE(pContext->m_bStartMessageSent);
    // Several polls, because the queue's work is done in tasks that may follow one another. The
    // check looks at the first datagram alone, so further ones do no harm.
    for (int i = 0; i < 10; ++i)
        pScheduler->Poll();
    ASSERT_FALSE(pSender->m_Datagrams.empty());
    SBinaryPacketFields parsed;
    ASSERT_EQ(parsed.ParsePacket(pSender->m_Datagrams[0].data(), static_cast<int>(pSender->m_Datagrams[0].size())),
              bppComplete);
    EXPECT_EQ(parsed.m_bptPacketType, 18u);
    // The connection dump shows the queue between the link's lines.
    char szDump[4096];
    ASSERT_GT(pContext->Dump(szDump, sizeof(szDump)), 0);
    const std::string strDump(szDump);
    EXPECT_NE(strDump.find("\r\n    CurSentPack="), std::string::npos) << strDump;
    // The queue's line has to come after the gmid entry of the link's own lines, inside the dump
    // and not in front of it.
    EXPECT_LT(strDump.find("gmid="), strDump.find("CurSentPack="));
    pContext->Disconnect();
    // The datagram queue's resend tick holds the link until it runs.
    pScheduler->AbortAll();
    pContext->Release();
    pSender->Release();
    pScheduler->Release();
    EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
}

// Viewer walks of the maps queue devices on a link from several threads while
// its own thread asks whether it takes more data: every device is queued
// once and announced once.
TEST(ConnectionContext, DevicesQueuedFromSeveralThreads)
{
    CRecordingHub hub;
    SAcceptedLink link(hub);
    CMessagingConnectionContext* pContext = link.m_pContext;
    pContext->m_cfConnectionFormat = cfKztXml;
    // Kept false during the first part so that queueing doesn't send anything; the set then has to
    // hold each device at the end.
    pContext->m_bWritable = false;
    std::atomic<bool> bStop{false};
    std::thread asker(
        [&]
        {
            while (!bStop.load())
                pContext->IsAvailableForFurtherData();
        });
    std::vector<std::thread> queuers;
    // Each thread has its own hundred numbers, 0 to 99, 100 to 199 and so on. The second call for
    // a number is made by the same thread, so its result of 3 is certain whatever the other
    // threads do.
    for (int t = 0; t < 4; ++t)
        queuers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 100; ++i)
                {
                    EXPECT_EQ(pContext->QueueDeviceToSend(t * 100 + i), 2);
                    EXPECT_EQ(pContext->QueueDeviceToSend(t * 100 + i), 3);
                }
            });
    for (std::thread& queuer : queuers)
        queuer.join();
    bStop = true;
    asker.join();
    {
        // The set is read under the lock that guards it.
        CMutualExclusionLock lock(pContext->m_mxDevices);
        EXPECT_EQ(pContext->m_setPendingDevices.size(), 400u);
    }
    // The link stays writable while the transport takes every send whole:
    // one call announces them all.
    pContext->m_bWritable = true;
    EXPECT_EQ(pContext->SendPendingDeviceInformation(), 1);
    EXPECT_EQ(pContext->SendPendingDeviceInformation(), 3);
    // Four hundred devices announced by one call, none of them twice. Forgetting device 17
    // afterwards makes it wait anew instead of being answered with 0.
    EXPECT_EQ(pContext->m_iDevicesAnnounced, 400);
    EXPECT_EQ(pContext->QueueDeviceToSend(17), 0);
    pContext->ForgetDevice(17);
    pContext->m_bWritable = false;
    EXPECT_EQ(pContext->QueueDeviceToSend(17), 2);
}

TEST(ConnectionContext, SecretsNeverReachTheRingsOfLastMessages)
{
    struct SCase
    {
        const char* szIn;
        const char* szOut;
    };
    // The rows cover a secret as element text and as an attribute, with double or single quotes
    // and with spaces around the equals sign. The value becomes a single star whatever its length,
    // so the length isn't told either. In the last row kzt:Password="t" stands outside a tag and
    // is plain text, so it stays.
    const SCase cases[] = {
        {"<kzt:MonitorIdentification><kzt:UserName>a</kzt:UserName><kzt:Password>s3cret</kzt:Password>"
         "</kzt:MonitorIdentification>",
         "<kzt:MonitorIdentification><kzt:UserName>a</kzt:UserName><kzt:Password>*</kzt:Password>"
         "</kzt:MonitorIdentification>"},
        {"<kzt:CaptureDeviceConfig kzt:ID=\"7\" kzt:Password=\"pw\" kzt:ConfigPassword='c' "
         "kzt:SMSCommandAuthCode = \"12\" kzt:PasswordHash=\"ab\"/>",
         "<kzt:CaptureDeviceConfig kzt:ID=\"7\" kzt:Password=\"*\" kzt:ConfigPassword='*' "
         "kzt:SMSCommandAuthCode = \"*\" kzt:PasswordHash=\"*\"/>"},
        // Cut inside a secret: the rest is blanked.
        {"<kzt:Password>abcdef", "<kzt:Password>*"},
        {"<a kzt:Password=\"abc", "<a kzt:Password=\"*"},
        // Names that only begin alike, empty elements and plain text stay.
        {"<kzt:PasswordRules>x</kzt:PasswordRules><kzt:Password/>kzt:Password=\"t\"",
         "<kzt:PasswordRules>x</kzt:PasswordRules><kzt:Password/>kzt:Password=\"t\""},
    };
    for (const SCase& c : cases)
    {
        std::string strText = c.szIn;
        RedactMessageSecrets(strText);
        EXPECT_EQ(strText, c.szOut) << c.szIn;
    }
    // Through a link: the ring keeps the blanked copy, the hub saw the real one.
    CRecordingHub hub;
    SAcceptedLink link(hub);
    // The secret is an ordinary word that occurs nowhere else in the text, so searching for it is
    // a sufficient check.
    const std::string strMessage = "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:MonitorIdentification>"
                                   "<kzt:Password>s3cret</kzt:Password></kzt:MonitorIdentification></kzt:Message>";
    EXPECT_TRUE(link.Feed(MakeFrame(strMessage)));
    EXPECT_EQ(hub.Events(), std::vector<std::string>{"element 5 kzt:MonitorIdentification"});
    const SReceivedMessageRecord& record = link.m_pContext->m_amrMessageRecords[0];
    EXPECT_EQ(record.m_iReceivedCount, 1);
    EXPECT_EQ(record.m_astrLast[0].find("s3cret"), std::string::npos) << record.m_astrLast[0];
    EXPECT_NE(record.m_astrLast[0].find("<kzt:Password>*</kzt:Password>"), std::string::npos);
    link.m_pContext->m_cfConnectionFormat = cfKztXml;
    EXPECT_TRUE(link.m_pContext->SendXMLText(strMessage.data(), static_cast<int>(strMessage.size()), nullptr, 0));
    // The wire must carry the real text, because the peer needs it. Blanking may therefore touch
    // only the copy kept in the ring, which is checked next.
    EXPECT_NE(link.m_pConnection->m_strOutput.find("s3cret"), std::string::npos);
    ASSERT_TRUE(link.m_pContext->m_arrLastSent[0]);
    EXPECT_EQ(link.m_pContext->m_arrLastSent[0]->find("s3cret"), std::string::npos);
}

TEST(ConnectionContext, PushAndExternalMessageBodies)
{
    CRecordingHub hub;
    CTextsLogger logger;
    SAcceptedLink link(hub, &logger);
    CMessagingConnectionContext* pContext = link.m_pContext;
    pContext->m_cfConnectionFormat = cfFcm;
    // Two messages in one compressed body: one event from the first and two from the second.
    const std::string strCompressed = Compress(STATUS_MESSAGE + CONFIG_MESSAGE);
    EXPECT_TRUE(pContext->HandleExternalCompressedMessage(strCompressed.data(), static_cast<int>(strCompressed.size())));
    EXPECT_EQ(hub.m_Events.size(), 3u);
    // The first ten bytes are no complete stream, so the call fails without an event and logs it
    // under the text used for external messages.
    EXPECT_FALSE(pContext->HandleExternalCompressedMessage(strCompressed.data(), 10));
    EXPECT_EQ(logger.Count("External message decompression failure"), 1);
    hub.m_Events.clear();
    hub.m_iReadAdditional = 4;
    // The message, a zero byte and four bytes of data. The hub asks for exactly 4 this time and
    // gets them in one further event.
    const std::string strWithData = STATUS_MESSAGE.substr(0, STATUS_MESSAGE.find("<kzt:Unknown/>")) + "</kzt:Message>" +
                                    std::string("\0data", 5);
    EXPECT_TRUE(pContext->HandleExternalXML(strWithData.data(), static_cast<int>(strWithData.size())));
    const std::vector<std::string> expected = {"element 2 kzt:CaptureDeviceStatus", "additional data"};
    EXPECT_EQ(hub.m_Events, expected);
}

// Random bytes with markers and small declared lengths among them: every
// chunking gives the same dispatches and ends the link at the same point.
TEST(ConnectionContext, FrameReaderFuzzedInputAnyChunking)
{
    const std::string strMarker("\x01\x2A\x53\xE8", 4);
    int iTotalEvents = 0;
    int iEnded = 0;
    for (uint32_t uiSeed = 1; uiSeed <= 60; ++uiSeed)
    {
        std::mt19937 random(uiSeed);
        auto RandomBytes = [&](size_t uiCount)
        {
            std::string strBytes;
            for (size_t i = 0; i < uiCount; ++i)
                strBytes.push_back(static_cast<char>(random() % 256));
            return strBytes;
        };
        // The first byte makes the link a binary one, so whatever follows is read by the frame
        // reader.
        std::string strStream(1, '\x01');
        while (strStream.size() < 6000)
        {
            // Of a hundred draws about 45 are frames, 53 noise, one a bare marker and one a marker
            // with a length over the limit. The last two are rare because they may swallow what
            // follows or end the link, and the streams should also exercise the handlers.
            const uint32_t uiKind = random() % 100;
            if (uiKind < 45)
            {
                std::string strBody;
                switch (random() % 6)
                {
                case 0: strBody = ConnectionTokenPacket(static_cast<uint32_t>(random())); break;
                case 1: strBody = "KZT" + RandomBytes(random() % 40); break;
                // A message cut at a random place with a few random bytes behind it: it may be
                // empty, broken or whole.
                case 2: strBody = STATUS_MESSAGE.substr(0, random() % (STATUS_MESSAGE.size() + 1)) + RandomBytes(random() % 8); break;
                case 3: strBody = CONFIG_MESSAGE + "junk<" + STATUS_MESSAGE; break;
                case 4:
                {
                    const std::string strCompressed = Compress(STATUS_MESSAGE);
                    // Takes away up to two bytes, so about a third of these streams are whole and
                    // the others end inside the checksum.
                    strBody = strCompressed.substr(0, strCompressed.size() - random() % 3);
                    break;
                }
                default: strBody = RandomBytes(random() % 200); break;
                }
                strStream += MakeFrame(strBody);
            }
            else if (uiKind < 98)
            {
                const std::string strNoise = RandomBytes(random() % 64);
                if (strNoise.find(strMarker) == std::string::npos)
                    strStream += strNoise;
            }
            else if (uiKind < 99)
                strStream += strMarker;
            else
            {
                std::string strLength(4, '\0');
                // Between 257 and 100256, which is above the frame limit of 256 set below.
                WriteUInt32LE(257 + random() % 100000, strLength.data());
                strStream += strMarker + strLength;
            }
        }
        SConnectionContextLimits limits;
        limits.m_uiMaxFrameBody = 256;
        limits.m_uiMaxInflatedMessage = 4096;
        // Feeds the stream to a new link and returns its events. Without a generator the pieces
        // have the full size given; with one they are drawn from 1 up to it. Feeding stops as soon
        // as the link ends, so the events are those up to that point.
        auto Run = [&](size_t uiMaxPiece, std::mt19937* pChunks, bool* pbEnded)
        {
            CRecordingHub hub;
            SAcceptedLink link(hub);
            link.m_pContext->SetLimits(limits);
            size_t uiAt = 0;
            *pbEnded = false;
            while (uiAt < strStream.size() && !*pbEnded)
            {
                const size_t uiPiece =
                    std::min(strStream.size() - uiAt, pChunks ? 1 + (*pChunks)() % uiMaxPiece : uiMaxPiece);
                *pbEnded = !link.Feed(strStream.substr(uiAt, uiPiece));
                uiAt += uiPiece;
            }
            EXPECT_EQ(hub.m_Pool.GetUsedCount(), 0);
            return hub.m_Events;
        };
        bool bReferenceEnded = false;
        // One piece of the stream's full length gives the reference for this seed.
        const std::vector<std::string> reference = Run(strStream.size(), nullptr, &bReferenceEnded);
        iTotalEvents += static_cast<int>(reference.size());
        iEnded += bReferenceEnded ? 1 : 0;
        for (size_t uiMaxPiece : {size_t(1), size_t(3), size_t(17), size_t(700)})
        {
            // The cuts get a generator of their own, seeded from the seed and the piece size, so a
            // failure named in the message can be repeated by itself.
            std::mt19937 chunks(uiSeed * 31 + static_cast<uint32_t>(uiMaxPiece));
            bool bEnded = false;
            EXPECT_EQ(Run(uiMaxPiece, &chunks, &bEnded), reference) << "seed " << uiSeed << " piece " << uiMaxPiece;
            EXPECT_EQ(bEnded, bReferenceEnded) << "seed " << uiSeed;
        }
    }
    // The streams reach the handlers and also end links, both ways.
    EXPECT_GT(iTotalEvents, 300);
    EXPECT_GT(iEnded, 0);
    // Sixty seeds, so at least one stream must run to its end and at least one must end its link.
    EXPECT_LT(iEnded, 60);
}

TEST(ConnectionContext, TextKeepAlivesOfOutgoingLinks)
{
    struct SCase
    {
        int32_t iFormat;
        std::string strFirst;
        std::string strSecond;
    };
    // The second text differs from the first for RTSP alone, where the sequence number goes from 1
    // to 2. The HTTP kinds repeat the same request, with the host name given at the start.
    const SCase aCases[] = {
        {cfHttp, "HEAD / HTTP/1.1\r\nHost: cam.example\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: cam.example\r\n\r\n"},
        {cfRtsp, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
        {cfWebRequest1, "GET /commonapi/checkstate HTTP/1.1\r\nHost: cam.example\r\nAccept: text/plain\r\n\r\n",
         "GET /commonapi/checkstate HTTP/1.1\r\nHost: cam.example\r\nAccept: text/plain\r\n\r\n"},
    };
    for (const SCase& c : aCases)
    {
        CRecordingHub hub;
        auto* pConnection = new AutoDeleteSimpleObjectImpl<CMemoryConnection>();
        pConnection->AddRef();
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartTCPConnectionProtocol(&hub, pConnection, false, "cam.example", "10.0.0.4", 80, false, nullptr,
                                             nullptr, c.iFormat, false);
        pContext->SetDisconnectionTime(60, false);
        std::vector<int> rounds;
        // Forty rounds stay below the near limit of 45, so the output holds keep-alives and
        // nothing else. A round is noted when the output has grown.
        for (int iRound = 1; iRound <= 40; ++iRound)
        {
            const size_t uiBefore = pConnection->m_strOutput.size();
            EXPECT_EQ(pContext->OnStepPoll(), STEP_GOES_ON);
            if (pConnection->m_strOutput.size() != uiBefore)
                rounds.push_back(iRound);
        }
        // Idle 18 s for links the server opened: rounds 18 and 36.
        EXPECT_EQ(rounds, (std::vector<int>{18, 36})) << c.iFormat;
        EXPECT_EQ(pConnection->m_strOutput, c.strFirst + c.strSecond);
        pContext->Disconnect();
        pContext->Release();
        pConnection->Release();
    }
}

// A handler that ends the link from inside the reader: the reader stops at
// once and nothing it used is touched after the release.
TEST(ConnectionContext, HandlerEndsTheLinkFromInsideTheReader)
{
    // Both readers are tried, the framed one and the text one, since each has its own loop that
    // must stop. The framed input also has a second frame behind the current one.
    for (const bool bBinary : {true, false})
    {
        CRecordingHub hub;
        hub.m_bDisconnectOnElement = true;
        CTextsLogger logger;
        SAcceptedLink link(hub, &logger);
        const std::string strInput = bBinary ? MakeFrame(STATUS_MESSAGE + CONFIG_MESSAGE) + MakeFrame(CONFIG_MESSAGE)
                                             : STATUS_MESSAGE + CONFIG_MESSAGE;
        // The hub ends the link while it handles the first element. The second message in the same
        // body and the frame behind it are already in memory, but must not be dispatched.
        EXPECT_FALSE(link.Feed(strInput));
        EXPECT_FALSE(link.m_pContext->m_bMaintained);
        // Only the first message's elements were handled.
        EXPECT_EQ(hub.m_Events, (std::vector<std::string>{"element 2 kzt:CaptureDeviceStatus"}));
        EXPECT_EQ(hub.m_iTerminations, 1);
        EXPECT_EQ(link.m_pConnection->m_iDisconnects, 1);
    }
}

// A pooled media packet to a viewer's link only when the link takes data:
// not ready (data not enabled, too little room), the packet is left to the
// caller untouched; ready, it goes as one whole frame, completes once and is
// counted, and a refusal completes it with nothing sent.
TEST(ConnectionContext, PacketIfReadyGoesWholeOrLeavesThePacketToTheCaller)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bDelivery;
        int m_iWriteSpace;
        bool m_bGathered;
        bool m_bRefuse;
        bool m_bReady;
        bool m_bSent;
    };
    // The room must be greater than MIN_ROOM_FOR_FURTHER_DATA, so the value itself isn't ready and
    // one more is. A negative room stands for a transport without a limit. The last row separates
    // the two results: the link was ready, so the packet was taken over, but the transport refused
    // it and nothing was sent.
    const SCase aCases[] = {
        {"data not enabled", false, 1 << 20, true, false, false, false},
        {"too little room", true, MIN_ROOM_FOR_FURTHER_DATA, true, false, false, false},
        {"ready, pieces", true, MIN_ROOM_FOR_FURTHER_DATA + 1, true, false, true, true},
        {"ready, joined", true, 1 << 20, false, false, true, true},
        {"ready, no queue limit", true, -1, true, false, true, true},
        {"ready, refused", true, 1 << 20, true, true, true, false},
    };
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        CRecordingHub hub;
        SAcceptedLink link(hub);
        link.m_pContext->m_cfConnectionFormat = cfKztBinary;
        link.m_pContext->m_bDataDeliveryEnabled = test.m_bDelivery;
        link.m_pConnection->m_iWriteSpace = test.m_iWriteSpace;
        link.m_pConnection->m_bGathered = test.m_bGathered;
        link.m_pConnection->m_bRefuse = test.m_bRefuse;
        const int32_t iUsedBefore = hub.m_Pool.GetUsedCount();
        SBinaryPacketFields* pPacket = hub.AllocateBinaryPacket(pacTcpFramePacket);
        ASSERT_NE(pPacket, nullptr);
        static const uint8_t abPayload[] = {0, 0, 0, 1, 0x65, 0x88};
        SMediaPacketInfo info;
        info.m_iDeviceID = 1001;
        info.m_iChannelType = 1;
        info.m_uiSequence = 7;
        info.m_uiFlags = 0x0B;
        info.m_pPayload = abPayload;
        info.m_iPayloadLength = sizeof abPayload;
        ASSERT_TRUE(pPacket->SetFromMediaPacketInfo(info));
        // Puts the packet into the state of one being sent: one pending use, and return to the
        // pool when it completes. Without this the used count could not show whether the packet
        // was completed.
        pPacket->m_iPendingTransports.store(1);
        pPacket->m_bSending.store(true);
        pPacket->m_uiPoolStatus.store(bpsSendOnce);
        // Copied before the send, because afterwards the packet may be back in the pool and its
        // bytes no longer belong to the test.
        const std::string strPacket(reinterpret_cast<const char*>(pPacket->m_pPacketBuffer),
                                    static_cast<size_t>(pPacket->m_iPacketLength));
        // Starts as the opposite of the expected value, so the call has to write it in each row,
        // the not-ready ones included.
        bool bSent = !test.m_bSent;
        EXPECT_EQ(link.m_pContext->SendPacketIfReady(pPacket, &bSent), test.m_bReady);
        EXPECT_EQ(bSent, test.m_bSent);
        EXPECT_EQ(SplitFrames(link.m_pConnection->m_strOutput),
                  test.m_bSent ? std::vector<std::string>{strPacket} : std::vector<std::string>{});
        // The packet, 8 bytes of frame header and the 40 added for each send; nothing when it
        // wasn't sent.
        EXPECT_EQ(link.m_pContext->GetTrafficCounters().m_llTotalBytes,
                  test.m_bSent ? static_cast<int64_t>(strPacket.size()) + 8 + 40 : 0);
        if (!test.m_bReady)
        {
            // Still the caller's: one use left.
            EXPECT_EQ(pPacket->m_iPendingTransports.load(), 1);
            // The test, as the caller, still owns the use and gives it up itself; this is what
            // returns the packet in the rows where the link was not ready.
            pPacket->HandleData(pPacket->m_pPacketBuffer, 0, 0);
        }
        // Completed once: back in the pool.
        EXPECT_EQ(hub.m_Pool.GetUsedCount(), iUsedBefore);
    }
}

// The room a transport reports: a count (too little of it holds data back),
// or negative for a transport without a queue limit, which always takes more.
TEST(ConnectionContext, FurtherDataWaitsOnlyForTooLittleRoom)
{
    const struct
    {
        int m_iWriteSpace;
        bool m_bAvailable;
    } aCases[] = {{0, false}, {MIN_ROOM_FOR_FURTHER_DATA, false}, {MIN_ROOM_FOR_FURTHER_DATA + 1, true},
                  {1 << 20, true}, {-1, true}};
    for (const auto& test : aCases)
    {
        SCOPED_TRACE(test.m_iWriteSpace);
        CRecordingHub hub;
        SAcceptedLink link(hub);
        // Delivery keeps the state an accepted link starts with, so the room alone decides the
        // answer here.
        link.m_pConnection->m_iWriteSpace = test.m_iWriteSpace;
        EXPECT_EQ(link.m_pContext->IsAvailableForFurtherData(), test.m_bAvailable);
    }
}
