#pragma once
// The loops every record benchmark compares: the XML library alone (a message
// text parsed and put out again) and a record's round trip (written into a
// message, put out, parsed, read into a new record), apart and interleaved
// with a reference, and the record's two halves (tree written, tree read) on
// their own; the same round trip written with the XML library's calls
// directly, as code without the record layer would, for comparison.
//
// Where a loop is timed against a reference, both sides either keep what they
// read with between passes (the record's side its index and tree, the
// reference its trees), as a link of the hub keeps its index from message to
// message, or both make them anew every pass ("kept" 1 or 0). The counters
// come in the order "1_reference_ns", "2_ours_ns", then "3_ratio", the
// reference's time over ours (above 1: ours is faster).

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "records/RecordConventions.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <optional>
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

// Whether the loops keep what they read and write with between passes.
enum class EKept
{
    Nothing = 0,
    Readers = 1,
};

inline EKept KeptOf(int64_t iArgument)
{
    return iArgument != 0 ? EKept::Readers : EKept::Nothing;
}

// The trees the thread's reference passes keep when they keep them: one
// parsed into again, one written into again.
struct SReferenceTrees
{
    CXMLDocument m_Input;
    CXMLDocument m_Output;
};

inline SReferenceTrees& ThreadReferenceTrees()
{
    static thread_local SReferenceTrees trees;
    return trees;
}

// One pass of the XML library alone, into sOut, into a new tree or the
// thread's kept one. Neither pass is inlined into its timing loop, so that
// both sides are compiled alike and a profiler can count each pass on its
// own.
__attribute__((noinline)) inline void ParseAndWriteOnce(const std::string& sText, std::string& sOut,
                                                        EKept eKept = EKept::Nothing)
{
    CXMLDocument fresh;
    CXMLDocument& document = eKept == EKept::Readers ? ThreadReferenceTrees().m_Input : fresh;
    CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    document.SaveToUtf8Text(sOut);
    benchmark::DoNotOptimize(root);
    benchmark::DoNotOptimize(sOut.data());
}

// What a link keeps from message to message to read them: the index of the
// text (its rooms grown once), and the tree for records read through one
// (a new tree for each message that needs one, as the hub gives it); and
// the tree a message is written through where it is.
struct SMessageReader
{
    CXMLTextIndex m_Index;
    CXMLDocument m_Document;
    CXMLDocument m_Output;
};

// The reader of the thread's round trips, as each link of the server keeps
// one.
inline SMessageReader& ThreadMessageReader()
{
    static thread_local SMessageReader reader;
    return reader;
}

template <typename TRecord>
__attribute__((always_inline)) inline void RoundTripThrough(TRecord& record, std::string& sOut, CXMLDocument* pOutput,
                                                           CXMLTextIndex& index, CXMLDocument& document)
{
    if (pOutput)
    {
        record.Write(pOutput->CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
        pOutput->SaveToUtf8Text(sOut);
    }
    else
    {
        WriteXMLMessageText(record, sOut);
    }
    // Through an index of the text where the record can, through a tree
    // otherwise.
    TRecord received;
    ReadXMLMessageText(received, sOut.data(), sOut.size(), index, document);
    // As the hub does after each message.
    index.Trim();
    benchmark::DoNotOptimize(&received);
}

// One round trip of the record, its message written as the server writes
// it (without a tree where the record can), or through a tree, and read as
// the hub reads a message, with the thread's kept reader or with a new index
// and tree (and a new tree to write through); the text it went through is
// left in sOut.
template <typename TRecord>
__attribute__((noinline)) void RoundTripOnce(TRecord& record, std::string& sOut, bool bThroughTree = false,
                                             EKept eKept = EKept::Readers)
{
    if (eKept == EKept::Readers)
    {
        SMessageReader& reader = ThreadMessageReader();
        RoundTripThrough(record, sOut, bThroughTree ? &reader.m_Output : nullptr, reader.m_Index, reader.m_Document);
        return;
    }
    std::optional<CXMLDocument> output;
    if (bThroughTree)
        output.emplace();
    CXMLTextIndex index;
    CXMLDocument document;
    RoundTripThrough(record, sOut, output ? &*output : nullptr, index, document);
}

inline void RunParseAndWrite(benchmark::State& state, const std::string& sText)
{
    std::string sOut;
    for (auto _ : state)
        ParseAndWriteOnce(sText, sOut);
    if (sOut != sText)
        state.SkipWithError("the parsed text was written differently");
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
        RoundTripOnce(record, sOut);
    if (sOut != sText)
        state.SkipWithError("the round trip changed the text");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sText.size()));
}

// The thread's processor time in nanoseconds: time spent descheduled on a
// busy machine does not count.
inline int64_t ThreadNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The thread's processor clock is a system call that costs up to a
// microsecond on a busy machine, as much as a short message's whole parse and
// write: a figure taken around single passes would add that to both sides and
// hide most of the difference. Each side is therefore timed over a block of
// passes that runs about this long, so the clock's cost stays under a percent.
constexpr int64_t INTERLEAVED_BLOCK_NANOSECONDS = 200000;

template <typename FPass>
int64_t TimeBlock(FPass& fnPass, int64_t llPasses)
{
    const int64_t llStart = ThreadNanoseconds();
    for (int64_t i = 0; i < llPasses; ++i)
        fnPass();
    return ThreadNanoseconds() - llStart;
}

// Passes of fnPass that take about INTERLEAVED_BLOCK_NANOSECONDS (at least
// one), measured after a warm-up over doubling blocks, so that the clock's
// cost does not shorten the block either.
template <typename FPass>
int64_t PassesPerBlock(FPass& fnPass)
{
    fnPass();
    for (int64_t llPasses = 1;; llPasses *= 2)
    {
        const int64_t llElapsed = TimeBlock(fnPass, llPasses);
        if (llElapsed >= INTERLEAVED_BLOCK_NANOSECONDS / 2)
            return std::max<int64_t>(1, llPasses * INTERLEAVED_BLOCK_NANOSECONDS / llElapsed);
    }
}

// Two loops interleaved, one block of the same number of passes of each per
// iteration, the order swapped every iteration, so that a busy machine slows
// both alike and neither always runs on what the other left in the caches:
// "1_reference_ns" and "2_ours_ns" are the processor time of one pass of
// each, "3_ratio" the reference passes' time over ours.
template <typename FReference, typename FMeasured>
void RunInterleaved(benchmark::State& state, FReference fnReference, FMeasured fnMeasured)
{
    fnMeasured();
    const int64_t llPasses = PassesPerBlock(fnReference);
    int64_t llReference = 0;
    int64_t llMeasured = 0;
    bool bReferenceFirst = true;
    for (auto _ : state)
    {
        if (bReferenceFirst)
        {
            llReference += TimeBlock(fnReference, llPasses);
            llMeasured += TimeBlock(fnMeasured, llPasses);
        }
        else
        {
            llMeasured += TimeBlock(fnMeasured, llPasses);
            llReference += TimeBlock(fnReference, llPasses);
        }
        bReferenceFirst = !bReferenceFirst;
    }
    const double dPasses = static_cast<double>(state.iterations() * llPasses);
    state.counters["1_reference_ns"] = static_cast<double>(llReference) / dPasses;
    state.counters["2_ours_ns"] = static_cast<double>(llMeasured) / dPasses;
    state.counters["3_ratio"] = static_cast<double>(llReference) / static_cast<double>(llMeasured);
    state.counters["passes_per_block"] = static_cast<double>(llPasses);
}

inline const char* KeptLabel(EKept eKept)
{
    return eKept == EKept::Readers ? "both keep their readers" : "both read anew each pass";
}

// The record's round trip against the parse and write of the same text; fails
// when either put out a different text.
template <typename TRecord>
void RunRecordOverhead(benchmark::State& state, TRecord& record, bool bThroughTree, EKept eKept)
{
    const std::string sText = MessageText(record);
    std::string sReferenceOut;
    std::string sRecordOut;
    RunInterleaved(
        state, [&] { ParseAndWriteOnce(sText, sReferenceOut, eKept); },
        [&] { RoundTripOnce(record, sRecordOut, bThroughTree, eKept); });
    if (sReferenceOut != sText || sRecordOut != sText)
        state.SkipWithError("the round trip changed the text");
    state.SetLabel(KeptLabel(eKept));
}

// The record's tree written into a new message, without the text.
template <typename TRecord>
void RunWriteTree(benchmark::State& state, TRecord& record)
{
    for (auto _ : state)
    {
        CXMLDocument output;
        record.Write(output.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
        benchmark::DoNotOptimize(output);
    }
    state.SetItemsProcessed(state.iterations());
}

// The record's message written straight as text, and the message's tree put
// out alone (what the reference's write does), for comparison.
template <typename TRecord>
void RunWriteText(benchmark::State& state, TRecord& record)
{
    std::string sText;
    for (auto _ : state)
    {
        if (!WriteXMLMessageText(record, sText))
            state.SkipWithError("the record was written through a tree");
        benchmark::DoNotOptimize(sText.data());
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename TRecord>
void RunSaveTree(benchmark::State& state, TRecord& record)
{
    CXMLDocument document;
    record.Write(document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
    std::string sText;
    for (auto _ : state)
    {
        document.SaveToUtf8Text(sText);
        benchmark::DoNotOptimize(sText.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// A new record read from the parsed message of the given one.
template <typename TRecord>
void RunReadTree(benchmark::State& state, TRecord& record)
{
    const std::string sText = MessageText(record);
    CXMLDocument input;
    CXMLElement element = input.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).GetFirstChild();
    for (auto _ : state)
    {
        TRecord received;
        received.Read(element);
        benchmark::DoNotOptimize(&received);
    }
    state.SetItemsProcessed(state.iterations());
}

// The message's text indexed alone (into one index, as a link keeps it), and
// a new record read from the index, for comparison with the tree's parse and
// read.
template <typename TRecord>
void RunIndexText(benchmark::State& state, TRecord& record)
{
    const std::string sText = MessageText(record);
    CXMLTextIndex index;
    for (auto _ : state)
    {
        if (!index.Parse(sText.data(), sText.size()))
            state.SkipWithError("the text did not parse");
        benchmark::DoNotOptimize(&index);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename TRecord>
void RunReadIndex(benchmark::State& state, TRecord& record)
{
    const std::string sText = MessageText(record);
    CXMLTextIndex index;
    index.Parse(sText.data(), sText.size());
    const uint32_t uiElement = index.GetFirstChild(index.GetRoot());
    for (auto _ : state)
    {
        TRecord received;
        if (received.ReadIndexed(index, uiElement) != XML_INDEX_READ)
            state.SkipWithError("the record was not read from the index");
        benchmark::DoNotOptimize(&received);
    }
    state.SetItemsProcessed(state.iterations());
}

// Enumeration texts for hand-written code, from the record's own tables: the
// name of the value (null when it has none), and the value of a name (the
// default when it has none).
inline const char16_t* Name(XMLEnumTable table, int32_t iValue)
{
    for (const SXMLEnumName& row : table)
    {
        if (row.m_iValue == iValue)
            return row.m_wszName;
    }
    return nullptr;
}

inline int32_t Code(XMLEnumTable table, const WideString& wsText, int32_t iDefault)
{
    for (const SXMLEnumName& row : table)
    {
        if (wsText == row.m_wszName)
            return row.m_iValue;
    }
    return iDefault;
}

// One hand-written round trip, made as RoundTripOnce makes the record's:
// fnWrite(record, message) appends the record's element to the message,
// fnRead(element, received) reads that element back, through new trees or
// the thread's kept ones. The text it went through is left in sOut, the
// record read back in received.
template <typename TRecord, typename FWrite, typename FRead>
void HandWrittenRoundTripOnce(TRecord& record, FWrite fnWrite, FRead fnRead, std::string& sOut, TRecord& received,
                              EKept eKept = EKept::Nothing)
{
    std::optional<SReferenceTrees> fresh;
    if (eKept == EKept::Nothing)
        fresh.emplace();
    SReferenceTrees& trees = fresh ? *fresh : ThreadReferenceTrees();
    CXMLDocument& output = trees.m_Output;
    fnWrite(record, output.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
    output.SaveToUtf8Text(sOut);
    CXMLDocument& input = trees.m_Input;
    CXMLElement root = input.LoadFromUtf8Text(sOut.data(), static_cast<int32_t>(sOut.size()));
    received = TRecord();
    fnRead(root.GetFirstChild(), received);
    benchmark::DoNotOptimize(&received);
}

// Fails the benchmark when the hand-written code did not do the record's job:
// its text differs from the record's, or the record it read back writes a
// different text.
template <typename TRecord>
void CheckHandWritten(benchmark::State& state, TRecord& record, const std::string& sOut, TRecord& received)
{
    const std::string sText = MessageText(record);
    if (sOut != sText || MessageText(received) != sText)
        state.SkipWithError("the hand-written round trip differs from the record's");
}

template <typename TRecord, typename FWrite, typename FRead>
void RunHandWrittenRoundTrip(benchmark::State& state, TRecord& record, FWrite fnWrite, FRead fnRead)
{
    std::string sOut;
    TRecord received;
    for (auto _ : state)
        HandWrittenRoundTripOnce(record, fnWrite, fnRead, sOut, received);
    CheckHandWritten(state, record, sOut, received);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sOut.size()));
}

// The record's round trip interleaved with the hand-written one: "3_ratio"
// is the same work done with the XML library's calls directly over what it
// takes through the record layer.
template <typename TRecord, typename FWrite, typename FRead>
void RunRecordOverHandWritten(benchmark::State& state, TRecord& record, FWrite fnWrite, FRead fnRead, EKept eKept)
{
    std::string sHandOut;
    std::string sRecordOut;
    TRecord received;
    RunInterleaved(
        state, [&] { HandWrittenRoundTripOnce(record, fnWrite, fnRead, sHandOut, received, eKept); },
        [&] { RoundTripOnce(record, sRecordOut, false, eKept); });
    CheckHandWritten(state, record, sHandOut, received);
    if (sRecordOut != sHandOut)
        state.SkipWithError("the round trip changed the text");
    state.SetLabel(KeptLabel(eKept));
}
}
