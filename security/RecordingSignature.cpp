/*
 * Signs SHA-1 digests with an elliptic curve over GF(2^255) and checks such signatures. A message
 * goes through CreateSignatureHash, UpdateSignatureHash and SignRecordingHash, which uses up the
 * hash object and writes "R:S" in hex with R = x(kG) + h and S = k - d R modulo r.
 * CheckRecordingSignature rebuilds kG as S G + R P and compares R minus its x with h. All field
 * products read two shared log tables, so a successful BuildSignatureFieldTables must come before
 * any curve work. The stored key text is separate state under its own mutex; signing takes its key
 * as an argument.
 */
#include "security/RecordingSignature.h"

#include "foundation/MutualExclusion.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "security/Hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>
#include <utility>

// ---- Constants ------------------------------------------------------------------
//
// GF(2^15) = GF(2)[x] / (x^15 + x + 1), a primitive trinomial (x generates
// every non-zero element); GF(2^255) = GF(2^15)[t] / (t^17 + t^3 + 1),
// irreducible over GF(2) and so over GF(2^15), since gcd(17, 15) = 1.
//
// The curve y^2 + x y = x^3 + b takes b = 0x000e from GF(2^15): the first b
// (counting 1, 2, 3, ...) for which #E(GF(2^255)) / #E(GF(2^15)) is a prime
// of 241 bits. #E(GF(2^15)) = 32736 was counted point by point and
// #E(GF(2^255)) follows from it by the Frobenius trace recurrence; the
// quotient is the order r of G. G is 32736 P for the first point P whose x
// comes from SHA-256("velvane recording signature base point 0") (17
// coefficients of 15 bits) such that both coordinates of G have 17
// coefficients. security/tools/find_signature_curve.py repeats the search and
// prints these values; the tests check that r is prime, G lies on the curve
// and r G is the point at infinity, so G has order r exactly.
namespace
{
constexpr uint16_t SMALL_FIELD_ORDER = 0x8000;         // 2^15
// Real logs run from 0 to 32766, so 32767 is free to mark zero, which has no log.
constexpr uint16_t SMALL_FIELD_GROUP = 0x7FFF;         // 2^15 - 1, also the "log" of zero
// The x^15 bit is included, so one XOR both clears an overflowing bit 15 and adds x + 1.
constexpr uint16_t SMALL_FIELD_POLYNOMIAL = 0x8003;    // x^15 + x + 1
constexpr int FIELD_MIDDLE_TERM = 3;                   // t^17 + t^3 + 1
constexpr uint16_t CURVE_B = 0x000e;

// Words are stored lowest first. The top word is 1, which makes r a number of 15 * 16 + 1 = 241
// bits.
const SWordInteger ORDER = {16,
                            {0x3111, 0x5c25, 0x86d6, 0x4a2f, 0x8d25, 0xce9b, 0x6b68, 0x00fd, 0x1004, 0x0040, 0x0401,
                             0x4010, 0x0100, 0x1004, 0x0040, 0x0001}};

// Each coordinate lists its 15-bit coefficients from t^0 up to t^16.
const SCurvePoint BASE_POINT = {
    {17,
     {0x4ca0, 0x3855, 0x23df, 0x3c69, 0x6f11, 0x0e8f, 0x729e, 0x0205, 0x36e7, 0x0a86, 0x2023, 0x43b9, 0x60de, 0x57fc,
      0x5e95, 0x63ca, 0x41d5}},
    {17,
     {0x3611, 0x1fc2, 0x5b69, 0x7d77, 0x12e9, 0x0bde, 0x4829, 0x48a6, 0x5de8, 0x000e, 0x7429, 0x663b, 0x3baa, 0x17b1,
      0x0850, 0x0504, 0x64a5}}};

// The two process-wide tables: antilog[i] = x^i, log[antilog[i]] = i.
uint16_t* g_pAntilog = nullptr;
// Both pointers are set once under g_TablesMutex, and the tables are neither changed nor freed
// afterwards. The field functions read them without the lock, so they rely on their caller having
// built the tables first.
uint16_t* g_pLog = nullptr;
std::mutex g_TablesMutex;

// The mutex is created on first use and deliberately not deleted, so code that still runs during
// process exit does not meet a destroyed object. KeyText works the same way.
CMutualExclusion& KeyMutex()
{
    static CMutualExclusion* s_pMutex = new CMutualExclusion();
    return *s_pMutex;
}

// Hold KeyMutex for as long as the returned reference is in use.
std::string& KeyText()
{
    static std::string* s_pKey = new std::string();
    return *s_pKey;
}

// Multiplies two non-zero elements by adding their logs. The sum wraps because x^32767 = 1: logs
// 32766 and 2 give 32768 % 32767 = 1, which is x. The mark for zero must be filtered out by the
// caller, since here it would act like log 0, the element 1.
inline uint16_t SmallMultiplyLogs(uint32_t uiLogA, uint32_t uiLogB)
{
    return g_pAntilog[(uiLogA + uiLogB) % SMALL_FIELD_GROUP];
}

// Drops leading zero words, so that each value has one form and zero has Count 0. Comparison and
// bit counting depend on this form.
void Normalise(SWordInteger& value)
{
    while (value.Count > 0 && value.Words[value.Count - 1] == 0)
        --value.Count;
}

// Same rule for field elements: the top coefficient is non-zero and zero has Count 0.
void NormaliseField(SFieldElement& value)
{
    while (value.Count > 0 && value.Coefficients[value.Count - 1] == 0)
        --value.Count;
}

// a << n for any n whose result fits 18 words.
void ShiftLeftBits(SWordInteger& out, const SWordInteger& a, int n)
{
    // The result is built in a local buffer, so out may be the same object as a; the callers often
    // shift in place.
    uint16_t words[SIGNATURE_MAX_WORDS + 2] = {};
    const int iWordShift = n / 16;
    const int iBitShift = n % 16;
    for (int i = 0; i < a.Count; ++i)
    {
        // Shifting in 32 bits keeps the part that crosses into the next word: 0x8001 << 1 is
        // 0x10002, so 0x0002 stays and 0x0001 moves up one word.
        const uint32_t uiShifted = (uint32_t)a.Words[i] << iBitShift;
        const int iIndex = i + iWordShift;
        if (iIndex < SIGNATURE_MAX_WORDS + 2)
            words[iIndex] |= (uint16_t)uiShifted;
        if (iIndex + 1 < SIGNATURE_MAX_WORDS + 2)
            words[iIndex + 1] |= (uint16_t)(uiShifted >> 16);
    }
    out.Count = SIGNATURE_MAX_WORDS;
    memcpy(out.Words, words, sizeof(out.Words));
    Normalise(out);
}

// Small-field quotient a / b for b non-zero.
uint16_t SmallDivide(uint16_t a, uint16_t b)
{
    if (a == 0)
        return 0;
    // The group order is added first so that the difference cannot go negative: 1 / x has logs 0
    // and 1, giving 32766, the log of the inverse of x.
    return g_pAntilog[(g_pLog[a] + SMALL_FIELD_GROUP - g_pLog[b]) % SMALL_FIELD_GROUP];
}

// Folds the coefficients of degree 17 and more down with t^17 = t^3 + 1.
void ReduceProduct(uint16_t* pProduct, int iLength, SFieldElement& out)
{
    // Works from the top down because a fold can land on a degree that is itself too high: t^32
    // becomes t^15 + t^18, and t^18 is folded later into t + t^4.
    for (int i = iLength - 1; i >= SIGNATURE_FIELD_DEGREE; --i)
    {
        const uint16_t c = pProduct[i];
        if (c)
        {
            pProduct[i] = 0;
            pProduct[i - SIGNATURE_FIELD_DEGREE] ^= c;
            pProduct[i - SIGNATURE_FIELD_DEGREE + FIELD_MIDDLE_TERM] ^= c;
        }
    }
    // A short product has fewer than 17 coefficients; only those are copied and the cleared rest
    // stays zero.
    const int iCount = iLength < SIGNATURE_FIELD_DEGREE ? iLength : SIGNATURE_FIELD_DEGREE;
    memset(&out, 0, sizeof(out));
    memcpy(out.Coefficients, pProduct, iCount * sizeof(uint16_t));
    out.Count = (uint16_t)iCount;
    NormaliseField(out);
}

// Divides each coefficient by b, which must be non-zero. A non-zero top coefficient stays
// non-zero, so Count remains right without normalising.
void FieldDivideBySmall(SFieldElement& out, const SFieldElement& a, uint16_t b)
{
    out = a;
    for (int i = 0; i < a.Count; ++i)
        out.Coefficients[i] = SmallDivide(a.Coefficients[i], b);
}

// On this curve the negative of (x, y) is (x, x + y), as y^2 + x y keeps its value under that
// change. The sum goes through a local, so out may be p.
void PointNegate(SCurvePoint& out, const SCurvePoint& p)
{
    SFieldElement y;
    FieldAdd(y, p.x, p.y);
    out.x = p.x;
    out.y = y;
}

// Infinity is stored as x = y = 0. No curve point has these coordinates, because b is not zero.
void SetInfinity(SCurvePoint& p)
{
    memset(&p, 0, sizeof(p));
}

// A uniformly drawn k with 0 < k < r; false when the random source fails.
bool DrawNonce(SWordInteger& k)
{
    const int iBits = WordIntegerBitCount(ORDER);
    const int iWords = (iBits + 15) / 16;
    // For r of 241 bits this gives 16 words and a top mask of (1 << 1) - 1 = 1, so a draw lies
    // below 2^241.
    const uint16_t uiTopMask = (uint16_t)((1u << (iBits - 16 * (iWords - 1))) - 1);
    for (;;)
    {
        memset(&k, 0, sizeof(k));
        if (!GetSecureRandomBytes(k.Words, iWords * sizeof(uint16_t)))
            return false;
        k.Words[iWords - 1] &= uiTopMask;
        k.Count = (uint16_t)iWords;
        Normalise(k);
        // Values outside the range are thrown away and drawn again. Reducing them modulo r instead
        // would make some nonces more likely than others. As r is just over 2^240, about every
        // second draw is kept.
        if (k.Count > 0 && CompareWordIntegers(k, ORDER) < 0)
            return true;
    }
}

// Reads the digest as big-endian 32-bit words and puts the first of them lowest: leading bytes 01
// 02 03 04 give Words[0] = 0x0304 and Words[1] = 0x0102. The result is shorter than r, so it
// survives the arithmetic modulo r unchanged. Signing and checking must share this mapping.
void DigestToInteger(const uint8_t (&digest)[20], SWordInteger& h)
{
    memset(&h, 0, sizeof(h));
    for (int i = 0; i < 5; ++i)
    {
        const uint32_t uiWord = (uint32_t)digest[4 * i] << 24 | (uint32_t)digest[4 * i + 1] << 16 |
                                (uint32_t)digest[4 * i + 2] << 8 | digest[4 * i + 3];
        h.Words[2 * i] = (uint16_t)uiWord;
        if (i < 4)
            h.Words[2 * i + 1] = (uint16_t)(uiWord >> 16);
    }
    // Nine words, the high half of H4 left out: at most 144 bits.
    h.Count = 9;
    Normalise(h);
}

// Reads lower-case hex and refuses any other character, upper case included. Empty text is
// accepted as zero, which is how FormatSignatureNumber writes it.
bool ParseSignatureNumber(std::string_view svText, SWordInteger& out)
{
    memset(&out, 0, sizeof(out));
    if (svText.size() > 4 * SIGNATURE_MAX_WORDS)
        return false;
    for (size_t i = 0; i < svText.size(); ++i)
    {
        // Starts at the last digit, so the length need not be a multiple of four: "1f3" puts 3 in
        // bits 0 to 3, f in bits 4 to 7 and 1 in bits 8 to 11.
        const char c = svText[svText.size() - 1 - i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        out.Words[i / 4] |= (uint16_t)(v << (4 * (i % 4)));
    }
    out.Count = SIGNATURE_MAX_WORDS;
    Normalise(out);
    return true;
}
}

// A running SHA-1 with the state that decides whether its digest may still be signed.
// CreateSignatureHash allocates it; SignRecordingHash or FreeSignatureHash ends its life.
struct SRecordingSignatureHash
{
    SSha1Context m_Context;
    uint64_t m_ullBytes;
    bool m_bComputed;
    // Stays set once raised, and makes SignRecordingHash return false.
    bool m_bCorrupted;
};

// ---- Tables ---------------------------------------------------------------------

int BuildSignatureFieldTables()
{
    TRACE_FRAME("RS::BSFT");
    // Held for the whole build, so a second thread waits and then finds the finished tables.
    std::lock_guard<std::mutex> lock(g_TablesMutex);
    if (g_pAntilog && g_pLog)
        return 0;
    uint16_t* pAntilog = static_cast<uint16_t*>(malloc(SMALL_FIELD_ORDER * sizeof(uint16_t)));
    uint16_t* pLog = static_cast<uint16_t*>(malloc(SMALL_FIELD_ORDER * sizeof(uint16_t)));
    if (!pAntilog || !pLog)
    {
        // 1 means that both allocations failed, 2 that just one did; the one that succeeded is
        // released.
        const int iResult = (!pAntilog && !pLog) ? 1 : 2;
        free(pAntilog);
        free(pLog);
        return iResult;
    }
    uint32_t uiValue = 1;
    for (uint32_t i = 0; i < SMALL_FIELD_GROUP; ++i)
    {
        pAntilog[i] = (uint16_t)uiValue;
        // Multiplies by x. From 0x4000 the shift gives 0x8000, and the XOR with 0x8003 leaves
        // 0x0003, that is x^15 = x + 1.
        uiValue <<= 1;
        if (uiValue & SMALL_FIELD_ORDER)
            uiValue ^= SMALL_FIELD_POLYNOMIAL;
    }
    pAntilog[SMALL_FIELD_GROUP] = pAntilog[0];
    for (uint32_t i = 0; i < SMALL_FIELD_GROUP; ++i)
        pLog[pAntilog[i]] = (uint16_t)i;
    // Zero gets the value no power of x uses; FieldMultiply tests for it.
    pLog[0] = SMALL_FIELD_GROUP;
    // The pointers are set only after both tables are filled, so a failed call leaves them null
    // and a later call can try again.
    g_pAntilog = pAntilog;
    g_pLog = pLog;
    return 0;
}

// ---- Word integers -------------------------------------------------------------------

void WordIntegerFromUInt(SWordInteger& out, uint64_t ullValue)
{
    memset(&out, 0, sizeof(out));
    for (int i = 0; i < 4; ++i)
        out.Words[i] = (uint16_t)(ullValue >> (16 * i));
    out.Count = 4;
    Normalise(out);
}

// Returns 1, 0 or -1. Both inputs must be normalised, since a larger Count decides without looking
// at the words.
int CompareWordIntegers(const SWordInteger& a, const SWordInteger& b)
{
    if (a.Count != b.Count)
        return a.Count > b.Count ? 1 : -1;
    for (int i = a.Count - 1; i >= 0; --i)
    {
        if (a.Words[i] != b.Words[i])
            return a.Words[i] > b.Words[i] ? 1 : -1;
    }
    return 0;
}

void AddWordIntegers(SWordInteger& out, const SWordInteger& a, const SWordInteger& b)
{
    // Summing into a local lets out be a or b.
    SWordInteger sum = {};
    const int iCount = a.Count > b.Count ? a.Count : b.Count;
    uint32_t uiCarry = 0;
    int i = 0;
    for (; i < iCount; ++i)
    {
        const uint32_t uiSum = uiCarry + (i < a.Count ? a.Words[i] : 0) + (i < b.Count ? b.Words[i] : 0);
        sum.Words[i] = (uint16_t)uiSum;
        uiCarry = uiSum >> 16;
    }
    // A carry beyond the last word would be lost. The sums formed here stay clear of that: a
    // packed coordinate has at most 255 bits and r has 241.
    if (uiCarry && i < SIGNATURE_MAX_WORDS)
        sum.Words[i++] = (uint16_t)uiCarry;
    sum.Count = (uint16_t)i;
    Normalise(sum);
    out = sum;
}

// Needs a >= b, because a borrow left at the end is dropped. Callers compare first or add the
// modulus beforehand.
void SubtractWordIntegers(SWordInteger& out, const SWordInteger& a, const SWordInteger& b)
{
    SWordInteger difference = {};
    int32_t iBorrow = 0;
    for (int i = 0; i < a.Count; ++i)
    {
        int32_t iValue = (int32_t)a.Words[i] - (i < b.Count ? b.Words[i] : 0) - iBorrow;
        iBorrow = iValue < 0;
        // A negative digit borrows 65536 from the next word: 0 - 1 is stored as 0xFFFF with a
        // borrow of 1.
        difference.Words[i] = (uint16_t)(iValue + (iBorrow << 16));
    }
    difference.Count = a.Count;
    Normalise(difference);
    out = difference;
}

// Needs one spare word for the last carry, so a number that already fills all words is refused,
// even if its product would fit. On refusal out is left alone.
int MultiplyWordIntegerBySmall(SWordInteger& out, const SWordInteger& a, uint16_t m)
{
    if (a.Count >= SIGNATURE_MAX_WORDS)
    {
        fputs("ERROR: not enough room for multiplication\n", stdout);
        return -1;
    }
    SWordInteger product = {};
    uint32_t uiCarry = 0;
    for (int i = 0; i < a.Count; ++i)
    {
        const uint32_t uiValue = (uint32_t)a.Words[i] * m + uiCarry;
        product.Words[i] = (uint16_t)uiValue;
        uiCarry = uiValue >> 16;
    }
    product.Words[a.Count] = (uint16_t)uiCarry;
    product.Count = (uint16_t)(a.Count + 1);
    Normalise(product);
    out = product;
    return 0;
}

// Handles shifts of 0 to 15 bits only: n is masked, so 16 would leave the value as it is. Longer
// shifts go through ShiftLeftBits.
void ShiftWordIntegerLeft(SWordInteger& out, const SWordInteger& a, int n)
{
    ShiftLeftBits(out, a, n & 15);
}

// Needs a normalised value, as the top word is taken to hold the highest set bit. Zero has 0 bits.
int WordIntegerBitCount(const SWordInteger& a)
{
    if (a.Count == 0)
        return 0;
    uint16_t uiTop = a.Words[a.Count - 1];
    int iBits = 16 * (a.Count - 1);
    while (uiTop)
    {
        ++iBits;
        uiTop >>= 1;
    }
    return iBits;
}

// Bits above the stored words read as 0, which lets PointMultiply ask for bits of k at positions
// that only 3k reaches.
bool WordIntegerBit(const SWordInteger& a, int iBit)
{
    const int iWord = iBit / 16;
    return iWord < a.Count && (a.Words[iWord] >> (iBit % 16) & 1);
}

void WordIntegerMod(SWordInteger& out, const SWordInteger& a, const SWordInteger& m)
{
    SWordInteger remainder = a;
    Normalise(remainder);
    const int iModulusBits = WordIntegerBitCount(m);
    // A zero modulus skips the loop and returns the value unreduced; without that test the loop
    // would not end.
    while (m.Count > 0 && CompareWordIntegers(remainder, m) >= 0)
    {
        // Lines up the top bits of the modulus with the remainder and steps back by one if that is
        // too much. For 9 mod 5 a shift of 1 gives 10 > 9, so 5 itself is subtracted and 4
        // remains.
        int iShift = WordIntegerBitCount(remainder) - iModulusBits;
        SWordInteger shifted;
        ShiftLeftBits(shifted, m, iShift);
        if (CompareWordIntegers(shifted, remainder) > 0)
            ShiftLeftBits(shifted, m, --iShift);
        SubtractWordIntegers(remainder, remainder, shifted);
    }
    out = remainder;
}

// Doubles and adds from the top bit of b. It needs a < m: then each doubling or addition stays
// below 2m and one subtraction is enough. For 3 * 5 mod 7 the result goes 3, 6, 12 - 7 = 5, 5 + 3
// - 7 = 1.
void WordIntegerMulMod(SWordInteger& out, const SWordInteger& a, const SWordInteger& b, const SWordInteger& m)
{
    SWordInteger result = {};
    for (int i = WordIntegerBitCount(b) - 1; i >= 0; --i)
    {
        ShiftLeftBits(result, result, 1);
        if (CompareWordIntegers(result, m) >= 0)
            SubtractWordIntegers(result, result, m);
        if (WordIntegerBit(b, i))
        {
            AddWordIntegers(result, result, a);
            if (CompareWordIntegers(result, m) >= 0)
                SubtractWordIntegers(result, result, m);
        }
    }
    out = result;
}

// ---- Field ------------------------------------------------------------------------------

void FieldAdd(SFieldElement& out, const SFieldElement& a, const SFieldElement& b)
{
    SFieldElement sum = {};
    const int iCount = a.Count > b.Count ? a.Count : b.Count;
    // Addition in characteristic 2 is XOR, so it serves as subtraction too and a + a is zero.
    for (int i = 0; i < iCount; ++i)
        sum.Coefficients[i] = (uint16_t)((i < a.Count ? a.Coefficients[i] : 0) ^ (i < b.Count ? b.Coefficients[i] : 0));
    sum.Count = (uint16_t)iCount;
    // Equal top coefficients cancel, so the sum can be shorter than both inputs.
    NormaliseField(sum);
    out = sum;
}

void FieldMultiply(SFieldElement& out, const SFieldElement& a, const SFieldElement& b)
{
    // The highest degree is 16 + 16 = 32, so 34 places are enough. Since the product is local, out
    // may be a or b.
    uint16_t product[2 * SIGNATURE_FIELD_DEGREE] = {};
    if (a.Count == 0 || b.Count == 0)
    {
        memset(&out, 0, sizeof(out));
        return;
    }
    uint16_t logsB[SIGNATURE_FIELD_DEGREE];
    // The logs of b are looked up once here rather than again for each coefficient of a.
    for (int j = 0; j < b.Count; ++j)
        logsB[j] = g_pLog[b.Coefficients[j]];
    for (int i = 0; i < a.Count; ++i)
    {
        if (!a.Coefficients[i])
            continue;
        const uint32_t uiLogA = g_pLog[a.Coefficients[i]];
        for (int j = 0; j < b.Count; ++j)
        {
            if (logsB[j] != SMALL_FIELD_GROUP)
                product[i + j] ^= SmallMultiplyLogs(uiLogA, logsB[j]);
        }
    }
    ReduceProduct(product, a.Count + b.Count - 1, out);
}

void FieldSquare(SFieldElement& out, const SFieldElement& a)
{
    uint16_t product[2 * SIGNATURE_FIELD_DEGREE] = {};
    if (a.Count == 0)
    {
        memset(&out, 0, sizeof(out));
        return;
    }
    // Cross terms occur twice and cancel in characteristic 2, so only the squares remain, at
    // doubled degrees: (t + 1)^2 = t^2 + 1. Squaring a coefficient doubles its log.
    for (int i = 0; i < a.Count; ++i)
    {
        if (a.Coefficients[i])
            product[2 * i] = SmallMultiplyLogs(2u * g_pLog[a.Coefficients[i]], 0);
    }
    ReduceProduct(product, 2 * a.Count - 1, out);
}

// Returns false for zero, which has no inverse, and then leaves out unchanged.
bool FieldInvert(SFieldElement& out, const SFieldElement& a)
{
    if (a.Count == 0)
        return false;
    // Extended Euclid against t^17 + t^3 + 1: g1 a = u and g2 a = v modulo
    // the trinomial throughout; u ends as a non-zero constant.
    constexpr int N = 2 * SIGNATURE_FIELD_DEGREE + 2;
    uint16_t u[N] = {}, v[N] = {}, g1[N] = {}, g2[N] = {};
    memcpy(u, a.Coefficients, a.Count * sizeof(uint16_t));
    v[0] = 1;
    v[FIELD_MIDDLE_TERM] = 1;
    v[SIGNATURE_FIELD_DEGREE] = 1;
    g1[0] = 1;
    // du and dv are the degrees of u and v. A constant input starts with du = 0, skips the loop
    // and is inverted by the final division alone.
    int du = a.Count - 1, dv = SIGNATURE_FIELD_DEGREE;
    uint16_t* pU = u;
    uint16_t* pV = v;
    uint16_t* pG1 = g1;
    uint16_t* pG2 = g2;
    while (du > 0)
    {
        // The polynomial of higher degree must be the one reduced, so u and v trade places when u
        // is shorter. Their factors g1 and g2 have to move with them.
        int j = du - dv;
        if (j < 0)
        {
            std::swap(pU, pV);
            std::swap(pG1, pG2);
            std::swap(du, dv);
            j = -j;
        }
        // With this factor, c t^j v has the same leading term as u, and the XOR below removes it.
        const uint16_t c = SmallDivide(pU[du], pV[dv]);
        const uint32_t uiLogC = g_pLog[c];
        for (int i = 0; i <= dv; ++i)
        {
            if (pV[i])
                pU[i + j] ^= SmallMultiplyLogs(uiLogC, g_pLog[pV[i]]);
        }
        // The same step on g1 keeps g1 a = u true.
        for (int i = 0; i + j < N; ++i)
        {
            if (pG2[i])
                pG1[i + j] ^= SmallMultiplyLogs(uiLogC, g_pLog[pG2[i]]);
        }
        // More than the leading coefficient may have cancelled, so the new degree is searched for.
        while (du > 0 && pU[du] == 0)
            --du;
    }
    if (pU[0] == 0)
        return false;
    SFieldElement inverse;
    ReduceProduct(pG1, N, inverse);
    // At this point g1 a equals the constant pU[0], so dividing g1 by it gives the inverse.
    FieldDivideBySmall(out, inverse, pU[0]);
    return true;
}

// Comparing Count and the used coefficients is enough only because elements are kept normalised.
bool FieldEquals(const SFieldElement& a, const SFieldElement& b)
{
    return a.Count == b.Count && memcmp(a.Coefficients, b.Coefficients, a.Count * sizeof(uint16_t)) == 0;
}

// ---- Curve --------------------------------------------------------------------------------

bool PointIsInfinity(const SCurvePoint& p)
{
    return p.x.Count == 0 && p.y.Count == 0;
}

void PointDouble(SCurvePoint& out, const SCurvePoint& p)
{
    // A point with x = 0 has order 2.
    if (p.x.Count == 0)
    {
        // Infinity has an empty x as well, so doubling it also ends here and gives infinity.
        SetInfinity(out);
        return;
    }
    SFieldElement inverse, lambda, t, x3, y3, xx;
    // The result needs no check, as x is known to be non-zero here.
    FieldInvert(inverse, p.x);
    FieldMultiply(t, p.y, inverse);
    FieldAdd(lambda, p.x, t);  // lambda = x + y / x
    FieldSquare(t, lambda);
    FieldAdd(x3, t, lambda);   // x3 = lambda^2 + lambda
    FieldSquare(xx, p.x);
    FieldMultiply(t, lambda, x3);
    FieldAdd(y3, xx, t);
    FieldAdd(y3, y3, x3);      // y3 = x^2 + lambda x3 + x3
    // Written only after the last use of p, so a point can be doubled in place.
    out.x = x3;
    out.y = y3;
}

void PointAdd(SCurvePoint& out, const SCurvePoint& p, const SCurvePoint& q)
{
    if (PointIsInfinity(q))
    {
        out = p;
        return;
    }
    if (PointIsInfinity(p))
    {
        out = q;
        return;
    }
    // Two curve points with the same x are either equal or negatives of each other. The slope
    // formula below would need the inverse of zero, so equal points are doubled and opposite ones
    // give infinity.
    if (FieldEquals(p.x, q.x))
    {
        if (FieldEquals(p.y, q.y))
            PointDouble(out, p);
        else
            SetInfinity(out);
        return;
    }
    SFieldElement sumX, sumY, inverse, lambda, t, x3, y3;
    FieldAdd(sumX, p.x, q.x);
    FieldAdd(sumY, p.y, q.y);
    FieldInvert(inverse, sumX);
    FieldMultiply(lambda, sumY, inverse);
    FieldSquare(t, lambda);
    FieldAdd(x3, t, lambda);
    FieldAdd(x3, x3, sumX);    // x3 = lambda^2 + lambda + x1 + x2
    FieldAdd(t, p.x, x3);
    FieldMultiply(y3, lambda, t);
    FieldAdd(y3, y3, x3);
    FieldAdd(y3, y3, p.y);     // y3 = lambda (x1 + x3) + x3 + y1
    out.x = x3;
    out.y = y3;
}

// Gives infinity for k = 0, and also for a k too long to be tripled within the word limit.
void PointMultiply(SCurvePoint& out, const SWordInteger& k, const SCurvePoint& p)
{
    // Signed binary form: k = sum over i of (bit i of 3k - bit i of k) 2^(i-1).
    SCurvePoint result;
    SetInfinity(result);
    SWordInteger m;
    if (k.Count == 0 || MultiplyWordIntegerBySmall(m, k, 3) != 0)
    {
        out = result;
        return;
    }
    SCurvePoint running = p;
    const int iBits = WordIntegerBitCount(m);
    // Bit 0 of 3k and of k are equal and cancel, so the loop starts at 1, where running is 2^(i-1)
    // p. For k = 3, 3k is 1001 and k is 0011: i = 1 subtracts p, i = 3 adds 4p, and the result is
    // 3p.
    for (int i = 1; i < iBits; ++i)
    {
        const bool bM = WordIntegerBit(m, i);
        const bool bK = WordIntegerBit(k, i);
        if (bM && !bK)
            PointAdd(result, result, running);
        else if (!bM && bK)
        {
            SCurvePoint negated;
            PointNegate(negated, running);
            PointAdd(result, result, negated);
        }
        // The doubling after the last bit would not be used.
        if (i != iBits - 1)
            PointDouble(running, running);
    }
    out = result;
}

// Evaluates both sides of y^2 + x y = x^3 + b. Infinity, stored as zeros, yields 0 against b and
// so returns false. The field tables must already be built.
bool PointIsOnCurve(const SCurvePoint& p)
{
    SFieldElement left, right, t;
    FieldSquare(left, p.y);
    FieldMultiply(t, p.x, p.y);
    FieldAdd(left, left, t);
    FieldSquare(t, p.x);
    FieldMultiply(right, t, p.x);
    SFieldElement b = {};
    b.Count = 1;
    b.Coefficients[0] = CURVE_B;
    FieldAdd(right, right, b);
    return FieldEquals(left, right);
}

// Joins the coefficients at 15 bits each, highest first, so coefficient i starts at bit 15 i:
// coefficients 1 and 2 give 2 * 32768 + 1 = 0x10001. The result has at most 255 bits and can
// exceed r, so callers reduce it.
void PackFieldElement(SWordInteger& out, const SFieldElement& a)
{
    SWordInteger value = {};
    for (int i = a.Count - 1; i >= 0; --i)
    {
        ShiftLeftBits(value, value, 15);
        SWordInteger coefficient;
        WordIntegerFromUInt(coefficient, a.Coefficients[i]);
        AddWordIntegers(value, value, coefficient);
    }
    out = value;
}

void PrivateKeyFromText(SWordInteger& out, std::string_view svText)
{
    SWordInteger d = {};
    for (char c : svText)
    {
        const unsigned char uc = (unsigned char)c;
        int v;
        // Spaces and control characters are skipped, so a key may be split over lines. Any other
        // character that is not a letter or digit ends the key.
        if (uc < '!')
            continue;
        if (uc >= '0' && uc <= '9')
            v = uc - '0';
        else if (uc >= 'a' && uc <= 'z')
            v = uc - 'a' + 10;
        else if (uc >= 'A' && uc <= 'Z')
            v = uc - 'A' + 10;
        else
            break;
        // Each character shifts by four bits, yet letters count up to 35, so those after f carry
        // into the digit above: "1g" is 16 + 16 = 32, the same as "20". Existing keys keep their
        // value only while this stays as it is.
        ShiftWordIntegerLeft(d, d, 4);
        SWordInteger digit;
        WordIntegerFromUInt(digit, (uint64_t)v);
        AddWordIntegers(d, d, digit);
        // The key only ever multiplies modulo r: a long text is kept reduced
        // so it cannot outgrow the words.
        if (d.Count >= ORDER.Count + 1)
            WordIntegerMod(d, d, ORDER);
    }
    // This value can still be r or more; both callers reduce it before use.
    out = d;
}

const SCurvePoint& GetSignatureBasePoint()
{
    return BASE_POINT;
}

const SWordInteger& GetSignatureOrder()
{
    return ORDER;
}

uint16_t GetSignatureCurveB()
{
    return CURVE_B;
}

// ---- Signing -----------------------------------------------------------------------------

SRecordingSignatureHash* CreateSignatureHash()
{
    TRACE_FRAME("RS::CSH");
    // Building the tables here covers the later signing, since SignRecordingHash does not build
    // them itself.
    if (BuildSignatureFieldTables() != 0)
        return nullptr;
    SRecordingSignatureHash* pHash = new (std::nothrow) SRecordingSignatureHash();
    if (!pHash)
        return nullptr;
    Sha1Init(&pHash->m_Context);
    pHash->m_ullBytes = 0;
    pHash->m_bComputed = false;
    pHash->m_bCorrupted = false;
    return pHash;
}

// A null hash or an empty piece is ignored, even after the digest was taken.
void UpdateSignatureHash(SRecordingSignatureHash* pHash, const void* pData, uint32_t uiLength)
{
    TRACE_FRAME("RS::USH");
    if (!pHash || uiLength == 0)
        return;
    // Data after the digest, or a message past 2^64 - 1 bits, spoils the hash.
    if (pHash->m_bComputed || pHash->m_ullBytes + uiLength >= (1ull << 61))
    {
        pHash->m_bCorrupted = true;
        return;
    }
    pHash->m_ullBytes += uiLength;
    Sha1Update(&pHash->m_Context, uiLength, pData);
}

void FreeSignatureHash(SRecordingSignatureHash* pHash)
{
    if (pHash)
    {
        // Wiped before the release because the context holds state derived from the message;
        // explicit_bzero is not optimised away.
        explicit_bzero(pHash, sizeof(*pHash));
        delete pHash;
    }
}

// Writes four lower-case digits per word, top word first, so 0x1f3 becomes "01f3". Zero has no
// words and becomes empty text.
std::string FormatSignatureNumber(const SWordInteger& value)
{
    static const char HEX[] = "0123456789abcdef";
    std::string strText;
    for (int i = value.Count - 1; i >= 0; --i)
    {
        const uint16_t uiWord = value.Words[i];
        for (int iShift = 12; iShift >= 0; iShift -= 4)
            strText += HEX[(uiWord >> iShift) & 15];
    }
    return strText;
}

// Takes over pHash: once past the null test it is freed on every path, failures included, so the
// caller must not touch it again. strOut is written only on success.
bool SignRecordingHash(SRecordingSignatureHash* pHash, std::string_view svPrivateKey, std::string& strOut)
{
    TRACE_FRAME("RS::SRH");
    if (!pHash)
        return false;
    uint8_t digest[SHA1_DIGEST_SIZE];
    Sha1Final(&pHash->m_Context, SHA1_DIGEST_SIZE, digest);
    pHash->m_bComputed = true;
    // Copied out first because FreeSignatureHash wipes the object.
    const bool bCorrupted = pHash->m_bCorrupted;
    FreeSignatureHash(pHash);
    if (bCorrupted)
        return false;

    SWordInteger d;
    PrivateKeyFromText(d, svPrivateKey);
    WordIntegerMod(d, d, ORDER);
    // No key (or one that is 0 modulo r) would sign with the point at
    // infinity as public key: nothing worth a signature file.
    if (d.Count == 0)
        return false;
    SWordInteger h;
    DigestToInteger(digest, h);

    SWordInteger k, R, S;
    for (;;)
    {
        // The nonce must stay secret and must not be reused: from a known k the private key
        // follows as d = (k - S) / R mod r.
        if (!DrawNonce(k))
            return false;
        SCurvePoint Q;
        PointMultiply(Q, k, BASE_POINT);
        SWordInteger packed;
        PackFieldElement(packed, Q.x);
        AddWordIntegers(R, packed, h);
        WordIntegerMod(R, R, ORDER);
        if (R.Count == 0)
            continue;  // R = 0 gives away nothing but is no signature: draw again
        SWordInteger t;
        WordIntegerMulMod(t, d, R, ORDER);
        // Computes k - t modulo r without going negative. With r = 11, k = 3 and t = 8 the result
        // is 3 + 11 - 8 = 6. When t equals k, S is zero and appears as empty text after the colon.
        if (CompareWordIntegers(t, k) <= 0)
            SubtractWordIntegers(S, k, t);
        else
        {
            AddWordIntegers(S, k, ORDER);
            SubtractWordIntegers(S, S, t);
        }
        break;
    }
    explicit_bzero(&k, sizeof(k));
    explicit_bzero(&d, sizeof(d));
    strOut = FormatSignatureNumber(R) + ":" + FormatSignatureNumber(S);
    return true;
}

void SetRecordingSignatureKey(std::string_view svKey)
{
    TRACE_FRAME("RS::SRSK");
    CMutualExclusionLock lock(KeyMutex());
    std::string& strKey = KeyText();
    // The old text is wiped first, since assign may move to a new buffer and release the old one
    // with its contents.
    explicit_bzero(strKey.data(), strKey.size());
    strKey.assign(svKey);
}

std::string GetRecordingSignatureKey()
{
    CMutualExclusionLock lock(KeyMutex());
    // The copy is made while the lock is still held, so a concurrent change cannot be seen half
    // done.
    return KeyText();
}

// ---- Checking -------------------------------------------------------------------------------

bool ComputeSignaturePublicKey(std::string_view svPrivateKey, SCurvePoint& publicKey)
{
    TRACE_FRAME("RS::CSPK");
    if (BuildSignatureFieldTables() != 0)
        return false;
    SWordInteger d;
    PrivateKeyFromText(d, svPrivateKey);
    WordIntegerMod(d, d, ORDER);
    // A key of 0 modulo r is refused, as in SignRecordingHash; its public key would be infinity.
    if (d.Count == 0)
        return false;
    PointMultiply(publicKey, d, BASE_POINT);
    explicit_bzero(&d, sizeof(d));
    return true;
}

bool CheckRecordingSignature(const uint8_t (&digest)[20], std::string_view svSignature, const SCurvePoint& publicKey)
{
    TRACE_FRAME("RS::CRS");
    if (BuildSignatureFieldTables() != 0)
        return false;
    // Splits at the first colon. A second one would fall into S, where ParseSignatureNumber
    // refuses it.
    const size_t uiColon = svSignature.find(':');
    if (uiColon == std::string_view::npos)
        return false;
    SWordInteger R, S;
    if (!ParseSignatureNumber(svSignature.substr(0, uiColon), R) ||
        !ParseSignatureNumber(svSignature.substr(uiColon + 1), S))
        return false;
    // R = 0 would take the public key out of the sum below, and signing does not produce it. S = 0
    // is a valid outcome and is let through.
    if (R.Count == 0 || CompareWordIntegers(R, ORDER) >= 0 || CompareWordIntegers(S, ORDER) >= 0)
        return false;
    SCurvePoint sG, rP, sum;
    PointMultiply(sG, S, BASE_POINT);
    PointMultiply(rP, R, publicKey);
    // With P = d G this is (k - d R) G + R d G = k G, the point whose x went into R.
    PointAdd(sum, sG, rP);
    SWordInteger packed;
    PackFieldElement(packed, sum.x);
    WordIntegerMod(packed, packed, ORDER);
    // (R - packed) mod r, kept non-negative.
    SWordInteger difference;
    // Example with r = 11: x = 9 and h = 4 were signed as R = 13 mod 11 = 2, and here 2 + 11 - 9 =
    // 4 gives h back.
    AddWordIntegers(difference, R, ORDER);
    SubtractWordIntegers(difference, difference, packed);
    WordIntegerMod(difference, difference, ORDER);
    SWordInteger h;
    DigestToInteger(digest, h);
    WordIntegerMod(h, h, ORDER);
    return CompareWordIntegers(difference, h) == 0;
}
