#include "platform/CrashLayer.h"

#include "platform/ReportText.h"
#include "platform/SafeMemory.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Every live thread's storage, so that a report can walk all chains.
std::mutex g_StorageListMutex;
SThreadExVarsStorage* g_pStorageList = nullptr;

// Settings are written at start-up and read by reports, also from signal
// handlers: each is an immutable copy behind an atomic pointer. A replaced copy
// is kept, never freed, since a report may still be reading it; settings
// change a handful of times per process.
struct SLogTarget
{
    PFN_EXCEPTIONS_LOG m_pfnLog;
    void* m_pContext;
};
struct SCaptureTarget
{
    PFN_FATAL_REPORT_CAPTURE m_pfnCapture;
    void* m_pContext;
};

std::atomic<int> g_iMainThreadID{0};
std::atomic<const char*> g_szAppName{nullptr};
std::atomic<bool> g_bExceptionUI{false};
std::atomic<const char*> g_szReportFolder{nullptr};
std::atomic<const SLogTarget*> g_pLogTarget{nullptr};
std::atomic<const SCaptureTarget*> g_pCaptureTarget{nullptr};
std::atomic<PFN_RENDER_TRACE_FRAMES> g_pfnRenderer{nullptr};
std::atomic<unsigned> g_uiReportSequence{0};

// Replaced settings, kept: a report may still be reading one.
// (never destroyed: reports may run while the process exits).
std::mutex g_RetiredMutex;
std::vector<const void*>* const g_pRetired = new std::vector<const void*>;

template <typename T>
void Publish(std::atomic<const T*>& slot, const T* pNew)
{
    if (const T* pOld = slot.exchange(pNew, std::memory_order_acq_rel))
    {
        std::lock_guard lock(g_RetiredMutex);
        g_pRetired->push_back(pOld);
    }
}

// Serialises fatal reports of normal context.
// Recursive, and nested reports skip the log: a logger that fails inside its
// own lock reports through here again.
std::recursive_mutex g_FatalReportMutex;
thread_local bool t_bInFatalReport = false;

const char* CopyText(const char* szText)
{
    if (!szText || !*szText)
        return nullptr;
    size_t nLength = strlen(szText);
    char* szCopy = new (std::nothrow) char[nLength + 1];
    if (szCopy)
        memcpy(szCopy, szText, nLength + 1);
    return szCopy;
}

const char* AppName()
{
    const char* szName = g_szAppName.load(std::memory_order_acquire);
    return szName ? szName : "Program";
}

int CurrentThreadID()
{
    return static_cast<int>(gettid());
}

// The head of another thread's chain, read without a data race on it: the
// owning thread changes it at every function entry and exit.
STraceFrame* ReadTraceHead(SThreadExVarsStorage* pStorage)
{
    STraceFrame* pHead = nullptr;
    if (CopyReadableMemory(&pHead, &pStorage->m_pTraceHead, sizeof(pHead)) != sizeof(pHead))
        return nullptr;
    return pHead;
}

void WriteThreadHeading(CReportText& out, int iThreadID, const char* szPrefix)
{
    out.Text(szPrefix).Text("Thread ").Number(iThreadID);
    if (iThreadID == g_iMainThreadID.load(std::memory_order_relaxed))
        out.Text(" (main)");
    out.Text("\r\n");
}

void WriteFrames(CReportText& out, STraceFrame* pHead)
{
    PFN_RENDER_TRACE_FRAMES pfnRenderer = g_pfnRenderer.load(std::memory_order_acquire);
    if (!pfnRenderer)
    {
        out.Text("(trace frames cannot be rendered)\r\n");
        return;
    }
    if (!pHead)
    {
        out.Text("(no trace frames)\r\n");
        return;
    }
    out.Advance(pfnRenderer(pHead, out.Cursor(), out.Remaining()));
}

// The calling thread first, then every other registered thread. With
// bMayBlock false (signal handlers) the list is walked even when its lock
// cannot be had: the process is ending anyway.
void WriteThreads(CReportText& out, const char* szCurrentPrefix, bool bMayBlock)
{
    int iCurrentID = CurrentThreadID();
    SThreadExVarsStorage* pCurrent = GetExVarsStorageIfAny();
    WriteThreadHeading(out, iCurrentID, szCurrentPrefix);
    WriteFrames(out, pCurrent ? pCurrent->m_pTraceHead : nullptr);

    std::unique_lock lock(g_StorageListMutex, std::defer_lock);
    if (bMayBlock)
        lock.lock();
    else
        (void)lock.try_lock();
    for (SThreadExVarsStorage* pStorage = g_pStorageList; pStorage; pStorage = pStorage->m_pNextThread)
    {
        if (pStorage == pCurrent)
            continue;
        out.Text("\r\n");
        WriteThreadHeading(out, pStorage->m_iThreadID, "");
        WriteFrames(out, ReadTraceHead(pStorage));
    }
}

void WriteAll(int iFile, const char* pText, size_t nLength)
{
    while (nLength > 0)
    {
        ssize_t nWritten = write(iFile, pText, nLength);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            return;
        pText += nWritten;
        nLength -= static_cast<size_t>(nWritten);
    }
}

// Writes the report into a new file of the report folder, named by kind,
// time, process and a sequence number. Async-signal-safe.
void WriteReportFile(const char* szKind, const char* pReport, int iLength)
{
    const char* szFolder = g_szReportFolder.load(std::memory_order_acquire);
    if (!szFolder)
        return;
    mkdir(szFolder, 0755);  // fails harmlessly when it exists
    char szPath[4096];
    CReportText path(szPath, sizeof(szPath) - 1);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    path.Text(szFolder).Text("/").Text(szKind).Text("_").Number(now.tv_sec).Text("_").Number(getpid()).Text("_");
    path.Number(g_uiReportSequence.fetch_add(1, std::memory_order_relaxed)).Text(".txt");
    if (path.Remaining() == 0)
        return;  // the folder name is too long to add a file name
    szPath[path.Used()] = 0;
    int iFile = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (iFile < 0)
        return;
    WriteAll(iFile, pReport, static_cast<size_t>(iLength));
    close(iFile);
}

void PassToCapture(const char* pReport, int iLength)
{
    if (const SCaptureTarget* pTarget = g_pCaptureTarget.load(std::memory_order_acquire))
        pTarget->m_pfnCapture(pTarget->m_pContext, pReport, iLength);
}

void WriteFatalReport(const char* szKind, const char* szHeading, const char* szText)
{
    std::lock_guard lock(g_FatalReportMutex);
    std::vector<char> buffer(ALL_THREADS_STATE_REPORT_SIZE + 4096);
    CReportText out(buffer.data(), static_cast<int>(buffer.size()) - 1);
    out.Text(AppName()).Text(" ").Text(szHeading).Text(": ").Text(szText ? szText : "").Text("\r\n");
    out.Text("Process ").Number(getpid()).Text("\r\n\r\n");
    WriteThreads(out, "", true);
    int iLength = out.Used();
    buffer[static_cast<size_t>(iLength)] = 0;

    PassToCapture(buffer.data(), iLength);
    WriteReportFile(szKind, buffer.data(), iLength);
    const SLogTarget* pLog = g_pLogTarget.load(std::memory_order_acquire);
    if (pLog && !t_bInFatalReport)
    {
        t_bInFatalReport = true;
        pLog->m_pfnLog(pLog->m_pContext, buffer.data());
        t_bInFatalReport = false;
    }
    else
    {
        WriteAll(STDERR_FILENO, buffer.data(), static_cast<size_t>(iLength));
    }
}

// ---- Fatal signals --------------------------------------------------------

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t CRASH_STACK_SIZE = 128 * 1024;

std::once_flag g_InstallHandlersOnce;
std::atomic<int> g_iCrashingThread{0};
char g_szCrashReport[ALL_THREADS_STATE_REPORT_SIZE + 4096];

const char* SignalName(int iSignal)
{
    switch (iSignal)
    {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

[[noreturn]] void EndWithSignal(int iSignal)
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(iSignal, &action, nullptr);
    raise(iSignal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, iSignal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + iSignal);
}

// The exception handler every thread's hooks put in place: a fault on any
// thread lands here, is reported, and ends the process.
void WinExceptionHandler(int iSignal, siginfo_t* pInfo, void*)
{
    int iThreadID = CurrentThreadID();
    int iExpected = 0;
    if (!g_iCrashingThread.compare_exchange_strong(iExpected, iThreadID))
    {
        if (iExpected == iThreadID)
            EndWithSignal(iSignal);  // a fault while reporting: end at once
        for (;;)
            pause();  // another thread is reporting and will end the process
    }

    CReportText out(g_szCrashReport, sizeof(g_szCrashReport));
    out.Text(AppName()).Text(" crash report\r\n");
    out.Text("Signal ").Number(iSignal).Text(" (").Text(SignalName(iSignal)).Text("), code ");
    out.Number(pInfo ? pInfo->si_code : 0).Text(", address ");
    out.Hex(pInfo ? reinterpret_cast<uintptr_t>(pInfo->si_addr) : 0).Text("\r\n");
    out.Text("Process ").Number(getpid()).Text("\r\n\r\n");
    WriteThreads(out, "Faulting ", false);

    PassToCapture(g_szCrashReport, out.Used());
    WriteAll(STDERR_FILENO, g_szCrashReport, static_cast<size_t>(out.Used()));
    WriteReportFile("Crash", g_szCrashReport, out.Used());
    EndWithSignal(iSignal);
}

void InstallHandlers()
{
    for (int iSignal : FATAL_SIGNALS)
    {
        struct sigaction action{};
        action.sa_sigaction = &WinExceptionHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(iSignal, &action, nullptr);
    }
}
}

SThreadExVarsStorage* AllocThreadExVarsStorage()
{
    if (t_pExVarsStorage)
        return t_pExVarsStorage;
    auto* pStorage = new SThreadExVarsStorage{};
    pStorage->m_iThreadID = CurrentThreadID();
    {
        std::lock_guard lock(g_StorageListMutex);
        pStorage->m_pNextThread = g_pStorageList;
        if (g_pStorageList)
            g_pStorageList->m_pPrevThread = pStorage;
        g_pStorageList = pStorage;
    }
    t_pExVarsStorage = pStorage;
    return pStorage;
}

void FreeThreadExVarsStorage()
{
    SThreadExVarsStorage* pStorage = t_pExVarsStorage;
    if (!pStorage)
        return;
    {
        std::lock_guard lock(g_StorageListMutex);
        if (pStorage->m_pPrevThread)
            pStorage->m_pPrevThread->m_pNextThread = pStorage->m_pNextThread;
        else
            g_pStorageList = pStorage->m_pNextThread;
        if (pStorage->m_pNextThread)
            pStorage->m_pNextThread->m_pPrevThread = pStorage->m_pPrevThread;
    }
    t_pExVarsStorage = nullptr;
    delete pStorage;
}

void SetMainThreadID()
{
    g_iMainThreadID.store(CurrentThreadID(), std::memory_order_relaxed);
}

void SetWin32ExceptionAppName(const char* szName)
{
    Publish(g_szAppName, CopyText(szName));
}

void EnableExceptionUI(bool bEnable)
{
    g_bExceptionUI.store(bEnable, std::memory_order_relaxed);
}

bool IsExceptionUIEnabled()
{
    return g_bExceptionUI.load(std::memory_order_relaxed);
}

void SetExceptionsLogCallback(PFN_EXCEPTIONS_LOG pfnLog, void* pContext)
{
    const SLogTarget* pTarget = pfnLog ? new SLogTarget{pfnLog, pContext} : nullptr;
    Publish(g_pLogTarget, pTarget);
}

void SetExceptionFilesFolderUtf8(const char* szFolder)
{
    Publish(g_szReportFolder, CopyText(szFolder));
}

void SetTraceFramesRenderer(PFN_RENDER_TRACE_FRAMES pfnRenderer)
{
    g_pfnRenderer.store(pfnRenderer, std::memory_order_release);
}

void SetFatalReportCapture(PFN_FATAL_REPORT_CAPTURE pfnCapture, void* pContext)
{
    const SCaptureTarget* pTarget = pfnCapture ? new SCaptureTarget{pfnCapture, pContext} : nullptr;
    Publish(g_pCaptureTarget, pTarget);
}

int WriteAllThreadsStateReport(char* szBuffer, int iBufferSize)
{
    if (!szBuffer || iBufferSize <= 0)
        return 0;
    CReportText out(szBuffer, iBufferSize);
    out.Text(AppName()).Text(" state of all threads\r\n");
    out.Text("Process ").Number(getpid()).Text("\r\n\r\n");
    WriteThreads(out, "", true);
    return out.Used();
}

void FatalProgramError(const char* szText)
{
    WriteFatalReport("FatalError", "fatal program error", szText);
}

void FatalProgramState(const char* szText)
{
    WriteFatalReport("FatalState", "fatal program state", szText);
}

bool InstallCrashSignalHandling(SCrashSignalStack* pStack)
{
    std::call_once(g_InstallHandlersOnce, &InstallHandlers);
    if (pStack->m_pMemory)
        return true;
    size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // A guard page below the stack turns an overflow of the handler itself
    // into an immediate end instead of overwriting other memory.
    void* pMemory = mmap(nullptr, CRASH_STACK_SIZE + nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pMemory == MAP_FAILED)
        return false;
    mprotect(pMemory, nPage, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(pMemory) + nPage;
    stack.ss_size = CRASH_STACK_SIZE;
    stack.ss_flags = 0;
    stack_t previous{};
    if (sigaltstack(&stack, &previous) != 0)
    {
        munmap(pMemory, CRASH_STACK_SIZE + nPage);
        return false;
    }
    pStack->m_pMemory = pMemory;
    pStack->m_nSize = CRASH_STACK_SIZE + nPage;
    pStack->m_pPreviousStack = previous.ss_sp;
    pStack->m_nPreviousSize = previous.ss_size;
    pStack->m_iPreviousFlags = previous.ss_flags;
    return true;
}

void RestoreCrashSignalStack(SCrashSignalStack* pStack)
{
    if (!pStack->m_pMemory)
        return;
    stack_t previous{};
    previous.ss_sp = pStack->m_pPreviousStack;
    previous.ss_size = pStack->m_nPreviousSize;
    previous.ss_flags = pStack->m_iPreviousFlags & SS_DISABLE;
    if ((previous.ss_flags & SS_DISABLE) == 0 && previous.ss_sp == nullptr)
        previous.ss_flags = SS_DISABLE;
    if (sigaltstack(&previous, nullptr) != 0)
        return;  // still in use: keeping the memory is the safe choice
    munmap(pStack->m_pMemory, pStack->m_nSize);
    pStack->m_pMemory = nullptr;
    pStack->m_nSize = 0;
}
