// zlib-format buffers (compressed messages, PNG image data). The input is an
// output cap, then the compressed bytes. The output never exceeds the cap,
// and what inflates compresses and inflates back to the same bytes.

#include "documents/GZFile.h"
#include "fuzz/FuzzSupport.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const int32_t iCap = (int32_t)(input.TakeUInt32() % (8u << 20));
    const std::string_view svBytes = input.TakeRest();
    std::vector<uint8_t> bytes(svBytes.begin(), svBytes.end());
    CMemBlockPtr block;
    int32_t iOutputLength = -1;
    const int32_t iResult =
        ZlibUncompressBuffer(bytes.data(), (int32_t)bytes.size(), block, iOutputLength, iCap);
    FUZZ_CHECK(iOutputLength >= 0);
    FUZZ_CHECK(iOutputLength <= iCap);
    FUZZ_CHECK((uint64_t)iOutputLength <= block.GetSize());
    if (iResult != 0)
        return 0;
    // Level 1 of a small input grows by at most a few bytes per 16 KB block.
    std::vector<uint8_t> compressed((size_t)iOutputLength + iOutputLength / 8 + 64);
    int32_t iCompressedLength = (int32_t)compressed.size();
    FUZZ_CHECK(ZlibCompressBuffer(compressed.data(), iCompressedLength, block.GetData(), iOutputLength) == 0);
    FUZZ_CHECK(iCompressedLength <= (int32_t)compressed.size());
    CMemBlockPtr again;
    int32_t iAgainLength = 0;
    FUZZ_CHECK(ZlibUncompressBuffer(compressed.data(), iCompressedLength, again, iAgainLength, iOutputLength) == 0);
    FUZZ_CHECK(iAgainLength == iOutputLength);
    FUZZ_CHECK(iOutputLength == 0 || memcmp(again.GetData(), block.GetData(), (size_t)iOutputLength) == 0);
    return 0;
}
