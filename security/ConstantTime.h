#pragma once
// Comparisons of secrets (MACs, digests, password hashes, tokens) whose time
// does not depend on where the first difference lies, so that a peer cannot
// learn a secret byte by byte from response times. Every comparison of a
// received value with a secret one goes through these.

#include "foundation/WideText.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// True when the n bytes at a and b are equal; the time depends on n alone.
bool ConstantTimeEquals(const void* pA, const void* pB, size_t n);

// True when both texts are equal. The time depends on the lengths alone: a
// length difference answers false at once (lengths of hashes and MACs are
// public), equal lengths are compared in full.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
bool ConstantTimeEquals(WideStringView a, WideStringView b);
