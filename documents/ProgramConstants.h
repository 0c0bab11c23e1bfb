#pragma once
// Whether memory lies in the program's own read-only segments (its code and
// constants: string literals, constant tables). Such memory is mapped for the
// whole life of the process and never changes, so a tree may point at a name
// given as a literal instead of copying it.

#include <cstddef>
#include <cstdint>

// The span of the main executable's read-only load segments, found when the
// program starts; empty until then (and when a writable segment lies inside
// it), so that everything asked about earlier is taken for other memory.
struct SProgramConstants
{
    static uintptr_t s_uiBegin;
    static uintptr_t s_uiBytes;
};

inline bool IsProgramConstant(const void* pMemory, size_t uiBytes)
{
    const uintptr_t uiOffset = reinterpret_cast<uintptr_t>(pMemory) - SProgramConstants::s_uiBegin;
    return uiOffset < SProgramConstants::s_uiBytes && uiBytes <= SProgramConstants::s_uiBytes - uiOffset;
}
