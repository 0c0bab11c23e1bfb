// Device rules from monitors and saved settings. The input is the record's element
// as XML text.

#include "records/CaptureDeviceRules.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzrecords::CheckXMLAbleRoundTrip<CCaptureDeviceRules>(pData, uiSize);
    return 0;
}
