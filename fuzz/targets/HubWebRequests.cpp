// A browser's requests on the messaging port, through the hub's HTTP side
// with the administration pages registered: routing, the viewer login and
// logout forms, the Authorization header, the "usid" and "sid" cookies, the
// administrator's login and password forms and every "redirect" they
// follow. The input is one byte choosing the chunk sizes, then the byte
// stream of one link; "$SID" and "$USID" in it stand for a live
// administrator and viewer session (made for the input), since a fuzzer
// cannot guess one. The stored administrator password is an older MD5 form
// and the viewer's is plain, so no input pays for a slow hash. Beyond "no
// crash": every page that sends the browser on names a target of this site,
// a new administrator session is only given for the right password, and a
// new viewer session only for the right password or an Authorization
// header.

#include "foundation/TextEncodings.h"
#include "fuzz/HubFuzzSupport.h"
#include "records/AccessPermissionTables.h"
#include "security/LoginFailures.h"
#include "security/Md5Hex.h"
#include "web/admin/ServerAdminWebExtension.h"
#include "web/core/RelativeTargets.h"

#include <string>

namespace
{
constexpr char kAdminPassword[] = "fuzz-admin-pw";
constexpr char kViewerPassword[] = "fuzz-viewer-pw";

struct SWebSide
{
    fuzzhub::CHeldScheduler m_Scheduler;
    CMessagingProtocolManagement* m_pHub = nullptr;
    CServerAdminWebExtension* m_pAdmin = nullptr;
    WideString m_wsAdminHash;
};

SWebSide& Side()
{
    static SWebSide* s_pSide = []
    {
        auto* pSide = new SWebSide();
        pSide->m_pHub = fuzzhub::MakeHub(pSide->m_Scheduler);
        pSide->m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        pSide->m_pAdmin->AddRef();
        pSide->m_pAdmin->SetProtocolManagement(pSide->m_pHub);
        pSide->m_pHub->RegisterWebServerExtension(pSide->m_pAdmin);
        std::string strDigest;
        Md5HexDigest(kAdminPassword, static_cast<int32_t>(strlen(kAdminPassword)), 1, strDigest);
        pSide->m_wsAdminHash = ToUtf16(strDigest);
        CAccessPermissionTables* pTables = pSide->m_pHub->GetAccessPermissionTables();
        pTables->AddUserPasswordIfMissing(u"viewer", ToUtf16(kViewerPassword));
        pTables->RaiseUserDeviceAccess(u"viewer", 1001, 6);
        return pSide;
    }();
    return *s_pSide;
}

void Replace(std::string& strText, const std::string& strFrom, const std::string& strTo)
{
    for (size_t uiAt = strText.find(strFrom); uiAt != std::string::npos; uiAt = strText.find(strFrom, uiAt + strTo.size()))
        strText.replace(uiAt, strFrom.size(), strTo);
}

// The input as a form decoder could read it: "%xx" and "+" decoded.
std::string Decoded(const std::string& strText)
{
    std::string strOut;
    for (size_t i = 0; i < strText.size(); ++i)
    {
        if (strText[i] == '%' && i + 2 < strText.size() && isxdigit(static_cast<unsigned char>(strText[i + 1])) &&
            isxdigit(static_cast<unsigned char>(strText[i + 2])))
        {
            strOut.push_back(static_cast<char>(std::stoi(strText.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        }
        else
            strOut.push_back(strText[i] == '+' ? ' ' : strText[i]);
    }
    return strOut;
}

std::string Unescaped(std::string strText)
{
    Replace(strText, "&lt;", "<");
    Replace(strText, "&gt;", ">");
    Replace(strText, "&quot;", "\"");
    Replace(strText, "&apos;", "'");
    Replace(strText, "&#39;", "'");
    Replace(strText, "&amp;", "&");
    return strText;
}

// A live viewer session, by a form login through the hub itself.
std::string ViewerSession(SWebSide& side)
{
    fuzzhub::SHubLink link(side.m_pHub, cfHttp);
    const std::string strBody = std::string("username=viewer&password=") + kViewerPassword;
    link.m_pConnection->Arrive("POST /userlogin HTTP/1.1\r\nHost: server\r\nContent-Length: " +
                               std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
    {
        CMutualExclusionLock lock(link.m_pContext->m_mxStep);
        link.m_pContext->ReadHTTPConnection();
    }
    side.m_Scheduler.RunAll();
    const std::string& strOutput = link.m_pConnection->m_strOutput;
    const size_t uiAt = strOutput.find("Set-Cookie: usid=");
    FUZZ_CHECK(uiAt != std::string::npos);
    const size_t uiStart = uiAt + 17;
    return strOutput.substr(uiStart, strOutput.find(';', uiStart) - uiStart);
}

// Each "url=" of a refresh page, unescaped, stays on this site.
void CheckRefreshTargets(const std::string& strOutput)
{
    for (size_t uiAt = strOutput.find(";url="); uiAt != std::string::npos; uiAt = strOutput.find(";url=", uiAt + 5))
    {
        const size_t uiStart = uiAt + 5;
        const size_t uiEnd = strOutput.find('\'', uiStart);
        FUZZ_CHECK(uiEnd != std::string::npos);
        const std::string strTarget = Unescaped(strOutput.substr(uiStart, uiEnd - uiStart));
        if (!IsSafeRelativeTarget(strTarget))
            fprintf(stderr, "refresh target leaves the site: %s\n", strTarget.c_str());
        FUZZ_CHECK(IsSafeRelativeTarget(strTarget));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 16384)
        return 0;
    SWebSide& side = Side();
    CFuzzInput input(pData, uiSize);
    const uint8_t ucChunkSeed = input.TakeByte();
    std::string strStream(input.TakeRest());
    const std::string strDecoded = Decoded(strStream);
    // A right old password would make the password form hash a new one at
    // full cost: that path is the unit tests' part.
    if (strDecoded.find(kAdminPassword) != std::string::npos && strDecoded.find("password_change") != std::string::npos)
        return 0;
    if (strStream.find("$SID") != std::string::npos)
    {
        std::string strID;
        FUZZ_CHECK(side.m_pAdmin->GetAdminSessions().CreateCookie(strID));
        Replace(strStream, "$SID", strID);
    }
    if (strStream.find("$USID") != std::string::npos)
        Replace(strStream, "$USID", ViewerSession(side));
    {
        CMutualExclusionLock lock(side.m_pAdmin->GetSettingsStorage().m_Mutex);
        side.m_pAdmin->GetSettingsStorage().m_AdminSettings.m_wsAdminPasswordHash = side.m_wsAdminHash;
    }
    std::string strOutput;
    {
        fuzzhub::SHubLink link(side.m_pHub, cfHttp);
        CChunkSizes chunks(ucChunkSeed);
        bool bEnded = false;
        for (size_t uiAt = 0; uiAt < strStream.size() && !bEnded;)
        {
            const size_t uiPiece = chunks.Next(strStream.size() - uiAt, 97);
            link.m_pConnection->Arrive(strStream.substr(uiAt, uiPiece));
            {
                CMutualExclusionLock lock(link.m_pContext->m_mxStep);
                bEnded = !link.m_pContext->ReadHTTPConnection();
            }
            uiAt += uiPiece;
        }
        // The administrator's password checks run on threads of their own
        // and schedule their answers when done; then the delayed login
        // answers and challenges go out.
        FUZZ_CHECK(side.m_pAdmin->GetPasswordChecks().WaitUntilIdle(60000));
        side.m_Scheduler.RunAll();
        strOutput = link.m_pConnection->m_strOutput;
    }
    // Failed logins of this input do not lock out the next one.
    side.m_pHub->GetLoginFailuresTable()->RecordSuccess("10.0.0.9");

    CheckRefreshTargets(strOutput);
    for (size_t uiAt = strOutput.find("Set-Cookie: sid="); uiAt != std::string::npos;
         uiAt = strOutput.find("Set-Cookie: sid=", uiAt + 1))
    {
        if (strOutput.compare(uiAt + 16, 1, ";") == 0)
            continue; // a logout's cleared cookie
        FUZZ_CHECK(strDecoded.find(kAdminPassword) != std::string::npos);
    }
    for (size_t uiAt = strOutput.find("Set-Cookie: usid="); uiAt != std::string::npos;
         uiAt = strOutput.find("Set-Cookie: usid=", uiAt + 1))
    {
        if (strOutput.compare(uiAt + 17, 1, ";") == 0)
            continue; // a logout's cleared cookie
        std::string strLower = strDecoded;
        for (char& c : strLower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(strDecoded.find(kViewerPassword) != std::string::npos ||
                   strLower.find("authorization") != std::string::npos);
    }
    return 0;
}
