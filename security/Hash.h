#pragma once
// SHA-1 and MD5 as incremental digests over plain context records, and the
// descriptor through which generic code (HMAC, the TLS pseudo-random
// function) drives either of them.
//
// Contexts hold no pointers: copy one by value to take the digest of a running
// hash without disturbing it. Lengths come before the buffers. Final writes
// the first `uiLength` bytes of the digest and leaves the context freshly
// initialised, ready for the next message.

#include <cstdint>

struct SSha1Context
{
    uint32_t m_State[5];
    uint32_t m_uiBlocksLow;    // 64-byte blocks compressed so far, low half first
    uint32_t m_uiBlocksHigh;
    uint8_t m_Buffer[64];
    uint32_t m_uiWaiting;      // bytes waiting in m_Buffer, 0 to 63
};

struct SMd5Context
{
    uint32_t m_State[4];
    uint32_t m_uiBlocksLow;
    uint32_t m_uiBlocksHigh;
    uint8_t m_Buffer[64];
    uint32_t m_uiWaiting;
};

constexpr uint32_t SHA1_DIGEST_SIZE = 20;
constexpr uint32_t MD5_DIGEST_SIZE = 16;
constexpr uint32_t HASH_BLOCK_SIZE = 64;

void Sha1Init(SSha1Context* pContext);
void Sha1Update(SSha1Context* pContext, uint32_t uiLength, const void* pData);
void Sha1Final(SSha1Context* pContext, uint32_t uiLength, void* pOutput);

void Md5Init(SMd5Context* pContext);
void Md5Update(SMd5Context* pContext, uint32_t uiLength, const void* pData);
void Md5Final(SMd5Context* pContext, uint32_t uiLength, void* pOutput);

// SHA-1 of one buffer into 20 bytes.
void Sha1Digest(const void* pData, uint32_t uiLength, uint8_t* pOutput);

// MD5 of one buffer into 16 bytes.
void Md5Digest(const void* pData, uint32_t uiLength, uint8_t* pOutput);

// A hash algorithm as generic code sees it. The operations take the context
// as untyped memory of m_uiContextSize bytes.
struct SHashAlgorithm
{
    const char* m_szName;
    uint32_t m_uiContextSize;
    uint32_t m_uiDigestSize;
    uint32_t m_uiBlockSize;
    void (*Init)(void* pContext);
    void (*Update)(void* pContext, uint32_t uiLength, const void* pData);
    void (*Final)(void* pContext, uint32_t uiLength, void* pOutput);
};

// The two built-in descriptors, "sha1" and "md5"; never modified.
extern const SHashAlgorithm g_Sha1Algorithm;
extern const SHashAlgorithm g_Md5Algorithm;
