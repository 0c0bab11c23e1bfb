// gzip files read through the file interfaces (uploaded archives, stored
// logs). The input is a piece size, then the gzip bytes read from a memory
// block. Read never delivers more than asked, and once it reports the end or
// a fault it keeps reporting it.

#include "documents/GZFile.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const int iPiece = 1 + input.TakeByte() * 64;
    const std::string_view svBytes = input.TakeRest();
    std::vector<uint8_t> bytes(svBytes.begin(), svBytes.end());
    CMemBlockPtr block;
    block.Attach(bytes.data(), bytes.size());
    CGZFile file;
    if (!file.InitReadStream(&block))
        return 0;
    std::vector<uint8_t> buffer((size_t)iPiece);
    // A bomb stops at the budget: the point is the reader, not the output.
    uint64_t ullDelivered = 0;
    int iRead = 0;
    while (ullDelivered < (64u << 20))
    {
        iRead = file.Read(buffer.data(), iPiece);
        FUZZ_CHECK(iRead <= iPiece);
        if (iRead <= 0)
            break;
        ullDelivered += (uint64_t)iRead;
        FUZZ_CHECK(file.GetPosition() == ullDelivered);
    }
    if (iRead <= 0)
    {
        FUZZ_CHECK(file.Read(buffer.data(), iPiece) == iRead);
        // Bytes without a gzip header are read as they are, and end without
        // a trailer to verify.
        const int32_t iError = file.GetStreamError();
        FUZZ_CHECK(iRead == 0 ? iError == GZ_ERROR_END || iError == GZ_ERROR_NONE : iError < 0);
        if (iError == GZ_ERROR_NONE)
            FUZZ_CHECK(ullDelivered == bytes.size());
    }
    file.Seek(ullDelivered / 2);
    file.Read(buffer.data(), iPiece);
    file.Close();
    return 0;
}
