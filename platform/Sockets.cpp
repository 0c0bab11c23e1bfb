/*
 * Wraps the system's IPv4 socket, poll and epoll calls so that callers need none of the system's
 * structures. Addresses pass through in network byte order, while ports are in host order outside
 * and are converted by MakeAddress and SplitAddress. Nothing is kept here between calls:
 * descriptors and readiness sets belong to the caller, who also closes them. Failures are mostly
 * told by the return value, with the reason left in errno, so GetLastSocketError has to be asked
 * before another call changes it.
 */
#include "platform/Sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// The header spells out these bits as numbers without including the system's poll header; the
// build stops if they ever differ.
static_assert(POLL_READ_EVENTS == POLLIN && POLL_WRITE_EVENTS == POLLOUT);
static_assert(POLL_ERROR_EVENTS == (POLLERR | POLLHUP | POLLNVAL));
static_assert(POLL_READ_HANGUP == POLLRDHUP);
// PollSockets hands its entries to poll() by a cast, which holds only while both structures have
// the same layout.
static_assert(sizeof(SPollEntry) == sizeof(pollfd) && offsetof(SPollEntry, m_sEvents) == offsetof(pollfd, events) &&
              offsetof(SPollEntry, m_sReturnedEvents) == offsetof(pollfd, revents));

namespace
{
sockaddr_in MakeAddress(uint32_t uiAddress, int iPort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = uiAddress;
    // Only the port is converted; the address is in network order already. Port 80 (0x0050) is
    // stored as the bytes 00 50.
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    return address;
}

// Either pointer may be null when the caller does not want that part.
void SplitAddress(const sockaddr_in& address, uint32_t* puiAddress, int* piPort)
{
    if (puiAddress)
        *puiAddress = address.sin_addr.s_addr;
    if (piPort)
        *piPort = ntohs(address.sin_port);
}
} // namespace

int GetLastSocketError()
{
    return errno;
}

void PrepareProcessForSockets()
{
    signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privilege: 1024 with a hard
    // limit of 4096 becomes 4096. A failure is ignored and leaves the old limit in force.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

SOCKET CreateTcpSocket()
{
    return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

SOCKET CreateUdpSocket(bool bNonBlocking)
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (bNonBlocking ? SOCK_NONBLOCK : 0), IPPROTO_UDP);
}

bool SetSocketNonBlocking(SOCKET socket, bool bNonBlocking)
{
    int iFlags = fcntl(socket, F_GETFL);
    if (iFlags < 0)
        return false;
    // Changes the one bit and keeps the other status flags; the second system call is skipped when
    // the bit is already as wanted.
    int iNew = bNonBlocking ? (iFlags | O_NONBLOCK) : (iFlags & ~O_NONBLOCK);
    return iNew == iFlags || fcntl(socket, F_SETFL, iNew) == 0;
}

int CloseSocketHandle(SOCKET socket)
{
    return close(socket);
}

void ShutdownSocket(SOCKET socket)
{
    shutdown(socket, SHUT_RDWR);
}

bool SetSocketIntOption(SOCKET socket, int iLevel, int iName, int iValue)
{
    return setsockopt(socket, iLevel, iName, &iValue, sizeof(iValue)) == 0;
}

bool GetSocketIntOption(SOCKET socket, int iLevel, int iName, int* piValue)
{
    socklen_t length = sizeof(*piValue);
    return getsockopt(socket, iLevel, iName, piValue, &length) == 0;
}

bool SetTcpConnectionOptions(SOCKET socket, int iBufferSize)
{
    bool bOk = SetSocketIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    // The call stands left of "&& bOk" so that it is made even after an earlier option failed. The
    // result is true only when all four were set.
    bOk = SetSocketIntOption(socket, SOL_SOCKET, SO_SNDBUF, iBufferSize) && bOk;
    bOk = SetSocketIntOption(socket, SOL_SOCKET, SO_RCVBUF, iBufferSize) && bOk;
    return SetSocketIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1) && bOk;
}

bool SetReuseAddress(SOCKET socket, bool bReuse)
{
    return SetSocketIntOption(socket, SOL_SOCKET, SO_REUSEADDR, bReuse ? 1 : 0);
}

bool SetBroadcast(SOCKET socket, bool bBroadcast)
{
    return SetSocketIntOption(socket, SOL_SOCKET, SO_BROADCAST, bBroadcast ? 1 : 0);
}

bool SetDatagramReceiveBuffer(SOCKET socket)
{
    return SetSocketIntOption(socket, SOL_SOCKET, SO_RCVBUF, 4 * 1024 * 1024);
}

bool JoinMulticastGroup(SOCKET socket, uint32_t uiGroup, uint32_t uiInterface)
{
    // An interface of 0 (INADDR_ANY) leaves the choice of interface to the system.
    ip_mreq request{};
    request.imr_multiaddr.s_addr = uiGroup;
    request.imr_interface.s_addr = uiInterface;
    return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
}

bool BindSocket(SOCKET socket, uint32_t uiAddress, int iPort)
{
    sockaddr_in address = MakeAddress(uiAddress, iPort);
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool ListenOnSocket(SOCKET socket, int iBacklog)
{
    return listen(socket, iBacklog) == 0;
}

int ConnectSocket(SOCKET socket, uint32_t uiAddress, int iPort)
{
    sockaddr_in address = MakeAddress(uiAddress, iPort);
    return connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : -1;
}

SOCKET AcceptOnSocket(SOCKET socket, uint32_t* puiPeerAddress, int* piPeerPort)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // asked for here. Setting close-on-exec in the same call leaves no moment in which a child
    // program could inherit the descriptor.
    SOCKET accepted = accept4(socket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0)
        SplitAddress(address, puiPeerAddress, piPeerPort);
    return accepted;
}

bool GetSocketLocalAddress(SOCKET socket, uint32_t* puiAddress, int* piPort)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // Addresses of another family are refused, since their bytes would be misread as IPv4. On
    // failure the caller's variables stay as they were.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return false;
    SplitAddress(address, puiAddress, piPort);
    return true;
}

bool GetSocketPeerAddress(SOCKET socket, uint32_t* puiAddress, int* piPort)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return false;
    SplitAddress(address, puiAddress, piPort);
    return true;
}

int SendOnSocket(SOCKET socket, const void* pData, int iSize)
{
    // May take fewer bytes than asked, above all on a non-blocking socket; the caller sends the
    // rest later.
    return static_cast<int>(send(socket, pData, static_cast<size_t>(iSize), MSG_NOSIGNAL));
}

int SendBuffersOnSocket(SOCKET socket, const SSocketBuffer* pBuffers, int iCount)
{
    iovec vectors[SOCKET_MAX_SEND_BUFFERS];
    // Of 100 buffers the first 64 are offered. The caller has to go on from the byte count
    // returned, which may also end in the middle of a buffer.
    const int iUsed = std::min(iCount, SOCKET_MAX_SEND_BUFFERS);
    for (int i = 0; i < iUsed; ++i)
    {
        // iovec has no const pointer, but sendmsg only reads through it.
        vectors[i].iov_base = const_cast<void*>(pBuffers[i].m_pData);
        vectors[i].iov_len = static_cast<size_t>(pBuffers[i].m_iLength);
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(iUsed);
    return static_cast<int>(sendmsg(socket, &message, MSG_NOSIGNAL));
}

int ReceiveOnSocket(SOCKET socket, void* pBuffer, int iSize)
{
    // On a TCP socket 0 means that the peer has ended its sending side, provided iSize is not 0.
    return static_cast<int>(recv(socket, pBuffer, static_cast<size_t>(iSize), 0));
}

int ReceiveDatagram(SOCKET socket, void* pBuffer, int iSize, uint32_t* puiSender, int* piSenderPort)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // MSG_DONTWAIT keeps this from waiting even on a blocking socket. MSG_TRUNC makes the result
    // the datagram's real length: 2000 bytes sent into a buffer of 1500 give 2000, with 1500
    // stored. Compare the result with iSize before using it as the count of valid bytes.
    ssize_t iResult = recvfrom(socket, pBuffer, static_cast<size_t>(iSize), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&address), &length);
    if (iResult >= 0)
    {
        if (address.sin_family == AF_INET)
            SplitAddress(address, puiSender, piSenderPort);
        else
            SplitAddress(sockaddr_in{}, puiSender, piSenderPort);
    }
    return static_cast<int>(iResult);
}

int ReceiveDatagrams(SOCKET socket, SDatagramEntry* pEntries, int iCount)
{
    constexpr int MOST = 16;
    // The arrays on the stack hold 16 messages. A larger count is lowered to that, and entries
    // beyond it are not touched.
    if (iCount > MOST)
        iCount = MOST;
    if (iCount < 1)
        return 0;
    mmsghdr messages[MOST];
    iovec vectors[MOST];
    sockaddr_in addresses[MOST];
    for (int i = 0; i < iCount; ++i)
    {
        vectors[i].iov_base = pEntries[i].m_pBuffer;
        vectors[i].iov_len = static_cast<size_t>(pEntries[i].m_iSize);
        messages[i] = mmsghdr{};
        addresses[i] = sockaddr_in{};
        // Each message points to its own address and buffer slot, so entry i of the result belongs
        // to entry i of the caller.
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int iReceived = recvmmsg(socket, messages, static_cast<unsigned>(iCount), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    // An empty queue is no failure: it gives 0, and errno still says why.
    if (iReceived < 0)
        return errno == SOCKET_ERROR_WOULD_BLOCK ? 0 : -1;
    for (int i = 0; i < iReceived; ++i)
    {
        // Through MSG_TRUNC this is the full length too, and can exceed the entry's m_iSize.
        pEntries[i].m_iLength = static_cast<int>(messages[i].msg_len);
        SplitAddress(addresses[i].sin_family == AF_INET ? addresses[i] : sockaddr_in{}, &pEntries[i].m_uiSender,
                     &pEntries[i].m_iSenderPort);
    }
    return iReceived;
}

int SendDatagram(SOCKET socket, const void* pData, int iSize, uint32_t uiAddress, int iPort)
{
    sockaddr_in address = MakeAddress(uiAddress, iPort);
    return static_cast<int>(sendto(socket, pData, static_cast<size_t>(iSize), MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr*>(&address), sizeof(address)));
}

int GetReadableByteCount(SOCKET socket)
{
    int iCount = 0;
    return ioctl(socket, FIONREAD, &iCount) == 0 ? iCount : -1;
}

int TakeSocketError(SOCKET socket)
{
    int iError = 0;
    // Reading SO_ERROR also clears it, so a second call no longer reports the same error. After a
    // non-blocking connect becomes writable, 0 here means that it succeeded.
    return GetSocketIntOption(socket, SOL_SOCKET, SO_ERROR, &iError) ? iError : -1;
}

int PollSockets(SPollEntry* pEntries, unsigned uiCount, int iTimeoutMs)
{
    int iResult = poll(reinterpret_cast<pollfd*>(pEntries), uiCount, iTimeoutMs);
    // A signal looks like a timeout to the caller, who has to work out the time still left if the
    // full wait matters.
    if (iResult < 0 && errno == EINTR)
        return 0;
    return iResult;
}

int CreateReadinessSet()
{
    return epoll_create1(EPOLL_CLOEXEC);
}

bool ArmInReadinessSet(int iSet, SOCKET socket, short sEvents, uint64_t ullKey, bool bAdd)
{
    epoll_event event{};
    // EPOLLET gives the reporting of changes only. The hang-up of the peer's sending side is
    // watched together with reading, so a socket armed just for writing does not report it.
    event.events = EPOLLET | ((sEvents & POLL_READ_EVENTS) ? EPOLLIN | EPOLLRDHUP : 0u) |
                   ((sEvents & POLL_WRITE_EVENTS) ? EPOLLOUT : 0u);
    event.data.u64 = ullKey;
    // Both adding and modifying make the kernel look at the socket's present state, which is why
    // arming again reports a socket that is still ready. Adding one already in the set fails with
    // EEXIST, modifying an absent one with ENOENT.
    return epoll_ctl(iSet, bAdd ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event) == 0;
}

bool RemoveFromReadinessSet(int iSet, SOCKET socket)
{
    return epoll_ctl(iSet, EPOLL_CTL_DEL, socket, nullptr) == 0;
}

int WaitOnReadinessSet(int iSet, SReadinessReport* pReports, int iMaximum, int iTimeoutMs)
{
    epoll_event events[256];
    // Limited to the array on the stack; sockets that do not fit stay ready in the kernel and come
    // with a later call. iMaximum must be at least 1, as epoll_wait refuses less.
    if (iMaximum > 256)
        iMaximum = 256;
    const int iCount = epoll_wait(iSet, events, iMaximum, iTimeoutMs);
    if (iCount < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < iCount; ++i)
    {
        // Translated bit by bit, so that callers test the same POLL_* bits as after PollSockets.
        // One report may carry several, such as POLLIN with POLLRDHUP when the last bytes arrive
        // with the hang-up.
        short sEvents = 0;
        if (events[i].events & EPOLLIN)
            sEvents |= POLLIN;
        if (events[i].events & EPOLLOUT)
            sEvents |= POLLOUT;
        if (events[i].events & EPOLLERR)
            sEvents |= POLLERR;
        if (events[i].events & EPOLLHUP)
            sEvents |= POLLHUP;
        if (events[i].events & EPOLLRDHUP)
            sEvents |= POLLRDHUP;
        pReports[i].m_ullKey = events[i].data.u64;
        pReports[i].m_sReturnedEvents = sEvents;
    }
    return iCount;
}

bool ParseDottedIPv4(const char* szText, uint32_t* puiAddress)
{
    if (!szText)
        return false;
    in_addr address{};
    // inet_pton wants all four parts, so short forms such as "10.1" are refused. The result is in
    // network order, as the other functions take it.
    if (inet_pton(AF_INET, szText, &address) != 1)
        return false;
    // Null is allowed for callers that only check the text, as GetResolverNameServers does.
    if (puiAddress)
        *puiAddress = address.s_addr;
    return true;
}

bool FormatDottedIPv4(uint32_t uiAddress, char* szBuffer, int iSize)
{
    in_addr address{};
    address.s_addr = uiAddress;
    return iSize >= INET_ADDRSTRLEN && inet_ntop(AF_INET, &address, szBuffer, static_cast<socklen_t>(iSize)) != nullptr;
}

std::string DottedIPv4(uint32_t uiAddress)
{
    char szBuffer[INET_ADDRSTRLEN];
    return FormatDottedIPv4(uiAddress, szBuffer, sizeof(szBuffer)) ? std::string(szBuffer) : std::string();
}
