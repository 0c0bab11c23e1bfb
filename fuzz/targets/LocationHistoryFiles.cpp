// The location files of a recording's folder as a playback reads them for a
// viewer: "ServerLocations.txt", "DeviceLocations_<id>.txt" and
// "LocationsLog_*.txt" files of any content. The input is a device byte,
// a count byte of files (up to 4), each file as a kind byte (0 the server's,
// 1 the device's, 2 a day's log, 3 another text file), a 16-bit length and
// its bytes, then the play times asked for, as 32-bit seconds after
// 2024/03/05 00:00 local time. Beyond "no crash": asked the same time
// twice, the reader gives nothing new the second time, and it never holds
// more files than the folder's location files.

#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "fuzz/HistoryFuzzSupport.h"
#include "fuzz/MediaFuzzSupport.h"
#include "messaging/context/BinaryPacketFields.h"
#include "storage/LocationHistoryReader.h"

#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 65536)
        return 0;
    fuzzhistory::UseHistoryTimeZone();
    static const uint64_t s_ullBase = [] {
        uint64_t ullTime = 0;
        SDateTime start{2024, 3, 5, 0, 0, 0};
        FUZZ_CHECK(LocalDateTimeToFileTime(ullTime, start));
        return ullTime;
    }();
    CFuzzInput input(pData, uiSize);
    const int32_t iDevice = 1 + input.TakeByte() % 16;
    const std::string sFolder = fuzzmedia::ProcessFolder() + "/locations";
    std::filesystem::remove_all(sFolder);
    std::filesystem::create_directories(sFolder);
    const int iFiles = input.TakeByte() % 5;
    int iLocationFiles = 0;
    for (int i = 0; i < iFiles; ++i)
    {
        const uint8_t byKind = input.TakeByte() % 4;
        const std::string_view svBytes = input.TakeBytes(input.TakeUInt16());
        std::string sName;
        switch (byKind)
        {
        case 0: sName = "ServerLocations.txt"; break;
        case 1: sName = "DeviceLocations_" + std::to_string(iDevice) + ".txt"; break;
        case 2: sName = "LocationsLog_2024_03_0" + std::to_string(i + 1) + ".txt"; break;
        default: sName = "Notes_" + std::to_string(i) + ".txt"; break;
        }
        if (!std::filesystem::exists(sFolder + "/" + sName) && byKind != 3)
            ++iLocationFiles;
        fuzzmedia::WriteAll(sFolder + "/" + sName, svBytes.data(), svBytes.size());
    }
    {
        CLocationHistoryReader reader;
        const bool bOpened = reader.Open(ToUtf16(sFolder), iDevice);
        FUZZ_CHECK(bOpened == (reader.GetFilesCount() > 0));
        FUZZ_CHECK(reader.GetFilesCount() <= iLocationFiles);
        for (int iQuery = 0; iQuery < 64 && input.Remaining() >= 4; ++iQuery)
        {
            const uint64_t ullTime = s_ullBase + static_cast<uint64_t>(input.TakeUInt32()) * 10000000ull;
            SLocationFix location{};
            reader.FindNearestLocation(ullTime, location);
            SLocationFix again{};
            FUZZ_CHECK(!reader.FindNearestLocation(ullTime, again));
        }
        reader.Close();
    }
    std::filesystem::remove_all(sFolder);
    return 0;
}
