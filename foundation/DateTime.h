#pragma once
// The calendar record carried through the service (recording folders, event
// histories, sleep schedules, the daily log, web forms), its conversion to and
// from seconds since 1970, month names, and the fixed date-time and duration
// texts. It reads no clock and carries no time zone: UTC unless a caller says
// local.

#include "foundation/WideText.h"

#include <cstdint>
#include <string>
#include <string_view>

struct SDateTime
{
    int32_t m_iYear = 0;    // valid 2013 to 2112
    int32_t m_iMonth = 0;   // 1 = January
    int32_t m_iDay = 0;     // 1 to 31, not checked against the month
    int32_t m_iHour = 0;
    int32_t m_iMinute = 0;
    int32_t m_iSecond = 0;

    static constexpr int32_t MIN_VALID_YEAR = 2013;
    static constexpr int32_t MAX_VALID_YEAR = 2112;
    // Length of the "YYYY/MM/DD hh:mm:ss" text.
    static constexpr int TEXT_LENGTH = 19;

    void Clear();
    bool IsEqual(const SDateTime& other) const;
    bool IsEarlier(const SDateTime& other) const;  // strictly before
    bool IsValid() const;
    int32_t GetSecondsOfDay() const { return m_iHour * 3600 + m_iMinute * 60 + m_iSecond; }
    int32_t GetMinutesOfDay() const { return m_iHour * 60 + m_iMinute; }
    bool SetTimeOfDay(int32_t iSecondsOfDay);  // false, unchanged, unless 0 to 86399

    // 0 for a month outside 1 to 12; a day past the month's end counts on
    // into the next month.
    int64_t ToSecondsSince1970() const;
    // Refuses a negative count (false, record unchanged): callers pass
    // unsigned wire values that must not turn into dates before 1970.
    bool FromSecondsSince1970(int64_t llSeconds);

    // "YYYY/MM/DD hh:mm:ss" and a zero byte; returns 19. A buffer of fewer
    // than 20 bytes gets an empty text (when it has room for one) and 0.
    int ToText(char* szBuffer, int iBufferSize) const;
    void ToString(std::string& text) const;
    // Replaces the text with "%04d/%02d/%02d %02d:%02d:%02d".
    void ToWideString(WideString& wstrText) const;
};

bool operator==(const SDateTime& a, const SDateTime& b);

// "January" to "December" for 1 to 12, "Undefined" for any other number.
const char16_t* GetMonthName(int iMonth);

// "YYYY/MM/DD hh:mm:ss" followed by anything; digits only, no range check.
// The record is changed only when the text is accepted.
bool ParseDateTimeText(WideStringView text, SDateTime* pDateTime);
// Exactly "YYYY-MM-DD" (web date inputs); the time becomes 00:00:00.
bool ParseDateText(std::string_view text, SDateTime* pDateTime);

// Duration texts (singular-blind: "1 minutes"). Each returns the FormatText
// result: the length, the buffer size for an exact fit, -1 when longer.
// "59 minutes", "1 hours and 1 minutes", "1 days and 1 hours", "1 weeks and 2 days".
int FormatMinutesDuration(int64_t llMinutes, char* szBuffer, int iBufferSize);
// "59 seconds", "1 minutes and 1 seconds", then the minutes text.
int FormatSecondsDuration(int64_t llSeconds, char* szBuffer, int iBufferSize);
// "59s", "01:01:01", "1d 01:01:01", "1w 1d 01:01:01".
int FormatSecondsDurationShort(int64_t llSeconds, char* szBuffer, int iBufferSize);
