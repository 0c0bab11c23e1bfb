// Extended device status from devices. The input is the record's element
// as XML text.

#include "records/CaptureDeviceStatusExtension.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzrecords::CheckXMLAbleRoundTrip<CCaptureDeviceStatusExtension>(pData, uiSize);
    return 0;
}
