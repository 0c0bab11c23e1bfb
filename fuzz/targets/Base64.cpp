// Base64 from peers (Basic credentials, keys, certificates). The input is an
// output size, then the text. Decoding never writes past the size and gives
// at most three bytes per four characters; encoded bytes decode back.

#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const int32_t iOutSize = input.TakeUInt16() % 8192;
    const std::string_view svText = input.TakeRest();
    std::vector<char> text(svText.begin(), svText.end());
    const int32_t iCount = (int32_t)text.size();

    std::vector<uint8_t> out((size_t)iOutSize + 1, 0xA5);
    const int32_t iDecoded = Base64Decode(text.data(), iCount, out.data(), iOutSize);
    // An unpadded last group of two or three characters gives one or two
    // bytes, so the bound is three bytes per four characters, rounded down.
    FUZZ_CHECK(iDecoded >= 0 && iDecoded <= iOutSize && iDecoded <= iCount * 3 / 4);
    FUZZ_CHECK(out[(size_t)iOutSize] == 0xA5);

    std::vector<char16_t> wide(text.begin(), text.end());
    std::vector<uint8_t> wideOut((size_t)iOutSize + 1, 0xA5);
    FUZZ_CHECK(Base64DecodeWide(wide.data(), iCount, wideOut.data(), iOutSize) == iDecoded);
    FUZZ_CHECK(wideOut == out);

    // Any bytes encode to text that decodes to them.
    std::string sEncoded;
    const int32_t iEncoded = Base64EncodeToString(text.data(), iCount, sEncoded);
    FUZZ_CHECK(iEncoded == (int32_t)sEncoded.size() && iEncoded == (iCount + 2) / 3 * 4);
    std::vector<uint8_t> back((size_t)iCount + 1);
    FUZZ_CHECK(Base64Decode(sEncoded.data(), iEncoded, back.data(), iCount + 1) == iCount);
    FUZZ_CHECK(iCount == 0 || memcmp(back.data(), text.data(), (size_t)iCount) == 0);
    return 0;
}
