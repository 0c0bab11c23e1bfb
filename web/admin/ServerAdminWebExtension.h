#pragma once
// The administration extension under "/admin": owner of the settings store.
// Start-up builds it before the hub, gives it the hub, the loggers and the
// data folder, and lets it load the settings and hand them to the hub; the
// service host then reads the thread count and the other start-up settings
// from its store. Created as AutoDeleteThreadObjectImpl<CServerAdminWebExtension>.

#include "messaging/handlers/MonitorHandler.h"
#include "web/admin/ServerParamsStorage.h"
#include "web/core/WebServerExtensions.h"

#include <cstdint>
#include <string>

class CCustomTexts;
class CDailyDebugLog;
class CLogRecorder;
class IScheduler;
class ISelfUpgradeFileProbe;
class ITextLogger;

class CServerAdminWebExtension : public IWebServerExtension, public CMonitorBehaviorBase
{
public:
    CServerAdminWebExtension();
    ~CServerAdminWebExtension() override;

    // IWebServerExtension. No page is served yet: every request is left to
    // the other extensions and the hub, and no large body is allowed.
    bool HandleGet(IWebServerExtContext* pContext, const std::string& path, bool bSendData) override;
    bool HandlePost(IWebServerExtContext* pContext, const std::string& path, const std::string& body) override;
    bool AllowLargePostBody(const std::string& path, int64_t llLength) override;
    void HandleConnectionClosing(IWebServerExtContext* pContext) override;
    void PollConnection(IWebServerExtContext* pContext) override;

    // Holds the hub (counted) and gives the settings store the hub's records
    // the document carries: recorder configuration, software updates
    // configuration, access permission tables.
    void SetProtocolManagement(IMessagingHub* pHub);
    // Holds it (counted) and gives its logging parameters to the store.
    void SetLogRecorder(CLogRecorder* pLogRecorder);
    void SetDailyDebugLog(CDailyDebugLog* pDailyDebugLog);
    void SetSelfUpgradeProbe(ISelfUpgradeFileProbe* pProbe) { m_pSelfUpgradeProbe = pProbe; }
    void SetCustomTexts(CCustomTexts* pCustomTexts) { m_pCustomTexts = pCustomTexts; }
    void SetServiceLogger(ITextLogger* pLogger) { m_pServiceLogger = pLogger; }
    // An older data folder whose settings are read when the data folder has
    // none; a separator is appended.
    void SetPreviousDataFolder(WideStringView wsvFolder);

    // Loads the settings of the data folder (falling back to the backup and
    // the previous data folder), sets the default folders when there are
    // none, and hands the settings to the hub. With no settings file at all
    // the document is written once, for the administrator to edit.
    void InitFromDataFolder(WideStringView wsvDataFolder);
    // Recordings, downloads and software updates folders under the data
    // folder, created and made the configured roots.
    void SetDefaultFolders();
    // The configured certificate and private key, reduced to their base64
    // bodies, given to the TLS side when enabled and not empty.
    void ApplyServerAuthentication();
    void PerformPostLoadOperations();
    // Holds the scheduler (counted) for the extension's tasks.
    void StartPeriodicTasks(IScheduler* pScheduler);
    // Lets go of the hub, the log recorder and the scheduler.
    void Stop();

    CServerParamsStorage& GetSettingsStorage() { return m_SettingsStorage; }
    ISaveable* GetSaveable() { return &m_SettingsStorage; }
    const WideString& GetDataFolder() const { return m_wsDataFolder; }
    const std::string& GetServerCertificateText() const { return m_strServerCertificateText; }

    // A PEM block's base64 body: lines without '-' and not empty, as UTF-8,
    // joined without separators.
    static std::string GetPemBody(WideStringView wsvPem);

private:
    void HandSettingsToHub();

    WideString m_wsPreviousDataFolder;
    WideString m_wsDataFolder;
    WideString m_wsSettingsFile;
    WideString m_wsSettingsBackupFile;
    CLogRecorder* m_pLogRecorder = nullptr;      // counted
    CDailyDebugLog* m_pDailyDebugLog = nullptr;  // counted
    ITextLogger* m_pServiceLogger = nullptr;
    CServerParamsStorage m_SettingsStorage;
    ISelfUpgradeFileProbe* m_pSelfUpgradeProbe = nullptr;
    CCustomTexts* m_pCustomTexts = nullptr;
    IScheduler* m_pScheduler = nullptr;          // counted
    std::string m_strServerCertificateText;
    std::string m_strServerPrivateKeyText;
};
