#pragma once
// Host name to IPv4 address, without a resolver library: a dotted address,
// the last result or the hosts file answer at once; otherwise a DNS query goes
// to every name server of the local adapter (names with a dot) or a NetBIOS
// name query is broadcast (names without one), and the first usable answer is
// kept and handed to the caller's handler.

#include "foundation/MutualExclusion.h"
#include "foundation/Stopwatch.h"
#include "net/ConnectionInterfaces.h"
#include "net/NameQueries.h"

#include <string>
#include <vector>

class IAddressResolutionHandler
{
public:
    // The address in network byte order.
    virtual void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) = 0;

protected:
    virtual ~IAddressResolutionHandler() = default;
};

// Lookup codes; those marked kept are also stored as the status.
constexpr int RESOLUTION_RESOLVED = 0;          // kept
constexpr int RESOLUTION_BAD_SERVER = 1;
constexpr int RESOLUTION_SHORT_SEND = 4;        // kept
constexpr int RESOLUTION_READING = 5;           // kept
constexpr int RESOLUTION_EMPTY_ANSWER = 8;      // kept
constexpr int RESOLUTION_SHORT_ANSWER = 9;      // kept
constexpr int RESOLUTION_NO_ADDRESS = 10;       // kept
constexpr int RESOLUTION_NO_ANSWERS = 11;       // kept
constexpr int RESOLUTION_MALFORMED = 14;        // kept
constexpr int RESOLUTION_NO_PROVIDER = 15;
constexpr int RESOLUTION_NO_LISTENER = 16;
constexpr int RESOLUTION_NO_SENDER = 17;
constexpr int RESOLUTION_QUERY_SENT = 18;       // kept
constexpr int RESOLUTION_NOT_ASKED = 19;        // kept, the initial status
constexpr int RESOLUTION_NO_NAME_SERVER = 20;
// A name that cannot be put in a query (too long, a label over 63 bytes).
constexpr int RESOLUTION_NAME_REFUSED = 21;

// A running or failed lookup is not repeated within this time.
constexpr int64_t RESOLUTION_RETRY_MICROSECONDS = 3000000;

class CHostAddressResolution : public IPacketParser, public IDisconnectable
{
public:
    CHostAddressResolution();
    ~CHostAddressResolution() override;

    // A resolver of request kind 2, the one both the time client and the
    // datagram senders ask with, sending through the provider from the given
    // local address and interface; the caller holds its one reference.
    static CHostAddressResolution* Create(INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
                                          const char16_t* wszInterfaceName);

    void SetRequestKind(int iKind) { m_iRequestKind = iKind; }
    void SetProvider(INetworkConnectionsProvider* pProvider);
    void SetLocalAddress(const char* szAddress);
    void SetLocalInterfaceName(const char16_t* wszName);

    // True when the address is known at once (*puiAddress and the result text
    // are set). After false the handler, when given, is called once if an
    // answer arrives, from the thread that serves the answer's socket.
    bool Resolve(const char* szHost, int iPort, uint32_t* puiAddress, IAddressResolutionHandler* pHandler);

    // No answer arrives any more and the handler is not called; a call in
    // progress on another thread has finished when this returns.
    void Disconnect() override;

    void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                       int iSenderPort, const void* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override;

    int GetStatus();
    std::string GetResultAddressText();
    int GetRequestKind() const { return m_iRequestKind; }

private:
    int ResolveLowLevel(const char* szHost, uint32_t* puiAddress);
    int ResolveByDns();
    int ResolveByNetBios();
    int SendQuery(const char* szServer, int iPort);
    void ProcessAnswer(const char* szSenderAddress, int iSenderPort, const void* pData, int iLength);
    void HandleResult(uint32_t uiAddress);
    void DisconnectListener();

    CMutualExclusion m_Lock; // guards everything below between the owner's and the listener's threads
    int m_iRequestKind = 0;
    std::string m_strLocalAddress;
    WideString m_wstrLocalInterfaceName;
    INetworkConnectionsProvider* m_pProvider = nullptr; // not counted
    std::string m_strHostName;
    std::string m_strResultAddress;
    uint32_t m_uiResolvedAddress = 0;
    IPacketsReceiver* m_pListener = nullptr; // counted
    std::vector<IPacketsReceiver*> m_ClosedListeners; // counted: closed, not yet waited for
    IAddressResolutionHandler* m_pHandler = nullptr; // not counted
    CStopwatch m_LookupStopwatch;
    unsigned char m_abQuery[NAME_QUERY_BUFFER_SIZE];
    int m_iStatus = RESOLUTION_NOT_ASKED;
    uint16_t m_usTransactionID = 0;
    std::vector<uint32_t> m_ServersAsked; // DNS answers must come from port 53 of one of these
    bool m_bNetBiosLookup = false;         // the current lookup asked by NetBIOS (a name without a dot)
};
