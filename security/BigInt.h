#pragma once
// Signed arbitrary-precision integers with 32-bit digits, for the RSA key
// exchange. Each digit sits in a 64-bit cell so a digit product plus carries
// fits. Modular exponentiation is delegated to OpenSSL's BIGNUM.
//
// Every operation replaces the value of the integer it is called on; the
// operands are not changed and may be that same integer.

#include <cstdint>

class CBigInt
{
public:
    CBigInt();                          // zero, one cell
    explicit CBigInt(uint64_t ullValue);
    ~CBigInt();
    CBigInt(const CBigInt&) = delete;
    CBigInt& operator=(const CBigInt&) = delete;
    CBigInt(CBigInt&& other) noexcept;
    CBigInt& operator=(CBigInt&& other) noexcept;

    void SetUInt64(uint64_t ullValue);
    void CopyFrom(const CBigInt& other);
    // Frees the digits (wiping them: values are often key material); the
    // value is then zero with no cells.
    void Free();
    // Capacity of at least n digits.
    void Reserve(int32_t iDigits);

    int Sign() const { return m_iLength > 0 ? 1 : m_iLength < 0 ? -1 : 0; }
    // Significant bits of the magnitude; zero gives 1. Only base 2 exists.
    int32_t BitLength(int iBase) const;
    int32_t ByteLength() const { return (BitLength(2) + 7) / 8; }

    // The n lowest-order bytes, big-endian; two's complement (0xFF-filled)
    // for a negative value.
    void ToBytes(int32_t n, uint8_t* pOutput) const;
    // The unsigned big-endian number in n bytes.
    void FromBytes(int32_t n, const uint8_t* pInput);
    // The same as two's complement: a set top bit subtracts 2^(8n).
    void FromSignedBytes(int32_t n, const uint8_t* pInput);

    void Add(const CBigInt& a, const CBigInt& b);
    void Add(const CBigInt& a, uint64_t ullB);
    // a - b for a >= 0 and b >= 0; the result may be negative.
    void Subtract(const CBigInt& a, const CBigInt& b);
    void Multiply(const CBigInt& a, const CBigInt& b);
    void ShiftLeft(const CBigInt& a, int32_t iBits);
    // base^exponent mod modulus through BIGNUM; false (value zero) when
    // BIGNUM refuses, as for a zero modulus.
    bool ModExp(const CBigInt& base, const CBigInt& exponent, const CBigInt& modulus);
    // The same for a secret exponent: BIGNUM's constant-time exponentiation
    // with the base blinded by a random r^e (e the public exponent), so the
    // time reveals neither the exponent nor the input.
    bool ModExpSecret(const CBigInt& base, const CBigInt& exponent, const CBigInt& modulus, const CBigInt& publicExponent);

    // The same with the Chinese remainder theorem over the key's primes, about
    // four times faster; the result is checked against the public exponent.
    // False (value zero) when BIGNUM refuses or the check fails.
    struct SCRTKey
    {
        const CBigInt& m_Modulus;
        const CBigInt& m_PublicExponent;
        const CBigInt& m_PrivateExponent;
        const CBigInt& m_Prime1;
        const CBigInt& m_Prime2;
        const CBigInt& m_Exponent1;
        const CBigInt& m_Exponent2;
        const CBigInt& m_Coefficient;
    };
    bool ModExpSecretCRT(const CBigInt& base, const SCRTKey& key);

    // Magnitude comparison -1, 0, 1 (signs ignored).
    static int CompareMagnitude(const CBigInt& a, const CBigInt& b);
    bool Equals(const CBigInt& other) const;

    int32_t GetCapacity() const { return m_iCapacity; }
    // Significant digits, negative for a negative value.
    int32_t GetLength() const { return m_iLength; }
    uint32_t GetDigit(int32_t i) const { return (uint32_t)m_pDigits[i]; }

private:
    int32_t Digits() const { return m_iLength < 0 ? -m_iLength : m_iLength; }
    void Normalise(int32_t iDigits, bool bNegative);
    void Swap(CBigInt& other) noexcept;

    int32_t m_iCapacity = 0;
    int32_t m_iLength = 0;
    uint64_t* m_pDigits = nullptr;
};
