// Per-address and per-second caps for replies and log records.

#include "messaging/core/AddressRateLimits.h"

#include "foundation/TraceFrame.h"

#include <algorithm>
#include <iterator>

namespace
{
constexpr int64_t WINDOW_MICROSECONDS = 1000000;

// Starts a new window when the current one is over; true when it did.
bool RollWindow(int64_t& llWindowStart, int64_t llNow)
{
    // INT64_MIN means no window yet and is tested first, so the subtraction never sees it. A
    // window started at 0 still covers 999999; 1000000, or a time before the start, opens a new
    // one.
    if (llWindowStart != INT64_MIN && llNow >= llWindowStart && llNow - llWindowStart < WINDOW_MICROSECONDS)
        return false;
    llWindowStart = llNow;
    return true;
}

// Equal to the microseconds in a second, so elapsed microseconds times events per second is credit
// directly, with no division or rounding.
constexpr int64_t CREDIT_PER_EVENT = 1000000;
constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
// The table is looked over for refilled addresses at most this often.
constexpr int64_t SWEEP_INTERVAL_MICROSECONDS = 100000;
} // namespace

// A limit of 100 gives 25; 3 gives 3 / 4 = 0, raised to 1 so that an event can fit at all.
int32_t CAddressRateLimiter::GetBurst(int32_t iPerSecond)
{
    return iPerSecond <= 0 ? 0 : std::max(1, iPerSecond / 4);
}

int32_t CAddressRateLimiter::GetRefillPerSecond(int32_t iPerSecond)
{
    // One a second at least: a limit of 1 refills its single event.
    return iPerSecond <= 0 ? 0 : std::max(1, iPerSecond - GetBurst(iPerSecond));
}

CAddressRateLimiter::SBucket CAddressRateLimiter::FullBucket(int32_t iPerSecond, int64_t llNow)
{
    SBucket bucket;
    bucket.m_llCredit = static_cast<int64_t>(GetBurst(iPerSecond)) * CREDIT_PER_EVENT;
    bucket.m_llUpdated = llNow;
    return bucket;
}

// Brings the credit up to date but takes none; Admit subtracts the event once it is let through.
bool CAddressRateLimiter::Refill(SBucket& bucket, int32_t iPerSecond, int64_t llNow)
{
    const int64_t llCapacity = static_cast<int64_t>(GetBurst(iPerSecond)) * CREDIT_PER_EVENT;
    // A clock that went back refills nothing.
    if (llNow > bucket.m_llUpdated)
    {
        // A second refills any bucket; the cap keeps long pauses from overflowing.
        const int64_t llElapsed = std::min(llNow - bucket.m_llUpdated, MICROSECONDS_PER_SECOND);
        // A limit of 100 refills at 75: 10000 microseconds add 750000, not yet an event, while
        // 13334 add 1000050.
        bucket.m_llCredit += llElapsed * GetRefillPerSecond(iPerSecond);
    }
    // Also set when the clock went back, so refilling resumes from the new time instead of waiting
    // to pass the old one.
    bucket.m_llUpdated = llNow;
    // A lowered limit takes effect at once.
    bucket.m_llCredit = std::min(bucket.m_llCredit, llCapacity);
    return bucket.m_llCredit >= CREDIT_PER_EVENT;
}

bool CAddressRateLimiter::IsFull(const SBucket& bucket, int32_t iPerSecond, int64_t llNow)
{
    SBucket copy = bucket;
    Refill(copy, iPerSecond, llNow);
    return copy.m_llCredit >= static_cast<int64_t>(GetBurst(iPerSecond)) * CREDIT_PER_EVENT;
}

// Runs under the lock Admit holds. Erasing returns the next iterator, so the loop never steps on
// from a removed element.
void CAddressRateLimiter::ForgetRefilled(int32_t iPerSecond, int64_t llNow)
{
    TRACE_FRAME("ARL::FR");
    m_llLastSweep = llNow;
    for (auto it = m_Buckets.begin(); it != m_Buckets.end();)
        it = IsFull(it->second, iPerSecond, llNow) ? m_Buckets.erase(it) : std::next(it);
}

bool CAddressRateLimiter::Admit(const char* szAddress, int32_t iPerSecond, int32_t iInAllPerSecond,
                                int64_t llNowMicroseconds)
{
    TRACE_FRAME("ARL::A");
    if (iPerSecond <= 0 || iInAllPerSecond <= 0)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    if (!m_bStarted)
    {
        // The limits arrive only with a call, so the shared buckets are filled here; at their
        // default zero credit they would refuse the first events.
        m_bStarted = true;
        m_InAll = FullBucket(iInAllPerSecond, llNowMicroseconds);
        m_Overflow = FullBucket(iPerSecond, llNowMicroseconds);
        m_llLastSweep = llNowMicroseconds;
    }
    // Checked before the table is touched, so an event refused here adds no address.
    if (!Refill(m_InAll, iInAllPerSecond, llNowMicroseconds))
        return false;
    const std::string address = szAddress ? szAddress : "";
    auto it = m_Buckets.find(address);
    // Sweeps only when the address was not found, so the iterator is end() and cannot point at an
    // erased bucket.
    if (it == m_Buckets.end() && m_Buckets.size() >= MAX_ADDRESSES &&
        (llNowMicroseconds - m_llLastSweep >= SWEEP_INTERVAL_MICROSECONDS || llNowMicroseconds < m_llLastSweep))
        ForgetRefilled(iPerSecond, llNowMicroseconds);
    SBucket* pBucket = &m_Overflow;
    if (it != m_Buckets.end())
        pBucket = &it->second;
    else if (m_Buckets.size() < MAX_ADDRESSES)
        pBucket = &m_Buckets.emplace(address, FullBucket(iPerSecond, llNowMicroseconds)).first->second;
    if (!Refill(*pBucket, iPerSecond, llNowMicroseconds))
        return false;
    // Both buckets pay only after both had room, so a refusal costs neither of them credit.
    pBucket->m_llCredit -= CREDIT_PER_EVENT;
    m_InAll.m_llCredit -= CREDIT_PER_EVENT;
    return true;
}

bool CLogRateLimiter::Admit(int32_t iPerSecond, int64_t llNowMicroseconds, int32_t* piLeftOut)
{
    TRACE_FRAME("LRL::A");
    CMutualExclusionLock lock(m_Mutex);
    // A new window clears the written count but keeps m_iLeftOut: at 2 a second, 5 tries in one
    // window write 2, and the first record of the next reports 3.
    if (RollWindow(m_llWindowStart, llNowMicroseconds))
        m_iWritten = 0;
    if (iPerSecond <= 0 || m_iWritten >= iPerSecond)
    {
        ++m_iLeftOut;
        return false;
    }
    ++m_iWritten;
    if (piLeftOut)
        *piLeftOut = m_iLeftOut;
    m_iLeftOut = 0;
    return true;
}
