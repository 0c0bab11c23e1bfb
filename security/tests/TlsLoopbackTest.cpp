// The secure session over real TCP connections on loopback against other
// implementations: openssl s_client and s_server, python's ssl module, curl,
// gnutls-serv (the only local peer that still speaks 3DES), and the test-only
// SSL 3.0 peer in tests/data, in both roles.

#include "net/ConnectionsProvider.h"
#include "net/tests/NetTestSupport.h"
#include "security/tests/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace tlstest;
using namespace std::chrono_literals;

namespace
{
// The path goes into shell command lines without quotes, so the source directory must be free of
// spaces.
const std::string PEER_SCRIPT = std::string(VELVANE_SOURCE_DIR) + "/security/tests/data/tls_test_peer.py";

// The shell's own lookup decides: "command -v" exits with 0 when it finds the name, and system()
// gives 0 just for that exit status. The name is pasted into the command unquoted, so pass plain
// tool names.
bool HasTool(const std::string& strTool)
{
    return system(("command -v " + strTool + " >/dev/null 2>&1").c_str()) == 0;
}

// A peer process whose chatter is kept out of the test's output.
std::vector<std::string> Quiet(std::vector<std::string> arguments)
{
    // With "sh -c script", the first argument after the script becomes $0 and the rest "$@":
    // {"openssl", "s_server", "-rev"} runs openssl with "s_server -rev". The exec replaces the
    // shell, so the process started here becomes the peer itself and not a shell waiting for it.
    arguments.insert(arguments.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1"});
    return arguments;
}

using nettest::RunCommand;

// Sessions over real connections: accepted ones in the server role, and
// client sessions the test adds. Every event is handled under one lock.
class CTlsEndpoint : public IConnectionProtocolManagement
{
public:
    // What the endpoint knows of one connection. operator[] makes an empty link first and the
    // session is filled in under the same lock, so other threads do not see a link without its
    // session.
    struct SLink
    {
        // Holds the reference that Close() releases; pointers handed out to the tests are borrowed
        // and end with it.
        CStdSecureSession* m_pSession = nullptr;
        // Grows for the life of the link and is not trimmed after a reply, so the responder sees
        // the whole text each time.
        std::string m_strReceived;
        bool m_bReplied = false;
        bool m_bClosed = false;
    };

    ~CTlsEndpoint() override { Close(); }

    // Ends and releases the sessions, then forgets the links; an event that comes later for one of
    // these connections finds no link and is ignored. The accepted count, the responder, the first
    // send and the log stay as they are, so a test that reuses the endpoint for another case
    // clears the log itself. A second call finds an empty map and does nothing.
    void Close()
    {
        std::lock_guard lock(m_Mutex);
        for (auto& [pConnection, link] : m_Links)
        {
            link.m_pSession->Disconnect();
            link.m_pSession->Release();
        }
        m_Links.clear();
    }

    // Server role: the answer to what a connection has received so far
    // (sent once, when not empty).
    std::function<std::string(const std::string&)> m_Responder;
    // Client role: sent when the connection is up.
    std::string m_strFirstSend;
    // Shared by the sessions of both roles, so counts add up over all connections since the last
    // Clear().
    CCapturingXMLLogger m_Log;

    // Makes the link before the caller connects; an event arriving without a link would be
    // dropped, and the first send with it. The key is the inner connection and not the session,
    // because that is what ManageConnectionProtocol looks up. The returned session is borrowed and
    // is valid until Close().
    CStdSecureSession* AddClient(const std::string& strTrustStore)
    {
        IInternetConnection* pInner = CSocketConnectionsProvider::GetInstance()->CreateReliableConnection();
        std::lock_guard lock(m_Mutex);
        CStdSecureSession* pSession = NewSession(false, pInner, &m_Log);
        pSession->SetTrustStorePath(strTrustStore.c_str());
        m_Links[pInner].m_pSession = pSession;
        return pSession;
    }

    // Entry point for the events of both roles. An accepted connection gets its session here and
    // nothing else happens, since the client speaks first; later events find their link by
    // connection, and readable ones lead through Drain() to the responder and its reply.
    void ManageConnectionProtocol(bool bServerSide, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                  INetworkConnectionsProvider*) override
    {
        std::lock_guard lock(m_Mutex);
        if (bServerSide && ceExtent == ceConnected)
        {
            m_Links[pConnection].m_pSession = NewSession(true, pConnection, &m_Log);
            ++m_iAccepted;
            return;
        }
        // Uses find and not operator[], which would add a link with a null session for a
        // connection already dropped by Close().
        auto found = m_Links.find(pConnection);
        if (found == m_Links.end())
            return;
        SLink& link = found->second;
        if (ceExtent == ceConnected && !bServerSide && !m_strFirstSend.empty())
            link.m_pSession->Send(m_strFirstSend.data(), (int)m_strFirstSend.size(), nullptr);
        // Drained on ceConnected too, so that text already waiting by then does not depend on
        // another readable event.
        if (ceExtent == ceReadable || ceExtent == ceConnected)
            Drain(link);
        // The link stays in the map after the peer has gone: the tests read its text, alert and
        // description afterwards.
        if (ceExtent == ceClosed)
            link.m_bClosed = true;
    }

    // Joins the texts in map order, which goes by connection address and not by time. A test that
    // compares the whole text therefore needs a single link, and calls Close() between its cases.
    std::string Received()
    {
        std::lock_guard lock(m_Mutex);
        std::string strAll;
        for (auto& [pConnection, link] : m_Links)
            strAll += link.m_strReceived;
        return strAll;
    }
    int Accepted()
    {
        std::lock_guard lock(m_Mutex);
        return m_iAccepted;
    }
    // The first session (the only one in most tests).
    CStdSecureSession* FirstSession()
    {
        std::lock_guard lock(m_Mutex);
        // First by connection address, not by time of connection; null when there is no link.
        return m_Links.empty() ? nullptr : m_Links.begin()->second.m_pSession;
    }
    bool AnyEstablished()
    {
        std::lock_guard lock(m_Mutex);
        for (auto& [pConnection, link] : m_Links)
            if (link.m_pSession->IsEstablished())
                return true;
        return false;
    }
    // Takes the highest value over the links, 0 when none sent an alert. The level is in the high
    // byte, so a fatal alert wins over a warning: 2 * 256 + 42 = 554 against 1 * 256 + 0 = 256 for
    // a close_notify.
    int LastSentAlert()
    {
        std::lock_guard lock(m_Mutex);
        int iAlert = 0;
        for (auto& [pConnection, link] : m_Links)
            iAlert = std::max(iAlert, link.m_pSession->GetLastSentAlert());
        return iAlert;
    }
    // Links whose handshake did not finish add nothing, so the text is empty when no session is
    // established; with several established, the last in map order wins.
    std::string Description()
    {
        std::lock_guard lock(m_Mutex);
        char szText[64] = "";
        for (auto& [pConnection, link] : m_Links)
            if (link.m_pSession->IsEstablished())
                link.m_pSession->GetSecurityDescription(szText, sizeof(szText));
        return szText;
    }

private:
    // Called with the lock held. Reads until Receive() has nothing more, because one event can
    // stand for more than one buffer of data, then offers the responder all text so far. If "pi"
    // and "ng\n" come apart, the first call gets an empty answer and sends nothing, and the second
    // sees "ping\n" and replies.
    void Drain(SLink& link)
    {
        char buffer[16384];
        for (;;)
        {
            const int iCount = link.m_pSession->Receive(buffer, sizeof(buffer));
            if (iCount <= 0)
                break;
            link.m_strReceived.append(buffer, iCount);
        }
        if (m_Responder && !link.m_bReplied)
        {
            const std::string strReply = m_Responder(link.m_strReceived);
            if (!strReply.empty())
            {
                // Set before Send(): an event raised on this thread during the send would come
                // back into Drain(), and must not send the reply twice.
                link.m_bReplied = true;
                link.m_pSession->Send(strReply.data(), (int)strReply.size(), nullptr);
            }
        }
    }

    // Recursive because sessions are called with the lock held, and an event they raise on the
    // same thread enters ManageConnectionProtocol and locks again.
    std::recursive_mutex m_Mutex;
    std::map<IInternetConnection*, SLink> m_Links;
    // Counts accepted connections over the endpoint's whole life; Close() does not reset it.
    int m_iAccepted = 0;
};

// Gives each test a certificate set, running event loops and one endpoint. Server tests call
// StartServer() and run a foreign client to its end; client tests start a peer, wait for its port
// and call ConnectClient(). The sessions work on the loop threads, so results that no finished
// peer process vouches for are polled with WaitUntil.
class TlsLoopbackTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the bodies use m_pIdentity
        // without a null check.
        ASSERT_TRUE(UseTestIdentity()) << "openssl could not make the test identity";
        m_pIdentity = &TestIdentity();
    }
    void TearDown() override
    {
        // The order matters: the listener goes first so that no new connection adds a link, then
        // the sessions are closed, and the loops that serve them stop last. The listener is null
        // in tests that only play the client.
        if (m_pListener)
        {
            m_pListener->Disconnect();
            m_pListener->Release();
        }
        m_Endpoint.Close();
        m_Loop.Stop();
    }

    // Our server on a free loopback port; answers "pong\n" to "ping\n".
    int StartServer()
    {
        // Installed before the listener exists, because a loop thread may read it as soon as a
        // client connects. An empty answer means "not yet", so the reply waits until the whole
        // "ping\n" is there.
        m_Endpoint.m_Responder = [](const std::string& strReceived) {
            return strReceived.find("ping\n") != std::string::npos ? std::string("pong\n") : std::string();
        };
        // Goes in as 0 to ask for a free port and comes back as the one chosen.
        int iPort = 0;
        m_pListener = CSocketConnectionsProvider::GetInstance()->CreateConnectionsServer("127.0.0.1", &iPort, &m_Endpoint);
        EXPECT_NE(m_pListener, nullptr);
        if (m_pListener)
            m_pListener->AddRef();
        return iPort;
    }

    // Our client to a peer listening on the loopback port, checking the
    // peer's certificate for the host name.
    CStdSecureSession* ConnectClient(int iPort, const std::string& strHost, const std::string& strTrustStore)
    {
        // Set before Connect(), as the connected event that reads it can come on a loop thread at
        // once.
        m_Endpoint.m_strFirstSend = "ping\n";
        CStdSecureSession* pSession = m_Endpoint.AddClient(strTrustStore);
        EXPECT_TRUE(pSession->Connect("127.0.0.1", false, iPort, &m_Endpoint));
        pSession->SetExpectedHostName(strHost.c_str());
        return pSession;
    }

    const STestIdentity* m_pIdentity = nullptr;
    // Declared before the endpoint and so destroyed after it.
    nettest::CLoopThreads m_Loop{2};
    CTlsEndpoint m_Endpoint;
    IConnectionsListener* m_pListener = nullptr;
};
} // namespace

TEST_F(TlsLoopbackTest, OpenSslClientSpeaksToOurServer)
{
    const int iPort = StartServer();
    for (const std::string strCipher : {"AES256-SHA", "AES128-SHA"})
    {
        SCOPED_TRACE(strCipher);
        // The sleep holds s_client's input open: it quits at the end of its input, and could do so
        // before "pong" arrives. Security level 0 is needed because current OpenSSL refuses TLS
        // 1.0 at its default level, and -verify_return_error turns a failed certificate check into
        // a failed handshake.
        const auto [strOutput, iExit] =
            RunCommand("(printf 'ping\\n'; sleep 2) | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(iPort) +
                " -tls1 -cipher '" + strCipher + ":@SECLEVEL=0' -legacy_server_connect -CAfile " +
                m_pIdentity->m_strCAPath + " -verify_hostname localhost -verify_return_error");
        EXPECT_EQ(iExit, 0) << strOutput;
        EXPECT_NE(strOutput.find("pong"), std::string::npos) << strOutput;
        // The newline belongs to the match: without it "TLSv1.2" would pass as well.
        EXPECT_NE(strOutput.find("Protocol  : TLSv1\n"), std::string::npos) << strOutput;
        EXPECT_NE(strOutput.find("Cipher    : " + strCipher), std::string::npos) << strOutput;
        EXPECT_NE(strOutput.find("Verify return code: 0 (ok)"), std::string::npos) << strOutput;
    }
    // Totals over both ciphers, since one server and one uncleared log serve the two runs.
    EXPECT_EQ(m_Endpoint.Accepted(), 2);
    EXPECT_EQ(m_Endpoint.m_Log.Count("Finished Handshake Verified"), 2);
    EXPECT_EQ(m_Endpoint.m_Log.Count("Sent Alert"), 0);
}

TEST_F(TlsLoopbackTest, PythonClientPinnedToTls10)
{
    const int iPort = StartServer();
    // Equal minimum and maximum versions leave TLS 1.0 as the only choice. The read loop collects
    // until the newline because recv may return part of the reply; the timeout around the script
    // bounds it if no newline comes.
    const std::string strScript =
        "import socket, ssl\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1\n"
        "ctx.set_ciphers('AES128-SHA:@SECLEVEL=0')\n"
        "ctx.options |= 0x4  # legacy server connect\n"
        "ctx.load_verify_locations('" +
        m_pIdentity->m_strCAPath +
        "')\n"
        "with socket.create_connection(('127.0.0.1', " +
        std::to_string(iPort) +
        "), timeout=10) as raw:\n"
        "    with ctx.wrap_socket(raw, server_hostname='localhost') as s:\n"
        "        s.sendall(b'ping\\n')\n"
        "        data = b''\n"
        "        while not data.endswith(b'\\n'):\n"
        "            data += s.recv(100)\n"
        "        print(s.version(), s.cipher()[0], data.decode().strip())\n";
    const std::string strPath = m_pIdentity->m_strFolder + "/python-client.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before python opens it.
    std::ofstream(strPath) << strScript;
    const auto [strOutput, iExit] = RunCommand("timeout 20 python3 " + strPath);
    EXPECT_EQ(iExit, 0) << strOutput;
    EXPECT_NE(strOutput.find("TLSv1 AES128-SHA pong"), std::string::npos) << strOutput;
}

TEST_F(TlsLoopbackTest, CurlFetchesFromASmallResponder)
{
    // Waits for the blank line that ends the request headers. Content-Length matches the 12 bytes
    // of "hello, curl\n", so curl knows the body is complete although the endpoint keeps the
    // connection open until TearDown.
    m_Endpoint.m_Responder = [](const std::string& strReceived) {
        if (strReceived.find("\r\n\r\n") == std::string::npos)
            return std::string();
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nhello, curl\n");
    };
    // Listens by itself and not through StartServer(), which would put the ping responder in place
    // of this one.
    int iPort = 0;
    m_pListener = CSocketConnectionsProvider::GetInstance()->CreateConnectionsServer("127.0.0.1", &iPort, &m_Endpoint);
    ASSERT_NE(m_pListener, nullptr);
    m_pListener->AddRef();
    // curl's OpenSSL with the legacy options of old peers still connects
    // (DefaultClientsNeedNoLegacyOptions runs without them).
    const std::string strConfig = m_pIdentity->m_strFolder + "/curl-openssl.cnf";
    std::ofstream(strConfig) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                                "[ssl_sect]\nsystem_default = system_default_sect\n"
                                "[system_default_sect]\nOptions = UnsafeLegacyServerConnect\n"
                                "CipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n";
    const auto [strOutput, iExit] =
        RunCommand("OPENSSL_CONF=" + strConfig + " timeout 20 curl -sS --tlsv1.0 --tls-max 1.0 --ciphers 'AES256-SHA:@SECLEVEL=0' "
            "--cacert " + m_pIdentity->m_strCAPath + " --resolve localhost:" + std::to_string(iPort) +
            ":127.0.0.1 https://localhost:" + std::to_string(iPort) + "/probe -w '%{http_code}'");
    EXPECT_EQ(iExit, 0) << strOutput;
    EXPECT_EQ(strOutput, "hello, curl\n200");
    EXPECT_NE(m_Endpoint.Received().find("GET /probe HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(TlsLoopbackTest, OurClientAgainstOpenSslServer)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_strCertificate;
        // Acts only as a switch: any text that is not empty adds the fixed pair "-verify 1" to the
        // server's arguments.
        std::string m_strExtra;
        const char* m_szHost;
        bool m_bAccepted;
    };
    // With "-verify 1" s_server asks for a client certificate but goes on without one, so that
    // case must still succeed. The two refused cases differ in the reason, a name that does not
    // match and an issuer that is not trusted, and end in the same alert.
    const SCase cases[] = {
        {"accepted", m_pIdentity->m_strServerCertPath, "", "localhost", true},
        {"certificate request", m_pIdentity->m_strServerCertPath, "-verify 1", "127.0.0.1", true},
        {"wrong host name", m_pIdentity->m_strWrongHostCertPath, "", "localhost", false},
        {"untrusted", m_pIdentity->m_strUntrustedCertPath, "", "localhost", false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        const int iPort = nettest::FreeTcpPort();
        // -rev makes the server send each line back reversed, so "ping" returns as "gnip".
        // -naccept 1 ends it after one connection, so the wait for the listener must not use that
        // connection up.
        std::vector<std::string> arguments = {
            "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(iPort), "-naccept", "1", "-tls1",
            "-cipher", "AES128-SHA:@SECLEVEL=0", "-cert", c.m_strCertificate, "-key", m_pIdentity->m_strServerKeyPath,
            "-rev", "-quiet"};
        if (!c.m_strExtra.empty())
            arguments.insert(arguments.end(), {"-verify", "1"});
        nettest::CChildProcess server(Quiet(arguments));
        ASSERT_TRUE(nettest::WaitForListener(iPort));
        // Drops the previous case's link, so that Received() and Description() speak of this case
        // alone.
        m_Endpoint.Close();
        m_Endpoint.m_Log.Clear();
        CStdSecureSession* pSession = ConnectClient(iPort, c.m_szHost, m_pIdentity->m_strCAPath);
        if (c.m_bAccepted)
        {
            EXPECT_TRUE(nettest::WaitUntil([&] { return m_Endpoint.Received().find("gnip") != std::string::npos; }))
                << m_Endpoint.Received();
            EXPECT_EQ(m_Endpoint.Description(), "TLS 1.0 with AES-128");
        }
        else
        {
            EXPECT_TRUE(nettest::WaitUntil([&] { return pSession->GetLastSentAlert() != 0; }));
            // A fatal bad_certificate alert: level 2 in the high byte and description 42, 554 in
            // all.
            EXPECT_EQ(pSession->GetLastSentAlert(), 2 * 256 + 42);
            EXPECT_FALSE(pSession->IsEstablished());
            // The certificate is judged before the key exchange, so a refused server must not have
            // been sent any key material.
            EXPECT_EQ(m_Endpoint.m_Log.Count("Sent Client Key Exchange Message"), 0);
        }
    }
}

TEST_F(TlsLoopbackTest, OurClientAgainstGnuTlsWith3Des)
{
    if (!HasTool("gnutls-serv"))
        GTEST_SKIP() << "gnutls-serv (gnutls-bin) is not installed";
    const int iPort = nettest::FreeTcpPort();
    // The priority string starts from NONE and adds just what is listed, so 3DES is the only
    // cipher on offer. --echo returns the line unchanged, which is why this test waits for "ping"
    // and not "pong".
    nettest::CChildProcess server(Quiet(
        {"gnutls-serv", "--port", std::to_string(iPort), "--echo", "--x509certfile", m_pIdentity->m_strServerCertPath,
         "--x509keyfile", m_pIdentity->m_strServerKeyPath,
         "--priority", "NONE:+VERS-TLS1.0:+3DES-CBC:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL:%UNSAFE_RENEGOTIATION"}));
    ASSERT_TRUE(nettest::WaitForListener(iPort));
    ConnectClient(iPort, "localhost", m_pIdentity->m_strCAPath);
    EXPECT_TRUE(nettest::WaitUntil([&] { return m_Endpoint.Received().find("ping\n") != std::string::npos; }))
        << m_Endpoint.Received();
    EXPECT_EQ(m_Endpoint.Description(), "TLS 1.0 with 3DES");
    // The log writes suite codes in decimal: 10 is 0x000A, RSA with 3DES and SHA-1.
    EXPECT_EQ(m_Endpoint.m_Log.Find("Received Server Hello").m_Parameters["Suite-Code"], "10");
}

TEST_F(TlsLoopbackTest, SslPeerAsClientForEverySuite)
{
    const int iPort = StartServer();
    const std::pair<const char*, const char*> cases[] = {
        {"ssl3", "0x002F"}, {"ssl3", "0x0035"}, {"ssl3", "0x000A"}, {"tls1", "0x000A"}, {"tls1", "0x002F"}};
    for (const auto& [szVersion, szSuite] : cases)
    {
        SCOPED_TRACE(std::string(szVersion) + " " + szSuite);
        // The "\n" here is a real line break inside the shell's single quotes, so the peer
        // receives the byte itself; the printf commands elsewhere pass a backslash and an n for
        // printf to expand.
        const auto [strOutput, iExit] = RunCommand("timeout 20 python3 " + PEER_SCRIPT + " --role client --port " +
                                            std::to_string(iPort) + " --version " + szVersion + " --suite " + szSuite +
                                            " --send 'ping\n' --expect 'pong\n'");
        EXPECT_EQ(iExit, 0) << strOutput;
    }
    // One for each of the five cases, as the log is not cleared between them.
    EXPECT_EQ(m_Endpoint.m_Log.Count("Finished Handshake Verified"), 5);
    EXPECT_EQ(m_Endpoint.m_Log.Count("Client Key Exchange Accepted"), 5);
}

// A bad key exchange must not show at once. The server notes it in its log and goes on with a key
// the peer does not share, so the peer sees a failure at its Finished record, the same for both
// faults.
TEST_F(TlsLoopbackTest, KeyExchangeWithTooFewPaddingBytesFailsAtTheFinishedRecord)
{
    const int iPort = StartServer();
    for (const char* szFault : {"pad7", "pms-version"})
    {
        SCOPED_TRACE(szFault);
        m_Endpoint.m_Log.Clear();
        const auto [strOutput, iExit] = RunCommand("timeout 20 python3 " + PEER_SCRIPT + " --role client --port " +
                                            std::to_string(iPort) + " --version tls1 --fault " + szFault);
        EXPECT_NE(iExit, 0) << strOutput;
        EXPECT_TRUE(nettest::WaitUntil([&] { return m_Endpoint.m_Log.Count("Client Key Exchange Failed") == 1; }));
        // What any wrong key gives on the Finished record: its padding or its
        // MAC does not check.
        const std::string strAlert = m_Endpoint.m_Log.Find("Sent Alert").m_Parameters["Description"];
        // 20 is bad_record_mac and 21 decryption_failed. Which one comes depends on whether the
        // wrongly decrypted last bytes happen to look like valid padding, so both are accepted.
        EXPECT_TRUE(strAlert == "20" || strAlert == "21") << strAlert;
        EXPECT_EQ(m_Endpoint.m_Log.Count("Finished Handshake Verified"), 0);
    }
}

TEST_F(TlsLoopbackTest, SslPeerAsServer)
{
    struct SCase
    {
        const char* m_szVersion;
        const char* m_szSuite;
        const char* m_szFault;
        bool m_bAccepted;
        const char* m_szDescription;
    };
    const SCase cases[] = {{"ssl3", "0x0035", "none", true, "SSL 3.0 with AES-256"},
                           {"ssl3", "0x000A", "none", true, "SSL 3.0 with 3DES"},
                           {"tls1", "0x002F", "none", true, "TLS 1.0 with AES-128"},
                           {"ssl3", "0x002F", "finished12", false, ""}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_szVersion) + " " + c.m_szSuite + " " + c.m_szFault);
        m_Endpoint.Close();
        m_Endpoint.m_Log.Clear();
        // popen, because the peer picks its port and prints it as its first line: the fgets below
        // blocks until that line comes, which replaces the wait for a listener used with the other
        // servers.
        FILE* pPeer = popen(("timeout 20 python3 " + PEER_SCRIPT + " --role server --version " + c.m_szVersion +
                             " --suite " + c.m_szSuite + " --fault " + c.m_szFault + " --cert " +
                             m_pIdentity->m_strFolder + "/server.der --key " + m_pIdentity->m_strServerKeyPath +
                             " --expect 'ping\n' --send 'pong\n'")
                                .c_str(),
                            "r");
        ASSERT_NE(pPeer, nullptr);
        char szPort[32] = "";
        ASSERT_NE(fgets(szPort, sizeof(szPort), pPeer), nullptr);
        CStdSecureSession* pSession = ConnectClient(atoi(szPort), "127.0.0.1", m_pIdentity->m_strCAPath);
        if (c.m_bAccepted)
        {
            EXPECT_TRUE(nettest::WaitUntil([&] { return m_Endpoint.Received() == "pong\n"; }));
            // SSL 3.0 is version 3.0 on the wire and TLS 1.0 is 3.1, so the minor version tells
            // them apart.
            EXPECT_EQ(pSession->GetMinorVersion(), std::string(c.m_szVersion) == "ssl3" ? 0 : 1);
            EXPECT_EQ(m_Endpoint.Description(), c.m_szDescription);
        }
        else
        {
            EXPECT_TRUE(nettest::WaitUntil([&] { return pSession->GetLastSentAlert() != 0; }));
            // A fatal decrypt_error, 2 * 256 + 51 = 563: the handshake got as far as the server's
            // Finished message, and its check failed.
            EXPECT_EQ(pSession->GetLastSentAlert(), 2 * 256 + 51);
            EXPECT_EQ(m_Endpoint.m_Log.Count("Failed to verify finished message"), 1);
        }
        // pclose waits for the peer and returns its wait status. A peer killed by a signal counts
        // as -1, and one that overruns the timeout exits with 124, so both fail the check; the
        // faulty peer too must end with 0.
        const int iStatus = pclose(pPeer);
        EXPECT_EQ(WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, 0);
    }
    // The last case is the refused one, and its link is the only one left, so no established
    // session remains to describe.
    EXPECT_EQ(m_Endpoint.Description(), "");
}

TEST_F(TlsLoopbackTest, DefaultClientsNeedNoLegacyOptions)
{
    const int iPort = StartServer();
    const std::string strPort = std::to_string(iPort);
    const std::string strCA = m_pIdentity->m_strCAPath;
    // Python: minimum TLS 1.0, the default ciphers at level 0, and an orderly
    // close (unwrap waits for our close_notify).
    const std::string strPython = m_pIdentity->m_strFolder + "/python-default.py";
    std::ofstream(strPython) << "import socket, ssl, sys\n"
                                "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                "ctx.minimum_version = ssl.TLSVersion.TLSv1\n"
                                "ctx.set_ciphers(sys.argv[2])\n"
                                "ctx.load_verify_locations('" + strCA + "')\n"
                                "raw = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
                                "s = ctx.wrap_socket(raw, server_hostname='localhost')\n"
                                "s.sendall(b'ping\\n')\n"
                                "data = b''\n"
                                "while not data.endswith(b'\\n'):\n"
                                "    data += s.recv(100)\n"
                                "print(s.version(), s.cipher()[0], data.decode().strip())\n"
                                "s.unwrap().close()\n"
                                "print('unwrapped')\n";
    // This and the two commands below end in an option without its value; each case appends its
    // cipher or priority list. Unlike in the tests above, no legacy connect option is passed.
    const std::string strOpenSsl = "(printf 'ping\\n'; sleep 1) | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                   strPort + " -tls1 -CAfile " + strCA + " -verify_hostname localhost -cipher ";
    const std::string strCurl = "timeout 20 curl -sS --tlsv1.0 --tls-max 1.0 --cacert " + strCA + " --resolve localhost:" +
                                strPort + ":127.0.0.1 https://localhost:" + strPort + "/ -w '|%{http_code}' --ciphers ";
    const std::string strGnuTls = "(printf 'ping\\n'; sleep 1) | timeout 20 gnutls-cli --x509cafile " + strCA +
                                  " -p " + strPort + " localhost --priority ";
    struct SCase
    {
        std::string m_strCommand;
        std::string m_strExpected;     // in the output
        // In decimal as the log has it: 53 is 0x0035 (AES-256), 47 is 0x002F (AES-128) and 10 is
        // 0x000A (3DES).
        const char* m_szSuite;         // the suite our server chose
    };
    // Each client first offers its broad list, from which AES-256 must be chosen, and then a list
    // without it, which must give AES-128. The last gnutls case removes both, leaving 3DES.
    const SCase cases[] = {
        {strOpenSsl + "'DEFAULT:@SECLEVEL=0'", "Cipher    : AES256-SHA", "53"},
        {strOpenSsl + "'AES128-SHA:@SECLEVEL=0'", "Cipher    : AES128-SHA", "47"},
        {"python3 " + strPython + " " + strPort + " 'DEFAULT:@SECLEVEL=0'", "TLSv1 AES256-SHA pong\nunwrapped", "53"},
        {"python3 " + strPython + " " + strPort + " 'AES128-SHA:@SECLEVEL=0'", "TLSv1 AES128-SHA pong\nunwrapped",
         "47"},
        {strCurl + "'DEFAULT:@SECLEVEL=0'", "pong\n|200", "53"},
        {strCurl + "'AES128-SHA:@SECLEVEL=0'", "pong\n|200", "47"},
        {strGnuTls + "NORMAL:-VERS-ALL:+VERS-TLS1.0", "pong", "53"},
        {strGnuTls + "NORMAL:-VERS-ALL:+VERS-TLS1.0:-AES-256-CBC", "pong", "47"},
        {strGnuTls + "NORMAL:-VERS-ALL:+VERS-TLS1.0:-AES-256-CBC:-AES-128-CBC:+3DES-CBC", "pong", "10"},
    };
    // curl sends a request line ending in "\r\n\r\n": the responder answers
    // the "ping" of the others and any HTTP request alike.
    m_Endpoint.m_Responder = [](const std::string& strReceived) {
        // Takes the place of the responder from StartServer() before any client runs. The body
        // "pong\n" is the 5 bytes that Content-Length announces.
        if (strReceived.find("\r\n\r\n") != std::string::npos)
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\npong\n");
        return strReceived.find("ping\n") != std::string::npos ? std::string("pong\n") : std::string();
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_strCommand);
        // Passes over the gnutls cases alone; GTEST_SKIP would end the test and lose the remaining
        // cases.
        if (c.m_strCommand.find("gnutls-cli") != std::string::npos && !HasTool("gnutls-cli"))
            continue;
        m_Endpoint.m_Log.Clear();
        const auto [strOutput, iExit] = RunCommand(c.m_strCommand);
        EXPECT_EQ(iExit, 0) << strOutput;
        EXPECT_NE(strOutput.find(c.m_strExpected), std::string::npos) << strOutput;
        EXPECT_EQ(strOutput.find("unsafe legacy renegotiation"), std::string::npos) << strOutput;
        // Exactly one, as the log was cleared for this case; polled because the loop threads write
        // it.
        EXPECT_TRUE(nettest::WaitUntil([&] { return m_Endpoint.m_Log.Count("Finished Handshake Verified") == 1; }));
        EXPECT_EQ(m_Endpoint.m_Log.Find("Received Client Hello").m_Parameters["Selected-Suite"], c.m_szSuite);
        EXPECT_EQ(m_Endpoint.m_Log.Count("Sent Alert"), 0);
    }
}

TEST_F(TlsLoopbackTest, ExactServerHelloForAClientWithoutTheSignal)
{
    // The test peer sends neither the signalling suite nor extensions: the
    // ServerHello it reads is the 51-byte one.
    const int iPort = StartServer();
    const auto [strOutput, iExit] =
        RunCommand("timeout 20 python3 " + PEER_SCRIPT + " --role client --port " + std::to_string(iPort) +
                   " --version tls1 --suite 0x002F --send 'ping\n' --expect 'pong\n' --show-server-hello");
    EXPECT_EQ(iExit, 0) << strOutput;
    // The exact length shows that no extension was added: an empty renegotiation_info with its
    // list length takes 7 bytes and would make it 58.
    EXPECT_NE(strOutput.find("server hello record 51 bytes"), std::string::npos) << strOutput;
}

TEST_F(TlsLoopbackTest, OurClientReadsACertificateMessageSpanningRecords)
{
    // A chain of intermediates with long comments: the Certificate message
    // passes 16 KB and comes in two records.
    const std::string d = m_pIdentity->m_strFolder;
    // Builds eight intermediates, each signed by the one before and the first by the test CA. Each
    // new one goes to the front of chain.pem, giving int8 down to int1, the order TLS wants after
    // a leaf signed by int8. The comments alone make 8 * 2400 = 19200 bytes. The leaf reuses
    // server.csr, so the server's key still fits it. Output goes to chain.log, which the assertion
    // below prints on failure.
    const std::string strScript =
        "set -e; cd '" + d + "'; exec >chain.log 2>&1\n"
        "comment=$(head -c 2400 /dev/zero | tr '\\0' 'x')\n"
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\nnsComment=%s\\n' \"$comment\" > int.ext\n"
        "issuer=ca; : > chain.pem\n"
        "for i in 1 2 3 4 5 6 7 8; do\n"
        "  openssl ecparam -name prime256v1 -genkey -noout -out int$i.key\n"
        "  openssl req -new -key int$i.key -subj \"/CN=Intermediate $i\" -out int$i.csr\n"
        "  openssl x509 -req -in int$i.csr -CA $issuer.pem -CAkey $issuer.key -CAcreateserial -days 3 -sha256 "
        "-extfile int.ext -out int$i.pem\n"
        "  cat int$i.pem chain.pem > chain.new; mv chain.new chain.pem; issuer=int$i\n"
        "done\n"
        "openssl x509 -req -in server.csr -CA int8.pem -CAkey int8.key -CAcreateserial -days 3 -sha256 "
        "-extfile leaf.ext -out chained-leaf.pem\n";
    // Handed over in the environment because the script holds single quotes, which would end the
    // quoted text of "bash -c". It is removed afterwards so that later child processes do not
    // inherit it.
    setenv("VELVANE_CHAIN", strScript.c_str(), 1);
    const auto [strMade, iMade] = RunCommand("bash -c 'eval \"$VELVANE_CHAIN\"'");
    unsetenv("VELVANE_CHAIN");
    ASSERT_EQ(iMade, 0) << ReadFile(d + "/chain.log");
    const int iPort = nettest::FreeTcpPort();
    nettest::CChildProcess server(Quiet({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(iPort),
                                         "-naccept", "1", "-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0", "-cert",
                                         d + "/chained-leaf.pem", "-cert_chain", d + "/chain.pem", "-key",
                                         m_pIdentity->m_strServerKeyPath, "-rev", "-quiet"}));
    ASSERT_TRUE(nettest::WaitForListener(iPort));
    CStdSecureSession* pSession = ConnectClient(iPort, "localhost", m_pIdentity->m_strCAPath);
    EXPECT_TRUE(nettest::WaitUntil([&] { return m_Endpoint.Received().find("gnip") != std::string::npos; }))
        << m_Endpoint.Received();
    EXPECT_EQ(pSession->GetLastSentAlert(), 0);
    const SLogEntry certificates = m_Endpoint.m_Log.Find("Received Certificates");
    // The leaf and its eight intermediates.
    EXPECT_EQ(certificates.m_Parameters.at("count"), "9");
    // 16384 bytes is the most plaintext one record may carry, so a larger total proves that the
    // message was split.
    EXPECT_GT(std::stoi(certificates.m_Parameters.at("total-size")), 16384);
}

TEST_F(TlsLoopbackTest, OrderlyCloseWithGnuTlsServer)
{
    // Our client ends the session with close_notify: gnutls-serv sees an
    // orderly end, and its own close_notify is answered.
    if (!HasTool("gnutls-serv"))
        GTEST_SKIP() << "gnutls-serv (gnutls-bin) is not installed";
    const int iPort = nettest::FreeTcpPort();
    const std::string strLog = m_pIdentity->m_strFolder + "/gnutls-serv.log";
    // The same exec form as Quiet(), but with the output kept in a file, since the test reads the
    // server's complaints from it.
    nettest::CChildProcess server({"sh", "-c", "exec \"$0\" \"$@\" >" + strLog + " 2>&1", "gnutls-serv", "--port",
                                   std::to_string(iPort), "--echo", "--x509certfile", m_pIdentity->m_strServerCertPath,
                                   "--x509keyfile", m_pIdentity->m_strServerKeyPath, "--priority",
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.0:+RSA"});
    ASSERT_TRUE(nettest::WaitForListener(iPort));
    CStdSecureSession* pSession = ConnectClient(iPort, "localhost", m_pIdentity->m_strCAPath);
    ASSERT_TRUE(nettest::WaitUntil([&] { return m_Endpoint.Received().find("ping\n") != std::string::npos; }))
        << m_Endpoint.Received();
    // The link stays in the endpoint, so Close() in TearDown calls Disconnect() on this session
    // once more and then releases it.
    pSession->Disconnect();
    // Checked without waiting, so the close notify must be logged by the time Disconnect()
    // returns.
    EXPECT_EQ(m_Endpoint.m_Log.Count("Sent close notify"), 1);
    // Then a client that just drops its connection: gnutls-serv's complaint
    // about it shows that ours would have been seen, and there is only one.
    const std::string strPython = m_pIdentity->m_strFolder + "/python-drop.py";
    // close() without unwrap() drops the TCP connection and sends no close_notify, which is the
    // fault the server is to report.
    std::ofstream(strPython) << "import socket, ssl, sys\n"
                                "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                "ctx.minimum_version = ssl.TLSVersion.TLSv1\n"
                                "ctx.set_ciphers('DEFAULT:@SECLEVEL=0')\n"
                                "ctx.load_verify_locations(sys.argv[2])\n"
                                "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))),"
                                " server_hostname='localhost')\n"
                                "s.sendall(b'ping\\n')\n"
                                "print(s.recv(100))\n"
                                "s.close()\n";
    const auto [strOutput, iExit] = RunCommand("timeout 20 python3 " + strPython + " " + std::to_string(iPort) + " " +
                                               m_pIdentity->m_strCAPath);
    EXPECT_EQ(iExit, 0) << strOutput;
    // Reads the file anew on each call, as the server is still writing to it, and counts the
    // matches by searching on from one character past the last.
    const auto complaints = [&] {
        const std::string strText = ReadFile(strLog);
        int iCount = 0;
        for (size_t uiAt = strText.find("non-properly terminated"); uiAt != std::string::npos;
             uiAt = strText.find("non-properly terminated", uiAt + 1))
            ++iCount;
        return iCount;
    };
    EXPECT_TRUE(nettest::WaitUntil([&] { return complaints() >= 1; })) << ReadFile(strLog);
    // The wait above ends at the first complaint; a second one would mean that our own session had
    // not ended in order.
    EXPECT_EQ(complaints(), 1) << ReadFile(strLog);
}
