#pragma once
// The history line targets: a file's bytes are split into lines the way a
// load splits them, in the zone the history tests use, so local times that
// fall in a change of the clock are reached.

#include "fuzz/FuzzSupport.h"
#include "storage/HistoryLogFile.h"

#include <cstdlib>
#include <ctime>
#include <string_view>

namespace fuzzhistory
{
// The zone the history tests use, set once per process.
inline void UseHistoryTimeZone()
{
    static const bool bZone = [] {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        return true;
    }();
    (void)bZone;
}

// Calls fnLine(line) for each line of the input, its CR LF taken off; every
// line keeps within the length limit of a history line.
template <typename FLine>
void ForEachHistoryLine(const uint8_t* pData, size_t uiSize, FLine fnLine)
{
    if (uiSize > (1 << 16))
        return;
    UseHistoryTimeZone();
    std::string_view svRest(reinterpret_cast<const char*>(pData), uiSize);
    std::string_view svLine;
    while (CHistoryLogFile::SplitLine(svRest, svLine))
    {
        FUZZ_CHECK(svLine.size() + 2 <= static_cast<size_t>(HISTORY_MAX_LINE_BYTES));
        fnLine(svLine);
    }
}
} // namespace fuzzhistory
