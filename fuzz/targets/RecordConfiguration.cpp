// Device configurations from devices and saved settings. The input is the record's element
// as XML text.

#include "records/CaptureDeviceConfiguration.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzrecords::CheckXMLAbleRoundTrip<CCaptureDeviceConfiguration>(pData, uiSize);
    return 0;
}
