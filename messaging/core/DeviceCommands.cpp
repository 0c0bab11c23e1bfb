// Device commands: access check, routing and the commands the server serves
// itself. The streaming bookkeeping (start and stop streaming, media headers,
// stopping all streams) comes with the live streams; the server's storage
// commands with the file transfers.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/MemBlock.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannelsMap.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "push/PushMessaging.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"
#include "records/MonitorsChain.h"

#include <cstring>
#include <vector>

namespace
{
// Compared with both the level on a single device and the link's default level in
// AccessCheckCommandPermission.
constexpr int32_t LEVEL_ADMINISTRATIVE = 8;

// The recording, playback and file commands the server's own storage checks
// itself: only these may address the software updates root without the
// device level, and be routed to a link by its id.
bool IsServerStorageCommand(int32_t iType)
{
    switch (iType)
    {
    case 35: case 36: case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 44: case 45:
    case 57: case 59: case 72: case 93: case 96: case 99: case 101: case 103:
        return true;
    default:
        return false;
    }
}

// The command addresses the software updates root with a type the server's
// storage checks itself (never 13 or 14).
bool IsServerIndexedCommand(const SCaptureDeviceCommand& command)
{
    return command.StorageSource == ssSoftwareUpdate && IsServerStorageCommand(command.Type);
}

// Renders the whole command as XML text so that a rejection can carry it back to the sender. The
// caller sends its rejection whatever this returns.
bool RenderCommandElement(SCaptureDeviceCommand& command, WideString& wsText)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:CaptureDeviceCommand", XML_PRODUCT_NAMESPACE);
    if (!root.IsValid())
        return false;
    command.Sync(root, true);
    return document.SaveToText(wsText);
}
} // namespace

// Takes a command from a link through reading, checks and routing. The early returns drop the
// message silently; once the monitors chain is being checked, every failure ends in the single
// rejection at the bottom.
bool CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                                     SReceivedMessageRecord& record)
{
    TRACE_FRAME("MPM::HCDCM");
    if (!pContext || !pContext->m_bMediaMessagesEnabled || IsReleasingResources())
        return false;
    SCaptureDeviceCommand command;
    record.ReadCurrentElement(command);
    std::vector<uint8_t> data;
    // The size of the attached data comes from the command element, so the element must be read
    // first.
    if (!ReadAttachedData(pContext, command.DataSize, data))
        return false;
    // PrepareMessage later asks the command itself for its attached data, so the command has to
    // hold it, or hold none, before it is routed.
    if (data.empty())
        command.ClearAttachedData();
    else
        command.CopyAttachedData(data.data(), static_cast<int32_t>(data.size()));
    const int32_t iType = command.Type;
    TRACE_WATCH(iType);
    if (command.DeviceID <= 0)
        return false;
    // Type 0 stands for a type that was not recognised, so the raw attribute text is logged, as
    // the number would say nothing.
    if (iType == 0)
    {
        WideStringView wsvType;
        record.GetCurrentAttribute(u"kzt:Type", wsvType);
        const WideString wsType(wsvType);
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Undefined capture device command - version incompatibility",
                        {{u"Command", wsType}});
        return false;
    }

    // Stays false on each refusal below and when sending fails. The chain is checked against one
    // less than the maximum because this server pushes one more id: if the maximum were 8, a chain
    // of 7 ids would still pass and one of 8 would not.
    bool bDone = false;
    // A chain that is not a list of our kind of ids (or one too long to
    // extend) is refused like any failed command.
    if (!ParseMonitorsChain(command.MonitorsChain, GetMaxMonitorsChain() - 1, nullptr))
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Command Rejection (invalid monitors chain)",
                        {{u"Command", command.GetTypeName()}}, pContext);
    else if (AccessCheckCommandPermission(command, pContext))
    {
        if (CMonitorChannel* pMonitor = TakeMonitorChannel(pContext))
        {
            // Only the id is needed, so the monitor channel is released before the command is sent
            // on.
            const int32_t iMonitorID = pMonitor->GetMonitorId();
            pMonitor->Release();
            // Done after the permission check, so a rejection for missing rights returns the chain
            // as received, while one for a failed send returns it with this id pushed.
            command.PushMonitorToChain(iMonitorID);
            // Requests for file content are the one type sent with flags 0; the others use 4.
            bDone = SendCommandToDevice(command, pContext, iType != COMMAND_REQUEST_FILE_CONTENT);
        }
        else
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Command Rejection (no monitor channel)",
                            {{u"Command", command.GetTypeName()}});
    }
    // True means the command was dealt with, which includes access requests that
    // FindAndUpdateDeviceAccessRequest refused and logged.
    if (bDone)
        return true;

    SMonitorMessage rejection;
    rejection.Type = mmtDeviceCommandRejected;
    // The chain is copied into the rejection itself as well as being part of the rendered command.
    rejection.MonitorsChain = command.MonitorsChain;
    RenderCommandElement(command, rejection.ValueText);
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    rejection.Write(root);
    pContext->SendXMLMessage(document, 0);
    return false;
}

// Besides answering yes or no, this may rewrite the command's Name and Enable, so it has to run
// before the command is routed or rendered for sending.
bool CMessagingProtocolManagement::AccessCheckCommandPermission(SCaptureDeviceCommand& command,
                                                                CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::ACCP");
    const int32_t iType = command.Type;
    TRACE_WATCH(iType);
    // The server's storage checks its own software updates; every other
    // command naming that root needs the administrative level like any
    // unlisted command (else any viewer could restart any link).
    if (IsServerIndexedCommand(command))
        return true;
    // Starting and stopping a recording need only the device level even when they name the updates
    // root. Type 97 naming that root, for example, is not a storage command and so needs level 8
    // as the link's default too.
    const bool bOtherUpdatesCommand = command.StorageSource == ssSoftwareUpdate &&
                                      iType != COMMAND_START_RECORDING && iType != COMMAND_STOP_RECORDING;
    const int32_t iGranted = GetDeviceAccessLevel(command.DeviceID, pContext);
    // Two levels are tested: the one for this device against what the command requires, and for
    // other updates commands the link's default level, because there DeviceID alone says nothing
    // about rights on the updates root.
    if (iGranted < command.GetRequiredAccessLevel() ||
        (bOtherUpdatesCommand && GetDefaultAccessLevel(pContext) < LEVEL_ADMINISTRATIVE))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Command Rejection (internal permissions)",
                        {{u"Command", command.GetTypeName()}}, pContext);
        return false;
    }
    // The command is not refused below level 8. Where the current channel is found, its name and
    // enabled state replace the requested ones, so the remaining attributes can still be changed:
    // a level 6 request to rename channel "A" to "B" goes on carrying "A".
    if (iType == COMMAND_SET_CHANNEL_ATTRIBUTES && iGranted < LEVEL_ADMINISTRATIVE)
    {
        // Only administrators rename channels or switch them on and off.
        CCaptureDeviceStatus status;
        bool bFound = false;
        // Handlers are asked before device channels, the same order as in SendCommandToDevice, so
        // the status comes from the place the command will go to.
        if (ICaptureDeviceHandler* pHandler = nullptr;
            m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(command.DeviceID, &pHandler))
        {
            bFound = pHandler->GetStatus(status);
            pHandler->Release();
        }
        else if (CCaptureDeviceChannel* pChannel = nullptr;
                 m_pDeviceChannels && m_pDeviceChannels->FindDevice(command.DeviceID, &pChannel))
        {
            bFound = pChannel->GetStatus(status);
            pChannel->Release();
        }
        if (bFound)
        {
            const SChannelStatus* pCurrent = nullptr;
            // MediaType chooses the list and Index the entry. With three video channels, indexes 0
            // to 2 match and 3 leaves pCurrent null. pCurrent points into status, so status must
            // stay unchanged until the values are copied.
            const size_t uiIndex = static_cast<size_t>(command.Index);
            if (command.MediaType == mtVideo && command.Index >= 0 && uiIndex < status.VideoChannels.size())
                pCurrent = &status.VideoChannels[uiIndex];
            else if (command.MediaType == mtAudio && command.Index >= 0 && uiIndex < status.AudioChannels.size())
                pCurrent = &status.AudioChannels[uiIndex];
            else if (command.MediaType == mtAudioOut && command.Index >= 0 && uiIndex < status.AudioOutChannels.size())
                pCurrent = &status.AudioOutChannels[uiIndex];
            if (pCurrent)
            {
                command.Name = pCurrent->Name;
                command.Enable = pCurrent->Enable;
            }
        }
    }
    return true;
}

// Tries the destinations in a fixed order and stops at the first that applies: the server's own
// storage, the filter, a link by its id, a device handler, the device's default link, then push.
// False makes HandleCaptureDeviceCommandMessage send a rejection.
bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command,
                                                       CMessagingConnectionContext* pContext, bool bSendWithFlags4)
{
    TRACE_FRAME("MPM::SCTD");
    const int32_t iType = command.Type;
    const int32_t iDeviceID = command.DeviceID;
    TRACE_WATCH(iType);
    TRACE_WATCH(iDeviceID);
    if (IsReleasingResources())
        return false;
    // Commands for the server's own storage are served here, not sent on
    // (ServerFileCommandsHub.cpp).
    if (IsLocalServerCommand(command, pContext))
        return QueueLocalServerCommand(command, pContext);
    // False from the filter is not a failure; it means the command still has to be routed. An
    // access request the target must hear about takes this way.
    if (FilterCaptureDeviceStreamingMessage(command, pContext))
        return true;
    const int32_t iFlags = bSendWithFlags4 ? 4 : 0;

    // The text and block own the bytes that pData points to, so they are declared outside the
    // lambda and live until the send. The message is built only on routes that send it; handlers
    // and push take the command itself.
    std::string strText;
    CMemBlockPtr block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    auto sendTo = [&](CMessagingConnectionContext* pLink) {
        if (!pData && !PrepareMessage(command, strText, block, &pData, &iLength))
            return false;
        return pLink->SendXMLText(reinterpret_cast<const char*>(pData), iLength, nullptr, iFlags);
    };

    // For these commands DeviceID holds the id of a connection, not of a device, so it is looked
    // up among the links and must not reach the device lookups below.
    if (IsServerIndexedCommand(command))
    {
        CMessagingConnectionContext* pLink = nullptr;
        if (!m_pConnectionsSet || !m_pConnectionsSet->FindContextByID(iDeviceID, &pLink))
        {
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Failed to find connection for server indexed device command",
                            {{u"ServerID", iDeviceID}});
            return false;
        }
        const bool bSent = sendTo(pLink);
        pLink->Release();
        return bSent;
    }
    ICaptureDeviceHandler* pHandler = nullptr;
    // HandleCommand's outcome is not examined: finding the handler is enough to count the command
    // as delivered.
    if (m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(iDeviceID, &pHandler))
    {
        pHandler->HandleCommand(pContext, command);
        pHandler->Release();
        return true;
    }
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Failed to find channel for device command",
                        {{u"DeviceID", iDeviceID}});
        return false;
    }
    // A null pDefault is the sign that the device has no link at present. The link carries its own
    // reference, so the channel can be released before sending.
    CMessagingConnectionContext* pDefault = nullptr;
    pChannel->GetDefaultConnection(&pDefault);
    pChannel->Release();
    if (pDefault)
    {
        // A failed send is reported as it is; push is tried only when there is no default link at
        // all.
        const bool bSent = sendTo(pDefault);
        pDefault->Release();
        return bSent;
    }
    // A phone reached only by push keeps the command until it connects.
    if (CFCMDevice* pPushDevice = m_pFCMDevices ? m_pFCMDevices->FindDevice(iDeviceID) : nullptr)
    {
        // Chooses the name passed along with the push: "the server" when no link is involved, the
        // authenticated user name when there is one, and "someone" when the monitor channel or the
        // name is missing or the name is empty.
        WideString wsSender = u"the server";
        if (pContext)
        {
            CMonitorChannel* pMonitor = TakeMonitorChannel(pContext);
            WideString wsUser;
            wsSender = pMonitor && pMonitor->GetAuthenticatedUserName(wsUser) && !wsUser.empty() ? wsUser : u"someone";
            ReleaseSticky(&pMonitor);
        }
        const bool bQueued = pPushDevice->NotifyDeviceAndSendCommand(m_pFCMApplications, command, pContext, wsSender);
        pPushDevice->Release();
        return bQueued;
    }
    LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Failed to find connection context for device command",
                    {{u"DeviceID", iDeviceID}});
    return false;
}

// True tells SendCommandToDevice that the command is finished, false that it should go on to be
// routed. A null context means the server itself is the sender and skips the format check.
bool CMessagingProtocolManagement::FilterCaptureDeviceStreamingMessage(SCaptureDeviceCommand& command,
                                                                       CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::FCDSM");
    const int32_t iType = command.Type;
    TRACE_WATCH(iType);
    // Only messaging links and the server itself are handled here.
    if (pContext)
    {
        const int32_t iFormat = pContext->m_cfConnectionFormat;
        // A range test, so it depends on the order of the connection format values: formats from
        // cfKztXml to cfRtsp pass.
        if (iFormat < cfKztXml || iFormat > cfRtsp)
            return false;
    }
    // Without a link there is no requester to verify, so the server's own access command is routed
    // straight to the device.
    if (iType == COMMAND_ALLOW_USER_DEVICE_ACCESS)
        return pContext ? FindAndUpdateDeviceAccessRequest(command, pContext) : false;
    // Streaming bookkeeping lives with the live streams (LiveStreaming.cpp).
    if (bool bHandled = false; HandleStreamingCommand(command, pContext, &bHandled))
        return bHandled;
    return false;
}

// Lays out a message as XML text, one zero byte, then the attached data. With 200 bytes of text
// and 1000 of data the length is 1201 and the data starts at offset 201; without data the length
// is just 200. The result points into text or block, so both must outlive its use unchanged.
bool CMessagingProtocolManagement::PrepareMessage(IXMLAble& record, std::string& text, CMemBlockPtr& block,
                                                  const uint8_t** ppData, int32_t* piLength)
{
    TRACE_FRAME("MPM::PM");
    CreateXMLMessageString(record, text);
    uint8_t** ppAttached = nullptr;
    // The record hands out a pointer to its data pointer, so both levels are checked before the
    // data is read.
    const int32_t iAttached = record.GetAttachedData(ppAttached);
    if (iAttached <= 0 || !ppAttached || !*ppAttached)
    {
        *ppData = reinterpret_cast<const uint8_t*>(text.data());
        *piLength = static_cast<int32_t>(text.size());
        return !text.empty();
    }
    // The sum is made in 64 bits so that it cannot wrap, then held to INT32_MAX because the length
    // is returned as int32_t. A message that is too large takes the same path as a failed
    // allocation.
    const uint64_t ullSize = text.size() + 1 + static_cast<uint64_t>(iAttached);
    uint8_t* pBlock = ullSize <= INT32_MAX ? block.Reserve(ullSize) : nullptr;
    if (!pBlock)
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_ERROR, u"Failed to allocate memory for message",
                        {{u"Size", static_cast<int64_t>(ullSize)}});
        return false;
    }
    memcpy(pBlock, text.data(), text.size());
    pBlock[text.size()] = 0;
    // The data is copied, so the finished message no longer depends on the record's own buffer.
    memcpy(pBlock + text.size() + 1, *ppAttached, static_cast<size_t>(iAttached));
    *ppData = pBlock;
    *piLength = static_cast<int32_t>(ullSize);
    return true;
}
