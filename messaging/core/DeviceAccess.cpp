// Access levels of links to devices and access that users grant one another
// (command 97 "Allow User Device Access").

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"

namespace
{
// Levels are ordered numbers compared with < and >=, so a higher one covers what a lower one
// permits; a new value has to fit into that order.
constexpr int32_t LEVEL_FORBIDDEN = 1;
constexpr int32_t LEVEL_SEARCHABLE = 2;
constexpr int32_t LEVEL_ACTIVE = 6;
constexpr int32_t LEVEL_ADMINISTRATIVE = 8;
} // namespace

// The link's own monitor channel decides when there is one. A link without one gets the default
// level for unlisted users, or LEVEL_FORBIDDEN when such users are not allowed or there are no
// tables.
int32_t CMessagingProtocolManagement::GetDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::GDAL");
    TRACE_WATCH(iDeviceID);
    // The server itself, or a link on which this server views a peer.
    if (!pContext || !pContext->m_bServerSide)
        return LEVEL_ADMINISTRATIVE;
    if (CMonitorChannel* pChannel = TakeMonitorChannel(pContext))
    {
        // The level goes into a local first because the reference to the channel is given up
        // before returning.
        const int32_t iLevel = pChannel->GetDeviceAccessLevel(iDeviceID, m_pAccessTables);
        pChannel->Release();
        return iLevel;
    }
    if (!m_pAccessTables || !m_pAccessTables->AllowUnlistedUsers.load())
        return LEVEL_FORBIDDEN;
    return m_pAccessTables->GetDefaultDeviceAccessLevel(iDeviceID);
}

int32_t CMessagingProtocolManagement::GetLinkDeviceAccessLevel(CMessagingConnectionContext* pContext,
                                                              int32_t iDeviceID)
{
    TRACE_FRAME("MPM::GLDAL");
    return GetDeviceAccessLevel(iDeviceID, pContext);
}

bool CMessagingProtocolManagement::HasLinkMonitorIdentification(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::HLMI");
    CMonitorChannel* pChannel = TakeMonitorChannel(pContext);
    if (!pChannel)
        return false;
    const bool bHas = pChannel->GetIdentificationsCount() > 0;
    pChannel->Release();
    return bHas;
}

void CMessagingProtocolManagement::SetSettingsSaver(PFN_SAVE_SETTINGS pfnSave, void* pContext)
{
    TRACE_FRAME("MPM::SSS");
    // The context is stored before the function. SaveAccessTables loads them in the opposite order
    // with acquire, so a thread that sees the function also sees the context stored ahead of it.
    m_pSaveSettingsContext.store(pContext, std::memory_order_release);
    m_pfnSaveSettings.store(pfnSave, std::memory_order_release);
}

namespace
{
// The three ids and the name every refusal of command 97 names.
void LogAccessRefusal(IXMLLogger* pLogger, const char16_t* wszText, const SCaptureDeviceCommand& command)
{
    LogViewerRecord(pLogger, LOG_LEVEL_WARNING, wszText,
                    {{u"Source device ID", command.SourceDeviceID},
                     {u"Source user name", command.Name},
                     {u"Target device ID", command.DeviceID}});
}

bool SendAccessLevelMessage(CMessagingProtocolManagement* pHub, CMessagingConnectionContext* pLink, int32_t iDeviceID)
{
    SMaintenanceMessage message;
    message.Type = mntSetDeviceAccessLevel;
    message.DeviceID = iDeviceID;
    // The level is computed here, at the time of the call, so the tables must be changed before
    // this runs or the peer is told its old level. The link must not be null.
    message.DeviceAccessLevel = pHub->GetDeviceAccessLevel(iDeviceID, pLink);
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    message.Write(root);
    return pLink->SendXMLMessage(document, 4);
}
} // namespace

// The result tells the caller whether to stop, not whether access was granted: true ends the
// command here, false lets SendCommandToDevice route it on to the target device.
bool CMessagingProtocolManagement::FindAndUpdateDeviceAccessRequest(SCaptureDeviceCommand& command,
                                                                    CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::FAUDAR");
    const int32_t iSource = command.SourceDeviceID;
    const int32_t iTarget = command.DeviceID;
    TRACE_WATCH(iSource);
    TRACE_WATCH(iTarget);
    if (!pContext || !pContext->m_bServerSide || !m_pDeviceChannels || !m_pAccessTables)
        return false;
    IXMLLogger* pLogger = m_pLogger;

    // The requester must be the user it names: every table change below acts
    // in that user's name.
    CMonitorChannel* pSenderChannel = TakeMonitorChannel(pContext);
    // Refusals from here on are logged and return true, so the command is not forwarded and the
    // requester gets no rejection message.
    if (!pSenderChannel)
    {
        LogAccessRefusal(pLogger, u"No source monitor channel", command);
        return true;
    }
    const bool bVerified = !command.Name.empty() && pSenderChannel->FindUserByName(command.Name);
    pSenderChannel->Release();
    if (!bVerified)
    {
        LogAccessRefusal(pLogger, u"Source user identification could not be verified", command);
        return true;
    }

    CCaptureDeviceChannel* pSourceChannel = nullptr;
    CCaptureDeviceChannel* pTargetChannel = nullptr;
    CMessagingConnectionContext* pTargetLink = nullptr;
    CMonitorChannel* pTargetMonitor = nullptr;
    // The members are references to the four pointers, not copies, so whatever the lookups below
    // store in them is what gets released at any return.
    struct SReleaseAll
    {
        CCaptureDeviceChannel*& m_pSource;
        CCaptureDeviceChannel*& m_pTarget;
        CMessagingConnectionContext*& m_pLink;
        CMonitorChannel*& m_pMonitor;
        ~SReleaseAll()
        {
            ReleaseSticky(&m_pSource);
            ReleaseSticky(&m_pTarget);
            ReleaseSticky(&m_pLink);
            ReleaseSticky(&m_pMonitor);
        }
    } release{pSourceChannel, pTargetChannel, pTargetLink, pTargetMonitor};

    if (!m_pDeviceChannels->FindDevice(iSource, &pSourceChannel))
    {
        LogAccessRefusal(pLogger, u"Source device not found for access", command);
        return true;
    }
    // The requesting link must be one of the source device's own connections; otherwise a user
    // could offer access to somebody else's device.
    if (!pSourceChannel->FindConnection(pContext))
    {
        LogAccessRefusal(pLogger, u"Source device does not belong to requesting peer", command);
        return true;
    }
    if (!m_pDeviceChannels->FindDevice(iTarget, &pTargetChannel))
    {
        LogAccessRefusal(pLogger, u"Target device not found for access", command);
        return true;
    }
    if (!pTargetChannel->GetDefaultConnection(&pTargetLink))
    {
        LogAccessRefusal(pLogger, u"No target context", command);
        return true;
    }
    pTargetMonitor = TakeMonitorChannel(pTargetLink);
    if (!pTargetMonitor)
    {
        LogAccessRefusal(pLogger, u"No target monitor channel", command);
        return true;
    }
    // Access is granted to or taken from the user signed in on the target device's default link,
    // since the command names only the device.
    CMonitorIdentification targetUser;
    if (!pTargetMonitor->GetSignedInMonitorIdentification(targetUser))
    {
        LogAccessRefusal(pLogger, u"No target monitor identification", command);
        return true;
    }

    bool bSourceSideChanged = false;
    bool bTargetSideChanged = false;
    // Enabling changes one direction only: the target user gets at least level 6 on the source
    // device. The requester's own level on the target stays as it is. With |= both calls run
    // whatever the first returns.
    if (command.Enable)
    {
        // The source device is listed already when unlisted devices are
        // refused; its password is not kept after its configuration, so an
        // unlisted source gets no entry of a guessed one.
        bTargetSideChanged |= m_pAccessTables->AddUserPasswordIfMissing(targetUser.UserName, targetUser.Password);
        bTargetSideChanged |= m_pAccessTables->RaiseUserDeviceAccess(targetUser.UserName, iSource, LEVEL_ACTIVE);
    }
    else
    {
        // Disabling works in both directions: the requester drops to level 2 on the target, and
        // the target user loses the entry for the source device.
        bSourceSideChanged = m_pAccessTables->LowerUserDeviceAccess(command.Name, iTarget, LEVEL_SEARCHABLE);
        bTargetSideChanged = m_pAccessTables->RemoveUserDeviceAccess(targetUser.UserName, iSource);
    }
    // Overwrites the password copy with zeros of the same length; this has to follow
    // AddUserPasswordIfMissing, its last use.
    targetUser.Password.assign(targetUser.Password.size(), u'\0');
    // One save covers both changes. A failed save is only logged, and the messages below still go
    // out because the tables in memory have changed.
    if (bSourceSideChanged || bTargetSideChanged)
        SaveAccessTables();
    // Each side hears only about the device on which its own level changed: the requester about
    // the target, the target's link about the source.
    if (bSourceSideChanged)
        SendAccessLevelMessage(this, pContext, iTarget);
    if (bTargetSideChanged)
        SendAccessLevelMessage(this, pTargetLink, iSource);
    if (!command.Enable)
        return true;

    // If the requester already has level 6 or more on the target, there is nothing to ask for and
    // the command ends here. At level 2, for example, the source device's configuration is sent to
    // the target first, and the command follows only if that succeeded.
    if (m_pAccessTables->GetUserDeviceAccessLevel(command.Name, iTarget) >= LEVEL_ACTIVE)
        return true;
    std::vector<std::string> messages;
    if (!BuildDeviceConfigMessageForMonitor(pSourceChannel, &messages, pTargetLink) || messages.empty())
        return true;
    // Sent: the command also goes on to the target device.
    return !pTargetLink->SendXMLTextMessages(messages, 4);
}

void CMessagingProtocolManagement::SaveAccessTables()
{
    TRACE_FRAME("MPM::SAT");
    // Without a saver the changes stay in memory and nothing is logged. The function must be
    // loaded before the context, to pair with SetSettingsSaver.
    PFN_SAVE_SETTINGS pfnSave = m_pfnSaveSettings.load(std::memory_order_acquire);
    if (!pfnSave)
        return;
    if (!pfnSave(m_pSaveSettingsContext.load(std::memory_order_acquire)))
        LogViewerRecord(m_pLogger, LOG_LEVEL_ERROR, u"Failed to save the access tables", {});
}
