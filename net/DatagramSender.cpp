/*
 * Sends datagrams through a socket handle that is either opened here or borrowed from a listener,
 * and works out the numeric destination from the host text. Open or UseSharedSocket supplies the
 * handle, SetDestination records the target and tries to translate it, and Send repeats that
 * translation while the numeric address is still 0. The atomic handle also serves as the
 * open/closed state: Disconnect swaps it for INVALID_SOCKET, after which Send reports a drop
 * instead of touching a socket.
 */
#include "net/DatagramSender.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketFailures.h"

CDatagramSender::CDatagramSender() = default;

// Disconnect returns early when the handle is already gone and leaves the shared socket reference
// alone, so both counted objects are released here as well.
CDatagramSender::~CDatagramSender()
{
    Disconnect();
    ReleaseSticky(&m_pSharedSocket);
    if (m_pResolver)
    {
        m_pResolver->Disconnect();
        ReleaseSticky(&m_pResolver);
    }
}

void CDatagramSender::FailStep(const char* szOperation)
{
    // The error code is read before logging, since later calls could overwrite the last socket
    // error.
    m_iLastError = ::GetLastSocketError();
    LogSocketFailure(szOperation, m_iLastError);
}

void CDatagramSender::Open()
{
    TRACE_FRAME("DS::Open");
    Disconnect();
    SOCKET socket = CreateUdpSocket(true);
    if (socket == INVALID_SOCKET)
    {
        FailStep("create packet sender socket");
        return;
    }
    // A sender that used a listener's socket before gives up its reference only once its own
    // socket exists.
    ReleaseSticky(&m_pSharedSocket);
    m_pSharedSocket = nullptr;
    m_bOwnSocket = true;
    m_Socket.store(socket, std::memory_order_release);
    if (!BindSocket(socket, 0, 0))
    {
        FailStep("bind packet sender");
        return;
    }
    // The bind asked for port 0, so the number the system picked has to be read back, and only
    // after the bind.
    if (!GetSocketLocalAddress(socket, nullptr, &m_iLocalPort))
        FailStep("get packet sender local port number");
}

void CDatagramSender::UseSharedSocket(CSocketRef* pSocketRef, const char* szLocalAddress, int iLocalPort,
                                      const char16_t* wszInterfaceName)
{
    TRACE_FRAME("DS::USS");
    Disconnect();
    // The counted reference keeps the raw handle stored below open even if the listener closes
    // first; m_bOwnSocket stays false so that Disconnect does not close it under the others.
    AssignSticky(&m_pSharedSocket, pSocketRef);
    m_bOwnSocket = false;
    m_Socket.store(pSocketRef ? pSocketRef->GetSocket() : INVALID_SOCKET, std::memory_order_release);
    m_strLocalAddress = szLocalAddress ? szLocalAddress : "";
    m_iLocalPort = iLocalPort;
    m_wstrInterfaceName = wszInterfaceName ? wszInterfaceName : u"";
}

void CDatagramSender::Disconnect()
{
    TRACE_FRAME("DS::Disc");
    // A send on another thread may still hold this sender: it sees the
    // handle gone, or uses it while it is still open. So the handle is taken
    // away first, and a shared socket is let go only with the sender itself,
    // never under such a send.
    const SOCKET socket = m_Socket.exchange(INVALID_SOCKET, std::memory_order_acq_rel);
    // Of several calls only the one that swapped out a real handle goes on, so an own socket is
    // closed once.
    if (socket == INVALID_SOCKET)
        return;
    if (m_bOwnSocket)
        CloseSocketHandle(socket);
    if (m_pResolver)
    {
        m_pResolver->Disconnect();
        ReleaseSticky(&m_pResolver);
        m_pResolver = nullptr;
    }
    m_bOwnSocket = false;
}

bool CDatagramSender::SetDestination(const char* szHost, bool bAllowNameResolution, bool bBroadcast, int iPort)
{
    TRACE_FRAME("DS::SD");
    TRACE_WATCH(szHost);
    TRACE_WATCH(iPort);
    m_strDestinationHost = szHost ? szHost : "";
    m_bAllowNameResolution = bAllowNameResolution;
    m_bBroadcast = bBroadcast;
    m_iDestinationPort = iPort;
    // The old result is wiped before translating, so a failed lookup leaves IsReady false rather
    // than keeping the previous host's address.
    m_uiDestinationAddress = 0;
    m_strDestinationAddress.clear();
    if (m_pSharedSocket)
        m_pSharedSocket->SetBroadcastPermission(bBroadcast);
    else if (const SOCKET socket = m_Socket.load(std::memory_order_acquire); socket != INVALID_SOCKET)
        SetBroadcast(socket, bBroadcast);
    // False is not final: host, port and the resolution flag are kept, and Send translates again.
    return TranslateAddressNameToNumber();
}

bool CDatagramSender::TranslateAddressNameToNumber()
{
    TRACE_FRAME("DS::TANTN");
    uint32_t uiAddress = 0;
    if (ParseDottedIPv4(m_strDestinationHost.c_str(), &uiAddress))
    {
        m_uiDestinationAddress = uiAddress;
        m_strDestinationAddress = m_strDestinationHost;
        return true;
    }
    if (!m_bAllowNameResolution || m_strDestinationHost.empty())
        return false;
    if (!m_pResolver)
    {
        // The resolver is created on first need and kept for later lookups; dotted addresses never
        // get this far.
        m_pResolver =
            CHostAddressResolution::Create(m_pProvider, m_strLocalAddress.c_str(), m_wstrInterfaceName.c_str());
    }
    // No handler: the next Send asks again, and gets the kept answer at once.
    if (!m_pResolver->Resolve(m_strDestinationHost.c_str(), m_iDestinationPort, &uiAddress, nullptr))
        return false;
    m_uiDestinationAddress = uiAddress;
    m_strDestinationAddress = m_pResolver->GetResultAddressText();
    return true;
}

int CDatagramSender::Send(const void* pData, int iLength, IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("DS::Send");
    TRACE_WATCH(iLength);
    if (m_uiDestinationAddress == 0)
        TranslateAddressNameToNumber();
    // This code stands if the socket is open but the address is still 0; a closed socket is
    // reported in preference to a missing address.
    int iCode = SEND_COMPLETION_NO_DESTINATION;
    int iResult = 0;
    const SOCKET socket = m_Socket.load(std::memory_order_acquire);
    if (socket == INVALID_SOCKET)
        iCode = SEND_COMPLETION_DROPPED_AT_CLOSE;
    else if (m_uiDestinationAddress != 0)
    {
        // A negative length goes out as an empty datagram. Its result of 0 counts as OK because
        // iLength < 1, while 0 for a request of 10 bytes gives SEND_COMPLETION_EMPTY_DATAGRAM.
        iResult = SendDatagram(socket, pData, iLength < 0 ? 0 : iLength, m_uiDestinationAddress, m_iDestinationPort);
        if (iResult < 0)
        {
            iCode = ::GetLastSocketError();
            m_iLastError = iCode;
            if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
                LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR,
                             "Failed to send UDP packet over interface %ls: socket error %d = %ls",
                             m_wstrInterfaceName.c_str(), iCode, GetSystemErrorText(iCode).c_str());
        }
        else
            iCode = iResult > 0 || iLength < 1 ? SEND_COMPLETION_OK : SEND_COMPLETION_EMPTY_DATAGRAM;
    }
    // The completion runs on the calling thread before Send returns, for failures too: iResult is
    // then negative after a socket error and 0 when nothing was tried.
    if (pCompletion)
        pCompletion->HandleData(pData, iResult, iCode);
    return iResult;
}
