/*
 * ORs together the XOR of every byte pair, so one differing bit anywhere leaves the total nonzero,
 * and the total is tested once after the loop.
 */
#include "security/ConstantTime.h"

#include "foundation/TraceFrame.h"

namespace
{
// The accumulated difference passes through an empty asm statement so the
// compiler cannot turn the loop into an early-exit comparison.
inline bool NoDifference(uint32_t uiDifference)
{
    __asm__("" : "+r"(uiDifference));
    return uiDifference == 0;
}
}

bool ConstantTimeEquals(const void* pA, const void* pB, size_t n)
{
    TRACE_FRAME("CT::Equals");
    TRACE_WATCH(n);
    // Volatile makes the compiler perform every read, even once a difference has been found.
    const volatile uint8_t* a = static_cast<const volatile uint8_t*>(pA);
    const volatile uint8_t* b = static_cast<const volatile uint8_t*>(pB);
    uint32_t uiDifference = 0;
    for (size_t i = 0; i < n; ++i)
        uiDifference |= (uint32_t)(a[i] ^ b[i]);
    return NoDifference(uiDifference);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b)
{
    // Must come first, as the byte loop reads a.size() bytes from both texts.
    if (a.size() != b.size())
        return false;
    return ConstantTimeEquals(a.data(), b.data(), a.size());
}

bool ConstantTimeEquals(WideStringView a, WideStringView b)
{
    if (a.size() != b.size())
        return false;
    // The loop counts bytes: four characters give n = 8.
    return ConstantTimeEquals(a.data(), b.data(), a.size() * sizeof(char16_t));
}
