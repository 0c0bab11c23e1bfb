/*
 * Converts text between UTF-16 and UTF-8 and turns bytes into base64, hexadecimal and URL
 * percent-encoding and back. Small helpers classify one unit, character or sequence; EncodeUtf8
 * and the TChar templates hold the loops, and the functions outside the unnamed namespaces check
 * arguments and size the output around them. The string forms resize their target for an upper
 * bound, a guess or an exact length, run the matching buffer loop over it and then cut it to what
 * was written. No state is kept between calls. The SSE2 blocks only speed up runs of simple text
 * and leave the rest to the scalar code after them.
 */
#include "foundation/TextEncodings.h"

#include "foundation/TraceFrame.h"

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
inline bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Results of DecodeSequence besides a length of 1 to 4.
constexpr int32_t kBadLead = 0;        // the lead byte itself is refused
constexpr int32_t kTruncated = -1;     // the input ends inside the sequence
constexpr int32_t kBadFollower = -2;   // a following byte is wrong or the form is overlong

// Decodes the sequence at p (iAvail > 0 bytes). Overlong forms and values above
// U+10FFFF are refused: they would let '.' or '/' past the path checks in
// disguise. Surrogate values in three bytes are let through: each UTF-16 unit
// is a character of its own here, and older files hold such sequences.
inline int32_t DecodeSequence(const uint8_t* p, int32_t iAvail, uint32_t* puiCodePoint)
{
    // *puiCodePoint is stored only on success, so the caller's value is untouched when a result of
    // 0 or below comes back. Example: E2 82 AC starts with 0x2, becomes 0x82 after the second byte
    // and 0x20AC after the third.
    const uint32_t uiLead = p[0];
    if (uiLead < 0x80)
    {
        *puiCodePoint = uiLead;
        return 1;
    }
    int32_t iLength;
    uint32_t uiValue;
    uint8_t byMinSecond = 0x80, byMaxSecond = 0xBF;
    // 0x80-0xBF are continuation bytes, and C0 and C1 could only spell values below 0x80. C2 is
    // the first useful lead: C2 80 gives 2 << 6 = 0x80.
    if (uiLead < 0xC2)
        return kBadLead;
    if (uiLead < 0xE0)
    {
        iLength = 2;
        uiValue = uiLead & 0x1F;
    }
    else if (uiLead < 0xF0)
    {
        iLength = 3;
        uiValue = uiLead & 0x0F;
        // The second byte alone decides whether a longer form is overlong or too large. E0 A0 80
        // is 0x800, the first value that needs three bytes; F0 90 80 80 is 0x10000, the first that
        // needs four; F4 8F BF BF is 0x10FFFF, the last one allowed.
        if (uiLead == 0xE0)
            byMinSecond = 0xA0;
    }
    else if (uiLead <= 0xF4)
    {
        iLength = 4;
        uiValue = uiLead & 0x07;
        if (uiLead == 0xF0)
            byMinSecond = 0x90;
        else if (uiLead == 0xF4)
            byMaxSecond = 0x8F;
    }
    else
        return kBadLead;

    for (int32_t k = 1; k < iLength; ++k)
    {
        // Tested before p[k] is read, so nothing past iAvail is touched. A wrong byte that is
        // present wins over a missing one: E2 41 is a bad follower, E2 82 alone is truncated.
        if (k >= iAvail)
            return kTruncated;
        const uint8_t by = p[k];
        if (!IsContinuation(by))
            return kBadFollower;
        if (k == 1 && (by < byMinSecond || by > byMaxSecond))
            return kBadFollower;
        uiValue = (uiValue << 6) | (by & 0x3F);
    }
    *puiCodePoint = uiValue;
    return iLength;
}

// Must give the same sizes as EncodeUtf8, because Utf16ToUtf8String allocates room from this
// count. *piUnits tells the caller how far to advance: 2 for a surrogate pair, otherwise 1.
inline int32_t Utf8LengthOfUnitAt(const char16_t* p, int32_t i, int32_t n, int32_t* piUnits)
{
    const uint32_t u = p[i];
    *piUnits = 1;
    if (u < 0x80)
        return 1;
    if (u < 0x800)
        return 2;
    if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(p[i + 1]))
    {
        *piUnits = 2;
        return 4;
    }
    // A lone surrogate ends up here too: EncodeUtf8 replaces it with U+FFFD, which also takes
    // three bytes.
    return 3;
}

// The index is the six-bit value; Base64Value is the inverse and has to change together with this
// table.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, -1 for anything else ('=' included).
inline int32_t Base64Value(uint32_t c)
{
    // A plain char of 0x80 or above may arrive sign-extended, as a huge unsigned value. It matches
    // none of the ranges and so gives -1, just as an unsigned byte would.
    if (c >= 'A' && c <= 'Z')
        return int32_t(c - 'A');
    if (c >= 'a' && c <= 'z')
        return int32_t(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return int32_t(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

inline int32_t HexValue(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return int32_t(c - '0');
    if (c >= 'A' && c <= 'F')
        return int32_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return int32_t(c - 'a' + 10);
    return -1;
}

template <typename TChar>
int32_t Base64EncodeInto(const uint8_t* p, int32_t n, TChar* pOut, int32_t iOutSize)
{
    if (!pOut || iOutSize <= 0)
        return 0;
    if (!p || n < 0)
        n = 0;
    int32_t w = 0;
    int32_t i = 0;
    // Whole groups only: three bytes in, four characters out. "Man" is 4D 61 6E, which splits into
    // 19, 22, 5, 46 and gives "TWFu". The loop also stops when fewer than four characters of room
    // are left.
    for (; i + 3 <= n && w + 4 <= iOutSize; i += 3)
    {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        // v has 24 bits, so the top six need no mask.
        pOut[w++] = TChar(kBase64Alphabet[v >> 18]);
        pOut[w++] = TChar(kBase64Alphabet[(v >> 12) & 63]);
        pOut[w++] = TChar(kBase64Alphabet[(v >> 6) & 63]);
        pOut[w++] = TChar(kBase64Alphabet[v & 63]);
    }
    // The last group, or the group the output size cuts.
    if (i < n && w < iOutSize)
    {
        const int32_t iLeft = n - i;
        const uint32_t v = (uint32_t(p[i]) << 16) | (iLeft > 1 ? uint32_t(p[i + 1]) << 8 : 0) |
                           (iLeft > 2 ? uint32_t(p[i + 2]) : 0);
        TChar group[4];
        group[0] = TChar(kBase64Alphabet[v >> 18]);
        group[1] = TChar(kBase64Alphabet[(v >> 12) & 63]);
        group[2] = iLeft > 1 ? TChar(kBase64Alphabet[(v >> 6) & 63]) : TChar('=');
        group[3] = iLeft > 2 ? TChar(kBase64Alphabet[v & 63]) : TChar('=');
        for (int32_t k = 0; k < 4 && w < iOutSize; ++k)
            pOut[w++] = group[k];
    }
    // A return value equal to iOutSize means that no terminator was written.
    if (w < iOutSize)
        pOut[w] = 0;
    return w;
}

template <typename TChar>
int32_t Base64DecodeFrom(const TChar* pText, int32_t n, uint8_t* pOut, int32_t iOutSize)
{
    if (!pOut || iOutSize <= 0)
        return 0;
    if (!pText || n < 0)
        n = 0;
    int32_t w = 0;
    int32_t i = 0;
    bool bEnded = false;
    for (; i + 4 <= n; i += 4)
    {
        // Each character is checked just before the byte that needs it, so a group that breaks off
        // keeps the bytes already complete. "TQ==" stores 0x4D and stops at the first '='.
        const int32_t v0 = Base64Value(uint32_t(pText[i]));
        if (v0 < 0)
        {
            bEnded = true;
            break;
        }
        const int32_t v1 = Base64Value(uint32_t(pText[i + 1]));
        if (v1 < 0)
            continue;
        if (w >= iOutSize)
            return w;
        pOut[w++] = uint8_t((v0 << 2) | (v1 >> 4));
        const int32_t v2 = Base64Value(uint32_t(pText[i + 2]));
        // Padding ends this group, not the decoding: the loop goes on with the next four
        // characters, so padded texts joined together decode as one.
        if (v2 < 0)
            continue;
        // With the output full, the function returns here without a zero byte after the data.
        if (w >= iOutSize)
            return w;
        pOut[w++] = uint8_t(((v1 << 4) | (v2 >> 2)) & 0xFF);
        const int32_t v3 = Base64Value(uint32_t(pText[i + 3]));
        if (v3 < 0)
            continue;
        if (w >= iOutSize)
            return w;
        pOut[w++] = uint8_t(((v2 << 6) | v3) & 0xFF);
    }
    // A final group sent without its '=' padding: two or three characters
    // still carry one or two bytes (a single one carries none).
    if (!bEnded && n - i >= 2)
    {
        const int32_t v0 = Base64Value(uint32_t(pText[i]));
        const int32_t v1 = Base64Value(uint32_t(pText[i + 1]));
        if (v0 >= 0 && v1 >= 0 && w < iOutSize)
        {
            pOut[w++] = uint8_t((v0 << 2) | (v1 >> 4));
            const int32_t v2 = n - i == 3 ? Base64Value(uint32_t(pText[i + 2])) : -1;
            if (v2 >= 0 && w < iOutSize)
                pOut[w++] = uint8_t(((v1 << 4) | (v2 >> 2)) & 0xFF);
        }
    }
    if (w < iOutSize)
        pOut[w] = 0;
    return w;
}

template <typename TChar>
int32_t ParseHexFrom(const TChar* pText, int32_t iMaxChars)
{
    if (!pText)
        return 0;
    uint32_t uiValue = 0;
    // The zero test comes before the digit test, so a terminator ends the number instead of
    // counting as a bad character.
    for (int32_t i = 0; i < iMaxChars && pText[i] != 0; ++i)
    {
        const int32_t iDigit = HexValue(uint32_t(pText[i]));
        if (iDigit < 0)
            return -1;
        // Each digit pushes the earlier ones up four bits: "1F" goes from 1 to 0x1F. From the
        // ninth digit on, the highest digits fall out, and a result with its top bit set is
        // returned as a negative number.
        uiValue = (uiValue << 4) | uint32_t(iDigit);
    }
    return int32_t(uiValue);
}
}

namespace
{
// Encodes into pOut (iRoom bytes, no terminator) and stops before the first
// character that does not fit; *piConsumed gets the units encoded.
int32_t EncodeUtf8(const char16_t* pwszText, int32_t iUnits, uint8_t* pOut, int32_t iRoom, int32_t* piConsumed)
{
    int32_t i = 0, w = 0;
    while (i < iUnits)
    {
#if defined(__SSE2__)
        // Runs of ASCII go sixteen units at a time.
        while (i + 16 <= iUnits && w + 16 <= iRoom)
        {
            // The mask 0xFF80 leaves zero in each lane that holds ASCII, and the movemask is
            // 0xFFFF only when all sixteen do. Packing then narrows values below 0x80 unchanged.
            // Any other block goes to the scalar code for one character, after which the vector
            // loop tries again from there.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pwszText + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pwszText + i + 8));
            const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(int16_t(0xFF80)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + w), _mm_packus_epi16(a, b));
            i += 16;
            w += 16;
        }
        // The vector loop may have used up the text; without this test the next line would read
        // past iUnits.
        if (i >= iUnits)
            break;
#endif
        uint32_t u = pwszText[i];
        if (u < 0x80)
        {
            // Each branch tests the room for its whole character before storing anything, so the
            // output never ends inside a sequence and i stays at the first character not encoded.
            if (w + 1 > iRoom)
                break;
            pOut[w++] = uint8_t(u);
            ++i;
        }
        else if (u < 0x800)
        {
            if (w + 2 > iRoom)
                break;
            pOut[w++] = uint8_t(0xC0 | (u >> 6));
            pOut[w++] = uint8_t(0x80 | (u & 0x3F));
            // The check of i + 1 keeps a high surrogate in the last unit from reading beyond the
            // text; it is then treated as a lone half.
            ++i;
        }
        else if (IsHighSurrogate(u) && i + 1 < iUnits && IsLowSurrogate(pwszText[i + 1]))
        {
            if (w + 4 > iRoom)
                break;
            // Each half carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // written as F0 9F 98 80.
            const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(pwszText[i + 1]) - 0xDC00);
            pOut[w++] = uint8_t(0xF0 | (cp >> 18));
            pOut[w++] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
            pOut[w++] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            pOut[w++] = uint8_t(0x80 | (cp & 0x3F));
            i += 2;
        }
        else
        {
            if (w + 3 > iRoom)
                break;
            if (IsHighSurrogate(u) || IsLowSurrogate(u))
                u = 0xFFFD;   // a lone half has no UTF-8 form
            pOut[w++] = uint8_t(0xE0 | (u >> 12));
            pOut[w++] = uint8_t(0x80 | ((u >> 6) & 0x3F));
            pOut[w++] = uint8_t(0x80 | (u & 0x3F));
            ++i;
        }
    }
    *piConsumed = i;
    return w;
}
}

// Without a trace frame: the crash report renders watched wide texts through
// this function from a signal handler, so it neither allocates nor touches the
// trace chain.
int32_t Utf16ToUtf8(const char16_t* pwszText, int32_t iUnits, char* szOut, int32_t iOutSize)
{
    if (!szOut || iOutSize <= 0)
        return 0;
    if (!pwszText || iUnits < 0)
        iUnits = 0;
    uint8_t* pOut = reinterpret_cast<uint8_t*>(szOut);
    int32_t iConsumed;
    const int32_t w = EncodeUtf8(pwszText, iUnits, pOut, iOutSize - 1, &iConsumed);   // the terminator always fits
    pOut[w] = 0;
    return w;
}

int32_t Utf8LengthOfUtf16(const char16_t* pwszText, int32_t iUnits)
{
    if (!pwszText || iUnits <= 0)
        return 0;
    // Summed in 64 bits, since three bytes per unit can exceed a 32-bit count.
    int64_t llBytes = 0;
    for (int32_t i = 0; i < iUnits;)
    {
#if defined(__SSE2__)
        // Eight units at a time while no surrogate is among them: one byte
        // each, one more from 0x80, one more from 0x800. The extra bytes add
        // up per lane and are summed when the run ends (a lane gains at most
        // 2 per block, so 16 bits hold 16383 blocks).
        const __m128i zero = _mm_setzero_si128();
        __m128i extra = zero;
        int32_t iBlocks = 0;
        // Multiplying by one and adding neighbours widens the eight 16-bit lanes into four 32-bit
        // sums.
        auto flush = [&]() {
            alignas(16) int32_t sums[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_madd_epi16(extra, _mm_set1_epi16(1)));
            llBytes += int64_t(sums[0]) + sums[1] + sums[2] + sums[3];
            extra = zero;
            iBlocks = 0;
        };
        while (i + 8 <= iUnits)
        {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pwszText + i));
            // The top five bits are the same for the whole range D800-DFFF, so one comparison
            // finds both halves. A block with a surrogate goes to the scalar code, which can see
            // whether the halves form a pair.
            const __m128i surrogate =
                _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(int16_t(0xF800))), _mm_set1_epi16(int16_t(0xD800)));
            if (_mm_movemask_epi8(surrogate) != 0)
                break;
            // A lane compares equal to zero (all ones) when below the bound;
            // subtracting all ones adds one, so "1 + 1" is counted for every
            // lane and the lanes below each bound take theirs back.
            const __m128i below80 = _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x7F)), zero);
            const __m128i below800 = _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x7FF)), zero);
            // Per lane: 'A' gives 2 - 1 - 1 = 0 extra bytes, U+00E9 gives 2 - 1 = 1 and U+20AC
            // gives 2. The first byte of each unit is added to llBytes directly.
            extra = _mm_add_epi16(extra, _mm_add_epi16(_mm_set1_epi16(2), _mm_add_epi16(below80, below800)));
            llBytes += 8;
            i += 8;
            // At 2 per block a lane holds at most 32000 here, which still fits the signed 16-bit
            // values that the multiply in flush reads.
            if (++iBlocks == 16000)
                flush();
        }
        // Needed however the loop ended: extra starts at zero on each pass of the outer loop, so
        // counts left in it would be lost.
        flush();
        if (i >= iUnits)
            break;
#endif
        int32_t iTaken;
        llBytes += Utf8LengthOfUnitAt(pwszText, i, iUnits, &iTaken);
        i += iTaken;
    }
    // Three bytes per unit at most: a 32-bit count of units cannot exceed this
    // by much, but the caller gets a value it can use as a size.
    return llBytes > INT32_MAX - 1 ? INT32_MAX - 1 : int32_t(llBytes);
}

int32_t Utf16ToUtf8String(const char16_t* pwszText, int32_t iUnits, std::string& strOut)
{
    TRACE_FRAME("TE::U16ToU8S");
    TRACE_WATCH(iUnits);
    if (!pwszText || iUnits < 0)
        iUnits = 0;
    // Mostly-ASCII text fits a little more than a byte per unit: one pass
    // converts it. What does not fit is measured exactly and converted after.
    const int64_t llGuess = int64_t(iUnits) + iUnits / 16 + 16;
    try
    {
        strOut.resize(size_t(llGuess));
        int32_t iConsumed = 0;
        int32_t iWritten =
            EncodeUtf8(pwszText, iUnits, reinterpret_cast<uint8_t*>(strOut.data()), int32_t(llGuess), &iConsumed);
        // The first pass stopped between characters, so measuring from iConsumed cannot split a
        // pair. The resize keeps the bytes already written, and iRest is the exact size of what
        // the second pass adds.
        if (iConsumed < iUnits)
        {
            const int32_t iRest = Utf8LengthOfUtf16(pwszText + iConsumed, iUnits - iConsumed);
            strOut.resize(size_t(iWritten) + size_t(iRest));
            int32_t iRestConsumed = 0;
            iWritten += EncodeUtf8(pwszText + iConsumed, iUnits - iConsumed,
                                   reinterpret_cast<uint8_t*>(strOut.data()) + iWritten, iRest, &iRestConsumed);
        }
        strOut.resize(size_t(iWritten));
        return iWritten;
    }
    catch (const std::bad_alloc&)
    {
        strOut.clear();
        return 0;
    }
}

int32_t Utf16ToUtf8String(WideStringView wsvText, std::string& strOut)
{
    const int32_t iUnits = wsvText.size() > size_t(INT32_MAX) ? INT32_MAX : int32_t(wsvText.size());
    return Utf16ToUtf8String(wsvText.data(), iUnits, strOut);
}

// An empty result stands for an empty text or for memory that ran out.
std::string ToUtf8(WideStringView wsvText)
{
    std::string strOut;
    Utf16ToUtf8String(wsvText, strOut);
    return strOut;
}

int32_t DecodeUtf8CodePoint(const unsigned char* p, int32_t iBytes, uint32_t* puiCodePoint)
{
    if (!p || iBytes <= 0)
        return -1;
    uint32_t uiValue = 0;
    const int32_t iResult = DecodeSequence(p, iBytes, &uiValue);
    // Truncation has to be picked out before the general test, since it is also below zero but has
    // a result of its own. Empty input counts as truncated as well.
    if (iResult == kTruncated)
        return -1;
    if (iResult <= 0)
        return 0;
    *puiCodePoint = uiValue;
    return iResult;
}

// Hot: about ninety callers convert every text that comes in, so no frame here.
int32_t Utf8ToUtf16(const char* pText, int32_t iBytes, char16_t* pwszOut, int32_t iMaxUnits,
                    int32_t* piErrorPosition)
{
    // Set before any return, so the caller never sees a stale position.
    if (piErrorPosition)
        *piErrorPosition = -1;
    if (!pwszOut)
        return 0;
    if (iMaxUnits < 0)
        iMaxUnits = 0;
    if (!pText || iBytes < 0)
        iBytes = 0;
    const uint8_t* pIn = reinterpret_cast<const uint8_t*>(pText);
    int32_t i = 0, w = 0;
    while (i < iBytes && w < iMaxUnits)
    {
#if defined(__SSE2__)
        while (i + 16 <= iBytes && w + 16 <= iMaxUnits)
        {
            // The movemask collects the top bit of each byte; zero means sixteen ASCII bytes,
            // which widen to UTF-16 by interleaving them with zero bytes.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + i));
            if (_mm_movemask_epi8(a) != 0)
                break;
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pwszOut + w), _mm_unpacklo_epi8(a, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pwszOut + w + 8), _mm_unpackhi_epi8(a, zero));
            i += 16;
            w += 16;
        }
        // Either limit may have been reached by the vector loop, and the code below reads a byte
        // and stores a unit without asking again.
        if (i >= iBytes || w >= iMaxUnits)
            break;
#endif
        if (pIn[i] < 0x80)
        {
            pwszOut[w++] = char16_t(pIn[i++]);
            continue;
        }
        uint32_t cp = 0;
        const int32_t iLength = DecodeSequence(pIn + i, iBytes - i, &cp);
        if (iLength == kTruncated)
            break;
        if (iLength == kBadLead)
        {
            if (piErrorPosition)
                *piErrorPosition = i;
            break;
        }
        if (iLength == kBadFollower)
        {
            // The offset is that of the byte after the lead, even when a later byte is the wrong
            // one: E2 82 41 at offset 0 reports 1.
            if (piErrorPosition)
                *piErrorPosition = i + 1;
            break;
        }
        if (cp >= 0x10000)
        {
            // Both halves or neither. i has not moved yet, so the sequence is left undecoded as a
            // whole.
            if (w + 2 > iMaxUnits)
                break;
            // The inverse of the pairing in EncodeUtf8: 0x1F600 leaves 0xF600, whose upper ten
            // bits give D83D and lower ten DE00.
            cp -= 0x10000;
            pwszOut[w++] = char16_t(0xD800 + (cp >> 10));
            pwszOut[w++] = char16_t(0xDC00 + (cp & 0x3FF));
        }
        else
            pwszOut[w++] = char16_t(cp);
        i += iLength;
    }
    // w can equal iMaxUnits, which is why the buffer needs one unit more than that.
    pwszOut[w] = 0;
    return w;
}

int32_t Utf8ToUtf16String(const char* pText, int32_t iBytes, WideString& wstrOut, int32_t* piErrorPosition)
{
    TRACE_FRAME("TE::U8ToU16S");
    TRACE_WATCH(iBytes);
    if (!pText || iBytes < 0)
        iBytes = 0;
    // Every unit takes at least one byte.
    try
    {
        // One unit per byte is the worst case, reached by pure ASCII; four-byte sequences give
        // only two units. Room therefore never stops the decoding below, only the end of the input
        // or an invalid sequence does.
        wstrOut.resize(size_t(iBytes));
    }
    catch (const std::bad_alloc&)
    {
        wstrOut.clear();
        // Running out of memory reports no error position, so it looks the same as an empty text.
        if (piErrorPosition)
            *piErrorPosition = -1;
        return 0;
    }
    const int32_t iWritten = Utf8ToUtf16(pText, iBytes, wstrOut.data(), iBytes, piErrorPosition);
    wstrOut.resize(size_t(iWritten));
    return iWritten;
}

int32_t Utf8ToUtf16String(std::string_view svText, WideString& wstrOut, int32_t* piErrorPosition)
{
    const int32_t iBytes = svText.size() > size_t(INT32_MAX) ? INT32_MAX : int32_t(svText.size());
    return Utf8ToUtf16String(svText.data(), iBytes, wstrOut, piErrorPosition);
}

WideString ToUtf16(std::string_view svText)
{
    WideString wstrOut;
    Utf8ToUtf16String(svText, wstrOut);
    return wstrOut;
}

int32_t Base64Encode(const void* pData, int32_t iCount, char* szOut, int32_t iOutSize)
{
    TRACE_FRAME("TE::B64Enc");
    TRACE_WATCH(iCount);
    return Base64EncodeInto(static_cast<const uint8_t*>(pData), iCount, szOut, iOutSize);
}

int32_t Base64EncodeWide(const void* pData, int32_t iCount, char16_t* pwszOut, int32_t iOutSize)
{
    TRACE_FRAME("TE::B64EncW");
    TRACE_WATCH(iCount);
    return Base64EncodeInto(static_cast<const uint8_t*>(pData), iCount, pwszOut, iOutSize);
}

int32_t Base64EncodeToString(const void* pData, int32_t iCount, std::string& strOut)
{
    TRACE_FRAME("TE::B64EncS");
    TRACE_WATCH(iCount);
    if (!pData || iCount < 0)
        iCount = 0;
    // Every started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
    const int64_t llLength = 4 * ((int64_t(iCount) + 2) / 3);
    try
    {
        strOut.resize(size_t(llLength));
    }
    catch (const std::bad_alloc&)
    {
        strOut.clear();
        return 0;
    }
    // The string's terminator slot takes the zero written after the text.
    const int32_t iWritten =
        Base64EncodeInto(static_cast<const uint8_t*>(pData), iCount, strOut.data(), int32_t(llLength + 1));
    strOut.resize(size_t(iWritten));
    return iWritten;
}

int32_t Base64Decode(const char* szText, int32_t iCount, void* pOut, int32_t iOutSize)
{
    TRACE_FRAME("TE::B64Dec");
    TRACE_WATCH(iCount);
    return Base64DecodeFrom(szText, iCount, static_cast<uint8_t*>(pOut), iOutSize);
}

int32_t Base64DecodeWide(const char16_t* pwszText, int32_t iCount, void* pOut, int32_t iOutSize)
{
    TRACE_FRAME("TE::B64DecW");
    TRACE_WATCH(iCount);
    return Base64DecodeFrom(pwszText, iCount, static_cast<uint8_t*>(pOut), iOutSize);
}

void EncodeHex(const void* pData, int32_t iCount, int32_t iLetterCase, char* szOut)
{
    TRACE_FRAME("TE::EncHex");
    TRACE_WATCH(iCount);
    // szOut must have room for 2 * iCount characters. A count of zero or below writes nothing.
    if (!pData || !szOut)
        return;
    const char* szDigits = iLetterCase == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    for (int32_t i = 0; i < iCount; ++i)
    {
        szOut[2 * i] = szDigits[p[i] >> 4];
        szOut[2 * i + 1] = szDigits[p[i] & 15];
    }
}

void BytesToHexString(const void* pData, int32_t iCount, int32_t iLetterCase, std::string& strOut)
{
    TRACE_FRAME("TE::BytesHex");
    TRACE_WATCH(iCount);
    // A null pData gives an empty string; EncodeHex then returns at once. The string keeps its own
    // terminator, so the digits need none.
    if (!pData || iCount < 0)
        iCount = 0;
    strOut.resize(2 * size_t(iCount));
    EncodeHex(pData, iCount, iLetterCase, strOut.data());
}

char HexDigitChar(int32_t iValue)
{
    if (iValue >= 0 && iValue <= 9)
        return char('0' + iValue);
    if (iValue >= 10 && iValue <= 15)
        return char('a' + iValue - 10);
    return '\0';
}

int32_t DecodeHex(const char* szText, int32_t iCount, void* pOut)
{
    TRACE_FRAME("TE::DecHex");
    TRACE_WATCH(iCount);
    if (!szText || !pOut || iCount < 0)
        return 0;
    uint8_t* p = static_cast<uint8_t*>(pOut);
    const int32_t iPairs = iCount / 2;
    for (int32_t i = 0; i < iPairs; ++i)
    {
        const int32_t iHigh = HexValue(uint8_t(szText[2 * i]));
        const int32_t iLow = HexValue(uint8_t(szText[2 * i + 1]));
        // A bad digit spoils only its own pair: "4G41" gives FF 41.
        p[i] = (iHigh < 0 || iLow < 0) ? 0xFF : uint8_t((iHigh << 4) | iLow);
    }
    return iPairs;
}

int32_t ParseHex(const char* szText, int32_t iMaxChars)
{
    TRACE_FRAME("TE::ParseHex");
    TRACE_WATCH(iMaxChars);
    return ParseHexFrom(reinterpret_cast<const uint8_t*>(szText), iMaxChars);
}

int32_t ParseHexWide(const char16_t* pwszText, int32_t iMaxChars)
{
    TRACE_FRAME("TE::ParseHexW");
    TRACE_WATCH(iMaxChars);
    return ParseHexFrom(pwszText, iMaxChars);
}

void UrlEncodeInPlace(std::string& strText)
{
    TRACE_FRAME("TE::UrlEnc");
    static const char kDigits[] = "0123456789ABCDEF";
    // '%' and '+' are not kept, so UrlDecode restores the text exactly: '+' travels as "%2B" and a
    // space as "%20". Encoding twice is not harmless, as "%20" would become "%2520".
    auto bKeep = [](uint8_t c) {
        return c == '-' || c == '.' || c == '/' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
               (c >= 'a' && c <= 'z');
    };
    // Counting first leaves a text that needs no change untouched and otherwise gives the exact
    // size to reserve: "a b" needs 1 + 3 + 1 = 5.
    size_t uiEncoded = 0;
    for (char c : strText)
        uiEncoded += bKeep(uint8_t(c)) ? 1 : 3;
    if (uiEncoded == strText.size())
        return;
    std::string strOut;
    strOut.reserve(uiEncoded);
    for (char c : strText)
    {
        const uint8_t by = uint8_t(c);
        if (bKeep(by))
            strOut.push_back(c);
        else
        {
            strOut.push_back('%');
            strOut.push_back(kDigits[by >> 4]);
            strOut.push_back(kDigits[by & 15]);
        }
    }
    strText.swap(strOut);
}

void UrlDecode(std::string& strText)
{
    TRACE_FRAME("TE::UrlDec");
    const size_t n = strText.size();
    // Decoding in place works because the output is never longer than the input read so far: w
    // stays at or behind i, so no unread character is overwritten.
    size_t w = 0;
    for (size_t i = 0; i < n;)
    {
        const char c = strText[i];
        // Both digits must lie inside the text: "%41" passes with i + 2 = 2 and n = 3, while a
        // trailing "%4" is copied as it stands.
        if (c == '%' && i + 2 < n)
        {
            const int32_t iHigh = HexValue(uint8_t(strText[i + 1]));
            const int32_t iLow = HexValue(uint8_t(strText[i + 2]));
            if (iHigh >= 0 && iLow >= 0)
            {
                strText[w++] = char((iHigh << 4) | iLow);
                // Moving past all three characters keeps the result from being decoded again:
                // "%2541" becomes "%41", and "%2B" stays a plus sign.
                i += 3;
                continue;
            }
        }
        strText[w++] = c == '+' ? ' ' : c;
        ++i;
    }
    strText.resize(w);
}
