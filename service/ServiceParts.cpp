/*
 * Builds the web extensions, connects them to the protocol hub and takes everything down again, in
 * the numbered steps of the service host's start-up and stop. SServiceParts carries the extension
 * pointers and the input thread count from one call to the next. The wiring relies on the
 * extensions having been created, and the listeners and polling threads follow it, so that the
 * settings it loads are in place before the first peer connects. On the way down the links are
 * disconnected, then the hub's resources go, and the extensions the hub was given pointers to are
 * released last.
 */
#include "service/ServiceParts.h"

#include "foundation/Logging.h"
#include "foundation/Paths.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/CustomTexts.h"
#include "foundation/logging/DailyDebugLog.h"
#include "foundation/logging/LogRecorder.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "service/PushSenders.h"
#include "service/ServiceUpgradeFromFile.h"
#include "onvif/ONVIFWebExtension.h"
#include "web/admin/DeviceInterfaceWebExtension.h"
#include "web/admin/ServerAdminWebExtension.h"
#include "web/user/UserAreaWebExtension.h"

#include <thread>

namespace
{
constexpr int32_t APPLICATION_TYPE_SERVER = 8;
constexpr int32_t PLATFORM_SERVER = 6;
}

// Has to run before WireServiceParts, which uses all four pointers without a null check. Each
// AddRef takes the one reference that the struct then holds.
void CreateServiceExtensions(SServiceParts* pParts)
{
    TRACE_FRAME("CreateServiceExtensions");
    pParts->m_pAdminExtension = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
    pParts->m_pAdminExtension->AddRef();
    pParts->m_pDeviceInterfaceExtension = new AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>("/DeviceInterface/");
    pParts->m_pDeviceInterfaceExtension->AddRef();
    // The one reference taken here is never given back.
    pParts->m_pUserAreaExtension = new AutoDeleteThreadObjectImpl<CUserAreaWebExtension>();
    pParts->m_pUserAreaExtension->AddRef();
    pParts->m_pONVIFExtension = new AutoDeleteThreadObjectImpl<CONVIFWebExtension>();
    pParts->m_pONVIFExtension->AddRef();
}

// None of the pointers may be null: they are used unchecked, and several are stored in other
// objects, so they must outlive this call. Both folders need their trailing separator, because
// names are appended to them directly.
void WireServiceParts(SServiceParts* pParts, CMessagingProtocolManagement* pHub, CMultipleLoggers* pLoggers,
                      CLogRecorder* pLogRecorder, CDailyDebugLog* pDailyDebugLog, CCustomTexts* pCustomTexts,
                      const SServiceIdentity& identity, const WideString& wsProgramFolder,
                      const WideString& wsDataRoot, const WideString& wsSeedSettingsFile)
{
    TRACE_FRAME("WireServiceParts");
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();
    // 10.
    pHub->Initialize();
    pHub->SetLogger(pLoggers);
    pHub->SetIdentity(APPLICATION_TYPE_SERVER, identity.m_wsApplicationName, identity.m_wsProductLongName,
                      PLATFORM_SERVER, identity.m_uiPackedVersion);
    // 11.
    pProvider->SetLogger(pLoggers);
    pHub->SetRecordFromRemoteDevices(true);
    pHub->SetAddressInformationProvider(pProvider);
    // 12.
    CServerAdminWebExtension* pAdmin = pParts->m_pAdminExtension;
    CDeviceInterfaceWebExtension* pDeviceInterface = pParts->m_pDeviceInterfaceExtension;
    CONVIFWebExtension* pONVIF = pParts->m_pONVIFExtension;
    CUserAreaWebExtension* pUserArea = pParts->m_pUserAreaExtension;
    pHub->RegisterWebServerExtension(pAdmin);
    pHub->RegisterWebServerExtension(pDeviceInterface);
    pHub->RegisterWebServerExtension(pONVIF);
    pHub->RegisterMonitorHandler(pAdmin);
    pHub->RegisterMonitorHandler(pDeviceInterface);
    pHub->RegisterMonitorHandler(pONVIF);
    pHub->RegisterWebServerExtension(pUserArea);
    // 13. Push senders of the deployment, from the configuration folder.
    std::vector<std::string> problems;
    // A problem in the senders file costs a warning and nothing more: start-up goes on with the
    // senders that could be read.
    const std::vector<SPushSender> senders =
        ReadPushSenders(ToUtf8(wsProgramFolder) + PUSH_SENDERS_FILE_NAME, &problems);
    for (const std::string& problem : problems)
        LogFormatted(pLoggers, LOG_LEVEL_WARNING, "Push senders: %s", problem.c_str());
    for (const SPushSender& sender : senders)
    {
        // A refused application does not stop the loop. The warning gives the application name but
        // leaves out the sender ID and the key.
        if (!pHub->RegisterFCMApplication(sender.m_ApplicationName, sender.m_SenderID, sender.m_ServerKey))
            LogFormatted(pLoggers, LOG_LEVEL_WARNING, "Push application %s could not be registered",
                         sender.m_ApplicationName.c_str());
    }
    // 14.
    pHub->StartStorageScheduler();
    pHub->SetRecordingJournalFolder(wsDataRoot);
    pHub->CreateSendingContextThread();
    // 15.
    pDailyDebugLog->SetStorage(pHub->GetRecorderConfiguration());
    pDailyDebugLog->SetScheduler(pHub->GetStorageScheduler());
    pDailyDebugLog->SetNewFileCallback(&CMessagingProtocolManagement::OnNewDailyLogFile, pHub);
    pDailyDebugLog->ScheduleNextLogFile(false);
    // 16.
    pHub->ScheduleFirstMidnightStorageUpdate(true);
    // 17.
    const CXMLElement top = pCustomTexts->GetTopElement();
    if (top.IsValid())
    {
        // Beside "kzt:CustomTexts", not inside it.
        WideString wsLogo;
        CXMLElement logo = top.GetChild(u"kzt:LogoIcon");
        // A missing, unreadable or empty element leaves the hub's icon path alone. Otherwise the
        // text is joined to the folder as it stands: "logo.png" under "/opt/kzt/" becomes
        // "/opt/kzt/logo.png".
        if (logo.IsValid() && logo.GetText(wsLogo) && !wsLogo.empty())
            pHub->SetLogoIconPath(wsProgramFolder + wsLogo);
    }
    // 18.
    pAdmin->SetProtocolManagement(pHub);
    pAdmin->SetLogRecorder(pLogRecorder);
    pAdmin->SetDailyDebugLog(pDailyDebugLog);
    // The probe is a function-local static, so its address stays valid without any reference being
    // taken.
    pAdmin->SetSelfUpgradeProbe(&GetServiceUpgradeProbe());
    pAdmin->SetCustomTexts(pCustomTexts);
    pAdmin->SetServiceLogger(pLoggers);
    if (!wsSeedSettingsFile.empty())
    {
        // Both file names are set first because SeedMainFile is given only the source and must
        // find its target in the storage. All of this precedes InitFromDataFolder, so that the
        // settings read there can already be the seeded ones.
        CServerParamsStorage& storage = pAdmin->GetSettingsStorage();
        storage.m_wsMainFile = wsDataRoot + SERVER_PARAMETERS_FILE_NAME;
        storage.m_wsBackupFile = wsDataRoot + SERVER_PARAMETERS_BACKUP_FILE_NAME;
        storage.SeedMainFile(wsSeedSettingsFile);
    }
    // Everything below that reads the settings storage, from the link limits to the input thread
    // count, depends on this call having come first.
    pAdmin->InitFromDataFolder(wsDataRoot);
    // The limits on what peers send, from the settings to the hub's links.
    {
        const SServerLimits& limits = pAdmin->GetSettingsStorage().m_AdminSettings.m_Limits;
        // A plain copy of the atomic settings, each loaded on its own. A setting changed later
        // does not reach the hub through this copy; it would take another SetLinkLimits. A new
        // limit needs a line here as well, or the hub keeps the default of SHubLinkLimits.
        SHubLinkLimits hubLimits;
        hubLimits.m_iFrameBodyBytes = limits.m_iFrameBodyBytes.load();
        hubLimits.m_iInflatedXMLBytes = limits.m_iInflatedXMLBytes.load();
        hubLimits.m_iXMLTextMessageBytes = limits.m_iXMLTextMessageBytes.load();
        hubLimits.m_iUnfinishedLinksPerAddress = limits.m_iUnfinishedLinksPerAddress.load();
        hubLimits.m_iDisconnectionSeconds = limits.m_iDisconnectionSeconds.load();
        hubLimits.m_iMinTrickleBytes = limits.m_iMinTrickleBytes.load();
        hubLimits.m_iUnknownSenderRepliesPerSecond = limits.m_iUnknownSenderRepliesPerSecond.load();
        hubLimits.m_iUnknownSenderRepliesInAllPerSecond = limits.m_iUnknownSenderRepliesInAllPerSecond.load();
        hubLimits.m_iInvalidPacketLogsPerSecond = limits.m_iInvalidPacketLogsPerSecond.load();
        hubLimits.m_iUnconfirmedSessionLogsPerSecond = limits.m_iUnconfirmedSessionLogsPerSecond.load();
        // The two structures name these fields differently: m_iMaxDatagramMessage fills
        // m_iMaxDatagramMessageBytes, and the inflated limit below follows the same pattern.
        hubLimits.m_iMaxDatagramMessageBytes = limits.m_iMaxDatagramMessage.load();
        hubLimits.m_iMaxDatagramInflatedBytes = limits.m_iMaxDatagramInflated.load();
        hubLimits.m_iMaxUnconfirmedDatagramSessions = limits.m_iMaxUnconfirmedDatagramSessions.load();
        hubLimits.m_iMaxUnconfirmedDatagramSessionsPerAddress =
            limits.m_iMaxUnconfirmedDatagramSessionsPerAddress.load();
        hubLimits.m_iMaxAssembledFrameSize = limits.m_iMaxAssembledFrameSize.load();
        hubLimits.m_iMaxRecorders = limits.m_iMaxRecorders.load();
        hubLimits.m_iRecordingInterleaveMs = limits.m_iRecordingInterleaveMs.load();
        hubLimits.m_iMaxQueuedServerCommands = limits.m_iMaxQueuedServerCommands.load();
        hubLimits.m_iMaxQueuedDeviceCommands = limits.m_iMaxQueuedDeviceCommands.load();
        hubLimits.m_iMaxPlaybackAgents = limits.m_iMaxPlaybackAgents.load();
        hubLimits.m_iMaxUploadAgents = limits.m_iMaxUploadAgents.load();
        pHub->SetLinkLimits(hubLimits);
        // The backlog goes to the provider, not the hub, and is set before step 22 opens the
        // listeners.
        pProvider->SetListenBacklog(limits.m_iListenBacklog.load());
        pHub->SetViewerLimits(limits.m_iMaxMonitorsChain.load(), limits.m_iMaxAttachedDataSize.load(),
                              limits.m_iLoginFailureLimit.load(), limits.m_iLoginLockoutSeconds.load());
        // Rights users grant one another are kept with the settings.
        pHub->SetSettingsSaver([](void* pStorage) { return static_cast<CServerParamsStorage*>(pStorage)->Save(); },
                               &pAdmin->GetSettingsStorage());
    }
    // 19.
    pUserArea->SetLogger(pLoggers);
    pUserArea->SetProtocolManagement(pHub);
    // "/data/" gives "/data/Devices", while "/data" would give "/dataDevices". The folder is set
    // before the hub receives the store, and the store's owner is never released, so the hub's
    // pointer to it stays good.
    pUserArea->GetDeviceImageStore()->SetFolder(wsDataRoot + u"Devices");
    pHub->SetDeviceImageAddressProvider(pUserArea->GetDeviceImageStore());
    // 20.
    pAdmin->PerformPostLoadOperations();
    // StopServicePartsBeforeLoggers takes this pointer back by setting it to null.
    pDeviceInterface->SetProtocolManagement(pHub);
    pAdmin->StartPeriodicTasks(pHub->GetMainScheduler());
    pHub->SetEventSinks(pProvider);
    // 21.
    pONVIF->SetProtocolManagement(pHub);
    // The extension gets its hub, provider and logger, and the local addresses are collected,
    // before Start runs.
    pONVIF->SetConnectionsProvider(pProvider);
    pONVIF->SetLogger(pLoggers);
    pProvider->FillLocalIPAddresses(true);
    // WS-Discovery is not built yet: the server runs without it.
    pONVIF->Start();
    // Kept for step 27, where StartServicePollingThreads raises a value below 1.
    pParts->m_iInputThreads = pAdmin->GetSettingsStorage().m_AdminSettings.m_iInputThreads;
}

bool StartServiceListeners(const SServiceParts& parts, CMessagingProtocolManagement* pHub,
                           INetworkConnectionsProvider* pProvider, int iTcpPort, int iUdpPort)
{
    TRACE_FRAME("StartServiceListeners");
    (void)parts;
    return pHub->StartListeners(pProvider, "", iTcpPort, iUdpPort);
}

IScheduler* GetServiceSendingScheduler(CMessagingProtocolManagement* pHub)
{
    TRACE_FRAME("GetServiceSendingScheduler");
    int32_t iID = 0;
    // The hub also reports an ID, which is dropped here; a null scheduler is passed on for the
    // caller to handle.
    return pHub->GetSendingThreadScheduler(&iID);
}

void StartServicePollingThreads(const SServiceParts& parts, CMessagingProtocolManagement* pHub,
                                CSocketTrafficListener* pListener)
{
    TRACE_FRAME("StartServicePollingThreads");
    // At least one thread is asked for: a setting of 0 or -3 gives 1, a setting of 4 gives 4.
    pHub->StartPollingThreads(pListener, parts.m_iInputThreads > 0 ? parts.m_iInputThreads : 1);
}

// Each pointer is tested by itself, so a partly built set can be stopped too. The loggers must
// still be alive, since the traffic summary is written here.
void StopServicePartsBeforeLoggers(SServiceParts* pParts, CMessagingProtocolManagement* pHub)
{
    TRACE_FRAME("StopServicePartsBeforeLoggers");
    // 2.
    if (pParts->m_pONVIFExtension)
        pParts->m_pONVIFExtension->Stop();
    // 3.
    if (pHub)
    {
        pHub->DisconnectEverything();
        // A fixed pause between the disconnects and the summary, not a check that the links are
        // gone. It blocks the calling thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pHub->LogDailyTrafficSummaryNow();
    }
    // 4.
    if (pParts->m_pAdminExtension)
        pParts->m_pAdminExtension->Stop();
    if (pParts->m_pDeviceInterfaceExtension)
        pParts->m_pDeviceInterfaceExtension->SetProtocolManagement(nullptr);
}

void ReleaseServiceHub(SServiceParts* pParts, CMessagingProtocolManagement* pHub)
{
    TRACE_FRAME("ReleaseServiceHub");
    (void)pParts;
    // Frees what the hub holds, not the hub object, which stays with the caller.
    if (pHub)
        pHub->ReleaseAllResources();
}

void ReleaseServiceExtensions(SServiceParts* pParts)
{
    TRACE_FRAME("ReleaseServiceExtensions");
    // Each pointer is cleared after its release, so that the null tests elsewhere see the
    // extension as gone.
    ReleaseSticky(&pParts->m_pAdminExtension);
    pParts->m_pAdminExtension = nullptr;
    ReleaseSticky(&pParts->m_pDeviceInterfaceExtension);
    pParts->m_pDeviceInterfaceExtension = nullptr;
    ReleaseSticky(&pParts->m_pONVIFExtension);
    pParts->m_pONVIFExtension = nullptr;
}

void GetServicePartsCounts(const SServiceParts& parts, CMessagingProtocolManagement* pHub, SServiceCounts* pCounts)
{
    TRACE_FRAME("GetServicePartsCounts");
    (void)parts;
    *pCounts = SServiceCounts();
    if (!pHub)
        return;
    // The counts were reset above, so without a hub they stay zero. They are read one after
    // another and need not belong to the same instant.
    pCounts->m_iTcpPort = pHub->GetTCPPort();
    pCounts->m_iUdpPort = pHub->GetUDPPort();
    pCounts->m_iLinks = pHub->GetConnectionsCount();
    pCounts->m_iPoolPacketsInUse = pHub->GetBinaryPacketsPoolUsed();
}
