/*
 * Times two non-inlined functions, one traced and one plain, in loops that feed each result into
 * the next call, so the difference between their times is the cost of tracing.
 */
#include "foundation/TraceFrame.h"

#include <benchmark/benchmark.h>

namespace
{
__attribute__((noinline)) int TracedCall(int iValue, const char* szName)
{
    TRACE_FRAME("B::Call");
    TRACE_WATCH(iValue);
    TRACE_WATCH(szName);
    benchmark::DoNotOptimize(iValue);
    return iValue + 1;
}

__attribute__((noinline)) int PlainCall(int iValue, const char* szName)
{
    benchmark::DoNotOptimize(iValue);
    // Nothing else here reads szName; this makes the compiler still produce the pointer, as the
    // watch does in TracedCall.
    benchmark::DoNotOptimize(szName);
    return iValue + 1;
}
}

// A function with its frame and two watched variables, against the same
// function without them.
static void BM_TraceFrameTwoVariables(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        i = TracedCall(i, "name");
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_TraceFrameTwoVariables);

static void BM_PlainCall(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        i = PlainCall(i, "name");
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_PlainCall);
