/*
 * Turns status records into compact XML text and back, through WrittenText and ParseRecord, so
 * that tests can compare a record with its copy.
 */
#pragma once
// Writing and reading the status records in tests.

#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/tests/RecordsTestTools.h"
#include "records/tests/StatusSamples.h"

namespace records_test
{
// Takes the record by value, so Write runs on a copy.
inline std::string WriteStatus(CCaptureDeviceStatus status)
{
    return WrittenText([&](CXMLElement root) { status.Write(root); });
}

inline std::string WriteExtension(CCaptureDeviceStatusExtension extension)
{
    return WrittenText([&](CXMLElement root) { extension.Write(root); });
}

template <typename TRecord>
void ReadInto(TRecord& record, const std::string& sInner)
{
    CXMLDocument document;
    EXPECT_TRUE(record.Read(ParseRecord(document, sInner))) << sInner;
}
}
