#pragma once
// The vector form of the AES block function (internal to the security
// library). The schedules are the table code's: big-endian words, the
// decoder's in the equivalent inverse cipher's form.

#include <cstdint>

// Call only where UseCryptoInstructions(CRYPTO_AES_VECTOR) holds.

void AESVectorDecryptBlocks(const uint32_t* pSchedule, int iRounds, const uint8_t* pInverseBox, const uint8_t* pIn,
                            uint8_t* pOut, uint32_t uiBlocks);
// CBC encryption of whole blocks, advancing the 16-byte chaining value.
void AESVectorEncryptCBC(const uint32_t* pSchedule, int iRounds, const uint8_t* pBox, uint8_t* pChain,
                         const uint8_t* pIn, uint8_t* pOut, uint32_t uiBlocks);
