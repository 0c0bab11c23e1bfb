// Device commands from monitors and the web side. The input is the record's element
// as XML text.

#include "records/CaptureDeviceCommand.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzrecords::CheckXMLAbleRoundTrip<SCaptureDeviceCommand>(pData, uiSize);
    return 0;
}
