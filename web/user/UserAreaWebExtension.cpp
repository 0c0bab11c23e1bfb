/*
 * Keeps a counted reference on the hub and declines everything asked of it: both request methods
 * return false, so the registry moves on to the next extension.
 */
#include "web/user/UserAreaWebExtension.h"

#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"

bool CUserDeviceImageStore::GetImageURL(int32_t, const WideString&, std::string& url)
{
    TRACE_FRAME("UDIS::GIURL");
    // Cleared so that an address from an earlier call does not survive.
    url.clear();
    return false;
}

CUserAreaWebExtension::~CUserAreaWebExtension()
{
    SetProtocolManagement(nullptr);
}

void CUserAreaWebExtension::SetProtocolManagement(IMessagingHub* pHub)
{
    TRACE_FRAME("UAWE::SPM");
    AssignSticky(&m_pHub, pHub);
}

bool CUserAreaWebExtension::OnGet(IWebServerExtContext*, const std::string&, bool)
{
    TRACE_FRAME("UAWE::OG");
    return false;
}

bool CUserAreaWebExtension::OnPost(IWebServerExtContext*, const std::string&, const uint8_t*, int32_t)
{
    TRACE_FRAME("UAWE::OP");
    return false;
}
