/*
 * Runs a listening TCP socket and turns incoming connections into CReliableConnection objects.
 * Listen opens the socket, after which the owner registers the server with the readiness loop; the
 * loop asks GetWantedEvents and calls HandleInput, which accepts one connection and attaches it to
 * the protocol manager. The lock guards the manager pointer and keeps closing and accepting apart.
 * Disconnect undoes both the registration and the listening.
 */
#include "net/ConnectionsServer.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/ReliableConnection.h"
#include "net/SocketFailures.h"

CConnectionsServer::CConnectionsServer() = default;

CConnectionsServer::~CConnectionsServer()
{
    // The exchange leaves INVALID_SOCKET behind, as Disconnect does, so a handle already closed
    // there is not closed twice.
    SOCKET socket = m_Socket.exchange(INVALID_SOCKET);
    if (socket != INVALID_SOCKET)
        CloseSocketHandle(socket);
}

void CConnectionsServer::SetProtocolManager(IConnectionProtocolManagement* pManager)
{
    CMutualExclusionLock lock(m_Lock);
    m_pManager = pManager;
}

bool CConnectionsServer::FailStep(const char* szOperation)
{
    // Call this straight after the failing operation, before another call can replace the error.
    // It returns false so that Listen can fail in one statement.
    const int iError = ::GetLastSocketError();
    m_iLastError.store(iError, std::memory_order_relaxed);
    LogSocketFailure(szOperation, iError);
    return false;
}

bool CConnectionsServer::Listen(const char* szAddress, int* piPort)
{
    TRACE_FRAME("CS::Listen");
    TRACE_WATCH(szAddress);
    if (m_Socket.load(std::memory_order_acquire) != INVALID_SOCKET)
    {
        // Disconnect clears the manager, so it is saved first, in a scope that releases the lock
        // before Disconnect takes it. Disconnect also removes the server from the loop, and Listen
        // does not add it back.
        IConnectionProtocolManagement* pManager = nullptr;
        {
            CMutualExclusionLock lock(m_Lock);
            pManager = m_pManager;
        }
        Disconnect();
        SetProtocolManager(pManager); // listening again serves the same manager
    }
    SOCKET socket = CreateTcpSocket();
    if (socket == INVALID_SOCKET)
        return FailStep("create a TCP server socket");
    // Stored before the remaining steps so that, if one fails, Disconnect or the destructor still
    // finds the handle and closes it.
    m_Socket.store(socket, std::memory_order_release);
    // A quick restart must be able to listen on the port again.
    SetReuseAddress(socket, true);
    // Zero stays in place for a null or empty address and binds to every local interface.
    uint32_t uiAddress = 0;
    if (szAddress && *szAddress)
    {
        if (!ParseDottedIPv4(szAddress, &uiAddress))
        {
            // No system call failed here, so the error that FailStep picks up is set by hand.
            errno = EINVAL;
            return FailStep("bind a TCP server socket");
        }
    }
    const int iPort = piPort ? *piPort : 0;
    if (!BindSocket(socket, uiAddress, iPort))
        return FailStep("bind a TCP server socket");
    // Accept holds the lock during its system call; on a blocking socket a withdrawn connection
    // would leave it waiting there, and Disconnect with it.
    SetNonBlocking(socket);
    if (!ListenOnSocket(socket, m_pProvider ? m_pProvider->GetListenBacklog() : DEFAULT_TCP_LISTEN_BACKLOG))
        return FailStep("listen to socket");
    m_bListening.store(true, std::memory_order_release);
    int iBound = iPort;
    if (iPort == 0)
    {
        if (!GetSocketLocalAddress(socket, nullptr, &iBound))
            return FailStep("get TCP server port number");
        if (piPort)
            *piPort = iBound;
    }
    m_iPort.store(iBound, std::memory_order_release);
    return true;
}

void CConnectionsServer::Disconnect()
{
    TRACE_FRAME("CS::Disc");
    CMutualExclusionLock lock(m_Lock);
    if (m_Socket.load(std::memory_order_acquire) == INVALID_SOCKET)
        return;
    // Removed from the loop before the handle is closed, because the system may give the same
    // descriptor number to the next socket opened.
    if (m_pProvider)
        m_pProvider->RemoveHandler(this);
    m_bListening.store(false, std::memory_order_release);
    SOCKET socket = m_Socket.exchange(INVALID_SOCKET);
    // Another polling thread may still be inside poll() with the socket;
    // the shutdown ends the listening at once, so the port is free again.
    ShutdownSocket(socket);
    CloseSocketHandle(socket);
    m_iPort.store(-1, std::memory_order_release);
    m_pManager = nullptr;
}

int CConnectionsServer::GetWantedEvents()
{
    // Zero means not paused. No timer ends a pause: the first call at or after the deadline clears
    // it and asks for input again.
    const int64_t llPausedUntil = m_llPausedUntil.load(std::memory_order_relaxed);
    if (llPausedUntil != 0)
    {
        if (GetRawTicks() < llPausedUntil)
            return 0;
        m_llPausedUntil.store(0, std::memory_order_relaxed);
    }
    return SOCKET_WANTS_READ;
}

intptr_t CConnectionsServer::HandleInput()
{
    Accept();
    return 0;
}

void CConnectionsServer::Accept()
{
    TRACE_FRAME("CS::Accept");
    SOCKET accepted = INVALID_SOCKET;
    uint32_t uiPeer = 0;
    int iPeerPort = 0;
    IConnectionProtocolManagement* pManager = nullptr;
    {
        // The lock keeps Disconnect from closing the socket under accept.
        CMutualExclusionLock lock(m_Lock);
        SOCKET socket = m_Socket.load(std::memory_order_acquire);
        if (socket == INVALID_SOCKET || !m_bListening.load(std::memory_order_acquire))
            return;
        accepted = AcceptOnSocket(socket, &uiPeer, &iPeerPort);
        if (accepted == INVALID_SOCKET && ::GetLastSocketError() == SOCKET_ERROR_WOULD_BLOCK)
            NoteSocketInputExhausted(socket);
        // Copied under the lock so that Attach can run without it, and a Disconnect meanwhile does
        // not change the pointer in use.
        pManager = m_pManager;
    }
    if (accepted == INVALID_SOCKET)
    {
        const int iError = ::GetLastSocketError();
        if (iError == SOCKET_ERROR_WOULD_BLOCK)
            return; // another connection attempt was withdrawn meanwhile
        // Out of descriptors the listening socket stays readable: pause
        // instead of spinning the polling threads with a log line per pass.
        if (iError == SOCKET_ERROR_TOO_MANY_FILES || iError == SOCKET_ERROR_SYSTEM_FILES)
            m_llPausedUntil.store(GetRawTicks() + MicrosecondsToTicks(ACCEPT_BACKOFF_MICROSECONDS),
                                  std::memory_order_relaxed);
        FailStep("accept socket");
        return;
    }
    std::string strPeer = DottedIPv4(uiPeer);
    if (strPeer.empty())
        strPeer = "unknown";
    m_llAccepted.fetch_add(1, std::memory_order_relaxed);
    CReliableConnection* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    // Held across Attach only: the readiness loop's registration and the
    // manager's own references keep the connection alive afterwards.
    pConnection->AddRef();
    pConnection->SetProvider(m_pProvider);
    pConnection->Attach(accepted, strPeer.c_str(), iPeerPort, true, pManager);
    pConnection->Release();
}
