/*
 * Checks how command lines turn into a run mode, folders, ports and other options. One helper puts
 * a program name in front of each argument list and calls the parser; the tests then compare the
 * result code, the filled structure and the error text. Three outcomes are covered: usage, run and
 * error.
 */
#include "service/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
EServiceCommandLineResult Parse(std::vector<const char*> arguments, SServiceCommandLine* pCommandLine,
                                std::string* pError)
{
    // The parser expects the program name as argument 0. The vector is a by-value copy, so the
    // shared case lists stay unchanged.
    arguments.insert(arguments.begin(), "velvane");
    return ParseServiceCommandLine(static_cast<int>(arguments.size()), arguments.data(), pCommandLine, pError);
}
}

TEST(ServiceCommandLine, NoArgumentAsksForTheUsage)
{
    const char* argv[] = {"velvane"};
    SServiceCommandLine commandLine;
    std::string error;
    // A count of 1 means the program name alone, which asks for the usage rather than failing.
    EXPECT_EQ(ParseServiceCommandLine(1, argv, &commandLine, &error), sclUsage);
    const std::string usage = GetServiceUsageText("velvane");
    for (const char* szOption : {"--service", "--foreground", "--data", "--config-dir", "--tcp-port", "--udp-port",
                                 "--settings", "--upgrade-command", "--set-admin-password"})
        EXPECT_NE(usage.find(szOption), std::string::npos) << szOption;
}

TEST(ServiceCommandLine, AcceptedCommandLines)
{
    SServiceCommandLine commandLine;
    std::string error;
    ASSERT_EQ(Parse({"--service"}, &commandLine, &error), sclRun) << error;
    EXPECT_EQ(commandLine.m_eMode, srmService);
    EXPECT_EQ(commandLine.m_iTcpPort, 12654);
    EXPECT_EQ(commandLine.m_iUdpPort, 12655);
    EXPECT_TRUE(commandLine.m_DataFolder.empty());

    // Both spellings of a value are mixed, as in "--data /tmp/d" and "--config-dir=/etc/x", and
    // the ports take the two ends of the accepted range, 0 and 65535.
    ASSERT_EQ(Parse({"--foreground", "--data", "/tmp/d", "--config-dir=/etc/x", "--tcp-port", "0", "--udp-port=65535",
                     "--settings", "s.xml", "--upgrade-command", "/usr/bin/true"},
                    &commandLine, &error),
              sclRun)
        << error;
    EXPECT_EQ(commandLine.m_eMode, srmForeground);
    EXPECT_EQ(commandLine.m_DataFolder, "/tmp/d");
    EXPECT_EQ(commandLine.m_ConfigFolder, "/etc/x");
    EXPECT_EQ(commandLine.m_iTcpPort, 0);
    EXPECT_EQ(commandLine.m_iUdpPort, 65535);
    EXPECT_EQ(commandLine.m_SettingsFile, "s.xml");
    EXPECT_EQ(commandLine.m_UpgradeCommand, "/usr/bin/true");
    EXPECT_FALSE(commandLine.m_bSetAdminPassword);

    // The password command needs no mode.
    ASSERT_EQ(Parse({"--set-admin-password", "--data", "/tmp/d"}, &commandLine, &error), sclRun) << error;
    EXPECT_TRUE(commandLine.m_bSetAdminPassword);
    // The structure still held the foreground mode from the parse before, so srmNone shows that
    // parsing starts from fresh values.
    EXPECT_EQ(commandLine.m_eMode, srmNone);
}

TEST(ServiceCommandLine, RejectedCommandLines)
{
    const std::vector<std::vector<const char*>> cases = {
        {"--data", "/tmp"},                      // no mode
        {"--foreground", "--bogus"},             // unknown option
        {"--foreground", "extra"},               // stray argument
        {"--foreground", "--tcp-port"},          // value missing
        {"--foreground", "--tcp-port", "65536"}, // out of range
        {"--foreground", "--udp-port", "-1"},
        {"--foreground", "--udp-port", "12x"},
        {"--foreground", "--tcp-port="},
        {"--foreground", "--data="},
        {"--foreground=1"},                      // a switch with a value
        {"--service", "--foreground"},           // both modes
    };
    for (const auto& arguments : cases)
    {
        // A new structure and error text for each case keep an earlier failure from filling in for
        // a missing message.
        SServiceCommandLine commandLine;
        std::string error;
        std::string text;
        for (const char* szArgument : arguments)
            text += std::string(szArgument) + " ";
        EXPECT_EQ(Parse(arguments, &commandLine, &error), sclError) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}
