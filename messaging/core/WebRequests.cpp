// The hub's HTTP side: each GET, HEAD and POST of a text link runs the
// viewer credential checks, is offered to the web extensions and otherwise
// goes to the hub's own paths; viewer login and logout by form, the
// Authorization header, query parameters and the session cookie; the delayed
// login answer and the delayed 401 challenge.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/StringMaps.h"
#include "documents/XMLDocument.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/logging/MultipleLoggers.h"
#include "foundation/TextEncodings.h"
#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"
#include "live/MonitorChannels.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/ViewerSupport.h"
#include "platform/CrashLayer.h"
#include "records/AccessPermissionTables.h"
#include "records/DeviceLocationsMap.h"
#include "records/DevicesSummary.h"
#include "security/HttpAuthentication.h"
#include "devices/CaptureDeviceChannelsMap.h"
#include "devices/CaptureDeviceHandlersVector.h"
#include "web/core/BuiltInFiles.h"
#include "web/core/RelativeTargets.h"
#include "web/core/SessionCookies.h"
#include "web/core/WebServerExtensions.h"

#include <algorithm>
#include <cstring>

namespace
{
// Answers the web requests of a link. GET and POST share one order: the link's first request is
// announced to the monitor handlers, the Authorization header and session cookie are applied, the
// extensions get their turn, and then the hub reads parameters and compares its own paths.
// Credentials end in HandleMonitorIdentification, or in AddMonitorUserFromContext once proven. The
// form login answer and the 401 are sent later by tasks on the sending scheduler, or the main one
// without it; the login task holds its link, the challenge finds it again by id.
constexpr int64_t USER_LOGIN_DELAY_US = 500000;
constexpr int64_t AUTHENTICATION_CHALLENGE_DELAY_US = 1000000;
constexpr int32_t THREAD_STACKS_BUFFER = 16384;
constexpr int32_t PACKETS_POOL_DUMP_BUFFER = 32768;
constexpr int32_t ACCESS_LEVEL_PASSIVE = 1;
constexpr char NO_CACHE_LINES[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
constexpr char DEFAULT_UNAUTHORIZED_BODY[] =
    "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head><body><h1>401 Unauthorized.</h1>"
    "</body></html>";

constexpr char CROSS_DOMAIN_POLICY[] =
    "<?xml version=\"1.0\" ?>\r\n"
    "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
    "<cross-domain-policy>\r\n"
    "  <allow-access-from domain=\"*\" secure=\"false\"/>\r\n"
    "  <site-control permitted-cross-domain-policies=\"all\"/>\r\n"
    "  <allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\"/>\r\n"
    "</cross-domain-policy>\r\n";

// Changes only the letters A to Z, independent of the locale, so the bytes of UTF-8 sequences stay
// as they are. "/UserLogin" becomes "/userlogin".
std::string LowerAscii(std::string strText)
{
    TRACE_FRAME("WR::LA");
    for (char& c : strText)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return strText;
}

// Works on its own copy because EscapeXMLText changes the text in place; the caller's string keeps
// its raw form.
std::string Escaped(std::string strText)
{
    TRACE_FRAME("WR::E");
    EscapeXMLText(strText);
    return strText;
}

// Keeps a redirect from the request only when IsSafeRelativeTarget accepts it and otherwise gives
// the default. The result is not escaped yet, so callers pass it through Escaped before it goes
// into a page.
std::string SafeTarget(const std::string& strTarget, const char* szDefault)
{
    TRACE_FRAME("WR::ST");
    return IsSafeRelativeTarget(strTarget) ? strTarget : std::string(szDefault);
}

// Login and logout use the same flags. Secure is added only on a secure link, because a browser
// does not keep a Secure cookie that arrives over plain HTTP.
std::string UsidCookieFlags(const CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("WR::UCF");
    // The web client's script reads "usid": no HttpOnly.
    return pContext->IsSecureLink() ? "; SameSite=Lax; Secure" : "; SameSite=Lax";
}

// A whole reply in one send.
bool SendRaw(CMessagingConnectionContext* pContext, const std::string& strText)
{
    TRACE_FRAME("WR::SR");
    const bool bSent = pContext->SendMessage(strText.data(), static_cast<int>(strText.size()), nullptr);
    // The reply is closed even when the send failed, so the link's reply state does not depend on
    // the result.
    pContext->EndHTTPReply();
    return bSent;
}

// The realm of a challenge: "user", and "@" with the request's host without
// its port; quotes, backslashes and control characters of the host go.
std::string ChallengeRealm(const char* szHost)
{
    TRACE_FRAME("WR::CR");
    std::string strRealm = "user";
    if (!szHost || !*szHost)
        return strRealm;
    std::string strHost(szHost);
    // Only the part before the first colon is kept: "myserver:8080" gives the realm
    // "user@myserver". A text without a colon is kept whole, since substr takes npos as the full
    // length.
    strHost = strHost.substr(0, strHost.find(':'));
    std::string strClean;
    for (char c : strHost)
    {
        const unsigned char uc = static_cast<unsigned char>(c);
        if (uc >= 0x20 && uc != 0x7F && c != '"' && c != '\\')
            strClean += c;
    }
    // A host with nothing left after the cleaning gives plain "user", without a trailing "@".
    if (!strClean.empty())
        strRealm += "@" + strClean;
    return strRealm;
}

// The delayed answer of a viewer's form login; holds the link.
struct SUserLoginDelayTask final : public IScheduledTask
{
    SUserLoginDelayTask(CMessagingProtocolManagement* pHub, CMessagingConnectionContext* pContext,
                        std::string strUserName, std::string strPassword, std::string strRedirect)
        : m_pHub(pHub), m_pContext(pContext), m_strUserName(std::move(strUserName)),
          m_strPassword(std::move(strPassword)), m_strRedirect(std::move(strRedirect))
    {
        // The link may close during the delay; this reference keeps the pointer valid until
        // OnAborted drops it.
        m_pContext->AddRef();
    }
    ~SUserLoginDelayTask()
    {
        // Overwrites the password before the string gives its memory back. It runs for an executed
        // and for an aborted task, since both end in delete.
        std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
    }
    void Execute(IScheduler*, void*, int32_t, bool*) override
    {
        TRACE_FRAME("ULDT::E");
        m_pHub->AnswerUserLogin(m_pContext, m_strUserName, m_strPassword, m_strRedirect);
        // Execute ends through the abort path, so the release and the delete stand in one place.
        // The task is gone after this call and no member may be touched.
        OnAborted(nullptr, nullptr, 0);
    }
    // Ends the task when it will not run. HandleUserLoginPostData also calls it itself when
    // scheduling fails, so it must run exactly once per task.
    void OnAborted(IScheduler*, void*, int32_t) override
    {
        TRACE_FRAME("ULDT::OA");
        m_pContext->Release();
        delete this;
    }
    CMessagingProtocolManagement* m_pHub;
    CMessagingConnectionContext* m_pContext; // counted
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strRedirect;
};

// The delayed 401 of a request that needs a viewer login; finds its link by
// id, so it does not keep the link alive.
struct SDelayedAuthenticationTask final : public IScheduledTask
{
    // Takes its own copies of the texts, because the request they came from is over when the task
    // runs.
    SDelayedAuthenticationTask(CMessagingProtocolManagement* pHub, int32_t iContextID, std::string strRealm,
                               std::string strContentType, std::string strBody)
        : m_pHub(pHub), m_iContextID(iContextID), m_strRealm(std::move(strRealm)),
          m_strContentType(std::move(strContentType)), m_strBody(std::move(strBody))
    {
    }
    void Execute(IScheduler*, void*, int32_t, bool*) override
    {
        TRACE_FRAME("DAT::E");
        m_pHub->SendAuthenticationChallenge(m_iContextID, m_strRealm, m_strContentType, m_strBody);
        delete this;
    }
    // No link reference is held, so deleting the task is all there is to undo.
    void OnAborted(IScheduler*, void*, int32_t) override { delete this; }
    CMessagingProtocolManagement* m_pHub;
    int32_t m_iContextID;
    std::string m_strRealm;
    std::string m_strContentType;
    std::string m_strBody;
};
} // namespace

// ---- Dispatch ----

bool CMessagingProtocolManagement::HandleHTTPGet(CMessagingConnectionContext* pContext, const std::string& url,
                                                 bool bSendBody)
{
    TRACE_FRAME("MPM::HHTTPG");
    if (!pContext)
        return false;
    // The count is raised for each request and was 0 only for the first, so the monitor handlers
    // hear of the link once, whether a GET or a POST comes first.
    if (pContext->m_iHTTPRequestCount++ == 0)
        SendNodeConnectionNotificationToMonitorHandlers(pContext, true);
    // Credentials are applied before the extensions are asked, so that an extension already finds
    // the user on the link. The order of header and cookie is the same for POST.
    CheckForUserAuthorizationHeader(pContext, "GET");
    CheckUserSessionCookie(pContext);
    // True means an extension has taken the request; going on would send a second reply. The
    // extensions get the url with its query and in its original case.
    if (m_pWebExtensions && m_pWebExtensions->DispatchGet(pContext, url, bSendBody))
        return true;
    // "/UserLogin?redirect=/a" gives the cut path "/UserLogin", the query "redirect=/a" and the
    // compared path "/userlogin". Without a question mark the query is empty and the whole url is
    // the path.
    const size_t uiQuery = url.find('?');
    const std::string strCut = url.substr(0, uiQuery);
    const std::string strQuery = uiQuery == std::string::npos ? std::string() : url.substr(uiQuery + 1);
    const std::string strPath = LowerAscii(strCut);
    // The status page is answered before the query is parsed, so credentials in the query of "/"
    // are not read by the hub.
    if (strPath == "/")
        return pContext->SendServerStatusPage(bSendBody);
    CURLParametersMap query;
    query.FromBuffer(strQuery.data(), static_cast<int32_t>(strQuery.size()));
    // Runs before the paths are compared, so a login in the query already counts for the device
    // filters of the same request.
    CheckForUserInQueryParameters2(pContext, query);

    if (strPath == "/userlogin")
        return SendUserLoginPage(pContext, query, bSendBody);
    if (strPath == "/userlogout")
        return SendUserLogoutPage(pContext, query, bSendBody);
    if (strPath == "/queries/getdevicessummary")
    {
        // Both sources add to the same message and get the link and the access tables to select
        // by. A source that is missing adds nothing, and the reply is then still a valid, shorter
        // summary.
        SDevicesSummaryMessage summary;
        if (m_pDeviceHandlers)
            m_pDeviceHandlers->AddDevicesSummary(summary, pContext, m_pAccessTables);
        if (m_pDeviceChannels)
            m_pDeviceChannels->AddDevicesSummary(summary, pContext, m_pAccessTables);
        std::string strText;
        CreateXMLMessageString(summary, strText);
        return pContext->SendHTTPContent("text/xml", false, strText.data(), static_cast<int64_t>(strText.size()),
                                         bSendBody);
    }
    if (strPath == "/queries/getdevicelocations")
    {
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        // The first callback decides with the link's level whether a device is listed, the second
        // supplies its last status. Without a locations map the reply is the bare root element.
        if (m_pDeviceLocations)
            m_pDeviceLocations->WriteLocationsSummary(
                [&](int32_t iDeviceID) { return HasLinkDeviceAccessLevel(pContext, iDeviceID, ACCESS_LEVEL_PASSIVE); },
                [&](int32_t iDeviceID, CCaptureDeviceStatus& status) { return GetLastDeviceStatus(iDeviceID, status); },
                root);
        std::string strText;
        document.SaveToUtf8Text(strText);
        return pContext->SendHTTPContent("text/xml", false, strText.data(), static_cast<int64_t>(strText.size()),
                                         bSendBody);
    }
    const SWebLimits& limits = GetWebLimits();
    // With the debug pages switched off the path is not refused here but falls through to the 404
    // at the end. The flag guards no other data, so a relaxed load is enough.
    if (strPath == "/queries/threadstacks" && limits.m_bDebugPages.load(std::memory_order_relaxed))
    {
        std::vector<char> buffer(THREAD_STACKS_BUFFER);
        // The length is forced into 0 to 16384: a negative result gives an empty page, and a
        // result above the buffer size cannot make the send read past its end.
        const int iLength = std::clamp(WriteAllThreadsStateReport(buffer.data(), THREAD_STACKS_BUFFER), 0,
                                       THREAD_STACKS_BUFFER);
        return pContext->SendHTTPContent("text/plain", false, buffer.data(), iLength, bSendBody);
    }
    if (strPath == "/debug/binarypacketspool" && limits.m_bDebugPages.load(std::memory_order_relaxed))
        return SendBinaryPacketsPoolDump(pContext, bSendBody);
    // The size of the array includes the terminating zero, so one is taken off; otherwise the
    // content would be one byte too long.
    if (strPath == "/crossdomain.xml")
        return pContext->SendHTTPContent("text/xml", true, CROSS_DOMAIN_POLICY, sizeof(CROSS_DOMAIN_POLICY) - 1,
                                         bSendBody);
    if (strPath == "/fcs/ident")
    {
        const std::string strText = FormatToString(
            "<fcs>\r\n<Company>Quenmark Ltd</Company>\r\n<Team>Zentavo Server</Team>\r\n<ip>%s:%d</ip>\r\n</fcs>\r\n",
            pContext->m_szLocalAddress.c_str(), pContext->m_iLocalReliablePort);
        return pContext->SendHTTPContent("text/xml", true, strText.data(), static_cast<int64_t>(strText.size()),
                                         bSendBody);
    }
    if (strPath == "/favicon.ico")
        return SendHTTPIcon(pContext, bSendBody);
    // Built-in files are looked up by the lower-case path and after the hub's own paths, so a hub
    // path wins over a file of the same name.
    if (const SBuiltInFile* pFile = FindBuiltInFile(strPath.c_str()))
        return pContext->SendHTTPContent(pFile->m_szContentType, true, pFile->m_pData,
                                         static_cast<int64_t>(pFile->m_uiSize), bSendBody);
    if (strCut == "/websocket_auth")
    {
        CMonitorChannel* pChannel = TakeMonitorChannel(pContext);
        WideString wsUser;
        const bool bLoggedIn = pChannel && pChannel->GetAuthenticatedUserName(wsUser);
        if (pChannel)
            pChannel->Release();
        // The 401 is only scheduled here. The null type and body make SendAuthenticationChallenge
        // use its default page.
        if (!bLoggedIn)
            return SendRequestUserAuthenticationForHTTPConnection(pContext->m_iSetID, nullptr, nullptr);
        // The WebSocket switch comes with the WebSocket links.
    }
    // These compare the path in its original case, unlike the paths above. "/Recordings" is
    // answered with the target "/Recordings/".
    for (const char* szFolder : {"/Recordings", "/Downloads", "/SoftwareUpdates"})
    {
        if (strCut == szFolder)
            return pContext->SendHTMLStatusPage(0, (strCut + "/").c_str(), bSendBody);
    }
    // The viewer pages, command paths, streams and folder listings are wired
    // by their own changes; until then they are not found.
    if (m_pLogger && IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"HTTP GET page not found!");
        // Only the path is logged: the query may hold a user name and password.
        AppendParameterElementText(message, u"Query", strCut.c_str());
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    return pContext->SendHTTPTextReply(404, "Not Found");
}

bool CMessagingProtocolManagement::HandleHTTPPost(CMessagingConnectionContext* pContext, const std::string& url,
                                                  const uint8_t* pBody, int32_t iLength)
{
    TRACE_FRAME("MPM::HHTTPP");
    if (!pContext)
        return false;
    if (pContext->m_iHTTPRequestCount++ == 0)
        SendNodeConnectionNotificationToMonitorHandlers(pContext, true);
    CheckForUserAuthorizationHeader(pContext, "POST");
    CheckUserSessionCookie(pContext);
    if (m_pWebExtensions && m_pWebExtensions->DispatchPost(pContext, url, pBody, iLength))
        return true;
    const std::string strPath = LowerAscii(url);
    CURLParametersMap form;
    // The body is read as form fields whatever content type it was sent with. An empty body leaves
    // the map empty, and a login post then gets a 400.
    if (pBody && iLength > 0)
        form.FromBuffer(reinterpret_cast<const char*>(pBody), iLength);
    CheckForUserInQueryParameters2(pContext, form);
    if (strPath == "/userlogin")
        return HandleUserLoginPostData(pContext, form);
    const bool bSent = pContext->SendHTTPTextReply(404, "Not Found");
    if (m_pLogger && IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"HTTP POST page not found!");
        // The part after the question mark is cut off here too, so that credentials in it do not
        // reach the log.
        AppendParameterElementText(message, u"Query", url.substr(0, url.find('?')).c_str());
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    return bSent;
}

bool CMessagingProtocolManagement::DispatchWebExtensionRequest(CMessagingConnectionContext* pContext,
                                                               const std::string& url, int64_t llContentLength)
{
    TRACE_FRAME("MPM::DWER");
    // Only asks whether an extension accepts a body of this length; the request itself is handled
    // by DispatchPost. Without extensions the answer is no.
    return m_pWebExtensions && m_pWebExtensions->AllowLargePostContent(pContext, url, llContentLength);
}

void CMessagingProtocolManagement::GetServerStatus(std::string& strName, int64_t* pllRunningUs)
{
    TRACE_FRAME("MPM::GSS");
    // The application name stands in when no long product name is set.
    Utf16ToUtf8String(m_wsProductLongName.empty() ? m_wsApplicationName : m_wsProductLongName, strName);
    *pllRunningUs = GetRunningTime();
}

bool CMessagingProtocolManagement::SendHTTPIcon(CMessagingConnectionContext* pContext, bool bSendBody)
{
    TRACE_FRAME("MPM::SHTTPI");
    if (!m_wsLogoIconPath.empty())
    {
        CMemBlockPtr icon;
        // The file is read again for each request, so a replaced icon is picked up without a
        // restart. A size of 0 or less falls through to the built-in icon.
        const int64_t llSize = CFileAccess::ReadWholeFile(m_wsLogoIconPath, icon);
        if (llSize > 0)
            return pContext->SendHTTPContent("image/vnd.microsoft.icon", true, icon.GetData(), llSize, bSendBody);
    }
    const SBuiltInFile& icon = GetBuiltInIcon();
    return pContext->SendHTTPContent(icon.m_szContentType, true, icon.m_pData, static_cast<int64_t>(icon.m_uiSize),
                                     bSendBody);
}

bool CMessagingProtocolManagement::SendBinaryPacketsPoolDump(CMessagingConnectionContext* pContext, bool bSendBody)
{
    TRACE_FRAME("MPM::SBPPD");
    std::vector<char> buffer(PACKETS_POOL_DUMP_BUFFER);
    std::string strPage = "<html><head><title>Binary Packets Pool Dump</title></head><body><p><h1>Binary Packets Pool "
                          "Dump</h1>";
    if (m_pPacketPool)
    {
        // The page head is 100 bytes long and another 100 are held back, which leaves 32768 - 100
        // - 100 = 32568 bytes for the dump. The min below keeps the append inside that room even
        // if a larger length is reported.
        const int32_t iRoom = PACKETS_POOL_DUMP_BUFFER - 100 - static_cast<int32_t>(strPage.size());
        const int32_t iLength = m_pPacketPool->DumpToHTML(buffer.data(), iRoom);
        if (iLength > 0)
            strPage.append(buffer.data(), static_cast<size_t>(std::min(iLength, iRoom)));
    }
    strPage += "</p></body></html>";
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     bSendBody);
}

// ---- Viewer credentials ----

void CMessagingProtocolManagement::CheckForUserAuthorizationHeader(CMessagingConnectionContext* pContext,
                                                                   const char* szMethod)
{
    TRACE_FRAME("MPM::CFUAH");
    const char* szHeader = pContext->GetHTTPAuthorizationHeader();
    if (!szHeader || !*szHeader)
        return;
    SHttpAuthentication authentication;
    authentication.ParseHeader(szHeader);
    // For Basic the password arrives in the parsed response field, so the request takes the same
    // way as any other login with name and password. The copy is overwritten afterwards.
    if (authentication.Scheme == hasBasic)
    {
        CMonitorIdentification identification;
        Utf8ToUtf16String(authentication.username, identification.UserName);
        Utf8ToUtf16String(authentication.response, identification.Password);
        HandleMonitorIdentification(pContext, identification, false);
        std::fill(identification.Password.begin(), identification.Password.end(), u'\0');
        return;
    }
    // A Digest answer can be tested only against the user's password from the access tables.
    // Without tables, or with another scheme, the request simply goes on without a user from this
    // header.
    if (authentication.Scheme != hasDigest || !m_pAccessTables)
        return;
    CMonitorIdentification identification;
    Utf8ToUtf16String(authentication.username, identification.UserName);
    // Digest answers go through the same per-address lockout as the other
    // logins: a locked-out address fails unchecked, a wrong answer counts.
    const std::string strAddress = LoginAddress(pContext);
    if (m_LoginFailures.IsLockedOut(strAddress))
        return;
    WideString wsPassword;
    bool bMatches = false;
    // A user without a plain password in the tables leaves the match false and is treated exactly
    // like a wrong answer.
    if (m_pAccessTables->GetUserPlainPassword(identification.UserName, wsPassword))
    {
        std::string strPassword;
        Utf16ToUtf8String(wsPassword, strPassword);
        // The method is part of what a Digest answer is computed over, so the caller has to pass
        // the one the client used.
        bMatches = authentication.CheckDigestResponse(szMethod, strPassword);
        std::fill(strPassword.begin(), strPassword.end(), '\0');
    }
    if (!bMatches)
    {
        // An empty user name is not counted as a failed login. The warning is written only when
        // RecordFailure answers true.
        if (!identification.UserName.empty() && m_LoginFailures.RecordFailure(strAddress))
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Login lockout (too many failed logins)",
                            {{u"Seconds", m_LoginFailures.GetLockoutSeconds()}}, pContext);
        std::fill(wsPassword.begin(), wsPassword.end(), u'\0');
        return;
    }
    m_LoginFailures.RecordSuccess(strAddress);
    // A Digest header carries no password, so the one from the tables is filled in. The answer has
    // been tested above, which is why the user is added directly and not through
    // HandleMonitorIdentification.
    identification.Password = wsPassword;
    AddMonitorUserFromContext(pContext, identification);
    std::fill(identification.Password.begin(), identification.Password.end(), u'\0');
    std::fill(wsPassword.begin(), wsPassword.end(), u'\0');
}

void CMessagingProtocolManagement::CheckForUserInQueryParameters2(CMessagingConnectionContext* pContext,
                                                                  const CURLParametersMap& parameters)
{
    TRACE_FRAME("MPM::CFUIQP2");
    std::string strUser, strPassword;
    // Both fields must be present; a user name alone starts no login here.
    if (parameters.Get("username", strUser) && parameters.Get("password", strPassword))
    {
        CMonitorIdentification identification;
        Utf8ToUtf16String(strUser, identification.UserName);
        Utf8ToUtf16String(strPassword, identification.Password);
        HandleMonitorIdentification(pContext, identification, false);
    }
    std::string strUp;
    if (parameters.Get("up", strUp))
    {
        // The first comma after the first character splits the text: "viewer,abc,d" has it at 6
        // and gives the user "viewer" and the password "abc,d". A comma in front belongs to the
        // name, and a text without a later comma is a user name with an empty password.
        const size_t uiComma = strUp.size() > 1 ? strUp.find(',', 1) : std::string::npos;
        CMonitorIdentification identification;
        Utf8ToUtf16String(uiComma == std::string::npos ? strUp : strUp.substr(0, uiComma), identification.UserName);
        if (uiComma != std::string::npos)
            Utf8ToUtf16String(strUp.substr(uiComma + 1), identification.Password);
        HandleMonitorIdentification(pContext, identification, false);
    }
}

void CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::CUSC");
    // The link serves many requests, so the flag is cleared first; otherwise it would still speak
    // for the cookie of an earlier request.
    pContext->m_bValidSessionCookie = false;
    const char* szCookie = pContext->GetHTTPCookieHeader();
    if (!szCookie || !*szCookie || !m_pSessionCookies)
        return;
    CBasicStringMap cookies;
    cookies.FromCookieHeader(szCookie, static_cast<int32_t>(strlen(szCookie)));
    std::string strID;
    if (!cookies.Get("usid", strID) || strID.empty())
        return;
    CMonitorIdentification identification;
    // The session id stands in for the password: RefreshCookie supplies the user name of a known
    // id. An unknown one leaves the link as it was, without an error reply.
    if (!m_pSessionCookies->RefreshCookie(strID, identification.UserName))
        return;
    AddMonitorUserFromContext(pContext, identification);
    pContext->m_bValidSessionCookie = true;
}

bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                                     const std::string& cookie)
{
    TRACE_FRAME("MPM::HCMI");
    CMonitorIdentification identification;
    // The same check as for the request cookie, for a caller that already has the id. It does not
    // touch m_bValidSessionCookie.
    if (!pContext || !m_pSessionCookies || !m_pSessionCookies->RefreshCookie(cookie, identification.UserName))
        return false;
    return AddMonitorUserFromContext(pContext, identification);
}

// ---- Viewer login and logout pages ----

bool CMessagingProtocolManagement::SendUserLoginPage(CMessagingConnectionContext* pContext,
                                                     const CURLParametersMap& query, bool bSendBody)
{
    TRACE_FRAME("MPM::SULP");
    std::string strRedirect;
    // A missing parameter leaves the text empty. The redirect only travels through the form as a
    // hidden field; AnswerUserLogin decides whether it is used.
    query.Get("redirect", strRedirect);
    std::string strName;
    Utf16ToUtf8String(m_wsProductInitials, strName);
    strName = Escaped(strName + " User Login");
    // The doubled percent signs are for the formatter and come out as single ones in the style.
    // Name and redirect go in as arguments, so a percent sign in them is not read as a format.
    const std::string strPage = FormatToString(
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>%s</title><style>"
        "div.center-div { height: 100px; width: 300px; position: absolute; top: 50%%; left: 50%%; margin-top: -100px; "
        "margin-left: -150px; }</style></head><body><div class='center-div'><h1>%s</h1><br/><form name='input' "
        "action='userlogin' method='post'><input type='hidden' name='redirect' value='%s'/><table><tr><td>User:</td>"
        "<td><input type='text' name='username'/></td></tr><tr><td>Password:</td><td><input type='password' "
        "name='password'/></td></tr></table><br/><input type='submit' value='Login'/></form></div></body></html>",
        strName.c_str(), strName.c_str(), Escaped(strRedirect).c_str());
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     bSendBody);
}

bool CMessagingProtocolManagement::HandleUserLoginPostData(CMessagingConnectionContext* pContext,
                                                           const CURLParametersMap& form)
{
    TRACE_FRAME("MPM::HULPD");
    std::string strUser, strPassword, strRedirect;
    // A form without one of the fields is answered at once; only a complete login waits for the
    // delay.
    if (!form.Get("username", strUser) || !form.Get("password", strPassword))
        return pContext->SendHTTPTextReply(400, "Bad Request");
    form.Get("redirect", strRedirect);
    std::string strTrimmedUser = strUser;
    TrimString(strTrimmedUser);
    std::string strTrimmedPassword = strPassword;
    // Blanks around the password are dropped as well as those around the name, so a password that
    // begins or ends with one cannot be entered through this form.
    TrimString(strTrimmedPassword);
    auto* pTask = new SUserLoginDelayTask(this, pContext, std::move(strTrimmedUser), std::move(strTrimmedPassword),
                                          strRedirect);
    std::fill(strPassword.begin(), strPassword.end(), '\0');
    IScheduler* pScheduler = GetSendingScheduler();
    if (!pScheduler)
        pScheduler = m_pMainScheduler;
    // An accepted task belongs to the scheduler, and true then means only that the answer will
    // follow. If there is no scheduler or it refuses, the task is still owned here and OnAborted
    // releases the link and frees it.
    if (!pScheduler || !pScheduler->Schedule(USER_LOGIN_DELAY_US, "user login", pTask, nullptr, nullptr, nullptr, 0))
    {
        pTask->OnAborted(nullptr, nullptr, 0);
        return false;
    }
    return true;
}

void CMessagingProtocolManagement::AnswerUserLogin(CMessagingConnectionContext* pContext,
                                                   const std::string& strUserName, const std::string& strPassword,
                                                   const std::string& strRedirect)
{
    TRACE_FRAME("MPM::AUL");
    CMonitorIdentification identification;
    Utf8ToUtf16String(strUserName, identification.UserName);
    Utf8ToUtf16String(strPassword, identification.Password);
    const bool bAccepted = HandleMonitorIdentification(pContext, identification, false);
    std::fill(identification.Password.begin(), identification.Password.end(), u'\0');
    std::string strID;
    // The success page needs both the accepted login and a new session id. When no cookie can be
    // made, the failure page is sent although the credentials were right.
    if (bAccepted && m_pSessionCookies && m_pSessionCookies->CreateCookie(strID, identification.UserName))
    {
        m_pSessionCookies->StartTasks(m_pMainScheduler);
        // An empty redirect and a refused one both lead to "/user_menu". The target is checked
        // first and escaped after, since escaping would change the text under test.
        const std::string strTarget = Escaped(SafeTarget(strRedirect.empty() ? "/user_menu" : strRedirect, "/user_menu"));
        const std::string strBody = FormatToString(
            "<html><head><title>User Login Successful</title><style>h1 { text-align: center; }</style>"
            "<meta http-equiv='refresh' content='1;url=%s'/></head><body><h1>User Login Successful</h1></body></html>",
            strTarget.c_str());
        // The header is written by hand because it has to carry the Set-Cookie line. The length
        // counts the bytes of the finished body, so the body must be built first.
        const std::string strHeader = FormatToString(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n%sSet-Cookie: usid=%s; Path=/%s\r\n\r\n",
            static_cast<int>(strBody.size()), NO_CACHE_LINES, strID.c_str(), UsidCookieFlags(pContext).c_str());
        SendRaw(pContext, strHeader + strBody);
        return;
    }
    // After a failure the default is empty, and a refresh to an empty url loads the current
    // address again, which shows the login form.
    const std::string strTarget = Escaped(SafeTarget(strRedirect, ""));
    const std::string strBody = FormatToString(
        "<html><head><title>User Login Failure</title><style>h1 { text-align: center; }</style>"
        "<meta http-equiv='refresh' content='1;url=%s'/></head><body><h1>User Login Failure!</h1></body></html>",
        strTarget.c_str());
    pContext->SendHTTPContent("text/html", false, strBody.data(), static_cast<int64_t>(strBody.size()), true);
}

bool CMessagingProtocolManagement::SendUserLogoutPage(CMessagingConnectionContext* pContext,
                                                      const CURLParametersMap& query, bool bSendBody)
{
    TRACE_FRAME("MPM::SULoP");
    std::string strRedirect;
    query.Get("redirect", strRedirect);
    std::string strUser;
    // The name for the farewell must be read before the termination call ends the link's monitor
    // side. The reference taken for reading is dropped first.
    if (CMonitorChannel* pChannel = TakeMonitorChannel(pContext))
    {
        WideString wsUser;
        if (pChannel->GetAuthenticatedUserName(wsUser))
            Utf16ToUtf8String(wsUser, strUser);
        pChannel->Release();
        HandleMonitorsContextTermination(pContext);
    }
    const char* szCookie = pContext->GetHTTPCookieHeader();
    if (szCookie && *szCookie && m_pSessionCookies)
    {
        CBasicStringMap cookies;
        cookies.FromCookieHeader(szCookie, static_cast<int32_t>(strlen(szCookie)));
        std::string strID;
        // The id is also removed on the server. If it stayed known, CheckUserSessionCookie would
        // log the user in again with the next request that still sends it.
        if (cookies.Get("usid", strID))
            m_pSessionCookies->RemoveCookie(strID);
    }
    const std::string strBody = FormatToString(
        "<html><head><title>User Logout</title><style>h1 { text-align: center; }</style>"
        "<meta http-equiv='refresh' content='1;url=%s'/></head><body><h1>Goodbye %s</h1></body></html>",
        Escaped(SafeTarget(strRedirect, "")).c_str(), Escaped(strUser).c_str());
    // An empty usid with the same path replaces the browser's cookie; with another path the old
    // one would remain beside it.
    const std::string strHeader = FormatToString(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n%sSet-Cookie: usid=; Path=/%s\r\n\r\n",
        static_cast<int>(strBody.size()), NO_CACHE_LINES, UsidCookieFlags(pContext).c_str());
    // A request without a body still gets the Content-Length of the full page, as HTTP expects for
    // HEAD.
    return SendRaw(pContext, bSendBody ? strHeader + strBody : strHeader);
}

// ---- Challenge ----

bool CMessagingProtocolManagement::SendRequestUserAuthenticationForHTTPConnection(int32_t iContextID,
                                                                                   const char* szContentType,
                                                                                   const char* szBody)
{
    TRACE_FRAME("MPM::SRUAFHTTPC");
    // The realm names the host of the request being answered; the request
    // is gone by the time the challenge goes out.
    std::string strRealm = ChallengeRealm(nullptr);
    CMessagingConnectionContext* pContext = nullptr;
    // The lookup returns the link with a reference, dropped once the host is read. If the link is
    // not found, the realm stays "user" and the task is still scheduled.
    if (m_pConnectionsSet && m_pConnectionsSet->FindContextByID(iContextID, &pContext))
    {
        strRealm = ChallengeRealm(pContext->GetHTTPHostHeader());
        pContext->Release();
    }
    auto* pTask = new SDelayedAuthenticationTask(this, iContextID, strRealm, szContentType ? szContentType : "",
                                                 szBody ? szBody : "");
    IScheduler* pScheduler = GetSendingScheduler();
    if (!pScheduler)
        pScheduler = m_pMainScheduler;
    if (!pScheduler ||
        !pScheduler->Schedule(AUTHENTICATION_CHALLENGE_DELAY_US, "request authentication", pTask, nullptr, nullptr,
                              nullptr, 0))
    {
        // The task holds no link, so a plain delete is enough when it could not be handed over.
        delete pTask;
        return false;
    }
    return true;
}

void CMessagingProtocolManagement::SendAuthenticationChallenge(int32_t iContextID, const std::string& strRealm,
                                                               const std::string& strContentType,
                                                               const std::string& strBody)
{
    TRACE_FRAME("MPM::SAC");
    if (!m_pConnectionsSet || IsReleasingResources())
        return;
    CMessagingConnectionContext* pContext = nullptr;
    // The link may have closed during the delay; there is then nobody to challenge and the task
    // ends quietly.
    if (!m_pConnectionsSet->FindContextByID(iContextID, &pContext))
        return;
    // Digest needs plain passwords on the server, so tables with hashed ones ask for Basic.
    // Without access tables the choice falls on Digest.
    const int iScheme = m_pAccessTables && m_pAccessTables->HasHashedUserPasswords() ? hasBasic : hasDigest;
    std::string strReply;
    if (pContext->m_cfConnectionFormat == cfHttp)
    {
        // Type and body are used only as a pair: if either is empty, both are replaced by the
        // default page, so a body never goes out under the wrong type.
        const bool bDefault = strContentType.empty() || strBody.empty();
        BuildHttpUnauthorizedReply(strRealm, iScheme, bDefault ? "text/html" : strContentType,
                                   bDefault ? DEFAULT_UNAUTHORIZED_BODY : strBody, strReply);
    }
    else if (pContext->m_cfConnectionFormat == cfRtsp)
        BuildRtspUnauthorizedReply(static_cast<uint32_t>(pContext->m_iRTSPCSeq), strRealm, iScheme, strReply);
    // A link that is neither HTTP nor RTSP leaves the reply empty and gets nothing. The RTSP reply
    // repeats the request's sequence number, by which the client matches it.
    if (!strReply.empty())
        SendRaw(pContext, strReply);
    pContext->Release();
}
