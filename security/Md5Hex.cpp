#include "security/Md5Hex.h"

#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "security/Hash.h"

#include <string.h>

void Md5HexDigest(const void* pData, int32_t iLength, int iCaseOption, std::string& strOut)
{
    TRACE_FRAME("::Md5HexDigest");
    TRACE_WATCH(iLength);
    uint8_t digest[MD5_DIGEST_SIZE];
    Md5Digest(pData, iLength > 0 ? (uint32_t)iLength : 0, digest);
    BytesToHexString(digest, MD5_DIGEST_SIZE, iCaseOption == 1 ? 1 : 2, strOut);
}

void Md5HexDigestOfText(WideStringView wsvText, int iCaseOption, WideString& wstrOut)
{
    TRACE_FRAME("::Md5HexDigestOfText");
    // The text is often a password: its UTF-8 copy is wiped after use.
    std::string strUtf8;
    Utf16ToUtf8String(wsvText, strUtf8);
    std::string strHex;
    Md5HexDigest(strUtf8.data(), (int32_t)strUtf8.size(), iCaseOption, strHex);
    if (!strUtf8.empty())
        explicit_bzero(strUtf8.data(), strUtf8.size());
    wstrOut.assign(strHex.begin(), strHex.end());
}
