// UTF-8 from the wire, pages and files. The input is a unit budget, then the
// bytes. The decoder stays within the units it is given and says where it
// stopped; what it decoded encodes back to the bytes it came from.

#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

namespace
{
bool HasEncodedSurrogate(const std::vector<char>& bytes)
{
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if ((uint8_t)bytes[i] == 0xED && (uint8_t)bytes[i + 1] >= 0xA0)
            return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const int32_t iMaxUnits = input.TakeUInt16() % 4096;
    const std::string_view svBytes = input.TakeRest();
    std::vector<char> bytes(svBytes.begin(), svBytes.end());
    const int32_t iBytes = (int32_t)bytes.size();

    std::vector<char16_t> units((size_t)iMaxUnits + 1, u'\xFFFF');
    int32_t iError = -2;
    const int32_t iUnits = Utf8ToUtf16(bytes.data(), iBytes, units.data(), iMaxUnits, &iError);
    FUZZ_CHECK(iUnits >= 0 && iUnits <= iMaxUnits);
    FUZZ_CHECK(units[(size_t)iUnits] == 0);
    FUZZ_CHECK(iError >= -1 && iError < iBytes + 1);

    // The whole text: everything before the first fault comes back unchanged.
    // Surrogates written as three bytes each are let through: a lone one is
    // written back as U+FFFD, a pair as one four-byte sequence.
    WideString wsText;
    int32_t iPosition = -2;
    const int32_t iLength = Utf8ToUtf16String(bytes.data(), iBytes, wsText, &iPosition);
    FUZZ_CHECK(iLength == (int32_t)wsText.size());
    FUZZ_CHECK(iPosition >= -1 && iPosition < iBytes);
    std::string sBack;
    Utf16ToUtf8String(wsText, sBack);
    FUZZ_CHECK(sBack.size() <= bytes.size());
    if (!HasEncodedSurrogate(bytes))
    {
        FUZZ_CHECK(std::string_view(bytes.data(), sBack.size()) == sBack);
        // Only a fault or a sequence cut at the end stops it early.
        if (iPosition == -1)
            FUZZ_CHECK(sBack.size() + 3 >= bytes.size());
    }

    // The lenient reader of the formatters: each step takes 1 to 4 bytes.
    for (int32_t i = 0; i < iBytes;)
    {
        uint32_t uiCodePoint = 0;
        const int32_t iTaken =
            DecodeUtf8CodePoint(reinterpret_cast<const unsigned char*>(bytes.data()) + i, iBytes - i, &uiCodePoint);
        FUZZ_CHECK(iTaken >= -1 && iTaken <= 4 && iTaken <= iBytes - i);
        if (iTaken <= 0)
            break;
        FUZZ_CHECK(uiCodePoint <= 0x10FFFF);
        i += iTaken;
    }
    return 0;
}
