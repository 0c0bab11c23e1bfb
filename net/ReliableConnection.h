#pragma once
// The one TCP connection class, outgoing or accepted: a non-blocking socket
// driven by the readiness loop, a send queue of whole blocks with completion
// handlers, and the protocol manager told of connection, input, drained
// output and close.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"
#include "foundation/Streams.h"
#include "net/ConnectionInterfaces.h"
#include "net/HostAddressResolution.h"
#include "net/SocketTrafficListener.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CSocketConnectionsProvider;

// Written in front of every block of the send queue.
struct SSendBlockHeader
{
    const void* m_pData;      // as given to Send
    void* m_pCopy;            // the copy in the queue
    int32_t m_iSize;
    int32_t m_iBytesSent;
    int32_t m_iCompletionCode;
    int64_t m_llQueuedTime;   // raw stopwatch ticks
    IDataTransportHandler* m_pCompletion;
};
static_assert(sizeof(SSendBlockHeader) == 48, "each queued block starts with 48 bytes of header");

// The send queue's limit. Its storage is taken per queued block, so a link
// whose sends the system takes at once holds none.
constexpr int TCP_SEND_QUEUE_SIZE = 0x40000;
constexpr int TCP_SOCKET_BUFFER_SIZE = 0x40000;
constexpr int TCP_MAX_WRITE_LENGTH = TCP_SEND_QUEUE_SIZE - static_cast<int>(sizeof(SSendBlockHeader));
// A connect waiting for its name gives up after this long.
constexpr int64_t TCP_NAME_RESOLUTION_MICROSECONDS = 5000000;

// Roles.
constexpr int CONNECTION_ROLE_NONE = 0;
constexpr int CONNECTION_ROLE_OUTGOING = 1;
constexpr int CONNECTION_ROLE_ACCEPTED = 2;

// While one is alive on a thread (the outermost counts), the blocks that
// thread sends to a writable link with nothing queued are gathered per link
// instead of going to the system one by one; when it ends, each link's
// blocks go out in one call, in order, and what the system does not take
// is queued as usual. A link's gathered blocks count against its queue's
// room at once, and any other send to it sends them first.
class CGatheredSends
{
public:
    // bJoinable false: the scope gathers a long batch (a message to every
    // viewer, many times over), and another thread's scope that sends to a
    // link it lists takes the link over, with the link's blocks before it,
    // instead of joining them until the batch ends; that thread sends them
    // at its own scope's end (at once when it has no scope). Only the
    // outermost scope decides.
    explicit CGatheredSends(bool bJoinable = true);
    ~CGatheredSends();
    CGatheredSends(const CGatheredSends&) = delete;
    CGatheredSends& operator=(const CGatheredSends&) = delete;

    // When this is the thread's only open scope and it has gathered for
    // llMicroseconds or more (or used much of the thread's room for copies),
    // its links' blocks and its calls at the end go now and it gathers anew:
    // a long pass of the readiness loop holds no viewer's data for longer.
    // True when it did.
    bool RenewAfter(int64_t llMicroseconds);
    // How many blocks this thread has gathered so far (a count that only
    // grows): a caller tells by it whether a step of its own gathered any.
    static uint64_t GatheredCount();
    // Has pfnCall(pParameter) run once the thread's outermost scope ended and
    // its links' blocks went out, so that what a step looked up for its sends
    // can live as long as the step. False, and nothing is kept, when the
    // thread has no scope open (or its scope is ending).
    static bool CallAtEnd(void (*pfnCall)(void*), void* pParameter);

private:
    // Hands every gathered link's blocks to the system, then runs the calls
    // kept for the end.
    static void SendGatheredBlocks();
};

class CReliableConnection : public IInternetConnection, public IAddressResolutionHandler, public ISocketTrafficHandler
{
public:
    CReliableConnection();
    ~CReliableConnection() override;

    // Set by the factory (or the server) before anything else.
    void SetProvider(CSocketConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    // An accepted socket: options, non-blocking, registered, ceConnected.
    void Attach(SOCKET socket, const char* szPeerAddress, int iPeerPort, bool bAccepted,
                IConnectionProtocolManagement* pManager);

    // IInternetConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override;
    int SendGathered(const SSendPiece* pPieces, int iCount, const void* pCompletionData,
                     IDataTransportHandler* pCompletion) override;
    int SendGatheredKept(const SSendPiece* pPieces, int iCount, const void* pCompletionData,
                         IDataTransportHandler* pCompletion) override;
    bool RequestWritableEvent() override;
    int Receive(void* pBuffer, int iSize) override;
    int GetConnectionStatus() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override { return TCP_MAX_WRITE_LENGTH; }
    int64_t GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() override { return m_szLocalAddress; }
    int GetLocalPort() override { return m_iLocalPort.load(std::memory_order_relaxed); }
    void SetLocalAddress(const char* szAddress) override;
    void SetLocalInterfaceName(const char16_t* wszName) override;
    bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                 IConnectionProtocolManagement* pManager) override;
    bool IsInactiveLongerThan(int64_t llMicroseconds) override;

    // IAddressResolutionHandler
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override;

    // ISocketTrafficHandler
    int GetWantedEvents() override;
    SOCKET GetSocket() override { return m_Socket.load(std::memory_order_acquire); }
    intptr_t HandleInput() override;
    void ProcessInput(intptr_t) override {}
    void HandleOutput() override;
    void HandleError() override;

    int GetLastError() const { return m_iLastError; }
    int GetRole();
    int GetSendsStarted() const { return m_iSendsStarted.load(std::memory_order_relaxed); }

private:
    enum EConnectResult
    {
        crFailed,
        crPending,
        crConnected,
    };

    struct SEventArguments
    {
        bool m_bServerSide = false;
        std::string m_strRemoteHost;
        std::string m_strRemoteAddress;
        int m_iRemotePort = 0;
        std::string m_strLocalAddress;
        int m_iLocalPort = 0;
        IConnectionProtocolManagement* m_pManager = nullptr;
    };

    EConnectResult ConnectToResolvedAddress(); // lock held
    void HandleConnectionOpened();             // lock not held
    void FindLocalConnectionPoint();           // lock held
    void NotifyManager(EConnectionEvent ceExtent); // lock not held
    void FailSocketStep(const char* szOperation, int iError); // lock held
    // A block waiting in the queue: the bytes the system had not taken when
    // it was queued, and how far it has gone since.
    struct SQueuedBlock
    {
        SSendBlockHeader m_Header; // m_iBytesSent counts the whole block
        int m_iCopied = 0;         // bytes in the copy: the block's last ones
        std::unique_ptr<uint8_t[]> m_pStorage;
    };
    // The finished blocks of one flush, told after the lock is left.
    struct SFinished
    {
        SSendBlockHeader m_aHeaders[SOCKET_MAX_SEND_BUFFERS];
        int m_iCount = 0;
    };

    // The first failed send of the socket is logged, the rest are not.
    void LogSendError(int iError);
    // Lock held on entry, released on return. bKept: the pieces after the
    // first stay readable until the handler is told, which is as soon as
    // they are sent or copied into the queue.
    int SendPieces(CMutualExclusionLock& lock, const SSendPiece* pPieces, int iCount, const void* pCompletionData,
                   IDataTransportHandler* pCompletion, bool bKept = false);
    // Adds the block to the link's gathered ones when the thread gathers and
    // the link can take it now; false when it is to be sent as usual. Lock held.
    bool Gather(const SSendPiece* pPieces, int iCount, int iTotal, const void* pCompletionData,
                IDataTransportHandler* pCompletion, bool bKept);
    // Makes this thread's scope the owner of the link's gathered blocks (a
    // not joinable scope of another thread held them), each block with a
    // copy of its own; false when there is no memory for the copies. Lock held.
    bool TakeOverGathered();
    // Sends the gathered blocks in one call (outside the lock when they are
    // this thread's own), queues what the system does not take and tells the
    // finished blocks' handlers outside the lock. Lock held on entry and on
    // return.
    void FlushGathered(CMutualExclusionLock& lock);
    friend class CGatheredSends;
    // Copies the pieces' bytes from iSkip on into a new block at the back of
    // the queue; false when there is no memory for it. Lock held.
    bool QueueRest(const SSendPiece* pPieces, int iCount, int iTotal, int iSkip, const void* pCompletionData,
                   IDataTransportHandler* pCompletion);
    // The same block, not yet queued. Lock held.
    bool MakeRest(const SSendPiece* pPieces, int iCount, int iTotal, int iSkip, const void* pCompletionData,
                  IDataTransportHandler* pCompletion, SQueuedBlock& block);
    // Sends on socket with the lock released, by the thread that holds the
    // sender's role; a close meanwhile leaves the socket open until the send
    // is back. Lock held on entry and on return; the system's result, with
    // its error in *piError.
    int SendOutsideLock(CMutualExclusionLock& lock, SOCKET socket, const SSendPiece* pPieces, int iCount,
                        int* piError);
    // Sends queued blocks while the system takes them, as the link's sender:
    // the calls and each finished block's handler go outside the lock. Lock
    // held on entry and on return; false when the system's buffer is full or
    // the socket failed.
    bool FlushQueue(CMutualExclusionLock& lock);
    static void TellFinished(const SFinished& finished);
    // Lock held or released on entry, released on return.
    void NoticeQueuedOutput(CMutualExclusionLock& lock);
    void AbortPendingBlocks(CMutualExclusionLock& lock);
    bool CloseSocket();                        // lock not held; true when it closed a socket
    // Detaches a pending lookup under the lock; returns whether the
    // lookup's self-reference is to be released by the caller.
    bool EndLookup();
    CHostAddressResolution* DetachResolver();
    // Tells the resolver, if any, to stop; lock not held.
    void StopResolver();

    CMutualExclusion m_Lock;
    std::atomic<SOCKET> m_Socket{INVALID_SOCKET};
    int m_iLastError = 0;
    char m_szLocalAddress[32] = {};
    std::string m_strRemoteHost;
    std::string m_strRemoteAddress;
    WideString m_wstrLocalInterfaceName;
    std::atomic<int> m_iLocalPort{0};
    int m_iRemotePort = 0;
    std::atomic<int> m_iReadEventsWithoutReceive{0};
    std::atomic<int> m_iSendsStarted{0};
    std::atomic<bool> m_bInputSignalled{false};
    // Receives made, and how many of them the last readable event had seen.
    std::atomic<int> m_iReceives{0};
    std::atomic<int> m_iReceivesSeen{0};
    // Seen writable, and no send has found the system's buffer full since.
    std::atomic<bool> m_bWritable{false};
    std::atomic<bool> m_bSentAtOnce{false}; // a Send went out whole during the current input
    std::atomic<bool> m_bSendErrorLogged{false}; // since the socket was taken
    std::atomic<bool> m_bNoPlaceLogged{false};   // since the last block taken
    bool m_bAllowNameResolution = false;
    uint32_t m_uiDestinationAddress = 0;
    int m_iDestinationPort = 0;
    CStopwatch m_InactivityStopwatch;
    int m_iRole = CONNECTION_ROLE_NONE;
    std::atomic<int> m_iStatus{CONNECTION_STATUS_CLOSED};
    CSocketConnectionsProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pManager = nullptr;
    CHostAddressResolution* m_pResolver = nullptr; // counted
    // Under the lock. While m_bFlushing one thread is the link's sender: it
    // calls the system without the lock, and the others add their blocks
    // behind the queue for it to send before it gives the role up. The first
    // m_iInFlight blocks are in its call; a close leaves them to it.
    std::deque<SQueuedBlock> m_Queue;
    bool m_bFlushing = false;
    int m_iInFlight = 0;
    // The socket the sender is in a call on, and whether a close came
    // meanwhile: the sender closes it then, so that its number is not a new
    // socket's while the call still uses it.
    SOCKET m_SendingSocket = INVALID_SOCKET;
    bool m_bCloseDeferred = false;
    std::atomic<int> m_iQueuedBytes{0};            // copies and headers queued, changed under the lock
    // What the sender's call holds from outside the queue (straight from a
    // caller's memory, or gathered): it may come back to the queue's front,
    // so it counts against the queue's room. Changed under the lock.
    std::atomic<int> m_iInFlightBytes{0};
    // Blocks gathered by the thread whose CGatheredSends listed the link
    // (m_pGatherOwner, which holds a reference to it); under the lock.
    struct SGatheredBlock
    {
        int m_iFirstPiece;
        int m_iPieces;
        int m_iSize;
        const void* m_pCompletionData;
        IDataTransportHandler* m_pCompletion;
        bool m_bKept; // told once its bytes are sent or copied to the queue
        // The block's copy when another thread's scope lists the link: the
        // sender's own copies may be gone before that scope sends it.
        std::unique_ptr<uint8_t[]> m_pOwnCopy;
    };
    std::vector<SSendPiece> m_GatheredPieces;
    std::vector<SGatheredBlock> m_GatheredBlocks;
    std::atomic<int> m_iGatheredBytes{0};
    const void* m_pGatherOwner = nullptr;
    bool m_bGatherJoinable = true; // the owner's, while it lists the link
    // While a name lookup is under way the connection keeps itself alive, so
    // that the answer never reaches a destroyed object.
    bool m_bLookupPending = false;
    CStopwatch m_LookupStopwatch;
};
