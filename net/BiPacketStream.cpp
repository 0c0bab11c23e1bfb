/*
 * Runs a reliable, ordered byte stream over a packet transport: it cuts writes into numbered
 * packets, keeps them until the peer acknowledges them, sends them again when that takes too long,
 * and hands received payload out in serial order. A client repeats its start packet until the
 * server answers, and a session byte tells sessions apart. Timers on the hub's scheduler do the
 * delayed work, and each scheduled entry holds a reference to the stream. m_mxOutput guards the
 * outgoing map, m_mxInput the incoming one; where both are held, output is taken first. Clear
 * removes timers, empties both maps and resets the counters.
 */
#include "net/BiPacketStream.h"

#include "documents/XMLRecords.h"
#include "foundation/ByteOrder.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace
{
// Serves until an acknowledgement gives a real sample. With it the first resend delay comes to 2 *
// 500 ms = 1 s.
constexpr int64_t INITIAL_ROUND_TRIP_US = 500000;
// Caps the wait for a resend, however high the round-trip time or the number of sends gets.
constexpr int64_t MAX_RESEND_DELAY_US = 5000000;
// The client start goes out again at this interval until a server start or a Clear removes the
// timer.
constexpr int64_t CLIENT_START_REPEAT_US = 2000000;
// Given to a completion handler when its packet is finished without having been handed to a
// transport.
constexpr int32_t SEND_NOT_SCHEDULED = -786;

// Shared by all streams of the process: counts the packets that sit in incoming maps ahead of a
// gap, so that the limit below bounds their sum and not the share of a single stream.
std::atomic<int32_t> g_iOutOfOrderHeld{0};
std::atomic<int32_t> g_iOutOfOrderLimit{512};

// Percentage of iCount in the sum of both: 3 and 1 give 75. Sum and product are 64-bit, so high
// counters do not overflow, and two zero counts give 100 instead of a division by zero.
int32_t Share(int32_t iCount, int32_t iOther)
{
    const int64_t llSum = static_cast<int64_t>(iCount) + iOther;
    return llSum == 0 ? 100 : static_cast<int32_t>(static_cast<int64_t>(iCount) * 100 / llSum);
}

double TicksToMilliseconds(int64_t llTicks)
{
    return static_cast<double>(TicksToMicroseconds(llTicks)) / 1000.0;
}

// A session byte nobody can predict.
uint8_t DrawSession()
{
    // When the random source fails, the low byte of the tick counter serves instead, so there is a
    // session value either way.
    uint8_t bySession = 0;
    if (!GetSecureRandomBytes(&bySession, 1))
        bySession = static_cast<uint8_t>(GetRawTicks());
    return bySession;
}
} // namespace

// Reads straight from the received bytes: serial i starts at byte 4 * i, so index 2 is at byte 8,
// little-endian. Nothing is checked here; the caller keeps i below m_uiCount.
uint32_t SStreamPacketFields::GetWireSerial(uint32_t i) const
{
    return ReadUInt32LE(m_pWireSerials + 4 * static_cast<size_t>(i));
}

// A negative limit counts as 0, which refuses out-of-order packets altogether while the packet
// next in line still passes. Packets already held stay when the limit is lowered.
void CBiPacketStream::SetOutOfOrderLimit(int32_t iLimit)
{
    g_iOutOfOrderLimit.store(iLimit > 0 ? iLimit : 0, std::memory_order_relaxed);
}

int32_t CBiPacketStream::GetOutOfOrderCount()
{
    return g_iOutOfOrderHeld.load(std::memory_order_relaxed);
}

// Sets up what has to be there before the links are set: zeroed work counters, a session byte, a
// starting round-trip time and the timer methods. The send task has an abort method of its own
// because its entries carry a packet and a counter to give back; the other tasks just drop their
// reference.
CBiPacketStream::CBiPacketStream()
{
    for (auto& counter : m_aiWork)
        counter.store(0, std::memory_order_relaxed);
    m_bySession.store(DrawSession(), std::memory_order_relaxed);
    m_llLastRTT = m_llMinRTT = m_llMaxRTT = MicrosecondsToTicks(INITIAL_ROUND_TRIP_US);
    m_llMaxResendDelay = MicrosecondsToTicks(MAX_RESEND_DELAY_US);
    m_taskResend.Bind(this, &CBiPacketStream::OnResendTimer, &CBiPacketStream::OnReleaseAborted);
    m_taskSendPacket.Bind(this, &CBiPacketStream::OnSendPacketTimer, &CBiPacketStream::OnSendPacketAborted);
    m_taskClientStart.Bind(this, &CBiPacketStream::OnClientStartTimer, &CBiPacketStream::OnReleaseAborted);
    m_taskAcknowledge.Bind(this, &CBiPacketStream::OnAcknowledgeTimer, &CBiPacketStream::OnReleaseAborted);
    m_taskMultipleAcknowledge.Bind(this, &CBiPacketStream::OnMultipleAcknowledgeTimer,
                                   &CBiPacketStream::OnReleaseAborted);
    m_taskAlive.Bind(this, &CBiPacketStream::OnAliveTimer, &CBiPacketStream::OnReleaseAborted);
    m_swActivity.Start();
}

// Clear comes first because it needs the hub to take the packets back and the scheduler to remove
// entries; the links are released after it.
CBiPacketStream::~CBiPacketStream()
{
    TRACE_FRAME("BiPS::~");
    Clear(CONNECTION_STATUS_CLOSED);
    if (m_pTransport)
        m_pTransport->Release();
    if (m_pScheduler)
        m_pScheduler->Release();
    if (m_pHub)
        m_pHub->Release();
    if (m_pLogger)
        m_pLogger->Release();
}

// ---- Links ----

IScheduler* CBiPacketStream::TakeScheduler()
{
    // Every entry the stream schedules is made with a scheduler taken here
    // (timers that schedule themselves again were made so first).
    m_bSchedulerTaken.store(true);
    // The reference is added under the lock, so a SetHub or Disconnect on another thread cannot
    // release the scheduler in between. The caller releases what it gets; null means that there is
    // none.
    CMutualExclusionLock lock(m_mxMembers);
    if (m_pScheduler)
        m_pScheduler->AddRef();
    return m_pScheduler;
}

// Hands out the hub with a reference of its own, so a caller can go on using it after Disconnect
// has cleared the member.
IBiPacketStreamHub* CBiPacketStream::TakeHub()
{
    CMutualExclusionLock lock(m_mxMembers);
    if (m_pHub)
        m_pHub->AddRef();
    return m_pHub;
}

IPacketsSender* CBiPacketStream::TakeTransport()
{
    CMutualExclusionLock lock(m_mxMembers);
    if (m_pTransport)
        m_pTransport->AddRef();
    return m_pTransport;
}

// Swaps the hub and its scheduler as a pair. The new ones get their reference before the old ones
// lose theirs, so setting the same hub again cannot drop it to zero. The old ones are released
// outside the lock, since a last Release may run a destructor. Entries in the old scheduler are
// not moved.
void CBiPacketStream::SetHub(IBiPacketStreamHub* pHub)
{
    TRACE_FRAME("BiPS::SH");
    IScheduler* pScheduler = pHub ? pHub->GetStreamScheduler() : nullptr;
    if (pHub)
        pHub->AddRef();
    if (pScheduler)
        pScheduler->AddRef();
    IBiPacketStreamHub* pOldHub = nullptr;
    IScheduler* pOldScheduler = nullptr;
    {
        CMutualExclusionLock lock(m_mxMembers);
        pOldHub = m_pHub;
        pOldScheduler = m_pScheduler;
        m_pHub = pHub;
        m_pScheduler = pScheduler;
    }
    if (pOldScheduler)
        pOldScheduler->Release();
    if (pOldHub)
        pOldHub->Release();
}

// Keeps the order of SetHub: reference first, swap under the lock, release the old one outside.
// Null takes the transport away, after which Connect returns false.
void CBiPacketStream::SetTransport(IPacketsSender* pTransport)
{
    TRACE_FRAME("BiPS::ST");
    if (pTransport)
        pTransport->AddRef();
    IPacketsSender* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_mxMembers);
        pOld = m_pTransport;
        m_pTransport = pTransport;
    }
    if (pOld)
        pOld->Release();
}

// Takes no lock although the log methods read these fields, so it belongs before the stream is in
// use. A null address is kept as an empty text.
void CBiPacketStream::SetRemote(const char* szAddress, int32_t iPort, IXMLLogger* pLogger)
{
    TRACE_FRAME("BiPS::SR");
    m_strRemoteAddress = szAddress ? szAddress : "";
    m_iRemotePort = iPort;
    if (pLogger)
        pLogger->AddRef();
    if (m_pLogger)
        m_pLogger->Release();
    m_pLogger = pLogger;
}

// Gives both windows the same size until a start packet brings the peer's. For a size of 1000 the
// send window is 3000 >> 2 = 750, and the wrap threshold is 4294966295, with the last 1000 serials
// above it. The multiplication is 64-bit so that a big size does not overflow.
void CBiPacketStream::AllocatePacketMaps(uint32_t uiMapSize)
{
    TRACE_FRAME("BiPS::APM");
    CMutualExclusionLock output(m_mxOutput);
    m_uiLocalWindow = m_uiPeerWindow = uiMapSize;
    m_uiWrapThreshold = ~uiMapSize;
    m_uiSendWindow = static_cast<uint32_t>((static_cast<uint64_t>(uiMapSize) * 3) >> 2);
    // Let go here because ReleaseMapPackets takes this lock itself, after it has taken the hub.
    output.Unlock();
    ReleaseMapPackets();
}

// ---- Log records ----

void CBiPacketStream::StartLinkRecord(SXMLLogMessage& message, const char16_t* wszText)
{
    TRACE_FRAME("BiPS::SLR");
    CreateTextLogMessage(message, wszText);
    AppendParameterElementText(message, u"Remote-Address", m_strRemoteAddress.c_str());
    AppendParameterElementInt(message, u"Remote-Port", m_iRemotePort);
}

void CBiPacketStream::LogSessionRecord(int iLevel, const char16_t* wszText, uint8_t byPacketSession,
                                       bool bWithStatus)
{
    TRACE_FRAME("BiPS::AMCP");
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    SXMLLogMessage message;
    StartLinkRecord(message, wszText);
    AppendParameterElementInt(message, u"Packet-Session", byPacketSession);
    AppendParameterElementInt(message, u"Current-Session", m_bySession.load(std::memory_order_relaxed));
    if (bWithStatus)
        AppendParameterElementInt(message, u"Connection-Status", m_iStatus.load(std::memory_order_relaxed));
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

// With pLimits the hub decides whether the record is written, and a count above 0 that it gives
// back is added to the record. The log level is asked first, so a record that would not be written
// anyway does not use up the hub's allowance.
void CBiPacketStream::LogStartRecord(int iLevel, const char16_t* wszText, const SStreamPacketFields& packet,
                                     IBiPacketStreamHub* pLimits)
{
    TRACE_FRAME("BiPS::LSR");
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    int32_t iLeftOut = 0;
    if (pLimits && !pLimits->AdmitUnconfirmedSessionRecord(usrClientStart, &iLeftOut))
        return;
    SXMLLogMessage message;
    StartLinkRecord(message, wszText);
    AppendParameterElementInt(message, u"Session", packet.m_bySession);
    AppendParameterElementInt(message, u"Frames", static_cast<int32_t>(packet.m_uiFrames));
    AppendParameterElementInt(message, u"Frame-Size", static_cast<int32_t>(packet.m_uiFrameSize));
    if (iLeftOut > 0)
        AppendParameterElementInt(message, u"Left out", iLeftOut);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

// Has to run before Clear, which resets the confirmed flag that decides here whether the hub's
// limit applies. Without a hub the record is written.
void CBiPacketStream::LogDisconnecting()
{
    TRACE_FRAME("BiPS::LD");
    if (!IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
        return;
    int32_t iLeftOut = 0;
    // A server session its peer never confirmed may be one of a flood of
    // forged Client Starts: its end is one of a limited number.
    if (m_bServerRole.load() && !m_bConfirmed.load())
    {
        IBiPacketStreamHub* pHub = TakeHub();
        const bool bAdmitted = !pHub || pHub->AdmitUnconfirmedSessionRecord(usrStreamEnd, &iLeftOut);
        if (pHub)
            pHub->Release();
        if (!bAdmitted)
            return;
    }
    if (iLeftOut == 0)
    {
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Disconnecting packet stream.");
        return;
    }
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Disconnecting packet stream.");
    AppendParameterElementInt(message, u"Left out", iLeftOut);
    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
}

// Either name may be null, and its value is then left out.
void CBiPacketStream::LogCounts(int iLevel, const char16_t* wszText, const char16_t* wszFirst, int64_t llFirst,
                                const char16_t* wszSecond, int64_t llSecond)
{
    TRACE_FRAME("BiPS::LC");
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    SXMLLogMessage message;
    StartLinkRecord(message, wszText);
    if (wszFirst)
        AppendParameterElementInt64(message, wszFirst, llFirst);
    if (wszSecond)
        AppendParameterElementInt64(message, wszSecond, llSecond);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

// ---- Life cycle ----

bool CBiPacketStream::Connect(const char*, bool, int, IConnectionProtocolManagement*)
{
    TRACE_FRAME("BiPS::Con");
    // The transport has to be set and ready beforehand; otherwise this returns false with session
    // and status unchanged.
    IPacketsSender* pTransport = TakeTransport();
    if (!pTransport)
        return false;
    const bool bReady = pTransport->IsReady();
    pTransport->Release();
    if (!bReady)
        return false;
    {
        CMutualExclusionLock output(m_mxOutput);
        m_bServerRole.store(false);
        // A new session byte, so that packets still under way from the session before no longer
        // match. The cast makes 255 wrap to 0.
        m_bySession.store(static_cast<uint8_t>(m_bySession.load() + 1));
    }
    // The role is stored before this call because Clear derives the confirmed flag from it, and
    // StartClient comes after it because Clear would remove its timer.
    Clear(CONNECTION_STATUS_CONNECTING);
    return StartClient();
}

// Takes the steps of Connect without asking for a ready transport: the start timer goes on
// repeating, so a transport that is missing now can still be set later.
int CBiPacketStream::Reconnect()
{
    TRACE_FRAME("BiPS::Recon");
    {
        CMutualExclusionLock output(m_mxOutput);
        m_bySession.store(static_cast<uint8_t>(m_bySession.load() + 1));
        m_bServerRole.store(false);
    }
    Clear(CONNECTION_STATUS_CONNECTING);
    return StartClient() ? RECONNECT_STARTED : RECONNECT_FAILED;
}

// Starts the repeating client start timer. Removing an earlier entry keeps it to one chain. The
// reference is added before Schedule because the timer may run, and release it, before Schedule
// returns. Without a scheduler the result is false.
bool CBiPacketStream::StartClient()
{
    TRACE_FRAME("BiPS::SC");
    IScheduler* pScheduler = TakeScheduler();
    if (!pScheduler)
        return false;
    {
        CMutualExclusionLock lock(m_mxActivity);
        m_swStart.Start();
    }
    pScheduler->RemoveTasks(&m_taskClientStart, nullptr);
    AddRef();
    const bool bScheduled =
        m_taskClientStart.Schedule(pScheduler, 0, "send client start packet", nullptr, 0);
    if (!bScheduled)
        Release();
    pScheduler->Release();
    return bScheduled;
}

// For entries that hold nothing but a reference to the stream: their removal gives it back here.
void CBiPacketStream::OnReleaseAborted(IScheduler*, void*, int32_t)
{
    Release();
}

// Sends a client start and schedules itself again in 2 s, with no limit on the number of tries;
// HandleServerStartPacket and Clear end this by removing the entry. The reference passes on to the
// next entry and is released when there is none.
void CBiPacketStream::OnClientStartTimer(IScheduler* pScheduler, void*, int32_t, bool*)
{
    TRACE_FRAME("BiPS::TTSCSP");
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
    {
        Release();
        return;
    }
    SStreamPacketFields fields;
    fields.m_uiType = STREAM_PACKET_CLIENT_START;
    fields.m_bySession = m_bySession.load();
    fields.m_uiFrames = m_uiLocalWindow.load();
    fields.m_uiFrameSize = STREAM_MAX_FRAME_SIZE;
    SBinaryPacketFields* pPacket = pHub->ComposeStreamPacket(fields);
    if (pPacket)
    {
        pHub->PrepareStreamPacketSend(pPacket, true, nullptr);
        SendPacketThrough(pPacket, pHub);
    }
    pHub->Release();
    if (!m_taskClientStart.Schedule(pScheduler, CLIENT_START_REPEAT_US, "send client start packet", nullptr, 0))
        Release();
}

// Tells three cases apart. In the client role it answers with an end packet; for the session
// already running it repeats the server start; otherwise it takes over the peer's session and
// starts afresh. The first two return false and the last one true, also when a server start is
// still queued and nothing is done.
bool CBiPacketStream::HandleClientStartPacket(const SStreamPacketFields& packet)
{
    TRACE_FRAME("BiPS::HCSP");
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return false;
    const bool bServer = m_bServerRole.load();
    // In the server role anyone can send a Client Start under any sender
    // address; only a running session its peer confirmed logs each one.
    const bool bLimited = bServer && !(m_iStatus.load() == CONNECTION_STATUS_CONNECTED && m_bConfirmed.load());
    LogStartRecord(bServer ? LOG_LEVEL_STATUS : LOG_LEVEL_WARNING, u"Client start packet stream", packet,
                   bLimited ? pHub : nullptr);
    if (!bServer)
    {
        pHub->Release();
        AnswerWithEnd(packet.m_bySession, "send client connection end packet");
        return false;
    }
    // A Client Start of the session already running (a late or duplicated
    // datagram, or one sent before our Server Start got through) is
    // answered again without starting over: starting over would drop what
    // the session has queued and the peer would never know.
    if (m_iStatus.load() == CONNECTION_STATUS_CONNECTED && packet.m_bySession == m_bySession.load())
    {
        NoteReceived(10);
        // One server start in the queue is enough; further duplicates add none until it has gone
        // out.
        if (m_aiWork[wrServerStart].load() == 0)
        {
            AnswerServerStart(pHub, packet.m_bySession, m_uiLocalWindow.load());
        }
        pHub->Release();
        return false;
    }
    if (m_aiWork[wrServerStart].load() == 0)
    {
        {
            CMutualExclusionLock output(m_mxOutput);
            // Done under the output lock, because Send reads the session under that lock and
            // composes its packets with it.
            m_bySession.store(packet.m_bySession);
        }
        Clear(CONNECTION_STATUS_CONNECTED);
        // Comes after Clear, which zeroes the byte counts. These 10 bytes give the unconfirmed
        // session its first budget of 30; with 0 in and 0 out MaySendData would hold back all
        // data.
        NoteReceived(10);
        {
            CMutualExclusionLock lock(m_mxActivity);
            m_swActivity.Start();
            m_swStart.Start();
        }
        uint32_t uiLocalWindow = 0;
        {
            CMutualExclusionLock output(m_mxOutput);
            // A zero from the peer is replaced by a value of this side. A frame size of 0 would
            // make Send refuse each write.
            m_uiFrameSize = packet.m_uiFrameSize ? packet.m_uiFrameSize : STREAM_MAX_FRAME_SIZE;
            m_uiPeerWindow = packet.m_uiFrames ? packet.m_uiFrames : m_uiLocalWindow.load();
            m_uiSendWindow = static_cast<uint32_t>((static_cast<uint64_t>(EffectiveWindow()) * 3) >> 2);
            uiLocalWindow = m_uiLocalWindow;
        }
        AnswerServerStart(pHub, packet.m_bySession, uiLocalWindow);
    }
    pHub->Release();
    return true;
}

// The features packet follows once the server start is in the queue; if that fails, it is left out
// as well.
void CBiPacketStream::AnswerServerStart(IBiPacketStreamHub* pHub, uint8_t bySession, uint32_t uiFrames)
{
    TRACE_FRAME("BiPS::ASS");
    SStreamPacketFields answer;
    answer.m_uiType = STREAM_PACKET_SERVER_START;
    answer.m_bySession = bySession;
    answer.m_uiFrames = uiFrames;
    answer.m_uiFrameSize = STREAM_MAX_FRAME_SIZE;
    SBinaryPacketFields* pAnswer = pHub->ComposeStreamPacket(answer);
    if (pAnswer && ScheduleSendPacket(pAnswer, wrServerStart, "send server start packet"))
        SendFeaturesPacket();
}

void CBiPacketStream::ReturnPacketToHub(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("BiPS::RPTH");
    IBiPacketStreamHub* pHub = TakeHub();
    if (pHub)
    {
        pHub->ReleaseStreamPacket(pPacket);
        pHub->Release();
    }
}

// The client's half of the handshake. In the server role it is answered with an end packet, and a
// server start of another session, such as a late answer to an earlier attempt, is logged and
// dropped.
bool CBiPacketStream::HandleServerStartPacket(const SStreamPacketFields& packet)
{
    TRACE_FRAME("BiPS::HSSP");
    const bool bServer = m_bServerRole.load();
    LogStartRecord(bServer ? LOG_LEVEL_WARNING : LOG_LEVEL_STATUS, u"Server start packet stream", packet);
    if (bServer)
    {
        AnswerWithEnd(packet.m_bySession, "send server connection end packet");
        return false;
    }
    if (packet.m_bySession != m_bySession.load())
    {
        LogSessionRecord(LOG_LEVEL_WARNING, u"Invalid session for server start packet", packet.m_bySession, true);
        return false;
    }
    IScheduler* pScheduler = TakeScheduler();
    if (pScheduler)
    {
        // The server has answered, so the repeated client starts stop.
        pScheduler->RemoveTasks(&m_taskClientStart, nullptr);
        pScheduler->Release();
    }
    {
        CMutualExclusionLock lock(m_mxActivity);
        m_swActivity.Start();
    }
    {
        CMutualExclusionLock output(m_mxOutput);
        m_uiFrameSize = packet.m_uiFrameSize ? packet.m_uiFrameSize : STREAM_MAX_FRAME_SIZE;
        m_uiPeerWindow = packet.m_uiFrames ? packet.m_uiFrames : m_uiLocalWindow.load();
    }
    SendFeaturesPacket();
    // Comes last because Send accepts data as soon as the status is CONNECTED, and by then the
    // frame size and the peer's window have to be in place.
    m_iStatus.store(CONNECTION_STATUS_CONNECTED);
    return true;
}

// Ends the session of a peer whose start packet does not fit this stream's role: the end packet
// carries that packet's session byte, not the stream's own. The scheduler is fetched just to see
// that there is one before a packet is composed, and one waiting end packet is enough.
void CBiPacketStream::AnswerWithEnd(uint8_t bySession, const char* szName)
{
    TRACE_FRAME("BiPS::AWE");
    IScheduler* pScheduler = TakeScheduler();
    if (!pScheduler)
        return;
    pScheduler->Release();
    if (m_aiWork[wrEnd].load() != 0)
        return;
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return;
    SStreamPacketFields end;
    end.m_uiType = STREAM_PACKET_END;
    end.m_bySession = bySession;
    SBinaryPacketFields* pPacket = pHub->ComposeStreamPacket(end);
    pHub->Release();
    if (pPacket)
        ScheduleSendPacket(pPacket, wrEnd, szName);
}

// Tells the peer that acknowledgement lists and alive packets are understood here; the same packet
// from the peer fills m_uiPeerFeatures. Returns false while an earlier one is still queued.
bool CBiPacketStream::SendFeaturesPacket()
{
    TRACE_FRAME("BiPS::SSFP");
    if (m_aiWork[wrFeatures].load() != 0)
        return false;
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return false;
    SStreamPacketFields features;
    features.m_uiType = STREAM_PACKET_FEATURES;
    features.m_bySession = m_bySession.load();
    features.m_uiFeatures = STREAM_FEATURE_MULTI_ACK | STREAM_FEATURE_ALIVE;
    SBinaryPacketFields* pPacket = pHub->ComposeStreamPacket(features);
    pHub->Release();
    if (!pPacket)
        return false;
    return ScheduleSendPacket(pPacket, wrFeatures, "send features packet");
}

// Stores what the peer understands, which decides between single and listed acknowledgements and
// whether RequestAlivePacket sends. The session is compared under the lock that also covers its
// changes, so the features cannot land in a newer session.
bool CBiPacketStream::HandleFeaturesPacket(const SStreamPacketFields& packet)
{
    TRACE_FRAME("BiPS::HFP");
    CMutualExclusionLock output(m_mxOutput);
    if (packet.m_bySession != m_bySession.load())
        return false;
    m_uiPeerFeatures = packet.m_uiFeatures;
    output.Unlock();
    NoteReceived(10);
    LogCounts(LOG_LEVEL_STATUS, u"Packet stream features", u"Features", packet.m_uiFeatures, nullptr, 0);
    return true;
}

// An end of another session is ignored, so a late one cannot close the present session. No end
// packet goes back.
bool CBiPacketStream::HandleEndPacket(uint8_t bySession)
{
    TRACE_FRAME("BiPS::HEP");
    if (bySession != m_bySession.load())
        return false;
    Clear(CONNECTION_STATUS_CLOSED);
    return true;
}

bool CBiPacketStream::IsCurrentSession(uint8_t bySession)
{
    return bySession == m_bySession.load();
}

// False means that the peer has not announced alive packets or that there is no scheduler. While
// one is still waiting, a further request is already served and returns true.
bool CBiPacketStream::RequestAlivePacket()
{
    TRACE_FRAME("BiPS::RAP");
    {
        CMutualExclusionLock output(m_mxOutput);
        if (!(m_uiPeerFeatures.load() & STREAM_FEATURE_ALIVE))
            return false;
    }
    if (m_aiWork[wrAlive].load() != 0)
        return true;
    IScheduler* pScheduler = TakeScheduler();
    // After Disconnect there is nowhere to send it from.
    if (!pScheduler)
        return false;
    int32_t iExpected = 0;
    // Two threads may both have seen 0 above; the exchange lets just one of them schedule.
    if (m_aiWork[wrAlive].compare_exchange_strong(iExpected, 1))
    {
        AddRef();
        if (!m_taskAlive.Schedule(pScheduler, 0, "send alive packet", nullptr, 0))
        {
            m_aiWork[wrAlive].store(0);
            Release();
        }
    }
    pScheduler->Release();
    return true;
}

void CBiPacketStream::OnAliveTimer(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("BiPS::TTSAP");
    SStreamPacketFields alive;
    alive.m_uiType = STREAM_PACKET_ALIVE;
    alive.m_bySession = m_bySession.load();
    SendControl(alive);
    // Counted down after the send, so requests made in the meantime add no second packet.
    m_aiWork[wrAlive].fetch_sub(1);
    Release();
}

// An alive packet of the current session counts as input. One of another session makes a server
// send a reset, for which the received packet itself is reused; pbReturnToPool then becomes false,
// because the send has taken the packet over.
bool CBiPacketStream::MatchAlivePacket(const SStreamPacketFields& packet, bool* pbReturnToPool)
{
    TRACE_FRAME("BiPS::MAP");
    if (packet.m_bySession == m_bySession.load())
    {
        NoteReceived(6);
        return true;
    }
    if (!m_bServerRole.load() || m_aiWork[wrReset].load() != 0 || !packet.m_pPacket)
        return false;
    IScheduler* pScheduler = TakeScheduler();
    IBiPacketStreamHub* pHub = TakeHub();
    if (pScheduler && pHub)
    {
        if (pHub->RecomposeAsStreamReset(packet.m_pPacket))
        {
            *pbReturnToPool = false;
            ScheduleSendPacket(packet.m_pPacket, wrReset, "send reset stream packet after wrong alive session");
        }
        else
        {
            *pbReturnToPool = true;
        }
    }
    if (pHub)
        pHub->Release();
    if (pScheduler)
        pScheduler->Release();
    return false;
}

// Closes the session and gives up hub, scheduler and transport, so the stream needs new ones
// before it can connect again. A second call finds the status CLOSED and returns. The end packet
// goes straight to the transport and not through a timer, as the stream no longer has a scheduler
// by then.
void CBiPacketStream::Disconnect()
{
    TRACE_FRAME("BiPS::Disc");
    if (m_iStatus.load() == CONNECTION_STATUS_CLOSED)
        return;
    // Worked out before Clear, which resets the confirmed flag: afterwards a server session would
    // look unconfirmed in any case.
    const bool bSendEnd = !(m_bSkipEndUnconfirmed.load() && m_bServerRole.load() && !m_bConfirmed.load());
    LogDisconnecting();
    // Runs while the members still point to the hub and the scheduler, since Clear gets both
    // through them.
    Clear(CONNECTION_STATUS_CLOSED);
    IBiPacketStreamHub* pHub = nullptr;
    IScheduler* pScheduler = nullptr;
    IPacketsSender* pTransport = nullptr;
    {
        // Moves the three references into locals in one step, so other threads find all links or
        // none, and the releases below happen outside the lock.
        CMutualExclusionLock lock(m_mxMembers);
        pHub = m_pHub;
        pScheduler = m_pScheduler;
        pTransport = m_pTransport;
        m_pHub = nullptr;
        m_pScheduler = nullptr;
        m_pTransport = nullptr;
    }
    if (pHub && bSendEnd)
    {
        SStreamPacketFields end;
        end.m_uiType = STREAM_PACKET_END;
        end.m_bySession = m_bySession.load();
        SBinaryPacketFields* pPacket = pHub->ComposeStreamPacket(end);
        if (pPacket)
        {
            IDataTransportHandler* pCompletion = pHub->PrepareStreamPacketSend(pPacket, true, nullptr);
            if (pTransport)
            {
                const void* pData = nullptr;
                int32_t iLength = 0;
                pHub->GetStreamPacketBytes(pPacket, &pData, &iLength);
                pTransport->Send(pData, iLength, pCompletion);
            }
            else
            {
                // Preparing the packet left one completion pending; with no transport to finish
                // it, it is finished here.
                pCompletion->HandleData(nullptr, 0, SEND_NOT_SCHEDULED);
            }
        }
    }
    if (pTransport)
        pTransport->Release();
    if (pScheduler)
        pScheduler->Release();
    if (pHub)
        pHub->Release();
}

// Empties both maps and gives the packets back to the hub. Entries counted as out of order give up
// their place in the process-wide count; otherwise it would stay too high and take room from the
// other streams.
void CBiPacketStream::ReleaseMapPackets()
{
    TRACE_FRAME("BiPS::RMP");
    IBiPacketStreamHub* pHub = TakeHub();
    CMutualExclusionLock output(m_mxOutput);
    CMutualExclusionLock input(m_mxInput);
    for (auto it = m_mapIncoming.begin(); it != m_mapIncoming.end();)
    {
        if (it->second.m_bCountedAhead)
            g_iOutOfOrderHeld.fetch_sub(1, std::memory_order_relaxed);
        if (pHub)
            pHub->ReleaseStreamPacket(it->second.m_pPacket);
        it = m_mapIncoming.erase(it);
    }
    for (auto it = m_mapOutgoing.begin(); it != m_mapOutgoing.end();)
    {
        if (pHub)
            pHub->ReleaseStreamPacket(it->second.m_pPacket);
        it = m_mapOutgoing.erase(it);
    }
    input.Unlock();
    output.Unlock();
    if (pHub)
        pHub->Release();
}

// Counts the entries a task has in the scheduler, so that Clear can skip the search for a task
// without any. A refused Schedule takes its count back.
bool CBiPacketStream::CCountedTask::Schedule(IScheduler* pScheduler, int64_t llDelayMicroseconds, const char* szName,
                                            void* pParameter, int32_t iValue)
{
    // Counted before the entry exists, so that a clear never misses it.
    m_iEntries.fetch_add(1, std::memory_order_acq_rel);
    if (pScheduler->Schedule(llDelayMicroseconds, szName, this, nullptr, nullptr, pParameter, iValue))
        return true;
    m_iEntries.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

void CBiPacketStream::CCountedTask::Execute(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm)
{
    // Counted down before the method runs, because the method may schedule the task again, which
    // adds a count of its own.
    m_iEntries.fetch_sub(1, std::memory_order_acq_rel);
    m_Method.Execute(pScheduler, pParameter, iValue, pbRearm);
}

// Removal is the other way an entry ends, so it counts down as well before the bound method gives
// back what the entry held.
void CBiPacketStream::CCountedTask::OnAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue)
{
    m_iEntries.fetch_sub(1, std::memory_order_acq_rel);
    m_Method.OnAborted(pScheduler, pParameter, iValue);
}

// Puts the stream back to serial 0 with the given status: timers first, then packets, then
// counters. The round-trip time is kept, so the next session starts with the last measured value,
// while m_iRTTCount = 0 makes its first sample the new minimum and maximum. Callers that change
// the role or the session do so beforehand.
void CBiPacketStream::Clear(int32_t iStatus)
{
    TRACE_FRAME("BiPS::Clr");
    // A stream that never took its scheduler has no entry in it, and one
    // that did walks the scheduler's entries only for the timers it has
    // entries of: a server session ended before its first real answer (one
    // for each Client Start of a flood) holds none or one.
    IScheduler* pScheduler = m_bSchedulerTaken.load() ? TakeScheduler() : nullptr;
    if (pScheduler)
    {
        // Outside the stream's locks: an aborted entry returns its packet and
        // drops its reference, which may be the last.
        if (m_taskResend.MayBeScheduled())
            pScheduler->RemoveTasks(&m_taskResend, nullptr, nullptr, 0);
        for (CCountedTask* pTask : {&m_taskSendPacket, &m_taskClientStart, &m_taskAcknowledge,
                                    &m_taskMultipleAcknowledge, &m_taskAlive})
            if (pTask->MayBeScheduled())
                pScheduler->RemoveTasks(pTask, nullptr);
        pScheduler->Release();
    }
    ReleaseMapPackets();
    CMutualExclusionLock output(m_mxOutput);
    CMutualExclusionLock input(m_mxInput);
    m_bLocalResourcesLog = m_bGlobalResourcesLog = m_bOutputMapDump = true;
    m_uiNextOutgoing.store(0);
    m_uiNextIncoming.store(0);
    m_iReadOffset = 0;
    m_uiHighestAcknowledged = 0;
    m_iStatus.store(iStatus);
    m_iPending = m_iResent = m_iMultiAcks = m_iSingleAcks = 0;
    m_iNewData = m_iOldData = m_iNewAck = m_iOldAck = 0;
    m_iRTTCount = 0;
    m_iConsecutiveSends = 0;
    m_iQueuedBytes.store(0);
    m_iJoined = 0;
    // Aborted acknowledge and alive entries drop just their reference, so their counters may still
    // be up here. Left that way, the alive and the list counter would keep later packets of their
    // kind from being scheduled.
    for (auto& counter : m_aiWork)
        counter.store(0);
    m_uiAckCount = 0;
    m_llBytesIn.store(0);
    m_llBytesOut.store(0);
    // A client counts as confirmed from the start. A server session waits for an acknowledgement
    // of its data or for SetConfirmed.
    m_bConfirmed.store(!m_bServerRole.load());
    input.Unlock();
    output.Unlock();
    CMutualExclusionLock traffic(m_mxTraffic);
    m_tcTraffic.Clear();
}

// ---- Control packets ----

bool CBiPacketStream::ScheduleSendPacket(SBinaryPacketFields* pPacket, int iReason, const char* szName)
{
    TRACE_FRAME("BiPS::SSP");
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return false;
    // Leaves one completion pending on the packet. The send, the abort or the failure branch below
    // has to finish it, or the packet does not get back to its pool.
    IDataTransportHandler* pCompletion = pHub->PrepareStreamPacketSend(pPacket, true, nullptr);
    pHub->Release();
    // Counter and reference go up before Schedule, as the timer may run on another thread and take
    // both down before Schedule returns.
    m_aiWork[iReason].fetch_add(1);
    IScheduler* pScheduler = TakeScheduler();
    AddRef();
    const bool bScheduled =
        pScheduler && m_taskSendPacket.Schedule(pScheduler, 0, szName, pPacket, iReason);
    if (pScheduler)
        pScheduler->Release();
    if (!bScheduled)
    {
        pCompletion->HandleData(nullptr, 0, SEND_NOT_SCHEDULED);
        m_aiWork[iReason].fetch_sub(1);
        Release();
    }
    return bScheduled;
}

void CBiPacketStream::OnSendPacketTimer(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    TRACE_FRAME("BiPS::TTSP");
    SendPacket(static_cast<SBinaryPacketFields*>(pParameter));
    // iValue is the reason that ScheduleSendPacket counted; its range is checked before it serves
    // as an index. It goes down after the send, so callers that test the counter queue no second
    // packet while this one goes out.
    if (iValue >= 0 && iValue < wrCount)
        m_aiWork[iValue].fetch_sub(1);
    Release();
}

// Undoes what ScheduleSendPacket did for an entry that is removed before it ran: the completion,
// the counter and the reference.
void CBiPacketStream::OnSendPacketAborted(IScheduler*, void* pParameter, int32_t iValue)
{
    TRACE_FRAME("BiPS::TASP");
    IBiPacketStreamHub* pHub = TakeHub();
    SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    if (pHub)
    {
        // The entry held one pending completion: finishing it returns the
        // packet to its pool.
        pHub->GetStreamPacketCompletion(pPacket)->HandleData(nullptr, 0, SEND_NOT_SCHEDULED);
        pHub->Release();
    }
    if (iValue >= 0 && iValue < wrCount)
        m_aiWork[iValue].fetch_sub(1);
    Release();
}

bool CBiPacketStream::SendPacket(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("BiPS::SP");
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return false;
    const bool bSent = SendPacketThrough(pPacket, pHub);
    pHub->Release();
    return bSent;
}

// The hub comes from the caller, so a packet can be completed even when a Disconnect has cleared
// the stream's own link. True means that the transport took the whole length. Then the bytes count
// against the budget in MaySendData and, with the datagram overhead added, in the traffic
// counters.
bool CBiPacketStream::SendPacketThrough(SBinaryPacketFields* pPacket, IBiPacketStreamHub* pHub)
{
    TRACE_FRAME("BiPS::SPT");
    const void* pData = nullptr;
    int32_t iLength = 0;
    pHub->GetStreamPacketBytes(pPacket, &pData, &iLength);
    IDataTransportHandler* pCompletion = pHub->GetStreamPacketCompletion(pPacket);
    IPacketsSender* pTransport = TakeTransport();
    if (!pTransport)
    {
        // Nobody else will finish the pending completion.
        pCompletion->HandleData(pData, 0, SEND_COMPLETION_NO_DESTINATION);
        return false;
    }
    // The transport completes the packet at once, sent or not.
    const int iSent = pTransport->Send(pData, iLength, pCompletion);
    pTransport->Release();
    if (iSent != iLength || iLength <= 0)
        return false;
    m_llBytesOut.fetch_add(iLength);
    CMutualExclusionLock traffic(m_mxTraffic);
    m_tcTraffic.Add(iLength + STREAM_DATAGRAM_OVERHEAD);
    return true;
}

// Composes and sends at once on the calling thread, for the timers that already run on the
// scheduler. False means no hub, no packet or a failed send.
bool CBiPacketStream::SendControl(const SStreamPacketFields& fields)
{
    TRACE_FRAME("BiPS::SCtl");
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return false;
    SBinaryPacketFields* pPacket = pHub->ComposeStreamPacket(fields);
    bool bSent = false;
    if (pPacket)
    {
        pHub->PrepareStreamPacketSend(pPacket, true, nullptr);
        bSent = SendPacketThrough(pPacket, pHub);
    }
    pHub->Release();
    return bSent;
}

// ---- Data path: sending ----

int CBiPacketStream::Send(const void* pData, int iSize, IDataTransportHandler* pCompletion)
{
    // Takes a write whole or not at all: the result is iSize or 0, and with 0 pCompletion is not
    // called. Accepted data stays in m_mapOutgoing until it is acknowledged; it is sent from here
    // when window and budget allow, or left to the resend timer. A completion with OK says that
    // the stream has taken the data over, not that the peer has it.
    TRACE_FRAME("BiPS::Send");
    if (iSize <= 0 || !pData)
        return 0;
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return 0;
    // Declared before the lock, so that on each return the lock is let go first and the hub is
    // released after it.
    struct SHubHold
    {
        IBiPacketStreamHub* m_p;
        ~SHubHold() { m_p->Release(); }
    } hubHold{pHub};
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    CMutualExclusionLock output(m_mxOutput);
    if (m_iStatus.load() != CONNECTION_STATUS_CONNECTED)
        return 0;
    const int32_t iLimit = static_cast<int32_t>(std::min<uint32_t>(m_uiFrameSize.load(), STREAM_MAX_FRAME_SIZE));
    if (iLimit <= 0)
        return 0;

    // Small writes join the last packet while it waits for the window.
    if (iSize < iLimit && !m_mapOutgoing.empty())
    {
        // Joining needs a last packet that is held and has not been sent, and a sum that stays
        // within one frame. With a limit of 1000, 200 bytes join a packet of 300 to make 500. This
        // uses up neither a serial nor room in the window.
        SOutgoing& last = m_mapOutgoing.rbegin()->second;
        if (last.m_uiSendCount == 0 && !last.m_bTaken &&
            pHub->GetStreamPacketState(last.m_pPacket) == STREAM_PACKET_HELD &&
            last.m_iPayloadLength + iSize <= iLimit && pHub->AppendStreamPayload(last.m_pPacket, pBytes, iSize))
        {
            last.m_iPayloadLength += iSize;
            m_iQueuedBytes.fetch_add(iSize);
            ++m_iJoined;
            output.Unlock();
            if (pCompletion)
                pCompletion->HandleData(pData, iSize, SEND_COMPLETION_OK);
            return iSize;
        }
    }

    // Rounds up: 2500 bytes with a limit of 1000 give 3499 / 1000 = 3 packets. The room is signed
    // and 64-bit, so a span beyond the window gives a negative number and a refusal instead of a
    // huge one.
    const int32_t iPackets = (iSize + iLimit - 1) / iLimit;
    const int64_t llRoom = static_cast<int64_t>(EffectiveWindow()) - OutgoingSpan();
    if (llRoom < iPackets)
    {
        if (m_bLocalResourcesLog)
        {
            // Logged once per shortage; the next write that fits sets the flag again.
            m_bLocalResourcesLog = false;
            LogCounts(LOG_LEVEL_WARNING, u"Not enough local resources to send packets in a stream",
                      u"Available-Packets", llRoom, u"Packets-To-Send", iPackets);
        }
        return 0;
    }
    m_bLocalResourcesLog = true;
    const bool bWasEmpty = m_mapOutgoing.empty();
    const uint32_t uiSizeBefore = static_cast<uint32_t>(m_mapOutgoing.size());

    // Every packet is composed before any gets a serial: a packet that could
    // not be had would leave a hole the peer waits on for ever.
    constexpr int32_t STACK_PACKETS = 125;
    // Up to 125 pointers fit on the stack and a bigger write takes them from the heap. A failed
    // allocation refuses the write before a packet or a serial was used.
    SBinaryPacketFields* apStack[STACK_PACKETS];
    std::unique_ptr<SBinaryPacketFields*[]> pHeap;
    SBinaryPacketFields** ppPackets = apStack;
    if (iPackets > STACK_PACKETS)
    {
        pHeap.reset(new (std::nothrow) SBinaryPacketFields*[iPackets]);
        if (!pHeap)
            return 0;
        ppPackets = pHeap.get();
    }
    // The serial is read here but advanced after all packets exist. The output lock is held
    // throughout, so two writes cannot get the same serials.
    const uint32_t uiFirst = m_uiNextOutgoing.load();
    if (!pHub->ComposeStreamDataPackets(m_bySession.load(), uiFirst, pBytes, iSize, iLimit, iPackets, ppPackets))
    {
        if (m_bGlobalResourcesLog)
        {
            m_bGlobalResourcesLog = false;
            LogCounts(LOG_LEVEL_WARNING, u"Not enough global resources to send packets in a stream",
                      u"Available-Packets", pHub->GetFreeStreamPackets(), u"Packets-To-Send", iPackets);
        }
        return 0;
    }
    m_bGlobalResourcesLog = true;
    m_iQueuedBytes.fetch_add(iSize);
    const int64_t llNow = GetRawTicks();
    int32_t iLeft = iSize;
    for (int32_t i = 0; i < iPackets; ++i)
    {
        SOutgoing entry;
        entry.m_pPacket = ppPackets[i];
        // Gives full frames and then the rest: 1000, 1000 and 500 for the 2500 bytes above.
        entry.m_iPayloadLength = std::min(iLeft, iLimit);
        entry.m_llCreated = llNow;
        entry.m_llLastSend = llNow;
        entry.m_bTaken = true;
        iLeft -= entry.m_iPayloadLength;
        m_mapOutgoing[uiFirst + static_cast<uint32_t>(i)] = entry;
    }
    m_uiNextOutgoing.store(uiFirst + static_cast<uint32_t>(iPackets));

    IScheduler* pScheduler = TakeScheduler();
    if (bWasEmpty && pScheduler)
    {
        // The map was empty, so no resend timer is under way: OnResendTimer ends on an empty map
        // and otherwise schedules itself again. Later writes find packets in the map and leave the
        // running timer alone. The first delay is twice the round-trip time, within the cap.
        m_swAckProgress.Start();
        int64_t llDelay = std::min(2 * m_llLastRTT, m_llMaxResendDelay);
        if (llDelay < 0)
            llDelay = 0;
        m_llLastResendDelay = llDelay;
        AddRef();
        if (!m_taskResend.Schedule(pScheduler, TicksToMicroseconds(llDelay), "resend stream packets", nullptr, 0))
            Release();
    }
    if (pScheduler)
        pScheduler->Release();

    // Entries before this write less the pending ones are those sent and not yet acknowledged: 10
    // in the map with 4 pending leave 6 on their way. If that is below the send window and the
    // budget allows, the write goes out now.
    if (static_cast<uint32_t>(static_cast<int32_t>(uiSizeBefore) - m_iPending) < m_uiSendWindow && MaySendData())
    {
        // Transmitted now, outside the lock; the resend walk stops at taken
        // packets meanwhile.
        for (int32_t i = 0; i < iPackets; ++i)
        {
            auto it = m_mapOutgoing.find(uiFirst + static_cast<uint32_t>(i));
            it->second.m_uiSendCount = 1;
            it->second.m_llLastSend = GetRawTicks();
            it->second.m_bTaken = false;
            // The handler goes on the last packet, so it hears once for the whole write.
            pHub->PrepareStreamPacketSend(ppPackets[i], false, i == iPackets - 1 ? pCompletion : nullptr);
        }
        output.Unlock();
        int32_t iFailed = -1;
        bool bRefused = false;
        for (int32_t i = 0; i < iPackets; ++i)
        {
            // An unconfirmed session stops at its budget; the rest waits.
            if (i > 0 && !MaySendData())
            {
                // bRefused stays false here: this packet was not handed to the transport, which
                // decides below who has to complete it.
                iFailed = i;
                break;
            }
            // The first packet's time was taken just now; the others are
            // stamped as they go, or a long run of them would give round-trip
            // samples that include the sends before theirs.
            if (i > 0)
                StampFirstSend(uiFirst + static_cast<uint32_t>(i), ppPackets[i]);
            // Through the hub this Send holds: every packet handed over is
            // completed, also when a Disconnect meanwhile took the stream's.
            if (!SendPacketThrough(ppPackets[i], pHub))
            {
                iFailed = i;
                bRefused = true;
                break;
            }
        }
        if (iFailed >= 0)
        {
            // The transport told the handler when the last packet itself was
            // refused.
            if (pCompletion && (!bRefused || iFailed != iPackets - 1))
                pCompletion->HandleData(pData, iSize, SEND_COMPLETION_OK);
            // The map may have changed while the lock was free, so the entries are looked up
            // again.
            output.TryAgain();
            // The handler has had its answer by now. Left on the last packet, it would hear again
            // when the resend timer sends that one.
            pHub->SetStreamPacketHandler(ppPackets[iPackets - 1], nullptr);
            for (int32_t i = iFailed; i < iPackets; ++i)
            {
                const bool bNeverSent = i > iFailed || !bRefused;
                auto it = m_mapOutgoing.find(uiFirst + static_cast<uint32_t>(i));
                // The pointer is compared as well, because a Clear restarts the serials at 0 and
                // the same serial may then belong to a newer packet.
                if (it == m_mapOutgoing.end() || it->second.m_pPacket != ppPackets[i])
                {
                    // A Clear (or an acknowledgement) took it meanwhile and
                    // left it to come back once sent: one that never went out
                    // comes back now.
                    if (bNeverSent)
                        pHub->GetStreamPacketCompletion(ppPackets[i])
                            ->HandleData(nullptr, 0, SEND_COMPLETION_NO_DESTINATION);
                    continue;
                }
                // Turned back to unsent and pending, so the resend timer treats it as a first
                // transmission.
                it->second.m_uiSendCount = 0;
                ++m_iPending;
                // The failed one was completed by the transport; the rest
                // never went out.
                if (bNeverSent)
                    pHub->SetStreamPacketHeld(ppPackets[i]);
                else if (pHub->GetStreamPacketState(ppPackets[i]) != STREAM_PACKET_HELD)
                    pHub->SetStreamPacketHeld(ppPackets[i]);
            }
            output.Unlock();
        }
        return iSize;
    }
    for (int32_t i = 0; i < iPackets; ++i)
    {
        auto it = m_mapOutgoing.find(uiFirst + static_cast<uint32_t>(i));
        it->second.m_bTaken = false;
        pHub->SetStreamPacketHeld(ppPackets[i]);
    }
    // Window or budget is used up, so the whole write counts as pending and waits for the resend
    // timer.
    m_iPending += iPackets;
    output.Unlock();
    if (pCompletion)
        pCompletion->HandleData(pData, iSize, SEND_COMPLETION_OK);
    return iSize;
}

void CBiPacketStream::StampFirstSend(uint32_t uiSerial, SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("BiPS::SFS");
    // Only when the lock is free: while an acknowledgement is being handled
    // the packet keeps the time taken for the whole run (early by the sends
    // before it, never late), and the run does not wait between two packets.
    CMutualExclusionLock output(m_mxOutput, 0);
    if (!output.IsLocked())
        return;
    // An acknowledgement or a Clear may have taken the entry meanwhile.
    auto it = m_mapOutgoing.find(uiSerial);
    // A send count other than 1 means that the entry was turned back or sent again, and then its
    // time is not that of this send.
    if (it != m_mapOutgoing.end() && it->second.m_pPacket == pPacket && it->second.m_uiSendCount == 1)
        it->second.m_llLastSend = GetRawTicks();
}

// Walks the outgoing packets in key order for the one to send next. A wait of 0 means that the
// candidate is due now; otherwise it is the one found with the shortest wait left. False leaves
// the candidate unset. The caller holds the output lock, since it uses the iterator after the
// return.
bool CBiPacketStream::FindNextPacketToResend(int64_t llNow, std::map<uint32_t, SOutgoing>::iterator* pCandidate,
                                             int64_t* pllWait)
{
    TRACE_FRAME("BiPS::FNPTR");
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return false;
    bool bFound = false;
    uint32_t uiPosition = 0;
    for (auto it = m_mapOutgoing.begin(); it != m_mapOutgoing.end(); ++it, ++uiPosition)
    {
        SOutgoing& entry = it->second;
        if (entry.m_bTaken)
            break;
        const uint32_t uiState = pHub->GetStreamPacketState(entry.m_pPacket);
        // Still with the transport, so it is passed over instead of being sent a second time at
        // once.
        if (uiState == STREAM_PACKET_IN_TRANSIT)
            continue;
        // First transmissions inside the send window need no waiting time. The position counts
        // from the front of the map, so a send window of 750 covers the first 750 entries.
        if (entry.m_uiSendCount == 0 && uiPosition < m_uiSendWindow)
        {
            *pCandidate = it;
            *pllWait = 0;
            bFound = true;
            break;
        }
        if (entry.m_uiSendCount == 0 && bFound)
            break;
        // The wait grows with the number of sends: at a round trip of 100 ms a packet sent once is
        // due 200 ms after that send, and one sent twice after 300 ms, until the cap of 5 s is
        // reached.
        int64_t llDue = static_cast<int64_t>(entry.m_uiSendCount + 1) * m_llLastRTT;
        llDue = std::min(llDue, m_llMaxResendDelay);
        if (llDue < 0)
            llDue = 0;
        const int64_t llSince = llNow - entry.m_llLastSend;
        if (llSince >= llDue)
        {
            *pCandidate = it;
            *pllWait = 0;
            bFound = true;
            break;
        }
        const int64_t llRemaining = llDue - llSince;
        if (!bFound || llRemaining < *pllWait)
        {
            *pCandidate = it;
            *pllWait = llRemaining;
            bFound = true;
        }
    }
    pHub->Release();
    return bFound;
}

// Sends at most one due packet per run and then schedules itself for the next, without delay when
// another is already due. The reference of its entry passes on to the new one. The timer ends when
// the map is empty or there is no hub; a write to an empty map starts it again.
void CBiPacketStream::OnResendTimer(IScheduler* pScheduler, void*, int32_t, bool*)
{
    TRACE_FRAME("BiPS::TTR");
    IBiPacketStreamHub* pHub = TakeHub();
    CMutualExclusionLock output(m_mxOutput);
    if (m_mapOutgoing.empty() || !pHub)
    {
        output.Unlock();
        if (pHub)
            pHub->Release();
        Release();
        return;
    }
    std::map<uint32_t, SOutgoing>::iterator candidate;
    int64_t llWait = m_llLastRTT;
    bool bFound = FindNextPacketToResend(GetRawTicks(), &candidate, &llWait);
    int64_t llDelay = llWait;
    if (!bFound)
    {
        // Logs the map once when it is full and holds nothing that can be sent; the next
        // acknowledged packet allows another dump.
        if (m_bOutputMapDump && m_mapOutgoing.size() >= m_uiLocalWindow)
        {
            m_bOutputMapDump = false;
            for (const auto& [uiSerial, entry] : m_mapOutgoing)
            {
                if (!IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
                    break;
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"Output packet");
                AppendParameterElementInt64(message, u"Index", uiSerial);
                AppendParameterElementInt(message, u"Status",
                                          static_cast<int32_t>(pHub->GetStreamPacketState(entry.m_pPacket)));
                AppendParameterElementInt64(message, u"Timestamp", entry.m_llLastSend);
                AppendParameterElementInt(message, u"SentCount", static_cast<int32_t>(entry.m_uiSendCount));
                LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
            }
        }
    }
    else if (llWait < 1 && candidate->second.m_uiSendCount == 0 && !MaySendData())
    {
        // Held until the peer confirms the session or sends more.
        llDelay = m_llLastRTT;
        bFound = false;
    }
    else if (llWait < 1)
    {
        SOutgoing& entry = candidate->second;
        const uint32_t uiSerial = candidate->first;
        SBinaryPacketFields* pPacket = entry.m_pPacket;
        // Time and count are set before the lock is let go, because the acknowledgement may be
        // handled before the send returns, and it takes its round-trip sample from them.
        entry.m_llLastSend = GetRawTicks();
        const bool bFirst = entry.m_uiSendCount == 0;
        ++entry.m_uiSendCount;
        if (bFirst)
            --m_iPending;
        else
            ++m_iResent;
        ++m_iConsecutiveSends;
        pHub->PrepareStreamPacketSend(pPacket, false, nullptr);
        output.Unlock();
        const bool bSent = SendPacketThrough(pPacket, pHub);
        output.TryAgain();
        if (!bSent)
        {
            // Takes back the counts of a failed send, provided the entry is still the same one. A
            // send count that falls to 0 makes the packet pending again.
            auto it = m_mapOutgoing.find(uiSerial);
            if (it != m_mapOutgoing.end() && it->second.m_pPacket == pPacket)
            {
                if (--it->second.m_uiSendCount == 0)
                    ++m_iPending;
                else
                    --m_iResent;
            }
            --m_iConsecutiveSends;
        }
        // Acknowledged or cleared while the lock was free: with nothing left to wait for, the
        // timer ends here.
        if (m_mapOutgoing.empty())
        {
            output.Unlock();
            pHub->Release();
            Release();
            return;
        }
        if (!bSent)
        {
            llDelay = m_llLastRTT;
            bFound = false;
        }
        else
        {
            llWait = m_llLastRTT;
            bFound = FindNextPacketToResend(GetRawTicks(), &candidate, &llWait);
            llDelay = llWait;
        }
    }
    if (bFound && m_iConsecutiveSends != 0 && candidate->second.m_uiSendCount > 0)
    {
        // While the peer is silent the count of sends grows and the delay with it: 6 sends at 100
        // ms give at least 300 ms, within the cap. Packets that were not sent yet are excepted.
        // Arriving data and acknowledgements set the count back to 0.
        const int64_t llBackOff = static_cast<int64_t>(m_iConsecutiveSends) * m_llLastRTT / 2;
        if (llDelay < llBackOff)
            llDelay = std::min(llBackOff, m_llMaxResendDelay);
    }
    if (llDelay < 0)
        llDelay = 0;
    m_llLastResendDelay = llDelay;
    if (!m_taskResend.Schedule(pScheduler, TicksToMicroseconds(llDelay), "resend stream packets", nullptr, 0))
        Release();
    output.Unlock();
    pHub->Release();
}

// ---- Data path: receiving ----

void CBiPacketStream::ScheduleReset(uint8_t bySession)
{
    TRACE_FRAME("BiPS::SR");
    // A reset is sent in the server role alone, and one that is waiting is enough, however many
    // stray packets arrive.
    if (!m_bServerRole.load() || m_aiWork[wrReset].load() != 0)
        return;
    IScheduler* pScheduler = TakeScheduler();
    if (!pScheduler)
        return;
    pScheduler->Release();
    IBiPacketStreamHub* pHub = TakeHub();
    if (!pHub)
        return;
    SStreamPacketFields reset;
    reset.m_uiType = STREAM_PACKET_RESET;
    reset.m_bySession = bySession;
    SBinaryPacketFields* pPacket = pHub->ComposeStreamPacket(reset);
    pHub->Release();
    if (pPacket)
        ScheduleSendPacket(pPacket, wrReset, "send reset stream packet");
}

// Stores a new packet, has it acknowledged and reports through the flags. pbReturnToPool becomes
// false when the map has taken the packet over, pbStored true when the packet was new, and
// pbReadable true when it is the next in line. False means that it was dropped without an
// acknowledgement.
bool CBiPacketStream::HandleDataPacket(const SStreamPacketFields& packet, bool* pbReturnToPool, bool* pbStored,
                                       bool* pbReadable)
{
    TRACE_FRAME("BiPS::HDP");
    if (packet.m_bySession != m_bySession.load())
    {
        LogSessionRecord(LOG_LEVEL_WARNING, u"Invalid session for data packet", packet.m_bySession, true);
        ScheduleReset(packet.m_bySession);
        return false;
    }
    if (m_iStatus.load() != CONNECTION_STATUS_CONNECTED)
    {
        ScheduleReset(packet.m_bySession);
        return false;
    }
    {
        CMutualExclusionLock lock(m_mxActivity);
        m_swActivity.Start();
    }
    NoteReceived(12 + packet.m_iPayloadLength);
    IBiPacketStreamHub* pHub = TakeHub();
    {
        CMutualExclusionLock output(m_mxOutput);
        // A sign of life from the peer, which ends the back-off in OnResendTimer. The output lock
        // is let go again before the input lock is taken.
        m_iConsecutiveSends = 0;
    }
    CMutualExclusionLock input(m_mxInput);
    const uint32_t uiSerial = packet.m_uiSerial;
    const uint32_t uiNext = m_uiNextIncoming.load();
    // Unsigned distance from the next expected serial: beyond the window is
    // dropped without acknowledgement.
    const uint32_t uiAhead = uiSerial - uiNext;
    // The upper half of the range counts as behind: with 5 expected, serial 4 gives 0xFFFFFFFF and
    // is old. In a window of 100, serial 104 gives 99 and is accepted, while 105 gives 100 and is
    // dropped. The subtraction stays right when the serials wrap.
    const bool bBehind = uiAhead >= 0x80000000u;
    if (!bBehind && uiAhead >= m_uiLocalWindow)
    {
        input.Unlock();
        if (pHub)
            pHub->Release();
        return false;
    }
    if (bBehind || m_mapIncoming.count(uiSerial))
    {
        // A duplicate is not stored but goes on to be acknowledged again: the first
        // acknowledgement may have been lost, and the peer would keep sending.
        ++m_iOldData;
    }
    else
    {
        // Out-of-order packets of all streams share a cap; one beyond it is
        // dropped unacknowledged and comes again.
        const bool bAhead = uiSerial != uiNext;
        // Adds before it compares, so two streams cannot both take the last place. With a limit of
        // 512, a packet that finds 512 held is refused and its count taken back. The packet next
        // in line is not limited, as it can be read at once.
        if (bAhead && g_iOutOfOrderHeld.fetch_add(1, std::memory_order_relaxed) >=
                          g_iOutOfOrderLimit.load(std::memory_order_relaxed))
        {
            g_iOutOfOrderHeld.fetch_sub(1, std::memory_order_relaxed);
            input.Unlock();
            if (pHub)
                pHub->Release();
            return false;
        }
        if (!pHub || !packet.m_pPacket || !pHub->KeepStreamPacket(packet.m_pPacket))
        {
            if (bAhead)
                g_iOutOfOrderHeld.fetch_sub(1, std::memory_order_relaxed);
            input.Unlock();
            if (pHub)
                pHub->Release();
            return false;
        }
        SIncoming entry;
        // From here on the packet belongs to the map, until EraseIncoming or ReleaseMapPackets
        // gives it back.
        entry.m_pPacket = packet.m_pPacket;
        pHub->GetStreamPayload(packet.m_pPacket, &entry.m_pPayload, &entry.m_iPayloadLength);
        entry.m_bCountedAhead = bAhead;
        m_mapIncoming[uiSerial] = entry;
        *pbReturnToPool = false;
        *pbStored = true;
        ++m_iNewData;
        if (!bAhead)
            *pbReadable = true;
    }
    // Receives a full acknowledgement list, if there is one to send. It goes out after the input
    // lock is let go, so the transport is not called under it.
    SBinaryPacketFields* pFlush = nullptr;
    AcknowledgeSerial(uiSerial, &pFlush);
    input.Unlock();
    if (pFlush && pHub)
        SendPacketThrough(pFlush, pHub);
    else if (pFlush)
        SendPacket(pFlush);
    if (pHub)
        pHub->Release();
    return true;
}

// The caller holds the input lock, which guards the list and its count. For a peer that knows
// lists the serials gather and leave in one packet; otherwise a serial gets a timer entry of its
// own. Without a scheduler nothing is acknowledged.
void CBiPacketStream::AcknowledgeSerial(uint32_t uiSerial, SBinaryPacketFields** ppFlush)
{
    TRACE_FRAME("BiPS::AS");
    IScheduler* pScheduler = TakeScheduler();
    if (!pScheduler)
        return;
    uint32_t uiFeatures = 0;
    {
        // Read without the output lock (the input lock is held): a stale value
        // only picks the other acknowledgement form once.
        uiFeatures = m_uiPeerFeatures.load();
    }
    if ((uiFeatures & STREAM_FEATURE_MULTI_ACK) && m_uiAckCount >= STREAM_MAX_ACK_LIST)
    {
        // The list filled before the sending scheduler came round to it (a
        // busy machine): it goes out now from this thread rather than lose
        // the serial, whose packet the peer would otherwise send again.
        IBiPacketStreamHub* pHub = TakeHub();
        if (pHub)
        {
            if (SBinaryPacketFields* pPacket = TakeAckListPacket(pHub))
                *ppFlush = pPacket;
            pHub->Release();
        }
    }
    if (uiFeatures & STREAM_FEATURE_MULTI_ACK)
    {
        // Still full, because no packet could be had for the list. This serial is not noted; when
        // the peer sends its packet again, it is acknowledged as old data.
        if (m_uiAckCount >= STREAM_MAX_ACK_LIST)
        {
            if (m_bTooManyAcksLog)
            {
                m_bTooManyAcksLog = false;
                LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Too many stream acknowledge packet numbers");
            }
            if (!pScheduler->FindTask(&m_taskMultipleAcknowledge, nullptr))
            {
                m_aiWork[wrMultiAck].fetch_add(1);
                AddRef();
                if (!m_taskMultipleAcknowledge.Schedule(pScheduler, 0, "multiple acknowledge stream packet", nullptr, 0))
                {
                    m_aiWork[wrMultiAck].fetch_sub(1);
                    Release();
                }
            }
        }
        else
        {
            m_bTooManyAcksLog = true;
            m_auiAckList[m_uiAckCount++] = uiSerial;
            m_iMaxSentAcks = std::max<int32_t>(m_iMaxSentAcks, static_cast<int32_t>(m_uiAckCount));
            // The first serial schedules the timer without delay, and those that arrive before it
            // runs just join the list.
            if (m_aiWork[wrMultiAck].load() == 0)
            {
                m_aiWork[wrMultiAck].store(1);
                AddRef();
                if (!m_taskMultipleAcknowledge.Schedule(pScheduler, 0, "multiple acknowledge stream packet", nullptr, 0))
                {
                    m_aiWork[wrMultiAck].store(0);
                    Release();
                }
            }
        }
    }
    else if (!pScheduler->FindTask(&m_taskAcknowledge, nullptr, nullptr, static_cast<int32_t>(uiSerial)))
    {
        // Here the serial travels as the integer of the timer entry, and one that is already
        // waiting is not scheduled twice. OnAcknowledgeTimer undoes the cast: 0xFFFFFFFF becomes
        // -1 and then 0xFFFFFFFF again.
        const int32_t iScheduled = m_aiWork[wrAck].load();
        if (iScheduled > 10)
            LogCounts(LOG_LEVEL_WARNING, u"Accumulating stream acknowledge packets", u"Acks-To-Send", iScheduled,
                      nullptr, 0);
        const int32_t iNow = m_aiWork[wrAck].fetch_add(1) + 1;
        m_iMaxSentAcks = std::max(m_iMaxSentAcks, iNow);
        AddRef();
        if (!m_taskAcknowledge.Schedule(pScheduler, 0, "acknowledge stream packet", nullptr, static_cast<int32_t>(uiSerial)))
        {
            m_aiWork[wrAck].fetch_sub(1);
            Release();
        }
    }
    pScheduler->Release();
}

void CBiPacketStream::OnAcknowledgeTimer(IScheduler*, void*, int32_t iValue, bool*)
{
    TRACE_FRAME("BiPS::TTAck");
    m_aiWork[wrAck].fetch_sub(1);
    SStreamPacketFields ack;
    ack.m_uiType = STREAM_PACKET_ACK;
    ack.m_bySession = m_bySession.load();
    ack.m_uiSerial = static_cast<uint32_t>(iValue);
    SendControl(ack);
    Release();
}

void CBiPacketStream::OnMultipleAcknowledgeTimer(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("BiPS::TTAckM");
    IBiPacketStreamHub* pHub = TakeHub();
    CMutualExclusionLock input(m_mxInput);
    // Counted down under the lock that AcknowledgeSerial runs under too. A serial added after this
    // finds 0 and schedules a new timer, so it does not sit in a list without one.
    m_aiWork[wrMultiAck].fetch_sub(1);
    if (pHub && m_uiAckCount > 0)
    {
        if (SBinaryPacketFields* pPacket = TakeAckListPacket(pHub))
        {
            input.Unlock();
            SendPacketThrough(pPacket, pHub);
        }
    }
    if (input.IsLocked())
        input.Unlock();
    if (pHub)
        pHub->Release();
    Release();
}

// The caller holds the input lock and sends the packet once it has let the lock go. The list is
// emptied only when the packet exists, so after a failure the serials are kept for the next try.
SBinaryPacketFields* CBiPacketStream::TakeAckListPacket(IBiPacketStreamHub* pHub)
{
    TRACE_FRAME("BiPS::TALP");
    SStreamPacketFields multi;
    multi.m_uiType = STREAM_PACKET_MULTI_ACK;
    multi.m_bySession = m_bySession.load();
    multi.m_uiCount = m_uiAckCount;
    multi.m_puiSerials = m_auiAckList;
    SBinaryPacketFields* pPacket = pHub->ComposeStreamPacket(multi);
    if (pPacket)
    {
        pHub->PrepareStreamPacketSend(pPacket, true, nullptr);
        m_uiAckCount = 0;
    }
    return pPacket;
}

// Takes one acknowledged entry out of the map while the caller holds the output lock; the iterator
// is invalid afterwards. A packet sent once gives a round-trip sample. For one sent more often
// nobody can tell which send was acknowledged, so it gives none. The packet itself goes into letGo
// to be returned later.
void CBiPacketStream::ReleaseAcknowledged(std::map<uint32_t, SOutgoing>::iterator it, int64_t llNow,
                                          SLetGo& letGo)
{
    TRACE_FRAME("BiPS::RAck");
    SOutgoing& entry = it->second;
    if (entry.m_uiSendCount == 1 && entry.m_llLastSend < llNow)
    {
        const int64_t llSample = llNow - entry.m_llLastSend;
        m_llLastRTT = llSample;
        if (m_iRTTCount == 0)
        {
            m_llMinRTT = m_llMaxRTT = llSample;
        }
        else
        {
            m_llMinRTT = std::min(m_llMinRTT, llSample);
            m_llMaxRTT = std::max(m_llMaxRTT, llSample);
        }
        ++m_iRTTCount;
    }
    m_iQueuedBytes.fetch_sub(entry.m_iPayloadLength);
    SBinaryPacketFields* pPacket = entry.m_pPacket;
    if (entry.m_uiSendCount == 0)
        --m_iPending;
    // The signed difference holds across the wrap: after 0xFFFFFFFE, serial 1 is 3 ahead and
    // becomes the highest.
    if (static_cast<int32_t>(it->first - m_uiHighestAcknowledged) > 0)
        m_uiHighestAcknowledged = it->first;
    m_mapOutgoing.erase(it);
    m_bOutputMapDump = true;
    // The hub is taken now: a Disconnect after the lock is released drops
    // the stream's own reference.
    if (!letGo.m_pHub)
        letGo.m_pHub = TakeHub();
    // Packets beyond the capacity go back to the hub right away, still under the lock.
    if (letGo.m_pHub && letGo.m_iCount < SLetGo::CAPACITY)
        letGo.m_apPackets[letGo.m_iCount++] = pPacket;
    else
        ReturnPacketToHub(pPacket);
}

// Called once the output lock is free, so that returning many packets does not hold up Send and
// the resend timer. The structure is emptied, which makes a second call do nothing.
void CBiPacketStream::LetGo(SLetGo& letGo)
{
    TRACE_FRAME("BiPS::LG");
    if (!letGo.m_pHub)
        return;
    for (int32_t i = 0; i < letGo.m_iCount; ++i)
        letGo.m_pHub->ReleaseStreamPacket(letGo.m_apPackets[i]);
    letGo.m_pHub->Release();
    letGo.m_pHub = nullptr;
    letGo.m_iCount = 0;
}

// Runs under the output lock, once after all releases of an acknowledgement. With an empty map the
// resend timer has nothing left to do. When packets are pending and the send window has room
// again, the timer is moved forward to now.
void CBiPacketStream::AfterReleases()
{
    TRACE_FRAME("BiPS::AR");
    IScheduler* pScheduler = TakeScheduler();
    if (!pScheduler)
        return;
    if (m_mapOutgoing.empty())
    {
        pScheduler->RemoveTasks(&m_taskResend, nullptr, nullptr, 0);
    }
    else if (m_iPending > 0 &&
             static_cast<uint32_t>(static_cast<int32_t>(m_mapOutgoing.size()) - m_iPending) < m_uiSendWindow)
    {
        // Schedules only in place of an entry that was removed. When the timer is running at this
        // moment there is none to remove, and it schedules itself; a second entry would make two
        // chains.
        if (pScheduler->RemoveTasks(&m_taskResend, nullptr, nullptr, 0))
        {
            AddRef();
            if (!m_taskResend.Schedule(pScheduler, 0, "send pending packets", nullptr, 0))
                Release();
        }
    }
    // Started anew with each progress and stopped when nothing is outstanding. GetRoundTripTime
    // reads it to notice a peer that has gone quiet.
    if (m_mapOutgoing.empty())
        m_swAckProgress.Stop();
    else
        m_swAckProgress.Start();
    pScheduler->Release();
}

// The flags are written when the serial was still in the map; a repeated acknowledgement returns
// true and leaves them as they are. pbSpace tells that at least half of the window is free: with a
// window of 1000, a span of 500 or less.
bool CBiPacketStream::HandleAckPacket(const SStreamPacketFields& packet, bool* pbQueueEmpty, bool* pbAcknowledged,
                                      bool* pbSpace)
{
    TRACE_FRAME("BiPS::HAP");
    CMutualExclusionLock output(m_mxOutput);
    if (packet.m_bySession != m_bySession.load())
    {
        output.Unlock();
        LogSessionRecord(LOG_LEVEL_WARNING, u"Invalid session for packet acknowledge", packet.m_bySession, false);
        return false;
    }
    {
        CMutualExclusionLock lock(m_mxActivity);
        m_swActivity.Start();
    }
    m_iConsecutiveSends = 0;
    ++m_iSingleAcks;
    NoteReceived(10);
    auto it = m_mapOutgoing.find(packet.m_uiSerial);
    if (it == m_mapOutgoing.end() || it->second.m_bTaken)
    {
        ++m_iOldAck;
        return true;
    }
    SLetGo letGo;
    ReleaseAcknowledged(it, GetRawTicks(), letGo);
    // Acknowledged data shows that the peer receives what is sent to it, which lifts the budget in
    // MaySendData.
    m_bConfirmed.store(true);
    *pbQueueEmpty = m_mapOutgoing.empty();
    *pbSpace = OutgoingSpan() <= static_cast<int64_t>(EffectiveWindow() >> 1);
    *pbAcknowledged = true;
    ++m_iNewAck;
    AfterReleases();
    output.Unlock();
    LetGo(letGo);
    return true;
}

// The list form of HandleAckPacket. Serials no longer in the map count as old and are skipped; if
// all of them are, the flags stay untouched. AfterReleases runs once for the whole list and not
// per serial.
bool CBiPacketStream::HandleMultiAckPacket(const SStreamPacketFields& packet, bool* pbQueueEmpty,
                                           bool* pbAcknowledged, bool* pbSpace)
{
    TRACE_FRAME("BiPS::HMAP");
    CMutualExclusionLock output(m_mxOutput);
    if (packet.m_bySession != m_bySession.load())
    {
        output.Unlock();
        LogSessionRecord(LOG_LEVEL_WARNING, u"Invalid session for multi-packet acknowledge", packet.m_bySession,
                         false);
        return false;
    }
    {
        CMutualExclusionLock lock(m_mxActivity);
        m_swActivity.Start();
    }
    m_iConsecutiveSends = 0;
    if (packet.m_uiCount >= 2)
        ++m_iMultiAcks;
    else
        ++m_iSingleAcks;
    NoteReceived(8 + 4 * static_cast<int64_t>(packet.m_uiCount));
    // One time for the whole list, so the work on its first serials does not lengthen the
    // round-trip samples of the later ones.
    const int64_t llNow = GetRawTicks();
    int32_t iReleased = 0;
    SLetGo letGo;
    for (uint32_t i = 0; i < packet.m_uiCount && packet.m_pWireSerials; ++i)
    {
        auto it = m_mapOutgoing.find(packet.GetWireSerial(i));
        if (it == m_mapOutgoing.end() || it->second.m_bTaken)
        {
            ++m_iOldAck;
            continue;
        }
        ReleaseAcknowledged(it, llNow, letGo);
        ++m_iNewAck;
        ++iReleased;
    }
    if (iReleased == 0)
        return true;
    m_bConfirmed.store(true);
    *pbQueueEmpty = m_mapOutgoing.empty();
    *pbSpace = OutgoingSpan() <= static_cast<int64_t>(EffectiveWindow() >> 1);
    *pbAcknowledged = true;
    AfterReleases();
    output.Unlock();
    LetGo(letGo);
    return true;
}

// The caller holds the input lock. The flag and the packet pointer are read before the erase,
// which makes the iterator invalid.
void CBiPacketStream::EraseIncoming(std::map<uint32_t, SIncoming>::iterator it)
{
    if (it->second.m_bCountedAhead)
        g_iOutOfOrderHeld.fetch_sub(1, std::memory_order_relaxed);
    SBinaryPacketFields* pPacket = it->second.m_pPacket;
    m_mapIncoming.erase(it);
    ReturnPacketToHub(pPacket);
}

// Copies payload from the next expected serial on, until the buffer is full or a gap comes, and
// returns the bytes copied, 0 when there are none. A packet can be read in parts: 60 bytes taken
// from one of 100 leave m_iReadOffset at 60, and the next call begins with the other 40.
int CBiPacketStream::Receive(void* pBuffer, int iSize)
{
    TRACE_FRAME("BiPS::Rec");
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    int iCopied = 0;
    CMutualExclusionLock input(m_mxInput);
    while (iSize > 0 && !m_mapIncoming.empty())
    {
        auto it = m_mapIncoming.begin();
        // The map is ordered by plain value: after a wrap the next serial may
        // not be the lowest key.
        if (it->first != m_uiNextIncoming.load())
        {
            it = m_mapIncoming.find(m_uiNextIncoming.load());
            if (it == m_mapIncoming.end())
                break;
        }
        SIncoming& entry = it->second;
        const int iTake = std::min(iSize, entry.m_iPayloadLength - m_iReadOffset);
        if (iTake > 0)
        {
            memcpy(pOut + iCopied, entry.m_pPayload + m_iReadOffset, static_cast<size_t>(iTake));
            iCopied += iTake;
            iSize -= iTake;
            m_iReadOffset += iTake;
        }
        // Holds for an empty payload too, so such a packet is passed over and does not stop the
        // reader.
        if (m_iReadOffset >= entry.m_iPayloadLength)
        {
            m_uiNextIncoming.store(m_uiNextIncoming.load() + 1);
            m_iReadOffset = 0;
            EraseIncoming(it);
            // The next one, when it is here, is no longer out of order.
            auto next = m_mapIncoming.find(m_uiNextIncoming.load());
            if (next != m_mapIncoming.end() && next->second.m_bCountedAhead)
            {
                // Cleared so that EraseIncoming does not subtract the same packet a second time.
                next->second.m_bCountedAhead = false;
                g_iOutOfOrderHeld.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }
    return iCopied;
}

// ---- Queries ----

int CBiPacketStream::GetConnectionStatus()
{
    return m_iStatus.load();
}

// Payload bytes that Send has accepted and the peer has not yet acknowledged, whether they were
// sent or not.
int CBiPacketStream::GetCurrentWriteQueueLength()
{
    return m_iQueuedBytes.load();
}

int CBiPacketStream::GetReadQueueState()
{
    TRACE_FRAME("BiPS::GRQS");
    CMutualExclusionLock input(m_mxInput);
    if (m_mapIncoming.empty())
        return READ_QUEUE_OPEN;
    if (m_mapIncoming.count(m_uiNextIncoming.load()))
        return READ_QUEUE_INPUT_SIGNALLED;
    return m_iStatus.load() == CONNECTION_STATUS_CLOSED ? READ_QUEUE_CLOSED : READ_QUEUE_OPEN;
}

// Adds up the unbroken run from the next expected serial. With 5, 6 and 8 present at 100 bytes
// each and 30 already read from 5, the answer is 170. The serial wraps in the increment as it does
// elsewhere, and the sum is cut to the range of int.
int CBiPacketStream::GetAvailableReadQueueLength()
{
    TRACE_FRAME("BiPS::GARQL");
    CMutualExclusionLock input(m_mxInput);
    int64_t llTotal = 0;
    uint32_t uiSerial = m_uiNextIncoming.load();
    bool bFirst = true;
    for (auto it = m_mapIncoming.find(uiSerial); it != m_mapIncoming.end(); it = m_mapIncoming.find(++uiSerial))
    {
        const int32_t iLeft = it->second.m_iPayloadLength - (bFirst ? m_iReadOffset : 0);
        if (iLeft <= 0)
        {
            if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_ERROR))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"BiPS: invalid packet remaining length");
                AppendParameterElementInt(message, u"Read-Offset", m_iReadOffset);
                AppendParameterElementInt(message, u"Payload-Length", it->second.m_iPayloadLength);
                LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_ERROR);
            }
        }
        else
        {
            llTotal += iLeft;
        }
        bFirst = false;
    }
    return static_cast<int>(std::min<int64_t>(llTotal, 0x7FFFFFFF));
}

// The smaller of the hub's free packets and the room in the window, times the frame size: 40 free,
// room for 10 and frames of 1000 give 10000. It is a snapshot, so a later Send can still be
// refused. Unless the stream is connected the answer is 0.
int CBiPacketStream::GetAvailableWriteQueueLength()
{
    TRACE_FRAME("BiPS::GAWQL");
    if (m_iStatus.load() != CONNECTION_STATUS_CONNECTED)
        return 0;
    IBiPacketStreamHub* pHub = TakeHub();
    const int64_t llGlobal = pHub ? pHub->GetFreeStreamPackets() : 0;
    if (pHub)
        pHub->Release();
    int64_t llLocal = 0;
    int64_t llFrame = 0;
    {
        CMutualExclusionLock output(m_mxOutput);
        llLocal = static_cast<int64_t>(EffectiveWindow()) - OutgoingSpan();
        llFrame = std::min<uint32_t>(m_uiFrameSize.load(), STREAM_MAX_FRAME_SIZE);
    }
    const int64_t llCount = std::min(llGlobal, llLocal);
    if (llCount > 0)
        return static_cast<int>(std::min<int64_t>(llCount * llFrame, 0x7FFFFFFF));
    LogCounts(LOG_LEVEL_WARNING, u"Empty binary stream write queue available", u"Global", llGlobal, u"Local",
              llLocal);
    return 0;
}

// The product is 64-bit and then capped: a window of 1000 gives at most 1100000, while 2000000
// times 1100 would be 2200000000 and is cut to 2147483647.
int CBiPacketStream::GetMaxWriteQueueLength()
{
    TRACE_FRAME("BiPS::GMWQL");
    const int64_t llValue = static_cast<int64_t>(EffectiveWindow()) * std::min<uint32_t>(m_uiFrameSize.load(), 1100);
    return static_cast<int>(std::min<int64_t>(llValue, 0x7FFFFFFF));
}

// Age in ticks of the packet at the front of the map, counted from when Send accepted it, so a
// resend does not make it younger. A negative difference gives 0.
int64_t CBiPacketStream::GetOutputQueueDelayTime()
{
    TRACE_FRAME("BiPS::GOQDT");
    CMutualExclusionLock output(m_mxOutput);
    if (m_mapOutgoing.empty())
        return 0;
    const int64_t llDelay = GetRawTicks() - m_mapOutgoing.begin()->second.m_llCreated;
    return llDelay > 0 ? llDelay : 0;
}

bool CBiPacketStream::IsOutputQueueEmpty()
{
    CMutualExclusionLock output(m_mxOutput);
    return m_mapOutgoing.empty();
}

// While packets are outstanding, the time since the last progress counts when it is longer than
// the last sample: after a sample of 100 ms and 2 s without progress the answer is 2 s, in ticks.
int64_t CBiPacketStream::GetRoundTripTime()
{
    CMutualExclusionLock output(m_mxOutput);
    if (m_swAckProgress.IsRunning())
        return std::max(m_llLastRTT, m_swAckProgress.GetElapsedTicks());
    return m_llLastRTT;
}

// The clock starts in the constructor and again with start, data and acknowledge packets that fit
// the session.
bool CBiPacketStream::IsInactiveLongerThan(int64_t llMicroseconds)
{
    CMutualExclusionLock lock(m_mxActivity);
    return !m_swActivity.IsShorterThan(llMicroseconds);
}

// Tells when a client should begin a new session, as Reconnect goes back to serial 0 through
// Clear. In the server role the answer is false, because there the peer is the one that starts
// sessions.
bool CBiPacketStream::IsNearSerialWrap()
{
    if (m_bServerRole.load())
        return false;
    return m_uiNextIncoming.load() > m_uiWrapThreshold.load() || m_uiNextOutgoing.load() > m_uiWrapThreshold.load();
}

STrafficCounters CBiPacketStream::GetTrafficCounters()
{
    CMutualExclusionLock traffic(m_mxTraffic);
    return m_tcTraffic;
}

uint8_t CBiPacketStream::GetSession()
{
    return m_bySession.load();
}

bool CBiPacketStream::IsServerRole()
{
    return m_bServerRole.load();
}

// From now on Disconnect sends no end packet for a server session that its peer has not confirmed.
// Clear leaves this setting as it is.
void CBiPacketStream::SkipEndUnlessConfirmed()
{
    m_bSkipEndUnconfirmed.store(true);
}

// Lifts the send budget without waiting for an acknowledgement. A later Clear in the server role
// takes it back.
void CBiPacketStream::SetConfirmed()
{
    m_bConfirmed.store(true);
}

bool CBiPacketStream::IsConfirmed()
{
    return m_bConfirmed.load();
}

// Input counted here raises the budget of an unconfirmed session by three times as much.
void CBiPacketStream::NoteReceived(int64_t llBytes)
{
    m_llBytesIn.fetch_add(llBytes);
}

// An unconfirmed session may go one packet past three times its input: the
// peer's next acknowledgement then confirms it.
bool CBiPacketStream::MaySendData()
{
    // The size of the next packet is not part of the comparison: with 10 bytes in, 29 bytes out
    // still allow one more packet, and 30 do not.
    return m_bConfirmed.load() || m_llBytesOut.load() < 3 * m_llBytesIn.load();
}

// Holds both locks, output first as elsewhere, so that the map sizes and the counters printed
// belong to the same moment.
int32_t CBiPacketStream::FormatStatistics(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("BiPS::FS");
    CMutualExclusionLock output(m_mxOutput);
    CMutualExclusionLock input(m_mxInput);
    return FormatText(szBuffer, iSize,
                      "BiPS Session=%d SerOut=%d POutSize=%d SerIn=%d PInSize=%d SendQByteSize=%d\r\n"
                      "     RTTCount=%d LastRTT=%gms MinRTT=%gms MaxRTT=%gms\r\n"
                      "     Joined=%d Pending=%d Resent=%d Last-Resend-Time=%gms\r\n"
                      "     New-Data=%d (%d%%) Old-Data=%d (%d%%)\r\n"
                      "     New-Ack=%d (%d%%) Old-Ack=%d (%d%%) Multi-Acks=%d (%d%%) Max-Sent-Acks=%d\r\n",
                      static_cast<int>(m_bySession.load()), static_cast<int>(m_uiNextOutgoing.load()),
                      static_cast<int>(m_mapOutgoing.size()), static_cast<int>(m_uiNextIncoming.load()),
                      static_cast<int>(m_mapIncoming.size()), m_iQueuedBytes.load(), m_iRTTCount,
                      TicksToMilliseconds(m_llLastRTT), TicksToMilliseconds(m_llMinRTT),
                      TicksToMilliseconds(m_llMaxRTT), m_iJoined, m_iPending, m_iResent,
                      TicksToMilliseconds(m_llLastResendDelay), m_iNewData, Share(m_iNewData, m_iOldData), m_iOldData,
                      Share(m_iOldData, m_iNewData), m_iNewAck, Share(m_iNewAck, m_iOldAck), m_iOldAck,
                      Share(m_iOldAck, m_iNewAck), m_iMultiAcks, Share(m_iMultiAcks, m_iSingleAcks), m_iMaxSentAcks);
}
