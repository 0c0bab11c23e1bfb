// Device events from devices, and the attribute lines of stored event
// histories. The input is the event's element as XML text; the attributes of
// that element are also read as a history line, which must write back to the
// same line.

#include "records/CaptureDeviceEvent.h"
#include "fuzz/RecordFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (!fuzzrecords::CheckXMLAbleRoundTrip<SCaptureDeviceEvent>(pData, uiSize))
        return 0;
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(reinterpret_cast<const char*>(pData), (int32_t)uiSize);
    WideString wsLine;
    if (!root.GetAttributesText(wsLine))
        return 0;
    SCaptureDeviceEvent event;
    if (!event.FromXMLText(wsLine))
        return 0;
    WideString wsFirst;
    FUZZ_CHECK(event.ToXMLText(wsFirst));
    SCaptureDeviceEvent again;
    FUZZ_CHECK(again.FromXMLText(wsFirst));
    WideString wsSecond;
    FUZZ_CHECK(again.ToXMLText(wsSecond));
    FUZZ_CHECK(wsSecond == wsFirst);
    return 0;
}
