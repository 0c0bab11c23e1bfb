/*
 * Owns the administrator settings store and carries what it loads to the messaging hub, the web
 * limits, the login lockout, the password check pool and the TLS side. The setters for the hub and
 * the log recorder must run before InitFromDataFolder, because loading fills records that belong
 * to those two objects, through pointers the setters place in the store. InitFromDataFolder then
 * loads, fills in defaults, pushes the settings to the hub and may write a first document.
 * ApplyServerAuthentication is a separate step after the load. Disconnect tasks run on the
 * scheduler with their own reference to the hub, and Stop takes the wiring apart in a fixed order.
 */
#include "web/admin/ServerAdminWebExtension.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/Scheduler.h"
#include "foundation/TextEncodings.h"
#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/DailyDebugLog.h"
#include "foundation/logging/LogRecorder.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/exchange/CaptureDeviceInformationExchange.h"
#include "storage/DeviceEventsHistory.h"
#include "records/SoftwareUpdates.h"
#include "security/RSAKeys.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <openssl/crypto.h>

namespace
{
// 1,048,576; SetDefaultFolders gives it to the recorder configuration together with the default
// recording folders.
constexpr int32_t kDefaultRecordingBufferSize = 0x100000;

// "a.b.c.d" as one value with a in the top byte; 0 (leave the limit) for
// anything else.
uint32_t ParseClientVersion(const WideString& wsVersion)
{
    TRACE_FRAME("SAWE::PCV");
    if (wsVersion.empty())
        return 0;
    uint32_t uiVersion =
        ParseIPv4AddressWide(wsVersion.c_str(), static_cast<int32_t>(wsVersion.size()), u'.');
    return uiVersion == INVALID_IPV4_ADDRESS ? 0 : uiVersion;
}
}  // namespace

// The pool's first limits are read from m_SettingsStorage, which works only because the header
// declares the store before m_PasswordChecks: members are built in declaration order. These are
// the values from before any load; ApplyWebLimits replaces them later.
CServerAdminWebExtension::CServerAdminWebExtension()
    : m_PasswordChecks(m_SettingsStorage.m_AdminSettings.m_Limits.m_iMaxPasswordChecksInFlight.load(),
                       m_SettingsStorage.m_AdminSettings.m_Limits.m_iMaxPasswordChecksWaiting.load())
{
    TRACE_FRAME("SAWE::SAWE");
}

CServerAdminWebExtension::~CServerAdminWebExtension()
{
    TRACE_FRAME("SAWE::~SAWE");
    // Stop keeps the daily debug log, so that reference is let go on the next line. The key text
    // is overwritten with OPENSSL_cleanse because an optimizer may drop a plain memset on memory
    // that is about to be freed.
    Stop();
    AssignSticky(&m_pDailyDebugLog, nullptr);
    OPENSSL_cleanse(m_strServerPrivateKeyText.data(), m_strServerPrivateKeyText.size());
}

// The store gets bare pointers into the hub, valid only while the hub is held. Called after a load
// it comes too late: ParseDocumentLocked puts a child whose pointer is null among the kept
// children instead of reading it into the hub's record. A null hub clears all three pointers.
void CServerAdminWebExtension::SetProtocolManagement(IMessagingHub* pHub)
{
    TRACE_FRAME("SAWE::SPM");
    CMonitorBehaviorBase::SetProtocolManagement(pHub);
    m_SettingsStorage.m_pRecorderConfiguration = pHub ? pHub->GetRecorderConfiguration() : nullptr;
    m_SettingsStorage.m_pSoftwareUpdatesConfiguration = pHub ? pHub->GetSoftwareUpdateProperties() : nullptr;
    m_SettingsStorage.m_pAccessPermissionTables = pHub ? pHub->GetAccessPermissionTables() : nullptr;
}

void CServerAdminWebExtension::SetLogRecorder(CLogRecorder* pLogRecorder)
{
    TRACE_FRAME("SAWE::SLR");
    AssignSticky(&m_pLogRecorder, pLogRecorder);
    // The logging parameters are part of the recorder object itself, so loading the settings
    // changes the recorder directly. InitFromDataFolder relies on this when it passes the
    // recorder's level on to the daily debug log.
    m_SettingsStorage.m_pLoggingParameters = pLogRecorder ? static_cast<SLoggingParameters*>(pLogRecorder) : nullptr;
}

void CServerAdminWebExtension::SetDailyDebugLog(CDailyDebugLog* pDailyDebugLog)
{
    TRACE_FRAME("SAWE::SDDL");
    AssignSticky(&m_pDailyDebugLog, pDailyDebugLog);
}

void CServerAdminWebExtension::SetPreviousDataFolder(WideStringView wsvFolder)
{
    TRACE_FRAME("SAWE::SPDF");
    m_wsPreviousDataFolder = WideString(wsvFolder);
    AppendPathSeparator(m_wsPreviousDataFolder);
}

// The order matters: paths, load, default folders, then the hub calls that use the loaded values,
// and the write of a first document last, so that the file holds the defaults set on the way.
void CServerAdminWebExtension::InitFromDataFolder(WideStringView wsvDataFolder)
{
    TRACE_FRAME("SAWE::IFDF");
    m_wsDataFolder = WideString(wsvDataFolder);
    AppendPathSeparator(m_wsDataFolder);
    m_wsSettingsFile = m_wsDataFolder + SERVER_PARAMETERS_FILE_NAME;
    m_wsSettingsBackupFile = m_wsDataFolder + SERVER_PARAMETERS_BACKUP_FILE_NAME;
    m_SettingsStorage.m_wsMainFile = m_wsSettingsFile;
    m_SettingsStorage.m_wsBackupFile = m_wsSettingsBackupFile;
    // With no previous folder the two old paths stay empty, and LoadLocked ends its search at the
    // first empty path.
    if (!m_wsPreviousDataFolder.empty())
    {
        m_SettingsStorage.m_wsOldMainFile = m_wsPreviousDataFolder + SERVER_PARAMETERS_FILE_NAME;
        m_SettingsStorage.m_wsOldBackupFile = m_wsPreviousDataFolder + SERVER_PARAMETERS_BACKUP_FILE_NAME;
    }

    bool bLoaded = m_SettingsStorage.Load();
    // A document that no start wrote (the administrator password set before
    // the first start, a seed) lacks what the first start gives: those
    // defaults are added, and written when it is the main file.
    const bool bRecorderDefaults = !bLoaded || !m_SettingsStorage.LoadedRecorderConfiguration();
    // The two defaults are decided apart. A main file holding only a password hash loads well but
    // has neither element, so both flags are true; a file with just the recorder element gets only
    // the updates folder.
    const bool bUpdatesDefaults = !bLoaded || !m_SettingsStorage.LoadedSoftwareUpdatesConfiguration();
    if (bRecorderDefaults || bUpdatesDefaults)
        SetDefaultFolders(bRecorderDefaults, bUpdatesDefaults);

    IMessagingHub* pHub = GetProtocolManagement();
    // These calls follow the load and the defaults, so the hub works from the final folders and
    // buffer size.
    if (pHub)
    {
        pHub->RefreshSoftwareUpdates();
        pHub->ApplyRecordingBufferSize();
    }

    // The daily debug log writes from the level the settings gave the log
    // recorder.
    if (m_pDailyDebugLog && m_pLogRecorder)
        m_pDailyDebugLog->SetLogLevel(m_pLogRecorder->GetLogLevel());

    SServerAdminSettings& settings = m_SettingsStorage.m_AdminSettings;
    // The device information exchange keeps what devices last told of
    // themselves in the devices folder; without that folder there is none.
    if (settings.m_wsDevicesRootDirectory.empty())
        settings.m_wsDevicesRootDirectory = m_wsDataFolder + u"Devices";
    // The null check keeps a repeated call from creating a second exchange over the one already
    // held.
    if (pHub && !m_pDeviceInformation)
        m_pDeviceInformation = CreateDeviceInformationExchange(pHub, settings.m_wsDevicesRootDirectory);
    if (settings.m_wsUsersRootDirectory.empty())
        settings.m_wsUsersRootDirectory = m_wsDataFolder + u"Users";

    // Comes after the load, and before the events history starts its current log below, so that
    // its limit on kept entries is already set.
    HandSettingsToHub();
    if (pHub)
    {
        pHub->HandleLocalRecordingConfigChange();
        if (CDeviceEventsHistory* pEvents = pHub->GetDeviceEventsHistory())
            pEvents->InitCurrentLog();
        UseDeviceInformationExchange(pHub, m_pDeviceInformation);
        // The reports folder stays where the service host put it (the
        // program's log side), not under the recordings.
        pHub->StartRecordingsFromSettings(m_SettingsStorage.m_RecorderStatus);
    }

    // A first start leaves a complete document to edit; a file that exists
    // but did not load is never overwritten here, nor is a backup or an
    // older folder's file that was loaded in the main file's place.
    const bool bCompleted = bLoaded && m_SettingsStorage.LoadedMainFile() && (bRecorderDefaults || bUpdatesDefaults);
    // Two cases write: no settings file was found at all, or the main file loaded but lacked an
    // element that was just defaulted. If the main file was unreadable and the backup loaded,
    // LoadedMainFile is false and nothing is written.
    if ((!bLoaded && m_SettingsStorage.FoundNoSettingsFile()) || bCompleted)
    {
        if (m_SettingsStorage.Save())
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_STATUS, "Default settings written to %ls",
                         m_wsSettingsFile.c_str());
    }
}

// Without a hub it returns before ApplyWebLimits too, so the web, login and password check limits
// then keep their earlier values.
void CServerAdminWebExtension::HandSettingsToHub()
{
    TRACE_FRAME("SAWE::HSTH");
    IMessagingHub* pHub = GetProtocolManagement();
    if (!pHub)
        return;
    const SServerAdminSettings& settings = m_SettingsStorage.m_AdminSettings;
    pHub->SetBinaryPacketsPoolSize(settings.m_iPacketsPoolSize);
    pHub->SetPacketsThreshold(settings.m_iConnectionPacketsPoolSize);
    pHub->SetConnectionSwitches(settings.m_bInsecureConnectionsAllowed, settings.m_bSecureConnectionsAllowed);
    // An empty or malformed version arrives as 0, which leaves that side without a limit.
    pHub->SetClientVersionLimits(ParseClientVersion(settings.m_wsLowestClientVersion),
                                 ParseClientVersion(settings.m_wsHighestClientVersion));
    std::string strTimeServer;
    Utf16ToUtf8String(settings.m_wsSNTPServer, strTimeServer);
    pHub->SetSNTPServerName(strTimeServer.c_str());
    ApplyWebLimits();
    if (CDeviceEventsHistory* pEvents = pHub->GetDeviceEventsHistory())
        pEvents->SetKeptEntriesLimit(settings.m_Limits.m_iMaxKeptEvents.load(std::memory_order_relaxed));
}

// Each limit is an independent atomic number that publishes no other data, so relaxed order is
// enough. A reader may briefly see one new limit beside an old one, and code using several of them
// must accept that.
void CServerAdminWebExtension::ApplyWebLimits()
{
    TRACE_FRAME("SAWE::AWL");
    const SServerLimits& limits = m_SettingsStorage.m_AdminSettings.m_Limits;
    SWebLimits& web = GetWebLimits();
    web.m_iPlainBodyBytes.store(limits.m_iHttpBodyBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    web.m_iHeaderLines.store(limits.m_iHttpHeaderLines.load(std::memory_order_relaxed), std::memory_order_relaxed);
    web.m_iHeaderSeconds.store(limits.m_iHttpHeaderSeconds.load(std::memory_order_relaxed), std::memory_order_relaxed);
    web.m_iBodyIdleSeconds.store(limits.m_iHttpBodyIdleSeconds.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    web.m_iSessionsPerMap.store(limits.m_iWebSessions.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The setting is a number, the web side wants a flag: 0 is off, every other value is on.
    web.m_bDebugPages.store(limits.m_iDebugPages.load(std::memory_order_relaxed) != 0, std::memory_order_relaxed);
    GetLoginFailures().SetLimits(limits.m_iLoginFailureLimit.load(std::memory_order_relaxed),
                                 limits.m_iLoginLockoutSeconds.load(std::memory_order_relaxed));
    m_PasswordChecks.SetLimits(limits.m_iMaxPasswordChecksInFlight.load(std::memory_order_relaxed),
                               limits.m_iMaxPasswordChecksWaiting.load(std::memory_order_relaxed));
}

// A root is changed only when its directory could be created; otherwise the configuration keeps
// the root it had. m_wsDataFolder already ends with a separator, so "/srv/data/" gives
// "/srv/data/Recordings".
void CServerAdminWebExtension::SetDefaultFolders(bool bRecorder, bool bUpdates)
{
    TRACE_FRAME("SAWE::SDF");
    CMediaRecorderConfiguration* pRecorder = m_SettingsStorage.m_pRecorderConfiguration;
    CSoftwareUpdatesConfiguration* pUpdates = m_SettingsStorage.m_pSoftwareUpdatesConfiguration;
    if (bRecorder)
    {
        const WideString wsRecordings = m_wsDataFolder + u"Recordings";
        const WideString wsDownloads = m_wsDataFolder + u"Downloads";
        // The directory call stands first in the condition on purpose: the folder is created even
        // when no recorder configuration is attached.
        if (CreateDirectoryLogged(wsRecordings) && pRecorder)
            pRecorder->m_wsRootDirectory = wsRecordings;
        if (CreateDirectoryLogged(wsDownloads) && pRecorder)
            pRecorder->m_wsDownloadsRootDirectory = wsDownloads;
        if (pRecorder)
            pRecorder->m_iBufferSize = kDefaultRecordingBufferSize;
    }
    const WideString wsUpdates = m_wsDataFolder + u"SoftwareUpdates";
    // Here the flag stands first, so nothing is created on disk when the updates folder was not
    // asked for.
    if (bUpdates && CreateDirectoryLogged(wsUpdates) && pUpdates)
        pUpdates->RootDirectory = wsUpdates;
}

// For example "-----BEGIN CERTIFICATE-----", "MIIB", "AQ==" and "-----END CERTIFICATE-----" on
// four lines give "MIIBAQ==". Text without any body line gives an empty string, which
// ApplyServerAuthentication does not pass on.
std::string CServerAdminWebExtension::GetPemBody(WideStringView wsvPem)
{
    TRACE_FRAME("SAWE::GPB");
    std::string strBody;
    size_t uiStart = 0;
    // The comparison includes the size, and still ends: for "AB\n" the start goes 0, 3, 4. At 3
    // the substring is a valid empty one and is skipped; at 4 the loop stops. A last line without
    // a newline is read the same way.
    while (uiStart <= wsvPem.size())
    {
        size_t uiEnd = wsvPem.find(u'\n', uiStart);
        if (uiEnd == WideStringView::npos)
            uiEnd = wsvPem.size();
        WideStringView wsvLine = wsvPem.substr(uiStart, uiEnd - uiStart);
        // CR LF line ends give the same body as LF ones.
        while (!wsvLine.empty() && (wsvLine.back() == u'\r' || wsvLine.back() == u' ' || wsvLine.back() == u'\t'))
            wsvLine.remove_suffix(1);
        while (!wsvLine.empty() && (wsvLine.front() == u' ' || wsvLine.front() == u'\t'))
            wsvLine.remove_prefix(1);
        // Standard base64 has no '-', so the character tells the BEGIN and END lines from the
        // body.
        if (!wsvLine.empty() && wsvLine.find(u'-') == WideStringView::npos)
        {
            std::string strLine;
            Utf16ToUtf8String(wsvLine, strLine);
            strBody += strLine;
        }
        uiStart = uiEnd + 1;
    }
    return strBody;
}

// An item that is disabled, or whose body is empty, is not handed to the TLS side. The texts are
// kept in members, so the pointers passed on stay valid until the next call changes them or the
// object goes.
void CServerAdminWebExtension::ApplyServerAuthentication()
{
    TRACE_FRAME("SAWE::ASA");
    const SServerAdminSettings& settings = m_SettingsStorage.m_AdminSettings;
    if (settings.m_bCertificateEnabled)
    {
        m_strServerCertificateText = GetPemBody(settings.m_wsCertificate);
        if (!m_strServerCertificateText.empty())
            SetServerCertificateText(m_strServerCertificateText.c_str());
    }
    if (settings.m_bPrivateKeyEnabled)
    {
        std::string strKey = GetPemBody(settings.m_wsPrivateKey);
        // The former key is overwritten while the member still holds it. The swap then gives that
        // buffer to the local string, which is wiped as well before its destructor frees the
        // memory.
        OPENSSL_cleanse(m_strServerPrivateKeyText.data(), m_strServerPrivateKeyText.size());
        m_strServerPrivateKeyText.swap(strKey);
        OPENSSL_cleanse(strKey.data(), strKey.size());
        if (!m_strServerPrivateKeyText.empty())
            SetServerPrivateKeyText(m_strServerPrivateKeyText.c_str());
    }
}

// InitFromDataFolder does not call this: the certificate and key reach the TLS side only when it
// is called after the settings are loaded.
void CServerAdminWebExtension::PerformPostLoadOperations()
{
    TRACE_FRAME("SAWE::PPLO");
    ApplyServerAuthentication();
}

// The cleanup task is taken off the former scheduler before that reference is dropped, so it is
// never left on two schedulers. A null scheduler just ends the periodic cleanup.
void CServerAdminWebExtension::StartPeriodicTasks(IScheduler* pScheduler)
{
    TRACE_FRAME("SAWE::SPT");
    if (m_pScheduler)
        m_pScheduler->RemoveTasks(m_AdminSessions.GetCleanupTask(), nullptr);
    AssignSticky(&m_pScheduler, pScheduler);
    if (m_pScheduler)
        m_pScheduler->Schedule(SESSION_COOKIE_CLEANUP_US, "cookies cleanup", m_AdminSessions.GetCleanupTask(), nullptr,
                               nullptr, nullptr, 0);
}

// The scheduler passes only a plain pointer, so the hub travels as pParameter. The Release matches
// the AddRef made when the task was scheduled and must come last, as it may free the hub.
void CServerAdminWebExtension::RunDisconnectRemoteClients(IScheduler*, void* pParameter, int32_t, bool*)
{
    TRACE_FRAME("SAWE::RDRC");
    auto* pHub = static_cast<IMessagingHub*>(pParameter);
    pHub->DisconnectRemoteClients();
    pHub->Release();
}

// The same reference rule as in RunDisconnectRemoteClients; the left packets are returned only
// after the clients have been disconnected.
void CServerAdminWebExtension::RunDisconnectAndRecoverPackets(IScheduler*, void* pParameter, int32_t, bool*)
{
    TRACE_FRAME("SAWE::RDARP");
    auto* pHub = static_cast<IMessagingHub*>(pParameter);
    pHub->DisconnectRemoteClients();
    pHub->ReturnLeftPackets();
    pHub->Release();
}

// Takes the place of the run function when a task is dropped. Exactly one of the two may release
// the hub, or the count goes wrong.
void CServerAdminWebExtension::AbortDisconnectTask(IScheduler*, void* pParameter, int32_t)
{
    TRACE_FRAME("SAWE::ADT");
    static_cast<IMessagingHub*>(pParameter)->Release();
}

// Returns false with nothing counted when the scheduler or the hub is not set, for instance after
// Stop.
bool CServerAdminWebExtension::ScheduleDisconnectRemoteClients()
{
    TRACE_FRAME("SAWE::SDRC");
    IMessagingHub* pHub = GetProtocolManagement();
    if (!m_pScheduler || !pHub)
        return false;
    // The task holds the hub until it has run or been dropped.
    pHub->AddRef();
    return m_pScheduler->Schedule(1000, "disconnect remote clients", nullptr, &RunDisconnectRemoteClients,
                                  &AbortDisconnectTask, pHub, 0);
}

bool CServerAdminWebExtension::ScheduleDisconnectAndRecoverPackets()
{
    TRACE_FRAME("SAWE::SDARP");
    IMessagingHub* pHub = GetProtocolManagement();
    if (!m_pScheduler || !pHub)
        return false;
    // The reference must exist before the task is handed over, because both callbacks release it.
    pHub->AddRef();
    return m_pScheduler->Schedule(1000, "disconnect and recover packets", nullptr, &RunDisconnectAndRecoverPackets,
                                  &AbortDisconnectTask, pHub, 0);
}

void CServerAdminWebExtension::HandleRecordingConfigurationChange()
{
    TRACE_FRAME("SAWE::HRCC");
    if (IMessagingHub* pHub = GetProtocolManagement())
        pHub->HandleLocalRecordingConfigChange();
    if (m_pDailyDebugLog)
        m_pDailyDebugLog->HandleConfigurationChange();
}

// Automatic entries are stripped before the comparison: if an automatic recording starts while the
// manual list stays the same, the two lists are equal and the settings file is not rewritten.
void CServerAdminWebExtension::HandleRecorderStatus(const SMediaRecorderStatus& status)
{
    TRACE_FRAME("SAWE::HLRSC");
    SMediaRecorderStatus manual = status;
    manual.RemoveAutomaticEntries();
    {
        // The inner block ends the lock before Save, which takes the same mutex itself. If another
        // status arrives in between, Save writes the newer list, as it reads the member and not
        // the local copy.
        CMutualExclusionLock lock(m_SettingsStorage.m_Mutex);
        // Status changes that leave the manual list as it is write nothing.
        if (m_SettingsStorage.m_RecorderStatus == manual)
            return;
        m_SettingsStorage.m_RecorderStatus = std::move(manual);
    }
    m_SettingsStorage.Save();
}

// Settings must be saved before this: once the pointers are null, the store writes those children
// from its kept copies and no longer from the hub's records.
void CServerAdminWebExtension::Stop()
{
    TRACE_FRAME("SAWE::Stop");
    // First: a check that runs still answers through the hub's scheduler.
    m_PasswordChecks.Stop();
    // Needs the hub, so it comes before ReleaseProtocolManagement.
    if (m_pDeviceInformation)
        StopDeviceInformationExchange(GetProtocolManagement(), m_pDeviceInformation);
    // The hub's records go with the hub.
    m_SettingsStorage.m_pRecorderConfiguration = nullptr;
    m_SettingsStorage.m_pSoftwareUpdatesConfiguration = nullptr;
    m_SettingsStorage.m_pAccessPermissionTables = nullptr;
    // The store's pointers into the hub are null by now, since this may drop the last reference to
    // it.
    ReleaseProtocolManagement();
    AssignSticky(&m_pLogRecorder, nullptr);
    m_SettingsStorage.m_pLoggingParameters = nullptr;
    // The task belongs to m_AdminSessions, a member of this object, so it has to leave the
    // scheduler before the object goes.
    if (m_pScheduler)
        m_pScheduler->RemoveTasks(m_AdminSessions.GetCleanupTask(), nullptr);
    AssignSticky(&m_pScheduler, nullptr);
}
