// AES (FIPS 197) with 128-, 192- or 256-bit keys in CBC mode, table driven.
// The round tables are generated at compile time from the field arithmetic.

#include "security/BlockCipher.h"

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "security/AESInstructions.h"
#include "security/AESVector.h"
#include "security/CBCMode.h"
#include "security/CryptoInstructions.h"

#include <string.h>

#include <array>
#include <cstring>

namespace
{
// Doubles a byte in the AES field. The cast drops the ninth bit, and 0x1B makes up for it: 0x57
// gives 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
constexpr uint8_t XTime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Adds, by XOR, the doublings of a that the bits of b select: Multiply(0x57, 3) is 0x57 ^ 0xAE =
// 0xF9.
constexpr uint8_t Multiply(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    for (; b; b >>= 1, a = XTime(a))
        if (b & 1)
            product ^= a;
    return product;
}

// The Te tables join the S-box with MixColumns, the Td tables the inverse S-box with
// InvMixColumns, so a round needs only lookups and XORs.
struct SAESTables
{
    uint8_t m_SBox[256];
    uint8_t m_InverseSBox[256];
    uint32_t m_Te[4][256];
    uint32_t m_Td[4][256];
};

// n must be 1 to 31, since a shift by 32 is undefined. That is why MakeTables handles k = 0 apart.
constexpr uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr SAESTables MakeTables()
{
    SAESTables t{};
    // Multiplicative inverses through powers of the generator 3.
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t x = 1;
    // The powers of 3 run through all 255 nonzero bytes before repeating. Stopping at 254 keeps
    // log[1] at 0.
    for (int i = 0; i < 255; ++i)
    {
        exp[i] = x;
        log[x] = (uint8_t)i;
        x = Multiply(x, 3);
    }
    for (int i = 0; i < 256; ++i)
    {
        // The inverse of 3^n is 3^(255 - n). The remainder brings n = 0 back to exp[0], so 1 is
        // its own inverse; 0 has none and stays 0.
        const uint8_t inverse = i == 0 ? 0 : exp[(255 - log[i]) % 255];
        uint8_t s = inverse;
        // XORs the inverse with its four left rotations, then with 0x63. Entry 0 gives 0x63; entry
        // 1 gives 0x1F ^ 0x63 = 0x7C.
        for (int r = 1; r <= 4; ++r)
            s ^= (uint8_t)((inverse << r) | (inverse >> (8 - r)));
        s ^= 0x63;
        t.m_SBox[i] = s;
        t.m_InverseSBox[s] = (uint8_t)i;
    }
    for (int i = 0; i < 256; ++i)
    {
        const uint8_t s = t.m_SBox[i];
        // One MixColumns column, with factors 2, 1, 1 and 3 from the top byte down. For i = 0, s
        // is 0x63 and te is 0xC66363A5.
        const uint32_t te = ((uint32_t)Multiply(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) | Multiply(s, 3);
        const uint8_t v = t.m_InverseSBox[i];
        const uint32_t td = ((uint32_t)Multiply(v, 14) << 24) | ((uint32_t)Multiply(v, 9) << 16) |
                            ((uint32_t)Multiply(v, 13) << 8) | Multiply(v, 11);
        for (int k = 0; k < 4; ++k)
        {
            // Table k is table 0 turned right by k bytes, one table for each byte position in a
            // column.
            t.m_Te[k][i] = k ? RotateRight(te, 8 * k) : te;
            t.m_Td[k][i] = k ? RotateRight(td, 8 * k) : td;
        }
    }
    return t;
}

alignas(64) constexpr SAESTables TABLES = MakeTables();
constexpr const uint8_t* S = TABLES.m_SBox;
constexpr const uint8_t* SI = TABLES.m_InverseSBox;
constexpr const uint32_t* TE0 = TABLES.m_Te[0];
constexpr const uint32_t* TE1 = TABLES.m_Te[1];
constexpr const uint32_t* TE2 = TABLES.m_Te[2];
constexpr const uint32_t* TE3 = TABLES.m_Te[3];
constexpr const uint32_t* TD0 = TABLES.m_Td[0];
constexpr const uint32_t* TD1 = TABLES.m_Td[1];
constexpr const uint32_t* TD2 = TABLES.m_Td[2];
constexpr const uint32_t* TD3 = TABLES.m_Td[3];


// Byte 0 is the highest one, matching the big-endian loads in BlockR.
inline uint32_t B0(uint32_t x) { return x >> 24; }
inline uint32_t B1(uint32_t x) { return (x >> 16) & 0xFF; }
inline uint32_t B2(uint32_t x) { return (x >> 8) & 0xFF; }
inline uint32_t B3(uint32_t x) { return x & 0xFF; }

// One block through the round tables. Encryption takes the columns of a
// row shifted left (+1), decryption shifted right (+3).
template <int ROUNDS, bool DECRYPT>
void BlockR(const uint32_t* rk, const uint8_t* pIn, uint8_t* pOut)
{
    const uint32_t* T0 = DECRYPT ? TD0 : TE0;
    const uint32_t* T1 = DECRYPT ? TD1 : TE1;
    const uint32_t* T2 = DECRYPT ? TD2 : TE2;
    const uint32_t* T3 = DECRYPT ? TD3 : TE3;
    const uint8_t* pBox = DECRYPT ? SI : S;
    constexpr int STEP = DECRYPT ? 3 : 1;
    uint32_t s[4];
#pragma GCC unroll 4
    // The whole block is loaded before anything is written, so pIn and pOut may be the same block.
    for (int i = 0; i < 4; ++i)
        s[i] = ReadUInt32BE(pIn + 4 * i) ^ rk[i];
#pragma GCC unroll 16
    for (int round = 1; round < ROUNDS; ++round)
    {
        rk += 4;
        // Each new column mixes bytes of all four old ones, so results wait in t until the round
        // is done.
        uint32_t t[4];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
            t[i] = T0[B0(s[i])] ^ T1[B1(s[(i + STEP) & 3])] ^ T2[B2(s[(i + 2) & 3])] ^ T3[B3(s[(i + 3 * STEP) & 3])] ^ rk[i];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
            s[i] = t[i];
    }
    rk += 4;
#pragma GCC unroll 4
    // The last round has no MixColumns, so it takes plain box bytes instead of the round tables.
    // For decryption, 3 * STEP is 9, and 9 & 3 turns to the column one to the right.
    for (int i = 0; i < 4; ++i)
    {
        const uint32_t w = ((uint32_t)pBox[B0(s[i])] << 24) | ((uint32_t)pBox[B1(s[(i + STEP) & 3])] << 16) |
                           ((uint32_t)pBox[B2(s[(i + 2) & 3])] << 8) | pBox[B3(s[(i + 3 * STEP) & 3])];
        WriteUInt32BE(w ^ rk[i], pOut + 4 * i);
    }
}

// The round count as a constant lets the compiler unroll the rounds fully.
void EncryptBlock(const uint32_t* rk, int iRounds, const uint8_t* pIn, uint8_t* pOut)
{
    if (iRounds == 10)
        BlockR<10, false>(rk, pIn, pOut);
    else if (iRounds == 14)
        BlockR<14, false>(rk, pIn, pOut);
    else
        BlockR<12, false>(rk, pIn, pOut);
}

template <int ROUNDS>
void DecryptBlocksR(const uint32_t* rk, const uint8_t* pIn, uint8_t* pOut, uint32_t uiBlocks)
{
    for (; uiBlocks; --uiBlocks, pIn += 16, pOut += 16)
        BlockR<ROUNDS, true>(rk, pIn, pOut);
}

// Expects the reversed and transformed schedule from CAESDecoder::SetKeyAndIV; an encryption
// schedule gives wrong output.
void DecryptBlocks(const uint32_t* rk, int iRounds, const uint8_t* pIn, uint8_t* pOut, uint32_t uiBlocks)
{
    if (UseCryptoInstructions(CRYPTO_AES_VECTOR))
    {
        AESVectorDecryptBlocks(rk, iRounds, SI, pIn, pOut, uiBlocks);
        return;
    }
    if (iRounds == 10)
        DecryptBlocksR<10>(rk, pIn, pOut, uiBlocks);
    else if (iRounds == 14)
        DecryptBlocksR<14>(rk, pIn, pOut, uiBlocks);
    else
        DecryptBlocksR<12>(rk, pIn, pOut, uiBlocks);
}

inline uint32_t SubWord(uint32_t w)
{
    return ((uint32_t)S[B0(w)] << 24) | ((uint32_t)S[B1(w)] << 16) | ((uint32_t)S[B2(w)] << 8) | S[B3(w)];
}
}

CAESEncoderBase::~CAESEncoderBase()
{
    // Unlike a memset just before destruction, explicit_bzero is not optimized away, so key
    // material does not stay behind in freed memory.
    explicit_bzero(m_Schedule, sizeof(m_Schedule));
    explicit_bzero(m_RoundKeys, sizeof(m_RoundKeys));
    explicit_bzero(m_IV, sizeof(m_IV));
}

void CAESEncoderBase::ExpandKey(const uint8_t* pKey)
{
    TRACE_FRAME("AESB::ExpandKey");
    TRACE_WATCH(m_uiKeyLength);
    // Keys of 16, 24 and 32 bytes give 4, 6 and 8 words, hence 10, 12 and 14 rounds and 44, 52 and
    // 60 schedule words.
    const int iNk = m_uiKeyLength == 32 ? 8 : m_uiKeyLength < 24 ? 4 : 6;
    m_iRounds = iNk + 6;
    const int iWords = (m_iRounds + 1) * 4;
    for (int i = 0; i < iNk; ++i)
        m_Schedule[i] = ReadUInt32BE(pKey + 4 * i);
    uint8_t rcon = 1;
    for (int i = iNk; i < iWords; ++i)
    {
        uint32_t temp = m_Schedule[i - 1];
        if (i % iNk == 0)
        {
            // The first word of each key-length group is rotated left by a byte, substituted and
            // XORed with the round constant in its top byte. With 8-word keys the fifth word is
            // substituted as well.
            temp = SubWord((temp << 8) | (temp >> 24)) ^ ((uint32_t)rcon << 24);
            rcon = XTime(rcon);
        }
        else if (iNk > 6 && i % iNk == 4)
            temp = SubWord(temp);
        m_Schedule[i] = m_Schedule[i - iNk] ^ temp;
    }
}

// Records in m_bInstructions which path Process will take. On false no key has been expanded, so
// the caller must run ExpandKey itself.
bool CAESEncoderBase::ExpandKeyForInstructions(const uint8_t* pKey, bool bDecrypt)
{
    TRACE_FRAME("AESB::EKFI");
    m_bInstructions = UseCryptoInstructions(CRYPTO_AES_NI);
    TRACE_WATCH(m_bInstructions);
    if (!m_bInstructions)
        return false;
    const int iRounds = AESInstructionsExpandKey(pKey, m_uiKeyLength, m_RoundKeys);
    if (iRounds)
        m_iRounds = iRounds;
    else
    {
        // 192-bit keys: the table schedule's words, in byte order, serve.
        ExpandKey(pKey);
        // Writes each word high byte first, so 0x01020304 is stored as 01 02 03 04.
        for (int i = 0; i < 4 * (m_iRounds + 1); ++i)
            WriteUInt32BE(m_Schedule[i], m_RoundKeys + 4 * i);
    }
    if (bDecrypt)
        AESInstructionsInvertKeys(m_RoundKeys, m_iRounds);
    return true;
}

void CAESEncoder::SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV)
{
    TRACE_FRAME("AESE::SetKeyAndIV");
    if (!ExpandKeyForInstructions(pKey, false))
        ExpandKey(pKey);
    memcpy(m_IV, pIV, 16);
}

void CAESEncoder::Process(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength)
{
    TRACE_FRAME("AESE::Process");
    TRACE_WATCH(uiLength);
    if (m_bInstructions)
    {
        // The length is passed on in whole blocks: 32 bytes are 2 blocks, and a remainder below 16
        // is not counted.
        AESInstructionsEncryptCBC(m_RoundKeys, m_iRounds, m_IV, pInput, pOutput, uiLength / 16);
        return;
    }
    const uint32_t* pSchedule = m_Schedule;
    const int iRounds = m_iRounds;
    if (UseCryptoInstructions(CRYPTO_AES_VECTOR))
    {
        AESVectorEncryptCBC(pSchedule, iRounds, S, m_IV, pInput, pOutput, uiLength / 16);
        return;
    }
    cbc::Encrypt<16>(m_IV, pInput, pOutput, uiLength,
                     [pSchedule, iRounds](const uint8_t* pIn, uint8_t* pOut) { EncryptBlock(pSchedule, iRounds, pIn, pOut); });
}

// The equivalent inverse cipher's schedule: round keys in reverse order,
// InvMixColumns applied to all but the first and the last.
void CAESDecoder::SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV)
{
    TRACE_FRAME("AESD::SetKeyAndIV");
    // Copied first because the instruction path returns early and needs the IV as well.
    memcpy(m_IV, pIV, 16);
    if (ExpandKeyForInstructions(pKey, true))
        return;
    ExpandKey(pKey);
    // Swaps whole round keys from both ends, keeping the word order inside each. With 10 rounds,
    // keys 0 and 10 trade places, then 1 and 9, and key 5 stays.
    for (int i = 0, j = 4 * m_iRounds; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; ++k)
        {
            const uint32_t temp = m_Schedule[i + k];
            m_Schedule[i + k] = m_Schedule[j + k];
            m_Schedule[j + k] = temp;
        }
    for (int i = 4; i < 4 * m_iRounds; ++i)
    {
        const uint32_t w = m_Schedule[i];
        // The Td tables begin with the inverse S-box, so looking up S[...] cancels it and leaves
        // InvMixColumns alone.
        m_Schedule[i] = TD0[S[B0(w)]] ^ TD1[S[B1(w)]] ^ TD2[S[B2(w)]] ^ TD3[S[B3(w)]];
    }
}

void CAESDecoder::Process(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength)
{
    TRACE_FRAME("AESD::Process");
    TRACE_WATCH(uiLength);
    if (m_bInstructions)
    {
        AESInstructionsDecryptCBC(m_RoundKeys, m_iRounds, m_IV, pInput, pOutput, uiLength / 16);
        return;
    }
    const uint32_t* pSchedule = m_Schedule;
    const int iRounds = m_iRounds;
    // The callback takes a run of blocks, since CBC decryption runs the cipher on each block
    // independently. Encryption needs the previous ciphertext block and goes one at a time.
    cbc::Decrypt<16>(m_IV, pInput, pOutput, uiLength, [pSchedule, iRounds](const uint8_t* pIn, uint8_t* pOut, uint32_t uiBlocks) {
        DecryptBlocks(pSchedule, iRounds, pIn, pOut, uiBlocks);
    });
}

// Hands the caller a new object that knows only the key length; SetKeyAndIV must come before
// Process.
IBlockEncoder* CAESCipher::CreateEncoder()
{
    TRACE_FRAME("AESC::CreateEncoder");
    return new CAESEncoder(m_uiKeyLength);
}

IBlockEncoder* CAESCipher::CreateDecoder()
{
    TRACE_FRAME("AESC::CreateDecoder");
    return new CAESDecoder(m_uiKeyLength);
}
