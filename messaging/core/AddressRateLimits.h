#pragma once
// Caps on what unknown datagram senders can make the hub do: replies per
// source address and second, and records of one kind per second with a
// count of those left out. A flood of forged sender addresses must neither
// turn the server into an amplifier nor fill its log.

#include "foundation/MutualExclusion.h"

#include <cstdint>
#include <string>
#include <unordered_map>

// Admits events per source address, and of all of them together: many
// addresses each within their own allowance must not add up to an amplifier
// either. Each allowance of N a second is a bucket that holds a quarter of N
// (at least one) and refills at the rest of N a second, so that no second,
// wherever it begins, sees more than N, and a flood that goes on gets less
// than N a second on average (whole-second windows let N through at the end
// of one and N more at the start of the next). The table holds at most
// MAX_ADDRESSES addresses; an address whose bucket has filled again is
// forgotten, and addresses beyond the table share one bucket, so a flood of
// fresh addresses cannot grow the table.
class CAddressRateLimiter
{
public:
    static constexpr size_t MAX_ADDRESSES = 4096;

    CAddressRateLimiter() = default;
    CAddressRateLimiter(const CAddressRateLimiter&) = delete;
    CAddressRateLimiter& operator=(const CAddressRateLimiter&) = delete;

    // True when one more event from the address fits both the address's
    // allowance (iPerSecond) and all addresses' (iInAllPerSecond);
    // llNowMicroseconds: any monotonic clock. A limit <= 0 admits nothing.
    bool Admit(const char* szAddress, int32_t iPerSecond, int32_t iInAllPerSecond, int64_t llNowMicroseconds);

    // Admitted events that fit at once into a full allowance of
    // iPerSecond, and what it refills by per second.
    static int32_t GetBurst(int32_t iPerSecond);
    static int32_t GetRefillPerSecond(int32_t iPerSecond);

private:
    // Credit in millionths of an event, refilled once a microsecond.
    struct SBucket
    {
        int64_t m_llCredit = 0;
        int64_t m_llUpdated = 0;
    };
    static SBucket FullBucket(int32_t iPerSecond, int64_t llNow);
    // Refills the bucket up to now; true when one event fits.
    static bool Refill(SBucket& bucket, int32_t iPerSecond, int64_t llNow);
    static bool IsFull(const SBucket& bucket, int32_t iPerSecond, int64_t llNow);
    // Drops the addresses whose buckets are full again (as good as absent).
    void ForgetRefilled(int32_t iPerSecond, int64_t llNow);

    CMutualExclusion m_Mutex;
    std::unordered_map<std::string, SBucket> m_Buckets;
    SBucket m_Overflow;
    SBucket m_InAll;
    bool m_bStarted = false;
    int64_t m_llLastSweep = 0;
};

// One log record kind limited to a number per second.
class CLogRateLimiter
{
public:
    CLogRateLimiter() = default;
    CLogRateLimiter(const CLogRateLimiter&) = delete;
    CLogRateLimiter& operator=(const CLogRateLimiter&) = delete;

    // True when the record may be written; *piLeftOut then receives the
    // number of records left out since the last one written.
    bool Admit(int32_t iPerSecond, int64_t llNowMicroseconds, int32_t* piLeftOut);

private:
    CMutualExclusion m_Mutex;
    int64_t m_llWindowStart = INT64_MIN;
    int32_t m_iWritten = 0;
    int32_t m_iLeftOut = 0;
};
