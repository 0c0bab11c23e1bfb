#pragma once
// MD5 digests as hexadecimal text: stored password hashes and the self-image
// digest use upper case (option 1), HTTP and RTSP Digest authentication lower
// case (any other option).

#include "foundation/WideText.h"

#include <cstdint>
#include <string>

// Replaces strOut with the 32 hexadecimal characters of the MD5 of the data.
// A length of 0 or less hashes nothing.
void Md5HexDigest(const void* pData, int32_t iLength, int iCaseOption, std::string& strOut);
// The same over the text with each UTF-16 unit encoded on its own as UTF-8
// (a surrogate pair gives two 3-byte sequences), as wide characters.
void Md5HexDigestOfText(WideStringView wsvText, int iCaseOption, WideString& wstrOut);
