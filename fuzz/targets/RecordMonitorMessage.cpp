// Monitor messages from viewers. The input is the record's element
// as XML text.

#include "records/MonitorMessage.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzrecords::CheckXMLAbleRoundTrip<SMonitorMessage>(pData, uiSize);
    return 0;
}
