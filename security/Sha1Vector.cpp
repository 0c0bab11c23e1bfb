// SHA-1 compression for processors with AVX2 but without the SHA extensions:
// the message schedule of two blocks at a time in 256-bit registers (one
// block per 128-bit half), W + K stored for the scalar rounds, which then
// only read it. Only this file's functions are compiled for AVX2 and BMI2.

#include "security/Sha1Instructions.h"

#include <immintrin.h>

#define VECTOR_TARGET __attribute__((target("avx2,bmi2")))
#define VECTOR_INLINE __attribute__((target("avx2,bmi2"), always_inline)) inline

namespace
{
VECTOR_INLINE __m256i RotateLeft(__m256i x, int n)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

VECTOR_INLINE uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

// W + K of the 80 rounds as 20 groups of eight words: the four of block 0,
// then the four of block 1.
struct SSchedule
{
    alignas(32) uint32_t m_Words[20 * 8];
};

// Groups of four words, W[t..t+3] with t = 4g, each 128-bit half in memory
// order (W[t] in the lowest word).
// - Groups 4 to 7: W[t] = ROL1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). The
//   top word needs W[t] of its own group: it is computed without it, then
//   ROL1 of the finished W[t] is XORed in (ROL1 distributes over XOR).
// - Groups 8 to 19: W[t] = ROL2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), the
//   recurrence applied to itself, which holds from t = 32 and reaches back
//   at least six words, so no group needs its own words.
VECTOR_TARGET void ScheduleTwo(const uint8_t* pFirst, const uint8_t* pSecond, SSchedule& schedule)
{
    const __m256i byteSwap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                              5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i m[20];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g)
    {
        const __m256i words = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pFirst + 16 * g))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSecond + 16 * g)), 1);
        m[g] = _mm256_shuffle_epi8(words, byteSwap);
    }
#pragma GCC unroll 4
    for (int g = 4; g < 8; ++g)
    {
        const __m256i back3 = _mm256_srli_si256(m[g - 1], 4);            // W[t-3], W[t-2], W[t-1], 0
        const __m256i back14 = _mm256_alignr_epi8(m[g - 3], m[g - 4], 8); // W[t-14] .. W[t-11]
        __m256i x = _mm256_xor_si256(_mm256_xor_si256(back3, m[g - 2]), _mm256_xor_si256(back14, m[g - 4]));
        x = RotateLeft(x, 1);
        m[g] = _mm256_xor_si256(x, RotateLeft(_mm256_slli_si256(x, 12), 1));
    }
#pragma GCC unroll 12
    for (int g = 8; g < 20; ++g)
    {
        const __m256i back6 = _mm256_alignr_epi8(m[g - 1], m[g - 2], 8);  // W[t-6] .. W[t-3]
        const __m256i x = _mm256_xor_si256(_mm256_xor_si256(back6, m[g - 4]), _mm256_xor_si256(m[g - 7], m[g - 8]));
        m[g] = RotateLeft(x, 2);
    }
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g)
        _mm256_store_si256(reinterpret_cast<__m256i*>(schedule.m_Words + 8 * g),
                           _mm256_add_epi32(m[g], _mm256_set1_epi32((int)K[g / 5])));
}

#define WK(t) pWK[((t) >> 2) * 8 + ((t) & 3)]
// A comes from the round before, B to E from older ones: E, W + K and the
// round function go together first, so that only one addition waits on A.
#define ROUND_CHOOSE(a, b, c, d, e, t) e += WK(t) + (d ^ (b & (c ^ d))); e += RotateLeft(a, 5); b = RotateLeft(b, 30)
#define ROUND_PARITY(a, b, c, d, e, t) e += WK(t) + (b ^ c ^ d); e += RotateLeft(a, 5); b = RotateLeft(b, 30)
#define ROUND_MAJORITY(a, b, c, d, e, t) e += WK(t) + ((b & c) + (d & (b ^ c))); e += RotateLeft(a, 5); b = RotateLeft(b, 30)
#define FIVE_ROUNDS(R, t)        \
    R(a, b, c, d, e, (t) + 0);   \
    R(e, a, b, c, d, (t) + 1);   \
    R(d, e, a, b, c, (t) + 2);   \
    R(c, d, e, a, b, (t) + 3);   \
    R(b, c, d, e, a, (t) + 4)
#define TWENTY_ROUNDS(R, t)  \
    FIVE_ROUNDS(R, (t));      \
    FIVE_ROUNDS(R, (t) + 5);  \
    FIVE_ROUNDS(R, (t) + 10); \
    FIVE_ROUNDS(R, (t) + 15)

// The 80 rounds of one block from its W + K (every eighth group of four).
VECTOR_INLINE void Rounds(uint32_t* pState, const uint32_t* pWK)
{
    uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3], e = pState[4];
    TWENTY_ROUNDS(ROUND_CHOOSE, 0);
    TWENTY_ROUNDS(ROUND_PARITY, 20);
    TWENTY_ROUNDS(ROUND_MAJORITY, 40);
    TWENTY_ROUNDS(ROUND_PARITY, 60);
    pState[0] += a;
    pState[1] += b;
    pState[2] += c;
    pState[3] += d;
    pState[4] += e;
}
}

VECTOR_TARGET void Sha1CompressVector(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount)
{
    SSchedule schedule;
    for (; uiCount >= 2; uiCount -= 2, pBlocks += 128)
    {
        ScheduleTwo(pBlocks, pBlocks + 64, schedule);
        Rounds(pState, schedule.m_Words);
        Rounds(pState, schedule.m_Words + 4);
    }
    if (uiCount)
    {
        ScheduleTwo(pBlocks, pBlocks, schedule);
        Rounds(pState, schedule.m_Words);
    }
}
