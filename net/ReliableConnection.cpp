#include "net/ReliableConnection.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketFailures.h"

#include <cstring>

namespace
{
void CopyAddressText(char (&field)[32], const char* szText)
{
    size_t i = 0;
    for (; szText && szText[i] && i + 1 < sizeof(field); ++i)
        field[i] = szText[i];
    field[i] = 0;
}
} // namespace

CReliableConnection::CReliableConnection()
{
    m_pSendQueue = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    m_pSendQueue->AddRef();
    m_pSendQueue->SetCapacity(TCP_SEND_QUEUE_SIZE);
    m_InactivityStopwatch.Start();
}

CReliableConnection::~CReliableConnection()
{
    CloseSocket();
    CHostAddressResolution* pResolver = DetachResolver();
    if (pResolver)
    {
        pResolver->Disconnect();
        pResolver->Release();
    }
    ReleaseSticky(&m_pSendQueue);
}

int CReliableConnection::GetRole()
{
    CMutualExclusionLock lock(m_Lock);
    return m_iRole;
}

CHostAddressResolution* CReliableConnection::DetachResolver()
{
    CMutualExclusionLock lock(m_Lock);
    CHostAddressResolution* pResolver = m_pResolver;
    m_pResolver = nullptr;
    return pResolver;
}

bool CReliableConnection::EndLookup()
{
    CMutualExclusionLock lock(m_Lock);
    bool bPending = m_bLookupPending;
    m_bLookupPending = false;
    return bPending;
}

void CReliableConnection::SetLocalAddress(const char* szAddress)
{
    CMutualExclusionLock lock(m_Lock);
    CopyAddressText(m_szLocalAddress, szAddress);
}

void CReliableConnection::SetLocalInterfaceName(const char16_t* wszName)
{
    CMutualExclusionLock lock(m_Lock);
    m_wstrLocalInterfaceName = wszName ? wszName : u"";
}

void CReliableConnection::FailSocketStep(const char* szOperation, int iError)
{
    m_iLastError = iError;
    LogSocketFailure(szOperation, iError);
    m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
}

void CReliableConnection::Disconnect()
{
    TRACE_FRAME("RC::Disc");
    {
        CMutualExclusionLock lock(m_Lock);
        m_strRemoteHost.clear();
        m_strRemoteAddress.clear();
        m_iRemotePort = 0;
        m_szLocalAddress[0] = 0;
        m_iLocalPort.store(0, std::memory_order_relaxed);
        m_iRole = CONNECTION_ROLE_NONE;
    }
    CloseSocket();
    {
        CMutualExclusionLock lock(m_Lock);
        m_pManager = nullptr;
        // A connect that still waited for its name is over as well.
        if (m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET)
            m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
    }
    StopResolver();
    if (EndLookup())
        Release(); // may be the last reference
}

void CReliableConnection::StopResolver()
{
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_Lock);
        pResolver = m_pResolver;
        if (pResolver)
            pResolver->AddRef();
    }
    // The resolver is told outside the connection's lock: its answer path
    // takes the resolver's lock first, then this one.
    if (pResolver)
    {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

int CReliableConnection::GetCurrentWriteQueueLength()
{
    return m_pSendQueue->GetAvailableToRead();
}

int CReliableConnection::Send(const void* pData, int iSize, IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("RC::Send");
    TRACE_WATCH(iSize);
    CMutualExclusionLock lock(m_Lock);
    if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
    {
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Sending %d bytes to a connection which is not open!",
                         iSize);
        return 0;
    }
    // An empty block would stop the queue; it is refused and queues nothing.
    if (iSize <= 0 || !pData)
        return 0;
    // Nothing queued or under way on a writable socket: the block goes to
    // the system straight from the caller, and only what it does not take
    // is copied into the queue.
    if (iSize <= TCP_MAX_WRITE_LENGTH && m_bWritable.load(std::memory_order_acquire) && !m_bSendInProgress &&
        !m_pCurrentBlockInQueue && m_iQueuedBytes.load(std::memory_order_acquire) == 0)
    {
        const int iResult = SendAtOnce(lock, pData, iSize, pCompletion);
        NoticeQueuedOutput(lock);
        return iResult;
    }
    const int iBlockSize = iSize + static_cast<int>(sizeof(SSendBlockHeader));
    void* pBlock = iSize <= TCP_MAX_WRITE_LENGTH ? m_pSendQueue->AllocateBlock(iBlockSize) : nullptr;
    if (!pBlock)
    {
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP Send: no place for block of size %d", iSize);
        return 0;
    }
    SSendBlockHeader header{};
    header.m_pData = pData;
    header.m_iSize = iSize;
    header.m_llQueuedTime = GetRawTicks();
    header.m_pCompletion = pCompletion;
    if (!CommitBlock(pBlock, header))
        return 0;
    if (m_bWritable.load(std::memory_order_acquire) && !m_bSendInProgress && !m_pCurrentBlockInQueue)
    {
        if (SendNextBlock() == 4)
        {
            m_bSentAtOnce.store(true, std::memory_order_relaxed);
            CompleteCurrentBlock(lock);
        }
    }
    NoticeQueuedOutput(lock);
    return iSize;
}

void CReliableConnection::NoticeQueuedOutput(CMutualExclusionLock& lock)
{
    // Released already: nothing was left queued.
    if (!lock.IsLocked())
        return;
    // Left queued by a thread that does not run this socket's handlers: the
    // loop watches the socket for room now instead of at its next sweep. A
    // handler's own sends are seen when its dispatch gives the socket back.
    const bool bNotice = m_pProvider && m_iQueuedBytes.load(std::memory_order_acquire) > 0 &&
                         !IsSocketDispatchedHere(m_Socket.load(std::memory_order_relaxed));
    lock.Unlock();
    if (bNotice)
        m_pProvider->NoticeWantedEvents(this);
}

bool CReliableConnection::CommitBlock(void* pBlock, SSendBlockHeader& header)
{
    const int iBlockSize = header.m_iSize + static_cast<int>(sizeof(SSendBlockHeader));
    header.m_pCopy = static_cast<char*>(pBlock) + sizeof(SSendBlockHeader);
    memcpy(pBlock, &header, sizeof(header));
    memcpy(header.m_pCopy, header.m_pData, static_cast<size_t>(header.m_iSize));
    if (!m_pSendQueue->CommitWholeBlock(pBlock, iBlockSize))
        return false;
    m_iQueuedBytes.fetch_add(iBlockSize, std::memory_order_release);
    return true;
}

int CReliableConnection::SendAtOnce(CMutualExclusionLock& lock, const void* pData, int iSize,
                                    IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("RC::SAO");
    m_bWritable.store(false, std::memory_order_release);
    m_iSendsStarted.fetch_add(1, std::memory_order_relaxed);
    const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
    int iSent = SendOnSocket(socket, pData, iSize);
    const int iError = iSent < 0 ? ::GetLastSocketError() : 0;
    if (iSent == iSize || (iSent < 0 && iError != SOCKET_ERROR_WOULD_BLOCK))
    {
        if (iSent < 0 && IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP send socket error %d: %S", iError,
                         GetSystemErrorText(iError).c_str());
        if (iSent == iSize)
            m_bSentAtOnce.store(true, std::memory_order_relaxed);
        lock.Unlock();
        if (pCompletion)
            pCompletion->HandleData(pData, iSent == iSize ? iSize : 0, iError);
        return iSize;
    }
    // The system's buffer is full: the block, with what went, becomes the
    // current block of the queue and the rest goes when there is room.
    NoteSocketOutputFull(socket);
    if (iSent < 0)
        iSent = 0;
    const int iBlockSize = iSize + static_cast<int>(sizeof(SSendBlockHeader));
    void* pBlock = m_pSendQueue->AllocateBlock(iBlockSize);
    SSendBlockHeader header{};
    header.m_pData = pData;
    header.m_iSize = iSize;
    header.m_iBytesSent = iSent;
    header.m_llQueuedTime = GetRawTicks();
    header.m_pCompletion = pCompletion;
    if (!pBlock || !CommitBlock(pBlock, header))
    {
        // An empty queue always has room for a block this size; should it
        // not, the rest is dropped and reported like any dropped block.
        m_bSendInProgress = false;
        lock.Unlock();
        if (pCompletion)
            pCompletion->HandleData(pData, iSent, SEND_COMPLETION_DROPPED_AT_CLOSE);
        return iSize;
    }
    m_CurrentBlock = header;
    m_pCurrentBlockInQueue = pBlock;
    m_bSendInProgress = true;
    return iSize;
}

int CReliableConnection::Receive(void* pBuffer, int iSize)
{
    TRACE_FRAME("RC::Recv");
    TRACE_WATCH(iSize);
    if (iSize <= 0 || !pBuffer)
        return 0;
    int iResult = 0;
    int iError = 0;
    {
        // The socket is used under the lock so that a close on another
        // thread cannot hand its number to a new socket meanwhile. The
        // signal is cleared and the receive counted under it too, so that a
        // readable event sees a receive either whole or not at all.
        CMutualExclusionLock lock(m_Lock);
        m_bInputSignalled.store(false, std::memory_order_release);
        m_iReceives.fetch_add(1, std::memory_order_relaxed);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        if (socket == INVALID_SOCKET)
            return 0;
        iResult = ReceiveOnSocket(socket, pBuffer, iSize);
        iError = ::GetLastSocketError();
        // A stream read shorter than asked, or nothing at all, took all
        // there was: new bytes are reported by themselves.
        if ((iResult > 0 && iResult < iSize) || (iResult < 0 && iError == SOCKET_ERROR_WOULD_BLOCK))
            NoteSocketInputExhausted(socket);
    }
    if (iResult > 0)
    {
        m_iReadEventsWithoutReceive.store(0, std::memory_order_relaxed);
        return iResult;
    }
    if (iResult == 0)
    {
        LogText(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP socket receives 0 bytes.");
        CloseSocket();
        return 0;
    }
    // Nothing waiting is not an error of a non-blocking socket.
    if (iError != SOCKET_ERROR_WOULD_BLOCK && IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP receive socket error %d: %ls", iError,
                     GetSystemErrorText(iError).c_str());
    return 0;
}

int CReliableConnection::GetConnectionStatus()
{
    TRACE_FRAME("RC::GCS");
    bool bGiveUp = false;
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_iStatus.load(std::memory_order_relaxed) == CONNECTION_STATUS_CONNECTING &&
            m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET && m_bLookupPending &&
            m_LookupStopwatch.IsShorterThan(TCP_NAME_RESOLUTION_MICROSECONDS))
        {
            bGiveUp = true;
            m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
        }
    }
    if (bGiveUp)
    {
        StopResolver();
        // The caller holds a reference, so this is never the last one.
        if (EndLookup())
            Release();
    }
    return m_iStatus.load(std::memory_order_acquire);
}

int CReliableConnection::Reconnect()
{
    TRACE_FRAME("RC::Recon");
    CloseSocket();
    std::string strHost;
    int iPort = 0;
    bool bAllow = false;
    IConnectionProtocolManagement* pManager = nullptr;
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_strRemoteHost.empty() || m_iRemotePort == 0 || m_iRole != CONNECTION_ROLE_OUTGOING)
            return RECONNECT_NOT_POSSIBLE;
        strHost = m_strRemoteHost;
        iPort = m_iRemotePort;
        bAllow = m_bAllowNameResolution;
        pManager = m_pManager;
    }
    return Connect(strHost.c_str(), bAllow, iPort, pManager) ? RECONNECT_STARTED : RECONNECT_FAILED;
}

int CReliableConnection::GetReadQueueState()
{
    switch (m_iStatus.load(std::memory_order_acquire))
    {
    case CONNECTION_STATUS_CONNECTED:
        return m_bInputSignalled.load(std::memory_order_acquire) ? READ_QUEUE_INPUT_SIGNALLED : READ_QUEUE_OPEN;
    case CONNECTION_STATUS_CONNECTING:
        return READ_QUEUE_NOT_READY;
    default:
        return READ_QUEUE_CLOSED;
    }
}

int CReliableConnection::GetAvailableReadQueueLength()
{
    TRACE_FRAME("RC::GARQL");
    if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
        return 0;
    int iCount = 0;
    int iError = 0;
    std::string strHost;
    int iPort = 0;
    {
        CMutualExclusionLock lock(m_Lock);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        if (socket == INVALID_SOCKET)
            return 0;
        iCount = GetReadableByteCount(socket);
        iError = ::GetLastSocketError();
        strHost = m_strRemoteHost;
        iPort = m_iRemotePort;
    }
    if (iCount >= 0)
    {
        if (iCount == 0 && m_bInputSignalled.load(std::memory_order_acquire) &&
            m_iReadEventsWithoutReceive.load(std::memory_order_relaxed) > 1 &&
            IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                         "Empty read queue length after data can be read at %s:%d - connection will be closed",
                         strHost.c_str(), iPort);
        return iCount;
    }
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Error in IOCTL FIONREAD of %s:%d - %d %ls",
                     strHost.c_str(), iPort, iError, GetSystemErrorText(iError).c_str());
    return 0;
}

int CReliableConnection::GetAvailableWriteQueueLength()
{
    if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
        return 0;
    const int iFree = m_pSendQueue->GetLargestFreeBlock();
    const int iHeader = static_cast<int>(sizeof(SSendBlockHeader));
    return iFree > iHeader ? iFree - iHeader : 0;
}

int64_t CReliableConnection::GetOutputQueueDelayTime()
{
    CMutualExclusionLock lock(m_Lock);
    int64_t llQueuedTime = 0;
    if (m_pCurrentBlockInQueue && m_CurrentBlock.m_iSize >= 1)
        llQueuedTime = m_CurrentBlock.m_llQueuedTime;
    else
    {
        // No send under way while the socket is not writable: the block
        // next in line is the one waiting.
        int iLength = 0;
        const uint8_t* pBlock = m_pSendQueue->PeekBlockToRead(&iLength);
        if (!pBlock || iLength < static_cast<int>(sizeof(SSendBlockHeader)))
            return 0;
        SSendBlockHeader header;
        memcpy(&header, pBlock, sizeof(header));
        if (header.m_iSize < 1)
            return 0;
        llQueuedTime = header.m_llQueuedTime;
    }
    const int64_t llDelay = GetRawTicks() - llQueuedTime;
    return llDelay > 0 ? llDelay : 0;
}

bool CReliableConnection::IsInactiveLongerThan(int64_t llMicroseconds)
{
    if (llMicroseconds < 1)
        return true;
    CMutualExclusionLock lock(m_Lock);
    return m_InactivityStopwatch.IsShorterThan(llMicroseconds);
}

bool CReliableConnection::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                  IConnectionProtocolManagement* pManager)
{
    TRACE_FRAME("RC::Connect");
    TRACE_WATCH(szHost);
    TRACE_WATCH(iPort);
    CloseSocket();
    if (EndLookup())
        Release(); // the caller holds a reference of its own
    CMutualExclusionLock lock(m_Lock);
    m_pManager = pManager;
    m_strRemoteHost = szHost ? szHost : "";
    m_bAllowNameResolution = bAllowNameResolution;
    m_iRemotePort = iPort;
    m_iRole = CONNECTION_ROLE_OUTGOING;
    m_iStatus.store(CONNECTION_STATUS_CONNECTING, std::memory_order_release);
    m_iDestinationPort = iPort;

    uint32_t uiAddress = 0;
    if (ParseDottedIPv4(m_strRemoteHost.c_str(), &uiAddress))
    {
        m_uiDestinationAddress = uiAddress;
        m_strRemoteAddress = m_strRemoteHost;
    }
    else if (!bAllowNameResolution)
    {
        m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
        return false;
    }
    else
    {
        if (!m_pResolver)
        {
            m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
            m_pResolver->AddRef();
            m_pResolver->SetRequestKind(1);
            m_pResolver->SetProvider(m_pProvider);
            m_pResolver->SetLocalAddress(m_szLocalAddress);
            m_pResolver->SetLocalInterfaceName(m_wstrLocalInterfaceName.c_str());
        }
        CHostAddressResolution* pResolver = m_pResolver;
        pResolver->AddRef();
        // The lookup's self-reference is taken before the question goes out:
        // the answer may arrive on another thread at once.
        m_bLookupPending = true;
        AddRef();
        m_LookupStopwatch.Start();
        const std::string strHost = m_strRemoteHost;
        lock.Unlock();
        const bool bKnown = pResolver->Resolve(strHost.c_str(), iPort, &uiAddress, this);
        const std::string strResolved = pResolver->GetResultAddressText();
        pResolver->Release();
        if (!bKnown)
            return true; // HandleAddressResolution goes on, or GetConnectionStatus gives up
        if (EndLookup())
            Release();
        lock.TryAgain();
        if (m_iStatus.load(std::memory_order_relaxed) != CONNECTION_STATUS_CONNECTING ||
            m_Socket.load(std::memory_order_relaxed) != INVALID_SOCKET)
            return m_iStatus.load(std::memory_order_relaxed) != CONNECTION_STATUS_CLOSED;
        m_uiDestinationAddress = uiAddress;
        m_strRemoteAddress = strResolved;
    }
    EConnectResult result = ConnectToResolvedAddress();
    lock.Unlock();
    if (result == crConnected)
        HandleConnectionOpened();
    return result != crFailed;
}

CReliableConnection::EConnectResult CReliableConnection::ConnectToResolvedAddress()
{
    TRACE_FRAME("RC::CTRA");
    SOCKET socket = CreateTcpSocket();
    if (socket == INVALID_SOCKET)
    {
        FailSocketStep("create a TCP client socket", ::GetLastSocketError());
        return crFailed;
    }
    SetTcpConnectionOptions(socket, TCP_SOCKET_BUFFER_SIZE);
    // Kept until the next CloseSocket, also when a step below fails.
    m_Socket.store(socket, std::memory_order_release);
    if (m_szLocalAddress[0])
    {
        uint32_t uiLocal = 0;
        if (!ParseDottedIPv4(m_szLocalAddress, &uiLocal) || !BindSocket(socket, uiLocal, 0))
        {
            FailSocketStep("bind a TCP client socket", ::GetLastSocketError());
            return crFailed;
        }
    }
    SetNonBlocking(socket);
    const int iResult = ConnectSocket(socket, m_uiDestinationAddress, m_iDestinationPort);
    const int iError = ::GetLastSocketError();
    m_bWritable.store(false, std::memory_order_release);
    if (m_pProvider)
        m_pProvider->AddHandler(this);
    if (iResult == 0)
        return crConnected;
    if (iError == SOCKET_ERROR_IN_PROGRESS || iError == SOCKET_ERROR_WOULD_BLOCK)
        return crPending;
    FailSocketStep("connect a TCP client socket", iError);
    return crFailed;
}

void CReliableConnection::HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress)
{
    TRACE_FRAME("RC::HAR");
    TRACE_WATCH(szAddress);
    EConnectResult result = crFailed;
    {
        CMutualExclusionLock lock(m_Lock);
        if (!m_bLookupPending)
            return;
        m_bLookupPending = false;
        if (puiAddress && m_iStatus.load(std::memory_order_relaxed) == CONNECTION_STATUS_CONNECTING &&
            m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET)
        {
            m_uiDestinationAddress = *puiAddress;
            m_strRemoteAddress = szAddress ? szAddress : "";
            result = ConnectToResolvedAddress();
        }
    }
    if (result == crConnected)
        HandleConnectionOpened();
    Release(); // the lookup's self-reference, last of all
}

void CReliableConnection::Attach(SOCKET socket, const char* szPeerAddress, int iPeerPort, bool bAccepted,
                                 IConnectionProtocolManagement* pManager)
{
    TRACE_FRAME("RC::Attach");
    TRACE_WATCH(iPeerPort);
    {
        CMutualExclusionLock lock(m_Lock);
        m_Socket.store(socket, std::memory_order_release);
        m_strRemoteHost = szPeerAddress ? szPeerAddress : "";
        m_strRemoteAddress = m_strRemoteHost;
        m_iRemotePort = iPeerPort;
        m_iRole = bAccepted ? CONNECTION_ROLE_ACCEPTED : CONNECTION_ROLE_OUTGOING;
        m_pManager = pManager;
        SetTcpConnectionOptions(socket, TCP_SOCKET_BUFFER_SIZE);
        SetNonBlocking(socket);
        m_bWritable.store(false, std::memory_order_release);
        m_iStatus.store(CONNECTION_STATUS_CONNECTED, std::memory_order_release);
        FindLocalConnectionPoint();
        if (m_pProvider)
            m_pProvider->AddHandler(this);
    }
    NotifyManager(ceConnected);
}

void CReliableConnection::HandleConnectionOpened()
{
    TRACE_FRAME("RC::HCO");
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET)
            return;
        m_iStatus.store(CONNECTION_STATUS_CONNECTED, std::memory_order_release);
        FindLocalConnectionPoint();
    }
    NotifyManager(ceConnected);
}

void CReliableConnection::FindLocalConnectionPoint()
{
    uint32_t uiAddress = 0;
    int iPort = 0;
    if (!GetSocketLocalAddress(m_Socket.load(std::memory_order_relaxed), &uiAddress, &iPort))
        return;
    if (!m_szLocalAddress[0])
    {
        std::string strAddress = DottedIPv4(uiAddress);
        CopyAddressText(m_szLocalAddress, strAddress.empty() ? "unknown" : strAddress.c_str());
    }
    m_iLocalPort.store(iPort, std::memory_order_relaxed);
}

void CReliableConnection::NotifyManager(EConnectionEvent ceExtent)
{
    SEventArguments arguments;
    {
        CMutualExclusionLock lock(m_Lock);
        if (!m_pManager)
            return;
        arguments.m_bServerSide = m_iRole == CONNECTION_ROLE_ACCEPTED;
        arguments.m_strRemoteHost = m_strRemoteHost;
        arguments.m_strRemoteAddress = m_strRemoteAddress;
        arguments.m_iRemotePort = m_iRemotePort;
        arguments.m_strLocalAddress = m_szLocalAddress;
        arguments.m_iLocalPort = m_iLocalPort.load(std::memory_order_relaxed);
        arguments.m_pManager = m_pManager;
    }
    arguments.m_pManager->ManageConnectionProtocol(
        arguments.m_bServerSide, arguments.m_strRemoteHost.c_str(), arguments.m_strRemoteAddress.c_str(),
        arguments.m_iRemotePort, arguments.m_strLocalAddress.c_str(), arguments.m_iLocalPort, this, ceExtent,
        m_pProvider);
}

int CReliableConnection::GetWantedEvents()
{
    switch (m_iStatus.load(std::memory_order_acquire))
    {
    case CONNECTION_STATUS_CONNECTING:
        return m_Socket.load(std::memory_order_acquire) != INVALID_SOCKET ? SOCKET_WANTS_WRITE : 0;
    case CONNECTION_STATUS_CONNECTED:
        return !m_bWritable.load(std::memory_order_acquire) || m_iQueuedBytes.load(std::memory_order_acquire) > 0
                   ? SOCKET_WANTS_READ | SOCKET_WANTS_WRITE
                   : SOCKET_WANTS_READ;
    default:
        return 0;
    }
}

intptr_t CReliableConnection::HandleInput()
{
    TRACE_FRAME("RC::HI");
    EConnectionEvent ceExtent = ceReadable;
    // Reported readable without a hang-up or an error, bytes are waiting;
    // otherwise the count tells a peer's close from its last bytes.
    const int iReported = GetDispatchedInputEvents();
    const bool bBytesWaiting =
        (iReported & POLL_READ_EVENTS) && !(iReported & (POLL_ERROR_EVENTS | POLL_READ_HANGUP));
    bool bTaken = false;
    {
        CMutualExclusionLock lock(m_Lock);
        m_InactivityStopwatch.Start();
        m_bInputSignalled.store(true, std::memory_order_release);
        // Read elsewhere since this connection's last readable event: the
        // reported bytes may be gone already. A signal left standing then
        // would make a reader take the live connection for a closed one.
        const int iReceives = m_iReceives.load(std::memory_order_relaxed);
        if (bBytesWaiting && iReceives != m_iReceivesSeen.load(std::memory_order_relaxed))
        {
            const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
            bTaken = socket != INVALID_SOCKET && GetReadableByteCount(socket) == 0;
            if (bTaken)
                m_bInputSignalled.store(false, std::memory_order_release);
        }
        m_iReceivesSeen.store(iReceives, std::memory_order_relaxed);
    }
    if (bTaken)
        return 0;
    m_iReadEventsWithoutReceive.fetch_add(1, std::memory_order_relaxed);
    if (!bBytesWaiting && GetAvailableReadQueueLength() == 0)
    {
        // The peer closed. Only the close this call made is told: a close by
        // Disconnect or Receive on another thread meanwhile has no event.
        if (!CloseSocket())
            return 0;
        ceExtent = ceClosed;
    }
    m_bSentAtOnce.store(false, std::memory_order_relaxed);
    NotifyManager(ceExtent);
    // The manager answered at once and the system took the whole answer: the
    // socket was writable a moment ago, so its output side is served in this
    // same pass, as it would be for a socket found readable and writable.
    if (ceExtent == ceReadable && m_bSentAtOnce.exchange(false, std::memory_order_relaxed))
        HandleOutput();
    // What this event's handling read is no sign of a reader elsewhere.
    m_iReceivesSeen.store(m_iReceives.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return 0;
}

bool CReliableConnection::IsCurrentBlockDone() const
{
    return m_CurrentBlock.m_iCompletionCode != 0 || m_CurrentBlock.m_iBytesSent >= m_CurrentBlock.m_iSize;
}

int CReliableConnection::SendNextBlock()
{
    TRACE_FRAME("RC::SNB");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    szStage = "poll block";
    int iLength = 0;
    void* pBlock = m_pSendQueue->PeekBlockToRead(&iLength);
    if (!pBlock || iLength < static_cast<int>(sizeof(SSendBlockHeader)))
        return 1;
    memcpy(&m_CurrentBlock, pBlock, sizeof(SSendBlockHeader));
    m_pCurrentBlockInQueue = pBlock;
    if (m_CurrentBlock.m_iSize <= 0)
    {
        // Send refuses such blocks; should one appear, it is dropped and
        // reported like every other dropped block.
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                         "Invalid socket connection packet size to send in %s:%d: %d", m_strRemoteHost.c_str(),
                         m_iRemotePort, m_CurrentBlock.m_iSize);
        m_pCurrentBlockInQueue = nullptr;
        m_CurrentBlock = SSendBlockHeader{};
        m_pSendQueue->Reset();
        m_iQueuedBytes.store(0, std::memory_order_release);
        return 1;
    }
    m_bWritable.store(false, std::memory_order_release);
    m_bSendInProgress = true;
    m_iSendsStarted.fetch_add(1, std::memory_order_relaxed);
    szStage = "send";
    return ContinueCurrentBlock();
}

int CReliableConnection::ContinueCurrentBlock()
{
    const int iRemaining = m_CurrentBlock.m_iSize - m_CurrentBlock.m_iBytesSent;
    const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
    const int iSent =
        SendOnSocket(socket, static_cast<char*>(m_CurrentBlock.m_pCopy) + m_CurrentBlock.m_iBytesSent, iRemaining);
    if (iSent >= 0)
    {
        m_CurrentBlock.m_iBytesSent += iSent;
        if (m_CurrentBlock.m_iBytesSent >= m_CurrentBlock.m_iSize)
        {
            m_bSendInProgress = false;
            return 4;
        }
        // A short send filled the system's buffer: its room is reported.
        NoteSocketOutputFull(socket);
        m_bWritable.store(false, std::memory_order_release);
        m_bSendInProgress = true;
        return 3;
    }
    const int iError = ::GetLastSocketError();
    if (iError == SOCKET_ERROR_WOULD_BLOCK)
    {
        // The rest goes when the socket is writable again.
        NoteSocketOutputFull(socket);
        m_bWritable.store(false, std::memory_order_release);
        m_bSendInProgress = true;
        return 3;
    }
    m_CurrentBlock.m_iCompletionCode = iError;
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP send socket error %d: %S", iError,
                     GetSystemErrorText(iError).c_str());
    m_bSendInProgress = false;
    m_CurrentBlock.m_iBytesSent = 0;
    return 2;
}

bool CReliableConnection::CompleteCurrentBlock(CMutualExclusionLock& lock)
{
    TRACE_FRAME("RC::CCB");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    if (!m_pCurrentBlockInQueue || m_CurrentBlock.m_iSize < 1)
        return false;
    szStage = "commit";
    const SSendBlockHeader block = m_CurrentBlock;
    const int iBlockSize = block.m_iSize + static_cast<int>(sizeof(SSendBlockHeader));
    m_pSendQueue->ReleaseReadBlock(m_pCurrentBlockInQueue, iBlockSize);
    m_iQueuedBytes.fetch_sub(iBlockSize, std::memory_order_release);
    // An empty queue starts again at the front, so that whole blocks keep
    // their room and the ring never wraps around an empty reader.
    if (m_iQueuedBytes.load(std::memory_order_relaxed) == 0)
        m_pSendQueue->Reset();
    m_pCurrentBlockInQueue = nullptr;
    m_CurrentBlock = SSendBlockHeader{};
    if (block.m_pCompletion)
    {
        szStage = "unlock";
        lock.Unlock();
        szStage = "handler";
        block.m_pCompletion->HandleData(block.m_pData, block.m_iBytesSent, block.m_iCompletionCode);
        szStage = "relock";
        lock.TryAgain();
    }
    return true;
}

void CReliableConnection::AbortPendingBlocks(CMutualExclusionLock& lock)
{
    TRACE_FRAME("RC::APB");
    if (m_pCurrentBlockInQueue)
    {
        m_CurrentBlock.m_iCompletionCode = SEND_COMPLETION_DROPPED_AT_CLOSE;
        CompleteCurrentBlock(lock);
    }
    // Every block still queued is completed as dropped, whether or not a
    // send had started: no block's owner waits for ever.
    while (!m_pCurrentBlockInQueue)
    {
        int iLength = 0;
        void* pBlock = m_pSendQueue->PeekBlockToRead(&iLength);
        if (!pBlock || iLength < static_cast<int>(sizeof(SSendBlockHeader)))
            break;
        memcpy(&m_CurrentBlock, pBlock, sizeof(SSendBlockHeader));
        m_pCurrentBlockInQueue = pBlock;
        m_CurrentBlock.m_iBytesSent = 0;
        m_CurrentBlock.m_iCompletionCode = SEND_COMPLETION_DROPPED_AT_CLOSE;
        if (!CompleteCurrentBlock(lock))
        {
            m_pCurrentBlockInQueue = nullptr;
            m_CurrentBlock = SSendBlockHeader{};
            break;
        }
    }
    if (!m_pCurrentBlockInQueue && m_pSendQueue->GetAvailableToRead() == 0)
        m_iQueuedBytes.store(0, std::memory_order_release);
}

bool CReliableConnection::CloseSocket()
{
    TRACE_FRAME("RC::CS");
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_Lock);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        if (socket == INVALID_SOCKET)
            return false;
        if (m_pProvider)
            m_pProvider->RemoveHandler(this);
        pResolver = m_pResolver;
        m_pResolver = nullptr;
        m_Socket.store(INVALID_SOCKET, std::memory_order_release);
        // The graceful disconnect before the close, as at once as the close
        // itself even while another thread still polls the socket.
        ShutdownSocket(socket);
        CloseSocketHandle(socket);
        m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
        m_bInputSignalled.store(false, std::memory_order_release);
        m_bWritable.store(false, std::memory_order_release);
        m_iReadEventsWithoutReceive.store(0, std::memory_order_relaxed);
        m_bSendInProgress = false;
        AbortPendingBlocks(lock);
    }
    if (pResolver)
    {
        pResolver->Disconnect();
        pResolver->Release();
    }
    return true;
}

void CReliableConnection::HandleOutput()
{
    TRACE_FRAME("RC::HO");
    m_bWritable.store(true, std::memory_order_release);
    const int iStatus = m_iStatus.load(std::memory_order_acquire);
    if (iStatus == CONNECTION_STATUS_CONNECTING)
    {
        // The connect has finished; a refused one shows as a pending error.
        SOCKET socket = GetSocket();
        int iError = socket != INVALID_SOCKET ? TakeSocketError(socket) : 0;
        if (iError != 0)
        {
            HandleError();
            return;
        }
        HandleConnectionOpened();
        return;
    }
    if (iStatus != CONNECTION_STATUS_CONNECTED)
        return;

    bool bWritableTold = false;
    // Nothing queued, so nothing is being sent either: the drained queue is
    // told at once, without the lock.
    if (m_iQueuedBytes.load(std::memory_order_acquire) == 0)
    {
        if (m_Socket.load(std::memory_order_acquire) == INVALID_SOCKET)
            return;
        bWritableTold = true;
        NotifyManager(ceWritable);
        if (m_iQueuedBytes.load(std::memory_order_acquire) == 0)
            return;
    }
    CMutualExclusionLock lock(m_Lock);
    if (bWritableTold)
    {
        // Go on only when the manager queued data that nobody sends yet.
        if (m_bSendInProgress || m_pCurrentBlockInQueue)
            return;
    }
    else
        m_bSendInProgress = false;
    while (m_Socket.load(std::memory_order_relaxed) != INVALID_SOCKET)
    {
        if (m_pCurrentBlockInQueue)
        {
            if (!IsCurrentBlockDone() && ContinueCurrentBlock() != 4)
                break; // still going, or failed: the close or the next writability completes it
            CompleteCurrentBlock(lock);
            continue;
        }
        if (m_iQueuedBytes.load(std::memory_order_relaxed) > 0)
        {
            const int iResult = SendNextBlock();
            if (iResult == 4)
                continue;
            break;
        }
        if (bWritableTold)
            break;
        bWritableTold = true;
        lock.Unlock();
        NotifyManager(ceWritable);
        lock.TryAgain();
        // Go on only when the manager queued data that nobody sends yet.
        if (m_bSendInProgress || m_pCurrentBlockInQueue || m_iQueuedBytes.load(std::memory_order_relaxed) == 0)
            break;
    }
}

void CReliableConnection::HandleError()
{
    TRACE_FRAME("RC::HE");
    int iError = 0;
    bool bRequestFailed = false;
    std::string strRemoteHost;
    std::string strLocalAddress;
    int iRemotePort = 0;
    int iLocalPort = 0;
    {
        CMutualExclusionLock lock(m_Lock);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        // Already closed (a reset polls readable and in error at once, and
        // the input side closed it): one close gives one ceClosed.
        if (socket == INVALID_SOCKET)
            return;
        iError = TakeSocketError(socket);
        if (iError < 0)
        {
            bRequestFailed = true;
            iError = ::GetLastSocketError();
        }
        if (m_iLocalPort.load(std::memory_order_relaxed) < 1 || !m_szLocalAddress[0])
            FindLocalConnectionPoint();
        strRemoteHost = m_strRemoteHost;
        strLocalAddress = m_szLocalAddress;
        iRemotePort = m_iRemotePort;
        iLocalPort = m_iLocalPort.load(std::memory_order_relaxed);
    }
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
    {
        const std::string strText = ToUtf8(GetSystemErrorText(iError));
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR,
                     bRequestFailed ? "Error %d [%s] when requesting the error in connection with %s:%d using %s:%d"
                                    : "Error %d [%s] in connection with %s:%d using %s:%d",
                     iError, strText.c_str(), strRemoteHost.c_str(), iRemotePort, strLocalAddress.c_str(), iLocalPort);
    }
    if (CloseSocket())
        NotifyManager(ceClosed);
}
