#pragma once
// The base of server-side (local) devices: the device's records, its hub and
// network provider, and the state its behaviour works on. The behaviour
// itself (commands, PTZ, receivers, rate adaptation, forwarding, modems,
// sleep) comes with the devices' own change; until then a local device keeps
// its records, answers no command and stops cleanly.

#include "devices/CaptureDevices.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Stopwatch.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class IMessagingHub;
class INetworkConnectionsProvider;
class IMediaDataHandler;
class IXMLLogger;

// Told when a device's information changed (the settings store saves).
class IInformationChangedListener
{
public:
    virtual void HandleInformationChanged(ICaptureDeviceHandler* pDevice) = 0;

protected:
    virtual ~IInformationChangedListener() = default;
};

// A concrete device is made as AutoDeleteThreadObjectImpl<Derived>.
class CCaptureDeviceBehaviorBase : public ICaptureDeviceHandler
{
public:
    CCaptureDeviceBehaviorBase();
    ~CCaptureDeviceBehaviorBase() override;
    CCaptureDeviceBehaviorBase(const CCaptureDeviceBehaviorBase&) = delete;
    CCaptureDeviceBehaviorBase& operator=(const CCaptureDeviceBehaviorBase&) = delete;

    // Counted reference on the hub; null drops it.
    void SetProtocolManagement(IMessagingHub* pHub);
    IMessagingHub* GetProtocolManagement() const { return m_pHub; }
    void SetNetworkProvider(INetworkConnectionsProvider* pProvider) { m_pNetworkProvider = pProvider; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetInformationChangedListener(IInformationChangedListener* pListener) { m_pInformationListener = pListener; }
    void SetMediaDataHandler(IMediaDataHandler* pHandler) { m_pMediaDataHandler = pHandler; }
    // The device id follows the configuration's.
    void PrepareDevice(bool bReset);
    bool IsStopping() const { return m_bStopping.load(); }
    int32_t GetMaximalPacketDataSize() const { return m_iMaximalPacketDataSize; }

    int32_t GetDeviceID() override { return m_iDeviceID.load(std::memory_order_acquire); }
    bool HandleCommand(CMessagingConnectionContext* pSender, SCaptureDeviceCommand& command) override;
    void HandleLocalRecordingStateChange(bool bManual) override;
    void HandleStorageFunctionalState(int32_t iState) override;
    void Terminate() override;
    CCaptureDeviceConfiguration* GetCaptureDeviceConfiguration() override { return &m_Configuration; }
    CCaptureDeviceStatus* GetCaptureDeviceStatus() override { return &m_Status; }
    CCaptureDeviceRules* GetCaptureDeviceRules() override { return &m_Rules; }
    CCaptureDeviceStatusExtension* GetCaptureDeviceStatusExtension() override { return &m_StatusExtension; }
    FencesList* GetCaptureDeviceFences() override { return &m_Fences; }
    // Copies under the device's lock.
    bool GetConfiguration(CCaptureDeviceConfiguration& configuration) override;
    bool GetStatus(CCaptureDeviceStatus& status) override;
    bool GetRules(CCaptureDeviceRules& rules) override;
    bool GetStatusExtension(CCaptureDeviceStatusExtension& extension) override;
    bool GetFences(FencesList& fences) override;
    int32_t GetInformationDeviceID() override;

protected:
    CMutualExclusion m_DeviceMutex;
    // Read by lookups on any thread.
    std::atomic<int32_t> m_iDeviceID{0};
    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_StatusExtension;
    FencesList m_Fences;
    IMessagingHub* m_pHub = nullptr;                         // counted
    INetworkConnectionsProvider* m_pNetworkProvider = nullptr;
    IXMLLogger* m_pLogger = nullptr;                         // not counted
    IInformationChangedListener* m_pInformationListener = nullptr;
    IMediaDataHandler* m_pMediaDataHandler = nullptr;
    bool m_bMediaInputStreamsActive = false;
    int32_t m_iMaximalPacketDataSize = 0;
    bool m_bImmediatePublication = true;
    bool m_bModemsEnabled = true;
    double m_dPreviousWaitingRequestsRatio = -1.0;
    int64_t m_llPreviousDelays[2] = {0, 0};
    int32_t m_iFailureCounters[6] = {};
    std::vector<bool> m_EncoderPendingFlags;
    std::vector<int32_t> m_PtzIdleCounters;
    // Alive, rates and storage-check times; the first runs from the start.
    CStopwatch m_AliveStopwatch;
    CStopwatch m_RatesStopwatch;
    CStopwatch m_StorageStopwatch;
    CWaitableEvent m_Event;
    std::atomic<bool> m_bStopping{false};
    std::atomic<int32_t> m_iStorageFunctionalState{0};
};
