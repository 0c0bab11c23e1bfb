/*
 * Receives datagrams in two steps and passes them to the parser. HandleInput, under m_Lock,
 * borrows buffers from the parser, fills them with one receive call and returns a chain of slots
 * as an integer; ProcessInput walks that chain without m_Lock and calls the parser. Slots come
 * from a small free list with its own lock, and m_iParserCalls counts hand-overs so that
 * DetachParser can wait for them. The socket sits in a counted CSocketRef, which senders made here
 * share. A socket error closes and reopens the socket on the same port.
 */
#include "net/DatagramsListener.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/DatagramSender.h"
#include "net/SocketFailures.h"

#include <cstring>

namespace
{
// The listener whose datagrams this thread is handing over, so that a parser
// detaching itself from inside its own call does not wait for that call.
thread_local const CDatagramsListener* t_pHandingOver = nullptr;

// Scope guard for one hand-over. The caller has already raised the count, under m_Lock or before
// returning the chain; the guard only lowers it, on whichever way the scope is left.
class CHandOver
{
public:
    CHandOver(const CDatagramsListener* pListener, std::atomic<int>& iCalls)
        : m_pPrevious(t_pHandingOver), m_iCalls(iCalls)
    {
        // The previous value is saved and put back, so a hand-over of one listener nested inside
        // another's on the same thread leaves the outer mark intact.
        t_pHandingOver = pListener;
    }
    ~CHandOver()
    {
        t_pHandingOver = m_pPrevious;
        // The count drops last: from this moment a waiting DetachParser may return and the parser
        // may be freed.
        m_iCalls.fetch_sub(1, std::memory_order_acq_rel);
    }
    CHandOver(const CHandOver&) = delete;
    CHandOver& operator=(const CHandOver&) = delete;

private:
    const CDatagramsListener* m_pPrevious;
    std::atomic<int>& m_iCalls;
};
} // namespace

CSocketRef::~CSocketRef()
{
    if (m_Socket != INVALID_SOCKET)
        CloseSocketHandle(m_Socket);
}

void CSocketRef::SetBroadcastPermission(bool bBroadcast)
{
    TRACE_FRAME("SR::SBP");
    CMutualExclusionLock lock(m_BroadcastLock);
    const int iWanted = bBroadcast ? 1 : 0;
    // The initial -1 equals neither 0 nor 1, so the first request reaches the system whichever way
    // it goes.
    if (m_iBroadcast == iWanted || m_Socket == INVALID_SOCKET)
        return;
    // Kept only when it took: a refused change is tried again next time.
    if (SetBroadcast(m_Socket, bBroadcast))
        m_iBroadcast = iWanted;
}

CDatagramsListener::CDatagramsListener()
{
    // Links all slots into the free list that starts at m_iFreeHead = 0. With 5 slots the next
    // indexes are 1, 2, 3, 4, -1 and the previous ones -1, 0, 1, 2, 3; -1 marks an end.
    for (int i = 0; i < DATAGRAM_RECEIVE_SLOTS; ++i)
    {
        m_Slots[i].m_iPrevious = i - 1;
        m_Slots[i].m_iNext = i + 1 < DATAGRAM_RECEIVE_SLOTS ? i + 1 : -1;
    }
}

CDatagramsListener::~CDatagramsListener()
{
    CloseSocket();
}

int CDatagramsListener::GetMostSlotsInUse()
{
    CMutualExclusionLock lock(m_SlotLock);
    return m_iMostSlotsInUse;
}

int CDatagramsListener::GetFailedSlotTakes()
{
    CMutualExclusionLock lock(m_SlotLock);
    return m_iFailedTakes;
}

// Returns false in every case, so a failing step can log and leave with one statement; steps that
// may fail without ending the setup ignore the result.
bool CDatagramsListener::FailStep(const char* szOperation)
{
    const int iError = ::GetLastSocketError();
    m_iLastError.store(iError, std::memory_order_relaxed);
    LogSocketFailure(szOperation, iError);
    return false;
}

bool CDatagramsListener::StartListening(const char16_t* wszInterfaceName, const char* szAddress, int iPort,
                                        bool bMulticast)
{
    TRACE_FRAME("DL::SL");
    CMutualExclusionLock lock(m_Lock);
    return OpenSocket(wszInterfaceName, szAddress, iPort, bMulticast);
}

// Replaces whatever socket is open. The caller holds m_Lock. After a failure past the creation of
// the socket, the new socket is still held by this object, and CloseSocket is what lets it go.
bool CDatagramsListener::OpenSocket(const char16_t* wszInterfaceName, const char* szAddress, int iPort,
                                    bool bMulticast)
{
    TRACE_FRAME("DL::OS");
    TRACE_WATCH(szAddress);
    TRACE_WATCH(iPort);
    // The arguments may be this listener's own texts (a restart): copy first.
    const WideString wstrInterfaceName = wszInterfaceName ? wszInterfaceName : u"";
    const std::string strAddress = szAddress ? szAddress : "";
    CloseSocket();
    SOCKET socket = CreateUdpSocket(false);
    if (socket == INVALID_SOCKET)
        return FailStep("create a socket for a UDP server");
    m_pSocketRef = new AutoDeleteThreadObjectImpl<CSocketRef>();
    // This count is the listener's own; CloseSocket gives it back, and each sender adds another.
    m_pSocketRef->AddRef();
    m_pSocketRef->SetSocket(socket);
    m_Socket.store(socket, std::memory_order_release);
    m_bMulticast = bMulticast;
    m_pSocketRef->SetBroadcastPermission(bMulticast);
    // Room for bursts: datagrams that arrive while the polling threads are
    // busy wait here instead of being dropped by the system.
    SetDatagramReceiveBuffer(socket);
    // Has to come before the bind to have an effect on it. A refusal is logged and the setup goes
    // on, leaving the bind to decide.
    if (bMulticast && !SetReuseAddress(socket, true))
        FailStep("reuse broadcast address");
    uint32_t uiBindAddress = 0;
    // For multicast the address names the group, not a local interface, so it is not parsed here
    // and the bind uses address 0, meaning every interface.
    if (!bMulticast && !strAddress.empty() && !ParseDottedIPv4(strAddress.c_str(), &uiBindAddress))
    {
        // No system call has failed at this point, so an error code is set by hand before FailStep
        // reads the last one.
        errno = EINVAL;
        return FailStep("bind a UDP server socket");
    }
    if (!BindSocket(socket, uiBindAddress, iPort))
        return FailStep("bind a UDP server socket");
    if (bMulticast)
    {
        uint32_t uiGroup = 0;
        if (!strAddress.empty())
            ParseDottedIPv4(strAddress.c_str(), &uiGroup);
        JoinMulticastGroups(socket, uiGroup, wstrInterfaceName.c_str());
    }
    m_strLocalAddress = strAddress;
    m_wstrInterfaceName = wstrInterfaceName;
    int iBound = iPort;
    // Only a request for port 0 needs the question; otherwise the port in use is the one asked
    // for. With 0 asked and 50000 given, m_iPort becomes 50000, and a restart then asks for 50000
    // again.
    if (iPort == 0 && !GetSocketLocalAddress(socket, nullptr, &iBound))
        return FailStep("get UDP server port number");
    m_iPort.store(iBound, std::memory_order_release);
    return true;
}

// Joins on the named interface if a name is given, otherwise on each loopback, wired or wireless
// interface with a parsable IPv4 address. Without an interface list it joins once with interface
// 0. Failed joins are logged and do not stop the listener.
void CDatagramsListener::JoinMulticastGroups(SOCKET socket, uint32_t uiGroup, const char16_t* wszInterfaceName)
{
    TRACE_FRAME("DL::JMG");
    INetworkInterfaces* pInterfaces = m_pProvider ? m_pProvider->GetNetworkInterfaces() : nullptr;
    if (!pInterfaces)
    {
        if (!JoinMulticastGroup(socket, uiGroup, 0))
            FailStep("add IP multicast membership");
        return;
    }
    const WideString wstrName = wszInterfaceName ? wszInterfaceName : u"";
    const int iCount = pInterfaces->GetCount();
    if (!wstrName.empty())
    {
        uint32_t uiInterface = 0;
        for (int i = 0; i < iCount; ++i)
        {
            const char16_t* wszEntry = pInterfaces->GetName(i);
            const char* szAddress = pInterfaces->GetAddress(i);
            if (wszEntry && wstrName == wszEntry && szAddress && ParseDottedIPv4(szAddress, &uiInterface))
                break;
            // Reset after an entry that does not fit, so a search without a match ends with 0 and
            // the join is made without a particular interface.
            uiInterface = 0;
        }
        if (!JoinMulticastGroup(socket, uiGroup, uiInterface))
            FailStep("add IP multicast membership");
        return;
    }
    for (int i = 0; i < iCount; ++i)
    {
        const int iType = pInterfaces->GetType(i);
        if (iType != INTERFACE_TYPE_LOOPBACK && iType != INTERFACE_TYPE_WIRED && iType != INTERFACE_TYPE_WIRELESS)
            continue;
        const char* szAddress = pInterfaces->GetAddress(i);
        uint32_t uiInterface = 0;
        if (!szAddress || !ParseDottedIPv4(szAddress, &uiInterface))
            continue;
        if (!JoinMulticastGroup(socket, uiGroup, uiInterface))
            FailStep("add IP multicast membership");
    }
}

// Takes no lock itself: callers hold m_Lock, except the destructor. Calling it on a closed
// listener does nothing.
void CDatagramsListener::CloseSocket()
{
    if (m_Socket.load(std::memory_order_acquire) == INVALID_SOCKET && !m_pSocketRef)
        return;
    // The handler is removed while GetSocket still returns the handle, and before the handle can
    // be closed and its number reused by the system.
    if (m_pProvider && m_Socket.load(std::memory_order_acquire) != INVALID_SOCKET)
        m_pProvider->RemoveHandler(this);
    m_Socket.store(INVALID_SOCKET, std::memory_order_release);
    ReleaseSticky(&m_pSocketRef); // closes the socket unless a sender still holds it
    m_pSocketRef = nullptr;
    m_iPort.store(-1, std::memory_order_release);
}

void CDatagramsListener::Disconnect()
{
    TRACE_FRAME("DL::Disc");
    CMutualExclusionLock lock(m_Lock);
    CloseSocket();
}

void CDatagramsListener::DetachParser()
{
    TRACE_FRAME("DL::DP");
    {
        CMutualExclusionLock lock(m_Lock);
        // HandleInput reads the parser and raises the count within one hold of m_Lock. Clearing
        // the pointer under that lock means a receive either sees null or is already counted when
        // the wait below starts.
        m_pParser.store(nullptr, std::memory_order_release);
    }
    // A hand-over is a single parser call or a short chain of them.
    const int iOwn = t_pHandingOver == this ? 1 : 0;
    // Called from inside ProcessPacket, this thread's own hand-over counts 1 and must not be
    // waited for: a count of 1 returns at once, while 2 waits for the other thread to finish.
    while (m_iParserCalls.load(std::memory_order_acquire) > iOwn)
        SleepMilliseconds(1);
}

IPacketsSender* CDatagramsListener::CreateSender()
{
    TRACE_FRAME("DL::CS");
    // The lock keeps socket, address, port and interface name from changing between reads during a
    // restart, so the sender gets a matching set.
    CMutualExclusionLock lock(m_Lock);
    if (!m_pSocketRef)
        return nullptr;
    CDatagramSender* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>();
    pSender->SetProvider(m_pProvider);
    pSender->UseSharedSocket(m_pSocketRef, m_strLocalAddress.c_str(), m_iPort.load(std::memory_order_relaxed),
                             m_wstrInterfaceName.c_str());
    return pSender;
}

// Unlinks slots from the head of the free list and may give fewer than asked: with 3 free and 4
// wanted it returns 3, and this does not count as a failed take.
int CDatagramsListener::TakeSlots(SReceiveSlot** ppSlots, int iCount)
{
    CMutualExclusionLock lock(m_SlotLock);
    if (m_iFreeHead < 0)
    {
        ++m_iFailedTakes;
        return 0;
    }
    int iTaken = 0;
    while (iTaken < iCount && m_iFreeHead >= 0)
    {
        SReceiveSlot* pSlot = &m_Slots[m_iFreeHead];
        m_iFreeHead = pSlot->m_iNext;
        if (m_iFreeHead >= 0)
            m_Slots[m_iFreeHead].m_iPrevious = -1;
        pSlot->m_iNext = -1;
        pSlot->m_iPrevious = -1;
        pSlot->m_iBatchNext = -1;
        pSlot->m_bInUse = true;
        ppSlots[iTaken++] = pSlot;
    }
    m_iSlotsInUse += iTaken;
    if (m_iSlotsInUse > m_iMostSlotsInUse)
        m_iMostSlotsInUse = m_iSlotsInUse;
    return iTaken;
}

// Pushes the slot onto the head, so the last one returned is the first taken again. Its index
// follows from its position in m_Slots: putting back slot 4 while 2 is the head makes 4 the head
// with 2 as its next.
void CDatagramsListener::PutSlot(SReceiveSlot* pSlot)
{
    CMutualExclusionLock lock(m_SlotLock);
    const int iIndex = static_cast<int>(pSlot - m_Slots);
    pSlot->m_bInUse = false;
    pSlot->m_pPacket = nullptr;
    pSlot->m_pBuffer = nullptr;
    pSlot->m_iPrevious = -1;
    pSlot->m_iNext = m_iFreeHead;
    if (m_iFreeHead >= 0)
        m_Slots[m_iFreeHead].m_iPrevious = iIndex;
    m_iFreeHead = iIndex;
    --m_iSlotsInUse;
}

void CDatagramsListener::LogReceiveError(int iError)
{
    if (iError != SOCKET_ERROR_WOULD_BLOCK && IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Datagrams socket %s:%d receive error %d: %ls",
                     m_strLocalAddress.c_str(), m_iPort.load(std::memory_order_relaxed), iError,
                     GetSystemErrorText(iError).c_str());
}

int CDatagramsListener::CheckReceivedLength(int iLength, int iSize)
{
    if (iLength > iSize)
    {
        // Longer than the buffer: the datagram was cut, and is dropped.
        LogReceiveError(EMSGSIZE);
        return -1;
    }
    // An exactly filled buffer is still processed; the warning is given because the next slightly
    // longer datagram would be cut.
    if (iLength == iSize)
        LogText(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Input datagrams buffer size may be too small!");
    return iLength;
}

// Returns 0 when nothing is left for ProcessInput, otherwise the address of the first filled slot.
// Whoever gets a nonzero value must pass it to ProcessInput, which frees the slots and lowers the
// count raised here.
intptr_t CDatagramsListener::HandleInput()
{
    TRACE_FRAME("DL::HI");
    const char* szState = "initial";
    TRACE_WATCH(szState);
    CMutualExclusionLock lock(m_Lock);
    SOCKET socket = m_Socket.load(std::memory_order_acquire);
    // The event may have been seen before a Disconnect that got the lock first.
    if (socket == INVALID_SOCKET)
        return 0;
    szState = "alloc-pack";
    // Several datagrams are taken with one call when the parser lends the
    // buffers, as many as the last call suggests and free slots allow; the
    // buffers left over go back to the parser at once.
    SDatagramEntry entries[DATAGRAM_RECEIVE_SLOTS];
    IReturnablePacket* apPackets[DATAGRAM_RECEIVE_SLOTS] = {};
    int iLent = 0;
    IPacketParser* pParser = m_pParser.load(std::memory_order_acquire);
    while (iLent < m_iBatch && pParser)
    {
        void* pBuffer = nullptr;
        int iSize = DATAGRAM_BUFFER_SIZE;
        IReturnablePacket* pPacket = pParser->AllocatePacketBuffer(&pBuffer, &iSize);
        if (!pPacket || !pBuffer || iSize <= 0)
        {
            if (pPacket)
                pPacket->Return();
            break;
        }
        apPackets[iLent] = pPacket;
        entries[iLent] = SDatagramEntry{pBuffer, iSize, 0, 0, 0};
        ++iLent;
    }
    SReceiveSlot* apSlots[DATAGRAM_RECEIVE_SLOTS] = {};
    const int iSlots = iLent > 0 ? TakeSlots(apSlots, iLent) : 0;
    // Buffers without a slot go back. With 4 lent and 3 slots, buffer 3 is returned; with no slot
    // at all buffer 0 is kept, because the single receive below uses it.
    for (int i = iSlots > 0 ? iSlots : 1; i < iLent; ++i)
        apPackets[i]->Return();
    if (iSlots == 0)
    {
        // No lent buffer: the listener's own. No free slot: the parser's
        // buffer without one. Either way one datagram, processed here.
        IReturnablePacket* pPacket = iLent > 0 ? apPackets[0] : nullptr;
        void* pBuffer = pPacket ? entries[0].m_pBuffer : m_abBuffer;
        const int iSize = pPacket ? entries[0].m_iSize : DATAGRAM_BUFFER_SIZE;
        szState = "recvfrom";
        uint32_t uiSender = 0;
        int iSenderPort = 0;
        int iLength = ReceiveDatagram(socket, pBuffer, iSize, &uiSender, &iSenderPort);
        if (iLength < 0)
        {
            const int iError = ::GetLastSocketError();
            if (iError == SOCKET_ERROR_WOULD_BLOCK)
                NoteSocketInputExhausted(socket);
            LogReceiveError(iError);
        }
        else
            iLength = CheckReceivedLength(iLength, iSize);
        // Without a parser the datagram has still been read, which takes it off the socket's
        // queue, and is then dropped.
        if (!pParser)
        {
            lock.Unlock();
            return 0;
        }
        // Counted under the lock: a detach waits for this hand-over.
        m_iParserCalls.fetch_add(1, std::memory_order_acq_rel);
        // The parser runs without m_Lock, so it can call back into methods that take it, such as
        // CreateSender or DetachParser.
        lock.Unlock();
        CHandOver handOver(this, m_iParserCalls);
        if (iLength > 0)
        {
            szState = "process";
            std::string strSender = DottedIPv4(uiSender);
            pParser->ProcessPacket(this, m_pProvider, strSender.empty() ? "unknown" : strSender.c_str(), iSenderPort,
                                   pBuffer, iLength, pPacket);
        }
        else if (pPacket)
            pPacket->Return();
        return 0;
    }
    szState = "recvfrom";
    const int iReceived = ReceiveDatagrams(socket, entries, iSlots);
    if (iReceived < 0)
        LogReceiveError(::GetLastSocketError());
    else if (iReceived < iSlots)
        NoteSocketInputExhausted(socket); // nothing more was waiting
    // A full take asks for more next time; otherwise one more than came.
    const int iNext = iReceived == iSlots ? 2 * iSlots : iReceived + 1;
    // Kept between 2 and 5. Starting at 2, a full take leads to 4, then 8 cut to 5; 3 received out
    // of 5 gives 4, and none or an error gives 2.
    m_iBatch = iNext < DATAGRAM_MIN_BATCH ? DATAGRAM_MIN_BATCH : iNext > DATAGRAM_RECEIVE_SLOTS ? DATAGRAM_RECEIVE_SLOTS : iNext;
    // Slots and buffers nothing came into go back.
    for (int i = iReceived > 0 ? iReceived : 0; i < iSlots; ++i)
    {
        apPackets[i]->Return();
        PutSlot(apSlots[i]);
    }
    if (iReceived <= 0)
        return 0;
    // The slots of one call form a chain, processed in order.
    for (int i = 0; i < iReceived; ++i)
    {
        SReceiveSlot* pSlot = apSlots[i];
        pSlot->m_uiSenderAddress = entries[i].m_uiSender;
        pSlot->m_iSenderPort = entries[i].m_iSenderPort;
        // A cut datagram keeps its place in the chain with length -1; ProcessInput then returns
        // its buffer without calling the parser.
        pSlot->m_iLength = CheckReceivedLength(entries[i].m_iLength, entries[i].m_iSize);
        pSlot->m_pBuffer = entries[i].m_pBuffer;
        pSlot->m_pPacket = apPackets[i];
        pSlot->m_iBatchNext = i + 1 < iReceived ? static_cast<int>(apSlots[i + 1] - m_Slots) : -1;
    }
    // The chain is handed over in ProcessInput; a detach waits for it.
    m_iParserCalls.fetch_add(1, std::memory_order_acq_rel);
    return reinterpret_cast<intptr_t>(apSlots[0]);
}

void CDatagramsListener::ProcessInput(intptr_t iValue)
{
    TRACE_FRAME("DL::PI");
    SReceiveSlot* pSlot = reinterpret_cast<SReceiveSlot*>(iValue);
    if (!pSlot)
        return;
    CHandOver handOver(this, m_iParserCalls);
    // Read once the chain is counted: a detach before this point leaves the
    // lent buffers to be given back without the parser being called.
    IPacketParser* pParser = m_pParser.load(std::memory_order_acquire);
    while (pSlot)
    {
        // Everything needed is copied out before PutSlot, because a receive on another thread may
        // take and overwrite the slot, its m_iBatchNext included, at once. Freeing it before the
        // parser call keeps a slow parser from holding slots; the lent buffer stays with the
        // packet.
        std::string strSender = DottedIPv4(pSlot->m_uiSenderAddress);
        const int iSenderPort = pSlot->m_iSenderPort;
        const int iLength = pSlot->m_iLength;
        void* pBuffer = pSlot->m_pBuffer;
        IReturnablePacket* pPacket = pSlot->m_pPacket;
        const int iNext = pSlot->m_iBatchNext;
        SReceiveSlot* pNext = iNext >= 0 ? &m_Slots[iNext] : nullptr;
        PutSlot(pSlot);
        pSlot = pNext;
        if (iLength < 1 || !pParser)
        {
            if (pPacket)
                pPacket->Return();
            continue;
        }
        pParser->ProcessPacket(this, m_pProvider, strSender.empty() ? "unknown" : strSender.c_str(), iSenderPort,
                               pBuffer, iLength, pPacket);
    }
}

void CDatagramsListener::HandleError()
{
    TRACE_FRAME("DL::HE");
    CMutualExclusionLock lock(m_Lock);
    if (m_Socket.load(std::memory_order_acquire) == INVALID_SOCKET)
        return;
    // A pending error is taken so that it does not show again.
    TakeSocketError(m_Socket.load(std::memory_order_acquire));
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Datagrams socket error at %s:%d",
                     m_strLocalAddress.c_str(), m_iPort.load(std::memory_order_relaxed));
    RestartListening();
}

void CDatagramsListener::RestartListening()
{
    TRACE_FRAME("DL::RL");
    // OpenSocket closes the old socket first, which sets m_iPort to -1, so the port has to be
    // saved beforehand.
    const WideString wstrInterfaceName = m_wstrInterfaceName;
    const std::string strAddress = m_strLocalAddress;
    const int iPort = m_iPort.load(std::memory_order_relaxed);
    const bool bSuccess = OpenSocket(wstrInterfaceName.c_str(), strAddress.c_str(), iPort, m_bMulticast);
    if (bSuccess && m_pProvider)
        m_pProvider->AddHandler(this);
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Socket restart listening %s:%d result: %s",
                     strAddress.c_str(), iPort, bSuccess ? "Success" : "Failure");
    // A failed reopening may leave an unbound socket behind; closing it puts the listener in the
    // same state as after Disconnect.
    if (!bSuccess)
        CloseSocket();
}
