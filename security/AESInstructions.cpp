// AES-128/192/256 with the AES instructions. Only the functions in here are
// compiled for them (target attributes), so the rest of the build runs on any
// x86-64; AES.cpp calls in only where the processor has them.
//
// CBC encryption is serial: each block waits for the one before, so its speed
// is the latency of the rounds. CBC decryption is not: eight blocks go
// through the rounds side by side, which keeps the AES unit busy.

#include "security/AESInstructions.h"

#include <immintrin.h>

#define AES_TARGET __attribute__((target("aes,sse4.1")))
#define AES_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline

namespace
{
// The running XOR of the four words, w0, w0^w1, w0^w1^w2, w0^w1^w2^w3: the
// part of the next round key that comes from the previous one.
AES_INLINE __m128i PrefixXor(__m128i key)
{
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, _mm_slli_si128(key, 4));
}

// The key-generation assist computes SubWord and RotWord ^ rcon of the
// second and fourth words; the round constant has to be an immediate.
template <int RCON>
AES_INLINE __m128i NextKey128(__m128i key)
{
    // Word 3 of the assist: RotWord(SubWord(w3)) ^ rcon, in every word.
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, RCON), 0xFF);
    return _mm_xor_si128(PrefixXor(key), assist);
}

// AES-256 alternates two steps: the even keys as above from the key two
// back and the odd one; the odd keys from SubWord of the even one's last word
// (word 2 of the assist), without rotation or constant.
template <int RCON>
AES_INLINE __m128i NextEvenKey256(__m128i twoBack, __m128i previous)
{
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(previous, RCON), 0xFF);
    return _mm_xor_si128(PrefixXor(twoBack), assist);
}

AES_INLINE __m128i NextOddKey256(__m128i twoBack, __m128i previous)
{
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(previous, 0), 0xAA);
    return _mm_xor_si128(PrefixXor(twoBack), assist);
}

AES_INLINE __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
AES_INLINE void Store(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

template <int ROUNDS>
AES_INLINE void LoadKeys(const uint8_t* pRoundKeys, __m128i* pKeys)
{
#pragma GCC unroll 15
    for (int i = 0; i <= ROUNDS; ++i)
        pKeys[i] = Load(pRoundKeys + 16 * i);
}

template <int ROUNDS>
AES_TARGET void EncryptCBC(const uint8_t* pRoundKeys, uint8_t* pChain, const uint8_t* pIn, uint8_t* pOut,
                           uint32_t uiBlocks)
{
    __m128i keys[ROUNDS + 1];
    LoadKeys<ROUNDS>(pRoundKeys, keys);
    __m128i chain = Load(pChain);
    for (; uiBlocks; --uiBlocks, pIn += 16, pOut += 16)
    {
        // The input and the first round key meet off the chain's path.
        chain = _mm_xor_si128(chain, _mm_xor_si128(Load(pIn), keys[0]));
#pragma GCC unroll 14
        for (int round = 1; round < ROUNDS; ++round)
            chain = _mm_aesenc_si128(chain, keys[round]);
        chain = _mm_aesenclast_si128(chain, keys[ROUNDS]);
        Store(pOut, chain);
    }
    Store(pChain, chain);
}

constexpr uint32_t LANES = 8;

template <int ROUNDS>
AES_TARGET void DecryptCBC(const uint8_t* pRoundKeys, uint8_t* pChain, const uint8_t* pIn, uint8_t* pOut,
                           uint32_t uiBlocks)
{
    __m128i keys[ROUNDS + 1];
    LoadKeys<ROUNDS>(pRoundKeys, keys);
    __m128i chain = Load(pChain);
    // All eight ciphertext blocks are read before any plaintext is written,
    // so decrypting in place needs no scratch space.
    for (; uiBlocks >= LANES; uiBlocks -= LANES, pIn += 16 * LANES, pOut += 16 * LANES)
    {
        __m128i cipher[LANES];
        __m128i state[LANES];
#pragma GCC unroll 8
        for (uint32_t n = 0; n < LANES; ++n)
        {
            cipher[n] = Load(pIn + 16 * n);
            state[n] = _mm_xor_si128(cipher[n], keys[0]);
        }
#pragma GCC unroll 14
        for (int round = 1; round < ROUNDS; ++round)
        {
#pragma GCC unroll 8
            for (uint32_t n = 0; n < LANES; ++n)
                state[n] = _mm_aesdec_si128(state[n], keys[round]);
        }
#pragma GCC unroll 8
        for (uint32_t n = 0; n < LANES; ++n)
        {
            const __m128i previous = n == 0 ? chain : cipher[n - 1];
            Store(pOut + 16 * n, _mm_aesdeclast_si128(state[n], _mm_xor_si128(keys[ROUNDS], previous)));
        }
        chain = cipher[LANES - 1];
    }
    for (; uiBlocks; --uiBlocks, pIn += 16, pOut += 16)
    {
        const __m128i cipher = Load(pIn);
        __m128i state = _mm_xor_si128(cipher, keys[0]);
#pragma GCC unroll 14
        for (int round = 1; round < ROUNDS; ++round)
            state = _mm_aesdec_si128(state, keys[round]);
        Store(pOut, _mm_aesdeclast_si128(state, _mm_xor_si128(keys[ROUNDS], chain)));
        chain = cipher;
    }
    Store(pChain, chain);
}
}

AES_TARGET int AESInstructionsExpandKey(const uint8_t* pKey, uint32_t uiKeyLength, uint8_t* pRoundKeys)
{
    __m128i keys[15];
    if (uiKeyLength == 16)
    {
        keys[0] = Load(pKey);
        keys[1] = NextKey128<0x01>(keys[0]);
        keys[2] = NextKey128<0x02>(keys[1]);
        keys[3] = NextKey128<0x04>(keys[2]);
        keys[4] = NextKey128<0x08>(keys[3]);
        keys[5] = NextKey128<0x10>(keys[4]);
        keys[6] = NextKey128<0x20>(keys[5]);
        keys[7] = NextKey128<0x40>(keys[6]);
        keys[8] = NextKey128<0x80>(keys[7]);
        keys[9] = NextKey128<0x1B>(keys[8]);
        keys[10] = NextKey128<0x36>(keys[9]);
        for (int i = 0; i <= 10; ++i)
            Store(pRoundKeys + 16 * i, keys[i]);
        return 10;
    }
    if (uiKeyLength == 32)
    {
        keys[0] = Load(pKey);
        keys[1] = Load(pKey + 16);
        keys[2] = NextEvenKey256<0x01>(keys[0], keys[1]);
        keys[3] = NextOddKey256(keys[1], keys[2]);
        keys[4] = NextEvenKey256<0x02>(keys[2], keys[3]);
        keys[5] = NextOddKey256(keys[3], keys[4]);
        keys[6] = NextEvenKey256<0x04>(keys[4], keys[5]);
        keys[7] = NextOddKey256(keys[5], keys[6]);
        keys[8] = NextEvenKey256<0x08>(keys[6], keys[7]);
        keys[9] = NextOddKey256(keys[7], keys[8]);
        keys[10] = NextEvenKey256<0x10>(keys[8], keys[9]);
        keys[11] = NextOddKey256(keys[9], keys[10]);
        keys[12] = NextEvenKey256<0x20>(keys[10], keys[11]);
        keys[13] = NextOddKey256(keys[11], keys[12]);
        keys[14] = NextEvenKey256<0x40>(keys[12], keys[13]);
        for (int i = 0; i <= 14; ++i)
            Store(pRoundKeys + 16 * i, keys[i]);
        return 14;
    }
    return 0;
}

// The decryption instructions take round keys in reverse order with
// InvMixColumns applied to all but the first and the last.
AES_TARGET void AESInstructionsInvertKeys(uint8_t* pRoundKeys, int iRounds)
{
    __m128i keys[15] = {};
    for (int i = 0; i <= iRounds; ++i)
        keys[i] = Load(pRoundKeys + 16 * i);
    Store(pRoundKeys, keys[iRounds]);
    for (int i = 1; i < iRounds; ++i)
        Store(pRoundKeys + 16 * i, _mm_aesimc_si128(keys[iRounds - i]));
    Store(pRoundKeys + 16 * iRounds, keys[0]);
}

void AESInstructionsEncryptCBC(const uint8_t* pRoundKeys, int iRounds, uint8_t* pChain, const uint8_t* pIn,
                               uint8_t* pOut, uint32_t uiBlocks)
{
    if (iRounds == 10)
        EncryptCBC<10>(pRoundKeys, pChain, pIn, pOut, uiBlocks);
    else if (iRounds == 14)
        EncryptCBC<14>(pRoundKeys, pChain, pIn, pOut, uiBlocks);
    else
        EncryptCBC<12>(pRoundKeys, pChain, pIn, pOut, uiBlocks);
}

void AESInstructionsDecryptCBC(const uint8_t* pRoundKeys, int iRounds, uint8_t* pChain, const uint8_t* pIn,
                               uint8_t* pOut, uint32_t uiBlocks)
{
    if (iRounds == 10)
        DecryptCBC<10>(pRoundKeys, pChain, pIn, pOut, uiBlocks);
    else if (iRounds == 14)
        DecryptCBC<14>(pRoundKeys, pChain, pIn, pOut, uiBlocks);
    else
        DecryptCBC<12>(pRoundKeys, pChain, pIn, pOut, uiBlocks);
}
