// The page frame under "/admin" and the administrator's login, logout and
// password pages, with a recording link and a scheduler the test runs.

#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "web/admin/ServerAdminWebExtension.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Keeps its tasks until the test runs or aborts them.
class CHeldScheduler : public IScheduler
{
public:
    // The task pointer is kept as it was passed, with no reference taken here, so a task has to
    // stay alive until RunAll or AbortAll has called it or RemoveTasks has dropped its entry.
    struct SEntry
    {
        // In microseconds: the login test expects 500000 for its half second.
        int64_t m_llDelay;
        std::string m_strName;
        IScheduledTask* m_pTask;
    };
    // The scheduler is a plain member of the hub, so the counts are constants and a Release can
    // never end its life.
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    // Only records the call. The delay never elapses by itself, and the callbacks, the data
    // pointer and the last number are ignored, so RunAll and AbortAll reach a task solely through
    // its interface, with nullptr and 0 as its data.
    bool Schedule(int64_t llDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_TASK, PFN_SCHEDULED_TASK_ABORT,
                  void*, int32_t) override
    {
        m_Entries.push_back({llDelay, szName, pTask});
        return true;
    }
    bool RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    // Drops every entry of this task whatever its callback was, and returns how many there were.
    int RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK) override
    {
        return static_cast<int>(std::erase_if(m_Entries, [&](const SEntry& e) { return e.m_pTask == pTask; }));
    }
    int AbortAll() override
    {
        std::vector<SEntry> entries;
        // The list is emptied before the first call, so a task that schedules or removes something
        // from OnAborted changes the new list and not the one being walked.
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
    // Runs the tasks in the order they were scheduled, without regard to their delays, so a test
    // need not wait out the half second. What a task writes to bRearm is ignored: each entry runs
    // once.
    void RunAll()
    {
        std::vector<SEntry> entries;
        // As in AbortAll, a task scheduled from within Execute lands in the emptied list and waits
        // for the next RunAll.
        entries.swap(m_Entries);
        for (SEntry& entry : entries)
        {
            bool bRearm = false;
            entry.m_pTask->Execute(this, nullptr, 0, &bRearm);
        }
    }
    // The vector has no lock, so a test looks at it only while the check threads are idle, stopped
    // or held by the gate.
    std::vector<SEntry> m_Entries;
};

// Gives the extension the two services these tests watch, the scheduler and the table of failed
// logins, and leaves the rest to the null hub. Each test has a hub of its own, so failures add up
// within one test and never carry over to the next.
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
    // Taken and dropped on the password check threads too.
    int AddRef() override { return ++m_iRefs; }
    // Never deletes, as the contexts live on the stack of a test. The count starts at 1 for the
    // test itself: 2 means that a check or a task holds the link, and 1 again that it was let go.
    int Release() override { return --m_iRefs; }
    // Appends, so a reply sent in several pieces is compared as one text.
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

    std::atomic<int> m_iRefs{1};
    void* m_pSlot = nullptr;
    std::string m_strSent;
    // The origin cases are judged against this value, its port included.
    std::string m_strHost = "server:12654";
    std::string m_strCookie;
    std::string m_strOrigin;
    // The same for each context, so failed logins made on different links count against one
    // address.
    std::string m_strAddress = "192.0.2.1";
    bool m_bSecure = false;
};

// Takes the text between "Set-Cookie: sid=", which is 16 characters long, and the next semicolon:
// "Set-Cookie: sid=abc; Path=/admin" gives "abc". A reply without that header gives an empty
// string, which the tests read as no session.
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
        // The fixture's own reference, given back in TearDown.
        m_pExtension->AddRef();
        // The extension reaches the scheduler and the failures table through this hub, so it is
        // set before any request.
        m_pExtension->SetProtocolManagement(&m_Hub);
        // Sets the hash in memory only. The store has no main file name yet, so a test whose
        // password change must succeed has to name one first.
        ASSERT_TRUE(m_pExtension->GetSettingsStorage().m_AdminSettings.SetAdminPassword("right horse"));
    }
    void TearDown() override
    {
        // Stopped while the hub, a member of the fixture, still exists. One test has already
        // called Stop by then, so a second call must do no harm.
        m_pExtension->Stop();
        m_pExtension->Release();
    }
    // A post and the password check it handed over, if any.
    bool Post(CRecordingContext& context, const char* szUrl, const std::string& strBody)
    {
        const bool bTaken = PostOnly(context, szUrl, strBody);
        // The password is hashed on another thread. Without this wait the reply or the scheduled
        // task might not be there yet when the test looks for it.
        EXPECT_TRUE(m_pExtension->GetPasswordChecks().WaitUntilIdle(120000));
        return bTaken;
    }
    // Returns without waiting for the check, for tests that keep the check thread busy. The body
    // is often a temporary that ends with the calling statement, so a waiting check may only use
    // what was copied from it during OnPost.
    bool PostOnly(CRecordingContext& context, const char* szUrl, const std::string& strBody)
    {
        return m_pExtension->OnPost(&context, szUrl, reinterpret_cast<const uint8_t*>(strBody.data()),
                                    static_cast<int32_t>(strBody.size()));
    }
    // A login answered by the scheduler; the sid set, or empty.
    std::string LogIn(const std::string& strBody, std::string* pstrReply = nullptr)
    {
        CRecordingContext context;
        EXPECT_TRUE(Post(context, "/admin/login", strBody));
        // The check has only scheduled the answer by now; running the task sends it.
        m_Hub.m_Scheduler.RunAll();
        if (pstrReply)
            *pstrReply = context.m_strSent;
        // The context is about to leave the stack, so a reference still held here would point to a
        // dead object.
        EXPECT_EQ(context.m_iRefs.load(), 1);
        return CookieOf(context.m_strSent);
    }

    CLoginHub m_Hub;
    CServerAdminWebExtension* m_pExtension = nullptr;
};
} // namespace

TEST_F(AdminPagesTest, LoginIsAnsweredByItsTaskHalfASecondLater)
{
    CRecordingContext context;
    // Each plus sign decodes to a space, giving " right horse " with a blank at both ends. The
    // login still succeeds against "right horse", so the blanks around a password must not count.
    ASSERT_TRUE(Post(context, "/admin/login", "password=+right+horse+&redirect=users"));
    EXPECT_EQ(context.m_strSent, "");
    ASSERT_EQ(m_Hub.m_Scheduler.m_Entries.size(), 1u);
    EXPECT_EQ(m_Hub.m_Scheduler.m_Entries[0].m_llDelay, 500000);
    EXPECT_EQ(m_Hub.m_Scheduler.m_Entries[0].m_strName, "server admin login");
    // The task keeps the link until it has answered.
    EXPECT_EQ(context.m_iRefs.load(), 2);
    m_Hub.m_Scheduler.RunAll();
    EXPECT_EQ(context.m_iRefs.load(), 1);
    const std::string strSid = CookieOf(context.m_strSent);
    ASSERT_EQ(strSid.size(), 16u);
    EXPECT_NE(context.m_strSent.find("Set-Cookie: sid=" + strSid + "; Path=/admin; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos);
    // The redirect field of the post becomes the target of the refresh, one second after the page
    // is shown.
    EXPECT_NE(context.m_strSent.find("<title>Login Successful</title><meta http-equiv='refresh' content='1;url=users'/>"),
              std::string::npos);

    // An aborted task answers nothing and lets the link go.
    CRecordingContext aborted;
    // A wrong password is scheduled like a right one, so there is a task to abort.
    ASSERT_TRUE(Post(aborted, "/admin/login", "password=x"));
    m_Hub.m_Scheduler.AbortAll();
    EXPECT_EQ(aborted.m_strSent, "");
    EXPECT_EQ(aborted.m_iRefs.load(), 1);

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
    // Five failures match the default of SServerLimits::m_iLoginFailureLimit. The fifth still gets
    // the ordinary reply.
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
    // The old password is right and the new ones match, so the lockout is the only ground left for
    // refusing the change.
    ASSERT_TRUE(Post(change, "/admin/password_change", "oldpass=right+horse&newpass1=a&newpass2=a"));
    // The check is already idle here, so the refusal is waiting in the scheduler, whereas a
    // successful change answers without a task.
    EXPECT_EQ(change.m_strSent, "");
    m_Hub.m_Scheduler.RunAll();
    EXPECT_NE(change.m_strSent.find("Error: Incorrect old password"), std::string::npos);
}

TEST_F(AdminPagesTest, PagesNeedTheRequestsOwnLiveSession)
{
    CRecordingContext closed;
    ASSERT_TRUE(m_pExtension->OnGet(&closed, "/admin/edit_user?name=a", true));
    // The question mark and the equals sign are escaped as %3F and %3D, so the query of the wanted
    // page stays inside the redirect value and is not read as part of the login page's own.
    EXPECT_NE(closed.m_strSent.find("content='0;url=login_page?redirect=edit_user%3Fname%3Da'"), std::string::npos);
    CRecordingContext post;
    ASSERT_TRUE(Post(post, "/admin/set_user", "name=a"));
    // A post gets no redirect value: the refresh would fetch its address with a GET, without the
    // posted fields.
    EXPECT_NE(post.m_strSent.find("content='0;url=login_page'"), std::string::npos);
    // Outside the prefix or in another letter case: not this extension's.
    CRecordingContext other;
    // A false result leaves the request to others, so nothing may have been sent on the link by
    // then. The prefix must end at a slash: neither "/adminx" nor "/admin?x=1" counts as inside
    // it.
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/adminx", true));
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/admin?x=1", true));
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/admin/Main_Menu", true));
    EXPECT_FALSE(m_pExtension->OnGet(&other, "/admin/no_such_page", true));
    EXPECT_EQ(other.m_strSent, "");

    const std::string strSid = LogIn("password=right+horse");
    ASSERT_FALSE(strSid.empty());
    CRecordingContext menu;
    // The sid comes second here, so it has to be found among other cookies and not just at the
    // start of the header.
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
    // A browser replaces a cookie only when name and path match, so the emptied sid repeats the
    // path given at login.
    EXPECT_NE(logout.m_strSent.find("Set-Cookie: sid=; Path=/admin; HttpOnly; SameSite=Strict\r\n"), std::string::npos);
    CRecordingContext after;
    // Presents the old sid again, as a client that ignored the emptied cookie would: the session
    // itself must be gone on the server.
    after.m_strCookie = "sid=" + strSid;
    ASSERT_TRUE(m_pExtension->OnGet(&after, "/admin/main_menu", true));
    EXPECT_NE(after.m_strSent.find("login_page?redirect=main_menu"), std::string::npos);
}

TEST_F(AdminPagesTest, LargeBodiesOnlyForTheirPathsOnALoggedInSameSiteRequest)
{
    const std::string strSid = LogIn("password=right+horse");
    ASSERT_FALSE(strSid.empty());
    // The first six rows sit on both sides of a limit: 4194304 bytes (4 MiB) pass and 4194305 do
    // not, and likewise at 0x2000000 (32 MiB) and 65536 (64 KiB). The last four each break one
    // other condition: a path without a large limit, no session, a foreign origin, and a path
    // outside "/admin".
    struct SCase
    {
        const char* m_szUrl;
        // The 5000 of the last rows lies just above the 4096 bytes that
        // SServerLimits::m_iHttpBodyBytes takes by default without asking an extension, and far
        // below the large limits, so size is not what refuses them.
        int64_t m_llLength;
        bool m_bSession;
        // Compared with the context's host "server:12654": a foreign origin is refused even with a
        // live session.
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
        // The old password is wrong and the new ones differ, so even a row with an accepted origin
        // leaves the stored password as it was.
        ASSERT_TRUE(Post(context, "/admin/password_change", "oldpass=x&newpass1=a&newpass2=b"));
        // Only the refusal text is looked for; what else an accepted row gets is not this test's
        // concern.
        EXPECT_EQ(context.m_strSent.find("Error: Request refused") != std::string::npos, c.m_bRefused) << c.m_szOrigin;
    }
}

namespace
{
// Keeps a password check thread busy until opened.
class CGateCheck final : public IPasswordCheck
{
public:
    // Shared by the test and the check thread: the check sets m_bInside, the test sets m_bOpen,
    // both under m_Mutex. It lives on the test's stack and the check keeps a reference to it, so
    // the check must have finished before the test returns.
    struct SGate
    {
        std::mutex m_Mutex;
        std::condition_variable m_Changed;
        bool m_bInside = false;
        bool m_bOpen = false;
    };
    explicit CGateCheck(SGate& gate) : m_Gate(gate) {}
    // Reports that it has started, then blocks its thread. The wait releases the mutex, which lets
    // Open take it, and the condition is tested first, so a gate opened early does not block at
    // all.
    void Run() override
    {
        std::unique_lock<std::mutex> lock(m_Gate.m_Mutex);
        m_Gate.m_bInside = true;
        m_Gate.m_Changed.notify_all();
        m_Gate.m_Changed.wait(lock, [this] { return m_Gate.m_bOpen; });
    }
    // It holds no link, so there is nothing to let go.
    void Drop() override {}

private:
    SGate& m_Gate;
};

// Allows one check at a time and iWaiting more in the queue, then fills the single place with a
// gate check. From its return until Open, every submitted check has to wait or be refused.
void HoldTheOnlyCheckThread(CServerAdminWebExtension* pExtension, CGateCheck::SGate& gate, int32_t iWaiting)
{
    pExtension->GetPasswordChecks().SetLimits(1, iWaiting);
    std::unique_ptr<IPasswordCheck> pCheck = std::make_unique<CGateCheck>(gate);
    ASSERT_TRUE(pExtension->GetPasswordChecks().Submit(pCheck));
    std::unique_lock<std::mutex> lock(gate.m_Mutex);
    // Waits until the gate check is running. Returning earlier could leave it in the queue, where
    // it would take a waiting place and upset the counts the tests rely on.
    ASSERT_TRUE(gate.m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.m_bInside; }));
}

// The flag changes under the mutex, so the check cannot miss the wake-up between testing it and
// going to sleep.
void Open(CGateCheck::SGate& gate)
{
    std::lock_guard<std::mutex> lock(gate.m_Mutex);
    gate.m_bOpen = true;
    gate.m_Changed.notify_all();
}
} // namespace

TEST_F(AdminPagesTest, LoginsAndPasswordChangesWaitForACheckThreadWithoutHashingOnThePostingOne)
{
    // The change is saved to a file of this test's own.
    const std::string strFile = ::testing::TempDir() + "admin-pages-" + std::to_string(getpid()) + ".xml";
    CServerParamsStorage& storage = m_pExtension->GetSettingsStorage();
    // Without a main file name a save returns false, so the password change could not succeed. The
    // process id in the name keeps test runs at the same time apart.
    Utf8ToUtf16String(strFile, storage.m_wsMainFile);
    Utf8ToUtf16String(strFile + ".bak", storage.m_wsBackupFile);
    CGateCheck::SGate gate;
    HoldTheOnlyCheckThread(m_pExtension, gate, 4);
    // The post returns at once: its check waits for the busy thread, holding
    // the link; nothing is answered or scheduled yet.
    CRecordingContext login, change;
    ASSERT_TRUE(PostOnly(login, "/admin/login", "password=right+horse&redirect=users"));
    ASSERT_TRUE(PostOnly(change, "/admin/password_change", "oldpass=right+horse&newpass1=new+one&newpass2=new+one"));
    // The login and the change; the gate check is running and not counted as waiting.
    EXPECT_EQ(m_pExtension->GetPasswordChecks().GetWaitingCount(), 2);
    EXPECT_EQ(login.m_strSent, "");
    EXPECT_EQ(change.m_strSent, "");
    EXPECT_EQ(login.m_iRefs.load(), 2);
    EXPECT_EQ(change.m_iRefs.load(), 2);
    EXPECT_TRUE(m_Hub.m_Scheduler.m_Entries.empty());
    Open(gate);
    ASSERT_TRUE(m_pExtension->GetPasswordChecks().WaitUntilIdle(120000));
    // The login's answer is its delayed task, as before; the change answers
    // from the check thread once the new hash is stored.
    ASSERT_EQ(m_Hub.m_Scheduler.m_Entries.size(), 1u);
    EXPECT_EQ(m_Hub.m_Scheduler.m_Entries[0].m_llDelay, 500000);
    m_Hub.m_Scheduler.RunAll();
    // The login was posted before the change, so the old password must still open a session for
    // it.
    EXPECT_EQ(CookieOf(login.m_strSent).size(), 16u);
    EXPECT_NE(login.m_strSent.find("content='1;url=users'"), std::string::npos);
    EXPECT_NE(change.m_strSent.find("<title>Password Changed</title>"), std::string::npos);
    EXPECT_EQ(login.m_iRefs.load(), 1);
    EXPECT_EQ(change.m_iRefs.load(), 1);
    // Both directions are checked: the new password is stored and the old one no longer works. The
    // fields are read without the store's lock, which is possible because the checks are idle.
    EXPECT_TRUE(m_pExtension->GetSettingsStorage().m_AdminSettings.CheckAdminPassword("new one"));
    EXPECT_FALSE(m_pExtension->GetSettingsStorage().m_AdminSettings.CheckAdminPassword("right horse"));
    // The backup may not exist, since a first save has no earlier main file to keep. Removing a
    // missing file just fails, and the result is not used.
    std::remove(strFile.c_str());
    std::remove((strFile + ".bak").c_str());
}

TEST_F(AdminPagesTest, PastTheWaitingChecksALoginIsAnsweredBusyAtOnce)
{
    CGateCheck::SGate gate;
    // One check runs and one may wait: the first login takes the waiting place, so the second
    // login and the change are both over the limit.
    HoldTheOnlyCheckThread(m_pExtension, gate, 1);
    CRecordingContext waiting, refused, change;
    ASSERT_TRUE(PostOnly(waiting, "/admin/login", "password=right+horse"));
    ASSERT_TRUE(PostOnly(refused, "/admin/login", "password=right+horse"));
    ASSERT_TRUE(PostOnly(change, "/admin/password_change", "oldpass=a&newpass1=b&newpass2=b"));
    const std::string strBody = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
                                "<title>Error</title></head><body><h1>Error: Too many password checks at once, "
                                "please try again</h1></body></html>";
    const std::string strBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(strBody.size()) +
                                "\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                                "Pragma: no-cache\r\nRetry-After: 1\r\n\r\n" +
                                strBody;
    // The whole reply is compared, with the content length worked out from the body, so a change
    // to any header or to the text shows here. Logins and password changes get the same one.
    EXPECT_EQ(refused.m_strSent, strBusy);
    EXPECT_EQ(change.m_strSent, strBusy);
    // The link is let go although the gate is still closed: a refused check keeps nothing.
    EXPECT_EQ(refused.m_iRefs.load(), 1);
    // A refusal is no failed login: the address is not counted.
    EXPECT_FALSE(m_Hub.m_Failures.IsLockedOut("192.0.2.1"));
    EXPECT_EQ(waiting.m_strSent, "");
    Open(gate);
    ASSERT_TRUE(m_pExtension->GetPasswordChecks().WaitUntilIdle(120000));
    m_Hub.m_Scheduler.RunAll();
    // The login that had its place in the queue is still answered with a session, untouched by the
    // refusals after it.
    EXPECT_EQ(CookieOf(waiting.m_strSent).size(), 16u);
}

TEST_F(AdminPagesTest, AStopLetsTheLinksOfWaitingChecksGoUnanswered)
{
    CGateCheck::SGate gate;
    HoldTheOnlyCheckThread(m_pExtension, gate, 4);
    CRecordingContext login, change;
    ASSERT_TRUE(PostOnly(login, "/admin/login", "password=right+horse"));
    ASSERT_TRUE(PostOnly(change, "/admin/password_change", "oldpass=right+horse&newpass1=b&newpass2=b"));
    // The gate is opened from a second thread because this one will be inside Stop. The 50
    // milliseconds let Stop begin first: with the gate opened earlier, the two waiting checks
    // could run and the login would schedule its answer.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Open(gate);
    });
    m_pExtension->Stop();
    // The opener uses the gate on this stack, and a std::thread destroyed without being joined
    // ends the program.
    opener.join();
    EXPECT_EQ(login.m_strSent, "");
    EXPECT_EQ(change.m_strSent, "");
    // Unanswered must not mean still held: the dropped checks have to give up their references
    // too.
    EXPECT_EQ(login.m_iRefs.load(), 1);
    EXPECT_EQ(change.m_iRefs.load(), 1);
    EXPECT_TRUE(m_Hub.m_Scheduler.m_Entries.empty());
    // After the stop a post is refused busy, its link let go at once.
    CRecordingContext late;
    ASSERT_TRUE(PostOnly(late, "/admin/login", "password=right+horse"));
    EXPECT_NE(late.m_strSent.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos);
    EXPECT_EQ(late.m_iRefs.load(), 1);
}
