#include "foundation/MemBlock.h"
#include "foundation/Paths.h"

#include <benchmark/benchmark.h>

// The general byte buffer grows by doubling: small appends cost a copy each.
static void BM_MemBlockAppend(benchmark::State& state)
{
    const int iChunk = static_cast<int>(state.range(0));
    char chunk[256] = {};
    for (auto _ : state)
    {
        CMemBlockPtr block;
        for (int i = 0; i < 4096; ++i)
            block.Write(chunk, iChunk);
        benchmark::DoNotOptimize(block.GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * iChunk);
}
BENCHMARK(BM_MemBlockAppend)->Arg(16)->Arg(256);

// The gate every relative path from a request passes.
static void BM_IsSafeRelativePath(benchmark::State& state)
{
    const WideString wstrPath = u"2024/03/07/12_00_00_1234_1.mp4";
    for (auto _ : state)
        benchmark::DoNotOptimize(IsSafeRelativePath(wstrPath));
}
BENCHMARK(BM_IsSafeRelativePath);
