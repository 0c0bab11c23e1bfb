/*
 * Checks guarded reads against a readable page followed directly by one without access, so the
 * exact byte where reading must stop is known. The whole suite runs twice, once per read method,
 * with the test parameter choosing the method in SetUp. The choice is process-wide, which is why
 * TearDown puts it back.
 */
#include "platform/SafeMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
// Two pages: the first readable, the second PROT_NONE.
class SafeMemory : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        UseSafeMemoryPipeMethod(GetParam());
        m_nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_pPages = static_cast<char*>(mmap(nullptr, 2 * m_nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(m_pPages, MAP_FAILED);
        memset(m_pPages, 'a', m_nPage);
        // Access is removed only from the second page, so the first byte past the filled page
        // faults on a direct read.
        ASSERT_EQ(mprotect(m_pPages + m_nPage, m_nPage, PROT_NONE), 0);
    }
    void TearDown() override
    {
        munmap(m_pPages, 2 * m_nPage);
        UseSafeMemoryPipeMethod(false);
    }

    char* m_pPages = nullptr;
    size_t m_nPage = 0;
};
}

TEST_P(SafeMemory, CopiesUpToTheFirstUnreadableByte)
{
    char abOut[64] = {};
    // Ten readable bytes are left before the barrier, so a request for 40 must return 10 and leave
    // abOut[10] at zero.
    const char* pNearEnd = m_pPages + m_nPage - 10;
    EXPECT_EQ(CopyReadableMemory(abOut, pNearEnd, 40), 10u);
    EXPECT_EQ(std::string(abOut, 10), std::string(10, 'a'));
    EXPECT_EQ(abOut[10], 0);
    EXPECT_EQ(CopyReadableMemory(abOut, m_pPages + m_nPage, 8), 0u);
    EXPECT_EQ(CopyReadableMemory(abOut, nullptr, 8), 0u);
    // Address 8 lies in the lowest page, which is normally not mapped, so a near-null pointer acts
    // like null.
    EXPECT_EQ(CopyReadableMemory(abOut, reinterpret_cast<const void*>(8), 8), 0u);

    // A long copy across many pages.
    std::string large(3 * m_nPage + 17, 'x');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7);
    std::string copy(large.size(), 0);
    EXPECT_EQ(CopyReadableMemory(copy.data(), large.data(), large.size()), large.size());
    EXPECT_EQ(copy, large);
}

TEST_P(SafeMemory, ReadabilityTest)
{
    EXPECT_TRUE(IsMemoryReadable(m_pPages, m_nPage));
    EXPECT_TRUE(IsMemoryReadable(m_pPages + m_nPage - 1, 1));
    // The first byte is readable and the second is not; one bad byte makes the whole range
    // unreadable.
    EXPECT_FALSE(IsMemoryReadable(m_pPages + m_nPage - 1, 2));
    EXPECT_FALSE(IsMemoryReadable(m_pPages + m_nPage, 1));
    EXPECT_FALSE(IsMemoryReadable(m_pPages, 2 * m_nPage));
    EXPECT_FALSE(IsMemoryReadable(nullptr, 1));
    // An empty range touches no memory, so even null passes.
    EXPECT_TRUE(IsMemoryReadable(nullptr, 0));
    // The end would be UINTPTR_MAX - 3 + 8, which wraps round to 4 and would look smaller than the
    // start.
    EXPECT_FALSE(IsMemoryReadable(reinterpret_cast<const void*>(UINTPTR_MAX - 3), 8));  // wraps
    int iLocal = 5;
    EXPECT_TRUE(IsMemoryReadable(&iLocal, sizeof(iLocal)));
}

TEST_P(SafeMemory, LeavesErrnoAlone)
{
    // An arbitrary marker. The copy below fails inside, and that failure must not show in the
    // caller's errno.
    errno = 1234;
    char c;
    CopyReadableMemory(&c, m_pPages + m_nPage, 1);
    EXPECT_EQ(errno, 1234);
}

INSTANTIATE_TEST_SUITE_P(Methods, SafeMemory, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pipe" : "ProcessRead"; });
