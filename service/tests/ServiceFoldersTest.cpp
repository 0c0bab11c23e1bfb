/*
 * Checks which folders the service uses for a given mode, options and environment, and how program
 * folder and data root are formed. Each case sets XDG_DATA_HOME and HOME through a scope object
 * that puts the old values back, so cases do not affect each other or later tests.
 */
#include "service/ServiceFolders.h"

#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
// Sets an environment variable for one scope.
class CScopedEnvironment
{
public:
    CScopedEnvironment(const char* szName, const char* szValue) : m_Name(szName)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* szOld = std::getenv(szName))
        {
            m_Old = szOld;
            m_bHadOld = true;
        }
        if (szValue)
            setenv(szName, szValue, 1);
        else
            unsetenv(szName);
    }
    ~CScopedEnvironment()
    {
        // The flag tells a variable that was unset from one that was empty; the first must be
        // removed again, not set to an empty string.
        if (m_bHadOld)
            setenv(m_Name.c_str(), m_Old.c_str(), 1);
        else
            unsetenv(m_Name.c_str());
    }

private:
    std::string m_Name;
    std::string m_Old;
    bool m_bHadOld = false;
};
}

TEST(ServiceFolders, FoldersOfEachMode)
{
    struct SCase
    {
        EServiceRunMode m_eMode;
        const char* m_szData;
        const char* m_szConfig;
        const char* m_szXdg;
        const char* m_szHome;
        const char16_t* m_wszProgram;
        const char* m_szCommon;
        const char* m_szReports;
    } cases[] = {
        {srmService, nullptr, nullptr, "/x", "/h", u"/etc/velvane/", "/var/lib/velvane", "/var/log/velvane"},
        {srmService, nullptr, "/srv/conf/", nullptr, nullptr, u"/srv/conf/", "/var/lib/velvane", "/var/log/velvane"},
        {srmForeground, "/tmp/d/", nullptr, nullptr, nullptr, u"/opt/bin/", "/tmp/d", "/tmp/d/Logs"},
        {srmForeground, nullptr, nullptr, "/xdg", "/h", u"/opt/bin/", "/xdg/velvane", "/xdg/velvane/Logs"},
        {srmForeground, nullptr, nullptr, "relative", "/h", u"/opt/bin/", "/h/.local/share/velvane",
         "/h/.local/share/velvane/Logs"},
    };
    // In service mode the first case's variables have no effect. In the foreground an absolute
    // XDG_DATA_HOME comes before HOME, while "relative" is passed over, so "/h" gives
    // "/h/.local/share/velvane".
    for (const SCase& test : cases)
    {
        CScopedEnvironment xdg("XDG_DATA_HOME", test.m_szXdg);
        CScopedEnvironment home("HOME", test.m_szHome);
        SServiceCommandLine commandLine;
        commandLine.m_eMode = test.m_eMode;
        if (test.m_szData)
            commandLine.m_DataFolder = test.m_szData;
        if (test.m_szConfig)
            commandLine.m_ConfigFolder = test.m_szConfig;
        SServiceFolders folders;
        std::string error;
        ASSERT_TRUE(ResolveServiceFolders(commandLine, "/opt/bin/velvane", &folders, &error)) << error;
        // The program folder keeps its closing slash; the data folder loses it, as "/tmp/d/"
        // becomes "/tmp/d".
        EXPECT_EQ(ToUtf8(folders.m_wsProgramFolder), ToUtf8(test.m_wszProgram));
        EXPECT_EQ(folders.m_CommonDataFolder, test.m_szCommon);
        EXPECT_EQ(folders.m_ReportsFolder, test.m_szReports);
        EXPECT_EQ(folders.m_MachineSecretPath, std::string(test.m_szCommon) + "/machine-secret");
    }
}

TEST(ServiceFolders, ForegroundWithoutAnyDataFolderFails)
{
    // A null value removes the variable, so no source for a data folder is left.
    CScopedEnvironment xdg("XDG_DATA_HOME", nullptr);
    CScopedEnvironment home("HOME", nullptr);
    SServiceCommandLine commandLine;
    commandLine.m_eMode = srmForeground;
    SServiceFolders folders;
    std::string error;
    EXPECT_FALSE(ResolveServiceFolders(commandLine, "/opt/bin/velvane", &folders, &error));
    EXPECT_FALSE(error.empty());
}

TEST(ServiceFolders, ProgramFolderAndDataRoot)
{
    EXPECT_EQ(ToUtf8(GetProgramFolderOfPath("/usr/local/bin/velvane")), "/usr/local/bin/");
    EXPECT_EQ(ToUtf8(GetProgramFolderOfPath("velvane")), "");
    // A product name that is no plain file name falls back to "KZT".
    struct SCase
    {
        const char16_t* m_wszProduct;
        const char* m_szRoot;
    } cases[] = {
        {u"Acme", "/var/lib/velvane/Acme/"},
        {u"KZT", "/var/lib/velvane/KZT/"},
        {u"../etc", "/var/lib/velvane/KZT/"},
        {u"a/b", "/var/lib/velvane/KZT/"},
        {u"..", "/var/lib/velvane/KZT/"},
        {u"", "/var/lib/velvane/KZT/"},
    };
    // Names with a slash, ".." and the empty name all end at KZT, so these product names cannot
    // lead out of the base folder.
    for (const SCase& test : cases)
        EXPECT_EQ(ToUtf8(MakeDataRoot("/var/lib/velvane", test.m_wszProduct)), test.m_szRoot) << test.m_szRoot;
}
