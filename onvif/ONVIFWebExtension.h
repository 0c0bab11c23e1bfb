#pragma once
// Shows every capture device as an ONVIF camera: WS-Discovery on the
// multicast group and SOAP services under "/onvif/device_" and the device id.
// Discovery and the services come with their own change; until then Start
// opens nothing and no path is taken.

#include "messaging/handlers/MonitorHandler.h"
#include "web/core/WebServerExtensions.h"

#include <string>

class INetworkConnectionsProvider;
class IXMLLogger;

// Made as AutoDeleteThreadObjectImpl<CONVIFWebExtension>.
class CONVIFWebExtension : public IWebServerExtension, public CMonitorBehaviorBase
{
public:
    CONVIFWebExtension() = default;

    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // Opens the discovery listener and sender; false when they could not be
    // opened (nothing is opened in this build).
    bool Start();
    // Closes and releases the discovery listener and sender.
    void Stop();

    bool OnGet(IWebServerExtContext* pContext, const std::string& url, bool bSendBody) override;
    bool OnPost(IWebServerExtContext* pContext, const std::string& url, const uint8_t* pBody,
                int32_t iLength) override;
    int32_t GetDispatchRank() const override { return 3; }

private:
    INetworkConnectionsProvider* m_pProvider = nullptr; // process-wide
    IXMLLogger* m_pLogger = nullptr;                    // not counted
};
