/*
 * Plays the service manager with a local datagram socket and checks what the notify code sends to
 * it. The notify address is process-wide state: a test sets it, sends, and sets it back to null at
 * the end. The receiver must be bound before the first send, because a datagram to an address
 * without a socket fails.
 */
#include "platform/ServiceNotify.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// A datagram socket standing in for the service manager.
class CNotifyReceiver
{
public:
    explicit CNotifyReceiver(const std::string& address)
    {
        m_iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure was zeroed, so a file path copied without its terminator still ends in a
        // zero byte.
        std::memcpy(addr.sun_path, address.data(), address.size());
        if (address[0] == '@')
            addr.sun_path[0] = 0;
        // The length covers exactly the characters given. An abstract name is not zero-terminated
        // but ends where the length says, so "@ab" must be bound with three name bytes, the first
        // being zero; a longer length would make a different name.
        m_bBound = bind(m_iSocket, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
        timeval tv{2, 0};
        setsockopt(m_iSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~CNotifyReceiver() { close(m_iSocket); }
    bool IsBound() const { return m_bBound; }
    std::string Receive()
    {
        char szBuffer[4096];
        ssize_t lLength = recv(m_iSocket, szBuffer, sizeof(szBuffer), 0);
        return lLength < 0 ? std::string("<none>") : std::string(szBuffer, static_cast<size_t>(lLength));
    }

private:
    int m_iSocket = -1;
    bool m_bBound = false;
};
}

TEST(ServiceNotify, SendsEachStateAsOneDatagramToAPathOrAnAbstractName)
{
    char szFolder[] = "/tmp/notify-test-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    // The process ID keeps parallel runs apart. An abstract name has no file, so only the path
    // address is unlinked below.
    const std::string addresses[] = {std::string(szFolder) + "/notify",
                                     "@velvane-notify-test-" + std::to_string(getpid())};
    for (const std::string& address : addresses)
    {
        SCOPED_TRACE(address);
        CNotifyReceiver receiver(address);
        ASSERT_TRUE(receiver.IsBound());
        SetServiceNotifySocket(address.c_str());
        EXPECT_EQ(GetServiceNotifySocket(), address);
        // Starting from -1 shows that success really writes 0.
        int iError = -1;
        EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=TCP 1234, UDP 1235", &iError));
        EXPECT_EQ(iError, 0);
        // Both states are sent before anything is read. The socket queues them and keeps datagram
        // boundaries, so one thread suffices and the two texts must not run together.
        EXPECT_TRUE(NotifyServiceManager("STOPPING=1", &iError));
        EXPECT_EQ(receiver.Receive(), "READY=1\nSTATUS=TCP 1234, UDP 1235");
        EXPECT_EQ(receiver.Receive(), "STOPPING=1");
    }
    unlink(addresses[0].c_str());
    // Works only after the socket file is unlinked, since rmdir refuses a folder with entries.
    rmdir(szFolder);
    SetServiceNotifySocket(nullptr);
}

TEST(ServiceNotify, WithoutASocketOrWithAnUnusableOneNothingIsSent)
{
    struct SCase
    {
        const char* m_szAddress;
        int m_iError;
    } cases[] = {
        {"", 0},                                   // not started as a notify service
        {"vsock:2:1234", EAFNOSUPPORT},            // a form we do not speak
        {"/nonexistent-folder/notify", ENOENT},    // nobody listens there
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szAddress);
        SetServiceNotifySocket(test.m_szAddress);
        // Reset for every case, so an error code left from the case before cannot pass for this
        // one.
        int iError = -1;
        EXPECT_FALSE(NotifyServiceManager("READY=1", &iError));
        EXPECT_EQ(iError, test.m_iError);
    }
    SetServiceNotifySocket(nullptr);
}
