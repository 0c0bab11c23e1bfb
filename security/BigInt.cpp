/*
 * Signed big integers of any size, stored as a sign and a magnitude. The magnitude is a run of
 * 32-bit digits, lowest first, each in its own 64-bit slot so that sums and carries fit without
 * overflow; the sign of m_iLength is the sign of the number, and zero has length 0. Add, Subtract,
 * Multiply and ShiftLeft build their result in a temporary and swap it in, so the target may also
 * be an operand. Modular exponentiation goes to OpenSSL by way of big-endian bytes, with blinding
 * and a per-thread cache for secret exponents. Digit buffers are wiped before they are freed.
 */
#include "security/BigInt.h"

#include "foundation/TraceFrame.h"
#include "security/CryptoFatal.h"

#include <openssl/bn.h>
#include <openssl/opensslv.h>

#include <cstdlib>
#include <cstring>
#include <string.h>
#include <utility>
#include <vector>

namespace
{
// Gives at least one slot, so even a zero has a valid buffer. The slots start at zero, which
// Multiply and ShiftLeft rely on when they accumulate into a fresh result. Callers use the pointer
// without a check.
uint64_t* AllocateDigits(int32_t iCount)
{
    uint64_t* pDigits = static_cast<uint64_t*>(calloc((size_t)(iCount > 0 ? iCount : 1), sizeof(uint64_t)));
    if (!pDigits)
        CryptoFatalError("Out of memory");
    return pDigits;
}

// Magnitude of a + b into r (r has room for max(na, nb) + 1 digits).
int32_t AddMagnitudes(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb)
{
    // The longer operand becomes a, so the second loop only has to carry through a's remaining
    // digits.
    if (na < nb)
    {
        std::swap(a, b);
        std::swap(na, nb);
    }
    uint64_t carry = 0;
    int32_t i = 0;
    for (; i < nb; ++i)
    {
        const uint64_t sum = a[i] + b[i] + carry;
        r[i] = sum & 0xFFFFFFFFu;
        // A digit sum is at most 33 bits: 0xFFFFFFFF + 1 leaves digit 0 and carry 1.
        carry = sum >> 32;
    }
    for (; i < na; ++i)
    {
        const uint64_t sum = a[i] + carry;
        r[i] = sum & 0xFFFFFFFFu;
        carry = sum >> 32;
    }
    // The top slot is written even when the carry is zero; the caller's Normalise trims it.
    r[i] = carry;
    return na + 1;
}

// Magnitude of a - b into r, where |a| >= |b|.
int32_t SubtractMagnitudes(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb)
{
    uint64_t borrow = 0;
    for (int32_t i = 0; i < na; ++i)
    {
        // May reach 2^32 when the digit is 0xFFFFFFFF and a borrow is pending, which still fits
        // the 64-bit slot.
        const uint64_t subtrahend = (i < nb ? b[i] : 0) + borrow;
        if (a[i] >= subtrahend)
        {
            r[i] = a[i] - subtrahend;
            borrow = 0;
        }
        else
        {
            // Borrows from the next digit. For 2^32 - 1 the digits are {0, 1} and {1}: the low
            // digit becomes 0xFFFFFFFF, the high one 1 - 1 = 0. The last borrow is dropped, hence
            // the need for |a| >= |b|.
            r[i] = a[i] + 0x100000000ull - subtrahend;
            borrow = 1;
        }
    }
    return na;
}

// Returns -1, 0 or 1. Comparing lengths first is valid only because Normalise leaves no zero
// digits at the top.
int CompareDigits(const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb)
{
    if (na != nb)
        return na < nb ? -1 : 1;
    for (int32_t i = na - 1; i >= 0; --i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// BIGNUM conversions through big-endian bytes (OpenSSL 3 hides BIGNUM's words).
BIGNUM* ToBIGNUM(const CBigInt& value)
{
    BIGNUM* pResult = BN_new();
    if (!pResult)
        CryptoFatalError("Out of memory");
    const int32_t n = value.ByteLength();
    std::vector<uint8_t> bytes((size_t)n);
    value.ToBytes(n, bytes.data());
    if (value.Sign() < 0)
    {
        // Two's complement of the bytes back to the magnitude.
        int carry = 1;
        for (int32_t i = n - 1; i >= 0; --i)
        {
            // The inverted byte plus carry passes 255 only for a zero byte: 255 + 1 leaves 0 and
            // carries on to the next higher byte.
            const int v = (uint8_t)~bytes[i] + carry;
            bytes[i] = (uint8_t)v;
            carry = v >> 8;
        }
    }
    if (!BN_bin2bn(bytes.data(), n, pResult))
        CryptoFatalError("Out of memory");
    BN_set_negative(pResult, value.Sign() < 0);
    // The bytes may be key material. explicit_bzero is used because a plain memset of a buffer
    // about to die may be optimised away.
    explicit_bzero(bytes.data(), bytes.size());
    return pResult;
}

// FromBytes yields only non-negative values, so a negative number is finished as 0 - magnitude.
// Zero has n = 0; the one-byte vector then still provides a valid pointer.
void FromBIGNUM(CBigInt& result, const BIGNUM* pValue)
{
    const int n = BN_num_bytes(pValue);
    std::vector<uint8_t> bytes((size_t)(n > 0 ? n : 1));
    BN_bn2binpad(pValue, bytes.data(), n);
    result.FromBytes(n, bytes.data());
    if (BN_is_negative(pValue) && result.Sign() > 0)
    {
        CBigInt zero;
        result.Subtract(zero, result);
    }
    explicit_bzero(bytes.data(), bytes.size());
}
}

CBigInt::CBigInt()
{
    m_pDigits = AllocateDigits(1);
    m_iCapacity = 1;
}

CBigInt::CBigInt(uint64_t ullValue) : CBigInt()
{
    SetUInt64(ullValue);
}

CBigInt::~CBigInt()
{
    Free();
}

CBigInt::CBigInt(CBigInt&& other) noexcept
{
    Swap(other);
}

// Freeing first means the swap leaves the source with no buffer and length 0, a state from which
// Reserve can allocate again. Without the self test, assigning an object to itself would destroy
// its value.
CBigInt& CBigInt::operator=(CBigInt&& other) noexcept
{
    if (this != &other)
    {
        Free();
        Swap(other);
    }
    return *this;
}

void CBigInt::Swap(CBigInt& other) noexcept
{
    std::swap(m_iCapacity, other.m_iCapacity);
    std::swap(m_iLength, other.m_iLength);
    std::swap(m_pDigits, other.m_pDigits);
}

// Wipes the full capacity, not just the digits in use: a number that has shrunk still has old
// digits above its length. The object is left without a buffer, and a second call does nothing.
void CBigInt::Free()
{
    if (m_pDigits)
    {
        explicit_bzero(m_pDigits, (size_t)m_iCapacity * sizeof(uint64_t));
        free(m_pDigits);
    }
    m_pDigits = nullptr;
    m_iCapacity = 0;
    m_iLength = 0;
}

// Grows to exactly the requested size and never shrinks. The value is kept, and the old buffer is
// wiped before it is released. Slots above the current digits are zero after growth, but may hold
// old digits when the capacity already sufficed.
void CBigInt::Reserve(int32_t iDigits)
{
    if (iDigits <= m_iCapacity)
        return;
    uint64_t* pDigits = AllocateDigits(iDigits);
    if (m_pDigits)
    {
        memcpy(pDigits, m_pDigits, (size_t)Digits() * sizeof(uint64_t));
        explicit_bzero(m_pDigits, (size_t)m_iCapacity * sizeof(uint64_t));
        free(m_pDigits);
    }
    m_pDigits = pDigits;
    m_iCapacity = iDigits;
}

// Sets length and sign after an operation has written up to iDigits digits. Dropping the zero
// digits at the top gives each value a single form, which comparison, Equals and BitLength depend
// on. Zero ends with length 0 whatever bNegative says, so there is no negative zero.
void CBigInt::Normalise(int32_t iDigits, bool bNegative)
{
    while (iDigits > 0 && m_pDigits[iDigits - 1] == 0)
        --iDigits;
    m_iLength = bNegative ? -iDigits : iDigits;
}

void CBigInt::SetUInt64(uint64_t ullValue)
{
    // Two digits hold any 64-bit value. Higher slots are left as they are, since the new length
    // excludes them.
    Reserve(2);
    m_pDigits[0] = ullValue & 0xFFFFFFFFu;
    m_pDigits[1] = ullValue >> 32;
    Normalise(2, false);
}

void CBigInt::CopyFrom(const CBigInt& other)
{
    if (this == &other)
        return;
    const int32_t n = other.Digits();
    Reserve(n > 0 ? n : 1);
    if (n)
        memcpy(m_pDigits, other.m_pDigits, (size_t)n * sizeof(uint64_t));
    m_iLength = other.m_iLength;
}

int32_t CBigInt::BitLength(int iBase) const
{
    if (iBase != 2)
        CryptoFatalError("Invalid base");
    const int32_t n = Digits();
    // Zero counts as one bit long. The early return also keeps __builtin_clz, which is undefined
    // for 0, away from an empty number.
    if (n == 0)
        return 1;
    // Full digits below the top one, plus the used bits of the top one. For 2^32 the digits are
    // {0, 1}: 32 + (32 - 31) = 33.
    return (n - 1) * 32 + (32 - __builtin_clz((uint32_t)m_pDigits[n - 1]));
}

// Writes exactly n big-endian bytes: shorter values are padded at the front, longer ones lose
// their high bytes. Negative values come out in two's complement, so -1 in two bytes goes from 00
// 01 to FF FE and, with the one added, FF FF.
void CBigInt::ToBytes(int32_t n, uint8_t* pOutput) const
{
    const int32_t iDigits = Digits();
    for (int32_t i = 0; i < n; ++i)
    {
        const int32_t iByte = n - 1 - i;                 // byte index from the low end
        const int32_t iDigit = iByte / 4;
        pOutput[i] = iDigit < iDigits ? (uint8_t)(m_pDigits[iDigit] >> (8 * (iByte % 4))) : 0;
    }
    if (m_iLength < 0)
    {
        int carry = 1;
        for (int32_t i = n - 1; i >= 0; --i)
        {
            const int v = (uint8_t)~pOutput[i] + carry;
            pOutput[i] = (uint8_t)v;
            carry = v >> 8;
        }
    }
}

void CBigInt::FromBytes(int32_t n, const uint8_t* pInput)
{
    if (n < 0)
        n = 0;
    // Rounds up to whole digits: five bytes need two, and the first byte, number 4 from the low
    // end, lands in the low bits of digit 1.
    const int32_t iDigits = (n + 3) / 4;
    Reserve(iDigits > 0 ? iDigits : 1);
    // The bytes are ORed in below, so digits of the previous value have to go first.
    memset(m_pDigits, 0, (size_t)m_iCapacity * sizeof(uint64_t));
    for (int32_t i = 0; i < n; ++i)
    {
        const int32_t iByte = n - 1 - i;
        m_pDigits[iByte / 4] |= (uint64_t)pInput[i] << (8 * (iByte % 4));
    }
    Normalise(iDigits, false);
}

// Reads two's complement, with the top bit of the first byte as the sign. FF FE inverts to 00 01,
// plus one is 00 02, so the value is -2. Without that bit, or with no bytes, it is the same as
// FromBytes.
void CBigInt::FromSignedBytes(int32_t n, const uint8_t* pInput)
{
    if (n <= 0 || !(pInput[0] & 0x80))
    {
        FromBytes(n, pInput);
        return;
    }
    // Negative: the magnitude is the two's complement of the bytes.
    std::vector<uint8_t> magnitude(pInput, pInput + n);
    int carry = 1;
    for (int32_t i = n - 1; i >= 0; --i)
    {
        const int v = (uint8_t)~magnitude[i] + carry;
        magnitude[i] = (uint8_t)v;
        carry = v >> 8;
    }
    FromBytes(n, magnitude.data());
    m_iLength = -m_iLength;
    explicit_bzero(magnitude.data(), magnitude.size());
}

int CBigInt::CompareMagnitude(const CBigInt& a, const CBigInt& b)
{
    return CompareDigits(a.m_pDigits, a.Digits(), b.m_pDigits, b.Digits());
}

bool CBigInt::Equals(const CBigInt& other) const
{
    // The signed length covers both the sign and the digit count, so only equal lengths reach the
    // digit comparison.
    return m_iLength == other.m_iLength && CompareMagnitude(*this, other) == 0;
}

void CBigInt::Add(const CBigInt& a, const CBigInt& b)
{
    TRACE_FRAME("BI::Add");
    const int32_t na = a.Digits(), nb = b.Digits();
    CBigInt result;
    result.Reserve((na > nb ? na : nb) + 1);
    // Equal signs add the magnitudes and keep the sign. Otherwise the smaller magnitude is taken
    // from the larger, whose sign wins: 5 + (-7) takes the last branch and gives -(7 - 5) = -2.
    if ((a.m_iLength < 0) == (b.m_iLength < 0))
    {
        const int32_t n = AddMagnitudes(result.m_pDigits, a.m_pDigits, na, b.m_pDigits, nb);
        result.Normalise(n, a.m_iLength < 0);
    }
    else if (CompareDigits(a.m_pDigits, na, b.m_pDigits, nb) >= 0)
    {
        const int32_t n = SubtractMagnitudes(result.m_pDigits, a.m_pDigits, na, b.m_pDigits, nb);
        result.Normalise(n, a.m_iLength < 0);
    }
    else
    {
        const int32_t n = SubtractMagnitudes(result.m_pDigits, b.m_pDigits, nb, a.m_pDigits, na);
        result.Normalise(n, b.m_iLength < 0);
    }
    // The operands are no longer needed here, so the old digits can go even if this object was one
    // of them.
    Free();
    Swap(result);
}

void CBigInt::Add(const CBigInt& a, uint64_t ullB)
{
    CBigInt b(ullB);
    Add(a, b);
}

// Both operands must be non-negative; other signs are a fatal error. The result may be negative: 3
// - 5 subtracts 3 from 5 and marks the 2 as negative.
void CBigInt::Subtract(const CBigInt& a, const CBigInt& b)
{
    TRACE_FRAME("BI::Subtract");
    if ((a.m_iLength < 0) != (b.m_iLength < 0))
        CryptoFatalError("Mismatch signs");
    // The signs are known to match by now, so testing a covers b as well.
    if (a.m_iLength < 0)
        CryptoFatalError("May not be negative");
    const int32_t na = a.Digits(), nb = b.Digits();
    CBigInt result;
    result.Reserve((na > nb ? na : nb) + 1);
    if (CompareDigits(a.m_pDigits, na, b.m_pDigits, nb) >= 0)
        result.Normalise(SubtractMagnitudes(result.m_pDigits, a.m_pDigits, na, b.m_pDigits, nb), false);
    else
        result.Normalise(SubtractMagnitudes(result.m_pDigits, b.m_pDigits, nb, a.m_pDigits, na), true);
    Free();
    Swap(result);
}

// Schoolbook multiplication, one row per digit of a, added into a result that starts at zero.
void CBigInt::Multiply(const CBigInt& a, const CBigInt& b)
{
    TRACE_FRAME("BI::Multiply");
    const int32_t na = a.Digits(), nb = b.Digits();
    CBigInt result;
    result.Reserve(na + nb + 1);
    for (int32_t i = 0; i < na; ++i)
    {
        uint64_t carry = 0;
        for (int32_t j = 0; j < nb; ++j)
        {
            // digit * digit + digit + carry < 2^64
            const uint64_t t = a.m_pDigits[i] * b.m_pDigits[j] + result.m_pDigits[i + j] + carry;
            result.m_pDigits[i + j] = t & 0xFFFFFFFFu;
            carry = t >> 32;
        }
        // Assigned rather than added: earlier rows reached only as far as slot i + nb - 1, so this
        // one is still untouched.
        result.m_pDigits[i + nb] = carry;
    }
    result.Normalise(na + nb, (a.m_iLength < 0) != (b.m_iLength < 0));
    Free();
    Swap(result);
}

// Multiplies the magnitude by 2^iBits and keeps the sign. A negative count is treated as 0. A
// shift by 37 moves the digits up one slot and then by 5 bits.
void CBigInt::ShiftLeft(const CBigInt& a, int32_t iBits)
{
    TRACE_FRAME("BI::ShiftLeft");
    TRACE_WATCH(iBits);
    if (iBits < 0)
        iBits = 0;
    const int32_t na = a.Digits();
    const int32_t iWords = iBits / 32, iShift = iBits % 32;
    CBigInt result;
    result.Reserve(na + iWords + 1);
    for (int32_t i = 0; i < na; ++i)
    {
        const uint64_t shifted = a.m_pDigits[i] << iShift;
        // ORed because two neighbours share a slot: the high part spilled by one digit meets the
        // low part of the next.
        result.m_pDigits[i + iWords] |= shifted & 0xFFFFFFFFu;
        result.m_pDigits[i + iWords + 1] |= shifted >> 32;
    }
    result.Normalise(na + iWords + 1, a.m_iLength < 0);
    Free();
    Swap(result);
}

namespace
{
// Owns the OpenSSL numbers of one exponentiation and its context, so that each early return
// releases them. The numbers are wiped as they are freed, since they can hold private key parts.
struct SBigNumbers
{
    BN_CTX* m_pContext = nullptr;
    std::vector<BIGNUM*> m_Numbers;
    ~SBigNumbers()
    {
        for (BIGNUM* p : m_Numbers)
            BN_clear_free(p);
        if (m_pContext)
            BN_CTX_free(m_pContext);
    }
    // Registers a number for release and hands it back. A failed BN_new is registered too, which
    // is harmless because BN_clear_free ignores null; the caller tests for it afterwards.
    BIGNUM* Take(BIGNUM* p)
    {
        m_Numbers.push_back(p);
        return p;
    }
    // The operands of an exponentiation, a result number and a context.
    SBigNumbers(const CBigInt& base, const CBigInt& exponent, const CBigInt& modulus)
    {
        m_pBase = Take(ToBIGNUM(base));
        m_pExponent = Take(ToBIGNUM(exponent));
        m_pModulus = Take(ToBIGNUM(modulus));
        m_pResult = Take(BN_new());
        m_pContext = BN_CTX_new();
        if (!m_pResult || !m_pContext)
            CryptoFatalError("Out of memory");
    }
    BIGNUM* m_pBase = nullptr;
    BIGNUM* m_pExponent = nullptr;
    BIGNUM* m_pModulus = nullptr;
    BIGNUM* m_pResult = nullptr;
};
}

// For public exponents: the exponent is not flagged for constant time. A zero or negative modulus,
// or a failure in OpenSSL, sets this number to 0 and returns false.
bool CBigInt::ModExp(const CBigInt& base, const CBigInt& exponent, const CBigInt& modulus)
{
    TRACE_FRAME("BI::ModExp");
    SBigNumbers numbers(base, exponent, modulus);
    BIGNUM* pResult = numbers.m_pResult;
    if (BN_is_zero(numbers.m_pModulus) || BN_is_negative(numbers.m_pModulus) ||
        !BN_mod_exp(pResult, numbers.m_pBase, numbers.m_pExponent, numbers.m_pModulus, numbers.m_pContext))
    {
        SetUInt64(0);
        return false;
    }
    FromBIGNUM(*this, pResult);
    return true;
}

// Computes base^exponent with the base blinded by a random r. With modulus 33, exponents 3 and 7,
// base 8 and r = 5: the base becomes 8 * 5^3 mod 33 = 10, 10^7 mod 33 = 10, and multiplying by the
// inverse of 5, which is 20, gives 2 = 8^7 mod 33. The r cancels only if publicExponent is the
// counterpart of exponent for this modulus.
bool CBigInt::ModExpSecret(const CBigInt& base, const CBigInt& exponent, const CBigInt& modulus, const CBigInt& publicExponent)
{
    TRACE_FRAME("BI::ModExpSecret");
    SBigNumbers numbers(base, exponent, modulus);
    BIGNUM* pBase = numbers.m_pBase;
    BIGNUM* pExponent = numbers.m_pExponent;
    BIGNUM* pModulus = numbers.m_pModulus;
    BIGNUM* pResult = numbers.m_pResult;
    BIGNUM* pPublic = numbers.Take(ToBIGNUM(publicExponent));
    // Done only after the operands have been converted, as this object may be one of them. Every
    // failure below then leaves 0.
    SetUInt64(0);
    // Montgomery multiplication needs an odd modulus, as every RSA modulus is.
    if (BN_is_zero(pModulus) || BN_is_negative(pModulus) || !BN_is_odd(pModulus) || BN_is_negative(pBase) ||
        BN_cmp(pBase, pModulus) >= 0)
        return false;
    BN_set_flags(pExponent, BN_FLG_CONSTTIME);
    BN_BLINDING* pBlinding = BN_BLINDING_create_param(nullptr, pPublic, pModulus, numbers.m_pContext, nullptr, nullptr);
    if (!pBlinding)
        return false;
    bool bDone = BN_BLINDING_convert(pBase, pBlinding, numbers.m_pContext) &&
                 BN_mod_exp_mont_consttime(pResult, pBase, pExponent, pModulus, numbers.m_pContext, nullptr) &&
                 BN_BLINDING_invert(pResult, pBlinding, numbers.m_pContext);
    // Freed before the outcome is tested, so both paths release it.
    BN_BLINDING_free(pBlinding);
    if (!bDone)
        return false;
    FromBIGNUM(*this, pResult);
    return true;
}

namespace
{
// What a thread keeps for the last key it decrypted with: the blinding pair
// (renewed by squaring on every use, drawn afresh every 32 uses) and the
// Montgomery forms of the moduli. Per thread, so no lock is needed.
struct SCRTCache
{
    std::vector<uint8_t> m_Modulus;
    BN_BLINDING* m_pBlinding = nullptr;
    BN_MONT_CTX* m_pMontP = nullptr;
    BN_MONT_CTX* m_pMontQ = nullptr;
    BN_MONT_CTX* m_pMontN = nullptr;

    ~SCRTCache() { Clear(); }
    // Accepts a partly filled cache, as the OpenSSL free functions ignore null. Resetting the
    // pointers keeps a later Clear or the destructor from freeing them twice.
    void Clear()
    {
        BN_BLINDING_free(m_pBlinding);
        BN_MONT_CTX_free(m_pMontP);
        BN_MONT_CTX_free(m_pMontQ);
        BN_MONT_CTX_free(m_pMontN);
        m_pBlinding = nullptr;
        m_pMontP = m_pMontQ = m_pMontN = nullptr;
        m_Modulus.clear();
    }
    // Makes the cache hold the given key, which is recognised by its modulus. On a match the
    // existing blinding pair and Montgomery forms are kept; otherwise they are rebuilt, and a
    // failure leaves the cache empty.
    bool Prepare(BIGNUM* pModulus, const BIGNUM* pPublic, BIGNUM* pP, BIGNUM* pQ, BN_CTX* pContext)
    {
        std::vector<uint8_t> modulus((size_t)BN_num_bytes(pModulus));
        BN_bn2bin(pModulus, modulus.data());
        if (m_pBlinding && modulus == m_Modulus)
            return true;
        Clear();
        m_pBlinding = BN_BLINDING_create_param(nullptr, pPublic, pModulus, pContext, nullptr, nullptr);
        m_pMontP = BN_MONT_CTX_new();
        m_pMontQ = BN_MONT_CTX_new();
        m_pMontN = BN_MONT_CTX_new();
        if (!m_pBlinding || !m_pMontP || !m_pMontQ || !m_pMontN || !BN_MONT_CTX_set(m_pMontP, pP, pContext) ||
            !BN_MONT_CTX_set(m_pMontQ, pQ, pContext) || !BN_MONT_CTX_set(m_pMontN, pModulus, pContext))
        {
            Clear();
            return false;
        }
        // Recorded last, once all parts exist, so that a stored modulus stands for a complete
        // entry.
        m_Modulus.swap(modulus);
        return true;
    }
};
thread_local SCRTCache t_CRTCache;

// Both CRT halves, in constant time. OpenSSL 3 computes the two together
// (with the processor's wide multiply instructions where it has them, for
// primes of 1024 bits); older versions one after the other.
bool ExponentiateHalves(BIGNUM* pM1, const BIGNUM* pBase1, const BIGNUM* pExponent1, const BIGNUM* pModulus1,
                        BN_MONT_CTX* pMont1, BIGNUM* pM2, const BIGNUM* pBase2, const BIGNUM* pExponent2,
                        const BIGNUM* pModulus2, BN_MONT_CTX* pMont2, BN_CTX* pContext)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    return BN_mod_exp_mont_consttime_x2(pM1, pBase1, pExponent1, pModulus1, pMont1, pM2, pBase2, pExponent2,
                                        pModulus2, pMont2, pContext) == 1;
#else
    return BN_mod_exp_mont_consttime(pM1, pBase1, pExponent1, pModulus1, pContext, pMont1) &&
           BN_mod_exp_mont_consttime(pM2, pBase2, pExponent2, pModulus2, pContext, pMont2);
#endif
}
}

// Does the private operation as two half-size exponentiations, modulo each prime. Take primes 11
// and 3, private exponent 7 and blinded base 10. The halves are 10^7 mod 11 = 10 and 1^1 mod 3 =
// 1, and the coefficient is 4, the inverse of 3 mod 11. Then (10 - 1) * 4 mod 11 = 3, and 1 + 3 *
// 3 = 10 = 10^7 mod 33. The check 10^3 mod 33 = 10 matches the blinded base.
bool CBigInt::ModExpSecretCRT(const CBigInt& base, const SCRTKey& key)
{
    TRACE_FRAME("BI::ModExpSecretCRT");
    SBigNumbers numbers(base, key.m_PrivateExponent, key.m_Modulus);
    BIGNUM* pBase = numbers.m_pBase;
    BIGNUM* pModulus = numbers.m_pModulus;
    BIGNUM* pResult = numbers.m_pResult;
    BIGNUM* pPublic = numbers.Take(ToBIGNUM(key.m_PublicExponent));
    BIGNUM* pP = numbers.Take(ToBIGNUM(key.m_Prime1));
    BIGNUM* pQ = numbers.Take(ToBIGNUM(key.m_Prime2));
    BIGNUM* pDP = numbers.Take(ToBIGNUM(key.m_Exponent1));
    BIGNUM* pDQ = numbers.Take(ToBIGNUM(key.m_Exponent2));
    BIGNUM* pQInverse = numbers.Take(ToBIGNUM(key.m_Coefficient));
    BIGNUM* pM1 = numbers.Take(BN_new());
    BIGNUM* pM2 = numbers.Take(BN_new());
    BIGNUM* pReduced = numbers.Take(BN_new());
    BIGNUM* pReducedQ = numbers.Take(BN_new());
    BIGNUM* pCheck = numbers.Take(BN_new());
    if (!pM1 || !pM2 || !pReduced || !pReducedQ || !pCheck)
        CryptoFatalError("Out of memory");
    SetUInt64(0);
    BN_CTX* pContext = numbers.m_pContext;
    // The base must already be reduced. Both primes must be odd as well, because each gets a
    // Montgomery form of its own.
    if (BN_is_zero(pModulus) || BN_is_negative(pModulus) || !BN_is_odd(pModulus) || BN_is_negative(pBase) ||
        BN_cmp(pBase, pModulus) >= 0 || !BN_is_odd(pP) || !BN_is_odd(pQ))
        return false;
    // Asks OpenSSL for its constant-time paths. This comes before Prepare so that setting up the
    // Montgomery forms of the primes sees the flag too. The modulus and the public exponent are
    // not secret and stay unflagged.
    for (BIGNUM* pSecret : {pBase, pP, pQ, pDP, pDQ, pQInverse, pM1, pM2, pReduced, pReducedQ})
        BN_set_flags(pSecret, BN_FLG_CONSTTIME);
    SCRTCache& cache = t_CRTCache;
    if (!cache.Prepare(pModulus, pPublic, pP, pQ, pContext))
        return false;
    // Garner's recombination: m = m2 + q * (qInv * (m1 - m2) mod p). The
    // result is raised to e and compared with the blinded input before it is
    // used, so that a fault in one half (or prime components that do not
    // belong to the modulus) can never give out a wrong result.
    const bool bDone =
        BN_BLINDING_convert(pBase, cache.m_pBlinding, pContext) && BN_mod(pReduced, pBase, pP, pContext) &&
        BN_mod(pReducedQ, pBase, pQ, pContext) && ExponentiateHalves(pM1, pReduced, pDP, pP, cache.m_pMontP, pM2,
                                                                     pReducedQ, pDQ, pQ, cache.m_pMontQ, pContext) &&
        BN_mod_sub(pM1, pM1, pM2, pP, pContext) && BN_mod_mul(pM1, pM1, pQInverse, pP, pContext) &&
        BN_mul(pM1, pM1, pQ, pContext) && BN_add(pResult, pM2, pM1) &&
        BN_mod_exp_mont(pCheck, pResult, pPublic, pModulus, pContext, cache.m_pMontN) && BN_cmp(pCheck, pBase) == 0 &&
        BN_BLINDING_invert(pResult, cache.m_pBlinding, pContext);
    if (!bDone)
    {
        // A key that does not fit together must not stay cached.
        cache.Clear();
        return false;
    }
    FromBIGNUM(*this, pResult);
    return true;
}
