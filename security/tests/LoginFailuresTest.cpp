#include "security/LoginFailures.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int64_t kSecond = 1000;

TEST(LoginFailuresTest, LockoutFollowsTheFailuresOfOneAddressInsideTheWindow)
{
    struct SCase
    {
        const char* m_szName;
        int32_t m_iFailures;
        int64_t m_llSpacingMs;  // between failures
        bool m_bLocked;         // right after the last failure
    };
    const SCase cases[] = {
        {"four quick failures", 4, 1 * kSecond, false},
        {"five quick failures", 5, 1 * kSecond, true},
        {"five failures spread over more than the window", 5, 16 * kSecond, false},
        {"five failures just inside the window", 5, 14 * kSecond, true},
        {"ten quick failures", 10, 100, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CLoginFailures failures;
        int64_t llNow = 1000 * kSecond;
        for (int32_t i = 0; i < c.m_iFailures; ++i, llNow += c.m_llSpacingMs)
            failures.RecordFailure("192.0.2.7", llNow);
        llNow -= c.m_llSpacingMs;
        EXPECT_EQ(failures.IsLockedOut("192.0.2.7", llNow), c.m_bLocked);
        EXPECT_FALSE(failures.IsLockedOut("192.0.2.8", llNow));
    }
}

TEST(LoginFailuresTest, LockoutEndsAfterItsSecondsAndASuccessForgetsTheFailures)
{
    CLoginFailures failures;
    const int64_t llStart = 50 * kSecond;
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(failures.RecordFailure("a", llStart + i));
    EXPECT_TRUE(failures.RecordFailure("a", llStart + 4));
    EXPECT_TRUE(failures.IsLockedOut("a", llStart + 59 * kSecond));
    // Attempts during the lockout neither count nor stretch it.
    EXPECT_FALSE(failures.RecordFailure("a", llStart + 30 * kSecond));
    EXPECT_FALSE(failures.IsLockedOut("a", llStart + 4 + 60 * kSecond));
    // After the lockout a fresh window starts.
    for (int i = 0; i < 4; ++i)
        failures.RecordFailure("a", llStart + 61 * kSecond + i);
    failures.RecordSuccess("a");
    failures.RecordFailure("a", llStart + 62 * kSecond);
    EXPECT_FALSE(failures.IsLockedOut("a", llStart + 62 * kSecond));
}

TEST(LoginFailuresTest, LimitsComeFromTheSettingsAndZeroKeepsThem)
{
    CLoginFailures failures;
    failures.SetLimits(2, 5);
    EXPECT_EQ(failures.GetFailureLimit(), 2);
    EXPECT_EQ(failures.GetLockoutSeconds(), 5);
    failures.SetLimits(0, -1);
    EXPECT_EQ(failures.GetFailureLimit(), 2);
    EXPECT_EQ(failures.GetLockoutSeconds(), 5);
    failures.RecordFailure("b", 0);
    EXPECT_TRUE(failures.RecordFailure("b", 1));
    EXPECT_TRUE(failures.IsLockedOut("b", 4999));
    EXPECT_FALSE(failures.IsLockedOut("b", 5001));
}

TEST(LoginFailuresTest, TheTableStaysBoundedAndKeepsTheLockedAddresses)
{
    CLoginFailures failures(8);
    for (int i = 0; i < 5; ++i)
        failures.RecordFailure("locked", 1000 + i);
    ASSERT_TRUE(failures.IsLockedOut("locked", 2000));
    // Many addresses with one failure each, all later than the locked one's
    // last failure but the table holds eight.
    for (int i = 0; i < 100; ++i)
        failures.RecordFailure("10.0.0." + std::to_string(i), 1500 + i);
    EXPECT_LE(failures.GetTrackedCount(), 8u);
    EXPECT_TRUE(failures.IsLockedOut("locked", 2000));
    // Once its window is over, a stale entry is the first to make room.
    CLoginFailures second(2);
    second.RecordFailure("old", 0);
    second.RecordFailure("new", 59 * kSecond);
    second.RecordFailure("newer", 61 * kSecond);
    EXPECT_EQ(second.GetTrackedCount(), 2u);
    second.RecordFailure("new", 61 * kSecond + 1);
    second.RecordFailure("new", 61 * kSecond + 2);
    second.RecordFailure("new", 61 * kSecond + 3);
    EXPECT_TRUE(second.RecordFailure("new", 61 * kSecond + 4));
}
}  // namespace

namespace
{
// Logins on many links at once: the table stays bounded and every address
// that failed often enough is locked out.
TEST(LoginFailuresTest, ConcurrentFailuresFromManyAddresses)
{
    CLoginFailures failures(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 2000; ++i)
            {
                const std::string address = "10.0." + std::to_string(t) + "." + std::to_string(i % 50);
                failures.RecordFailure(address);
                failures.IsLockedOut(address);
                if (i % 7 == 0)
                    failures.RecordSuccess(address);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(failures.GetTrackedCount(), 64u);
    failures.RecordFailure("192.0.2.1");
    failures.RecordFailure("192.0.2.1");
    failures.RecordFailure("192.0.2.1");
    failures.RecordFailure("192.0.2.1");
    EXPECT_TRUE(failures.RecordFailure("192.0.2.1"));
    EXPECT_TRUE(failures.IsLockedOut("192.0.2.1"));
}
} // namespace
