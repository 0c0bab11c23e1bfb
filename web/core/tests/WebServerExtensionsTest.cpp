/*
 * Checks how the registry counts references: an extension is held once however often it is
 * registered, and both Clear and the registry's end give that reference back.
 */
#include "web/core/WebServerExtensions.h"

#include <gtest/gtest.h>

namespace
{
class CCountedExtension : public IWebServerExtension
{
public:
    bool HandleGet(IWebServerExtContext*, const std::string&, bool) override { return false; }
    bool HandlePost(IWebServerExtContext*, const std::string&, const std::string&) override { return false; }
    bool AllowLargePostBody(const std::string&, int64_t) override { return false; }
    void HandleConnectionClosing(IWebServerExtContext*) override {}
    void PollConnection(IWebServerExtContext*) override {}
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    // Starts at 1 for the test's own hold, so 2 means exactly one reference in the registry.
    int m_iRefs = 1;
};
} // namespace

TEST(WebServerExtensionsRegistry, EachExtensionOnceWithOneReference)
{
    CCountedExtension admin, user;
    {
        CWebServerExtensionsRegistry registry;
        registry.RegisterExtension(&admin);
        registry.RegisterExtension(&admin);
        // Null is ignored: four calls leave two entries.
        registry.RegisterExtension(nullptr);
        registry.RegisterExtension(&user);
        EXPECT_EQ(registry.GetCount(), 2);
        EXPECT_EQ(admin.m_iRefs, 2);
        registry.Clear();
        EXPECT_EQ(registry.GetCount(), 0);
        EXPECT_EQ(admin.m_iRefs, 1);
        // Registering works again after Clear.
        registry.RegisterExtension(&user);
        EXPECT_EQ(user.m_iRefs, 2);
    }
    // The registry's end drops what it still held.
    EXPECT_EQ(user.m_iRefs, 1);
}
