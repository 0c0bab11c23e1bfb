#include "security/Hash.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace
{
std::string Sha1Hex(const std::string& text)
{
    uint8_t digest[20];
    Sha1Digest(text.data(), (uint32_t)text.size(), digest);
    return ToHex(digest, 20);
}

std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Md5Digest(text.data(), (uint32_t)text.size(), digest);
    return ToHex(digest, 16);
}
}

TEST(Sha1, KnownAnswers)
{
    struct { std::string text; const char* szDigest; } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sha1Hex(c.text), c.szDigest) << c.text.size();
}

TEST(Md5, Rfc1321Suite)
{
    struct { const char* szText; const char* szDigest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Md5Hex(c.szText), c.szDigest) << c.szText;
}

// Lengths around the padding boundaries, and lengths of many blocks, against
// OpenSSL; every message is also fed in random pieces. With bSwitchPaths each
// piece goes through one of SHA-1's paths at random: the contexts are the
// same records whichever path filled them.
static void MatchOpenSSLAtEveryLengthAndSplit(unsigned uiSeed, bool bSwitchPaths)
{
    std::mt19937 rng(uiSeed);
    std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100001};
    for (int i = 0; i < 40; ++i)
        lengths.push_back(rng() % 3000);
    for (size_t n : lengths)
    {
        const Bytes data = RandomBytes(rng, n);
        SSha1Context sha;
        SMd5Context md5;
        Sha1Init(&sha);
        Md5Init(&md5);
        size_t uiDone = 0;
        while (uiDone < n)
        {
            size_t piece = rng() % 3 == 0 ? rng() % 200 : rng() % 5;
            piece = std::min(piece, n - uiDone);
            if (bSwitchPaths)
            {
                const uint32_t paths[] = {CRYPTO_ALL, CRYPTO_AVX2, 0};
                SetAllowedCryptoInstructions(paths[rng() % 3]);
            }
            Sha1Update(&sha, (uint32_t)piece, data.data() + uiDone);
            Md5Update(&md5, (uint32_t)piece, data.data() + uiDone);
            uiDone += piece;
        }
        uint8_t shaOut[20], md5Out[16];
        Sha1Final(&sha, 20, shaOut);
        Md5Final(&md5, 16, md5Out);
        EXPECT_EQ(ToHex(shaOut, 20), ToHex(OracleDigest(EVP_sha1(), data))) << n;
        EXPECT_EQ(ToHex(md5Out, 16), ToHex(OracleDigest(EVP_md5(), data))) << n;
    }
}

TEST(Hashes, MatchOpenSSLAtEveryLengthAndSplitOnEveryPath)
{
    unsigned uiSeed = 1234;
    ForEachCryptoPath({{"best path", CRYPTO_ALL, 0},
                       {"SHA extensions", CRYPTO_SHA_NI, CRYPTO_SHA_NI},
                       {"AVX2 schedule", CRYPTO_AVX2, CRYPTO_AVX2},
                       {"portable code", 0, 0}},
                      [&](const SCryptoPath& path) {
                          SCOPED_TRACE(path.m_szName);
                          MatchOpenSSLAtEveryLengthAndSplit(uiSeed++, false);
                      });
    CCryptoInstructionsScope scope(CRYPTO_ALL);
    MatchOpenSSLAtEveryLengthAndSplit(uiSeed, true);
}

TEST(Hashes, FinalWritesOnlyTheAskedBytesAndReinitialises)
{
    SSha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, 3, "abc");
    uint8_t out[20];
    memset(out, 0xEE, sizeof(out));
    Sha1Final(&context, 12, out);
    EXPECT_EQ(ToHex(out, 12), "a9993e364706816aba3e2571");
    for (int i = 12; i < 20; ++i)
        EXPECT_EQ(out[i], 0xEE);

    SSha1Context fresh;
    Sha1Init(&fresh);
    EXPECT_EQ(memcmp(&context, &fresh, offsetof(SSha1Context, m_Buffer)), 0);
    EXPECT_EQ(context.m_uiWaiting, 0u);

    // The same context digests the next message alone.
    Sha1Update(&context, 14, "message digest");
    Sha1Final(&context, 20, out);
    EXPECT_EQ(ToHex(out, 20), ToHex(OracleDigest(EVP_sha1(), Bytes{'m', 'e', 's', 's', 'a', 'g', 'e', ' ', 'd', 'i', 'g', 'e', 's', 't'})));

    SMd5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, 3, "abc");
    uint8_t md5Out[16];
    memset(md5Out, 0xEE, sizeof(md5Out));
    Md5Final(&md5, 7, md5Out);
    EXPECT_EQ(ToHex(md5Out, 7), "900150983cd24f");
    EXPECT_EQ(md5Out[7], 0xEE);
    Md5Update(&md5, 1, "a");
    Md5Final(&md5, 16, md5Out);
    EXPECT_EQ(ToHex(md5Out, 16), "0cc175b9c0f1b6a831c399e269772661");
}

// A copy of a running context gives an intermediate digest and leaves the
// original untouched.
TEST(Hashes, FinishedContextsKeepNothingOfTheMessage)
{
    // A secret that ends inside the last block stays nowhere in the context.
    const Bytes secret(100, 0xA5);
    SSha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, (uint32_t)secret.size(), secret.data());
    SMd5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, (uint32_t)secret.size(), secret.data());
    uint8_t out[20];
    Sha1Final(&sha, 20, out);
    Md5Final(&md5, 16, out);
    EXPECT_EQ(std::count(std::begin(sha.m_Buffer), std::end(sha.m_Buffer), 0), 64);
    EXPECT_EQ(std::count(std::begin(md5.m_Buffer), std::end(md5.m_Buffer), 0), 64);
}

TEST(Hashes, ContextsCopyByValue)
{
    SSha1Context running;
    Sha1Init(&running);
    Sha1Update(&running, 1, "a");
    SSha1Context copy = running;
    uint8_t out[20];
    Sha1Final(&copy, 20, out);
    EXPECT_EQ(ToHex(out, 20), "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");
    Sha1Update(&running, 2, "bc");
    Sha1Final(&running, 20, out);
    EXPECT_EQ(ToHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hashes, DescriptorsDriveEitherAlgorithm)
{
    EXPECT_STREQ(g_Sha1Algorithm.m_szName, "sha1");
    EXPECT_EQ(g_Sha1Algorithm.m_uiDigestSize, 20u);
    EXPECT_EQ(g_Sha1Algorithm.m_uiBlockSize, 64u);
    EXPECT_EQ(g_Sha1Algorithm.m_uiContextSize, sizeof(SSha1Context));
    EXPECT_STREQ(g_Md5Algorithm.m_szName, "md5");
    EXPECT_EQ(g_Md5Algorithm.m_uiDigestSize, 16u);
    EXPECT_EQ(g_Md5Algorithm.m_uiContextSize, sizeof(SMd5Context));
    for (const SHashAlgorithm* pAlgorithm : {&g_Sha1Algorithm, &g_Md5Algorithm})
    {
        alignas(8) uint8_t context[256];
        pAlgorithm->Init(context);
        pAlgorithm->Update(context, 3, "abc");
        uint8_t out[20];
        pAlgorithm->Final(context, pAlgorithm->m_uiDigestSize, out);
        const char* szExpected =
            pAlgorithm == &g_Sha1Algorithm ? "a9993e364706816aba3e25717850c26c9cd0d89d" : "900150983cd24fb0d6963f7d28e17f72";
        EXPECT_EQ(ToHex(out, pAlgorithm->m_uiDigestSize), szExpected);
    }
}
