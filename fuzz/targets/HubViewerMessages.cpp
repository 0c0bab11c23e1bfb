// Messages of a viewer's link as the hub gets them: maintenance messages,
// monitor messages, device commands and identifications. The input is a byte
// choosing who is logged in on the link (nobody, "guest" with level 2 on
// device 1001, "demo" with level 6), then up to 16 texts of "kzt:Message"
// (separated by zero bytes). Device 1001 is on a link of its own. Beyond
// "no crash": a command reaches the device only when the viewer's level is
// at least the command's, nothing a viewer sends changes the device's
// access level, user name or features, and every packet taken returns to
// the pool.

#include "devices/CaptureDeviceChannel.h"
#include "devices/CaptureDeviceChannelsMap.h"
#include "documents/XMLDocument.h"
#include "fuzz/HubFuzzSupport.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "live/MonitorChannels.h"

#include <string>

namespace
{
constexpr int32_t kDevice = 1001;

struct SViewerSide
{
    fuzzhub::CHeldScheduler m_Scheduler;
    CMessagingProtocolManagement* m_pHub = nullptr;
    fuzzhub::SHubLink* m_pDevice = nullptr;
};

SViewerSide& Side()
{
    static SViewerSide* s_pSide = []
    {
        auto* pSide = new SViewerSide();
        pSide->m_pHub = fuzzhub::MakeHub(pSide->m_Scheduler);
        CAccessPermissionTables* pTables = pSide->m_pHub->GetAccessPermissionTables();
        pTables->AddDevicePasswordIfMissing(kDevice, u"fuzz-device-secret");
        pTables->AddUserPasswordIfMissing(u"demo", u"demo-pw");
        pTables->AddUserPasswordIfMissing(u"guest", u"guest-pw");
        pTables->RaiseUserDeviceAccess(u"demo", kDevice, 6);
        pTables->RaiseUserDeviceAccess(u"guest", kDevice, 2);
        pSide->m_pDevice = new fuzzhub::SHubLink(pSide->m_pHub, cfKztXml);
        pSide->m_pDevice->m_pContext->m_bMediaMessagesEnabled = true;
        SReceivedMessageRecord record;
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"><kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" "
                           "kzt:Password=\"fuzz-device-secret\"/></kzt:Message>";
        pSide->m_pDevice->m_pContext->HandleXMLMessage(record);
        pSide->m_Scheduler.RunAll();
        return pSide;
    }();
    return *s_pSide;
}

struct SDeviceState
{
    bool m_bFound = false;
    int32_t m_iAccessLevel = 0;
    WideString m_wsUser;
    std::vector<bool> m_Features;
    bool operator==(const SDeviceState&) const = default;
};

SDeviceState DeviceState(CMessagingProtocolManagement* pHub)
{
    SDeviceState state;
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!CHubTestAccess::GetDeviceChannels(pHub)->FindDevice(kDevice, &pChannel) || !pChannel)
        return state;
    state.m_bFound = true;
    state.m_iAccessLevel = pChannel->GetAccessLevel();
    state.m_wsUser = pChannel->GetUserName();
    for (int32_t iFeature = 0; iFeature < 64; ++iFeature)
        state.m_Features.push_back(pChannel->HasDeviceFeature(iFeature));
    pChannel->Release();
    return state;
}

// The command of the message, if it holds one: device and required level.
bool FindCommand(const std::string& strText, SCaptureDeviceCommand& command)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(strText.data(), static_cast<int32_t>(strText.size()));
    if (!root.IsValid())
        return false;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        WideString wsName;
        child.GetName(wsName);
        if (wsName == u"kzt:CaptureDeviceCommand")
            return command.Read(child);
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 65536)
        return 0;
    SViewerSide& side = Side();
    CMessagingProtocolManagement* pHub = side.m_pHub;
    CFuzzInput input(pData, uiSize);
    const uint8_t byUser = input.TakeByte() % 3;
    const int32_t iUsed = pHub->GetBinaryPacketsPoolUsed();
    const SDeviceState before = DeviceState(pHub);
    FUZZ_CHECK(before.m_bFound);
    {
        fuzzhub::SHubLink viewer(pHub, cfKztXml);
        viewer.m_pContext->m_bMediaMessagesEnabled = true;
        if (byUser != 0)
        {
            CMonitorIdentification identification;
            identification.UserName = byUser == 1 ? u"guest" : u"demo";
            identification.Password = byUser == 1 ? u"guest-pw" : u"demo-pw";
            FUZZ_CHECK(pHub->HandleMonitorIdentification(viewer.m_pContext, identification, true));
        }
        CMemoryConnection& device = *side.m_pDevice->m_pConnection;
        for (int iMessage = 0; iMessage < 16 && !input.IsEmpty(); ++iMessage)
        {
            SReceivedMessageRecord record;
            record.m_strText = std::string(input.TakeField());
            SCaptureDeviceCommand command;
            const bool bCommand = FindCommand(record.m_strText, command);
            const int32_t iLevel = bCommand ? pHub->GetDeviceAccessLevel(command.DeviceID, viewer.m_pContext) : 0;
            const size_t uiDeviceOutput = device.m_strOutput.size();
            viewer.m_pContext->HandleXMLMessage(record);
            side.m_Scheduler.RunAll();
            // A message that also logs in may raise the level on the way.
            if (bCommand && command.DeviceID == kDevice && iLevel < command.GetRequiredAccessLevel() &&
                record.m_strText.find("MonitorIdentification") == std::string::npos)
                FUZZ_CHECK(device.m_strOutput.find("CaptureDeviceCommand", uiDeviceOutput) == std::string::npos);
            FUZZ_CHECK(DeviceState(pHub) == before);
        }
    }
    side.m_Scheduler.RunAll();
    side.m_pDevice->m_pConnection->m_strOutput.clear();
    FUZZ_CHECK(pHub->GetBinaryPacketsPoolUsed() == iUsed);
    return 0;
}
