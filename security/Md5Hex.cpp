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
    // Each UTF-16 unit is encoded on its own (a surrogate pair gives two
    // 3-byte sequences, not one 4-byte one): stored hashes and peers compute
    // password digests that way. The text is often a password: its byte copy
    // is wiped after use.
    std::string strBytes;
    strBytes.reserve(wsvText.size() * 3);
    for (char16_t wch : wsvText)
    {
        const uint32_t u = wch;
        if (u < 0x80)
            strBytes.push_back(static_cast<char>(u));
        else if (u < 0x800)
        {
            strBytes.push_back(static_cast<char>(0xC0 | (u >> 6)));
            strBytes.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
        else
        {
            strBytes.push_back(static_cast<char>(0xE0 | (u >> 12)));
            strBytes.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            strBytes.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    std::string strHex;
    Md5HexDigest(strBytes.data(), (int32_t)strBytes.size(), iCaseOption, strHex);
    if (!strBytes.empty())
        explicit_bzero(strBytes.data(), strBytes.size());
    wstrOut.assign(strHex.begin(), strHex.end());
}
