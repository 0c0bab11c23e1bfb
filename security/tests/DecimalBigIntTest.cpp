/*
 * Pins down a signed decimal integer: its text forms, arithmetic, storage and reaction to misuse.
 * Fixed cases cover signs, carries and capacities, while seeded random operands are run through
 * the operators and compared line by line with Python's integers. Text can enter in two ways, and
 * the tests keep them apart: SetFromText returns a result code and leaves zero on failure, whereas
 * the constructor ends the process on the same input. Seeds are constants, so a failing case comes
 * back on the next run with the same library.
 */
#include "security/DecimalBigInt.h"

#include "security/tests/PythonOracle.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using D = CDecimalBigInt;

// The first digit is 1 to 9, so the number is never zero and has no leading zeros. The sign comes
// on top of uiDigits, and a request for 0 digits still gives one.
std::string RandomDecimal(std::mt19937& rng, uint32_t uiDigits, bool bAllowNegative)
{
    std::string text;
    if (bAllowNegative && (rng() & 1))
        text += '-';
    text += char('1' + rng() % 9);
    for (uint32_t i = 1; i < uiDigits; ++i)
        text += char('0' + rng() % 10);
    return text;
}

// Digit lengths that reach both trial-quotient forms of division, the
// in-object limit and products above it.
uint32_t RandomLength(std::mt19937& rng)
{
    static const uint32_t lengths[] = {1, 2, 3, 8, 9, 10, 11, 19, 40, 100, 309, 310, 511, 512, 513, 700};
    // Taking off 0 or 1 also reaches the neighbour below each length, such as 511 from 512. Length
    // 1 can become 0, which RandomDecimal turns into a single digit.
    return lengths[rng() % (sizeof(lengths) / sizeof(lengths[0]))] - (rng() % 2);
}
}

TEST(DecimalBigInt, TextFormsAndSigns)
{
    struct
    {
        const char* szIn;
        const char* szOut;
        bool bNegative;
    } cases[] = {
        {"0", "0", false},      {"-0", "0", false},   {"+000", "0", false}, {"-007", "-7", true},
        {"+42", "42", false},   {"000100", "100", false}, {"-1", "-1", true},
    };
    for (const auto& c : cases)
    {
        D value(c.szIn);
        EXPECT_EQ(value.ToString(), c.szOut) << c.szIn;
        EXPECT_EQ(value.IsNegative(), c.bNegative) << c.szIn;
    }
    D zero;
    EXPECT_EQ(zero.GetCapacity(), 10u);
    EXPECT_EQ(zero.ToString(), "0");
    EXPECT_EQ(D(4294967295u).ToString(), "4294967295");
    EXPECT_EQ(D(std::string("-123")).ToString(), "-123");
    // Text and machine integers get floor(1.6 x length + 1).
    EXPECT_EQ(D("12345").GetCapacity(), 9u);
    // The value has ten digits, so 1.6 x 10 + 1 = 17.
    EXPECT_EQ(D(4294967295u).GetCapacity(), 17u);
}

TEST(DecimalBigInt, ReportingTextForm)
{
    struct
    {
        const char* szIn;
        int iResult;
    } cases[] = {
        {"", DECIMAL_TEXT_EMPTY},        {"+", DECIMAL_TEXT_EMPTY},      {"-", DECIMAL_TEXT_EMPTY},
        {"12a", DECIMAL_TEXT_NOT_DIGITS}, {" 12", DECIMAL_TEXT_NOT_DIGITS}, {"1 2", DECIMAL_TEXT_NOT_DIGITS},
        {"--1", DECIMAL_TEXT_NOT_DIGITS}, {"99", DECIMAL_TEXT_OK},
    };
    for (const auto& c : cases)
    {
        // Starts from 77 so that a rejected text has to overwrite the old value with zero to pass.
        D value("77");
        EXPECT_EQ(value.SetFromText(c.szIn), c.iResult) << c.szIn;
        if (c.iResult != DECIMAL_TEXT_OK)
        {
            EXPECT_TRUE(value.IsZero());
        }
    }
}

TEST(DecimalBigInt, ArithmeticEdgeCases)
{
    EXPECT_EQ((D("-5") + D("5")).ToString(), "0");
    EXPECT_FALSE((D("-5") + D("5")).IsNegative());
    EXPECT_FALSE((D("5") - D("5")).IsNegative());
    EXPECT_FALSE((-D("0")).IsNegative());
    // The borrow runs through all three zeros and clears the top digit, so the length must shrink
    // from 4 to 3.
    D thousandLessOne = D("1000") - D("1");
    EXPECT_EQ(thousandLessOne.ToString(), "999");
    EXPECT_EQ(thousandLessOne.GetLength(), 3u);
    EXPECT_EQ((D("999") + D("1")).ToString(), "1000");
    D value("5");
    value += D("-8");
    EXPECT_EQ(value.ToString(), "-3");

    struct
    {
        const char* a;
        const char* b;
        const char* quotient;
        const char* remainder;
    } divisions[] = {
        {"-7", "2", "-3", "-1"}, {"7", "-2", "-3", "1"}, {"2", "7", "0", "2"},  {"-2", "7", "0", "-2"},
        {"7", "7", "1", "0"},    {"-7", "7", "-1", "0"}, {"0", "5", "0", "0"},  {"-7", "-7", "1", "0"},
    };
    // Quotients are cut toward zero and the remainder takes the dividend's sign, so that quotient
    // x divisor + remainder gives the dividend: -7 = -3 x 2 + -1, and 7 = -3 x -2 + 1.
    for (const auto& d : divisions)
    {
        EXPECT_EQ((D(d.a) / D(d.b)).ToString(), d.quotient) << d.a << " / " << d.b;
        D remainder = D(d.a) % D(d.b);
        EXPECT_EQ(remainder.ToString(), d.remainder) << d.a << " % " << d.b;
        // A negative dividend that divides evenly, as -7 by 7, must not leave a negative zero.
        if (remainder.IsZero())
        {
            EXPECT_FALSE(remainder.IsNegative());
        }
    }
    EXPECT_TRUE(D("-3") >= D("-4"));
    EXPECT_FALSE(D("-4") >= D("-3"));
    EXPECT_TRUE(D("3") >= D("-30"));
    EXPECT_TRUE(D("12") == D("+012"));
    EXPECT_FALSE(D("12") == D("-12"));
    EXPECT_EQ(D("-12").Abs().ToString(), "12");
}

TEST(DecimalBigInt, BothTrialQuotientForms)
{
    // 40 digits over 3 (scaled estimate, s > 8) and 10 over 3 (plain one).
    D big("1234567890123456789012345678901234567890");
    D small("987");
    EXPECT_EQ((big / small).ToString(), "1250828662739064629191839593618272105");
    EXPECT_EQ((big % small).ToString(), "255");
    D ten("1234567890");
    // 1250828 x 987 = 1234567236, and 654 more makes 1234567890.
    EXPECT_EQ((ten / small).ToString(), "1250828");
    EXPECT_EQ((ten % small).ToString(), "654");
}

TEST(DecimalBigInt, HeapOnlyAboveFiveHundredTwelveDigits)
{
    std::mt19937 rng(11);
    D a(RandomDecimal(rng, 309, false));
    D b(RandomDecimal(rng, 309, false));
    EXPECT_TRUE(a.UsesInObjectBuffer());
    D product = a * b;
    // Two numbers of 309 digits are at least 10^308 each, so their product has 617 or 618 digits,
    // past the 512 that fit in the object.
    EXPECT_GE(product.GetLength(), 617u);
    EXPECT_FALSE(product.UsesInObjectBuffer());
    EXPECT_EQ((product / a).ToString(), b.ToString());
    EXPECT_TRUE((product % b).IsZero());
    // Exactly 512 digits must still stay in the object; this is the last length that does.
    D limit(RandomDecimal(rng, 512, false));
    EXPECT_TRUE(limit.UsesInObjectBuffer());
    D copy = limit;
    EXPECT_TRUE(copy.UsesInObjectBuffer());
    // The sum may have 512 or 513 digits, so its own storage is not checked. What matters is that
    // adding leaves the operand in its in-object buffer.
    D sum = limit + limit;
    EXPECT_TRUE(limit.UsesInObjectBuffer());
    (void)sum;
    // Reserve moves the digits into the other in-object buffer while the
    // first one is still held.
    D moving("123456");
    moving.Reserve(400);
    EXPECT_TRUE(moving.UsesInObjectBuffer());
    EXPECT_EQ(moving.GetCapacity(), 400u);
    EXPECT_EQ(moving.ToString(), "123456");
    // Crossing 512 moves the digits to the heap, and the value must survive that move too.
    moving.Reserve(600);
    EXPECT_FALSE(moving.UsesInObjectBuffer());
    EXPECT_EQ(moving.ToString(), "123456");
}

TEST(DecimalBigInt, TextOfMoreThanTwoToTheTwentyEighthDigits)
{
    // 1.6 x length overflows 32 bits from here on: the buffer must still hold
    // every digit.
    const uint32_t uiLength = (1u << 28) + 1;
    // Multiplied by 16 ahead of a division by 10, this length gives 2^32 + 16, which 32 bits would
    // keep as 16.
    std::string text(uiLength, '7');
    D value;
    ASSERT_EQ(value.SetFromText(text), DECIMAL_TEXT_OK);
    // Gives back about 256 MiB before the checks; clear alone would keep the string's capacity.
    text.clear();
    text.shrink_to_fit();
    EXPECT_EQ(value.GetLength(), uiLength);
    EXPECT_GE(value.GetCapacity(), uiLength);
    // Digits are indexed from the units upward, so this is the leading one, the last to fit if the
    // buffer were too small.
    EXPECT_EQ(value.GetDigit(uiLength - 1), 7);
}

TEST(DecimalBigInt, CopyCapacityRule)
{
    D source("12345");  // length 5, capacity 9
    D copy(source);
    EXPECT_EQ(copy.GetCapacity(), 9u);  // four spare digits are kept
    D longOne("1234567");  // length 7, capacity 12
    D assigned;
    assigned = longOne;
    EXPECT_EQ(assigned.GetCapacity(), 12u);
    D big("9");
    big.Reserve(40);  // more than four times the length
    D fromBig(big);
    // A capacity of 40 is more than 4 x 1, so it is not taken over; the copy is sized afresh as
    // floor(1.6 x 1 + 1) = 2.
    EXPECT_EQ(fromBig.GetCapacity(), 2u);
    D tight("12345");
    tight.Reserve(7);  // exactly two spare digits: kept by an assignment, not by a copy
    D tightCopy(tight);
    // With two spare digits the copy constructor sizes afresh, floor(1.6 x 5 + 1) = 9, while the
    // assignment below keeps 7.
    EXPECT_EQ(tightCopy.GetCapacity(), 9u);
    D tightAssigned;
    tightAssigned = tight;
    EXPECT_EQ(tightAssigned.GetCapacity(), 7u);
}

TEST(DecimalBigInt, DifferentialAgainstPythonIntegers)
{
    std::mt19937 rng(20240607);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 600; ++i)
    {
        std::string a = RandomDecimal(rng, RandomLength(rng), true);
        std::string b = RandomDecimal(rng, RandomLength(rng), true);
        if (i % 7 == 0)
            b = a.substr(0, 1 + rng() % a.size());  // often a prefix: quotients of many digits
        // A one-character prefix of a negative number is a bare minus, which the constructor would
        // refuse by ending the process. Divisors are never zero here, since the first digit of a
        // is not 0.
        if (b == "-" || b.empty())
            b = "3";
        pairs.emplace_back(a, b);
    }
    std::string strInput;
    std::string strActual;
    for (const auto& [a, b] : pairs)
    {
        strInput += a + " " + b + "\n";
        D x(a), y(b);
        strActual += (x + y).ToString() + " " + (x - y).ToString() + " " + (x * y).ToString() + " " +
                     (x / y).ToString() + " " + (x % y).ToString() + " " + ((x >= y) ? "1" : "0") + " " +
                     ((x == y) ? "1" : "0") + " " + (-x).ToString() + "\n";
    }
    // Python's // rounds down, so the program divides absolute values and puts the sign back to
    // get truncation. For -7 and 2 it finds 3, makes it -3, and the remainder is -7 + 6 = -1.
    const std::string strProgram = R"(
import sys
sys.set_int_max_str_digits(0) if hasattr(sys, "set_int_max_str_digits") else None
for line in sys.stdin:
    a, b = map(int, line.split())
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    r = a - b * q
    print(a + b, a - b, a * b, q, r, int(a >= b), int(a == b), -a)
)";
    const std::string strExpected = RunPythonOracle(strProgram, strInput);
    std::istringstream expected(strExpected), actual(strActual);
    std::string strExpectedLine, strActualLine;
    size_t uiLine = 0;
    while (std::getline(expected, strExpectedLine))
    {
        ASSERT_TRUE(std::getline(actual, strActualLine));
        EXPECT_EQ(strActualLine, strExpectedLine) << "operands " << pairs[uiLine].first << " " << pairs[uiLine].second;
        ++uiLine;
    }
    // The loop follows the oracle's lines, so without this count an empty or short answer from
    // Python would pass.
    EXPECT_EQ(uiLine, pairs.size());
}

TEST(DecimalBigInt, FuzzedTextNeverEndsTheReportingForm)
{
    std::mt19937 rng(5);
    // The alphabet holds a NUL and a 0xFF byte. sizeof - 1 drops just the closing terminator, so
    // the inner NUL is drawn as well, which strlen would have prevented.
    const char alphabet[] = "0123456789+- a\x00\xff";
    for (int i = 0; i < 20000; ++i)
    {
        std::string text(rng() % 24, '0');
        for (char& c : text)
            c = alphabet[rng() % (sizeof(alphabet) - 1)];
        D value;
        const int iResult = value.SetFromText(text);
        if (iResult == DECIMAL_TEXT_OK)
        {
            // What was read writes back as the same number.
            std::string strBack = value.ToString();
            D again;
            ASSERT_EQ(again.SetFromText(strBack), DECIMAL_TEXT_OK);
            EXPECT_TRUE(again == value);
        }
        else
        {
            EXPECT_TRUE(iResult == DECIMAL_TEXT_EMPTY || iResult == DECIMAL_TEXT_NOT_DIGITS);
            EXPECT_TRUE(value.IsZero());
        }
    }
}

using DecimalBigIntDeathTest = ::testing::Test;

TEST_F(DecimalBigIntDeathTest, MisuseEndsTheProcessWithItsText)
{
    // In this style the test binary is started again for each death statement instead of just
    // being forked, which also works when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(D(""), "Error BIGINT03: Input string empty\\.");
    EXPECT_DEATH(D("12a"), "Error BIGINT04: Input string contains characters other than digits\\.");
    EXPECT_DEATH(D(" 12"), "Error BIGINT04");
    EXPECT_DEATH(D("5") / D("0"), "Error BIGINT11: Attempt to divide by zero\\.");
    // "-0" counts as zero. The remainder has a text of its own, BIGINT12, apart from the BIGINT11
    // of the division.
    EXPECT_DEATH(D("5") % D("-0"), "Error BIGINT12: Attempt to divide by zero\\.");
    EXPECT_DEATH(D("123").GetDigit(3), "Error BIGINT15: Index out of range\\.");
    // Index 2 is the hundreds digit and the highest valid one for 123; index 3 above is the first
    // out of range.
    EXPECT_EQ(D("123").GetDigit(2), 1);
}
