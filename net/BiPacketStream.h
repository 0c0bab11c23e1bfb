#pragma once
// The reliable packet stream: an ordered, acknowledged byte stream between a
// client and the server carried in binary packets over the datagram path of
// one connection context. Bytes written are cut into numbered Data packets,
// kept until the peer acknowledges them and resent on a timer derived from
// the measured round trip; received Data packets are kept by serial number
// until they can be read in order, and each is acknowledged (one by one, or
// in batches when the peer takes Multi-Ack packets).
//
// The stream never touches the packet record itself: the pool packets it
// sends and keeps are reached through IBiPacketStreamHub, which the
// connection-context library implements over its packet pool (this library
// is built before it). All timers run on the hub's sending scheduler.
//
// Always made as AutoDeleteThreadObjectImpl<CBiPacketStream>.
// Lock order: output lock, then input lock.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "foundation/WideText.h"
#include "net/ConnectionInterfaces.h"
#include "net/TrafficCounters.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class IXMLLogger;
struct SBinaryPacketFields;
struct SXMLLogMessage;

// The stream's own packet types.
constexpr uint32_t STREAM_PACKET_DATA = 44;
constexpr uint32_t STREAM_PACKET_ACK = 45;
constexpr uint32_t STREAM_PACKET_RESET = 46;
constexpr uint32_t STREAM_PACKET_CLIENT_START = 47;
constexpr uint32_t STREAM_PACKET_SERVER_START = 48;
constexpr uint32_t STREAM_PACKET_END = 49;
constexpr uint32_t STREAM_PACKET_MULTI_ACK = 53;
constexpr uint32_t STREAM_PACKET_FEATURES = 54;
constexpr uint32_t STREAM_PACKET_ALIVE = 62;

constexpr uint32_t STREAM_FEATURE_MULTI_ACK = 0x1;
constexpr uint32_t STREAM_FEATURE_ALIVE = 0x2;
constexpr int32_t STREAM_MAX_FRAME_SIZE = 1100;
constexpr uint32_t STREAM_MAX_ACK_LIST = 200;
// IPv4 and UDP headers, counted with every packet sent.
constexpr int32_t STREAM_DATAGRAM_OVERHEAD = 28;

// Records a datagram from anyone can cause about a session its peer has not
// confirmed: the session begins, answers a Client Start, ends, its start is
// refused, or a connection token matches no link. The hub writes a number of
// each kind per second and counts those left out.
enum EUnconfirmedSessionRecord : int32_t
{
    usrSessionBeginning = 0,
    usrClientStart = 1,
    usrStreamEnd = 2,
    usrRefusedStart = 3,
    usrUnknownToken = 4,
    usrCount = 5,
};

// Pool-packet states the stream reads (the pool's own numbering).
constexpr uint32_t STREAM_PACKET_TAKEN = 1;
constexpr uint32_t STREAM_PACKET_IN_TRANSIT = 2;
constexpr uint32_t STREAM_PACKET_RETURN_WHEN_SENT = 3;
constexpr uint32_t STREAM_PACKET_HELD = 4;

// The fields of one stream packet: what arrived, or what is to be composed.
struct SStreamPacketFields
{
    uint32_t m_uiType = 0;
    uint8_t m_bySession = 0;
    uint32_t m_uiSerial = 0;      // Data, Ack
    uint32_t m_uiFrames = 0;      // Client Start, Server Start
    uint32_t m_uiFrameSize = 0;
    uint32_t m_uiFeatures = 0;    // Features
    uint32_t m_uiCount = 0;       // Multi-Ack
    // A received Multi-Ack's serials, little-endian, unaligned.
    const uint8_t* m_pWireSerials = nullptr;
    // A Multi-Ack to compose.
    const uint32_t* m_puiSerials = nullptr;
    const uint8_t* m_pPayload = nullptr;  // Data
    int32_t m_iPayloadLength = 0;
    // The pool packet that carried a received packet (Data is kept in it).
    SBinaryPacketFields* m_pPacket = nullptr;

    uint32_t GetWireSerial(uint32_t i) const;
};

// What the stream needs of the hub and its packet pool.
class IBiPacketStreamHub : public virtual ISticky
{
public:
    // The sending scheduler; the stream takes its own reference.
    virtual IScheduler* GetStreamScheduler() = 0;
    virtual int32_t GetFreeStreamPackets() = 0;
    // A pool packet composed from the fields, in state taken; null when none
    // was free or it could not be composed (then nothing is held).
    virtual SBinaryPacketFields* ComposeStreamPacket(const SStreamPacketFields& fields) = 0;
    // iCount Data packets with the serials from uiFirstSerial on, the data cut
    // into payloads of at most iPayloadLimit bytes and copied; all or none.
    virtual bool ComposeStreamDataPackets(uint8_t bySession, uint32_t uiFirstSerial, const uint8_t* pData,
                                          int32_t iLength, int32_t iPayloadLimit, int32_t iCount,
                                          SBinaryPacketFields** ppOut) = 0;
    // Appends bytes to a composed Data packet's payload and rewrites its
    // header in place.
    virtual bool AppendStreamPayload(SBinaryPacketFields* pPacket, const void* pData, int32_t iLength) = 0;
    // A received packet becomes a Reset of its own session, composed in place.
    virtual bool RecomposeAsStreamReset(SBinaryPacketFields* pPacket) = 0;
    // A received packet keeps its bytes in its own buffer.
    virtual bool KeepStreamPacket(SBinaryPacketFields* pPacket) = 0;
    virtual void GetStreamPacketBytes(SBinaryPacketFields* pPacket, const void** ppData, int32_t* piLength) = 0;
    virtual void GetStreamPayload(SBinaryPacketFields* pPacket, const uint8_t** ppPayload, int32_t* piLength) = 0;
    // One pending completion, the completion handler (replaced, may be null)
    // and the state: in transit, or return-when-sent. Returns the packet's
    // own completion, which the transport calls.
    virtual IDataTransportHandler* PrepareStreamPacketSend(SBinaryPacketFields* pPacket, bool bReturnWhenSent,
                                                           IDataTransportHandler* pHandler) = 0;
    // The packet's own completion (what the transport is given).
    virtual IDataTransportHandler* GetStreamPacketCompletion(SBinaryPacketFields* pPacket) = 0;
    virtual void SetStreamPacketHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) = 0;
    virtual uint32_t GetStreamPacketState(SBinaryPacketFields* pPacket) = 0;
    // A taken packet that was never handed to a transport becomes held.
    virtual void SetStreamPacketHeld(SBinaryPacketFields* pPacket) = 0;
    // Done with a packet: in transit it goes back when the transport is done,
    // otherwise at once.
    virtual void ReleaseStreamPacket(SBinaryPacketFields* pPacket) = 0;
    // Whether a record of the kind (EUnconfirmedSessionRecord) about an
    // unconfirmed session may be written now; *piLeftOut then receives the
    // number of that kind left out since the last one written.
    virtual bool AdmitUnconfirmedSessionRecord(int32_t, int32_t* piLeftOut)
    {
        *piLeftOut = 0;
        return true;
    }

protected:
    ~IBiPacketStreamHub() override = default;
};

class CBiPacketStream : public IInternetConnection
{
public:
    CBiPacketStream();
    ~CBiPacketStream() override;
    CBiPacketStream(const CBiPacketStream&) = delete;
    CBiPacketStream& operator=(const CBiPacketStream&) = delete;

    // ---- IInternetConnection ----
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override;
    int Receive(void* pBuffer, int iSize) override;
    int GetConnectionStatus() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() override { return m_strLocalAddress.c_str(); }
    int GetLocalPort() override { return 0; }
    void SetLocalAddress(const char* szAddress) override { m_strLocalAddress = szAddress ? szAddress : ""; }
    void SetLocalInterfaceName(const char16_t* wszName) override { m_wsInterfaceName = wszName ? wszName : u""; }
    bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                 IConnectionProtocolManagement* pManager) override;
    bool IsInactiveLongerThan(int64_t llMicroseconds) override;

    // ---- Set-up by the connection context ----
    void SetHub(IBiPacketStreamHub* pHub);
    void SetTransport(IPacketsSender* pTransport);
    void AllocatePacketMaps(uint32_t uiMapSize);
    void SetRemote(const char* szAddress, int32_t iPort, IXMLLogger* pLogger);

    // ---- Received packets (the context holds its lock) ----
    bool HandleClientStartPacket(const SStreamPacketFields& packet);
    bool HandleServerStartPacket(const SStreamPacketFields& packet);
    bool HandleFeaturesPacket(const SStreamPacketFields& packet);
    bool HandleEndPacket(uint8_t bySession);
    bool IsCurrentSession(uint8_t bySession);
    // Clears *pbReturnToPool when the stream keeps or reuses the packet.
    bool MatchAlivePacket(const SStreamPacketFields& packet, bool* pbReturnToPool);
    bool HandleDataPacket(const SStreamPacketFields& packet, bool* pbReturnToPool, bool* pbStored,
                          bool* pbReadable);
    bool HandleAckPacket(const SStreamPacketFields& packet, bool* pbQueueEmpty, bool* pbAcknowledged,
                         bool* pbSpace);
    bool HandleMultiAckPacket(const SStreamPacketFields& packet, bool* pbQueueEmpty, bool* pbAcknowledged,
                              bool* pbSpace);

    // ---- Queries ----
    bool IsNearSerialWrap();
    bool RequestAlivePacket();
    bool IsOutputQueueEmpty();
    int64_t GetRoundTripTime();
    int32_t FormatStatistics(char* szBuffer, int32_t iSize);
    STrafficCounters GetTrafficCounters();
    uint8_t GetSession();
    bool IsServerRole();
    // A server-side session sends at most three times the bytes it received
    // until its peer proves it gets what is sent (acknowledges a Data packet,
    // or the link's token is quoted); confirmed from then on.
    void SetConfirmed();
    bool IsConfirmed();
    // A server session ended to make room for others sends no End on
    // Disconnect while its peer has not confirmed it: the address is
    // anyone's to forge, and a real peer gets a Reset for its next packet.
    void SkipEndUnlessConfirmed();

    // Out-of-order Data kept by all streams together: at most this many
    // packets (a quarter of the pool; the hub sets it).
    static void SetOutOfOrderLimit(int32_t iLimit);
    static int32_t GetOutOfOrderCount();

    // Work counter reasons.
    enum EWorkReason
    {
        wrAck = 2,
        wrReset = 3,
        wrServerStart = 5,
        wrEnd = 6,
        wrMultiAck = 7,
        wrFeatures = 8,
        wrAlive = 9,
        wrCount = 10,
    };

private:
    struct SOutgoing
    {
        SBinaryPacketFields* m_pPacket = nullptr;
        int32_t m_iPayloadLength = 0;
        uint32_t m_uiSendCount = 0;
        int64_t m_llCreated = 0;
        int64_t m_llLastSend = 0;
        // Taken while Send sets it up.
        bool m_bTaken = false;
    };
    struct SIncoming
    {
        SBinaryPacketFields* m_pPacket = nullptr;
        const uint8_t* m_pPayload = nullptr;
        int32_t m_iPayloadLength = 0;
        bool m_bCountedAhead = false;
    };

    bool StartClient();
    void Clear(int32_t iStatus);
    void ReleaseMapPackets();
    bool SendFeaturesPacket();
    bool ScheduleSendPacket(SBinaryPacketFields* pPacket, int iReason, const char* szName);
    bool SendPacket(SBinaryPacketFields* pPacket);
    // The same through a hub the caller holds.
    bool SendPacketThrough(SBinaryPacketFields* pPacket, IBiPacketStreamHub* pHub);
    bool SendControl(const SStreamPacketFields& fields);
    void ScheduleReset(uint8_t bySession);
    void AnswerWithEnd(uint8_t bySession, const char* szName);
    void AnswerServerStart(IBiPacketStreamHub* pHub, uint8_t bySession, uint32_t uiFrames);
    // Gives a packet the stream no longer holds back to the hub's pool.
    void ReturnPacketToHub(SBinaryPacketFields* pPacket);
    // The time of a first transmission made outside the output lock, taken
    // as it goes out.
    void StampFirstSend(uint32_t uiSerial, SBinaryPacketFields* pPacket);
    bool FindNextPacketToResend(int64_t llNow, std::map<uint32_t, SOutgoing>::iterator* pCandidate,
                                int64_t* pllWait);
    // Under the input lock. A full acknowledgement list is composed into
    // *ppFlush for the caller to send once the lock is released.
    void AcknowledgeSerial(uint32_t uiSerial, SBinaryPacketFields** ppFlush);
    // Acknowledged packets taken out of the outgoing map, given back to the
    // pool once the output lock is released: a Multi-Ack lets go of up to
    // 200, and Send and the resend timer need the lock meanwhile.
    struct SLetGo
    {
        static constexpr int32_t CAPACITY = 256;
        IBiPacketStreamHub* m_pHub = nullptr;  // counted once a packet is listed
        SBinaryPacketFields* m_apPackets[CAPACITY];
        int32_t m_iCount = 0;
    };
    // Beyond the list's capacity a packet goes back at once.
    void ReleaseAcknowledged(std::map<uint32_t, SOutgoing>::iterator it, int64_t llNow, SLetGo& letGo);
    void LetGo(SLetGo& letGo);
    void AfterReleases();
    void EraseIncoming(std::map<uint32_t, SIncoming>::iterator it);
    // The text and the remote address and port every record of a stream
    // starts with.
    void StartLinkRecord(SXMLLogMessage& message, const char16_t* wszText);
    void LogSessionRecord(int iLevel, const char16_t* wszText, uint8_t byPacketSession, bool bWithStatus);
    // pLimits: the record is one of those the hub limits per second.
    void LogStartRecord(int iLevel, const char16_t* wszText, const SStreamPacketFields& packet,
                        IBiPacketStreamHub* pLimits = nullptr);
    void LogDisconnecting();
    void LogCounts(int iLevel, const char16_t* wszText, const char16_t* wszFirst, int64_t llFirst,
                   const char16_t* wszSecond, int64_t llSecond);
    uint32_t EffectiveWindow() const
    {
        const uint32_t uiPeer = m_uiPeerWindow.load();
        const uint32_t uiLocal = m_uiLocalWindow.load();
        return uiPeer < uiLocal ? uiPeer : uiLocal;
    }
    // Serials from the oldest unacknowledged packet to the next new one (output
    // lock). The peer takes serials up to its window past the first it lacks,
    // so the window bounds this span, not the count of unacknowledged packets:
    // with acknowledged gaps the count lets packets go out that it must drop.
    // Never below the count (the map's first serial is not the oldest across
    // a serial wrap).
    int64_t OutgoingSpan() const
    {
        if (m_mapOutgoing.empty())
            return 0;
        const int64_t llSpan = static_cast<int64_t>(m_uiNextOutgoing.load() - m_mapOutgoing.begin()->first);
        return std::max(llSpan, static_cast<int64_t>(m_mapOutgoing.size()));
    }
    // Marks the stream as one that may have scheduler entries.
    IScheduler* TakeScheduler();
    IBiPacketStreamHub* TakeHub();
    IPacketsSender* TakeTransport();

    // Timers.
    void OnResendTimer(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void OnSendPacketTimer(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void OnSendPacketAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    void OnClientStartTimer(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void OnAcknowledgeTimer(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void OnMultipleAcknowledgeTimer(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    // The acknowledgement list as one Multi-Ack packet ready to send, the list
    // emptied; null (the list kept) when no packet could be made. Input lock held.
    SBinaryPacketFields* TakeAckListPacket(IBiPacketStreamHub* pHub);
    void OnAliveTimer(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void OnReleaseAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);

    // A timer that knows how many of its entries the scheduler holds, so
    // that clearing a stream skips the walk over the scheduler's entries for
    // timers it has none of (a session ended early holds one or two).
    class CCountedTask final : public IScheduledTask
    {
    public:
        void Bind(CBiPacketStream* pObject, CScheduledTaskMethod<CBiPacketStream>::PFN_EXECUTE pfnExecute,
                  CScheduledTaskMethod<CBiPacketStream>::PFN_ABORT pfnAbort) noexcept
        {
            m_Method.Bind(pObject, pfnExecute, pfnAbort);
        }
        bool Schedule(IScheduler* pScheduler, int64_t llDelayMicroseconds, const char* szName, void* pParameter,
                      int32_t iValue);
        // Whether an entry may be in the scheduler (counted before it is
        // pushed, uncounted once it was taken off).
        bool MayBeScheduled() const noexcept { return m_iEntries.load(std::memory_order_acquire) > 0; }
        void Execute(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm) override;
        void OnAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue) override;

    private:
        CScheduledTaskMethod<CBiPacketStream> m_Method;
        std::atomic<int32_t> m_iEntries{0};
    };
    CCountedTask m_taskResend;
    CCountedTask m_taskSendPacket;
    CCountedTask m_taskClientStart;
    CCountedTask m_taskAcknowledge;
    CCountedTask m_taskMultipleAcknowledge;
    CCountedTask m_taskAlive;

    // Links; the members lock guards the three pointers.
    CMutualExclusion m_mxMembers;
    IBiPacketStreamHub* m_pHub = nullptr;       // counted
    IScheduler* m_pScheduler = nullptr;         // counted
    IPacketsSender* m_pTransport = nullptr;     // counted
    IXMLLogger* m_pLogger = nullptr;            // counted
    std::string m_strRemoteAddress;
    int32_t m_iRemotePort = 0;
    std::string m_strLocalAddress;
    WideString m_wsInterfaceName;

    // Session state: under the output lock (read without it where a stale
    // value only delays a decision by one packet).
    std::atomic<uint8_t> m_bySession{0};
    std::atomic<bool> m_bServerRole{true};
    std::atomic<int32_t> m_iStatus{CONNECTION_STATUS_CLOSED};
    // Written under the output lock; atomic because the queries and the
    // acknowledgement path read them without it.
    std::atomic<uint32_t> m_uiLocalWindow{0};
    std::atomic<uint32_t> m_uiWrapThreshold{0xFFFFFFFFu};
    std::atomic<uint32_t> m_uiPeerWindow{0};
    std::atomic<uint32_t> m_uiFrameSize{STREAM_MAX_FRAME_SIZE};
    std::atomic<uint32_t> m_uiSendWindow{0};
    std::atomic<uint32_t> m_uiPeerFeatures{0};

    std::atomic<int32_t> m_aiWork[wrCount];

    // Output side (output lock).
    CMutualExclusion m_mxOutput;
    std::map<uint32_t, SOutgoing> m_mapOutgoing;
    std::atomic<uint32_t> m_uiNextOutgoing{0};
    uint32_t m_uiHighestAcknowledged = 0;
    std::atomic<int32_t> m_iQueuedBytes{0};
    int32_t m_iJoined = 0;
    int32_t m_iPending = 0;
    int32_t m_iResent = 0;
    int32_t m_iMultiAcks = 0;
    int32_t m_iSingleAcks = 0;
    int32_t m_iNewAck = 0;
    int32_t m_iOldAck = 0;
    int32_t m_iConsecutiveSends = 0;
    int64_t m_llLastRTT = 0;
    int64_t m_llMinRTT = 0;
    int64_t m_llMaxRTT = 0;
    int32_t m_iRTTCount = 0;
    int64_t m_llMaxResendDelay = 0;
    int64_t m_llLastResendDelay = 0;
    bool m_bLocalResourcesLog = true;
    bool m_bGlobalResourcesLog = true;
    bool m_bTooManyAcksLog = true;
    bool m_bOutputMapDump = true;
    CStopwatch m_swAckProgress;

    // Input side (input lock).
    CMutualExclusion m_mxInput;
    std::map<uint32_t, SIncoming> m_mapIncoming;
    std::atomic<uint32_t> m_uiNextIncoming{0};
    int32_t m_iReadOffset = 0;
    int32_t m_iNewData = 0;
    int32_t m_iOldData = 0;
    uint32_t m_auiAckList[STREAM_MAX_ACK_LIST] = {};
    uint32_t m_uiAckCount = 0;
    int32_t m_iMaxSentAcks = 0;

    bool MaySendData();
    void NoteReceived(int64_t llBytes);
    std::atomic<bool> m_bConfirmed{true};
    std::atomic<bool> m_bSkipEndUnconfirmed{false};
    std::atomic<bool> m_bSchedulerTaken{false};
    std::atomic<int64_t> m_llBytesIn{0};
    std::atomic<int64_t> m_llBytesOut{0};

    CMutualExclusion m_mxActivity;
    CStopwatch m_swActivity;
    CStopwatch m_swStart;
    CMutualExclusion m_mxTraffic;
    STrafficCounters m_tcTraffic;
};
