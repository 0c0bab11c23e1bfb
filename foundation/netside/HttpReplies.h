#pragma once
// The HTTP reply builders of the web areas: header blocks, the redirect page,
// the SOAP reply, the MIME type table, the split of a request URL into path
// and query parameters, and the paging bar of long HTML lists. Nothing here
// keeps state; every builder writes to the connection it is given and
// answers whether every write was taken.

#include "documents/StringMaps.h"
#include "foundation/WideText.h"
#include "net/ConnectionInterfaces.h"

#include <cstdint>
#include <memory>
#include <string>

class CXMLDocument;

// Content-Length is 64-bit: recordings pass 2 GiB.
bool SendHttpResponseHeader(int iStatusCode, const char* szStatusText, const char* szContentType, bool bCacheable,
                            int64_t llContentLength, IConnection* pConnection);
// A reply is sent whole or not at all: header and body go to the connection
// in one send, and only when its write queue has room for both (a connection
// that reports a negative room has no limit, as a file has). A body too
// large for the queue gives false with nothing sent; CHttpBodySender sends
// such a body in pieces.
bool SendHttpResponse(int iStatusCode, const char* szStatusText, const char* szContentType, bool bCacheable,
                      const void* pBody, int iBodyLength, IConnection* pConnection);
bool SendHttpOkResponse(const char* szContentType, bool bCacheable, const void* pBody, int iBodyLength,
                        IConnection* pConnection);
// The URL is escaped for its HTML attribute.
bool SendHttpRedirectPage(IConnection* pConnection, int iDelaySeconds, const char* szUrl);
bool SendSoapResponse(const CXMLDocument& document, IConnection* pConnection);

// The extension without its '.'. An unlisted extension gives false and
// "application/" with the lowered extension when it holds only letters,
// digits and ".+-", else "application/octet-stream".
bool GetMimeTypeForExtension(const char* pExtension, int iLength, std::string& strType);
bool GetMimeTypeForUrl(const char* szUrlPath, std::string& strType);
bool IsImageExtension(const char* pExtension, int iLength);
bool IsImageFilePath(WideStringView wsvPath);

void SplitUrlQuery(const char* szUrl, std::string& strPath, CURLParametersMap& parameters);

// Appends the paging bar when there is more than one page and sets the
// index range of the page to list.
void WritePageNavigation(std::string& strHtml, const CURLParametersMap& parameters, const char* szBaseUrl,
                         int iPageSize, int iTotalCount, int* piFirstIndex, int* piEndIndex);

// The body of a reply, read as the connection has room for more.
class IHttpBodySource
{
public:
    virtual ~IHttpBodySource() = default;
    // Copies the next bytes of the body into the buffer, at most iSize; the
    // count, 0 when the body has ended, -1 on failure.
    virtual int ReadBody(void* pBuffer, int iSize) = 0;
};

// A body that lies in memory (the caller keeps it until the reply is sent).
class CHttpMemoryBodySource : public IHttpBodySource
{
public:
    CHttpMemoryBodySource(const void* pBody, int64_t llLength);
    int ReadBody(void* pBuffer, int iSize) override;

private:
    const uint8_t* m_pBody;
    int64_t m_llLength;
    int64_t m_llPosition = 0;
};

// Continue's answers.
constexpr int HTTP_BODY_IN_PROGRESS = 0;
constexpr int HTTP_BODY_DONE = 1;
constexpr int HTTP_BODY_FAILED = 2;

// A reply whose body goes out in pieces as the connection drains: Start sends
// the header block (when there is room for it) and what fits of the body;
// the owner calls Continue whenever the connection becomes writable until it
// answers done or failed. A failed reply has promised more than it sent:
// the owner closes the connection. Not thread-safe: the owner serialises.
class CHttpBodySender
{
public:
    // Keeps a reference on the connection; the source belongs to the caller
    // and must live until the sender is done or destroyed.
    CHttpBodySender(IConnection* pConnection, IHttpBodySource* pSource, int64_t llContentLength);
    ~CHttpBodySender();
    CHttpBodySender(const CHttpBodySender&) = delete;
    CHttpBodySender& operator=(const CHttpBodySender&) = delete;

    // False, with nothing sent, when the header does not fit the queue now
    // or cannot be made; Start may then be called again later.
    bool Start(int iStatusCode, const char* szStatusText, const char* szContentType, bool bCacheable);
    int Continue();
    int GetState() const { return m_iState; }
    int64_t GetBodyBytesSent() const { return m_llSent; }

private:
    IConnection* m_pConnection = nullptr;
    IHttpBodySource* m_pSource;
    int64_t m_llContentLength;
    int64_t m_llSent = 0;
    bool m_bStarted = false;
    int m_iState = HTTP_BODY_IN_PROGRESS;
    // A piece read from the source that the connection has not taken yet.
    std::unique_ptr<uint8_t[]> m_pPiece;
    int m_iPieceLength = 0;
};
