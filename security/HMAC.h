#pragma once
// HMAC (RFC 2104) over a hash descriptor. The calculator keeps its two keyed
// contexts, so one key authenticates message after message at the cost of a
// context copy each.

#include "foundation/MemBlock.h"
#include "security/Hash.h"

#include <cstdint>

class CHMAC
{
public:
    CHMAC() = default;
    ~CHMAC();
    CHMAC(const CHMAC&) = delete;
    CHMAC& operator=(const CHMAC&) = delete;

    // Binds the algorithm and sizes the block to three of its contexts; the
    // previous content is dropped. Called once, right after construction.
    void SetAlgorithm(const SHashAlgorithm* pAlgorithm);
    // Keys the calculator; may be called again at any time.
    void SetKey(uint32_t uiKeyLength, const void* pKey);
    void Update(uint32_t uiLength, const void* pData);
    // The first uiLength bytes (at most the digest size) of the MAC of all
    // that was absorbed since the last SetKey or Final; ready for the next
    // message under the same key afterwards.
    void Final(uint32_t uiLength, void* pOutput);

    const SHashAlgorithm* GetAlgorithm() const { return m_pAlgorithm; }

private:
    CMemBlockPtr m_Contexts;           // outer, inner, working, side by side
    void* m_pOuter = nullptr;
    void* m_pInner = nullptr;
    void* m_pWorking = nullptr;
    const SHashAlgorithm* m_pAlgorithm = nullptr;
};
