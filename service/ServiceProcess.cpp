#include "service/ServiceProcess.h"

#include "foundation/TraceFrame.h"
#include "foundation/TraceReport.h"
#include "platform/SystemInfo.h"
#include "service/AdminPasswordCommand.h"
#include "service/CommandLine.h"
#include "service/ServiceFolders.h"
#include "service/ServiceHost.h"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
// sysexits' "cannot create (user) output file".
constexpr int EXIT_STATUS_CANNOT_CREATE = 73;

// Creates the folder and those above it that are missing, new ones with
// the given mode.
bool CreateFolderPath(const std::string& path, mode_t mode)
{
    TRACE_FRAME("CreateFolderPath");
    for (size_t uiEnd = path.find('/', 1);; uiEnd = path.find('/', uiEnd + 1))
    {
        const std::string part = path.substr(0, uiEnd);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (uiEnd == std::string::npos)
            return true;
    }
}

// Sent by the service thread to the first thread when ServiceMain returned.
constexpr int SERVICE_ENDED_SIGNAL = SIGUSR1;

// Test knobs from the environment: a shorter watchdog period, and a task
// that holds a scheduler's thread ("main:MS" or "send:MS").
void ReadTestKnobs(SServiceHostSettings* pSettings)
{
    TRACE_FRAME("ReadTestKnobs");
    if (const char* szPeriod = std::getenv("VELVANE_TEST_WATCHDOG_PERIOD_MS"))
    {
        const long lPeriod = std::strtol(szPeriod, nullptr, 10);
        if (lPeriod >= 100 && lPeriod <= 600000)
            pSettings->m_dwWatchdogPeriodMs = static_cast<uint32_t>(lPeriod);
    }
    if (const char* szDelay = std::getenv("VELVANE_TEST_START_DELAY_MS"))
    {
        const long lDelay = std::strtol(szDelay, nullptr, 10);
        if (lDelay > 0 && lDelay <= 600000)
            pSettings->m_dwStartDelayMs = static_cast<uint32_t>(lDelay);
    }
    if (const char* szStall = std::getenv("VELVANE_TEST_STALL_SCHEDULER"))
    {
        const std::string stall = szStall;
        const size_t uiColon = stall.find(':');
        if (uiColon != std::string::npos)
        {
            pSettings->m_StallScheduler = stall.substr(0, uiColon);
            const long lMs = std::strtol(stall.c_str() + uiColon + 1, nullptr, 10);
            if (lMs > 0 && lMs <= 600000)
                pSettings->m_dwStallMs = static_cast<uint32_t>(lMs);
        }
    }
}
}

int ServiceProcessMain(int argc, char** argv)
{
    TRACE_FRAME("ServiceProcessMain");
    SServiceCommandLine commandLine;
    std::string error;
    const char* szProgram = argc > 0 ? argv[0] : "velvane";
    switch (ParseServiceCommandLine(argc, argv, &commandLine, &error))
    {
    case sclUsage:
        std::fputs(GetServiceUsageText(szProgram).c_str(), stdout);
        return EXIT_STATUS_NORMAL;
    case sclError:
        std::fprintf(stderr, "%s: %s\n%s", szProgram, error.c_str(), GetServiceUsageText(szProgram).c_str());
        return EXIT_STATUS_USAGE;
    case sclRun:
        break;
    }
    if (commandLine.m_eMode == srmNone)
        commandLine.m_eMode = srmForeground;
    PlatformKeepLargeBuffersMapped();

    SServiceHostSettings settings;
    settings.m_eMode = commandLine.m_eMode;
    if (!ResolveServiceFolders(commandLine, szProgram, &settings.m_Folders, &error))
    {
        std::fprintf(stderr, "%s: %s\n", szProgram, error.c_str());
        return EXIT_STATUS_USAGE;
    }
    settings.m_iTcpPort = commandLine.m_iTcpPort;
    settings.m_iUdpPort = commandLine.m_iUdpPort;
    settings.m_SettingsFile = commandLine.m_SettingsFile;
    settings.m_UpgradeCommand = commandLine.m_UpgradeCommand;
    ReadTestKnobs(&settings);
    SetServiceHostSettings(settings);

    // Folders the service manager makes in service mode; here for the
    // foreground (data and reports are the server's alone).
    if (!CreateFolderPath(settings.m_Folders.m_CommonDataFolder, 0700))
    {
        std::fprintf(stderr, "%s: data folder %s cannot be created: %s\n", szProgram,
                     settings.m_Folders.m_CommonDataFolder.c_str(), std::strerror(errno));
        return EXIT_STATUS_CANNOT_CREATE;
    }

    if (commandLine.m_bSetAdminPassword)
        return RunSetAdminPasswordCommand(settings);

    // Before any thread: every thread inherits the block, so these signals
    // reach only the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SERVICE_ENDED_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // An ignored signal is dropped before sigwait could see it (a shell
    // starts background jobs with SIGINT ignored): back to the default,
    // which the block keeps from acting.
    for (int iSignal : {SIGTERM, SIGINT, SIGHUP, SERVICE_ENDED_SIGNAL})
        std::signal(iSignal, SIG_DFL);

    const pthread_t dispatcherThread = pthread_self();
    std::atomic<bool> bServiceEnded{false};
    int iExitStatus = EXIT_STATUS_NORMAL;
    std::thread serviceThread([&] {
        iExitStatus = ServiceMain();
        // Start-up gave this thread its crash hooks.
        RemoveThreadExceptionTranslator();
        bServiceEnded = true;
        pthread_kill(dispatcherThread, SERVICE_ENDED_SIGNAL);
    });

    for (;;)
    {
        int iSignal = 0;
        if (sigwait(&signals, &iSignal) != 0)
            continue;
        if (iSignal == SIGTERM || iSignal == SIGINT)
            ServiceControlHandler(SERVICE_CONTROL_STOP);
        else if (iSignal == SIGHUP)
            ServiceControlHandler(SERVICE_CONTROL_INTERROGATE);
        else if (iSignal == SERVICE_ENDED_SIGNAL && bServiceEnded)
            break;
    }
    serviceThread.join();

    if (iExitStatus == EXIT_STATUS_START_FAILED)
    {
        // Nothing built by the start-up was released and its threads still
        // run: leave at once, without running static destructors under them.
        if (settings.m_eMode == srmService)
            std::fputs("Server start failed.\n", stderr);
        std::fflush(nullptr);
        _exit(EXIT_STATUS_START_FAILED);
    }
    return iExitStatus;
}
