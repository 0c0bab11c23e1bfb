/*
 * Tests how a media stream puts numbered packets in order, hands them on, keeps them for resending
 * and asks the device for gaps. Feed passes a made packet to Update; the fake hub records what was
 * delivered, freed or skipped, the manual scheduler holds delayed requests until RunAll, and
 * datagram links record what was sent. The tests set the packet times, so ageing and restarts need
 * no real waiting. Build must precede Feed, and a test that builds several streams must call
 * TearDown and null m_pStream between them.
 */
#include "live/MediaStream.h"
#include "live/StreamRecentPacketsMap.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "live/tests/MediaStreamTestSupport.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

namespace
{
// Packet times are in microseconds, so this factor turns milliseconds into them.
constexpr uint64_t MS = 1000;

// A stream set up as the streams map sets it up, over the fake hub.
class MediaStreamTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Hub.m_pScheduler = &m_Scheduler; }
    void TearDown() override
    {
        // Tests that loop over cases call this by hand and then null the pointer. Without that,
        // the fixture's own TearDown would release the same stream a second time.
        if (m_pStream)
        {
            m_pStream->ReleaseResources();
            m_pStream->Release();
        }
    }

    // Makes a stream ready for Feed and holds one reference to it until TearDown. It does not
    // release an earlier stream, so that has to be torn down first.
    CMediaStream* Build(int32_t iRate = 100)
    {
        // The rate has to be in the hub before UpdatePacketsMap below, which sizes the packet
        // window from it: 100 gives 300 packets, 0 gives the minimum of 32.
        m_Hub.m_iRate = iRate;
        m_pStream = new AutoDeleteThreadObjectImpl<CMediaStream>();
        m_pStream->AddRef();
        m_pStream->SetProtocolManagement(&m_Hub);
        m_pStream->SetLongDelayLimit(MEDIA_STREAM_DEFAULT_LONG_DELAY_US);
        // The 5 and the 1 come back as device ID and channel type in the resend requests that the
        // tests parse.
        m_pStream->SetStreamKey(SMediaStreamKey{5, 1, 0});
        m_pStream->RefreshCodecs();
        m_pStream->UpdatePacketsMap();
        m_pStream->SetScheduler(&m_Scheduler);
        bool bWasEmpty = false;
        // This first local target is part of every later count: the target tests start with one
        // local entry, not with none.
        m_pStream->AddTarget({MEDIA_TARGET_LOCAL, 1}, &bWasEmpty);
        return m_pStream;
    }

    // Index i at time i ms unless told.
    bool Feed(uint32_t uiIndex, CMessagingConnectionContext* pLink, uint64_t ullTime = UINT64_MAX,
              uint32_t uiFlags = 0)
    {
        // UINT64_MAX stands for "no time given", in which case index 7 gets 7 ms. The result is
        // that of Update, which tells whether the packet was kept, not whether it was delivered.
        SMediaPacketInfo info;
        SBinaryPacketFields* pPacket =
            m_Packets.Make(uiIndex, ullTime == UINT64_MAX ? uiIndex * MS : ullTime, uiFlags,
                           std::string("\x00\x00\x00\x01\x41\x9A", 6), &info);
        return m_pStream->Update(info, pPacket, pLink);
    }
    void FeedRange(uint32_t uiFirst, uint32_t uiLast, CMessagingConnectionContext* pLink)
    {
        // Both ends are included, so uiLast must stay below UINT32_MAX: at that value the
        // condition would hold for every index and the loop would not end.
        for (uint32_t i = uiFirst; i <= uiLast; ++i)
            Feed(i, pLink);
    }
    static std::vector<uint32_t> Range(uint32_t uiFirst, uint32_t uiLast)
    {
        // Both ends are included: Range(130, 179) has 50 values. uiFirst must not be above uiLast,
        // as the unsigned size would wrap to a huge number.
        std::vector<uint32_t> range(uiLast - uiFirst + 1);
        std::iota(range.begin(), range.end(), uiFirst);
        return range;
    }

    CFakeStreamHub m_Hub;
    CManualScheduler m_Scheduler;
    CPacketMaker m_Packets;
    CMediaStream* m_pStream = nullptr;
    SDatagramLink m_Device;
};

TEST_F(MediaStreamTest, TheFirstPacketStartsDeliveryAtItsOwnIndex)
{
    // The start is not tied to 0: whatever index comes first is taken as the beginning, even one
    // just below the top of the 32-bit range.
    for (uint32_t uiFirst : {0u, 7u, 1000000u, 0xFFFFFFF0u})
    {
        SCOPED_TRACE(uiFirst);
        // The hub outlives the four streams, so its list would otherwise still hold the indexes of
        // the case before.
        m_Hub.m_Delivered.clear();
        Build();
        EXPECT_TRUE(Feed(uiFirst, m_Device.m_pContext));
        Feed(uiFirst + 1, m_Device.m_pContext);
        EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{uiFirst, uiFirst + 1}));
        // The indexes below the first packet are no gap: nothing is requested for 0 to 6 when the
        // stream starts at 7.
        EXPECT_EQ(m_Scheduler.GetQueueLength(), 0);
        TearDown();
        m_pStream = nullptr;
    }
}

TEST_F(MediaStreamTest, AGapOverDatagramsIsRequestedAndFilledInOrder)
{
    Build();
    Feed(5, m_Device.m_pContext);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{5}));
    Feed(7, m_Device.m_pContext);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{5}));
    ASSERT_EQ(m_Scheduler.m_Entries.size(), 1u);
    // The request is queued with a delay instead of being sent at once, so a packet that was only
    // overtaken can still arrive. The task carries the lowest missing index, 6, and the link to
    // ask.
    EXPECT_EQ(m_Scheduler.m_Entries[0].m_llDelay, 100000);
    EXPECT_EQ(m_Scheduler.m_Entries[0].m_strName, "request missing packets");
    EXPECT_EQ(m_Scheduler.m_Entries[0].m_iValue, 6);
    EXPECT_EQ(m_Scheduler.m_Entries[0].m_pParameter, m_Device.m_pContext);
    // Filling the gap releases the waiting 7 as well, in the same call and in index order.
    Feed(6, m_Device.m_pContext);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{5, 6, 7}));
    // The task finds 6 kept: nothing is asked of the device.
    m_Scheduler.RunAll();
    EXPECT_EQ(m_Device.m_pSender->Count(), 0u);
    EXPECT_EQ(m_Hub.m_TrafficCounts.size(), 0u);
}

TEST_F(MediaStreamTest, AMissingRangeIsAskedOfTheDeviceWithTypeFortyOne)
{
    struct SCase
    {
        uint32_t m_uiFirst;
        uint32_t m_uiNext;
    };
    // The second is wider than 50 and is still asked in full.
    for (SCase c : {SCase{10, 14}, SCase{10, 100}})
    {
        SCOPED_TRACE(c.m_uiNext);
        // A new link for each case keeps the datagram count at one request per case.
        SDatagramLink device;
        Build();
        Feed(c.m_uiFirst, device.m_pContext);
        Feed(c.m_uiNext, device.m_pContext);
        m_Scheduler.RunAll();
        ASSERT_EQ(device.m_pSender->Count(), 1u);
        SBinaryPacketFields parsed;
        const std::string& strSent = device.m_pSender->m_Datagrams[0];
        // ParsePacket returns 0 on success.
        ASSERT_EQ(parsed.ParsePacket(strSent.data(), static_cast<int>(strSent.size())), 0);
        SResendRequest request;
        ASSERT_TRUE(parsed.GetResendRequest(request));
        EXPECT_EQ(request.m_iDeviceID, 5);
        EXPECT_EQ(request.m_iChannelType, 1);
        // The request covers just the missing indexes: between 10 and 14 it starts at 11 and
        // counts 14 - 10 - 1 = 3, between 10 and 100 it counts 89.
        EXPECT_EQ(request.m_uiFirstSequence, c.m_uiFirst + 1);
        EXPECT_EQ(request.m_uiCount, c.m_uiNext - c.m_uiFirst - 1);
        TearDown();
        m_pStream = nullptr;
    }
}

TEST_F(MediaStreamTest, APacketThatOvertookOthersLeavesTheRestOfItsGapRequested)
{
    // (first, count) of a request.
    using SRequested = std::pair<uint32_t, uint32_t>;
    struct SCase
    {
        std::vector<uint32_t> m_vecArrivals;
        std::vector<SRequested> m_vecRequested;
    };
    // Datagrams can come in another order than sent: the request made for a
    // gap starts at its lowest index, and when that one comes first the rest
    // of the gap is still asked for.
    const SCase cases[] = {
        {{5, 8, 6}, {{7, 1}}},                  // the first of the gap came, in order
        {{5, 7, 10, 8}, {{6, 1}, {9, 1}}},      // the first of a second gap came, out of order
        {{5, 9, 6, 7}, {{8, 1}}},               // the gap filled from below in two steps
        {{5, 7, 6}, {}},                        // nothing left over
        {{5, 6, 7}, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.m_vecArrivals));
        SDatagramLink device;
        Build();
        for (uint32_t uiIndex : c.m_vecArrivals)
            Feed(uiIndex, device.m_pContext);
        // The tasks run only after the last arrival, so what they ask for depends on what is
        // missing then. For 5, 9, 6, 7 the gap was 6 to 8 when its task was queued, and only 8 is
        // left.
        m_Scheduler.RunAll();
        std::vector<SRequested> requested;
        for (const std::string& strSent : device.m_pSender->m_Datagrams)
        {
            SBinaryPacketFields parsed;
            ASSERT_EQ(parsed.ParsePacket(strSent.data(), static_cast<int>(strSent.size())), 0);
            SResendRequest request;
            ASSERT_TRUE(parsed.GetResendRequest(request));
            requested.push_back({request.m_uiFirstSequence, request.m_uiCount});
        }
        // Order counts here too: with 5, 7, 10, 8 the older gap at 6 is asked for before the one
        // at 9.
        EXPECT_EQ(requested, c.m_vecRequested);
        TearDown();
        m_pStream = nullptr;
    }
}

TEST_F(MediaStreamTest, OnlyPlainDatagramLinksAreAskedForGaps)
{
    Build();
    // A local device's packets (no link) and a link without datagram sender.
    Feed(5, nullptr);
    // Index 6 is missing here, but without a link there is nobody to ask, so no task may be
    // queued.
    Feed(7, nullptr);
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 0);
    auto* pTcp = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pTcp->AddRef();
    // TCP repeats lost data and keeps the order by itself, so a gap on such a link is not
    // something a resend request could fill.
    pTcp->m_iProtocol = CONNECTION_PROTOCOL_TCP;
    Feed(9, pTcp);
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 0);
    pTcp->Release();
}

TEST_F(MediaStreamTest, LocalDevicePacketsAreKeptButNotDelivered)
{
    Build();
    // The null link marks the packets as coming from a local device. They still enter the map,
    // from which resend requests are served, but the hub gets no delivery call for them.
    FeedRange(1, 4, nullptr);
    EXPECT_TRUE(m_Hub.m_Delivered.empty());
    EXPECT_EQ(m_Hub.KeptCount(), 4);
}

TEST_F(MediaStreamTest, ARestartFlushesWhatWaitedAndStartsAtTheNewIndex)
{
    Build();
    Feed(10, m_Device.m_pContext);
    Feed(11, m_Device.m_pContext);
    // 13 and 14 wait on the missing 12, so the restart below finds both delivered and undelivered
    // packets in the map.
    Feed(13, m_Device.m_pContext);
    Feed(14, m_Device.m_pContext);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{10, 11}));
    // A lower index with a later time: the device numbers anew.
    Feed(2, m_Device.m_pContext, 100 * MS);
    Feed(3, m_Device.m_pContext, 101 * MS);
    // 13 and 14 go out before 2, although 12 never came: a restart gives up the open gap instead
    // of dropping what waited behind it.
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{10, 11, 13, 14, 2, 3}));
    // The whole old numbering is given back to the hub, so a later resend request cannot mix
    // packets of two numberings.
    EXPECT_EQ(m_Hub.m_Freed, (std::vector<uint32_t>{10, 11, 13, 14}));
    EXPECT_EQ(m_Hub.KeptCount(), 2);
    EXPECT_EQ(m_Hub.m_iUnknownFrees, 0);
}

TEST_F(MediaStreamTest, AnIndexWrappingPastTheTopIsARestart)
{
    Build();
    Feed(0xFFFFFFFE, m_Device.m_pContext, 1 * MS);
    Feed(0xFFFFFFFF, m_Device.m_pContext, 2 * MS);
    // No special case for the wrap is needed: 0 after 0xFFFFFFFF is a lower index with a later
    // time, which is the restart rule. The price is that the two packets before it leave the map,
    // so that only 0 and 1 are kept.
    Feed(0, m_Device.m_pContext, 3 * MS);
    Feed(1, m_Device.m_pContext, 4 * MS);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));
    EXPECT_EQ(m_Hub.KeptCount(), 2);
}

TEST_F(MediaStreamTest, PacketsFarBehindTheNewestAreRefusedOrCountedLate)
{
    // Rate 0: a window of 32.
    Build(0);
    ASSERT_EQ(m_pStream->GetCapacity(), 32);
    FeedRange(0, 40, m_Device.m_pContext);
    struct SCase
    {
        uint32_t m_uiIndex;
        bool m_bKept;
        uint32_t m_uiLate;
        uint32_t m_uiTooOld;
    };
    // Late by 32, 31, 16, 15: the times are the packets' own, so no restart.
    const SCase cases[] = {{8, false, 0, 1}, {9, true, 1, 1}, {24, true, 2, 1}, {25, true, 2, 1}};
    // With 40 as the newest and a window of 32, index 8 is 32 behind and refused, while 9 at 31
    // behind is the oldest still accepted. Lateness is counted from 16 behind, half the window, so
    // 24 counts and 25 does not. The counters run on through the rows, which is why the late count
    // stays at 2 in the last one.
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_uiIndex);
        EXPECT_EQ(Feed(c.m_uiIndex, m_Device.m_pContext), c.m_bKept);
        const SStreamResendCounters counters = m_pStream->GetResendCounters();
        EXPECT_EQ(counters.m_uiLate, c.m_uiLate);
        EXPECT_EQ(counters.m_uiTooOld, c.m_uiTooOld);
    }
}

TEST_F(MediaStreamTest, TheSkipRuleGivesUpAGapWhenTheQueueIsFull)
{
    Build(0);
    Feed(0, m_Device.m_pContext);
    // These are 32 packets, 2 to 33, which fill the window exactly while they wait on 1. The
    // stream still holds on to the gap at this point.
    FeedRange(2, 33, m_Device.m_pContext);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(m_Hub.m_TrafficCounts.empty());
    // Index 34 would push 2 out of the window of 32 before it was delivered. So the gap at 1 is
    // given up and 2 to 34 go out in one run.
    Feed(34, m_Device.m_pContext);
    std::vector<uint32_t> expected{0};
    for (uint32_t i : Range(2, 34))
        expected.push_back(i);
    EXPECT_EQ(m_Hub.m_Delivered, expected);
    ASSERT_EQ(m_Hub.m_TrafficCounts.size(), 1u);
    // Distance 2, not a long delay, a long queue and many packets.
    EXPECT_EQ(m_Hub.m_TrafficCounts[0], (std::vector<int32_t>{2, 0, 1, 1}));
    // The map never holds more than its window.
    EXPECT_LE(m_Hub.KeptCount(), 32);
}

TEST_F(MediaStreamTest, TheSkipRuleGivesUpAGapOlderThanTheLongDelay)
{
    Build();
    Feed(0, m_Device.m_pContext, 0);
    Feed(2, m_Device.m_pContext, 1 * MS);
    // Packet 2 has the time 1 ms, so it is now 3000 ms and one microsecond behind the newest. Age
    // is taken from the packet times, not from a clock.
    Feed(3, m_Device.m_pContext, 3001 * MS + 1);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0, 2, 3}));
    ASSERT_EQ(m_Hub.m_TrafficCounts.size(), 1u);
    // The same distance of 2 as with a full queue, but here only the long-delay flag is set, as
    // just two packets were waiting.
    EXPECT_EQ(m_Hub.m_TrafficCounts[0], (std::vector<int32_t>{2, 1, 0, 0}));
}

// The next packet in order comes when the packets kept above a gap are past
// the long delay: it goes first, each packet once, in rising order, and the
// old ones are given up at the next packet. (A repeated first packet comes
// between, so that the one in order, with its later time, is no restart.)
TEST_F(MediaStreamTest, TheNextPacketInOrderGoesBeforeTheSkippedOnesAndNothingTwice)
{
    Build();
    Feed(0, m_Device.m_pContext, 0);
    Feed(3, m_Device.m_pContext, 1 * MS);
    Feed(5, m_Device.m_pContext, 2 * MS);
    // A restart is judged against the packet that arrived just before. Directly after 5 at 2 ms,
    // index 1 at 4000 ms would be lower and later and so count as one; after this 0 the index
    // rises. The repeat itself is not delivered again.
    Feed(0, m_Device.m_pContext, 0);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0}));
    Feed(1, m_Device.m_pContext, 4000 * MS);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0, 1}));
    // With 2 in place the kept 3 follows directly, and the run stops at the missing 4.
    Feed(2, m_Device.m_pContext, 4001 * MS);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0, 1, 2, 3}));
    // 5 and 6 wait on the gap at 4 until they are too old themselves.
    Feed(6, m_Device.m_pContext, 4002 * MS);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0, 1, 2, 3}));
    // Packet 6 with its 4002 ms is now 3098 ms behind, so the gap at 4 is given up and 5, 6 and 7
    // go out together.
    Feed(7, m_Device.m_pContext, 7100 * MS);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{0, 1, 2, 3, 5, 6, 7}));
}

TEST_F(MediaStreamTest, ARepeatedIndexReplacesTheKeptPacket)
{
    Build();
    Feed(1, m_Device.m_pContext);
    Feed(3, m_Device.m_pContext);
    Feed(3, m_Device.m_pContext, 3 * MS);
    // The older of the two packets goes back to the hub, or its place in the pool would be lost.
    // One packet per index stays: 1 and 3.
    EXPECT_EQ(m_Hub.m_Freed, (std::vector<uint32_t>{3}));
    EXPECT_EQ(m_Hub.KeptCount(), 2);
    Feed(2, m_Device.m_pContext);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(MediaStreamTest, APacketTheHubDoesNotKeepLeavesTheMap)
{
    Build();
    m_Hub.m_bStore = false;
    // False here means only that the hub did not keep the packet. It was delivered all the same,
    // as the list below shows, but the map must forget it, or a resend would read a packet the
    // stream no longer owns.
    EXPECT_FALSE(Feed(1, m_Device.m_pContext));
    EXPECT_FALSE(Feed(2, m_Device.m_pContext));
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{1, 2}));
    SDatagramLink viewer;
    EXPECT_EQ(m_pStream->ResendPackets(1, 2, viewer.m_pContext), 0);
    EXPECT_EQ(viewer.m_pSender->Count(), 0u);
}

TEST_F(MediaStreamTest, ThePoolTakingAPacketBackDeliversWhatWaitedOnItFirst)
{
    Build();
    Feed(5, m_Device.m_pContext);
    Feed(7, m_Device.m_pContext);
    Feed(8, m_Device.m_pContext);
    // 7 and 8 wait on the missing 6. Once the pool takes 7 it can no longer be delivered, so the
    // gap is given up and both go out before the call returns.
    m_pStream->RemovePacketFromMap(7);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{5, 7, 8}));
    // The pool keeps the packet: the stream does not free it.
    EXPECT_TRUE(m_Hub.m_Freed.empty());
    // An index that is not in the map is ignored. The next packet, 9, still follows 8 without a
    // gap.
    m_pStream->RemovePacketFromMap(42);
    Feed(9, m_Device.m_pContext);
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{5, 7, 8, 9}));
}

TEST_F(MediaStreamTest, ThePoolTakingAPacketBackDuringAHandOnDoesNotBreakTheWalk)
{
    Build();
    FeedRange(1, 2, m_Device.m_pContext);
    // 4, 5 and 6 wait on 3, so the arrival of 3 starts a walk over several kept packets.
    FeedRange(4, 6, m_Device.m_pContext);
    // The hand-on of 3 allocates, and the pool takes back kept packet 5.
    m_Hub.m_OnDeliver = [this](uint32_t uiIndex) {
        if (uiIndex == 3)
            m_pStream->RemovePacketFromMap(5);
    };
    Feed(3, m_Device.m_pContext);
    m_Hub.m_OnDeliver = nullptr;
    // 5 is gone without having been delivered, and its empty place does not stop the walk: 6 still
    // follows 4.
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{1, 2, 3, 4, 6}));
    SDatagramLink viewer;
    // The range 4 to 6 yields two packets, because 5 is no longer in the map.
    EXPECT_EQ(m_pStream->ResendPackets(4, 3, viewer.m_pContext), 2);
    FeedRange(7, 8, m_Device.m_pContext);
    m_pStream->ReleaseResources();
    // Every packet went back once, except the one the pool took itself.
    EXPECT_EQ(m_Hub.KeptCount(), 1);
    EXPECT_EQ(m_Hub.m_iUnknownFrees, 0);
}

TEST_F(MediaStreamTest, TheWindowFollowsTheExpectedRate)
{
    struct SCase
    {
        int32_t m_iRate;
        int32_t m_iCapacity;
    };
    // The window is three times the rate, held between 32 and 500: 10 gives 30 and is raised to
    // 32, 11 gives 33, 166 gives 498, and 167 gives 501 and is cut to 500. Three times INT32_MAX
    // does not fit in 32 bits, so that row would show an overflow as a wrong size.
    for (SCase c : {SCase{0, 32}, SCase{1, 32}, SCase{10, 32}, SCase{11, 33}, SCase{100, 300}, SCase{166, 498},
                    SCase{167, 500}, SCase{1000, 500}, SCase{INT32_MAX, 500}, SCase{-5, 32}})
    {
        SCOPED_TRACE(c.m_iRate);
        Build(c.m_iRate);
        EXPECT_EQ(m_pStream->GetCapacity(), c.m_iCapacity);
        TearDown();
        m_pStream = nullptr;
    }
}

TEST_F(MediaStreamTest, TheMapIsRebuiltOnlyForARateChangeOfMoreThanTwice)
{
    Build(100);
    FeedRange(1, 3, m_Device.m_pContext);
    m_Hub.m_iRate = 60; // 180: within half of 300
    m_pStream->UpdatePacketsMap();
    EXPECT_EQ(m_pStream->GetCapacity(), 300);
    EXPECT_EQ(m_Hub.KeptCount(), 3);
    m_Hub.m_iRate = 40; // 120: under half
    m_pStream->UpdatePacketsMap();
    EXPECT_EQ(m_pStream->GetCapacity(), 120);
    // A rebuild does not carry packets over: the three kept ones go back to the hub and can no
    // longer be resent.
    EXPECT_EQ(m_Hub.KeptCount(), 0);
    EXPECT_EQ(m_Hub.m_iUnknownFrees, 0);
}

// Starts each test with the packets 100 to 199 in the map. They fit the window of 300 and have all
// been delivered in order, so only the resend path is at work.
class ResendTest : public MediaStreamTest
{
protected:
    void SetUp() override
    {
        // The base must run first, as it gives the hub its scheduler before a stream is built over
        // it.
        MediaStreamTest::SetUp();
        Build(100);
        FeedRange(100, 199, m_Device.m_pContext);
    }
    // Reads the indexes back from the datagrams the viewer was sent, in sending order. A datagram
    // that does not parse as a media packet is left out, so it shows up as a missing index.
    std::vector<uint32_t> Sent()
    {
        std::vector<uint32_t> indexes;
        for (const std::string& strSent : m_Viewer.m_pSender->m_Datagrams)
        {
            SBinaryPacketFields parsed;
            SMediaPacketInfo info;
            if (parsed.ParsePacket(strSent.data(), static_cast<int>(strSent.size())) == 0 &&
                parsed.GetMediaPacketInfo(info))
                indexes.push_back(info.m_uiSequence);
        }
        return indexes;
    }
    SDatagramLink m_Viewer;
};

TEST_F(ResendTest, RequestsAreServedFromTheKeptPacketsAtMostFiftyAtATime)
{
    struct SCase
    {
        const char* m_szName;
        uint32_t m_uiFirst;
        uint32_t m_uiCount;
        std::vector<uint32_t> m_Sent;
        uint32_t m_uiNotKept;
    };
    // A request is cut to its last 50 indexes, so 100 to 179 becomes 130 to 179. The not-kept
    // counter rises once per request, however many packets are missing: 190 to 209 lacks ten and
    // adds 1. The end must not be computed in 32 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 and
    // turn the range around.
    const SCase cases[] = {
        {"the last 50 of 80", 100, 80, Range(130, 179), 0},
        {"all before the first kept", 0, 10, {}, 1},
        {"past the newest", 190, 20, Range(190, 199), 1},
        {"count 0", 150, 0, {}, 0},
        {"wholly after the newest", 500, 3, {}, 1},
        {"running past 2^32 does not wrap", 0xFFFFFFF0u, 0x20, {}, 1},
        {"a huge count near the top", 0xFFFFFF00u, 0xFFFFFFFFu, {}, 1},
        {"exactly one", 150, 1, {150}, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_Viewer.m_pSender->m_Datagrams.clear();
        // The stream is shared by all rows and its counters keep adding up, so each row is
        // measured by the difference.
        const uint32_t uiNotKeptBefore = m_pStream->GetResendCounters().m_uiNotKept;
        EXPECT_EQ(m_pStream->ResendPackets(c.m_uiFirst, c.m_uiCount, m_Viewer.m_pContext),
                  static_cast<int32_t>(c.m_Sent.size()));
        EXPECT_EQ(Sent(), c.m_Sent);
        EXPECT_EQ(m_pStream->GetResendCounters().m_uiNotKept - uiNotKeptBefore, c.m_uiNotKept);
    }
}

TEST_F(ResendTest, AGapInsideTheRangeIsSkippedAndCounted)
{
    // 150 was delivered long before, so taking it out leaves only a hole in what can be resent.
    m_pStream->RemovePacketFromMap(150);
    EXPECT_EQ(m_pStream->ResendPackets(145, 10, m_Viewer.m_pContext), 9);
    std::vector<uint32_t> expected = Range(145, 149);
    for (uint32_t i : Range(151, 154))
        expected.push_back(i);
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(m_pStream->GetResendCounters().m_uiNotKept, 1u);
}

TEST_F(ResendTest, ResentPacketsCanBeResentAgainAndBusyOnesAreSkipped)
{
    EXPECT_EQ(m_pStream->ResendPackets(120, 2, m_Viewer.m_pContext), 2);
    // The second round proves that a resent packet returns to a state in which it can be sent
    // again. The counter takes both rounds: 2 + 2 = 4.
    EXPECT_EQ(m_pStream->ResendPackets(120, 2, m_Viewer.m_pContext), 2);
    EXPECT_EQ(m_pStream->GetResendCounters().m_uiResent, 4u);
    // A packet still on its way is not sent twice at once.
    SBinaryPacketFields* pBusy = m_Packets.m_Packets[21].get();
    ASSERT_EQ(pBusy->m_uiSequence, 121u);
    // Setting the status by hand makes 121 look as if an earlier resend had not finished. It is
    // passed over, and 120 and 122 still go out.
    pBusy->m_uiPoolStatus.store(bpsSendResend);
    m_Viewer.m_pSender->m_Datagrams.clear();
    EXPECT_EQ(m_pStream->ResendPackets(120, 3, m_Viewer.m_pContext), 2);
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{120, 122}));
}

TEST_F(ResendTest, AViewerNotReadyForDataGetsNothing)
{
    m_Viewer.m_pContext->m_bDataDeliveryEnabled = false;
    EXPECT_EQ(m_pStream->ResendPackets(120, 5, m_Viewer.m_pContext), 0);
    EXPECT_EQ(m_Viewer.m_pSender->Count(), 0u);
    // A missing link is answered with 0 like one that is not ready.
    EXPECT_EQ(m_pStream->ResendPackets(120, 5, nullptr), 0);
}

TEST_F(MediaStreamTest, TargetsGoToTheirSetsAndUnknownKindsAreRefused)
{
    Build();
    bool bEmpty = false;
    EXPECT_FALSE(m_pStream->AddTarget({3, 1}, &bEmpty));
    EXPECT_FALSE(bEmpty);
    // The flag tells whether the target's set was empty before the call. Monitors and guests share
    // one set, so the monitor finds it empty and the guest after it does not. The local set
    // already has the target from Build.
    EXPECT_TRUE(m_pStream->AddTarget({MEDIA_TARGET_MONITOR, 4}, &bEmpty));
    EXPECT_TRUE(bEmpty);
    EXPECT_TRUE(m_pStream->AddTarget({MEDIA_TARGET_GUEST, 2}, &bEmpty));
    EXPECT_FALSE(bEmpty);
    EXPECT_TRUE(m_pStream->AddTarget({MEDIA_TARGET_LOCAL, 9}, &bEmpty));
    EXPECT_FALSE(bEmpty);
    std::vector<SMediaStreamTarget> targets;
    m_pStream->GetStreamTargets(targets);
    // The local set is listed first, so local 9 comes before the monitor and the guest that were
    // added earlier.
    const std::vector<SMediaStreamTarget> expected{
        {MEDIA_TARGET_LOCAL, 1}, {MEDIA_TARGET_LOCAL, 9}, {MEDIA_TARGET_MONITOR, 4}, {MEDIA_TARGET_GUEST, 2}};
    EXPECT_EQ(targets, expected);
    int32_t iLocal = 0, iMonitors = 0, iGuests = 0;
    CMediaStream::CountTargetKinds(targets, &iLocal, &iMonitors, &iGuests);
    EXPECT_EQ(std::vector<int32_t>({iLocal, iMonitors, iGuests}), std::vector<int32_t>({2, 1, 1}));
    EXPECT_EQ(m_pStream->GetNumberOfExistingTargets(0), 2);
    EXPECT_EQ(m_pStream->GetNumberOfExistingTargets(1), 2);
    // 0 is the local set and 1 the shared one for monitors and guests. Another number gives 0.
    EXPECT_EQ(m_pStream->GetNumberOfExistingTargets(2), 0);
    EXPECT_EQ(m_pStream->GetTargetCount(), 4);
    // On removal the flag tells whether the set is empty after the call. A kind without a set
    // reports empty and removes nothing.
    EXPECT_EQ(m_pStream->RemoveTarget({3, 1}, &bEmpty), 0);
    EXPECT_TRUE(bEmpty);
    EXPECT_EQ(m_pStream->RemoveTarget({MEDIA_TARGET_MONITOR, 77}, &bEmpty), 0);
    EXPECT_FALSE(bEmpty);
    EXPECT_EQ(m_pStream->RemoveTarget({MEDIA_TARGET_MONITOR, 4}, &bEmpty), 1);
    EXPECT_FALSE(bEmpty);
    EXPECT_EQ(m_pStream->RemoveTarget({MEDIA_TARGET_GUEST, 2}, &bEmpty), 1);
    // The flag speaks of one set only: the last remote target is gone, yet the stream still has
    // its two local ones.
    EXPECT_TRUE(bEmpty);
    EXPECT_FALSE(m_pStream->HasNoTargets());
}

TEST_F(MediaStreamTest, TheStatusTextListsTargetsBufferAndEncoders)
{
    Build();
    bool bEmpty = false;
    m_pStream->AddTarget({MEDIA_TARGET_LOCAL, 7}, &bEmpty);
    m_pStream->AddTarget({MEDIA_TARGET_MONITOR, 3}, &bEmpty);
    m_pStream->AddTarget({MEDIA_TARGET_GUEST, 9}, &bEmpty);
    const std::string strFull = "Local:1,7 Remote:M3G9 Buffer:1000.00ms "
                                "Broadcast-Encoder: HReady=0 HSize=0 MP4HSize=0; "
                                "Recording-Encoder: HReady=0 HSize=0 MP4HSize=0; ";
    char szBuffer[512];
    EXPECT_EQ(m_pStream->ReportStatus(szBuffer, sizeof(szBuffer)), static_cast<int32_t>(strFull.size()));
    EXPECT_EQ(std::string(szBuffer), strFull);
    // A short buffer stops at the first piece that does not fit.
    struct SCase
    {
        int32_t m_iSize;
        const char* m_szText;
    };
    // The sizes are exact fits with the closing zero: "Local:" takes 6 + 1 = 7 bytes, and the text
    // up to the buffer figure 39 + 1 = 40. No piece is cut in the middle, and the result does not
    // count the zero.
    for (SCase c : {SCase{1, ""}, SCase{7, "Local:"}, SCase{10, "Local:1,7"}, SCase{11, "Local:1,7 "},
                    SCase{22, "Local:1,7 Remote:M3G9"}, SCase{40, "Local:1,7 Remote:M3G9 Buffer:1000.00ms "}})
    {
        SCOPED_TRACE(c.m_iSize);
        // Overwrites the text of the row before, which could otherwise pass for newly written
        // output.
        std::memset(szBuffer, 'x', sizeof(szBuffer));
        const int32_t iWritten = m_pStream->ReportStatus(szBuffer, c.m_iSize);
        EXPECT_EQ(iWritten, static_cast<int32_t>(strlen(c.m_szText)));
        EXPECT_EQ(std::string(szBuffer, iWritten), c.m_szText);
        EXPECT_LT(iWritten, c.m_iSize);
    }
}

TEST_F(MediaStreamTest, TheBufferEstimateGrowsOnLossesAndShrinksOnLag)
{
    Build(0);
    FeedRange(0, 40, m_Device.m_pContext);
    Feed(8, m_Device.m_pContext); // too old
    uint32_t uiReceived = 0, uiResent = 0, uiNotKept = 0;
    EXPECT_TRUE(m_pStream->GetResendStatistics(&uiReceived, &uiResent, &uiNotKept, true));
    // The 41 packets 0 to 40 count as received; the refused 8 does not.
    EXPECT_EQ(uiReceived, 41u);
    // The estimate starts at 1000 ms. One packet that came too old raises it by a fifth, to 1200
    // ms, when the statistics are read with a reset.
    EXPECT_EQ(m_pStream->GetBufferEstimate(), 1200000u);
    // Counters start over.
    EXPECT_EQ(m_pStream->GetResendCounters().m_uiTooOld, 0u);
    // A packet arriving 1 ms after a newer one: a lag, nothing lost or late.
    Feed(42, m_Device.m_pContext, 50 * MS);
    Feed(41, m_Device.m_pContext, 49 * MS);
    // The lag is the difference between the packet times, 50 ms - 49 ms = 1000 microseconds.
    EXPECT_EQ(m_pStream->GetResendCounters().m_uiMaximumLag, 1000u);
    EXPECT_TRUE(m_pStream->GetResendStatistics(nullptr, nullptr, nullptr, true));
    // A period with a small lag and no losses lowers the estimate by a tenth: 1200000 becomes
    // 1080000. Null is accepted for each figure the caller does not want.
    EXPECT_EQ(m_pStream->GetBufferEstimate(), 1080000u);
    // Without a reset the estimate stays.
    EXPECT_TRUE(m_pStream->GetResendStatistics(nullptr, nullptr, nullptr, false));
    EXPECT_EQ(m_pStream->GetBufferEstimate(), 1080000u);
}

TEST_F(MediaStreamTest, ReleasingTheStreamReturnsKeptPacketsAndAbortsRequests)
{
    Build();
    Feed(1, m_Device.m_pContext);
    Feed(3, m_Device.m_pContext);
    ASSERT_EQ(m_Scheduler.GetQueueLength(), 1);
    // AddRef returns the new count, so one less is the count before the call. The Release keeps
    // the probe from changing it. The queued request holds one of these references.
    const int iLinkReferences = m_Device.m_pContext->AddRef() - 1;
    m_Device.m_pContext->Release();
    m_pStream->ReleaseResources();
    EXPECT_EQ(m_Scheduler.GetQueueLength(), 0);
    EXPECT_EQ(m_Hub.KeptCount(), 0);
    EXPECT_EQ(m_Hub.m_iUnknownFrees, 0);
    // The aborted task gave back its reference on the link.
    EXPECT_EQ(m_Device.m_pContext->AddRef() - 1, iLinkReferences - 1);
    m_Device.m_pContext->Release();
    // A released stream refuses further packets. TearDown will call ReleaseResources again, so
    // that call has to stand being repeated.
    EXPECT_FALSE(Feed(4, m_Device.m_pContext));
}

// Keeps the service log's lines.
class CLinesLogger : public ITextLogger
{
public:
    // The logger lives on the test's stack and is not really counted; the fixed results keep a
    // caller from taking any Release for the last one.
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_STATUS; }
    void LogText(int, const char* szText) override { m_Lines.push_back(szText); }
    void LogFormatted(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormattedV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormattedV(int, const char* szFormat, va_list args) override
    {
        char szLine[512];
        FormatTextV(szLine, sizeof(szLine), szFormat, args);
        // Ends the line at the buffer's edge even if the formatted text was longer than the
        // buffer.
        szLine[sizeof(szLine) - 1] = 0;
        m_Lines.push_back(szLine);
    }
    std::vector<std::string> m_Lines;
};

TEST_F(MediaStreamTest, NoPathTakesTheStreamLockTwice)
{
    // The project reports every relock of a mutex as an error.
    CLinesLogger logger;
    ITextLogger* pPrevious = g_pServiceTextLogger;
    // The global points at a local object from here on, so it must be put back before the test
    // returns. An ASSERT that left the function in between would skip that.
    g_pServiceTextLogger = &logger;
    m_Hub.m_iCodec = 7;
    Build();
    Feed(1, m_Device.m_pContext, UINT64_MAX, MEDIA_FLAG_FIRST_FRAGMENT);
    FeedRange(3, 5, m_Device.m_pContext);
    // Calls back into the stream from within a delivery. If the stream still held its lock while
    // handing packets on, this call would take it a second time.
    m_Hub.m_OnDeliver = [this](uint32_t uiIndex) {
        if (uiIndex == 2)
            m_pStream->RemovePacketFromMap(4);
    };
    Feed(2, m_Device.m_pContext);
    m_Hub.m_OnDeliver = nullptr;
    Feed(1, m_Device.m_pContext, 500 * MS); // restart
    m_Scheduler.RunAll();
    SDatagramLink viewer;
    m_pStream->ResendPackets(1, 1, viewer.m_pContext);
    char szStatus[256];
    m_pStream->ReportStatus(szStatus, sizeof(szStatus));
    m_pStream->GetResendStatistics(nullptr, nullptr, nullptr, true);
    // Releasing comes before the old logger is put back, so that a relock on this path is caught
    // as well.
    m_pStream->ReleaseResources();
    g_pServiceTextLogger = pPrevious;
    for (const std::string& strLine : logger.m_Lines)
        EXPECT_EQ(strLine.find("Relocking"), std::string::npos) << strLine;
    // 4 was taken by the pool during the hand-on of 2, and the final 1 is the restart. This shows
    // that the calls above really went through those paths.
    EXPECT_EQ(m_Hub.m_Delivered, (std::vector<uint32_t>{1, 2, 3, 5, 1}));
}

TEST_F(MediaStreamTest, GuestSupportJoinsFragmentsAndKeepsFrameTimes)
{
    Build();
    uint64_t ullTime = 7;
    EXPECT_FALSE(m_pStream->GetPreviousFrameTime(&ullTime));
    m_pStream->SetPreviousFrameTime(4000);
    EXPECT_TRUE(m_pStream->GetPreviousFrameTime(&ullTime));
    EXPECT_EQ(ullTime, 4000u);
    uint32_t uiLast = 1;
    // Until a packet has arrived there is no last index, and the result says so instead of passing
    // off 0 as one.
    EXPECT_FALSE(m_pStream->GetLastIndex(&uiLast));
    Feed(12, m_Device.m_pContext);
    EXPECT_TRUE(m_pStream->GetLastIndex(&uiLast));
    EXPECT_EQ(uiLast, 12u);

    const std::string astrPieces[3] = {"AAA", "BB", "C"};
    const uint32_t auiFlags[3] = {MEDIA_FLAG_FIRST_FRAGMENT, 0, MEDIA_FLAG_LAST_FRAGMENT};
    std::vector<uint8_t> frame;
    for (uint32_t i = 0; i < 3; ++i)
    {
        SMediaPacketInfo info;
        m_Packets.Make(10 + i, 1000, auiFlags[i], astrPieces[i], &info);
        // Fragments must have consecutive indexes, here 10, 11 and 12. Only the one with the last
        // flag completes the frame, so only the third call returns true.
        EXPECT_EQ(m_pStream->AssembleFragment(info, frame), i == 2);
    }
    EXPECT_EQ(std::string(frame.begin(), frame.end()), "AAABBC");
    int32_t iLength = 0;
    const uint8_t* pData = m_pStream->GetAssembledData(&iLength);
    ASSERT_EQ(iLength, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), 6), "AAABBC");
    // A missing middle fragment loses the frame.
    SMediaPacketInfo info;
    m_Packets.Make(20, 1000, MEDIA_FLAG_FIRST_FRAGMENT, "X", &info);
    EXPECT_FALSE(m_pStream->AssembleFragment(info, frame));
    // Index 21 is left out, so the last fragment does not join the first one and no frame is
    // reported.
    m_Packets.Make(22, 1000, MEDIA_FLAG_LAST_FRAGMENT, "Z", &info);
    EXPECT_FALSE(m_pStream->AssembleFragment(info, frame));
}

TEST_F(MediaStreamTest, FrameCountsRollEverySecond)
{
    Build();
    Feed(1, m_Device.m_pContext, UINT64_MAX, MEDIA_FLAG_FIRST_FRAGMENT);
    Feed(2, m_Device.m_pContext, UINT64_MAX, 0);
    Feed(3, m_Device.m_pContext, UINT64_MAX, MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT);
    // Frames are counted by their first fragment: packets 1 and 3 carry that flag and 2 does not,
    // which gives 2. Rolling moves the running count into the last second and starts it over, so a
    // second roll without packets gives 0.
    m_pStream->RollSecondCounter();
    EXPECT_EQ(m_pStream->GetLastSecondFrameCount(), 2u);
    m_pStream->RollSecondCounter();
    EXPECT_EQ(m_pStream->GetLastSecondFrameCount(), 0u);
}
} // namespace
