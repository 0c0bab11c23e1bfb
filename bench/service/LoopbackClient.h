// What the load programs speak to a server on loopback: framed messages
// over TCP, and the server's CPU time read from /proc.
#pragma once

#include "VelvaneRun.h"
#include "foundation/TraceFrame.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <string_view>

namespace velvane_bench
{
inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A TCP frame: marker, little-endian length, body.
inline std::string Frame(std::string_view body)
{
    TRACE_FRAME("Frame");
    std::string frame("\x01\x2A\x53\xE8", 4);
    const uint32_t uiLength = static_cast<uint32_t>(body.size());
    frame.append(reinterpret_cast<const char*>(&uiLength), 4);
    frame.append(body);
    return frame;
}

inline std::string Message(const std::string& records)
{
    return "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
}

// A connected loopback socket without Nagle's delay; -1 when refused.
inline int Connect(uint16_t wPort)
{
    TRACE_FRAME("Connect");
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(wPort);
    if (connect(iSocket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0)
    {
        close(iSocket);
        return -1;
    }
    const int iOn = 1;
    setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
    return iSocket;
}

// A listening loopback socket on a port of the kernel's choice; *pwPort
// gets the port.
inline int LoopbackListener(int iBacklog, uint16_t* pwPort)
{
    TRACE_FRAME("LoopbackListener");
    const int iListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t uiLength = sizeof(addr);
    getsockname(iListener, reinterpret_cast<sockaddr*>(&addr), &uiLength);
    listen(iListener, iBacklog);
    *pwPort = ntohs(addr.sin_port);
    return iListener;
}

inline bool SendAll(int iSocket, const void* pData, size_t uiLength)
{
    size_t uiSent = 0;
    while (uiSent < uiLength)
    {
        const ssize_t lSent =
            send(iSocket, static_cast<const char*>(pData) + uiSent, uiLength - uiSent, MSG_NOSIGNAL);
        if (lSent <= 0)
            return false;
        uiSent += static_cast<size_t>(lSent);
    }
    return true;
}

inline bool SendAll(int iSocket, std::string_view data)
{
    return SendAll(iSocket, data.data(), data.size());
}

// 18 random hex digits, for passwords of the logins a run creates.
inline std::string RandomHex()
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[9] = {};
    random.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    char szHex[19] = {};
    for (size_t i = 0; i < sizeof(bytes); ++i)
        std::snprintf(szHex + 2 * i, 3, "%02x", bytes[i]);
    return szHex;
}

// The process's CPU time (user and system) so far, in clock ticks.
inline uint64_t ReadCpuTicks(pid_t pid)
{
    TRACE_FRAME("ReadCpuTicks");
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t uiEnd = text.rfind(')');
    if (uiEnd == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(uiEnd + 2));
    std::string field;
    uint64_t ullUser = 0, ullSystem = 0;
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
            ullUser = std::stoull(field);
        if (i == 15)
            ullSystem = std::stoull(field);
    }
    return ullUser + ullSystem;
}
}
