#pragma once
// Byte and packet counters of connections, packet streams and transfers. No
// lock: users update them under their own.

#include <cstdint>

struct STrafficCounters
{
    int64_t m_llTotalBytes = 0;
    int64_t m_llTotalPackets = 0;
    int32_t m_iCurrentBytes = 0;
    int32_t m_iCurrentPackets = 0;
    int32_t m_iLastBytes = 0;
    int32_t m_iLastPackets = 0;

    void Clear() { *this = STrafficCounters{}; }

    int Add(int iBytes)
    {
        m_iCurrentBytes = static_cast<int32_t>(static_cast<uint32_t>(m_iCurrentBytes) + static_cast<uint32_t>(iBytes));
        ++m_iCurrentPackets;
        ++m_llTotalPackets;
        m_llTotalBytes += iBytes;
        return iBytes;
    }

    // Closes the current period.
    void TakeSnapshot()
    {
        m_iLastBytes = m_iCurrentBytes;
        m_iLastPackets = m_iCurrentPackets;
        m_iCurrentBytes = 0;
        m_iCurrentPackets = 0;
    }

    void Accumulate(const STrafficCounters& other)
    {
        m_llTotalBytes += other.m_llTotalBytes;
        m_llTotalPackets += other.m_llTotalPackets;
        // The 32-bit fields add as 32-bit numbers, wrapping as they do.
        m_iCurrentBytes = static_cast<int32_t>(static_cast<uint32_t>(m_iCurrentBytes) + static_cast<uint32_t>(other.m_iCurrentBytes));
        m_iCurrentPackets = static_cast<int32_t>(static_cast<uint32_t>(m_iCurrentPackets) + static_cast<uint32_t>(other.m_iCurrentPackets));
        m_iLastBytes = static_cast<int32_t>(static_cast<uint32_t>(m_iLastBytes) + static_cast<uint32_t>(other.m_iLastBytes));
        m_iLastPackets = static_cast<int32_t>(static_cast<uint32_t>(m_iLastPackets) + static_cast<uint32_t>(other.m_iLastPackets));
    }
};
