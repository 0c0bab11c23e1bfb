/*
 * Checks an HMAC calculator over SHA-1 and MD5 against the RFC 2202 vectors and OpenSSL. The calls
 * run in a fixed order: choose the algorithm, set the key, feed data in one or more updates, then
 * take the result. Final leaves the calculator ready for another message under the same key, and
 * leaving out the key amounts to using an empty one. Most comparisons go through a helper that
 * makes a new calculator, so state kept by a reused one would show as a difference.
 */
#include "security/HMAC.h"

#include "TestHelpers.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

namespace
{
// Cuts the requested length to the digest size, so the default of 64 yields the full 20 bytes for
// SHA-1 and 16 for MD5, while 12 gives a truncated MAC. The buffer has room for digests of up to
// 64 bytes.
std::string Mac(const SHashAlgorithm* pAlgorithm, const Bytes& key, const Bytes& data, uint32_t uiLength = 64)
{
    CHMAC hmac;
    hmac.SetAlgorithm(pAlgorithm);
    hmac.SetKey((uint32_t)key.size(), key.data());
    hmac.Update((uint32_t)data.size(), data.data());
    uint8_t out[64];
    const uint32_t uiSize = std::min(uiLength, pAlgorithm->m_uiDigestSize);
    hmac.Final(uiSize, out);
    return ToHex(out, uiSize);
}

// Leaves out the terminating NUL, which would otherwise be hashed and change the MAC.
Bytes Text(const char* sz) { return Bytes(sz, sz + strlen(sz)); }
}

TEST(HMAC, Rfc2202Cases)
{
    // A null digest means the row does not apply to that algorithm: some cases use a 16-byte key
    // for MD5 and a 20-byte one for SHA-1, so they need separate rows.
    struct { Bytes key; Bytes data; const char* szMd5; const char* szSha1; } cases[] = {
        {Bytes(16, 0x0b), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
        {Bytes(20, 0x0b), Text("Hi There"), nullptr, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Text("Jefe"), Text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6", nullptr},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), nullptr, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases)
    {
        if (c.szMd5)
        {
            EXPECT_EQ(Mac(&g_Md5Algorithm, c.key, c.data), c.szMd5);
        }
        if (c.szSha1)
        {
            EXPECT_EQ(Mac(&g_Sha1Algorithm, c.key, c.data), c.szSha1);
        }
    }
    // Truncated output (RFC 2202 case 5 gives the 96-bit forms).
    EXPECT_EQ(Mac(&g_Sha1Algorithm, Bytes(20, 0x0c), Text("Test With Truncation"), 12), "4c1a03424b55e07fe7f27be1");
    EXPECT_EQ(Mac(&g_Md5Algorithm, Bytes(16, 0x0c), Text("Test With Truncation"), 12), "56461ef2342edc00f9bab995");
}

// Keys around the block size (64 used as is, 65 hashed first) and random
// data against OpenSSL's HMAC, on each of SHA-1's paths.
TEST(HMAC, MatchesOpenSSLForKeyLengthsAroundTheBlock)
{
    std::mt19937 rng(77);
    ForEachCryptoPath({{"best path", CRYPTO_ALL, 0}, {"AVX2 schedule", CRYPTO_AVX2, CRYPTO_AVX2}, {"portable code", 0, 0}},
                      [&](const SCryptoPath& path) {
    // The same key lengths run on each path, so a failure has to name the path it came from.
    SCOPED_TRACE(path.m_szName);
    for (size_t uiKey : {0, 1, 20, 63, 64, 65, 100, 200})
        for (const SHashAlgorithm* pAlgorithm : {&g_Sha1Algorithm, &g_Md5Algorithm})
        {
            const Bytes key = RandomBytes(rng, uiKey);
            // Between 0 and 299 bytes, which covers the empty message and messages of several
            // 64-byte blocks.
            const Bytes data = RandomBytes(rng, rng() % 300);
            const EVP_MD* pMd = pAlgorithm == &g_Sha1Algorithm ? EVP_sha1() : EVP_md5();
            uint8_t expected[EVP_MAX_MD_SIZE];
            unsigned int uiSize = 0;
            HMAC(pMd, key.data(), (int)key.size(), data.data(), data.size(), expected, &uiSize);
            EXPECT_EQ(Mac(pAlgorithm, key, data), ToHex(expected, uiSize)) << pAlgorithm->m_szName << " key " << uiKey;
        }
    });
}

// One SetKey, two messages: the same MACs as two calculators keyed apart.
TEST(HMAC, SuccessiveMessagesNeedNoNewKey)
{
    std::mt19937 rng(3);
    const Bytes key = RandomBytes(rng, 20);
    const Bytes first = RandomBytes(rng, 100), second = RandomBytes(rng, 7);
    CHMAC hmac;
    hmac.SetAlgorithm(&g_Sha1Algorithm);
    hmac.SetKey((uint32_t)key.size(), key.data());
    uint8_t mac1[20], mac2[20];
    // Neither half fills a 64-byte block, so the second update has to join its data to what the
    // first left waiting.
    hmac.Update(50, first.data());
    hmac.Update(50, first.data() + 50);
    hmac.Final(20, mac1);
    // No SetKey comes between Final and this update; the second MAC is right only if Final
    // restored the keyed starting state.
    hmac.Update((uint32_t)second.size(), second.data());
    hmac.Final(20, mac2);
    EXPECT_EQ(ToHex(mac1, 20), Mac(&g_Sha1Algorithm, key, first));
    EXPECT_EQ(ToHex(mac2, 20), Mac(&g_Sha1Algorithm, key, second));

    // Re-keying replaces the key.
    const Bytes otherKey = RandomBytes(rng, 33);
    // The new key has another length, 33 bytes after 20, so nothing of the old one may remain.
    hmac.SetKey((uint32_t)otherKey.size(), otherKey.data());
    hmac.Update((uint32_t)second.size(), second.data());
    hmac.Final(20, mac2);
    EXPECT_EQ(ToHex(mac2, 20), Mac(&g_Sha1Algorithm, otherKey, second));
}

// The scratch buffers hold a 128-byte block and a 64-byte digest; a
// descriptor beyond them ends the process.
TEST(HMACDeathTest, OversizedAlgorithmsAreFatal)
{
    // Changes a copy, so the shared SHA-1 descriptor stays intact for other tests. 129 is the
    // first block size that does not fit.
    SHashAlgorithm wideBlock = g_Sha1Algorithm;
    wideBlock.m_uiBlockSize = 129;
    EXPECT_DEATH(
        {
            CHMAC hmac;
            hmac.SetAlgorithm(&wideBlock);
            hmac.SetKey(3, "key");
        },
        "invalid allocation");

    SHashAlgorithm wideDigest = g_Sha1Algorithm;
    wideDigest.m_uiDigestSize = 65;
    // The output pointer is null because the process must end before anything is written. Matching
    // the message tells this deliberate end from a crash on the null pointer.
    EXPECT_DEATH(
        {
            CHMAC hmac;
            hmac.SetAlgorithm(&wideDigest);
            hmac.Final(20, nullptr);
        },
        "invalid allocation");
}

// Before any SetKey the calculator works as keyed with the empty key.
TEST(HMAC, UnkeyedCalculatorUsesTheEmptyKey)
{
    CHMAC hmac;
    hmac.SetAlgorithm(&g_Sha1Algorithm);
    hmac.Update(3, "abc");
    uint8_t mac[20];
    hmac.Final(20, mac);
    // The helper does call SetKey, with length 0, so this compares a calculator never keyed with
    // one keyed explicitly with nothing.
    EXPECT_EQ(ToHex(mac, 20), Mac(&g_Sha1Algorithm, {}, {'a', 'b', 'c'}));
}
