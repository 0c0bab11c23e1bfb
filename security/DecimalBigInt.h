#pragma once
// Signed integers of any size kept as decimal digits, one digit value (0 to 9)
// per byte, least significant first. They carry the numbers of the decimal
// RSA and of the packet session, whose keys travel as decimal text, so text
// conversion is exact and cheap.
//
// Every number carries two in-object buffers of 512 digits: numbers of up to
// 512 digits, and the temporaries of every operation on them, never touch the
// heap. Only longer numbers (products of two RSA-sized factors) do.
//
// Misuse by the calling program (division by zero, a digit index out of
// range, malformed text given to the ending constructors) ends the process
// with a fixed text. Text from outside goes through SetFromText, which
// reports instead.

#include <cstdint>
#include <string>
#include <string_view>

// Results of CDecimalBigInt::SetFromText.
constexpr int DECIMAL_TEXT_OK = 0;
constexpr int DECIMAL_TEXT_EMPTY = 3;       // no digits at all (also a lone sign)
constexpr int DECIMAL_TEXT_NOT_DIGITS = 4;  // a character other than a digit after the sign

class CDecimalBigInt
{
public:
    static constexpr uint32_t IN_OBJECT_DIGITS = 512;

    CDecimalBigInt();                                 // zero, capacity 10
    CDecimalBigInt(const char* szText);               // ends the process on malformed text
    explicit CDecimalBigInt(uint32_t uiValue);
    explicit CDecimalBigInt(const std::string& strText);
    CDecimalBigInt(const CDecimalBigInt& other);
    CDecimalBigInt& operator=(const CDecimalBigInt& other);
    ~CDecimalBigInt();

    // Reads "[+|-]digits" without ending the process: on failure the number
    // becomes zero and the result names the fault (DECIMAL_TEXT_*).
    int SetFromText(std::string_view svText);

    // Moves the digits into a buffer of the new capacity (at least the
    // length); the old buffer is given back.
    void Reserve(uint32_t uiCapacity);

    uint8_t GetDigit(uint32_t uiIndex) const;
    uint32_t GetLength() const { return m_uiLength; }
    uint32_t GetCapacity() const { return m_uiCapacity; }
    bool IsNegative() const { return m_uiSign == 0; }
    bool IsZero() const { return m_uiLength == 1 && m_pDigits[0] == 0; }
    // True while the digits live in one of the number's own buffers.
    bool UsesInObjectBuffer() const { return m_pDigits == m_Buffers[0] || m_pDigits == m_Buffers[1]; }

    std::string ToString() const;

    CDecimalBigInt operator-() const;
    CDecimalBigInt Abs() const;
    CDecimalBigInt operator+(const CDecimalBigInt& b) const;
    CDecimalBigInt& operator+=(const CDecimalBigInt& b);
    CDecimalBigInt operator-(const CDecimalBigInt& b) const;
    CDecimalBigInt operator*(const CDecimalBigInt& b) const;
    // Truncated toward zero; the remainder takes the dividend's sign.
    CDecimalBigInt operator/(const CDecimalBigInt& b) const;
    CDecimalBigInt operator%(const CDecimalBigInt& b) const;
    bool operator==(const CDecimalBigInt& b) const;
    bool operator!=(const CDecimalBigInt& b) const { return !(*this == b); }
    bool operator>=(const CDecimalBigInt& b) const;
    bool operator<(const CDecimalBigInt& b) const { return !(*this >= b); }

    // -1, 0 or 1 comparing the magnitudes (signs ignored).
    static int CompareMagnitude(const CDecimalBigInt& a, const CDecimalBigInt& b);

private:
    struct SNoInit
    {
    };
    explicit CDecimalBigInt(SNoInit);

    // The buffer rule: up to 512 digits from a free in-object buffer, else
    // exactly the request from the heap. Null only when the heap refuses.
    uint8_t* AcquireDigitBuffer(uint32_t uiCapacity);
    void ReleaseDigitBuffer(uint8_t* pBuffer);
    // Replaces the digits with a copy of n digits and a capacity.
    void TakeDigits(const uint8_t* pDigits, uint32_t uiLength, uint32_t uiCapacity, const char* szFailure);
    void CopyFrom(const CDecimalBigInt& other, bool bForCopy, const char* szFailure);
    void SetZero();
    void Trim();

    // floor(1.6 x length + 1), but a number that fits the in-object buffers
    // is never sent to the heap by this margin alone. Worked out in 64 bits:
    // from 2^28 digits on, 16 x length no longer fits 32 and the buffer
    // would come out shorter than the digits written into it.
    static uint32_t DefaultCapacity(uint32_t uiLength)
    {
        return FitCapacity(uiLength, (uint32_t)((uint64_t)uiLength * 16 / 10 + 1));
    }
    static uint32_t FitCapacity(uint32_t uiLength, uint32_t uiCapacity)
    {
        return uiLength <= IN_OBJECT_DIGITS && uiCapacity > IN_OBJECT_DIGITS ? IN_OBJECT_DIGITS : uiCapacity;
    }
    static CDecimalBigInt AddMagnitudes(const CDecimalBigInt& a, const CDecimalBigInt& b);
    // |a| - |b| for |a| >= |b|.
    static CDecimalBigInt SubtractMagnitudes(const CDecimalBigInt& a, const CDecimalBigInt& b);
    static void DivideMagnitudes(const CDecimalBigInt& a, const CDecimalBigInt& b, CDecimalBigInt& quotient,
                                 CDecimalBigInt& remainder);
    // The value of the top n digits as a machine number (n at most 19).
    uint64_t TopDigitsValue(uint32_t n) const;

    uint8_t m_Buffers[2][IN_OBJECT_DIGITS];
    uint8_t m_BufferInUse[2];
    uint8_t* m_pDigits;
    uint32_t m_uiCapacity;
    uint32_t m_uiLength;
    uint8_t m_uiSign;  // 1 zero and positive, 0 negative
};
