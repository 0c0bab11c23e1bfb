#pragma once
// RSA keys read from DER, the RSA operations of the key exchange, and the
// process-wide server identity (certificate and private-key texts).

#include "security/BigInt.h"
#include "security/DER.h"

#include <cstdint>
#include <string>

struct SRSAPublicKey
{
    int32_t m_iByteSize = 0;           // 0 while invalid
    CBigInt m_Modulus;
    CBigInt m_PublicExponent;
};

// PKCS#1 order after the modulus and public exponent, which go into an
// SRSAPublicKey read from the same text.
struct SRSAPrivateKey
{
    int32_t m_iByteSize = 0;
    CBigInt m_PrivateExponent;
    CBigInt m_Prime1;
    CBigInt m_Prime2;
    CBigInt m_Exponent1;
    CBigInt m_Exponent2;
    CBigInt m_Coefficient;
};

// Keys whose modulus has fewer bytes are refused.
constexpr int32_t RSA_MIN_BYTE_SIZE = 12;
// The largest key accepted in a peer certificate.
constexpr uint32_t RSA_MAX_CERTIFICATE_BITS = 4096;

// 1 when the iterator's current element is an RSAPublicKey within the limit.
int ParseRSAPublicKey(SRSAPublicKey& key, uint32_t uiMaxBits, SDERIterator& iterator);
// 1 when the iterator's current element is a valid RSAPrivateKey (PKCS#1).
int ParseRSAPrivateKey(SRSAPublicKey& publicKey, SRSAPrivateKey& privateKey, uint32_t uiMaxBits, SDERIterator& iterator);
// 1 when an RSA public key (rsaEncryption, at most 4096 bits) was found
// anywhere in the DER data.
int FindCertificatePublicKey(const uint8_t* pData, uint32_t uiLength, SRSAPublicKey& key);

// input^e mod n.
bool RSAPublicOperation(CBigInt& result, const CBigInt& input, const SRSAPublicKey& key);
// input^d mod n, in constant time and blinded; through the Chinese remainder
// theorem (result checked), else through the private exponent.
bool RSAPrivateOperation(CBigInt& result, const CBigInt& input, const SRSAPublicKey& publicKey,
                         const SRSAPrivateKey& privateKey);

// The server identity: base64 of one DER certificate and of a DER PKCS#1
// private key. Replacing a text while a handshake reads the other copy is
// safe: readers get a consistent copy.
void SetServerCertificateText(const char* szText);
void SetServerPrivateKeyText(const char* szText);
std::string GetServerCertificateText();
// The caller should wipe its copy (explicit_bzero) when done with it.
std::string GetServerPrivateKeyText();
