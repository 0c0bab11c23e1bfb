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
#include <string>

class CXMLDocument;

// Content-Length is 64-bit: recordings pass 2 GiB.
bool SendHttpResponseHeader(int iStatusCode, const char* szStatusText, const char* szContentType, bool bCacheable,
                            int64_t llContentLength, IConnection* pConnection);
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
