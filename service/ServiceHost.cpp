#include "service/ServiceHost.h"

#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/TraceReport.h"
#include "foundation/logging/CustomTexts.h"
#include "foundation/logging/DailyDebugLog.h"
#include "foundation/logging/LogRecorder.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "platform/CrashLayer.h"
#include "platform/MachineSecret.h"
#include "platform/ServiceNotify.h"
#include "service/ServiceParts.h"
#include "service/ServiceUpgradeFromFile.h"
#include "service/StderrLogger.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
SServiceHostSettings g_Settings;

// Process-wide values.
WideString g_wsProgramFolder;
WideString g_wsDataRoot;
WideString g_wsUserDataFolder;

// Guards the status and, for the control handler's thread, the loggers and
// the hub: the stop sequence clears both pointers under it before it
// releases them.
std::recursive_mutex g_StatusMutex;
SServiceStatus g_ServiceStatus;
CMultipleLoggers* g_pControlLogger = nullptr;
std::atomic<uint32_t> g_dwMainThreadID{0};

// Incremented by the verify tasks on their schedulers' threads, reset by the
// timer procedures on the main thread.
std::atomic<uint32_t> g_dwMainWatchdogCounter{0};
std::atomic<uint32_t> g_dwSendWatchdogCounter{0};
uintptr_t g_uiMainWatchdogTimer = 0;
uintptr_t g_uiSendWatchdogTimer = 0;
std::atomic<bool> g_bWatchdogStop{false};

constexpr uintptr_t MAIN_WATCHDOG_TIMER_ID = 100;
constexpr uintptr_t SEND_WATCHDOG_TIMER_ID = 101;

// Objects of the start-up, one reference each.
CLogRecorder* g_pLogRecorder = nullptr;
CDailyDebugLog* g_pDailyDebugLog = nullptr;
CMultipleLoggers* g_pMultipleLoggers = nullptr;
CStderrLogger* g_pStderrLogger = nullptr;
CCustomTexts* g_pCustomTexts = nullptr;
CSocketTrafficListener* g_pSocketTrafficListener = nullptr;
CMessagingProtocolManagement* g_pProtocolManagement = nullptr;
SServiceParts g_Parts;

// The texts start-up reads from "Custom.xml".
WideString g_wsProductName;
WideString g_wsProductLongName;
WideString g_wsApplicationName;

void SendNotification(const std::string& text)
{
    TRACE_FRAME("SendNotification");
    int iError = 0;
    if (!NotifyServiceManager(text.c_str(), &iError) && iError != 0 && GetProcessLogger())
        LogFormatted(GetProcessLogger(), LOG_LEVEL_WARNING, "Service manager notification failed (error %d)", iError);
}

// The service manager hears of the running and stopping states; the others
// only change what a later report says.
void ReportServiceStatus(uint32_t dwState, uint32_t dwExitCode)
{
    TRACE_FRAME("ReportServiceStatus");
    {
        std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
        g_ServiceStatus.m_dwCurrentState = dwState;
        g_ServiceStatus.m_dwWin32ExitCode = dwExitCode;
    }
    if (dwState == SERVICE_STATE_RUNNING)
        SendNotification("READY=1\nSTATUS=" + GetServiceStatusText());
}

void ReportCurrentStatusAgain()
{
    TRACE_FRAME("ReportCurrentStatusAgain");
    std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
    if (g_ServiceStatus.m_dwCurrentState == SERVICE_STATE_RUNNING)
        SendNotification("STATUS=" + GetServiceStatusText());
}

void VerifyMainSchedulerTask(IScheduler*, void*, int32_t, bool* pbRearm)
{
    TRACE_FRAME("VerifyMainSchedulerTask");
    g_dwMainWatchdogCounter.fetch_add(1, std::memory_order_relaxed);
    *pbRearm = true;
}

void VerifySendSchedulerTask(IScheduler*, void*, int32_t, bool* pbRearm)
{
    TRACE_FRAME("VerifySendSchedulerTask");
    g_dwSendWatchdogCounter.fetch_add(1, std::memory_order_relaxed);
    *pbRearm = true;
}

void WatchdogCheck(CThreadMessageLoop* pLoop, uintptr_t uiTimerID, std::atomic<uint32_t>& counter, const char* szFailure)
{
    TRACE_FRAME("WatchdogCheck");
    if (counter.exchange(0, std::memory_order_relaxed) != 0)
        return;
    pLoop->KillTimer(uiTimerID);
    FatalProgramState(szFailure);
    g_bWatchdogStop = true;
    pLoop->PostQuitMessage(0);
}

void MainSchedulerWatchdogTimerProc(CThreadMessageLoop* pLoop, void*, uintptr_t uiTimerID, uint32_t)
{
    TRACE_FRAME("MSTP");
    WatchdogCheck(pLoop, uiTimerID, g_dwMainWatchdogCounter, "Main scheduler check failed!");
}

void SendSchedulerWatchdogTimerProc(CThreadMessageLoop* pLoop, void*, uintptr_t uiTimerID, uint32_t)
{
    TRACE_FRAME("SSTP");
    WatchdogCheck(pLoop, uiTimerID, g_dwSendWatchdogCounter, "Sending scheduler check failed!");
}

// Test knob: holds the scheduler's thread, so that its verify task stops.
void StallSchedulerTask(IScheduler*, void*, int32_t iValue, bool*)
{
    TRACE_FRAME("StallSchedulerTask");
    std::this_thread::sleep_for(std::chrono::milliseconds(iValue));
}

// The text of an element of "Custom.xml", empty when absent.
WideString ElementText(const CXMLElement& parent, const char16_t* wszName)
{
    TRACE_FRAME("ElementText");
    if (!parent.IsValid())
        return WideString();
    CXMLElement child = parent.GetChild(wszName);
    WideString wsText;
    if (child.IsValid())
        child.GetText(wsText);
    return wsText;
}

}

void ReadProductTexts(const CCustomTexts& customTexts, WideString* pwsProductName, WideString* pwsProductLongName,
                      WideString* pwsApplicationName)
{
    TRACE_FRAME("ReadProductTexts");
    const CXMLElement texts = customTexts.GetCustomTextsElement();
    *pwsProductName = ElementText(texts, u"kzt:ProductName");
    if (pwsProductName->empty())
    {
        *pwsProductName = u"KZT";
        *pwsProductLongName = u"Zentavo";
    }
    else
        *pwsProductLongName = *pwsProductName;
    *pwsApplicationName = ElementText(texts, u"kzt:ApplicationName");
    if (pwsApplicationName->empty())
        *pwsApplicationName = u"KZT Server";
}

void SetServiceHostSettings(const SServiceHostSettings& settings)
{
    TRACE_FRAME("SetServiceHostSettings");
    g_Settings = settings;
    g_wsProgramFolder = settings.m_Folders.m_wsProgramFolder;
}

const SServiceHostSettings& GetServiceHostSettings()
{
    return g_Settings;
}

const WideString& GetProgramFolder()
{
    return g_wsProgramFolder;
}

const WideString& GetDataRoot()
{
    return g_wsDataRoot;
}

const WideString& GetUserDataFolder()
{
    return g_wsUserDataFolder;
}


std::string GetServiceStatusText()
{
    TRACE_FRAME("GetServiceStatusText");
    SServiceCounts counts;
    GetServicePartsCounts(g_Parts, g_pProtocolManagement, &counts);
    char szText[256];
    FormatText(szText, sizeof(szText), "TCP port %d, UDP port %d, %d links, %d pool packets in use", counts.m_iTcpPort,
               counts.m_iUdpPort, counts.m_iLinks, counts.m_iPoolPacketsInUse);
    return szText;
}

void ServiceControlHandler(uint32_t dwControl)
{
    TRACE_FRAME("ServiceControlHandler");
    TRACE_WATCH(dwControl);
    if (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
            LogText(g_pControlLogger, LOG_LEVEL_WARNING,
                    dwControl == SERVICE_CONTROL_STOP ? "Service Stop called" : "Service Shutdown called");
        }
        // The loop exists from the start: a stop during start-up is kept and
        // ends the loop as soon as it runs.
        GetMainMessageLoop().PostQuitMessage(0);
        return;
    }
    ReportCurrentStatusAgain();
}

int StartServer()
{
    TRACE_FRAME("StartServer");
    // 1. Crash reporting.
    InitializeCrashReporting("KZT Server", true, false);
    SetExceptionFilesFolderUtf8(g_Settings.m_Folders.m_ReportsFolder.c_str());
    SetMachineSecretPath(g_Settings.m_Folders.m_MachineSecretPath.c_str());

    // 2. Loggers.
    g_pLogRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
    g_pLogRecorder->AddRef();
    g_pDailyDebugLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    g_pDailyDebugLog->AddRef();
    g_pDailyDebugLog->SetBufferCapacity(4096);
    g_pMultipleLoggers = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
    g_pMultipleLoggers->AddRef();
    g_pMultipleLoggers->RegisterTextLogger(g_pLogRecorder);
    g_pMultipleLoggers->RegisterXMLLogger(g_pLogRecorder);
    g_pMultipleLoggers->RegisterTextLogger(g_pDailyDebugLog);
    g_pMultipleLoggers->RegisterXMLLogger(g_pDailyDebugLog);
    if (g_Settings.m_eMode == srmForeground)
    {
        g_pStderrLogger = new AutoDeleteThreadObjectImpl<CStderrLogger>(LOG_LEVEL_STATUS);
        g_pStderrLogger->AddRef();
        g_pMultipleLoggers->RegisterTextLogger(g_pStderrLogger);
        g_pMultipleLoggers->RegisterXMLLogger(g_pStderrLogger);
    }
    SetProcessLogger(g_pMultipleLoggers);
    g_pServiceTextLogger = g_pMultipleLoggers;
    {
        std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
        g_pControlLogger = g_pMultipleLoggers;
    }
    SetExceptionsLog(g_pMultipleLoggers);

    // 3. Web extensions.
    CreateServiceExtensions(&g_Parts);

    // 4. Custom texts beside the program.
    g_pCustomTexts = new CCustomTexts();
    g_pCustomTexts->Load(g_wsProgramFolder);

    // 5.-7. Folders: no per-user folder on this platform.
    ReadProductTexts(*g_pCustomTexts, &g_wsProductName, &g_wsProductLongName, &g_wsApplicationName);
    g_wsDataRoot = MakeDataRoot(g_Settings.m_Folders.m_CommonDataFolder, g_wsProductName);
    if (!CreateDirectoryPath(g_wsDataRoot))
        LogFormatted(g_pMultipleLoggers, LOG_LEVEL_ERROR, "Data folder %s cannot be created",
                     ToUtf8(g_wsDataRoot).c_str());
    g_wsUserDataFolder.clear();
    CServiceUpgradeFromFile::Configure(g_Settings.m_UpgradeCommand, g_wsDataRoot);

    // 8. The first line of the log.
    const std::string applicationName = ToUtf8(g_wsApplicationName);
    CTraceFrame mainFrame("Main");
    LogFormatted(g_pMultipleLoggers, LOG_LEVEL_STATUS, "%s version %s", applicationName.c_str(), SERVER_VERSION_TEXT);

    // 9. Sockets and their readiness loop.
    StartWinSock();
    g_pSocketTrafficListener = new CSocketTrafficListener();
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();
    pProvider->SetSocketTrafficListener(g_pSocketTrafficListener);

    // 10.-21. The hub and everything wired to it.
    {
        std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
        g_pProtocolManagement = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        g_pProtocolManagement->AddRef();
    }
    SServiceIdentity identity{g_wsApplicationName, g_wsProductLongName, SERVER_PACKED_VERSION};
    WireServiceParts(&g_Parts, g_pProtocolManagement, g_pMultipleLoggers, g_pLogRecorder, g_pDailyDebugLog,
                     g_pCustomTexts, identity, g_wsProgramFolder, g_wsDataRoot, ToUtf16(g_Settings.m_SettingsFile));

    if (g_Settings.m_dwStartDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_Settings.m_dwStartDelayMs));

    // 22. Listeners.
    if (!StartServiceListeners(g_Parts, g_pProtocolManagement, pProvider, g_Settings.m_iTcpPort, g_Settings.m_iUdpPort))
    {
        LogText(g_pMultipleLoggers, LOG_LEVEL_ERROR, "Server start failed.");
        return 1;
    }

    // 23. Keeping the machine awake is the service manager's business here.

    // 24.-25. Watchdogs.
    CThreadMessageLoop& loop = GetMainMessageLoop();
    const int64_t llVerifyDelay = static_cast<int64_t>(g_Settings.m_dwWatchdogPeriodMs) * 100;  // a tenth, in µs
    IScheduler* pMainScheduler = g_pProtocolManagement->GetMainScheduler();
    if (pMainScheduler &&
        pMainScheduler->Schedule(llVerifyDelay, "verify main scheduler operation", nullptr, VerifyMainSchedulerTask,
                                 nullptr, nullptr, 0))
        g_uiMainWatchdogTimer = loop.SetTimer(MAIN_WATCHDOG_TIMER_ID, g_Settings.m_dwWatchdogPeriodMs,
                                              MainSchedulerWatchdogTimerProc, nullptr);
    IScheduler* pSendScheduler = GetServiceSendingScheduler(g_pProtocolManagement);
    if (pSendScheduler &&
        pSendScheduler->Schedule(llVerifyDelay, "verify send scheduler operation", nullptr, VerifySendSchedulerTask,
                                 nullptr, nullptr, 0))
        g_uiSendWatchdogTimer = loop.SetTimer(SEND_WATCHDOG_TIMER_ID, g_Settings.m_dwWatchdogPeriodMs,
                                              SendSchedulerWatchdogTimerProc, nullptr);
    if (g_Settings.m_dwStallMs > 0)
    {
        IScheduler* pStalled = g_Settings.m_StallScheduler == "send" ? pSendScheduler : pMainScheduler;
        if (pStalled)
            pStalled->Schedule(static_cast<int64_t>(g_Settings.m_dwWatchdogPeriodMs) * 1000, "stall for a test",
                               nullptr, StallSchedulerTask, nullptr, nullptr, static_cast<int32_t>(g_Settings.m_dwStallMs));
    }

    // 26. -27.
    LogText(g_pMultipleLoggers, LOG_LEVEL_STATUS, "Started KZT Server.");
    StartServicePollingThreads(g_Parts, g_pProtocolManagement, g_pSocketTrafficListener);
    return 0;
}

namespace
{
void RunStopSequence()
{
    TRACE_FRAME("RunStopSequence");
    CThreadMessageLoop& loop = GetMainMessageLoop();
    if (g_uiMainWatchdogTimer)
        loop.KillTimer(g_uiMainWatchdogTimer);
    if (g_uiSendWatchdogTimer)
        loop.KillTimer(g_uiSendWatchdogTimer);

    // 1.
    LogText(g_pMultipleLoggers, LOG_LEVEL_WARNING, "Quitting Server Program");
    // 2.-4.
    StopServicePartsBeforeLoggers(&g_Parts, g_pProtocolManagement);
    // 5.
    if (g_pMultipleLoggers)
        g_pMultipleLoggers->UnregisterAllLoggers();
    if (g_pDailyDebugLog)
    {
        g_pDailyDebugLog->SaveLog(false);
        g_pDailyDebugLog->Shutdown();
    }
    // 6.
    ReleaseServiceHub(&g_Parts, g_pProtocolManagement);
    CMessagingProtocolManagement* pHub;
    {
        std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
        pHub = g_pProtocolManagement;
        g_pProtocolManagement = nullptr;
    }
    ReleaseSticky(&pHub);
    // 7.
    if (g_pLogRecorder)
        g_pLogRecorder->WriteLogMessages(g_wsDataRoot + u"ServiceLog.xml");
    // 8.
    {
        std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
        g_pControlLogger = nullptr;
    }
    SetProcessLogger(nullptr);
    g_pServiceTextLogger = nullptr;
    SetExceptionsLog(nullptr);
    ReleaseSticky(&g_pLogRecorder);
    g_pLogRecorder = nullptr;
    ReleaseSticky(&g_pDailyDebugLog);
    g_pDailyDebugLog = nullptr;
    ReleaseSticky(&g_pMultipleLoggers);
    g_pMultipleLoggers = nullptr;
    ReleaseSticky(&g_pStderrLogger);
    g_pStderrLogger = nullptr;
    ReleaseServiceExtensions(&g_Parts);
    delete g_pCustomTexts;
    g_pCustomTexts = nullptr;
    CSocketConnectionsProvider::GetInstance()->SetSocketTrafficListener(nullptr);
    delete g_pSocketTrafficListener;
    g_pSocketTrafficListener = nullptr;
}
}

int ServiceMain()
{
    TRACE_FRAME("ServiceMain");
    // 1.-2. The status starts as start-pending and is not reported; the
    // control handler is the signal thread, which needs no registration.
    {
        std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
        g_ServiceStatus = SServiceStatus();
    }
    // 3.
    if (StartServer() != 0)
    {
        ReportServiceStatus(SERVICE_STATE_STOPPED, SERVICE_START_FAILED_CODE);
        return static_cast<int>(SERVICE_START_FAILED_CODE & 0xFF);
    }
    // 4.
    g_dwMainThreadID = static_cast<uint32_t>(gettid());
    ReportServiceStatus(SERVICE_STATE_RUNNING, 0);
    // 5.
    {
        CTraceFrame loopFrame("WML");
        CThreadMessageLoop& loop = GetMainMessageLoop();
        SThreadMessage message;
        while (loop.GetMessage(&message) > 0)
            loop.DispatchMessage(message);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(g_StatusMutex);
        g_ServiceStatus.m_dwCurrentState = SERVICE_STATE_STOP_PENDING;
    }
    SendNotification("STOPPING=1");
    // 6.
    RunStopSequence();
    ReportServiceStatus(SERVICE_STATE_STOPPED, 0);
    return g_bWatchdogStop ? EXIT_STATUS_WATCHDOG : EXIT_STATUS_NORMAL;
}
