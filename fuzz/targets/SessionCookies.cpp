// A browser's session cookies against the administrator's and the viewers'
// session maps, on a clock the input moves. The input is a cap byte (1 to 8
// sessions per map), then steps: an operation byte, and for those that name
// a session a byte choosing one the maps gave out or, with its top bit set,
// a text of the input (up to the next zero byte) as a forged id. Beyond "no
// crash": each map answers exactly as a model of it does (live for 600 s
// after its last use, the least recently used dropped at the cap), a forged
// id never opens a session and a viewer's session keeps its user name.

#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "web/core/SessionCookies.h"

#include <map>
#include <string>
#include <vector>

namespace
{
uint64_t g_ullNow = 13'000'000'000'000'000ull;

uint64_t FuzzClock()
{
    return g_ullNow;
}

// What the maps must hold: last use and user name by id.
struct SModelSession
{
    uint64_t m_ullLastUse;
    WideString m_wsUser;
};

bool ModelRefresh(std::map<std::string, SModelSession>& model, const std::string& strID)
{
    auto it = model.find(strID);
    if (it == model.end())
        return false;
    if (g_ullNow < it->second.m_ullLastUse + SESSION_COOKIE_LIFETIME_US)
    {
        it->second.m_ullLastUse = g_ullNow;
        return true;
    }
    model.erase(it);
    return false;
}

void ModelMakeRoom(std::map<std::string, SModelSession>& model, size_t uiCap)
{
    while (!model.empty() && model.size() >= uiCap)
    {
        auto itOldest = model.begin();
        for (auto it = model.begin(); it != model.end(); ++it)
            if (it->second.m_ullLastUse < itOldest->second.m_ullLastUse)
                itOldest = it;
        model.erase(itOldest);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 4096)
        return 0;
    CFuzzInput input(pData, uiSize);
    SWebLimits& limits = GetWebLimits();
    const int32_t iCapBefore = limits.m_iSessionsPerMap.load();
    const size_t uiCap = 1 + input.TakeByte() % 8;
    limits.m_iSessionsPerMap.store(static_cast<int32_t>(uiCap));
    CSessionCookiesMap admin(&FuzzClock);
    CUserSessionCookiesMap viewers(&FuzzClock);
    std::map<std::string, SModelSession> adminModel, viewerModel;
    std::vector<std::string> given;
    int iUser = 0;
    while (!input.IsEmpty())
    {
        const uint8_t byOperation = input.TakeByte();
        const bool bViewer = byOperation & 0x80;
        switch (byOperation & 7)
        {
        case 0: // time passes: up to about 18 minutes
            g_ullNow += static_cast<uint64_t>(input.TakeUInt16()) * 16'000'000ull;
            break;
        case 1: // a login
        {
            std::string strID;
            // Ties in last use make the dropped one the model's choice too.
            g_ullNow += 1;
            if (bViewer)
            {
                const WideString wsUser = u"user" + ToUtf16(std::to_string(++iUser));
                FUZZ_CHECK(viewers.CreateCookie(strID, wsUser));
                ModelMakeRoom(viewerModel, uiCap);
                viewerModel[strID] = {g_ullNow, wsUser};
            }
            else
            {
                FUZZ_CHECK(admin.CreateCookie(strID));
                ModelMakeRoom(adminModel, uiCap);
                adminModel[strID] = {g_ullNow, u""};
            }
            FUZZ_CHECK(strID.size() == 16 && strID.compare(14, 2, "==") == 0);
            given.push_back(strID);
            break;
        }
        default: // a request with a cookie, or a logout, or the clean-up
        {
            const uint8_t byChoice = input.TakeByte();
            std::string strID;
            if (byChoice & 0x80)
            {
                strID = std::string(input.TakeField());
                // A forged id that happens to equal a given one is not forged.
                if (std::find(given.begin(), given.end(), strID) == given.end())
                {
                    WideString wsUser;
                    FUZZ_CHECK(!admin.RefreshCookie(strID));
                    FUZZ_CHECK(!viewers.RefreshCookie(strID, wsUser));
                    break;
                }
            }
            else if (!given.empty())
                strID = given[byChoice % given.size()];
            auto& model = bViewer ? viewerModel : adminModel;
            if ((byOperation & 7) == 2 || (byOperation & 7) == 3)
            {
                const bool bExpected = ModelRefresh(model, strID);
                if (bViewer)
                {
                    WideString wsUser = u"unchanged";
                    const bool bLive = viewers.RefreshCookie(strID, wsUser);
                    FUZZ_CHECK(bLive == bExpected);
                    FUZZ_CHECK(bLive ? wsUser == model[strID].m_wsUser : wsUser == u"unchanged");
                }
                else
                    FUZZ_CHECK(admin.RefreshCookie(strID) == bExpected);
            }
            else if ((byOperation & 7) == 4)
            {
                model.erase(strID);
                if (bViewer)
                    viewers.RemoveCookie(strID);
                else
                    admin.RemoveCookie(strID);
            }
            else
            {
                bool bRearm = false;
                std::erase_if(model, [](const auto& entry)
                              { return g_ullNow >= entry.second.m_ullLastUse + SESSION_COOKIE_LIFETIME_US; });
                if (bViewer)
                    viewers.CleanupExpiredCookies(nullptr, nullptr, 0, &bRearm);
                else
                    admin.CleanupExpiredCookies(nullptr, nullptr, 0, &bRearm);
                FUZZ_CHECK(bRearm);
            }
            break;
        }
        }
        FUZZ_CHECK(admin.GetCount() <= uiCap && viewers.GetCount() <= uiCap);
    }
    limits.m_iSessionsPerMap.store(iCapBefore);
    return 0;
}
