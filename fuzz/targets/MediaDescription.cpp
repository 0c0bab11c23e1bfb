// A recording's description ("<base>.mfd") as any bytes: the summary, the
// media extension and the stored-file identification read it without a
// crash, and what they accept stays within its rules (a file type of the
// table, an extension that names a file beside the description).

#include "foundation/Paths.h"
#include "fuzz/MediaFuzzSupport.h"
#include "storage/MediaCatalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    const std::string sBase = fuzzmedia::ProcessFolder() + "/09_05_03_0042_1";
    fuzzmedia::WriteAll(sBase + ".mfd", pData, uiSize);
    fuzzmedia::WriteAll(sBase + ".mif", "\x02\0\0\0", 4);
    const WideString wsBase = fuzzmedia::Wide(sBase);
    SMediaFileSummary summary;
    if (GetMediaFileSummary(wsBase, summary, nullptr))
    {
        FUZZ_CHECK(summary.m_iMediaFileType >= 0 && summary.m_iMediaFileType <= 10);
        FUZZ_CHECK(summary.m_iDeviceID >= 0);
        FUZZ_CHECK(summary.m_iDuration >= 0 && summary.m_iDuration < 86400);
    }
    WideString wsExtension;
    if (ReadMediaFileExtension(wsBase, wsExtension))
    {
        FUZZ_CHECK(wsExtension.size() >= 2 && wsExtension[0] == u'.');
        FUZZ_CHECK(IsPlainFileName(u"09_05_03_0042_1" + wsExtension));
    }
    int32_t iDeviceID = -1;
    int32_t iOperation = -1;
    if (IdentifyServerFile(wsBase + u".mp4", iDeviceID, iOperation))
        FUZZ_CHECK(iOperation == FILE_OPERATION_RECORDING);
    return 0;
}
