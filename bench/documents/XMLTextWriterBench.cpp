// One record message (a "kzt:Message" root, one record element with a few
// attributes and 30 fields, numbers mostly) written through a tree and
// SaveToUtf8Text, as messages were, and straight through CXMLTextWriter; the
// same bytes both ways, into one string reused as a link's output is.

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/XMLTextWriter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

struct SField
{
    const char16_t* m_wszName;
    // A number field (its text varies by message), else this text.
    const char16_t* m_wszText;
    // An attribute of the field, or null.
    const char16_t* m_wszAttribute;
};

// Both paths walk this table in order, and the index matters beyond the lookup: it seeds NumberOf
// and is the value of the field's attribute, so moving an entry changes the text of both. The
// model name holds an ampersand and angle brackets, so escaping is part of what is timed and
// compared.
constexpr SField FIELDS[] = {
    {u"kzt:Active", u"True", nullptr},         {u"kzt:Bitrate", nullptr, nullptr},
    {u"kzt:Channel", nullptr, u"kzt:Index"},   {u"kzt:Codec", u"H264", nullptr},
    {u"kzt:Connected", u"True", nullptr},      {u"kzt:Dropped", nullptr, nullptr},
    {u"kzt:Errors", nullptr, nullptr},         {u"kzt:FrameRate", nullptr, nullptr},
    {u"kzt:Height", nullptr, nullptr},         {u"kzt:Host", u"10.1.2.3", nullptr},
    {u"kzt:KeyFrames", nullptr, nullptr},      {u"kzt:LastFrame", nullptr, u"kzt:Unit"},
    {u"kzt:Latency", nullptr, nullptr},        {u"kzt:Model", u"Gate & Yard <north>", nullptr},
    {u"kzt:Packets", nullptr, nullptr},        {u"kzt:Port", nullptr, nullptr},
    {u"kzt:Profile", u"Main", u"kzt:Level"},   {u"kzt:Received", nullptr, nullptr},
    {u"kzt:Recording", u"False", nullptr},     {u"kzt:Retries", nullptr, nullptr},
    {u"kzt:Sent", nullptr, nullptr},           {u"kzt:Sessions", nullptr, nullptr},
    {u"kzt:Started", nullptr, nullptr},        {u"kzt:State", u"Streaming", nullptr},
    {u"kzt:Temperature", nullptr, u"kzt:Unit"}, {u"kzt:Uptime", nullptr, nullptr},
    {u"kzt:Version", u"4.2.17", nullptr},      {u"kzt:Viewers", nullptr, nullptr},
    {u"kzt:Width", nullptr, nullptr},          {u"kzt:Zone", u"Europe/Berlin", nullptr},
};

// Depends on the field index and message number alone, so both paths get equal digits without
// sharing state. Every third index ranges below 1000000007 (up to ten digits), the rest below 5000
// (up to four). For message 1, index 6 gives 2654678779 % 1000000007 = 654678765, and index 1
// gives 2654476264 % 5000 = 1264. The result is never negative.
int64_t NumberOf(size_t uiField, uint64_t ullMessage)
{
    const uint64_t ullRange = uiField % 3 == 0 ? 1000000007u : 5000u;
    return static_cast<int64_t>((ullMessage * 2654435761u + uiField * 40503u) % ullRange);
}

// Must stay in step with WriteThroughWriter: the same names, values and order of attributes and
// fields, since BM_RecordMessage compares the two texts byte for byte.
void BuildTree(CXMLDocument& document, uint64_t ullMessage)
{
    CXMLElement root = document.CreateRoot(u"kzt:Message", NS);
    CXMLElement record = root.AddChild(u"kzt:DeviceStatus", nullptr);
    record.SetAttributeInt64(u"kzt:ID", nullptr, static_cast<int64_t>(ullMessage % 100000));
    record.SetAttribute(u"kzt:Name", nullptr, u"Camera gate");
    record.SetAttributeInt(u"kzt:Sequence", nullptr, static_cast<int32_t>(ullMessage));
    for (size_t i = 0; i < std::size(FIELDS); ++i)
    {
        const SField& field = FIELDS[i];
        CXMLElement element = record.AddChild(field.m_wszName, nullptr);
        if (field.m_wszAttribute)
            element.SetAttributeInt(field.m_wszAttribute, nullptr, static_cast<int32_t>(i));
        if (field.m_wszText)
            element.SetText(field.m_wszText);
        else
            element.SetTextInt64(NumberOf(i, ullMessage));
    }
}

void WriteThroughTree(std::string& sOut, uint64_t ullMessage)
{
    // A new document for each message, so building and freeing the tree is timed along with the
    // save.
    CXMLDocument document;
    BuildTree(document, ullMessage);
    document.SaveToUtf8Text(sOut);
}

void WriteThroughWriter(std::string& sOut, uint64_t ullMessage)
{
    CXMLTextWriter writer(sOut);
    writer.StartElement(u"kzt:Message");
    // The tree takes the namespace in CreateRoot; here the declaration is written by hand, as the
    // root's first attribute.
    writer.Attribute(XML_PRODUCT_DECLARATION_VIEW, XML_PRODUCT_NAMESPACE_VIEW);
    writer.StartElement(u"kzt:DeviceStatus");
    writer.Attribute(u"kzt:ID", CXMLValueText(static_cast<int64_t>(ullMessage % 100000)));
    writer.Attribute(u"kzt:Name", u"Camera gate");
    writer.Attribute(u"kzt:Sequence", CXMLValueText(static_cast<int32_t>(ullMessage)));
    for (size_t i = 0; i < std::size(FIELDS); ++i)
    {
        const SField& field = FIELDS[i];
        writer.StartElement(field.m_wszName);
        // An attribute belongs to the start tag, so it has to come before the field's text.
        if (field.m_wszAttribute)
            writer.Attribute(field.m_wszAttribute, CXMLValueText(static_cast<int32_t>(i)));
        if (field.m_wszText)
            writer.Text(field.m_wszText);
        else
            writer.Text(CXMLValueText(NumberOf(i, ullMessage)));
        writer.EndElement();
    }
    // Only the field elements got an EndElement; the record and the root are still open when
    // Finish is called, and nothing may be written after it.
    writer.Finish();
}

template <void (*WRITE)(std::string&, uint64_t)>
void BM_RecordMessage(benchmark::State& state)
{
    // One untimed message goes through both paths before either is measured, so a speed is
    // reported only when their output agrees for message 12345.
    std::string sTree, sWriter;
    WriteThroughTree(sTree, 12345);
    WriteThroughWriter(sWriter, 12345);
    if (sTree != sWriter)
    {
        // SkipWithError marks the run as failed but does not leave the function; the return keeps
        // it out of the timed loop.
        state.SkipWithError("the writer's text differs from the tree's");
        return;
    }
    std::string sOut;
    uint64_t ullMessage = 0;
    for (auto _ : state)
    {
        // The number rises with each iteration, starting at 1, so the ID, the sequence and the
        // number fields keep changing.
        WRITE(sOut, ++ullMessage);
        benchmark::DoNotOptimize(sOut.data());
    }
    // The size of the last message only; sizes differ a little with the digits of the numbers.
    state.counters["bytes"] = static_cast<double>(sOut.size());
}

// The tree's walk alone, the tree built once: the part of the tree's cost
// that the writer keeps.
void BM_RecordMessage_TreeWalkOnly(benchmark::State& state)
{
    CXMLDocument document;
    // Built before the loop and with a fixed message, so each pass saves the same tree.
    BuildTree(document, 12345);
    std::string sOut;
    for (auto _ : state)
    {
        document.SaveToUtf8Text(sOut);
        benchmark::DoNotOptimize(sOut.data());
    }
}

// Plain functions around the template, so the report shows a short name for each path.
void BM_RecordMessage_Tree(benchmark::State& state) { BM_RecordMessage<WriteThroughTree>(state); }
void BM_RecordMessage_Writer(benchmark::State& state) { BM_RecordMessage<WriteThroughWriter>(state); }
}

BENCHMARK(BM_RecordMessage_Tree);
BENCHMARK(BM_RecordMessage_TreeWalkOnly);
BENCHMARK(BM_RecordMessage_Writer);
