/*
 * Printf-style formatting into bounded buffers for narrow and UTF-16 text, together with the
 * number, size, rate and UUID texts built on it and the parsers that read numbers back. A format
 * call wraps the caller's buffer in a counting sink, and the engine walks a private copy of the
 * argument list, parses each conversion into a small record and hands it to an emitter that writes
 * to the sink. The sink stops writing at its room but keeps counting, and the public functions
 * turn that count into a length or a failure. The parsers and the fixed-form double writer work on
 * their input directly. The one piece of shared state is a "C" locale created on first use, which
 * keeps number texts independent of the process locale.
 */
#include "foundation/Format.h"

#include "foundation/OSFunctions.h"
#include "foundation/Stopwatch.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>
#include <new>

namespace
{
// The "C" locale for number texts: a thread or library that switches the
// process locale must not turn "1.5" into "1,5" in a protocol field.
locale_t GetNumberLocale()
{
    // Created once, on first use, and kept for the life of the process; the language makes this
    // initialization safe when several threads arrive together. newlocale can fail and leave it
    // null, so users of this function test the result and fall back to the locale in force.
    static const locale_t s_hLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return s_hLocale;
}

// Switches the calling thread to the "C" locale for the scope.
class CNumberLocaleScope
{
public:
    // uselocale affects the calling thread alone and returns what was in force before. When no "C"
    // locale could be created nothing is switched, and the null kept here tells the destructor
    // there is nothing to restore.
    CNumberLocaleScope() : m_hPrevious(GetNumberLocale() ? uselocale(GetNumberLocale()) : locale_t(0)) {}
    ~CNumberLocaleScope()
    {
        if (m_hPrevious)
            uselocale(m_hPrevious);
    }
    // A copy would put the previous locale back a second time, possibly while another scope still
    // relies on the "C" one.
    CNumberLocaleScope(const CNumberLocaleScope&) = delete;
    CNumberLocaleScope& operator=(const CNumberLocaleScope&) = delete;

private:
    // Null means the thread's locale was not touched.
    locale_t m_hPrevious;
};

// Output into a caller's buffer of m_llRoom units. Everything past the room is
// counted but not written, so the caller learns whether the text fit.
template <typename TChar>
class CBoundedSink
{
public:
    // pOut must have llRoom writable units and may be null when the room is zero. A negative room
    // counts as none. The sink does not own the buffer and writes no terminator; that is left to
    // the caller.
    CBoundedSink(TChar* pOut, int64_t llRoom) : m_pOut(pOut), m_llRoom(llRoom < 0 ? 0 : llRoom) {}

    // A count equal to the room still fits; the first unit past it is the overflow.
    bool IsOverflowed() const { return m_llCount > m_llRoom; }
    // Units asked for so far, written or not. It can exceed the room, so compare the two before
    // using it as an index.
    int64_t GetCount() const { return m_llCount; }
    // Zero once the text has overflowed, never negative, so the copy lengths derived from it need
    // no further check.
    int64_t GetRoomLeft() const { return m_llCount < m_llRoom ? m_llRoom - m_llCount : 0; }

    void Put(TChar c)
    {
        // The count goes up even when the unit is dropped: that is how the overflow is noticed
        // later.
        if (m_llCount < m_llRoom)
            m_pOut[m_llCount] = c;
        ++m_llCount;
    }
    void PutRun(const TChar* p, int64_t n)
    {
        // Copies what fits and counts the whole run. With a room of 10 and 8 units counted, a run
        // of 5 writes 2 and leaves the count at 13, which is an overflow.
        const int64_t llCopy = n < GetRoomLeft() ? n : GetRoomLeft();
        if (llCopy > 0)
            std::memcpy(m_pOut + m_llCount, p, size_t(llCopy) * sizeof(TChar));
        m_llCount += n;
    }
    // For digits, signs and snprintf output, which are produced as char whatever the output type
    // is.
    void PutAscii(const char* p, int64_t n)
    {
        if constexpr (sizeof(TChar) == 1)
            PutRun(p, n);
        else
        {
            const int64_t llCopy = n < GetRoomLeft() ? n : GetRoomLeft();
            // Going through uint8_t keeps a signed char from being sign-extended when it is
            // widened to a UTF-16 unit.
            for (int64_t i = 0; i < llCopy; ++i)
                m_pOut[m_llCount + i] = TChar(uint8_t(p[i]));
            m_llCount += n;
        }
    }
    void PutRepeat(TChar c, int64_t n)
    {
        // Callers pass computed paddings that may be zero; a negative one must not lower the
        // count.
        if (n <= 0)
            return;
        const int64_t llCopy = n < GetRoomLeft() ? n : GetRoomLeft();
        for (int64_t i = 0; i < llCopy; ++i)
            m_pOut[m_llCount + i] = c;
        m_llCount += n;
    }
    // Counts units the caller knows are there without writing them.
    void Skip(int64_t n) { m_llCount += n; }

private:
    TChar* m_pOut;
    int64_t m_llRoom;
    // Doubles as the write position while it is below the room.
    int64_t m_llCount = 0;
};

// The argument size a conversion names. RunFormat picks the va_arg type from it, so a wrong
// mapping here misreads this argument and may misread the ones after it.
enum ELengthModifier
{
    // int for integers, double for floating point, narrow for texts and characters.
    lmNone,
    lmChar,     // hh
    lmShort,    // h
    lmLong,     // l: 32-bit on integers, wide on texts and characters
    lmLongLong, // ll, I64, j, z, t, I, q
    lmLongDouble,
    lmInt32,    // I32
};

// One parsed conversion. RunFormat fills a fresh one from left to right for each '%', and the
// emitters only read it. For "%-8.3lld" it holds bLeft, a width of 8, a precision of 3, lmLongLong
// and 'd'.
struct SConversion
{
    bool bLeft = false;
    bool bPlus = false;
    bool bSpace = false;
    bool bAlternate = false;
    bool bZero = false;
    int32_t iWidth = 0;
    int32_t iPrecision = -1;   // -1: none
    ELengthModifier eLength = lmNone;
    char cType = 0;
};

// PadBefore and PadAfter are called as a pair with the same length, in output units; bLeft decides
// which of the two acts. A text as long as the width or longer gets no padding and is not cut.
template <typename TChar>
void PadBefore(CBoundedSink<TChar>& sink, const SConversion& conv, int64_t llLength)
{
    if (!conv.bLeft && conv.iWidth > llLength)
        sink.PutRepeat(TChar(' '), conv.iWidth - llLength);
}

template <typename TChar>
void PadAfter(CBoundedSink<TChar>& sink, const SConversion& conv, int64_t llLength)
{
    if (conv.bLeft && conv.iWidth > llLength)
        sink.PutRepeat(TChar(' '), conv.iWidth - llLength);
}

// Lays out an integer as spaces, prefix, zeros, digits, spaces. The sign comes separately from the
// magnitude so that the most negative 64-bit value needs no special case. For "%+06d" and 42 the
// prefix is "+" and the digits are "42", a length of 3; zero padding adds 3 zeros and the result
// is "+00042".
template <typename TChar>
void EmitInteger(CBoundedSink<TChar>& sink, const SConversion& conv, uint64_t ullMagnitude, bool bNegative)
{
    const char cType = conv.cType;
    const bool bSigned = cType == 'd' || cType == 'i';
    const uint32_t uiBase = cType == 'o' ? 8 : (cType == 'x' || cType == 'X' || cType == 'p') ? 16 : 10;
    const char* szDigits = (cType == 'X' || cType == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";

    // The longest case is a 64-bit value in octal, which takes 22 digits. Zeros asked for by
    // precision or width go straight to the sink and never into this array.
    char digits[24];
    int32_t iDigits = 0;
    char reversed[24];
    // An explicit precision of 0 with the value 0 yields no digits at all, as in C. Otherwise the
    // do loop below runs at least once, so a plain zero still prints "0".
    if (!(conv.iPrecision == 0 && ullMagnitude == 0))
    {
        uint64_t v = ullMagnitude;
        do
        {
            reversed[iDigits++] = szDigits[v % uiBase];
            v /= uiBase;
        } while (v);
    }
    for (int32_t k = 0; k < iDigits; ++k)
        digits[k] = reversed[iDigits - 1 - k];

    char prefix[2];
    int32_t iPrefix = 0;
    // '+' wins over ' ' when both are given, and neither has an effect on unsigned conversions.
    if (bSigned)
    {
        if (bNegative)
            prefix[iPrefix++] = '-';
        else if (conv.bPlus)
            prefix[iPrefix++] = '+';
        else if (conv.bSpace)
            prefix[iPrefix++] = ' ';
    }
    else if ((cType == 'x' || cType == 'X') && conv.bAlternate && ullMagnitude != 0)
    {
        // The letter follows the conversion: "0x" for 'x' and "0X" for 'X'. Zero gets no prefix,
        // and 'p' does not come here.
        prefix[iPrefix++] = '0';
        prefix[iPrefix++] = cType;
    }

    int64_t llZeros = conv.iPrecision > iDigits ? conv.iPrecision - iDigits : 0;
    // '#' on octal guarantees one leading zero but adds none if there is one already: 8 prints
    // "010", 0 prints "0", and 0 with a precision of 0 also prints "0", since it has no digits of
    // its own.
    if (cType == 'o' && conv.bAlternate && llZeros == 0 && (iDigits == 0 || digits[0] != '0'))
        llZeros = 1;
    int64_t llLength = iPrefix + llZeros + iDigits;
    // Zero padding gives way to '-' and to an explicit precision. It is added to llZeros rather
    // than written as padding so that it lands after the sign or prefix; raising llLength to the
    // width then keeps PadBefore and PadAfter from adding spaces as well.
    if (conv.bZero && !conv.bLeft && conv.iPrecision < 0 && conv.iWidth > llLength)
    {
        llZeros += conv.iWidth - llLength;
        llLength = conv.iWidth;
    }
    PadBefore(sink, conv, llLength);
    sink.PutAscii(prefix, iPrefix);
    sink.PutRepeat(TChar('0'), llZeros);
    sink.PutAscii(digits, iDigits);
    PadAfter(sink, conv, llLength);
}

// Floating-point conversions go to snprintf one at a time, in the "C" locale.
// Width is applied here, and a precision beyond every digit a binary value can
// have is applied as zeros: the C library is never asked to build a text of a
// size the caller's format chose.
template <typename TChar>
void EmitFloat(CBoundedSink<TChar>& sink, const SConversion& conv, long double ldValue)
{
    const bool bLong = conv.eLength == lmLongDouble;
    const bool bGeneral = conv.cType == 'g' || conv.cType == 'G';
    const bool bFinite = std::isfinite(ldValue);
    // No double has more significant decimal digits than this (a long double
    // no more than the larger value): past it no rounding happens, and the
    // fixed, exponent and hexadecimal forms only gain zeros. The general form
    // drops them unless '#' keeps them.
    const int32_t iCap = bLong ? 17000 : 1100;
    int32_t iPrecision = conv.iPrecision;
    int64_t llExtraZeros = 0;
    // For "%.1105f" of 0.5, snprintf gets a precision of 1100 and the other 5 places are written
    // as zeros below. Infinities and NaN have no digits to extend, so they get none.
    if (iPrecision > iCap)
    {
        if (bFinite && (!bGeneral || conv.bAlternate))
            llExtraZeros = int64_t(iPrecision) - iCap;
        iPrecision = iCap;
    }

    // '-' and '0' are left out of the rebuilt format because they matter only with a width, and
    // the width is handled here. The longest text, "%+ #.*Lg", takes 8 characters and the
    // terminator.
    char szFormat[16];
    int32_t k = 0;
    szFormat[k++] = '%';
    if (conv.bPlus)
        szFormat[k++] = '+';
    if (conv.bSpace)
        szFormat[k++] = ' ';
    if (conv.bAlternate)
        szFormat[k++] = '#';
    if (iPrecision >= 0)
    {
        szFormat[k++] = '.';
        szFormat[k++] = '*';
    }
    if (bLong)
        szFormat[k++] = 'L';
    szFormat[k++] = conv.cType;
    szFormat[k] = 0;
    // Whether a precision is passed must match the ".*" put into the format, and the argument type
    // must match the 'L'. Both tests use the same variables that built the format, so change them
    // together.
    auto print = [&](char* pBuffer, size_t uiSize) {
        const double dValue = double(ldValue);
        if (iPrecision >= 0)
            return bLong ? snprintf(pBuffer, uiSize, szFormat, iPrecision, ldValue)
                         : snprintf(pBuffer, uiSize, szFormat, iPrecision, dValue);
        return bLong ? snprintf(pBuffer, uiSize, szFormat, ldValue) : snprintf(pBuffer, uiSize, szFormat, dValue);
    };

    // Stays in force for both calls of print, so the second produces exactly the length the first
    // one measured.
    CNumberLocaleScope locale;
    char buffer[128];
    std::unique_ptr<char[]> pLarge;
    const char* pText = buffer;
    const int iLength = print(buffer, sizeof(buffer));
    if (iLength < 0)
        return;
    // snprintf returns the full length without the terminator, so 128 or more means the text was
    // cut and has to be produced again in a buffer of the right size.
    if (size_t(iLength) >= sizeof(buffer))
    {
        // nothrow turns a lack of memory into an overflowed sink, which the caller sees as a text
        // that did not fit, rather than an exception out of a formatting call.
        pLarge.reset(new (std::nothrow) char[size_t(iLength) + 1]);
        if (!pLarge)
        {
            sink.Skip(sink.GetRoomLeft() + 1);   // reported as not fitting
            return;
        }
        print(pLarge.get(), size_t(iLength) + 1);
        pText = pLarge.get();
    }

    // Extra zeros go before the exponent ("e", "p"), or at the end.
    int64_t llInsertAt = iLength;
    if (llExtraZeros > 0)
        for (int64_t i = 0; i < iLength; ++i)
            if (pText[i] == 'e' || pText[i] == 'E' || pText[i] == 'p' || pText[i] == 'P')
            {
                llInsertAt = i;
                break;
            }
    const int64_t llTotal = iLength + llExtraZeros;
    const int64_t llPadding = conv.iWidth > llTotal ? conv.iWidth - llTotal : 0;
    int64_t llSignLength = 0;   // what zero padding goes after: sign and "0x"
    // Zero padding goes between the sign and the digits: "%08.2f" of -3.14159 gives "-3.14", 3
    // short of the width, and becomes "-0003.14". Infinities and NaN fall through to the branch
    // with spaces, because zeros in front of "inf" would make no number.
    if (conv.bZero && !conv.bLeft && bFinite && llPadding > 0)
    {
        if (iLength > 0 && (pText[0] == '-' || pText[0] == '+' || pText[0] == ' '))
            llSignLength = 1;
        if ((conv.cType == 'a' || conv.cType == 'A') && llSignLength + 1 < iLength &&
            pText[llSignLength] == '0')
            llSignLength += 2;
        sink.PutAscii(pText, llSignLength);
        sink.PutRepeat(TChar('0'), llPadding);
    }
    else if (!conv.bLeft)
        sink.PutRepeat(TChar(' '), llPadding);
    // llSignLength is still 0 unless the zero-padding branch has already written the sign or "0x";
    // starting here avoids writing them twice.
    sink.PutAscii(pText + llSignLength, llInsertAt - llSignLength);
    sink.PutRepeat(TChar('0'), llExtraZeros);
    sink.PutAscii(pText + llInsertAt, iLength - llInsertAt);
    if (conv.bLeft)
        sink.PutRepeat(TChar(' '), llPadding);
}

// Narrow text into narrow output, bytes as they are.
void EmitNarrowText(CBoundedSink<char>& sink, const SConversion& conv, const char* szText)
{
    // With a precision the text need not be terminated: strnlen looks at no more than that many
    // bytes. A null text counts as empty.
    const int64_t llLength = !szText ? 0
                             : conv.iPrecision >= 0 ? int64_t(strnlen(szText, size_t(conv.iPrecision)))
                                                    : int64_t(std::strlen(szText));
    PadBefore(sink, conv, llLength);
    sink.PutRun(szText, llLength);
    PadAfter(sink, conv, llLength);
}

// UTF-8 text into wide output. An invalid byte becomes U+FFFD and decoding goes
// on: a log line keeps what follows the damage.
void EmitNarrowText(CBoundedSink<char16_t>& sink, const SConversion& conv, const char* szText)
{
    // The precision counts input bytes, not output units, so it can end in the middle of a
    // multi-byte character.
    const int64_t llBytes = !szText ? 0
                            : conv.iPrecision >= 0 ? int64_t(strnlen(szText, size_t(conv.iPrecision)))
                                                   : int64_t(std::strlen(szText));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szText);
    // The decoder is written once and run with two receivers, one that counts and one that writes,
    // so the padding is worked out from the same units that are put out.
    auto walk = [&](auto&& emit) {
        for (int64_t i = 0; i < llBytes;)
        {
            if (p[i] < 0x80)
            {
                emit(char16_t(p[i]));
                ++i;
                continue;
            }
            const int64_t llLeft = llBytes - i;
            uint32_t cp = 0;
            // The decoder is offered at most the bytes that remain, so it does not look past the
            // precision or the end of the text.
            const int32_t iTaken = DecodeUtf8CodePoint(p + i, llLeft > 4 ? 4 : int32_t(llLeft), &cp);
            if (iTaken <= 0)
            {
                // Moves on by a single byte, so a valid character right after the damaged one is
                // still decoded.
                emit(char16_t(0xFFFD));
                ++i;
            }
            else if (cp >= 0x10000)
            {
                // Code points past the 16-bit range become a surrogate pair. For U+1F600 the
                // offset is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten, 0x200,
                // give 0xDE00.
                emit(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
                emit(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
                i += iTaken;
            }
            else
            {
                emit(char16_t(cp));
                i += iTaken;
            }
        }
    };
    int64_t llUnits = 0;
    // The counting pass is needed for padding alone. Without a width llUnits stays 0, and the
    // padding calls do nothing because 0 is not above 0.
    if (conv.iWidth > 0)
        walk([&](char16_t) { ++llUnits; });
    PadBefore(sink, conv, llUnits);
    walk([&](char16_t c) { sink.Put(c); });
    PadAfter(sink, conv, llUnits);
}

// The precision is tested before the unit is read, so a text with a precision need not be
// terminated. The result is in UTF-16 units, and null counts as empty.
int64_t WideLength(const char16_t* pwszText, int32_t iPrecision)
{
    if (!pwszText)
        return 0;
    int64_t n = 0;
    while ((iPrecision < 0 || n < iPrecision) && pwszText[n] != 0)
        ++n;
    return n;
}

// UTF-16 text into narrow output as UTF-8.
void EmitWideText(CBoundedSink<char>& sink, const SConversion& conv, const char16_t* pwszText)
{
    const int64_t llUnits = WideLength(pwszText, conv.iPrecision);
    // Converted in slices that end on a unit boundary; a pair cut by a slice
    // end stays whole because the slice ends one unit early then.
    int64_t llBytes = 0;
    // Width is measured in output bytes, so the UTF-8 length has to be known before the first
    // padding goes out. Without a width this pass is skipped.
    if (conv.iWidth > 0)
        for (int64_t i = 0; i < llUnits;)
        {
            const int32_t iSlice = int32_t(llUnits - i > (1 << 20) ? (1 << 20) : llUnits - i);
            llBytes += Utf8LengthOfUtf16(pwszText + i, iSlice);
            i += iSlice;
        }
    PadBefore(sink, conv, llBytes);
    char buffer[256];
    // Stops once the sink has overflowed: the caller learns no more from the rest of a long text.
    for (int64_t i = 0; i < llUnits && !sink.IsOverflowed();)
    {
        int32_t iSlice = int32_t(llUnits - i > 64 ? 64 : llUnits - i);
        const uint32_t uiLast = pwszText[i + iSlice - 1];
        // A high surrogate at the end of the slice is left for the next one, where its partner
        // follows. The slice must keep at least one unit or the loop would not advance, and at the
        // very end of the text there is no partner to wait for.
        if (iSlice > 1 && i + iSlice < llUnits && uiLast >= 0xD800 && uiLast <= 0xDBFF)
            --iSlice;
        // 64 units take at most 192 bytes: the slice always converts whole.
        const int32_t iWritten = Utf16ToUtf8(pwszText + i, iSlice, buffer, sizeof(buffer));
        sink.PutRun(buffer, iWritten);
        i += iSlice;
    }
    PadAfter(sink, conv, llBytes);
}

// UTF-16 text into wide output, units as they are.
void EmitWideText(CBoundedSink<char16_t>& sink, const SConversion& conv, const char16_t* pwszText)
{
    const int64_t llUnits = WideLength(pwszText, conv.iPrecision);
    PadBefore(sink, conv, llUnits);
    sink.PutRun(pwszText, llUnits);
    PadAfter(sink, conv, llUnits);
}

// A narrow character goes out as the byte it is; a wide one is taken as a single UTF-16 unit and
// becomes up to 3 bytes of UTF-8. A value of 0 is written and counted like any other, so the
// output can contain a zero before its end.
void EmitCharacter(CBoundedSink<char>& sink, const SConversion& conv, uint32_t uiValue, bool bWide)
{
    char bytes[4];
    int32_t iBytes = 1;
    bytes[0] = char(uiValue);
    if (bWide)
    {
        const char16_t wc = char16_t(uiValue);
        iBytes = Utf16ToUtf8(&wc, 1, bytes, sizeof(bytes));
    }
    PadBefore(sink, conv, iBytes);
    sink.PutRun(bytes, iBytes);
    PadAfter(sink, conv, iBytes);
}

// Writes exactly one unit in either case, hence the fixed padding length of 1.
void EmitCharacter(CBoundedSink<char16_t>& sink, const SConversion& conv, uint32_t uiValue, bool bWide)
{
    uint32_t uiUnit = uiValue & 0xFFFF;
    if (!bWide)
        uiUnit = (uiValue & 0xFF) < 0x80 ? (uiValue & 0xFF) : 0xFFFD;   // a lone UTF-8 byte
    PadBefore(sink, conv, 1);
    sink.Put(char16_t(uiUnit));
    PadAfter(sink, conv, 1);
}

// Reads a width or precision and leaves p at the first character that is not a digit. No digits
// give 0, so "%.f" means a precision of 0. Larger numbers stick at INT32_MAX; the clamp at each
// digit keeps the 64-bit value from overflowing however long the digit run is.
template <typename TChar>
int32_t ParseCount(const TChar*& p)
{
    int64_t llValue = 0;
    while (*p >= '0' && *p <= '9')
    {
        llValue = llValue * 10 + (*p - '0');
        if (llValue > INT32_MAX)
            llValue = INT32_MAX;
        ++p;
    }
    return int32_t(llValue);
}

// The engine. The caller owns the argument list (a copy made with va_copy).
template <typename TChar>
void RunFormat(CBoundedSink<TChar>& sink, const TChar* pFormat, va_list& args)
{
    // A null format produces an empty text, not a failure.
    if (!pFormat)
        return;
    const TChar* p = pFormat;
    // The loop ends at the first overflow, after which the sink's count says that the text did not
    // fit, not how long it would have been.
    while (*p && !sink.IsOverflowed())
    {
        if (*p != '%')
        {
            const TChar* pRun = p;
            while (*p && *p != '%')
                ++p;
            sink.PutRun(pRun, p - pRun);
            continue;
        }
        // Remembered so that a conversion that is unknown or cut short can be copied out as it was
        // written.
        const TChar* pStart = p++;
        SConversion conv;
        // Flags may come in any order and be repeated. '0' is a flag only here: in "%-08d" the
        // loop takes '-' and '0', and the 8 is left for the width.
        for (;; ++p)
        {
            if (*p == '-')
                conv.bLeft = true;
            else if (*p == '+')
                conv.bPlus = true;
            else if (*p == ' ')
                conv.bSpace = true;
            else if (*p == '#')
                conv.bAlternate = true;
            else if (*p == '0')
                conv.bZero = true;
            else if (*p != '\'')   // digit grouping: the "C" locale has none
                break;
        }
        if (*p == '*')
        {
            // The arguments have to be taken in the order C prescribes: width, then precision,
            // then the value.
            const int iWidth = va_arg(args, int);
            if (iWidth < 0)
            {
                conv.bLeft = true;
                // A negative width means left-aligned with the positive width. INT32_MIN has no
                // positive counterpart in 32 bits, so it becomes INT32_MAX.
                conv.iWidth = iWidth == INT32_MIN ? INT32_MAX : -iWidth;
            }
            else
                conv.iWidth = iWidth;
            ++p;
        }
        else
            conv.iWidth = ParseCount(p);
        if (*p == '.')
        {
            ++p;
            if (*p == '*')
            {
                const int iPrecision = va_arg(args, int);
                // A negative precision argument counts as none given, which is not the same as 0.
                conv.iPrecision = iPrecision < 0 ? -1 : iPrecision;
                ++p;
            }
            else
                conv.iPrecision = ParseCount(p);
        }
        // At most one length is read here. 'l' stands for a 32-bit integer, so a 64-bit value
        // needs "ll", "I64" or one of the other 64-bit lengths; "%ld" takes an int off the list.
        // 'w' is handled like 'l', which makes "%ws" a UTF-16 text.
        switch (*p)
        {
        case 'h':
            ++p;
            conv.eLength = lmShort;
            if (*p == 'h')
            {
                conv.eLength = lmChar;
                ++p;
            }
            break;
        case 'l':
        case 'w':
            ++p;
            conv.eLength = lmLong;
            if (*p == 'l')
            {
                conv.eLength = lmLongLong;
                ++p;
            }
            break;
        case 'L':
            ++p;
            conv.eLength = lmLongDouble;
            break;
        case 'q':
        case 'j':
        case 'z':
        case 't':
            ++p;
            conv.eLength = lmLongLong;
            break;
        case 'I':
            ++p;
            // The second character is looked at only when the first one matched, so the test
            // cannot read past the terminator of a format that ends after 'I'.
            if (p[0] == '6' && p[1] == '4')
            {
                conv.eLength = lmLongLong;
                p += 2;
            }
            else if (p[0] == '3' && p[1] == '2')
            {
                conv.eLength = lmInt32;
                p += 2;
            }
            else
                conv.eLength = lmLongLong;   // pointer-sized
            break;
        default:
            break;
        }
        const TChar cType = *p;
        // The format ended inside a conversion: what there is of it is copied as plain text, so a
        // trailing "%5" prints as "%5".
        if (cType == 0)
        {
            sink.PutRun(pStart, p - pStart);
            break;
        }
        ++p;
        // Wide units from 0x80 up must not be narrowed: U+0164 cut to a byte would be 'd' and
        // would take an argument off the list. As 0 they reach the default case.
        conv.cType = cType < 0x80 ? char(cType) : 0;
        switch (conv.cType)
        {
        case 'd':
        case 'i':
        {
            int64_t llValue;
            if (conv.eLength == lmLongLong)
                llValue = va_arg(args, long long);
            else
            {
                // Shorter types arrive promoted to int, so they are read as int and cut back to
                // the size named: "%hhd" with 300 prints 44.
                const int iValue = va_arg(args, int);
                llValue = conv.eLength == lmChar ? int64_t(static_cast<signed char>(iValue))
                          : conv.eLength == lmShort ? int64_t(static_cast<int16_t>(iValue))
                                                    : int64_t(iValue);
            }
            const bool bNegative = llValue < 0;
            // Subtracting as unsigned yields the magnitude without a signed overflow, even for the
            // lowest 64-bit value, whose magnitude is 2^63.
            const uint64_t ullMagnitude = bNegative ? 0 - uint64_t(llValue) : uint64_t(llValue);
            EmitInteger(sink, conv, ullMagnitude, bNegative);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        {
            uint64_t ullValue;
            if (conv.eLength == lmLongLong)
                ullValue = va_arg(args, unsigned long long);
            else
            {
                // "hh" and "h" keep the low 8 or 16 bits, so "%hhx" with -1 prints "ff" and not
                // eight digits.
                const unsigned uiValue = va_arg(args, unsigned);
                ullValue = conv.eLength == lmChar ? uint8_t(uiValue) : conv.eLength == lmShort ? uint16_t(uiValue) : uiValue;
            }
            EmitInteger(sink, conv, ullValue, false);
            break;
        }
        case 'p':
        {
            const void* pValue = va_arg(args, const void*);
            // A pointer prints as 16 uppercase digits without a prefix, whatever precision was
            // given; null is sixteen zeros.
            conv.iPrecision = 16;
            conv.bZero = false;
            EmitInteger(sink, conv, uint64_t(reinterpret_cast<uintptr_t>(pValue)), false);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
        {
            // Both kinds travel on as long double, which holds each double exactly; EmitFloat goes
            // back to double unless 'L' was given.
            const long double ldValue =
                conv.eLength == lmLongDouble ? va_arg(args, long double) : (long double)va_arg(args, double);
            EmitFloat(sink, conv, ldValue);
            break;
        }
        // "%s" is narrow text and "%ls" or "%S" is UTF-16 text, in wide formats as well as in
        // narrow ones. The format's own character type does not change what the argument must be.
        case 's':
            if (conv.eLength == lmLong)
                EmitWideText(sink, conv, va_arg(args, const char16_t*));
            else
                EmitNarrowText(sink, conv, va_arg(args, const char*));
            break;
        case 'S':
            EmitWideText(sink, conv, va_arg(args, const char16_t*));
            break;
        case 'c':
            EmitCharacter(sink, conv, uint32_t(va_arg(args, int)), conv.eLength == lmLong);
            break;
        case 'C':
            EmitCharacter(sink, conv, uint32_t(va_arg(args, int)), true);
            break;
        case 'n':
            // Writing through an argument is how format texts get abused; the
            // pointer is taken off the list and nothing is written.
            (void)va_arg(args, void*);
            break;
        // Takes no argument and ignores any flags and width read before it.
        case '%':
            sink.Put(TChar('%'));
            break;
        default:
            // An unknown conversion appears in the output as it stands, and no value is taken for
            // it. An argument passed for it therefore goes to the next conversion.
            sink.PutRun(pStart, p - pStart);
            break;
        }
    }
}

// Reads leading white space, an optional sign and digits, and stops at the first other character:
// "12abc" gives 12. Text without digits gives 0, and a value out of range gives the nearest end of
// the type, so neither can be told from a real number by the result.
template <typename TChar, typename TInteger>
TInteger ParseDecimalInteger(const TChar* p, size_t n)
{
    size_t i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
        ++i;
    bool bNegative = false;
    if (i < n && (p[i] == '+' || p[i] == '-'))
        bNegative = p[i++] == '-';
    // The negative side reaches one further than the positive one, 2147483648 against 2147483647
    // for 32 bits.
    const uint64_t ullLimit = bNegative ? uint64_t(std::numeric_limits<TInteger>::max()) + 1
                                        : uint64_t(std::numeric_limits<TInteger>::max());
    // Past the limit once value * 10 + digit is: the value above a tenth of
    // the limit, or at it with a digit above the limit's last. Worked out
    // once, not as a division per digit.
    const uint64_t ullTenth = ullLimit / 10;
    const uint64_t ullLastDigit = ullLimit % 10;
    uint64_t ullValue = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
    {
        const uint64_t ullDigit = uint64_t(p[i] - '0');
        // For a positive 32-bit value the tenth is 214748364 and the last digit 7. "2147483648"
        // arrives at that tenth with an 8, so the value becomes limit + 1; that is above the
        // tenth, so each further digit sets it to the same again.
        if (ullValue > ullTenth || (ullValue == ullTenth && ullDigit > ullLastDigit))
            ullValue = ullLimit + 1;   // stays out of range, never wraps
        else
            ullValue = ullValue * 10 + ullDigit;
    }
    if (ullValue > ullLimit)
        return bNegative ? std::numeric_limits<TInteger>::min() : std::numeric_limits<TInteger>::max();
    // Negated as unsigned, so that the lowest value of the type comes out without a signed
    // overflow.
    return bNegative ? TInteger(0 - ullValue) : TInteger(ullValue);
}

// Reads the decimal floating-point form at the start of the text; nothing
// else (no "inf", "nan" or hexadecimal forms).
template <typename TChar>
double ParseDecimalDouble(const TChar* p, size_t n)
{
    size_t i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
        ++i;
    const size_t uiStart = i;
    if (i < n && (p[i] == '+' || p[i] == '-'))
        ++i;
    size_t uiDigits = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
        ++uiDigits;
    // Digits may stand on either side of the point, so "5." and ".5" are both numbers, while a
    // lone "." leaves the digit count at 0.
    if (i < n && p[i] == '.')
        for (++i; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
            ++uiDigits;
    if (uiDigits == 0)
        return 0;
    if (i < n && (p[i] == 'e' || p[i] == 'E'))
    {
        // Looks ahead with its own index: the exponent joins the span only if at least one digit
        // follows, so "1.5e" and "1.5e+" are read as 1.5.
        size_t j = i + 1;
        if (j < n && (p[j] == '+' || p[j] == '-'))
            ++j;
        if (j < n && p[j] >= '0' && p[j] <= '9')
        {
            while (j < n && p[j] >= '0' && p[j] <= '9')
                ++j;
            i = j;
        }
    }
    // strtod needs a terminated text; the span holds only ASCII by now.
    char buffer[128];
    std::string strLong;
    const size_t uiLength = i - uiStart;
    char* pText = buffer;
    // Equal counts as too long because the terminator needs a place as well. Longer numbers go to
    // the string, so digits are not cut off.
    if (uiLength >= sizeof(buffer))
    {
        strLong.resize(uiLength);
        pText = strLong.data();
    }
    for (size_t k = 0; k < uiLength; ++k)
        pText[k] = char(p[uiStart + k]);
    pText[uiLength] = 0;
    // Without the "C" locale the thread's current one decides what the decimal point is.
    return GetNumberLocale() ? strtod_l(pText, nullptr, GetNumberLocale()) : strtod(pText, nullptr);
}

// The first character alone decides: "Yes", "true" and "T" are yes, while "1", an empty text and a
// text with a leading space are not.
template <typename TChar>
bool StartsWithYes(const TChar* p, size_t n)
{
    return n > 0 && (p[0] == 'T' || p[0] == 'Y' || p[0] == 't' || p[0] == 'y');
}

// For the short number texts of this file. A result that does not fit in 64 characters leaves
// strOut empty rather than cut. The length is passed to assign because a text of exactly 64
// characters comes back without a terminator.
void AssignFormatted(std::string& strOut, const char* szFormat, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, szFormat);
    const int32_t iLength = FormatTextV(buffer, sizeof(buffer), szFormat, args);
    va_end(args);
    strOut.assign(buffer, iLength > 0 ? size_t(iLength) : 0);
}

// The wide twin holds 63 units at most, since FormatWideTextV keeps the last place for the
// terminator.
void AssignFormattedWide(WideString& wstrOut, const char16_t* pwszFormat, ...)
{
    char16_t buffer[64];
    va_list args;
    va_start(args, pwszFormat);
    const int32_t iLength = FormatWideTextV(buffer, 64, pwszFormat, args);
    va_end(args);
    wstrOut.assign(buffer, iLength > 0 ? size_t(iLength) : 0);
}
}

// Returns the length and terminates the text when it is shorter than iSize. A text of exactly
// iSize fills the buffer, gets no terminator and returns iSize; a longer one returns -1, also
// without a terminator. With a size of 5, "hell" returns 4, "hello" returns 5 and "hello!" returns
// -1, so callers must check the result before using the buffer as a C string.
int32_t FormatTextV(char* szBuffer, int32_t iSize, const char* szFormat, va_list args)
{
    TRACE_FRAME("FMT::FmtV");
    // A null buffer is accepted with a size of 0, in which case an empty result returns 0 and
    // anything else -1.
    if (iSize < 0 || (!szBuffer && iSize > 0))
        return -1;
    CBoundedSink<char> sink(szBuffer, iSize);
    va_list argsCopy;
    // The engine uses up its list. Working on a copy leaves the caller's list where it was.
    va_copy(argsCopy, args);
    RunFormat(sink, szFormat, argsCopy);
    va_end(argsCopy);
    const int64_t llCount = sink.GetCount();
    if (llCount < iSize)
    {
        szBuffer[llCount] = 0;
        return int32_t(llCount);
    }
    return llCount == iSize ? iSize : -1;
}

int32_t FormatText(char* szBuffer, int32_t iSize, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int32_t iResult = FormatTextV(szBuffer, iSize, szFormat, args);
    va_end(args);
    return iResult;
}

// Unlike the narrow version it terminates whenever there is a buffer, and a text of exactly iSize
// units counts as too long. With a size of 5, "hello" returns -1 and leaves "hell" in the buffer.
int32_t FormatWideTextV(char16_t* pwszBuffer, int32_t iSize, const char16_t* pwszFormat, va_list args)
{
    TRACE_FRAME("FMT::FmtWV");
    if (iSize <= 0 || !pwszBuffer)
        return -1;
    // One unit is held back for the terminator, so a count below iSize means the whole text was
    // written.
    CBoundedSink<char16_t> sink(pwszBuffer, iSize - 1);
    va_list argsCopy;
    va_copy(argsCopy, args);
    RunFormat(sink, pwszFormat, argsCopy);
    va_end(argsCopy);
    const int64_t llCount = sink.GetCount();
    if (llCount < iSize)
    {
        pwszBuffer[llCount] = 0;
        return int32_t(llCount);
    }
    pwszBuffer[iSize - 1] = 0;
    return -1;
}

int32_t FormatWideText(char16_t* pwszBuffer, int32_t iSize, const char16_t* pwszFormat, ...)
{
    va_list args;
    va_start(args, pwszFormat);
    const int32_t iResult = FormatWideTextV(pwszBuffer, iSize, pwszFormat, args);
    va_end(args);
    return iResult;
}

void IntToString(int32_t iValue, std::string& strOut)
{
    TRACE_FRAME("FMT::IntStr");
    TRACE_WATCH(iValue);
    AssignFormatted(strOut, "%d", iValue);
}

void Int64ToString(int64_t llValue, std::string& strOut)
{
    TRACE_FRAME("FMT::I64Str");
    TRACE_WATCH(llValue);
    AssignFormatted(strOut, "%lld", (long long)llValue);
}

// "%g" keeps six significant digits, so 1234567 becomes "1.23457e+06" and does not read back as
// the same number.
void DoubleToString(double dValue, std::string& strOut)
{
    TRACE_FRAME("FMT::DblStr");
    AssignFormatted(strOut, "%g", dValue);
}

// Units are steps of 1024, and the unit is chosen before rounding: 1536 gives "1.5 KB", while
// 1048575 is still below the MB step and gives "1024.0 KB".
void ByteSizeToString(uint64_t ullBytes, std::string& strOut)
{
    TRACE_FRAME("FMT::SizeStr");
    TRACE_WATCH(ullBytes);
    if (ullBytes <= 1023)
        AssignFormatted(strOut, "%d bytes", int32_t(ullBytes));
    else if (ullBytes <= 1048575)
        AssignFormatted(strOut, "%3.1f KB", double(ullBytes) / 1024);
    else if (ullBytes <= 1073741823)
        AssignFormatted(strOut, "%3.2f MB", double(ullBytes) / 1048576);
    else
        AssignFormatted(strOut, "%.3f GB", double(ullBytes) / 1073741824);
}

// Takes bytes and shows bits, also in steps of 1024: 125000 bytes per second are 1000000 bits and
// give "976.6 Kbps".
void BitRateToString(uint64_t ullBytesPerSecond, std::string& strOut)
{
    TRACE_FRAME("FMT::RateStr");
    TRACE_WATCH(ullBytesPerSecond);
    // Past 2^61 bytes per second the bit count no longer fits 64 bits.
    if (ullBytesPerSecond > UINT64_MAX / 8)
    {
        // Converted to double before the multiplication, so the product does not wrap.
        AssignFormatted(strOut, "%.3f Gb/s", double(ullBytesPerSecond) * 8 / 1073741824);
        return;
    }
    const uint64_t ullBits = ullBytesPerSecond * 8;
    if (ullBits < 1024)
        AssignFormatted(strOut, "%d bps", int32_t(ullBits));
    else if (ullBits < 1048576)
        AssignFormatted(strOut, "%3.1f Kbps", double(ullBits) / 1024);
    else if (ullBits <= 1073741823)
        AssignFormatted(strOut, "%3.2f Mb/s", double(ullBits) / 1048576);
    else
        AssignFormatted(strOut, "%.3f Gb/s", double(ullBits) / 1073741824);
}

namespace
{
// "%lld" without the formatter: every number an XML record writes goes
// through here, so the digits are laid out directly.
void AssignDecimalWide(int64_t llValue, WideString& wstrOut)
{
    // Exactly enough for the lowest 64-bit value: 19 digits and the sign. The digits are filled in
    // from the back, since the lowest one is known first.
    char16_t wszDigits[20];
    char16_t* pEnd = wszDigits + 20;
    char16_t* p = pEnd;
    uint64_t ullMagnitude = llValue < 0 ? 0 - static_cast<uint64_t>(llValue) : static_cast<uint64_t>(llValue);
    do
    {
        *--p = static_cast<char16_t>(u'0' + ullMagnitude % 10);
        ullMagnitude /= 10;
    } while (ullMagnitude != 0);
    if (llValue < 0)
        *--p = u'-';
    wstrOut.assign(p, static_cast<size_t>(pEnd - p));
}
}

void IntToWideString(int32_t iValue, WideString& wstrOut)
{
    TRACE_FRAME("FMT::IntWStr");
    TRACE_WATCH(iValue);
    AssignDecimalWide(iValue, wstrOut);
}

void Int64ToWideString(int64_t llValue, WideString& wstrOut)
{
    TRACE_FRAME("FMT::I64WStr");
    TRACE_WATCH(llValue);
    AssignDecimalWide(llValue, wstrOut);
}

void DoubleToWideString(double dValue, WideString& wstrOut)
{
    TRACE_FRAME("FMT::DblWStr");
    AssignFormattedWide(wstrOut, u"%g", dValue);
}

// "0x" and 16 uppercase digits whatever the address, so the text is 18 units long, for null as
// well.
void PointerToWideString(const void* pAddress, WideString& wstrOut)
{
    TRACE_FRAME("FMT::PtrWStr");
    AssignFormattedWide(wstrOut, u"0x%016llX", (unsigned long long)reinterpret_cast<uintptr_t>(pAddress));
}

// IsYesText reads these back: the 'T' of "True" makes it yes and the 'F' of "False" does not.
void BoolToWideString(bool bValue, WideString& wstrOut)
{
    wstrOut = bValue ? u"True" : u"False";
}

int32_t StringToInt(std::string_view svText)
{
    TRACE_FRAME("FMT::StrInt");
    return ParseDecimalInteger<char, int32_t>(svText.data(), svText.size());
}

int64_t StringToInt64(std::string_view svText)
{
    TRACE_FRAME("FMT::StrI64");
    return ParseDecimalInteger<char, int64_t>(svText.data(), svText.size());
}

int32_t WideStringToInt(WideStringView wsvText)
{
    TRACE_FRAME("FMT::WStrInt");
    return ParseDecimalInteger<char16_t, int32_t>(wsvText.data(), wsvText.size());
}

int64_t WideStringToInt64(WideStringView wsvText)
{
    TRACE_FRAME("FMT::WStrI64");
    return ParseDecimalInteger<char16_t, int64_t>(wsvText.data(), wsvText.size());
}

double StringToDouble(std::string_view svText)
{
    TRACE_FRAME("FMT::StrDbl");
    return ParseDecimalDouble(svText.data(), svText.size());
}

double WideStringToDouble(WideStringView wsvText)
{
    TRACE_FRAME("FMT::WStrDbl");
    return ParseDecimalDouble(wsvText.data(), wsvText.size());
}

// Stores the value and returns it too. Text that is no number gives 0 in both, without a sign of
// failure.
double ParseWideDouble(WideStringView wsvText, double& dOut)
{
    TRACE_FRAME("FMT::ParseWDbl");
    dOut = ParseDecimalDouble(wsvText.data(), wsvText.size());
    return dOut;
}

bool IsYesText(WideStringView wsvText)
{
    return StartsWithYes(wsvText.data(), wsvText.size());
}

bool IsYesTextNarrow(std::string_view svText)
{
    return StartsWithYes(svText.data(), svText.size());
}

namespace
{
// Indexed by 5 minus the decimal exponent, which runs from 5 down to -4, so positions 0 to 9 are
// used. Each of these powers is exact as a double.
constexpr double GENERAL_POWERS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
// The doubles nearest 1e-4 to 1e5: the first that a value reaches gives its
// exponent, except within an ulp of a power, where either choice rounds to
// the same digits (see below).
constexpr double GENERAL_FLOORS[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5};
}

// Writes what "%g" would, without a terminator, and returns the position after the last character.
// The caller must provide GENERAL_DOUBLE_ROOM characters. For 0.00123456789 the exponent is -3,
// the scaled value 123456.789 and the digits 123457, which come out as "0.00123457".
char* PutGeneralDouble(char* pOut, double dValue)
{
    // Most values sent are of the fixed form: a magnitude from 1e-4 to under
    // 1e6. Its six digits are the magnitude scaled to [1e5, 1e6) by an exact
    // power of ten and rounded to an integer: the product's rounding error is
    // under 6e-11, so unless the scaled value lies within 1e-9 of a half (a
    // possible tie, which the exact decimal expansion decides) the nearest
    // integer is the one printf rounds to. A value at a power's ulp may take
    // the lower exponent and round to 100000 of the upper one: the same text.
    // Digits that round up to a seventh take the standard converter.
    const double dMagnitude = std::fabs(dValue);
    if (dMagnitude >= 1e-4 && dMagnitude < 999999.0)
    {
        int iExponent = 5;
        // The lower bound tested above equals the first floor, so the search stops at -4 at the
        // latest and stays inside the table.
        while (dMagnitude < GENERAL_FLOORS[iExponent + 4])
            --iExponent;
        const double dScaled = dMagnitude * GENERAL_POWERS[5 - iExponent];
        const double dWhole = std::floor(dScaled);
        const double dFraction = dScaled - dWhole;
        if (std::fabs(dFraction - 0.5) > 1e-9)
        {
            const auto uiDigits = static_cast<uint32_t>(dWhole) + (dFraction > 0.5 ? 1 : 0);
            if (uiDigits >= 100000 && uiDigits <= 999999)
            {
                char szDigits[6];
                uint32_t uiRest = uiDigits;
                for (int i = 5; i >= 0; --i)
                {
                    szDigits[i] = static_cast<char>('0' + uiRest % 10);
                    uiRest /= 10;
                }
                int iLast = 5;
                // Drops trailing zeros of the fraction but keeps those before the decimal point:
                // 1.5 has the digits 150000 and keeps two of them, while 1200 has 120000 and keeps
                // four.
                while (iLast > 0 && iLast > iExponent && szDigits[iLast] == '0')
                    --iLast;
                if (dValue < 0)
                    *pOut++ = '-';
                if (iExponent < 0)
                {
                    *pOut++ = '0';
                    *pOut++ = '.';
                    for (int i = -1; i > iExponent; --i)
                        *pOut++ = '0';
                    for (int i = 0; i <= iLast; ++i)
                        *pOut++ = szDigits[i];
                    return pOut;
                }
                for (int i = 0; i <= iLast; ++i)
                {
                    *pOut++ = szDigits[i];
                    // The point is written only if a digit follows it, so whole numbers end
                    // without one.
                    if (i == iExponent && i < iLast)
                        *pOut++ = '.';
                }
                return pOut;
            }
        }
    }
    // Handles what the fixed form leaves over: zero, infinities, NaN, magnitudes outside the
    // range, near ties and digits that rounded up to 1000000.
    return std::to_chars(pOut, pOut + GENERAL_DOUBLE_ROOM, dValue, std::chars_format::general, 6).ptr;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. NaN gives 0, and values out of range,
// infinities included, give the nearest end of the 32-bit range.
int32_t RoundToInt(double dValue)
{
    if (std::isnan(dValue) || dValue == 0)
        return 0;
    const double dRounded = dValue > 0 ? dValue + 0.5 : dValue - 0.5;
    // Converting a double outside the range is undefined: clamp first.
    if (dRounded >= 2147483647.0)
        return INT32_MAX;
    if (dRounded <= -2147483648.0)
        return INT32_MIN;
    return int32_t(dRounded);
}

bool IsPowerOfTwo(uint32_t uiValue)
{
    // Subtracting 1 clears the lowest set bit and sets the ones below it, so the AND is zero when
    // there was just one: 8 & 7 is 0, 12 & 11 is 8. Zero would pass that test and is excluded
    // first.
    return uiValue != 0 && (uiValue & (uiValue - 1)) == 0;
}

// Puts the time, the low 16 bits of the ticks and the node into the 8-4-4-4-12 layout, with the
// low half of the time first: 0x01DA2B3C4D5E6F70 begins "4d5e6f70-2b3c-01da-". pNode must point to
// 6 bytes; null stands for six zeros. The text is 36 characters, which fits the buffer with its
// terminator.
void FormatUuidText(uint64_t ullFileTime, uint64_t ullTicks, const uint8_t* pNode, std::string& strOut)
{
    TRACE_FRAME("FMT::Uuid");
    static const uint8_t kNoNode[6] = {};
    if (!pNode)
        pNode = kNoNode;
    char buffer[40];
    const int32_t iLength = FormatText(buffer, sizeof(buffer), "%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x",
                                       uint32_t(ullFileTime), uint32_t((ullFileTime >> 32) & 0xFFFF),
                                       uint32_t(ullFileTime >> 48), uint32_t(ullTicks & 0xFFFF), pNode[0], pNode[1],
                                       pNode[2], pNode[3], pNode[4], pNode[5]);
    strOut.assign(buffer, iLength > 0 ? size_t(iLength) : 0);
}

// For one node, two results differ only through the system time and the low 16 bits of the tick
// counter.
void GenerateUuidText(const uint8_t* pNode, std::string& strOut)
{
    TRACE_FRAME("FMT::GenUuid");
    FormatUuidText(GetSystemTimeAsFileTime100ns(), uint64_t(GetRawTicks()), pNode, strOut);
}

void GenerateUuidTextWide(const uint8_t* pNode, WideString& wstrOut)
{
    TRACE_FRAME("FMT::GenUuidW");
    std::string strText;
    GenerateUuidText(pNode, strText);
    wstrOut.assign(strText.begin(), strText.end());   // hexadecimal digits and '-' only
}

// Grows the buffer fourfold from 256 bytes until the text fits, formatting from the start each
// time. After the pass at 2^30 bytes it gives up and returns an empty string, which looks the same
// as an empty result.
std::string FormatToString(const char* szFormat, ...)
{
    TRACE_FRAME("FMT::FTS");
    std::string strOut(256, '\0');
    while (true)
    {
        // Started afresh for each pass, so every attempt reads the arguments from the first one.
        va_list args;
        va_start(args, szFormat);
        const int32_t iLength = FormatTextV(strOut.data(), static_cast<int32_t>(strOut.size()), szFormat, args);
        va_end(args);
        // A length equal to the size is an exact fit without a terminator. It is treated as too
        // small and tried again with more room.
        if (iLength >= 0 && static_cast<size_t>(iLength) < strOut.size())
        {
            strOut.resize(static_cast<size_t>(iLength));
            return strOut;
        }
        if (strOut.size() >= (size_t{1} << 30))
            return std::string();
        strOut.resize(strOut.size() * 4);
    }
}
