// Message documents, the messages that open a conversation, and the
// dispatch of a received message's elements.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "live/MonitorChannels.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubCollections.h"
#include "records/MaintenanceMessage.h"
#include "storage/config/MediaRecorderConfiguration.h"

void CMessagingProtocolManagement::CreateXMLMessageString(IXMLAble& record, std::string& text)
{
    TRACE_FRAME("MPM::CXMLMS");
    WriteXMLMessageText(record, text);
}

void CMessagingProtocolManagement::BuildNodeAnnouncementMessage(std::string& text, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::BNAM");
    SMaintenanceMessage message;
    message.Type = mntNodeAttributes;
    message.ApplicationName = m_wsApplicationName;
    message.ProductName = m_wsProductLongName;
    message.Version = u"7.1.0.0";
    message.TransportProtocol = pContext ? pContext->m_iTransportKind : TRANSPORT_KIND_ANY;
    SDateTime now;
    if (GetLocalDateTime(now))
        now.ToWideString(message.Time);
    message.ApplicationType = m_iApplicationType;
    message.Platform = m_iPlatform;
    message.VersionNumber = static_cast<int32_t>(m_uiPackedVersion);
    message.CanUpgradeSoftware = false;
    message.UsesLocalAddresses = true;
    message.SplitMessagePackets = true;
    message.DisconnectionTime = m_iDisconnectionTime.load();
    CreateXMLMessageString(message, text);
}

void CMessagingProtocolManagement::BuildConnectionMessages(std::vector<std::string>& messages,
                                                           CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::BCM");
    std::string text;
    BuildNodeAnnouncementMessage(text, pContext);
    messages.push_back(std::move(text));
    if (pContext && pContext->m_bServerSide)
    {
        // The peer learns where to send its datagrams.
        SMaintenanceMessage port;
        port.Type = mntSetUDPPortNumber;
        port.PortNumber = m_iUDPPort.load();
        CreateXMLMessageString(port, text);
        messages.push_back(std::move(text));
    }
    SMaintenanceMessage token;
    token.Type = mntSetConnectionToken;
    token.ConnectionToken = pContext ? static_cast<int32_t>(pContext->m_uiConnectionToken) : 0;
    CreateXMLMessageString(token, text);
    messages.push_back(std::move(text));
}

void CMessagingProtocolManagement::BuildReadyMessages(std::vector<std::string>& messages,
                                                      CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::BRM");
    std::string text;
    // Outgoing links keep no login of their own in this build, so only a
    // server-side link begins with an (empty) identification.
    if (pContext && pContext->m_bServerSide)
    {
        CMonitorIdentification identification;
        CreateXMLMessageString(identification, text);
        messages.push_back(std::move(text));
    }
    SMaintenanceMessage ready;
    ready.Type = mntReady;
    ready.HasRecordableStorage = m_pRecorders && m_pRecorders->HasRecordableStorage();
    ready.HasDownloadsFolder = m_pRecorders && m_pRecorders->GetConfiguration()->HasSeparateDownloadsDirectory();
    CreateXMLMessageString(ready, text);
    messages.push_back(std::move(text));
}

bool CMessagingProtocolManagement::SendReadyMessages(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SRM");
    if (!pContext)
        return false;
    std::vector<std::string> messages;
    BuildReadyMessages(messages, pContext);
    return pContext->SendXMLTextMessages(messages, 4);
}

void CMessagingProtocolManagement::DistributeMediaRecorderStatus()
{
    TRACE_FRAME("MPM::DMRS");
    if (IsReleasingResources())
        return;
    SMaintenanceMessage message;
    message.Type = mntMediaRecordingStatus;
    GetRecorderStatus(message.MediaRecorderStatus);
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastLocalRecordingState(message.MediaRecorderStatus);
    if (!m_pMonitorChannels)
        return;
    std::string strText;
    CreateXMLMessageString(message, strText);
    // Device id 0: every monitor open for messages, without an access check.
    m_pMonitorChannels->SendMessageToMonitors2(strText.data(), static_cast<int>(strText.size()), 0, 4);
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool CMessagingProtocolManagement::HandleMessageElement(EMessageElementKind ekKind,
                                                        CMessagingConnectionContext* pContext,
                                                        SReceivedMessageRecord& record)
{
    TRACE_FRAME("MPM::HME");
    const int32_t iKind = ekKind;
    TRACE_WATCH(iKind);
    if (!pContext || IsReleasingResources())
        return false;
    // Device and monitor messages wait until the link enables them;
    // identification and maintenance do not.
    if (ekKind != mekMonitorIdentification && ekKind != mekMaintenanceMessage && !pContext->m_bMediaMessagesEnabled)
        return false;
    // Handlers that pass a message on unchanged find its text here.
    struct SReceivedTextScope
    {
        explicit SReceivedTextScope(SReceivedMessageRecord* pRecord)
        {
            SetReceivedMessageText(&pRecord->m_strText);
            SetReceivedMessageRecord(pRecord);
        }
        ~SReceivedTextScope()
        {
            SetReceivedMessageText(nullptr);
            SetReceivedMessageRecord(nullptr);
        }
    } textScope(&record);
    // Status, rules and commands are read from the message's index; the
    // other kinds are handed the message's tree.
    switch (ekKind)
    {
    case mekCaptureDeviceConfig: return HandleCaptureDeviceConfigMessage(pContext, &record.GetCurrentElement());
    case mekCaptureDeviceStatus: return HandleCaptureDeviceStatusMessage(pContext, record);
    case mekCaptureDeviceRules: return HandleCaptureDeviceRulesMessage(pContext, record);
    case mekCaptureDeviceEvent: return HandleCaptureDeviceEvent(pContext, &record.GetCurrentElement());
    case mekMonitorIdentification: return HandleMonitorIdentificationMessage(pContext, &record.GetCurrentElement());
    case mekCaptureDeviceCommand: return HandleCaptureDeviceCommandMessage(pContext, record);
    case mekMonitorCommand: return HandleMonitorMessage(pContext, &record.GetCurrentElement());
    case mekMaintenanceMessage: return HandleMaintenanceMessageElement(pContext, &record.GetCurrentElement());
    case mekCaptureDeviceStatusExtension:
        return HandleCaptureDeviceStatusExtensionMessage(pContext, &record.GetCurrentElement());
    }
    return false;
}

bool CMessagingProtocolManagement::CreateMaintenanceMessageString(int32_t iType, CMessagingConnectionContext*,
                                                                  std::string& strText)
{
    TRACE_FRAME("MPM::CMMS");
    SMaintenanceMessage message;
    message.Type = iType;
    if (!message.GetTypeName())
        return false;
    CreateXMLMessageString(message, strText);
    return !strText.empty();
}

bool CMessagingProtocolManagement::BuildDeviceConnectionMessages(int32_t iDeviceID,
                                                                 CMessagingConnectionContext* pContext,
                                                                 std::vector<std::string>& texts)
{
    TRACE_FRAME("MPM::BDCM");
    return BuildDeviceInformationMessages(iDeviceID, texts, pContext);
}

bool CMessagingProtocolManagement::BuildStartMessage(CMessagingConnectionContext* pContext, std::string& strText)
{
    TRACE_FRAME("MPM::BSM");
    BuildNodeAnnouncementMessage(strText, pContext);
    return !strText.empty();
}

bool CMessagingProtocolManagement::BuildClientMessages(CMessagingConnectionContext* pContext,
                                                       std::vector<std::string>& texts)
{
    TRACE_FRAME("MPM::BClM");
    BuildConnectionMessages(texts, pContext);
    return !texts.empty();
}

bool CMessagingProtocolManagement::EnqueuePushDataMessage(CMessagingConnectionContext*, const void*, int)
{
    TRACE_FRAME("MPM::EPDM");
    // Push messaging does not carry data messages in this build.
    return false;
}
