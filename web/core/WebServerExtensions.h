#pragma once
// Web areas served beside the messaging protocol ("/admin", "/user", the
// device interface, ONVIF) and the registry the hub asks for each request.
// The request paths and the per-connection contexts come with their own
// change; until then the registry only keeps the extensions in order.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

#include <cstdint>
#include <string>
#include <vector>

class IScheduler;
class IFileUploadAgent;

// One HTTP link as an extension sees it.
class IWebServerExtContext : public virtual ISticky
{
public:
    virtual int32_t SendBytes(const void* pData, int32_t iLength) = 0;
    virtual bool GetQueryText(std::string& text) = 0;
    virtual bool GetQueryParameter(const char* szName, std::string& value) = 0;
    virtual int64_t GetValue() = 0;
    virtual bool GetHost(std::string& host) = 0;
    virtual bool GetAuthorization(std::string& authorization) = 0;
    virtual bool GetRange(int64_t* pllPosition, int64_t* pllSize) = 0;
    virtual bool GetCookie(std::string& cookie) = 0;
    virtual void SetValue(IFileUploadAgent* pAgent) = 0;
    virtual int32_t GetWriteQueueSpace() = 0;
};

class IWebServerExtension : public virtual ISticky
{
public:
    virtual bool HandleGet(IWebServerExtContext* pContext, const std::string& path, bool bSendData) = 0;
    virtual bool HandlePost(IWebServerExtContext* pContext, const std::string& path, const std::string& body) = 0;
    virtual bool AllowLargePostBody(const std::string& path, int64_t llLength) = 0;
    virtual void HandleConnectionClosing(IWebServerExtContext* pContext) = 0;
    virtual void PollConnection(IWebServerExtContext* pContext) = 0;
};

class CWebServerExtensionsRegistry
{
public:
    CWebServerExtensionsRegistry() = default;
    ~CWebServerExtensionsRegistry();
    CWebServerExtensionsRegistry(const CWebServerExtensionsRegistry&) = delete;
    CWebServerExtensionsRegistry& operator=(const CWebServerExtensionsRegistry&) = delete;

    // Takes a reference; an extension registered twice stays once.
    void RegisterExtension(IWebServerExtension* pExtension);
    int32_t GetCount();
    void Clear();

private:
    std::vector<IWebServerExtension*> m_Extensions; // counted
    CMutualExclusion m_Mutex;
};

// Viewer sessions by cookie.
class CUserSessionCookiesMap
{
public:
    CUserSessionCookiesMap() = default;
    CUserSessionCookiesMap(const CUserSessionCookiesMap&) = delete;
    CUserSessionCookiesMap& operator=(const CUserSessionCookiesMap&) = delete;

    // Takes the map's clean-up task off the scheduler.
    void StopTasks(IScheduler* pScheduler);
};
