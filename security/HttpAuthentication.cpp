/*
 * Issues Basic and Digest challenges, reads the header values that answer or carry them, and
 * computes or checks the response. On a server, a 401 reply carries a nonce made from the clock;
 * ParseHeader later reads that time back out of the returned nonce, and CheckDigestResponse relies
 * on the resulting freshness flag before it compares hashes. On a client, the same parser stores
 * the server's challenge, and BuildAuthorizationHeader answers it once username and uri are set.
 * Parsing overwrites only what the header names, so a record reused for another exchange needs
 * Clear first.
 */
#include "security/HttpAuthentication.h"

#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "security/ConstantTime.h"
#include "security/Md5Hex.h"

#include <cstring>
#include <strings.h>
#include <vector>

namespace
{
// The hexadecimal text of one hash is input to the next in a Digest response, so letter case
// matters: upper-case digits would give a different response from the one the peer computes.
constexpr int MD5_LOWER_CASE = 2;

std::string Md5Hex(std::string_view svText)
{
    std::string strDigest;
    Md5HexDigest(svText.data(), (int32_t)svText.size(), MD5_LOWER_CASE, strDigest);
    return strDigest;
}

// Clearing a string only sets its length and leaves the characters in memory, so they are zeroed
// first. explicit_bzero is used because a compiler may drop a plain memset on memory that is not
// read again.
void Wipe(std::string& strText)
{
    explicit_bzero(strText.data(), strText.size());
    strText.clear();
}

// Returns false for an unknown scheme or for a challenge of 1024 characters or more. In the second
// case strChallenge is already filled, so both callers pass a local string and touch their own
// output only after success.
bool BuildChallenge(std::string_view svRealm, int iScheme, std::string& strChallenge)
{
    if (iScheme == hasBasic)
        strChallenge = "Basic realm=\"" + std::string(svRealm) + "\"";
    else if (iScheme == hasDigest)
        strChallenge = "Digest realm=\"" + std::string(svRealm) + "\",qop=\"auth\",nonce=\"" +
                       FormatServerNonce((uint64_t)GetUtcMicrosecondsSince1601()) + "\"";
    else
        return false;
    return strChallenge.size() < HTTP_AUTH_MAX_CHALLENGE;
}

// Counting the comma as a separator lets the parser step over ", " between pairs, and over
// repeated or leading commas, in one loop.
bool IsPairSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}

// True when the comma-separated list holds the token "auth".
bool ListHoldsAuth(std::string_view svList)
{
    size_t uiStart = 0;
    // The "<=" gives an empty last token its own pass; the search then finds no comma, uiStart
    // becomes size + 1 and the loop ends. For "auth-int,auth" the first token ends at 8, the
    // second starts at 9 and matches.
    while (uiStart <= svList.size())
    {
        size_t uiEnd = svList.find(',', uiStart);
        if (uiEnd == std::string_view::npos)
            uiEnd = svList.size();
        std::string_view svToken = svList.substr(uiStart, uiEnd - uiStart);
        while (!svToken.empty() && (svToken.front() == ' ' || svToken.front() == '\t'))
            svToken.remove_prefix(1);
        while (!svToken.empty() && (svToken.back() == ' ' || svToken.back() == '\t'))
            svToken.remove_suffix(1);
        // Whole tokens are compared, so "auth-int" alone does not count as "auth".
        if (svToken == "auth")
            return true;
        uiStart = uiEnd + 1;
    }
    return false;
}
}

// Writes the lowest byte first: a time of 0x0102 gives "0201000000000000". ParseHeaderAt rebuilds
// the number from the same order, so the two must change together.
std::string FormatServerNonce(uint64_t ullMicroseconds)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(ullMicroseconds >> (8 * i));
    std::string strNonce;
    BytesToHexString(bytes, 8, 1, strNonce);
    return strNonce;
}

// The length sent is the byte count of svBody, which follows the blank line unchanged. strOut is
// assigned only once the challenge has been built.
bool BuildHttpUnauthorizedReply(std::string_view svRealm, int iScheme, std::string_view svContentType,
                                std::string_view svBody, std::string& strOut)
{
    TRACE_FRAME("HA::BHUR");
    TRACE_WATCH(iScheme);
    std::string strChallenge;
    if (!BuildChallenge(svRealm, iScheme, strChallenge))
        return false;
    strOut = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + strChallenge +
             "\r\nContent-Type: " + std::string(svContentType) + "\r\nContent-Length: " + std::to_string(svBody.size()) +
             "\r\n\r\n" + std::string(svBody);
    return true;
}

// Carries no body, so the blank line after the challenge ends the reply. A failed challenge leaves
// strOut as it was.
bool BuildRtspUnauthorizedReply(uint32_t uiCSeq, std::string_view svRealm, int iScheme, std::string& strOut)
{
    TRACE_FRAME("HA::BRUR");
    TRACE_WATCH(uiCSeq);
    std::string strChallenge;
    if (!BuildChallenge(svRealm, iScheme, strChallenge))
        return false;
    // The CSeq is written unsigned: a client's number above 2^31 comes back
    // as it was sent.
    strOut = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(uiCSeq) + "\r\nWWW-Authenticate: " + strChallenge +
             "\r\n\r\n";
    return true;
}

SHttpAuthentication::~SHttpAuthentication()
{
    Wipe(response);
}

// Also gives a new record its first values, since the constructor calls it and the scheme, flag
// and counter have no initialisers of their own. The response is wiped, not just cleared, because
// with Basic it is the password itself.
void SHttpAuthentication::Clear()
{
    Scheme = hasNone;
    IsNonceFresh = false;
    NonceCounter = 0;
    username.clear();
    realm.clear();
    uri.clear();
    nonce.clear();
    qop.clear();
    nc.clear();
    cnonce.clear();
    opaque.clear();
    Wipe(response);
}

void SHttpAuthentication::ParseHeader(std::string_view svValue)
{
    ParseHeaderAt(svValue, (uint64_t)GetUtcMicrosecondsSince1601());
}

// ullNow must use the same clock as the nonce, microseconds since 1601. Fields that the header
// does not name keep their values, which lets a client's username and uri survive the parsing of a
// challenge.
void SHttpAuthentication::ParseHeaderAt(std::string_view svValue, uint64_t ullNow)
{
    TRACE_FRAME("HA::PH");
    const size_t uiSpace = svValue.find(' ');
    if (uiSpace == std::string_view::npos)
        return;
    const std::string_view svScheme = svValue.substr(0, uiSpace);
    if (svScheme == "Basic")
    {
        Scheme = hasBasic;
        static constexpr std::string_view REALM = "realm=\"";
        // A Basic value starting with realm=" is a server's challenge, not credentials, and must
        // not reach the Base64 decoder. "Basic realm=" and its quote take 13 characters, so 14
        // asks for at least one more.
        if (svValue.size() >= 14 && svValue.substr(uiSpace + 1, REALM.size()) == REALM)
        {
            const size_t uiStart = uiSpace + 1 + REALM.size();
            const size_t uiQuote = svValue.find('"', uiStart);
            if (uiQuote != std::string_view::npos)
                realm = std::string(svValue.substr(uiStart, uiQuote - uiStart));
            return;
        }
        std::string_view svToken = svValue.substr(uiSpace + 1);
        const size_t uiComma = svToken.find(',');
        if (uiComma != std::string_view::npos)
            svToken = svToken.substr(0, uiComma);
        // Four characters decode to three bytes, and 4 spare bytes cover an incomplete last group:
        // 12 characters get a buffer of 13 bytes, and an empty token still gets 4.
        std::vector<char> decoded(svToken.size() / 4 * 3 + 4);
        const int32_t iBytes = Base64Decode(svToken.data(), (int32_t)svToken.size(), decoded.data(),
                                            (int32_t)decoded.size());
        // A zero or negative count from the decoder becomes an empty view, which has no colon, so
        // username and response stay as they were.
        const std::string_view svDecoded(decoded.data(), iBytes > 0 ? (size_t)iBytes : 0);
        // The first colon divides the two parts, so a password may hold colons itself: "ann:a:b"
        // gives the username "ann" and the response "a:b".
        const size_t uiColon = svDecoded.find(':');
        if (uiColon != std::string_view::npos)
        {
            username = std::string(svDecoded.substr(0, uiColon));
            // Assignment may move the string to another buffer and free the old one with an
            // earlier password in it, so that one is zeroed beforehand.
            Wipe(response);
            response = std::string(svDecoded.substr(uiColon + 1));
        }
        // The buffer holds the decoded name and password in clear, and freeing the vector would
        // not erase them.
        explicit_bzero(decoded.data(), decoded.size());
        return;
    }
    if (svScheme != "Digest")
    {
        Scheme = hasNone;
        return;
    }
    Scheme = hasDigest;
    size_t p = uiSpace + 1;
    const size_t uiEnd = svValue.size();
    while (p < uiEnd)
    {
        while (p < uiEnd && IsPairSeparator(svValue[p]))
            ++p;
        if (p >= uiEnd)
            break;
        size_t q = p;
        // Stopping at a space or comma as well as "=" keeps a bare word from being joined to the
        // name of the next pair. Both are pair separators, so the next pass steps over them and
        // the loop advances.
        while (q < uiEnd && svValue[q] != '=' && svValue[q] != ' ' && svValue[q] != ',')
            ++q;
        if (q >= uiEnd)
            break;
        if (svValue[q] != '=')
        {
            // A token without "=" is passed over.
            p = q;
            continue;
        }
        const std::string_view svName = svValue.substr(p, q - p);
        p = q + 1;
        if (p >= uiEnd)
            break;
        std::string_view svPairValue;
        bool bLast = false;
        if (svValue[p] == '"')
        {
            const size_t uiClose = svValue.find('"', p + 1);
            if (uiClose == std::string_view::npos)
            {
                // Without a closing quote the rest of the header is the value. p is not moved
                // here, so bLast has to end the loop, or the value's own text would be read as
                // further pairs.
                svPairValue = svValue.substr(p + 1);
                bLast = true;
            }
            else
            {
                svPairValue = svValue.substr(p + 1, uiClose - p - 1);
                p = uiClose + 1;
            }
        }
        else
        {
            // For nc=00000001, qop=auth the value is 00000001 and p stays on the comma, which the
            // separator loop skips on the next pass.
            const size_t uiSeparator = svValue.find(", ", p);
            if (uiSeparator == std::string_view::npos)
            {
                svPairValue = svValue.substr(p);
                p = uiEnd;
            }
            else
            {
                svPairValue = svValue.substr(p, uiSeparator - p);
                p = uiSeparator;
            }
        }
        // Names must match exactly. One that is not listed, such as algorithm, leaves the pointer
        // null and its value is dropped; a name given twice keeps the later value.
        std::string* pField = nullptr;
        if (svName == "username")
            pField = &username;
        else if (svName == "realm")
            pField = &realm;
        else if (svName == "uri")
            pField = &uri;
        else if (svName == "nonce")
            pField = &nonce;
        else if (svName == "qop")
            pField = &qop;
        else if (svName == "nc")
            pField = &nc;
        else if (svName == "cnonce")
            pField = &cnonce;
        else if (svName == "opaque")
            pField = &opaque;
        else if (svName == "response")
            pField = &response;
        if (pField)
            *pField = std::string(svPairValue);
        // Only a nonce of 16 characters, the length FormatServerNonce produces, is read as a time.
        // A client can store another server's nonce of any form, because building the
        // Authorization line does not look at the flag.
        if (pField == &nonce && svPairValue.size() == 16)
        {
            // A character that is not a hexadecimal digit makes a nonce that
            // this server never issued, wherever it stands.
            const bool bHex = svPairValue.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
            uint8_t bytes[8];
            DecodeHex(svPairValue.data(), 16, bytes);
            uint64_t ullIssued = 0;
            for (int i = 7; i >= 0; --i)
                ullIssued = (ullIssued << 8) | bytes[i];
            // A time in the future is refused, and so is one exactly 300 seconds old: a nonce
            // issued at 1,000,000 is fresh up to 300,999,999 and stale at 301,000,000.
            IsNonceFresh = bHex && ullIssued <= ullNow && ullIssued + HTTP_AUTH_NONCE_LIFETIME_US > ullNow;
        }
        if (bLast)
            break;
    }
}

// Hashes user, realm and password into one digest and method and uri into another, then hashes
// both with the nonce. With a qop, nc, cnonce and qop join the outer hash and must be exactly the
// texts sent; without one, the older, shorter form applies. The response field is not read, so a
// caller may pass it as strOut.
void SHttpAuthentication::ComputeDigestResponse(std::string_view svMethod, std::string_view svPassword,
                                                std::string& strOut) const
{
    TRACE_FRAME("HA::CDR");
    std::string strSecret = username + ":" + realm + ":" + std::string(svPassword);
    const std::string strHA1 = Md5Hex(strSecret);
    Wipe(strSecret);
    const std::string strHA2 = Md5Hex(std::string(svMethod) + ":" + uri);
    if (!qop.empty())
        strOut = Md5Hex(strHA1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + strHA2);
    else
        strOut = Md5Hex(strHA1 + ":" + nonce + ":" + strHA2);
}

// The hash is rebuilt from the fields the client sent plus the caller's method and password. The
// flag is set only while parsing a Digest header, so a record that has not been through
// ParseHeader fails here.
bool SHttpAuthentication::CheckDigestResponse(std::string_view svMethod, std::string_view svPassword) const
{
    TRACE_FRAME("HA::CkDR");
    if (!IsNonceFresh)
        return false;
    std::string strExpected;
    ComputeDigestResponse(svMethod, svPassword, strExpected);
    return ConstantTimeEquals(std::string_view(strExpected), std::string_view(response));
}

// Needs username, and for Digest also uri, set beforehand; realm, nonce, qop and opaque come from
// the parsed challenge. A Digest call changes the record: it may narrow qop and create cnonce, and
// it advances the counter and replaces response.
bool SHttpAuthentication::BuildAuthorizationHeader(std::string_view svMethod, std::string_view svPassword,
                                                   std::string& strOut)
{
    TRACE_FRAME("HA::BAH");
    TRACE_WATCH(Scheme);
    strOut = "Authorization: ";
    if (Scheme == hasBasic)
    {
        std::string strCredentials = username + ":" + std::string(svPassword);
        std::string strEncoded;
        Base64EncodeToString(strCredentials.data(), (int32_t)strCredentials.size(), strEncoded);
        Wipe(strCredentials);
        strOut += "Basic " + strEncoded + "\r\n";
        return true;
    }
    if (Scheme != hasDigest)
    {
        strOut.clear();
        return false;
    }
    if (!qop.empty())
    {
        // A server that offers a list ("auth,auth-int") is answered with the
        // one protection this side computes.
        if (qop != "auth" && ListHoldsAuth(qop))
            qop = "auth";
        // The client nonce is made once and kept for later requests with this record; the rising
        // counter still makes each of their responses differ.
        if (cnonce.empty())
        {
            uint8_t bytes[16];
            if (!GetSecureRandomBytes(bytes, sizeof(bytes)))
            {
                strOut.clear();
                return false;
            }
            BytesToHexString(bytes, sizeof(bytes), 1, cnonce);
        }
        // Counted as the 8-digit hexadecimal it is sent as: past 7FFFFFFF it
        // goes on to 80000000 instead of overflowing a signed number.
        NonceCounter = (int32_t)((uint32_t)NonceCounter + 1);
        char szCounter[9];
        static const char HEX[] = "0123456789ABCDEF";
        // Takes four bits at a time from the top: for a counter of 26 the shifts by 4 and 0 give 1
        // and A, hence "0000001A".
        for (int i = 0; i < 8; ++i)
            szCounter[i] = HEX[((uint32_t)NonceCounter >> (28 - 4 * i)) & 15];
        szCounter[8] = 0;
        nc = szCounter;
    }
    // Has to follow the changes to qop, cnonce and nc, since the hash covers the values written
    // below.
    ComputeDigestResponse(svMethod, svPassword, response);
    // The realm's quote is left open here; whichever piece comes next, qop or algorithm, begins by
    // closing it. The qop piece leaves its own quote open in the same way.
    strOut += "Digest username=\"" + username + "\", realm=\"" + realm;
    if (!qop.empty())
        strOut += "\", qop=\"" + qop;
    strOut += "\", algorithm=\"MD5\", uri=\"" + uri + "\", nonce=\"" + nonce + "\"";
    if (!nc.empty())
        strOut += ", nc=" + nc;
    if (!cnonce.empty())
        strOut += ", cnonce=\"" + cnonce + "\"";
    if (!opaque.empty())
        strOut += ", opaque=\"" + opaque + "\"";
    strOut += ", response=\"" + response + "\"\r\n";
    return true;
}
