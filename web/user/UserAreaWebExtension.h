#pragma once
// The user web area under "/user" and its device image store, which gives
// the address of a device's image for a user. The pages and the images come
// with their own change; until then no path is taken and no device has an
// image.

#include "foundation/WideText.h"
#include "web/core/WebServerExtensions.h"

#include <cstdint>
#include <string>

class IMessagingHub;
class IXMLLogger;

// Installed in the hub at start-up; asked when device information is
// rendered for a monitor.
class IServesUserDeviceImage
{
public:
    // "%s?device=%d&user=%s" in szURL; false when the device has no image.
    virtual bool GetImageURL(int32_t iDeviceID, const WideString& wsUserName, std::string& url) = 0;

protected:
    virtual ~IServesUserDeviceImage() = default;
};

class CUserDeviceImageStore : public IServesUserDeviceImage
{
public:
    void SetFolder(const WideString& wsFolder) { m_wsFolder = wsFolder; }
    const WideString& GetFolder() const { return m_wsFolder; }
    bool GetImageURL(int32_t iDeviceID, const WideString& wsUserName, std::string& url) override;

private:
    WideString m_wsFolder;
};

// Made as AutoDeleteThreadObjectImpl<CUserAreaWebExtension>.
class CUserAreaWebExtension : public IWebServerExtension
{
public:
    CUserAreaWebExtension() = default;
    ~CUserAreaWebExtension() override;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // Counted reference on the hub; null drops it.
    void SetProtocolManagement(IMessagingHub* pHub);
    CUserDeviceImageStore* GetDeviceImageStore() { return &m_ImageStore; }

    bool OnGet(IWebServerExtContext* pContext, const std::string& url, bool bSendBody) override;
    bool OnPost(IWebServerExtContext* pContext, const std::string& url, const uint8_t* pBody,
                int32_t iLength) override;
    int32_t GetDispatchRank() const override { return 2; }

private:
    CUserDeviceImageStore m_ImageStore;
    IXMLLogger* m_pLogger = nullptr;  // not counted
    IMessagingHub* m_pHub = nullptr;  // counted
};
