#pragma once
// One peer link of the messaging hub, whatever its wire format: an accepted
// TCP connection, a datagram peer, a link the server opened itself or a push
// pseudo-link. The first byte of an accepted link picks its reader; binary
// frames and XML messages are read here, everything sent goes through the
// send paths below, and the connections set steps each link once a second
// for keep-alives and time-outs.
//
// Always made as AutoDeleteThreadObjectImpl<CMessagingConnectionContext>.
// Lock order: step lock, then (briefly) transport, sender or queue lock.

#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "foundation/Streams.h"
#include "foundation/TraceFrame.h"
#include "foundation/WideText.h"
#include "documents/JSON.h"
#include "documents/XMLDocument.h"
#include "documents/XMLTextIndex.h"
#include "messaging/context/NetworkCommandContext.h"
#include "messaging/context/RtmpChunks.h"
#include "net/ConnectionInterfaces.h"
#include "net/HostAddressResolution.h"
#include "net/TrafficCounters.h"
#include "records/MediaRecorderStatus.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CBiPacketStream;
struct SDatagramMessagesState;
class CBufferedStreamReader;
class CConnectionsSet;
class CSecureInternetConnection;
class CStdSecureSession;
class IConnectionContextHub;
class IXMLAble;
class IXMLLogger;
class IScheduler;
class ITrailingBuffersProvider;
struct SBinaryPacketFields;

// The user name and password an outgoing viewer link (or a push link)
// presents. The hub's identification record lives above this library; the
// link keeps copies of its two texts. Never logged.
struct SMonitorCredentials
{
    WideString UserName;
    WideString Password;
};

// m_cfConnectionFormat.
enum EConnectionFormat : int32_t
{
    cfUnknown = 0,
    cfKztXml = 1,
    cfKztBinary = 2,
    cfRtmp = 3,
    cfHttp = 4,
    cfRtsp = 5,
    cfWebRequest1 = 6,
    cfGpHero4 = 7,
    cfTrackerUdp = 8,
    cfTrackerTcp = 9,
    cfMohoc = 10,
    cfWebSocket = 11,
    cfFcm = 12,
    cfExternalMessaging = 13,
    cfOnvif = 14,
    cfLm01 = 15,
};
constexpr int32_t CONNECTION_FORMAT_COUNT = 16;
// A link with no more room than this in its send queue takes no further
// media until it drained some: a packet is never cut.
constexpr int MIN_ROOM_FOR_FURTHER_DATA = 3299;
const char* GetConnectionFormatTableName(int32_t iFormat);

// m_iProtocol.
constexpr int32_t CONNECTION_PROTOCOL_NONE = 0;
constexpr int32_t CONNECTION_PROTOCOL_DATAGRAM = 1;
constexpr int32_t CONNECTION_PROTOCOL_TCP_ANY = 2;
constexpr int32_t CONNECTION_PROTOCOL_TCP = 3;
constexpr int32_t CONNECTION_PROTOCOL_FCM = 4;

// m_iTransportKind.
constexpr int32_t TRANSPORT_KIND_ANY = 0;
constexpr int32_t TRANSPORT_KIND_TCP = 1;
constexpr int32_t TRANSPORT_KIND_UDP = 2;

// m_ekztReadState.
constexpr int32_t READ_STATE_UNDEFINED = 0;
constexpr int32_t READ_STATE_NEXT_MESSAGE = 1;
constexpr int32_t READ_STATE_FRAME_HEADER = 2;
constexpr int32_t READ_STATE_FRAME_BODY = 3;
constexpr int32_t READ_STATE_DECODED_MESSAGES = 4;
constexpr int32_t READ_STATE_XML_TEXT = 5;

// OnStepPoll.
constexpr int32_t STEP_GOES_ON = 0;
constexpr int32_t STEP_ENDED = 1;
constexpr int32_t STEP_TIMED_OUT = 2;

// Completion codes of the send paths.
constexpr int SEND_FAILED_NO_FRAMED_TRANSPORT = -784;
constexpr int SEND_FAILED_NOT_CONNECTED = -785;
constexpr int SEND_FAILED_NOT_SCHEDULED = -786;
constexpr int SEND_FAILED_QUEUE_TOO_SHORT = -789;
constexpr int SEND_FAILED_FRAME_ALLOCATION = -790;
constexpr int SEND_FAILED_TRANSPORT_REFUSED = -793;
constexpr int SEND_FAILED_NO_TRANSPORT = -798;
constexpr int SEND_FAILED_BODY_REFUSED = -800;

// The frame marker of binary links.
constexpr uint8_t BINARY_FRAME_MARKER[4] = {0x01, 0x2A, 0x53, 0xE8};
constexpr int BINARY_FRAME_HEADER_SIZE = 8;
constexpr uint32_t CONTEXT_READER_BUFFER_SIZE = 0x20000;
// Frames, and time, a binary link takes per read event before it lets other
// links and the scheduler have the polling thread.
constexpr int CONTEXT_FRAMES_PER_READ_EVENT = 32;
constexpr int64_t CONTEXT_READ_EVENT_QUOTA_US = 10000;
// Queued output of a link the server ends gets up to 2 s to go out.
constexpr int64_t CONTEXT_LINGER_STEP_US = 100000;
constexpr int32_t CONTEXT_LINGER_ROUNDS = 20;

// Sizes a peer can make a link hold. The hub fills them from the settings
// (kzt:ServerAdminSettings/kzt:Limits); these are the defaults.
struct SConnectionContextLimits
{
    uint32_t m_uiMaxFrameBody = 16u << 20;
    uint32_t m_uiMaxInflatedMessage = 16u << 20;
    uint32_t m_uiMaxXMLText = 0x100000;
    // Bytes per disconnection time below which a link that completes no unit
    // counts as silent.
    uint32_t m_uiMinTrickleBytes = 1024;
    // A datagram message collects at most this many compressed bytes and
    // inflates to at most the second figure.
    uint32_t m_uiMaxDatagramMessage = 1u << 20;
    uint32_t m_uiMaxDatagramInflated = 8u << 20;
    // The window of a link's packet stream (the hub's packets threshold).
    uint32_t m_uiStreamWindow = 512;
    // Time a binary link's read event may take before it gives the polling
    // thread back (the frame quota holds too).
    int64_t m_llReadEventQuotaUs = CONTEXT_READ_EVENT_QUOTA_US;
};

// A message record: the message being handled and the buffers the readers
// and writers of one context keep.
struct SReceivedMessageRecord
{
    static constexpr int LAST_MESSAGES = 10;

    // The text of the message being handled.
    std::string m_strText;
    // Decoded messages (a clear or inflated frame body) and where the next
    // one starts.
    CMemBlockPtr m_Decoded;
    size_t m_uiDecodedLength = 0;
    size_t m_uiPosition = 0;
    // The message read in place and its child being handled, with the
    // child's position among the root's children.
    CXMLTextIndex m_Index;
    uint32_t m_uiCurrentChild = CXMLTextIndex::NO_ELEMENT;
    uint32_t m_uiCurrentPosition = 0;
    // The message's tree, parsed only when a handler needs it (most records
    // are read from the index), and the tree's child at m_uiTreePosition;
    // m_bTreeParsed while the tree is the indexed message's.
    CXMLDocument m_Document;
    CXMLElement m_TreeChild;
    uint32_t m_uiTreePosition = 0;
    bool m_bTreeParsed = false;
    // The tree's element of the child being handled, set by
    // GetCurrentElement.
    CXMLElement m_CurrentElement;
    std::string m_astrLast[LAST_MESSAGES];
    uint32_t m_auiLastSerial[LAST_MESSAGES] = {};
    int32_t m_iLastIndex = 0;
    int32_t m_iReceivedCount = 0;

    // Frame reading and building.
    std::vector<uint8_t> m_Body;
    std::vector<uint8_t> m_Compression;
    std::vector<uint8_t> m_Frame;
    CMutualExclusion m_mxCompression;
    CMutualExclusion m_mxFrame;

    void Reset();
    // Indexes m_strText for a new message, dropping the last message's tree;
    // false where the tree parse would fail.
    bool IndexText();
    void SetCurrentChild(uint32_t uiChild, uint32_t uiPosition);
    // The tree's element of the child being handled (invalid when none);
    // the first call for a message parses its tree.
    CXMLElement& GetCurrentElement();
    // Reads the child being handled into the record, as record.Read of its
    // tree element would: from the index where the record can.
    bool ReadCurrentElement(IXMLAble& xmlRecord);
    // The child's attribute of that name as its tree element holds it;
    // false when it has none. The view lasts until the index decodes again.
    bool GetCurrentAttribute(WideStringView wsvName, WideStringView& wsvValue) const;
};

// ---- HTTP requests (HttpRequests.cpp) ----

// What a browser or any other peer of the messaging port may make an HTTP
// link hold or wait for. The administration settings
// (kzt:ServerAdminSettings/kzt:Limits) fill them at start-up; these are the
// defaults. Read on every request from many threads: relaxed atomics.
struct SWebLimits
{
    // Body bytes received without asking a web extension.
    std::atomic<int32_t> m_iPlainBodyBytes{4096};
    // Header lines of one request; one more is answered 431 and closes.
    std::atomic<int32_t> m_iHeaderLines{100};
    // Seconds from a request's first byte to its empty line.
    std::atomic<int32_t> m_iHeaderSeconds{10};
    // Seconds a body may go without a byte.
    std::atomic<int32_t> m_iBodyIdleSeconds{30};
    // Sessions kept per session map; the least recently used goes.
    std::atomic<int32_t> m_iSessionsPerMap{10000};
    // "/queries/threadstacks" and "/debug/binarypacketspool" answer only
    // when set.
    std::atomic<bool> m_bDebugPages{false};
};
SWebLimits& GetWebLimits();

// HTTP methods (SHTTPRequest::m_iHTTPMethod).
constexpr int32_t HTTP_METHOD_NONE = 0;
constexpr int32_t HTTP_METHOD_GET = 1;
constexpr int32_t HTTP_METHOD_POST = 2;
constexpr int32_t HTTP_METHOD_HEAD = 3;
constexpr int32_t HTTP_METHOD_REPLY = 4;
// RTSP methods (SHTTPRequest::m_iRTSPMethod).
constexpr int32_t RTSP_METHOD_OPTIONS = 1;
constexpr int32_t RTSP_METHOD_DESCRIBE = 2;
constexpr int32_t RTSP_METHOD_SETUP = 3;
constexpr int32_t RTSP_METHOD_PLAY = 4;
constexpr int32_t RTSP_METHOD_TEARDOWN = 5;
constexpr int32_t RTSP_METHOD_GET_PARAMETER = 6;
constexpr int32_t RTSP_METHOD_SET_PARAMETER = 7;
constexpr int32_t RTSP_METHOD_REPLY = 8;
// The longest header line kept; a longer one is dropped whole.
constexpr int HTTP_MAX_LINE = 1000;

// The request (or reply) being read on one text link.
struct SHTTPRequest
{
    bool m_bBodyBuffered = false;
    bool m_bBodyExpected = true;
    int32_t ehttpoCurrentObject = 0;
    int32_t m_iRTSPMethod = 0;
    int32_t m_iHTTPMethod = 0;
    int32_t m_iOutgoingRequestKind = 0;
    int64_t m_llContentLength = 0;
    int64_t m_llBodyRead = 0;
    int32_t m_iStatusCode = 0;
    std::string m_strLine;
    std::string m_strURL;
    std::string m_strClientProduct;
    std::string m_strClientVersion;
    std::string m_strTransport;
    std::string m_strBoundary;
    std::string m_strHost;
    std::string m_strAuthorization;
    std::string m_strRange;
    std::string m_strCookie;
    std::string m_strUpgrade;
    std::string m_strWebSocketKey;
    std::string m_strWebSocketProtocol;
    std::string m_strConnection;
    std::string m_strOrigin;
    // Guards of the reader: header lines so far, a "Transfer-Encoding" other
    // than identity, a Content-Length that is not plain digits, and when the
    // request's first byte and the body's last byte came (steady ms, 0 none).
    int32_t m_iHeaderLines = 0;
    // The request line named HTTP/1.0.
    bool m_bHTTP10 = false;
    bool m_bBodyDecided = false;
    bool m_bChunked = false;
    bool m_bBadLength = false;
    int64_t m_llFirstByteMs = 0;
    int64_t m_llBodyProgressMs = 0;
    // The body when buffered (grown, never shrunk).
    std::vector<uint8_t> m_Body;

    void Reset();
};

// Range header: "bytes=first-last", "bytes=first-" (to the end) or
// "bytes=-N" (the last N bytes: *pbSuffix set, count N). False when the text is
// no byte range or the range is reversed; 64-bit values.
bool ParseHTTPRangeText(const std::string& strRange, uint64_t* pullFirst, uint64_t* pullCount, bool* pbSuffix);

class CMessagingConnectionContext : public ILink,
                                     public INetworkCommandContext,
                                     public IDataTransportHandler,
                                     public IAddressResolutionHandler,
                                     public ILockableSticky
{
public:
    CMessagingConnectionContext();
    virtual ~CMessagingConnectionContext();
    CMessagingConnectionContext(const CMessagingConnectionContext&) = delete;
    CMessagingConnectionContext& operator=(const CMessagingConnectionContext&) = delete;

    // ---- ILink ----
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    // ---- INetworkCommandContext ----
    INetworkConnectionsProvider* GetConnectionsProvider() override { return m_pncpProvider; }
    // ---- IDataTransportHandler: completion of a copied send ----
    bool HandleData(const void* pData, int iLength, int iCompletionCode) override;
    // ---- IAddressResolutionHandler: a target host name resolved ----
    // Applied under the step lock. The resolver calls from its own thread
    // while holding its lock, which the step takes under the step lock to ask
    // it: there the step lock is only tried, and when the step is busy the
    // answer is dropped; the step asks again within a second and gets the
    // kept answer at once.
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override;

    // ---- Names and report ----
    void GetFormatName(std::string& strName);
    void GetSecurityName(std::string& strName);
    int32_t Dump(char* szBuffer, int32_t iLength);
    bool ReportConnectionStatus(bool bConnected);
    void AddTransportKind(int32_t iKind);
    bool GetRemoteAddressText(std::string& strText);
    bool SetPacketAddress(const char* szAddress, int32_t iPort, bool bMustMatch);
    void CopyReliableAddressToPacket();
    void AddNetworkAppAddress(const WideString& wsName, int64_t llValue);
    void ForgetDevice(int32_t iDeviceID);
    // Whether any device was ever queued to the link.
    bool WasToldOfDevices() const { return m_bToldOfDevices.load(std::memory_order_acquire); }
    // The slot of a web extension's per-link context; null when absent and
    // not to be made.
    void** GetExtensionSlot(const void* pExtension, bool bCreate);

    // ---- Small accessors ----
    double GetQueueSaturation();
    double GetPreferredQueueSaturation() { return GetQueueSaturation(); }
    uint64_t GetLastRoundTripTime();
    int64_t GetOldestQueuedDataTime();
    int GetAvailableRawWriteQueueLength();
    bool IsMonitorMessagingAllowed() const { return m_bServerSide; }
    bool IsProviderBit4Clear() const { return (m_uiProviderFlags & 0x10) == 0; }
    void SetPeerAttributes(int32_t iApplicationType, int32_t iPlatform, uint32_t uiVersionNumber, bool bCanUpgrade,
                           bool bUsesLocalAddresses, bool bSplitMessagePackets);
    void SetRemoteID(const WideString& wsID);
    void SetLocalPacketAddress(const char* szAddress, int32_t iLocalPort);
    void SetLocalAddressText(const char* szAddress);
    CMessagingConnectionContext* ResolveSendingContext(void*) { return this; }
    static CXMLElement* GetReceivedMessageElement(SReceivedMessageRecord& record) { return &record.GetCurrentElement(); }
    static std::string* GetReceivedMessageText(SReceivedMessageRecord& record) { return &record.m_strText; }
    void SetLimits(const SConnectionContextLimits& limits) { m_Limits = limits; }
    const SConnectionContextLimits& GetLimits() const { return m_Limits; }
    void SetLocalAddress(const char* szAddress, int32_t iLocalPort);
    void MarkForDisconnection();

    // ---- Viewer side ----
    // Replaces the stored identification with copies of the given record's
    // UserName and Password (any record with those two members, such as the
    // monitor identification); null forgets it.
    template <class TIdentification>
    void SetMonitorIdentification(const TIdentification* pIdentification)
    {
        TRACE_FRAME("MCC::SMI");
        if (pIdentification)
            SetMonitorCredentials(&pIdentification->UserName, &pIdentification->Password);
        else
            SetMonitorCredentials(nullptr, nullptr);
    }
    void SetMonitorCredentials(const WideString* pwsUserName, const WideString* pwsPassword);
    const SMonitorCredentials* GetMonitorIdentification() const { return m_pmiIdentification.get(); }
    // The viewer channel of the link (a counted reference is taken; null drops
    // it) and its id, shown as "rmid".
    void SetMonitorChannel(ISticky* pChannel, int32_t iMonitorID);
    // The channel with a reference the caller drops, or null.
    ISticky* GetMonitorChannel();
    // The link's monitor channel holds at least one identification (the hub
    // knows its channels).
    bool HasMonitorIdentification();
    // The access level of the link's viewer on a device, and whether it holds
    // at least the given one. Links the server opened itself hold every level.
    int32_t GetDeviceAccessLevel(int32_t iDeviceID);
    bool HasDeviceAccessLevel(int32_t iDeviceID, int32_t iLevel);
    // Keeps a copy of the recordings list of "Media Recording Status".
    void SetEntryList(const std::vector<SChannelIdentifier>& entries);
    const std::vector<SChannelIdentifier>& GetEntryList() const { return m_vecAssigned; }
    // An HTTP upload under way on this link whose headers are complete with
    // a positive Content-Length, named by the link's set id or by its query's
    // "context_id": true with the body bytes received in percent. The caller
    // holds the link's step lock.
    bool GetUploadProgress(int32_t iContextID, int32_t* piPercent);
    // Null empties the name; otherwise the index of the name in the provider's
    // interface list is kept too (when the list knows it).
    void SetLocalInterfaceName(const char16_t* wszName);
    // Index of the name in the provider's interface names, -1 when absent.
    int32_t FindNameInList(const char16_t* wszName);
    // The link's host name resolver, made on first use, with a reference.
    CHostAddressResolution* GetAddressResolver();
    // Asks the resolver for the TCP (1) or datagram (2) side's host name; an
    // answer known at once is handled at once.
    void RequestAddressResolution(int32_t iSide);
    bool IsMessagingFormat() const;
    int32_t GetSecondsSinceInput() const;
    STrafficCounters GetTrafficCounters();
    void RollTrafficCounters();

    // ---- Detection and readers ----
    bool Conversation();
    void InsertTLSSession();
    void InsertLegacySecureLayer();
    void ResetSecureConnections();
    bool IsOwnConnection(IConnection* pConnection);
    // Every connection IsOwnConnection matches: transport, raw connection and
    // TLS session.
    void GetOwnConnections(std::vector<const IConnection*>& connections);
    // The TCP connection under the link's layers with a reference the caller
    // drops; null for a datagram link.
    IInternetConnection* GetRawConnection();
    // Closes the link's TCP side and lets go of it (the link moves to
    // datagrams).
    void DisconnectRemoteConnection();
    // The same connections, each with a reference for the caller.
    void HoldOwnConnections(std::vector<IConnection*>& connections);
    // Tells the set that holds the link that what it is found by changed.
    // Never called with the transport lock held.
    void RefreshSetIndexes();
    // The datagram port and the TCP side's numeric address, with the set told.
    void SetPacketPort(int32_t iPort);
    void SetReliableAddress(const char* szAddress);
    // The link completed a unit (a frame, a message; a confirmed datagram
    // session): it leaves its address's count of unfinished links.
    void MarkUnitCompleted();
    bool ReadBinaryConnection();
    // Whether the reader holds what the next step reads without the socket:
    // a whole frame, an oversized frame's header, or bytes a marker search
    // skips.
    bool HasBufferedFrame(CBufferedStreamReader* pReader) const;
    bool ReadXMLConnection();
    void HandleDecodedMessages(SReceivedMessageRecord& record);
    bool HandleXMLMessage(SReceivedMessageRecord& record);
    int ReadAdditionalData(SReceivedMessageRecord& record, void* pDestination, int iMaximum);
    // Bodies of push and external messages: inflated ones (the second
    // record) and plain XML, optionally with data behind a NUL.
    bool HandleExternalCompressedMessage(const void* pData, int iLength);
    bool HandleExternalXML(const void* pData, int iLength);
    // ---- Datagram messages (DatagramMessages.cpp) ----
    // Packet-stream packets (types 44-49, 53, 54, 62) of this link's
    // datagrams; clearing *pbRelease keeps the packet out of the pool.
    bool HandleControlPacket(SBinaryPacketFields* pPacket, bool* pbRelease);
    // Message packets of the traditional session (types 13 and 18).
    bool HandleCompressedMessagePacket(SBinaryPacketFields* pPacket);
    // Queues (numbered, flags not 0) or sends once (type 13) a compressed
    // XML message on a datagram link without a packet stream.
    bool SendDatagramXMLMessage(const char* szText, int iLength, IDataTransportHandler* pHandler, int32_t iFlags);
    bool SendCurrentQueuePacketLater();
    bool SendCurrentQueuePacketNow();
    bool SendAckPacket();
    // The packet stream of the link, made for a Client Start; null when the
    // link has no datagram sender or no hub.
    CBiPacketStream* SetupPacketStream();
    // The link's datagram message queue (made on first use): entries in
    // use, and messages queued.
    int32_t GetDatagramQueueUsed();
    // A link made for a datagram sender is confirmed once its peer
    // acknowledged a packet the server sent or quoted the link's token.
    bool IsDatagramSessionConfirmed();
    void ConfirmDatagramSession();
    // For a link made for a datagram sender that ends to make room for
    // others: while its peer has confirmed nothing, Disconnect says no
    // farewell (no stream End, no closing datagram message). Its address may
    // be anyone's, and a real peer learns of the end from the reset its next
    // packet gets.
    void SkipFarewellUnlessConfirmed();
    // The message queue's lines of the connection dump; the characters
    // written, 0 without a queue.
    int32_t DumpMessageQueue(char* szBuffer, int32_t iLength);
    // Withdraws the message queue's scheduled sends and ticks (each holds a
    // reference on the link); called with the link's other pending tasks.
    void RemoveDatagramTasks();

    // ---- Periodic step ----
    int32_t OnStepPoll();
    void SetDisconnectionTime(int32_t iSeconds, bool bServerSide);
    void RaiseDisconnectionTime(int32_t iSeconds);
    void LeaveNearDisconnectionTCP();
    void LeaveNearDisconnectionUDP();
    bool MaintainConnection();
    bool SendPing();
    bool SendDatagramAlive();
    bool SendConnectionTokenPacket();
    // Text keep-alives of outgoing HTTP, RTSP and web-request links.
    bool SendHTTPKeepAlive();
    bool SendRTSPOptionsKeepAlive();
    bool SendCheckStateRequest();
    bool HandlePing(uint32_t uiSerial);
    bool HandlePong(uint32_t uiSerial);
    int32_t QueueDeviceToSend(int32_t iDeviceID);
    // Whether a media packet of this link for a stream that does not exist
    // is to be logged now: the first, then one every 10 s; *piUnlogged is
    // how many were not logged before it.
    bool NoteMissingMediaStream(int32_t* piUnlogged);
    int32_t SendPendingDeviceInformation();
    bool IsAvailableForFurtherData();
    bool IsReadyForFurtherData();
    // A pooled packet, completing itself, to this viewer's link if the link
    // is ready for data (as IsReadyForFurtherData, then SendPacketWithHandler
    // with the packet as its handler), the check and the send sharing one
    // hold of the transport. False when not ready: the packet is untouched.
    // True otherwise, *pbSent telling whether the link took it whole.
    bool SendPacketIfReady(SBinaryPacketFields* pPacket, bool* pbSent);

    // ---- Protocols and release ----
    void StartTCPConnectionProtocol(IConnectionContextHub* pHub, IInternetConnection* pConnection, bool bServerSide,
                                    const char* szHostName, const char* szAddress, int32_t iPort, bool bBlockingRead,
                                    IXMLLogger* pLogger, INetworkConnectionsProvider* pProvider, int32_t iFormat,
                                    bool bSecure);
    void StartUDPConnectionProtocol(IConnectionContextHub* pHub, bool bServerSide, const char* szHostName,
                                    const char* szAddress, int32_t iPort, IXMLLogger* pLogger,
                                    INetworkConnectionsProvider* pProvider, int32_t iFormat);
    void StartFCMConnectionProtocol(IConnectionContextHub* pHub, IXMLLogger* pLogger, const char* szApplication,
                                    const char* szDevice);
    void ResetConnectionState();
    bool SendClientMessage();
    // Queues the start of the client side of the link on the sending thread.
    bool StartMessagingClientConversation();
    bool StartClientConversation();
    void ReleaseResources();

    // ---- Send paths ----
    bool SendMessage(const void* pData, int iLength, IDataTransportHandler* pHandler);
    bool SendOnConnection(IConnection* pTransport, const void* pData, int iLength, IDataTransportHandler* pHandler);
    // Counts a stream send the transport took whole.
    void NoteStreamSent(IConnection* pTransport, int iLength);
    // Adds what NoteStreamSent counted to m_tcSent; m_mxSentRecords held.
    void FoldSentCounters();
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler, bool bResetIdle);
    int SendDatagram(const void* pData, int iLength, IDataTransportHandler* pHandler, bool bResetIdle);
    bool SendSinglePacket(SBinaryPacketFields* pPacket, bool bResetIdle);
    bool SendXMLMessage(const CXMLDocument& message, int32_t iFlags);
    bool SendXMLText(const char* szText, int iLength, IDataTransportHandler* pHandler, int32_t iFlags);
    bool SendXMLTextMessages(const std::vector<std::string>& texts, int32_t iFlags);
    bool SendWebSocketFrame(int iOpcode, const void* pData, uint64_t ullLength);
    // One text frame of the value's JSON text; only on WebSocket links.
    bool SendJSONOverWebSocket(const CJSONObjectPtr& value);
    bool SendWebSocketAliveMessage();
    // Into the stream send buffer when one is set and enabled (the handler is
    // told at once), else SendMessage.
    bool SendOrBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler);
    // Counted; null drops the buffer.
    void SetSendBuffer(CSafeStreamBuffer* pBuffer);
    bool SendCompressedXMLMessage(const char* szText, int iLength, IDataTransportHandler* pHandler);
    // pKept (with no pHandler): the packet and its trailing buffers stay
    // whole until pKept is told, so the transport may send them after the
    // call; *pbKeptTold says whether the transport took that on.
    int SendFramedPacket(const void* pPacket, int iLength, IDataTransportHandler* pHandler,
                         ITrailingBuffersProvider* pTrailing, IDataTransportHandler* pKept = nullptr,
                         bool* pbKeptTold = nullptr);
    // The same on a transport the caller holds (null for push links).
    int SendFramedPacketOn(IInternetConnection* pTransport, const void* pPacket, int iLength,
                           IDataTransportHandler* pHandler, ITrailingBuffersProvider* pTrailing,
                           IDataTransportHandler* pKept, bool* pbKeptTold);
    bool InitializePacketSender(IPacketsSender* pSender);
    // The same for a sender just made by the endpoint a datagram came in on,
    // with no reference held yet: it replaces the link's sender, so that
    // the answers leave from where the peer's datagrams arrive. Null keeps
    // the sender the link has.
    bool InitializeNewPacketSender(IPacketsSender* pCreated);
    // The link has a datagram sender that knows where to send.
    bool HasReadyPacketSender();
    void RemovePendingTasks();
    void OnConnectionWritable();
    // A keep-alive request (type 11) arrived: the link answers with its own
    // keep-alive.
    bool HandleKeepAliveRequest() { return SendDatagramAlive(); }

    // ---- HTTP requests (HttpRequests.cpp) ----
    // Reads what is there of one request and dispatches it when complete;
    // false when the link is to end.
    bool ReadHTTP();
    // Reads requests as long as whole ones are buffered.
    bool ReadHTTPConnection();
    // One pass of ReadHTTP: -1 the link is to end, 0 more input is needed,
    // 1 a request was completed.
    int ReadHTTPStep();
    // The request's Range header; false (both 0) when absent or invalid.
    bool ParseHTTPRangeRequest(uint64_t* pullFirst, uint64_t* pullCount);
    bool SendHTTPTextReply(int iCode, const char* szText);
    bool SendRTSPStatusReply(int iCode, const char* szText);
    bool SendHTTPContentHeader(const char* szType, bool bAllowCaching, int64_t llLength);
    bool SendHTTPContent(const char* szType, bool bAllowCaching, const void* pBody, int64_t llLength,
                         bool bSendBody);
    bool SendRTSPReply(const char* szExtra);
    bool SendRTSPContent(const char* szFirstLine, const char* szType, const void* pBody, int32_t iLength);
    bool SendServerStatusPage(bool bSendBody);
    bool SendHTMLPage(const char* szMessage, bool bSendBody);
    bool SendHTMLStatusPage(int32_t iSeconds, const char* szAddress, bool bSendBody);
    // Text of the current request's headers; null without a request.
    const char* GetHTTPHostHeader() const;
    const char* GetHTTPAuthorizationHeader() const;
    const char* GetHTTPCookieHeader() const;
    const char* GetHTTPOriginHeader() const;
    const char* GetHTTPMultipartBoundary() const;
    bool IsHTTPHeadRequest() const;
    // True when a request's header or body takes longer than the limits
    // allow: the link is to close.
    bool CheckHTTPDeadlines();
    // Each web extension with a data slot here gets OnConnectionClosing.
    void CloseExtensionSlots();
    // Set by the web side: how a slot's owner is told that the link ends.
    using PFN_EXTENSION_SLOT_CLOSING = void (*)(const void* pExtension, void* pData);
    static void SetExtensionSlotClosing(PFN_EXTENSION_SLOT_CLOSING pfnClosing);
    // A whole reply to the link's last request went out: the link closes
    // when that request asked for it (HTTP/1.0 without keep-alive, or
    // "Connection: close").
    void EndHTTPReply();
    // Whether the link is a TLS link (cookies get "; Secure").
    bool IsSecureLink() const { return m_psssTLS != nullptr; }

    // ---- Tests of the connections set ----
    bool MatchesTarget(INetworkConnectionsProvider* pProvider, const char16_t* wszInterface,
                       const char* szLocalAddress, const char* szAddress, int32_t iTCPPort, int32_t iUDPPort);
    bool IsMatchingDatagramSource(INetworkConnectionsProvider* pProvider, const char16_t* wszInterface,
                                  const char* szLocalAddress, const char* szAddress, int32_t iPort,
                                  int32_t iDatagramSize);
    bool IsPushLinkOf(const char* szApplication, const char* szDevice) const;

    // ---- Members (public: the hub and the set read and write them) ----
    INetworkConnectionsProvider* m_pncpProvider = nullptr;
    // The reliable packet stream of a datagram link; null when none.
    CBiPacketStream* m_pbpsPacketStream = nullptr;
    // The datagram message queue, reassembly and packet-stream glue of the
    // link (DatagramMessages.cpp); it holds the stream's reference.
    std::shared_ptr<SDatagramMessagesState> m_pDatagramState;
    IPacketsSender* m_pdsSender = nullptr;                   // counted; sender lock
    IInternetConnection* m_pconTransport = nullptr;          // counted; transport lock
    IInternetConnection* m_pconRaw = nullptr;                // counted: the connection under the layers
    CSecureInternetConnection* m_psicLegacySecure = nullptr; // counted
    CBufferedStreamReader* m_pbsrInnerReader = nullptr;      // owned
    CStdSecureSession* m_psssTLS = nullptr;                  // counted
    CStopwatch m_swConnected;
    CStopwatch m_swActive;
    IXMLLogger* m_plogLogger = nullptr;                      // counted
    CBufferedStreamReader* m_pbsrReader = nullptr;           // owned
    IConnectionContextHub* m_pmpmProtocol = nullptr;         // counted
    int32_t m_iTransportKind = TRANSPORT_KIND_ANY;
    std::map<WideString, int64_t> m_mapNetworkAppAddresses;
    // Both device sets are used by several threads (viewer walks of the maps,
    // the link's own sends): under m_mxDevices, a lock taken last.
    std::set<int32_t> m_setPendingDevices;
    std::set<int32_t> m_setSentDevices;
    CMutualExclusion m_mxDevices;
    // Whether m_setPendingDevices holds any, kept with it under m_mxDevices
    // and read without the lock for every media packet.
    std::atomic<bool> m_bDevicesPending{false};
    // Set, under m_mxDevices, before the first device is queued to the link
    // (every entry of either set was queued first) and never cleared: a
    // device leaving skips the lock and the sets of the many links that were
    // never told of any device (each device's own link, say).
    std::atomic<bool> m_bToldOfDevices{false};
    // The device this link was last found to be a link of (low half) and the
    // devices' link change count then (high half); 0: none. Kept by
    // CCaptureDeviceChannelsMap::IsDeviceConnection.
    std::atomic<uint64_t> m_ullFoundDeviceLink{0};
    // The map that answered (a link belongs to one hub's map).
    std::atomic<const void*> m_pFoundDeviceMap{nullptr};
    IScheduler* m_pschSending = nullptr;                     // counted
    CMutualExclusion m_mxStep;
    CMutualExclusion m_mxTransport;
    CMutualExclusion m_mxSender;
    CMutualExclusion m_mxResolver;
    CMutualExclusion m_mxQueue;
    STrafficCounters m_tcReceived;
    STrafficCounters m_tcSent; // under m_mxSentRecords, with the unfolded counts below added
    std::atomic<int64_t> m_llUnfoldedSentBytes{0};
    std::atomic<int32_t> m_iUnfoldedSentPackets{0};
    WideString m_wszApplicationName;
    WideString m_wszVersion;
    WideString m_wszLocalInterface;
    WideString m_wszTitle;
    std::string m_szLocalAddress;
    // The endpoint address the datagram side of a TCP link was confirmed
    // on, when it has one: its datagrams are matched against it instead of
    // the TCP side's local address.
    std::string m_szLocalPacketAddress;
    std::string m_szReliableName;
    std::string m_szReliableAddress;
    std::string m_szPacketName;
    std::string m_szPacketAddress;
    std::string m_szFCMApplication;
    std::string m_szFCMDevice;
    uint64_t m_uiRoundTripUs = 1000000;
    uint32_t m_uiProviderFlags = 0;
    int32_t m_iMessageSerial = 0;
    int32_t m_iAckNumber = 0;
    int32_t m_iGuestMonitorID = 0;
    int32_t m_iMonitorChannelID = 0;
    int32_t m_iPingSerial = 0;
    int32_t m_iLastPeerPing = 0;
    int32_t m_iQueuedDatagramBytes = 0;
    int32_t m_iReliablePort = 0;
    int32_t m_iLocalReliablePort = 0;
    int32_t m_iLocalPacketPort = 0;
    int32_t m_iPacketPort = 0;
    uint32_t m_uiConnectionToken = 0;
    uint32_t m_uiRemoteToken = 0;
    int32_t m_iRTSPCSeq = 0;
    int32_t m_iConnectionIndex = 0;
    int32_t m_iReconnectAttempts = 0;
    int32_t m_iSetID = 0;
    int32_t m_iDevicesAnnounced = 0;
    int32_t m_iPriority = -1;
    // The datagram side's counts and timers: the datagram lookup (on any
    // polling thread), the sends (on the sending thread or the one that
    // answers) and the step change them beside each other.
    std::atomic<int32_t> m_iDatagramsReceived{0};
    std::atomic<int32_t> m_iDatagramsSent{0};
    std::atomic<int32_t> m_iSecondsSinceSend{0};
    std::atomic<int32_t> m_iSecondsSincePacket{0};
    int32_t m_iSecondsSinceTCPInput = 0;
    std::atomic<int32_t> m_iSecondsSinceUDPInput{0};
    int32_t m_iCloseCountdown = 0;
    bool m_bServerSide = false;
    bool m_bReadyReceived = false;
    // Read by the set's lookups and counts while the link's own thread changes it.
    std::atomic<bool> m_bMaintained{true};
    // Set by SkipFarewellUnlessConfirmed.
    std::atomic<bool> m_bNoFarewellUnconfirmed{false};
    bool m_bStartMessageSent = false;
    bool m_bDataDeliveryEnabled = false;
    bool m_bFeaturesRequested = false;
    bool m_bUpgradeChecked = false;
    bool m_bReliableEnded = false;
    bool m_bTokenExchanged = false;
    bool m_bPeerCanUpgrade = false;
    bool m_bPeerUsesLocalAddresses = false;
    bool m_bAckPending = false;
    bool m_bMediaMessagesEnabled = true;
    bool m_bMarkedForClosing = false;
    bool m_bOutgoing = false;
    bool m_bSplitMessagePackets = false;
    bool m_bActive = false;
    bool m_bPeerHasRecordableStorage = false;
    bool m_bPeerHasDownloadsFolder = false;
    bool m_bBlockingRead = false;
    // Set and cleared by senders on any thread and by the writable event.
    std::atomic<bool> m_bWritable{false};
    // The hub was told that the link ended (at most once).
    bool m_bTerminationReported = false;
    // A unit (frame, message) was completed since the link began.
    std::atomic<bool> m_bUnitCompleted{false};
    // The set the link is a member of, or null.
    std::atomic<CConnectionsSet*> m_pcsSet{nullptr};
    int32_t m_iInterfaceIndex = 0;
    // Set at a viewer's login when its user is served over direct links.
    bool m_bDirectLink = false;
    CHostAddressResolution* m_phar = nullptr;                // counted; m_mxResolver
    CSafeStreamBuffer* m_pssbSendBuffer = nullptr;           // counted; m_mxTransport
    // RTMP start state and outgoing chunk size; the RTMP conversation uses them.
    int32_t m_iRTMPState = 0;
    int32_t m_iRTMPChunkSize = 128;
    // The RTMP conversation's handshake blocks C1 and S1 (1536 bytes each),
    // the incoming message and the 64 chunk stream states, made when used.
    std::unique_ptr<uint8_t[]> m_pbyReadBlock;
    std::unique_ptr<uint8_t[]> m_pbyWorkBlock;
    std::unique_ptr<SRTMPMessage> m_preaderState;
    std::unique_ptr<SRTMPChunkStreamState[]> m_pframeState;
    int32_t m_iPeerApplicationType = 0;
    int32_t m_iPeerPlatform = 0;
    uint32_t m_uiPeerVersionNumber = 0;
    uint8_t m_abyFrameHeader[BINARY_FRAME_HEADER_SIZE] = {};
    // Read by the datagram lookup on any polling thread while the link's
    // own thread changes it.
    std::atomic<int32_t> m_iPingState{0};
    int32_t m_iTCPNearState = 0;
    std::atomic<int32_t> m_iUDPNearState{0};
    SReceivedMessageRecord m_amrMessageRecords[2];
    int32_t m_iFillPos = 0;
    uint64_t m_uiDataSize = 0;
    // Several threads send on one link: the ring of last sent messages and
    // the sent counters are changed and read under this lock.
    CMutualExclusion m_mxSentRecords;
    // Redacted texts, shared by every link a message was relayed to.
    std::shared_ptr<const std::string> m_arrLastSent[SReceivedMessageRecord::LAST_MESSAGES];
    uint32_t m_auiLastSentSerial[SReceivedMessageRecord::LAST_MESSAGES] = {};
    int32_t m_iSendIndex = 0;
    int32_t m_iSendCount = 0;
    // Refused messages: whether the present run of refusals is logged, and
    // how many of it were not.
    std::atomic<bool> m_bSendRefusalLogged{false};
    std::atomic<int32_t> m_iUnloggedSendRefusals{0};
    // Media packets without a stream: when the last was logged (raw ticks,
    // 0 for never) and how many have not been since.
    std::atomic<int64_t> m_llMissingStreamLoggedAt{0};
    std::atomic<int32_t> m_iUnloggedMissingStreams{0};
    int32_t m_cfConnectionFormat = cfUnknown;
    int32_t m_ekztReadState = READ_STATE_UNDEFINED;
    int32_t m_iProtocol = CONNECTION_PROTOCOL_NONE;
    int32_t m_iCurrentTransmissionSource = 0;
    int32_t m_iDisconnectionTime = 60;
    int32_t m_iNearDisconnectionTime = 45;
    int32_t m_iKeepAliveIdleTime = 18;
    int32_t m_iKeepAliveCheckTime = 36;
    // Bytes read on the TCP side since the last completed unit.
    uint64_t m_ullBytesSinceUnit = 0;
    SConnectionContextLimits m_Limits;
    // The copy of a copied send in flight.
    std::vector<uint8_t> m_StreamCopy;
    // The HTTP request being read; made on first use.
    std::unique_ptr<SHTTPRequest> m_pHttpRequest;
    // HTTP requests handled on this link.
    int32_t m_iHTTPRequestCount = 0;
    // The current request carried a live viewer session cookie.
    bool m_bValidSessionCookie = false;
    // The last request dispatched asked for the link to close after its reply.
    // (Read by the thread of a delayed answer.)
    std::atomic<bool> m_bCloseAfterHTTPReply{false};
    // The target of the last GET, POST or HEAD, or the absolute address of
    // the last RTSP request.
    std::string m_szRequestURL;
    // The web extension that took the link's last request (not counted).
    void* m_pBoundWebExtension = nullptr;
    // The object that continues a long HTTP reply as the link drains (not
    // counted; its owner clears it).
    void* m_pHttpUploadAgent = nullptr;
    // The server's own web request whose reply the link awaits (not owned).
    void* m_pWebRequestData = nullptr;
    // Per-extension web contexts, made on first use.
    std::unique_ptr<std::map<const void*, void*>> m_pmapExtensionContexts;
    std::unique_ptr<SMonitorCredentials> m_pmiIdentification;
    ISticky* m_pmcChannel = nullptr;                         // counted; m_mxChannel
    CMutualExclusion m_mxChannel;
    // Records assigned by "Media Recording Status".
    std::vector<SChannelIdentifier> m_vecAssigned;

protected:
    void DisconnectLocked();
    void ApplyAddressResolution(const char* szAddress);
    void SendFarewellDatagram();
    // Takes over the reference on the transport.
    static void CloseAfterQueuedOutput(IInternetConnection* pTransport, IScheduler* pScheduler);
    void ReleaseResourcesLocked();
    void TellHubLinkEnded();
    void LogStatusWithAddress(const char16_t* wszText);
    void LogWithAddresses(int iLevel, const char16_t* wszText, const char16_t* wszField = nullptr,
                          int64_t llValue = 0);
    IInternetConnection* TakeTransport();
    // Drops the reference TakeTransport gave when the scope ends; the pointer
    // may still be null when the guard is made and be set later.
    struct STransportHold
    {
        IInternetConnection*& m_p;
        ~STransportHold()
        {
            if (m_p)
                m_p->Release();
        }
    };
    IConnectionContextHub* TakeHub();
    // True when there is no hub any more or it is stopping.
    bool IsHubStopping();
    bool ClassifyFirstByte(uint8_t byFirst, bool bPlain, bool bSecure, bool* pbRefused);
    void DispatchFrameBody(uint32_t uiLength);
    // False when the hub stops or the link fails before input arrives.
    bool WaitForInput(CBufferedStreamReader* pReader);
    bool InflateInto(const uint8_t* pData, size_t uiLength, SReceivedMessageRecord& record, int* piResult);
    bool AddToMessageLog(SReceivedMessageRecord& record);
    void LogSent(const char* szText, size_t uiLength, bool bSent);
    bool SendXMLTextByFormat(const char* szText, int iLength, IDataTransportHandler* pHandler, int32_t iFlags);

    // Scheduled jobs.
    void RunSendBinaryPacket(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void AbortSendBinaryPacket(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    CScheduledTaskMethod<CMessagingConnectionContext> m_taskSendBinaryPacket;
    void RunStartConversation(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void AbortStartConversation(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    CScheduledTaskMethod<CMessagingConnectionContext> m_taskStartConversation;
    bool IsOneOfMyAddresses(const char* szAddress) const;
};

// A connection token that is never 0.
uint32_t DrawConnectionToken();
// Blanks the secrets of a message text (the content of kzt:Password
// elements, the values of the password, hash and SMS code attributes) with
// "*", also when the text was cut inside one: for the rings of last
// messages, never for the text that is handled.
void RedactMessageSecrets(std::string& strText);
