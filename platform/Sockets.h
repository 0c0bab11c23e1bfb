#pragma once
// The socket layer the network transport stands on: IPv4 TCP and UDP sockets,
// non-blocking and close-on-exec, sends that never raise SIGPIPE, and poll()
// readiness. Error numbers are the system's errno values; the few the
// transport tests by name have constants here.

#include <cerrno>
#include <cstdint>
#include <string>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Errors the transport's logic tells apart.
constexpr int SOCKET_ERROR_WOULD_BLOCK = EWOULDBLOCK; // nothing can move now
constexpr int SOCKET_ERROR_IN_PROGRESS = EINPROGRESS; // a non-blocking connect is under way
constexpr int SOCKET_ERROR_INTERRUPTED = EINTR;
constexpr int SOCKET_ERROR_TOO_MANY_FILES = EMFILE;
constexpr int SOCKET_ERROR_SYSTEM_FILES = ENFILE;

// Readiness bits of SPollEntry, the system's pollfd.
constexpr short POLL_READ_EVENTS = 0x0001;   // POLLIN
constexpr short POLL_WRITE_EVENTS = 0x0004;  // POLLOUT
constexpr short POLL_ERROR_EVENTS = 0x0008 | 0x0010 | 0x0020; // POLLERR, POLLHUP, POLLNVAL
constexpr short POLL_READ_HANGUP = 0x2000; // POLLRDHUP: the peer will send no more

struct SPollEntry
{
    SOCKET m_Socket;
    short m_sEvents;
    short m_sReturnedEvents;
};

// errno of the calling thread's last failed socket call.
int GetLastSocketError();

// Once per process: SIGPIPE ignored (sends also pass MSG_NOSIGNAL) and the
// open-file limit raised to its hard limit, since every connection is a file.
void PrepareProcessForSockets();

// Sockets of the AF_INET family, close-on-exec. TCP sockets are non-blocking
// from creation; UDP sockets are non-blocking when asked.
SOCKET CreateTcpSocket();
SOCKET CreateUdpSocket(bool bNonBlocking);
bool SetSocketNonBlocking(SOCKET socket, bool bNonBlocking);
int CloseSocketHandle(SOCKET socket);
// Ends both directions at once: a listening socket stops listening and a
// thread that polls the socket wakes, even before the descriptor is closed.
void ShutdownSocket(SOCKET socket);

// Socket options; false with the error in GetLastSocketError.
bool SetSocketIntOption(SOCKET socket, int iLevel, int iName, int iValue);
bool GetSocketIntOption(SOCKET socket, int iLevel, int iName, int* piValue);
bool SetTcpConnectionOptions(SOCKET socket, int iBufferSize); // keep-alive, both buffers, no delay
bool SetReuseAddress(SOCKET socket, bool bReuse);
bool SetBroadcast(SOCKET socket, bool bBroadcast);
// A receive buffer of 4 MiB, or the most the system allows.
bool SetDatagramReceiveBuffer(SOCKET socket);
bool JoinMulticastGroup(SOCKET socket, uint32_t uiGroup, uint32_t uiInterface); // network order

// IPv4 addresses are 32 bits in network byte order throughout.
bool BindSocket(SOCKET socket, uint32_t uiAddress, int iPort);
bool ListenOnSocket(SOCKET socket, int iBacklog);
// 0 connected at once, -1 failed; a pending connect fails with SOCKET_ERROR_IN_PROGRESS.
int ConnectSocket(SOCKET socket, uint32_t uiAddress, int iPort);
// The accepted socket is non-blocking and close-on-exec; INVALID_SOCKET on failure.
SOCKET AcceptOnSocket(SOCKET socket, uint32_t* puiPeerAddress, int* piPeerPort);
bool GetSocketLocalAddress(SOCKET socket, uint32_t* puiAddress, int* piPort);
bool GetSocketPeerAddress(SOCKET socket, uint32_t* puiAddress, int* piPort);

// Byte counts as the system returns them: -1 on error.
int SendOnSocket(SOCKET socket, const void* pData, int iSize);
// The buffers in order in one call (as many as the system takes, at most
// SOCKET_MAX_SEND_BUFFERS); bytes taken, or -1 on error.
struct SSocketBuffer
{
    const void* m_pData;
    int m_iLength;
};
constexpr int SOCKET_MAX_SEND_BUFFERS = 64;
int SendBuffersOnSocket(SOCKET socket, const SSocketBuffer* pBuffers, int iCount);
int ReceiveOnSocket(SOCKET socket, void* pBuffer, int iSize);
// Never blocks. A datagram longer than the buffer is cut and its full length
// is returned, so the caller sees that it did not fit.
int ReceiveDatagram(SOCKET socket, void* pBuffer, int iSize, uint32_t* puiSender, int* piSenderPort);
// Several datagrams in one call, never blocking: each entry gives a buffer
// and its size and receives the length (cut as above), sender and port.
// Returns how many entries were filled; 0 with SOCKET_ERROR_WOULD_BLOCK when
// none was waiting, -1 on failure. Fewer than asked means the socket had no
// more at that moment.
struct SDatagramEntry
{
    void* m_pBuffer;
    int m_iSize;
    int m_iLength;
    uint32_t m_uiSender;
    int m_iSenderPort;
};
int ReceiveDatagrams(SOCKET socket, SDatagramEntry* pEntries, int iCount);
int SendDatagram(SOCKET socket, const void* pData, int iSize, uint32_t uiAddress, int iPort);
// Bytes waiting to be read; -1 on error.
int GetReadableByteCount(SOCKET socket);
// The socket's pending error (SO_ERROR); -1 when it cannot be read.
int TakeSocketError(SOCKET socket);

// poll() over the entries; an interrupted wait counts as a wait without events.
int PollSockets(SPollEntry* pEntries, unsigned uiCount, int iTimeoutMs);

// A kernel readiness set (epoll), reporting changes: a socket in the set is
// reported when something new happens to it (bytes or a datagram arrive, room
// frees up after a send found the buffer full, an error or a hang-up) and
// when it is armed, which looks at its present state. A state already
// reported is not reported again by itself, so the owner either reads or
// writes until the system says "no more" or arms the socket again. The
// 64-bit key comes back with each report.
struct SReadinessReport
{
    uint64_t m_ullKey;
    short m_sReturnedEvents; // POLL_* bits
};
int CreateReadinessSet();
// Watches the socket for the POLL_READ_EVENTS / POLL_WRITE_EVENTS given
// (errors and hang-ups are always reported) and reports it at once when it
// is ready now; adds it when bAdd is set.
bool ArmInReadinessSet(int iSet, SOCKET socket, short sEvents, uint64_t ullKey, bool bAdd);
bool RemoveFromReadinessSet(int iSet, SOCKET socket);
// Reports of sockets that are ready, at most iMaximum; 0 when the time ran
// out, -1 on failure (an interrupted wait counts as 0).
int WaitOnReadinessSet(int iSet, SReadinessReport* pReports, int iMaximum, int iTimeoutMs);

// Strict dotted IPv4 text "a.b.c.d", each part 0 to 255.
bool ParseDottedIPv4(const char* szText, uint32_t* puiAddress);
// "a.b.c.d" of an address; the buffer holds at least 16 bytes.
bool FormatDottedIPv4(uint32_t uiAddress, char* szBuffer, int iSize);
std::string DottedIPv4(uint32_t uiAddress);
