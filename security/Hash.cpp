/*
 * Implements SHA-1 and MD5 as incremental hashes over 64-byte blocks. Init sets the chaining
 * words, Update buffers partial blocks and compresses whole ones straight from the input, and
 * Final pads, writes the digest and leaves the context ready for a new message. Both hashes share
 * the buffering and padding templates, which differ only in the compression function and the byte
 * order. SHA-1 picks its compression routine by processor capability at each call. Two descriptor
 * tables at the end expose the hashes through untyped pointers, the form CHMAC works with.
 */
#include "security/Hash.h"

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "security/CryptoInstructions.h"
#include "security/Sha1Instructions.h"

#include <string.h>

#include <cstring>

namespace
{
// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }


// ---- SHA-1 compression (FIPS 180-1), 80 rounds, fully unrolled ----

#define SHA1_W(i) (W[(i) & 15] = RotateLeft(W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ W[((i) + 2) & 15] ^ W[(i) & 15], 1))
// Rounds 0 to 15 read the message words directly. Later rounds use SHA1_W, which overwrites the
// word from 16 rounds earlier: round 16 builds W[0] from W[13], W[8], W[2] and the old W[0]. The
// 16-word window therefore works only if the rounds run in order and each expands its word exactly
// once.
#define SHA1_R0(a, b, c, d, e, i) e += RotateLeft(a, 5) + (d ^ (b & (c ^ d))) + W[i] + 0x5A827999u; b = RotateLeft(b, 30)
// Same mixing function and constant as SHA1_R0, but with an expanded word, for rounds 16 to 19.
#define SHA1_R1(a, b, c, d, e, i) e += RotateLeft(a, 5) + (d ^ (b & (c ^ d))) + SHA1_W(i) + 0x5A827999u; b = RotateLeft(b, 30)
#define SHA1_R2(a, b, c, d, e, i) e += RotateLeft(a, 5) + (b ^ c ^ d) + SHA1_W(i) + 0x6ED9EBA1u; b = RotateLeft(b, 30)
// The majority of b, c and d. The two terms can never have the same bit set, so adding them equals
// a bitwise or.
#define SHA1_R3(a, b, c, d, e, i) e += RotateLeft(a, 5) + ((b & c) + (d & (b ^ c))) + SHA1_W(i) + 0x8F1BBCDCu; b = RotateLeft(b, 30)
#define SHA1_R4(a, b, c, d, e, i) e += RotateLeft(a, 5) + (b ^ c ^ d) + SHA1_W(i) + 0xCA62C1D6u; b = RotateLeft(b, 30)

// Renames the five variables from round to round instead of moving their values. After five rounds
// each name is back in its own position, so groups can follow one another directly.
#define SHA1_FIVE(R, i)          \
    R(a, b, c, d, e, (i) + 0);   \
    R(e, a, b, c, d, (i) + 1);   \
    R(d, e, a, b, c, (i) + 2);   \
    R(c, d, e, a, b, (i) + 3);   \
    R(b, c, d, e, a, (i) + 4)

// The plain C++ form, used when the processor offers neither instruction set that Sha1Compress
// asks for. The state goes into locals once, all blocks run on them, and it is stored back at the
// end; a count of zero leaves it unchanged.
void Sha1CompressPortable(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount)
{
    uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3], e = pState[4];
    for (; uiCount; --uiCount, pBlocks += 64)
    {
        uint32_t W[16];
        for (int i = 0; i < 16; ++i)
            W[i] = ReadUInt32BE(pBlocks + 4 * i);
        // The state before the block is added back after the last round, which chains each block
        // to those before it.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        SHA1_FIVE(SHA1_R0, 0);
        SHA1_FIVE(SHA1_R0, 5);
        SHA1_FIVE(SHA1_R0, 10);
        // The switch to expanded words falls inside a group of five, so rounds 15 to 19 are
        // written out with the same rotation of names that SHA1_FIVE uses.
        SHA1_R0(a, b, c, d, e, 15);
        SHA1_R1(e, a, b, c, d, 16);
        SHA1_R1(d, e, a, b, c, 17);
        SHA1_R1(c, d, e, a, b, 18);
        SHA1_R1(b, c, d, e, a, 19);
        SHA1_FIVE(SHA1_R2, 20);
        SHA1_FIVE(SHA1_R2, 25);
        SHA1_FIVE(SHA1_R2, 30);
        SHA1_FIVE(SHA1_R2, 35);
        SHA1_FIVE(SHA1_R3, 40);
        SHA1_FIVE(SHA1_R3, 45);
        SHA1_FIVE(SHA1_R3, 50);
        SHA1_FIVE(SHA1_R3, 55);
        SHA1_FIVE(SHA1_R4, 60);
        SHA1_FIVE(SHA1_R4, 65);
        SHA1_FIVE(SHA1_R4, 70);
        SHA1_FIVE(SHA1_R4, 75);
        a += a0; b += b0; c += c0; d += d0; e += e0;
    }
    pState[0] = a; pState[1] = b; pState[2] = c; pState[3] = d; pState[4] = e;
}

// The three routines are interchangeable and must leave the same state for the same blocks. The
// SHA instructions are preferred, then AVX2, then the portable code.
void Sha1Compress(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount)
{
    if (UseCryptoInstructions(CRYPTO_SHA_NI))
        Sha1CompressInstructions(pState, pBlocks, uiCount);
    else if (UseCryptoInstructions(CRYPTO_AVX2))
        Sha1CompressVector(pState, pBlocks, uiCount);
    else
        Sha1CompressPortable(pState, pBlocks, uiCount);
}

// ---- MD5 compression (RFC 1321), 64 steps ----

#define MD5_STEP(f, a, b, c, d, x, k, s) a += f(b, c, d) + (x) + (k); a = RotateLeft(a, s) + b
// Each bit of b selects the bit of c (1) or of d (0), written with two xors and one and, so no
// complement is needed.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// The same selection with d as the selector: b where d is 1, c where it is 0.
#define MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Unlike SHA-1, the message words are read little-endian and used as they are, without expansion.
// The variables change roles at each step by the order of the arguments, and every four steps
// bring them back into place.
void Md5Compress(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount)
{
    uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3];
    for (; uiCount; --uiCount, pBlocks += 64)
    {
        uint32_t X[16];
        for (int i = 0; i < 16; ++i)
            X[i] = ReadUInt32LE(pBlocks + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Steps 1 to 16 take the words in order; the four rotation counts repeat in each row of
        // four.
        MD5_STEP(MD5_F, a, b, c, d, X[0], 0xd76aa478u, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[1], 0xe8c7b756u, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[2], 0x242070dbu, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[3], 0xc1bdceeeu, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[4], 0xf57c0fafu, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[5], 0x4787c62au, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[6], 0xa8304613u, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[7], 0xfd469501u, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[8], 0x698098d8u, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[9], 0x8b44f7afu, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[10], 0xffff5bb1u, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[11], 0x895cd7beu, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[12], 0x6b901122u, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[13], 0xfd987193u, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[14], 0xa679438eu, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[15], 0x49b40821u, 22);

        // The word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on.
        MD5_STEP(MD5_G, a, b, c, d, X[1], 0xf61e2562u, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[6], 0xc040b340u, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[11], 0x265e5a51u, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[0], 0xe9b6c7aau, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[5], 0xd62f105du, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[10], 0x02441453u, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[15], 0xd8a1e681u, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[4], 0xe7d3fbc8u, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[9], 0x21e1cde6u, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[14], 0xc33707d6u, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[3], 0xf4d50d87u, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[8], 0x455a14edu, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[13], 0xa9e3e905u, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[2], 0xfcefa3f8u, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[7], 0x676f02d9u, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[12], 0x8d2a4c8au, 20);

        // The word index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1 and so on.
        MD5_STEP(MD5_H, a, b, c, d, X[5], 0xfffa3942u, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[8], 0x8771f681u, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[11], 0x6d9d6122u, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[14], 0xfde5380cu, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[1], 0xa4beea44u, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[4], 0x4bdecfa9u, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[7], 0xf6bb4b60u, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[10], 0xbebfbc70u, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[13], 0x289b7ec6u, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[0], 0xeaa127fau, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[3], 0xd4ef3085u, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[6], 0x04881d05u, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[9], 0xd9d4d039u, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[12], 0xe6db99e5u, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[15], 0x1fa27cf8u, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[2], 0xc4ac5665u, 23);

        // The word index starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5 and so on.
        MD5_STEP(MD5_I, a, b, c, d, X[0], 0xf4292244u, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[7], 0x432aff97u, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[14], 0xab9423a7u, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[5], 0xfc93a039u, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[12], 0x655b59c3u, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[3], 0x8f0ccc92u, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[10], 0xffeff47du, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[1], 0x85845dd1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[8], 0x6fa87e4fu, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[15], 0xfe2ce6e0u, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[6], 0xa3014314u, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[13], 0x4e0811a1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[4], 0xf7537e82u, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[11], 0xbd3af235u, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[2], 0x2ad7d2bbu, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[9], 0xeb86d391u, 21);

        a += a0; b += b0; c += c0; d += d0;
    }
    pState[0] = a; pState[1] = b; pState[2] = c; pState[3] = d;
}

// The shared block bookkeeping of both hashes: Context is SSha1Context or
// SMd5Context, Compress the matching compression function.
template <typename Context>
inline void CountBlocks(Context* pContext, uint32_t uiBlocks)
{
    const uint32_t uiLow = pContext->m_uiBlocksLow + uiBlocks;
    // An unsigned sum smaller than one of its terms has wrapped, so a carry goes into the high
    // half: 0xFFFFFFFF + 2 gives 1.
    if (uiLow < pContext->m_uiBlocksLow)
        ++pContext->m_uiBlocksHigh;
    pContext->m_uiBlocksLow = uiLow;
}

// Between calls m_uiWaiting stays in 0 to 63 and counts the valid bytes at the start of m_Buffer.
// With 10 bytes waiting, an update of 200 uses 54 to complete the block, compresses 2 more blocks
// from the input and leaves 200 - 54 - 128 = 18 waiting.
template <typename Context, void (*Compress)(uint32_t*, const uint8_t*, uint32_t)>
void HashUpdate(Context* pContext, uint32_t uiLength, const uint8_t* pData)
{
    // An empty update may come with a null pointer; returning here keeps it away from memcpy and
    // leaves the waiting bytes alone.
    if (uiLength == 0)
        return;
    uint32_t uiWaiting = pContext->m_uiWaiting;
    if (uiWaiting)
    {
        const uint32_t uiRoom = 64 - uiWaiting;
        if (uiLength < uiRoom)
        {
            memcpy(pContext->m_Buffer + uiWaiting, pData, uiLength);
            pContext->m_uiWaiting = uiWaiting + uiLength;
            return;
        }
        memcpy(pContext->m_Buffer + uiWaiting, pData, uiRoom);
        Compress(pContext->m_State, pContext->m_Buffer, 1);
        CountBlocks(pContext, 1);
        pData += uiRoom;
        uiLength -= uiRoom;
    }
    const uint32_t uiBlocks = uiLength / 64;
    if (uiBlocks)
    {
        // Whole blocks are compressed where they lie, without a copy through the buffer.
        Compress(pContext->m_State, pData, uiBlocks);
        CountBlocks(pContext, uiBlocks);
        pData += uiBlocks * 64;
        uiLength -= uiBlocks * 64;
    }
    if (uiLength)
        memcpy(pContext->m_Buffer, pData, uiLength);
    // Also resets the count to zero when the buffered block was completed and nothing is left
    // over.
    pContext->m_uiWaiting = uiLength;
}

// Pads the waiting block and compresses the last one or two blocks. The bit
// count goes in big-endian (SHA-1) or little-endian (MD5).
template <typename Context, void (*Compress)(uint32_t*, const uint8_t*, uint32_t), bool bBigEndian>
void HashFinish(Context* pContext)
{
    // The message length is taken before padding touches the buffer, and the padding is not
    // counted. One block and 6 waiting bytes make 70 bytes, or 560 bits. The high half is widened
    // before the shift so that its bits are kept.
    const uint64_t ullBits =
        ((((uint64_t)pContext->m_uiBlocksHigh << 32) | pContext->m_uiBlocksLow) * 64 + pContext->m_uiWaiting) * 8;
    uint32_t uiUsed = pContext->m_uiWaiting;
    // There is room for the marker byte, because at most 63 bytes are waiting.
    pContext->m_Buffer[uiUsed++] = 0x80;
    // The last 8 bytes are reserved for the bit count. With 55 bytes waiting the marker ends at 56
    // and one block is enough; with 56 it ends at 57, so this block is filled with zeros and the
    // count goes into another.
    if (uiUsed > 56)
    {
        memset(pContext->m_Buffer + uiUsed, 0, 64 - uiUsed);
        Compress(pContext->m_State, pContext->m_Buffer, 1);
        uiUsed = 0;
    }
    memset(pContext->m_Buffer + uiUsed, 0, 56 - uiUsed);
    // For 560 bits, 0x230, big-endian order ends the block with 02 30, while little-endian order
    // puts 30 02 at offsets 56 and 57.
    for (int i = 0; i < 8; ++i)
        pContext->m_Buffer[56 + i] = (uint8_t)(ullBits >> (bBigEndian ? 56 - 8 * i : 8 * i));
    Compress(pContext->m_State, pContext->m_Buffer, 1);
    // The block held the message's last bytes, often a key or a secret: the
    // finished context keeps none of them.
    explicit_bzero(pContext->m_Buffer, sizeof(pContext->m_Buffer));
}

// Writes the first uiLength bytes of the chaining words, each big- or
// little-endian; a length that is not a multiple of 4 ends inside a word.
void WriteDigest(const uint32_t* pState, uint32_t uiWords, bool bBigEndian, uint32_t uiLength, uint8_t* pOutput)
{
    // A request beyond the digest is cut to its size, and the remaining output bytes are left
    // untouched.
    if (uiLength > uiWords * 4)
        uiLength = uiWords * 4;
    for (uint32_t i = 0; i < uiLength; ++i)
    {
        // For i = 5 this is word 1: big-endian shifts it by 16, little-endian by 8.
        const uint32_t uiWord = pState[i / 4];
        const uint32_t uiShift = bBigEndian ? 24 - 8 * (i % 4) : 8 * (i % 4);
        pOutput[i] = (uint8_t)(uiWord >> uiShift);
    }
}
}

// The buffer is not set here, since only its first m_uiWaiting bytes are ever read.
void Sha1Init(SSha1Context* pContext)
{
    pContext->m_State[0] = 0x67452301u;
    pContext->m_State[1] = 0xEFCDAB89u;
    pContext->m_State[2] = 0x98BADCFEu;
    pContext->m_State[3] = 0x10325476u;
    pContext->m_State[4] = 0xC3D2E1F0u;
    pContext->m_uiBlocksLow = 0;
    pContext->m_uiBlocksHigh = 0;
    pContext->m_uiWaiting = 0;
}

// A single call takes a 32-bit length; a longer message has to be split over several calls, which
// gives the same digest.
void Sha1Update(SSha1Context* pContext, uint32_t uiLength, const void* pData)
{
    TRACE_FRAME("SHA::Update");
    TRACE_WATCH(uiLength);
    HashUpdate<SSha1Context, Sha1Compress>(pContext, uiLength, static_cast<const uint8_t*>(pData));
}

void Sha1Final(SSha1Context* pContext, uint32_t uiLength, void* pOutput)
{
    TRACE_FRAME("SHA::Final");
    TRACE_WATCH(uiLength);
    HashFinish<SSha1Context, Sha1Compress, true>(pContext);
    WriteDigest(pContext->m_State, 5, true, uiLength, static_cast<uint8_t*>(pOutput));
    // Replaces the chaining words, which still hold the full digest, and lets the context take a
    // new message without another Init.
    Sha1Init(pContext);
}

void Md5Init(SMd5Context* pContext)
{
    pContext->m_State[0] = 0x67452301u;
    pContext->m_State[1] = 0xEFCDAB89u;
    pContext->m_State[2] = 0x98BADCFEu;
    pContext->m_State[3] = 0x10325476u;
    pContext->m_uiBlocksLow = 0;
    pContext->m_uiBlocksHigh = 0;
    pContext->m_uiWaiting = 0;
}

void Md5Update(SMd5Context* pContext, uint32_t uiLength, const void* pData)
{
    TRACE_FRAME("MD5::Update");
    TRACE_WATCH(uiLength);
    HashUpdate<SMd5Context, Md5Compress>(pContext, uiLength, static_cast<const uint8_t*>(pData));
}

// Follows the same steps as Sha1Final, with four chaining words and little-endian order for both
// the bit count and the digest.
void Md5Final(SMd5Context* pContext, uint32_t uiLength, void* pOutput)
{
    TRACE_FRAME("MD5::Final");
    TRACE_WATCH(uiLength);
    HashFinish<SMd5Context, Md5Compress, false>(pContext);
    WriteDigest(pContext->m_State, 4, false, uiLength, static_cast<uint8_t*>(pOutput));
    Md5Init(pContext);
}

// Hashes one complete message in a local context; pOutput must have room for SHA1_DIGEST_SIZE
// bytes.
void Sha1Digest(const void* pData, uint32_t uiLength, uint8_t* pOutput)
{
    TRACE_FRAME("::Sha1Digest");
    SSha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, uiLength, pData);
    Sha1Final(&context, SHA1_DIGEST_SIZE, pOutput);
}

// The MD5 counterpart; pOutput must have room for MD5_DIGEST_SIZE bytes.
void Md5Digest(const void* pData, uint32_t uiLength, uint8_t* pOutput)
{
    TRACE_FRAME("::Md5Digest");
    SMd5Context context;
    Md5Init(&context);
    Md5Update(&context, uiLength, pData);
    Md5Final(&context, MD5_DIGEST_SIZE, pOutput);
}

namespace
{
// These adapters have the exact untyped signatures stored in the descriptors. Calling the typed
// functions through cast function pointers would be undefined behaviour.
void Sha1InitAny(void* p) { Sha1Init(static_cast<SSha1Context*>(p)); }
void Sha1UpdateAny(void* p, uint32_t n, const void* d) { Sha1Update(static_cast<SSha1Context*>(p), n, d); }
void Sha1FinalAny(void* p, uint32_t n, void* o) { Sha1Final(static_cast<SSha1Context*>(p), n, o); }
void Md5InitAny(void* p) { Md5Init(static_cast<SMd5Context*>(p)); }
void Md5UpdateAny(void* p, uint32_t n, const void* d) { Md5Update(static_cast<SMd5Context*>(p), n, d); }
void Md5FinalAny(void* p, uint32_t n, void* o) { Md5Final(static_cast<SMd5Context*>(p), n, o); }
}

// The context size tells a caller such as CHMAC how much memory to provide for a hash whose
// context type it does not know. The initialisers are positional, so their order must match the
// fields of SHashAlgorithm.
const SHashAlgorithm g_Sha1Algorithm = {
    "sha1", sizeof(SSha1Context), SHA1_DIGEST_SIZE, HASH_BLOCK_SIZE, Sha1InitAny, Sha1UpdateAny, Sha1FinalAny};
const SHashAlgorithm g_Md5Algorithm = {
    "md5", sizeof(SMd5Context), MD5_DIGEST_SIZE, HASH_BLOCK_SIZE, Md5InitAny, Md5UpdateAny, Md5FinalAny};
