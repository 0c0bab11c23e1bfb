// Replies of every size to curl over a real TCP connection on loopback: the
// bodies that fit the connection's queue go whole with SendHttpResponse, the
// larger ones in pieces through CHttpBodySender as the connection drains.

#include "foundation/netside/HttpReplies.h"
#include "net/ConnectionsProvider.h"
#include "net/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace
{
// Byte i of every body.
char PatternByte(int64_t i)
{
    return static_cast<char>('a' + i % 26);
}

// A body of the pattern, made as it is read.
class CPatternBody : public IHttpBodySource
{
public:
    explicit CPatternBody(int64_t llLength) : m_llLength(llLength)
    {
        for (int i = 0; i < static_cast<int>(sizeof(m_Table)); ++i)
            m_Table[i] = PatternByte(i);
    }
    int ReadBody(void* pBuffer, int iSize) override
    {
        const int iCount = static_cast<int>(std::min<int64_t>(std::min(iSize, 65536), m_llLength - m_llPosition));
        // Starting at the position's remainder keeps the pattern running across reads: after 65536
        // bytes the next one starts at 65536 % 26 = 16, the letter q.
        memcpy(pBuffer, m_Table + m_llPosition % 26, static_cast<size_t>(iCount));
        m_llPosition += iCount;
        return iCount;
    }

private:
    int64_t m_llLength;
    int64_t m_llPosition = 0;
    // The 26 extra bytes let a copy of 65536 start at any remainder from 0 to 25 without passing
    // the end.
    char m_Table[65536 + 26];
};

// Answers "GET /<size>": whole when SendHttpResponse takes it, else in
// pieces on every writable event.
class CHttpTestServer : public IConnectionProtocolManagement
{
public:
    struct SLink
    {
        std::string m_strRequest;
        // Declared before the sender so that it is destroyed after it: the sender keeps a plain
        // pointer to the body.
        std::unique_ptr<CPatternBody> m_pBody;
        std::unique_ptr<CHttpBodySender> m_pSender;
        bool m_bAnswered = false;
    };

    ~CHttpTestServer() override { Close(); }
    void Close()
    {
        std::lock_guard lock(m_Mutex);
        for (auto& [pConnection, link] : m_Links)
        {
            // The sender holds its own reference on the connection, so it goes first; Release then
            // gives back the one taken at ceConnected.
            link.m_pSender.reset();
            pConnection->Disconnect();
            pConnection->Release();
        }
        m_Links.clear();
    }

    void ManageConnectionProtocol(bool bServerSide, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                  INetworkConnectionsProvider*) override
    {
        // The test's loop runs two threads and CHttpBodySender is not thread-safe, so this lock
        // serialises the events as well as guarding the links and the counters.
        std::lock_guard lock(m_Mutex);
        if (bServerSide && ceExtent == ceConnected)
        {
            pConnection->AddRef();
            m_Links[pConnection];
            return;
        }
        auto found = m_Links.find(pConnection);
        if (found == m_Links.end())
            return;
        SLink& link = found->second;
        if (ceExtent == ceReadable)
        {
            char buffer[4096];
            int iCount;
            while ((iCount = pConnection->Receive(buffer, sizeof(buffer))) > 0)
                link.m_strRequest.append(buffer, static_cast<size_t>(iCount));
            // The request may arrive over several events, so it is answered when its blank line is
            // there, and once only.
            if (!link.m_bAnswered && link.m_strRequest.find("\r\n\r\n") != std::string::npos)
                Answer(pConnection, link);
        }
        if (ceExtent == ceWritable && link.m_pSender && link.m_pSender->GetState() == HTTP_BODY_IN_PROGRESS)
        {
            // A header that found no room at first goes now (Start refuses
            // a second start).
            link.m_pSender->Start(200, "OK", "application/octet-stream", true);
            // The state test above no longer admits a finished sender, so a reply is counted once.
            if (link.m_pSender->Continue() == HTTP_BODY_DONE)
                ++m_iSentInPieces;
        }
    }

    int m_iSentWhole = 0;
    int m_iRefusedWhole = 0;
    int m_iSentInPieces = 0;
    std::recursive_mutex m_Mutex;

private:
    void Answer(IInternetConnection* pConnection, SLink& link)
    {
        link.m_bAnswered = true;
        // In "GET /1000000 HTTP/1.1" the first '/' is at index 4, so parsing starts at 5 and atoll
        // stops at the space.
        const int64_t llSize = atoll(link.m_strRequest.c_str() + link.m_strRequest.find('/') + 1);
        // Bodies up to a few megabytes are offered whole first.
        if (llSize <= (4 << 20))
        {
            std::string strBody(static_cast<size_t>(llSize), 0);
            for (int64_t i = 0; i < llSize; ++i)
                strBody[static_cast<size_t>(i)] = PatternByte(i);
            if (SendHttpResponse(200, "OK", "application/octet-stream", true, strBody.data(),
                                 static_cast<int>(llSize), pConnection))
            {
                ++m_iSentWhole;
                return;
            }
            ++m_iRefusedWhole;
        }
        // A refusal has sent nothing, so the reply in pieces can begin with a header block of its
        // own.
        link.m_pBody = std::make_unique<CPatternBody>(llSize);
        link.m_pSender = std::make_unique<CHttpBodySender>(pConnection, link.m_pBody.get(), llSize);
        // The result may be ignored: a Start that found no room leaves the sender in progress, and
        // the writable event tries again.
        link.m_pSender->Start(200, "OK", "application/octet-stream", true);
        // A body that went out within Start has to be counted here, as the writable branch passes
        // over finished senders.
        if (link.m_pSender->GetState() == HTTP_BODY_DONE)
            ++m_iSentInPieces;
    }

    std::map<IInternetConnection*, SLink> m_Links;
};

using nettest::RunCommand;

// True when the file holds exactly the pattern of the length.
bool FileHoldsPattern(const std::string& strPath, int64_t llLength)
{
    std::ifstream file(strPath, std::ios::binary);
    std::string strChunk(1 << 20, 0);
    int64_t llPosition = 0;
    while (file)
    {
        // The last read comes short and ends the loop, but gcount still gives its bytes. A file
        // that cannot be opened counts as length 0.
        file.read(strChunk.data(), static_cast<std::streamsize>(strChunk.size()));
        const std::streamsize iRead = file.gcount();
        for (std::streamsize i = 0; i < iRead; ++i)
            if (strChunk[static_cast<size_t>(i)] != PatternByte(llPosition + i))
                return false;
        llPosition += iRead;
    }
    return llPosition == llLength;
}
} // namespace

TEST(HttpLargeReplies, CurlReceivesEveryBodyWholeWithItsLength)
{
    if (system("command -v curl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed";
    nettest::CLoopThreads loop(2);
    CHttpTestServer server;
    int iPort = 0;
    IConnectionsListener* pListener =
        CSocketConnectionsProvider::GetInstance()->CreateConnectionsServer("127.0.0.1", &iPort, &server);
    ASSERT_NE(pListener, nullptr);
    pListener->AddRef();
    char szFolder[] = "/tmp/velvane-http-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    const std::string strBody = std::string(szFolder) + "/body";
    struct SCase
    {
        int64_t m_llSize;
        bool m_bWhole;      // SendHttpResponse took it
    };
    // 1000000 is under the server's limit of 4194304, so it is offered whole and refused;
    // 100000000 goes to the sender without that offer.
    const SCase cases[] = {{0, true}, {261000, true}, {1000000, false}, {100000000, false}};
    int iWhole = 0;
    int iPieces = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_llSize);
        const auto [strOutput, iExit] =
            RunCommand("timeout 120 curl -sS --max-time 100 -D - -o " + strBody + " -w 'size=%{size_download}' http://127.0.0.1:" +
                       std::to_string(iPort) + "/" + std::to_string(c.m_llSize));
        EXPECT_EQ(iExit, 0) << strOutput;
        EXPECT_NE(strOutput.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << strOutput;
        EXPECT_NE(strOutput.find("Content-Length: " + std::to_string(c.m_llSize) + "\r\n"), std::string::npos)
            << strOutput;
        EXPECT_NE(strOutput.find("size=" + std::to_string(c.m_llSize)), std::string::npos) << strOutput;
        EXPECT_TRUE(FileHoldsPattern(strBody, c.m_llSize));
        (c.m_bWhole ? iWhole : iPieces)++;
        // curl can finish before the server's callback has raised its counter; the callback still
        // holds this lock then, so taking it waits for the count.
        std::lock_guard lock(server.m_Mutex);
        EXPECT_EQ(server.m_iSentWhole, iWhole);
        // After the last case two bodies have gone in pieces but only one was refused first, hence
        // the 1 less.
        EXPECT_EQ(server.m_iRefusedWhole, c.m_llSize <= (4 << 20) ? iPieces : iPieces - 1);
        EXPECT_EQ(server.m_iSentInPieces, iPieces);
    }
    // The listener goes first so that new connections end before Close empties the map, and the
    // loop stops after the connections are dropped.
    pListener->Disconnect();
    pListener->Release();
    server.Close();
    loop.Stop();
    (void)!system(("rm -rf '" + std::string(szFolder) + "'").c_str());
}
