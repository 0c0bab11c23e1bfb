// multipart/form-data upload bodies. The input is the boundary, a zero byte,
// then the body. Every part lies inside the body, and a file name offered for
// the file system is a safe relative path.

#include "documents/MultipartFormData.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const std::string sBoundary(input.TakeField());
    const std::string_view svRest = input.TakeRest();
    // A copy of exactly the body, so a read past it is caught.
    std::vector<uint8_t> body(svRest.begin(), svRest.end());
    CMultipartFormData form;
    const bool bParsed = form.Parse(body.data(), (int32_t)body.size(), sBoundary);
    for (const SMultipartPart& part : form.GetParts())
    {
        FUZZ_CHECK(part.m_iLength >= 0);
        if (part.m_iLength > 0)
        {
            FUZZ_CHECK(part.m_pData >= body.data());
            FUZZ_CHECK(part.m_pData + part.m_iLength <= body.data() + body.size());
        }
        WideString wsName;
        if (part.GetSafeFileName(wsName))
        {
            FUZZ_CHECK(!wsName.empty());
            FUZZ_CHECK(wsName[0] != u'/');
            FUZZ_CHECK(wsName != u".." && wsName.find(u"../") != 0 && wsName.find(u"/../") == WideString::npos);
        }
        if (bParsed)
            FUZZ_CHECK(form.FindPart(part.m_sName) != nullptr);
    }
    return 0;
}
