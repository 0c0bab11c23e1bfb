// Parsing and writing settings-like documents (1 MB and 50 MB compact, about
// 24 MB indented), side by side with libxml2 (xmlReadMemory, xmlDocDumpMemory)
// and pugixml (load_buffer with its default flags, save with format_raw) on
// the same bytes; the memory a parsed document holds; and the hostile shapes
// whose cost must grow linearly with their size.
//
// The allocator's settings change pugixml's side most: it frees its pages
// with each tree, and glibc hands them back to the system and faults them in
// again unless its thresholds keep them, where our trees keep their chunks
// for the next ones. The whole program runs with the settings that
// VELVANE_BENCH_MALLOC names, printed in the label of every comparison with
// the page faults of each side:
//   kept (the default): trim threshold 1 GiB, mapping threshold 32 MiB (the
//     largest glibc takes), so freed memory stays for both sides;
//   server: what the server's main sets (the mapping threshold fixed at
//     128 KiB, the trim threshold left at its 128 KiB);
//   glibc: glibc's own defaults, thresholds that move with the frees.

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "platform/SystemInfo.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <unordered_set>

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// Applied before main, so that every allocation of the run is made under
// them; the settings' name, or null when glibc refused them.
const char* ApplyAllocatorSettings()
{
    const char* szChoice = getenv("VELVANE_BENCH_MALLOC");
    if (!szChoice || !*szChoice || strcmp(szChoice, "kept") == 0)
    {
        const bool bSet = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1 && mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;
        return bSet ? "kept" : nullptr;
    }
    if (strcmp(szChoice, "server") == 0)
        return PlatformKeepLargeBuffersMapped() ? "server" : nullptr;
    if (strcmp(szChoice, "glibc") == 0)
        return "glibc";
    return nullptr;
}

const char* const g_szAllocatorSettings = ApplyAllocatorSettings();

// The thread's page faults so far.
int64_t PageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// A settings document as the administration pages save it: users with their
// device permissions, capture devices with their settings, a few escaped and
// non-ASCII texts; compact, as the writer produces it, of at least that size.
std::string MakeSettingsDocument(size_t uiBytes)
{
    std::mt19937 random(7);
    CXMLDocument document;
    document.SetWriteDeclaration(true);
    CXMLElement root = document.CreateRoot(u"kzt:ServerParameters", NS);
    CXMLElement users = root.AddChild(u"kzt:Users", NS);
    CXMLElement devices = root.AddChild(u"kzt:CaptureDevices", NS);
    for (int i = 1;; ++i)
    {
        char szText[64];
        CXMLElement user = users.AddChild(u"kzt:User", NS);
        user.SetAttributeInt(u"kzt:ID", NS, i);
        std::snprintf(szText, sizeof(szText), "user%05d", i);
        user.SetAttributeText(u"kzt:Name", NS, szText);
        std::snprintf(szText, sizeof(szText), "p%08x", static_cast<unsigned>(random()));
        user.AddChild(u"kzt:Password", NS).SetTextUtf8(szText);
        user.AddChild(u"kzt:AccessLevel", NS).SetText(u"Active");
        std::snprintf(szText, sizeof(szText), "user%d@example.org", i);
        user.AddChild(u"kzt:Email", NS).SetTextUtf8(szText);
        user.AddChild(u"kzt:Comment", NS).SetText(u"Night shift & weekends <ops> \u2014 Zo\u00EB");
        user.AddChild(u"kzt:Enabled", NS).SetTextBool(i % 3 != 0);
        CXMLElement permissions = user.AddChild(u"kzt:Devices", NS);
        for (int j = static_cast<int>(random() % 6); j >= 0; --j)
        {
            CXMLElement permission = permissions.AddChild(u"kzt:Device", NS);
            permission.SetAttributeInt(u"kzt:ID", NS, static_cast<int32_t>(random() % 100000));
            permission.SetAttributeInt(u"kzt:Access", NS, static_cast<int32_t>(random() % 8 + 1));
        }
        CXMLElement device = devices.AddChild(u"kzt:CaptureDevice", NS);
        device.SetAttributeInt(u"kzt:ID", NS, i);
        std::snprintf(szText, sizeof(szText), "Camera %d \"gate\"", i);
        device.AddChild(u"kzt:Name", NS).SetTextUtf8(szText);
        device.AddChild(u"kzt:Latitude", NS).SetTextDouble(52.0 + (random() % 1000000) / 1e6);
        device.AddChild(u"kzt:Longitude", NS).SetTextDouble(13.0 + (random() % 1000000) / 1e6);
        CXMLElement recording = device.AddChild(u"kzt:Recording", NS);
        recording.SetAttribute(u"kzt:Format", NS, u"MP4");
        recording.SetAttributeInt(u"kzt:Split", NS, 600);
        recording.AddChild(u"kzt:Folder", NS).SetText(u"D:\\Recordings\\Gate");
        // The wide length is close to the UTF-8 one: mostly ASCII. A user
        // with a device takes about 750 bytes; measured some 50 times.
        if (i % static_cast<int>(uiBytes / 750 / 50 + 1) == 0 &&
            static_cast<size_t>(document.GetTree()->ToXMLLength()) >= uiBytes)
            break;
    }
    std::string sOut;
    document.SaveToUtf8Text(sOut);
    return sOut;
}

// The compact text laid out as people edit it: every tag on a line of its own
// unless it holds text, indented by two spaces a level.
std::string Indent(const std::string& sCompact)
{
    std::string sOut;
    sOut.reserve(sCompact.size() * 3 / 2);
    int iDepth = 0;
    bool bTextInside = false;
    auto newLine = [&](int iLevel) {
        sOut.push_back('\n');
        sOut.append(static_cast<size_t>(iLevel) * 2, ' ');
    };
    size_t i = 0;
    while (i < sCompact.size())
    {
        size_t uiEnd = sCompact[i] == '<' ? sCompact.find('>', i) + 1 : sCompact.find('<', i);
        std::string_view svPiece(sCompact.data() + i, uiEnd - i);
        if (svPiece.starts_with("<?"))
        {
            sOut.append(svPiece);
        }
        else if (svPiece.starts_with("</"))
        {
            --iDepth;
            if (!bTextInside)
                newLine(iDepth);
            sOut.append(svPiece);
            bTextInside = false;
        }
        else if (svPiece.starts_with("<"))
        {
            newLine(iDepth);
            sOut.append(svPiece);
            if (!svPiece.ends_with("/>"))
                ++iDepth;
            bTextInside = false;
        }
        else
        {
            sOut.append(svPiece);
            bTextInside = true;
        }
        i = uiEnd;
    }
    sOut.push_back('\n');
    return sOut;
}

// 0: 1 MB, 1: 50 MB, 2: about 24 MB indented.
const std::string& SettingsDocument(int64_t iShape)
{
    static std::map<int64_t, std::string> documents;
    auto it = documents.find(iShape);
    if (it != documents.end())
        return it->second;
    std::string sText = iShape == 0   ? MakeSettingsDocument(1000 * 1000)
                        : iShape == 1 ? MakeSettingsDocument(50 * 1000 * 1000)
                                      : Indent(MakeSettingsDocument(18 * 1000 * 1000));
    return documents.emplace(iShape, std::move(sText)).first->second;
}

const char* ShapeLabel(int64_t iShape)
{
    return iShape == 0 ? "1 MB" : iShape == 1 ? "50 MB" : "indented";
}

// The thread's processor time in nanoseconds: time spent descheduled on a
// busy machine does not count.
int64_t ThreadNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// pugixml's output into one string that keeps its room between passes.
class CStringWriter : public pugi::xml_writer
{
public:
    void write(const void* pData, size_t uiSize) override
    {
        m_sOut.append(static_cast<const char*>(pData), uiSize);
    }
    std::string m_sOut;
};

bool ParseVelvane(CXMLDocument& document, const std::string& sText)
{
    return document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid();
}

bool ParsePugixml(pugi::xml_document& document, const std::string& sText)
{
    return static_cast<bool>(document.load_buffer(sText.data(), sText.size()));
}

void BM_XMLParse_Velvane(benchmark::State& state)
{
    const std::string& sText = SettingsDocument(state.range(0));
    for (auto _ : state)
    {
        CXMLDocument document;
        if (!ParseVelvane(document, sText))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(document.GetTree());
    }
    state.SetLabel(ShapeLabel(state.range(0)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

void BM_XMLParse_Libxml2(benchmark::State& state)
{
    const std::string& sText = SettingsDocument(state.range(0));
    for (auto _ : state)
    {
        xmlDocPtr pDocument = xmlReadMemory(sText.data(), static_cast<int>(sText.size()), "settings.xml", nullptr, 0);
        if (!pDocument)
            state.SkipWithError("parse failed");
        xmlFreeDoc(pDocument);
    }
    state.SetLabel(ShapeLabel(state.range(0)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

void BM_XMLWrite_Velvane(benchmark::State& state)
{
    const std::string& sText = SettingsDocument(state.range(0));
    CXMLDocument document;
    ParseVelvane(document, sText);
    std::string sOut;
    for (auto _ : state)
    {
        std::string sWritten;
        document.SaveToUtf8Text(sWritten);
        benchmark::DoNotOptimize(sWritten.data());
        sOut.swap(sWritten);
    }
    // The indented text comes back compact.
    if (state.range(0) != 2 && sOut != sText)
        state.SkipWithError("written text differs from the source");
    state.SetLabel(ShapeLabel(state.range(0)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sOut.size()));
}

void BM_XMLWrite_Libxml2(benchmark::State& state)
{
    const std::string& sText = SettingsDocument(state.range(0));
    xmlDocPtr pDocument = xmlReadMemory(sText.data(), static_cast<int>(sText.size()), "settings.xml", nullptr, 0);
    for (auto _ : state)
    {
        xmlChar* pOut = nullptr;
        int iSize = 0;
        xmlDocDumpMemory(pDocument, &pOut, &iSize);
        benchmark::DoNotOptimize(pOut);
        xmlFree(pOut);
    }
    xmlFreeDoc(pDocument);
    state.SetLabel(ShapeLabel(state.range(0)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

void BM_XMLWriteWide_Velvane(benchmark::State& state)
{
    const std::string& sText = SettingsDocument(state.range(0));
    CXMLDocument document;
    ParseVelvane(document, sText);
    for (auto _ : state)
    {
        WideString wsWritten;
        document.SaveToText(wsWritten);
        benchmark::DoNotOptimize(wsWritten.data());
    }
    state.SetLabel(ShapeLabel(state.range(0)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

// The label of a comparison: the shape and the allocator's settings; false
// (the benchmark failed) when the settings could not be applied.
bool LabelComparison(benchmark::State& state)
{
    if (!g_szAllocatorSettings)
    {
        state.SkipWithError("VELVANE_BENCH_MALLOC is not kept, server or glibc, or glibc refused it");
        return false;
    }
    state.SetLabel(std::string(ShapeLabel(state.range(0))) + ", allocator " + g_szAllocatorSettings);
    return true;
}

// pugixml's figures, ours and the ratio, in that order: rates in MB/s of
// processor time, page faults per pass.
void CountComparison(benchmark::State& state, double dPugixmlBytes, int64_t llPugixml, int64_t llPugixmlFaults,
                     double dOursBytes, int64_t llOurs, int64_t llOursFaults)
{
    const double dIterations = static_cast<double>(state.iterations());
    state.counters["1_pugixml_MBps"] = dPugixmlBytes * dIterations * 1e3 / static_cast<double>(llPugixml);
    state.counters["2_ours_MBps"] = dOursBytes * dIterations * 1e3 / static_cast<double>(llOurs);
    state.counters["3_ratio"] = static_cast<double>(llPugixml) / static_cast<double>(llOurs);
    state.counters["4_pugixml_faults"] = static_cast<double>(llPugixmlFaults) / dIterations;
    state.counters["5_ours_faults"] = static_cast<double>(llOursFaults) / dIterations;
}

// One pass of each side per iteration, the order swapped every iteration,
// so that a busy machine slows both alike and neither always gets the memory
// the other just gave back; each side's processor time and page faults are
// added up.
struct SComparisonTotals
{
    int64_t m_llOurs = 0;
    int64_t m_llPugixml = 0;
    int64_t m_llOursFaults = 0;
    int64_t m_llPugixmlFaults = 0;
};

template <typename FOurs, typename FPugixml>
SComparisonTotals RunAlternating(benchmark::State& state, FOurs fnOurs, FPugixml fnPugixml)
{
    SComparisonTotals totals;
    const auto timed = [](auto& fnPass, int64_t& llTime, int64_t& llFaults)
    {
        const int64_t llFaultsBefore = PageFaults();
        const int64_t llStart = ThreadNanoseconds();
        fnPass();
        llTime += ThreadNanoseconds() - llStart;
        llFaults += PageFaults() - llFaultsBefore;
    };
    bool bOursFirst = true;
    for (auto _ : state)
    {
        if (bOursFirst)
            timed(fnOurs, totals.m_llOurs, totals.m_llOursFaults);
        timed(fnPugixml, totals.m_llPugixml, totals.m_llPugixmlFaults);
        if (!bOursFirst)
            timed(fnOurs, totals.m_llOurs, totals.m_llOursFaults);
        bOursFirst = !bOursFirst;
    }
    return totals;
}

// Both parsers on the same bytes, alternating: "3_ratio" is pugixml's
// processor time over ours (above 1: ours is faster). The tree's release is
// part of its cost, for both.
void BM_XMLParse_VersusPugixml(benchmark::State& state)
{
    if (!LabelComparison(state))
        return;
    const std::string& sText = SettingsDocument(state.range(0));
    const SComparisonTotals totals = RunAlternating(
        state,
        [&]
        {
            CXMLDocument document;
            if (!ParseVelvane(document, sText))
                state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(document.GetTree());
        },
        [&]
        {
            pugi::xml_document document;
            if (!ParsePugixml(document, sText))
                state.SkipWithError("pugixml parse failed");
            benchmark::DoNotOptimize(document.first_child());
        });
    const double dBytes = static_cast<double>(sText.size());
    CountComparison(state, dBytes, totals.m_llPugixml, totals.m_llPugixmlFaults, dBytes, totals.m_llOurs,
                    totals.m_llOursFaults);
}

// Both writers on trees of the same bytes, alternating as above, each into a
// string that keeps its room between passes. Sizes are those of the source
// text (pugixml puts its own declaration first).
void BM_XMLWrite_VersusPugixml(benchmark::State& state)
{
    if (!LabelComparison(state))
        return;
    const std::string& sText = SettingsDocument(state.range(0));
    CXMLDocument ours;
    ParseVelvane(ours, sText);
    pugi::xml_document theirs;
    ParsePugixml(theirs, sText);
    CStringWriter writer;
    std::string sOut;
    const SComparisonTotals totals = RunAlternating(
        state,
        [&]
        {
            ours.SaveToUtf8Text(sOut);
            benchmark::DoNotOptimize(sOut.data());
        },
        [&]
        {
            writer.m_sOut.clear();
            theirs.save(writer, "", pugi::format_raw);
            benchmark::DoNotOptimize(writer.m_sOut.data());
        });
    if (state.range(0) != 2 && sOut != sText)
        state.SkipWithError("written text differs from the source");
    CountComparison(state, static_cast<double>(writer.m_sOut.size()), totals.m_llPugixml, totals.m_llPugixmlFaults,
                    static_cast<double>(sOut.size()), totals.m_llOurs, totals.m_llOursFaults);
}

// Heap bytes in use, mapped blocks included.
size_t HeapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What a parsed tree's nodes and their rooms of children and attributes
// take, with their headers; the rest of its memory is texts and the arena's
// slack.
struct STreeComposition
{
    size_t m_uiNodes = 0;
    size_t m_uiChildRooms = 0;
    size_t m_uiAttributeRooms = 0;
    size_t m_uiAttributes = 0;
    // Each text once, however many names or values share it.
    size_t m_uiTexts = 0;
};

STreeComposition MeasureTree(const CXMLDocument& document)
{
    STreeComposition composition;
    std::unordered_set<const char16_t*> texts;
    auto countText = [&](const CXMLTreeText& text) {
        if (!text.empty() && texts.insert(text.data()).second)
            composition.m_uiTexts += (text.size() + 1) * sizeof(char16_t);
    };
    std::vector<const SXMLNode*> pending{document.GetRoot().GetNode()};
    while (!pending.empty())
    {
        const SXMLNode* pNode = pending.back();
        pending.pop_back();
        composition.m_uiNodes += sizeof(SXMLNode);
        countText(pNode->m_wszName);
        countText(pNode->m_wszText);
        for (const auto& [name, value] : pNode->m_Attributes)
        {
            countText(name);
            countText(value);
        }
        // A room that holds its nodes in place takes just its header.
        if (pNode->m_Children.HoldsNodes())
            composition.m_uiChildRooms += sizeof(SXMLChildRoomHeader);
        else if (pNode->m_Children.capacity() != 0)
            composition.m_uiChildRooms += sizeof(SXMLChildRoomHeader) + pNode->m_Children.capacity() * sizeof(SXMLNode*);
        if (pNode->m_Attributes.GetCount() != 0)
        {
            // Parsed attribute rooms hold exactly their attributes.
            composition.m_uiAttributeRooms += sizeof(SXMLAttributeRoomHeader) +
                                              pNode->m_Attributes.GetCount() * sizeof(CXMLAttributeMap::SAttribute);
            composition.m_uiAttributes += pNode->m_Attributes.GetCount();
        }
        pending.insert(pending.end(), pNode->m_Children.begin(), pNode->m_Children.end());
    }
    return composition;
}

// What a parsed document holds on the heap, per byte of its text. The chunks
// that dropped trees left for the next ones are freed first, so that the tree
// cannot take memory already counted as in use; the parse times ("first_ms")
// are then those of a tree that gets fresh memory only.
void BM_XMLParsedMemory(benchmark::State& state)
{
    const std::string& sText = SettingsDocument(state.range(0));
    size_t uiOurs = 0;
    size_t uiPugixml = 0;
    int64_t llOurs = 0;
    int64_t llPugixml = 0;
    STreeComposition composition;
    for (auto _ : state)
    {
        {
            CDocumentArena::ReleaseKeptChunks();
            size_t uiBefore = HeapInUse();
            const int64_t llStart = ThreadNanoseconds();
            CXMLDocument document;
            ParseVelvane(document, sText);
            llOurs = ThreadNanoseconds() - llStart;
            uiOurs = HeapInUse() - uiBefore;
            composition = MeasureTree(document);
        }
        {
            size_t uiBefore = HeapInUse();
            const int64_t llStart = ThreadNanoseconds();
            pugi::xml_document document;
            ParsePugixml(document, sText);
            llPugixml = ThreadNanoseconds() - llStart;
            uiPugixml = HeapInUse() - uiBefore;
        }
    }
    state.counters["ours_per_input_byte"] = static_cast<double>(uiOurs) / static_cast<double>(sText.size());
    state.counters["pugixml_per_input_byte"] = static_cast<double>(uiPugixml) / static_cast<double>(sText.size());
    state.counters["ours_first_ms"] = static_cast<double>(llOurs) / 1e6;
    state.counters["pugixml_first_ms"] = static_cast<double>(llPugixml) / 1e6;
    state.counters["input_MB"] = static_cast<double>(sText.size()) / 1e6;
    // Our memory's parts, per byte of the text.
    const auto perInputByte = [&sText](size_t uiBytes) {
        return static_cast<double>(uiBytes) / static_cast<double>(sText.size());
    };
    state.counters["ours_nodes"] = perInputByte(composition.m_uiNodes);
    state.counters["ours_child_rooms"] = perInputByte(composition.m_uiChildRooms);
    state.counters["ours_attribute_rooms"] = perInputByte(composition.m_uiAttributeRooms);
    state.counters["ours_texts"] = perInputByte(composition.m_uiTexts);
    state.counters["ours_slack"] = perInputByte(uiOurs - composition.m_uiNodes - composition.m_uiChildRooms -
                                                composition.m_uiAttributeRooms - composition.m_uiTexts);
    state.counters["node_count"] = static_cast<double>(composition.m_uiNodes / sizeof(SXMLNode));
    state.counters["attribute_count"] = static_cast<double>(composition.m_uiAttributes);
    state.SetLabel(ShapeLabel(state.range(0)));
}

BENCHMARK(BM_XMLParse_VersusPugixml)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLWrite_VersusPugixml)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLParsedMemory)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XMLParse_Velvane)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLParse_Libxml2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLWrite_Velvane)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLWrite_Libxml2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLWriteWide_Velvane)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hostile shapes, each with n pieces: the time per piece must stay flat.
WideString HostileText(int iShape, int64_t iCount)
{
    WideString wsText;
    switch (iShape)
    {
    case 0: // attributes on one element, in shuffled order
    {
        std::vector<int64_t> order(static_cast<size_t>(iCount));
        for (int64_t i = 0; i < iCount; ++i)
            order[static_cast<size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(1));
        wsText = u"<e";
        for (int64_t i : order)
        {
            std::string sAttribute = " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
            wsText.append(sAttribute.begin(), sAttribute.end());
        }
        wsText += u"/>";
        break;
    }
    case 1: // siblings
        wsText = u"<r>";
        for (int64_t i = 0; i < iCount; ++i)
            wsText += u"<kzt:Device kzt:ID='1'>x</kzt:Device>";
        wsText += u"</r>";
        break;
    default: // references, half of them without a ';' to find
        wsText = u"<r>";
        for (int64_t i = 0; i < iCount; ++i)
            wsText += u"&amp;&#x41;&#";
        wsText += u"</r>";
        break;
    }
    return wsText;
}

void BM_XMLParseHostile(benchmark::State& state)
{
    WideString wsText = HostileText(static_cast<int>(state.range(0)), state.range(1));
    for (auto _ : state)
    {
        CXMLDocument document;
        if (!document.LoadFromText(wsText.c_str()).IsValid())
            state.SkipWithError("parse failed");
    }
    state.SetComplexityN(state.range(1));
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

BENCHMARK(BM_XMLParseHostile)->ArgsProduct({{0}, {10000, 100000, 1000000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XMLParseHostile)->ArgsProduct({{1}, {10000, 100000, 1000000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XMLParseHostile)->ArgsProduct({{2}, {10000, 100000, 1000000}})->Unit(benchmark::kMillisecond);
}
