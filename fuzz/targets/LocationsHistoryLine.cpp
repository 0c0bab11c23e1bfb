// Lines of a locations history file, as a file's bytes: split into lines the
// way a load splits them, each line parsed. A line never holds its CR LF or
// passes the length limit; a parsed location writes a line that parses again
// to the same location and the same line.

#include "fuzz/HistoryFuzzSupport.h"
#include "storage/DeviceLocationsHistory.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzhistory::ForEachHistoryLine(pData, uiSize, [](std::string_view svLine) {
        FUZZ_CHECK(svLine.find("\r\n") == std::string_view::npos);
        SLocationEntry entry;
        if (!CDeviceLocationsHistory::ParseLocationLine(svLine, entry))
            return;
        FUZZ_CHECK(entry.m_Location.m_uiFlags & LOCATION_FLAG_FROM_FILE);
        FUZZ_CHECK(entry.m_ullTime != 0);
        std::string strWritten;
        if (!CDeviceLocationsHistory::FormatLocationLine(entry, strWritten))
            return;
        FUZZ_CHECK(strWritten.size() >= 2 && strWritten.compare(strWritten.size() - 2, 2, "\r\n") == 0);
        FUZZ_CHECK(strWritten.find("\r\n") == strWritten.size() - 2);
        SLocationEntry back;
        FUZZ_CHECK(CDeviceLocationsHistory::ParseLocationLine(
            std::string_view(strWritten).substr(0, strWritten.size() - 2), back));
        FUZZ_CHECK(back.m_Location.m_iDeviceID == entry.m_Location.m_iDeviceID);
        std::string strAgain;
        FUZZ_CHECK(CDeviceLocationsHistory::FormatLocationLine(back, strAgain));
        FUZZ_CHECK(strAgain == strWritten);
    });
    return 0;
}
