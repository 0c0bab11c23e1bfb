/*
 * Converts calendar records to seconds since 1970 and back, and reads and writes their fixed
 * texts, using integer arithmetic rather than the C library's time functions. Both conversions
 * count years from March, which puts the leap day at the end of the year and spares a special case
 * for it. The text writers and parsers work on the raw fields and also take values that IsValid
 * refuses, so range checking is a separate step for the caller. The duration functions take plain
 * counts, and the seconds text hands longer spans to the minutes text.
 */
#include "foundation/DateTime.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"

#include <limits>

namespace
{
// Days from 1970-01-01 to the first of the month (proleptic Gregorian, month
// 1 to 12). Exact for every year the 32-bit field can hold.
int64_t DaysFromCivil(int64_t llYear, int iMonth)
{
    // January and February belong to the year that began the March before. For March 2024 the year
    // stays 2024, the era is 5 and the year of the era 24, which gives day 19783.
    llYear -= iMonth <= 2;
    // Division truncates toward zero, so a negative year is shifted first to get the era rounded
    // down. Without that llYearOfEra could become negative.
    int64_t llEra = (llYear >= 0 ? llYear : llYear - 399) / 400;
    int64_t llYearOfEra = llYear - llEra * 400;                              // 0..399
    // March to July have 153 days, and the month lengths repeat in that five-month rhythm. April
    // gives (153 + 2) / 5 = 31, May (306 + 2) / 5 = 61.
    int64_t llDayOfYear = (153 * (iMonth + (iMonth > 2 ? -3 : 9)) + 2) / 5;  // from March 1st
    int64_t llDayOfEra = llYearOfEra * 365 + llYearOfEra / 4 - llYearOfEra / 100 + llDayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between March 1st of year 0 and
    // 1970-01-01.
    return llEra * 146097 + llDayOfEra - 719468;
}

// The inverse for days not before 1970-01-01.
void CivilFromDays(int64_t llDays, int64_t* pllYear, int* piMonth, int* piDay)
{
    // Moves the origin to March 1st of year 0. Day 0 becomes 719468, which is era 4 and day 135080
    // of that era.
    llDays += 719468;
    int64_t llEra = llDays / 146097;
    int64_t llDayOfEra = llDays - llEra * 146097;
    // Takes the leap days out before dividing by 365. Day 135080 gives (135080 - 92 + 3 - 0) / 365
    // = 369, later day 306 of that year, month index 10 and so 1970-01-01.
    int64_t llYearOfEra = (llDayOfEra - llDayOfEra / 1460 + llDayOfEra / 36524 - llDayOfEra / 146096) / 365;
    int64_t llDayOfYear = llDayOfEra - (365 * llYearOfEra + llYearOfEra / 4 - llYearOfEra / 100);
    int64_t llMonthIndex = (5 * llDayOfYear + 2) / 153;  // 0 = March
    *piDay = static_cast<int>(llDayOfYear - (153 * llMonthIndex + 2) / 5 + 1);
    *piMonth = static_cast<int>(llMonthIndex < 10 ? llMonthIndex + 3 : llMonthIndex - 9);
    *pllYear = llYearOfEra + llEra * 400 + (*piMonth <= 2);
}

// The last iDigits decimal digits of the magnitude of iValue.
char* PutDigits(char* pOut, int32_t iValue, int iDigits)
{
    // Negating as unsigned keeps the smallest 32-bit value defined, which has no positive
    // counterpart in int32_t.
    uint32_t uiValue = iValue < 0 ? 0u - static_cast<uint32_t>(iValue) : static_cast<uint32_t>(iValue);
    // Fills from the right, so short values get leading zeros and higher digits are dropped: 7 in
    // two digits is "07", 12025 in four is "2025". No zero byte is written.
    for (int i = iDigits - 1; i >= 0; --i)
    {
        pOut[i] = static_cast<char>('0' + uiValue % 10);
        uiValue /= 10;
    }
    return pOut + iDigits;
}

template <typename TChar>
bool IsDigit(TChar c)
{
    return c >= '0' && c <= '9';
}

// Reads iCount digits already known to be '0' to '9'.
template <typename TChar>
int32_t ReadDigits(const TChar* pText, int iCount)
{
    // Callers read at most four digits, so the sum stays far below the 32-bit limit.
    int32_t iValue = 0;
    for (int i = 0; i < iCount; ++i)
        iValue = iValue * 10 + (pText[i] - '0');
    return iValue;
}

// Checks text against a pattern where 'd' is a digit and any other character
// stands for itself.
template <typename TChar>
bool MatchesPattern(const TChar* pText, const char* szPattern)
{
    // Only the pattern's end stops the loop, so the caller must first make sure that the text is
    // at least as long as the pattern. Text beyond the pattern is not looked at.
    for (int i = 0; szPattern[i]; ++i)
    {
        if (szPattern[i] == 'd' ? !IsDigit(pText[i]) : pText[i] != static_cast<TChar>(szPattern[i]))
            return false;
    }
    return true;
}

const char16_t* const g_aszMonthNames[12] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                             u"July",    u"August",   u"September", u"October", u"November", u"December"};
}

void SDateTime::Clear()
{
    *this = SDateTime();
}

// Compares the fields, not the moment they stand for: January 32nd and February 1st differ here
// although both convert to the same seconds.
bool SDateTime::IsEqual(const SDateTime& other) const
{
    return m_iYear == other.m_iYear && m_iMonth == other.m_iMonth && m_iDay == other.m_iDay &&
           m_iHour == other.m_iHour && m_iMinute == other.m_iMinute && m_iSecond == other.m_iSecond;
}

bool operator==(const SDateTime& a, const SDateTime& b)
{
    return a.IsEqual(b);
}

bool SDateTime::IsEarlier(const SDateTime& other) const
{
    // The order from year to second matters, because the first field that differs decides the
    // result.
    const int32_t aiThis[] = {m_iYear, m_iMonth, m_iDay, m_iHour, m_iMinute, m_iSecond};
    const int32_t aiOther[] = {other.m_iYear, other.m_iMonth, other.m_iDay, other.m_iHour, other.m_iMinute, other.m_iSecond};
    for (int i = 0; i < 6; ++i)
    {
        if (aiThis[i] != aiOther[i])
            return aiThis[i] < aiOther[i];
    }
    return false;
}

// A cleared record is not valid, since its year, month and day are 0.
bool SDateTime::IsValid() const
{
    return m_iYear >= MIN_VALID_YEAR && m_iYear <= MAX_VALID_YEAR && m_iMonth >= 1 && m_iMonth <= 12 && m_iDay >= 1 &&
           m_iDay <= 31 && m_iHour >= 0 && m_iHour <= 23 && m_iMinute >= 0 && m_iMinute <= 59 && m_iSecond >= 0 &&
           m_iSecond <= 59;
}

// Replaces the time and leaves the date alone. 3661 becomes 01:01:01, and 86399 is the last second
// of a day.
bool SDateTime::SetTimeOfDay(int32_t iSecondsOfDay)
{
    TRACE_FRAME("DT::STOD");
    TRACE_WATCH(iSecondsOfDay);
    if (iSecondsOfDay < 0 || iSecondsOfDay > 86399)
        return false;
    m_iHour = iSecondsOfDay / 3600;
    m_iMinute = iSecondsOfDay / 60 % 60;
    m_iSecond = iSecondsOfDay % 60;
    return true;
}

int64_t SDateTime::ToSecondsSince1970() const
{
    TRACE_FRAME("DT::TSS");
    // The month formula holds for 1 to 12 only. The 0 returned here is also the result for
    // 1970-01-01 00:00:00, so it does not by itself tell a bad month.
    if (m_iMonth < 1 || m_iMonth > 12)
        return 0;
    int64_t llDays = DaysFromCivil(m_iYear, m_iMonth) + static_cast<int64_t>(m_iDay) - 1;
    // The products are taken in 64 bits so that no field value can overflow them. Hours, minutes
    // or seconds outside their range simply add up, and dates before 1970 give a negative count.
    return llDays * 86400 + static_cast<int64_t>(m_iHour) * 3600 + static_cast<int64_t>(m_iMinute) * 60 + m_iSecond;
}

bool SDateTime::FromSecondsSince1970(int64_t llSeconds)
{
    TRACE_FRAME("DT::FSS");
    TRACE_WATCH(llSeconds);
    if (llSeconds < 0)
        return false;
    int64_t llYear;
    int iMonth, iDay;
    CivilFromDays(llSeconds / 86400, &llYear, &iMonth, &iDay);
    // A 64-bit count can reach years that do not fit the field. The check comes before the first
    // assignment so that a refused count leaves the record unchanged.
    if (llYear > std::numeric_limits<int32_t>::max())
        return false;
    m_iYear = static_cast<int32_t>(llYear);
    m_iMonth = iMonth;
    m_iDay = iDay;
    m_iHour = static_cast<int32_t>(llSeconds / 3600 % 24);
    m_iMinute = static_cast<int32_t>(llSeconds / 60 % 60);
    m_iSecond = static_cast<int32_t>(llSeconds % 60);
    return true;
}

int SDateTime::ToText(char* szBuffer, int iBufferSize) const
{
    TRACE_FRAME("DT::TT");
    TRACE_WATCH(iBufferSize);
    if (iBufferSize < TEXT_LENGTH + 1)
    {
        if (szBuffer && iBufferSize > 0)
            szBuffer[0] = 0;
        return 0;
    }
    // The returned length is fixed because every field is cut or padded to its width. The sign of
    // a negative field is lost here, while ToWideString keeps it.
    char* p = PutDigits(szBuffer, m_iYear, 4);
    *p++ = '/';
    p = PutDigits(p, m_iMonth, 2);
    *p++ = '/';
    p = PutDigits(p, m_iDay, 2);
    *p++ = ' ';
    p = PutDigits(p, m_iHour, 2);
    *p++ = ':';
    p = PutDigits(p, m_iMinute, 2);
    *p++ = ':';
    p = PutDigits(p, m_iSecond, 2);
    *p = 0;
    return TEXT_LENGTH;
}

void SDateTime::ToString(std::string& text) const
{
    char szText[TEXT_LENGTH + 1];
    ToText(szText, sizeof(szText));
    text.assign(szText);
}

void SDateTime::ToWideString(WideString& wstrText) const
{
    TRACE_FRAME("DT::TWS");
    // A field takes at most 11 characters, so six of them, five separators and the terminator need
    // 72.
    char16_t wszText[96];  // room for six fields of any 32-bit value
    int32_t iLength = FormatWideText(wszText, 96, u"%04d/%02d/%02d %02d:%02d:%02d", m_iYear, m_iMonth, m_iDay, m_iHour,
                                     m_iMinute, m_iSecond);
    wstrText.assign(wszText, iLength > 0 ? static_cast<size_t>(iLength) : 0);
}

const char16_t* GetMonthName(int iMonth)
{
    if (iMonth < 1 || iMonth > 12)
        return u"Undefined";
    return g_aszMonthNames[iMonth - 1];
}

bool ParseDateTimeText(WideStringView text, SDateTime* pDateTime)
{
    TRACE_FRAME("::PDTT");
    // The length test must come first because MatchesPattern does not know where the view ends.
    if (text.size() < SDateTime::TEXT_LENGTH || !MatchesPattern(text.data(), "dddd/dd/dd dd:dd:dd"))
        return false;
    const char16_t* p = text.data();
    // The offsets skip the separators. Fields such as month 99 are stored as read, so a caller
    // that needs a real date asks IsValid afterwards.
    pDateTime->m_iYear = ReadDigits(p, 4);
    pDateTime->m_iMonth = ReadDigits(p + 5, 2);
    pDateTime->m_iDay = ReadDigits(p + 8, 2);
    pDateTime->m_iHour = ReadDigits(p + 11, 2);
    pDateTime->m_iMinute = ReadDigits(p + 14, 2);
    pDateTime->m_iSecond = ReadDigits(p + 17, 2);
    return true;
}

bool ParseDateText(std::string_view text, SDateTime* pDateTime)
{
    TRACE_FRAME("::PDT");
    // Unlike ParseDateTimeText this demands the exact length, so trailing characters are refused.
    if (text.size() != 10 || !MatchesPattern(text.data(), "dddd-dd-dd"))
        return false;
    const char* p = text.data();
    pDateTime->m_iYear = ReadDigits(p, 4);
    pDateTime->m_iMonth = ReadDigits(p + 5, 2);
    pDateTime->m_iDay = ReadDigits(p + 8, 2);
    pDateTime->m_iHour = 0;
    pDateTime->m_iMinute = 0;
    pDateTime->m_iSecond = 0;
    return true;
}

int FormatMinutesDuration(int64_t llMinutes, char* szBuffer, int iBufferSize)
{
    TRACE_FRAME("::FMD");
    TRACE_WATCH(llMinutes);
    long long m = llMinutes;
    // The hours left after whole days: 1500 minutes are 1 day and 25 - 24 = 1 hour.
    long long d = m / 1440, h = m / 60 - 24 * d, r = m % 60;
    if (m < 60)
        return FormatText(szBuffer, iBufferSize, "%lld minutes", m);
    if (d == 0)
    {
        if (r != 0)
            return FormatText(szBuffer, iBufferSize, "%lld hours and %lld minutes", m / 60, r);
        return FormatText(szBuffer, iBufferSize, "%lld hours", m / 60);
    }
    // From one day on the odd minutes are dropped, so 1441 minutes read "1 days".
    if (d < 7)
    {
        if (h == 0)
            return FormatText(szBuffer, iBufferSize, "%lld days", d);
        return FormatText(szBuffer, iBufferSize, "%lld days and %lld hours", d, h);
    }
    // From one week on the hours are dropped too. 12 days and 5 hours read "1 weeks and 5 days".
    if (d % 7 != 0)
        return FormatText(szBuffer, iBufferSize, "%lld weeks and %lld days", d / 7, d % 7);
    return FormatText(szBuffer, iBufferSize, "%lld weeks", d / 7);
}

int FormatSecondsDuration(int64_t llSeconds, char* szBuffer, int iBufferSize)
{
    TRACE_FRAME("::FSD");
    TRACE_WATCH(llSeconds);
    long long s = llSeconds;
    if (s < 60)
        return FormatText(szBuffer, iBufferSize, "%lld seconds", s);
    // Whole minutes and spans of an hour or more go on to the minutes text, which loses the odd
    // seconds: 120 gives "2 minutes", 3725 gives "1 hours and 2 minutes".
    if (s < 3600 && s % 60 != 0)
        return FormatText(szBuffer, iBufferSize, "%lld minutes and %lld seconds", s / 60, s % 60);
    return FormatMinutesDuration(s / 60, szBuffer, iBufferSize);
}

int FormatSecondsDurationShort(int64_t llSeconds, char* szBuffer, int iBufferSize)
{
    TRACE_FRAME("::FSDS");
    TRACE_WATCH(llSeconds);
    long long s = llSeconds;
    // Unlike the long texts nothing is dropped. 788645 seconds split into 9 days, 3 hours, 4
    // minutes and 5 seconds, shown as "1w 2d 03:04:05".
    long long d = s / 86400, h = s / 3600 - 24 * d, m = s / 60 % 60, r = s % 60;
    if (s < 60)
        return FormatText(szBuffer, iBufferSize, "%llds", s);
    if (d == 0)
        return FormatText(szBuffer, iBufferSize, "%02lld:%02lld:%02lld", h, m, r);
    if (d < 7)
        return FormatText(szBuffer, iBufferSize, "%lldd %02lld:%02lld:%02lld", d, h, m, r);
    return FormatText(szBuffer, iBufferSize, "%lldw %lldd %02lld:%02lld:%02lld", d / 7, d % 7, h, m, r);
}
