// JSON text: the writer's one fixed layout and the lenient recursive-descent
// reader, which reports the first fault it meets to the service logger.

#include "documents/JSON.h"

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace
{

// Turns a tree of JSON values into text and text back into such a tree. Writing recurses through
// AppendJSONValue; its templates serve wide text and UTF-8 alike, and the overloads of PutAscii,
// PutChar and PutUnits hold the difference. Reading goes from ParseUtf8 or ParseText to FromText,
// which looks at the first character of a value and descends into ReadStruct, ReadArray,
// ReadString or ReadNonStringValue. These readers move one shared cursor, which turns null when
// skipping blanks runs off the end of the text, so it must be tested after each skip. The arena
// for new values and the nesting depth travel down with it.
constexpr int32_t g_iJSONReportLevel = 2;
constexpr char16_t g_wszJSONBlanks[] = u"\t\r\n ";

// Null once the text ends.
inline const char16_t* SkipJSONBlanks(const char16_t* pText)
{
    return FindFirstCharInSet(pText, g_wszJSONBlanks, 1);
}

// What a report shows of an offending UTF-16 unit.
inline char LowByte(char16_t wc)
{
    return static_cast<char>(wc & 0xFF);
}

// The terminating zero counts as an end, which keeps the scan in ReadNonStringValue inside the
// text. A colon does not, so 1:2 is taken as one token and then refused as a number.
inline bool IsTokenEnd(char16_t wc)
{
    switch (wc)
    {
    case 0:
    case u'"':
    case u'\'':
    case u',':
    case u';':
    case u'{':
    case u'}':
    case u'[':
    case u']':
    case u'\t':
    case u'\r':
    case u'\n':
    case u' ':
        return true;
    default:
        return false;
    }
}

// Returns -1 for a unit that is no hexadecimal digit. ReadWholeInt32 uses it for octal and decimal
// too and compares the result with the base itself.
inline int HexDigitValue(char16_t wc)
{
    if (wc >= u'0' && wc <= u'9')
        return wc - u'0';
    if (wc >= u'a' && wc <= u'f')
        return wc - u'a' + 10;
    if (wc >= u'A' && wc <= u'F')
        return wc - u'A' + 10;
    return -1;
}

// The whole token as a 32-bit integer with the automatic base of the C
// library's long conversion (0x prefix hexadecimal, leading 0 octal, leading
// white space and a sign allowed), clamped to the 32-bit range as a 32-bit
// long is. False unless every unit of the token is part of the number.
bool ReadWholeInt32(const char16_t* p, const char16_t* pEnd, int32_t& iValue)
{
    // From ReadNonStringValue only a vertical tab or form feed can arrive here, because the other
    // blanks end a token.
    while (p < pEnd && (*p == u' ' || (*p >= u'\t' && *p <= u'\r')))
        ++p;
    bool bNegative = false;
    if (p < pEnd && (*p == u'+' || *p == u'-'))
    {
        bNegative = *p == u'-';
        ++p;
    }
    int iBase = 10;
    if (p < pEnd && *p == u'0')
    {
        // The prefix counts only with a hexadecimal digit behind it. 0x1F is read in base 16 as
        // 31, while a bare 0x falls to base 8, stops at the x and is refused.
        if (pEnd - p > 2 && (p[1] == u'x' || p[1] == u'X') && HexDigitValue(p[2]) >= 0)
        {
            iBase = 16;
            p += 2;
        }
        else
        {
            // The zero is not skipped, so a plain 0 still has one digit to read and gives 0. 010
            // gives 8; 08 stops at the 8, fails here and is then read as the double 8 by
            // ReadWholeDouble.
            iBase = 8;
        }
    }
    const char16_t* pDigits = p;
    uint64_t uiMagnitude = 0;
    constexpr uint64_t uiSaturated = uint64_t(1) << 40;
    for (; p < pEnd; ++p)
    {
        int iDigit = HexDigitValue(*p);
        if (iDigit < 0 || iDigit >= iBase)
            break;
        // Once the magnitude reaches 2^40 it stops growing, far beyond the 32-bit range but with
        // no risk of wrapping: the largest step is below 2^40 times 16. The loop still runs on,
        // since the remaining units must be checked as digits.
        if (uiMagnitude < uiSaturated)
            uiMagnitude = uiMagnitude * iBase + iDigit;
    }
    // The second test refuses a token without digits, such as a lone minus sign.
    if (p != pEnd || p == pDigits)
        return false;
    // 2^31 itself has to take the clamped branch, as it does not fit the cast to int32_t that
    // precedes the negation. A token of 3000000000 becomes 2147483647 and counts as read, so it
    // does not go on to the double reader.
    if (bNegative)
        iValue = uiMagnitude >= uint64_t(1) << 31 ? std::numeric_limits<int32_t>::min()
                                                  : -static_cast<int32_t>(uiMagnitude);
    else
        iValue = uiMagnitude > uint64_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(uiMagnitude);
    return true;
}

// The locale is made on the first call and kept for the life of the process; callers must not free
// it. It is null if newlocale failed, and that result is kept as well.
locale_t GetCLocale()
{
    static locale_t hLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return hLocale;
}

// The whole token as the C library's double conversion reads it, whatever
// the process locale says about decimal commas.
bool ReadWholeDouble(const char16_t* pStart, const char16_t* pEnd, double& dValue)
{
    char szStack[64];
    std::string sHeap;
    size_t uiLength = static_cast<size_t>(pEnd - pStart);
    char* pNarrow = szStack;
    // The stack buffer serves tokens of up to 63 units, leaving one place for the terminator that
    // strtod_l needs. Longer ones move to the heap string, which must live until the end of the
    // function.
    if (uiLength >= sizeof(szStack))
    {
        sHeap.resize(uiLength + 1);
        pNarrow = sHeap.data();
    }
    for (size_t i = 0; i < uiLength; ++i)
    {
        // No unit outside ASCII is part of a number.
        if (pStart[i] > 0x7F)
            return false;
        pNarrow[i] = static_cast<char>(pStart[i]);
    }
    pNarrow[uiLength] = 0;
    // from_chars ignores locales and settles ordinary tokens such as 1.5 or -2e3. It takes no
    // leading plus and reports 1e999 as out of range; both go on to strtod_l, which turns the
    // latter into infinity, a value PutDouble writes as null.
    std::from_chars_result result = std::from_chars(pNarrow, pNarrow + uiLength, dValue);
    if (result.ec == std::errc() && result.ptr == pNarrow + uiLength)
        return true;
    // Signs, hexadecimal forms, leading white space and out-of-range values.
    locale_t hLocale = GetCLocale();
    if (!hLocale)
        return false;
    char* pStop = nullptr;
    double dParsed = strtod_l(pNarrow, &pStop, hLocale);
    // For an empty token strtod_l stops at the start, which is also the end, so the length has to
    // be tested separately.
    if (pStop != pNarrow + uiLength || uiLength == 0)
        return false;
    dValue = dParsed;
    return true;
}

// Output sinks. Wide text takes the UTF-16 units as they are; UTF-8 text
// gets what Utf16ToUtf8 makes of them (pairs in four bytes, a lone surrogate
// as U+FFFD), as if the wide text had been converted whole.
inline void PutAscii(WideString& wsText, const char* pText, size_t uiLength)
{
    size_t uiOld = wsText.size();
    wsText.resize(uiOld + uiLength);
    char16_t* pOut = wsText.data() + uiOld;
    // The cast through unsigned char keeps a byte above 0x7F from being sign-extended into a unit
    // such as 0xFFE9 where char is signed.
    for (size_t i = 0; i < uiLength; ++i)
        pOut[i] = static_cast<unsigned char>(pText[i]);
}

inline void PutAscii(std::string& sText, const char* pText, size_t uiLength)
{
    sText.append(pText, uiLength);
}

// N counts the terminating zero of the literal, hence N - 1: "null" has N = 5 and adds four
// characters.
template <typename TText, size_t N>
inline void PutLiteral(TText& text, const char (&szLiteral)[N])
{
    PutAscii(text, szLiteral, N - 1);
}

inline void PutChar(WideString& wsText, char c)
{
    wsText.push_back(static_cast<unsigned char>(c));
}

inline void PutChar(std::string& sText, char c)
{
    sText.push_back(c);
}

inline void PutUnits(WideString& wsText, const char16_t* pUnits, size_t uiCount)
{
    wsText.append(pUnits, uiCount);
}

// Copies the leading ASCII run unit by unit and converts the remainder in one call.
// PutQuotedString cuts its runs only at ASCII characters, so the two halves of a surrogate pair
// arrive together; a caller that split them would get two U+FFFD instead of one character.
void PutUnits(std::string& sText, const char16_t* pUnits, size_t uiCount)
{
    size_t uiAscii = 0;
    while (uiAscii < uiCount && pUnits[uiAscii] < 0x80)
        ++uiAscii;
    size_t uiOld = sText.size();
    sText.resize(uiOld + uiAscii);
    char* pOut = sText.data() + uiOld;
    for (size_t i = 0; i < uiAscii; ++i)
        pOut[i] = static_cast<char>(pUnits[i]);
    if (uiAscii == uiCount)
        return;
    const char16_t* pRest = pUnits + uiAscii;
    int32_t iRest = static_cast<int32_t>(uiCount - uiAscii);
    int32_t iBytes = Utf8LengthOfUtf16(pRest, iRest);
    uiOld = sText.size();
    // One byte more than the computed length is made available to the conversion. The final resize
    // then cuts the text to the bytes reported as written.
    sText.resize(uiOld + static_cast<size_t>(iBytes) + 1);
    int32_t iWritten = Utf16ToUtf8(pRest, iRest, sText.data() + uiOld, iBytes + 1);
    sText.resize(uiOld + static_cast<size_t>(iWritten));
}

template <typename TText>
void PutInt(TText& text, int32_t iValue)
{
    // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room and
    // its error code needs no test. It writes no terminator; the length comes from the returned
    // pointer.
    char szDigits[16];
    std::to_chars_result result = std::to_chars(szDigits, szDigits + sizeof(szDigits), iValue);
    PutAscii(text, szDigits, static_cast<size_t>(result.ptr - szDigits));
}

// "%g": six significant digits, exponent form below 1e-4 and from 1e6 on.
// JSON has no text for infinities and NaN; browsers and the push server
// refuse them, so they are written as null.
template <typename TText>
void PutDouble(TText& text, double dValue)
{
    if (!std::isfinite(dValue))
    {
        PutLiteral(text, "null");
        return;
    }
    char szDigits[GENERAL_DOUBLE_ROOM];
    PutAscii(text, szDigits, static_cast<size_t>(PutGeneralDouble(szDigits, dValue) - szDigits));
}

// Copies stretches of plain units whole and stops only for control characters below 0x20, the
// quote, the slash and the backslash. Everything from 0x80 up goes out unescaped, and an empty
// value gives just the two quotes.
template <typename TText>
void PutQuotedString(TText& text, WideStringView wsValue)
{
    PutChar(text, '"');
    const char16_t* p = wsValue.data();
    const char16_t* pEnd = p + wsValue.size();
    while (p < pEnd)
    {
        const char16_t* pRun = p;
        while (p < pEnd && *p >= 0x20 && *p != u'"' && *p != u'/' && *p != u'\\')
            ++p;
        if (p != pRun)
            PutUnits(text, pRun, static_cast<size_t>(p - pRun));
        if (p == pEnd)
            break;
        char16_t wc = *p++;
        switch (wc)
        {
        case u'\b':
            PutLiteral(text, "\\b");
            break;
        case u'\t':
            PutLiteral(text, "\\t");
            break;
        case u'\n':
            PutLiteral(text, "\\n");
            break;
        case u'\f':
            PutLiteral(text, "\\f");
            break;
        case u'\r':
            PutLiteral(text, "\\r");
            break;
        case u'"':
        case u'/':
        case u'\\':
        {
            // Only the three ASCII characters of these cases get here, so narrowing the unit to
            // char loses nothing.
            char szEscape[2] = {'\\', static_cast<char>(wc)};
            PutAscii(text, szEscape, 2);
            break;
        }
        default:
        {
            static const char s_szHex[] = "0123456789abcdef";
            char szEscape[6] = {'\\', 'u', '0', '0', s_szHex[(wc >> 4) & 0xF], s_szHex[wc & 0xF]};
            PutAscii(text, szEscape, 6);
            break;
        }
        }
    }
    PutChar(text, '"');
}

// The body of a string after its opening quote, up to and behind the closing
// one. The result is the span of the text itself when nothing was escaped,
// else the scratch string. The cursor stops at the end of the text for an
// unterminated string.
bool ReadJSONString(const char16_t*& pCursor, WideString& wsScratch, WideStringView& wsResult)
{
    TRACE_FRAME("JSONOB::RdSt");
    const char16_t* p = pCursor;
    // First looks for the closing quote without copying. If it comes before any backslash, the
    // result points straight into the caller's text and the scratch string is left alone;
    // otherwise wsResult views wsScratch and is good only until that string changes.
    while (*p != 0 && *p != u'"' && *p != u'\\')
        ++p;
    if (*p == u'"')
    {
        wsResult = WideStringView(pCursor, static_cast<size_t>(p - pCursor));
        pCursor = p + 1;
        return true;
    }
    // Takes over the part already scanned, replacing what an earlier string left in the scratch.
    // The loop then continues at the backslash or at the end of the text.
    wsScratch.assign(pCursor, static_cast<size_t>(p - pCursor));
    for (;;)
    {
        const char16_t* pRun = p;
        while (*p != 0 && *p != u'"' && *p != u'\\')
            ++p;
        if (p != pRun)
            wsScratch.append(pRun, static_cast<size_t>(p - pRun));
        if (*p == 0)
        {
            pCursor = p;
            return false;
        }
        if (*p == u'"')
        {
            wsResult = wsScratch;
            pCursor = p + 1;
            return true;
        }
        // Reading one unit ahead stays in the text, because the unit at p is a backslash and at
        // least the terminator follows it.
        char16_t wcEscaped = p[1];
        switch (wcEscaped)
        {
        case 0:
            pCursor = p + 1;
            return false;
        case u'b':
            wsScratch.push_back(u'\b');
            break;
        case u'f':
            wsScratch.push_back(u'\f');
            break;
        case u'n':
            wsScratch.push_back(u'\n');
            break;
        case u'r':
            wsScratch.push_back(u'\r');
            break;
        case u't':
            wsScratch.push_back(u'\t');
            break;
        case u'u':
        {
            // Counts how many units are there before the text ends, at most four. Both the digit
            // check and the report rely on it to stay in front of the terminator.
            int iAvailable = 0;
            while (iAvailable < 4 && p[2 + iAvailable] != 0)
                ++iAvailable;
            bool bValid = iAvailable == 4;
            for (int i = 0; bValid && i < 4; ++i)
                bValid = HexDigitValue(p[2 + i]) >= 0;
            if (!bValid)
            {
                LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Invalid JSON string hex char sequence: %.*ls",
                             iAvailable, p + 2);
                // The cursor goes back to the backslash, so the position FromText reports is the
                // start of the bad escape.
                pCursor = p;
                return false;
            }
            wsScratch.push_back(static_cast<char16_t>(ParseHexWide(p + 2, 4)));
            // Skips the four digits; the step shared by all escapes below then skips the backslash
            // and the u, six units in all.
            p += 4;
            break;
        }
        default:
            // \" \\ \/ and, leniently, any other escaped character as itself.
            wsScratch.push_back(wcEscaped);
            break;
        }
        p += 2;
    }
}

} // namespace

// ---------------------------------------------------------------- writing

template <typename TText>
void AppendJSONValue(TText& text, const CJSONObject& value);

// A member or element: an empty handle is written as null.
template <typename TText>
void AppendJSONHandle(TText& text, const CJSONObjectPtr& value)
{
    if (value.IsEmpty())
        PutLiteral(text, "null");
    else
        AppendJSONValue(text, *value.Get());
}

// Gives { "a":1, "b":2 }, with members in the order the map holds them. An empty map comes out
// with two blanks between the braces, since the opening and closing literals each bring their own.
template <typename TText>
void AppendJSONMembers(TText& text, const CJSONVariablesMap& members)
{
    TRACE_FRAME("JSONVM::ApTx");
    PutLiteral(text, "{ ");
    bool bFirst = true;
    for (const SJSONMember& member : members.GetMembers())
    {
        if (!bFirst)
            PutLiteral(text, ", ");
        bFirst = false;
        PutQuotedString(text, member.GetName());
        PutChar(text, ':');
        AppendJSONHandle(text, member.m_Value);
    }
    PutLiteral(text, " }");
}

template <typename TText>
void AppendJSONElements(TText& text, const CJSONArray& elements)
{
    TRACE_FRAME("JSONAR::ApTx");
    PutLiteral(text, "[ ");
    bool bFirst = true;
    for (const CJSONObjectPtr& element : elements.GetElements())
    {
        if (!bFirst)
            PutLiteral(text, ", ");
        bFirst = false;
        AppendJSONHandle(text, element);
    }
    PutLiteral(text, " ]");
}

// The single dispatch point of the writer: maps and arrays come back here through AppendJSONHandle
// for each non-empty handle. Types without a case of their own, null among them, are written as
// null.
template <typename TText>
void AppendJSONValue(TText& text, const CJSONObject& value)
{
    switch (value.GetType())
    {
    case jtInteger:
        PutInt(text, value.GetInt());
        break;
    case jtDouble:
        PutDouble(text, value.GetDouble());
        break;
    case jtBoolean:
        if (value.GetBool())
            PutLiteral(text, "true");
        else
            PutLiteral(text, "false");
        break;
    case jtString:
        PutQuotedString(text, value.GetString());
        break;
    case jtObject:
        AppendJSONMembers(text, *value.GetMembers());
        break;
    case jtArray:
        AppendJSONElements(text, *value.GetElements());
        break;
    default:
        PutLiteral(text, "null");
        break;
    }
}

// Lets callers outside the writer add one string with the same quotes and escapes. It appends,
// like the AppendText methods.
void AppendQuotedJSONString(WideString& wsText, WideStringView wsValue)
{
    PutQuotedString(wsText, wsValue);
}

void CJSONObject::AppendText(WideString& wsText) const
{
    AppendJSONValue(wsText, *this);
}

void CJSONVariablesMap::AppendText(WideString& wsText) const
{
    AppendJSONMembers(wsText, *this);
}

void CJSONArray::AppendText(WideString& wsText) const
{
    AppendJSONElements(wsText, *this);
}

// Replaces the contents of wsText, unlike AppendText, which adds to them. An empty handle still
// gives valid JSON.
void CJSONObjectPtr::ToText(WideString& wsText) const
{
    wsText.clear();
    if (m_pObject)
        AppendJSONValue(wsText, *m_pObject);
    else
        PutLiteral(wsText, "null");
}

void CJSONObjectPtr::ToUtf8Text(std::string& sText) const
{
    // Written as UTF-8 directly: the same bytes as the wide text converted.
    sText.clear();
    if (m_pObject)
        AppendJSONValue(sText, *m_pObject);
    else
        PutLiteral(sText, "null");
}

// ---------------------------------------------------------------- reading

bool CJSONObjectPtr::ParseUtf8(const char* pText, int32_t iLength)
{
    // An empty handle gets a value in a new arena. One that already holds a value keeps that
    // object, and the read overwrites it in place.
    if (!m_pObject)
        *this = CJSONObjectPtr(CJSONObject::Create(new CJSONArena));
    WideString wsText;
    // Positions count from 0, so -1 stands for no error, also when the conversion is skipped for
    // null or empty input. The text then stays empty and FromText returns false.
    int32_t iErrorPosition = -1;
    if (pText && iLength > 0)
        Utf8ToUtf16String(pText, iLength, wsText, &iErrorPosition);
    // The conversion stops at an invalid sequence and the reader at a NUL:
    // either would let a prefix of a damaged text pass for the whole.
    if (iErrorPosition >= 0)
    {
        LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Invalid UTF-8 in JSON text at byte #%d", iErrorPosition);
        return false;
    }
    if (wsText.find(u'\0') != WideString::npos)
    {
        LogText(g_pServiceTextLogger, g_iJSONReportLevel, "JSON text holds a NUL character.");
        return false;
    }
    return m_pObject->FromText(wsText.c_str());
}

// A null text is treated as an empty one, which fails because it holds no value.
bool CJSONObjectPtr::ParseText(const char16_t* wszText)
{
    if (!m_pObject)
        *this = CJSONObjectPtr(CJSONObject::Create(new CJSONArena));
    return m_pObject->FromText(wszText ? wszText : u"");
}

// ReadStruct calls this on a member it has just added with an empty handle, so the value object is
// made here, in the arena of the whole read.
bool CJSONObjectPtr::ReadValue(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena)
{
    if (!m_pObject)
        *this = CJSONObjectPtr(CJSONObject::Create(pArena));
    return m_pObject->FromText(pCursor, iDepth, pArena);
}

bool CJSONObject::FromText(const char16_t* wszText)
{
    TRACE_FRAME("JSONOB::FrTx1");
    // The values read go beside this one, or into an arena of their own when
    // this one lives on the heap; the arena stays while any of them does.
    CJSONArena* pArena = m_pArena;
    if (!pArena)
        pArena = new CJSONArena;
    // This reference spans the read and is paired with the Release below. Without it, an arena
    // whose last value is dropped by a failing read could go away while the readers still use it.
    pArena->AddRef();
    const char16_t* pCursor = wszText;
    bool bRead = FromText(pCursor, 0, pArena);
    pArena->Release();
    if (!bRead)
    {
        // A null cursor: the text ended in blanks and the position is lost.
        if (pCursor)
            LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "JSON parse failed at char #%d",
                         static_cast<int32_t>(pCursor - wszText));
        return false;
    }
    // A value must be the whole text: after it only blanks may follow, for which the skip returns
    // null. With {} x the result is false although this value has already been set.
    const char16_t* pRest = SkipJSONBlanks(pCursor);
    if (pRest)
    {
        LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Invalid char after JSON object: %c", LowByte(*pRest));
        return false;
    }
    return true;
}

bool CJSONObject::FromText(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena)
{
    TRACE_FRAME("JSONOB::FrTx2");
    TRACE_WATCH(iDepth);
    // The null stored here for a text that has ended also reaches the caller through the
    // reference, and FromText(wszText) relies on that to leave out the position.
    pCursor = SkipJSONBlanks(pCursor);
    if (!pCursor)
        return false;
    switch (*pCursor)
    {
    case u'"':
        ++pCursor;
        return ReadString(pCursor);
    case u'[':
    case u'{':
        // The outermost container has depth 0 and each one inside adds 1, so exactly
        // g_iJSONMaxNesting levels are accepted. The test must come before the descent, because it
        // is what bounds the recursion and its use of the stack.
        if (iDepth >= g_iJSONMaxNesting)
        {
            LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "JSON nesting deeper than %d levels.",
                         g_iJSONMaxNesting);
            return false;
        }
        if (*pCursor == u'[')
        {
            ++pCursor;
            if (!MakeArray()->ReadArray(pCursor, iDepth + 1, pArena))
                return false;
            MakeArray();
        }
        else
        {
            ++pCursor;
            if (!MakeObject()->ReadStruct(pCursor, iDepth + 1, pArena))
                return false;
            MakeObject();
        }
        return true;
    default:
        return ReadNonStringValue(pCursor);
    }
}

// Expects the cursor behind the opening quote. The value is stored before the scratch string
// leaves scope, as wsValue may point into it.
bool CJSONObject::ReadString(const char16_t*& pCursor)
{
    WideString wsScratch;
    WideStringView wsValue;
    if (!ReadJSONString(pCursor, wsScratch, wsValue))
        return false;
    SetString(wsValue);
    return true;
}

// Tries the words first, then an integer, then a double, so 5 becomes an integer and 5.0 a double.
// The cursor moves only on success; after a failure it still marks the start of the token.
bool CJSONObject::ReadNonStringValue(const char16_t*& pCursor)
{
    TRACE_FRAME("JSONOB::RNSV");
    const char16_t* pStart = pCursor;
    const char16_t* pEnd = pStart;
    while (!IsTokenEnd(*pEnd))
        ++pEnd;
    size_t uiLength = static_cast<size_t>(pEnd - pStart);
    if (uiLength == 0)
    {
        LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Empty JSON value, ending with --> %c <--",
                     LowByte(*pEnd));
        return false;
    }
    if (uiLength == 4 || uiLength == 5)
    {
        // Six units hold the longest word, false, and a terminating zero, which the comparison
        // needs.
        char16_t wszToken[6] = {};
        WideStringView(pStart, uiLength).copy(wszToken, uiLength);
        if (CompareWideTextNoCase(wszToken, u"null") == 0)
        {
            SetNull();
            pCursor = pEnd;
            return true;
        }
        if (CompareWideTextNoCase(wszToken, u"true") == 0 || CompareWideTextNoCase(wszToken, u"false") == 0)
        {
            // The token has matched one of the two words whole, so its length tells them apart:
            // four units for true, five for false. Case does not matter, so TRUE is accepted.
            SetBool(uiLength == 4);
            pCursor = pEnd;
            return true;
        }
    }
    int32_t iValue = 0;
    if (ReadWholeInt32(pStart, pEnd, iValue))
    {
        SetInt(iValue);
        pCursor = pEnd;
        return true;
    }
    double dValue = 0.0;
    if (ReadWholeDouble(pStart, pEnd, dValue))
    {
        SetDouble(dValue);
        pCursor = pEnd;
        return true;
    }
    if (IsLogLevelEnabled(g_pServiceTextLogger, g_iJSONReportLevel))
    {
        WideString wsToken(pStart, uiLength);
        LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Unrecognizable JSON object value: %ls",
                     wsToken.c_str());
    }
    return false;
}

// Expects the cursor behind the opening brace and leaves it behind the closing one. Names go into
// this map's own memory resource, while the values go into pArena.
bool CJSONVariablesMap::ReadStruct(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena)
{
    TRACE_FRAME("JSONVM::RdSt");
    Clear();
    std::pmr::memory_resource* pResource = GetResource();
    WideString wsScratch;
    // Members are kept in text order, null values included, and settled at
    // the end (or at a failure) as one store after the other would have left
    // them; texts that come sorted need no settling.
    bool bSettled = true;
    // Every return after this point must go through Finish; otherwise a list out of order, with
    // repeated names or with nulls would be left unsettled.
    auto Finish = [&](bool bResult) {
        if (!bSettled)
            SettleReadMembers();
        return bResult;
    };
    for (;;)
    {
        pCursor = SkipJSONBlanks(pCursor);
        if (!pCursor)
        {
            LogText(g_pServiceTextLogger, g_iJSONReportLevel, "JSON struct not terminated.");
            return Finish(false);
        }
        char16_t wc = *pCursor++;
        // This test also runs after a comma, so both an empty struct and one with a trailing
        // comma, as in {"a":1,}, are accepted.
        if (wc == u'}')
            return Finish(true);
        if (wc != u'"')
            return Finish(false);
        WideStringView wsName;
        if (!ReadJSONString(pCursor, wsScratch, wsName))
            return Finish(false);
        pCursor = SkipJSONBlanks(pCursor);
        if (!pCursor)
        {
            LogText(g_pServiceTextLogger, g_iJSONReportLevel, "Missing colon after JSON variable name.");
            return Finish(false);
        }
        if (*pCursor != u':')
        {
            LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Expecting colon after JSON variable name, found %c.",
                         LowByte(*pCursor));
            return Finish(false);
        }
        ++pCursor;
        // The list stays settled only while names rise strictly: a, b, c needs nothing, whereas b,
        // a and a repeated a do. wsName may point into wsScratch, so it has to be used before the
        // next round reads another name.
        if (bSettled && !m_Members.empty() && !(m_Members.back().GetName() < wsName))
            bSettled = false;
        m_Members.push_back(SJSONMember{SJSONText::Create(pResource, wsName), CJSONObjectPtr()});
        CJSONObjectPtr& value = m_Members.back().m_Value;
        bool bRead = value.ReadValue(pCursor, iDepth, pArena);
        // Checked before the result of the read, so a member left null by a failed read also gets
        // settled.
        if (value.GetType() == jtNull)
            bSettled = false;
        if (!bRead)
            return Finish(false);
        pCursor = SkipJSONBlanks(pCursor);
        if (!pCursor)
        {
            LogText(g_pServiceTextLogger, g_iJSONReportLevel, "JSON struct not terminated after value.");
            return Finish(false);
        }
        wc = *pCursor++;
        if (wc == u'}')
            return Finish(true);
        if (wc != u',')
        {
            LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Unexpected character after JSON struct variable: %c",
                         LowByte(wc));
            return Finish(false);
        }
    }
}

// An element joins the list only after it was read whole, so a failure leaves just the complete
// ones before it. Nulls are kept as elements, and a comma before the closing bracket is accepted.
bool CJSONArray::ReadArray(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena)
{
    TRACE_FRAME("JSONAR::RdAr");
    m_Elements.clear();
    for (;;)
    {
        pCursor = SkipJSONBlanks(pCursor);
        if (!pCursor)
        {
            LogText(g_pServiceTextLogger, g_iJSONReportLevel, "JSON array not terminated.");
            return false;
        }
        if (*pCursor == u']')
        {
            ++pCursor;
            return true;
        }
        CJSONObjectPtr element(CJSONObject::Create(pArena));
        if (!element->FromText(pCursor, iDepth, pArena))
            return false;
        m_Elements.push_back(std::move(element));
        pCursor = SkipJSONBlanks(pCursor);
        if (!pCursor)
            return false;
        char16_t wc = *pCursor++;
        if (wc == u']')
            return true;
        if (wc != u',')
        {
            LogFormatted(g_pServiceTextLogger, g_iJSONReportLevel, "Invalid char after JSON array element: %c",
                         LowByte(wc));
            return false;
        }
    }
}
