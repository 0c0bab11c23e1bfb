/*
 * Offers the web requests of a connection to registered extensions and remembers on the connection
 * which one took the last. A dispatch wraps the connection in a short-lived, reference-counted
 * context, asks the bound extension first, then the whole list by rank, and stores the taker as
 * the new binding. Extensions reach the link through that context, whose methods tolerate a null
 * connection. Polling goes to the bound extension alone, and data slots are closed through a
 * callback the registry installs.
 */
#include "web/core/WebServerExtensions.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <algorithm>

namespace
{
// The link's data slot of an extension goes with the link.
void CloseExtensionSlot(const void* pExtension, void* pData)
{
    TRACE_FRAME("WSER::CES");
    // The key has to be cast back to the very type it had when it became a void pointer;
    // GetExtensionData casts to the same interface for this reason.
    const_cast<IWebServerExtension*>(static_cast<const IWebServerExtension*>(pExtension))->OnConnectionClosing(pData);
}
} // namespace

// ---- CWebServerExtContextImpl ----

CWebServerExtContextImpl::CWebServerExtContextImpl(CMessagingConnectionContext* pConnection)
    : m_pConnection(pConnection)
{
    TRACE_FRAME("WSECI::WSECI");
    // Holds the connection until the destructor's Release, so it cannot go away while an extension
    // is using the context.
    if (m_pConnection)
        m_pConnection->AddRef();
}

CWebServerExtContextImpl::~CWebServerExtContextImpl()
{
    TRACE_FRAME("WSECI::~WSECI");
    if (m_pConnection)
        m_pConnection->Release();
}

bool CWebServerExtContextImpl::SendData(const void* pData, int32_t iLength)
{
    TRACE_FRAME("WSECI::SD");
    return m_pConnection && m_pConnection->SendMessage(pData, iLength, nullptr);
}

void** CWebServerExtContextImpl::GetExtensionData()
{
    TRACE_FRAME("WSECI::GED");
    // Slots are kept per connection and extension, so without a bound extension there is no key to
    // look one up.
    if (!m_pConnection || !m_pExtension)
        return nullptr;
    return m_pConnection->GetExtensionSlot(static_cast<const IWebServerExtension*>(m_pExtension), true);
}

const char* CWebServerExtContextImpl::GetMultipartBoundary()
{
    TRACE_FRAME("WSECI::GMB");
    return m_pConnection ? m_pConnection->GetHTTPMultipartBoundary() : nullptr;
}

int32_t CWebServerExtContextImpl::GetContextID()
{
    TRACE_FRAME("WSECI::GCID");
    return m_pConnection ? m_pConnection->m_iSetID : 0;
}

const char* CWebServerExtContextImpl::GetHostHeader()
{
    TRACE_FRAME("WSECI::GHH");
    return m_pConnection ? m_pConnection->GetHTTPHostHeader() : nullptr;
}

const char* CWebServerExtContextImpl::GetAuthorizationHeader()
{
    TRACE_FRAME("WSECI::GAH");
    return m_pConnection ? m_pConnection->GetHTTPAuthorizationHeader() : nullptr;
}

bool CWebServerExtContextImpl::GetRange(uint64_t* pullFirst, uint64_t* pullCount)
{
    TRACE_FRAME("WSECI::GR");
    if (!m_pConnection)
    {
        *pullFirst = *pullCount = 0;
        return false;
    }
    return m_pConnection->ParseHTTPRangeRequest(pullFirst, pullCount);
}

const char* CWebServerExtContextImpl::GetCookieHeader()
{
    TRACE_FRAME("WSECI::GCH");
    return m_pConnection ? m_pConnection->GetHTTPCookieHeader() : nullptr;
}

void CWebServerExtContextImpl::SetHttpUploadAgent(void* pAgent)
{
    TRACE_FRAME("WSECI::SHUA");
    if (m_pConnection)
        m_pConnection->m_pHttpUploadAgent = pAgent;
}

int32_t CWebServerExtContextImpl::GetAvailableWriteQueueLength()
{
    TRACE_FRAME("WSECI::GAWQL");
    return m_pConnection ? m_pConnection->GetAvailableRawWriteQueueLength() : 0;
}

const char* CWebServerExtContextImpl::GetOriginHeader()
{
    TRACE_FRAME("WSECI::GOH");
    return m_pConnection ? m_pConnection->GetHTTPOriginHeader() : nullptr;
}

bool CWebServerExtContextImpl::IsSecureLink()
{
    TRACE_FRAME("WSECI::ISL");
    return m_pConnection && m_pConnection->IsSecureLink();
}

std::string CWebServerExtContextImpl::GetRemoteAddress()
{
    TRACE_FRAME("WSECI::GRA");
    return m_pConnection ? m_pConnection->m_szReliableAddress : std::string();
}

void CWebServerExtContextImpl::CloseLink()
{
    TRACE_FRAME("WSECI::CL");
    if (m_pConnection)
        m_pConnection->Disconnect();
}

void CWebServerExtContextImpl::EndReply()
{
    TRACE_FRAME("WSECI::ER");
    if (m_pConnection)
        m_pConnection->EndHTTPReply();
}

// ---- CWebServerExtensionsRegistry ----

CWebServerExtensionsRegistry::CWebServerExtensionsRegistry()
{
    TRACE_FRAME("WSER::WSER");
    CMessagingConnectionContext::SetExtensionSlotClosing(&CloseExtensionSlot);
}

CWebServerExtensionsRegistry::~CWebServerExtensionsRegistry()
{
    TRACE_FRAME("WSER::~WSER");
    Clear();
}

void CWebServerExtensionsRegistry::RegisterExtension(IWebServerExtension* pExtension)
{
    TRACE_FRAME("WSER::RE");
    if (!pExtension)
        return;
    CMutualExclusionLock lock(m_Mutex);
    if (std::find(m_Extensions.begin(), m_Extensions.end(), pExtension) != m_Extensions.end())
        return;
    // The registry's own reference, given back by Clear; the duplicate check above keeps it to one
    // per extension.
    pExtension->AddRef();
    // Stable: extensions of one rank keep their registration order.
    auto it = std::upper_bound(m_Extensions.begin(), m_Extensions.end(), pExtension,
                               [](const IWebServerExtension* pA, const IWebServerExtension* pB)
                               { return pA->GetDispatchRank() < pB->GetDispatchRank(); });
    // The position is that of the first entry with a higher rank: into ranks 10, 20, 30 a new 20
    // goes at index 2, behind the existing 20. The search relies on a sorted list, so a rank must
    // not change after registration.
    m_Extensions.insert(it, pExtension);
}

int32_t CWebServerExtensionsRegistry::GetCount()
{
    TRACE_FRAME("WSER::GC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Extensions.size());
}

void CWebServerExtensionsRegistry::Clear()
{
    TRACE_FRAME("WSER::C");
    std::vector<IWebServerExtension*> extensions;
    {
        CMutualExclusionLock lock(m_Mutex);
        // The list is taken out under the lock and released outside it, so an extension destroyed
        // by Release may call the registry without meeting a held mutex.
        extensions.swap(m_Extensions);
    }
    for (IWebServerExtension* pExtension : extensions)
        pExtension->Release();
}

// The returned context carries one reference that the caller must release; a null connection gives
// null.
CWebServerExtContextImpl* CWebServerExtensionsRegistry::GetContext(CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("WSER::GCtx");
    if (!pConnection)
        return nullptr;
    auto* pContext = new AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>(pConnection);
    pContext->AddRef();
    pContext->SetBoundExtension(static_cast<IWebServerExtension*>(pConnection->m_pBoundWebExtension));
    return pContext;
}

// Asks extensions in turn until one call returns true; the taker becomes the new binding, or null
// when all decline. A bound extension that declines is asked a second time when the list reaches
// it, so a declining handler must tolerate repetition.
template <typename TCall>
bool CWebServerExtensionsRegistry::Offer(CMessagingConnectionContext* pConnection, TCall call)
{
    TRACE_FRAME("WSER::O");
    CWebServerExtContextImpl* pContext = GetContext(pConnection);
    if (!pContext)
        return false;
    bool bTaken = false;
    IWebServerExtension* pBound = pContext->GetBoundExtension();
    if (pBound && call(pBound, pContext))
        bTaken = true;
    if (!bTaken)
    {
        std::vector<IWebServerExtension*> extensions;
        {
            CMutualExclusionLock lock(m_Mutex);
            // Copied so that the calls below run without the mutex and may themselves use the
            // registry.
            extensions = m_Extensions;
        }
        pBound = nullptr;
        for (IWebServerExtension* pExtension : extensions)
        {
            // Rebound before the call so that GetExtensionData finds the slot of the extension
            // being asked, not of the previous one.
            pContext->SetBoundExtension(pExtension);
            if (call(pExtension, pContext))
            {
                pBound = pExtension;
                bTaken = true;
                break;
            }
        }
    }
    // Done before the context's Release, which may drop the last reference to the connection.
    pConnection->m_pBoundWebExtension = pBound;
    pContext->Release();
    return bTaken;
}

bool CWebServerExtensionsRegistry::DispatchGet(CMessagingConnectionContext* pConnection, const std::string& url,
                                               bool bSendBody)
{
    TRACE_FRAME("WSER::DG");
    return Offer(pConnection, [&](IWebServerExtension* pExtension, IWebServerExtContext* pContext)
                 { return pExtension->OnGet(pContext, url, bSendBody); });
}

bool CWebServerExtensionsRegistry::DispatchPost(CMessagingConnectionContext* pConnection, const std::string& url,
                                                const uint8_t* pBody, int32_t iLength)
{
    TRACE_FRAME("WSER::DP");
    return Offer(pConnection, [&](IWebServerExtension* pExtension, IWebServerExtContext* pContext)
                 { return pExtension->OnPost(pContext, url, pBody, iLength); });
}

bool CWebServerExtensionsRegistry::AllowLargePostContent(CMessagingConnectionContext* pConnection,
                                                         const std::string& url, int64_t llLength)
{
    TRACE_FRAME("WSER::ALPC");
    // Goes through Offer as well, so the extension that allows the upload becomes bound and is
    // asked first at the next dispatch.
    return Offer(pConnection, [&](IWebServerExtension* pExtension, IWebServerExtContext* pContext)
                 { return pExtension->AllowLargePostContent(pContext, url, llLength); });
}

void CWebServerExtensionsRegistry::PollConnection(CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("WSER::PC");
    if (!pConnection || !pConnection->m_pBoundWebExtension)
        return;
    CWebServerExtContextImpl* pContext = GetContext(pConnection);
    pContext->GetBoundExtension()->PollConnection(pContext);
    pContext->Release();
}

void CWebServerExtensionsRegistry::ReleaseContext(CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("WSER::RC");
    // Clears the binding alone: the next request is offered by rank again, while the data slots
    // remain until the link closes.
    if (pConnection)
        pConnection->m_pBoundWebExtension = nullptr;
}
