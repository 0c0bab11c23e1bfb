// Per-address and per-second caps for replies and log records.

#include "messaging/core/AddressRateLimits.h"

#include "foundation/TraceFrame.h"

namespace
{
constexpr int64_t WINDOW_MICROSECONDS = 1000000;

// Starts a new window when the current one is over; true when it did.
bool RollWindow(int64_t& llWindowStart, int64_t llNow)
{
    if (llWindowStart != INT64_MIN && llNow >= llWindowStart && llNow - llWindowStart < WINDOW_MICROSECONDS)
        return false;
    llWindowStart = llNow;
    return true;
}
} // namespace

bool CAddressRateLimiter::Admit(const char* szAddress, int32_t iPerSecond, int32_t iInAllPerSecond,
                                int64_t llNowMicroseconds)
{
    TRACE_FRAME("ARL::A");
    if (iPerSecond <= 0 || iInAllPerSecond <= 0)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    if (RollWindow(m_llWindowStart, llNowMicroseconds))
    {
        m_Counts.clear();
        m_iOverflowCount = 0;
        m_iAdmitted = 0;
    }
    if (m_iAdmitted >= iInAllPerSecond)
        return false;
    const std::string address = szAddress ? szAddress : "";
    auto it = m_Counts.find(address);
    if (it == m_Counts.end())
    {
        if (m_Counts.size() >= MAX_ADDRESSES)
        {
            if (m_iOverflowCount >= iPerSecond)
                return false;
            ++m_iOverflowCount;
            ++m_iAdmitted;
            return true;
        }
        it = m_Counts.emplace(address, 0).first;
    }
    if (it->second >= iPerSecond)
        return false;
    ++it->second;
    ++m_iAdmitted;
    return true;
}

bool CLogRateLimiter::Admit(int32_t iPerSecond, int64_t llNowMicroseconds, int32_t* piLeftOut)
{
    TRACE_FRAME("LRL::A");
    CMutualExclusionLock lock(m_Mutex);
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
