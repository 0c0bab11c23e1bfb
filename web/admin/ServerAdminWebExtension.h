#pragma once
// The administration extension under "/admin": owner of the settings store.
// Start-up builds it before the hub, gives it the hub, the loggers and the
// data folder, and lets it load the settings and hand them to the hub; the
// service host then reads the thread count and the other start-up settings
// from its store. Created as AutoDeleteThreadObjectImpl<CServerAdminWebExtension>.

#include "messaging/handlers/MonitorHandler.h"
#include "web/admin/ServerParamsStorage.h"
#include "documents/StringMaps.h"
#include "security/LoginFailures.h"
#include "security/PasswordCheckPool.h"
#include "web/core/SessionCookies.h"
#include "web/core/WebServerExtensions.h"

#include <cstdint>
#include <string>

class CCaptureDeviceInformationExchange;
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

    // IWebServerExtension (AdminPages.cpp): the pages under "/admin". A
    // request is logged in when its own "sid" cookie names a live session.
    bool OnGet(IWebServerExtContext* pContext, const std::string& url, bool bSendBody) override;
    bool OnPost(IWebServerExtContext* pContext, const std::string& url, const uint8_t* pBody,
                int32_t iLength) override;
    bool AllowLargePostContent(IWebServerExtContext* pContext, const std::string& url, int64_t llLength) override;
    int32_t GetDispatchRank() const override { return 0; }

    // Page handlers. uint8_t& is the request's logged-in flag.
    using AdminGetPageHandler = bool (CServerAdminWebExtension::*)(uint8_t& byLoggedIn, IWebServerExtContext* pContext,
                                                                   const std::string& path,
                                                                   const CURLParametersMap& query, bool bSendBody);
    using AdminPostPageHandler = bool (CServerAdminWebExtension::*)(uint8_t& byLoggedIn,
                                                                    IWebServerExtContext* pContext,
                                                                    const std::string& path,
                                                                    const CURLParametersMap& query,
                                                                    const uint8_t* pBody, int32_t iLength);
    // Sets the flag when the request's "sid" cookie names a live session.
    void CheckSessionCookie(IWebServerExtContext* pContext, uint8_t& byLoggedIn);
    bool SendErrorPage(IWebServerExtContext* pContext, const char* szMessage);
    bool SendRedirectPage(IWebServerExtContext* pContext, int32_t iSeconds, const char* szUrl);
    bool SendLoginPage(IWebServerExtContext* pContext, const std::string& redirect, bool bSendBody);
    bool OnGetRoot(uint8_t&, IWebServerExtContext* pContext, const std::string&, const CURLParametersMap&, bool);
    bool OnGetMainMenu(uint8_t&, IWebServerExtContext* pContext, const std::string&, const CURLParametersMap&,
                       bool bSendBody);
    bool OnGetLoginPage(uint8_t&, IWebServerExtContext* pContext, const std::string&, const CURLParametersMap& query,
                        bool bSendBody);
    bool OnGetLogout(uint8_t& byLoggedIn, IWebServerExtContext* pContext, const std::string&, const CURLParametersMap&,
                     bool bSendBody);
    bool OnGetChangePasswordPage(uint8_t&, IWebServerExtContext* pContext, const std::string&,
                                 const CURLParametersMap&, bool bSendBody);
    bool OnPostRoot(uint8_t&, IWebServerExtContext* pContext, const std::string&, const CURLParametersMap&,
                    const uint8_t*, int32_t);
    bool OnPostLogin(uint8_t& byLoggedIn, IWebServerExtContext* pContext, const std::string&,
                     const CURLParametersMap&, const uint8_t* pBody, int32_t iLength);
    bool OnPostPasswordChange(uint8_t& byLoggedIn, IWebServerExtContext* pContext, const std::string&,
                              const CURLParametersMap&, const uint8_t* pBody, int32_t iLength);
    // The login and wrong-old-password answers go out 0.5 s after the
    // password was checked.
    bool ScheduleDelayedAnswer(IWebServerExtContext* pContext, std::string&& strReply);
    // The administrator password against the stored hash.
    bool CheckStoredAdminPassword(const std::string& strPassword);
    // The threads that check and hash administrator passwords (AdminPages.cpp):
    // a login and a password change are answered from there, never from the
    // link's polling thread.
    CPasswordCheckPool& GetPasswordChecks() { return m_PasswordChecks; }
    // What the password check of a login found; the answer goes out 0.5 s
    // later. Called on a password check thread (or at once when the address
    // is locked out).
    void AnswerLogin(IWebServerExtContext* pContext, bool bLockedOut, const std::string& strPassword,
                     const std::string& strRedirect, const std::string& strCookieFlags);
    // The rest of a password change whose form was right: the old password
    // checked, the new one hashed and saved, the answer sent.
    void FinishPasswordChange(IWebServerExtContext* pContext, const std::string& strOld, const std::string& strNew);
    // The lockout every login of the server shares.
    CLoginFailures& GetLoginFailures();
    CSessionCookiesMap& GetAdminSessions() { return m_AdminSessions; }
    // The two scheduled disconnect tasks of the maintenance pages.
    bool ScheduleDisconnectRemoteClients();
    bool ScheduleDisconnectAndRecoverPackets();
    void HandleRecordingConfigurationChange();
    // The recorders' status after each change: the manual recordings are
    // kept in the settings, so that the next start resumes them.
    void HandleRecorderStatus(const SMediaRecorderStatus& status) override;
    // The web and login limits of the settings to the links and the lockout.
    void ApplyWebLimits();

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
    // Recordings and downloads folders (bRecorder) and the software updates
    // folder (bUpdates) under the data folder, created and made the
    // configured roots; with the recorder's, its default buffer size.
    void SetDefaultFolders(bool bRecorder = true, bool bUpdates = true);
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
    CCaptureDeviceInformationExchange* GetDeviceInformationExchange() const { return m_pDeviceInformation; }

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
    CSessionCookiesMap m_AdminSessions;
    CPasswordCheckPool m_PasswordChecks;
    // The device information exchange (one reference); null without a
    // devices folder.
    CCaptureDeviceInformationExchange* m_pDeviceInformation = nullptr;
    // Used only when the hub keeps no shared lockout (test hubs).
    CLoginFailures m_OwnLoginFailures;
    static void RunDisconnectRemoteClients(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    static void RunDisconnectAndRecoverPackets(IScheduler* pScheduler, void* pParameter, int32_t iValue,
                                               bool* pbRearm);
    static void AbortDisconnectTask(IScheduler* pScheduler, void* pParameter, int32_t iValue);
};
