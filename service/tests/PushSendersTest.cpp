/*
 * Checks the parser for push sender lines and the reader that loads them from a file. Good entries
 * come back as application name, sender ID and server key, while each rejected line adds one
 * problem text and no entry. The file test adds the rule about access rights.
 */
#include "service/PushSenders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Made-up values of the right shape.
const std::string KEY_A = "AAAAbbbbC-_:" + std::string(140, 'x');
// Both keys have eleven characters before the colon; the parts behind it differ in length, 140 and
// 162.
const std::string KEY_B = "ZZZZyyyy012:" + std::string(162, 'Q');
}

TEST(PushSenders, WellFormedLinesInTheFixedOrder)
{
    // The text lists brisko first, yet pellow_android must come out first: the order does not
    // follow the file. Comments, blank lines, tabs and outer spaces are accepted.
    std::vector<std::string> problems;
    const std::string text = "# deployment senders\n\n"
                             "brisko 987654321098 " + KEY_B + "\n"
                             "  pellow_android\t123456789012 " + KEY_A + "  \n";
    const std::vector<SPushSender> senders = ParsePushSenders(text, &problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0].m_ApplicationName, "pellow_android");
    EXPECT_EQ(senders[0].m_SenderID, "123456789012");
    EXPECT_EQ(senders[0].m_ServerKey, KEY_A);
    EXPECT_EQ(senders[1].m_ApplicationName, "brisko");
    EXPECT_EQ(senders[1].m_ServerKey, KEY_B);
}

TEST(PushSenders, MalformedLinesAreLeftOutWithoutTheirValues)
{
    struct SCase
    {
        std::string m_Line;
        const char* m_szProblem;
    } cases[] = {
        {"pellow_android 123456789012", "not three fields"},
        {"pellow_android 123456789012 " + KEY_A + " extra", "not three fields"},
        {"other 123456789012 " + KEY_A, "unknown application"},
        {"pellow_android 12345678901 " + KEY_A, "not 12 digits"},
        {"pellow_android 12345678901x " + KEY_A, "not 12 digits"},
        {"pellow_android 123456789012 shortkey", "malformed"},
        {"pellow_android 123456789012 AAAAbbbbCCC:tok+en/", "malformed"},
        {"pellow_android 123456789012 AAAAbbbbCC:token", "malformed"},
    };
    for (const SCase& test : cases)
    {
        std::vector<std::string> problems;
        EXPECT_TRUE(ParsePushSenders(test.m_Line + "\n", &problems).empty()) << test.m_Line;
        ASSERT_EQ(problems.size(), 1u) << test.m_Line;
        EXPECT_NE(problems[0].find(test.m_szProblem), std::string::npos) << problems[0];
        // Problem texts name the fault only, so neither the sender ID nor the start of the key may
        // appear in them.
        EXPECT_EQ(problems[0].find("123456789012"), std::string::npos);
        EXPECT_EQ(problems[0].find("AAAAbbbb"), std::string::npos);
    }
    std::vector<std::string> problems;
    // A second line for the same application adds a problem instead of a second entry.
    const std::string twice = "brisko 987654321098 " + KEY_B + "\nbrisko 987654321099 " + KEY_B + "\n";
    EXPECT_EQ(ParsePushSenders(twice, &problems).size(), 1u);
    EXPECT_EQ(problems.size(), 1u);
}

TEST(PushSenders, TheFileMustBeTheServiceOwn)
{
    char szFolder[] = "/tmp/push-senders-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    const std::string path = std::string(szFolder) + "/" + PUSH_SENDERS_FILE_NAME;
    std::vector<std::string> problems;
    EXPECT_TRUE(ReadPushSenders(path, &problems).empty());
    EXPECT_TRUE(problems.empty());  // no file: no push messaging, no complaint

    std::ofstream(path) << "brisko 987654321098 " << KEY_B << "\n";
    // The mode is set outright so that the umask has no say: 0644 lets others read and is refused,
    // 0640 is accepted.
    chmod(path.c_str(), 0644);
    EXPECT_TRUE(ReadPushSenders(path, &problems).empty());
    EXPECT_EQ(problems.size(), 1u);

    problems.clear();
    chmod(path.c_str(), 0640);
    EXPECT_EQ(ReadPushSenders(path, &problems).size(), 1u);
    EXPECT_TRUE(problems.empty());
    unlink(path.c_str());
    rmdir(szFolder);
}
