/*
 * Takes the media packets of one device channel, keeps the recent ones in a map ordered by index
 * and hands them on in sequence to the stream's targets through the hub. Update is the entry: it
 * notices a device that numbers anew, gives up what waited too long, inserts the packet, hands on
 * what became contiguous and schedules a delayed request for a gap. That request, the pool's call
 * for a kept packet and the resending work on the same map under the stream mutex. Scheduling and
 * task removal happen after the mutex is released, because the task takes it too.
 */
#include "live/MediaStream.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "live/StreamRecentPacketsMap.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <optional>

bool CompareMediaStreamTargets(const SMediaStreamTarget& left, const SMediaStreamTarget& right)
{
    return left < right;
}

namespace
{

// A link that carries plain datagrams: gaps are the server's to request.
// With a reliable packet stream under it, the stream resends by itself.
bool IsPlainDatagramLink(CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("MS::IPDL");
    bool bHasSender = false;
    {
        CMutualExclusionLock lock(pConnection->m_mxSender);
        bHasSender = pConnection->m_pdsSender != nullptr;
    }
    return bHasSender && pConnection->m_iProtocol == CONNECTION_PROTOCOL_DATAGRAM &&
           pConnection->m_pbpsPacketStream == nullptr;
}

void LogSkippedPackets(IXMLLogger* pLogger, uint32_t uiLast, uint32_t uiCurrent, bool bLongDelay, bool bLongQueue,
                       bool bManyPackets, int32_t iCapacity)
{
    TRACE_FRAME("MS::LSP");
    // The level is tested first, so no XML document is built for a record nobody would write.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_STATUS))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Skipping media stream packets");
    AppendParameterElementInt64(message, u"Last", uiLast);
    AppendParameterElementInt64(message, u"Current", uiCurrent);
    AppendParameterElementBool(message, u"Long-delay", bLongDelay);
    AppendParameterElementBool(message, u"Long-queue", bLongQueue);
    AppendParameterElementBool(message, u"Many-packets", bManyPackets);
    AppendParameterElementInt(message, u"Max-Packets", iCapacity);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_STATUS);
}

void LogIndexRecord(IXMLLogger* pLogger, int iLevel, const char16_t* wszText, const char16_t* wszName, int64_t llValue)
{
    TRACE_FRAME("MS::LIR");
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementInt64(message, wszName, llValue);
    LogXMLElement(&message.m_Document, pLogger, iLevel);
}

// Gives a kept packet back to the hub.
void FreeKeptPacket(IMediaStreamHub* pHub, const SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MS::FKP");
    // The hub is addressed by the packet's media fields, not by its pointer; a null entry or a
    // packet whose fields cannot be read is passed over without a call.
    SMediaPacketInfo info;
    if (pHub && pPacket && pPacket->GetMediaPacketInfo(info))
        pHub->FreeDeviceMediaPacketFromReservedMap(info);
}

// Appends the formatted piece when it fits with its terminator.
bool AppendPiece(char* szBuffer, int32_t iSize, int32_t& iUsed, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int32_t iLeft = iSize - iUsed;
    const int32_t iWritten = iLeft > 0 ? FormatTextV(szBuffer + iUsed, iLeft, szFormat, args) : -1;
    va_end(args);
    // A piece that does not fit is cut away whole by putting the terminator back at iUsed. With 10
    // bytes left, a piece of 9 characters fits and one of 10 does not, since the terminator needs
    // the last byte.
    if (iWritten < 0 || iWritten >= iLeft)
    {
        if (iLeft > 0)
            szBuffer[iUsed] = 0;
        return false;
    }
    iUsed += iWritten;
    return true;
}
} // namespace

// The task is bound to this object with two handlers, one for a run and one for a task that is
// dropped. Whichever is called gives back the references Update took for that task.
CMediaStream::CMediaStream()
    : m_RequestTask(this, &CMediaStream::RequestMissingPackets, &CMediaStream::OnRequestTaskAborted)
{
    TRACE_FRAME("MS::MS");
}

CMediaStream::~CMediaStream()
{
    TRACE_FRAME("MS::~MS");
    ReleaseResources();
    // Only a stream that never had a hub still holds a map here; its packets
    // have nobody to go back to.
    DestroyPacketsMap(false);
    ReleaseSticky(&m_pLogger);
    m_pLogger = nullptr;
    m_FrameAssembler.Release();
}

// Until a hub is set, Update refuses packets, and a map that is dropped cannot give its packets
// back.
void CMediaStream::SetProtocolManagement(IMediaStreamHub* pHub)
{
    TRACE_FRAME("MS::SPM");
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pHub, pHub);
}

void CMediaStream::SetLogger(IXMLLogger* pLogger)
{
    TRACE_FRAME("MS::SL");
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pLogger, pLogger);
    // The map has a logger of its own, so a change is passed on to it; a map made later gets the
    // logger in its constructor.
    if (m_pRecentPackets)
        m_pRecentPackets->SetLogger(m_pLogger);
}

// The limit serves twice: Update gives up kept packets that are older than this against the
// arriving one, and GetResendStatistics takes it as the ceiling for the buffer estimate.
void CMediaStream::SetLongDelayLimit(uint64_t ullMicroseconds)
{
    TRACE_FRAME("MS::SLDL");
    CMutualExclusionLock lock(m_Mutex);
    m_ullLongDelayLimit = ullMicroseconds;
}

void CMediaStream::SetMaxAssembledFrameSize(int32_t iBytes)
{
    TRACE_FRAME("MS::SMAFS");
    CMutualExclusionLock lock(m_Mutex);
    m_FrameAssembler.SetMaxFrameSize(iBytes);
}

void CMediaStream::SetStreamKey(const SMediaStreamKey& key)
{
    TRACE_FRAME("MS::SSK");
    CMutualExclusionLock lock(m_Mutex);
    m_Key = key;
}

// Without a scheduler packets are still ordered and handed on, but gaps are not requested.
void CMediaStream::SetScheduler(IScheduler* pScheduler)
{
    TRACE_FRAME("MS::SS");
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pScheduler, pScheduler);
}

// For callers without the lock. Code that already holds it, such as Update, calls the Locked form,
// since locking again is reported.
void CMediaStream::RefreshCodecs()
{
    TRACE_FRAME("MS::RC");
    CMutualExclusionLock lock(m_Mutex);
    RefreshCodecsLocked();
}

void CMediaStream::RefreshCodecsLocked()
{
    TRACE_FRAME("MS::RCL");
    if (!m_pHub)
        return;
    // The present codecs go in as starting values, so a value the hub leaves untouched stays as it
    // was.
    int32_t iCodec = m_aEncoders[MEDIA_ENCODER_BROADCAST].m_iCodec;
    int32_t iSecondCodec = m_aEncoders[MEDIA_ENCODER_RECORDING].m_iCodec;
    m_pHub->GetCodec(m_Key, &iCodec, &iSecondCodec);
    m_aEncoders[MEDIA_ENCODER_BROADCAST].m_iCodec = iCodec;
    m_aEncoders[MEDIA_ENCODER_RECORDING].m_iCodec = iSecondCodec;
}

void CMediaStream::UpdatePacketsMap()
{
    TRACE_FRAME("MS::UPM");
    CMutualExclusionLock lock(m_Mutex);
    UpdatePacketsMapLocked();
}

// Sizes the map as packet rate times time window, held between the two capacity limits; without a
// hub or with a rate below 1 it takes the minimum. The rate is per second and the window in
// microseconds: 500 packets a second over a window of 2000000 would want 1000 entries.
void CMediaStream::UpdatePacketsMapLocked()
{
    TRACE_FRAME("MS::UPML");
    const int64_t llRate = m_pHub ? m_pHub->EstimatePacketRate(m_Key) : 0;
    int64_t llCapacity = MEDIA_STREAM_MIN_CAPACITY;
    if (llRate >= 1)
    {
        // Rates are 32-bit: the product cannot overflow 64 bits.
        llCapacity = llRate * static_cast<int64_t>(MEDIA_STREAM_WINDOW_US) / 1000000;
        llCapacity = std::clamp<int64_t>(llCapacity, MEDIA_STREAM_MIN_CAPACITY, MEDIA_STREAM_MAX_CAPACITY);
    }
    const int64_t llCurrent = m_pRecentPackets ? m_pRecentPackets->GetCapacity() : 0;
    // A new map costs all kept packets, so small changes of the rate leave the old one in place.
    // With a capacity of 1000, a wanted 500 to 2000 changes nothing, while 499 or 2001 replaces
    // it. Without a map the current value is 0, and any wanted capacity above 0 creates one.
    if (llCapacity > 2 * llCurrent || llCapacity < llCurrent / 2)
    {
        DestroyPacketsMap(true);
        m_pRecentPackets = new CStreamRecentPacketsMap(static_cast<int32_t>(llCapacity), m_pLogger);
    }
}

void CMediaStream::DestroyPacketsMap(bool bReturnPackets)
{
    TRACE_FRAME("MS::DPM");
    if (!m_pRecentPackets)
        return;
    // The entries are what leads to the packets, so these go back to the hub before the map is
    // deleted.
    if (bReturnPackets && m_pHub)
        m_pRecentPackets->ReleaseAllPackets(m_pHub);
    delete m_pRecentPackets;
    m_pRecentPackets = nullptr;
}

void CMediaStream::ReleaseResources()
{
    TRACE_FRAME("MS::RR");
    IScheduler* pScheduler = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (m_pHub)
        {
            // The packets go back while the hub is still set; releasing the hub first would leave
            // them no way back.
            DestroyPacketsMap(true);
            ReleaseSticky(&m_pHub);
            m_pHub = nullptr;
        }
        pScheduler = m_pScheduler;
        // Cleared under the lock while the reference moves to the local pointer: an Update that
        // gets the lock afterwards finds no scheduler, and a second call here has nothing to
        // release twice.
        m_pScheduler = nullptr;
    }
    // Outside the stream lock: the scheduler runs the request task under its
    // own lock, and the task takes the stream lock. Aborted tasks drop the
    // references they held.
    if (pScheduler)
    {
        pScheduler->RemoveTasks(&m_RequestTask, nullptr);
        pScheduler->Release();
    }
    CMutualExclusionLock lock(m_Mutex);
    ReleaseSticky(&m_pLogger);
    m_pLogger = nullptr;
    // A map is still here only when no hub was set; it must not go on using a logger the stream
    // has let go.
    if (m_pRecentPackets)
        m_pRecentPackets->SetLogger(nullptr);
}

// ---- Packets ----

bool CMediaStream::Update(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                          CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("MS::U");
    // The result tells whether the hub keeps the packet. It is also false without a hub or a map,
    // for a packet that is too old and for one that could not be inserted.
    const uint32_t uiIndex = info.m_uiSequence;
    TRACE_WATCH(uiIndex);
    CMutualExclusionLock lock(m_Mutex);
    if (!m_pHub)
        return false;
    if (!m_pRecentPackets)
    {
        if (pConnection)
        {
            // Without a map nothing is ordered or kept, and a packet from a connected device goes
            // straight to the targets. The lock is released for that call, so it works on a copy
            // of the list and on a hub reference of its own, which a ReleaseResources in between
            // cannot take away.
            std::vector<SMediaStreamTarget> targets = m_vecTargets;
            IMediaStreamHub* pHub = m_pHub;
            pHub->AddRef();
            lock.Unlock();
            pHub->DistributeStreamReceivedDeviceMedia(this, info, targets);
            pHub->Release();
        }
        return false;
    }
    CStreamRecentPacketsMap* pMap = m_pRecentPackets;
    const uint64_t ullTime = info.m_ullTime;
    int32_t iCapacity = pMap->GetCapacity();

    // A lower (or equal) index with a later time: the device numbers anew.
    const bool bRestart = m_bHaveLast && uiIndex <= m_uiLastIndex && ullTime > m_ullLastTime;
    // After index 500 at time 9000, index 3 at time 9500 is a restart, while index 3 at time 8000
    // is only a late arrival. The very first packet also starts anew, with nothing to hand on
    // before it.
    const bool bStartAnew = bRestart || !m_bHaveLast;
    // The comparison is with the packet that arrived last, not with the highest index: arrivals
    // 10, 12, 11, 13 clear the flag at 12, at 11 and at 13.
    if (m_bHaveLast && uiIndex != m_uiLastIndex + 1)
        m_bConfigured = false;
    // Remembered for RemovePacketFromMap, which gets no connection to judge by.
    m_bConnectedSource = pConnection != nullptr;
    m_ullLastTime = ullTime;
    m_uiLastIndex = uiIndex;
    m_bHaveLast = true;
    // Frames are counted by their first fragment and before the age check, so a frame whose packet
    // is then refused still counts.
    if (info.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT)
        ++m_uiFrameCount;

    if (bRestart)
    {
        // Before the old numbering is thrown away, what still waits behind gaps is handed on:
        // everything after the last delivered packet, or the whole map when none was delivered. If
        // the last delivered packet has left the map, nothing more is handed on.
        if (m_bConnectedSource)
        {
            if (m_bHaveDelivered)
            {
                auto it = pMap->Find(m_uiLastDelivered);
                if (it != pMap->end())
                    pMap->DistributeFrom(this, std::next(it), m_pHub, m_vecTargets);
            }
            else
                pMap->DistributeFrom(this, pMap->begin(), m_pHub, m_vecTargets);
        }
        pMap->ReleaseAllPackets(m_pHub);
        m_bHaveDelivered = false;
        UpdatePacketsMapLocked();
        // The call above may have replaced the map, so the old pointer must not be used again, and
        // the capacity may differ too.
        pMap = m_pRecentPackets;
        iCapacity = pMap->GetCapacity();
    }
    else
    {
        uint32_t uiNewest = 0;
        if (pMap->GetNewestIndex(&uiNewest) && uiNewest >= static_cast<uint32_t>(iCapacity) && uiIndex < uiNewest)
        {
            // With a capacity of 100 and a newest index of 1000, index 900 is refused as too old,
            // 950 is taken but counted as late, and 951 is not counted.
            const uint32_t uiLate = uiNewest - uiIndex;
            if (uiLate >= static_cast<uint32_t>(iCapacity))
            {
                ++pMap->Counters().m_uiTooOld;
                return false;
            }
            if (uiLate >= static_cast<uint32_t>(iCapacity / 2))
                ++pMap->Counters().m_uiLate;
        }
    }

    bool bInOrder = false;
    if (bStartAnew)
    {
        // Delivery begins at this packet. Lower indexes that arrive later may still be kept, but
        // they do not move the delivery point back.
        m_bHaveDelivered = true;
        m_uiLastDelivered = uiIndex;
        RefreshCodecsLocked();
        bInOrder = true;
    }
    else if (m_bHaveDelivered && uiIndex == m_uiLastDelivered + 1)
    {
        // The delivery point names the new packet itself, not the one before it, because
        // DistributePacketSequence hands on from the packet it is given. That call has to wait
        // until the packet is in the map.
        m_uiLastDelivered = uiIndex;
        bInOrder = true;
    }

    // Skip rule: the oldest kept packets leave while they are too old, too
    // far behind or too many; what waited on a gap before them is given up.
    for (auto it = pMap->begin(); it != pMap->end();)
    {
        const uint32_t uiKept = it->first;
        const SBinaryPacketFields* pKept = it->second;
        // A packet the pool took back during a walk: its entry just goes.
        const bool bLongDelay = !pKept || (pKept->m_ullTime < ullTime && ullTime - pKept->m_ullTime > m_ullLongDelayLimit);
        // With a capacity of 100, a new index 600 pushes out kept indexes up to 500. The sum is
        // made in 64 bits, so an index near the 32-bit limit does not wrap.
        const bool bLongQueue = static_cast<uint64_t>(iCapacity) + uiKept <= uiIndex;
        // Tested before the insert, so a full map gives up a packet to make room for the new one.
        const bool bManyPackets = pMap->Size() >= static_cast<size_t>(iCapacity);
        // The walk goes by index from the lowest and stops at the first packet that breaks none of
        // the limits; those above it are not examined.
        if (!bLongDelay && !bLongQueue && !bManyPackets)
            break;
        // A packet at or below the delivery point has had its turn and is just freed. One above it
        // still waits behind a gap, and removing it means giving that gap up.
        if (m_bConnectedSource && (!m_bHaveDelivered || uiKept > m_uiLastDelivered))
        {
            // The new packet is next in order but not in the map yet: it is
            // handed on first, with what follows it, and the older packets
            // are given up at the next one; unless room must be made now,
            // which passes it over (handing on from the delivery point after
            // the skip would hand the skipped-to sequence's last packet on
            // again).
            if (bInOrder)
            {
                // The kept packet lies above the new one here. With 10 delivered and 12 waiting,
                // 11 arrives: stopping lets the hand-on after the insert start at 11 and go on to
                // 12, so the gap is closed instead of skipped.
                if (pKept && !bManyPackets)
                    break;
                bInOrder = false;
            }
            LogSkippedPackets(m_pLogger, m_uiLastDelivered, uiKept, bLongDelay, bLongQueue, bManyPackets, iCapacity);
            const uint32_t uiLost = m_bHaveDelivered ? uiKept - m_uiLastDelivered : 0;
            // The hub takes a signed count, so a larger distance is held at INT32_MAX.
            m_pHub->AddTrafficCounts(static_cast<int32_t>(std::min<uint32_t>(uiLost, INT32_MAX)), bLongDelay ? 1 : 0,
                                     bLongQueue ? 1 : 0, bManyPackets ? 1 : 0);
            m_bHaveDelivered = true;
            // The oldest waiting packet becomes the delivery point, and it is handed on with what
            // follows it without a gap.
            m_uiLastDelivered = uiKept;
            pMap->DistributePacketSequence(this, &m_uiLastDelivered, m_pHub, m_vecTargets);
            // If that run ended right below the new packet, the new one is next after all: a run
            // up to 15 makes an arriving 16 in order, to be handed on after its insert.
            if (uiIndex == m_uiLastDelivered + 1)
            {
                m_uiLastDelivered = uiIndex;
                bInOrder = true;
            }
        }
        FreeKeptPacket(m_pHub, pKept);
        it = pMap->Erase(it);
    }

    CStreamRecentPacketsMap::iterator itNew = pMap->end();
    if (!pMap->InsertAt(&itNew, uiIndex, pPacket))
    {
        // itNew tells the two failures apart: end() means there was no room, an entry means the
        // index is taken. In the second case the packet already there is given back and the new
        // one takes its place.
        if (itNew == pMap->end())
            return false; // no free node: the skip rule keeps this from happening
        LogIndexRecord(m_pLogger, LOG_LEVEL_WARNING, u"Overwrite existing packet", u"index", uiIndex);
        FreeKeptPacket(m_pHub, itNew->second);
        pMap->Erase(itNew);
        if (!pMap->InsertAt(&itNew, uiIndex, pPacket))
            return false;
    }
    ++pMap->Counters().m_uiReceived;
    pMap->CheckResendLag(pPacket);
    // Even a packet the hub does not keep stays in the map for now, because the hand-on below
    // walks the map. Its entry is erased only after that.
    const bool bKept = m_pHub->StoreDeviceMediaPacketInReservedMap(pPacket);

    if (bInOrder)
    {
        // The header is read before the hand-on, so the broadcast record is up to date when the
        // targets get this packet.
        ExtractStreamHeader(info, MEDIA_ENCODER_BROADCAST, pPacket);
        if (m_bConnectedSource)
            pMap->DistributePacketSequence(this, &m_uiLastDelivered, m_pHub, m_vecTargets);
    }

    // The gap below the packet, and the one above it: a packet that came
    // before others sent ahead of it fills the bottom of a gap whose request
    // starts at this very index and then finds nothing to ask for.
    uint32_t uiMissing = 0;
    bool bRequest = false;
    bool bRequestAbove = false;
    uint32_t uiNewest = 0;
    // With index 7 and newest 8 nothing can be missing between them; with newest 10 there may be,
    // and the neighbour above decides.
    const bool bBelowNewest = pMap->GetNewestIndex(&uiNewest) && uiNewest > uiIndex && uiNewest - uiIndex > 1;
    if ((!bInOrder || bBelowNewest) && pConnection && m_pScheduler && IsPlainDatagramLink(pConnection))
    {
        itNew = pMap->Find(uiIndex);
        if (itNew != pMap->end())
        {
            if (!bInOrder)
            {
                // The lowest packet in the map has no neighbour to start from, so the range
                // reaches back by the capacity at most: with 100, index 600 starts at 501.
                // Otherwise it starts after the neighbour below: a kept 595 gives 596, and a kept
                // 599 gives 600 itself, which is no gap.
                if (itNew == pMap->begin())
                    uiMissing = uiIndex > static_cast<uint32_t>(iCapacity) ? uiIndex - iCapacity + 1 : 0;
                else
                    uiMissing = std::prev(itNew)->first + 1;
                bRequest = uiMissing < uiIndex;
            }
            const auto itAbove = std::next(itNew);
            bRequestAbove = itAbove != pMap->end() && itAbove->first - uiIndex > 1;
        }
    }

    // The sender returns a packet the hub does not keep to the pool once it
    // is sent: the map must not go on pointing at it.
    if (!bKept)
    {
        auto it = pMap->Find(uiIndex);
        // The pointer is compared as well, so an entry that no longer holds this packet is left
        // alone.
        if (it != pMap->end() && it->second == pPacket)
            pMap->Erase(it);
    }

    if (bRequest || bRequestAbove)
    {
        IScheduler* pScheduler = m_pScheduler;
        // Once the lock is released, ReleaseResources may drop the stream's reference; this one
        // keeps the scheduler alive for the calls below.
        pScheduler->AddRef();
        // Each task holds a reference on the link and on the stream.
        for (int i = (bRequest ? 1 : 0) + (bRequestAbove ? 1 : 0); i > 0; --i)
        {
            // Taken before Schedule, since the task may run or be dropped before that call
            // returns. Each outcome gives back one pair, so gaps on both sides need two.
            pConnection->AddRef();
            AddRef();
        }
        // Scheduled outside the stream lock: the scheduler runs the task
        // under its own lock and the task takes the stream lock.
        lock.Unlock();
        // Only the start of the gap is passed, as a signed value that the task casts back; the end
        // is looked up when the task runs. The delay lets packets that are merely out of order
        // arrive first.
        if (bRequest)
            pScheduler->Schedule(MEDIA_STREAM_REQUEST_DELAY_US, "request missing packets", &m_RequestTask, nullptr,
                                 nullptr, pConnection, static_cast<int32_t>(uiMissing));
        if (bRequestAbove)
            pScheduler->Schedule(MEDIA_STREAM_REQUEST_DELAY_US, "request missing packets", &m_RequestTask, nullptr,
                                 nullptr, pConnection, static_cast<int32_t>(uiIndex + 1));
        pScheduler->Release();
    }
    return bKept;
}

// Asks the sender for what is still missing from iValue up to the next kept packet. Nothing is
// sent when that first packet has arrived in the meantime or when no packet is kept above it. The
// references taken in Update are given back on every path.
void CMediaStream::RequestMissingPackets(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    TRACE_FRAME("MS::RMP");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    CMessagingConnectionContext* pConnection = static_cast<CMessagingConnectionContext*>(pParameter);
    const uint32_t uiFirst = static_cast<uint32_t>(iValue);
    // A link that is no longer maintained gets no request, but its reference is still released at
    // the end.
    if (pConnection && pConnection->m_bMaintained.load(std::memory_order_relaxed))
    {
        uint32_t uiNext = 0;
        IMediaStreamHub* pHub = nullptr;
        {
            szStage = "lock";
            CMutualExclusionLock lock(m_Mutex);
            szStage = "check first";
            // A start below the oldest kept packet is not asked for: with 596 as the oldest, a
            // request from 590 ends here.
            if (m_pHub && m_pRecentPackets && !m_pRecentPackets->Empty() &&
                uiFirst >= m_pRecentPackets->begin()->first)
            {
                szStage = "find lower bound";
                auto it = m_pRecentPackets->LowerBound(uiFirst);
                // With 596 missing and 600 the next kept, uiNext is 600 and the request covers 4
                // packets, 596 to 599. Had 596 arrived, the iterator would stand on 596 itself and
                // nothing would be requested.
                if (it != m_pRecentPackets->end() && it->first > uiFirst)
                {
                    uiNext = it->first;
                    pHub = m_pHub;
                    // The hub is used after the lock is released, so it needs a reference taken
                    // under it.
                    pHub->AddRef();
                    szStage = "report";
                    if (static_cast<uint64_t>(uiFirst) + MEDIA_STREAM_MANY_MISSING < uiNext)
                        LogIndexRecord(m_pLogger, LOG_LEVEL_STATUS, u"Missing many packets", u"Count",
                                       static_cast<int64_t>(uiNext - uiFirst));
                }
            }
        }
        // Allocated and sent outside the stream lock: an empty pool takes a
        // kept packet back from a stream, this one included.
        if (pHub)
        {
            szStage = "request";
            SResendRequest request;
            request.m_iDeviceID = m_Key.m_iDeviceID;
            request.m_iChannelType = m_Key.m_iChannelType;
            request.m_iChannelIndex = m_Key.m_iChannelIndex;
            request.m_uiFirstSequence = uiFirst;
            request.m_uiCount = uiNext - uiFirst;
            if (SBinaryPacketFields* pRequest = pHub->AllocateBinaryPacket(pacDatagram))
            {
                // A packet that could not be filled never reaches a sender, so it is returned to
                // the pool here.
                if (!pRequest->SetFromResendRequest(request))
                    pRequest->Return();
                else
                {
                    {
                        CMutualExclusionLock packetLock(pRequest->m_mxRecord);
                        pRequest->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
                    }
                    // The pending count and the sending mark are set before the packet is passed
                    // to the link, because from then on others may work on it. The release order
                    // makes the fields written above visible to a thread that reads these values
                    // with acquire.
                    pRequest->m_iPendingTransports.store(1, std::memory_order_release);
                    pRequest->m_bSending.store(true, std::memory_order_release);
                    pConnection->SendPacketWithHandler(pRequest, pRequest, false);
                }
            }
            pHub->Release();
        }
    }
    szStage = "final";
    if (pConnection)
        pConnection->Release();
    Release(); // may delete the stream: last
}

// Takes the place of RequestMissingPackets when the scheduler drops the task, as ReleaseResources
// makes it do. It sends nothing and gives back the same two references, the stream's own last,
// since that may delete the object.
void CMediaStream::OnRequestTaskAborted(IScheduler*, void* pParameter, int32_t)
{
    TRACE_FRAME("MS::ORTA");
    if (CMessagingConnectionContext* pConnection = static_cast<CMessagingConnectionContext*>(pParameter))
        pConnection->Release();
    Release();
}

void CMediaStream::RemovePacketFromMap(uint32_t uiIndex)
{
    TRACE_FRAME("MS::RPFM");
    TRACE_WATCH(uiIndex);
    // Called back from inside one of this stream's own walks (the hand-on
    // allocated and the pool took this stream's oldest packet): the walk
    // holds iterators, so the entry only loses its packet and leaves later.
    const bool bNested = m_Mutex.IsLockedByCurrentThread();
    // The project reports every relock: a nested call runs under the hold
    // its caller already has.
    std::optional<CMutualExclusionLock> lock;
    if (!bNested)
        lock.emplace(m_Mutex);
    if (!m_pRecentPackets)
        return;
    auto itKept = m_pRecentPackets->Find(uiIndex);
    if (itKept == m_pRecentPackets->end())
        return;
    if (bNested)
    {
        // The skip rule in Update treats an entry without a packet as too old and erases it when
        // its turn comes.
        itKept->second = nullptr;
        return;
    }
    // A packet that was not delivered yet has its last chance now. The delivery point jumps to it,
    // which gives up the gap below, and it is handed on with what follows before its entry goes.
    if (m_bConnectedSource && m_pHub && (!m_bHaveDelivered || uiIndex > m_uiLastDelivered))
    {
        m_bHaveDelivered = true;
        m_uiLastDelivered = uiIndex;
        m_pRecentPackets->DistributePacketSequence(this, &m_uiLastDelivered, m_pHub, m_vecTargets);
    }
    // The pool keeps the packet: the entry only goes.
    m_pRecentPackets->Erase(uiIndex);
}

int32_t CMediaStream::ResendPackets(uint32_t uiFirst, uint32_t uiCount, CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("MS::RP");
    CMutualExclusionLock lock(m_Mutex);
    if (!m_pRecentPackets)
        return 0;
    // The lock is held throughout, so no other thread can take entries out of the map while they
    // are looked up and resent.
    return m_pRecentPackets->ResendRequestedPackets(uiFirst, uiCount, pConnection);
}

// ---- Targets ----

void CMediaStream::RebuildTargetsList()
{
    // Distribution uses this flat list, while the two sets keep the targets unique. It must run
    // under the stream lock after a change to either set; otherwise a removed target would go on
    // receiving packets and a new one would get none.
    TRACE_FRAME("MS::RTL");
    m_vecTargets.clear();
    m_vecTargets.insert(m_vecTargets.end(), m_setLocalTargets.begin(), m_setLocalTargets.end());
    m_vecTargets.insert(m_vecTargets.end(), m_setRemoteTargets.begin(), m_setRemoteTargets.end());
}

// The answer in pbWasEmpty is about the target's own set, not the whole stream: the first monitor
// reports true even when local targets exist. Monitors and guests share one set, so a guest added
// after a monitor reports false. A target already present, or one of an unknown kind, is not added
// and gives false.
bool CMediaStream::AddTarget(const SMediaStreamTarget& target, bool* pbWasEmpty)
{
    TRACE_FRAME("MS::AT");
    CMutualExclusionLock lock(m_Mutex);
    std::set<SMediaStreamTarget>* pSet = nullptr;
    if (target.m_iKind == MEDIA_TARGET_LOCAL)
        pSet = &m_setLocalTargets;
    else if (target.m_iKind == MEDIA_TARGET_MONITOR || target.m_iKind == MEDIA_TARGET_GUEST)
        pSet = &m_setRemoteTargets;
    if (!pSet)
    {
        if (pbWasEmpty)
            *pbWasEmpty = false;
        return false;
    }
    if (pbWasEmpty)
        *pbWasEmpty = pSet->empty();
    const bool bInserted = pSet->insert(target).second;
    if (bInserted)
        RebuildTargetsList();
    return bInserted;
}

// As in AddTarget, pbNowEmpty speaks of the target's own set, and it is filled even when the
// target was not there. An unknown kind removes nothing and reports an empty set.
int32_t CMediaStream::RemoveTarget(const SMediaStreamTarget& target, bool* pbNowEmpty)
{
    TRACE_FRAME("MS::RT");
    CMutualExclusionLock lock(m_Mutex);
    std::set<SMediaStreamTarget>* pSet = nullptr;
    // Each set has its own codec record: local targets use the recording one, monitors and guests
    // the broadcast one. Emptying one set must not disturb the record of the other.
    int32_t iEncoder = 0;
    if (target.m_iKind == MEDIA_TARGET_LOCAL)
    {
        pSet = &m_setLocalTargets;
        iEncoder = MEDIA_ENCODER_RECORDING;
    }
    else if (target.m_iKind == MEDIA_TARGET_MONITOR || target.m_iKind == MEDIA_TARGET_GUEST)
    {
        pSet = &m_setRemoteTargets;
        iEncoder = MEDIA_ENCODER_BROADCAST;
    }
    if (!pSet)
    {
        if (pbNowEmpty)
            *pbNowEmpty = true;
        return 0;
    }
    const int32_t iErased = static_cast<int32_t>(pSet->erase(target));
    if (iErased)
        RebuildTargetsList();
    // The next viewer of the set waits for parameter sets sent anew.
    if (iErased && pSet->empty())
        m_aEncoders[iEncoder].ClearReady();
    if (pbNowEmpty)
        *pbNowEmpty = pSet->empty();
    return iErased;
}

void CMediaStream::GetStreamTargets(std::vector<SMediaStreamTarget>& targets)
{
    TRACE_FRAME("MS::GST");
    CMutualExclusionLock lock(m_Mutex);
    GetStreamTargetsUnlocked(targets);
}

void CMediaStream::GetStreamTargetsUnlocked(std::vector<SMediaStreamTarget>& targets) const
{
    // Appends, so entries already in the caller's list stay. The stream lock must be held, as
    // GetStreamTargets does.
    targets.insert(targets.end(), m_vecTargets.begin(), m_vecTargets.end());
}

void CMediaStream::CountTargetKinds(const std::vector<SMediaStreamTarget>& targets, int32_t* piLocal,
                                    int32_t* piMonitors, int32_t* piGuests)
{
    // The kind itself is the index, which relies on the three kinds having the values 0 to 2; a
    // target of another kind is not counted.
    int32_t aiCounts[3] = {0, 0, 0};
    for (const SMediaStreamTarget& target : targets)
        if (target.m_iKind >= 0 && target.m_iKind < 3)
            ++aiCounts[target.m_iKind];
    if (piLocal)
        *piLocal = aiCounts[MEDIA_TARGET_LOCAL];
    if (piMonitors)
        *piMonitors = aiCounts[MEDIA_TARGET_MONITOR];
    if (piGuests)
        *piGuests = aiCounts[MEDIA_TARGET_GUEST];
}

void CMediaStream::CountTargets(int32_t* piLocal, int32_t* piMonitors, int32_t* piGuests)
{
    TRACE_FRAME("MS::CT");
    CMutualExclusionLock lock(m_Mutex);
    CountTargetKinds(m_vecTargets, piLocal, piMonitors, piGuests);
}

int32_t CMediaStream::GetNumberOfExistingTargets(int32_t iSelector)
{
    TRACE_FRAME("MS::GNOET");
    CMutualExclusionLock lock(m_Mutex);
    if (iSelector == 0)
        return static_cast<int32_t>(m_setLocalTargets.size());
    // Monitors and guests are counted together here; CountTargets tells them apart.
    if (iSelector == 1)
        return static_cast<int32_t>(m_setRemoteTargets.size());
    return 0;
}

int32_t CMediaStream::GetTargetCount() const
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_setLocalTargets.size() + m_setRemoteTargets.size());
}

bool CMediaStream::HasNoTargets() const
{
    CMutualExclusionLock lock(m_Mutex);
    return m_setLocalTargets.empty() && m_setRemoteTargets.empty();
}

// ---- Statistics and status ----

bool CMediaStream::GetResendStatistics(uint32_t* puiReceived, uint32_t* puiResent, uint32_t* puiNotKept, bool bReset)
{
    // Reports the counters gathered since the last reset. Only a call with bReset also adapts the
    // buffer estimate, so a plain reading changes nothing. Without a map the result is false and
    // the outputs are left untouched.
    TRACE_FRAME("MS::GRS");
    CMutualExclusionLock lock(m_Mutex);
    if (!m_pRecentPackets)
        return false;
    const SStreamResendCounters counters = m_pRecentPackets->Counters();
    if (puiReceived)
        *puiReceived = counters.m_uiReceived;
    if (puiResent)
        *puiResent = counters.m_uiResent;
    if (puiNotKept)
        *puiNotKept = counters.m_uiNotKept;
    if (!bReset)
        return true;
    m_pRecentPackets->Counters() = SStreamResendCounters();
    const uint64_t ullLimit = m_ullLongDelayLimit;
    uint64_t& ullBuffer = m_ullBufferEstimate;
    // The estimate grows by a fifth, up to the limit, when requests came for too many packets no
    // longer kept or when a packet came too old. With 40 resent the bound is 40 / 4 + 1 = 11, so
    // 12 not kept raise it and 11 do not.
    if (ullBuffer < ullLimit && (counters.m_uiNotKept > counters.m_uiResent / 4 + 1 || counters.m_uiTooOld > 0))
        ullBuffer = std::min<uint64_t>(ullLimit, static_cast<uint64_t>(static_cast<double>(ullBuffer) * 1.2));
    else if (ullBuffer > MEDIA_STREAM_DEFAULT_BUFFER_US && counters.m_uiNotKept == 0 &&
             counters.m_uiMaximumLag != 0 && counters.m_uiTooOld == 0 && counters.m_uiLate == 0)
    {
        const uint64_t ullReduced = static_cast<uint64_t>(static_cast<double>(ullBuffer) * 0.9);
        // It shrinks by a tenth only if the greatest lag still fits: from 1000000, a lag of 850000
        // allows 900000, while one of 950000 leaves it as it is. The default is the floor.
        if (counters.m_uiMaximumLag < ullReduced)
            ullBuffer = std::max<uint64_t>(MEDIA_STREAM_DEFAULT_BUFFER_US, ullReduced);
    }
    return true;
}

int32_t CMediaStream::ReportStatus(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("MS::RS");
    // The text is built piece by piece and ends at the first piece that does not fit, still
    // terminated; the result is its length without the terminator. A stream with two local targets
    // and one monitor may read "Local:3,7 Remote:M12 Buffer:250.00ms" and then the encoders. An
    // empty set leaves its section out.
    if (!szBuffer || iSize <= 0)
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    int32_t iUsed = 0;
    szBuffer[0] = 0;
    if (!m_setLocalTargets.empty())
    {
        if (!AppendPiece(szBuffer, iSize, iUsed, "Local:"))
            return iUsed;
        bool bFirst = true;
        for (const SMediaStreamTarget& target : m_setLocalTargets)
        {
            if (!AppendPiece(szBuffer, iSize, iUsed, "%s%d", bFirst ? "" : ",", target.m_iID))
                return iUsed;
            bFirst = false;
        }
        if (!AppendPiece(szBuffer, iSize, iUsed, " "))
            return iUsed;
    }
    if (!m_setRemoteTargets.empty())
    {
        if (!AppendPiece(szBuffer, iSize, iUsed, "Remote:"))
            return iUsed;
        for (const SMediaStreamTarget& target : m_setRemoteTargets)
        {
            // The letter also separates the numbers, so this list needs no commas: a monitor 12
            // and a guest 5 give M12G5.
            const char cLetter = target.m_iKind == MEDIA_TARGET_MONITOR ? 'M'
                                 : target.m_iKind == MEDIA_TARGET_GUEST ? 'G'
                                                                        : '?';
            if (!AppendPiece(szBuffer, iSize, iUsed, "%s%c%d", "", cLetter, target.m_iID))
                return iUsed;
        }
        if (!AppendPiece(szBuffer, iSize, iUsed, " "))
            return iUsed;
    }
    if (!AppendPiece(szBuffer, iSize, iUsed, "Buffer:%.2fms ", static_cast<double>(m_ullBufferEstimate) / 1000.0))
        return iUsed;
    for (int32_t i = 0; i < 2; ++i)
    {
        const SStreamCodecState& encoder = m_aEncoders[i];
        if (!AppendPiece(szBuffer, iSize, iUsed, "%ls-Encoder: HReady=%d HSize=%d MP4HSize=%d; ",
                         STREAM_ENCODER_NAMES[i], encoder.m_bReady ? 1 : 0, encoder.m_iRawHeaderLength,
                         encoder.m_iConfigurationLength))
            return iUsed;
    }
    return iUsed;
}

SStreamResendCounters CMediaStream::GetResendCounters()
{
    CMutualExclusionLock lock(m_Mutex);
    // A copy is returned, so the caller can read it without the lock; without a map the counters
    // are fresh ones.
    return m_pRecentPackets ? m_pRecentPackets->Counters() : SStreamResendCounters();
}

void CMediaStream::RollSecondCounter()
{
    CMutualExclusionLock lock(m_Mutex);
    // The figure covers the time between two calls, so it is a count per second only when this is
    // called once a second.
    m_uiLastSecondFrameCount = m_uiFrameCount;
    m_uiFrameCount = 0;
}

uint64_t CMediaStream::GetBufferEstimate()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_ullBufferEstimate;
}

int32_t CMediaStream::GetCapacity()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_pRecentPackets ? m_pRecentPackets->GetCapacity() : 0;
}

int32_t CMediaStream::GetKeptPacketsCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_pRecentPackets ? static_cast<int32_t>(m_pRecentPackets->Size()) : 0;
}

// ---- Codec headers ----

void CMediaStream::ExtractStreamHeader(const SMediaPacketInfo& info, int32_t iEncoder, SBinaryPacketFields* pPacket)
{
    // Takes no lock itself: Update and ExtractLocalStreamHeader call it with the stream lock held.
    // iEncoder is used directly as an index and must be one of the encoder constants.
    TRACE_FRAME("MS::ESH");
    m_aEncoders[iEncoder].ExtractHeader(info, pPacket, m_pLogger);
}

void CMediaStream::ExtractLocalStreamHeader(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MS::ELSH");
    // Under the lock: readers copy the record and target changes clear its
    // ready flag from other threads.
    CMutualExclusionLock lock(m_Mutex);
    if (!m_setLocalTargets.empty())
        ExtractStreamHeader(info, MEDIA_ENCODER_RECORDING, nullptr);
}

int32_t CMediaStream::GetEncoderCodec(int32_t iEncoder)
{
    CMutualExclusionLock lock(m_Mutex);
    // An index other than 0 or 1 answers 0 and does not reach the array.
    return iEncoder == 0 || iEncoder == 1 ? m_aEncoders[iEncoder].m_iCodec : 0;
}

bool CMediaStream::IsEncoderReady(int32_t iEncoder)
{
    CMutualExclusionLock lock(m_Mutex);
    return (iEncoder == 0 || iEncoder == 1) && m_aEncoders[iEncoder].m_bReady;
}

bool CMediaStream::GetDecoderConfiguration(int32_t iEncoder, const uint8_t** ppData, int32_t* piLength)
{
    TRACE_FRAME("MS::GDC");
    if (iEncoder != 0 && iEncoder != 1)
        return false;
    return m_aEncoders[iEncoder].GetConfiguration(ppData, piLength);
}

int32_t CMediaStream::CopyDecoderConfiguration(int32_t iEncoder, std::vector<uint8_t>& buffer)
{
    TRACE_FRAME("MS::CDC");
    // Emptied first, so a result of 0 always comes with an empty buffer. The bytes are copied
    // under the lock and stay valid when the record changes later.
    buffer.clear();
    if (iEncoder != 0 && iEncoder != 1)
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (!m_aEncoders[iEncoder].GetConfiguration(&pData, &iLength) || !pData || iLength <= 0)
        return 0;
    buffer.assign(pData, pData + iLength);
    return iLength;
}

// ---- Guest delivery support ----

bool CMediaStream::GetPreviousFrameTime(uint64_t* pullTime) const
{
    // The time is written even when none was ever set, so the caller has to go by the result.
    if (pullTime)
        *pullTime = m_ullPreviousFrameTime;
    return m_bPreviousFrameTimeValid;
}

void CMediaStream::SetPreviousFrameTime(uint64_t ullTime)
{
    m_ullPreviousFrameTime = ullTime;
    m_bPreviousFrameTimeValid = true;
}

bool CMediaStream::GetLastIndex(uint32_t* puiIndex) const
{
    // This is the index that arrived last, which after a late packet is neither the highest nor
    // the last delivered one.
    if (puiIndex)
        *puiIndex = m_uiLastIndex;
    return m_bHaveLast;
}

// False means either that the fragment was refused or that the frame is not complete yet; in both
// cases the caller's buffer keeps its old content.
bool CMediaStream::AssembleFragment(const SMediaPacketInfo& info, std::vector<uint8_t>& buffer)
{
    TRACE_FRAME("MS::AF");
    if (!m_FrameAssembler.AddFragment(info))
        return false;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (!m_FrameAssembler.GetCompletedFrame(&pData, &iLength))
        return false;
    buffer.assign(pData, pData + iLength);
    return true;
}

const uint8_t* CMediaStream::GetAssembledData(int32_t* piLength) const
{
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    // Without a complete frame the length is forced to 0, so callers should go by the length.
    if (!m_FrameAssembler.GetCompletedFrame(&pData, &iLength))
        iLength = 0;
    if (piLength)
        *piLength = iLength;
    return pData;
}
