#include "devices/CaptureDevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// A link stand-in that counts its references.
class CCountedSender : public ISticky
{
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    std::atomic<int> m_iRefs{1};
};

SCaptureDeviceCommand Command(int32_t iDeviceID)
{
    SCaptureDeviceCommand command;
    command.DeviceID = iDeviceID;
    return command;
}
} // namespace

TEST(DeviceCommandQueue, OnlyTheFirstCommandAsksForTheTaskAndSendersStayReferenced)
{
    CCountedSender first, second;
    CDeviceCommandQueue queue;
    EXPECT_EQ(queue.Enqueue(Command(1), &first), 1);
    EXPECT_EQ(queue.Enqueue(Command(2), &second), 0);
    EXPECT_EQ(queue.Enqueue(Command(3), nullptr), 0);
    EXPECT_EQ(first.m_iRefs, 2);
    EXPECT_EQ(second.m_iRefs, 2);

    SCaptureDeviceCommand command;
    ISticky* pSender = nullptr;
    ASSERT_TRUE(queue.Dequeue(command, &pSender));
    EXPECT_EQ(command.DeviceID, 1);
    EXPECT_EQ(pSender, &first);
    EXPECT_EQ(first.m_iRefs, 2); // handed over with the command
    pSender->Release();

    queue.RemoveCommandsWithContext(&second);
    EXPECT_EQ(second.m_iRefs, 1);
    ASSERT_TRUE(queue.Dequeue(command, nullptr));
    EXPECT_EQ(command.DeviceID, 3);
    EXPECT_FALSE(queue.Dequeue(command, &pSender));
    // Empty again: the next command asks for the task again.
    EXPECT_EQ(queue.Enqueue(Command(4), &first), 1);
    queue.Clear();
    EXPECT_EQ(first.m_iRefs, 1);
    EXPECT_EQ(queue.GetCount(), 0);
}

TEST(DeviceCommandQueue, ProducersAndOneConsumerLoseNothing)
{
    CCountedSender sender;
    CDeviceCommandQueue queue;
    constexpr int PRODUCERS = 4;
    constexpr int PER_PRODUCER = 500;
    std::atomic<int> iTaskRequests{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i)
                iTaskRequests += queue.Enqueue(Command(p * PER_PRODUCER + i), &sender);
        });
    int iTaken = 0;
    std::vector<bool> seen(PRODUCERS * PER_PRODUCER, false);
    while (iTaken < PRODUCERS * PER_PRODUCER)
    {
        SCaptureDeviceCommand command;
        ISticky* pSender = nullptr;
        if (!queue.Dequeue(command, &pSender))
        {
            std::this_thread::yield();
            continue;
        }
        ASSERT_FALSE(seen[static_cast<size_t>(command.DeviceID)]);
        seen[static_cast<size_t>(command.DeviceID)] = true;
        pSender->Release();
        ++iTaken;
    }
    for (std::thread& producer : producers)
        producer.join();
    EXPECT_GE(iTaskRequests.load(), 1);
    EXPECT_EQ(sender.m_iRefs, 1);
}
