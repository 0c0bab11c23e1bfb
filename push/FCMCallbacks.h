#pragma once
// What the push-messaging objects tell their owner, the hub: a data message
// or an unreachable token from the push service, and a push-only device that
// was dropped.

#include <cstdint>
#include <string>

class CJSONObjectPtr;

class IFCMAppCallback
{
public:
    virtual void HandleFCMMessageFromDevice(const std::string& applicationName, const std::string& token,
                                            CJSONObjectPtr& data) = 0;
    virtual void HandleFCMDeviceUnreachable(const std::string& applicationName, const std::string& token) = 0;

protected:
    virtual ~IFCMAppCallback() = default;
};

class IFCMDevicesCallback
{
public:
    virtual void HandleFCMDeviceRemoved(int32_t iDeviceID, const std::string& reason) = 0;

protected:
    virtual ~IFCMDevicesCallback() = default;
};
