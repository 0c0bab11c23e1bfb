/*
 * Keeps a counted list of capture device handlers and passes hub events, queries and clock checks
 * on to them. Adding takes a reference; removing and clearing give it back after the mutex is
 * released. Operations that call into handlers or the hub first copy the list with a reference per
 * handler, walk the copy without the mutex, then release it, so a callback may use this list again
 * and a handler removed meanwhile stays alive until the walk ends. An atomic count, stored under
 * the mutex with each change of the list, lets a lookup by id skip the lock when the list is
 * empty.
 */
#include "devices/CaptureDeviceHandlersVector.h"

#include "devices/CaptureDeviceChannelsMap.h"
#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummary.h"
#include "records/MonitorMessage.h"

#include <algorithm>
#include <cstdlib>

namespace
{
// The access level asked for before a device is put into a devices summary.
constexpr int32_t ACCESS_AWARE = 3;
constexpr int32_t TIME_SOURCE_NTP = 1;
constexpr int32_t TIME_SOURCE_GPS = 2;
// A clock this far off (or more) is set.
constexpr int64_t CLOCK_TOLERANCE_SECONDS = 3;

struct STimeSourceName
{
    int32_t m_iSource;
    const char16_t* m_wszName;
};
constexpr STimeSourceName TIME_SOURCE_NAMES[] = {{0, u"Undefined"}, {1, u"NTP"}, {2, u"GPS"}};

// Null for a source without a row; the caller then leaves the Source parameter out of its log
// message.
const char16_t* GetTimeSourceName(int32_t iSource)
{
    for (const STimeSourceName& row : TIME_SOURCE_NAMES)
        if (row.m_iSource == iSource)
            return row.m_wszName;
    return nullptr;
}

// Gives back the references taken by CopyHandlers, or those the list itself held when Clear hands
// them over. Call it without the mutex, since a last Release may run a handler's destructor.
void ReleaseAll(std::vector<ICaptureDeviceHandler*>& handlers)
{
    for (ICaptureDeviceHandler* pHandler : handlers)
        pHandler->Release();
    handlers.clear();
}

} // namespace

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector()
{
    TRACE_FRAME("CDHV::~CDHV");
    Clear();
}

// Appends without looking for duplicates: a handler added twice is listed twice with two
// references and needs two removals. A null handler is ignored, so the walks need no null checks.
void CCaptureDeviceHandlersVector::AddHandler(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("CDHV::AH");
    if (!pHandler)
        return;
    CMutualExclusionLock lock(m_Mutex);
    pHandler->AddRef();
    m_Handlers.push_back(pHandler);
    // Stored while the mutex is still held, so the count cannot fall out of step with the list.
    // The release order pairs with the acquire load in FindDevice.
    m_iCount.store(static_cast<int32_t>(m_Handlers.size()), std::memory_order_release);
}

// Takes out the first matching entry and drops one reference; false when the handler is null or
// not listed.
bool CCaptureDeviceHandlersVector::RemoveCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("CDHV::RCDH");
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = std::find(m_Handlers.begin(), m_Handlers.end(), pHandler);
        if (it == m_Handlers.end() || !pHandler)
            return false;
        m_Handlers.erase(it);
        m_iCount.store(static_cast<int32_t>(m_Handlers.size()), std::memory_order_release);
    }
    // Outside the lock's scope, because this may be the last reference. After it the caller may
    // use pHandler only through a reference of its own.
    pHandler->Release();
    return true;
}

// Returns the first handler with this id, in order of adding. When none matches, the answer is
// null and the holder is left as it was. A caller passing no holder gets a bare pointer and must
// keep the handler alive by other means.
ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindDevice(int32_t iDeviceID, ICaptureDeviceHandler** ppHolder)
{
    TRACE_FRAME("CDHV::FD");
    // A lookup that reads zero while a handler is being added answers as if it had come just
    // before the add.
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return nullptr;
    // A handler's device id is its configuration's, taken when the device
    // was prepared; asking it takes no lock of the handler.
    CMutualExclusionLock lock(m_Mutex);
    for (ICaptureDeviceHandler* pHandler : m_Handlers)
    {
        if (pHandler->GetDeviceID() != iDeviceID)
            continue;
        // Done under the mutex, while the list's own reference still keeps the handler alive.
        if (ppHolder)
            AssignSticky(ppHolder, pHandler);
        return pHandler;
    }
    return nullptr;
}

// The handler longest in the list, as new ones go to the end. An empty list gives null and leaves
// the holder untouched.
ICaptureDeviceHandler* CCaptureDeviceHandlersVector::GetFirst(ICaptureDeviceHandler** ppHolder)
{
    TRACE_FRAME("CDHV::GF");
    CMutualExclusionLock lock(m_Mutex);
    if (m_Handlers.empty())
        return nullptr;
    if (ppHolder)
        AssignSticky(ppHolder, m_Handlers.front());
    return m_Handlers.front();
}

int32_t CCaptureDeviceHandlersVector::GetCount()
{
    TRACE_FRAME("CDHV::GC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Handlers.size());
}

// The references are taken under the same lock as the copy, so no handler can be removed and
// destroyed in between. The caller owns one reference per element and must pass the vector to
// ReleaseAll on every path.
std::vector<ICaptureDeviceHandler*> CCaptureDeviceHandlersVector::CopyHandlers()
{
    TRACE_FRAME("CDHV::CH");
    CMutualExclusionLock lock(m_Mutex);
    for (ICaptureDeviceHandler* pHandler : m_Handlers)
        pHandler->AddRef();
    return m_Handlers;
}

void CCaptureDeviceHandlersVector::SendDevicesToContext(ICaptureDeviceChannelsHub* pHub,
                                                        CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CDHV::SDTC");
    if (!pHub || !pContext)
        return;
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    // The hub decides per device; only the id is queued on the link here.
    for (ICaptureDeviceHandler* pHandler : handlers)
        if (pHub->BuildDeviceConfigMessageForMonitor(pHandler, pContext))
            pContext->QueueDeviceToSend(pHandler->GetInformationDeviceID());
    ReleaseAll(handlers);
}

void CCaptureDeviceHandlersVector::HandleLocalRecordingStateChange(bool bManual)
{
    TRACE_FRAME("CDHV::HLRSC");
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    for (ICaptureDeviceHandler* pHandler : handlers)
        pHandler->HandleLocalRecordingStateChange(bManual);
    ReleaseAll(handlers);
}

void CCaptureDeviceHandlersVector::DistributeMonitorMessage(ICaptureDeviceChannelsHub* pHub, SMonitorMessage& message,
                                                            bool bFlag)
{
    TRACE_FRAME("CDHV::DMM");
    if (!pHub)
        return;
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    for (ICaptureDeviceHandler* pHandler : handlers)
    {
        // The caller's message is reused for each handler, so afterwards it carries the id of the
        // last one, or its original id when the list is empty.
        message.DeviceID = pHandler->GetInformationDeviceID();
        pHub->DistributeMonitorMessage(message, bFlag);
    }
    ReleaseAll(handlers);
}

void CCaptureDeviceHandlersVector::HandlePacketSendFailure()
{
    TRACE_FRAME("CDHV::HPSF");
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    for (ICaptureDeviceHandler* pHandler : handlers)
        pHandler->HandlePacketSendFailure();
    ReleaseAll(handlers);
}

void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(int32_t iState)
{
    TRACE_FRAME("CDHV::HSFS");
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    for (ICaptureDeviceHandler* pHandler : handlers)
        pHandler->HandleStorageFunctionalState(iState);
    ReleaseAll(handlers);
}

void CCaptureDeviceHandlersVector::AddDevicesSummary(SDevicesSummaryMessage& summary,
                                                     CMessagingConnectionContext* pContext,
                                                     const CAccessPermissionTables* pTables)
{
    TRACE_FRAME("CDHV::ADS");
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    for (ICaptureDeviceHandler* pHandler : handlers)
    {
        CCaptureDeviceStatus status;
        if (!pHandler->GetStatus(status))
            continue;
        // With a link, its own access level counts. Without one, the tables answer for an unlisted
        // user, and without tables too the device is left out.
        const bool bAllowed = pContext ? pContext->HasDeviceAccessLevel(status.DeviceID, ACCESS_AWARE)
                                       : pTables && pTables->IsUnlistedUserAllowed(status.DeviceID, ACCESS_AWARE);
        if (!bAllowed)
            continue;
        CCaptureDeviceConfiguration configuration;
        CCaptureDeviceStatusExtension extension;
        pHandler->GetConfiguration(configuration);
        pHandler->GetStatusExtension(extension);
        status.AppendToDevicesSummary(configuration, extension, summary);
    }
    ReleaseAll(handlers);
}

// Without an array or a positive capacity this only counts. With 5 handlers, a null array gives 5,
// while an array with capacity 3 gets 3 entries and the answer 3.
int32_t CCaptureDeviceHandlersVector::GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("CDHV::GD");
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    int32_t iResult = static_cast<int32_t>(handlers.size());
    if (pEntries && iCapacity > 0)
    {
        iResult = 0;
        for (ICaptureDeviceHandler* pHandler : handlers)
        {
            if (iResult >= iCapacity)
                break;
            SDeviceListEntry& entry = pEntries[iResult++];
            CCaptureDeviceStatus status;
            pHandler->GetStatus(status);
            entry.DeviceID = status.DeviceID;
            entry.Name = status.Name;
            entry.CanSleep = status.CanSleep;
            // The array is the caller's and may hold old values, so the address, traffic and
            // version fields, which are not taken from the handler, are reset.
            entry.RemoteAddress.clear();
            entry.ReceivedBytes = 0;
            entry.SentBytes = 0;
            entry.ReceivedPackets = 0;
            entry.SentPackets = 0;
            entry.ClientVersion = 0;
        }
    }
    ReleaseAll(handlers);
    return iResult;
}

// Reads the local clock and leaves the decision to TestByGlobalTimeAt. A failed read passes 0
// seconds marked invalid, so the 0 is never compared as a real time.
void CCaptureDeviceHandlersVector::TestByGlobalTime(ICaptureDeviceChannelsHub* pHub, IXMLLogger* pLogger,
                                                    int64_t llUtcSeconds, int32_t iSource)
{
    TRACE_FRAME("CDHV::TBGT");
    SDateTime now;
    const bool bRead = GetLocalDateTime(now);
    TestByGlobalTimeAt(pHub, pLogger, llUtcSeconds, iSource, bRead ? now.ToSecondsSince1970() : 0,
                       bRead && now.IsValid());
}

// Compares the server clock with a global time, using the zone of the first handler whose rules
// synchronize by this source. Both sides are local seconds since 1970. Sources other than NTP and
// GPS are ignored.
void CCaptureDeviceHandlersVector::TestByGlobalTimeAt(ICaptureDeviceChannelsHub* pHub, IXMLLogger* pLogger,
                                                      int64_t llUtcSeconds, int32_t iSource,
                                                      int64_t llLocalClockSeconds, bool bLocalClockValid)
{
    TRACE_FRAME("CDHV::TBGTA");
    if (iSource != TIME_SOURCE_NTP && iSource != TIME_SOURCE_GPS)
        return;
    std::vector<ICaptureDeviceHandler*> handlers = CopyHandlers();
    for (ICaptureDeviceHandler* pHandler : handlers)
    {
        CCaptureDeviceRules rules;
        if (!pHandler->GetRules(rules))
            continue;
        const STimeRules& time = rules.GetTimeRules();
        // A device without a zone name, or not synchronizing by this source, is passed over and
        // the next one is tried.
        if (time.ZoneName.empty() || (iSource == TIME_SOURCE_NTP && !time.SynchronizeByNtp) ||
            (iSource == TIME_SOURCE_GPS && !time.SynchronizeByLocation))
            continue;
        // Zone minutes plus an hour for daylight saving, in seconds: ZoneMinutes 60 with ZoneDST
        // gives 120 * 60 = 7200 added to the UTC time.
        const int64_t llNewLocal =
            llUtcSeconds + static_cast<int64_t>(time.ZoneMinutes + (time.ZoneDST ? 60 : 0)) * 60;
        const int64_t llDifference = std::llabs(llLocalClockSeconds - llNewLocal);
        // A difference of 2 seconds leaves the clock alone, 3 sets it. An invalid clock is set
        // whatever the difference.
        if (!bLocalClockValid || llDifference >= CLOCK_TOLERANCE_SECONDS)
        {
            // Without a hub the clock stays as it is, but the warning below can still be logged.
            if (pHub)
                pHub->SetServerLocalTime(llNewLocal);
            if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, bLocalClockValid ? u"Found time difference" : u"Setting insane time");
                if (const char16_t* wszSource = GetTimeSourceName(iSource))
                    AppendParameterElementWText(message, u"Source", wszSource);
                SDateTime newTime;
                std::string strText;
                if (newTime.FromSecondsSince1970(llNewLocal))
                    newTime.ToString(strText);
                AppendParameterElementString(message, u"New-Time", strText);
                // With an invalid clock the old time and the difference mean nothing, so both are
                // left out.
                if (bLocalClockValid)
                {
                    SDateTime oldTime;
                    std::string strOld;
                    if (oldTime.FromSecondsSince1970(llLocalClockSeconds))
                        oldTime.ToString(strOld);
                    AppendParameterElementString(message, u"Old-Time", strOld);
                    char szDuration[100];
                    FormatSecondsDuration(llDifference, szDuration, sizeof(szDuration));
                    AppendParameterElementText(message, u"Difference", szDuration);
                }
                LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
            }
        }
        // The first matching device decides, even when the clock was close enough. The server has
        // one clock, and devices in zones an hour apart would otherwise each set it in turn.
        break;
    }
    ReleaseAll(handlers);
}

void CCaptureDeviceHandlersVector::Clear()
{
    TRACE_FRAME("CDHV::C");
    std::vector<ICaptureDeviceHandler*> handlers;
    {
        CMutualExclusionLock lock(m_Mutex);
        // The swap empties the list in one step under the mutex and moves its references to the
        // local vector, so handlers are released after unlocking.
        handlers.swap(m_Handlers);
        m_iCount.store(0, std::memory_order_release);
    }
    ReleaseAll(handlers);
}
