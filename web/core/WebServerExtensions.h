#pragma once
// Web areas served beside the messaging protocol ("/admin", the device
// interface, "/user", ONVIF) and the registry the hub offers each HTTP
// request to before its own paths.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Sticky.h"
#include "web/core/SessionCookies.h"

#include <cstdint>
#include <string>
#include <vector>

class CMessagingConnectionContext;

// What an extension may do with the link of the current request. Texts are
// borrowed from the link's current request and valid until its next one.
class IWebServerExtContext : public virtual ISticky
{
public:
    virtual bool SendData(const void* pData, int32_t iLength) = 0;
    // The slot the link keeps for the extension bound to this context
    // (created holding null); the extension owns what it stores there.
    virtual void** GetExtensionData() = 0;
    virtual const char* GetMultipartBoundary() = 0;
    virtual int32_t GetContextID() = 0;
    virtual const char* GetHostHeader() = 0;
    virtual const char* GetAuthorizationHeader() = 0;
    // "bytes=first-last" or "bytes=first-" (count 0: to the end); false, both
    // 0, otherwise.
    virtual bool GetRange(uint64_t* pullFirst, uint64_t* pullCount) = 0;
    virtual const char* GetCookieHeader() = 0;
    // The object that continues a long reply as the link drains (not counted).
    virtual void SetHttpUploadAgent(void* pAgent) = 0;
    virtual int32_t GetAvailableWriteQueueLength() = 0;
    // Beyond the link's basics: the request's Origin header (null without a
    // request), whether the link is TLS, and the peer's numeric address.
    virtual const char* GetOriginHeader() = 0;
    virtual bool IsSecureLink() = 0;
    virtual std::string GetRemoteAddress() = 0;
    // Closes the link once what is queued has gone.
    virtual void CloseLink() = 0;
    // A whole reply went out: the link closes if its request asked for it.
    virtual void EndReply() = 0;
};

class IWebServerExtension : public virtual ISticky
{
public:
    // True when the extension answered the request. bSendBody is false for
    // HEAD. The URL is as received, query included.
    virtual bool OnGet(IWebServerExtContext* pContext, const std::string& url, bool bSendBody) = 0;
    // pBody is null when the request had none.
    virtual bool OnPost(IWebServerExtContext* pContext, const std::string& url, const uint8_t* pBody,
                        int32_t iLength) = 0;
    // Whether a body longer than the link takes by itself is wanted.
    virtual bool AllowLargePostContent(IWebServerExtContext*, const std::string&, int64_t) { return false; }
    // The link's data slot of this extension is going away.
    virtual void OnConnectionClosing(void*) {}
    // The link can take more output.
    virtual void PollConnection(IWebServerExtContext*) {}
    // Extensions are asked in ascending rank: administration 0, device
    // interface 1, user area 2, ONVIF 3.
    virtual int32_t GetDispatchRank() const = 0;
};

// The context handed to the extensions for one link: forwards to the link,
// which it keeps alive. Made as AutoDeleteThreadObjectImpl.
class CWebServerExtContextImpl : public IWebServerExtContext
{
public:
    explicit CWebServerExtContextImpl(CMessagingConnectionContext* pConnection);
    ~CWebServerExtContextImpl() override;
    CWebServerExtContextImpl(const CWebServerExtContextImpl&) = delete;
    CWebServerExtContextImpl& operator=(const CWebServerExtContextImpl&) = delete;

    bool SendData(const void* pData, int32_t iLength) override;
    void** GetExtensionData() override;
    const char* GetMultipartBoundary() override;
    int32_t GetContextID() override;
    const char* GetHostHeader() override;
    const char* GetAuthorizationHeader() override;
    bool GetRange(uint64_t* pullFirst, uint64_t* pullCount) override;
    const char* GetCookieHeader() override;
    void SetHttpUploadAgent(void* pAgent) override;
    int32_t GetAvailableWriteQueueLength() override;
    const char* GetOriginHeader() override;
    bool IsSecureLink() override;
    std::string GetRemoteAddress() override;
    void CloseLink() override;
    void EndReply() override;

    void SetBoundExtension(IWebServerExtension* pExtension) { m_pExtension = pExtension; }
    IWebServerExtension* GetBoundExtension() const { return m_pExtension; }
    CMessagingConnectionContext* GetConnection() const { return m_pConnection; }

private:
    CMessagingConnectionContext* m_pConnection; // counted
    IWebServerExtension* m_pExtension = nullptr;
};

// The registered extensions, asked in rank order. The extension that took a
// link's last request is asked first for its next one; the binding is kept
// by the link itself, so nothing here outlives a link.
class CWebServerExtensionsRegistry
{
public:
    CWebServerExtensionsRegistry();
    ~CWebServerExtensionsRegistry();
    CWebServerExtensionsRegistry(const CWebServerExtensionsRegistry&) = delete;
    CWebServerExtensionsRegistry& operator=(const CWebServerExtensionsRegistry&) = delete;

    // Takes a reference; an extension registered twice stays once. Done at
    // start-up before the listeners open.
    void RegisterExtension(IWebServerExtension* pExtension);
    int32_t GetCount();
    void Clear();

    // A new context for the link, with the link's bound extension; counted
    // (the caller releases it).
    CWebServerExtContextImpl* GetContext(CMessagingConnectionContext* pConnection);
    bool DispatchGet(CMessagingConnectionContext* pConnection, const std::string& url, bool bSendBody);
    bool DispatchPost(CMessagingConnectionContext* pConnection, const std::string& url, const uint8_t* pBody,
                      int32_t iLength);
    bool AllowLargePostContent(CMessagingConnectionContext* pConnection, const std::string& url, int64_t llLength);
    void PollConnection(CMessagingConnectionContext* pConnection);
    // The link closed: its binding goes.
    void ReleaseContext(CMessagingConnectionContext* pConnection);

private:
    template <typename TCall>
    bool Offer(CMessagingConnectionContext* pConnection, TCall call);

    std::vector<IWebServerExtension*> m_Extensions; // counted, by rank
    CMutualExclusion m_Mutex;
};
