#pragma once
// The recording targets: a folder of their own for the process's files, and
// the checks a finished set must pass whatever came in: an index of version
// 2 whose records lie in the media file in writing order and end with the
// end record.

#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/MediaIndexRecord.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace fuzzmedia
{
// A fresh folder for the process, removed when it ends: in memory (/dev/shm)
// where there is one, so the file targets run at thousands of inputs a
// second instead of waiting for a disk.
inline const std::string& ProcessFolder()
{
    static const std::string sFolder = [] {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error) &&
                                                   access("/dev/shm", W_OK | X_OK) == 0
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string sPattern = (base / "velvane-fuzz-XXXXXX").string();
        char* szMade = mkdtemp(sPattern.data());
        FUZZ_CHECK(szMade != nullptr);
        std::string sMade(szMade);
        static std::string sRemove = sMade;
        atexit([] {
            std::error_code error;
            std::filesystem::remove_all(sRemove, error);
        });
        return sMade;
    }();
    return sFolder;
}

// In one read: a byte-by-byte copy costs more than the target's own work.
inline std::vector<uint8_t> ReadAll(const std::string& sPath)
{
    std::ifstream file(sPath, std::ios::binary | std::ios::ate);
    if (!file)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(file.tellg(), 0)));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

inline void WriteAll(const std::string& sPath, const void* pData, size_t uiSize)
{
    std::ofstream file(sPath, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(pData), static_cast<std::streamsize>(uiSize));
}

// The finished set's index against its media file.
inline void CheckFinishedIndex(const std::string& sBase, const std::string& sMediaExtension)
{
    std::vector<uint8_t> index = ReadAll(sBase + ".mif");
    FUZZ_CHECK(index.size() >= 4 && (index.size() - 4) % 25 == 0);
    uint64_t ullMedia = std::filesystem::file_size(sBase + sMediaExtension);
    std::vector<SMediaIndexRecord> records;
    DecodeMediaIndexRecords(index.data() + 4, index.size() - 4, 2, records, 0);
    FUZZ_CHECK(!records.empty());
    FUZZ_CHECK(records.back().m_iKind == SMediaIndexRecord::KIND_END_OF_STREAM);
    FUZZ_CHECK(records.back().m_ullPosition <= ullMedia);
    uint64_t ullLast = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i)
    {
        const SMediaIndexRecord& record = records[i];
        FUZZ_CHECK(record.m_iKind != SMediaIndexRecord::KIND_END_OF_STREAM);
        FUZZ_CHECK(record.m_ullPosition + record.m_uiSize <= ullMedia);
        FUZZ_CHECK(record.m_ullPosition >= ullLast);
        ullLast = record.m_ullPosition;
    }
}

inline WideString Wide(const std::string& sText)
{
    return ToUtf16(sText);
}
} // namespace fuzzmedia
