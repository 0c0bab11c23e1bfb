/*
 * Finds free loopback ports, opens and waits for listeners, runs shell commands and moves a test
 * into its own network namespace. A port is found by binding to port 0 and reading back what the
 * system chose. The port finders close that socket again, while ListenOnLoopback hands its open
 * socket to the caller. Nothing is shared between calls.
 */
#include "net/tests/NetTestSupport.h"

#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <sstream>
#include <fstream>
#include <cstdio>
#include <sched.h>

namespace nettest
{
namespace
{
// Gives 0 when no socket could be made or bound. The port is free just at the moment of the call,
// since closing the socket releases it for others too.
int FreePort(bool bTcp)
{
    SOCKET socket = bTcp ? CreateTcpSocket() : CreateUdpSocket(false);
    int iPort = 0;
    if (socket != INVALID_SOCKET && BindSocket(socket, htonl(INADDR_LOOPBACK), 0))
        GetSocketLocalAddress(socket, nullptr, &iPort);
    if (socket != INVALID_SOCKET)
        CloseSocketHandle(socket);
    return iPort;
}
} // namespace

bool WaitForListener(int iPort, std::chrono::milliseconds timeout)
{
    char szPort[8];
    // The kernel's table shows ports as four uppercase hex digits, so port 8080 is searched for as
    // ":1F90".
    std::snprintf(szPort, sizeof(szPort), ":%04X", iPort);
    return WaitUntil(
        [&] {
            std::ifstream table("/proc/net/tcp");
            std::string strLine;
            while (std::getline(table, strLine))
            {
                std::istringstream fields(strLine);
                std::string strSlot, strLocal, strRemote, strState;
                fields >> strSlot >> strLocal >> strRemote >> strState;
                // State 0A is a listening socket. The table's heading line fails this test as
                // well.
                if (strLocal.size() > 5 && strLocal.substr(strLocal.size() - 5) == szPort && strState == "0A")
                    return true;
            }
            return false;
        },
        timeout);
}

int ListenOnLoopback(int* piPort, int iBacklog)
{
    const int iListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uiLength = sizeof(address);
    if (iListener < 0 || bind(iListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(iListener, iBacklog) != 0 || getsockname(iListener, reinterpret_cast<sockaddr*>(&address), &uiLength) != 0)
    {
        if (iListener >= 0)
            close(iListener);
        return -1;
    }
    *piPort = ntohs(address.sin_port);
    return iListener;
}

int FreeTcpPort()
{
    return FreePort(true);
}

int FreeUdpPort()
{
    return FreePort(false);
}

int Shell(const std::string& strCommand)
{
    const int iStatus = system(strCommand.c_str());
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

bool EnterPrivateNetwork()
{
    // This moves the calling thread; threads started earlier stay in the old namespace, so call it
    // before starting any.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    return Shell("ip link set lo up && ip route add 255.255.255.255/32 dev lo") == 0;
}
} // namespace nettest
