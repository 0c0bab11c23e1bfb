// Device status and status updates from devices. The input is the record's
// element as XML text. A status update overlays a record that already holds
// a status, so the element is also read over the record read from it.

#include "records/CaptureDeviceStatus.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    fuzzrecords::CheckXMLAbleRoundTrip<CCaptureDeviceStatus>(pData, uiSize);
    fuzzrecords::CheckRecordRoundTrip<CCaptureDeviceStatus>(
        pData, uiSize,
        [](CCaptureDeviceStatus& status, CXMLElement element) {
            status.Read(element);
            status.Read(element);
        },
        [](CCaptureDeviceStatus& status, CXMLElement parent) { status.Write(parent); });
    return 0;
}
