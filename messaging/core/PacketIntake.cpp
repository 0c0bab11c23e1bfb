// Binary packets and datagrams coming into the hub: a pool packet for each
// datagram, the recovery when the pool runs dry, the sender's context, and
// the fixed order of handlers (packet stream, the context's type table, the
// traditional packet session, rejection). Replies to unknown senders and the
// records of unreadable datagrams are capped, so a flood of forged datagrams
// makes the server neither an amplifier nor a log writer.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "live/MonitorChannelsMap.h"
#include "messaging/core/HubCollections.h"
#include "net/ConnectionInterfaces.h"

#include <algorithm>
#include <new>
#include <string>

namespace
{
// Unreadable datagrams up to this length are logged with their bytes.
constexpr int MAX_LOGGED_DATAGRAM_BYTES = 40;
// Flags of a traditional session's datagram message (type 18).
constexpr uint32_t SESSION_FLAG_START = 0x01;
// An end is handled like a reset in HandleLegacySessionPacket: both close the session instead of
// delivering a message. They differ in the record that is logged, and in that an end without a
// session is still answered with a rejection.
constexpr uint32_t SESSION_FLAG_END = 0x02;
// Read from peers and also sent by this server: RejectInvalidContextPacket answers with an empty
// datagram message that carries this flag alone.
constexpr uint32_t SESSION_FLAG_RESET = 0x10;
// A connection index above this belongs to an extra link made on request;
// such a link is never restarted by a session start.
constexpr int32_t MAX_RESTARTABLE_CONNECTION_INDEX = 1;

// How long the connection-token handling waits for the found link's step
// lock while it holds the lock of the datagram's own link.
constexpr uint32_t FOUND_LINK_LOCK_WAIT_MS = 100;

// Relies on the numeric order of the packet types: whatever lies from bptStreamData to
// bptStreamEnd counts as a stream packet, so a new type numbered inside that range is taken by
// ProcessStreamPacket and does not reach the later handlers. The other three stream types lie
// outside the range and have to be named.
bool IsStreamPacketType(uint32_t uiType)
{
    return (uiType >= bptStreamData && uiType <= bptStreamEnd) || uiType == bptStreamMultiAcknowledgement ||
           uiType == bptStreamFeatures || uiType == bptStreamAlive;
}

// The clock handed to the three kinds of limiters here: replies to unknown senders, records of
// unreadable datagrams and records of unconfirmed sessions.
int64_t NowMicroseconds()
{
    return TicksToMicroseconds(GetRawTicks());
}

// The packet now belongs to its sends: it returns to the pool when the last
// one completes.
void KeepPacket(SBinaryPacketFields* pPacket, bool* pbRelease)
{
    *pbRelease = false;
    // Callers mark the packet before they hand it to a send. A send can complete on another
    // thread, and by then the packet must already be known as one that goes back by itself and not
    // through ProcessPacket.
    pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
}

// Sends bytes to a datagram sender through a sender of the receiving
// endpoint; the number of bytes sent, or -1 without a sender.
int SendThroughReceiver(IPacketsReceiver* pReceiver, const char* szAddress, int32_t iPort, const void* pData,
                        int iLength)
{
    TRACE_FRAME("MPM::STR");
    if (!pReceiver)
        return -1;
    IPacketsSender* pSender = pReceiver->CreateSender();
    if (!pSender)
        return -1;
    // Held for the length of this one send. The Release below is reached whether or not the
    // destination was accepted, so there must be no return between the two.
    pSender->AddRef();
    int iSent = -1;
    // A destination that is not accepted leaves iSent at -1, the same result as having no sender,
    // so callers cannot tell these two cases apart.
    if (pSender->SetDestination(szAddress, false, false, iPort))
        iSent = pSender->Send(pData, iLength, nullptr);
    pSender->Release();
    return iSent;
}
} // namespace

// Asked before a stream reset, a probe reply or a rejection is built, so a sender over its cap
// costs neither a reply nor the record that goes with it. Two caps apply, one for the address and
// one for unknown senders in all.
bool CMessagingProtocolManagement::AdmitReplyToSender(const char* szSenderAddress)
{
    TRACE_FRAME("MPM::ARTS");
    // The caps are read anew for each reply, so a changed setting counts from the next datagram.
    // Relaxed loads are enough because no other data is published together with these numbers.
    return m_ReplyLimiter.Admit(szSenderAddress, m_iUnknownSenderReplies.load(std::memory_order_relaxed),
                                m_iUnknownSenderRepliesInAll.load(std::memory_order_relaxed), NowMicroseconds());
}

// Takes one datagram through lookup, parsing and the handlers. Two things have to be given back on
// the way out: the pool packet, unless a handler has passed it to a send, and the reference to the
// sender's context. A new early return must take care of both.
void CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                                                 const char* szSenderAddress, int iSenderPort, const void* pData,
                                                 int iLength, IReturnablePacket* pReturnable)
{
    TRACE_FRAME("MPM::PP");
    TRACE_WATCH(iLength);
    const char* szSender = szSenderAddress ? szSenderAddress : "unknown";
    // Only AllocatePacketBuffer lends buffers to the endpoints, so a given
    // packet is always one of the pool's records.
    SBinaryPacketFields* pPacket = pReturnable ? static_cast<SBinaryPacketFields*>(pReturnable)
                                               : AllocateBinaryPacket(pacDatagram);
    // Tested only after the packet is in hand, because a buffer lent to an endpoint has to go back
    // to the pool even when its datagram is refused. A length of 0 passes this test and is left to
    // ParsePacket to judge.
    if (IsReleasingResources() || !pData || iLength < 0)
    {
        if (pPacket)
            pPacket->Return();
        return;
    }

    // The lookup goes by the receiving endpoint and the sender's address and port, not by the
    // content, so it can run before parsing. The context stays null for an unknown sender, and the
    // handlers then choose between a new session, a reply and silence.
    CMessagingConnectionContext* pContext = nullptr;
    if (m_pConnectionsSet)
        m_pConnectionsSet->FindContextForDatagram(pProvider, pReceiver ? pReceiver->GetInterfaceName() : nullptr,
                                                  pReceiver ? pReceiver->GetLocalAddress() : nullptr, szSender,
                                                  iSenderPort, iLength, &pContext);

    // Only a datagram that came without a lent buffer can get here with no packet. The recovery
    // disconnects clients, and it runs before the context's step lock is taken below, so this
    // function does not hold that lock meanwhile.
    if (!pPacket)
        pPacket = RecoverPacketAllocation(static_cast<const uint8_t*>(pData), iLength);
    if (!pPacket)
    {
        // The pool stays exhausted after the recovery: the datagram is lost.
        ReleaseSticky(&pContext);
        return;
    }

    // Saved before parsing, since ParsePacket replaces the type field once it has read the type
    // byte. LogInvalidDatagram needs the old value for datagrams that failed earlier than that.
    const uint32_t uiAllocationCode = pPacket->m_bptPacketType;
    const int iResult = pPacket->ParsePacket(pData, iLength);
    if (iResult == bppComplete)
    {
        // Held until all handlers are done, and they count on it: the token handling does not lock
        // again when the token belongs to this same context, and the traditional session handling
        // locks only a session it has created itself.
        if (pContext)
            pContext->m_mxStep.Lock();
        // True means that the packet is returned to the pool below. A handler that passes it to a
        // send sets this to false. A handler that reports false for "not mine" must leave it true
        // and the packet unchanged, because the next handler and the rejection still read it.
        bool bRelease = true;
        bool bHandled = ProcessStreamPacket(pReceiver, pProvider, szSender, iSenderPort, pContext, pPacket, &bRelease);
        if (!bHandled && pContext && !HasPacketStream(pContext))
            bHandled = ProcessContextPacket(pContext, pPacket, &bRelease);
        if (!bHandled)
        {
            // Also reached by links with a packet stream, which skip the type table above. A bare
            // bptLocation on such a link is no stream packet, is not offered to the table and is
            // unknown here too, so it is dropped without an answer; only a sender without a
            // context gets a rejection.
            bHandled = ProcessLegacyPacket(pReceiver, pProvider, szSender, iSenderPort, pContext, pPacket, &bRelease);
            if (!bHandled && !pContext)
                RejectInvalidContextPacket(pReceiver, szSender, iSenderPort,
                                           static_cast<int32_t>(pPacket->m_bptPacketType), iLength);
        }
        if (bRelease)
            pPacket->Return();
        // The lock is a member of the context, so it has to be unlocked before the reference is
        // given up below: that reference may be the last one.
        if (pContext)
            pContext->m_mxStep.Unlock();
        ReleaseSticky(&pContext);
        return;
    }

    // Not a binary packet. GPS tracker sentences are not read in this build,
    // so it is an invalid datagram.
    LogInvalidDatagram(szSender, iSenderPort, pPacket, uiAllocationCode, static_cast<const uint8_t*>(pData), iLength,
                       iResult);
    // Comes after the logging, which may still read the packet's type; once returned, the record
    // can be taken for another datagram.
    pPacket->Return();
    ReleaseSticky(&pContext);
}

// Makes room in an exhausted pool by disconnecting remote clients and collecting packets left
// behind, then tries the allocation once more. Returns null if nothing was freed or if the second
// try fails too, and the caller then gives up the datagram.
SBinaryPacketFields* CMessagingProtocolManagement::RecoverPacketAllocation(const uint8_t* pData, int iLength)
{
    TRACE_FRAME("MPM::RPA");
    // Asked once for both records, so a level changed during the recovery cannot leave a failure
    // in the log without its report.
    const bool bLogged = IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_ERROR);
    if (bLogged)
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Process Packet: binary pool allocation failure");
        AppendParameterElementInt(message, u"Length", iLength);
        // The type is the fourth byte, so a datagram needs at least 4 bytes to have one. It is
        // logged as a signed number: a byte of 200 appears as -56.
        if (iLength > 3)
            AppendParameterElementInt(message, u"Type", static_cast<int8_t>(pData[3]));
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_ERROR);
    }
    // The pool is written to the log once per run: a pool that stays short
    // would otherwise fill the log with the same table.
    if (m_bPoolDumpPending.exchange(false))
    {
        // Covers the dump only. The block ends before the disconnecting and the new allocation,
        // which therefore run without this lock held here.
        CMutualExclusionLock lock(m_PacketLock);
        if (m_pPacketPool)
            m_pPacketPool->DumpToLog(m_pLogger);
    }
    const int32_t iDisconnected = DisconnectRemoteClients();
    const int32_t iReturned = ReturnLeftPackets();
    SBinaryPacketFields* pPacket = nullptr;
    // One freed client or packet is reason enough to try again: 3 disconnected and 0 returned make
    // 3, so the allocation runs. With 0 and 0 the pool is as short as before, and the result stays
    // null.
    if (iDisconnected + iReturned > 0)
        pPacket = AllocateBinaryPacket(pacDatagram);
    if (bLogged)
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Packet allocation error recovery report");
        AppendParameterElementInt(message, u"Disconnected", iDisconnected);
        AppendParameterElementInt(message, u"Recovered", iReturned);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_ERROR);
    }
    return pPacket;
}

void CMessagingProtocolManagement::LogInvalidDatagram(const char* szSender, int32_t iSenderPort,
                                                      const SBinaryPacketFields* pPacket, uint32_t uiAllocationCode,
                                                      const uint8_t* pData, int iLength, int iResult)
{
    TRACE_FRAME("MPM::LID");
    // The level is tested before the limiter is asked, so records that would not be written anyway
    // do not use up the allowance.
    if (!IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        return;
    int32_t iLeftOut = 0;
    if (!m_InvalidPacketLog.Admit(m_iInvalidPacketLogs.load(std::memory_order_relaxed), NowMicroseconds(), &iLeftOut))
        return;
    // The type byte was read when the magic matched; otherwise the packet
    // still carries the code it was taken with.
    const uint32_t uiType = (iResult == bppTooShort || iResult == bppBadMagic) ? uiAllocationCode
                                                                               : pPacket->m_bptPacketType;
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Invalid packet received");
    AppendParameterElementText(message, u"Sender address", szSender);
    AppendParameterElementInt(message, u"Sender port", iSenderPort);
    AppendParameterElementInt(message, u"Type", static_cast<int32_t>(uiType));
    AppendParameterElementInt(message, u"Size", iLength);
    AppendParameterElementInt(message, u"Error", iResult);
    // A datagram of 40 bytes is logged with its content, one of 41 bytes only with its size, which
    // keeps a single record short.
    if (iLength <= MAX_LOGGED_DATAGRAM_BYTES)
    {
        std::string hex;
        BytesToHexString(pData, iLength, 1, hex);
        AppendParameterElementText(message, u"Buffer", hex.c_str());
    }
    // Written only when the limiter reports records held back, so that a reader of the log can
    // tell a quiet time from a capped one.
    if (iLeftOut > 0)
        AppendParameterElementInt(message, u"Left out", iLeftOut);
    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
}

// Lends the buffer of a pool packet to an endpoint, which can then receive straight into it. The
// returned packet comes back as pReturnable in ProcessPacket, and that call gives it to the pool.
// The two outputs are written only on success, so after a null result the caller must not read
// them.
IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(void** ppBuffer, int* piSize)
{
    TRACE_FRAME("MPM::APB");
    if (!ppBuffer || !piSize || IsReleasingResources())
        return nullptr;
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(pacDatagramEndpointBuffer);
    if (!pPacket)
        return nullptr;
    uint8_t* pBuffer = pPacket->m_OwnBuffer.GetData();
    // The size has 64 bits but the output is an int, so it is limited to 0x7FFFFFFF below. Without
    // the limit a size of 3221225472 would come out as -1073741824.
    const uint64_t ullSize = pPacket->m_OwnBuffer.GetSize();
    if (!pBuffer || ullSize == 0)
    {
        // A packet without a usable buffer is returned at once: the endpoint gets null and so has
        // nothing it could give back later.
        pPacket->Return();
        return nullptr;
    }
    *ppBuffer = pBuffer;
    *piSize = static_cast<int>(std::min<uint64_t>(ullSize, 0x7FFFFFFF));
    return pPacket;
}

// A link made for a datagram sender counts as unconfirmed until its peer
// acknowledges a server packet or quotes its token; at the caps the oldest
// unconfirmed links end.
void CMessagingProtocolManagement::EvictUnconfirmedSessions(CMessagingConnectionContext* pNew,
                                                            const char* szSenderAddress)
{
    TRACE_FRAME("MPM::EUS");
    // Filled by the set of unconfirmed sessions with the links that must go to make room. Each
    // entry comes with a reference that the loop releases, so an entry must not be skipped.
    std::vector<CMessagingConnectionContext*> evicted;
    // Both callers get here only for a sender without a context, and before they lock the new one.
    // No step lock is therefore held by this thread while the old links are disconnected below.
    m_UnconfirmedSessions.Add(pNew, szSenderAddress ? szSenderAddress : "", evicted);
    for (CMessagingConnectionContext* pOld : evicted)
    {
        // Out of the set first: the ending link then has no indexes of its
        // own to redo before the set drops them anyway.
        pOld->SkipFarewellUnlessConfirmed();
        if (m_pConnectionsSet)
            m_pConnectionsSet->DisconnectIfMember(pOld);
        // Runs whether or not the link was still in the set, so a link that has already left it is
        // ended as well.
        pOld->Disconnect();
        pOld->Release();
    }
}

// Called by ProcessPacket with the context's step lock held. Where it is true, packets outside the
// stream are not offered to ProcessContextPacket.
bool CMessagingProtocolManagement::HasPacketStream(CMessagingConnectionContext* pContext)
{
    return pContext && pContext->m_pbpsPacketStream != nullptr;
}

// Makes the server side of a datagram link and puts it into the connections set. The caller
// receives a reference that it must release. Null means there is no set or receiver, the address
// is at its cap, memory ran out, or no sender could be set up; in each of these cases nothing has
// been added to the set.
CMessagingConnectionContext* CMessagingProtocolManagement::CreateDatagramContext(
    IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
    int32_t iSenderPort, int32_t iFormat)
{
    TRACE_FRAME("MPM::CDC");
    if (!m_pConnectionsSet || !pReceiver)
        return nullptr;
    // Read once, so the cap tested below and the limits given to the context come from the same
    // settings.
    const SHubLinkLimits limits = GetLinkLimits();
    // Datagram senders choose their source address freely: contexts made
    // for them count against the same per-address cap as accepted links.
    // The count and the joining are one step: two polling threads must not
    // both pass the cap with the last free place.
    CMutualExclusionLock creationLock(m_ContextCreationLock);
    // The creation lock is held from here until the function returns, AddContext included. With a
    // cap of 10 and 9 links present, a second thread has to wait and then counts 10.
    if (!m_pConnectionsSet->AdmitAcceptedLink(szSenderAddress, limits.m_iUnfinishedLinksPerAddress, m_pLogger))
        return nullptr;
    // The nothrow form gives null when memory runs out; the plain form would throw and pass by the
    // check below.
    CMessagingConnectionContext* pContext = new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    if (!pContext)
    {
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_ERROR, u"Context Allocation Failure");
        return nullptr;
    }
    // This reference goes to the caller on success. If the sender cannot be set up, it is released
    // here, and as the context has not joined the set yet, nothing else has to be undone.
    pContext->AddRef();
    SConnectionContextLimits contextLimits = ContextLimitsOf(limits);
    contextLimits.m_uiMaxDatagramMessage = static_cast<uint32_t>(limits.m_iMaxDatagramMessageBytes);
    contextLimits.m_uiMaxDatagramInflated = static_cast<uint32_t>(limits.m_iMaxDatagramInflatedBytes);
    // The lower bound is applied before the cast. A threshold of 0 gives a window of 1, and so
    // does -1, which as an unsigned number would otherwise become 4294967295.
    contextLimits.m_uiStreamWindow = static_cast<uint32_t>(std::max(1, m_iPacketsThreshold.load()));
    pContext->SetLimits(contextLimits);
    pContext->StartUDPConnectionProtocol(this, true, szSenderAddress, szSenderAddress, iSenderPort, m_pLogger,
                                         pProvider, iFormat);
    // The local address, the interface and the sender all come from the endpoint that received the
    // datagram, so the link answers from the place its peer has written to.
    pContext->SetLocalPacketAddress(pReceiver->GetLocalAddress(), pReceiver->GetPort());
    if (const char16_t* wszInterface = pReceiver->GetInterfaceName())
        pContext->m_wszLocalInterface = wszInterface;
    if (!pContext->InitializeNewPacketSender(pReceiver->CreateSender()))
    {
        pContext->Release();
        return nullptr;
    }
    pContext->SetDisconnectionTime(m_iDisconnectionTime.load(), true);
    // The last step on purpose: from here on other threads can find the context, so its limits,
    // protocol, sender and disconnection time have to be set already.
    m_pConnectionsSet->AddContext(pContext);
    return pContext;
}

// Each kind of record has a limiter of its own under one common cap, so many unknown tokens do not
// use up the records of session beginnings. The count of left-out records is set to zero first and
// can be read after a refusal too.
bool CMessagingProtocolManagement::AdmitUnconfirmedSessionRecord(int32_t iKind, int32_t* piLeftOut)
{
    TRACE_FRAME("MPM::AUSR");
    *piLeftOut = 0;
    // The kind is an index into the limiters, so values outside 0 to usrCount - 1 are refused
    // before the array is touched.
    if (iKind < 0 || iKind >= usrCount)
        return false;
    return m_UnconfirmedSessionLogs[iKind].Admit(m_iUnconfirmedSessionLogs.load(std::memory_order_relaxed),
                                                 NowMicroseconds(), piLeftOut);
}

void CMessagingProtocolManagement::LogContextEvent(const char16_t* wszText, const char* szAddress, int32_t iPort,
                                                   bool bUnconfirmed)
{
    TRACE_FRAME("MPM::LCE");
    if (!IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_STATUS))
        return;
    int32_t iLeftOut = 0;
    // Only events of unconfirmed senders ask the limiter. For the others iLeftOut stays 0, and the
    // record has no "Left out" element.
    if (bUnconfirmed && !AdmitUnconfirmedSessionRecord(usrSessionBeginning, &iLeftOut))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementText(message, u"Remote Address", szAddress ? szAddress : "");
    AppendParameterElementInt(message, u"Remote Port", iPort);
    if (iLeftOut > 0)
        AppendParameterElementInt(message, u"Left out", iLeftOut);
    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_STATUS);
}

// Handles all stream packet types and returns true for each of them, also when the packet is
// dropped. False means only that the type is not a stream type, so the later handlers do not see a
// stream packet that was refused here.
bool CMessagingProtocolManagement::ProcessStreamPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSenderAddress, int32_t iSenderPort,
                                                       CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool* pbRelease)
{
    TRACE_FRAME("MPM::PSP");
    const uint32_t uiType = pPacket->m_bptPacketType;
    if (!IsStreamPacketType(uiType))
        return false;
    // A known link takes its stream packets itself, whatever their type. Its step lock is already
    // held by ProcessPacket.
    if (pContext)
    {
        pContext->HandleControlPacket(pPacket, pbRelease);
        return true;
    }
    // A reset from an unknown sender is dropped and not answered with another one; otherwise two
    // servers that do not know each other's session could send resets back and forth without end.
    if (uiType == bptStreamReset)
        return true;
    if (uiType == bptStreamClientStart)
    {
        CMessagingConnectionContext* pNew =
            CreateDatagramContext(pReceiver, pProvider, szSenderAddress, iSenderPort, cfUnknown);
        if (!pNew)
            return true;
        // Done after the new context has joined the set and before its lock is taken, so older
        // links are ended without holding the new one.
        EvictUnconfirmedSessions(pNew, szSenderAddress);
        LogContextEvent(u"Binary Packet Stream Session Beginning", szSenderAddress, iSenderPort, true);
        {
            // The context is in the connections set by now and other threads can reach it, so its
            // first packet needs the step lock like any later one. The block ends before the
            // Release, so the lock is let go while the reference still keeps the context alive.
            CMutualExclusionLock lock(pNew->m_mxStep);
            pNew->HandleControlPacket(pPacket, pbRelease);
        }
        pNew->Release();
        return true;
    }
    if (!AdmitReplyToSender(szSenderAddress))
        return true;
    // A stream packet of a session this server does not know: the reset
    // tells the sender to start over.
    const uint8_t bySession = pPacket->m_bySession;
    // The received packet is turned into its own answer: it gets the reset type and an empty
    // payload and route, but keeps the session byte of the sender. CreatePacketFromInfo then
    // builds new bytes from these fields. The original type remains in uiType for the record.
    pPacket->m_bptPacketType = bptStreamReset;
    pPacket->m_bySession = bySession;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_Route.Clear();
    const bool bMade = pPacket->CreatePacketFromInfo();
    const bool bLog = IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING);
    if (bLog)
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, bMade ? u"Sending packet stream reset due to missing context"
                                            : u"Stream reset packet creation failure");
        AppendParameterElementInt(message, u"Original-Type", static_cast<int32_t>(uiType));
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    // The release flag has not been touched on this path, so ProcessPacket returns the packet to
    // the pool after this send.
    if (bMade)
        SendThroughReceiver(pReceiver, szSenderAddress, iSenderPort, pPacket->m_pPacketBuffer,
                            pPacket->m_iPacketLength);
    return true;
}

// Accepts a packet that names either the link's own set ID or a device validated for this link.
// The context is read without a test, so it must not be null.
bool CMessagingProtocolManagement::IsSelfOrDevice(int32_t iDeviceID, CMessagingConnectionContext* pContext)
{
    return iDeviceID == pContext->m_iSetID || ValidateContextForDevice(iDeviceID, pContext);
}

// Sends the packet one hop further. The first entry of the route names the monitor channel to use
// and is taken off before sending. Returns false when the route is empty, the channel is not
// found, the packet cannot be built or the send reports failure.
bool CMessagingProtocolManagement::RelayAlongRoute(SBinaryPacketFields* pPacket, bool* pbRelease, bool bLogFailures)
{
    TRACE_FRAME("MPM::RAR");
    if (pPacket->m_Route.GetCount() <= 0)
        return false;
    // With a route of 7, 12 the packet goes to monitor channel 7 and carries only 12 onwards. With
    // a route of just 7 it arrives there with an empty route.
    const int32_t iMonitorID = static_cast<int32_t>(pPacket->m_Route[0]);
    CMonitorChannel* pChannel = nullptr;
    if (!m_pMonitorChannels || !m_pMonitorChannels->FindMonitorChannel(iMonitorID, &pChannel))
    {
        if (bLogFailures && IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Failed to find monitor channel for device file block");
            AppendParameterElementInt(message, u"Monitor-ID", iMonitorID);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    // The remainder is built in a separate route because its values are read from the route that
    // is about to be replaced.
    SPacketRoute rest;
    rest.Assign(pPacket->m_Route.GetValues() + 1, pPacket->m_Route.GetCount() - 1);
    pPacket->m_Route = rest;
    bool bSent = false;
    // The bytes have to be built anew after the route has changed, or the packet would still carry
    // the hop just used. If that fails, the packet is not kept, and the caller returns it to the
    // pool.
    if (pPacket->CreatePacketFromInfo())
    {
        pPacket->m_bSending.store(true, std::memory_order_release);
        // One transport is announced before the packet is handed over, since the send may already
        // complete while SendPacketToMonitorChannel is running.
        pPacket->m_iPendingTransports.store(1, std::memory_order_release);
        KeepPacket(pPacket, pbRelease);
        bSent = SendPacketToMonitorChannel(pChannel, pPacket);
    }
    else if (bLogFailures)
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_ERROR, u"Failed to create packet for device file block!");
    // Matches the reference that FindMonitorChannel gave with the channel; it is released whether
    // or not the packet was built and sent.
    pChannel->Release();
    return bSent;
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket, bool* pbRelease)
{
    TRACE_FRAME("MPM::PCP");
    // The result says whether the type is known here, not whether the packet was accepted. A
    // packet for a foreign device or with unreadable content also ends with true, so that it is
    // dropped quietly and not passed on. The cases check and read first and keep the packet last,
    // so a refused one simply goes back to the pool.
    if (!pContext || !pPacket || !pbRelease || IsReleasingResources())
        return false;
    const uint32_t ebptType = pPacket->m_bptPacketType;
    TRACE_WATCH(ebptType);
    // This is the ID the sender has written into the packet and proves nothing yet; cases that act
    // for a device compare it with what the link may speak for.
    const int32_t iDeviceID = pPacket->m_iDeviceID;
    const bool bToDevice = (pPacket->m_uiFlags & MEDIA_FLAG_TO_DEVICE) != 0;
    switch (ebptType)
    {
    case bptVideo:
    case bptAudio:
    case bptECGStream:
    case bptDiagnosticStream:
    case bptTemperature:
    case bptSerialPort: HandleBinaryMediaPacket(pContext, pPacket, pbRelease); return true;
    case bptEthernet:
        // Ethernet packets use one type for both directions. Without the flag the packet comes
        // from a device and is treated as media; with it the packet falls through to the output
        // types and needs control of the device.
        if (!bToDevice)
        {
            HandleBinaryMediaPacket(pContext, pPacket, pbRelease);
            return true;
        }
        [[fallthrough]];
    case bptAudioOut:
    case bptVideoOut:
    case bptSerialPortOut:
    {
        // Output media travels to a device only when a viewer addressed it
        // there and may control the device.
        if (!bToDevice || !HasDeviceAccess(iDeviceID, pContext, 6))
            return true;
        SMediaPacketInfo info;
        if (!pPacket->GetMediaPacketInfo(info))
            return true;
        // Kept only after access and content are checked, and before routing: once it is routed, a
        // finished send may already have returned it to the pool.
        KeepPacket(pPacket, pbRelease);
        RouteDevicePortPacket(info, pPacket);
        return true;
    }
    case bptPlainValue:
    case bptSecondPlainValue:
    case bptFlagsAndWords:
    // Known types that need no action. Returning true keeps them from the later handlers.
    case bptKeepAlive: return true;
    case bptPlaybackVideo:
    case bptPlaybackAudio:
    case bptPlaybackEndOfStream:
    {
        // The source is decided by the link and not by the packet: 2 if the ID is the link's own
        // set ID, 1 if it is a device of the link. The set ID is tested first and wins if both
        // hold.
        uint8_t bySource = 0;
        if (iDeviceID == pContext->m_iSetID)
            bySource = 2;
        else if (ValidateContextForDevice(iDeviceID, pContext))
            bySource = 1;
        else
            return true;
        SPlaybackPacketInfo info;
        if (!pPacket->GetPlaybackPacketInfo(info))
            return true;
        // Set after GetPlaybackPacketInfo has filled the structure, so that the value found from
        // the link is the one that counts.
        info.m_bySource = bySource;
        SendPlaybackPacket(info, pPacket, pbRelease);
        return true;
    }
    case bptKeepAliveRequest: pContext->HandleKeepAliveRequest(); return true;
    case bptNodeFileBlock:
    case bptDownloadAgentToken:
        // Blocks and tokens of download agents: this build runs no download
        // agents, so no agent of the token belongs to the link.
        return true;
    case bptDeviceFileBlock:
    case bptDownloadAgentPacket:
    case bptSecondDownloadAgentPacket:
        // Of the three types here, only bptDeviceFileBlock has its relay failures logged; the
        // other two are dropped without a record.
        if (!IsSelfOrDevice(iDeviceID, pContext))
            return true;
        // With an empty route the packet is for a download agent of this
        // server (none runs in this build); otherwise it travels on.
        if (pPacket->m_Route.GetCount() > 0)
            RelayAlongRoute(pPacket, pbRelease, ebptType == bptDeviceFileBlock);
        return true;
    case bptLocation:
    case bptTimedLocation:
    case bptTimedLocationWithValue:
    {
        // ValidateContextForDevice without its call: fixes are what devices
        // send most.
        if (!IsOwnLinkOfDevice(m_pDeviceChannels, m_pDeviceHandlers, iDeviceID, pContext))
            return true;
        SLocationFix fix;
        pPacket->GetLocationFix(fix);
        // Without a viewer's channel the packet has nowhere to travel: it is
        // not completed as a send, the caller returns it to the pool.
        const bool bRelayed = m_pMonitorChannels && m_pMonitorChannels->GetCount() > 0;
        if (bRelayed)
            KeepPacket(pPacket, pbRelease);
        // The fix is passed as values of its own, so it is processed also when no viewer is
        // connected and the packet itself is not passed along.
        DistributeDeviceLocation(fix, bRelayed ? pPacket : nullptr, true);
        return true;
    }
    case bptDeviceByteValue:
        if (!ValidateContextForDevice(iDeviceID, pContext))
            return true;
        KeepPacket(pPacket, pbRelease);
        HandleDeviceByteValue(pPacket, true);
        return true;
    case bptPing:
        // A fresh token with no device information waiting: the same packet
        // goes back as the pong.
        if (pContext->HandlePing(pPacket->m_uiToken))
        {
            // Only the type changes and the token stays, so the peer can match the pong to its
            // ping. The bytes are rebuilt afterwards because they still hold the ping.
            pPacket->m_bptPacketType = bptPong;
            if (pPacket->CreatePacketFromInfo())
            {
                KeepPacket(pPacket, pbRelease);
                pPacket->m_iPendingTransports.store(1, std::memory_order_release);
                // The send path completes the packet also when it fails.
                pContext->SendPacketWithHandler(pPacket, pPacket, false);
            }
        }
        return true;
    case bptPong: pContext->HandlePong(pPacket->m_uiToken); return true;
    case bptDeviceValue:
        if (!ValidateContextForDevice(iDeviceID, pContext))
            return true;
        KeepPacket(pPacket, pbRelease);
        HandleDeviceValue(iDeviceID, static_cast<int32_t>(pPacket->m_uiValue), pPacket, true);
        return true;
    case bptDeviceStatusValue:
    {
        SDeviceStatusValue value;
        // The order matters: the content is read only once the link is known to speak for the
        // device, and the packet is kept only when both tests succeed.
        if (!ValidateContextForDevice(iDeviceID, pContext) || !pPacket->GetDeviceStatusValue(value))
            return true;
        KeepPacket(pPacket, pbRelease);
        HandleDeviceStatusValue(value, pPacket, true);
        return true;
    }
    case bptSecondDeviceValue:
        if (!ValidateContextForDevice(iDeviceID, pContext))
            return true;
        if (m_pMonitorHandlers)
            m_pMonitorHandlers->BroadcastPacketType31(iDeviceID, static_cast<int32_t>(pPacket->m_uiValue));
        KeepPacket(pPacket, pbRelease);
        DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, 27, true);
        return true;
    case bptPlaybackList:
    {
        // The same two sources as for playback packets, but here the packet names its source and
        // the link has to fit: 1 needs a device of this link, 2 needs the link's own set ID. Any
        // other value is dropped.
        if (pPacket->m_cSource == 1)
        {
            if (!ValidateContextForDevice(iDeviceID, pContext))
                return true;
        }
        else if (pPacket->m_cSource != 2 || iDeviceID != pContext->m_iSetID)
            return true;
        SPlaybackListInfo info;
        if (!pPacket->GetPlaybackListInfo(info))
            return true;
        SendPlaybackList(info, pPacket, pbRelease);
        return true;
    }
    case bptFileBlockRequest:
    case bptFileBlockAcknowledgement:
    case bptFileBlockMultiAcknowledgement: HandleDownloadFileBlockRequestPacket(pPacket, pContext); return true;
    case bptDeviceChannelValues:
        // UpdateDeviceChannelRates is the gate of this case, in place of the device validation
        // used by its neighbours: when it returns false, the packet goes no further.
        if (!UpdateDeviceChannelRates(pContext, pPacket))
            return true;
        // The handlers read the packet itself, so they come before the distribution below, after
        // which it may already be back in the pool.
        if (m_pMonitorHandlers)
            m_pMonitorHandlers->BroadcastBinaryPacket(*pPacket, 0, 0);
        KeepPacket(pPacket, pbRelease);
        DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, 1, true);
        return true;
    case bptDeviceRecord:
    {
        SDeviceRecordInfo record;
        if (!ValidateContextForDevice(iDeviceID, pContext) || !pPacket->GetDeviceRecordInfo(record))
            return true;
        KeepPacket(pPacket, pbRelease);
        if (m_pMonitorHandlers)
            m_pMonitorHandlers->BroadcastPacketType36(record);
        DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, 24, true);
        return true;
    }
    case bptResendRequest:
    {
        if (!HasDeviceAccess(iDeviceID, pContext, 5))
            return true;
        IScheduler* pSending = GetSendingScheduler();
        // Kept before scheduling, because the task may run on another thread before Schedule
        // returns. If there is no scheduler or task, or the scheduling fails, nobody else will
        // return the packet, so the release flag is set back to true.
        KeepPacket(pPacket, pbRelease);
        if (!pSending || !m_pResendTask ||
            !pSending->Schedule(0, "resend missing packets", m_pResendTask, nullptr, nullptr, pPacket,
                                pContext->m_iSetID))
            *pbRelease = true;
        return true;
    }
    case bptDeviceNotice:
        if (!ValidateContextForDevice(iDeviceID, pContext))
            return true;
        KeepPacket(pPacket, pbRelease);
        HandleDeviceNotice(iDeviceID, pPacket, true);
        return true;
    case bptDeviceChannelPair:
    {
        SDeviceChannelPair pair;
        if (!ValidateContextForDevice(iDeviceID, pContext) || !pPacket->GetDeviceChannelPair(pair))
            return true;
        KeepPacket(pPacket, pbRelease);
        if (m_pMonitorHandlers)
            m_pMonitorHandlers->BroadcastPacketType51(pair);
        DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, 30, true);
        return true;
    }
    case bptDataToDevice:
        // The sender needs a monitor channel besides the right to control the device: its ID is
        // pushed onto the route for the answer, and with an ID of 0 there would be nowhere to send
        // that answer.
        if (!HasDeviceAccess(iDeviceID, pContext, 6) || pContext->m_iMonitorChannelID == 0)
            return true;
        // The device's answer finds its way back along the route.
        if (!pPacket->m_Route.Push(static_cast<uint32_t>(pContext->m_iMonitorChannelID)))
            return true;
        // The route has changed since parsing, so the packet is no longer marked complete. The
        // release flag is set directly here, without KeepPacket, and goes back to true if
        // SendPacketToDevice does not take the packet.
        pPacket->m_bComplete = false;
        *pbRelease = false;
        if (!SendPacketToDevice(pPacket))
            *pbRelease = true;
        return true;
    case bptDataToMonitors:
        if (!ValidateContextForDevice(iDeviceID, pContext))
            return true;
        SendDevicePacketToMonitors(pPacket, pbRelease);
        return true;
    // The only false for a packet that was looked at: it lets ProcessLegacyPacket try the type
    // next.
    default: return false;
    }
}

// Follows the same rule as the other handlers: true for each type it knows, even if the packet was
// ignored, and false to leave the decision to ProcessPacket. The context may be null here, so each
// case has to work without one.
bool CMessagingProtocolManagement::ProcessLegacyPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSenderAddress, int32_t iSenderPort,
                                                       CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool* pbRelease)
{
    TRACE_FRAME("MPM::PLP");
    const uint32_t bptPacketType = pPacket->m_bptPacketType;
    TRACE_WATCH(bptPacketType);
    switch (bptPacketType)
    {
    case bptConnectionToken: HandleConnectionTokenPacket(pReceiver, szSenderAddress, iSenderPort, pContext, pPacket);
        return true;
    case bptProbeReply: return true;
    case bptMessagePacket:
        // HandleCompressedMessagePacket also serves traditional datagram messages, which come with
        // flags and numbers. This type is handled as a message without them, so the fields are
        // cleared first.
        pPacket->m_uiFlags = 0;
        pPacket->m_uiSequence = 0;
        pPacket->m_uiAcknowledgeNumber = 0;
        if (pContext)
        {
            pContext->HandleCompressedMessagePacket(pPacket);
            return true;
        }
        LogReceivedStreamPacket(LOG_LEVEL_WARNING, u"Packet Message Ignored", szSenderAddress, iSenderPort, false);
        RejectInvalidContextPacket(pReceiver, szSenderAddress, iSenderPort, static_cast<int32_t>(bptPacketType),
                                   pPacket->m_iPacketLength);
        return true;
    case bptProbe:
    {
        // Probes are answered without any session, so the reply cap is the only limit on them.
        // Over the cap the probe counts as handled and is dropped.
        if (!AdmitReplyToSender(szSenderAddress))
            return true;
        // The reply is built in a local packet, so answering a probe takes no second record from
        // the pool.
        SBinaryPacketFields reply;
        reply.m_bptPacketType = bptProbeReply;
        reply.m_iPayloadLength = 0;
        if (reply.CreatePacketFromInfo())
            SendThroughReceiver(pReceiver, szSenderAddress, iSenderPort, reply.m_pPacketBuffer,
                                reply.m_iPacketLength);
        return true;
    }
    case bptDatagramMessage:
        HandleLegacySessionPacket(pReceiver, pProvider, szSenderAddress, iSenderPort, pContext, pPacket, pbRelease);
        return true;
    default: return false;
    }
}

// Joins a datagram address to an existing link whose token the packet quotes. The first valid
// token sets up the datagram side of a server link; later ones leave it as it is and are only
// answered.
void CMessagingProtocolManagement::HandleConnectionTokenPacket(IPacketsReceiver* pReceiver,
                                                               const char* szSenderAddress, int32_t iSenderPort,
                                                               CMessagingConnectionContext* pContext,
                                                               SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MPM::HCTP");
    // Comes back with a reference when the token is found, so every return after the null check
    // has to release it.
    CMessagingConnectionContext* pFound = nullptr;
    if (m_pConnectionsSet)
        m_pConnectionsSet->GetContextByToken(pPacket->m_uiConnectionToken, &pFound);
    if (!pFound)
    {
        // Anyone can send a token that matches no link: its records are
        // capped as those of unconfirmed sessions.
        int32_t iLeftOut = 0;
        if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING) &&
            AdmitUnconfirmedSessionRecord(usrUnknownToken, &iLeftOut))
        {
            // One admission covers both records of a rejected token, and only the first of them
            // carries the count of those left out.
            LogReceivedStreamPacket(LOG_LEVEL_WARNING, u"Connection token rejected", szSenderAddress, iSenderPort,
                                    false, iLeftOut);
            LogReceivedStreamPacket(LOG_LEVEL_WARNING, u"No context match for token", szSenderAddress, iSenderPort,
                                    false);
        }
        return;
    }
    LogReceivedStreamPacket(LOG_LEVEL_UNDEFINED, u"Connection token test packet received", szSenderAddress,
                            iSenderPort, true);
    // Quoting the link's token proves the sender gets what the server sends.
    pFound->ConfirmDatagramSession();
    // The peer proved it holds the token of its link: a separate datagram
    // context it had is superseded.
    if (pContext && pContext != pFound && pContext->m_iTransportKind == TRANSPORT_KIND_UDP && m_pConnectionsSet)
        m_pConnectionsSet->Disconnect(pContext);
    // The found link is changed under its own step lock, as its readers and
    // its periodic step change it. Another link's lock is held already when
    // the datagram came from a link of its own: then this one is only tried
    // for a while, so that two such waits cannot hold each other up.
    const bool bOwnLock = pFound != pContext;
    // If the token belongs to the context the datagram came from, ProcessPacket holds the lock
    // already and it is not taken again. With no context nothing is held, so the wait may be
    // endless. Otherwise it ends after 100 ms, and this token is neither exchanged nor answered.
    if (bOwnLock && !pFound->m_mxStep.Lock(pContext ? FOUND_LINK_LOCK_WAIT_MS : WAIT_INFINITE))
    {
        pFound->Release();
        return;
    }
    if (!pFound->m_bTokenExchanged)
    {
        pFound->m_bTokenExchanged = true;
        ++pFound->m_iDatagramsReceived;
        // Only a server link with a known receiving endpoint takes over the sender's address. On a
        // client link the token is marked as exchanged and its addresses stay as they were.
        if (pFound->m_bServerSide && pReceiver)
        {
            // Its datagram side is where this datagram came from and came
            // in: the sender's address and port, the receiving endpoint's
            // interface, address and socket.
            pFound->SetPacketAddress(szSenderAddress, iSenderPort, false);
            if (const char16_t* wszInterface = pReceiver->GetInterfaceName())
                pFound->m_wszLocalInterface = wszInterface;
            if (const char* szLocal = pReceiver->GetLocalAddress())
                pFound->m_szLocalPacketAddress = szLocal;
            pFound->InitializeNewPacketSender(pReceiver->CreateSender());
        }
        // The software-upgrade check for the peer comes with the upgrade
        // service; this build offers none.
    }
    // Sent for repeated tokens too and not just for the first, so a peer that missed the answer
    // gets another by sending its token again.
    if (pFound->m_bServerSide)
        pFound->SendConnectionTokenPacket();
    if (bOwnLock)
        pFound->m_mxStep.Unlock();
    pFound->Release();
}

void CMessagingProtocolManagement::HandleLegacySessionPacket(IPacketsReceiver* pReceiver,
                                                             INetworkConnectionsProvider* pProvider,
                                                             const char* szSenderAddress, int32_t iSenderPort,
                                                             CMessagingConnectionContext* pContext,
                                                             SBinaryPacketFields* pPacket, bool*)
{
    TRACE_FRAME("MPM::HLSP");
    const uint32_t uiFlags = pPacket->m_uiFlags;
    TRACE_WATCH(uiFlags);
    // The session the packet is for: the sender's own context, or one made below on a start. If it
    // is still null after the start handling, the packet belongs to no session.
    CMessagingConnectionContext* pSession = pContext;
    // Tells who cleans up. A session made here is referenced and locked by this function, which
    // must undo both; an existing one is locked and referenced by ProcessPacket and must be left
    // that way.
    bool bOwnNew = false;
    if (uiFlags & SESSION_FLAG_START)
    {
        // The legacy session has no secure layer: it is a plain link, refused
        // with the others when "kzt:Connections/kzt:Insecure" is off. Anyone
        // can send the start, so its record is capped as a session's.
        if (!m_bPlainLinksAllowed.load(std::memory_order_relaxed))
        {
            int32_t iLeftOut = 0;
            if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING) &&
                AdmitUnconfirmedSessionRecord(usrRefusedStart, &iLeftOut))
                LogReceivedStreamPacket(LOG_LEVEL_WARNING, u"Insecure packet connection ignored", szSenderAddress,
                                        iSenderPort, false, iLeftOut);
            return;
        }
        // A start from a known sender restarts its link in the same object. Indexes up to 1
        // qualify, so a link with index 2 ignores the start, and so does one whose termination
        // HandleContextTermination does not grant.
        if (pContext)
        {
            if (pContext->m_iConnectionIndex > MAX_RESTARTABLE_CONNECTION_INDEX || !HandleContextTermination(pContext))
                return;
            pContext->StartUDPConnectionProtocol(this, true, szSenderAddress, szSenderAddress, iSenderPort,
                                                 m_pLogger, pProvider, cfKztBinary);
            // Unlike a new context, which needs a receiver, a restarted one can get here without
            // it; it then keeps its local address, and no sender is passed on below.
            if (pReceiver)
            {
                pContext->SetLocalPacketAddress(pReceiver->GetLocalAddress(), pReceiver->GetPort());
                if (const char16_t* wszInterface = pReceiver->GetInterfaceName())
                    pContext->m_wszLocalInterface = wszInterface;
            }
            LogContextEvent(u"Traditional Packet Session Restarting", szSenderAddress, iSenderPort);
            if (!pContext->InitializeNewPacketSender(pReceiver ? pReceiver->CreateSender() : nullptr))
                return;
        }
        else
        {
            pSession = CreateDatagramContext(pReceiver, pProvider, szSenderAddress, iSenderPort, cfKztBinary);
            if (!pSession)
                return;
            bOwnNew = true;
            EvictUnconfirmedSessions(pSession, szSenderAddress);
            LogContextEvent(u"Traditional Packet Session Beginning", szSenderAddress, iSenderPort, true);
            // Locked only after the eviction, so that ending older links does not happen under
            // this lock. From here on each path has to reach the unlocking at the end.
            pSession->m_mxStep.Lock();
        }
    }

    if (pSession)
    {
        if (uiFlags & SESSION_FLAG_RESET)
            LogReceivedStreamPacket(LOG_LEVEL_WARNING, u"Reset packet received", szSenderAddress, iSenderPort, false);
        if (uiFlags & SESSION_FLAG_END)
            LogReceivedStreamPacket(LOG_LEVEL_WARNING, u"End Session packet received", szSenderAddress, iSenderPort,
                                    false);
        // A start does not end the handling: flags of 0x01 first create or restart the session,
        // then the same packet is handled as its first message. Flags of 0x02 or 0x10 skip the
        // message and go to the termination.
        if (!(uiFlags & (SESSION_FLAG_RESET | SESSION_FLAG_END)))
            pSession->HandleCompressedMessagePacket(pPacket);
        else if (HandleContextTermination(pSession))
        {
            // A server link leaves the set. A client link with a transport disconnects it once at
            // least 2 datagrams were sent, and with fewer it does nothing. A client link without a
            // transport clears its state and then starts its conversation again, in that order.
            if (pSession->m_bServerSide)
                m_pConnectionsSet->RemoveContext(pSession);
            else if (pSession->m_iDatagramsSent >= 2 && pSession->m_pconTransport)
                pSession->m_pconTransport->Disconnect();
            else if (!pSession->m_pconTransport)
            {
                pSession->ResetConnectionState();
                pSession->StartMessagingClientConversation();
            }
        }
        if (bOwnNew)
        {
            // Unlocked before the release, because the lock lies inside the session that the
            // release may destroy.
            pSession->m_mxStep.Unlock();
            pSession->Release();
        }
        return;
    }
    // A reset for an unknown session is not answered, so two sides without a session do not keep
    // rejecting each other. Any other packet tells its sender that the session is gone.
    if (!(uiFlags & SESSION_FLAG_RESET))
        RejectInvalidContextPacket(pReceiver, szSenderAddress, iSenderPort, static_cast<int32_t>(bptDatagramMessage),
                                   pPacket->m_iPacketLength);
}

// Tells a sender without a valid context to start over, by an empty datagram message with the
// reset flag. True means that the whole reset went out; false covers a reached cap, a packet that
// could not be built and a failed or partial send.
bool CMessagingProtocolManagement::RejectInvalidContextPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress,
                                                              int32_t iSenderPort, int32_t iType, int32_t iSize)
{
    TRACE_FRAME("MPM::RICP");
    if (!AdmitReplyToSender(szSenderAddress))
        return false;
    // Comes after the cap, so this record is limited together with the reply it describes.
    if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_UNDEFINED))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Invalid context packet rejection");
        AppendParameterElementText(message, u"Sender address", szSenderAddress ? szSenderAddress : "");
        AppendParameterElementInt(message, u"Sender port", iSenderPort);
        AppendParameterElementInt(message, u"Type", iType);
        AppendParameterElementInt(message, u"Size", iSize);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_UNDEFINED);
    }
    SBinaryPacketFields reset;
    if (!reset.SetDatagramMessage(nullptr, 0, SESSION_FLAG_RESET, 0, 0))
        return false;
    // Compares the bytes sent with the full length, so the -1 for a missing sender counts as a
    // failure like any short send.
    return SendThroughReceiver(pReceiver, szSenderAddress, iSenderPort, reset.m_pPacketBuffer,
                               reset.m_iPacketLength) == reset.m_iPacketLength;
}

// Handles a message that arrived for a known context by other means than a datagram, and chooses
// the reader by the first byte. Empty input or a missing context returns false without a record;
// an unknown first byte or a failed reader is logged below.
bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext,
                                                                const uint8_t* pData, int32_t iLength)
{
    TRACE_FRAME("MPM::PEBM");
    if (!pData || iLength < 1 || !pContext)
        return false;
    bool bResult = false;
    switch (pData[0])
    {
    case '<': bResult = pContext->HandleExternalXML(pData, iLength); break;
    case 'K':
    {
        // An exhausted pool is not recovered here as it is for datagrams: the message fails and is
        // logged. The packet is offered to the type table alone, so stream and traditional session
        // packets are not accepted on this way.
        SBinaryPacketFields* pPacket = AllocateBinaryPacket(pacExternalMessage);
        if (!pPacket)
            break;
        if (pPacket->ParsePacket(pData, iLength) == bppComplete)
        {
            // The same agreement as in ProcessPacket: the packet is returned here unless the
            // handler has passed it to a send. One that does not parse is returned directly.
            bool bRelease = true;
            bResult = ProcessContextPacket(pContext, pPacket, &bRelease);
            if (bRelease)
                pPacket->Return();
        }
        else
            pPacket->Return();
        break;
    }
    case 'x': bResult = pContext->HandleExternalCompressedMessage(pData, iLength); break;
    default: break;
    }
    if (!bResult && IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Failed to handle external binary message");
        AppendParameterElementInt(message, u"First-Char", pData[0]);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    return bResult;
}

// The common form of the records about a sender's packet. It asks no limiter itself: callers that
// need a cap ask first and pass the number of left-out records, which is written only when above
// 0.
void CMessagingProtocolManagement::LogReceivedStreamPacket(int32_t iLevel, const char16_t* wszText,
                                                           const char* szSenderAddress, int32_t iSenderPort,
                                                           bool bAcceptance, int32_t iLeftOut)
{
    TRACE_FRAME("MPM::LRSP");
    if (!IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    WideString wsAddress;
    Utf8ToUtf16String(szSenderAddress ? szSenderAddress : "", wsAddress);
    AppendParameterElementWString(message, u"Sender address", wsAddress);
    AppendParameterElementInt(message, u"Sender port", iSenderPort);
    AppendParameterElementBool(message, u"Acceptance", bAcceptance);
    if (iLeftOut > 0)
        AppendParameterElementInt(message, u"Left out", iLeftOut);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}
