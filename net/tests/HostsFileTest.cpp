#include "net/HostsFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
const char* const HOSTS = "# The hosts of a test\n"
                          "127.0.0.1\tlocalhost\n"
                          "::1     localhost ip6-localhost ip6-loopback\n"
                          "ff02::1 ip6-allnodes\n"
                          "192.168.1.20 cam1 cam1.lan # the yard camera\n"
                          "#10.9.9.9 hidden\n"
                          "10.1.1.1 2cam .dotcam\r\n"
                          "  10.2.2.2 indented\r\n"
                          "1.2.3 short\n"
                          "10.3.3.3 first\n"
                          "10.4.4.4 first\n"
                          "10.5.5.5 tail#comment\n"
                          "10.6.6.6 last";

std::string Find(const char* szHost)
{
    std::string strAddress = "untouched";
    if (!FindHostInHostsText(HOSTS, strlen(HOSTS), szHost, &strAddress))
        return "-";
    return strAddress;
}
} // namespace

TEST(HostsFile, Lookups)
{
    struct
    {
        const char* szHost;
        const char* szAddress;
    } cases[] = {
        {"localhost", "127.0.0.1"},
        {"ip6-localhost", "-"},  // only IPv6 addresses name it
        {"ip6-allnodes", "-"},
        {"cam1", "192.168.1.20"},
        {"cam1.lan", "192.168.1.20"}, // aliases count too
        {"CAM1", "-"},                // the comparison is case-sensitive
        {"cam", "-"},
        {"the", "-"},                 // comment words are not names
        {"hidden", "-"},
        {"2cam", "-"},                // names that start with a digit or '.' never match
        {"cam", "-"},
        {".dotcam", "-"},
        {"dotcam", "-"},
        {"indented", "10.2.2.2"},
        {"short", "-"},               // not a full dotted address
        {"first", "10.3.3.3"},        // the first line wins
        {"tail", "10.5.5.5"},
        {"last", "10.6.6.6"},         // the file may end inside a name
        {"", "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Find(c.szHost), c.szAddress) << c.szHost;
}

TEST(HostsFile, DebianDefaultLineDoesNotGiveAnAddress)
{
    const char* szHosts = "::1 localhost ip6-localhost ip6-loopback\n";
    std::string strAddress;
    EXPECT_FALSE(FindHostInHostsText(szHosts, strlen(szHosts), "localhost", &strAddress));
    EXPECT_FALSE(FindHostInHostsText(nullptr, 0, "localhost", &strAddress));
    EXPECT_FALSE(FindHostInHostsText(szHosts, strlen(szHosts), nullptr, &strAddress));
}

TEST(HostsFile, ZeroByteInsideTheAddressRefusesTheLine)
{
    // The address check must see the whole address, not the text before a
    // zero byte; the next line still answers.
    const std::string strHosts("10.7.7.7\0junk cam\n10.8.8.8 cam\n", 31);
    std::string strAddress;
    ASSERT_TRUE(FindHostInHostsText(strHosts.data(), strHosts.size(), "cam", &strAddress));
    EXPECT_EQ(strAddress, "10.8.8.8");
}
