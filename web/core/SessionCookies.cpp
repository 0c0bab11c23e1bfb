/*
 * Keeps browser sessions in memory, keyed by a random cookie id, in two maps of the same design;
 * the second also stores a user name. Creating a session makes the id, evicts old entries to fit
 * the cap and stamps the time; refreshing checks the age and restamps it, so use extends the
 * lifetime. Expired entries go either when they are next refreshed or when the scheduled clean-up
 * runs. The clock is a function pointer, read under the map's mutex.
 */
#include "web/core/SessionCookies.h"

#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <algorithm>

namespace
{
uint64_t SystemClock()
{
    TRACE_FRAME("SC::SC");
    return static_cast<uint64_t>(GetUtcMicrosecondsSince1601());
}

// Still valid at ullNow: used less than the lifetime ago (or "in the future",
// after the clock was set back).
bool IsAlive(uint64_t ullLastUse, uint64_t ullNow)
{
    TRACE_FRAME("SC::IA");
    // With a last use at 1000 s the session is alive at 1599 s and expired at exactly 1600 s.
    // Adding to the last use, rather than subtracting it from the clock, avoids unsigned
    // wrap-around when the clock has moved back.
    return ullNow < ullLastUse + SESSION_COOKIE_LIFETIME_US;
}

size_t SessionCap()
{
    TRACE_FRAME("SC::SCap");
    // A limit of zero or less counts as 1; a negative one cast directly to size_t would become a
    // huge cap.
    return static_cast<size_t>(std::max(1, GetWebLimits().m_iSessionsPerMap.load(std::memory_order_relaxed)));
}

// Drops the least recently used entries until one more fits under the cap.
template <typename TMap, typename TLastUse>
void DropLeastRecentlyUsed(TMap& sessions, TLastUse lastUse)
{
    TRACE_FRAME("SC::DLRU");
    const size_t uiCap = SessionCap();
    // Reaching the cap already evicts, since the caller is about to insert: with a cap of 3, three
    // entries become two. A loop is needed because the cap may have been lowered since the last
    // insertion.
    while (!sessions.empty() && sessions.size() >= uiCap)
    {
        auto itOldest = std::min_element(sessions.begin(), sessions.end(), [&](const auto& a, const auto& b)
                                         { return lastUse(a.second) < lastUse(b.second); });
        sessions.erase(itOldest);
    }
}
} // namespace

std::string MakeSessionCookieID()
{
    TRACE_FRAME("MakeSessionCookieID");
    uint8_t abyRandom[SESSION_COOKIE_RANDOM_BYTES] = {};
    if (!GetSecureRandomBytes(abyRandom, sizeof(abyRandom)))
        return std::string();
    std::string strID;
    Base64EncodeToString(abyRandom, sizeof(abyRandom), strID);
    return strID;
}

// ---- CSessionCookiesMap ----

CSessionCookiesMap::CSessionCookiesMap(PFN_SESSION_CLOCK pfnClock)
    : m_CleanupTask(this, &CSessionCookiesMap::CleanupExpiredCookies), m_pfnClock(pfnClock ? pfnClock : &SystemClock)
{
    TRACE_FRAME("SC::CT");
}

bool CSessionCookiesMap::CreateCookie(std::string& strID)
{
    TRACE_FRAME("SCM::CC");
    strID = MakeSessionCookieID();
    if (strID.empty())
        return false;
    CMutualExclusionLock lock(m_Mutex);
    // Runs before the insertion, so the new entry cannot be picked for eviction itself.
    MakeRoomLocked();
    m_Sessions[strID] = m_pfnClock();
    return true;
}

// The caller must hold m_Mutex.
void CSessionCookiesMap::MakeRoomLocked()
{
    TRACE_FRAME("SCM::MRL");
    DropLeastRecentlyUsed(m_Sessions, [](uint64_t ullLastUse) { return ullLastUse; });
}

bool CSessionCookiesMap::RefreshCookie(const std::string& strID)
{
    TRACE_FRAME("SCM::RC");
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Sessions.find(strID);
    if (it == m_Sessions.end())
        return false;
    const uint64_t ullNow = m_pfnClock();
    if (IsAlive(it->second, ullNow))
    {
        it->second = ullNow;
        return true;
    }
    // An expired entry is erased at once, so a later refresh cannot revive it even if the clock is
    // set back.
    m_Sessions.erase(it);
    return false;
}

void CSessionCookiesMap::RemoveCookie(const std::string& strID)
{
    TRACE_FRAME("SCM::RmC");
    CMutualExclusionLock lock(m_Mutex);
    m_Sessions.erase(strID);
}

void CSessionCookiesMap::CleanupExpiredCookies(IScheduler*, void*, int32_t, bool* pbRearm)
{
    TRACE_FRAME("SCM::CEC");
    {
        CMutualExclusionLock lock(m_Mutex);
        const uint64_t ullNow = m_pfnClock();
        std::erase_if(m_Sessions, [&](const auto& entry) { return !IsAlive(entry.second, ullNow); });
    }
    // Set outside the lock; a null pointer is accepted, so the method can also be called without a
    // scheduler.
    if (pbRearm)
        *pbRearm = true;
}

size_t CSessionCookiesMap::GetCount()
{
    TRACE_FRAME("SCM::GC");
    CMutualExclusionLock lock(m_Mutex);
    return m_Sessions.size();
}

// ---- CUserSessionCookiesMap ----

CUserSessionCookiesMap::CUserSessionCookiesMap(PFN_SESSION_CLOCK pfnClock)
    : m_CleanupTask(this, &CUserSessionCookiesMap::CleanupExpiredCookies),
      m_pfnClock(pfnClock ? pfnClock : &SystemClock)
{
    TRACE_FRAME("SC::C");
}

bool CUserSessionCookiesMap::CreateCookie(std::string& strID, const WideString& wsUserName)
{
    TRACE_FRAME("USCM::CC");
    strID = MakeSessionCookieID();
    if (strID.empty())
        return false;
    CMutualExclusionLock lock(m_Mutex);
    MakeRoomLocked();
    m_Sessions[strID] = SSession{m_pfnClock(), wsUserName};
    return true;
}

void CUserSessionCookiesMap::MakeRoomLocked()
{
    TRACE_FRAME("USCM::MRL");
    DropLeastRecentlyUsed(m_Sessions, [](const SSession& session) { return session.m_ullLastUse; });
}

bool CUserSessionCookiesMap::RefreshCookie(const std::string& strID, WideString& wsUserName)
{
    TRACE_FRAME("USCM::RC");
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Sessions.find(strID);
    if (it == m_Sessions.end())
        return false;
    const uint64_t ullNow = m_pfnClock();
    if (IsAlive(it->second.m_ullLastUse, ullNow))
    {
        it->second.m_ullLastUse = ullNow;
        // Written on success alone; after a failed refresh the caller's string is unchanged.
        wsUserName = it->second.m_wsUserName;
        return true;
    }
    m_Sessions.erase(it);
    return false;
}

void CUserSessionCookiesMap::RemoveCookie(const std::string& strID)
{
    TRACE_FRAME("USCM::RmC");
    CMutualExclusionLock lock(m_Mutex);
    m_Sessions.erase(strID);
}

void CUserSessionCookiesMap::CleanupExpiredCookies(IScheduler*, void*, int32_t, bool* pbRearm)
{
    TRACE_FRAME("USCM::CEC");
    {
        CMutualExclusionLock lock(m_Mutex);
        const uint64_t ullNow = m_pfnClock();
        std::erase_if(m_Sessions, [&](const auto& entry) { return !IsAlive(entry.second.m_ullLastUse, ullNow); });
    }
    if (pbRearm)
        *pbRearm = true;
}

size_t CUserSessionCookiesMap::GetCount()
{
    TRACE_FRAME("USCM::GC");
    CMutualExclusionLock lock(m_Mutex);
    return m_Sessions.size();
}

void CUserSessionCookiesMap::StartTasks(IScheduler* pScheduler)
{
    TRACE_FRAME("USCM::StT");
    // The search keeps a second call from queueing the same task twice.
    if (pScheduler && !pScheduler->FindTask(&m_CleanupTask, nullptr))
        pScheduler->Schedule(SESSION_COOKIE_CLEANUP_US, "cookies cleanup", &m_CleanupTask, nullptr, nullptr, nullptr, 0);
}

// The scheduler was handed a pointer to a member, and the destructor does not take it off, so this
// must run before the map is destroyed.
void CUserSessionCookiesMap::StopTasks(IScheduler* pScheduler)
{
    TRACE_FRAME("USCM::ST");
    if (pScheduler)
        pScheduler->RemoveTasks(&m_CleanupTask, nullptr);
}
