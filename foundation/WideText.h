#pragma once
// Wide text is UTF-16, counted in 16-bit units as the wire formats and files
// count it. wchar_t is 32-bit on Linux and is never used for text.

#include <string>
#include <string_view>

using WCHAR16 = char16_t;
using WideString = std::u16string;
using WideStringView = std::u16string_view;
