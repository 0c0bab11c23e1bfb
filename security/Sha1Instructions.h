#pragma once
// SHA-1 compression on processor instructions (internal to the security
// library). Same contract as the portable compression: uiCount 64-byte
// blocks into the five chaining words.

#include <cstdint>

// The SHA extensions; only where UseCryptoInstructions(CRYPTO_SHA_NI) holds.
void Sha1CompressInstructions(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount);

// The message schedule in AVX2 registers, the rounds in scalar code; only
// where UseCryptoInstructions(CRYPTO_AVX2) holds.
void Sha1CompressVector(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount);
