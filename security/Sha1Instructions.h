#pragma once
// SHA-1 compression through the processor's SHA extensions (internal to the
// security library; call only where UseCryptoInstructions(CRYPTO_SHA_NI)
// holds). Same contract as the portable compression: uiCount 64-byte blocks
// into the five chaining words.

#include <cstdint>

void Sha1CompressInstructions(uint32_t* pState, const uint8_t* pBlocks, uint32_t uiCount);
