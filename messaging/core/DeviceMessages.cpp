// The configuration, status, rules and status extension messages of remote
// devices: how a device becomes known, when it is refused, how a status
// moves its default link, and how each record reaches the monitor handlers
// and the monitors.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannelsMap.h"
#include "live/MonitorHandlersVector.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubCollections.h"
#include "push/PushMessaging.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"

#include <new>

namespace
{
// Device events the hub raises itself.
constexpr int32_t EVENT_DEVICE_CONNECTED = 25;
// Command that tells a former default link to stop streaming the device.

void AppendRemoteAddress(SXMLLogMessage& message, CMessagingConnectionContext* pContext)
{
    std::string address;
    if (pContext && pContext->GetRemoteAddressText(address))
        AppendParameterElementText(message, u"Remote Address", address.c_str());
}

thread_local const std::string* t_pReceivedText = nullptr;

// The hub's network time as a device channel asks for it (timestamp syncs
// of the device's status extension).
class CHubEarthTimeSource : public IEarthTimeSource
{
public:
    explicit CHubEarthTimeSource(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
    bool GetLastSynchronisation(uint64_t& ullNTPTime, uint64_t& ullServerTimeUs) override
    {
        int64_t llLocal = 0;
        if (!m_pHub->GetEarthTimeSync(&ullNTPTime, &llLocal) || llLocal < 0)
            return false;
        ullServerTimeUs = static_cast<uint64_t>(llLocal);
        return true;
    }

private:
    // Not counted: the channels that hold this source live in the hub's map.
    CMessagingProtocolManagement* m_pHub;
};

// A record's monitor form as a whole "kzt:Message".
template <typename TRecord>
void RenderMonitorForm(TRecord& record, std::string& text)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    record.WriteChildElement(root);
    text.clear();
    document.SaveToUtf8Text(text);
}

const std::string* ReceivedText(CXMLElement*)
{
    return t_pReceivedText;
}
} // namespace

const std::string* CMessagingProtocolManagement::GetReceivedMessageText()
{
    return t_pReceivedText;
}

void CMessagingProtocolManagement::SetReceivedMessageText(const std::string* pText)
{
    t_pReceivedText = pText;
}

int32_t CMessagingProtocolManagement::SendTextToMonitors(const std::string& text, CCaptureDeviceChannel* pChannel,
                                                         int32_t iDeviceID)
{
    TRACE_FRAME("MPM::STTM");
    if (!m_pMonitorChannels || text.empty())
        return 0;
    if (pChannel)
        return m_pMonitorChannels->SendMessageToMonitors(text.data(), static_cast<int>(text.size()), pChannel, 4);
    return m_pMonitorChannels->SendMessageToMonitors2(text.data(), static_cast<int>(text.size()), iDeviceID, 4);
}

void CMessagingProtocolManagement::ConnectMonitorsWithDevice(CCaptureDeviceChannel* pChannel)
{
    TRACE_FRAME("MPM::CMWD");
    if (m_pMonitorChannels && pChannel && m_pDeviceChannels)
        m_pMonitorChannels->ConnectMonitorsPeersWithDevice(m_pDeviceChannels->GetChannelsHub(), pChannel);
}

bool CMessagingProtocolManagement::UpdateDeviceChannelRates(CMessagingConnectionContext* pContext,
                                                            SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::UDCR");
    if (!m_pDeviceChannels)
        return false;
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!m_pDeviceChannels->FindDevice(pPacket->m_iDeviceID, &pChannel))
        return false;
    bool bChanged = false;
    if (pChannel->FindConnection(pContext))
        bChanged = pChannel->ModifyStatus(
            [&](CCaptureDeviceStatus& status) { return status.ApplyVideoRatesPacket(*pPacket); });
    pChannel->Release();
    return bChanged;
}

void CMessagingProtocolManagement::LogDeviceRecord(int iLevel, const char16_t* wszText, const char16_t* wszIDName,
                                                   int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                                   const char16_t* wszExtraName, int32_t iExtra)
{
    TRACE_FRAME("MPM::LDR");
    if (!IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    if (wszIDName)
        AppendParameterElementInt(message, wszIDName, iDeviceID);
    AppendRemoteAddress(message, pContext);
    if (wszExtraName)
        AppendParameterElementInt(message, wszExtraName, iExtra);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

bool CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                                   CXMLElement* pElement)
{
    TRACE_FRAME("MPM::HCDCM");
    if (!pContext || !pElement || !pContext->m_bMediaMessagesEnabled || !m_pDeviceChannels || IsReleasingResources())
        return false;
    CCaptureDeviceChannel* pChannel = new (std::nothrow) AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    if (!pChannel)
        return false;
    pChannel->AddRef();
    pChannel->AddConnection(pContext);
    pChannel->SetConfigurationFromXML(*pElement);
    pChannel->SetLogger(m_pLogger);
    if (auto* pEarthTime = new (std::nothrow) AutoDeleteThreadObjectImpl<CHubEarthTimeSource>(this))
    {
        pEarthTime->AddRef();
        pChannel->SetEarthTime(pEarthTime);
        pEarthTime->Release();
    }
    CCaptureDeviceConfiguration config;
    pChannel->GetConfiguration(config);
    const int32_t iDeviceID = config.DeviceID;
    TRACE_WATCH(iDeviceID);

    if (iDeviceID <= 0)
    {
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Invalid device identifier");
        pChannel->Release();
        return false;
    }
    if (m_pDeviceHandlers && m_pDeviceHandlers->ContainsDevice(iDeviceID))
    {
        LogDeviceRecord(LOG_LEVEL_WARNING, u"Handling config for a local device", u"Device ID", iDeviceID, nullptr);
        pChannel->Release();
        return false;
    }
    // Only a device that connected to this server proves itself; a peer
    // server's link vouches for the devices it relays.
    if (pContext->m_bServerSide && (!m_pAccessTables || !m_pAccessTables->CheckDevicePassword(iDeviceID, config.Password)))
    {
        LogDeviceRecord(LOG_LEVEL_WARNING, u"Device Rejection (internal permissions)", u"Device ID", iDeviceID,
                        pContext);
        pChannel->Release();
        return false;
    }
    // The device's secrets are neither kept nor passed on, whatever link
    // brought them: monitors and the stored records never see them.
    const bool bHadSecrets = config.RemovePasswords() || !config.ConfigPassword.empty();
    config.ConfigPassword.clear();
    if (bHadSecrets)
        pChannel->SetConfiguration(config);

    bool bJoined = false;
    int32_t iPreviousState = 0;
    m_pDeviceChannels->AddNewCaptureDeviceChannel(pChannel, pContext, &bJoined, &iPreviousState);
    pChannel->Release();
    pChannel = nullptr;
    LogDeviceRecord(LOG_LEVEL_STATUS, u"Found Capture Device", u"ID", iDeviceID, pContext, u"Prev-State",
                    iPreviousState);

    if (iPreviousState == 0)
    {
        SCaptureDeviceEvent event;
        event.Type = EVENT_DEVICE_CONNECTED;
        event.DeviceID = iDeviceID;
        AddCaptureDeviceEvent(event);
    }
    // Known through push only until now: its waiting commands go out here.
    if (iPreviousState == 2 && m_pFCMDevices)
        if (CFCMDevice* pPushDevice = m_pFCMDevices->FindDevice(iDeviceID))
        {
            pPushDevice->SendPendingDeviceCommands(pContext);
            pPushDevice->Release();
        }

    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceConfig(config);

    if (pContext->m_bServerSide)
    {
        CCaptureDeviceChannel* pKnown = nullptr;
        m_pDeviceChannels->FindDevice(iDeviceID, &pKnown);
        // Viewers get the monitor form, which leaves the device settings out.
        std::string text;
        RenderMonitorForm(config, text);
        SendTextToMonitors(text, pKnown, iDeviceID);
        ConnectMonitorsWithDevice(pKnown);
        ReleaseSticky(&pKnown);
    }
    return true;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                                   SReceivedMessageRecord& record)
{
    TRACE_FRAME("MPM::HCDSM");
    if (!pContext || !pContext->m_bMediaMessagesEnabled || !m_pDeviceChannels || IsReleasingResources())
        return false;
    CCaptureDeviceChannel* pChannel = nullptr;
    CMessagingConnectionContext* pFormerDefault = nullptr;
    CCaptureDeviceStatus status;
    if (!m_pDeviceChannels->AcceptCaptureDeviceStatus(pContext, record, &pChannel, status, &pFormerDefault))
    {
        ReleaseSticky(&pChannel);
        ReleaseSticky(&pFormerDefault);
        return false;
    }
    const int32_t iDeviceID = pChannel ? pChannel->GetDeviceID() : status.DeviceID;
    // The device's streams follow the status: channels switched off lose
    // their streams, and a new default link is asked for the watched ones.
    if (m_pMediaStreams)
        m_pMediaStreams->AcceptCaptureDeviceStatus(status, m_pDeviceChannels,
                                                   pFormerDefault && pFormerDefault != pContext);
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceStatus(status);
    if (pFormerDefault && pFormerDefault != pContext)
    {
        // Only the new default link streams the device.
        SCaptureDeviceCommand command;
        command.Type = COMMAND_STOP_ALL_STREAMS;
        command.DeviceID = iDeviceID;
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        command.Write(root);
        pFormerDefault->SendXMLMessage(document, 4);
    }
    if (pContext->m_bServerSide)
        if (const std::string* pText = GetReceivedMessageText())
            SendTextToMonitors(*pText, pChannel, iDeviceID);
    ReleaseSticky(&pChannel);
    ReleaseSticky(&pFormerDefault);
    return true;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                                  SReceivedMessageRecord& record)
{
    TRACE_FRAME("MPM::HCDRM");
    if (!pContext || !pContext->m_bMediaMessagesEnabled || !m_pDeviceChannels || IsReleasingResources())
        return false;
    CCaptureDeviceChannel* pChannel = nullptr;
    CCaptureDeviceRules rules;
    if (!m_pDeviceChannels->AcceptCaptureDeviceRules(pContext, record, &pChannel, rules))
    {
        ReleaseSticky(&pChannel);
        return false;
    }
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceRules(rules);
    // The monitor form: the media streams' passwords are blanked.
    std::string text;
    RenderMonitorForm(rules, text);
    SendTextToMonitors(text, pChannel, pChannel ? pChannel->GetDeviceID() : 0);
    ReleaseSticky(&pChannel);
    return true;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                                            CXMLElement* pElement)
{
    TRACE_FRAME("MPM::HCDSEM");
    if (!pContext || !pElement || !pContext->m_bMediaMessagesEnabled || !m_pDeviceChannels || IsReleasingResources())
        return false;
    CCaptureDeviceChannel* pChannel = nullptr;
    CCaptureDeviceStatusExtension extension;
    if (!m_pDeviceChannels->AcceptCaptureDeviceStatusExtension(pContext, *pElement, &pChannel, extension))
    {
        ReleaseSticky(&pChannel);
        return false;
    }
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceStatusExtension(extension);
    if (const std::string* pText = ReceivedText(pElement))
        SendTextToMonitors(*pText, pChannel, pChannel ? pChannel->GetDeviceID() : 0);
    ReleaseSticky(&pChannel);
    return true;
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool CMessagingProtocolManagement::ValidateContextForDevice(int32_t iDeviceID, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::VCFD");
    return IsOwnLinkOfDevice(m_pDeviceChannels, m_pDeviceHandlers, iDeviceID, pContext);
}
