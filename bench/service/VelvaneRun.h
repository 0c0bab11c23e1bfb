// Starting a program under measurement with an empty data folder and a
// notification socket of its own, waiting for its lines, stopping it and
// reading its memory. Shared by the benchmarks that start the real server.
#pragma once

#include "foundation/TraceFrame.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velvane_bench
{
using Clock = std::chrono::steady_clock;

inline std::string OwnFolder()
{
    TRACE_FRAME("OwnFolder");
    char szPath[4096];
    const ssize_t lLength = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    std::string path(szPath, lLength > 0 ? static_cast<size_t>(lLength) : 0);
    return path.substr(0, path.find_last_of('/') + 1);
}

// The server program: VELVANE_BINARY or the one built beside the benchmarks.
inline std::string VelvanePath()
{
    TRACE_FRAME("VelvanePath");
    if (const char* szPath = std::getenv("VELVANE_BINARY"))
        return szPath;
    return OwnFolder() + "../service/velvane";
}

// One started program with its folder and notification socket.
struct SRun
{
    std::string m_Folder;
    int m_iNotify = -1;
    pid_t m_Pid = -1;
    Clock::time_point m_Start;
};

// A settings file's text for a server under measurement: the given children
// of kzt:ServerAdminSettings, then the given top-level elements. It names no
// time server, since the server's default is a public name and a benchmark
// asks nothing beyond this machine.
inline std::string SettingsText(const std::string& adminChildren = "", const std::string& topLevel = "")
{
    TRACE_FRAME("SettingsText");
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kzt:ServerParameters xmlns:kzt=\"urn:velvane:kzt\">"
           "<kzt:ServerAdminSettings><kzt:SNTPServer></kzt:SNTPServer>" +
           adminChildren + "</kzt:ServerAdminSettings>" + topLevel + "</kzt:ServerParameters>\n";
}

// Makes the folder and the socket, then starts the program with the given
// arguments; "@FOLDER@" in an argument stands for the run's folder, where a
// given settings text is written as "seed-settings.xml" first. Extra environment
// entries are added to this process's own. Its standard output and error go
// to /dev/null, or to the file VELVANE_BENCH_SERVER_LOG names.
inline bool StartProgram(std::vector<std::string> arguments, const std::vector<std::string>& extraEnvironment,
                         SRun* pRun, const std::string& settingsText = "")
{
    TRACE_FRAME("StartProgram");
    char szFolder[] = "/tmp/velvane-bench-XXXXXX";
    if (!mkdtemp(szFolder))
        return false;
    pRun->m_Folder = szFolder;
    if (!settingsText.empty() && !(std::ofstream(pRun->m_Folder + "/seed-settings.xml") << settingsText))
        return false;
    const std::string notifyPath = pRun->m_Folder + "/notify";
    pRun->m_iNotify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, notifyPath.c_str(), sizeof(addr.sun_path) - 1);
    bind(pRun->m_iNotify, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));

    std::vector<std::string> environment;
    for (char** ppEntry = environ; *ppEntry; ++ppEntry)
        environment.emplace_back(*ppEntry);
    environment.push_back("NOTIFY_SOCKET=" + notifyPath);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    for (std::string& argument : arguments)
    {
        const size_t uiAt = argument.find("@FOLDER@");
        if (uiAt != std::string::npos)
            argument.replace(uiAt, 8, pRun->m_Folder);
    }
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* szLog = std::getenv("VELVANE_BENCH_SERVER_LOG");
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, szLog ? szLog : "/dev/null",
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pRun->m_Start = Clock::now();
    const int iResult = posix_spawn(&pRun->m_Pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return iResult == 0;
}

// Waits for a datagram holding the line and gives its text; false after 30 s.
inline bool WaitFor(SRun* pRun, const char* szLine, std::string* pText = nullptr)
{
    TRACE_FRAME("WaitFor");
    timeval timeout{30, 0};
    setsockopt(pRun->m_iNotify, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char szBuffer[4096];
    for (;;)
    {
        const ssize_t lLength = recv(pRun->m_iNotify, szBuffer, sizeof(szBuffer) - 1, 0);
        if (lLength < 0)
            return false;
        szBuffer[lLength] = 0;
        if (std::strstr(szBuffer, szLine))
        {
            if (pText)
                *pText = szBuffer;
            return true;
        }
    }
}

inline int StopRun(SRun* pRun)
{
    TRACE_FRAME("StopRun");
    int iStatus = -1;
    if (pRun->m_Pid > 0)
    {
        kill(pRun->m_Pid, SIGTERM);
        waitpid(pRun->m_Pid, &iStatus, 0);
    }
    close(pRun->m_iNotify);
    std::system(("rm -rf '" + pRun->m_Folder + "'").c_str());
    return iStatus;
}

// A network namespace of our own, made before any thread exists, with its
// loopback up: nothing reaches the machine's interfaces and the port space
// is ours.
inline bool EnterOwnNetwork()
{
    TRACE_FRAME("EnterOwnNetwork");
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    const int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool bUp = ioctl(iSocket, SIOCGIFFLAGS, &request) == 0 &&
                     (request.ifr_flags |= IFF_UP, ioctl(iSocket, SIOCSIFFLAGS, &request) == 0);
    close(iSocket);
    return bUp;
}

inline void RaiseFileLimit()
{
    TRACE_FRAME("RaiseFileLimit");
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

inline int64_t ReadRssKiB(pid_t pid)
{
    TRACE_FRAME("ReadRssKiB");
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    }
    return -1;
}
}
