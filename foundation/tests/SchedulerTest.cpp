/*
 * Drives the scheduler and its heap of job entries and checks when tasks run, when they learn that
 * they were aborted, and what the queue reports. With a CFakeClock a test moves time by hand and
 * polls, so results do not depend on the machine; the tests of sleeping and of many threads use
 * real time. SSchedulerRef holds the reference that keeps a scheduler alive. Its release aborts
 * the tasks still queued, so a task object that may be left in the queue has to be declared before
 * it.
 */
#include "foundation/Scheduler.h"

#include "ConcurrencyTestTools.h"
#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ConcurrencyTest;

namespace
{
// A scheduler whose lock a test can hold from another thread.
class CTestScheduler : public CScheduler
{
public:
    CMutualExclusion& Mutex() { return m_Mutex; }
};

using CSchedulerObject = AutoDeleteThreadObjectImpl<CTestScheduler>;

// The stopwatch reads this clock while a CFakeClock lives, so due times are
// reached by advancing it, not by waiting.
std::atomic<int64_t> g_llFakeTicks{1000000};

class CFakeClock
{
public:
    // The ticks are a global, so the lambda needs no capture and no pointer to this object.
    CFakeClock() { SetStopwatchRawTicksSource([] { return g_llFakeTicks.load(); }); }
    // The real clock must come back, because later tests sleep in real time.
    ~CFakeClock() { SetStopwatchRawTicksSource(nullptr); }
    // The counter is not set back between tests, so a test can rely on differences only, not on a
    // starting value.
    void Advance(int64_t llMicroseconds) { g_llFakeTicks += MicrosecondsToTicks(llMicroseconds); }
};

// Holds a scheduler reference for the test's length.
struct SSchedulerRef
{
    // The new object has a count of zero; this reference is the one the destructor gives up.
    SSchedulerRef() : m_pScheduler(new CSchedulerObject()) { m_pScheduler->AddRef(); }
    ~SSchedulerRef() { m_pScheduler->Release(); }
    CSchedulerObject* operator->() { return m_pScheduler; }
    CSchedulerObject* Get() { return m_pScheduler; }
    CSchedulerObject* m_pScheduler;
};

// Records its runs and aborts by name; may ask for re-arming.
class CRecordingTask : public IScheduledTask
{
public:
    // The parameter must be a C string. Text and value form the record, so g_szA with 1 is noted
    // as "a1".
    void Execute(IScheduler*, void* pParameter, int32_t iValue, bool* pbRearm) override
    {
        m_Runs.push_back(static_cast<const char*>(pParameter) + std::to_string(iValue));
        // Each run uses up one re-arm. At zero the flag is left alone and the task ends.
        if (m_iRearms > 0)
        {
            --m_iRearms;
            *pbRearm = true;
        }
    }
    void OnAborted(IScheduler*, void* pParameter, int32_t iValue) override
    {
        m_Aborts.push_back(static_cast<const char*>(pParameter) + std::to_string(iValue));
        // One locked call is enough to leave the flag false for good. IsLocked does not tell whose
        // lock it is, so the check means something only while no other thread uses the scheduler.
        if (m_pMutexToCheck)
            m_bMutexWasFree = m_bMutexWasFree && !m_pMutexToCheck->IsLocked();
    }

    std::vector<std::string> m_Runs;
    std::vector<std::string> m_Aborts;
    int m_iRearms = 0;
    CMutualExclusion* m_pMutexToCheck = nullptr;
    bool m_bMutexWasFree = true;
};

// Tasks take their parameter as a plain void*, so these arrays are not const. The same pointers
// are handed in again to find or remove a task.
char g_szA[] = "a";
char g_szB[] = "b";

// Shared by the tests, so each one that counts sets it to zero first.
int g_iFunctionRuns = 0;
void CountingFunction(IScheduler*, void*, int32_t, bool*)
{
    ++g_iFunctionRuns;
}
}

TEST(JobEntriesHeap, PopsInDueOrderAndGrowsByHalf)
{
    CJobEntriesHeap heap;
    EXPECT_EQ(heap.GetCapacity(), 50);
    // The fixed seed gives the same sequence in every run.
    std::mt19937 random(7);
    std::vector<int64_t> dues;
    for (int i = 0; i < 1000; ++i)
    {
        SJobEntry entry{};
        // A thousand entries share at most 500 values. Only due times are compared below, so the
        // order among equal ones is left open.
        entry.m_llDueTicks = static_cast<int64_t>(random() % 500);  // many equal due times
        entry.m_iState = JOB_ENTRY_VALID;
        entry.m_iSerial = i + 1;
        dues.push_back(entry.m_llDueTicks);
        heap.Push(entry);
        // This was the 51st entry, the first beyond 50 places: half of 50 is added, making 75.
        if (i == 50)
        {
            EXPECT_EQ(heap.GetCapacity(), 75);
        }
    }
    std::sort(dues.begin(), dues.end());
    for (int64_t llDue : dues)
    {
        ASSERT_FALSE(heap.IsEmpty());
        EXPECT_EQ(heap.Top().m_llDueTicks, llDue);
        heap.Pop();
    }
    EXPECT_TRUE(heap.IsEmpty());
}

// Tick counts may wrap, so the sign of the difference decides which is earlier. INT64_MIN + 5 lies
// 11 ticks after INT64_MAX - 5, although it is the far smaller number.
TEST(JobEntriesHeap, OrdersBySignedDifferenceAcrossAWrap)
{
    CJobEntriesHeap heap;
    SJobEntry entry{};
    entry.m_iState = JOB_ENTRY_VALID;
    entry.m_llDueTicks = INT64_MIN + 5;  // wrapped: after the next one
    heap.Push(entry);
    entry.m_llDueTicks = INT64_MAX - 5;
    heap.Push(entry);
    EXPECT_EQ(heap.Top().m_llDueTicks, INT64_MAX - 5);
    heap.Pop();
    EXPECT_EQ(heap.Top().m_llDueTicks, INT64_MIN + 5);
    // The remaining entry is still 6 ticks away at INT64_MAX. A plain comparison would already
    // call it due.
    EXPECT_EQ(heap.CountDue(INT64_MAX), 0);
    EXPECT_EQ(heap.CountDue(INT64_MIN + 5), 1);
}

TEST(JobEntriesHeap, ShiftKeepsEachRemainingWait)
{
    CJobEntriesHeap heap;
    for (int64_t llDue : {100, 300, 200})
    {
        SJobEntry entry{};
        entry.m_iState = JOB_ENTRY_VALID;
        entry.m_llDueTicks = llDue;
        heap.Push(entry);
    }
    // The due times become 50, 250 and 150, so one is due at 50 and all three at 250.
    heap.ShiftDueTimes(50);
    EXPECT_EQ(heap.CountDue(49), 0);
    EXPECT_EQ(heap.CountDue(50), 1);
    EXPECT_EQ(heap.CountDue(250), 3);
}

// Rounding goes up so that a sleeper does not wake before the task is due: 1 microsecond becomes 1
// millisecond and 1001 become 2. Overdue tasks give 0, and the limit caps the rest.
TEST(Scheduler, WaitsRoundUpToWholeMillisecondsWithinTheLimit)
{
    struct SCase
    {
        int64_t m_llMicroseconds;
        uint32_t m_dwLimit;
        uint32_t m_dwExpected;
    };
    const SCase cases[] = {
        {-5, 100, 0},   {0, 100, 0},     {1, 100, 1},        {999, 100, 1},
        {1000, 100, 1}, {1001, 100, 2},  {99500, 100, 100},  {250000, 100, 100},
        {1, 0, 0},      {INT64_MAX / 2, WAIT_INFINITE - 1, WAIT_INFINITE - 1},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(WaitMillisecondsUntil(c.m_llMicroseconds, c.m_dwLimit), c.m_dwExpected) << c.m_llMicroseconds;
}

// The limit is in milliseconds and the result in microseconds, so a limit of 100 caps 250000 at
// 100000. Something already due still gives 1, and only a zero limit gives 0. WAIT_INFINITE sets
// no cap.
TEST(Scheduler, WaitsForTheNextTaskToTheMicrosecondWithinTheLimit)
{
    struct SCase
    {
        int64_t m_llMicroseconds;
        uint32_t m_dwLimit;
        uint64_t m_ullExpected;
    };
    const SCase cases[] = {
        {-5, 100, 1},     {0, 100, 1},          {1, 100, 1},
        {250, 100, 250},  {1001, 100, 1001},    {250000, 100, 100000},
        {250, 0, 0},      {INT64_MAX / 2, WAIT_INFINITE, INT64_MAX / 2},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(WaitMicrosecondsUntil(c.m_llMicroseconds, c.m_dwLimit), c.m_ullExpected) << c.m_llMicroseconds;
}

TEST(Scheduler, RunsTasksInDueOrder)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    // Scheduled in reverse, so the order of the runs must come from the due times.
    scheduler->Schedule(2000, "late", &task, nullptr, nullptr, g_szA, 2);
    scheduler->Schedule(1000, "early", &task, nullptr, nullptr, g_szA, 1);
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_IDLE);
    EXPECT_TRUE(task.m_Runs.empty());
    clock.Advance(1000);
    // Counting what is due runs nothing; the following poll still finds the task.
    EXPECT_EQ(scheduler->CountDueTasks(), 1);
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(task.m_Runs, std::vector<std::string>({"a1"}));
    clock.Advance(1000);
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(task.m_Runs, std::vector<std::string>({"a1", "a2"}));
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

TEST(Scheduler, ZeroDelayRunsOnTheNextPollWithTaskAndFunction)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    g_iFunctionRuns = 0;
    // One entry can carry a task object and a function, and both are called in the same run.
    scheduler->Schedule(0, "both", &task, CountingFunction, nullptr, g_szB, 7);
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(task.m_Runs, std::vector<std::string>({"b7"}));
    EXPECT_EQ(g_iFunctionRuns, 1);
}

TEST(Scheduler, RearmedTaskKeepsItsDelayAndGetsANewSerial)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    task.m_iRearms = 1;
    scheduler->Schedule(500, "periodic", &task, nullptr, nullptr, g_szA, 0);
    char szDump[512];
    // The serial can be seen only in the dump, as the number in brackets. The delay of 500
    // microseconds is shown there as 0.001 seconds.
    int iLength = scheduler->DumpQueue(szDump, sizeof(szDump));
    ASSERT_GT(iLength, 0);
    EXPECT_NE(std::string(szDump, iLength).find("[1] periodic: 0.001 seconds [rt="), std::string::npos)
        << std::string(szDump, iLength);

    clock.Advance(500);
    scheduler->Poll();
    ASSERT_EQ(task.m_Runs.size(), 1u);
    iLength = scheduler->DumpQueue(szDump, sizeof(szDump));
    const std::string strDump(szDump, iLength);
    // The re-armed entry is a new one with serial 2, and no entry with serial 1 is left.
    EXPECT_NE(strDump.find("[2] periodic:"), std::string::npos) << strDump;
    EXPECT_EQ(strDump.find("[1] periodic:"), std::string::npos) << strDump;

    // The full delay of 500 applies again: nothing runs after 499 microseconds, and one more makes
    // the task due.
    clock.Advance(499);
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_IDLE);
    EXPECT_EQ(task.m_Runs.size(), 1u);
    clock.Advance(1);
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(task.m_Runs.size(), 2u);
    EXPECT_EQ(scheduler->GetQueueLength(), 0);  // the second run did not re-arm
}

TEST(Scheduler, RemoveTasksByOwnerAbortsEachEntryOutsideTheLock)
{
    CFakeClock clock;
    CRecordingTask task, other;
    SSchedulerRef scheduler;
    // Lets OnAborted check that the scheduler does not hold its lock while it calls back, so that
    // a callback may use the scheduler.
    task.m_pMutexToCheck = &scheduler->Mutex();
    for (int i = 0; i < 3; ++i)
        scheduler->Schedule(1000 + i, "mine", &task, nullptr, nullptr, g_szA, i);
    scheduler->Schedule(1000, "other", &other, nullptr, nullptr, g_szB, 0);
    EXPECT_TRUE(scheduler->FindTask(&task, nullptr));
    EXPECT_EQ(scheduler->RemoveTasks(&task, nullptr), 3);
    EXPECT_EQ(task.m_Aborts.size(), 3u);
    EXPECT_TRUE(task.m_bMutexWasFree);
    EXPECT_FALSE(scheduler->FindTask(&task, nullptr));
    EXPECT_TRUE(scheduler->FindTask(&other, nullptr));
    // Passes every due time, so a removed entry that was still live would run now.
    clock.Advance(2000);
    scheduler->Poll();
    EXPECT_TRUE(task.m_Runs.empty());
    EXPECT_EQ(other.m_Runs, std::vector<std::string>({"b0"}));
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

TEST(Scheduler, RemoveWithArgumentsTakesOnlyTheFirstMatch)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    scheduler->Schedule(1000, "x", &task, nullptr, nullptr, g_szA, 1);
    scheduler->Schedule(1001, "x", &task, nullptr, nullptr, g_szA, 1);
    scheduler->Schedule(1002, "x", &task, nullptr, nullptr, g_szB, 1);
    // Task and parameter match but the value does not, so nothing is removed.
    EXPECT_FALSE(scheduler->RemoveTasks(&task, nullptr, g_szA, 2));
    // Two entries fit these arguments and one goes. The abort comes within the call, and the twin
    // stays findable.
    EXPECT_TRUE(scheduler->RemoveTasks(&task, nullptr, g_szA, 1));
    EXPECT_EQ(task.m_Aborts, std::vector<std::string>({"a1"}));
    EXPECT_TRUE(scheduler->FindTask(&task, nullptr, g_szA, 1));
    // The length counts entries marked as removed too: two live ones and one marked.
    EXPECT_EQ(scheduler->GetQueueLength(), 3);  // the removed entry stays until popped
    EXPECT_EQ(scheduler->GetInvalidItemsCount(), 1);
    clock.Advance(5000);
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(task.m_Runs, std::vector<std::string>({"a1", "b1"}));
    EXPECT_EQ(scheduler->GetInvalidItemsCount(), 0);
}

// Twelve entries with seven removed leave five, so the seventh removal makes the marked ones the
// majority and clears them out. The second block shows that a majority is not sufficient: with
// nine entries, eight marked ones stay beside the single live one, so a short queue is left as it
// is.
TEST(Scheduler, CompactsOnlyWhenRemovedEntriesOutnumberTheRest)
{
    CFakeClock clock;
    {
        CRecordingTask task;
        SSchedulerRef scheduler;
        for (int i = 0; i < 12; ++i)
            scheduler->Schedule(1000 + i, "c", &task, nullptr, nullptr, g_szA, i);
        for (int i = 0; i < 7; ++i)
            scheduler->RemoveTasks(&task, nullptr, g_szA, i);
        EXPECT_EQ(scheduler->GetQueueLength(), 5);
        EXPECT_EQ(scheduler->GetInvalidItemsCount(), 0);
        clock.Advance(2000);
        scheduler->Poll();
        EXPECT_EQ(task.m_Runs, std::vector<std::string>({"a7", "a8", "a9", "a10", "a11"}));
    }
    {
        CRecordingTask task;
        SSchedulerRef scheduler;
        for (int i = 0; i < 9; ++i)
            scheduler->Schedule(1000 + i, "c", &task, nullptr, nullptr, g_szA, i);
        for (int i = 0; i < 8; ++i)
            scheduler->RemoveTasks(&task, nullptr, g_szA, i);
        EXPECT_EQ(scheduler->GetQueueLength(), 9);
        EXPECT_EQ(scheduler->GetInvalidItemsCount(), 8);
    }
}

TEST(Scheduler, PollReturnsAtOnceWhileAnotherThreadHoldsTheScheduler)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    scheduler->Schedule(0, "due", &task, nullptr, nullptr, g_szA, 0);
    CWaitableEvent locked, release;
    std::thread holder([&] {
        CMutualExclusionLock lock(scheduler->Mutex());
        locked.Set();
        release.Wait(WAIT_INFINITE);
    });
    // Without this the poll could come before the holder has the lock, and the task would run.
    locked.Wait(WAIT_INFINITE);
    // The task is due, yet the poll reports idle instead of waiting. A poll that blocked would
    // hang the test, because the holder is let go only afterwards.
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_IDLE);
    EXPECT_TRUE(task.m_Runs.empty());
    release.Set();
    holder.join();
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(task.m_Runs.size(), 1u);
}

TEST(Scheduler, PollOfEmptyAndOfRemovedOnlyQueues)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_IDLE);
    scheduler->Schedule(10, "gone", &task, nullptr, nullptr, g_szA, 0);
    scheduler->RemoveTasks(&task, nullptr, g_szA, 0);
    // Dropping a removed entry counts as work although nothing ran. The clock has not moved, so
    // such an entry leaves the front of the queue before its due time.
    EXPECT_EQ(scheduler->Poll(), SCHEDULER_POLL_WORKED);
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
    int64_t llNext = -1;
    // With no task left the call returns false and leaves the output untouched, hence the -1 put
    // in before.
    EXPECT_FALSE(scheduler->GetTimeToNextTask(&llNext));
    EXPECT_EQ(llNext, -1);
}

TEST(Scheduler, GetTimeToNextTaskRunsDueTasksFirst)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    scheduler->Schedule(0, "now", &task, nullptr, nullptr, g_szA, 0);
    scheduler->Schedule(5000, "later", &task, nullptr, nullptr, g_szA, 1);
    int64_t llNext = 0;
    // The due task runs inside this call, so the answer is the wait for the one behind it.
    ASSERT_TRUE(scheduler->GetTimeToNextTask(&llNext));
    EXPECT_EQ(llNext, 5000);
    EXPECT_EQ(task.m_Runs, std::vector<std::string>({"a0"}));
}

TEST(Scheduler, BurstsAreLoggedAtPowersOfTwoFrom32)
{
    CFakeClock clock;
    CRecordingTextLogger logger(LOG_LEVEL_WARNING);
    // Sends the service log to the recording logger while this scope lives.
    CServiceLoggerScope scope(&logger);
    SSchedulerRef scheduler;
    g_iFunctionRuns = 0;
    for (int i = 0; i < 64; ++i)
        scheduler->Schedule(0, "burst", nullptr, CountingFunction, nullptr, nullptr, 0);
    scheduler->Poll();
    EXPECT_EQ(g_iFunctionRuns, 64);
    EXPECT_TRUE(logger.GetLines().empty());  // off by default

    scheduler->SetLogBursts(true);
    for (int i = 0; i < 70; ++i)
        scheduler->Schedule(0, "burst", nullptr, CountingFunction, nullptr, nullptr, 0);
    // Seventy tasks in one poll pass 32 and 64 but not 128, which gives two progress lines and a
    // closing line with the total.
    scheduler->Poll();
    const auto lines = logger.GetLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, "Executing tasks (32) Last is \"burst\".");
    EXPECT_EQ(lines[1].second, "Executing tasks (64) Last is \"burst\".");
    EXPECT_EQ(lines[2].second, "Tasks execution end (70).");
    for (const auto& line : lines)
        EXPECT_EQ(line.first, LOG_LEVEL_WARNING);
}

TEST(Scheduler, DumpQueueRefusesABufferTooSmallForTheHeader)
{
    CFakeClock clock;
    SSchedulerRef scheduler;
    char szDump[16];
    // The fixed start of the header alone is 22 characters, so 16 bytes cannot hold it and the
    // result is 0.
    EXPECT_EQ(scheduler->DumpQueue(szDump, sizeof(szDump)), 0);
    char szLarge[256];
    const int iLength = scheduler->DumpQueue(szLarge, sizeof(szLarge));
    ASSERT_GT(iLength, 0);
    EXPECT_EQ(std::string(szLarge, iLength).rfind("Job Entries Heap Time=", 0), 0u);
    // The text compared is twelve characters long, line end included.
    EXPECT_EQ(std::string(szLarge, iLength).substr(iLength - 12), " Removed=0\r\n");
}

TEST(Scheduler, DumpQueueListsTheValidEntriesWithTheirDelays)
{
    CFakeClock clock;
    CRecordingTask task;
    SSchedulerRef scheduler;
    // Moves the scheduler's time off zero, so that the printed current and due times differ from
    // the bare delays.
    clock.Advance(7);
    // Scheduled in rising order of delay, so heap-array order is this order.
    struct
    {
        // In microseconds. 4999999 is still written as a fraction and rounds to 5.000, while
        // 5000000 switches to the duration text.
        int64_t llDelay;
        const char* szName;
        const char* szDelayText;
    } const cases[] = {
        {0, "now", "0.000 seconds"},
        {250000, "quarter", "0.250 seconds"},
        {4999999, "removed", "5.000 seconds"},
        {4999999, "fraction", "5.000 seconds"},  // the last delay written in seconds with a fraction
        {5000000, "five", "5 seconds"},          // from here on the duration text
        {90000000, "ninety", "1 minutes and 30 seconds"},
        {7200000000LL, "two hours", "2 hours"},
    };
    int iValue = 0;
    for (const auto& c : cases)
        scheduler->Schedule(c.llDelay, c.szName, &task, nullptr, nullptr, g_szA, iValue++);
    // Value 2 is the entry named "removed". It shares its delay with "fraction", so only its being
    // marked can keep it out of the list.
    ASSERT_TRUE(scheduler->RemoveTasks(&task, nullptr, g_szA, 2));

    // The dump counts from the creation of the scheduler, not from the raw clock, and 7
    // microseconds have passed since then.
    const int64_t llNow = MicrosecondsToTicks(7);
    std::string strExpected = "Job Entries Heap Time=" + std::to_string(llNow) + " Removed=1\r\n";
    const size_t uiHeaderLength = strExpected.size();
    std::vector<size_t> lineEnds;
    int iSerial = 0;
    for (const auto& c : cases)
    {
        // Serials were given to the removed entry as well, so the list goes from [2] to [4].
        ++iSerial;
        if (std::string(c.szName) == "removed")
            continue;
        strExpected += "[" + std::to_string(iSerial) + "] " + c.szName + ": " + c.szDelayText +
                       " [rt=" + std::to_string(llNow + MicrosecondsToTicks(c.llDelay)) + "]\r\n";
        // Notes the length of the dump after each line; the cut sizes below are built from these.
        lineEnds.push_back(strExpected.size());
    }
    std::vector<char> dump(strExpected.size() + 64);
    int iLength = scheduler->DumpQueue(dump.data(), static_cast<int>(dump.size()));
    // A negative length is raised to zero before the cast, which would otherwise turn it into a
    // huge size.
    EXPECT_EQ(std::string(dump.data(), static_cast<size_t>(std::max(iLength, 0))), strExpected);

    // Lines that do not fit with a terminator after them are left out, whole.
    struct
    {
        size_t uiSize;
        size_t uiExpected;
    } const cuts[] = {
        {lineEnds[1] + 1, lineEnds[1]},   // two lines and the terminator fit
        {lineEnds[1], lineEnds[0]},       // the second line has no room for a terminator
        {lineEnds[0] + 1, lineEnds[0]},
        {lineEnds[0], uiHeaderLength},    // no line at all: the header alone
        {uiHeaderLength + 1, uiHeaderLength},
        {uiHeaderLength, 0},              // not even the header with its terminator
    };
    for (const auto& cut : cuts)
    {
        // The buffer has exactly the size passed on, so a write past the end would leave the
        // allocation.
        std::vector<char> small(cut.uiSize);
        iLength = scheduler->DumpQueue(small.data(), static_cast<int>(small.size()));
        EXPECT_EQ(iLength, static_cast<int>(cut.uiExpected)) << "size " << cut.uiSize;
        if (iLength > 0)
        {
            // A shortened dump must be an exact prefix of the full one.
            EXPECT_EQ(std::string(small.data(), static_cast<size_t>(iLength)), strExpected.substr(0, cut.uiExpected));
        }
    }
}

TEST(Scheduler, DestructionAbortsTheRemainingTasks)
{
    CFakeClock clock;
    CRecordingTask task;
    {
        SSchedulerRef scheduler;
        scheduler->Schedule(1000, "left", &task, nullptr, nullptr, g_szA, 1);
        scheduler->Schedule(2000, "left", &task, nullptr, nullptr, g_szA, 2);
        // This entry is told of its abort at once and may still sit in the queue at destruction.
        // The expected list shows that it is not told twice.
        scheduler->RemoveTasks(&task, nullptr, g_szA, 2);
    }
    EXPECT_EQ(task.m_Aborts, std::vector<std::string>({"a2", "a1"}));
}

namespace
{
// A task that works on its own scheduler from inside its callbacks.
class CReentrantTask : public IScheduledTask
{
public:
    // The value selects the role: 1 is the parent, 2 the child it schedules and 3 the victim it
    // removes.
    void Execute(IScheduler* pScheduler, void*, int32_t iValue, bool*) override
    {
        m_iExecuted += 1;
        if (iValue == 1)
        {
            pScheduler->Schedule(0, "child", this, nullptr, nullptr, nullptr, 2);
            pScheduler->RemoveTasks(this, nullptr, nullptr, 3);
        }
    }
    // Runs inside the RemoveTasks call made by Execute, so the scheduler is entered once more from
    // two callbacks deep.
    void OnAborted(IScheduler* pScheduler, void*, int32_t) override
    {
        m_iAborted += 1;
        m_bChildFound = pScheduler->FindTask(this, nullptr, nullptr, 2);
        m_bVictimFound = pScheduler->FindTask(this, nullptr, nullptr, 3);
    }
    int m_iExecuted = 0;
    int m_iAborted = 0;
    bool m_bChildFound = false;
    // Starts as true, so that false at the end proves the abort callback looked.
    bool m_bVictimFound = true;
};
}

TEST(Scheduler, TasksMayScheduleAndRemoveFromTheirCallbacks)
{
    CFakeClock clock;
    CReentrantTask task;
    SSchedulerRef scheduler;
    scheduler->Schedule(0, "parent", &task, nullptr, nullptr, nullptr, 1);
    scheduler->Schedule(1000, "victim", &task, nullptr, nullptr, nullptr, 3);
    scheduler->Poll();  // runs the parent, which schedules a child and removes the victim; the child runs too
    EXPECT_EQ(task.m_iExecuted, 2);
    EXPECT_EQ(task.m_iAborted, 1);
    EXPECT_TRUE(task.m_bChildFound);    // scheduled before the removal
    EXPECT_FALSE(task.m_bVictimFound);  // already marked removed when told
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

// Uses the real clock, since the thread has to sleep.
TEST(Scheduler, WaitSleepsUntilTheNextTaskIsDue)
{
    CRecordingTask task;
    SSchedulerRef scheduler;
    CWaitableEvent wake;
    scheduler->Schedule(250000, "quarter", &task, nullptr, nullptr, g_szA, 0);
    const auto tpStart = std::chrono::steady_clock::now();
    // Not signalled: the wait ended because the task came due.
    EXPECT_FALSE(scheduler->Wait(&wake, WAIT_INFINITE));
    const auto elapsed = std::chrono::steady_clock::now() - tpStart;
    // Ten milliseconds of slack cover the coarseness of timers; the upper bound is wide so that a
    // busy machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(240));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // What remains is below a millisecond; asking for the next task runs it.
    int64_t llNext = 0;
    // Keeps asking until the task has run, as Wait may return slightly before the due time.
    while (task.m_Runs.empty())
        scheduler->GetTimeToNextTask(&llNext);
    EXPECT_EQ(task.m_Runs.size(), 1u);
}

TEST(Scheduler, AnEarlierTaskWakesAWaitingThread)
{
    CRecordingTask task;
    SSchedulerRef scheduler;
    CWaitableEvent wake;
    scheduler->Schedule(60000000, "far", &task, nullptr, nullptr, g_szA, 0);
    std::atomic<bool> bSignalled{false};
    std::thread waiter([&] {
        bSignalled = scheduler->Wait(&wake, WAIT_INFINITE);
        scheduler->Poll();
    });
    // The waiter must be asleep first; otherwise it could find the near task without being woken.
    ASSERT_TRUE(WaitUntil([&] { return wake.GetSleeperCount() == 1; }));
    // The new task is due before the one the waiter sleeps for, so scheduling it has to signal the
    // waiter's event.
    scheduler->Schedule(0, "near", &task, nullptr, nullptr, g_szB, 0);
    waiter.join();
    EXPECT_TRUE(bSignalled.load());
    EXPECT_EQ(task.m_Runs, std::vector<std::string>({"b0"}));
    // Only the far task is left, and taking it out keeps the queue from ending with work in it.
    EXPECT_EQ(scheduler->RemoveTasks(&task, nullptr), 1);
}

namespace
{
struct SStressState
{
    std::atomic<int> m_iRemaining;
    // One counter for each task, indexed by the task's value. Atomics cannot be moved, so the
    // vector gets its final size in the constructor.
    std::vector<std::atomic<int>> m_Runs;
    CWaitableEvent m_AllDone;
    explicit SStressState(int iTotal) : m_iRemaining(iTotal), m_Runs(iTotal) {}
};

void StressTask(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    auto* pState = static_cast<SStressState*>(pParameter);
    // The run is counted before the remaining number drops, so whoever sees the event also finds
    // complete counts.
    pState->m_Runs[iValue].fetch_add(1);
    // fetch_sub returns the value before the subtraction, so 1 marks the last task, and one thread
    // alone can get it.
    if (pState->m_iRemaining.fetch_sub(1) == 1)
        pState->m_AllDone.Set();
}
}

// Four producers add 2000 tasks each while three pollers drain the queue, each by a different
// call: Wait, GetTimeToNextTask or Poll. A task lost or run twice shows up in its own counter.
TEST(Scheduler, ManyThreadsScheduleAndPollAndEveryTaskRunsOnce)
{
    constexpr int SCHEDULERS_THREADS = 4, PER_THREAD = 2000, POLLERS = 3;
    constexpr int TOTAL = SCHEDULERS_THREADS * PER_THREAD;
    SSchedulerRef scheduler;
    SStressState state(TOTAL);
    std::atomic<bool> bStop{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < POLLERS; ++i)
        pollers.emplace_back([&, i] {
            CWaitableEvent wake;
            while (!bStop.load())
            {
                if (i == 0)
                    scheduler->Wait(&wake, 5);
                else if (i == 1)
                {
                    int64_t llNext;
                    scheduler->GetTimeToNextTask(&llNext);
                }
                else
                    scheduler->Poll();
            }
        });
    std::vector<std::thread> producers;
    for (int t = 0; t < SCHEDULERS_THREADS; ++t)
        producers.emplace_back([&, t] {
            // Every third task is due at once and the others after 100 microseconds, which mixes
            // both kinds in the heap. The value is unique: producer 2 at i = 5 passes 4005.
            for (int i = 0; i < PER_THREAD; ++i)
                scheduler->Schedule(i % 3 == 0 ? 0 : 100, "stress", nullptr, StressTask, nullptr, &state,
                                    t * PER_THREAD + i);
        });
    for (auto& producer : producers)
        producer.join();
    // The time limit turns a lost task into a failure instead of a hang.
    EXPECT_TRUE(state.m_AllDone.Wait(60000));
    // The pollers are stopped and joined before the counters are read, so no task is still running
    // then.
    bStop = true;
    for (auto& poller : pollers)
        poller.join();
    for (int i = 0; i < TOTAL; ++i)
        ASSERT_EQ(state.m_Runs[i].load(), 1) << i;
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

namespace
{
class CTarget
{
public:
    void OnRun(IScheduler*, void*, int32_t iValue, bool*) { m_iRunValue = iValue; }
    void OnAbort(IScheduler*, void*, int32_t iValue) { m_iAbortValue = iValue; }
    int m_iRunValue = 0;
    int m_iAbortValue = 0;
};
}

TEST(Scheduler, MethodTasksCallTheirMembers)
{
    CFakeClock clock;
    CTarget target;
    SSchedulerRef scheduler;
    // Binds the object to a run method and an abort method. The second one may be left out, as the
    // next line does.
    CScheduledTaskMethod<CTarget> run(&target, &CTarget::OnRun, &CTarget::OnAbort);
    CScheduledTaskMethod<CTarget> runWithoutAbort(&target, &CTarget::OnRun);
    scheduler->Schedule(0, "m", &run, nullptr, nullptr, nullptr, 11);
    scheduler->Schedule(10, "m", &run, nullptr, nullptr, nullptr, 12);
    scheduler->Schedule(10, "m", &runWithoutAbort, nullptr, nullptr, nullptr, 13);
    // The clock stands still, so only the task without a delay runs and the other two wait to be
    // removed.
    scheduler->Poll();
    EXPECT_EQ(target.m_iRunValue, 11);
    EXPECT_EQ(scheduler->RemoveTasks(&run, nullptr), 1);
    EXPECT_EQ(target.m_iAbortValue, 12);
    // The removal is counted even though there is no abort method to call, and the target keeps
    // the 12 from before.
    EXPECT_EQ(scheduler->RemoveTasks(&runWithoutAbort, nullptr), 1);
    EXPECT_EQ(target.m_iAbortValue, 12);
}
