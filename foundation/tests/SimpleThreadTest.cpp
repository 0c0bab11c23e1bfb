/*
 * Runs real threads through CSimpleThread and CSimpleThreadDelegate and checks what passes in and
 * out of them: parameter, thread ids, exit code, trace frame, and the reports for a throw or a
 * failed creation. The CSimpleThread subclasses store what they see on the new thread in plain
 * members and then block on m_Go, which the test sets once it is ready. Those members have no
 * lock, so the tests read them only after a wait shows that the run has got past writing them.
 * Start comes first, then m_Go.Set, then the wait, then the checks.
 */
#include "foundation/SimpleThread.h"

#include "ConcurrencyTestTools.h"
#include "foundation/MutualExclusion.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

using namespace ConcurrencyTest;

namespace
{
class CProbeThread : public CSimpleThread
{
public:
    // Records everything before it waits on m_Go, but reads m_bThrow and m_dwResult after it, so a
    // test can still change those two until it calls Set.
    uint32_t Run(void* pParameter) override
    {
        m_pSeenParameter = pParameter;
        m_dwSeenID = GetCurrentThreadID();
        // Run opens no trace frame of its own, so the head of the list is expected to be the frame
        // the thread's entry code put there, and thus the outermost one too.
        STraceFrame* pFrame = GetAllocExVarsStorage()->m_pTraceHead;
        // A std::string can't be assigned from a null pointer, so a missing frame or tag becomes
        // an empty string and fails the later comparison instead of crashing the thread.
        m_strOutermostTag = pFrame && pFrame->m_szTag ? pFrame->m_szTag : "";
        m_bOutermostIsRecorded = pFrame == GetOutermostFrame();
        if (pFrame && pFrame->m_pFirstVariable)
            m_strFirstWatched = pFrame->m_pFirstVariable->m_szName;
        m_Go.Wait(WAIT_INFINITE);
        if (m_bThrow)
            throw std::runtime_error("probe failure");
        return m_dwResult;
    }

    void* m_pSeenParameter = nullptr;
    uint32_t m_dwSeenID = 0;
    std::string m_strOutermostTag;
    std::string m_strFirstWatched;
    bool m_bOutermostIsRecorded = false;
    CWaitableEvent m_Go;
    // Differs from the 1 of a throwing run and the 0 of a delegate, so the exit code shows which
    // path ended the thread.
    uint32_t m_dwResult = 7;
    bool m_bThrow = false;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a timed-out wait
// it therefore still queries and returns a code.
uint32_t WaitForExitCode(SKernelThread* pThread)
{
    EXPECT_EQ(WaitForKernelThread(pThread, 30000), WAIT_RESULT_SIGNALLED);
    // No test expects this value, so a query that fails without writing the code also shows up in
    // the caller's comparison.
    uint32_t dwExitCode = 12345;
    EXPECT_TRUE(GetKernelThreadExitCode(pThread, &dwExitCode));
    return dwExitCode;
}
}

TEST(SimpleThread, RunGetsTheParameterAndItsResultBecomesTheExitCode)
{
    CProbeThread thread;
    int iParameter = 0;
    uint32_t dwThreadID = 0;
    ASSERT_TRUE(thread.Start("probe", &iParameter, &dwThreadID));
    // Fetched while Run is still held at m_Go, so the handle is checked on a live thread.
    SKernelThread* pHandle = thread.GetThreadHandle();
    ASSERT_NE(pHandle, nullptr);
    thread.m_Go.Set();
    EXPECT_EQ(WaitForExitCode(pHandle), 7u);
    EXPECT_EQ(thread.m_pSeenParameter, &iParameter);
    EXPECT_NE(dwThreadID, 0u);
    EXPECT_EQ(thread.m_dwSeenID, dwThreadID);
    EXPECT_EQ(thread.GetThreadID(), dwThreadID);
    EXPECT_EQ(thread.m_strOutermostTag, "Win32 Thread Main");
    EXPECT_EQ(thread.m_strFirstWatched, "szThreadName");
    EXPECT_TRUE(thread.m_bOutermostIsRecorded);
    EXPECT_EQ(thread.GetLastError(), 0u);
}

namespace
{
// One object carrying two threads: each gets its own slot as parameter.
struct SRunSlot
{
    uint32_t m_dwSeenID = 0;
    CWaitableEvent m_Done;
};

// Both threads run on the same object and share m_Go. The test calls Set once, possibly before
// either thread has reached the wait, so it relies on the event staying signalled after one waiter
// has passed.
class CSlotThread : public CSimpleThread
{
public:
    uint32_t Run(void* pParameter) override
    {
        auto* pSlot = static_cast<SRunSlot*>(pParameter);
        pSlot->m_dwSeenID = GetCurrentThreadID();
        m_Go.Wait(WAIT_INFINITE);
        pSlot->m_Done.Set();
        return 3;
    }
    CWaitableEvent m_Go;
};
}

TEST(SimpleThread, ASecondStartClosesTheFirstHandleButNotTheFirstThread)
{
    CSlotThread thread;
    SRunSlot first, second;
    uint32_t dwFirst = 0, dwSecond = 0;
    ASSERT_TRUE(thread.Start("first", &first, &dwFirst));
    ASSERT_TRUE(thread.Start("second", &second, &dwSecond));
    EXPECT_NE(dwFirst, dwSecond);
    // After the second Start the object yields only the second thread's handle. The first thread
    // has to be followed through its slot's m_Done instead.
    SKernelThread* pSecond = thread.GetThreadHandle();
    thread.m_Go.Set();
    EXPECT_EQ(WaitForExitCode(pSecond), 3u);
    EXPECT_TRUE(first.m_Done.Wait(30000));  // the first thread ran to its end
    // Each thread wrote its id as it began; the field holds the last writer's.
    EXPECT_TRUE(thread.GetThreadID() == dwFirst || thread.GetThreadID() == dwSecond);
    EXPECT_EQ(first.m_dwSeenID, dwFirst);
    EXPECT_EQ(second.m_dwSeenID, dwSecond);
    // Nothing can wait on the first thread now its handle is gone, and it may
    // still be leaving Set: the slots stay alive until the kernel drops it.
    const std::string strTask = "/proc/self/task/" + std::to_string(dwFirst);
    // On Linux this directory entry exists as long as the thread does, and access returns 0 while
    // it is there. The loop polls every millisecond, up to 30000 times, so a stuck thread fails
    // the check after some 30 seconds rather than hanging the test.
    for (int i = 0; i < 30000 && access(strTask.c_str(), F_OK) == 0; ++i)
        usleep(1000);
    EXPECT_NE(access(strTask.c_str(), F_OK), 0);
}

TEST(SimpleThread, AThrowingRunEndsWithExitCodeOneAndAReport)
{
    CFatalReportCapture capture;
    CProbeThread thread;
    // Set before Start, so the new thread can't read the flag while it is being written.
    thread.m_bThrow = true;
    ASSERT_TRUE(thread.Start("thrower", nullptr));
    thread.m_Go.Set();
    EXPECT_EQ(WaitForExitCode(thread.GetThreadHandle()), 1u);
    EXPECT_TRUE(capture.AnyContains("Unhandled exception in thread \"thrower\": probe failure"));
}

namespace
{
class CDelegateTarget
{
public:
    // Returns nothing, so the exit code of 0 has to come from the delegate itself.
    void Work(void* pParameter) { m_pParameter = pParameter; }
    void* m_pParameter = nullptr;
};
}

TEST(SimpleThread, DelegateCallsTheMemberAndReturnsZero)
{
    CDelegateTarget target;
    CSimpleThreadDelegate<CDelegateTarget> thread(&target, &CDelegateTarget::Work);
    int iParameter = 0;
    ASSERT_TRUE(thread.Start("delegate", &iParameter));
    // Nothing holds this thread back, so Work may have finished by now. The handle must still give
    // the exit code of a thread that has already ended.
    EXPECT_EQ(WaitForExitCode(thread.GetThreadHandle()), 0u);
    EXPECT_EQ(target.m_pParameter, &iParameter);
}

TEST(SimpleThread, CreationFailureIsLoggedOnlyWhenLevelThreeIsTaken)
{
    // The same failure runs under two logger levels: at LOG_LEVEL_ERROR one line must arrive, one
    // level higher none, while the results of Start stay the same.
    for (int iLevel : {LOG_LEVEL_ERROR, LOG_LEVEL_ERROR + 1})
    {
        CRecordingTextLogger logger(iLevel);
        CServiceLoggerScope scope(&logger);
        CProbeThread thread;
        SetKernelThreadCreationFault(EAGAIN);
        // Starts out nonzero so that the check for 0 proves a failed Start writes the id.
        uint32_t dwThreadID = 99;
        const bool bStarted = thread.Start("doomed", nullptr, &dwThreadID);
        // Cleared before the first check, so an assertion that leaves the test early can't make
        // thread creation fail in later tests.
        SetKernelThreadCreationFault(0);
        EXPECT_FALSE(bStarted);
        EXPECT_EQ(dwThreadID, 0u);
        EXPECT_EQ(thread.GetLastError(), static_cast<uint32_t>(EAGAIN));
        EXPECT_EQ(thread.GetThreadHandle(), nullptr);
        const auto lines = logger.GetLines();
        if (iLevel == LOG_LEVEL_ERROR)
        {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, LOG_LEVEL_ERROR);
            // rfind with start position 0 can match only at the beginning, which makes this a
            // prefix test. The text after the error number is left unchecked.
            EXPECT_EQ(lines[0].second.rfind("Error creating thread \"doomed\": (" + std::to_string(EAGAIN) + ") ", 0),
                      0u)
                << lines[0].second;
        }
        else
            EXPECT_TRUE(lines.empty());
    }
}
