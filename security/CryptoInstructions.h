#pragma once
// Which processor instructions the hashes and ciphers may use (internal to the
// security library). Every fast path has the portable code behind it; a path
// is taken only where the processor reports its instructions and nothing has
// switched them off:
// - the environment variable VELVANE_CRYPTO_PORTABLE, set to anything but
//   "0" or "" when the process starts, keeps every primitive on the portable
//   code (for comparisons and for chasing a suspected processor fault);
// - the tests and benchmarks narrow the set at run time with
//   SetAllowedCryptoInstructions, so both sides of each choice stay tested.
// AES keys pick their path when keyed; the hashes check on every update.

#include <cstdint>

constexpr uint32_t CRYPTO_AES_NI = 1;        // AES rounds (AES-NI, with SSE4.1)
constexpr uint32_t CRYPTO_SHA_NI = 2;        // SHA-1 rounds and message schedule (SHA extensions)
constexpr uint32_t CRYPTO_AES_VECTOR = 4;    // AVX-512 byte permutes and GFNI (the vector AES)
constexpr uint32_t CRYPTO_AVX2 = 8;          // 256-bit integer vectors (AVX2, with BMI2)
constexpr uint32_t CRYPTO_ALL = CRYPTO_AES_NI | CRYPTO_SHA_NI | CRYPTO_AES_VECTOR | CRYPTO_AVX2;

// The processor's sets, less those the environment variable turned off, as
// found the first time they are asked for.
uint32_t GetSupportedCryptoInstructions();
// The same, read afresh from the processor and the environment.
uint32_t DetectCryptoInstructions();

// True when every set in uiSets is supported and allowed now.
bool UseCryptoInstructions(uint32_t uiSets);

// Allows only the sets in uiAllowed (CRYPTO_ALL, the default, allows all that
// are supported); returns what was allowed before.
uint32_t SetAllowedCryptoInstructions(uint32_t uiAllowed);

// Narrows the allowed sets for one scope, then puts them back.
class CCryptoInstructionsScope
{
public:
    explicit CCryptoInstructionsScope(uint32_t uiAllowed) : m_uiPrevious(SetAllowedCryptoInstructions(uiAllowed)) {}
    ~CCryptoInstructionsScope() { SetAllowedCryptoInstructions(m_uiPrevious); }
    CCryptoInstructionsScope(const CCryptoInstructionsScope&) = delete;
    CCryptoInstructionsScope& operator=(const CCryptoInstructionsScope&) = delete;

private:
    uint32_t m_uiPrevious;
};
