/*
 * Tests crash and state reports: what they say about traced threads, where they are written, and
 * how the process ends. Threads describe themselves through TRACE_FRAME and TRACE_WATCH, and the
 * reports print those frames innermost first with the watched values. Reports that return are
 * checked inside this process through a logger, a capture callback and a temporary folder. Real
 * crashes run in a forked child, whose signal and error output the parent checks. Hooks, log and
 * capture are process or thread state, so the tests that run in this process undo what they set.
 */
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "foundation/TraceReport.h"
#include "platform/CrashLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// A temporary folder for report files, removed with its files.
class CTempFolder
{
public:
    CTempFolder()
    {
        char szTemplate[] = "/tmp/velvane-crash-XXXXXX";
        m_Path = mkdtemp(szTemplate);
    }
    ~CTempFolder()
    {
        for (const std::string& name : Files(m_Path))
        {
            std::string path = m_Path + "/" + name;
            // unlink fails on a folder, which is how the "reports" subfolder is recognised. Its
            // files are removed first because rmdir needs an empty folder. One level is enough
            // here, deeper folders would stay behind.
            if (unlink(path.c_str()) != 0)
            {
                for (const std::string& inner : Files(path))
                    unlink((path + "/" + inner).c_str());
                rmdir(path.c_str());
            }
        }
        rmdir(m_Path.c_str());
    }
    const std::string& Path() const { return m_Path; }
    std::vector<std::string> Files() const { return Files(m_Path); }
    // Sorted names in a folder.
    static std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> names;
        if (DIR* pDir = opendir(folder.c_str()))
        {
            while (dirent* pEntry = readdir(pDir))
            {
                // Skips "." and "..", and with them other names that start with a dot.
                if (pEntry->d_name[0] != '.')
                    names.push_back(pEntry->d_name);
            }
            closedir(pDir);
        }
        // readdir gives no fixed order, and tests pick reports by index.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream file(m_Path + "/" + name, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

private:
    std::string m_Path;
};

WideString Wide(const std::string& text)
{
    return WideString(text.begin(), text.end());  // ASCII paths only
}

// A thread parked inside a traced function until released.
class CParkedThread
{
public:
    explicit CParkedThread(const char* szTag) : m_szTag(szTag)
    {
        // Started in the constructor's body and not in the initialiser list: m_Thread is declared
        // before the mutex and the flags, which the thread uses at once.
        m_Thread = std::thread([this] { Run(); });
        std::unique_lock lock(m_Mutex);
        // Returns when the thread has set its ID and its watch and is waiting. After that
        // ThreadID() can be read without the lock, as nothing changes it any more.
        m_Changed.wait(lock, [this] { return m_bParked; });
    }
    ~CParkedThread()
    {
        {
            std::lock_guard lock(m_Mutex);
            // Set under the mutex so that the thread cannot miss the change between testing the
            // flag and going to sleep.
            m_bRelease = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }
    int ThreadID() const { return m_iThreadID; }

private:
    void Run()
    {
        {
            // The inner block ends the frame before FreeThreadExVarsStorage runs, so the thread's
            // trace storage is not freed while a frame still uses it.
            TRACE_FRAME(m_szTag);
            int iParkedValue = 777;
            TRACE_WATCH(iParkedValue);
            std::unique_lock lock(m_Mutex);
            m_iThreadID = static_cast<int>(gettid());
            m_bParked = true;
            m_Changed.notify_all();
            // Waiting gives up the mutex, which lets the constructor see m_bParked while this
            // frame stays open for the report.
            m_Changed.wait(lock, [this] { return m_bRelease; });
        }
        FreeThreadExVarsStorage();
    }

    const char* m_szTag;
    std::thread m_Thread;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bParked = false;
    bool m_bRelease = false;
    int m_iThreadID = 0;
};

// Lives on a test's stack, so AddRef and Release do not count or delete. Lines arriving through
// LogText are kept and the formatted calls are dropped.
class CCapturingLogger : public ITextLogger
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_WARNING; }
    void LogText(int iLevel, const char* szText) override
    {
        std::lock_guard lock(m_Mutex);
        m_Lines.emplace_back(iLevel, szText);
    }
    void LogFormatted(int, const char*, ...) override {}
    void LogFormattedV(int, const char*, va_list) override {}

    std::mutex m_Mutex;
    std::vector<std::pair<int, std::string>> m_Lines;
};

std::string g_CapturedReport;
void CaptureReport(void*, const char* szReport, int iLength)
{
    // Replaces the text, so after several reports the last one remains.
    g_CapturedReport.assign(szReport, static_cast<size_t>(iLength));
}

// Kept out of line so that the fault happens in a function of its own, with T::Crash as the
// innermost frame above the caller's.
__attribute__((noinline)) void FaultInTracedFunction(volatile int* pTarget)
{
    TRACE_FRAME("T::Crash");
    int iValue = 42;
    TRACE_WATCH(iValue);
    *pTarget = iValue;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// The volatile padding uses up at least 512 bytes of stack in a call, and the addition after the
// recursive call keeps it from being turned into a loop.
__attribute__((noinline)) int RecurseForever(int iDepth)
{
    TRACE_FRAME("T::Deep");
    volatile char abPadding[512];
    abPadding[0] = static_cast<char>(iDepth);
    return RecurseForever(iDepth + 1) + abPadding[0];
}
#pragma GCC diagnostic pop

volatile int* UnwritablePage()
{
    // PROT_NONE makes a write raise SIGSEGV at a real mapped address, without relying on a null
    // pointer.
    void* pPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int*>(pPage);
}
}

TEST(CrashReport, TranslatorInstallAndRemove)
{
    stack_t before{};
    sigaltstack(nullptr, &before);
    // The return value tells whether the thread had the translator before the call, not whether
    // the call succeeded. That is why the first install also returns false.
    EXPECT_FALSE(InstallThreadExceptionTranslator(false));  // nothing installed yet
    EXPECT_FALSE(InstallThreadExceptionTranslator(true));
    stack_t installed{};
    sigaltstack(nullptr, &installed);
    EXPECT_NE(installed.ss_sp, before.ss_sp);
    EXPECT_GE(installed.ss_size, 64u * 1024);
    EXPECT_TRUE(InstallThreadExceptionTranslator(true));  // kept as it is
    stack_t again{};
    sigaltstack(nullptr, &again);
    // A second install keeps the alternate signal stack of the first one. Replacing it would lose
    // the thread's earlier stack, which the removal has to put back.
    EXPECT_EQ(again.ss_sp, installed.ss_sp);
    EXPECT_TRUE(InstallThreadExceptionTranslator(false));
    EXPECT_FALSE(InstallThreadExceptionTranslator(false));
    stack_t after{};
    sigaltstack(nullptr, &after);
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);

    EXPECT_FALSE(InstallThreadExceptionTranslator(true));
    RemoveThreadExceptionTranslator();
    sigaltstack(nullptr, &after);
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    RemoveThreadExceptionTranslator();  // no record: nothing happens
    EXPECT_FALSE(InstallThreadExceptionTranslator(false));
    RemoveThreadExceptionTranslator();
}

TEST(CrashReport, EachThreadHasItsOwnTranslatorRecord)
{
    EXPECT_FALSE(InstallThreadExceptionTranslator(true));
    std::thread other([] {
        // False although the main thread has a translator installed, so the record is not shared.
        // The removal in this thread must also leave the main thread's record alone, which is
        // checked after the join.
        EXPECT_FALSE(InstallThreadExceptionTranslator(true));
        EXPECT_TRUE(InstallThreadExceptionTranslator(true));
        RemoveThreadExceptionTranslator();
    });
    other.join();
    EXPECT_TRUE(InstallThreadExceptionTranslator(true));
    RemoveThreadExceptionTranslator();
}

TEST(CrashReport, StateReportOfAllThreads)
{
    InitializeCrashReporting("KZT Test", true, false);
    CParkedThread worker("T::Worker");
    TRACE_FRAME("T::Main");
    std::vector<char> buffer(ALL_THREADS_STATE_REPORT_SIZE);
    int iLength = WriteAllThreadsStateReport(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_GT(iLength, 0);
    ASSERT_LE(iLength, ALL_THREADS_STATE_REPORT_SIZE);
    std::string report(buffer.data(), static_cast<size_t>(iLength));
    EXPECT_EQ(report.rfind("KZT Test state of all threads\r\n", 0), 0u) << report;
    // The frame line must follow the thread's heading directly, so frames opened by the report
    // code itself would break the match.
    std::string mainLine = "Thread " + std::to_string(gettid()) + " (main)\r\nT::Main\r\n";
    EXPECT_NE(report.find(mainLine), std::string::npos) << report;
    std::string workerLine = "Thread " + std::to_string(worker.ThreadID()) + "\r\nT::Worker iParkedValue=777\r\n";
    EXPECT_NE(report.find(workerLine), std::string::npos) << report;
    EXPECT_EQ(report.find("::WSR"), std::string::npos);

    // A small buffer is filled, never passed.
    std::vector<char> small(40, '\x7F');
    // The vector has 40 bytes but 30 are offered. The report stops at 30, and byte 30 still holds
    // its 0x7F.
    EXPECT_EQ(WriteAllThreadsStateReport(small.data(), 30), 30);
    EXPECT_EQ(small[30], '\x7F');
    EXPECT_EQ(WriteAllThreadsStateReport(small.data(), 0), 0);
    RemoveThreadExceptionTranslator();
}

TEST(CrashReport, StateReportWhileThreadsChangeTheirChains)
{
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
    {
        threads.emplace_back([&bStop] {
            while (!bStop.load())
            {
                // Frames are opened and closed without pause, so that reports meet the chains
                // while they change.
                TRACE_FRAME("T::Busy");
                const char* szStage = "working";
                TRACE_WATCH(szStage);
                {
                    TRACE_FRAME("T::Inner");
                }
            }
            FreeThreadExVarsStorage();
        });
    }
    std::vector<char> buffer(ALL_THREADS_STATE_REPORT_SIZE);
    for (int i = 0; i < 200; ++i)
    {
        int iLength = WriteAllThreadsStateReport(buffer.data(), static_cast<int>(buffer.size()));
        // Just the length is checked, as the frames a report catches depend on timing.
        ASSERT_GT(iLength, 0);
        ASSERT_LE(iLength, ALL_THREADS_STATE_REPORT_SIZE);
    }
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
}

TEST(CrashReport, FatalProgramErrorReportsAndReturns)
{
    CTempFolder folder;
    CCapturingLogger logger;
    InitializeCrashReporting("KZT Test", true, false);
    SetExceptionsLog(&logger);
    // The "reports" folder does not exist yet. The files found in it below show that it is made
    // when needed.
    SetRootExceptionFilesFolder(Wide(folder.Path() + "/reports"));
    SetFatalReportCapture(&CaptureReport, nullptr);
    {
        TRACE_FRAME("ME::Lock");
        int m_dwLockingThreadID = 4321;
        TRACE_WATCH(m_dwLockingThreadID);
        // Returns here, unlike a real crash, so the test can go on to the second kind of report.
        FatalProgramError("m_dwLockingThreadID == ::GetCurrentThreadId()");
    }
    FatalProgramState("Main scheduler check failed!");
    SetFatalReportCapture(nullptr, nullptr);
    // The logger is a local object, so the global pointer to it has to be cleared before the test
    // ends.
    SetExceptionsLog(nullptr);

    // The capture holds the second report, the program state, because it replaced the program
    // error. The error is read from the logger's first line instead.
    EXPECT_EQ(g_CapturedReport.rfind("KZT Test fatal program state: Main scheduler check failed!\r\n", 0), 0u)
        << g_CapturedReport;
    ASSERT_EQ(logger.m_Lines.size(), 2u);
    const std::string& error = logger.m_Lines[0].second;
    EXPECT_EQ(logger.m_Lines[0].first, LOG_LEVEL_ERROR);
    EXPECT_EQ(error.rfind("KZT Test fatal program error: m_dwLockingThreadID == ::GetCurrentThreadId()\r\n", 0), 0u);
    // Watched integers are printed with a thousands separator: 4321 appears as 4,321, while the
    // 777 of the parked thread needs none.
    EXPECT_NE(error.find("(main)\r\nME::Lock m_dwLockingThreadID=4,321\r\n"), std::string::npos) << error;
    EXPECT_EQ(logger.m_Lines[1].second, g_CapturedReport);

    std::vector<std::string> files = CTempFolder::Files(folder.Path() + "/reports");
    ASSERT_EQ(files.size(), 2u);
    // Sorted order puts FatalError_ before FatalState_, which matches the order in which they were
    // reported.
    EXPECT_EQ(files[0].rfind("FatalError_", 0), 0u);
    EXPECT_EQ(files[1].rfind("FatalState_", 0), 0u);
    EXPECT_EQ(folder.Read("reports/" + files[0]), error);
    RemoveThreadExceptionTranslator();
}

// The death tests fork without exec ("fast" style): the dying child writes
// into the parent's temporary folder, and starts its threads after the fork.
using CrashReportDeath = ::testing::Test;

TEST_F(CrashReportDeath, SegmentationFaultWritesAReportAndEndsTheProcess)
{
    CTempFolder folder;
    EXPECT_EXIT(
        {
            InitializeCrashReporting("KZT Test", true, false);
            SetRootExceptionFilesFolder(Wide(folder.Path()));
            CParkedThread other("T::Other");
            TRACE_FRAME("T::Outer");
            FaultInTracedFunction(UnwritablePage());
        },
        ::testing::KilledBySignal(SIGSEGV),
        "KZT Test crash report\r\nSignal 11 \\(SIGSEGV\\), code [0-9]+, address 0x[0-9A-F]{16}\r\n"
        "Process [0-9]+\r\n\r\nFaulting Thread [0-9]+ \\(main\\)\r\nT::Crash iValue=42\r\nT::Outer\r\n.*"
        "\r\nThread [0-9]+\r\nT::Other iParkedValue=777\r\n");
    // The child died by a signal, so its copy of the folder object never ran its destructor and
    // the file is still there for the parent to read.
    std::vector<std::string> files = folder.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("Crash_", 0), 0u);
    std::string report = folder.Read(files[0]);
    EXPECT_EQ(report.rfind("KZT Test crash report\r\nSignal 11 (SIGSEGV)", 0), 0u) << report;
    EXPECT_NE(report.find("T::Crash iValue=42\r\nT::Outer\r\n"), std::string::npos);
}

TEST_F(CrashReportDeath, AbortIsReported)
{
    EXPECT_EXIT(
        {
            InitializeCrashReporting("KZT Test", true, false);
            TRACE_FRAME("T::Abort");
            abort();
        },
        ::testing::KilledBySignal(SIGABRT), "Signal 6 \\(SIGABRT\\).*Faulting Thread [0-9]+ \\(main\\)\r\nT::Abort\r\n");
}

TEST_F(CrashReportDeath, StackOverflowIsReportedOnTheAlternateStack)
{
    // The overflowed stack has no space left for a signal handler, so a report can appear only if
    // the handler runs on the alternate stack. Two T::Deep lines in a row show that the chain of
    // frames is still readable.
    EXPECT_EXIT(
        {
            InitializeCrashReporting("KZT Test", true, false);
            RecurseForever(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "Signal 11 \\(SIGSEGV\\).*\r\nT::Deep\r\nT::Deep\r\n");
}

TEST_F(CrashReportDeath, FaultOnAThreadWithItsOwnHooks)
{
    EXPECT_EXIT(
        {
            InitializeCrashReporting("KZT Test", true, false);
            std::thread worker([] {
                // Gives this thread its own alternate stack and record before the fault. The
                // expected heading has no "(main)", so the report must name the worker as the
                // faulting thread and not the one waiting in join.
                InstallThreadExceptionTranslator(true);
                TRACE_FRAME("T::Worker");
                FaultInTracedFunction(UnwritablePage());
            });
            worker.join();
        },
        ::testing::KilledBySignal(SIGSEGV), "Faulting Thread [0-9]+\r\nT::Crash iValue=42\r\nT::Worker\r\n");
}
