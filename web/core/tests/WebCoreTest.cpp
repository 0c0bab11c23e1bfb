// The web extension registry, the session cookie maps and the built-in files.

#include "foundation/RefCounted.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "web/core/BuiltInFiles.h"
#include "web/core/SessionCookies.h"
#include "web/core/WebServerExtensions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// ---- Registry ----

class CFakeExtension : public IWebServerExtension
{
public:
    // The log is shared by the test's extensions, so its entries show the order in which the
    // registry asked them. The test owns it and must keep it alive longer than the extensions.
    CFakeExtension(const char* szPrefix, int32_t iRank, std::vector<std::string>* pLog)
        : m_strPrefix(szPrefix), m_iRank(iRank), m_pLog(pLog)
    {
    }
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    bool OnGet(IWebServerExtContext* pContext, const std::string& url, bool) override
    {
        // Logged before the answer is known, so refused offers appear too.
        m_pLog->push_back(m_strPrefix + " get " + url);
        // The slot reached during a call is this extension's own.
        void** ppSlot = pContext->GetExtensionData();
        // Filled on the first GET offered over a link, taken or not, and kept after that. The
        // stored address lets OnConnectionClosing tell its own slot from another extension's.
        if (ppSlot && !*ppSlot)
            *ppSlot = this;
        // A plain prefix test: "/user/page" matches "/user", "/login" does not, and a URL shorter
        // than the prefix never matches.
        return url.compare(0, m_strPrefix.size(), m_strPrefix) == 0;
    }
    bool OnPost(IWebServerExtContext*, const std::string& url, const uint8_t*, int32_t) override
    {
        m_pLog->push_back(m_strPrefix + " post " + url);
        return url.compare(0, m_strPrefix.size(), m_strPrefix) == 0;
    }
    bool AllowLargePostContent(IWebServerExtContext*, const std::string& url, int64_t llLength) override
    {
        m_pLog->push_back(m_strPrefix + " large " + url);
        // Needs both the prefix and at most 10000 bytes, so for "/onvif/x" a length of 20000 is
        // refused and 5000 taken.
        return url.compare(0, m_strPrefix.size(), m_strPrefix) == 0 && llLength <= 10000;
    }
    void OnConnectionClosing(void* pData) override
    {
        m_pLog->push_back(m_strPrefix + std::string(" closing ") + (pData == this ? "own" : "other"));
    }
    void PollConnection(IWebServerExtContext*) override { m_pLog->push_back(m_strPrefix + " poll"); }
    int32_t GetDispatchRank() const override { return m_iRank; }

    std::string m_strPrefix;
    int32_t m_iRank;
    std::vector<std::string>* m_pLog;
    // Starts at 1 for the test's own hold. Release only counts down and never deletes, since the
    // objects live on the stack.
    int m_iRefs = 1;
};

// Holds one counted reference on a link for the length of a test. The destructor releases it
// rather than deleting, because a context made for the link holds a reference of its own.
struct SConnection
{
    SConnection()
    {
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pContext->AddRef();
    }
    ~SConnection() { m_pContext->Release(); }
    CMessagingConnectionContext* m_pContext;
};

// ---- Sessions ----

uint64_t g_ullNow = 1000ull * 1000 * 1000 * 1000;
// Stands in for the clock of the session maps, so a test moves time by changing g_ullNow. The
// value carries over from test to test, so tests only step it relative to where it stands.
uint64_t TestClock()
{
    return g_ullNow;
}
// Clock ticks are microseconds. The start value of 10^12 is a million seconds, which leaves room
// to step back an hour without wrapping below zero.
constexpr uint64_t SECOND = 1000000;
} // namespace

TEST(WebServerExtensionsRegistry, AsksByRankAndTheExtensionThatTookTheLastRequestFirst)
{
    std::vector<std::string> log;
    // Declared before the registry and the link, so they are destroyed after both and outlive the
    // references held on them.
    CFakeExtension user("/user", 2, &log), admin("/admin", 0, &log), onvif("/onvif", 3, &log);
    CWebServerExtensionsRegistry registry;
    // Registered in any order, asked by rank.
    registry.RegisterExtension(&onvif);
    registry.RegisterExtension(&user);
    registry.RegisterExtension(&admin);
    registry.RegisterExtension(&admin);
    EXPECT_EQ(registry.GetCount(), 3);
    // One reference is the test's and one the registry's; the second registration added none.
    EXPECT_EQ(admin.m_iRefs, 2);
    SConnection connection;

    EXPECT_TRUE(registry.DispatchGet(connection.m_pContext, "/user/page", true));
    // "/admin" has the lowest rank and refuses, "/user" takes the request, and the search stops
    // before "/onvif".
    EXPECT_EQ(log, (std::vector<std::string>{"/admin get /user/page", "/user get /user/page"}));
    log.clear();
    // The bound extension is asked first; nobody takes this one, the binding goes.
    EXPECT_FALSE(registry.DispatchGet(connection.m_pContext, "/login", true));
    // "/user" appears twice: first as the bound extension, then again at its place in the full
    // pass by rank.
    EXPECT_EQ(log, (std::vector<std::string>{"/user get /login", "/admin get /login", "/user get /login",
                                             "/onvif get /login"}));
    EXPECT_EQ(connection.m_pContext->m_pBoundWebExtension, nullptr);
    log.clear();
    EXPECT_TRUE(registry.DispatchPost(connection.m_pContext, "/admin/login", nullptr, 0));
    // With the binding gone the search starts at rank 0 again. Had it stayed, "/user post" would
    // come first.
    EXPECT_EQ(log, (std::vector<std::string>{"/admin post /admin/login"}));
    log.clear();
    registry.PollConnection(connection.m_pContext);
    // Only the extension bound by the POST is polled, not every registered one.
    EXPECT_EQ(log, (std::vector<std::string>{"/admin poll"}));
    log.clear();
    // The large-body question binds like a request.
    EXPECT_FALSE(registry.AllowLargePostContent(connection.m_pContext, "/onvif/x", 20000));
    EXPECT_TRUE(registry.AllowLargePostContent(connection.m_pContext, "/onvif/x", 5000));
    // Compared as untyped addresses, so the expected one goes through IWebServerExtension first;
    // an address taken straight from the derived object need not be equal.
    EXPECT_EQ(connection.m_pContext->m_pBoundWebExtension, static_cast<void*>(static_cast<IWebServerExtension*>(&onvif)));

    // Each extension's slot goes back to it when the link goes.
    log.clear();
    connection.m_pContext->CloseExtensionSlots();
    // Sorted because the order in which slots close is not part of what is checked. All three have
    // a slot, as the refused "/login" was offered to each of them.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"/admin closing own", "/onvif closing own", "/user closing own"}));
    registry.Clear();
    EXPECT_EQ(admin.m_iRefs, 1);
}

TEST(WebServerExtensionsRegistry, ContextForwardsToTheLink)
{
    SConnection connection;
    connection.m_pContext->m_iSetID = 42;
    connection.m_pContext->m_szReliableAddress = "192.0.2.7";
    CWebServerExtensionsRegistry registry;
    CWebServerExtContextImpl* pContext = registry.GetContext(connection.m_pContext);
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->GetContextID(), 42);
    EXPECT_EQ(pContext->GetRemoteAddress(), "192.0.2.7");
    // Without a request there are no headers and no range.
    EXPECT_EQ(pContext->GetCookieHeader(), nullptr);
    EXPECT_EQ(pContext->GetHostHeader(), nullptr);
    // Start at nonzero values so that the zeros below prove both outputs were written on failure.
    uint64_t ullFirst = 5, ullCount = 5;
    EXPECT_FALSE(pContext->GetRange(&ullFirst, &ullCount));
    EXPECT_EQ(ullFirst + ullCount, 0u);
    // Attached after the context was made: the context reads the link's current request at each
    // call instead of keeping a copy.
    connection.m_pContext->m_pHttpRequest = std::make_unique<SHTTPRequest>();
    connection.m_pContext->m_pHttpRequest->m_strCookie = "sid=abc";
    connection.m_pContext->m_pHttpRequest->m_strRange = "bytes=5-";
    EXPECT_STREQ(pContext->GetCookieHeader(), "sid=abc");
    EXPECT_TRUE(pContext->GetRange(&ullFirst, &ullCount));
    EXPECT_EQ(ullFirst, 5u);
    // No extension bound: no slot.
    EXPECT_EQ(pContext->GetExtensionData(), nullptr);
    // GetContext returned a counted object, so the caller gives it back.
    pContext->Release();
}

TEST(SessionCookies, IdsAreSixteenBase64CharactersFromTheSecureSource)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
    {
        const std::string strID = MakeSessionCookieID();
        ASSERT_EQ(strID.size(), 16u);
        // Ten bytes encode to 14 characters and two of padding, 16 in all.
        EXPECT_EQ(strID.substr(14), "==");
        EXPECT_EQ(strID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        seen.insert(strID);
    }
    // A set drops duplicates, so a repeated ID would leave fewer than 200.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionCookies, SessionLivesWhileUsedWithinSixHundredSeconds)
{
    CSessionCookiesMap admin(&TestClock);
    std::string strID;
    ASSERT_TRUE(admin.CreateCookie(strID));
    // Each successful check restarts the idle time: the session is still valid 1198 seconds after
    // its creation because no gap reached 600. A gap of exactly 600 ends it.
    g_ullNow += 599 * SECOND;
    EXPECT_TRUE(admin.RefreshCookie(strID));
    g_ullNow += 599 * SECOND;
    EXPECT_TRUE(admin.RefreshCookie(strID));
    g_ullNow += 600 * SECOND;
    EXPECT_FALSE(admin.RefreshCookie(strID));
    // The failed check also erased the entry, without waiting for a cleanup.
    EXPECT_EQ(admin.GetCount(), 0u);
    EXPECT_FALSE(admin.RefreshCookie(strID));
    EXPECT_FALSE(admin.RefreshCookie(""));

    // A last use in the future (the clock was set back) stays valid.
    ASSERT_TRUE(admin.CreateCookie(strID));
    // The last use now lies 3600 seconds ahead. Subtracting it from the unsigned clock would wrap
    // to a huge idle time, which must not count as expired.
    g_ullNow -= 3600 * SECOND;
    EXPECT_TRUE(admin.RefreshCookie(strID));

    CUserSessionCookiesMap viewers(&TestClock);
    std::string strFirst, strSecond;
    ASSERT_TRUE(viewers.CreateCookie(strFirst, u"alice"));
    ASSERT_TRUE(viewers.CreateCookie(strSecond, u"alice"));
    WideString wsUser;
    EXPECT_TRUE(viewers.RefreshCookie(strFirst, wsUser));
    EXPECT_EQ(wsUser, u"alice");
    // Logout removes only the session presented.
    viewers.RemoveCookie(strFirst);
    EXPECT_FALSE(viewers.RefreshCookie(strFirst, wsUser));
    EXPECT_TRUE(viewers.RefreshCookie(strSecond, wsUser));
}

TEST(SessionCookies, CleanupErasesSessionsIdleForSixHundredSeconds)
{
    CUserSessionCookiesMap viewers(&TestClock);
    std::string strOld, strYoung;
    ASSERT_TRUE(viewers.CreateCookie(strOld, u"a"));
    g_ullNow += SECOND;
    ASSERT_TRUE(viewers.CreateCookie(strYoung, u"b"));
    // The old session has now been idle for 600 seconds and the young one for 599, so only the old
    // one goes.
    g_ullNow += 599 * SECOND;
    bool bRearm = false;
    viewers.CleanupExpiredCookies(nullptr, nullptr, 0, &bRearm);
    // The cleanup asks to be run again.
    EXPECT_TRUE(bRearm);
    WideString wsUser;
    EXPECT_EQ(viewers.GetCount(), 1u);
    EXPECT_TRUE(viewers.RefreshCookie(strYoung, wsUser));
    EXPECT_EQ(wsUser, u"b");
}

TEST(SessionCookies, MapKeepsAtMostTheLimitAndDropsTheLeastRecentlyUsed)
{
    // A reference to shared settings, so the change reaches the map made below and has to be
    // undone at the end for later tests.
    SWebLimits& limits = GetWebLimits();
    limits.m_iSessionsPerMap = 3;
    CSessionCookiesMap admin(&TestClock);
    std::vector<std::string> ids(3);
    for (std::string& strID : ids)
    {
        // One second apart, so no two sessions tie for least recently used.
        g_ullNow += SECOND;
        ASSERT_TRUE(admin.CreateCookie(strID));
    }
    g_ullNow += SECOND;
    // Last uses are now 4, 2 and 3 seconds in, which makes ids[1] the oldest, and the fourth login
    // pushes it out.
    EXPECT_TRUE(admin.RefreshCookie(ids[0]));
    std::string strFourth;
    ASSERT_TRUE(admin.CreateCookie(strFourth));
    EXPECT_EQ(admin.GetCount(), 3u);
    EXPECT_TRUE(admin.RefreshCookie(ids[0]));
    EXPECT_FALSE(admin.RefreshCookie(ids[1]));
    EXPECT_TRUE(admin.RefreshCookie(ids[2]));
    EXPECT_TRUE(admin.RefreshCookie(strFourth));
    limits.m_iSessionsPerMap = 10000;
}

TEST(SessionCookies, ConcurrentLoginsAndChecksKeepTheMapConsistent)
{
    // Uses the map's default clock instead of the test clock.
    CUserSessionCookiesMap viewers;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&viewers]() {
            for (int i = 0; i < 200; ++i)
            {
                std::string strID;
                WideString wsUser;
                ASSERT_TRUE(viewers.CreateCookie(strID, u"u"));
                EXPECT_TRUE(viewers.RefreshCookie(strID, wsUser));
                viewers.RemoveCookie(strID);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Each thread removes just the sessions it created, so after 800 logins nothing may remain.
    EXPECT_EQ(viewers.GetCount(), 0u);
}

TEST(BuiltInFiles, EveryFileIsTheBytesOfItsSourceFile)
{
    struct SCase
    {
        const char* m_szPath;
        const char* m_szFile;
    } cases[] = {
        {"/swfobject.js", "swfobject.js"},       {"/expressinstall.swf", "expressInstall.swf"},
        {"/playfile.swf", "playfile.swf"},       {"/playstream.swf", "playstream.swf"},
        {"/images/back.gif", "back.gif"},         {"/images/folder.gif", "folder.gif"},
        {"/images/film.png", "film.png"},         {"/images/text.jpg", "text.jpg"},
        {"/images/hand_point.png", "hand_point.png"}, {"/images/tape.png", "tape.png"},
        {"/images/xml.jpg", "xml.jpg"},           {"/images/windows_small.jpg", "windows_small.jpg"},
    };
    size_t uiCount = 0;
    const SBuiltInFile* pFiles = GetBuiltInFiles(&uiCount);
    // Stops the test here on a mismatch, since the loop indexes the 12 cases by this count.
    ASSERT_EQ(uiCount, 12u);
    for (size_t i = 0; i < uiCount; ++i)
    {
        // The table's order is checked as well; the script check below relies on entry 0 being
        // "/swfobject.js".
        EXPECT_STREQ(pFiles[i].m_szPath, cases[i].m_szPath);
        const SBuiltInFile* pFile = FindBuiltInFile(cases[i].m_szPath);
        ASSERT_NE(pFile, nullptr);
        // Read from the source tree at run time, in binary mode so that no line ending is
        // translated.
        std::ifstream file(std::string(VELVANE_SOURCE_DIR) + "/web/core/files/" + cases[i].m_szFile, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pFile->m_pData), pFile->m_uiSize), content.str())
            << cases[i].m_szFile;
    }
    // Lookup is case-sensitive.
    EXPECT_EQ(FindBuiltInFile("/swfobject.JS"), nullptr);
    const std::string strScript(reinterpret_cast<const char*>(pFiles[0].m_pData), pFiles[0].m_uiSize);
    // The browser script defines its one global and needs no module loader.
    EXPECT_EQ(strScript.find("module.exports"), std::string::npos);
    EXPECT_NE(strScript.find("var swfobject=function()"), std::string::npos);
    EXPECT_EQ(GetBuiltInIcon().m_uiSize, 518u);
}
