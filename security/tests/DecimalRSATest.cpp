/*
 * Tests RSA on decimal numbers, from bytes to chunks of digits and back. Plaintext is split into
 * chunks, each encoded as one number, raised to the exponent and written as decimal digits
 * followed by a blank; decryption reverses this. The plain functions end the process on a bad key
 * or chunk, while the checked ones return a code and empty the output, as input from a peer needs.
 * Several tests share the pair from GetKeyPair, and Python confirms the arithmetic independently.
 */
#include "security/DecimalRSA.h"

#include "security/tests/PythonOracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
using D = CDecimalBigInt;

std::string RandomBytesText(std::mt19937& rng, size_t n)
{
    std::string text(n, '\0');
    for (char& c : text)
        c = char(rng());
    return text;
}

// Each chunk ends with one blank, so the number of blanks in a ciphertext is its number of chunks.
size_t CountBlanks(const std::string& text)
{
    return (size_t)std::count(text.begin(), text.end(), ' ');
}
}

TEST(DecimalRSA, EncodeAndDecodeBytes)
{
    const uint8_t ab[] = {65, 66};
    // Each byte becomes three digits, the whole is written backwards, and a 1 goes in front: 65
    // and 66 give 065066, reversed 660560, then 1660560. The leading 1 keeps zero bytes from
    // vanishing, so the two zeros below still decode to two bytes.
    EXPECT_EQ(EncodeBytes(ab, 2).ToString(), "1660560");
    const uint8_t zeros[] = {0, 0};
    D encoded = EncodeBytes(zeros, 2);
    EXPECT_EQ(encoded.ToString(), "1000000");
    EXPECT_EQ(DecodeBytes(encoded), std::string(2, '\0'));
    EXPECT_EQ(EncodeBytes(nullptr, 0).ToString(), "1");
    EXPECT_EQ(DecodeBytes(D("1")), "");
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i)
    {
        std::string bytes = RandomBytesText(rng, rng() % 120);
        D number = EncodeBytes(bytes.data(), bytes.size());
        EXPECT_EQ(number.GetLength(), 3 * bytes.size() + 1);
        EXPECT_EQ(DecodeBytes(number), bytes);
    }
}

TEST(DecimalRSA, ModularHelpersAgreeWithPython)
{
    std::mt19937 rng(8);
    std::string strInput, strActual;
    for (int i = 0; i < 40; ++i)
    {
        std::string a = std::to_string(rng()) + std::to_string(rng()) + std::to_string(rng() % 1000);
        std::string b = std::to_string(rng() % 100000 + 1) + std::to_string(rng());
        // The parts in front are at least 1 for b and 2 for n, so neither the exponent nor the
        // modulus can be zero.
        std::string n = std::to_string(rng() % 1000 + 2) + std::to_string(rng()) + std::to_string(rng());
        strInput += a + " " + b + " " + n + "\n";
        D g, x, y;
        // Coefficients x and y with a x + b y = g are not unique, so the Python program has to
        // repeat the same recursion for an exact comparison.
        ExtendedGcd(D(a), D(b), g, x, y);
        strActual += PowerMod(D(a), D(b), D(n)).ToString() + " " + SquareMod(D(a), D(n)).ToString() + " " +
                     g.ToString() + " " + x.ToString() + " " + y.ToString() + "\n";
    }
    // The recursive extended Euclid with truncating division, as specified.
    const std::string strProgram = R"(
import sys
sys.setrecursionlimit(100000)
def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q
def egcd(a, b):
    if b == 0:
        return (a, 1, 0)
    g, x1, y1 = egcd(b, a - b * tdiv(a, b))
    return (g, y1, x1 - tdiv(a, b) * y1)
for line in sys.stdin:
    a, b, n = map(int, line.split())
    g, x, y = egcd(a, b)
    print(pow(a, b, n), a * a % n, g, x, y)
)";
    EXPECT_EQ(strActual, RunPythonOracle(strProgram, strInput));
}

TEST(DecimalRSA, KeyPairChunkingAndRoundTrip)
{
    const CDecimalRSA& pair = GetKeyPair();
    EXPECT_EQ(&pair, &GetKeyPair());
    EXPECT_TRUE(pair.PrivateModulus == pair.PublicModulus);
    EXPECT_EQ(pair.PublicExponent.ToString(), "65537");
    const uint32_t uiDigits = pair.PublicModulus.GetLength();
    // Either length gives chunks of 102 bytes: 3 x 102 + 1 = 307 digits stay below the modulus,
    // while 103 bytes would need 310.
    EXPECT_TRUE(uiDigits == 308 || uiDigits == 309) << uiDigits;

    std::mt19937 rng(21);
    const std::string plaintext = RandomBytesText(rng, 250);
    const std::string ciphertext = Encrypt(plaintext, pair.GetPublicKey());
    ASSERT_FALSE(ciphertext.empty());
    EXPECT_EQ(ciphertext.back(), ' ');
    EXPECT_EQ(CountBlanks(ciphertext), 3u);  // 102 + 102 + 46 bytes
    EXPECT_EQ(Decrypt(ciphertext, pair.GetPrivateKey()), plaintext);

    // Python checks the pair: e d = 1 on the ciphertexts, and our
    // encryption is the textbook power.
    std::string strFirst = ciphertext.substr(0, ciphertext.find(' '));
    // Just the first chunk goes to Python: modulus, private exponent, the first ciphertext number
    // and the encoding of the first 102 plaintext bytes.
    std::string strInput = pair.PublicModulus.ToString() + " " + pair.PrivateExponent.ToString() + " " + strFirst +
                           " " + EncodeBytes(plaintext.data(), 102).ToString() + "\n";
    const std::string strProgram = R"(
import sys
n, d, c, m = map(int, sys.stdin.read().split())
print(int(pow(m, 65537, n) == c), int(pow(c, d, n) == m))
)";
    EXPECT_EQ(RunPythonOracle(strProgram, strInput), "1 1\n");

    EXPECT_EQ(Encrypt("", pair.GetPublicKey()), "");
    EXPECT_EQ(Decrypt("", pair.GetPrivateKey()), "");
    // A last chunk without its blank is not read.
    std::string strCut = ciphertext.substr(0, ciphertext.size() - 1);
    // The loss is silent: the two complete chunks, 2 x 102 = 204 bytes, come back and the last 46
    // are missing.
    EXPECT_EQ(Decrypt(strCut, pair.GetPrivateKey()), plaintext.substr(0, 204));
}

TEST(DecimalRSA, CheckedFormsReportPeerFaults)
{
    const CDecimalRSA& pair = GetKeyPair();
    std::string strOut = "stale";
    // Seven digits, one fewer than the smallest modulus accepted. The stale text in strOut must be
    // gone even though nothing was encrypted.
    SDecimalRSAKey shortKey{D("1234567"), D("3")};
    EXPECT_EQ(EncryptChecked("hello", shortKey, strOut), DECIMAL_RSA_SHORT_KEY);
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(DecryptChecked("5 ", shortKey, strOut), DECIMAL_RSA_SHORT_KEY);
    const std::string strModulus = pair.PublicModulus.ToString();
    // A chunk must be smaller than the modulus, so a chunk equal to it is the lowest value
    // refused.
    EXPECT_EQ(DecryptChecked(strModulus + " ", pair.GetPrivateKey(), strOut), DECIMAL_RSA_CHUNK_TOO_LARGE);
    EXPECT_EQ(DecryptChecked("12x4 ", pair.GetPrivateKey(), strOut), DECIMAL_RSA_MALFORMED);
    // A blank with no digits before it is an empty chunk, which is malformed rather than skipped.
    EXPECT_EQ(DecryptChecked("  ", pair.GetPrivateKey(), strOut), DECIMAL_RSA_MALFORMED);
    EXPECT_EQ(strOut, "");
    std::string strCipher;
    ASSERT_EQ(EncryptChecked("1024 4321 123456", pair.GetPublicKey(), strCipher), DECIMAL_RSA_OK);
    ASSERT_EQ(DecryptChecked(strCipher, pair.GetPrivateKey(), strOut), DECIMAL_RSA_OK);
    EXPECT_EQ(strOut, "1024 4321 123456");
    // An eight-digit modulus is the smallest accepted: chunks of two bytes.
    SDecimalRSAKey tiny{D("99999989"), D("1")};
    // Exponent 1 leaves each number as it is, so one key serves both directions. Two bytes encode
    // to 7 digits, below the 8 of the modulus, and "abcde" splits into 2 + 2 + 1 bytes.
    ASSERT_EQ(EncryptChecked("abcde", tiny, strCipher), DECIMAL_RSA_OK);
    EXPECT_EQ(CountBlanks(strCipher), 3u);
    ASSERT_EQ(DecryptChecked(strCipher, tiny, strOut), DECIMAL_RSA_OK);
    EXPECT_EQ(strOut, "abcde");
}

TEST(DecimalRSA, PeerCiphertextIsBoundedBeforeDecryption)
{
    const CDecimalRSA& pair = GetKeyPair();
    // 102-byte chunks: 4182 bytes are the 41 chunks that 4096 bytes need, one
    // byte more takes a 42nd.
    std::mt19937 rng(12);
    const std::string strLongest = RandomBytesText(rng, 41 * 102);
    std::string strCipher, strOut;
    ASSERT_EQ(EncryptChecked(strLongest, pair.GetPublicKey(), strCipher), DECIMAL_RSA_OK);
    ASSERT_EQ(DecryptChecked(strCipher, pair.GetPrivateKey(), strOut), DECIMAL_RSA_OK);
    EXPECT_EQ(strOut, strLongest);
    // Encryption has no such limit and accepts the 4183 bytes; the refusal comes from
    // DecryptChecked.
    ASSERT_EQ(EncryptChecked(strLongest + "x", pair.GetPublicKey(), strCipher), DECIMAL_RSA_OK);
    EXPECT_EQ(DecryptChecked(strCipher, pair.GetPrivateKey(), strOut), DECIMAL_RSA_TOO_LONG);
    EXPECT_EQ(strOut, "");
    // A packet's worth of tiny chunks is refused before any is decrypted:
    // the malformed last chunk is never reached.
    std::string strTiny;
    for (int i = 0; i < 60000; ++i)
        strTiny += "2 ";
    EXPECT_EQ(DecryptChecked(strTiny + "x ", pair.GetPrivateKey(), strOut), DECIMAL_RSA_TOO_LONG);
    // The process's own texts keep no such bound.
    EXPECT_EQ(Decrypt(strCipher, pair.GetPrivateKey()), strLongest + "x");
}

TEST(DecimalRSA, FirstCallsFromSeveralThreadsShareOnePair)
{
    std::vector<const CDecimalRSA*> seen(4, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector is not resized, so no lock is needed. The
    // index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &GetKeyPair(); });
    // All threads must have finished before the results are read below.
    for (auto& thread : threads)
        thread.join();
    for (const CDecimalRSA* p : seen)
        EXPECT_EQ(p, seen[0]);
}

TEST(DecimalRSA, GeneratedPairsWork)
{
    CDecimalRSA pair = GenerateKeyPair(256);
    const std::string text = "a short secret";
    EXPECT_EQ(Decrypt(Encrypt(text, pair.GetPublicKey()), pair.GetPrivateKey()), text);
    // An inverse taken from Euclid's coefficients can come out negative, and the exponent has to
    // be brought to its non-negative form.
    EXPECT_FALSE(pair.PrivateExponent.IsNegative());
}

using DecimalRSADeathTest = ::testing::Test;

TEST_F(DecimalRSADeathTest, FaultsOfTheProgramEndIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SDecimalRSAKey shortKey{D("1234567"), D("3")};
    EXPECT_DEATH(Encrypt("x", shortKey), "Error RSA01: Keys must be at least 8 digits long\\.");
    EXPECT_DEATH(Decrypt("5 ", shortKey), "Error RSA01: Keys must be at least 8 digits long\\.");
    SDecimalRSAKey key{D("12345678"), D("3")};
    // The chunk equals the modulus, the first value that is too large.
    EXPECT_DEATH(Decrypt("12345678 ", key), "Error RSA02: Chunk too large\\.");
    // The unchecked form lets the number's own constructor reject the text, so the message is a
    // BIGINT one; DecryptChecked returns DECIMAL_RSA_MALFORMED for such a chunk.
    EXPECT_DEATH(Decrypt("12a ", key), "Error BIGINT04");
}
