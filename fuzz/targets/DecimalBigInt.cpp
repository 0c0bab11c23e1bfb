// Decimal numbers of the packet session's keys, read from peer text. The
// input is two texts separated by a zero byte. A number read writes back to
// its canonical text, and the arithmetic the session does on peer numbers
// keeps its identities.

#include "security/DecimalBigInt.h"
#include "fuzz/FuzzSupport.h"

#include <string>

namespace
{
// The session bounds peer numbers to this many digits.
constexpr size_t MAX_TEXT = 1400;

bool ReadNumber(std::string_view svText, CDecimalBigInt& number)
{
    const int iResult = number.SetFromText(svText);
    FUZZ_CHECK(iResult == DECIMAL_TEXT_OK || iResult == DECIMAL_TEXT_EMPTY || iResult == DECIMAL_TEXT_NOT_DIGITS);
    if (iResult != DECIMAL_TEXT_OK)
    {
        FUZZ_CHECK(number.IsZero());
        return false;
    }
    const std::string sText = number.ToString();
    CDecimalBigInt again;
    FUZZ_CHECK(again.SetFromText(sText) == DECIMAL_TEXT_OK);
    FUZZ_CHECK(again == number);
    FUZZ_CHECK(again.ToString() == sText);
    FUZZ_CHECK(sText.size() <= svText.size() + 1);
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    CFuzzInput input(pData, uiSize);
    const std::string_view svA = input.TakeField();
    const std::string_view svB = input.TakeRest();
    if (svA.size() > MAX_TEXT || svB.size() > MAX_TEXT)
        return 0;
    CDecimalBigInt a;
    CDecimalBigInt b;
    if (!ReadNumber(svA, a) || !ReadNumber(svB, b))
        return 0;
    FUZZ_CHECK((a + b) - b == a);
    FUZZ_CHECK((a * b) == (b * a));
    if (!b.IsZero())
    {
        const CDecimalBigInt quotient = a / b;
        const CDecimalBigInt remainder = a % b;
        FUZZ_CHECK(quotient * b + remainder == a);
        FUZZ_CHECK(CDecimalBigInt::CompareMagnitude(remainder, b) < 0);
    }
    return 0;
}
