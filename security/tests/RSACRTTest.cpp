// The RSA private operation through the Chinese remainder theorem: the same
// result as OpenSSL's raw decryption, and still the right one when a prime
// component of the key is damaged (the check falls back to the private
// exponent).

#include "security/DER.h"
#include "security/RSAKeys.h"
#include "security/tests/TlsTestSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <random>

using namespace tlstest;

namespace
{
struct SParsedKey
{
    SRSAPublicKey m_Public;
    SRSAPrivateKey m_Private;
};

bool ParseTestKey(SParsedKey& key)
{
    const std::string strText = TestIdentity().m_strPrivateKeyText;
    std::vector<uint8_t> der(strText.size());
    const int32_t iLength = Base64Decode(strText.data(), (int32_t)strText.size(), der.data(), (int32_t)der.size());
    SDERIterator iterator;
    return iLength > 0 && iterator.Init((uint32_t)iLength, der.data()) &&
           ParseRSAPrivateKey(key.m_Public, key.m_Private, 0, iterator) == 1;
}

Bytes OpenSslRawDecrypt(const Bytes& cipher)
{
    FILE* pFile = fopen(TestIdentity().m_strServerKeyPath.c_str(), "r");
    EVP_PKEY* pKey = pFile ? PEM_read_PrivateKey(pFile, nullptr, nullptr, nullptr) : nullptr;
    if (pFile)
        fclose(pFile);
    Bytes out(256);
    size_t uiLength = out.size();
    EVP_PKEY_CTX* pContext = pKey ? EVP_PKEY_CTX_new(pKey, nullptr) : nullptr;
    if (!pContext || EVP_PKEY_decrypt_init(pContext) != 1 || EVP_PKEY_CTX_set_rsa_padding(pContext, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(pContext, out.data(), &uiLength, cipher.data(), cipher.size()) != 1)
        out.clear();
    EVP_PKEY_CTX_free(pContext);
    EVP_PKEY_free(pKey);
    return out;
}

Bytes Decrypt(const SParsedKey& key, const Bytes& cipher)
{
    CBigInt input;
    input.FromBytes((int32_t)cipher.size(), cipher.data());
    CBigInt result;
    if (!RSAPrivateOperation(result, input, key.m_Public, key.m_Private))
        return {};
    Bytes out(256);
    result.ToBytes(256, out.data());
    return out;
}
} // namespace

TEST(RSACRTTest, MatchesOpenSslAndSurvivesDamagedComponents)
{
    ASSERT_TRUE(TestIdentity().m_bReady);
    SParsedKey key;
    ASSERT_TRUE(ParseTestKey(key));
    std::mt19937 random(5);
    for (int i = 0; i < 8; ++i)
    {
        Bytes cipher(256);
        for (uint8_t& b : cipher)
            b = (uint8_t)random();
        cipher[0] &= 0x3F;
        const Bytes expected = OpenSslRawDecrypt(cipher);
        ASSERT_EQ(expected.size(), 256u);
        EXPECT_EQ(Decrypt(key, cipher), expected);
    }
    Bytes cipher(256, 0x11);
    const Bytes expected = OpenSslRawDecrypt(cipher);
    // A wrong coefficient, then a wrong prime exponent: the check catches
    // both and the private exponent gives the right answer.
    CBigInt one(1);
    key.m_Private.m_Coefficient.Add(key.m_Private.m_Coefficient, one);
    EXPECT_EQ(Decrypt(key, cipher), expected);
    ASSERT_TRUE(ParseTestKey(key));
    key.m_Private.m_Exponent1.Add(key.m_Private.m_Exponent1, 2);
    EXPECT_EQ(Decrypt(key, cipher), expected);
    // And the intact key again, after the damaged ones were in the cache.
    ASSERT_TRUE(ParseTestKey(key));
    EXPECT_EQ(Decrypt(key, cipher), expected);
}
