#pragma once
// The connection family: every byte-stream connection (TCP, the packet
// stream, secure sessions, a file read as a connection), the TCP listener and
// the UDP receiver and sender are reached through these reference-counted
// interfaces. The owner of the protocol spoken over a connection is told of
// its events through IConnectionProtocolManagement.

#include "foundation/RefCounted.h"
#include "foundation/Sticky.h"
#include "foundation/Streams.h"
#include "foundation/WideText.h"
#include "platform/Sockets.h"

#include <cstdint>

class INetworkConnectionsProvider;

// GetConnectionStatus.
constexpr int CONNECTION_STATUS_CLOSED = 1;
constexpr int CONNECTION_STATUS_CONNECTING = 2;
constexpr int CONNECTION_STATUS_CONNECTED = 3;

// Reconnect.
constexpr int RECONNECT_STARTED = 0;
constexpr int RECONNECT_FAILED = 1;
constexpr int RECONNECT_NOT_POSSIBLE = 2;

// GetReadQueueState.
constexpr int READ_QUEUE_NOT_READY = 0;
constexpr int READ_QUEUE_CLOSED = 2;
constexpr int READ_QUEUE_OPEN = 3;
constexpr int READ_QUEUE_INPUT_SIGNALLED = 4;

// Completion codes passed to IDataTransportHandler::HandleData besides 0 and
// the system's error numbers.
constexpr int SEND_COMPLETION_OK = 0;
constexpr int SEND_COMPLETION_SHORT_FILE_WRITE = 1;
constexpr int SEND_COMPLETION_DROPPED_AT_CLOSE = -787;
constexpr int SEND_COMPLETION_EMPTY_DATAGRAM = -789;
constexpr int SEND_COMPLETION_NO_DESTINATION = -797;

enum EConnectionEvent
{
    ceNewLink = 0,
    ceConnected = 1,
    ceReadable = 2,
    ceWritable = 3,
    ceClosed = 4,  // the connection is already closed when this arrives
    ceAccepted = 5,
};

class IDisconnectable : public virtual ISticky
{
public:
    // Closes the socket or releases the link; no event. The object stays usable.
    virtual void Disconnect() = 0;
};

class ILink : public IDisconnectable
{
public:
    virtual int GetCurrentWriteQueueLength() = 0;
};

// One piece of a block handed over in several parts (a frame's header, the
// packet, a payload kept apart): the socket layer's own buffer record, so the
// pieces go to the system as they are.
using SSendPiece = SSocketBuffer;

// SendGathered of a connection that takes single blocks only.
constexpr int SEND_GATHERED_NOT_SUPPORTED = -1;

class IConnection : public ILink
{
public:
    // Queues a copy; size when accepted, 0 when refused. An accepted block's
    // handler is called exactly once, never under the connection's lock.
    virtual int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) = 0;
    // The pieces, in order, as one block: taken whole (their total size) or
    // not at all (0); the handler is told pCompletionData. The pieces are read
    // during the call only. Connections that cannot answer
    // SEND_GATHERED_NOT_SUPPORTED and the caller joins the pieces itself.
    virtual int SendGathered(const SSendPiece* /*pPieces*/, int /*iCount*/, const void* /*pCompletionData*/,
                             IDataTransportHandler* /*pCompletion*/)
    {
        return SEND_GATHERED_NOT_SUPPORTED;
    }
    // As SendGathered, but the pieces after the first stay readable until the
    // handler is told: a connection may hand them to the system later, with
    // the link's next blocks in one call (see CGatheredSends). It tells the
    // handler as soon as it no longer reads them: sent, or copied into its
    // queue (the block's size), or dropped (0 and the reason).
    virtual int SendGatheredKept(const SSendPiece* pPieces, int iCount, const void* pCompletionData,
                                 IDataTransportHandler* pCompletion)
    {
        return SendGathered(pPieces, iCount, pCompletionData, pCompletion);
    }
    // Has the protocol manager told ceWritable soon, from the readiness
    // loop's thread and outside the caller's locks; false when the
    // connection has no such event.
    virtual bool RequestWritableEvent() { return false; }
    virtual int Receive(void* pBuffer, int iSize) = 0;
    virtual int GetConnectionStatus() = 0;
    virtual int Reconnect() = 0;
    virtual int GetReadQueueState() = 0;
    virtual int GetAvailableReadQueueLength() = 0;
    virtual int GetAvailableWriteQueueLength() = 0;
    virtual int GetMaxWriteQueueLength() = 0;
    // Raw stopwatch ticks the block being sent has waited; 0 when idle.
    virtual int64_t GetOutputQueueDelayTime() = 0;
};

class IConnectionProtocolManagement;

class IInternetConnection : public IConnection
{
public:
    virtual const char* GetLocalAddress() = 0;
    virtual int GetLocalPort() = 0;
    virtual void SetLocalAddress(const char* szAddress) = 0;
    virtual void SetLocalInterfaceName(const char16_t* wszName) = 0;
    virtual bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                         IConnectionProtocolManagement* pManager) = 0;
    virtual bool IsInactiveLongerThan(int64_t llMicroseconds) = 0;
};

class IConnectionProtocolManagement
{
public:
    virtual void ManageConnectionProtocol(bool bServerSide, const char* szRemoteHost, const char* szRemoteAddress,
                                          int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                          IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                          INetworkConnectionsProvider* pProvider) = 0;

protected:
    virtual ~IConnectionProtocolManagement() = default;
};

class IConnectionsListener : public IDisconnectable
{
public:
    virtual int GetPort() = 0;
};

class IPacketsSender;

class IPacketsReceiver : public IDisconnectable
{
public:
    virtual IPacketsSender* CreateSender() = 0;
    virtual int GetPort() = 0;
    virtual const char* GetLocalAddress() = 0;
    virtual const char16_t* GetInterfaceName() = 0;
};

class IPacketsSender : public IDisconnectable
{
public:
    virtual bool SetDestination(const char* szHost, bool bAllowNameResolution, bool bBroadcast, int iPort) = 0;
    virtual int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) = 0;
    virtual const char* GetDestinationAddress() = 0;
    virtual int GetLocalPort() = 0;
    virtual bool IsReady() = 0;
};

// The sink of a UDP listener. The parser owns a non-null packet it is given
// and must be safe to call from several polling threads at once.
class IPacketParser
{
public:
    virtual void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                               const char* szSenderAddress, int iSenderPort, const void* pData, int iLength,
                               IReturnablePacket* pPacket) = 0;
    // *piSize holds the wanted size on entry. Returning null lets the
    // listener use its own buffer.
    virtual IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) = 0;

protected:
    virtual ~IPacketParser() = default;
};
