#pragma once
// What every device answers about itself, connected (a device channel) or
// server-side (a local device handler): its records, read as copies. The
// records of a connected device are replaced by the thread that reads its
// link while others read them, so a holder hands out copies made under its
// own lock; the pointer forms are for holders whose records no other thread
// replaces (test fakes) and answer null by default.

#include "foundation/Sticky.h"
#include "records/CaptureDeviceCommand.h"
#include "records/Geofences.h"

#include <cstdint>

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceRules;
class CCaptureDeviceStatusExtension;
class CMessagingConnectionContext;

// The information blocks of one device. Each copy form answers false, and
// leaves its output untouched, when the device has no such record.
class IHasCaptureDeviceInformation : public virtual ISticky
{
public:
    virtual bool GetConfiguration(CCaptureDeviceConfiguration& configuration);
    virtual bool GetStatus(CCaptureDeviceStatus& status);
    virtual bool GetRules(CCaptureDeviceRules& rules);
    virtual bool GetStatusExtension(CCaptureDeviceStatusExtension& extension);
    virtual bool GetFences(FencesList& fences);
    // The device id of the status (the configuration's for a device channel,
    // which keeps both equal); 0 when unknown.
    virtual int32_t GetInformationDeviceID();

    // Only for holders whose records stay put while the caller reads them.
    virtual CCaptureDeviceConfiguration* GetCaptureDeviceConfiguration() { return nullptr; }
    virtual CCaptureDeviceStatus* GetCaptureDeviceStatus() { return nullptr; }
    virtual CCaptureDeviceRules* GetCaptureDeviceRules() { return nullptr; }
    virtual CCaptureDeviceStatusExtension* GetCaptureDeviceStatusExtension() { return nullptr; }
    virtual FencesList* GetCaptureDeviceFences() { return nullptr; }

protected:
    virtual ~IHasCaptureDeviceInformation() = default;
};

// A server-side (local) device.
class ICaptureDeviceHandler : public IHasCaptureDeviceInformation
{
public:
    virtual int32_t GetDeviceID() = 0;
    virtual bool HandleCommand(CMessagingConnectionContext* pSender, SCaptureDeviceCommand& command) = 0;
    virtual void HandleLocalRecordingStateChange(bool bManual) = 0;
    virtual void HandleStorageFunctionalState(int32_t iState) = 0;
    // Counts a data packet that could not be sent to a monitor.
    virtual void HandlePacketSendFailure() {}
    // A channel's encoder (0 the live one, 1 the recording one) gained its
    // first viewer of a group on a running stream, or lost its last one.
    virtual void HandleStreamDemand(int32_t /*iChannelType*/, int32_t /*iChannelIndex*/, int32_t /*iMediaStream*/,
                                    bool /*bStarted*/)
    {
    }
    virtual void Terminate() = 0;
};
