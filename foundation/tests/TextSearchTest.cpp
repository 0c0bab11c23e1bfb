/*
 * Checks the text helpers for narrow and wide strings: case conversion, comparison, searching,
 * trimming, and the parsing of addresses and names. Most tests are tables of input and expected
 * result, chosen at the edges of the accepted ranges, so a new rule is usually a new row. Where a
 * helper has a narrow and a wide form, several tests feed both the same text and expect the same
 * answer, except where signed bytes and unsigned units order differently. The last test runs many
 * of the helpers on random spans to exercise their bounds.
 */
#include "foundation/TextSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{
TEST(TextSearch, CaseConversionTouchesOnlyAsciiLetters)
{
    // The characters [ ` { @ sit directly beside the letter ranges, so a range check that is off
    // by one would change them. The return value is the length of the text, not the number of
    // letters changed.
    char sz[] = "abc\xe9Z[`{@";
    EXPECT_EQ(ToUpperAsciiInPlace(sz), 9);
    EXPECT_STREQ(sz, "ABC\xe9Z[`{@");
    EXPECT_EQ(ToUpperAsciiInPlace(nullptr), 0);

    // The last two bytes are one accented letter in UTF-8. They count as two towards the 12 and
    // stay as they are in both directions.
    std::string s = "MiXeD 123 \xc3\x89";
    EXPECT_EQ(ToLowerString(s), 12);
    EXPECT_EQ(s, "mixed 123 \xc3\x89");
    EXPECT_EQ(ToUpperString(s), 12);
    EXPECT_EQ(s, "MIXED 123 \xc3\x89");

    WideString w = u"Gr\u00fc\u00dfe Stra\u00dfe";
    EXPECT_EQ(ToUpperWide(w), 12);
    EXPECT_EQ(w, u"GR\u00fc\u00dfE STRA\u00dfE");
    EXPECT_EQ(ToLowerWide(w), 12);
    EXPECT_EQ(w, u"gr\u00fc\u00dfe stra\u00dfe");

    std::string strOut = "old";
    // The length limits what is taken from the source, and the old content of the target is
    // replaced. A negative length counts as zero and leaves the target empty.
    EXPECT_EQ(AssignLowerCase("HeLLo World", 5, strOut), 5);
    EXPECT_EQ(strOut, "hello");
    EXPECT_EQ(AssignLowerCase("x", -2, strOut), 0);
    EXPECT_EQ(strOut, "");
}

TEST(TextSearch, CompareNoCase)
{
    // The sign gives the order and the size is the position of the first difference, counted from
    // 1. "abc" and "ABD" differ at index 2, which gives -3; a text that ends early differs at its
    // end, so "abc" against "ab" gives 3.
    struct SCase
    {
        const char* szFirst;
        const char* szSecond;
        int32_t iExpected;
    } cases[] = {
        {"abc", "ABD", -3}, {"abc", "ab", 3},   {"ab", "abc", -3},  {"Abc", "aBC", 0},
        {"", "", 0},         {"", "a", -1},      {"b", "A", 1},      {"a[", "A{", -2},   // '[' < '{' after upper-casing
        {"\xe9", "a", -1},   // signed bytes: 0xE9 sorts before every ASCII character
        {"a\xe9", "a\x7f", -2},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(CompareTextNoCase(c.szFirst, c.szSecond), c.iExpected) << c.szFirst << " / " << c.szSecond;
        // The wide form sees the same texts, but units are unsigned.
        WideString wstrFirst, wstrSecond;
        // Going through uint8_t turns the byte 0xE9 into the unit 0x00E9. A direct cast from a
        // signed char would extend the sign to 0xFFE9.
        for (const char* p = c.szFirst; *p; ++p)
            wstrFirst.push_back(char16_t(uint8_t(*p)));
        for (const char* p = c.szSecond; *p; ++p)
            wstrSecond.push_back(char16_t(uint8_t(*p)));
        const int32_t iWide = CompareWideTextNoCase(wstrFirst.c_str(), wstrSecond.c_str());
        // A high byte is negative in the narrow form and large in the wide one, so the sign of the
        // result flips. This holds for the table because the high byte is itself the deciding
        // character in those rows; a row with one elsewhere would need another rule.
        const bool bHighBytes = std::strpbrk(c.szFirst, "\x80\x81\xe9") || std::strpbrk(c.szSecond, "\x80\x81\xe9");
        EXPECT_EQ(iWide, bHighBytes ? -c.iExpected : c.iExpected);
    }
    EXPECT_EQ(CompareWideTextNoCase(u"\u00e9", u"\u00c9"), 1);   // only ASCII letters fold
    // A null pointer compares like an empty text in both forms.
    EXPECT_EQ(CompareTextNoCase(nullptr, ""), 0);
    EXPECT_EQ(CompareWideTextNoCase(u"a", nullptr), 1);

    std::vector<SFileEntry> entries = {{u"c", 30}, {u"a", 10}, {u"b", 20}};
    std::sort(entries.begin(), entries.end(), IsFileEntryEarlier);
    EXPECT_EQ(entries[0].m_wstrName, u"a");
    EXPECT_EQ(entries[2].m_wstrName, u"c");
    // An entry must not come before itself, since std::sort requires a strict ordering.
    EXPECT_FALSE(IsFileEntryEarlier(entries[0], entries[0]));
}

TEST(TextSearch, FindBytes)
{
    // The lengths are separate from the strings so that a row can pass a shorter span or a
    // negative length. A negative length gives -1 even for an empty pattern, which otherwise
    // matches at 0. Rows with an embedded NUL need the explicit string length, or the literal
    // would end at the NUL.
    struct SCase
    {
        std::string strData;
        int32_t iDataLength;
        std::string strPattern;
        int32_t iPatternLength;
        int32_t iExpected;
    } cases[] = {
        {"", 0, "", 0, 0},                  // empty pattern, even in empty data
        {"abc", 3, "", 0, 0},
        {"abc", 3, "abcd", 4, -1},          // longer than the data
        {"abcabc", 6, "ca", 2, 2},
        {"abcabc", 6, "cb", 2, -1},
        {"abcabc", 5, "bc", 2, 1},
        {"abcabc", 5, "abc", 3, 0},
        {"xxabc", 4, "abc", 3, -1},         // only the given span is searched
        {std::string("a\0b", 3), 3, std::string("\0b", 2), 2, 1},
        {"abc", -1, "a", 1, -1},
        {"abc", 3, "a", -1, -1},
        {"abc", -1, "", 0, -1},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(FindBytes(c.strData.data(), c.iDataLength, c.strPattern.data(), c.iPatternLength), c.iExpected)
            << c.strData << " / " << c.strPattern;
}

TEST(TextSearch, SetsAndPositions)
{
    const char szData[] = "key: value\r\n";
    EXPECT_EQ(FindFirstOfBytes(szData, 12, ":\r", 2), szData + 3);
    // The colon is at index 3, just outside a span of 3 bytes.
    EXPECT_EQ(FindFirstOfBytes(szData, 3, ":\r", 2), nullptr);
    EXPECT_EQ(FindFirstNotOfBytes(szData, 12, "yke", 3), szData + 3);
    EXPECT_EQ(FindFirstNotOfBytes("   ", 3, " ", 1), nullptr);
    const char szAb[] = "ab";
    EXPECT_EQ(FindFirstNotOfBytes(szAb, 2, "", 0), szAb);   // an empty set holds nothing
    EXPECT_EQ(FindFirstOfBytes(szAb, 2, "", 0), nullptr);

    const char16_t wszData[] = u"\t  word";
    EXPECT_EQ(FindFirstNotOfWideChars(wszData, 7, u" \t", 2), wszData + 3);
    EXPECT_EQ(FindFirstNotOfWideChars(wszData, 3, u" \t", 2), nullptr);
    // The last argument turns the search round: with 1 it looks for the first character that is
    // not in the set, with 0 for the first that is. The order inside the set does not matter: with
    // "dr" the r at index 5 is found before the d at 6.
    EXPECT_EQ(FindFirstCharInSet(wszData, u" \t\r\n", 1), wszData + 3);
    EXPECT_EQ(FindFirstCharInSet(wszData, u"dr", 0), wszData + 5);
    EXPECT_EQ(FindFirstCharInSet(u"abc", u"xyz", 0), nullptr);
    EXPECT_EQ(FindFirstCharInSet(u"   ", u" ", 1), nullptr);

    int32_t offsets[8] = {};
    const char szCsv[] = "a,b,,c,";
    // The commas are at 1, 3, 4 and 6.
    EXPECT_EQ(FindAllBytePositions(szCsv, 7, ',', 8, offsets), 4);
    EXPECT_EQ(offsets[0], 1);
    EXPECT_EQ(offsets[3], 6);
    // The filler value shows whether an entry beyond the maximum was written.
    std::fill(offsets, offsets + 8, -7);
    EXPECT_EQ(FindAllBytePositions(szCsv, 7, ',', 2, offsets), 2);
    EXPECT_EQ(offsets[1], 3);
    EXPECT_EQ(offsets[2], -7);   // never past the maximum
    EXPECT_EQ(FindAllBytePositions(szCsv, 7, ',', 0, offsets), 0);
    EXPECT_EQ(FindAllWideCharPositions(u"a/b/c", 5, u'/', 8, offsets), 2);
    EXPECT_EQ(offsets[1], 3);

    // The list ends with a null pointer, and the first entry that begins the text wins. "POST /x"
    // also begins with "PO", so the longer keyword has to come first to be found.
    const char16_t* keywords[] = {u"GET ", u"POST ", u"PO", nullptr};
    EXPECT_EQ(FindKeywordIndex(u"POST /x", keywords), 1);
    EXPECT_EQ(FindKeywordIndex(u"POS", keywords), 2);
    EXPECT_EQ(FindKeywordIndex(u"GE", keywords), -1);
    EXPECT_EQ(FindKeywordIndex(u"", keywords), -1);

    // The length runs from the start position to the line break or the end of the text. The text
    // has 13 units with the break at 5 and 6, so start 7 gives 6 and start 15 gives 13 - 15 = -2.
    // A negative start counts as 0.
    const WideString wstrLines = u"first\r\nsecond";
    EXPECT_EQ(GetLineLength(wstrLines, 0), 5);
    EXPECT_EQ(GetLineLength(wstrLines, 7), 6);
    EXPECT_EQ(GetLineLength(wstrLines, 5), 0);
    EXPECT_EQ(GetLineLength(wstrLines, 13), 0);
    EXPECT_EQ(GetLineLength(wstrLines, 15), -2);   // past the end: length minus start
    EXPECT_EQ(GetLineLength(wstrLines, -3), 5);
}

TEST(TextSearch, WholeWords)
{
    // A match counts only if a separator or the edge of the text lies on both sides. A search that
    // gave up after its first hit would fail on "lorem o", whose first o is inside a word.
    struct SCase
    {
        const char16_t* pwszText;
        const char16_t* pwszWord;
        bool bExpected;
    } cases[] = {
        {u"Front CAM 2", u"cam", true},
        {u"cam-1", u"cam", true},
        {u"camera", u"cam", false},
        {u"lorem o", u"o", true},           // the first occurrence fails, the second counts
        {u"webcam", u"cam", false},
        {u"my\u2019cam\u201d", u"cam", true},   // typographic quotes separate
        {u"\u00e9cam", u"cam", false},      // U+00E9 is above 191: part of the word
        {u"\u00bfcam", u"cam", true},       // U+00BF is a separator
        {u"x\uf010cam", u"cam", true},      // symbol-font code
        {u"ca", u"cam", false},             // word longer than the text
        {u"CAM", u"Cam", true},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ContainsWholeWordNoCase(c.pwszText, c.pwszWord), c.bExpected)
            << std::string(WideString(c.pwszText).begin(), WideString(c.pwszText).end());
}

TEST(TextSearch, TrimAndDigits)
{
    std::string s = " \t\r\nabc \r\n";
    TrimString(s);
    EXPECT_EQ(s, "abc");
    s = "    ";
    TrimString(s);
    EXPECT_EQ(s, "");
    // The leading NUL is trimmed like a space. The byte 0xA0 is negative as a signed char, so a
    // plain signed comparison with the space would wrongly remove it.
    s = std::string("\0x\xa0", 3);   // bytes of 0x80 and above stay
    TrimString(s);
    EXPECT_EQ(s, "x\xa0");
    // The space and U+0001 at the ends go, while the no-break space U+00A0 and the space inside
    // the text stay.
    WideString w = u"\u0020\u00a0a b\u0001";
    TrimWideString(w);
    EXPECT_EQ(w, u"\u00a0a b");

    EXPECT_TRUE(IsAllDigits("0123456789", 10));
    // An empty text passes, so a caller that needs a number must check the length as well.
    EXPECT_TRUE(IsAllDigits("", 0));
    EXPECT_FALSE(IsAllDigits("12a", 3));
    EXPECT_TRUE(IsAllDigits("12a", 2));
    EXPECT_FALSE(IsAllDigits("-1", 2));
    EXPECT_TRUE(IsAllDigitsWide(u"42", 2));
    EXPECT_FALSE(IsAllDigitsWide(u"4\uff12", 2));   // a full-width digit is no digit
}

TEST(TextSearch, DottedAddresses)
{
    struct SCase
    {
        const char* szText;
        int32_t iMax;
        char cSeparator;
        uint32_t uiExpected;
    } cases[] = {
        {"192.168.1.10", 100, '.', 0xC0A8010A},
        {"1.2.3", 100, '.', INVALID_IPV4_ADDRESS},
        {"1.2.3.4.", 100, '.', INVALID_IPV4_ADDRESS},
        {"1.2.3.256", 100, '.', INVALID_IPV4_ADDRESS},
        {"01.02.03.04", 100, '.', 0x01020304},
        {"255.255.255.255", 100, '.', INVALID_IPV4_ADDRESS},
        {"0.0.0.0", 100, '.', 0},
        {"", 100, '.', INVALID_IPV4_ADDRESS},
        {"1..2.3", 100, '.', INVALID_IPV4_ADDRESS},
        {".1.2.3", 100, '.', INVALID_IPV4_ADDRESS},
        {"1.2.3.4 ", 100, '.', INVALID_IPV4_ADDRESS},
        {"1.2.3.4 ", 7, '.', 0x01020304},        // the maximum ends the text
        {"1.2.3.45", 7, '.', 0x01020304},
        {"10_0_0_1", 100, '_', 0x0A000001},
        {"10.0.0.1", 100, '_', INVALID_IPV4_ADDRESS},
        {"0000000001.2.3.4", 100, '.', 0x01020304},
        {"1.2.3.4", 0, '.', INVALID_IPV4_ADDRESS},
        {"99999999999999999999.1.1.1", 100, '.', INVALID_IPV4_ADDRESS},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(ParseIPv4Address(c.szText, c.iMax, c.cSeparator), c.uiExpected) << c.szText;
        WideString w;
        for (const char* p = c.szText; *p; ++p)
            w.push_back(char16_t(*p));
        EXPECT_EQ(ParseIPv4AddressWide(w.c_str(), c.iMax, char16_t(c.cSeparator)), c.uiExpected) << c.szText;
    }
    // Both arrays hold a unit whose low byte alone looks right, 0x2E for the dot and 0x34 for the
    // digit 4. They would pass if units were narrowed to bytes before the comparison.
    const char16_t wszHigh[] = {u'1', u'.', u'2', u'.', u'3', 0x012E /* low byte '.' */, u'4', 0};
    EXPECT_EQ(ParseIPv4AddressWide(wszHigh, 100, u'.'), INVALID_IPV4_ADDRESS);
    const char16_t wszDigit[] = {u'1', u'.', u'2', u'.', u'3', u'.', 0x0134 /* low byte '4' */, 0};
    EXPECT_EQ(ParseIPv4AddressWide(wszDigit, 100, u'.'), INVALID_IPV4_ADDRESS);
}

TEST(TextSearch, Names)
{
    // The flag decides only about the empty name. A single or double dot is refused but three dots
    // are allowed, and the control range ends at U+009F, so U+00A0 passes. The name is a
    // WideString so that the row with a NUL keeps all its 3 units.
    struct SCase
    {
        WideString wstrName;
        bool bEmptyAllowed;
        bool bExpected;
    } cases[] = {
        {u" abc", false, false},
        {u"a/b", false, false},
        {u"a:b", false, false},
        {u"..", false, false},
        {u".", false, false},
        {u"abc 1", false, true},
        {u"my-file.mp4", false, true},
        {u"Gr\u00fc\u00dfe", false, true},
        {u"\u6771\u4eac", false, true},
        {u"", false, false},
        {u"", true, true},
        {u"a\\b", false, false},
        {u"a*b", false, false},
        {WideString(u"a\0b", 3), false, false},   // NUL
        {u"a\tb", false, false},
        {u"a\u007fb", false, false},
        {u"a\u0080b", false, false},
        {u"a\u0085b", false, false},   // C1 control characters are refused too
        {u"a\u009fb", false, false},
        {u"a\u00a0b", false, true},
        {u"...", false, true},
        {u"a~b", false, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(IsValidNameText(c.wstrName, c.bEmptyAllowed), c.bExpected)
            << std::string(c.wstrName.begin(), c.wstrName.end());

    WideString w = u"a.b c";
    ReplaceNonAlphanumeric(w);
    EXPECT_EQ(w, u"a_b_c");
    // The six signs after the letters are the direct neighbours of the digit and letter ranges.
    // They and U+0080 make the seven underscores, while units from U+0081 on are kept.
    w = u"09AZaz/:@[`{\u0080\u0081\u00e9";
    ReplaceNonAlphanumeric(w);
    EXPECT_EQ(w, u"09AZaz_______\u0081\u00e9");
}

// Random spans and sizes: no search reads past what it is given.
TEST(TextSearch, RandomInputStaysInBounds)
{
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(3);
    for (int t = 0; t < 3000; ++t)
    {
        // The vector holds exactly the bytes passed, with no terminator behind them, so a read too
        // far leaves its contents. Sizes run from 0 to 23.
        std::vector<char> data(random() % 24);
        for (char& c : data)
            c = "ab.1\r\n \0\xe9"[random() % 9];
        std::vector<char> pattern(random() % 4);
        for (char& c : pattern)
            c = "ab.\0"[random() % 4];
        const int32_t iLength = int32_t(data.size());
        const int32_t iFound = FindBytes(data.data(), iLength, pattern.data(), int32_t(pattern.size()));
        // An empty pattern is found at 0 and has nothing to compare; its data pointer may even be
        // null.
        if (iFound >= 0 && !pattern.empty())
        {
            EXPECT_EQ(std::memcmp(data.data() + iFound, pattern.data(), pattern.size()), 0);
        }
        FindFirstOfBytes(data.data(), iLength, pattern.data(), int32_t(pattern.size()));
        FindFirstNotOfBytes(data.data(), iLength, pattern.data(), int32_t(pattern.size()));
        // The size, 0 to 4, is also passed as the maximum, so one offset too many would be written
        // outside the vector.
        std::vector<int32_t> offsets(random() % 5);
        const int32_t iCount =
            FindAllBytePositions(data.data(), iLength, 'a', int32_t(offsets.size()), offsets.data());
        EXPECT_LE(iCount, int32_t(offsets.size()));
        ParseIPv4Address(data.data(), iLength, '.');
        IsAllDigits(data.data(), iLength);
        std::string s(data.begin(), data.end());
        TrimString(s);
        EXPECT_LE(s.size(), data.size());
        WideString w(data.begin(), data.end());
        ContainsWholeWordNoCase(w, WideString(pattern.begin(), pattern.end()));
        IsValidNameText(w, true);
        // The start runs from -3 to 26, while the text has at most 23 units, so positions before
        // and after it both occur.
        GetLineLength(w, int32_t(random() % 30) - 3);
        // A WideString has a terminator that could hide a read one unit too far, so the units are
        // copied to a vector.
        std::vector<char16_t> units(w.begin(), w.end());
        FindAllWideCharPositions(units.data(), int32_t(units.size()), u'a', int32_t(offsets.size()), offsets.data());
        ParseIPv4AddressWide(units.data(), int32_t(units.size()), u'.');
    }
}
}
