/*
 * Exercises CThreadMessageLoop with posted messages, quit codes, timers and posts from a second
 * thread. Timer callbacks receive the loop and a context pointer, so they write into a log or
 * counter on the test's stack and post the quit that ends the loop. RunLoop pumps messages until
 * GetMessage returns zero or less and hands back the quit code, which the tests compare with the
 * posted value.
 */
#include "platform/ThreadMessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
struct STimerLog
{
    std::vector<uintptr_t> m_Fired;
    // The run count at which RecordTimer posts quit. With 0 it posts none, since the log already
    // holds one entry at the first comparison.
    int m_iQuitAfter = 0;
};

void RecordTimer(CThreadMessageLoop* pLoop, void* pContext, uintptr_t uiTimerID, uint32_t)
{
    auto* pLog = static_cast<STimerLog*>(pContext);
    pLog->m_Fired.push_back(uiTimerID);
    if (static_cast<int>(pLog->m_Fired.size()) == pLog->m_iQuitAfter)
        pLoop->PostQuitMessage(7);
}

void KillSelf(CThreadMessageLoop* pLoop, void* pContext, uintptr_t uiTimerID, uint32_t)
{
    ++*static_cast<int*>(pContext);
    pLoop->KillTimer(uiTimerID);
    pLoop->PostQuitMessage(0);
}

// Runs the loop as the service's main thread does; returns the quit code.
int RunLoop(CThreadMessageLoop& loop)
{
    SThreadMessage message;
    while (loop.GetMessage(&message) > 0)
        loop.DispatchMessage(message);
    return static_cast<int>(message.m_wParam);
}
}

TEST(ThreadMessageLoop, QuitPostedBeforeTheLoopRunsEndsItAtOnce)
{
    CThreadMessageLoop loop;
    STimerLog log;
    loop.SetTimer(100, 1, RecordTimer, &log);
    loop.PostThreadMessage(WM_USER + 1, 5, 6);
    loop.PostQuitMessage(3);
    // Longer than the 1 ms period, so the timer is due before the first GetMessage call.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    SThreadMessage message;
    ASSERT_EQ(loop.GetMessage(&message), 1);
    EXPECT_EQ(message.m_uiMessage, WM_USER + 1);
    EXPECT_EQ(message.m_wParam, 5u);
    EXPECT_EQ(message.m_lParam, 6);
    // Posted messages come before a timer that is already due.
    ASSERT_EQ(loop.GetMessage(&message), 0);
    EXPECT_EQ(message.m_uiMessage, WM_QUIT);
    EXPECT_EQ(message.m_wParam, 3u);
    EXPECT_TRUE(log.m_Fired.empty());
}

TEST(ThreadMessageLoop, TimersFireInTheirPeriodsUntilKilled)
{
    CThreadMessageLoop loop;
    STimerLog log;
    log.m_iQuitAfter = 6;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(loop.SetTimer(100, 10, RecordTimer, &log), 100u);
    ASSERT_EQ(loop.SetTimer(101, 25, RecordTimer, &log), 101u);
    EXPECT_EQ(RunLoop(loop), 7);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Six runs of a 10 ms and a 25 ms timer take at least 40 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(40));
    int iFast = 0, iSlow = 0;
    for (uintptr_t uiID : log.m_Fired)
        (uiID == 100 ? iFast : iSlow)++;
    // By their periods the runs fall due at 10, 20, 25, 30, 40 and 50 ms, where both timers
    // compete for the sixth place. That leaves five fast and one slow, or four and two.
    EXPECT_GE(iFast, 4);
    EXPECT_GE(iSlow, 1);
    EXPECT_LT(iSlow, iFast);

    EXPECT_TRUE(loop.KillTimer(100));
    EXPECT_FALSE(loop.KillTimer(100));
    EXPECT_EQ(loop.GetTimerCount(), 1u);
}

TEST(ThreadMessageLoop, ATimerThatKillsItselfRunsOnce)
{
    CThreadMessageLoop loop;
    int iRuns = 0;
    loop.SetTimer(7, 1, KillSelf, &iRuns);
    EXPECT_EQ(RunLoop(loop), 0);
    EXPECT_EQ(iRuns, 1);
    EXPECT_EQ(loop.GetTimerCount(), 0u);
    SThreadMessage message;
    // The timer is gone and the quit was taken, so the wait runs out and gives -1.
    EXPECT_EQ(loop.GetMessageTimeout(&message, 20), -1);
}

TEST(ThreadMessageLoop, ArgumentsThatCannotMakeATimer)
{
    CThreadMessageLoop loop;
    STimerLog log;
    EXPECT_EQ(loop.SetTimer(0, 10, RecordTimer, &log), 0u);
    EXPECT_EQ(loop.SetTimer(1, 10, nullptr, &log), 0u);
    EXPECT_FALSE(loop.PostThreadMessage(WM_TIMER, 1, 0));
    EXPECT_EQ(loop.GetTimerCount(), 0u);
}

TEST(ThreadMessageLoop, QuitFromAnotherThreadWakesTheWaitingLoop)
{
    CThreadMessageLoop loop;
    std::atomic<bool> bStarted{false};
    std::thread poster([&] {
        while (!bStarted.load())
            std::this_thread::yield();
        // Gives the main thread time to block in GetMessage, so that the posts have to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 100; ++i)
            loop.PostThreadMessage(WM_USER, static_cast<uintptr_t>(i), 0);
        loop.PostQuitMessage(9);
    });
    bStarted = true;
    SThreadMessage message;
    int iExpected = 0;
    while (loop.GetMessage(&message) > 0)
    {
        // The values 0 to 99 must arrive in posting order, and the quit posted last must not
        // overtake them.
        EXPECT_EQ(message.m_wParam, static_cast<uintptr_t>(iExpected));
        ++iExpected;
    }
    poster.join();
    EXPECT_EQ(iExpected, 100);
    EXPECT_EQ(message.m_wParam, 9u);
}
