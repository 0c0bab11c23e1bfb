#pragma once
// Small text routines shared by the protocol readers, the web pages and the
// administration searches: ASCII-only case conversion and comparison,
// searches for bytes, sets and keywords, trimming, digit tests, dotted IPv4
// addresses, whole-word search and the checks of user-given names.
//
// Only 'A'-'Z' and 'a'-'z' are letters here; no other character is ever
// case-converted. Functions with a pointer and a count work on exactly that
// span (a negative count is an empty span); functions on zero-terminated text
// stop at the zero. A null text is an empty one.

#include "foundation/WideText.h"

#include <cstdint>
#include <string>

// ---- Case ---------------------------------------------------------------------

// 'a'-'z' become 'A'-'Z' in the zero-terminated text; returns its length.
int32_t ToUpperAsciiInPlace(char* szText);
// In place; each returns the length.
int32_t ToLowerString(std::string& strText);
int32_t ToUpperString(std::string& strText);
int32_t ToLowerWide(WideString& wstrText);
int32_t ToUpperWide(WideString& wstrText);
// Assigns the iCount bytes to strOut with 'A'-'Z' lowered; returns iCount.
int32_t AssignLowerCase(const char* pText, int32_t iCount, std::string& strOut);

// ---- Comparison -------------------------------------------------------------

// 0 when equal ignoring the case of ASCII letters; otherwise the 1-based
// position of the first difference, positive when the first text sorts after
// the second. The narrow form compares bytes as signed values (bytes of 0x80
// and above sort first), the wide form units as unsigned values.
int32_t CompareTextNoCase(const char* szFirst, const char* szSecond);
int32_t CompareWideTextNoCase(const char16_t* pwszFirst, const char16_t* pwszSecond);

// A file of a folder listing with its sort key (a time).
struct SFileEntry
{
    WideString m_wstrName;
    uint64_t m_ullKey;
};

// True when the first entry's key is smaller: sorts a folder's files by time.
bool IsFileEntryEarlier(const SFileEntry& first, const SFileEntry& second);

// ---- Search -------------------------------------------------------------------

// Offset of the first occurrence of the pattern; -1 when a length is negative
// or the pattern is not there; 0 for an empty pattern.
int32_t FindBytes(const void* pData, int32_t iLength, const void* pPattern, int32_t iPatternLength);
// Address of the first byte in (or not in) the set; null when there is none.
const char* FindFirstOfBytes(const char* pData, int32_t iLength, const char* pSet, int32_t iSetLength);
const char* FindFirstNotOfBytes(const char* pData, int32_t iLength, const char* pSet, int32_t iSetLength);
const char16_t* FindFirstNotOfWideChars(const char16_t* pUnits, int32_t iCount, const char16_t* pSet,
                                        int32_t iSetCount);
// Both zero-terminated. Mode 0: the first character in the set; mode 1: the
// first not in it; null when the text ends first.
const char16_t* FindFirstCharInSet(const char16_t* pwszText, const char16_t* pwszSet, int32_t iMode);
// Records the offsets of the byte (unit), in order, at most iMaximum of them;
// returns how many.
int32_t FindAllBytePositions(const void* pData, int32_t iLength, uint8_t byValue, int32_t iMaximum,
                             int32_t* piOffsets);
int32_t FindAllWideCharPositions(const char16_t* pUnits, int32_t iCount, char16_t wcValue, int32_t iMaximum,
                                 int32_t* piOffsets);
// Index of the first keyword (list ended by a null entry) the text starts
// with; -1 when none.
int32_t FindKeywordIndex(const char16_t* pwszText, const char16_t* const* ppKeywords);
// Characters from iStart to the first CR or LF, or to the end. A start at or
// after the end gives the length minus the start (zero or negative); a
// negative start counts from 0.
int32_t GetLineLength(const WideString& wstrText, int32_t iStart);
// True when the word occurs in the text as a whole word, ignoring the case of
// ASCII letters. Separators are the units 0-47, 58-64, 91-96, 123-191,
// U+2019-U+201E and U+F004-U+F030.
bool ContainsWholeWordNoCase(const WideString& wstrText, const WideString& wstrWord);

// ---- Trimming, digits, addresses and names --------------------------------------

// Removes characters with codes 0 to 32 at the end, then at the start.
void TrimString(std::string& strText);
void TrimWideString(WideString& wstrText);
// True when every byte (unit) is '0'-'9'; an empty span gives true.
bool IsAllDigits(const char* pText, int32_t iCount);
bool IsAllDigitsWide(const char16_t* pUnits, int32_t iCount);

constexpr uint32_t INVALID_IPV4_ADDRESS = 0xFFFFFFFF;
// "a.b.c.d" (decimal parts up to 255, leading zeros allowed) as a 32-bit value
// with a in the most significant byte; INVALID_IPV4_ADDRESS on any error, and
// for 255.255.255.255 as well. Reads up to iMaxChars or a zero character.
uint32_t ParseIPv4Address(const char* szText, int32_t iMaxChars, char cSeparator);
uint32_t ParseIPv4AddressWide(const char16_t* pwszText, int32_t iMaxChars, char16_t wcSeparator);

// True when the text may serve as a user-given name: not empty (unless
// allowed), not starting with a space, not "." or "..", and made only of
// space, '-', '.', '0'-'9', 'A'-'Z', '_', 'a'-'z' and units above U+009F.
bool IsValidNameText(const WideString& wstrName, bool bEmptyAllowed);
// Every unit with a code of 0-47, 58-64, 91-96 or 123-128 becomes '_'.
void ReplaceNonAlphanumeric(WideString& wstrText);
