// Text requests on a link: HTTP from browsers and web clients, RTSP from
// players, and the replies to the server's own HTTP and RTSP requests. One
// request is read into the link's SHTTPRequest and handed to the hub; the
// reply writers below answer on the link.

#include "messaging/context/MessagingConnectionContext.h"

#include "documents/XMLDocument.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "messaging/context/ConnectionContextHub.h"

#include <chrono>
#include <cstring>
#include <limits>

namespace
{
// Ends in a line break of its own, so that SendHTTPContentHeader can put it, or nothing, right
// before the empty line that closes the header.
constexpr char NO_CACHE_LINES[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
constexpr char SERVER_VERSION_TEXT[] = "7.1.0.0";
// A body read per pass: the link's other work is not held up by one upload.
constexpr int BODY_READ_STEP = 65536;

// One callback for all links, null until SetExtensionSlotClosing is called; atomic, so that it can
// be set while another thread closes a link.
std::atomic<CMessagingConnectionContext::PFN_EXTENSION_SLOT_CLOSING> g_pfnExtensionSlotClosing{nullptr};

// Deadlines are measured on the steady clock, which a change of the system time does not move. The
// request record uses 0 for "not started".
int64_t SteadyMs()
{
    TRACE_FRAME("HTTPR::SM");
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StartsWith(const std::string& strText, const char* szPrefix)
{
    TRACE_FRAME("HTTPR::SW");
    // A text shorter than the prefix compares unequal, so no length check is needed. Letter case
    // counts here, unlike in StartsWithName.
    return strText.compare(0, strlen(szPrefix), szPrefix) == 0;
}

// Header names are compared without regard to ASCII letter case: proxies and
// many clients send them in lower case, and a Content-Length that went
// unseen would make a body pass for the next request.
bool StartsWithName(const std::string& strText, const char* szName)
{
    TRACE_FRAME("HTTPR::SWN");
    const size_t uiLength = strlen(szName);
    if (strText.size() < uiLength)
        return false;
    for (size_t i = 0; i < uiLength; ++i)
    {
        // The casts matter: tolower is undefined for negative values, which a plain char above 127
        // can be.
        if (tolower(static_cast<unsigned char>(strText[i])) != tolower(static_cast<unsigned char>(szName[i])))
            return false;
    }
    return true;
}

// Only the text is lowered, so szWord must be given in lower case. It matches anywhere:
// "Keep-Alive, Close" contains "close".
bool ContainsWord(const std::string& strText, const char* szWord)
{
    TRACE_FRAME("HTTPR::CW");
    std::string strLower(strText);
    ToLowerString(strLower);
    return strLower.find(szWord) != std::string::npos;
}

// The text from iOffset to the next space (to the end without one).
std::string TextToSpace(const std::string& strLine, size_t uiOffset)
{
    TRACE_FRAME("HTTPR::TTS");
    // An offset past the end yields an empty text here, where substr would throw.
    if (uiOffset >= strLine.size())
        return std::string();
    const size_t uiSpace = strLine.find(' ', uiOffset);
    return strLine.substr(uiOffset, uiSpace == std::string::npos ? std::string::npos : uiSpace - uiOffset);
}

// Plain decimal digits into an unsigned 64-bit value; false for anything
// else, an empty text or an overflow.
bool ParseDigits(const char* pBegin, const char* pEnd, uint64_t* pullValue)
{
    TRACE_FRAME("HTTPR::PD");
    // pullValue is written only on success, so a caller's value survives a failed parse.
    if (pBegin == pEnd)
        return false;
    uint64_t ullValue = 0;
    for (const char* p = pBegin; p != pEnd; ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t ullDigit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, since unsigned overflow wraps silently. With
        // 1844674407370955161 read so far, a further 5 gives exactly the 64-bit maximum and
        // passes, while a 6 is refused.
        if (ullValue > (std::numeric_limits<uint64_t>::max() - ullDigit) / 10)
            return false;
        ullValue = ullValue * 10 + ullDigit;
    }
    *pullValue = ullValue;
    return true;
}

// A status code after the first space following offset 5.
int32_t ParseStatusCode(const std::string& strLine)
{
    TRACE_FRAME("HTTPR::PSC");
    // For "RTSP/1.0 200 OK" the space is found at 8 and strtol reads 200 from offset 9, stopping
    // at the next space. Without a space, or without digits after it, the code is 0.
    const size_t uiSpace = strLine.find(' ', 5);
    if (uiSpace == std::string::npos)
        return 0;
    return static_cast<int32_t>(strtol(strLine.c_str() + uiSpace + 1, nullptr, 10));
}

std::string EscapedForHTML(const char* szText)
{
    TRACE_FRAME("HTTPR::EFHTML");
    // Null is taken as an empty text, so the page writers can pass their arguments on unchecked.
    std::string strText = szText ? szText : "";
    EscapeXMLText(strText);
    return strText;
}

struct SRTSPMethodPrefix
{
    const char* m_szPrefix;
    int32_t m_iMethod;
};
const SRTSPMethodPrefix g_aRTSPMethods[] = {
    {"DESCRIBE rtsp://", RTSP_METHOD_DESCRIBE},
    {"SETUP rtsp://", RTSP_METHOD_SETUP},
    {"TEARDOWN rtsp://", RTSP_METHOD_TEARDOWN},
    {"PLAY rtsp://", RTSP_METHOD_PLAY},
    {"GET_PARAMETER rtsp://", RTSP_METHOD_GET_PARAMETER},
    {"SET_PARAMETER rtsp://", RTSP_METHOD_SET_PARAMETER},
};
} // namespace

SWebLimits& GetWebLimits()
{
    TRACE_FRAME("HTTPR::GWL");
    // Created on first use, which the language makes thread-safe, and shared by all links. Its
    // values are read with relaxed loads, so a changed limit takes effect without a lock.
    static SWebLimits limits;
    return limits;
}

// Readies the record for the next request on the same link. The body buffer is left as it is, to
// be reused, so its size says nothing about the current body; m_llContentLength does. m_bHTTP10 is
// left too, because every GET, POST or HEAD line sets it anew.
void SHTTPRequest::Reset()
{
    TRACE_FRAME("HTTPR::R");
    m_bBodyBuffered = false;
    m_bBodyExpected = true;
    ehttpoCurrentObject = 0;
    m_iRTSPMethod = 0;
    m_iHTTPMethod = 0;
    m_iOutgoingRequestKind = 0;
    m_llContentLength = 0;
    m_llBodyRead = 0;
    m_iStatusCode = 0;
    for (std::string* pText : {&m_strLine, &m_strURL, &m_strClientProduct, &m_strClientVersion, &m_strTransport,
                               &m_strBoundary, &m_strHost, &m_strAuthorization, &m_strRange, &m_strCookie,
                               &m_strUpgrade, &m_strWebSocketKey, &m_strWebSocketProtocol, &m_strConnection,
                               &m_strOrigin})
        pText->clear();
    m_iHeaderLines = 0;
    m_bBodyDecided = false;
    m_bChunked = false;
    m_bBadLength = false;
    // Zero keeps the header deadline off while a kept-open link waits between requests.
    m_llFirstByteMs = 0;
    m_llBodyProgressMs = 0;
}

// Reads a single byte range. "bytes=0-499" gives first 0 and count 500; "bytes=500-" gives first
// 500 and count 0, which stands for "to the end"; "bytes=-500" gives count 500 with the suffix
// flag set. After a failure all three outputs are zero or false. A list such as "bytes=0-1,5-6"
// fails, because the text after the first dash is not all digits.
bool ParseHTTPRangeText(const std::string& strRange, uint64_t* pullFirst, uint64_t* pullCount, bool* pbSuffix)
{
    TRACE_FRAME("ParseHTTPRangeText");
    *pullFirst = 0;
    *pullCount = 0;
    *pbSuffix = false;
    // The shortest range has two characters after "bytes=", such as "5-" or "-5", hence 8.
    if (strRange.size() < 8 || !StartsWith(strRange, "bytes="))
        return false;
    const char* pBegin = strRange.c_str() + 6;
    const char* pEnd = strRange.c_str() + strRange.size();
    const char* pDash = static_cast<const char*>(memchr(pBegin, '-', static_cast<size_t>(pEnd - pBegin)));
    if (!pDash)
        return false;
    uint64_t ullFirst = 0;
    uint64_t ullLast = 0;
    // No digits before the dash: a suffix range. A suffix of zero bytes asks for nothing and is
    // refused.
    if (pDash == pBegin)
    {
        // The last N bytes.
        if (!ParseDigits(pDash + 1, pEnd, &ullLast) || ullLast == 0)
            return false;
        *pullCount = ullLast;
        *pbSuffix = true;
        return true;
    }
    if (!ParseDigits(pBegin, pDash, &ullFirst))
        return false;
    // An open end leaves the count at zero, which callers must not take for an empty range.
    if (pDash + 1 == pEnd)
    {
        *pullFirst = ullFirst;
        return true;
    }
    // The range 0 to the 64-bit maximum holds one byte more than a 64-bit count can, so its count
    // would wrap to 0 and read as an open end. It is refused along with a reversed range.
    if (!ParseDigits(pDash + 1, pEnd, &ullLast) || ullLast < ullFirst ||
        ullLast - ullFirst == std::numeric_limits<uint64_t>::max())
        return false;
    *pullFirst = ullFirst;
    *pullCount = ullLast - ullFirst + 1;
    return true;
}

// ---- Reading ----

bool CMessagingConnectionContext::ReadHTTP()
{
    TRACE_FRAME("MCC::RHTTP");
    // A step that waits for more input is a success too; only a negative result tells the caller
    // that the link is done.
    return ReadHTTPStep() >= 0;
}

bool CMessagingConnectionContext::ReadHTTPConnection()
{
    TRACE_FRAME("MCC::RHTTPC");
    while (true)
    {
        // A step returns 1 after a whole request, 0 when it needs more input and -1 when the link
        // is to end.
        const int iStep = ReadHTTPStep();
        if (iStep < 0)
            return false;
        // Pipelined requests already buffered would wait for input that
        // never comes: read them now.
        if (iStep == 0 || !m_pbsrReader || m_pbsrReader->GetUnreadCount() == 0)
            return true;
        // A handler may have switched the link to another format, and then the bytes still
        // buffered are no longer text requests for this loop.
        if ((m_cfConnectionFormat != cfHttp && m_cfConnectionFormat != cfRtsp &&
             m_cfConnectionFormat != cfWebRequest1) ||
            IsHubStopping())
            return true;
    }
}

// Takes one request as far as the buffered bytes allow. The record keeps the partial line, the
// phase and the body count, so a later call goes on where this one stopped. The lines come first,
// then a single decision about the body, then the body itself, and only then the handlers.
int CMessagingConnectionContext::ReadHTTPStep()
{
    TRACE_FRAME("MCC::RHTTPS");
    // Held locally for this pass; handlers may end the link, so the member is looked at again at
    // the end.
    CBufferedStreamReader* pReader = m_pbsrReader;
    if (!pReader)
        return -1;
    // Made on the first read. A handler that switches the link to WebSocket drops it again.
    if (!m_pHttpRequest)
        m_pHttpRequest = std::make_unique<SHTTPRequest>();
    SHTTPRequest& request = *m_pHttpRequest;
    const SWebLimits& limits = GetWebLimits();
    const bool bCountTraffic = m_iProtocol != CONNECTION_PROTOCOL_DATAGRAM;
    const int64_t llConsumedBefore = pReader->GetConsumedBytes();
    // Adds what this pass consumed, plus a fixed 40, to the traffic count: 300 bytes count as 340.
    // Every way out calls it once, since it measures from the start of the pass and a second call
    // would add the same bytes again.
    auto Count = [&]()
    {
        const int64_t llRead = pReader->GetConsumedBytes() - llConsumedBefore;
        if (llRead > 0 && bCountTraffic)
            m_tcReceived.Add(static_cast<int>(llRead + 40));
    };
    // Returns -1 so that the caller can return its result directly. The link is closed because the
    // unread rest of a refused request would otherwise be taken for the next one.
    auto Refuse = [&](int iCode, const char* szText)
    {
        Count();
        LogWithAddresses(LOG_LEVEL_WARNING, u"HTTP request refused", u"Status", iCode);
        SendHTTPTextReply(iCode, szText);
        Disconnect();
        return -1;
    };

    // Phase 0 reads lines, phase 1 the body. A pass that resumes in the body skips this loop.
    while (request.ehttpoCurrentObject == 0)
    {
        const size_t uiBefore = request.m_strLine.size();
        const int iResult = pReader->ReadStringEndingWith(request.m_strLine, "\n", true, HTTP_MAX_LINE);
        // Set once per request, at its first byte, so a slow trickle of further bytes does not
        // extend the header's time.
        if (request.m_llFirstByteMs == 0 && (request.m_strLine.size() > uiBefore || iResult != READ_NEED_MORE))
            request.m_llFirstByteMs = SteadyMs();
        // The unfinished line stays in m_strLine and the next pass appends to it.
        if (iResult == READ_NEED_MORE)
        {
            Count();
            return 0;
        }
        if (iResult == READ_BAD_DELIMITER)
        {
            Count();
            return -1;
        }
        // The request line and up to the limit's header lines; the empty
        // line that ends them is not counted.
        const int32_t iMostLines = limits.m_iHeaderLines.load(std::memory_order_relaxed) + 1;
        if (iResult == READ_DESTINATION_FULL)
        {
            // Too long a line is lost whole; the request goes on.
            request.m_strLine.clear();
            // Discarded lines count as well, or an endless run of overlong ones would never reach
            // the limit.
            if (++request.m_iHeaderLines > iMostLines)
                return Refuse(431, "Request Header Fields Too Large");
            continue;
        }
        std::string& line = request.m_strLine;
        // The line still has its "\n" here. A "\r" before it is optional, so lines ended by a bare
        // "\n" are accepted.
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // With a limit of 100 header lines iMostLines is 101, which makes room for the request
        // line; the 102nd non-empty line is answered with 431.
        if (!line.empty() && ++request.m_iHeaderLines > iMostLines)
            return Refuse(431, "Request Header Fields Too Large");
        // A stray empty line before any request ends up here too. It leaves no method and no URL,
        // so no handler is called and the record is simply reset.
        if (line.empty())
        {
            request.ehttpoCurrentObject = 1;
            // The body's idle time starts with the end of the header, before any body byte has
            // come.
            request.m_llBodyProgressMs = SteadyMs();
            LeaveNearDisconnectionTCP();
            break;
        }
        // Tried on each line until one names a method; after that, lines are read as header fields
        // only.
        if (request.m_iHTTPMethod == 0 && request.m_iRTSPMethod == 0)
        {
            std::string strURL;
            if (StartsWith(line, "GET "))
            {
                request.m_iHTTPMethod = HTTP_METHOD_GET;
                // Cuts off the protocol version: "GET /a?b=1 HTTP/1.1" leaves "/a?b=1".
                strURL = TextToSpace(line, 4);
            }
            else if (StartsWith(line, "POST "))
            {
                request.m_iHTTPMethod = HTTP_METHOD_POST;
                strURL = TextToSpace(line, 5);
            }
            else if (StartsWith(line, "HEAD "))
            {
                request.m_iHTTPMethod = HTTP_METHOD_HEAD;
                strURL = TextToSpace(line, 5);
            }
            else if (line.size() > 8 && StartsWith(line, "RTSP/"))
            {
                // A reply has no URL. strURL stays empty, which later keeps it away from the GET
                // and POST handlers.
                request.m_iRTSPMethod = RTSP_METHOD_REPLY;
                request.m_iStatusCode = ParseStatusCode(line);
            }
            else if (line.size() > 8 && StartsWith(line, "HTTP/"))
            {
                request.m_iHTTPMethod = HTTP_METHOD_REPLY;
                request.m_iStatusCode = ParseStatusCode(line);
            }
            else if (line.size() > 9 && line.compare(line.size() - 9, 9, " RTSP/1.0") == 0)
            {
                // The request line itself makes this an RTSP link; the format is set before the
                // method is known.
                m_cfConnectionFormat = cfRtsp;
                if (StartsWith(line, "OPTIONS "))
                {
                    request.m_iRTSPMethod = RTSP_METHOD_OPTIONS;
                    strURL = line.substr(8);
                }
                else
                {
                    for (const SRTSPMethodPrefix& method : g_aRTSPMethods)
                    {
                        if (!StartsWith(line, method.m_szPrefix))
                            continue;
                        request.m_iRTSPMethod = method.m_iMethod;
                        const size_t uiPrefix = strlen(method.m_szPrefix);
                        const size_t uiSlash = line.find('/', uiPrefix);
                        strURL = uiSlash == std::string::npos ? line.substr(uiPrefix) : TextToSpace(line, uiSlash);
                        const size_t uiAbsolute = uiPrefix - 7;
                        const size_t uiPathEnd =
                            uiSlash == std::string::npos ? line.size() : uiSlash + strURL.size();
                        m_szRequestURL = line.substr(uiAbsolute, uiPathEnd - uiAbsolute);
                        break;
                    }
                }
            }
            // The range test needs POST's value to lie between those of GET and HEAD, and REPLY's
            // outside them. The same test below decides what counts as a browser's request.
            if (request.m_iHTTPMethod >= HTTP_METHOD_GET && request.m_iHTTPMethod <= HTTP_METHOD_HEAD)
            {
                m_szRequestURL = strURL;
                // Remembered because HTTP/1.0 closes after a reply unless the client asks
                // otherwise.
                request.m_bHTTP10 = line.size() > 9 && line.compare(line.size() - 9, 9, " HTTP/1.0") == 0;
            }
            request.m_strURL = strURL;
            if (!strURL.empty())
            {
                // The title is the path alone: a query may hold a password.
                const size_t uiQuery = strURL.find('?');
                // Without a query uiQuery is npos and the whole URL is taken.
                Utf8ToUtf16String(strURL.substr(0, uiQuery), m_wszTitle);
            }
        }
        struct SHeaderField
        {
            const char* m_szName;
            std::string* m_pValue;
        };
        // Fields whose value is kept as it stands. Each name carries its colon and space, so the
        // name's length is also the offset of the value.
        const SHeaderField aFields[] = {
            {"Transport: ", &request.m_strTransport},
            {"Host: ", &request.m_strHost},
            {"Authorization: ", &request.m_strAuthorization},
            {"Range: ", &request.m_strRange},
            {"Cookie: ", &request.m_strCookie},
            {"Connection: ", &request.m_strConnection},
            {"Upgrade: ", &request.m_strUpgrade},
            {"Sec-WebSocket-Key: ", &request.m_strWebSocketKey},
            {"Sec-WebSocket-Protocol: ", &request.m_strWebSocketProtocol},
            {"Origin: ", &request.m_strOrigin},
        };
        bool bMatched = false;
        for (const SHeaderField& field : aFields)
        {
            if (StartsWithName(line, field.m_szName))
            {
                // A repeated header replaces the earlier value.
                field.m_pValue->assign(line, strlen(field.m_szName), std::string::npos);
                bMatched = true;
                break;
            }
        }
        if (bMatched)
        {
        }
        else if (StartsWithName(line, "User-Agent: "))
        {
            const size_t uiStart = 12;
            // The first "/" or "(" ends the product name. "Player/2.1 (x)" gives product "Player"
            // and version "2.1"; "Player(2.1)" gives the same two, with the version taken from
            // between the brackets.
            const size_t uiMark = line.find_first_of("/(", uiStart);
            request.m_strClientProduct = line.substr(uiStart, uiMark == std::string::npos ? std::string::npos
                                                                                           : uiMark - uiStart);
            request.m_strClientVersion.clear();
            if (uiMark != std::string::npos && line[uiMark] == '(')
            {
                const size_t uiClose = line.find(')', uiMark + 1);
                if (uiClose != std::string::npos)
                    request.m_strClientVersion = line.substr(uiMark + 1, uiClose - uiMark - 1);
            }
            else if (uiMark != std::string::npos)
                request.m_strClientVersion = TextToSpace(line, uiMark + 1);
            Utf8ToUtf16String(request.m_strClientProduct, m_wszApplicationName);
            Utf8ToUtf16String(request.m_strClientVersion, m_wszVersion);
        }
        else if (StartsWithName(line, "CSeq: "))
            m_iRTSPCSeq = static_cast<int32_t>(strtol(line.c_str() + 6, nullptr, 10));
        else if (StartsWithName(line, "Content-Length: "))
        {
            // Signs, blanks and overflow are refused by ParseDigits, and a length beyond the
            // signed 64-bit range by the second test. The line only sets a flag; the 400 goes out
            // once the whole header has been read.
            uint64_t ullLength = 0;
            const char* pBegin = line.c_str() + 16;
            if (!ParseDigits(pBegin, line.c_str() + line.size(), &ullLength) ||
                ullLength > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                request.m_bBadLength = true;
            else
                request.m_llContentLength = static_cast<int64_t>(ullLength);
        }
        else if (StartsWithName(line, "Transfer-Encoding: "))
        {
            std::string strValue = line.substr(19);
            ToLowerString(strValue);
            // No transfer coding is decoded here, so where the body ends could not be told. The
            // flag leads to a 411 after the header.
            if (strValue != "identity")
                request.m_bChunked = true;
        }
        else if (line.size() > 22 && StartsWithName(line, "Content-Type: "))
        {
            const size_t uiBoundary = line.find("boundary=", 14);
            // The 9 is the length of "boundary=": from "multipart/form-data; boundary=abc" the
            // text "abc" is kept.
            if (uiBoundary != std::string::npos)
                request.m_strBoundary = line.substr(uiBoundary + 9);
        }
        // Emptied for the next line, since the reader appends.
        line.clear();
    }

    const bool bBrowserRequest = request.m_iHTTPMethod >= HTTP_METHOD_GET && request.m_iHTTPMethod <= HTTP_METHOD_HEAD;
    // Passes that resume in the middle of a body must not decide again, or the hub would be asked
    // about the same upload twice.
    if (!request.m_bBodyDecided)
    {
        request.m_bBodyDecided = true;
        ReportConnectionStatus(true);
        if (request.m_bChunked)
            return Refuse(411, "Length Required");
        if (request.m_bBadLength)
            return Refuse(400, "Bad Request");
        if (request.m_bBodyExpected && request.m_llContentLength > 0)
        {
            // Bodies up to the plain limit are taken without asking. A larger one is taken only if
            // it belongs to a GET, POST or HEAD, its length fits the 32-bit length of
            // HandleHTTPPost, and the hub finds an extension for it.
            const int64_t llPlain = limits.m_iPlainBodyBytes.load(std::memory_order_relaxed);
            bool bTake = request.m_llContentLength <= llPlain;
            if (!bTake && bBrowserRequest && request.m_llContentLength <= std::numeric_limits<int32_t>::max())
            {
                IConnectionContextHub* pHub = TakeHub();
                if (pHub)
                {
                    bTake = pHub->DispatchWebExtensionRequest(this, request.m_strURL, request.m_llContentLength);
                    // TakeHub hands out a reference, which has to be given back after use.
                    pHub->Release();
                }
            }
            if (!bTake && bBrowserRequest)
            {
                // Nobody wants the body: answered at once, and the link
                // closes rather than reading what it will throw away.
                Count();
                SendHTTPTextReply(413, "content too large");
                Disconnect();
                return -1;
            }
            // A large body of a reply or an RTSP message is neither refused nor stored: the flag
            // stays false and the loop below skips its bytes, so that the next message is found.
            if (bTake)
            {
                // The buffer only grows and may be longer than this body, so the length has to
                // travel with the pointer.
                if (request.m_Body.size() < static_cast<size_t>(request.m_llContentLength))
                    request.m_Body.resize(static_cast<size_t>(request.m_llContentLength));
                request.m_bBodyBuffered = true;
            }
        }
    }
    if (request.m_bBodyExpected && request.m_llBodyRead < request.m_llContentLength)
    {
        while (request.m_llBodyRead < request.m_llContentLength)
        {
            // A body of 100000 bytes is asked for as 65536 and then 34464.
            const int iWant = static_cast<int>(
                std::min<int64_t>(request.m_llContentLength - request.m_llBodyRead, BODY_READ_STEP));
            int iRead = 0;
            if (request.m_bBodyBuffered)
                iRead = pReader->Read(request.m_Body.data() + request.m_llBodyRead, iWant, false);
            else
                iRead = pReader->Skip(iWant, true);
            // m_llBodyRead keeps the position, and the next pass goes on from there.
            if (iRead <= 0)
            {
                Count();
                return 0;
            }
            request.m_llBodyRead += iRead;
            // Each piece restarts the idle time, so a long upload may take as long as it needs
            // while bytes keep coming. The header's time is not extended in this way.
            request.m_llBodyProgressMs = SteadyMs();
            // Fewer bytes than asked for means that the buffer has run dry, with part of the body
            // still to come.
            if (iRead < iWant)
            {
                Count();
                return 0;
            }
        }
    }
    Count();

    IConnectionContextHub* pHub = TakeHub();
    // Copied, because a handler may drop the request record while it still uses the URL.
    const std::string strURL = request.m_strURL;
    // Decided before the handlers run, since their replies end in EndHTTPReply, which reads it.
    // HTTP/1.1 stays open unless "close" is asked for; HTTP/1.0 closes unless "keep-alive" is.
    if (bBrowserRequest)
        m_bCloseAfterHTTPReply = ContainsWord(request.m_strConnection, "close") ||
                                 (request.m_bHTTP10 && !ContainsWord(request.m_strConnection, "keep-alive"));
    if (pHub && !strURL.empty())
    {
        switch (request.m_iHTTPMethod)
        {
        case HTTP_METHOD_GET: pHub->HandleHTTPGet(this, strURL, true); break;
        // HEAD takes the same path as GET; the last argument asks for the header without the body.
        case HTTP_METHOD_HEAD: pHub->HandleHTTPGet(this, strURL, false); break;
        case HTTP_METHOD_POST:
            if (request.m_bBodyBuffered || request.m_llContentLength == 0)
                pHub->HandleHTTPPost(this, strURL, request.m_bBodyBuffered ? request.m_Body.data() : nullptr,
                                     static_cast<int32_t>(request.m_llContentLength));
            else
                SendHTTPTextReply(413, "content too large");
            break;
        default: break;
        }
    }
    if (pHub && request.m_iHTTPMethod == HTTP_METHOD_REPLY && m_cfConnectionFormat == cfWebRequest1 &&
        request.m_iStatusCode != 200)
        LogWithAddresses(LOG_LEVEL_WARNING, u"Invalid reply code from social network 1 web service", u"Reply code",
                         request.m_iStatusCode);
    if (pHub && request.m_iRTSPMethod != 0 && m_pHttpRequest)
        pHub->HandleRTSPRequest(this, request.m_iRTSPMethod, strURL);
    if (pHub)
        pHub->Release();
    // A handler may have switched the link to WebSocket (the record is gone)
    // or ended it.
    if (m_pHttpRequest)
        m_pHttpRequest->Reset();
    // Only a whole request sets the idle seconds back here; partial input has the deadlines of
    // CheckHTTPDeadlines instead.
    m_iSecondsSinceTCPInput = 0;
    LeaveNearDisconnectionTCP();
    // A reader that is gone means that a handler ended the link, so the caller must not read on.
    return m_pbsrReader ? 1 : -1;
}

// Returns true when the current request has run out of time. It only logs the reason; ending the
// link is left to the caller.
bool CMessagingConnectionContext::CheckHTTPDeadlines()
{
    TRACE_FRAME("MCC::CHTTPD");
    if (!m_pHttpRequest)
        return false;
    const SHTTPRequest& request = *m_pHttpRequest;
    const SWebLimits& limits = GetWebLimits();
    const int64_t llNow = SteadyMs();
    // The limit is widened to 64 bits before it is turned into milliseconds, so a large number of
    // seconds cannot overflow.
    if (request.ehttpoCurrentObject == 0 && request.m_llFirstByteMs != 0 &&
        llNow - request.m_llFirstByteMs > int64_t{limits.m_iHeaderSeconds.load(std::memory_order_relaxed)} * 1000)
    {
        LogWithAddresses(LOG_LEVEL_WARNING, u"HTTP request header too slow");
        return true;
    }
    // Applies only while body bytes are outstanding, and counts from the last piece received
    // rather than from the start.
    if (request.ehttpoCurrentObject == 1 && request.m_llBodyRead < request.m_llContentLength &&
        llNow - request.m_llBodyProgressMs >
            int64_t{limits.m_iBodyIdleSeconds.load(std::memory_order_relaxed)} * 1000)
    {
        LogWithAddresses(LOG_LEVEL_WARNING, u"HTTP request body stalled");
        return true;
    }
    return false;
}

// Reads the current request's Range header. Both outputs are zero whenever false is returned; on
// success a count of zero stands for "to the end".
bool CMessagingConnectionContext::ParseHTTPRangeRequest(uint64_t* pullFirst, uint64_t* pullCount)
{
    TRACE_FRAME("MCC::PHTTPRR");
    *pullFirst = 0;
    *pullCount = 0;
    if (!m_pHttpRequest)
        return false;
    bool bSuffix = false;
    if (!ParseHTTPRangeText(m_pHttpRequest->m_strRange, pullFirst, pullCount, &bSuffix))
        return false;
    if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_STATUS))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"HTTP range request");
        // The offset skips "bytes=", which the successful parse has shown to be there.
        AppendParameterElementText(message, u"Range", m_pHttpRequest->m_strRange.c_str() + 6);
        LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_STATUS);
    }
    if (bSuffix)
    {
        // The last N bytes need the content's length, which callers of this
        // form do not give: answered as an unsatisfiable range.
        *pullFirst = 0;
        *pullCount = 0;
        return false;
    }
    return true;
}

// Null without a request record, and an empty text when the header was not sent. The pointer leads
// into the record, so it holds only until the request is reset or the record dropped; a handler
// that needs the value later must copy it. The other header getters below follow the same rule.
const char* CMessagingConnectionContext::GetHTTPHostHeader() const
{
    TRACE_FRAME("MCC::GHTTPHH");
    return m_pHttpRequest ? m_pHttpRequest->m_strHost.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetHTTPAuthorizationHeader() const
{
    TRACE_FRAME("MCC::GHTTPAH");
    // The whole value, with the scheme word still in front of the credentials.
    return m_pHttpRequest ? m_pHttpRequest->m_strAuthorization.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetHTTPCookieHeader() const
{
    TRACE_FRAME("MCC::GHTTPCH");
    return m_pHttpRequest ? m_pHttpRequest->m_strCookie.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetHTTPOriginHeader() const
{
    TRACE_FRAME("MCC::GHTTPOH");
    return m_pHttpRequest ? m_pHttpRequest->m_strOrigin.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetHTTPMultipartBoundary() const
{
    TRACE_FRAME("MCC::GHTTPMB");
    // Empty unless a Content-Type line of this request had a boundary.
    return m_pHttpRequest ? m_pHttpRequest->m_strBoundary.c_str() : nullptr;
}

bool CMessagingConnectionContext::IsHTTPHeadRequest() const
{
    TRACE_FRAME("MCC::IHTTPHR");
    // Meaningful only while the request is being handled: the reset afterwards clears the method,
    // and the answer is then false.
    return m_pHttpRequest && m_pHttpRequest->m_iHTTPMethod == HTTP_METHOD_HEAD;
}

void CMessagingConnectionContext::SetExtensionSlotClosing(PFN_EXTENSION_SLOT_CLOSING pfnClosing)
{
    TRACE_FRAME("MCC::SESC");
    // Replaces the callback for all links at once; null turns the notices off.
    g_pfnExtensionSlotClosing.store(pfnClosing);
}

void CMessagingConnectionContext::CloseExtensionSlots()
{
    TRACE_FRAME("MCC::CES");
    if (!m_pmapExtensionContexts)
        return;
    // The map is taken off the link before any callback runs, so a callback that comes back to
    // this link finds no slots, and a second call returns at once. The map itself is freed at the
    // end of this method.
    std::unique_ptr<std::map<const void*, void*>> pSlots = std::move(m_pmapExtensionContexts);
    const PFN_EXTENSION_SLOT_CLOSING pfnClosing = g_pfnExtensionSlotClosing.load();
    // Without a callback the slots are dropped with no notice, and the data they point to is left
    // untouched.
    if (!pfnClosing)
        return;
    for (const auto& [pExtension, pData] : *pSlots)
        pfnClosing(pExtension, pData);
}

// ---- Replies ----

void CMessagingConnectionContext::EndHTTPReply()
{
    TRACE_FRAME("MCC::EHTTPR");
    // Closes only links on which this side is the server. It must come after the last byte of a
    // reply, so the writers that finish a reply call it last.
    if (m_bCloseAfterHTTPReply && m_bServerSide)
        Disconnect();
}

// Uses the text both as the reason in the status line and as the body. The link may be closed on
// return, so callers should send nothing more for this request.
bool CMessagingConnectionContext::SendHTTPTextReply(int iCode, const char* szText)
{
    TRACE_FRAME("MCC::SHTTPTR");
    const std::string strText = szText ? szText : "";
    // The 2 stands for the line break after the text, which is part of the body: "Bad Request" has
    // 11 characters and is announced as 13.
    const std::string strReply = FormatToString("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\r\n",
                                              iCode, strText.c_str(), static_cast<int>(strText.size() + 2),
                                              strText.c_str());
    const bool bSent = SendMessage(strReply.data(), static_cast<int>(strReply.size()), nullptr);
    EndHTTPReply();
    return bSent;
}

bool CMessagingConnectionContext::SendRTSPStatusReply(int iCode, const char* szText)
{
    TRACE_FRAME("MCC::SRTSPSR");
    // The zero length tells the peer that no body follows, so it does not wait for one.
    const std::string strReply = FormatToString("RTSP/1.0 %d %s\r\nContent-Length: 0\r\n\r\n", iCode, szText ? szText : "");
    return SendMessage(strReply.data(), static_cast<int>(strReply.size()), nullptr);
}

// Sends the header alone. It does not call EndHTTPReply, so a caller that sends the body by itself
// has to do that after the last byte.
bool CMessagingConnectionContext::SendHTTPContentHeader(const char* szType, bool bAllowCaching, int64_t llLength)
{
    TRACE_FRAME("MCC::SHTTPCH");
    const std::string strHeader =
        FormatToString("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n%s\r\n", szType ? szType : "",
                     static_cast<long long>(llLength), bAllowCaching ? "" : NO_CACHE_LINES);
    return SendMessage(strHeader.data(), static_cast<int>(strHeader.size()), nullptr);
}

bool CMessagingConnectionContext::SendHTTPContent(const char* szType, bool bAllowCaching, const void* pBody,
                                                  int64_t llLength, bool bSendBody)
{
    TRACE_FRAME("MCC::SHTTPC");
    // For a HEAD request the header still gives the full length, as if the body followed.
    if (!SendHTTPContentHeader(szType, bAllowCaching, llLength))
        return false;
    // A body left out on purpose counts as sent. The length is narrowed to int for SendMessage, so
    // larger contents have to be sent in pieces by the caller.
    const bool bSent = !pBody || !bSendBody || llLength <= 0 || SendMessage(pBody, static_cast<int>(llLength), nullptr);
    EndHTTPReply();
    return bSent;
}

bool CMessagingConnectionContext::SendRTSPReply(const char* szExtra)
{
    TRACE_FRAME("MCC::SRTSPR");
    // The session line appears only once the link has a nonzero monitor ID.
    const std::string strSession = m_iGuestMonitorID != 0 ? FormatToString("Session: %d\r\n", m_iGuestMonitorID) : "";
    // Repeats the CSeq last read from the peer, by which it matches the reply to its request. Each
    // line in szExtra must bring its own line break, since only the closing empty line is added
    // here.
    const std::string strReply = FormatToString("RTSP/1.0 200 OK\r\nCSeq: %d\r\n%s%s\r\n", m_iRTSPCSeq,
                                              strSession.c_str(), szExtra ? szExtra : "");
    return SendMessage(strReply.data(), static_cast<int>(strReply.size()), nullptr);
}

bool CMessagingConnectionContext::SendRTSPContent(const char* szFirstLine, const char* szType, const void* pBody,
                                                  int32_t iLength)
{
    TRACE_FRAME("MCC::SRTSPC");
    // As the server this side answers and repeats the peer's number; otherwise the message is its
    // own request and takes the next one.
    if (!m_bServerSide)
        ++m_iRTSPCSeq;
    std::string strReply = FormatToString("%s\r\nCSeq: %d\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                                        szFirstLine ? szFirstLine : "", m_iRTSPCSeq, szType ? szType : "",
                                        iLength > 0 ? iLength : 0);
    // Appended by length, so zero bytes in the body survive, and sent together with the header as
    // one message.
    if (pBody && iLength > 0)
        strReply.append(static_cast<const char*>(pBody), static_cast<size_t>(iLength));
    return SendMessage(strReply.data(), static_cast<int>(strReply.size()), nullptr);
}

bool CMessagingConnectionContext::SendServerStatusPage(bool bSendBody)
{
    TRACE_FRAME("MCC::SSSP");
    std::string strName;
    int64_t llRunningUs = 0;
    IConnectionContextHub* pHub = TakeHub();
    // Without a hub the page still goes out, with an empty name and an up time of zero.
    if (pHub)
    {
        pHub->GetServerStatus(strName, &llRunningUs);
        pHub->Release();
    }
    // Escaped once here, as the name goes into both the title and the heading.
    EscapeXMLText(strName);
    char szUpTime[80] = {};
    // The hub gives microseconds: 90000000 become 90 seconds.
    FormatSecondsDuration(llRunningUs / 1000000, szUpTime, sizeof(szUpTime));
    const std::string strPage = FormatToString(
        "<html><head><title>%s</title><meta http-equiv='refresh' content='50'/></head><body><h1><u>%s</u></h1><br/>"
        "<table border='1'><tr><th>Version</th><td>%s</td></tr><tr><th>Up time</th><td>%s</td></tr>"
        "<tr><th>Your address</th><td>%s</td></tr></table></body></html>",
        strName.c_str(), strName.c_str(), SERVER_VERSION_TEXT, szUpTime, EscapedForHTML(m_szReliableAddress.c_str()).c_str());
    return SendHTTPContent("text/html", true, strPage.data(), static_cast<int64_t>(strPage.size()), bSendBody);
}

bool CMessagingConnectionContext::SendHTMLPage(const char* szMessage, bool bSendBody)
{
    TRACE_FRAME("MCC::SHTMLP");
    // The message is escaped, as it may hold characters that HTML would read as markup. The status
    // line stays 200, as for every page sent through SendHTTPContent; only the text tells of the
    // error.
    const std::string strPage = FormatToString(
        "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'><h1>Error: %s</h1></p>"
        "</body></html>",
        EscapedForHTML(szMessage).c_str());
    return SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()), bSendBody);
}

bool CMessagingConnectionContext::SendHTMLStatusPage(int32_t iSeconds, const char* szAddress, bool bSendBody)
{
    TRACE_FRAME("MCC::SHTMLSP");
    // The redirect is done by the page itself, after iSeconds, and not by a status code. The
    // address is escaped because it is placed inside an attribute. Caching is off, so a later
    // visit asks again.
    const std::string strPage = FormatToString(
        "<html><head><title>Redirect</title><meta http-equiv='refresh' content='%d;url=%s'/></head><body>"
        "<p>Redirecting</p></body></html>",
        iSeconds, EscapedForHTML(szAddress).c_str());
    return SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()), bSendBody);
}
