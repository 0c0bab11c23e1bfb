// AES with the S-box held in vector registers (AVX-512 VBMI byte permutes)
// and MixColumns computed with GF(2^8) multiplies (GFNI), four blocks per
// register. Where the processor has these but no AES instructions (or they
// are switched off), it replaces the round tables: it is several times faster
// and, with no table in memory, its timing does not depend on the key or the
// data.

#include "security/AESVector.h"

#include "foundation/TraceFrame.h"

#include <immintrin.h>

#define AES_VECTOR __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))
#define AES_VECTOR_INLINE __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"), always_inline)) inline

namespace
{
// The all-lanes forms of these intrinsics start from an undefined register,
// which the compiler reports as uninitialised; the zero-masked forms do not.
AES_VECTOR_INLINE __m512i Broadcast(__m128i x) { return _mm512_maskz_broadcast_i32x4(0xFFFF, x); }
// The count is a template argument: the rotate instruction takes it as an
// immediate, and some compilers insist on a literal even after inlining.
template <int BITS>
AES_VECTOR_INLINE __m512i RotateRight(__m512i x)
{
    return _mm512_maskz_ror_epi32(0xFFFF, x, BITS);
}

struct SBoxRegisters
{
    __m512i m_Quarter[4];
};

AES_VECTOR_INLINE SBoxRegisters LoadBox(const uint8_t* pBox)
{
    SBoxRegisters box;
    for (int i = 0; i < 4; ++i)
        box.m_Quarter[i] = _mm512_loadu_si512(pBox + 64 * i);
    return box;
}

// 256-entry byte lookup: two 128-entry permutes, chosen by the top bit.
AES_VECTOR_INLINE __m512i Substitute(const SBoxRegisters& box, __m512i x)
{
    const __m512i low = _mm512_permutex2var_epi8(box.m_Quarter[0], x, box.m_Quarter[1]);
    const __m512i high = _mm512_permutex2var_epi8(box.m_Quarter[2], x, box.m_Quarter[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

AES_VECTOR_INLINE __m512i Multiply(__m512i x, int iFactor) { return _mm512_gf2p8mul_epi8(x, _mm512_set1_epi8((char)iFactor)); }

// Bytes in memory order: byte 4c + r is row r of column c.
AES_VECTOR_INLINE __m512i ShiftRowsPattern()
{
    return Broadcast(_mm_setr_epi8(0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11));
}

AES_VECTOR_INLINE __m512i InverseShiftRowsPattern()
{
    return Broadcast(_mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
}

// b_r = 2 a_r ^ 3 a_(r+1) ^ a_(r+2) ^ a_(r+3) within each column word.
AES_VECTOR_INLINE __m512i MixColumns(__m512i a)
{
    __m512i b = _mm512_xor_si512(Multiply(a, 2), RotateRight<8>(Multiply(a, 3)));
    return _mm512_ternarylogic_epi32(b, RotateRight<16>(a), RotateRight<24>(a), 0x96);
}

// b_r = 14 a_r ^ 11 a_(r+1) ^ 13 a_(r+2) ^ 9 a_(r+3).
AES_VECTOR_INLINE __m512i InverseMixColumns(__m512i a)
{
    const __m512i b = _mm512_xor_si512(Multiply(a, 14), RotateRight<8>(Multiply(a, 11)));
    return _mm512_ternarylogic_epi32(b, RotateRight<16>(Multiply(a, 13)), RotateRight<24>(Multiply(a, 9)), 0x96);
}

// Round keys from the big-endian schedule words, in memory order, one copy
// per 128-bit lane.
AES_VECTOR void LoadRoundKeys(const uint32_t* pSchedule, int iRounds, __m512i* pKeys)
{
    const __m128i byteSwap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (int i = 0; i <= iRounds; ++i)
    {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSchedule + 4 * i));
        pKeys[i] = Broadcast(_mm_shuffle_epi8(words, byteSwap));
    }
}

template <int LANES>
AES_VECTOR_INLINE void DecryptRegisters(__m512i* s, const __m512i* pKeys, int iRounds, const SBoxRegisters& box)
{
    const __m512i pattern = InverseShiftRowsPattern();
    for (int n = 0; n < LANES; ++n)
        s[n] = _mm512_xor_si512(s[n], pKeys[0]);
    for (int round = 1; round < iRounds; ++round)
        for (int n = 0; n < LANES; ++n)
            s[n] = _mm512_xor_si512(InverseMixColumns(Substitute(box, _mm512_shuffle_epi8(s[n], pattern))), pKeys[round]);
    for (int n = 0; n < LANES; ++n)
        s[n] = _mm512_xor_si512(Substitute(box, _mm512_shuffle_epi8(s[n], pattern)), pKeys[iRounds]);
}
}

AES_VECTOR void AESVectorDecryptBlocks(const uint32_t* pSchedule, int iRounds, const uint8_t* pInverseBox,
                                       const uint8_t* pIn, uint8_t* pOut, uint32_t uiBlocks)
{
    __m512i keys[15];
    LoadRoundKeys(pSchedule, iRounds, keys);
    const SBoxRegisters box = LoadBox(pInverseBox);
    for (; uiBlocks >= 16; uiBlocks -= 16, pIn += 256, pOut += 256)
    {
        __m512i s[4];
        for (int n = 0; n < 4; ++n)
            s[n] = _mm512_loadu_si512(pIn + 64 * n);
        DecryptRegisters<4>(s, keys, iRounds, box);
        for (int n = 0; n < 4; ++n)
            _mm512_storeu_si512(pOut + 64 * n, s[n]);
    }
    for (; uiBlocks; )
    {
        const uint32_t uiCount = uiBlocks < 4 ? uiBlocks : 4;
        const __mmask64 mask = uiCount == 4 ? ~0ull : (1ull << (16 * uiCount)) - 1;
        __m512i s[1] = {_mm512_maskz_loadu_epi8(mask, pIn)};
        DecryptRegisters<1>(s, keys, iRounds, box);
        _mm512_mask_storeu_epi8(pOut, mask, s[0]);
        uiBlocks -= uiCount;
        pIn += 16 * uiCount;
        pOut += 16 * uiCount;
    }
}

AES_VECTOR void AESVectorEncryptCBC(const uint32_t* pSchedule, int iRounds, const uint8_t* pBox, uint8_t* pChain,
                                    const uint8_t* pIn, uint8_t* pOut, uint32_t uiBlocks)
{
    __m512i keys[15];
    LoadRoundKeys(pSchedule, iRounds, keys);
    const SBoxRegisters box = LoadBox(pBox);
    const __m512i pattern = ShiftRowsPattern();
    constexpr __mmask64 BLOCK = 0xFFFF;
    __m512i chain = _mm512_maskz_loadu_epi8(BLOCK, pChain);
    for (; uiBlocks; --uiBlocks, pIn += 16, pOut += 16)
    {
        __m512i s = _mm512_ternarylogic_epi32(chain, _mm512_maskz_loadu_epi8(BLOCK, pIn), keys[0], 0x96);
        for (int round = 1; round < iRounds; ++round)
            s = _mm512_xor_si512(MixColumns(_mm512_shuffle_epi8(Substitute(box, s), pattern)), keys[round]);
        chain = _mm512_xor_si512(_mm512_shuffle_epi8(Substitute(box, s), pattern), keys[iRounds]);
        _mm512_mask_storeu_epi8(pOut, BLOCK, chain);
    }
    _mm512_mask_storeu_epi8(pChain, BLOCK, chain);
}
