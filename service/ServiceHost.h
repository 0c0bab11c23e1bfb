#pragma once
// The service host: the service entry, its control handler, the start-up
// that builds every long-lived object in a fixed order, the main thread's
// message loop with the two scheduler watchdogs, and the stop sequence.
//
// On this platform the "service control dispatcher" is the process's first
// thread waiting for signals (service/ServiceProcess.cpp): SIGTERM and
// SIGINT arrive here as control 1 (stop), SIGHUP as control 4 (report the
// status again). The service manager is told READY=1 once the server runs
// and STOPPING=1 when its message loop ends, with a STATUS= line naming the
// bound ports, the links and the pool packets in use.

#include "foundation/Logging.h"
#include "foundation/WideText.h"
#include "platform/ThreadMessageLoop.h"
#include "service/CommandLine.h"
#include "service/ServiceFolders.h"
#include "service/ServiceValues.h"

#include <cstdint>
#include <string>

// Service controls as the handler receives them.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Service states.
constexpr uint32_t SERVICE_STATE_STOPPED = 1;
constexpr uint32_t SERVICE_STATE_START_PENDING = 2;
constexpr uint32_t SERVICE_STATE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_STATE_RUNNING = 4;

class CCustomTexts;

struct SServiceStatus
{
    uint32_t m_dwServiceType = 0x30;
    uint32_t m_dwCurrentState = SERVICE_STATE_START_PENDING;
    uint32_t m_dwControlsAccepted = 5;  // stop and shutdown
    uint32_t m_dwWin32ExitCode = 0;
    uint32_t m_dwServiceSpecificExitCode = 0;
    uint32_t m_dwCheckPoint = 0;
    uint32_t m_dwWaitHint = 0;
};

// Exit code of a start-up that could not open its listeners.
constexpr uint32_t SERVICE_START_FAILED_CODE = 0xFFFFFFFFu;

constexpr const char* SERVER_VERSION_TEXT = "7.1.0.0";
constexpr uint32_t SERVER_PACKED_VERSION = 0x07010000;

// What the command line, the folders and the test knobs decide; set once by
// the process entry before ServiceMain runs.
struct SServiceHostSettings
{
    EServiceRunMode m_eMode = srmForeground;
    SServiceFolders m_Folders;
    int m_iTcpPort = DEFAULT_MESSAGING_TCP_PORT;
    int m_iUdpPort = DEFAULT_MESSAGING_UDP_PORT;
    std::string m_SettingsFile;     // seeds a first settings file
    std::string m_UpgradeCommand;   // empty: no self-upgrade
    // Watchdog timer period and the verify tasks' delay (a tenth of it).
    uint32_t m_dwWatchdogPeriodMs = 10000;
    // Test knob: a task on the main ("main") or sending ("send") scheduler
    // that blocks its thread for m_dwStallMs, so that a watchdog fires.
    std::string m_StallScheduler;
    uint32_t m_dwStallMs = 0;
    // Test knob: start-up waits this long before opening its listeners.
    uint32_t m_dwStartDelayMs = 0;
};

void SetServiceHostSettings(const SServiceHostSettings& settings);
const SServiceHostSettings& GetServiceHostSettings();

// Process-wide values set by the start-up.
const WideString& GetProgramFolder();
const WideString& GetDataRoot();
const WideString& GetUserDataFolder();

// The service entry, run on a thread of its own: start-up, message loop,
// stop sequence. Returns the process exit status: 0 after a normal stop, 70
// after a watchdog stop, 255 when the server could not start.
int ServiceMain();
void ServiceControlHandler(uint32_t dwControl);
// 0 when the server started, 1 when it could not open its listeners.
int StartServer();

// Product name, long name and application name from "Custom.xml", with
// their defaults "KZT", "Zentavo" and "KZT Server".
void ReadProductTexts(const CCustomTexts& customTexts, WideString* pwsProductName, WideString* pwsProductLongName,
                      WideString* pwsApplicationName);

// The text of the STATUS= line.
std::string GetServiceStatusText();
