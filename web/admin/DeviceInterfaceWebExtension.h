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

    bool HandleGet(IWebServerExtContext* pContext, const std::string& path, bool bSendData) override;
    bool HandlePost(IWebServerExtContext* pContext, const std::string& path, const std::string& body) override;
    bool AllowLargePostBody(const std::string& path, int64_t llLength) override;
    void HandleConnectionClosing(IWebServerExtContext* pContext) override;
    void PollConnection(IWebServerExtContext* pContext) override;

private:
    std::string m_strPrefix;
};
