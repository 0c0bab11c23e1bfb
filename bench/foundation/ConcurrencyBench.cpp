// Speed of the concurrency runtime: the mutex, reference counts, the
// scheduler's heap and the safe stream buffer between two threads.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Streams.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace
{
class CCounted : public virtual ISticky
{
};

void CountTask(IScheduler*, void* pParameter, int32_t, bool*)
{
    ++*static_cast<int64_t*>(pParameter);
}

void NoTask(IScheduler*, void*, int32_t, bool*)
{
}
}

// Target: under 25 ns.
static void BM_MutexLockUnlockUncontended(benchmark::State& state)
{
    CMutualExclusion mutex;
    for (auto _ : state)
    {
        mutex.Lock(WAIT_INFINITE);
        mutex.Unlock();
    }
}
BENCHMARK(BM_MutexLockUnlockUncontended);

static void BM_MutexScopedGuard(benchmark::State& state)
{
    CMutualExclusion mutex;
    for (auto _ : state)
    {
        CMutualExclusionLock lock(mutex);
        benchmark::DoNotOptimize(lock.IsLocked());
    }
}
BENCHMARK(BM_MutexScopedGuard);

// Target: under 30 ns. Called through the interface, as holders do.
static void BM_ThreadObjectAddRefRelease(benchmark::State& state)
{
    auto* pObject = new AutoDeleteThreadObjectImpl<CCounted>();
    ISticky* pSticky = pObject;
    pSticky->AddRef();
    for (auto _ : state)
    {
        pSticky->AddRef();
        pSticky->Release();
    }
    pSticky->Release();
}
BENCHMARK(BM_ThreadObjectAddRefRelease);

// 1,000,000 tasks due at once, scheduled and then run by one polling thread.
static void BM_Scheduler1MTasksOnePoller(benchmark::State& state)
{
    constexpr int TASKS = 1000000;
    for (auto _ : state)
    {
        auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        pScheduler->AddRef();
        int64_t llRuns = 0;
        for (int i = 0; i < TASKS; ++i)
            pScheduler->Schedule(0, "bench", nullptr, CountTask, nullptr, &llRuns, i);
        while (llRuns < TASKS)
            pScheduler->Poll();
        pScheduler->Release();
    }
    state.SetItemsProcessed(state.iterations() * TASKS);
}
BENCHMARK(BM_Scheduler1MTasksOnePoller)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

// Schedule with the queue already holding n entries due later (random order),
// against a small queue: the heap keeps it O(log n).
static void BM_ScheduleAtQueueLength(benchmark::State& state)
{
    const int iQueued = static_cast<int>(state.range(0));
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    std::mt19937 random(1);
    for (int i = 0; i < iQueued; ++i)
        pScheduler->Schedule(3600000000LL + random() % 1000000000, "queued", nullptr, NoTask, nullptr, nullptr, i);
    for (auto _ : state)
        pScheduler->Schedule(3600000000LL + random() % 1000000000, "timed", nullptr, NoTask, nullptr, nullptr, 0);
    state.counters["queue"] = pScheduler->GetQueueLength();
    pScheduler->Release();
}
BENCHMARK(BM_ScheduleAtQueueLength)->Arg(100)->Arg(100000)->Iterations(2000)->Repetitions(5)->ReportAggregatesOnly();

namespace
{
// One writer thread and one reader thread move iTotal bytes in writes of
// iWriteSize through a buffer of iCapacity bytes.
void RunStreamPair(CSafeStreamBuffer* pBuffer, int64_t llTotal, int iWriteSize, int iReadSize)
{
    std::thread writer([=] {
        std::vector<uint8_t> block(iWriteSize, 0x5A);
        int64_t llWritten = 0;
        while (llWritten < llTotal)
        {
            const int iWrite = static_cast<int>(std::min<int64_t>(iWriteSize, llTotal - llWritten));
            int iDone = 0;
            while (iDone < iWrite)
            {
                const int n = pBuffer->Write(block.data() + iDone, iWrite - iDone);
                iDone += n;
                if (n == 0)
                    std::this_thread::yield();  // full: the reader makes room
            }
            llWritten += iWrite;
        }
        pBuffer->EndOfStream();
    });
    std::vector<uint8_t> sink(iReadSize);
    int64_t llRead = 0;
    for (int n; (n = pBuffer->Read(sink.data(), 1, iReadSize)) > 0;)
        llRead += n;
    writer.join();
    benchmark::DoNotOptimize(llRead);
}
}

// Target: at least 2 GB/s with 64 KiB blocks.
static void BM_SafeStreamBuffer64KiBBlocks(benchmark::State& state)
{
    constexpr int64_t TOTAL = 1LL << 30;
    for (auto _ : state)
    {
        auto* pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        pBuffer->AddRef();
        pBuffer->SetCapacity(1 << 20);
        RunStreamPair(pBuffer, TOTAL, 65536, 65536);
        pBuffer->Release();
    }
    state.SetBytesProcessed(state.iterations() * TOTAL);
}
BENCHMARK(BM_SafeStreamBuffer64KiBBlocks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Target: at least 5 million 100-byte writes per second, through a buffer the
// size of a TCP send queue.
static void BM_SafeStreamBuffer100ByteWrites(benchmark::State& state)
{
    constexpr int WRITES = 10000000;
    for (auto _ : state)
    {
        auto* pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        pBuffer->AddRef();
        pBuffer->SetCapacity(262144);
        RunStreamPair(pBuffer, static_cast<int64_t>(WRITES) * 100, 100, 65536);
        pBuffer->Release();
    }
    state.SetItemsProcessed(state.iterations() * WRITES);
}
BENCHMARK(BM_SafeStreamBuffer100ByteWrites)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// One thread alone: the cost of a 100-byte Write without a reader.
static void BM_SafeStreamBufferWriteAlone(benchmark::State& state)
{
    auto* pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    pBuffer->AddRef();
    pBuffer->SetCapacity(1 << 20);
    uint8_t block[100] = {};
    int i = 0;
    for (auto _ : state)
    {
        if (pBuffer->Write(block, 100) == 0 || ++i == 10000)
        {
            pBuffer->Reset();
            i = 0;
        }
    }
    pBuffer->Release();
}
BENCHMARK(BM_SafeStreamBufferWriteAlone);
