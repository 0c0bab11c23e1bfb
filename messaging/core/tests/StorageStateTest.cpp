// The recordings storage assessment: a test file written and deleted in the
// recordings root decides the state the main menu and the local devices see.

#include "foundation/tests/FilesTestTools.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "messaging/core/tests/HubTestTools.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <filesystem>

namespace
{
class StorageState : public FilesTest
{
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        m_pHub = MakeHub();
    }
    void TearDown() override
    {
        StopHub(m_pHub);
        FilesTest::TearDown();
    }
    int32_t AssessIn(const WideString& wsRoot)
    {
        m_pHub->GetRecorderConfiguration()->m_wsRootDirectory = wsRoot;
        m_pHub->AssessStorageFunctionalState();
        return m_pHub->GetStorageFunctionalState();
    }
    CMessagingProtocolManagement* m_pHub = nullptr;
};
} // namespace

TEST_F(StorageState, AWritableFolderIsUsableAndKeepsNoTestFile)
{
    ASSERT_EQ(m_pHub->GetStorageFunctionalState(), 6);
    const int32_t iState = AssessIn(ToUtf16(m_strRoot));
    // OK, or "Limited" on a volume under 1 GiB.
    EXPECT_TRUE(iState == 1 || iState == 4) << iState;
    EXPECT_FALSE(std::filesystem::exists(PathOf("TestFile.tmp")));
}

TEST_F(StorageState, MissingAndUnwritableRootsAreTold)
{
    // The volume of a folder that does not exist cannot be read.
    EXPECT_EQ(AssessIn(WidePathOf("absent")), 6);
    EXPECT_EQ(AssessIn(WideString()), 6);
    // A file where the folder should be: its volume is there, but no test
    // file can be created inside it (this holds for root too).
    WriteBytes("plain", "x");
    EXPECT_EQ(AssessIn(WidePathOf("plain")), 2);
    const int32_t iBack = AssessIn(ToUtf16(m_strRoot));
    EXPECT_TRUE(iBack == 1 || iBack == 4) << iBack;
}
