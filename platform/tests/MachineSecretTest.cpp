/*
 * Runs the machine secret code against files in a temporary folder made for each test. The fixture
 * creates the folder, a test points the code at a path inside it, and the teardown sets the path
 * back and deletes what was left. Results are judged both by the returned bytes and by the file on
 * disk.
 */
#include "platform/MachineSecret.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace
{
class MachineSecretTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array.
        char szTemplate[] = "/tmp/velvane-secret-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strFolder = szTemplate;
    }
    void TearDown() override
    {
        SetMachineSecretPath(nullptr);
        std::error_code error;
        // The overload with an error code does not throw, so a failed clean-up cannot break the
        // teardown.
        std::filesystem::remove_all(m_strFolder, error);
    }
    std::string m_strFolder;
};

std::string Bytes(const uint8_t* p)
{
    return std::string(reinterpret_cast<const char*>(p), MACHINE_SECRET_SIZE);
}
}

TEST_F(MachineSecretTest, MadeOnceWithOwnerOnlyAccessAndKept)
{
    // The folder "state" does not exist yet, so the call has to make it along with the file.
    const std::string strPath = m_strFolder + "/state/machine-secret";
    SetMachineSecretPath(strPath.c_str());
    uint8_t first[MACHINE_SECRET_SIZE] = {}, second[MACHINE_SECRET_SIZE] = {};
    int iError = 0;
    ASSERT_TRUE(PlatformGetMachineSecret(first, &iError)) << std::strerror(iError);
    EXPECT_NE(Bytes(first), std::string(MACHINE_SECRET_SIZE, '\0'));
    struct stat file{}, folder{};
    ASSERT_EQ(stat(strPath.c_str(), &file), 0);
    ASSERT_EQ(stat((m_strFolder + "/state").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_size, static_cast<off_t>(MACHINE_SECRET_SIZE));

    // Read back from the file by a fresh start, not made again.
    SetMachineSecretPath(strPath.c_str());
    ASSERT_TRUE(PlatformGetMachineSecret(second, &iError));
    EXPECT_EQ(Bytes(first), Bytes(second));
    std::ifstream in(strPath, std::ios::binary);
    std::string strFile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(strFile, Bytes(first));
}

TEST_F(MachineSecretTest, WrongFilesAreRefusedAndKept)
{
    const std::string strPath = m_strFolder + "/machine-secret";
    std::ofstream(strPath, std::ios::binary) << "short";
    SetMachineSecretPath(strPath.c_str());
    uint8_t secret[MACHINE_SECRET_SIZE];
    int iError = 0;
    EXPECT_FALSE(PlatformGetMachineSecret(secret, &iError));
    EXPECT_EQ(iError, EINVAL);
    // The five bytes of "short" are still there: a file of the wrong size is refused, not
    // replaced.
    EXPECT_EQ(std::filesystem::file_size(strPath), 5u);

    // Opening for output empties the file first, so it now holds exactly one byte too many.
    std::ofstream(strPath, std::ios::binary) << std::string(MACHINE_SECRET_SIZE + 1, 'x');
    EXPECT_FALSE(PlatformGetMachineSecret(secret, &iError));
    EXPECT_EQ(iError, EINVAL);

    // A folder that cannot be made.
    const std::string strBlocked = m_strFolder + "/machine-secret/below/secret";
    // At this point machine-secret is a regular file, so no folder can be created beneath it.
    SetMachineSecretPath(strBlocked.c_str());
    EXPECT_FALSE(PlatformGetMachineSecret(secret, &iError));
    EXPECT_NE(iError, 0);
}
