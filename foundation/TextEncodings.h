#pragma once
// Conversions between the wide (UTF-16) text the server keeps and the UTF-8 it
// writes to the wire, pages and files, and the byte-to-text encodings the
// protocols use: base64, hexadecimal and URL percent-encoding.
//
// Counts are 32-bit; a negative count is taken as 0. Buffer forms never
// allocate and never write past the size they are given.

#include "foundation/WideText.h"

#include <cstdint>
#include <string>
#include <string_view>

// ---- UTF-16 and UTF-8 ------------------------------------------------------

// Encodes iUnits UTF-16 units as UTF-8 into szOut (iOutSize bytes) and always
// terminates it when iOutSize >= 1. A valid surrogate pair becomes one 4-byte
// sequence, a lone surrogate EF BF BD (U+FFFD). Conversion stops before the
// first character whose bytes and the terminator no longer fit. Returns the
// bytes written before the terminator.
int32_t Utf16ToUtf8(const char16_t* pwszText, int32_t iUnits, char* szOut, int32_t iOutSize);

// Exact number of UTF-8 bytes Utf16ToUtf8 writes for the text (no terminator).
int32_t Utf8LengthOfUtf16(const char16_t* pwszText, int32_t iUnits);

// Replaces strOut with the UTF-8 form; returns its length (0 and an empty
// string when memory runs out).
int32_t Utf16ToUtf8String(const char16_t* pwszText, int32_t iUnits, std::string& strOut);
int32_t Utf16ToUtf8String(WideStringView wsvText, std::string& strOut);
std::string ToUtf8(WideStringView wsvText);

// Decodes UTF-8 into at most iMaxUnits units and writes a zero unit after them:
// pwszOut must hold iMaxUnits + 1 units. Refused, and reported like a bad
// continuation byte: the lead bytes 0x80-0xC1, overlong three- and four-byte
// forms and four-byte forms above U+10FFFF or with a lead byte above 0xF4.
// A four-byte sequence gives a surrogate pair; when only one unit of room is
// left, decoding stops before it.
// *piErrorPosition (when given) is -1, or the offset at which decoding met an
// invalid sequence: the byte after the lead byte, or the lead byte itself when
// the lead byte is refused. Input that ends inside a sequence stops decoding
// without an error position. Returns the units written before the zero unit.
int32_t Utf8ToUtf16(const char* pText, int32_t iBytes, char16_t* pwszOut, int32_t iMaxUnits,
                    int32_t* piErrorPosition);

// Replaces wstrOut with the UTF-16 form (up to the first invalid sequence);
// returns its length.
int32_t Utf8ToUtf16String(const char* pText, int32_t iBytes, WideString& wstrOut,
                          int32_t* piErrorPosition = nullptr);
int32_t Utf8ToUtf16String(std::string_view svText, WideString& wstrOut, int32_t* piErrorPosition = nullptr);
WideString ToUtf16(std::string_view svText);

// One code point at p (iBytes available): its value in *puiCodePoint and the
// bytes it takes (1 to 4). 0 when the sequence is invalid (same rules as
// Utf8ToUtf16; surrogate values encoded in three bytes are let through), -1
// when the input ends inside it. Used by formatters that decode leniently.
int32_t DecodeUtf8CodePoint(const unsigned char* p, int32_t iBytes, uint32_t* puiCodePoint);

// ---- Base64 (RFC 4648 alphabet, '=' padding, no line breaks) --------------

// Writes the encoding, stopping when iOutSize characters are written (even in
// the middle of a group); terminates only when room remains. Returns the
// characters written.
int32_t Base64Encode(const void* pData, int32_t iCount, char* szOut, int32_t iOutSize);
int32_t Base64EncodeWide(const void* pData, int32_t iCount, char16_t* pwszOut, int32_t iOutSize);
// Replaces strOut with the complete encoding; returns its length.
int32_t Base64EncodeToString(const void* pData, int32_t iCount, std::string& strOut);

// Decodes groups of four characters; a final group of two or three
// characters (sent without its '=' padding) gives one or two bytes, a single
// trailing character is ignored. An invalid first character ends decoding, an invalid second one
// skips the group, an invalid third or fourth ends the group early ('=' is
// invalid). Writes a zero byte after the output when room remains. Returns the
// bytes written.
int32_t Base64Decode(const char* szText, int32_t iCount, void* pOut, int32_t iOutSize);
int32_t Base64DecodeWide(const char16_t* pwszText, int32_t iCount, void* pOut, int32_t iOutSize);

// ---- Hexadecimal -----------------------------------------------------------

// Writes 2 x iCount digits, high nibble first, upper case when iLetterCase is 1
// and lower case otherwise; no terminator.
void EncodeHex(const void* pData, int32_t iCount, int32_t iLetterCase, char* szOut);
void BytesToHexString(const void* pData, int32_t iCount, int32_t iLetterCase, std::string& strOut);
// '0'-'9' for 0-9, 'a'-'f' for 10-15, '\0' otherwise.
char HexDigitChar(int32_t iValue);
// One byte per pair of characters, 255 for a pair that is not two hexadecimal
// digits; an odd last character is ignored. Returns iCount / 2.
int32_t DecodeHex(const char* szText, int32_t iCount, void* pOut);
// Value of the hexadecimal digits up to iMaxChars or the first zero character,
// shifted in without an overflow check; -1 on any other character; 0 for an
// empty text.
int32_t ParseHex(const char* szText, int32_t iMaxChars);
int32_t ParseHexWide(const char16_t* pwszText, int32_t iMaxChars);

// ---- URL percent-encoding --------------------------------------------------

// Every byte except '-', '.', '/', '0'-'9', 'A'-'Z', '_' and 'a'-'z' becomes
// '%' and two upper-case hexadecimal digits.
void UrlEncodeInPlace(std::string& strText);
// "%hh" becomes its byte (a '%' without two digits stays) and '+' a space; a
// decoded byte is not looked at again.
void UrlDecode(std::string& strText);
