/*
 * Translates between pooled packet records and the field structure the packet stream works with,
 * and carries a record through its life. FillStreamPacketFields serves the incoming side. On the
 * outgoing side Take or a batch request draws records from the messaging hub if there is one and
 * otherwise from the pool, the compose methods fill them and have them serialize themselves,
 * PrepareStreamPacketSend arms one for its transport, and ReleaseStreamPacket gives it up. The
 * status word stored in the record is the shared state that decides who returns it: a record in
 * transit goes back when its send completes, any other at once.
 */
#include "messaging/context/StreamPacketGlue.h"

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

#include <cstring>

// Clears the output first, so a field the packet's type doesn't carry holds its default even when
// the caller reuses the structure. The packet, type and session are filled in before the type is
// judged, so they are set on a false result too.
bool FillStreamPacketFields(SBinaryPacketFields* pPacket, SStreamPacketFields& fields)
{
    TRACE_FRAME("SPG::FSPF");
    fields = SStreamPacketFields();
    fields.m_pPacket = pPacket;
    fields.m_uiType = pPacket->m_bptPacketType;
    fields.m_bySession = pPacket->m_bySession;
    switch (pPacket->m_bptPacketType)
    {
    case bptStreamData:
        fields.m_uiSerial = pPacket->m_uiSequence;
        fields.m_pPayload = pPacket->m_pPayloadPtr;
        fields.m_iPayloadLength = pPacket->m_iPayloadLength;
        return true;
    case bptStreamAcknowledgement:
        fields.m_uiSerial = pPacket->m_uiSequence;
        return true;
    case bptStreamClientStart:
    case bptStreamServerStart:
        fields.m_uiFrames = pPacket->m_usFrames;
        fields.m_uiFrameSize = pPacket->m_usFrameSize;
        return true;
    // The serials are not copied: the pointer leads to the packet's own counted entries, so it
    // must not be used after the packet has been returned or recomposed.
    case bptStreamMultiAcknowledgement:
        fields.m_uiCount = pPacket->m_uiCount;
        fields.m_pWireSerials = pPacket->m_pCountedEntries;
        return true;
    case bptStreamFeatures:
        fields.m_uiFeatures = pPacket->m_uiFeatureBits;
        return true;
    // These types say everything by their type and session, so there is nothing more to read.
    case bptStreamReset:
    case bptStreamEnd:
    case bptStreamAlive:
        return true;
    default:
        return false;
    }
}

CStreamPacketHub::CStreamPacketHub(CBinaryPacketsPool* pPool, IScheduler* pScheduler)
    : m_pPool(pPool), m_pScheduler(pScheduler)
{
    if (m_pScheduler)
        m_pScheduler->AddRef();
}

// The scheduler the hub chooses is counted here separately from the hub. A null hub leaves both
// pointers null, and Take then finds no source and returns null.
CStreamPacketHub::CStreamPacketHub(IConnectionContextHub* pHub)
    : m_pContextHub(pHub), m_pScheduler(pHub ? pHub->ChooseSendingScheduler() : nullptr)
{
    if (m_pContextHub)
        m_pContextHub->AddRef();
    if (m_pScheduler)
        m_pScheduler->AddRef();
}

// Gives back what either constructor counted. The pool is not counted and is left alone.
CStreamPacketHub::~CStreamPacketHub()
{
    if (m_pScheduler)
        m_pScheduler->Release();
    if (m_pContextHub)
        m_pContextHub->Release();
}

int32_t CStreamPacketHub::GetFreeStreamPackets()
{
    if (m_pContextHub)
        return m_pContextHub->GetNumberOfAvailablePackets();
    return m_pPool ? m_pPool->GetNumberOfAvailablePackets() : 0;
}

// Returns null when the source is exhausted or there is none. A record may still hold its last
// use, so it is marked as taken and reset before anything is written, and the type goes in after
// the reset so that it stands whatever the reset clears.
SBinaryPacketFields* CStreamPacketHub::Take(uint32_t uiType)
{
    TRACE_FRAME("SPG::T");
    SBinaryPacketFields* pPacket = nullptr;
    if (m_pContextHub)
        pPacket = m_pContextHub->AllocateBinaryPacket(static_cast<int32_t>(uiType));
    else if (m_pPool)
        pPacket = m_pPool->GetAvailable();
    if (!pPacket)
        return nullptr;
    pPacket->m_uiPoolStatus.store(bpsLock, std::memory_order_relaxed);
    pPacket->ResetState();
    pPacket->m_bptPacketType = uiType;
    return pPacket;
}

SBinaryPacketFields* CStreamPacketHub::ComposeStreamPacket(const SStreamPacketFields& fields)
{
    TRACE_FRAME("SPG::CSP");
    // Checked before a packet is taken, so a refusal has nothing to give back. The bounds admit 1
    // to 65535 serials.
    if (fields.m_uiType == bptStreamMultiAcknowledgement && (fields.m_uiCount == 0 || fields.m_uiCount > 0xFFFF))
        return nullptr;
    SBinaryPacketFields* pPacket = Take(fields.m_uiType);
    if (!pPacket)
        return nullptr;
    pPacket->m_bySession = fields.m_bySession;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_pPayloadPtr = nullptr;
    // Up to 256 serials are laid out in this 1024-byte array and more on the heap. Both are
    // declared outside the switch because CreatePacketFromInfo reads them after it.
    uint8_t abySerials[4 * 256];
    std::unique_ptr<uint8_t[]> pLarge;
    switch (fields.m_uiType)
    {
    case bptStreamAcknowledgement:
        pPacket->m_uiSequence = fields.m_uiSerial;
        break;
    case bptStreamClientStart:
    case bptStreamServerStart:
        // Larger values are held at 65535 instead of being cut to their low 16 bits: 70000 goes
        // out as 65535, where a bare cast would give 4464.
        pPacket->m_usFrames = static_cast<uint16_t>(fields.m_uiFrames > 0xFFFF ? 0xFFFF : fields.m_uiFrames);
        pPacket->m_usFrameSize =
            static_cast<uint16_t>(fields.m_uiFrameSize > 0xFFFF ? 0xFFFF : fields.m_uiFrameSize);
        break;
    case bptStreamFeatures:
        pPacket->m_uiFeatureBits = fields.m_uiFeatures;
        break;
    case bptStreamMultiAcknowledgement:
    {
        uint8_t* pWire = abySerials;
        if (fields.m_uiCount > 256)
        {
            pLarge.reset(new (std::nothrow) uint8_t[4 * static_cast<size_t>(fields.m_uiCount)]);
            pWire = pLarge.get();
        }
        // Covers a failed allocation as well as a missing serial list. The packet is already taken
        // here, so it has to be returned.
        if (!pWire || !fields.m_puiSerials)
        {
            pPacket->Return();
            return nullptr;
        }
        // Serial i takes four little-endian bytes at offset 4 * i, so the third one starts at byte
        // 8.
        for (uint32_t i = 0; i < fields.m_uiCount; ++i)
            WriteUInt32LE(fields.m_puiSerials[i], pWire + 4 * static_cast<size_t>(i));
        pPacket->m_uiCount = fields.m_uiCount;
        pPacket->m_pCountedEntries = pWire;
        break;
    }
    default:
        break;
    }
    // The entries pointer still leads to the temporary array here. It has to be moved off it on
    // success and on failure, as the array ends with this method.
    const bool bComposed = pPacket->CreatePacketFromInfo();
    // The serials now live in the packet (or nowhere).
    pPacket->m_pCountedEntries = bComposed && fields.m_uiType == bptStreamMultiAcknowledgement
                                     ? pPacket->m_pPacketBuffer + 8
                                     : nullptr;
    if (!bComposed)
    {
        pPacket->Return();
        return nullptr;
    }
    return pPacket;
}

// Cuts the data into iCount packets with consecutive serials. With 2500 bytes, a limit of 1000, a
// count of 3 and first serial 10, serials 10, 11 and 12 carry 1000, 1000 and 500 bytes. The caller
// works out iCount and must make it match the length and the limit.
bool CStreamPacketHub::ComposeStreamDataPackets(uint8_t bySession, uint32_t uiFirstSerial, const uint8_t* pData,
                                                int32_t iLength, int32_t iPayloadLimit, int32_t iCount,
                                                SBinaryPacketFields** ppOut)
{
    TRACE_FRAME("SPG::CSDP");
    if (iCount <= 0 || iPayloadLimit <= 0)
        return false;
    if (m_pContextHub)
    {
        // Both sources are asked for the whole batch; a smaller number counts as failure.
        if (!m_pContextHub->AllocateMultipleBinaryPackets(iCount, ppOut, bptStreamData))
            return false;
    }
    else if (!m_pPool || m_pPool->GetMultipleAvailable(iCount, iCount, ppOut) != iCount)
    {
        return false;
    }
    int32_t iOffset = 0;
    for (int32_t i = 0; i < iCount; ++i)
    {
        SBinaryPacketFields* pPacket = ppOut[i];
        pPacket->m_uiPoolStatus.store(bpsLock, std::memory_order_relaxed);
        pPacket->ResetState();
        pPacket->m_bptPacketType = bptStreamData;
        pPacket->m_bySession = bySession;
        pPacket->m_uiSequence = uiFirstSerial + static_cast<uint32_t>(i);
        const int32_t iPart = std::min(iPayloadLimit, iLength - iOffset);
        pPacket->m_pPayloadPtr = const_cast<uint8_t*>(pData + iOffset);
        pPacket->m_iPayloadLength = iPart;
        iOffset += iPart;
    }
    for (int32_t i = 0; i < iCount; ++i)
    {
        if (!ppOut[i]->CreatePacketFromInfo())
        {
            // One failure returns the whole batch, including packets already composed, so after
            // false the caller must not touch the pointers in ppOut.
            for (int32_t j = 0; j < iCount; ++j)
                ppOut[j]->Return();
            return false;
        }
    }
    return true;
}

bool CStreamPacketHub::AppendStreamPayload(SBinaryPacketFields* pPacket, const void* pData, int32_t iLength)
{
    TRACE_FRAME("SPG::ASP");
    // Growing works only on a packet whose bytes lie in its own buffer; one that points at foreign
    // memory is refused.
    if (iLength <= 0 || !pPacket->m_pPacketBuffer || pPacket->m_pPacketBuffer != pPacket->m_OwnBuffer.GetData())
        return false;
    // Added in 64 bits so that the sum can't overflow before the test. The ceiling is 65547 bytes:
    // a packet of 65000 takes 547 more, but not 548.
    const int64_t llNewLength = static_cast<int64_t>(pPacket->m_iPacketLength) + iLength;
    if (llNewLength > 0xFFFF + 12)
        return false;
    uint8_t* pOld = pPacket->m_OwnBuffer.GetData();
    // Taken before Reserve, which may move the block and leave the old payload pointer dangling.
    const int64_t llPayloadOffset = pPacket->m_pPayloadPtr - pOld;
    uint8_t* pOwn = pPacket->m_OwnBuffer.Reserve(static_cast<uint64_t>(llNewLength));
    if (!pOwn)
        return false;
    pPacket->m_pPacketBuffer = pOwn;
    pPacket->m_pPayloadPtr = pOwn + llPayloadOffset;
    std::memcpy(pOwn + pPacket->m_iPacketLength, pData, static_cast<size_t>(iLength));
    pPacket->m_iPayloadLength += iLength;
    // Composes again because the header was written for the shorter payload.
    return pPacket->CreatePacketFromInfo();
}

// Turns a record the caller already holds into a reset packet, so no free packet is needed. The
// session is saved across ResetState, and the payload and entry pointers are cleared so that
// nothing of the old content is used.
bool CStreamPacketHub::RecomposeAsStreamReset(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("SPG::RASR");
    const uint8_t bySession = pPacket->m_bySession;
    pPacket->m_uiPoolStatus.store(bpsLock, std::memory_order_relaxed);
    pPacket->ResetState();
    pPacket->m_bptPacketType = bptStreamReset;
    pPacket->m_bySession = bySession;
    pPacket->m_pPayloadPtr = nullptr;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_pCountedEntries = nullptr;
    return pPacket->CreatePacketFromInfo();
}

// The status changes only after the packet owns its bytes; on failure it stays as it was.
bool CStreamPacketHub::KeepStreamPacket(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("SPG::KSP");
    if (!pPacket->MakeBufferOwned())
        return false;
    pPacket->m_uiPoolStatus.store(bpsReserved, std::memory_order_relaxed);
    return true;
}

void CStreamPacketHub::GetStreamPacketBytes(SBinaryPacketFields* pPacket, const void** ppData, int32_t* piLength)
{
    *ppData = pPacket->m_pPacketBuffer;
    *piLength = pPacket->m_iPacketLength;
}

void CStreamPacketHub::GetStreamPayload(SBinaryPacketFields* pPacket, const uint8_t** ppPayload, int32_t* piLength)
{
    *ppPayload = pPacket->m_pPayloadPtr;
    *piLength = pPacket->m_iPayloadLength;
}

// Arms the record before the transport gets it: one pending transport, and a status that says
// whether completion returns it to the pool or leaves it for a resend. The record itself is handed
// out as the transport's completion handler, while pHandler is kept inside it.
IDataTransportHandler* CStreamPacketHub::PrepareStreamPacketSend(SBinaryPacketFields* pPacket, bool bReturnWhenSent,
                                                                 IDataTransportHandler* pHandler)
{
    TRACE_FRAME("SPG::PSPS");
    CMutualExclusionLock lock(pPacket->m_mxRecord);
    pPacket->m_pCompletionHandler = pHandler;
    pPacket->m_iPendingTransports.store(1, std::memory_order_relaxed);
    pPacket->m_bSending.store(true, std::memory_order_relaxed);
    pPacket->m_uiPoolStatus.store(bReturnWhenSent ? bpsSendOnce : bpsSendResend, std::memory_order_relaxed);
    return pPacket;
}

void CStreamPacketHub::SetStreamPacketHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler)
{
    CMutualExclusionLock lock(pPacket->m_mxRecord);
    pPacket->m_pCompletionHandler = pHandler;
}

// Statuses outside these four give 0.
uint32_t CStreamPacketHub::GetStreamPacketState(SBinaryPacketFields* pPacket)
{
    switch (pPacket->m_uiPoolStatus.load(std::memory_order_acquire))
    {
    case bpsLock:
        return STREAM_PACKET_TAKEN;
    case bpsSendResend:
        return STREAM_PACKET_IN_TRANSIT;
    case bpsSendOnce:
        return STREAM_PACKET_RETURN_WHEN_SENT;
    case bpsReserved:
        return STREAM_PACKET_HELD;
    default:
        return 0;
    }
}

void CStreamPacketHub::SetStreamPacketHeld(SBinaryPacketFields* pPacket)
{
    CMutualExclusionLock lock(pPacket->m_mxRecord);
    pPacket->m_uiPoolStatus.store(bpsReserved, std::memory_order_relaxed);
}

// Three cases: a packet in transit for a possible resend is switched to return when sent, one
// already marked so is left alone, and any other is returned here. Status and switch share the
// record's lock with PrepareStreamPacketSend. Return is called after the lock is left, so the
// record isn't handed back with its own mutex held.
void CStreamPacketHub::ReleaseStreamPacket(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("SPG::RSP");
    bool bReturn = false;
    {
        CMutualExclusionLock lock(pPacket->m_mxRecord);
        const uint32_t uiStatus = pPacket->m_uiPoolStatus.load(std::memory_order_relaxed);
        if (uiStatus == bpsSendResend)
            pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
        else if (uiStatus != bpsSendOnce)
            bReturn = true;
    }
    if (bReturn)
        pPacket->Return();
}

// Without a hub nothing limits the sessions: the record is admitted and none are reported as left
// out.
bool CStreamPacketHub::AdmitUnconfirmedSessionRecord(int32_t iKind, int32_t* piLeftOut)
{
    TRACE_FRAME("SPG::AUSR");
    if (m_pContextHub)
        return m_pContextHub->AdmitUnconfirmedSessionRecord(iKind, piLeftOut);
    *piLeftOut = 0;
    return true;
}
