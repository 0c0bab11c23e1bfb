/*
 * Asks a time server over SNTP, once per local network address, and turns an accepted answer into
 * a pair of server time and local time. CEarthTime keeps one CETInterface per address; that part
 * resolves the server name, opens its sockets and sends the query, while answers arrive at
 * CEarthTime::ProcessPacket, which finds the part again through the receiver. The life-cycle lock
 * is taken before the parts lock, and resolving a name or deleting a part happens with the parts
 * lock free. Results go out through two sinks and GetLastSync.
 */
#include "net/EarthTime.h"

#include "documents/XMLRecords.h"
#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"

#include <cstring>

namespace
{
// NTP timestamps are 64-bit fixed point: whole seconds in the upper half, units of 1/4294967296
// second in the lower. The cast must come before the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t ReadNtpTimestamp(const uint8_t* p)
{
    return (static_cast<uint64_t>(ReadUInt32BE(p)) << 32) | ReadUInt32BE(p + 4);
}

void WriteNtpTimestamp(uint64_t ullValue, uint8_t* p)
{
    WriteUInt32BE(static_cast<uint32_t>(ullValue >> 32), p);
    WriteUInt32BE(static_cast<uint32_t>(ullValue), p + 4);
}

void AppendDouble(SXMLLogMessage& message, const char16_t* wszName, double dValue)
{
    char szValue[64];
    FormatText(szValue, sizeof(szValue), "%g", dValue);
    AppendParameterElementText(message, wszName, szValue);
}
} // namespace

// The outputs are written only on success, so the caller's values survive a bad setting. "time1
// :8123" gives host "time1" and port 8123, "time1:" is refused, and blanks alone give an empty
// host and still return true.
bool ParseTimeServerSetting(const std::string& strSetting, std::string* pstrHost, int* piPort)
{
    TRACE_FRAME("ET::PTSS");
    std::string strHost = strSetting;
    int iPort = SNTP_DEFAULT_PORT;
    const size_t uiColon = strSetting.rfind(':');
    if (uiColon != std::string::npos)
    {
        const std::string strPort = strSetting.substr(uiColon + 1);
        // At most five digits keep the number at or below 99999, so the conversion cannot overflow
        // before the range check. A sign or a blank in the port is refused here too.
        if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos)
            return false;
        iPort = StringToInt(strPort);
        if (iPort < 1 || iPort > 65535)
            return false;
        strHost = strSetting.substr(0, uiColon);
    }
    // Blanks around the name are not part of it.
    const size_t uiFirst = strHost.find_first_not_of(" \t");
    const size_t uiLast = strHost.find_last_not_of(" \t");
    strHost = uiFirst == std::string::npos ? std::string() : strHost.substr(uiFirst, uiLast - uiFirst + 1);
    *pstrHost = strHost;
    *piPort = iPort;
    return true;
}

// ---- CETInterface ----

CETInterface::CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider,
                           const char16_t* wszInterfaceName, const char* szLocalAddress)
    : m_strLocalAddress(szLocalAddress ? szLocalAddress : ""),
      m_wsInterfaceName(wszInterfaceName ? wszInterfaceName : u""), m_pProvider(pProvider), m_pOwner(pOwner)
{
}

// Needs a living owner, whose parts lock Disconnect takes. The caller must not hold that lock: the
// resolver's handler may be waiting for it while Disconnect waits for the handler.
CETInterface::~CETInterface()
{
    Disconnect();
}

bool CETInterface::Matches(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                           const char* szLocalAddress) const
{
    // Null texts compare as empty, just as the constructor stores them, so a part made with null
    // is found again with null.
    return pProvider == m_pProvider && WideStringView(wszInterfaceName ? wszInterfaceName : u"") == m_wsInterfaceName &&
           m_strLocalAddress == (szLocalAddress ? szLocalAddress : "");
}

// Under the owner's life-cycle lock, without its parts lock: the resolver
// calls its handler under its own lock, and the handler takes the parts lock.
void CETInterface::SendTimeQuery()
{
    TRACE_FRAME("ETI::STQ");
    CHostAddressResolution* pResolver = nullptr;
    std::string strServerName;
    int iServerPort = SNTP_DEFAULT_PORT;
    {
        CMutualExclusionLock lock(m_pOwner->m_mxParts);
        if (m_strServerName.empty())
            return;
        // Kept for later queries, so a name that is already resolved is answered without another
        // lookup.
        if (!m_pResolver)
        {
            m_pResolver =
                CHostAddressResolution::Create(m_pProvider, m_strLocalAddress.c_str(), m_wsInterfaceName.c_str());
        }
        pResolver = m_pResolver;
        // This second reference covers the stretch without the lock and is given back by the
        // Release at the end.
        pResolver->AddRef();
        strServerName = m_strServerName;
        iServerPort = m_iServerPort;
        m_swTransaction.Start();
    }
    uint32_t uiAddress = 0;
    // False need not mean failure: when a lookup was sent, the address comes later through
    // HandleAddressResolution. True means the address is known now and the handler is not called
    // for it, so the query is sent from here.
    if (pResolver->Resolve(strServerName.c_str(), iServerPort, &uiAddress, this))
    {
        // Read before the parts lock is taken, because this call takes the resolver's lock, and
        // the handler takes the two in the order resolver, then parts.
        const std::string strAddress = pResolver->GetResultAddressText();
        CMutualExclusionLock lock(m_pOwner->m_mxParts);
        m_strServerAddress = strAddress;
        SendQueryToAddress();
    }
    pResolver->Release();
}

// Runs under the resolver's lock when a looked-up name is answered. A null address becomes empty,
// and then SendQueryToAddress sends nothing.
void CETInterface::HandleAddressResolution(const char* szAddress, const uint32_t*)
{
    TRACE_FRAME("ETI::HAR");
    CMutualExclusionLock lock(m_pOwner->m_mxParts);
    m_strServerAddress = szAddress ? szAddress : "";
    SendQueryToAddress();
}

// Under the owner's lock.
void CETInterface::SendQueryToAddress()
{
    TRACE_FRAME("ETI::SQTA");
    if (m_strServerAddress.empty() || !m_pProvider)
        return;
    if (!m_pListener)
    {
        int iPort = 0;
        // The owner is given as the packet parser, so answers reach CEarthTime::ProcessPacket and
        // not this part.
        m_pListener = m_pProvider->CreateDatagramsListener(m_wsInterfaceName.c_str(), m_strLocalAddress.c_str(),
                                                           &iPort, false, m_pOwner);
        if (!m_pListener)
            return;
        m_pListener->AddRef();
        m_iListenerPort = iPort;
    }
    if (!m_pSender)
    {
        m_pSender = m_pListener->CreateSender();
        if (!m_pSender)
            return;
        m_pSender->AddRef();
    }
    // Set for each query, since the kept sender may still point at an earlier server address or
    // port.
    m_pSender->SetDestination(m_strServerAddress.c_str(), false, false, m_iServerPort);
    uint8_t abyQuery[SNTP_PACKET_SIZE] = {};
    // In binary 00 100 011: no leap warning, version 4, client mode. The other header fields stay
    // zero.
    abyQuery[0] = 0x23;
    // A transmit timestamp nobody can guess: the answer must echo it.
    uint64_t ullTransmit = 0;
    // Zero is refused because an answer with an unset originate field would then match. On this
    // return an earlier query stays as it was.
    if (!GetSecureRandomBytes(&ullTransmit, sizeof(ullTransmit)) || ullTransmit == 0)
        return;
    WriteNtpTimestamp(ullTransmit, abyQuery + 40);
    // Overwrites the value of an earlier query, so a late answer to that one no longer matches.
    m_ullQueryTransmit = ullTransmit;
    // Restarted here so that the time spent resolving the name does not count towards the round
    // trip.
    m_swTransaction.Start();
    // An answer that arrives at once still waits for the parts lock held here, so it sees the
    // outcome of the send.
    m_bQueryOpen = true;
    m_bQuerySent = m_pSender->Send(abyQuery, SNTP_PACKET_SIZE, nullptr) > 0;
    if (!m_bQuerySent)
        m_bQueryOpen = false;
}

void CETInterface::Disconnect()
{
    TRACE_FRAME("ETI::Disc");
    // The resolver goes first and without the owner's parts lock: its
    // Disconnect waits for a handler call in progress, which takes that lock
    // and may still open a listener.
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_pOwner->m_mxParts);
        pResolver = m_pResolver;
        m_pResolver = nullptr;
    }
    if (pResolver)
    {
        pResolver->Disconnect();
        pResolver->Release();
    }
    IPacketsSender* pSender = nullptr;
    IPacketsReceiver* pListener = nullptr;
    {
        CMutualExclusionLock lock(m_pOwner->m_mxParts);
        // The pointers are moved out under the lock and the sockets closed without it, as
        // ProcessPacket needs that lock. With the fields null, a later SendTimeQuery builds new
        // ones.
        pSender = m_pSender;
        pListener = m_pListener;
        m_pSender = nullptr;
        m_pListener = nullptr;
        m_bQueryOpen = false;
    }
    if (pSender)
    {
        pSender->Disconnect();
        pSender->Release();
    }
    if (pListener)
    {
        pListener->Disconnect();
        pListener->Release();
    }
}

// ---- CETInterfacesVector ----

CETInterfacesVector::~CETInterfacesVector()
{
    // The vector owns what it still holds. ~CEarthTime has emptied it by then, so that the parts
    // are deleted without the parts lock.
    for (CETInterface* pPart : m_Items)
        delete pPart;
}

CETInterface* CETInterfacesVector::FindInterface(INetworkConnectionsProvider* pProvider,
                                                 const char16_t* wszInterfaceName, const char* szLocalAddress)
{
    TRACE_FRAME("ETIV::FI");
    for (CETInterface* pPart : m_Items)
        if (pPart->Matches(pProvider, wszInterfaceName, szLocalAddress))
            return pPart;
    return nullptr;
}

CETInterface* CETInterfacesVector::FindOrAddInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider,
                                                      const char16_t* wszInterfaceName, const char* szLocalAddress,
                                                      bool* pbAdded)
{
    TRACE_FRAME("ETIV::FOAI");
    *pbAdded = false;
    if (CETInterface* pPart = FindInterface(pProvider, wszInterfaceName, szLocalAddress))
        return pPart;
    // The vector owns the new part; the caller gets a borrowed pointer.
    auto* pPart = new CETInterface(pOwner, pProvider, wszInterfaceName, szLocalAddress);
    m_Items.push_back(pPart);
    *pbAdded = true;
    return pPart;
}

void CETInterfacesVector::FindAndRemoveInterfaces(INetworkConnectionsProvider* pProvider,
                                                  const char16_t* wszInterfaceName, const char* szLocalAddress,
                                                  std::vector<CETInterface*>& removed)
{
    TRACE_FRAME("ETIV::FARI");
    for (auto it = m_Items.begin(); it != m_Items.end();)
    {
        if ((*it)->Matches(pProvider, wszInterfaceName, szLocalAddress))
        {
            removed.push_back(*it);
            // erase returns the following element, so the iterator advances by itself only when
            // nothing was removed.
            it = m_Items.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void CETInterfacesVector::TakeAll(std::vector<CETInterface*>& all)
{
    TRACE_FRAME("ETIV::RAI");
    // Appends to what the caller already has and hands over ownership with the pointers.
    all.insert(all.end(), m_Items.begin(), m_Items.end());
    m_Items.clear();
}

// ---- CEarthTime ----

CEarthTime::CEarthTime() = default;

CEarthTime::~CEarthTime()
{
    TRACE_FRAME("ET::~");
    CMutualExclusionLock lifecycle(m_mxLifecycle);
    std::vector<CETInterface*> all;
    {
        // Held only while the list is emptied: each part's destructor takes this lock again and
        // may wait for a handler that needs it.
        CMutualExclusionLock lock(m_mxParts);
        m_Parts.TakeAll(all);
    }
    for (CETInterface* pPart : all)
        delete pPart;
    if (m_pLogger)
        m_pLogger->Release();
}

void CEarthTime::SetLogger(IXMLLogger* pLogger)
{
    // The new logger is counted before the old one is released, so setting the same logger again
    // cannot destroy it.
    if (pLogger)
        pLogger->AddRef();
    CMutualExclusionLock lock(m_mxParts);
    if (m_pLogger)
        m_pLogger->Release();
    m_pLogger = pLogger;
}

void CEarthTime::SetSinks(TimestampSink timestampSink, GlobalTimeSink globalSink)
{
    // An answer already being handled works on its own copies, so the old sinks may still be
    // called shortly after this returns.
    CMutualExclusionLock lock(m_mxParts);
    m_TimestampSink = std::move(timestampSink);
    m_GlobalSink = std::move(globalSink);
}

bool CEarthTime::SetServer(const std::string& strSetting)
{
    TRACE_FRAME("ET::SS");
    std::string strHost;
    int iPort = SNTP_DEFAULT_PORT;
    if (!ParseTimeServerSetting(strSetting, &strHost, &iPort))
        return false;
    // Parts learn of the new server only when HandleNewNetworkAddress or SendTimeQueries copies it
    // to them; a query already open is not affected. An empty host stops further queries.
    CMutualExclusionLock lock(m_mxParts);
    m_strServerName = strHost;
    m_iServerPort = iPort;
    return true;
}

std::string CEarthTime::GetServer()
{
    CMutualExclusionLock lock(m_mxParts);
    if (m_strServerName.empty())
        return std::string();
    // The default port is left out: "time1" with 123 reads "time1", with 8123 "time1:8123".
    // ParseTimeServerSetting reads both back to the same values.
    return m_iServerPort == SNTP_DEFAULT_PORT ? m_strServerName
                                              : m_strServerName + ":" + std::to_string(m_iServerPort);
}

void CEarthTime::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                         int, int, const char* szLocalAddress)
{
    TRACE_FRAME("ET::HNNA");
    CMutualExclusionLock lifecycle(m_mxLifecycle);
    CMutualExclusionLock lock(m_mxParts);
    bool bAdded = false;
    // An address reported twice reuses its part and only refreshes the server settings.
    CETInterface* pPart = m_Parts.FindOrAddInterface(this, pProvider, wszInterfaceName, szLocalAddress, &bAdded);
    pPart->m_pOwner = this;
    pPart->m_strServerName = m_strServerName;
    pPart->m_iServerPort = m_iServerPort;
    // Once any part has had a usable answer, a new address no longer asks by itself;
    // SendTimeQueries asks regardless.
    const bool bQuery = !m_bSynchronized;
    lock.Unlock();
    if (bQuery)
        pPart->SendTimeQuery();
}

void CEarthTime::HandleLostNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                          int, int, const char* szLocalAddress)
{
    TRACE_FRAME("ET::HNAL");
    CMutualExclusionLock lifecycle(m_mxLifecycle);
    std::vector<CETInterface*> removed;
    {
        CMutualExclusionLock lock(m_mxParts);
        // Taken out first, so no answer can find a part that is about to be deleted.
        m_Parts.FindAndRemoveInterfaces(pProvider, wszInterfaceName, szLocalAddress, removed);
    }
    for (CETInterface* pPart : removed)
        delete pPart;
}

void CEarthTime::Disconnect()
{
    TRACE_FRAME("ETIV::Disc");
    CMutualExclusionLock lifecycle(m_mxLifecycle);
    // The parts stay; their sockets and resolvers go.
    std::vector<CETInterface*> all;
    {
        CMutualExclusionLock lock(m_mxParts);
        // While the parts are out of the list, arriving answers find none. The life-cycle lock
        // keeps others from adding or deleting parts until they are put back.
        m_Parts.TakeAll(all);
    }
    for (CETInterface* pPart : all)
        pPart->Disconnect();
    CMutualExclusionLock lock(m_mxParts);
    all.insert(all.end(), m_Parts.Items().begin(), m_Parts.Items().end());
    m_Parts.Items().swap(all);
}

void CEarthTime::SendTimeQueries()
{
    TRACE_FRAME("ET::STQs");
    CMutualExclusionLock lifecycle(m_mxLifecycle);
    std::vector<CETInterface*> parts;
    {
        CMutualExclusionLock lock(m_mxParts);
        for (CETInterface* pPart : m_Parts.Items())
        {
            pPart->m_strServerName = m_strServerName;
            pPart->m_iServerPort = m_iServerPort;
        }
        // A copy of the list, because SendTimeQuery must run without the parts lock.
        parts = m_Parts.Items();
    }
    // The life-cycle lock keeps the parts alive.
    for (CETInterface* pPart : parts)
        pPart->SendTimeQuery();
}

// Runs under the parts lock and changes nothing, so a refused datagram leaves the query open for
// the real answer.
bool CEarthTime::AcceptAnswer(CETInterface* pPart, const char* szSenderAddress, int iSenderPort,
                              const uint8_t* pData, int iLength)
{
    TRACE_FRAME("ET::AA");
    if (!pPart->m_bQueryOpen || !szSenderAddress || pPart->m_strServerAddress != szSenderAddress ||
        iSenderPort != pPart->m_iServerPort)
        return false;
    // Comes before any byte is read; longer packets pass, and the extra bytes are ignored.
    if (!pData || iLength < SNTP_PACKET_SIZE)
        return false;
    const int iMode = pData[0] & 0x07;
    if (iMode != 4 && iMode != 5)
        return false;
    // Alarm (not synchronised) and kiss-of-death answers carry no time.
    if ((pData[0] >> 6) == 3 || pData[1] == 0)
        return false;
    if (ReadNtpTimestamp(pData + 24) != pPart->m_ullQueryTransmit)
        return false;
    const uint64_t ullReceive = ReadNtpTimestamp(pData + 32);
    const uint64_t ullTransmit = ReadNtpTimestamp(pData + 40);
    // Also protects ProcessPacket, whose unsigned difference of transmit and receive would wrap if
    // transmit were earlier.
    if (ullTransmit == 0 || ullTransmit < ullReceive)
        return false;
    return true;
}

void CEarthTime::ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                               const char* szSenderAddress, int iSenderPort, const void* pData, int iLength,
                               IReturnablePacket* pPacket)
{
    TRACE_FRAME("ET::PP");
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    // Gives the packet back on every return path. It is declared before the lock, so on the early
    // returns the lock is left first.
    struct SReturnAtEnd
    {
        IReturnablePacket* m_p;
        ~SReturnAtEnd()
        {
            if (m_p)
                m_p->Return();
        }
    } returnAtEnd{pPacket};

    CMutualExclusionLock lock(m_mxParts);
    // Set for every datagram that arrives, before any check, so it does not mean that a time was
    // accepted.
    m_bAnswerSeen = true;
    CETInterface* pPart = pReceiver ? m_Parts.FindInterface(pProvider, pReceiver->GetInterfaceName(),
                                                            pReceiver->GetLocalAddress())
                                    : nullptr;
    if (!pPart)
    {
        IXMLLogger* pLogger = m_pLogger;
        lock.Unlock();
        LogTextAsXMLIfEnabled(pLogger, LOG_LEVEL_WARNING, u"Cannot find ET interface");
        return;
    }
    pPart->m_bAnswerSeen = true;
    if (!AcceptAnswer(pPart, szSenderAddress, iSenderPort, pBytes, iLength))
        return;
    // One answer per query.
    pPart->m_bQueryOpen = false;
    const uint64_t ullReceive = ReadNtpTimestamp(pBytes + 32);
    const uint64_t ullTransmit = ReadNtpTimestamp(pBytes + 40);
    pPart->m_swTransaction.Stop();
    const int64_t llRoundTrip = pPart->m_swTransaction.GetElapsedMicroseconds();
    // Half the difference is added because the plain sum of two timestamps can overflow 64 bits.
    // Receive at 10.0 s and transmit at 10.5 s give 10.25 s.
    m_ullServerMeanTime = ullReceive + (ullTransmit - ullReceive) / 2;
    // Takes both directions as equally long: with a round trip of 40000 microseconds, the local
    // time matching the server's mean is 20000 microseconds ago.
    m_llLocalTime = GetUtcMicrosecondsSince1601() - (llRoundTrip >> 1);
    m_bSynchronized = true;
    pPart->m_bSynchronized = true;
    const uint64_t ullMean = m_ullServerMeanTime;
    const int64_t llLocal = m_llLocalTime;
    const std::string strServerAddress = pPart->m_strServerAddress;
    IXMLLogger* pLogger = m_pLogger;
    // Copies and this reference let the log and the sinks run without the lock, even if SetLogger
    // or SetSinks replaces them meanwhile.
    if (pLogger)
        pLogger->AddRef();
    TimestampSink timestampSink = m_TimestampSink;
    GlobalTimeSink globalSink = m_GlobalSink;
    lock.Unlock();

    const uint32_t uiTransmitSeconds = static_cast<uint32_t>(ullTransmit >> 32);
    // The 32-bit sum wraps on purpose: 3913056000 + 2085978496 - 4294967296 = 1704067200, the
    // start of 2024. Transmit seconds that have wrapped past 2036 still come out right, as 0 gives
    // 2085978496.
    const uint32_t uiUnixSeconds = uiTransmitSeconds + NTP_TO_UNIX_SECONDS_32;
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Earth time");
        AppendParameterElementText(message, u"Server-Address", strServerAddress.c_str());
        SDateTime global;
        global.FromSecondsSince1970(uiUnixSeconds);
        char szGlobal[32] = {};
        FormatText(szGlobal, sizeof(szGlobal), "%04d/%02d/%02d %02d:%02d:%02d", global.m_iYear, global.m_iMonth,
                   global.m_iDay, global.m_iHour, global.m_iMinute, global.m_iSecond);
        AppendParameterElementText(message, u"Global-Time", szGlobal);
        AppendDouble(message, u"Transaction-Time", static_cast<double>(llRoundTrip) / 1000000.0);
        // Dividing by 2 to the 32nd turns timestamp units into seconds: a difference of 2147483648
        // is 0.5.
        AppendDouble(message, u"Server-rcv2snd-Time", static_cast<double>(ullTransmit - ullReceive) / 4294967296.0);
        LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
    }
    if (pLogger)
        pLogger->Release();
    // Both sinks run on the thread that delivered the packet, the whole-second one first.
    if (globalSink)
        globalSink(static_cast<int64_t>(uiUnixSeconds));
    if (timestampSink)
        timestampSink(ullMean, static_cast<uint64_t>(llLocal));
}

bool CEarthTime::IsSynchronized()
{
    CMutualExclusionLock lock(m_mxParts);
    return m_bSynchronized;
}

bool CEarthTime::WasAnswerSeen()
{
    CMutualExclusionLock lock(m_mxParts);
    return m_bAnswerSeen;
}

void CEarthTime::GetLastSync(uint64_t* pullServerTime, int64_t* pllLocalTime)
{
    // One lock for both values keeps them from the same answer; both are 0 before the first one.
    CMutualExclusionLock lock(m_mxParts);
    *pullServerTime = m_ullServerMeanTime;
    *pllLocalTime = m_llLocalTime;
}
