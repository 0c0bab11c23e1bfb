// The send paths of a connection context: raw bytes, framed and compressed
// XML, framed binary packets, datagrams, WebSocket frames and the queued
// binary packet job.

#include "messaging/context/MessagingConnectionContext.h"

#include "documents/GZFile.h"
#include "documents/XMLRecords.h"
#include "foundation/ByteOrder.h"
#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/ConnectionContextHub.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint32_t PROVIDER_COPY_STREAM_SENDS = 0x01;
constexpr uint32_t PROVIDER_COPY_DATAGRAM_SENDS = 0x02;
constexpr int32_t SOURCE_STREAM_COPY = 2;
// A frame's header, the packet and its trailing buffers.
constexpr int MAX_FRAME_PIECES = 8;
[[maybe_unused]] constexpr int32_t SOURCE_DATAGRAM_COPY = 3;

// The last text a thread compressed for a framed link, and its frame.
struct SLastCompressed
{
    std::string m_Text;
    std::vector<uint8_t> m_Frame;
    int32_t m_iBody = 0;
    bool m_bInUse = false;
};
thread_local SLastCompressed t_LastCompressed;
// Longer texts are compressed for each send (rare, and not kept per thread).
constexpr int MAX_SHARED_COMPRESSION_TEXT = 64 * 1024;

struct SInUse
{
    explicit SInUse(SLastCompressed& last) : m_Last(last) { m_Last.m_bInUse = true; }
    ~SInUse() { m_Last.m_bInUse = false; }
    SLastCompressed& m_Last;
};

// The last text a thread put in a link's ring of sent messages: a message
// relayed to many viewers is cut and redacted once, and their rings share it.
struct SLastSentText
{
    std::string m_Source; // the text as given, cut to the ring's length
    std::shared_ptr<const std::string> m_pRedacted;
};
thread_local SLastSentText t_LastSentText;
constexpr size_t MAX_RING_TEXT = 4096;

std::shared_ptr<const std::string> SharedSentText(const char* szText, size_t uiLength)
{
    uiLength = std::min(uiLength, MAX_RING_TEXT);
    SLastSentText& last = t_LastSentText;
    if (last.m_pRedacted && last.m_Source.size() == uiLength && memcmp(last.m_Source.data(), szText, uiLength) == 0)
        return last.m_pRedacted;
    auto pText = std::make_shared<std::string>(szText, uiLength);
    RedactMessageSecrets(*pText);
    last.m_Source.assign(szText, uiLength);
    last.m_pRedacted = pText;
    return pText;
}

// The name of the first child of a rendered message and its "kzt:Type".
void DescribeMessage(const char* szText, size_t uiLength, WideString& wsName, WideString& wsType)
{
    TRACE_FRAME("MCC::DM");
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(szText, static_cast<int32_t>(uiLength));
    CXMLElement child = root.IsValid() ? root.GetFirstChild() : CXMLElement();
    if (!child.IsValid())
        return;
    child.GetName(wsName);
    child.GetAttribute(u"kzt:Type", wsType);
}
} // namespace

bool CMessagingConnectionContext::HandleData(const void* /*pData*/, int /*iLength*/, int /*iCompletionCode*/)
{
    TRACE_FRAME("MCC::HD");
    // The copied send is done: the copy may be reused.
    {
        CMutualExclusionLock lock(m_mxSender);
        m_iCurrentTransmissionSource = 0;
    }
    Release();
    return true;
}

bool CMessagingConnectionContext::SendMessage(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    TRACE_FRAME("MCC::SM");
    IInternetConnection* pTransport = TakeTransport();
    if (!pTransport)
        return false;
    const bool bSent = SendOnConnection(pTransport, pData, iLength, pHandler);
    pTransport->Release();
    return bSent;
}

bool CMessagingConnectionContext::SendOnConnection(IConnection* pTransport, const void* pData, int iLength,
                                                   IDataTransportHandler* pHandler)
{
    TRACE_FRAME("MCC::SOC");
    if (!pTransport || iLength < 0)
        return false;
    bool bCopied = false;
    if (iLength > 0 && !pHandler && (m_uiProviderFlags & PROVIDER_COPY_STREAM_SENDS))
    {
        CMutualExclusionLock lock(m_mxSender);
        if (m_iCurrentTransmissionSource != 0)
            return false;
        m_StreamCopy.assign(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iLength);
        m_iCurrentTransmissionSource = SOURCE_STREAM_COPY;
        AddRef();
        pHandler = this;
        pData = m_StreamCopy.data();
        bCopied = true;
    }
    m_bWritable = false;
    const int iAccepted = pTransport->Send(pData, iLength, pHandler);
    if (iAccepted == iLength)
    {
        NoteStreamSent(pTransport, iLength);
        return true;
    }
    if (bCopied && iAccepted == 0)
    {
        {
            CMutualExclusionLock lock(m_mxSender);
            m_iCurrentTransmissionSource = 0;
        }
        Release();
    }
    return false;
}

void CMessagingConnectionContext::NoteStreamSent(IConnection* pTransport, int iLength)
{
    // Counted without the lock; readers fold it into the counters.
    m_llUnfoldedSentBytes.fetch_add(iLength + 40, std::memory_order_relaxed);
    m_iUnfoldedSentPackets.fetch_add(1, std::memory_order_relaxed);
    m_iSecondsSinceSend = 0;
    // The system took it all and nothing waits behind it: the link is still
    // writable, and no writable event will come to say so.
    if (pTransport->GetCurrentWriteQueueLength() == 0)
        m_bWritable = true;
}

bool CMessagingConnectionContext::SendPacketIfReady(SBinaryPacketFields* pPacket, bool* pbSent)
{
    TRACE_FRAME("MCC::SPIR");
    *pbSent = false;
    if (!pPacket || !m_bDataDeliveryEnabled)
        return false;
    // Links other than a binary stream's take the general way.
    const bool bStream = (m_iProtocol == CONNECTION_PROTOCOL_TCP || m_iProtocol == CONNECTION_PROTOCOL_TCP_ANY) &&
                         m_cfConnectionFormat == cfKztBinary && !pPacket->m_bCompletionAfterTransport &&
                         !(m_uiProviderFlags & PROVIDER_COPY_STREAM_SENDS);
    if (!bStream)
    {
        if (!IsAvailableForFurtherData())
            return false;
        *pbSent = SendPacketWithHandler(pPacket, pPacket, false);
        return true;
    }
    if (m_iTCPNearState != 0 || m_iUDPNearState != 0 || m_bDevicesPending.load(std::memory_order_acquire))
        return false;
    IInternetConnection* pTransport = TakeTransport();
    STransportHold hold{pTransport};
    if (!pTransport)
    {
        *pbSent = SendPacketWithHandler(pPacket, pPacket, false);
        return true;
    }
    // A negative room is a transport without a queue limit.
    const int iSpace = pTransport->GetAvailableWriteQueueLength();
    if (iSpace >= 0 && iSpace <= MIN_ROOM_FOR_FURTHER_DATA)
        return false;
    // As SendPacketWithHandler: the packet completes itself, kept whole until
    // the transport tells it.
    const int iLength = pPacket->m_iPacketLength;
    const void* pBuffer = pPacket->m_pPacketBuffer;
    IDataTransportHandler* pKept = pPacket;
    bool bTold = false;
    const int iAccepted = SendFramedPacketOn(pTransport, pBuffer, iLength, nullptr, pPacket, pKept, &bTold);
    if (!bTold)
        pKept->HandleData(pBuffer, iAccepted, 0);
    *pbSent = iAccepted == iLength;
    return true;
}

bool CMessagingConnectionContext::SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler,
                                                        bool bResetIdle)
{
    TRACE_FRAME("MCC::SPWH");
    if (!pPacket)
        return false;
    int iAccepted = 0;
    bool bPassed = false;
    // The packet may be back in the pool once its handler is told.
    const int iLength = pPacket->m_iPacketLength;
    const void* pBuffer = pPacket->m_pPacketBuffer;
    // A link of either transport kind sends its packets as datagrams once
    // the peer proved its datagram side (the token exchange gave the link a
    // sender with a target), in frames until then.
    if (m_iProtocol == CONNECTION_PROTOCOL_TCP || m_iProtocol == CONNECTION_PROTOCOL_FCM ||
        (m_iProtocol == CONNECTION_PROTOCOL_TCP_ANY && !HasReadyPacketSender()))
    {
        bPassed = pPacket->m_bCompletionAfterTransport || (m_uiProviderFlags & PROVIDER_COPY_STREAM_SENDS);
        // A pooled packet that completes itself stays whole until it is
        // told: the transport may send it later (with the link's next frames)
        // and tells it once sent or copied.
        bool bTold = false;
        IDataTransportHandler* pKept =
            !bPassed && pHandler == static_cast<IDataTransportHandler*>(pPacket) ? pHandler : nullptr;
        iAccepted =
            SendFramedPacket(pBuffer, iLength, bPassed ? pHandler : nullptr, pPacket, pKept, &bTold);
        if (bTold)
            return iAccepted == iLength;
    }
    else
    {
        bPassed = pPacket->m_bCompletionAfterTransport || (m_uiProviderFlags & PROVIDER_COPY_DATAGRAM_SENDS);
        iAccepted = SendDatagram(pPacket->m_pPacketBuffer, pPacket->m_iPacketLength, bPassed ? pHandler : nullptr,
                                 bResetIdle);
    }
    if (!bPassed && pHandler)
        pHandler->HandleData(pBuffer, iAccepted, 0);
    return iAccepted == iLength;
}

int CMessagingConnectionContext::SendDatagram(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                              bool bResetIdle)
{
    TRACE_FRAME("MCC::SD");
    IPacketsSender* pSender = nullptr;
    {
        CMutualExclusionLock lock(m_mxSender);
        pSender = m_pdsSender;
        if (pSender)
            pSender->AddRef();
    }
    if (!pSender)
    {
        LogWithAddresses(LOG_LEVEL_WARNING, u"Packet sending failed - missing packet sender object!");
        if (pHandler)
            pHandler->HandleData(pData, 0, SEND_FAILED_NO_TRANSPORT);
        return 0;
    }
    const int iAccepted = pSender->Send(pData, iLength, pHandler);
    pSender->Release();
    if (iAccepted == iLength)
    {
        ++m_iDatagramsSent;
        CMutualExclusionLock lock(m_mxSentRecords);
        m_tcSent.Add(iLength + 28);
        if (bResetIdle)
            m_iSecondsSincePacket = 0;
    }
    return iAccepted;
}

bool CMessagingConnectionContext::SendSinglePacket(SBinaryPacketFields* pPacket, bool bResetIdle)
{
    TRACE_FRAME("MCC::SSP");
    if (!pPacket)
        return false;
    if (bResetIdle)
        m_iSecondsSincePacket = 0;
    pPacket->m_iPendingTransports.store(1);
    AddRef();
    if (!m_pschSending || !m_pschSending->Schedule(0, "send binary packet", &m_taskSendBinaryPacket, nullptr, nullptr,
                                                   pPacket, bResetIdle ? 1 : 0))
    {
        pPacket->m_uiPoolStatus.store(bpsSendOnce);
        pPacket->HandleData(pPacket->m_pPacketBuffer, 0, SEND_FAILED_NOT_SCHEDULED);
        Release();
        return false;
    }
    return true;
}

void CMessagingConnectionContext::RunSendBinaryPacket(IScheduler* /*pScheduler*/, void* pParameter, int32_t iValue,
                                                      bool* /*pbRearm*/)
{
    TRACE_FRAME("MCC::RSBP");
    SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    pPacket->m_uiPoolStatus.store(bpsSendOnce);
    SendPacketWithHandler(pPacket, pPacket, iValue != 0);
    Release();
}

void CMessagingConnectionContext::AbortSendBinaryPacket(IScheduler* /*pScheduler*/, void* pParameter,
                                                        int32_t /*iValue*/)
{
    TRACE_FRAME("MCC::ASBP");
    // Dropped before it went: the completion still comes, so a sender that
    // holds something for the packet (an agent its reference) lets it go.
    SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    pPacket->m_uiPoolStatus.store(bpsSendOnce);
    pPacket->HandleData(pPacket->m_pPacketBuffer, 0, SEND_COMPLETION_DROPPED_AT_CLOSE);
    Release();
}

void CMessagingConnectionContext::RemovePendingTasks()
{
    TRACE_FRAME("MCC::RPT");
    if (!m_pschSending)
        return;
    m_pschSending->RemoveTasks(&m_taskSendBinaryPacket, nullptr);
    m_pschSending->RemoveTasks(&m_taskStartConversation, nullptr);
    RemoveDatagramTasks();
}

void CMessagingConnectionContext::LogSent(const char* szText, size_t uiLength, bool bSent)
{
    TRACE_FRAME("MCC::LS");
    // A viewer that stays slow has message after message refused: the
    // first refusal after a message that went is logged, with the number
    // left unlogged before it.
    int32_t iUnlogged = 0;
    if (bSent)
        m_bSendRefusalLogged.store(false, std::memory_order_relaxed);
    else if (m_bSendRefusalLogged.exchange(true, std::memory_order_relaxed))
    {
        m_iUnloggedSendRefusals.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    else
        iUnlogged = m_iUnloggedSendRefusals.exchange(0, std::memory_order_relaxed);
    const int iLevel = bSent ? LOG_LEVEL_UNDEFINED : LOG_LEVEL_WARNING;
    if (!IsLogLevelEnabled(m_plogLogger, iLevel))
        return;
    WideString wsName;
    WideString wsType;
    DescribeMessage(szText, uiLength, wsName, wsType);
    SXMLLogMessage message;
    CreateTextLogMessage(message, ((bSent ? u"Sent: " : u"Failed to send: ") + wsName).c_str());
    if (!wsType.empty())
        AppendParameterElementWString(message, u"Type", wsType);
    AppendParameterElementText(message, u"Remote Address",
                               !m_szReliableName.empty() ? m_szReliableName.c_str() : m_szReliableAddress.c_str());
    if (iUnlogged > 0)
        AppendParameterElementInt(message, u"Earlier Refusals", iUnlogged);
    LogXMLElement(&message.m_Document, m_plogLogger, iLevel);
}

bool CMessagingConnectionContext::NoteMissingMediaStream(int32_t* piUnlogged)
{
    TRACE_FRAME("MCC::NMMS");
    constexpr int64_t MISSING_STREAM_LOG_MICROSECONDS = 10000000;
    const int64_t llNow = GetRawTicks();
    int64_t llLast = m_llMissingStreamLoggedAt.load(std::memory_order_relaxed);
    if ((llLast != 0 && llNow - llLast < MicrosecondsToTicks(MISSING_STREAM_LOG_MICROSECONDS)) ||
        !m_llMissingStreamLoggedAt.compare_exchange_strong(llLast, llNow != 0 ? llNow : 1, std::memory_order_relaxed))
    {
        m_iUnloggedMissingStreams.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (piUnlogged)
        *piUnlogged = m_iUnloggedMissingStreams.exchange(0, std::memory_order_relaxed);
    return true;
}

bool CMessagingConnectionContext::SendXMLTextByFormat(const char* szText, int iLength,
                                                      IDataTransportHandler* pHandler, int32_t iFlags)
{
    TRACE_FRAME("MCC::SXTBF");
    {
        std::shared_ptr<const std::string> pText = SharedSentText(szText, static_cast<size_t>(iLength));
        // Several threads send on one link (the hub's relay, the writable
        // event's device sets): the ring is changed under its own lock.
        CMutualExclusionLock lock(m_mxSentRecords);
        const int32_t iIndex = m_iSendIndex;
        m_arrLastSent[iIndex].swap(pText);
        m_auiLastSentSerial[iIndex] = static_cast<uint32_t>(m_iMessageSerial + 1);
        m_iSendIndex = (iIndex + 1) % SReceivedMessageRecord::LAST_MESSAGES;
        ++m_iSendCount;
        lock.Unlock(); // the text it replaced is let go outside the lock
    }
    switch (m_cfConnectionFormat)
    {
    case cfKztXml: return SendMessage(szText, iLength, pHandler);
    case cfKztBinary:
        // A datagram link without a packet stream numbers its messages in
        // the datagram message queue; with a stream the stream is the
        // link's transport and takes frames.
        if (m_iProtocol == CONNECTION_PROTOCOL_DATAGRAM && !m_pbpsPacketStream)
            return SendDatagramXMLMessage(szText, iLength, pHandler, iFlags);
        return SendCompressedXMLMessage(szText, iLength, pHandler);
    case cfFcm:
    case cfExternalMessaging: return SendCompressedXMLMessage(szText, iLength, pHandler);
    case cfWebSocket:
    {
        const bool bSent = SendWebSocketFrame(1, szText, static_cast<uint64_t>(iLength));
        if (pHandler)
            pHandler->HandleData(szText, iLength, bSent ? 0 : SEND_FAILED_BODY_REFUSED);
        return bSent;
    }
    default: return false;
    }
}

bool CMessagingConnectionContext::SendXMLMessage(const CXMLDocument& message, int32_t iFlags)
{
    TRACE_FRAME("MCC::SXM");
    std::string strText;
    if (!message.SaveToUtf8Text(strText))
        return false;
    const bool bSent = SendXMLTextByFormat(strText.data(), static_cast<int>(strText.size()), nullptr, iFlags);
    LogSent(strText.data(), strText.size(), bSent);
    return bSent;
}

bool CMessagingConnectionContext::SendXMLText(const char* szText, int iLength, IDataTransportHandler* pHandler,
                                              int32_t iFlags)
{
    TRACE_FRAME("MCC::SXT");
    if (!szText || iLength <= 0)
        return false;
    const bool bSent = SendXMLTextByFormat(szText, iLength, pHandler, iFlags);
    LogSent(szText, static_cast<size_t>(iLength), bSent);
    return bSent;
}

bool CMessagingConnectionContext::SendXMLTextMessages(const std::vector<std::string>& texts, int32_t iFlags)
{
    TRACE_FRAME("MCC::SXTM");
    for (const std::string& strText : texts)
    {
        const bool bSent = SendXMLTextByFormat(strText.data(), static_cast<int>(strText.size()), nullptr, iFlags);
        LogSent(strText.data(), strText.size(), bSent);
        if (!bSent)
            return false;
    }
    return true;
}

bool CMessagingConnectionContext::SendJSONOverWebSocket(const CJSONObjectPtr& value)
{
    TRACE_FRAME("MCC::SJOWS");
    if (m_cfConnectionFormat != cfWebSocket)
        return false;
    std::string strText;
    value.ToUtf8Text(strText);
    return SendWebSocketFrame(1, strText.data(), strText.size());
}

bool CMessagingConnectionContext::SendWebSocketAliveMessage()
{
    TRACE_FRAME("MCC::SWSAM");
    CJSONObjectPtr message;
    message.SetMemberString(u"MessageType", u"kzt:Alive");
    return SendJSONOverWebSocket(message);
}

bool CMessagingConnectionContext::SendOrBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    TRACE_FRAME("MCC::SOB");
    CSafeStreamBuffer* pBuffer = nullptr;
    {
        CMutualExclusionLock lock(m_mxTransport);
        pBuffer = m_pssbSendBuffer;
        if (pBuffer)
            pBuffer->AddRef();
    }
    if (!pBuffer)
        return SendMessage(pData, iLength, pHandler);
    struct SHold
    {
        CSafeStreamBuffer* m_p;
        ~SHold() { m_p->Release(); }
    } hold{pBuffer};
    if (!pBuffer->IsEnabled())
        return SendMessage(pData, iLength, pHandler);
    // Bytes go in whole or not at all: half a message would corrupt the
    // stream behind it.
    if (iLength < 0 || pBuffer->GetFreeSpace() < iLength)
        return false;
    if (pBuffer->Write(pData, iLength) != iLength)
        return false;
    if (pHandler)
        pHandler->HandleData(pData, iLength, 0);
    return true;
}

void CMessagingConnectionContext::SetSendBuffer(CSafeStreamBuffer* pBuffer)
{
    TRACE_FRAME("MCC::SSB");
    CSafeStreamBuffer* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_mxTransport);
        if (pBuffer == m_pssbSendBuffer)
            return;
        if (pBuffer)
            pBuffer->AddRef();
        pOld = m_pssbSendBuffer;
        m_pssbSendBuffer = pBuffer;
    }
    if (pOld)
        pOld->Release();
}

bool CMessagingConnectionContext::SendWebSocketFrame(int iOpcode, const void* pData, uint64_t ullLength)
{
    TRACE_FRAME("MCC::SWSF");
    if (ullLength > 0x7FFFFFF0ull)
        return false;
    // Header and payload go in one send: two sends could interleave with
    // another thread's frame.
    std::vector<uint8_t> frame;
    size_t uiHeader = 2;
    if (ullLength >= 65536)
        uiHeader = 10;
    else if (ullLength >= 126)
        uiHeader = 4;
    frame.resize(uiHeader + ullLength);
    frame[0] = static_cast<uint8_t>(0x80 | (iOpcode & 0x0F));
    if (uiHeader == 2)
        frame[1] = static_cast<uint8_t>(ullLength);
    else if (uiHeader == 4)
    {
        frame[1] = 126;
        frame[2] = static_cast<uint8_t>(ullLength >> 8);
        frame[3] = static_cast<uint8_t>(ullLength);
    }
    else
    {
        frame[1] = 127;
        for (int i = 0; i < 8; ++i)
            frame[2 + i] = static_cast<uint8_t>(ullLength >> (56 - 8 * i));
    }
    if (ullLength)
        memcpy(frame.data() + uiHeader, pData, ullLength);
    return SendMessage(frame.data(), static_cast<int>(frame.size()), nullptr);
}

bool CMessagingConnectionContext::SendCompressedXMLMessage(const char* szText, int iLength,
                                                           IDataTransportHandler* pHandler)
{
    TRACE_FRAME("MCC::SCXM");
    if (!szText || iLength <= 0 || iLength > 0x7FFFFF00)
        return false;
    // Compresses the text behind an 8-byte frame header's room; the body's
    // length, or the text as it is when compression fails.
    auto Compress = [&](std::vector<uint8_t>& buffer)
    {
        const size_t uiRoom = static_cast<size_t>(iLength) + 108;
        if (buffer.size() < uiRoom)
            buffer.resize(uiRoom);
        int32_t iBody = iLength + 100;
        const int32_t iResult = ZlibCompressBuffer(buffer.data() + 8, iBody, szText, iLength);
        if (iResult != 0)
        {
            if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_ERROR))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"Message compression failure");
                AppendParameterElementInt(message, u"Length", iLength);
                AppendParameterElementInt(message, u"Result", iResult);
                LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_ERROR);
            }
            memcpy(buffer.data() + 8, szText, static_cast<size_t>(iLength));
            iBody = iLength;
        }
        return iBody;
    };
    if (m_cfConnectionFormat == cfKztBinary && !pHandler && iLength <= MAX_SHARED_COMPRESSION_TEXT &&
        !t_LastCompressed.m_bInUse)
    {
        // A message relayed to many viewers is sent by one thread to each in
        // turn: it is compressed once, since the same text always gives the
        // same bytes. Nothing keeps the buffer after SendMessage returns (no
        // handler), and a send started from inside this one compresses anew.
        SLastCompressed& last = t_LastCompressed;
        SInUse inUse(last);
        if (last.m_Text.size() != static_cast<size_t>(iLength) ||
            memcmp(last.m_Text.data(), szText, static_cast<size_t>(iLength)) != 0)
        {
            last.m_Text.clear();
            last.m_iBody = Compress(last.m_Frame);
            memcpy(last.m_Frame.data(), BINARY_FRAME_MARKER, 4);
            WriteUInt32LE(static_cast<uint32_t>(last.m_iBody), last.m_Frame.data() + 4);
            last.m_Text.assign(szText, static_cast<size_t>(iLength));
        }
        return SendMessage(last.m_Frame.data(), last.m_iBody + 8, nullptr);
    }
    SReceivedMessageRecord& record = m_amrMessageRecords[0];
    CMutualExclusionLock lock(record.m_mxCompression);
    std::vector<uint8_t>& buffer = record.m_Compression;
    const int32_t iBody = Compress(buffer);
    switch (m_cfConnectionFormat)
    {
    case cfKztBinary:
        memcpy(buffer.data(), BINARY_FRAME_MARKER, 4);
        WriteUInt32LE(static_cast<uint32_t>(iBody), buffer.data() + 4);
        return SendMessage(buffer.data(), iBody + 8, pHandler);
    case cfFcm:
    {
        IConnectionContextHub* pHub = TakeHub();
        const bool bQueued = pHub && pHub->EnqueuePushDataMessage(this, buffer.data() + 8, iBody);
        if (pHub)
            pHub->Release();
        if (pHandler)
            pHandler->HandleData(szText, iLength, bQueued ? 0 : SEND_FAILED_BODY_REFUSED);
        return bQueued;
    }
    case cfExternalMessaging:
        // No external-messaging transport is installed by this system.
        if (pHandler)
            pHandler->HandleData(szText, iLength, SEND_FAILED_BODY_REFUSED);
        return false;
    default: return false;
    }
}

int CMessagingConnectionContext::SendFramedPacket(const void* pPacket, int iLength, IDataTransportHandler* pHandler,
                                                  ITrailingBuffersProvider* pTrailing, IDataTransportHandler* pKept,
                                                  bool* pbKeptTold)
{
    TRACE_FRAME("MCC::SFP");
    auto Fail = [&](int iCode)
    {
        if (pHandler)
            pHandler->HandleData(pPacket, 0, iCode);
        return 0;
    };
    if (!pPacket || iLength <= 0)
        return Fail(SEND_FAILED_NO_FRAMED_TRANSPORT);
    IInternetConnection* pTransport = nullptr;
    STransportHold hold{pTransport};
    if (m_iProtocol != CONNECTION_PROTOCOL_FCM)
    {
        pTransport = TakeTransport();
        if (!pTransport)
            return Fail(SEND_FAILED_NO_TRANSPORT);
    }
    return SendFramedPacketOn(pTransport, pPacket, iLength, pHandler, pTrailing, pKept, pbKeptTold);
}

int CMessagingConnectionContext::SendFramedPacketOn(IInternetConnection* pTransport, const void* pPacket, int iLength,
                                                    IDataTransportHandler* pHandler,
                                                    ITrailingBuffersProvider* pTrailing, IDataTransportHandler* pKept,
                                                    bool* pbKeptTold)
{
    TRACE_FRAME("MCC::SFPO");
    auto Fail = [&](int iCode)
    {
        if (pHandler)
            pHandler->HandleData(pPacket, 0, iCode);
        return 0;
    };
    if (pTransport && pTransport->GetConnectionStatus() != CONNECTION_STATUS_CONNECTED)
        return Fail(SEND_FAILED_NOT_CONNECTED);
    int64_t llBody = iLength;
    for (int i = 1; pTrailing; ++i)
    {
        const void* pData = nullptr;
        int iPart = 0;
        if (!pTrailing->GetTrailingBuffer(i, &pData, &iPart))
            break;
        llBody += std::max(iPart, 0);
    }
    if (llBody > 0x7FFFFF00)
        return Fail(SEND_FAILED_FRAME_ALLOCATION);
    const int iBody = static_cast<int>(llBody);
    if (pTransport)
    {
        const int iSpace = pTransport->GetAvailableWriteQueueLength();
        if (iSpace >= 0 && iSpace < iBody + 8)
        {
            if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_WARNING))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"Write queue not long enough");
                AppendParameterElementInt(message, u"Rem-Queue-Length", iSpace);
                AppendParameterElementInt(message, u"Write-Length", iBody + 8);
                AppendParameterElementText(message, u"Remote Address", m_szReliableAddress.c_str());
                LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
            }
            return Fail(SEND_FAILED_QUEUE_TOO_SHORT);
        }
    }
    if (m_cfConnectionFormat == cfKztBinary && (pHandler || !(m_uiProviderFlags & PROVIDER_COPY_STREAM_SENDS)))
    {
        // The frame's header, the packet and its payload go to the transport
        // as they are: one buffer shared by every viewer of a packet, and a
        // copy only of what the socket does not take at once.
        uint8_t abHeader[8];
        memcpy(abHeader, BINARY_FRAME_MARKER, 4);
        WriteUInt32LE(static_cast<uint32_t>(iBody), abHeader + 4);
        SSendPiece aPieces[MAX_FRAME_PIECES];
        aPieces[0] = {abHeader, 8};
        aPieces[1] = {pPacket, iLength};
        int iPieces = 2;
        int iGathered = 8 + iLength;
        for (int i = 1; pTrailing && iPieces < MAX_FRAME_PIECES; ++i)
        {
            const void* pData = nullptr;
            int iPart = 0;
            if (!pTrailing->GetTrailingBuffer(i, &pData, &iPart))
                break;
            if (iPart > 0)
            {
                aPieces[iPieces++] = {pData, iPart};
                iGathered += iPart;
            }
        }
        // More trailing buffers than pieces: the frame goes joined, never cut.
        if (iGathered == iBody + 8)
        {
            m_bWritable = false;
            // Kept pieces may go to the system with the link's next frames;
            // the transport then tells the keeper.
            const bool bKept = pKept && !pHandler && pbKeptTold;
            const int iAccepted = bKept ? pTransport->SendGatheredKept(aPieces, iPieces, pPacket, pKept)
                                        : pTransport->SendGathered(aPieces, iPieces, pPacket, pHandler);
            if (iAccepted == iBody + 8)
            {
                if (bKept)
                    *pbKeptTold = true;
                NoteStreamSent(pTransport, iBody + 8);
                return iLength;
            }
            if (iAccepted != SEND_GATHERED_NOT_SUPPORTED)
                return Fail(SEND_FAILED_TRANSPORT_REFUSED);
        }
    }
    SReceivedMessageRecord& record = m_amrMessageRecords[0];
    CMutualExclusionLock lock(record.m_mxFrame);
    std::vector<uint8_t>& frame = record.m_Frame;
    frame.resize(static_cast<size_t>(iBody) + 8);
    memcpy(frame.data(), BINARY_FRAME_MARKER, 4);
    WriteUInt32LE(static_cast<uint32_t>(iBody), frame.data() + 4);
    memcpy(frame.data() + 8, pPacket, static_cast<size_t>(iLength));
    size_t uiOffset = 8 + static_cast<size_t>(iLength);
    for (int i = 1; pTrailing; ++i)
    {
        const void* pData = nullptr;
        int iPart = 0;
        if (!pTrailing->GetTrailingBuffer(i, &pData, &iPart))
            break;
        if (iPart > 0 && uiOffset + static_cast<size_t>(iPart) <= frame.size())
        {
            memcpy(frame.data() + uiOffset, pData, static_cast<size_t>(iPart));
            uiOffset += static_cast<size_t>(iPart);
        }
    }
    bool bAccepted = false;
    switch (m_cfConnectionFormat)
    {
    case cfKztBinary:
        bAccepted = SendOnConnection(pTransport, frame.data(), static_cast<int>(frame.size()), pHandler);
        if (!bAccepted)
            return Fail(SEND_FAILED_TRANSPORT_REFUSED);
        return iLength;
    case cfWebSocket:
        bAccepted = SendWebSocketFrame(2, frame.data() + 8, static_cast<uint64_t>(iBody));
        break;
    case cfFcm:
    {
        IConnectionContextHub* pHub = TakeHub();
        bAccepted = pHub && pHub->EnqueuePushDataMessage(this, frame.data() + 8, iBody);
        if (pHub)
            pHub->Release();
        break;
    }
    case cfExternalMessaging: bAccepted = false; break;
    default: return Fail(SEND_FAILED_NO_FRAMED_TRANSPORT);
    }
    if (pHandler)
        pHandler->HandleData(pPacket, bAccepted ? iLength : 0, bAccepted ? 0 : SEND_FAILED_BODY_REFUSED);
    return bAccepted ? iLength : 0;
}

bool CMessagingConnectionContext::InitializeNewPacketSender(IPacketsSender* pCreated)
{
    TRACE_FRAME("MCC::INPS");
    if (!pCreated)
        return InitializePacketSender(nullptr);
    pCreated->AddRef();
    // Aimed before it is published: nobody sends on it half set. A sender
    // the link had may be sending on another thread; it is only let go.
    const std::string strTarget = !m_szPacketAddress.empty() ? m_szPacketAddress : m_szPacketName;
    pCreated->SetDestination(strTarget.c_str(), m_szPacketAddress.empty(), false, m_iPacketPort);
    IPacketsSender* pFormer = nullptr;
    {
        CMutualExclusionLock lock(m_mxSender);
        pFormer = m_pdsSender;
        m_pdsSender = pCreated;
        if (m_iLocalPacketPort == 0 || pFormer)
            m_iLocalPacketPort = pCreated->GetLocalPort();
    }
    if (pFormer)
        pFormer->Release();
    m_iSecondsSincePacket = 0;
    return true;
}

bool CMessagingConnectionContext::HasReadyPacketSender()
{
    CMutualExclusionLock lock(m_mxSender);
    return m_pdsSender && m_pdsSender->IsReady();
}

bool CMessagingConnectionContext::InitializePacketSender(IPacketsSender* pSender)
{
    TRACE_FRAME("MCC::IPS");
    {
        CMutualExclusionLock lock(m_mxSender);
        if (!m_pdsSender)
        {
            if (!pSender)
                return false;
            AssignSticky(&m_pdsSender, pSender);
        }
        if (m_iLocalPacketPort == 0)
            m_iLocalPacketPort = m_pdsSender->GetLocalPort();
        const std::string& strTarget = !m_szPacketAddress.empty() ? m_szPacketAddress : m_szPacketName;
        m_pdsSender->SetDestination(strTarget.c_str(), m_szPacketAddress.empty(), false, m_iPacketPort);
    }
    m_iSecondsSincePacket = 0;
    return true;
}

void CMessagingConnectionContext::OnConnectionWritable()
{
    TRACE_FRAME("MCC::OCW");
    if (m_bMarkedForClosing)
        return;
    m_bWritable = true;
    if (m_cfConnectionFormat == cfKztXml || m_cfConnectionFormat == cfKztBinary ||
        m_cfConnectionFormat == cfWebSocket)
        SendPendingDeviceInformation();
}
