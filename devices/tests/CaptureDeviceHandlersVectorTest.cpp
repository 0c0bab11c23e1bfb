/*
 * Tests a list of capture devices that one thread may search while another adds and removes
 * entries. A device is built with one reference for the test; the vector takes its own on
 * registration, and a lookup can put a further one into a holder pointer. A final Release that
 * returns 0 therefore shows that no reference was left behind. Recording fakes take the place of
 * the hub and the logger, so the message and clock tests can read back what the vector sent.
 */
#include "devices/CaptureDeviceBehavior.h"
#include "devices/CaptureDeviceChannelsMap.h"
#include "devices/CaptureDeviceHandlersVector.h"

#include "documents/XMLDocument.h"
#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "records/MonitorMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Keeps a plain copy of each logged record. Instances live on the stack, so AddRef and Release
// return fixed non-zero counts and nothing here deletes the object.
class CRecordsLogger : public IXMLLogger
{
public:
    struct SRecord
    {
        std::string m_strText;
        std::map<std::string, std::string> m_Parameters;
    };
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_STATUS; }
    // Copies the XML into strings at once, so the document need not outlive the call. The root
    // carries the text and each child one name and value; if a name repeats, the last value wins.
    void LogXML(int, const CXMLDocument* pRecord) override
    {
        SRecord record;
        CXMLElement root = pRecord->GetRoot();
        root.GetAttributeUtf8(u"kzt:Text", record.m_strText);
        for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            std::string strName, strValue;
            child.GetAttributeUtf8(u"kzt:Name", strName);
            child.GetAttributeUtf8(u"kzt:Value", strValue);
            record.m_Parameters[strName] = strValue;
        }
        m_Records.push_back(record);
    }
    std::vector<SRecord> m_Records;
};

// Stores the calls in order instead of acting on them. Vectors, not a last value, let a test tell
// one call from none or two.
class CClockHub : public ICaptureDeviceChannelsHub
{
public:
    void SetServerLocalTime(int64_t llLocalSeconds) override { m_SetTimes.push_back(llLocalSeconds); }
    void DistributeMonitorMessage(SMonitorMessage& message, bool) override { m_DeviceIDs.push_back(message.DeviceID); }
    std::vector<int64_t> m_SetTimes;
    std::vector<int32_t> m_DeviceIDs;
};

// A local device with an id and time rules.
CCaptureDeviceBehaviorBase* NewDevice(int32_t iDeviceID, const char16_t* wszZone = u"", int32_t iMinutes = 0,
                                      bool bDST = false, bool bNTP = true, bool bGPS = false)
{
    auto* pDevice = new AutoDeleteThreadObjectImpl<CCaptureDeviceBehaviorBase>();
    // This reference belongs to the caller, who must release it even after the vector has dropped
    // its own.
    pDevice->AddRef();
    pDevice->GetCaptureDeviceConfiguration()->DeviceID = iDeviceID;
    pDevice->PrepareDevice(true);
    STimeRules& time = pDevice->GetCaptureDeviceRules()->GetTimeRules();
    time.ZoneName = wszZone;
    time.ZoneMinutes = iMinutes;
    time.ZoneDST = bDST;
    time.SynchronizeByNtp = bNTP;
    time.SynchronizeByLocation = bGPS;
    return pDevice;
}

int64_t Seconds(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond)
{
    SDateTime time;
    time.m_iYear = iYear;
    time.m_iMonth = iMonth;
    time.m_iDay = iDay;
    time.m_iHour = iHour;
    time.m_iMinute = iMinute;
    time.m_iSecond = iSecond;
    return time.ToSecondsSince1970();
}
} // namespace

TEST(CaptureDeviceHandlersVector, LookupsHandOutReferencesAndKeepRegistrationOrder)
{
    CCaptureDeviceHandlersVector handlers;
    // Two devices share ID 5 so that a lookup has to choose: the one registered earlier wins until
    // it is removed.
    CCaptureDeviceBehaviorBase* first = NewDevice(5);
    CCaptureDeviceBehaviorBase* second = NewDevice(5);
    CCaptureDeviceBehaviorBase* third = NewDevice(6);
    handlers.AddHandler(first);
    handlers.AddHandler(second);
    handlers.AddHandler(third);
    ICaptureDeviceHandler* pHolder = nullptr;
    EXPECT_EQ(handlers.FindDevice(5, &pHolder), static_cast<ICaptureDeviceHandler*>(first));
    EXPECT_EQ(first->AddRef(), 4); // creator, vector, holder, probe
    first->Release();
    EXPECT_TRUE(handlers.ContainsDevice(6));
    EXPECT_FALSE(handlers.ContainsDevice(7));
    // A null buffer of size 0 asks for the total, 3; a buffer of two entries gets the first two
    // devices and returns 2.
    EXPECT_EQ(handlers.GetDevices(nullptr, 0), 3);
    SDeviceListEntry entries[2];
    // Filled beforehand so that the check for an empty address proves GetDevices overwrote the
    // entry.
    entries[0].RemoteAddress = "x";
    EXPECT_EQ(handlers.GetDevices(entries, 2), 2);
    EXPECT_EQ(entries[1].DeviceID, 5);
    EXPECT_EQ(entries[0].RemoteAddress, "");

    EXPECT_TRUE(handlers.RemoveCaptureDeviceHandler(first));
    EXPECT_FALSE(handlers.RemoveCaptureDeviceHandler(first));
    // The holder still owns the removed first device here. Storing the second one gives that
    // reference back, which the Release loop at the end confirms.
    EXPECT_EQ(handlers.FindDevice(5, &pHolder), static_cast<ICaptureDeviceHandler*>(second));
    EXPECT_EQ(handlers.GetFirst(nullptr), static_cast<ICaptureDeviceHandler*>(second));
    CClockHub hub;
    SMonitorMessage message;
    // One call sends the message once per remaining device, with that device's ID filled in, in
    // registration order.
    handlers.DistributeMonitorMessage(&hub, message, false);
    EXPECT_EQ(hub.m_DeviceIDs, (std::vector<int32_t>{5, 6}));
    // The holder and the vector must both let go before the loop below, or the creator's Release
    // would not return 0.
    pHolder->Release();
    handlers.Clear();
    for (CCaptureDeviceBehaviorBase* p : {first, second, third})
        EXPECT_EQ(p->Release(), 0);
}

TEST(CaptureDeviceHandlersVector, GlobalTimeSetsTheClockByTheFirstAcceptingDevice)
{
    // The expected local time is UTC plus the zone minutes plus an hour for DST: UTC + 3600 for
    // device 2, UTC + 7200 + 3600 for device 3. A clock at UTC + 3602 is 2 s off and stays; one at
    // UTC + 3597 is 3 s off and is set to UTC + 3600.
    const int64_t UTC = Seconds(2026, 12, 17, 12, 0, 0);
    struct SCase
    {
        const char* szName;
        int32_t iSource;
        int64_t llLocalClock;
        // When false, the clock is set even if it already shows the expected time, as the third
        // row does.
        bool bValid;
        bool bSet;
        int64_t llNewLocal;
        const char* szLog;
    };
    // Device 1: empty zone (skipped). Device 2: +60 min, NTP only. Device 3:
    // +120 min with DST, NTP and GPS.
    const SCase cases[] = {
        {"2 s off: clock left alone", 1, UTC + 3600 + 2, true, false, 0, nullptr},
        {"3 s off: clock set by device 2", 1, UTC + 3600 - 3, true, true, UTC + 3600, "Found time difference"},
        {"invalid clock: set whatever the difference", 1, UTC + 3600, false, true, UTC + 3600, "Setting insane time"},
        {"GPS: device 3 decides, +120 and DST", 2, UTC, true, true, UTC + 3 * 3600, "Found time difference"},
        {"source 0 does nothing", 0, 0, false, false, 0, nullptr},
        {"source 3 does nothing", 3, 0, false, false, 0, nullptr},
    };
    CCaptureDeviceHandlersVector handlers;
    // Order matters: devices 2 and 3 both accept NTP, so the earlier one decides for source 1.
    // Device 2 does not accept GPS, so source 2 falls through to device 3.
    CCaptureDeviceBehaviorBase* devices[] = {NewDevice(1), NewDevice(2, u"CET", 60, false, true, false),
                                             NewDevice(3, u"EET", 120, true, true, true)};
    for (CCaptureDeviceBehaviorBase* p : devices)
        handlers.AddHandler(p);
    for (const SCase& row : cases)
    {
        CClockHub hub;
        CRecordsLogger logger;
        handlers.TestByGlobalTimeAt(&hub, &logger, UTC, row.iSource, row.llLocalClock, row.bValid);
        EXPECT_EQ(hub.m_SetTimes, row.bSet ? std::vector<int64_t>{row.llNewLocal} : std::vector<int64_t>{})
            << row.szName;
        // ASSERT rather than EXPECT, because the code below reads element 0.
        ASSERT_EQ(logger.m_Records.size(), row.szLog ? 1u : 0u) << row.szName;
        if (!row.szLog)
            continue;
        const CRecordsLogger::SRecord& record = logger.m_Records[0];
        EXPECT_EQ(record.m_strText, row.szLog) << row.szName;
        EXPECT_EQ(record.m_Parameters.at("Source"), row.iSource == 1 ? "NTP" : "GPS") << row.szName;
        SDateTime expected;
        expected.FromSecondsSince1970(row.llNewLocal);
        std::string strExpected;
        expected.ToString(strExpected);
        EXPECT_EQ(record.m_Parameters.at("New-Time"), strExpected) << row.szName;
        // An old time and a difference are logged only if the old clock was valid.
        EXPECT_EQ(record.m_Parameters.count("Old-Time"), row.bValid ? 1u : 0u) << row.szName;
        EXPECT_EQ(record.m_Parameters.count("Difference"), row.bValid ? 1u : 0u) << row.szName;
    }
    // A local clock in 2012 is not valid.
    SDateTime old;
    old.FromSecondsSince1970(Seconds(2012, 5, 1, 0, 0, 0));
    EXPECT_FALSE(old.IsValid());
    handlers.Clear();
    for (CCaptureDeviceBehaviorBase* p : devices)
        EXPECT_EQ(p->Release(), 0);
}

TEST(CaptureDeviceHandlersVector, RegistrationWhileOthersWalkAndLookUp)
{
    CCaptureDeviceHandlersVector handlers;
    std::atomic<bool> bStop{false};
    std::thread walker([&] {
        // One holder serves all lookups. Its reference keeps the found device alive during
        // GetStatus even if the main thread removes it from the vector meanwhile.
        ICaptureDeviceHandler* pHolder = nullptr;
        while (!bStop)
        {
            if (handlers.FindDevice(2, &pHolder))
            {
                CCaptureDeviceStatus status;
                pHolder->GetStatus(status);
            }
            handlers.HandleStorageFunctionalState(1);
            handlers.GetDevices(nullptr, 0);
        }
        if (pHolder)
            pHolder->Release();
    });
    for (int i = 0; i < 300; ++i)
    {
        CCaptureDeviceBehaviorBase* pDevice = NewDevice(1 + i % 3);
        handlers.AddHandler(pDevice);
        // From here on the vector's reference keeps the device alive, so a later removal may
        // destroy it. That is why pFirst takes a reference before the removal below.
        pDevice->Release();
        if (i % 2)
        {
            ICaptureDeviceHandler* pFirst = nullptr;
            if (handlers.GetFirst(&pFirst))
            {
                handlers.RemoveCaptureDeviceHandler(pFirst);
                pFirst->Release();
            }
        }
    }
    bStop = true;
    walker.join();
    // 300 devices were added and one was removed on each of the 150 odd passes, which leaves 150.
    EXPECT_EQ(handlers.GetCount(), 150);
    handlers.Clear();
}
