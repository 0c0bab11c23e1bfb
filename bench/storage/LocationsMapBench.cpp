// The locations map on the road of every location packet: storing a fix for
// one of 1,000 devices and reading a device's last fix, alone and with four
// threads storing at once.

#include "records/DeviceLocationsMap.h"

#include <benchmark/benchmark.h>

namespace
{
CDeviceLocationsMap g_Map;

void BM_SetDeviceLocation(benchmark::State& state)
{
    SLocationFix fix;
    fix.m_uiFlags = LOCATION_MAP_FLAG_POSITION;
    int32_t i = static_cast<int32_t>(state.thread_index()) * 7919;
    bool bCreated = false;
    for (auto _ : state)
    {
        fix.m_iDeviceID = 1 + i % 1000;
        fix.m_dLatitude = i * 1e-6;
        g_Map.SetDeviceLocation(fix, bCreated);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetDeviceLocation)->Threads(1)->Threads(4)->UseRealTime();

void BM_GetLastLocation(benchmark::State& state)
{
    SLocationFix fix;
    bool bCreated = false;
    for (int32_t i = 1; i <= 1000; ++i)
    {
        fix.m_iDeviceID = i;
        g_Map.SetDeviceLocation(fix, bCreated);
    }
    int32_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(g_Map.GetLastLocation(1 + i % 1000, fix));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLastLocation);
} // namespace
