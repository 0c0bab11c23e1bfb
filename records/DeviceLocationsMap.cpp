/*
 * Keeps the latest fixes of each device in a ring of fixed size and writes the newest ones out as
 * a summary. m_Rings holds the fixes, while m_Index finds a device's position record, which points
 * into m_Rings. Both are used under m_Lock and must change together, and the entries of m_Rings
 * must stay at their addresses while the index refers to them.
 */
#include "records/DeviceLocationsMap.h"

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceStatus.h"

CDeviceLocationsMap::~CDeviceLocationsMap()
{
    TRACE_FRAME("DLM::~DLM");
    Clear();
}

void CDeviceLocationsMap::Clear()
{
    TRACE_FRAME("DLM::Cl");
    // One lock spans both steps, so no other caller finds a position whose fixes are already gone.
    CMutualExclusionLock lock(&m_Lock);
    m_Index.Clear();
    m_Rings.clear();
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
void CDeviceLocationsMap::SetDeviceLocation(const SLocationFix& location, bool& bCreated)
{
    TRACE_FRAME("DLM::SDL");
    // The clock is read before the lock: the lock is held for the ring alone.
    // The coarse clock: its few milliseconds of precision are plenty for a
    // fix's receive time, and the precise read was a fifth of a fix's cost.
    const bool bStampNow = !(location.m_uiFlags & LOCATION_MAP_FLAG_RECEIVE_TIME_SET);
    // When the flag says the receive time is set, the caller's m_ullTime is kept and this 0 is
    // never stored.
    const uint64_t ullNow = bStampNow ? static_cast<uint64_t>(GetCoarseUtcMicrosecondsSince1601()) : 0;
    CMutualExclusionLock lock(&m_Lock);
    SRingPosition* pRing = m_Index.Find(location.m_iDeviceID);
    bCreated = !pRing;
    if (bCreated)
    {
        SRingFixes* pFixes = &m_Rings.try_emplace(location.m_iDeviceID).first->second;
        // Both positions start at -1, meaning no fix yet, so the increment below puts the first
        // fix into slot 0.
        m_Index.Insert(location.m_iDeviceID, SRingPosition{pFixes, -1, -1, 0});
        // Looked up again so that the changes below go to the entry held by the index.
        pRing = m_Index.Find(location.m_iDeviceID);
    }
    SRingPosition& ring = *pRing;
    // Counts all fixes received, not those held, so it goes on past the ring size.
    ++ring.m_iCount;
    if (++ring.m_iNewest >= DEVICE_LOCATION_RING_SIZE)
        ring.m_iNewest = 0;
    SLocationFix& slot = ring.m_pFixes->m_Slots[ring.m_iNewest].m_Fix;
    slot = location;
    if (bStampNow)
        slot.m_ullTime = ullNow;
    // The oldest position moves only when its slot was just overwritten. In a ring of four, fixes
    // one to four fill slots 0 to 3 with the oldest at 0; the fifth lands in slot 0 and the oldest
    // becomes 1. The count test leaves the very first fix out of this.
    if (ring.m_iOldest < 0)
        ring.m_iOldest = ring.m_iNewest;
    else if (ring.m_iOldest == ring.m_iNewest && ring.m_iCount > 1)
        ring.m_iOldest = ring.m_iNewest + 1 >= DEVICE_LOCATION_RING_SIZE ? 0 : ring.m_iNewest + 1;
}

bool CDeviceLocationsMap::GetLastLocation(int32_t iDeviceID, SLocationFix& location)
{
    TRACE_FRAME("DLM::GLL");
    CMutualExclusionLock lock(&m_Lock);
    const SRingPosition* pRing = m_Index.Find(iDeviceID);
    if (!pRing || pRing->m_iNewest < 0)
        return false;
    location = pRing->m_pFixes->m_Slots[pRing->m_iNewest].m_Fix;
    // The flag is set on the caller's copy, not in the ring, and no longer appears once a second
    // fix has arrived.
    if (pRing->m_iCount == 1)
        location.m_uiFlags |= LOCATION_MAP_FLAG_FIRST_FIX;
    return true;
}

bool CDeviceLocationsMap::GetRing(int32_t iDeviceID, SDeviceLocationRing& ring)
{
    TRACE_FRAME("DLM::GR");
    CMutualExclusionLock lock(&m_Lock);
    const SRingPosition* pRing = m_Index.Find(iDeviceID);
    if (!pRing)
        return false;
    ring.Newest = pRing->m_iNewest;
    ring.Oldest = pRing->m_iOldest;
    ring.Count = pRing->m_iCount;
    // Copies all slots, filled or not, under one lock. The caller needs Newest, Oldest and Count
    // to tell which ones hold fixes.
    for (int32_t i = 0; i < DEVICE_LOCATION_RING_SIZE; ++i)
        ring.Fixes[i] = pRing->m_pFixes->m_Slots[i].m_Fix;
    return true;
}

// Both callbacks run while m_Lock is held, so new fixes wait until the summary is done.
void CDeviceLocationsMap::WriteLocationsSummary(const VisibilityCheck& isVisible, const StatusLookup& getStatus,
                                                CXMLElement parent)
{
    TRACE_FRAME("DLM::WLS");
    // Both containers are added before any device is looked at, so they are there even when no
    // device qualifies.
    CXMLElement summary = AddRecordElement(parent, u"kzt:LocationsSummary");
    CXMLElement locations = AddRecordElement(summary, u"kzt:DeviceLocations");
    CMutualExclusionLock lock(&m_Lock);
    char szValue[64];
    for (const auto& [iDeviceID, fixes] : m_Rings)
    {
        const SRingPosition* pRing = m_Index.Find(iDeviceID);
        if (!pRing || pRing->m_iNewest < 0)
            continue;
        // A missing check counts as not visible: without it no device is listed.
        if (!isVisible || !isVisible(iDeviceID))
            continue;
        // A new status for each device, so no name or IMEI carries over from the one before.
        CCaptureDeviceStatus status;
        if (!getStatus || !getStatus(iDeviceID, status))
            continue;
        const SLocationFix& fix = fixes.m_Slots[pRing->m_iNewest].m_Fix;
        CXMLElement location = AddRecordElement(locations, u"kzt:DeviceLocation");
        FormatText(szValue, sizeof(szValue), "%d", iDeviceID);
        location.SetAttributeText(u"kzt:DeviceID", XML_PRODUCT_NAMESPACE, szValue);
        if (!status.Name.empty())
            location.SetAttribute(u"kzt:Name", XML_PRODUCT_NAMESPACE, status.Name);
        if (!status.IMEI.empty())
            location.SetAttribute(u"kzt:IMEI", XML_PRODUCT_NAMESPACE, status.IMEI);
        if (fix.m_uiFlags & LOCATION_MAP_FLAG_POSITION)
        {
            // Six decimals resolve about 0.11 m of latitude.
            FormatText(szValue, sizeof(szValue), "%.6f", fix.m_dLatitude);
            location.SetAttributeText(u"kzt:Latitude", XML_PRODUCT_NAMESPACE, szValue);
            FormatText(szValue, sizeof(szValue), "%.6f", fix.m_dLongitude);
            location.SetAttributeText(u"kzt:Longitude", XML_PRODUCT_NAMESPACE, szValue);
        }
        if (fix.m_uiFlags & LOCATION_MAP_FLAG_HEIGHT)
        {
            FormatText(szValue, sizeof(szValue), "%g", fix.m_dAltitude);
            location.SetAttributeText(u"kzt:Height", XML_PRODUCT_NAMESPACE, szValue);
        }
        // The fix's first value carries the satellite time.
        if ((fix.m_uiFlags & LOCATION_MAP_FLAG_GLOBAL_TIME) && fix.m_uiFirstValue >= 86400)
        {
            // 86400 seconds is one full day after the start of 1970; smaller values leave out both
            // the date and the time.
            SDateTime global;
            global.FromSecondsSince1970(fix.m_uiFirstValue);
            FormatText(szValue, sizeof(szValue), "%04d/%02d/%02d", global.m_iYear, global.m_iMonth, global.m_iDay);
            location.SetAttributeText(u"kzt:GlobalDate", XML_PRODUCT_NAMESPACE, szValue);
            FormatText(szValue, sizeof(szValue), "%02d:%02d:%02d", global.m_iHour, global.m_iMinute,
                       global.m_iSecond);
            location.SetAttributeText(u"kzt:GlobalTime", XML_PRODUCT_NAMESPACE, szValue);
        }
    }
}
