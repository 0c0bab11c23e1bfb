#include "security/HttpAuthentication.h"

#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

namespace
{
constexpr uint64_t SECOND = 1000000;

uint64_t Now()
{
    return (uint64_t)GetUtcMicrosecondsSince1601();
}

std::string DigestHeader(const std::string& strNonce, const std::string& strQopPart, const std::string& strResponse)
{
    return "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"" + strNonce +
           "\", uri=\"/dir/index.html\"" + strQopPart + ", response=\"" + strResponse + "\"";
}

SHttpAuthentication MufasaClient(const std::string& strNonce)
{
    SHttpAuthentication client;
    client.Scheme = hasDigest;
    client.username = "Mufasa";
    client.realm = "testrealm@host.com";
    client.uri = "/dir/index.html";
    client.nonce = strNonce;
    return client;
}

// The server's record of a GET answered without qop for the nonce.
SHttpAuthentication ServerRecordOfAnswer(const std::string& strNonce)
{
    std::string strResponse;
    MufasaClient(strNonce).ComputeDigestResponse("GET", "Circle Of Life", strResponse);
    SHttpAuthentication server;
    server.ParseHeader(DigestHeader(strNonce, "", strResponse));
    return server;
}
}

TEST(HttpAuthentication, RfcDigestExample)
{
    SHttpAuthentication auth;
    auth.ParseHeader("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
                     "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
                     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    EXPECT_EQ(auth.Scheme, hasDigest);
    EXPECT_EQ(auth.username, "Mufasa");
    EXPECT_EQ(auth.realm, "testrealm@host.com");
    EXPECT_EQ(auth.uri, "/dir/index.html");
    EXPECT_EQ(auth.qop, "auth");
    EXPECT_EQ(auth.nc, "00000001");
    EXPECT_EQ(auth.cnonce, "0a4f113b");
    EXPECT_EQ(auth.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    std::string strResponse;
    auth.ComputeDigestResponse("GET", "Circle Of Life", strResponse);
    EXPECT_EQ(strResponse, "6629fae49393a05397450978507c4ef1");
    // Not a nonce of this server: never fresh, so the check fails.
    EXPECT_FALSE(auth.IsNonceFresh);
    EXPECT_FALSE(auth.CheckDigestResponse("GET", "Circle Of Life"));
}

TEST(HttpAuthentication, NonceFreshnessWindow)
{
    struct
    {
        int64_t llAgeSeconds;
        bool bFresh;
    } cases[] = {{0, true}, {1, true}, {299, true}, {300, false}, {301, false}, {-1, false}};
    for (const auto& c : cases)
    {
        const std::string strNonce = FormatServerNonce(Now() - c.llAgeSeconds * (int64_t)SECOND);
        ASSERT_EQ(strNonce.size(), 16u);
        const SHttpAuthentication server = ServerRecordOfAnswer(strNonce);
        EXPECT_EQ(server.IsNonceFresh, c.bFresh) << c.llAgeSeconds;
        EXPECT_EQ(server.CheckDigestResponse("GET", "Circle Of Life"), c.bFresh) << c.llAgeSeconds;
    }
}

TEST(HttpAuthentication, NonceWithCharactersOtherThanHexIsNeverFresh)
{
    // Issued 100 s ago: a spoiled low or middle byte read as any value still
    // leaves a time inside the window.
    const std::string strFresh = FormatServerNonce(Now() - 100 * SECOND);
    for (const std::string& strNonce : {"zz" + strFresh.substr(2), strFresh.substr(0, 15) + "g",
                                        strFresh.substr(0, 4) + " -" + strFresh.substr(6)})
    {
        const SHttpAuthentication server = ServerRecordOfAnswer(strNonce);
        EXPECT_EQ(server.nonce, strNonce);
        EXPECT_FALSE(server.IsNonceFresh) << strNonce;
        EXPECT_FALSE(server.CheckDigestResponse("GET", "Circle Of Life")) << strNonce;
    }
    // Lower-case digits are still hexadecimal.
    std::string strLower = strFresh;
    for (char& c : strLower)
        c = (char)tolower((unsigned char)c);
    SHttpAuthentication server;
    server.ParseHeader("Digest nonce=\"" + strLower + "\"");
    EXPECT_TRUE(server.IsNonceFresh);
}

TEST(HttpAuthentication, ShortAndLongResponseForms)
{
    const std::string strNonce = FormatServerNonce(Now());
    SHttpAuthentication client = MufasaClient(strNonce);
    std::string strShort;
    client.ComputeDigestResponse("GET", "pw", strShort);
    client.qop = "auth";
    client.nc = "00000001";
    client.cnonce = "0a4f113b";
    std::string strLong;
    client.ComputeDigestResponse("GET", "pw", strLong);
    EXPECT_NE(strShort, strLong);

    SHttpAuthentication server;
    server.ParseHeader(DigestHeader(strNonce, "", strShort));
    EXPECT_TRUE(server.CheckDigestResponse("GET", "pw"));
    EXPECT_FALSE(server.CheckDigestResponse("GET", "wrong"));
    EXPECT_FALSE(server.CheckDigestResponse("POST", "pw"));
    server.Clear();
    server.ParseHeader(DigestHeader(strNonce, ", qop=auth, nc=00000001, cnonce=\"0a4f113b\"", strLong));
    EXPECT_TRUE(server.CheckDigestResponse("GET", "pw"));
    // Upper-case hexadecimal is not the same response.
    std::string strUpper = strLong;
    for (char& c : strUpper)
        c = (char)toupper((unsigned char)c);
    server.Clear();
    server.ParseHeader(DigestHeader(strNonce, ", qop=auth, nc=00000001, cnonce=\"0a4f113b\"", strUpper));
    EXPECT_FALSE(server.CheckDigestResponse("GET", "pw"));
}

TEST(HttpAuthentication, ParserCases)
{
    SHttpAuthentication auth;
    // An unclosed quote takes the rest of the value and ends parsing.
    auth.ParseHeader("Digest nc=1, realm=\"open, username=u, nonce=0000000000000000");
    EXPECT_EQ(auth.Scheme, hasDigest);
    EXPECT_EQ(auth.nc, "1");
    EXPECT_EQ(auth.realm, "open, username=u, nonce=0000000000000000");
    EXPECT_EQ(auth.username, "");
    EXPECT_EQ(auth.nonce, "");

    auth.Clear();
    auth.ParseHeader("Digest junk, username=first, algorithm=MD5, username=\"second\", stale=");
    EXPECT_EQ(auth.username, "second");

    // Basic credentials: the password keeps every colon after the first.
    std::string strEncoded;
    Base64EncodeToString("user:pa:ss:", 11, strEncoded);
    auth.Clear();
    auth.ParseHeader("Basic " + strEncoded);
    EXPECT_EQ(auth.Scheme, hasBasic);
    EXPECT_EQ(auth.username, "user");
    EXPECT_EQ(auth.response, "pa:ss:");

    Base64EncodeToString("nocolon", 7, strEncoded);
    auth.Clear();
    auth.ParseHeader("Basic " + strEncoded + ",extra");
    EXPECT_EQ(auth.username, "");
    EXPECT_EQ(auth.response, "");

    auth.Clear();
    auth.ParseHeader("Basic realm=\"user@host\"");
    EXPECT_EQ(auth.realm, "user@host");
    EXPECT_EQ(auth.username, "");

    struct
    {
        const char* szValue;
        EHttpAuthScheme eScheme;
    } schemes[] = {{"Bas realm=\"x\"", hasNone},
                   {"Dig realm=\"x\"", hasNone},
                   {" Basic dXNlcjpwdw==", hasNone},
                   {"basic dXNlcjpwdw==", hasNone},
                   {"Digest ", hasDigest}};
    for (const auto& s : schemes)
    {
        auth.Clear();
        auth.Scheme = hasBasic;
        auth.ParseHeader(s.szValue);
        EXPECT_EQ(auth.Scheme, s.eScheme) << s.szValue;
    }
    // Without a space nothing is parsed.
    auth.Clear();
    auth.Scheme = hasDigest;
    auth.ParseHeader("Basic");
    EXPECT_EQ(auth.Scheme, hasDigest);
}

TEST(HttpAuthentication, FuzzedHeadersNeverFail)
{
    std::mt19937 rng(99);
    const char alphabet[] = "Digest Basic=\", \t\r\nusernamerealmnoncequopcr0123456789ABCDEF:+/";
    const char* prefixes[] = {"Digest ", "Basic ", "", "Basic realm=\""};
    for (int i = 0; i < 20000; ++i)
    {
        std::string strValue = prefixes[rng() % 4];
        const size_t uiLength = rng() % 80;
        for (size_t j = 0; j < uiLength; ++j)
            strValue += alphabet[rng() % (sizeof(alphabet) - 1)];
        SHttpAuthentication auth;
        auth.ParseHeader(strValue);
        EXPECT_LE((int)auth.Scheme, 2);
        EXPECT_FALSE(auth.CheckDigestResponse("GET", "pw") && !auth.IsNonceFresh);
    }
}

TEST(HttpAuthentication, ClientHeaders)
{
    SHttpAuthentication auth;
    std::string strLine = "old";
    EXPECT_FALSE(auth.BuildAuthorizationHeader("GET", "pw", strLine));
    EXPECT_EQ(strLine, "");

    auth.ParseHeader("Basic realm=\"cams\"");
    auth.username = "Aladdin";
    ASSERT_TRUE(auth.BuildAuthorizationHeader("GET", "open sesame", strLine));
    EXPECT_EQ(strLine, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");

    auth.Clear();
    auth.ParseHeader("Digest realm=\"cams\", qop=\"auth,auth-int\", nonce=\"abc\", opaque=\"op\"");
    auth.username = "u";
    auth.uri = "/stream";
    ASSERT_TRUE(auth.BuildAuthorizationHeader("DESCRIBE", "pw", strLine));
    EXPECT_EQ(auth.qop, "auth");
    EXPECT_EQ(auth.nc, "00000001");
    ASSERT_EQ(auth.cnonce.size(), 32u);
    const std::string strCnonce = auth.cnonce;
    std::string strExpected;
    auth.ComputeDigestResponse("DESCRIBE", "pw", strExpected);
    EXPECT_EQ(strLine, "Authorization: Digest username=\"u\", realm=\"cams\", qop=\"auth\", algorithm=\"MD5\", "
                       "uri=\"/stream\", nonce=\"abc\", nc=00000001, cnonce=\"" +
                           strCnonce + "\", opaque=\"op\", response=\"" + strExpected + "\"\r\n");
    ASSERT_TRUE(auth.BuildAuthorizationHeader("DESCRIBE", "pw", strLine));
    EXPECT_EQ(auth.nc, "00000002");
    EXPECT_EQ(auth.cnonce, strCnonce);
    auth.NonceCounter = 0x7FFFFFFF;
    ASSERT_TRUE(auth.BuildAuthorizationHeader("DESCRIBE", "pw", strLine));
    EXPECT_EQ(auth.nc, "80000000");

    auth.Clear();
    auth.ParseHeader("Digest realm=\"r\", nonce=\"n\"");
    auth.username = "u";
    auth.uri = "/";
    ASSERT_TRUE(auth.BuildAuthorizationHeader("GET", "pw", strLine));
    auth.ComputeDigestResponse("GET", "pw", strExpected);
    EXPECT_EQ(strLine, "Authorization: Digest username=\"u\", realm=\"r\", algorithm=\"MD5\", uri=\"/\", nonce=\"n\", "
                       "response=\"" + strExpected + "\"\r\n");
}

TEST(HttpAuthentication, UnauthorizedReplies)
{
    std::string strReply = "untouched";
    ASSERT_TRUE(BuildHttpUnauthorizedReply("user@cams", hasBasic, "text/html", "<p>é</p>", strReply));
    EXPECT_EQ(strReply, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"user@cams\"\r\n"
                        "Content-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>é</p>");
    ASSERT_TRUE(BuildRtspUnauthorizedReply(4000000000u, "user", hasDigest, strReply));
    const std::string strPrefix =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 4000000000\r\nWWW-Authenticate: Digest realm=\"user\",qop=\"auth\",nonce=\"";
    ASSERT_EQ(strReply.substr(0, strPrefix.size()), strPrefix);
    EXPECT_EQ(strReply.size(), strPrefix.size() + 16 + 5);
    EXPECT_EQ(strReply.substr(strReply.size() - 5), "\"\r\n\r\n");
    // The nonce just issued is fresh when it comes back.
    SHttpAuthentication auth;
    auth.ParseHeader("Digest nonce=\"" + strReply.substr(strPrefix.size(), 16) + "\"");
    EXPECT_TRUE(auth.IsNonceFresh);

    strReply = "untouched";
    EXPECT_FALSE(BuildHttpUnauthorizedReply("r", 3, "text/plain", "", strReply));
    EXPECT_FALSE(BuildRtspUnauthorizedReply(1, std::string(1010, 'r'), hasBasic, strReply));
    EXPECT_EQ(strReply, "untouched");
    // "Basic realm=\"\"" is 14 characters: a realm of 1009 makes 1023.
    EXPECT_TRUE(BuildRtspUnauthorizedReply(1, std::string(1009, 'r'), hasBasic, strReply));
}

// curl as the client of a minimal loopback server that challenges with our
// builders and checks with our record.
namespace
{
struct SLoopbackServer
{
    int iListener = -1;
    int iPort = 0;
    std::atomic<int> iGranted{0};
    std::atomic<int> iRefused{0};
    std::string strPassword;
    int iScheme = hasDigest;

    bool Start()
    {
        iListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(iListener, (sockaddr*)&address, sizeof(address)) != 0 || listen(iListener, 4) != 0)
            return false;
        socklen_t uiLength = sizeof(address);
        getsockname(iListener, (sockaddr*)&address, &uiLength);
        iPort = ntohs(address.sin_port);
        return true;
    }

    static bool ReadRequest(int iSocket, std::string& strRequest)
    {
        strRequest.clear();
        char buffer[4096];
        while (strRequest.find("\r\n\r\n") == std::string::npos)
        {
            pollfd fd{iSocket, POLLIN, 0};
            if (poll(&fd, 1, 5000) <= 0)
                return false;
            const ssize_t n = recv(iSocket, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            strRequest.append(buffer, (size_t)n);
        }
        return true;
    }

    void Serve()
    {
        for (int iConnection = 0; iConnection < 3; ++iConnection)
        {
            pollfd fd{iListener, POLLIN, 0};
            if (poll(&fd, 1, 10000) <= 0)
                return;
            const int iSocket = accept(iListener, nullptr, nullptr);
            std::string strRequest;
            bool bDone = false;
            while (!bDone && ReadRequest(iSocket, strRequest))
            {
                const size_t uiHeader = strRequest.find("\r\nAuthorization: ");
                std::string strReply;
                if (uiHeader == std::string::npos)
                {
                    BuildHttpUnauthorizedReply("user@127.0.0.1", iScheme, "text/plain", "who?", strReply);
                }
                else
                {
                    const size_t uiStart = uiHeader + 17;
                    const size_t uiEnd = strRequest.find("\r\n", uiStart);
                    SHttpAuthentication auth;
                    auth.ParseHeader(strRequest.substr(uiStart, uiEnd - uiStart));
                    bool bGranted = false;
                    if (auth.Scheme == hasDigest)
                        bGranted = auth.username == "kim" && auth.CheckDigestResponse("GET", strPassword);
                    else if (auth.Scheme == hasBasic)
                        bGranted = auth.username == "kim" && auth.response == strPassword;
                    (bGranted ? iGranted : iRefused)++;
                    strReply = bGranted ? "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngranted"
                                        : "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nrefused";
                    bDone = true;
                }
                if (send(iSocket, strReply.data(), strReply.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
            close(iSocket);
            if (bDone)
                return;
        }
    }
};

std::string RunCurl(const std::string& strArguments)
{
    std::string strOutput;
    FILE* pPipe = popen(("curl -s --max-time 10 " + strArguments + " 2>&1").c_str(), "r");
    if (!pPipe)
        return strOutput;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
        strOutput.append(buffer, n);
    pclose(pPipe);
    return strOutput;
}
}

TEST(HttpAuthentication, CurlDigestAndBasicClients)
{
    struct
    {
        int iScheme;
        const char* szOption;
        const char* szUserPassword;
        const char* szExpected;
    } cases[] = {
        {hasDigest, "--digest", "kim:s3cret:x", "granted"},
        {hasDigest, "--digest", "kim:wrong", "refused"},
        {hasBasic, "--basic", "kim:s3cret:x", "granted"},
    };
    for (const auto& c : cases)
    {
        SLoopbackServer server;
        server.strPassword = "s3cret:x";
        server.iScheme = c.iScheme;
        ASSERT_TRUE(server.Start());
        std::thread thread([&server] { server.Serve(); });
        const std::string strOutput = RunCurl(std::string(c.szOption) + " -u '" + c.szUserPassword +
                                              "' http://127.0.0.1:" + std::to_string(server.iPort) + "/dir/index.html");
        thread.join();
        close(server.iListener);
        EXPECT_EQ(strOutput, c.szExpected) << c.szOption << " " << c.szUserPassword;
    }
}
