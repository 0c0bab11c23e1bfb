// TAR of a 1 GB folder tree into a file, beside GNU tar's "tar cf" of the
// same tree.

#include "documents/TarFileWriter.h"

#include "foundation/FileAccess.h"
#include "foundation/TextEncodings.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

std::string BenchFolder()
{
    return "/tmp/velvane-tar-bench-" + std::to_string(getpid());
}

// 10 folders of 10 sub-folders, each with 10 files of 1 MB and a few small
// ones: about 1 GB in 1300 files.
const std::string& TreeRoot()
{
    static const std::string s_Root = [] {
        std::string sRoot = BenchFolder() + "/tree";
        std::filesystem::create_directories(sRoot);
        std::string sBlock(1 << 20, '\0');
        uint64_t ullState = 5;
        for (char& c : sBlock)
        {
            ullState = ullState * 6364136223846793005ULL + 1442695040888963407ULL;
            c = static_cast<char>(ullState >> 56);
        }
        for (int i = 0; i < 10; ++i)
        {
            for (int j = 0; j < 10; ++j)
            {
                std::string sFolder = sRoot + "/day" + std::to_string(i) + "/device" + std::to_string(j);
                std::filesystem::create_directories(sFolder);
                for (int k = 0; k < 10; ++k)
                {
                    sBlock[0] = static_cast<char>(i * 100 + j * 10 + k);
                    std::ofstream(sFolder + "/rec" + std::to_string(k) + ".mp4", std::ios::binary)
                        .write(sBlock.data(), static_cast<std::streamsize>(sBlock.size()));
                }
                for (int k = 0; k < 3; ++k)
                    std::ofstream(sFolder + "/rec" + std::to_string(k) + ".xml") << "<kzt:Recording/>";
            }
        }
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(BenchFolder(), error);
        });
        return sRoot;
    }();
    return s_Root;
}

uint64_t TreeBytes()
{
    uint64_t ullBytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TreeRoot()))
        if (entry.is_regular_file())
            ullBytes += entry.file_size();
    return ullBytes;
}

void BM_Tar_Velvane(benchmark::State& state)
{
    const std::string& sRoot = TreeRoot();
    std::string sTar = BenchFolder() + "/ours.tar";
    for (auto _ : state)
    {
        CFileAccess target;
        if (!target.Open(ToUtf16(sTar), FILE_MODE_CREATE, false))
            state.SkipWithError("open failed");
        CTarFileWriter tar;
        tar.SetWriter(&target);
        if (!tar.Add(ToUtf16(sRoot), u"", true, false))
            state.SkipWithError("add failed");
        tar.Close();
        target.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes()));
    std::remove(sTar.c_str());
}

void BM_Tar_GnuTar(benchmark::State& state)
{
    const std::string& sRoot = TreeRoot();
    std::string sTar = BenchFolder() + "/gnu.tar";
    std::string sCommand = "tar cf '" + sTar + "' -C '" + sRoot + "' .";
    for (auto _ : state)
    {
        if (std::system(sCommand.c_str()) != 0)
            state.SkipWithError("tar failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes()));
    std::remove(sTar.c_str());
}

} // namespace

BENCHMARK(BM_Tar_Velvane)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Tar_GnuTar)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
