#pragma once
// A UDP listener: the datagrams of one bound socket go to an IPacketParser.
// Reception and processing are split, so that a second polling thread can
// receive the socket's next datagram while the first is still processed.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "net/ConnectionInterfaces.h"
#include "net/SocketTrafficListener.h"

#include <atomic>
#include <string>

class CSocketConnectionsProvider;

constexpr int DATAGRAM_BUFFER_SIZE = 16384;
constexpr int DATAGRAM_RECEIVE_SLOTS = 5;
// Datagrams one receive call asks for at least, when slots allow: a call
// that brings fewer shows that the socket has nothing more.
constexpr int DATAGRAM_MIN_BATCH = 2;

// One socket handle shared by a listener and the senders made from it; the
// last reference closes it. Made as AutoDeleteThreadObjectImpl<CSocketRef>.
class CSocketRef : public virtual ISticky
{
public:
    CSocketRef() = default;
    ~CSocketRef() override;
    CSocketRef(const CSocketRef&) = delete;
    CSocketRef& operator=(const CSocketRef&) = delete;

    void SetSocket(SOCKET socket) { m_Socket = socket; }
    SOCKET GetSocket() const { return m_Socket; }
    // Sets the socket's broadcast permission, with a system call only when
    // it changes: every sender made for a datagram peer shares the socket
    // and sets it.
    void SetBroadcastPermission(bool bBroadcast);

private:
    SOCKET m_Socket = INVALID_SOCKET;
    CMutualExclusion m_BroadcastLock;
    int m_iBroadcast = -1; // unknown until first set
};

// One datagram between its reception and its processing.
struct SReceiveSlot
{
    uint32_t m_uiSenderAddress = 0; // network order
    int m_iSenderPort = 0;
    int m_iLength = 0;              // negative after a receive error
    void* m_pBuffer = nullptr;
    IReturnablePacket* m_pPacket = nullptr;
    int m_iPrevious = -1;
    int m_iNext = -1;
    int m_iBatchNext = -1;          // the next slot filled by the same receive call
    bool m_bInUse = false;
};

class CDatagramsListener : public IPacketsReceiver, public ISocketTrafficHandler
{
public:
    CDatagramsListener();
    ~CDatagramsListener() override;

    void SetProvider(CSocketConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetParser(IPacketParser* pParser) { m_pParser.store(pParser, std::memory_order_release); }
    // The parser is handed no datagram from now on, and a hand-over already
    // under way on another thread has finished when this returns, so that
    // its owner may then free it. Not to be called while the caller holds a
    // lock the parser takes.
    void DetachParser();
    bool StartListening(const char16_t* wszInterfaceName, const char* szAddress, int iPort, bool bMulticast);

    // IPacketsReceiver
    void Disconnect() override;
    IPacketsSender* CreateSender() override;
    int GetPort() override { return m_iPort.load(std::memory_order_acquire); }
    const char* GetLocalAddress() override { return m_strLocalAddress.c_str(); }
    const char16_t* GetInterfaceName() override { return m_wstrInterfaceName.c_str(); }

    // ISocketTrafficHandler
    int GetWantedEvents() override { return SOCKET_WANTS_READ; }
    SOCKET GetSocket() override { return m_Socket.load(std::memory_order_acquire); }
    intptr_t HandleInput() override;
    void ProcessInput(intptr_t iValue) override;
    void HandleOutput() override {}
    void HandleError() override;

    int GetLastError() const { return m_iLastError.load(std::memory_order_relaxed); }
    int GetMostSlotsInUse();
    int GetFailedSlotTakes();

private:
    bool OpenSocket(const char16_t* wszInterfaceName, const char* szAddress, int iPort, bool bMulticast);
    void CloseSocket();
    void RestartListening();
    bool FailStep(const char* szOperation);
    void JoinMulticastGroups(SOCKET socket, uint32_t uiGroup, const char16_t* wszInterfaceName);
    // Up to iCount free slots; 0 (counted as a failed take) when none is free.
    int TakeSlots(SReceiveSlot** ppSlots, int iCount);
    void PutSlot(SReceiveSlot* pSlot);
    void LogReceiveError(int iError);
    // The length to process: -1 for a datagram cut by the buffer.
    int CheckReceivedLength(int iLength, int iSize);

    CMutualExclusion m_Lock;
    std::atomic<SOCKET> m_Socket{INVALID_SOCKET};
    CSocketRef* m_pSocketRef = nullptr; // counted
    std::atomic<int> m_iPort{-1};
    std::string m_strLocalAddress;
    WideString m_wstrInterfaceName;
    std::atomic<int> m_iLastError{0};
    bool m_bMulticast = false;
    CSocketConnectionsProvider* m_pProvider = nullptr;
    std::atomic<IPacketParser*> m_pParser{nullptr};
    // Datagrams on their way to the parser outside the listener's lock
    // (a receive, or a chain of slots, counts once until it was handed over).
    std::atomic<int> m_iParserCalls{0};

    CMutualExclusion m_SlotLock;
    SReceiveSlot m_Slots[DATAGRAM_RECEIVE_SLOTS];
    int m_iFreeHead = 0;
    int m_iSlotsInUse = 0;
    int m_iMostSlotsInUse = 0;
    int m_iFailedTakes = 0;
    int m_iBatch = DATAGRAM_MIN_BATCH; // datagrams the next receive call asks for; under the listener lock

    unsigned char m_abBuffer[DATAGRAM_BUFFER_SIZE];
};
