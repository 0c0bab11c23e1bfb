// Failed logins per remote address and the lockout they lead to.

#include "security/LoginFailures.h"

#include "foundation/TraceFrame.h"

#include <chrono>

// A capacity of 0 or less becomes 1, so a full table has at least one entry and MakeRoomLocked
// finds something to erase.
CLoginFailures::CLoginFailures(int32_t iCapacity) : m_uCapacity(iCapacity > 0 ? static_cast<size_t>(iCapacity) : 1)
{
    TRACE_FRAME("CLF::CLF");
}

// The steady clock does not follow changes to the system time, so setting the clock neither ends
// nor lengthens a lockout.
int64_t CLoginFailures::NowMs()
{
    TRACE_FRAME("CLF::NM");
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// New limits act from the next counted failure. A running lockout keeps its end, which is stored
// as a time; a count already past a lowered limit locks at the next failure.
void CLoginFailures::SetLimits(int32_t iFailureLimit, int32_t iLockoutSeconds)
{
    TRACE_FRAME("CLF::SL");
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (iFailureLimit > 0)
        m_iFailureLimit = iFailureLimit;
    if (iLockoutSeconds > 0)
        m_iLockoutSeconds = iLockoutSeconds;
}

int32_t CLoginFailures::GetFailureLimit() const
{
    TRACE_FRAME("CLF::GFL");
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_iFailureLimit;
}

int32_t CLoginFailures::GetLockoutSeconds() const
{
    TRACE_FRAME("CLF::GLS");
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_iLockoutSeconds;
}

bool CLoginFailures::IsLockedOut(std::string_view svAddress)
{
    TRACE_FRAME("CLF::ILO");
    return IsLockedOut(svAddress, NowMs());
}

// Only looks up, so asking about unknown addresses does not fill the table. The lockout is over at
// the very millisecond stored as its end.
bool CLoginFailures::IsLockedOut(std::string_view svAddress, int64_t llNowMs)
{
    TRACE_FRAME("CLF::ILO2");
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Entries.find(std::string(svAddress));
    return it != m_Entries.end() && it->second.m_llLockedUntilMs > llNowMs;
}

bool CLoginFailures::RecordFailure(std::string_view svAddress)
{
    TRACE_FRAME("CLF::RF");
    return RecordFailure(svAddress, NowMs());
}

// With the defaults, failures at 0, 10, 20, 30 and 40 seconds make the fifth return true and lock
// the address until 100 seconds.
bool CLoginFailures::RecordFailure(std::string_view svAddress, int64_t llNowMs)
{
    TRACE_FRAME("CLF::RF2");
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string sKey(svAddress);
    auto it = m_Entries.find(sKey);
    if (it == m_Entries.end())
    {
        // Room is made before the insertion, so the table does not grow past its capacity and the
        // new entry cannot be chosen as the victim.
        if (m_Entries.size() >= m_uCapacity)
            MakeRoomLocked(llNowMs);
        it = m_Entries.emplace(std::move(sKey), SEntry{}).first;
    }
    SEntry& entry = it->second;
    // Attempts made while locked out are refused unchecked and prove nothing
    // new; they neither count nor stretch the lockout.
    if (entry.m_llLockedUntilMs > llNowMs)
        return false;
    // The window runs from its first failure and does not slide: after one at 0 seconds, a failure
    // at 60 seconds starts again at a count of 1.
    if (entry.m_iFailures == 0 || llNowMs - entry.m_llWindowStartMs >= int64_t{LOGIN_FAILURE_WINDOW_SECONDS} * 1000)
    {
        entry.m_llWindowStartMs = llNowMs;
        entry.m_iFailures = 0;
    }
    entry.m_llLastFailureMs = llNowMs;
    if (++entry.m_iFailures < m_iFailureLimit)
        return false;
    // With the count at zero, the first failure after the lockout opens a new window instead of
    // locking again at once.
    entry.m_iFailures = 0;
    entry.m_llLockedUntilMs = llNowMs + int64_t{m_iLockoutSeconds} * 1000;
    return true;
}

// Erasing the entry drops any lockout along with the count; an address that is not tracked changes
// nothing.
void CLoginFailures::RecordSuccess(std::string_view svAddress)
{
    TRACE_FRAME("CLF::RS");
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Entries.erase(std::string(svAddress));
}

size_t CLoginFailures::GetTrackedCount() const
{
    TRACE_FRAME("CLF::GTC");
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Entries.size();
}

// The caller must hold m_Mutex: locking it again here would be undefined, as std::mutex is not
// recursive.
void CLoginFailures::MakeRoomLocked(int64_t llNowMs)
{
    TRACE_FRAME("CLF::MRL");
    // Entries that neither lock nor count any more go first; then the one
    // whose last failure is oldest.
    const int64_t llWindowMs = int64_t{LOGIN_FAILURE_WINDOW_SECONDS} * 1000;
    for (auto it = m_Entries.begin(); it != m_Entries.end();)
    {
        if (it->second.m_llLockedUntilMs <= llNowMs && llNowMs - it->second.m_llWindowStartMs >= llWindowMs)
            it = m_Entries.erase(it);
        else
            ++it;
    }
    if (m_Entries.size() < m_uCapacity)
        return;
    // A locked address is kept while there is anything else to drop, so that
    // failures from many other addresses cannot free it early.
    auto victim = m_Entries.end();
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
    {
        if (victim == m_Entries.end())
        {
            victim = it;
            continue;
        }
        const bool bLocked = it->second.m_llLockedUntilMs > llNowMs;
        const bool bVictimLocked = victim->second.m_llLockedUntilMs > llNowMs;
        // When just one of the two is locked, the unlocked one becomes or stays the victim,
        // whatever their times.
        if (bLocked != bVictimLocked)
        {
            if (bVictimLocked)
                victim = it;
            continue;
        }
        // Both have the same state here, so like is compared with like: among locked entries the
        // lockout that ends soonest goes, among unlocked ones the oldest last failure. Lockouts
        // ending at 90 and 70 seconds lose the second.
        const int64_t llKey = bLocked ? it->second.m_llLockedUntilMs : it->second.m_llLastFailureMs;
        const int64_t llVictimKey = bLocked ? victim->second.m_llLockedUntilMs : victim->second.m_llLastFailureMs;
        if (llKey < llVictimKey)
            victim = it;
    }
    m_Entries.erase(victim);
}
