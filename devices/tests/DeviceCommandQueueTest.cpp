/*
 * Tests a queue of device commands whose entries may each hold a reference to the link they came
 * from. CheckIncomingCommand compares a new command with the pending ones, may remove one of them
 * and reports whether the new one should be queued; the caller then calls Enqueue itself. The fake
 * links count references, so a count back at 1 shows that the queue and the holder have let go,
 * whether entries were dequeued, removed or cleared. The last test runs check and enqueue from
 * several threads against one consumer.
 */
#include "devices/DeviceCommandQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A link stand-in that counts its references.
class CCountedLink : public ISticky
{
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    // Starts at 1 for the test's own reference, so 1 is the resting value. It is atomic because
    // producers and the consumer change it at the same time; Release only counts, since the links
    // live on the stack.
    std::atomic<int> m_iRefs{1};
};

SCaptureDeviceCommand Command(int32_t iType, int32_t iDeviceID = 7)
{
    SCaptureDeviceCommand command;
    command.Type = iType;
    command.DeviceID = iDeviceID;
    return command;
}

// Empties the queue and packs type and index into one number, so order and identity can be
// compared together: type 12 with index 1 gives 12001. This needs indexes below 1000.
std::vector<int32_t> DrainTypes(CDeviceCommandQueue& queue)
{
    std::vector<int32_t> types;
    SCaptureDeviceCommand command;
    ISticky* pHolder = nullptr;
    while (queue.Dequeue(command, &pHolder))
        types.push_back(command.Type * 1000 + command.Index);
    // Dequeue replaces the holder's link on each call, so at most the last one is left to release.
    if (pHolder)
        pHolder->Release();
    return types;
}
} // namespace

TEST(DeviceCommandQueue, EnqueueCountsAndDequeueHandsTheLinkToTheHolder)
{
    CCountedLink first, second;
    CDeviceCommandQueue queue;
    // Enqueue returns the number of entries after adding, so a result of 1 means the queue was
    // empty before.
    EXPECT_EQ(queue.Enqueue(Command(1, 1), &first), 1u);
    EXPECT_EQ(queue.Enqueue(Command(2, 2), &second), 2u);
    EXPECT_EQ(queue.Enqueue(Command(3, 3), nullptr), 3u);
    EXPECT_EQ(first.m_iRefs, 2);
    EXPECT_EQ(second.m_iRefs, 2);

    SCaptureDeviceCommand command;
    ISticky* pHolder = nullptr;
    ASSERT_TRUE(queue.Dequeue(command, &pHolder));
    EXPECT_EQ(command.DeviceID, 1);
    EXPECT_EQ(pHolder, &first);
    EXPECT_EQ(first.m_iRefs, 2); // the queue's reference went, the holder's came
    ASSERT_TRUE(queue.Dequeue(command, &pHolder));
    EXPECT_EQ(pHolder, &second);
    EXPECT_EQ(first.m_iRefs, 1); // the holder let go of the previous link
    EXPECT_EQ(second.m_iRefs, 2);
    ASSERT_TRUE(queue.Dequeue(command, &pHolder));
    EXPECT_EQ(command.DeviceID, 3);
    EXPECT_EQ(pHolder, nullptr); // an entry without a link clears the holder
    EXPECT_EQ(second.m_iRefs, 1);
    EXPECT_FALSE(queue.Dequeue(command, &pHolder));
    // The count starts again at 1 once the queue has been drained. Clear must then release the
    // link of an entry that was never dequeued.
    EXPECT_EQ(queue.Enqueue(Command(4), &first), 1u);
    queue.Clear();
    EXPECT_EQ(first.m_iRefs, 1);
}

TEST(DeviceCommandQueue, AnEndedLinkTakesItsCommandsButTextMessagesStay)
{
    CCountedLink ended, other;
    CDeviceCommandQueue queue;
    queue.Enqueue(Command(7), &ended);
    queue.Enqueue(Command(79), &ended); // "Text Message"
    queue.Enqueue(Command(12), &other);
    queue.Enqueue(Command(17), &ended);
    // The test's own reference plus one for each of the three entries queued with this link.
    EXPECT_EQ(ended.m_iRefs, 4);
    EXPECT_EQ(queue.RemoveCommandsWithContext(nullptr), 0u);
    // Types 7 and 17 go. Type 79 stays but gives up its link, so all three queue references are
    // returned and the count falls from 4 to 1.
    EXPECT_EQ(queue.RemoveCommandsWithContext(&ended), 2u);
    EXPECT_EQ(ended.m_iRefs, 1);
    SCaptureDeviceCommand command;
    ISticky* pHolder = nullptr;
    ASSERT_TRUE(queue.Dequeue(command, &pHolder));
    EXPECT_EQ(command.Type, 79);
    EXPECT_EQ(pHolder, nullptr); // kept without its link
    ASSERT_TRUE(queue.Dequeue(command, &pHolder));
    EXPECT_EQ(command.Type, 12);
    EXPECT_EQ(pHolder, &other);
    pHolder->Release();
    EXPECT_EQ(other.m_iRefs, 1);
    EXPECT_EQ(queue.GetCount(), 0u);
}

namespace
{
// One pending command meets one incoming command. The two flags are independent: both true is a
// replacement, only bRemoved a cancellation, only bQueueIt leaves both in place, and neither drops
// the incoming command.
struct SSupersessionCase
{
    const char* szName;
    SCaptureDeviceCommand queued;
    int iQueuedLink; // 0 none, 1 first, 2 second
    SCaptureDeviceCommand incoming;
    int iIncomingLink;
    bool bRemoved;
    bool bQueueIt;
};

// The setter fills in just the fields that matter to a case; the others keep their defaults.
// Lambdas passed here must not capture, or they would not convert to a function pointer.
SCaptureDeviceCommand With(int32_t iType, void (*pfnSet)(SCaptureDeviceCommand&) = nullptr, int32_t iDevice = 7)
{
    SCaptureDeviceCommand command = Command(iType, iDevice);
    if (pfnSet)
        pfnSet(command);
    return command;
}
} // namespace

TEST(DeviceCommandQueue, SupersessionKeepsOnePendingCommandPerKey)
{
    auto video0 = [](SCaptureDeviceCommand& c) { c.MediaType = 1; c.Index = 0; };
    auto video1 = [](SCaptureDeviceCommand& c) { c.MediaType = 1; c.Index = 1; };
    // Differs from video0 only in the destination, so the bit rate rows show that the destination
    // is part of the key for type 3.
    auto recording0 = [](SCaptureDeviceCommand& c) { c.MediaType = 1; c.Index = 0; c.MediaStreamDestination = 1; };
    auto index2 = [](SCaptureDeviceCommand& c) { c.Index = 2; };
    auto index3 = [](SCaptureDeviceCommand& c) { c.Index = 3; };
    auto audio = [](SCaptureDeviceCommand& c) { c.MediaType = 2; };
    auto control4 = [](SCaptureDeviceCommand& c) { c.MediaType = 1; c.Control = 4; };
    auto control5 = [](SCaptureDeviceCommand& c) { c.MediaType = 1; c.Control = 5; };
    // Same index as the next setter, so only the case of the name can tell the two apart.
    auto portA = [](SCaptureDeviceCommand& c) { c.Index = 1; c.Name = u"A"; };
    auto porta = [](SCaptureDeviceCommand& c) { c.Index = 1; c.Name = u"a"; };
    auto vmd0 = [](SCaptureDeviceCommand& c) { c.VideoChannel = 0; };
    auto vmd1 = [](SCaptureDeviceCommand& c) { c.VideoChannel = 1; };
    // A call request is identified by its chain, not by its link: the same chain renews it even
    // from another link, while a different chain is turned away as long as the first request is
    // pending.
    auto callA = [](SCaptureDeviceCommand& c) { c.MonitorsChain = u"5"; c.Enable = true; };
    auto callAOff = [](SCaptureDeviceCommand& c) { c.MonitorsChain = u"5"; c.Enable = false; };
    auto callB = [](SCaptureDeviceCommand& c) { c.MonitorsChain = u"6,2"; c.Enable = true; };
    // What counts as the same command depends on the type. For types 1 and 2 the link matters: a
    // type 2 from link 1 cancels the type 1 queued by link 1, but from link 2 it leaves it alone.
    // For type 3 the link is ignored, so link 2 replaces what link 1 queued.
    const SSupersessionCase cases[] = {
        {"new start replaces queued start", With(1, video0), 1, With(1, video0), 1, true, true},
        {"stop cancels queued start", With(1, video0), 1, With(2, video0), 1, true, false},
        {"start from another link stays", With(1, video0), 1, With(2, video0), 2, false, true},
        {"start for another channel stays", With(1, video0), 1, With(2, video1), 1, false, true},
        {"queued stop is never superseded", With(2, video0), 1, With(1, video0), 1, false, true},
        {"start of another device stays", With(1, video0, 8), 1, With(1, video0), 1, false, true},
        {"bit rate, same destination", With(3, video0), 1, With(3, video0), 2, true, true},
        {"bit rate, other destination", With(3, recording0), 1, With(3, video0), 1, false, true},
        {"frame rate vs bit rate", With(3, video0), 1, With(4, video0), 1, false, true},
        {"device-wide name", With(7), 0, With(7), 1, true, true},
        {"device-wide geo-fences", With(105), 1, With(105), 0, true, true},
        {"device-wide of another device", With(7, nullptr, 9), 1, With(7), 1, false, true},
        {"port value, same index", With(12, index2), 1, With(12, index2), 1, true, true},
        {"port value, other index", With(12, index2), 1, With(12, index3), 1, false, true},
        {"default channel, same media type", With(56, audio), 1, With(56, audio), 1, true, true},
        {"default channel, other media type", With(56, audio), 1, With(56, video0), 1, false, true},
        {"control value, same control", With(71, control4), 1, With(71, control4), 1, true, true},
        {"control value, other control", With(71, control4), 1, With(100, control5), 1, false, true},
        {"encoder control, other control", With(100, control4), 1, With(100, control5), 1, false, true},
        {"dynamic port, same name", With(83, portA), 1, With(83, portA), 1, true, true},
        {"dynamic port, name differs in case", With(83, portA), 1, With(83, porta), 1, false, true},
        {"VMD output port, same channel", With(84, vmd0), 1, With(84, vmd0), 1, true, true},
        {"camera power port, other channel", With(91, vmd0), 1, With(91, vmd1), 1, false, true},
        {"minimum temperature, same name", With(94, portA), 1, With(94, portA), 1, true, true},
        {"maximum temperature, other name", With(95, portA), 1, With(95, porta), 1, false, true},
        {"call request from another chain is dropped", With(98, callA), 1, With(98, callB), 2, false, false},
        {"call request cancelled by its chain", With(98, callA), 1, With(98, callAOff), 1, true, false},
        {"call request renewed by its chain", With(98, callA), 1, With(98, callA), 2, true, true},
        {"unlisted type is always queued", With(13), 1, With(13), 1, false, true},
    };
    for (const SSupersessionCase& row : cases)
    {
        CCountedLink first, second;
        ISticky* aLinks[] = {nullptr, &first, &second};
        CDeviceCommandQueue queue;
        // Keeps the match away from the front, so the search has to go past an entry that does not
        // match.
        queue.Enqueue(Command(60, 1), &first); // unrelated, stays in front
        queue.Enqueue(row.queued, aLinks[row.iQueuedLink]);
        bool bQueueIt = false;
        queue.CheckIncomingCommand(row.incoming, aLinks[row.iIncomingLink], bQueueIt);
        EXPECT_EQ(bQueueIt, row.bQueueIt) << row.szName;
        // The check itself adds nothing: of the two entries queued above, one is left after a
        // removal and two otherwise, even when bQueueIt is true.
        EXPECT_EQ(queue.GetCount(), row.bRemoved ? 1u : 2u) << row.szName;
        queue.Clear();
        // Clear cannot reach an entry that was already removed, so a count of 1 also proves that
        // the removal released its link.
        EXPECT_EQ(first.m_iRefs, 1) << row.szName;
        EXPECT_EQ(second.m_iRefs, 1) << row.szName;
    }
    // An empty queue queues whatever comes.
    CDeviceCommandQueue empty;
    bool bQueueIt = false;
    // Type 2 would cancel a pending type 1, but with nothing to cancel it is queued like any other
    // command.
    empty.CheckIncomingCommand(With(2, video0), nullptr, bQueueIt);
    EXPECT_TRUE(bQueueIt);
}

TEST(DeviceCommandQueue, OnlyTheFirstOfSeveralMatchesGoes)
{
    CDeviceCommandQueue queue;
    SCaptureDeviceCommand first = Command(12);
    first.Index = 1;
    SCaptureDeviceCommand second = first;
    queue.Enqueue(first, nullptr);
    queue.Enqueue(Command(13), nullptr);
    // Enqueue does no superseding of its own, which is how two equal commands can be pending at
    // once.
    queue.Enqueue(second, nullptr);
    bool bQueueIt = false;
    queue.CheckIncomingCommand(first, nullptr, bQueueIt);
    EXPECT_TRUE(bQueueIt);
    // The front type 12 went and the later one stayed behind type 13. Removing the last match
    // would give 12001, 13000; removing both would leave 13000 alone.
    EXPECT_EQ(DrainTypes(queue), (std::vector<int32_t>{13000, 12001}));
}

TEST(DeviceCommandQueue, ProducersCheckersAndOneConsumerLoseNothing)
{
    CCountedLink link;
    CDeviceCommandQueue queue;
    constexpr int PRODUCERS = 4;
    constexpr int PER_PRODUCER = 500;
    // Counts how often a producer found the queue empty; all producers update it, hence atomic.
    std::atomic<int> iEmptyStarts{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i)
            {
                // Type 13 is never superseded: every command must arrive.
                SCaptureDeviceCommand command = Command(13, p * PER_PRODUCER + i);
                // DeviceID serves as a unique serial number from 0 to 1999: producer 2 at step 7
                // sends 1007.
                bool bQueueIt = false;
                queue.CheckIncomingCommand(command, &link, bQueueIt);
                // Check and enqueue are separate calls, so other threads may change the queue in
                // between.
                if (bQueueIt && queue.Enqueue(command, &link) == 1)
                    ++iEmptyStarts;
            }
        });
    int iTaken = 0;
    std::vector<bool> seen(PRODUCERS * PER_PRODUCER, false);
    ISticky* pHolder = nullptr;
    // Ends by the number taken, not by an empty queue, which may just mean that the producers have
    // fallen behind.
    while (iTaken < PRODUCERS * PER_PRODUCER)
    {
        SCaptureDeviceCommand command;
        if (!queue.Dequeue(command, &pHolder))
        {
            std::this_thread::yield();
            continue;
        }
        // A serial number seen twice would mean one entry was handed out twice. Only this thread
        // touches the vector, so it needs no lock.
        ASSERT_FALSE(seen[static_cast<size_t>(command.DeviceID)]);
        seen[static_cast<size_t>(command.DeviceID)] = true;
        ++iTaken;
    }
    for (std::thread& producer : producers)
        producer.join();
    if (pHolder)
        pHolder->Release();
    // Whichever command is enqueued first finds the queue empty, so at least one is certain; how
    // many more depends on thread timing.
    EXPECT_GE(iEmptyStarts.load(), 1);
    // Every reference taken for the 2000 entries has been given back, the last one by the holder
    // above.
    EXPECT_EQ(link.m_iRefs, 1);
}
