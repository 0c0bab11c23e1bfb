// The password check threads: the bound on checks at once, the bounded
// queue, the answer of each check reaching its link once, and a link that
// closes while its check waits or runs.

#include "security/PasswordCheckPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A link as a check sees it: counted, answered at most once, closable.
struct SFakeLink
{
    // The count starts at 1 for the test's own hold. While a check holds the link it reads 2, and
    // back at 1 it shows that no check holds it any more.
    std::atomic<int32_t> m_iRefs{1};
    std::atomic<int32_t> m_iAnswers{0};
    std::atomic<bool> m_bClosed{false};
    std::mutex m_Mutex;
    std::string m_strAnswer;  // under m_Mutex

    void AddRef() { m_iRefs.fetch_add(1); }
    void Release() { m_iRefs.fetch_sub(1); }
    // What a closed link does with a late answer: nothing.
    void Answer(const std::string& strText)
    {
        if (m_bClosed.load())
            return;
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Appending instead of assigning makes a second answer visible in the text too: "answer"
        // twice would read "answeranswer".
        m_strAnswer += strText;
        m_iAnswers.fetch_add(1);
    }
};

// Holds each check until the test lets it go, so that the counts at once can
// be seen.
struct SGate
{
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // Nothing sets this back to false, so checks that reach the gate after Open() go straight
    // through.
    bool m_bOpen = false;
    int32_t m_iInside = 0;

    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_iInside;
        m_Changed.notify_all();
        // The wait releases m_Mutex while it sleeps. Without that, no second check could get
        // inside, and neither Open() nor WaitInside() could take the lock.
        m_Changed.wait(lock, [this] { return m_bOpen; });
        --m_iInside;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bOpen = true;
        m_Changed.notify_all();
    }
    bool WaitInside(int32_t iCount)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // This waits for exactly iCount, and gives up with false after ten seconds so that a pool
        // that starts too few checks fails the test instead of hanging it. Reaching the count does
        // not prove that no further check will enter, so tests of the bound also read
        // GetLargestRunningCount().
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_iInside == iCount; });
    }
};

// Ties the link's reference to the lifetime of the check: taken in the constructor, given back in
// the destructor. Whether the check was run, dropped or refused, the link's count therefore falls
// only once the check object itself is destroyed.
class CLinkCheck final : public IPasswordCheck
{
public:
    CLinkCheck(SFakeLink& link, SGate* pGate, std::string strAnswer, std::atomic<int32_t>* piDropped = nullptr)
        : m_Link(link), m_pGate(pGate), m_strAnswer(std::move(strAnswer)), m_piDropped(piDropped)
    {
        m_Link.AddRef();
    }
    ~CLinkCheck() override { m_Link.Release(); }
    void Run() override
    {
        if (m_pGate)
            m_pGate->Pass();
        m_Link.Answer(m_strAnswer);
    }
    // Only counts the call. The reference is left to the destructor, so releasing it here as well
    // would take the count one too low.
    void Drop() override
    {
        if (m_piDropped)
            m_piDropped->fetch_add(1);
    }

private:
    // A plain reference: the count in SFakeLink frees nothing, so the link object itself has to
    // outlive the check.
    SFakeLink& m_Link;
    SGate* m_pGate;
    std::string m_strAnswer;
    std::atomic<int32_t>* m_piDropped;
};

// Submits one check and verifies who owns it afterwards: a taken check has left pCheck empty, a
// refused one is still in it. The refused check is destroyed on return, so its link is back at one
// reference before the caller looks.
bool Submit(CPasswordCheckPool& pool, SFakeLink& link, SGate* pGate, const char* szAnswer,
            std::atomic<int32_t>* piDropped = nullptr)
{
    std::unique_ptr<IPasswordCheck> pCheck = std::make_unique<CLinkCheck>(link, pGate, szAnswer, piDropped);
    const bool bTaken = pool.Submit(pCheck);
    EXPECT_EQ(bTaken, pCheck == nullptr);
    return bTaken;
}
} // namespace

TEST(PasswordCheckPoolTest, RunsAtMostItsBoundAtOnceAndQueuesTheRest)
{
    CPasswordCheckPool pool(3, 5);
    SGate gate;
    std::vector<SFakeLink> links(8);
    // The gate is shut, so no check can finish and free a place: 3 running and 5 waiting add up to
    // exactly the 8 that must be taken.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(Submit(pool, links[i], &gate, "answer")) << i;
    // Three run, five wait; the ninth finds the queue full and is refused at
    // once, its link untouched.
    ASSERT_TRUE(gate.WaitInside(3));
    EXPECT_EQ(pool.GetRunningCount(), 3);
    EXPECT_EQ(pool.GetWaitingCount(), 5);
    SFakeLink refused;
    EXPECT_FALSE(Submit(pool, refused, &gate, "answer"));
    EXPECT_EQ(refused.m_iRefs.load(), 1);
    EXPECT_EQ(refused.m_iAnswers.load(), 0);
    gate.Open();
    // The links are read without m_Mutex below, which is only sound once no check is running any
    // more.
    ASSERT_TRUE(pool.WaitUntilIdle(10000));
    EXPECT_EQ(pool.GetLargestRunningCount(), 3);
    EXPECT_EQ(pool.GetThreadCount(), 3);
    for (SFakeLink& link : links)
    {
        EXPECT_EQ(link.m_iAnswers.load(), 1);
        EXPECT_EQ(link.m_strAnswer, "answer");
        // The check let go of its link.
        EXPECT_EQ(link.m_iRefs.load(), 1);
    }
}

TEST(PasswordCheckPoolTest, BoundsChangeWhileItRuns)
{
    struct SCase
    {
        int32_t m_iInFlight;
        int32_t m_iWaiting;
        // The smaller of 10 and the two bounds added up: 1 + 2 gives 3, while 2 + 100 gives 10.
        int32_t m_iTaken;      // of 10 submitted while every check is held
        int32_t m_iAtOnce;
    } cases[] = {
        {1, 0, 1, 1},
        {1, 2, 3, 1},
        {4, 0, 4, 4},
        {2, 100, 10, 2},
        // Beyond the thread limit the limit holds.
        {PASSWORD_CHECK_THREADS_LIMIT + 10, 0, 10, 10},
    };
    for (const SCase& c : cases)
    {
        // The starting bounds of 8 and 8 match no row: they would take all ten and run eight at
        // once. A SetLimits() without effect therefore fails in every case.
        CPasswordCheckPool pool(8, 8);
        pool.SetLimits(c.m_iInFlight, c.m_iWaiting);
        // Out-of-range values keep what was set.
        pool.SetLimits(0, -1);
        SGate gate;
        std::vector<SFakeLink> links(10);
        int32_t iTaken = 0;
        for (SFakeLink& link : links)
            iTaken += Submit(pool, link, &gate, "x") ? 1 : 0;
        EXPECT_EQ(iTaken, c.m_iTaken) << c.m_iInFlight << "/" << c.m_iWaiting;
        EXPECT_TRUE(gate.WaitInside(c.m_iAtOnce));
        gate.Open();
        ASSERT_TRUE(pool.WaitUntilIdle(10000));
        EXPECT_EQ(pool.GetLargestRunningCount(), c.m_iAtOnce) << c.m_iInFlight << "/" << c.m_iWaiting;
        int32_t iAnswered = 0;
        for (SFakeLink& link : links)
        {
            iAnswered += link.m_iAnswers.load();
            EXPECT_EQ(link.m_iRefs.load(), 1);
        }
        // Refused links are in this sum too, so an answer to one of them would push it above the
        // number taken.
        EXPECT_EQ(iAnswered, c.m_iTaken);
    }
}

TEST(PasswordCheckPoolTest, ARaisedBoundStartsWaitingChecks)
{
    CPasswordCheckPool pool(1, 10);
    SGate gate;
    std::vector<SFakeLink> links(4);
    for (SFakeLink& link : links)
        ASSERT_TRUE(Submit(pool, link, &gate, "x"));
    // Makes sure the first check is already running, so that the bound is raised on a pool that is
    // at its limit with three checks waiting.
    ASSERT_TRUE(gate.WaitInside(1));
    pool.SetLimits(4, 10);
    // The three waiting ones start at once on new threads; a fifth waits.
    EXPECT_TRUE(gate.WaitInside(4));
    SFakeLink fifth;
    ASSERT_TRUE(Submit(pool, fifth, &gate, "x"));
    EXPECT_EQ(pool.GetWaitingCount(), 1);
    gate.Open();
    ASSERT_TRUE(pool.WaitUntilIdle(10000));
    for (SFakeLink& link : links)
        EXPECT_EQ(link.m_iAnswers.load(), 1);
    EXPECT_EQ(fifth.m_iAnswers.load(), 1);
}

TEST(PasswordCheckPoolTest, ALinkClosedWhileItsCheckWaitsOrRunsIsLetGoWithoutAnAnswer)
{
    CPasswordCheckPool pool(1, 4);
    SGate gate;
    SFakeLink running, waiting;
    ASSERT_TRUE(Submit(pool, running, &gate, "late"));
    ASSERT_TRUE(Submit(pool, waiting, &gate, "late"));
    ASSERT_TRUE(gate.WaitInside(1));
    // Both links close while their checks are held: the checks still hold
    // them, so nothing they touch is gone.
    running.m_bClosed = true;
    // Both flags are set before the gate opens, because Answer() reads them only after Pass(). Set
    // later, a check could deliver its text first.
    waiting.m_bClosed = true;
    EXPECT_EQ(running.m_iRefs.load(), 2);
    EXPECT_EQ(waiting.m_iRefs.load(), 2);
    gate.Open();
    ASSERT_TRUE(pool.WaitUntilIdle(10000));
    EXPECT_EQ(running.m_iAnswers.load(), 0);
    EXPECT_EQ(waiting.m_iAnswers.load(), 0);
    EXPECT_EQ(running.m_iRefs.load(), 1);
    EXPECT_EQ(waiting.m_iRefs.load(), 1);
}

TEST(PasswordCheckPoolTest, StopLetsTheRunningEndAndDropsTheWaiting)
{
    // The counter, the links and the gate are declared outside the block that holds the pool, so
    // they are still there when its destructor runs.
    std::atomic<int32_t> iDropped{0};
    SFakeLink running, waiting1, waiting2, after;
    SGate gate;
    {
        CPasswordCheckPool pool(1, 4);
        ASSERT_TRUE(Submit(pool, running, &gate, "done", &iDropped));
        ASSERT_TRUE(Submit(pool, waiting1, &gate, "never", &iDropped));
        ASSERT_TRUE(Submit(pool, waiting2, &gate, "never", &iDropped));
        ASSERT_TRUE(gate.WaitInside(1));
        // Stop() is called with the gate still shut and has to wait for the running check, so
        // another thread must open it. The delay lets Stop() get under way first; with an open
        // gate the waiting checks could run and answer instead of being dropped.
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.Open();
        });
        pool.Stop();
        opener.join();
        // No gate is passed, so a check taken by mistake would run straight through and its answer
        // would show in the sum below.
        EXPECT_FALSE(Submit(pool, after, nullptr, "never"));
        EXPECT_EQ(pool.GetThreadCount(), 0);
        // A second stop (the destructor's) finds nothing to do.
    }
    EXPECT_EQ(running.m_strAnswer, "done");
    EXPECT_EQ(iDropped.load(), 2);
    for (SFakeLink* pLink : {&running, &waiting1, &waiting2, &after})
        EXPECT_EQ(pLink->m_iRefs.load(), 1);
    EXPECT_EQ(waiting1.m_iAnswers.load() + waiting2.m_iAnswers.load() + after.m_iAnswers.load(), 0);
}

TEST(PasswordCheckPoolTest, ManySubmittersAtOnceEachGetTheirOwnAnswerOrARefusal)
{
    CPasswordCheckPool pool(4, 64);
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    // Every submission has its own link, and its index is the expected text: thread 2 with i = 7
    // uses link 107 and answers "107". An answer that reached the wrong link is thereby noticed.
    std::vector<SFakeLink> links(kThreads * kEach);
    std::atomic<int32_t> iTaken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
            {
                SFakeLink& link = links[static_cast<size_t>(t * kEach + i)];
                const std::string strAnswer = std::to_string(t * kEach + i);
                std::unique_ptr<IPasswordCheck> pCheck = std::make_unique<CLinkCheck>(link, nullptr, strAnswer);
                // Up to 400 checks meet 4 + 64 places and no gate holds them, so how many are
                // taken depends on timing. The test counts them and compares that with the
                // answers.
                if (pool.Submit(pCheck))
                    iTaken.fetch_add(1);
            }
        });
    }
    // Joined before waiting for idle, since the pool may also fall idle between two submissions.
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(pool.WaitUntilIdle(10000));
    EXPECT_LE(pool.GetLargestRunningCount(), 4);
    EXPECT_LE(pool.GetThreadCount(), 4);
    int32_t iAnswered = 0;
    for (size_t i = 0; i < links.size(); ++i)
    {
        EXPECT_LE(links[i].m_iAnswers.load(), 1);
        if (links[i].m_iAnswers.load() == 1)
        {
            EXPECT_EQ(links[i].m_strAnswer, std::to_string(i));
            ++iAnswered;
        }
        EXPECT_EQ(links[i].m_iRefs.load(), 1);
    }
    EXPECT_EQ(iAnswered, iTaken.load());
    // Without this, a pool that refused everything would pass.
    EXPECT_GT(iTaken.load(), 0);
}
