// The page frame under "/admin" and the administrator's login, logout and
// password pages, with a recording link and a scheduler the test runs.

#include "foundation/RefCounted.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "web/admin/ServerAdminWebExtension.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Keeps its tasks until the test runs or aborts them.
class CHeldScheduler : public IScheduler
{
public:
    struct SEntry
    {
        int64_t m_llDelay;
        std::string m_strName;
        IScheduledTask* m_pTask;
    };
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    bool Schedule(int64_t llDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_TASK, PFN_SCHEDULED_TASK_ABORT,
                  void*, int32_t) override
    {
        m_Entries.push_back({llDelay, szName, pTask});
        return true;
    }
    bool RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    int RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK) override
    {
        return static_cast<int>(std::erase_if(m_Entries, [&](const SEntry& e) { return e.m_pTask == pTask; }));
    }
    int AbortAll() override
    {
        std::vector<SEntry> entries;
        entries.swap(m_Entries);
        for (SEntry& entry : entries)
            entry.m_pTask->OnAborted(this, nullptr, 0);
        return static_cast<int>(entries.size());
    }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK) override { return false; }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int DumpQueue(char*, int) override { return 0; }
    bool Wait(CWaitableEvent*, uint32_t) override { return false; }
    int GetQueueLength() override { return static_cast<int>(m_Entries.size()); }
    void RunAll()
    {
        std::vector<SEntry> entries;
        entries.swap(m_Entries);
        for (SEntry& entry : entries)
        {
            bool bRearm = false;
            entry.m_pTask->Execute(this, nullptr, 0, &bRearm);
        }
    }
    std::vector<SEntry> m_Entries;
};

class CLoginHub : public CNullMessagingHub
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    IScheduler* GetSendingScheduler() override { return &m_Scheduler; }
    CLoginFailures* GetLoginFailuresTable() override { return &m_Failures; }
    CHeldScheduler m_Scheduler;
    CLoginFailures m_Failures;
};

// One request on a link: its headers and what was sent back.
class CRecordingContext : public IWebServerExtContext
{
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    bool SendData(const void* pData, int32_t iLength) override
    {
        m_strSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        return true;
    }
    void** GetExtensionData() override { return &m_pSlot; }
    const char* GetMultipartBoundary() override { return ""; }
    int32_t GetContextID() override { return 1; }
    const char* GetHostHeader() override { return m_strHost.c_str(); }
    const char* GetAuthorizationHeader() override { return ""; }
    bool GetRange(uint64_t*, uint64_t*) override { return false; }
    const char* GetCookieHeader() override { return m_strCookie.c_str(); }
    void SetHttpUploadAgent(void*) override {}
    int32_t GetAvailableWriteQueueLength() override { return 1 << 20; }
    const char* GetOriginHeader() override { return m_strOrigin.c_str(); }
    bool IsSecureLink() override { return m_bSecure; }
    std::string GetRemoteAddress() override { return m_strAddress; }
    void CloseLink() override {}
    void EndReply() override {}

    int m_iRefs = 1;
    void* m_pSlot = nullptr;
    std::string m_strSent;
    std::string m_strHost = "server:12654";
    std::string m_strCookie;
    std::string m_strOrigin;
    std::string m_strAddress = "192.0.2.1";
    bool m_bSecure = false;
};

std::string CookieOf(const std::string& strReply)
{
    const size_t uiAt = strReply.find("Set-Cookie: sid=");
    if (uiAt == std::string::npos)
        return std::string();
    const size_t uiStart = uiAt + 16;
    return strReply.substr(uiStart, strReply.find(';', uiStart) - uiStart);
}

class AdminPagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pExtension = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pExtension->AddRef();
        m_pExtension->SetProtocolManagement(&m_Hub);
        ASSERT_TRUE(m_pExtension->GetSettingsStorage().m_AdminSettings.SetAdminPassword("right horse"));
    }
    void TearDown() override
    {
        m_pExtension->Stop();
        m_pExtension->Release();
    }
    bool Post(CRecordingContext& context, const char* szUrl, const std::string& strBody)
    {
        return m_pExtension->OnPost(&context, szUrl, reinterpret_cast<const uint8_t*>(strBody.data()),
                                    static_cast<int32_t>(strBody.size()));
    }
    // A login answered by the scheduler; the sid set, or empty.
    std::string LogIn(const std::string& strBody, std::string* pstrReply = nullptr)
    {
        CRecordingContext context;
        EXPECT_TRUE(Post(context, "/admin/login", strBody));
        m_Hub.m_Scheduler.RunAll();
        if (pstrReply)
            *pstrReply = context.m_strSent;
        EXPECT_EQ(context.m_iRefs, 1);
        return CookieOf(context.m_strSent);
    }

    CLoginHub m_Hub;
    CServerAdminWebExtension* m_pExtension = nullptr;
};
} // namespace

TEST_F(AdminPagesTest, LoginIsAnsweredByItsTaskHalfASecondLater)
{
    CRecordingContext context;
    ASSERT_TRUE(Post(context, "/admin/login", "password=+right+horse+&redirect=users"));
    EXPECT_EQ(context.m_strSent, "");
    ASSERT_EQ(m_Hub.m_Scheduler.m_Entries.size(), 1u);
    EXPECT_EQ(m_Hub.m_Scheduler.m_Entries[0].m_llDelay, 500000);
    EXPECT_EQ(m_Hub.m_Scheduler.m_Entries[0].m_strName, "server admin login");
    // The task keeps the link until it has answered.
    EXPECT_EQ(context.m_iRefs, 2);
    m_Hub.m_Scheduler.RunAll();
    EXPECT_EQ(context.m_iRefs, 1);
    const std::string strSid = CookieOf(context.m_strSent);
    ASSERT_EQ(strSid.size(), 16u);
    EXPECT_NE(context.m_strSent.find("Set-Cookie: sid=" + strSid + "; Path=/admin; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos);
    EXPECT_NE(context.m_strSent.find("<title>Login Successful</title><meta http-equiv='refresh' content='1;url=users'/>"),
              std::string::npos);

    // An aborted task answers nothing and lets the link go.
    CRecordingContext aborted;
    ASSERT_TRUE(Post(aborted, "/admin/login", "password=x"));
    m_Hub.m_Scheduler.AbortAll();
    EXPECT_EQ(aborted.m_strSent, "");
    EXPECT_EQ(aborted.m_iRefs, 1);

    // A post without the field is answered at once.
    CRecordingContext missing;
    ASSERT_TRUE(Post(missing, "/admin/login", "redirect=users"));
    EXPECT_NE(missing.m_strSent.find("<h1>Error: Missing password</h1>"), std::string::npos);
    EXPECT_TRUE(m_Hub.m_Scheduler.m_Entries.empty());

    // On a TLS link the cookie is Secure too.
    CRecordingContext secure;
    secure.m_bSecure = true;
    ASSERT_TRUE(Post(secure, "/admin/login", "password=right+horse"));
    m_Hub.m_Scheduler.RunAll();
    EXPECT_NE(secure.m_strSent.find("; Path=/admin; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos);
}

TEST_F(AdminPagesTest, WrongPasswordsLockTheAddressOut)
{
    std::string strReply;
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(LogIn("password=wrong", &strReply), "");
        EXPECT_NE(strReply.find("Incorrect Administrator Password!"), std::string::npos);
        EXPECT_EQ(strReply.find("Set-Cookie"), std::string::npos);
    }
    // Locked out: the right password is answered as a wrong one.
    EXPECT_EQ(LogIn("password=right+horse", &strReply), "");
    EXPECT_NE(strReply.find("Incorrect Administrator Password!"), std::string::npos);
    // The old-password check counts and answers late like a login.
    CRecordingContext change;
    ASSERT_TRUE(Post(change, "/admin/password_change", "oldpass=right+horse&newpass1=a&newpass2=a"));
    EXPECT_EQ(change.m_strSent, "");
    m_Hub.m_Scheduler.RunAll();
    EXPECT_NE(change.m_strSent.find("Error: Incorrect old password"), std::string::npos);
}

TEST_F(AdminPagesTest, PagesNeedTheRequestsOwnLiveSession)
{
    CRecordingContext closed;
    ASSERT_TRUE(m_pExtension->OnGet(&closed, "/admin/edit_user?name=a", true));
    EXPECT_NE(closed.m_strSent.find("content='0;url=login_page?redirect=edit_user%3Fname%3Da'"), std::string::npos);
    CRecordingContext post;
    ASSERT_TRUE(Post(post, "/admin/set_user", "name=a"));
    EXPECT_NE(post.m_strSent.find("content='0;url=login_page'"), std::string::npos);
    // Outside the prefix or in another letter case: not this extension's.
    CRecordingContext other;
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/adminx", true));
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/admin?x=1", true));
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/admin/Main_Menu", true));
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/admin/no_such_page", true));
    EXPECT_EQ(other.m_strSent, "");

    const std::string strSid = LogIn("password=right+horse");
    ASSERT_FALSE(strSid.empty());
    CRecordingContext menu;
    menu.m_strCookie = "other=1; sid=" + strSid;
    ASSERT_TRUE(m_pExtension->OnGet(&menu, "/admin/main_menu", true));
    EXPECT_NE(menu.m_strSent.find("<title>Server Administration</title>"), std::string::npos);
    // A page of a later change is left to the hub (its 404).
    CRecordingContext later;
    later.m_strCookie = "sid=" + strSid;
    EXPECT_FALSE(m_pExtension->OnGet(&later, "/admin/users", true));

    // Logout ends the session for every link that presents it.
    CRecordingContext logout;
    logout.m_strCookie = "sid=" + strSid;
    ASSERT_TRUE(m_pExtension->OnGet(&logout, "/admin/logout", true));
    EXPECT_NE(logout.m_strSent.find("Set-Cookie: sid=; Path=/admin; HttpOnly; SameSite=Strict\r\n"), std::string::npos);
    CRecordingContext after;
    after.m_strCookie = "sid=" + strSid;
    ASSERT_TRUE(m_pExtension->OnGet(&after, "/admin/main_menu", true));
    EXPECT_NE(after.m_strSent.find("login_page?redirect=main_menu"), std::string::npos);
}

TEST_F(AdminPagesTest, LargeBodiesOnlyForTheirPathsOnALoggedInSameSiteRequest)
{
    const std::string strSid = LogIn("password=right+horse");
    ASSERT_FALSE(strSid.empty());
    struct SCase
    {
        const char* m_szUrl;
        int64_t m_llLength;
        bool m_bSession;
        const char* m_szOrigin;
        bool m_bAllowed;
    } cases[] = {
        {"/admin/upload_settings_file", 4194304, true, "", true},
        {"/admin/upload_settings_file", 4194305, true, "", false},
        {"/admin/software_file_content", 0x2000000, true, "http://server:12654", true},
        {"/admin/software_file_content", 0x2000001, true, "", false},
        {"/admin/set_server_authentication", 65536, true, "", true},
        {"/admin/set_server_authentication", 65537, true, "", false},
        {"/admin/set_user", 5000, true, "", false},
        {"/admin/upload_settings_file", 5000, false, "", false},
        {"/admin/upload_settings_file", 5000, true, "http://elsewhere:80", false},
        {"/user/upload", 5000, true, "", false},
    };
    for (const SCase& c : cases)
    {
        CRecordingContext context;
        if (c.m_bSession)
            context.m_strCookie = "sid=" + strSid;
        context.m_strOrigin = c.m_szOrigin;
        EXPECT_EQ(m_pExtension->AllowLargePostContent(&context, c.m_szUrl, c.m_llLength), c.m_bAllowed)
            << c.m_szUrl << " " << c.m_llLength;
    }
}

TEST_F(AdminPagesTest, PostsFromAnotherSiteAreRefused)
{
    struct SCase
    {
        const char* m_szOrigin;
        bool m_bRefused;
    } cases[] = {
        {"http://server:12654", false},
        {"https://SERVER:12654", false},
        {"http://server:1", true},
        {"http://elsewhere.example", true},
        {"null", true},
    };
    for (const SCase& c : cases)
    {
        CRecordingContext context;
        context.m_strOrigin = c.m_szOrigin;
        ASSERT_TRUE(Post(context, "/admin/password_change", "oldpass=x&newpass1=a&newpass2=b"));
        EXPECT_EQ(context.m_strSent.find("Error: Request refused") != std::string::npos, c.m_bRefused) << c.m_szOrigin;
    }
}
