/*
 * Checks the recording settings by comparing written XML as text, reading small hand-made
 * elements, and working out folders for fixed dates. ReadFromText and Written carry the XML in and
 * out. A global environment points the machine secret at a temporary folder before the tests run,
 * because protecting passwords and keys depends on it; the test that breaks this path has to put
 * it back through the same environment. Expected folder paths are spelled with '/', so the folder
 * tests rely on a platform with that separator.
 */
#include "storage/config/MediaRecorderConfiguration.h"

#include "documents/tests/DocumentsTestTools.h"
#include "documents/tests/XMLLint.h"
#include "documents/tests/XMLTestTools.h"
#include "foundation/TextEncodings.h"
#include "foundation/tests/ConcurrencyTestTools.h"
#include "platform/MachineSecret.h"
#include "records/RecordConventions.h"
#include "security/DataProtection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
// The machine secret that protects stored passwords, in a folder of the run.
class CMachineSecretEnvironment : public ::testing::Environment
{
public:
    // Runs once before the tests, and is called again by the test that moves the secret elsewhere,
    // which is why the environment pointer is kept below.
    void SetUp() override { SetMachineSecretPath(m_Folder.File("machine-secret").c_str()); }
    void TearDown() override { SetMachineSecretPath(nullptr); }

private:
    // GoogleTest owns the environment and deletes it after the run, so the folder outlasts the
    // tests that need the secret.
    doctest_tools::CScopedTempDir m_Folder;
};

::testing::Environment* const g_pSecretEnvironment =
    ::testing::AddGlobalTestEnvironment(new CMachineSecretEnvironment());

constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// A configuration read from the text of its element.
bool ReadFromText(CMediaRecorderConfiguration& configuration, const std::string& sElementText)
{
    // The start tag is left open, so the caller's text has to begin with ">" or with attributes
    // followed by ">". This lets a test add attributes to the element itself.
    const std::string sText = "<kzt:MediaRecorderConfig xmlns:kzt=\"urn:velvane:kzt\"" + sElementText;
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    // An EXPECT is used because ASSERT macros return without a value and do not compile in a
    // function that returns bool. After a failed parse the call goes on, and Read returns false
    // for the invalid root.
    EXPECT_TRUE(root.IsValid()) << sText;
    return configuration.Read(root);
}

// Write appends to a parent, so a root element is made first. Expected texts therefore have
// kzt:ServerParameters around the configuration.
CXMLDocument Written(CMediaRecorderConfiguration& configuration)
{
    CXMLDocument document;
    configuration.Write(document.CreateRoot(u"kzt:ServerParameters", NS));
    return document;
}

// Sets just the three fields that the folder rule uses; the others keep their defaults.
SDateTime Day(int iYear, int iMonth, int iDay)
{
    SDateTime date;
    date.m_iYear = iYear;
    date.m_iMonth = iMonth;
    date.m_iDay = iDay;
    return date;
}
}

TEST(MediaRecorderConfiguration, DefaultsAndKind)
{
    CMediaRecorderConfiguration configuration;
    // The number itself is compared, so renumbering rkMediaRecorderConfiguration fails here.
    EXPECT_EQ(configuration.GetKind(), 8);
    uint8_t* pData = nullptr;
    // GetAttachedData takes a reference to the pointer, so a named variable is needed; &pData
    // could not be passed directly.
    uint8_t** ppData = &pData;
    EXPECT_EQ(configuration.GetAttachedData(ppData), 0);
    EXPECT_EQ(configuration.m_iRecordingEventTime, 60);
    EXPECT_EQ(configuration.m_iAudioFileFormat, mffRaw);
    EXPECT_EQ(configuration.m_iVideoFileFormat, mffRaw);
    EXPECT_EQ(configuration.m_iAudioVideoFileFormat, mffFLV);
    EXPECT_TRUE(configuration.m_bRecordIfMotionDetected && configuration.m_bDeleteOldFiles &&
                configuration.m_bRecordLocations && configuration.m_bRecordEvents);
    EXPECT_FALSE(configuration.m_bSignFiles || configuration.m_bEncryptionEnable ||
                 configuration.m_bSeparateDeviceFolders || configuration.m_bRecordMediaTraffic);
}

TEST(MediaRecorderConfiguration, DefaultsWrittenInOrder)
{
    CMediaRecorderConfiguration configuration;
    configuration.m_wsRootDirectory = u"/srv/rec";
    // Comparing the whole text pins the order, the spelling and what is left out: no key while
    // encryption is off, and no address, user name or password while the type is None. A new
    // setting in Sync needs its line here at the same place.
    EXPECT_EQ(Utf8(Written(configuration)),
              "<kzt:ServerParameters xmlns:kzt=\"urn:velvane:kzt\">"
              "<kzt:MediaRecorderConfig kzt:SeparateDeviceFolders=\"False\">"
              "<kzt:RootDirectory>/srv/rec</kzt:RootDirectory>"
              "<kzt:FileSizeSplitThreshold>0</kzt:FileSizeSplitThreshold>"
              "<kzt:FileTimeSplitThreshold>0</kzt:FileTimeSplitThreshold>"
              "<kzt:BufferSize>0</kzt:BufferSize>"
              "<kzt:EnableFileSystemOptimizations>False</kzt:EnableFileSystemOptimizations>"
              "<kzt:VerifyWrites>False</kzt:VerifyWrites>"
              "<kzt:RecordIfMotionDetected>True</kzt:RecordIfMotionDetected>"
              "<kzt:DeleteOldFiles>True</kzt:DeleteOldFiles>"
              "<kzt:SignFiles>False</kzt:SignFiles>"
              "<kzt:RecordLocations>True</kzt:RecordLocations>"
              "<kzt:RecordEvents>True</kzt:RecordEvents>"
              "<kzt:RecordVideoOnAlarm>False</kzt:RecordVideoOnAlarm>"
              "<kzt:RecordAudioOnAlarm>False</kzt:RecordAudioOnAlarm>"
              "<kzt:RecordingEventTime>60</kzt:RecordingEventTime>"
              "<kzt:UseNamesInFiles>False</kzt:UseNamesInFiles>"
              "<kzt:RecordMediaTraffic>False</kzt:RecordMediaTraffic>"
              "<kzt:AudioFileFormat>Raw</kzt:AudioFileFormat>"
              "<kzt:VideoFileFormat>Raw</kzt:VideoFileFormat>"
              "<kzt:AudioVideoFileFormat>FLV</kzt:AudioVideoFileFormat>"
              "<kzt:Encryption kzt:Enable=\"False\"/>"
              "<kzt:RemoteFileSystem><kzt:RemoteFileSystemType>None</kzt:RemoteFileSystemType></kzt:RemoteFileSystem>"
              "<kzt:Downloads kzt:RootDirectory=\"\" kzt:SeparateDeviceFolders=\"False\"/>"
              "</kzt:MediaRecorderConfig></kzt:ServerParameters>");
}

TEST(MediaRecorderConfiguration, OnlyTheRootGivesEveryOtherDefault)
{
    CMediaRecorderConfiguration configuration;
    ASSERT_TRUE(ReadFromText(configuration, "><kzt:RootDirectory>D:\\Rec</kzt:RootDirectory></kzt:MediaRecorderConfig>"));
    CMediaRecorderConfiguration defaults;
    defaults.m_wsRootDirectory = u"D:\\Rec";
    // Comparing the two texts covers each setting that is written under the defaults. The key and
    // the remote details are not among them.
    EXPECT_EQ(Utf8(Written(configuration)), Utf8(Written(defaults)));
}

TEST(MediaRecorderConfiguration, RoundTripOfEveryField)
{
    CMediaRecorderConfiguration source;
    source.m_wsRootDirectory = u"/srv/r\u00E9c";
    source.m_wsDownloadsRootDirectory = u"/srv/dl";
    // Larger than 32 bits can hold (4294967295), so a narrowing step anywhere on the way would
    // show.
    source.m_llFileSizeSplitThreshold = 5000000000LL;
    // Negative, to check that the sign survives and that no range is enforced.
    source.m_iRecordingEventTime = -3;
    source.m_iBufferSize = 65536;
    source.m_iFileTimeSplitThreshold = 600;
    // Every boolean in this test is set to the opposite of its default, so one that is not carried
    // over shows up as a difference.
    source.m_bEnableFileSystemOptimizations = true;
    source.m_bVerifyWrites = true;
    source.m_bRecordIfMotionDetected = false;
    source.m_bDeleteOldFiles = false;
    source.m_bSignFiles = true;
    source.m_bRecordLocations = false;
    source.m_bRecordVideoOnAlarm = true;
    source.m_bRecordAudioOnAlarm = true;
    source.m_bRecordEvents = false;
    source.m_bUseNamesInFiles = true;
    source.m_bRecordMediaTraffic = true;
    source.m_bSeparateDeviceFolders = true;
    source.m_bDownloadsSeparateDeviceFolders = true;
    source.m_iAudioFileFormat = mffWAV;
    source.m_iVideoFileFormat = mffMP4;
    source.m_iAudioVideoFileFormat = mffAVI;
    // The type must not be rfsNone and encryption must be on, or Sync would skip the details and
    // secrets set below.
    source.m_RemoteFileSystem.m_iType = rfsNFS;
    source.m_RemoteFileSystem.m_wsAddress = u"nas.example";
    source.m_RemoteFileSystem.m_wsUserName = u"rec";
    source.m_RemoteFileSystem.m_wsPassword = u"pa ss";
    source.m_bEncryptionEnable = true;
    source.m_wsEncryptionKey = u"k\u00E9y";
    CXMLDocument document = Written(source);
    const std::string sText = Utf8(document);
    // The secrets are stored protected only.
    EXPECT_EQ(sText.find("pa ss"), std::string::npos);
    // The written text is UTF-8, so the key is searched for with its accented letter as the two
    // bytes C3 A9.
    EXPECT_EQ(sText.find("k\xC3\xA9y"), std::string::npos);
    EXPECT_NE(sText.find("<kzt:Password>kztprot1:"), std::string::npos);
    EXPECT_NE(sText.find("kzt:Key=\"kztprot1:"), std::string::npos);

    CMediaRecorderConfiguration target;
    // Read takes the configuration element itself, so it is fetched from under the root first.
    ASSERT_TRUE(target.Read(document.GetRoot().GetChild(u"kzt:MediaRecorderConfig")));
    EXPECT_EQ(target.m_RemoteFileSystem.m_wsPassword, u"pa ss");
    EXPECT_EQ(target.m_wsEncryptionKey, u"k\u00E9y");
    // Every other field came back as it was written.
    source.m_RemoteFileSystem.m_wsPassword = target.m_RemoteFileSystem.m_wsPassword = u"";
    source.m_wsEncryptionKey = target.m_wsEncryptionKey = u"";
    // The secrets were compared above and are now blank on both sides, so neither text holds a
    // protected value.
    EXPECT_EQ(Utf8(Written(target)), Utf8(Written(source)));
    // A field missing from Sync would be absent from both texts, and they would still match. These
    // direct checks catch that for the fields they name.
    EXPECT_EQ(target.m_llFileSizeSplitThreshold, 5000000000LL);
    EXPECT_EQ(target.m_iRecordingEventTime, -3);
    EXPECT_EQ(target.m_iVideoFileFormat, mffMP4);
    EXPECT_TRUE(target.m_bDownloadsSeparateDeviceFolders);

    // An empty element changes nothing.
    CXMLDocument empty;
    // Read still returns true here, since the element is valid even though it has no children. The
    // target holds values other than the defaults, so a reset would be noticed.
    ASSERT_TRUE(target.Read(empty.CreateRoot(u"kzt:MediaRecorderConfig", NS)));
    EXPECT_EQ(target.m_llFileSizeSplitThreshold, 5000000000LL);

    // The document was written before the secrets were blanked, so the text given to xmllint
    // includes the protected values.
    const SXmlLintResult lint = RunXmlLint({Utf8(document)});
    // Has to stop the test when the tool did not run, because the next line indexes its results.
    ASSERT_TRUE(lint.m_bRan) << "xmllint (libxml2-utils) is missing";
    EXPECT_TRUE(lint.m_Accepted[0]) << lint.m_sErrors;
}

TEST(MediaRecorderConfiguration, FormatNamesAreExact)
{
    CMediaRecorderConfiguration configuration;
    // One name differs in case and the other has a trailing space. Neither is in the table, so
    // both fields keep their default, Raw.
    ReadFromText(configuration, "><kzt:VideoFileFormat>mp4</kzt:VideoFileFormat>"
                                "<kzt:AudioFileFormat>WAV </kzt:AudioFileFormat></kzt:MediaRecorderConfig>");
    EXPECT_EQ(configuration.m_iVideoFileFormat, mffRaw);
    EXPECT_EQ(configuration.m_iAudioFileFormat, mffRaw);
    // The same object is read again. MP4 and Any both differ from the values it holds, so each
    // check proves a change.
    ReadFromText(configuration, "><kzt:VideoFileFormat>MP4</kzt:VideoFileFormat>"
                                "<kzt:AudioVideoFileFormat>Any</kzt:AudioVideoFileFormat></kzt:MediaRecorderConfig>");
    EXPECT_EQ(configuration.m_iVideoFileFormat, mffMP4);
    EXPECT_EQ(configuration.m_iAudioVideoFileFormat, mffAny);

    // A value without a name writes no element.
    configuration.m_iAudioFileFormat = 9;
    // 9 has no entry in MEDIA_FILE_FORMAT_NAMES. The search cannot hit the combined format by
    // mistake, since "kzt:AudioVideoFileFormat" does not contain the text looked for.
    EXPECT_EQ(Utf8(Written(configuration)).find("kzt:AudioFileFormat"), std::string::npos);
}

TEST(MediaRecorderConfiguration, BooleansAndNumbersAsRead)
{
    CMediaRecorderConfiguration configuration;
    // Each value leads away from its default, so an element that was skipped would fail. In " 45s"
    // the leading space is passed over and reading stops at the letter, which gives 45.
    ReadFromText(configuration, "><kzt:SignFiles>yes</kzt:SignFiles><kzt:DeleteOldFiles>1</kzt:DeleteOldFiles>"
                                "<kzt:VerifyWrites>true</kzt:VerifyWrites>"
                                "<kzt:RecordingEventTime> 45s</kzt:RecordingEventTime></kzt:MediaRecorderConfig>");
    EXPECT_TRUE(configuration.m_bSignFiles);
    EXPECT_FALSE(configuration.m_bDeleteOldFiles);  // only T, Y, t or y mean true
    EXPECT_TRUE(configuration.m_bVerifyWrites);
    EXPECT_EQ(configuration.m_iRecordingEventTime, 45);
}

TEST(MediaRecorderConfiguration, EncryptionKeyOnlyWhenEnabled)
{
    CMediaRecorderConfiguration configuration;
    // The key is set while encryption stays off, so its absence from the text comes from the flag
    // and not from an empty key.
    configuration.m_wsEncryptionKey = u"secret";
    const std::string sDisabled = Utf8(Written(configuration));
    EXPECT_NE(sDisabled.find("<kzt:Encryption kzt:Enable=\"False\"/>"), std::string::npos);
    EXPECT_EQ(sDisabled.find("kzt:Key"), std::string::npos);

    // On read the key is taken only when the Enable just read is true.
    CMediaRecorderConfiguration reader;
    ReadFromText(reader, "><kzt:Encryption kzt:Enable=\"False\" kzt:Key=\"abc\"/></kzt:MediaRecorderConfig>");
    EXPECT_TRUE(reader.m_wsEncryptionKey.empty());
    // The same element with Enable turned on. "abc" was never protected, so it is taken as it
    // stands.
    ReadFromText(reader, "><kzt:Encryption kzt:Enable=\"True\" kzt:Key=\"abc\"/></kzt:MediaRecorderConfig>");
    EXPECT_TRUE(reader.m_bEncryptionEnable);
    EXPECT_EQ(reader.m_wsEncryptionKey, u"abc");
}

TEST(MediaRecorderConfiguration, PlainSecretsAreTakenAndSavedProtected)
{
    CMediaRecorderConfiguration configuration;
    // The password starts with the marker of protected text but is not a valid protected value.
    // Unprotecting fails, and the whole text, marker included, becomes the password.
    ReadFromText(configuration, " ><kzt:Encryption kzt:Enable=\"True\" kzt:Key=\"plain key\"/>"
                                "<kzt:RemoteFileSystem><kzt:RemoteFileSystemType>SMB</kzt:RemoteFileSystemType>"
                                "<kzt:Password>kztprot1:not really</kzt:Password></kzt:RemoteFileSystem>"
                                "</kzt:MediaRecorderConfig>");
    EXPECT_EQ(configuration.m_wsEncryptionKey, u"plain key");
    EXPECT_EQ(configuration.m_RemoteFileSystem.m_wsPassword, u"kztprot1:not really");
    const std::string sText = Utf8(Written(configuration));
    EXPECT_EQ(sText.find("plain key"), std::string::npos);
    // Had the marker alone been enough to pass for protected text, the password would have been
    // written unchanged and found here.
    EXPECT_EQ(sText.find("not really"), std::string::npos);

    // An empty secret is written empty.
    configuration.m_RemoteFileSystem.m_wsPassword.clear();
    // The type is still SMB, so the password element is written; being empty, the secret skips
    // protection and leaves an empty element.
    EXPECT_NE(Utf8(Written(configuration)).find("<kzt:Password/>"), std::string::npos);
}

TEST(MediaRecorderConfiguration, SecretThatCannotBeProtectedIsNotWritten)
{
    // Declared before the scope that refers to it: locals are destroyed in reverse order, so the
    // scope ends while the logger still exists.
    ConcurrencyTest::CRecordingTextLogger logger(LOG_LEVEL_STATUS);
    ConcurrencyTest::CServiceLoggerScope scope(&logger);
    doctest_tools::CScopedTempDir folder;
    // The folders in this path are not created, so no secret can be read or stored there and
    // protection fails.
    SetMachineSecretPath(folder.File("no/such/folder/secret").c_str());
    CMediaRecorderConfiguration configuration;
    // Encryption on and a type other than None are both needed, or Sync would leave the secrets
    // out without trying to protect them.
    configuration.m_bEncryptionEnable = true;
    configuration.m_wsEncryptionKey = u"secret key";
    configuration.m_RemoteFileSystem.m_iType = rfsNFS;
    configuration.m_RemoteFileSystem.m_wsPassword = u"secret password";
    const std::string sText = Utf8(Written(configuration));
    // Points back at the shared secret as soon as the text is made. Without this, later tests that
    // protect a password or key would fail as well.
    g_pSecretEnvironment->SetUp();
    // Both values contain "secret", so one search covers them. The two checks below make sure that
    // the names are gone too, not just the values.
    EXPECT_EQ(sText.find("secret"), std::string::npos);
    EXPECT_EQ(sText.find("kzt:Password"), std::string::npos);
    EXPECT_EQ(sText.find("kzt:Key"), std::string::npos);
    bool bLogged = false;
    // The log is searched line by line, since the key setting fails in the same write and logs a
    // line of its own.
    for (const auto& line : logger.GetLines())
        bLogged = bLogged || line.second == "The kzt:Password setting cannot be protected and is not saved";
    EXPECT_TRUE(bLogged);
}

TEST(MediaRecorderConfiguration, RemoteFileSystemDetailsOnlyWhenTypeIsNotNone)
{
    CMediaRecorderConfiguration configuration;
    // The type is still None by default, so an address that is set must not appear in the text.
    configuration.m_RemoteFileSystem.m_wsAddress = u"host";
    EXPECT_EQ(Utf8(Written(configuration)).find("kzt:Address"), std::string::npos);

    CMediaRecorderConfiguration reader;
    ReadFromText(reader, "><kzt:RemoteFileSystem><kzt:RemoteFileSystemType>SMB</kzt:RemoteFileSystemType>"
                         "<kzt:Address>nas</kzt:Address><kzt:UserName>u</kzt:UserName>"
                         "</kzt:RemoteFileSystem></kzt:MediaRecorderConfig>");
    EXPECT_EQ(reader.m_RemoteFileSystem.m_iType, rfsSMB);
    EXPECT_EQ(reader.m_RemoteFileSystem.m_wsAddress, u"nas");
    EXPECT_EQ(reader.m_RemoteFileSystem.m_wsUserName, u"u");
    // Read into the object that already holds SMB and "nas". The type changes to None, and because
    // the type is read first, "other" is ignored and the old address stays.
    ReadFromText(reader, "><kzt:RemoteFileSystem><kzt:RemoteFileSystemType>None</kzt:RemoteFileSystemType>"
                         "<kzt:Address>other</kzt:Address></kzt:RemoteFileSystem></kzt:MediaRecorderConfig>");
    EXPECT_EQ(reader.m_RemoteFileSystem.m_iType, rfsNone);
    EXPECT_EQ(reader.m_RemoteFileSystem.m_wsAddress, u"nas");
}

TEST(MediaRecorderConfiguration, DatedFolders)
{
    CMediaRecorderConfiguration configuration;
    // The text in front shows which kinds clear the relative folder and which keep it.
    WideString wsRelative = u"kept/", wsFull;
    // No root: no folder.
    EXPECT_FALSE(configuration.GetRecordingFolderForTime(1, Day(2024, 3, 5), 7, wsRelative, wsFull));

    struct SCase
    {
        int32_t iKind;
        const char16_t* wszRoot;
        const char16_t* wszDownloads;
        bool bSeparate;
        bool bDownloadsSeparate;
        int32_t iDeviceID;
        const char16_t* wszRelative;
        const char16_t* wszFull;
    } cases[] = {
        {1, u"/r", u"", true, false, 7, u"Device 7/2024/03 March/05", u"/r/Device 7/2024/03 March/05"},
        // With and without a final separator the paths are the same.
        {1, u"/r/", u"", true, false, 7, u"Device 7/2024/03 March/05", u"/r/Device 7/2024/03 March/05"},
        {1, u"C:\\r\\", u"", true, false, 7, u"Device 7/2024/03 March/05", u"C:\\r\\Device 7/2024/03 March/05"},
        {1, u"/r", u"", false, true, 7, u"2024/03 March/05", u"/r/2024/03 March/05"},
        // Device id 0 never gets a device folder.
        {1, u"/r", u"", true, true, 0, u"2024/03 March/05", u"/r/2024/03 March/05"},
        // Downloads without a root of their own go under the recordings root,
        // with the downloads' device folder rule.
        {3, u"/r", u"", false, true, 4, u"Device 4/2024/03 March/05", u"/r/Device 4/2024/03 March/05"},
        {3, u"/r", u"/d", true, false, 4, u"2024/03 March/05", u"/d/2024/03 March/05"},
        // Other kinds: the recordings root, no device level, the caller's
        // relative folder in front.
        {2, u"/r", u"/d", true, true, 4, u"kept/2024/03 March/05", u"/r/kept/2024/03 March/05"},
    };
    for (const SCase& c : cases)
    {
        configuration.m_wsRootDirectory = c.wszRoot;
        configuration.m_wsDownloadsRootDirectory = c.wszDownloads;
        configuration.m_bSeparateDeviceFolders = c.bSeparate;
        configuration.m_bDownloadsSeparateDeviceFolders = c.bDownloadsSeparate;
        // Set again for each case, because the call before has replaced or extended it; for kind 2
        // the earlier result would otherwise stand in front of the dated part.
        wsRelative = u"kept/";
        ASSERT_TRUE(configuration.GetRecordingFolderForTime(c.iKind, Day(2024, 3, 5), c.iDeviceID, wsRelative, wsFull));
        // The full path is printed on failure to tell which row of the table it was.
        EXPECT_EQ(wsRelative, c.wszRelative) << ToUtf8(c.wszFull);
        EXPECT_EQ(wsFull, c.wszFull);
    }

    configuration.m_wsRootDirectory = u"/r";
    // A month outside the year is not refused: its name becomes "Undefined" and the call succeeds.
    // The relative folder still holds the last case's text, which kind 1 clears, and id 0 keeps
    // the device level out although the flag is still on.
    ASSERT_TRUE(configuration.GetRecordingFolderForTime(1, Day(2024, 13, 1), 0, wsRelative, wsFull));
    EXPECT_EQ(wsFull, u"/r/2024/13 Undefined/01");
}

TEST(MediaRecorderConfiguration, DownloadsHelpers)
{
    CMediaRecorderConfiguration configuration;
    configuration.m_wsRootDirectory = u"/r";
    EXPECT_FALSE(configuration.HasSeparateDownloadsDirectory());
    EXPECT_EQ(configuration.GetRootDirectory(3), u"/r");
    // Set but equal to the recordings root, which does not count as separate.
    configuration.m_wsDownloadsRootDirectory = u"/r";
    EXPECT_FALSE(configuration.HasSeparateDownloadsDirectory());
    // Differs only in case, which is enough to count as separate.
    configuration.m_wsDownloadsRootDirectory = u"/R";
    EXPECT_TRUE(configuration.HasSeparateDownloadsDirectory());
    EXPECT_EQ(configuration.GetRootDirectory(3), u"/R");
    EXPECT_EQ(configuration.GetRootDirectory(1), u"/r");

    // The folder flag is still off here, so even a valid id gives no name.
    EXPECT_EQ(configuration.GetDownloadsDeviceFolderName(5), u"");
    configuration.m_bDownloadsSeparateDeviceFolders = true;
    // The name ends in a separator, so a caller can put it directly in front of a further path.
    EXPECT_EQ(configuration.GetDownloadsDeviceFolderName(5), u"Device 5/");
    EXPECT_EQ(configuration.GetDownloadsDeviceFolderName(0), u"");
}

TEST(MediaRecorderConfiguration, CreatesTheDatedFolders)
{
    doctest_tools::CScopedTempDir folder;
    CMediaRecorderConfiguration configuration;
    // The root is an existing temporary folder, so the levels below it are the ones that the call
    // has to create.
    configuration.m_wsRootDirectory = ToUtf16(folder.Path().string());
    configuration.m_bSeparateDeviceFolders = true;
    WideString wsRelative, wsFull;
    ASSERT_TRUE(configuration.CreateRecordingFolderForTime(1, Day(2025, 12, 31), 12, wsRelative, wsFull));
    // Looks at the disk itself, so a correct path that was returned without being created would
    // not pass.
    EXPECT_TRUE(std::filesystem::is_directory(folder.Path() / "Device 12" / "2025" / "12 December" / "31"));
    EXPECT_EQ(ToUtf8(wsFull), (folder.Path() / "Device 12" / "2025" / "12 December" / "31").string());
    // Again: the folders exist, still true.
    EXPECT_TRUE(configuration.CreateRecordingFolderForTime(1, Day(2025, 12, 31), 12, wsRelative, wsFull));

    // A root that cannot hold folders.
    doctest_tools::WriteFileBytes(folder.File("plain"), "x");
    // The root is now an ordinary file. The path can still be worked out, so the false result
    // comes from creating directories below a file.
    configuration.m_wsRootDirectory = ToUtf16(folder.File("plain"));
    EXPECT_FALSE(configuration.CreateRecordingFolderForTime(1, Day(2025, 12, 31), 12, wsRelative, wsFull));
}
