/*
 * Supplies the hand-made parts that the local-address tests plug into the network code. Tests put
 * adapters in or send datagrams, the code under test calls back into the recorders, and the tests
 * then poll or copy what was recorded. Callbacks may come from polling threads while the test
 * thread reads, so each recorder guards its list with its own mutex and gives out copies or a yes
 * or no. The recorders do not own the providers they are told of; they keep the bare pointers for
 * comparison.
 */
#pragma once
// Pieces of the local-address tests: an adapter list the tests set, a parser
// and a change listener that record what they are told, a connections set
// that records what it is asked to disconnect, and plain UDP sockets to send
// with and to hold a port.

#include "net/BoundConnectionsSet.h"
#include "net/NetworkAddresses.h"
#include "net/tests/NetTestSupport.h"
#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace nettest
{
// The adapters the fake source reports; any thread may read them.
class CFakeAdapters
{
public:
    static CFakeAdapters& Get()
    {
        static CFakeAdapters s_Adapters;
        return s_Adapters;
    }
    // Static, so that it can be installed as a plain function. It replaces the caller's list
    // instead of adding to it, and an empty list still counts as success.
    static bool Source(std::vector<SPlatformAdapter>& adapters)
    {
        CFakeAdapters& self = Get();
        std::lock_guard lock(self.m_Mutex);
        adapters = self.m_Adapters;
        return true;
    }
    // Swaps the whole list under the lock, so a reader gets the old list or the new one, never a
    // mix. The change shows at the next call of Source.
    void Set(std::vector<SPlatformAdapter> adapters)
    {
        std::lock_guard lock(m_Mutex);
        m_Adapters = std::move(adapters);
    }

private:
    std::mutex m_Mutex;
    std::vector<SPlatformAdapter> m_Adapters;
};

inline SPlatformAdapter UpAdapter(const char* szName, std::vector<const char*> addresses)
{
    SPlatformAdapter adapter;
    adapter.m_strName = szName;
    adapter.m_bUp = true;
    for (const char* szAddress : addresses)
        adapter.m_UnicastAddresses.push_back(inet_addr(szAddress));
    return adapter;
}

struct SReceivedDatagram
{
    std::string m_strLocalAddress;
    int m_iLocalPort;
    std::string m_strData;
};

class CRecordingParser : public IPacketParser
{
public:
    void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char*, int, const void* pData,
                       int iLength, IReturnablePacket* pPacket) override
    {
        // The bytes are copied before the packet is returned below, since its buffer may be reused
        // from then on. A length of zero or less gives an empty text.
        SReceivedDatagram datagram{pReceiver->GetLocalAddress(), pReceiver->GetPort(),
                                   std::string(static_cast<const char*>(pData), iLength > 0 ? iLength : 0)};
        if (pPacket)
            pPacket->Return();
        std::lock_guard lock(m_Mutex);
        m_Received.push_back(datagram);
    }
    // The parser offers no buffers of its own.
    IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

    // Waits for a datagram with that text received on that local address and port.
    bool WaitFor(const std::string& strLocalAddress, int iPort, const std::string& strData)
    {
        // The lock is taken anew for each check, so ProcessPacket can add records between checks.
        // Records are never removed: a datagram that came before the call counts too.
        return WaitUntil([&] {
            std::lock_guard lock(m_Mutex);
            for (const SReceivedDatagram& datagram : m_Received)
                if (datagram.m_strLocalAddress == strLocalAddress && datagram.m_iLocalPort == iPort &&
                    datagram.m_strData == strData)
                    return true;
            return false;
        });
    }

private:
    std::mutex m_Mutex;
    std::vector<SReceivedDatagram> m_Received;
};

// Journal lines: "+address name type priority" and "-address name type priority".
class CJournalListener : public INetworkAddressChangesListener
{
public:
    // References are only counted and never delete the object, so a test can keep the listener on
    // its stack and check that the count returns to 0.
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }
    void Disconnect() override { ++m_iDisconnects; }
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszName, int iType,
                                 int iPriority, const char* szAddress) override
    {
        Note('+', pProvider, wszName, iType, iPriority, szAddress);
    }
    void HandleLostNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszName, int iType,
                                  int iPriority, const char* szAddress) override
    {
        Note('-', pProvider, wszName, iType, iPriority, szAddress);
    }

    std::vector<std::string> Journal()
    {
        std::lock_guard lock(m_Mutex);
        return m_Journal;
    }
    // Empties the journal only; the counters and the last provider stay.
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        m_Journal.clear();
    }

    std::atomic<int> m_iReferences{0};
    std::atomic<int> m_iDisconnects{0};
    INetworkConnectionsProvider* m_pLastProvider = nullptr;

private:
    void Note(char cSign, INetworkConnectionsProvider* pProvider, const char16_t* wszName, int iType, int iPriority,
              const char* szAddress)
    {
        std::lock_guard lock(m_Mutex);
        m_pLastProvider = pProvider;
        m_Journal.push_back(cSign + std::string(szAddress) + " " + ToUtf8(wszName) + " " + std::to_string(iType) +
                            " " + std::to_string(iPriority));
    }

    std::mutex m_Mutex;
    std::vector<std::string> m_Journal;
};

class CRecordingConnections : public IBoundConnectionsSet
{
public:
    // Disconnects nothing: it notes the request, copying the address text, and returns whatever
    // the test put in m_iAnswer.
    int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress) override
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.emplace_back(pProvider, szLocalAddress);
        return m_iAnswer;
    }
    std::vector<std::pair<INetworkConnectionsProvider*, std::string>> Calls()
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }

    std::atomic<int> m_iAnswer{0};

private:
    std::mutex m_Mutex;
    std::vector<std::pair<INetworkConnectionsProvider*, std::string>> m_Calls;
};

// A plain UDP socket, closed with the object.
class CUdpSocket
{
public:
    // When no socket can be made the descriptor is -1, and Bind and SendTo then return false.
    CUdpSocket() : m_iSocket(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~CUdpSocket() { Close(); }
    // A copy would close the same descriptor a second time.
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    // Port 0 lets the system choose a port, which GetPort then tells. No address reuse is asked
    // for, so a port held by another socket makes this fail.
    bool Bind(const char* szAddress, int iPort)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr(szAddress);
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        return bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // An unbound socket gets a port from the system at its first send. True means that the system
    // took the whole datagram, not that it arrived.
    bool SendTo(const char* szAddress, int iPort, const std::string& strData)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr(szAddress);
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        return sendto(m_iSocket, strData.data(), strData.size(), 0, reinterpret_cast<sockaddr*>(&address),
                      sizeof(address)) == static_cast<ssize_t>(strData.size());
    }
    // One datagram within the time, with its sender; empty when none came.
    std::string Receive(std::string* pstrSender, int* piSenderPort, int iTimeoutMs = 5000)
    {
        // Splits the milliseconds: 1500 becomes 1 s and 500000 microseconds. Zero would mean no
        // limit, and the receive would block until something came.
        timeval timeout{iTimeoutMs / 1000, (iTimeoutMs % 1000) * 1000};
        setsockopt(m_iSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // A datagram longer than this is cut to 2048 bytes.
        char abBuffer[2048];
        sockaddr_in sender{};
        socklen_t iLength = sizeof(sender);
        const ssize_t iReceived =
            recvfrom(m_iSocket, abBuffer, sizeof(abBuffer), 0, reinterpret_cast<sockaddr*>(&sender), &iLength);
        // A timeout, an error and a datagram without data all end here, and the sender outputs
        // keep their old values.
        if (iReceived <= 0)
            return {};
        char szSender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, szSender, sizeof(szSender));
        *pstrSender = szSender;
        *piSenderPort = ntohs(sender.sin_port);
        return std::string(abBuffer, static_cast<size_t>(iReceived));
    }
    // Gives 0 while the socket is not bound.
    int GetPort()
    {
        sockaddr_in address{};
        socklen_t iLength = sizeof(address);
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&address), &iLength);
        return ntohs(address.sin_port);
    }
    void Close()
    {
        if (m_iSocket >= 0)
            close(m_iSocket);
        // Makes a second call harmless, as when the destructor follows an explicit Close.
        m_iSocket = -1;
    }

private:
    int m_iSocket;
};

// Whether the address and port can be bound now (nothing else holds them).
inline bool CanBind(const char* szAddress, int iPort)
{
    // The trial socket is closed on return, so the port is free again for the caller.
    CUdpSocket socket;
    return socket.Bind(szAddress, iPort);
}
} // namespace nettest
