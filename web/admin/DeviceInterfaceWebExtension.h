#pragma once
// Forwards web requests under "/DeviceInterface/" to a device's own web
// interface and writes the device's answer back to the waiting HTTP link.
// The forwarding comes with its own change; until then no path is taken.

#include "messaging/handlers/MonitorHandler.h"
#include "web/core/WebServerExtensions.h"

#include <string>

// Made as AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>.
class CDeviceInterfaceWebExtension : public IWebServerExtension, public CMonitorBehaviorBase
{
public:
    explicit CDeviceInterfaceWebExtension(const char* szPrefix = "/DeviceInterface/") : m_strPrefix(szPrefix) {}

    const std::string& GetPrefix() const { return m_strPrefix; }

    bool OnGet(IWebServerExtContext* pContext, const std::string& url, bool bSendBody) override;
    bool OnPost(IWebServerExtContext* pContext, const std::string& url, const uint8_t* pBody,
                int32_t iLength) override;
    int32_t GetDispatchRank() const override { return 1; }

private:
    std::string m_strPrefix;
};
