// Device messages as a device's link hands them to the hub: the input is the
// text of one "kzt:Message" (mutated configuration, status, rules, status
// extension and event records of device 1001). The link first sends a fixed
// configuration of device 1001, so later records of that device reach every
// handler. Beyond "no crash": the stored configuration never keeps a device
// password, and every packet taken returns to the pool.

#include "foundation/RefCounted.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceConfiguration.h"

#include <string>

namespace
{
CMessagingProtocolManagement* Hub()
{
    static CMessagingProtocolManagement* s_pHub = []
    {
        auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        pHub->AddRef();
        pHub->Initialize();
        // Devices are refused unless listed; the target's device is.
        pHub->GetAccessPermissionTables()->AddDevicePasswordIfMissing(1001, u"fuzz-device-secret");
        return pHub;
    }();
    return s_pHub;
}

CMessagingConnectionContext* Link()
{
    static CMessagingConnectionContext* s_pContext = []
    {
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartUDPConnectionProtocol(Hub(), true, "192.0.2.1", "192.0.2.1", 40000, nullptr, nullptr,
                                             cfKztXml);
        SReceivedMessageRecord record;
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" "
                           "kzt:Password=\"fuzz-device-secret\"/></kzt:Message>";
        pContext->HandleXMLMessage(record);
        return pContext;
    }();
    return s_pContext;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 65536)
        return 0;
    CMessagingProtocolManagement* pHub = Hub();
    CMessagingConnectionContext* pContext = Link();
    const int32_t iUsed = pHub->GetBinaryPacketsPoolUsed();
    SReceivedMessageRecord record;
    record.m_strText.assign(reinterpret_cast<const char*>(pData), uiSize);
    pContext->HandleXMLMessage(record);
    FUZZ_CHECK(pHub->GetBinaryPacketsPoolUsed() == iUsed);
    CCaptureDeviceConfiguration config;
    if (pHub->GetLastDeviceConfig(1001, config))
        FUZZ_CHECK(config.Password.empty() && config.SMSCommandAuthCode.empty() && config.ConfigPassword.empty());
    return 0;
}
