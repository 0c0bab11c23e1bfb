// The access permission tables from the settings file and the
// administration pages. The input is the tables' element as XML text.

#include "records/AccessPermissionTables.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzrecords::CheckRecordRoundTrip<CAccessPermissionTables>(
        pData, uiSize, [](CAccessPermissionTables& tables, CXMLElement element) { tables.FromXML(element); },
        [](CAccessPermissionTables& tables, CXMLElement parent) { tables.ToXML(parent); });
    return 0;
}
