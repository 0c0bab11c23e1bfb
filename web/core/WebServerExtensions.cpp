#include "web/core/WebServerExtensions.h"

#include "foundation/TraceFrame.h"

#include <algorithm>

CWebServerExtensionsRegistry::~CWebServerExtensionsRegistry()
{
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
    pExtension->AddRef();
    m_Extensions.push_back(pExtension);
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
        extensions.swap(m_Extensions);
    }
    for (IWebServerExtension* pExtension : extensions)
        pExtension->Release();
}

void CUserSessionCookiesMap::StopTasks(IScheduler*)
{
    TRACE_FRAME("USCM::ST");
    // The session clean-up task comes with the sessions themselves.
}
