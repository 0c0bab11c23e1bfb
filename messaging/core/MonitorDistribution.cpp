// Distribution of device and monitor messages to the monitors: the route of
// a monitor message along its chain, the filter applied first, and the
// records of local devices.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/Format.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannelsMap.h"
#include "live/MonitorHandlersVector.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"

namespace
{
// Points at the m_Sender inside the innermost live SMonitorSenderScope on this thread, and is null
// when there is none. Being thread_local, it has to be read on the thread that opened the scope;
// work handed to another thread does not see the sender.
thread_local const SMonitorSender* t_pMonitorSender = nullptr;

constexpr int32_t EVENT_TEMPERATURE_TOO_LOW = 46;
constexpr int32_t EVENT_TEMPERATURE_TOO_HIGH = 47;
} // namespace

const SMonitorSender* GetCurrentMonitorSender()
{
    return t_pMonitorSender;
}

// The previous pointer is saved in the initialiser, before the body replaces it, so scopes can
// nest: an inner scope hides the outer sender and its destructor brings it back.
SMonitorSenderScope::SMonitorSenderScope(CMessagingConnectionContext* pContext, bool bReceivedHeader)
    : m_pPrevious(t_pMonitorSender)
{
    m_Sender.m_pContext = pContext;
    m_Sender.m_bReceivedHeader = bReceivedHeader;
    t_pMonitorSender = &m_Sender;
}

// Scopes must end in reverse order of creation and on the thread that made them, otherwise the
// pointer would be set back to a sender that is already gone.
SMonitorSenderScope::~SMonitorSenderScope()
{
    t_pMonitorSender = m_pPrevious;
}

bool CMessagingProtocolManagement::MayChangeDeviceState(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::MCDS");
    // The server itself, a link the server opened, or the device's own link:
    // a viewer must not change what others are told about someone's device.
    const SMonitorSender* pSender = GetCurrentMonitorSender();
    // No scope on this thread counts as the server acting for itself. Code that handles a message
    // from a link must therefore open an SMonitorSenderScope first, or the device check below is
    // never reached.
    if (!pSender || !pSender->m_pContext || !pSender->m_pContext->m_bServerSide)
        return true;
    return ValidateContextForDevice(iDeviceID, pSender->m_pContext);
}

// Takes one hop off the message's chain and passes the message to local handlers, to the monitors
// of a device or to one monitor. The caller's message is changed on the way. The result is 1 for a
// single monitor reached, 0 for a dropped or failed message, and otherwise what the handlers or
// channels report.
int32_t CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage& message, int32_t iSendFlags)
{
    TRACE_FRAME("MPM::DMM");
    const char* szStage = "Filter";
    TRACE_WATCH(szStage);
    // The filter has to run before the chain is popped, because for a call response it reads the
    // first monitor from the chain itself. It also updates device state, so it runs even when no
    // monitor channel exists.
    if (IsReleasingResources() || FilterMonitorMessage(message))
        return 0;

    szStage = "Find Monitor";
    bool bLastHop = false;
    // Popping comes before PrepareMessage, so the text sent on is made from the message with the
    // shortened chain.
    const int32_t iMonitorID = message.PopFirstMonitorFromChain(bLastHop);
    const int32_t iDeviceID = message.DeviceID;
    TRACE_WATCH(iMonitorID);
    TRACE_WATCH(iDeviceID);
    const char16_t* wszTypeName = message.GetTypeName();

    if (bLastHop)
    {
        szStage = "Send Handlers";
        const int32_t iHandled = m_pMonitorHandlers ? m_pMonitorHandlers->SendMonitorMessage(iMonitorID, message) : 0;
        // A last hop with a monitor ID ends here, even if the handlers report 0. With ID 0 the
        // handlers have had their copy and the message goes on to the channels as well; iHandled
        // is then left out of the result.
        if (iMonitorID != 0)
            return iHandled;
    }
    // Monitor ID 0 means that the receivers are chosen by device, so a message with neither ID has
    // no target.
    if (!m_pMonitorChannels || (iMonitorID == 0 && iDeviceID == 0))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_STATUS, u"Unable to forward monitor message",
                        {{u"Monitor", iMonitorID}, {u"Message-Type", wszTypeName}});
        return 0;
    }

    szStage = "Prepare";
    std::string strText;
    CMemBlockPtr block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (!PrepareMessage(message, strText, block, &pData, &iLength) || !pData || iLength <= 0)
        return 0;
    const char* szData = reinterpret_cast<const char*>(pData);

    if (iMonitorID == 0)
    {
        szStage = "Send Monitor Channels";
        // A device with a local handler needs no channel lookup; its ID is enough to choose the
        // monitors.
        if (HasDeviceHandler(iDeviceID))
            return m_pMonitorChannels->SendMessageToMonitors2(szData, iLength, iDeviceID, iSendFlags);
        // The result of FindDevice is not checked here; a pChannel that is still null stands for
        // "not found" in the tests below.
        CCaptureDeviceChannel* pChannel = nullptr;
        if (m_pDeviceChannels)
            m_pDeviceChannels->FindDevice(iDeviceID, &pChannel);
        // The once-a-second statistics of a device that left since its pass
        // are stale, not a fault: after 10,000 links ended at once they were
        // a warning each.
        if (!pChannel && message.Type == mmtDeviceRoutingStatistics)
            return 0;
        // Of the messages whose device has no channel, only a disconnection gets past this point.
        if (!pChannel && message.Type != mmtDeviceDisconnection)
        {
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Missing device for monitor message",
                            {{u"Device", iDeviceID}, {u"Message-Type", wszTypeName}});
            return 0;
        }
        // A device whose channel is gone is named by id: only viewers that
        // may see it learn that it left.
        const int32_t iSent = pChannel ? m_pMonitorChannels->SendMessageToMonitors(szData, iLength, pChannel, iSendFlags)
                                       : m_pMonitorChannels->SendMessageToMonitors2(szData, iLength, iDeviceID, iSendFlags);
        // Also reached with a null pChannel, when a disconnection was sent by device ID.
        ReleaseSticky(&pChannel);
        return iSent;
    }

    szStage = "Send Specific Monitor";
    CMonitorChannel* pMonitor = nullptr;
    if (!m_pMonitorChannels->FindMonitorChannel(iMonitorID, &pMonitor))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Failed to find monitor channel for monitor message",
                        {{u"Monitor", iMonitorID}, {u"Message-Type", wszTypeName}});
        return 0;
    }
    const bool bSent = pMonitor->SendMessageToMonitor(szData, iLength, iSendFlags);
    // The reference from FindMonitorChannel is given back before bSent is tested, so the success
    // and failure paths both release it.
    pMonitor->Release();
    if (!bSent)
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Failed to send monitor message to monitor channel",
                        {{u"Monitor", iMonitorID}, {u"Message-Type", wszTypeName}});
        return 0;
    }
    return 1;
}

// Returning true drops the message, and DistributeMonitorMessage then returns 0. Along the way the
// filter raises temperature events, links a device to a monitor and updates the stored status, so
// it should run once per message.
bool CMessagingProtocolManagement::FilterMonitorMessage(SMonitorMessage& message)
{
    TRACE_FRAME("MPM::FMM");
    const int32_t iType = message.Type;
    TRACE_WATCH(iType);
    const SMonitorSender* pSender = GetCurrentMonitorSender();
    // Stream headers leave the filter here and never touch the device status. They are dropped
    // only if the current sender is marked as having received the header; without a sender they
    // pass.
    if (iType == mmtSetStreamHeader || iType == mmtSetMP4StreamHeader)
        return !(pSender && pSender->m_bReceivedHeader);
    if (iType == mmtDynamicTemperatureReading)
    {
        CCaptureDeviceRules rules;
        bool bFound = false;
        // A local handler takes precedence over a channel as the source of the rules. Whichever is
        // found is released as soon as the rules have been copied out.
        if (ICaptureDeviceHandler* pHandler = nullptr; m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(message.DeviceID, &pHandler))
        {
            bFound = true;
            pHandler->GetRules(rules);
            pHandler->Release();
        }
        else
        {
            CCaptureDeviceChannel* pChannel = nullptr;
            if (m_pDeviceChannels && m_pDeviceChannels->FindDevice(message.DeviceID, &pChannel))
            {
                bFound = true;
                pChannel->GetRules(rules);
                pChannel->Release();
            }
        }
        // A reading for a device known neither as handler nor as channel is dropped.
        if (!bFound)
            return true;
        SCaptureDeviceEvent event;
        event.DeviceID = message.DeviceID;
        event.Name = message.Name;
        event.Value = message.Value;
        int32_t iLimit = 0;
        // Both comparisons are strict, and iLimit is read only when the rules have a limit for
        // this name. With a minimum of 5 and a maximum of 70, readings of 5 and 70 raise nothing,
        // 4 raises event 46 and 71 raises event 47. The reading itself is still forwarded.
        if (rules.GetMinimumTemperature(message.Name, iLimit) && message.Value < iLimit)
        {
            event.Type = EVENT_TEMPERATURE_TOO_LOW;
            AddCaptureDeviceEvent(event);
        }
        if (rules.GetMaximumTemperature(message.Name, iLimit) && message.Value > iLimit)
        {
            event.Type = EVENT_TEMPERATURE_TOO_HIGH;
            AddCaptureDeviceEvent(event);
        }
    }
    else if (iType == mmtCallResponse && message.Enable && m_pMonitorChannels && MayChangeDeviceState(message.DeviceID))
    {
        // Only an answer on its way back (more than one hop left) names a
        // viewer of this server.
        const size_t uiComma = message.MonitorsChain.find(u',');
        if (uiComma != WideString::npos)
        {
            // For the chain "12,3" the comma is at index 2, so the text "12" gives monitor 12. A
            // first entry of 0 names no single monitor and is skipped.
            const int32_t iMonitorID = WideStringToInt(WideStringView(message.MonitorsChain).substr(0, uiComma));
            CMonitorChannel* pMonitor = nullptr;
            if (iMonitorID != 0 && m_pMonitorChannels->FindMonitorChannel(iMonitorID, &pMonitor))
            {
                pMonitor->AddDevice(message.DeviceID);
                pMonitor->Release();
            }
        }
    }
    // A sender who may not change the device only has this update skipped; the message is still
    // forwarded, since the filter returns false below.
    if (message.DeviceID != 0 && m_pDeviceChannels && MayChangeDeviceState(message.DeviceID))
    {
        CCaptureDeviceChannel* pChannel = nullptr;
        if (m_pDeviceChannels->FindDevice(message.DeviceID, &pChannel))
        {
            CCaptureDeviceStatus status;
            // The lambda copies the stored status out only when the message changed it, so status
            // holds meaningful data only if bStatusChanged is true.
            const bool bStatusChanged = pChannel->ModifyStatus([&](CCaptureDeviceStatus& stored) {
                if (!stored.ApplyMonitorMessage(message))
                    return false;
                status = stored;
                return true;
            });
            CCaptureDeviceStatusExtension extension;
            // The extension is a separate record with its own result, so one message may change
            // either record, both or neither.
            const bool bExtensionChanged = pChannel->ModifyStatusExtension([&](CCaptureDeviceStatusExtension& stored) {
                if (!stored.ApplyMonitorMessage(message))
                    return false;
                extension = stored;
                return true;
            });
            // The broadcasts below work on the local copies, so the channel is no longer needed.
            pChannel->Release();
            if (bStatusChanged && m_pMonitorHandlers)
                m_pMonitorHandlers->BroadcastCaptureDeviceStatus(status);
            if (bExtensionChanged && m_pMonitorHandlers)
                m_pMonitorHandlers->BroadcastCaptureDeviceStatusExtension(extension);
        }
    }
    return false;
}

namespace
{
// The record's monitor form (configuration and rules) or its full form.
template <typename TRecord>
std::string RenderRecordMessage(TRecord& record, bool bMonitorForm)
{
    std::string text;
    // Checked at compile time: a record type without a suitable WriteChildElement still compiles,
    // and bMonitorForm then has no effect on it.
    if constexpr (requires(CXMLElement root) { record.WriteChildElement(root); })
    {
        if (bMonitorForm)
        {
            CXMLDocument document;
            record.WriteChildElement(document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
            document.SaveToUtf8Text(text);
            return text;
        }
    }
    WriteXMLMessageText(record, text);
    return text;
}
} // namespace

// Local handlers get the configuration as passed in, passwords included; only the copy for the
// monitor channels is stripped.
void CMessagingProtocolManagement::DistributeDeviceConfig(const CCaptureDeviceConfiguration& config)
{
    TRACE_FRAME("MPM::DDC");
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceConfig(config);
    // With no monitor connected, the copying and rendering are skipped.
    if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0)
        return;
    // Viewers get the configuration without the device's secrets.
    CCaptureDeviceConfiguration copy = config;
    // Both password steps must come before rendering, which writes out whatever the copy still
    // holds.
    copy.RemovePasswords();
    copy.ConfigPassword.clear();
    const std::string text = RenderRecordMessage(copy, true);
    m_pMonitorChannels->SendMessageToMonitors2(text.data(), static_cast<int>(text.size()), copy.DeviceID, 4);
}

void CMessagingProtocolManagement::DistributeDeviceStatus(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MPM::DDS");
    // The media streams follow a status with the streams' own change.
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceStatus(status);
    if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0)
        return;
    // A const argument would make TRecord const in RenderRecordMessage and limit it to const
    // members, hence the local copy.
    CCaptureDeviceStatus copy = status;
    const std::string text = RenderRecordMessage(copy, false);
    m_pMonitorChannels->SendMessageToMonitors2(text.data(), static_cast<int>(text.size()), status.DeviceID, 4);
}

void CMessagingProtocolManagement::DistributeDeviceRules(const CCaptureDeviceRules& rules)
{
    TRACE_FRAME("MPM::DDR");
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceRules(rules);
    if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0)
        return;
    CCaptureDeviceRules copy = rules;
    const std::string text = RenderRecordMessage(copy, true);
    m_pMonitorChannels->SendMessageToMonitors2(text.data(), static_cast<int>(text.size()), copy.DeviceID, 4);
}

// Unlike the three methods above, this one does not call the local handlers. An event with device
// ID 0 is not sent, because the monitors are chosen by device.
void CMessagingProtocolManagement::SendDeviceEventToMonitors(SCaptureDeviceEvent& event)
{
    TRACE_FRAME("MPM::SDETM");
    if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0 || event.DeviceID == 0)
        return;
    std::string text;
    CreateXMLMessageString(event, text);
    m_pMonitorChannels->SendMessageToMonitors2(text.data(), static_cast<int>(text.size()), event.DeviceID, 4);
}
