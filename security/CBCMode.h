#pragma once
// CBC chaining shared by the block encoders (internal to the security
// library). Block functions come in as callables: EncryptBlock(in, out) for
// one block, DecryptBlocks(in, out, count) for several.

#include <cstdint>
#include <cstring>

namespace cbc
{
// dst = a ^ b over one block, for buffers of any alignment.
template <uint32_t BLOCK>
inline void XorBlock(uint8_t* pDst, const uint8_t* pA, const uint8_t* pB)
{
    static_assert(BLOCK % 8 == 0);
    for (uint32_t i = 0; i < BLOCK; i += 8)
    {
        uint64_t a, b;
        memcpy(&a, pA + i, 8);
        memcpy(&b, pB + i, 8);
        a ^= b;
        memcpy(pDst + i, &a, 8);
    }
}

template <uint32_t BLOCK, typename EncryptBlock>
inline void Encrypt(uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength, EncryptBlock encrypt)
{
    for (uint32_t uiBlocks = uiLength / BLOCK; uiBlocks; --uiBlocks, pInput += BLOCK, pOutput += BLOCK)
    {
        XorBlock<BLOCK>(pChain, pChain, pInput);
        encrypt(pChain, pOutput);
        memcpy(pChain, pOutput, BLOCK);
    }
}

constexpr uint32_t SCRATCH_SIZE = 512;

template <uint32_t BLOCK, typename DecryptBlocks>
inline void Decrypt(uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength, DecryptBlocks decrypt)
{
    uint32_t uiBlocks = uiLength / BLOCK;
    if (uiBlocks == 0)
        return;
    if (pInput != pOutput)
    {
        decrypt(pInput, pOutput, uiBlocks);
        XorBlock<BLOCK>(pOutput, pOutput, pChain);
        for (uint32_t i = 1; i < uiBlocks; ++i)
            XorBlock<BLOCK>(pOutput + i * BLOCK, pOutput + i * BLOCK, pInput + (i - 1) * BLOCK);
        memcpy(pChain, pInput + (uiBlocks - 1) * BLOCK, BLOCK);
        return;
    }
    // In place: each chunk is decrypted into scratch space, then written back
    // from its last block down so every ciphertext block is still there when
    // the block after it needs it.
    constexpr uint32_t CHUNK_BLOCKS = (SCRATCH_SIZE - SCRATCH_SIZE % BLOCK) / BLOCK;
    static_assert(BLOCK <= 32 && CHUNK_BLOCKS * BLOCK <= SCRATCH_SIZE, "scratch buffer too small");
    uint8_t scratch[SCRATCH_SIZE];
    uint8_t* pData = pOutput;
    while (uiBlocks)
    {
        const uint32_t uiCount = uiBlocks < CHUNK_BLOCKS ? uiBlocks : CHUNK_BLOCKS;
        decrypt(pData, scratch, uiCount);
        uint8_t saved[BLOCK];
        memcpy(saved, pChain, BLOCK);
        memcpy(pChain, pData + (uiCount - 1) * BLOCK, BLOCK);
        for (uint32_t i = uiCount - 1; i > 0; --i)
            XorBlock<BLOCK>(pData + i * BLOCK, scratch + i * BLOCK, pData + (i - 1) * BLOCK);
        XorBlock<BLOCK>(pData, scratch, saved);
        pData += uiCount * BLOCK;
        uiBlocks -= uiCount;
    }
}
}
