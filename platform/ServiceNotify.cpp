/*
 * Sends a service state text to the Unix datagram socket named in the environment. The address is
 * loaded once and kept with a flag under a mutex, and the sender works on its own copy. Each
 * notification opens a socket, sends once and closes it again, so no connection is kept between
 * calls.
 */
#include "platform/ServiceNotify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
std::mutex g_AddressMutex;
bool g_bAddressRead = false;
std::string g_Address;
}

const std::string& GetServiceNotifySocket()
{
    std::lock_guard<std::mutex> lock(g_AddressMutex);
    if (!g_bAddressRead)
    {
        const char* szValue = std::getenv("NOTIFY_SOCKET");
        g_Address = szValue ? szValue : "";
        g_bAddressRead = true;
    }
    return g_Address;
}

void SetServiceNotifySocket(const char* szAddress)
{
    std::lock_guard<std::mutex> lock(g_AddressMutex);
    // Setting the flag as well keeps a later first read of the environment from overwriting this
    // address.
    g_Address = szAddress ? szAddress : "";
    g_bAddressRead = true;
}

bool NotifyServiceManager(const char* szState, int* piError)
{
    *piError = 0;
    std::string address;
    {
        // Called for its loading only, and before the lock is taken, because it locks the same
        // non-recursive mutex.
        GetServiceNotifySocket();
        std::lock_guard<std::mutex> lock(g_AddressMutex);
        address = g_Address;
    }
    if (address.empty())
        return false;
    // Only a path or an abstract name; other forms (for instance vsock) are
    // not ours to speak.
    if ((address[0] != '/' && address[0] != '@') || address.size() >= sizeof(sockaddr_un::sun_path))
    {
        *piError = EAFNOSUPPORT;
        return false;
    }
    // Zeroed, and the name is shorter than sun_path, so a path stays zero-terminated.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    // Linux marks an abstract name by a leading zero byte, written as "@" in the variable.
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = 0;
    // Counts just the bytes of the name: in an abstract address trailing zeros would belong to the
    // name and the socket would not be found.
    const socklen_t addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());

    int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iSocket < 0)
    {
        *piError = errno;
        return false;
    }
    const size_t uiLength = std::strlen(szState);
    ssize_t lSent;
    do
        lSent = sendto(iSocket, szState, uiLength, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addrLength);
    while (lSent < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    if (lSent < 0)
        *piError = errno;
    close(iSocket);
    return lSent == static_cast<ssize_t>(uiLength);
}
