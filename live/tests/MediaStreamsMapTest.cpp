/*
 * Checks how a CMediaStreamsMap creates, finds, reports and drops streams that are keyed by
 * device, channel type and channel index. The fixture's Connect adds a target and yields the
 * stream; packets are then given to that stream directly through Update. Results are read from the
 * map's reports, from the fake hub's kept and freed packets and from the length of the scheduler's
 * queue. Streams leave the map when targets or devices disconnect, when an event switches a
 * channel off, or when a status shows a channel disabled.
 */
#include "devices/CaptureDeviceChannelsMap.h"
#include "live/MediaStreamsMap.h"
#include "messaging/context/tests/ContextTestSupport.h"
#include "live/tests/MediaStreamTestSupport.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace
{
// The two monitors belong to one set of targets and the recorder to another; the answers about the
// first target and the emptied set are given for one set, not for the whole stream.
constexpr SMediaStreamTarget MONITOR_3{MEDIA_TARGET_MONITOR, 3};
constexpr SMediaStreamTarget MONITOR_4{MEDIA_TARGET_MONITOR, 4};
constexpr SMediaStreamTarget RECORDER{MEDIA_TARGET_LOCAL, 1};

class MediaStreamsMapTest : public ::testing::Test
{
protected:
    // Runs after the members are built, the map among them, so the hub has no scheduler until
    // here. It must be set before a test connects a stream.
    void SetUp() override { m_Hub.m_pScheduler = &m_Scheduler; }

    CMediaStream* Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target, bool* pbCreated = nullptr,
                          bool* pbFirst = nullptr)
    {
        // Locals take the answers, so a test may leave out the flags it does not need. The stream
        // returned carries no reference for the caller to release; use it only while the map lists
        // it.
        bool bCreated = false;
        bool bFirst = false;
        CMediaStream* pStream = m_Map.Connect(key, target, &bCreated, &bFirst, nullptr,
                                              MEDIA_STREAM_DEFAULT_LONG_DELAY_US, nullptr);
        if (pbCreated)
            *pbCreated = bCreated;
        if (pbFirst)
            *pbFirst = bFirst;
        return pStream;
    }
    std::vector<SMediaStreamKey> Keys(int32_t iDevice)
    {
        std::vector<SMediaStreamKey> keys;
        m_Map.GetDeviceStreamsStatus(iDevice, keys);
        return keys;
    }

    // Hub and scheduler have to outlive the map, because dropping a stream frees its packets at
    // the one and aborts its task in the other.
    CFakeStreamHub m_Hub;
    CManualScheduler m_Scheduler;
    // Before the map: the streams it holds keep these packets and links
    // until it goes.
    CPacketMaker m_Packets;
    SDatagramLink m_Device;
    CMediaStreamsMap m_Map{&m_Hub};
};

TEST(ChannelTypeNames, TheTableNamesTypesZeroToFifteen)
{
    const char16_t* const awszNames[16] = {u"Undefined",      u"Video",           u"Audio",     u"Playback Video",
                                           u"Playback Audio", u"Mixed",           u"Video Out", u"Audio Out",
                                           u"End Of Stream",  u"ECG Stream",      u"Diagnostic Stream",
                                           u"General",        u"Temperature",     u"Serial Port",
                                           u"Serial Port Out", u"Ethernet"};
    // The position in the array is the channel type: 1 is video, 2 audio and 13 a serial port, the
    // types that the stream keys below use.
    for (int32_t i = 0; i < 16; ++i)
        EXPECT_EQ(std::u16string(GetChannelTypeName(i)), awszNames[i]);
    // One past the end and one below zero: both must give null and not read beside the table.
    EXPECT_EQ(GetChannelTypeName(16), nullptr);
    EXPECT_EQ(GetChannelTypeName(-1), nullptr);
}

TEST(MediaStreamKeys, KeysOrderByDeviceThenTypeThenIndexSigned)
{
    // The device decides first, so d sorts before a despite its larger type and index. Compared
    // unsigned, -1 would become 4294967295 and sort last; e checks the same for the type.
    const SMediaStreamKey a{5, 1, 0}, b{5, 1, 1}, c{5, 2, 0}, d{-1, 9, 9}, e{5, -1, 3};
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(a, c);
    EXPECT_LT(d, a);
    EXPECT_LT(e, a);
    // The kind outweighs the id: {0, 9} comes before {1, 0}.
    EXPECT_TRUE(CompareMediaStreamTargets({0, 9}, {1, 0}));
    EXPECT_TRUE(CompareMediaStreamTargets({1, 2}, {1, 3}));
    EXPECT_FALSE(CompareMediaStreamTargets({2, 0}, {1, 9}));
}

TEST_F(MediaStreamsMapTest, ConnectingCreatesOnceAndReportsStarts)
{
    bool bCreated = false, bFirst = false;
    CMediaStream* pStream = Connect({5, 1, 0}, MONITOR_3, &bCreated, &bFirst);
    ASSERT_NE(pStream, nullptr);
    EXPECT_TRUE(bCreated);
    EXPECT_TRUE(bFirst);
    EXPECT_EQ(pStream->GetCapacity(), 300);
    // The stream exists and its monitor set already holds MONITOR_3, so a second monitor is
    // neither a creation nor a first.
    EXPECT_EQ(Connect({5, 1, 0}, MONITOR_4, &bCreated, &bFirst), pStream);
    EXPECT_FALSE(bCreated);
    EXPECT_FALSE(bFirst);
    // Same stream, but its local set was still empty: not created, yet the first of its set.
    Connect({5, 1, 0}, RECORDER, &bCreated, &bFirst);
    EXPECT_FALSE(bCreated);
    EXPECT_TRUE(bFirst);
    // Another type of the same channel index is another stream.
    EXPECT_NE(Connect({5, 2, 0}, MONITOR_3, &bCreated), pStream);
    EXPECT_TRUE(bCreated);
    EXPECT_EQ(m_Map.GetCount(), 2);

    CMediaStream* pHolder = nullptr;
    // A holder receives a counted reference, which the counts further down make visible.
    EXPECT_EQ(m_Map.GetMediaStream({5, 1, 0}, &pHolder), pStream);
    EXPECT_EQ(pHolder, pStream);
    // AddRef returns the new count, so one less is the count before the call; the Release puts it
    // back.
    const int iReferences = pStream->AddRef() - 1;
    pStream->Release();
    // An absent stream empties the holder and drops what it held.
    EXPECT_EQ(m_Map.GetMediaStream({5, 1, 7}, &pHolder), nullptr);
    EXPECT_EQ(pHolder, nullptr);
    // The failed lookup gave back the holder's reference, so the count is one lower than before.
    EXPECT_EQ(pStream->AddRef() - 1, iReferences - 1);
    pStream->Release();
}

TEST_F(MediaStreamsMapTest, AStreamWhoseTargetsAllLeftStartsAgainWhenTheFirstReturns)
{
    Connect({5, 1, 0}, MONITOR_3);
    CMediaStream* pStream = Connect({5, 1, 0}, RECORDER);
    // Leaving one set empty while the other keeps the stream listed.
    bool bNoTargets = false, bSetEmpty = false;
    // The monitor set becomes empty while the recorder still holds the stream, hence no "no
    // targets" but a "set empty".
    m_Map.Disconnect({5, 1, 0}, MONITOR_3, &bNoTargets, &bSetEmpty);
    EXPECT_FALSE(bNoTargets);
    EXPECT_TRUE(bSetEmpty);
    bool bCreated = false;
    EXPECT_EQ(Connect({5, 1, 0}, MONITOR_3, &bCreated), pStream);
    EXPECT_FALSE(bCreated);
    // A target with no targets at all left but still listed (a stream kept
    // by someone else): the map only drops streams through disconnects.
    pStream->RemoveTarget(MONITOR_3, nullptr);
    pStream->RemoveTarget(RECORDER, nullptr);
    // Both targets were removed behind the map's back, so the same object is still listed. The
    // created flag comes back true all the same: it tells that the stream starts from no targets,
    // not that a new object was made.
    EXPECT_EQ(Connect({5, 1, 0}, MONITOR_4, &bCreated), pStream);
    EXPECT_TRUE(bCreated);
}

TEST_F(MediaStreamsMapTest, DisconnectingTheLastTargetDropsTheStreamAndItsPacketsAtOnce)
{
    CMediaStream* pStream = Connect({5, 1, 0}, MONITOR_3);
    Connect({5, 1, 0}, MONITOR_4);
    SDatagramLink& device = m_Device;
    CPacketMaker& packets = m_Packets;
    // Gives the sequences 1, 2, 4 and 5. The gap at 3 is what makes the stream schedule its
    // request task.
    for (uint32_t i = 1; i <= 4; ++i)
    {
        SMediaPacketInfo info;
        SBinaryPacketFields* pPacket = packets.Make(i < 3 ? i : i + 1, i * 1000, 0, "abcd", &info);
        pStream->Update(info, pPacket, device.m_pContext);
    }
    EXPECT_EQ(m_Hub.KeptCount(), 4);
    // One task is waiting for the missing packet; it must be gone once the stream is dropped.
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 1);
    // The rows run in order on one map, so each starts from what the row before it left.
    struct SCase
    {
        SMediaStreamKey m_Key;
        SMediaStreamTarget m_Target;
        bool m_bNoTargetsLeft;
        bool m_bSetEmpty;
        int32_t m_iStreams;
    };
    // A missing stream answers true to both questions. For the recorder the local set is empty,
    // which gives true, while two monitors remain, which gives false. Only the last row takes the
    // count of streams from 1 to 0.
    const SCase cases[] = {
        {{5, 1, 9}, MONITOR_3, true, true, 1},   // no such stream
        {{5, 1, 0}, RECORDER, false, true, 1},   // not a target of it
        {{5, 1, 0}, MONITOR_3, false, false, 1}, // one of two
        {{5, 1, 0}, MONITOR_4, true, true, 0},   // the last one
    };
    for (const SCase& c : cases)
    {
        // Preset to the opposite of what is expected, so a flag that Disconnect does not write
        // fails the row.
        bool bNoTargets = !c.m_bNoTargetsLeft, bSetEmpty = !c.m_bSetEmpty;
        m_Map.Disconnect(c.m_Key, c.m_Target, &bNoTargets, &bSetEmpty);
        EXPECT_EQ(bNoTargets, c.m_bNoTargetsLeft);
        EXPECT_EQ(bSetEmpty, c.m_bSetEmpty);
        EXPECT_EQ(m_Map.GetCount(), c.m_iStreams);
    }
    EXPECT_EQ(m_Hub.KeptCount(), 0);
    // Four stored and four freed, none of them twice or under an address the hub did not know.
    EXPECT_EQ(m_Hub.m_iUnknownFrees, 0);
    // The request task was aborted and gave back its references.
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 0);
}

TEST_F(MediaStreamsMapTest, ATargetLeavingEverywhereListsTheStreamsLeftEmpty)
{
    Connect({5, 1, 0}, MONITOR_3);
    Connect({5, 2, 0}, MONITOR_3);
    Connect({5, 2, 0}, MONITOR_4);
    Connect({6, 1, 1}, MONITOR_3);
    Connect({6, 1, 2}, MONITOR_4);
    // Starts with a key that matches nothing, to show that the list is replaced and not added to.
    std::vector<SMediaStreamKey> keys{{1, 1, 1}};
    // Limited to device 6: {6, 1, 1} loses its only target and goes, which takes the map from 4
    // streams to 3. The streams of device 5 keep MONITOR_3.
    m_Map.DisconnectTargetDevice(MONITOR_3, 6, keys);
    EXPECT_EQ(keys, (std::vector<SMediaStreamKey>{{6, 1, 1}}));
    EXPECT_EQ(m_Map.GetCount(), 3);
    // Now on the remaining devices: {5, 1, 0} is left empty and listed, while {5, 2, 0} lives on
    // through MONITOR_4 and is not.
    m_Map.DisconnectTarget(MONITOR_3, keys);
    EXPECT_EQ(keys, (std::vector<SMediaStreamKey>{{5, 1, 0}}));
    EXPECT_EQ(Keys(5), (std::vector<SMediaStreamKey>{{5, 2, 0}}));
    EXPECT_EQ(Keys(6), (std::vector<SMediaStreamKey>{{6, 1, 2}}));
    // The target is nowhere any more, so the list comes back empty.
    m_Map.DisconnectTarget(MONITOR_3, keys);
    EXPECT_TRUE(keys.empty());
    // Drops {6, 1, 2} although MONITOR_4 is still connected to it; targets do not protect a stream
    // from its device leaving.
    m_Map.DisconnectDevice(6);
    EXPECT_TRUE(Keys(6).empty());
    EXPECT_EQ(m_Map.GetCount(), 1);
    m_Map.ReleaseAllStreams();
    EXPECT_EQ(m_Map.GetCount(), 0);
    // Back at the starting count of 1, so no dropped stream still holds the hub.
    EXPECT_EQ(m_Hub.m_iReferences.load(), 1);
}

TEST_F(MediaStreamsMapTest, AChannelSwitchedOffLosesItsStream)
{
    struct SCase
    {
        int32_t m_iType;
        int64_t m_llValue;
        int32_t m_iIndex;
        bool m_bDropped;
    };
    // A stream goes only if the event is a channel event, its value is 0 and its index is that of
    // the stream. The event types 66, 3 and 52 stand for the channel types 1, 2 and 13.
    const SCase cases[] = {
        {66, 1, 0, false}, // video switched on
        {66, 0, 1, false}, // another index
        {77, 0, 0, false}, // not a channel event
        {66, 0, 0, true},  // video 0 off
        {3, 0, 0, true},   // audio 0 off
        {52, 0, 0, true},  // serial port 0 off
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iType);
        // Three streams for every row; the DisconnectDevice at the end clears them, so the count
        // is 3, or 2 after a drop.
        Connect({5, 1, 0}, MONITOR_3);
        Connect({5, 2, 0}, MONITOR_3);
        Connect({5, 13, 0}, MONITOR_3);
        SCaptureDeviceEvent event;
        event.Type = c.m_iType;
        event.DeviceID = 5;
        event.Index = c.m_iIndex;
        event.Value = c.m_llValue;
        m_Map.AcceptCaptureDeviceEvent(event);
        EXPECT_EQ(m_Map.GetCount(), c.m_bDropped ? 2 : 3);
        m_Map.DisconnectDevice(5);
    }
}

TEST_F(MediaStreamsMapTest, AStatusAsksTheDeviceAgainForChannelsThatStillHaveStreams)
{
    CCaptureDeviceStatus status;
    status.DeviceID = 5;
    // Channels left at their default state count as enabled here.
    status.VideoChannels.resize(2);
    status.AudioChannels.resize(1);
    // The first command is for video channels, the second for audio channels.
    SCaptureDeviceCommand commands[2];
    // Empty map: nothing.
    EXPECT_FALSE(m_Map.CollectStreamRequests(status, true, commands));
    Connect({5, 1, 1}, MONITOR_3);
    EXPECT_TRUE(m_Map.CollectStreamRequests(status, true, commands));
    EXPECT_EQ(commands[0].Type, 46);
    EXPECT_EQ(commands[0].DeviceID, 5);
    EXPECT_EQ(commands[0].MediaType, 1);
    // Video channel 0 is in the status too, but has no stream, so only index 1 is asked for.
    EXPECT_EQ(commands[0].Indices, (std::vector<int32_t>{1}));
    EXPECT_TRUE(commands[1].Indices.empty());
    // With false as the second argument nothing is asked for, although the stream is still there.
    EXPECT_FALSE(m_Map.CollectStreamRequests(status, false, commands));
    // A disabled channel loses its stream and is not asked for.
    Connect({5, 2, 0}, MONITOR_3);
    status.AudioChannels[0].Enable = false;
    EXPECT_TRUE(m_Map.CollectStreamRequests(status, true, commands));
    EXPECT_TRUE(commands[1].Indices.empty());
    // Collecting the requests removed the audio stream itself, not only its index from the
    // command.
    EXPECT_TRUE(Keys(5) == (std::vector<SMediaStreamKey>{{5, 1, 1}}));
    // A device the channels map does not know is sent nothing.
    m_Map.AcceptCaptureDeviceStatus(status, nullptr, true);
    // With no channels map there is nobody to send to, and the stream stays.
    EXPECT_EQ(m_Map.GetCount(), 1);
}

TEST_F(MediaStreamsMapTest, AStatusSendsCommandFortySixToTheDevicesDefaultLink)
{
    // The device's link: an XML link over an in-memory connection.
    CRecordingHub linkHub;
    // The test holds a reference of its own to the connection, so the output can still be read
    // whatever the link does.
    auto* pConnection = new AutoDeleteSimpleObjectImpl<CMemoryConnection>();
    pConnection->AddRef();
    auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pLink->AddRef();
    pLink->StartTCPConnectionProtocol(&linkHub, pConnection, true, "device", "127.0.0.1", 5000, false, nullptr,
                                      nullptr, cfKztXml, false);
    // As if the device's first byte had been read.
    pLink->m_cfConnectionFormat = cfKztXml;
    CCaptureDeviceChannelsMap channels;
    auto* pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    pChannel->AddRef();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 5;
    pChannel->SetConfiguration(configuration);
    CCaptureDeviceStatus status;
    status.DeviceID = 5;
    status.VideoChannels.resize(2);
    pChannel->SetStatus(status);
    pChannel->AddConnection(pLink);
    bool bJoined = false;
    int32_t iPrevious = 0;
    ASSERT_TRUE(channels.AddNewCaptureDeviceChannel(pChannel, pLink, &bJoined, &iPrevious));
    // The channels map keeps the device's channel from here on.
    pChannel->Release();

    // The status has two video channels and no audio channel, so of these two streams only the
    // first can be asked for again.
    Connect({5, 1, 1}, MONITOR_3);
    Connect({5, 2, 0}, MONITOR_3);
    m_Map.AcceptCaptureDeviceStatus(status, &channels, true);
    const std::string strSent = pConnection->m_strOutput;
    EXPECT_NE(strSent.find("Start Streaming Multiple Channels"), std::string::npos) << strSent;
    // Type and index are matched as one piece, so an index under another media type would not
    // pass.
    EXPECT_NE(strSent.find("<kzt:MediaType>Video</kzt:MediaType><kzt:Indices><kzt:Index>1</kzt:Index></kzt:Indices>"),
              std::string::npos)
        << strSent;
    // One command, for video channel 1; the audio stream's channel is not in
    // the status and is not asked for.
    EXPECT_EQ(strSent.find("Start Streaming Multiple Channels"),
              strSent.rfind("Start Streaming Multiple Channels"));
    // A channel missing from the status does not cost a stream its place, unlike a channel that is
    // listed as disabled.
    EXPECT_EQ(m_Map.GetCount(), 2);
    // Cleared so that the next check sees only what the second status writes.
    pConnection->m_strOutput.clear();
    m_Map.AcceptCaptureDeviceStatus(status, &channels, false);
    EXPECT_TRUE(pConnection->m_strOutput.empty());

    // The link was given a pointer to linkHub, a local, so it is disconnected before the test
    // returns.
    pLink->Disconnect();
    pLink->Release();
    pConnection->Release();
}

TEST_F(MediaStreamsMapTest, StatusTextAndCountersCoverEveryStream)
{
    Connect({5, 1, 0}, MONITOR_3);
    Connect({6, 2, 1}, RECORDER);
    char szBuffer[1024];
    const int32_t iLength = m_Map.ReportStatus(szBuffer, sizeof(szBuffer));
    // Built from the returned length, which the strlen check below then compares with the place of
    // the terminator.
    const std::string strText(szBuffer, iLength);
    // Position 0: the stream with the lower key is reported first.
    EXPECT_EQ(strText.find("Stm dev=5 cht=1 ch=0 Remote:M3 Buffer:1000.00ms "), 0u);
    EXPECT_NE(strText.find("\r\nStm dev=6 cht=2 ch=1 Local:1 "), std::string::npos);
    EXPECT_EQ(strText.substr(strText.size() - 2), "\r\n");
    EXPECT_EQ(std::strlen(szBuffer), strText.size());
    // Too small for the first piece: nothing.
    EXPECT_EQ(m_Map.ReportStatus(szBuffer, 10), 0);
    // Even when nothing fits, the buffer is left as an empty string.
    EXPECT_EQ(szBuffer[0], 0);

    // Without a holder there is no reference to give back.
    CMediaStream* pStream = m_Map.GetMediaStream({5, 1, 0}, nullptr);
    SDatagramLink& device = m_Device;
    CPacketMaker& packets = m_Packets;
    for (uint32_t i = 1; i <= 3; ++i)
    {
        SMediaPacketInfo info;
        SBinaryPacketFields* pPacket = packets.Make(i, i * 1000, MEDIA_FLAG_FIRST_FRAGMENT, "abcd", &info);
        pStream->Update(info, pPacket, device.m_pContext);
    }
    // Ends the running second; only then do the three packets show up as the last full second.
    m_Map.HandlePerSecondCounters();
    EXPECT_EQ(m_Map.GetDeviceLastFullSecondCountSum(5), 3u);
    EXPECT_EQ(m_Map.GetDeviceLastFullSecondCountSum(6), 0u);
    // Filled beforehand to show that a stream without a configuration empties the record and
    // returns 0.
    std::vector<uint8_t> record{1, 2};
    EXPECT_EQ(m_Map.CopyDecoderConfiguration({5, 1, 0}, 0, record), 0);
    EXPECT_TRUE(record.empty());
    EXPECT_EQ(m_Map.CopyDecoderConfiguration({9, 1, 0}, 0, record), 0);
}

TEST_F(MediaStreamsMapTest, TheLastRemoteTargetLeavingMakesTheNextViewerWaitForParameterSets)
{
    m_Hub.m_iCodec = 7; // H.264
    CMediaStream* pStream = Connect({5, 1, 0}, MONITOR_3);
    Connect({5, 1, 0}, RECORDER);
    SDatagramLink& device = m_Device;
    CPacketMaker& packets = m_Packets;
    // The lengths are given because the bytes hold zeros, where a plain literal would end.
    const std::string strSPS("\x00\x00\x00\x01\x67\x42\xC0\x1E\x95\xA0\x50\x7F", 12);
    const std::string strPPS("\x00\x00\x00\x01\x68\xCE\x06\xE2", 8);
    const std::string strSlice("\x00\x00\x00\x01\x65\x88\x84\x00", 8);
    SMediaPacketInfo info;
    SBinaryPacketFields* pPacket = packets.Make(1, 1000, MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT,
                                                strSPS + strPPS + strSlice, &info);
    pStream->Update(info, pPacket, device.m_pContext);
    std::vector<uint8_t> record;
    // 11 bytes of fixed fields and lengths, then both parameter sets without their 4-byte start
    // codes: 12 - 4 = 8 and 8 - 4 = 4, together 23.
    ASSERT_EQ(pStream->CopyDecoderConfiguration(0, record), 11 + 8 + 4);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 0x42);
    // The packet that carried them is marked.
    EXPECT_NE(pPacket->m_uiFlags & MEDIA_FLAG_CODEC_CONFIGURATION, 0u);
    bool bNoTargets = false, bSetEmpty = false;
    // The recorder keeps the stream listed, so pStream stays usable while the monitor set is
    // empty.
    m_Map.Disconnect({5, 1, 0}, MONITOR_3, &bNoTargets, &bSetEmpty);
    EXPECT_TRUE(bSetEmpty);
    // The configuration is forgotten with the last remote target, although the stream goes on.
    EXPECT_EQ(pStream->CopyDecoderConfiguration(0, record), 0);
    Connect({5, 1, 0}, MONITOR_4);
    // A slice alone brings no parameter sets, so the new viewer still has no configuration to
    // start from.
    pPacket = packets.Make(2, 2000, MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT, strSlice, &info);
    pStream->Update(info, pPacket, device.m_pContext);
    EXPECT_EQ(pStream->CopyDecoderConfiguration(0, record), 0);
    pPacket = packets.Make(3, 3000, MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT,
                           strSPS + strPPS + strSlice, &info);
    pStream->Update(info, pPacket, device.m_pContext);
    EXPECT_EQ(pStream->CopyDecoderConfiguration(0, record), 23);
}

TEST_F(MediaStreamsMapTest, PacketsTargetsAndStatusFromSeveralThreads)
{
    CMediaStream* pStream = Connect({5, 1, 0}, MONITOR_3);
    SDatagramLink& device = m_Device;
    CPacketMaker& packets = m_Packets;
    std::vector<SMediaPacketInfo> infos(2000);
    std::vector<SBinaryPacketFields*> records(2000);
    // Made before the threads start, since the packet maker has no lock.
    for (uint32_t i = 0; i < 2000; ++i)
        records[i] = packets.Make(i, i * 1000ull, MEDIA_FLAG_FIRST_FRAGMENT, "abcd", &infos[i]);
    std::thread device_thread([&] {
        for (uint32_t i = 0; i < 2000; ++i)
            pStream->Update(infos[i], records[i], device.m_pContext);
    });
    // Guests come and go while MONITOR_3 stays connected, so the stream never runs out of targets
    // and the map does not drop it under the device thread.
    std::thread viewers_thread([&] {
        char szBuffer[2048];
        for (int32_t i = 0; i < 300; ++i)
        {
            bool bEmpty = false;
            pStream->AddTarget({MEDIA_TARGET_GUEST, i}, &bEmpty);
            m_Map.ReportStatus(szBuffer, sizeof(szBuffer));
            m_Map.HandlePerSecondCounters();
            uint32_t uiReceived = 0;
            pStream->GetResendStatistics(&uiReceived, nullptr, nullptr, true);
            pStream->RemoveTarget({MEDIA_TARGET_GUEST, i}, &bEmpty);
        }
    });
    // Both threads must be done before m_Delivered is read without its mutex.
    device_thread.join();
    viewers_thread.join();
    EXPECT_EQ(m_Hub.m_Delivered.size(), 2000u);
    // However the threads interleave, the stream keeps no more packets than its capacity of 300.
    EXPECT_LE(m_Hub.KeptCount(), 300);
    bool bNoTargets = false;
    // The last target leaves, so the packets still kept are freed at once. The second flag may be
    // null.
    m_Map.Disconnect({5, 1, 0}, MONITOR_3, &bNoTargets, nullptr);
    EXPECT_TRUE(bNoTargets);
    EXPECT_EQ(m_Hub.KeptCount(), 0);
}
} // namespace
