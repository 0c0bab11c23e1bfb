// The secure session in the client role, fed what a server sends after the
// client's hello. The input is a chunk size, then the server's bytes.

#include "fuzz/TlsFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 18))
        return 0;
    CFuzzInput input(pData, uiSize);
    const int iChunk = input.TakeByte();
    fuzztls::RunSession(false, iChunk, input.TakeRest());
    return 0;
}
