#pragma once
// Caps on what unknown datagram senders can make the hub do: replies per
// source address and second, and records of one kind per second with a
// count of those left out. A flood of forged sender addresses must neither
// turn the server into an amplifier nor fill its log.

#include "foundation/MutualExclusion.h"

#include <cstdint>
#include <string>
#include <unordered_map>

// Counts events per source address in one-second windows, and all of them
// together: many addresses each within their own allowance must not add up
// to an amplifier either. The table holds at most MAX_ADDRESSES entries;
// addresses beyond that share one count, so a flood of fresh addresses
// cannot grow the table.
class CAddressRateLimiter
{
public:
    static constexpr size_t MAX_ADDRESSES = 4096;

    CAddressRateLimiter() = default;
    CAddressRateLimiter(const CAddressRateLimiter&) = delete;
    CAddressRateLimiter& operator=(const CAddressRateLimiter&) = delete;

    // True when one more event from the address fits into the current
    // second, both the address's (iPerSecond) and all addresses'
    // (iInAllPerSecond); llNowMicroseconds: any monotonic clock. A limit
    // <= 0 admits nothing.
    bool Admit(const char* szAddress, int32_t iPerSecond, int32_t iInAllPerSecond, int64_t llNowMicroseconds);

private:
    CMutualExclusion m_Mutex;
    int64_t m_llWindowStart = INT64_MIN;
    std::unordered_map<std::string, int32_t> m_Counts;
    int32_t m_iOverflowCount = 0;
    int32_t m_iAdmitted = 0;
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
