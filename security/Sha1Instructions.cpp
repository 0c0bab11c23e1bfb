// SHA-1 compression with the SHA extensions; only this file's functions are
// compiled for them. One instruction does four rounds, and two more build the
// message schedule four words at a time.
//
// Register layout the instructions expect: A, B, C, D in one register with A
// in the top word; E in the top word of another, added into the first of the
// four schedule words the round instruction takes. The message words go in
// with the first word on top as well.

#include "security/Sha1Instructions.h"

#include <immintrin.h>

#define SHA_TARGET __attribute__((target("sha,sse4.1")))
#define SHA_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace
{
// Groups of four rounds, five groups per round function. Group g >= 4 takes
// the words W[4g..4g+3] = ROL1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]): MSG1
// gives W[t-16] ^ W[t-14], the XOR adds W[t-8], MSG2 adds W[t-3] (from the
// group before, or from its own first words) and rotates. The ring m holds
// the last four groups; m[g & 3] is overwritten with group g.
//
// E for a group is ROL30 of the A from four rounds before, which NEXTE adds
// into the group's first word; the first group takes E itself.
template <int FUNCTION, int FIRST>
SHA_INLINE void RoundGroups(__m128i& abcd, __m128i& previous, __m128i* m, __m128i e)
{
#pragma GCC unroll 5
    for (int g = FIRST; g < FIRST + 5; ++g)
    {
        if (g >= 4)
            m[g & 3] = _mm_sha1msg2_epu32(
                _mm_xor_si128(_mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]), m[(g + 2) & 3]), m[(g + 3) & 3]);
        const __m128i words = g == 0 ? _mm_add_epi32(e, m[0]) : _mm_sha1nexte_epu32(previous, m[g & 3]);
        previous = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, words, FUNCTION);
    }
}
}

SHA_TARGET void Sha1CompressInstructions(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount)
{
    // Reverses all sixteen bytes: big-endian words, the first on top.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    // A..D loaded as memory words 0..3 and turned round: A on top.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pState)), 0x1B);
    __m128i e = _mm_set_epi32((int)pState[4], 0, 0, 0);
    for (; uiCount; --uiCount, pBlocks += 64)
    {
        const __m128i abcdStart = abcd;
        const __m128i eStart = e;
        __m128i m[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pBlocks + 16 * i)), reverse);
        __m128i previous = abcd;
        RoundGroups<0, 0>(abcd, previous, m, e);
        RoundGroups<1, 5>(abcd, previous, m, e);
        RoundGroups<2, 10>(abcd, previous, m, e);
        RoundGroups<3, 15>(abcd, previous, m, e);
        // E after the last round is ROL30 of A four rounds before; NEXTE adds
        // it to the starting E's top word.
        e = _mm_sha1nexte_epu32(previous, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pState), _mm_shuffle_epi32(abcd, 0x1B));
    pState[4] = (uint32_t)_mm_extract_epi32(e, 3);
}
