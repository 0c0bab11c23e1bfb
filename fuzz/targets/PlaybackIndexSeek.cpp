// A stored recording's index as the playback agent reads it, searched by
// second. Input: a version byte (0 gives a ".index" without times, else a
// version-2 ".mif"), a 32-bit second to seek, a 32-bit frame to position at,
// then index records of 25 bytes (fewer for the last, cut short).
// Beyond "no crash": a seek lands inside the index, on a frame of the asked
// second when the times never go back and some frame has that second; the
// agent never allocates for frames beyond the media file.

#include "foundation/RefCounted.h"
#include "fuzz/FuzzSupport.h"
#include "transfer/PlaybackAgent.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
const std::string& Folder()
{
    static std::string strFolder = [] {
        char szTemplate[] = "/tmp/velvane-fuzz-playback-XXXXXX";
        const char* szMade = mkdtemp(szTemplate);
        return std::string(szMade ? szMade : "/tmp") + "/";
    }();
    return strFolder;
}

void Write(const std::string& strName, const std::string& strBytes)
{
    std::ofstream(Folder() + strName, std::ios::binary | std::ios::trunc) << strBytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    CFuzzInput input(pData, uiSize);
    const bool bTimed = input.TakeByte() != 0;
    const int32_t iSecond = static_cast<int32_t>(input.TakeUInt32());
    const int32_t iFrame = static_cast<int32_t>(input.TakeUInt32());
    const std::string_view records = input.TakeBytes(input.Remaining());
    Write("rec.mfd", "<?xml version=\"1.0\"?><kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\">"
                     "<kzt:MediaFileExtension>.bin</kzt:MediaFileExtension><kzt:DeviceID>5</kzt:DeviceID>"
                     "<kzt:StartingTime>2026/03/01 10:00:00</kzt:StartingTime>"
                     "<kzt:VideoChannel kzt:Index=\"0\"><kzt:Bitrate>100000</kzt:Bitrate>"
                     "<kzt:FrameRate>25</kzt:FrameRate></kzt:VideoChannel></kzt:MediaFileDescription>");
    Write("rec.bin", std::string(4096, 'm'));
    unlink((Folder() + "rec.mif").c_str());
    unlink((Folder() + "rec.index").c_str());
    if (bTimed)
        Write("rec.mif", std::string("\x02\0\0\0", 4) + std::string(records));
    else
        Write("rec.index", std::string(records));

    // Sorted times and the frames of the asked second, for the check below.
    const size_t uiRecordSize = bTimed ? 25 : 5;
    const size_t uiCount = records.size() / uiRecordSize;
    bool bSorted = true;
    bool bSecondPresent = false;
    uint64_t ullFirst = 0;
    uint64_t ullPrevious = 0;
    for (size_t i = 0; bTimed && i < uiCount; ++i)
    {
        uint64_t ullTime = 0;
        memcpy(&ullTime, records.data() + i * uiRecordSize, 8);
        if (i == 0)
            ullFirst = ullTime;
        if (i > 0 && ullTime < ullPrevious)
            bSorted = false;
        ullPrevious = ullTime;
        if (iSecond >= 0 && ullTime / 1000000 == ullFirst / 1000000 + static_cast<uint64_t>(iSecond))
            bSecondPresent = true;
    }

    CPlaybackAgent* pAgent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>();
    pAgent->AddRef();
    pAgent->SetMonitorsChain(u"3,4");
    std::u16string wsFolder(Folder().begin(), Folder().end());
    if (pAgent->Initialize(u"", wsFolder, u"rec"))
    {
        FUZZ_CHECK(pAgent->GetRecordCount() == static_cast<int32_t>(uiCount));
        if (pAgent->FindTime(iSecond))
        {
            const int32_t iFound = pAgent->GetFrameNumber();
            FUZZ_CHECK(bTimed && iSecond >= 0);
            FUZZ_CHECK(iFound >= 0 && static_cast<size_t>(iFound) < uiCount);
            if (bSorted && bSecondPresent && iSecond > 0)
            {
                uint64_t ullTime = 0;
                memcpy(&ullTime, records.data() + static_cast<size_t>(iFound) * uiRecordSize, 8);
                FUZZ_CHECK(ullTime / 1000000 == ullFirst / 1000000 + static_cast<uint64_t>(iSecond));
            }
        }
        if (pAgent->SetPosition(1, iFrame, true))
            FUZZ_CHECK(iFrame >= 0 && static_cast<size_t>(iFrame) < uiCount && pAgent->GetFrameNumber() == iFrame);
    }
    pAgent->Close();
    pAgent->Release();
    return 0;
}
