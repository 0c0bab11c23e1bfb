#include "net/SocketTrafficListener.h"
#include "net/ReliableConnection.h"
#include "net/tests/NetTestSupport.h"

#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nettest;

namespace
{
// A handler over one end of a socket pair; the test writes to the other end.
class CFakeHandler : public ISocketTrafficHandler
{
public:
    CFakeHandler(int iWanted, std::vector<std::string>* pJournal, std::mutex* pJournalMutex, const char* szName)
        : m_iWanted(iWanted), m_pJournal(pJournal), m_pJournalMutex(pJournalMutex), m_strName(szName)
    {
        int aiPair[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, aiPair);
        m_Socket = aiPair[0];
        m_Peer = aiPair[1];
    }
    ~CFakeHandler() override
    {
        close(m_Socket);
        close(m_Peer);
    }

    int GetWantedEvents() override
    {
        ++m_iAsked;
        if (m_pfnBlockInWanted)
            m_pfnBlockInWanted();
        return m_iWanted.load();
    }
    SOCKET GetSocket() override
    {
        if (m_pfnBlockInSocket)
            m_pfnBlockInSocket();
        return m_Socket;
    }
    intptr_t HandleInput() override
    {
        Note("in");
        char abBuffer[256];
        if (m_iReadLimit > 0)
            (void)!read(m_Socket, abBuffer, static_cast<size_t>(m_iReadLimit));
        else
        {
            while (read(m_Socket, abBuffer, sizeof(abBuffer)) > 0)
            {
            }
            if (errno == EAGAIN)
                NoteSocketInputExhausted(m_Socket);
        }
        m_InputThread = std::this_thread::get_id();
        if (m_pfnDuringInput)
            m_pfnDuringInput();
        m_bPendingTaken = false;
        if (m_iHeld > 0 && --m_iHeld > 0)
            m_bPendingTaken = NoteDispatchedInputPending();
        return 42;
    }
    void ProcessInput(intptr_t iValue) override
    {
        m_iProcessed = static_cast<int>(iValue);
        Note("process");
    }
    void HandleOutput() override
    {
        Note("out");
        m_OutputThread = std::this_thread::get_id();
        m_iWanted = SOCKET_WANTS_READ; // written once; wait for input again
    }
    void HandleError() override { Note("error"); }

    void Poke() { (void)!write(m_Peer, "x", 1); }
    void ClosePeer()
    {
        close(m_Peer);
        m_Peer = -1;
    }

    std::atomic<int> m_iWanted;
    std::atomic<int> m_iReadLimit{0}; // bytes one input reads; 0 reads all there is
    // Units of input the handler holds in its own buffer: each dispatch
    // handles one and tells of the rest.
    std::atomic<int> m_iHeld{0};
    std::atomic<bool> m_bPendingTaken{false};
    std::atomic<int> m_iAsked{0};
    std::atomic<int> m_iProcessed{0};
    std::thread::id m_InputThread;
    std::thread::id m_OutputThread;
    std::function<void()> m_pfnDuringInput;
    std::function<void()> m_pfnBlockInWanted;
    std::function<void()> m_pfnBlockInSocket;

private:
    void Note(const char* szWhat)
    {
        std::lock_guard lock(*m_pJournalMutex);
        m_pJournal->push_back(m_strName + ":" + szWhat);
    }

    int m_Socket;
    int m_Peer;
    std::vector<std::string>* m_pJournal;
    std::mutex* m_pJournalMutex;
    std::string m_strName;
};

// Every rule holds for both ways of waiting: poll (false) and the readiness set (true).
class SocketTrafficListenerTest : public testing::TestWithParam<bool>
{
protected:
    SocketTrafficListenerTest() : m_Loop(GetParam()) {}

    CFakeHandler* Make(int iWanted, const char* szName)
    {
        auto* pHandler = new AutoDeleteThreadObjectImpl<CFakeHandler>(iWanted, &m_Journal, &m_JournalMutex, szName);
        pHandler->AddRef();
        m_Handlers.push_back(pHandler);
        return pHandler;
    }
    ~SocketTrafficListenerTest() override
    {
        for (CFakeHandler* pHandler : m_Handlers)
        {
            m_Loop.GetManager()->RemoveHandler(pHandler);
            pHandler->Release();
        }
    }
    std::vector<std::string> Journal()
    {
        std::lock_guard lock(m_JournalMutex);
        return m_Journal;
    }

    CSocketTrafficListener m_Loop;
    std::vector<std::string> m_Journal;
    std::mutex m_JournalMutex;
    std::vector<CFakeHandler*> m_Handlers;
};
} // namespace

TEST_P(SocketTrafficListenerTest, NothingRegisteredReturnsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_NOTHING_TO_WAIT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_P(SocketTrafficListenerTest, QuietSocketEndsWithoutEventsAndCountsWaitTime)
{
    CFakeHandler* pHandler = Make(SOCKET_WANTS_READ, "a");
    m_Loop.GetManager()->AddHandler(pHandler);
    m_Loop.GetManager()->AddHandler(pHandler); // a second registration is ignored
    EXPECT_EQ(m_Loop.GetManager()->GetHandlerCount(), 1);
    EXPECT_EQ(m_Loop.Wait(30), SOCKET_WAIT_NO_EVENTS);
    EXPECT_GT(m_Loop.TakeWaitTime(), 0);
    EXPECT_EQ(m_Loop.TakeWaitTime(), 0);
    EXPECT_EQ(m_Loop.GetManager()->GetPassCounter(), 0);
}

TEST_P(SocketTrafficListenerTest, SocketThatWantsNothingIsNotWaitedOn)
{
    CFakeHandler* pHandler = Make(0, "a");
    m_Loop.GetManager()->AddHandler(pHandler);
    pHandler->Poke();
    EXPECT_EQ(m_Loop.Wait(1000), SOCKET_WAIT_NOTHING_TO_WAIT);
    EXPECT_TRUE(Journal().empty());
    EXPECT_GE(pHandler->m_iAsked.load(), 1);
}

TEST_P(SocketTrafficListenerTest, TwoThreadsOneSocketOneWaitsTheOtherGetsNothing)
{
    CFakeHandler* pHandler = Make(SOCKET_WANTS_READ, "a");
    m_Loop.GetManager()->AddHandler(pHandler);
    std::atomic<int> iFirst{0};
    // The waiter may find the socket taken by one of the other thread's
    // looks below before it waits itself, or its wait may end before the
    // poke comes on a loaded machine; it then waits again.
    std::thread waiter([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do
            iFirst = m_Loop.Wait(3000);
        while (iFirst != SOCKET_WAIT_DISPATCHED && std::chrono::steady_clock::now() < deadline);
    });
    // Once the waiter waits on the socket, another thread has nothing to
    // wait on (looks that come first, while the waiter is not yet waiting,
    // end at once without events).
    EXPECT_TRUE(WaitUntil([&] { return m_Loop.Wait(0) == SOCKET_WAIT_NOTHING_TO_WAIT; }));
    pHandler->Poke();
    waiter.join();
    EXPECT_EQ(iFirst.load(), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"a:in", "a:process"}));
    EXPECT_EQ(pHandler->m_iProcessed.load(), 42);
}

TEST_P(SocketTrafficListenerTest, InputBeforeOutputOnOneThreadAndOthersSkipMeanwhile)
{
    CFakeHandler* pHandler = Make(SOCKET_WANTS_READ | SOCKET_WANTS_WRITE, "a");
    std::atomic<int> iOtherResult{-1};
    // While the input is handled, another thread's wait must not see the socket.
    pHandler->m_pfnDuringInput = [&] { iOtherResult = std::async(std::launch::async, [&] { return m_Loop.Wait(200); }).get(); };
    m_Loop.GetManager()->AddHandler(pHandler);
    pHandler->Poke();
    EXPECT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"a:in", "a:process", "a:out"}));
    EXPECT_EQ(pHandler->m_InputThread, pHandler->m_OutputThread);
    EXPECT_EQ(pHandler->m_InputThread, std::this_thread::get_id());
    EXPECT_EQ(iOtherResult.load(), SOCKET_WAIT_NOTHING_TO_WAIT);
}

TEST_P(SocketTrafficListenerTest, LongestAgoServedGoesFirst)
{
    CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
    CFakeHandler* pB = Make(SOCKET_WANTS_READ, "b");
    m_Loop.GetManager()->AddHandler(pA);
    m_Loop.GetManager()->AddHandler(pB);
    // b is served in pass 1; a has not been served since it was added (pass 0).
    pB->Poke();
    ASSERT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
    // A socket added now counts as served in the current pass (1).
    CFakeHandler* pC = Make(SOCKET_WANTS_READ, "c");
    m_Loop.GetManager()->AddHandler(pC);
    pC->Poke();
    pB->Poke();
    pA->Poke();
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
    const std::vector<std::string> journal = Journal();
    ASSERT_EQ(journal.size(), 8u);
    // a (pass 0) first, then b and c (pass 1) in socket order.
    EXPECT_EQ(journal[2], "a:in");
    EXPECT_EQ(journal[4], "b:in");
    EXPECT_EQ(journal[6], "c:in");
}

TEST_P(SocketTrafficListenerTest, ErrorsComeBetweenInputsAndOutputs)
{
    CFakeHandler* pA = Make(SOCKET_WANTS_READ | SOCKET_WANTS_WRITE, "a");
    m_Loop.GetManager()->AddHandler(pA);
    pA->Poke();
    pA->ClosePeer(); // readable, hung up and writable at once
    ASSERT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"a:in", "a:process", "a:error", "a:out"}));
}

TEST_P(SocketTrafficListenerTest, BusyLockEndsTheWaitWithoutPolling)
{
    CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
    CFakeHandler* pB = Make(SOCKET_WANTS_READ, "b");
    m_Loop.GetManager()->AddHandler(pA);
    pA->Poke();
    std::atomic<bool> bHold{true};
    std::atomic<bool> bHolding{false};
    pB->m_pfnBlockInSocket = [&] {
        bHolding = true;
        while (bHold.load())
            std::this_thread::sleep_for(1ms);
    };
    // Registering b holds the loop's lock while it asks b for its socket.
    std::thread holder([&] { m_Loop.GetManager()->AddHandler(pB); });
    ASSERT_TRUE(WaitUntil([&] { return bHolding.load(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Loop.Wait(50), SOCKET_WAIT_NO_EVENTS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(Journal().empty()); // a was readable, but nothing was polled
    bHold = false;
    holder.join();
    pB->m_pfnBlockInSocket = nullptr;
    EXPECT_EQ(m_Loop.Wait(1000), SOCKET_WAIT_DISPATCHED);
}

TEST_P(SocketTrafficListenerTest, HandlersMayRegisterAndUnregisterDuringDispatch)
{
    CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
    CFakeHandler* pB = Make(SOCKET_WANTS_READ, "b");
    pA->m_pfnDuringInput = [&] {
        m_Loop.GetManager()->RemoveHandler(pA);
        m_Loop.GetManager()->AddHandler(pB);
    };
    m_Loop.GetManager()->AddHandler(pA);
    pA->Poke();
    ASSERT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(m_Loop.GetManager()->GetHandlerCount(), 1);
    pB->Poke();
    ASSERT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"a:in", "a:process", "b:in", "b:process"}));
}

TEST_P(SocketTrafficListenerTest, ManyThreadsNeverServeOneSocketTwiceAtOnce)
{
    constexpr int SOCKETS = 40;
    std::vector<CFakeHandler*> handlers;
    std::atomic<int> iInside{0};
    std::atomic<bool> bOverlap{false};
    std::atomic<int> iServed{0};
    for (int i = 0; i < SOCKETS; ++i)
    {
        CFakeHandler* pHandler = Make(SOCKET_WANTS_READ, "s");
        handlers.push_back(pHandler);
    }
    std::vector<std::atomic<int>> busy(SOCKETS);
    for (int i = 0; i < SOCKETS; ++i)
    {
        handlers[i]->m_pfnDuringInput = [&, i] {
            if (busy[i].fetch_add(1) != 0)
                bOverlap = true;
            std::this_thread::sleep_for(200us);
            busy[i].fetch_sub(1);
            ++iServed;
        };
        m_Loop.GetManager()->AddHandler(handlers[i]);
    }
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            while (!bStop.load())
                if (m_Loop.Wait(10) >= SOCKET_WAIT_NOTHING_TO_WAIT)
                    std::this_thread::sleep_for(1ms);
        });
    for (int iRound = 0; iRound < 50; ++iRound)
    {
        for (CFakeHandler* pHandler : handlers)
            pHandler->Poke();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(WaitUntil([&] { return iServed.load() >= 50; }));
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    (void)iInside;
    EXPECT_FALSE(bOverlap.load());
}

// A socket that wanted nothing and now wants to read is found within a
// sweep, and one whose wanted events change while it waits is waited on
// for the new ones.
TEST_P(SocketTrafficListenerTest, ChangedWantedEventsAreNoticed)
{
    CFakeHandler* pA = Make(0, "a");
    m_Loop.GetManager()->AddHandler(pA);
    pA->Poke();
    EXPECT_EQ(m_Loop.Wait(30), SOCKET_WAIT_NOTHING_TO_WAIT);
    pA->m_iWanted = SOCKET_WANTS_READ;
    ASSERT_TRUE(WaitUntil([&] { return m_Loop.Wait(30) == SOCKET_WAIT_DISPATCHED; }));
    EXPECT_EQ(Journal(), (std::vector<std::string>{"a:in", "a:process"}));
    // Now it waits for input only; output is wanted while it waits.
    std::atomic<int> iResult{0};
    std::thread waiter([&] { iResult = m_Loop.Wait(2000); });
    std::this_thread::sleep_for(20ms);
    pA->m_iWanted = SOCKET_WANTS_READ | SOCKET_WANTS_WRITE;
    waiter.join();
    if (iResult.load() != SOCKET_WAIT_DISPATCHED)
    {
        ASSERT_TRUE(WaitUntil([&] { return m_Loop.Wait(30) == SOCKET_WAIT_DISPATCHED; }));
    }
    EXPECT_EQ(Journal().back(), "a:out");
}

// The sweep asks every waiting handler what it wants without holding the
// loop's lock: while it is held up in one handler, another thread waits and
// serves the socket that became readable meanwhile.
TEST_P(SocketTrafficListenerTest, TheSweepDoesNotHoldTheLoopWhileItAsksTheHandlers)
{
    if (!GetParam())
        GTEST_SKIP() << "poll asks each socket at every wait; there is no sweep";
    CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
    CFakeHandler* pB = Make(SOCKET_WANTS_READ, "b");
    m_Loop.GetManager()->AddHandler(pA);
    m_Loop.GetManager()->AddHandler(pB);
    std::atomic<bool> bHold{true};
    std::atomic<bool> bHolding{false};
    pA->m_pfnBlockInWanted = [&] {
        bHolding = true;
        while (bHold.load())
            std::this_thread::sleep_for(1ms);
    };
    // a never becomes readable: only the sweep asks it again.
    std::thread sweeper([&] {
        while (!bHolding.load())
            m_Loop.Wait(10);
    });
    ASSERT_TRUE(WaitUntil([&] { return bHolding.load(); }));
    pB->Poke();
    EXPECT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"b:in", "b:process"}));
    bHold = false;
    sweeper.join();
    pA->m_pfnBlockInWanted = nullptr;
}

// Input a handler leaves unread is reported again, one dispatch at a time.
// One wait takes a few of the ready sockets, not all of them: while a thread
// handles its share (a status relayed to a hundred viewers takes a
// millisecond or more), another thread serves the rest instead of their
// waiting one behind the other.
TEST_P(SocketTrafficListenerTest, ReadySocketsAreLeftForOtherThreadsWhileOneHandlesItsShare)
{
    if (!GetParam())
        GTEST_SKIP() << "poll hands every ready socket of a wait to its thread";
    constexpr int SOCKETS = 8;
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bFirstHeld{false};
    std::atomic<int> iHandled{0};
    const std::string aNames[SOCKETS] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (int i = 0; i < SOCKETS; ++i)
    {
        CFakeHandler* pHandler = Make(SOCKET_WANTS_READ, aNames[i].c_str());
        pHandler->m_pfnDuringInput = [&] {
            ++iHandled;
            bool bExpected = false;
            // Held past the test's own wait below, which bounds a failure.
            if (bFirstHeld.compare_exchange_strong(bExpected, true))
                WaitUntil([&] { return bRelease.load(); }, 60000ms);
        };
        m_Loop.GetManager()->AddHandler(pHandler);
        pHandler->Poke();
    }
    std::thread first([&] { m_Loop.Wait(1000); });
    ASSERT_TRUE(WaitUntil([&] { return bFirstHeld.load(); }));
    const bool bServedMeanwhile = WaitUntil([&] {
        m_Loop.Wait(10);
        return iHandled.load() > 1;
    });
    bRelease = true;
    first.join();
    EXPECT_TRUE(bServedMeanwhile);
    EXPECT_TRUE(WaitUntil([&] {
        m_Loop.Wait(10);
        return iHandled.load() == SOCKETS;
    }));
}

TEST_P(SocketTrafficListenerTest, InputLeftUnreadIsReportedAgain)
{
    CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
    pA->m_iReadLimit = 1;
    m_Loop.GetManager()->AddHandler(pA);
    pA->Poke();
    pA->Poke();
    pA->Poke();
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(m_Loop.Wait(1000), SOCKET_WAIT_DISPATCHED) << i;
    EXPECT_EQ(m_Loop.Wait(50), SOCKET_WAIT_NO_EVENTS);
    EXPECT_EQ(Journal().size(), 6u);
}

// A handler that took all the socket had into a buffer of its own and
// handles a part per dispatch is dispatched again without a report until it
// tells of nothing more (the readiness set only; the poll loop declines and
// the handler must read on).
TEST_P(SocketTrafficListenerTest, InputHeldByTheHandlerIsDispatchedAgainWithoutAReport)
{
    CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
    CFakeHandler* pB = Make(SOCKET_WANTS_READ, "b");
    m_Loop.GetManager()->AddHandler(pA);
    m_Loop.GetManager()->AddHandler(pB);
    pA->m_iHeld = 4;
    pA->Poke();
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(m_Loop.Wait(1000), SOCKET_WAIT_DISPATCHED);
    EXPECT_EQ(pA->m_bPendingTaken.load(), GetParam());
    if (!GetParam())
    {
        EXPECT_EQ(m_Loop.Wait(50), SOCKET_WAIT_NO_EVENTS);
        return;
    }
    // The other socket's input is served beside the held input.
    pB->Poke();
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(m_Loop.Wait(1000), SOCKET_WAIT_DISPATCHED) << i;
    EXPECT_EQ(pA->m_iHeld.load(), 0);
    EXPECT_FALSE(pA->m_bPendingTaken.load());
    EXPECT_EQ(m_Loop.Wait(50), SOCKET_WAIT_NO_EVENTS);
    const std::vector<std::string> journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "a:in"), 4);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "b:in"), 1);
}

// Input that arrives while its socket is dispatched, after the handler read
// all there was, is served by a later wait; also when another thread's wait
// saw it meanwhile.
TEST_P(SocketTrafficListenerTest, InputArrivingDuringItsDispatchIsServedAfterwards)
{
    for (bool bOtherWaits : {false, true})
    {
        CFakeHandler* pA = Make(SOCKET_WANTS_READ, bOtherWaits ? "b" : "a");
        std::atomic<int> iOtherResult{-1};
        std::atomic<bool> bFirst{true};
        pA->m_pfnDuringInput = [&] {
            if (!bFirst.exchange(false))
                return;
            pA->Poke();
            if (bOtherWaits)
                iOtherResult = std::async(std::launch::async, [&] { return m_Loop.Wait(100); }).get();
        };
        m_Loop.GetManager()->AddHandler(pA);
        // A quiet socket gives the other thread something to wait on, so
        // that its wait takes the report of a's new input.
        CFakeHandler* pQuiet = Make(SOCKET_WANTS_READ, "quiet");
        if (bOtherWaits)
            m_Loop.GetManager()->AddHandler(pQuiet);
        pA->Poke();
        ASSERT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
        if (bOtherWaits)
        {
            // The other wait never dispatches a socket being dispatched.
            EXPECT_NE(iOtherResult.load(), SOCKET_WAIT_DISPATCHED);
        }
        ASSERT_EQ(m_Loop.Wait(2000), SOCKET_WAIT_DISPATCHED);
        EXPECT_EQ(m_Loop.Wait(50), SOCKET_WAIT_NO_EVENTS);
        m_Loop.GetManager()->RemoveHandler(pA);
        m_Loop.GetManager()->RemoveHandler(pQuiet);
    }
    EXPECT_EQ(Journal(), (std::vector<std::string>{"a:in", "a:process", "a:in", "a:process", "b:in", "b:process",
                                                   "b:in", "b:process"}));
}

// Telling a report taken before a socket was given back from a later one
// must not depend on the clock: with the stopwatch's ticks standing still,
// a socket served once is served again for each new input.
TEST_P(SocketTrafficListenerTest, SocketsAreServedAgainWhileTheClockStandsStill)
{
    SetStopwatchRawTicksSource([]() -> int64_t { return 1000; });
    CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
    m_Loop.GetManager()->AddHandler(pA);
    int iDispatched = 0;
    for (int i = 0; i < 3; ++i)
    {
        pA->Poke();
        iDispatched += m_Loop.Wait(1000) == SOCKET_WAIT_DISPATCHED;
    }
    SetStopwatchRawTicksSource(nullptr);
    EXPECT_EQ(iDispatched, 3);
    EXPECT_EQ(Journal().size(), 6u);
}

// What the handlers of one pass send to other links is gathered for the whole
// pass: a call kept for the gathering's end, made by the first handler, runs
// after the last one; once the pass has gathered for 2 ms it runs right after
// the handler that used the time up, before its socket is given back (the
// clock is the test's).
TEST_P(SocketTrafficListenerTest, APassGathersItsHandlersSendsForUpTo2Ms)
{
    struct SCase
    {
        const char* m_szName;
        int64_t m_llFirstHandlerMicroseconds;
        std::vector<std::string> m_Expected;
    };
    const SCase aCases[] = {
        {"short pass", 100, {"a:in", "a:process", "b:in", "b:process", "end"}},
        {"first handler takes 3 ms", 3000, {"a:in", "end", "a:process", "b:in", "b:process"}},
    };
    static std::atomic<int64_t> s_llNow{1000000};
    SetStopwatchRawTicksSource([]() -> int64_t { return s_llNow.load(); });
    for (const SCase& test : aCases)
    {
        SCOPED_TRACE(test.m_szName);
        {
            std::lock_guard lock(m_JournalMutex);
            m_Journal.clear();
        }
        CFakeHandler* pA = Make(SOCKET_WANTS_READ, "a");
        CFakeHandler* pB = Make(SOCKET_WANTS_READ, "b");
        struct SEnd
        {
            std::vector<std::string>* m_pJournal;
            std::mutex* m_pMutex;
        } end{&m_Journal, &m_JournalMutex};
        bool bKept = false;
        pA->m_pfnDuringInput = [&] {
            bKept = CGatheredSends::CallAtEnd(
                [](void* pParameter) {
                    auto* pEnd = static_cast<SEnd*>(pParameter);
                    std::lock_guard lock(*pEnd->m_pMutex);
                    pEnd->m_pJournal->push_back("end");
                },
                &end);
            s_llNow += MicrosecondsToTicks(test.m_llFirstHandlerMicroseconds);
        };
        m_Loop.GetManager()->AddHandler(pA);
        m_Loop.GetManager()->AddHandler(pB);
        pA->Poke();
        pB->Poke();
        // Both reported by one wait: a was added first, so it goes first.
        ASSERT_TRUE(WaitUntil([&] { return m_Loop.Wait(1000) == SOCKET_WAIT_DISPATCHED; }));
        EXPECT_TRUE(bKept);
        EXPECT_EQ(Journal(), test.m_Expected);
        m_Loop.GetManager()->RemoveHandler(pA);
        m_Loop.GetManager()->RemoveHandler(pB);
    }
    SetStopwatchRawTicksSource(nullptr);
}

INSTANTIATE_TEST_SUITE_P(WaysOfWaiting, SocketTrafficListenerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "ReadinessSet" : "Poll"; });
