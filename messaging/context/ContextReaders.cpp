// Format detection of accepted links and the readers of binary frames and
// XML text messages.

#include "messaging/context/MessagingConnectionContext.h"

#include "documents/GZFile.h"
#include "documents/XMLRecords.h"
#include "foundation/ByteOrder.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "net/SocketTrafficListener.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/ConnectionContextHub.h"
#include "security/SecureInternetConnection.h"
#include "security/StdSecureSession.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace
{
constexpr char MESSAGE_END_TAG[] = "</kzt:Message>";
// The terminating zero that sizeof counts is left out: 15 - 1 = 14. With it, the search would only
// match an end tag followed by a zero byte.
constexpr int MESSAGE_END_TAG_LENGTH = sizeof(MESSAGE_END_TAG) - 1;
// Texts kept for the debug pages: a peer decides how long a message is.
constexpr size_t KEPT_MESSAGE_TEXT = 4096;
// The most a frame body grows by per read.
constexpr uint32_t BODY_READ_STEP = 65536;

// One row of the table that leads from the name of a message's child element to the kind its
// handler is told.
struct SElementKind
{
    // A view: its length is known, so most names are told apart by it
    // without reading their characters.
    std::u16string_view m_wsvName;
    // The only thing besides the record that the hub is given, so two names that share a kind look
    // the same to it unless it reads the element's name from the record.
    EMessageElementKind m_ekKind;
};
// HandleXMLMessage compares each child with these names in turn and stops at the first equal one.
// A plain status and a status update both lead to mekCaptureDeviceStatus. A name without a row is
// passed over and does not make the message count as handled.
const SElementKind g_aElementKinds[] = {
    {u"kzt:CaptureDeviceConfig", mekCaptureDeviceConfig},
    {u"kzt:CaptureDeviceStatus", mekCaptureDeviceStatus},
    {u"kzt:CaptureDeviceStatusUpdate", mekCaptureDeviceStatus},
    {u"kzt:CaptureDeviceRules", mekCaptureDeviceRules},
    {u"kzt:CaptureDeviceEvent", mekCaptureDeviceEvent},
    {u"kzt:MonitorIdentification", mekMonitorIdentification},
    {u"kzt:CaptureDeviceCommand", mekCaptureDeviceCommand},
    {u"kzt:MonitorCommand", mekMonitorCommand},
    {u"kzt:MaintenanceMessage", mekMaintenanceMessage},
    {u"kzt:CaptureDeviceStatusExtension", mekCaptureDeviceStatusExtension},
};

// Finds the first occurrence of the needle, or null. Both lengths are explicit, so the searched
// data needs no terminating zero and may hold zero bytes, which message data can.
const uint8_t* FindBytes(const uint8_t* pBegin, const uint8_t* pEnd, const char* pNeedle, size_t uiNeedle)
{
    TRACE_FRAME("MCC::FB");
    const uint8_t* p = std::search(pBegin, pEnd, pNeedle, pNeedle + uiNeedle);
    return p == pEnd ? nullptr : p;
}
} // namespace

// ---- Detection ----

bool CMessagingConnectionContext::ClassifyFirstByte(uint8_t byFirst, bool bPlain, bool bSecure, bool* pbRefused)
{
    // Decides by one peeked byte what the link speaks. True means the byte was accepted, which is
    // not always the end of detection: 0x16 and 0xCE insert a secure layer and leave the format
    // unknown, so that Conversation looks again at the first byte inside the layer. A refusal is
    // logged, sets *pbRefused and changes nothing else.
    TRACE_FRAME("MCC::CFB");
    *pbRefused = false;
    // With the plain switch off, formats that test this are accepted only inside a TLS session.
    const bool bAllowed = bPlain || m_psssTLS != nullptr;
    // Every refusal goes through here, so the flag, the log record and the false result cannot get
    // out of step.
    auto Refuse = [&](const char16_t* wszText)
    {
        LogStatusWithAddress(wszText);
        *pbRefused = true;
        return false;
    };
    // Inside the legacy layer the same byte announces ordinary binary frames. Without this mapping
    // the second look would insert another layer over the first.
    if (byFirst == 0xCE && m_psicLegacySecure)
        byFirst = 0x01;
    switch (byFirst)
    {
    case 0x01:
        if (!bAllowed)
            return Refuse(u"Insecure KZT connection ignored");
        m_cfConnectionFormat = cfKztBinary;
        m_ekztReadState = READ_STATE_NEXT_MESSAGE;
        LogStatusWithAddress(u"New KZT Binary TCP Connection");
        return true;
    case 0x03:
        if (!bAllowed)
            return Refuse(u"Insecure RTMP connection ignored");
        m_cfConnectionFormat = cfRtmp;
        LogStatusWithAddress(u"New RTMP Connection");
        return true;
    case 0x16:
        // Inside a TLS session this byte begins no second handshake. Breaking out treats it as the
        // default format; inserting again would release the session in use.
        if (m_psssTLS)
            break;
        if (!bSecure)
            return Refuse(u"SSL connection ignored");
        LogStatusWithAddress(u"New SSL Connection");
        InsertTLSSession();
        return true;
    case 0x2A:
        // The plain switch itself is asked here, not bAllowed: a TLS session does not stand in for
        // it.
        if (!bPlain)
            return Refuse(u"Insecure tracker connection ignored");
        m_cfConnectionFormat = cfTrackerTcp;
        m_ekztReadState = READ_STATE_NEXT_MESSAGE;
        ReportConnectionStatus(true);
        LogWithAddresses(LOG_LEVEL_WARNING, u"Tracker TCP Session Beginning");
        return true;
    case 0x3C:
        if (!bAllowed)
            return Refuse(u"Insecure XML connection ignored");
        m_cfConnectionFormat = cfKztXml;
        m_ekztReadState = READ_STATE_NEXT_MESSAGE;
        LogStatusWithAddress(u"New KZT XML Connection");
        return true;
    case 0xCE:
        if (!bSecure)
            return Refuse(u"Legacy secure reliable connection ignored");
        LogStatusWithAddress(u"New KZT Binary Secure TCP Connection");
        InsertLegacySecureLayer();
        return true;
    default:
        break;
    }
    // Any byte not recognised above counts as HTTP, for example 0x47, the 'G' of a GET request.
    if (!bAllowed)
        return Refuse(u"Insecure default HTTP connection ignored");
    m_cfConnectionFormat = cfHttp;
    m_iProtocol = CONNECTION_PROTOCOL_TCP;
    if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_STATUS))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"New Default HTTP Connection");
        AppendParameterElementText(message, u"Remote Address",
                                   !m_szReliableName.empty() ? m_szReliableName.c_str() : m_szReliableAddress.c_str());
        LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
    }
    return true;
}

bool CMessagingConnectionContext::Conversation()
{
    // Serves the input of a link: settles its format if that is still unknown, then hands over to
    // the reader of that format. False means the link cannot go on (refused, closed, hub stopping,
    // no transport); true means it stays and waits for more input. The format is a member, so
    // detection happens once and later calls go straight to the reader.
    TRACE_FRAME("MCC::Conv");
    uint8_t uchFirstChar = 0;
    TRACE_WATCH(uchFirstChar);
    TRACE_WATCH(m_cfConnectionFormat);
    TRACE_WATCH(m_ekztReadState);
    // The transport comes with a reference of its own, which the hold below looks after. Another
    // thread may detach and release the link's connections while this one is still reading.
    IInternetConnection* pTransport = TakeTransport();
    if (!pTransport)
        return false;
    STransportHold hold{pTransport};
    IConnectionContextHub* pHub = nullptr;
    {
        // DisconnectRemoteConnection takes the reader away under this same lock, so a link that
        // has already been taken apart is noticed here.
        CMutualExclusionLock lock(m_mxTransport);
        pHub = m_pmpmProtocol;
        if (!pHub || !m_pbsrReader)
            return false;
    }
    bool bPlain = false;
    bool bSecure = false;
    pHub->GetConnectionSwitches(&bPlain, &bSecure);
    // The byte is only peeked, so the reader chosen afterwards finds it again as its first one. A
    // secure layer swaps m_pbsrReader and keeps the format unknown, which brings another pass.
    // Traced: 0x16 inserts TLS, the next pass peeks the first decrypted byte, 0x3C, and the format
    // becomes cfKztXml.
    while (m_cfConnectionFormat == cfUnknown)
    {
        if (m_pbsrReader->ReadWithoutAdvance(&uchFirstChar, 1) != 1)
        {
            // A link served by a thread of its own waits for its first byte
            // (also the first one inside a secure layer): returning would end
            // it before the peer said anything.
            if (m_bBlockingRead)
            {
                if (!WaitForInput(m_pbsrReader))
                    return false;
                continue;
            }
            // The transport is asked for anew, since an earlier pass may have put a secure layer
            // in its place. Having nothing to read is no reason to end the link, only a closed
            // connection is.
            IInternetConnection* pNow = TakeTransport();
            const bool bClosed = !pNow || pNow->GetConnectionStatus() == CONNECTION_STATUS_CLOSED;
            if (pNow)
                pNow->Release();
            return !bClosed;
        }
        bool bRefused = false;
        ClassifyFirstByte(uchFirstChar, bPlain, bSecure, &bRefused);
        if (bRefused)
            return false;
    }
    if (!m_pbsrReader)
        return true;
    switch (m_cfConnectionFormat)
    {
    case cfKztXml: return ReadXMLConnection();
    case cfKztBinary: return ReadBinaryConnection();
    case cfHttp:
    case cfRtsp: return ReadHTTPConnection();
    default:
        // RTMP, tracker, WebSocket and HTTP readers come with their own
        // formats; until then those links are recognised and left waiting.
        return true;
    }
}

void CMessagingConnectionContext::InsertTLSSession()
{
    TRACE_FRAME("MCC::ITLSS");
    // The hub is asked, and its reference given back, before the transport lock is taken, so that
    // no call into the hub is made under that lock. Without a hub the option is 0.
    IConnectionContextHub* pHub = TakeHub();
    const uint8_t ucOption = pHub && pHub->GetTLSOption() ? 1 : 0;
    if (pHub)
        pHub->Release();
    CMutualExclusionLock lock(m_mxTransport);
    // A session from before is dropped first; the context holds one reference to it.
    if (m_psssTLS)
    {
        m_psssTLS->Release();
        m_psssTLS = nullptr;
    }
    // The link was disconnected in the meantime: there is nothing to put a session on, and
    // m_psssTLS stays null.
    if (!m_pconTransport)
        return;
    m_psssTLS = new AutoDeleteThreadObjectImpl<CStdSecureSession>();
    m_psssTLS->AddRef();
    m_psssTLS->SetLogger(m_plogLogger);
    m_psssTLS->SetTLSOption(ucOption);
    m_psssTLS->SetServerRole(m_bServerSide);
    // The session reads the raw records through the current reader (which
    // may hold the first bytes already) and owns it from now on.
    m_psssTLS->SetInnerConnection(m_pconTransport, m_pbsrReader);
    // Cleared because the old reader now belongs to the session. DisconnectRemoteConnection
    // deletes whatever m_pbsrReader points to and would otherwise free it a second time.
    m_pbsrReader = nullptr;
    // The session must have been given its inner connection before this line replaces
    // m_pconTransport; in the reverse order it would be told to read from itself. From here on
    // data passes from the raw connection through the old reader and the session to the new
    // reader, which delivers decrypted bytes.
    AssignSticky(&m_pconTransport, static_cast<IInternetConnection*>(m_psssTLS));
    m_pbsrReader = new CBufferedStreamReader(m_pconTransport, CONTEXT_READER_BUFFER_SIZE);
    // The set finds the link by its connections and the session is a new one, so its index entries
    // must follow. The transport lock is given back first, so that it is not held while the set
    // does its work.
    lock.Unlock();
    RefreshSetIndexes();
}

void CMessagingConnectionContext::InsertLegacySecureLayer()
{
    TRACE_FRAME("MCC::ILSL");
    CMutualExclusionLock lock(m_mxTransport);
    // The layer goes before the inner reader below, because it reads through that reader.
    if (m_psicLegacySecure)
    {
        m_psicLegacySecure->Release();
        m_psicLegacySecure = nullptr;
    }
    // Unlike the TLS session, this layer does not take over the reader it is given: the context
    // keeps it in m_pbsrInnerReader and deletes it here.
    delete m_pbsrInnerReader;
    m_pbsrInnerReader = nullptr;
    if (!m_pconTransport)
        return;
    m_psicLegacySecure = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
    m_psicLegacySecure->AddRef();
    // The kept reader still holds the peeked 0xCE byte.
    m_pbsrInnerReader = m_pbsrReader;
    m_pbsrReader = nullptr;
    m_psicLegacySecure->SetInnerConnection(m_pconTransport, m_pbsrInnerReader);
    m_psicLegacySecure->SetLogger(m_plogLogger);
    // The layer does not count its inner connection: the context keeps the
    // raw connection (and any TLS session) alive through its own members.
    IInternetConnection* pInner = m_pconTransport;
    // The assignment below gives up the link's reference to the inner connection and the layer
    // holds none. This temporary one keeps it alive until it is certain that a member holds it.
    pInner->AddRef();
    AssignSticky(&m_pconTransport, static_cast<IInternetConnection*>(m_psicLegacySecure));
    // If the inner connection is the raw one or the TLS session, a member holds it already. With
    // TLS underneath, for instance, m_psssTLS holds the session and m_pconRaw must go on pointing
    // to the socket below it. Any other connection is stored in m_pconRaw, or it would be gone
    // after the Release.
    if (pInner != m_pconRaw && pInner != static_cast<IInternetConnection*>(m_psssTLS))
        AssignSticky(&m_pconRaw, pInner);
    pInner->Release();
    m_pbsrReader = new CBufferedStreamReader(m_pconTransport, CONTEXT_READER_BUFFER_SIZE);
    lock.Unlock();
    RefreshSetIndexes();
}

void CMessagingConnectionContext::ResetSecureConnections()
{
    TRACE_FRAME("MCC::RSC");
    // The layers stay where they are and only their session state starts over. The lock keeps an
    // insertion on another thread from releasing one of them during the call.
    CMutualExclusionLock lock(m_mxTransport);
    if (m_psicLegacySecure)
        m_psicLegacySecure->ResetSession();
    if (m_psssTLS)
        m_psssTLS->Reset();
}

bool CMessagingConnectionContext::IsOwnConnection(IConnection* pConnection)
{
    TRACE_FRAME("MCC::IOC");
    if (!pConnection)
        return false;
    // The legacy layer needs no test of its own, as it is the transport while it is in use. The
    // session is compared after a cast to IConnection, so that equal objects give equal addresses
    // whichever base class the caller's pointer came from.
    CMutualExclusionLock lock(m_mxTransport);
    return pConnection == m_pconTransport || pConnection == m_pconRaw ||
           (m_psssTLS && pConnection == static_cast<IConnection*>(m_psssTLS));
}

IInternetConnection* CMessagingConnectionContext::GetRawConnection()
{
    TRACE_FRAME("MCC::GRC");
    // The result carries a reference that the caller must release, or is null when the link has no
    // raw connection. The reference is taken under the lock, so the connection cannot go away
    // between reading the pointer and counting it.
    CMutualExclusionLock lock(m_mxTransport);
    if (m_pconRaw)
        m_pconRaw->AddRef();
    return m_pconRaw;
}

void CMessagingConnectionContext::DisconnectRemoteConnection()
{
    // Takes the link's connections away under the lock, then disconnects them without it. Removing
    // the reader is what stops the read loops: they fetch m_pbsrReader again after each step and
    // return false on null. A second call finds nothing left to disconnect.
    TRACE_FRAME("MCC::DRC");
    IInternetConnection* pTransport = nullptr;
    IInternetConnection* pRaw = nullptr;
    {
        CMutualExclusionLock lock(m_mxTransport);
        // The two references move from the members to the locals, hence no AddRef here and one
        // release for each at the end, even when both point to the same object.
        pTransport = m_pconTransport;
        pRaw = m_pconRaw;
        m_pconTransport = nullptr;
        m_pconRaw = nullptr;
        delete m_pbsrReader;
        m_pbsrReader = nullptr;
    }
    // A secure layer is disconnected first, while the raw connection beneath it is still open. On
    // a plain link both pointers are equal and the connection is disconnected once, by the second
    // test.
    if (pTransport && pTransport != pRaw)
        pTransport->Disconnect();
    if (pRaw)
        pRaw->Disconnect();
    ReleaseSticky(&pTransport);
    ReleaseSticky(&pRaw);
    RefreshSetIndexes();
}

void CMessagingConnectionContext::GetOwnConnections(std::vector<const IConnection*>& connections)
{
    // Adds the pointers without references: they serve as keys to compare with, not to call
    // through later. Each connection appears once. A plain link gives one entry, a link under TLS
    // two, the session (also its transport) and the raw connection.
    TRACE_FRAME("MCC::GOC");
    CMutualExclusionLock lock(m_mxTransport);
    for (const IConnection* pConnection : {static_cast<const IConnection*>(m_pconTransport),
                                           static_cast<const IConnection*>(m_pconRaw),
                                           m_psssTLS ? static_cast<const IConnection*>(m_psssTLS) : nullptr})
    {
        if (pConnection &&
            std::find(connections.begin(), connections.end(), pConnection) == connections.end())
            connections.push_back(pConnection);
    }
}

void CMessagingConnectionContext::HoldOwnConnections(std::vector<IConnection*>& connections)
{
    // The same selection as GetOwnConnections, but each pointer added carries a reference that the
    // caller must release or pass on, as CConnectionsSet::KeepEndedConnections expects. A
    // connection already in the vector gets no second reference, so entries and references stay
    // equal in number.
    TRACE_FRAME("MCC::HOC");
    CMutualExclusionLock lock(m_mxTransport);
    for (IConnection* pConnection : {static_cast<IConnection*>(m_pconTransport), static_cast<IConnection*>(m_pconRaw),
                                     m_psssTLS ? static_cast<IConnection*>(m_psssTLS) : nullptr})
    {
        if (pConnection && std::find(connections.begin(), connections.end(), pConnection) == connections.end())
        {
            pConnection->AddRef();
            connections.push_back(pConnection);
        }
    }
}

// ---- Binary frames ----

bool CMessagingConnectionContext::WaitForInput(CBufferedStreamReader* pReader)
{
    TRACE_FRAME("MCC::WFI");
    // A blocking-read link is served by a thread of its own: it waits here
    // for the peer, checking every 100 ms whether the hub is stopping.
    while (true)
    {
        // Asked before the queue state, so that a stopping hub ends even a link that has input
        // waiting.
        if (IsHubStopping())
            return false;
        const int iState = pReader->GetReadQueueState();
        if (iState == READ_QUEUE_INPUT_SIGNALLED)
            return true;
        // An open or not yet ready queue can still bring data. In any other state waiting is
        // pointless, and the false result makes the readers end the link.
        if (iState != READ_QUEUE_OPEN && iState != READ_QUEUE_NOT_READY)
            return false;
        SleepMilliseconds(100);
    }
}

bool CMessagingConnectionContext::ReadBinaryConnection()
{
    // A state machine whose state, fill position and body size are members, so a frame may arrive
    // over any number of calls. If 30,000 bytes of a 100,000-byte body have come, a polled link
    // returns true with m_iFillPos at 30,000 and the next call goes on from there. True means wait
    // for more, false ends the link. In the switch, break leads to another pass of the outer loop.
    TRACE_FRAME("MCC::RBC");
    TRACE_WATCH(m_ekztReadState);
    CBufferedStreamReader* pReader = m_pbsrReader;
    SReceivedMessageRecord& record = m_amrMessageRecords[0];
    int iFrames = 0;
    // Both quotas start anew with each call. They are looked at only between frames and only after
    // the first one, so a call that finds a whole frame always gets at least that one done.
    const int64_t llQuotaEnd = GetRawTicks() + MicrosecondsToTicks(m_Limits.m_llReadEventQuotaUs);
    while (true)
    {
        if (!pReader)
            return false;
        switch (m_ekztReadState)
        {
        case READ_STATE_UNDEFINED:
            if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_ERROR))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"Undefined binary message read state!");
                AppendParameterElementBool(message, u"Server", m_bServerSide);
                AppendParameterElementBool(message, u"Packets-Stream", false);
                AppendParameterElementBool(message, u"Secure", m_psssTLS || m_psicLegacySecure);
                LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_ERROR);
            }
            return true;
        case READ_STATE_NEXT_MESSAGE:
        {
            // A peer that never stops sending would keep this polling thread
            // here for good, and the main scheduler runs on these threads.
            // Past the quota (frames or time) the link gives the thread back:
            // the socket, not drained, is reported again, and frames already
            // in the buffer (or in the secure session's) are dispatched
            // again by the loop without a report.
            if (iFrames > 0 && !m_bBlockingRead &&
                (iFrames >= CONTEXT_FRAMES_PER_READ_EVENT || GetRawTicks() >= llQuotaEnd))
            {
                // A plain link without a complete frame in its buffer can simply return, since the
                // rest has to come through the socket. A secure link may hold decrypted data that
                // cannot be seen from here, so it always needs the repeated dispatch. If
                // NoteDispatchedInputPending does not grant one, reading goes on past the quota,
                // because returning could leave frames lying unread.
                const bool bSecure = m_psssTLS || m_psicLegacySecure;
                if ((!bSecure && !HasBufferedFrame(pReader)) || NoteDispatchedInputPending())
                    return true;
            }
            int iSkipped = 0;
            // The marker itself stays unread: it forms the first four bytes of the header that the
            // next state reads, with the length right behind it.
            const int iResult = pReader->ReadUntilText(BINARY_FRAME_MARKER, 4, &iSkipped);
            // Skipped bytes count even when no marker was found, so a peer that sends only noise
            // still adds up. A negative count is raised to 0 first, as -1 would become 2^64 - 1 in
            // the unsigned sum.
            m_ullBytesSinceUnit += static_cast<uint64_t>(std::max(iSkipped, 0));
            if (iResult == READ_NEED_MORE || iResult == READ_DESTINATION_FULL)
            {
                if (!m_bBlockingRead)
                    return true;
                if (!WaitForInput(pReader))
                    return false;
                break;
            }
            if (iResult != READ_DELIMITER_FOUND)
            {
                LogWithAddresses(LOG_LEVEL_STATUS, u"Binary header search", u"Result", iResult);
                return true;
            }
            m_ekztReadState = READ_STATE_FRAME_HEADER;
            m_iFillPos = 0;
            m_uiDataSize = 0;
            break;
        }
        case READ_STATE_FRAME_HEADER:
        {
            // Only the missing part is asked for. After a short read the state stays, and the next
            // pass continues at m_iFillPos.
            const int iRead = pReader->Read(m_abyFrameHeader + m_iFillPos, BINARY_FRAME_HEADER_SIZE - m_iFillPos, false);
            if (iRead <= 0)
            {
                LogWithAddresses(LOG_LEVEL_STATUS, u"Binary header read failure");
                if (!m_bBlockingRead)
                    return true;
                if (!WaitForInput(pReader))
                    return false;
                break;
            }
            m_iFillPos += iRead;
            m_ullBytesSinceUnit += static_cast<uint64_t>(iRead);
            m_tcReceived.Add(iRead + 40);
            if (m_iFillPos < BINARY_FRAME_HEADER_SIZE)
                break;
            // The length counts the body alone, lowest byte first: 00 01 00 00 is 256. Zero is let
            // through; the body loop then reads nothing, and InflateInto turns the empty body
            // down.
            const uint32_t uiLength = ReadUInt32LE(m_abyFrameHeader + 4);
            if (uiLength > m_Limits.m_uiMaxFrameBody)
            {
                // Resynchronising would read the body as frames: the link ends.
                if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_ERROR))
                {
                    SXMLLogMessage message;
                    CreateTextLogMessage(message, u"Binary message too big!");
                    AppendParameterElementInt64(message, u"Size", uiLength);
                    AppendParameterElementText(message, u"Remote Address", m_szReliableAddress.c_str());
                    LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_ERROR);
                }
                m_ekztReadState = READ_STATE_NEXT_MESSAGE;
                return false;
            }
            m_uiDataSize = uiLength;
            m_iFillPos = 0;
            m_ekztReadState = READ_STATE_FRAME_BODY;
            break;
        }
        case READ_STATE_FRAME_BODY:
        {
            const uint32_t uiLength = static_cast<uint32_t>(m_uiDataSize);
            while (static_cast<uint32_t>(m_iFillPos) < uiLength)
            {
                // With 150,000 bytes announced, the first step asks for 65,536. If only 10,000
                // arrive, the next asks for 65,536 again and the buffer grows to 75,536, so a
                // large announced length alone costs no more than one step of memory.
                const uint32_t uiStep = std::min<uint32_t>(uiLength - static_cast<uint32_t>(m_iFillPos), BODY_READ_STEP);
                // The buffer grows with the bytes that arrive, never ahead of
                // them by more than one step.
                const size_t uiNeeded = static_cast<size_t>(m_iFillPos) + uiStep;
                // The buffer is kept from frame to frame and never made smaller here, so its size
                // says nothing about the current body. That is why the length is passed to
                // DispatchFrameBody separately.
                if (record.m_Body.size() < uiNeeded)
                    record.m_Body.resize(uiNeeded);
                const int iRead = pReader->Read(record.m_Body.data() + m_iFillPos, static_cast<int>(uiStep), false);
                if (iRead <= 0)
                {
                    LogWithAddresses(LOG_LEVEL_STATUS, u"Binary data read failure");
                    if (!m_bBlockingRead)
                        return true;
                    if (!WaitForInput(pReader))
                        return false;
                    continue;
                }
                m_iFillPos += iRead;
                m_ullBytesSinceUnit += static_cast<uint64_t>(iRead);
                m_tcReceived.Add(iRead + 40);
            }
            // Set before the dispatch, which may move on to READ_STATE_DECODED_MESSAGES. It also
            // means that a body that cannot be parsed or unpacked costs only itself, and the
            // search for the next marker goes on.
            m_ekztReadState = READ_STATE_NEXT_MESSAGE;
            DispatchFrameBody(uiLength);
            ++iFrames;
            break;
        }
        case READ_STATE_DECODED_MESSAGES:
            HandleDecodedMessages(record);
            break;
        default:
            m_ekztReadState = READ_STATE_NEXT_MESSAGE;
            break;
        }
        if (IsHubStopping())
            return false;
        // The handlers called in this pass may have disconnected the link, which deletes the
        // reader. The local copy must not be used again before it is refreshed; null ends the loop
        // at its top.
        pReader = m_pbsrReader;
    }
}

bool CMessagingConnectionContext::HasBufferedFrame(CBufferedStreamReader* pReader) const
{
    TRACE_FRAME("MCC::HBF");
    uint8_t abyHeader[BINARY_FRAME_HEADER_SIZE];
    // Answers whether another pass could get something done with the bytes already buffered.
    // Everything is peeked, so the frame is still complete for the real read. Less than a header
    // is no reason to come back before the socket reports again.
    const int iUnread = pReader->GetUnreadCount();
    if (iUnread < BINARY_FRAME_HEADER_SIZE ||
        pReader->ReadWithoutAdvance(abyHeader, BINARY_FRAME_HEADER_SIZE) != BINARY_FRAME_HEADER_SIZE)
        return false;
    // Bytes before a marker are skipped by the search: they are read now.
    if (memcmp(abyHeader, BINARY_FRAME_MARKER, sizeof(BINARY_FRAME_MARKER)) != 0)
        return true;
    // A frame over the limit ends the link at its header: that is read now.
    const uint32_t uiLength = ReadUInt32LE(abyHeader + 4);
    // The sum is made in 64 bits, since a length close to 2^32 plus the header would wrap around
    // in 32 and make an incomplete frame look complete.
    return uiLength > m_Limits.m_uiMaxFrameBody ||
           static_cast<uint64_t>(iUnread) >= BINARY_FRAME_HEADER_SIZE + static_cast<uint64_t>(uiLength);
}

void CMessagingConnectionContext::DispatchFrameBody(uint32_t uiLength)
{
    TRACE_FRAME("MCC::DFB");
    TRACE_WATCH(uiLength);
    SReceivedMessageRecord& record = m_amrMessageRecords[0];
    const uint8_t* pBody = record.m_Body.data();
    // Cleared before the body is looked at, so that nothing can take the decoded text of an
    // earlier frame for part of this one.
    record.m_uiDecodedLength = 0;
    // The first bytes tell three kinds of body apart: an embedded packet, plain XML text, and
    // otherwise compressed text. More than 4 bytes are required so that the type byte at index 3
    // here and the five compared characters in the next test lie inside the body.
    if (uiLength > 4 && memcmp(pBody, "KZT", 3) == 0)
    {
        IConnectionContextHub* pHub = TakeHub();
        SBinaryPacketFields* pPacket = pHub ? pHub->AllocateBinaryPacket(pacTcpFramePacket) : nullptr;
        if (!pPacket)
        {
            LogWithAddresses(LOG_LEVEL_ERROR, u"Failed to allocate embedded packet");
            if (pHub)
                pHub->Release();
            return;
        }
        const int iResult = pPacket->ParsePacket(pBody, static_cast<int>(uiLength));
        if (iResult == bppComplete)
        {
            // The packet goes back to its pool here unless the hub clears the flag to keep it, in
            // which case returning it becomes the hub's task. A packet that failed to parse never
            // reaches the hub and is returned at once.
            bool bReturn = true;
            pHub->ProcessContextPacket(this, pPacket, &bReturn);
            LeaveNearDisconnectionTCP();
            if (bReturn)
                pPacket->Return();
        }
        else
        {
            if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_ERROR))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"Invalid embedded packet");
                AppendParameterElementInt64(message, u"Size", uiLength);
                AppendParameterElementInt64(message, u"Type", pBody[3]);
                AppendParameterElementInt(message, u"Error", iResult);
                AppendParameterElementText(message, u"Remote Address", m_szReliableAddress.c_str());
                LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_ERROR);
            }
            pPacket->Return();
        }
        pHub->Release();
        return;
    }
    if (uiLength > 4 && memcmp(pBody, "<kzt:", 5) == 0)
    {
        // The request is never below the present size, so a short message does not ask for a
        // smaller buffer than a longer one before it left behind.
        if (!record.m_Decoded.Reserve(std::max<uint64_t>(uiLength, record.m_Decoded.GetSize())))
        {
            LogWithAddresses(LOG_LEVEL_WARNING, u"Decompression buffer copy allocation failure", u"Size", uiLength);
            return;
        }
        // Plain text is copied to where unpacked text would be, so that splitting into messages
        // and ReadAdditionalData work alike for both.
        memcpy(record.m_Decoded.GetData(), pBody, uiLength);
        record.m_uiDecodedLength = uiLength;
        record.m_uiPosition = 0;
        m_ekztReadState = READ_STATE_DECODED_MESSAGES;
        HandleDecodedMessages(record);
        return;
    }
    int iResult = 0;
    if (!InflateInto(pBody, uiLength, record, &iResult))
    {
        LogWithAddresses(LOG_LEVEL_WARNING, u"Message decompression failure", u"Result", iResult);
        return;
    }
    m_ekztReadState = READ_STATE_DECODED_MESSAGES;
    HandleDecodedMessages(record);
}

bool CMessagingConnectionContext::InflateInto(const uint8_t* pData, size_t uiLength, SReceivedMessageRecord& record,
                                              int* piResult)
{
    TRACE_FRAME("MCC::II");
    // Cleared first, so that after any failure the record holds no decoded bytes, whatever the
    // buffer still contains.
    record.m_uiDecodedLength = 0;
    record.m_uiPosition = 0;
    // An empty input, or one whose length does not fit the signed 32-bit parameter, is turned down
    // with -3 without being tried.
    if (uiLength == 0 || uiLength > 0x7FFFFFFF)
    {
        *piResult = -3;
        return false;
    }
    int32_t iOutput = 0;
    // The limit on the unpacked size keeps a small body from unfolding into unbounded memory. It
    // is cut to 0x7FFFFFFF before the cast, since a larger value would turn negative.
    const int32_t iMaximum = static_cast<int32_t>(std::min<uint32_t>(m_Limits.m_uiMaxInflatedMessage, 0x7FFFFFFF));
    *piResult = ZlibUncompressBuffer(pData, static_cast<int32_t>(uiLength), record.m_Decoded, iOutput, iMaximum);
    if (*piResult != 0)
        return false;
    record.m_uiDecodedLength = static_cast<size_t>(iOutput);
    return true;
}

// ---- XML messages ----

void CMessagingConnectionContext::HandleDecodedMessages(SReceivedMessageRecord& record)
{
    // Cuts the decoded bytes into messages, each from the next '<' through its end tag, and
    // handles them one by one. Bytes before a '<' are skipped. m_uiPosition is shared with
    // ReadAdditionalData, through which a handler can take data that follows its message.
    TRACE_FRAME("MCC::HDM");
    const bool bMain = &record == &m_amrMessageRecords[0];
    const uint8_t* pData = record.m_Decoded.GetData();
    const uint8_t* pEnd = pData ? pData + record.m_uiDecodedLength : nullptr;
    while (pData)
    {
        // The position is compared first because the remaining length is unsigned: past the end,
        // the subtraction would give memchr an enormous count.
        const uint8_t* pStart = record.m_uiPosition < record.m_uiDecodedLength
                                    ? static_cast<const uint8_t*>(memchr(pData + record.m_uiPosition, '<',
                                                                         record.m_uiDecodedLength - record.m_uiPosition))
                                    : nullptr;
        if (!pStart)
        {
            LogWithAddresses(LOG_LEVEL_WARNING, u"Missing start of message");
            break;
        }
        record.m_uiPosition = static_cast<size_t>(pStart - pData);
        const uint8_t* pTag = FindBytes(pStart, pEnd, MESSAGE_END_TAG, MESSAGE_END_TAG_LENGTH);
        if (!pTag)
        {
            LogWithAddresses(LOG_LEVEL_WARNING, u"Missing end of message");
            break;
        }
        const uint8_t* pAfter = pTag + MESSAGE_END_TAG_LENGTH;
        record.m_strText.assign(reinterpret_cast<const char*>(pStart), static_cast<size_t>(pAfter - pStart));
        // Must be set before the handler runs. ReadAdditionalData starts at this position and
        // moves it on, and the next search begins wherever it was left.
        record.m_uiPosition = static_cast<size_t>(pAfter - pData);
        // The call must stay the left operand: behind the log level test, messages would go
        // unhandled whenever warnings are switched off.
        if (!HandleXMLMessage(record) && IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Message not handled.");
            AppendParameterElementString(message, u"Message", record.m_strText.substr(0, KEPT_MESSAGE_TEXT));
            LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
        }
        if (bMain)
            LeaveNearDisconnectionTCP();
        record.m_strText.clear();
        // A handler may have ended the link.
        if (!m_bMaintained)
            break;
        // A handler may have read data behind the message.
        pData = record.m_Decoded.GetData();
        pEnd = pData + record.m_uiDecodedLength;
        // Leaving here keeps the ordinary end of the data from being logged as a missing start of
        // message. Bytes left behind the last message still bring another pass.
        if (record.m_uiPosition >= record.m_uiDecodedLength)
            break;
    }
    // The second record's messages come from outside the stream reader.
    if (bMain)
        m_ekztReadState = READ_STATE_NEXT_MESSAGE;
}

bool CMessagingConnectionContext::HandleExternalCompressedMessage(const void* pData, int iLength)
{
    TRACE_FRAME("MCC::HECM");
    // The second record is used so that a frame half read from the stream into the first one stays
    // intact.
    SReceivedMessageRecord& record = m_amrMessageRecords[1];
    record.Reset();
    int iResult = 0;
    if (!pData || iLength <= 0 ||
        !InflateInto(static_cast<const uint8_t*>(pData), static_cast<size_t>(iLength), record, &iResult))
    {
        LogWithAddresses(LOG_LEVEL_WARNING, u"External message decompression failure", u"Result", iResult);
        return false;
    }
    // The result reports that the data was unpacked, not that a message in it was handled;
    // unhandled ones are only logged.
    HandleDecodedMessages(record);
    return true;
}

bool CMessagingConnectionContext::HandleExternalXML(const void* pData, int iLength)
{
    TRACE_FRAME("MCC::HEX");
    SReceivedMessageRecord& record = m_amrMessageRecords[0];
    // Both are cleared so that, when nothing follows the text, ReadAdditionalData finds no bytes
    // left over from an earlier message.
    record.m_uiPosition = 0;
    record.m_uiDecodedLength = 0;
    if (!pData || iLength <= 0)
        return false;
    const char* pText = static_cast<const char*>(pData);
    const void* pNul = memchr(pText, 0, static_cast<size_t>(iLength));
    // The text ends at the first zero byte, or at iLength without one. It is handled as a single
    // message, with no search for an end tag. Of 300 bytes with the zero at index 200, 200 are
    // text and 100 go to m_Decoded; ReadAdditionalData steps over the zero and can deliver the
    // other 99.
    const size_t uiText = pNul ? static_cast<size_t>(static_cast<const char*>(pNul) - pText) : static_cast<size_t>(iLength);
    record.m_strText.assign(pText, uiText);
    const size_t uiBehind = static_cast<size_t>(iLength) - uiText;
    if (uiBehind > 0)
    {
        // The NUL and the data behind it, where ReadAdditionalData finds them.
        if (!record.m_Decoded.Reserve(std::max<uint64_t>(uiBehind, record.m_Decoded.GetSize())))
            return false;
        memcpy(record.m_Decoded.GetData(), pText + uiText, uiBehind);
        record.m_uiDecodedLength = uiBehind;
    }
    const bool bHandled = HandleXMLMessage(record);
    record.m_strText.clear();
    return bHandled;
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool CMessagingConnectionContext::AddToMessageLog(SReceivedMessageRecord& record)
{
    TRACE_FRAME("MCC::ATML");
    const int32_t iIndex = record.m_iLastIndex;
    // The slots form a ring: the index moves on after each message and returns to 0 behind the
    // last slot, overwriting the oldest text.
    record.m_astrLast[iIndex].assign(record.m_strText, 0, std::min(record.m_strText.size(), KEPT_MESSAGE_TEXT));
    // Works on the kept copy only, so the handlers still see the message as it came.
    RedactMessageSecrets(record.m_astrLast[iIndex]);
    // The number as it stands before the message is handled, because HandleXMLMessage logs first.
    record.m_auiLastSerial[iIndex] = static_cast<uint32_t>(m_iAckNumber);
    record.m_iLastIndex = (iIndex + 1) % SReceivedMessageRecord::LAST_MESSAGES;
    ++record.m_iReceivedCount;
    return true;
}

// Hot: on every device message's or fix's path (see above).
[[gnu::hot]]
bool CMessagingConnectionContext::HandleXMLMessage(SReceivedMessageRecord& record)
{
    TRACE_FRAME("MCC::HXM");
    // A link is mostly out of the caches when its message comes: what the
    // handling reads of it is fetched at once, not one read after another
    // behind the locks on the way.
    __builtin_prefetch(&m_iAckNumber, 1);
    __builtin_prefetch(&m_bMaintained);
    __builtin_prefetch(&m_bMediaMessagesEnabled);
    __builtin_prefetch(&m_plogLogger);
    // The reference keeps the hub alive through all the handlers and is given back at the end.
    // Without a hub the message is neither logged nor handled.
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return false;
    // Done before the text is examined, so invalid messages can be seen in the kept texts too.
    AddToMessageLog(record);
    bool bHandled = false;
    // The message is read in place; its tree is parsed only when a handler
    // needs it (SReceivedMessageRecord::GetCurrentElement).
    const CXMLTextIndex& index = record.m_Index;
    if (!record.IndexText())
        LogWithAddresses(LOG_LEVEL_STATUS, u"Invalid message (1)");
    else if (!index.NameEquals(index.GetRoot(), u"kzt:Message"))
        LogWithAddresses(LOG_LEVEL_STATUS, u"Invalid message (2)");
    else
    {
        uint32_t uiPosition = 0;
        // The link is checked before each child: once a handler has ended it, the remaining
        // elements are dropped.
        for (uint32_t uiChild = index.GetFirstChild(index.GetRoot());
             uiChild != CXMLTextIndex::NO_ELEMENT && m_bMaintained; uiChild = index.GetNextSibling(uiChild))
        {
            // Must come before anything that reads the current child, such as the attribute lookup
            // for the log. The position counts unknown elements too, so a third child has position
            // 2 whatever came before it.
            record.SetCurrentChild(uiChild, uiPosition++);
            if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_UNDEFINED))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, (u"Received: " + WideString(index.GetName(uiChild))).c_str());
                if (WideStringView wsvType; record.GetCurrentAttribute(u"kzt:Type", wsvType))
                    AppendParameterElementWString(message, u"Type", WideString(wsvType));
                AppendParameterElementText(
                    message, u"Remote Address",
                    !m_szReliableName.empty() ? m_szReliableName.c_str() : m_szReliableAddress.c_str());
                LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_UNDEFINED);
            }
            for (const SElementKind& kind : g_aElementKinds)
            {
                if (index.NameEquals(uiChild, kind.m_wsvName))
                {
                    pHub->HandleMessageElement(kind.m_ekKind, this, record);
                    // One known element is enough for the message to count as handled; unknown
                    // ones beside it raise no warning.
                    bHandled = true;
                    break;
                }
            }
        }
    }
    // The index is about to be trimmed and the caller clears the text, so the record must not go
    // on pointing at a child of this message.
    record.SetCurrentChild(CXMLTextIndex::NO_ELEMENT, 0);
    // A large message's rooms do not stay with the link.
    record.m_Index.Trim();
    pHub->Release();
    return bHandled;
}

bool CMessagingConnectionContext::ReadXMLConnection()
{
    TRACE_FRAME("MCC::RXC");
    // An unfinished message waits in m_strText between calls. If "<kzt:Mess" has come, the call
    // returns true, and the next one finds the text non-empty, skips the search for '<' and
    // appends the rest.
    SReceivedMessageRecord& record = m_amrMessageRecords[0];
    while (true)
    {
        CBufferedStreamReader* pReader = m_pbsrReader;
        if (!pReader)
            return false;
        const int64_t llBefore = pReader->GetConsumedBytes();
        // Counts what this pass has taken from the reader. It has to run before the message is
        // handled, because a handler that disconnects the link deletes the reader this captures.
        auto Count = [&]()
        {
            const int64_t llRead = pReader->GetConsumedBytes() - llBefore;
            if (llRead > 0)
            {
                m_ullBytesSinceUnit += static_cast<uint64_t>(llRead);
                m_tcReceived.Add(static_cast<int>(llRead));
            }
        };
        if (record.m_strText.empty())
        {
            // The '<' belongs to the message, so the search leaves it for the read below.
            if (!pReader->ReadUntilChar('<', false, nullptr))
            {
                Count();
                LogWithAddresses(LOG_LEVEL_STATUS, u"Looking for XML");
                return true;
            }
        }
        m_ekztReadState = READ_STATE_XML_TEXT;
        // The end tag is looked for in the gathered text, so it is also found when it arrives
        // split over two reads. The text limit bounds what a peer can make the link hold without
        // ever sending the tag.
        const int iResult = pReader->ReadStringEndingWith(record.m_strText, MESSAGE_END_TAG, true,
                                                          static_cast<int>(m_Limits.m_uiMaxXMLText));
        Count();
        if (iResult == READ_DELIMITER_FOUND)
        {
            m_ekztReadState = READ_STATE_DECODED_MESSAGES;
            HandleXMLMessage(record);
            m_ekztReadState = READ_STATE_NEXT_MESSAGE;
            LeaveNearDisconnectionTCP();
            // Needed after every message: text left here would be taken for the beginning of the
            // next one.
            record.m_strText.clear();
        }
        else if (iResult == READ_DESTINATION_FULL)
        {
            // The limit was reached without an end tag. What was gathered is dropped and the
            // search for a '<' resumes behind it, with the link kept.
            record.m_strText.clear();
            m_ekztReadState = READ_STATE_NEXT_MESSAGE;
        }
        else if (iResult == READ_NEED_MORE)
            return true;
        else
        {
            LogWithAddresses(LOG_LEVEL_STATUS, u"XML String token search", u"Result", iResult);
            record.m_strText.clear();
            m_ekztReadState = READ_STATE_NEXT_MESSAGE;
            return true;
        }
        if (IsHubStopping())
            return false;
    }
}

int CMessagingConnectionContext::ReadAdditionalData(SReceivedMessageRecord& record, void* pDestination, int iMaximum)
{
    // For a handler that expects raw data behind its message, separated by a zero byte. Returns
    // the number of bytes copied, at most iMaximum, or 0 when there are none. An XML link takes
    // them from the stream, the other formats from the decoded bytes of the record.
    TRACE_FRAME("MCC::RAD");
    if (!pDestination || iMaximum <= 0)
        return 0;
    switch (m_cfConnectionFormat)
    {
    case cfKztXml:
    {
        CBufferedStreamReader* pReader = m_pbsrReader;
        // Everything up to and including the zero is taken from the stream. The read after it
        // returns what is there, which may be fewer bytes than asked for.
        if (!pReader || !pReader->ReadUntilChar('\0', true, nullptr))
            return 0;
        return pReader->Read(pDestination, iMaximum, false);
    }
    case cfKztBinary:
    case cfFcm:
    case cfExternalMessaging:
    {
        const uint8_t* pData = record.m_Decoded.GetData();
        if (!pData || record.m_uiPosition >= record.m_uiDecodedLength)
            return 0;
        const void* pNul = memchr(pData + record.m_uiPosition, 0, record.m_uiDecodedLength - record.m_uiPosition);
        if (!pNul)
            return 0;
        // Steps over the zero. If it was the last byte, the position equals the length, the copy
        // is empty and the result is 0.
        record.m_uiPosition = static_cast<size_t>(static_cast<const uint8_t*>(pNul) - pData) + 1;
        const size_t uiCopy = std::min<size_t>(static_cast<size_t>(iMaximum), record.m_uiDecodedLength - record.m_uiPosition);
        memcpy(pDestination, pData + record.m_uiPosition, uiCopy);
        // Moves past the copied data so that HandleDecodedMessages does not search it for a
        // message, as it may well contain a '<'. With the zero at 200, 100 bytes behind it and
        // iMaximum 60, the position ends at 261.
        record.m_uiPosition += uiCopy;
        return static_cast<int>(uiCopy);
    }
    default:
        return 0;
    }
}
