#include "web/admin/ServerParamsStorage.h"

#include "AdminTestTools.h"

#include "security/Md5Hex.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
class AdminPasswordTest : public AdminSettingsTest
{
};

TEST_F(AdminPasswordTest, NoStoredHashKeepsEveryPasswordOut)
{
    SServerAdminSettings settings;
    EXPECT_FALSE(settings.HasAdminPassword());
    for (const char* szPassword : {"", "vqz", "admin", "password"})
        EXPECT_FALSE(settings.CheckAdminPassword(szPassword)) << szPassword;
}

TEST_F(AdminPasswordTest, SetPasswordIsCheckedAndOthersAreNot)
{
    SServerAdminSettings settings;
    ASSERT_TRUE(settings.SetAdminPassword("correct horse \xc3\xa9"));
    EXPECT_TRUE(settings.CheckAdminPassword("correct horse \xc3\xa9"));
    for (const char* szWrong : {"", "correct horse", "correct horse \xc3\xa9 ", "Correct horse \xc3\xa9"})
        EXPECT_FALSE(settings.CheckAdminPassword(szWrong)) << szWrong;
    // Salted: the same password never gives the same stored text.
    SServerAdminSettings other;
    ASSERT_TRUE(other.SetAdminPassword("correct horse \xc3\xa9"));
    EXPECT_NE(other.m_wsAdminPasswordHash, settings.m_wsAdminPasswordHash);
    EXPECT_EQ(settings.m_wsAdminPasswordHash.substr(0, 10), u"scrypt$15$");
    // An empty password is never stored.
    EXPECT_FALSE(settings.SetAdminPassword(""));
    EXPECT_TRUE(settings.CheckAdminPassword("correct horse \xc3\xa9"));
}

// The unsalted upper-case MD5 text of an older file still opens the pages;
// the lower-case form and malformed or too costly hashes never match.
TEST_F(AdminPasswordTest, StoredHashForms)
{
    std::string strMd5;
    Md5HexDigest("secret", 6, 1, strMd5);
    std::string strLower;
    Md5HexDigest("secret", 6, 0, strLower);
    const struct
    {
        std::u16string m_wsStored;
        bool m_bMatches;
    } kCases[] = {
        {std::u16string(strMd5.begin(), strMd5.end()), true},
        {std::u16string(strLower.begin(), strLower.end()), false},
        {u"scrypt$15$8$1$00$00", false},
        {u"scrypt$30$8$1$000102030405060708090a0b0c0d0e0f$000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f",
         false},
        {u"scrypt$20$32$1$000102030405060708090a0b0c0d0e0f$000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f",
         false},
        {u"bcrypt$whatever", false},
    };
    for (const auto& testCase : kCases)
    {
        SServerAdminSettings settings;
        settings.m_wsAdminPasswordHash = testCase.m_wsStored;
        EXPECT_EQ(settings.CheckAdminPassword("secret"), testCase.m_bMatches)
            << std::string(testCase.m_wsStored.begin(), testCase.m_wsStored.end());
    }
}

TEST_F(AdminPasswordTest, LegacyHashInTheDocumentIsWarnedAbout)
{
    std::string strMd5;
    Md5HexDigest("secret", 6, 1, strMd5);
    WriteDocument("ServerParameters.xml", "<kzt:ServerAdminSettings><kzt:AdminPasswordHash>" + strMd5 +
                                              "</kzt:AdminPasswordHash></kzt:ServerAdminSettings>");
    CServerParamsStorage storage;
    storage.m_wsMainFile = WidePathOf("ServerParameters.xml");
    ASSERT_TRUE(storage.Load());
    EXPECT_TRUE(storage.m_AdminSettings.HasLegacyAdminPasswordHash());
    EXPECT_TRUE(Logged(LOG_LEVEL_WARNING, "unsalted hash"));
    ASSERT_TRUE(storage.m_AdminSettings.SetAdminPassword("secret"));
    EXPECT_FALSE(storage.m_AdminSettings.HasLegacyAdminPasswordHash());
}

// What --set-admin-password does: load what is there, store the hash, save;
// the rest of the document stays.
TEST_F(AdminPasswordTest, SetAndSavePersistsAndKeepsTheDocument)
{
    WriteDocument("ServerParameters.xml", "<kzt:ServerAdminSettings><kzt:Threads><kzt:Input>3</kzt:Input>"
                                          "</kzt:Threads></kzt:ServerAdminSettings><kzt:FutureThing/>");
    CServerParamsStorage storage;
    storage.m_wsMainFile = WidePathOf("ServerParameters.xml");
    storage.m_wsBackupFile = WidePathOf("ServerParameters.bak");
    ASSERT_TRUE(storage.SetAdminPasswordAndSave("n3w-pass"));
    EXPECT_FALSE(storage.SetAdminPasswordAndSave(""));

    CServerParamsStorage reread;
    reread.m_wsMainFile = WidePathOf("ServerParameters.xml");
    ASSERT_TRUE(reread.Load());
    EXPECT_TRUE(reread.m_AdminSettings.CheckAdminPassword("n3w-pass"));
    EXPECT_FALSE(reread.m_AdminSettings.CheckAdminPassword("old"));
    EXPECT_EQ(reread.m_AdminSettings.m_iInputThreads, 3);
    const std::string strFile = ReadBytes("ServerParameters.xml");
    EXPECT_NE(strFile.find("<kzt:FutureThing"), std::string::npos);
    EXPECT_EQ(strFile.find("n3w-pass"), std::string::npos);
    EXPECT_EQ(ModeOf("ServerParameters.xml"), 0600);
}

TEST_F(AdminPasswordTest, SetAndSaveOnAFirstStartWritesTheFile)
{
    CServerParamsStorage storage;
    storage.m_wsMainFile = WidePathOf("ServerParameters.xml");
    storage.m_wsBackupFile = WidePathOf("ServerParameters.bak");
    ASSERT_TRUE(storage.SetAdminPasswordAndSave("first"));
    CServerParamsStorage reread;
    reread.m_wsMainFile = WidePathOf("ServerParameters.xml");
    ASSERT_TRUE(reread.Load());
    EXPECT_TRUE(reread.m_AdminSettings.CheckAdminPassword("first"));
}

// With only unreadable files, the password is not stored over them.
TEST_F(AdminPasswordTest, SetAndSaveRefusesToReplaceUnreadableSettings)
{
    WriteBytes("ServerParameters.xml", "not xml");
    WriteBytes("ServerParameters.bak", "<also broken");
    CServerParamsStorage storage;
    storage.m_wsMainFile = WidePathOf("ServerParameters.xml");
    storage.m_wsBackupFile = WidePathOf("ServerParameters.bak");
    EXPECT_FALSE(storage.SetAdminPasswordAndSave("pw"));
    EXPECT_EQ(ReadBytes("ServerParameters.bak"), "<also broken");
    EXPECT_EQ(ReadBytes("ServerParameters.xml.corrupt"), "not xml");
    EXPECT_FALSE(Exists("ServerParameters.xml"));
}
}  // namespace
