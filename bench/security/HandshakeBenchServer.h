// What the handshake benchmarks share: our TLS server on loopback and the
// reading of `openssl s_time` output.
#pragma once

#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "security/tests/TlsTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace securitybench
{
// The connection count of the first "<n> connections in <t>s; ..." line of
// s_time's output (the new connections); 0 when there is none.
inline double STimeConnections(const std::string& strOutput)
{
    const size_t uiAt = strOutput.find(" connections in ");
    if (uiAt == std::string::npos)
        return 0;
    size_t uiStart = strOutput.rfind('\n', uiAt);
    uiStart = uiStart == std::string::npos ? 0 : uiStart + 1;
    return atof(strOutput.substr(uiStart, uiAt - uiStart).c_str());
}

// Our server: one polling thread (fnThreadStart runs first on it, e.g. to pin
// it); accepted connections get a session in the server role that reads until
// the peer goes.
class CHandshakeBenchServer : public IConnectionProtocolManagement
{
public:
    explicit CHandshakeBenchServer(std::function<void()> fnThreadStart = {})
    {
        CSocketConnectionsProvider::GetInstance()->SetSocketTrafficListener(&m_Loop);
        m_Thread = std::thread([this, fnThreadStart] {
            if (fnThreadStart)
                fnThreadStart();
            while (!m_bStop)
                m_Loop.Wait(20);
        });
        m_pListener = CSocketConnectionsProvider::GetInstance()->CreateConnectionsServer("127.0.0.1", &m_iPort, this);
        if (m_pListener)
            m_pListener->AddRef();
    }
    ~CHandshakeBenchServer() override
    {
        if (m_pListener)
        {
            m_pListener->Disconnect();
            m_pListener->Release();
        }
        m_bStop = true;
        m_Thread.join();
        CSocketConnectionsProvider::GetInstance()->SetSocketTrafficListener(nullptr);
        for (auto& [pConnection, pSession] : m_Sessions)
        {
            pSession->Disconnect();
            pSession->Release();
        }
    }
    int GetPort() const { return m_iPort; }

    void ManageConnectionProtocol(bool bServerSide, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                  INetworkConnectionsProvider*) override
    {
        std::lock_guard lock(m_Mutex);
        if (bServerSide && ceExtent == ceConnected)
        {
            m_Sessions[pConnection] = tlstest::NewSession(true, pConnection, nullptr);
            return;
        }
        auto found = m_Sessions.find(pConnection);
        if (found == m_Sessions.end())
            return;
        if (ceExtent == ceReadable)
        {
            char buffer[4096];
            while (found->second->Receive(buffer, sizeof(buffer)) > 0)
            {
            }
        }
        if (ceExtent == ceClosed || found->second->GetConnectionStatus() == CONNECTION_STATUS_CLOSED)
        {
            found->second->Release();
            m_Sessions.erase(found);
        }
    }

private:
    CSocketTrafficListener m_Loop;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
    IConnectionsListener* m_pListener = nullptr;
    int m_iPort = 0;
    std::mutex m_Mutex;
    std::map<IInternetConnection*, CStdSecureSession*> m_Sessions;
};
} // namespace securitybench
