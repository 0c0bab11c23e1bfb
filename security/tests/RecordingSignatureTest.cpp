/*
 * Tests the signing of recordings from the bottom up: word integers, field elements and curve
 * points first, then whole signatures that are made and checked again. The arithmetic is compared
 * with python: a test collects input lines and its own results side by side, runs a python program
 * on the input and compares the two texts as a whole. The helpers therefore have to write numbers
 * exactly as the python programs print them. Random inputs come from generators with fixed seeds,
 * so they repeat from run to run. The tests that call the curve arithmetic directly build the
 * field tables first.
 */
#include "security/RecordingSignature.h"

#include "security/Hash.h"
#include "security/tests/PythonOracle.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <sstream>
#include <string>

namespace
{
const std::string TOOLS = std::string(VELVANE_SOURCE_DIR) + "/security/tools";

// Words are stored lowest first, so word i is shifted by 16 * i bits. The words 0x1234, 0x00ab
// become "0+(4660<<0)+(171<<16)", which is 0xab1234; the leading "0" keeps the expression valid
// for a number without words.
std::string WordsToDecimalForPython(const SWordInteger& value)
{
    // As a python expression: sum of words shifted.
    std::string text = "0";
    for (int i = 0; i < value.Count; ++i)
        text += "+(" + std::to_string(value.Words[i]) + "<<" + std::to_string(16 * i) + ")";
    return text;
}

// As python's hex() writes it.
std::string ToPythonInt(const SWordInteger& value)
{
    // The formatted number has four digits for each word, but hex() writes no leading zeros:
    // "00ab1234" has to become "0xab1234". Zero formats as an empty text and becomes a plain "0",
    // as the python helper h() prints it.
    std::string strDigits = FormatSignatureNumber(value);
    const size_t uiFirst = strDigits.find_first_not_of('0');
    return uiFirst == std::string::npos ? "0" : "0x" + strDigits.substr(uiFirst);
}

SWordInteger RandomWords(std::mt19937& rng, int iWords)
{
    SWordInteger value = {};
    for (int i = 0; i < iWords; ++i)
        value.Words[i] = (uint16_t)rng();
    value.Count = (uint16_t)iWords;
    // The top words may come out as zero. They are cut off so that Count ends at the highest word
    // that is not zero, which also means the number can be shorter than iWords.
    while (value.Count > 0 && value.Words[value.Count - 1] == 0)
        --value.Count;
    return value;
}

SFieldElement RandomField(std::mt19937& rng)
{
    SFieldElement value = {};
    value.Count = SIGNATURE_FIELD_DEGREE;
    // Coefficients have 15 bits, so the top bit of a 16-bit word is masked off: 0x8001 becomes 1.
    for (auto& c : value.Coefficients)
        c = (uint16_t)(rng() & 0x7FFF);
    while (value.Count > 0 && value.Coefficients[value.Count - 1] == 0)
        --value.Count;
    return value;
}

// Coefficients are written lowest first and without spaces, as in "[5,0,7]", to match show() in
// the python program; the zero element gives "[]". Python also reads this text back as a list.
std::string FieldToPython(const SFieldElement& value)
{
    std::string text = "[";
    for (int i = 0; i < value.Count; ++i)
        text += (i ? "," : "") + std::to_string(value.Coefficients[i]);
    return text + "]";
}

// Feeds the data in pieces of uiBlock bytes, the last one shorter where needed: 100000 bytes in
// blocks of 4096 make 24 full ones and a rest of 1696. uiBlock must not be 0, or the loop would
// not advance.
std::string Sign(std::string_view svKey, const std::string& strData, size_t uiBlock)
{
    SRecordingSignatureHash* pHash = CreateSignatureHash();
    EXPECT_NE(pHash, nullptr);
    for (size_t i = 0; i < strData.size(); i += uiBlock)
        UpdateSignatureHash(pHash, strData.data() + i, (uint32_t)std::min(uiBlock, strData.size() - i));
    std::string strSignature;
    EXPECT_TRUE(SignRecordingHash(pHash, svKey, strSignature));
    return strSignature;
}

// svKey is the private key text; the public key is computed from it on the spot. The digest is
// taken over the data in one go, so a signature made from many blocks passes only if the
// block-wise hash equals the SHA-1 of the whole.
bool Check(std::string_view svKey, const std::string& strData, const std::string& strSignature)
{
    uint8_t digest[20];
    Sha1Digest(strData.data(), (uint32_t)strData.size(), digest);
    SCurvePoint publicKey;
    if (!ComputeSignaturePublicKey(svKey, publicKey))
        return false;
    return CheckRecordingSignature(digest, strSignature, publicKey);
}

// A test key, as an installation would provision one: 31 digits and letters.
constexpr char KEY[] = "k3y0f7h15t35t1n574ll4710nx9q2w8";
}

TEST(RecordingSignature, NumberText)
{
    // The count comes first, then the words from the lowest up. The text starts with the highest
    // word and keeps its leading zeros.
    SWordInteger value = {2, {0x1234, 0x00ab}};
    EXPECT_EQ(FormatSignatureNumber(value), "00ab1234");
    SWordInteger zero = {};
    EXPECT_EQ(FormatSignatureNumber(zero), "");
}

TEST(RecordingSignature, KeyText)
{
    SWordInteger a, b;
    PrivateKeyFromText(a, "abc123");
    PrivateKeyFromText(b, "ABC123");
    EXPECT_EQ(CompareWordIntegers(a, b), 0);
    // Case makes no difference and white space is skipped, but the first other character ends the
    // key: whatever follows the "-" or "!" below is ignored.
    PrivateKeyFromText(b, "ab c\t1\n23");
    EXPECT_EQ(CompareWordIntegers(a, b), 0);
    PrivateKeyFromText(b, "abc123-ffff");
    EXPECT_EQ(CompareWordIntegers(a, b), 0);
    PrivateKeyFromText(b, "abc123!ffff");
    EXPECT_EQ(CompareWordIntegers(a, b), 0);
    // Letters above f run into the next position: "z" is 35 = 0x23.
    PrivateKeyFromText(a, "z1");
    SWordInteger expected;
    // That is 561, or 0x231. Since letters count up to 35 but a position is only worth 16,
    // different texts can stand for the same number.
    WordIntegerFromUInt(expected, 35 * 16 + 1);
    EXPECT_EQ(CompareWordIntegers(a, expected), 0);
}

TEST(RecordingSignature, CurveConstants)
{
    ASSERT_EQ(BuildSignatureFieldTables(), 0);
    const SWordInteger& r = GetSignatureOrder();
    EXPECT_EQ(WordIntegerBitCount(r), 241);
    // r is prime (BIGNUM's test as the oracle).
    std::string strHex = FormatSignatureNumber(r);
    BIGNUM* pR = nullptr;
    // With a null pointer BN_hex2bn allocates the number itself, which is why it is freed below.
    // It returns the count of digits read, so 0 means failure.
    ASSERT_GT(BN_hex2bn(&pR, strHex.c_str()), 0);
    BN_CTX* pContext = BN_CTX_new();
    // Compared with 1 and not just tested for truth, as BN_check_prime returns -1 on an error.
    EXPECT_EQ(BN_check_prime(pR, pContext, nullptr), 1);
    BN_CTX_free(pContext);
    BN_free(pR);

    const SCurvePoint& G = GetSignatureBasePoint();
    EXPECT_EQ(G.x.Count, 17);
    EXPECT_EQ(G.y.Count, 17);
    EXPECT_TRUE(PointIsOnCurve(G));
    SCurvePoint rG;
    // As r is prime and G is not the point at infinity, r * G being infinity shows that the order
    // of G is exactly r and not a smaller number.
    PointMultiply(rG, r, G);
    EXPECT_TRUE(PointIsInfinity(rG));
    // (r - 1) G = -G = (x, x + y).
    SWordInteger one, rLessOne;
    WordIntegerFromUInt(one, 1);
    SubtractWordIntegers(rLessOne, r, one);
    SCurvePoint minusG;
    PointMultiply(minusG, rLessOne, G);
    SFieldElement negY;
    FieldAdd(negY, G.x, G.y);
    EXPECT_TRUE(FieldEquals(minusG.x, G.x));
    EXPECT_TRUE(FieldEquals(minusG.y, negY));
}

TEST(RecordingSignature, FieldAndPointsAgreeWithPython)
{
    ASSERT_EQ(BuildSignatureFieldTables(), 0);
    std::mt19937 rng(77);
    std::string strInput, strActual;
    for (int i = 0; i < 12; ++i)
    {
        SFieldElement a = RandomField(rng), b = RandomField(rng);
        SFieldElement product, square, inverse, sum;
        FieldMultiply(product, a, b);
        FieldSquare(square, a);
        // Zero has no inverse, so this relies on the random element not being zero.
        ASSERT_TRUE(FieldInvert(inverse, a));
        FieldAdd(sum, a, b);
        strInput += FieldToPython(a) + ";" + FieldToPython(b) + "\n";
        // The four results must stand in the order in which the python program prints them:
        // product, square, inverse, sum.
        strActual += FieldToPython(product) + ";" + FieldToPython(square) + ";" + FieldToPython(inverse) + ";" +
                     FieldToPython(sum) + "\n";
    }
    for (int i = 0; i < 3; ++i)
    {
        // Small scalars keep the oracle quick.
        const uint32_t uiScalar = 1 + rng() % 1000;
        SWordInteger k;
        WordIntegerFromUInt(k, uiScalar);
        SCurvePoint point;
        PointMultiply(point, k, GetSignatureBasePoint());
        strInput += "point " + std::to_string(uiScalar) + "\n";
        strActual += FieldToPython(point.x) + ";" + FieldToPython(point.y) + "\n";
    }
    // The tools directory has to be on python's path before the import. The program carries its
    // own copy of the base point, so the point lines agree only while that copy equals
    // GetSignatureBasePoint().
    const std::string strProgram = "import sys\nsys.path.insert(0, '" + TOOLS + "')\n" + R"(
import find_signature_curve as f
G = ([0x4ca0, 0x3855, 0x23df, 0x3c69, 0x6f11, 0x0e8f, 0x729e, 0x0205, 0x36e7, 0x0a86, 0x2023, 0x43b9, 0x60de, 0x57fc, 0x5e95, 0x63ca, 0x41d5],
     [0x3611, 0x1fc2, 0x5b69, 0x7d77, 0x12e9, 0x0bde, 0x4829, 0x48a6, 0x5de8, 0x000e, 0x7429, 0x663b, 0x3baa, 0x17b1, 0x0850, 0x0504, 0x64a5])
def show(v):
    return "[" + ",".join(str(c) for c in v) + "]"
for line in sys.stdin:
    if line.startswith("point"):
        x, y = f.pmul(int(line.split()[1]), G)
        print(show(x) + ";" + show(y))
        continue
    a, b = (eval(part) for part in line.split(";"))
    a, b = f.fnorm(a), f.fnorm(b)
    print(";".join(show(v) for v in (f.fmul(a, b), f.fsquare(a), f.finv(a), f.fadd(a, b))))
)";
    EXPECT_EQ(strActual, RunPythonOracle(strProgram, strInput));
}

TEST(RecordingSignature, WordIntegersAgreeWithPython)
{
    std::mt19937 rng(5);
    const SWordInteger& r = GetSignatureOrder();
    std::string strInput, strActual;
    for (int i = 0; i < 200; ++i)
    {
        // The lengths leave room in the 18 words of an SWordInteger: 17 words times a 16-bit
        // factor need at most 18, and 16 words shifted by up to 15 bits at most 17.
        SWordInteger a = RandomWords(rng, 1 + rng() % 17);
        SWordInteger b = RandomWords(rng, 1 + rng() % 16);
        const uint16_t m = (uint16_t)rng();
        SWordInteger sum, product, shifted, modA, modB, mulmod, difference;
        AddWordIntegers(sum, a, b);
        ASSERT_EQ(MultiplyWordIntegerBySmall(product, a, m), 0);
        ShiftWordIntegerLeft(shifted, b, (int)(rng() % 16));
        WordIntegerMod(modA, a, r);
        WordIntegerMod(modB, b, r);
        WordIntegerMulMod(mulmod, modA, modB, r);
        // The numbers have no sign, so the smaller is taken from the larger; python compares with
        // abs(a - b).
        if (CompareWordIntegers(a, b) >= 0)
            SubtractWordIntegers(difference, a, b);
        else
            SubtractWordIntegers(difference, b, a);
        // The bit count and the shifted number go in as input because the shift distance is not
        // passed on. Python derives it from the two bit lengths and shifts back: 5 shifted to 40
        // has lengths 3 and 6, and 40 >> 3 is 5 again. It prints 1 if that holds, hence the fixed
        // " 1" that ends the expected line.
        strInput += ToPythonInt(a) + " " + ToPythonInt(b) + " " + std::to_string(m) + " " +
                    std::to_string(WordIntegerBitCount(b)) + " " + ToPythonInt(shifted) + "\n";
        strActual += ToPythonInt(sum) + " " + ToPythonInt(product) + " " + ToPythonInt(modA) + " " +
                     ToPythonInt(mulmod) + " " + ToPythonInt(difference) + " " + std::to_string(WordIntegerBitCount(a)) +
                     " 1\n";
    }
    const std::string strProgram = "r = " + WordsToDecimalForPython(r) + R"(
import sys
def h(v):
    return "0" if v == 0 else hex(v)
for line in sys.stdin:
    a, b, m, bbits, shifted = (int(t, 0) for t in line.split())
    ok = int(shifted % (1 << 288) == shifted and bbits == b.bit_length() and shifted >> (shifted.bit_length() - b.bit_length()) == b if b else shifted == 0)
    print(h(a + b), h(a * m), h(a % r), h((a % r) * (b % r) % r), h(abs(a - b)), a.bit_length(), ok)
)";
    EXPECT_EQ(strActual, RunPythonOracle(strProgram, strInput));

    SWordInteger full = RandomWords(rng, 18);
    // RandomWords() may have trimmed the number, so the count is set again and the top word made
    // nonzero. Times 3 the result would still fit, so the refusal expected here comes from all 18
    // words being in use and not from a real overflow.
    full.Count = 18;
    full.Words[17] = 1;
    SWordInteger out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MultiplyWordIntegerBySmall(out, full, 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: not enough room for multiplication\n");
}

TEST(RecordingSignature, SignaturesCheckAndDiffer)
{
    std::mt19937 rng(9);
    std::string strData(100000, '\0');
    for (char& c : strData)
        c = (char)rng();
    const std::string strFirst = Sign(KEY, strData, strData.size());
    const std::string strSecond = Sign(KEY, strData, 4096);
    EXPECT_NE(strFirst, strSecond);  // fresh nonces
    EXPECT_TRUE(Check(KEY, strData, strFirst));
    EXPECT_TRUE(Check(KEY, strData, strSecond));  // many blocks hash as one
    // Other data, another key or a changed signature do not check.
    std::string strOther = strData;
    // A single flipped bit is enough to make the digest differ.
    strOther[500] ^= 1;
    EXPECT_FALSE(Check(KEY, strOther, strFirst));
    EXPECT_FALSE(Check("another1key2of3thirty4one5chars", strData, strFirst));
    std::string strBroken = strFirst;
    // The replacement always differs from the old digit and is still a hex digit, so the check has
    // to fail on the value of S and not on the form of the text.
    strBroken[strBroken.size() - 1] = strBroken.back() == '0' ? '1' : '0';
    EXPECT_FALSE(Check(KEY, strData, strBroken));
    // The text is "R:S", each a whole number of four-digit words.
    const size_t uiColon = strFirst.find(':');
    ASSERT_NE(uiColon, std::string::npos);
    EXPECT_EQ(uiColon % 4, 0u);
    EXPECT_EQ((strFirst.size() - uiColon - 1) % 4, 0u);
    EXPECT_EQ(strFirst.find_first_not_of("0123456789abcdef:"), std::string::npos);
}

TEST(RecordingSignature, EmptyRecordingAndMissingInputs)
{
    const std::string strEmpty;
    const std::string strSignature = Sign(KEY, strEmpty, 1);
    EXPECT_TRUE(Check(KEY, strEmpty, strSignature));

    std::string strOut = "unchanged";
    EXPECT_FALSE(SignRecordingHash(nullptr, KEY, strOut));
    EXPECT_EQ(strOut, "unchanged");
    // Without a key there is nothing to sign with.
    EXPECT_FALSE(SignRecordingHash(CreateSignatureHash(), "", strOut));
    // The "-" ends the key before its first digit, so this counts as no key, just like the empty
    // text.
    EXPECT_FALSE(SignRecordingHash(CreateSignatureHash(), "-abc", strOut));
    EXPECT_EQ(strOut, "unchanged");
    FreeSignatureHash(CreateSignatureHash());
    FreeSignatureHash(nullptr);
}

TEST(RecordingSignature, KeySetting)
{
    SetRecordingSignatureKey(KEY);
    EXPECT_EQ(GetRecordingSignatureKey(), KEY);
    // The key outlives the test that sets it, so it is cleared again for whatever runs later in
    // the same process.
    SetRecordingSignatureKey("");
    EXPECT_EQ(GetRecordingSignatureKey(), "");
}
