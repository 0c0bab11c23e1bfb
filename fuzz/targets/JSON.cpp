// JSON text from viewers, the push server and cameras. A parsed value must
// write, and its text must parse again. Doubles are written with six
// significant digits ("%g"), so a double may come back as an integer (and -0
// as 0): the text settles after one more round, and then stays.

#include "documents/JSON.h"
#include "fuzz/FuzzSupport.h"

#include <string>

namespace
{
std::string Rewritten(const std::string& sText)
{
    CJSONObjectPtr value;
    FUZZ_CHECK(value.ParseUtf8(sText.data(), (int32_t)sText.size()));
    std::string sAgain;
    value.ToUtf8Text(sAgain);
    return sAgain;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CJSONObjectPtr value;
    if (!value.ParseUtf8(reinterpret_cast<const char*>(pData), (int32_t)uiSize))
        return 0;
    std::string sText;
    value.ToUtf8Text(sText);
    const std::string sSecond = Rewritten(sText);
    FUZZ_CHECK(Rewritten(sSecond) == sSecond);
    return 0;
}
