/*
 * Checks SDateTime and the free parse and format functions around it against values written out by
 * hand and, for the calendar, against Python. Make fills the fields directly, so the tests can
 * also build records that IsValid rejects. Where a setter or parser refuses its input, the record
 * is compared afterwards to show that it kept its old content. The Python comparison starts a
 * child process and needs python3 on the path.
 */
#include "foundation/DateTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

namespace
{
// The time defaults to midnight, so Make(2020, 5, 6) is that date at 00:00:00. Values go in
// unchecked: Make(2020, 13, 1) really holds month 13.
SDateTime Make(int iYear, int iMonth, int iDay, int iHour = 0, int iMinute = 0, int iSecond = 0)
{
    SDateTime dt;
    dt.m_iYear = iYear;
    dt.m_iMonth = iMonth;
    dt.m_iDay = iDay;
    dt.m_iHour = iHour;
    dt.m_iMinute = iMinute;
    dt.m_iSecond = iSecond;
    return dt;
}

std::string Text(const SDateTime& dt)
{
    std::string text;
    dt.ToString(text);
    return text;
}

// Passes the script to the shell between single quotes, so it must not contain one itself;
// newlines are fine. A failed start and a script that prints nothing both give an empty string,
// which the caller has to detect.
std::string RunPython(const std::string& script)
{
    std::string command = "python3 -c '" + script + "'";
    FILE* pPipe = popen(command.c_str(), "r");
    std::string output;
    if (!pPipe)
        return output;
    char szBuffer[4096];
    size_t n;
    // A pipe can deliver the output in pieces, so reading goes on until fread returns 0. The bytes
    // are appended by count because the buffer has no terminator.
    while ((n = fread(szBuffer, 1, sizeof(szBuffer), pPipe)) > 0)
        output.append(szBuffer, n);
    pclose(pPipe);
    return output;
}
}

TEST(DateTime, NewRecordIsZeroAndInvalid)
{
    SDateTime dt;
    EXPECT_TRUE(dt.IsEqual(Make(0, 0, 0)));
    EXPECT_FALSE(dt.IsValid());
    // All six fields are made non-zero first, so that Clear has something to reset in each.
    dt = Make(2020, 1, 2, 3, 4, 5);
    dt.Clear();
    EXPECT_TRUE(dt.IsEqual(SDateTime()));
}

TEST(DateTime, Validity)
{
    // The valid years run from 2013 to 2112, with cases on both sides of each end: the last second
    // of 2012 fails, the last second of 2112 passes.
    struct
    {
        SDateTime dt;
        bool bValid;
    } const cases[] = {
        {Make(2012, 12, 31, 23, 59, 59), false}, {Make(2113, 1, 1), false},
        {Make(2013, 2, 31), true},  // the day is not checked against the month
        {Make(2013, 1, 1), true},   {Make(2112, 12, 31, 23, 59, 59), true},
        {Make(2020, 0, 1), false},  {Make(2020, 13, 1), false},
        {Make(2020, 1, 0), false},  {Make(2020, 1, 32), false},
        {Make(2020, 1, 1, 24), false}, {Make(2020, 1, 1, -1), false},
        {Make(2020, 1, 1, 0, 60), false}, {Make(2020, 1, 1, 0, 0, 60), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.dt.IsValid(), c.bValid) << Text(c.dt);
}

TEST(DateTime, OrderAndTimeOfDay)
{
    SDateTime a = Make(2020, 5, 6, 7, 8, 9);
    EXPECT_FALSE(a.IsEarlier(a));
    // The first five records raise one field and lower those after it: 2021-01-01 00:00:00 has a
    // smaller month, day and time than a, yet is later. The first differing field, from the year
    // down, must decide.
    const SDateTime later[] = {Make(2021, 1, 1), Make(2020, 6, 1), Make(2020, 5, 7), Make(2020, 5, 6, 8),
                               Make(2020, 5, 6, 7, 9), Make(2020, 5, 6, 7, 8, 10)};
    for (const SDateTime& b : later)
    {
        EXPECT_TRUE(a.IsEarlier(b)) << Text(b);
        EXPECT_FALSE(b.IsEarlier(a)) << Text(b);
        EXPECT_FALSE(a.IsEqual(b));
    }
    // That is 25689 seconds and 428 minutes; the 9 seconds are dropped from the minutes, not
    // rounded.
    EXPECT_EQ(a.GetSecondsOfDay(), 7 * 3600 + 8 * 60 + 9);
    EXPECT_EQ(a.GetMinutesOfDay(), 7 * 60 + 8);

    // A day has the seconds 0 to 86399. The values just outside are refused and the time stays as
    // it was.
    EXPECT_FALSE(a.SetTimeOfDay(86400));
    EXPECT_FALSE(a.SetTimeOfDay(-1));
    EXPECT_TRUE(a.IsEqual(Make(2020, 5, 6, 7, 8, 9)));
    EXPECT_TRUE(a.SetTimeOfDay(86399));
    EXPECT_TRUE(a.IsEqual(Make(2020, 5, 6, 23, 59, 59)));
    EXPECT_TRUE(a.SetTimeOfDay(0));
    EXPECT_TRUE(a.IsEqual(Make(2020, 5, 6)));
}

TEST(DateTime, SecondsSince1970)
{
    // The dates lie around the leap year rules: 2000 has a 29 February, 2100 has none. So
    // 2100-02-28 23:59:59 at 4107542399 is directly followed by 2100-03-01 at 4107542400. Each
    // case is converted both ways.
    struct
    {
        SDateTime dt;
        int64_t llSeconds;
    } const cases[] = {
        {Make(1970, 1, 1), 0},
        {Make(2000, 3, 1), 951868800},
        {Make(2100, 3, 1), 4107542400},
        {Make(2100, 2, 28, 23, 59, 59), 4107542399},
        {Make(2101, 1, 1), 4133980800},
        {Make(2024, 2, 29, 12, 0, 0), 1709208000},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.dt.ToSecondsSince1970(), c.llSeconds) << Text(c.dt);
        SDateTime back;
        ASSERT_TRUE(back.FromSecondsSince1970(c.llSeconds));
        EXPECT_TRUE(back.IsEqual(c.dt)) << Text(back);
    }
    // A month outside 1 to 12 gives 0, the same result as 1970-01-01 itself. The time is left out
    // as well: the 5 hours in the next line add nothing.
    EXPECT_EQ(Make(2020, 13, 1).ToSecondsSince1970(), 0);
    EXPECT_EQ(Make(2020, 0, 1, 5).ToSecondsSince1970(), 0);
    // Day 31 of April counts on into May.
    EXPECT_EQ(Make(2023, 4, 31).ToSecondsSince1970(), Make(2023, 5, 1).ToSecondsSince1970());
}

TEST(DateTime, FromSecondsRefusesNegativeInput)
{
    SDateTime dt = Make(2020, 1, 2, 3, 4, 5);
    EXPECT_FALSE(dt.FromSecondsSince1970(-1));
    EXPECT_FALSE(dt.FromSecondsSince1970(INT64_MIN));
    EXPECT_TRUE(dt.IsEqual(Make(2020, 1, 2, 3, 4, 5)));
    // The largest count still gives a consistent date.
    ASSERT_TRUE(dt.FromSecondsSince1970(INT64_MAX / 1000));
    // About 292 million years, so the year has far more than four digits and must still survive
    // the way through the int fields and back.
    EXPECT_EQ(dt.ToSecondsSince1970(), INT64_MAX / 1000);
}

// Python's calendar is the oracle for a spread of dates across the valid
// window and beyond it.
TEST(DateTime, SecondsAgreeWithPython)
{
    // A constant seed repeats the same dates on the next run, so a failure can be reproduced.
    std::mt19937_64 random(20240307);
    std::uniform_int_distribution<int64_t> seconds(0, INT64_C(253402300799));  // to 9999-12-31
    // Edge values come first: the end of a minute and of a day, 29 February 2000, 1 January 2100
    // and the last second of 28 February 2100.
    std::vector<int64_t> values = {0, 59, 86399, 86400, 951782400, 4102444800, 4107542399};
    for (int i = 0; i < 400; ++i)
        values.push_back(seconds(random));
    // One script takes all the values, so python3 starts once and prints one line per value in the
    // same order. The second loop relies on that order.
    std::ostringstream script;
    script << "import datetime\nfor s in [";
    for (int64_t v : values)
        script << v << ",";
    script << "]: print(datetime.datetime(1970,1,1)+datetime.timedelta(seconds=s))";
    std::istringstream lines(RunPython(script.str()));
    for (int64_t v : values)
    {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "python3 gave no answer";
        SDateTime dt;
        ASSERT_TRUE(dt.FromSecondsSince1970(v));
        char szExpected[64];
        // Python prints a datetime without microseconds with dashes, so the text is built from the
        // fields here instead of with ToText, which uses slashes.
        snprintf(szExpected, sizeof(szExpected), "%04d-%02d-%02d %02d:%02d:%02d", dt.m_iYear, dt.m_iMonth, dt.m_iDay,
                 dt.m_iHour, dt.m_iMinute, dt.m_iSecond);
        EXPECT_EQ(line, szExpected) << v;
        EXPECT_EQ(dt.ToSecondsSince1970(), v);
    }
}

TEST(DateTime, TextForm)
{
    char szBuffer[32];
    SDateTime dt = Make(2024, 3, 7, 5, 9, 0);
    // The result is the length without the terminator, so these 19 characters need a buffer of 20
    // bytes.
    EXPECT_EQ(dt.ToText(szBuffer, sizeof(szBuffer)), 19);
    EXPECT_STREQ(szBuffer, "2024/03/07 05:09:00");
    EXPECT_EQ(dt.ToText(szBuffer, 20), 19);
    EXPECT_STREQ(szBuffer, "2024/03/07 05:09:00");

    // The filling shows what a refused call leaves behind: the first byte becomes the terminator
    // and the second is still x, so there is no partial text.
    memset(szBuffer, 'x', sizeof(szBuffer));
    EXPECT_EQ(dt.ToText(szBuffer, 19), 0);
    EXPECT_EQ(szBuffer[0], 0);
    EXPECT_EQ(szBuffer[1], 'x');
    EXPECT_EQ(dt.ToText(szBuffer, 0), 0);

    // Fields are cut to their width.
    EXPECT_EQ(Text(Make(12345, 123, 7, 5, 9, 0)), "2345/23/07 05:09:00");
    EXPECT_EQ(Text(Make(2024, 3, 7, 5, 9, 0)), "2024/03/07 05:09:00");
}

TEST(DateTime, MonthNames)
{
    EXPECT_EQ(WideString(GetMonthName(1)), u"January");
    EXPECT_EQ(WideString(GetMonthName(9)), u"September");
    EXPECT_EQ(WideString(GetMonthName(12)), u"December");
    EXPECT_EQ(WideString(GetMonthName(0)), u"Undefined");
    EXPECT_EQ(WideString(GetMonthName(13)), u"Undefined");
    EXPECT_EQ(WideString(GetMonthName(-1)), u"Undefined");
}

TEST(DateTime, ParseDateTimeText)
{
    SDateTime dt;
    // Parsing ends after 19 characters; whatever follows is ignored.
    ASSERT_TRUE(ParseDateTimeText(u"2024/03/07 05:09:00 and more", &dt));
    EXPECT_TRUE(dt.IsEqual(Make(2024, 3, 7, 5, 9, 0)));
    ASSERT_TRUE(ParseDateTimeText(u"0000/99/99 99:99:99", &dt));  // no range check
    EXPECT_TRUE(dt.IsEqual(Make(0, 99, 99, 99, 99, 99)));

    const char16_t* const aszRejected[] = {
        u"2024-03-07 05:09:00", u"2024/3/07 05:09:00", u"2024/03/07 05:09:0", u"", u"2024/03/07T05:09:00",
        u"2024/03/07 05:09:0x", u"2024/03/07 05:09:\u0660\u0660",  // Arabic-Indic digits are not digits here
    };
    for (const char16_t* szText : aszRejected)
    {
        SDateTime unchanged = Make(2020, 1, 1);
        EXPECT_FALSE(ParseDateTimeText(szText, &unchanged));
        EXPECT_TRUE(unchanged.IsEqual(Make(2020, 1, 1)));
    }
}

TEST(DateTime, ParseDateText)
{
    // The record starts with a time of day to show that parsing a date resets it to 00:00:00.
    // Month 13 and day 45 pass because the form is checked, not the range.
    SDateTime dt = Make(2020, 1, 1, 10, 11, 12);
    ASSERT_TRUE(ParseDateText("2024-13-45", &dt));
    EXPECT_TRUE(dt.IsEqual(Make(2024, 13, 45)));
    // Here the text must end with the date, unlike in ParseDateTimeText: 2024-03-07T00 is refused.
    for (const char* szText : {"2024/03/07", "24-03-07", "2024-03-07T00", "", "2024-03-0", "2024-03-0a"})
    {
        SDateTime unchanged = Make(2020, 1, 1);
        EXPECT_FALSE(ParseDateText(szText, &unchanged)) << szText;
        EXPECT_TRUE(unchanged.IsEqual(Make(2020, 1, 1)));
    }
}

TEST(DateTime, WideText)
{
    WideString text = u"old content";
    Make(2024, 3, 7, 5, 9, 0).ToWideString(text);
    EXPECT_EQ(text, u"2024/03/07 05:09:00");
    Make(12345, -1, 7, 5, 9, 0).ToWideString(text);  // printf widths, not cuts
    EXPECT_EQ(text, u"12345/-1/07 05:09:00");
}

TEST(DateTime, DurationTexts)
{
    // The two long forms show at most two units, and the second must be the next smaller one.
    // 13035 minutes are 1 week, 2 days and 75 minutes, and the 75 are dropped. 10081 minutes are 1
    // week, 0 days and 1 minute, which leaves just the week.
    struct
    {
        // The short form drops nothing: 694861 is 604800 + 86400 + 3661, so 1w 1d 01:01:01.
        int (*pfnFormat)(int64_t, char*, int);
        int64_t llValue;
        const char* szExpected;
    } const cases[] = {
        {FormatMinutesDuration, 59, "59 minutes"},
        {FormatMinutesDuration, 60, "1 hours"},
        {FormatMinutesDuration, 61, "1 hours and 1 minutes"},
        {FormatMinutesDuration, 1440, "1 days"},
        {FormatMinutesDuration, 1500, "1 days and 1 hours"},
        {FormatMinutesDuration, 10080, "1 weeks"},
        {FormatMinutesDuration, 10081, "1 weeks"},
        {FormatMinutesDuration, 10080 + 2 * 1440 + 75, "1 weeks and 2 days"},
        {FormatMinutesDuration, 0, "0 minutes"},
        {FormatSecondsDuration, 59, "59 seconds"},
        {FormatSecondsDuration, 61, "1 minutes and 1 seconds"},
        {FormatSecondsDuration, 120, "2 minutes"},
        {FormatSecondsDuration, 3601, "1 hours"},
        {FormatSecondsDuration, 3599, "59 minutes and 59 seconds"},
        {FormatSecondsDurationShort, 59, "59s"},
        {FormatSecondsDurationShort, 60, "00:01:00"},
        {FormatSecondsDurationShort, 3661, "01:01:01"},
        {FormatSecondsDurationShort, 90061, "1d 01:01:01"},
        {FormatSecondsDurationShort, 694861, "1w 1d 01:01:01"},
        {FormatSecondsDurationShort, INT64_C(6000000000), "9920w 4d 10:40:00"},
    };
    for (const auto& c : cases)
    {
        char szBuffer[64];
        int iResult = c.pfnFormat(c.llValue, szBuffer, sizeof(szBuffer));
        EXPECT_EQ(iResult, static_cast<int>(strlen(c.szExpected))) << c.llValue;
        EXPECT_STREQ(szBuffer, c.szExpected) << c.llValue;
    }
    // The full text has 21 characters and cannot fit into 8 bytes, which gives -1.
    char szSmall[8];
    EXPECT_EQ(FormatMinutesDuration(61, szSmall, sizeof(szSmall)), -1);
    EXPECT_EQ(FormatSecondsDurationShort(59, szSmall, 3), 3);  // exact fit, no terminator
    // The length is passed explicitly because the text has no terminator to stop at.
    EXPECT_EQ(std::string(szSmall, 3), "59s");
}
