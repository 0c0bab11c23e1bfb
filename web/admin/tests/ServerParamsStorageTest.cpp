#include "web/admin/ServerParamsStorage.h"

#include "AdminTestTools.h"

#include "foundation/FileSaving.h"
#include "foundation/logging/LoggingParameters.h"
#include "records/AccessPermissionTables.h"
#include "records/SoftwareUpdates.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdint>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
class ServerParamsStorageTest : public AdminSettingsTest
{
protected:
    void SetUp() override
    {
        AdminSettingsTest::SetUp();
        Attach(m_Storage);
    }
    void TearDown() override
    {
        SetFileSavingFaultHook(nullptr, nullptr);
        AdminSettingsTest::TearDown();
    }
    void Attach(CServerParamsStorage& storage)
    {
        storage.m_wsMainFile = WidePathOf("ServerParameters.xml");
        storage.m_wsBackupFile = WidePathOf("ServerParameters.bak");
    }
    // The text of the first element of that name in a file, tags included.
    std::string ElementText(const std::string& strFile, const std::string& strName)
    {
        std::string strText = ReadBytes(strFile);
        size_t uiStart = strText.find("<" + strName);
        if (uiStart == std::string::npos)
            return "";
        std::string strClose = "</" + strName + ">";
        size_t uiEnd = strText.find(strClose, uiStart);
        if (uiEnd == std::string::npos)
        {
            uiEnd = strText.find("/>", uiStart);
            return uiEnd == std::string::npos ? "" : strText.substr(uiStart, uiEnd + 2 - uiStart);
        }
        return strText.substr(uiStart, uiEnd + strClose.size() - uiStart);
    }

    CServerParamsStorage m_Storage;
};

TEST_F(ServerParamsStorageTest, FirstStartKeepsTheDefaults)
{
    EXPECT_FALSE(m_Storage.Load());
    EXPECT_TRUE(m_Storage.FoundNoSettingsFile());
    const SServerAdminSettings& settings = m_Storage.m_AdminSettings;
    EXPECT_EQ(settings.m_iPacketsPoolSize, 10000);
    EXPECT_EQ(settings.m_iConnectionPacketsPoolSize, 512);
    EXPECT_EQ(settings.m_iInputThreads, 1);
    EXPECT_TRUE(settings.m_bSecureConnectionsAllowed);
    EXPECT_TRUE(settings.m_bInsecureConnectionsAllowed);
    EXPECT_FALSE(settings.m_bConnectPeers);
    EXPECT_FALSE(settings.HasAdminPassword());
    EXPECT_EQ(settings.m_Limits.m_iFrameBodyBytes.load(), 16 * 1024 * 1024);
    EXPECT_EQ(settings.m_Limits.m_iInflatedXMLBytes.load(), 16 * 1024 * 1024);
    EXPECT_EQ(settings.m_Limits.m_iXMLTextMessageBytes.load(), 1024 * 1024);
    EXPECT_EQ(settings.m_Limits.m_iUnfinishedLinksPerAddress.load(), 64);
    EXPECT_EQ(settings.m_Limits.m_iDisconnectionSeconds.load(), 60);
    EXPECT_EQ(settings.m_Limits.m_iMaxUnconfirmedDatagramSessions.load(), 1024);
    EXPECT_EQ(settings.m_Limits.m_iMaxUnconfirmedDatagramSessionsPerAddress.load(), 16);
    EXPECT_EQ(settings.m_Limits.m_iUnconfirmedSessionLogsPerSecond.load(), 10);
    EXPECT_EQ(settings.m_Limits.m_iMaxRecorders.load(), 1000);
    EXPECT_EQ(settings.m_Limits.m_iRecordingInterleaveMs.load(), 2000);
    EXPECT_EQ(settings.m_Limits.m_iMaxQueuedServerCommands.load(), 1000);
    EXPECT_EQ(settings.m_Limits.m_iMaxPlaybackAgents.load(), 1000);
    EXPECT_EQ(settings.m_Limits.m_iMaxUploadAgents.load(), 1000);
    // Nothing is written by loading.
    EXPECT_FALSE(Exists("ServerParameters.xml"));
}

TEST_F(ServerParamsStorageTest, SaveWithoutFileNameWritesNothing)
{
    CServerParamsStorage storage;
    EXPECT_FALSE(storage.Save());
    EXPECT_FALSE(storage.Load());
}

TEST_F(ServerParamsStorageTest, MissingMainFallsBackToTheBackupThenTheOldFolder)
{
    m_Storage.m_wsOldMainFile = WidePathOf("old.xml");
    m_Storage.m_wsOldBackupFile = WidePathOf("old.bak");
    WriteDocument("old.bak", "<kzt:ServerAdminSettings><kzt:Threads><kzt:Input>7</kzt:Input></kzt:Threads>"
                             "</kzt:ServerAdminSettings>");
    EXPECT_TRUE(m_Storage.Load());
    EXPECT_EQ(m_Storage.m_AdminSettings.m_iInputThreads, 7);
    EXPECT_FALSE(m_Storage.FoundNoSettingsFile());

    WriteDocument("ServerParameters.bak", "<kzt:ServerAdminSettings><kzt:Threads><kzt:Input>3</kzt:Input>"
                                          "</kzt:Threads></kzt:ServerAdminSettings>");
    CServerParamsStorage storage;
    Attach(storage);
    EXPECT_TRUE(storage.Load());
    EXPECT_EQ(storage.m_AdminSettings.m_iInputThreads, 3);
}

TEST_F(ServerParamsStorageTest, TwoSavesRotateTheBackup)
{
    m_Storage.m_AdminSettings.m_iInputThreads = 2;
    ASSERT_TRUE(m_Storage.Save());
    m_Storage.m_AdminSettings.m_iInputThreads = 3;
    ASSERT_TRUE(m_Storage.Save());
    EXPECT_NE(ReadBytes("ServerParameters.bak").find("<kzt:Input>2</kzt:Input>"), std::string::npos);
    EXPECT_NE(ReadBytes("ServerParameters.xml").find("<kzt:Input>3</kzt:Input>"), std::string::npos);
    EXPECT_EQ(ModeOf("ServerParameters.xml"), 0600);
    EXPECT_EQ(ModeOf("ServerParameters.bak"), 0600);
    // UTF-8 with its mark, as the settings file always was.
    EXPECT_EQ(ReadBytes("ServerParameters.xml").substr(0, 3), "\xEF\xBB\xBF");
}

// The main file is another document: the load fails although the backup is
// good (later files are not tried), and the main file is set aside so the next
// save does not rotate the good backup away.
TEST_F(ServerParamsStorageTest, MainWithAnotherRootFailsAndIsSetAside)
{
    WriteBytes("ServerParameters.xml", "<other/>");
    WriteDocument("ServerParameters.bak", "<kzt:ServerAdminSettings><kzt:ConnectPeers>True</kzt:ConnectPeers>"
                                          "</kzt:ServerAdminSettings>");
    const std::string strGoodBackup = ReadBytes("ServerParameters.bak");
    EXPECT_FALSE(m_Storage.Load());
    EXPECT_FALSE(m_Storage.FoundNoSettingsFile());
    EXPECT_FALSE(m_Storage.m_AdminSettings.m_bConnectPeers);
    EXPECT_EQ(ReadBytes("ServerParameters.xml.corrupt"), "<other/>");
    EXPECT_FALSE(Exists("ServerParameters.xml"));
    ASSERT_TRUE(m_Storage.Save());
    EXPECT_EQ(ReadBytes("ServerParameters.bak"), strGoodBackup);
}

TEST_F(ServerParamsStorageTest, CorruptMainWithAGoodBackupLoadsTheBackupAndKeepsIt)
{
    WriteBytes("ServerParameters.xml", "<kzt:ServerParameters xmlns:kzt=\"urn:velvane:kzt\"><kzt:Serv");
    WriteDocument("ServerParameters.bak", "<kzt:ServerAdminSettings><kzt:Threads><kzt:Input>4</kzt:Input>"
                                          "</kzt:Threads></kzt:ServerAdminSettings>");
    const std::string strGoodBackup = ReadBytes("ServerParameters.bak");
    ASSERT_TRUE(m_Storage.Load());
    EXPECT_EQ(m_Storage.m_AdminSettings.m_iInputThreads, 4);
    EXPECT_TRUE(Exists("ServerParameters.xml.corrupt"));
    EXPECT_TRUE(Logged(LOG_LEVEL_ERROR, "could not be loaded"));
    // The next save writes a new main file and leaves the good backup alone.
    ASSERT_TRUE(m_Storage.Save());
    EXPECT_EQ(ReadBytes("ServerParameters.bak"), strGoodBackup);
    CServerParamsStorage storage;
    Attach(storage);
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(storage.m_AdminSettings.m_iInputThreads, 4);
}

TEST_F(ServerParamsStorageTest, EveryAdminSettingRoundTripsInTheDocumentOrder)
{
    SServerAdminSettings& settings = m_Storage.m_AdminSettings;
    settings.m_bConnectPeers = true;
    settings.m_bCertificateEnabled = true;
    settings.m_bPrivateKeyEnabled = true;
    settings.m_bInsecureConnectionsAllowed = false;
    settings.m_bSecureConnectionsAllowed = false;
    settings.m_wsAdminPasswordHash = u"scrypt$15$8$1$00$00";
    settings.m_wsCertificate = u"-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
    settings.m_wsPrivateKey = u"-----BEGIN RSA PRIVATE KEY-----\nc2VjcmV0a2V5Ym9keQ==\n-----END RSA PRIVATE KEY-----\n";
    settings.m_wsUsersRootDirectory = u"/data/Users \u00e9";
    settings.m_wsDevicesRootDirectory = u"/data/Devices";
    settings.m_wsLowestClientVersion = u"7.1.0.0";
    settings.m_wsHighestClientVersion = u"9.0.0.0";
    settings.m_iPacketsPoolSize = 20000;
    settings.m_iConnectionPacketsPoolSize = 1024;
    settings.m_iInputThreads = 4;
    settings.m_Limits.m_iFrameBodyBytes = 2 * 1024 * 1024;
    settings.m_Limits.m_iInflatedXMLBytes = 3 * 1024 * 1024;
    settings.m_Limits.m_iXMLTextMessageBytes = 65536;
    settings.m_Limits.m_iUnfinishedLinksPerAddress = 8;
    settings.m_Limits.m_iDisconnectionSeconds = 120;
    settings.m_Limits.m_iMaxUnconfirmedDatagramSessions = 300;
    settings.m_Limits.m_iMaxUnconfirmedDatagramSessionsPerAddress = 5;
    settings.m_Limits.m_iUnconfirmedSessionLogsPerSecond = 7;
    settings.m_Limits.m_iMaxRecorders = 20;
    settings.m_Limits.m_iRecordingInterleaveMs = 500;
    settings.m_Limits.m_iMaxQueuedServerCommands = 30;
    settings.m_Limits.m_iMaxPlaybackAgents = 40;
    settings.m_Limits.m_iMaxUploadAgents = 50;
    ASSERT_TRUE(m_Storage.Save());

    const std::string strFile = ReadBytes("ServerParameters.xml");
    const char* kOrder[] = {"<kzt:AdminPasswordHash>", "<kzt:ConnectPeers>True", "<kzt:Certificate",
                            "<kzt:PrivateKey",         "<kzt:PacketsPool",       "<kzt:ConnectionPacketsPool",
                            "<kzt:Connections",        "<kzt:Secure",            "<kzt:Insecure",
                            "<kzt:Users",              "<kzt:Devices",           "<kzt:Threads>",
                            "<kzt:ClientVersionLimits", "<kzt:Limits>",          "<kzt:MediaRecorderStatus"};
    size_t uiLast = 0;
    for (const char* szTag : kOrder)
    {
        size_t uiAt = strFile.find(szTag);
        ASSERT_NE(uiAt, std::string::npos) << szTag;
        EXPECT_GT(uiAt, uiLast) << szTag;
        uiLast = uiAt;
    }
    // The key body never reaches the file in the clear.
    EXPECT_EQ(strFile.find("c2VjcmV0a2V5Ym9keQ"), std::string::npos);
    EXPECT_NE(strFile.find("kztprot1:"), std::string::npos);

    CServerParamsStorage storage;
    Attach(storage);
    ASSERT_TRUE(storage.Load());
    const SServerAdminSettings& read = storage.m_AdminSettings;
    EXPECT_TRUE(read.m_bConnectPeers);
    EXPECT_TRUE(read.m_bCertificateEnabled);
    EXPECT_TRUE(read.m_bPrivateKeyEnabled);
    EXPECT_FALSE(read.m_bInsecureConnectionsAllowed);
    EXPECT_FALSE(read.m_bSecureConnectionsAllowed);
    EXPECT_EQ(read.m_wsAdminPasswordHash, settings.m_wsAdminPasswordHash);
    EXPECT_EQ(read.m_wsCertificate, settings.m_wsCertificate);
    EXPECT_EQ(read.m_wsPrivateKey, settings.m_wsPrivateKey);
    EXPECT_EQ(read.m_wsUsersRootDirectory, settings.m_wsUsersRootDirectory);
    EXPECT_EQ(read.m_wsDevicesRootDirectory, settings.m_wsDevicesRootDirectory);
    EXPECT_EQ(read.m_wsLowestClientVersion, settings.m_wsLowestClientVersion);
    EXPECT_EQ(read.m_wsHighestClientVersion, settings.m_wsHighestClientVersion);
    EXPECT_EQ(read.m_iPacketsPoolSize, 20000);
    EXPECT_EQ(read.m_iConnectionPacketsPoolSize, 1024);
    EXPECT_EQ(read.m_iInputThreads, 4);
    EXPECT_EQ(read.m_Limits.m_iFrameBodyBytes.load(), 2 * 1024 * 1024);
    EXPECT_EQ(read.m_Limits.m_iInflatedXMLBytes.load(), 3 * 1024 * 1024);
    EXPECT_EQ(read.m_Limits.m_iXMLTextMessageBytes.load(), 65536);
    EXPECT_EQ(read.m_Limits.m_iUnfinishedLinksPerAddress.load(), 8);
    EXPECT_EQ(read.m_Limits.m_iDisconnectionSeconds.load(), 120);
    EXPECT_EQ(read.m_Limits.m_iMaxUnconfirmedDatagramSessions.load(), 300);
    EXPECT_EQ(read.m_Limits.m_iMaxUnconfirmedDatagramSessionsPerAddress.load(), 5);
    EXPECT_EQ(read.m_Limits.m_iUnconfirmedSessionLogsPerSecond.load(), 7);
    EXPECT_EQ(read.m_Limits.m_iMaxRecorders.load(), 20);
    EXPECT_EQ(read.m_Limits.m_iRecordingInterleaveMs.load(), 500);
    EXPECT_EQ(read.m_Limits.m_iMaxQueuedServerCommands.load(), 30);
    EXPECT_EQ(read.m_Limits.m_iMaxPlaybackAgents.load(), 40);
    EXPECT_EQ(read.m_Limits.m_iMaxUploadAgents.load(), 50);
}

TEST_F(ServerParamsStorageTest, PrivateKeyInTheClearFromAnOlderFileIsRead)
{
    WriteDocument("ServerParameters.xml",
                  "<kzt:ServerAdminSettings><kzt:PrivateKey kzt:Enable=\"True\">-----BEGIN RSA PRIVATE KEY-----\n"
                  "QUJD\n-----END RSA PRIVATE KEY-----</kzt:PrivateKey></kzt:ServerAdminSettings>");
    ASSERT_TRUE(m_Storage.Load());
    EXPECT_EQ(m_Storage.m_AdminSettings.m_wsPrivateKey,
              u"-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----");
    EXPECT_TRUE(m_Storage.m_AdminSettings.m_bPrivateKeyEnabled);
    // Written back protected.
    ASSERT_TRUE(m_Storage.Save());
    EXPECT_EQ(ReadBytes("ServerParameters.xml").find("QUJD"), std::string::npos);
}

TEST_F(ServerParamsStorageTest, PrivateKeyThatCannotBeProtectedIsNeverWritten)
{
    WriteDocument("ServerParameters.xml", "<kzt:ServerAdminSettings/>");
    const std::string strOld = ReadBytes("ServerParameters.xml");
    m_Storage.m_AdminSettings.m_wsPrivateKey = u"-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----";
    SetMachineSecretPath(PathOf("no/such/folder/secret").c_str());
    // The secret's folder cannot be made under a plain file.
    WriteBytes("no", "file");
    EXPECT_FALSE(m_Storage.Save());
    EXPECT_EQ(ReadBytes("ServerParameters.xml"), strOld);
    std::string strText;
    EXPECT_FALSE(m_Storage.SaveToText(strText));
}

// Booleans read as true when the text starts with T, Y, t or y.
TEST_F(ServerParamsStorageTest, BooleanTexts)
{
    const struct
    {
        const char* m_szText;
        bool m_bExpected;
    } kCases[] = {{"True", true}, {"yes", true}, {"y", true}, {"t", true}, {"1", false}, {"False", false},
                  {"no", false}, {"", false}};
    for (const auto& testCase : kCases)
    {
        SCOPED_TRACE(testCase.m_szText);
        WriteDocument("ServerParameters.xml", std::string("<kzt:ServerAdminSettings><kzt:ConnectPeers>") +
                                                  testCase.m_szText + "</kzt:ConnectPeers></kzt:ServerAdminSettings>");
        CServerParamsStorage storage;
        Attach(storage);
        storage.m_AdminSettings.m_bConnectPeers = !testCase.m_bExpected;
        ASSERT_TRUE(storage.Load());
        EXPECT_EQ(storage.m_AdminSettings.m_bConnectPeers, testCase.m_bExpected);
    }
}

// Counts and limits outside their range keep the current value and warn.
TEST_F(ServerParamsStorageTest, CountsOutsideTheirRangeAreRefused)
{
    const struct
    {
        const char* m_szXML;
        const char* m_szName;
    } kCases[] = {
        {"<kzt:Threads><kzt:Input>0</kzt:Input></kzt:Threads>", "kzt:Input"},
        {"<kzt:Threads><kzt:Input>100000</kzt:Input></kzt:Threads>", "kzt:Input"},
        {"<kzt:Threads><kzt:Input>many</kzt:Input></kzt:Threads>", "kzt:Input"},
        {"<kzt:PacketsPool kzt:Size=\"-5\"/>", "kzt:PacketsPool"},
        {"<kzt:PacketsPool kzt:Size=\"2000000000\"/>", "kzt:PacketsPool"},
        {"<kzt:PacketsPool kzt:Size=\"10000\"><kzt:ConnectionPacketsPool kzt:Size=\"0\"/></kzt:PacketsPool>",
         "kzt:ConnectionPacketsPool"},
        {"<kzt:Limits><kzt:FrameBodyBytes>0</kzt:FrameBodyBytes></kzt:Limits>", "kzt:FrameBodyBytes"},
        {"<kzt:Limits><kzt:InflatedXMLBytes>2147483647</kzt:InflatedXMLBytes></kzt:Limits>", "kzt:InflatedXMLBytes"},
        {"<kzt:Limits><kzt:XMLTextMessageBytes>-1</kzt:XMLTextMessageBytes></kzt:Limits>",
         "kzt:XMLTextMessageBytes"},
        {"<kzt:Limits><kzt:UnfinishedLinksPerAddress>0</kzt:UnfinishedLinksPerAddress></kzt:Limits>",
         "kzt:UnfinishedLinksPerAddress"},
        {"<kzt:Limits><kzt:DisconnectionSeconds>0</kzt:DisconnectionSeconds></kzt:Limits>",
         "kzt:DisconnectionSeconds"},
        {"<kzt:Limits><kzt:MaxUnconfirmedDatagramSessions>0</kzt:MaxUnconfirmedDatagramSessions></kzt:Limits>",
         "kzt:MaxUnconfirmedDatagramSessions"},
        {"<kzt:Limits><kzt:MaxUnconfirmedDatagramSessionsPerAddress>-3</kzt:MaxUnconfirmedDatagramSessionsPerAddress>"
         "</kzt:Limits>",
         "kzt:MaxUnconfirmedDatagramSessionsPerAddress"},
        {"<kzt:Limits><kzt:MaxRecorders>0</kzt:MaxRecorders></kzt:Limits>", "kzt:MaxRecorders"},
        {"<kzt:Limits><kzt:RecordingInterleaveMs>99</kzt:RecordingInterleaveMs></kzt:Limits>",
         "kzt:RecordingInterleaveMs"},
        {"<kzt:Limits><kzt:MaxQueuedServerCommands>100001</kzt:MaxQueuedServerCommands></kzt:Limits>",
         "kzt:MaxQueuedServerCommands"},
        {"<kzt:Limits><kzt:MaxPlaybackAgents>0</kzt:MaxPlaybackAgents></kzt:Limits>", "kzt:MaxPlaybackAgents"},
        {"<kzt:Limits><kzt:MaxUploadAgents>-1</kzt:MaxUploadAgents></kzt:Limits>", "kzt:MaxUploadAgents"},
    };
    for (const auto& testCase : kCases)
    {
        SCOPED_TRACE(testCase.m_szXML);
        m_Logger.m_Lines.clear();
        WriteDocument("ServerParameters.xml",
                      std::string("<kzt:ServerAdminSettings>") + testCase.m_szXML + "</kzt:ServerAdminSettings>");
        CServerParamsStorage storage;
        Attach(storage);
        ASSERT_TRUE(storage.Load());
        const SServerAdminSettings defaults;
        const SServerAdminSettings& read = storage.m_AdminSettings;
        EXPECT_EQ(read.m_iInputThreads, defaults.m_iInputThreads);
        EXPECT_EQ(read.m_iPacketsPoolSize, defaults.m_iPacketsPoolSize);
        EXPECT_EQ(read.m_iConnectionPacketsPoolSize, defaults.m_iConnectionPacketsPoolSize);
        EXPECT_EQ(read.m_Limits.m_iFrameBodyBytes.load(), defaults.m_Limits.m_iFrameBodyBytes.load());
        EXPECT_EQ(read.m_Limits.m_iInflatedXMLBytes.load(), defaults.m_Limits.m_iInflatedXMLBytes.load());
        EXPECT_EQ(read.m_Limits.m_iXMLTextMessageBytes.load(), defaults.m_Limits.m_iXMLTextMessageBytes.load());
        EXPECT_EQ(read.m_Limits.m_iUnfinishedLinksPerAddress.load(),
                  defaults.m_Limits.m_iUnfinishedLinksPerAddress.load());
        EXPECT_EQ(read.m_Limits.m_iDisconnectionSeconds.load(), defaults.m_Limits.m_iDisconnectionSeconds.load());
        EXPECT_EQ(read.m_Limits.m_iMaxUnconfirmedDatagramSessions.load(),
                  defaults.m_Limits.m_iMaxUnconfirmedDatagramSessions.load());
        EXPECT_EQ(read.m_Limits.m_iMaxUnconfirmedDatagramSessionsPerAddress.load(),
                  defaults.m_Limits.m_iMaxUnconfirmedDatagramSessionsPerAddress.load());
        EXPECT_EQ(read.m_Limits.m_iMaxRecorders.load(), defaults.m_Limits.m_iMaxRecorders.load());
        EXPECT_EQ(read.m_Limits.m_iRecordingInterleaveMs.load(), defaults.m_Limits.m_iRecordingInterleaveMs.load());
        EXPECT_EQ(read.m_Limits.m_iMaxQueuedServerCommands.load(),
                  defaults.m_Limits.m_iMaxQueuedServerCommands.load());
        EXPECT_EQ(read.m_Limits.m_iMaxPlaybackAgents.load(), defaults.m_Limits.m_iMaxPlaybackAgents.load());
        EXPECT_EQ(read.m_Limits.m_iMaxUploadAgents.load(), defaults.m_Limits.m_iMaxUploadAgents.load());
        EXPECT_TRUE(Logged(LOG_LEVEL_WARNING, std::string("out of range ignored: ") + testCase.m_szName));
    }
}

// An uploaded document without a hash keeps the current one, and one that
// holds only the logging parameters changes nothing else.
TEST_F(ServerParamsStorageTest, ParsedDocumentChangesOnlyWhatItHolds)
{
    SLoggingParameters logging;
    CMediaRecorderConfiguration recorder;
    m_Storage.m_pLoggingParameters = &logging;
    m_Storage.m_pRecorderConfiguration = &recorder;
    m_Storage.m_AdminSettings.m_wsAdminPasswordHash = u"kept";
    m_Storage.m_AdminSettings.m_iInputThreads = 6;
    recorder.m_iRecordingEventTime = 33;
    WriteDocument("kept.xml", "<kzt:SleepManagementActions><kzt:SleepManagementAction kzt:DeviceID=\"5\"/>"
                              "</kzt:SleepManagementActions>");
    CXMLDocument kept;
    ASSERT_TRUE(m_Storage.ParseDocument(kept.LoadFromFile(WidePathOf("kept.xml"))));

    CXMLDocument upload;
    const std::string strUpload =
        "<kzt:ServerParameters xmlns:kzt=\"urn:velvane:kzt\"><kzt:LoggingParameters><kzt:LogSeverity>Error"
        "</kzt:LogSeverity></kzt:LoggingParameters></kzt:ServerParameters>";
    CXMLElement root = upload.LoadFromUtf8Text(strUpload.c_str(), static_cast<int32_t>(strUpload.size()));
    ASSERT_TRUE(root.IsValid());
    ASSERT_TRUE(m_Storage.ParseDocument(root));
    EXPECT_EQ(logging.GetLogSeverity(), 3);
    EXPECT_EQ(m_Storage.m_AdminSettings.m_wsAdminPasswordHash, u"kept");
    EXPECT_EQ(m_Storage.m_AdminSettings.m_iInputThreads, 6);
    EXPECT_EQ(recorder.m_iRecordingEventTime, 33);
    ASSERT_TRUE(m_Storage.Save());
    EXPECT_NE(ReadBytes("ServerParameters.xml").find("kzt:DeviceID=\"5\""), std::string::npos);

    CXMLDocument other;
    const std::string strOther = "<kzt:Other xmlns:kzt=\"urn:velvane:kzt\"/>";
    CXMLElement otherRoot = other.LoadFromUtf8Text(strOther.c_str(), static_cast<int32_t>(strOther.size()));
    ASSERT_TRUE(otherRoot.IsValid());
    EXPECT_FALSE(m_Storage.ParseDocument(otherRoot));
}

// Children whose owner is not there are written back as they were read, in
// their place; children of unknown names follow at the end.
TEST_F(ServerParamsStorageTest, ChildrenWithoutOwnerAreKeptUnchanged)
{
    const std::string strTables =
        "<kzt:AccessPermissionTables><kzt:AllowUnlistedUsers>False</kzt:AllowUnlistedUsers>"
        "<kzt:UserPasswordTable><kzt:UserPasswordEntry kzt:UserName=\"ann\"/></kzt:UserPasswordTable>"
        "</kzt:AccessPermissionTables>";
    const std::string strSleep =
        "<kzt:SleepManagementActions><kzt:SleepManagementAction kzt:DeviceID=\"12\" kzt:Type=\"2\">"
        "<kzt:Name>cam &amp; co</kzt:Name></kzt:SleepManagementAction></kzt:SleepManagementActions>";
    const std::string strFuture = "<kzt:FutureThing kzt:A=\"1\"><kzt:Inner>x</kzt:Inner></kzt:FutureThing>";
    const std::string strVirtual = "<kzt:VirtualDevices><kzt:Device><kzt:DeviceID>900</kzt:DeviceID></kzt:Device>"
                                   "</kzt:VirtualDevices>";
    WriteDocument("ServerParameters.xml", strFuture + strSleep + strVirtual + strTables +
                                              "<kzt:ServerAdminSettings/>");
    ASSERT_TRUE(m_Storage.Load());
    ASSERT_TRUE(m_Storage.Save());
    EXPECT_EQ(ElementText("ServerParameters.xml", "kzt:AccessPermissionTables"), strTables);
    EXPECT_EQ(ElementText("ServerParameters.xml", "kzt:SleepManagementActions"), strSleep);
    EXPECT_EQ(ElementText("ServerParameters.xml", "kzt:VirtualDevices"), strVirtual);
    EXPECT_EQ(ElementText("ServerParameters.xml", "kzt:FutureThing"), strFuture);
    const std::string strFile = ReadBytes("ServerParameters.xml");
    EXPECT_LT(strFile.find("<kzt:ServerAdminSettings"), strFile.find("<kzt:AccessPermissionTables"));
    EXPECT_LT(strFile.find("<kzt:AccessPermissionTables"), strFile.find("<kzt:SleepManagementActions"));
    EXPECT_LT(strFile.find("<kzt:VirtualDevices"), strFile.find("<kzt:FutureThing"));
    // Lists the store always writes are there even when empty.
    EXPECT_NE(strFile.find("<kzt:GuestDevices"), std::string::npos);
    EXPECT_NE(strFile.find("<kzt:VirtualNetworks"), std::string::npos);

    // Once the owner is there it reads the child; the copy is not written twice.
    CServerParamsStorage storage;
    Attach(storage);
    CAccessPermissionTables tables;
    storage.m_pAccessPermissionTables = &tables;
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(tables.FindUserPasswordEntry(u"ann"), 0);
    ASSERT_TRUE(storage.Save());
    const std::string strSecond = ReadBytes("ServerParameters.xml");
    EXPECT_EQ(strSecond.find("<kzt:AccessPermissionTables"), strSecond.rfind("<kzt:AccessPermissionTables"));
}

// The hub starts with unlisted users and devices shut out: a document that
// leaves them out keeps that, one that lets them in is obeyed with a warning.
TEST_F(ServerParamsStorageTest, OpenAccessFromTheDocumentIsWarnedAbout)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers = false;
    tables.AllowUnlistedDevices = false;
    m_Storage.m_pAccessPermissionTables = &tables;
    WriteDocument("ServerParameters.xml", "<kzt:AccessPermissionTables/>");
    ASSERT_TRUE(m_Storage.Load());
    EXPECT_FALSE(tables.AllowUnlistedUsers.load());
    EXPECT_FALSE(tables.AllowUnlistedDevices.load());
    EXPECT_FALSE(Logged(LOG_LEVEL_WARNING, "allow unlisted"));

    WriteDocument("ServerParameters.xml", "<kzt:AccessPermissionTables><kzt:AllowUnlistedDevices>True"
                                          "</kzt:AllowUnlistedDevices></kzt:AccessPermissionTables>");
    ASSERT_TRUE(m_Storage.Load());
    EXPECT_TRUE(tables.AllowUnlistedDevices.load());
    EXPECT_FALSE(tables.AllowUnlistedUsers.load());
    EXPECT_TRUE(Logged(LOG_LEVEL_WARNING, "allow unlisted devices"));
    EXPECT_FALSE(Logged(LOG_LEVEL_WARNING, "allow unlisted users"));
}

TEST_F(ServerParamsStorageTest, ForeignRecordsAreWrittenAndReadThroughTheirOwners)
{
    CMediaRecorderConfiguration recorder;
    CSoftwareUpdatesConfiguration updates;
    recorder.m_wsRootDirectory = u"/rec";
    updates.RootDirectory = u"/upd";
    m_Storage.m_pRecorderConfiguration = &recorder;
    m_Storage.m_pSoftwareUpdatesConfiguration = &updates;
    m_Storage.m_RecorderStatus.Append(SChannelIdentifier{1, 44, 0, -1, true});
    ASSERT_TRUE(m_Storage.Save());

    CServerParamsStorage storage;
    Attach(storage);
    CMediaRecorderConfiguration recorderRead;
    CSoftwareUpdatesConfiguration updatesRead;
    storage.m_pRecorderConfiguration = &recorderRead;
    storage.m_pSoftwareUpdatesConfiguration = &updatesRead;
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(recorderRead.m_wsRootDirectory, u"/rec");
    EXPECT_EQ(updatesRead.RootDirectory, u"/upd");
    EXPECT_EQ(storage.m_RecorderStatus, m_Storage.m_RecorderStatus);
    const std::string strFile = ReadBytes("ServerParameters.xml");
    EXPECT_LT(strFile.find("<kzt:MediaRecorderConfig"), strFile.find("<kzt:SoftwareUpdatesConfig"));
    EXPECT_LT(strFile.find("<kzt:SoftwareUpdatesConfig"), strFile.find("<kzt:MediaRecorderStatus"));
}

int FailAt(EFileSavingStep eStep, void* pContext)
{
    return eStep == *static_cast<EFileSavingStep*>(pContext) ? ENOSPC : 0;
}

// A write error at any step of the save leaves a loadable old file.
TEST_F(ServerParamsStorageTest, WriteErrorAtEachStepLeavesTheOldFile)
{
    m_Storage.m_AdminSettings.m_iInputThreads = 2;
    ASSERT_TRUE(m_Storage.Save());
    m_Storage.m_AdminSettings.m_iInputThreads = 3;
    ASSERT_TRUE(m_Storage.Save());
    const std::string strOldMain = ReadBytes("ServerParameters.xml");
    for (EFileSavingStep eStep : {fssCreateTemporary, fssWrite, fssSyncFile, fssCloseFile, fssReplace})
    {
        SCOPED_TRACE(static_cast<int>(eStep));
        m_Storage.m_AdminSettings.m_iInputThreads = 9;
        SetFileSavingFaultHook(FailAt, &eStep);
        EXPECT_FALSE(m_Storage.Save());
        SetFileSavingFaultHook(nullptr, nullptr);
        EXPECT_EQ(ReadBytes("ServerParameters.xml"), strOldMain);
        CServerParamsStorage storage;
        Attach(storage);
        ASSERT_TRUE(storage.Load());
        EXPECT_EQ(storage.m_AdminSettings.m_iInputThreads, 3);
    }
}

// A child process saves in a loop and is killed at a random moment: a whole
// document remains, holding one of the last two values saved.
TEST_F(ServerParamsStorageTest, KillDuringSavesLeavesOneOfTheLastTwo)
{
    for (int iRound = 0; iRound < 12; ++iRound)
    {
        SCOPED_TRACE(iRound);
        const int32_t iBase = 1000 + iRound * 100000;
        int pipeFiles[2];
        ASSERT_EQ(pipe(pipeFiles), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            close(pipeFiles[0]);
            g_pServiceTextLogger = nullptr;
            CServerParamsStorage storage;
            Attach(storage);
            storage.m_RecorderStatus.Append(SChannelIdentifier{1, 2, 0, 1, true});
            // A document of some size, so that kills land inside the writing.
            CXMLDocument bulk;
            CXMLElement bulkRoot = bulk.CreateRoot(SERVER_PARAMETERS_ELEMENT, XML_PRODUCT_NAMESPACE);
            bulkRoot.AddChild(u"kzt:Bulk", nullptr).SetText(WideString(200000, u'b'));
            storage.ParseDocument(bulkRoot);
            for (int32_t i = 0;; ++i)
            {
                storage.m_AdminSettings.m_iPacketsPoolSize = iBase + i;
                if (!storage.Save())
                    _exit(3);
                if (write(pipeFiles[1], &i, sizeof(i)) != sizeof(i))
                    _exit(4);
            }
        }
        close(pipeFiles[1]);
        int32_t iLast = -1;
        ASSERT_EQ(read(pipeFiles[0], &iLast, sizeof(iLast)), static_cast<ssize_t>(sizeof(iLast)));
        usleep(static_cast<useconds_t>(1000 + (iRound * 7919) % 30000));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(iStatus)) << "the saving child ended by itself: " << iStatus;
        int32_t iValue;
        while (read(pipeFiles[0], &iValue, sizeof(iValue)) == static_cast<ssize_t>(sizeof(iValue)))
            iLast = iValue;
        close(pipeFiles[0]);

        CServerParamsStorage storage;
        Attach(storage);
        ASSERT_TRUE(storage.Load());
        const int32_t iRead = storage.m_AdminSettings.m_iPacketsPoolSize - iBase;
        EXPECT_TRUE(iRead == iLast || iRead == iLast + 1) << "read " << iRead << ", last reported " << iLast;
        EXPECT_EQ(storage.m_RecorderStatus.Recordings.size(), 1u);
        EXPECT_FALSE(Exists("ServerParameters.xml.corrupt"));
        // Loading clears what the cut save left.
        for (const auto& entry : std::filesystem::directory_iterator(m_strRoot))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
        EXPECT_FALSE(Exists("ServerParameters.bak.new"));
    }
}

// --settings: a seed becomes the first main file, never replaces one a
// start wrote (a start always writes the recorder's settings).
TEST_F(ServerParamsStorageTest, SeedBecomesTheFirstMainFileOnly)
{
    WriteBytes("not-settings.xml", "<kzt:Other xmlns:kzt=\"urn:velvane:kzt\"/>");
    EXPECT_FALSE(m_Storage.SeedMainFile(WidePathOf("not-settings.xml")));
    EXPECT_FALSE(m_Storage.SeedMainFile(WidePathOf("missing.xml")));
    EXPECT_FALSE(Exists("ServerParameters.xml"));

    WriteDocument("seed.xml", "<kzt:ServerAdminSettings><kzt:Threads><kzt:Input>8</kzt:Input></kzt:Threads>"
                              "</kzt:ServerAdminSettings>");
    ASSERT_TRUE(m_Storage.SeedMainFile(WidePathOf("seed.xml")));
    EXPECT_EQ(ReadBytes("ServerParameters.xml"), ReadBytes("seed.xml"));
    EXPECT_EQ(ModeOf("ServerParameters.xml"), 0600);
    ASSERT_TRUE(m_Storage.Load());
    EXPECT_EQ(m_Storage.m_AdminSettings.m_iInputThreads, 8);

    WriteDocument("ServerParameters.xml", "<kzt:ServerAdminSettings><kzt:Threads><kzt:Input>8</kzt:Input>"
                                          "</kzt:Threads></kzt:ServerAdminSettings><kzt:MediaRecorderConfig/>");
    const std::string strStarted = ReadBytes("ServerParameters.xml");
    WriteDocument("seed.xml", "<kzt:ServerAdminSettings/>");
    EXPECT_FALSE(m_Storage.SeedMainFile(WidePathOf("seed.xml")));
    EXPECT_EQ(ReadBytes("ServerParameters.xml"), strStarted);
    EXPECT_FALSE(Exists("ServerParameters.bak"));
}

// The administrator password set before the first start leaves a main file
// no start wrote: a seed still becomes the settings, with that password, and
// the password's file is kept as the backup.
TEST_F(ServerParamsStorageTest, SeedTakesOverAMainFileOnlyThePasswordWasStoredIn)
{
    const std::string strPasswordOnly = "<kzt:ServerAdminSettings><kzt:AdminPasswordHash>scrypt$15$8$1$00$11"
                                        "</kzt:AdminPasswordHash><kzt:Threads><kzt:Input>1</kzt:Input></kzt:Threads>"
                                        "</kzt:ServerAdminSettings><kzt:MediaRecorderStatus/>";
    struct SCase
    {
        const char* m_szName;
        std::string m_strSeedAdmin;  // the seed's kzt:ServerAdminSettings children
    };
    const SCase cases[] = {
        {"seed without a password", "<kzt:Threads><kzt:Input>3</kzt:Input></kzt:Threads>"},
        {"seed with another password",
         "<kzt:AdminPasswordHash>scrypt$15$8$1$22$33</kzt:AdminPasswordHash><kzt:Threads><kzt:Input>3</kzt:Input>"
         "</kzt:Threads>"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        std::filesystem::remove(PathOf("ServerParameters.bak"));
        WriteDocument("ServerParameters.xml", strPasswordOnly);
        const std::string strBefore = ReadBytes("ServerParameters.xml");
        WriteDocument("seed.xml", "<kzt:ServerAdminSettings>" + c.m_strSeedAdmin +
                                      "</kzt:ServerAdminSettings><kzt:Extra kzt:Kept=\"1\"/>");
        ASSERT_TRUE(m_Storage.SeedMainFile(WidePathOf("seed.xml")));
        EXPECT_EQ(ReadBytes("ServerParameters.bak"), strBefore);
        EXPECT_EQ(ModeOf("ServerParameters.xml"), 0600);
        CServerParamsStorage loaded;
        Attach(loaded);
        ASSERT_TRUE(loaded.Load());
        EXPECT_EQ(loaded.m_AdminSettings.m_iInputThreads, 3);
        EXPECT_EQ(loaded.m_AdminSettings.m_wsAdminPasswordHash, u"scrypt$15$8$1$00$11");
        EXPECT_FALSE(loaded.LoadedRecorderConfiguration());
        EXPECT_NE(ReadBytes("ServerParameters.xml").find("<kzt:Extra kzt:Kept=\"1\"/>"), std::string::npos);
    }
}

TEST_F(ServerParamsStorageTest, SaveToTextIsTheWholeDocument)
{
    m_Storage.m_AdminSettings.m_iInputThreads = 5;
    std::string strText;
    ASSERT_TRUE(m_Storage.SaveToText(strText));
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(strText.c_str(), static_cast<int32_t>(strText.size()));
    CServerParamsStorage storage;
    ASSERT_TRUE(storage.ParseDocument(root));
    EXPECT_EQ(storage.m_AdminSettings.m_iInputThreads, 5);
}

// The document writer used elsewhere replaces files the same safe way.
TEST_F(ServerParamsStorageTest, XMLDocumentSaveToFileNeverTruncatesInPlace)
{
    WriteBytes("other.xml", "<old/>");
    CXMLDocument document;
    document.CreateRoot(u"kzt:New", u"urn:velvane:kzt");
    EFileSavingStep eStep = fssWrite;
    SetFileSavingFaultHook(FailAt, &eStep);
    EXPECT_FALSE(document.SaveToFile(WidePathOf("other.xml")));
    SetFileSavingFaultHook(nullptr, nullptr);
    EXPECT_EQ(ReadBytes("other.xml"), "<old/>");
    ASSERT_TRUE(document.SaveToFile(WidePathOf("other.xml")));
    EXPECT_NE(ReadBytes("other.xml").find("kzt:New"), std::string::npos);
    EXPECT_EQ(ModeOf("other.xml"), 0600);
}
}  // namespace

TEST_F(ServerParamsStorageTest, QueuedDeviceCommandsCapIsKeptAndOutOfRangeValuesIgnored)
{
    EXPECT_EQ(SServerAdminSettings().m_Limits.m_iMaxQueuedDeviceCommands.load(), 64);
    const struct
    {
        const char* m_szValue;
        int32_t m_iRead;
    } kCases[] = {{"1", 1}, {"500", 500}, {"10000", 10000}, {"0", 64}, {"10001", 64}, {"-2", 64}};
    for (const auto& testCase : kCases)
    {
        SCOPED_TRACE(testCase.m_szValue);
        m_Logger.m_Lines.clear();
        WriteDocument("ServerParameters.xml",
                      std::string("<kzt:ServerAdminSettings><kzt:Limits><kzt:MaxQueuedDeviceCommands>") +
                          testCase.m_szValue + "</kzt:MaxQueuedDeviceCommands></kzt:Limits></kzt:ServerAdminSettings>");
        CServerParamsStorage storage;
        Attach(storage);
        ASSERT_TRUE(storage.Load());
        EXPECT_EQ(storage.m_AdminSettings.m_Limits.m_iMaxQueuedDeviceCommands.load(), testCase.m_iRead);
        EXPECT_EQ(Logged(LOG_LEVEL_WARNING, "out of range ignored: kzt:MaxQueuedDeviceCommands"),
                  testCase.m_iRead == 64);
    }
}
