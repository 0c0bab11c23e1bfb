/*
 * Encrypts and decrypts byte strings with RSA: text is cut into chunks, each chunk becomes a
 * decimal number, is raised to the key's exponent modulo the modulus and is written as decimal
 * text, and decryption runs that path backwards. The fatal and the checked entry points share one
 * body each way, where bFatal decides whether a fault ends the process or comes back as a result
 * code. Numbers cross into BIGNUM through ToBignum and return through FromBignum. Key generation
 * draws two primes, takes the private exponent from ExtendedGcd, and GetKeyPair keeps one such
 * pair.
 */
#include "security/DecimalRSA.h"

#include "foundation/TraceFrame.h"
#include "security/CryptoFatal.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

namespace
{
// A BIGNUM for the span of one call.
struct SBignum
{
    // Set before the constructor body runs, which ends the process on null, so holders of an
    // SBignum use p without a check.
    BIGNUM* p = BN_new();
    SBignum()
    {
        if (!p)
            CryptoFatalError("Error RSA03: BIGNUM creation error (out of memory?).");
    }
    // Zeroes the value before freeing it, since primes and private exponents pass through here.
    ~SBignum() { BN_clear_free(p); }
    // A copy would free the same BIGNUM a second time.
    SBignum(const SBignum&) = delete;
    SBignum& operator=(const SBignum&) = delete;
};

struct SBignumContext
{
    // Holds the temporaries of BN_mod_exp, BN_mul and BN_div.
    BN_CTX* p = BN_CTX_new();
    SBignumContext()
    {
        if (!p)
            CryptoFatalError("Error RSA03: BIGNUM creation error (out of memory?).");
    }
    ~SBignumContext() { BN_CTX_free(p); }
    SBignumContext(const SBignumContext&) = delete;
    SBignumContext& operator=(const SBignumContext&) = delete;
};

// BN_dec2bn takes the address of p because it can create a BIGNUM there; as p is already set, it
// fills the existing one and the destructor still frees the right object.
void ToBignum(const CDecimalBigInt& value, SBignum& bignum)
{
    const std::string strText = value.ToString();
    if (!BN_dec2bn(&bignum.p, strText.c_str()))
        CryptoFatalError("Error RSA03: BIGNUM creation error (out of memory?).");
}

CDecimalBigInt FromBignum(const SBignum& bignum)
{
    char* szText = BN_bn2dec(bignum.p);
    if (!szText)
        CryptoFatalError("Error RSA03: BIGNUM creation error (out of memory?).");
    // The number takes its digits out of the text here, so the text can be freed right after;
    // BN_bn2dec allocated it, hence OPENSSL_free.
    CDecimalBigInt value(szText);
    OPENSSL_free(szText);
    return value;
}

int EncryptText(std::string_view svPlaintext, const SDecimalRSAKey& key, bool bFatal, std::string& strOut)
{
    TRACE_FRAME("DRSA::Enc");
    strOut.clear();
    const uint32_t uiDigits = key.Modulus.GetLength();
    TRACE_WATCH(uiDigits);
    // This has to precede the chunk size: below 5 digits the size would be zero, or the
    // subtraction would wrap, and the loop would not work. Eight digits give chunks of 2 bytes.
    if (uiDigits < DECIMAL_RSA_MIN_MODULUS_DIGITS)
    {
        if (bFatal)
            CryptoFatalError("Error RSA01: Keys must be at least 8 digits long.");
        return DECIMAL_RSA_SHORT_KEY;
    }
    // An encoded full chunk has 3c + 1 <= D - 1 digits: always below the modulus.
    const size_t uiChunk = (uiDigits - 2) / 3;
    // A 309-digit modulus gives chunks of (309 - 2) / 3 = 102 bytes, so 250 bytes go out as 102,
    // 102 and 46. Empty plaintext skips the loop and succeeds with empty text.
    for (size_t uiOffset = 0; uiOffset < svPlaintext.size(); uiOffset += uiChunk)
    {
        const size_t uiLength = std::min(uiChunk, svPlaintext.size() - uiOffset);
        strOut += EncryptChunk(svPlaintext.data() + uiOffset, uiLength, key);
        strOut += ' ';
    }
    return DECIMAL_RSA_OK;
}

int DecryptText(std::string_view svCiphertext, const SDecimalRSAKey& key, bool bFatal, std::string& strOut)
{
    TRACE_FRAME("DRSA::Dec");
    strOut.clear();
    if (key.Modulus.GetLength() < DECIMAL_RSA_MIN_MODULUS_DIGITS)
    {
        if (bFatal)
            CryptoFatalError("Error RSA01: Keys must be at least 8 digits long.");
        return DECIMAL_RSA_SHORT_KEY;
    }
    if (!bFatal)
    {
        const size_t uiChunk = (key.Modulus.GetLength() - 2) / 3;
        // Rounds up: at 102 bytes a chunk, 4096 bytes need (4096 + 101) / 102 = 41 chunks.
        // Counting blanks counts chunks, because each chunk ends in one.
        const size_t uiMaxChunks = (DECIMAL_RSA_MAX_PEER_PLAINTEXT + uiChunk - 1) / uiChunk;
        if ((size_t)std::count(svCiphertext.begin(), svCiphertext.end(), ' ') > uiMaxChunks)
            return DECIMAL_RSA_TOO_LONG;
    }
    size_t uiPosition = 0;
    for (;;)
    {
        const size_t uiBlank = svCiphertext.find(' ', uiPosition);
        // A piece at the end without its blank is not a chunk.
        if (uiBlank == std::string_view::npos)
            break;
        // Two blanks in a row give an empty piece, which is a malformed chunk and is not skipped.
        const std::string_view svChunk = svCiphertext.substr(uiPosition, uiBlank - uiPosition);
        CDecimalBigInt chunk;
        if (bFatal)
            chunk = CDecimalBigInt(std::string(svChunk));
        else if (chunk.SetFromText(svChunk) != DECIMAL_TEXT_OK)
        {
            // Earlier chunks may already be decrypted into strOut; a failed call hands none of
            // them back.
            strOut.clear();
            return DECIMAL_RSA_MALFORMED;
        }
        // EncryptChunk writes remainders, which are below the modulus, so a number this large
        // cannot be one of them.
        if (chunk >= key.Modulus)
        {
            if (bFatal)
                CryptoFatalError("Error RSA02: Chunk too large.");
            strOut.clear();
            return DECIMAL_RSA_CHUNK_TOO_LARGE;
        }
        strOut += DecryptChunk(chunk, key);
        uiPosition = uiBlank + 1;
    }
    return DECIMAL_RSA_OK;
}
}

CDecimalBigInt GeneratePrime(int iBits)
{
    TRACE_FRAME("DRSA::GP");
    TRACE_WATCH(iBits);
    SBignum prime;
    if (!BN_generate_prime_ex(prime.p, iBits, 0, nullptr, nullptr, nullptr))
        CryptoFatalError("BN couldnt generate a prime");
    return FromBignum(prime);
}

CDecimalBigInt PowerMod(const CDecimalBigInt& base, const CDecimalBigInt& exponent, const CDecimalBigInt& modulus)
{
    TRACE_FRAME("DRSA::PM");
    SBignum a, e, m, result;
    SBignumContext context;
    ToBignum(base, a);
    ToBignum(exponent, e);
    ToBignum(modulus, m);
    // The zero returned on failure has a single digit, which DecodeBytes turns into an empty
    // string.
    if (!BN_mod_exp(result.p, a.p, e.p, m.p, context.p))
        return CDecimalBigInt();
    return FromBignum(result);
}

CDecimalBigInt SquareMod(const CDecimalBigInt& x, const CDecimalBigInt& n)
{
    TRACE_FRAME("DRSA::SM");
    SBignum a, m, square, quotient, remainder;
    SBignumContext context;
    ToBignum(x, a);
    ToBignum(n, m);
    // Only the remainder is converted back: for x = 7 and n = 10, 49 = 4 * 10 + 9 gives 9.
    if (!BN_mul(square.p, a.p, a.p, context.p) || !BN_div(quotient.p, remainder.p, square.p, m.p, context.p))
        return CDecimalBigInt();
    return FromBignum(remainder);
}

void ExtendedGcd(const CDecimalBigInt& a, const CDecimalBigInt& b, CDecimalBigInt& g, CDecimalBigInt& x,
                 CDecimalBigInt& y)
{
    TRACE_FRAME("DRSA::EG");
    // The recursion unrolled: the same quotients in the same order give the
    // same coefficients, without a stack frame of numbers per step (a
    // 1024-bit key needs some six hundred).
    CDecimalBigInt oldR = a, r = b;
    // Each pass keeps a * oldX + b * oldY = oldR and a * newX + b * newY = r, so once r is zero
    // the old values are the answer. For a = 7 and b = 40 the quotients are 0, 5, 1, 2, 2 and the
    // result is g = 1, x = -17, y = 3.
    CDecimalBigInt oldX(1u), newX;
    CDecimalBigInt oldY, newY(1u);
    while (!r.IsZero())
    {
        const CDecimalBigInt q = oldR / r;
        const CDecimalBigInt nextR = oldR % r;
        oldR = r;
        r = nextR;
        const CDecimalBigInt nextX = oldX - q * newX;
        oldX = newX;
        newX = nextX;
        const CDecimalBigInt nextY = oldY - q * newY;
        oldY = newY;
        newY = nextY;
    }
    // The inputs were copied at the start and the outputs are written only here, so an output may
    // be the same object as an input.
    g = oldR;
    x = oldX;
    y = oldY;
}

CDecimalRSA GenerateKeyPair(int iBits)
{
    TRACE_FRAME("DRSA::GKP");
    TRACE_WATCH(iBits);
    const CDecimalBigInt e(DECIMAL_RSA_PUBLIC_EXPONENT);
    const CDecimalBigInt one(1u);
    // An odd bit goes to p: 1023 bits split into 512 and 511.
    const int iBitsP = (iBits + 1) / 2;
    for (;;)
    {
        const CDecimalBigInt p = GeneratePrime(iBitsP);
        const CDecimalBigInt q = GeneratePrime(iBits - iBitsP);
        const CDecimalBigInt n = p * q;
        const CDecimalBigInt phi = (q - one) * (p - one);
        CDecimalBigInt g, x, y;
        ExtendedGcd(e, phi, g, x, y);
        // e has an inverse modulo phi only when the two share no factor; otherwise new primes are
        // drawn.
        if (g != one)
            continue;
        CDecimalBigInt d = x;
        // Adding phi keeps the remainder class: with e = 7 and phi = 40, x = -17 becomes d = 23,
        // and 7 * 23 = 161 = 4 * 40 + 1.
        if (d.IsNegative())
            d += phi;
        if (d.IsNegative())
            CryptoFatalError("Cant get positive d, WTF !!!??");
        CDecimalRSA pair;
        pair.PrivateModulus = n;
        pair.PrivateExponent = d;
        pair.PublicModulus = n;
        pair.PublicExponent = e;
        return pair;
    }
}

// The pair is never deleted, so the reference stays valid even while static objects are destroyed
// at exit.
const CDecimalRSA& GetKeyPair()
{
    TRACE_FRAME("DRSA::GetKP");
    // Made once, on first use, and kept until the process ends.
    static const CDecimalRSA* s_pKeyPair = new CDecimalRSA(GenerateKeyPair(DECIMAL_RSA_PROCESS_KEY_BITS));
    return *s_pKeyPair;
}

// The text is built from its most significant end: the marker 1, then the last byte first, each
// with its units before its hundreds, so a byte 123 is written as 321.
CDecimalBigInt EncodeBytes(const void* pData, size_t uiLength)
{
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    std::string strDigits;
    strDigits.reserve(3 * uiLength + 1);
    strDigits += '1';
    for (size_t i = uiLength; i-- > 0;)
    {
        const uint8_t uiByte = pBytes[i];
        strDigits += char('0' + uiByte % 10);
        strDigits += char('0' + uiByte / 10 % 10);
        strDigits += char('0' + uiByte / 100);
    }
    return CDecimalBigInt(strDigits);
}

std::string DecodeBytes(const CDecimalBigInt& value)
{
    // The division drops the marker digit: 1660560 has 7 digits and gives 2 bytes, the first from
    // digits 0, 6, 5, which is 65.
    const uint32_t uiBytes = value.GetLength() / 3;
    std::string strBytes(uiBytes, '\0');
    for (uint32_t i = 0; i < uiBytes; ++i)
    {
        const uint32_t uiValue =
            100u * value.GetDigit(3 * i) + 10u * value.GetDigit(3 * i + 1) + value.GetDigit(3 * i + 2);
        strBytes[i] = char(uint8_t(uiValue));
    }
    return strBytes;
}

std::string EncryptChunk(const void* pData, size_t uiLength, const SDecimalRSAKey& key)
{
    return PowerMod(EncodeBytes(pData, uiLength), key.Exponent, key.Modulus).ToString();
}

std::string DecryptChunk(const CDecimalBigInt& chunk, const SDecimalRSAKey& key)
{
    return DecodeBytes(PowerMod(chunk, key.Exponent, key.Modulus));
}

std::string Encrypt(std::string_view svPlaintext, const SDecimalRSAKey& key)
{
    std::string strOut;
    // The result needs no check: with bFatal set, a fault ends the process before the call
    // returns.
    EncryptText(svPlaintext, key, true, strOut);
    return strOut;
}

std::string Decrypt(std::string_view svCiphertext, const SDecimalRSAKey& key)
{
    std::string strOut;
    DecryptText(svCiphertext, key, true, strOut);
    return strOut;
}

int EncryptChecked(std::string_view svPlaintext, const SDecimalRSAKey& key, std::string& strOut)
{
    return EncryptText(svPlaintext, key, false, strOut);
}

int DecryptChecked(std::string_view svCiphertext, const SDecimalRSAKey& key, std::string& strOut)
{
    return DecryptText(svCiphertext, key, false, strOut);
}
