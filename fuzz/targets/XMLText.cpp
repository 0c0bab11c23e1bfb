// XML text from peers in both forms the service reads: UTF-8 bytes and UTF-16
// text. A document that loads must write, and what it writes must load again
// and write the same text. The index of the UTF-8 bytes must accept what the
// tree accepts and hold what the tree holds.

#include "documents/XMLDocument.h"
#include "documents/XMLTextIndex.h"
#include "documents/tests/XMLIndexCompare.h"
#include "fuzz/FuzzSupport.h"

#include <string>

namespace
{
void CheckUtf8RoundTrip(const CXMLDocument& document)
{
    std::string sText;
    FUZZ_CHECK(document.SaveToUtf8Text(sText));
    CXMLDocument again;
    FUZZ_CHECK(again.LoadFromUtf8Text(sText.data(), (int32_t)sText.size()).IsValid());
    std::string sAgain;
    FUZZ_CHECK(again.SaveToUtf8Text(sAgain));
    FUZZ_CHECK(sAgain == sText);
}

void CheckWideRoundTrip(const CXMLDocument& document)
{
    WideString wsText;
    FUZZ_CHECK(document.SaveToText(wsText));
    CXMLDocument again;
    FUZZ_CHECK(again.LoadFromText(wsText.c_str()).IsValid());
    WideString wsAgain;
    FUZZ_CHECK(again.SaveToText(wsAgain));
    FUZZ_CHECK(wsAgain == wsText);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    {
        CXMLDocument document;
        const bool bLoaded = document.LoadFromUtf8Text(reinterpret_cast<const char*>(pData), (int32_t)uiSize).IsValid();
        if (bLoaded)
            CheckUtf8RoundTrip(document);
        CXMLTextIndex index;
        FUZZ_CHECK(index.Parse(reinterpret_cast<const char*>(pData), uiSize) == bLoaded);
        if (bLoaded)
            FUZZ_CHECK(XMLIndexDifference(document, index).empty());
    }
    // The same bytes as UTF-16 units (little-endian), up to the first zero unit.
    WideString wsText;
    for (size_t i = 0; i + 1 < uiSize; i += 2)
        wsText.push_back((char16_t)(pData[i] | pData[i + 1] << 8));
    CXMLDocument document;
    if (document.LoadFromText(wsText.c_str()).IsValid())
        CheckWideRoundTrip(document);
    return 0;
}
