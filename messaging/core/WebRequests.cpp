// The hub's own HTTP paths and the dispatch to the web extensions.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::HandleHTTPGet(CMessagingConnectionContext*, const std::string&, bool)
{
    TRACE_FRAME("MPM::HHTTPG");
    return false;
}

bool CMessagingProtocolManagement::HandleHTTPPost(CMessagingConnectionContext*, const std::string&, const uint8_t*, int32_t)
{
    TRACE_FRAME("MPM::HHTTPP");
    return false;
}

bool CMessagingProtocolManagement::DispatchWebExtensionRequest(CMessagingConnectionContext*, const std::string&, int64_t)
{
    TRACE_FRAME("MPM::DWER");
    return false;
}

bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HCMI");
    return false;
}
