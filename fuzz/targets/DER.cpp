// DER from peers: certificates of the client role and the keys the server
// identity is read from. Every element found lies inside its parent; the
// certificate key search and both RSA key readers take any bytes.

#include "security/RSAKeys.h"
#include "fuzz/FuzzSupport.h"

namespace
{
// Bounds the recursion: two header bytes can open a level, so 64 KB of input could otherwise nest
// thousands deep and exhaust the stack. Calls run at depths 0 to 32; a constructed element at
// depth 32 is still checked, but not entered.
constexpr int MAX_DEPTH = 32;

void WalkLevel(const uint8_t* pData, uint32_t uiLength, int iDepth)
{
    SDERIterator iterator;
    // Any other result, end or fault, ends this level only; the caller goes on with its next
    // element.
    for (int iResult = iterator.Init(uiLength, pData); iResult == derPrimitive || iResult == derConstructed;
         iResult = iterator.Next())
    {
        FUZZ_CHECK(iterator.m_pContent >= pData);
        // On recursion pData and uiLength are the parent's content, so checking against them
        // proves containment level by level.
        FUZZ_CHECK(iterator.m_pContent + iterator.m_uiContentLength <= pData + uiLength);
        FUZZ_CHECK(iterator.m_uiPosition <= uiLength);
        if (iResult == derConstructed)
        {
            if (iDepth < MAX_DEPTH)
                WalkLevel(iterator.m_pContent, iterator.m_uiContentLength, iDepth + 1);
        }
        else if (iterator.m_uiTag == DER_TAG_INTEGER)
        {
            uint32_t uiValue = 0;
            // The result is ignored because a refused integer is a valid outcome here.
            iterator.ReadSmallUnsigned(&uiValue);
            CBigInt integer;
            iterator.ReadInteger(integer, RSA_MAX_CERTIFICATE_BITS);
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 16))
        return 0;
    const uint32_t uiLength = (uint32_t)uiSize;
    WalkLevel(pData, uiLength, 0);

    SRSAPublicKey certificateKey;
    if (FindCertificatePublicKey(pData, uiLength, certificateKey))
    {
        FUZZ_CHECK(certificateKey.m_iByteSize >= RSA_MIN_BYTE_SIZE);
        FUZZ_CHECK(certificateKey.m_iByteSize <= (int32_t)RSA_MAX_CERTIFICATE_BITS / 8);
    }
    else
        FUZZ_CHECK(certificateKey.m_iByteSize == 0);

    SDERIterator iterator;
    // The result is not tested, so the key reader also meets input whose first element is faulty.
    iterator.Init(uiLength, pData);
    SRSAPublicKey publicKey;
    if (ParseRSAPublicKey(publicKey, RSA_MAX_CERTIFICATE_BITS, iterator))
        FUZZ_CHECK(publicKey.m_iByteSize >= RSA_MIN_BYTE_SIZE);

    // Starts again at the first byte, wherever the public key reader left the iterator.
    iterator.Init(uiLength, pData);
    SRSAPublicKey keyPublicPart;
    SRSAPrivateKey privateKey;
    if (ParseRSAPrivateKey(keyPublicPart, privateKey, 8192, iterator))
        FUZZ_CHECK(keyPublicPart.m_iByteSize >= RSA_MIN_BYTE_SIZE);
    return 0;
}
