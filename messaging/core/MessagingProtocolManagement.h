#pragma once
// The single hub of the server. One object, made by the service start-up,
// owns every collection of the messaging core (connection contexts, device
// and monitor channels, media streams, recorders, agents, histories, access
// tables, the binary packet pool), its schedulers and threads; it receives
// every connection event, every datagram and every message and hands them on.
// Its operations are spread over several source files by topic; this header
// declares the whole class. Operations whose collections are not built yet do
// their nothing-to-do case (false, 0, null).
//
// Threads: N "KZT Polling" threads run the main scheduler and the socket loop,
// the "Sending Thread" runs the sending scheduler, the "storage" thread the
// storage scheduler. The stop joins them before anything they use is freed.

#include "foundation/MutualExclusion.h"
#include "messaging/core/AddressRateLimits.h"
#include "foundation/Scheduler.h"
#include "foundation/Sticky.h"
#include "foundation/TraceFrame.h"
#include "foundation/WideText.h"
#include "messaging/context/DatagramSessionsCap.h"
#include "messaging/context/ConnectionContextHub.h"
#include "messaging/handlers/MessagingHub.h"
#include "live/MediaStream.h"
#include "net/BiPacketStream.h"
#include "net/ConnectionInterfaces.h"
#include "push/FCMCallbacks.h"
#include "security/LoginFailures.h"
#include "transfer/QueuedServerCommands.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SDateTime;
class CMultipleLoggers;
class ITextLogger;
class IXMLLogger;
class IXMLAble;
class CMemBlockPtr;
class ISocketTrafficListener;
class INetworkConnectionsProvider;
class IMonitorHandler;
class IWebServerExtension;
class IServesUserDeviceImage;
class IHasCaptureDeviceInformation;
class ICaptureDeviceHandler;
class IActiveConnectionsCountProbe;
class IAutomaticConnection;
class INetworkAddressChangesListener;
class IConnectionProbe;
class IPacketsSender;
class CMessagingConnectionContext;
class CContextHold;
class CConnectionsSet;
class CCaptureDeviceChannelsMap;
class CCaptureDeviceChannel;
class CCaptureDeviceHandlersVector;
class CMonitorChannelsMap;
class CMonitorChannel;
class CGuestMonitorChannelsMap;
class CGuestMonitorChannel;
class CMediaStreamsMap;
class CMediaStream;
class CMonitorHandlersVector;
class CMediaRecordersCollection;
class CMediaRecorderConfiguration;
class CMediaDownloadAgent;
class CPlaybackAgentsCollection;
class CSoftwareUpdateProperties;
class CSoftwareUpdatesConfiguration;
class CUploadAgentsCollection;
class CDownloadAgentsCollection;
class CNetworkProvidersMap;
class CDeviceLocationsMap;
class CAccessPermissionTables;
class CDeviceCommandQueue;
class CDeviceLocationsHistory;
class CDeviceEventsHistory;
class CRequestsForwardingMap;
class CWebServerExtensionsRegistry;
class CBinaryPacketsPool;
class CReservedPacketsMap;
class CEarthTime;
class CAddressInformationMap;
class CUserSessionCookiesMap;
class CFCMApplicationClient;
class CFCMDevicesMap;
class CFCMApplication;
class CFCMDevice;
class CGuestDevicesMap;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceRules;
class CCaptureDeviceStatusExtension;
class CMonitorIdentification;
class CHubDeviceChannelsView;
class CClientStream;
class CSendingContextThread;
class CSchedulerPollingThread;
class CManagementPollingThread;
class ISendingContextProvider;
class CXMLElement;
class CURLParametersMap;
struct SBinaryPacketFields;
struct SMediaPacketInfo;
struct SPlaybackPacketInfo;
struct SPlaybackListInfo;
struct SLocationFix;
struct SDeviceStatusValue;
struct SResendRequest;
struct STrackerRecord;
struct SMonitorMessage;
struct SMaintenanceMessage;
struct SCaptureDeviceEvent;
struct SCaptureDeviceCommand;
struct SMediaRecorderStatus;
struct SMediaStreamKey;
struct SReservedPacketKey;
struct SMediaStreamTarget;
struct SDeviceListEntry;
struct SConnectedUserEntry;
struct SUserDeviceCall;
struct SFCMDeviceEntry;
struct SFCMApplicationStatus;
struct SSoftwareUpdateFileEntry;
struct SUploadAgentInfo;
struct SDownloadAgentInfo;
struct SDownloadAgentsSettings;
struct SConnectionEntry;
struct SRTMPMessage;
struct SWebRequestData;
struct SFence;
struct SConnectionContextLimits;

// Sizes and counts a peer can make the server hold. The service copies them
// from the settings (kzt:ServerAdminSettings/kzt:Limits); these are the
// defaults. Values of 0 or less keep the current ones.
struct SHubLinkLimits
{
    int32_t m_iFrameBodyBytes = 16 * 1024 * 1024;
    int32_t m_iInflatedXMLBytes = 16 * 1024 * 1024;
    int32_t m_iXMLTextMessageBytes = 1024 * 1024;
    int32_t m_iUnfinishedLinksPerAddress = 64;
    int32_t m_iDisconnectionSeconds = 60;
    int32_t m_iMinTrickleBytes = 1024;
    // Replies (resets, probe replies) to one unknown datagram sender address,
    // and to all of them together.
    int32_t m_iUnknownSenderRepliesPerSecond = 20;
    int32_t m_iUnknownSenderRepliesInAllPerSecond = 1000;
    // "Invalid packet received" records; those beyond are counted.
    int32_t m_iInvalidPacketLogsPerSecond = 10;
    // Records of each kind about datagram sessions the peer has not
    // confirmed; those beyond are counted.
    int32_t m_iUnconfirmedSessionLogsPerSecond = 10;
    // A datagram message's joined parts, and its inflated text.
    int32_t m_iMaxDatagramMessageBytes = 1 << 20;
    int32_t m_iMaxDatagramInflatedBytes = 8 << 20;
    // Links made for datagram senders not yet confirmed, in all and per
    // source address.
    int32_t m_iMaxUnconfirmedDatagramSessions = DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS;
    int32_t m_iMaxUnconfirmedDatagramSessionsPerAddress = DEFAULT_UNCONFIRMED_DATAGRAM_SESSIONS_PER_ADDRESS;
    // Bytes one live media frame may grow to while its pieces are joined.
    int32_t m_iMaxAssembledFrameSize = 8 * 1024 * 1024;
    // Recordings at once, and how long (ms) one channel of a recording may
    // wait behind the other.
    int32_t m_iMaxRecorders = 1000;
    int32_t m_iRecordingInterleaveMs = 2000;
    // Server commands waiting on one connection.
    int32_t m_iMaxQueuedServerCommands = 1000;
    // Commands waiting for one push-only device.
    int32_t m_iMaxQueuedDeviceCommands = 64;
    // Playbacks and file uploads served at once.
    int32_t m_iMaxPlaybackAgents = 1000;
    int32_t m_iMaxUploadAgents = 1000;
};

// The hourly SNTP query runs when the every-second counter reaches this.
constexpr int32_t EARTH_TIME_SYNC_SECONDS = 3600;
// The stop waits at most this long for each of the hub's threads.
constexpr uint32_t HUB_THREAD_JOIN_TIMEOUT_MS = 5000;

// Made as AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>. The bases
// keep their table order; IMessagingHub, the view of the libraries below the
// hub, comes after them, and IConnectionContextHub, the view of the
// connection contexts, last.
class CMessagingProtocolManagement : public IConnectionProtocolManagement,
                                     public IPacketParser,
                                     public virtual ISticky,
                                     public IHasLastDeviceStatus,
                                     public INetworkChangesScanTrigger,
                                     public ITimestampSyncProbe,
                                     public IGlobalTimeProbe,
                                     public IFCMAppCallback,
                                     public IFCMDevicesCallback,
                                     public IMessagingHub,
                                     public IConnectionContextHub,
                                     public IMediaStreamHub
{
public:
    CMessagingProtocolManagement();
    ~CMessagingProtocolManagement() override;
    CMessagingProtocolManagement(const CMessagingProtocolManagement&) = delete;
    CMessagingProtocolManagement& operator=(const CMessagingProtocolManagement&) = delete;

    // ---- Construction, set-up and teardown (HubLifecycle.cpp) ----

    // Creates the collections, the packet pool and the main scheduler and
    // schedules the every-second jobs and the network change test.
    bool Initialize();
    void SetLogger(CMultipleLoggers* pLogger);
    CMultipleLoggers* GetLogger() const { return m_pLogger; }
    void SetIdentity(int32_t iApplicationType, const WideString& wsApplicationName,
                     const WideString& wsProductLongName, int32_t iPlatform, uint32_t uiPackedVersion);
    void SetRecordFromRemoteDevices(bool bRecord);
    void RegisterWebServerExtension(IWebServerExtension* pExtension);
    // Returns the handler's 1-based id and tells the handler.
    int32_t RegisterMonitorHandler(IMonitorHandler* pHandler);
    void SetEventSinks(INetworkConnectionsProvider* pProvider);
    // UDP listener, then TCP server, on the address ("" all); port 0 lets the
    // kernel choose. The ports bound are kept (GetTCPPort, GetUDPPort).
    bool StartListeners(INetworkConnectionsProvider* pProvider, const char* szAddress, int32_t iTCPPort,
                        int32_t iUDPPort);
    IConnectionsListener* StartConnectionsServer(INetworkConnectionsProvider* pProvider, const char* szAddress,
                                                 int32_t iPort);
    void SetBinaryPacketsPoolSize(int32_t iCount) override;
    void SetMaximumPacketDataSize(int32_t iSize);
    void SetPacketsThreshold(int32_t iCount) override;
    void SetLastDeviceStatusProvider(IHasLastDeviceStatus* pProvider);
    void SetDeviceImageAddressProvider(IServesUserDeviceImage* pProvider) { m_pDeviceImageProvider = pProvider; }
    void SetAddressInformationProvider(INetworkConnectionsProvider* pProvider);
    void SetLogoIconPath(const WideString& wsPath) { m_wsLogoIconPath = wsPath; }
    void SetConnectionSwitches(bool bPlainLinksAllowed, bool bSecureLinksAllowed) override;
    void SetClientVersionLimits(uint32_t uiMinVersion, uint32_t uiMaxVersion) override;
    // Taken by links made afterwards; the disconnection time also by the
    // start messages.
    void SetLinkLimits(const SHubLinkLimits& limits);
    SHubLinkLimits GetLinkLimits();
    void SetGuestDevicesMap(CGuestDevicesMap* pMap) { m_pGuestDevices = pMap; }
    void SetSNTPServerName(const char* szServerName);
    // The SNTP client (EarthTimeHub.cpp): made for the provider of the
    // listeners, asked hourly, dropped at the stop; the last usable answer.
    void StartEarthTime(INetworkConnectionsProvider* pProvider);
    void SendEarthTimeQueries();
    void StopEarthTime();
    bool GetEarthTimeSync(uint64_t* pullServerTime, int64_t* pllLocalTime);
    // For a hub that runs only the transport (benchmarks): a main scheduler
    // without Initialize. The hub keeps a reference.
    void SetMainScheduler(IScheduler* pScheduler);
    void DisconnectEverything();
    // Stops and joins the hub's threads, then frees what they used.
    void ReleaseAllResources();

    // ---- Threads and schedules (HubThreads.cpp) ----

    int32_t StartPollingThreads(ISocketTrafficListener* pListener, int32_t iCount);
    void StopPollingThreads();
    int PollMainScheduler();
    bool CreateSendingContextThread();
    bool StartStorageScheduler();
    // The scheduler that distributes the route statistics: a thread of its
    // own once the polling threads run, the main scheduler before.
    IScheduler* GetRouteStatisticsScheduler();
    void ScheduleFirstMidnightStorageUpdate(bool bEnable);
    bool SetTime(const SDateTime& localTime);
    bool SetTimeFromServer(const WideString& wsText);
    void HandleLocalRecordingConfigChange();
    void LogDailyTrafficSummary();
    void LogDailyTrafficSummaryNow() { LogDailyTrafficSummary(); }
    // The daily debug log's new-file callback (context: the hub).
    static void OnNewDailyLogFile(ITextLogger* pLogger, void* pContext);
    static void RunEverySecondJobs(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    static void RunMidnightStorageUpdate(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void TaskHandleLocalRecordingConfigChange(IScheduler* pScheduler, void* pParameter, int32_t iValue,
                                              bool* pbRearm);
    void AbortLocalRecordingConfigChange(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    void TaskSendDownloadBlock(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void AbortScheduledTask(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    // Test hooks: the every-second steps report themselves here, and the
    // clock setter can be replaced (the real one needs the right to set the
    // system clock). The setter returns 0 or the system error.
    using PFN_EVERY_SECOND_STEP = void (*)(void* pContext, int iStep);
    void SetEverySecondStepObserver(PFN_EVERY_SECOND_STEP pfnObserver, void* pContext);
    using PFN_SET_SYSTEM_TIME = int (*)(const SDateTime& localTime);
    void SetSystemTimeSetter(PFN_SET_SYSTEM_TIME pfnSetter) { m_pfnSetSystemTime = pfnSetter; }

    // ---- Accessors ----

    IScheduler* GetMainScheduler() const override { return m_pMainScheduler; }
    IScheduler* GetStorageScheduler() override;
    IScheduler* GetSendingThreadScheduler(int32_t* piID);
    IScheduler* GetSendingScheduler() override;
    bool IsReleasingResources() const override { return m_bStopping.load(std::memory_order_acquire); }
    int32_t GetPollingThreadsCount() const;
    int32_t GetBinaryPacketsPoolSize();
    int32_t GetBinaryPacketsPoolUsed();
    int32_t GetBinaryPacketsPoolMark();
    int32_t GetNumberOfAvailablePackets() override;
    bool AdmitUnconfirmedSessionRecord(int32_t iKind, int32_t* piLeftOut) override;
    int32_t GetAvailablePacketsCount();
    CMediaRecorderConfiguration* GetRecorderConfiguration() override;
    bool GetRecorderStatus(SMediaRecorderStatus& status);
    void ApplyRecordingBufferSize() override;
    bool IsRecordingFile(const WideString& wsDirectory, const WideString& wsName) override;
    int32_t GetRecordingsList(char* szBuffer, int32_t iSize);
    void StartRecordingsFromSettings(const SMediaRecorderStatus& status);
    // The journal of open recording sets lives in the data root.
    void SetRecordingJournalFolder(const WideString& wsDataRoot);
    bool StopLocalRecording(int32_t iRecordingID);
    CSoftwareUpdatesConfiguration* GetSoftwareUpdateProperties() override;
    void RefreshSoftwareUpdates() override;
    int32_t GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* pEntries, int32_t iCapacity);
    SDownloadAgentsSettings* GetDownloadAgentsSettings();
    int32_t ListDownloadAgents(SDownloadAgentInfo* pEntries, int32_t iCapacity);
    int32_t ListUploadAgents(SUploadAgentInfo* pEntries, int32_t iCapacity);
    bool GetUploadAgentsCounters(int32_t* piActive, int32_t* piWaiting);
    bool GetUploadAgentsCounters2(int64_t* pllSent, int64_t* pllFailed);
    CMediaDownloadAgent* CreateMediaDownloadAgent();
    bool ReduceSendingLoad(bool bLocal, bool bRemote, bool bThird);
    bool RestoreSendingLoad(bool bLocal, bool bRemote, bool bThird);
    CMessagingConnectionContext* FindConnectionContext(IInternetConnection* pConnection);
    bool RemoveConnectionContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* FindContextByIdentity(int32_t iConnectionID, CContextHold* pHold);
    int32_t GetConnections(SConnectionEntry* pEntries, int32_t iCapacity);
    // Live connection contexts (for status lines).
    int32_t GetConnectionsCount();
    int32_t GetConnectedUsers(SConnectedUserEntry* pEntries, int32_t iCapacity);
    int32_t SearchConnectedUsers(const WideString& wsText, SConnectedUserEntry* pEntries, int32_t iCapacity);
    int32_t GetUserDeviceConnections(SUserDeviceCall* pEntries, int32_t iCapacity);
    int32_t SearchDevices(const std::set<int32_t>& ids, SDeviceListEntry* pEntries, int32_t iCapacity);
    int32_t SumDeviceStreamsCounter(int32_t iDeviceID);
    void CopyUsedLocalAddresses(INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener);
    void RemoveAutomaticConnection(INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener);
    IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider, const char* szLocalAddress);
    int32_t GetFCMStatus(SFCMApplicationStatus* pEntries, int32_t iCapacity);
    bool IsFCMDevice(int32_t iDeviceID);
    int32_t ListFCMDevices(SFCMDeviceEntry* pEntries, int32_t iCapacity);
    bool PingFCMDevice(int32_t iDeviceID);
    void RequestEarthTimeSync();
    void AddTrafficCounts(int32_t iLostPackets, int32_t iLongDelay, int32_t iLongQueue, int32_t iTooManyPackets);
    void AddMediaLossCounts(int32_t iLost, int32_t iLongDelay, int32_t iLongQueue, int32_t iTooMany)
    {
        AddTrafficCounts(iLost, iLongDelay, iLongQueue, iTooMany);
    }
    void GetTrafficCounts(int32_t* piLost, int32_t* piLongDelay, int32_t* piLongQueue, int32_t* piTooMany) const;
    void GetReceivedTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets, uint32_t* puiBytes,
                                  uint32_t* puiPackets);
    void GetSentTrafficTotals(uint64_t* pullBytes, uint64_t* pullPackets, uint32_t* puiBytes, uint32_t* puiPackets);
    // Microseconds since Initialize.
    int64_t GetRunningTime();
    bool GetPollingIdleTime(int64_t* pllMicroseconds);
    bool GetPollingWaitTime(int64_t* pllMicroseconds) { return GetPollingIdleTime(pllMicroseconds); }
    bool StartAutomaticConnection(IAutomaticConnection* pConnection);
    int32_t ReportStatus(char* szBuffer, int32_t iSize);
    int32_t GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity);
    int32_t GetTCPPort() const { return m_iTCPPort; }
    int32_t GetUDPPort() const { return m_iUDPPort; }
    CAccessPermissionTables* GetAccessPermissionTables() const override { return m_pAccessTables; }
    CMonitorHandlersVector* GetMonitorHandlers() const { return m_pMonitorHandlers; }
    CDeviceEventsHistory* GetDeviceEventsHistory() const { return m_pEventsHistory; }
    CDeviceCommandQueue* GetDeviceCommandQueue() const { return m_pCommandQueue; }
    int32_t GetStorageFunctionalState() const { return m_iStorageFunctionalState; }
    void SetStorageFunctionalState(int32_t iState);
    int32_t GetMaximumPacketDataSize() const { return m_iMaximumPacketData; }
    int32_t GetPacketsThreshold() const { return m_iPacketsThreshold; }
    int32_t GetDisconnectionTime() const { return m_iDisconnectionTime; }
    int32_t GetOutgoingLinkFormat() const { return m_iOutgoingLinkFormat; }
    bool ArePlainLinksAllowed() const { return m_bPlainLinksAllowed; }
    bool AreSecureLinksAllowed() const { return m_bSecureLinksAllowed; }
    bool GetTLSOption() const override { return m_bTLSOption; }

    // ---- The view of the connection contexts (ConnectionEvents.cpp,
    // XMLMessages.cpp) ----

    bool IsStopping() override { return IsReleasingResources(); }
    void GetConnectionSwitches(bool* pbPlainAllowed, bool* pbSecureAllowed) override;
    IScheduler* ChooseSendingScheduler() override { return GetSendingScheduler(); }
    bool HandleMessageElement(EMessageElementKind ekKind, CMessagingConnectionContext* pContext,
                              SReceivedMessageRecord& record) override;
    bool CreateMaintenanceMessageString(int32_t iType, CMessagingConnectionContext* pContext,
                                        std::string& strText) override;
    bool BuildDeviceConnectionMessages(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                       std::vector<std::string>& texts) override;
    bool BuildStartMessage(CMessagingConnectionContext* pContext, std::string& strText) override;
    bool BuildClientMessages(CMessagingConnectionContext* pContext, std::vector<std::string>& texts) override;
    bool EnqueuePushDataMessage(CMessagingConnectionContext* pContext, const void* pData, int iLength) override;
    int64_t GetStreamStartWait() const { return m_llStreamStartWait; }
    bool IsStorageSchedulerRunning() const { return m_bStorageSchedulerRunning; }
    const WideString& GetApplicationName() const { return m_wsApplicationName; }
    const WideString& GetProductLongName() const { return m_wsProductLongName; }
    const WideString& GetProductInitials() const { return m_wsProductInitials; }
    const WideString& GetLogoIconPath() const { return m_wsLogoIconPath; }
    int32_t GetApplicationType() const { return m_iApplicationType; }
    int32_t GetPlatform() const { return m_iPlatform; }
    uint32_t GetPackedVersion() const { return m_uiPackedVersion; }
    std::string GetLastUnknownTrackerID();
    int32_t GetRecordersHandlerId() const { return m_iRecordersHandlerID; }

    // ---- Connection events (ConnectionEvents.cpp) ----

    void ManageConnectionProtocol(bool bServerSide, const char* szRemoteHost, const char* szRemoteAddress,
                                  int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                  IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                  INetworkConnectionsProvider* pProvider) override;
    bool HandleContextTermination(CMessagingConnectionContext* pContext) override;
    void HandleMonitorsContextTermination(CMessagingConnectionContext* pContext);
    void HandleDevicesContextTermination(CMessagingConnectionContext* pContext);
    void SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnectionContext* pContext, bool bConnected);
    bool ConnectPeers(CMessagingConnectionContext* pFirst, CMessagingConnectionContext* pSecond);
    // "Change Server Address" on a link the server opened: another link to
    // the new server makes this one redundant, else this link moves there.
    // The address is "host" or "host:port"; without a port the standard
    // messaging ports apply.
    bool ChangeServerAddress(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // "Start New Connections": a datagram link to each address not linked
    // yet; the number started.
    int32_t StartNewConnections(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    bool SendDisconnectCommandToDevice(const SMediaStreamKey& key);
    void HandleNetworkChanges() override;
    void OnTimestampSync(uint64_t ullServerTimeNTP, uint64_t ullLocalTime) override;
    void HandleGlobalTime(int64_t llSecondsSince1970) override;

    // ---- Device queries and server-side devices (DeviceQueries.cpp) ----

    bool GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config) override;
    bool GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences) override;
    bool GetLastDeviceName(int32_t iDeviceID, WideString& wsName) override;
    bool GetLastDeviceSelfImage(int32_t iDeviceID, std::string& image, WideString& wsName,
                                WideString& wsExtension) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, WideString& wsName) override;
    IHasCaptureDeviceInformation* FindDeviceInformation(int32_t iDeviceID, CCaptureDeviceChannel** ppReference,
                                                        int32_t* piLocal);
    bool HasDeviceHandler(int32_t iDeviceID);
    bool HasDeviceHandlerFor(const int32_t* piDeviceID);
    bool IsKnownDevice(int32_t iDeviceID);
    bool GetDeviceInfoPart2(int32_t iDeviceID, CCaptureDeviceRules& rules);
    bool GetDeviceInfoPart3(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension);
    bool GetDeviceLastLocation(int32_t iDeviceID, SLocationFix& location);
    int32_t GetNumDeviceInputPortsInAlarmState(int32_t iDeviceID);
    int32_t GetNumDigitalInputPortsInAlarmState(int32_t iDeviceID)
    {
        return GetNumDeviceInputPortsInAlarmState(iDeviceID);
    }
    int32_t GetNumDeviceChannels(int32_t iDeviceID);
    int32_t CountMediaStreamTargets(int32_t iDeviceID, int32_t iChannelType, int32_t iChannelIndex,
                                    int32_t* piHandlers, int32_t* piViewers);
    int32_t GetDeviceMediaVideoFrameRate(const CCaptureDeviceStatus& status);
    void GetNumDeviceActiveVideoChannels(const CCaptureDeviceStatus& status, int32_t* piRecorded,
                                         int32_t* piViewed);
    void GetVideoStreamStatus(const CCaptureDeviceStatus& status, int32_t* piPackets, int32_t* piPriority,
                              int32_t* piFailures, bool bForce);
    int32_t EstimatePacketRate(const SMediaStreamKey& key);
    // Packets per second of one channel by the device's status: video,
    // audio (type 1, 2) or serial-port data (13); 0 for others.
    static int32_t EstimateStatusPacketRate(const CCaptureDeviceStatus& status, int32_t iChannelType,
                                            int32_t iChannelIndex);
    bool GetCodec(const SMediaStreamKey& key, int32_t* piCodec, int32_t* piSecondCodec);
    bool RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
    bool UnregisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
    void HandleLocalRecordingStateChange(bool bManual);
    bool DistributeDeviceStatusPacket(const SDeviceStatusValue& value, bool bCopy);
    void SendDevicesToContext(CMessagingConnectionContext* pContext);
    bool SendRecorderStatusToContext(CMessagingConnectionContext* pContext);
    int32_t GetDefaultAccessLevel(CMessagingConnectionContext* pContext);
    bool HasDeviceAccess(int32_t iDeviceID, CMessagingConnectionContext* pContext, int32_t iLevel);
    bool SendCommandToDeviceFromMonitor(SCaptureDeviceCommand& command);
    bool SendCommandToDeviceAsMonitor(SCaptureDeviceCommand& command, bool bSendWithFlags4) override;
    bool AddActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);
    bool RemoveActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);

    // ---- Packet intake and dispatch (PacketIntake.cpp) ----

    void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                       const char* szSenderAddress, int iSenderPort, const void* pData, int iLength,
                       IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override;
    bool ProcessStreamPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szSenderAddress, int32_t iSenderPort, CMessagingConnectionContext* pContext,
                             SBinaryPacketFields* pPacket, bool* pbRelease);
    bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool* pbRelease) override;
    bool ProcessLegacyPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szSenderAddress, int32_t iSenderPort, CMessagingConnectionContext* pContext,
                             SBinaryPacketFields* pPacket, bool* pbRelease);
    bool RejectInvalidContextPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress, int32_t iSenderPort,
                                    int32_t iType, int32_t iSize);
    bool ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext, const uint8_t* pData, int32_t iLength);
    void LogReceivedStreamPacket(int32_t iLevel, const char16_t* wszText, const char* szSenderAddress,
                                 int32_t iSenderPort, bool bAcceptance, int32_t iLeftOut = 0);
    // The raw text of the message whose element is being handled on this
    // thread (set by HandleMessageElement around the dispatch), or null.
    static const std::string* GetReceivedMessageText();
    static void SetReceivedMessageText(const std::string* pText);

    // ---- Media packets and resends (MediaPackets.cpp) ----

    bool HandleBinaryMediaPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                 bool* pbRelease);
    bool DistributeMediaToMonitorChannels(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                                          const SMediaStreamTarget* pTargets, int32_t iCount);
    bool DistributeReceivedDeviceMedia(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket);
    void DistributeStreamReceivedDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                             const std::vector<SMediaStreamTarget>& targets);
    void DistributeGuestDataMessage(const SMediaPacketInfo& info, CMediaStream* pStream,
                                    const std::vector<SMediaStreamTarget>& targets);
    bool DeliverLocalDeviceMedia(const SMediaPacketInfo& info);
    void TaskResendMissingPackets(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    int32_t ResendMissingStreamPackets(CMessagingConnectionContext* pContext, const SResendRequest& request);
    double GetDeviceWaitingRequestsQueueSize(int32_t iDeviceID);
    // The frame size limit new streams give their assemblers.
    int32_t GetMaxAssembledFrameSize() override { return m_iMaxAssembledFrameSize.load(std::memory_order_relaxed); }

    // ---- Maintenance messages (MaintenanceMessages.cpp) ----

    bool HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext, CXMLElement* pElement);
    bool HandleMaintenanceMessage(CMessagingConnectionContext* pContext, SMaintenanceMessage& message);
    void SendMaintenanceMessage(std::vector<std::string>& messages, CMessagingConnectionContext* pContext);

    // ---- Tracker packets (TrackerPackets.cpp) ----

    void HandleTrackerPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szSenderAddress, int32_t iSenderPort, CMessagingConnectionContext* pContext,
                             const STrackerRecord& record);

    // ---- Packet allocation and the reserved map (PacketAllocation.cpp) ----

    SBinaryPacketFields* AllocateBinaryPacket(int32_t iType) override;
    bool AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppPackets, int32_t iType);
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket);
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info);
    void RemoveDeviceMediaPacketsFromReservedMap(int32_t iDeviceID);
    void RemoveAllFromReservedMap();
    int32_t ReturnLeftPackets();
    int32_t DisconnectRemoteClients();
    void SendBinaryPacketsPoolDump();
    // The time id of a media packet in the server's time base; false for an
    // unknown device.
    bool GetMediaPacketTimeID(int32_t iDeviceID, int32_t iChannelIndex, uint32_t uiSequence, uint64_t ullTime,
                              uint64_t* pullTimeID);
    int32_t GetReservedPacketsCount();

    // ---- Relaying device packets (PacketRelay.cpp) ----

    bool DistributeDevicePacketToRelatedMonitors(int32_t iDeviceID, SBinaryPacketFields* pPacket,
                                                 int32_t iPermissionKind, bool bCopy);
    bool HandleDeviceValue(int32_t iDeviceID, int32_t iValue, SBinaryPacketFields* pPacket, bool bCopy);
    bool HandleDeviceNotice(int32_t iDeviceID, SBinaryPacketFields* pPacket, bool bCopy);
    bool HandleDeviceByteValue(SBinaryPacketFields* pPacket, bool bCopy);
    bool HandleDeviceStatusValue(const SDeviceStatusValue& value, SBinaryPacketFields* pPacket, bool bCopy);
    bool SendPacketToMonitorChannel(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket);
    // One packet to viewers looked up earlier (a null channel is missing,
    // a null link is gone): each consumes one use of the packet.
    void FanOutToKeptViewers(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket, const int32_t* piIDs,
                             CMonitorChannel* const* ppChannels, CMessagingConnectionContext* const* ppLinks,
                             int32_t iCount);
    bool SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, bool* pbRelease);
    bool SendPacketToDevice(SBinaryPacketFields* pPacket);
    bool RouteDevicePortPacket(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket);
    bool SendPlaybackPacket(const SPlaybackPacketInfo& info, SBinaryPacketFields* pPacket, bool* pbNotConsumed) override;
    bool SendPlaybackList(const SPlaybackListInfo& info, SBinaryPacketFields* pPacket, bool* pbNotConsumed);
    bool SendPlaybackLocation(const SPlaybackListInfo& info, SBinaryPacketFields* pPacket, bool* pbNotConsumed) override
    {
        return SendPlaybackList(info, pPacket, pbNotConsumed);
    }
    bool IsMonitorAvailableForPlayback(const int32_t* piRoute, int32_t iCount) override;

    // ---- Message documents and XML dispatch (XMLMessages.cpp) ----

    void CreateXMLMessageString(IXMLAble& record, std::string& text);
    void BuildNodeAnnouncementMessage(std::string& text, CMessagingConnectionContext* pContext);
    void BuildConnectionMessages(std::vector<std::string>& messages, CMessagingConnectionContext* pContext);
    void BuildReadyMessages(std::vector<std::string>& messages, CMessagingConnectionContext* pContext);
    bool SendReadyMessages(CMessagingConnectionContext* pContext);
    void DistributeMediaRecorderStatus();
    bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext, CXMLElement* pElement);
    // Status, rules and commands are read from the received record's index;
    // its tree is parsed only for a record that needs it.
    bool HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext, SReceivedMessageRecord& record);
    bool HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext, SReceivedMessageRecord& record);
    bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext, CXMLElement* pElement);
    bool ValidateContextForDevice(int32_t iDeviceID, CMessagingConnectionContext* pContext);

    // ---- Device events and locations (DeviceEvents.cpp) ----

    bool HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext, CXMLElement* pElement);
    void AddCaptureDeviceEvent(SCaptureDeviceEvent& event);
    void DistributeDeviceEvent(SCaptureDeviceEvent& event);
    bool DistributeDeviceLocation(SLocationFix& location, SBinaryPacketFields* pPacket, bool bFlag);
    CDeviceEventsHistory* GetEventsHistory(int32_t iDeviceID, CCaptureDeviceChannel** ppReference);
    CDeviceLocationsHistory* GetLocationsHistory(int32_t iDeviceID, CCaptureDeviceChannel** ppReference);
    CDeviceLocationsHistory* GetRecordingLocationsHistory(int32_t iDeviceID, CCaptureDeviceChannel** ppReference);
    void FlushEventsLogToFile(int32_t iDeviceID);
    // The "flush event" task of that key (0: the shared history) no longer
    // waits.
    void ForgetEventsFlush(int32_t iKey);
    void FlushLocationsLogToFile(int32_t iDeviceID);
    void FlushLocationsToFile(int32_t iDeviceID) { FlushLocationsLogToFile(iDeviceID); }
    // Every waiting history entry to its file (the stop, before the
    // histories go).
    void FlushAllHistories();

    // ---- Device commands (DeviceCommands.cpp) ----

    bool HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext, SReceivedMessageRecord& record);
    bool AccessCheckCommandPermission(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext,
                             bool bSendWithFlags4);
    bool FilterCaptureDeviceStreamingMessage(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool SendStreamHeaderToMonitor(const SMediaStreamKey& key, const SMediaStreamTarget& target);
    bool StopMediaTrafficRecording(const SMediaStreamKey& key);
    // The streaming commands (1, 2, 46, 58, 114) the server keeps books of
    // itself (LiveStreaming.cpp): false for other types; otherwise whether
    // the server handled the command (it then does not go to the device).
    bool HandleStreamingCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext,
                                bool* pbHandled);
    // The target joins the stream of the command's device and channel type
    // at that index: 1 when the stream had no target (the device must start
    // it), 0 otherwise.
    int32_t StartStreamingChannel(const SCaptureDeviceCommand& command, int32_t iChannelIndex,
                                  const SMediaStreamTarget& target, CMessagingConnectionContext* pContext);
    bool FindStreamingDevice(int32_t iDeviceID, CCaptureDeviceStatus& status, bool* pbLocal);
    // "Stop Streaming" to a local device's handler, else the device's
    // default link (flags 4); false when neither is there.
    bool SendStopStreamingToDevice(const SMediaStreamKey& key, CMessagingConnectionContext* pSender);
    // A viewer or guest gone (logout, link ended): it leaves every stream,
    // and the device is told to stop the streams left without targets.
    void DisconnectStreamTarget(const SMediaStreamTarget& target);
    // A device whose default link changed is asked again for the streams
    // that still have targets.
    void RequestDeviceStreams(CCaptureDeviceChannel* pChannel);
    bool PrepareMessage(IXMLAble& record, std::string& text, CMemBlockPtr& block, const uint8_t** ppData,
                        int32_t* piLength);
    bool ExecuteLocalServerCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // A peer's "Request File Content": the checks of a file fetch, then this
    // link's upload agent of the token started on the range.
    bool HandleFileContentRequest(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    void DispatchQueuedServerCommands();
    void TaskDispatchQueuedServerCommands(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    // A command of a type the server's storage serves, for this server: role
    // 1 for a device it runs itself, 2 from a link, 3 from inside
    // (ServerFileCommandsHub.cpp).
    bool IsLocalServerCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // Queued for the storage thread when it runs (at most the cap per link;
    // false when refused), else executed at once.
    bool QueueLocalServerCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // "kzt:MaxQueuedServerCommands"; below 1 keeps the current cap.
    void SetMaxQueuedServerCommands(int32_t iLimit);
    CQueuedServerCommandsCount m_QueuedServerCommands;

    // ---- Monitor identification and monitor messages (MonitorMessages.cpp) ----

    bool HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext, CXMLElement* pElement);
    bool HandleMonitorIdentification(CMessagingConnectionContext* pContext, CMonitorIdentification& identification,
                                     bool bReply);
    bool AddMonitorUserFromContext(CMessagingConnectionContext* pContext, CMonitorIdentification& identification);
    bool HandleMonitorMessage(CMessagingConnectionContext* pContext, CXMLElement* pElement);
    // The record of the message whose element is being handled on this
    // thread (set by HandleMessageElement around the dispatch), or null:
    // handlers read the bytes attached behind the XML through it.
    static SReceivedMessageRecord* GetReceivedMessageRecord();
    static void SetReceivedMessageRecord(SReceivedMessageRecord* pRecord);
    // The bytes a received message declares behind its XML: false when more
    // than the cap is declared or fewer arrive (data then empty).
    bool ReadAttachedData(CMessagingConnectionContext* pContext, int64_t llDeclared, std::vector<uint8_t>& data);
    // A message read from its element with the bytes it declares behind the
    // XML: its Data points into data. False as for ReadAttachedData.
    template <class TMessage>
    bool ReadMessageWithData(CMessagingConnectionContext* pContext, CXMLElement& element, TMessage& message,
                             std::vector<uint8_t>& data)
    {
        TRACE_FRAME("MPM::RMWD");
        message.Read(element);
        if (!ReadAttachedData(pContext, message.DataSize, data))
            return false;
        message.Data = data.empty() ? nullptr : data.data();
        message.DataSize = static_cast<int32_t>(data.size());
        return true;
    }
    // Failed viewer logins per remote address; the HTTP login paths share it.
    CLoginFailures& GetLoginFailures() { return m_LoginFailures; }
    CLoginFailures* GetLoginFailuresTable() override { return &m_LoginFailures; }
    // Caps on what viewers send (kzt:ServerAdminSettings/kzt:Limits); values
    // of 0 or less keep the current ones.
    void SetViewerLimits(int32_t iMaxMonitorsChain, int32_t iMaxAttachedDataSize, int32_t iLoginFailureLimit,
                         int32_t iLoginLockoutSeconds);
    int32_t GetMaxMonitorsChain() const { return m_iMaxMonitorsChain.load(std::memory_order_relaxed); }
    int32_t GetMaxAttachedDataSize() const { return m_iMaxAttachedDataSize.load(std::memory_order_relaxed); }
    // Saves the settings document after the access tables changed (user
    // grants); set by the start-up, called outside every table lock.
    using PFN_SAVE_SETTINGS = bool (*)(void* pContext);
    void SetSettingsSaver(PFN_SAVE_SETTINGS pfnSave, void* pContext);
    void SaveAccessTables();
    // Whether the monitor message being distributed may change what the hub
    // keeps about the device: from the server, a link it opened, or the
    // device's own link.
    bool MayChangeDeviceState(int32_t iDeviceID);
    // The monitor side of an ended link: its monitor channel leaves the map
    // (its calls end) and the link drops it.
    void LeaveMonitorSide(CMessagingConnectionContext* pContext);
    // A device event to the viewers with level 3 or more on the device, also
    // when the device's channel is gone.
    void SendDeviceEventToMonitors(SCaptureDeviceEvent& event);
    // The hub's view for the device channels (HubChannelsView.cpp): made
    // and handed to the channels map by Initialize, dropped by the
    // destructor before the map.
    void CreateDeviceChannelsView();
    void DestroyDeviceChannelsView();
    // The connection contexts' view of a link's viewer.
    int32_t GetLinkDeviceAccessLevel(CMessagingConnectionContext* pContext, int32_t iDeviceID) override;
    bool HasLinkMonitorIdentification(CMessagingConnectionContext* pContext) override;

    // ---- Distribution to monitors (MonitorDistribution.cpp) ----

    int32_t DistributeMonitorMessage(SMonitorMessage& message, int32_t iSendFlags) override;
    bool FilterMonitorMessage(SMonitorMessage& message);
    void DistributeDeviceConfig(const CCaptureDeviceConfiguration& config);
    void DistributeDeviceStatus(const CCaptureDeviceStatus& status);
    void DistributeDeviceRules(const CCaptureDeviceRules& rules);

    // ---- Device access levels (DeviceAccess.cpp) ----

    int32_t GetDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext* pContext);
    int32_t GetDeviceAccessList(int32_t iDeviceID, CMessagingConnectionContext* pContext)
    {
        return GetDeviceAccessLevel(iDeviceID, pContext);
    }
    bool FindAndUpdateDeviceAccessRequest(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);

    // ---- Device information for a monitor (DeviceInformation.cpp) ----

    bool BuildDeviceConfigMessageForMonitor(IHasCaptureDeviceInformation* pHolder,
                                            std::vector<std::string>* pMessages, CMessagingConnectionContext* pContext);
    bool BuildDeviceInformationMessages(int32_t iDeviceID, std::vector<std::string>& messages,
                                        CMessagingConnectionContext* pContext);
    bool BuildDeviceUserMessage(int32_t iDeviceID, std::string& text);

    // ---- Playback and file transfer (FileServerCommands.cpp) ----

    void AssessStorageFunctionalState();
    bool HandleDownloadFileBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pContext);
    bool ProcessClientSoftwareUpgrade(CMessagingConnectionContext* pContext);
    bool PublishFile(CMessagingConnectionContext* pContext, SMaintenanceMessage& message);
    bool SetDeviceInterface(SMaintenanceMessage& message, CMessagingConnectionContext* pContext);

    // ---- Live streaming family (LiveStreaming.cpp) ----

    bool HandleRTMPClientConnect(CMessagingConnectionContext* pContext);
    bool HandleRTSPClientConnect(CMessagingConnectionContext* pContext);
    bool SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext, SWebRequestData* pRequest);
    bool HandleRTSPOptionsQuery(CMessagingConnectionContext* pContext, const std::string& path);
    bool HandleRTSPDescribeQuery(CMessagingConnectionContext* pContext, const std::string& path);
    bool HandleRTSPPlayQuery(CMessagingConnectionContext* pContext, const std::string& path);
    bool HandleRTSPTearDownQuery(CMessagingConnectionContext* pContext, const std::string& path);
    bool HandleRTSPGetParameterQuery(CMessagingConnectionContext* pContext, const std::string& path);
    bool HandleRTSPSetParameterQuery(CMessagingConnectionContext* pContext, const std::string& path);
    bool HandleRTSPSetupQuery(CMessagingConnectionContext* pContext, const std::string& path,
                              const std::string& transport);
    bool HandleRTSPServerReply(CMessagingConnectionContext* pContext, int32_t iStatusCode,
                               const std::string& transport);
    bool HandleSocialNetwork1WebReply(CMessagingConnectionContext* pContext, const uint8_t* pBody, int32_t iLength,
                                      SWebRequestData* pRequest);
    bool HandleRTMPPacket(CMessagingConnectionContext* pContext, SRTMPMessage& message);
    CClientStream* StartStreamToServer(CMessagingConnectionContext* pRequester, const std::string& address,
                                       int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel,
                                       const std::string& user, const std::string& password, int32_t iTransport);
    void SetGuestMonitorStreaming(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pChannel, bool bStart);
    // The stream's codec configuration for a destination kind; its length, 0
    // or less for none.
    int32_t GetMP4StreamHeader(const SMediaStreamKey& key, int32_t iDestination, std::vector<uint8_t>& header,
                               bool* pbAvailable);
    // A recording's codec header: the recording encoder's for a device the
    // server runs itself, else the live one (MP4StreamHeader.cpp).
    int32_t GetRecordingCodecHeader(int32_t iDeviceID, int32_t iChannelType, int32_t iChannelIndex,
                                    std::vector<uint8_t>& header, bool* pbReportMissing) override;
    // Keeps a copy of the decoder configurations of a stream that hands a
    // packet to the in-process handlers; bLocked: the caller holds the
    // stream's lock. Recordings are written inside that hand-over and read
    // the copy, never a stream (MP4StreamHeader.cpp).
    void RememberStreamCodecHeaders(CMediaStream* pStream, bool bLocked);
    int32_t CopyRememberedCodecHeader(const SMediaStreamKey& key, int32_t iDestination, std::vector<uint8_t>& header);

    // ---- Web requests (WebRequests.cpp) ----

    bool HandleHTTPGet(CMessagingConnectionContext* pContext, const std::string& url, bool bSendBody) override;
    bool HandleHTTPPost(CMessagingConnectionContext* pContext, const std::string& url, const uint8_t* pBody,
                        int32_t iLength) override;
    bool DispatchWebExtensionRequest(CMessagingConnectionContext* pContext, const std::string& url,
                                     int64_t llContentLength) override;
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext, const std::string& cookie);
    void GetServerStatus(std::string& strName, int64_t* pllRunningUs) override;
    bool SendHTTPIcon(CMessagingConnectionContext* pContext, bool bSendBody);
    bool SendBinaryPacketsPoolDump(CMessagingConnectionContext* pContext, bool bSendBody);
    // Viewer credentials of a request: Authorization header (Basic, Digest),
    // "username"/"password" or "up" parameters, the "usid" cookie.
    void CheckForUserAuthorizationHeader(CMessagingConnectionContext* pContext, const char* szMethod);
    void CheckForUserInQueryParameters2(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    void CheckUserSessionCookie(CMessagingConnectionContext* pContext);
    bool SendUserLoginPage(CMessagingConnectionContext* pContext, const CURLParametersMap& query, bool bSendBody);
    // Answered 0.5 s later (AnswerUserLogin).
    bool HandleUserLoginPostData(CMessagingConnectionContext* pContext, const CURLParametersMap& form);
    void AnswerUserLogin(CMessagingConnectionContext* pContext, const std::string& strUserName,
                         const std::string& strPassword, const std::string& strRedirect);
    bool SendUserLogoutPage(CMessagingConnectionContext* pContext, const CURLParametersMap& query, bool bSendBody);
    // The 401 challenge, 1 s later, to the link of that id (if still there).
    bool SendRequestUserAuthenticationForHTTPConnection(int32_t iContextID, const char* szContentType,
                                                        const char* szBody);
    void SendAuthenticationChallenge(int32_t iContextID, const std::string& strRealm,
                                     const std::string& strContentType, const std::string& strBody);

    // ---- Push messaging (PushMessaging.cpp) ----

    // Adds one push application; sender ids and keys come from the
    // deployment's settings file and are never logged.
    bool RegisterFCMApplication(const std::string& applicationName, const std::string& senderID,
                                const std::string& serverKey);
    bool EnqueueFCMDataMessage(CFCMApplication* pApplication, CFCMDevice* pDevice, const uint8_t* pData,
                               int32_t iLength);
    void HandleFCMMessageFromDevice(const std::string& applicationName, const std::string& token,
                                    CJSONObjectPtr& data) override;
    void HandleFCMDeviceUnreachable(const std::string& applicationName, const std::string& token) override;
    void HandleFCMDeviceRemoved(int32_t iDeviceID, const std::string& reason) override;

private:
    friend class CHubTestAccess;

    void EverySecondJobs();
    void MidnightStorageUpdate();
    void RemoveMidnightTasks();
    bool ScheduleMidnight(const char* szName, int64_t llDelaySeconds);
    void ReportEverySecondStep(int iStep);
    bool JoinHubThreads();
    void LogListenerStart(const char16_t* wszText, int32_t iPort, bool bResult);
    // The hub's side of one connection event, with the context looked up.
    // The context of a connection, made and added to the set when it has
    // none; with a reference, or null when the link was refused.
    CMessagingConnectionContext* CreateContext(bool bServerSide, const char* szRemoteHost,
                                               const char* szRemoteAddress, int iRemotePort,
                                               const char* szLocalAddress, int iLocalPort,
                                               IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                               INetworkConnectionsProvider* pProvider, bool* pbCreated);
    void StepContext(CMessagingConnectionContext* pContext, EConnectionEvent ceExtent);
    // The sizes every link's context takes from the hub's limits, whatever
    // its transport; datagram links add their own.
    static SConnectionContextLimits ContextLimitsOf(const SHubLinkLimits& limits);
    // Packet intake (PacketIntake.cpp).
    bool AdmitReplyToSender(const char* szSenderAddress);
    SBinaryPacketFields* RecoverPacketAllocation(const uint8_t* pData, int iLength);
    void LogInvalidDatagram(const char* szSender, int32_t iSenderPort, const SBinaryPacketFields* pPacket,
                            uint32_t uiAllocationCode, const uint8_t* pData, int iLength, int iResult);
    static bool HasPacketStream(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* CreateDatagramContext(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSenderAddress, int32_t iSenderPort,
                                                       int32_t iFormat);
    // bUnconfirmed: a session a datagram from anyone begins, so the record
    // is limited per second.
    void LogContextEvent(const char16_t* wszText, const char* szAddress, int32_t iPort, bool bUnconfirmed = false);
    void HandleConnectionTokenPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress, int32_t iSenderPort,
                                     CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    void HandleLegacySessionPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                                   const char* szSenderAddress, int32_t iSenderPort,
                                   CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                   bool* pbRelease);
    bool IsSelfOrDevice(int32_t iDeviceID, CMessagingConnectionContext* pContext);
    bool RelayAlongRoute(SBinaryPacketFields* pPacket, bool* pbRelease, bool bLogFailures);
    // Type 34: the device's status takes the stream rates; false when the
    // link is not the device's or nothing changed.
    bool UpdateDeviceChannelRates(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // Device messages (DeviceMessages.cpp).
    void LogDeviceRecord(int iLevel, const char16_t* wszText, const char16_t* wszIDName, int32_t iDeviceID,
                         CMessagingConnectionContext* pContext, const char16_t* wszExtraName = nullptr,
                         int32_t iExtra = 0);
    int32_t SendTextToMonitors(const std::string& text, CCaptureDeviceChannel* pChannel, int32_t iDeviceID);
    // Device events and locations (DeviceEvents.cpp).
    void LogEventRejection(const char16_t* wszText, CMessagingConnectionContext* pContext, const WideString& wsType,
                           const int32_t* piDeviceID);
    // A known device (local first, then remote) whose status extension says
    // it has no global time.
    bool IsDeviceWithoutGlobalTime(int32_t iDeviceID);
    void WriteAllPendingLocations();
    void ConnectMonitorsWithDevice(CCaptureDeviceChannel* pChannel);
    // Sends on the device's most available link with the packet as its own
    // completion handler; no device or link completes it with -1.
    void SendPacketOnDeviceLink(int32_t iDeviceID, SBinaryPacketFields* pPacket);
    // Empties the reserved map (the caller holds the packet lock) and makes
    // a new one for iCapacity packets.
    void RebuildReservedMapLocked(int32_t iCapacity);
    // Takes the first packet of the reserved map that no transport holds
    // (the packet lock is held); null when there is none. Its key is
    // appended to the list when one is given.
    SBinaryPacketFields* TakeReservedPacketLocked(int32_t iType, std::vector<SReservedPacketKey>* pKeys = nullptr);
    // Tells the streams of reclaimed packets that their entries are gone
    // (the packet lock is not held).
    void ReportReclaimedPackets(const std::vector<SReservedPacketKey>& keys);

    // Members in the hub's table order.
    IConnectionsListener* m_pTCPServer = nullptr;                 // counted
    CCaptureDeviceChannelsMap* m_pDeviceChannels = nullptr;
    CMonitorChannelsMap* m_pMonitorChannels = nullptr;
    CGuestMonitorChannelsMap* m_pGuestMonitorChannels = nullptr;
    CMediaStreamsMap* m_pMediaStreams = nullptr;
    // The remembered decoder configurations by (device, channel type,
    // channel index, encoder); a leaf lock, never held while taking another.
    CMutualExclusion m_CodecHeadersMutex;
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, std::vector<uint8_t>> m_CodecHeaders;
    CCaptureDeviceHandlersVector* m_pDeviceHandlers = nullptr;
    CMonitorHandlersVector* m_pMonitorHandlers = nullptr;
    CConnectionsSet* m_pConnectionsSet = nullptr;
    CMultipleLoggers* m_pLogger = nullptr;                        // counted
    CMediaRecordersCollection* m_pRecorders = nullptr;            // counted
    CPlaybackAgentsCollection* m_pPlaybackAgents = nullptr;
    CSoftwareUpdateProperties* m_pSoftwareUpdateProperties = nullptr;
    CUploadAgentsCollection* m_pUploadAgents = nullptr;
    CDownloadAgentsCollection* m_pDownloadAgents = nullptr;
    CNetworkProvidersMap* m_pNetworkProviders = nullptr;
    CDeviceLocationsMap* m_pDeviceLocations = nullptr;
    CManagementPollingThread* m_pPollingThreads = nullptr;        // counted
    CAccessPermissionTables* m_pAccessTables = nullptr;
    CDeviceCommandQueue* m_pCommandQueue = nullptr;
    CDeviceLocationsHistory* m_pLocationsHistory = nullptr;
    CDeviceEventsHistory* m_pEventsHistory = nullptr;
    CRequestsForwardingMap* m_pForwardingMap = nullptr;
    CWebServerExtensionsRegistry* m_pWebExtensions = nullptr;
    CBinaryPacketsPool* m_pPacketPool = nullptr;
    IScheduler* m_pMainScheduler = nullptr;                       // counted
    IScheduler* m_pStorageScheduler = nullptr;                    // counted
    CSchedulerPollingThread* m_pStorageThread = nullptr;          // counted
    // The route statistics' thread: a second's burst of them, a message per
    // device for every viewer, kept a polling thread from the sockets for
    // most of half a second.
    IScheduler* m_pRouteStatisticsScheduler = nullptr;            // counted
    CSchedulerPollingThread* m_pRouteStatisticsThread = nullptr;  // counted
    std::atomic<bool> m_bRouteStatisticsThreadRunning{false};
    bool StartRouteStatisticsThread();
    CReservedPacketsMap* m_pReservedPackets = nullptr;
    ISendingContextProvider* m_pSendingProvider = nullptr;        // the sending thread, not counted again
    CScheduledTaskMethod<CMessagingProtocolManagement>* m_pResendTask = nullptr;
    CScheduledTaskMethod<CMessagingProtocolManagement>* m_pRecordingChangeTask = nullptr;
    CScheduledTaskMethod<CMessagingProtocolManagement>* m_pDownloadBlockTask = nullptr;
    CEarthTime* m_pEarthTime = nullptr;                           // counted; m_EarthTimeLock
    // Links made for datagram senders not yet confirmed (PacketIntake.cpp).
    CUnconfirmedDatagramSessions m_UnconfirmedSessions;
    void EvictUnconfirmedSessions(CMessagingConnectionContext* pNew, const char* szSenderAddress);
    INetworkConnectionsProvider* m_pEarthTimeProvider = nullptr;
    CMutualExclusion m_EarthTimeLock;
    // "host[:port]" of the time server; until set, the client's default.
    std::string m_strSNTPServer;
    bool m_bSNTPServerSet = false;
    CSendingContextThread* m_pSendingThread = nullptr;            // counted
    IServesUserDeviceImage* m_pDeviceImageProvider = nullptr;     // not counted
    CAddressInformationMap* m_pAddressInformation = nullptr;
    CUserSessionCookiesMap* m_pSessionCookies = nullptr;
    CFCMApplicationClient* m_pFCMApplications = nullptr;
    CFCMDevicesMap* m_pFCMDevices = nullptr;
    IHasLastDeviceStatus* m_pLastStatusProvider = nullptr;       // not counted
    CGuestDevicesMap* m_pGuestDevices = nullptr;                  // the settings store's, not counted
    CMutualExclusion m_PacketLock;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bStorageSchedulerRunning{false};
    std::atomic<bool> m_bMidnightUpdates{false};
    std::atomic<bool> m_bLocationsFlushPending{false};
    // Events histories with a "flush event" task waiting, by the value the
    // task carries (the device, or 0 for the shared history): one task writes
    // everything that waits, so a burst of events makes one task, not one each.
    CMutualExclusion m_mxEventsFlushes;
    std::set<int32_t> m_EventsFlushesQueued;
    // The shared history's place in that set, kept apart: nearly every event
    // goes there, and while its task waits a look at the flag is enough.
    std::atomic<bool> m_bSharedEventsFlushQueued{false};
    std::atomic<bool> m_bPlainLinksAllowed{true};
    std::atomic<bool> m_bSecureLinksAllowed{true};
    std::atomic<bool> m_bPoolDumpPending{true};
    std::atomic<int32_t> m_iUnknownSenderReplies{20};
    std::atomic<int32_t> m_iUnknownSenderRepliesInAll{1000};
    std::atomic<int32_t> m_iInvalidPacketLogs{10};
    CAddressRateLimiter m_ReplyLimiter;
    CLogRateLimiter m_InvalidPacketLog;
    std::atomic<int32_t> m_iUnconfirmedSessionLogs{10};
    CLogRateLimiter m_UnconfirmedSessionLogs[usrCount];
    bool m_bTLSOption = false;
    std::atomic<bool> m_bHourlyTimeSync{true};
    int32_t m_iOutgoingLinkFormat = 2;
    int32_t m_iClientStreamOption = 0;
    std::atomic<int32_t> m_iStorageFunctionalState{6};
    int32_t m_iApplicationType = 0;
    int32_t m_iPlatform = 0;
    uint32_t m_uiPackedVersion = 0;
    WideString m_wsApplicationName;
    WideString m_wsProductLongName;
    WideString m_wsProductInitials;
    WideString m_wsLogoIconPath;
    std::string m_szLastUnknownTrackerID;
    CMutualExclusion m_TrackerIDLock;
    std::atomic<int32_t> m_iTCPPort{0};
    std::atomic<int32_t> m_iUDPPort{0};
    std::atomic<int32_t> m_iMaximumPacketData{1000};
    std::atomic<int32_t> m_iDisconnectionTime{60};
    std::atomic<int32_t> m_iMaxAssembledFrameSize{8 * 1024 * 1024};
    CMutualExclusion m_LimitsLock;
    CMutualExclusion m_ContextCreationLock;
    SHubLinkLimits m_Limits;
    int32_t m_iPoolSize = 2048;
    std::atomic<int32_t> m_iPacketsThreshold{512};
    std::atomic<int32_t> m_iHourlyCounter{0};
    std::atomic<int32_t> m_iPollingThreadsCount{0};
    std::atomic<int32_t> m_iMediaLossCounts[4] = {};
    int32_t m_iRecordersHandlerID = 0;
    int64_t m_llReceivedBase = 0;
    int64_t m_llSentBase = 0;
    int64_t m_llStreamStartWait = 3000000;
    std::atomic<int64_t> m_llIdleTime{0};
    uint32_t m_uiMinClientVersion = 0;
    uint32_t m_uiMaxClientVersion = 0;

    // Kept beside the table: the running time's base, the clock setter and
    // the every-second observer used by tests.
    int64_t m_llStartTicks = 0;
    PFN_SET_SYSTEM_TIME m_pfnSetSystemTime = nullptr;
    std::atomic<PFN_EVERY_SECOND_STEP> m_pfnEverySecondObserver{nullptr};
    void* m_pEverySecondObserverContext = nullptr;

    // Viewer logins and caps (MonitorMessages.cpp, DeviceAccess.cpp).
    CLoginFailures m_LoginFailures;
    std::atomic<int32_t> m_iMaxMonitorsChain{64};
    std::atomic<int32_t> m_iMaxAttachedDataSize{8 * 1024 * 1024};
    std::atomic<PFN_SAVE_SETTINGS> m_pfnSaveSettings{nullptr};
    std::atomic<void*> m_pSaveSettingsContext{nullptr};
    CHubDeviceChannelsView* m_pChannelsView = nullptr;
};
