// The hub itself: construction, Initialize in its fixed order, the set-up
// operations start-up calls, the listeners, the accessors and the teardown.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorHandlersVector.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/context/RequestsForwardingMap.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/PollingThreads.h"
#include "messaging/core/ReservedPacketsMap.h"
#include "messaging/handlers/HubRecords.h"
#include "net/BiPacketStream.h"
#include "net/ConnectionsProvider.h"
#include "net/NetworkProviders.h"
#include "records/AccessPermissionTables.h"
#include "records/DeviceLocationsMap.h"

#include <algorithm>

namespace
{
// The product initials look at no more blanks than this.
constexpr int MAX_INITIALS_BLANKS = 10;
// The bounds SetMaximumPacketDataSize accepts, both ends included: 300 and 1300 are taken, while
// 299 and 1301 leave the size in force as it was.
constexpr int32_t MIN_PACKET_DATA_SIZE = 300;
constexpr int32_t MAX_PACKET_DATA_SIZE = 1300;
// The size in force until SetMaximumPacketDataSize changes it. Initialize gives the same value to
// the hub, the download agents and the playback agents, so the three start out equal.
constexpr int32_t DEFAULT_PACKET_DATA_SIZE = 1000;
constexpr int64_t EVERY_SECOND_JOBS_DELAY = 1000000;

// Takes the member's address so that it can be cleared as well. Repeating the call does no harm,
// because deleting a null pointer does nothing, and code that tests the member afterwards sees
// that the object is gone. The member is cleared only after the delete, so it still holds the old
// pointer while the object's destructor runs.
template <typename T>
void DeleteOwned(T** ppObject)
{
    delete *ppObject;
    *ppObject = nullptr;
}

// The counterpart of DeleteOwned for counted objects: it gives up the hub's reference, and the
// object lives on if somebody else holds one. It is also called on members that are null already,
// such as m_pTCPServer in the destructor after DisconnectEverything has released it.
template <typename T>
void ReleaseCounted(T** ppObject)
{
    ReleaseSticky(ppObject);
    *ppObject = nullptr;
}
} // namespace

// The hub is its own status provider until SetLastDeviceStatusProvider names another. Initialize
// sets this default again, so a provider named before Initialize does not last.
CMessagingProtocolManagement::CMessagingProtocolManagement()
{
    m_pLastStatusProvider = this;
}

// ReleaseAllResources comes first because it stops and joins the hub's threads and empties the
// collections while all of them still exist. Only then are the objects freed, and their order
// matters wherever one was built with a pointer to another.
CMessagingProtocolManagement::~CMessagingProtocolManagement()
{
    ReleaseAllResources();
    // Both histories were built with the configuration that belongs to m_pRecorders, so they are
    // deleted before the recorders are released.
    DeleteOwned(&m_pLocationsHistory);
    DeleteOwned(&m_pEventsHistory);
    DeleteOwned(&m_pDeviceLocations);
    if (m_pCommandQueue)
        m_pCommandQueue->Clear();
    DeleteOwned(&m_pCommandQueue);
    DeleteOwned(&m_pAccessTables);
    DeleteOwned(&m_pUploadAgents);
    DeleteOwned(&m_pDownloadAgents);
    ReleaseCounted(&m_pRecorders);
    DeleteOwned(&m_pConnectionsSet);
    if (m_pTCPServer)
        m_pTCPServer->Disconnect();
    ReleaseCounted(&m_pTCPServer);
    DeleteOwned(&m_pSoftwareUpdateProperties);
    DeleteOwned(&m_pNetworkProviders);
    // The view was created after the map of device channels and is taken down before it, the
    // reverse of Initialize.
    DestroyDeviceChannelsView();
    DeleteOwned(&m_pDeviceChannels);
    DeleteOwned(&m_pMonitorChannels);
    DeleteOwned(&m_pGuestMonitorChannels);
    DeleteOwned(&m_pPlaybackAgents);
    DeleteOwned(&m_pMediaStreams);
    DeleteOwned(&m_pDeviceHandlers);
    DeleteOwned(&m_pMonitorHandlers);
    ReleaseCounted(&m_pLogger);
    DeleteOwned(&m_pForwardingMap);
    DeleteOwned(&m_pWebExtensions);
    {
        // Reserved packets are pool records: they go back before the pool goes.
        CMutualExclusionLock lock(m_PacketLock);
        RemoveAllFromReservedMap();
        DeleteOwned(&m_pReservedPackets);
    }
    DeleteOwned(&m_pPacketPool);
    // The schedulers are given up before the three task objects below, since tasks queued on a
    // scheduler refer to those objects by pointer. ReleaseAllResources has already aborted what
    // was still queued.
    ReleaseCounted(&m_pMainScheduler);
    ReleaseCounted(&m_pStorageScheduler);
    ReleaseCounted(&m_pRouteStatisticsScheduler);
    DeleteOwned(&m_pResendTask);
    DeleteOwned(&m_pRecordingChangeTask);
    DeleteOwned(&m_pDownloadBlockTask);
    DeleteOwned(&m_pSessionCookies);
    // The devices map was built with a pointer to the application client, so it goes first.
    DeleteOwned(&m_pFCMDevices);
    DeleteOwned(&m_pFCMApplications);
}

// Builds the hub's parts in an order where a part exists before another one takes its pointer: the
// recorders before the histories, the connections set before the network providers get it, the
// main scheduler before anything is scheduled. It expects the members to be null, since each new
// overwrites its member without freeing what was there. Listeners are not opened here;
// StartListeners does that afterwards.
bool CMessagingProtocolManagement::Initialize()
{
    TRACE_FRAME("MPM::Init");
    // StartListeners and HandleNetworkChanges refuse to work while this flag is set, so it is
    // cleared before anything else.
    m_bStopping.store(false, std::memory_order_release);
    m_iMaximumPacketData = DEFAULT_PACKET_DATA_SIZE;

    m_pDeviceChannels = new CCaptureDeviceChannelsMap(this);
    CreateDeviceChannelsView();
    m_pMonitorChannels = new CMonitorChannelsMap();
    m_pGuestMonitorChannels = new CGuestMonitorChannelsMap();
    m_pMediaStreams = new CMediaStreamsMap(this);
    m_pDeviceHandlers = new CCaptureDeviceHandlersVector();
    m_pMonitorHandlers = new CMonitorHandlersVector();
    m_pConnectionsSet = new CConnectionsSet();
    m_pSoftwareUpdateProperties = new CSoftwareUpdateProperties();
    m_pNetworkProviders = new CNetworkProvidersMap();
    // Links bound to an address that goes away are ended by the set.
    m_pNetworkProviders->SetConnectionsSet(m_pConnectionsSet);
    m_pUploadAgents = new CUploadAgentsCollection(this);
    m_pDownloadAgents = new CDownloadAgentsCollection(this, DEFAULT_PACKET_DATA_SIZE);

    // The explicit AddRef is the hub's own reference, the one ReleaseCounted gives back in the
    // destructor. Without it the object would have no reference that stands for this member.
    m_pRecorders = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
    m_pRecorders->AddRef();
    m_pRecorders->SetProtocolManagement(this);
    // The recorders take part as an ordinary monitor handler, which is how packets passed to
    // BroadcastMediaPacket reach them. m_pMonitorHandlers has to exist by now, or the registration
    // would return 0 and the recorders would not be in the list.
    m_iRecordersHandlerID = RegisterMonitorHandler(m_pRecorders);

    m_pPlaybackAgents = new CPlaybackAgentsCollection();
    m_pPlaybackAgents->SetProtocolManagement(this);
    m_pPlaybackAgents->SetMaximumPacketDataSize(DEFAULT_PACKET_DATA_SIZE);

    // Closed until the settings open it: users and devices that the tables do
    // not list are refused.
    m_pAccessTables = new CAccessPermissionTables();
    m_pAccessTables->AllowUnlistedUsers.store(false);
    m_pAccessTables->AllowUnlistedDevices.store(false);
    m_pCommandQueue = new CDeviceCommandQueue();
    // The monitor channels were created further up, but they can get the tables only now that
    // these exist with both switches closed.
    m_pMonitorChannels->SetAccessTables(m_pAccessTables);

    // Both histories take the recorders' configuration by pointer, so m_pRecorders must exist
    // before this point and outlive them.
    m_pLocationsHistory = new CDeviceLocationsHistory(m_pRecorders->GetConfiguration(), true);
    m_pEventsHistory = new CDeviceEventsHistory(m_pRecorders->GetConfiguration(), this, true);
    m_pDeviceLocations = new CDeviceLocationsMap();
    m_pLastStatusProvider = this;

    m_pForwardingMap = new CRequestsForwardingMap();
    m_pWebExtensions = new CWebServerExtensionsRegistry();
    // The pool and the reserve are sized from the same m_iPoolSize. A SetBinaryPacketsPoolSize
    // call made before Initialize only stored the count, and this is where it takes effect.
    m_pPacketPool = new CBinaryPacketsPool(m_iPoolSize);
    {
        CMutualExclusionLock lock(m_PacketLock);
        RebuildReservedMapLocked(m_iPoolSize);
    }
    // Packet streams hold at most a quarter of the pool out of order.
    CBiPacketStream::SetOutOfOrderLimit(std::max(1, m_iPoolSize / 4));

    m_pMainScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    m_pMainScheduler->AddRef();
    // The member is typed as the interface, and the cast is valid because the object was created
    // as a CScheduler just above. It would not hold elsewhere, since SetMainScheduler can put any
    // other IScheduler into this member.
    static_cast<CScheduler*>(m_pMainScheduler)->SetLogBursts(true);
    // The zero point of GetRunningTime, kept in raw ticks and converted only when it is read.
    m_llStartTicks = GetRawTicks();

    // Each task object ties a hub method that does the work to one that runs when the task is
    // aborted. They are kept as members because ReleaseAllResources needs the same pointers to
    // take pending tasks off the schedulers.
    m_pResendTask = new CScheduledTaskMethod<CMessagingProtocolManagement>(
        this, &CMessagingProtocolManagement::TaskResendMissingPackets, &CMessagingProtocolManagement::AbortScheduledTask);
    m_pRecordingChangeTask = new CScheduledTaskMethod<CMessagingProtocolManagement>(
        this, &CMessagingProtocolManagement::TaskHandleLocalRecordingConfigChange,
        &CMessagingProtocolManagement::AbortLocalRecordingConfigChange);
    m_pDownloadBlockTask = new CScheduledTaskMethod<CMessagingProtocolManagement>(
        this, &CMessagingProtocolManagement::TaskSendDownloadBlock, &CMessagingProtocolManagement::AbortScheduledTask);

    // The hub is passed as a plain parameter because the callback is given as a bare function
    // pointer and has no object of its own. The scheduler must therefore not run this job once the
    // hub is gone, which the thread stop and AbortAll in ReleaseAllResources see to.
    m_pMainScheduler->Schedule(EVERY_SECOND_JOBS_DELAY, "every second jobs", nullptr,
                               &CMessagingProtocolManagement::RunEverySecondJobs, nullptr, this, 0);
    m_pNetworkProviders->ScheduleNetworkChangesTest(m_pMainScheduler, NETWORK_CHANGES_TEST_PERIOD_MICROSECONDS);

    m_pSessionCookies = new CUserSessionCookiesMap();
    // The client comes first because the devices map takes its pointer.
    m_pFCMApplications = new CFCMApplicationClient(this);
    m_pFCMDevices = new CFCMDevicesMap(m_pFCMApplications, this);
    return true;
}

// Stores the logger with a reference of the hub's own and passes it to the parts that log. Each
// part is tested for null, so a call before Initialize is allowed but reaches only the hub's own
// member; call it after Initialize to reach the parts. A part added to the hub that needs the
// logger has to be added here too.
void CMessagingProtocolManagement::SetLogger(CMultipleLoggers* pLogger)
{
    TRACE_FRAME("MPM::SL");
    AssignSticky(&m_pLogger, pLogger);
    IXMLLogger* pXMLLogger = pLogger;
    if (m_pNetworkProviders)
        m_pNetworkProviders->SetLogger(pXMLLogger);
    if (m_pDeviceChannels)
        m_pDeviceChannels->SetLogger(pXMLLogger);
    if (m_pEventsHistory)
        m_pEventsHistory->SetLogger(pXMLLogger);
    if (m_pLocationsHistory)
        m_pLocationsHistory->SetLogger(pXMLLogger);
    if (m_pRecorders)
        m_pRecorders->SetLogger(pXMLLogger);
    if (m_pUploadAgents)
        m_pUploadAgents->SetLogger(pXMLLogger);
    if (m_pDownloadAgents)
        m_pDownloadAgents->SetLogger(pXMLLogger);
    if (m_pPlaybackAgents)
        m_pPlaybackAgents->SetLogger(pXMLLogger);
    if (m_pFCMApplications)
        m_pFCMApplications->SetLogger(pXMLLogger);
    if (m_pFCMDevices)
        m_pFCMDevices->SetLogger(pXMLLogger);
}

// Stores the identity and derives the product's initials from the long name. For example, "Alpha
// Beta Gamma" has blanks at 5 and 10, so A is followed by the characters at 6 and 11, which gives
// "ABG". The name "Alpha" has no blank and is kept whole.
void CMessagingProtocolManagement::SetIdentity(int32_t iApplicationType, const WideString& wsApplicationName,
                                               const WideString& wsProductLongName, int32_t iPlatform,
                                               uint32_t uiPackedVersion)
{
    TRACE_FRAME("MPM::SI");
    m_iApplicationType = iApplicationType;
    m_wsApplicationName = wsApplicationName;
    m_wsProductLongName = wsProductLongName;
    m_iPlatform = iPlatform;
    m_uiPackedVersion = uiPackedVersion;

    // The first character and the one after each of the first blanks; a name
    // without blanks is its own initials.
    m_wsProductInitials.clear();
    const size_t stFirstBlank = wsProductLongName.find(u' ');
    // An empty name has no blank either, so it leaves here with empty initials.
    if (stFirstBlank == WideString::npos)
    {
        m_wsProductInitials = wsProductLongName;
        return;
    }
    if (!wsProductLongName.empty())
        m_wsProductInitials.push_back(wsProductLongName[0]);
    int iBlanks = 0;
    // The loop ends at the end of the name or after ten blanks, whichever comes first, so the
    // initials are at most 11 characters: the first one and one for each blank counted.
    for (size_t i = 0; i < wsProductLongName.size() && iBlanks < MAX_INITIALS_BLANKS; ++i)
    {
        if (wsProductLongName[i] != u' ')
            continue;
        ++iBlanks;
        // A blank at the very end has no character after it. It still counts towards the limit but
        // adds nothing.
        if (i + 1 < wsProductLongName.size())
            m_wsProductInitials.push_back(wsProductLongName[i + 1]);
    }
}

// The choice is not remembered by the hub: without recorders the call has no effect, so it belongs
// after Initialize.
void CMessagingProtocolManagement::SetRecordFromRemoteDevices(bool bRecord)
{
    TRACE_FRAME("MPM::SRFRD");
    if (m_pRecorders)
        m_pRecorders->SetRecordFromRemoteDevices(bRecord);
}

void CMessagingProtocolManagement::RegisterWebServerExtension(IWebServerExtension* pExtension)
{
    TRACE_FRAME("MPM::RWSE");
    if (m_pWebExtensions)
        m_pWebExtensions->RegisterExtension(pExtension);
}

// The handler is added first because the list hands out its number; the handler is then told that
// number, and the caller gets it too. A result of 0 means that nothing was registered, either
// because the handler was null or because the list does not exist yet.
int32_t CMessagingProtocolManagement::RegisterMonitorHandler(IMonitorHandler* pHandler)
{
    TRACE_FRAME("MPM::RMH");
    if (!m_pMonitorHandlers || !pHandler)
        return 0;
    const int32_t iHandlerID = m_pMonitorHandlers->AddHandler(pHandler);
    pHandler->SetHandlerId(iHandlerID);
    return iHandlerID;
}

void CMessagingProtocolManagement::SetEventSinks(INetworkConnectionsProvider* pProvider)
{
    TRACE_FRAME("MPM::SES");
    // The network time client is not part of this build yet: without it
    // there is nothing to wire.
    (void)pProvider;
}

// Writes the same kind of entry for both listeners: status level for a start that worked, error
// level for one that failed. The level is checked before the message is built, so a disabled level
// costs no XML work.
void CMessagingProtocolManagement::LogListenerStart(const char16_t* wszText, int32_t iPort, bool bResult)
{
    TRACE_FRAME("MPM::LLS");
    const int iLevel = bResult ? LOG_LEVEL_STATUS : LOG_LEVEL_ERROR;
    if (!IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementInt(message, u"Port number", iPort);
    AppendParameterElementBool(message, u"Result", bResult);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

// Starts the datagram listener, then the TCP server, and reports success only when both run. The
// ports are in/out: with iUDPPort 0 and a system choice of, say, 50123, iBoundUDPPort comes back
// as 50123, and that is what gets logged and stored. On failure the log shows the port that was
// asked for. The stored ports change only on full success, so after a false result they still hold
// their former values. Initialize must have run, since the network providers are needed.
bool CMessagingProtocolManagement::StartListeners(INetworkConnectionsProvider* pProvider, const char* szAddress,
                                                  int32_t iTCPPort, int32_t iUDPPort)
{
    TRACE_FRAME("MPM::SLs");
    TRACE_WATCH(iTCPPort);
    TRACE_WATCH(iUDPPort);
    if (!pProvider || !m_pNetworkProviders || m_bStopping.load(std::memory_order_acquire))
        return false;

    // With port 0 the system picks one port and every local address then
    // listens on that same port: the one that is announced.
    int iBoundUDPPort = iUDPPort;
    const bool bUDP = m_pNetworkProviders->StartDatagramListener(pProvider, nullptr, szAddress, &iBoundUDPPort, this);
    LogListenerStart(u"Start UDP Listener", bUDP ? iBoundUDPPort : iUDPPort, bUDP);
    if (!bUDP)
        return false;

    IConnectionsListener* pServer = StartConnectionsServer(pProvider, szAddress, iTCPPort);
    // Asked of the server itself, because with port 0 the number passed in says nothing about
    // where it listens.
    const int32_t iBoundTCPPort = pServer ? pServer->GetPort() : iTCPPort;
    LogListenerStart(u"Start TCP Server", iBoundTCPPort, pServer != nullptr);
    if (!pServer)
    {
        // The datagram listener came up first, so a failed TCP start has to undo it; otherwise a
        // caller told false would be left with half a hub listening.
        m_pNetworkProviders->StopDatagramListener(pProvider, nullptr, szAddress, 0);
        return false;
    }
    // From here on nothing can fail any more, so the server and both ports are published together.
    m_pNetworkProviders->SetMainServer(pProvider, pServer);
    m_iTCPPort = iBoundTCPPort;
    m_iUDPPort = iBoundUDPPort;
    StartEarthTime(pProvider);
    return true;
}

// Replaces the hub's TCP server. The old one is disconnected and released before the new one is
// created, so that both may use the same port; the price is that a failed creation leaves no
// server at all and m_pTCPServer null. The caller must pass a provider that is not null, as
// StartListeners has checked. The returned pointer is borrowed: the reference belongs to the
// member, and the pointer is good only until the server is replaced or disconnected.
IConnectionsListener* CMessagingProtocolManagement::StartConnectionsServer(INetworkConnectionsProvider* pProvider,
                                                                           const char* szAddress, int32_t iPort)
{
    TRACE_FRAME("MPM::SCS");
    if (m_pTCPServer)
    {
        m_pTCPServer->Disconnect();
        ReleaseCounted(&m_pTCPServer);
    }
    int iBoundPort = iPort;
    IConnectionsListener* pServer = pProvider->CreateConnectionsServer(szAddress ? szAddress : "", &iBoundPort, this);
    if (!pServer)
        return nullptr;
    // Handed out without a reference: the member takes the first one.
    AssignSticky(&m_pTCPServer, pServer);
    return m_pTCPServer;
}

// Changes the configured count, the reserve, the pool and the out-of-order limit under one hold of
// m_PacketLock, so that two callers cannot leave them sized for different counts. A count that is
// zero, negative or unchanged is ignored. Before Initialize the call just stores the count.
void CMessagingProtocolManagement::SetBinaryPacketsPoolSize(int32_t iCount)
{
    TRACE_FRAME("MPM::SBPPS");
    CMutualExclusionLock lock(m_PacketLock);
    if (m_iPoolSize <= 0 || m_iPoolSize == iCount || iCount <= 0)
        return;
    m_iPoolSize = iCount;
    // The reserve holds pool records: it is emptied and sized for the new
    // count before the pool changes.
    if (m_pReservedPackets)
        RebuildReservedMapLocked(iCount);
    // The pool takes the new count at once, or when its last packet out
    // comes back.
    if (m_pPacketPool)
        m_pPacketPool->SetNumberOfPackets(iCount);
    // The same rule as in Initialize: a quarter, but at least 1. A count of 1000 gives 250, while
    // 3 / 4 is 0 in integer division and is raised to 1.
    CBiPacketStream::SetOutOfOrderLimit(std::max(1, iCount / 4));
}

// A size outside the limits is dropped without any notice, so a caller that must know has to check
// the range itself. An accepted one goes to the hub, the playback agents and the download agents
// together, which keeps the three in step.
void CMessagingProtocolManagement::SetMaximumPacketDataSize(int32_t iSize)
{
    TRACE_FRAME("MPM::SMPDS");
    if (iSize < MIN_PACKET_DATA_SIZE || iSize > MAX_PACKET_DATA_SIZE)
        return;
    m_iMaximumPacketData = iSize;
    if (m_pPlaybackAgents)
        m_pPlaybackAgents->SetMaximumPacketDataSize(iSize);
    if (m_pDownloadAgents)
        m_pDownloadAgents->SetMaximumPacketDataSize(iSize);
}

// Accepted only strictly between 0 and the pool size: with a pool of 1000, the values 1 to 999
// pass and 1000 does not. The test uses the pool size of the moment, so when both settings change,
// set the pool size first.
void CMessagingProtocolManagement::SetPacketsThreshold(int32_t iCount)
{
    TRACE_FRAME("MPM::SPT");
    if (iCount > 0 && iCount < m_iPoolSize)
        m_iPacketsThreshold = iCount;
}

// Replaces the hub as the source of last device statuses, both in its own member and in the events
// history, which was given the hub when it was built. The pointer is stored without taking a
// reference, so the provider must stay alive for as long as it is set.
void CMessagingProtocolManagement::SetLastDeviceStatusProvider(IHasLastDeviceStatus* pProvider)
{
    TRACE_FRAME("MPM::SLDSP");
    m_pLastStatusProvider = pProvider;
    if (m_pEventsHistory)
        m_pEventsHistory->SetLastStatusProvider(pProvider);
}

void CMessagingProtocolManagement::SetAddressInformationProvider(INetworkConnectionsProvider*)
{
    TRACE_FRAME("MPM::SAIP");
    // The whois lookups are not part of this build yet.
}

// The two switches are separate atomics, so a reader on another thread may for a moment see one
// new value and one old.
void CMessagingProtocolManagement::SetConnectionSwitches(bool bPlainLinksAllowed, bool bSecureLinksAllowed)
{
    TRACE_FRAME("MPM::SCSw");
    m_bPlainLinksAllowed = bPlainLinksAllowed;
    m_bSecureLinksAllowed = bSecureLinksAllowed;
}

// Either pointer may be null when the caller wants only the other value.
void CMessagingProtocolManagement::GetConnectionSwitches(bool* pbPlainAllowed, bool* pbSecureAllowed)
{
    TRACE_FRAME("MPM::GCSw");
    if (pbPlainAllowed)
        *pbPlainAllowed = m_bPlainLinksAllowed.load();
    if (pbSecureAllowed)
        *pbSecureAllowed = m_bSecureLinksAllowed.load();
}

// Merges the given limits into the current ones and then hands the merged set to the parts that
// apply them. A value of zero or less means "keep what is set", so a struct with 8 in
// m_iMaxRecorders and 0 elsewhere changes that one limit. It follows that a limit cannot be set to
// 0 from here. The lock is held to the end, so two callers cannot mix their values in the parts.
void CMessagingProtocolManagement::SetLinkLimits(const SHubLinkLimits& limits)
{
    TRACE_FRAME("MPM::SLL");
    CMutualExclusionLock lock(m_LimitsLock);
    auto Take = [](int32_t iValue, int32_t& iMember)
    {
        if (iValue > 0)
            iMember = iValue;
    };
    Take(limits.m_iFrameBodyBytes, m_Limits.m_iFrameBodyBytes);
    Take(limits.m_iInflatedXMLBytes, m_Limits.m_iInflatedXMLBytes);
    Take(limits.m_iXMLTextMessageBytes, m_Limits.m_iXMLTextMessageBytes);
    Take(limits.m_iUnfinishedLinksPerAddress, m_Limits.m_iUnfinishedLinksPerAddress);
    Take(limits.m_iDisconnectionSeconds, m_Limits.m_iDisconnectionSeconds);
    Take(limits.m_iMinTrickleBytes, m_Limits.m_iMinTrickleBytes);
    Take(limits.m_iUnknownSenderRepliesPerSecond, m_Limits.m_iUnknownSenderRepliesPerSecond);
    Take(limits.m_iUnknownSenderRepliesInAllPerSecond, m_Limits.m_iUnknownSenderRepliesInAllPerSecond);
    Take(limits.m_iInvalidPacketLogsPerSecond, m_Limits.m_iInvalidPacketLogsPerSecond);
    Take(limits.m_iUnconfirmedSessionLogsPerSecond, m_Limits.m_iUnconfirmedSessionLogsPerSecond);
    Take(limits.m_iMaxDatagramMessageBytes, m_Limits.m_iMaxDatagramMessageBytes);
    Take(limits.m_iMaxDatagramInflatedBytes, m_Limits.m_iMaxDatagramInflatedBytes);
    Take(limits.m_iMaxUnconfirmedDatagramSessions, m_Limits.m_iMaxUnconfirmedDatagramSessions);
    Take(limits.m_iMaxUnconfirmedDatagramSessionsPerAddress, m_Limits.m_iMaxUnconfirmedDatagramSessionsPerAddress);
    Take(limits.m_iMaxAssembledFrameSize, m_Limits.m_iMaxAssembledFrameSize);
    Take(limits.m_iMaxRecorders, m_Limits.m_iMaxRecorders);
    Take(limits.m_iRecordingInterleaveMs, m_Limits.m_iRecordingInterleaveMs);
    Take(limits.m_iMaxQueuedServerCommands, m_Limits.m_iMaxQueuedServerCommands);
    Take(limits.m_iMaxQueuedDeviceCommands, m_Limits.m_iMaxQueuedDeviceCommands);
    Take(limits.m_iMaxPlaybackAgents, m_Limits.m_iMaxPlaybackAgents);
    Take(limits.m_iMaxUploadAgents, m_Limits.m_iMaxUploadAgents);
    // From here on the values are read from m_Limits and not from the argument, whose zeros mean
    // "unchanged" and must not reach the parts as limits. Parts that do not exist yet are skipped
    // and do not get the values later from here, so call this after Initialize.
    if (m_pPlaybackAgents)
        m_pPlaybackAgents->SetMaxAgents(m_Limits.m_iMaxPlaybackAgents);
    if (m_pUploadAgents)
        m_pUploadAgents->SetMaxAgents(m_Limits.m_iMaxUploadAgents);
    SetMaxQueuedServerCommands(m_Limits.m_iMaxQueuedServerCommands);
    if (m_pFCMDevices)
        m_pFCMDevices->SetMaxQueuedCommands(m_Limits.m_iMaxQueuedDeviceCommands);
    if (m_pRecorders)
    {
        m_pRecorders->SetMaxRecorders(m_Limits.m_iMaxRecorders);
        // Milliseconds become microseconds: 500 gives 500000. The cast comes before the
        // multiplication, since a 32-bit product would overflow above 2147483 ms.
        m_pRecorders->SetInterleaveLimit(static_cast<int64_t>(m_Limits.m_iRecordingInterleaveMs) * 1000);
    }
    // Relaxed order is enough because the number stands alone: no other data is published together
    // with it.
    m_iMaxAssembledFrameSize.store(m_Limits.m_iMaxAssembledFrameSize, std::memory_order_relaxed);
    m_UnconfirmedSessions.SetLimits(m_Limits.m_iMaxUnconfirmedDatagramSessions,
                                    m_Limits.m_iMaxUnconfirmedDatagramSessionsPerAddress);
    // These members repeat values of m_Limits. A change to m_Limits made anywhere else would leave
    // them behind, so new limits should go through this method.
    m_iDisconnectionTime = m_Limits.m_iDisconnectionSeconds;
    m_iUnknownSenderReplies = m_Limits.m_iUnknownSenderRepliesPerSecond;
    m_iUnknownSenderRepliesInAll = m_Limits.m_iUnknownSenderRepliesInAllPerSecond;
    m_iInvalidPacketLogs = m_Limits.m_iInvalidPacketLogsPerSecond;
    m_iUnconfirmedSessionLogs = m_Limits.m_iUnconfirmedSessionLogsPerSecond;
}

// Returns a copy taken under the lock, so the caller sees the result of whole SetLinkLimits calls
// and not a set that is half merged.
SHubLinkLimits CMessagingProtocolManagement::GetLinkLimits()
{
    TRACE_FRAME("MPM::GLL");
    CMutualExclusionLock lock(m_LimitsLock);
    return m_Limits;
}

// Zero leaves a bound as it is, so (0, x) changes only the upper one, and a bound once set cannot
// be cleared by passing 0.
void CMessagingProtocolManagement::SetClientVersionLimits(uint32_t uiMinVersion, uint32_t uiMaxVersion)
{
    TRACE_FRAME("MPM::SCVL");
    if (uiMinVersion)
        m_uiMinClientVersion = uiMinVersion;
    if (uiMaxVersion)
        m_uiMaxClientVersion = uiMaxVersion;
}

// Swaps the scheduler and the hub's reference to it. Tasks are not moved: what Initialize
// scheduled stays with the scheduler it was given to.
void CMessagingProtocolManagement::SetMainScheduler(IScheduler* pScheduler)
{
    TRACE_FRAME("MPM::SMS");
    AssignSticky(&m_pMainScheduler, pScheduler);
}

// Asks for the same test that Initialize schedules, with 0 in place of the regular period. The
// test goes through the scheduler, so the caller's thread does not do the work here. During
// teardown the request is ignored.
void CMessagingProtocolManagement::HandleNetworkChanges()
{
    TRACE_FRAME("MPM::HNC");
    if (m_bStopping.load(std::memory_order_acquire) || !m_pNetworkProviders || !m_pMainScheduler)
        return;
    m_pNetworkProviders->ScheduleNetworkChangesTest(m_pMainScheduler, 0);
}

void CMessagingProtocolManagement::OnTimestampSync(uint64_t, uint64_t)
{
    TRACE_FRAME("MPM::OTS");
    // Starts the count towards the next time sync afresh. RequestEarthTimeSync moves the same
    // counter the other way, to just before its end.
    m_iHourlyCounter = 0;
    // The time-change message goes to the server-side devices, which are not
    // part of this build yet.
}

void CMessagingProtocolManagement::HandleGlobalTime(int64_t)
{
    TRACE_FRAME("MPM::HGT");
}

// Ends the hub's connections from the outside in: first the TCP server, so that it brings no new
// links while the old ones are being ended, then the network providers, then the links in the
// connections set, and last the FCM connections. The collections themselves stay allocated; the
// destructor frees them.
void CMessagingProtocolManagement::DisconnectEverything()
{
    TRACE_FRAME("MPM::DE");
    if (m_pTCPServer)
    {
        m_pTCPServer->Disconnect();
        ReleaseCounted(&m_pTCPServer);
    }
    if (m_pNetworkProviders)
        m_pNetworkProviders->DisconnectAll();
    if (m_pConnectionsSet)
        m_pConnectionsSet->DisconnectAllAndRelease();
    if (m_pFCMApplications)
        m_pFCMApplications->DisconnectAll();
}

// Takes the running hub down in stages: pending tasks, threads, connections, streams and handlers,
// files and agents, and finally whatever is left on the schedulers. The destructor calls it again
// even if it was called before, so each step has to stand being repeated; the null tests and the
// cleared members serve that. It must not run on one of the hub's own threads, because it waits
// for them to end.
void CMessagingProtocolManagement::ReleaseAllResources()
{
    TRACE_FRAME("MPM::RAR");
    // Set before anything is taken apart, so that StartListeners and HandleNetworkChanges refuse
    // new work from here on.
    m_bStopping.store(true, std::memory_order_release);

    if (m_pSessionCookies && m_pMainScheduler)
        m_pSessionCookies->StopTasks(m_pMainScheduler);
    // The sending scheduler has to be asked for while m_pSendingProvider is still set. Once that
    // is cleared below, GetSendingScheduler answers with the main scheduler, and resend tasks
    // queued on the sending thread would be missed.
    if (IScheduler* pSending = GetSendingScheduler(); pSending && m_pResendTask)
        pSending->RemoveTasks(m_pResendTask, nullptr);
    // Without a storage scheduler this is the main one, so the tasks are looked for on the
    // scheduler that GetStorageScheduler names in either case.
    if (IScheduler* pStorage = GetStorageScheduler())
    {
        if (m_pRecordingChangeTask)
            pStorage->RemoveTasks(m_pRecordingChangeTask, nullptr);
        if (m_pDownloadBlockTask)
            pStorage->RemoveTasks(m_pDownloadBlockTask, nullptr);
    }

    // Every thread that runs a scheduler of the hub is stopped and waited for
    // before anything those tasks use goes away.
    if (m_pPollingThreads)
        m_pPollingThreads->RequestStop();
    // All threads are asked to stop before any is waited for, so their endings overlap instead of
    // adding up.
    if (m_pStorageThread)
        m_pStorageThread->RequestStop();
    m_bRouteStatisticsThreadRunning.store(false, std::memory_order_release);
    if (m_pRouteStatisticsThread)
        m_pRouteStatisticsThread->RequestStop();
    if (m_pSendingThread)
        m_pSendingThread->RequestStop();
    JoinHubThreads();
    // GetPollingThreadsCount still answers 1 after this, its lowest value.
    m_iPollingThreadsCount = 0;
    ReleaseCounted(&m_pPollingThreads);
    ReleaseCounted(&m_pStorageThread);
    ReleaseCounted(&m_pRouteStatisticsThread);
    // A borrowed pointer, so it is only cleared and not released. This comes before the sending
    // thread is given up, so that from here on GetSendingScheduler falls back to the main
    // scheduler instead of asking an object that may be gone.
    m_pSendingProvider = nullptr;
    ReleaseCounted(&m_pSendingThread);

    StopEarthTime();
    m_UnconfirmedSessions.Clear();
    DisconnectEverything();
    // Streams hold the hub: the ones the links' ends left (a recorder's, or
    // a device's whose link is kept) go now, with their kept packets.
    if (m_pMediaStreams)
        m_pMediaStreams->ReleaseAllStreams();

    if (m_pDeviceHandlers)
        m_pDeviceHandlers->Clear();
    // The recorders are in this list as a handler. Emptying it before they release their own
    // resources keeps broadcast packets from reaching them while they close.
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->Clear();
    // Entries still waiting for the storage thread, which has ended.
    FlushAllHistories();
    // The files are closed only after the flush above, which still writes to them.
    if (m_pLocationsHistory)
        m_pLocationsHistory->CloseFile();
    if (m_pEventsHistory)
        m_pEventsHistory->CloseFile();
    if (m_pGuestMonitorChannels)
        m_pGuestMonitorChannels->ReleaseAllChannels();
    if (m_pRecorders)
        m_pRecorders->ReleaseAllResources();
    if (m_pPlaybackAgents)
        m_pPlaybackAgents->ReleaseAll();
    if (m_pUploadAgents)
        m_pUploadAgents->ReleaseAllResources();
    if (m_pDownloadAgents)
        m_pDownloadAgents->ReleaseAllResources();

    // Comes last so that tasks queued by the steps above are caught as well. The schedulers are
    // only emptied here; the objects stay until the destructor, and the getters can still return
    // them.
    if (m_pMainScheduler)
        m_pMainScheduler->AbortAll();
    if (m_pStorageScheduler)
        m_pStorageScheduler->AbortAll();
    if (m_pRouteStatisticsScheduler)
        m_pRouteStatisticsScheduler->AbortAll();
}

// ---- Accessors ----

IScheduler* CMessagingProtocolManagement::GetStorageScheduler()
{
    TRACE_FRAME("MPM::GSS");
    // Work for storage goes to the main scheduler when there is no separate storage scheduler. The
    // pointer is borrowed, and it is null only if both are missing, as before Initialize.
    return m_pStorageScheduler ? m_pStorageScheduler : m_pMainScheduler;
}

// The strict form of the question: without a sending provider the answer is null and the ID is -1,
// and no other scheduler is offered instead. Callers that just need the work done somewhere use
// GetSendingScheduler.
IScheduler* CMessagingProtocolManagement::GetSendingThreadScheduler(int32_t* piID)
{
    TRACE_FRAME("MPM::GSTS");
    if (m_pSendingProvider)
    {
        // A local variable takes the ID because the caller's pointer may be null.
        int iID = 0;
        IScheduler* pScheduler = m_pSendingProvider->GetSendingScheduler(&iID);
        if (piID)
            *piID = iID;
        return pScheduler;
    }
    if (piID)
        *piID = -1;
    return nullptr;
}

// Prefers the sending thread's scheduler and falls back to the main one, so the result is null
// only when neither exists.
IScheduler* CMessagingProtocolManagement::GetSendingScheduler()
{
    TRACE_FRAME("MPM::GSS");
    IScheduler* pScheduler = GetSendingThreadScheduler(nullptr);
    return pScheduler ? pScheduler : m_pMainScheduler;
}

// Never less than 1, so a caller may divide by it: a stored 0, as after the teardown, is reported
// as 1, and 4 is reported as 4.
int32_t CMessagingProtocolManagement::GetPollingThreadsCount() const
{
    TRACE_FRAME("MPM::GPTC");
    const int32_t iCount = m_iPollingThreadsCount.load(std::memory_order_relaxed);
    return iCount > 1 ? iCount : 1;
}

// Answers from the pool and not from m_iPoolSize, so it gives 0 until Initialize has created the
// pool, even if a size was set earlier.
int32_t CMessagingProtocolManagement::GetBinaryPacketsPoolSize()
{
    TRACE_FRAME("MPM::GBPPS");
    return m_pPacketPool ? m_pPacketPool->GetConfiguredCount() : 0;
}

int32_t CMessagingProtocolManagement::GetBinaryPacketsPoolUsed()
{
    TRACE_FRAME("MPM::GBPPU");
    return m_pPacketPool ? m_pPacketPool->GetUsedCount() : 0;
}

int32_t CMessagingProtocolManagement::GetBinaryPacketsPoolMark()
{
    TRACE_FRAME("MPM::GBPPM");
    return m_pPacketPool ? m_pPacketPool->GetPeakUsedCount() : 0;
}

// Gives the same figure as GetAvailablePacketsCount but does not take m_PacketLock, so it does not
// wait for a pool resize in progress.
int32_t CMessagingProtocolManagement::GetNumberOfAvailablePackets()
{
    TRACE_FRAME("MPM::GNOAP");
    return m_pPacketPool ? m_pPacketPool->GetNumberOfAvailablePackets() : 0;
}

int32_t CMessagingProtocolManagement::GetAvailablePacketsCount()
{
    TRACE_FRAME("MPM::GAPC");
    CMutualExclusionLock lock(m_PacketLock);
    // The reserved packets come with packet allocation; until then the
    // pool's free packets are all there is.
    return m_pPacketPool ? m_pPacketPool->GetNumberOfAvailablePackets() : 0;
}

// The object belongs to the recorders and is the one both histories were built with, so a change
// made through this pointer is not private to the caller. It must not be deleted or kept beyond
// the recorders' life.
CMediaRecorderConfiguration* CMessagingProtocolManagement::GetRecorderConfiguration()
{
    TRACE_FRAME("MPM::GRC");
    return m_pRecorders ? m_pRecorders->GetConfiguration() : nullptr;
}

// False can also mean that there are no recorders; in that case status is left as the caller
// passed it.
bool CMessagingProtocolManagement::GetRecorderStatus(SMediaRecorderStatus& status)
{
    TRACE_FRAME("MPM::GRS");
    return m_pRecorders && m_pRecorders->GetStatus(status);
}

void CMessagingProtocolManagement::ApplyRecordingBufferSize()
{
    TRACE_FRAME("MPM::ARBS");
    if (m_pRecorders)
        m_pRecorders->SetRecordingBuffer();
}

bool CMessagingProtocolManagement::IsRecordingFile(const WideString& wsDirectory, const WideString& wsName)
{
    TRACE_FRAME("MPM::IRF");
    return m_pRecorders && m_pRecorders->IsWritingFile(wsDirectory, wsName);
}

// Without recorders the result is 0 and the buffer is not touched, not even terminated, so check
// the result before reading the text.
int32_t CMessagingProtocolManagement::GetRecordingsList(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("MPM::GRL");
    return m_pRecorders ? m_pRecorders->WriteRecordersText(szBuffer, iSize) : 0;
}

void CMessagingProtocolManagement::StartRecordingsFromSettings(const SMediaRecorderStatus& status)
{
    TRACE_FRAME("MPM::SRFS");
    if (!m_pRecorders)
        return;
    // Sets a crash left open are finished first (the settings, with the
    // scrambling key, are loaded now and no link is accepted yet).
    m_pRecorders->RecoverOpenRecordings();
    m_pRecorders->StartRecordingsFromSavedStatus(status);
}

void CMessagingProtocolManagement::SetRecordingJournalFolder(const WideString& wsDataRoot)
{
    TRACE_FRAME("MPM::SRJF");
    if (m_pRecorders)
        m_pRecorders->SetJournalFolder(wsDataRoot);
}

bool CMessagingProtocolManagement::StopLocalRecording(int32_t iRecordingID)
{
    TRACE_FRAME("MPM::SLR");
    return m_pRecorders && m_pRecorders->StopRecording(iRecordingID, 1, 31);
}

CSoftwareUpdatesConfiguration* CMessagingProtocolManagement::GetSoftwareUpdateProperties()
{
    TRACE_FRAME("MPM::GSUP");
    return m_pSoftwareUpdateProperties ? m_pSoftwareUpdateProperties->GetConfiguration() : nullptr;
}

void CMessagingProtocolManagement::RefreshSoftwareUpdates()
{
    TRACE_FRAME("MPM::RSU");
    if (m_pSoftwareUpdateProperties)
        m_pSoftwareUpdateProperties->Refresh();
}

int32_t CMessagingProtocolManagement::GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* pEntries,
                                                                   int32_t iCapacity)
{
    TRACE_FRAME("MPM::GSUFE");
    return m_pSoftwareUpdateProperties ? m_pSoftwareUpdateProperties->GetFileEntries(pEntries, iCapacity) : 0;
}

SDownloadAgentsSettings* CMessagingProtocolManagement::GetDownloadAgentsSettings()
{
    TRACE_FRAME("MPM::GDAS");
    return m_pDownloadAgents ? m_pDownloadAgents->GetSettings() : nullptr;
}

int32_t CMessagingProtocolManagement::ListDownloadAgents(SDownloadAgentInfo* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("MPM::LDA");
    return m_pDownloadAgents ? m_pDownloadAgents->ListAgents(pEntries, iCapacity) : 0;
}

int32_t CMessagingProtocolManagement::ListUploadAgents(SUploadAgentInfo* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("MPM::LUA");
    return m_pUploadAgents ? m_pUploadAgents->ListAgents(pEntries, iCapacity) : 0;
}

bool CMessagingProtocolManagement::GetUploadAgentsCounters(int32_t* piActive, int32_t* piWaiting)
{
    TRACE_FRAME("MPM::GUAC");
    return m_pUploadAgents && m_pUploadAgents->GetCounters(piActive, piWaiting);
}

bool CMessagingProtocolManagement::GetUploadAgentsCounters2(int64_t* pllSent, int64_t* pllFailed)
{
    TRACE_FRAME("MPM::GUAC2");
    return m_pUploadAgents && m_pUploadAgents->GetCounters2(pllSent, pllFailed);
}

CMediaDownloadAgent* CMessagingProtocolManagement::CreateMediaDownloadAgent()
{
    TRACE_FRAME("MPM::CMDA");
    // The media download agent is not part of this build yet.
    return nullptr;
}

// At least one of the first two flags must be set, otherwise there is nothing to reduce and the
// answer is false. The third flag has no influence on the result.
bool CMessagingProtocolManagement::ReduceSendingLoad(bool bLocal, bool bRemote, bool)
{
    TRACE_FRAME("MPM::RSL");
    if (!m_pUploadAgents || !(bLocal || bRemote))
        return false;
    return m_pUploadAgents->ReduceSendingLoad(bLocal, bRemote);
}

// The counterpart of ReduceSendingLoad, with the same conditions, so a caller should pass the
// flags it reduced with.
bool CMessagingProtocolManagement::RestoreSendingLoad(bool bLocal, bool bRemote, bool)
{
    TRACE_FRAME("MPM::RSL2");
    if (!m_pUploadAgents || !(bLocal || bRemote))
        return false;
    return m_pUploadAgents->RestoreSendingLoad(bLocal, bRemote);
}

CMessagingConnectionContext* CMessagingProtocolManagement::FindConnectionContext(IInternetConnection*)
{
    TRACE_FRAME("MPM::FCC");
    // The connections set is not part of this build yet.
    return nullptr;
}

bool CMessagingProtocolManagement::RemoveConnectionContext(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::RCC");
    return false;
}

CMessagingConnectionContext* CMessagingProtocolManagement::FindContextByIdentity(int32_t, CContextHold*)
{
    TRACE_FRAME("MPM::FCBI");
    return nullptr;
}

int32_t CMessagingProtocolManagement::GetConnections(SConnectionEntry*, int32_t)
{
    TRACE_FRAME("MPM::GC");
    return 0;
}

int32_t CMessagingProtocolManagement::GetConnectionsCount()
{
    TRACE_FRAME("MPM::GCC");
    return m_pConnectionsSet ? m_pConnectionsSet->GetCount() : 0;
}

// A result of 0 may mean no users or no channels map; in the second case the entries are not
// written.
int32_t CMessagingProtocolManagement::GetConnectedUsers(SConnectedUserEntry* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("MPM::GCU");
    return m_pMonitorChannels ? m_pMonitorChannels->GetConnectedUsers(pEntries, iCapacity) : 0;
}

int32_t CMessagingProtocolManagement::SearchConnectedUsers(const WideString& wsText, SConnectedUserEntry* pEntries,
                                                           int32_t iCapacity)
{
    TRACE_FRAME("MPM::SCU");
    return m_pMonitorChannels ? m_pMonitorChannels->SearchConnectedUsers(wsText, pEntries, iCapacity) : 0;
}

int32_t CMessagingProtocolManagement::GetUserDeviceConnections(SUserDeviceCall* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("MPM::GUDC");
    return m_pMonitorChannels ? m_pMonitorChannels->GetUserDeviceConnections(pEntries, iCapacity) : 0;
}

int32_t CMessagingProtocolManagement::SearchDevices(const std::set<int32_t>& ids, SDeviceListEntry* pEntries,
                                                    int32_t iCapacity)
{
    TRACE_FRAME("MPM::SD");
    return m_pDeviceChannels ? m_pDeviceChannels->SearchDevices(ids, pEntries, iCapacity) : 0;
}

int32_t CMessagingProtocolManagement::SumDeviceStreamsCounter(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::SDSC");
    return m_pMediaStreams ? m_pMediaStreams->GetDeviceLastFullSecondCountSum(iDeviceID) : 0;
}

void CMessagingProtocolManagement::CopyUsedLocalAddresses(INetworkConnectionsProvider* pProvider,
                                                          INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("MPM::CULA");
    if (m_pNetworkProviders)
        m_pNetworkProviders->CopyUsedLocalAddresses(pProvider, pListener);
}

void CMessagingProtocolManagement::RemoveAutomaticConnection(INetworkConnectionsProvider* pProvider,
                                                             INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("MPM::RAC");
    if (m_pNetworkProviders)
        m_pNetworkProviders->RemoveAddressChangesListener(pProvider, pListener);
}

IPacketsSender* CMessagingProtocolManagement::CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                                                  const char* szLocalAddress)
{
    TRACE_FRAME("MPM::CPS");
    return m_pNetworkProviders ? m_pNetworkProviders->CreatePacketsSender(pProvider, nullptr, szLocalAddress)
                               : nullptr;
}

int32_t CMessagingProtocolManagement::GetFCMStatus(SFCMApplicationStatus* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("MPM::GFCMS");
    return m_pFCMApplications ? m_pFCMApplications->GetStatus(pEntries, iCapacity) : 0;
}

bool CMessagingProtocolManagement::IsFCMDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::IFCMD");
    return m_pFCMDevices && m_pFCMDevices->HasDevice(iDeviceID);
}

int32_t CMessagingProtocolManagement::ListFCMDevices(SFCMDeviceEntry* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("MPM::LFCMD");
    return m_pFCMDevices ? m_pFCMDevices->GetStatus(pEntries, iCapacity) : 0;
}

// False does not tell an unknown device from a missing devices map; IsFCMDevice gives the same
// answer for both as well.
bool CMessagingProtocolManagement::PingFCMDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::PFCMD");
    return m_pFCMDevices && m_pFCMDevices->PingDevice(iDeviceID);
}

void CMessagingProtocolManagement::RequestEarthTimeSync()
{
    TRACE_FRAME("MPM::RETS");
    // One short of the full count, so the counter's next step reaches it and the sync need not
    // wait for the rest of the period. The sync itself is not started on the caller's thread.
    m_iHourlyCounter = EARTH_TIME_SYNC_SECONDS - 1;
}

// Adds one report to four running totals. With 5 lost packets, iLongDelay 1, iLongQueue 0 and
// iTooManyPackets 0x100, the totals grow by 5, 1, 0 and 0: the last value has a low byte of 0 and
// so does not count.
void CMessagingProtocolManagement::AddTrafficCounts(int32_t iLostPackets, int32_t iLongDelay, int32_t iLongQueue,
                                                    int32_t iTooManyPackets)
{
    TRACE_FRAME("MPM::ATC");
    // The last three are flags: their low byte counts as 0 or 1.
    m_iMediaLossCounts[0].fetch_add(iLostPackets, std::memory_order_relaxed);
    m_iMediaLossCounts[1].fetch_add((iLongDelay & 0xFF) ? 1 : 0, std::memory_order_relaxed);
    m_iMediaLossCounts[2].fetch_add((iLongQueue & 0xFF) ? 1 : 0, std::memory_order_relaxed);
    m_iMediaLossCounts[3].fetch_add((iTooManyPackets & 0xFF) ? 1 : 0, std::memory_order_relaxed);
}

// The order of the slots must match AddTrafficCounts. Each total is loaded on its own, so reports
// arriving meanwhile may show in one and not yet in another. Reading does not reset them, and null
// pointers are skipped.
void CMessagingProtocolManagement::GetTrafficCounts(int32_t* piLost, int32_t* piLongDelay, int32_t* piLongQueue,
                                                    int32_t* piTooMany) const
{
    TRACE_FRAME("MPM::GTC");
    if (piLost)
        *piLost = m_iMediaLossCounts[0].load(std::memory_order_relaxed);
    if (piLongDelay)
        *piLongDelay = m_iMediaLossCounts[1].load(std::memory_order_relaxed);
    if (piLongQueue)
        *piLongQueue = m_iMediaLossCounts[2].load(std::memory_order_relaxed);
    if (piTooMany)
        *piTooMany = m_iMediaLossCounts[3].load(std::memory_order_relaxed);
}

// Without a connections set, each total the caller asked for is written as 0, so no output is left
// uninitialised. With one, the pointers are passed on as they came, nulls included.
void CMessagingProtocolManagement::GetReceivedTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets,
                                                            uint32_t* puiBytes, uint32_t* puiPackets)
{
    TRACE_FRAME("MPM::GRTT");
    if (m_pConnectionsSet)
    {
        m_pConnectionsSet->GetReceivedTrafficTotals(pullBytes, pullPackets, puiBytes, puiPackets);
        return;
    }
    if (pullBytes)
        *pullBytes = 0;
    if (pullPackets)
        *pullPackets = 0;
    if (puiBytes)
        *puiBytes = 0;
    if (puiPackets)
        *puiPackets = 0;
}

void CMessagingProtocolManagement::GetSentTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets,
                                                        uint32_t* puiBytes, uint32_t* puiPackets)
{
    TRACE_FRAME("MPM::GSTT");
    if (m_pConnectionsSet)
    {
        m_pConnectionsSet->GetSentTrafficTotals(pullBytes, pullPackets, puiBytes, puiPackets);
        return;
    }
    // Reached only without a connections set, where the received totals are plain zeros too. The
    // call is used just for its zero filling, not to report received traffic as sent.
    GetReceivedTrafficTotals(pullBytes, pullPackets, puiBytes, puiPackets);
}

int64_t CMessagingProtocolManagement::GetRunningTime()
{
    TRACE_FRAME("MPM::GRT");
    // The scheduler test stands for "Initialize has run", since the start ticks are taken right
    // after the scheduler is made. The difference is converted and not the two readings, so just
    // one conversion is needed.
    return m_pMainScheduler ? TicksToMicroseconds(GetRawTicks() - m_llStartTicks) : 0;
}

// The return value tells an idle time of 0 from having no polling threads at all; both write 0.
// The time is gathered in raw ticks and converted here, and once the teardown has released the
// threads the answer is false again.
bool CMessagingProtocolManagement::GetPollingIdleTime(int64_t* pllMicroseconds)
{
    TRACE_FRAME("MPM::GPIT");
    if (!m_pPollingThreads)
    {
        if (pllMicroseconds)
            *pllMicroseconds = 0;
        return false;
    }
    if (pllMicroseconds)
        *pllMicroseconds = TicksToMicroseconds(m_llIdleTime.load(std::memory_order_relaxed));
    return true;
}

bool CMessagingProtocolManagement::StartAutomaticConnection(IAutomaticConnection*)
{
    TRACE_FRAME("MPM::SAC");
    // Automatic connections are not part of this build yet.
    return false;
}

int32_t CMessagingProtocolManagement::ReportStatus(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("MPM::RS");
    if (szBuffer && iSize > 0)
        szBuffer[0] = '\0';
    return 0;
}

// Fills one array from two sources, the channels first and the handlers after them. With a
// capacity of 10 and 4 devices from the channels, the handlers get pEntries + 4 and room for 6.
// This relies on the first count being the number of entries written, at most iCapacity. With a
// null array no offset is added to it, and the handlers are asked with a capacity of 0.
int32_t CMessagingProtocolManagement::GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("MPM::GD");
    int32_t iCount = m_pDeviceChannels ? m_pDeviceChannels->GetDevices(pEntries, iCapacity) : 0;
    if (m_pDeviceHandlers)
        iCount += m_pDeviceHandlers->GetDevices(pEntries ? pEntries + iCount : nullptr,
                                                pEntries ? iCapacity - iCount : 0);
    return iCount;
}

void CMessagingProtocolManagement::SetStorageFunctionalState(int32_t iState)
{
    TRACE_FRAME("MPM::SSFS");
    // The exchange stores the new state and returns the former one in a single step. If several
    // threads report the same change at once, only one of them sees a different former value, so
    // the handlers are told once per change.
    if (m_iStorageFunctionalState.exchange(iState) == iState)
        return;
    if (m_pDeviceHandlers)
        m_pDeviceHandlers->HandleStorageFunctionalState(iState);
}

// Returns a copy made under the lock, because a string that another thread is replacing must not
// be read, and a reference would outlive the lock.
std::string CMessagingProtocolManagement::GetLastUnknownTrackerID()
{
    TRACE_FRAME("MPM::GLUTID");
    CMutualExclusionLock lock(m_TrackerIDLock);
    return m_szLastUnknownTrackerID;
}
