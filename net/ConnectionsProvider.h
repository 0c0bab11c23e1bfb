#pragma once
// The connection provider: the factory of every socket object of the process,
// its view of the local IPv4 addresses and name servers, and the one link
// between the socket objects and the readiness loop.

#include "foundation/MutualExclusion.h"
#include "foundation/Logging.h"
#include "net/ConnectionInterfaces.h"
#include "net/NetworkInterfaces.h"
#include "net/SocketTrafficListener.h"

#include <string>
#include <vector>

class INetworkConnectionsProvider
{
public:
    virtual IInternetConnection* CreateReliableConnection() = 0;
    virtual IConnectionsListener* CreateConnectionsServer(const char* szAddress, int* piPort,
                                                          IConnectionProtocolManagement* pManager) = 0;
    virtual IPacketsReceiver* CreateDatagramsListener(const char16_t* wszInterfaceName, const char* szAddress,
                                                      int* piPort, bool bMulticast, IPacketParser* pParser) = 0;
    virtual IPacketsSender* CreateDatagramSender() = 0;
    virtual void SetLogger(ITextLogger* pLogger) = 0;
    virtual int GetNetworkStatus() = 0;
    // Not called by any part of the server; answers true.
    virtual bool IsNetworkUsable() = 0;
    virtual int GetLinkFlags() = 0;
    virtual int FillLocalIPAddresses() = 0;
    virtual bool IsLocalIPAddress(const char* szAddress) = 0;
    // The caller gives at least 16 bytes.
    virtual bool GetLocalIPAddress(int iIndex, char* szBuffer) = 0;
    virtual INetworkInterfaces* GetNetworkInterfaces() = 0;
    virtual int GetDNSServers(const char16_t* wszAdapterName, const char* szLocalAddress,
                              std::vector<std::string>* pServers) = 0;
    virtual int GetDefaultInterfaceType() = 0;

protected:
    virtual ~INetworkConnectionsProvider() = default;
};

// ioctlsocket FIONBIO's stand-in: a failure is logged and leaves the socket as it was.
void SetNonBlocking(SOCKET socket);

// Connections the system holds for a TCP server before it accepts them, when
// the settings name no other number (the system caps it at its own maximum).
constexpr int DEFAULT_TCP_LISTEN_BACKLOG = 4096;

class CSocketConnectionsProvider : public INetworkConnectionsProvider
{
public:
    // The one provider, created by the first call (start-up's, on the main thread).
    static CSocketConnectionsProvider* GetInstance();

    // Start-up hands over the readiness loop before any socket is made.
    void SetSocketTrafficListener(CSocketTrafficListener* pListener);
    CSocketTrafficListener* GetSocketTrafficListener();

    // The listening queue of the TCP servers made after the call (at least 1).
    void SetListenBacklog(int iBacklog) { m_iListenBacklog.store(iBacklog > 0 ? iBacklog : 1, std::memory_order_relaxed); }
    int GetListenBacklog() const { return m_iListenBacklog.load(std::memory_order_relaxed); }

    // Readiness-loop registration of the socket classes.
    void AddHandler(ISocketTrafficHandler* pHandler);
    void RemoveHandler(ISocketTrafficHandler* pHandler);
    void NoticeWantedEvents(ISocketTrafficHandler* pHandler, bool bLookAgain = false);

    IInternetConnection* CreateReliableConnection() override;
    IConnectionsListener* CreateConnectionsServer(const char* szAddress, int* piPort,
                                                  IConnectionProtocolManagement* pManager) override;
    IPacketsReceiver* CreateDatagramsListener(const char16_t* wszInterfaceName, const char* szAddress, int* piPort,
                                              bool bMulticast, IPacketParser* pParser) override;
    IPacketsSender* CreateDatagramSender() override;
    void SetLogger(ITextLogger*) override {}
    int GetNetworkStatus() override { return CONNECTION_STATUS_CONNECTED; }
    bool IsNetworkUsable() override { return true; }
    int GetLinkFlags() override { return 0; }
    int FillLocalIPAddresses() override { return FillLocalIPAddresses(false); }
    int FillLocalIPAddresses(bool bPrint);
    bool IsLocalIPAddress(const char* szAddress) override;
    bool GetLocalIPAddress(int iIndex, char* szBuffer) override;
    INetworkInterfaces* GetNetworkInterfaces() override { return &m_NetworkInterfaces; }
    int GetDNSServers(const char16_t* wszAdapterName, const char* szLocalAddress,
                      std::vector<std::string>* pServers) override;
    int GetDefaultInterfaceType() override { return 0; }

private:
    CSocketConnectionsProvider();
    ~CSocketConnectionsProvider() override = default;

    CMutualExclusion m_Lock; // the address list
    std::vector<std::string> m_LocalAddresses;
    CWindowsNetworkInterfaces m_NetworkInterfaces;
    std::atomic<CSocketTrafficListener*> m_pTrafficListener{nullptr};
    std::atomic<int> m_iListenBacklog{DEFAULT_TCP_LISTEN_BACKLOG};
};
