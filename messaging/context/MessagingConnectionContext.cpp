/*
 * Runs one messaging link, over a stream transport, datagrams or FCM, from its start to the
 * release of its resources. The three start methods store the hub, logger and target and go
 * through ResetConnectionState, which marks the link as maintained. OnStepPoll then reads input,
 * checks timeouts, reconnects or ends the link and sends keep-alives for as long as that mark
 * stands. The step lock keeps the step, disconnection and address resolution apart, while smaller
 * locks guard the transport and hub, sender, devices, channel, resolver and sent counters.
 * TakeTransport and TakeHub hand out counted references, so calls can be made outside those locks.
 */
#include "messaging/context/MessagingConnectionContext.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/ConnectionContextHub.h"
#include "messaging/context/ConnectionsSet.h"
#include "net/BiPacketStream.h"
#include "net/ConnectionsProvider.h"
#include "net/NetworkInterfaces.h"
#include "platform/Sockets.h"
#include "security/SecureInternetConnection.h"
#include "security/StdSecureSession.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
// Indexed by the connection format value, so the entries have to stand in the order of the format
// constants. A list shorter than the count would end in null entries, which GetFormatName treats
// as no name.
const char* const g_aszFormatNames[CONNECTION_FORMAT_COUNT] = {
    "Unknown", "KZT XML", "KZT Bin", "RTMP", "HTTP", "RTSP", "Web Req 1", "GPHERO4",
    "Tracker UDP", "Tracker TCP", "MOHOC", "WebSocket", "FCM", "External Messaging", "ONVIF", "LM01"};

// Null for an unknown kind lets GetFormatName fall back to the bare "KZT".
const char* TransportKindName(int32_t iKind)
{
    TRACE_FRAME("MCC::TKN");
    switch (iKind)
    {
    case TRANSPORT_KIND_ANY: return "Any";
    case TRANSPORT_KIND_TCP: return "TCP";
    case TRANSPORT_KIND_UDP: return "UDP";
    default: return nullptr;
    }
}

// Appends a piece only when it fits whole.
void AppendPiece(char* szBuffer, int32_t iLength, int32_t& iUsed, const char* szFormat, ...)
{
    TRACE_FRAME("MCC::AP");
    // Once the buffer is full, further pieces are dropped without being formatted.
    if (iUsed >= iLength)
        return;
    va_list args;
    va_start(args, szFormat);
    // The piece is formatted apart from the target, so one that turns out too long leaves the text
    // already collected unchanged.
    char szPiece[1024];
    const int32_t iPiece = FormatTextV(szPiece, sizeof(szPiece), szFormat, args);
    va_end(args);
    // One byte stays reserved for the terminating zero: with a buffer of 100 and 90 used, a piece
    // of 9 bytes fits and one of 10 is dropped. A later, shorter piece may still go in.
    if (iPiece < 1 || iPiece >= iLength - iUsed)
        return;
    memcpy(szBuffer + iUsed, szPiece, static_cast<size_t>(iPiece));
    iUsed += iPiece;
    // Terminated after each piece, so the buffer holds a complete string whichever piece turns out
    // to be the last one that fits.
    szBuffer[iUsed] = 0;
}
} // namespace

// Gives null for a value outside the table, so a format number can be passed in without a check of
// its own.
const char* GetConnectionFormatTableName(int32_t iFormat)
{
    TRACE_FRAME("MCC::GCFTN");
    return iFormat >= 0 && iFormat < CONNECTION_FORMAT_COUNT ? g_aszFormatNames[iFormat] : nullptr;
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
void RedactMessageSecrets(std::string& strText)
{
    // Works in place, one name after another, on elements and attributes alike:
    // <kzt:Password>abc</kzt:Password> becomes <kzt:Password>*</kzt:Password>, and
    // kzt:Password="abc" becomes kzt:Password="*". Tags, names and quotes stay, so the text keeps
    // its structure for whoever reads it.
    TRACE_FRAME("MCC::RMS");
    // The first name is also the beginning of the second. The check of the character after the
    // name keeps the two apart, and kzt:PasswordHash is handled in its own pass.
    static const char* const aszNames[] = {"kzt:Password", "kzt:PasswordHash", "kzt:ConfigPassword",
                                           "kzt:SMSCommandAuthCode"};
    // Every name holds one of these words and most messages hold neither:
    // two searches settle it instead of one per name, each stopping at
    // every "kzt:" of the message.
    if (strText.find("Password") == std::string::npos && strText.find("AuthCode") == std::string::npos)
        return;
    auto IsSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (const char* szName : aszNames)
    {
        // A view: every received message passes here, and two of the names
        // are too long for a string without its own allocation.
        const std::string_view strName(szName);
        // The search goes on one character after the last hit, not after the replaced value. That
        // is enough for the loop to end, and the "*" put in cannot match a name again.
        for (size_t uiAt = strText.find(strName); uiAt != std::string::npos; uiAt = strText.find(strName, uiAt + 1))
        {
            size_t uiEnd = uiAt + strName.size();
            // A name at the very start of the text has nothing before it and is treated as if a
            // space stood there, which leads to the attribute branch.
            const char cBefore = uiAt > 0 ? strText[uiAt - 1] : ' ';
            if (cBefore == '<')
            {
                // An element: what lies between its start and end tags.
                if (uiEnd < strText.size() && strText[uiEnd] != '>' && strText[uiEnd] != '/' && !IsSpace(strText[uiEnd]))
                    continue;
                // Attributes inside the start tag are passed over here; the attribute branch finds
                // them by their own names.
                const size_t uiOpen = strText.find('>', uiEnd);
                // A start tag that is cut off has no content yet, and one that ends in "/>" has
                // none at all. The character before uiOpen exists, since uiOpen is not before the
                // end of the name.
                if (uiOpen == std::string::npos || strText[uiOpen - 1] == '/')
                    continue;
                // Searched without the final '>', so an end tag with a space before its bracket is
                // found too.
                size_t uiClose = strText.find(std::string("</").append(strName), uiOpen + 1);
                // With no end tag, as in a message cut short, everything up to the end of the text
                // counts as the value and is replaced.
                if (uiClose == std::string::npos)
                    uiClose = strText.size();
                strText.replace(uiOpen + 1, uiClose - uiOpen - 1, "*");
                continue;
            }
            // This passes over end tags, where '/' stands before the name, and longer names that
            // merely end in one of the listed ones.
            if (!IsSpace(cBefore))
                continue;
            // An attribute: its quoted value.
            while (uiEnd < strText.size() && IsSpace(strText[uiEnd]))
                ++uiEnd;
            // White space around the equals sign is allowed in XML, so it is skipped on both
            // sides. A name without the sign is plain text and stays.
            if (uiEnd >= strText.size() || strText[uiEnd] != '=')
                continue;
            ++uiEnd;
            while (uiEnd < strText.size() && IsSpace(strText[uiEnd]))
                ++uiEnd;
            if (uiEnd >= strText.size() || (strText[uiEnd] != '"' && strText[uiEnd] != '\''))
                continue;
            // The value ends at the same kind of quote that opened it: in "it's" the apostrophe
            // does not end the value.
            size_t uiQuote = strText.find(strText[uiEnd], uiEnd + 1);
            // As with a missing end tag, an unclosed quote makes the rest of the text the value.
            if (uiQuote == std::string::npos)
                uiQuote = strText.size();
            strText.replace(uiEnd + 1, uiQuote - uiEnd - 1, "*");
        }
    }
}

// Draws a random nonzero token. Zero is kept out because the link's checks read a zero token as
// none given, so a draw of zero is repeated. A result of 0 therefore means that the random source
// failed.
uint32_t DrawConnectionToken()
{
    TRACE_FRAME("MCC::DCT");
    uint32_t uiToken = 0;
    while (uiToken == 0)
    {
        if (!GetSecureRandomBytes(&uiToken, sizeof(uiToken)))
            return 0;
    }
    return uiToken;
}

// Empties the record but leaves the index, the tree and m_bTreeParsed as they are. The flag has to
// survive, since it is what makes IndexText drop the old tree when the next message comes.
void SReceivedMessageRecord::Reset()
{
    TRACE_FRAME("SRMR::Rst");
    m_strText.clear();
    m_uiDecodedLength = 0;
    m_uiPosition = 0;
    // No child is handled until the next message is indexed, which drops
    // the tree: a reset while a handler holds the tree's nodes keeps them.
    m_uiCurrentChild = CXMLTextIndex::NO_ELEMENT;
    m_CurrentElement.Reset();
}

// Indexes the text already placed in m_strText and forgets the last message's current child.
// GetCurrentElement may later parse the same text into a tree, so the text has to stay unchanged
// while the message is handled. The result is false for text beyond INT32_MAX bytes or text that
// the index cannot parse.
bool SReceivedMessageRecord::IndexText()
{
    TRACE_FRAME("SRMR::IT");
    m_uiCurrentChild = CXMLTextIndex::NO_ELEMENT;
    m_uiCurrentPosition = 0;
    m_TreeChild.Reset();
    m_CurrentElement.Reset();
    // The last message's tree goes now, as when every message was parsed
    // into a tree of its own.
    if (m_bTreeParsed)
        m_Document = CXMLDocument();
    m_bTreeParsed = false;
    // The tree parse takes at most INT32_MAX bytes.
    return m_strText.size() <= static_cast<size_t>(INT32_MAX) && m_Index.Parse(m_strText.data(), m_strText.size());
}

// Both arguments have to name the same element: uiChild is its place in the index, uiPosition its
// zero-based rank among the root's children. ReadCurrentElement goes by the first,
// GetCurrentElement walks the tree by the second. The old element is dropped, so it cannot be
// mistaken for the new child's.
void SReceivedMessageRecord::SetCurrentChild(uint32_t uiChild, uint32_t uiPosition)
{
    TRACE_FRAME("SRMR::SCC");
    m_uiCurrentChild = uiChild;
    m_uiCurrentPosition = uiPosition;
    m_CurrentElement.Reset();
}

// Parses the tree on the first request for a message and keeps a cursor in it. Children handled in
// order 0, 1, 2 cost one step each, while going from 5 back to 2 starts again at the first child
// and takes two steps. The reference returned is to a member that the next call or SetCurrentChild
// changes.
CXMLElement& SReceivedMessageRecord::GetCurrentElement()
{
    TRACE_FRAME("SRMR::GCE");
    if (m_uiCurrentChild == CXMLTextIndex::NO_ELEMENT)
    {
        m_CurrentElement.Reset();
        return m_CurrentElement;
    }
    // Each message gets a tree of its own: loading into the last message's
    // tree would first take that tree apart node by node, and a large
    // message's room would stay with the link.
    if (!m_bTreeParsed)
    {
        m_Document = CXMLDocument();
        m_bTreeParsed = true;
        // The cast is sound because IndexText refuses text longer than INT32_MAX bytes, so a child
        // can be current only for text within that limit.
        m_TreeChild = m_Document.LoadFromUtf8Text(m_strText.data(), static_cast<int32_t>(m_strText.size()))
                          .GetFirstChild();
        m_uiTreePosition = 0;
    }
    else if (m_uiTreePosition > m_uiCurrentPosition)
    {
        // The walk below uses next siblings only, so an earlier child can be reached only from the
        // start of the list.
        m_TreeChild = m_Document.GetRoot().GetFirstChild();
        m_uiTreePosition = 0;
    }
    // The index holds the tree's elements in the same order.
    for (; m_uiTreePosition < m_uiCurrentPosition && m_TreeChild.IsValid(); ++m_uiTreePosition)
        m_TreeChild = m_TreeChild.GetNextSibling();
    // If the tree runs out of children before the wanted position, the cursor is invalid here and
    // the caller receives an invalid element instead of a wrong one.
    m_CurrentElement = m_TreeChild;
    return m_CurrentElement;
}

// Reads from the index first, which spares building the tree. The tree is used when the record
// answers that it needs one, or when there is no current child, in which case an empty element is
// read. Any other answer than a successful read is a failure and is not tried again through the
// tree.
bool SReceivedMessageRecord::ReadCurrentElement(IXMLAble& xmlRecord)
{
    TRACE_FRAME("SRMR::RCE");
    if (m_uiCurrentChild != CXMLTextIndex::NO_ELEMENT)
    {
        const EXMLIndexRead eRead = xmlRecord.ReadIndexed(m_Index, m_uiCurrentChild);
        if (eRead != XML_INDEX_NEEDS_TREE)
            return eRead == XML_INDEX_READ;
    }
    return xmlRecord.Read(GetCurrentElement());
}

// Looks in the index alone, so it never causes the tree to be built. On false, wsvValue keeps what
// the caller had in it.
bool SReceivedMessageRecord::GetCurrentAttribute(WideStringView wsvName, WideStringView& wsvValue) const
{
    TRACE_FRAME("SRMR::GCA");
    if (m_uiCurrentChild == CXMLTextIndex::NO_ELEMENT)
        return false;
    const uint32_t uiAttribute = m_Index.FindAttribute(m_uiCurrentChild, wsvName);
    if (uiAttribute == CXMLTextIndex::NO_ATTRIBUTE)
        return false;
    wsvValue = m_Index.GetAttributeValue(uiAttribute);
    return true;
}

// The connection token is drawn once for each object and ResetConnectionState leaves it alone, so
// a link keeps its token over reconnections. Each of the two tasks is bound to a pair of methods,
// one for running and one for being aborted.
CMessagingConnectionContext::CMessagingConnectionContext()
    : m_uiConnectionToken(DrawConnectionToken()),
      m_taskSendBinaryPacket(this, &CMessagingConnectionContext::RunSendBinaryPacket,
                             &CMessagingConnectionContext::AbortSendBinaryPacket),
      m_taskStartConversation(this, &CMessagingConnectionContext::RunStartConversation,
                              &CMessagingConnectionContext::AbortStartConversation)
{
    TRACE_FRAME("MCC::MCC");
}

// Lets go of whatever is still held, so it also covers a link that ended without Disconnect. Most
// of the pointers are then already null, since DisconnectLocked and ReleaseResourcesLocked clear
// what they take away.
CMessagingConnectionContext::~CMessagingConnectionContext()
{
    TRACE_FRAME("MCC::~MCC");
    // Web extensions free what they kept for the link.
    CloseExtensionSlots();
    if (m_pdsSender)
    {
        m_pdsSender->Disconnect();
        m_pdsSender->Release();
    }
    // The readers go before the transports, because a reader is built over its connection.
    delete m_pbsrReader;
    delete m_pbsrInnerReader;
    ReleaseSticky(&m_pmpmProtocol);
    ReleaseSticky(&m_psssTLS);
    ReleaseSticky(&m_psicLegacySecure);
    ReleaseSticky(&m_pconTransport);
    ReleaseSticky(&m_pconRaw);
    ReleaseSticky(&m_pschSending);
    ReleaseSticky(&m_plogLogger);
    ReleaseSticky(&m_pmcChannel);
    ReleaseSticky(&m_pssbSendBuffer);
    if (m_phar)
    {
        m_phar->Disconnect();
        m_phar->Release();
        m_phar = nullptr;
    }
}

// ---- Names and report ----

void CMessagingConnectionContext::GetFormatName(std::string& strName)
{
    TRACE_FRAME("MCC::GFN");
    // Both KZT formats are reported by their transport, such as "KZT TCP", and not by their table
    // entries. For a format without a table entry strName keeps its old content.
    if (m_cfConnectionFormat == cfKztXml || m_cfConnectionFormat == cfKztBinary)
    {
        const char* szKind = TransportKindName(m_iTransportKind);
        strName = szKind ? std::string("KZT ") + szKind : std::string("KZT");
    }
    else if (const char* szName = GetConnectionFormatTableName(m_cfConnectionFormat))
        strName = szName;
}

// The legacy session is asked first and decides the name when a TLS session is present as well.
// The transport lock is held over the description call, so the session cannot be replaced
// meanwhile.
void CMessagingConnectionContext::GetSecurityName(std::string& strName)
{
    TRACE_FRAME("MCC::GSN");
    CMutualExclusionLock lock(m_mxTransport);
    if (m_psicLegacySecure)
        strName = "Random XOR";
    else if (m_psssTLS)
    {
        char szText[64] = {};
        m_psssTLS->GetSecurityDescription(szText, sizeof(szText));
        strName = szText;
    }
    else
        strName = "None";
}

// Returns the number of bytes written, without the terminating zero, and 0 for a missing or empty
// buffer. Pieces go in whole or not at all, so a small buffer gives fewer lines and no broken
// ones.
int32_t CMessagingConnectionContext::Dump(char* szBuffer, int32_t iLength)
{
    TRACE_FRAME("MCC::Dump");
    if (!szBuffer || iLength < 1)
        return 0;
    int32_t iUsed = 0;
    szBuffer[0] = 0;
    char szTime[32];
    // Hours are not limited to a day: 3725 seconds give "1:02:05", and 100 hours give "100:00:00".
    const int64_t llSeconds = m_swConnected.GetElapsedMicroseconds() / 1000000;
    FormatText(szTime, sizeof(szTime), "%lld:%02lld:%02lld", static_cast<long long>(llSeconds / 3600),
               static_cast<long long>(llSeconds / 60 % 60), static_cast<long long>(llSeconds % 60));
    AppendPiece(szBuffer, iLength, iUsed,
                "MCC %p LocalIF=%ls Local=%s RemPNa=%s RemPNu=%s RemPPort=%d RemRNa=%s RemRNu=%s RemRPort=%d\r\n"
                "    cf=%d prot=%d DS=%p Active=%s maint=%s time=%s rmid=%d gmid=%d\r\n",
                static_cast<void*>(this), m_wszLocalInterface.c_str(), m_szLocalAddress.c_str(),
                m_szPacketName.c_str(), m_szPacketAddress.c_str(), m_iPacketPort, m_szReliableName.c_str(),
                m_szReliableAddress.c_str(), m_iReliablePort, m_cfConnectionFormat, m_iProtocol,
                static_cast<void*>(m_pdsSender), m_bActive ? "Yes" : "No", m_bMaintained ? "Yes" : "No", szTime,
                m_iMonitorChannelID, m_iGuestMonitorID);
    // The datagram message queue's lines, when the link has one.
    char szQueue[512];
    // A result as long as the buffer or longer is left out instead of being shown cut.
    const int32_t iQueue = DumpMessageQueue(szQueue, sizeof(szQueue));
    if (iQueue > 0 && iQueue < static_cast<int32_t>(sizeof(szQueue)))
        AppendPiece(szBuffer, iLength, iUsed, "%s", szQueue);
    // The counted reference keeps the transport alive for the calls below without holding the
    // transport lock during them.
    IInternetConnection* pTransport = TakeTransport();
    if (pTransport)
    {
        AppendPiece(szBuffer, iLength, iUsed, "    ReadState=%d FillPos=%d DataSize=%u\r\n", m_ekztReadState,
                    m_iFillPos, static_cast<uint32_t>(m_uiDataSize));
        AppendPiece(szBuffer, iLength, iUsed, "    pCon=%p RQLen=%d WQLen=%d\r\n", static_cast<void*>(pTransport),
                    pTransport->GetAvailableReadQueueLength(), pTransport->GetCurrentWriteQueueLength());
        pTransport->Release();
    }
    return iUsed;
}

// True means that the state has changed. OnStepPoll relies on this to tell the hub about a lost
// link the server opened only if that link had been active. The active stopwatch starts anew with
// each change to connected.
bool CMessagingConnectionContext::ReportConnectionStatus(bool bConnected)
{
    TRACE_FRAME("MCC::RCS");
    if (bConnected == m_bActive)
        return false;
    m_bActive = bConnected;
    if (bConnected)
        m_swActive.Start();
    return true;
}

// Merges one more transport into the link's kind. Starting from ANY, a first TCP gives TCP,
// repeating TCP changes nothing, and adding UDP gives ANY, which then stands for both.
void CMessagingConnectionContext::AddTransportKind(int32_t iKind)
{
    TRACE_FRAME("MCC::ATK");
    if (iKind == TRANSPORT_KIND_TCP)
        m_iProtocol = CONNECTION_PROTOCOL_TCP;
    if (iKind != TRANSPORT_KIND_ANY && iKind != m_iTransportKind)
        m_iTransportKind = m_iTransportKind == TRANSPORT_KIND_ANY ? iKind : TRANSPORT_KIND_ANY;
}

// Names are preferred over addresses, and within each the stream side over the datagram side. When
// all four are empty, strText stays as it was.
bool CMessagingConnectionContext::GetRemoteAddressText(std::string& strText)
{
    TRACE_FRAME("MCC::GRAT");
    for (const std::string* pText : {&m_szReliableName, &m_szPacketName, &m_szReliableAddress, &m_szPacketAddress})
    {
        if (!pText->empty())
        {
            strText = *pText;
            return true;
        }
    }
    return false;
}

// With bMustMatch the datagram address is taken only if it equals the one of the stream side,
// which ties it to the peer already known. False has two meanings: on a mismatch nothing was
// stored, while with port 0 the address and port were stored but cannot be sent to yet.
bool CMessagingConnectionContext::SetPacketAddress(const char* szAddress, int32_t iPort, bool bMustMatch)
{
    TRACE_FRAME("MCC::SPA");
    const char* szText = szAddress ? szAddress : "";
    if (bMustMatch && m_szReliableAddress != szText)
        return false;
    m_szPacketName = szText;
    m_szPacketAddress = szText;
    m_iPacketPort = iPort;
    // The set keeps indexes of its links, so they have to be renewed after the fields are changed
    // and not before.
    RefreshSetIndexes();
    return iPort != 0;
}

// Copies name and address but not the port, because the datagram port is independent of the stream
// port and is set through SetPacketPort.
void CMessagingConnectionContext::CopyReliableAddressToPacket()
{
    TRACE_FRAME("MCC::CRATP");
    m_szPacketName = m_szReliableName;
    m_szPacketAddress = m_szReliableAddress;
    RefreshSetIndexes();
}

// A name that is already in the map keeps its first value, since emplace does not overwrite.
void CMessagingConnectionContext::AddNetworkAppAddress(const WideString& wsName, int64_t llValue)
{
    TRACE_FRAME("MCC::ANAA");
    m_mapNetworkAppAddresses.emplace(wsName, llValue);
}

// Hands out the place in which an extension keeps its own pointer for this link. The address stays
// valid while others add slots, because entries of a std::map do not move. With bCreate the result
// is never null, though the pointer in a new slot is, which tells the extension that it has stored
// nothing yet.
void** CMessagingConnectionContext::GetExtensionSlot(const void* pExtension, bool bCreate)
{
    TRACE_FRAME("MCC::GES");
    if (!m_pmapExtensionContexts)
    {
        if (!bCreate)
            return nullptr;
        // The map is made on first use, so a link without extensions carries just an empty
        // pointer.
        m_pmapExtensionContexts = std::make_unique<std::map<const void*, void*>>();
    }
    auto it = m_pmapExtensionContexts->find(pExtension);
    if (it == m_pmapExtensionContexts->end())
    {
        if (!bCreate)
            return nullptr;
        it = m_pmapExtensionContexts->emplace(pExtension, nullptr).first;
    }
    return &it->second;
}

// Gives the filled share of the write queue from 0 to 1, or -1 when it cannot be told. With a
// maximum of 1000 bytes and 250 available the result is 0.75.
double CMessagingConnectionContext::GetQueueSaturation()
{
    TRACE_FRAME("MCC::GQS");
    CMutualExclusionLock lock(m_mxTransport);
    if (!m_pconTransport || m_iProtocol != CONNECTION_PROTOCOL_TCP)
        return -1;
    const int iMaximum = m_pconTransport->GetMaxWriteQueueLength();
    const int iAvailable = m_pconTransport->GetAvailableWriteQueueLength();
    // This also guards the division and rejects a negative room, which a transport without a queue
    // limit reports.
    if (iMaximum < 1 || iAvailable < 0 || iAvailable > iMaximum)
        return -1;
    return static_cast<double>(iMaximum - iAvailable) / iMaximum;
}

// The stored time belongs to links without a transport object; with one the answer is 0. Until a
// measurement replaces it, the value is the starting one from ResetConnectionState, in
// microseconds.
uint64_t CMessagingConnectionContext::GetLastRoundTripTime()
{
    TRACE_FRAME("MCC::GLRTT");
    CMutualExclusionLock lock(m_mxTransport);
    return m_pconTransport ? 0 : m_uiRoundTripUs;
}

int64_t CMessagingConnectionContext::GetOldestQueuedDataTime()
{
    TRACE_FRAME("MCC::GOQDT");
    CMutualExclusionLock lock(m_mxTransport);
    return m_pconTransport ? m_pconTransport->GetOutputQueueDelayTime() : 0;
}

// A result of 0 means either a full queue or no transport at all; a caller that must tell them
// apart has to ask for the transport.
int CMessagingConnectionContext::GetAvailableRawWriteQueueLength()
{
    TRACE_FRAME("MCC::GARWQL");
    CMutualExclusionLock lock(m_mxTransport);
    return m_pconTransport ? m_pconTransport->GetAvailableWriteQueueLength() : 0;
}

void CMessagingConnectionContext::SetPeerAttributes(int32_t iApplicationType, int32_t iPlatform,
                                                    uint32_t uiVersionNumber, bool bCanUpgrade,
                                                    bool bUsesLocalAddresses, bool bSplitMessagePackets)
{
    TRACE_FRAME("MCC::SPAt");
    m_iPeerApplicationType = iApplicationType;
    m_iPeerPlatform = iPlatform;
    m_uiPeerVersionNumber = uiVersionNumber;
    m_bPeerCanUpgrade = bCanUpgrade;
    m_bPeerUsesLocalAddresses = bUsesLocalAddresses;
    m_bSplitMessagePackets = bSplitMessagePackets;
}

// An empty ID leaves the earlier title in place.
void CMessagingConnectionContext::SetRemoteID(const WideString& wsID)
{
    TRACE_FRAME("MCC::SRID");
    if (!wsID.empty())
        m_wszTitle = wsID;
}

// A null address means unchanged, while the port is taken in any case.
void CMessagingConnectionContext::SetLocalPacketAddress(const char* szAddress, int32_t iLocalPort)
{
    TRACE_FRAME("MCC::SLPA");
    if (szAddress)
        m_szLocalAddress = szAddress;
    m_iLocalPacketPort = iLocalPort;
}

// Here null clears the address, unlike in SetLocalPacketAddress and SetLocalAddress, where it
// leaves the old one.
void CMessagingConnectionContext::SetLocalAddressText(const char* szAddress)
{
    TRACE_FRAME("MCC::SLAT");
    if (szAddress)
        m_szLocalAddress = szAddress;
    else
        m_szLocalAddress.clear();
}

// Takes the device out of both sets, so that QueueDeviceToSend will announce it again instead of
// answering that it was sent. The flag is raised before the first device is put into a set, so a
// link that was never told of one can return without the lock.
void CMessagingConnectionContext::ForgetDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MCC::FD");
    if (!m_bToldOfDevices.load(std::memory_order_acquire))
        return;
    CMutualExclusionLock lock(m_mxDevices);
    m_setPendingDevices.erase(iDeviceID);
    // The flag mirrors whether the pending set is empty and is updated under the same lock as the
    // set. IsAvailableForFurtherData can therefore read it without locking.
    m_bDevicesPending = !m_setPendingDevices.empty();
    m_setSentDevices.erase(iDeviceID);
}

void CMessagingConnectionContext::SetLocalAddress(const char* szAddress, int32_t iLocalPort)
{
    TRACE_FRAME("MCC::SLA");
    if (szAddress)
        m_szLocalAddress = szAddress;
    m_iLocalReliablePort = iLocalPort;
}

// Does not close anything itself: OnStepPoll counts the marked link's polls and releases it on the
// third. A second call is ignored, so it cannot start the countdown again and put off the end.
void CMessagingConnectionContext::MarkForDisconnection()
{
    TRACE_FRAME("MCC::MFD");
    if (m_bMarkedForClosing)
        return;
    m_bMarkedForClosing = true;
    m_iCloseCountdown = 0;
}

// ---- Viewer side ----

void CMessagingConnectionContext::SetMonitorCredentials(const WideString* pwsUserName, const WideString* pwsPassword)
{
    TRACE_FRAME("MCC::SMC");
    // The old credentials go first in any case, so passing null for either argument leaves the
    // link without any.
    m_pmiIdentification.reset();
    if (pwsUserName && pwsPassword)
        m_pmiIdentification.reset(new SMonitorCredentials{*pwsUserName, *pwsPassword});
}

// Replaces the viewer channel and its monitor ID under one lock, so that the pointer and the ID
// change together. The new channel is counted before the old one is let go, which makes setting
// the same channel twice harmless. A null channel always goes with ID 0.
void CMessagingConnectionContext::SetMonitorChannel(ISticky* pChannel, int32_t iMonitorID)
{
    TRACE_FRAME("MCC::SMCh");
    if (pChannel)
        pChannel->AddRef();
    ISticky* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_mxChannel);
        pOld = m_pmcChannel;
        m_pmcChannel = pChannel;
        m_iMonitorChannelID = pChannel ? iMonitorID : 0;
    }
    // Released outside the lock, because this may be the last reference and would then run the
    // channel's destructor.
    if (pOld)
        pOld->Release();
}

// The caller owns the reference returned and has to release it; null means that no channel is set.
ISticky* CMessagingConnectionContext::GetMonitorChannel()
{
    TRACE_FRAME("MCC::GMCh");
    CMutualExclusionLock lock(m_mxChannel);
    if (m_pmcChannel)
        m_pmcChannel->AddRef();
    return m_pmcChannel;
}

// The identification is kept by the hub, so a link that has been released answers false.
bool CMessagingConnectionContext::HasMonitorIdentification()
{
    TRACE_FRAME("MCC::HMI");
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return false;
    const bool bHas = pHub->HasLinkMonitorIdentification(this);
    pHub->Release();
    return bHas;
}

// The hub decides for accepted links. Once the hub is gone, such a link falls to level 1 instead
// of keeping what it had.
int32_t CMessagingConnectionContext::GetDeviceAccessLevel(int32_t iDeviceID)
{
    TRACE_FRAME("MCC::GDAL");
    // The server itself, or a peer server this link views: every level.
    if (!m_bServerSide)
        return 8;
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return 1;
    const int32_t iLevel = pHub->GetLinkDeviceAccessLevel(this, iDeviceID);
    pHub->Release();
    return iLevel;
}

// Follows the same rule as GetDeviceAccessLevel for links the server opened. An accepted link
// without a hub is refused whatever level is asked for.
bool CMessagingConnectionContext::HasDeviceAccessLevel(int32_t iDeviceID, int32_t iLevel)
{
    TRACE_FRAME("MCC::HDAL");
    if (!m_bServerSide)
        return true;
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return false;
    const bool bHas = pHub->HasLinkDeviceAccessLevel(this, iDeviceID, iLevel);
    pHub->Release();
    return bHas;
}

// Does nothing for a link that is not in a set. To be called after a change of address, port,
// completed state or maintained state, as the methods here do, because the set does not notice
// such changes by itself.
void CMessagingConnectionContext::RefreshSetIndexes()
{
    TRACE_FRAME("MCC::RSI");
    if (CConnectionsSet* pSet = m_pcsSet.load())
        pSet->RefreshLinkIndexes(this);
}

// Called for each completed unit, but the exchange lets just the first call since the last reset
// reach the set, also when two threads arrive together.
void CMessagingConnectionContext::MarkUnitCompleted()
{
    TRACE_FRAME("MCC::MUC");
    // The first unit takes the link out of its address's unfinished count.
    if (!m_bUnitCompleted.exchange(true))
        RefreshSetIndexes();
}

void CMessagingConnectionContext::SetPacketPort(int32_t iPort)
{
    TRACE_FRAME("MCC::SPP");
    m_iPacketPort = iPort;
    RefreshSetIndexes();
}

void CMessagingConnectionContext::SetReliableAddress(const char* szAddress)
{
    TRACE_FRAME("MCC::SRA");
    m_szReliableAddress = szAddress ? szAddress : "";
    RefreshSetIndexes();
}

void CMessagingConnectionContext::SetLocalInterfaceName(const char16_t* wszName)
{
    TRACE_FRAME("MCC::SLIN");
    // Null clears the name but leaves m_iInterfaceIndex as it was. A name that the provider does
    // not list changes the name alone as well.
    if (!wszName)
    {
        m_wszLocalInterface.clear();
        return;
    }
    m_wszLocalInterface = wszName;
    if (!m_pncpProvider)
        return;
    const int32_t iIndex = FindNameInList(wszName);
    if (iIndex >= 0)
        m_iInterfaceIndex = iIndex;
}

// Compares the names exactly, case included. The result is the position in the provider's list, or
// -1 when the provider, its list or the name is missing or nothing matches.
int32_t CMessagingConnectionContext::FindNameInList(const char16_t* wszName)
{
    TRACE_FRAME("MCC::FNIL");
    INetworkInterfaces* pInterfaces = m_pncpProvider ? m_pncpProvider->GetNetworkInterfaces() : nullptr;
    if (!pInterfaces || !wszName)
        return -1;
    const WideStringView wsName(wszName);
    const int iCount = pInterfaces->GetCount();
    for (int i = 0; i < iCount; ++i)
    {
        const char16_t* wszEntry = pInterfaces->GetName(i);
        if (wszEntry && wsName == WideStringView(wszEntry))
            return i;
    }
    return -1;
}

// Creates the resolver on first use and returns a counted reference that the caller has to
// release. Null means that there was no memory. The provider, local address and interface are
// handed over once, at creation.
CHostAddressResolution* CMessagingConnectionContext::GetAddressResolver()
{
    TRACE_FRAME("MCC::GAR");
    CMutualExclusionLock lock(m_mxResolver);
    if (!m_phar)
    {
        m_phar = new (std::nothrow) AutoDeleteThreadObjectImpl<CHostAddressResolution>();
        if (!m_phar)
            return nullptr;
        // This reference belongs to the member; the one added before the return belongs to the
        // caller. The caller can thus go on working with the resolver even if
        // ReleaseResourcesLocked drops the member meanwhile.
        m_phar->AddRef();
        m_phar->SetProvider(m_pncpProvider);
        m_phar->SetLocalAddress(m_szLocalAddress.c_str());
        m_phar->SetLocalInterfaceName(m_wszLocalInterface.c_str());
    }
    m_phar->AddRef();
    return m_phar;
}

// Side 1 stands for the stream name and port, any other value for the datagram ones. When the
// resolver knows the address at once, it is applied within this call; otherwise nothing changes
// here yet.
void CMessagingConnectionContext::RequestAddressResolution(int32_t iSide)
{
    TRACE_FRAME("MCC::RAR");
    const std::string& strHost = iSide == 1 ? m_szReliableName : m_szPacketName;
    if (strHost.empty())
        return;
    CHostAddressResolution* pResolver = GetAddressResolver();
    if (!pResolver)
        return;
    pResolver->SetRequestKind(iSide);
    uint32_t uiAddress = 0;
    const bool bKnown = pResolver->Resolve(strHost.c_str(), iSide == 1 ? m_iReliablePort : m_iPacketPort,
                                           &uiAddress, this);
    const std::string strResult = bKnown ? DottedIPv4(uiAddress) : std::string();
    // The text has been made by now, so the resolver can go before the handler runs, which may
    // start a conversation.
    pResolver->Release();
    if (!strResult.empty())
        HandleAddressResolution(strResult.c_str(), &uiAddress);
}

void CMessagingConnectionContext::HandleAddressResolution(const char* szAddress, const uint32_t*)
{
    TRACE_FRAME("MCC::HAR");
    TRACE_WATCH(szAddress);
    if (!szAddress || !*szAddress)
        return;
    // The step itself asks for resolutions, so an answer known at once arrives here with the step
    // lock already held by this thread.
    if (m_mxStep.IsLockedByCurrentThread())
    {
        ApplyAddressResolution(szAddress);
        return;
    }
    // Tries the lock without waiting. If another thread is in the step, this answer is dropped;
    // the address stays empty, and the step asks again for as long as it does.
    CMutualExclusionLock stepLock(m_mxStep, 0);
    if (stepLock.IsLocked())
        ApplyAddressResolution(szAddress);
}

// Needs the step lock. One answer can fill the stream and the datagram side of a link of kind ANY,
// but an address that is already set is not replaced. The kind is checked by exclusion: UDP skips
// the stream side, TCP skips the datagram side.
void CMessagingConnectionContext::ApplyAddressResolution(const char* szAddress)
{
    TRACE_FRAME("MCC::AAR");
    std::string strOriginal;
    std::string strResolved;
    if (m_iTransportKind != TRANSPORT_KIND_UDP && m_szReliableAddress.empty())
    {
        SetReliableAddress(szAddress);
        // With the count at zero, OnStepPoll tries to connect on its next round instead of waiting
        // for the 10 seconds to pass.
        m_iReconnectAttempts = 0;
        strOriginal = m_szReliableName;
        strResolved = szAddress;
    }
    if (m_iTransportKind != TRANSPORT_KIND_TCP && m_szPacketAddress.empty())
    {
        IPacketsSender* pSender = nullptr;
        {
            // The sender is counted under its lock and used outside it. Without a sender the
            // datagram address is left empty, so that a later answer can still fill it.
            CMutualExclusionLock lock(m_mxSender);
            pSender = m_pdsSender;
            if (pSender)
                pSender->AddRef();
        }
        if (pSender)
        {
            m_szPacketAddress = szAddress;
            RefreshSetIndexes();
            strOriginal = m_szPacketName;
            strResolved = szAddress;
            pSender->SetDestination(szAddress, false, false, m_iPacketPort);
            pSender->Release();
            // The packet stream connects with its own issue; a plain
            // datagram link starts talking now that it knows where to.
            if (m_iTransportKind == TRANSPORT_KIND_UDP)
                StartMessagingClientConversation();
        }
    }
    if (!IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Target address resolved");
    if (!m_szLocalAddress.empty())
        AppendParameterElementText(message, u"Local Address", m_szLocalAddress.c_str());
    AppendParameterElementText(message, u"Original Address", strOriginal.c_str());
    AppendParameterElementText(message, u"Resolved Address", strResolved.c_str());
    LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
}

// Answers only for a request whose current object is 1 and whose content length is known and
// positive; that length is the divisor below. A null piPercent is allowed and turns the call into
// a plain question.
bool CMessagingConnectionContext::GetUploadProgress(int32_t iContextID, int32_t* piPercent)
{
    TRACE_FRAME("MCC::GUP");
    const SHTTPRequest* pRequest = m_pHttpRequest.get();
    if (!pRequest || pRequest->ehttpoCurrentObject != 1 || pRequest->m_llContentLength <= 0)
        return false;
    // The request belongs to the context if the link itself carries the ID or if the URL names it,
    // so the query is searched only when the first is not the case.
    bool bNamed = iContextID == m_iSetID;
    const size_t uiQuery = pRequest->m_strURL.find('?');
    for (size_t uiAt = uiQuery; !bNamed && uiAt != std::string::npos;)
    {
        // Each round takes the text between one separator and the next. For
        // "/up?a=1&context_id=42" the first round sees "a=1" and the second "context_id=42";
        // finding no further '&' ends the loop after that pair.
        const size_t uiStart = uiAt + 1;
        uiAt = pRequest->m_strURL.find('&', uiStart);
        const std::string strPair =
            pRequest->m_strURL.substr(uiStart, uiAt == std::string::npos ? std::string::npos : uiAt - uiStart);
        constexpr char KEY[] = "context_id=";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and a parameter such as "my_context_id=42" does not pass.
        if (strPair.rfind(KEY, 0) != 0)
            continue;
        // The limit of ten digits keeps std::stoll within its range, and the digit check keeps
        // signs and other text away from it, so it cannot throw.
        const std::string strValue = strPair.substr(sizeof(KEY) - 1);
        // Plain decimal digits only, as the set ids are.
        bNamed = !strValue.empty() && strValue.size() <= 10 &&
                 strValue.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoll(strValue) == iContextID;
    }
    if (!bNamed)
        return false;
    // The read count is capped at the length, so the result stays at 100 or below. The
    // multiplication comes first, because dividing first would give 0 until the end: 750 of 3000
    // bytes give 25.
    if (piPercent)
        *piPercent = static_cast<int32_t>(std::min<int64_t>(pRequest->m_llBodyRead, pRequest->m_llContentLength) * 100 /
                                          pRequest->m_llContentLength);
    return true;
}

void CMessagingConnectionContext::SetEntryList(const std::vector<SChannelIdentifier>& entries)
{
    TRACE_FRAME("MCC::SEL");
    m_vecAssigned = entries;
}

// An unknown format counts as messaging, because an accepted stream link starts as unknown. It is
// then covered by the same receive timeout as the others.
bool CMessagingConnectionContext::IsMessagingFormat() const
{
    TRACE_FRAME("MCC::IMF");
    return m_cfConnectionFormat == cfUnknown || m_cfConnectionFormat == cfKztXml ||
           m_cfConnectionFormat == cfKztBinary;
}

// Takes the livelier of the two sides: 40 seconds without stream input and 5 without a datagram
// give 5.
int32_t CMessagingConnectionContext::GetSecondsSinceInput() const
{
    TRACE_FRAME("MCC::GSSI");
    return std::min(m_iSecondsSinceTCPInput, m_iSecondsSinceUDPInput.load());
}

// Moves what senders have counted since the last fold into m_tcSent; the callers hold
// m_mxSentRecords. Each exchange takes the count and zeroes it in one step, so bytes added at the
// same moment are counted either now or at the next fold, but not twice and not lost.
void CMessagingConnectionContext::FoldSentCounters()
{
    const int64_t llBytes = m_llUnfoldedSentBytes.exchange(0, std::memory_order_relaxed);
    const int32_t iPackets = m_iUnfoldedSentPackets.exchange(0, std::memory_order_relaxed);
    // The addition is done unsigned, so a full 32-bit counter wraps instead of overflowing a
    // signed value: 2147483000 plus 1000 becomes -2147483296. The total is kept in 64 bits.
    m_tcSent.m_iCurrentBytes =
        static_cast<int32_t>(static_cast<uint32_t>(m_tcSent.m_iCurrentBytes) + static_cast<uint32_t>(llBytes));
    m_tcSent.m_iCurrentPackets += iPackets;
    m_tcSent.m_llTotalPackets += iPackets;
    m_tcSent.m_llTotalBytes += llBytes;
}

// Folds before copying, since m_tcSent alone lags behind the senders. The copy is made while the
// lock is still held.
STrafficCounters CMessagingConnectionContext::GetTrafficCounters()
{
    TRACE_FRAME("MCC::GTC");
    CMutualExclusionLock lock(m_mxSentRecords);
    FoldSentCounters();
    return m_tcSent;
}

void CMessagingConnectionContext::RollTrafficCounters()
{
    TRACE_FRAME("MCC::RTC");
    m_tcReceived.TakeSnapshot();
    CMutualExclusionLock lock(m_mxSentRecords);
    // Folded before the snapshot, so that bytes sent before this moment fall into the period that
    // ends now.
    FoldSentCounters();
    m_tcSent.TakeSnapshot();
}

// A link without a transport object has no write queue to ask and reports the bytes of its own
// queued datagrams.
int CMessagingConnectionContext::GetCurrentWriteQueueLength()
{
    TRACE_FRAME("MCC::GCWQL");
    CMutualExclusionLock lock(m_mxTransport);
    if (m_pconTransport)
        return m_pconTransport->GetCurrentWriteQueueLength();
    return m_iQueuedDatagramBytes;
}

// The caller gets a counted reference to release, or null. Counting under the lock matters:
// otherwise ReleaseResourcesLocked could drop the last reference between reading the pointer and
// adding to it.
IInternetConnection* CMessagingConnectionContext::TakeTransport()
{
    TRACE_FRAME("MCC::TT");
    CMutualExclusionLock lock(m_mxTransport);
    if (m_pconTransport)
        m_pconTransport->AddRef();
    return m_pconTransport;
}

// Hot: on every device message's or fix's path (see above).
[[gnu::hot]]
IConnectionContextHub* CMessagingConnectionContext::TakeHub()
{
    // The hub pointer is guarded by the transport lock too. It is null after
    // ReleaseResourcesLocked, so each caller needs an answer for a missing hub, and the reference
    // has to be released.
    TRACE_FRAME("MCC::TH");
    CMutualExclusionLock lock(m_mxTransport);
    if (m_pmpmProtocol)
        m_pmpmProtocol->AddRef();
    return m_pmpmProtocol;
}

// A link that has lost its hub counts as stopping, so a caller that loops until this is true also
// ends for a released link.
bool CMessagingConnectionContext::IsHubStopping()
{
    TRACE_FRAME("MCC::IHS");
    IConnectionContextHub* pHub = TakeHub();
    const bool bStopping = !pHub || pHub->IsStopping();
    if (pHub)
        pHub->Release();
    return bStopping;
}

// ---- Logging ----

void CMessagingConnectionContext::LogWithAddresses(int iLevel, const char16_t* wszText, const char16_t* wszField,
                                                   int64_t llValue)
{
    TRACE_FRAME("MCC::LWA");
    // Checked before the message is built, as building an XML document for a level that is not
    // logged would be wasted work.
    if (!IsLogLevelEnabled(m_plogLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    // One remote address is logged, the first that is known: the stream name, then the datagram
    // name, then the stream address.
    if (!m_szReliableName.empty())
        AppendParameterElementText(message, u"Remote Address", m_szReliableName.c_str());
    else if (!m_szPacketName.empty())
        AppendParameterElementText(message, u"Remote Address", m_szPacketName.c_str());
    else if (!m_szReliableAddress.empty())
        AppendParameterElementText(message, u"Remote Address", m_szReliableAddress.c_str());
    if (!m_wszLocalInterface.empty())
        AppendParameterElementWText(message, u"Interface", m_wszLocalInterface.c_str());
    if (!m_szLocalAddress.empty())
        AppendParameterElementText(message, u"Local Address", m_szLocalAddress.c_str());
    if (m_iLocalReliablePort != 0 || m_iLocalPacketPort != 0)
        AppendParameterElementInt(message, u"Local Port",
                                  m_iLocalReliablePort != 0 ? m_iLocalReliablePort : m_iLocalPacketPort);
    if (wszField)
        AppendParameterElementInt64(message, wszField, llValue);
    LogXMLElement(&message.m_Document, m_plogLogger, iLevel);
}

void CMessagingConnectionContext::LogStatusWithAddress(const char16_t* wszText)
{
    TRACE_FRAME("MCC::LSWA");
    if (!IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_STATUS))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    if (!m_szReliableName.empty())
        AppendParameterElementText(message, u"Remote Address", m_szReliableName.c_str());
    else if (!m_szPacketName.empty())
        AppendParameterElementText(message, u"Remote Address", m_szPacketName.c_str());
    LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
}

// ---- Periodic step ----

void CMessagingConnectionContext::SetDisconnectionTime(int32_t iSeconds, bool bServerSide)
{
    // Derives the other limits from the disconnection time. For 60 seconds, near disconnection is
    // at 45; an accepted link has an idle time of 21 and a check time of 30, one the server opened
    // 18 and 36. The order idle, check, near, end has to hold, so that keep-alives and answers get
    // their chance before the link is given up.
    TRACE_FRAME("MCC::SDT");
    const double dSeconds = static_cast<double>(iSeconds);
    m_iDisconnectionTime = iSeconds;
    m_iNearDisconnectionTime = static_cast<int32_t>(dSeconds * 0.75);
    m_iKeepAliveIdleTime = static_cast<int32_t>(dSeconds * (bServerSide ? 0.35 : 0.3));
    m_iKeepAliveCheckTime = static_cast<int32_t>(dSeconds * (bServerSide ? 0.5 : 0.6));
}

// Can only lengthen the time, and to one hour at most. An equal or shorter time is ignored without
// a log entry.
void CMessagingConnectionContext::RaiseDisconnectionTime(int32_t iSeconds)
{
    TRACE_FRAME("MCC::RDT");
    if (iSeconds > 3600)
        iSeconds = 3600;
    if (m_iDisconnectionTime >= iSeconds)
        return;
    SetDisconnectionTime(iSeconds, m_bServerSide);
    LogWithAddresses(LOG_LEVEL_STATUS, u"Disconnection time change", u"Disconnection time", iSeconds);
}

// Marks the stream side as alive after input that counts. The byte count starts again as well,
// because OnStepPoll measures trickling input since the last completed unit.
void CMessagingConnectionContext::LeaveNearDisconnectionTCP()
{
    TRACE_FRAME("MCC::LNDTCP");
    m_iSecondsSinceTCPInput = 0;
    m_ullBytesSinceUnit = 0;
    MarkUnitCompleted();
    if (m_iTCPNearState != 0)
    {
        LogWithAddresses(LOG_LEVEL_STATUS, u"Leaving near disconnection state (TCP)");
        m_iTCPNearState = 0;
    }
}

void CMessagingConnectionContext::LeaveNearDisconnectionUDP()
{
    TRACE_FRAME("MCC::LNDUDP");
    m_iSecondsSinceUDPInput = 0;
    // Taken in one step: of two threads that both saw the datagram side come
    // back, one logs it.
    if (m_iUDPNearState.exchange(0) != 0)
        LogWithAddresses(LOG_LEVEL_STATUS, u"Leaving near disconnection state (UDP)");
}

// Tells the hub at most once for each conversation, however many paths end the link. Without a hub
// nothing is marked. ResetConnectionState lifts the mark, so that a link which reconnected can be
// reported again.
void CMessagingConnectionContext::TellHubLinkEnded()
{
    TRACE_FRAME("MCC::THLE");
    if (m_bTerminationReported)
        return;
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return;
    // Set before the call, so that a handler which ends this link again from within does not cause
    // a second report.
    m_bTerminationReported = true;
    pHub->HandleContextTermination(this);
    pHub->Release();
}

// One round of the link's upkeep, made under the step lock from start to end. The counters below
// go up by one per call and are compared with times in seconds, so the limits hold only when it is
// called once a second. The result tells the caller whether the link goes on, has ended or has
// timed out.
int32_t CMessagingConnectionContext::OnStepPoll()
{
    TRACE_FRAME("MCC::OSP");
    CMessagingConnectionContext* pmccThis = this;
    const char* szAction = "None";
    TRACE_WATCH(pmccThis);
    TRACE_WATCH(szAction);
    CMutualExclusionLock stepLock(m_mxStep);
    if (m_bMarkedForClosing && m_bMaintained)
    {
        // On the third poll after the mark the link is released, which clears m_bMaintained, so
        // the test below ends the step.
        if (++m_iCloseCountdown >= 3)
            ReleaseResourcesLocked();
    }
    if (!m_bMaintained)
        return STEP_ENDED;
    ++m_iSecondsSinceSend;
    ++m_iSecondsSincePacket;
    ++m_iSecondsSinceTCPInput;
    ++m_iSecondsSinceUDPInput;

    IInternetConnection* pTransport = TakeTransport();
    // The reference from TakeTransport is given to hold, as none of the many returns below
    // releases it.
    STransportHold hold{pTransport};

    int iStatus = 0;
    if (pTransport)
    {
        szAction = "Con::GetStat";
        iStatus = pTransport->GetConnectionStatus();
        // The status is asked before the read queue, so the queue is examined only on a link that
        // is up.
        if (iStatus == CONNECTION_STATUS_CONNECTED && !m_bBlockingRead)
        {
            szAction = "ConRead::GetQStat";
            int iQueue = 0;
            {
                CMutualExclusionLock lock(m_mxTransport);
                // Read under the lock because a disconnection takes the reader away under it. A
                // missing reader gives the same -1 as a reader that reports it.
                iQueue = m_pbsrReader ? m_pbsrReader->GetReadQueueState() : -1;
            }
            if (iQueue == -1)
            {
                LogWithAddresses(LOG_LEVEL_WARNING, u"No buffered reader for connection.");
                return STEP_ENDED;
            }
            if (iQueue == 1)
            {
                LogWithAddresses(LOG_LEVEL_WARNING, u"Read queue status: unknown");
                return STEP_ENDED;
            }
            if (iQueue == READ_QUEUE_CLOSED)
            {
                // The peer closed its side: the transport reports closed next.
                iStatus = pTransport->GetConnectionStatus();
            }
            else if (iQueue == READ_QUEUE_INPUT_SIGNALLED)
            {
                // Reads only when input was signalled, so a quiet link does not hold up the
                // polling thread.
                if (!Conversation())
                {
                    LogWithAddresses(LOG_LEVEL_WARNING, u"Conversation failure");
                    return STEP_ENDED;
                }
            }
        }
    }
    // A blocking-read link is read by its own thread: the step neither reads
    // it nor waits for it, so one such link never holds up the others.
    if (pTransport && iStatus == CONNECTION_STATUS_CLOSED)
    {
        szAction = "CheckConClosed";
        // A link the server opened is reported only if it had been active, so failed attempts to
        // connect stay quiet. An accepted link is reported even if it never became active;
        // TellHubLinkEnded prevents repeats.
        if (ReportConnectionStatus(false) || m_bServerSide)
            TellHubLinkEnded();
        if (m_bServerSide)
        {
            // An accepted link cannot be dialled from this side, so it ends here; the peer has to
            // open a new one.
            ReleaseResourcesLocked();
            return STEP_ENDED;
        }
        // The name is known but its address is not yet, so the reconnection below may have to wait
        // for the answer.
        if (!m_szReliableName.empty() && m_szReliableAddress.empty())
            RequestAddressResolution(1);
        // The first attempt after a loss is made at once. Each later one waits until 10 polls have
        // passed, since the counter is set back just below.
        if (m_iReconnectAttempts == 0 || m_iSecondsSinceSend >= 10)
        {
            m_iSecondsSinceSend = 0;
            ++m_iReconnectAttempts;
            if (pTransport->Reconnect() == RECONNECT_STARTED)
            {
                const int iNow = pTransport->GetConnectionStatus();
                if (iNow == CONNECTION_STATUS_CONNECTED)
                {
                    // The peer sees a new connection, so the read state, counters and the sets of
                    // announced devices from the last one no longer apply. The reset also zeroes
                    // the attempts, so the next loss is again answered at once.
                    ResetConnectionState();
                    SetLocalAddress(pTransport->GetLocalAddress(), pTransport->GetLocalPort());
                    LogWithAddresses(LOG_LEVEL_WARNING, u"Reliable Connection Beginning", u"Port", m_iReliablePort);
                    m_bReliableEnded = false;
                    StartMessagingClientConversation();
                    LeaveNearDisconnectionTCP();
                    return STEP_GOES_ON;
                }
                // Still under way: the next poll looks at the status again.
                if (iNow == CONNECTION_STATUS_CONNECTING)
                    return STEP_GOES_ON;
            }
        }
    }
    bool bHasSender = false;
    {
        CMutualExclusionLock lock(m_mxSender);
        bHasSender = m_pdsSender != nullptr;
    }
    // Tracker links over UDP get the datagram timeout even when they hold no sender.
    if (bHasSender || m_cfConnectionFormat == cfTrackerUdp)
    {
        szAction = "CheckTimeout";
        if (!m_bServerSide && m_szPacketAddress.empty())
            RequestAddressResolution(2);
        if (m_iSecondsSinceUDPInput >= m_iDisconnectionTime)
        {
            // The near state is 0 for normal, 1 for warned and 2 for timed out. Testing for 2
            // makes the error appear once for each timeout and not at every poll.
            if (m_iUDPNearState != 2)
            {
                LogWithAddresses(LOG_LEVEL_ERROR, u"Connection Receive Timeouts (UDP)", u"UDP Timeout",
                                 m_iSecondsSinceUDPInput);
                m_iUDPNearState = 2;
            }
            if (ReportConnectionStatus(false) || m_bServerSide)
                TellHubLinkEnded();
            // A datagram link the server opened tries again: a packet stream
            // reconnects at most every 10 s, a plain link starts over.
            if (!m_bServerSide && !m_szPacketName.empty() && m_iPacketPort != 0)
            {
                if (!pTransport)
                {
                    const int32_t iPort = m_iPacketPort;
                    ResetConnectionState();
                    SetPacketPort(iPort);
                    StartMessagingClientConversation();
                    return STEP_GOES_ON;
                }
                if (m_iSecondsSinceSend >= 10)
                {
                    m_iSecondsSinceSend = 0;
                    pTransport->Reconnect();
                    return STEP_GOES_ON;
                }
            }
            else
            {
                // An accepted link, or one without a target to try again, has nothing more to wait
                // for.
                ReleaseResourcesLocked();
                return STEP_TIMED_OUT;
            }
        }
        // Warned once, at three quarters of the disconnection time; LeaveNearDisconnectionUDP sets
        // the state back to 0 when input arrives.
        if (m_iUDPNearState == 0 && m_iSecondsSinceUDPInput >= m_iNearDisconnectionTime)
        {
            m_iUDPNearState = 1;
            LogWithAddresses(LOG_LEVEL_WARNING, u"Near disconnection state (UDP)");
        }
    }
    // An HTTP request whose header or body comes too slowly ends its link.
    if (pTransport && iStatus == CONNECTION_STATUS_CONNECTED && m_bServerSide &&
        (m_cfConnectionFormat == cfHttp || m_cfConnectionFormat == cfRtsp) && CheckHTTPDeadlines())
    {
        szAction = "CheckHTTPDeadlines";
        if (ReportConnectionStatus(false) || m_bServerSide)
            TellHubLinkEnded();
        // Closed here because ReleaseResourcesLocked lets go of the transport without closing it.
        pTransport->Disconnect();
        ReleaseResourcesLocked();
        return STEP_TIMED_OUT;
    }
    // Accepted links of the formats whose readers are not built yet (RTMP,
    // HTTP, RTSP, tracker, WebSocket) time out as messaging links do: nothing
    // else would ever end them.
    const bool bUnservedFormat =
        m_bServerSide && (m_cfConnectionFormat == cfRtmp || m_cfConnectionFormat == cfHttp ||
                          m_cfConnectionFormat == cfRtsp || m_cfConnectionFormat == cfTrackerTcp ||
                          m_cfConnectionFormat == cfWebSocket);
    if (pTransport && iStatus == CONNECTION_STATUS_CONNECTED &&
        (IsMessagingFormat() || bUnservedFormat))
    {
        szAction = "CheckTimeout";
        // Widened before multiplying: 3600 seconds are 3600000000 microseconds, more than 32
        // signed bits can hold.
        const int64_t llTimeout = static_cast<int64_t>(m_iDisconnectionTime) * 1000000;
        const int64_t llNear = static_cast<int64_t>(m_iNearDisconnectionTime) * 1000000;
        // A link that trickles bytes but completes no unit is as silent as one
        // that sends nothing.
        const uint64_t ullTrickle =
            static_cast<uint64_t>(m_Limits.m_uiMinTrickleBytes) *
            static_cast<uint64_t>(m_iDisconnectionTime > 0 ? m_iSecondsSinceTCPInput / m_iDisconnectionTime : 1);
        // Without a completed unit, the minimum number of bytes is due once for every full
        // disconnection time. With 60 seconds and a minimum of 100, it takes 100 bytes at second
        // 60 and 200 at second 120. This lets a large unit arrive slowly, as long as it does not
        // slow to a trickle.
        const bool bTrickling = m_ullBytesSinceUnit < ullTrickle;
        // A link that delivers enough bytes is ended only if the transport, too, has seen nothing
        // for the whole time.
        if (m_iSecondsSinceTCPInput >= m_iDisconnectionTime &&
            (bTrickling || pTransport->IsInactiveLongerThan(llTimeout)))
        {
            m_iTCPNearState = 2;
            LogWithAddresses(LOG_LEVEL_WARNING, u"TCP Connection Receive Timeout", u"TCP Timeout",
                             m_iSecondsSinceTCPInput);
            if (ReportConnectionStatus(false) || m_bServerSide)
                TellHubLinkEnded();
            if (m_bServerSide)
            {
                pTransport->Disconnect();
                ReleaseResourcesLocked();
            }
            else
            {
                // A link the server opened starts afresh. The reset zeroes the silent seconds, so
                // a full disconnection time passes before the next timeout.
                ResetConnectionState();
                pTransport->Reconnect();
            }
            return STEP_TIMED_OUT;
        }
        if (m_iTCPNearState == 0 && m_iSecondsSinceTCPInput >= m_iNearDisconnectionTime &&
            (m_ullBytesSinceUnit < m_Limits.m_uiMinTrickleBytes || pTransport->IsInactiveLongerThan(llNear)))
        {
            // Set so that the warning comes once; it also makes IsAvailableForFurtherData hold
            // back data for this link.
            m_iTCPNearState = 1;
            LogWithAddresses(LOG_LEVEL_WARNING, u"Near disconnection state (TCP)");
        }
    }
    szAction = "Maintain";
    switch (m_cfConnectionFormat)
    {
    case cfKztXml:
    case cfKztBinary: MaintainConnection(); break;
    case cfHttp:
    case cfRtsp:
    case cfWebRequest1:
    {
        // Text keep-alives need the transport's no-input timer.
        const bool bDue = pTransport && m_iSecondsSinceSend >= m_iKeepAliveIdleTime &&
                          pTransport->IsInactiveLongerThan(static_cast<int64_t>(m_iKeepAliveCheckTime) * 1000000);
        if (!bDue)
            break;
        // The state request is sent from either side of the link. HTTP and RTSP keep-alives are
        // requests, so only the side that opened the link sends them.
        if (m_cfConnectionFormat == cfWebRequest1)
            SendCheckStateRequest();
        else if (!m_bServerSide)
            m_cfConnectionFormat == cfHttp ? SendHTTPKeepAlive() : SendRTSPOptionsKeepAlive();
        break;
    }
    case cfWebSocket:
        // Both conditions are needed: nothing sent for the idle time, and no input at the
        // transport for the check time.
        if (pTransport && m_iSecondsSinceSend >= m_iKeepAliveIdleTime &&
            pTransport->IsInactiveLongerThan(static_cast<int64_t>(m_iKeepAliveCheckTime) * 1000000))
            SendWebSocketAliveMessage();
        break;
    default: break;
    }
    szAction = "Done";
    return STEP_GOES_ON;
}

// Keep-alives of the messaging formats, called from the step. The datagram and the stream side are
// served independently, and false means that something due could not be sent. A link marked for
// closing is left alone, so that it can run out.
bool CMessagingConnectionContext::MaintainConnection()
{
    TRACE_FRAME("MCC::PCMM");
    if (m_bMarkedForClosing)
        return true;
    bool bResult = true;
    IInternetConnection* pTransport = TakeTransport();
    bool bHasSender = false;
    {
        CMutualExclusionLock lock(m_mxSender);
        bHasSender = m_pdsSender != nullptr;
    }
    if (bHasSender)
    {
        // Until the peer reports ready, the token is sent at every round, and keep-alives wait.
        // Pending devices go out here only without a stream transport, since the stream branch
        // below handles them otherwise.
        if (m_uiRemoteToken != 0 && !m_bReadyReceived)
            bResult = SendConnectionTokenPacket();
        else if (m_iSecondsSincePacket >= m_iKeepAliveIdleTime)
            bResult = SendDatagramAlive();
        else if (!pTransport)
            SendPendingDeviceInformation();
    }
    if (!pTransport)
        return bResult;
    if (pTransport->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED)
    {
        const bool bDue = m_iSecondsSinceSend >= m_iKeepAliveIdleTime;
        // A short silence calls for a plain alive message; when input has been missing as well, a
        // test message goes out. On an accepted link with 60 seconds, that means 21 seconds
        // without sending and 30 without input.
        const bool bAnswerWanted = m_iSecondsSinceTCPInput >= m_iKeepAliveCheckTime;
        int32_t iType = 0;
        if (bDue)
            iType = bAnswerWanted ? MAINTENANCE_TYPE_TEST_MESSAGE : MAINTENANCE_TYPE_ALIVE;
        if (iType != 0)
        {
            // A full queue means that the message is not even built. A negative room means no
            // limit and passes.
            if (pTransport->GetAvailableWriteQueueLength() == 0)
                bResult = false;
            else
            {
                IConnectionContextHub* pHub = TakeHub();
                std::string strText;
                const bool bBuilt = pHub && pHub->CreateMaintenanceMessageString(iType, this, strText);
                if (pHub)
                    pHub->Release();
                bResult = bBuilt && SendXMLTextByFormat(strText.data(), static_cast<int>(strText.size()), nullptr, 0);
                LogSent(strText.data(), strText.size(), bResult);
            }
        }
        else if (m_bWritable)
            SendPendingDeviceInformation();
    }
    pTransport->Release();
    return bResult;
}

// Each ping carries the next serial, and HandlePong accepts only the latest. A packet that cannot
// be built is returned here; otherwise it is passed on to SendSinglePacket and not touched again.
bool CMessagingConnectionContext::SendPing()
{
    TRACE_FRAME("MCC::Ping");
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return false;
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(25);
    pHub->Release();
    if (!pPacket)
        return false;
    pPacket->m_bptPacketType = 25;
    pPacket->m_uiToken = static_cast<uint32_t>(++m_iPingSerial);
    if (!pPacket->CreatePacketFromInfo())
    {
        pPacket->Return();
        return false;
    }
    return SendSinglePacket(pPacket, true);
}

// Chooses the packet by how far the ping exchange has come. While datagrams have not gone both
// ways, the token packet is repeated instead, and without a remote token there is nothing to send.
bool CMessagingConnectionContext::SendDatagramAlive()
{
    TRACE_FRAME("MCC::SDA");
    if (m_iDatagramsReceived == 0 || m_iDatagramsSent == 0)
        return m_uiRemoteToken != 0 ? SendConnectionTokenPacket() : false;
    uint32_t uiType = 25;
    // State 2 means that a ping or pong of the peer has been seen, and type 25 is then used
    // throughout. Before that, a silent peer is sent a keep-alive request; otherwise the first
    // packet is of type 25 and the following ones are plain keep-alives.
    if (m_iPingState != 2)
    {
        if (m_iSecondsSinceUDPInput >= m_iKeepAliveCheckTime)
            uiType = bptKeepAliveRequest;
        else
            uiType = m_iPingState == 0 ? 25u : static_cast<uint32_t>(bptKeepAlive);
    }
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return false;
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(static_cast<int32_t>(uiType));
    pHub->Release();
    if (!pPacket)
        return false;
    pPacket->m_bptPacketType = uiType;
    pPacket->m_uiToken = static_cast<uint32_t>(++m_iPingSerial);
    if (!pPacket->CreatePacketFromInfo())
    {
        pPacket->Return();
        return false;
    }
    const bool bSent = SendSinglePacket(pPacket, true);
    // Moves on only after a successful send, so a failed first packet is tried again with the same
    // type.
    if (bSent && m_iPingState == 0)
        m_iPingState = 1;
    return bSent;
}

// Sends the token received from the peer back to it over datagrams. Both requirements, the token
// and a sender, are checked before a packet is taken from the hub.
bool CMessagingConnectionContext::SendConnectionTokenPacket()
{
    TRACE_FRAME("MCC::SCTP");
    if (m_uiRemoteToken == 0)
    {
        LogWithAddresses(LOG_LEVEL_WARNING, u"Missing remote connection token");
        return false;
    }
    {
        // The lock covers only the look at the pointer and is left before the hub is called.
        CMutualExclusionLock lock(m_mxSender);
        if (!m_pdsSender)
        {
            LogWithAddresses(LOG_LEVEL_WARNING, u"Missing datagram sending object");
            return false;
        }
    }
    IConnectionContextHub* pHub = TakeHub();
    if (!pHub)
        return false;
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(pacConnectionToken);
    pHub->Release();
    if (!pPacket)
        return false;
    if (!pPacket->SetConnectionToken(m_uiRemoteToken))
    {
        pPacket->Return();
        return false;
    }
    return SendSinglePacket(pPacket, true);
}

// The text around the host name takes 27 bytes, so names of up to 272 bytes fit into the buffer. A
// longer one fails the length check, and no request cut in the middle is sent.
bool CMessagingConnectionContext::SendHTTPKeepAlive()
{
    TRACE_FRAME("MCC::SHKA");
    char szRequest[300];
    const int32_t iLength =
        FormatText(szRequest, sizeof(szRequest), "HEAD / HTTP/1.1\r\nHost: %s\r\n\r\n", m_szReliableName.c_str());
    return iLength >= 1 && iLength < static_cast<int32_t>(sizeof(szRequest)) && SendMessage(szRequest, iLength, nullptr);
}

// Uses the same length check as SendHTTPKeepAlive, so a host name that does not fit means no
// request at all.
bool CMessagingConnectionContext::SendCheckStateRequest()
{
    TRACE_FRAME("MCC::SCSR");
    char szRequest[300];
    const int32_t iLength =
        FormatText(szRequest, sizeof(szRequest),
                   "GET /commonapi/checkstate HTTP/1.1\r\nHost: %s\r\nAccept: text/plain\r\n\r\n",
                   m_szReliableName.c_str());
    return iLength >= 1 && iLength < static_cast<int32_t>(sizeof(szRequest)) && SendMessage(szRequest, iLength, nullptr);
}

// RTSP wants a new sequence number for each request, hence the increment. The longest possible
// text is far below 100 bytes, so no upper check is needed.
bool CMessagingConnectionContext::SendRTSPOptionsKeepAlive()
{
    TRACE_FRAME("MCC::SROKA");
    char szRequest[100];
    const int32_t iLength =
        FormatText(szRequest, sizeof(szRequest), "OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", ++m_iRTSPCSeq);
    return iLength >= 1 && SendMessage(szRequest, iLength, nullptr);
}

// Accepts a ping with a serial above the last one. True is returned only when no device message
// was sent or failed as a result, so false does not always mean a bad ping.
bool CMessagingConnectionContext::HandlePing(uint32_t uiSerial)
{
    TRACE_FRAME("MCC::HPing");
    m_iPingState = 2;
    const uint32_t uiLast = static_cast<uint32_t>(m_iLastPeerPing);
    // A much smaller serial counts as a wrapped counter: after 0xFFFFFFFF, serial 1 is 0xFFFFFFFE
    // behind and is accepted, while 9 after 10 is 1 behind and is refused as old. The reset value
    // -1 reads as 0xFFFFFFFF, so the first serial 1 of a peer passes by the same rule.
    if (!(uiSerial > uiLast || uiLast - uiSerial > 0x70000000u))
    {
        if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Invalid ping context token");
            AppendParameterElementInt64(message, u"Input", uiSerial);
            AppendParameterElementInt64(message, u"Last", uiLast);
            LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    m_iLastPeerPing = static_cast<int32_t>(uiSerial);
    LeaveNearDisconnectionUDP();
    // A ping shows that the peer can be reached, so devices still waiting are sent now.
    const int32_t iSent = SendPendingDeviceInformation();
    return iSent != 1 && iSent != 2;
}

// The state becomes 2 even for a wrong serial, since any pong shows that the peer answers. The
// datagram side counts as alive again only if the serial is that of the latest ping.
bool CMessagingConnectionContext::HandlePong(uint32_t uiSerial)
{
    TRACE_FRAME("MCC::HPong");
    m_iPingState = 2;
    if (uiSerial != static_cast<uint32_t>(m_iPingSerial))
    {
        if (IsLogLevelEnabled(m_plogLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Invalid pong context token");
            AppendParameterElementInt64(message, u"Input", uiSerial);
            AppendParameterElementInt64(message, u"Ping", static_cast<uint32_t>(m_iPingSerial));
            LogXMLElement(&message.m_Document, m_plogLogger, LOG_LEVEL_WARNING);
        }
        return false;
    }
    LeaveNearDisconnectionUDP();
    return true;
}

// Queues a device for announcement and sends it now if the link can take it. The result is 0 if it
// was already sent, 1 if it has gone out, 2 if it waits or the sending failed, and 3 if it was
// already queued.
int32_t CMessagingConnectionContext::QueueDeviceToSend(int32_t iDeviceID)
{
    TRACE_FRAME("MCC::QDTS");
    TRACE_WATCH(iDeviceID);
    bool bFirstTold = false;
    {
        CMutualExclusionLock lock(m_mxDevices);
        if (m_setSentDevices.count(iDeviceID))
            return 0;
        // Raised under the devices lock and before the insertion, which is what allows
        // ForgetDevice to skip the lock while it is down.
        bFirstTold = !m_bToldOfDevices.exchange(true, std::memory_order_acq_rel);
        if (!m_setPendingDevices.insert(iDeviceID).second)
            return 3;
        m_bDevicesPending = true;
    }
    // The set's lock is never taken under the devices lock.
    if (bFirstTold)
        if (CConnectionsSet* pSet = m_pcsSet.load())
            pSet->NoteToldOfDevices(this);
    // Nothing can be sent at the moment, so the device stays in the pending set for a later send.
    if (!m_bWritable)
        return 2;
    // A stream link sends the set from its writable event: callers queue
    // devices while they hold their maps' locks, which building the set takes
    // again.
    if (m_iProtocol == CONNECTION_PROTOCOL_TCP || m_iProtocol == CONNECTION_PROTOCOL_TCP_ANY)
    {
        // Cleared first: the event may come on another thread at once.
        m_bWritable = false;
        IInternetConnection* pTransport = TakeTransport();
        const bool bDeferred = pTransport && pTransport->RequestWritableEvent();
        if (pTransport)
            pTransport->Release();
        if (bDeferred)
            return 2;
        // No event will come, either for lack of a transport or because the request was refused,
        // so the flag is put back and the device is sent from here.
        m_bWritable = true;
    }
    if (SendPendingDeviceInformation() == 1)
    {
        CMutualExclusionLock lock(m_mxDevices);
        // The send takes the first device of the set, which need not be this one, so the sent set
        // decides between 1 and 2.
        return m_setSentDevices.count(iDeviceID) ? 1 : 2;
    }
    return 2;
}

// Builds and sends the messages of waiting devices, one device at a time. The result is 1 if
// something was sent, 2 if a send failed, and 3 if there was no way to send or nothing counted as
// sent.
int32_t CMessagingConnectionContext::SendPendingDeviceInformation()
{
    TRACE_FRAME("MCC::SPDI");
    // An FCM link has neither a transport nor a sender, so it passes without them.
    bool bCanSend = m_iProtocol == CONNECTION_PROTOCOL_FCM;
    if (!bCanSend)
    {
        CMutualExclusionLock lock(m_mxTransport);
        bCanSend = m_pconTransport != nullptr;
    }
    if (!bCanSend)
    {
        CMutualExclusionLock lock(m_mxSender);
        bCanSend = m_pdsSender != nullptr;
    }
    if (!bCanSend)
        return 3;
    // The sets are touched under their own lock only: the messages are built
    // and sent without it (the hub takes its maps' locks meanwhile).
    bool bSentOne = false;
    while (true)
    {
        int32_t iDeviceID = 0;
        {
            CMutualExclusionLock lock(m_mxDevices);
            if (m_setPendingDevices.empty())
                break;
            iDeviceID = *m_setPendingDevices.begin();
            // Taken out before the messages are built, so that two threads sending at once work on
            // different devices.
            m_setPendingDevices.erase(m_setPendingDevices.begin());
            m_bDevicesPending = !m_setPendingDevices.empty();
        }
        IConnectionContextHub* pHub = TakeHub();
        std::vector<std::string> texts;
        const bool bBuilt = pHub && pHub->BuildDeviceConnectionMessages(iDeviceID, this, texts);
        if (pHub)
            pHub->Release();
        if (!bBuilt)
        {
            LogWithAddresses(LOG_LEVEL_ERROR, u"Build Device Connection Messages Failure", u"Device ID", iDeviceID);
            // The device is now in neither set, so it can be queued again later, and one that
            // cannot be built does not block those behind it.
            continue;
        }
        {
            CMutualExclusionLock lock(m_mxDevices);
            ++m_iDevicesAnnounced;
            // Recorded before the sending, so that QueueDeviceToSend on another thread answers 0
            // meanwhile and does not queue the same device twice.
            m_setSentDevices.insert(iDeviceID);
        }
        if (!SendXMLTextMessages(texts, 4))
        {
            LogWithAddresses(LOG_LEVEL_ERROR, u"Send Device Connection Messages Failure", u"Device ID", iDeviceID);
            return 2;
        }
        // FCM does not wait for a writable event, so the loop goes through the whole set.
        if (m_iProtocol == CONNECTION_PROTOCOL_FCM)
            continue;
        bSentOne = true;
        // A stream link whose sends the system still takes whole gets the
        // next set now: no writable event comes while nothing is queued.
        if ((m_iProtocol != CONNECTION_PROTOCOL_TCP && m_iProtocol != CONNECTION_PROTOCOL_TCP_ANY) || !m_bWritable)
            return 1;
    }
    return bSentOne ? 1 : 3;
}

// Tells whether optional data may be sent without getting in the way. Links close to their timeout
// take none, and neither do those with devices still to announce, so the device messages go first.
bool CMessagingConnectionContext::IsAvailableForFurtherData()
{
    TRACE_FRAME("MCC::IAFFD");
    if (m_iProtocol == CONNECTION_PROTOCOL_FCM)
        return true;
    if (m_iTCPNearState != 0 || m_iUDPNearState != 0)
        return false;
    if (m_bDevicesPending.load(std::memory_order_acquire))
        return false;
    IInternetConnection* pTransport = TakeTransport();
    if (pTransport)
    {
        const int iSpace = pTransport->GetAvailableWriteQueueLength();
        pTransport->Release();
        // A negative room is a transport without a queue limit.
        if (iSpace >= 0 && iSpace <= MIN_ROOM_FOR_FURTHER_DATA)
            return false;
    }
    return true;
}

// Adds the condition that delivery was enabled, which each ResetConnectionState takes back.
bool CMessagingConnectionContext::IsReadyForFurtherData()
{
    TRACE_FRAME("MCC::IRFFD");
    return m_bDataDeliveryEnabled && IsAvailableForFurtherData();
}

// ---- Protocols and release ----

void CMessagingConnectionContext::StartTCPConnectionProtocol(IConnectionContextHub* pHub,
                                                             IInternetConnection* pConnection, bool bServerSide,
                                                             const char* szHostName, const char* szAddress,
                                                             int32_t iPort, bool bBlockingRead, IXMLLogger* pLogger,
                                                             INetworkConnectionsProvider* pProvider, int32_t iFormat,
                                                             bool bSecure)
{
    TRACE_FRAME("MCC::STCPCP");
    {
        // TakeHub reads the hub under this lock from other threads, so it is also replaced under
        // it.
        CMutualExclusionLock lock(m_mxTransport);
        AssignSticky(&m_pmpmProtocol, pHub);
    }
    // The kind has to be set beforehand, through AddTransportKind for example. A link of kind UDP
    // keeps the protocol it has.
    if (m_iTransportKind == TRANSPORT_KIND_ANY)
        m_iProtocol = CONNECTION_PROTOCOL_TCP_ANY;
    else if (m_iTransportKind == TRANSPORT_KIND_TCP)
        m_iProtocol = CONNECTION_PROTOCOL_TCP;
    m_bServerSide = bServerSide;
    m_szReliableName = szHostName ? szHostName : "";
    m_szReliableAddress = szAddress ? szAddress : "";
    m_szLocalAddress.clear();
    m_szLocalPacketAddress.clear();
    m_iReliablePort = iPort;
    m_iLocalReliablePort = 0;
    m_bBlockingRead = bBlockingRead;
    AssignSticky(&m_plogLogger, pLogger);
    m_pncpProvider = pProvider;
    // What an accepted link speaks is not known yet, so iFormat counts only for links opened from
    // this side.
    m_cfConnectionFormat = bServerSide ? cfUnknown : iFormat;
    AssignSticky(&m_pschSending, pHub ? pHub->ChooseSendingScheduler() : nullptr);
    bool bInsertTLS = false;
    {
        CMutualExclusionLock lock(m_mxTransport);
        // True when the legacy secure session already is the transport. The session and its reader
        // then stay, and pConnection is not put in their place.
        const bool bKeep = bSecure && m_psicLegacySecure &&
                           static_cast<IInternetConnection*>(m_psicLegacySecure) == m_pconTransport;
        if (!bKeep)
        {
            AssignSticky(&m_pconTransport, pConnection);
            AssignSticky(&m_pconRaw, pConnection);
            delete m_pbsrReader;
            // A reader belongs to one connection, so a new connection needs a new one. A null
            // connection leaves the link without a reader, which OnStepPoll checks for.
            m_pbsrReader = pConnection ? new CBufferedStreamReader(pConnection, CONTEXT_READER_BUFFER_SIZE) : nullptr;
            bInsertTLS = bSecure;
        }
    }
    // Done after the transport lock has been left, and before the reset that marks the link as
    // maintained.
    if (bInsertTLS)
        InsertTLSSession();
    ResetConnectionState();
}

void CMessagingConnectionContext::StartUDPConnectionProtocol(IConnectionContextHub* pHub, bool bServerSide,
                                                             const char* szHostName, const char* szAddress,
                                                             int32_t iPort, IXMLLogger* pLogger,
                                                             INetworkConnectionsProvider* pProvider, int32_t iFormat)
{
    TRACE_FRAME("MCC::SUDPCP");
    {
        CMutualExclusionLock lock(m_mxTransport);
        AssignSticky(&m_pmpmProtocol, pHub);
    }
    m_iProtocol = CONNECTION_PROTOCOL_DATAGRAM;
    m_iTransportKind = TRANSPORT_KIND_UDP;
    m_bServerSide = bServerSide;
    m_szPacketName = szHostName ? szHostName : "";
    m_szPacketAddress = szAddress ? szAddress : "";
    // The stream side is emptied, so that address matching cannot hit a target from an earlier use
    // of this object.
    m_szReliableName.clear();
    m_szReliableAddress.clear();
    m_szLocalAddress.clear();
    m_szLocalPacketAddress.clear();
    m_iReliablePort = 0;
    m_iLocalReliablePort = 0;
    m_bBlockingRead = false;
    AssignSticky(&m_plogLogger, pLogger);
    m_pncpProvider = pProvider;
    m_cfConnectionFormat = iFormat;
    AssignSticky(&m_pschSending, pHub ? pHub->ChooseSendingScheduler() : nullptr);
    m_mapNetworkAppAddresses.clear();
    if (!m_szPacketAddress.empty() && iPort != 0)
    {
        WideString wsAddress;
        // Goes through unsigned char, so that a byte above 127 is not widened as a negative
        // number.
        for (char c : m_szPacketAddress)
            wsAddress.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        m_mapNetworkAppAddresses[wsAddress] = iPort;
    }
    ResetConnectionState();
    // The reset has just renewed the indexes while the old port was still in place, so they are
    // renewed again after the new one is stored.
    m_iPacketPort = iPort;
    RefreshSetIndexes();
}

// A push link has no address or connection: the application and device strings name its target,
// and IsPushLinkOf compares them. The protocol value set here is what lets the sending methods go
// on without a transport.
void CMessagingConnectionContext::StartFCMConnectionProtocol(IConnectionContextHub* pHub, IXMLLogger* pLogger,
                                                             const char* szApplication, const char* szDevice)
{
    TRACE_FRAME("MCC::SFCMCP");
    {
        CMutualExclusionLock lock(m_mxTransport);
        AssignSticky(&m_pmpmProtocol, pHub);
    }
    AssignSticky(&m_plogLogger, pLogger);
    m_szFCMApplication = szApplication ? szApplication : "";
    m_szFCMDevice = szDevice ? szDevice : "";
    m_iTransportKind = TRANSPORT_KIND_ANY;
    m_cfConnectionFormat = cfFcm;
    m_iProtocol = CONNECTION_PROTOCOL_FCM;
    m_bServerSide = false;
    AssignSticky(&m_pschSending, pHub ? pHub->ChooseSendingScheduler() : nullptr);
    ResetConnectionState();
}

// Starts the conversation through the scheduler instead of directly, so the caller does not wait
// for the sending. An earlier start that is still queued is removed first, which keeps it to one.
// The reference taken here keeps the link alive for the task and is released by whichever of run
// and abort comes, or below if scheduling fails.
bool CMessagingConnectionContext::StartMessagingClientConversation()
{
    TRACE_FRAME("MCC::SMCC");
    if (!m_pschSending)
        return false;
    m_pschSending->RemoveTasks(&m_taskStartConversation, nullptr);
    AddRef();
    if (!m_pschSending->Schedule(0, "start kzt client conversation", &m_taskStartConversation, nullptr, nullptr,
                                 nullptr, 0))
    {
        Release();
        return false;
    }
    return true;
}

void CMessagingConnectionContext::RunStartConversation(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("MCC::TTSMCC");
    {
        // A polling thread may be reading the link meanwhile: the start
        // resets its read state and sends, both the step's to do.
        CMutualExclusionLock stepLock(m_mxStep);
        StartClientConversation();
    }
    // Comes after the lock's scope has ended, because this may be the last reference, and the lock
    // is a member of the object that would be destroyed.
    Release();
}

// The task will not run, so its reference is released here.
void CMessagingConnectionContext::AbortStartConversation(IScheduler*, void*, int32_t)
{
    TRACE_FRAME("MCC::ATSMCC");
    Release();
}

// Needs the step lock, as it sets the read state. Only the KZT formats and FCM open with a message
// from this side.
bool CMessagingConnectionContext::StartClientConversation()
{
    TRACE_FRAME("MCC::SCC");
    m_ekztReadState = READ_STATE_NEXT_MESSAGE;
    m_iReconnectAttempts = 0;
    switch (m_cfConnectionFormat)
    {
    case cfKztXml:
    case cfKztBinary:
    case cfFcm: return SendClientMessage();
    default:
        // RTMP and RTSP pushes, HTTP keep-alives and web requests come with
        // their readers.
        return false;
    }
}

// Compares with both names and both addresses. The argument must not be null; the two callers here
// check that first.
bool CMessagingConnectionContext::IsOneOfMyAddresses(const char* szAddress) const
{
    TRACE_FRAME("MCC::IOOMA");
    return m_szPacketAddress == szAddress || m_szPacketName == szAddress || m_szReliableName == szAddress ||
           m_szReliableAddress == szAddress;
}

// An interface or local address that is null or empty matches any link, but the remote address is
// required. One matching port is enough, and port 0 matches nothing, so a caller that knows only
// the TCP port passes 0 for the other.
bool CMessagingConnectionContext::MatchesTarget(INetworkConnectionsProvider* pProvider, const char16_t* wszInterface,
                                                const char* szLocalAddress, const char* szAddress, int32_t iTCPPort,
                                                int32_t iUDPPort)
{
    TRACE_FRAME("MCC::MT");
    if (!m_bMaintained || pProvider != m_pncpProvider || !szAddress)
        return false;
    if (wszInterface && *wszInterface && m_wszLocalInterface != wszInterface)
        return false;
    if (szLocalAddress && *szLocalAddress && m_szLocalAddress != szLocalAddress)
        return false;
    if (!IsOneOfMyAddresses(szAddress))
        return false;
    return (iUDPPort != 0 && iUDPPort == m_iPacketPort) || (iTCPPort != 0 && iTCPPort == m_iReliablePort);
}

// More than a question: a match also counts the datagram, adds to the received traffic and may
// leave the near disconnection state. It should therefore be asked once for each received
// datagram.
bool CMessagingConnectionContext::IsMatchingDatagramSource(INetworkConnectionsProvider* pProvider,
                                                           const char16_t* wszInterface, const char* szLocalAddress,
                                                           const char* szAddress, int32_t iPort,
                                                           int32_t iDatagramSize)
{
    TRACE_FRAME("MCC::IMDS");
    if (!m_bMaintained || !szAddress || !*szAddress || pProvider != m_pncpProvider)
        return false;
    // A link that does not know its interface accepts any of them, and then takes over the name of
    // the first matching one below. From then on, others are refused.
    if (wszInterface && *wszInterface && !m_wszLocalInterface.empty() && m_wszLocalInterface != wszInterface)
        return false;
    const std::string& strLocal = m_szLocalPacketAddress.empty() ? m_szLocalAddress : m_szLocalPacketAddress;
    if (szLocalAddress && *szLocalAddress && strLocal != szLocalAddress)
        return false;
    if (!IsOneOfMyAddresses(szAddress) || iPort == 0 || iPort != m_iPacketPort)
        return false;
    if (m_wszLocalInterface.empty() && wszInterface)
        m_wszLocalInterface = wszInterface;
    ++m_iDatagramsReceived;
    m_tcReceived.Add(iDatagramSize + 28);
    // Until the ping exchange works, any datagram from the peer proves that it is alive. After
    // that, HandlePing and HandlePong decide, with their check of the serial.
    if (m_iPingState != 2)
        LeaveNearDisconnectionUDP();
    return true;
}

bool CMessagingConnectionContext::IsPushLinkOf(const char* szApplication, const char* szDevice) const
{
    TRACE_FRAME("MCC::IPLO");
    return m_cfConnectionFormat == cfFcm && szApplication && szDevice && m_szFCMApplication == szApplication &&
           m_szFCMDevice == szDevice;
}

// Brings the link to the beginning of a conversation, for a new link as well as for a reconnected
// one. The hub, transport, addresses, ports and the link's own token stay. Since it marks the link
// as maintained, the fields the step needs should be set before it is called.
void CMessagingConnectionContext::ResetConnectionState()
{
    TRACE_FRAME("MCC::ReCo");
    m_bReadyReceived = m_bStartMessageSent = m_bDataDeliveryEnabled = m_bFeaturesRequested = false;
    m_bUpgradeChecked = m_bReliableEnded = m_bTokenExchanged = m_bAckPending = m_bMarkedForClosing = false;
    m_bPeerHasRecordableStorage = m_bPeerHasDownloadsFolder = m_bPeerCanUpgrade = false;
    m_bPeerUsesLocalAddresses = m_bSplitMessagePackets = m_bActive = false;
    m_bMaintained = true;
    m_bMediaMessagesEnabled = true;
    m_bTerminationReported = false;
    m_bUnitCompleted = false;
    m_iCurrentTransmissionSource = 0;
    // A starting estimate of the round trip in microseconds, 1.2 seconds for accepted links and 1
    // second for the others.
    m_uiRoundTripUs = m_bServerSide ? 1200000 : 1000000;
    m_iAckNumber = m_iConnectionIndex = m_iReconnectAttempts = m_iDevicesAnnounced = 0;
    m_iDatagramsReceived = m_iDatagramsSent = m_iQueuedDatagramBytes = 0;
    m_iPeerApplicationType = m_iPeerPlatform = 0;
    m_uiPeerVersionNumber = 0;
    m_iPingState = m_iPingSerial = 0;
    m_iTCPNearState = m_iUDPNearState = 0;
    m_iSecondsSinceSend = m_iSecondsSincePacket = m_iSecondsSinceTCPInput = m_iSecondsSinceUDPInput = 0;
    m_iSendIndex = m_iSendCount = 0;
    m_ekztReadState = READ_STATE_UNDEFINED;
    m_iFillPos = 0;
    m_uiDataSize = 0;
    m_ullBytesSinceUnit = 0;
    // Read as unsigned this is the highest serial, so HandlePing takes a peer that starts again at
    // 1 as wrapped and accepts it.
    m_iLastPeerPing = -1;
    m_swConnected.Start();
    {
        // Bytes left over from the last connection would otherwise be read as the start of the new
        // one.
        CMutualExclusionLock lock(m_mxTransport);
        if (m_pbsrReader)
            m_pbsrReader->Reset();
    }
    m_tcReceived.Clear();
    {
        CMutualExclusionLock lock(m_mxSentRecords);
        // Folded before clearing, so that bytes counted but not yet folded do not appear in the
        // new conversation's figures.
        FoldSentCounters();
        m_tcSent.Clear();
    }
    m_amrMessageRecords[0].Reset();
    m_amrMessageRecords[1].Reset();
    {
        CMutualExclusionLock lock(m_mxDevices);
        m_setPendingDevices.clear();
        m_bDevicesPending = false;
        m_setSentDevices.clear();
    }
    // The completed mark was lifted above, so the set has to count the link as unfinished again.
    RefreshSetIndexes();
}

// Sends the opening message or messages. A link of protocol TCP_ANY gets the list from
// BuildClientMessages; the others get one start message, packed as their format needs. The outcome
// is kept in m_bStartMessageSent.
bool CMessagingConnectionContext::SendClientMessage()
{
    TRACE_FRAME("MCC::SCM");
    IConnectionContextHub* pHub = TakeHub();
    TRACE_WATCH(pHub);
    if (!pHub)
        return false;
    bool bSent = false;
    // Handled apart because its messages go through SendXMLTextMessages and not through the choice
    // by format below.
    if (m_iProtocol == CONNECTION_PROTOCOL_TCP_ANY)
    {
        std::vector<std::string> texts;
        bSent = pHub->BuildClientMessages(this, texts) && SendXMLTextMessages(texts, 0);
        m_bStartMessageSent = bSent;
        pHub->Release();
        return bSent;
    }
    if (m_iProtocol != CONNECTION_PROTOCOL_DATAGRAM && m_iProtocol != CONNECTION_PROTOCOL_TCP &&
        m_iProtocol != CONNECTION_PROTOCOL_FCM)
    {
        pHub->Release();
        LogWithAddresses(LOG_LEVEL_WARNING, u"Invalid protocol for sending client connection message.");
        return false;
    }
    std::string strText;
    if (pHub->BuildStartMessage(this, strText))
    {
        const int iLength = static_cast<int>(strText.size());
        switch (m_cfConnectionFormat)
        {
        case cfKztXml: bSent = SendMessage(strText.data(), iLength, nullptr); break;
        case cfWebSocket: bSent = SendWebSocketFrame(1, strText.data(), strText.size()); break;
        case cfFcm:
        case cfExternalMessaging: bSent = SendCompressedXMLMessage(strText.data(), iLength, nullptr); break;
        case cfKztBinary:
            // A datagram link without a packet stream numbers it in its
            // message queue: a session start on links the server opened.
            bSent = m_iProtocol == CONNECTION_PROTOCOL_DATAGRAM && !m_pbpsPacketStream
                        ? SendDatagramXMLMessage(strText.data(), iLength, nullptr, m_bServerSide ? 4 : 5)
                        : SendCompressedXMLMessage(strText.data(), iLength, nullptr);
            break;
        default: break;
        }
    }
    pHub->Release();
    m_bStartMessageSent = bSent;
    const int iLevel = bSent ? LOG_LEVEL_UNDEFINED : LOG_LEVEL_WARNING;
    if (IsLogLevelEnabled(m_plogLogger, iLevel))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Sending start connection message");
        AppendParameterElementBool(message, u"Sent", bSent);
        LogXMLElement(&message.m_Document, m_plogLogger, iLevel);
    }
    return bSent;
}

namespace
{
// A transport closed once its queued output went out, or after the linger.
struct SLingeringTransport
{
    IInternetConnection* m_pTransport; // counted
    int32_t m_iRounds;
};

// The common end of a linger, reached either from the last check or from the abort. It gives back
// the reference the linger holds and frees the linger, so neither may be used afterwards.
void CloseLingeringTransport(SLingeringTransport* pLinger)
{
    TRACE_FRAME("MCC::CLT");
    pLinger->m_pTransport->Disconnect();
    pLinger->m_pTransport->Release();
    delete pLinger;
}

void RunLingerCheck(IScheduler*, void* pParameter, int32_t, bool* pbRearm)
{
    TRACE_FRAME("MCC::RLC");
    SLingeringTransport* pLinger = static_cast<SLingeringTransport*>(pParameter);
    // Goes on only while all three hold: rounds are left, the connection is up and output is still
    // queued. Asking for another round keeps pLinger in use, so it is freed only on the way out.
    // The linger is thus limited to CONTEXT_LINGER_ROUNDS checks, even if the peer takes nothing.
    if (++pLinger->m_iRounds < CONTEXT_LINGER_ROUNDS &&
        pLinger->m_pTransport->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED &&
        pLinger->m_pTransport->GetCurrentWriteQueueLength() > 0)
    {
        *pbRearm = true;
        return;
    }
    CloseLingeringTransport(pLinger);
}

// The scheduler drops the task, so the transport is closed at once, even with output still queued.
void AbortLingerCheck(IScheduler*, void* pParameter, int32_t)
{
    TRACE_FRAME("MCC::ALC");
    CloseLingeringTransport(static_cast<SLingeringTransport*>(pParameter));
}
} // namespace

// Takes over the caller's reference to pTransport on both paths, so the caller must not release
// it. A null scheduler means closing at once.
void CMessagingConnectionContext::CloseAfterQueuedOutput(IInternetConnection* pTransport, IScheduler* pScheduler)
{
    TRACE_FRAME("MCC::CAQO");
    // The last words of a link the server ends (an alert, a rejection, an
    // answer) are sent before the close, within the linger.
    if (pScheduler && pTransport->GetConnectionStatus() == CONNECTION_STATUS_CONNECTED &&
        pTransport->GetCurrentWriteQueueLength() > 0)
    {
        // From here on the linger owns the reference, independent of the link, which may be gone
        // before the output is.
        auto* pLinger = new SLingeringTransport{pTransport, 0};
        pScheduler->Schedule(CONTEXT_LINGER_STEP_US, "close after queued output", nullptr, &RunLingerCheck,
                             &AbortLingerCheck, pLinger, 0);
        return;
    }
    pTransport->Disconnect();
    pTransport->Release();
}

void CMessagingConnectionContext::Disconnect()
{
    TRACE_FRAME("MCC::Disc");
    // A handler called from this link's own reader or step already holds the
    // step lock: the readers notice the missing reader when it returns.
    if (m_mxStep.IsLockedByCurrentThread())
    {
        DisconnectLocked();
        return;
    }
    CMutualExclusionLock stepLock(m_mxStep);
    DisconnectLocked();
}

// Ends the link in a fixed order: mark, farewell, transport, sender, hub report, release. It needs
// the step lock. Clearing the maintained flag first makes a repeated or nested call return at
// once.
void CMessagingConnectionContext::DisconnectLocked()
{
    TRACE_FRAME("MCC::DiscL");
    if (!m_bMaintained)
        return;
    m_bMaintained = false;
    // The connection may linger open to send the last words: events the
    // hub gets for it meanwhile must start no new link. The set knows it as
    // ended before this link lets go of it, so no lookup falls in between.
    if (m_bServerSide && m_iProtocol != CONNECTION_PROTOCOL_DATAGRAM)
    {
        if (CConnectionsSet* pSet = m_pcsSet.load())
        {
            std::vector<IConnection*> connections;
            HoldOwnConnections(connections);
            pSet->KeepEndedConnections(connections);
        }
    }
    // A packet stream ends with its own End packet; the datagram message
    // farewell is for links without one.
    const bool bNoFarewellUnconfirmed = m_bNoFarewellUnconfirmed.load();
    // Has to come before the sender and hub are dropped, since the farewell needs both. It is held
    // back only when the flag asks for that and the session was never confirmed.
    if (m_iProtocol == CONNECTION_PROTOCOL_DATAGRAM && !m_pbpsPacketStream &&
        !(bNoFarewellUnconfirmed && !IsDatagramSessionConfirmed()))
        SendFarewellDatagram();
    if (m_pbpsPacketStream && bNoFarewellUnconfirmed)
        m_pbpsPacketStream->SkipEndUnlessConfirmed();
    IInternetConnection* pTransport = nullptr;
    CBufferedStreamReader* pReader = nullptr;
    {
        // The pointers are taken out under the lock, and the objects are closed outside it.
        // Another thread then finds either a whole transport with its reader or neither.
        CMutualExclusionLock lock(m_mxTransport);
        pTransport = m_pconTransport;
        m_pconTransport = nullptr;
        pReader = m_pbsrReader;
        m_pbsrReader = nullptr;
    }
    delete pReader;
    // Only accepted links are given the scheduler and with it the linger; a link the server opened
    // is closed at once.
    if (pTransport)
        CloseAfterQueuedOutput(pTransport, m_bServerSide ? m_pschSending : nullptr);
    IPacketsSender* pSender = nullptr;
    {
        CMutualExclusionLock lock(m_mxSender);
        pSender = m_pdsSender;
        m_pdsSender = nullptr;
    }
    if (pSender)
    {
        pSender->Disconnect();
        pSender->Release();
    }
    // Told while the hub pointer is still set, because the release below drops it.
    TellHubLinkEnded();
    ReleaseResourcesLocked();
}

void CMessagingConnectionContext::SendFarewellDatagram()
{
    TRACE_FRAME("MCC::SFD");
    {
        // Looks only whether there is a sender, so that no packet is taken from the hub in vain.
        CMutualExclusionLock lock(m_mxSender);
        if (!m_pdsSender)
            return;
    }
    IConnectionContextHub* pHub = TakeHub();
    SBinaryPacketFields* pPacket = pHub ? pHub->AllocateBinaryPacket(pacDatagram) : nullptr;
    if (pHub)
        pHub->Release();
    if (!pPacket)
        return;
    // An empty datagram message with the closing flag: the peer ends its side
    // at once instead of timing out.
    if (pPacket->SetDatagramMessage(nullptr, 0, 2, static_cast<uint32_t>(++m_iMessageSerial),
                                    static_cast<uint32_t>(m_iAckNumber)))
        SendPacketWithHandler(pPacket, nullptr, false);
    // The packet still belongs to this method after the send, so it is returned whether or not it
    // could be built.
    pPacket->Return();
}

// For callers that do not hold the step lock; the step itself uses the locked form.
void CMessagingConnectionContext::ReleaseResources()
{
    TRACE_FRAME("MCC::RelRes");
    CMutualExclusionLock stepLock(m_mxStep);
    ReleaseResourcesLocked();
}

// Drops what the link holds once it is over; it needs the step lock and can be called again, since
// each pointer is null after the first time. The datagram sender is not touched here:
// DisconnectLocked or the destructor lets go of it.
void CMessagingConnectionContext::ReleaseResourcesLocked()
{
    TRACE_FRAME("MCC::RelResL");
    m_bMaintained = false;
    // A server-side link leaving always lets the hub undo what it holds for
    // it, also when it was never reported active.
    if (m_bServerSide)
        TellHubLinkEnded();
    RemovePendingTasks();
    IConnectionContextHub* pHub = nullptr;
    IInternetConnection* pTransport = nullptr;
    CBufferedStreamReader* pReader = nullptr;
    {
        // As in DisconnectLocked, the pointers are cleared together under the lock and released
        // after it, as a release can run a destructor.
        CMutualExclusionLock lock(m_mxTransport);
        pHub = m_pmpmProtocol;
        m_pmpmProtocol = nullptr;
        pTransport = m_pconTransport;
        m_pconTransport = nullptr;
        pReader = m_pbsrReader;
        m_pbsrReader = nullptr;
        ReleaseSticky(&m_pconRaw);
        m_pconRaw = nullptr;
    }
    delete pReader;
    // Forgotten without being closed: a server-side link that timed out was
    // closed by the step, and a transport the hub still serves closes itself.
    if (pTransport)
        pTransport->Release();
    if (pHub)
        pHub->Release();
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_mxResolver);
        pResolver = m_phar;
        m_phar = nullptr;
    }
    if (pResolver)
    {
        // Disconnected before the release, because others may still hold references from
        // GetAddressResolver and the resolver would live on with them.
        pResolver->Disconnect();
        pResolver->Release();
    }
    SetMonitorChannel(nullptr, 0);
    {
        CMutualExclusionLock lock(m_mxDevices);
        m_setPendingDevices.clear();
        m_bDevicesPending = false;
        m_setSentDevices.clear();
    }
    // The link is no longer maintained and has no hub, so the set has to file it anew.
    RefreshSetIndexes();
}
