// The information set a monitor receives about a device, cut to what the
// viewer's access level allows.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Geofences.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"

#include <cmath>
#include <ctime>

namespace
{
// Levels are compared by order, so each threshold includes the ones above it: a viewer at level 4
// passes the checks for 2 and 3 but gets no fences, which start at 5.
constexpr int32_t LEVEL_SEARCHABLE = 2;
constexpr int32_t LEVEL_AWARE = 3;
constexpr int32_t LEVEL_PASSIVE = 5;
constexpr int32_t EVENT_BATTERY_POWER_TOO_LOW = 22;
constexpr int32_t EVENT_INPUT_PORT_WAKEUP = 37;

// A "kzt:Message" holding one record, written by the given writer.
template <typename FWrite>
std::string RenderMessage(FWrite&& write)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    // The writer fills the tree under this root, so the text may be saved only after it returns.
    write(root);
    std::string text;
    document.SaveToUtf8Text(text);
    return text;
}
// A "kzt:Message" holding the record in its full form, written as the
// record's messages are (without a tree where it can).
std::string RenderRecord(IXMLAble& record)
{
    std::string text;
    WriteXMLMessageText(record, text);
    return text;
}
} // namespace

// Copies the holder's records one by one and appends a message for each, the configuration first.
// Every refusal comes before the first append, so false leaves the list untouched; a missing
// status, rules, extension or fence list is merely skipped and the result stays true. With a null
// pMessages it only answers whether the viewer may have the device.
bool CMessagingProtocolManagement::BuildDeviceConfigMessageForMonitor(IHasCaptureDeviceInformation* pHolder,
                                                                      std::vector<std::string>* pMessages,
                                                                      CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::BDCMFM");
    if (!pHolder)
        return false;
    CCaptureDeviceConfiguration config;
    if (!pHolder->GetConfiguration(config))
        return false;
    const int32_t iDeviceID = config.DeviceID;
    TRACE_WATCH(iDeviceID);
    // Without a context no level is looked up and the fences flag stays false: such a caller gets
    // neither the fences nor the user and level messages.
    int32_t iLevel = 8;
    bool bFencesAllowed = false;
    if (pContext)
    {
        iLevel = GetDeviceAccessLevel(iDeviceID, pContext);
        if (iLevel < LEVEL_SEARCHABLE)
            return false;
        bFencesAllowed = iLevel >= LEVEL_PASSIVE;
        // The bare question is stricter than the request for messages: at level 2 it answers
        // false, while the same viewer passing a list gets its messages.
        if (!pMessages && iLevel < LEVEL_AWARE)
            return false;
    }
    if (!pMessages)
        return true;

    // The configuration in its monitor form: the device settings and the
    // device's secrets stay on the server.
    config.RemovePasswords();
    config.ConfigPassword.clear();
    // Stamped with the time of building, in seconds, in place of the stored value.
    config.Timestamp = static_cast<int32_t>(time(nullptr));
    pMessages->push_back(RenderMessage([&](CXMLElement root) { config.WriteChildElement(root); }));
    if (pContext)
    {
        std::string strUser;
        if (BuildDeviceUserMessage(iDeviceID, strUser))
            pMessages->push_back(std::move(strUser));
        SMaintenanceMessage level;
        level.Type = mntSetDeviceAccessLevel;
        level.DeviceID = iDeviceID;
        level.DeviceAccessLevel = iLevel;
        pMessages->push_back(RenderRecord(level));
    }
    CCaptureDeviceStatus status;
    // A record counts only if it names the same device as the configuration; bStatus also guards
    // the wakeup event below.
    const bool bStatus = pHolder->GetStatus(status) && status.DeviceID == iDeviceID;
    if (bStatus)
        pMessages->push_back(RenderRecord(status));
    CCaptureDeviceRules rules;
    const bool bRules = pHolder->GetRules(rules) && rules.DeviceID == iDeviceID;
    if (bRules)
        pMessages->push_back(RenderMessage([&](CXMLElement root) { rules.WriteChildElement(root); }));
    CCaptureDeviceStatusExtension extension;
    const bool bExtension = pHolder->GetStatusExtension(extension) && extension.DeviceID == iDeviceID;
    if (bExtension)
        pMessages->push_back(RenderRecord(extension));
    // This event and the next are made from stored state, for this list only: they do not pass
    // through AddCaptureDeviceEvent, so no history records them.
    if (bStatus && status.PortWakeup)
    {
        SCaptureDeviceEvent event;
        event.Type = EVENT_INPUT_PORT_WAKEUP;
        event.DeviceID = iDeviceID;
        pMessages->push_back(RenderRecord(event));
    }
    double dMinimum = 0;
    // The order matters: dMinimum is compared only once GetMinPartialPower has succeeded, and a
    // negative power raises no event. With a minimum of 15, a power of 14.6 gives the event and
    // exactly 15 does not.
    if (bExtension && bRules && extension.PartialPower >= 0 && rules.GetMinPartialPower(dMinimum) &&
        dMinimum > extension.PartialPower)
    {
        SCaptureDeviceEvent event;
        event.Type = EVENT_BATTERY_POWER_TOO_LOW;
        event.DeviceID = iDeviceID;
        event.DoubleValue = extension.PartialPower;
        // Value is the rounded power, halves away from zero, so 14.6 becomes 15; DoubleValue keeps
        // the fraction.
        event.Value = std::llround(extension.PartialPower);
        pMessages->push_back(RenderRecord(event));
    }
    FencesList fences;
    if (bFencesAllowed && pHolder->GetFences(fences) && !fences.empty())
    {
        CXMLDocument fencesDocument;
        CXMLElement fencesRoot = fencesDocument.CreateRoot(FENCES_ELEMENT, XML_PRODUCT_NAMESPACE);
        SyncFencesList(fences, fencesRoot, true);
        std::string strFences;
        fencesDocument.SaveToUtf8Text(strFences);
        SMonitorMessage message;
        message.Type = mmtDeviceGeofences;
        message.DeviceID = iDeviceID;
        // Counts the bytes of the fences text alone: a 200-byte message with 1500 bytes of fences
        // has DataSize 1500 in an entry of 1701.
        message.DataSize = static_cast<int32_t>(strFences.size());
        std::string strEntry = RenderRecord(message);
        // The zero byte parts the message from the fences, so the entry must be handled by its
        // size; read as a C string it would end here.
        strEntry.push_back('\0');
        strEntry += strFences;
        pMessages->push_back(std::move(strEntry));
    }
    return true;
}

bool CMessagingProtocolManagement::BuildDeviceInformationMessages(int32_t iDeviceID, std::vector<std::string>& messages,
                                                                  CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::BDIM");
    CCaptureDeviceChannel* pChannel = nullptr;
    IHasCaptureDeviceInformation* pHolder = FindDeviceInformation(iDeviceID, &pChannel, nullptr);
    const bool bBuilt = pHolder && BuildDeviceConfigMessageForMonitor(pHolder, &messages, pContext);
    // Released only after the build, because the holder may belong to this channel.
    ReleaseSticky(&pChannel);
    return bBuilt;
}

// Follows the device's default link to the monitor channel on that link and takes its
// authenticated user name. Without a name it returns false and leaves text unchanged.
bool CMessagingProtocolManagement::BuildDeviceUserMessage(int32_t iDeviceID, std::string& text)
{
    TRACE_FRAME("MPM::BDUM");
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
        return false;
    CMessagingConnectionContext* pLink = nullptr;
    pChannel->GetDefaultConnection(&pLink);
    // The link carries its own reference, so the channel can go first.
    pChannel->Release();
    CMonitorChannel* pMonitor = TakeMonitorChannel(pLink);
    ReleaseSticky(&pLink);
    WideString wsUser;
    const bool bNamed = pMonitor && pMonitor->GetAuthenticatedUserName(wsUser) && !wsUser.empty();
    ReleaseSticky(&pMonitor);
    if (!bNamed)
        return false;
    SMaintenanceMessage message;
    message.Type = mntDeviceUser;
    message.DeviceID = iDeviceID;
    message.Name = wsUser;
    text = RenderRecord(message);
    return true;
}
