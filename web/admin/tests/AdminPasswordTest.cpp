#include "web/admin/ServerParamsStorage.h"

#include "AdminTestTools.h"

#include "security/Md5Hex.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <thread>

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

// libcrypto's own scrypt as the oracle: hashes stored with other costs,
// block sizes and parallelism (every form a settings file may give) match
// their password only, and a new hash is the oracle's over its salt.
std::u16string OracleHash(const std::string& strPassword, int iLog2Cost, int iBlockSize, int iParallelism,
                          const std::string& strSalt)
{
    uint8_t abyHash[32];
    EXPECT_EQ(EVP_PBE_scrypt(strPassword.data(), strPassword.size(), reinterpret_cast<const uint8_t*>(strSalt.data()),
                             strSalt.size(), 1ull << iLog2Cost, static_cast<uint64_t>(iBlockSize),
                             static_cast<uint64_t>(iParallelism), 300ull << 20, abyHash, sizeof(abyHash)),
              1);
    static const char kDigits[] = "0123456789abcdef";
    std::string strText = "scrypt$" + std::to_string(iLog2Cost) + "$" + std::to_string(iBlockSize) + "$" +
                          std::to_string(iParallelism) + "$";
    for (char c : strSalt)
        strText += {kDigits[static_cast<uint8_t>(c) >> 4], kDigits[static_cast<uint8_t>(c) & 15]};
    strText += "$";
    for (uint8_t by : abyHash)
        strText += {kDigits[by >> 4], kDigits[by & 15]};
    return std::u16string(strText.begin(), strText.end());
}

TEST_F(AdminPasswordTest, HashesAgreeWithTheLibraryScrypt)
{
    const struct
    {
        int m_iLog2Cost;
        int m_iBlockSize;
        int m_iParallelism;
        const char* m_szPassword;
    } kCases[] = {
        {10, 1, 1, "a"},
        {10, 8, 1, "correct horse \xc3\xa9"},
        {11, 3, 2, ""},
        {12, 16, 4, "p"},
        {15, 8, 1, "the default cost"},
    };
    const std::string strSalt("0123456789abcdef", 16);
    for (const auto& c : kCases)
    {
        SServerAdminSettings settings;
        settings.m_wsAdminPasswordHash = OracleHash(c.m_szPassword, c.m_iLog2Cost, c.m_iBlockSize, c.m_iParallelism,
                                                    strSalt);
        EXPECT_TRUE(settings.CheckAdminPassword(c.m_szPassword)) << c.m_iLog2Cost << "/" << c.m_iBlockSize;
        EXPECT_FALSE(settings.CheckAdminPassword(std::string(c.m_szPassword) + "x"));
    }
    // A new hash, read back with its own salt, is the library's; on two
    // threads at once (each keeps its own memory).
    auto check = [] {
        SServerAdminSettings settings;
        ASSERT_TRUE(settings.SetAdminPassword("two at once"));
        std::string strStored(settings.m_wsAdminPasswordHash.begin(), settings.m_wsAdminPasswordHash.end());
        const std::string strSaltHex = strStored.substr(14, 32);
        std::string strSaltBytes;
        for (size_t i = 0; i < 32; i += 2)
            strSaltBytes += static_cast<char>(std::stoi(strSaltHex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(settings.m_wsAdminPasswordHash, OracleHash("two at once", 15, 8, 1, strSaltBytes));
    };
    std::thread other(check);
    check();
    other.join();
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
