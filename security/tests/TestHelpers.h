#pragma once
// Shared helpers of the security tests: hex texts, seeded random bytes and
// OpenSSL's EVP as the oracle.

#include "foundation/TextEncodings.h"
#include "security/CryptoInstructions.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(std::string_view hex)
{
    Bytes bytes(hex.size() / 2);
    DecodeHex(hex.data(), (int32_t)hex.size(), bytes.data());
    return bytes;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    std::string text;
    BytesToHexString(p, (int32_t)n, 2, text);
    return text;
}

inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

inline Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes bytes(n);
    for (auto& b : bytes)
        b = (uint8_t)rng();
    return bytes;
}

inline Bytes OracleDigest(const EVP_MD* pMd, const Bytes& data)
{
    Bytes out(EVP_MD_size(pMd));
    unsigned int uiSize = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &uiSize, pMd, nullptr);
    return out;
}

// CBC without padding through EVP.
inline Bytes OracleCipher(const EVP_CIPHER* pCipher, bool bEncrypt, const Bytes& key, const Bytes& iv, const Bytes& input)
{
    EVP_CIPHER_CTX* pContext = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(pContext, pCipher, nullptr, key.data(), iv.data(), bEncrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(pContext, 0);
    Bytes out(input.size() + 32);
    int iOut = 0, iFinal = 0;
    EVP_CipherUpdate(pContext, out.data(), &iOut, input.data(), (int)input.size());
    EVP_CipherFinal_ex(pContext, out.data() + iOut, &iFinal);
    EVP_CIPHER_CTX_free(pContext);
    out.resize(iOut + iFinal);
    return out;
}

// One path of the primitives: the instruction sets it allows, and those the
// processor must have for it to be a path of its own.
struct SCryptoPath
{
    const char* m_szName;
    uint32_t m_uiAllowed;
    uint32_t m_uiNeeded;
};

// Runs test(path) once per path the processor has, with only that path's
// instruction sets allowed; paths it lacks are named and passed over.
template <typename Test>
void ForEachCryptoPath(std::initializer_list<SCryptoPath> paths, Test test)
{
    for (const SCryptoPath& path : paths)
    {
        if ((GetSupportedCryptoInstructions() & path.m_uiNeeded) != path.m_uiNeeded)
        {
            printf("no %s on this processor\n", path.m_szName);
            continue;
        }
        CCryptoInstructionsScope scope(path.m_uiAllowed);
        test(path);
    }
}
