/*
 * Checks how an upgrade package is recognised by its file name and how the configured command is
 * started for it. The command and data root are set through a static Configure and the main
 * message loop is shared by the process, so each test sets its own values and clears the command
 * at the end. The run test uses a small script that records its arguments.
 */
#include "service/ServiceUpgradeFromFile.h"

#include "platform/ThreadMessageLoop.h"
#include "service/ServiceValues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

TEST(ServiceUpgradeFromFile, RecognisesPackagesOnlyWithACommand)
{
    CServiceUpgradeFromFile& probe = GetServiceUpgradeProbe();
    struct SCase
    {
        const char16_t* m_wszPath;
        bool m_bUpgrade;
    } cases[] = {
        {u"/tmp/up/SETUP_KZT_SERVICE_1.2.MSI", true},   // letters compared in lower case
        {u"setup_kzt_service.msi", true},               // exactly the prefix and ".msi": 21 characters
        {u"C:\\Uploads\\setup_kzt_service_7.msi", true}, // either separator
        {u"setup_kzt_servic.msi", false},               // 20 characters
        {u"/setup_kzt_service/x.msi", false},           // the name counts, not the path
        {u"setup_kzt_service_7.msi.txt", false},
        {u"xsetup_kzt_service_7.msi", false},
        {u"setup_kzt_service_7.exe", false},
        {u"", false},
    };
    // With an empty command every path is refused, even those that match.
    CServiceUpgradeFromFile::Configure("", u"/tmp/root/");
    for (const SCase& test : cases)
        EXPECT_FALSE(probe.IsUpgradeFile(test.m_wszPath));
    EXPECT_FALSE(probe.IsUpgradeFile(nullptr));

    CServiceUpgradeFromFile::Configure("/usr/bin/true", u"/tmp/root/");
    for (const SCase& test : cases)
    {
        // The paths are plain ASCII, so copying them unit by unit gives readable trace text.
        SCOPED_TRACE(std::string(test.m_wszPath, test.m_wszPath + std::char_traits<char16_t>::length(test.m_wszPath)));
        EXPECT_EQ(probe.IsUpgradeFile(test.m_wszPath), test.m_bUpgrade);
    }
    CServiceUpgradeFromFile::Configure("", u"");
}

TEST(ServiceUpgradeFromFile, RunsTheCommandWithoutAShellAndQuits)
{
    char szFolder[] = "/tmp/upgrade-test-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    const std::string folder = szFolder;
    const std::string script = folder + "/install";
    const std::string output = folder + "/argv.txt";
    {
        std::ofstream file(script);
        // The script writes to a .part file and renames it, so the polling below never reads a
        // half-written list.
        file << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << output << ".part'\nmv '"
             << output << ".part' '" << output << "'\n";
    }
    chmod(script.c_str(), 0700);
    // The space in the data root shows that the log path also arrives as one argument.
    const std::u16string wsRoot = std::u16string(folder.begin(), folder.end()) + u"/Data Root/";
    CServiceUpgradeFromFile::Configure(script, wsRoot);

    // A name a shell would act on reaches the command as one argument.
    const std::u16string wsPackage = std::u16string(folder.begin(), folder.end()) + u"/setup_kzt_service $(touch x); 1.msi";
    CServiceUpgradeFromFile& probe = GetServiceUpgradeProbe();
    ASSERT_TRUE(probe.IsUpgradeFile(wsPackage.c_str()));
    ASSERT_TRUE(probe.RunUpgrade(wsPackage.c_str()));
    EXPECT_GT(CServiceUpgradeFromFile::GetLastUpgradeProcess(), 0);

    // The main loop was asked to quit.
    SThreadMessage message;
    // Zero means a quit was taken from the loop; the later -1 means the wait ran out without one.
    EXPECT_EQ(GetMainMessageLoop().GetMessageTimeout(&message, 1000), 0);

    std::string text;
    // The script runs in a process of its own, so the output is polled up to 500 times at 10 ms,
    // about 5 seconds.
    for (int i = 0; i < 500 && text.empty(); ++i)
    {
        std::ifstream file(output);
        std::stringstream content;
        content << file.rdbuf();
        text = content.str();
        if (text.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(text, script + "\n" + folder + "/setup_kzt_service $(touch x); 1.msi\n" + folder +
                        "/Data Root/UpgradeLog.txt\n");
    // A shell would have run the touch and left a file x in the working folder.
    EXPECT_NE(access("x", F_OK), 0);

    // A command that cannot start: false, and no quit.
    CServiceUpgradeFromFile::Configure(folder + "/missing", wsRoot);
    EXPECT_FALSE(probe.RunUpgrade(wsPackage.c_str()));
    EXPECT_EQ(GetMainMessageLoop().GetMessageTimeout(&message, 50), -1);
    // Without a command it is refused too.
    CServiceUpgradeFromFile::Configure("", wsRoot);
    EXPECT_FALSE(probe.RunUpgrade(wsPackage.c_str()));

    std::system(("rm -rf '" + folder + "'").c_str());
}
