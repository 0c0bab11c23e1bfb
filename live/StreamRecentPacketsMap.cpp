/*
 * Keeps walking one ordered map, always from low index to high, for three jobs: resending a
 * requested range to a monitor, handing packets on to the hub, and giving them back at the end.
 * The entries are pointers to pool packets, so a resend has to move a packet's pool status before
 * it may send, while the hub calls work on an SMediaPacketInfo filled from the packet. The resend
 * path also feeds the counters for resent packets, shortfalls and the largest lag. Nothing here
 * locks the map; only a packet's own status is changed under a lock.
 */
#include "live/StreamRecentPacketsMap.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <limits>

// The pool gets one slot more than the capacity: 100 gives 101 slots, while GetCapacity still
// answers 100. Zero or a negative value gives capacity 0 and a single slot.
CStreamRecentPacketsMap::CStreamRecentPacketsMap(int32_t iCapacity, IXMLLogger* pLogger)
    : CPooledNodeMap<uint32_t, SBinaryPacketFields*>(iCapacity > 0 ? iCapacity + 1 : 1),
      m_iCapacity(iCapacity > 0 ? iCapacity : 0), m_pLogger(pLogger)
{
    TRACE_FRAME("SRPM::SRPM");
}

// Newest means the highest index, which is the map's last key, not the latest arrival. When the
// map is empty *puiIndex is left as it was.
bool CStreamRecentPacketsMap::GetNewestIndex(uint32_t* puiIndex) const
{
    if (Empty())
        return false;
    *puiIndex = std::prev(end())->first;
    return true;
}

// Walks the kept entries inside the requested range and sends those whose status is bpsReserved.
// Missing, null or busy packets are passed over, so the result can be lower than the count asked
// for. A missing connection, or one not ready for data, gives 0 and changes no counter.
int32_t CStreamRecentPacketsMap::ResendRequestedPackets(uint32_t uiFirst, uint32_t uiCount,
                                                        CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("SRPM::RRP");
    TRACE_WATCH(uiFirst);
    TRACE_WATCH(uiCount);
    if (!pConnection)
        return 0;
    // Asked once for the whole request; inside the loop only the result of each send tells whether
    // the link took a packet.
    if (!pConnection->IsReadyForFurtherData())
    {
        if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"No priority available to resend datagrams");
            AppendParameterElementInt64(message, u"First", uiFirst);
            AppendParameterElementInt64(message, u"NumPackets", uiCount);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        return 0;
    }
    // A request for nothing serves nothing; the range is taken in 64 bits so
    // that one running past 2^32 does not wrap onto the oldest packets.
    if (uiCount == 0)
        return 0;
    uint64_t ullFirst = uiFirst;
    uint64_t ullCount = uiCount;
    // The start moves up so that the end of the range stays put: first 1000 with count 120 becomes
    // first 1070 with count 50, and ullLast is still 1119.
    if (ullCount > MAX_PACKETS_PER_RESEND)
    {
        ullFirst += ullCount - MAX_PACKETS_PER_RESEND;
        ullCount = MAX_PACKETS_PER_RESEND;
    }
    const uint64_t ullLast = ullFirst + ullCount - 1;
    uint64_t ullSent = 0;
    uint64_t ullCurrent = ullFirst;
    // The shift above can push the start past the 32-bit range: first 4294967290 with count 100
    // starts at 4294967340. No key can be that high, so the walk begins at the end rather than at
    // a truncated, low index.
    auto it = ullFirst <= std::numeric_limits<uint32_t>::max() ? LowerBound(static_cast<uint32_t>(ullFirst)) : end();
    for (;; ++it)
    {
        if (it == end())
        {
            // A shortfall raises m_uiNotKept once per request, however many packets are absent.
            if (ullSent < ullCount)
            {
                if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS))
                {
                    SXMLLogMessage message;
                    CreateTextLogMessage(message, u"Requested packet not kept");
                    AppendParameterElementInt64(message, u"Index", static_cast<int64_t>(ullCurrent));
                    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_STATUS);
                }
                ++m_Counters.m_uiNotKept;
            }
            break;
        }
        ullCurrent = it->first;
        // Gaps inside the range are not noticed as they are passed, only here by the total. With
        // 10, 11, 13, 14 and 15 kept and 10 to 14 requested, four are sent, then 15 lies beyond
        // ullLast and the shortfall is counted.
        if (ullCurrent > ullLast)
        {
            if (ullSent < ullCount)
            {
                if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS))
                {
                    SXMLLogMessage message;
                    CreateTextLogMessage(message, u"Exceeded last packet to resend");
                    AppendParameterElementInt64(message, u"First", static_cast<int64_t>(ullFirst));
                    AppendParameterElementInt64(message, u"Requested", static_cast<int64_t>(ullCount));
                    AppendParameterElementInt64(message, u"Current", static_cast<int64_t>(ullCurrent));
                    AppendParameterElementInt64(message, u"Sent", static_cast<int64_t>(ullSent));
                    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_STATUS);
                }
                ++m_Counters.m_uiNotKept;
            }
            break;
        }
        SBinaryPacketFields* pPacket = it->second;
        uint32_t uiStatus = bpsAvail;
        bool bReady = false;
        if (pPacket)
        {
            // The pool's send completion moves the state on the sending
            // thread: test and change under the packet's own lock.
            CMutualExclusionLock lock(pPacket->m_mxRecord);
            uiStatus = pPacket->m_uiPoolStatus.load(std::memory_order_relaxed);
            if (uiStatus == bpsReserved)
            {
                pPacket->m_uiPoolStatus.store(bpsSendResend, std::memory_order_relaxed);
                bReady = true;
            }
        }
        if (bReady)
        {
            // Set before the packet is handed over, because its completion can run on the sending
            // thread. One transport is pending, as the resend goes to a single link.
            pPacket->m_iPendingTransports.store(1, std::memory_order_release);
            pPacket->m_bSending.store(true, std::memory_order_release);
            pPacket->m_pCompletionHandler = nullptr;
            // Counts attempts; ullSent below counts only the packets the link took.
            ++m_Counters.m_uiResent;
            // Entries come in ascending order, so the lag is measured on the lowest index being
            // resent. It is measured again for the next packet as long as no send has succeeded.
            if (ullSent == 0)
                CheckResendLag(pPacket);
            if (pConnection->SendPacketWithHandler(pPacket, pPacket, false))
            {
                ++ullSent;
                if (ullSent == ullCount)
                    break;
            }
        }
        else if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Binary packet not ready to resend");
            AppendParameterElementInt64(message, u"Index", static_cast<int64_t>(ullCurrent));
            AppendParameterElementInt64(message, u"Sent", static_cast<int64_t>(ullSent));
            AppendParameterElementText(message, u"Status", GetPacketPoolStatusText(uiStatus));
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        // Matters only when the map ends next: the log then names the first index after the last
        // entry seen. Otherwise the next key replaces it.
        ++ullCurrent;
    }
    return static_cast<int32_t>(ullSent);
}

void CStreamRecentPacketsMap::CheckResendLag(const SBinaryPacketFields* pPacket)
{
    if (Empty() || !pPacket)
        return;
    const SBinaryPacketFields* pNewest = std::prev(end())->second;
    // Leaving when the newest time is not later keeps the unsigned subtraction below from
    // wrapping. Times 9000 and 7500 give a lag of 1500.
    if (!pNewest || pNewest == pPacket || pNewest->m_ullTime <= pPacket->m_ullTime)
        return;
    const uint64_t ullLag = pNewest->m_ullTime - pPacket->m_ullTime;
    const uint32_t uiLag = static_cast<uint32_t>(ullLag);
    if (uiLag > m_Counters.m_uiMaximumLag)
        m_Counters.m_uiMaximumLag = uiLag;
}

// With 5, 6, 7 and 9 kept and *puiIndex at 5, this hands on 5, 6 and 7 and leaves *puiIndex at 7;
// 9 waits until 8 is there. A null entry is not handed on, yet it does not break the run and the
// index moves past it.
void CStreamRecentPacketsMap::DistributePacketSequence(CMediaStream* pStream, uint32_t* puiIndex,
                                                       IMediaStreamHub* pHub,
                                                       const std::vector<SMediaStreamTarget>& targets)
{
    TRACE_FRAME("SRPM::DPS");
    if (!pHub)
        return;
    auto it = Find(*puiIndex);
    if (it == end())
        return;
    SMediaPacketInfo info;
    for (;;)
    {
        if (it->second && it->second->GetMediaPacketInfo(info))
            pHub->DistributeStreamReceivedDeviceMedia(pStream, info, targets);
        // The successor is looked up after the hub call, so the current entry must still be in the
        // map when that call returns.
        auto next = std::next(it);
        if (next == end() || next->first != it->first + 1)
            break;
        it = next;
        *puiIndex = it->first;
    }
}

// Unlike DistributePacketSequence, this does not stop at gaps and reports no index back. A
// position equal to end() does nothing.
void CStreamRecentPacketsMap::DistributeFrom(CMediaStream* pStream, iterator position, IMediaStreamHub* pHub,
                                             const std::vector<SMediaStreamTarget>& targets)
{
    TRACE_FRAME("SRPM::DF");
    if (!pHub)
        return;
    SMediaPacketInfo info;
    for (auto it = position; it != end(); ++it)
        if (it->second && it->second->GetMediaPacketInfo(info))
            pHub->DistributeStreamReceivedDeviceMedia(pStream, info, targets);
}

void CStreamRecentPacketsMap::ReleaseAllPackets(IMediaStreamHub* pHub)
{
    TRACE_FRAME("SRPM::RAP");
    SMediaPacketInfo info;
    // Starts from begin() each time instead of keeping an iterator across the erase.
    while (!Empty())
    {
        auto it = begin();
        // Without a hub, or when the packet gives no media info, the entry is just dropped.
        if (pHub && it->second && it->second->GetMediaPacketInfo(info))
            pHub->FreeDeviceMediaPacketFromReservedMap(info);
        // Erased only after the hub call, which therefore must not remove this entry itself.
        Erase(it);
    }
}
