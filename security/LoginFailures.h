#pragma once
// Failed logins per remote address. After `LoginFailureLimit` failures from
// one address within a window, the address is locked out for
// `LoginLockoutSeconds`: its logins then fail without their password being
// looked at, and look to the peer exactly like a wrong password. A bounded
// number of addresses is tracked; when the table is full, an entry that no
// longer counts, else the unlocked one whose last failure is oldest, makes
// room (a locked address goes only when all are locked).
//
// Times are monotonic milliseconds; the overloads without a time read the
// steady clock. Thread-safe.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

constexpr int32_t LOGIN_FAILURE_LIMIT_DEFAULT = 5;
constexpr int32_t LOGIN_FAILURE_WINDOW_SECONDS = 60;
constexpr int32_t LOGIN_LOCKOUT_SECONDS_DEFAULT = 60;
constexpr int32_t LOGIN_FAILURE_ADDRESSES_TRACKED = 4096;

class CLoginFailures
{
public:
    explicit CLoginFailures(int32_t iCapacity = LOGIN_FAILURE_ADDRESSES_TRACKED);
    CLoginFailures(const CLoginFailures&) = delete;
    CLoginFailures& operator=(const CLoginFailures&) = delete;

    // Values of 0 or less keep the current ones.
    void SetLimits(int32_t iFailureLimit, int32_t iLockoutSeconds);
    int32_t GetFailureLimit() const;
    int32_t GetLockoutSeconds() const;

    // Whether logins from the address must fail unchecked now.
    bool IsLockedOut(std::string_view svAddress);
    bool IsLockedOut(std::string_view svAddress, int64_t llNowMs);
    // A wrong user name or password from the address. True when this failure
    // started a lockout.
    bool RecordFailure(std::string_view svAddress);
    bool RecordFailure(std::string_view svAddress, int64_t llNowMs);
    // A login that passed: the address's failures are forgotten.
    void RecordSuccess(std::string_view svAddress);

    size_t GetTrackedCount() const;

    static int64_t NowMs();

private:
    struct SEntry
    {
        int64_t m_llWindowStartMs = 0;
        int64_t m_llLastFailureMs = 0;
        int64_t m_llLockedUntilMs = 0;
        int32_t m_iFailures = 0;
    };

    void MakeRoomLocked(int64_t llNowMs);

    mutable std::mutex m_Mutex;
    std::unordered_map<std::string, SEntry> m_Entries;
    size_t m_uCapacity;
    int32_t m_iFailureLimit = LOGIN_FAILURE_LIMIT_DEFAULT;
    int32_t m_iLockoutSeconds = LOGIN_LOCKOUT_SECONDS_DEFAULT;
};
