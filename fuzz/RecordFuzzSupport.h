#pragma once
// The record targets: XML text from a peer or a settings file is loaded and
// read into a fresh record. Whatever it held, writing the record and reading
// what was written must settle at once: the record read back writes the same
// text again.

#include "documents/XMLRecords.h"
#include "fuzz/FuzzSupport.h"

#include <string>

namespace fuzzrecords
{
// The text fnWrite puts under a fresh "kzt:Message" root, and that root.
template <typename FWrite>
std::string WrittenText(CXMLDocument& document, FWrite fnWrite)
{
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    fnWrite(root);
    std::string sText;
    FUZZ_CHECK(document.SaveToUtf8Text(sText));
    return sText;
}

// fnRead(record, element) reads a record from its element, fnWrite(record,
// parent) appends the record's element to the parent. The input's root is
// the record's element. Returns false when the input is no XML.
template <typename TRecord, typename FRead, typename FWrite>
bool CheckRecordRoundTrip(const uint8_t* pData, size_t uiSize, FRead fnRead, FWrite fnWrite)
{
    if (uiSize > (1 << 20))
        return false;
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(reinterpret_cast<const char*>(pData), (int32_t)uiSize);
    if (!root.IsValid())
        return false;
    TRecord record;
    fnRead(record, root);
    CXMLDocument written;
    const std::string sFirst = WrittenText(written, [&](CXMLElement parent) { fnWrite(record, parent); });
    CXMLElement element = written.GetRoot().GetFirstChild();
    if (!element.IsValid())
        return true;
    TRecord again;
    fnRead(again, element);
    CXMLDocument rewritten;
    const std::string sSecond = WrittenText(rewritten, [&](CXMLElement parent) { fnWrite(again, parent); });
    if (sSecond != sFirst)
        fprintf(stderr, "first:  %s\nsecond: %s\n", sFirst.c_str(), sSecond.c_str());
    FUZZ_CHECK(sSecond == sFirst);
    return true;
}

// The same for a record of the IXMLAble convention.
template <typename TRecord>
bool CheckXMLAbleRoundTrip(const uint8_t* pData, size_t uiSize)
{
    return CheckRecordRoundTrip<TRecord>(
        pData, uiSize, [](TRecord& record, CXMLElement element) { record.Read(element); },
        [](TRecord& record, CXMLElement parent) { record.Write(parent); });
}
} // namespace fuzzrecords
