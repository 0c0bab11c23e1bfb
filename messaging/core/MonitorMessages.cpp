// Monitor identification (viewer logins and logouts) and received monitor
// messages.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannelsMap.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/core/HubChannelsView.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/Geofences.h"
#include "records/MonitorMessage.h"
#include "records/MonitorsChain.h"

#include <new>
#include <vector>

namespace
{
// Each thread has its own pointer, so messages handled on different threads do not see each
// other's record. It is only borrowed: nothing here frees it. ReadAttachedData reads through it,
// so it has to be set on the same thread before a message with attached data is handled.
thread_local SReceivedMessageRecord* t_pReceivedRecord = nullptr;

constexpr int32_t EVENT_DEVICE_DISCONNECTED = 26;
// Pool allocation code of a binary packet carried inside a message.
constexpr int32_t ALLOCATION_EMBEDDED_PACKET = 60;

// An unknown format counts as messaging. That decides two things for a viewer: login replies are
// HTML pages only when this is false, and a monitor ID is handed out only when it is true.
bool IsMessagingFormat(const CMessagingConnectionContext* pContext)
{
    return pContext->m_cfConnectionFormat == cfUnknown || pContext->m_cfConnectionFormat == cfKztXml ||
           pContext->m_cfConnectionFormat == cfKztBinary;
}
} // namespace

SReceivedMessageRecord* CMessagingProtocolManagement::GetReceivedMessageRecord()
{
    return t_pReceivedRecord;
}

void CMessagingProtocolManagement::SetReceivedMessageRecord(SReceivedMessageRecord* pRecord)
{
    t_pReceivedRecord = pRecord;
}

// Zero or a negative value leaves the chain and data limits as they are, so a caller can change
// one without knowing the other. The two login values are passed on as given. The stores are
// relaxed because each limit is read on its own and guards no other data.
void CMessagingProtocolManagement::SetViewerLimits(int32_t iMaxMonitorsChain, int32_t iMaxAttachedDataSize,
                                                   int32_t iLoginFailureLimit, int32_t iLoginLockoutSeconds)
{
    TRACE_FRAME("MPM::SVL");
    if (iMaxMonitorsChain > 0)
        m_iMaxMonitorsChain.store(iMaxMonitorsChain, std::memory_order_relaxed);
    if (iMaxAttachedDataSize > 0)
        m_iMaxAttachedDataSize.store(iMaxAttachedDataSize, std::memory_order_relaxed);
    m_LoginFailures.SetLimits(iLoginFailureLimit, iLoginLockoutSeconds);
}

// Reads exactly the declared number of bytes or fails with data empty; a caller never sees a
// partial block. Zero declared is a success with no data and needs no record. The received record
// must be set on this thread for anything larger.
bool CMessagingProtocolManagement::ReadAttachedData(CMessagingConnectionContext* pContext, int64_t llDeclared,
                                                    std::vector<uint8_t>& data)
{
    TRACE_FRAME("MPM::RAD");
    data.clear();
    if (llDeclared == 0)
        return true;
    // A declaration above the cap is handled as data that never arrived.
    if (!IsAttachedDataSizeAcceptable(llDeclared, GetMaxAttachedDataSize()))
        return false;
    SReceivedMessageRecord* pRecord = GetReceivedMessageRecord();
    if (!pRecord)
        return false;
    data.resize(static_cast<size_t>(llDeclared));
    int iRead = 0;
    // One read may bring only part of the data, so the loop asks for the rest at the next offset.
    // With 1000 bytes declared, reads of 600 and 400 end in success; 600 followed by 0 breaks out,
    // and the 600 bytes are dropped below.
    while (iRead < static_cast<int>(data.size()))
    {
        const int iNow = pContext->ReadAdditionalData(*pRecord, data.data() + iRead, static_cast<int>(data.size()) - iRead);
        if (iNow <= 0)
            break;
        iRead += iNow;
    }
    if (iRead != static_cast<int>(data.size()))
    {
        data.clear();
        return false;
    }
    return true;
}

// True means the message was read, not that the login was accepted: the result of
// HandleMonitorIdentification is not passed on.
bool CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                                     CXMLElement* pElement)
{
    TRACE_FRAME("MPM::HMIM");
    if (!pContext || !pElement)
        return false;
    CMonitorIdentification identification;
    identification.Read(*pElement);
    HandleMonitorIdentification(pContext, identification, true);
    // Overwrites the characters at their present length, so the plain password does not stay in
    // this object once the login is decided.
    identification.Password.assign(identification.Password.size(), u'\0');
    return true;
}

// On a server-side context the steps are logout, lockout, password, then the channel. A context
// that is not server-side skips the first three and goes straight to AddMonitorUserFromContext.
// With bReply, a context outside the messaging formats gets an HTML page, and the result is then
// that of the send.
bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnectionContext* pContext,
                                                               CMonitorIdentification& identification, bool bReply)
{
    TRACE_FRAME("MPM::HMI");
    if (!pContext || IsReleasingResources())
        return false;
    if (pContext->m_bServerSide)
    {
        // A logout comes as an ordinary identification with a reserved name and word, so it has to
        // be recognised before the password check, which would count it as a failed login.
        if (identification.UserName == u"logout" && identification.Password == MONITOR_LOGOUT_WORD)
        {
            CMonitorChannel* pChannel = TakeMonitorChannel(pContext);
            if (!pChannel)
                return false;
            bool bResult = false;
            // The first logout marks the channel and returns true. A logout on a channel already
            // marked only clears the mark, returns false and leaves the streams alone.
            if (!pChannel->IsLoggedOut())
            {
                pChannel->LogOut();
                bResult = true;
            }
            else
                pChannel->ClearLoggedOut();
            // The ID is read before Release, since the channel may not outlive this reference, and
            // it is still needed to find the stream target.
            const int32_t iMonitorID = pChannel->GetMonitorId();
            pChannel->Release();
            // A logged-out viewer may see nothing: its streams lose it.
            if (bResult)
                DisconnectStreamTarget(SMediaStreamTarget{MEDIA_TARGET_MONITOR, iMonitorID});
            return bResult;
        }
        const std::string strAddress = LoginAddress(pContext);
        // A locked-out address fails unchecked, exactly like a wrong password.
        bool bAccepted = !m_LoginFailures.IsLockedOut(strAddress) && m_pAccessTables &&
                         m_pAccessTables->CheckUserPassword(identification.UserName, identification.Password);
        // Missing access tables also end here, so without them no login is accepted on a
        // server-side context. The rejection is logged for an empty user name too, although that
        // one is not counted.
        if (!bAccepted)
        {
            // An empty identification is how links open; it proves nothing
            // either way and is not counted against the address.
            if (!identification.UserName.empty() && m_LoginFailures.RecordFailure(strAddress))
                LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Login lockout (too many failed logins)",
                                {{u"Seconds", m_LoginFailures.GetLockoutSeconds()}}, pContext);
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"User Rejection (internal permissions)",
                            {{u"User Name", identification.UserName}}, pContext);
            if (bReply && !IsMessagingFormat(pContext))
                return pContext->SendHTMLPage("Invalid user name or password", !pContext->IsHTTPHeadRequest());
            return false;
        }
        m_LoginFailures.RecordSuccess(strAddress);
    }
    if (!AddMonitorUserFromContext(pContext, identification))
        return false;
    if (bReply && !IsMessagingFormat(pContext))
        return pContext->SendHTMLStatusPage(0, "user_menu", !pContext->IsHTTPHeadRequest());
    return true;
}

// A context has one monitor channel. A later login on the same context adds its identification to
// that channel, which keeps its monitor ID, and no second ID message is sent.
bool CMessagingProtocolManagement::AddMonitorUserFromContext(CMessagingConnectionContext* pContext,
                                                             CMonitorIdentification& identification)
{
    TRACE_FRAME("MPM::AMUFC");
    if (!pContext)
        return false;
    if (!identification.UserName.empty())
        pContext->SetRemoteID(identification.UserName);
    if (CMonitorChannel* pExisting = TakeMonitorChannel(pContext))
    {
        pExisting->AddIdentification(identification);
        pExisting->Release();
        return true;
    }
    CMonitorChannel* pChannel = new (std::nothrow) AutoDeleteThreadObjectImpl<CMonitorChannel>();
    if (!pChannel)
        return false;
    // This reference covers the function's own use of the channel. It is dropped at the end, after
    // the context has been given the channel.
    pChannel->AddRef();
    pChannel->SetConnection(pContext);
    pChannel->AddIdentification(identification);
    // Stays 0 for a viewer outside the messaging formats, or when there is no channel map.
    // LeaveMonitorSide relies on this: it leaves the map only for an ID above 0.
    int32_t iMonitorID = 0;
    if (IsMessagingFormat(pContext) && m_pMonitorChannels)
    {
        // The channel joins the map first because the map assigns the ID that the message to the
        // viewer has to carry.
        iMonitorID = m_pMonitorChannels->AddChannel(pChannel);
        SMonitorMessage message;
        message.Type = mmtSetMonitorID;
        message.MonitorID = iMonitorID;
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        message.Write(root);
        pContext->SendXMLMessage(document, 4);
        LogViewerRecord(m_pLogger, LOG_LEVEL_STATUS, u"Remote monitor accepted locally", {{u"Remote ID", iMonitorID}},
                        pContext);
    }
    pContext->SetMonitorChannel(pChannel, iMonitorID);
    pChannel->Release();
    return true;
}

// Types meant for this server are dealt with in the switch and return there. The rest leave it
// with break and are distributed to the other side. Attached data is read before the type is
// looked at, so a message whose data does not arrive in full is dropped whatever its type.
bool CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext* pContext, CXMLElement* pElement)
{
    TRACE_FRAME("MPM::HMM");
    if (!pContext || !pElement || !pContext->m_bMediaMessagesEnabled || IsReleasingResources())
        return false;
    SMonitorMessage message;
    std::vector<uint8_t> data;
    if (!ReadMessageWithData(pContext, *pElement, message, data))
        return false;
    const int32_t iType = message.Type;
    TRACE_WATCH(iType);
    // With a null output the call only checks the chain. It runs before the switch, so types that
    // are handled here and never forwarded need a valid chain as well.
    if (!ParseMonitorsChain(message.MonitorsChain, GetMaxMonitorsChain(), nullptr))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Monitor message not forwarded (invalid monitors chain)",
                        {{u"Message-Type", message.GetTypeName()}}, pContext);
        return false;
    }
    switch (iType)
    {
    case mmtUndefined:
    {
        WideString wsType;
        // The parsed type has already become mmtUndefined, so the sender's own text is read again
        // from the element for the log.
        pElement->GetAttribute(u"kzt:Type", wsType);
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Undefined monitor message type", {{u"Type", wsType}},
                        pContext);
        return false;
    }
    case mmtSetMonitorID:
        // Only a peer server that this server logged in to names our id there.
        if (pContext->m_bServerSide)
            return false;
        pContext->m_iMonitorChannelID = message.MonitorID;
        LogViewerRecord(m_pLogger, LOG_LEVEL_STATUS, u"Local monitor accepted remotely",
                        {{u"Local ID", message.MonitorID}}, pContext);
        return true;
    case mmtDeviceDisconnection:
        // Acts only if the device has no handler on this server and this very context could be
        // made to leave it. The device leaves first; its streams, reserved packets, event and
        // connections follow. The result is false either way, so the message is not distributed.
        if (!HasDeviceHandler(message.DeviceID) && m_pDeviceChannels &&
            m_pDeviceChannels->LeaveDeviceFromContext(pContext, message.DeviceID))
        {
            if (m_pMediaStreams)
                m_pMediaStreams->DisconnectDevice(message.DeviceID);
            RemoveDeviceMediaPacketsFromReservedMap(message.DeviceID);
            SCaptureDeviceEvent event;
            event.Type = EVENT_DEVICE_DISCONNECTED;
            event.DeviceID = message.DeviceID;
            AddCaptureDeviceEvent(event);
            if (m_pConnectionsSet)
                m_pConnectionsSet->HandleDeviceDisconnection(message.DeviceID);
        }
        return false;
    case mmtPacket:
    {
        // The packet is the sending link's own, as if it had come on the
        // link itself; it is never looked up by datagram sender.
        if (data.empty())
            return true;
        // An empty pool drops the packet but still returns true, as does a packet that cannot be
        // parsed: the message itself was well formed.
        SBinaryPacketFields* pPacket = AllocateBinaryPacket(ALLOCATION_EMBEDDED_PACKET);
        if (!pPacket)
            return true;
        bool bRelease = true;
        // The bytes belong to the local vector, which goes away on return, so the packet must own
        // its buffer before it is processed. ProcessContextPacket gets bRelease and can clear it
        // to keep the packet; otherwise the packet goes back below.
        if (pPacket->ParsePacket(data.data(), static_cast<int>(data.size())) == 0 && pPacket->MakeBufferOwned())
            ProcessContextPacket(pContext, pPacket, &bRelease);
        if (bRelease)
            pPacket->Return();
        return true;
    }
    case mmtDeviceGeofences:
        // The fences are stored only if the context is valid for that device and the data parses
        // as XML. The message then leaves the switch and is distributed, whether or not they were
        // stored.
        if (ValidateContextForDevice(message.DeviceID, pContext) && !data.empty())
        {
            CCaptureDeviceChannel* pChannel = nullptr;
            if (m_pDeviceChannels->FindDevice(message.DeviceID, &pChannel))
            {
                CXMLDocument document;
                CXMLElement root =
                    document.LoadFromUtf8Text(reinterpret_cast<const char*>(data.data()), static_cast<int32_t>(data.size()));
                if (root.IsValid())
                {
                    FencesList fences;
                    SyncFencesList(fences, root, false);
                    pChannel->SetFences(fences);
                }
                pChannel->Release();
            }
        }
        break;
    case mmtDeviceCommandRejected:
    {
        std::vector<int32_t> ids;
        ParseMonitorsChain(message.MonitorsChain, GetMaxMonitorsChain(), &ids);
        // Exactly one ID left in the chain means the rejection has arrived where it was going.
        // With none, or with two or more, it is distributed further like other messages.
        if (ids.size() != 1)
            break;
        SCaptureDeviceCommand command;
        CXMLDocument document;
        std::string strValue;
        Utf16ToUtf8String(message.ValueText.empty() ? WideStringView() : WideStringView(message.ValueText), strValue);
        CXMLElement root = document.LoadFromUtf8Text(strValue.data(), static_cast<int32_t>(strValue.size()));
        if (root.IsValid())
            command.Read(root);
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Command Rejection Received",
                        {{u"Command", command.GetTypeName()}}, pContext);
        // A rejected "Request File Content" of this server's own download
        // ends its agent with the download agents' own change; nothing else
        // here waits for it.
        return true;
    }
    default:
        break;
    }
    // The scope object lives until the function returns, so it covers the distribution below. Its
    // flag is set for the two stream header types only.
    SMonitorSenderScope sender(pContext, iType == mmtSetStreamHeader || iType == mmtSetMP4StreamHeader);
    DistributeMonitorMessage(message, 4);
    return true;
}

// Undoes AddMonitorUserFromContext. The channel leaves the map first, then channel and context
// drop their links to each other, so a channel still referenced elsewhere no longer points at this
// connection. Release gives back the reference from TakeMonitorChannel and comes last.
void CMessagingProtocolManagement::LeaveMonitorSide(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::LMS");
    CMonitorChannel* pChannel = TakeMonitorChannel(pContext);
    if (!pChannel)
        return;
    const int32_t iMonitorID = pChannel->GetMonitorId();
    if (iMonitorID > 0 && m_pMonitorChannels)
        m_pMonitorChannels->LeaveMonitorChannel(m_pChannelsView, iMonitorID);
    pChannel->SetConnection(nullptr);
    pContext->SetMonitorChannel(nullptr, 0);
    pChannel->Release();
}
