// JSON parse and write of a 20 MB array of objects, side by side with another
// JSON library on the same text in one run.

#include "documents/JSON.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace
{

// A deterministic array of device records, about 20 MB of text.
const std::string& BenchmarkText()
{
    static const std::string s_Text = [] {
        std::string s = "[";
        uint64_t ullState = 7;
        auto Next = [&ullState] {
            ullState = ullState * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<uint32_t>(ullState >> 33);
        };
        static const char* s_Names[] = {"Front gate", "Warehouse \\u00e9ast", "Truck 12", "Drone \\\"Kite\\\"",
                                        "Lobby cam", "Parking/level 2"};
        for (int i = 0; s.size() < 20 * 1000 * 1000; ++i)
        {
            if (i)
                s += ",";
            s += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + s_Names[Next() % 6] + " " +
                 std::to_string(Next() % 1000) + "\",\"lat\":" + std::to_string(-90.0 + (Next() % 18000000) / 100000.0) +
                 ",\"lon\":" + std::to_string(-180.0 + (Next() % 36000000) / 100000.0) +
                 ",\"speed\":" + std::to_string((Next() % 2000) / 10.0) + ",\"online\":" +
                 (Next() % 2 ? "true" : "false") + ",\"battery\":" + std::to_string(Next() % 101) +
                 ",\"channels\":[" + std::to_string(Next() % 4) + "," + std::to_string(Next() % 4) +
                 "],\"status\":{\"recording\":" + (Next() % 2 ? "true" : "false") + ",\"level\":\"" +
                 (Next() % 3 ? "ok" : "warning") + "\",\"events\":" + std::to_string(Next() % 100000) + "}}";
        }
        s += "]";
        return s;
    }();
    return s_Text;
}

void BM_JSONParse_Velvane(benchmark::State& state)
{
    const std::string& sText = BenchmarkText();
    for (auto _ : state)
    {
        CJSONObjectPtr value;
        bool bParsed = value.ParseUtf8(sText.data(), static_cast<int32_t>(sText.size()));
        if (!bParsed)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value.Get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sText.size()));
}

void BM_JSONParse_Nlohmann(benchmark::State& state)
{
    const std::string& sText = BenchmarkText();
    for (auto _ : state)
    {
        nlohmann::json value = nlohmann::json::parse(sText);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sText.size()));
}

void BM_JSONWrite_Velvane(benchmark::State& state)
{
    const std::string& sText = BenchmarkText();
    CJSONObjectPtr value;
    if (!value.ParseUtf8(sText.data(), static_cast<int32_t>(sText.size())))
        state.SkipWithError("parse failed");
    size_t uiWritten = 0;
    for (auto _ : state)
    {
        std::string sOut;
        value.ToUtf8Text(sOut);
        uiWritten = sOut.size();
        benchmark::DoNotOptimize(sOut.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(uiWritten));
    state.counters["text_MB"] = static_cast<double>(uiWritten) / 1e6;
}

void BM_JSONWrite_Nlohmann(benchmark::State& state)
{
    const std::string& sText = BenchmarkText();
    nlohmann::json value = nlohmann::json::parse(sText);
    size_t uiWritten = 0;
    for (auto _ : state)
    {
        std::string sOut = value.dump();
        uiWritten = sOut.size();
        benchmark::DoNotOptimize(sOut.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(uiWritten));
    state.counters["text_MB"] = static_cast<double>(uiWritten) / 1e6;
}

} // namespace

BENCHMARK(BM_JSONParse_Velvane)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_JSONParse_Nlohmann)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_JSONWrite_Velvane)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_JSONWrite_Nlohmann)->Unit(benchmark::kMillisecond)->MinTime(3);
