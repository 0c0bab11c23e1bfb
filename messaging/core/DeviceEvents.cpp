// Device events and locations: applied to the device's records, recorded in
// the events and locations histories (on the storage thread when it runs),
// and handed to the monitor handlers and the monitors.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannelsMap.h"
#include "live/MonitorHandlersVector.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubCollections.h"
#include "records/CaptureDeviceEvent.h"
#include "records/DeviceLocationsMap.h"

namespace
{
constexpr int32_t EVENT_DEVICE_OVERSLEEP = 27;
// A location's time is a trusted global time only after the first day:
// below that it is a time of day.
constexpr uint64_t MIN_TRUSTED_GLOBAL_TIME = 86400;
constexpr uint32_t LOCATION_FLAG_NEW = 0x100;
// History lines reach their files this long after the entry that queued the
// write: one wake of the storage thread then writes what a busy moment
// brought, instead of a wake and a write per event or fix.
constexpr int64_t HISTORY_FLUSH_DELAY_US = 2000;

// Scheduled on the storage scheduler: the hub and the device id travel as
// parameter and value.
void RunFlushEvent(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    static_cast<CMessagingProtocolManagement*>(pParameter)->FlushEventsLogToFile(iValue);
}

void RunFlushLocations(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    static_cast<CMessagingProtocolManagement*>(pParameter)->FlushLocationsLogToFile(iValue);
}

// Asked for with each event and fix: read in place, not through the hub's
// interface (a call and a trace frame each time).
CMediaRecorderConfiguration* ConfigurationOf(CMediaRecordersCollection* pRecorders)
{
    return pRecorders ? pRecorders->GetConfiguration() : nullptr;
}
} // namespace

void CMessagingProtocolManagement::LogEventRejection(const char16_t* wszText, CMessagingConnectionContext* pContext,
                                                     const WideString& wsType, const int32_t* piDeviceID)
{
    TRACE_FRAME("MPM::LER");
    if (!IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    if (piDeviceID)
        AppendParameterElementInt(message, u"Device ID", *piDeviceID);
    AppendParameterElementWString(message, u"Event Type", wsType);
    std::string address;
    if (pContext && pContext->GetRemoteAddressText(address))
        AppendParameterElementText(message, u"Remote Address", address.c_str());
    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext,
                                                            CXMLElement* pElement)
{
    TRACE_FRAME("MPM::HCDE");
    if (!pContext || !pElement || !pContext->m_bMediaMessagesEnabled || IsReleasingResources())
        return false;
    // The type's text is wanted only for a rejection's record.
    auto reject = [&](const char16_t* wszText, const int32_t* piDeviceID)
    {
        WideString wsType;
        pElement->GetAttribute(u"kzt:Type", wsType);
        LogEventRejection(wszText, pContext, wsType, piDeviceID);
    };
    // The link's remembered device is asked for below, after the event is
    // read: fetched meanwhile, it is no wait of its own.
    __builtin_prefetch(&pContext->m_ullFoundDeviceLink);
    SCaptureDeviceEvent event;
    event.Read(*pElement);
    const int32_t iDeviceID = event.DeviceID;
    TRACE_WATCH(iDeviceID);
    if (event.Type == 0)
    {
        reject(u"Event rejected because event type is unknown.", &iDeviceID);
        return false;
    }
    if (iDeviceID <= 0)
    {
        reject(u"Event rejected because device is unspecified.", nullptr);
        return false;
    }
    // The usual event, from a known device on one of its own links, that
    // changes none of its records, while no monitor could receive it, needs
    // no channel: the link's remembered answer settles the check without a
    // lookup, the map's lock and a reference taken and dropped on a channel
    // that is mostly out of the caches.
    const bool bChangesRecords = SCaptureDeviceEvent::ChangesDeviceRecords(event.Type);
    if (!bChangesRecords && m_pDeviceChannels && (!m_pMonitorChannels || m_pMonitorChannels->GetCount() <= 0) &&
        m_pDeviceChannels->IsDeviceConnection(iDeviceID, pContext))
    {
        AddCaptureDeviceEvent(event);
        return true;
    }
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
    {
        // A device that overslept reports it when it wakes, before its
        // configuration.
        if (event.Type == EVENT_DEVICE_OVERSLEEP)
        {
            AddCaptureDeviceEvent(event);
            return true;
        }
        reject(u"Event rejected because device is offline", &iDeviceID);
        return false;
    }
    if (!pChannel->FindConnection(pContext))
    {
        reject(u"Event rejected because of invalid device context", &iDeviceID);
        pChannel->Release();
        return false;
    }
    // Most types change none of the records: their events take no lock of
    // them and run none of the four.
    if (bChangesRecords)
        pChannel->ModifyRecords(
            [&](CCaptureDeviceStatus& status, CCaptureDeviceRules& rules, CCaptureDeviceStatusExtension& extension,
                FencesList& fences)
            {
                status.ApplyDeviceEvent(event);
                rules.ApplyDeviceEvent(event);
                extension.ApplyDeviceEvent(event);
                ApplyZoneEvent(fences, event);
            });
    AddCaptureDeviceEvent(event);
    if (const std::string* pText = GetReceivedMessageText())
        SendTextToMonitors(*pText, pChannel, iDeviceID);
    pChannel->Release();
    return true;
}

// Hot: on every device message's or fix's path (see above).
[[gnu::hot]]
void CMessagingProtocolManagement::AddCaptureDeviceEvent(SCaptureDeviceEvent& event)
{
    TRACE_FRAME("MPM::ACDE");
    // The media streams follow events with the streams' own change; this
    // build keeps none.
    CMediaRecorderConfiguration* pConfiguration = ConfigurationOf(m_pRecorders);
    if (pConfiguration && pConfiguration->m_bRecordEvents)
    {
        CCaptureDeviceChannel* pHolder = nullptr;
        // The server-wide history, unless each device keeps its own: then the
        // device's, found through its channel.
        if (CDeviceEventsHistory* pHistory = pConfiguration->m_bSeparateDeviceFolders
                                                  ? GetEventsHistory(event.DeviceID, &pHolder)
                                                  : m_pEventsHistory)
        {
            const bool bStorageThread = m_bStorageSchedulerRunning.load(std::memory_order_acquire);
            pHistory->LogEvent(event, !bStorageThread);
            // The storage thread's own scheduler; the main one, which
            // GetStorageScheduler gives without it, takes no flush tasks.
            IScheduler* pStorage = bStorageThread ? m_pStorageScheduler : nullptr;
            if (pStorage && pStorage != m_pMainScheduler)
            {
                // The shared history is one file whichever device wrote: one
                // waiting task covers them all.
                const int32_t iKey = pHistory == m_pEventsHistory ? 0 : event.DeviceID;
                bool bQueue = false;
                if (iKey == 0)
                    bQueue = !m_bSharedEventsFlushQueued.load(std::memory_order_acquire) &&
                             !m_bSharedEventsFlushQueued.exchange(true);
                else
                {
                    CMutualExclusionLock lock(m_mxEventsFlushes);
                    bQueue = m_EventsFlushesQueued.insert(iKey).second;
                }
                // The scheduler's lock is never taken under the set's.
                if (bQueue && !pStorage->Schedule(HISTORY_FLUSH_DELAY_US, "flush event", nullptr, &RunFlushEvent,
                                                  nullptr, this, iKey))
                    ForgetEventsFlush(iKey);
            }
        }
        ReleaseSticky(&pHolder);
    }
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastCaptureDeviceEvent(event);
}

void CMessagingProtocolManagement::DistributeDeviceEvent(SCaptureDeviceEvent& event)
{
    TRACE_FRAME("MPM::DDE");
    AddCaptureDeviceEvent(event);
    if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() <= 0)
        return;
    CCaptureDeviceChannel* pChannel = nullptr;
    if (m_pDeviceChannels)
        m_pDeviceChannels->FindDevice(event.DeviceID, &pChannel);
    std::string text;
    CreateXMLMessageString(event, text);
    // Without a channel the message carries no device: every monitor open
    // for messages receives it.
    if (pChannel)
        m_pMonitorChannels->SendMessageToMonitors(text.data(), static_cast<int>(text.size()), pChannel, 4);
    else
        m_pMonitorChannels->SendMessageToMonitors2(text.data(), static_cast<int>(text.size()), 0, 4);
    ReleaseSticky(&pChannel);
}

bool CMessagingProtocolManagement::IsDeviceWithoutGlobalTime(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::IDWGT");
    ICaptureDeviceHandler* pHandler = nullptr;
    if (m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(iDeviceID, &pHandler))
    {
        CCaptureDeviceStatusExtension extension;
        const bool bKnown = pHandler->GetStatusExtension(extension);
        pHandler->Release();
        if (bKnown)
            return !extension.HasGlobalTime;
    }
    // Asked for each location a device sends: the flag is read in place, not
    // from a copy of the whole record.
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
        return false;
    const bool bWithout = pChannel->ReadStatusExtension(
        [](const CCaptureDeviceStatusExtension& stored) { return !stored.HasGlobalTime; });
    pChannel->Release();
    return bWithout;
}

// Hot: on every device message's or fix's path (see above).
[[gnu::hot]]
bool CMessagingProtocolManagement::DistributeDeviceLocation(SLocationFix& location, SBinaryPacketFields* pPacket,
                                                            bool bFlag)
{
    TRACE_FRAME("MPM::DDL");
    const int32_t iDeviceID = location.m_iDeviceID;
    TRACE_WATCH(iDeviceID);
    if (m_pDeviceLocations)
    {
        bool bCreated = false;
        m_pDeviceLocations->SetDeviceLocation(location, bCreated);
        if (bCreated)
            location.m_uiFlags |= LOCATION_FLAG_NEW;
    }
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastDeviceLocations(location);
    const bool bTrustedTime = (location.m_uiFlags & LOCATION_FLAG_GLOBAL_TIME) &&
                              GetLocationGlobalTime(location) > MIN_TRUSTED_GLOBAL_TIME;
    CMediaRecorderConfiguration* pConfiguration = ConfigurationOf(m_pRecorders);
    if (pConfiguration && pConfiguration->m_bRecordLocations &&
        (bTrustedTime || IsDeviceWithoutGlobalTime(iDeviceID)))
    {
        CCaptureDeviceChannel* pHolder = nullptr;
        if (CDeviceLocationsHistory* pHistory = pConfiguration->m_bSeparateDeviceFolders
                                                     ? GetLocationsHistory(iDeviceID, &pHolder)
                                                     : m_pLocationsHistory)
        {
            const bool bStorageThread = m_bStorageSchedulerRunning.load(std::memory_order_acquire);
            pHistory->LogLocation(location, !bStorageThread);
            IScheduler* pStorage = bStorageThread ? m_pStorageScheduler : nullptr;
            // One waiting task flushes every history with pending entries.
            if (pStorage && pStorage != m_pMainScheduler && pHistory->HasPendingEntries() &&
                !m_bLocationsFlushPending.exchange(true))
            {
                if (!pStorage->Schedule(HISTORY_FLUSH_DELAY_US, "flush locations", nullptr, &RunFlushLocations,
                                        nullptr, this, iDeviceID))
                    m_bLocationsFlushPending = false;
            }
        }
        ReleaseSticky(&pHolder);
    }
    if (!pPacket)
        return true;
    return DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, 23, bFlag);
}

// Hot: on every device message's or fix's path (see above).
[[gnu::hot]]
CDeviceEventsHistory* CMessagingProtocolManagement::GetEventsHistory(int32_t iDeviceID,
                                                                     CCaptureDeviceChannel** ppReference)
{
    TRACE_FRAME("MPM::GEH");
    CMediaRecorderConfiguration* pConfiguration = ConfigurationOf(m_pRecorders);
    if (!pConfiguration || !pConfiguration->m_bSeparateDeviceFolders)
        return m_pEventsHistory;
    if (!ppReference || !m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, ppReference))
        return nullptr;
    bool bCreated = false;
    CDeviceEventsHistory* pHistory = (*ppReference)->GetEventsHistory(&bCreated);
    if (pHistory && bCreated)
    {
        pHistory->SetDeviceID(iDeviceID);
        pHistory->SetRecorderConfiguration(pConfiguration);
        pHistory->SetLastStatusProvider(m_pLastStatusProvider);
        pHistory->SetLogger(m_pLogger);
        pHistory->SetRollByDate(true);
    }
    return pHistory;
}

CDeviceLocationsHistory* CMessagingProtocolManagement::GetLocationsHistory(int32_t iDeviceID,
                                                                           CCaptureDeviceChannel** ppReference)
{
    TRACE_FRAME("MPM::GLH");
    CMediaRecorderConfiguration* pConfiguration = ConfigurationOf(m_pRecorders);
    if (!pConfiguration || !pConfiguration->m_bSeparateDeviceFolders)
        return m_pLocationsHistory;
    if (!ppReference || !m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, ppReference))
        return nullptr;
    bool bCreated = false;
    CDeviceLocationsHistory* pHistory = (*ppReference)->GetLocationsHistory(&bCreated);
    if (pHistory && bCreated)
    {
        pHistory->SetDeviceID(iDeviceID);
        pHistory->SetRecorderConfiguration(pConfiguration);
        pHistory->SetLogger(m_pLogger);
        pHistory->SetRollByDate(true);
    }
    return pHistory;
}

CDeviceLocationsHistory* CMessagingProtocolManagement::GetRecordingLocationsHistory(int32_t iDeviceID,
                                                                                    CCaptureDeviceChannel** ppReference)
{
    TRACE_FRAME("MPM::GRLH");
    return GetLocationsHistory(iDeviceID, ppReference);
}

void CMessagingProtocolManagement::FlushEventsLogToFile(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::FELTF");
    // Taken out before the write: an event that comes while it runs either
    // is written by it or queues the next task.
    ForgetEventsFlush(iDeviceID);
    if (IsReleasingResources())
        return;
    CCaptureDeviceChannel* pHolder = nullptr;
    if (CDeviceEventsHistory* pHistory = GetEventsHistory(iDeviceID, &pHolder))
        pHistory->WriteMissingEventsToFile();
    ReleaseSticky(&pHolder);
}

void CMessagingProtocolManagement::ForgetEventsFlush(int32_t iKey)
{
    TRACE_FRAME("MPM::FEF");
    if (iKey == 0)
    {
        m_bSharedEventsFlushQueued.exchange(false);
        return;
    }
    CMutualExclusionLock lock(m_mxEventsFlushes);
    m_EventsFlushesQueued.erase(iKey);
}

void CMessagingProtocolManagement::FlushLocationsLogToFile(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::FLLTF");
    TRACE_WATCH(iDeviceID);
    if (IsReleasingResources())
        return;
    m_bLocationsFlushPending = false;
    WriteAllPendingLocations();
}

void CMessagingProtocolManagement::WriteAllPendingLocations()
{
    TRACE_FRAME("MPM::WAPL");
    // The one pending flag covers every device: each history with waiting
    // entries is written, not only the one that scheduled the task.
    if (m_pLocationsHistory && m_pLocationsHistory->HasPendingEntries())
        m_pLocationsHistory->WriteMissingLocationsToFile(true);
    if (!m_pDeviceChannels)
        return;
    CCaptureDeviceChannelsVector channels;
    m_pDeviceChannels->CopyChannels(channels);
    for (size_t i = 0; i < channels.GetCount(); ++i)
    {
        bool bCreated = false;
        // Only histories that exist: asking with a created flag would make
        // one for every device.
        CCaptureDeviceChannel* pChannel = channels.Get(i);
        if (!pChannel->HasLocationsHistory())
            continue;
        CDeviceLocationsHistory* pHistory = pChannel->GetLocationsHistory(&bCreated);
        if (pHistory && pHistory->HasPendingEntries())
            pHistory->WriteMissingLocationsToFile(true);
    }
}

void CMessagingProtocolManagement::FlushAllHistories()
{
    TRACE_FRAME("MPM::FAH");
    if (m_pEventsHistory)
        m_pEventsHistory->WriteMissingEventsToFile();
    WriteAllPendingLocations();
    if (!m_pDeviceChannels)
        return;
    CCaptureDeviceChannelsVector channels;
    m_pDeviceChannels->CopyChannels(channels);
    for (size_t i = 0; i < channels.GetCount(); ++i)
    {
        CCaptureDeviceChannel* pChannel = channels.Get(i);
        if (!pChannel->HasEventsHistory())
            continue;
        bool bCreated = false;
        if (CDeviceEventsHistory* pHistory = pChannel->GetEventsHistory(&bCreated))
            pHistory->WriteMissingEventsToFile();
    }
}
