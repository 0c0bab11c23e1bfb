// XML files (settings, stored records): the file form detects its encoding
// from the bytes, so the input is written to a file and loaded from there.
// What loads must write back to a file that loads to the same text.

#include "documents/XMLDocument.h"
#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{
std::string FilePath(const char* szSuffix)
{
    const char* szFolder = getenv("TMPDIR");
    return std::string(szFolder && *szFolder ? szFolder : "/tmp") + "/velvane-fuzz-xmlfile-" +
           std::to_string(getpid()) + szSuffix;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    static const std::string s_strInput = FilePath(".in.xml");
    static const std::string s_strOutput = FilePath(".out.xml");
    FILE* pFile = fopen(s_strInput.c_str(), "wb");
    FUZZ_CHECK(pFile);
    FUZZ_CHECK(fwrite(pData, 1, uiSize, pFile) == uiSize);
    fclose(pFile);
    CXMLDocument document;
    const bool bLoaded = document.LoadFromFile(ToUtf16(s_strInput)).IsValid();
    remove(s_strInput.c_str());
    if (!bLoaded)
        return 0;
    WideString wsText;
    FUZZ_CHECK(document.SaveToText(wsText));
    FUZZ_CHECK(document.SaveToFile(ToUtf16(s_strOutput)));
    CXMLDocument again;
    const bool bLoadedAgain = again.LoadFromFile(ToUtf16(s_strOutput)).IsValid();
    remove(s_strOutput.c_str());
    FUZZ_CHECK(bLoadedAgain);
    WideString wsAgain;
    FUZZ_CHECK(again.SaveToText(wsAgain));
    FUZZ_CHECK(wsAgain == wsText);
    return 0;
}
