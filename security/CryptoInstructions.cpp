/*
 * Turns processor features into a bit mask, caches it on first use and intersects it with a
 * process-wide atomic mask on each query. Changing the atomic mask affects later queries from all
 * threads but never the cached one. Detection can also be called directly, which leaves the cache
 * alone.
 */
#include "security/CryptoInstructions.h"

#include "foundation/TraceFrame.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

namespace
{
// The SHA extensions: leaf 7, sub-leaf 0, EBX bit 29. Read from the processor
// directly: not every compiler's feature test knows them by name.
bool HasShaExtensions()
{
    TRACE_FRAME("::HasShaExtensions");
    unsigned int uiEax = 0, uiEbx = 0, uiEcx = 0, uiEdx = 0;
    // Fails when the processor has no leaf 7.
    if (!__get_cpuid_count(7, 0, &uiEax, &uiEbx, &uiEcx, &uiEdx))
        return false;
    return (uiEbx & (1u << 29)) != 0;
}
} // namespace
#endif

uint32_t DetectCryptoInstructions()
{
    TRACE_FRAME("::DetectCryptoInstructions");
    const char* szPortable = getenv("VELVANE_CRYPTO_PORTABLE");
    if (szPortable && *szPortable && strcmp(szPortable, "0") != 0)
        return 0;
    uint32_t uiSets = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Fills the data that __builtin_cpu_supports reads, which may not be ready if this runs during
    // static initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1"))
        uiSets |= CRYPTO_AES_NI;
    if (HasShaExtensions() && __builtin_cpu_supports("sse4.1"))
        uiSets |= CRYPTO_SHA_NI;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni"))
        uiSets |= CRYPTO_AES_VECTOR;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        uiSets |= CRYPTO_AVX2;
#endif
    TRACE_WATCH(uiSets);
    return uiSets;
}

namespace
{
std::atomic<uint32_t> g_uiAllowed{CRYPTO_ALL};
}

uint32_t GetSupportedCryptoInstructions()
{
    // Initialised once, even with threads racing, so later environment changes go unseen here.
    static const uint32_t uiSupported = DetectCryptoInstructions();
    return uiSupported;
}

bool UseCryptoInstructions(uint32_t uiSets)
{
    const uint32_t uiUsable = GetSupportedCryptoInstructions() & g_uiAllowed.load(std::memory_order_relaxed);
    // Every requested bit must survive: usable 1 against requested 9 gives 1, so the answer is
    // false.
    return (uiUsable & uiSets) == uiSets;
}

uint32_t SetAllowedCryptoInstructions(uint32_t uiAllowed)
{
    TRACE_FRAME("::SetAllowedCryptoInstructions");
    TRACE_WATCH(uiAllowed);
    // Swaps and returns the old mask in one atomic step; relaxed order suffices because the mask
    // publishes no other data.
    return g_uiAllowed.exchange(uiAllowed, std::memory_order_relaxed);
}
