// Date texts of web forms and stored records, and the duration texts made
// from numbers that peers send. The input is a selector, a buffer size, a
// number, then the text. A date read writes back to the text it came from;
// durations never overrun their buffer.

#include "foundation/DateTime.h"
#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 16))
        return 0;
    CFuzzInput input(pData, uiSize);
    const uint8_t ucSelector = input.TakeByte();
    const int iBufferSize = input.TakeByte();
    const int64_t llNumber = (int64_t)input.TakeUInt64();
    const std::string_view svText = input.TakeRest();

    SDateTime dateTime;
    dateTime.m_iYear = 7;
    if (ParseDateTimeText(ToUtf16(svText), &dateTime))
    {
        // Digits only, so the fields have at most their digits' values.
        FUZZ_CHECK(dateTime.m_iYear >= 0 && dateTime.m_iYear <= 9999);
        FUZZ_CHECK(dateTime.m_iMonth >= 0 && dateTime.m_iMonth <= 99);
        std::string sBack;
        dateTime.ToString(sBack);
        FUZZ_CHECK(sBack.size() == SDateTime::TEXT_LENGTH);
        FUZZ_CHECK(svText.substr(0, SDateTime::TEXT_LENGTH) == sBack);
    }
    else
        FUZZ_CHECK(dateTime.m_iYear == 7);
    SDateTime day;
    if (ParseDateText(svText, &day))
    {
        FUZZ_CHECK(svText.size() == 10);
        FUZZ_CHECK(day.m_iHour == 0 && day.m_iMinute == 0 && day.m_iSecond == 0);
    }
    if (dateTime.m_iYear != 7)
    {
        const int64_t llSeconds = dateTime.ToSecondsSince1970();
        SDateTime back;
        if (back.FromSecondsSince1970(llSeconds) && dateTime.IsValid())
            FUZZ_CHECK(back.ToSecondsSince1970() == llSeconds);
    }

    std::vector<char> buffer((size_t)iBufferSize + 1, '\x7F');
    int iResult;
    switch (ucSelector % 3)
    {
    case 0:
        iResult = FormatMinutesDuration(llNumber, buffer.data(), iBufferSize);
        break;
    case 1:
        iResult = FormatSecondsDuration(llNumber, buffer.data(), iBufferSize);
        break;
    default:
        iResult = FormatSecondsDurationShort(llNumber, buffer.data(), iBufferSize);
        break;
    }
    FUZZ_CHECK(iResult >= -1 && iResult <= iBufferSize);
    FUZZ_CHECK(buffer[(size_t)iBufferSize] == '\x7F');
    if (iResult >= 0 && iResult < iBufferSize)
        FUZZ_CHECK(strlen(buffer.data()) == (size_t)iResult);
    SDateTime fromNumber;
    if (fromNumber.FromSecondsSince1970(llNumber))
    {
        char szText[SDateTime::TEXT_LENGTH + 1];
        fromNumber.ToText(szText, sizeof(szText));
    }
    return 0;
}
