#pragma once
// The server's own (local) devices in registration order, each entry holding
// a reference. The vector is guarded by its own lock; lookups hand out
// counted references and walks call the handlers on a snapshot, with no
// lock of the vector held.

#include "devices/DeviceInformation.h"
#include "foundation/MutualExclusion.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CAccessPermissionTables;
class CMessagingConnectionContext;
class ICaptureDeviceChannelsHub;
class IXMLLogger;
struct SDeviceListEntry;
struct SDevicesSummaryMessage;
struct SMonitorMessage;

class CCaptureDeviceHandlersVector
{
public:
    CCaptureDeviceHandlersVector() = default;
    ~CCaptureDeviceHandlersVector();
    CCaptureDeviceHandlersVector(const CCaptureDeviceHandlersVector&) = delete;
    CCaptureDeviceHandlersVector& operator=(const CCaptureDeviceHandlersVector&) = delete;

    // Takes a reference and appends.
    void AddHandler(ICaptureDeviceHandler* pHandler);
    void Add(ICaptureDeviceHandler* pHandler) { AddHandler(pHandler); }
    // Removes the first entry of the handler and releases it; false when
    // absent.
    bool RemoveCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
    // The first registered handler of the id (GetDeviceID: the configuration's
    // id as the device was prepared); *ppHolder takes a reference on it
    // (releasing what it held). Absent: null, holder untouched.
    ICaptureDeviceHandler* FindDevice(int32_t iDeviceID, ICaptureDeviceHandler** ppHolder);
    // Asked for each packet a device sends; most servers have no handlers,
    // and then the answer is the count's alone, without a call.
    bool ContainsDevice(int32_t iDeviceID)
    {
        return m_iCount.load(std::memory_order_acquire) != 0 && FindDevice(iDeviceID, nullptr) != nullptr;
    }
    // The first handler, held as above; null when empty.
    ICaptureDeviceHandler* GetFirst(ICaptureDeviceHandler** ppHolder);
    int32_t GetCount();
    // The handlers with a reference each; the caller releases them.
    std::vector<ICaptureDeviceHandler*> CopyHandlers();

    // For each handler the hub accepts: queue its device to the link.
    void SendDevicesToContext(ICaptureDeviceChannelsHub* pHub, CMessagingConnectionContext* pContext);
    void HandleLocalRecordingStateChange(bool bManual);
    // Each handler's status device id goes into the message, which the hub
    // distributes.
    void DistributeMonitorMessage(ICaptureDeviceChannelsHub* pHub, SMonitorMessage& message, bool bFlag);
    void HandlePacketSendFailure();
    void HandleStorageFunctionalState(int32_t iState);
    void AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnectionContext* pContext,
                           const CAccessPermissionTables* pTables);
    // Null array or 0 capacity: the number of handlers.
    int32_t GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity);
    // A trusted global time (source 1 NTP, 2 GPS) against the local clock,
    // by the time rules of the first handler that takes the source. The
    // second form is given the local clock (tests).
    void TestByGlobalTime(ICaptureDeviceChannelsHub* pHub, IXMLLogger* pLogger, int64_t llUtcSeconds, int32_t iSource);
    void TestByGlobalTimeAt(ICaptureDeviceChannelsHub* pHub, IXMLLogger* pLogger, int64_t llUtcSeconds, int32_t iSource,
                            int64_t llLocalClockSeconds, bool bLocalClockValid);
    void Clear();

private:
    std::vector<ICaptureDeviceHandler*> m_Handlers; // counted
    CMutualExclusion m_Mutex;
    // m_Handlers' size, written under m_Mutex: a server without handlers of
    // its own answers each device packet's search without the lock.
    std::atomic<int32_t> m_iCount{0};
};
