// The cap on links made for datagram senders that have not confirmed their
// address: in all, per address, the oldest unconfirmed one making room, and
// confirmed or ended links no longer counting.

#include "foundation/RefCounted.h"
#include "messaging/context/DatagramSessionsCap.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
CMessagingConnectionContext* NewContext()
{
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    return pContext;
}

// The cap lets go of its links; the test's own reference is then the last.
void ClearAndExpectAllFreed(CUnconfirmedDatagramSessions& sessions, const std::vector<CMessagingConnectionContext*>& all)
{
    sessions.Clear();
    for (CMessagingConnectionContext* pContext : all)
        EXPECT_EQ(pContext->Release(), 0);
}

TEST(DatagramSessionsCap, TheOldestUnconfirmedMakesRoom)
{
    struct SCase
    {
        int32_t m_iTotal;
        int32_t m_iPerAddress;
        int m_iSenders;    // distinct addresses, used in turn
        int m_iLinks;
        int m_iLeft;
        int m_iEvicted;
    };
    const SCase cases[] = {
        {1024, 16, 1, 20, 16, 4},     // one address: 16 at most
        {10, 16, 100, 25, 10, 15},    // many addresses: 10 in all
        {1024, 16, 50, 200, 200, 0},  // four each, under both caps
    };
    for (const SCase& c : cases)
    {
        CUnconfirmedDatagramSessions sessions;
        sessions.SetLimits(c.m_iTotal, c.m_iPerAddress);
        std::vector<CMessagingConnectionContext*> all;
        std::vector<CMessagingConnectionContext*> evicted;
        for (int i = 0; i < c.m_iLinks; ++i)
        {
            CMessagingConnectionContext* pContext = NewContext();
            all.push_back(pContext);
            sessions.Add(pContext, "127.0.0." + std::to_string(i % c.m_iSenders), evicted);
        }
        EXPECT_EQ(sessions.GetCount(), c.m_iLeft);
        ASSERT_EQ(static_cast<int>(evicted.size()), c.m_iEvicted);
        // The evicted are the oldest ones.
        for (int i = 0; i < c.m_iEvicted; ++i)
            EXPECT_EQ(evicted[i], all[i]);
        for (CMessagingConnectionContext* pContext : evicted)
            pContext->Release();
        ClearAndExpectAllFreed(sessions, all);
    }
}

TEST(DatagramSessionsCap, ConfirmedAndEndedLinksNoLongerCount)
{
    CUnconfirmedDatagramSessions sessions;
    sessions.SetLimits(3, 3);
    std::vector<CMessagingConnectionContext*> all;
    std::vector<CMessagingConnectionContext*> evicted;
    for (int i = 0; i < 3; ++i)
    {
        all.push_back(NewContext());
        sessions.Add(all.back(), "198.51.100.7", evicted);
    }
    EXPECT_FALSE(all[0]->IsDatagramSessionConfirmed());
    all[0]->ConfirmDatagramSession();
    EXPECT_TRUE(all[0]->IsDatagramSessionConfirmed());
    all[1]->m_bMaintained = false;
    EXPECT_EQ(sessions.GetCount(), 1);
    all.push_back(NewContext());
    sessions.Add(all.back(), "198.51.100.7", evicted);
    all.push_back(NewContext());
    sessions.Add(all.back(), "198.51.100.7", evicted);
    EXPECT_TRUE(evicted.empty());
    EXPECT_EQ(sessions.GetCount(), 3);
    ClearAndExpectAllFreed(sessions, all);
}

// Starts at the total cap from fresh addresses, with links confirmed and
// ended since the cap last looked at all of them: those are let go, never
// evicted, and the unconfirmed ones never exceed the cap.
TEST(DatagramSessionsCap, AtTheTotalCapSettledLinksAreLetGoNotEvicted)
{
    constexpr int TOTAL = 64;
    CUnconfirmedDatagramSessions sessions;
    sessions.SetLimits(TOTAL, 16);
    std::vector<CMessagingConnectionContext*> all;
    std::vector<CMessagingConnectionContext*> evicted;
    auto add = [&] {
        all.push_back(NewContext());
        sessions.Add(all.back(), "127.1.0." + std::to_string(all.size()), evicted);
    };
    for (int i = 0; i < TOTAL; ++i)
        add();
    all[1]->ConfirmDatagramSession();
    all[2]->m_bMaintained = false;
    for (int i = 0; i < 3; ++i)
        add();
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0], all[0]);
    EXPECT_EQ(sessions.GetCount(), TOTAL);
    // Many more: always the oldest unconfirmed, and the cap holds.
    for (int i = 0; i < 10 * TOTAL; ++i)
    {
        if (i % 7 == 0)
            all.back()->ConfirmDatagramSession();
        add();
    }
    EXPECT_LE(sessions.GetCount(), TOTAL);
    EXPECT_GT(evicted.size(), 8u * TOTAL);
    for (CMessagingConnectionContext* pContext : evicted)
    {
        EXPECT_FALSE(pContext->IsDatagramSessionConfirmed());
        EXPECT_TRUE(pContext->m_bMaintained.load());
        pContext->Release();
    }
    ClearAndExpectAllFreed(sessions, all);
}
// Links confirmed or ended while starts keep coming are let go within a
// bounded number of starts, without a count being asked for, and each
// start looks at only a few links.
TEST(DatagramSessionsCap, SettledLinksAreLetGoWhileStartsCome)
{
    constexpr int TOTAL = 256;
    constexpr int HELD = 100;
    CUnconfirmedDatagramSessions sessions;
    sessions.SetLimits(TOTAL, 16);
    std::vector<CMessagingConnectionContext*> all;
    std::vector<CMessagingConnectionContext*> evicted;
    auto add = [&] {
        all.push_back(NewContext());
        sessions.Add(all.back(), "192.0.2." + std::to_string(all.size() % 200), evicted);
    };
    for (int i = 0; i < HELD; ++i)
        add();
    for (int i = 0; i < HELD; ++i)
    {
        if (i % 2)
            all[i]->ConfirmDatagramSession();
        else
            all[i]->m_bMaintained = false;
    }
    // References held now: the test's and the cap's.
    auto references = [](CMessagingConnectionContext* pContext) {
        pContext->AddRef();
        return pContext->Release();
    };
    EXPECT_EQ(references(all[0]), 2);
    // Fewer starts than the cap holds: nothing reaches the total cap, so only
    // the sweep can let them go.
    for (int i = 0; i < HELD; ++i)
        add();
    EXPECT_TRUE(evicted.empty());
    for (int i = 0; i < HELD; ++i)
        EXPECT_EQ(references(all[i]), 1) << i;
    EXPECT_EQ(sessions.GetCount(), HELD);
    ClearAndExpectAllFreed(sessions, all);
}

// Per address the oldest unconfirmed link of that address makes room, and
// links of other addresses stay, however they interleave.
TEST(DatagramSessionsCap, PerAddressTheOldestOfThatAddressMakesRoom)
{
    CUnconfirmedDatagramSessions sessions;
    sessions.SetLimits(1024, 3);
    std::vector<CMessagingConnectionContext*> all;
    std::vector<CMessagingConnectionContext*> evicted;
    const char* aszOrder[] = {"a", "b", "a", "c", "a", "b", "a", "a", "c", "b", "b"};
    for (const char* szAddress : aszOrder)
    {
        all.push_back(NewContext());
        sessions.Add(all.back(), szAddress, evicted);
    }
    // a: links 0, 2, 4, 6, 7 -> 0 and 2 made room; b: 1, 5, 9, 10 -> 1 did.
    const std::vector<CMessagingConnectionContext*> expected = {all[0], all[2], all[1]};
    EXPECT_EQ(evicted, expected);
    EXPECT_EQ(sessions.GetCount(), 8);
    for (CMessagingConnectionContext* pContext : evicted)
        pContext->Release();
    ClearAndExpectAllFreed(sessions, all);
}
} // namespace
