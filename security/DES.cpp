// Triple DES in CBC mode (FIPS 46-3 block function, EDE with three keys).
//
// The halves are kept rotated left by one bit, so the expansion E reduces to
// two XORs with the round key and eight lookups in combined
// substitution-permutation tables. All tables are generated at compile time
// from the standard's permutations and S-boxes.

#include "security/BlockCipher.h"

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "security/CBCMode.h"
#include "security/CryptoFatal.h"

#include <array>
#include <cstring>
#include <string.h>

namespace
{
constexpr uint8_t IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                            62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                            57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                            61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t SBOX[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Bit positions: DES numbers bits from 1 at the most significant end.

// A 64-bit permutation as sixteen nibble tables: source[q] is the input
// position that output position q takes.
using NibbleTables = std::array<std::array<uint64_t, 16>, 16>;

constexpr NibbleTables MakeNibbleTables(const std::array<int, 64>& source)
{
    NibbleTables tables{};
    for (int q = 0; q < 64; ++q)
    {
        const int p = source[q];
        for (int v = 0; v < 16; ++v)
            if ((v >> (p % 4)) & 1)
                tables[p / 4][v] |= 1ull << q;
    }
    return tables;
}

// Position of the same bit after (+1) or before (-1) rotating its 32-bit half left by one.
constexpr int RotateInHalf(int p, int iBy)
{
    const int base = p & 32;
    return base + ((p - base + iBy + 32) & 31);
}

// Initial permutation producing the rotated halves (L in the high word).
constexpr NibbleTables MakeInitialPermutation()
{
    std::array<int, 64> source{};
    for (int q = 0; q < 64; ++q)
    {
        const int plain = RotateInHalf(q, -1);          // stored bit q is plain bit q-1
        source[q] = 64 - IP[64 - plain - 1];
    }
    return MakeNibbleTables(source);
}

// Final permutation taking the rotated halves (R16 in the high word).
constexpr NibbleTables MakeFinalPermutation()
{
    int inverse[64] = {};
    for (int i = 0; i < 64; ++i)
        inverse[IP[i] - 1] = i + 1;
    std::array<int, 64> source{};
    for (int q = 0; q < 64; ++q)
    {
        const int plain = 64 - inverse[64 - q - 1];
        source[q] = RotateInHalf(plain, +1);
    }
    return MakeNibbleTables(source);
}

// SP[i][x]: S-box i on the 6-bit group x, permuted by P and rotated left by one.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSPTables()
{
    std::array<std::array<uint32_t, 64>, 8> tables{};
    for (int i = 0; i < 8; ++i)
        for (int x = 0; x < 64; ++x)
        {
            const int row = ((x >> 4) & 2) | (x & 1);
            const int column = (x >> 1) & 15;
            const uint32_t pre = (uint32_t)SBOX[i][row][column] << (28 - 4 * i);
            uint32_t permuted = 0;
            for (int j = 0; j < 32; ++j)
                if ((pre >> (32 - P[j])) & 1)
                    permuted |= 1u << (31 - j);
            tables[i][x] = (permuted << 1) | (permuted >> 31);
        }
    return tables;
}

constexpr NibbleTables INITIAL = MakeInitialPermutation();
constexpr NibbleTables FINAL = MakeFinalPermutation();
alignas(64) constexpr std::array<std::array<uint32_t, 64>, 8> SP = MakeSPTables();

inline uint64_t Permute(const NibbleTables& tables, uint64_t x)
{
    uint64_t out = 0;
    for (int j = 0; j < 16; ++j)
        out |= tables[j][(x >> (4 * j)) & 15];
    return out;
}

inline uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t RoundFunction(uint32_t r, const uint32_t* pKey)
{
    uint32_t w = RotateRight(r, 4) ^ pKey[0];
    uint32_t f = SP[0][(w >> 24) & 63] | SP[2][(w >> 16) & 63] | SP[4][(w >> 8) & 63] | SP[6][w & 63];
    w = r ^ pKey[1];
    f |= SP[1][(w >> 24) & 63] | SP[3][(w >> 16) & 63] | SP[5][(w >> 8) & 63] | SP[7][w & 63];
    return f;
}

// Sixteen rounds without the final swap: (l, r) end as (L16, R16).
inline void SixteenRounds(uint32_t& l, uint32_t& r, const uint32_t (*pKeys)[2])
{
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2)
    {
        l ^= RoundFunction(r, pKeys[i]);
        r ^= RoundFunction(l, pKeys[i + 1]);
    }
}

// The 16 round keys of one DES key, in encryption order, each as two words
// holding the 6-bit groups for S-boxes 1,3,5,7 and 2,4,6,8.
void DesKeySchedule(const uint8_t* pKey, uint32_t (*pRoundKeys)[2])
{
    uint64_t key = 0;
    for (int i = 0; i < 8; ++i)
        key = (key << 8) | pKey[i];
    uint32_t c = 0, d = 0;                 // 28 bits each, bit 1 most significant
    for (int i = 0; i < 28; ++i)
    {
        c = (c << 1) | (uint32_t)((key >> (64 - PC1[i])) & 1);
        d = (d << 1) | (uint32_t)((key >> (64 - PC1[28 + i])) & 1);
    }
    for (int round = 0; round < 16; ++round)
    {
        for (int s = 0; s < SHIFTS[round]; ++s)
        {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        const uint64_t cd = ((uint64_t)c << 28) | d;
        uint32_t groups[8] = {};
        for (int j = 0; j < 48; ++j)
            groups[j / 6] = (groups[j / 6] << 1) | (uint32_t)((cd >> (56 - PC2[j])) & 1);
        pRoundKeys[round][0] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
        pRoundKeys[round][1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
    }
}


// The three schedules in the order they are applied, each already in the
// order (forward or reversed) of its stage.
inline void TripleBlock(const uint32_t (*pKeys)[16][2], const uint8_t* pInput, uint8_t* pOutput)
{
    const uint64_t x = Permute(INITIAL, ReadUInt64BE(pInput));
    uint32_t l = (uint32_t)(x >> 32), r = (uint32_t)x;
    SixteenRounds(l, r, pKeys[0]);
    SixteenRounds(r, l, pKeys[1]);
    SixteenRounds(l, r, pKeys[2]);
    WriteUInt64BE(Permute(FINAL, ((uint64_t)r << 32) | l), pOutput);
}
}

C3DESEncoderBase::~C3DESEncoderBase()
{
    explicit_bzero(m_RoundKeys, sizeof(m_RoundKeys));
    explicit_bzero(m_IV, sizeof(m_IV));
}

void C3DESEncoderBase::SetKeyAndIVImpl(const uint8_t* pKey, const uint8_t* pIV)
{
    TRACE_FRAME("3DES::SetKeyAndIV");
    TRACE_WATCH(m_iDirection);
    uint32_t schedules[3][16][2];
    for (int i = 0; i < 3; ++i)
        DesKeySchedule(pKey + 8 * i, schedules[i]);
    // Encrypting: E(K1) D(K2) E(K3); decrypting: D(K3) E(K2) D(K1). A DES
    // decryption is the encryption rounds with the keys in reverse order.
    const int order[3] = {m_iDirection == 1 ? 0 : 2, 1, m_iDirection == 1 ? 2 : 0};
    const bool reversed[3] = {m_iDirection != 1, m_iDirection == 1, m_iDirection != 1};
    for (int stage = 0; stage < 3; ++stage)
        for (int round = 0; round < 16; ++round)
        {
            const int from = reversed[stage] ? 15 - round : round;
            m_RoundKeys[stage][round][0] = schedules[order[stage]][from][0];
            m_RoundKeys[stage][round][1] = schedules[order[stage]][from][1];
        }
    explicit_bzero(schedules, sizeof(schedules));
    memcpy(m_IV, pIV, 8);
}

void C3DESEncoderBase::ProcessImpl(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength)
{
    TRACE_FRAME("3DES::Process");
    TRACE_WATCH(uiLength);
    const uint32_t (*pKeys)[16][2] = m_RoundKeys;
    auto block = [pKeys](const uint8_t* pIn, uint8_t* pOut) { TripleBlock(pKeys, pIn, pOut); };
    if (m_iDirection == 1)
        cbc::Encrypt<8>(m_IV, pInput, pOutput, uiLength, block);
    else if (m_iDirection == 0)
        cbc::Decrypt<8>(m_IV, pInput, pOutput, uiLength, [&block](const uint8_t* pIn, uint8_t* pOut, uint32_t uiBlocks) {
            for (uint32_t i = 0; i < uiBlocks; ++i)
                block(pIn + 8 * i, pOut + 8 * i);
        });
    else
        CryptoFatalError("Invalid encryption option");
}

IBlockEncoder* C3DESCipher::CreateEncoder()
{
    TRACE_FRAME("3DESC::CreateEncoder");
    return new C3DESBlockEncoder();
}

IBlockEncoder* C3DESCipher::CreateDecoder()
{
    TRACE_FRAME("3DESC::CreateDecoder");
    return new C3DESBlockDecoder();
}
