#pragma once
// Fixed-size text fields of the network records.

#include <cstddef>

// Copies a text into a field, cut so that it fits with its terminator; a null
// text gives an empty field.
template <typename C, size_t N>
void CopyCut(C (&field)[N], const C* pText)
{
    size_t i = 0;
    for (; pText && pText[i] && i + 1 < N; ++i)
        field[i] = pText[i];
    field[i] = 0;
}
