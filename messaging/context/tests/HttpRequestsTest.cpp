// The HTTP and RTSP reader of a text link, its guards, the Range parser and
// the reply writers.

#include "ContextTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace
{
// Writes each request the reader hands over as one line of text, so a test can compare the whole
// sequence, headers included. It never replies, so any output on the link comes from the reader
// itself or from a direct call of the test.
class CHttpHub : public CRecordingHub
{
public:
    bool HandleHTTPGet(CMessagingConnectionContext* pContext, const std::string& url, bool bSendBody) override
    {
        Record(std::string(bSendBody ? "GET " : "HEAD ") + url + Headers(pContext));
        return true;
    }
    // An empty body arrives as a null pointer with length 0 and is recorded as "null", which keeps
    // it apart from a body with that length missing.
    bool HandleHTTPPost(CMessagingConnectionContext* pContext, const std::string& url, const uint8_t* pBody,
                        int32_t iLength) override
    {
        Record("POST " + url + " " + std::to_string(iLength) + " " +
               (pBody ? std::string(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iLength)) : "null") +
               Headers(pContext));
        return true;
    }
    // Asked when the announced body is over the plain limit, before the body has come. The answer
    // decides between reading on and a 413 reply.
    bool DispatchWebExtensionRequest(CMessagingConnectionContext*, const std::string& url, int64_t llLength) override
    {
        Record("large " + url + " " + std::to_string(llLength));
        return m_bAllowLarge;
    }
    // Records both the shortened path and the full URL kept in the context, so a test sees how one
    // was cut from the other.
    bool HandleRTSPRequest(CMessagingConnectionContext* pContext, int32_t iMethod, const std::string& url) override
    {
        Record("RTSP " + std::to_string(iMethod) + " " + url + " | " + pContext->m_szRequestURL);
        return true;
    }
    // Leaves out empty fields, so a case lists only what its request set. The version is the
    // exception: it follows the product even when empty.
    static std::string Headers(CMessagingConnectionContext* pContext)
    {
        const SHTTPRequest& request = *pContext->m_pHttpRequest;
        std::string strText;
        if (!request.m_strHost.empty())
            strText += " host=" + request.m_strHost;
        if (!request.m_strBoundary.empty())
            strText += " boundary=" + request.m_strBoundary;
        if (!request.m_strClientProduct.empty())
            strText += " product=" + request.m_strClientProduct + " version=" + request.m_strClientVersion;
        return strText;
    }
    bool m_bAllowLarge = false;
};

// A server-side HTTP link fed by the test.
struct SHttpLink
{
    // Sets the format by hand, so the first bytes go straight to the HTTP reader without format
    // detection.
    explicit SHttpLink(CHttpHub& hub) : m_Link(hub) { m_Link.m_pContext->m_cfConnectionFormat = cfHttp; }
    // Makes the bytes available and runs the reader once with the step lock held. The result is
    // the reader's own: the tests expect false when a request is refused and the link closes.
    bool Feed(const std::string& strBytes)
    {
        m_Link.m_pConnection->Arrive(strBytes);
        CMutualExclusionLock lock(m_Link.m_pContext->m_mxStep);
        return m_Link.m_pContext->ReadHTTPConnection();
    }
    CMessagingConnectionContext* Context() { return m_Link.m_pContext; }
    std::string Output() { return m_Link.m_pConnection->m_strOutput; }
    bool Closed() { return m_Link.m_pContext->m_pbsrReader == nullptr; }
    SAcceptedLink m_Link;
};

// The limits are shared by the whole process, so a test that changes them must hold one of these.
// The destructor also runs when an ASSERT leaves the test early. The numbers must match the
// regular limits, because later tests run with them.
struct SWebLimitsRestore
{
    ~SWebLimitsRestore()
    {
        SWebLimits& limits = GetWebLimits();
        limits.m_iHeaderLines = 100;
        limits.m_iHeaderSeconds = 10;
        limits.m_iBodyIdleSeconds = 30;
        limits.m_iPlainBodyBytes = 4096;
    }
};
} // namespace

TEST(HttpRequests, RequestLinesHeadersAndBodiesDispatchAsReceived)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_strInput;
        // In "lower case length" the five body bytes are "GET /", and the remaining "x HTTP/1.1"
        // is no request, so one event results. A POST without a length counts as having an empty
        // body. "Mozilla (X11)" keeps the space before the bracket in the product, hence the two
        // spaces before "version". For OPTIONS the target stays "* RTSP/1.0" and the stored URL is
        // empty, while DESCRIBE loses scheme, host and port.
        std::vector<std::string> m_Expected;
    } cases[] = {
        {"get", "GET /a HTTP/1.1\r\nHost: h:1\r\n\r\n", {"GET /a host=h:1"}},
        {"head", "HEAD /a?b=c HTTP/1.1\r\n\r\n", {"HEAD /a?b=c"}},
        {"lf only", "GET /a HTTP/1.0\nHost: x\n\n", {"GET /a host=x"}},
        {"post body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"POST /p 5 hello"}},
        {"post empty", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {"POST /p 0 null"}},
        // Header names in any letter case: a body is never taken for a request.
        {"lower case length", "POST /p HTTP/1.1\r\ncontent-length: 5\r\nHOST: z\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
         {"POST /p 5 GET / host=z"}},
        {"boundary", "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n",
         {"POST /u 0 null boundary=XyZ"}},
        {"agent slash", "GET /a HTTP/1.1\r\nUser-Agent: curl/8.1 extra\r\n\r\n", {"GET /a product=curl version=8.1"}},
        {"agent comment", "GET /a HTTP/1.1\r\nUser-Agent: Mozilla (X11)\r\n\r\n", {"GET /a product=Mozilla  version=X11"}},
        {"agent plain", "GET /a HTTP/1.1\r\nUser-Agent: Thing\r\n\r\n", {"GET /a product=Thing version="}},
        {"unknown method", "PUT /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", {"GET /b"}},
        {"pipelined", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nPOST /3 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
         {"GET /1", "GET /2", "POST /3 1 x"}},
        {"long line dropped", "GET /a HTTP/1.1\r\nX-Long: " + std::string(1001, 'x') + "\r\nHost: k\r\n\r\n",
         {"GET /a host=k"}},
        {"options", "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", {"RTSP 1 * RTSP/1.0 | "}},
        {"describe", "DESCRIBE rtsp://host:554/stream/a.sdp RTSP/1.0\r\nCSeq: 3\r\n\r\n",
         {"RTSP 2 /stream/a.sdp | rtsp://host:554/stream/a.sdp"}},
        {"record", "RECORD rtsp://host/x RTSP/1.0\r\n\r\n", {}},
    };
    for (const SCase& c : cases)
    {
        CHttpHub hub;
        SHttpLink link(hub);
        EXPECT_TRUE(link.Feed(c.m_strInput)) << c.m_szName;
        EXPECT_EQ(hub.Events(), c.m_Expected) << c.m_szName;
        // Nothing is written, not even for the unknown method PUT or for RECORD: they are passed
        // over in silence.
        EXPECT_EQ(link.Output(), "") << c.m_szName;
    }
}

TEST(HttpRequests, LinkClosesAfterTheReplyWhenTheRequestAsksForIt)
{
    struct SCase
    {
        const char* m_szRequest;
        // HTTP/1.0 closes by default and HTTP/1.1 stays open; the Connection header turns each
        // default round, with its name in any letter case.
        bool m_bCloses;
    } cases[] = {
        {"GET /a HTTP/1.0\r\n\r\n", true},
        {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nconnection: close\r\n\r\n", true},
    };
    for (const SCase& c : cases)
    {
        CHttpHub hub;
        SHttpLink link(hub);
        link.Feed(c.m_szRequest);
        // The request only marks the link for closing. Closing at this point would lose the reply.
        EXPECT_FALSE(link.Closed()) << c.m_szRequest;
        link.Context()->SendHTTPTextReply(404, "Not Found");
        EXPECT_EQ(link.Closed(), c.m_bCloses) << c.m_szRequest;
    }
}

TEST(HttpRequests, RtspRequestLineSwitchesTheLinkAndTheTitleLeavesOutTheQuery)
{
    CHttpHub hub;
    SHttpLink link(hub);
    link.Feed("GET /userlogin?username=a&password=secret HTTP/1.1\r\n\r\n");
    // Narrows character by character, which is enough because the expected title is plain ASCII.
    std::string strTitle(link.Context()->m_wszTitle.begin(), link.Context()->m_wszTitle.end());
    // The title ends before the question mark, so the password in the query does not show up in
    // it.
    EXPECT_EQ(strTitle, "/userlogin");
    // RECORD causes no hub event, yet its request line alone turns the link from cfHttp to cfRtsp.
    link.Feed("RECORD rtsp://h/x RTSP/1.0\r\n\r\n");
    EXPECT_EQ(link.Context()->m_cfConnectionFormat, cfRtsp);
}

TEST(HttpRequests, BodyOverTheLimitIsRefusedAtOnceUnlessAnExtensionWantsIt)
{
    {
        CHttpHub hub;
        SHttpLink link(hub);
        // One byte over the plain limit of 4096. No body byte is sent, so the refusal rests on the
        // header alone.
        EXPECT_FALSE(link.Feed("POST /x HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"));
        // The length 19 is 17 characters of text and the line end of 2.
        EXPECT_EQ(link.Output(),
                  "HTTP/1.1 413 content too large\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
                  "content too large\r\n");
        EXPECT_EQ(hub.Events(), (std::vector<std::string>{"large /x 4097"}));
        EXPECT_TRUE(link.Closed());
    }
    {
        CHttpHub hub;
        hub.m_bAllowLarge = true;
        SHttpLink link(hub);
        // 5000 is over the plain limit, but the hub agrees to it. The pieces are 100, 4000 and 900
        // bytes.
        const std::string strBody(5000, 'b');
        // The body arrives in three pieces; the request is dispatched once.
        EXPECT_TRUE(link.Feed("POST /x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + strBody.substr(0, 100)));
        EXPECT_TRUE(link.Feed(strBody.substr(100, 4000)));
        // The one event is the question about the large body; after 4100 of 5000 bytes the POST
        // itself must still wait.
        EXPECT_EQ(hub.Events().size(), 1u);
        EXPECT_TRUE(link.Feed(strBody.substr(4100)));
        ASSERT_EQ(hub.Events().size(), 2u);
        EXPECT_EQ(hub.Events()[1], "POST /x 5000 " + strBody);
    }
    {
        CHttpHub hub;
        SHttpLink link(hub);
        // 10^12 bytes announced: nobody is asked to hold that much.
        EXPECT_FALSE(link.Feed("POST /x HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n"));
        // Not even the "large" question is recorded: a length this big is refused before the hub
        // is asked, so m_bAllowLarge could not let it in.
        EXPECT_EQ(hub.Events(), std::vector<std::string>{});
        EXPECT_EQ(link.Output().substr(0, 13), "HTTP/1.1 413 ");
    }
}

TEST(HttpRequests, MalformedFramingIsAnsweredAndTheLinkCloses)
{
    SWebLimitsRestore restore;
    // The request line and 101 header lines: one too many.
    std::string strManyLines = "GET /a HTTP/1.1\r\n";
    // The limit is 100 header lines and the request line does not count towards it, as the last
    // part of this test shows.
    for (int i = 0; i < 101; ++i)
        strManyLines += "X-H: 1\r\n";
    strManyLines += "\r\n";
    // A chunked body is not decoded but answered with 411. A length must consist of digits and fit
    // the number type: "12a" and "-1" fail on the first rule, and twenty nines on the second,
    // being above the 64-bit maximum of about 1.8 * 10^19.
    struct SCase
    {
        std::string m_strInput;
        const char* m_szStatus;
    } cases[] = {
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411 Length Required"},
        {"POST /a HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {strManyLines, "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const SCase& c : cases)
    {
        CHttpHub hub;
        SHttpLink link(hub);
        EXPECT_FALSE(link.Feed(c.m_strInput)) << c.m_szStatus;
        EXPECT_EQ(link.Output().substr(0, strlen(c.m_szStatus)), c.m_szStatus);
        // Bytes after the faulty header must not be read as a further request, and the faulty
        // request must not reach the hub.
        EXPECT_EQ(hub.Events(), std::vector<std::string>{}) << c.m_szStatus;
        EXPECT_TRUE(link.Closed());
    }
    // One line fewer passes.
    CHttpHub hub;
    SHttpLink link(hub);
    const size_t uiFirst = strManyLines.find("X-H: 1\r\n");
    // Cuts out one "X-H: 1" line, 8 characters with its line end, which leaves exactly 100.
    EXPECT_TRUE(link.Feed(strManyLines.substr(0, uiFirst) + strManyLines.substr(uiFirst + 8)));
    EXPECT_EQ(hub.Events(), std::vector<std::string>{"GET /a"});
}

TEST(HttpRequests, SlowHeaderAndStalledBodyPassTheirDeadlines)
{
    SWebLimitsRestore restore;
    // With a limit of 0 seconds any measurable wait is too long, so a sleep of 5 ms is enough to
    // pass it.
    GetWebLimits().m_iHeaderSeconds = 0;
    GetWebLimits().m_iBodyIdleSeconds = 0;
    CHttpHub hub;
    SHttpLink link(hub);
    // A link on which no request has begun has no deadline, even with both limits at 0.
    EXPECT_FALSE(link.Context()->CheckHTTPDeadlines());
    // Stops inside a header name, so the wait counts against the header limit.
    link.Feed("GET /a HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(link.Context()->CheckHTTPDeadlines());
    // Completes the first request and begins a second one whose body has 3 of its 10 bytes, so the
    // wait now counts against the body limit.
    link.Feed("st: x\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(link.Context()->CheckHTTPDeadlines());
    // The header limit is still 0, so a false result shows that a link in the middle of a body is
    // judged by the body limit alone.
    GetWebLimits().m_iBodyIdleSeconds = 30;
    EXPECT_FALSE(link.Context()->CheckHTTPDeadlines());
}

TEST(HttpRequests, EveryChunkingGivesTheSameDispatches)
{
    // Mixes a request without a body, one with a body and one with bare line feeds, so that the
    // splits fall inside every kind of element.
    const std::string strInput =
        "GET /one HTTP/1.1\r\nHost: a\r\nCookie: usid=x\r\n\r\n"
        "POST /two HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\npayload"
        "HEAD /three HTTP/1.1\n\n";
    CHttpHub reference;
    {
        SHttpLink link(reference);
        link.Feed(strInput);
    }
    // Guards the comparisons below, which would also hold if nothing were dispatched at all.
    ASSERT_EQ(reference.Events().size(), 3u);
    // Split at every byte.
    for (size_t uiSplit = 1; uiSplit < strInput.size(); ++uiSplit)
    {
        // A new hub and link for each split, so no reader state carries over from the one before.
        CHttpHub hub;
        SHttpLink link(hub);
        link.Feed(strInput.substr(0, uiSplit));
        link.Feed(strInput.substr(uiSplit));
        ASSERT_EQ(hub.Events(), reference.Events()) << uiSplit;
    }
    // One byte at a time.
    CHttpHub hub;
    SHttpLink link(hub);
    // The reader runs after each byte and must keep a half-read line, header or body between
    // calls.
    for (char c : strInput)
        link.Feed(std::string(1, c));
    EXPECT_EQ(hub.Events(), reference.Events());
}

// A line past the cap is lost whole however TCP split it: its tail is never
// read as a header of its own, nor a request line's tail as an RTSP one.
TEST(HttpRequests, ALineTooLongIsLostWholeAtEverySplit)
{
    // Long enough to pass the cap on a line by itself, whatever stands before or after it.
    const std::string strPad(1100, 'x');
    // No line end comes before "Host: evil", so it belongs to the padded line. A reader that
    // dropped the start and then began afresh would take it for a header when the split falls just
    // before it. In the second input the tail " RTSP/1.0" could switch the link in the same way.
    const std::string inputs[] = {
        "GET /one HTTP/1.1\r\nX-Pad: " + strPad + "Host: evil\r\nHost: good\r\n\r\nGET /two HTTP/1.1\r\n\r\n",
        "GET /" + strPad + " RTSP/1.0\r\nGET /three HTTP/1.1\r\n\r\n",
    };
    // Matched to the inputs by index.
    const std::vector<std::string> expected[] = {{"GET /one host=good", "GET /two"}, {"GET /three"}};
    for (size_t uiCase = 0; uiCase < std::size(inputs); ++uiCase)
    {
        const std::string& strInput = inputs[uiCase];
        {
            CHttpHub hub;
            SHttpLink link(hub);
            link.Feed(strInput);
            ASSERT_EQ(hub.Events(), expected[uiCase]) << uiCase;
        }
        for (size_t uiSplit = 1; uiSplit < strInput.size(); ++uiSplit)
        {
            CHttpHub hub;
            SHttpLink link(hub);
            link.Feed(strInput.substr(0, uiSplit));
            link.Feed(strInput.substr(uiSplit));
            ASSERT_EQ(hub.Events(), expected[uiCase]) << uiCase << " split at " << uiSplit;
            // The events alone would not show a wrong switch to RTSP, so the format is checked at
            // each split too.
            ASSERT_EQ(link.Context()->m_cfConnectionFormat, cfHttp) << uiCase << " split at " << uiSplit;
        }
    }
}

TEST(HttpRequests, RangeTextsParse)
{
    // The count includes both ends: 100-199 gives 199 - 100 + 1 = 100, and 0-0 gives 1. A count of
    // 0 means up to the end. For a suffix such as -50 the first position is 0 and the count is the
    // number of last bytes. 0-18446744073709551615 is refused because its count would be 2^64, one
    // more than 64 bits hold.
    struct SCase
    {
        const char* m_szRange;
        bool m_bValid;
        uint64_t m_ullFirst;
        uint64_t m_ullCount;
        bool m_bSuffix;
    } cases[] = {
        {"bytes=100-199", true, 100, 100, false},
        {"bytes=100-", true, 100, 0, false},
        {"bytes=-50", true, 0, 50, true},
        {"bytes=0-0", true, 0, 1, false},
        {"bytes=200-100", false, 0, 0, false},
        {"items=0-10", false, 0, 0, false},
        {"bytes=-", false, 0, 0, false},
        {"bytes=1-2,4-5", false, 0, 0, false},
        {"bytes= 1-2", false, 0, 0, false},
        {"bytes=x-2", false, 0, 0, false},
        {"bytes=5000000000-5000000009", true, 5000000000ull, 10, false},
        {"bytes=0-18446744073709551615", false, 0, 0, false},
        {"bytes=18446744073709551616-", false, 0, 0, false},
        {"bytes", false, 0, 0, false},
    };
    for (const SCase& c : cases)
    {
        // Preset to values no case expects together, so the checks also show that a refused text
        // sets the results to 0, 0 and false.
        uint64_t ullFirst = 9;
        uint64_t ullCount = 9;
        bool bSuffix = true;
        EXPECT_EQ(ParseHTTPRangeText(c.m_szRange, &ullFirst, &ullCount, &bSuffix), c.m_bValid) << c.m_szRange;
        EXPECT_EQ(ullFirst, c.m_ullFirst) << c.m_szRange;
        EXPECT_EQ(ullCount, c.m_ullCount) << c.m_szRange;
        EXPECT_EQ(bSuffix, c.m_bSuffix) << c.m_szRange;
    }
}

TEST(HttpRequests, ReplyWritersHaveTheirExactForm)
{
    CHttpHub hub;
    SHttpLink link(hub);
    CMessagingConnectionContext* pContext = link.Context();
    CMemoryConnection* pConnection = link.m_Link.m_pConnection;
    pContext->SendHTTPTextReply(404, "Not Found");
    EXPECT_EQ(pConnection->m_strOutput,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nNot Found\r\n");
    // The connection collects all output, so it is emptied before each writer to compare one reply
    // alone.
    pConnection->m_strOutput.clear();
    pContext->m_iRTSPCSeq = 3;
    pContext->SendRTSPReply(nullptr);
    EXPECT_EQ(pConnection->m_strOutput, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    pConnection->m_strOutput.clear();
    // The first flag leaves out the body but keeps its length of 3, as a HEAD reply needs. Its
    // sense is the reverse of bSendBody in HandleHTTPGet. The last flag adds the headers against
    // caching.
    pContext->SendHTTPContent("text/plain", true, "abc", 3, false);
    EXPECT_EQ(pConnection->m_strOutput, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
    pConnection->m_strOutput.clear();
    pContext->SendHTTPContent("text/plain", false, "abc", 3, true);
    EXPECT_EQ(pConnection->m_strOutput,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nCache-Control: no-cache, no-store, "
              "max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\nabc");
    pConnection->m_strOutput.clear();
    // The address stands inside an attribute in single quotes, so the apostrophe has to be escaped
    // as well as the angle brackets, or the text could end the attribute.
    pContext->SendHTMLStatusPage(0, "x'><script>", true);
    EXPECT_NE(pConnection->m_strOutput.find("content='0;url=x&apos;&gt;&lt;script&gt;'"), std::string::npos);
    pConnection->m_strOutput.clear();
    pContext->SendHTMLPage("<b>", true);
    EXPECT_NE(pConnection->m_strOutput.find("<h1>Error: &lt;b&gt;</h1>"), std::string::npos);
}

TEST(HttpRequests, RangeOfTheCurrentRequest)
{
    CHttpHub hub;
    SHttpLink link(hub);
    uint64_t ullFirst = 1;
    uint64_t ullCount = 1;
    // Without a request there is no range to report.
    EXPECT_FALSE(link.Context()->ParseHTTPRangeRequest(&ullFirst, &ullCount));
    // The empty line that ends the header is held back, so the request is still being read and its
    // Range is at hand.
    link.Feed("GET /f HTTP/1.1\r\nRange: bytes=10-19\r\n");
    EXPECT_TRUE(link.Context()->ParseHTTPRangeRequest(&ullFirst, &ullCount));
    EXPECT_EQ(ullFirst, 10u);
    EXPECT_EQ(ullCount, 10u);
}
