// Hexadecimal from peers (digests, nonces, colours). Decoding gives one byte
// per pair and writes nothing more; encoded bytes decode back.

#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    std::vector<char> text(pData, pData + uiSize);
    const int32_t iCount = (int32_t)text.size();
    // One guard byte follows the room for the pairs: 5 characters give 2 bytes, and out[2] must
    // still be 0xA5 afterwards.
    std::vector<uint8_t> out((size_t)iCount / 2 + 1, 0xA5);
    FUZZ_CHECK(DecodeHex(text.data(), iCount, out.data()) == iCount / 2);
    FUZZ_CHECK(out[(size_t)iCount / 2] == 0xA5);

    ParseHex(text.data(), iCount);
    // Where char is signed, bytes from 0x80 up widen to 0xFF80 and above.
    std::vector<char16_t> wide(text.begin(), text.end());
    ParseHexWide(wide.data(), iCount);

    std::string sEncoded;
    // The input's length picks the flag, so odd and even sizes cover both values.
    BytesToHexString(text.data(), iCount, (int32_t)(uiSize & 1), sEncoded);
    FUZZ_CHECK(sEncoded.size() == uiSize * 2);
    std::vector<uint8_t> back(uiSize + 1);
    FUZZ_CHECK(DecodeHex(sEncoded.data(), (int32_t)sEncoded.size(), back.data()) == iCount);
    // An empty vector may give a null pointer, which memcmp must not get.
    FUZZ_CHECK(uiSize == 0 || memcmp(back.data(), text.data(), uiSize) == 0);
    return 0;
}
