#pragma once
// Browser sessions by cookie: the administrator's ("sid") and the viewers'
// ("usid", with the user name). A session stays valid while it is used at
// least once every 600 s; a clean-up task on the owner's scheduler erases
// idle ones every 60 s. At most GetWebLimits().m_iSessionsPerMap sessions are
// kept per map: a new one then replaces the least recently used. Nothing is
// written to disk. Every operation takes the map's own mutex.

#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <map>
#include <string>

constexpr uint64_t SESSION_COOKIE_LIFETIME_US = 600ull * 1000 * 1000;
constexpr int64_t SESSION_COOKIE_CLEANUP_US = 60ll * 1000 * 1000;
constexpr int SESSION_COOKIE_RANDOM_BYTES = 10;

// Microseconds of UTC since 1601 (tests inject their own clock).
using PFN_SESSION_CLOCK = uint64_t (*)();

// A new session id: 10 bytes of the secure random source in Base64, 16
// characters ending in "=="; empty when the source fails.
std::string MakeSessionCookieID();

class CSessionCookiesMap
{
public:
    explicit CSessionCookiesMap(PFN_SESSION_CLOCK pfnClock = nullptr);
    ~CSessionCookiesMap() = default;
    CSessionCookiesMap(const CSessionCookiesMap&) = delete;
    CSessionCookiesMap& operator=(const CSessionCookiesMap&) = delete;

    // False (id empty) when no id could be made.
    bool CreateCookie(std::string& strID);
    bool RefreshCookie(const std::string& strID);
    void RemoveCookie(const std::string& strID);
    void CleanupExpiredCookies(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    IScheduledTask* GetCleanupTask() { return &m_CleanupTask; }
    size_t GetCount();

private:
    void MakeRoomLocked();

    std::map<std::string, uint64_t> m_Sessions;
    CMutualExclusion m_Mutex;
    CScheduledTaskMethod<CSessionCookiesMap> m_CleanupTask;
    PFN_SESSION_CLOCK m_pfnClock;
};

class CUserSessionCookiesMap
{
public:
    explicit CUserSessionCookiesMap(PFN_SESSION_CLOCK pfnClock = nullptr);
    ~CUserSessionCookiesMap() = default;
    CUserSessionCookiesMap(const CUserSessionCookiesMap&) = delete;
    CUserSessionCookiesMap& operator=(const CUserSessionCookiesMap&) = delete;

    bool CreateCookie(std::string& strID, const WideString& wsUserName);
    bool RefreshCookie(const std::string& strID, WideString& wsUserName);
    void RemoveCookie(const std::string& strID);
    void CleanupExpiredCookies(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    IScheduledTask* GetCleanupTask() { return &m_CleanupTask; }
    size_t GetCount();
    // Arms the clean-up on the scheduler (60 s) / takes it off.
    void StartTasks(IScheduler* pScheduler);
    void StopTasks(IScheduler* pScheduler);

private:
    struct SSession
    {
        uint64_t m_ullLastUse = 0;
        WideString m_wsUserName;
    };
    void MakeRoomLocked();

    std::map<std::string, SSession> m_Sessions;
    CMutualExclusion m_Mutex;
    CScheduledTaskMethod<CUserSessionCookiesMap> m_CleanupTask;
    PFN_SESSION_CLOCK m_pfnClock;
};
