/*
 * Times text formatting and UTF-8/UTF-16 conversion. Each format string runs twice with the same
 * arguments, once through FormatText and once through snprintf, so the two results can be read as
 * a pair. The conversion benchmarks share one generator of repeatable, mostly-ASCII text and
 * prepare their input before the timed loop, the UTF-16 ones by converting that text first. They
 * cover conversion into strings, conversion into buffers sized beforehand, and measuring the UTF-8
 * length alone.
 */
#include "foundation/Format.h"
#include "foundation/TextEncodings.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

namespace
{
// The same numeric formats through the project's formatter and through the
// C library, into the same buffer.
template <typename... TArgs>
void FormatPair(benchmark::State& state, bool bOurs, const char* szFormat, TArgs... args)
{
    // Both arms of the conditional below are compiled for each set of arguments, so a format and
    // its arguments must suit both formatters. The flag is tested on each pass for either one,
    // which adds the same cost to both.
    char buffer[256];
    for (auto _ : state)
    {
        int iLength = bOurs ? FormatText(buffer, sizeof(buffer), szFormat, args...)
                            : snprintf(buffer, sizeof(buffer), szFormat, args...);
        benchmark::DoNotOptimize(iLength);
        // DoNotOptimize keeps only the length alive; this makes the compiler treat the characters
        // in the buffer as used too.
        benchmark::ClobberMemory();
    }
}

void BM_Format_Int(benchmark::State& s) { FormatPair(s, true, "%d", 123456); }
void BM_Snprintf_Int(benchmark::State& s) { FormatPair(s, false, "%d", 123456); }
// The LL suffix matters: %lld reads a long long, and the arguments pass through the template with
// the type they have here.
void BM_Format_Int64(benchmark::State& s) { FormatPair(s, true, "%lld", -1234567890123LL); }
void BM_Snprintf_Int64(benchmark::State& s) { FormatPair(s, false, "%lld", -1234567890123LL); }
// Zero padding to eight digits: 0000BEEF.
void BM_Format_Hex(benchmark::State& s) { FormatPair(s, true, "%08X", 0xBEEFu); }
void BM_Snprintf_Hex(benchmark::State& s) { FormatPair(s, false, "%08X", 0xBEEFu); }
// Six padded fields in one call, giving 2024/03/09 07:05:59.
void BM_Format_Date(benchmark::State& s) { FormatPair(s, true, "%04d/%02d/%02d %02d:%02d:%02d", 2024, 3, 9, 7, 5, 59); }
void BM_Snprintf_Date(benchmark::State& s) { FormatPair(s, false, "%04d/%02d/%02d %02d:%02d:%02d", 2024, 3, 9, 7, 5, 59); }
void BM_Format_LogLine(benchmark::State& s) { FormatPair(s, true, "[%d] %s: %s [rt=%lld]\r\n", 3, "Status", "Started", 123456789LL); }
void BM_Snprintf_LogLine(benchmark::State& s) { FormatPair(s, false, "[%d] %s: %s [rt=%lld]\r\n", 3, "Status", "Started", 123456789LL); }
// Rounds to one decimal, 1234.6 KB; the width of 3 is a minimum and adds nothing here.
void BM_Format_Fixed(benchmark::State& s) { FormatPair(s, true, "%3.1f KB", 1234.5678); }
void BM_Snprintf_Fixed(benchmark::State& s) { FormatPair(s, false, "%3.1f KB", 1234.5678); }
// %g keeps six significant digits: 0.123457.
void BM_Format_General(benchmark::State& s) { FormatPair(s, true, "%g", 0.123456789); }
void BM_Snprintf_General(benchmark::State& s) { FormatPair(s, false, "%g", 0.123456789); }
void BM_Format_Location(benchmark::State& s) { FormatPair(s, true, "kzt:DeviceID=%d kzt:Latitude=%3.6f kzt:Longitude=%3.6f", 17, 52.520008, 13.404954); }
void BM_Snprintf_Location(benchmark::State& s) { FormatPair(s, false, "kzt:DeviceID=%d kzt:Latitude=%3.6f kzt:Longitude=%3.6f", 17, 52.520008, 13.404954); }

BENCHMARK(BM_Format_Int);
BENCHMARK(BM_Snprintf_Int);
BENCHMARK(BM_Format_Int64);
BENCHMARK(BM_Snprintf_Int64);
BENCHMARK(BM_Format_Hex);
BENCHMARK(BM_Snprintf_Hex);
BENCHMARK(BM_Format_Date);
BENCHMARK(BM_Snprintf_Date);
BENCHMARK(BM_Format_LogLine);
BENCHMARK(BM_Snprintf_LogLine);
BENCHMARK(BM_Format_Fixed);
BENCHMARK(BM_Snprintf_Fixed);
BENCHMARK(BM_Format_General);
BENCHMARK(BM_Snprintf_General);
BENCHMARK(BM_Format_Location);
BENCHMARK(BM_Snprintf_Location);

// Mostly-ASCII text: one accented letter in about every 64 characters.
std::string MostlyAsciiUtf8(size_t uiBytes)
{
    // The fixed seed gives the same text in each run, so results stay comparable.
    std::mt19937 random(1);
    std::string s;
    while (s.size() < uiBytes)
    {
        // The accented letter takes two bytes in UTF-8 and one unit in UTF-16. The other branch
        // yields codes 32 to 126, printable ASCII. A letter added at the last byte can make the
        // text one byte longer than asked.
        if (random() % 64 == 0)
            s += "\xc3\xa9";
        else
            s.push_back(char(' ' + random() % 95));
    }
    return s;
}

void BM_Utf8ToUtf16(benchmark::State& state)
{
    const std::string strText = MostlyAsciiUtf8(size_t(state.range(0)));
    WideString wstrOut;
    for (auto _ : state)
    {
        Utf8ToUtf16String(strText, wstrOut);
        benchmark::DoNotOptimize(wstrOut.data());
    }
    // Uses the real length of the text, which may be one byte above the argument.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(strText.size()));
}
// 256 bytes shows the cost per call, 64 KiB and 4 MiB the rate on long text.
BENCHMARK(BM_Utf8ToUtf16)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);

void BM_Utf16ToUtf8(benchmark::State& state)
{
    WideString wstrText;
    Utf8ToUtf16String(MostlyAsciiUtf8(size_t(state.range(0))), wstrText);
    // Declared outside the loop because its size is read afterwards; each pass converts the same
    // text, so that size holds for all of them.
    std::string strOut;
    for (auto _ : state)
    {
        Utf16ToUtf8String(wstrText, strOut);
        benchmark::DoNotOptimize(strOut.data());
    }
    // Counted in UTF-8 bytes, the same measure as the other direction.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(strOut.size()));
}
BENCHMARK(BM_Utf16ToUtf8)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);

// The buffer forms, without the string's allocation and zero fill.
void BM_Utf8ToUtf16Buffer(benchmark::State& state)
{
    const std::string strText = MostlyAsciiUtf8(size_t(state.range(0)));
    // UTF-16 never needs more units than UTF-8 has bytes: one to three bytes become one unit, four
    // become two. The length of the source is therefore enough, and the extra unit lies beyond the
    // size passed to the call.
    std::u16string wstrBuffer(strText.size() + 1, u'\0');
    for (auto _ : state)
    {
        int32_t iError;
        benchmark::DoNotOptimize(
            Utf8ToUtf16(strText.data(), int32_t(strText.size()), wstrBuffer.data(), int32_t(strText.size()), &iError));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(strText.size()));
}
BENCHMARK(BM_Utf8ToUtf16Buffer)->Arg(64 << 10);

void BM_Utf16ToUtf8Buffer(benchmark::State& state)
{
    WideString wstrText;
    Utf8ToUtf16String(MostlyAsciiUtf8(size_t(state.range(0))), wstrText);
    // Three bytes per unit is the worst case: a single unit needs at most three, and a surrogate
    // pair needs four for its two units.
    std::string strBuffer(wstrText.size() * 3 + 1, '\0');
    int32_t iBytes = 0;
    for (auto _ : state)
    {
        iBytes = Utf16ToUtf8(wstrText.data(), int32_t(wstrText.size()), strBuffer.data(), int32_t(strBuffer.size()));
        benchmark::DoNotOptimize(iBytes);
    }
    // The count returned by the last call stands for each pass, as the input does not change.
    state.SetBytesProcessed(int64_t(state.iterations()) * iBytes);
}
BENCHMARK(BM_Utf16ToUtf8Buffer)->Arg(64 << 10);
}

namespace
{
void BM_Utf8LengthOfUtf16(benchmark::State& state)
{
    WideString wstrText;
    Utf8ToUtf16String(MostlyAsciiUtf8(size_t(state.range(0))), wstrText);
    for (auto _ : state)
        benchmark::DoNotOptimize(Utf8LengthOfUtf16(wstrText.data(), int32_t(wstrText.size())));
    // Counted in UTF-16 units, so an accented letter adds one here but two in the UTF-8 byte
    // counts above.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wstrText.size()));
}
BENCHMARK(BM_Utf8LengthOfUtf16)->Arg(64 << 10);
}
