// The secure session in the server role, fed what a client sends. The input
// is a chunk size, then the client's bytes.

#include "fuzz/TlsFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 18))
        return 0;
    CFuzzInput input(pData, uiSize);
    const int iChunk = input.TakeByte();
    fuzztls::RunSession(true, iChunk, input.TakeRest());
    return 0;
}
