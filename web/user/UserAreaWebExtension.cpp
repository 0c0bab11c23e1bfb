#include "web/user/UserAreaWebExtension.h"

#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"

bool CUserDeviceImageStore::GetImageURL(int32_t, const WideString&, std::string& url)
{
    TRACE_FRAME("UDIS::GIURL");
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

bool CUserAreaWebExtension::HandleGet(IWebServerExtContext*, const std::string&, bool)
{
    TRACE_FRAME("UAWE::HG");
    return false;
}

bool CUserAreaWebExtension::HandlePost(IWebServerExtContext*, const std::string&, const std::string&)
{
    TRACE_FRAME("UAWE::HP");
    return false;
}

bool CUserAreaWebExtension::AllowLargePostBody(const std::string&, int64_t)
{
    TRACE_FRAME("UAWE::ALPB");
    return false;
}

void CUserAreaWebExtension::HandleConnectionClosing(IWebServerExtContext*)
{
    TRACE_FRAME("UAWE::HCC");
}

void CUserAreaWebExtension::PollConnection(IWebServerExtContext*)
{
    TRACE_FRAME("UAWE::PC");
}
