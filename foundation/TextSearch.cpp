/*
 * Implements ASCII-only text routines for char and char16_t text. Templates in the unnamed
 * namespace hold the logic common to both widths, and the public functions below instantiate them
 * for one character type, so a change to a template alters the narrow and the wide form together.
 * Nothing is kept between calls: results leave through the return value, the caller's string or
 * the caller's offset array.
 */
#include "foundation/TextSearch.h"

#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <type_traits>

namespace
{
// 'q' is 113, so 113 - 97 + 65 gives 81, 'Q'. Bytes of 0x80 and above are outside the range
// whether char is signed or not.
template <typename TChar>
inline TChar UpperAscii(TChar c)
{
    return (c >= 'a' && c <= 'z') ? TChar(c - 'a' + 'A') : c;
}

template <typename TChar>
inline TChar LowerAscii(TChar c)
{
    return (c >= 'A' && c <= 'Z') ? TChar(c - 'A' + 'a') : c;
}

template <typename TString>
int32_t LowerInPlace(TString& str)
{
    for (auto& c : str)
        c = LowerAscii(c);
    return int32_t(str.size());
}

template <typename TString>
int32_t UpperInPlace(TString& str)
{
    for (auto& c : str)
        c = UpperAscii(c);
    return int32_t(str.size());
}

// TValue is the type characters are compared as: signed char for narrow
// text, char16_t (unsigned) for wide.
template <typename TValue, typename TChar>
int32_t CompareNoCase(const TChar* pFirst, const TChar* pSecond)
{
    // Stands in for a null text. The pointers advance only after both texts have shown a non-zero
    // character, so nothing past this zero is read.
    static const TChar kEmpty = 0;
    if (!pFirst)
        pFirst = &kEmpty;
    if (!pSecond)
        pSecond = &kEmpty;
    // The position is 1-based so that a difference at the first character still has a sign: "abc"
    // against "ABD" gives -3, "b" against "a" gives 1.
    for (int32_t iPosition = 1;; ++iPosition, ++pFirst, ++pSecond)
    {
        // The ends are tested apart from the values because signed bytes of 0x80 and above are
        // less than zero: "a" against "a" plus the byte 0xE9 gives -2, the shorter text first,
        // where comparing 0 with -23 would give 2.
        const bool bFirstEnded = *pFirst == 0;
        const bool bSecondEnded = *pSecond == 0;
        if (bFirstEnded && bSecondEnded)
            return 0;
        if (bFirstEnded)
            return -iPosition;
        if (bSecondEnded)
            return iPosition;
        // Folding to upper case decides where the characters between 'Z' and 'a' sort: '_' is 95
        // and 'a' becomes 65, so "_" comes after "a". Folding to lower case would reverse that.
        const TValue a = TValue(UpperAscii(*pFirst));
        const TValue b = TValue(UpperAscii(*pSecond));
        if (a > b)
            return iPosition;
        if (a < b)
            return -iPosition;
    }
}

template <typename TChar>
bool Contains(const TChar* pSet, int32_t iSetCount, TChar c)
{
    for (int32_t i = 0; i < iSetCount; ++i)
        if (pSet[i] == c)
            return true;
    return false;
}

template <typename TChar>
int32_t FindAllPositions(const TChar* p, int32_t n, TChar value, int32_t iMaximum, int32_t* piOffsets)
{
    if (!p || !piOffsets || n <= 0 || iMaximum <= 0)
        return 0;
    int32_t iFound = 0;
    // The caller's array needs room for iMaximum entries. A result equal to iMaximum can mean that
    // more matches follow.
    for (int32_t i = 0; i < n && iFound < iMaximum; ++i)
        if (p[i] == value)
            piOffsets[iFound++] = i;
    return iFound;
}

template <typename TString>
void Trim(TString& str)
{
    auto bBlank = [](auto c) { return uint32_t(std::make_unsigned_t<decltype(c)>(c)) <= 32; };
    // The end is found first, so a text of blanks alone gives uiEnd 0 and the second loop does not
    // run. For "\t ab \r\n" uiEnd is 4 and uiStart 2; cutting the tail before the head keeps both
    // indexes valid.
    size_t uiEnd = str.size();
    while (uiEnd > 0 && bBlank(str[uiEnd - 1]))
        --uiEnd;
    size_t uiStart = 0;
    while (uiStart < uiEnd && bBlank(str[uiStart]))
        ++uiStart;
    str.erase(uiEnd);
    str.erase(0, uiStart);
}

template <typename TChar>
bool AllDigits(const TChar* p, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

template <typename TChar>
uint32_t ParseDotted(const TChar* p, int32_t iMaxChars, TChar separator)
{
    if (!p || iMaxChars <= 0 || p[0] == 0)
        return INVALID_IPV4_ADDRESS;
    uint32_t uiAddress = 0;
    int32_t iParts = 0;
    uint32_t uiPart = 0;
    bool bDigits = false;
    for (int32_t i = 0; i < iMaxChars && p[i] != 0; ++i)
    {
        const TChar c = p[i];
        if (c >= '0' && c <= '9')
        {
            uiPart = uiPart * 10 + uint32_t(c - '0');
            // Tested after each digit, so uiPart is at most 255 before the next one and cannot
            // overflow, however many digits come.
            if (uiPart >= 256)
                return INVALID_IPV4_ADDRESS;
            bDigits = true;
        }
        else if (c == separator && bDigits && iParts < 3)
        {
            // Reached only after a digit and for the first three separators, so ".1", "1..2" and a
            // fourth separator fail. The last part has no separator after it and is added below
            // the loop.
            uiAddress = (uiAddress << 8) | uiPart;
            ++iParts;
            uiPart = 0;
            bDigits = false;
        }
        else
            return INVALID_IPV4_ADDRESS;
    }
    if (bDigits)
    {
        uiAddress = (uiAddress << 8) | uiPart;
        ++iParts;
    }
    return iParts == 4 ? uiAddress : INVALID_IPV4_ADDRESS;
}

// '_' (95) counts as a separator, so "log" is a whole word in "log_file"; digits do not, so it is
// none in "log2".
inline bool IsWordSeparator(char16_t c)
{
    return c <= 47 || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 191) ||
           (c >= 0x2019 && c <= 0x201E) || (c >= 0xF004 && c <= 0xF030);
}
}

int32_t ToUpperAsciiInPlace(char* szText)
{
    if (!szText)
        return 0;
    int32_t i = 0;
    for (; szText[i] != 0; ++i)
        szText[i] = UpperAscii(szText[i]);
    return i;
}

int32_t ToLowerString(std::string& strText)
{
    return LowerInPlace(strText);
}

int32_t ToUpperString(std::string& strText)
{
    return UpperInPlace(strText);
}

int32_t ToLowerWide(WideString& wstrText)
{
    return LowerInPlace(wstrText);
}

int32_t ToUpperWide(WideString& wstrText)
{
    return UpperInPlace(wstrText);
}

int32_t AssignLowerCase(const char* pText, int32_t iCount, std::string& strOut)
{
    TRACE_FRAME("TS::AsgLower");
    TRACE_WATCH(iCount);
    if (!pText || iCount < 0)
        iCount = 0;
    strOut.assign(pText ? pText : "", size_t(iCount));
    LowerInPlace(strOut);
    return iCount;
}

int32_t CompareTextNoCase(const char* szFirst, const char* szSecond)
{
    return CompareNoCase<signed char>(szFirst, szSecond);
}

int32_t CompareWideTextNoCase(const char16_t* pwszFirst, const char16_t* pwszSecond)
{
    return CompareNoCase<char16_t>(pwszFirst, pwszSecond);
}

// Strictly smaller, so equal keys give false both ways round, as the standard sorting algorithms
// require of their ordering.
bool IsFileEntryEarlier(const SFileEntry& first, const SFileEntry& second)
{
    return first.m_ullKey < second.m_ullKey;
}

int32_t FindBytes(const void* pData, int32_t iLength, const void* pPattern, int32_t iPatternLength)
{
    if (iLength < 0 || iPatternLength < 0)
        return -1;
    // Comes before the null checks, so an empty pattern gives 0 even when a pointer is null.
    if (iPatternLength == 0)
        return 0;
    if (!pData || !pPattern || iPatternLength > iLength)
        return -1;
    const void* pFound = memmem(pData, size_t(iLength), pPattern, size_t(iPatternLength));
    return pFound ? int32_t(static_cast<const char*>(pFound) - static_cast<const char*>(pData)) : -1;
}

const char* FindFirstOfBytes(const char* pData, int32_t iLength, const char* pSet, int32_t iSetLength)
{
    if (!pData || !pSet)
        return nullptr;
    for (int32_t i = 0; i < iLength; ++i)
        if (Contains(pSet, iSetLength, pData[i]))
            return pData + i;
    return nullptr;
}

const char* FindFirstNotOfBytes(const char* pData, int32_t iLength, const char* pSet, int32_t iSetLength)
{
    if (!pData)
        return nullptr;
    for (int32_t i = 0; i < iLength; ++i)
        if (!pSet || !Contains(pSet, iSetLength, pData[i]))
            return pData + i;
    return nullptr;
}

const char16_t* FindFirstNotOfWideChars(const char16_t* pUnits, int32_t iCount, const char16_t* pSet,
                                        int32_t iSetCount)
{
    if (!pUnits)
        return nullptr;
    for (int32_t i = 0; i < iCount; ++i)
        if (!pSet || !Contains(pSet, iSetCount, pUnits[i]))
            return pUnits + i;
    return nullptr;
}

const char16_t* FindFirstCharInSet(const char16_t* pwszText, const char16_t* pwszSet, int32_t iMode)
{
    if (!pwszText)
        return nullptr;
    static const char16_t kEmpty = 0;
    if (!pwszSet)
        pwszSet = &kEmpty;
    const int32_t iSetCount = int32_t(std::char_traits<char16_t>::length(pwszSet));
    for (const char16_t* p = pwszText; *p != 0; ++p)
        if (Contains(pwszSet, iSetCount, *p) == (iMode == 0))
            return p;
    return nullptr;
}

int32_t FindAllBytePositions(const void* pData, int32_t iLength, uint8_t byValue, int32_t iMaximum,
                             int32_t* piOffsets)
{
    return FindAllPositions(static_cast<const uint8_t*>(pData), iLength, byValue, iMaximum, piOffsets);
}

int32_t FindAllWideCharPositions(const char16_t* pUnits, int32_t iCount, char16_t wcValue, int32_t iMaximum,
                                 int32_t* piOffsets)
{
    return FindAllPositions(pUnits, iCount, wcValue, iMaximum, piOffsets);
}

// List order decides, not length: with "in" before "int", the text "int x" gives 0. A longer
// keyword must therefore stand before its own prefix, and an empty keyword matches whatever text
// gets that far.
int32_t FindKeywordIndex(const char16_t* pwszText, const char16_t* const* ppKeywords)
{
    if (!pwszText || !ppKeywords)
        return -1;
    for (int32_t i = 0; ppKeywords[i]; ++i)
    {
        const char16_t* pKeyword = ppKeywords[i];
        int32_t k = 0;
        // The text's zero ends the comparison before any read past it.
        while (pKeyword[k] != 0 && pwszText[k] == pKeyword[k])
            ++k;
        if (pKeyword[k] == 0)
            return i;
    }
    return -1;
}

int32_t GetLineLength(const WideString& wstrText, int32_t iStart)
{
    const int32_t iLength = int32_t(wstrText.size());
    if (iStart < 0)
        iStart = 0;
    if (iStart >= iLength)
        return iLength - iStart;
    int32_t i = iStart;
    while (i < iLength && wstrText[size_t(i)] != u'\r' && wstrText[size_t(i)] != u'\n')
        ++i;
    return i - iStart;
}

bool ContainsWholeWordNoCase(const WideString& wstrText, const WideString& wstrWord)
{
    TRACE_FRAME("TS::WholeWord");
    if (wstrWord.size() > wstrText.size())
        return false;
    WideString wstrLowText = wstrText;
    WideString wstrLowWord = wstrWord;
    LowerInPlace(wstrLowText);
    LowerInPlace(wstrLowWord);
    // Goes on one character after a failed match, not after the whole word, because matches can
    // overlap: in "ba a a" the word "a a" fails at 1, after 'b', and succeeds at 3.
    for (size_t i = wstrLowText.find(wstrLowWord); i != WideString::npos; i = wstrLowText.find(wstrLowWord, i + 1))
    {
        const size_t uiEnd = i + wstrLowWord.size();
        const bool bStartsWord = i == 0 || IsWordSeparator(wstrLowText[i - 1]);
        const bool bEndsWord = uiEnd >= wstrLowText.size() || IsWordSeparator(wstrLowText[uiEnd]);
        if (bStartsWord && bEndsWord)
            return true;
        if (i >= wstrLowText.size())
            break;
    }
    return false;
}

void TrimString(std::string& strText)
{
    Trim(strText);
}

void TrimWideString(WideString& wstrText)
{
    Trim(wstrText);
}

bool IsAllDigits(const char* pText, int32_t iCount)
{
    return !pText || AllDigits(pText, iCount);
}

bool IsAllDigitsWide(const char16_t* pUnits, int32_t iCount)
{
    return !pUnits || AllDigits(pUnits, iCount);
}

uint32_t ParseIPv4Address(const char* szText, int32_t iMaxChars, char cSeparator)
{
    return ParseDotted(szText, iMaxChars, cSeparator);
}

uint32_t ParseIPv4AddressWide(const char16_t* pwszText, int32_t iMaxChars, char16_t wcSeparator)
{
    return ParseDotted(pwszText, iMaxChars, wcSeparator);
}

bool IsValidNameText(const WideString& wstrName, bool bEmptyAllowed)
{
    TRACE_FRAME("TS::ValidName");
    if (wstrName.empty())
        return bEmptyAllowed;
    if (wstrName[0] == u' ')
        return false;
    if (wstrName == u"." || wstrName == u"..")
        return false;
    for (char16_t c : wstrName)
    {
        const bool bAllowed = c == u' ' || c == u'-' || c == u'.' || c == u'_' || (c >= u'0' && c <= u'9') ||
                              (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                              c > 0x9F;   // the C1 control characters are no name
        if (!bAllowed)
            return false;
    }
    return true;
}

// Replaces unit by unit, so the length stays the same: "a b-c" becomes "a_b_c". The last range
// ends at 128, not at 191 as in IsWordSeparator, so the two tests are not interchangeable.
void ReplaceNonAlphanumeric(WideString& wstrText)
{
    for (char16_t& c : wstrText)
        if (c <= 47 || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 128))
            c = u'_';
}
