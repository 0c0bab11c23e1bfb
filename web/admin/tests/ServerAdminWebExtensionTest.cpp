#include "web/admin/ServerAdminWebExtension.h"

#include "AdminTestTools.h"

#include "foundation/RefCounted.h"
#include "foundation/logging/DailyDebugLog.h"
#include "foundation/logging/LogRecorder.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/AccessPermissionTables.h"
#include "records/MediaRecorderStatus.h"
#include "records/SoftwareUpdates.h"
#include "security/RSAKeys.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{
// The hub as far as the settings reach it: its records, and what it was told.
class CSettingsHub : public IMessagingHub
{
public:
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }
    IScheduler* GetMainScheduler() const override { return nullptr; }
    IScheduler* GetStorageScheduler() override { return nullptr; }
    IScheduler* GetSendingScheduler() override { return nullptr; }
    bool IsReleasingResources() const override { return false; }
    CMediaRecorderConfiguration* GetRecorderConfiguration() override { return &m_Recorder; }
    bool SendCommandToDeviceAsMonitor(SCaptureDeviceCommand&, bool) override { return false; }
    CAccessPermissionTables* GetAccessPermissionTables() const override { return &m_Tables; }
    CSoftwareUpdatesConfiguration* GetSoftwareUpdateProperties() override { return &m_Updates; }
    void RefreshSoftwareUpdates() override { ++m_iRefreshes; }
    void ApplyRecordingBufferSize() override { m_iAppliedBufferSize = m_Recorder.m_iBufferSize; }
    void SetBinaryPacketsPoolSize(int32_t iCount) override { m_iPoolSize = iCount; }
    void SetPacketsThreshold(int32_t iCount) override { m_iThreshold = iCount; }
    void SetConnectionSwitches(bool bPlain, bool bSecure) override
    {
        m_iSwitches = (bPlain ? 1 : 0) | (bSecure ? 2 : 0);
    }
    void SetClientVersionLimits(uint32_t uiMin, uint32_t uiMax) override
    {
        m_uiMinVersion = uiMin;
        m_uiMaxVersion = uiMax;
    }
    void StartRecordingsFromSettings(const SMediaRecorderStatus& status) override { m_Restarted = status; }

    int m_iReferences = 0;
    CMediaRecorderConfiguration m_Recorder;
    CSoftwareUpdatesConfiguration m_Updates;
    mutable CAccessPermissionTables m_Tables;
    int m_iRefreshes = 0;
    int32_t m_iAppliedBufferSize = -1;
    int32_t m_iPoolSize = -1;
    int32_t m_iThreshold = -1;
    int m_iSwitches = -1;
    uint32_t m_uiMinVersion = 1;
    uint32_t m_uiMaxVersion = 1;
    SMediaRecorderStatus m_Restarted;
};

class ServerAdminWebExtensionTest : public AdminSettingsTest
{
protected:
    void SetUp() override
    {
        AdminSettingsTest::SetUp();
        // The hub starts closed.
        m_Hub.m_Tables.AllowUnlistedUsers = false;
        m_Hub.m_Tables.AllowUnlistedDevices = false;
    }
    CServerAdminWebExtension* MakeExtension()
    {
        auto* pExtension = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        pExtension->AddRef();
        pExtension->SetProtocolManagement(&m_Hub);
        return pExtension;
    }
    static void Drop(CServerAdminWebExtension* pExtension)
    {
        pExtension->Stop();
        pExtension->Release();
    }
    WideString Folder(const std::string& strName) const { return WidePathOf(strName); }

    CSettingsHub m_Hub;
};

TEST_F(ServerAdminWebExtensionTest, FirstStartMakesTheFoldersAndWritesTheDocumentOnce)
{
    CServerAdminWebExtension* pExtension = MakeExtension();
    EXPECT_EQ(m_Hub.m_iReferences, 1);
    pExtension->InitFromDataFolder(ToUtf16(m_strRoot));
    for (const char* szFolder : {"Recordings", "Downloads", "SoftwareUpdates"})
        EXPECT_TRUE(std::filesystem::is_directory(PathOf(szFolder))) << szFolder;
    EXPECT_EQ(m_Hub.m_Recorder.m_wsRootDirectory, Folder("Recordings"));
    EXPECT_EQ(m_Hub.m_Recorder.m_wsDownloadsRootDirectory, Folder("Downloads"));
    EXPECT_EQ(m_Hub.m_Updates.RootDirectory, Folder("SoftwareUpdates"));
    EXPECT_EQ(m_Hub.m_Recorder.m_iBufferSize, 0x100000);
    EXPECT_EQ(m_Hub.m_iAppliedBufferSize, 0x100000);
    EXPECT_EQ(m_Hub.m_iRefreshes, 1);
    const SServerAdminSettings& settings = pExtension->GetSettingsStorage().m_AdminSettings;
    EXPECT_EQ(settings.m_wsUsersRootDirectory, Folder("Users"));
    EXPECT_EQ(m_Hub.m_iPoolSize, 10000);
    EXPECT_EQ(m_Hub.m_iThreshold, 512);
    EXPECT_EQ(m_Hub.m_iSwitches, 3);
    EXPECT_EQ(m_Hub.m_uiMinVersion, 0u);
    EXPECT_EQ(m_Hub.m_uiMaxVersion, 0u);
    // The document to edit, private, with what start-up chose and access closed.
    ASSERT_TRUE(Exists("ServerParameters.xml"));
    EXPECT_EQ(ModeOf("ServerParameters.xml"), 0600);
    const std::string strFirst = ReadBytes("ServerParameters.xml");
    EXPECT_NE(strFirst.find(PathOf("Recordings")), std::string::npos);
    EXPECT_NE(strFirst.find("<kzt:AllowUnlistedUsers>False"), std::string::npos);
    EXPECT_NE(strFirst.find("<kzt:AllowUnlistedDevices>False"), std::string::npos);
    // No password ships: the hash is empty until --set-admin-password.
    EXPECT_NE(strFirst.find("<kzt:AdminPasswordHash/>"), std::string::npos);
    EXPECT_FALSE(settings.HasAdminPassword());
    EXPECT_FALSE(Exists("ServerParameters.bak"));
    // Without a context nothing under "/admin" opens, large bodies included.
    EXPECT_FALSE(pExtension->OnGet(nullptr, "/admin/main_menu", true));
    EXPECT_FALSE(pExtension->AllowLargePostContent(nullptr, "/admin/upload_settings_file", 5000));
    Drop(pExtension);
    EXPECT_EQ(m_Hub.m_iReferences, 0);

    // The next start loads it and writes nothing.
    CSettingsHub secondHub;
    auto* pSecond = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
    pSecond->AddRef();
    pSecond->SetProtocolManagement(&secondHub);
    pSecond->InitFromDataFolder(ToUtf16(m_strRoot + "/"));
    EXPECT_EQ(secondHub.m_Recorder.m_wsRootDirectory, Folder("Recordings"));
    EXPECT_EQ(secondHub.m_Recorder.m_iBufferSize, 0x100000);
    EXPECT_FALSE(Exists("ServerParameters.bak"));
    EXPECT_EQ(ReadBytes("ServerParameters.xml"), strFirst);
    Drop(pSecond);
}

// A settings file that exists but does not load is never replaced by
// defaults at start-up.
TEST_F(ServerAdminWebExtensionTest, UnreadableSettingsAreNotOverwrittenAtStartUp)
{
    WriteBytes("ServerParameters.xml", "<kzt:ServerParameters");
    CServerAdminWebExtension* pExtension = MakeExtension();
    pExtension->InitFromDataFolder(ToUtf16(m_strRoot));
    EXPECT_FALSE(Exists("ServerParameters.xml"));
    EXPECT_EQ(ReadBytes("ServerParameters.xml.corrupt"), "<kzt:ServerParameters");
    // The default folders are in force all the same.
    EXPECT_EQ(m_Hub.m_Recorder.m_wsRootDirectory, Folder("Recordings"));
    Drop(pExtension);
}

TEST_F(ServerAdminWebExtensionTest, SettingsComeFromThePreviousDataFolderWhenTheDataFolderHasNone)
{
    std::filesystem::create_directory(PathOf("old"));
    std::filesystem::create_directory(PathOf("new"));
    WriteDocument("old/ServerParameters.xml",
                  "<kzt:ServerAdminSettings><kzt:PacketsPool kzt:Size=\"20000\"><kzt:ConnectionPacketsPool "
                  "kzt:Size=\"256\"/></kzt:PacketsPool><kzt:Connections><kzt:Secure kzt:Enable=\"True\"/>"
                  "<kzt:Insecure kzt:Enable=\"False\"/></kzt:Connections><kzt:Users kzt:RootDirectory=\"/srv/u\"/>"
                  "</kzt:ServerAdminSettings><kzt:MediaRecorderConfig><kzt:RootDirectory>/srv/rec"
                  "</kzt:RootDirectory></kzt:MediaRecorderConfig>");
    CServerAdminWebExtension* pExtension = MakeExtension();
    pExtension->SetPreviousDataFolder(ToUtf16(PathOf("old")));
    pExtension->InitFromDataFolder(ToUtf16(PathOf("new")));
    EXPECT_EQ(m_Hub.m_iPoolSize, 20000);
    EXPECT_EQ(m_Hub.m_iThreshold, 256);
    EXPECT_EQ(m_Hub.m_iSwitches, 2);
    EXPECT_EQ(m_Hub.m_Recorder.m_wsRootDirectory, u"/srv/rec");
    EXPECT_EQ(pExtension->GetSettingsStorage().m_AdminSettings.m_wsUsersRootDirectory, u"/srv/u");
    // Loaded: no default folders, nothing written.
    EXPECT_FALSE(std::filesystem::exists(PathOf("new/Recordings")));
    EXPECT_FALSE(std::filesystem::exists(PathOf("new/ServerParameters.xml")));
    Drop(pExtension);
}

// Client versions: four dotted numbers up to 255 each, major in the top byte;
// anything else leaves the hub's limit as it is (0).
// The manual recordings of each recorders' status are saved, and the next
// start hands them back to the hub.
TEST_F(ServerAdminWebExtensionTest, ManualRecordingsAreSavedForTheNextStart)
{
    CServerAdminWebExtension* pExtension = MakeExtension();
    pExtension->InitFromDataFolder(ToUtf16(m_strRoot));
    SMediaRecorderStatus status;
    status.Recordings = {{3, 44, 0, 1, true}, {4, 45, 1, -1, false}, {5, 46, -1, 2, true}};
    pExtension->HandleRecorderStatus(status);
    const std::string strSaved = ReadBytes("ServerParameters.xml");
    EXPECT_NE(strSaved.find("<kzt:MediaRecorderStatus"), std::string::npos);
    EXPECT_NE(strSaved.find("<kzt:Recording "), std::string::npos);
    const std::vector<SChannelIdentifier> manual = {{3, 44, 0, 1, true}, {5, 46, -1, 2, true}};
    EXPECT_EQ(pExtension->GetSettingsStorage().m_RecorderStatus.Recordings, manual);
    // An automatic recording coming or going changes nothing saved.
    status.Recordings.pop_back();
    status.Recordings.push_back({6, 47, 0, -1, false});
    status.Recordings.push_back({5, 46, -1, 2, true});
    pExtension->HandleRecorderStatus(status);
    EXPECT_EQ(pExtension->GetSettingsStorage().m_RecorderStatus.Recordings, manual);
    Drop(pExtension);

    CSettingsHub secondHub;
    auto* pSecond = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
    pSecond->AddRef();
    pSecond->SetProtocolManagement(&secondHub);
    pSecond->InitFromDataFolder(ToUtf16(m_strRoot));
    EXPECT_EQ(pSecond->GetSettingsStorage().m_RecorderStatus.Recordings, manual);
    EXPECT_EQ(secondHub.m_Restarted.Recordings, manual);
    // The last manual recording stopped: none is resumed.
    pSecond->HandleRecorderStatus(SMediaRecorderStatus{});
    EXPECT_TRUE(pSecond->GetSettingsStorage().m_RecorderStatus.Recordings.empty());
    Drop(pSecond);
    EXPECT_EQ(ReadBytes("ServerParameters.xml").find("<kzt:Recording "), std::string::npos);
}

TEST_F(ServerAdminWebExtensionTest, ClientVersionLimits)
{
    const struct
    {
        const char* m_szText;
        uint32_t m_uiExpected;
    } kCases[] = {
        {"7.1.0.0", 0x07010000u}, {"1.2.3.4", 0x01020304u}, {"7.1", 0u},      {"7.256.0.0", 0u},
        {"", 0u},                 {"a.b.c.d", 0u},          {"0.0.0.0", 0u},
    };
    for (const auto& testCase : kCases)
    {
        SCOPED_TRACE(testCase.m_szText);
        WriteDocument("ServerParameters.xml", std::string("<kzt:ServerAdminSettings><kzt:ClientVersionLimits kzt:Min=\"") +
                                                  testCase.m_szText + "\" kzt:Max=\"9.9.9.9\"/></kzt:ServerAdminSettings>");
        CServerAdminWebExtension* pExtension = MakeExtension();
        pExtension->InitFromDataFolder(ToUtf16(m_strRoot));
        EXPECT_EQ(m_Hub.m_uiMinVersion, testCase.m_uiExpected);
        EXPECT_EQ(m_Hub.m_uiMaxVersion, 0x09090909u);
        Drop(pExtension);
    }
}

TEST_F(ServerAdminWebExtensionTest, PemBodyIgnoresMarkersAndLineEnds)
{
    const std::u16string wsLF = u"-----BEGIN CERTIFICATE-----\nMIIB\nQUJD\n\n-----END CERTIFICATE-----\n";
    const std::u16string wsCRLF = u"-----BEGIN CERTIFICATE-----\r\nMIIB\r\nQUJD\r\n\r\n-----END CERTIFICATE-----\r\n";
    EXPECT_EQ(CServerAdminWebExtension::GetPemBody(wsLF), "MIIBQUJD");
    EXPECT_EQ(CServerAdminWebExtension::GetPemBody(wsCRLF), "MIIBQUJD");
    EXPECT_EQ(CServerAdminWebExtension::GetPemBody(u""), "");
}

TEST_F(ServerAdminWebExtensionTest, ServerAuthenticationAppliesOnlyEnabledEntries)
{
    SetServerCertificateText("before");
    SetServerPrivateKeyText("key before");
    CServerAdminWebExtension* pExtension = MakeExtension();
    SServerAdminSettings& settings = pExtension->GetSettingsStorage().m_AdminSettings;
    settings.m_wsCertificate = u"-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----";
    settings.m_wsPrivateKey = u"-----BEGIN RSA PRIVATE KEY-----\nS0VZ\n-----END RSA PRIVATE KEY-----";
    pExtension->ApplyServerAuthentication();
    EXPECT_EQ(GetServerCertificateText(), "before");
    EXPECT_EQ(GetServerPrivateKeyText(), "key before");
    settings.m_bCertificateEnabled = true;
    settings.m_bPrivateKeyEnabled = true;
    pExtension->PerformPostLoadOperations();
    EXPECT_EQ(GetServerCertificateText(), "Q0VSVA==");
    EXPECT_EQ(GetServerPrivateKeyText(), "S0VZ");
    EXPECT_EQ(pExtension->GetServerCertificateText(), "Q0VSVA==");
    // Enabled but empty: the TLS side keeps what it has.
    settings.m_wsCertificate.clear();
    pExtension->ApplyServerAuthentication();
    EXPECT_EQ(GetServerCertificateText(), "Q0VSVA==");
    Drop(pExtension);
    SetServerCertificateText("");
    SetServerPrivateKeyText("");
}
}  // namespace

TEST_F(ServerAdminWebExtensionTest, TheDailyDebugLogTakesTheLogRecordersLevel)
{
    for (int32_t iSeverity : {LOG_LEVEL_STATUS, LOG_LEVEL_WARNING, LOG_LEVEL_ERROR})
    {
        auto* pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        pRecorder->AddRef();
        pRecorder->SetLogSeverity(iSeverity);
        auto* pDaily = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
        pDaily->AddRef();
        ASSERT_EQ(pDaily->GetLogLevel(), LOG_LEVEL_STATUS);
        CServerAdminWebExtension* pExtension = MakeExtension();
        pExtension->SetLogRecorder(pRecorder);
        pExtension->SetDailyDebugLog(pDaily);
        // A first start in a folder of its own: no document overrides the
        // recorder's level.
        pExtension->InitFromDataFolder(ToUtf16(PathOf("level" + std::to_string(iSeverity))));
        EXPECT_EQ(pDaily->GetLogLevel(), iSeverity);
        Drop(pExtension);
        pDaily->Shutdown();
        pDaily->Release();
        pRecorder->Release();
    }
}
