// Authorization and WWW-Authenticate values of HTTP and RTSP peers, Basic and
// Digest. The input is the method, a zero byte, then the header value. Every
// field read is a piece of the value, and the checks and the client's answer
// take whatever was read.

#include "security/HttpAuthentication.h"
#include "fuzz/FuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 16))
        return 0;
    CFuzzInput input(pData, uiSize);
    const std::string sMethod(input.TakeField());
    const std::string_view svValue = input.TakeRest();
    SHttpAuthentication authentication;
    // A clock one minute after the nonce of the seed inputs was issued.
    authentication.ParseHeaderAt(svValue, 0x0100000000000000ull);
    FUZZ_CHECK(authentication.Scheme == hasNone || authentication.Scheme == hasBasic ||
               authentication.Scheme == hasDigest);
    for (const std::string* pField : {&authentication.username, &authentication.realm, &authentication.uri,
                                      &authentication.nonce, &authentication.qop, &authentication.nc,
                                      &authentication.cnonce, &authentication.opaque})
        FUZZ_CHECK(pField->size() <= svValue.size());
    std::string sResponse;
    authentication.ComputeDigestResponse(sMethod, "password", sResponse);
    authentication.CheckDigestResponse(sMethod, "password");
    std::string sLine;
    if (authentication.BuildAuthorizationHeader(sMethod, "password", sLine))
    {
        FUZZ_CHECK(sLine.rfind("Authorization: ", 0) == 0);
        FUZZ_CHECK(sLine.size() >= 2 && sLine.compare(sLine.size() - 2, 2, "\r\n") == 0);
    }
    else
        FUZZ_CHECK(sLine.empty());

    // The challenge the server answers with names the realm the peer gave.
    std::string sReply;
    if (BuildHttpUnauthorizedReply(authentication.realm, 2, "text/html", "", sReply))
        FUZZ_CHECK(sReply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0) == 0);
    if (BuildRtspUnauthorizedReply(1, authentication.realm, 1, sReply))
        FUZZ_CHECK(sReply.rfind("RTSP/1.0 401 Unauthorized\r\n", 0) == 0);
    return 0;
}
