/*
 * Static accessors that read or replace fields of the hub a test passes in, without going through
 * the hub's own methods. None of them checks pHub for null, and the getters add no reference to
 * the pointers they return, so a caller must not release those.
 */
#pragma once
// Reaches the hub's members that tests set directly: a scheduler or sending
// provider of the test's own in place of what Initialize and the threads
// would make, and a recorders collection that counts what it is asked.

#include "foundation/Sticky.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "messaging/core/ReservedPacketsMap.h"

class CHubTestAccess
{
public:
    static void SetMainScheduler(CMessagingProtocolManagement* pHub, IScheduler* pScheduler)
    {
        AssignSticky(&pHub->m_pMainScheduler, pScheduler);
    }
    static void SetStorageScheduler(CMessagingProtocolManagement* pHub, IScheduler* pScheduler)
    {
        AssignSticky(&pHub->m_pStorageScheduler, pScheduler);
    }
    static void SetSendingProvider(CMessagingProtocolManagement* pHub, ISendingContextProvider* pProvider)
    {
        // A plain assignment, unlike the AssignSticky setters: no reference is taken here, so the
        // test keeps the provider alive while the hub may use it.
        pHub->m_pSendingProvider = pProvider;
    }
    static void SetRecorders(CMessagingProtocolManagement* pHub, CMediaRecordersCollection* pRecorders)
    {
        // The media packet tests drop their own reference before the hub stops, so the hub relies
        // on one of its own.
        AssignSticky(&pHub->m_pRecorders, pRecorders);
    }
    static int32_t GetHourlyCounter(CMessagingProtocolManagement* pHub) { return pHub->m_iHourlyCounter.load(); }
    static bool GetMidnightUpdates(CMessagingProtocolManagement* pHub) { return pHub->m_bMidnightUpdates.load(); }
    static CBinaryPacketsPool* GetPacketPool(CMessagingProtocolManagement* pHub) { return pHub->m_pPacketPool; }
    static CConnectionsSet* GetConnectionsSet(CMessagingProtocolManagement* pHub) { return pHub->m_pConnectionsSet; }
    static CReservedPacketsMap* GetReservedPackets(CMessagingProtocolManagement* pHub)
    {
        return pHub->m_pReservedPackets;
    }
    static void SetPollingThreadsCount(CMessagingProtocolManagement* pHub, int32_t iCount)
    {
        // Changes the number only; no thread is started or stopped here, and m_pPollingThreads
        // stays as it was.
        pHub->m_iPollingThreadsCount = iCount;
    }
    static CManagementPollingThread* GetPollingThreads(CMessagingProtocolManagement* pHub)
    {
        return pHub->m_pPollingThreads;
    }
    static CCaptureDeviceChannelsMap* GetDeviceChannels(CMessagingProtocolManagement* pHub)
    {
        // The media packet fixture checks this map after sending a device's status, before any
        // streaming starts.
        return pHub->m_pDeviceChannels;
    }
    static CFCMDevicesMap* GetFCMDevices(CMessagingProtocolManagement* pHub) { return pHub->m_pFCMDevices; }
};
