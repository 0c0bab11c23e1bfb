// Maintenance messages from devices, with the data that follows their XML.
// The input is the message's element as XML text; the input itself stands
// for the bytes received after it. Attached data lies inside what arrived.

#include "records/MaintenanceMessage.h"
#include "fuzz/RecordFuzzSupport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (!fuzzrecords::CheckXMLAbleRoundTrip<SMaintenanceMessage>(pData, uiSize))
        return 0;
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(reinterpret_cast<const char*>(pData), (int32_t)uiSize);
    SMaintenanceMessage message;
    message.Read(root);
    std::vector<uint8_t> received(pData, pData + uiSize);
    if (message.AttachReceivedData(received.data(), (int64_t)received.size()))
    {
        uint8_t** ppAttached = nullptr;
        const int32_t iCount = message.GetAttachedData(ppAttached);
        FUZZ_CHECK(iCount >= 0 && (size_t)iCount <= received.size());
        if (iCount > 0)
            FUZZ_CHECK(ppAttached && *ppAttached >= received.data() &&
                       *ppAttached + iCount <= received.data() + received.size());
    }
    else
        FUZZ_CHECK(message.DataSize == 0);
    return 0;
}
