#pragma once
// Checks of what a peer puts around a routed message: the "kzt:MonitorsChain"
// stack of monitor ids and the size of the bytes attached behind the XML.

#include "foundation/WideText.h"

#include <cstdint>
#include <vector>

constexpr int32_t MONITORS_CHAIN_DEFAULT_MAX = 64;
constexpr int32_t ATTACHED_DATA_DEFAULT_MAX = 8 * 1024 * 1024;

// A chain is valid when it is empty, or when it holds 1 to iMaxIds
// comma-separated positive decimal ids that fit 31 bits, without signs,
// leading zeros, spaces or empty items. The ids go to *pIds (newest first) when given.
bool ParseMonitorsChain(WideStringView wsvChain, int32_t iMaxIds, std::vector<int32_t>* pIds);

// Whether the attached bytes a message declares can be taken: 0 to iMax
// bytes (a negative declaration is refused).
inline bool IsAttachedDataSizeAcceptable(int64_t llDeclared, int32_t iMax)
{
    return llDeclared >= 0 && llDeclared <= iMax;
}
