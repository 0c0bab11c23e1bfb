#pragma once
// The one printf-style formatter of the server, behind FormatText,
// FormatTextV, FormatWideText and every logger, and the fixed number texts.
//
// Conversions mean the same in narrow and wide formats:
//   %d %i %u %o %x %X   integers; no length is 32-bit, "l" is 32-bit too,
//                       "ll", "I64", "j", "z", "t" and "I" are 64-bit,
//                       "h" 16-bit, "hh" 8-bit, "I32" 32-bit.
//   %f %F %e %E %g %G %a %A   double ("L": long double).
//   %s %hs              narrow UTF-8 text (decoded to UTF-16 in wide output).
//   %ls %S              UTF-16 text (encoded as UTF-8 in narrow output).
//   %c                  one byte; %lc %C one UTF-16 unit.
//   %p                  an address as 16 upper-case hexadecimal digits.
//   %%                  a percent sign.
// A null text pointer prints as an empty text. Precision on a text limits the
// units read from it, so unterminated buffers are safe with "%.*s". Width
// counts output units (bytes in narrow output). %n writes nothing. A
// conversion the formatter does not know is copied to the output as it is.
// Number texts do not depend on the process locale's decimal point.

#include "foundation/WideText.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Bounded formatting ----------------------------------------------------

// Formats into szBuffer of iSize bytes. When the text is shorter than iSize it
// is terminated and its length returned. When it is exactly iSize bytes long,
// all of them are written without a terminator and iSize is returned. When it
// is longer, the buffer holds its first iSize bytes, unterminated, and the
// result is -1. Callers test the result before they use the buffer as text.
int32_t FormatText(char* szBuffer, int32_t iSize, const char* szFormat, ...);
int32_t FormatTextV(char* szBuffer, int32_t iSize, const char* szFormat, va_list args);

// The whole formatted text, however long (pages and replies of the web side).
std::string FormatToString(const char* szFormat, ...);

// Formats into pwszBuffer of iSize units and always terminates it (when iSize
// >= 1). Returns the units written before the terminator, or -1 when the text
// did not fit; the buffer then holds its first iSize - 1 units.
int32_t FormatWideText(char16_t* pwszBuffer, int32_t iSize, const char16_t* pwszFormat, ...);
int32_t FormatWideTextV(char16_t* pwszBuffer, int32_t iSize, const char16_t* pwszFormat, va_list args);

// ---- Numbers to text (each replaces the string's content) -----------------

void IntToString(int32_t iValue, std::string& strOut);          // "%d"
void Int64ToString(int64_t llValue, std::string& strOut);       // "%lld"
void DoubleToString(double dValue, std::string& strOut);        // "%g"
// "%d bytes", "%3.1f KB", "%3.2f MB" or "%.3f GB", in steps of 1024.
void ByteSizeToString(uint64_t ullBytes, std::string& strOut);
// Bits (bytes x 8): "%d bps", "%3.1f Kbps", "%3.2f Mb/s" or "%.3f Gb/s", in
// steps of 1024.
void BitRateToString(uint64_t ullBytesPerSecond, std::string& strOut);
void IntToWideString(int32_t iValue, WideString& wstrOut);      // "%d"
void Int64ToWideString(int64_t llValue, WideString& wstrOut);   // "%lld"
void DoubleToWideString(double dValue, WideString& wstrOut);    // "%g"
// "%g" (six significant digits, exponent form below 1e-4 and from 1e6 on,
// infinities and NaN as printf writes them) into pOut, which has room for
// GENERAL_DOUBLE_ROOM bytes: the end of the text, unterminated. The same text
// as std::to_chars in the general format at precision 6, which it calls for
// what its own short way does not take.
constexpr size_t GENERAL_DOUBLE_ROOM = 32;
char* PutGeneralDouble(char* pOut, double dValue);
void PointerToWideString(const void* pAddress, WideString& wstrOut);   // "0x%016llX"
void BoolToWideString(bool bValue, WideString& wstrOut);        // "True" or "False"

// ---- Text to numbers -------------------------------------------------------
// Leading white space is skipped, a sign is accepted, then decimal digits up to
// the first other character. No digits gives 0; a value outside the type gives
// its nearest limit; what follows the number is not looked at ("12abc" is 12).
// The double readers take digits, an optional fraction and an optional
// exponent (no "inf", "nan" or hexadecimal forms); beyond the double range
// they give an infinity of the right sign, below it a zero.

int32_t StringToInt(std::string_view svText);
int64_t StringToInt64(std::string_view svText);
int32_t WideStringToInt(WideStringView wsvText);
int64_t WideStringToInt64(WideStringView wsvText);
double StringToDouble(std::string_view svText);
double WideStringToDouble(WideStringView wsvText);
// The double, also stored in dOut.
double ParseWideDouble(WideStringView wsvText, double& dOut);
// True when the text starts with 'T', 'Y', 't' or 'y' ("1" is false).
bool IsYesText(WideStringView wsvText);
bool IsYesTextNarrow(std::string_view svText);

// ---- Other helpers ---------------------------------------------------------

// Nearest integer, halves away from zero; beyond the 32-bit range the nearest
// limit, NaN 0.
int32_t RoundToInt(double dValue);
// True when the value is not 0 and has a single bit set.
bool IsPowerOfTwo(uint32_t uiValue);

// The UUID text of a FILETIME value (100 ns since 1601), a tick count and a
// 6-byte node: five groups of lower-case hexadecimal digits, 36 characters,
// no version or variant bits: low 32 bits of the time, bits 32-47, bits 48-63,
// low 16 bits of the ticks, the node bytes in order.
void FormatUuidText(uint64_t ullFileTime, uint64_t ullTicks, const uint8_t* pNode, std::string& strOut);
// The UUID text of now (the wall clock) and the stopwatch's raw tick counter
// for the 6-byte node (ONVIF discovery passes a hardware address). Texts made
// while the wall clock stands still share their first three groups.
void GenerateUuidText(const uint8_t* pNode, std::string& strOut);
void GenerateUuidTextWide(const uint8_t* pNode, WideString& wstrOut);
