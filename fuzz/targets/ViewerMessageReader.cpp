// What the hub reads of a viewer's or a peer's message before acting on it:
// the record (maintenance message, monitor message or device command), the
// size of the bytes it declares behind its XML against the cap and what
// arrived, and its monitors chain. The first input byte picks the record
// kind, the second the chain cap; the rest is the element's XML text, and
// the input itself stands for the bytes received after it.

#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "records/MonitorsChain.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

namespace
{
constexpr int32_t ATTACHED_CAP = 4096;

// Checks a declared size the way the hub takes it: refused above the cap or
// beyond what arrived, else exactly that many bytes.
void CheckAttached(int64_t llDeclared, size_t uiArrived)
{
    const bool bTaken = IsAttachedDataSizeAcceptable(llDeclared, ATTACHED_CAP) && llDeclared <= (int64_t)uiArrived;
    if (bTaken)
        FUZZ_CHECK(llDeclared >= 0 && llDeclared <= ATTACHED_CAP);
    else
        FUZZ_CHECK(llDeclared < 0 || llDeclared > ATTACHED_CAP || llDeclared > (int64_t)uiArrived);
}

void CheckChain(const WideString& wsChain, int32_t iCap)
{
    std::vector<int32_t> ids;
    if (!ParseMonitorsChain(wsChain, iCap, &ids))
        return;
    FUZZ_CHECK(wsChain.empty() || (!ids.empty() && (int32_t)ids.size() <= iCap));
    for (int32_t iID : ids)
        FUZZ_CHECK(iID > 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize < 2 || uiSize > (1 << 20))
        return 0;
    const uint8_t uKind = pData[0] % 3;
    const int32_t iCap = pData[1];
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(reinterpret_cast<const char*>(pData + 2), (int32_t)(uiSize - 2));
    if (!root.IsValid())
        return 0;
    switch (uKind)
    {
    case 0:
    {
        SMaintenanceMessage message;
        message.Read(root);
        CheckAttached(message.DataSize, uiSize);
        break;
    }
    case 1:
    {
        SMonitorMessage message;
        message.Read(root);
        CheckAttached(message.DataSize, uiSize);
        CheckChain(message.MonitorsChain, iCap);
        bool bLast = false;
        const int32_t iFirst = message.PopFirstMonitorFromChain(bLast);
        (void)iFirst;
        break;
    }
    default:
    {
        SCaptureDeviceCommand command;
        command.Read(root);
        CheckAttached(command.DataSize, uiSize);
        CheckChain(command.MonitorsChain, iCap);
        if (iCap >= 1 && ParseMonitorsChain(command.MonitorsChain, iCap - 1, nullptr))
        {
            // The hub puts its monitor id in front; the chain stays valid
            // within one more id.
            command.PushMonitorToChain(7);
            FUZZ_CHECK(ParseMonitorsChain(command.MonitorsChain, iCap, nullptr));
        }
        break;
    }
    }
    return 0;
}
