/*
 * Exercises one device's channel: the list of links that reach the device, the offset from device
 * time to server time, the records taken from the device, and the histories made on demand. A test
 * builds a bare channel and bare links, sets the link fields directly instead of connecting
 * anything, calls the channel and reads the result. Reference counts are part of what is checked:
 * the last Release of a link must answer 0, so a reference kept too long shows there. Two tests
 * run readers and a writer on different threads.
 */
#include "devices/CaptureDeviceChannel.h"

#include "documents/XMLDocument.h"
#include "foundation/RefCounted.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "records/MonitorMessage.h"
#include "storage/DeviceEventsHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Returns a link with one reference, the caller's, which has to be released. The queue length
// feeds the choice of the most available link; the address and the server-side flag feed the
// device entry and the route statistics.
CMessagingConnectionContext* NewLink(int iQueued = 0, const char* szAddress = nullptr, bool bServerSide = true)
{
    auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pLink->AddRef();
    pLink->m_iQueuedDatagramBytes = iQueued;
    pLink->m_bServerSide = bServerSide;
    if (szAddress)
        pLink->m_szReliableAddress = szAddress;
    return pLink;
}

CCaptureDeviceChannel* NewChannel()
{
    auto* pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    pChannel->AddRef();
    return pChannel;
}

// A clock source under the test's control: while not synchronised it answers false and leaves both
// outputs untouched, otherwise it hands out the two stored values as a pair.
class CEarthTime : public IEarthTimeSource
{
public:
    bool GetLastSynchronisation(uint64_t& ullNTPTime, uint64_t& ullServerTimeUs) override
    {
        if (!m_bSynchronised)
            return false;
        ullNTPTime = m_ullNTPTime;
        ullServerTimeUs = m_ullServerTimeUs;
        return true;
    }
    bool m_bSynchronised = true;
    uint64_t m_ullNTPTime = 0;
    uint64_t m_ullServerTimeUs = 0;
};

// The root of the parsed text; the document keeps it.
CXMLElement Parse(CXMLDocument& document, const std::string& strText)
{
    CXMLElement root = document.LoadFromUtf8Text(strText.c_str(), static_cast<int32_t>(strText.size()));
    EXPECT_TRUE(root.IsValid()) << strText;
    return root;
}
} // namespace

TEST(ConnectionContextsList, TheFirstLinkIsTheDefaultAndRemovalTellsWhetherItWasIt)
{
    CCaptureDeviceChannel* pChannel = NewChannel();
    CMessagingConnectionContext* a = NewLink();
    CMessagingConnectionContext* b = NewLink();
    CMessagingConnectionContext* c = NewLink();
    pChannel->AddConnection(a);
    pChannel->AddConnection(b);
    pChannel->AddConnection(c);
    EXPECT_EQ(a->AddRef(), 3); // creator, list, this probe
    a->Release();

    // The same holder is passed to the getter several times and released once at the end. That
    // balances because the getter gives up what the holder held before it stores the next link:
    // when c replaces a, the reference to a goes, and a's last Release can answer 0.
    CMessagingConnectionContext* pHolder = nullptr;
    EXPECT_EQ(pChannel->GetDefaultConnection(&pHolder), a);
    EXPECT_EQ(pHolder, a);
    // Removing a link that is not the default answers false and changes
    // nothing else.
    EXPECT_FALSE(pChannel->RemoveConnection(b));
    EXPECT_EQ(pChannel->GetDefaultConnection(&pHolder), a);
    // A second removal finds no such link and answers false as well, so false does not tell a
    // non-default link from an absent one.
    EXPECT_FALSE(pChannel->RemoveConnection(b));
    // Removing the default answers true; the next one takes over.
    EXPECT_TRUE(pChannel->RemoveConnection(a));
    EXPECT_EQ(pChannel->GetDefaultConnection(&pHolder), c);
    EXPECT_EQ(pHolder, c);
    EXPECT_FALSE(pChannel->FindConnection(a));
    EXPECT_FALSE(pChannel->FindConnection(nullptr));
    EXPECT_TRUE(pChannel->FindConnection(c));
    pHolder->Release();
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
    pChannel->Release(); // releases c's list reference
    EXPECT_EQ(c->Release(), 0);
}

TEST(ConnectionContextsList, MostAvailableAndReplacingTheDefault)
{
    CCaptureDeviceChannel* pChannel = NewChannel();
    CMessagingConnectionContext* pHolder = nullptr;
    EXPECT_EQ(pChannel->GetMostAvailableConnection(&pHolder), nullptr);
    // The fewest queued bytes win: with 500, 100 and 100 the choice is b, and once c drops to 99
    // it is c, although a is still the default.
    CMessagingConnectionContext* a = NewLink(500);
    CMessagingConnectionContext* b = NewLink(100);
    CMessagingConnectionContext* c = NewLink(100);
    pChannel->AddConnection(a);
    pChannel->AddConnection(b);
    pChannel->AddConnection(c);
    // Equal lengths: the earlier link wins.
    EXPECT_EQ(pChannel->GetMostAvailableConnection(&pHolder), b);
    c->m_iQueuedDatagramBytes = 99;
    EXPECT_EQ(pChannel->GetMostAvailableConnection(&pHolder), c);
    EXPECT_EQ(pHolder, c);

    CMessagingConnectionContext* pPrevious = nullptr;
    EXPECT_EQ(pChannel->ReplaceDefaultConnection(a, &pPrevious), nullptr); // already the default
    EXPECT_EQ(pPrevious, nullptr);
    // The former default comes back twice, as the result and with a reference in pPrevious. The
    // list now reads c, a, b: c moved to the front and the others kept their order behind it.
    EXPECT_EQ(pChannel->ReplaceDefaultConnection(c, &pPrevious), a);
    EXPECT_EQ(pPrevious, a);
    CMessagingConnectionContext* pDefault = nullptr;
    EXPECT_EQ(pChannel->GetDefaultConnection(&pDefault), c);
    // The order of the others is kept: removing c makes a the default again.
    EXPECT_TRUE(pChannel->RemoveConnection(c));
    EXPECT_EQ(pChannel->GetDefaultConnection(&pDefault), a);
    EXPECT_TRUE(pChannel->RemoveConnection(a));
    EXPECT_EQ(pChannel->GetDefaultConnection(&pDefault), b);
    // Here pHolder holds c, pPrevious a and pDefault b, one reference each, which must go before
    // the final counts can reach 0.
    for (CMessagingConnectionContext* p : {pHolder, pPrevious, pDefault})
        p->Release();
    pChannel->Release();
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
    EXPECT_EQ(c->Release(), 0);
}

// Links are found without the list's lock while others join, leave and
// become the default: a link that stays in the list is always found, one
// that never joined never is, and the third link (not among the first two)
// is found through the lock.
TEST(ConnectionContextsList, LinksAreFoundWhileTheListChanges)
{
    CCaptureDeviceChannel* pChannel = NewChannel();
    CMessagingConnectionContext* pStaying = NewLink();
    CMessagingConnectionContext* pStranger = NewLink();
    std::vector<CMessagingConnectionContext*> others = {NewLink(), NewLink(), NewLink()};
    pChannel->AddConnection(pStaying);
    std::atomic<bool> bStop{false};
    // The reader counts its mismatches here, and the totals are checked after the join, when no
    // thread can add to them.
    std::atomic<int> iMissed{0};
    std::atomic<int> iWrong{0};
    std::thread reader(
        [&]
        {
            while (!bStop.load())
            {
                if (!pChannel->FindConnection(pStaying))
                    ++iMissed;
                if (pChannel->FindConnection(pStranger))
                    ++iWrong;
            }
        });
    for (int i = 0; i < 3000; ++i)
    {
        CMessagingConnectionContext* pOther = others[i % others.size()];
        pChannel->AddConnection(pOther);
        // At this point the list holds pStaying and pOther, so the former default handed back is
        // pStaying, with a reference that has to be released in each round.
        CMessagingConnectionContext* pPrevious = nullptr;
        pChannel->ReplaceDefaultConnection(pOther, &pPrevious);
        if (pPrevious)
            pPrevious->Release();
        // Even rounds put pStaying back in front, so pOther leaves as the second link; odd rounds
        // remove it while it is the default. Both kinds of removal thus run against the reader.
        // With a null holder no reference is handed out.
        if (i % 2 == 0)
            pChannel->ReplaceDefaultConnection(pStaying, nullptr);
        EXPECT_TRUE(pChannel->FindConnection(pOther));
        pChannel->RemoveConnection(pOther);
        EXPECT_FALSE(pChannel->FindConnection(pOther));
    }
    bStop = true;
    reader.join();
    EXPECT_EQ(iMissed.load(), 0);
    EXPECT_EQ(iWrong.load(), 0);

    // Beyond the first two links the lock is taken; each is found.
    for (CMessagingConnectionContext* pOther : others)
        pChannel->AddConnection(pOther);
    // Four links are now in the list, pStaying first, so the last two added lie beyond the first
    // two places.
    for (CMessagingConnectionContext* pOther : others)
        EXPECT_TRUE(pChannel->FindConnection(pOther));
    EXPECT_TRUE(pChannel->FindConnection(pStaying));
    EXPECT_FALSE(pChannel->FindConnection(pStranger));
    pChannel->Release();
    for (CMessagingConnectionContext* pLink : others)
        EXPECT_EQ(pLink->Release(), 0);
    EXPECT_EQ(pStaying->Release(), 0);
    EXPECT_EQ(pStranger->Release(), 0);
}

TEST(CaptureDeviceChannel, TimestampWindowKeepsOrReestimatesTheOffset)
{
    constexpr uint64_t NOW = 13'000'000'000'000'000ull;
    constexpr uint64_t WINDOW = 60'000'000;
    struct SCase
    {
        const char* szName;
        int64_t llPacketShift; // adjusted timestamp minus now
        bool bKept;
    };
    // The window includes both of its ends: a shift of 60,000,000 microseconds keeps the offset,
    // one of 60,000,001 leads to a new estimate.
    const SCase cases[] = {
        {"exactly 60 s early", -static_cast<int64_t>(WINDOW), true},
        {"one microsecond more early", -static_cast<int64_t>(WINDOW) - 1, false},
        {"exactly 60 s late", static_cast<int64_t>(WINDOW), true},
        {"one microsecond more late", static_cast<int64_t>(WINDOW) + 1, false},
        {"on time", 0, true},
    };
    for (const SCase& row : cases)
    {
        CCaptureDeviceChannel* pChannel = NewChannel();
        // The first packet estimates the offset, half a second for transit.
        const uint64_t ullFirst = 5'000'000;
        // State 0 means that no offset is known yet; a timestamp then passes through unchanged.
        EXPECT_EQ(pChannel->GetOffsetState(), 0);
        EXPECT_EQ(pChannel->ToServerTime(ullFirst), ullFirst);
        // The offset becomes NOW - 5,000,000 - 500,000 = 12,999,999,994,500,000, and state 2 marks
        // it as estimated from a packet.
        pChannel->CheckDeviceTimestampAt(ullFirst, NOW);
        EXPECT_EQ(pChannel->GetOffsetState(), 2);
        EXPECT_EQ(pChannel->ToServerTime(ullFirst), NOW - 500'000);
        const int64_t llOffset = pChannel->GetTimeOffset();

        // Works back from the wanted shift to the raw device timestamp, so that timestamp plus
        // offset equals NOW plus the shift. The row that is on time gives 5,500,000. For 60 s
        // early the result lies 54,500,000 below zero and wraps around in unsigned arithmetic;
        // adding the offset wraps it back, so the row still expects the offset to be kept.
        const uint64_t ullTimestamp = NOW + static_cast<uint64_t>(row.llPacketShift) - static_cast<uint64_t>(llOffset);
        pChannel->CheckDeviceTimestampAt(ullTimestamp, NOW);
        EXPECT_EQ(pChannel->GetOffsetState(), 2) << row.szName;
        // Outside the window the offset is estimated afresh from this packet, just as for the
        // first one. In the row that is too late the timestamp is 65,500,001, so the new offset is
        // NOW - 66,000,001.
        if (row.bKept)
            EXPECT_EQ(pChannel->GetTimeOffset(), llOffset) << row.szName;
        else
            EXPECT_EQ(pChannel->GetTimeOffset(), static_cast<int64_t>(NOW - ullTimestamp - 500'000)) << row.szName;
        pChannel->Release();
    }
}

TEST(CaptureDeviceChannel, TimestampSyncGivesTheOffsetOnlyWhenTheServerIsSynchronised)
{
    auto* pEarth = new AutoDeleteThreadObjectImpl<CEarthTime>();
    pEarth->AddRef();
    // Server: NTP time S at server clock 10^15 us. Device: NTP time S + 1.5 s
    // at media time 2 s.
    const uint64_t ullServerNTP = 3900000000ull << 32;
    pEarth->m_ullNTPTime = ullServerNTP;
    pEarth->m_ullServerTimeUs = 1'000'000'000'000'000ull;
    // NTP time keeps seconds in the upper 32 bits and the fraction in the lower 32, so the two
    // terms add 1 s and 0.5 s.
    const uint64_t ullDeviceNTP = ullServerNTP + (1ull << 32) + (1ull << 31);
    const std::string strWithSync = "<kzt:CaptureDeviceStatusExtension xmlns:kzt=\"urn:velvane:kzt\" kzt:DeviceID=\"5\">"
                                    "<kzt:Time><kzt:TimestampSync kzt:NTPTime=\"" + std::to_string(static_cast<int64_t>(ullDeviceNTP)) /* a 64-bit signed field on the wire */ +
                                    "\" kzt:Timestamp=\"2000000\"/></kzt:Time>"
                                    "</kzt:CaptureDeviceStatusExtension>";
    const std::string strWithout =
        "<kzt:CaptureDeviceStatusExtension xmlns:kzt=\"urn:velvane:kzt\" kzt:DeviceID=\"5\"/>";

    struct SCase
    {
        const char* szName;
        bool bEarthTime;
        bool bSynchronised;
        const std::string* pText;
        int32_t iState;
    };
    // An offset needs three things at once: an earth time source, a synchronised server and a sync
    // pair in the message. The last three rows take away one of them in turn and expect state 0.
    const SCase cases[] = {
        {"synchronised server, sync pair", true, true, &strWithSync, 1},
        {"server not synchronised", true, false, &strWithSync, 0},
        {"no earth time (restored channel)", false, true, &strWithSync, 0},
        {"no sync pair", true, true, &strWithout, 0},
    };
    for (const SCase& row : cases)
    {
        CCaptureDeviceChannel* pChannel = NewChannel();
        // One source serves the whole table, so its flag is set anew for each row.
        pEarth->m_bSynchronised = row.bSynchronised;
        if (row.bEarthTime)
            pChannel->SetEarthTime(pEarth);
        CXMLDocument document;
        pChannel->AcceptStatusExtension(Parse(document, *row.pText));
        EXPECT_EQ(pChannel->GetOffsetState(), row.iState) << row.szName;
        if (row.iState == 1)
        {
            // The device's NTP time is 1.5 s past the server's synchronisation point, so media
            // time 2,000,000 falls at server time 10^15 + 1,500,000. The offset is that minus
            // 2,000,000, which makes 999,999,999,500,000.
            EXPECT_EQ(pChannel->GetTimeOffset(), 1'500'000 + 1'000'000'000'000'000ll - 2'000'000) << row.szName;
            EXPECT_EQ(pChannel->ToServerTime(2'000'000), 1'000'000'000'000'000ull + 1'500'000) << row.szName;
        }
        pChannel->Release();
    }
    EXPECT_EQ(pEarth->Release(), 0);
}

TEST(CaptureDeviceChannel, DeviceEntryOfAnOnlineAndASemiOnlineDevice)
{
    CCaptureDeviceChannel* pChannel = NewChannel();
    CCaptureDeviceStatus status;
    status.DeviceID = 1001;
    status.Name = u"Truck";
    status.CanSleep = true;
    pChannel->SetStatus(status);
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 1001;
    pChannel->SetConfiguration(configuration);

    SDeviceListEntry entry;
    // Old values go in first: with no links the address must come back empty and the byte count 0,
    // so an entry can be filled again without leftovers.
    entry.RemoteAddress = "stale";
    entry.ReceivedBytes = 9;
    pChannel->FillDeviceEntry(entry);
    EXPECT_EQ(entry.DeviceID, 1001);
    EXPECT_EQ(entry.Name, u"Truck");
    EXPECT_TRUE(entry.CanSleep);
    EXPECT_EQ(entry.RemoteAddress, "");
    EXPECT_EQ(entry.ReceivedBytes, 0u);
    EXPECT_EQ(entry.ClientVersion, 0u);

    CMessagingConnectionContext* a = NewLink(0, "10.0.0.1");
    // The third argument makes b an outgoing link. Its traffic still counts in the device entry,
    // but it has no place in the route statistics.
    CMessagingConnectionContext* b = NewLink(0, "10.0.0.2", false);
    a->m_tcReceived.m_iLastBytes = 100;
    a->m_tcReceived.m_iLastPackets = 2;
    b->m_tcReceived.m_iLastBytes = 50;
    a->m_tcSent.m_iLastBytes = 7;
    b->m_tcSent.m_iLastPackets = 3;
    a->m_uiPeerVersionNumber = 0x01020304;
    pChannel->AddConnection(a);
    pChannel->AddConnection(b);
    pChannel->FillDeviceEntry(entry);
    // Address and version are those of a, the default link, while the counters are summed over
    // both links: 100 + 50 bytes received, 7 + 0 bytes sent, 0 + 3 packets sent.
    EXPECT_EQ(entry.RemoteAddress, "10.0.0.1");
    EXPECT_EQ(entry.ReceivedBytes, 150u);
    EXPECT_EQ(entry.ReceivedPackets, 2);
    EXPECT_EQ(entry.SentBytes, 7u);
    EXPECT_EQ(entry.SentPackets, 3);
    EXPECT_EQ(entry.ClientVersion, 0x01020304u);

    // Route statistics: server-side links with an address only.
    SMonitorMessage message;
    EXPECT_EQ(pChannel->FillRouteStatistics(message), 1);
    EXPECT_EQ(message.Type, 32);
    EXPECT_EQ(message.DeviceID, 1001);
    ASSERT_EQ(message.RouteStatistics.size(), 1u);
    EXPECT_EQ(message.RouteStatistics[0].Address, "10.0.0.1");
    // Received and sent bytes of a together: 100 + 7. The 50 bytes of b are left out along with
    // its route.
    EXPECT_EQ(message.RouteStatistics[0].Size, 107);
    EXPECT_EQ(pChannel->FindRecordingIdentifier(1, 0, false), -1);
    pChannel->Release();
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

TEST(CaptureDeviceChannel, RecordingOfTheDeviceOnAPeerServer)
{
    CCaptureDeviceChannel* pChannel = NewChannel();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 1001;
    pChannel->SetConfiguration(configuration);
    // An accepted link reporting recordings is not asked; the outgoing link
    // to the peer server is.
    CMessagingConnectionContext* accepted = NewLink();
    // This entry fits the device, index 0 and a manual-only search, so the row {1, 0, true} would
    // answer 5 if accepted links were asked; it expects -1.
    accepted->SetEntryList({{5, 1001, 0, -1, true}});
    CMessagingConnectionContext* peer = NewLink(0, nullptr, false);
    // Entry 7 belongs to another device and is passed over. Entry 8 lacks the flag that a
    // manual-only search needs, entry 9 has it.
    peer->SetEntryList({{7, 1002, 0, -1, true}, {8, 1001, 0, 1, false}, {9, 1001, 1, -1, true}});
    pChannel->AddConnection(accepted);
    pChannel->AddConnection(peer);
    struct SCase
    {
        int32_t iKind;
        int32_t iIndex;
        bool bManualOnly;
        int32_t iIdentifier;
    };
    // The kind chooses which field of an entry is compared with the index: 1 the third, 2 the
    // fourth, while 3 finds nothing here. Entry 8 holds 0 and 1 there, so it is found as kind 1
    // with index 0 and as kind 2 with index 1, but not as kind 2 with index 0.
    const SCase cases[] = {
        {1, 0, false, 8}, {1, 0, true, -1}, {2, 1, false, 8}, {1, 1, true, 9}, {2, 0, false, -1}, {3, 0, false, -1},
    };
    for (const SCase& row : cases)
        EXPECT_EQ(pChannel->FindRecordingIdentifier(row.iKind, row.iIndex, row.bManualOnly), row.iIdentifier)
            << row.iKind << " " << row.iIndex << " " << row.bManualOnly;
    pChannel->Release();
    EXPECT_EQ(accepted->Release(), 0);
    EXPECT_EQ(peer->Release(), 0);
}

TEST(CaptureDeviceChannel, StatusNamesTheLinksAndHistoriesAreMadeOnce)
{
    CCaptureDeviceChannel* pChannel = NewChannel();
    CMessagingConnectionContext* a = NewLink();
    pChannel->AddConnection(a);
    CXMLDocument document;
    CXMLElement status =
        Parse(document, "<kzt:CaptureDeviceStatus xmlns:kzt=\"urn:velvane:kzt\" kzt:DeviceID=\"77\"><kzt:Name>Van 7</kzt:Name>"
              "</kzt:CaptureDeviceStatus>");
    // Taking the status also writes the device's name into the title of the link.
    pChannel->AcceptStatus(status);
    EXPECT_EQ(pChannel->GetDeviceName(), u"Van 7");
    EXPECT_EQ(a->m_wszTitle, u"Van 7");

    bool bCreated = false;
    // Asking whether a history exists does not make one. The getter makes it on the first call,
    // reports that through bCreated, and hands out the same object afterwards.
    EXPECT_FALSE(pChannel->HasEventsHistory());
    EXPECT_FALSE(pChannel->HasLocationsHistory());
    CDeviceEventsHistory* pEvents = pChannel->GetEventsHistory(&bCreated);
    EXPECT_TRUE(bCreated);
    EXPECT_EQ(pChannel->GetEventsHistory(&bCreated), pEvents);
    EXPECT_FALSE(bCreated);
    CDeviceLocationsHistory* pLocations = pChannel->GetLocationsHistory(&bCreated);
    EXPECT_TRUE(bCreated);
    EXPECT_EQ(pChannel->GetLocationsHistory(&bCreated), pLocations);
    EXPECT_FALSE(bCreated);
    EXPECT_TRUE(pChannel->HasEventsHistory());
    EXPECT_TRUE(pChannel->HasLocationsHistory());
    pChannel->AddDeviceFeature(4);
    EXPECT_TRUE(pChannel->HasDeviceFeature(4));
    EXPECT_FALSE(pChannel->HasDeviceFeature(5));
    EXPECT_EQ(pChannel->GetAccessLevel(), 8);
    pChannel->Release();
    EXPECT_EQ(a->Release(), 0);
}

TEST(CaptureDeviceChannel, RecordsAreReplacedAndReadWholeAcrossThreads)
{
    CCaptureDeviceChannel* pChannel = NewChannel();
    std::atomic<bool> bStop{false};
    // The writer keeps the name and the id of a status equal; a reader that
    // saw half a replacement would find them apart.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
        {
            // Name and channel count both follow from the id: i = 27 gives a name ending in b and
            // 2 video channels.
            CCaptureDeviceStatus status;
            status.DeviceID = i;
            status.Name = u"device " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
            status.VideoChannels.resize(static_cast<size_t>(i % 5));
            pChannel->SetStatus(status);
            // Runs against the ReadStatusExtension calls of the readers, so the extension is
            // changed and read at the same time too.
            pChannel->ModifyStatusExtension([i](CCaptureDeviceStatusExtension& x) { x.SetOnline(i); });
        }
        bStop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> iBad{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!bStop)
            {
                CCaptureDeviceStatus status;
                pChannel->GetStatus(status);
                // The name has 8 characters once a status was set; the empty name of a channel
                // without one is skipped. The check compares fields within the one copy that
                // GetStatus made, so a later replacement does not disturb it.
                if (status.Name.size() == 8 &&
                    (status.Name[7] != static_cast<char16_t>(u'a' + status.DeviceID % 26) ||
                     status.VideoChannels.size() != static_cast<size_t>(status.DeviceID % 5)))
                    ++iBad;
                pChannel->ReadStatusExtension([](const CCaptureDeviceStatusExtension& x) { return x.GetOnline(); });
            }
        });
    // The writer is joined first, as its end sets bStop and lets the readers leave their loops.
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(iBad.load(), 0);
    pChannel->Release();
}

TEST(CaptureDeviceChannel, GoingDownLogsTheDisconnectionInItsOwnHistoryOnce)
{
    struct SCase
    {
        const char* szName;
        bool bHistory;
        std::vector<bool> steps;
        int32_t iEvents;
    };
    // What gets logged is the change from up to down, not the call: a second down, or a down on a
    // channel that was not up before, adds nothing.
    const SCase cases[] = {
        {"up then down", true, {true, false}, 1},
        {"down twice", true, {true, false, false}, 1},
        {"never up", true, {false}, 0},
        // The history itself drops the same event again within its second.
        {"up, down, up, down", true, {true, false, true, false}, 1},
        {"no history: nothing made", false, {true, false}, 0},
    };
    for (const SCase& row : cases)
    {
        CCaptureDeviceChannel* pChannel = NewChannel();
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = 64;
        pChannel->SetConfiguration(configuration);
        // The getter would create the history, so it is called just for the rows that want one.
        // For the other row the check below shows that SetUp does not create it either.
        CDeviceEventsHistory* pHistory = row.bHistory ? pChannel->GetEventsHistory(nullptr) : nullptr;
        if (pHistory)
            pHistory->SetDeviceID(64);
        for (bool bUp : row.steps)
            pChannel->SetUp(bUp);
        EXPECT_EQ(pChannel->HasEventsHistory(), row.bHistory) << row.szName;
        if (pHistory)
        {
            // Without a recording configuration nothing reaches a file: the
            // entries wait in the list.
            EXPECT_EQ(pHistory->GetLatestEventsCount(), row.iEvents) << row.szName;
            for (int32_t i = 0; i < pHistory->GetLatestEventsCount(); ++i)
            {
                int32_t iSerial = 0;
                uint64_t ullTime = 0;
                SCaptureDeviceEvent event;
                ASSERT_TRUE(pHistory->GetEventEntry(i, iSerial, ullTime, event));
                EXPECT_EQ(event.Type, 26) << row.szName;
                EXPECT_EQ(event.DeviceID, 64) << row.szName;
            }
        }
        pChannel->Release();
    }
}
