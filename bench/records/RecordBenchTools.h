#pragma once
// The two loops every record benchmark compares: the XML library alone (a
// message text parsed and put out again) and a record's round trip (written
// into a message, put out, parsed, read into a new record).

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"

#include <benchmark/benchmark.h>

#include <string>

namespace records_bench
{
// The text of a "kzt:Message" holding the record.
template <typename TRecord>
std::string MessageText(TRecord& record)
{
    CXMLDocument document;
    record.Write(document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
    std::string sText;
    document.SaveToUtf8Text(sText);
    return sText;
}

inline void RunParseAndWrite(benchmark::State& state, const std::string& sText)
{
    std::string sOut;
    for (auto _ : state)
    {
        CXMLDocument document;
        CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        document.SaveToUtf8Text(sOut);
        benchmark::DoNotOptimize(root);
        benchmark::DoNotOptimize(sOut.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sText.size()));
}

// Fails the benchmark when the text read back differs from the record's.
template <typename TRecord>
void RunRoundTrip(benchmark::State& state, TRecord& record)
{
    const std::string sText = MessageText(record);
    std::string sOut;
    for (auto _ : state)
    {
        CXMLDocument output;
        record.Write(output.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
        output.SaveToUtf8Text(sOut);
        CXMLDocument input;
        CXMLElement root = input.LoadFromUtf8Text(sOut.data(), static_cast<int32_t>(sOut.size()));
        TRecord received;
        received.Read(root.GetFirstChild());
        benchmark::DoNotOptimize(&received);
    }
    if (sOut != sText)
        state.SkipWithError("the round trip changed the text");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sText.size()));
}
}
