#pragma once
// Work items run side by side on a few threads, the calling one among them:
// for work that mostly waits for the disk (a file synced before it replaces
// the old one, a recording closed), where many waits at once take little
// longer than one.

#include "foundation/TraceFrame.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// fnEach(i) for each i below uiCount, each exactly once, on at most
// uiMostThreads threads and no more than one per uiItemsPerThread items;
// returns when all are done.
template <typename FEach>
void RunSideBySide(size_t uiCount, size_t uiMostThreads, size_t uiItemsPerThread, FEach&& fnEach)
{
    std::atomic<size_t> uiNext{0};
    const auto run = [&] {
        TRACE_FRAME("RunSideBySide");
        for (size_t i = uiNext++; i < uiCount; i = uiNext++)
            fnEach(i);
    };
    const size_t uiThreads = std::min(uiMostThreads, uiCount / std::max<size_t>(uiItemsPerThread, 1));
    std::vector<std::thread> threads;
    for (size_t t = 1; t < uiThreads; ++t)
        threads.emplace_back(run);
    run();
    for (std::thread& thread : threads)
        thread.join();
}
