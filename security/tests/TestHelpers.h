#pragma once
// Shared helpers of the security tests: hex texts, seeded random bytes and
// OpenSSL's EVP as the oracle.

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(std::string_view hex)
{
    Bytes bytes;
    int iHigh = -1;
    for (char c : hex)
    {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (iHigh < 0)
            iHigh = v;
        else
        {
            bytes.push_back((uint8_t)(iHigh * 16 + v));
            iHigh = -1;
        }
    }
    return bytes;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i)
    {
        text += digits[p[i] >> 4];
        text += digits[p[i] & 15];
    }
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
