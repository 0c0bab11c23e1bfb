#pragma once
// Shared pieces of the network tests: a capturing service logger, a protocol
// manager that records connection events, polling threads around one
// readiness loop, and peers run as child processes. Every peer listens or
// sends on loopback only.

#include "documents/XMLDocument.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "net/ConnectionInterfaces.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdarg>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nettest
{
using namespace std::chrono_literals;

// Waits until the predicate holds or the time is up; the predicate's last
// answer. The time only bounds a failure: a loaded machine may take long.
inline bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 30000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return predicate();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class CCapturingLogger : public ITextLogger
{
public:
    CCapturingLogger() { g_pServiceTextLogger = this; }
    ~CCapturingLogger() override { g_pServiceTextLogger = nullptr; }

    int AddRef() override { return 2; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogText(int, const char* szText) override
    {
        std::lock_guard lock(m_Mutex);
        m_Lines.emplace_back(szText);
    }
    void LogFormatted(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormattedV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override
    {
        char szBuffer[4096];
        if (FormatTextV(szBuffer, sizeof(szBuffer), szFormat, args) > 0)
            LogText(iLevel, szBuffer);
    }

    int Count(const std::string& strPart)
    {
        std::lock_guard lock(m_Mutex);
        int iCount = 0;
        for (const std::string& strLine : m_Lines)
            if (strLine.find(strPart) != std::string::npos)
                ++iCount;
        return iCount;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_Mutex);
        return m_Lines;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

// Keeps every XML record: its level, text and parameters.
class CCapturingXMLLogger : public IXMLLogger
{
public:
    struct SRecord
    {
        int m_iLevel = 0;
        std::string m_strText;
        std::map<std::string, std::string> m_Parameters;
    };

    int AddRef() override { return 2; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogXML(int iLevel, const CXMLDocument* pRecord) override
    {
        SRecord record;
        record.m_iLevel = iLevel;
        CXMLElement root = pRecord->GetRoot();
        root.GetAttributeUtf8(u"kzt:Text", record.m_strText);
        for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            std::string strName;
            std::string strValue;
            child.GetAttributeUtf8(u"kzt:Name", strName);
            child.GetAttributeUtf8(u"kzt:Value", strValue);
            record.m_Parameters[strName] = strValue;
        }
        std::lock_guard lock(m_Mutex);
        m_Records.push_back(record);
    }

    std::vector<SRecord> Records(const std::string& strText = "")
    {
        std::lock_guard lock(m_Mutex);
        std::vector<SRecord> records;
        for (const SRecord& record : m_Records)
            if (strText.empty() || record.m_strText == strText)
                records.push_back(record);
        return records;
    }
    int Count(const std::string& strText) { return static_cast<int>(Records(strText).size()); }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        m_Records.clear();
    }

private:
    std::mutex m_Mutex;
    std::vector<SRecord> m_Records;
};

struct SConnectionEvent
{
    EConnectionEvent m_Event;
    bool m_bServerSide;
    std::string m_strRemoteHost;
    std::string m_strRemoteAddress;
    int m_iRemotePort;
    std::string m_strLocalAddress;
    int m_iLocalPort;
    IInternetConnection* m_pConnection;
    std::thread::id m_ThreadID;
};

// Records every event; what it does with one is up to the test's hook.
class CRecordingManager : public IConnectionProtocolManagement
{
public:
    using Hook = std::function<void(const SConnectionEvent&)>;

    ~CRecordingManager() override { ReleaseKept(); }

    void SetHook(Hook hook)
    {
        std::lock_guard lock(m_Mutex);
        m_Hook = std::move(hook);
    }
    // Accepted connections are kept (referenced) until ReleaseKept.
    void SetKeepAccepted(bool bKeep) { m_bKeepAccepted = bKeep; }

    void ManageConnectionProtocol(bool bServerSide, const char* szRemoteHost, const char* szRemoteAddress,
                                  int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                  IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                  INetworkConnectionsProvider*) override
    {
        SConnectionEvent event{ceExtent,   bServerSide, szRemoteHost, szRemoteAddress, iRemotePort, szLocalAddress,
                               iLocalPort, pConnection, std::this_thread::get_id()};
        if (m_bKeepAccepted && bServerSide && ceExtent == ceConnected)
        {
            pConnection->AddRef();
            std::lock_guard lock(m_Mutex);
            m_Kept.push_back(pConnection);
        }
        Hook hook;
        {
            std::lock_guard lock(m_Mutex);
            m_Events.push_back(event);
            hook = m_Hook;
        }
        if (hook)
            hook(event);
    }

    int Count(EConnectionEvent ceExtent, IInternetConnection* pConnection = nullptr)
    {
        std::lock_guard lock(m_Mutex);
        int iCount = 0;
        for (const SConnectionEvent& event : m_Events)
            if (event.m_Event == ceExtent && (!pConnection || event.m_pConnection == pConnection))
                ++iCount;
        return iCount;
    }
    std::vector<SConnectionEvent> Events()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    std::vector<IInternetConnection*> Kept()
    {
        std::lock_guard lock(m_Mutex);
        return m_Kept;
    }
    void ReleaseKept()
    {
        std::vector<IInternetConnection*> kept;
        {
            std::lock_guard lock(m_Mutex);
            kept.swap(m_Kept);
        }
        for (IInternetConnection* pConnection : kept)
        {
            pConnection->Disconnect();
            pConnection->Release();
        }
    }

private:
    std::mutex m_Mutex;
    std::vector<SConnectionEvent> m_Events;
    std::vector<IInternetConnection*> m_Kept;
    Hook m_Hook;
    std::atomic<bool> m_bKeepAccepted{false};
};

// The readiness loop with threads that wait on it, and the provider wired to
// it for the length of a test.
class CLoopThreads
{
public:
    explicit CLoopThreads(int iThreads = 2, unsigned uiTimeoutMs = 20)
    {
        CSocketConnectionsProvider::GetInstance()->SetSocketTrafficListener(&m_Loop);
        for (int i = 0; i < iThreads; ++i)
            m_Threads.emplace_back([this, uiTimeoutMs] {
                while (!m_bStop.load())
                    if (m_Loop.Wait(uiTimeoutMs) >= SOCKET_WAIT_NOTHING_TO_WAIT)
                        std::this_thread::sleep_for(std::chrono::milliseconds(uiTimeoutMs));
            });
    }
    ~CLoopThreads() { Stop(); }

    void Stop()
    {
        m_bStop = true;
        for (std::thread& thread : m_Threads)
            if (thread.joinable())
                thread.join();
        m_Threads.clear();
        CSocketConnectionsProvider::GetInstance()->SetSocketTrafficListener(nullptr);
    }

    CSocketTrafficListener& Loop() { return m_Loop; }
    int HandlerCount() { return m_Loop.GetManager()->GetHandlerCount(); }

private:
    CSocketTrafficListener m_Loop;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_Threads;
};

// A child process (a peer such as socat), ended when the object goes.
class CChildProcess
{
public:
    explicit CChildProcess(const std::vector<std::string>& arguments)
    {
        m_Pid = fork();
        if (m_Pid == 0)
        {
            std::vector<char*> argv;
            for (const std::string& strArgument : arguments)
                argv.push_back(const_cast<char*>(strArgument.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~CChildProcess() { Stop(); }

    void Stop()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            int iStatus = 0;
            waitpid(m_Pid, &iStatus, 0);
            m_Pid = -1;
        }
    }
    // Waits for the child's own end; its exit code, or -1.
    int Wait()
    {
        if (m_Pid <= 0)
            return -1;
        int iStatus = 0;
        waitpid(m_Pid, &iStatus, 0);
        m_Pid = -1;
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }

private:
    pid_t m_Pid = -1;
};

// A plain listening socket on loopback at a free port; -1 when none could be made.
int ListenOnLoopback(int* piPort, int iBacklog = 4);
// A free loopback TCP port: bound, read back, closed.
int FreeTcpPort();
int FreeUdpPort();
// Waits until something listens on the TCP port (a peer still starting),
// read from the kernel's table so that no connection is used up: a
// one-shot peer would take it.
bool WaitForListener(int iPort, std::chrono::milliseconds timeout = 10000ms);

// Runs a shell command; its exit code.
int Shell(const std::string& strCommand);

// Runs a shell command; its output (stdout and stderr) and exit code.
inline std::pair<std::string, int> RunCommand(const std::string& strCommand)
{
    FILE* pPipe = popen((strCommand + " 2>&1").c_str(), "r");
    if (!pPipe)
        return {"", -1};
    std::string strOutput;
    char buffer[4096];
    size_t uiCount;
    while ((uiCount = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
        strOutput.append(buffer, uiCount);
    const int iStatus = pclose(pPipe);
    return {strOutput, WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1};
}

// Puts this test process into a network namespace of its own with loopback
// up and 255.255.255.255 routed to loopback, so that broadcasts and port 53
// stay inside. False (and the test should skip) when namespaces are not
// available.
bool EnterPrivateNetwork();

// A connected pair: the connection under test and the raw peer socket it
// reaches, with a small system send buffer so that the queue is used.
struct SRawPeerLink
{
    CCapturingLogger m_Logger;
    CLoopThreads m_Loop{2};
    CRecordingManager m_Manager;
    IInternetConnection* m_pConnection = nullptr;
    int m_iPeer = -1;

    bool Open(int iSendBuffer)
    {
        int iPort = 0;
        const int iListener = ListenOnLoopback(&iPort);
        if (iListener < 0)
            return false;
        m_pConnection = CSocketConnectionsProvider::GetInstance()->CreateReliableConnection();
        m_pConnection->AddRef();
        const bool bConnecting = m_pConnection->Connect("127.0.0.1", false, iPort, &m_Manager);
        m_iPeer = bConnecting ? accept(iListener, nullptr, nullptr) : -1;
        close(iListener);
        if (m_iPeer < 0 || !WaitUntil([&] { return m_Manager.Count(ceConnected) == 1; }))
            return false;
        auto* pHandler = dynamic_cast<ISocketTrafficHandler*>(m_pConnection);
        return pHandler && SetSocketIntOption(pHandler->GetSocket(), SOL_SOCKET, SO_SNDBUF, iSendBuffer);
    }
    ~SRawPeerLink()
    {
        if (m_pConnection)
        {
            m_pConnection->Disconnect();
            m_pConnection->Release();
        }
        if (m_iPeer >= 0)
            close(m_iPeer);
        m_Loop.Stop();
    }
    // Everything the peer can read within the wait.
    std::string ReadAll(size_t uiExpected, std::chrono::milliseconds wait = 20000ms)
    {
        std::string strReceived;
        std::vector<char> buffer(65536);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (strReceived.size() < uiExpected && std::chrono::steady_clock::now() < deadline)
        {
            const ssize_t iCount = recv(m_iPeer, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (iCount > 0)
                strReceived.append(buffer.data(), static_cast<size_t>(iCount));
            else
                std::this_thread::sleep_for(1ms);
        }
        return strReceived;
    }
};
} // namespace nettest
