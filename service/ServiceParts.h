#pragma once
// The objects start-up wires to the hub and the order in which it does so:
// the web extensions, the settings, the schedulers and threads of the hub,
// its listeners, and their teardown in the stop sequence. The service host
// (ServiceHost.cpp) calls these in its fixed order.

#include "foundation/WideText.h"

#include <cstdint>

class CMessagingProtocolManagement;
class CMultipleLoggers;
class CLogRecorder;
class CDailyDebugLog;
class CCustomTexts;
class CSocketTrafficListener;
class INetworkConnectionsProvider;
class IScheduler;

class CServerAdminWebExtension;
class CDeviceInterfaceWebExtension;
class CONVIFWebExtension;
class CUserAreaWebExtension;

struct SServiceParts
{
    CServerAdminWebExtension* m_pAdminExtension = nullptr;               // one reference
    CDeviceInterfaceWebExtension* m_pDeviceInterfaceExtension = nullptr; // one reference
    CONVIFWebExtension* m_pONVIFExtension = nullptr;                     // one reference
    // Made once and never released: it lives until the process ends.
    CUserAreaWebExtension* m_pUserAreaExtension = nullptr;
    int32_t m_iInputThreads = 1;
};

struct SServiceIdentity
{
    WideString m_wsApplicationName;
    WideString m_wsProductLongName;
    uint32_t m_uiPackedVersion = 0;
};

struct SServiceCounts
{
    int m_iTcpPort = 0;
    int m_iUdpPort = 0;
    int m_iLinks = 0;
    int m_iPoolPacketsInUse = 0;
};

// Start-up step 3: the web extensions.
void CreateServiceExtensions(SServiceParts* pParts);
// Steps 10 to 21: the hub's set-up, its schedulers and threads, the daily
// log's wiring, and the extensions' settings from the data root (seeded from
// wsSeedSettingsFile, when not empty, if the data root has none yet).
void WireServiceParts(SServiceParts* pParts, CMessagingProtocolManagement* pHub, CMultipleLoggers* pLoggers,
                      CLogRecorder* pLogRecorder, CDailyDebugLog* pDailyDebugLog, CCustomTexts* pCustomTexts,
                      const SServiceIdentity& identity, const WideString& wsProgramFolder,
                      const WideString& wsDataRoot, const WideString& wsSeedSettingsFile);
// Step 22: UDP, then TCP on all addresses. False when either failed (what
// opened is closed again).
bool StartServiceListeners(const SServiceParts& parts, CMessagingProtocolManagement* pHub,
                           INetworkConnectionsProvider* pProvider, int iTcpPort, int iUdpPort);
// The scheduler the send watchdog watches: the "Sending Thread"'s, null when
// there is none.
IScheduler* GetServiceSendingScheduler(CMessagingProtocolManagement* pHub);
// Step 27.
void StartServicePollingThreads(const SServiceParts& parts, CMessagingProtocolManagement* pHub,
                                CSocketTrafficListener* pListener);

// Stop steps 2 to 4, then step 6's hub half.
void StopServicePartsBeforeLoggers(SServiceParts* pParts, CMessagingProtocolManagement* pHub);
void ReleaseServiceHub(SServiceParts* pParts, CMessagingProtocolManagement* pHub);
// Stop step 8's extension half.
void ReleaseServiceExtensions(SServiceParts* pParts);

// What the STATUS= line reports; zeros for what does not exist (yet).
void GetServicePartsCounts(const SServiceParts& parts, CMessagingProtocolManagement* pHub, SServiceCounts* pCounts);
