// Packets taken from the pool through the hub, and the map of media packets
// kept for resends, which is the hub's reserve when the pool runs dry. A
// packet taken back from the reserve is also in its stream's recent packets:
// the stream is told once the packet lock is released.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ReservedPacketsMap.h"

#include <vector>

namespace
{
// Callers hold the packet lock, so the relaxed store is enough: no other allocation can pick the
// same packet between the choice and the mark.
void MarkTaken(SBinaryPacketFields* pPacket, int32_t iType)
{
    pPacket->m_uiPoolStatus.store(bpsLock, std::memory_order_relaxed);
    pPacket->m_bptPacketType = static_cast<uint32_t>(iType);
}

void LogPacketStatus(IXMLLogger* pLogger, const char16_t* wszText, int32_t iDeviceID, uint32_t uiStatus)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementInt(message, u"Device ID", iDeviceID);
    AppendParameterElementText(message, u"Status", GetPacketPoolStatusText(uiStatus));
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

// The release rule: a packet a transport still sends returns when the send
// completes; an idle one returns now. False (nothing changed) for any other
// status. Runs under the packet lock.
bool ReleaseReservedPacket(SBinaryPacketFields* pPacket)
{
    bool bReturn = false;
    {
        // The packet's own lock is taken inside the packet lock, here and in
        // TakeReservedPacketLocked; keep that order. It makes the status test and the change one
        // step. The inner block ends before Return, so the packet goes back with its own lock
        // already released.
        CMutualExclusionLock lock(pPacket->m_mxRecord);
        const uint32_t uiStatus = pPacket->m_uiPoolStatus.load(std::memory_order_relaxed);
        // A packet still being sent for resend is only downgraded to bpsSendOnce, and nothing
        // returns it here. A bpsReserved packet has no send pending and goes straight back.
        if (uiStatus == bpsSendResend)
            pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
        else if (uiStatus == bpsReserved)
            bReturn = true;
        else
            return false;
    }
    if (bReturn)
        pPacket->Return();
    return true;
}

// Takes the packets whose key bSelected picks out of the reserve and releases
// them; a packet in any status the reserve should not hold stays, logged with
// wszText. Runs under the packet lock.
template <typename TSelected>
void ReleaseReservedPackets(CReservedPacketsMap* pReserved, IXMLLogger* pLogger, const char16_t* wszText,
                            TSelected bSelected)
{
    TRACE_FRAME("MPM::RRPs");
    // The loop has no step of its own: a skipped or refused entry advances the iterator, while
    // Erase hands back the next one. Advancing after Erase as well would skip an entry.
    for (auto it = pReserved->begin(); it != pReserved->end();)
    {
        SBinaryPacketFields* pPacket = it->second;
        if (!bSelected(it->first))
        {
            ++it;
            continue;
        }
        TRACE_WATCH(pPacket);
        const uint32_t uiStatus = pPacket->m_uiPoolStatus.load(std::memory_order_relaxed);
        if (uiStatus != bpsSendResend && uiStatus != bpsReserved)
        {
            LogPacketStatus(pLogger, wszText, it->first.m_iDeviceID, uiStatus);
            ++it;
            continue;
        }
        // The entry goes before the packet is released, so the reserve never holds a packet that
        // is already back in the pool.
        it = pReserved->Erase(it);
        ReleaseReservedPacket(pPacket);
    }
}
} // namespace

// The caller holds the packet lock, as RemoveAllFromReservedMap takes none itself. The old map is
// emptied before it is deleted; otherwise its reserved packets would have no entry left through
// which to release them. On the first call there is no old map, and only the new one is made.
void CMessagingProtocolManagement::RebuildReservedMapLocked(int32_t iCapacity)
{
    TRACE_FRAME("MPM::RRML");
    if (m_pReservedPackets)
        RemoveAllFromReservedMap();
    delete m_pReservedPackets;
    m_pReservedPackets = new CReservedPacketsMap(iCapacity);
}

// Takes the first packet in map order that is not being sent. The caller holds the packet lock
// and, once it has let go of it, must pass the collected keys to ReportReclaimedPackets and reset
// the packet. Null means there is no reserve or its packets are all in use by a transport.
SBinaryPacketFields* CMessagingProtocolManagement::TakeReservedPacketLocked(int32_t iType,
                                                                         std::vector<SReservedPacketKey>* pKeys)
{
    TRACE_FRAME("MPM::TRPL");
    if (!m_pReservedPackets)
        return nullptr;
    for (auto it = m_pReservedPackets->begin(); it != m_pReservedPackets->end(); ++it)
    {
        SBinaryPacketFields* pPacket = it->second;
        {
            CMutualExclusionLock lock(pPacket->m_mxRecord);
            // A transport is still reading this packet, so reusing it now would change data in the
            // middle of a send. Test and mark happen under the packet's own lock, so the status
            // cannot change between them.
            if (pPacket->m_uiPoolStatus.load(std::memory_order_relaxed) == bpsSendResend)
                continue;
            MarkTaken(pPacket, iType);
        }
        // The key is copied before Erase, which ends the life of the entry it refers to.
        if (pKeys)
            pKeys->push_back(it->first);
        m_pReservedPackets->Erase(it);
        return pPacket;
    }
    return nullptr;
}

// Tries the pool first and the reserve second. A pool packet can be reset at once under the lock,
// while a reclaimed one must first be reported to its stream. Null means there is no pool, or
// neither source had a packet; the second case is logged as an error.
SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(int32_t iType)
{
    TRACE_FRAME("MPM::ABP");
    const char* szStage = "initial";
    // szStage names the step under way for the trace; no decision depends on it.
    TRACE_WATCH(szStage);
    SBinaryPacketFields* pPacket = nullptr;
    std::vector<SReservedPacketKey> reclaimed;
    {
        CMutualExclusionLock lock(m_PacketLock);
        if (!m_pPacketPool)
            return nullptr;
        szStage = "get avail";
        pPacket = m_pPacketPool->GetAvailable();
        if (pPacket)
        {
            MarkTaken(pPacket, iType);
            pPacket->ResetState();
            return pPacket;
        }
        szStage = "reserved map";
        pPacket = TakeReservedPacketLocked(iType, &reclaimed);
        if (!pPacket)
        {
            if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_ERROR))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"Binary packet allocation failure");
                AppendParameterElementInt(message, u"Type", iType);
                LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_ERROR);
            }
            return nullptr;
        }
        szStage = "erase reserved";
    }
    // The stream may still hand the packet on before it lets it go.
    ReportReclaimedPackets(reclaimed);
    szStage = "packet reset";
    pPacket->ResetState();
    szStage = "final";
    return pPacket;
}

// All or nothing: on true, iCount packets are marked and reset; on false, the packets taken so far
// have been returned and their slots set to null. A count of 0 succeeds without touching the
// array, while a negative count or a null array fails.
bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppPackets,
                                                                 int32_t iType)
{
    TRACE_FRAME("MPM::AMBP");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    if (iCount <= 0 || !ppPackets)
        return iCount == 0;
    int32_t iFree = 0;
    int32_t iReserved = 0;
    int32_t iTaken = 0;
    int32_t iFromMap = 0;
    std::vector<SReservedPacketKey> reclaimed;
    {
        CMutualExclusionLock lock(m_PacketLock);
        if (!m_pPacketPool)
            return false;
        szStage = "optimal trial";
        // The pool alone can serve the request, so the reserve stays untouched and no stream has
        // to be told.
        if (m_pPacketPool->GetMultipleAvailable(iCount, iCount, ppPackets) == iCount)
        {
            for (int32_t i = 0; i < iCount; ++i)
            {
                MarkTaken(ppPackets[i], iType);
                ppPackets[i]->ResetState();
            }
            return true;
        }
        iFree = m_pPacketPool->GetNumberOfAvailablePackets();
        iReserved = m_pReservedPackets ? static_cast<int32_t>(m_pReservedPackets->Size()) : 0;
        // At least 1, even when no polling thread is counted.
        const int32_t iMargin = std::max(1, m_iPollingThreadsCount.load());
        // Each polling thread keeps at least one packet for receiving.
        if (static_cast<int64_t>(iCount) + iMargin < static_cast<int64_t>(iFree) + iReserved)
        {
            szStage = "allocate what's left";
            if (iFree > 0)
            {
                iTaken = m_pPacketPool->GetMultipleAvailable(std::min(iFree, iCount), iCount, ppPackets);
                for (int32_t i = 0; i < iTaken; ++i)
                    MarkTaken(ppPackets[i], iType);
            }
            szStage = "allocate from reserved";
            while (iTaken < iCount)
            {
                SBinaryPacketFields* pPacket = TakeReservedPacketLocked(iType, &reclaimed);
                // Possible even though the sum above was large enough: iReserved also counts
                // packets still being sent, and those cannot be taken. The shortfall is handled
                // after the lock is released.
                if (!pPacket)
                    break;
                ppPackets[iTaken++] = pPacket;
                ++iFromMap;
            }
        }
    }
    // Runs even if the request falls short, because the reclaimed packets have already left the
    // reserve and their streams must forget them. As in AllocateBinaryPacket, it comes before the
    // reset.
    ReportReclaimedPackets(reclaimed);
    if (iTaken > 0)
    {
        szStage = "remove media from allocated reserved";
        for (int32_t i = 0; i < iTaken; ++i)
            ppPackets[i]->ResetState();
        if (iTaken >= iCount)
            return true;
        szStage = "return packets after failure";
        // Reclaimed packets go back to the pool here, not to the reserve, so a failed request
        // still costs their streams the resend copies.
        for (int32_t i = 0; i < iTaken; ++i)
        {
            ppPackets[i]->Return();
            ppPackets[i] = nullptr;
        }
    }
    if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Multiple packets not available");
        AppendParameterElementInt(message, u"Num-Packets", iCount);
        AppendParameterElementInt(message, u"Num-Free", iFree);
        AppendParameterElementInt(message, u"Num-Reserved", iReserved);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    szStage = "final";
    (void)iFromMap;
    return false;
}

// Call it without the packet lock. StoreDeviceMediaPacketInReservedMap takes the packet lock while
// its caller holds a stream's lock, so calling into a stream under the packet lock would reverse
// that order and could deadlock.
void CMessagingProtocolManagement::ReportReclaimedPackets(const std::vector<SReservedPacketKey>& keys)
{
    TRACE_FRAME("MPM::RRP");
    for (const SReservedPacketKey& key : keys)
    {
        if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Using saved packet");
            AppendParameterElementInt(message, u"Device", key.m_iDeviceID);
            AppendParameterElementInt(message, u"ChType", key.m_iChannelType);
            AppendParameterElementInt(message, u"ChIndex", static_cast<int32_t>(key.m_uiChannelIndex));
            AppendParameterElementInt64(message, u"Packet-index", key.m_uiSequence);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        if (!m_pMediaStreams)
            continue;
        SMediaStreamKey streamKey;
        streamKey.m_iDeviceID = key.m_iDeviceID;
        streamKey.m_iChannelType = key.m_iChannelType;
        streamKey.m_iChannelIndex = static_cast<int32_t>(key.m_uiChannelIndex);
        CMediaStream* pStream = nullptr;
        // The key names the stream by device, channel type and index; the sequence number then
        // picks the packet within it. If the stream no longer exists there is nothing to correct.
        // A stream that is found comes with a reference, released after use.
        if (m_pMediaStreams->GetMediaStream(streamKey, &pStream))
        {
            pStream->RemovePacketFromMap(key.m_uiSequence);
            pStream->Release();
        }
    }
}

// Only the device ID and the time matter; the channel index and sequence are not used. The time
// comes back unchanged for a device with a handler or a connected one. For another device the
// result is false and the output is left as it was.
bool CMessagingProtocolManagement::GetMediaPacketTimeID(int32_t iDeviceID, int32_t, uint32_t, uint64_t ullTime,
                                                        uint64_t* pullTimeID)
{
    TRACE_FRAME("MPM::GMPTID");
    // Server-side devices stamp packets in the server's time base already.
    // A connected device's packets are keyed by the device's own time: the
    // channel's offset to the server's clock moves as packets arrive, and a
    // key must come out the same when the packet is kept and when it is let
    // go, or the packet could never be found again.
    if (!HasDeviceHandler(iDeviceID) && !(m_pDeviceChannels && m_pDeviceChannels->ContainsDevice(iDeviceID)))
        return false;
    *pullTimeID = ullTime;
    return true;
}

// Puts the packet in the reserve under a key built from its media info. On false the reserve has
// not taken the packet: it carries no media info, its device is unknown, there is no reserve, it
// is full, or the insert was refused. The packet's status is not changed here.
bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::SDMPIRM");
    SMediaPacketInfo info;
    if (!pPacket || !pPacket->GetMediaPacketInfo(info))
        return false;
    uint64_t ullTimeID = 0;
    if (!GetMediaPacketTimeID(info.m_iDeviceID, info.m_iChannelIndex, info.m_uiSequence, info.m_ullTime, &ullTimeID))
    {
        if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"No time ID for media packet");
            AppendParameterElementInt(message, u"Device ID", info.m_iDeviceID);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    SReservedPacketKey key;
    key.m_ullTimeID = ullTimeID;
    key.m_uiSequence = info.m_uiSequence;
    key.m_uiChannelIndex = static_cast<uint32_t>(info.m_iChannelIndex);
    key.m_iDeviceID = info.m_iDeviceID;
    key.m_iChannelType = info.m_iChannelType;

    // Taken only now, so the media info and the device lookup are done without holding up
    // allocations on other threads.
    CMutualExclusionLock lock(m_PacketLock);
    if (!m_pReservedPackets)
        return false;
    // A full reserve takes nothing more. Its oldest packet is still in its
    // stream's recent packets, and that stream cannot be told from here: the
    // caller holds another stream's lock. The new packet is then sent once,
    // without a resend copy.
    if (m_pReservedPackets->IsFull())
    {
        if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Reserved packets map full");
            AppendParameterElementInt(message, u"Device ID", info.m_iDeviceID);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    if (m_pReservedPackets->Insert(key, pPacket))
        return true;
    if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Attempt to store a media packet with an existing key to the reserved map.");
        AppendParameterElementInt(message, u"Type", static_cast<int32_t>(pPacket->m_bptPacketType));
        AppendParameterElementInt(message, u"Device ID", info.m_iDeviceID);
        AppendParameterElementText(message, u"Status",
                                   GetPacketPoolStatusText(pPacket->m_uiPoolStatus.load(std::memory_order_relaxed)));
        AppendParameterElementInt(message, u"Index", info.m_iChannelIndex);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    return false;
}

// Builds its key field by field as StoreDeviceMediaPacketInReservedMap does; a change to one must
// be made in the other, or stored packets are no longer found. Once the device is gone no key can
// be built and the call does nothing, which leaves such packets to
// RemoveDeviceMediaPacketsFromReservedMap.
void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MPM::FDMPFRM");
    uint64_t ullTimeID = 0;
    if (!GetMediaPacketTimeID(info.m_iDeviceID, info.m_iChannelIndex, info.m_uiSequence, info.m_ullTime, &ullTimeID))
        return;
    SReservedPacketKey key;
    key.m_ullTimeID = ullTimeID;
    key.m_uiSequence = info.m_uiSequence;
    key.m_uiChannelIndex = static_cast<uint32_t>(info.m_iChannelIndex);
    key.m_iDeviceID = info.m_iDeviceID;
    key.m_iChannelType = info.m_iChannelType;
    CMutualExclusionLock lock(m_PacketLock);
    if (!m_pReservedPackets)
        return;
    auto it = m_pReservedPackets->Find(key);
    // One ordinary way to get here is that an allocation has already reclaimed the packet and its
    // stream has not been told yet.
    if (it == m_pReservedPackets->end())
    {
        if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Failed to find media packet in the reserved map");
            AppendParameterElementInt(message, u"Device-ID", info.m_iDeviceID);
            AppendParameterElementInt(message, u"Channel-Type", info.m_iChannelType);
            AppendParameterElementInt(message, u"Channel-Index", info.m_iChannelIndex);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        return;
    }
    SBinaryPacketFields* pPacket = it->second;
    const uint32_t uiStatus = pPacket->m_uiPoolStatus.load(std::memory_order_relaxed);
    // Checked before Erase, so a packet in an unexpected status stays in the map and is only
    // logged, the same rule as in ReleaseReservedPackets.
    if (uiStatus != bpsSendResend && uiStatus != bpsReserved)
    {
        LogPacketStatus(m_pLogger, u"Invalid media packet status in reserved map (free)", info.m_iDeviceID, uiStatus);
        return;
    }
    m_pReservedPackets->Erase(it);
    ReleaseReservedPacket(pPacket);
}

// Compares the device ID alone and needs no time ID, so it still works after the device has left,
// which is when HandleMonitorMessage calls it.
void CMessagingProtocolManagement::RemoveDeviceMediaPacketsFromReservedMap(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::RDMPFRM");
    TRACE_WATCH(iDeviceID);
    CMutualExclusionLock lock(m_PacketLock);
    if (!m_pReservedPackets)
        return;
    ReleaseReservedPackets(m_pReservedPackets, m_pLogger,
                           u"Invalid media packet status in reserved map (remove device packets)",
                           [iDeviceID](const SReservedPacketKey& key) { return key.m_iDeviceID == iDeviceID; });
}

// Takes no lock itself: both RebuildReservedMapLocked and ReturnLeftPackets call it with the
// packet lock held. Entries in an unexpected status stay in the map.
void CMessagingProtocolManagement::RemoveAllFromReservedMap()
{
    TRACE_FRAME("MPM::RAFRM");
    if (!m_pReservedPackets)
        return;
    ReleaseReservedPackets(m_pReservedPackets, m_pLogger, u"Invalid media packet status in reserved map (remove all)",
                           [](const SReservedPacketKey&) { return true; });
}

int32_t CMessagingProtocolManagement::GetReservedPacketsCount()
{
    TRACE_FRAME("MPM::GRPC");
    CMutualExclusionLock lock(m_PacketLock);
    return m_pReservedPackets ? static_cast<int32_t>(m_pReservedPackets->Size()) : 0;
}

// The reserve is emptied first, so idle reserved packets go back by the normal release rule and
// their entries are gone before the pool takes back what is still marked. The result is the pool's
// own count, without the packets released from the reserve, and 0 without a pool.
int32_t CMessagingProtocolManagement::ReturnLeftPackets()
{
    TRACE_FRAME("MPM::RLP");
    CMutualExclusionLock lock(m_PacketLock);
    RemoveAllFromReservedMap();
    return m_pPacketPool ? m_pPacketPool->ReturnAllMarkedPackets() : 0;
}

// Returns what the connections set reports, or 0 with nothing logged when there is no set.
int32_t CMessagingProtocolManagement::DisconnectRemoteClients()
{
    TRACE_FRAME("MPM::DRC");
    if (!m_pConnectionsSet)
        return 0;
    LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Disconnecting all clients");
    return m_pConnectionsSet->DisconnectByServerSide(true);
}

void CMessagingProtocolManagement::SendBinaryPacketsPoolDump()
{
    TRACE_FRAME("MPM::SBPPD");
}
