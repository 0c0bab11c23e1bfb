#pragma once
// The SNTP client: one query per local address, sent from that address, to
// the configured time server ("host[:port]", port 123 when none; an empty
// setting sends nothing). An answer counts only when it comes from the
// queried address and port while that query is open, echoes the query's
// random transmit timestamp as its originate timestamp and carries a usable
// time (server or broadcast mode, stratum not 0, no alarm, a transmit time
// that is set and not before the receive time); each query takes one answer.
//
// Always made as AutoDeleteThreadObjectImpl<CEarthTime>. One lock guards the
// parts' state and a life-cycle lock their existence; the sinks and the log
// are called outside both.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"
#include "foundation/WideText.h"
#include "net/ConnectionInterfaces.h"
#include "net/HostAddressResolution.h"
#include "net/NetworkAddresses.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IXMLLogger;
class CEarthTime;

constexpr int SNTP_PACKET_SIZE = 48;
constexpr int SNTP_DEFAULT_PORT = 123;
// Seconds from 1900 to 1970 taken from 2^32: the transmit seconds plus this,
// in 32 bits, are seconds since 1970.
constexpr uint32_t NTP_TO_UNIX_SECONDS_32 = 2085978496u;
// The time server asked when nothing else is configured.
constexpr char DEFAULT_SNTP_SERVER[] = "pool.ntp.org";

// "host[:port]" into its parts; false for a port that is not 1 to 65535. An
// empty text gives an empty host.
bool ParseTimeServerSetting(const std::string& strSetting, std::string* pstrHost, int* piPort);

// One local address's query.
class CETInterface : public IAddressResolutionHandler
{
public:
    CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                 const char* szLocalAddress);
    ~CETInterface() override;
    CETInterface(const CETInterface&) = delete;
    CETInterface& operator=(const CETInterface&) = delete;

    void SendTimeQuery();
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override;
    void Disconnect();
    bool Matches(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                 const char* szLocalAddress) const;

    // Under the owner's lock.
    std::string m_strServerName;
    int m_iServerPort = SNTP_DEFAULT_PORT;
    std::string m_strLocalAddress;
    WideString m_wsInterfaceName;
    std::string m_strServerAddress;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IPacketsReceiver* m_pListener = nullptr;       // counted
    int m_iListenerPort = 0;
    IPacketsSender* m_pSender = nullptr;           // counted
    CHostAddressResolution* m_pResolver = nullptr; // counted
    CEarthTime* m_pOwner = nullptr;
    bool m_bQuerySent = false;
    bool m_bQueryOpen = false;
    bool m_bAnswerSeen = false;
    bool m_bSynchronized = false;
    uint64_t m_ullQueryTransmit = 0;
    CStopwatch m_swTransaction;

private:
    void SendQueryToAddress();
};

class CETInterfacesVector
{
public:
    ~CETInterfacesVector();
    CETInterface* FindInterface(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                const char* szLocalAddress);
    CETInterface* FindOrAddInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider,
                                     const char16_t* wszInterfaceName, const char* szLocalAddress, bool* pbAdded);
    // Takes the matching parts out; the caller disconnects and deletes them.
    void FindAndRemoveInterfaces(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                 const char* szLocalAddress, std::vector<CETInterface*>& removed);
    void TakeAll(std::vector<CETInterface*>& all);
    std::vector<CETInterface*>& Items() { return m_Items; }

private:
    std::vector<CETInterface*> m_Items;
};

class CEarthTime : public IPacketParser, public INetworkAddressChangesListener
{
public:
    using TimestampSink = std::function<void(uint64_t ullServerTimeNTP, uint64_t ullLocalTime)>;
    using GlobalTimeSink = std::function<void(int64_t llSecondsSince1970)>;

    CEarthTime();
    ~CEarthTime() override;
    CEarthTime(const CEarthTime&) = delete;
    CEarthTime& operator=(const CEarthTime&) = delete;

    void SetLogger(IXMLLogger* pLogger);
    void SetSinks(TimestampSink timestampSink, GlobalTimeSink globalSink);
    // "host[:port]"; false (setting unchanged) for a bad port.
    bool SetServer(const std::string& strSetting);
    std::string GetServer();

    // INetworkAddressChangesListener
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                 int iInterfaceType, int iPriority, const char* szLocalAddress) override;
    void HandleLostNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                  int iInterfaceType, int iPriority, const char* szLocalAddress) override;
    void Disconnect() override;

    void SendTimeQueries();

    // IPacketParser
    void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                       const char* szSenderAddress, int iSenderPort, const void* pData, int iLength,
                       IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

    bool IsSynchronized();
    bool WasAnswerSeen();
    // The last usable answer: the server's mean time (NTP format) and the
    // local UTC microseconds since 1601 it stands for.
    void GetLastSync(uint64_t* pullServerTime, int64_t* pllLocalTime);

private:
    friend class CETInterface;
    bool AcceptAnswer(CETInterface* pPart, const char* szSenderAddress, int iSenderPort, const uint8_t* pData,
                      int iLength);

    // Taken first by whatever adds, queries or removes parts; the parts lock
    // is taken inside it and by the answers.
    CMutualExclusion m_mxLifecycle;
    CMutualExclusion m_mxParts;
    CETInterfacesVector m_Parts;
    IXMLLogger* m_pLogger = nullptr; // counted
    TimestampSink m_TimestampSink;
    GlobalTimeSink m_GlobalSink;
    std::string m_strServerName = DEFAULT_SNTP_SERVER;
    int m_iServerPort = SNTP_DEFAULT_PORT;
    uint64_t m_ullServerMeanTime = 0;
    int64_t m_llLocalTime = 0;
    bool m_bAnswerSeen = false;
    bool m_bSynchronized = false;
};
