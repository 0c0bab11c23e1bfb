/*
 * Does signed whole-number arithmetic in decimal, one digit per byte with the lowest digit first,
 * so 120 is held as 0, 2, 1. The sign is 1 for zero and positive values and 0 for negative ones.
 * Values are kept without leading zeros, and zero is the single digit 0 with sign 1; comparison
 * and division rely on this form. The operators settle the signs and leave the digit work to
 * helpers that see magnitudes only. Digits live in one of two buffers inside the object or on the
 * heap, and new contents are built in a second buffer before the old one is released.
 */
#include "security/DecimalBigInt.h"

#include "foundation/TraceFrame.h"
#include "security/CryptoFatal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
// Digits of the largest unsigned 32-bit value: the trial quotient of the
// division works on windows of W - 1 and W - 2 digits, which fit machine
// arithmetic.
constexpr uint32_t DIVISION_WINDOW = 10;

// Covers only the two text errors; callers must handle the result -1 first, or it would be
// reported as a wrong character.
const char* TextFailure(int iResult)
{
    return iResult == DECIMAL_TEXT_EMPTY ? "Error BIGINT03: Input string empty."
                                         : "Error BIGINT04: Input string contains characters other than digits.";
}
}

// ---- Buffers -----------------------------------------------------------------

uint8_t* CDecimalBigInt::AcquireDigitBuffer(uint32_t uiCapacity)
{
    // With at most one in-object buffer held, a small request cannot fail, which is why the
    // constructors use the result unchecked. Larger requests, or a third small one, go to the heap
    // and may return null.
    if (uiCapacity <= IN_OBJECT_DIGITS)
    {
        for (int i = 0; i < 2; ++i)
        {
            if (!m_BufferInUse[i])
            {
                m_BufferInUse[i] = 1;
                return m_Buffers[i];
            }
        }
    }
    return static_cast<uint8_t*>(malloc(uiCapacity));
}

// The address alone tells where a buffer came from, so it must be given back to the same object
// that handed it out.
void CDecimalBigInt::ReleaseDigitBuffer(uint8_t* pBuffer)
{
    if (pBuffer == m_Buffers[0])
        m_BufferInUse[0] = 0;
    else if (pBuffer == m_Buffers[1])
        m_BufferInUse[1] = 0;
    else
        free(pBuffer);
}

// Leaves the object without digits. A constructor that delegates here must supply a buffer and a
// value before anything reads them; the null pointer tells TakeDigits and the destructor that
// there is nothing to release.
CDecimalBigInt::CDecimalBigInt(SNoInit)
    : m_BufferInUse{0, 0}, m_pDigits(nullptr), m_uiCapacity(0), m_uiLength(0), m_uiSign(1)
{
}

// Needs a buffer to be held already, since it writes the digit in place.
void CDecimalBigInt::SetZero()
{
    m_pDigits[0] = 0;
    m_uiLength = 1;
    m_uiSign = 1;
}

// Restores the normal form after an operation that may leave high zeros: 0, 4, 0 becomes 0, 4,
// which is 40. Resetting the sign rules out a negative zero, which operator== would take as
// different from zero.
void CDecimalBigInt::Trim()
{
    while (m_uiLength > 1 && m_pDigits[m_uiLength - 1] == 0)
        --m_uiLength;
    if (m_uiLength == 1 && m_pDigits[0] == 0)
        m_uiSign = 1;
}

// The sign is left to the caller. The digits are copied before the old buffer is released, so the
// source may even be this object's own buffer.
void CDecimalBigInt::TakeDigits(const uint8_t* pDigits, uint32_t uiLength, uint32_t uiCapacity, const char* szFailure)
{
    if (uiCapacity < uiLength)
        uiCapacity = uiLength;
    uint8_t* pOld = m_pDigits;
    // The old buffer is still held, so a request of up to 512 digits takes
    // the other in-object buffer.
    uint8_t* pNew = AcquireDigitBuffer(uiCapacity);
    // The copy below relies on CryptoFatalError not returning.
    if (!pNew)
        CryptoFatalError(szFailure);
    memcpy(pNew, pDigits, uiLength);
    if (pOld)
        ReleaseDigitBuffer(pOld);
    m_pDigits = pNew;
    m_uiCapacity = uiCapacity;
    m_uiLength = uiLength;
}

void CDecimalBigInt::CopyFrom(const CDecimalBigInt& other, bool bForCopy, const char* szFailure)
{
    const uint32_t uiLength = other.m_uiLength;
    uint32_t uiCapacity = other.m_uiCapacity;
    const uint32_t uiSpare = uiCapacity - uiLength;
    // The source's capacity is carried over unless it leaves too little room to grow or is more
    // than four times the length. With 10 digits in a capacity of 12, a copy picks a new size
    // while an assignment keeps 12 as its starting point.
    if ((bForCopy ? uiSpare <= 2 : uiSpare < 2) || uiCapacity > 4 * uiLength)
        uiCapacity = DefaultCapacity(uiLength);
    uiCapacity = FitCapacity(uiLength, uiCapacity);
    const uint8_t uiSign = other.m_uiSign;
    TakeDigits(other.m_pDigits, uiLength, uiCapacity, szFailure);
    m_uiSign = uiSign;
}

// ---- Construction ------------------------------------------------------------

CDecimalBigInt::CDecimalBigInt() : CDecimalBigInt(SNoInit{})
{
    m_pDigits = AcquireDigitBuffer(10);
    m_uiCapacity = 10;
    SetZero();
}

CDecimalBigInt::CDecimalBigInt(const char* szText) : CDecimalBigInt(SNoInit{})
{
    TRACE_FRAME("DBI::DBI");
    m_pDigits = AcquireDigitBuffer(10);
    m_uiCapacity = 10;
    SetZero();
    const int iResult = szText ? SetFromText(szText) : DECIMAL_TEXT_EMPTY;
    // The code -1 stands for a failed allocation or too many digits; the other failures concern
    // the text itself.
    if (iResult == -1)
        CryptoFatalError("Error BIGINT05: BigInt creation error (out of memory?).");
    if (iResult != DECIMAL_TEXT_OK)
        CryptoFatalError(TextFailure(iResult));
}

CDecimalBigInt::CDecimalBigInt(uint32_t uiValue) : CDecimalBigInt(SNoInit{})
{
    uint8_t digits[10];
    uint32_t uiLength = 0;
    // The do loop runs at least once, so 0 still yields one digit. Ten places hold the largest
    // 32-bit value, 4294967295.
    do
    {
        digits[uiLength++] = uint8_t(uiValue % 10);
        uiValue /= 10;
    } while (uiValue);
    TakeDigits(digits, uiLength, DefaultCapacity(uiLength), "Error BIGINT06: BigInt creation error (out of memory?).");
    m_uiSign = 1;
}

CDecimalBigInt::CDecimalBigInt(const std::string& strText) : CDecimalBigInt(SNoInit{})
{
    TRACE_FRAME("DBI::DBI");
    m_pDigits = AcquireDigitBuffer(10);
    m_uiCapacity = 10;
    SetZero();
    const int iResult = SetFromText(strText);
    if (iResult == -1)
        CryptoFatalError("Error BIGINT07: BigInt creation error (out of memory?).");
    if (iResult != DECIMAL_TEXT_OK)
        CryptoFatalError(TextFailure(iResult));
}

CDecimalBigInt::CDecimalBigInt(const CDecimalBigInt& other) : CDecimalBigInt(SNoInit{})
{
    CopyFrom(other, true, "Error BIGINT08: BigInt creation error (out of memory?).");
}

CDecimalBigInt& CDecimalBigInt::operator=(const CDecimalBigInt& other)
{
    if (this != &other)
        CopyFrom(other, false, "Error BIGINT09: BigInt assignment error (out of memory?).");
    return *this;
}

CDecimalBigInt::~CDecimalBigInt()
{
    if (m_pDigits)
        ReleaseDigitBuffer(m_pDigits);
}

// Checks the whole text before it touches the buffer, then stores the digits in reverse. Each
// failure leaves the value at zero, not at its former value. The text "-007" ends as the digit 7
// with a negative sign.
int CDecimalBigInt::SetFromText(std::string_view svText)
{
    TRACE_FRAME("DBI::SFT");
    size_t uiStart = 0;
    bool bNegative = false;
    if (!svText.empty() && (svText[0] == '+' || svText[0] == '-'))
    {
        bNegative = svText[0] == '-';
        uiStart = 1;
    }
    // Catches a lone sign as well as an empty text.
    if (uiStart >= svText.size())
    {
        SetZero();
        return DECIMAL_TEXT_EMPTY;
    }
    for (size_t i = uiStart; i < svText.size(); ++i)
    {
        if (svText[i] < '0' || svText[i] > '9')
        {
            SetZero();
            return DECIMAL_TEXT_NOT_DIGITS;
        }
    }
    // Stops before the last character, so "000" keeps one zero.
    while (uiStart + 1 < svText.size() && svText[uiStart] == '0')
        ++uiStart;
    const size_t uiDigits = svText.size() - uiStart;
    // Checked before the cast to 32 bits, which could otherwise cut the length short.
    if (uiDigits > 0x7FFFFFFF / 2)
    {
        SetZero();
        return -1;
    }
    const uint32_t uiLength = (uint32_t)uiDigits;
    const uint32_t uiCapacity = DefaultCapacity(uiLength);
    uint8_t* pOld = m_pDigits;
    uint8_t* pNew = AcquireDigitBuffer(uiCapacity);
    if (!pNew)
    {
        SetZero();
        return -1;
    }
    for (uint32_t i = 0; i < uiLength; ++i)
        pNew[i] = uint8_t(svText[svText.size() - 1 - i] - '0');
    if (pOld)
        ReleaseDigitBuffer(pOld);
    m_pDigits = pNew;
    m_uiCapacity = uiCapacity;
    m_uiLength = uiLength;
    m_uiSign = bNegative ? 0 : 1;
    // Needed for "-0", which would otherwise stay negative.
    Trim();
    return DECIMAL_TEXT_OK;
}

// Changes the capacity only. Places above the current length are not initialised, so code that
// writes digits there must fill them and then set the length.
void CDecimalBigInt::Reserve(uint32_t uiCapacity)
{
    if (uiCapacity < m_uiLength)
        uiCapacity = m_uiLength;
    uint8_t* pNew = AcquireDigitBuffer(uiCapacity);
    if (!pNew)
        CryptoFatalError("Error BIGINT01: BigInt creation error (out of memory?).");
    memcpy(pNew, m_pDigits, m_uiLength);
    ReleaseDigitBuffer(m_pDigits);
    m_pDigits = pNew;
    m_uiCapacity = uiCapacity;
}

// Index 0 is the units digit.
uint8_t CDecimalBigInt::GetDigit(uint32_t uiIndex) const
{
    if (uiIndex >= m_uiLength)
        CryptoFatalError("Error BIGINT15: Index out of range.");
    return m_pDigits[uiIndex];
}

std::string CDecimalBigInt::ToString() const
{
    std::string strText;
    strText.reserve(m_uiLength + 1);
    if (m_uiSign == 0)
        strText += '-';
    for (uint32_t i = m_uiLength; i-- > 0;)
        strText += char('0' + m_pDigits[i]);
    return strText;
}

// ---- Comparison ------------------------------------------------------------------

int CDecimalBigInt::CompareMagnitude(const CDecimalBigInt& a, const CDecimalBigInt& b)
{
    if (a.m_uiLength != b.m_uiLength)
        return a.m_uiLength > b.m_uiLength ? 1 : -1;
    for (uint32_t i = a.m_uiLength; i-- > 0;)
    {
        if (a.m_pDigits[i] != b.m_pDigits[i])
            return a.m_pDigits[i] > b.m_pDigits[i] ? 1 : -1;
    }
    return 0;
}

bool CDecimalBigInt::operator==(const CDecimalBigInt& b) const
{
    return m_uiSign == b.m_uiSign && m_uiLength == b.m_uiLength && memcmp(m_pDigits, b.m_pDigits, m_uiLength) == 0;
}

// For two negative values the order of magnitudes is reversed: -3 >= -5 holds because 3 is the
// smaller magnitude.
bool CDecimalBigInt::operator>=(const CDecimalBigInt& b) const
{
    if (m_uiSign != b.m_uiSign)
        return m_uiSign == 1;
    const int iMagnitude = CompareMagnitude(*this, b);
    return m_uiSign == 1 ? iMagnitude >= 0 : iMagnitude <= 0;
}

// ---- Sign --------------------------------------------------------------------------

CDecimalBigInt CDecimalBigInt::operator-() const
{
    CDecimalBigInt result(*this);
    // Zero keeps its sign of 1.
    if (!result.IsZero())
        result.m_uiSign = m_uiSign ? 0 : 1;
    return result;
}

CDecimalBigInt CDecimalBigInt::Abs() const
{
    CDecimalBigInt result(*this);
    result.m_uiSign = 1;
    return result;
}

// ---- Addition and subtraction ---------------------------------------------------------

CDecimalBigInt CDecimalBigInt::AddMagnitudes(const CDecimalBigInt& a, const CDecimalBigInt& b)
{
    // Only the lengths matter to the loop, which runs over the longer number and reads missing
    // digits of the other as 0.
    const CDecimalBigInt& longer = CompareMagnitude(a, b) >= 0 ? a : b;
    const CDecimalBigInt& shorter = &longer == &a ? b : a;
    CDecimalBigInt result;
    // One place more than the longer number, for a final carry.
    result.Reserve(DefaultCapacity(longer.m_uiLength + 1));
    uint8_t* pOut = result.m_pDigits;
    uint32_t uiCarry = 0;
    for (uint32_t i = 0; i < longer.m_uiLength; ++i)
    {
        uint32_t uiSum = uiCarry + longer.m_pDigits[i] + (i < shorter.m_uiLength ? shorter.m_pDigits[i] : 0);
        pOut[i] = uint8_t(uiSum % 10);
        uiCarry = uiSum / 10;
    }
    uint32_t uiLength = longer.m_uiLength;
    // A sum of two digits and a carry is at most 19, so the carry is 0 or 1. For 95 + 7 the digits
    // come out as 2, 0 and then this 1, making 102.
    if (uiCarry)
        pOut[uiLength++] = 1;
    result.m_uiLength = uiLength;
    result.m_uiSign = 1;
    return result;
}

// Requires |a| >= |b|; otherwise a borrow would be left over and the digits would be wrong. Works
// on a copy of a, so either operand may be assigned from the result. In 1000 - 1 the units become
// 9, the next two zeros become 9, the 1 becomes 0, and Trim leaves 999.
CDecimalBigInt CDecimalBigInt::SubtractMagnitudes(const CDecimalBigInt& a, const CDecimalBigInt& b)
{
    CDecimalBigInt result;
    result.TakeDigits(a.m_pDigits, a.m_uiLength, DefaultCapacity(a.m_uiLength),
                      "Error BIGINT02: BigInt creation error (out of memory?).");
    result.m_uiSign = 1;
    uint8_t* pOut = result.m_pDigits;
    int iBorrow = 0;
    for (uint32_t i = 0; i < b.m_uiLength; ++i)
    {
        int iDifference = int(pOut[i]) - int(b.m_pDigits[i]) - iBorrow;
        iBorrow = iDifference < 0;
        pOut[i] = uint8_t(iBorrow ? iDifference + 10 : iDifference);
    }
    // The borrow runs through the higher digits: zeros become nines up to the
    // first non-zero digit, which is lowered by one.
    for (uint32_t i = b.m_uiLength; iBorrow && i < result.m_uiLength; ++i)
    {
        if (pOut[i] == 0)
            pOut[i] = 9;
        else
        {
            --pOut[i];
            iBorrow = 0;
        }
    }
    result.Trim();
    return result;
}

CDecimalBigInt CDecimalBigInt::operator+(const CDecimalBigInt& b) const
{
    TRACE_FRAME("DBI::Add");
    // Unlike signs become a subtraction of two non-negative values. Operator- turns to addition
    // only when signs differ, so the two operators cannot call each other endlessly.
    if (m_uiSign != b.m_uiSign)
        return m_uiSign ? *this - b.Abs() : b - Abs();
    CDecimalBigInt result = AddMagnitudes(*this, b);
    result.m_uiSign = m_uiSign;
    return result;
}

CDecimalBigInt& CDecimalBigInt::operator+=(const CDecimalBigInt& b)
{
    // The sum is finished before this object changes, so x += x works.
    CDecimalBigInt sum = *this + b;
    *this = sum;
    return *this;
}

CDecimalBigInt CDecimalBigInt::operator-(const CDecimalBigInt& b) const
{
    TRACE_FRAME("DBI::Sub");
    if (m_uiSign == 0 && b.m_uiSign == 1)
        return -(Abs() + b);
    if (m_uiSign == 1 && b.m_uiSign == 0)
        return *this + b.Abs();
    const int iMagnitude = CompareMagnitude(*this, b);
    // Returning here keeps equal operands from producing a zero with a negative sign.
    if (iMagnitude == 0)
        return CDecimalBigInt();
    CDecimalBigInt result = iMagnitude > 0 ? SubtractMagnitudes(*this, b) : SubtractMagnitudes(b, *this);
    // Both signs are equal: the result keeps a's sign when |a| is larger.
    const uint8_t uiSign = iMagnitude > 0 ? m_uiSign : uint8_t(m_uiSign ? 0 : 1);
    if (!result.IsZero())
        result.m_uiSign = uiSign;
    return result;
}

// ---- Multiplication -----------------------------------------------------------------

CDecimalBigInt CDecimalBigInt::operator*(const CDecimalBigInt& b) const
{
    TRACE_FRAME("DBI::Mul");
    if (IsZero() || b.IsZero())
        return CDecimalBigInt();
    const uint32_t uiLengthA = m_uiLength;
    const uint32_t uiLengthB = b.m_uiLength;
    // A product has at most as many digits as both factors together.
    const uint32_t uiWork = uiLengthA + uiLengthB;
    CDecimalBigInt result;
    result.Reserve(FitCapacity(uiWork, uiWork + 10));
    uint8_t* pWork = result.m_pDigits;
    // The rows add onto what is already there, so the work area must start as zeros.
    memset(pWork, 0, uiWork);
    const uint8_t* pA = m_pDigits;
    const uint8_t* pB = b.m_pDigits;
    for (uint32_t i = 0; i < uiLengthA; ++i)
    {
        const uint32_t uiDigit = pA[i];
        // A zero row adds nothing; the scaled trial quotients of division are
        // mostly zeros.
        if (uiDigit == 0)
            continue;
        uint32_t uiCarry = 0;
        uint8_t* pRow = pWork + i;
        for (uint32_t j = 0; j < uiLengthB; ++j)
        {
            // At most 81 + 9 + 9 = 99, so the carry stays a single digit.
            const uint32_t t = uiDigit * pB[j] + pRow[j] + uiCarry;
            pRow[j] = uint8_t(t % 10);
            uiCarry = t / 10;
        }
        // Earlier rows have not reached this place, so it is still 0 and takes the carry without
        // passing 9. For 12 * 34 the rows leave 8, 0, 4, 0, which Trim shortens to 408.
        pRow[uiLengthB] = uint8_t(pRow[uiLengthB] + uiCarry);
    }
    result.m_uiLength = uiWork;
    result.m_uiSign = m_uiSign == b.m_uiSign ? 1 : 0;
    result.Trim();
    return result;
}

// ---- Division -----------------------------------------------------------------------

uint64_t CDecimalBigInt::TopDigitsValue(uint32_t n) const
{
    if (n > m_uiLength)
        n = m_uiLength;
    uint64_t ullValue = 0;
    for (uint32_t i = 0; i < n; ++i)
        ullValue = ullValue * 10 + m_pDigits[m_uiLength - 1 - i];
    return ullValue;
}

// Divides by repeated estimate: each pass takes trial * divisor off the remainder and adds trial
// to the quotient, so |a| = quotient * |b| + remainder holds after each pass. The divisor must not
// be zero. Since b is read after both outputs are written, it must not be one of them; the callers
// pass fresh locals.
void CDecimalBigInt::DivideMagnitudes(const CDecimalBigInt& a, const CDecimalBigInt& b, CDecimalBigInt& quotient,
                                      CDecimalBigInt& remainder)
{
    TRACE_FRAME("DBI::DM");
    remainder = a.Abs();
    quotient = CDecimalBigInt();
    const CDecimalBigInt divisor = b.Abs();
    const uint32_t f = divisor.m_uiLength;
    while (CompareMagnitude(remainder, divisor) >= 0)
    {
        const uint32_t g = remainder.m_uiLength;
        const uint32_t s = g - f;
        CDecimalBigInt trial;
        if (s > DIVISION_WINDOW - 2)
        {
            // Scaled estimate: the leading digits of the quotient from nine
            // digits of the remainder over eight of the divisor, then zeros.
            const uint64_t m = remainder.TopDigitsValue(DIVISION_WINDOW - 1);
            const uint32_t uiDivisorDigits = f < DIVISION_WINDOW - 2 ? f : DIVISION_WINDOW - 2;
            const uint64_t v = divisor.TopDigitsValue(uiDivisorDigits);
            const CDecimalBigInt t((uint32_t)(m / v));
            const uint32_t w = t.m_uiLength;
            // The estimate fills the top of an s-digit number. For 123456789012 / 12, s is 10 and
            // t is 123456789 / 12 = 10288065, so the trial is 1028806500. This is below the true
            // quotient, and later passes supply the rest. Since t has at most nine digits and s is
            // at least 9 here, s - w cannot wrap.
            trial.Reserve(s + 1);
            memset(trial.m_pDigits, 0, s - w);
            memcpy(trial.m_pDigits + (s - w), t.m_pDigits, w);
            trial.m_uiLength = s;
            trial.m_uiSign = 1;
        }
        else
        {
            const uint32_t k = g < DIVISION_WINDOW - 1 ? g : DIVISION_WINDOW - 1;
            const uint64_t m = remainder.TopDigitsValue(k);
            // Taking s fewer digits from the divisor keeps both windows on the same scale. With up
            // to nine digits in the remainder, both numbers are used whole and the estimate is
            // exact: 1000 / 7 gives 142 at once, leaving 6.
            const uint64_t v = divisor.TopDigitsValue(k - s);
            trial = CDecimalBigInt((uint32_t)(m / v));
        }
        CDecimalBigInt product = trial * divisor;
        // Cutting the divisor short can make the trial too large. For 1000000000 / 19 the windows
        // give 100000000 / 1; dropping a digit makes 10000000, which fits, and the next pass adds
        // 42631578 for a quotient of 52631578 and a remainder of 18. The trial does not fall to
        // zero, because the divisor itself fits into the remainder.
        while (CompareMagnitude(product, remainder) > 0)
        {
            if (trial.m_uiLength >= 2)
            {
                // Drop the lowest digit: trial div 10.
                memmove(trial.m_pDigits, trial.m_pDigits + 1, trial.m_uiLength - 1);
                --trial.m_uiLength;
            }
            else
                trial.m_pDigits[0] = uint8_t(trial.m_pDigits[0] - 1);
            product = trial * divisor;
        }
        remainder = SubtractMagnitudes(remainder, product);
        quotient += trial;
    }
}

// Rounds towards zero: -7 / 2 gives -3.
CDecimalBigInt CDecimalBigInt::operator/(const CDecimalBigInt& b) const
{
    TRACE_FRAME("DBI::Div");
    if (b.IsZero())
        CryptoFatalError("Error BIGINT11: Attempt to divide by zero.");
    const int iMagnitude = CompareMagnitude(*this, b);
    if (IsZero() || iMagnitude < 0)
        return CDecimalBigInt();
    const bool bSameSign = m_uiSign == b.m_uiSign;
    if (iMagnitude == 0)
    {
        CDecimalBigInt one(1u);
        return bSameSign ? one : -one;
    }
    CDecimalBigInt quotient;
    CDecimalBigInt remainder;
    DivideMagnitudes(*this, b, quotient, remainder);
    if (!bSameSign && !quotient.IsZero())
        quotient.m_uiSign = 0;
    return quotient;
}

// The remainder takes the sign of the left operand, to match the rounding of operator/: -7 % 2
// gives -1, and -3 * 2 - 1 is -7 again.
CDecimalBigInt CDecimalBigInt::operator%(const CDecimalBigInt& b) const
{
    TRACE_FRAME("DBI::Mod");
    if (b.IsZero())
        CryptoFatalError("Error BIGINT12: Attempt to divide by zero.");
    const int iMagnitude = CompareMagnitude(*this, b);
    if (iMagnitude == 0)
        return CDecimalBigInt();
    // |a| < |b|: the remainder is a itself, whatever its sign.
    if (iMagnitude < 0)
        return *this;
    CDecimalBigInt quotient;
    CDecimalBigInt remainder;
    DivideMagnitudes(*this, b, quotient, remainder);
    // DivideMagnitudes returns a non-negative remainder, so the sign is put back here, except on
    // zero.
    if (m_uiSign == 0 && !remainder.IsZero())
        remainder.m_uiSign = 0;
    return remainder;
}
