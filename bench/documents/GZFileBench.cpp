// CGZFile writing at level 6 and reading, side by side with zlib's own gzip
// file functions on the same 200 MB input.

#include "documents/GZFile.h"

#include "foundation/FileAccess.h"
#include "foundation/TextEncodings.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

constexpr size_t g_uiInputSize = 200 * 1000 * 1000;
constexpr int g_iPiece = 64 * 1024;

// Log-like text with some binary noise, about 4:1 at level 6.
const std::string& BenchmarkInput()
{
    static const std::string s_Input = [] {
        static const char* s_Words[] = {"device ", "12654 ", "stream ", "KZT ", "recording\n", "monitor ",
                                        "2024/03/07 ", "lat=51.5072 ", "lon=-0.1276 ", "channel 2 "};
        std::string s;
        s.reserve(g_uiInputSize);
        uint64_t ullState = 3;
        while (s.size() < g_uiInputSize)
        {
            ullState = ullState * 6364136223846793005ULL + 1442695040888963407ULL;
            uint32_t uiRandom = static_cast<uint32_t>(ullState >> 33);
            if (uiRandom % 8 == 0)
                s += static_cast<char>(uiRandom >> 8);
            else
                s += s_Words[(uiRandom >> 4) % 10];
        }
        s.resize(g_uiInputSize);
        return s;
    }();
    return s_Input;
}

std::string TempPath(const char* szName)
{
    return std::string("/tmp/velvane-bench-") + std::to_string(getpid()) + "-" + szName;
}

void BM_GZWrite_Velvane(benchmark::State& state)
{
    const std::string& sInput = BenchmarkInput();
    std::string sPath = TempPath("ours.gz");
    for (auto _ : state)
    {
        CGZFile file;
        if (!file.Open(ToUtf16(sPath), FILE_MODE_CREATE, true))
            state.SkipWithError("open failed");
        for (size_t uiPos = 0; uiPos < sInput.size(); uiPos += g_iPiece)
            file.Write(sInput.data() + uiPos, static_cast<int>(std::min<size_t>(g_iPiece, sInput.size() - uiPos)));
        if (!file.Close())
            state.SkipWithError("close failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sInput.size()));
    std::remove(sPath.c_str());
}

void BM_GZWrite_Zlib(benchmark::State& state)
{
    const std::string& sInput = BenchmarkInput();
    std::string sPath = TempPath("zlib.gz");
    for (auto _ : state)
    {
        gzFile file = gzopen(sPath.c_str(), "wb6");
        if (!file)
            state.SkipWithError("open failed");
        for (size_t uiPos = 0; uiPos < sInput.size(); uiPos += g_iPiece)
            gzwrite(file, sInput.data() + uiPos, static_cast<unsigned>(std::min<size_t>(g_iPiece, sInput.size() - uiPos)));
        if (gzclose(file) != Z_OK)
            state.SkipWithError("close failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sInput.size()));
    std::remove(sPath.c_str());
}

// The compressed input both readers read.
const std::string& CompressedFile()
{
    static const std::string s_Path = [] {
        std::string sPath = TempPath("input.gz");
        const std::string& sInput = BenchmarkInput();
        gzFile file = gzopen(sPath.c_str(), "wb6");
        gzwrite(file, sInput.data(), static_cast<unsigned>(sInput.size()));
        gzclose(file);
        std::atexit([] { std::remove(TempPath("input.gz").c_str()); });
        return sPath;
    }();
    return s_Path;
}

void BM_GZRead_Velvane(benchmark::State& state)
{
    const std::string& sPath = CompressedFile();
    std::vector<char> buffer(g_iPiece);
    size_t uiTotal = 0;
    for (auto _ : state)
    {
        CGZFile file;
        if (!file.Open(ToUtf16(sPath), FILE_MODE_READ, true))
            state.SkipWithError("open failed");
        uiTotal = 0;
        int iRead;
        while ((iRead = file.Read(buffer.data(), g_iPiece)) > 0)
            uiTotal += static_cast<size_t>(iRead);
        if (uiTotal != g_uiInputSize || file.GetStreamError() != GZ_ERROR_END)
            state.SkipWithError("wrong content");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uiTotal));
}

void BM_GZRead_Zlib(benchmark::State& state)
{
    const std::string& sPath = CompressedFile();
    std::vector<char> buffer(g_iPiece);
    size_t uiTotal = 0;
    for (auto _ : state)
    {
        gzFile file = gzopen(sPath.c_str(), "rb");
        if (!file)
            state.SkipWithError("open failed");
        uiTotal = 0;
        int iRead;
        while ((iRead = gzread(file, buffer.data(), g_iPiece)) > 0)
            uiTotal += static_cast<size_t>(iRead);
        gzclose(file);
        if (uiTotal != g_uiInputSize)
            state.SkipWithError("wrong content");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uiTotal));
}

} // namespace

BENCHMARK(BM_GZWrite_Velvane)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GZWrite_Zlib)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GZRead_Velvane)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GZRead_Zlib)->Unit(benchmark::kMillisecond)->Iterations(5);
