#pragma once
// The program's command line. One of the two modes is required:
//   --service      run under the service manager (folders under /etc, /var)
//   --foreground   run in a terminal; log lines also go to stderr
// and the options
//   --data DIR            common data folder (foreground; default
//                         $XDG_DATA_HOME/velvane)
//   --config-dir DIR      configuration folder ("Custom.xml", push senders)
//   --tcp-port N          messaging TCP port (0: the kernel's choice)
//   --udp-port N          messaging UDP port (0: the kernel's choice)
//   --settings FILE       settings file that seeds a first "ServerParameters.xml"
//   --upgrade-command PATH  program that installs an uploaded package
//   --set-admin-password  read the administrator password from stdin, store
//                         its hash and exit
// Options take their value as the next argument or after "=".

#include <cstdint>
#include <string>

constexpr int DEFAULT_MESSAGING_TCP_PORT = 12654;
constexpr int DEFAULT_MESSAGING_UDP_PORT = 12655;

// Exit statuses of the process.
constexpr int EXIT_STATUS_NORMAL = 0;
constexpr int EXIT_STATUS_USAGE = 64;          // bad command line
constexpr int EXIT_STATUS_WATCHDOG = 70;       // a scheduler stopped; restart wanted
constexpr int EXIT_STATUS_START_FAILED = 255;  // low byte of 0xFFFFFFFF

enum EServiceRunMode
{
    srmNone = 0,
    srmService = 1,
    srmForeground = 2,
};

struct SServiceCommandLine
{
    EServiceRunMode m_eMode = srmNone;
    std::string m_DataFolder;          // empty: the mode's default
    std::string m_ConfigFolder;        // empty: the mode's default
    int m_iTcpPort = DEFAULT_MESSAGING_TCP_PORT;
    int m_iUdpPort = DEFAULT_MESSAGING_UDP_PORT;
    std::string m_SettingsFile;
    std::string m_UpgradeCommand;
    bool m_bSetAdminPassword = false;
};

enum EServiceCommandLineResult
{
    sclRun = 0,     // run as the fields say
    sclUsage = 1,   // no argument at all: show the usage, exit 0
    sclError = 2,   // bad argument: *pError says which; usage, exit 64
};

EServiceCommandLineResult ParseServiceCommandLine(int argc, const char* const* argv, SServiceCommandLine* pCommandLine,
                                                  std::string* pError);

// The usage text, program name first.
std::string GetServiceUsageText(const char* szProgram);
