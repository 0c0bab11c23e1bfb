#pragma once
// HTTP and RTSP authentication with the Basic and Digest schemes (MD5, qop
// "auth"): the "401 Unauthorized" replies with their challenge, the record of
// one exchange with the parser of an Authorization or WWW-Authenticate value,
// the Digest response, the server's check and the client's Authorization
// line.
//
// The server's Digest nonce is the issuing time (microseconds since 1601, its
// 8 bytes least significant first as 16 upper-case hexadecimal digits), so
// every thread issues and checks nonces without shared state; a nonce is
// fresh for 300 seconds.
//
// An SHttpAuthentication holds a password (the Basic credentials' "response")
// and must never be logged or dumped.

#include <cstdint>
#include <string>
#include <string_view>

enum EHttpAuthScheme : int
{
    hasNone = 0,
    hasBasic = 1,
    hasDigest = 2,
};

// How long a nonce of this server stays fresh.
constexpr uint64_t HTTP_AUTH_NONCE_LIFETIME_US = 300ull * 1000 * 1000;
// A challenge of this many characters or more is not sent.
constexpr size_t HTTP_AUTH_MAX_CHALLENGE = 1024;

struct SHttpAuthentication
{
    EHttpAuthScheme Scheme;
    bool IsNonceFresh;
    int32_t NonceCounter;
    std::string username;
    std::string realm;
    std::string uri;
    std::string nonce;
    std::string qop;
    std::string nc;
    std::string cnonce;
    std::string opaque;
    std::string response;

    SHttpAuthentication() { Clear(); }
    // The password must not outlive the exchange in freed memory either.
    ~SHttpAuthentication();
    SHttpAuthentication(const SHttpAuthentication&) = default;
    SHttpAuthentication& operator=(const SHttpAuthentication&) = default;

    void Clear();
    // Fills the record from a header value (without the header's name).
    void ParseHeader(std::string_view svValue);
    // The same with the clock given, for the nonce's freshness.
    void ParseHeaderAt(std::string_view svValue, uint64_t ullNowMicroseconds);
    void ComputeDigestResponse(std::string_view svMethod, std::string_view svPassword, std::string& strOut) const;
    // True when the nonce is fresh and the received response is the one the
    // password gives (compared in constant time).
    bool CheckDigestResponse(std::string_view svMethod, std::string_view svPassword) const;
    // "Authorization: ...\r\n"; false, out emptied, for a scheme other than
    // Basic or Digest.
    bool BuildAuthorizationHeader(std::string_view svMethod, std::string_view svPassword, std::string& strOut);
};

// A nonce of this server for the time given (microseconds since 1601).
std::string FormatServerNonce(uint64_t ullMicroseconds);

// "HTTP/1.1 401 Unauthorized" with the challenge of the scheme (1 or 2), the
// content type and the body. False, out unchanged, for another scheme or a
// challenge that does not fit.
bool BuildHttpUnauthorizedReply(std::string_view svRealm, int iScheme, std::string_view svContentType,
                                std::string_view svBody, std::string& strOut);
// "RTSP/1.0 401 Unauthorized" with the request's CSeq and the challenge.
bool BuildRtspUnauthorizedReply(uint32_t uiCSeq, std::string_view svRealm, int iScheme, std::string& strOut);
