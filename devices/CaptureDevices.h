#pragma once
// The capture-device side as the hub uses it: the map of connected (remote)
// devices by id, the list of server-side devices, the queue of commands for
// devices reachable only by push messages, and the interfaces of a device's
// information and of a server-side device. The devices' own behaviour comes
// with their change; until then the hub's collections are empty and their
// operations answer what an empty collection answers.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "records/CaptureDeviceCommand.h"
#include "records/Geofences.h"

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

class IMessagingHub;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceRules;
class CCaptureDeviceStatusExtension;
class IXMLLogger;
class CMessagingConnectionContext;
class IIncomingCommandSender;
struct SDeviceListEntry;

// The information blocks of one device, in this order: configuration,
// status, rules, status extension, fences. Null when the device has none.
class IHasCaptureDeviceInformation
{
public:
    virtual CCaptureDeviceConfiguration* GetCaptureDeviceConfiguration() = 0;
    virtual CCaptureDeviceStatus* GetCaptureDeviceStatus() = 0;
    virtual CCaptureDeviceRules* GetCaptureDeviceRules() = 0;
    virtual CCaptureDeviceStatusExtension* GetCaptureDeviceStatusExtension() = 0;
    virtual FencesList* GetCaptureDeviceFences() = 0;

protected:
    virtual ~IHasCaptureDeviceInformation() = default;
};

// A server-side (local) device.
class ICaptureDeviceHandler : public virtual ISticky, public IHasCaptureDeviceInformation
{
public:
    virtual int32_t GetDeviceID() = 0;
    virtual bool HandleCommand(CMessagingConnectionContext* pSender, SCaptureDeviceCommand& command) = 0;
    virtual void HandleLocalRecordingStateChange(bool bManual) = 0;
    virtual void HandleStorageFunctionalState(int32_t iState) = 0;
    virtual void Terminate() = 0;
};

// One connected (remote) device; reference counted.
class CCaptureDeviceChannel : public virtual ISticky, public IHasCaptureDeviceInformation
{
public:
    CCaptureDeviceChannel() = default;
    int32_t GetDeviceID() const { return m_iDeviceID; }
    CCaptureDeviceConfiguration* GetCaptureDeviceConfiguration() override { return nullptr; }
    CCaptureDeviceStatus* GetCaptureDeviceStatus() override { return nullptr; }
    CCaptureDeviceRules* GetCaptureDeviceRules() override { return nullptr; }
    CCaptureDeviceStatusExtension* GetCaptureDeviceStatusExtension() override { return nullptr; }
    FencesList* GetCaptureDeviceFences() override { return nullptr; }

protected:
    int32_t m_iDeviceID = 0;
};

class CCaptureDeviceChannelsMap
{
public:
    explicit CCaptureDeviceChannelsMap(IMessagingHub* pHub) : m_pHub(pHub) {}
    CCaptureDeviceChannelsMap(const CCaptureDeviceChannelsMap&) = delete;
    CCaptureDeviceChannelsMap& operator=(const CCaptureDeviceChannelsMap&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // The channel with a reference, or null.
    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID);
    bool ContainsDevice(int32_t iDeviceID);
    void HandleOneSecondPeriod();
    void HandleDateChange();
    int32_t GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity);
    int32_t SearchDevices(const std::set<int32_t>& ids, SDeviceListEntry* pEntries, int32_t iCapacity);

private:
    IMessagingHub* m_pHub;
    IXMLLogger* m_pLogger = nullptr; // not counted: the hub's
    CMutualExclusion m_Mutex;
};

// Server-side devices in registration order; each entry holds a reference.
class CCaptureDeviceHandlersVector
{
public:
    CCaptureDeviceHandlersVector() = default;
    ~CCaptureDeviceHandlersVector();
    CCaptureDeviceHandlersVector(const CCaptureDeviceHandlersVector&) = delete;
    CCaptureDeviceHandlersVector& operator=(const CCaptureDeviceHandlersVector&) = delete;

    void Add(ICaptureDeviceHandler* pHandler);
    ICaptureDeviceHandler* FindDevice(int32_t iDeviceID);
    bool ContainsDevice(int32_t iDeviceID);
    bool RemoveCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
    void Clear();
    int32_t GetCount();
    void HandleLocalRecordingStateChange(bool bManual);
    void HandleStorageFunctionalState(int32_t iState);
    int32_t GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity);

private:
    std::vector<ICaptureDeviceHandler*> m_Handlers; // counted
    CMutualExclusion m_Mutex;
};

// Commands waiting for devices that only push messages reach. Each queued
// command keeps a reference on its sender's link.
class CDeviceCommandQueue
{
public:
    CDeviceCommandQueue() = default;
    ~CDeviceCommandQueue();
    CDeviceCommandQueue(const CDeviceCommandQueue&) = delete;
    CDeviceCommandQueue& operator=(const CDeviceCommandQueue&) = delete;

    // 1 when the queue was empty before: the caller then schedules the task
    // that works the queue; 0 otherwise.
    int32_t Enqueue(const SCaptureDeviceCommand& command, ISticky* pSender);
    // False when empty; *ppSender receives the sender's reference.
    bool Dequeue(SCaptureDeviceCommand& command, ISticky** ppSender);
    void RemoveCommandsWithContext(ISticky* pSender);
    void Clear();
    int32_t GetCount();

private:
    struct SQueuedCommand
    {
        SCaptureDeviceCommand m_Command;
        ISticky* m_pSender = nullptr; // counted
    };
    std::deque<SQueuedCommand> m_Queue;
    CMutualExclusion m_Mutex;
};
