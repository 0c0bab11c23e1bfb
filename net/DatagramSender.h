#pragma once
// UDP datagrams to one destination, given as dotted text or as a host name.
// A sender owns a socket bound to an ephemeral port, or shares a listener's
// socket so that answers leave from the port the request came to. No lock:
// one owner sets a sender up; once set up, its sends may run on several
// threads, and its Disconnect beside them.

#include "net/ConnectionInterfaces.h"
#include "net/DatagramsListener.h"
#include "net/HostAddressResolution.h"

#include <atomic>
#include <string>

class CSocketConnectionsProvider;

class CDatagramSender : public IPacketsSender
{
public:
    CDatagramSender();
    ~CDatagramSender() override;

    void SetProvider(CSocketConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    // The factory's: an own socket on an ephemeral port.
    void Open();
    // The listener's: its socket, its address, port and interface.
    void UseSharedSocket(CSocketRef* pSocketRef, const char* szLocalAddress, int iLocalPort,
                         const char16_t* wszInterfaceName);

    // IPacketsSender
    void Disconnect() override;
    bool SetDestination(const char* szHost, bool bAllowNameResolution, bool bBroadcast, int iPort) override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override;
    const char* GetDestinationAddress() override { return m_strDestinationAddress.c_str(); }
    int GetLocalPort() override { return m_iLocalPort; }
    bool IsReady() override
    {
        return m_Socket.load(std::memory_order_acquire) != INVALID_SOCKET && m_uiDestinationAddress != 0;
    }

    int GetLastError() const { return m_iLastError; }

private:
    bool TranslateAddressNameToNumber();
    void FailStep(const char* szOperation);

    uint32_t m_uiDestinationAddress = 0; // network order; 0 while unknown
    int m_iDestinationPort = 0;
    std::atomic<SOCKET> m_Socket{INVALID_SOCKET};
    bool m_bOwnSocket = false;
    bool m_bBroadcast = false;
    bool m_bAllowNameResolution = false;
    std::string m_strLocalAddress;
    WideString m_wstrInterfaceName;
    std::string m_strDestinationHost;
    std::string m_strDestinationAddress;
    int m_iLocalPort = 0;
    int m_iLastError = 0;
    CSocketRef* m_pSharedSocket = nullptr;          // counted; kept until the sender goes
    CSocketConnectionsProvider* m_pProvider = nullptr;
    CHostAddressResolution* m_pResolver = nullptr;  // counted
};
