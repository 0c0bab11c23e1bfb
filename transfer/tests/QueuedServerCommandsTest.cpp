// The per-link count of server commands waiting for the storage thread.

#include "transfer/QueuedServerCommands.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Each link has its own count and is checked against the shared limit, while a null link is
// admitted without one.
TEST(QueuedServerCommands, EachLinkIsCappedAloneAndTheServerNever)
{
    CQueuedServerCommandsCount count;
    EXPECT_EQ(count.GetLimit(), 1000);
    // A limit of 0 is ignored, so the default of 1000 stays in force.
    count.SetLimit(0);
    EXPECT_EQ(count.GetLimit(), 1000);
    count.SetLimit(3);
    int first = 0;
    int second = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(count.Admit(&first));
    EXPECT_FALSE(count.Admit(&first));
    EXPECT_EQ(count.GetCount(&first), 3);
    EXPECT_TRUE(count.Admit(&second));
    for (int i = 0; i < 10000; ++i)
        EXPECT_TRUE(count.Admit(nullptr));
    count.Done(&first);
    EXPECT_TRUE(count.Admit(&first));
    // The count is back at 3 here, so the last two of these five calls find nothing to take off
    // and must leave 0, not a negative count.
    for (int i = 0; i < 5; ++i)
        count.Done(&first);
    EXPECT_EQ(count.GetCount(&first), 0);
    count.Done(&first);
    EXPECT_EQ(count.GetCount(&first), 0);
}

TEST(QueuedServerCommands, ProducersAndTheDrainCountTogether)
{
    CQueuedServerCommandsCount count;
    count.SetLimit(100000);
    int links[4] = {};
    std::vector<std::thread> threads;
    for (int& link : links)
        threads.emplace_back([&count, &link] {
            for (int i = 0; i < 2000; ++i)
            {
                // Each pass nets one command (+1, -1, +1), so 2000 passes leave 2000 per link, far
                // below the limit of 100000.
                EXPECT_TRUE(count.Admit(&link));
                count.Done(&link);
                EXPECT_TRUE(count.Admit(&link));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int& link : links)
        EXPECT_EQ(count.GetCount(&link), 2000);
}
