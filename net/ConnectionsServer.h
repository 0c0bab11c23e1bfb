#pragma once
// The TCP server: one listening socket registered with the readiness loop;
// each readability event accepts one connection on the polling thread that
// saw it and hands it, as a CReliableConnection, to the protocol manager.
// The listening queue's length is the provider's setting: a fleet that
// reconnects at once (after a restart of the server, say) waits in it
// instead of having its connection requests dropped and sent again only a
// second or more later.

#include "foundation/SimpleThread.h"
#include "net/ConnectionInterfaces.h"
#include "net/SocketTrafficListener.h"

#include <atomic>

class CSocketConnectionsProvider;

// Out of descriptors, accepting pauses this long instead of spinning.
constexpr int64_t ACCEPT_BACKOFF_MICROSECONDS = 100000;

// No thread is ever started on a server; the base is kept for the family's
// common shape.
class CConnectionsServer : public CSimpleThread, public IConnectionsListener, public ISocketTrafficHandler
{
public:
    CConnectionsServer();
    ~CConnectionsServer() override;

    void SetProvider(CSocketConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetProtocolManager(IConnectionProtocolManagement* pManager);

    // Address: dotted text, or empty/null for every interface; *piPort 0 asks
    // for any port and receives the port in use.
    bool Listen(const char* szAddress, int* piPort);

    // IConnectionsListener
    void Disconnect() override;
    int GetPort() override { return m_iPort.load(std::memory_order_acquire); }

    // ISocketTrafficHandler
    int GetWantedEvents() override;
    SOCKET GetSocket() override { return m_Socket.load(std::memory_order_acquire); }
    intptr_t HandleInput() override;
    void ProcessInput(intptr_t) override {}
    void HandleOutput() override {}
    void HandleError() override {}

    uint32_t Run(void*) override { return 0; }

    int GetLastError() const { return m_iLastError.load(std::memory_order_relaxed); }
    int64_t GetAcceptedCount() const { return m_llAccepted.load(std::memory_order_relaxed); }

private:
    void Accept();
    bool FailStep(const char* szOperation);

    CMutualExclusion m_Lock;
    CSocketConnectionsProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pManager = nullptr;
    std::atomic<SOCKET> m_Socket{INVALID_SOCKET};
    std::atomic<int> m_iPort{-1};
    std::atomic<int> m_iLastError{0};
    std::atomic<bool> m_bListening{false};
    std::atomic<int64_t> m_llPausedUntil{0}; // raw ticks; accepting waits until then
    std::atomic<int64_t> m_llAccepted{0};
};
