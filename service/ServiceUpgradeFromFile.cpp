/*
 * Recognises an uploaded upgrade package by its file name, starts the configured command on it as
 * a separate process and then ends the main message loop. The command and data root are written
 * and read under one mutex, and an empty command turns both the recognition and the start off.
 * RunUpgrade does not test the name itself, so IsUpgradeFile has to be asked first.
 */
#include "service/ServiceUpgradeFromFile.h"

#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "service/ServiceValues.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace
{
// Guards the two strings below. It is not recursive, so RunUpgrade must not hold it when it calls
// GetUpgradeArguments.
std::mutex g_ConfigurationMutex;
std::string g_UpgradeCommand;
std::string g_DataRoot;
std::atomic<int> g_iLastUpgradeProcess{0};

constexpr char UPGRADE_PREFIX[] = "setup_kzt_service";
constexpr char UPGRADE_SUFFIX[] = ".msi";
}

void CServiceUpgradeFromFile::Configure(const std::string& command, WideStringView wsvDataRoot)
{
    TRACE_FRAME("CSUFF::C");
    std::lock_guard<std::mutex> lock(g_ConfigurationMutex);
    g_UpgradeCommand = command;
    g_DataRoot = ToUtf8(wsvDataRoot);
}

bool CServiceUpgradeFromFile::IsUpgradeFile(const char16_t* wszPath)
{
    TRACE_FRAME("CSUFF::IUF");
    {
        std::lock_guard<std::mutex> lock(g_ConfigurationMutex);
        if (g_UpgradeCommand.empty())
            return false;
    }
    if (!wszPath)
        return false;
    WideStringView wsvName(wszPath);
    const size_t uiSeparator = wsvName.find_last_of(u"/\\");
    if (uiSeparator != WideStringView::npos)
        wsvName.remove_prefix(uiSeparator + 1);
    // The shortest match, "setup_kzt_service.msi", has 17 + 4 = 21 characters and passes.
    if (wsvName.size() <= 20)
        return false;
    std::string name = ToUtf8(wsvName);
    if (name.size() <= 20)
        return false;
    // Only A-Z is folded, so the bytes of multi-byte UTF-8 characters stay intact.
    for (char& c : name)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name.starts_with(UPGRADE_PREFIX) && name.ends_with(UPGRADE_SUFFIX);
}

std::vector<std::string> CServiceUpgradeFromFile::GetUpgradeArguments(const char16_t* wszPath)
{
    TRACE_FRAME("CSUFF::GUA");
    std::lock_guard<std::mutex> lock(g_ConfigurationMutex);
    // Returned as copies, so the caller needs no lock. The first item is empty when no command is
    // set, which RunUpgrade tests.
    return {g_UpgradeCommand, ToUtf8(wszPath ? WideStringView(wszPath) : WideStringView()),
            g_DataRoot + "UpgradeLog.txt"};
}

int CServiceUpgradeFromFile::GetLastUpgradeProcess()
{
    return g_iLastUpgradeProcess.load();
}

bool CServiceUpgradeFromFile::RunUpgrade(const char16_t* wszPath)
{
    TRACE_FRAME("CSUFF::RU");
    std::vector<std::string> arguments = GetUpgradeArguments(wszPath);
    if (arguments[0].empty())
    {
        LogText(GetProcessLogger(), LOG_LEVEL_WARNING, "Software upgrade is not configured");
        return false;
    }
    // These pointers lead into the strings of arguments, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so the command has to be a path. It returns its error
    // number directly, hence strerror(iResult) below.
    pid_t pid = 0;
    // The command is started directly: the package name never passes a shell.
    const int iResult = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (iResult != 0)
    {
        LogFormatted(GetProcessLogger(), LOG_LEVEL_ERROR, "Software upgrade command %s could not be started (%s)",
                     argv[0], std::strerror(iResult));
        return false;
    }
    g_iLastUpgradeProcess = pid;
    LogFormatted(GetProcessLogger(), LOG_LEVEL_WARNING, "Software upgrade started (process %d)", static_cast<int>(pid));
    // Reaped here, so that it leaves no zombie while the service stops.
    std::thread([pid] {
        int iStatus = 0;
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
        {
        }
    }).detach();
    // Reached only once the process has started; true says nothing about how the installation
    // ends.
    GetMainMessageLoop().PostQuitMessage(0);
    return true;
}

CServiceUpgradeFromFile& GetServiceUpgradeProbe()
{
    static CServiceUpgradeFromFile s_Probe;
    return s_Probe;
}
