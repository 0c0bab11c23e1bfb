/*
 * Fixed tables and the C library's snprintf serve as references for the narrow and wide
 * formatters, the number and UUID texts built beside them, and the parsers that read numbers back.
 * Formatted and WideFormatted run a format into a local buffer and turn a negative result into a
 * marker text, so a case is one string comparison. Tests that switch the locale or the clock
 * sources change state of the whole process and put it back before they end, because other tests
 * compare with the same C library and clocks.
 */
#include "foundation/Format.h"
#include "foundation/Stopwatch.h"
#include "foundation/TextEncodings.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
// The string is built from the returned count and not up to a terminator, since a text that fills
// the buffer exactly has none.
std::string Formatted(const char* szFormat, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, szFormat);
    const int32_t iLength = FormatTextV(buffer, sizeof(buffer), szFormat, args);
    va_end(args);
    return iLength < 0 ? std::string("<overflow>") : std::string(buffer, size_t(iLength));
}

// The size passed on is 512 UTF-16 units, not sizeof(buffer), which would be 1024 and allow writes
// past the end.
std::u16string WideFormatted(const char16_t* pwszFormat, ...)
{
    char16_t buffer[512];
    va_list args;
    va_start(args, pwszFormat);
    const int32_t iLength = FormatWideTextV(buffer, 512, pwszFormat, args);
    va_end(args);
    return iLength < 0 ? std::u16string(u"<overflow>") : std::u16string(buffer, size_t(iLength));
}

TEST(Format, CountedResults)
{
    char buffer[8];
    // The Q fill makes untouched places visible: after a size of 4, the fifth character must still
    // be Q.
    std::memset(buffer, 'Q', sizeof(buffer));
    EXPECT_EQ(FormatText(buffer, 4, "%d", 123), 3);
    EXPECT_STREQ(buffer, "123");
    std::memset(buffer, 'Q', sizeof(buffer));
    EXPECT_EQ(FormatText(buffer, 4, "%d", 1234), 4);   // exact fit: no terminator
    EXPECT_EQ(std::string(buffer, 5), "1234Q");
    std::memset(buffer, 'Q', sizeof(buffer));
    EXPECT_EQ(FormatText(buffer, 4, "%d", 12345), -1);
    EXPECT_EQ(std::string(buffer, 5), "1234Q");   // the first size characters, unterminated
    // An empty text fits into no room at all, so it gives 0 even with a null buffer, while one
    // character gives -1. A negative size counts as no room, and the buffer keeps its earlier
    // content.
    EXPECT_EQ(FormatText(buffer, 0, "%s", ""), 0);
    EXPECT_EQ(FormatText(nullptr, 0, "x"), -1);
    EXPECT_EQ(FormatText(nullptr, 0, ""), 0);
    EXPECT_EQ(FormatText(buffer, -5, "x"), -1);
    EXPECT_EQ(std::string(buffer, 5), "1234Q");
    EXPECT_EQ(FormatText(nullptr, 10, "x"), -1);
    // A null format acts as an empty text, and with room left the terminator is written.
    EXPECT_EQ(FormatText(buffer, 8, nullptr), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(Format, WideCountedResultsAreAlwaysTerminated)
{
    char16_t buffer[8];
    std::fill(buffer, buffer + 8, u'Q');
    EXPECT_EQ(FormatWideText(buffer, 4, u"%d", 123), 3);
    EXPECT_EQ(std::u16string(buffer), u"123");
    std::fill(buffer, buffer + 8, u'Q');
    // Unlike the narrow form, an exact fit is an overflow here: four digits in four units leave no
    // place for the terminator, so three digits and a zero are kept.
    EXPECT_EQ(FormatWideText(buffer, 4, u"%d", 1234), -1);
    EXPECT_EQ(std::u16string(buffer), u"123");
    EXPECT_EQ(buffer[4], u'Q');
    // The full text has 9 units. Seven of them and the terminator fill the 8, so the cut falls
    // right after the space.
    EXPECT_EQ(FormatWideText(buffer, 8, u"Camera %d", 12), -1);
    EXPECT_EQ(std::u16string(buffer), u"Camera ");
    EXPECT_EQ(FormatWideText(buffer, 0, u"x"), -1);
    EXPECT_EQ(FormatWideText(nullptr, 4, u"x"), -1);
}

TEST(Format, ConversionMeanings)
{
    // Null pointers held in typed variables reach the variadic call with the type that the
    // conversion reads.
    const char16_t* pwszNull = nullptr;
    const char* szNull = nullptr;
    // Short lengths cut the argument to its low bits: 70000 - 65536 = 4464 for "%hd", 300 - 256 =
    // 44 for "%hhd", and 0x1FF leaves ff. "%ld" reads 32 bits whatever the platform's long is,
    // while "%Id" reads 64.
    struct SCase
    {
        // In the narrow formatter "%ls" and "%S" both take UTF-16 and write UTF-8, and a null text
        // prints as nothing. A negative star width means left alignment with its magnitude, and a
        // negative star precision counts as none given.
        std::string strGot;
        std::string strExpected;
    } cases[] = {
        {Formatted("%ls", u"Gr\u00fc\u00dfe"), "Gr\xc3\xbc\xc3\x9f" "e"},
        {Formatted("%S|%ls|", u"x", pwszNull), "x||"},
        {Formatted("[%s]", szNull), "[]"},
        {Formatted("%ls", u"\U0001F600"), "\xf0\x9f\x98\x80"},
        {Formatted("%.1ls", u"\U0001F600"), "\xef\xbf\xbd"},   // precision cuts the pair: a lone half
        {Formatted("%5ls|%-5ls|", u"\u00e9", u"ab"), "   \xc3\xa9|ab   |"},   // width in bytes
        {Formatted("%ld %lu %lx", int32_t(-5), uint32_t(4000000000u), uint32_t(0xBEEF)), "-5 4000000000 beef"},
        {Formatted("%lld %llu", (long long)INT64_MIN, (unsigned long long)UINT64_MAX),
         "-9223372036854775808 18446744073709551615"},
        {Formatted("%I64d %I32d %Id", (long long)-7, 9, (long long)1 << 40), "-7 9 1099511627776"},
        {Formatted("%zu %jd", size_t(1) << 33, (long long)-1), "8589934592 -1"},
        {Formatted("%hd %hhd %hu %hhx", 70000, 300, 70000, 0x1FF), "4464 44 4464 ff"},
        {Formatted("%p", reinterpret_cast<void*>(uintptr_t(0xABCDEF))), "0000000000ABCDEF"},
        {Formatted("%p", nullptr), "0000000000000000"},
        {Formatted("[%20p]", reinterpret_cast<void*>(uintptr_t(1))), "[    0000000000000001]"},
        {Formatted("%c%c%lc%C", 'a', 'b', u'\u00e9', u'\u20ac'), "ab\xc3\xa9\xe2\x82\xac"},
        {Formatted("100%% %d%%", 5), "100% 5%"},
        {Formatted("%y %d", 4), "%y 4"},   // unknown conversion kept as it is
        {Formatted("tail %"), "tail %"},
        {Formatted("%.3s|%.*s|", "abcdef", 2, "xyz"), "abc|xy|"},
        {Formatted("%-*d|%*d|", 4, 7, -4, 7), "7   |7   |"},
        {Formatted("%.*d", -1, 42), "42"},
        {Formatted("%3.1f %3.2f %.3f %g %g", 1.04, 1.0, 1.0, 0.1, 1e20), "1.0 1.00 1.000 0.1 1e+20"},
        {Formatted("%Lf", 2.5L), "2.500000"},
        {Formatted("%e|%E|%a", 12345.678, 0.5, 1.0), "1.234568e+04|5.000000E-01|0x1p+0"},
        {Formatted("%08.3f|%-8.2f|%+g", -3.14159, 2.5, 3.0), "-003.142|2.50    |+3"},
        {Formatted("%f %f", std::numeric_limits<double>::infinity(), -std::nan("")), "inf -nan"},
        {Formatted("[%d] %s: %s [rt=%lld]\r\n", 3, "a", "b", (long long)12), "[3] a: b [rt=12]\r\n"},
        {Formatted("Error opening file %ls: (%d) %ls", u"/tmp/x", 2, u"No such file"),
         "Error opening file /tmp/x: (2) No such file"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.strGot, c.strExpected);

    // "%n" prints nothing and leaves its target alone, so a format text can never write to memory
    // through it.
    int iNotWritten = 77;
    EXPECT_EQ(Formatted("ab%ncd", &iNotWritten), "abcd");
    EXPECT_EQ(iNotWritten, 77);
}

TEST(Format, WideConversions)
{
    const char* szNull = nullptr;
    EXPECT_EQ(WideFormatted(u"Camera %d", 3), u"Camera 3");
    // The plain "%s" takes UTF-8 here and the "%ls" and "%S" forms take UTF-16, so both formatters
    // read the same argument types for the same conversion.
    EXPECT_EQ(WideFormatted(u"%s|%ls|%S", "Gr\xc3\xbc\xc3\x9f" "e", u"\u20ac", u"x"), u"Gr\u00fc\u00dfe|\u20ac|x");
    EXPECT_EQ(WideFormatted(u"[%s]", szNull), u"[]");
    // Each damaged byte gives one replacement character: one for the stray ff, and two for the
    // sequence that breaks off after e2 82.
    EXPECT_EQ(WideFormatted(u"%s", "a\xff" "b\xe2\x82"), u"a\ufffdb\ufffd\ufffd");   // damage does not stop the line
    EXPECT_EQ(WideFormatted(u"%s", "\xf0\x9f\x98\x80"), u"\U0001F600");
    // The accented letter is two bytes but one UTF-16 unit, so a width of 4 adds three spaces. The
    // narrow formatter would count it as two.
    EXPECT_EQ(WideFormatted(u"%4s|%-3s|", "\xc3\xa9", "a"), u"   \u00e9|a  |");   // width in units
    EXPECT_EQ(WideFormatted(u"kzt:Latitude=%3.6f %g", 52.5, 0.25), u"kzt:Latitude=52.500000 0.25");
    EXPECT_EQ(WideFormatted(u"%c%lc%C", 'a', u'\u00e9', u'\u20ac'), u"a\u00e9\u20ac");
    EXPECT_EQ(WideFormatted(u"%04d/%02d/%02d", 2024, 3, 9), u"2024/03/09");
    EXPECT_EQ(WideFormatted(u"\u00e9%%\u20ac"), u"\u00e9%\u20ac");
}

// Integer conversions are our own; the C library is the oracle for every
// flag, width and precision combination (its %d is our %d and %ld).
TEST(Format, IntegersAgreeWithTheCLibrary)
{
    // Some sets hold flags that override each other: in C, '-' cancels '0' and '+' wins over the
    // space.
    const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ "};
    const char* widths[] = {"", "1", "5", "12", "25"};
    // A lone "." means precision zero, and with it "%d" writes no digits for the value 0.
    const char* precisions[] = {"", ".0", ".1", ".3", ".12", "."};
    const char types[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    // The last value is an octal literal, so it is 8.
    const long long values[] = {0, 1, -1, 7, 255, -255, 123456, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, 010};
    char expected[128], got[128], format[32], ourFormat[32];
    for (const char* szFlags : flagSets)
        for (const char* szWidth : widths)
            for (const char* szPrecision : precisions)
                for (char cType : types)
                    for (long long llValue : values)
                    {
                        // The format is itself formatted: flags "-", width "5", precision ".3" and
                        // type 'd' give "%-5.3lld".
                        snprintf(format, sizeof(format), "%%%s%s%sll%c", szFlags, szWidth, szPrecision, cType);
                        snprintf(expected, sizeof(expected), format, llValue);
                        FormatText(got, sizeof(got), format, llValue);
                        ASSERT_STREQ(got, expected) << format << " " << llValue;
                        // 32-bit forms: no length and "l" read an int.
                        const int iValue = int(llValue);
                        // The narrowed value keeps the low 32 bits, so INT64_MAX is tested here as
                        // -1 and INT64_MIN as 0.
                        snprintf(format, sizeof(format), "%%%s%s%s%c", szFlags, szWidth, szPrecision, cType);
                        snprintf(expected, sizeof(expected), format, iValue);
                        FormatText(got, sizeof(got), format, iValue);
                        ASSERT_STREQ(got, expected) << format << " " << iValue;
                        // The expected text of the plain form is used again, because the C
                        // library's own "l" form would read a long, which can be 64 bits wide.
                        snprintf(ourFormat, sizeof(ourFormat), "%%%s%s%sl%c", szFlags, szWidth, szPrecision, cType);
                        FormatText(got, sizeof(got), ourFormat, iValue);
                        ASSERT_STREQ(got, expected) << ourFormat << " " << iValue;
                    }
}

// Floating-point texts come from the C library, but width and zero padding
// are applied by the formatter: every combination must match.
TEST(Format, FloatsAgreeWithTheCLibrary)
{
    const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ "};
    const char* widths[] = {"", "1", "8", "14", "30"};
    const char* precisions[] = {"", ".0", ".1", ".3", ".12", "."};
    const char types[] = {'f', 'F', 'e', 'E', 'g', 'G', 'a', 'A'};
    // Negative zero must keep its sign, and the infinities and NaN must be padded with spaces even
    // under the '0' flag.
    const double values[] = {0.0, -0.0, 1.0, -1.5, 0.1, 123456.789, 1e-7, -2.5e300,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::nan("")};
    // The longest text is -2.5e300 under "%.12f": a sign, 301 digits, a point and 12 decimals make
    // 315 characters.
    char expected[512], got[512], format[32];
    for (const char* szFlags : flagSets)
        for (const char* szWidth : widths)
            for (const char* szPrecision : precisions)
                for (char cType : types)
                    for (double dValue : values)
                    {
                        snprintf(format, sizeof(format), "%%%s%s%s%c", szFlags, szWidth, szPrecision, cType);
                        snprintf(expected, sizeof(expected), format, dValue);
                        FormatText(got, sizeof(got), format, dValue);
                        ASSERT_STREQ(got, expected) << format << " " << dValue;
                        // The value is the same, but the C library may choose another leading hex
                        // digit for a long double under "%a", so the expected text is made anew.
                        snprintf(format, sizeof(format), "%%%s%s%sL%c", szFlags, szWidth, szPrecision, cType);
                        snprintf(expected, sizeof(expected), format, (long double)dValue);
                        FormatText(got, sizeof(got), format, (long double)dValue);
                        ASSERT_STREQ(got, expected) << format << " " << dValue;
                    }
}

TEST(Format, NumbersIgnoreTheProcessLocale)
{
    // A library that switches the locale must not change protocol numbers. A
    // locale with a decimal comma is compiled into a temporary folder.
    char szFolder[] = "/tmp/velvane-locale-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    const std::string strCommand =
        std::string("localedef -i de_DE -f UTF-8 ") + szFolder + "/de_DE.UTF-8 >/dev/null 2>&1";
    ASSERT_EQ(std::system(strCommand.c_str()), 0) << "localedef (package locales) is needed";
    // The C library looks for locales in LOCPATH, so it has to be set before setlocale asks for
    // the compiled one.
    setenv("LOCPATH", szFolder, 1);
    ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char szCheck[16];
    // Without this check the test could pass under a locale that still uses a point and would
    // prove nothing.
    snprintf(szCheck, sizeof(szCheck), "%.1f", 1.5);
    EXPECT_STREQ(szCheck, "1,5");   // the C library does switch

    EXPECT_EQ(Formatted("%3.1f %g", 1.5, 0.25), "1.5 0.25");
    EXPECT_EQ(StringToDouble("2.25"), 2.25);
    std::string s;
    ByteSizeToString(1536, s);
    EXPECT_EQ(s, "1.5 KB");

    // The numeric locale goes back to "C" before the folder is deleted, since later tests compare
    // with snprintf in this process.
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::system((std::string("rm -rf ") + szFolder).c_str());
}

TEST(Format, LongConversionsAndOverflow)
{
    // A float text longer than the internal buffer, into a buffer with and
    // without room for it.
    char big[600];
    // The count is "1." and 400 zeros, 402 characters.
    const int32_t iLength = FormatText(big, sizeof(big), "%.400f", 1.0);
    EXPECT_EQ(iLength, 402);
    EXPECT_EQ(std::string(big, 4), "1.00");
    char small[200];
    std::memset(small, 'Q', sizeof(small));
    // An overflow still leaves the first 150 characters in place, and the Q at index 150 shows
    // that nothing went past them.
    EXPECT_EQ(FormatText(small, 150, "%.400f", 1.0), -1);
    EXPECT_EQ(std::string(small, 4), "1.00");
    EXPECT_EQ(small[150], 'Q');
    // A huge width stops as soon as the text cannot fit.
    EXPECT_EQ(FormatText(small, 150, "%2000000000d", 1), -1);
    // A negative star width asks for its magnitude, but the magnitude of INT32_MIN does not fit an
    // int32_t. The call must still end as an overflow.
    EXPECT_EQ(FormatText(small, 150, "%*s", INT32_MIN, "x"), -1);
    EXPECT_EQ(FormatText(small, 150, "%.2000000000f", 0.5), -1);
    // "%g" drops trailing zeros, so the same huge precision yields a short text here: 3 + 1 + 4 =
    // 8 characters.
    EXPECT_EQ(FormatText(small, 150, "%.2000000000g|%.2000000000Lg", 0.5, 0.25L), 8);
    EXPECT_STREQ(small, "0.5|0.25");
    std::vector<char> room(4000);
    char expected[4000];
    for (double dTiny : {5e-324, 2.2250738585072009e-308})   // values with the most digits
    {
        snprintf(expected, sizeof(expected), "%.3000g", dTiny);
        // This confirms that the C library writes out the exact digits, so the comparison below
        // covers all of them.
        EXPECT_GT(std::strlen(expected), 750u);
        EXPECT_EQ(FormatText(room.data(), 4000, "%.3000g", dTiny), int32_t(std::strlen(expected)));
        EXPECT_STREQ(room.data(), expected);
    }
    // Past every digit a value has, a large precision gives zeros, as the C
    // library would write them.
    for (const char* szFormat : {"%.3000f", "%.3000e", "%#.3000g", "%.3000a", "%+3100.2000E", "%-3100.1500f|"})
    {
        // The double nearest to -1/3 ends at its 54th decimal place, so nearly all requested
        // digits are zeros. The widths of 3100 exceed the text and add padding on top.
        snprintf(expected, sizeof(expected), szFormat, -1.0 / 3);
        EXPECT_EQ(FormatText(room.data(), 4000, szFormat, -1.0 / 3), int32_t(std::strlen(expected))) << szFormat;
        EXPECT_STREQ(room.data(), expected) << szFormat;
    }
    char16_t wide[16];
    // Of the 16 units one goes to the terminator, which leaves 15 for "1." and 13 zeros.
    EXPECT_EQ(FormatWideText(wide, 16, u"%.400f", 1.0), -1);
    EXPECT_EQ(std::u16string(wide), u"1.0000000000000");
    // Wide texts longer than a conversion slice, with a pair across the slice end.
    std::u16string wstrLong(63, u'a');
    // The pair takes the units at index 63 and 64, so a slice of 64 units would end between its
    // halves.
    wstrLong += u"\U0001F600";
    wstrLong += std::u16string(100, u'b');
    EXPECT_EQ(Formatted("%ls", wstrLong.c_str()), ToUtf8(wstrLong));
}

TEST(Format, NumberTexts)
{
    // The old content shows that the result replaces the string and is not appended to it.
    std::string s = "old";
    IntToString(-42, s);
    EXPECT_EQ(s, "-42");
    Int64ToString(INT64_MIN, s);
    EXPECT_EQ(s, "-9223372036854775808");
    DoubleToString(0.5, s);
    EXPECT_EQ(s, "0.5");
    // As with "%g", six significant digits remain and the seventh is rounded away.
    DoubleToString(1234567.0, s);
    EXPECT_EQ(s, "1.23457e+06");

    struct SSize
    {
        // The same number is read as bytes and as bytes per second. The rate is shown in bits: 127
        // * 8 = 1016 stays in bps and 128 * 8 = 1024 becomes 1.0 Kbps. For UINT64_MAX the product
        // with 8 does not fit 64 bits, yet the text must show 2^67 / 2^30 = 137438953472.
        uint64_t ullValue;
        // The unit is chosen before rounding, so 1048575 is still below the MB limit and reads
        // "1024.0 KB", not "1.00 MB". The decimals grow with the unit, from none for bytes to
        // three for GB.
        const char* szBytes;
        const char* szBits;
    } sizes[] = {
        {0, "0 bytes", "0 bps"},
        {127, "127 bytes", "1016 bps"},
        {128, "128 bytes", "1.0 Kbps"},
        {1023, "1023 bytes", "8.0 Kbps"},
        {1024, "1.0 KB", "8.0 Kbps"},
        {131071, "128.0 KB", "1024.0 Kbps"},
        {131072, "128.0 KB", "1.00 Mb/s"},
        {1048575, "1024.0 KB", "8.00 Mb/s"},
        {1048576, "1.00 MB", "8.00 Mb/s"},
        {134217727, "128.00 MB", "1024.00 Mb/s"},
        {134217728, "128.00 MB", "1.000 Gb/s"},
        {1073741823, "1024.00 MB", "8.000 Gb/s"},
        {1073741824, "1.000 GB", "8.000 Gb/s"},
        {UINT64_MAX, "17179869184.000 GB", "137438953472.000 Gb/s"},
    };
    for (const SSize& c : sizes)
    {
        ByteSizeToString(c.ullValue, s);
        EXPECT_EQ(s, c.szBytes) << c.ullValue;
        BitRateToString(c.ullValue, s);
        EXPECT_EQ(s, c.szBits) << c.ullValue;
    }

    WideString w = u"old";
    // The magnitude of INT32_MIN does not fit an int32_t, so a plain negation would overflow.
    IntToWideString(INT32_MIN, w);
    EXPECT_EQ(w, u"-2147483648");
    Int64ToWideString(1LL << 40, w);
    EXPECT_EQ(w, u"1099511627776");
    DoubleToWideString(-2.5e-7, w);
    EXPECT_EQ(w, u"-2.5e-07");
    // This text carries the 0x prefix, which "%p" leaves out.
    PointerToWideString(reinterpret_cast<void*>(uintptr_t(0xDEADBEEF)), w);
    EXPECT_EQ(w, u"0x00000000DEADBEEF");
    BoolToWideString(true, w);
    EXPECT_EQ(w, u"True");
    BoolToWideString(false, w);
    EXPECT_EQ(w, u"False");
}

// The short way takes magnitudes from 1e-4 to under 1e6 and gives up near a
// half at the sixth digit: checked against the C library's "%g" at each power
// of ten and its neighbours, at the limits of the short way, at exact ties
// (which the C library rounds to even), on decimals as records carry them and
// on random magnitudes and bit patterns.
TEST(Format, GeneralDoubleAsTheCLibraryWritesIt)
{
    // Ties go to the even digit: 100000.5 gives 100000 and -123457.5 gives -123458. At 999999.5
    // the rounding reaches a seventh digit and the text turns into 1e+06.
    std::vector<double> values = {0.0,     -0.0,     1.0,      -1.0,        0.5,       999999.0,  999999.4999,
                                  999999.5, 999998.5, 100000.5, 123456.5,    -123457.5, 99999.95,  99999.949999,
                                  9.999995, 9.9999949, 0.00009999995, 0.000099999949, 1e-300, 5e-324,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::nan("")};
    // The exponents run past both ends of the range 1e-4 to 1e6, so the change to the other way is
    // crossed on each side.
    for (int iExponent = -6; iExponent <= 8; ++iExponent)
    {
        const double dPower = std::pow(10.0, iExponent);
        double dBelow = dPower, dAbove = dPower;
        for (int i = 0; i < 3; ++i)
        {
            dBelow = std::nextafter(dBelow, 0.0);
            dAbove = std::nextafter(dAbove, 1e300);
            values.insert(values.end(), {dBelow, dAbove, -dBelow, -dAbove});
        }
        // Just below a power of ten, half a unit of the sixth digit is 5e-7 of the value: 1 -
        // 4.9e-7 rounds up to the power and 1 - 5.1e-7 falls to 0.999999. Just above it the unit
        // is ten times larger, hence 5e-6.
        values.insert(values.end(), {dPower, -dPower, dPower * (1 - 5e-7), dPower * (1 - 4.9e-7),
                                     dPower * (1 - 5.1e-7), dPower * (1 + 5e-6)});
    }
    // A fixed seed makes a failing value come back on the next run.
    std::mt19937_64 random(20261220);
    for (int i = 0; i < 100000; ++i)
    {
        // A decimal of up to ten digits at a random scale, as a record's
        // coordinates, temperatures and voltages are.
        const auto llDigits = static_cast<int64_t>(random() % 10000000000ull);
        values.push_back(static_cast<double>(llDigits) / std::pow(10.0, static_cast<int>(random() % 14)));
        // The exponents -18 to 20 give magnitudes from about 1.5e-8 to 4.9e8, spread evenly over
        // the scales on both sides of the short range.
        values.push_back(-std::exp(std::uniform_real_distribution<double>(-18.0, 20.0)(random)));
        const uint64_t uiBits = random();
        double dBits;
        // Copying the bytes turns the random bits into a double without breaking aliasing rules.
        // Such patterns can also be NaN, infinite or denormal.
        std::memcpy(&dBits, &uiBits, sizeof(dBits));
        values.push_back(dBits);
    }
    char szExpected[64];
    char szGot[GENERAL_DOUBLE_ROOM];
    for (double dValue : values)
    {
        snprintf(szExpected, sizeof(szExpected), "%g", dValue);
        // The length comes from the returned end pointer, so the check needs no terminator after
        // the text.
        const char* pEnd = PutGeneralDouble(szGot, dValue);
        ASSERT_EQ(std::string(szGot, static_cast<size_t>(pEnd - szGot)), szExpected) << std::hexfloat << dValue;
    }
}

TEST(Format, WideIntegerTextsMatchTheFormatter)
{
    // The number texts lay out digits directly; they must equal "%d"/"%lld".
    const int64_t values[] = {0, 1, -1, 9, 10, -10, 99, 100, INT32_MAX, INT32_MIN, 1LL << 40, -(1LL << 40),
                              INT64_MAX, INT64_MIN, 1234567890123LL, -987654321};
    for (int64_t llValue : values)
    {
        char16_t wszExpected[32];
        WideString w = u"old";
        FormatWideText(wszExpected, 32, u"%lld", static_cast<long long>(llValue));
        Int64ToWideString(llValue, w);
        EXPECT_EQ(w, WideString(wszExpected)) << llValue;
        // Values beyond 32 bits are left out here, since the cast would change them.
        if (llValue >= INT32_MIN && llValue <= INT32_MAX)
        {
            FormatWideText(wszExpected, 32, u"%d", static_cast<int32_t>(llValue));
            IntToWideString(static_cast<int32_t>(llValue), w);
            EXPECT_EQ(w, WideString(wszExpected)) << llValue;
        }
    }
}

TEST(Format, TextToNumbers)
{
    struct SInt
    {
        // Leading white space and one sign are accepted, then digits up to the first other
        // character. A space after the sign leaves no digits, so "- 5" gives 0.
        const char* szText;
        // The 32-bit result is clamped and not wrapped: 2147483648 stays at INT32_MAX, while the
        // 64-bit parser returns it in full.
        int32_t iValue;
        // 922337203685477580 is INT64_MAX / 10 rounded down, the point from which one more digit
        // may overflow: a final 7 still fits and an 8 is clamped. Leading zeros do not count
        // towards the limit.
        int64_t llValue;
    } ints[] = {
        {" -42x", -42, -42},
        {"abc", 0, 0},
        {"", 0, 0},
        {"12abc", 12, 12},
        {"\t\n+7", 7, 7},
        {"- 5", 0, 0},
        {"2147483647", INT32_MAX, INT32_MAX},
        {"2147483648", INT32_MAX, 2147483648LL},
        {"-2147483648", INT32_MIN, INT32_MIN},
        {"-2147483649", INT32_MIN, -2147483649LL},
        {"21474836470", INT32_MAX, 21474836470LL},
        {"-21474836480", INT32_MIN, -21474836480LL},
        {"922337203685477580", INT32_MAX, 922337203685477580LL},
        {"9223372036854775807", INT32_MAX, INT64_MAX},
        {"9223372036854775808", INT32_MAX, INT64_MAX},
        {"-9223372036854775808", INT32_MIN, INT64_MIN},
        {"-99999999999999999999999999", INT32_MIN, INT64_MIN},
        {"000000000000000000000000012", 12, 12},
    };
    for (const SInt& c : ints)
    {
        EXPECT_EQ(StringToInt(c.szText), c.iValue) << c.szText;
        EXPECT_EQ(StringToInt64(c.szText), c.llValue) << c.szText;
        // Each text also goes through the wide parsers, which must agree with the narrow ones.
        const WideString w = ToUtf16(c.szText);
        EXPECT_EQ(WideStringToInt(w), c.iValue) << c.szText;
        EXPECT_EQ(WideStringToInt64(w), c.llValue) << c.szText;
    }
    // Only the span is read: a view into a longer buffer stops at its end.
    EXPECT_EQ(StringToInt(std::string_view("12345", 2)), 12);
    const char16_t wszFullWidth[] = {0xFF11, 0};   // a digit outside ASCII is no digit
    EXPECT_EQ(WideStringToInt(wszFullWidth), 0);

    struct SDouble
    {
        // The longest valid start counts: "1e+" has no exponent digits and falls back to 1, and
        // "0x10" stops after its zero. The words inf and nan are not taken as numbers.
        const char* szText;
        double dValue;
    } doubles[] = {
        {"1.5", 1.5},       {" -2.25e2x", -225.0}, {".5", 0.5},       {"5.", 5.0},     {"1e", 1.0},
        {"1e+", 1.0},       {"abc", 0.0},          {"inf", 0.0},      {"nan", 0.0},    {"0x10", 0.0},
        {"-", 0.0},         {"+.e5", 0.0},         {"3.6e-3", 0.0036}, {"12abc", 12.0},
    };
    for (const SDouble& c : doubles)
    {
        EXPECT_EQ(StringToDouble(c.szText), c.dValue) << c.szText;
        const WideString w = ToUtf16(c.szText);
        EXPECT_EQ(WideStringToDouble(w), c.dValue) << c.szText;
        // The start value -1 appears in no case, so a 0 for "abc" proves that the output is
        // written even when nothing could be read.
        double dOut = -1;
        EXPECT_EQ(ParseWideDouble(w, dOut), c.dValue);
        EXPECT_EQ(dOut, c.dValue);
    }
    EXPECT_TRUE(std::isinf(StringToDouble("1e999")));
    // Negative zero equals zero in this comparison, so the sign of the result is left open.
    EXPECT_EQ(StringToDouble("-1e-999"), 0.0);
    // The 300 ones stand for about 1.11e299, and the exponent brings them back to about 1.11. A
    // long run of digits must not overflow or lose the scale on the way.
    EXPECT_EQ(StringToDouble(std::string(300, '1') + "e-299"), 1.1111111111111111);

    EXPECT_TRUE(IsYesText(u"True"));
    EXPECT_TRUE(IsYesText(u"true"));
    EXPECT_TRUE(IsYesText(u"Yes"));
    EXPECT_TRUE(IsYesText(u"y"));
    // A digit is no yes, and neither is a word with a space before it, as the text is not trimmed.
    EXPECT_FALSE(IsYesText(u"1"));
    EXPECT_FALSE(IsYesText(u""));
    EXPECT_FALSE(IsYesText(u" true"));
    EXPECT_TRUE(IsYesTextNarrow("yes"));
    EXPECT_FALSE(IsYesTextNarrow("False"));
    EXPECT_FALSE(IsYesTextNarrow(""));
}

TEST(Format, RoundingAndPowers)
{
    struct SRound
    {
        // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Values outside the range are
        // clamped and NaN gives 0, where a bare cast would be undefined.
        double dValue;
        int32_t iExpected;
    } rounds[] = {
        {0.0, 0},          {2.5, 3},
        {-2.5, -3},        {2.49, 2},
        {-2.49, -2},       {0.5, 1},
        {1e12, INT32_MAX}, {-1e12, INT32_MIN},
        {2147483646.4, 2147483646}, {-2147483647.6, -2147483648},
        {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), INT32_MAX},
    };
    for (const SRound& c : rounds)
        EXPECT_EQ(RoundToInt(c.dValue), c.iExpected) << c.dValue;

    EXPECT_FALSE(IsPowerOfTwo(0));
    EXPECT_TRUE(IsPowerOfTwo(1));
    EXPECT_TRUE(IsPowerOfTwo(4096));
    EXPECT_FALSE(IsPowerOfTwo(6));
    // The top bit alone is a power of two, which a signed 32-bit reading would turn into a
    // negative number.
    EXPECT_TRUE(IsPowerOfTwo(0x80000000u));
    EXPECT_FALSE(IsPowerOfTwo(0xFFFFFFFFu));
}

TEST(Format, UuidText)
{
    const uint8_t node[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
    std::string s = "old";
    // The time is split from its low end: 89abcdef, then 4567, then 0123. The fourth group is the
    // low 16 bits of the second argument, 1234 out of 55AA1234, and the node bytes follow in
    // order.
    FormatUuidText(0x0123456789ABCDEFull, 0x55AA1234ull, node, s);
    EXPECT_EQ(s, "89abcdef-4567-0123-1234-001a2b3c4dfe");
    std::string t;
    FormatUuidText(0x0123456789ABCDEFull, 0x99ull, node, t);
    // The first three groups with their dashes take 8 + 1 + 4 + 1 + 4 = 18 characters.
    EXPECT_EQ(s.substr(0, 18), t.substr(0, 18));   // same time, same first three groups
    EXPECT_EQ(t.size(), 36u);
    // A null node is written as six zero bytes.
    FormatUuidText(0, 0, nullptr, t);
    EXPECT_EQ(t, "00000000-0000-0000-0000-000000000000");

    // From the clocks: a wall clock that stands still gives the same first
    // three groups; the fourth group follows the raw ticks.
    SetWallClockOverride([]() -> uint64_t { return 0x01D9ABCD12345678ull; });
    // The fourth group keeps the low 16 bits of the ticks, so 7777BEEF shows as beef.
    SetStopwatchRawTicksSource([]() -> int64_t { return 0x7777BEEF; });
    GenerateUuidText(node, s);
    EXPECT_EQ(s, "12345678-abcd-01d9-beef-001a2b3c4dfe");
    WideString w;
    GenerateUuidTextWide(node, w);
    EXPECT_EQ(w, u"12345678-abcd-01d9-beef-001a2b3c4dfe");
    // Both sources are shared by the process, so they are cleared before the last call, which
    // checks just the length and the node because the clock parts now vary.
    SetStopwatchRawTicksSource(nullptr);
    SetWallClockOverride(nullptr);
    GenerateUuidText(node, s);
    EXPECT_EQ(s.size(), 36u);
    EXPECT_EQ(s.substr(24), "001a2b3c4dfe");
}

// Random format texts over fixed arguments: nothing may be written past the
// buffer, and a text that fits must equal the one formatted with room.
TEST(Format, RandomFormatsStayInBounds)
{
    std::mt19937 random(5);
    // The terminator of this array is left out of the draw by the -1. One pick in three is a
    // letter from a to e instead, which mixes in plain text.
    const char pieces[] = "%%-+ #0123456789.*hlqjztI64dfiuoxXpcsSgGeEaAn%";
    for (int t = 0; t < 5000; ++t)
    {
        std::string strFormat;
        const int n = int(random() % 12);
        for (int k = 0; k < n; ++k)
            strFormat.push_back(random() % 3 ? pieces[random() % (sizeof(pieces) - 1)] : char('a' + random() % 5));
        // Every argument slot is a valid pointer to a text, also readable as a
        // number: "%n" and "%s" alike stay harmless.
        alignas(2) static const char szText[] = "text\0\0";   // also a terminated UTF-16 text
        const int32_t iSize = int32_t(random() % 24);
        // Eight extra characters behind the stated size act as a guard zone, and with a size of 0
        // they are the whole buffer.
        std::vector<char> buffer(size_t(iSize) + 8, 'Q');
        // The format has at most 11 characters, and a star or a conversion letter takes one
        // argument, so the twelve passed here are enough.
        const int32_t iResult = FormatText(buffer.data(), iSize, strFormat.c_str(), szText, szText, szText, szText,
                                           szText, szText, szText, szText, szText, szText, szText, szText);
        for (size_t k = size_t(iSize); k < buffer.size(); ++k)
            ASSERT_EQ(buffer[k], 'Q') << strFormat;
        ASSERT_GE(iResult, -1);
        // A result equal to the size is allowed, as it is the exact fit without a terminator.
        ASSERT_LE(iResult, iSize);
    }
}
}
