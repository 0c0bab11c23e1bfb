/*
 * Protects text under a machine secret, reads it back, and checks what happens when the value or
 * the secret is wrong. The fixture points the secret path into a temporary folder before a test
 * and takes it back afterwards, so a test that changes the path affects what later calls can read.
 * Where a call is expected to fail, the output argument must keep its old value, hence the
 * "untouched" strings.
 */
#include "security/DataProtection.h"

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/TextEncodings.h"
#include "platform/MachineSecret.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
class DataProtectionTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMachineSecretPath(Path("machine-secret").c_str()); }
    // Runs before m_Folder is destroyed, so the path is dropped while its folder still exists.
    void TearDown() override { SetMachineSecretPath(nullptr); }
    std::string Path(const char* szName) const { return m_Folder.File(szName); }

    doctest_tools::CScopedTempDir m_Folder;
};
}

TEST_F(DataProtectionTest, RoundTripsAndHidesTheText)
{
    for (const WideString& wsPlain : {WideString(u""), WideString(u"p"), WideString(u"pa ss w\u00F6rd \U0001F511"),
                                      WideString(15, u'x'), WideString(16, u'y'), WideString(1000, u'z')})
    {
        WideString wsProtected, wsBack = u"untouched";
        ASSERT_TRUE(ProtectSecretText(wsPlain, wsProtected));
        EXPECT_EQ(wsProtected.rfind(u"kztprot1:", 0), 0u);
        // Short texts can occur in the result by themselves: "p" is part of the marker, and an
        // empty text is found anywhere.
        if (wsPlain.size() > 3)
        {
            EXPECT_EQ(wsProtected.find(wsPlain), WideString::npos);
        }
        ASSERT_TRUE(UnprotectSecretText(wsProtected, wsBack));
        EXPECT_EQ(wsBack, wsPlain);
    }
    // A fresh IV each time.
    WideString wsFirst, wsSecond;
    ASSERT_TRUE(ProtectSecretText(u"same", wsFirst));
    ASSERT_TRUE(ProtectSecretText(u"same", wsSecond));
    EXPECT_NE(wsFirst, wsSecond);
}

TEST_F(DataProtectionTest, AnythingElseIsNotProtected)
{
    WideString wsProtected;
    ASSERT_TRUE(ProtectSecretText(u"secret", wsProtected));
    WideString wsPlain = u"untouched";
    // Plain values, a bare marker, damaged or cut values.
    WideString wsFlipped = wsProtected;
    // The marker takes indexes 0 to 8, so index 12 is in the payload; choosing between A and B
    // guarantees a real change.
    wsFlipped[12] = wsFlipped[12] == u'A' ? u'B' : u'A';
    for (const WideString& wsValue : {WideString(u"secret"), WideString(u"kztprot1:"), WideString(u"kztprot1:AAAA"),
                                      WideString(u"KZTPROT1:") + wsProtected.substr(9), wsFlipped,
                                      wsProtected.substr(0, wsProtected.size() - 4), wsProtected + u"AAAA"})
    {
        EXPECT_FALSE(UnprotectSecretText(wsValue, wsPlain)) << ToUtf8(wsValue);
        EXPECT_EQ(wsPlain, u"untouched");
    }
    // Another machine's secret cannot read it.
    SetMachineSecretPath(Path("other-secret").c_str());
    EXPECT_FALSE(UnprotectSecretText(wsProtected, wsPlain));
    SetMachineSecretPath(Path("machine-secret").c_str());
    EXPECT_TRUE(UnprotectSecretText(wsProtected, wsPlain));
    EXPECT_EQ(wsPlain, u"secret");
}

TEST_F(DataProtectionTest, NoSecretNoProtection)
{
    SetMachineSecretPath(Path("missing/deeper/secret").c_str());
    WideString wsProtected = u"untouched";
    EXPECT_FALSE(ProtectSecretText(u"secret", wsProtected));
    EXPECT_EQ(wsProtected, u"untouched");
}
