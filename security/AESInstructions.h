#pragma once
// AES through the processor's AES instructions (internal to the security
// library; call only where UseCryptoInstructions(CRYPTO_AES_NI) holds).
// Round keys are (rounds + 1) x 16 bytes in the instructions' byte order,
// which is the byte order of the key itself.

#include <cstdint>

// Expands a 16- or 32-byte key into encryption round keys; returns the
// round count (10 or 14), or 0 for any other key length.
int AESInstructionsExpandKey(const uint8_t* pKey, uint32_t uiKeyLength, uint8_t* pRoundKeys);

// Turns encryption round keys into the equivalent inverse cipher's, in place.
void AESInstructionsInvertKeys(uint8_t* pRoundKeys, int iRounds);

// CBC over whole blocks, advancing the 16-byte chaining value. Input and
// output may be the same buffer.
void AESInstructionsEncryptCBC(const uint8_t* pRoundKeys, int iRounds, uint8_t* pChain, const uint8_t* pIn,
                               uint8_t* pOut, uint32_t uiBlocks);
void AESInstructionsDecryptCBC(const uint8_t* pRoundKeys, int iRounds, uint8_t* pChain, const uint8_t* pIn,
                               uint8_t* pOut, uint32_t uiBlocks);
