// The "kzt:ServerAdminSettings" element and its "kzt:Limits" record.

#include "web/admin/ServerParamsStorage.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "records/RecordConventions.h"
#include "security/DataProtection.h"

#include <algorithm>

namespace
{
// A count the document gives is taken only inside its range: a zero thread
// count or a pool of billions of packets would stop or sink the server.
struct SCountRange
{
    // Used only in the warning about a refused value. The element is looked up in Exchange by a
    // name written out there, so the two must be changed together.
    const char16_t* m_wszName;
    // Both ends belong to the range: a packets pool of 16 is taken, one of 15 is not.
    int32_t m_iLowest;
    int32_t m_iHighest;
};

constexpr SCountRange kPacketsPoolRange{u"kzt:PacketsPool", 16, 4000000};
constexpr SCountRange kConnectionPacketsPoolRange{u"kzt:ConnectionPacketsPool", 1, 4000000};
constexpr SCountRange kInputThreadsRange{u"kzt:Input", 1, 256};

struct SLimitField
{
    const char16_t* m_wszName;
    // A pointer to the member, not to a value, so this one constant table serves every
    // SServerLimits object.
    std::atomic<int32_t> SServerLimits::*m_pField;
    int32_t m_iLowest;
    int32_t m_iHighest;
};

// Assignment, reading and writing of the limits all run over this table. A limit without a row
// here is not copied by operator= and neither read from nor written to the settings. A lowest
// value of 0 marks those where zero has a meaning, such as the 0 or 1 of kzt:DebugPages.
constexpr SLimitField kLimitFields[] = {
    {u"kzt:FrameBodyBytes", &SServerLimits::m_iFrameBodyBytes, 1024, 256 * 1024 * 1024},
    {u"kzt:InflatedXMLBytes", &SServerLimits::m_iInflatedXMLBytes, 1024, 256 * 1024 * 1024},
    {u"kzt:XMLTextMessageBytes", &SServerLimits::m_iXMLTextMessageBytes, 1024, 64 * 1024 * 1024},
    {u"kzt:UnfinishedLinksPerAddress", &SServerLimits::m_iUnfinishedLinksPerAddress, 1, 100000},
    {u"kzt:ListenBacklog", &SServerLimits::m_iListenBacklog, 1, 65535},
    {u"kzt:DisconnectionSeconds", &SServerLimits::m_iDisconnectionSeconds, 1, 86400},
    {u"kzt:MinTrickleBytes", &SServerLimits::m_iMinTrickleBytes, 1, 16 * 1024 * 1024},
    {u"kzt:LoginFailureLimit", &SServerLimits::m_iLoginFailureLimit, 1, 1000},
    {u"kzt:LoginLockoutSeconds", &SServerLimits::m_iLoginLockoutSeconds, 1, 86400},
    {u"kzt:MaxMonitorsChain", &SServerLimits::m_iMaxMonitorsChain, 1, 1000},
    {u"kzt:MaxAttachedDataSize", &SServerLimits::m_iMaxAttachedDataSize, 1024, 256 * 1024 * 1024},
    {u"kzt:MaxAssembledFrameSize", &SServerLimits::m_iMaxAssembledFrameSize, 64 * 1024, 256 * 1024 * 1024},
    {u"kzt:HttpBodyBytes", &SServerLimits::m_iHttpBodyBytes, 256, 1024 * 1024},
    {u"kzt:HttpHeaderLines", &SServerLimits::m_iHttpHeaderLines, 8, 10000},
    {u"kzt:HttpHeaderSeconds", &SServerLimits::m_iHttpHeaderSeconds, 1, 3600},
    {u"kzt:HttpBodyIdleSeconds", &SServerLimits::m_iHttpBodyIdleSeconds, 1, 3600},
    {u"kzt:WebSessions", &SServerLimits::m_iWebSessions, 1, 1000000},
    {u"kzt:DebugPages", &SServerLimits::m_iDebugPages, 0, 1},
    {u"kzt:MaxKeptEvents", &SServerLimits::m_iMaxKeptEvents, 1000, 10000000},
    {u"kzt:MaxRecorders", &SServerLimits::m_iMaxRecorders, 1, 100000},
    {u"kzt:RecordingInterleaveMs", &SServerLimits::m_iRecordingInterleaveMs, 100, 60000},
    {u"kzt:MaxQueuedServerCommands", &SServerLimits::m_iMaxQueuedServerCommands, 1, 100000},
    {u"kzt:MaxQueuedDeviceCommands", &SServerLimits::m_iMaxQueuedDeviceCommands, 1, 10000},
    {u"kzt:MaxPlaybackAgents", &SServerLimits::m_iMaxPlaybackAgents, 1, 100000},
    {u"kzt:MaxUploadAgents", &SServerLimits::m_iMaxUploadAgents, 1, 100000},
    {u"kzt:MaxPasswordChecksInFlight", &SServerLimits::m_iMaxPasswordChecksInFlight, 1, 64},
    {u"kzt:MaxPasswordChecksWaiting", &SServerLimits::m_iMaxPasswordChecksWaiting, 0, 100000},
    {u"kzt:UnknownSenderRepliesPerSecond", &SServerLimits::m_iUnknownSenderRepliesPerSecond, 1, 100000},
    {u"kzt:UnknownSenderRepliesInAllPerSecond", &SServerLimits::m_iUnknownSenderRepliesInAllPerSecond, 1, 1000000},
    {u"kzt:InvalidPacketLogsPerSecond", &SServerLimits::m_iInvalidPacketLogsPerSecond, 1, 100000},
    {u"kzt:UnconfirmedSessionLogsPerSecond", &SServerLimits::m_iUnconfirmedSessionLogsPerSecond, 1, 100000},
    {u"kzt:MaxDatagramMessage", &SServerLimits::m_iMaxDatagramMessage, 1024, 64 * 1024 * 1024},
    {u"kzt:MaxDatagramInflated", &SServerLimits::m_iMaxDatagramInflated, 1024, 256 * 1024 * 1024},
    {u"kzt:MaxUnconfirmedDatagramSessions", &SServerLimits::m_iMaxUnconfirmedDatagramSessions, 1, 1000000},
    {u"kzt:MaxUnconfirmedDatagramSessionsPerAddress", &SServerLimits::m_iMaxUnconfirmedDatagramSessionsPerAddress, 1,
     1000000},
};

// True when the value read is inside the range; otherwise logged.
bool IsInRange(const char16_t* wszName, int32_t iValue, int32_t iLowest, int32_t iHighest)
{
    TRACE_FRAME("SSAS::IIR");
    if (iValue >= iLowest && iValue <= iHighest)
        return true;
    LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                 "Settings value out of range ignored: %ls = %d (allowed %d to %d)", wszName, iValue, iLowest,
                 iHighest);
    return false;
}

// An integer attribute of a count: written as is, read only when present and
// inside its range.
void SyncCountAttribute(CXMLElement element, const SCountRange& range, bool bWrite, int32_t& iCount)
{
    // Works on a copy, so a missing attribute or a value out of range leaves iCount at what it
    // was.
    int32_t iValue = iCount;
    if (!element.IsValid())
        return;
    if (bWrite)
    {
        XMLSyncAttributeValue(element, u"kzt:Size", true, iValue);
        return;
    }
    if (!element.GetAttributeInt(u"kzt:Size", iValue))
        return;
    if (IsInRange(range.m_wszName, iValue, range.m_iLowest, range.m_iHighest))
        iCount = iValue;
}

// kzt:Certificate, kzt:PrivateKey, kzt:Users, kzt:Devices: read only when the
// element exists, its attribute and text together.
bool SyncEnabledText(CXMLElement parent, const char16_t* wszName, bool bWrite, bool& bEnabled, WideString& wsText,
                     bool bProtected)
{
    TRACE_FRAME("SSAS::SET");
    CXMLElement element = SyncChild(parent, wszName, bWrite);
    // A missing element leaves the flag and the text as they were and still counts as success, so
    // an older or shorter file can be read.
    if (!element.IsValid())
        return true;
    XMLSyncAttributeValue(element, u"kzt:Enable", bWrite, bEnabled);
    if (bWrite)
    {
        // Only a secret that is there needs protecting; an empty key is written as empty text, and
        // the certificate goes out as it is.
        if (!bProtected || wsText.empty())
        {
            element.SetText(wsText);
            return true;
        }
        WideString wsProtected;
        // Fails rather than write the key in the clear. The element and its kzt:Enable are already
        // in the document by then, so on false the caller must not save it.
        if (!ProtectSecretText(wsText, wsProtected))
        {
            LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR, "The private key cannot be protected: settings not written");
            return false;
        }
        element.SetText(wsProtected);
        return true;
    }
    // Read into a local because wsText gets one of two things: the clear key from
    // UnprotectSecretText, or this raw text when that call fails. With bProtected false the call
    // is not made at all.
    WideString wsRead;
    element.GetText(wsRead);
    // A key this machine protected, else the clear PEM of an older file.
    if (!bProtected || !UnprotectSecretText(wsRead, wsText))
        wsText = std::move(wsRead);
    // Reading has no failing path; false comes only from a key that could not be protected for
    // writing.
    return true;
}

void SyncRootDirectory(CXMLElement parent, const char16_t* wszName, bool bWrite, WideString& wsFolder)
{
    CXMLElement element = SyncChild(parent, wszName, bWrite);
    if (element.IsValid())
        XMLSyncAttributeValue(element, u"kzt:RootDirectory", bWrite, wsFolder);
}
}  // namespace

// One core gives 0, raised to 1 so that logins can still be checked; 6 cores give 3; 16 give 8,
// cut to 4.
int32_t SServerLimits::DefaultPasswordChecksInFlight()
{
    // Half the cores leaves the other half to the links while hashes run.
    return std::clamp(GetProcessorCount() / 2, 1, 4);
}

// Written out because std::atomic cannot be copied. Each field is copied atomically but the set is
// not: another thread reading meanwhile can see some new limits beside some old ones.
SServerLimits& SServerLimits::operator=(const SServerLimits& other)
{
    for (const SLimitField& field : kLimitFields)
        (this->*field.m_pField).store((other.*field.m_pField).load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// On reading, a limit that is absent or out of range keeps its present value, so a document may
// name just the few it changes. On writing, every row of the table goes out, unchanged defaults
// too.
void SServerLimits::Exchange(CXMLElement limits, bool bWrite)
{
    TRACE_FRAME("SSL::E");
    TRACE_WATCH(bWrite);
    if (!limits.IsValid())
        return;
    for (const SLimitField& field : kLimitFields)
    {
        std::atomic<int32_t>& value = this->*field.m_pField;
        int32_t iValue = value.load(std::memory_order_relaxed);
        if (bWrite)
        {
            XMLSyncElementValue(limits, field.m_wszName, true, iValue);
            continue;
        }
        CXMLElement child = limits.GetChild(field.m_wszName);
        if (!child.IsValid())
            continue;
        // The text is read into the local and stored only after the range check, so other threads
        // never see a refused value in the atomic.
        XMLSyncTextValue(child, false, iValue);
        if (IsInRange(field.m_wszName, iValue, field.m_iLowest, field.m_iHighest))
            value.store(iValue, std::memory_order_relaxed);
    }
}

// One function serves both directions, which keeps element names and nesting the same for reading
// and writing. False means an invalid element or, on writing only, a private key that could not be
// protected; in that second case the element is left half filled.
bool SServerAdminSettings::Exchange(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("SSAS::E");
    TRACE_WATCH(bWrite);
    if (!element.IsValid())
        return false;
    // Comes before the children, whose names all use the kzt prefix.
    if (bWrite)
        DeclareProductNamespace(element);
    XMLSyncElementValue(element, u"kzt:AdminPasswordHash", bWrite, m_wsAdminPasswordHash);
    XMLSyncElementValue(element, u"kzt:ConnectPeers", bWrite, m_bConnectPeers);
    // The result can be dropped here: with bProtected false, SyncEnabledText has no path that
    // returns false.
    SyncEnabledText(element, u"kzt:Certificate", bWrite, m_bCertificateEnabled, m_wsCertificate, false);
    if (!SyncEnabledText(element, u"kzt:PrivateKey", bWrite, m_bPrivateKeyEnabled, m_wsPrivateKey, true))
        return false;

    CXMLElement pool = SyncChild(element, u"kzt:PacketsPool", bWrite);
    SyncCountAttribute(pool, kPacketsPoolRange, bWrite, m_iPacketsPoolSize);
    // The connection pool's element is nested in kzt:PacketsPool, so it is read only when the
    // outer one exists. An outer size that was refused does not stop the inner one from being
    // read.
    if (pool.IsValid())
        SyncCountAttribute(SyncChild(pool, u"kzt:ConnectionPacketsPool", bWrite), kConnectionPacketsPoolRange, bWrite,
                           m_iConnectionPacketsPoolSize);

    CXMLElement connections = SyncChild(element, u"kzt:Connections", bWrite);
    // The two switches are independent; on reading, one that is missing keeps its present setting
    // while the other can still change.
    if (connections.IsValid())
    {
        CXMLElement secure = SyncChild(connections, u"kzt:Secure", bWrite);
        if (secure.IsValid())
            XMLSyncAttributeValue(secure, u"kzt:Enable", bWrite, m_bSecureConnectionsAllowed);
        CXMLElement insecure = SyncChild(connections, u"kzt:Insecure", bWrite);
        if (insecure.IsValid())
            XMLSyncAttributeValue(insecure, u"kzt:Enable", bWrite, m_bInsecureConnectionsAllowed);
    }

    SyncRootDirectory(element, u"kzt:Users", bWrite, m_wsUsersRootDirectory);
    SyncRootDirectory(element, u"kzt:Devices", bWrite, m_wsDevicesRootDirectory);

    CXMLElement threads = SyncChild(element, u"kzt:Threads", bWrite);
    if (threads.IsValid())
    {
        CXMLElement input = SyncChild(threads, u"kzt:Input", bWrite);
        // A copy again: on writing it carries the present count out, on reading it holds the new
        // one until the check below.
        int32_t iThreads = m_iInputThreads;
        XMLSyncTextValue(input, bWrite, iThreads);
        // Changes the count only when reading, from an element that exists, and for 1 to 256; 0 or
        // 257 is logged and the old count stays.
        if (!bWrite && input.IsValid() &&
            IsInRange(kInputThreadsRange.m_wszName, iThreads, kInputThreadsRange.m_iLowest,
                      kInputThreadsRange.m_iHighest))
            m_iInputThreads = iThreads;
    }

    CXMLElement versions = SyncChild(element, u"kzt:ClientVersionLimits", bWrite);
    if (versions.IsValid())
    {
        XMLSyncAttributeValue(versions, u"kzt:Min", bWrite, m_wsLowestClientVersion);
        XMLSyncAttributeValue(versions, u"kzt:Max", bWrite, m_wsHighestClientVersion);
    }

    CXMLElement timeServer = SyncChild(element, u"kzt:SNTPServer", bWrite);
    if (timeServer.IsValid())
        XMLSyncTextValue(timeServer, bWrite, m_wsSNTPServer);

    // The child needs no check here, because SServerLimits::Exchange returns at once on an invalid
    // element and so leaves all limits as they are.
    m_Limits.Exchange(SyncChild(element, SERVER_LIMITS_ELEMENT, bWrite), bWrite);
    return true;
}
