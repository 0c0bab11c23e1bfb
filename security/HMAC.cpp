/*
 * Computes keyed message digests over whichever hash the descriptor supplies. SetAlgorithm must
 * come first, as it lays out three contexts in one block; SetKey then prepares the outer and inner
 * ones, Update feeds the working one, and Final joins them and reloads the working context for the
 * next message. Contexts are copied as raw bytes, so a hash used here needs a context that
 * survives memcpy.
 */
#include "security/HMAC.h"

#include "foundation/TraceFrame.h"
#include "security/CryptoFatal.h"

#include <string.h>

#include <cstring>

namespace
{
// Sizes of the stack buffers in SetKey and Final; a descriptor that would overrun them ends the
// process.
constexpr uint32_t MAX_BLOCK = 128;
constexpr uint32_t MAX_DIGEST = 64;
}

CHMAC::~CHMAC()
{
    // The keyed contexts are as good as the key.
    if (m_Contexts.GetData())
        explicit_bzero(m_Contexts.GetData(), m_Contexts.GetSize());
}

void CHMAC::SetAlgorithm(const SHashAlgorithm* pAlgorithm)
{
    TRACE_FRAME("HMAC::SetAlgorithm");
    TRACE_WATCH(pAlgorithm->m_szName);
    if (m_Contexts.GetData())
        explicit_bzero(m_Contexts.GetData(), m_Contexts.GetSize());
    m_Contexts.Free();
    const uint32_t uiSize = pAlgorithm->m_uiContextSize;
    uint8_t* pData = m_Contexts.Reallocate(3ull * uiSize);
    if (!pData)
        CryptoFatalError("invalid allocation");
    m_pAlgorithm = pAlgorithm;
    m_pOuter = pData;
    m_pInner = pData + uiSize;
    m_pWorking = pData + 2 * uiSize;
    // Never leave the contexts uninitialised: until SetKey, the key is empty.
    SetKey(0, nullptr);
}

void CHMAC::SetKey(uint32_t uiKeyLength, const void* pKey)
{
    TRACE_FRAME("HMAC::SetKey");
    TRACE_WATCH(uiKeyLength);
    const SHashAlgorithm* pAlgorithm = m_pAlgorithm;
    if (!pAlgorithm)
        CryptoFatalError("HMAC used without an algorithm");
    const uint32_t uiBlock = pAlgorithm->m_uiBlockSize;
    if (uiBlock > MAX_BLOCK)
        CryptoFatalError("invalid allocation");
    pAlgorithm->Init(m_pOuter);
    pAlgorithm->Init(m_pInner);
    uint8_t hashedKey[MAX_DIGEST];
    // A key longer than one block is replaced by its digest. The working context serves as scratch
    // for this, since it is overwritten from the inner one below.
    if (uiKeyLength > uiBlock)
    {
        if (pAlgorithm->m_uiDigestSize > MAX_DIGEST)
            CryptoFatalError("invalid allocation");
        pAlgorithm->Init(m_pWorking);
        pAlgorithm->Update(m_pWorking, uiKeyLength, pKey);
        pAlgorithm->Final(m_pWorking, pAlgorithm->m_uiDigestSize, hashedKey);
        pKey = hashedKey;
        uiKeyLength = pAlgorithm->m_uiDigestSize;
    }
    const uint8_t* pKeyBytes = static_cast<const uint8_t*>(pKey);
    uint8_t pad[MAX_BLOCK];
    // Bytes past the end of the key keep the bare pad value, as if the key were filled up with
    // zeros. An empty key runs neither loop, so a null pKey is not read.
    memset(pad, 0x5C, uiBlock);
    for (uint32_t i = 0; i < uiKeyLength; ++i)
        pad[i] ^= pKeyBytes[i];
    pAlgorithm->Update(m_pOuter, uiBlock, pad);
    memset(pad, 0x36, uiBlock);
    for (uint32_t i = 0; i < uiKeyLength; ++i)
        pad[i] ^= pKeyBytes[i];
    pAlgorithm->Update(m_pInner, uiBlock, pad);
    memcpy(m_pWorking, m_pInner, pAlgorithm->m_uiContextSize);
    explicit_bzero(pad, sizeof(pad));
    explicit_bzero(hashedKey, sizeof(hashedKey));
}

void CHMAC::Update(uint32_t uiLength, const void* pData)
{
    if (!m_pAlgorithm)
        CryptoFatalError("HMAC used without an algorithm");
    m_pAlgorithm->Update(m_pWorking, uiLength, pData);
}

void CHMAC::Final(uint32_t uiLength, void* pOutput)
{
    TRACE_FRAME("HMAC::Final");
    TRACE_WATCH(uiLength);
    const SHashAlgorithm* pAlgorithm = m_pAlgorithm;
    if (!pAlgorithm)
        CryptoFatalError("HMAC used without an algorithm");
    const uint32_t uiDigest = pAlgorithm->m_uiDigestSize;
    if (uiDigest > MAX_DIGEST)
        CryptoFatalError("invalid allocation");
    uint8_t innerDigest[MAX_DIGEST];
    pAlgorithm->Final(m_pWorking, uiDigest, innerDigest);
    memcpy(m_pWorking, m_pOuter, pAlgorithm->m_uiContextSize);
    // The outer hash takes the full inner digest even when the caller wants fewer bytes; only the
    // output is cut.
    pAlgorithm->Update(m_pWorking, uiDigest, innerDigest);
    pAlgorithm->Final(m_pWorking, uiLength < uiDigest ? uiLength : uiDigest, pOutput);
    memcpy(m_pWorking, m_pInner, pAlgorithm->m_uiContextSize);
}
