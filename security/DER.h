#pragma once
// A cursor over one level of DER (distinguished encoding) data. It reads
// only what the RSA key exchange needs and answers every malformation with 0;
// nothing in it ends the process.

#include "security/BigInt.h"

#include <cstdint>

// Result codes of SDERIterator::Init, Next and Enter.
enum EDERResult
{
    derMalformed = 0,
    derPrimitive = 1,
    derConstructed = 2,
    derEnd = 3,
};

// Tag codes: class x 8192 + constructed x 4096 + tag number.
constexpr uint32_t DER_TAG_INTEGER = 2;
constexpr uint32_t DER_TAG_BIT_STRING = 3;
constexpr uint32_t DER_TAG_OBJECT_IDENTIFIER = 6;
constexpr uint32_t DER_TAG_SEQUENCE = 0x1010;

struct SDERIterator
{
    uint32_t m_uiEnd = 0;              // length of the level
    const uint8_t* m_pData = nullptr;
    uint32_t m_uiPosition = 0;
    // The element just read.
    uint32_t m_uiTag = 0;
    uint32_t m_uiContentLength = 0;
    const uint8_t* m_pContent = nullptr;

    // Starts on a buffer and reads its first element.
    int Init(uint32_t uiLength, const uint8_t* pData);
    // Reads the next element of the level.
    int Next();
    // Descends into the element just read when it is the last of its level,
    // and reads its first child; 0 otherwise.
    int Enter();
    // The content as an unsigned number of at most 32 bits; 1 or 0.
    int ReadSmallUnsigned(uint32_t* pOutput) const;
    // The content as a two's-complement integer of at most uiMaxBits bits
    // (0: no limit); 1 or 0.
    int ReadInteger(CBigInt& integer, uint32_t uiMaxBits) const;
};
