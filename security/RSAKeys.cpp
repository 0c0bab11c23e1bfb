/*
 * Reads RSA keys from DER, applies them to big integers and keeps the server's certificate and
 * private key texts. FindCertificatePublicKey searches nested elements for an RSA key and passes
 * each candidate to ParseRSAPublicKey, while ParseRSAPrivateKey fills a public and a private key
 * from one sequence. Both parsers return 1 or 0 and set m_iByteSize, where 0 marks a key without
 * an accepted size. The two operations take keys that were parsed before. The texts live in one
 * shared object behind a mutex and are handed out as copies.
 */
#include "security/RSAKeys.h"

#include "foundation/TraceFrame.h"

#include <cstring>
#include <mutex>
#include <string.h>

namespace
{
// A primitive INTEGER read within the limit and positive.
bool ReadPositive(SDERIterator& iterator, int iResult, CBigInt& value, uint32_t uiMaxBits)
{
    // Callers pass iterator.Next() as iResult. It runs before this body, and the iterator is a
    // reference, so the tag and content tested here belong to the element just reached.
    return iResult == derPrimitive && iterator.m_uiTag == DER_TAG_INTEGER && iterator.ReadInteger(value, uiMaxBits) &&
           value.Sign() > 0;
}

// Rounds the modulus up to whole bytes, so 1024 bits give 128 and 1025 give 129. A modulus that is
// too short resets the size to 0.
int ValidatePublicKey(SRSAPublicKey& key)
{
    key.m_iByteSize = (key.m_Modulus.BitLength(2) + 7) / 8;
    if (key.m_iByteSize < RSA_MIN_BYTE_SIZE)
    {
        key.m_iByteSize = 0;
        return 0;
    }
    return 1;
}

// 1.2.840.113549.1.1.1
const uint8_t RSA_ENCRYPTION_OID[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// The search starts at depth 1 and descends only from depths below 64, so at most 64 levels are
// walked.
constexpr int MAX_SEARCH_DEPTH = 64;

// Walks one level whose first element the iterator has just read (result
// iResult), depth first.
bool SearchLevel(SDERIterator& iterator, int iResult, SRSAPublicKey& key, int iDepth)
{
    // True only for the element directly after an algorithm sequence that starts with the RSA
    // identifier. This is how a certificate stores a key: algorithm first, then the key as a bit
    // string.
    bool bAfterRsaAlgorithm = false;
    for (; iResult == derPrimitive || iResult == derConstructed; iResult = iterator.Next())
    {
        if (iResult == derConstructed)
        {
            SDERIterator child;
            const int iChild = child.Init(iterator.m_uiContentLength, iterator.m_pContent);
            // This has to be worked out before the recursive search, which moves child past its
            // first element.
            const bool bRsaAlgorithm = iChild == derPrimitive && child.m_uiTag == DER_TAG_OBJECT_IDENTIFIER &&
                                       child.m_uiContentLength == sizeof(RSA_ENCRYPTION_OID) &&
                                       memcmp(child.m_pContent, RSA_ENCRYPTION_OID, sizeof(RSA_ENCRYPTION_OID)) == 0;
            // Deeper than any certificate: the subtree is not searched, so a
            // crafted one cannot exhaust the stack.
            if (iDepth < MAX_SEARCH_DEPTH && SearchLevel(child, iChild, key, iDepth + 1))
                return true;
            bAfterRsaAlgorithm = bRsaAlgorithm;
            continue;
        }
        // The first content byte of a bit string counts its unused bits. It must be 0, and the
        // key's own DER starts after it, hence the length less 1 and the pointer plus 1. If that
        // does not parse, the search goes on with the next element.
        if (bAfterRsaAlgorithm && iterator.m_uiTag == DER_TAG_BIT_STRING && iterator.m_uiContentLength > 1 &&
            iterator.m_pContent[0] == 0)
        {
            SDERIterator inner;
            if (inner.Init(iterator.m_uiContentLength - 1, iterator.m_pContent + 1) == derConstructed &&
                ParseRSAPublicKey(key, RSA_MAX_CERTIFICATE_BITS, inner))
                return true;
        }
        bAfterRsaAlgorithm = false;
    }
    return false;
}

struct SServerIdentity
{
    std::mutex m_Mutex;
    std::string m_Certificate;
    std::string m_PrivateKey;
};

// The object is made on first use, which C++ guards against concurrent callers, so it does not
// depend on the start-up order of other globals.
SServerIdentity& ServerIdentity()
{
    static SServerIdentity identity;
    return identity;
}

// The bytes are overwritten before clear, which would set the size to 0 and leave nothing to wipe.
// Unlike a plain memset, explicit_bzero is not optimized away.
void WipeString(std::string& text)
{
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}
}

// The iterator must stand on the sequence that holds modulus and exponent; it is moved inside and
// not moved back. Anything after the exponent makes the key invalid.
int ParseRSAPublicKey(SRSAPublicKey& key, uint32_t uiMaxBits, SDERIterator& iterator)
{
    TRACE_FRAME("::ParseRSAPublicKey");
    TRACE_WATCH(uiMaxBits);
    key.m_iByteSize = 0;
    if (iterator.m_uiTag != DER_TAG_SEQUENCE)
        return 0;
    int iResult = iterator.Enter();
    if (iResult != derPrimitive || !iterator.ReadInteger(key.m_Modulus, uiMaxBits) || key.m_Modulus.Sign() <= 0)
        return 0;
    if (!ReadPositive(iterator, iterator.Next(), key.m_PublicExponent, uiMaxBits))
        return 0;
    if (iterator.Next() != derEnd)
        return 0;
    return ValidatePublicKey(key);
}

// Reads the elements strictly in their stored order: version, modulus, public exponent, then the
// six private numbers. Each number must be positive and within uiMaxBits.
int ParseRSAPrivateKey(SRSAPublicKey& publicKey, SRSAPrivateKey& privateKey, uint32_t uiMaxBits, SDERIterator& iterator)
{
    TRACE_FRAME("::ParseRSAPrivateKey");
    TRACE_WATCH(uiMaxBits);
    publicKey.m_iByteSize = 0;
    privateKey.m_iByteSize = 0;
    if (iterator.m_uiTag != DER_TAG_SEQUENCE)
        return 0;
    int iResult = iterator.Enter();
    uint32_t uiVersion = 0;
    if (iResult != derPrimitive || iterator.m_uiTag != DER_TAG_INTEGER || !iterator.ReadSmallUnsigned(&uiVersion) ||
        uiVersion > 1)
        return 0;
    if (!ReadPositive(iterator, iterator.Next(), publicKey.m_Modulus, uiMaxBits) ||
        !ReadPositive(iterator, iterator.Next(), publicKey.m_PublicExponent, uiMaxBits) || !ValidatePublicKey(publicKey))
        return 0;
    // The array's order is the order in the data, so it must not be rearranged.
    CBigInt* const components[] = {&privateKey.m_PrivateExponent, &privateKey.m_Prime1,    &privateKey.m_Prime2,
                                   &privateKey.m_Exponent1,       &privateKey.m_Exponent2, &privateKey.m_Coefficient};
    for (CBigInt* pComponent : components)
        if (!ReadPositive(iterator, iterator.Next(), *pComponent, uiMaxBits))
            return 0;
    // The private size comes from the product of the two primes and not from the stored modulus:
    // two primes whose product has 2048 bits give 256 bytes.
    CBigInt product;
    product.Multiply(privateKey.m_Prime1, privateKey.m_Prime2);
    privateKey.m_iByteSize = product.ByteLength();
    if (privateKey.m_iByteSize < RSA_MIN_BYTE_SIZE)
    {
        privateKey.m_iByteSize = 0;
        return 0;
    }
    // Version 1 carries the other-prime information, which is not read.
    if (uiVersion == 1 && (iterator.Next() != derConstructed || iterator.m_uiTag != DER_TAG_SEQUENCE))
        return 0;
    if (iterator.Next() != derEnd)
    {
        privateKey.m_iByteSize = 0;
        return 0;
    }
    return 1;
}

// The first key that parses in depth-first order is taken. On failure the size is set to 0, as a
// rejected candidate may have left numbers in key.
int FindCertificatePublicKey(const uint8_t* pData, uint32_t uiLength, SRSAPublicKey& key)
{
    TRACE_FRAME("::FindCertificatePublicKey");
    TRACE_WATCH(uiLength);
    SDERIterator iterator;
    const int iResult = iterator.Init(uiLength, pData);
    if (SearchLevel(iterator, iResult, key, 1))
        return 1;
    key.m_iByteSize = 0;
    return 0;
}

bool RSAPublicOperation(CBigInt& result, const CBigInt& input, const SRSAPublicKey& key)
{
    TRACE_FRAME("::RSAPublicOperation");
    return result.ModExp(input, key.m_PublicExponent, key.m_Modulus);
}

bool RSAPrivateOperation(CBigInt& result, const CBigInt& input, const SRSAPublicKey& publicKey,
                         const SRSAPrivateKey& privateKey)
{
    TRACE_FRAME("::RSAPrivateOperation");
    // The key exchange's pace is set by this one operation: the Chinese
    // remainder form first; a key whose prime components do not fit together
    // still decrypts through the private exponent.
    const CBigInt::SCRTKey key = {publicKey.m_Modulus,  publicKey.m_PublicExponent, privateKey.m_PrivateExponent,
                                  privateKey.m_Prime1,  privateKey.m_Prime2,        privateKey.m_Exponent1,
                                  privateKey.m_Exponent2, privateKey.m_Coefficient};
    if (result.ModExpSecretCRT(input, key))
        return true;
    return result.ModExpSecret(input, privateKey.m_PrivateExponent, publicKey.m_Modulus, publicKey.m_PublicExponent);
}

void SetServerCertificateText(const char* szText)
{
    TRACE_FRAME("::SetServerCertificateText");
    SServerIdentity& identity = ServerIdentity();
    std::string text(szText ? szText : "");
    std::lock_guard<std::mutex> lock(identity.m_Mutex);
    // The swap keeps the locked part short: the old text ends up in the local string, which is
    // freed after the lock is released. A null argument stores an empty text.
    identity.m_Certificate.swap(text);
}

void SetServerPrivateKeyText(const char* szText)
{
    TRACE_FRAME("::SetServerPrivateKeyText");
    SServerIdentity& identity = ServerIdentity();
    std::string text(szText ? szText : "");
    {
        std::lock_guard<std::mutex> lock(identity.m_Mutex);
        identity.m_PrivateKey.swap(text);
    }
    // After the swap, text holds the previous private key, which is wiped before its memory is
    // freed. This happens outside the lock, so readers do not wait for it.
    WipeString(text);
}

std::string GetServerCertificateText()
{
    SServerIdentity& identity = ServerIdentity();
    std::lock_guard<std::mutex> lock(identity.m_Mutex);
    return identity.m_Certificate;
}

std::string GetServerPrivateKeyText()
{
    SServerIdentity& identity = ServerIdentity();
    std::lock_guard<std::mutex> lock(identity.m_Mutex);
    // The copy is made before the lock is released, so a key replaced at the same time is returned
    // either wholly old or wholly new.
    return identity.m_PrivateKey;
}
