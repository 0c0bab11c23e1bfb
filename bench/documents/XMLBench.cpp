// Parsing and writing a 20 MB settings-like document, side by side with
// libxml2 (xmlReadMemory, xmlDocDumpMemory) on the same bytes, and the
// hostile shapes whose cost must grow linearly with their size.

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// A settings document as the administration pages save it: users with their
// device permissions, capture devices with their settings, a few escaped and
// non-ASCII texts; compact, as the writer produces it.
const std::string& SettingsDocument()
{
    static const std::string sText = [] {
        std::mt19937 random(7);
        CXMLDocument document;
        document.SetWriteDeclaration(true);
        CXMLElement root = document.CreateRoot(u"kzt:ServerParameters", NS);
        CXMLElement users = root.AddChild(u"kzt:Users", NS);
        CXMLElement devices = root.AddChild(u"kzt:CaptureDevices", NS);
        std::string sOut;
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
            // The wide length is close to the UTF-8 one: mostly ASCII.
            if (i % 1000 == 0 && document.GetTree()->ToXMLLength() >= 20 * 1000 * 1000)
                break;
        }
        document.SaveToUtf8Text(sOut);
        return sOut;
    }();
    return sText;
}

void BM_XMLParse_Velvane(benchmark::State& state)
{
    const std::string& sText = SettingsDocument();
    for (auto _ : state)
    {
        CXMLDocument document;
        CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
        if (!root.IsValid())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

void BM_XMLParse_Libxml2(benchmark::State& state)
{
    const std::string& sText = SettingsDocument();
    for (auto _ : state)
    {
        xmlDocPtr pDocument = xmlReadMemory(sText.data(), static_cast<int>(sText.size()), "settings.xml", nullptr, 0);
        if (!pDocument)
            state.SkipWithError("parse failed");
        xmlFreeDoc(pDocument);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

void BM_XMLWrite_Velvane(benchmark::State& state)
{
    const std::string& sText = SettingsDocument();
    CXMLDocument document;
    document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    std::string sOut;
    for (auto _ : state)
    {
        std::string sWritten;
        document.SaveToUtf8Text(sWritten);
        benchmark::DoNotOptimize(sWritten.data());
        sOut.swap(sWritten);
    }
    if (sOut != sText)
        state.SkipWithError("written text differs from the source");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

void BM_XMLWrite_Libxml2(benchmark::State& state)
{
    const std::string& sText = SettingsDocument();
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

void BM_XMLWriteWide_Velvane(benchmark::State& state)
{
    const std::string& sText = SettingsDocument();
    CXMLDocument document;
    document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    for (auto _ : state)
    {
        WideString wsWritten;
        document.SaveToText(wsWritten);
        benchmark::DoNotOptimize(wsWritten.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sText.size()));
}

BENCHMARK(BM_XMLParse_Velvane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLParse_Libxml2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLWrite_Velvane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLWrite_Libxml2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XMLWriteWide_Velvane)->Unit(benchmark::kMillisecond)->UseRealTime();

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
