// The page frame under "/admin" and the administrator's own pages: login,
// main menu, logout and the password change.
//
// A request counts as logged in only when its own "sid" cookie names a live
// session (or it is the login or password change itself), so a logout or an
// expired session ends every link of that session at once. Cross-site posts
// are refused by the cookie's SameSite=Strict and by the Origin check below.

#include "web/admin/ServerAdminWebExtension.h"

#include "documents/XMLDocument.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/CustomTexts.h"
#include "messaging/handlers/MessagingHub.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "web/core/RelativeTargets.h"

#include <openssl/crypto.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace
{
// Every admin URL starts with this text, and it is also the Path of the session cookie, so a
// change here moves both the pages and the cookie.
constexpr char ADMIN_PREFIX[] = "/admin";
// Must equal the length of ADMIN_PREFIX without its terminator. SplitAdminUrl and OnGet cut URLs
// at this offset, so the two constants have to change together.
constexpr size_t ADMIN_PREFIX_LENGTH = 6;
constexpr int64_t LOGIN_ANSWER_DELAY_US = 500000;
// Each line carries its own CRLF, so the text can be dropped whole into a header block. An
// addition must end the same way, or it would run into the header after it.
constexpr char NO_CACHE_LINES[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
constexpr char HTML_HEAD_META[] = "<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";

// One row of the GET table. OnGet finds the row by path and then decides between running the
// handler and sending the browser to the login page.
struct SAdminGetPage
{
    // The part of the URL after "/admin", with its leading slash and without the query, compared
    // exactly and with case.
    const char* m_szPath;
    CServerAdminWebExtension::AdminGetPageHandler m_pfnHandler; // null: served by a later change
    // When false, the handler also runs without a session and has to cope with a byLoggedIn of 0.
    bool m_bNeedsLogin;
    // Shows without changing anything: a login may lead straight to it.
    bool m_bReadOnly;
};

// One row of the POST table. It has no read-only flag because a login leads on by a page refresh,
// which is a GET, so LoginTarget looks only at the GET table.
struct SAdminPostPage
{
    const char* m_szPath;
    CServerAdminWebExtension::AdminPostPageHandler m_pfnHandler;
    bool m_bNeedsLogin;
};

using C = CServerAdminWebExtension;

// The rows with a null handler need a login, so without a session they lead to the login page, and
// with one OnGet returns false. A new page that changes something must have false in the last
// column, or a login link could trigger it. That is why "/logout" and the delete, set and
// disconnect rows have it. Both "" and "/" are listed because "/admin" and "/admin/" split into
// different paths.
const SAdminGetPage kAdminGetPages[] = {
    {"", &C::OnGetRoot, false, true},
    {"/", &C::OnGetRoot, false, true},
    {"/main_menu", &C::OnGetMainMenu, true, true},
    {"/login_page", &C::OnGetLoginPage, false, true},
    {"/logout", &C::OnGetLogout, false, false},
    {"/change_password_page", &C::OnGetChangePasswordPage, false, true},
    {"/server_authentication", nullptr, true, true},
    {"/default_user_device_access_form", nullptr, true, true},
    {"/users", nullptr, true, true},
    {"/edit_user", nullptr, true, true},
    {"/delete_user", nullptr, true, false},
    {"/devices", nullptr, true, true},
    {"/edit_device", nullptr, true, true},
    {"/delete_device", nullptr, true, false},
    {"/default_device_access", nullptr, true, true},
    {"/edit_def_device_access", nullptr, true, true},
    {"/delete_def_device_access", nullptr, true, false},
    {"/default_user_access", nullptr, true, true},
    {"/edit_def_user_access", nullptr, true, true},
    {"/delete_def_user_access", nullptr, true, false},
    {"/user_device_access", nullptr, true, true},
    {"/edit_user_device_access", nullptr, true, true},
    {"/del_user_device_access", nullptr, true, false},
    {"/software_updates_list", nullptr, true, true},
    {"/upload_software_file", nullptr, true, true},
    {"/del_software_update_file", nullptr, true, false},
    {"/enable_software_updates", nullptr, true, false},
    {"/clients", nullptr, true, true},
    {"/files_and_folders", nullptr, true, true},
    {"/resource_limits", nullptr, true, true},
    {"/set_packets_pool_size", nullptr, true, false},
    {"/set_connection_pool_size", nullptr, true, false},
    {"/set_num_input_threads", nullptr, true, false},
    {"/connected_devices", nullptr, true, true},
    {"/ping_fcm_device", nullptr, true, false},
    {"/connected_users", nullptr, true, true},
    {"/connections", nullptr, true, true},
    {"/calls", nullptr, true, true},
    {"/latest_log_messages", nullptr, true, true},
    {"/configure_logging", nullptr, true, true},
    {"/latest_events", nullptr, true, true},
    {"/file_uploads", nullptr, true, true},
    {"/file_downloads", nullptr, true, true},
    {"/server_parameters.xml", nullptr, true, true},
    {"/server_parameters.xml.gz", nullptr, true, true},
    {"/backup_settings", nullptr, true, true},
    {"/traffic_summary", nullptr, true, true},
    {"/config_recordings", nullptr, true, true},
    {"/recordings_list", nullptr, true, true},
    {"/stop_recording", nullptr, true, false},
    {"/restart_server", nullptr, true, false},
    {"/disconnect_remote_clients", nullptr, true, false},
    {"/disconnect_recover_packets", nullptr, true, false},
    {"/remove_fcm_devices", nullptr, true, false},
    {"/ip", nullptr, true, true},
    {"/config_software_updates", nullptr, true, true},
    {"/sleep_management", nullptr, true, true},
    {"/edit_device_sleep", nullptr, true, true},
    {"/cancel_device_sleep", nullptr, true, false},
    {"/config_user_area", nullptr, true, true},
    {"/report_connections_state", nullptr, true, true},
    {"/report_recording_state", nullptr, true, true},
    {"/report_main_scheduler", nullptr, true, true},
    {"/report_storage_scheduler", nullptr, true, true},
    {"/report_sending_scheduler", nullptr, true, true},
    {"/device_backup_settings", nullptr, true, true},
    {"/edit_device_backup", nullptr, true, true},
    {"/cancel_device_backup", nullptr, true, false},
    {"/search", nullptr, true, true},
    {"/non-KZT-devices", nullptr, true, true},
    {"/edit_non_kzt_device", nullptr, true, true},
    {"/delete_non_kzt_device", nullptr, true, false},
    {"/virtual_devices", nullptr, true, true},
    {"/edit_new_virtual_device", nullptr, true, true},
    {"/delete_virtual_device", nullptr, true, false},
    {"/virtual_device_input_streams", nullptr, true, true},
    {"/edit_virtual_device_input_stream", nullptr, true, true},
    {"/delete_virtual_device_input_stream", nullptr, true, false},
    {"/virtual_networks", nullptr, true, true},
    {"/delete_virtual_network", nullptr, true, false},
    {"/edit_virtual_network", nullptr, true, true},
    {"/delete_device_from_network", nullptr, true, false},
};

// The rows open without a session are the root, which just leads to the main menu, and the two
// posts that prove themselves with a password: "/login" and "/password_change".
const SAdminPostPage kAdminPostPages[] = {
    {"", &C::OnPostRoot, false},
    {"/", &C::OnPostRoot, false},
    {"/login", &C::OnPostLogin, false},
    {"/password_change", &C::OnPostPasswordChange, false},
    {"/set_default_user_device_access", nullptr, true},
    {"/set_user", nullptr, true},
    {"/set_device", nullptr, true},
    {"/set_default_device_access_level", nullptr, true},
    {"/set_default_user_access_level", nullptr, true},
    {"/set_user_device_access_level", nullptr, true},
    {"/software_file_content", nullptr, true},
    {"/set_client_options", nullptr, true},
    {"/set_logging_params", nullptr, true},
    {"/upload_settings_file", nullptr, true},
    {"/set_recording_params", nullptr, true},
    {"/set_swupdate_params", nullptr, true},
    {"/set_device_sleep_action", nullptr, true},
    {"/set_server_authentication", nullptr, true},
    {"/configure_user_area", nullptr, true},
    {"/set_device_backup_attributes", nullptr, true},
    {"/set_non_kzt_device", nullptr, true},
    {"/set_new_virtual_device", nullptr, true},
    {"/set_virtual_device_input_stream", nullptr, true},
    {"/add_virtual_network", nullptr, true},
    {"/rename_virtual_network", nullptr, true},
    {"/add_device_to_network", nullptr, true},
};

// A path whose post may carry a large body, with the largest length in bytes that
// AllowLargePostContent lets through.
struct SLargeBodyPath
{
    const char* m_szPath;
    int64_t m_llLargest;
};
// The limits are 33554432 bytes (32 MiB), 4194304 bytes (4 MiB) and 65536 bytes (64 KiB). Each
// path must be spelled as in kAdminPostPages, since both tables are matched against the same split
// path.
const SLargeBodyPath kLargeBodyPaths[] = {
    {"/software_file_content", 0x2000000},
    {"/upload_settings_file", 0x400000},
    {"/set_server_authentication", 0x10000},
};

// Indexed by the hub's storage state, 0 to 6. OnGetMainMenu turns a number outside that range into
// 0, so a new name here needs its upper bound raised too.
const char* const kStorageStateNames[] = {"Unknown", "OK", "Read Only", "Full", "Limited", "Faulty", "Missing"};

// The path after "/admin" and before '?', and the query; false when the URL
// is not under the prefix.
bool SplitAdminUrl(const std::string& url, std::string& strPath, CURLParametersMap& query)
{
    TRACE_FRAME("SAWE::SAU");
    // A URL shorter than the prefix also compares unequal, so the index and the search below stay
    // within the text.
    if (url.compare(0, ADMIN_PREFIX_LENGTH, ADMIN_PREFIX) != 0)
        return false;
    // The prefix has to end at a path boundary; otherwise "/administrator" would be split into the
    // path "istrator".
    if (url.size() > ADMIN_PREFIX_LENGTH && url[ADMIN_PREFIX_LENGTH] != '/')
        return false;
    const size_t uiQuery = url.find('?', ADMIN_PREFIX_LENGTH);
    // For "/admin/users?id=3" the '?' is at 12, so 12 - 6 = 6 characters from offset 6 give
    // "/users". Without a '?' the rest of the URL is the path, and for plain "/admin" that is the
    // empty string.
    strPath = url.substr(ADMIN_PREFIX_LENGTH, uiQuery == std::string::npos ? std::string::npos
                                                                             : uiQuery - ADMIN_PREFIX_LENGTH);
    // Only the text behind the '?' is parsed: in "/admin/users?id=3", of 17 characters, that is 17
    // - 12 - 1 = 4, "id=3". With no '?' the caller's map is left as it came.
    if (uiQuery != std::string::npos)
        query.FromBuffer(url.c_str() + uiQuery + 1, static_cast<int32_t>(url.size() - uiQuery - 1));
    return true;
}

// Returns a pointer into the constant table, so the caller neither frees it nor has to worry about
// its lifetime. Null means the path is not an administration page.
const SAdminGetPage* FindGetPage(const std::string& strPath)
{
    for (const SAdminGetPage& page : kAdminGetPages)
    {
        // The whole string must match: "/users/" or "/Users" does not find "/users".
        if (strPath == page.m_szPath)
            return &page;
    }
    return nullptr;
}

// The counterpart of FindGetPage for posts. The two tables are separate, so a path known for GET
// is unknown for POST unless it is listed in both.
const SAdminPostPage* FindPostPage(const std::string& strPath)
{
    for (const SAdminPostPage& page : kAdminPostPages)
    {
        if (strPath == page.m_szPath)
            return &page;
    }
    return nullptr;
}

// Takes its argument by value because EscapeXMLText changes the string in place. Text that does
// not come from a literal goes through here before it is put into a page.
std::string Escaped(std::string strText)
{
    TRACE_FRAME("AP::E");
    EscapeXMLText(strText);
    return strText;
}

// A login's "redirect" must name a page: an empty one is not followed.
bool IsSafeRedirect(const std::string& strTarget)
{
    TRACE_FRAME("AP::ISR");
    return !strTarget.empty() && IsSafeRelativeTarget(strTarget);
}

// Where a successful login leads: a read-only page of the table, else the
// main menu.
std::string LoginTarget(const std::string& strRedirect)
{
    TRACE_FRAME("SAWE::LT");
    // The target comes from the login form, so it is judged before it is taken apart; a refused or
    // empty one ends at the main menu.
    if (!IsSafeRedirect(strRedirect))
        return "main_menu";
    // Query and fragment are cut off only for the table lookup. The string returned at the end
    // still has them, so "edit_user?id=3" opens the right user after the login.
    std::string strPath = strRedirect.substr(0, strRedirect.find_first_of("?#"));
    // Brings the accepted spellings to the form used in the table: "/admin/users" loses its first
    // 6 characters and "users" gains a slash, so both become "/users".
    if (strPath.compare(0, 7, "/admin/") == 0)
        strPath.erase(0, 6);
    else if (strPath.empty() || strPath[0] != '/')
        strPath.insert(0, "/");
    const SAdminGetPage* pPage = FindGetPage(strPath);
    // An unknown page, or one that changes something such as "logout", is replaced by the main
    // menu. The root is left out as well, since its page would only redirect there once more.
    if (!pPage || !pPage->m_bReadOnly || strPath == "/" || strPath.empty())
        return "main_menu";
    return strRedirect;
}

// The host and port of an Origin value ("scheme://host[:port]").
std::string OriginHost(const char* szOrigin)
{
    TRACE_FRAME("AP::OH");
    const std::string strOrigin = szOrigin;
    const size_t uiScheme = strOrigin.find("://");
    // Browsers send the word "null" as Origin for pages without one of their own. It has no "://",
    // so the result is empty, and IsCrossOriginPost refuses an empty host.
    if (uiScheme == std::string::npos)
        return std::string();
    return strOrigin.substr(uiScheme + 3, strOrigin.find('/', uiScheme + 3) - (uiScheme + 3));
}

// Host names do not depend on case, so both sides are lowered for the comparison. A port takes
// part as plain text: "host:8443" and "host" are different.
bool SameHostText(const std::string& strA, const std::string& strB)
{
    TRACE_FRAME("AP::SHT");
    // The sizes must be compared first, because std::equal with three iterators reads as many
    // characters from strB as strA has. The casts keep negative char values away from tolower, for
    // which they are undefined.
    return strA.size() == strB.size() &&
           std::equal(strA.begin(), strA.end(), strB.begin(),
                      [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)); });
}

// A post is refused when it comes from a page of another site: its Origin,
// when it has one, must name the host the request went to.
bool IsCrossOriginPost(IWebServerExtContext* pContext)
{
    TRACE_FRAME("SAWE::ICOP");
    const char* szOrigin = pContext->GetOriginHeader();
    if (!szOrigin || !*szOrigin)
        return false;
    const char* szHost = pContext->GetHostHeader();
    const std::string strOriginHost = OriginHost(szOrigin);
    // Once an Origin is present, doubt counts against the post: an Origin that cannot be read and
    // a missing Host header are both refused.
    return strOriginHost.empty() || !szHost || !SameHostText(strOriginHost, szHost);
}

// Begins with "; " so that it can follow the Path attribute directly. Secure is added only on a
// secure link, since a browser does not keep a Secure cookie that arrives over plain HTTP, and the
// login would then not last.
std::string CookieFlags(IWebServerExtContext* pContext)
{
    TRACE_FRAME("AP::CF");
    return pContext->IsSecureLink() ? "; HttpOnly; SameSite=Strict; Secure" : "; HttpOnly; SameSite=Strict";
}

// "HTTP/1.1 200 OK" with the type, the length, the no-cache lines unless
// caching is allowed, the extra header lines, then the body.
std::string BuildOkReply(const char* szType, bool bAllowCaching, const std::string& strExtraLines,
                         const std::string& strBody, bool bSendBody)
{
    TRACE_FRAME("AP::BOR");
    // The length is that of the full body even when the body is held back, so a reply without one
    // has the same headers as the full reply. The extra lines must each end in CRLF, because the
    // blank line that closes the header block comes right after them.
    std::string strReply = FormatToString("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s%s\r\n",
                                          szType, static_cast<int>(strBody.size()), bAllowCaching ? "" : NO_CACHE_LINES,
                                          strExtraLines.c_str());
    // Appended outside the format call, so a percent sign in the page is not taken for a
    // conversion.
    if (bSendBody)
        strReply += strBody;
    return strReply;
}

// The usual way out for a page that needs no header lines of its own. It finishes the reply with
// EndReply, so a handler must send nothing after it, and its result is that of SendData.
bool SendPage(IWebServerExtContext* pContext, const std::string& strBody, bool bSendBody, bool bAllowCaching = false)
{
    TRACE_FRAME("AP::SP");
    const std::string strReply = BuildOkReply("text/html", bAllowCaching, std::string(), strBody, bSendBody);
    const bool bSent = pContext->SendData(strReply.data(), static_cast<int32_t>(strReply.size()));
    pContext->EndReply();
    return bSent;
}

// A null message counts as an empty one. Only the body is built here: SendErrorPage sends it at
// once with status 200, while FinishPasswordChange sends it delayed.
std::string ErrorPageBody(const char* szMessage)
{
    TRACE_FRAME("AP::EPB");
    return FormatToString("<html><head>%s<title>Error</title></head><body><h1>Error: %s</h1></body></html>",
                          HTML_HEAD_META, Escaped(szMessage ? szMessage : "").c_str());
}

// The browser shows the heading for one second and then moves to the target. Only the target is
// escaped, so title and heading must be plain literals without markup.
std::string RefreshPageBody(const char* szTitle, const std::string& strTarget, const char* szHeading)
{
    TRACE_FRAME("AP::RPB");
    return FormatToString("<html><head>%s<title>%s</title><meta http-equiv='refresh' content='1;url=%s'/>"
                          "<style>h1 { text-align: center; }</style></head><body><h1>%s</h1></body></html>",
                          HTML_HEAD_META, szTitle, Escaped(strTarget).c_str(), szHeading);
}

// The result of Get is dropped, so a missing field looks like an empty one here. Callers that must
// tell the two apart, as for the passwords, call Get themselves.
std::string FormValue(const CURLParametersMap& form, const char* szName)
{
    TRACE_FRAME("AP::FV");
    std::string strValue;
    form.Get(szName, strValue);
    return strValue;
}

// One delayed answer: the reply is ready when the task is made and goes out
// when it runs; the context keeps the link alive meanwhile.
struct SLoginDelayTask final : public IScheduledTask
{
    // Counts the context for the life of the task; End gives the count back. The task has to be
    // made with new, because it deletes itself.
    SLoginDelayTask(IWebServerExtContext* pContext, std::string&& strReply)
        : m_pContext(pContext), m_strReply(std::move(strReply))
    {
        m_pContext->AddRef();
    }
    // ScheduleDelayedAnswer also calls this directly with null arguments when there is no
    // scheduler, so the parameters must stay unused.
    void Execute(IScheduler*, void*, int32_t, bool*) override
    {
        TRACE_FRAME("LDT::E");
        m_pContext->SendData(m_strReply.data(), static_cast<int32_t>(m_strReply.size()));
        m_pContext->EndReply();
        End();
    }
    // The reply is not sent here, but the context still has to be released, or the link's objects
    // would stay in memory.
    void OnAborted(IScheduler*, void*, int32_t) override
    {
        TRACE_FRAME("LDT::OA");
        End();
    }
    // Called exactly once, as the last step of either Execute or OnAborted. The context is
    // released first because its pointer lies in the object being deleted, and no member may be
    // touched afterwards.
    void End()
    {
        m_pContext->Release();
        delete this;
    }
    IWebServerExtContext* m_pContext;
    std::string m_strReply;
};

// A check holds the link's context from the post until it has answered or
// been dropped; a link closed meanwhile keeps its objects until then, and
// what is sent to it is lost.
class CAdminPasswordCheck : public IPasswordCheck
{
public:
    // The count taken here and returned in the destructor lets the check run on another thread
    // after the handler that made it has returned.
    CAdminPasswordCheck(CServerAdminWebExtension* pExtension, IWebServerExtContext* pContext)
        : m_pExtension(pExtension), m_pContext(pContext)
    {
        m_pContext->AddRef();
    }
    ~CAdminPasswordCheck() override { m_pContext->Release(); }
    // Nothing to do: the destructors release the context and wipe the passwords. A dropped check
    // sends no reply.
    void Drop() override {}

protected:
    // OPENSSL_cleanse is used because a plain memset on a string about to be destroyed may be
    // removed by the optimizer.
    static void Wipe(std::string& strText) { OPENSSL_cleanse(strText.data(), strText.size()); }

    // A plain pointer that is not counted, so the extension has to outlive its checks: Run calls
    // back into it.
    CServerAdminWebExtension* m_pExtension;
    IWebServerExtContext* m_pContext;  // counted
};

// Carries one login from the polling thread to a password check thread. It keeps everything
// AnswerLogin needs besides the context, including the cookie flags, which OnPostLogin worked out
// while it handled the request.
class CAdminLoginCheck final : public CAdminPasswordCheck
{
public:
    CAdminLoginCheck(CServerAdminWebExtension* pExtension, IWebServerExtContext* pContext, std::string&& strPassword,
                     std::string strRedirect, std::string strCookieFlags)
        : CAdminPasswordCheck(pExtension, pContext), m_strPassword(std::move(strPassword)),
          m_strRedirect(std::move(strRedirect)), m_strCookieFlags(std::move(strCookieFlags))
    {
    }
    ~CAdminLoginCheck() override { Wipe(m_strPassword); }
    void Run() override
    {
        TRACE_FRAME("ALC::R");
        // Passes false for the lockout because OnPostLogin hands in a check only for an address
        // that was not locked out; AnswerLogin looks again itself.
        m_pExtension->AnswerLogin(m_pContext, false, m_strPassword, m_strRedirect, m_strCookieFlags);
    }

private:
    std::string m_strPassword;
    std::string m_strRedirect;
    std::string m_strCookieFlags;
};

// The same handover for a password change. Both passwords stay in the object until
// FinishPasswordChange has returned, and the destructor then wipes them.
class CPasswordChangeCheck final : public CAdminPasswordCheck
{
public:
    CPasswordChangeCheck(CServerAdminWebExtension* pExtension, IWebServerExtContext* pContext, std::string&& strOld,
                         std::string&& strNew)
        : CAdminPasswordCheck(pExtension, pContext), m_strOld(std::move(strOld)), m_strNew(std::move(strNew))
    {
    }
    ~CPasswordChangeCheck() override
    {
        Wipe(m_strOld);
        Wipe(m_strNew);
    }
    void Run() override
    {
        TRACE_FRAME("PCC::R");
        m_pExtension->FinishPasswordChange(m_pContext, m_strOld, m_strNew);
    }

private:
    std::string m_strOld;
    std::string m_strNew;
};

// Every password check thread busy and the queue full: refused at once, the
// password unlooked at.
bool SendBusyReply(IWebServerExtContext* pContext)
{
    TRACE_FRAME("AP::SBR");
    const std::string strBody = ErrorPageBody("Too many password checks at once, please try again");
    // Put together by hand because BuildOkReply always writes status 200. The header block must
    // end with the empty line after Retry-After, before the body is added.
    const std::string strReply =
        FormatToString("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: %d\r\n%s"
                       "Retry-After: 1\r\n\r\n",
                       static_cast<int>(strBody.size()), NO_CACHE_LINES) +
        strBody;
    const bool bSent = pContext->SendData(strReply.data(), static_cast<int32_t>(strReply.size()));
    pContext->EndReply();
    return bSent;
}

// Kernel name, release and machine type as uname reports them, or "Unknown" if the call fails. The
// caller escapes the text for the page.
std::string OperatingSystemText()
{
    TRACE_FRAME("AP::OST");
    struct utsname name = {};
    if (uname(&name) != 0)
        return "Unknown";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

// Lets the custom texts replace a built-in one. The default is used when there is no table, no
// such element, or no text to be had from it. The result is not escaped yet.
std::string CustomText(CCustomTexts* pCustomTexts, const char16_t* wszName, const char* szDefault)
{
    TRACE_FRAME("AP::CT");
    if (pCustomTexts)
    {
        CXMLElement element = pCustomTexts->GetCustomTextsElement().GetChild(wszName);
        std::string strText;
        if (element.IsValid() && element.GetTextUtf8(strText))
            return strText;
    }
    return szDefault;
}
} // namespace

// ---- Frame ----

bool CServerAdminWebExtension::OnGet(IWebServerExtContext* pContext, const std::string& url, bool bSendBody)
{
    TRACE_FRAME("SAWE::OG");
    std::string strPath;
    CURLParametersMap query;
    // False from here means the URL was not handled and nothing has been sent; the same goes for a
    // path missing from the table.
    if (!pContext || !SplitAdminUrl(url, strPath, query))
        return false;
    const SAdminGetPage* pPage = FindGetPage(strPath);
    if (!pPage)
        return false;
    uint8_t byLoggedIn = 0;
    // Done for open pages too, since the handlers take the login state as an argument. It also
    // refreshes a live session, so each request for a listed page does that.
    CheckSessionCookie(pContext, byLoggedIn);
    // The null test comes before the call and stops the && there, so a row without a handler
    // returns false instead of calling through a null pointer.
    if (byLoggedIn || !pPage->m_bNeedsLogin)
        return pPage->m_pfnHandler && (this->*pPage->m_pfnHandler)(byLoggedIn, pContext, strPath, query, bSendBody);
    // Keeps the wanted page and its query relative to "/admin/": "/admin/users?id=3" gives
    // "users?id=3". The size test is needed because substr throws when its start lies beyond the
    // end, as it would for plain "/admin".
    std::string strTarget = url.size() > ADMIN_PREFIX_LENGTH + 1 ? url.substr(ADMIN_PREFIX_LENGTH + 1) : std::string();
    // Without the encoding, the second parameter in "edit_user?a=1&b=2" would be read as a
    // parameter of the login page and be lost from the target.
    UrlEncodeInPlace(strTarget);
    return SendRedirectPage(pContext, 0, ("login_page?redirect=" + strTarget).c_str());
}

bool CServerAdminWebExtension::OnPost(IWebServerExtContext* pContext, const std::string& url, const uint8_t* pBody,
                                      int32_t iLength)
{
    TRACE_FRAME("SAWE::OP");
    std::string strPath;
    CURLParametersMap query;
    if (!pContext || !SplitAdminUrl(url, strPath, query))
        return false;
    const SAdminPostPage* pPage = FindPostPage(strPath);
    if (!pPage)
        return false;
    // Comes before the session check, so a refused post does not refresh the session, and it
    // covers the posts that need no login as well. Only the path is logged, not the query.
    if (IsCrossOriginPost(pContext))
    {
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Administration post from another site refused: %s",
                     strPath.c_str());
        return SendErrorPage(pContext, "Request refused");
    }
    uint8_t byLoggedIn = 0;
    CheckSessionCookie(pContext, byLoggedIn);
    if (byLoggedIn || !pPage->m_bNeedsLogin)
        return pPage->m_pfnHandler &&
               (this->*pPage->m_pfnHandler)(byLoggedIn, pContext, strPath, query, pBody, iLength);
    // Carries no redirect target: the posted body is gone by then, and the pages behind these
    // posts are not GET pages that could be opened instead.
    return SendRedirectPage(pContext, 0, "login_page");
}

// Decides by path, session, origin and length whether a large post is accepted. False is the
// answer for every path outside kLargeBodyPaths, whatever its length.
bool CServerAdminWebExtension::AllowLargePostContent(IWebServerExtContext* pContext, const std::string& url,
                                                     int64_t llLength)
{
    TRACE_FRAME("SAWE::ALPC");
    std::string strPath;
    CURLParametersMap query;
    if (!pContext || !SplitAdminUrl(url, strPath, query))
        return false;
    // Only a request that carries a live session may send a large body.
    uint8_t byLoggedIn = 0;
    CheckSessionCookie(pContext, byLoggedIn);
    if (!byLoggedIn || IsCrossOriginPost(pContext))
        return false;
    for (const SLargeBodyPath& entry : kLargeBodyPaths)
    {
        // The first matching row settles it, and the limit itself is still allowed: for
        // "/set_server_authentication" 65536 bytes pass and 65537 do not.
        if (strPath == entry.m_szPath)
            return llLength <= entry.m_llLargest;
    }
    return false;
}

// Only ever sets byLoggedIn to 1 and never clears it, so the caller must start with 0. A missing
// cookie header, a missing or empty "sid" and an unknown session all leave it as it was.
void CServerAdminWebExtension::CheckSessionCookie(IWebServerExtContext* pContext, uint8_t& byLoggedIn)
{
    TRACE_FRAME("SAWE::CSC");
    const char* szCookie = pContext->GetCookieHeader();
    if (!szCookie || !*szCookie)
        return;
    CBasicStringMap cookies;
    cookies.FromCookieHeader(szCookie, static_cast<int32_t>(strlen(szCookie)));
    std::string strID;
    // OnGetLogout overwrites the cookie with an empty "sid", which the browser may send back; the
    // empty test turns that away before the session table is asked.
    if (cookies.Get("sid", strID) && !strID.empty() && m_AdminSessions.RefreshCookie(strID))
        byLoggedIn = 1;
}

bool CServerAdminWebExtension::SendErrorPage(IWebServerExtContext* pContext, const char* szMessage)
{
    TRACE_FRAME("SAWE::SEP");
    return SendPage(pContext, ErrorPageBody(szMessage), true);
}

// Redirects through a refresh tag in an ordinary 200 page, not through a 3xx status. With 0
// seconds the browser moves on at once. A null URL is taken as an empty one.
bool CServerAdminWebExtension::SendRedirectPage(IWebServerExtContext* pContext, int32_t iSeconds, const char* szUrl)
{
    TRACE_FRAME("SAWE::SRP");
    const std::string strBody = FormatToString(
        "<html><head>%s<title>Redirect</title><meta http-equiv='refresh' content='%d;url=%s'/></head><body>"
        "<p>Redirecting</p></body></html>",
        HTML_HEAD_META, iSeconds, Escaped(szUrl ? szUrl : "").c_str());
    return SendPage(pContext, strBody, true);
}

bool CServerAdminWebExtension::CheckStoredAdminPassword(const std::string& strPassword)
{
    TRACE_FRAME("SAWE::CSAP");
    // The stored hash is copied under the lock and compared after the lock is gone, so the slow
    // password hash does not hold up other users of the settings.
    WideString wsStoredHash;
    {
        CMutualExclusionLock lock(m_SettingsStorage.m_Mutex);
        wsStoredHash = m_SettingsStorage.m_AdminSettings.m_wsAdminPasswordHash;
    }
    return SServerAdminSettings::CheckAdminPasswordHash(wsStoredHash, strPassword);
}

// Prefers the table offered by the hub and falls back to the extension's own one when there is no
// hub or the hub has none. It is asked for anew each time, so the choice follows the hub's present
// state.
CLoginFailures& CServerAdminWebExtension::GetLoginFailures()
{
    TRACE_FRAME("SAWE::GLF");
    IMessagingHub* pHub = GetProtocolManagement();
    CLoginFailures* pShared = pHub ? pHub->GetLoginFailuresTable() : nullptr;
    return pShared ? *pShared : m_OwnLoginFailures;
}

// Holds back a login answer without blocking the calling thread. The sending scheduler is tried
// first, then the main one; with neither, the answer goes out immediately.
bool CServerAdminWebExtension::ScheduleDelayedAnswer(IWebServerExtContext* pContext, std::string&& strReply)
{
    TRACE_FRAME("SAWE::SDA");
    auto* pTask = new SLoginDelayTask(pContext, std::move(strReply));
    IMessagingHub* pHub = GetProtocolManagement();
    IScheduler* pScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
    if (!pScheduler && pHub)
        pScheduler = pHub->GetMainScheduler();
    if (!pScheduler)
    {
        // Execute deletes the task, so pTask must not be used after this line.
        pTask->Execute(nullptr, nullptr, 0, nullptr);
        return true;
    }
    return pScheduler->Schedule(LOGIN_ANSWER_DELAY_US, "server admin login", pTask, nullptr, nullptr, nullptr, 0);
}

// ---- Pages ----

bool CServerAdminWebExtension::OnGetRoot(uint8_t&, IWebServerExtContext* pContext, const std::string&,
                                         const CURLParametersMap&, bool)
{
    TRACE_FRAME("SAWE::OGR");
    // The path is absolute because a browser at "/admin" would resolve a relative "main_menu" to
    // "/main_menu", outside the administration pages.
    return SendRedirectPage(pContext, 0, "/admin/main_menu");
}

bool CServerAdminWebExtension::OnPostRoot(uint8_t& byLoggedIn, IWebServerExtContext* pContext,
                                          const std::string& strPath, const CURLParametersMap& query, const uint8_t*,
                                          int32_t)
{
    TRACE_FRAME("SAWE::OPR");
    // The posted body is ignored; the browser is led to the main menu by the same page as for a
    // GET.
    return OnGetRoot(byLoggedIn, pContext, strPath, query, true);
}

bool CServerAdminWebExtension::OnGetLoginPage(uint8_t&, IWebServerExtContext* pContext, const std::string&,
                                              const CURLParametersMap& query, bool bSendBody)
{
    TRACE_FRAME("SAWE::OGLP");
    // The target only travels through the form as a hidden field. LoginTarget decides whether it
    // is followed, once the password has been accepted.
    return SendLoginPage(pContext, FormValue(query, "redirect"), bSendBody);
}

bool CServerAdminWebExtension::SendLoginPage(IWebServerExtContext* pContext, const std::string& redirect,
                                             bool bSendBody)
{
    TRACE_FRAME("SAWE::SLP");
    // The doubled percent signs come out as single ones, since this is a format string. The box is
    // centred sideways by moving it back half its width: 400px wide, so a left margin of -200px.
    // The field names "password" and "redirect" must match those read in OnPostLogin.
    const std::string strBody = FormatToString(
        "<html><head>%s<title>Server Administration Login</title><style>div.center-div { height: 100px; width: 400px; "
        "position: absolute; top: 50%%; left: 50%%; margin-top: -100px; margin-left: -200px; }</style></head><body>"
        "<div class='center-div'><h1>Server Administrator Login</h1><br/><form name='input' action='login' "
        "method='post'><input type='hidden' name='redirect' value='%s'/>Password: <input type='password' "
        "name='password'/> <input type='submit' value='Login'/></form></div></body></html>",
        HTML_HEAD_META, Escaped(redirect).c_str());
    return SendPage(pContext, strBody, bSendBody);
}

bool CServerAdminWebExtension::OnPostLogin(uint8_t&, IWebServerExtContext* pContext, const std::string&,
                                           const CURLParametersMap&, const uint8_t* pBody, int32_t iLength)
{
    TRACE_FRAME("SAWE::OPL");
    CURLParametersMap form;
    // A post without a body leaves the form empty and so ends in the "Missing password" page
    // below.
    if (pBody && iLength > 0)
        form.FromBuffer(reinterpret_cast<const char*>(pBody), iLength);
    std::string strPassword;
    if (!form.Get("password", strPassword))
        return SendErrorPage(pContext, "Missing password");
    // OnPostPasswordChange trims in the same way before the hash is made. If only one of them did,
    // a password typed with blanks around it could no longer be matched.
    TrimString(strPassword);
    std::string strRedirect = FormValue(form, "redirect");
    // "disconnect_" has 11 characters, so a target such as "disconnect_remote_clients" becomes the
    // main menu. LoginTarget would refuse it after a successful login, but the failure branch of
    // AnswerLogin does not consult the page table, so it has to be replaced here.
    if (strRedirect.empty() || (strRedirect.size() >= 12 && strRedirect.compare(0, 11, "disconnect_") == 0))
        strRedirect = "main_menu";
    const std::string strAddress = pContext->GetRemoteAddress();
    // A locked-out address fails unchecked: no hash, no place taken.
    if (GetLoginFailures().IsLockedOut(strAddress))
    {
        // The empty password is never looked at, because the lockout flag is already set, and no
        // cookie flags are needed, because a failure sets no cookie.
        AnswerLogin(pContext, true, std::string(), strRedirect, std::string());
        return true;
    }
    // The hash goes to the password check threads; the polling thread goes
    // back to its links. The check answers the link itself.
    std::unique_ptr<IPasswordCheck> pCheck =
        std::make_unique<CAdminLoginCheck>(this, pContext, std::move(strPassword), strRedirect, CookieFlags(pContext));
    // True means the answer is still to come from the check, so nothing may be sent here.
    // Otherwise, a check still held by pCheck is destroyed on return, which wipes the password and
    // releases the context.
    if (m_PasswordChecks.Submit(pCheck))
        return true;
    return SendBusyReply(pContext);
}

// Ends every login, good or bad. It runs on a password check thread for a real check and directly
// in OnPostLogin for a locked-out address, and it answers through ScheduleDelayedAnswer in all
// cases.
void CServerAdminWebExtension::AnswerLogin(IWebServerExtContext* pContext, bool bLockedOut,
                                           const std::string& strPassword, const std::string& strRedirect,
                                           const std::string& strCookieFlags)
{
    TRACE_FRAME("SAWE::AL");
    const std::string strAddress = pContext->GetRemoteAddress();
    CLoginFailures& failures = GetLoginFailures();
    // Looked at again: the address may have been locked out while this
    // check waited its turn.
    bLockedOut = bLockedOut || failures.IsLockedOut(strAddress);
    // The && keeps a locked-out address from costing a password hash.
    const bool bAccepted = !bLockedOut && CheckStoredAdminPassword(strPassword);
    std::string strID;
    // A login succeeds only if a session could be created as well; strID is then the value for the
    // cookie.
    if (bAccepted && m_AdminSessions.CreateCookie(strID))
    {
        failures.RecordSuccess(strAddress);
        const std::string strBody = RefreshPageBody("Login Successful", LoginTarget(strRedirect), "Login Successful");
        // Gives, for example, "Set-Cookie: sid=...; Path=/admin; HttpOnly; SameSite=Strict". The
        // Path keeps the cookie to the administration pages, and the closing CRLF is what
        // BuildOkReply expects of an extra line.
        const std::string strCookie = "Set-Cookie: sid=" + strID + "; Path=" + ADMIN_PREFIX + strCookieFlags + "\r\n";
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_STATUS, "Administrator logged in from %s", strAddress.c_str());
        // A right password waits for the same scheduled delay as a wrong one.
        ScheduleDelayedAnswer(pContext, BuildOkReply("text/html", false, strCookie, strBody, true));
        return;
    }
    // Attempts made during a lockout are not recorded as further failures.
    if (!bLockedOut)
        failures.RecordFailure(strAddress);
    LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Administrator login failed from %s", strAddress.c_str());
    // The browser is sent to the wanted page although the login failed. If that page needs a
    // login, OnGet leads back to the login page with the same target, so the next try still knows
    // where to go.
    const std::string strTarget = IsSafeRedirect(strRedirect) ? strRedirect : "login_page";
    const std::string strBody = RefreshPageBody("Login Failure", strTarget, "Incorrect Administrator Password!");
    ScheduleDelayedAnswer(pContext, BuildOkReply("text/html", false, std::string(), strBody, true));
}

bool CServerAdminWebExtension::OnGetMainMenu(uint8_t&, IWebServerExtContext* pContext, const std::string&,
                                             const CURLParametersMap&, bool bSendBody)
{
    TRACE_FRAME("SAWE::OGMM");
    IMessagingHub* pHub = GetProtocolManagement();
    // The page reloads every 50 seconds, and each reload passes through OnGet, which refreshes the
    // session again. The div opened here stays open until the storage table is finished.
    std::string strPage = FormatToString(
        "<html><head>%s<title>Server Administration</title><meta http-equiv='refresh' content='50'/></head><body>"
        "<h1 style='text-align:center'>%s</h1><div style='float:right'>"
        "<form action='search' method='get'><input type='text' name='text'/> <input type='submit' value='Search'/>"
        "</form><table border='1'>",
        HTML_HEAD_META, Escaped(CustomText(m_pCustomTexts, u"kzt:ApplicationName", "KZT Server Administration")).c_str());
    char szUpTime[80] = {};
    // The running time is divided by 1000000 to get seconds: 90000000 becomes 90. Without a hub
    // the page shows a duration of zero.
    FormatSecondsDuration(pHub ? pHub->GetRunningTime() / 1000000 : 0, szUpTime, sizeof(szUpTime));
    strPage += FormatToString("<tr><th>Version</th><td>%s</td></tr><tr><th>Architecture</th><td>64 bits</td></tr>"
                              "<tr><th>OS</th><td>%s</td></tr><tr><th>Up time</th><td>%s</td></tr></table>",
                              Escaped(CustomText(m_pCustomTexts, u"kzt:Version", "7.1.0.0")).c_str(),
                              Escaped(OperatingSystemText()).c_str(), szUpTime);
    int32_t iState = pHub ? pHub->GetStorageFunctionalState() : 0;
    // Guards the index into kStorageStateNames, which has entries 0 to 6. An unexpected state,
    // like a missing hub, is shown as "Unknown".
    if (iState < 0 || iState > 6)
        iState = 0;
    // Only state 1, "OK", is green; the others, "Unknown" among them, are red.
    strPage += FormatToString("<h2>Storage</h2><table border='1'><tr><th>State</th><td style='color:%s'>%s</td></tr>",
                              iState == 1 ? "green" : "red", kStorageStateNames[iState]);
    CMediaRecorderConfiguration* pRecorder = pHub ? pHub->GetRecorderConfiguration() : nullptr;
    uint64_t ullTotal = 0;
    uint64_t ullFree = 0;
    // The size rows are left out when no recorder or root directory is set or the disk query
    // fails; the state row above is shown regardless.
    if (pRecorder && !pRecorder->m_wsRootDirectory.empty() &&
        GetDiskFreeSpace(pRecorder->m_wsRootDirectory, ullTotal, ullFree))
    {
        std::string strTotal, strFree;
        ByteSizeToString(ullTotal, strTotal);
        ByteSizeToString(ullFree, strFree);
        // The last cell is left open on purpose so that the percentage can follow; it is closed
        // after the test below.
        strPage += FormatToString("<tr><th>Size</th><td>%s</td></tr><tr><th>Available</th><td>%s", strTotal.c_str(),
                                  strFree.c_str());
        // An empty total would mean a division by zero. With 250 free of 1000 the text is "
        // (25.0%)".
        if (ullTotal != 0)
            strPage += FormatToString(" (%.1f%%)", 100.0 * static_cast<double>(ullFree) / static_cast<double>(ullTotal));
        strPage += "</td></tr>";
    }
    // Closes the storage table and the right-hand div begun with the page heading.
    strPage += "</table></div>";
    struct SMenuEntry
    {
        const char* m_szText;
        const char* m_szLink;
    };
    // The array behind m_Entries lives only as long as aGroups. A group copied out of this method
    // would point to entries that no longer exist.
    struct SMenuGroup
    {
        const char* m_szName;
        std::initializer_list<SMenuEntry> m_Entries;
    };
    // Links without a slash are relative to "/admin/" and must match a path in kAdminGetPages.
    // "/Recordings" and "/Downloads" start with a slash and so lead out of the administration
    // pages.
    const SMenuGroup aGroups[] = {
        {"Administrator",
         {{"Logout", "logout"}, {"Change Password", "change_password_page"}, {"Server Authentication", "server_authentication"},
          {"Files and Folders", "files_and_folders"}, {"Resource Limits", "resource_limits"},
          {"Backup Settings", "backup_settings"}, {"Internet Protocol", "ip"}}},
        {"Logging",
         {{"Latest Messages", "latest_log_messages"}, {"Configure", "configure_logging"}, {"Latest Events", "latest_events"}}},
        {"User/Device Access Permissions",
         {{"Default Access", "default_user_device_access_form"}, {"Users", "users"}, {"Devices", "devices"},
          {"Default Device Access", "default_device_access"}, {"Default User Access", "default_user_access"},
          {"User Device Access", "user_device_access"}, {"Non-KZT Devices", "non-KZT-devices"},
          {"Virtual Devices", "virtual_devices"}, {"Virtual Networks", "virtual_networks"}}},
        {"Clients",
         {{"Management", "clients"}, {"Traffic Summary", "traffic_summary"}, {"All Connections", "connections"},
          {"Connected Devices", "connected_devices"}, {"Connected Users", "connected_users"},
          {"User Device Calls", "calls"}, {"File Uploads", "file_uploads"}, {"File Downloads", "file_downloads"}}},
        {"Recordings",
         {{"Configure", "config_recordings"}, {"List", "recordings_list"},
          {"Automatic device backups", "device_backup_settings"}, {"Browse Recordings", "/Recordings"},
          {"Browse Downloads", "/Downloads"}}},
        {"Software Updates",
         {{"Configure", "config_software_updates"}, {"List", "software_updates_list"}, {"Upload", "upload_software_file"}}},
        {"User Area", {{"Configure", "config_user_area"}}},
        {"Sleep Management", {{"Configure", "sleep_management"}}},
    };
    strPage += "<ul>";
    for (const SMenuGroup& group : aGroups)
    {
        // Names, links and texts are written unescaped, which holds only while they are literals
        // free of markup and quotes.
        strPage += FormatToString("<li>%s<ul>", group.m_szName);
        for (const SMenuEntry& entry : group.m_Entries)
            strPage += FormatToString("<li><a href='%s'>%s</a></li>", entry.m_szLink, entry.m_szText);
        strPage += "</ul></li><br/>";
    }
    // Written out by hand because it is nested one level deeper than SMenuGroup can express. It
    // also closes the outer list and the page.
    strPage += "<li>Debug<ul><li>Schedulers<ul><li><a href='report_main_scheduler'>Main</a></li>"
               "<li><a href='report_storage_scheduler'>Storage</a></li>"
               "<li><a href='report_sending_scheduler'>Sending</a></li></ul></li></ul></li></ul></body></html>";
    // The last argument leaves out the no-cache lines, unlike the other pages sent from here.
    return SendPage(pContext, strPage, bSendBody, true);
}

// Open without a login, so a browser whose session has already expired still gets its cookie
// emptied.
bool CServerAdminWebExtension::OnGetLogout(uint8_t& byLoggedIn, IWebServerExtContext* pContext, const std::string&,
                                           const CURLParametersMap&, bool bSendBody)
{
    TRACE_FRAME("SAWE::OGL");
    const char* szCookie = pContext->GetCookieHeader();
    if (szCookie && *szCookie)
    {
        CBasicStringMap cookies;
        cookies.FromCookieHeader(szCookie, static_cast<int32_t>(strlen(szCookie)));
        std::string strID;
        // Ends the session on the server. Emptying the cookie alone would affect this browser
        // only, and the old value would go on working.
        if (cookies.Get("sid", strID))
            m_AdminSessions.RemoveCookie(strID);
    }
    byLoggedIn = 0;
    // The main menu needs a login, so after one second the browser ends up at the login page.
    const std::string strBody = RefreshPageBody("Logout Successful", "main_menu", "Logout Successful");
    // Browsers tell cookies apart by name, domain and path, so the Path must be the one used at
    // login; otherwise a second, empty cookie would appear beside the old one.
    const std::string strCookie = std::string("Set-Cookie: sid=; Path=") + ADMIN_PREFIX + CookieFlags(pContext) + "\r\n";
    const std::string strReply = BuildOkReply("text/html", false, strCookie, strBody, bSendBody);
    const bool bSent = pContext->SendData(strReply.data(), static_cast<int32_t>(strReply.size()));
    pContext->EndReply();
    return bSent;
}

bool CServerAdminWebExtension::OnGetChangePasswordPage(uint8_t&, IWebServerExtContext* pContext, const std::string&,
                                                       const CURLParametersMap&, bool bSendBody)
{
    TRACE_FRAME("SAWE::OGCPP");
    // The names "oldpass", "newpass1" and "newpass2" must match those read in
    // OnPostPasswordChange, to which the relative action "password_change" leads.
    const std::string strBody = FormatToString(
        "<html><head>%s<title>Change Administrator Password</title></head><body><h1>Change Administrator Password</h1>"
        "<form name='input' action='password_change' method='post'><table>"
        "<tr><td>Old password:</td><td><input type='password' name='oldpass'/></td></tr>"
        "<tr><td>New password:</td><td><input type='password' name='newpass1'/></td></tr>"
        "<tr><td>Retype new password:</td><td><input type='password' name='newpass2'/></td></tr>"
        "</table><input type='submit' value='Set'/></form></body></html>",
        HTML_HEAD_META);
    return SendPage(pContext, strBody, bSendBody);
}

// Works without a session, as the old password is the proof. Mistakes in the form are answered
// here at once and do not count as login failures; only a complete form is handed to the password
// check threads.
bool CServerAdminWebExtension::OnPostPasswordChange(uint8_t&, IWebServerExtContext* pContext,
                                                    const std::string&, const CURLParametersMap&, const uint8_t* pBody,
                                                    int32_t iLength)
{
    TRACE_FRAME("SAWE::OPPC");
    CURLParametersMap form;
    if (pBody && iLength > 0)
        form.FromBuffer(reinterpret_cast<const char*>(pBody), iLength);
    std::string strOld, strNew1, strNew2;
    if (!form.Get("oldpass", strOld))
        return SendErrorPage(pContext, "Missing old password");
    if (!form.Get("newpass1", strNew1) || !form.Get("newpass2", strNew2))
        return SendErrorPage(pContext, "Missing new password");
    TrimString(strOld);
    TrimString(strNew1);
    TrimString(strNew2);
    if (strNew1 != strNew2)
        return SendErrorPage(pContext, "New passwords do not match");
    // Comes after the trimming, so a new password made only of blanks is refused as empty.
    if (strNew1.empty())
        return SendErrorPage(pContext, "New password may not be empty");
    std::unique_ptr<IPasswordCheck> pCheck =
        std::make_unique<CPasswordChangeCheck>(this, pContext, std::move(strOld), std::move(strNew1));
    // As in OnPostLogin, true means that the check, through FinishPasswordChange, sends the answer
    // later.
    if (m_PasswordChecks.Submit(pCheck))
        return true;
    return SendBusyReply(pContext);
}

// Runs on a password check thread and has to answer the link on every way out, since the handler
// returned long before. Wrong passwords count in the same failure table as logins.
void CServerAdminWebExtension::FinishPasswordChange(IWebServerExtContext* pContext, const std::string& strOld,
                                                    const std::string& strNew)
{
    TRACE_FRAME("SAWE::FPC");
    const std::string strAddress = pContext->GetRemoteAddress();
    CLoginFailures& failures = GetLoginFailures();
    const bool bLockedOut = failures.IsLockedOut(strAddress);
    // The lockout is tested first, so a locked-out address gets the same refusal without its
    // password being hashed.
    if (bLockedOut || !CheckStoredAdminPassword(strOld))
    {
        if (!bLockedOut)
            failures.RecordFailure(strAddress);
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Administrator password change refused from %s",
                     strAddress.c_str());
        // Answered as late as a wrong login: the old password is a password
        // guess too.
        ScheduleDelayedAnswer(pContext, BuildOkReply("text/html", false, std::string(),
                                                     ErrorPageBody("Incorrect old password"), true));
        return;
    }
    failures.RecordSuccess(strAddress);
    WideString wsNewHash;
    // The new hash is made before the settings are touched or locked, so a failure here leaves the
    // old password in force.
    if (!SServerAdminSettings::HashAdminPassword(strNew, wsNewHash))
    {
        SendErrorPage(pContext, "Password not changed: the new password could not be hashed");
        return;
    }
    {
        // Held just for the move into the shared settings that CheckStoredAdminPassword reads; the
        // block ends it before Save runs. From here on, logins need the new password.
        CMutualExclusionLock lock(m_SettingsStorage.m_Mutex);
        m_SettingsStorage.m_AdminSettings.m_wsAdminPasswordHash = std::move(wsNewHash);
    }
    const bool bSaved = m_SettingsStorage.Save();
    LogFormatted(g_pServiceTextLogger, LOG_LEVEL_STATUS, "Administrator password changed from %s", strAddress.c_str());
    // The new hash is already in use in memory even though it could not be saved, so the page
    // reports both facts.
    if (!bSaved)
    {
        SendErrorPage(pContext, "Password changed but settings could not be saved");
        return;
    }
    // Sent without the delay that a refusal gets. The link in the page serves a browser that does
    // not follow the refresh.
    SendPage(pContext,
             FormatToString("<html><head>%s<title>Password Changed</title><meta http-equiv='refresh' "
                            "content='1;url=main_menu'/></head><body><h1>Password Changed</h1>"
                            "<a href='main_menu'>Main Menu</a></body></html>",
                            HTML_HEAD_META),
             true);
}
