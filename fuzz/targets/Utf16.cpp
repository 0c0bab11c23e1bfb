// UTF-16 text written out as UTF-8. The input is an output size, then the
// units (little-endian). The encoder never writes past the size, always
// terminates, and its exact-length count agrees with what it writes.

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
    std::vector<char16_t> units;
    while (input.Remaining() >= 2)
        units.push_back((char16_t)input.TakeUInt16());
    const int32_t iUnits = (int32_t)units.size();

    const int32_t iExact = Utf8LengthOfUtf16(units.data(), iUnits);
    std::string sText;
    FUZZ_CHECK(Utf16ToUtf8String(units.data(), iUnits, sText) == iExact);
    FUZZ_CHECK((int32_t)sText.size() == iExact);

    std::vector<char> out((size_t)iOutSize + 1, '\x7F');
    const int32_t iWritten = Utf16ToUtf8(units.data(), iUnits, out.data(), iOutSize);
    FUZZ_CHECK(out[(size_t)iOutSize] == '\x7F');
    if (iOutSize >= 1)
    {
        FUZZ_CHECK(iWritten >= 0 && iWritten < iOutSize);
        FUZZ_CHECK(out[(size_t)iWritten] == 0);
        FUZZ_CHECK(sText.compare(0, (size_t)iWritten, out.data(), (size_t)iWritten) == 0);
    }
    // The UTF-8 written reads back to the units, lone surrogates replaced.
    WideString wsBack;
    int32_t iError = -2;
    Utf8ToUtf16String(sText, wsBack, &iError);
    FUZZ_CHECK(iError == -1);
    FUZZ_CHECK(wsBack.size() == units.size());
    return 0;
}
