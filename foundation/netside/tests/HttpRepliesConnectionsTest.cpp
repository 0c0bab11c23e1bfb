// The reply builders over real connections: a TCP connection on loopback
// (its queue's room is a count), a file connection (no limit: its room is
// negative) and a closed connection (no room). A reply goes whole where the
// connection takes it and not at all where it does not.

#include "foundation/FileAccess.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/netside/HttpReplies.h"
#include "net/ConnectionsProvider.h"
#include "net/FileConnection.h"
#include "net/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace
{
using nettest::WaitUntil;

enum EConnectionKind
{
    ckTcp,
    ckFile,
    ckClosedTcp,
    ckDetachedFile,
};

// One connection of a kind and the peer's view of what it was sent.
class CReplyTarget
{
public:
    explicit CReplyTarget(EConnectionKind eKind) : m_eKind(eKind) {}
    ~CReplyTarget()
    {
        if (m_pFileConnection)
            m_pFileConnection->Release();
        m_File.Close();
        if (!m_strPath.empty())
            unlink(m_strPath.c_str());
    }

    bool Open()
    {
        if (m_eKind == ckTcp || m_eKind == ckClosedTcp)
            return OpenTcp();
        m_strPath = std::string(testing::TempDir()) + "/reply_target_" + std::to_string(getpid()) + "_" +
                    std::to_string(m_eKind);
        if (!m_File.Open(ToUtf16(m_strPath), FILE_MODE_CREATE, false))
            return false;
        m_pFileConnection = new AutoDeleteSimpleObjectImpl<CFileConnection>();
        m_pFileConnection->AddRef();
        m_pFileConnection->AttachFile(&m_File);
        if (m_eKind == ckDetachedFile)
            m_pFileConnection->Disconnect();
        return true;
    }

    IConnection* Connection() const
    {
        return m_pFileConnection ? static_cast<IConnection*>(m_pFileConnection)
                                 : static_cast<IConnection*>(m_Tcp.m_pConnection);
    }

    // Everything the peer got, waiting up to the expected length.
    std::string Received(size_t uiExpected)
    {
        if (m_pFileConnection)
        {
            m_File.Close();
            std::ifstream file(m_strPath, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        if (m_Tcp.m_iPeer < 0)
            return std::string();
        // A short wait even for nothing: a wrong send would show.
        const auto deadline =
            std::chrono::steady_clock::now() + (uiExpected ? std::chrono::seconds(20) : std::chrono::seconds(0));
        char buffer[65536];
        for (;;)
        {
            const ssize_t iCount = recv(m_Tcp.m_iPeer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (iCount > 0)
                m_strReceived.append(buffer, static_cast<size_t>(iCount));
            else if (m_strReceived.size() >= uiExpected || std::chrono::steady_clock::now() > deadline)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (uiExpected == 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const ssize_t iCount = recv(m_Tcp.m_iPeer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (iCount > 0)
                m_strReceived.append(buffer, static_cast<size_t>(iCount));
        }
        return m_strReceived;
    }

    // Reads what has arrived so far, so that a TCP queue drains.
    void Drain()
    {
        if (m_Tcp.m_iPeer < 0)
            return;
        char buffer[65536];
        ssize_t iCount;
        while ((iCount = recv(m_Tcp.m_iPeer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            m_strReceived.append(buffer, static_cast<size_t>(iCount));
    }

private:
    bool OpenTcp()
    {
        if (!m_Tcp.Open(1 << 16))
            return false;
        if (m_eKind == ckClosedTcp)
        {
            m_Tcp.m_pConnection->Disconnect();
            return WaitUntil([&] { return m_Tcp.m_pConnection->GetConnectionStatus() == CONNECTION_STATUS_CLOSED; });
        }
        return true;
    }

    EConnectionKind m_eKind;
    nettest::SRawPeerLink m_Tcp;
    CFileAccess m_File;
    CFileConnection* m_pFileConnection = nullptr;
    std::string m_strPath;
    std::string m_strReceived;
};

const char kOkHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                         "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n";

struct SConnectionCase
{
    const char* m_szName;
    EConnectionKind m_eKind;
    bool m_bTakes;  // the connection takes a reply at all
};

const SConnectionCase kConnectionCases[] = {
    {"tcp", ckTcp, true},
    {"file", ckFile, true},
    {"closed tcp", ckClosedTcp, false},
    {"detached file", ckDetachedFile, false},
};
} // namespace

TEST(HttpRepliesOnConnections, WholeReplyGoesWhereTheConnectionTakesIt)
{
    for (const SConnectionCase& c : kConnectionCases)
    {
        SCOPED_TRACE(c.m_szName);
        CReplyTarget target(c.m_eKind);
        ASSERT_TRUE(target.Open());
        EXPECT_EQ(SendHttpOkResponse("text/plain", false, "hello", 5, target.Connection()), c.m_bTakes);
        const std::string strExpected = c.m_bTakes ? std::string(kOkHeader) + "hello" : std::string();
        EXPECT_EQ(target.Received(strExpected.size()), strExpected);
    }
}

// A body of several pieces through the body sender: on TCP as the queue
// drains, on a file at once, on a closed connection never started.
TEST(HttpRepliesOnConnections, BodySenderSendsEveryPieceWhereTheConnectionTakesThem)
{
    constexpr int64_t BODY_LENGTH = 1 << 20;
    std::string strBody(static_cast<size_t>(BODY_LENGTH), 0);
    for (size_t i = 0; i < strBody.size(); ++i)
        strBody[i] = static_cast<char>('a' + i % 26);
    const std::string strHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(BODY_LENGTH) + "\r\n\r\n";
    for (const SConnectionCase& c : kConnectionCases)
    {
        SCOPED_TRACE(c.m_szName);
        CReplyTarget target(c.m_eKind);
        ASSERT_TRUE(target.Open());
        CHttpMemoryBodySource source(strBody.data(), BODY_LENGTH);
        CHttpBodySender sender(target.Connection(), &source, BODY_LENGTH);
        EXPECT_EQ(sender.Start(200, "OK", "application/octet-stream", true), c.m_bTakes);
        if (!c.m_bTakes)
        {
            EXPECT_EQ(target.Received(0), "");
            continue;
        }
        if (c.m_eKind == ckFile)
            EXPECT_EQ(sender.GetState(), HTTP_BODY_DONE);
        EXPECT_TRUE(WaitUntil([&] {
            target.Drain();
            return sender.Continue() != HTTP_BODY_IN_PROGRESS;
        }));
        EXPECT_EQ(sender.GetState(), HTTP_BODY_DONE);
        const std::string strReceived = target.Received(strHeader.size() + strBody.size());
        EXPECT_EQ(strReceived.size(), strHeader.size() + strBody.size());
        EXPECT_TRUE(strReceived == strHeader + strBody);
    }
}
