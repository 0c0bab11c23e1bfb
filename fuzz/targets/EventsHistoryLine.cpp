// Lines of an events history file, as a file's bytes: split into lines the
// way a load splits them, each line parsed. A parsed event writes one line
// with no raw control character before its CR LF, and when that line parses
// again it gives the same event.

#include "fuzz/HistoryFuzzSupport.h"
#include "storage/DeviceEventsHistory.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzhistory::ForEachHistoryLine(pData, uiSize, [](std::string_view svLine) {
        uint64_t ullTime = 0;
        SCaptureDeviceEvent event;
        if (!CDeviceEventsHistory::ParseEventLine(svLine, ullTime, event))
            return;
        std::string strWritten;
        if (!CDeviceEventsHistory::FormatEventLine(ullTime, event, strWritten))
            return;
        FUZZ_CHECK(strWritten.size() > 2 && strWritten.compare(strWritten.size() - 2, 2, "\r\n") == 0);
        for (size_t i = 0; i + 2 < strWritten.size(); ++i)
        {
            const unsigned char c = static_cast<unsigned char>(strWritten[i]);
            FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        }
        uint64_t ullBack = 0;
        SCaptureDeviceEvent back;
        if (CDeviceEventsHistory::ParseEventLine(std::string_view(strWritten).substr(0, strWritten.size() - 2), ullBack,
                                                 back))
        {
            FUZZ_CHECK(ullBack == ullTime);
            FUZZ_CHECK(back.IsSameEvent(event));
            FUZZ_CHECK(back.Comment == event.Comment);
        }
    });
    return 0;
}
