/*
 * Builds HTTP/1.1 replies and hands them to a connection, either whole in one send or with the
 * body in pieces. Header text goes through FormatHeader, and SendWhole joins it to the body once
 * the queue has shown room for both. For bodies that may outgrow the queue, CHttpBodySender sends
 * the header in Start, and Continue is then called as the connection becomes writable until the
 * state is no longer in progress. The remaining functions choose MIME types from a table, split a
 * URL from its query and write page navigation as HTML.
 */
#include "foundation/netside/HttpReplies.h"

#include "documents/XMLDocument.h"
#include "foundation/Format.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace
{
// Each line brings its own CR LF, since the text goes directly before the empty line that ends the
// header; a cacheable reply puts an empty string there.
const char* const NO_CACHE_LINES = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
const char* const SOAP_ENVELOPE_NAMESPACE = "http://www.w3.org/2003/05/soap-envelope";
constexpr int HEADER_BUFFER_SIZE = 200;
// A header block that does not fit 200 bytes is built in a larger buffer;
// beyond this it is refused rather than sent with a wrong length.
constexpr int HEADER_BUFFER_LARGEST = 4096;

// The extensions are in lower case and parted by commas without blanks, because IsListed compares
// them byte for byte with a lowered extension.
struct SMimeRow
{
    const char* m_szExtensions;
    const char* m_szType;
};

const SMimeRow MIME_TYPES[] = {
    {"jpg,jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"h264", "video/H264"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"aac", "audio/aac"},
    {"txt", "text/plain"},
    {"mfd", "text/xml"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"js", "application/javascript"},
    {"htm,html", "text/html"},
    {"css", "text/css"},
    {"swf", "application/x-shockwave-flash"},
    {"exe", "application/vnd.microsoft.portable-executable"},
};

bool SendAll(IConnection* pConnection, const void* pData, int iLength)
{
    return pConnection && iLength > 0 && pConnection->Send(pData, iLength, nullptr) == iLength;
}

// Formats a header block: into 200 bytes as usual, into a larger buffer when
// a long type or status text needs it.
bool FormatHeader(std::string& strHeader, const char* szFormat, ...)
{
    std::vector<char> buffer(HEADER_BUFFER_SIZE);
    // The sizes tried are 200, 800 and 3200; the next, 12800, is past the largest, so a header of
    // up to 3199 characters fits.
    for (int iSize = HEADER_BUFFER_SIZE; iSize <= HEADER_BUFFER_LARGEST; iSize *= 4)
    {
        buffer.resize(static_cast<size_t>(iSize));
        va_list args;
        // Opened anew in each round, because formatting uses the argument list up.
        va_start(args, szFormat);
        const int iLength = FormatTextV(buffer.data(), iSize, szFormat, args);
        va_end(args);
        if (iLength >= 0 && iLength < iSize)
        {
            strHeader.assign(buffer.data(), static_cast<size_t>(iLength));
            return true;
        }
    }
    return false;
}

bool FormatResponseHeader(std::string& strHeader, int iStatusCode, const char* szStatusText, const char* szContentType,
                          bool bCacheable, int64_t llContentLength)
{
    return FormatHeader(strHeader, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %lld\r\n%s\r\n", iStatusCode,
                        szStatusText ? szStatusText : "", szContentType ? szContentType : "",
                        static_cast<long long>(llContentLength), bCacheable ? "" : NO_CACHE_LINES);
}

// Header and body in one send, and only when the connection's queue has
// room for both: a reply is never left half sent.
bool SendWhole(IConnection* pConnection, const std::string& strHeader, const void* pBody, int iBodyLength)
{
    if (!pConnection || strHeader.empty() || iBodyLength < 0)
        return false;
    // Summed in 64 bits, since the two parts together can pass the range of an int. A header of
    // 150 and a body of 900 bytes are refused when the room is 1000.
    const int64_t llTotal = static_cast<int64_t>(strHeader.size()) + iBodyLength;
    if (llTotal > INT32_MAX)
        return false;
    // A negative room is a connection without a queue limit (a file).
    const int iRoom = pConnection->GetAvailableWriteQueueLength();
    if (iRoom >= 0 && llTotal > iRoom)
        return false;
    if (iBodyLength == 0)
        return SendAll(pConnection, strHeader.data(), static_cast<int>(strHeader.size()));
    std::string strReply;
    strReply.reserve(static_cast<size_t>(llTotal));
    strReply.append(strHeader);
    // pBody must not be null here; SendHttpResponse ensures that by turning a null body into
    // length 0, which takes the branch above.
    strReply.append(static_cast<const char*>(pBody), static_cast<size_t>(iBodyLength));
    return SendAll(pConnection, strReply.data(), static_cast<int>(strReply.size()));
}

// Changes only A to Z and does not ask the locale, so other bytes, such as those of UTF-8 text,
// stay as they are. A null pointer or a length below 1 gives an empty string.
std::string Lowered(const char* pText, int iLength)
{
    std::string strText(pText ? pText : "", pText && iLength > 0 ? static_cast<size_t>(iLength) : 0);
    for (char& c : strText)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return strText;
}

// Compares whole items: for "jpeg" in "jpg,jpeg" the first fails on its length and the second
// matches, while "jp" matches neither.
bool IsListed(const std::string& strExtension, const char* szExtensions)
{
    const char* pStart = szExtensions;
    while (true)
    {
        const char* pEnd = strchr(pStart, ',');
        const size_t iLength = pEnd ? static_cast<size_t>(pEnd - pStart) : strlen(pStart);
        if (iLength == strExtension.size() && strncmp(pStart, strExtension.data(), iLength) == 0)
            return true;
        if (!pEnd)
            return false;
        pStart = pEnd + 1;
    }
}

// The text as an HTML attribute value.
std::string EscapeAttribute(const char* szText)
{
    std::string strOut;
    for (const char* p = szText ? szText : ""; *p; ++p)
    {
        switch (*p)
        {
        case '&': strOut += "&amp;"; break;
        case '<': strOut += "&lt;"; break;
        case '>': strOut += "&gt;"; break;
        case '"': strOut += "&quot;"; break;
        // Needed because the redirect page puts the URL between single quotes.
        case '\'': strOut += "&#39;"; break;
        default: strOut += *p; break;
        }
    }
    return strOut;
}
} // namespace

// Leaves the body to the caller, who has to send the llContentLength bytes announced here. Unlike
// SendWhole, it does not ask the queue for room first.
bool SendHttpResponseHeader(int iStatusCode, const char* szStatusText, const char* szContentType, bool bCacheable,
                            int64_t llContentLength, IConnection* pConnection)
{
    TRACE_FRAME("HTTP::SRH");
    TRACE_WATCH(iStatusCode);
    TRACE_WATCH(llContentLength);
    std::string strHeader;
    if (!FormatResponseHeader(strHeader, iStatusCode, szStatusText, szContentType, bCacheable, llContentLength))
        return false;
    return SendAll(pConnection, strHeader.data(), static_cast<int>(strHeader.size()));
}

bool SendHttpResponse(int iStatusCode, const char* szStatusText, const char* szContentType, bool bCacheable,
                      const void* pBody, int iBodyLength, IConnection* pConnection)
{
    TRACE_FRAME("HTTP::SR");
    const int iLength = pBody && iBodyLength > 0 ? iBodyLength : 0;
    TRACE_WATCH(iLength);
    std::string strHeader;
    if (!FormatResponseHeader(strHeader, iStatusCode, szStatusText, szContentType, bCacheable, iLength))
        return false;
    return SendWhole(pConnection, strHeader, pBody, iLength);
}

bool SendHttpOkResponse(const char* szContentType, bool bCacheable, const void* pBody, int iBodyLength,
                        IConnection* pConnection)
{
    return SendHttpResponse(200, "OK", szContentType, bCacheable, pBody, iBodyLength, pConnection);
}

bool SendHttpRedirectPage(IConnection* pConnection, int iDelaySeconds, const char* szUrl)
{
    TRACE_FRAME("HTTP::SRP");
    // The status is 200, not a redirect code: the refresh line makes the browser move on after the
    // delay.
    static const char s_szTemplate[] =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Redirect</title>"
        "<meta http-equiv='refresh' content='%d; url=%s'/></head><body><p>Redirecting</p></body></html>";
    // The URL goes into an attribute: quotes and markup in it must not end it.
    const std::string strUrl = EscapeAttribute(szUrl);
    // The 20 extra bytes are enough for the delay: the longest int, -2147483648, has 11
    // characters, and the template's size already covers the NUL.
    std::vector<char> body(sizeof(s_szTemplate) + strUrl.size() + 20);
    const int iLength = FormatText(body.data(), static_cast<int>(body.size()), s_szTemplate, iDelaySeconds,
                                   strUrl.c_str());
    if (iLength <= 0 || iLength >= static_cast<int>(body.size()))
        return false;
    return SendHttpResponse(200, "OK", "text/html", false, body.data(), iLength, pConnection);
}

bool SendSoapResponse(const CXMLDocument& document, IConnection* pConnection)
{
    TRACE_FRAME("HTTP::SSR");
    std::string strText;
    if (!document.SaveToUtf8Text(strText))
        return false;
    std::string strHeader;
    if (!FormatHeader(strHeader,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: %d\r\n"
                      "SOAPAction: \"%s\"\r\n\r\n",
                      static_cast<int>(strText.size()), SOAP_ENVELOPE_NAMESPACE))
        return false;
    // The header was formatted with the size cast to int, which is right only up to this limit;
    // above it the header is thrown away unsent.
    if (strText.size() > static_cast<size_t>(INT32_MAX))
        return false;
    return SendWhole(pConnection, strHeader, strText.data(), static_cast<int>(strText.size()));
}

// strType gets a value either way; the result says whether the table knew the extension. "MP4"
// gives video/mp4 and true, "zip" gives application/zip and false, and an extension with a blank
// in it gives application/octet-stream and false.
bool GetMimeTypeForExtension(const char* pExtension, int iLength, std::string& strType)
{
    TRACE_FRAME("HTTP::GMTFE");
    const std::string strExtension = Lowered(pExtension, iLength);
    for (const SMimeRow& row : MIME_TYPES)
        if (IsListed(strExtension, row.m_szExtensions))
        {
            strType = row.m_szType;
            return true;
        }
    // The fallback names the extension only when it cannot carry anything
    // else into a header (a decoded CR LF in a request path, say).
    for (char c : strExtension)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'))
        {
            strType = "application/octet-stream";
            return false;
        }
    strType = "application/" + strExtension;
    return false;
}

bool GetMimeTypeForUrl(const char* szUrlPath, std::string& strType)
{
    TRACE_FRAME("HTTP::GMTFU");
    const char* szPath = szUrlPath ? szUrlPath : "";
    const char* pSlash = strrchr(szPath, '/');
    const char* pDot = strrchr(szPath, '.');
    // A dot before the last slash belongs to a directory: "/v1.2/list" has no extension, while
    // "/a/b.tar.gz" has "gz". The path must come without its query, as SplitUrlQuery leaves it, or
    // the query would be read as part of the extension.
    if (!pSlash || !pDot || pDot < pSlash)
        return GetMimeTypeForExtension("", 0, strType);
    return GetMimeTypeForExtension(pDot + 1, static_cast<int>(strlen(pDot + 1)), strType);
}

bool IsImageExtension(const char* pExtension, int iLength)
{
    std::string strType;
    // The table must know the extension, so a type made up by the fallback does not count.
    return GetMimeTypeForExtension(pExtension, iLength, strType) && strType.compare(0, 6, "image/") == 0;
}

bool IsImageFilePath(WideStringView wsvPath)
{
    TRACE_FRAME("HTTP::IIFP");
    WideString wstrExtension;
    GetFileExtension(wsvPath, wstrExtension);
    // The first character, taken as the dot, is cut off below, so at least one more must follow.
    if (wstrExtension.size() < 2)
        return false;
    const std::string strExtension = ToUtf8(WideStringView(wstrExtension).substr(1));
    return IsImageExtension(strExtension.data(), static_cast<int>(strExtension.size()));
}

void SplitUrlQuery(const char* szUrl, std::string& strPath, CURLParametersMap& parameters)
{
    TRACE_FRAME("HTTP::SUQ");
    const char* szText = szUrl ? szUrl : "";
    // The first question mark splits: "/a?x=1?y" gives "/a" and "x=1?y". Without one, parameters
    // keeps what the caller had in it.
    const char* pQuestion = strchr(szText, '?');
    if (!pQuestion)
    {
        strPath = szText;
        return;
    }
    strPath.assign(szText, static_cast<size_t>(pQuestion - szText));
    parameters.FromBuffer(pQuestion + 1, static_cast<int32_t>(strlen(pQuestion + 1)));
}

// Gives the caller the range to list, as a first index and one past the last, even when no bar is
// written. The "from" parameter is an item index, not a page number.
void WritePageNavigation(std::string& strHtml, const CURLParametersMap& parameters, const char* szBaseUrl,
                         int iPageSize, int iTotalCount, int* piFirstIndex, int* piEndIndex)
{
    TRACE_FRAME("HTTP::WPN");
    TRACE_WATCH(iPageSize);
    TRACE_WATCH(iTotalCount);
    int iFirst = 0;
    std::string strFrom;
    if (parameters.Get("from", strFrom))
        iFirst = StringToInt(strFrom);
    // A start equal to the total is let through and gives an empty range.
    if (iFirst < 0 || iFirst > iTotalCount)
        iFirst = 0;
    const int iPage = iPageSize > 0 ? iPageSize : 0;
    // Compared by subtraction, so the sum is used only when it stays within the total: with 45
    // items, pages of 20 and a start of 40, 5 are left and the end is 45.
    int iEnd = iTotalCount - iFirst < iPage ? iTotalCount : iFirst + iPage;
    if (piFirstIndex)
        *piFirstIndex = iFirst;
    if (piEndIndex)
        *piEndIndex = iEnd;
    // A page size of zero lists nothing and writes no bar.
    if (iPage == 0 || iPage >= iTotalCount)
        return;
    const std::string strBase = szBaseUrl ? szBaseUrl : "";
    // Taking 1 off keeps a full last page from being followed by an empty one: in pages of 20, 45
    // items give 40 and 40 items give 20.
    const int iLast = iPage * ((iTotalCount - 1) / iPage);
    auto button = [&](bool bFirst, bool bDisabled, const std::string& strTarget, const char* szClosing) {
        strHtml += bFirst ? " <button type='button' " : "<button type='button' ";
        if (bDisabled)
            strHtml += "disabled";
        else
            strHtml += "onclick='window.location=\"" + strTarget + "\"'";
        strHtml += szClosing;
    };
    strHtml += "<p>Page " + std::to_string(iFirst / iPage + 1) + " of " + std::to_string((iTotalCount - 1) / iPage + 1);
    button(true, iFirst == 0, strBase, ">First Page</button>&nbsp;");
    // The target is negative on the first page, but the button is disabled then and the target is
    // not written.
    button(false, iFirst < iPage, strBase + "?from=" + std::to_string(iFirst - iPage),
           ">Previous Page</button>&nbsp;");
    // With 45 items and pages of 20 a start of 20 leads on to 40, and from 25 on the button is
    // disabled.
    button(false, iFirst >= iTotalCount - iPage, strBase + "?from=" + std::to_string(iFirst + iPage),
           ">Next Page</button>&nbsp;");
    button(false, iFirst == iLast, strBase + "?from=" + std::to_string(iLast), ">Last Page</button>");
    strHtml += "</p>";
}

// ---- Bodies sent in pieces ----

namespace
{
// The largest piece handed to the connection in one send.
constexpr int BODY_PIECE_SIZE = 65536;
}

// Keeps the pointer and copies nothing, so the body must outlive this object. A null body gets
// length 0, and ReadBody then never reaches the pointer.
CHttpMemoryBodySource::CHttpMemoryBodySource(const void* pBody, int64_t llLength)
    : m_pBody(static_cast<const uint8_t*>(pBody)), m_llLength(pBody && llLength > 0 ? llLength : 0)
{
}

int CHttpMemoryBodySource::ReadBody(void* pBuffer, int iSize)
{
    if (!pBuffer || iSize <= 0)
        return 0;
    // The minimum is taken in 64 bits and is at most iSize, so the cast loses nothing even when
    // the body is longer than an int can count.
    const int iCount = static_cast<int>(std::min<int64_t>(iSize, m_llLength - m_llPosition));
    if (iCount <= 0)
        return 0;
    memcpy(pBuffer, m_pBody + m_llPosition, static_cast<size_t>(iCount));
    m_llPosition += iCount;
    return iCount;
}

CHttpBodySender::CHttpBodySender(IConnection* pConnection, IHttpBodySource* pSource, int64_t llContentLength)
    : m_pSource(pSource), m_llContentLength(llContentLength > 0 ? llContentLength : 0)
{
    TRACE_FRAME("HBS::HBS");
    AssignSticky(&m_pConnection, pConnection);
    if (!m_pConnection || !m_pSource)
        m_iState = HTTP_BODY_FAILED;
}

CHttpBodySender::~CHttpBodySender()
{
    ReleaseSticky(&m_pConnection);
}

// False is not always final: when the header finds no room the state stays as it was, and Start
// can be called again. True says only that the header went out; how the body fares is told by
// Continue.
bool CHttpBodySender::Start(int iStatusCode, const char* szStatusText, const char* szContentType, bool bCacheable)
{
    TRACE_FRAME("HBS::Start");
    TRACE_WATCH(m_llContentLength);
    if (m_bStarted || m_iState == HTTP_BODY_FAILED)
        return false;
    std::string strHeader;
    if (!FormatResponseHeader(strHeader, iStatusCode, szStatusText, szContentType, bCacheable, m_llContentLength))
    {
        m_iState = HTTP_BODY_FAILED;
        return false;
    }
    // The header alone; nothing is sent when it does not fit now.
    if (!SendWhole(m_pConnection, strHeader, nullptr, 0))
        return false;
    m_bStarted = true;
    Continue();
    return true;
}

// Sends until the body is done, the queue is full or something fails, and the next call goes on
// from there. An m_iPieceLength above 0 marks a piece read but not yet taken, which goes out
// before the source is asked again. Without a queue limit 150000 bytes go as 65536, 65536 and
// 18928.
int CHttpBodySender::Continue()
{
    TRACE_FRAME("HBS::Continue");
    if (!m_bStarted || m_iState != HTTP_BODY_IN_PROGRESS)
        return m_iState;
    // Taken once and kept between calls, because a refused piece must survive until the next one.
    if (!m_pPiece)
        m_pPiece.reset(new (std::nothrow) uint8_t[BODY_PIECE_SIZE]);
    if (!m_pPiece)
    {
        m_iState = HTTP_BODY_FAILED;
        return m_iState;
    }
    for (;;)
    {
        if (m_iPieceLength == 0)
        {
            const int64_t llLeft = m_llContentLength - m_llSent;
            // An empty body ends here in the first round, without asking the source.
            if (llLeft == 0)
            {
                m_iState = HTTP_BODY_DONE;
                break;
            }
            // Never more than the queue takes now, so that the piece read is
            // the piece sent.
            const int iRoom = m_pConnection->GetAvailableWriteQueueLength();
            // A negative room is no limit: a whole piece.
            const int64_t llRoom = iRoom < 0 ? BODY_PIECE_SIZE : iRoom;
            const int iWanted = static_cast<int>(std::min<int64_t>({llLeft, BODY_PIECE_SIZE, llRoom}));
            if (iWanted <= 0)
                break;
            const int iRead = m_pSource->ReadBody(m_pPiece.get(), iWanted);
            // A source that ends before the length it promised, or fails,
            // fails the reply.
            if (iRead <= 0 || iRead > iWanted)
            {
                m_iState = HTTP_BODY_FAILED;
                break;
            }
            // A shorter read than wanted is fine and makes a smaller piece. No read accepted here
            // exceeds llLeft, so m_llSent can reach the promised length but not pass it.
            m_iPieceLength = iRead;
        }
        if (m_pConnection->Send(m_pPiece.get(), m_iPieceLength, nullptr) != m_iPieceLength)
        {
            // Refused whole: kept for the next writable event. A connection
            // that is gone fails the reply.
            if (m_pConnection->GetConnectionStatus() == CONNECTION_STATUS_CLOSED)
                m_iState = HTTP_BODY_FAILED;
            break;
        }
        m_llSent += m_iPieceLength;
        m_iPieceLength = 0;
    }
    return m_iState;
}
