/*
 * Checks CBigInt against fixed values and, on random input, against OpenSSL's BIGNUM. Both sides
 * are compared as signed hex text: lower case, no leading zeros, a minus sign only before a
 * non-zero value. The random tests make operands as such text, parse it into both libraries, run
 * the same operation on each and compare the printed results. The fixed tests cover sizes,
 * two's-complement conversion and the errors that end the process.
 */
#include "security/BigInt.h"

#include "TestHelpers.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

namespace
{
// The value as signed hex ("-1f"), through two's-complement bytes.
std::string Hex(const CBigInt& value)
{
    // The spare leading byte leaves room for the sign, whatever the top bit of the magnitude is;
    // the surplus zeros are stripped below.
    const int32_t n = value.ByteLength() + 1;
    Bytes bytes(n);
    value.ToBytes(n, bytes.data());
    const bool bNegative = value.Sign() < 0;
    if (bNegative)
    {
        // Negates the two's-complement bytes by inverting them and adding one from the last byte
        // upwards: ff ff becomes 00 01, printed as "-1".
        int carry = 1;
        for (int32_t i = n - 1; i >= 0; --i)
        {
            const int v = (uint8_t)~bytes[i] + carry;
            bytes[i] = (uint8_t)v;
            carry = v >> 8;
        }
    }
    std::string text = ToHex(bytes);
    const size_t first = text.find_first_not_of('0');
    text = first == std::string::npos ? "0" : text.substr(first);
    return (bNegative ? "-" : "") + text;
}

// The inverse of Hex: reads the digits as an unsigned magnitude, then applies the sign.
CBigInt FromHexText(const std::string& text)
{
    const bool bNegative = !text.empty() && text[0] == '-';
    std::string digits = bNegative ? text.substr(1) : text;
    // Bytes need digit pairs, so "1f3" is read as "01f3".
    if (digits.size() % 2)
        digits = "0" + digits;
    const Bytes bytes = FromHex(digits);
    CBigInt value;
    value.FromBytes((int32_t)bytes.size(), bytes.data());
    if (bNegative)
    {
        CBigInt zero;
        // Both operands are non-negative here, as Subtract demands; only the result goes below
        // zero. It is written over its own second operand.
        value.Subtract(zero, value);
    }
    return value;
}

// The same operation through BIGNUM, as signed hex.
std::string BigNumHex(const BIGNUM* p)
{
    // OpenSSL allocates this string, so it is copied and then released with OPENSSL_free. Its
    // digits are upper case and may start with a zero, hence the clean-up below.
    char* sz = BN_bn2hex(p);
    std::string text(sz);
    OPENSSL_free(sz);
    for (char& c : text)
        c = (char)tolower(c);
    const bool bNegative = text[0] == '-';
    std::string digits = bNegative ? text.substr(1) : text;
    const size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    return (bNegative && digits != "0" ? "-" : "") + digits;
}

BIGNUM* ToBigNum(const std::string& text)
{
    // The null pointer makes BN_hex2bn allocate the number; the caller must release it with
    // BN_free.
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, text.c_str());
    return p;
}

// Gives 1 to 70 digits, so up to 280 bits, already in the form that Hex prints. Zero never gets a
// minus sign.
std::string RandomHex(std::mt19937& rng, bool bAllowNegative)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const int n = 1 + rng() % 70;
    for (int i = 0; i < n; ++i)
        text += digits[rng() % 16];
    const size_t first = text.find_first_not_of('0');
    text = first == std::string::npos ? "0" : text.substr(first);
    if (bAllowNegative && text != "0" && rng() % 2)
        text = "-" + text;
    return text;
}
}

TEST(BigInt, FreshValuesAndSmallForms)
{
    CBigInt zero;
    EXPECT_EQ(zero.Sign(), 0);
    EXPECT_EQ(zero.GetLength(), 0);
    EXPECT_GE(zero.GetCapacity(), 1);
    // Zero has no length in words, yet counts as one bit and one byte.
    EXPECT_EQ(zero.BitLength(2), 1);
    EXPECT_EQ(zero.ByteLength(), 1);

    CBigInt value(0x0102);
    uint8_t out[4];
    value.ToBytes(4, out);
    EXPECT_EQ(ToHex(out, 4), "00000102");
    // 0x0102 is 1 0000 0010 in binary: nine bits, two bytes.
    EXPECT_EQ(value.BitLength(2), 9);
    EXPECT_EQ(value.ByteLength(), 2);

    value.SetUInt64(0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(value.GetLength(), 2);
    EXPECT_EQ(value.BitLength(2), 64);
    value.SetUInt64(0x100000000ull);
    // 2^32 is the first value to need a 33rd bit.
    EXPECT_EQ(value.BitLength(2), 33);

    value.Free();
    EXPECT_EQ(value.GetCapacity(), 0);
    EXPECT_EQ(value.Sign(), 0);
    value.Reserve(10);
    EXPECT_GE(value.GetCapacity(), 10);
}

TEST(BigInt, SignedBytesAreTwosComplement)
{
    // The inputs include redundant sign bytes (0080) and five-byte values that reach past 32 bits.
    // For ff7f the value is 0xff7f - 0x10000 = -0x81.
    struct { const char* szBytes; const char* szValue; } cases[] = {
        {"ff", "-1"}, {"80", "-80"}, {"0080", "80"}, {"7f", "7f"}, {"ff7f", "-81"},
        {"00", "0"}, {"fffffffffe", "-2"}, {"8000000000", "-8000000000"}, {"0100000000", "100000000"},
    };
    for (const auto& c : cases)
    {
        const Bytes bytes = FromHex(c.szBytes);
        CBigInt value;
        value.FromSignedBytes((int32_t)bytes.size(), bytes.data());
        EXPECT_EQ(Hex(value), c.szValue) << c.szBytes;
        // And back.
        Bytes out(bytes.size());
        // Writing at the input's own width must bring back its padding too.
        value.ToBytes((int32_t)out.size(), out.data());
        EXPECT_EQ(out, bytes) << c.szBytes;
    }
    CBigInt minusOne;
    minusOne.FromSignedBytes(1, FromHex("ff").data());
    uint8_t out[3];
    // A wider buffer is filled with the sign, so -1 gives ff in each byte.
    minusOne.ToBytes(3, out);
    EXPECT_EQ(ToHex(out, 3), "ffffff");
}

// Add, Subtract, Multiply and ShiftLeft against BIGNUM on random values.
TEST(BigInt, ArithmeticMatchesBigNum)
{
    // The fixed seed keeps the random sequence the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(2024);
    BN_CTX* pContext = BN_CTX_new();
    for (int i = 0; i < 400; ++i)
    {
        const std::string a = RandomHex(rng, true), b = RandomHex(rng, true);
        BIGNUM* pA = ToBigNum(a);
        BIGNUM* pB = ToBigNum(b);
        BIGNUM* pR = BN_new();
        CBigInt x = FromHexText(a), y = FromHexText(b), r;

        r.Add(x, y);
        BN_add(pR, pA, pB);
        EXPECT_EQ(Hex(r), BigNumHex(pR)) << a << " + " << b;

        r.Multiply(x, y);
        BN_mul(pR, pA, pB, pContext);
        EXPECT_EQ(Hex(r), BigNumHex(pR)) << a << " * " << b;

        const int iShift = rng() % 100;
        r.ShiftLeft(x, iShift);
        BN_lshift(pR, pA, iShift);
        EXPECT_EQ(Hex(r), BigNumHex(pR)) << a << " << " << iShift;

        // Subtract ends the process on a negative operand, so such pairs are skipped. The
        // difference itself may be negative.
        if (x.Sign() >= 0 && y.Sign() >= 0)
        {
            r.Subtract(x, y);
            BN_sub(pR, pA, pB);
            EXPECT_EQ(Hex(r), BigNumHex(pR)) << a << " - " << b;
        }

        const uint64_t ull = ((uint64_t)rng() << 32) | rng();
        r.Add(x, ull);
        // pR first carries the 64-bit operand and then receives the sum.
        BN_set_word(pR, ull);
        BN_add(pR, pA, pR);
        EXPECT_EQ(Hex(r), BigNumHex(pR)) << a << " + " << ull;

        // The result may be an operand.
        x.Add(x, x);
        // Doubling overwrites both x and pA, so it must stay the last check of the round.
        BN_add(pA, pA, pA);
        EXPECT_EQ(Hex(x), BigNumHex(pA));

        BN_free(pA);
        BN_free(pB);
        BN_free(pR);
    }
    BN_CTX_free(pContext);
}

TEST(BigInt, ModExpMatchesBigNum)
{
    std::mt19937 rng(7);
    BN_CTX* pContext = BN_CTX_new();
    for (int i = 0; i < 50; ++i)
    {
        const std::string base = RandomHex(rng, false), exponent = RandomHex(rng, false);
        std::string modulus = RandomHex(rng, false);
        // A zero modulus is refused by ModExp, as checked after the loop, so the random cases
        // replace it.
        if (modulus == "0")
            modulus = "1d";
        BIGNUM *pBase = ToBigNum(base), *pExponent = ToBigNum(exponent), *pModulus = ToBigNum(modulus);
        BIGNUM* pR = BN_new();
        BN_mod_exp(pR, pBase, pExponent, pModulus, pContext);
        CBigInt r;
        EXPECT_TRUE(r.ModExp(FromHexText(base), FromHexText(exponent), FromHexText(modulus)));
        EXPECT_EQ(Hex(r), BigNumHex(pR));
        BN_free(pBase);
        BN_free(pExponent);
        BN_free(pModulus);
        BN_free(pR);
    }
    BN_CTX_free(pContext);
    CBigInt r;
    EXPECT_FALSE(r.ModExp(CBigInt(5), CBigInt(3), CBigInt(0)));
    EXPECT_EQ(r.Sign(), 0);
    // A negative base is reduced into the modulus: (-2)^3 mod 7 = 6.
    CBigInt minusTwo;
    minusTwo.FromSignedBytes(1, FromHex("fe").data());
    EXPECT_TRUE(r.ModExp(minusTwo, CBigInt(3), CBigInt(7)));
    EXPECT_EQ(Hex(r), "6");
}

TEST(BigIntDeathTest, ProgramErrorsAreFatal)
{
    CBigInt a(5), b;
    // b is -1, which gives the mixed-sign pair (5, -1) and the pair of negatives used below.
    b.FromSignedBytes(1, FromHex("ff").data());
    // EXPECT_DEATH runs each statement in a child process and matches its error output, so a and b
    // stay unchanged here.
    EXPECT_DEATH(a.BitLength(10), "Invalid base");
    EXPECT_DEATH(a.Subtract(a, b), "Mismatch signs");
    EXPECT_DEATH(a.Subtract(b, b), "May not be negative");
}
