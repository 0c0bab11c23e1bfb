// An index file's bytes, read as a ".mif" (its version header first) and as
// a headerless ".index": the walk takes only whole records, never more than
// the file holds or the cap allows, and each record written back in its
// version gives the bytes it came from.

#include "foundation/FileAccess.h"
#include "fuzz/MediaFuzzSupport.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    const std::string sBase = fuzzmedia::ProcessFolder() + "/index";
    for (const char* szExtension : {".mif", ".index"})
    {
        std::filesystem::remove(sBase + ".mif");
        std::filesystem::remove(sBase + ".index");
        fuzzmedia::WriteAll(sBase + szExtension, pData, uiSize);
        CFileAccess file;
        int32_t iVersion = -1;
        if (!OpenMediaIndexFile(fuzzmedia::Wide(sBase), file, iVersion))
        {
            FUZZ_CHECK(std::strcmp(szExtension, ".mif") == 0);
            continue;
        }
        FUZZ_CHECK(iVersion >= 0 && iVersion <= 2);
        const uint64_t ullCount = SMediaIndexRecord::GetRecordCount(iVersion, uiSize);
        std::vector<SMediaIndexRecord> records;
        const bool bAll = ReadMediaIndexRecords(&file, iVersion, records, 1000);
        FUZZ_CHECK(records.size() == std::min<uint64_t>(ullCount, 1000));
        FUZZ_CHECK(bAll == (ullCount <= 1000));
        const size_t uiRecord = static_cast<size_t>(SMediaIndexRecord::GetRecordSize(iVersion));
        const uint8_t* pRecords = pData + SMediaIndexRecord::GetHeaderSize(iVersion);
        for (size_t i = 0; i < records.size(); ++i)
        {
            uint8_t encoded[SMediaIndexRecord::MAX_RECORD_SIZE];
            FUZZ_CHECK(records[i].Encode(encoded) == static_cast<int32_t>(uiRecord));
            FUZZ_CHECK(std::memcmp(encoded, pRecords + i * uiRecord, uiRecord) == 0);
        }
        // The same walk over the bytes in memory.
        std::vector<SMediaIndexRecord> decoded;
        DecodeMediaIndexRecords(pRecords, uiSize - SMediaIndexRecord::GetHeaderSize(iVersion), iVersion, decoded,
                                1000);
        FUZZ_CHECK(decoded.size() == records.size());
    }
    return 0;
}
