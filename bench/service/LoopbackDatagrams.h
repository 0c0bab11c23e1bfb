// UDP sockets of the benchmark programs, each bound to its own loopback
// address so the server sees many distinct senders.
#pragma once

#include "foundation/TraceFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace velvane_bench
{
// A UDP socket bound to address (any port); iReceiveBuffer > 0 sets its
// receive buffer. -1 when the address cannot be bound.
inline int BoundSocket(const std::string& address, int iReceiveBuffer)
{
    TRACE_FRAME("BoundSocket");
    const int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iSocket < 0)
        return -1;
    if (iReceiveBuffer > 0)
        setsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (bind(iSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    {
        close(iSocket);
        return -1;
    }
    return iSocket;
}
}
