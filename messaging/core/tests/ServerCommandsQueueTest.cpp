// Commands for the server's own storage: which ones the hub serves itself,
// their queue for the storage thread with its cap per link, and running them
// at once when there is no storage thread.

#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/tests/HubTestTools.h"
#include "records/CaptureDeviceCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace
{
// Callers vary just the role and the directory; the table test replaces type 35 afterwards, so one
// builder serves all the tests here.
SCaptureDeviceCommand ListCommand(int32_t iRole, const char16_t* wszDirectory)
{
    SCaptureDeviceCommand command;
    command.Type = 35;
    command.DeviceID = 1001;
    command.MachineRole = iRole;
    command.MonitorsChain = u"4";
    // A directory the list refuses: each run leaves one log record.
    command.Directory = wszDirectory;
    return command;
}

// The tests count this text in the captured log to tell how many list commands have really run.
const char REFUSED[] = "Send recordings list - invalid relative directory";

// Two link objects that are never started stand for two senders. The queue counts commands per
// link, so distinct objects are enough to tell one link's share from the other's.
class ServerCommandsQueue : public CLoggedHubTest
{
protected:
    void SetUp() override
    {
        CLoggedHubTest::SetUp();
        m_pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pLink->AddRef();
        m_pOther = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pOther->AddRef();
    }
    void TearDown() override
    {
        // The links are released after the base class has torn down, so whatever still refers to
        // them there finds them alive.
        CLoggedHubTest::TearDown();
        m_pLink->Release();
        m_pOther->Release();
    }

    CMessagingConnectionContext* m_pLink = nullptr;
    CMessagingConnectionContext* m_pOther = nullptr;
};

TEST_F(ServerCommandsQueue, WhichCommandsTheServerServes)
{
    struct SCase
    {
        int32_t m_iType;
        int32_t m_iRole;
        bool m_bLink;
        bool m_bServed;
    };
    // Each row gives type, role, whether a link sent it, and whether the hub serves it. Type 35
    // shows the role rule: mrServer is served with a link and not without one, while mrLocal is
    // served without one.
    const SCase cases[] = {
        {35, mrServer, true, true},   {35, mrServer, false, false}, {35, mrLocal, false, true},
        {13, mrServer, true, true},   {14, mrLocal, false, true},   {101, mrServer, true, true},
        {103, mrServer, true, true},  {35, mrDevice, true, false},  {35, mrUndefined, true, false},
        {1, mrServer, true, false},   {60, mrServer, true, false},  {59, mrServer, true, true},
    };
    for (const SCase& c : cases)
    {
        SCaptureDeviceCommand command = ListCommand(c.m_iRole, u"");
        command.Type = c.m_iType;
        EXPECT_EQ(m_pHub->IsLocalServerCommand(command, c.m_bLink ? m_pLink : nullptr), c.m_bServed)
            << c.m_iType << " " << c.m_iRole;
    }
}

TEST_F(ServerCommandsQueue, WithoutAStorageThreadACommandRunsBeforeTheCallReturns)
{
    SCaptureDeviceCommand command = ListCommand(mrServer, u"../out");
    EXPECT_TRUE(m_pHub->SendCommandToDevice(command, m_pLink, true));
    // There is no waiting here on purpose: the record has to be in the log as soon as the call
    // returns.
    EXPECT_EQ(m_Captured.CountOf(REFUSED), 1);
    EXPECT_EQ(m_pHub->m_QueuedServerCommands.GetCount(m_pLink), 0);
}

TEST_F(ServerCommandsQueue, QueuedCommandsWaitForTheStorageThreadUpToTheCapOfTheirLink)
{
    ASSERT_TRUE(m_pHub->StartStorageScheduler());
    m_pHub->SetMaxQueuedServerCommands(3);
    // The storage thread is busy until released.
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bStarted{false};
    struct SBlock
    {
        std::atomic<bool>* m_pbRelease;
        std::atomic<bool>* m_pbStarted;
    } block{&bRelease, &bStarted};
    auto busy = [](IScheduler*, void* pParameter, int32_t, bool*) {
        auto* pBlock = static_cast<SBlock*>(pParameter);
        pBlock->m_pbStarted->store(true);
        while (!pBlock->m_pbRelease->load())
            std::this_thread::sleep_for(1ms);
    };
    m_pHub->GetStorageScheduler()->Schedule(0, "busy storage", nullptr, busy, nullptr, &block, 0);
    // The counts below are exact only while the storage thread is held. Without this wait,
    // commands could run while others are still being queued and free their places under the cap.
    ASSERT_TRUE(WaitUntil([&] { return bStarted.load(); }));

    for (int i = 0; i < 3; ++i)
    {
        SCaptureDeviceCommand command = ListCommand(mrServer, u"../queued");
        EXPECT_TRUE(m_pHub->QueueLocalServerCommand(command, m_pLink));
    }
    SCaptureDeviceCommand over = ListCommand(mrServer, u"../over");
    EXPECT_FALSE(m_pHub->QueueLocalServerCommand(over, m_pLink));
    EXPECT_EQ(m_Captured.CountOf("Server command rejected (too many queued)"), 1);
    // Another link and the server's own commands are not held back.
    SCaptureDeviceCommand other = ListCommand(mrServer, u"../other");
    EXPECT_TRUE(m_pHub->QueueLocalServerCommand(other, m_pOther));
    SCaptureDeviceCommand own = ListCommand(mrLocal, u"../own");
    EXPECT_TRUE(m_pHub->QueueLocalServerCommand(own, nullptr));
    // The refused fourth command took no place, and the commands of the other link and of the
    // server are not charged to this link.
    EXPECT_EQ(m_pHub->m_QueuedServerCommands.GetCount(m_pLink), 3);
    EXPECT_EQ(m_Captured.CountOf(REFUSED), 0);

    bRelease = true;
    // Five runs are due: three for the first link, one for the other link and one of the server's
    // own. The rejected command must not add a sixth.
    ASSERT_TRUE(WaitUntil([&] { return m_Captured.CountOf(REFUSED) == 5; }));
    EXPECT_EQ(m_Captured.CountOf("kzt:Value=\"../queued\""), 3);
    EXPECT_EQ(m_Captured.CountOf("kzt:Value=\"../over\""), 0);
    // A run's log record does not prove that the link's count has already gone down, so the count
    // is polled instead of read once.
    EXPECT_TRUE(WaitUntil([&] { return m_pHub->m_QueuedServerCommands.GetCount(m_pLink) == 0; }));
    EXPECT_EQ(m_pHub->m_QueuedServerCommands.GetCount(m_pOther), 0);
    // A later command starts a new drain.
    SCaptureDeviceCommand later = ListCommand(mrServer, u"../later");
    EXPECT_TRUE(m_pHub->QueueLocalServerCommand(later, m_pLink));
    EXPECT_TRUE(WaitUntil([&] { return m_Captured.CountOf(REFUSED) == 6; }));
}
} // namespace
