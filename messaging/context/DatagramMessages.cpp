// Messages over plain datagrams and the packet stream's side of a link.
//
// A datagram link without a packet stream carries each XML message
// compressed in type 18 packets: cut into numbered parts that fit a
// datagram, sent one at a time and resent on the fifth resend tick until the
// peer acknowledges them. Received parts are acknowledged, repeats are
// dropped, and the parts of one message are joined and inflated (within the
// link's limits). A link with a packet stream hands the stream's own packets
// to it here and acts on what the stream reports.

#include "documents/GZFile.h"
#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/ConnectionContextHub.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/context/StreamPacketGlue.h"
#include "net/BiPacketStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{
// A message keeps its entry until the peer has acknowledged its last part, so with 20 unfinished
// messages the next one is refused and logged as "Message Queue Full".
constexpr int32_t DATAGRAM_QUEUE_ENTRIES = 20;
// The receiver checks for repeats and owes an acknowledgement only for packets with this flag.
// Pure acknowledgements go out without it, so they are never acknowledged in turn.
constexpr uint32_t DATAGRAM_FLAG_NUMBERED = 0x04;
// Says that the acknowledge number in the packet counts. A message part can carry it too, which
// saves a separate acknowledgement packet.
constexpr uint32_t DATAGRAM_FLAG_ACKNOWLEDGE = 0x08;
// Set on each part but the last. The receiver keeps collecting while it sees this flag and
// inflates when a part comes without it.
constexpr uint32_t DATAGRAM_FLAG_MORE_PARTS = 0x20;
// The part size of links that limit their packets.
constexpr int32_t DATAGRAM_MAX_PACKET_DATA = 1000;
// Ticks are one measured round trip apart. With a round trip of 20000 microseconds a part is
// resent about 100 milliseconds after it went out unanswered.
constexpr int32_t RESEND_TICKS = 5;
// The value of m_iCurrentTransmissionSource while this queue has claimed the sender; 0 means that
// nobody has.
constexpr int32_t SOURCE_MESSAGE_QUEUE = 1;
} // namespace

// One message, compressed as a whole and sent part by part. With 2500 compressed bytes on a
// splitting link the parts are 1000, 1000 and 500 bytes, each cut only after the one before it was
// acknowledged.
struct SDatagramQueueEntry
{
    // Lives inside the entry and is reused for each part and resend, so the entry must not be
    // reused while the transport still works on it.
    SBinaryPacketFields m_Packet;
    uint32_t m_uiFlags = 0;
    // Given when a part is cut and kept for its resends; that is how the peer recognises a repeat.
    uint32_t m_uiSerial = 0;
    // Compressed bytes not yet acknowledged, including the part now on its way.
    int32_t m_iRemaining = 0;
    // Size of the part now on its way. 0 means that the next part has not been cut, so there is
    // nothing an acknowledgement could match.
    int32_t m_iPart = 0;
    // The compressed size of the whole message, kept to take it off m_iQueuedDatagramBytes once
    // the message is done.
    int32_t m_iTotal = 0;
    SDatagramQueueEntry* m_pNext = nullptr;
    bool m_bCreatePacket = false;
    bool m_bRebuild = false;
    bool m_bInUse = false;
    // True from the moment the part is handed to the transport until HandleData reports it done;
    // it does not wait for the peer's acknowledgement.
    bool m_bSending = false;
    // Points into m_Buffer, which therefore must not be resized while the message is queued.
    const uint8_t* m_pNextUnsent = nullptr;
    std::vector<uint8_t> m_Buffer;
};

// What a datagram link keeps beside the context's own members. Guarded by the
// context's queue lock, except the stream pointers (the context's step lock).
struct SDatagramMessagesState
{
    explicit SDatagramMessagesState(CMessagingConnectionContext* pContext) : m_pContext(pContext)
    {
        // Each task is bound with AbortRelease beside its run method, so the context reference
        // taken for scheduling is dropped whether the task runs or is removed.
        m_taskSendQueue.Bind(this, &SDatagramMessagesState::RunSendQueue, &SDatagramMessagesState::AbortRelease);
        m_taskResendTick.Bind(this, &SDatagramMessagesState::RunResendTick, &SDatagramMessagesState::AbortRelease);
        m_taskSendAck.Bind(this, &SDatagramMessagesState::RunSendAck, &SDatagramMessagesState::AbortRelease);
        m_Completion.m_pState = this;
    }
    ~SDatagramMessagesState()
    {
        if (m_pStream)
        {
            // Release gives up one reference, and the context's transport pointer may hold
            // another, so the stream is disconnected explicitly first.
            m_pStream->Disconnect();
            m_pStream->Release();
        }
        if (m_pStreamHub)
            m_pStreamHub->Release();
    }

    // The transport is done with the head's part.
    struct SQueueCompletion : public IDataTransportHandler
    {
        SDatagramMessagesState* m_pState = nullptr;
        bool HandleData(const void* pData, int iLength, int iCompletionCode) override;
    };

    // Both TakeEntry and FreeEntry expect the caller to hold the queue lock. Null means that no
    // entry was free or that the entries could not be allocated.
    SDatagramQueueEntry* TakeEntry();
    void FreeEntry(SDatagramQueueEntry* pEntry);
    void RunSendQueue(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void RunResendTick(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void RunSendAck(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void AbortRelease(IScheduler*, void*, int32_t) { m_pContext->Release(); }
    bool ScheduleResendTick(IScheduler* pScheduler);

    // Not counted, because the context owns this state and a counted pointer back would keep both
    // alive. Scheduled tasks and parts in transit take their own references instead.
    CMessagingConnectionContext* m_pContext;
    // Made by the first message queued: a link over a packet stream never
    // queues one, and the entries are most of what a link costs.
    std::unique_ptr<SDatagramQueueEntry[]> m_pEntries;
    // Where the next search for a free entry starts: one past the entry taken last.
    int32_t m_iRotating = 0;
    int32_t m_iUsed = 0;
    int32_t m_iPeak = 0;
    int32_t m_iFailures = 0;
    bool m_bSequential = false;
    // Only the head is ever sent. It stays in place until its last part is acknowledged, so
    // messages go out in the order they were queued. The tail is null whenever the head is.
    SDatagramQueueEntry* m_pHead = nullptr;
    SDatagramQueueEntry* m_pTail = nullptr;
    // Ticks since the last resend attempt or the last matching acknowledgement.
    int32_t m_iResendTicks = 0;
    // How often the current part was handed to the transport, less the sends reported as failed. A
    // round trip is measured only when this is 1, since the answer to a resent part cannot be
    // matched to one of its sends.
    int32_t m_iPartSends = 0;
    CStopwatch m_swRoundTrip;
    // Empty between messages. When it is not, a numbered packet without the more-parts flag is
    // taken as the end of the message collected here.
    std::vector<uint8_t> m_Reassembly;
    // Set after a message passed the size limit, until its last part has come by.
    bool m_bDiscarding = false;
    std::atomic<bool> m_bConfirmed{false};
    // Set before any of the three timers below is first scheduled: a link
    // that never had one (every link over a packet stream) skips the walks
    // over the sending scheduler's entries when it ends.
    std::atomic<bool> m_bTimersUsed{false};
    CBiPacketStream* m_pStream = nullptr;       // counted
    CStreamPacketHub* m_pStreamHub = nullptr;   // counted
    // One object serves the whole queue because at most one part is in transit at a time.
    SQueueCompletion m_Completion;
    CScheduledTaskMethod<SDatagramMessagesState> m_taskSendQueue;
    CScheduledTaskMethod<SDatagramMessagesState> m_taskResendTick;
    CScheduledTaskMethod<SDatagramMessagesState> m_taskSendAck;
};

namespace
{
// Makes the state on first use, under the queue lock so that two threads cannot make two. It takes
// that lock itself; the callers here call it before they lock the queue. The plain pointer is good
// for as long as the context keeps its state.
SDatagramMessagesState* GetState(CMessagingConnectionContext* pContext)
{
    CMutualExclusionLock lock(pContext->m_mxQueue);
    if (!pContext->m_pDatagramState)
        pContext->m_pDatagramState = std::make_shared<SDatagramMessagesState>(pContext);
    return pContext->m_pDatagramState.get();
}

void LogWithRemote(CMessagingConnectionContext* pContext, int iLevel, const char16_t* wszText,
                   const char16_t* wszFirst = nullptr, int64_t llFirst = 0, const char16_t* wszSecond = nullptr,
                   int64_t llSecond = 0, const char16_t* wszThird = nullptr, int64_t llThird = 0)
{
    // Checked first so that the message and the address text are not built for a level that is
    // switched off.
    if (!IsLogLevelEnabled(pContext->m_plogLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    if (wszFirst)
        AppendParameterElementInt64(message, wszFirst, llFirst);
    if (wszSecond)
        AppendParameterElementInt64(message, wszSecond, llSecond);
    if (wszThird)
        AppendParameterElementInt64(message, wszThird, llThird);
    std::string strAddress;
    pContext->GetRemoteAddressText(strAddress);
    AppendParameterElementText(message, u"Remote Address", strAddress.c_str());
    LogXMLElement(&message.m_Document, pContext->m_plogLogger, iLevel);
}

// Called with the queue lock held. Where both locks are needed, the queue lock is taken first and
// the sender lock second; the reverse order could deadlock.
bool IsLinkSending(CMessagingConnectionContext* pContext)
{
    CMutualExclusionLock lock(pContext->m_mxSender);
    return pContext->m_pdsSender != nullptr;
}
} // namespace

// ---- The queue ----

SDatagramQueueEntry* SDatagramMessagesState::TakeEntry()
{
    TRACE_FRAME("DMS::TE");
    // The nothrow form yields null when memory is short, so the caller reports a full queue
    // instead of an exception leaving the locked section.
    if (!m_pEntries)
        m_pEntries.reset(new (std::nothrow) SDatagramQueueEntry[DATAGRAM_QUEUE_ENTRIES]);
    if (!m_pEntries)
    {
        ++m_iFailures;
        return nullptr;
    }
    // Walks the entries once as a ring. With m_iRotating at 18 and entries 18 and 19 in use, the
    // third try looks at index 0; if that is free, it is taken and the next search starts at 1.
    for (int32_t i = 0; i < DATAGRAM_QUEUE_ENTRIES; ++i)
    {
        const int32_t iIndex = (m_iRotating + i) % DATAGRAM_QUEUE_ENTRIES;
        SDatagramQueueEntry& entry = m_pEntries[iIndex];
        if (!entry.m_bInUse)
        {
            entry.m_bInUse = true;
            m_iRotating = (iIndex + 1) % DATAGRAM_QUEUE_ENTRIES;
            m_iPeak = std::max(m_iPeak, ++m_iUsed);
            return &entry;
        }
        // In sequential mode the entry at m_iRotating is the only candidate: if it is still in
        // use, the call fails even when others are free.
        if (m_bSequential)
            break;
    }
    ++m_iFailures;
    return nullptr;
}

// The entry must already be out of the list, because its link is cleared here. A buffer of up to
// 65536 bytes stays with the entry for the next message.
void SDatagramMessagesState::FreeEntry(SDatagramQueueEntry* pEntry)
{
    pEntry->m_bInUse = false;
    pEntry->m_bSending = false;
    pEntry->m_pNext = nullptr;
    pEntry->m_iPart = pEntry->m_iRemaining = pEntry->m_iTotal = 0;
    // A message's buffer is not kept beyond a modest size.
    if (pEntry->m_Buffer.capacity() > 0x10000)
        std::vector<uint8_t>().swap(pEntry->m_Buffer);
    --m_iUsed;
}

// Writes the queue's state as text for diagnostics and returns the number of characters. It
// returns 0 when the link never made a datagram state.
int32_t CMessagingConnectionContext::DumpMessageQueue(char* szBuffer, int32_t iLength)
{
    TRACE_FRAME("MCC::DMQ");
    if (!szBuffer || iLength <= 0)
        return 0;
    CMutualExclusionLock lock(m_mxQueue);
    SDatagramMessagesState* pState = m_pDatagramState.get();
    if (!pState)
        return 0;
    SDatagramQueueEntry* pHead = pState->m_pHead;
    int32_t iWritten = FormatText(szBuffer, iLength,
                                  "    CurSentPack=%p CurPackNum=%d ntcms=%d AckNum=%d CurTransSrc=%d rtt=%lld mmrc=%d\r\n",
                                  static_cast<void*>(pHead ? &pHead->m_Packet : nullptr),
                                  pHead ? static_cast<int>(pHead->m_uiSerial) : 0, pState->m_iPartSends, m_iAckNumber,
                                  m_iCurrentTransmissionSource, static_cast<long long>(m_uiRoundTripUs),
                                  pState->m_iResendTicks);
    // A negative result counts as nothing written. A result that reaches the buffer's size means
    // the line did not fit, so the buffer is reported full and the second line is skipped.
    if (iWritten < 0 || iWritten >= iLength)
        return iWritten < 0 ? 0 : iLength;
    if (pHead && pHead->m_iPart > 0)
    {
        const int32_t iMore = FormatText(szBuffer + iWritten, iLength - iWritten,
                                         "PacketEntry Number=%d CurSize=%d RemSize=%d\r\n",
                                         static_cast<int>(pHead->m_uiSerial), pHead->m_iPart, pHead->m_iRemaining);
        if (iMore > 0)
            iWritten += iMore;
    }
    return iWritten;
}

void CMessagingConnectionContext::RemoveDatagramTasks()
{
    TRACE_FRAME("MCC::RDT");
    SDatagramMessagesState* pState = nullptr;
    {
        CMutualExclusionLock lock(m_mxQueue);
        pState = m_pDatagramState.get();
    }
    // The flag is set before a task is scheduled, so a clear flag proves there is nothing to
    // remove.
    if (!pState || !m_pschSending || !pState->m_bTimersUsed.load())
        return;
    // Outside the queue lock: an aborted entry drops its reference.
    m_pschSending->RemoveTasks(&pState->m_taskSendQueue, nullptr);
    m_pschSending->RemoveTasks(&pState->m_taskResendTick, nullptr);
    m_pschSending->RemoveTasks(&pState->m_taskSendAck, nullptr);
    // A removed send task can no longer give back its claim on the sender. Left in place, the
    // claim would make SendCurrentQueuePacketLater return without scheduling anything from then
    // on.
    CMutualExclusionLock lock(m_mxSender);
    if (m_iCurrentTransmissionSource == SOURCE_MESSAGE_QUEUE)
        m_iCurrentTransmissionSource = 0;
}

// True once the peer has acknowledged a message part or stream data, or after
// ConfirmDatagramSession was called. A link without a datagram state is unconfirmed.
bool CMessagingConnectionContext::IsDatagramSessionConfirmed()
{
    CMutualExclusionLock lock(m_mxQueue);
    return m_pDatagramState && m_pDatagramState->m_bConfirmed.load();
}

void CMessagingConnectionContext::ConfirmDatagramSession()
{
    GetState(this)->m_bConfirmed.store(true);
}

void CMessagingConnectionContext::SkipFarewellUnlessConfirmed()
{
    m_bNoFarewellUnconfirmed.store(true);
}

int32_t CMessagingConnectionContext::GetDatagramQueueUsed()
{
    SDatagramMessagesState* pState = GetState(this);
    CMutualExclusionLock lock(m_mxQueue);
    return pState->m_iUsed;
}

// With flags on a datagram link the message is queued, numbered and resent until acknowledged, and
// true means queued, not delivered. In the other cases it goes out once, with no resend if it is
// lost.
bool CMessagingConnectionContext::SendDatagramXMLMessage(const char* szText, int iLength,
                                                         IDataTransportHandler* /*pHandler*/, int32_t iFlags)
{
    TRACE_FRAME("MCC::SDXM");
    // The upper bound keeps iLength + 100 within a signed 32-bit integer: the largest accepted
    // length is 2147483292, which gives 2147483392.
    if (!szText || iLength <= 0 || iLength > 0x7FFFFF00 - 100)
        return false;
    SDatagramMessagesState* pState = GetState(this);
    if (iFlags != 0 && m_iProtocol == CONNECTION_PROTOCOL_DATAGRAM)
    {
        CMutualExclusionLock lock(m_mxQueue);
        SDatagramQueueEntry* pEntry = pState->TakeEntry();
        if (!pEntry)
        {
            lock.Unlock();
            LogWithRemote(this, LOG_LEVEL_ERROR, u"Message Queue Full");
            return false;
        }
        // Text that does not compress grows a little, hence the 100 spare bytes. iCompressed goes
        // in as the room available and comes back as the compressed length.
        pEntry->m_Buffer.resize(static_cast<size_t>(iLength) + 100);
        int32_t iCompressed = iLength + 100;
        const int32_t iResult = ZlibCompressBuffer(pEntry->m_Buffer.data(), iCompressed, szText, iLength);
        if (iResult != 0)
        {
            pState->FreeEntry(pEntry);
            lock.Unlock();
            LogWithRemote(this, LOG_LEVEL_ERROR, u"Packet compression failure", u"Length", iLength, u"Result",
                          iResult);
            return false;
        }
        // The caller's flags are kept, and the numbered flag is added so that the peer
        // acknowledges the parts and drops repeats.
        pEntry->m_uiFlags = static_cast<uint32_t>(iFlags) | DATAGRAM_FLAG_NUMBERED;
        pEntry->m_bSending = false;
        pEntry->m_bCreatePacket = true;
        pEntry->m_bRebuild = false;
        pEntry->m_pNext = nullptr;
        pEntry->m_iRemaining = pEntry->m_iTotal = iCompressed;
        pEntry->m_iPart = 0;
        pEntry->m_pNextUnsent = pEntry->m_Buffer.data();
        m_iQueuedDatagramBytes += iCompressed;
        // Only a message that finds the queue empty has to start the sending. A later one is
        // reached when the head's last part is acknowledged.
        const bool bWasEmpty = pState->m_pHead == nullptr;
        if (bWasEmpty)
            pState->m_pHead = pEntry;
        else
            pState->m_pTail->m_pNext = pEntry;
        pState->m_pTail = pEntry;
        lock.Unlock();
        return bWasEmpty ? SendCurrentQueuePacketLater() : true;
    }

    // Once and unnumbered: a type 13 message packet.
    std::vector<uint8_t> compressed(static_cast<size_t>(iLength) + 100);
    int32_t iCompressed = iLength + 100;
    const int32_t iResult = ZlibCompressBuffer(compressed.data(), iCompressed, szText, iLength);
    if (iResult != 0)
    {
        LogWithRemote(this, LOG_LEVEL_ERROR, u"Packet compression failure (2)", u"Length", iLength, u"Result", iResult);
        return false;
    }
    IConnectionContextHub* pHub = TakeHub();
    SBinaryPacketFields* pPacket = pHub ? pHub->AllocateBinaryPacket(bptMessagePacket) : nullptr;
    if (pHub)
        pHub->Release();
    if (!pPacket)
    {
        LogWithRemote(this, LOG_LEVEL_ERROR, u"Binary packet allocation for compressed message failed!");
        return false;
    }
    if (!pPacket->SetMessagePacket(compressed.data(), iCompressed))
    {
        pPacket->Return();
        LogWithRemote(this, LOG_LEVEL_ERROR, u"Message Allocation Failure", u"Size", iCompressed);
        return false;
    }
    // One transport will report on the packet, and the packet is its own completion handler. Both
    // fields must therefore be set before it is handed over.
    pPacket->m_iPendingTransports.store(1);
    pPacket->m_uiPoolStatus.store(bpsSendOnce);
    return SendPacketWithHandler(pPacket, pPacket, true);
}

// Claims the sender for the queue and schedules RunSendQueue at once. The claim is taken before
// the task exists, so two callers cannot both schedule one.
bool CMessagingConnectionContext::SendCurrentQueuePacketLater()
{
    TRACE_FRAME("MCC::SCQPL");
    SDatagramMessagesState* pState = GetState(this);
    {
        CMutualExclusionLock lock(m_mxSender);
        // The sender is already claimed, and no second task is added. True here does not mean that
        // this call scheduled anything.
        if (m_iCurrentTransmissionSource != 0)
            return true;
        m_iCurrentTransmissionSource = SOURCE_MESSAGE_QUEUE;
    }
    IScheduler* pScheduler = m_pschSending;
    // The task's reference on the context. RunSendQueue or AbortRelease drops it, or the failure
    // path below when nothing was scheduled.
    AddRef();
    pState->m_bTimersUsed.store(true);
    if (!pScheduler || !pScheduler->Schedule(0, "send msg queue packet", &pState->m_taskSendQueue, nullptr, nullptr,
                                             nullptr, 0))
    {
        {
            // No task will run to give the claim back, and keeping it would block the queue.
            CMutualExclusionLock lock(m_mxSender);
            m_iCurrentTransmissionSource = 0;
        }
        Release();
        return false;
    }
    return true;
}

// Schedules the head like SendCurrentQueuePacketLater, but first checks that there is one. A head
// already in transit needs nothing and gives true; an empty queue gives false.
bool CMessagingConnectionContext::SendCurrentQueuePacketNow()
{
    TRACE_FRAME("MCC::SCQPN");
    SDatagramMessagesState* pState = GetState(this);
    {
        CMutualExclusionLock lock(m_mxQueue);
        if (!pState->m_pHead)
            return false;
        if (pState->m_pHead->m_bSending)
            return true;
    }
    return SendCurrentQueuePacketLater();
}

// Under the queue lock, which it gives up while the part goes out.
static bool SendCurrentQueuePacket(CMessagingConnectionContext* pContext, SDatagramMessagesState* pState,
                                   CMutualExclusionLock& queueLock)
{
    TRACE_FRAME("MCC::SCQP");
    // The caller must have claimed the sender for the queue. The claim is given back here when
    // there is no head or the packet cannot be built; once a part is handed over, HandleData does
    // it.
    SDatagramQueueEntry* pHead = pState->m_pHead;
    if (!pHead)
    {
        queueLock.Unlock();
        LogTextAsXMLIfEnabled(pContext->m_plogLogger, LOG_LEVEL_WARNING, u"No message packet to send.");
        CMutualExclusionLock lock(pContext->m_mxSender);
        pContext->m_iCurrentTransmissionSource = 0;
        return false;
    }
    // The claim is left alone here, because the completion of the part in transit clears it.
    if (pHead->m_bSending)
    {
        queueLock.Unlock();
        LogTextAsXMLIfEnabled(pContext->m_plogLogger, LOG_LEVEL_WARNING, u"Message packet is being sent.");
        return false;
    }
    bool bChanged = false;
    // A resend may carry a different acknowledgement than the first send did. The old flags are
    // kept to tell whether the packet built earlier can go out unchanged.
    const uint32_t uiFlagsBefore = pHead->m_uiFlags;
    if (pContext->m_bAckPending)
        pHead->m_uiFlags |= DATAGRAM_FLAG_ACKNOWLEDGE;
    else
        pHead->m_uiFlags &= ~DATAGRAM_FLAG_ACKNOWLEDGE;
    const uint32_t uiAck = pContext->m_bAckPending ? static_cast<uint32_t>(pContext->m_iAckNumber) : 0;
    bChanged = uiFlagsBefore != pHead->m_uiFlags || pHead->m_Packet.m_uiAcknowledgeNumber != uiAck;
    // A new part is cut only when none is outstanding. A resend finds m_iPart still set and so
    // repeats the same bytes under the same serial number, which lets the peer drop it if the
    // first copy arrived.
    if (pHead->m_iPart == 0)
    {
        pHead->m_iPart = pContext->m_bSplitMessagePackets ? std::min(pHead->m_iRemaining, DATAGRAM_MAX_PACKET_DATA)
                                                          : pHead->m_iRemaining;
        // SendAckPacket draws from the same counter, so the serials of successive parts can have
        // gaps. The receiver tests only for equality with the last one and does not mind.
        pHead->m_uiSerial = static_cast<uint32_t>(++pContext->m_iMessageSerial);
        if (pHead->m_iPart < pHead->m_iRemaining)
            pHead->m_uiFlags |= DATAGRAM_FLAG_MORE_PARTS;
        else
            pHead->m_uiFlags &= ~DATAGRAM_FLAG_MORE_PARTS;
        bChanged = true;
    }
    if (pHead->m_bCreatePacket || bChanged || pHead->m_bRebuild)
    {
        pHead->m_bCreatePacket = false;
        if (!pHead->m_Packet.SetDatagramMessage(pHead->m_pNextUnsent, pHead->m_iPart, pHead->m_uiFlags,
                                                pHead->m_uiSerial, uiAck))
        {
            // Copied while the lock is held; the entry may change once it is given up.
            const int32_t iPart = pHead->m_iPart;
            // Set again so that the next attempt builds the packet instead of sending a half-made
            // one.
            pHead->m_bCreatePacket = true;
            queueLock.Unlock();
            LogWithRemote(pContext, LOG_LEVEL_ERROR, u"Compressed Message Packet Allocation Failure", u"Size", iPart);
            CMutualExclusionLock lock(pContext->m_mxSender);
            pContext->m_iCurrentTransmissionSource = 0;
            return false;
        }
    }
    pHead->m_bRebuild = false;
    // The count, the stopwatch and the sending flag are set before the lock is given up, since the
    // completion or even the acknowledgement can come in before the send call returns.
    ++pState->m_iPartSends;
    pState->m_swRoundTrip.Start();
    pHead->m_bSending = true;
    // This part carries the acknowledgement, so the mark is cleared while the lock is still held;
    // a failed send puts the earlier value back.
    const bool bAckWasPending = pContext->m_bAckPending;
    pContext->m_bAckPending = false;
    SBinaryPacketFields* pPacket = &pHead->m_Packet;
    const int32_t iPacketLength = pPacket->m_iPacketLength;
    pPacket->m_iPendingTransports.store(1);
    // For the completion: HandleData drops this reference, so the context and the packet inside
    // its queue entry outlive the transport's work.
    pContext->AddRef();
    queueLock.Unlock();
    const bool bSent = pContext->SendPacketWithHandler(pPacket, &pState->m_Completion, true);
    // While the lock was free the head may have been acknowledged and its entry reused, so pHead
    // must not be touched from here on.
    queueLock.TryAgain();
    if (bSent)
    {
        IScheduler* pScheduler = pContext->m_pschSending;
        // At most one resend tick is kept waiting; a second would make the count run twice as
        // fast.
        if (pScheduler && !pScheduler->FindTask(&pState->m_taskResendTick, nullptr))
            pState->ScheduleResendTick(pScheduler);
        return true;
    }
    pContext->m_bAckPending = bAckWasPending;
    queueLock.Unlock();
    LogWithRemote(pContext, LOG_LEVEL_WARNING, u"Message packet send failed.", u"Size", iPacketLength);
    return false;
}

// Takes a context reference for the tick and uses the last measured round trip as its delay, so
// resends slow down and speed up with the link.
bool SDatagramMessagesState::ScheduleResendTick(IScheduler* pScheduler)
{
    m_pContext->AddRef();
    m_bTimersUsed.store(true);
    if (!pScheduler->Schedule(static_cast<int64_t>(m_pContext->m_uiRoundTripUs), "resend packet message counter",
                              &m_taskResendTick, nullptr, nullptr, nullptr, 0))
    {
        m_pContext->Release();
        return false;
    }
    return true;
}

bool SDatagramMessagesState::SQueueCompletion::HandleData(const void*, int iLength, int iCompletionCode)
{
    TRACE_FRAME("DMS::QC");
    CMessagingConnectionContext* pContext = m_pState->m_pContext;
    {
        CMutualExclusionLock queue(pContext->m_mxQueue);
        CMutualExclusionLock lock(pContext->m_mxSender);
        SDatagramQueueEntry* pHead = m_pState->m_pHead;
        // The sender is normally still claimed by the queue here. The other branch only tidies up
        // after a claim that changed while the part was out.
        if (pContext->m_iCurrentTransmissionSource == SOURCE_MESSAGE_QUEUE)
        {
            if (!pHead || !pHead->m_bSending)
                LogTextAsXMLIfEnabled(pContext->m_plogLogger, LOG_LEVEL_WARNING,
                                      u"Transport done without sending flag");
            if (iCompletionCode != 0)
            {
                LogWithRemote(pContext, LOG_LEVEL_WARNING, u"Message transport result", u"Length", iLength, u"Error",
                              iCompletionCode);
                // No round trip from a failed send.
                --m_pState->m_iPartSends;
            }
            if (pHead)
                pHead->m_bSending = false;
        }
        else if (pHead && pHead->m_bSending)
        {
            LogWithRemote(pContext, LOG_LEVEL_WARNING, u"Invalid message transport source while packet is sending",
                          u"Transport-Source", pContext->m_iCurrentTransmissionSource);
            pHead->m_bSending = false;
        }
        // Cleared in all cases, after success or failure, so that the next part or a resend can
        // claim the sender.
        pContext->m_iCurrentTransmissionSource = 0;
    }
    // Outside the block above, because this may be the last reference and the locks belong to the
    // context.
    pContext->Release();
    return true;
}

void SDatagramMessagesState::RunSendQueue(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("DMS::RSQ");
    CMutualExclusionLock queue(m_pContext->m_mxQueue);
    if (m_pHead && !m_pContext->m_bMarkedForClosing && IsLinkSending(m_pContext))
    {
        SendCurrentQueuePacket(m_pContext, this, queue);
    }
    else
    {
        // Nothing can be sent, so the claim made when the task was scheduled is given back.
        queue.Unlock();
        CMutualExclusionLock lock(m_pContext->m_mxSender);
        m_pContext->m_iCurrentTransmissionSource = 0;
    }
    // SendCurrentQueuePacket may come back with or without the lock. It has to be free before the
    // reference goes.
    queue.Unlock();
    m_pContext->Release();
}

void SDatagramMessagesState::RunResendTick(IScheduler* pScheduler, void*, int32_t, bool*)
{
    TRACE_FRAME("DMS::RRT");
    CMutualExclusionLock queue(m_pContext->m_mxQueue);
    // With an empty queue or no sender the ticks stop here; the next part sent starts them again.
    if (!m_pHead || !IsLinkSending(m_pContext))
    {
        queue.Unlock();
        m_pContext->Release();
        return;
    }
    bool bResent = false;
    // The first four ticks only count and schedule the next one. The fifth resets the count and
    // tries to resend the head.
    if (++m_iResendTicks >= RESEND_TICKS)
    {
        m_iResendTicks = 0;
        bool bFree = false;
        {
            CMutualExclusionLock lock(m_pContext->m_mxSender);
            // If the sender is claimed, the resend is skipped and five more ticks are counted
            // before the next try.
            if (m_pContext->m_iCurrentTransmissionSource == 0)
            {
                m_pContext->m_iCurrentTransmissionSource = SOURCE_MESSAGE_QUEUE;
                bFree = true;
            }
        }
        if (bFree)
            bResent = SendCurrentQueuePacket(m_pContext, this, queue);
    }
    queue.Unlock();
    // A resend arms a tick of its own.
    if (!bResent)
        ScheduleResendTick(pScheduler);
    // Dropped last, after a following tick has taken a reference of its own.
    m_pContext->Release();
}

void SDatagramMessagesState::RunSendAck(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("DMS::RSA");
    m_pContext->SendAckPacket();
    m_pContext->Release();
}

// Sends an acknowledgement without a message, for when no queued part can carry it. False means
// that nothing went out.
bool CMessagingConnectionContext::SendAckPacket()
{
    TRACE_FRAME("MCC::SAP");
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return false;
    CMutualExclusionLock queue(m_mxQueue);
    // A message part may have carried the acknowledgement between the scheduling of the task and
    // now.
    if (!m_bAckPending)
    {
        pHub->Release();
        return false;
    }
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(bptDatagramMessage);
    pHub->Release();
    if (!pPacket)
        return false;
    const uint32_t uiSerial = static_cast<uint32_t>(++m_iMessageSerial);
    const uint32_t uiAck = static_cast<uint32_t>(m_iAckNumber);
    // No payload and no numbered flag: the receiver reads the acknowledge number and stops before
    // the message handling.
    if (!pPacket->SetDatagramMessage(nullptr, 0, DATAGRAM_FLAG_ACKNOWLEDGE, uiSerial, uiAck))
    {
        pPacket->Return();
        queue.Unlock();
        LogWithRemote(this, LOG_LEVEL_ERROR, u"Acknowledge Message Packet Allocation Failure", u"Ack-number", uiAck);
        return false;
    }
    pPacket->m_iPendingTransports.store(1);
    pPacket->m_uiPoolStatus.store(bpsSendOnce);
    // Cleared before the lock is given up, so that a packet received during the send can ask for a
    // new acknowledgement. A failed send sets it again below.
    m_bAckPending = false;
    queue.Unlock();
    const bool bSent = SendPacketWithHandler(pPacket, pPacket, true);
    if (!bSent)
    {
        CMutualExclusionLock again(m_mxQueue);
        m_bAckPending = true;
    }
    return bSent;
}

// ---- Receiving ----

bool CMessagingConnectionContext::HandleCompressedMessagePacket(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MCC::HCMP");
    if (!pPacket)
        return false;
    SDatagramMessagesState* pState = GetState(this);
    // A type 13 packet is a whole message without number, acknowledgement or parts. Its values are
    // taken as 0, so it skips the steps for those.
    const bool bType13 = pPacket->m_bptPacketType == bptMessagePacket;
    const uint32_t uiFlags = bType13 ? 0 : pPacket->m_uiFlags;
    const uint32_t uiSerial = bType13 ? 0 : pPacket->m_uiSequence;
    const uint32_t uiAck = bType13 ? 0 : pPacket->m_uiAcknowledgeNumber;
    const bool bNumbered = (uiFlags & DATAGRAM_FLAG_NUMBERED) != 0;
    const uint8_t* pPayload = pPacket->m_pPayloadPtr;
    const int32_t iPayload = pPayload ? pPacket->m_iPayloadLength : 0;

    bool bSuppressed = false;
    bool bNewNumbered = false;
    if (bNumbered)
    {
        CMutualExclusionLock queue(m_mxQueue);
        // Comparing with the last serial alone is enough, because the peer has one part
        // outstanding at a time. If 7 comes twice, the second copy is dropped but acknowledged
        // again; a following 9 is new, even if 8 never arrived.
        if (uiSerial == static_cast<uint32_t>(m_iAckNumber))
        {
            bSuppressed = true;
        }
        else
        {
            // The same number serves as the last serial seen and as the value sent back in the
            // next acknowledgement.
            m_iAckNumber = static_cast<int32_t>(uiSerial);
            bNewNumbered = true;
        }
        // A repeat is acknowledged again: its acknowledgement was lost.
        m_bAckPending = true;
    }
    if (bSuppressed)
        LogWithRemote(this, LOG_LEVEL_WARNING, u"Not processing packet with repeating serial number", u"Serial number",
                      uiSerial, u"Size", iPayload);

    bool bQueueAcknowledged = false;
    if (uiFlags & DATAGRAM_FLAG_ACKNOWLEDGE)
    {
        CMutualExclusionLock queue(m_mxQueue);
        SDatagramQueueEntry* pHead = pState->m_pHead;
        if (pHead && pHead->m_iPart > 0)
        {
            // Only the number of the part now outstanding moves the queue on. A late answer to an
            // earlier part is logged and otherwise ignored.
            if (uiAck == pHead->m_uiSerial)
            {
                bQueueAcknowledged = true;
                pState->m_bConfirmed.store(true);
                // Measured only when the part was sent once. The lower bound of 1 keeps the tick
                // delay above zero.
                if (pState->m_iPartSends == 1)
                    m_uiRoundTripUs = static_cast<uint64_t>(std::max<int64_t>(
                        1, pState->m_swRoundTrip.GetElapsedMicroseconds()));
                pState->m_iResendTicks = 0;
                // Moves on by one part: with 2500 bytes left and 1000 acknowledged, 1500 remain
                // and the next part starts 1000 bytes further. The zero part size makes the next
                // send cut a new part under a new serial.
                pHead->m_iRemaining -= pHead->m_iPart;
                pHead->m_pNextUnsent += pHead->m_iPart;
                pHead->m_iPart = 0;
                pHead->m_bRebuild = true;
                pState->m_iPartSends = 0;
                if (pHead->m_iRemaining <= 0)
                {
                    m_iQueuedDatagramBytes -= pHead->m_iTotal;
                    // The head moves on before FreeEntry, which clears the link to the next
                    // message.
                    pState->m_pHead = pHead->m_pNext;
                    pState->FreeEntry(pHead);
                }
                const bool bMore = pState->m_pHead != nullptr;
                if (!bMore)
                    pState->m_pTail = nullptr;
                // The calls below take the queue lock themselves or run other parts of the
                // context, so it is given up first.
                queue.Unlock();
                LeaveNearDisconnectionUDP();
                if (bMore)
                    SendCurrentQueuePacketLater();
                else if (!m_bMarkedForClosing)
                    SendPendingDeviceInformation();
            }
            else
            {
                // Read under the lock, since the entry may be gone by the time the line is logged.
                const uint32_t uiLocal = pHead->m_uiSerial;
                queue.Unlock();
                LogWithRemote(this, LOG_LEVEL_STATUS, u"Mismatch packet acknowledge number",
                              u"Remote acknowledge number", uiAck, u"Local packet number", uiLocal);
            }
        }
    }
    // A new numbered packet shows that the link is alive just as an acknowledgement does; a repeat
    // does not count.
    if (!bQueueAcknowledged && bNewNumbered)
        LeaveNearDisconnectionUDP();

    // A pure acknowledgement ends here.
    if (iPayload <= 0)
        return true;
    if (!bSuppressed)
    {
        const uint8_t* pData = pPayload;
        size_t uiData = static_cast<size_t>(iPayload);
        const bool bMore = (uiFlags & DATAGRAM_FLAG_MORE_PARTS) != 0;
        // The rest of a message that was too long is dropped with it.
        if (pState->m_bDiscarding)
        {
            if (!bMore)
                pState->m_bDiscarding = false;
            return false;
        }
        // The second condition catches the last part, which lacks the more-parts flag but must be
        // joined to what was collected. Parts of 1000, 1000 and 500 bytes give 2500 bytes to
        // inflate. An unnumbered message is never joined to them.
        if (bMore || (bNumbered && !pState->m_Reassembly.empty()))
        {
            // The parts of one message are collected up to the link's limit;
            // a longer message is dropped and the link goes on.
            const size_t uiLimit = m_Limits.m_uiMaxDatagramMessage;
            // Checked before the bytes are added, so the collected data never exceeds the limit.
            if (pState->m_Reassembly.size() + uiData > uiLimit)
            {
                const size_t uiSize = pState->m_Reassembly.size() + uiData;
                std::vector<uint8_t>().swap(pState->m_Reassembly);
                // If the part that went over the limit was the last one, there is no rest to drop
                // and the next packet starts a new message.
                pState->m_bDiscarding = bMore;
                LogWithRemote(this, LOG_LEVEL_ERROR, u"Message Buffer Allocation Error", u"Size",
                              static_cast<int64_t>(uiSize));
                return false;
            }
            pState->m_Reassembly.insert(pState->m_Reassembly.end(), pData, pData + uiData);
            // Adding bytes can move the vector's storage, so the pointer is taken anew.
            pData = pState->m_Reassembly.data();
            uiData = pState->m_Reassembly.size();
        }
        if (!bMore)
        {
            std::vector<uint8_t> whole;
            // True when the message was joined from parts. The swap takes the data out and leaves
            // the collecting buffer empty for the next message, while pData must follow the
            // storage to its new owner.
            if (pData == pState->m_Reassembly.data())
            {
                whole.swap(pState->m_Reassembly);
                pData = whole.data();
            }
            SReceivedMessageRecord& record = m_amrMessageRecords[1];
            // Cleared first, so that a failed inflation does not leave the length of an earlier
            // message behind.
            record.m_uiDecodedLength = 0;
            record.m_uiPosition = 0;
            int32_t iOutput = 0;
            // The smaller of the two limits applies, capped so that it fits the signed length.
            // With limits of 8000000 and 2000000 bytes, inflation stops at 2000000.
            const int32_t iMaximum = static_cast<int32_t>(
                std::min<uint32_t>(std::min(m_Limits.m_uiMaxDatagramInflated, m_Limits.m_uiMaxInflatedMessage),
                                   0x7FFFFFFF));
            const int32_t iResult =
                ZlibUncompressBuffer(pData, static_cast<int32_t>(uiData), record.m_Decoded, iOutput, iMaximum);
            // A message that cannot be inflated is dropped, but the code still goes on to the
            // acknowledgement below; otherwise the peer would keep resending the same bytes.
            if (iResult != 0)
            {
                m_ekztReadState = READ_STATE_NEXT_MESSAGE;
                LogWithRemote(this, LOG_LEVEL_ERROR, u"Message Decompression Failure", u"Packet number", uiSerial,
                              u"Size", static_cast<int64_t>(uiData), u"Result", iResult);
            }
            else
            {
                record.m_uiDecodedLength = static_cast<size_t>(iOutput);
                m_ekztReadState = READ_STATE_DECODED_MESSAGES;
                MarkUnitCompleted();
                HandleDecodedMessages(record);
            }
        }
    }
    // Looked at only after the message was handled: an answer queued meanwhile can carry the
    // acknowledgement.
    bool bAckPending = false;
    bool bHead = false;
    {
        CMutualExclusionLock queue(m_mxQueue);
        bAckPending = m_bAckPending;
        bHead = pState->m_pHead != nullptr;
    }
    if (bAckPending)
    {
        // With a message queued its next send takes the acknowledgement along; otherwise a
        // separate packet is scheduled.
        if (bHead)
        {
            SendCurrentQueuePacketNow();
        }
        else if (m_pschSending)
        {
            AddRef();
            pState->m_bTimersUsed.store(true);
            if (!m_pschSending->Schedule(0, "send ack", &pState->m_taskSendAck, nullptr, nullptr, nullptr, 0))
                Release();
        }
    }
    return true;
}

// ---- The packet stream's side ----

CBiPacketStream* CMessagingConnectionContext::SetupPacketStream()
{
    TRACE_FRAME("MCC::SPS");
    SDatagramMessagesState* pState = GetState(this);
    // One stream serves the link for its whole life; later starts reuse it. The caller holds the
    // step lock, which guards the stream pointers.
    if (pState->m_pStream)
        return pState->m_pStream;
    IConnectionContextHub* pHub = TakeHub();
    IPacketsSender* pSender = nullptr;
    {
        // The reference is taken under the lock, so that the sender cannot go away between reading
        // the pointer and using it.
        CMutualExclusionLock lock(m_mxSender);
        pSender = m_pdsSender;
        if (pSender)
            pSender->AddRef();
    }
    if (!pHub || !pSender)
    {
        if (pHub)
            pHub->Release();
        if (pSender)
            pSender->Release();
        return nullptr;
    }
    auto* pStreamHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(pHub);
    pStreamHub->AddRef();
    pHub->Release();
    auto* pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    pStream->AddRef();
    pStream->SetHub(pStreamHub);
    pStream->SetTransport(pSender);
    pSender->Release();
    pStream->SetLocalAddress(m_szLocalAddress.c_str());
    pStream->SetRemote(m_szPacketAddress.c_str(), m_iPacketPort, m_plogLogger);
    pStream->AllocatePacketMaps(static_cast<uint32_t>(m_Limits.m_uiStreamWindow));
    pState->m_pStream = pStream;
    pState->m_pStreamHub = pStreamHub;
    // A second pointer without a reference of its own; the count held by the state keeps the
    // stream alive.
    m_pbpsPacketStream = pStream;
    return pStream;
}

namespace
{
// The stream becomes the link's transport, read from the first byte again.
void AttachStream(CMessagingConnectionContext* pContext, CBiPacketStream* pStream)
{
    CMutualExclusionLock lock(pContext->m_mxTransport);
    // The same stream started a new session. Only the reader has to forget what it had buffered
    // from the old one.
    if (pContext->m_pconTransport == pStream)
    {
        if (pContext->m_pbsrReader)
            pContext->m_pbsrReader->Reset();
        return;
    }
    pStream->AddRef();
    if (pContext->m_pconTransport)
        pContext->m_pconTransport->Release();
    pContext->m_pconTransport = pStream;
    // The old reader was tied to the former transport and would still hold its bytes.
    delete pContext->m_pbsrReader;
    pContext->m_pbsrReader = new CBufferedStreamReader(pStream, CONTEXT_READER_BUFFER_SIZE);
}
} // namespace

// Gives a stream packet to the stream and acts on what it reports. False means that the packet was
// not handled. pbRelease is written only for data and alive packets, where the stream decides
// whether the packet may go back; otherwise the caller's value stands.
bool CMessagingConnectionContext::HandleControlPacket(SBinaryPacketFields* pPacket, bool* pbRelease)
{
    TRACE_FRAME("MCC::HCP");
    if (!pPacket)
        return false;
    SDatagramMessagesState* pState = GetState(this);
    CBiPacketStream* pStream = pState->m_pStream;
    // Only a client's start packet may create the stream. Other stream packets on a link without
    // one are refused, so they cost no stream.
    if (!pStream && pPacket->m_bptPacketType == bptStreamClientStart)
        pStream = SetupPacketStream();
    if (!pStream)
        return false;
    SStreamPacketFields fields;
    if (!FillStreamPacketFields(pPacket, fields))
        return false;
    // The link ends (bRestart false) or starts over (true). The caller holds
    // the step lock.
    auto EndStep = [this](CBiPacketStream* pEnded, bool bRestart)
    {
        TRACE_FRAME("MCC::ES");
        // If a connection was up, the hub is told of its end and can stop the rest by answering
        // false.
        if (ReportConnectionStatus(false))
        {
            IConnectionContextHub* pHub = m_pmpmProtocol;
            if (pHub && !pHub->HandleContextTermination(this))
                return;
        }
        // The server's side gives up its resources whether or not a restart was asked for, since
        // the client is the one to start anew. A client that is not to restart does nothing more
        // here.
        if (m_bServerSide)
        {
            ReleaseResourcesLocked();
        }
        else if (bRestart)
        {
            ResetConnectionState();
            pEnded->Reconnect();
        }
    };
    bool bQueueEmpty = false;
    bool bActivity = false;
    bool bSecond = false;
    switch (pPacket->m_bptPacketType)
    {
    case bptStreamData:
    {
        TRACE_FRAME("Data");
        IConnectionContextHub* pHub = TakeHub();
        const bool bRoom = pHub && pHub->GetNumberOfAvailablePackets() >= 1;
        if (pHub)
            pHub->Release();
        // With the pool nearly empty the packet is dropped unacknowledged:
        // the sender resends it.
        if (!bRoom)
            return false;
        bool bReturn = true;
        // bReturn says whether the packet can go back now; it is passed on before any message is
        // handled. bSecond asks for the received data to be worked through.
        pStream->HandleDataPacket(fields, &bReturn, &bActivity, &bSecond);
        *pbRelease = bReturn;
        if (bActivity)
            LeaveNearDisconnectionUDP();
        if (bSecond)
            Conversation();
        // Handling the data may have replaced the transport. The session is started over before
        // its serial numbers run out.
        if (m_pconTransport != pStream || pStream->IsNearSerialWrap())
        {
            if (pStream->IsNearSerialWrap())
                EndStep(pStream, true);
        }
        return true;
    }
    case bptStreamAcknowledgement:
    case bptStreamMultiAcknowledgement:
    {
        TRACE_FRAME("Ack");
        if (pPacket->m_bptPacketType == bptStreamAcknowledgement)
            pStream->HandleAckPacket(fields, &bQueueEmpty, &bActivity, &bSecond);
        else
            pStream->HandleMultiAckPacket(fields, &bQueueEmpty, &bActivity, &bSecond);
        if (bActivity)
        {
            // The peer got what the server sent: its address is its own.
            pState->m_bConfirmed.store(true);
            MarkUnitCompleted();
            pStream->SetConfirmed();
            LeaveNearDisconnectionUDP();
        }
        // The stream can take more data, so waiting output continues.
        if (bSecond)
            OnConnectionWritable();
        if (pStream->IsNearSerialWrap())
            EndStep(pStream, true);
        return true;
    }
    case bptStreamReset:
    {
        TRACE_FRAME("Reset");
        // A reset that belongs to another session is logged but has no effect, so a late packet
        // from an earlier session cannot end the present one.
        const bool bAccepted = pStream->IsCurrentSession(fields.m_bySession);
        if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Stream reset packet received");
            AppendParameterElementInt(message, u"Session", fields.m_bySession);
            AppendParameterElementBool(message, u"Accepted", bAccepted);
            LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
        }
        if (bAccepted)
            EndStep(pStream, true);
        return true;
    }
    case bptStreamClientStart:
    case bptStreamServerStart:
    {
        TRACE_FRAME("Start");
        const bool bStarted = pPacket->m_bptPacketType == bptStreamClientStart
                                  ? pStream->HandleClientStartPacket(fields)
                                  : pStream->HandleServerStartPacket(fields);
        // The stream did not take this packet as the start of a session, so the link stays as it
        // is.
        if (!bStarted)
            return true;
        if (ReportConnectionStatus(false))
        {
            IConnectionContextHub* pHub = m_pmpmProtocol;
            if (pHub && !pHub->HandleContextTermination(this))
                return true;
        }
        // What is left of the former connection must go before either side begins the new one.
        ResetConnectionState();
        if (m_bServerSide)
        {
            // The server learns the format from the new session's first bytes, while the client
            // speaks first.
            m_cfConnectionFormat = cfUnknown;
            AttachStream(this, pStream);
        }
        else
        {
            StartMessagingClientConversation();
        }
        return true;
    }
    case bptStreamEnd:
        // The end counts only if the stream accepts it for the given session. Unlike after a
        // reset, the client does not reconnect here.
        if (pStream->HandleEndPacket(fields.m_bySession))
            EndStep(pStream, false);
        return true;
    case bptStreamFeatures:
        pStream->HandleFeaturesPacket(fields);
        return true;
    case bptStreamAlive:
    {
        bool bReturn = true;
        // A matching alive packet ends the near-disconnection state of both the datagram and the
        // stream side.
        if (pStream->MatchAlivePacket(fields, &bReturn))
        {
            LeaveNearDisconnectionUDP();
            LeaveNearDisconnectionTCP();
        }
        *pbRelease = bReturn;
        return true;
    }
    default:
        return false;
    }
}
